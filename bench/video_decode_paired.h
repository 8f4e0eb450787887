// Paired rounds of two video decoders on the same compressed pictures: each
// round runs both (the order alternating) and takes the ratio of their thread
// CPU times, so load that comes and goes hits both alike. libavcodec's
// decoder, one thread with its SIMD, is the usual peer.
#ifndef QV_BENCH_VIDEO_DECODE_PAIRED_H_
#define QV_BENCH_VIDEO_DECODE_PAIRED_H_

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qv_bench {

inline double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Decodes the pictures with a fresh single-threaded libavcodec decoder
// (`flags` added to its context's, e.g. AV_CODEC_FLAG_LOW_DELAY); returns the
// pictures it put out.
inline int LavcDecodeAll(AVCodecID id, const std::vector<std::vector<uint8_t>>& pictures,
                         int flags = 0) {
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags |= flags;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int n = 0;
  for (const auto& pic : pictures) {
    pkt->data = const_cast<uint8_t*>(pic.data());
    pkt->size = int(pic.size());
    avcodec_send_packet(ctx, pkt);
    while (avcodec_receive_frame(ctx, frame) == 0) ++n;
  }
  avcodec_send_packet(ctx, nullptr);
  while (avcodec_receive_frame(ctx, frame) == 0) ++n;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return n;
}

// Runs `ours` and `peer` once untimed, then in paired rounds; each must
// return `pictures`. Counters: ratio_median, ratio_min, ratio_max (peer time
// over ours: above 1 ours is faster), ours_fps and lavc_fps. Returns our
// median time of a run (0 when a decoder lost pictures).
inline double PairedRounds(benchmark::State& state, int pictures, const std::function<int()>& ours,
                           const std::function<int()>& peer) {
  ours();
  peer();
  std::vector<double> ratio, t_ours, t_peer;
  for (auto _ : state) {
    double t[2];
    for (int k = 0; k < 2; ++k) {
      const int which = int(k + ratio.size()) % 2;
      const double t0 = ThreadCpuSeconds();
      const int n = which == 0 ? ours() : peer();
      t[which] = ThreadCpuSeconds() - t0;
      if (n != pictures) {
        state.SkipWithError("a decoder lost pictures");
        return 0;
      }
    }
    ratio.push_back(t[1] / t[0]);
    t_ours.push_back(t[0]);
    t_peer.push_back(t[1]);
    state.SetIterationTime(t[0] + t[1]);
  }
  state.counters["ratio_median"] = Median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["ours_fps"] = pictures / Median(t_ours);
  state.counters["lavc_fps"] = pictures / Median(t_peer);
  return Median(t_ours);
}

}  // namespace qv_bench

#endif  // QV_BENCH_VIDEO_DECODE_PAIRED_H_
