// The demux handle beside libavformat on streams made at bench time, in
// memory:
// - a 1080p H.264 + AAC FLV demuxed to decodable frames: ours through
//   DIZA_* in 64 KiB blocks; libavformat's flv demuxer through a custom
//   AVIOContext, av_read_frame, h264_mp4toannexb on the video and an ADTS
//   header written in front of each AAC frame (MB/s and frames/s);
// - a raw 1080p H.264 stream split into frames: ours beside libavformat's
//   h264 demuxer with its parser;
// - a 1080p H.264 + AAC transport stream and the same pictures with MP2 in a
//   program stream, demuxed to frames: ours beside libavformat's mpegts and
//   mpegps demuxers with their parsers (the same pictures; audio cut into
//   codec frames where ours hands out each PES) and without (PES packets:
//   the demuxer alone);
// - RTP depacketisation of a recorded capture of ffmpeg's RTP muxer (20 s of
//   1080p H.264, 1200-byte packets, as the recorder keeps it: media header, then
//   length-prefixed datagrams): ours beside GStreamer's
//   appsrc ! rtph264depay ! fakesink fed the same datagrams (packets/s);
// - in-place AES-128 of an 8 Mbit/s stream (every NAL unit behind its start
//   code): ours (AES-NI where the CPU has it, and the plain kernel) beside
//   OpenSSL's EVP AES-128-ECB on the same bytes (reported, MB/s).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "avio_memory.h"
#include "demux/tests/diza_builders.h"
#include "diza_aes.h"
#include "diza_api.h"
#include "diza_stream_helpers.h"
#include "gst_appsrc_peer.h"
#include "program_stream_map.h"
#include "qv_testing/ffmpeg_rtp.h"

extern "C" {
#include <libavcodec/bsf.h>
}

