// H.264 encoding side by side: our H264ENC_* encoder and libx264 through
// libavcodec, one thread each, on the same 1080p25 I420 pictures held in
// memory, same rate (2048 kbit/s) and GOP (25), no B frames, one reference:
// option 5 with CABAC beside x264 superfast, option 1 with CAVLC beside x264
// ultrafast. Paired rounds alternate the two in one process; each prints
// pictures per second, ms per picture (p50, p99), PSNR-Y and the CPU-time
// ratio (x264 / ours: above 1 means ours is faster) as the median and range
// of the rounds, with the load average. Then the achieved rate of 10 s of
// 1080p25 at 2048 kbit/s for both rate modes and both coders.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "h264enc.h"

namespace {

// Renders one synthetic clip, runs both encoders over it and turns each run into a Pass, which the
// reports and benchmark rows read. Clip() builds the pictures on first use, and main stops unless
// all 50 arrived. SideBySide and AchievedRate then print their tables before the Google Benchmark
// rows start. Speed is process CPU time, while the per-picture figures are wall time. The clip is
// shared and constant, so OursPass copies each picture before encoding and X264Pass only lends its
// planes.
constexpr int kW = 1920, kH = 1080, kPw = 1920, kPh = 1088;
constexpr int kKbps = 2048;
constexpr int kGop = 25;
constexpr int kFrames = 50;
constexpr int kRounds = 7;

struct Frame {
  std::vector<uint8_t> y, u, v;  // padded to multiples of 16 (edge rows repeated)
};

// Pictures from ffmpeg's lavfi, padded as the encode front would.
std::vector<Frame> MakeFrames(const char* graph, int count) {
  std::vector<Frame> frames;
  const std::string cmd = std::string("ffmpeg -nostdin -v error -f lavfi -i '") + graph +
                          "' -frames:v " + std::to_string(count) +
                          " -pix_fmt yuv420p -f rawvideo -";
  // popen succeeds once the shell starts, so a missing ffmpeg shows up as a short read and an
  // empty result, not as a null pipe.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return frames;
  // One I420 picture: 1920 * 1080 * 3 / 2 = 3110400 bytes, Y then U then V with no row padding.
  std::vector<uint8_t> raw(kW * kH * 3 / 2);
  // A short read ends the loop, so a truncated picture never enters the list; callers must check
  // the count.
  while (static_cast<int>(frames.size()) < count &&
         fread(raw.data(), 1, raw.size(), p) == raw.size()) {
    Frame f;
    f.y.resize(kPw * kPh);
    f.u.resize(kPw * kPh / 4);
    f.v.resize(kPw * kPh / 4);
    // Rows 1080 to 1087 repeat row 1079. The width is already a multiple of 16, so no columns are
    // added.
    for (int r = 0; r < kPh; ++r) std::memcpy(&f.y[r * kPw], &raw[std::min(r, kH - 1) * kW], kW);
    for (int r = 0; r < kPh / 2; ++r) {
      // Chroma has 540 source rows and 544 stored ones: rows 540 to 543 repeat row 539.
      const int sr = std::min(r, kH / 2 - 1);
      // In the raw picture U starts at byte 2073600 (kW * kH) and V a quarter of that later, at
      // 2592000.
      std::memcpy(&f.u[r * kPw / 2], &raw[kW * kH + sr * kW / 2], kW / 2);
      std::memcpy(&f.v[r * kPw / 2], &raw[kW * kH * 5 / 4 + sr * kW / 2], kW / 2);
    }
    frames.push_back(std::move(f));
  }
  pclose(p);
  return frames;
}

// CPU time of the whole process, all threads together; time spent waiting while other processes
// run is not counted.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Result of one encoder run. A run that could not start keeps the zeros, and SideBySide recognises
// it by cpu being 0.
struct Pass {
  double cpu = 0;
  std::vector<double> ms;  // per picture
  uint64_t bytes = 0;
  double sse_y = 0;
  int pictures = 0;
};

// PSNR of the squared error pooled over all pictures, not a mean of per-picture values. A mean
// squared error of 1 gives 10 * log10(65025), about 48.13 dB. Zero error, which is also what a run
// without PSNR carries, yields 100 and avoids a division by zero.
double Psnr(double sse, int pictures) {
  return sse > 0 ? 10 * std::log10(255.0 * 255.0 * kW * kH * pictures / sse) : 100;
}

// Both planes use the padded stride kPw, but only the kH visible rows count, so the repeated edge
// rows do not affect the result.
double SseY(const uint8_t* a, const uint8_t* b) {
  double s = 0;
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      const int d = a[r * kPw + c] - b[r * kPw + c];
      s += d * d;
    }
  return s;
}

