// The mux handle beside libavformat on the same packets, in one program:
// a 10-minute 1080p H.264 (x264, B frames) + AAC stream made at bench time
// (a 4-second clip repeated without re-encoding), held in memory as access
// units and ADTS frames:
// - AVI through IMUX_* (header rewritten at the end, index appended) beside
//   libavformat's avi muxer through its API (custom seekable AVIOContext
//   into memory): MB/s each, and paired rounds that give the median and
//   min-max of the CPU-time ratio libavformat / ours (target at least 1.0);
// - MP4 through IMUX_*, target 5 (an "mdat" per frame, the index appended)
//   and target 11 (media data in a side buffer, index block and media data
//   put together at the end), beside libavformat's mp4 muxer plain and with
//   +faststart (its second pass reads the memory file back through io_open):
//   MB/s each and paired CPU-time ratios (target at least 1.0 each);
// - MP4MUX_BuildIndex of a 1-hour recording (the ten minutes six times,
//   index first), in ms;
// - the legacy-format muxer's MB/s.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "imux_api.h"
#include "mp4mux.h"
#include "tools/imux_tool/elementary_inputs.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

struct Frame {
  const uint8_t* data;
  uint32_t length;
  uint32_t frame_type;
  uint32_t time_ms;
  int64_t pts;  // in the stream's time base (frames, or samples)
  bool video;
};

struct Stream {
  std::vector<uint8_t> video_es, audio_es;
  std::vector<Frame> frames;  // in time order
  uint32_t sample_rate = 0, channels = 0, bit_rate = 0;
  uint16_t width = 0, height = 0;
  uint64_t bytes = 0;
};

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

const Stream& TenMinutes() {
  static const Stream* stream = [] {
    // A 4-second clip repeated 150 times in memory: Annex B and ADTS
    // concatenate as they are.
    const std::string dir = bench::DataDir();
    const std::string video = dir + "/imux_clip.264", audio = dir + "/imux_clip.aac";
    std::system(("[ -s " + video +
                 " ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
                 "-t 4 -c:v libx264 -preset veryfast -bf 2 -g 50 -b:v 1M -maxrate 1M -bufsize 2M "
                 "-f h264 " +
                 video)
                    .c_str());
    std::system(
        ("[ -s " + audio +
         " ] || ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 "
         "-t 4 -c:a aac -b:a 128k -f adts " +
         audio)
            .c_str());
    Stream* s = new Stream();
    const std::vector<uint8_t> v_clip = ReadAll(video), a_clip = ReadAll(audio);
    for (int i = 0; i < 150; ++i) {
      s->video_es.insert(s->video_es.end(), v_clip.begin(), v_clip.end());
      s->audio_es.insert(s->audio_es.end(), a_clip.begin(), a_clip.end());
    }
    std::vector<qv::tools::VideoFrame> v;
    qv::tools::SplitVideo(0x100, s->video_es, &v);
    qv::tools::AudioStream a;
    std::string why;
    qv::tools::SplitAudio(0x2001, s->audio_es, 0, 0, &a, &why);
    if (v.empty() || a.frames.empty()) {
      fprintf(stderr, "no stream: %s\n", why.c_str());
      std::exit(1);
    }
    s->sample_rate = a.sample_rate;
    s->channels = a.channels;
    s->bit_rate = a.bit_rate;
    s->width = v[0].width;
    s->height = v[0].height;
    for (size_t i = 0; i < v.size(); ++i) {
      s->frames.push_back({s->video_es.data() + v[i].offset, static_cast<uint32_t>(v[i].length),
                           v[i].frame_type, static_cast<uint32_t>(i * 40), static_cast<int64_t>(i),
                           true});
    }
    for (size_t i = 0; i < a.frames.size(); ++i) {
      const int64_t samples = static_cast<int64_t>(i) * 1024;
      s->frames.push_back({s->audio_es.data() + a.frames[i].offset,
                           static_cast<uint32_t>(a.frames[i].length), IMUX_FRAME_AUDIO,
                           static_cast<uint32_t>(samples * 1000 / a.sample_rate), samples, false});
    }
    std::stable_sort(s->frames.begin(), s->frames.end(), [](const Frame& x, const Frame& y) {
      return x.time_ms != y.time_ms ? x.time_ms < y.time_ms : x.video > y.video;
    });
    for (const Frame& f : s->frames) s->bytes += f.length;
    return s;
  }();
  return *stream;
}

// A seekable file in memory, reused between runs.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  size_t size = 0;
  void Reset() { pos = size = 0; }
  void Write(const uint8_t* p, size_t n) {
    if (pos + n > bytes.size()) bytes.resize((pos + n) * 2);
    memcpy(bytes.data() + pos, p, n);
    pos += n;
    size = std::max(size, pos);
  }
};

