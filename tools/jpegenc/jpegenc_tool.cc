// jpegenc: encodes the pictures of a YUV4MPEG2 (4:2:0) file with the JPGENC_*
// encoder, one JPEG file per picture or, to standard output or a .mjpeg
// file, back to back as Motion JPEG:
//   jpegenc -i IN.y4m [-o OUT] [-q Q] [--watermark TEXT] [--frames N] [--progress] [--quiet]
// OUT names one file per picture with %d (the picture number from 0); "-"
// or a name ending in .mjpeg gets every picture in one stream.
// Exit status: 0 every picture encoded, 1 some picture refused (the rest are
// still written), 2 usage or file errors.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/tool_args.h"
#include "jpgenc.h"

namespace {

// Reads a YUV4MPEG2 stream picture by picture, compresses each one and writes the result to a
// single stream or to files. Y4mReader fills three plane buffers, padded to whole macroblocks,
// which main reuses for every picture together with one encoder instance and one output buffer.
// The stream header must be read first, because it supplies the size that all these buffers are
// made from. Encoded and refused pictures are counted apart, and their sum is the current
// picture's number.
struct Options {
  std::string input;
  std::string output;
  int quality = 75;
  std::string watermark;
  unsigned long frames = 0;  // 0: all
  bool progress = false;
  bool quiet = false;
};

void Help(FILE* to) {
  std::fprintf(to,
               "usage: jpegenc -i IN.y4m [-o OUT] [-q Q] [--watermark TEXT] [--frames N]\n"
               "               [--progress] [--quiet]\n"
               "  -i IN            YUV4MPEG2 input, 4:2:0; - reads standard input\n"
               "  -o OUT           OUT with %%d: one JPEG per picture (numbered from 0);\n"
               "                   - or NAME.mjpeg: all pictures back to back (Motion JPEG);\n"
               "                   another name: the first picture only (default: IN's name\n"
               "                   with .jpg, or %%d.jpg for several pictures)\n"
               "  -q Q             quality 1 to 100 (75)\n"
               "  --watermark TEXT bytes hidden in each picture, one per 16x16 block\n"
               "  --frames N       at most N pictures\n"
               "  --progress       a progress line a second on standard error\n"
               "  --quiet          no summary line\n"
               "exit: 0 all encoded, 1 some picture refused, 2 usage or file error\n");
}

int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i onto the value so that the loop skips it; null when nothing follows the flag.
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
    } else if (a == "-q") {
      // The limit passed to ParseUint covers only the top of the range, so 0 needs the separate
      // test.
      if ((v = value()) == nullptr || !qv::tools::ParseUint(v, 100, &n) || n < 1) return 2;
      o->quality = static_cast<int>(n);
    } else if (a == "--watermark") {
      if ((v = value()) == nullptr) return 2;
      o->watermark = v;
    } else if (a == "--frames") {
      // An explicit 0 means the same as leaving the flag out: no limit.
      if ((v = value()) == nullptr || !qv::tools::ParseUint(v, 1ul << 31, &o->frames)) return 2;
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

// Monotonic time, so the progress pacing and the final rate are not upset by a change of the
// system clock.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// YUV4MPEG2 reader: the stream header, then FRAME lines each followed by the
// three planes.
class Y4mReader {
 public:
  // Borrows the file and never closes it; the file must stay open as long as the reader is used.
  explicit Y4mReader(FILE* f) : f_(f) {}
  // False with a message for a header we cannot take.
  bool ReadHeader(std::string* error) {
    std::string line;
    if (!ReadLine(&line) || line.rfind("YUV4MPEG2", 0) != 0) {
      *error = "not a YUV4MPEG2 stream";
      return false;
    }
    // Starts behind the nine characters of "YUV4MPEG2".
    size_t pos = 9;
    while (pos < line.size()) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      // find gives npos for the last token; the minimum turns that into the end of the line, which
      // also ends the loop.
      const size_t end = std::min(line.find(' ', pos), line.size());
      const std::string tok = line.substr(pos, end - pos);
      pos = end;
      if (tok.empty()) continue;
      if (tok[0] == 'W') width_ = std::strtoul(tok.c_str() + 1, nullptr, 10);
      if (tok[0] == 'H') height_ = std::strtoul(tok.c_str() + 1, nullptr, 10);
      // A header without a C token is taken as 4:2:0. "C444" stops here with "colour space 444".
      if (tok[0] == 'C' && tok.rfind("C420", 0) != 0) {
        *error = "colour space " + tok.substr(1) + " (only 4:2:0 is encoded)";
        return false;
      }
    }
    // A missing or non-numeric size leaves 0 and is refused here. The upper limit is what the
    // 16-bit size fields of a JPEG can hold.
    if (width_ == 0 || height_ == 0 || width_ > 65535 || height_ > 65535) {
      *error = "picture size " + std::to_string(width_) + "x" + std::to_string(height_);
      return false;
    }
    return true;
  }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // The next picture into planes padded to whole macroblocks (edges repeated).
  // 1 read, 0 end of stream, -1 damaged.
  int Next(uint8_t* y, uint8_t* cb, uint8_t* cr) {
    std::string line;
    if (!ReadLine(&line)) return 0;
    if (line.rfind("FRAME", 0) != 0) return -1;
    // Chroma sizes round up, so an odd last column or row still has its sample. A width of 321
    // gives 161 chroma samples in a row of 168, half of the padded 336.
    const uint32_t cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    const uint32_t ys = (width_ + 15) & ~15u, rows = (height_ + 15) & ~15u;
    if (!ReadPlane(y, width_, height_, ys, rows)) return -1;
    if (!ReadPlane(cb, cw, ch, ys / 2, rows / 2)) return -1;
    if (!ReadPlane(cr, cw, ch, ys / 2, rows / 2)) return -1;
    return 1;
  }

 private:
  bool ReadLine(std::string* line) {
    line->clear();
    int c;
    while ((c = std::fgetc(f_)) != EOF && c != '\n') {
      // Bounds the memory spent on input that has no line breaks, such as a binary file.
      if (line->size() > 4096) return false;
      line->push_back(static_cast<char>(c));
    }
    return c == '\n';
  }
  // Reads h rows of w bytes, each placed stride apart, and fills the rest up to stride and rows.
  // Needs w and h of at least 1, since it copies from the last byte and the last row.
  bool ReadPlane(uint8_t* d, uint32_t w, uint32_t h, uint32_t stride, uint32_t rows) {
    for (uint32_t r = 0; r < h; ++r) {
      uint8_t* row = d + size_t{r} * stride;
      if (std::fread(row, 1, w, f_) != w) return false;
      // Repeating the edge pixel avoids a hard step inside the last block, which would cost bits
      // and ring into the visible part.
      std::memset(row + w, row[w - 1], stride - w);
    }
    // Row h - 1 is already padded on the right, so copying the full stride fills the corner as
    // well.
    for (uint32_t r = h; r < rows; ++r)
      std::memcpy(d + size_t{r} * stride, d + size_t{h - 1} * stride, stride);
    return true;
  }
  FILE* f_;
  uint32_t width_ = 0, height_ = 0;
};