// One pass of ours over the clip; the encoder is made before the clock starts.
Pass OursPass(const std::vector<Frame>& frames, int option, int cabac, int rc_mode, bool psnr) {
  _H264ENC_CONFIG_ cfg{};
  cfg.rc_mode = static_cast<uint32_t>(rc_mode);
  cfg.quality_floor = 1;
  cfg.bit_rate = kKbps * 1000;
  cfg.rate_window = 8;
  cfg.frame_rate = 25;
  cfg.gop_length = kGop;
  cfg.me_option = static_cast<uint32_t>(option);
  cfg.cabac = static_cast<uint32_t>(cabac);
  _H264ENC_PARAM_ param{};
  param.width = kW;
  param.height = kH;
  param.config = &cfg;
  // The size query comes first because it fills memory_size. The encoder then lives in this
  // caller-owned block, which has to outlast every call on enc.
  H264ENC_GetMemSize(&param);
  std::vector<uint8_t> block(param.memory_size + 64);
  param.memory = block.data();
  void* enc = nullptr;
  Pass pass;
  if (H264ENC_Create(&param, &enc) != H264ENC_OK) return pass;
  // 4177920 bytes, more than the 3133440 of a padded raw picture.
  std::vector<uint8_t> out(kPw * kPh * 2);
  // These copies only give the buffers their sizes; the loop overwrites work, and H264ENC_GetRecon
  // fills recon.
  Frame work = frames[0], recon = frames[0];
  const double c0 = CpuSeconds();
  for (size_t i = 0; i < frames.size(); ++i) {
    // The encoder writes into the picture: the copy is part of its use.
    work.y = frames[i].y;
    work.u = frames[i].u;
    work.v = frames[i].v;
    _H264ENC_PICTURE_ pic = {work.y.data(), work.u.data(), work.v.data()};
    _H264ENC_FRAME_INFO_ info{};
    info.frame_type = i % kGop == 0 ? H264ENC_FRAME_I : H264ENC_FRAME_P;
    _H264ENC_PROCESS_PARAM_ proc{&pic, out.data(), static_cast<uint32_t>(out.size()), 0, &info};
    // Wall time covers the encode call alone, whereas the CPU total also includes the plane copies
    // above.
    const double t0 = WallSeconds();
    if (H264ENC_Encode(enc, &proc) != H264ENC_OK) continue;
    pass.ms.push_back((WallSeconds() - t0) * 1000);
    pass.bytes += proc.output_length;
    ++pass.pictures;
    if (psnr) {
      // Measuring quality must not count as encoding time, so its CPU share is subtracted.
      // pass.cpu is negative until the full interval is added after the loop.
      const double c1 = CpuSeconds();
      _H264ENC_PICTURE_ rp = {recon.y.data(), recon.u.data(), recon.v.data()};
      H264ENC_GetRecon(enc, &rp);
      // Compared with the untouched source in frames, not with work, which the encoder may have
      // changed.
      pass.sse_y += SseY(frames[i].y.data(), recon.y.data());
      pass.cpu -= CpuSeconds() - c1;
    }
  }
  pass.cpu += CpuSeconds() - c0;
  return pass;
}

// PSNR-Y of x264's pictures: its packets decoded by libavcodec afterwards.
double DecodedSse(const std::vector<std::vector<uint8_t>>& stream,
                  const std::vector<Frame>& frames) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  double sse = 0;
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    size_t n = 0;
    // Pairs the n-th decoded picture with the n-th source picture. That holds because the stream
    // has no B frames, so output order equals input order.
    auto take = [&]() {
      while (avcodec_receive_frame(ctx, f) == 0) {
        if (n < frames.size())
          for (int r = 0; r < kH; ++r)
            for (int c = 0; c < kW; ++c) {
              // The decoder picks its own row stride, so each side is indexed with its own.
              const int d = frames[n].y[r * kPw + c] - f->data[0][r * f->linesize[0] + c];
              sse += d * d;
            }
        ++n;
      }
    };
    for (const auto& unit : stream) {
      // av_new_packet adds the zeroed padding that libavcodec requires behind the data; the plain
      // vector has none.
      av_new_packet(pkt, static_cast<int>(unit.size()));
      std::memcpy(pkt->data, unit.data(), unit.size());
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      take();
    }
    // A null packet switches the decoder to draining, which releases pictures it still holds.
    avcodec_send_packet(ctx, nullptr);
    take();
    av_frame_free(&f);
    av_packet_free(&pkt);
  }
  avcodec_free_context(&ctx);
  return sse;
}

