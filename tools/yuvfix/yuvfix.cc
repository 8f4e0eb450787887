// Corrects raw I420/YV12 video frame by frame: deinterlaces it with
// ZQDEI_* or removes lens distortion with ZQALDC_*.
//   yuvfix deinterlace -i IN -o OUT --size WxH [--method 0|1] [--level 2..6]
//                      [--woven|--fields] [--yv12] [--progress] [--quiet]
//   yuvfix undistort -i IN -o OUT --size WxH --camera fx,fy,cx,cy,k1,k2,k3,p1,p2
//                    [--ratio R] [--mode 1|2] [--out WxH] [--yv12] [--progress] [--quiet]
// Exit status: 0 every frame corrected, 1 a frame refused or cut short (the
// others are still written), 2 usage or file errors.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/tool_args.h"
#include "zqaldc.h"
#include "zqdei.h"

namespace {

// A zero w or out_w means that the size was not given; ParseArgs rejects the first and replaces
// the second with the input size.
struct Options {
  std::string command, input, output;
  int w = 0, h = 0, out_w = 0, out_h = 0;
  int method = ZQDEI_METHOD_MOTION, level = 3;
  bool woven = true, yv12 = false, progress = false, quiet = false;
  bool have_camera = false;
  ZQALDC_CAMERA camera{};
  float ratio = 1.0f;
  int mode = ZQALDC_MODE_TABLE;
};

void Help(FILE* to) {
  std::fprintf(
      to,
      "usage: yuvfix deinterlace -i IN -o OUT --size WxH [--method 0|1] [--level 2..6]\n"
      "                          [--woven|--fields] [--yv12] [--progress] [--quiet]\n"
      "       yuvfix undistort -i IN -o OUT --size WxH --camera fx,fy,cx,cy,k1,k2,k3,p1,p2\n"
      "                        [--ratio R] [--mode 1|2] [--out WxH] [--yv12] [--progress] "
      "[--quiet]\n"
      "  -i IN, -o OUT     raw frames back to back (I420, or YV12 with --yv12); - for "
      "stdin/stdout\n"
      "  --size WxH        the input frame size\n"
      "  --method M        deinterlace: 0 motion-adaptive (default), 1 5-tap\n"
      "  --level L         motion-adaptive level 2..6 (3)\n"
      "  --woven           each frame's fields interleaved line by line (default)\n"
      "  --fields          each plane's first half field 0, second half field 1\n"
      "  --camera ...      undistort: focal lengths, principal point (input pixels),\n"
      "                    radial k1 k2 k3 and tangential p1 p2 coefficients\n"
      "  --ratio R         1 (default) fills the output, below 1 a centred window,\n"
      "                    above 1 shows more of the corners\n"
      "  --mode 1|2        per-pixel model or mapping table (2, default)\n"
      "  --out WxH         the output size (the input size by default)\n"
      "  --progress        a progress line a second on standard error\n"
      "  --quiet           no summary line\n");
}

// Zero is refused here because ParseArgs reads a zero width as a missing option.
bool ParseSize(const char* text, int* w, int* h) {
  return qv::tools::ParseSize(text, 16384, w, h) && *w > 0 && *h > 0;
}

// Accepts the text only if all of it is a number: end == text catches empty or non-numeric input,
// and the second test catches a tail, as in "1.5x". *out keeps its value on failure.
bool ParseFloat(const char* text, float* out) {
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  if (end == text || *end != '\0') return false;
  *out = v;
  return true;
}

// Needs exactly nine comma-separated numbers. On failure the fields before the bad one have
// already been written, so the caller must not use the camera then.
bool ParseCamera(const char* text, ZQALDC_CAMERA* c) {
  // This order is the command line's order for --camera.
  float* fields[9] = {&c->fx, &c->fy, &c->cx, &c->cy, &c->k1, &c->k2, &c->k3, &c->p1, &c->p2};
  std::string s = text;
  size_t start = 0;
  for (int i = 0; i < 9; ++i) {
    const size_t comma = s.find(',', start);
    // A comma must follow each value but the last. With eight values the search fails at i = 7,
    // and with ten a comma is still found at i = 8; both are refused.
    if ((comma == std::string::npos) != (i == 8)) return false;
    if (!ParseFloat(
            s.substr(start, comma == std::string::npos ? std::string::npos : comma - start).c_str(),
            fields[i])) {
      return false;
    }
    // After the last value comma is npos and the sum wraps to 0, but the loop ends before start is
    // used again.
    start = comma + 1;
  }
  return true;
}

// 0 to go on, -1 after --help, 2 for bad arguments.
int ParseArgs(int argc, char** argv, Options* o) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Help(stdout);
    return -1;
  }
  if (argc < 2) return 2;
  o->command = argv[1];
  if (o->command != "deinterlace" && o->command != "undistort") return 2;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Returns null when the flag is the last argument. The branch conditions below test for that,
    // so such a flag falls through to the final else and counts as a bad argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    unsigned long n = 0;
    if (a == "--help" || a == "-h") {
      Help(stdout);
      return -1;
    } else if (a == "-i" && (v = value()) != nullptr) {
      o->input = v;
    } else if (a == "-o" && (v = value()) != nullptr) {
      o->output = v;
    } else if (a == "--size" && (v = value()) != nullptr) {
      if (!ParseSize(v, &o->w, &o->h)) return 2;
    } else if (a == "--out" && (v = value()) != nullptr) {
      if (!ParseSize(v, &o->out_w, &o->out_h)) return 2;
    } else if (a == "--method" && (v = value()) != nullptr) {
      if (!qv::tools::ParseUint(v, 1, &n)) return 2;
      o->method = static_cast<int>(n);
    } else if (a == "--level" && (v = value()) != nullptr) {
      if (!qv::tools::ParseUint(v, 6, &n) || n < 2) return 2;
      o->level = static_cast<int>(n);
    } else if (a == "--mode" && (v = value()) != nullptr) {
      if (!qv::tools::ParseUint(v, 2, &n) || n < 1) return 2;
      o->mode = static_cast<int>(n);
    } else if (a == "--ratio" && (v = value()) != nullptr) {
      if (!ParseFloat(v, &o->ratio)) return 2;
    } else if (a == "--camera" && (v = value()) != nullptr) {
      if (!ParseCamera(v, &o->camera)) return 2;
      o->have_camera = true;
    } else if (a == "--woven") {
      o->woven = true;
    } else if (a == "--fields") {
      o->woven = false;
    } else if (a == "--yv12") {
      o->yv12 = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      return 2;
    }
  }
  // Checked after the loop, so that the flags may come in any order. Testing w is enough, because
  // ParseSize accepts a size only when both parts are above zero.
  if (o->input.empty() || o->output.empty() || o->w == 0) return 2;
  if (o->command == "undistort" && !o->have_camera) return 2;
  // Done after the loop as well, so --out may stand before or after --size.
  if (o->out_w == 0) {
    o->out_w = o->w;
    o->out_h = o->h;
  }
  return 0;
}

