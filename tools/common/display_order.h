// What the decoding tools of decoders with decoding-order output share: the
// common options, the reordering into display order (an I or P picture
// waits for the next one of its kind, a B picture goes out at once), the
// output file, and the progress line a second.
#ifndef QV_TOOLS_COMMON_DISPLAY_ORDER_H_
#define QV_TOOLS_COMMON_DISPLAY_ORDER_H_

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tools/common/picture_output.h"
#include "tools/common/video_input.h"

namespace qv::tools {

struct DecodeToolOptions {
  std::string input;
  std::string output = "-";
  PictureFormat format = PictureFormat::kY4m;
  std::string container;  // empty: tell from the first bytes
  bool progress = false;
  bool quiet = false;
};

// -i IN, -o OUT, -f FORMAT, --format F, --progress, --quiet and the input as
// a bare argument; `extra` is offered every other flag and says whether it
// took it. 0 when parsed, -1 for --help or -h, 2 for a usage error.
inline int ParseDecodeToolArgs(int argc, char** argv, DecodeToolOptions* o,
                               const std::function<bool(const std::string&)>& extra) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--help" || a == "-h") return -1;
    if (a == "-i" || a == "-o" || a == "-f" || a == "--format") {
      if (v == nullptr) return 2;
      ++i;
      if (a == "-i") {
        o->input = v;
      } else if (a == "-o") {
        o->output = v;
      } else if (a == "-f") {
        if (!ParsePictureFormat(v, &o->format)) return 2;
      } else {
        if (!KnownContainer(v)) return 2;
        o->container = v;
      }
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if ((a == "-" || (!a.empty() && a[0] != '-')) && o->input.empty()) {
      o->input = a;
    } else if (!extra(a)) {
      return 2;
    }
  }
  return o->input.empty() ? 2 : 0;
}

class DisplayOrderOutput {
 public:
  DisplayOrderOutput(const char* tool, PictureFormat format) : tool_(tool), format_(format) {}
  DisplayOrderOutput(const DisplayOrderOutput&) = delete;
  DisplayOrderOutput& operator=(const DisplayOrderOutput&) = delete;
  ~DisplayOrderOutput() {
    if (out_ != nullptr && out_ != stdout) fclose(out_);
  }

  // "-" for standard output; false (told on stderr) when it cannot be opened.
  bool Open(const std::string& path) {
    path_ = path;
    out_ = path == "-" ? stdout : fopen(path.c_str(), "wb");
    if (out_ == nullptr) {
      fprintf(stderr, "%s: cannot write %s: %s\n", tool_, path.c_str(), strerror(errno));
      return false;
    }
    output_ = PictureOutput(format_, out_);
    return true;
  }

  // Pictures of a new size from here on: what is held goes out first; the
  // header is written once (y4m keeps the first size, said on stderr).
  bool Start(int width, int height, bool interlaced) {
    if (!Flush()) return false;
    if (width_ != 0 && (width != width_ || height != height_) && format_ == PictureFormat::kY4m) {
      fprintf(stderr, "%s: picture size changes to %dx%d; y4m keeps the first\n", tool_, width,
              height);
    }
    width_ = width;
    height_ = height;
    for (PicturePlanes* p : {&anchors_[0], &anchors_[1], &b_}) {
      if (!p->Allocate(width, height)) {
        fprintf(stderr, "%s: no memory for %dx%d pictures\n", tool_, width, height);
        return false;
      }
    }
    if (!header_written_) output_.Header(width, height, interlaced);
    header_written_ = true;
    return true;
  }

  // Where the decoder writes the next picture of this kind.
  PicturePlanes& Target(bool b_picture) { return b_picture ? b_ : anchors_[next_]; }

  // After the decode into Target(b_picture): `decoded` false drops it.
  bool Done(bool b_picture, bool decoded) {
    if (b_picture) return !decoded || Write(b_);
    if (held_ && !Write(anchors_[1 - next_])) return false;
    held_ = decoded;
    if (held_) next_ = 1 - next_;
    return true;
  }

  // Writes the held picture and flushes the file.
  bool Flush() {
    if (held_ && !Write(anchors_[1 - next_])) return false;
    held_ = false;
    return out_ == nullptr || fflush(out_) == 0;
  }

  uint64_t written() const { return uint64_t(output_.written()); }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  bool Write(const PicturePlanes& p) {
    if (p.WriteTo(output_)) return true;
    fprintf(stderr, "%s: cannot write %s\n", tool_, path_.c_str());
    return false;
  }

  const char* tool_;
  PictureFormat format_;
  std::string path_;
  FILE* out_ = nullptr;
  PictureOutput output_{PictureFormat::kY4m, nullptr};
  bool header_written_ = false;
  int width_ = 0, height_ = 0;
  PicturePlanes anchors_[2], b_;
  int next_ = 0;       // the anchor buffer the next I or P picture goes to
  bool held_ = false;  // anchors_[1 - next_] waits for the next anchor
};

inline double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A progress line a second on stderr while `on`: the share of the input read
// when known, and the pictures written.
class ProgressLine {
 public:
  ProgressLine(const char* tool, bool on) : tool_(tool), on_(on), next_(MonotonicSeconds() + 1) {}

  void Tick(long long read, long long total, uint64_t pictures) {
    if (!on_ || MonotonicSeconds() < next_) return;
    next_ += 1;
    if (read >= 0 && total > 0) {
      fprintf(stderr, "%s: %.0f%%, %llu pictures\n", tool_, 100.0 * double(read) / double(total),
              (unsigned long long)pictures);
    } else {
      fprintf(stderr, "%s: %llu pictures\n", tool_, (unsigned long long)pictures);
    }
  }

 private:
  const char* tool_;
  bool on_;
  double next_;
};

struct DecodeRun {
  int read;     // ReadVideoFrames's result: 0, or 2 for a file or container error
  bool failed;  // the decoder or the output gave up
  double seconds;
};

// The input of `o` cut into frames of `codec`, each through `decode` (false
// stops the run), with the progress line; then `flush`.
inline DecodeRun RunDecodeTool(const char* tool, const DecodeToolOptions& o, uint32_t codec,
                               const FrameSink& decode, const std::function<uint64_t()>& written,
                               const std::function<bool()>& flush) {
  DecodeRun run{0, false, 0};
  const double begin = MonotonicSeconds();
  ProgressLine progress(tool, (o.progress || isatty(STDERR_FILENO)) && !o.quiet);
  run.read = ReadVideoFrames(
      VideoInput{tool, o.input, o.container, codec},
      [&](const uint8_t* p, uint32_t n) {
        if (!decode(p, n)) run.failed = true;
        return !run.failed;
      },
      [&](long long done, long long total) { progress.Tick(done, total, written()); });
  if (run.read == 0 && !run.failed && !flush()) run.failed = true;
  run.seconds = MonotonicSeconds() - begin;
  return run;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_DISPLAY_ORDER_H_
