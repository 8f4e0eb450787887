// m4vdec: decodes MPEG-4 part 2 video with the MP4DEC_* decoder and writes
// the pictures in display order as YUV4MPEG2, raw I420 or framemd5 lines:
//   m4vdec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--format F] [--deblock] [--dering]
//          [--watermark] [--progress] [--quiet]
// IN is an elementary stream or a container the demux handle reads (MP4,
// AVI, program and transport streams); the elementary-stream parser cuts the
// video into VOPs, one per decode call, so packed B-frames come apart, and
// the empty VOPs (vop_coded 0) that stand in for them are passed over.
// Exit status: 0 every VOP decoded, 1 some VOP damaged or refused (the rest
// is still written), 2 usage or file errors, or nothing decodable.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "diza_codes.h"
#include "mp4dec.h"
#include "tools/common/display_order.h"
#include "tools/common/picture_output.h"
#include "tools/common/video_input.h"

namespace {

using qv::tools::PictureFormat;
using qv::tools::PicturePlanes;

struct Options : qv::tools::DecodeToolOptions {
  bool deblock = false;
  bool dering = false;
  bool watermark = false;
};

void Help(FILE* to) {
  std::fprintf(to,
               "usage: m4vdec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--format F] [--deblock]\n"
               "              [--dering] [--watermark] [--progress] [--quiet]\n"
               "  -i IN        MPEG-4 part 2 video: an elementary stream, or an MP4, AVI,\n"
               "               program stream or transport stream file; - reads standard input\n"
               "  -o OUT       output file (default standard output)\n"
               "  -f FORMAT    y4m (default), yuv (I420 back to back) or framemd5\n"
               "  --format F   es, ps, ts, mp4 or avi instead of telling it from the first bytes\n"
               "  --deblock    smooth the 8x8 block edges of the output\n"
               "  --dering     and the ringing next to them (with --deblock)\n"
               "  --watermark  print each intra VOP's watermark payload in hex on standard error\n"
               "  --progress   a progress line a second on standard error\n"
               "  --quiet      no summary line\n"
               "exit: 0 all decoded, 1 some VOP damaged or refused, 2 usage or file error\n");
}

int ParseArgs(int argc, char** argv, Options* o) {
  const int r = qv::tools::ParseDecodeToolArgs(argc, argv, o, [o](const std::string& a) {
    bool* flag = a == "--deblock"     ? &o->deblock
                 : a == "--dering"    ? &o->dering
                 : a == "--watermark" ? &o->watermark
                                      : nullptr;
    if (flag != nullptr) *flag = true;
    return flag != nullptr;
  });
  if (r < 0) Help(stdout);
  return r;
}

// Reads MSB first; zeros past the end.
class Bits {
 public:
  Bits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  uint32_t Get(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++pos_) {
      const size_t byte = pos_ / 8;
      v = v << 1 | (byte < n_ ? (p_[byte] >> (7 - pos_ % 8)) & 1 : 0);
    }
    return v;
  }
  bool Past() const { return pos_ > n_ * 8; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// The first unit with a start code in [lo, hi], and its length.
const uint8_t* FindUnit(const uint8_t* p, uint32_t n, uint8_t lo, uint8_t hi, size_t* length) {
  for (uint32_t i = 0; i + 4 <= n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1 || p[i + 3] < lo || p[i + 3] > hi) continue;
    uint32_t j = i + 4;
    while (j + 3 <= n && !(p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1)) ++j;
    *length = (j + 3 <= n ? j : n) - i;
    return p + i;
  }
  return nullptr;
}

// The length of vop_time_increment from a VOL, 0 when unreadable.
int TimeIncrementBits(const uint8_t* vol, size_t n) {
  Bits b(vol + 4, n - 4);
  b.Get(1 + 8);
  if (b.Get(1)) b.Get(7);
  if (b.Get(4) == 15) b.Get(16);
  if (b.Get(1)) {
    b.Get(3);
    if (b.Get(1)) {
      b.Get(32);
      b.Get(32);
      b.Get(15);
    }
  }
  if (b.Get(2) != 0) return 0;
  b.Get(1);
  const uint32_t resolution = b.Get(16);
  int bits = 1;
  while (bits < 16 && ((resolution > 0 ? resolution - 1 : 0) >> bits) != 0) ++bits;
  return b.Past() ? 0 : bits;
}

// Whether the VOP says vop_coded 0: nothing to show (packed B-frames leave
// one such VOP where the B-VOP they moved forward was).
bool NotCoded(const uint8_t* vop, size_t n, int time_bits) {
  if (time_bits == 0) return false;
  Bits b(vop + 4, n - 4);
  b.Get(2);
  for (int i = 0; i < 64 && b.Get(1) != 0; ++i) {
  }
  b.Get(1);
  b.Get(time_bits);
  b.Get(1);
  return b.Get(1) == 0 && !b.Past();
}

// The decoder: one instance a VOL size, pictures in display order.
class Decoder {
 public:
  explicit Decoder(const Options& o) : o_(o), output_("m4vdec", o.format) {}

  bool Open(const std::string& path) { return output_.Open(path); }