MemoryFile& Sink() {
  static MemoryFile* f = new MemoryFile();
  return *f;
}

MemoryFile& Side() {
  static MemoryFile* f = new MemoryFile();
  return *f;
}

size_t MuxOurs(const Stream& s, uint32_t target) {
  MemoryFile& file = Sink();
  file.Reset();
  // Index first: the media data waits in a side file until the index block
  // is known, as the format conversion keeps it.
  const bool index_first = target == IMUX_TARGET_MP4_INDEX_FIRST;
  MemoryFile& out = index_first ? Side() : file;
  out.Reset();
  void* h = IMUX_CreateHandle();
  MX_INPUT_PARAM base{};
  base.target_type = target;
  base.video_codec = 0x100;
  base.audio_codec = 0x2001;
  base.frame_rate = 25;
  base.frame_interval = 40;
  base.width = s.width;
  base.height = s.height;
  base.channels = static_cast<uint8_t>(s.channels);
  base.bits_per_sample = 16;
  base.sample_rate = s.sample_rate;
  base.bit_rate = s.bit_rate;
  for (const Frame& f : s.frames) {
    MX_INPUT_PARAM p = base;
    p.frame_type = f.frame_type;
    p.time_stamp = f.time_ms;
    p.frame_number = f.video ? static_cast<uint32_t>(f.pts) : 0;
    MX_DATA_INFO in{const_cast<uint8_t*>(f.data), f.length};
    if (IMUX_InputData(h, &p, &in) != IMUX_OK) continue;
    MX_OUTPUT_PARAM op;
    MX_DATA_INFO d;
    if (IMUX_OutputData(h, &op, &d) == IMUX_OK) out.Write(d.data, d.length);
  }
  IMUX_SetStreamEnd(h);
  MX_DATA_INFO d;
  if (IMUX_OutputIndex(h, &d) == IMUX_OK) file.Write(d.data, d.length);
  if (index_first) file.Write(out.bytes.data(), out.size);
  if (IMUX_UpdateFileHeader(h, &d) == IMUX_OK) {
    file.pos = 0;
    file.Write(d.data, d.length);
  }
  IMUX_DestroyHandle(h);
  return file.size;
}

int WritePacket(void* opaque, uint8_t* buf, int size) {
  static_cast<MemoryFile*>(opaque)->Write(buf, static_cast<size_t>(size));
  return size;
}

int64_t Seek(void* opaque, int64_t offset, int whence) {
  MemoryFile* f = static_cast<MemoryFile*>(opaque);
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(f->size);
  int64_t at = offset;
  if ((whence & 3) == SEEK_CUR) at += static_cast<int64_t>(f->pos);
  if ((whence & 3) == SEEK_END) at += static_cast<int64_t>(f->size);
  if (at < 0) return -1;
  f->pos = static_cast<size_t>(at);
  return at;
}

// A second reader of the memory file for +faststart, which reads the file
// back while it moves the media data behind the index.
struct FileReader {
  MemoryFile* file;
  size_t pos;
};

