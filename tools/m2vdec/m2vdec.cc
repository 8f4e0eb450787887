// m2vdec: decodes MPEG-2 video with the MP2DEC_* decoder and writes the
// pictures in display order as YUV4MPEG2, raw I420 or framemd5 lines:
//   m2vdec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--format F] [--progress] [--quiet]
// IN is an elementary stream or a container the demux handle reads (program
// and transport streams from cameras, MP4, AVI); the elementary-stream parser
// cuts the video into pictures, a field pair together, one per decode call.
// Exit status: 0 every picture decoded, 1 some picture damaged or refused
// (the rest is still written), 2 usage or file errors, or nothing decodable.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec_parse.h"
#include "diza_api.h"
#include "h264dec/md5.h"
#include "mp2dec.h"

namespace {

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

enum class Format { kFramemd5, kYuv, kY4m };

struct Options {
  std::string input;
  std::string output = "-";
  Format format = Format::kY4m;
  std::string container;  // empty: tell from the first bytes
  bool progress = false;
  bool quiet = false;
};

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
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      Help(stdout);
      return -1;
    } else if (a == "-i") {
      if ((v = value()) == nullptr) return 2;
      o->input = v;
    } else if (a == "-o") {
      if ((v = value()) == nullptr) return 2;
      o->output = v;
    } else if (a == "-f") {
      if ((v = value()) == nullptr) return 2;
      const std::string f = v;
      if (f == "framemd5") {
        o->format = Format::kFramemd5;
      } else if (f == "yuv") {
        o->format = Format::kYuv;
      } else if (f == "y4m") {
        o->format = Format::kY4m;
      } else {
        return 2;
      }
    } else if (a == "--format") {
      if ((v = value()) == nullptr) return 2;
      o->container = v;
      if (o->container != "es" && o->container != "ps" && o->container != "ts" &&
          o->container != "mp4" && o->container != "avi") {
        return 2;
      }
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
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Aligned plane memory for the decoder's output.
struct Planes {
  uint8_t* mem = nullptr;
  uint32_t width = 0, height = 0;
  ~Planes() { std::free(mem); }
  bool Allocate(uint32_t w, uint32_t h) {
    std::free(mem);
    width = w;
    height = h;
    mem = static_cast<uint8_t*>(std::aligned_alloc(64, Size() + 64));
    return mem != nullptr;
  }
  size_t Luma() const { return (size_t(width) * height + 63) & ~size_t{63}; }
  size_t Chroma() const { return (size_t(width / 2) * (height / 2) + 63) & ~size_t{63}; }
  size_t Size() const { return Luma() + 2 * Chroma(); }
  uint8_t* y() const { return mem; }
  uint8_t* cb() const { return mem + Luma(); }
  uint8_t* cr() const { return mem + Luma() + Chroma(); }
};

// The decoder with display-order output: I and P pictures wait for the next
// one of theirs, B pictures go out at once.
class Decoder {
 public:
  explicit Decoder(const Options& o) : o_(o) {}
  ~Decoder() {
    if (out_ != nullptr && out_ != stdout) std::fclose(out_);
  }

  bool Open() {
    out_ = o_.output == "-" ? stdout : std::fopen(o_.output.c_str(), "wb");
    if (out_ == nullptr) {
      std::fprintf(stderr, "m2vdec: cannot write %s: %s\n", o_.output.c_str(),
                   std::strerror(errno));
      return false;
    }
    return true;
  }

  // One picture (a field pair together).
  bool Picture(const uint8_t* data, uint32_t length) {
    ++pictures_in_;
    int32_t w = 0, h = 0;
    if (const uint8_t* shdr = FindSequenceHeader(data, length)) {
      const int32_t left = int32_t(data + length - shdr);
      if (MP2DEC_InterpretSHDR(shdr, left, &w, &h) == MP2DEC_OK &&
          (handle_ == nullptr || uint32_t(w) != width_ || uint32_t(h) != height_)) {
        if (!Create(uint32_t(w), uint32_t(h))) return false;
      }
    }
    if (handle_ == nullptr) {
      ++skipped_;  // before the first sequence header
      return true;
    }
    int32_t type = -1;
    MP2DEC_GetFrameType(data, int32_t(length), &type);
    Planes& target = type == 2 ? bpic_ : planes_[next_];
    MP2DEC_FRAME f{};
    f.y = target.y();
    f.cb = target.cb();
    f.cr = target.cr();
    f.stream = data;
    f.stream_length = length;
    const int32_t r = MP2DEC_DecodeOneFrame(handle_, &f);
    if (r != MP2DEC_OK) {
      ++damaged_;
      if (first_error_ == 0) first_error_ = uint32_t(r);
    }
    if (type == 2) {
      if (r == MP2DEC_OK && !Write(bpic_)) return false;
    } else {
      if (held_ && !Write(planes_[1 - next_])) return false;
      held_ = r == MP2DEC_OK;
      if (held_) next_ = 1 - next_;
    }
    return true;
  }

  bool Flush() {
    if (held_ && !Write(planes_[1 - next_])) return false;
    held_ = false;
    return std::fflush(out_) == 0;
  }

  uint64_t pictures_in() const { return pictures_in_; }
  uint64_t written() const { return written_; }
  uint64_t damaged() const { return damaged_; }
  uint64_t skipped() const { return skipped_; }
  uint32_t first_error() const { return first_error_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  static const uint8_t* FindSequenceHeader(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i + 7 <= n; ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB3) return p + i;
    }
    return nullptr;
  }

  bool Create(uint32_t w, uint32_t h) {
    if (handle_ != nullptr && !Flush()) return false;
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
    if (width_ != 0 && (w != width_ || h != height_) && o_.format == Format::kY4m) {
      std::fprintf(stderr, "m2vdec: picture size changes to %ux%u; y4m keeps the first\n", w, h);
    }
    width_ = w;
    height_ = h;
    for (Planes* p : {&planes_[0], &planes_[1], &bpic_}) {
      if (!p->Allocate(w, h)) return false;
    }
    held_ = false;
    if (!header_written_) WriteHeader();
    return true;
  }

  void WriteHeader() {
    header_written_ = true;
    if (o_.format == Format::kFramemd5) {
      std::fprintf(out_,
                   "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/25\n"
                   "#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: %ux%u\n"
                   "#sar 0: 1/1\n#stream#, dts,        pts, duration,     size, hash\n",
                   width_, height_);
    } else if (o_.format == Format::kY4m) {
      std::fprintf(out_, "YUV4MPEG2 W%u H%u F25:1 It A0:0 C420mpeg2\n", width_, height_);
    }
  }

  bool Write(const Planes& p) {
    const uint8_t* planes[3] = {p.y(), p.cb(), p.cr()};
    const size_t sizes[3] = {size_t(p.width) * p.height, size_t(p.width / 2) * (p.height / 2),
                             size_t(p.width / 2) * (p.height / 2)};
    if (o_.format == Format::kFramemd5) {
      qv_tools::Md5 md5;
      for (int i = 0; i < 3; ++i) md5.Update(planes[i], sizes[i]);
      std::fprintf(out_, "0, %10llu, %10llu, %8d, %8zu, %s\n", (unsigned long long)written_,
                   (unsigned long long)written_, 1, sizes[0] + sizes[1] + sizes[2],
                   md5.HexDigest().c_str());
    } else {
      if (o_.format == Format::kY4m) std::fputs("FRAME\n", out_);
      for (int i = 0; i < 3; ++i) {
        if (std::fwrite(planes[i], 1, sizes[i], out_) != sizes[i]) {
          std::fprintf(stderr, "m2vdec: cannot write %s\n", o_.output.c_str());
          return false;
        }
      }
    }
    ++written_;
    return true;
  }

  const Options& o_;
  FILE* out_ = nullptr;
  std::unique_ptr<uint8_t[]> block_;
  void* handle_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  Planes planes_[2], bpic_;
  int next_ = 0;       // the anchor buffer the next I or P picture goes to
  bool held_ = false;  // planes_[1 - next_] waits for the next anchor
  bool header_written_ = false;
  uint64_t pictures_in_ = 0, written_ = 0, damaged_ = 0, skipped_ = 0;
  uint32_t first_error_ = 0;
};

