// Decodes JPEG pictures (one file, concatenated pictures or an MJPEG stream)
// with the JPGDEC_* decoder into I420 planes or framemd5 lines; prints what
// each picture is, extracts watermark blocks, or writes a baseline header.
//   jpegdec -i IN [-o OUT] [-f yuv|framemd5] [--info] [--watermark FILE]
//           [--progress] [--quiet]
//   jpegdec --header Q WxH -o OUT
// Exit status: 0 every picture decoded, 1 some picture refused (the others
// are still written), 2 usage or file errors.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/tool_args.h"
#include "common/tool_io.h"
#include "h264dec/md5.h"
#include "jpegdec/jpeg_split.h"
#include "jpgdec.h"

namespace {

// Turns the flags into an Options, then either writes a lone header through WriteHeader or reads
// the whole input into memory and cuts it into pictures. main hands a copy of each picture to one
// Decoder, which keeps its instance and plane buffer while size and format stay the same. The
// frame is set up over that shared buffer, so planes and watermark are written out before the next
// Decode. A refused picture still uses up its number, and write errors inside the loop are
// gathered and reported after it.
struct Options {
  std::string input;
  std::string output;
  bool framemd5 = false;
  bool info = false;
  std::string watermark;
  bool header = false;
  int quality = 0;
  int header_w = 0, header_h = 0;
  bool progress = false;
  bool quiet = false;
};

void Help(FILE* to) {
  std::fprintf(to,
               "usage: jpegdec -i IN [-o OUT] [-f yuv|framemd5] [--info] [--watermark FILE]\n"
               "               [--progress] [--quiet]\n"
               "       jpegdec --header Q WxH -o OUT\n"
               "  -i IN             JPEG picture(s): one file, concatenated pictures or MJPEG;\n"
               "                    - reads standard input\n"
               "  -o OUT            decoded I420 pictures back to back (- standard output)\n"
               "  -f FORMAT         yuv (default) or framemd5\n"
               "  --info            print each picture's size, layout code and progressive flag\n"
               "  --watermark FILE  each picture's watermark block, back to back\n"
               "  --header Q WxH    write the baseline 4:2:0 header for quality Q (0-99)\n"
               "  --progress        a progress line a second on standard error\n"
               "  --quiet           no summary line\n");
}

// 65535 is the largest width or height that the 16-bit size fields of a JPEG frame header can
// hold.
bool ParseSize(const char* text, int* w, int* h) { return qv::tools::ParseSize(text, 65535, w, h); }

// 0 to go on, -1 after --help, 2 for bad arguments.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps i onto the flag's value, so the loop does not see it again as a flag. It is null when
    // the flag is the last argument; otherwise the next argument is taken even if it starts with a
    // dash.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    unsigned long n = 0;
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
      // Only framemd5 sets a flag; yuv is accepted and leaves the option as it was, so a later "-f
      // yuv" does not undo an earlier "-f framemd5".
      if (std::strcmp(v, "framemd5") == 0) {
        o->framemd5 = true;
      } else if (std::strcmp(v, "yuv") != 0) {
        return 2;
      }
    } else if (a == "--info") {
      o->info = true;
    } else if (a == "--watermark") {
      if ((v = value()) == nullptr) return 2;
      o->watermark = v;
    } else if (a == "--header") {
      // The limit here is looser than the 0-99 of the help text: a quality of 100 is left to
      // JPGDEC_GenerateFileHdr, whose refusal also ends in status 2.
      if ((v = value()) == nullptr || !qv::tools::ParseUint(v, 1000, &n)) return 2;
      o->quality = static_cast<int>(n);
      if ((v = value()) == nullptr || !ParseSize(v, &o->header_w, &o->header_h)) return 2;
      o->header = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if ((a == "-" || a[0] != '-') && o->input.empty()) {
      o->input = a;
    } else {
      return 2;
    }
  }
  // Header mode reads no picture, so it needs an output and ignores a missing input. Decoding is
  // the reverse: without -o the pictures are still decoded, for --info, --watermark or the exit
  // status.
  if (o->header) return o->output.empty() ? 2 : 0;
  return o->input.empty() ? 2 : 0;
}

// The monotonic clock does not jump when the system time is set, so differences between two calls
// are fit for pacing the progress lines.
double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Returns stdout itself for "-", so callers must compare with stdout before they close the result.
// Null means the message has already been printed.
FILE* OpenOut(const std::string& path) {
  if (path == "-") return stdout;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::fprintf(stderr, "jpegdec: cannot write %s\n", path.c_str());
  return f;
}

