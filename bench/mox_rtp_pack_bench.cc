// The session client's RTP packer (CMoxSysTsm and its H.264 packer) beside
// FFmpeg's RTP muxer (libavformat, packets of at most 1116 bytes written to a
// counting null I/O), in packets per second, on 60 s of 1080p at 30 frames/s
// from libx264 (ultrafast, no B-frames, an IDR every 2 s) held in memory as
// access units. Both split the units at their start codes and fragment the
// large ones (FU-A); the stream is made once and kept in data/ next to the
// program.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bench/x264_1080p.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_sys_tsm.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kFps = 30;
constexpr int kPacketSize = 1116;

const std::vector<Bytes>& Units1080p() { return bench::X264Units1080p(); }

struct Counts {
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

void CountPacket(unsigned char* /*data*/, unsigned length, int, unsigned, unsigned, unsigned,
                 void* user) {
  auto* counts = static_cast<Counts*>(user);
  ++counts->packets;
  counts->bytes += length;
}

void Report(benchmark::State& state, const Counts& counts, size_t units) {
  state.SetItemsProcessed(static_cast<int64_t>(counts.packets));
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(counts.packets), benchmark::Counter::kIsRate);
  state.counters["packets"] = static_cast<double>(counts.packets) / state.iterations();
  state.counters["MB"] = static_cast<double>(counts.bytes) / state.iterations() / 1e6;
  state.counters["units"] = static_cast<double>(units);
}

void BM_MoxSysTsm(benchmark::State& state) {
  const std::vector<Bytes>& units = Units1080p();
  if (units.empty()) {
    state.SkipWithError("no stream (ffmpeg with libx264)");
    return;
  }
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  Counts counts;
  for (auto _ : state) {
    CMoxSysTsm tsm(&counts);
    uint8_t header[kMoxMediaHeaderSize] = {};
    tsm.Init(header, sizeof(header), 2, &CountPacket, kMoxStreamRoleMain, 0);
    for (size_t i = 0; i < units.size(); ++i) {
      SMoxInputVideoData v{};
      v.m_eStreamType = MOX_CLIENT_STREAM_VIDEO;
      v.m_pData = const_cast<uint8_t*>(units[i].data());
      v.m_uLength = static_cast<uint32_t>(units[i].size());
      v.m_uTimeStamp = static_cast<uint32_t>(i * 1000 / kFps);
      tsm.InputVideoData(v);
    }
  }
  Report(state, counts, units.size());
}

int CountWrite(void* opaque, uint8_t* /*buf*/, int size) {
  auto* counts = static_cast<Counts*>(opaque);
  ++counts->packets;
  counts->bytes += static_cast<uint64_t>(size);
  return size;
}

void BM_FfmpegRtpMuxer(benchmark::State& state) {
  const std::vector<Bytes>& units = Units1080p();
  if (units.empty()) {
    state.SkipWithError("no stream (ffmpeg with libx264)");
    return;
  }
  av_log_set_level(AV_LOG_ERROR);
  Counts counts;
  for (auto _ : state) {
    AVFormatContext* mux = nullptr;
    avformat_alloc_output_context2(&mux, nullptr, "rtp", nullptr);
    AVStream* stream = avformat_new_stream(mux, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->codecpar->width = 1920;
    stream->codecpar->height = 1080;
    stream->time_base = AVRational{1, 90000};
    auto* buffer = static_cast<uint8_t*>(av_malloc(kPacketSize));
    mux->pb = avio_alloc_context(buffer, kPacketSize, 1, &counts, nullptr, &CountWrite, nullptr);
    // Every write is one packet of at most this size.
    mux->pb->max_packet_size = kPacketSize;
    if (avformat_write_header(mux, nullptr) < 0) {
      state.SkipWithError("avformat_write_header failed");
      break;
    }
    AVPacket* packet = av_packet_alloc();
    for (size_t i = 0; i < units.size(); ++i) {
      packet->data = const_cast<uint8_t*>(units[i].data());
      packet->size = static_cast<int>(units[i].size());
      packet->stream_index = 0;
      packet->pts = packet->dts = static_cast<int64_t>(i) * 90000 / kFps;
      av_write_frame(mux, packet);
    }
    av_write_trailer(mux);
    av_packet_free(&packet);
    av_freep(&mux->pb->buffer);
    avio_context_free(&mux->pb);
    avformat_free_context(mux);
  }
  Report(state, counts, units.size());
}

BENCHMARK(BM_MoxSysTsm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegRtpMuxer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