int ReadBack(void* opaque, uint8_t* buf, int size) {
  FileReader* r = static_cast<FileReader*>(opaque);
  const size_t left = r->file->size - std::min(r->pos, r->file->size);
  if (left == 0) return AVERROR_EOF;
  const size_t n = std::min(static_cast<size_t>(size), left);
  memcpy(buf, r->file->bytes.data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

int64_t SeekBack(void* opaque, int64_t offset, int whence) {
  FileReader* r = static_cast<FileReader*>(opaque);
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(r->file->size);
  int64_t at = offset;
  if ((whence & 3) == SEEK_CUR) at += static_cast<int64_t>(r->pos);
  if ((whence & 3) == SEEK_END) at += static_cast<int64_t>(r->file->size);
  if (at < 0) return -1;
  r->pos = static_cast<size_t>(at);
  return at;
}

int OpenBack(AVFormatContext* ctx, AVIOContext** pb, const char*, int flags, AVDictionary**) {
  if ((flags & AVIO_FLAG_WRITE) != 0) return AVERROR(EINVAL);
  const int buffer_size = 1 << 16;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
  FileReader* r = new FileReader{static_cast<MemoryFile*>(ctx->opaque), 0};
  *pb = avio_alloc_context(buffer, buffer_size, 0, r, ReadBack, nullptr, SeekBack);
  return 0;
}

void CloseBack(AVFormatContext*, AVIOContext* pb) {
  delete static_cast<FileReader*>(pb->opaque);
  av_freep(&pb->buffer);
  avio_context_free(&pb);
}

// libavformat's `format` muxer through its API; `movflags` for mp4.
size_t MuxLibavformat(const Stream& s, const char* format = "avi", const char* movflags = nullptr) {
  MemoryFile& out = Sink();
  out.Reset();
  av_log_set_level(AV_LOG_ERROR);  // +faststart reports its second pass
  AVFormatContext* ctx = nullptr;
  avformat_alloc_output_context2(&ctx, nullptr, format, nullptr);
  const bool mp4 = strcmp(format, "mp4") == 0;
  AVStream* v = avformat_new_stream(ctx, nullptr);
  v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  v->codecpar->codec_id = AV_CODEC_ID_H264;
  if (!mp4) v->codecpar->codec_tag = MKTAG('H', '2', '6', '4');
  v->codecpar->width = s.width;
  v->codecpar->height = s.height;
  v->time_base = {1, 25};
  v->avg_frame_rate = {25, 1};
  AVStream* a = avformat_new_stream(ctx, nullptr);
  a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  a->codecpar->codec_id = AV_CODEC_ID_AAC;
  a->codecpar->sample_rate = static_cast<int>(s.sample_rate);
  av_channel_layout_default(&a->codecpar->ch_layout, static_cast<int>(s.channels));
  a->codecpar->bit_rate = s.bit_rate;
  a->codecpar->frame_size = 1024;
  uint8_t* asc = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  asc[0] = 0x11;  // AAC LC, 48 kHz
  asc[1] = static_cast<uint8_t>(0x80 | s.channels << 3);
  a->codecpar->extradata = asc;
  a->codecpar->extradata_size = 2;
  a->time_base = {1, static_cast<int>(s.sample_rate)};
  const int buffer_size = 1 << 16;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
  ctx->pb = avio_alloc_context(buffer, buffer_size, 1, &out, nullptr, WritePacket, Seek);
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  ctx->opaque = &out;
  ctx->io_open = OpenBack;
  ctx->io_close = CloseBack;
  AVDictionary* options = nullptr;
  if (movflags != nullptr) av_dict_set(&options, "movflags", movflags, 0);
  if (avformat_write_header(ctx, &options) < 0) std::abort();
  av_dict_free(&options);
  const AVRational audio_base{1, static_cast<int>(s.sample_rate)};
  AVPacket* pkt = av_packet_alloc();
  for (const Frame& f : s.frames) {
    // The same bytes the AVI chunks carry: AAC without its ADTS header.
    const uint32_t skip = f.video ? 0 : 7;
    pkt->data = const_cast<uint8_t*>(f.data) + skip;
    pkt->size = static_cast<int>(f.length - skip);
    pkt->stream_index = f.video ? 0 : 1;
    // The muxer picks its own time bases (1024 / rate for AAC): times go
    // in those, or it fills the gaps with empty chunks.
    pkt->pts = pkt->dts = av_rescale_q(f.pts, f.video ? AVRational{1, 25} : audio_base,
                                       ctx->streams[pkt->stream_index]->time_base);
    pkt->duration = av_rescale_q(f.video ? 1 : 1024, f.video ? AVRational{1, 25} : audio_base,
                                 ctx->streams[pkt->stream_index]->time_base);
    pkt->flags = f.frame_type == IMUX_FRAME_I ? AV_PKT_FLAG_KEY : 0;
    if (!f.video) pkt->flags = AV_PKT_FLAG_KEY;
    av_write_frame(ctx, pkt);
  }
  av_packet_free(&pkt);
  if (av_write_trailer(ctx) < 0) std::abort();
  av_freep(&ctx->pb->buffer);
  avio_context_free(&ctx->pb);
  avformat_free_context(ctx);
  return out.size;
}

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Times `mux` (which returns the file size) over the ten minutes; a first
// run touches the sink's pages.
template <typename Mux>
void Time(benchmark::State& state, Mux mux) {
  const Stream& s = TenMinutes();
  size_t size = mux(s);
  for (auto _ : state) size = mux(s);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.bytes));
  state.counters["file_MB"] = size / 1e6;
}

void BM_ImuxAvi(benchmark::State& state) {
  Time(state, [](const Stream& s) { return MuxOurs(s, IMUX_TARGET_AVI); });
}

void BM_LibavformatAvi(benchmark::State& state) {
  Time(state, [](const Stream& s) { return MuxLibavformat(s); });
}

void BM_ImuxLegacy(benchmark::State& state) {
  Time(state, [](const Stream& s) { return MuxOurs(s, IMUX_TARGET_LEGACY); });
}

// Argument: the target, 5 or 11.
void BM_ImuxMp4(benchmark::State& state) {
  const uint32_t target = static_cast<uint32_t>(state.range(0));
  Time(state, [target](const Stream& s) { return MuxOurs(s, target); });
}

// Argument: 1 with +faststart.
void BM_LibavformatMp4(benchmark::State& state) {
  const char* flags = state.range(0) != 0 ? "+faststart" : nullptr;
  Time(state, [flags](const Stream& s) { return MuxLibavformat(s, "mp4", flags); });
}

