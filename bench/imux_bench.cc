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
// - PS (target 2, video) beside libavformat's vob muxer and its mpeg muxer at
//   the same 5120-byte packs, RTP (target 4, video, 1400-byte packets) beside
//   its rtp muxer, TS (target 3, video + AAC) beside mpegts and ASF (target 6,
//   H.264 + A-law made at bench time, 4096-byte packets) beside asf: paired
//   CPU-time ratios, target at least 1.0 each; FLV (target 10, H.264 +
//   AAC) beside libavformat's flv muxer (given the parameter sets as Annex-B
//   extradata, so that it writes length-prefixed units as ours does): paired
//   CPU-time ratio, target at least 1.0;
// - the RTMP muxer (target 13, 4096-byte chunks) with and without aggregate
//   messages of 3 frames: MB/s (B frames go in as P frames: the packer does
//   not look at the kind beyond key or not, and RTMP refuses B frames);
// - payload encryption, 4 KiB of each video frame in place, by the table and
//   the AES-NI kernels (AES-128 and AES-256) beside OpenSSL's EVP AES-ECB on
//   the same bytes: paired CPU-time ratios, target at least 1.0;
// - MP4MUX_BuildIndex of a 1-hour recording (the ten minutes six times,
//   index first), in ms;
// - the legacy-format muxer's MB/s.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "imux_api.h"
#include "mp4mux.h"
#include "mx_encrypt.h"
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
  std::vector<Frame> frames;      // in time order
  uint32_t audio_codec = 0x2001;  // AAC; 0x7111 A-law
  uint32_t frame_samples = 1024;  // per audio frame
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

// Frames in time order, video first at equal times; the bytes they hold.
void PutInTimeOrder(Stream* s) {
  std::stable_sort(s->frames.begin(), s->frames.end(), [](const Frame& x, const Frame& y) {
    return x.time_ms != y.time_ms ? x.time_ms < y.time_ms : x.video > y.video;
  });
  for (const Frame& f : s->frames) s->bytes += f.length;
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
    PutInTimeOrder(s);
    return s;
  }();
  return *stream;
}

// The same video with 20 ms blocks of A-law at 8 kHz in place of the AAC.
const Stream& TenMinutesAlaw() {
  static const Stream* stream = [] {
    const Stream& base = TenMinutes();
    const std::string audio = bench::DataDir() + "/imux_clip.alaw";
    std::system(
        ("[ -s " + audio +
         " ] || ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 "
         "-t 4 -c:a pcm_alaw -f alaw " +
         audio)
            .c_str());
    Stream* s = new Stream();
    const std::vector<uint8_t> clip = ReadAll(audio);
    for (int i = 0; i < 150; ++i) s->audio_es.insert(s->audio_es.end(), clip.begin(), clip.end());
    qv::tools::AudioStream a;
    std::string why;
    if (!qv::tools::SplitAudio(0x7111, s->audio_es, 8000, 1, &a, &why) || a.frames.empty()) {
      fprintf(stderr, "no A-law: %s\n", why.c_str());
      std::exit(1);
    }
    s->audio_codec = 0x7111;
    s->frame_samples = a.frames[0].samples;
    s->sample_rate = 8000;
    s->channels = 1;
    s->bit_rate = 64000;
    s->width = base.width;
    s->height = base.height;
    int64_t samples = 0;
    for (const Frame& f : base.frames) {
      if (f.video) s->frames.push_back(f);
    }
    for (const qv::tools::AudioFrame& af : a.frames) {
      s->frames.push_back({s->audio_es.data() + af.offset, static_cast<uint32_t>(af.length),
                           IMUX_FRAME_AUDIO, static_cast<uint32_t>(samples * 1000 / 8000), samples,
                           false});
      samples += af.samples;
    }
    PutInTimeOrder(s);
    return s;
  }();
  return *stream;
}

