// The player's stream road, frame queue and log, each beside a peer in one
// program:
// - a 60 s 1080p program stream made at bench time (x264 at 8 Mbit/s with
//   AAC, a pack header before every frame and a map before each key frame)
//   through the stream source, its cycle buffer and the splitter in 64 KiB
//   blocks as player_split drives them, beside the demux handle (DIZA_*)
//   alone on the same bytes: MB/s each, and paired rounds that give the
//   median and min-max of the CPU-time ratio handle alone / road (target at
//   least 0.9: the cycle buffer and the pins add little);
// - frame-queue input/commit pairs a second (1 KiB frames copied into the
//   nodes): on one thread, and with the reads on a consumer thread;
// - log lines a second into the player log's memory-mapped files beside
//   spdlog's basic file sink writing the same lines: paired rounds give the
//   CPU-time ratio spdlog / ours (target at least 1.0), with new numbered
//   files (mode 1, every page of them written for the first time) and with
//   one file written round (mode 0) once all its pages have been written.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_data.h"
#include "common/adts_frames.h"
#include "data_ctrl.h"
#include "demux/tests/diza_builders.h"
#include "demux/tests/program_stream_builder.h"
#include "diza_api.h"
#include "player_split/split_road.h"
#include "playq7_log.h"

namespace {

using qv::demux::testing::Bytes;

Bytes ReadFile(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  Bytes bytes(ec ? 0 : size);
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Made once and kept in the bench's data folder.
Bytes Make(const std::string& name, const std::string& options) {
  const std::string path = bench::DataDir() + "/" + name;
  if (!std::filesystem::exists(path)) {
    fprintf(stderr, "making %s\n", path.c_str());
    if (std::system(("ffmpeg -nostdin -v error -y " + options + " '" + path + ".part'").c_str()) !=
        0) {
      return {};
    }
    std::filesystem::rename(path + ".part", path);
  }
  return ReadFile(path);
}

struct Stream {
  Bytes header;  // the 40-byte media header: PS, H.264, AAC
  Bytes ps;
};

const Stream& Ps1080p() {
  static const Stream* s = [] {
    auto* out = new Stream;
    const std::string path = bench::DataDir() + "/player_1080p25_60s.ps";
    out->ps = ReadFile(path);
    if (out->ps.empty()) {
      const Bytes h264 =
          Make("player_1080p25_60s_8m.h264",
               "-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 60 -c:v libx264 "
               "-preset veryfast -bf 0 -g 50 -b:v 8M -maxrate 8M -bufsize 8M -threads 4 "
               "-f h264");
      const Bytes aac = Make("player_60s.aac",
                             "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 -c:a aac "
                             "-b:a 128k -f adts");
      std::vector<qv::tools::AdtsFrame> frames;
      qv::tools::SplitAdts(aac, &frames);
      std::vector<Bytes> audio;
      for (const qv::tools::AdtsFrame& f : frames) {
        audio.emplace_back(aac.begin() + f.offset, aac.begin() + f.offset + f.length);
      }
      // 25 pictures a second and 1024 samples at 48 kHz, in 45 kHz ticks.
      out->ps = qv::demux::testing::ProgramStreamOf(qv::demux::testing::AccessUnits(h264, false),
                                                    audio, 0x0F, 1800, 960);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(out->ps.data()),
                 static_cast<std::streamsize>(out->ps.size()));
    }
    out->header = qv::demux::testing::MediaHeader(DIZA_SYSTEM_PS, DIZA_CODEC_H264, DIZA_CODEC_AAC,
                                                  1, 16, 48000);
    return out;
  }();
  return *s;
}

constexpr size_t kBlock = 64 * 1024;

struct Tally {
  uint64_t video = 0;
  uint64_t audio = 0;
};

// The read-data thread's road over the stream; the frames at the pins.
Tally Road(const Stream& s) {
  Tally t;
  CSplitRoad road([&t](int pin, uint32_t, uint8_t*, uint32_t length, void*) {
    if (length == 0) return MP_NOERROR;
    if (pin == MP_STREAM_VIDEO) ++t.video;
    if (pin == MP_STREAM_AUDIO) ++t.audio;
    return MP_NOERROR;
  });
  Bytes header = s.header;
  if (road.Open(header.data(), static_cast<uint32_t>(header.size())) != MP_NOERROR) return t;
  uint8_t* data = const_cast<uint8_t*>(s.ps.data());  // the source only copies
  for (size_t at = 0; at < s.ps.size(); at += kBlock) {
    road.Feed(data + at, static_cast<uint32_t>(std::min(kBlock, s.ps.size() - at)));
  }
  road.Finish();
  return t;
}

// The demux handle alone on the same blocks, fed in place (no buffer of its
// own), the tail presented again with the next block. The stream's last
// audio frame stays in the tail that no block follows (2813 of 2814 frames).
Tally DemuxAlone(const Stream& s) {
  Tally t;
  DIZA_PARAM p{};
  p.system_format = DIZA_SYSTEM_PS;
  void* h = nullptr;
  if (DIZA_CreateHandle(&p, &h) != DIZA_OK) return t;
  auto take = [&] {
    _DIZA_FRMAE_INFO f{};
    if (DIZA_OutputData(h, &f) != DIZA_OK || f.length == 0) return;
    if (f.media_type == DIZA_CODEC_H264) ++t.video;
    if (f.media_type == DIZA_CODEC_AAC) ++t.audio;
  };
  size_t start = 0;
  for (size_t fed = 0; fed < s.ps.size();) {
    fed = std::min(fed + kBlock, s.ps.size());
    for (;;) {
      _DIZA_INPUT_DATA_ in{s.ps.data() + start, static_cast<uint32_t>(fed - start), 0};
      const int32_t r = DIZA_InputData(h, &in);
      const bool moved = in.remain != fed - start;
      start = fed - in.remain;
      if (r == DIZA_OK) {
        take();
        continue;
      }
      if (r == DIZA_E_NEED_DATA || !moved) break;
    }
  }
  for (;;) {
    _DIZA_INPUT_DATA_ in{nullptr, DIZA_FLUSH_LENGTH, 0};
    if (DIZA_InputData(h, &in) != DIZA_OK) break;
    take();
  }
  DIZA_DestoryHandle(h);
  return t;
}

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// `pairs` pairs, alternating which goes first: the peer's CPU time over
// ours. `after` runs untimed behind each.
template <typename Ours, typename Peer, typename After>
void PairedRounds(benchmark::State& state, int pairs, Ours ours, Peer peer, After after,
                  double units, const char* unit_name) {
  std::vector<double> ratios;
  double ours_total = 0, peer_total = 0;
  for (auto _ : state) {
    ratios.clear();
    for (int pair = 0; pair < pairs; ++pair) {
      double ours_s = 0, peer_s = 0;
      for (int k = 0; k < 2; ++k) {
        const bool ours_now = (pair + k) % 2 == 0;
        const double t0 = CpuSeconds();
        if (ours_now) {
          ours();
        } else {
          peer();
        }
        (ours_now ? ours_s : peer_s) = CpuSeconds() - t0;
        after();
      }
      ours_total += ours_s;
      peer_total += peer_s;
      ratios.push_back(peer_s / ours_s);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  const double rounds = static_cast<double>(pairs) * state.iterations();
  state.counters[std::string("ours_") + unit_name] = units * rounds / ours_total;
  state.counters[std::string("peer_") + unit_name] = units * rounds / peer_total;
}

// The stream through `run`: the road, or the handle alone.
void BM_Ps(benchmark::State& state, Tally (*run)(const Stream&)) {
  const Stream& s = Ps1080p();
  if (s.ps.empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  Tally t;
  for (auto _ : state) t = run(s);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.ps.size()));
  state.counters["video_frames"] = static_cast<double>(t.video);
  state.counters["audio_frames"] = static_cast<double>(t.audio);
}

// ratio = handle alone / road: 1.0 when the road costs nothing on top.
void BM_RoadPairedRatio(benchmark::State& state) {
  const Stream& s = Ps1080p();
  if (s.ps.empty()) {
    state.SkipWithError("no stream (ffmpeg)");
    return;
  }
  Road(s);
  DemuxAlone(s);
  PairedRounds(
      state, 21, [&] { benchmark::DoNotOptimize(Road(s)); },
      [&] { benchmark::DoNotOptimize(DemuxAlone(s)); }, [] {}, s.ps.size() / 1e6, "MBps");
}

// ---- frame queue ----

constexpr uint32_t kFrameBytes = 1024;

void BM_FrameQueueOneThread(benchmark::State& state) {
  CDataCtrl q(64, kFrameBytes, 0, 0, DATA_LIST_AUDIO);
  q.InitRecordList(0);
  uint8_t frame[kFrameBytes] = {1};
  RENDER_PARA p = {};
  for (auto _ : state) {
    ++p.nTimeStamp;
    q.InputMainData(frame, kFrameBytes, nullptr, 0, DATA_NODE_COPY, &p);
    DATA_NODE* n = q.GetDataNode();
    benchmark::DoNotOptimize(n);
    q.CommitRead();
  }
  state.SetItemsProcessed(state.iterations());
}

// A producer thread fills the ring while this thread reads it; pairs a
// second of wall time.
void BM_FrameQueueConsumerThread(benchmark::State& state) {
  constexpr uint32_t kFrames = 200000;
  for (auto _ : state) {
    CDataCtrl q(64, kFrameBytes, 0, 0, DATA_LIST_AUDIO);
    q.InitRecordList(0);
    std::thread producer([&q] {
      uint8_t frame[kFrameBytes] = {1};
      RENDER_PARA p = {};
      for (uint32_t i = 0; i < kFrames; ++i) {
        p.nTimeStamp = i;
        while (q.InputMainData(frame, kFrameBytes, nullptr, 0, DATA_NODE_COPY, &p) ==
               MP_E_BUF_FULL) {
          std::this_thread::yield();
        }
      }
    });
    for (uint32_t read = 0; read < kFrames;) {
      DATA_NODE* n = q.GetDataNode();
      if (n == nullptr) {
        std::this_thread::yield();
        continue;
      }
      benchmark::DoNotOptimize(n->pData[0]);
      q.CommitRead();
      ++read;
    }
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// ---- log ----

constexpr int kLogLines = 200000;
constexpr uint32_t kLogFileBytes = 10 * 1024 * 1024;

const std::string& LogDir() {
  static const std::string dir = [] {
    const std::string d = bench::DataDir() + "/player_log";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void ClearLogDir() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(LogDir(), ec)) {
    std::filesystem::remove(e.path(), ec);
  }
}

// The lines a splitter writes while it runs.
void WriteLines(PLAYQ7_LOG::LogWrapper* log) {
  for (int i = 0; i < kLogLines; ++i) {
    log->NotifyLog(3, 2, 1, 0, "Zozorudiv split frame:", i, ",len:", 4096 + i % 1000);
  }
}

// Into numbered mapped files (mode 1), each new.
void OursLog() {
  PLAYQ7_LOG::LogWrapper* log = PLAYQ7_LOG::LogWrapper::GetInstance();
  log->SetLevelSwitch(0);
  const std::string prefix = LogDir() + "/plog";
  log->SetFileOutParam(1, true, prefix.c_str(), kLogFileBytes);
  WriteLines(log);
  log->SetFileOutParam(1, false, prefix.c_str(), kLogFileBytes);
}

// The same lines (the time, then our fields) through spdlog.
void SpdlogLog() {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(LogDir() + "/spdlog.txt", true);
  spdlog::logger logger("player", sink);
  logger.set_pattern("[%Y-%m-%d %H:%M:%S.%e]%v");
  for (int i = 0; i < kLogLines; ++i) {
    logger.info("[Port:{}][Level:{}][Error:{}],Zozorudiv split frame:{},len:{}", 3, 2, 0, i,
                4096 + i % 1000);
  }
  logger.flush();
}

// The lines through `write`: ours into new mapped files, or spdlog's.
void BM_Log(benchmark::State& state, void (*write)()) {
  for (auto _ : state) {
    write();
    state.PauseTiming();
    ClearLogDir();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLogLines);
}

// ratio = spdlog / ours: above 1.0 when ours writes a line for less.
void BM_LogPairedRatio(benchmark::State& state) {
  PairedRounds(state, 7, OursLog, SpdlogLog, ClearLogDir, kLogLines, "lines_per_s");
}

// Mode 0 once the file is open and every page of it has been written: one
// file written round and round, as a player that runs for hours keeps it.
void BM_LogRoundPairedRatio(benchmark::State& state) {
  PLAYQ7_LOG::LogWrapper* log = PLAYQ7_LOG::LogWrapper::GetInstance();
  log->SetLevelSwitch(0);
  const std::string prefix = LogDir() + "/round";
  log->SetFileOutParam(0, true, prefix.c_str(), kLogFileBytes);
  WriteLines(log);
  PairedRounds(
      state, 7, [log] { WriteLines(log); }, SpdlogLog,
      [] {
        std::error_code ec;
        std::filesystem::remove(LogDir() + "/spdlog.txt", ec);
      },
      kLogLines, "lines_per_s");
  log->SetFileOutParam(0, false, prefix.c_str(), kLogFileBytes);
  ClearLogDir();
}

BENCHMARK_CAPTURE(BM_Ps, road, &Road)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ps, demux_alone, &DemuxAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadPairedRatio)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FrameQueueOneThread);
BENCHMARK(BM_FrameQueueConsumerThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Log, ours, &OursLog)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Log, spdlog, &SpdlogLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogPairedRatio)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LogRoundPairedRatio)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