int WriteHeader(const Options& o) {
  uint8_t hdr[JPGDEC_FILE_HDR_SIZE];
  int32_t length = 0;
  // The header is built before the output is opened, so a refused quality or size leaves an
  // existing file untouched.
  const int32_t r = JPGDEC_GenerateFileHdr(o.quality, o.header_w, o.header_h, hdr, &length);
  if (r != JPGDEC_OK) {
    std::fprintf(stderr, "jpegdec: no header for quality %d at %dx%d (0x%08X)\n", o.quality,
                 o.header_w, o.header_h, static_cast<unsigned>(r));
    return 2;
  }
  FILE* out = OpenOut(o.output);
  if (out == nullptr) return 2;
  const bool ok =
      std::fwrite(hdr, 1, static_cast<size_t>(length), out) == static_cast<size_t>(length);
  // Buffered bytes may reach the disk only at the close, so a failing fclose counts as a failed
  // write.
  if (out != stdout && std::fclose(out) != 0) return 2;
  if (!o.quiet) std::fprintf(stderr, "jpegdec: header of %d bytes\n", length);
  return ok ? 0 : 2;
}

// One decoder instance, made again whenever a picture's size or format
// differs from the last.
class Decoder {
 public:
  ~Decoder() { std::free(block_); }

  // Parses the header first, rebuilds the instance if needed, then decodes into planes_. The
  // pointers put into frame refer to planes_ and to picture, so they hold only until the next call
  // or until the caller's picture goes away.
  int32_t Decode(std::vector<uint8_t>& picture, JPGDEC_IMAGE_INFO* info,
                 JPGDEC_DECODE_FRAME_PARAM* frame) {
    int32_t r = JPGDEC_GetImageInfo(picture.data(), static_cast<int32_t>(picture.size()), info);
    if (r != JPGDEC_OK) return r;
    const JPGDEC_FORMAT_INFO& f = *info->format;
    // A null block_ forces a rebuild after a failed one. Without that test, a picture that matches
    // the older width_ and height_ could reach an instance whose memory is already freed.
    if (block_ == nullptr || info->width != width_ || info->height != height_ ||
        f.layout != format_.layout || f.progressive != format_.progressive) {
      std::free(block_);
      block_ = nullptr;
      // Copied into the member because info->format points at a variable of the caller that lives
      // for one picture, while p.format is given an address that stays valid as long as the
      // Decoder.
      format_ = f;
      JPGDEC_DECODER_PARAM p{};
      p.width = info->width;
      p.height = info->height;
      p.format = &format_;
      // The library reports the size it needs in p.size and works in the block supplied through
      // p.buffer; this class owns that block and frees it on a rebuild and in the destructor.
      if ((r = JPGDEC_GetMemSize(&p)) != JPGDEC_OK) return r;
      block_ = std::malloc(p.size);
      if (block_ == nullptr) return JPGDEC_ERR_PARAM;
      p.buffer = block_;
      if ((r = JPGDEC_Create(&p, &instance_)) != JPGDEC_OK) {
        std::free(block_);
        block_ = nullptr;
        return r;
      }
      JPGDEC_SetDecWatermark(instance_, 1);
      // Recorded only once creation has succeeded, so they describe the instance that is in use.
      width_ = info->width;
      height_ = info->height;
      // The decoder writes whole MCUs when it decodes into these planes.
      const size_t w = (static_cast<size_t>(width_) + 15) & ~size_t{15};
      const size_t h = (static_cast<size_t>(height_) + 15) & ~size_t{15};
      // I420 takes one and a half bytes a pixel. For 1920x1080 the padded size is 1920x1088:
      // 2088960 bytes of luma, then 522240 for each chroma plane, 3133440 in all, with cr starting
      // at 2611200.
      planes_.assign(w * h * 3 / 2, 0);
      chroma_offset_ = w * h;
    }
    frame->y = planes_.data();
    frame->cb = planes_.data() + chroma_offset_;
    frame->cr = planes_.data() + chroma_offset_ + chroma_offset_ / 4;
    frame->stream = picture.data();
    frame->stream_length = static_cast<int32_t>(picture.size());
    return JPGDEC_DecodeOneFrame(instance_, frame);
  }

  // Needs an instance, so call it only after a Decode that returned JPGDEC_OK, as main does.
  int32_t Watermark(uint8_t** block) { return JPGDEC_GetDecoderWatermark(instance_, block); }

