// HWD_* beside libavcodec, in paired rounds of one program (CPU time of the
// process, every thread counted, the order alternating):
//  - a 1080p x264 clip without B frames through HWD_* (submit, fetch, give
//    back; the platform stand-in's session with libavcodec's h264 decoder
//    behind, one thread, low delay) beside libavcodec decoding the same
//    access units directly: target 0.95x;
//  - the strided NV12 copy of a decoded 1080p picture into a slot beside
//    av_image_copy_plane on both planes: target 1.0x;
//  - reported: HWD_* beside libavcodec that also puts each picture into a
//    packed NV12 buffer with sws_scale, the least work that hands a caller its
//    own NV12 copy (what is left is the road's cost beyond that copy).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/paired_rounds.h"
#include "bench/video_decode_paired.h"
#include "hwd_api.h"
#include "hwd_manager.h"
#include "platform/video_decoder.h"

namespace {

using Units = std::vector<std::vector<uint8_t>>;
const std::string kDir = "/tmp/qv_hwd_bench";

// Access units of an x264 stream: one opens at a parameter set, SEI or
// delimiter after a slice, or at a slice that starts a picture after a slice.
Units AccessUnits(const std::vector<uint8_t>& es) {
  Units out;
  size_t open = 0;
  bool slice = false;
  for (size_t i = 0; i + 4 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const size_t at = i > 0 && es[i - 1] == 0 ? i - 1 : i;
    const int type = es[i + 3] & 0x1F;
    const bool is_slice = type == 1 || type == 5;
    if (slice && ((type >= 6 && type <= 9) || (is_slice && (es[i + 4] & 0x80) != 0))) {
      out.emplace_back(es.begin() + open, es.begin() + at);
      open = at;
      slice = false;
    }
    slice |= is_slice;
    i += 3;
  }
  if (slice) out.emplace_back(es.begin() + open, es.end());
  return out;
}

bool HasIdr(const std::vector<uint8_t>& au) {
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

// `async`: the session's worker decodes and this thread sleeps 1 ms while no
// slot is free; else (the "sync" knob) the decode runs inside HWD_DecodeFrame
// on this thread, as the peer's does.
// Which units hold a key frame, found before the timing starts (the peer is told nothing).
std::vector<bool> KeyUnits(const Units& units) {
  std::vector<bool> keys;
  for (const auto& au : units) keys.push_back(HasIdr(au));
  return keys;
}

int DecodeHwd(const Units& units, const std::vector<bool>& keys, bool async) {
  platform::HardwareDecoderKnobs knobs;
  knobs.synchronous = !async;
  platform::SetHardwareDecoderKnobsForTest(&knobs);
  void* h = nullptr;
  if (HWD_CreateHandle(&h, 0) != 0) return -1;
  HWDVideoDecodeSettings s{HWD_CODEC_H264, HWD_RAW_NV12, 1920, 1080, 6, 0};
  if (HWD_InitDecoder(h, &s) != 0) return -1;
  int pictures = 0;
  auto fetch = [&] {
    std::shared_ptr<HWDDecodedVideoFrame> pic;
    const uint32_t r = HWD_FetchDecodedFrame(h, &pic);
    if (r != 0) return r;
    HWD_ReturnDecodedFrame(h, pic);
    ++pictures;
    return 0u;
  };
  uint64_t tag = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const auto& au = units[i];
    // HWD_DecodeFrame copies the access unit into its slot and leaves the caller's bytes alone,
    // as libavcodec does with the peer's.
    HWDEncodedVideoFrame f{const_cast<uint8_t*>(au.data()),
                           static_cast<uint32_t>(au.size()),
                           1920,
                           1080,
                           tag++,
                           nullptr,
                           keys[i] ? 0x1001u : 0x1003u};
    uint32_t r;
    while ((r = HWD_DecodeFrame(h, &f)) == HWD_ERR_NO_SLOT) {
      if (fetch() != 0) usleep(1000);
    }
    if (r != 0) break;
    fetch();
  }
  for (uint32_t r; (r = fetch()) != HWD_ERR_EMPTY;) {
    if (r != 0) usleep(1000);
  }
  HWD_DestroyHandle(h);
  return pictures;
}

// libavcodec as the peer decodes, each picture then converted into one packed NV12 buffer by
// libswscale (luma copied, chroma interleaved in the same call); returns the pictures.
int LavcDecodeToNv12(const Units& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return -1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  std::vector<uint8_t> nv12;
  int n = 0;
  auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      const int w = frame->width, h = frame->height;
      sws = sws_getCachedContext(sws, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                 AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
      if (sws == nullptr) return;
      nv12.resize(size_t(w) * h * 3 / 2);
      uint8_t* const dst[4] = {nv12.data(), nv12.data() + size_t(w) * h, nullptr, nullptr};
      const int dst_stride[4] = {w, w, 0, 0};
      if (sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dst_stride) == h) ++n;
    }
  };
  for (const auto& au : units) {
    pkt->data = const_cast<uint8_t*>(au.data());
    pkt->size = static_cast<int>(au.size());
    avcodec_send_packet(ctx, pkt);
    take();
  }
  avcodec_send_packet(ctx, nullptr);
  take();
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = 8;
  // `--one hwd|lavc [N]`: one side once in this process on the clip N times over (2 unless
  // given; bench/hwd_compare.sh runs the two in fresh processes, in turns); prints the CPU
  // seconds of its decode. A larger N spreads what a handle costs once over more pictures.
  const bool with_one = (argc == 3 || argc == 4) && std::string(argv[1]) == "--one";
  const std::string one = with_one ? argv[2] : "";
  const long times = argc == 4 ? strtol(argv[3], nullptr, 10) : 2;
  if (argc != 1 && ((one != "hwd" && one != "lavc") || times < 1 || times > 64)) {
    fprintf(stderr, "usage: bench_hwd [--one hwd|lavc [1-64]]\n");
    return 2;
  }
  setenv("QV_HW_VIDEO_DECODER", "libavcodec", 1);
  std::system(("mkdir -p " + kDir).c_str());
  const std::string src = kDir + "/src1080.y4m", out = kDir + "/nob.264";
  if (!std::ifstream(src)) {
    std::system(("ffmpeg -nostdin -v error -y -f lavfi -i "
                 "\"testsrc2=size=1920x1080:rate=25,noise=alls=4:allf=t\" -frames:v 30 "
                 "-pix_fmt yuv420p " +
                 src)
                    .c_str());
  }
  if (!std::ifstream(out)) {
    std::system(("x264 --quiet --preset veryfast --crf 23 --bframes 0 -o " + out + " " + src +
                 " 2>/dev/null")
                    .c_str());
  }
  std::ifstream f(out, std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(f), {});
  const Units once = AccessUnits(bytes);
  Units units;
  for (int t = 0; t < 2; ++t) units.insert(units.end(), once.begin(), once.end());
  if (once.empty()) {
    fprintf(stderr, "no clip (x264 or ffmpeg missing?)\n");
    return 1;
  }
  if (!one.empty()) {
    Units more;
    for (long t = 0; t < times; ++t) more.insert(more.end(), units.begin(), units.end());
    int pictures = 0;
    const std::vector<bool> keys = KeyUnits(more);
    const double cpu = qv_bench::CpuSecondsOf([&] {
      pictures = one == "hwd"
                     ? DecodeHwd(more, keys, false)
                     : qv_bench::LavcDecodeAll(AV_CODEC_ID_H264, more, AV_CODEC_FLAG_LOW_DELAY);
    });
    if (pictures != static_cast<int>(more.size())) {
      fprintf(stderr, "pictures: %d of %zu\n", pictures, more.size());
      return 1;
    }
    printf("%.4f\n", cpu);
    return 0;
  }
  int ours = 0, peer = 0;
  const std::vector<bool> keys = KeyUnits(units);
  for (bool async : {false, true}) {
    qv_bench::PairedRounds(
        async ? "HWD_* async session vs libavcodec, 1080p x2 (reported)"
              : "HWD_* (libavcodec behind) vs libavcodec, 1080p x2",
        pairs, async ? 0.0 : 0.95, [&] { ours = DecodeHwd(units, keys, async); },
        [&] { peer = qv_bench::LavcDecodeAll(AV_CODEC_ID_H264, units, AV_CODEC_FLAG_LOW_DELAY); });
    if (ours != peer || ours != static_cast<int>(units.size())) {
      fprintf(stderr, "pictures: HWD %d, libavcodec %d, units %zu\n", ours, peer, units.size());
      return 1;
    }
  }
  int floor = 0;
  qv_bench::PairedRounds(
      "HWD_* vs libavcodec + sws_scale to NV12, 1080p x2 (reported)", pairs, 0.0,
      [&] { ours = DecodeHwd(units, keys, false); }, [&] { floor = LavcDecodeToNv12(units); });
  if (ours != floor || floor != static_cast<int>(units.size())) {
    fprintf(stderr, "pictures: HWD %d, libavcodec + sws_scale %d, units %zu\n", ours, floor,
            units.size());
    return 1;
  }
  // A 1080p NV12 picture with padded rows (1984 bytes), into a packed buffer.
  const uint32_t w = 1920, h = 1080;
  const size_t stride = 1984;
  std::vector<uint8_t> y(stride * h, 0x40), uv(stride * h / 2, 0x80), dst(size_t{w} * h * 3 / 2);
  qv_bench::PairedRounds(
      "NV12 strided copy vs av_image_copy_plane, 1080p x200", pairs, 1.0,
      [&] {
        for (int k = 0; k < 200; ++k) {
          qv::hwd::CopyNv12Planes(y.data(), stride, uv.data(), stride, w, h, dst.data());
        }
      },
      [&] {
        for (int k = 0; k < 200; ++k) {
          av_image_copy_plane(dst.data(), w, y.data(), stride, w, h);
          av_image_copy_plane(dst.data() + size_t{w} * h, w, uv.data(), stride, w, h / 2);
        }
      });
  return 0;
}
