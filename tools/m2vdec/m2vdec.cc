// m2vdec: decodes MPEG-2 video with the MP2DEC_* decoder and writes the
// pictures in display order as YUV4MPEG2, raw I420 or framemd5 lines:
//   m2vdec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--format F] [--progress] [--quiet]
// IN is an elementary stream or a container the demux handle reads (program
// and transport streams from cameras, MP4, AVI); the elementary-stream parser
// cuts the video into pictures, a field pair together, one per decode call.
// Exit status: 0 every picture decoded, 1 some picture damaged or refused
// (the rest is still written), 2 usage or file errors, or nothing decodable.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "diza_codes.h"
#include "mp2dec.h"
#include "tools/common/display_order.h"
#include "tools/common/picture_output.h"
#include "tools/common/video_input.h"

namespace {

using qv::tools::PictureFormat;
using qv::tools::PicturePlanes;

using Options = qv::tools::DecodeToolOptions;

void Help(FILE* to) {
  std::fprintf(to,
               "usage: m2vdec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--format F] [--progress]\n"
               "              [--quiet]\n"
               "  -i IN        MPEG-2 video: an elementary stream, or a program stream, transport\n"
               "               stream, MP4 or AVI file; - reads standard input\n"
               "  -o OUT       output file (default standard output)\n"
               "  -f FORMAT    y4m (default), yuv (I420 back to back) or framemd5\n"
               "  --format F   es, ps, ts, mp4 or avi instead of telling it from the first bytes\n"
               "  --progress   a progress line a second on standard error\n"
               "  --quiet      no summary line\n"
               "exit: 0 all decoded, 1 some picture damaged or refused, 2 usage or file error\n");
}

int ParseArgs(int argc, char** argv, Options* o) {
  const int r =
      qv::tools::ParseDecodeToolArgs(argc, argv, o, [](const std::string&) { return false; });
  if (r < 0) Help(stdout);
  return r;
}

// The decoder: one instance a sequence size, pictures in display order.
class Decoder {
 public:
  explicit Decoder(const Options& o) : output_("m2vdec", o.format) {}

  bool Open(const std::string& path) { return output_.Open(path); }

  // One picture (a field pair together).
  bool Picture(const uint8_t* data, uint32_t length) {
    ++pictures_in_;
    int32_t w = 0, h = 0;
    if (const uint8_t* shdr = FindSequenceHeader(data, length)) {
      const int32_t left = int32_t(data + length - shdr);
      if (MP2DEC_InterpretSHDR(shdr, left, &w, &h) == MP2DEC_OK &&
          (handle_ == nullptr || w != output_.width() || h != output_.height())) {
        if (!Create(uint32_t(w), uint32_t(h))) return false;
      }
    }
    if (handle_ == nullptr) {
      ++skipped_;  // before the first sequence header
      return true;
    }
    int32_t type = -1;
    MP2DEC_GetFrameType(data, int32_t(length), &type);
    PicturePlanes& target = output_.Target(type == 2);
    MP2DEC_FRAME f{};
    f.y = target.y();
    f.cb = target.u();
    f.cr = target.v();
    f.stream = data;
    f.stream_length = length;
    const int32_t r = MP2DEC_DecodeOneFrame(handle_, &f);
    if (r != MP2DEC_OK) {
      ++damaged_;
      if (first_error_ == 0) first_error_ = uint32_t(r);
    }
    return output_.Done(type == 2, r == MP2DEC_OK);
  }

  bool Flush() { return output_.Flush(); }

  uint64_t pictures_in() const { return pictures_in_; }
  uint64_t written() const { return output_.written(); }
  uint64_t damaged() const { return damaged_; }
  uint64_t skipped() const { return skipped_; }
  uint32_t first_error() const { return first_error_; }
  int width() const { return output_.width(); }
  int height() const { return output_.height(); }

 private:
  static const uint8_t* FindSequenceHeader(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i + 7 <= n; ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB3) return p + i;
    }
    return nullptr;
  }

  bool Create(uint32_t w, uint32_t h) {
    MP2DEC_PARAM p{nullptr, 0, w, h};
    MP2DEC_GetMemSize(&p);
    block_.reset(new (std::nothrow) uint8_t[p.size]);
    if (block_ == nullptr) {
      std::fprintf(stderr, "m2vdec: no memory for a %ux%u decoder\n", w, h);
      return false;
    }
    p.buffer = block_.get();
    handle_ = nullptr;
    if (const int32_t r = MP2DEC_Create(&p, &handle_); r != MP2DEC_OK) {
      std::fprintf(stderr, "m2vdec: cannot decode %ux%u (0x%08x)\n", w, h, uint32_t(r));
      handle_ = nullptr;
      ++damaged_;
      return true;  // the pictures of this sequence are skipped
    }
    return output_.Start(int(w), int(h), true);
  }

  qv::tools::DisplayOrderOutput output_;
  std::unique_ptr<uint8_t[]> block_;
  void* handle_ = nullptr;
  uint64_t pictures_in_ = 0, damaged_ = 0, skipped_ = 0;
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
      "m2vdec", o, DIZA_CODEC_MPEG2,
      [&](const uint8_t* p, uint32_t n) { return dec.Picture(p, n); },
      [&] { return dec.written(); }, [&] { return dec.Flush(); });
  if (run.read != 0) return run.read;
  const double secs = run.seconds;
  if (!o.quiet) {
    std::fprintf(stderr,
                 "m2vdec: %llu pictures %dx%d written of %llu, %llu damaged or refused "
                 "(first 0x%08x), %llu before the first sequence header, %.1f pictures/s\n",
                 (unsigned long long)dec.written(), dec.width(), dec.height(),
                 (unsigned long long)dec.pictures_in(), (unsigned long long)dec.damaged(),
                 dec.first_error(), (unsigned long long)dec.skipped(),
                 secs > 0 ? double(dec.written()) / secs : 0.0);
  }
  if (run.failed) return 2;
  if (dec.written() == 0) return 2;
  return dec.damaged() > 0 ? 1 : 0;
}