 private:
  void* block_ = nullptr;
  void* instance_ = nullptr;
  int32_t width_ = 0, height_ = 0;
  JPGDEC_FORMAT_INFO format_{};
  std::vector<uint8_t> planes_;
  size_t chroma_offset_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed == -1) return 0;
  if (parsed != 0) {
    std::fprintf(stderr, "jpegdec: bad arguments (--help lists the flags)\n");
    return 2;
  }
  if (o.header) return WriteHeader(o);

  std::vector<uint8_t> bytes;
  if (!qv::tools::ReadInput("jpegdec", o.input, &bytes)) return 2;
  FILE* out = nullptr;
  if (!o.output.empty() && (out = OpenOut(o.output)) == nullptr) return 2;
  FILE* wm = nullptr;
  if (!o.watermark.empty() && (wm = OpenOut(o.watermark)) == nullptr) return 2;
  // The column header goes out once, ahead of the loop, so it is there even when the input holds
  // no picture.
  if (out != nullptr && o.framemd5) {
    std::fprintf(out,
                 "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/25\n"
                 "#media_type 0: video\n#codec_id 0: rawvideo\n"
                 "#stream#, dts,        pts, duration,     size, hash\n");
  }

  const auto pictures = qv::tools::SplitJpegPictures(bytes.data(), bytes.size());
  const bool show_progress = o.progress || isatty(2);
  const double start = NowSeconds();
  double last_progress = start;
  Decoder dec;
  int decoded = 0, refused = 0, index = 0;
  bool io_error = false;
  for (const auto& [offset, length] : pictures) {
    // The decoder compacts the scan in place: give it its own copy.
    std::vector<uint8_t> picture(bytes.begin() + static_cast<ptrdiff_t>(offset),
                                 bytes.begin() + static_cast<ptrdiff_t>(offset + length));
    // Zeroed, as are the sizes in info, because the --info line is printed for refused pictures
    // too and must not show leftover values.
    JPGDEC_FORMAT_INFO format{};
    JPGDEC_IMAGE_INFO info{0, 0, &format};
    JPGDEC_DECODE_FRAME_PARAM frame{};
    const int32_t r = dec.Decode(picture, &info, &frame);
    if (o.info) {
      std::printf("picture %d: %dx%d layout 0x%08X progressive %d%s\n", index, info.width,
                  info.height, format.layout, format.progressive, r == JPGDEC_OK ? "" : " refused");
    }
    if (r != JPGDEC_OK) {
      std::fprintf(stderr, "jpegdec: picture %d refused (0x%08X)\n", index,
                   static_cast<unsigned>(r));
      ++refused;
    } else {
      ++decoded;
      const int w = frame.out_width, h = frame.out_height;
      if (out != nullptr) {
        const uint8_t* planes[3] = {frame.y, frame.cb, frame.cr};
        // Sizes follow the output size reported by the decoder, not the padded buffer: 320x240
        // gives 76800 + 19200 + 19200 = 115200 bytes.
        const size_t sizes[3] = {static_cast<size_t>(w) * h, static_cast<size_t>(w / 2) * (h / 2),
                                 static_cast<size_t>(w / 2) * (h / 2)};
        if (o.framemd5) {
          // One hash runs over the three planes in order, so it equals the MD5 of the same picture
          // written as yuv.
          qv_tools::Md5 md5;
          for (int p = 0; p < 3; ++p) md5.Update(planes[p], sizes[p]);
          // The picture number serves as both dts and pts. If picture 1 of four is refused, the
          // lines carry 0, 2 and 3.
          std::fprintf(out, "0, %10d, %10d, %8d, %8zu, %s\n", index, index, 1,
                       sizes[0] + sizes[1] + sizes[2], md5.HexDigest().c_str());
        } else {
          for (int p = 0; p < 3; ++p) {
            io_error |= std::fwrite(planes[p], 1, sizes[p], out) != sizes[p];
          }
        }
      }
      uint8_t* block = nullptr;
      const int32_t n = dec.Watermark(&block);
      if (wm != nullptr && n > 0)
        io_error |= std::fwrite(block, 1, static_cast<size_t>(n), wm) != static_cast<size_t>(n);
    }
    ++index;
    if (show_progress && NowSeconds() - last_progress >= 1.0) {
      last_progress = NowSeconds();
      std::fprintf(stderr, "jpegdec: %d of %zu pictures\n", index, pictures.size());
    }
  }
  if (out != nullptr && out != stdout) io_error |= std::fclose(out) != 0;
  if (wm != nullptr && wm != stdout) io_error |= std::fclose(wm) != 0;
  // A write error outranks refused pictures: it gives status 2 and no summary line.
  if (io_error) {
    std::fprintf(stderr, "jpegdec: write error\n");
    return 2;
  }
  if (!o.quiet) {
    std::fprintf(stderr, "jpegdec: pictures=%zu decoded=%d refused=%d\n", pictures.size(), decoded,
                 refused);
  }
  // An input without any SOI marker has nothing refused, yet it must not pass as success, hence
  // its own status 1.
  if (pictures.empty()) {
    std::fprintf(stderr, "jpegdec: no JPEG picture in %s\n", o.input.c_str());
    return 1;
  }
  return refused > 0 ? 1 : 0;
}