// Replaces the first "%d" and leaves other text alone, so the name is never used as a printf
// format. The pattern must contain "%d"; main checks that before calling.
std::string Numbered(const std::string& pattern, unsigned long n) {
  const size_t at = pattern.find("%d");
  return pattern.substr(0, at) + std::to_string(n) + pattern.substr(at + 2);
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test comes first because the subtraction is unsigned and would wrap for a string
  // shorter than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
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
    std::fprintf(stderr, "jpegenc: cannot read %s: %s\n", o.input.c_str(), std::strerror(errno));
    return 2;
  }
  Y4mReader reader(in);
  std::string error;
  if (!reader.ReadHeader(&error)) {
    std::fprintf(stderr, "jpegenc: %s: %s\n", o.input.c_str(), error.c_str());
    return 2;
  }
  if (o.output.empty()) {
    // "clip.y4m" becomes "clip%d.jpg", giving clip0.jpg, clip1.jpg and so on; standard input has
    // no name to borrow and gives picture0.jpg.
    const std::string base = o.input == "-" ? "picture" : o.input.substr(0, o.input.rfind('.'));
    o.output = base + "%d.jpg";
  }
  const bool stream = o.output == "-" || EndsWith(o.output, ".mjpeg");
  // A stream name wins over numbering: "x%d.mjpeg" is one file with "%d" in its name.
  const bool numbered = !stream && o.output.find("%d") != std::string::npos;
  FILE* out = nullptr;
  if (stream) {
    out = o.output == "-" ? stdout : std::fopen(o.output.c_str(), "wb");
    if (out == nullptr) {
      std::fprintf(stderr, "jpegenc: cannot write %s: %s\n", o.output.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }

  const uint32_t w = reader.width(), h = reader.height();
  int32_t quality = o.quality;
  JPGENC_PARAM param{w, h, nullptr, 0, &quality};
  JPGENC_GetMemSize(&param);
  // The encoder works inside this block, so it must outlive enc; it is released when main returns.
  std::unique_ptr<uint8_t[]> block(new uint8_t[param.size]);
  param.buffer = block.get();
  void* enc = nullptr;
  if (JPGENC_Create(&param, &enc) != JPGENC_OK) {
    std::fprintf(stderr, "jpegenc: cannot create the encoder\n");
    return 2;
  }
  const size_t ys = (w + 15) & ~15u, rows = (h + 15) & ~15u;
  std::vector<uint8_t> y(ys * rows), cb(ys * rows / 4), cr(ys * rows / 4);
  // Room for the worst picture: every coefficient coded, every byte stuffed.
  const size_t capacity = 4096 + ys * rows * 6;
  // The encoder takes the capacity as a 32-bit number, and the cast below would cut off a larger
  // one.
  if (capacity > 0xFFFFFFFFu) {
    std::fprintf(stderr, "jpegenc: picture too large\n");
    return 2;
  }
  std::vector<uint8_t> jpeg(capacity);
  uint8_t* planes[3] = {y.data(), cb.data(), cr.data()};
  // Points into o.watermark without copying, so that string must stay unchanged while pictures are
  // encoded.
  JPGENC_PICTURE pic{w, h, reinterpret_cast<const uint8_t*>(o.watermark.data()),
                     static_cast<uint32_t>(o.watermark.size())};

  const bool show_progress = o.progress || isatty(STDERR_FILENO);
  const double start = Now();
  double next_progress = start + 1;
  unsigned long pictures = 0, refused = 0;
  uint64_t bytes = 0;
  int status = 0;
  // Refused pictures count toward the limit: --frames 10 with two refused writes eight.
  while (o.frames == 0 || pictures + refused < o.frames) {
    const int r = reader.Next(y.data(), cb.data(), cr.data());
    if (r == 0) break;
    if (r < 0) {
      std::fprintf(stderr, "jpegenc: picture %lu: truncated or damaged\n", pictures + refused);
      status = 1;
      break;
    }
    // Built anew for each picture so that output_length starts at 0; after a successful call it
    // holds the size of the JPEG in the buffer.
    JPGENC_ENCODE_PARAM e{planes, jpeg.data(), static_cast<uint32_t>(capacity), 0, &pic};
    if (JPGENC_Compress(enc, &e) != JPGENC_OK) {
      std::fprintf(stderr, "jpegenc: picture %lu refused\n", pictures + refused);
      ++refused;
      status = 1;
      continue;
    }
    // Taken before the counter moves and including refusals, so file numbers match input
    // positions: if picture 1 is refused, the files are 0 and 2.
    const unsigned long index = pictures + refused;
    if (stream) {
      if (std::fwrite(jpeg.data(), 1, e.output_length, out) != e.output_length) {
        std::fprintf(stderr, "jpegenc: cannot write %s\n", o.output.c_str());
        return 2;
      }
    } else if (numbered || index == 0) {
      const std::string path = numbered ? Numbered(o.output, index) : o.output;
      FILE* f = std::fopen(path.c_str(), "wb");
      const bool ok =
          f != nullptr && std::fwrite(jpeg.data(), 1, e.output_length, f) == e.output_length;
      // A failed close is folded into the null test below, because buffered data may fail to reach
      // the disk only then.
      if (f != nullptr && std::fclose(f) != 0) f = nullptr;
      if (!ok || f == nullptr) {
        std::fprintf(stderr, "jpegenc: cannot write %s\n", path.c_str());
        return 2;
      }
    }
    ++pictures;
    bytes += e.output_length;
    if (show_progress && Now() >= next_progress) {
      // Advances by one second from the planned time rather than from now, so the lines keep to a
      // steady beat.
      next_progress += 1;
      std::fprintf(stderr, "jpegenc: %lu pictures, %.1f MB\n", pictures, bytes / 1e6);
    }
  }
  if (stream && out != stdout && std::fclose(out) != 0) {
    std::fprintf(stderr, "jpegenc: cannot write %s\n", o.output.c_str());
    return 2;
  }
  if (stream && out == stdout) std::fflush(stdout);
  const double secs = Now() - start;
  if (!o.quiet) {
    std::fprintf(stderr,
                 "jpegenc: %lu pictures %ux%u at quality %d, %llu bytes (%.1f KB a picture), "
                 "%lu refused, %.1f pictures/s\n",
                 pictures, w, h, o.quality, static_cast<unsigned long long>(bytes),
                 pictures ? bytes / 1024.0 / pictures : 0.0, refused,
                 secs > 0 ? pictures / secs : 0.0);
  }
  return status;
}
