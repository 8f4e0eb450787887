// Encodes planar I420 with the H264ENC_* encoder into an H.264 byte stream:
//   h264enc -i IN.yuv|- -s WxH --fps F --kbps N [--gop N] [--me 0-6] [--cabac 0|1]
//           [--rc-mode 0|1] [--floor Q] [--field] [--extraction] [--skip 0|1|2]
//           [--packet] [--frames N] [--recon FILE] [--psnr] [--progress] [--quiet]
//           -o OUT.264
// Exit status: 0 every picture coded, 1 some input was short or a picture was
// refused (the rest is still written), 2 usage or file errors.
#include "h264enc.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tool_args.h"

namespace {

// Zero in width, height, fps or kbps means the option was not given, which ParseArgs tests at its
// end.
struct Options {
  std::string input, output, recon;
  unsigned width = 0, height = 0;
  double fps = 0;
  unsigned long kbps = 0, gop = 25, me = 5, cabac = 1, rc_mode = 0, floor = 1, skip = 0;
  unsigned long frames = 0;  // 0: all
  bool field = false, extraction = false, packet = false, psnr = false, progress = false,
       quiet = false;
};

void Help(FILE* to) {
  std::fprintf(
      to,
      "usage: h264enc -i IN.yuv|- -s WxH --fps F --kbps N [--gop N] [--me 0-6] [--cabac 0|1]\n"
      "               [--rc-mode 0|1] [--floor Q] [--field] [--extraction] [--skip 0|1|2]\n"
      "               [--packet] [--frames N] [--recon FILE] [--psnr] [--progress] [--quiet]\n"
      "               -o OUT.264\n"
      "  -i IN           planar I420 pictures back to back; - reads standard input\n"
      "  -s WxH          picture size\n"
      "  --fps F         frame rate (> 1)\n"
      "  --kbps N        target bit rate in kbit/s\n"
      "  --gop N         an I picture every N pictures (25)\n"
      "  --me N          motion-estimation effort 0-6 (5)\n"
      "  --cabac 0|1     CABAC (1, Main profile) or CAVLC (0, Baseline)\n"
      "  --rc-mode 0|1   rate-control mode (0)\n"
      "  --floor Q       smallest quantiser index of mode 0, 1-50 (1)\n"
      "  --field         code each frame as two field pictures\n"
      "  --extraction    temporal layers whose upper pictures a decoder may drop\n"
      "  --skip 0|1|2    pictures left out before each P picture (0)\n"
      "  --packet        20-byte packet header per NAL unit instead of start codes\n"
      "  --frames N      stop after N input pictures\n"
      "  --recon FILE    the encoder's reconstruction as I420 (cropped)\n"
      "  --psnr          PSNR-Y/U/V of the reconstruction against the input\n"
      "  --progress      a progress line a second on standard error\n"
      "  --quiet         no summary line\n"
      "  -o OUT          output stream\n");
}

// Returns 0 to go on, -1 once help has been printed, 2 for bad usage. main turns -1 into exit
// status 0 and prints the usage text on 2.
int ParseArgs(int argc, char** argv, Options* o) {
  using qv::tools::ParseUint;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = nullptr;
    // Steps i onto the option's value, so the loop's own ++i then moves past it. The value is
    // taken even if it begins with a dash, which is what lets "-i -" name standard input.
    auto value = [&]() {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    auto number = [&](unsigned long max, unsigned long* out) {
      return value() && ParseUint(v, max, out);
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
    } else if (a == "--recon") {
      if (!value()) return 2;
      o->recon = v;
    } else if (a == "-s") {
      if (!value() || std::sscanf(v, "%ux%u", &o->width, &o->height) != 2) return 2;
    } else if (a == "--fps") {
      if (!value()) return 2;
      char* end = nullptr;
      o->fps = std::strtod(v, &end);
      // Written as !(fps > 1.0) so that NaN, which strtod accepts, is refused too. The end checks
      // turn away an empty value and trailing text.
      if (end == v || *end != '\0' || !(o->fps > 1.0) || o->fps > 1000) return 2;
    } else if (a == "--kbps") {
      // The limit keeps the later kbps * 1000 within uint32_t: 4000000 becomes 4000000000, just
      // under 4294967295.
      if (!number(4000000, &o->kbps) || o->kbps == 0) return 2;
    } else if (a == "--gop") {
      if (!number(100000, &o->gop) || o->gop == 0) return 2;
    } else if (a == "--me") {
      if (!number(6, &o->me)) return 2;
    } else if (a == "--cabac") {
      if (!number(1, &o->cabac)) return 2;
    } else if (a == "--rc-mode") {
      if (!number(1, &o->rc_mode)) return 2;
    } else if (a == "--floor") {
      if (!number(50, &o->floor) || o->floor == 0) return 2;
    } else if (a == "--skip") {
      if (!number(2, &o->skip)) return 2;
    } else if (a == "--frames") {
      if (!number(100000000, &o->frames)) return 2;
    } else if (a == "--field") {
      o->field = true;
    } else if (a == "--extraction") {
      o->extraction = true;
    } else if (a == "--packet") {
      o->packet = true;
    } else if (a == "--psnr") {
      o->psnr = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      std::fprintf(stderr, "h264enc: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Sizes must be even because the chroma planes are read and written as w / 2 by h / 2.
  if (o->input.empty() || o->output.empty() || o->width == 0 || o->height == 0 || o->fps == 0 ||
      o->kbps == 0 || (o->width & 1) || (o->height & 1)) {
    std::fprintf(stderr, "h264enc: -i, -o, -s (even sizes), --fps and --kbps are required\n");
    return 2;
  }
  return 0;
}

// Uses the monotonic clock, so a change of the system time cannot distort the elapsed time or the
// picture rate.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// One picture padded to multiples of 16 by repeating the last column and row.
struct Picture {
  // Padded luma size, which is also the row stride: 1920x1080 gives 1920x1088. Chroma planes use
  // half of each.
  int pw, ph;
  std::vector<uint8_t> y, u, v;
  void Init(int w, int h) {
    pw = (w + 15) & ~15;
    ph = (h + 15) & ~15;
    y.assign(static_cast<size_t>(pw) * ph, 0);
    u.assign(static_cast<size_t>(pw / 2) * (ph / 2), 0);
    v = u;
  }
};

// 1 read, 0 end of input, -1 a picture cut short.
int ReadPicture(FILE* in, int w, int h, Picture* p) {
  // Counts bytes over all three planes. It tells a clean end, where nothing at all was read, from
  // a picture that stops part way.
  size_t total = 0;
  // Fills one plane: cw by ch samples come from the file, pw by ph is the padded size in memory.
  // It gives up at the first short row, and the && chain below then skips the remaining planes.
  auto plane = [&](std::vector<uint8_t>& dst, int pw, int ph, int cw, int ch) {
    for (int r = 0; r < ch; ++r) {
      uint8_t* row = dst.data() + static_cast<size_t>(r) * pw;
      const size_t n = std::fread(row, 1, cw, in);
      total += n;
      if (n != static_cast<size_t>(cw)) return false;
      std::memset(row + cw, row[cw - 1], pw - cw);
    }
    // Copies whole padded rows, so the bottom right corner is filled as well; this relies on the
    // last real row having been widened already.
    for (int r = ch; r < ph; ++r)
      std::memcpy(dst.data() + static_cast<size_t>(r) * pw,
                  dst.data() + static_cast<size_t>(ch - 1) * pw, pw);
    return true;
  };
  if (plane(p->y, p->pw, p->ph, w, h) && plane(p->u, p->pw / 2, p->ph / 2, w / 2, h / 2) &&
      plane(p->v, p->pw / 2, p->ph / 2, w / 2, h / 2))
    return 1;
  return total == 0 ? 0 : -1;
}

// Both planes share one stride, and only the w by h area is summed, so padding never counts
// towards the PSNR.
double SquaredError(const uint8_t* a, const uint8_t* b, int stride, int w, int h) {
  double s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int d = a[y * stride + x] - b[y * stride + x];
      s += d * d;
    }
  return s;
}

double Psnr(double se, double samples) {
  // Identical planes would divide by zero, so they report a fixed 100 dB. An average squared error
  // of 1 gives about 48.13 dB.
  if (se <= 0) return 100.0;
  return 10.0 * std::log10(255.0 * 255.0 * samples / se);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int pr = ParseArgs(argc, argv, &o);
  if (pr == -1) return 0;
  if (pr != 0) {
    if (pr == 2) Help(stderr);
    return pr;
  }
  FILE* in = o.input == "-" ? stdin : std::fopen(o.input.c_str(), "rb");
  if (!in) {
    std::fprintf(stderr, "h264enc: cannot open %s\n", o.input.c_str());
    return 2;
  }
  FILE* out = std::fopen(o.output.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "h264enc: cannot create %s\n", o.output.c_str());
    return 2;
  }
  FILE* rec = nullptr;
  if (!o.recon.empty() && !(rec = std::fopen(o.recon.c_str(), "wb"))) {
    std::fprintf(stderr, "h264enc: cannot create %s\n", o.recon.c_str());
    return 2;
  }

  _H264ENC_CONFIG_ cfg{};
  cfg.rc_mode = static_cast<uint32_t>(o.rc_mode);
  cfg.quality_floor = static_cast<uint32_t>(o.floor);
  cfg.bit_rate = static_cast<uint32_t>(o.kbps * 1000);
  cfg.rate_window = 8;
  cfg.frame_rate = static_cast<float>(o.fps);
  cfg.gop_length = static_cast<uint32_t>(o.gop);
  cfg.skip_count = static_cast<uint32_t>(o.skip);
  cfg.field_coding = o.field;
  cfg.search_range_x = cfg.search_range_y = 64;
  cfg.stream_format = o.packet ? 1 : 0;
  cfg.me_option = static_cast<uint32_t>(o.me);
  cfg.extraction_mode = o.extraction;
  cfg.cabac = static_cast<uint32_t>(o.cabac);
  _H264ENC_PARAM_ param{};
  param.width = o.width;
  param.height = o.height;
  param.config = &cfg;
  // The caller owns the encoder's memory: this call comes first because memory_size sets the size
  // of the block passed to H264ENC_Create, and the block has to live until encoding is over.
  if (H264ENC_GetMemSize(&param) != H264ENC_OK) {
    std::fprintf(stderr, "h264enc: the encoder refuses this configuration\n");
    return 2;
  }
  // Rounds the size up to a multiple of 64, as aligned_alloc expects a multiple of the alignment:
  // 1000 becomes 1024.
  void* block = std::aligned_alloc(64, (param.memory_size + 63) & ~63u);
  param.memory = block;
  void* enc = nullptr;
  if (!block || H264ENC_Create(&param, &enc) != H264ENC_OK) {
    std::fprintf(stderr, "h264enc: the encoder could not be created\n");
    return 2;
  }

  const int w = static_cast<int>(o.width), h = static_cast<int>(o.height);
  // Three pictures are enough for the largest group, two skipped ones plus the coded one. group
  // keeps the input as read, while work holds the copies given to the encoder.
  std::vector<Picture> group(3), work(3);
  for (auto& p : group) p.Init(w, h);
  for (auto& p : work) p.Init(w, h);
  Picture recon;
  recon.Init(w, h);
  const int pw = group[0].pw, ph = group[0].ph;
  // Four bytes per padded luma sample plus 4096, where a raw padded I420 picture takes one and a
  // half.
  std::vector<uint8_t> buffer(static_cast<size_t>(pw) * ph * 4 + 4096);
  const bool progress = o.progress || isatty(2);
  unsigned long read = 0, coded = 0, coded_i = 0, coded_p = 0, overflows = 0, refused = 0;
  uint64_t bytes = 0;
  double se[3] = {0, 0, 0};
  bool short_input = false;
  const double t0 = Now();
  double last_report = t0;
  unsigned long since_i = 0;
  bool first = true;
  // Each pass reads one group, encodes it into a single coded picture, writes the bytes and, if
  // asked, fetches the reconstruction. It ends when a full group can no longer be read.
  for (;;) {
    const bool key = first || since_i >= o.gop;
    const int take = key ? 1 : static_cast<int>(o.skip) + 1;
    int got = 0;
    while (got < take && (o.frames == 0 || read < o.frames)) {
      const int rr = ReadPicture(in, w, h, &group[got]);
      // A read error exactly between two pictures looks like a clean end to ReadPicture, hence the
      // extra ferror test.
      if (rr < 0 || std::ferror(in)) short_input = true;
      if (rr <= 0) break;
      ++got;
      ++read;
    }
    // Whole pictures left over before a P picture are left out like the others.
    if (got < take) break;
    _H264ENC_FRAME_INFO_ info{};
    info.frame_type =
        key ? H264ENC_FRAME_I
            : (o.skip == 0 ? H264ENC_FRAME_P
                           : (o.skip == 1 ? H264ENC_FRAME_P_SKIP1 : H264ENC_FRAME_P_SKIP2));
    _H264ENC_PICTURE_ pics[3];
    _H264ENC_PROCESS_PARAM_ proc{};
    int r = 0;
    // The encoder writes into the pictures: every try starts from a copy.
    for (int attempt = 0; attempt < 8; ++attempt) {
      for (int i = 0; i < take; ++i) {
        work[i].y = group[i].y;
        work[i].u = group[i].u;
        work[i].v = group[i].v;
        pics[i] = {work[i].y.data(), work[i].u.data(), work[i].v.data()};
      }
      proc.pictures = pics;
      proc.output = buffer.data();
      proc.output_size = static_cast<uint32_t>(buffer.size());
      proc.frame_info = &info;
      r = H264ENC_Encode(enc, &proc);
      if (r != H264ENC_OVERFLOW) break;
      ++overflows;
    }
    if (r != H264ENC_OK) {
      ++refused;
      continue;
    }
    first = false;
    since_i = key ? 1 : since_i + take;
    ++coded;
    (key ? coded_i : coded_p) += 1;
    bytes += proc.output_length;
    if (std::fwrite(buffer.data(), 1, proc.output_length, out) != proc.output_length) {
      std::fprintf(stderr, "h264enc: cannot write %s\n", o.output.c_str());
      return 2;
    }
    if (rec || o.psnr) {
      _H264ENC_PICTURE_ rp = {recon.y.data(), recon.u.data(), recon.v.data()};
      H264ENC_GetRecon(enc, &rp);
      // The last picture of the group is the one compared; those before it were skipped. It is
      // read from group because the encoder may have changed the copies in work.
      const Picture& src = group[take - 1];
      if (o.psnr) {
        se[0] += SquaredError(src.y.data(), recon.y.data(), pw, w, h);
        se[1] += SquaredError(src.u.data(), recon.u.data(), pw / 2, w / 2, h / 2);
        se[2] += SquaredError(src.v.data(), recon.v.data(), pw / 2, w / 2, h / 2);
      }
      if (rec) {
        // Writes w samples out of each pw-wide row, which crops the padding and restores the input
        // size.
        for (int y = 0; y < h; ++y) std::fwrite(recon.y.data() + y * pw, 1, w, rec);
        for (int y = 0; y < h / 2; ++y) std::fwrite(recon.u.data() + y * (pw / 2), 1, w / 2, rec);
        for (int y = 0; y < h / 2; ++y) std::fwrite(recon.v.data() + y * (pw / 2), 1, w / 2, rec);
      }
    }
    const double now = Now();
    // Checked only after a picture has been coded, so a slow picture or a run of refusals delays
    // the line.
    if (progress && now - last_report >= 1.0) {
      last_report = now;
      std::fprintf(stderr, "h264enc: %lu pictures, %.1f kbit/s, %.1f pictures/s\n", coded,
                   bytes * 8.0 / (read / o.fps) / 1000.0, coded / (now - t0));
    }
  }
  const double elapsed = Now() - t0;
  std::fclose(out);
  if (rec) std::fclose(rec);
  if (in != stdin) std::fclose(in);
  std::free(block);
  if (!o.quiet) {
    // Duration comes from the pictures read, not those coded, so skipped pictures still count: 250
    // read at 25 fps is 10 seconds even if far fewer were coded.
    const double seconds = read / o.fps;
    std::fprintf(stderr,
                 "h264enc: %lu pictures (%lu I, %lu P), %llu bytes, %.1f kbit/s, %.1f pictures/s, "
                 "%lu overflows",
                 coded, coded_i, coded_p, static_cast<unsigned long long>(bytes),
                 seconds > 0 ? bytes * 8.0 / seconds / 1000.0 : 0.0,
                 elapsed > 0 ? coded / elapsed : 0.0, overflows);
    if (o.psnr && coded > 0) {
      // Each coded picture added one w by h luma comparison to the sums; each chroma plane has a
      // quarter as many samples.
      const double n = static_cast<double>(coded) * w * h;
      std::fprintf(stderr, ", PSNR-Y %.3f U %.3f V %.3f", Psnr(se[0], n), Psnr(se[1], n / 4),
                   Psnr(se[2], n / 4));
    }
    std::fprintf(stderr, "\n");
  }
  // --quiet drops the summary, yet a requested PSNR is still printed on a line of its own.
  if (o.psnr && coded > 0 && o.quiet) {
    const double n = static_cast<double>(coded) * w * h;
    std::fprintf(stderr, "PSNR-Y %.3f U %.3f V %.3f\n", Psnr(se[0], n), Psnr(se[1], n / 4),
                 Psnr(se[2], n / 4));
  }
  // Overflows cured by a later try do not affect the exit status.
  return (short_input || refused) ? 1 : 0;
}
