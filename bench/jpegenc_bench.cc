// JPEG encoding side by side at 1920x1080 4:2:0, quality 80: our JPGENC_*
// encoder and libjpeg-turbo compressing the same raw planes
// (jpeg_write_raw_data, standard tables, integer DCT), paired within rounds;
// libavcodec's mjpeg encoder is reported beside. The pictures are eight
// frames of ffmpeg's testsrc2 with film-like noise, made at bench time.
//
// BM_Paired: each round encodes the eight pictures with ours and with
// libjpeg-turbo (order alternating between rounds) and takes the ratio of
// their thread CPU times; counters: median, min and max ratio over the
// rounds (above 1: ours is faster), the megapixels a second of each and the
// mean file sizes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "jpgenc.h"
#include "libjpeg_raw.h"

namespace {

constexpr int kW = 1920, kH = 1080, kQuality = 80, kPictures = 8;
// 1080 rows are 67.5 macroblocks of 16, so the planes are filled up to 68, or 1088 rows. The width
// of 1920 is already 120 whole macroblocks.
constexpr int kStride = 1920, kRows = 1088;  // padded to whole macroblocks

// One 4:2:0 picture with padded planes: 1920x1088 luma, and 960x544 for each chroma plane.
struct Picture {
  std::vector<uint8_t> y, cb, cr;
};

// Makes the pictures on the first call and keeps them for later ones. If ffmpeg fails the list
// stays empty, which callers must check, and the next call tries again.
const std::vector<Picture>& Pictures() {
  static std::vector<Picture> pics;
  if (!pics.empty()) return pics;
  const std::string path = "/tmp/qv_jpegenc_bench.yuv";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t "
      "-frames:v " +
      std::to_string(kPictures) + " -pix_fmt yuv420p -f rawvideo " + path;
  if (std::system(cmd.c_str()) != 0) return pics;
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> raw((std::istreambuf_iterator<char>(f)), {});
  const size_t frame = kW * kH * 3 / 2;
  // A frame is 3110400 bytes. Testing the end of frame i against the file size leaves out a frame
  // that was cut short.
  for (int i = 0; i < kPictures && (i + 1) * frame <= raw.size(); ++i) {
    const uint8_t* s = raw.data() + i * frame;
    Picture p;
    p.y.resize(kStride * kRows);
    p.cb.resize(kStride * kRows / 4);
    p.cr.resize(kStride * kRows / 4);
    // Rows 1080 to 1087 repeat row 1079, so the padding adds no hard edge to the last macroblock
    // row.
    for (int r = 0; r < kRows; ++r)
      std::memcpy(&p.y[r * kStride], s + std::min(r, kH - 1) * kW, kW);
    for (int c = 0; c < 2; ++c) {
      // Cb follows the luma plane and Cr follows Cb, each 960x540 in the file; the last row is
      // repeated here too, to reach 544.
      const uint8_t* sp = s + kW * kH + c * (kW / 2) * (kH / 2);
      auto& d = c == 0 ? p.cb : p.cr;
      for (int r = 0; r < kRows / 2; ++r)
        std::memcpy(&d[r * kStride / 2], sp + std::min(r, kH / 2 - 1) * (kW / 2), kW / 2);
    }
    pics.push_back(std::move(p));
  }
  return pics;
}

// CPU time of the calling thread alone: time spent waiting is left out, and so is work done on any
// other thread.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

class Ours {
 public:
  // The encoder works in memory supplied by the caller: the first call reports the size needed,
  // the block is allocated and put into the same parameters, and then the encoder is created. The
  // block must live as long as ctx_ is used.
  Ours() : out_(8 << 20) {
    int32_t q = kQuality;
    JPGENC_PARAM p{kW, kH, nullptr, 0, &q};
    JPGENC_GetMemSize(&p);
    block_.reset(new uint8_t[p.size]);
    p.buffer = block_.get();
    JPGENC_Create(&p, &ctx_);
  }
  size_t Encode(const Picture& pic) {
    uint8_t* planes[3] = {const_cast<uint8_t*>(pic.y.data()), const_cast<uint8_t*>(pic.cb.data()),
                          const_cast<uint8_t*>(pic.cr.data())};
    JPGENC_PICTURE pi{kW, kH, nullptr, 0};
    JPGENC_ENCODE_PARAM e{planes, out_.data(), static_cast<uint32_t>(out_.size()), 0, &pi};
    // A failed picture counts as 0 bytes, so it shows up as a smaller mean file size.
    return JPGENC_Compress(ctx_, &e) == JPGENC_OK ? e.output_length : 0;
  }

 private:
  std::unique_ptr<uint8_t[]> block_;
  void* ctx_ = nullptr;
  std::vector<uint8_t> out_;
};

class Turbo {
 public:
  Turbo() : out_(8 << 20) {
    // The error manager must be set before jpeg_create_compress, which may already report through
    // it. c_ keeps a pointer to err_, so an object of this class must not be copied or moved.
    c_.err = jpeg_std_error(&err_);
    jpeg_create_compress(&c_);
  }
  ~Turbo() { jpeg_destroy_compress(&c_); }
  size_t Encode(const Picture& pic) {
    unsigned char* mem = out_.data();
    unsigned long size = out_.size();
    // Set for each picture, because libjpeg changes both variables: size ends up as the compressed
    // length, and mem points to a new malloc block if 8 MiB was too little.
    jpeg_mem_dest(&c_, &mem, &size);
    jpgenc_test::LibjpegCompressRaw(&c_, kW, kH, kQuality, pic.y.data(), pic.cb.data(),
                                    pic.cr.data(), kStride);
    if (mem != out_.data()) {  // grown by libjpeg: keep ours
      free(mem);
    }
    return size;
  }

