// File analysis of ~1 GB recordings from the page cache: FILEOP_AnalzyeFile
// plus the key-frame index pass to "Index createdone!!", beside libavformat
// scanning the same file for its key frames as ffprobe -show_packets does
// (av_read_frame, keeping position, time stamp and flags of every video
// packet). Both read the file once per iteration; MB/s of the file.
//
// The files are made at bench time: a 10-second 720p H.264 clip with B
// frames and AAC (8 Mbit/s), repeated without re-encoding into a transport
// stream by ffmpeg and, as H.264 and ADTS streams, into a program stream
// with our descriptors by tools/psmux.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bench_data.h"
#include "fileop.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr int kLoops = 105;  // 10 s x 106 at ~9.4 Mbit/s: ~1.2 GB

std::string Make(const std::string& name, const std::string& command) {
  const std::string path = bench::DataDir() + "/fileop_" + name;
  std::string line = command;
  for (size_t at; (at = line.find("OUT")) != std::string::npos;) line.replace(at, 3, path);
  if (std::system(("[ -s " + path + " ] || { " + line + "; }").c_str()) != 0) return "";
  return path;
}

const std::string& Clip() {
  static const std::string p =
      Make("clip.ts",
           "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
           "sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset veryfast -bf 2 -g 50 "
           "-b:v 8M -maxrate 8M -bufsize 8M -c:a aac -b:a 128k -f mpegts OUT");
  return p;
}

const std::string& BigTs() {
  static const std::string p =
      Make("1g.ts", "ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(kLoops) + " -i " +
                        Clip() + " -c copy -f mpegts OUT");
  return p;
}

const std::string& BigPs() {
  static const std::string p =
      Make("1g.ps", "ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(kLoops) + " -i " +
                        Clip() + " -map 0:v -c copy -f h264 OUT.264 && " +
                        "ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(kLoops) +
                        " -i " + Clip() + " -map 0:a -c copy -f adts OUT.aac && " + PSMUX_PATH +
                        " OUT.264 --audio OUT.aac --quiet -o OUT && rm -f OUT.264 OUT.aac");
  return p;
}

int64_t WarmFile(const std::string& path) {
  // Read once so that every iteration runs from the page cache.
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::vector<char> block(1 << 20);
  int64_t n = 0;
  for (size_t got; (got = fread(block.data(), 1, block.size(), f)) > 0;) n += got;
  fclose(f);
  return n;
}

struct Done {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  static void Callback(void*, void* message, void* user) {
    if (std::string(static_cast<const char*>(message)) != FILEOP_MESSAGE_INDEX_DONE) return;
    auto* self = static_cast<Done*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    self->done = true;
    self->changed.notify_all();
  }
};

void BM_FileopAnalyseAndIndex(benchmark::State& state, const std::string& (*path)()) {
  const std::string file = path();
  const int64_t size = WarmFile(file);
  if (size == 0) {
    state.SkipWithError("cannot make the file");
    return;
  }
  uint32_t entries = 0;
  for (auto _ : state) {
    void* h = nullptr;
    FILEOP_Create(&h);
    FILEANA_INFO info{};
    if (FILEOP_AnalzyeFile(h, file.c_str(), &info) != 0) {
      state.SkipWithError("analysis failed");
      FILEOP_Release(h);
      return;
    }
    Done done;
    FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &Done::Callback, &done);
    {
      std::unique_lock<std::mutex> hold(done.lock);
      done.changed.wait(hold, [&] { return done.done; });
    }
    FILEOP_GetFileIndex(h, nullptr, &entries);
    FILEOP_Release(h);
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["key_frames"] = entries;
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}

struct VideoPacket {
  int64_t pos;
  int64_t pts;
  int flags;
};

void BM_LibavformatKeyFrameScan(benchmark::State& state, const std::string& (*path)()) {
  const std::string file = path();
  const int64_t size = WarmFile(file);
  if (size == 0) {
    state.SkipWithError("cannot make the file");
    return;
  }
  size_t keys = 0;
  std::vector<VideoPacket> packets;
  for (auto _ : state) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) != 0 ||
        avformat_find_stream_info(ctx, nullptr) < 0) {
      state.SkipWithError("libavformat cannot open the file");
      avformat_close_input(&ctx);
      return;
    }
    const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* packet = av_packet_alloc();
    packets.clear();
    keys = 0;
    while (av_read_frame(ctx, packet) >= 0) {
      if (packet->stream_index == video) {
        packets.push_back({packet->pos, packet->pts, packet->flags});
        if (packet->flags & AV_PKT_FLAG_KEY) ++keys;
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&ctx);
    benchmark::DoNotOptimize(packets.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["key_frames"] = static_cast<double>(keys);
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}

BENCHMARK_CAPTURE(BM_FileopAnalyseAndIndex, ts_1g, &BigTs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);
BENCHMARK_CAPTURE(BM_LibavformatKeyFrameScan, ts_1g, &BigTs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);
BENCHMARK_CAPTURE(BM_FileopAnalyseAndIndex, ps_1g, &BigPs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);
BENCHMARK_CAPTURE(BM_LibavformatKeyFrameScan, ps_1g, &BigPs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
