// MP4 and AVI files through the demux handle beside libavformat, on files
// made at bench time (a 4-second 1080p H.264 + AAC clip with B frames,
// repeated with -stream_loop into 10-minute and 1-hour files, no
// re-encoding):
// (1 Mbit/s video keeps the files at about 75 MB and 450 MB)
// - a 10-minute MP4 in file mode to decodable frames: ours through DIZA_*;
//   libavformat's mov demuxer with av_read_frame, h264_mp4toannexb on the
//   video and an ADTS header in front of each AAC frame (MB/s of the file);
// - time per 1000 samples at the start and at the end of a 1-hour MP4 (the
//   parser core directly; the end after a seek by frame number): the end
//   must cost no more than the start;
// - a 10-minute AVI: ours beside libavformat's avi demuxer (reported).
#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diza_api.h"
#include "diza_stream_helpers.h"
#include "iso_demux.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace {

const std::string kDir = "/tmp/qv_mp4_bench";

std::string Make(const std::string& name, const std::string& command) {
  std::system(("mkdir -p " + kDir).c_str());
  const std::string path = kDir + "/" + name;
  std::system(("[ -s " + path + " ] || " + command + " " + path).c_str());
  return path;
}

const std::string& Clip() {
  static const std::string p =
      Make("clip.mp4",
           "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
           "sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -preset veryfast -bf 2 -g 50 "
           "-b:v 1M -maxrate 1M -bufsize 2M "
           "-c:a aac -b:a 128k");
  return p;
}

std::string Looped(const std::string& name, int loops, const std::string& extra) {
  return Make(name, "ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(loops) + " -i " +
                        Clip() + " -c copy " + extra);
}

const std::string& Mp4TenMinutes() {
  static const std::string p = Looped("10min.mp4", 149, "");
  return p;
}
const std::string& Mp4Hour() {
  static const std::string p = Looped("1h.mp4", 899, "");
  return p;
}
const std::string& AviTenMinutes() {
  static const std::string p = Looped("10min.avi", 149, "-bsf:v h264_mp4toannexb -vtag H264");
  return p;
}

int64_t FileSize(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  fseeko(f, 0, SEEK_END);
  const int64_t n = ftello(f);
  fclose(f);
  return n;
}

void BM_DizaFile(benchmark::State& state, uint32_t format, const std::string& (*path)()) {
  const std::string file = path();
  uint64_t frames = 0;
  for (auto _ : state) {
    DIZA_PARAM p{};
    p.system_format = format;
    p.file_path = file.c_str();
    void* h = nullptr;
    if (DIZA_CreateHandle(&p, &h) != 0) {
      state.SkipWithError("no file (ffmpeg)");
      return;
    }
    for (;;) {
      _DIZA_FRMAE_INFO f{};
      const int32_t r = DIZA_OutputData(h, &f);
      if (f.end_of_file) break;
      if (r == 0) ++frames;
    }
    DIZA_DestoryHandle(h);
  }
  state.SetBytesProcessed(state.iterations() * FileSize(file));
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
}

// libavformat to the same frames: Annex-B video (AVI's already is), ADTS
// audio.
void BM_Libavformat(benchmark::State& state, const std::string& (*path)(), bool annexb) {
  const std::string file = path();
  uint64_t frames = 0;
  std::vector<uint8_t> adts;
  for (auto _ : state) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) {
      state.SkipWithError("no file (ffmpeg)");
      return;
    }
    avformat_find_stream_info(ctx, nullptr);
    AVBSFContext* bsf = nullptr;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(ctx, packet) >= 0) {
      AVStream* st = ctx->streams[packet->stream_index];
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (!annexb) {
          ++frames;
          benchmark::DoNotOptimize(packet->data);
          av_packet_unref(packet);
          continue;
        }
        if (bsf == nullptr) {
          av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf);
          avcodec_parameters_copy(bsf->par_in, st->codecpar);
          bsf->time_base_in = st->time_base;
          av_bsf_init(bsf);
        }
        av_bsf_send_packet(bsf, packet);
        while (av_bsf_receive_packet(bsf, packet) == 0) {
          ++frames;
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
        av_packet_unref(packet);
      }
    }
    av_packet_free(&packet);
    av_bsf_free(&bsf);
    avformat_close_input(&ctx);
  }
  state.SetBytesProcessed(state.iterations() * FileSize(file));
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
}

// Samples of the 1-hour file through the core, from the start or from
// 10000 video samples before the end: 10000 samples per iteration, reported
// per 1000 (`s_per_1000`), so that the one 1 MiB read-ahead that opens
// each run does not weigh as a fifth of the time.
void BM_CoreThousandFrames(benchmark::State& state, bool at_end) {
  const std::string file = Mp4Hour();
  _ISO_DEMUX_PARAM_ p{};
  p.file_path = file.c_str();
  if (ISODemux_GetMemSize(&p) != 0) {
    state.SkipWithError("no file (ffmpeg)");
    return;
  }
  std::vector<uint64_t> memory((p.memory_size + 7) / 8);
  p.memory = memory.data();
  std::vector<uint8_t> buffer(4 << 20);
  const uint32_t last = 3600 * 25;
  constexpr uint32_t kSamples = 10000;
  for (auto _ : state) {
    void* h = nullptr;
    state.PauseTiming();
    ISODemux_Create(&p, &h);
    _ISO_DEMUX_PROCESS_ io{};
    io.buffer = buffer.data();
    io.size = static_cast<uint32_t>(buffer.size());
    if (at_end) {
      io.seek_mode = 1;
      io.seek_frame = last - kSamples;
      ISODemux_Process(&io, h);
      io.seek_mode = 0;
    }
    state.ResumeTiming();
    for (uint32_t i = 0; i < kSamples; ++i) {
      if (ISODemux_Process(&io, h) != 0) break;
    }
    ISODemux_Destroy(h);
  }
  state.counters["s_per_1000"] =
      benchmark::Counter(kSamples / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_DizaFile, mp4_10min, DIZA_SYSTEM_MP4, &Mp4TenMinutes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavformat, mp4_10min, &Mp4TenMinutes, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CoreThousandFrames, start_of_1h, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CoreThousandFrames, end_of_1h, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DizaFile, avi_10min, DIZA_SYSTEM_AVI, &AviTenMinutes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavformat, avi_10min, &AviTenMinutes, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