 private:
  jpeg_compress_struct c_{};
  jpeg_error_mgr err_{};
  std::vector<uint8_t> out_;
};

class Lavc {
 public:
  Lavc() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->width = kW;
    ctx_->height = kH;
    ctx_->pix_fmt = AV_PIX_FMT_YUVJ420P;
    ctx_->time_base = {1, 25};
    // One thread, to match the single-threaded comparison.
    ctx_->thread_count = 1;
    // Selects a fixed quantiser instead of a bit rate. The value is in lambda units, so the scale
    // 3 is multiplied by FF_QP2LAMBDA; Encode copies it into each frame.
    ctx_->flags |= AV_CODEC_FLAG_QSCALE;
    ctx_->global_quality = FF_QP2LAMBDA * 3;  // about quality 80
    avcodec_open2(ctx_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Lavc() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  size_t Encode(const Picture& pic) {
    frame_->format = AV_PIX_FMT_YUVJ420P;
    frame_->width = kW;
    frame_->height = kH;
    // The frame borrows the picture's planes and has no buffer reference of its own, so libavcodec
    // may copy the pixels, and that copy is part of its measured time.
    frame_->data[0] = const_cast<uint8_t*>(pic.y.data());
    frame_->data[1] = const_cast<uint8_t*>(pic.cb.data());
    frame_->data[2] = const_cast<uint8_t*>(pic.cr.data());
    frame_->linesize[0] = kStride;
    frame_->linesize[1] = frame_->linesize[2] = kStride / 2;
    frame_->quality = ctx_->global_quality;
    // Keeps counting across passes, so timestamps rise even though the same eight pictures return.
    frame_->pts = pts_++;
    size_t n = 0;
    if (avcodec_send_frame(ctx_, frame_) == 0) {
      // Takes out packets until the encoder asks for another frame.
      while (avcodec_receive_packet(ctx_, packet_) == 0) {
        n += packet_->size;
        av_packet_unref(packet_);
      }
    }
    return n;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t pts_ = 0;
};

// Works with any class that has a default constructor and an Encode returning the byte count. The
// encoder is built before the loop, so its setup is not timed.
template <typename Encoder>
void BM_Encode(benchmark::State& state) {
  const auto& pics = Pictures();
  if (pics.empty()) return state.SkipWithError("no pictures (ffmpeg missing?)");
  Encoder enc;
  size_t bytes = 0;
  for (auto _ : state) {
    // Reset in each pass, so the KB counter is the mean picture size of the last pass, not a
    // running total.
    bytes = 0;
    for (const Picture& p : pics) bytes += enc.Encode(p);
  }
  state.counters["MP/s"] = benchmark::Counter(
      double(kW) * kH * pics.size() * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["KB"] = bytes / 1024.0 / pics.size();
}
BENCHMARK(BM_Encode<Ours>)->Name("jpegenc_ours_1080p_q80")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode<Turbo>)->Name("jpegenc_libjpeg_turbo_1080p_q80")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode<Lavc>)
    ->Name("jpegenc_libavcodec_mjpeg_1080p_q3")
    ->Unit(benchmark::kMillisecond);

// Takes a copy because it sorts, and needs at least one value. With the 12 rounds of BM_Paired it
// averages the sixth and seventh.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_Paired(benchmark::State& state) {
  const auto& pics = Pictures();
  if (pics.empty()) return state.SkipWithError("no pictures (ffmpeg missing?)");
  Ours ours;
  Turbo turbo;
  // An untimed pass through both encoders, so the first round does not pay for cold caches and
  // first-touched memory.
  for (const Picture& p : pics) ours.Encode(p), turbo.Encode(p);  // warm-up
  std::vector<double> ratios, t_ours, t_turbo;
  size_t b_ours = 0, b_turbo = 0;
  for (auto _ : state) {
    double t[2];
    for (int k = 0; k < 2; ++k) {
      // The number of finished rounds shifts the order: round 0 runs ours first, round 1
      // libjpeg-turbo. Slow drift in clock speed then does not favour one side.
      const int which = (k + ratios.size()) % 2;
      const double t0 = CpuSeconds();
      size_t bytes = 0;
      for (const Picture& p : pics) bytes += which == 0 ? ours.Encode(p) : turbo.Encode(p);
      t[which] = CpuSeconds() - t0;
      (which == 0 ? b_ours : b_turbo) = bytes;
    }
    // The other encoder's time over ours: 30 ms against 20 ms gives 1.5.
    ratios.push_back(t[1] / t[0]);
    t_ours.push_back(t[0]);
    t_turbo.push_back(t[1]);
    // UseManualTime below requires this call in every iteration; the reported time is the CPU time
    // of both sides together.
    state.SetIterationTime(t[0] + t[1]);
  }
  const double mp = double(kW) * kH * pics.size() / 1e6;
  state.counters["ratio_median"] = Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ours_MP/s"] = mp / Median(t_ours);
  state.counters["turbo_MP/s"] = mp / Median(t_turbo);
  state.counters["ours_KB"] = b_ours / 1024.0 / pics.size();
  state.counters["turbo_KB"] = b_turbo / 1024.0 / pics.size();
}
// An even number of rounds lets each encoder go first equally often, six times out of 12.
BENCHMARK(BM_Paired)
    ->Name("jpegenc_paired_vs_libjpeg_turbo")
    ->UseManualTime()
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