// The monotonic clock is not set back or forward with the wall time, so differences between two
// calls can be used as durations.
double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// The three planes of a frame laid out Y, then U and V in the file's order.
struct Planes {
  uint8_t *y, *u, *v;
};
// Returns pointers into frame, which must outlive them; nothing is copied. For 720x576 the second
// plane starts at 414720 and the third at 414720 + 103680 = 518400. With yv12 the V plane comes
// first in the file, so the two pointers are swapped and u still means U.
Planes Split(uint8_t* frame, int w, int h, bool yv12) {
  const size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(w / 2) * (h / 2);
  Planes p{frame, frame + luma, frame + luma + chroma};
  if (yv12) std::swap(p.u, p.v);
  return p;
}

// Corrects one frame; false when the library refused it.
class Corrector {
 public:
  // Keeps a reference, so the options must outlive this object; main declares them first.
  explicit Corrector(const Options& o) : o_(o) {}
  ~Corrector() { ZQA_FreeMemTab(tab_, 2); }

  // 0, or the library's code.
  int32_t Init() {
    // Prepares handle_ for the chosen command and has to succeed before Run is called. The options
    // are read again in Run, so the command must not change in between.
    if (o_.command == "deinterlace") {
      ZQDEI_CREATE_PARAM p{o_.w, o_.h, nullptr, 0};
      // The library reports the size it needs and the caller supplies the memory. It is held in a
      // member, not a local, because the handle is used long after Init returns.
      int32_t r = ZQDEI_GetMemSize(&p);
      if (r != ZQDEI_OK) return r;
      dei_mem_.assign(static_cast<size_t>(p.size), 0);
      p.memory = dei_mem_.data();
      r = ZQDEI_Create(&p, &handle_);
      // Callers test for 0, so the library's success code is mapped to it.
      return r == ZQDEI_OK ? 0 : r;
    }
    const ZQALDC_CAPABILITY cap{o_.out_w, o_.out_h, o_.mode};
    // Each step runs only if the one before succeeded, so r ends up as the first failure. Camera
    // and ratio are set here once and not again for each frame.
    int32_t r = ZQALDC_GetMemSize(&cap, tab_);
    if (r == ZQALDC_OK) r = ZQA_AllocMemTab(tab_, 2);
    if (r == ZQALDC_OK) r = ZQALDC_Create(&cap, tab_, &handle_);
    if (r == ZQALDC_OK)
      r = ZQALDC_SetConfig(handle_, ZQALDC_CFG_CAMERA, &o_.camera, sizeof(o_.camera));
    const ZQALDC_RATIO ratio{o_.ratio, {0, 0, 0}, 0};
    if (r == ZQALDC_OK) r = ZQALDC_SetConfig(handle_, ZQALDC_CFG_RATIO, &ratio, sizeof(ratio));
    return r;
  }