// The elementary-stream parser over a growing buffer: each picture it finds
// goes to the callback.
class PictureCutter {
 public:
  using Sink = std::function<bool(const uint8_t*, uint32_t)>;
  explicit PictureCutter(Sink sink) : sink_(std::move(sink)) {
    raw::CODECParse_Create(DIZA_CODEC_MPEG2, &parser_);
  }
  ~PictureCutter() {
    if (parser_ != nullptr) raw::CODECParse_Destory(parser_);
  }
  bool ok() const { return parser_ != nullptr; }

  bool Push(const uint8_t* data, size_t n) {
    buf_.insert(buf_.end(), data, data + n);
    for (;;) {
      const uint32_t avail = uint32_t(buf_.size() - start_);
      if (avail == 0) break;
      uint32_t remainder = 0;
      const int32_t r = raw::CODECParse_InputData(parser_, buf_.data() + start_, avail, &remainder);
      if (r == int32_t(0x80000006)) break;
      raw::FRAME_INFO f{};
      raw::VIDEO_INTRA_CODEC_INFO info{};
      if (r != 0 ||
          raw::CODECParse_OutputData(parser_, 0, buf_.data() + start_, avail, &f, &info) != 0 ||
          f.length == 0 || f.length > avail) {
        // Unparsable: start again one byte on.
        raw::CODECParse_Reset(parser_);
        ++start_;
        continue;
      }
      if (!sink_(buf_.data() + start_, f.length)) return false;
      start_ += f.length;
    }
    if (start_ > (8u << 20)) {
      buf_.erase(buf_.begin(), buf_.begin() + start_);
      start_ = 0;
    }
    return true;
  }

