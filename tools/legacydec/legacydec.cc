// Decodes the legacy H.264 video (codec code 1) of a legacy recording: the
// demux handle (DIZA_*) splits the group/block format into video blocks,
// the legacy decoder (H264_*) decodes each, and the pictures are written in
// display order as YUV4MPEG2, raw I420 or framemd5 lines:
//   legacydec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--b-decode 0|1|2] [--bdeblock 0|1]
//             [--deflash 0|1] [--display-option N] [--watermark] [--progress] [--quiet]
// Field-coded pictures are written as the decoder stores them: the first
// field's rows, then the second field's. Exit status: 0 every block
// decoded, 1 some block failed or was refused (the rest is still written),
// 2 usage or file errors, or no legacy H.264 video in the input.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "diza_api.h"
#include "h264_legacy_decoder.h"
#include "tools/common/picture_output.h"
#include "tools/common/tool_args.h"

namespace {

using qv::tools::PictureFormat;

struct Options {
  std::string input;
  std::string output = "-";
  PictureFormat format = PictureFormat::kY4m;
  int b_decode = 2;
  int bdeblock = 0;
  int deflash = 0;
  int display_option = 0;
  bool watermark = false;
  bool progress = false;
  bool quiet = false;
};

void Help(FILE* to) {
  std::fprintf(
      to,
      "usage: legacydec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--b-decode 0|1|2] [--bdeblock 0|1]\n"
      "                 [--deflash 0|1] [--display-option N] [--watermark] [--progress] [--quiet]\n"
      "  -i IN               legacy recording (group/block format); - reads standard input\n"
      "  -o OUT              output file (default standard output)\n"
      "  -f FORMAT           y4m (default), yuv (I420 back to back) or framemd5\n"
      "  --b-decode N        B pictures of each block to decode (2)\n"
      "  --bdeblock 0|1      deblock B pictures (0)\n"
      "  --deflash 0|1       temporal de-noise of the output pictures (0)\n"
      "  --display-option N  single-field display option word (0)\n"
      "  --watermark         each block's watermark payload in hex on standard error\n"
      "  --progress          a progress line a second on standard error\n"
      "  --quiet             no summary line\n"
      "exit: 0 all decoded, 1 blocks failed or refused (the rest written), 2 usage or file\n"
      "      error or no legacy H.264 video\n");
}

// Returns 0 to go on, -1 after --help, or 2.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = nullptr;
    auto value = [&]() {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    auto number = [&](unsigned long max, int* out) {
      unsigned long n = 0;
      if (!value() || !qv::tools::ParseUint(v, max, &n)) return false;
      *out = static_cast<int>(n);
      return true;
    };
    if (a == "--help" || a == "-h") {
      Help(stdout);
      return -1;
    } else if (a == "-i") {
      if (!value()) return 2;
      o->input = v;
    } else if (a == "-o") {
      if (!value()) return 2;
      o->output = v;
    } else if (a == "-f") {
      if (!value()) return 2;
      if (!qv::tools::ParsePictureFormat(v, &o->format)) return 2;
    } else if (a == "--b-decode") {
      if (!number(2, &o->b_decode)) return 2;
    } else if (a == "--bdeblock") {
      if (!number(1, &o->bdeblock)) return 2;
    } else if (a == "--deflash") {
      if (!number(1, &o->deflash)) return 2;
    } else if (a == "--display-option") {
      if (!number(0x7FFFFFFF, &o->display_option)) return 2;
    } else if (a == "--watermark") {
      o->watermark = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if ((a == "-" || (!a.empty() && a[0] != '-')) && o->input.empty()) {
      o->input = a;
    } else {
      return 2;
    }
  }
  return o->input.empty() ? 2 : 0;
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

bool IsBlockType(uint32_t t) {
  return t == H264_BLOCK_I || t == H264_BLOCK_P || t == H264_BLOCK_ONE_B || t == H264_BLOCK_TWO_B;
}

class Decoder {
 public:
  explicit Decoder(const Options& o) : o_(o) {}
  ~Decoder() {
    if (out_ != nullptr && out_ != stdout) std::fclose(out_);
  }

  bool OpenOutput() {
    out_ = o_.output == "-" ? stdout : std::fopen(o_.output.c_str(), "wb");
    if (out_ == nullptr) {
      std::fprintf(stderr, "legacydec: cannot write %s: %s\n", o_.output.c_str(),
                   std::strerror(errno));
    }
    output_ = qv::tools::PictureOutput(o_.format, out_);
    return out_ != nullptr;
  }

  // One video frame of the demux handle: a block of the legacy decoder.
  void Block(const _DIZA_FRMAE_INFO& f) {
    ++blocks_;
    const uint32_t type = f.video.frame_type;
    const int width = f.video.width, height = f.video.height;
    const int field = (f.video.flags & 0x20) != 0;
    if (!IsBlockType(type)) {
      Refuse("a frame type the legacy decoder has no block for", type);
      return;
    }
    if (handle_ == nullptr || width != width_ || height != height_ || field != field_) {
      if (type != H264_BLOCK_I) {
        Refuse("a block before the first I block of its size", type);
        return;
      }
      if (handle_ != nullptr && o_.format != PictureFormat::kFramemd5) {
        Refuse("a new picture size inside a raw or y4m output", type);
        return;
      }
      if (!Create(width, height, field)) return;
    }
    H264_BLOCK_INFO info{static_cast<int32_t>(type), 0, 0};
    H264_DECODE_PARAM p{};
    for (int i = 0; i < 3; ++i) p.pictures[i] = slots_[i];
    p.block = f.data;
    p.block_size = static_cast<int32_t>(f.length);
    p.block_info = &info;
    const double start = Now();
    const int32_t r = H264_Decode(handle_, &p);
    decode_seconds_ += Now() - start;
    if (r != H264_OK) {
      ++failed_;
      if (failed_ <= 5) {
        std::fprintf(stderr, "legacydec: block %d (type 0x%04x) failed (0x%08x)\n", blocks_ - 1,
                     type, static_cast<uint32_t>(r));
      }
      return;
    }
    if (o_.watermark) PrintWatermark();
    for (int i = 0; i < info.picture_count; ++i) Write(slots_[i]);
    pictures_ += info.picture_count;
  }

  int blocks() const { return blocks_; }
  int pictures() const { return pictures_; }
  int failed() const { return failed_; }
  double decode_ms() const { return decode_seconds_ * 1000.0; }

 private:
  void Refuse(const char* what, uint32_t type) {
    ++failed_;
    if (failed_ <= 5) {
      std::fprintf(stderr, "legacydec: block %d (type 0x%04x) skipped: %s\n", blocks_ - 1, type,
                   what);
    }
  }

  bool Create(int width, int height, int field) {
    int32_t flag = field;
    H264_DECODER_PARAM param{nullptr, 0, width, height, &flag};
    int32_t r = H264_GetDecoderMemSize(&param);
    if (r == H264_OK) {
      memory_.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(param.buffer_size))));
      param.buffer = memory_.get();
      r = memory_ ? H264_CreateDecoder(&param, &handle_) : H264_E_MEMORY;
    }
    if (r != H264_OK) {
      handle_ = nullptr;
      ++failed_;
      std::fprintf(stderr, "legacydec: no decoder for %dx%d%s (0x%08x)\n", width, height,
                   field ? " fields" : "", static_cast<uint32_t>(r));
      return false;
    }
    H264_SetBDecodeNum(handle_, o_.b_decode);
    H264_SetBDeblock(handle_, o_.bdeblock);
    H264_SetDeflash(handle_, o_.deflash);
    H264_SetInterlace(handle_, o_.display_option);
    H264_SetDetectWatermark(handle_, o_.watermark ? 1 : 0);
    width_ = width;
    height_ = height;
    field_ = field;
    const size_t luma = static_cast<size_t>(width) * height;
    // 16-byte aligned planes, each rounded up so the next one stays aligned.
    const size_t luma_bytes = (luma + 15) & ~size_t{15},
                 chroma_bytes = (luma / 4 + 15) & ~size_t{15};
    for (int i = 0; i < 3; ++i) {
      pictures_mem_[i].reset(static_cast<uint8_t*>(
          std::aligned_alloc(64, (luma_bytes + 2 * chroma_bytes + 63) & ~size_t{63})));
      uint8_t* m = pictures_mem_[i].get();
      std::memset(m, 0, luma_bytes + 2 * chroma_bytes);
      slots_[i] = {m, m + luma_bytes, m + luma_bytes + chroma_bytes};
    }
    if (!header_written_) WriteHeader();
    return true;
  }

  void WriteHeader() {
    header_written_ = true;
    output_.Header(width_, height_);
  }

  void Write(const H264_PICTURE& pic) {
    const uint8_t* planes[3] = {pic.y, pic.u, pic.v};
    const int strides[3] = {width_, width_ / 2, width_ / 2};
    output_.Picture(planes, strides, width_, height_);
  }

  void PrintWatermark() const {
    uint8_t* payload = nullptr;
    const int32_t n = H264_GetWatermark(handle_, &payload);
    if (n <= 0 || payload == nullptr) return;
    std::fprintf(stderr, "legacydec: block %d watermark %s\n", blocks_ - 1,
                 qv::tools::Hex(payload, static_cast<size_t>(n)).c_str());
  }

  const Options& o_;
  FILE* out_ = nullptr;
  qv::tools::PictureOutput output_{PictureFormat::kY4m, nullptr};
  std::unique_ptr<uint8_t, decltype(&std::free)> memory_{nullptr, &std::free};
  std::unique_ptr<uint8_t, decltype(&std::free)> pictures_mem_[3] = {
      {nullptr, &std::free}, {nullptr, &std::free}, {nullptr, &std::free}};
  H264_PICTURE slots_[3] = {};
  void* handle_ = nullptr;
  int width_ = 0, height_ = 0, field_ = 0;
  bool header_written_ = false;
  int blocks_ = 0, pictures_ = 0, failed_ = 0;
  double decode_seconds_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed == -1) return 0;
  if (parsed != 0) {
    std::fprintf(stderr, "legacydec: bad arguments (--help lists the flags)\n");
    return 2;
  }
  FILE* in = o.input == "-" ? stdin : std::fopen(o.input.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "legacydec: cannot read %s: %s\n", o.input.c_str(), std::strerror(errno));
    return 2;
  }
  Decoder dec(o);
  if (!dec.OpenOutput()) {
    if (in != stdin) std::fclose(in);
    return 2;
  }
  DIZA_PARAM param{};
  param.system_format = DIZA_SYSTEM_VEK;
  void* h = nullptr;
  if (const int32_t r = DIZA_CreateHandle(&param, &h); r != DIZA_OK) {
    std::fprintf(stderr, "legacydec: no demux handle (0x%08x)\n", static_cast<uint32_t>(r));
    if (in != stdin) std::fclose(in);
    return 2;
  }
  const bool show_progress = (o.progress || isatty(STDERR_FILENO)) && !o.quiet;
  const double begin = Now();
  double next_progress = begin + 1;
  int refused = 0;
  auto take = [&]() {
    _DIZA_FRMAE_INFO f{};
    if (DIZA_OutputData(h, &f) != DIZA_OK) return;
    if (f.media_type == DIZA_CODEC_LEGACY_H264) dec.Block(f);
  };
  std::vector<uint8_t> buf;
  size_t start = 0;
  bool eof = false;
  while (!eof) {
    uint8_t chunk[65536];
    const size_t n = std::fread(chunk, 1, sizeof(chunk), in);
    if (n == 0) {
      if (std::ferror(in)) {
        std::fprintf(stderr, "legacydec: cannot read %s\n", o.input.c_str());
        DIZA_DestoryHandle(h);
        if (in != stdin) std::fclose(in);
        return 2;
      }
      eof = true;
    }
    buf.insert(buf.end(), chunk, chunk + n);
    // The unconsumed tail goes in again with each new chunk.
    for (;;) {
      const uint32_t length = static_cast<uint32_t>(buf.size() - start);
      if (length == 0) break;
      _DIZA_INPUT_DATA_ input{buf.data() + start, length, 0};
      const int32_t r = DIZA_InputData(h, &input);
      start = buf.size() - (input.remain <= length ? input.remain : length);
      if (r == DIZA_OK) {
        take();
        continue;
      }
      if (r == DIZA_E_NEED_DATA) break;
      ++refused;
      if (input.remain == length) break;
    }
    if (start > (4u << 20)) {
      buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(start));
      start = 0;
    }
    if (show_progress && Now() >= next_progress) {
      std::fprintf(stderr, "legacydec: %d blocks, %d pictures, %.1f pictures/s\n", dec.blocks(),
                   dec.pictures(), dec.pictures() / (Now() - begin));
      next_progress += 1;
    }
  }
  for (int i = 0; i < 1024; ++i) {
    _DIZA_INPUT_DATA_ flush{nullptr, DIZA_FLUSH_LENGTH, 0};
    if (DIZA_InputData(h, &flush) != DIZA_OK) break;
    take();
  }
  DIZA_DestoryHandle(h);
  if (in != stdin) std::fclose(in);
  if (!o.quiet) {
    std::fprintf(stderr, "legacydec: %d blocks, %d pictures, %d failed, %.3f ms per picture\n",
                 dec.blocks(), dec.pictures(), dec.failed() + refused,
                 dec.pictures() > 0 ? dec.decode_ms() / dec.pictures() : 0.0);
  }
  if (dec.pictures() == 0) return 2;
  return dec.failed() > 0 || refused > 0 ? 1 : 0;
}