  // in must hold a whole input frame and out a whole output frame, both packed without padding
  // between lines. Returns 0 or the library's code.
  int32_t Run(uint8_t* in, uint8_t* out) {
    const int w = o_.w, h = o_.h;
    if (o_.command == "deinterlace") {
      const Planes s = Split(in, w, h, o_.yv12), d = Split(out, w, h, o_.yv12);
      ZQDEI_FRAME_PARAM f{};
      f.src_y0 = s.y;
      f.src_u0 = s.u;
      f.src_v0 = s.v;
      if (o_.woven) {
        // Field 1 starts one line below field 0, and the doubled pitch steps over the other
        // field's lines. At width 720, luma starts 720 bytes in with pitch 1440, and chroma 360
        // bytes in with pitch 720.
        f.src_y1 = s.y + w;
        f.src_u1 = s.u + w / 2;
        f.src_v1 = s.v + w / 2;
        f.src_luma_pitch = 2 * w;
        f.src_chroma_pitch = w;
      } else {
        // Each field is a contiguous half of its plane. For 720x576, field 1 starts at byte 720 *
        // 288 = 207360 of the luma plane and 360 * 144 = 51840 of each chroma plane.
        f.src_y1 = s.y + static_cast<size_t>(w) * (h / 2);
        f.src_u1 = s.u + static_cast<size_t>(w / 2) * (h / 4);
        f.src_v1 = s.v + static_cast<size_t>(w / 2) * (h / 4);
        f.src_luma_pitch = w;
        f.src_chroma_pitch = w / 2;
      }
      f.dst_y = d.y;
      f.dst_u = d.u;
      f.dst_v = d.v;
      f.dst_luma_pitch = w;
      f.dst_chroma_pitch = w / 2;
      f.method = o_.method;
      f.level = o_.level;
      const int32_t r = ZQDEI_DeInterlaceProcess(handle_, &f);
      return r == ZQDEI_OK ? 0 : r;
    }
    // Each side is split by its own size, since --out may differ from --size, but both use the
    // same plane order, so the output file keeps the input's layout.
    const Planes s = Split(in, w, h, o_.yv12), d = Split(out, o_.out_w, o_.out_h, o_.yv12);
    // The same format constant serves I420 files too: the planes are passed as separate pointers,
    // and Split has already worked out which is U and which is V.
    ZQALDC_PICTURE pin{ZQALDC_FORMAT_YV12, w, h, w, w / 2, w / 2, {0, 0}, s.y, s.u, s.v, nullptr};
    ZQALDC_PICTURE pout{ZQALDC_FORMAT_YV12,
                        o_.out_w,
                        o_.out_h,
                        o_.out_w,
                        o_.out_w / 2,
                        o_.out_w / 2,
                        {0, 0},
                        d.y,
                        d.u,
                        d.v,
                        nullptr};
    return ZQALDC_Process(handle_, o_.mode, &pin, sizeof(pin), &pout, sizeof(pout));
  }