// The stream without its audio.
const Stream& VideoOnly() {
  static const Stream* stream = [] {
    const Stream& base = TenMinutes();
    Stream* s = new Stream();
    s->sample_rate = base.sample_rate;
    s->width = base.width;
    s->height = base.height;
    for (const Frame& f : base.frames) {
      if (!f.video) continue;
      s->frames.push_back(f);
      s->bytes += f.length;
    }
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

size_t MuxOurs(const Stream& s, uint32_t target, uint32_t rtmp_aggregate = 0) {
  MemoryFile& file = Sink();
  file.Reset();
  // Index first: the media data waits in a side file until the index block
  // is known, as the format conversion keeps it.
  const bool index_first = target == IMUX_TARGET_MP4_INDEX_FIRST;
  MemoryFile& out = index_first ? Side() : file;
  out.Reset();
  // The packet muxers hand out a frame's packets one call at a time; each
  // format at the packet size the format conversion gives it.
  const bool packets =
      target == IMUX_TARGET_PS || target == IMUX_TARGET_TS || target == IMUX_TARGET_RTP;
  const bool flv = target == IMUX_TARGET_FLV;
  const bool rtmp = target == IMUX_TARGET_RTMP;
  void* h = IMUX_CreateHandle();
  MX_INPUT_PARAM base{};
  base.pack_size = target == IMUX_TARGET_PS                                        ? 5120
                   : target == IMUX_TARGET_RTP                                     ? 1400
                   : target == IMUX_TARGET_TS || target == IMUX_TARGET_ASF || rtmp ? 4096
                                                                                   : 0;
  base.rtmp_chunk_stream_id = 4;
  base.rtmp_message_stream_id = 1;
  base.rtmp_aggregate = rtmp_aggregate;
  base.target_type = target;
  base.video_codec = 0x100;
  base.audio_codec = s.bit_rate != 0 ? s.audio_codec : 0;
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
    // ASF times its audio by the frame's own duration.
    if (!f.video && target == IMUX_TARGET_ASF) {
      p.frame_interval = static_cast<float>(s.frame_samples * 1000.0 / s.sample_rate);
    }
    if (rtmp && p.frame_type == IMUX_FRAME_B) p.frame_type = IMUX_FRAME_P;
    MX_DATA_INFO in{const_cast<uint8_t*>(f.data), f.length};
    // The FLV muxer's first frame only sets it up: it goes in again.
    if (flv && &f == &s.frames.front()) IMUX_InputData(h, &p, &in);
    if (IMUX_InputData(h, &p, &in) != IMUX_OK) continue;
    MX_OUTPUT_PARAM op;
    MX_DATA_INFO d;
    do {
      if (IMUX_OutputData(h, &op, &d) != IMUX_OK || d.length == 0) break;
      out.Write(d.data, d.length);
    } while (packets);
  }
  IMUX_SetStreamEnd(h);
  MX_DATA_INFO d;
  // What the end of the stream left (the ASF muxer's last packet).
  MX_OUTPUT_PARAM op;
  while ((packets || target == IMUX_TARGET_ASF || rtmp) && IMUX_OutputData(h, &op, &d) == IMUX_OK &&
         d.length != 0) {
    out.Write(d.data, d.length);
  }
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

// libavformat's `format` muxer through its API; `movflags` for mp4,
// `packet_size` for mpeg, rtp and asf (0: the muxer's own). A stream without
// a bit rate goes without audio.
// The SPS and PPS of the first video frame behind their start codes.
std::vector<uint8_t> ParameterSets(const Stream& s) {
  const Frame& f =
      *std::find_if(s.frames.begin(), s.frames.end(), [](const Frame& x) { return x.video; });
  std::vector<uint8_t> out;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= f.length; ++i) {
    if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 1) starts.push_back(i + 3);
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : f.length;
    while (end > starts[k] && f.data[end - 1] == 0) --end;
    const uint8_t type = f.data[starts[k]] & 0x1F;
    if (type != 7 && type != 8) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), f.data + starts[k], f.data + end);
  }
  return out;
}