// Counterpart of OursPass with the same rate, GOP and thread count. A missing libx264 or a failed
// open returns an empty Pass.
Pass X264Pass(const std::vector<Frame>& frames, const char* preset, bool psnr = false) {
  Pass pass;
  std::vector<std::vector<uint8_t>> stream;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return pass;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = kW;
  ctx->height = kH;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // Time base of one picture period, so the picture index serves directly as pts.
  ctx->time_base = {1, 25};
  ctx->framerate = {25, 1};
  ctx->bit_rate = kKbps * 1000;
  ctx->gop_size = kGop;
  ctx->max_b_frames = 0;
  ctx->refs = 1;
  ctx->thread_count = 1;
  // Private options have to be set before avcodec_open2, which reads them.
  av_opt_set(ctx->priv_data, "preset", preset, 0);
  av_opt_set(ctx->priv_data, "tune", "psnr", 0);
  // scenecut=0 stops x264 from adding intra pictures at scene changes, which keeps its GOP
  // structure comparable to ours.
  av_opt_set(ctx->priv_data, "x264-params", "keyint-min=25:scenecut=0", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return pass;
  }
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = kW;
  f->height = kH;
  AVPacket* pkt = av_packet_alloc();
  // Takes every packet that is ready. One call may yield none and a later one several, so pictures
  // are counted here and not per frame sent. Packets are kept only when PSNR is wanted.
  auto drain = [&]() {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      pass.bytes += static_cast<uint64_t>(pkt->size);
      ++pass.pictures;
      if (psnr) stream.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  const double c0 = CpuSeconds();
  for (size_t i = 0; i < frames.size(); ++i) {
    // The frame carries no reference-counted buffer, so libavcodec copies the planes if it needs
    // them after the call. The encoder does not write to them, hence the const_cast.
    f->data[0] = const_cast<uint8_t*>(frames[i].y.data());
    f->data[1] = const_cast<uint8_t*>(frames[i].u.data());
    f->data[2] = const_cast<uint8_t*>(frames[i].v.data());
    f->linesize[0] = kPw;
    f->linesize[1] = f->linesize[2] = kPw / 2;
    f->pts = static_cast<int64_t>(i);
    f->pict_type = i % kGop == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const double t0 = WallSeconds();
    avcodec_send_frame(ctx, f);
    drain();
    pass.ms.push_back((WallSeconds() - t0) * 1000);
  }
  // The null frame flushes delayed pictures. This must precede the CPU reading, or their cost and
  // bytes would be lost.
  avcodec_send_frame(ctx, nullptr);
  drain();
  pass.cpu = CpuSeconds() - c0;
  // Decoding for PSNR comes after pass.cpu is fixed and so is not charged to x264.
  if (psnr) pass.sse_y = DecodedSse(stream, frames);
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return pass;
}

// Nearest-rank lookup on a sorted copy. With 50 samples p50 takes index 25 and p99 index 49, the
// largest. The empty check also protects size() - 1 from wrapping.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

double LoadAverage() {
  double l = 0;
  FILE* f = fopen("/proc/loadavg", "r");
  if (f) {
    if (fscanf(f, "%lf", &l) != 1) l = 0;
    fclose(f);
  }
  return l;
}

// The rate uses playing time at 25 pictures per second: 50 pictures last 2 s, so 512000 bytes
// print as 2048 kbit/s.
void PrintPass(const char* name, const Pass& p) {
  std::printf("  %-22s %6.1f pictures/s  %6.2f ms p50  %6.2f ms p99  PSNR-Y %6.3f  %7.1f kbit/s\n",
              name, p.pictures / p.cpu, Percentile(p.ms, 0.5), Percentile(p.ms, 0.99),
              Psnr(p.sse_y, p.pictures), p.bytes * 8.0 / (p.pictures / 25.0) / 1000);
}

void SideBySide(const std::vector<Frame>& frames) {
  struct Pair {
    const char* name;
    int option, cabac;
    const char* preset;
  } pairs[] = {{"option 5, CABAC", 5, 1, "superfast"}, {"option 1, CAVLC", 1, 0, "ultrafast"}};
  for (const Pair& pr : pairs) {
    std::vector<double> ratios;
    Pass last_ours, last_x264;
    const double load0 = LoadAverage();
    for (int round = 0; round < kRounds; ++round) {
      // Alternate which goes first so that drift in the host's load is shared.
      Pass o, x;
      if (round & 1) {
        x = X264Pass(frames, pr.preset);
        o = OursPass(frames, pr.option, pr.cabac, 0, false);
      } else {
        o = OursPass(frames, pr.option, pr.cabac, 0, round == 0);
        x = X264Pass(frames, pr.preset, round == 0);
      }
      // The detailed rows come from round 0, the only one run with PSNR; later rounds contribute
      // just their ratio.
      if (round == 0) last_ours = o, last_x264 = x;
      // A failed run has cpu 0 and gives no ratio.
      if (o.cpu > 0 && x.cpu > 0) ratios.push_back(x.cpu / o.cpu);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s beside x264 %s, %d pictures of 1080p25 at %d kbit/s, GOP %d, %d rounds:\n",
                pr.name, pr.preset, kFrames, kKbps, kGop, kRounds);
    PrintPass("ours", last_ours);
    PrintPass(("x264 " + std::string(pr.preset)).c_str(), last_x264);
    if (!ratios.empty())
      std::printf(
          "  speed ours/x264 (CPU time x264 / ours): median %.2fx, range %.2f-%.2fx, load "
          "%.1f-%.1f\n",
          ratios[ratios.size() / 2], ratios.front(), ratios.back(), load0, LoadAverage());
  }
}

void AchievedRate() {
  std::printf("Achieved rate, 10 s of 1080p25 at %d kbit/s (target within 10 %%):\n", kKbps);
  // 250 pictures at 25 per second match the 10.0 s divisor below; 2560000 bytes would be exactly
  // 2048 kbit/s.
  const std::vector<Frame> clip =
      MakeFrames("testsrc2=size=1920x1080:rate=25,noise=alls=3:allf=t", 250);
  for (int cabac = 0; cabac < 2; ++cabac)
    for (int mode = 0; mode < 2; ++mode) {
      const Pass p = OursPass(clip, 5, cabac, mode, false);
      const double kbps = p.bytes * 8.0 / 10.0 / 1000;
      std::printf("  %s, rate mode %d: %.1f kbit/s (%+.1f %%)\n", cabac ? "CABAC" : "CAVLC", mode,
                  kbps, (kbps / kKbps - 1) * 100);
    }
}

const std::vector<Frame>& Clip() {
  static const std::vector<Frame> frames =
      MakeFrames("testsrc2=size=1920x1080:rate=25,noise=alls=3:allf=t", kFrames);
  return frames;
}

void BM_Ours(benchmark::State& state) {
  const int option = static_cast<int>(state.range(0)), cabac = static_cast<int>(state.range(1));
  for (auto _ : state) {
    const Pass p = OursPass(Clip(), option, cabac, 0, false);
    // Manual time reports the encoder's own CPU seconds, leaving out creation and buffer setup.
    state.SetIterationTime(p.cpu);
  }
  state.counters["pictures/s"] =
      benchmark::Counter(kFrames * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ours)
    ->Args({5, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

void BM_X264(benchmark::State& state) {
  // Argument 1 selects superfast and 0 ultrafast, in the order of the BM_Ours rows.
  const char* preset = state.range(0) ? "superfast" : "ultrafast";
  for (auto _ : state) {
    const Pass p = X264Pass(Clip(), preset);
    state.SetIterationTime(p.cpu);
  }
}
BENCHMARK(BM_X264)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Frame>& frames = Clip();
  // A partial clip is refused too, because the headings and the rate counter assume kFrames
  // pictures.
  if (static_cast<int>(frames.size()) != kFrames) {
    std::fprintf(stderr, "h264enc bench: ffmpeg did not make the pictures\n");
    return 1;
  }
  // Both tables run before Initialize, so benchmark filters do not affect them.
  SideBySide(frames);
  AchievedRate();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