 private:
  const Options& o_;
  void* handle_ = nullptr;
  std::vector<uint8_t> dei_mem_;
  ZQA_MEM_TAB tab_[2] = {};
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed == -1) return 0;
  if (parsed != 0) {
    std::fprintf(stderr, "yuvfix: bad arguments (--help lists the flags)\n");
    return 2;
  }
  Corrector fix(o);
  // Runs before the files are opened, so a frame size the library refuses does not truncate an
  // existing output file.
  const int32_t init = fix.Init();
  if (init != 0) {
    std::fprintf(stderr, "yuvfix: cannot %s %dx%d frames (0x%08X)\n", o.command.c_str(), o.w, o.h,
                 static_cast<unsigned>(init));
    return 2;
  }
  FILE* in = o.input == "-" ? stdin : std::fopen(o.input.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "yuvfix: cannot read %s\n", o.input.c_str());
    return 2;
  }
  // Opened after the input for the same reason: "wb" empties the file, which should not happen
  // when there is nothing to read.
  FILE* out = o.output == "-" ? stdout : std::fopen(o.output.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "yuvfix: cannot write %s\n", o.output.c_str());
    if (in != stdin) std::fclose(in);
    return 2;
  }
  // One byte of luma per pixel plus two chroma planes of a quarter each: 720x576 gives 622080
  // bytes.
  const size_t in_bytes = static_cast<size_t>(o.w) * o.h * 3 / 2;
  const size_t out_bytes = static_cast<size_t>(o.out_w) * o.out_h * 3 / 2;
  std::vector<uint8_t> frame(in_bytes), result(out_bytes);
  const bool show_progress = o.progress || isatty(2);
  const double start = NowSeconds();
  double last = start, busy = 0;
  int frames = 0, refused = 0;
  bool short_frame = false, io_error = false;
  for (;;) {
    // Zero bytes mean a clean end between frames. With 622080-byte frames, a file of 1300000 bytes
    // gives two frames and then 55840 bytes, which are not processed but make the exit status 1.
    const size_t n = std::fread(frame.data(), 1, in_bytes, in);
    if (n == 0) break;
    if (n < in_bytes) {
      short_frame = true;
      break;
    }
    const double t0 = NowSeconds();
    const int32_t r = fix.Run(frame.data(), result.data());
    // Counts only the time spent in Run. The summary's ms per frame is based on this, while the
    // progress line's rate uses elapsed time and so includes file access.
    busy += NowSeconds() - t0;
    // Nothing is written for a refused frame, so the output then holds fewer frames than the
    // input. The number printed starts from 0, as frames is raised only afterwards.
    if (r != 0) {
      std::fprintf(stderr, "yuvfix: frame %d refused (0x%08X)\n", frames, static_cast<unsigned>(r));
      ++refused;
    } else {
      io_error |= std::fwrite(result.data(), 1, out_bytes, out) != out_bytes;
    }
    ++frames;
    if (show_progress && NowSeconds() - last >= 1.0) {
      last = NowSeconds();
      std::fprintf(stderr, "yuvfix: %d frames, %.1f frames/s\n", frames, frames / (last - start));
    }
  }
  if (in != stdin) std::fclose(in);
  // Buffered data may reach the disk only at this point, so a full disk can show up here first.
  if (out != stdout) io_error |= std::fclose(out) != 0;
  // A write error takes precedence over refused or short frames and also skips the summary.
  if (io_error) {
    std::fprintf(stderr, "yuvfix: write error\n");
    return 2;
  }
  if (short_frame) std::fprintf(stderr, "yuvfix: the last frame is cut short\n");
  if (!o.quiet) {
    // Goes to standard error because standard output may be carrying the frames.
    std::fprintf(stderr, "yuvfix: %s frames=%d refused=%d, %.3f ms per frame\n", o.command.c_str(),
                 frames, refused, frames > 0 ? 1000 * busy / frames : 0.0);
  }
  return refused > 0 || short_frame ? 1 : 0;
}