namespace {

const std::string kDir = "/tmp/qv_diza_bench";

std::vector<uint8_t> Make(const std::string& name, const std::string& options) {
  std::system(("mkdir -p " + kDir).c_str());
  const std::string path = kDir + "/" + name;
  std::system(
      ("[ -s " + path + " ] || ffmpeg -nostdin -v error -y " + options + " " + path).c_str());
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// ffmpeg's RTP of the raw 1080p stream played ten times (20 s, 500
// pictures) as the recorder keeps it (the media header as a record of its
// own, then every datagram behind its 4-byte length), and the datagrams
// themselves; made once.
void MakeRtpCapture(std::vector<uint8_t>* capture, std::vector<std::vector<uint8_t>>* packets) {
  const std::string path = kDir + "/1080p_x10_rtp.bin";
  {
    std::ifstream f(path, std::ios::binary);
    capture->assign(std::istreambuf_iterator<char>(f), {});
  }
  if (capture->empty()) {
    const std::vector<std::vector<uint8_t>> sent = qv_testing::SendThroughFfmpegRtp(
        "-f h264 -framerate 25 -i " + kDir + "/1080p_x10.h264 -c copy -payload_type 96", 1200);
    if (sent.empty()) return;
    *capture = {40, 0, 0, 0};
    const std::vector<uint8_t> header =
        qv::demux::testing::MediaHeader(DIZA_SYSTEM_RTP, DIZA_CODEC_H264, 0);
    capture->insert(capture->end(), header.begin(), header.end());
    for (const std::vector<uint8_t>& d : sent) {
      for (int k = 0; k < 4; ++k) capture->push_back(static_cast<uint8_t>(d.size() >> (8 * k)));
      capture->insert(capture->end(), d.begin(), d.end());
    }
    std::ofstream(path + ".part", std::ios::binary)
        .write(reinterpret_cast<const char*>(capture->data()),
               static_cast<std::streamsize>(capture->size()));
    std::rename((path + ".part").c_str(), path.c_str());
  }
  for (size_t at = 44; at + 4 <= capture->size();) {
    const size_t n = (*capture)[at] | (*capture)[at + 1] << 8 | (*capture)[at + 2] << 16 |
                     static_cast<size_t>((*capture)[at + 3]) << 24;
    at += 4;
    if (at + n > capture->size()) break;
    packets->emplace_back(capture->begin() + at, capture->begin() + at + n);
    at += n;
  }
}

struct Fixtures {
  std::vector<uint8_t> flv;
  std::vector<uint8_t> h264;
  std::vector<uint8_t> h264_8m;
  std::vector<uint8_t> ts;
  std::vector<uint8_t> ps;
  std::vector<uint8_t> rtp_capture;
  std::vector<std::vector<uint8_t>> rtp_packets;
  Fixtures() {
    flv = Make("1080p.flv",
               "-f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
               "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -preset veryfast -bf 2 "
               "-c:a aac -b:a 128k -f flv");
    h264 = Make("1080p.h264",
                "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 50 -c:v libx264 -preset "
                "veryfast -bf 2 -f h264");
    h264_8m = Make("1080p_8m.h264",
                   "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 50 -c:v libx264 -preset "
                   "veryfast -b:v 8M -maxrate 8M -bufsize 8M -f h264");
    // 8 s at 8 Mbit/s, as a broadcast 1080p service; the program stream
    // carries the same pictures (a program stream takes no AAC: MP2).
    ts = Make("1080p.ts",
              "-f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
              "sine=frequency=440:sample_rate=48000 -t 8 -c:v libx264 -preset veryfast -bf 2 "
              "-b:v 8M -maxrate 8M -bufsize 8M -c:a aac -b:a 128k -f mpegts");
    const std::vector<uint8_t> vob =
        Make("1080p.vob", "-i " + kDir + "/1080p.ts -c:v copy -c:a mp2 -b:a 192k -f vob");
    if (!vob.empty()) {
      ps = bench::ProgramStreamMapFor(0xE2, 0xC0);
      ps.insert(ps.end(), vob.begin(), vob.end());
    }
    // The raw stream ten times over (20 s) for the RTP capture.
    std::system(("[ -s " + kDir + "/1080p_x10.h264 ] || { for i in 0 1 2 3 4 5 6 7 8 9; do cat " +
                 kDir + "/1080p.h264; done > " + kDir + "/1080p_x10.h264; }")
                    .c_str());
    MakeRtpCapture(&rtp_capture, &rtp_packets);
  }
};

const Fixtures& Data() {
  static const Fixtures* f = new Fixtures();
  return *f;
}

// A stream through the handle in 64 KiB blocks, the tail presented again.
void Demux(void* h, const std::vector<uint8_t>& s, uint64_t* frames, uint64_t* bytes,
           uint64_t* video = nullptr) {
  size_t fed = 0;
  size_t start = 0;
  const size_t block = 64 * 1024;
  while (start < s.size()) {
    const size_t end = fed + block < s.size() ? fed + block : s.size();
    fed = end;
    for (;;) {
      _DIZA_INPUT_DATA_ in{s.data() + start, static_cast<uint32_t>(end - start), 0};
      const int32_t r = DIZA_InputData(h, &in);
      start = end - in.remain;
      if (r == 0) {
        _DIZA_FRMAE_INFO f{};
        if (DIZA_OutputData(h, &f) == 0) {
          ++*frames;
          *bytes += f.length;
          if (video != nullptr && f.media_type == DIZA_CODEC_H264) ++*video;
        }
        continue;
      }
      if (r == DIZA_E_NEED_DATA || in.remain == end - start) break;
    }
    if (fed == s.size()) break;
  }
  for (;;) {
    _DIZA_INPUT_DATA_ in{nullptr, DIZA_FLUSH_LENGTH, 0};
    if (DIZA_InputData(h, &in) != 0) break;
    _DIZA_FRMAE_INFO f{};
    if (DIZA_OutputData(h, &f) == 0) {
      ++*frames;
      *bytes += f.length;
      if (video != nullptr && f.media_type == DIZA_CODEC_H264) ++*video;
    }
  }
}

DIZA_PARAM Param(uint32_t format) {
  DIZA_PARAM p{};
  p.system_format = format;
  p.video_codec = DIZA_CODEC_H264;
  return p;
}

void BM_DizaDemux(benchmark::State& state, DIZA_PARAM p, const std::vector<uint8_t>* stream) {
  if (stream->empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  uint64_t frames = 0, bytes = 0, video = 0;
  for (auto _ : state) {
    void* h = nullptr;
    DIZA_CreateHandle(&p, &h);
    Demux(h, *stream, &frames, &bytes, &video);
    DIZA_DestoryHandle(h);
  }
  state.counters["video_frames"] = static_cast<double>(video) / state.iterations();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream->size()));
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["frame_MB"] = static_cast<double>(bytes) / state.iterations() / 1e6;
}

// libavformat's FLV to the same frames: Annex-B video, ADTS audio.
void BM_LibavformatFlv(benchmark::State& state) {
  const std::vector<uint8_t>& stream = Data().flv;
  if (stream.empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  uint64_t frames = 0, bytes = 0;
  std::vector<uint8_t> adts;
  for (auto _ : state) {
    qv::bench::MemoryInput input(stream, "flv");
    AVFormatContext* ctx = input.get();
    if (ctx == nullptr) continue;
    AVBSFContext* bsf = nullptr;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(ctx, packet) >= 0) {
      AVStream* st = ctx->streams[packet->stream_index];
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (bsf == nullptr) {
          av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf);
          avcodec_parameters_copy(bsf->par_in, st->codecpar);
          bsf->time_base_in = st->time_base;
          av_bsf_init(bsf);
        }
        av_bsf_send_packet(bsf, packet);
        while (av_bsf_receive_packet(bsf, packet) == 0) {
          ++frames;
          bytes += packet->size;
          av_packet_unref(packet);
        }
      } else {
        const uint32_t total = static_cast<uint32_t>(packet->size) + 7;
        adts.resize(total);
        DIZAAddADTSHeader(adts.data(), total, static_cast<uint32_t>(st->codecpar->sample_rate),
                          static_cast<uint32_t>(st->codecpar->ch_layout.nb_channels));
        memcpy(adts.data() + 7, packet->data, packet->size);
        benchmark::DoNotOptimize(adts.data());
        ++frames;
        bytes += total;
        av_packet_unref(packet);
      }
    }
    av_packet_free(&packet);
    av_bsf_free(&bsf);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["frame_MB"] = static_cast<double>(bytes) / state.iterations() / 1e6;
}