// Paired rounds, alternating which goes first: CPU time of libavformat's
// muxer over ours, per pair. Argument: 0 AVI against avi, 5 MP4 against mp4,
// 11 index-first MP4 against mp4 with +faststart.
void BM_PairedRatio(benchmark::State& state) {
  const Stream& s = TenMinutes();
  const uint32_t target = state.range(0) == 0 ? IMUX_TARGET_AVI : state.range(0);
  const char* format = state.range(0) == 0 ? "avi" : "mp4";
  const char* flags = state.range(0) == 11 ? "+faststart" : nullptr;
  std::vector<double> ratios;
  double ours_total = 0, peer_total = 0;
  MuxOurs(s, target);
  MuxLibavformat(s, format, flags);
  for (auto _ : state) {
    ratios.clear();
    for (int pair = 0; pair < 7; ++pair) {
      double ours = 0, peer = 0;
      for (int k = 0; k < 2; ++k) {
        const bool ours_now = (pair + k) % 2 == 0;
        const double t0 = CpuSeconds();
        if (ours_now) {
          MuxOurs(s, target);
        } else {
          MuxLibavformat(s, format, flags);
        }
        (ours_now ? ours : peer) = CpuSeconds() - t0;
      }
      ours_total += ours;
      peer_total += peer;
      ratios.push_back(peer / ours);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  state.counters["ours_MBps"] = s.bytes * 7.0 * state.iterations() / ours_total / 1e6;
  state.counters["lavf_MBps"] = s.bytes * 7.0 * state.iterations() / peer_total / 1e6;
}

// MP4MUX_BuildIndex after an hour of frames, index first: the ten minutes
// six times over, times running on. The final index resets the writer, so
// each round records the hour again with the clock paused.
void BM_Mp4muxBuildIndexOneHour(benchmark::State& state) {
  const Stream& s = TenMinutes();
  std::vector<uint8_t> output(4 << 20), index(64 << 20);
  const uint32_t span = s.frames.back().time_ms + 40;
  uint64_t samples = 0;
  uint32_t length = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MP4MUX_PARAM param{};
    param.mode = MP4MUX_MODE_INDEX_FIRST;
    param.media.track_flags = MP4MUX_TRACK_VIDEO | MP4MUX_TRACK_AUDIO;
    param.media.video_stream_type = 0x1B;
    param.media.audio_stream_type = 0x0F;
    param.media.width = s.width;
    param.media.height = s.height;
    param.media.audio_channels_minus_one = s.channels - 1;
    param.media.audio_sample_rate = s.sample_rate;
    MP4MUX_GetMemSize(&param);
    std::vector<uint64_t> memory((param.memory_size + 7) / 8);
    param.memory = memory.data();
    void* h = nullptr;
    if (MP4MUX_Create(&param, &h) != MP4MUX_OK) std::abort();
    samples = 0;
    for (uint32_t round = 0; round < 6; ++round) {
      for (const Frame& f : s.frames) {
        MP4MUX_PROCESS_PARAM p{};
        p.frame_type = !f.video                       ? MP4MUX_FRAME_AUDIO
                       : f.frame_type == IMUX_FRAME_I ? MP4MUX_FRAME_I
                                                      : MP4MUX_FRAME_P;
        p.key_frame = f.frame_type == IMUX_FRAME_I;
        p.time_stamp = f.time_ms + round * span;
        p.frame_duration = 40;
        const uint32_t skip = f.video ? 0 : 7;  // raw AAC
        p.data = f.data + skip;
        p.length = f.length - skip;
        p.output = output.data();
        p.output_capacity = static_cast<uint32_t>(output.size());
        if (MP4MUX_Process(h, &p) != MP4MUX_OK) std::abort();
        ++samples;
      }
    }
    MP4_INDEX_BUF b{index.data(), static_cast<uint32_t>(index.size()), 0, 1, 0, 0};
    state.ResumeTiming();
    if (MP4MUX_BuildIndex(h, &b) != MP4MUX_OK) std::abort();
    state.PauseTiming();
    length = b.length;
    MP4MUX_Detroy(h);
    state.ResumeTiming();
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["index_MB"] = length / 1e6;
}

BENCHMARK(BM_ImuxAvi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavformatAvi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImuxMp4)
    ->Arg(IMUX_TARGET_MP4)
    ->Arg(IMUX_TARGET_MP4_INDEX_FIRST)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavformatMp4)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImuxLegacy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedRatio)
    ->Arg(0)
    ->Arg(IMUX_TARGET_MP4)
    ->Arg(IMUX_TARGET_MP4_INDEX_FIRST)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Mp4muxBuildIndexOneHour)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
