// The mux handle beside libavformat on the same packets, in one program:
// a 10-minute 1080p H.264 (x264, B frames) + AAC stream made at bench time
// (a 4-second clip repeated without re-encoding), held in memory as access
// units and ADTS frames:
// - AVI through IMUX_* (header rewritten at the end, index appended) beside
//   libavformat's avi muxer through its API (custom seekable AVIOContext
//   into memory): MB/s each, and paired rounds that give the median and
//   min-max of the CPU-time ratio libavformat / ours (target at least 1.0);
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

size_t MuxOurs(const Stream& s, uint32_t target) {
  MemoryFile& out = Sink();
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
  if (IMUX_OutputIndex(h, &d) == IMUX_OK) out.Write(d.data, d.length);
  if (IMUX_UpdateFileHeader(h, &d) == IMUX_OK) {
    out.pos = 0;
    out.Write(d.data, d.length);
  }
  IMUX_DestroyHandle(h);
  return out.size;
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

size_t MuxLibavformat(const Stream& s) {
  MemoryFile& out = Sink();
  out.Reset();
  AVFormatContext* ctx = nullptr;
  avformat_alloc_output_context2(&ctx, nullptr, "avi", nullptr);
  AVStream* v = avformat_new_stream(ctx, nullptr);
  v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  v->codecpar->codec_id = AV_CODEC_ID_H264;
  v->codecpar->codec_tag = MKTAG('H', '2', '6', '4');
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
  if (avformat_write_header(ctx, nullptr) < 0) std::abort();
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
  av_write_trailer(ctx);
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

void BM_ImuxAvi(benchmark::State& state) {
  const Stream& s = TenMinutes();
  size_t size = MuxOurs(s, IMUX_TARGET_AVI);  // the sink's pages touched once
  for (auto _ : state) size = MuxOurs(s, IMUX_TARGET_AVI);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.bytes));
  state.counters["file_MB"] = size / 1e6;
}

void BM_LibavformatAvi(benchmark::State& state) {
  const Stream& s = TenMinutes();
  size_t size = MuxLibavformat(s);
  for (auto _ : state) size = MuxLibavformat(s);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.bytes));
  state.counters["file_MB"] = size / 1e6;
}

void BM_ImuxLegacy(benchmark::State& state) {
  const Stream& s = TenMinutes();
  size_t size = MuxOurs(s, IMUX_TARGET_LEGACY);
  for (auto _ : state) size = MuxOurs(s, IMUX_TARGET_LEGACY);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.bytes));
  state.counters["file_MB"] = size / 1e6;
}

// Paired rounds, alternating which goes first: CPU time of libavformat's
// avi muxer over ours, per pair.
void BM_AviPairedRatio(benchmark::State& state) {
  const Stream& s = TenMinutes();
  std::vector<double> ratios;
  double ours_total = 0, peer_total = 0;
  MuxOurs(s, IMUX_TARGET_AVI);
  MuxLibavformat(s);
  for (auto _ : state) {
    ratios.clear();
    for (int pair = 0; pair < 7; ++pair) {
      double ours = 0, peer = 0;
      for (int k = 0; k < 2; ++k) {
        const bool ours_now = (pair + k) % 2 == 0;
        const double t0 = CpuSeconds();
        if (ours_now) {
          MuxOurs(s, IMUX_TARGET_AVI);
        } else {
          MuxLibavformat(s);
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

BENCHMARK(BM_ImuxAvi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavformatAvi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImuxLegacy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AviPairedRatio)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