// A libavformat demuxer read to the end with av_read_frame: with its
// parsers (flags 0) the packets are frames (the raw h264 demuxer's parser
// cuts them; mpegts/mpegps hand out whole access units and ADTS/MP2
// frames), with AVFMT_FLAG_NOPARSE they are the PES packets.
void BM_LibavformatRead(benchmark::State& state, const char* format, int flags,
                        const std::vector<uint8_t>* stream_in) {
  const std::vector<uint8_t>& stream = *stream_in;
  if (stream.empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  uint64_t frames = 0, bytes = 0, video = 0;
  for (auto _ : state) {
    qv::bench::MemoryInput input(stream, format, flags);
    if (input.get() == nullptr) continue;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input.get(), packet) >= 0) {
      ++frames;
      video +=
          input.get()->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
      bytes += packet->size;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["video_frames"] = static_cast<double>(video) / state.iterations();
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["frame_MB"] = static_cast<double>(bytes) / state.iterations() / 1e6;
}

BENCHMARK_CAPTURE(BM_DizaDemux, flv_1080p_ours, Param(DIZA_SYSTEM_FLV), &Data().flv)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavformatFlv)
    ->Name("BM_LibavformatFlv/flv_1080p_libavformat")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DizaDemux, h264_1080p_ours, Param(DIZA_SYSTEM_RAW), &Data().h264)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibavformatRead, h264_1080p_libavformat, "h264", 0, &Data().h264)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DizaDemux, ts_1080p_ours, Param(DIZA_SYSTEM_TS), &Data().ts)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibavformatRead, ts_1080p_libavformat, "mpegts", 0, &Data().ts)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibavformatRead, ts_1080p_libavformat_noparse, "mpegts",
                  AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN, &Data().ts)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DizaDemux, ps_1080p_ours, Param(DIZA_SYSTEM_PS), &Data().ps)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibavformatRead, ps_1080p_libavformat, "mpeg", 0, &Data().ps)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibavformatRead, ps_1080p_libavformat_noparse, "mpeg",
                  AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN, &Data().ps)
    ->Unit(benchmark::kMillisecond);

