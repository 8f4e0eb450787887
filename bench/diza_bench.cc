// The demux handle beside libavformat on streams made at bench time, in
// memory:
// - a 1080p H.264 + AAC FLV demuxed to decodable frames: ours through
//   DIZA_* in 64 KiB blocks; libavformat's flv demuxer through a custom
//   AVIOContext, av_read_frame, h264_mp4toannexb on the video and an ADTS
//   header written in front of each AAC frame (MB/s and frames/s);
// - a raw 1080p H.264 stream split into frames: ours beside libavformat's
//   h264 demuxer with its parser;
// - in-place AES-128 of an 8 Mbit/s stream (every NAL unit behind its start
//   code): ours (AES-NI where the CPU has it, and the plain kernel) beside
//   OpenSSL's EVP AES-128-ECB on the same bytes (reported, MB/s).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <string.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "avio_memory.h"
#include "diza_aes.h"
#include "diza_api.h"
#include "diza_stream_helpers.h"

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

struct Fixtures {
  std::vector<uint8_t> flv;
  std::vector<uint8_t> h264;
  std::vector<uint8_t> h264_8m;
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
  }
};

const Fixtures& Data() {
  static const Fixtures* f = new Fixtures();
  return *f;
}

// A stream through the handle in 64 KiB blocks, the tail presented again.
void Demux(void* h, const std::vector<uint8_t>& s, uint64_t* frames, uint64_t* bytes) {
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
    }
  }
}

void BM_DizaDemux(benchmark::State& state, uint32_t format, const std::vector<uint8_t>* stream) {
  if (stream->empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  uint64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    DIZA_PARAM p{};
    p.system_format = format;
    p.video_codec = DIZA_CODEC_H264;
    void* h = nullptr;
    DIZA_CreateHandle(&p, &h);
    Demux(h, *stream, &frames, &bytes);
    DIZA_DestoryHandle(h);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream->size()));
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["frame_MB"] = static_cast<double>(bytes) / state.iterations() / 1e6;
}

uint32_t AdtsIndex(int rate) {
  static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
  for (uint32_t i = 0; i < 13; ++i) {
    if (kRates[i] == rate) return i;
  }
  return 8;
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
        const int channels = st->codecpar->ch_layout.nb_channels;
        adts.resize(total);
        adts[0] = 0xFF;
        adts[1] = 0xF9;
        adts[2] = static_cast<uint8_t>(0x40 | AdtsIndex(st->codecpar->sample_rate) << 2 |
                                       ((channels >> 2) & 1));
        adts[3] = static_cast<uint8_t>((channels & 3) << 6 | ((total >> 11) & 3));
        adts[4] = static_cast<uint8_t>(total >> 3);
        adts[5] = static_cast<uint8_t>((total & 7) << 5 | 0x1F);
        adts[6] = 0xFC;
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

// libavformat's raw h264 demuxer: its parser cuts the frames.
void BM_LibavformatH264(benchmark::State& state) {
  const std::vector<uint8_t>& stream = Data().h264;
  if (stream.empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  uint64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    qv::bench::MemoryInput input(stream, "h264");
    if (input.get() == nullptr) continue;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input.get(), packet) >= 0) {
      ++frames;
      bytes += packet->size;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["frame_MB"] = static_cast<double>(bytes) / state.iterations() / 1e6;
}

BENCHMARK_CAPTURE(BM_DizaDemux, flv_1080p_ours, DIZA_SYSTEM_FLV, &Data().flv)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavformatFlv)
    ->Name("BM_LibavformatFlv/flv_1080p_libavformat")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DizaDemux, h264_1080p_ours, DIZA_SYSTEM_RAW, &Data().h264)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavformatH264)
    ->Name("BM_LibavformatH264/h264_1080p_libavformat")
    ->Unit(benchmark::kMillisecond);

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