  // One VOP with the headers before it.
  bool Vop(const uint8_t* data, uint32_t length) {
    size_t vol_length = 0;
    if (const uint8_t* vol = FindUnit(data, length, 0x20, 0x2F, &vol_length)) {
      int32_t interlaced = 0;
      MP4DEC_VOL_INFO info{0, 0, &interlaced};
      if (MP4DEC_InterpretVOL(vol, int32_t(vol_length), &info) == MP4DEC_OK) {
        time_bits_ = TimeIncrementBits(vol, vol_length);
        if (handle_ == nullptr || info.width != output_.width() ||
            info.height != output_.height()) {
          if (!Create(info.width, info.height, interlaced != 0)) return false;
        }
      }
    }
    size_t vop_length = 0;
    const uint8_t* vop = FindUnit(data, length, 0xB6, 0xB6, &vop_length);
    if (vop == nullptr) return true;  // headers only
    ++vops_in_;
    if (handle_ == nullptr) {
      ++skipped_;  // before the first VOL
      return true;
    }
    int32_t type = -1;
    MP4DEC_GetFrameType(data, int32_t(length), &type);
    PicturePlanes& target = output_.Target(type == 2);
    MP4DEC_FRAME f{};
    f.image[0] = MP4DEC_IMAGE{target.y(), target.u(), target.v()};
    f.stream = data;
    f.length = int32_t(length);
    const int32_t r = MP4DEC_DecodeOneFrame(handle_, &f);
    if (r != MP4DEC_OK) {
      if (NotCoded(vop, vop_length, time_bits_)) {
        ++not_coded_;
        return true;
      }
      ++damaged_;
      if (first_error_ == 0) first_error_ = uint32_t(r);
    }
    if (r == MP4DEC_OK && type == 0 && o_.watermark) Watermark();
    return output_.Done(type == 2, r == MP4DEC_OK);
  }

  bool Flush() { return output_.Flush(); }

  uint64_t vops_in() const { return vops_in_; }
  uint64_t written() const { return output_.written(); }
  uint64_t damaged() const { return damaged_; }
  uint64_t not_coded() const { return not_coded_; }
  uint64_t skipped() const { return skipped_; }
  uint32_t first_error() const { return first_error_; }
  int width() const { return output_.width(); }
  int height() const { return output_.height(); }

 private:
  bool Create(int32_t w, int32_t h, bool interlaced) {
    MP4DEC_CREATE_PARAM p{nullptr, 0, w, h};
    handle_ = nullptr;
    if (MP4DEC_GetMemSize(&p) != MP4DEC_OK) {
      std::fprintf(stderr, "m4vdec: cannot decode %dx%d\n", w, h);
      return true;  // the VOPs of this layer are skipped
    }
    block_.reset(new (std::nothrow) uint8_t[size_t(p.size)]);
    if (block_ == nullptr) {
      std::fprintf(stderr, "m4vdec: no memory for a %dx%d decoder\n", w, h);
      return false;
    }
    p.buffer = block_.get();
    if (const int32_t r = MP4DEC_Create(&p, &handle_); r != MP4DEC_OK) {
      std::fprintf(stderr, "m4vdec: cannot decode %dx%d (0x%08x)\n", w, h, uint32_t(r));
      handle_ = nullptr;
      return true;
    }
    MP4DEC_SetDeblock(handle_, o_.deblock);
    MP4DEC_SetDering(handle_, o_.dering);
    MP4DEC_SetDetectWatermark(handle_, o_.watermark);
    return output_.Start(w, h, interlaced);
  }

  void Watermark() {
    uint8_t* payload = nullptr;
    const int32_t n = MP4DEC_GetWatermark(handle_, &payload);
    if (n <= 6) return;
    std::fprintf(stderr, "m4vdec: watermark at VOP %llu: %s\n", (unsigned long long)vops_in_ - 1,
                 qv::tools::Hex(payload, size_t(n - 6)).c_str());
  }

  const Options& o_;
  qv::tools::DisplayOrderOutput output_;
  std::unique_ptr<uint8_t[]> block_;
  void* handle_ = nullptr;
  int time_bits_ = 0;
  uint64_t vops_in_ = 0, damaged_ = 0, not_coded_ = 0, skipped_ = 0;
  uint32_t first_error_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int r = ParseArgs(argc, argv, &o); r != 0) {
    if (r < 0) return 0;
    Help(stderr);
    return 2;
  }
  Decoder dec(o);
  if (!dec.Open(o.output)) return 2;
  const auto run = qv::tools::RunDecodeTool(
      "m4vdec", o, DIZA_CODEC_MPEG4, [&](const uint8_t* p, uint32_t n) { return dec.Vop(p, n); },
      [&] { return dec.written(); }, [&] { return dec.Flush(); });
  if (run.read != 0) return run.read;
  const double secs = run.seconds;
  if (!o.quiet) {
    std::fprintf(stderr,
                 "m4vdec: %llu pictures %dx%d written of %llu VOPs, %llu damaged or refused "
                 "(first 0x%08x), %llu not coded, %llu before the first VOL, %.1f pictures/s\n",
                 (unsigned long long)dec.written(), dec.width(), dec.height(),
                 (unsigned long long)dec.vops_in(), (unsigned long long)dec.damaged(),
                 dec.first_error(), (unsigned long long)dec.not_coded(),
                 (unsigned long long)dec.skipped(), secs > 0 ? double(dec.written()) / secs : 0.0);
  }
  if (run.failed) return 2;
  if (dec.written() == 0) return 2;
  return dec.damaged() > 0 ? 1 : 0;
}