// The recorded capture through the handle (ours), against GStreamer's
// depayloader fed its datagrams (Annex B access units, as ours).
void BM_DizaRtp(benchmark::State& state) {
  const std::vector<uint8_t>& capture = Data().rtp_capture;
  if (capture.empty()) {
    state.SkipWithError("no capture (ffmpeg)");
    return;
  }
  uint64_t frames = 0, bytes = 0, video = 0;
  for (auto _ : state) {
    DIZA_PARAM p = Param(DIZA_SYSTEM_RTP);
    void* h = nullptr;
    DIZA_CreateHandle(&p, &h);
    Demux(h, capture, &frames, &bytes, &video);
    DIZA_DestoryHandle(h);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Data().rtp_packets.size()));
  state.counters["video_frames"] = static_cast<double>(video) / state.iterations();
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
  state.counters["frame_MB"] = static_cast<double>(bytes) / state.iterations() / 1e6;
}

void BM_GstRtpH264Depay(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>>& packets = Data().rtp_packets;
  if (packets.empty()) {
    state.SkipWithError("no capture (ffmpeg)");
    return;
  }
  bench::GstCounts counts;
  for (auto _ : state) {
    if (!bench::RunThroughGstreamer(
            "rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au ! "
            "fakesink name=sink sync=false",
            packets, 0, &counts)) {
      state.SkipWithError("GStreamer pipeline failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
  state.counters["frames"] = static_cast<double>(counts.buffers) / state.iterations();
  state.counters["frame_MB"] = static_cast<double>(counts.bytes) / state.iterations() / 1e6;
}

BENCHMARK(BM_DizaRtp)
    ->Name("BM_DizaRtp/rtp_1080p_ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GstRtpH264Depay)
    ->Name("BM_GstRtpH264Depay/rtp_1080p_gstreamer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The frames of the 8 Mbit/s stream and, per frame, the regions the
// in-place layout encrypts: behind each start code, whole blocks of at
// most 4096 bytes.
struct Encrypted {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::vector<std::pair<size_t, size_t>>> regions;
  size_t bytes = 0;
};

const Encrypted& EncryptedFrames() {
  static const Encrypted* e = [] {
    auto* out = new Encrypted();
    const std::vector<uint8_t>& s = Data().h264_8m;
    // Whole access units are not needed: one NAL unit per "frame" times the
    // same work.
    size_t at = 0;
    while (at < s.size()) {
      uint32_t sc = 0;
      const int32_t n = DIZASplitterNalu(s.data() + at, static_cast<uint32_t>(s.size() - at), &sc);
      if (n <= 0) break;
      std::vector<uint8_t> unit(s.begin() + at, s.begin() + at + n);
      const size_t len = std::min<size_t>(unit.size() - sc, 4096) / 16 * 16;
      out->regions.push_back({{sc, len}});
      out->bytes += len;
      out->frames.push_back(std::move(unit));
      at += static_cast<size_t>(n);
    }
    return out;
  }();
  return *e;
}

const uint8_t kKey[32] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                          0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

void BM_DizaAes(benchmark::State& state, bool plain) {
  qv::demux::DizaAesForcePlain(plain);
  Encrypted e = EncryptedFrames();
  for (auto _ : state) {
    for (std::vector<uint8_t>& f : e.frames) {
      DIZAAESDecryptFrame(f.data(), static_cast<uint32_t>(f.size()), DIZA_CODEC_H264, 2, kKey);
    }
  }
  qv::demux::DizaAesForcePlain(false);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(e.bytes));
  state.counters["aes_ni"] = !plain && qv::demux::DizaAesUsesNi();
}

void BM_OpensslAes(benchmark::State& state) {
  Encrypted e = EncryptedFrames();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    for (size_t i = 0; i < e.frames.size(); ++i) {
      for (const auto& [at, len] : e.regions[i]) {
        if (len == 0) continue;
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int out = 0;
        EVP_DecryptUpdate(ctx, e.frames[i].data() + at, &out, e.frames[i].data() + at,
                          static_cast<int>(len));
      }
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(e.bytes));
}

BENCHMARK_CAPTURE(BM_DizaAes, aes128_8mbps_ours, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DizaAes, aes128_8mbps_ours_plain, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslAes)->Name("BM_OpensslAes/aes128_8mbps_openssl")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