  bool Finish() {
    if (start_ >= buf_.size()) return true;
    raw::FRAME_INFO f{};
    raw::VIDEO_INTRA_CODEC_INFO info{};
    if (raw::CODECParse_OutputLastData(parser_, &f, &info) == 0 && f.length > 0) {
      return sink_(f.frame, f.length);
    }
    return sink_(buf_.data() + start_, uint32_t(buf_.size() - start_));
  }

 private:
  Sink sink_;
  void* parser_ = nullptr;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
};

uint32_t DetectContainer(const std::vector<uint8_t>& b) {
  const size_t n = b.size();
  if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA) return DIZA_SYSTEM_PS;
  if (n >= 1 && b[0] == 0x47 && (n < 189 || b[188] == 0x47)) return DIZA_SYSTEM_TS;
  if (n >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "AVI ", 4) == 0) {
    return DIZA_SYSTEM_AVI;
  }
  if (n >= 8 &&
      (std::memcmp(b.data() + 4, "ftyp", 4) == 0 || std::memcmp(b.data() + 4, "moov", 4) == 0)) {
    return DIZA_SYSTEM_MP4;
  }
  return DIZA_SYSTEM_RAW;
}

uint32_t ContainerCode(const std::string& name) {
  if (name == "ps") return DIZA_SYSTEM_PS;
  if (name == "ts") return DIZA_SYSTEM_TS;
  if (name == "mp4") return DIZA_SYSTEM_MP4;
  if (name == "avi") return DIZA_SYSTEM_AVI;
  return DIZA_SYSTEM_RAW;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int r = ParseArgs(argc, argv, &o); r != 0) {
    if (r < 0) return 0;
    Help(stderr);
    return 2;
  }
  FILE* in = o.input == "-" ? stdin : std::fopen(o.input.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "m2vdec: cannot read %s: %s\n", o.input.c_str(), std::strerror(errno));
    return 2;
  }
  std::fseek(in, 0, SEEK_END);
  const long total = in != stdin ? std::ftell(in) : -1;
  std::fseek(in, 0, SEEK_SET);

  Decoder dec(o);
  if (!dec.Open()) return 2;
  bool failed = false;
  PictureCutter cutter([&](const uint8_t* p, uint32_t n) { return dec.Picture(p, n); });
  if (!cutter.ok()) return 2;

  const bool show_progress = (o.progress || isatty(STDERR_FILENO)) && !o.quiet;
  const double begin = Now();
  double next_progress = begin + 1;
  uint64_t read_bytes = 0;
  auto progress = [&]() {
    if (!show_progress || Now() < next_progress) return;
    next_progress += 1;
    if (total > 0) {
      std::fprintf(stderr, "m2vdec: %.0f%%, %llu pictures\n", 100.0 * read_bytes / total,
                   (unsigned long long)dec.written());
    } else {
      std::fprintf(stderr, "m2vdec: %llu pictures\n", (unsigned long long)dec.written());
    }
  };

  std::vector<uint8_t> block(1 << 16);
  std::vector<uint8_t> head;
  size_t n = std::fread(block.data(), 1, block.size(), in);
  head.assign(block.begin(), block.begin() + n);
  const uint32_t system = o.container.empty() ? DetectContainer(head) : ContainerCode(o.container);
  // Video frames from the demux handle go to the parser as one stream.
  auto video = [&](const _DIZA_FRMAE_INFO& f) {
    if (f.media_type == DIZA_CODEC_MPEG2 && f.data != nullptr && f.length > 0) {
      if (!cutter.Push(f.data, f.length)) failed = true;
    }
  };
  if (system == DIZA_SYSTEM_RAW) {
    while (n > 0 && !failed) {
      read_bytes += n;
      if (!cutter.Push(block.data(), n)) failed = true;
      progress();
      n = std::fread(block.data(), 1, block.size(), in);
    }
  } else if (system == DIZA_SYSTEM_MP4 || system == DIZA_SYSTEM_AVI) {
    if (in == stdin) {
      std::fprintf(stderr, "m2vdec: MP4 and AVI are read from a file, not from standard input\n");
      return 2;
    }
    DIZA_PARAM param{};
    param.system_format = system;
    param.file_path = o.input.c_str();
    void* h = nullptr;
    if (DIZA_CreateHandle(&param, &h) != 0) {
      std::fprintf(stderr, "m2vdec: %s cannot be demuxed\n", o.input.c_str());
      return 2;
    }
    for (uint64_t calls = 0; calls < (1ull << 32) && !failed; ++calls) {
      _DIZA_FRMAE_INFO f{};
      const int32_t r = DIZA_OutputData(h, &f);
      if (f.end_of_file) break;
      if (r == 0) video(f);
      progress();
    }
    DIZA_DestoryHandle(h);
  } else {
    DIZA_PARAM param{};
    param.system_format = system;
    param.video_codec = DIZA_CODEC_MPEG2;
    param.output_type = DIZA_OUT_NO_KEY_WAIT;  // a stream without a map flows as MPEG-2 video
    void* h = nullptr;
    if (DIZA_CreateHandle(&param, &h) != 0) {
      std::fprintf(stderr, "m2vdec: %s cannot be demuxed\n", o.input.c_str());
      return 2;
    }
    std::vector<uint8_t> pending;
    while (!failed) {
      pending.insert(pending.end(), block.begin(), block.begin() + n);
      read_bytes += n;
      size_t start = 0;
      while (start < pending.size()) {
        const uint32_t length = uint32_t(std::min<size_t>(pending.size() - start, 1u << 20));
        _DIZA_INPUT_DATA_ in_data{pending.data() + start, length, 0};
        const int32_t r = DIZA_InputData(h, &in_data);
        const size_t used = length - std::min<uint32_t>(in_data.remain, length);
        start += used;
        if (r == 0) {
          _DIZA_FRMAE_INFO f{};
          if (DIZA_OutputData(h, &f) == 0) video(f);
          continue;
        }
        if (r == DIZA_E_NEED_DATA || used == 0) break;
      }
      pending.erase(pending.begin(), pending.begin() + start);
      progress();
      if (n == 0) break;
      n = std::fread(block.data(), 1, block.size(), in);
      if (n == 0 && pending.empty()) break;
    }
    for (int i = 0; i < 1024 && !failed; ++i) {
      _DIZA_INPUT_DATA_ flush{nullptr, DIZA_FLUSH_LENGTH, 0};
      if (DIZA_InputData(h, &flush) != 0) break;
      _DIZA_FRMAE_INFO f{};
      if (DIZA_OutputData(h, &f) == 0) video(f);
    }
    DIZA_DestoryHandle(h);
  }
  const bool read_error = in != stdin ? std::ferror(in) != 0 : false;
  if (in != stdin) std::fclose(in);
  if (read_error) {
    std::fprintf(stderr, "m2vdec: cannot read %s\n", o.input.c_str());
    return 2;
  }
  if (!failed && (!cutter.Finish() || !dec.Flush())) failed = true;
  const double secs = Now() - begin;
  if (!o.quiet) {
    std::fprintf(stderr,
                 "m2vdec: %llu pictures %ux%u written of %llu, %llu damaged or refused "
                 "(first 0x%08x), %llu before the first sequence header, %.1f pictures/s\n",
                 (unsigned long long)dec.written(), dec.width(), dec.height(),
                 (unsigned long long)dec.pictures_in(), (unsigned long long)dec.damaged(),
                 dec.first_error(), (unsigned long long)dec.skipped(),
                 secs > 0 ? dec.written() / secs : 0.0);
  }
  if (failed) return 2;
  if (dec.written() == 0) return 2;
  return dec.damaged() > 0 ? 1 : 0;
}
