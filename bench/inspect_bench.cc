// Media inspection beside libavformat: File_Inspect_v10 with the file
// manager's 2 MiB work buffer, and avformat_open_input followed by
// avformat_find_stream_info, on the same files of a few MB made at bench
// time (one per container and codec pair). Each pair runs on one file; the
// files stay in the page cache, so both sides measure parsing, not the disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "media_inspect.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

const std::string kDir = "/tmp/qv_inspect_bench";

// Runs a shell command that writes one media file, then returns the file's path. Each OUT in the
// command becomes that path, so OUT.264 for ours.ps turns into /tmp/qv_inspect_bench/ours.ps.264.
std::string Make(const std::string& name, const std::string& command) {
  const std::string path = kDir + "/" + name;
  std::string line = command;
  // The search restarts at the front after each replacement, so the loop ends only because the
  // path itself has no OUT in it. Keep file names free of those capitals.
  for (size_t at; (at = line.find("OUT")) != std::string::npos;) line.replace(at, 3, path);
  // The -s test needs a file longer than zero bytes, so an empty leftover is made again. The
  // directory must exist before ffmpeg opens its output.
  std::system(("mkdir -p " + kDir + " && ( [ -s " + path + " ] || " + line + " )").c_str());
  return path;
}

// These pieces are joined as plain text, so each ends in a space. The -y matters when an empty
// file is already there, as ffmpeg would otherwise refuse to overwrite it.
const char kFfmpeg[] = "ffmpeg -nostdin -v error -y ";
const char kVideo[] = "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 ";
const char kAudio[] = "-f lavfi -i sine=sample_rate=44100:duration=10 ";
// 2500 kbit/s over 10 seconds is about 3.1 MB of video, which sets the size of most files.
const char kX264[] = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v 2500k ";

// The order of the list matters: the benchmarks are handed an index into it, not a label.
struct Corpus {
  std::vector<std::pair<std::string, std::string>> files;  // label, path
  Corpus() {
    const std::string av = std::string(kFfmpeg) + kVideo + kAudio;
    files = {
        {"mp4_h264_aac", Make("h264_aac.mp4", av + kX264 + "-c:a aac OUT")},
        {"mp4_faststart", Make("faststart.mp4", av + kX264 + "-c:a aac -movflags +faststart OUT")},
        {"mp4_hevc_aac", Make("hevc_aac.mp4", av + "-c:v libx265 -preset ultrafast -x265-params "
                                                   "log-level=error -b:v 2500k -tag:v hvc1 "
                                                   "-c:a aac OUT")},
        {"mov_mjpeg_alaw", Make("mjpeg_alaw.mov", av + "-c:v mjpeg -q:v 8 -c:a pcm_alaw OUT")},
        {"ts_h264_aac", Make("h264_aac.ts", av + kX264 + "-c:a aac -f mpegts OUT")},
        {"ts_hevc_mp2", Make("hevc_mp2.ts", av + "-c:v libx265 -preset ultrafast -x265-params "
                                                 "log-level=error -b:v 2500k -c:a mp2 "
                                                 "-mpegts_pmt_start_pid 0x62 -f mpegts OUT")},
        {"ps_ours", Make("ours.ps", std::string(kFfmpeg) + kVideo + kX264 + "-f h264 OUT.264 && " +
                                        kFfmpeg + kAudio + "-c:a aac -f adts OUT.aac && " +
                                        PSMUX_PATH + " OUT.264 --audio OUT.aac --quiet -o OUT")},
        {"avi_h264_pcm", Make("h264_pcm.avi", av + kX264 + "-c:a pcm_s16le OUT")},
        {"avi_mjpeg_alaw", Make("mjpeg_alaw.avi", av + "-c:v mjpeg -q:v 8 -c:a pcm_alaw OUT")},
        {"asf_h264_alaw", Make("h264_alaw.asf", av + kX264 + "-c:a pcm_alaw -f asf OUT")},
        {"mp3_lame",
         Make("lame.mp3", std::string(kFfmpeg) + "-f lavfi -i sine=sample_rate=44100:duration=180 "
                                                 "-c:a libmp3lame -b:a 128k OUT")},
        {"jpeg", Make("picture.jpg", std::string(kFfmpeg) +
                                         "-f lavfi -i testsrc2=size=3840x2160 -frames:v 1 "
                                         "-q:v 1 OUT")},
    };
  }
};

// The corpus is made on the first call, which comes from Register, so ffmpeg's work stays outside
// the timed loops.
const Corpus& Files() {
  static const Corpus corpus;
  return corpus;
}

void BM_FileInspectV10(benchmark::State& state, size_t index) {
  const std::string& path = Files().files[index].second;
  // Allocated once, outside the timing. The size is repeated in the call below, and the two must
  // stay equal.
  std::vector<uint8_t> work(0x200000);
  MULTIMEDIA_INFO_V10 info;
  for (auto _ : state) {
    if (File_Inspect_v10(path.c_str(), &info, work.data(), 0x200000) != 0) {
      state.SkipWithError("not recognised");
      break;
    }
    benchmark::DoNotOptimize(info);
  }
}

void BM_Libavformat(benchmark::State& state, size_t index) {
  const std::string& path = Files().files[index].second;
  av_log_set_level(AV_LOG_QUIET);
  for (auto _ : state) {
    AVFormatContext* context = nullptr;
    // A failed open frees the context and leaves it null, and closing a null context does nothing,
    // so one error path serves both failures.
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) != 0 ||
        avformat_find_stream_info(context, nullptr) < 0) {
      state.SkipWithError("libavformat failed");
      avformat_close_input(&context);
      break;
    }
    benchmark::DoNotOptimize(context->nb_streams);
    // Closing is part of the measured time. Without it each pass would leak a context and an open
    // file.
    avformat_close_input(&context);
  }
}

void Register() {
  for (size_t i = 0; i < Files().files.size(); ++i) {
    const std::string& label = Files().files[i].first;
    using Function = void (*)(benchmark::State&, size_t);
    const std::pair<const char*, Function> sides[] = {{"ours", BM_FileInspectV10},
                                                      {"libavformat", BM_Libavformat}};
    for (const auto& [side, function] : sides) {
      // Gives names such as mp4_h264_aac/ours. Real time is used so that waiting in file reads
      // counts as well as CPU work.
      benchmark::RegisterBenchmark((label + "/" + side).c_str(), function, i)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime()
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
  }
}

}  // namespace

// Registration happens at run time, so it must come before RunSpecifiedBenchmarks, which runs what
// is registered by then.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