size_t MuxLibavformat(const Stream& s, const char* format = "avi", const char* movflags = nullptr,
                      int packet_size = 0) {
  MemoryFile& out = Sink();
  out.Reset();
  av_log_set_level(AV_LOG_ERROR);  // +faststart reports its second pass
  AVFormatContext* ctx = nullptr;
  avformat_alloc_output_context2(&ctx, nullptr, format, nullptr);
  const bool avi = strcmp(format, "avi") == 0;
  const bool asf = strcmp(format, "asf") == 0;
  const bool aac = s.audio_codec == 0x2001;
  // The mpegts muxer takes ADTS frames as they are, as our TS muxer does;
  // the others take raw AAC.
  const bool adts = strcmp(format, "mpegts") == 0;
  AVStream* v = avformat_new_stream(ctx, nullptr);
  v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  v->codecpar->codec_id = AV_CODEC_ID_H264;
  if (avi) v->codecpar->codec_tag = MKTAG('H', '2', '6', '4');
  v->codecpar->width = s.width;
  v->codecpar->height = s.height;
  v->time_base = {1, 25};
  v->avg_frame_rate = {25, 1};
  if (strcmp(format, "flv") == 0) {
    const std::vector<uint8_t> sets = ParameterSets(s);
    v->codecpar->extradata =
        static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(v->codecpar->extradata, sets.data(), sets.size());
    v->codecpar->extradata_size = static_cast<int>(sets.size());
  }
  if (s.bit_rate != 0) {
    AVStream* a = avformat_new_stream(ctx, nullptr);
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_ALAW;
    a->codecpar->sample_rate = static_cast<int>(s.sample_rate);
    av_channel_layout_default(&a->codecpar->ch_layout, static_cast<int>(s.channels));
    a->codecpar->bit_rate = s.bit_rate;
    a->codecpar->frame_size = static_cast<int>(s.frame_samples);
    if (aac && !adts) {
      uint8_t* asc = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
      asc[0] = 0x11;  // AAC LC, 48 kHz
      asc[1] = static_cast<uint8_t>(0x80 | s.channels << 3);
      a->codecpar->extradata = asc;
      a->codecpar->extradata_size = 2;
    }
    if (!aac) {
      a->codecpar->bits_per_coded_sample = 8;
      a->codecpar->block_align = static_cast<int>(s.channels);
    }
    a->time_base = {1, static_cast<int>(s.sample_rate)};
  }
  const int buffer_size = 1 << 16;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
  ctx->pb = avio_alloc_context(buffer, buffer_size, 1, &out, nullptr, WritePacket, Seek);
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  ctx->opaque = &out;
  ctx->io_open = OpenBack;
  ctx->io_close = CloseBack;
  AVDictionary* options = nullptr;
  if (movflags != nullptr) av_dict_set(&options, "movflags", movflags, 0);
  if (packet_size != 0) {
    if (asf) {
      av_dict_set_int(&options, "packet_size", packet_size, 0);
    } else {
      ctx->packet_size = static_cast<unsigned>(packet_size);
    }
  }
  if (avformat_write_header(ctx, &options) < 0) std::abort();
  av_dict_free(&options);
  const AVRational audio_base{1, static_cast<int>(s.sample_rate)};
  AVPacket* pkt = av_packet_alloc();
  for (const Frame& f : s.frames) {
    // The same bytes the AVI chunks carry: AAC without its ADTS header.
    const uint32_t skip = f.video || !aac || adts ? 0 : 7;
    pkt->data = const_cast<uint8_t*>(f.data) + skip;
    pkt->size = static_cast<int>(f.length - skip);
    pkt->stream_index = f.video ? 0 : 1;
    // The muxer picks its own time bases (1024 / rate for AAC): times go
    // in those, or it fills the gaps with empty chunks.
    pkt->pts = pkt->dts = av_rescale_q(f.pts, f.video ? AVRational{1, 25} : audio_base,
                                       ctx->streams[pkt->stream_index]->time_base);
    pkt->duration =
        av_rescale_q(f.video ? 1 : s.frame_samples, f.video ? AVRational{1, 25} : audio_base,
                     ctx->streams[pkt->stream_index]->time_base);
    pkt->flags = f.frame_type == IMUX_FRAME_I ? AV_PKT_FLAG_KEY : 0;
    if (!f.video) pkt->flags = AV_PKT_FLAG_KEY;
    if (av_write_frame(ctx, pkt) < 0) std::abort();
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

// Seven paired rounds, alternating which goes first: the peer's CPU time
// over ours per pair, with the load average at the end. `bytes` is what one
// run takes in.
template <typename Ours, typename Peer>
void PairedRounds(benchmark::State& state, double bytes, Ours ours, Peer peer) {
  constexpr int kPairs = 7;
  std::vector<double> ratios;
  double ours_total = 0, peer_total = 0;
  ours();  // warm-up runs touch the sinks' pages
  peer();
  for (auto _ : state) {
    ratios.clear();
    for (int pair = 0; pair < kPairs; ++pair) {
      double ours_time = 0, peer_time = 0;
      for (int k = 0; k < 2; ++k) {
        const bool ours_now = (pair + k) % 2 == 0;
        const double t0 = CpuSeconds();
        if (ours_now) {
          ours();
        } else {
          peer();
        }
        (ours_now ? ours_time : peer_time) = CpuSeconds() - t0;
      }
      ours_total += ours_time;
      peer_total += peer_time;
      ratios.push_back(peer_time / ours_time);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  double load[1] = {0};
  getloadavg(load, 1);
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  state.counters["load"] = load[0];
  state.counters["ours_MBps"] = bytes * kPairs * state.iterations() / ours_total / 1e6;
  state.counters["peer_MBps"] = bytes * kPairs * state.iterations() / peer_total / 1e6;
}

// libavformat's muxer over ours. Argument: 0 AVI against avi, 5 MP4 against
// mp4, 11 index-first MP4 against mp4 with +faststart.
void BM_PairedRatio(benchmark::State& state) {
  const Stream& s = TenMinutes();
  const uint32_t target = state.range(0) == 0 ? IMUX_TARGET_AVI : state.range(0);
  const char* format = state.range(0) == 0 ? "avi" : "mp4";
  const char* flags = state.range(0) == 11 ? "+faststart" : nullptr;
  PairedRounds(
      state, static_cast<double>(s.bytes), [&] { MuxOurs(s, target); },
      [&] { MuxLibavformat(s, format, flags); });
}

// The packet and streaming targets. Argument: 2 PS (video) against vob,
// 102 PS against mpeg at our 5120-byte packs, 4 RTP (video) against rtp at
// 1400-byte packets, 3 TS (video + AAC) against mpegts, 6 ASF (H.264 +
// A-law) against asf at 4096-byte packets, 10 FLV (H.264 + AAC) against flv.
void BM_StreamPairedRatio(benchmark::State& state) {
  const int64_t arg = state.range(0);
  const uint32_t target = static_cast<uint32_t>(arg % 100);
  const Stream& s = target == IMUX_TARGET_TS || target == IMUX_TARGET_FLV ? TenMinutes()
                    : target == IMUX_TARGET_ASF                           ? TenMinutesAlaw()
                                                                          : VideoOnly();
  const char* format = arg == 2     ? "vob"
                       : arg == 102 ? "mpeg"
                       : arg == 4   ? "rtp"
                       : arg == 3   ? "mpegts"
                       : arg == 10  ? "flv"
                                    : "asf";
  const int packet_size = arg == 102 ? 5120 : arg == 4 ? 1400 : arg == 6 ? 4096 : 0;
  state.SetLabel(format);
  size_t ours_size = 0, peer_size = 0;
  PairedRounds(
      state, static_cast<double>(s.bytes), [&] { ours_size = MuxOurs(s, target); },
      [&] { peer_size = MuxLibavformat(s, format, nullptr, packet_size); });
  state.counters["ours_file_MB"] = ours_size / 1e6;
  state.counters["peer_file_MB"] = peer_size / 1e6;
}

// Payload encryption: the first 4 KiB (whole blocks) of every video frame,
// in place, by one of our kernels with the key expanded once, beside
// OpenSSL's EVP AES-ECB without padding on the same bytes. Argument: 0 the
// table kernel with AES-128, 1 AES-NI with AES-128, 2 AES-NI with AES-256.
// The table kernel is the fallback of CPUs without AES-NI: to set it beside
// OpenSSL's own fallback, run with OPENSSL_ia32cap="~0x200000200000000".
void BM_EncryptPairedRatio(benchmark::State& state) {
  const Stream& s = VideoOnly();
  const int kernel = static_cast<int>(state.range(0));
  if (kernel != 0 && !qv::mux::MxCpuHasAesNi()) {
    state.SkipWithError("no AES-NI");
    return;
  }
  const uint32_t bits = kernel == 2 ? 256 : 128;
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  MX_AES_KEY expanded;
  MxAesEncCommonKeyChange(key, bits, &expanded);
  auto* run = kernel == 0 ? qv::mux::MxAesEncryptBlocksPlain : qv::mux::MxAesEncryptBlocksNi;
  // A copy of the frames to encrypt over and over: where each unit starts
  // and how many blocks it has.
  std::vector<uint8_t> work;
  std::vector<std::pair<size_t, uint32_t>> units;
  double bytes = 0;
  for (const Frame& f : s.frames) {
    const uint32_t blocks = std::min<uint32_t>(f.length, MX_AES_MAX_BYTES) / 16;
    if (blocks == 0) continue;
    units.emplace_back(work.size(), blocks);
    work.insert(work.end(), f.data, f.data + blocks * 16);
    bytes += blocks * 16.0;
  }
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  if (EVP_EncryptInit_ex(evp, bits == 256 ? EVP_aes_256_ecb() : EVP_aes_128_ecb(), nullptr, key,
                         nullptr) != 1) {
    std::abort();
  }
  EVP_CIPHER_CTX_set_padding(evp, 0);
  // Both sides agree on the bytes before they are timed.
  {
    std::vector<uint8_t> a(work.begin(), work.begin() + 4096), b = a;
    run(a.data(), 256, &expanded);
    int n = 0;
    EVP_EncryptUpdate(evp, b.data(), &n, b.data(), 4096);
    if (a != b) {
      state.SkipWithError("the kernel differs from OpenSSL");
      EVP_CIPHER_CTX_free(evp);
      return;
    }
  }
  state.SetLabel(kernel == 0 ? "table AES-128" : kernel == 1 ? "AES-NI AES-128" : "AES-NI AES-256");
  // Four times over the frames: rounds long enough to stand out of a loaded
  // machine's noise.
  constexpr int kEncryptPasses = 4;
  PairedRounds(
      state, bytes * kEncryptPasses,
      [&] {
        for (int pass = 0; pass < kEncryptPasses; ++pass) {
          for (const auto& u : units) run(work.data() + u.first, u.second, &expanded);
        }
      },
      [&] {
        int n = 0;
        for (int pass = 0; pass < kEncryptPasses; ++pass) {
          for (const auto& u : units) {
            EVP_EncryptUpdate(evp, work.data() + u.first, &n, work.data() + u.first,
                              static_cast<int>(u.second * 16));
          }
        }
      });
  EVP_CIPHER_CTX_free(evp);
  benchmark::DoNotOptimize(work.data());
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
// Argument: the frames per aggregate message, 0 for none.
void BM_ImuxRtmp(benchmark::State& state) {
  const uint32_t aggregate = static_cast<uint32_t>(state.range(0));
  Time(state, [aggregate](const Stream& s) { return MuxOurs(s, IMUX_TARGET_RTMP, aggregate); });
}
BENCHMARK(BM_ImuxRtmp)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedRatio)
    ->Arg(0)
    ->Arg(IMUX_TARGET_MP4)
    ->Arg(IMUX_TARGET_MP4_INDEX_FIRST)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_StreamPairedRatio)
    ->Arg(IMUX_TARGET_PS)
    ->Arg(100 + IMUX_TARGET_PS)
    ->Arg(IMUX_TARGET_RTP)
    ->Arg(IMUX_TARGET_TS)
    ->Arg(IMUX_TARGET_ASF)
    ->Arg(IMUX_TARGET_FLV)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_EncryptPairedRatio)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Mp4muxBuildIndexOneHour)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
