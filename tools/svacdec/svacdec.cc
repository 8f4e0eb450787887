// svacdec: decodes SVAC video with the SVAC_* decoder, one access unit per
// call, and writes its pictures as YUV4MPEG2, raw I420 or framemd5 lines:
//   svacdec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--format F] [--base-layer] [--ext]
//           [--progress] [--quiet]
// IN is an elementary stream (cut into access units here) or a container
// the demux handle reads (program stream, RTP, ...). Field pictures come
// out as the decoder gives them, the two fields stacked. --base-layer
// writes the base layer of two-layer streams; --ext prints each picture's
// regions, time and user data. The summary counts encrypted and
// authenticated units.
// Exit status: 0 every picture decoded, 1 some picture damaged or refused
// (the rest is still written), 2 usage or file errors, or nothing decodable.
#include "svacdec.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "diza_api.h"
#include "tools/common/display_order.h"
#include "tools/common/diza_formats.h"
#include "tools/common/picture_output.h"
#include "tools/common/svac_access_units.h"

namespace {

using qv::tools::PictureFormat;
using qv::tools::PicturePlanes;

// The options shared with the other decode tools sit in io; the two flags beside it are this
// tool's own.
struct Options {
  qv::tools::DecodeToolOptions io;
  bool base_layer = false, ext = false;
};

void Help(FILE* to) {
  fprintf(to,
          "usage: svacdec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--format F] [--base-layer] "
          "[--ext]\n"
          "               [--progress] [--quiet]\n"
          "  -i IN         SVAC elementary stream, or a container the demux handle reads;\n"
          "                - reads standard input\n"
          "  -o OUT        output file (default standard output)\n"
          "  -f FORMAT     y4m (default), yuv (I420 back to back) or framemd5\n"
          "  --format F    es, or a container by diza_dump's names (ps, rtp, ...); default: told\n"
          "                from the first bytes\n"
          "  --base-layer  the base layer of two-layer streams\n"
          "  --ext         each picture's regions, time and user data on standard error\n"
          "  --progress    a progress line a second on standard error\n"
          "  --quiet       no summary line\n"
          "exit: 0 all decoded, 1 some picture damaged or refused, 2 usage or file error\n");
}

// Returns 0 to go on, a negative value when help was asked for, and a positive one for a usage
// error; main picks the help stream and exit status from the sign. Everything but --format and its
// value is copied to rest, with argv[0] kept in front so the common parser sees an ordinary
// argument list.
int ParseArgs(int argc, char** argv, Options* o) {
  // --format takes more names than the common parser knows: taken here.
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--format") == 0) {
      if (i + 1 >= argc) return 2;
      o->io.container = argv[++i];
      // "es" is let through by name because main handles it with the access unit cutter and never
      // looks up its format code.
      if (o->io.container != "es" &&
          qv::tools::FormatCode(o->io.container) == qv::tools::kUnknownFormat) {
        return 2;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  return qv::tools::ParseDecodeToolArgs(int(rest.size()), rest.data(), &o->io,
                                        [&](const std::string& a) {
                                          // The assignment both sets the flag and yields true,
                                          // which tells the common parser that the argument was
                                          // taken.
                                          if (a == "--base-layer") return o->base_layer = true;
                                          if (a == "--ext") return o->ext = true;
                                          return false;
                                        });
}

using AccessUnits = qv::tools::SvacAccessUnits;

// Call Open once, then Unit for each access unit in stream order, then Summary. The decoder is
// created inside Unit, when a sequence header gives the picture size.
class Decoder {
 public:
  explicit Decoder(const Options& o) : o_(o), output_(o.io.format, nullptr) {}
  ~Decoder() {
    if (out_ != nullptr && out_ != stdout) fclose(out_);
  }

  bool Open(const std::string& path) {
    out_ = path == "-" ? stdout : fopen(path.c_str(), "wb");
    if (out_ == nullptr) {
      fprintf(stderr, "svacdec: cannot write %s\n", path.c_str());
      return false;
    }
    // The constructor had no file to give the writer, so it is built again here; Unit must not run
    // before this.
    output_ = qv::tools::PictureOutput(o_.io.format, out_);
    return true;
  }

  // One access unit; false stops the run (an output failure).
  bool Unit(std::vector<uint8_t> au, AccessUnits* units) {
    ++units_in_;
    // This has to precede the Ready test: the sequence header that creates the decoder is usually
    // in the same access unit as the first picture, which would otherwise be skipped.
    Inspect(au, units);
    // There is no handle before a usable sequence header, nor after Create has failed. Such units
    // are counted and the run goes on.
    if (!Ready()) {
      ++skipped_;
      return true;
    }
    SVAC_DECODE_FRAME_PARAM f{};
    f.y = picture_.y();
    f.cb = picture_.u();
    f.cr = picture_.v();
    f.stream = au.data();
    f.stream_length = int32_t(au.size());
    int32_t field = 0;
    f.field_flag = &field;
    // Zeroed so that a block the decoder leaves untouched reads as not present in PrintExt.
    SVAC_USER_DATA_BLOCK blocks[3]{};
    SVAC_DECODE_EXT_INFO ext{};
    for (int i = 0; i < 3; ++i) ext.user_data[i] = &blocks[i];
    const int32_t r = SVAC_DecodeOneFrame(handle_, &f, &ext);
    // SVAC_E_PICTURE counts as damaged too, but its picture is still written below; other errors
    // end the unit here. Only the first code is kept for the summary.
    if (r != SVAC_OK) {
      ++damaged_;
      if (first_error_ == 0) first_error_ = uint32_t(r);
    }
    // Refused calls write no picture.
    if (r != SVAC_OK && r != SVAC_E_PICTURE) return true;
    if (o_.ext) PrintExt(ext, blocks);
    int w = f.width, h = f.height;
    const uint8_t* planes[3] = {picture_.y(), picture_.u(), picture_.v()};
    // The base layer is half the stream's size each way, so 1920x1080 gives 960x540. It is fetched
    // after the decode call and replaces the full picture's planes; a stream without two layers
    // falls through to the full picture.
    if (o_.base_layer && two_layer_ != 0) {
      w = width_ / 2;
      h = height_ / 2;
      if (SVAC_GetBasicPic(handle_, base_.y(), base_.u(), base_.v(), 0) != SVAC_OK) return true;
      planes[0] = base_.y();
      planes[1] = base_.u();
      planes[2] = base_.v();
    }
    // The header waits for the first picture because its size and the field flag are known only
    // after a decode. It is written once per run.
    if (!header_written_) {
      output_.Header(w, h, field != 0);
      header_written_ = true;
    }
    shown_width_ = w;
    shown_height_ = h;
    // The planes are packed without padding: a width of 1920 gives strides of 1920, 960 and 960.
    const int strides[3] = {w, w / 2, w / 2};
    if (!output_.Picture(planes, strides, w, h)) {
      fprintf(stderr, "svacdec: cannot write the output\n");
      return false;
    }
    return true;
  }

  // The size is that of the pictures written (the base layer's with
  // --base-layer), else the stream's.
  void Summary(double seconds) const {
    const bool shown = output_.written() > 0;
    fprintf(stderr,
            "svacdec: %d pictures %dx%d written of %llu access units, %llu damaged or refused "
            "(first 0x%08x), %llu before the first sequence header, %llu encrypted and %llu "
            "authenticated units, %.1f pictures/s\n",
            output_.written(), shown ? shown_width_ : width_, shown ? shown_height_ : height_,
            (unsigned long long)units_in_, (unsigned long long)damaged_, first_error_,
            (unsigned long long)skipped_, (unsigned long long)encrypted_,
            (unsigned long long)authenticated_, seconds > 0 ? output_.written() / seconds : 0.0);
  }
  int written() const { return output_.written(); }
  uint64_t damaged() const { return damaged_; }

 private:
  // Counts the flagged units and (re)creates the decoder at a sequence
  // header of a new size or layer setting.
  void Inspect(const std::vector<uint8_t>& au, AccessUnits* units) {
    // Looks at each 00 00 01 start code. The bound leaves room for the header byte and at least
    // one byte after it: with five bytes, only i = 0 is tried.
    for (size_t i = 0; i + 4 < au.size(); ++i) {
      if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
      const uint8_t header = au[i + 3];
      if ((header & 2) != 0) ++encrypted_;
      if ((header & 1) != 0) ++authenticated_;
      // The type is in bits 5 to 2, and 7 is a sequence header: both 0x1C and 0x5C give 7. One
      // with either flag bit set is counted above but not parsed.
      if (((header >> 2) & 15) != 7 || (header & 3) != 0) continue;
      int32_t values[3] = {0, 0, 0};
      SVAC_SEQUENCE_INFO s{0, 0, values};
      if (SVAC_InterpretSequenceHdr(au.data() + i + 4, int32_t(au.size() - i - 4), &s) != SVAC_OK) {
        continue;
      }
      // Demuxed frames come without a cutter, hence the null test. The cutter learns the setting
      // after it has cut this unit, so it can affect only later ones.
      if (units != nullptr) units->frame_only_ = values[0] != 0;
      // A repeated header with the same values keeps the running decoder and its state. After a
      // failed Create the handle is null, so the next header tries again.
      if (handle_ == nullptr || s.width != width_ || s.height != height_ ||
          values[2] != two_layer_) {
        Create(s.width, s.height, values[2]);
      }
    }
  }

  void Create(int w, int h, int32_t two_layer) {
    // Cleared first, so that each early return leaves Ready false.
    handle_ = nullptr;
    two_layer_ = two_layer;
    SVAC_DECODER_PARAM p{};
    p.width = w;
    p.height = h;
    p.two_layer = &two_layer_;
    if (SVAC_GetDecoderMemSize(&p) != SVAC_OK) {
      fprintf(stderr, "svacdec: cannot decode %dx%d\n", w, h);
      return;
    }
    // The decoder lives in this memory, whose size the call above filled in. block_ must not be
    // resized or freed while handle_ is in use.
    block_.assign(size_t(p.size), 0);
    p.buffer = block_.data();
    if (SVAC_CreateDecoder(&p, &handle_) != SVAC_OK || !picture_.Allocate(w, h) ||
        !base_.Allocate(w / 2, h / 2)) {
      handle_ = nullptr;
      return;
    }
    // A width of 0 means no decoder has been made yet, so the first size is not reported as a
    // change.
    if (width_ != 0 && (w != width_ || h != height_)) {
      fprintf(stderr, "svacdec: picture size changes to %dx%d\n", w, h);
    }
    width_ = w;
    height_ = h;
  }

  bool Ready() const { return handle_ != nullptr; }

  void PrintExt(const SVAC_DECODE_EXT_INFO& e, const SVAC_USER_DATA_BLOCK* blocks) const {
    // Called before the picture is written, so written() is the zero-based number of the picture
    // about to come out.
    fprintf(stderr, "picture %d: regions %d", output_.written(), e.region_count);
    // The full count is printed above, but at most 16 regions are read and listed.
    for (int i = 0; i < e.region_count && i < 16; ++i) {
      fprintf(stderr, " (%d,%d,%d,%d)", e.region[0][i], e.region[1][i], e.region[2][i],
              e.region[3][i]);
    }
    fprintf(stderr, ", time %02d:%02d:%02d.%d", e.hour, e.minute, e.second, e.fraction);
    if (e.year != 0 || e.month != 0 || e.day != 0) {
      fprintf(stderr, " date %d-%d-%d", e.year, e.month, e.day);
    }
    for (int i = 0; i < 3; ++i) {
      if (blocks[i].present == 0) continue;
      fprintf(stderr, ", user data 0x%02x:", blocks[i].sub_code);
      for (int k = 0; k < blocks[i].count; ++k) fprintf(stderr, " %02x", blocks[i].payload[k]);
    }
    fputc('\n', stderr);
  }

  // A reference, so the Options object must outlive the decoder.
  const Options& o_;
  FILE* out_ = nullptr;
  qv::tools::PictureOutput output_;
  bool header_written_ = false;
  std::vector<uint8_t> block_;
  void* handle_ = nullptr;
  // The decoder parameters take this field's address, and Inspect compares it with each new
  // header.
  int32_t two_layer_ = 0;
  // The stream's size from the last successful Create; the shown size below is that of the last
  // picture handed to the writer.
  int width_ = 0, height_ = 0;
  int shown_width_ = 0, shown_height_ = 0;
  PicturePlanes picture_, base_;
  // units_in_ and skipped_ count access units, while encrypted_ and authenticated_ count start
  // codes, several of which can fall in one access unit.
  uint64_t units_in_ = 0, damaged_ = 0, skipped_ = 0, encrypted_ = 0, authenticated_ = 0;
  uint32_t first_error_ = 0;
};

// The first unit header: a unit type of 1 to 9 with bits 7 and 6 clear (an
// H.264 unit has a reference bit there), or a sequence header with bit 6
// set as recorders mark it (0x5C, an unused type in H.264 and H.265).
bool LooksLikeSvac(const std::vector<uint8_t>& s) {
  // Skips up to three zeros, so start codes of three and four bytes both pass. 00 00 00 01 1C
  // stops at i = 3 and is accepted as type 7; 00 00 01 67, an H.264 parameter set, fails both
  // tests because bit 6 is set and the rest is not 0x1C.
  size_t i = 0;
  while (i < s.size() && i < 3 && s[i] == 0) ++i;
  if (i < 2 || i + 1 >= s.size() || s[i] != 1) return false;
  const uint8_t h = s[i + 1];
  const int type = (h >> 2) & 15;
  return ((h & 0xC0) == 0 && type >= 1 && type <= 9) || (h & 0xBF) == 0x1C;
}

// The SVAC frames of a container, one access unit each.
int DemuxFrames(const std::vector<uint8_t>& buf, uint32_t format, Decoder* dec,
                qv::tools::ProgressLine* progress) {
  DIZA_PARAM param{};
  param.system_format = format;
  param.video_codec = DIZA_CODEC_SVAC;
  void* demux = nullptr;
  if (DIZA_CreateHandle(&param, &demux) != 0) {
    fprintf(stderr, "svacdec: the input cannot be demuxed\n");
    return 2;
  }
  bool ok = true;
  size_t start = 0;
  // Takes one frame from the demuxer and decodes a copy of it. Once ok is false, no further unit
  // is decoded.
  auto take = [&]() {
    _DIZA_FRMAE_INFO f{};
    if (DIZA_OutputData(demux, &f) == 0 && f.media_type == DIZA_CODEC_SVAC && f.data != nullptr &&
        f.length > 0) {
      ok = ok && dec->Unit(std::vector<uint8_t>(f.data, f.data + f.length), nullptr);
    }
    progress->Tick((long long)start, (long long)buf.size(), uint64_t(dec->written()));
  };
  while (start < buf.size() && ok) {
    const uint32_t length = uint32_t(std::min<size_t>(buf.size() - start, 1 << 20));
    _DIZA_INPUT_DATA_ input{const_cast<uint8_t*>(buf.data()) + start, length, 0};
    const int32_t r = DIZA_InputData(demux, &input);
    // remain is what the demuxer did not consume: of 1048576 bytes with 1000000 left, start moves
    // on by 48576. Clamping it to length keeps the subtraction from wrapping.
    start += length - (input.remain <= length ? input.remain : length);
    if (r == 0) {
      take();
      continue;
    }
    // No frame and no byte consumed means the same call would repeat forever, so feeding stops.
    if (input.remain == length) break;
  }
  // Drains the frames still held at the end of input. The cap ends the loop even if the demuxer
  // keeps reporting success.
  for (int i = 0; i < 4096 && ok; ++i) {
    _DIZA_INPUT_DATA_ flush{nullptr, DIZA_FLUSH_LENGTH, 0};
    if (DIZA_InputData(demux, &flush) != 0) break;
    take();
  }
  DIZA_DestoryHandle(demux);
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Requested help goes to standard output with status 0; a usage error prints the same text to
  // standard error.
  if (const int r = ParseArgs(argc, argv, &o); r != 0) {
    if (r < 0) {
      Help(stdout);
      return 0;
    }
    Help(stderr);
    return 2;
  }
  FILE* in = o.io.input == "-" ? stdin : fopen(o.io.input.c_str(), "rb");
  if (in == nullptr) {
    fprintf(stderr, "svacdec: cannot read %s\n", o.io.input.c_str());
    return 2;
  }
  std::vector<uint8_t> buf;
  for (uint8_t chunk[65536];;) {
    const size_t n = fread(chunk, 1, sizeof chunk, in);
    buf.insert(buf.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  // A short read ends the loop at end of file and on error alike; this tells them apart, and must
  // be asked before the file is closed.
  const bool read_error = ferror(in) != 0;
  if (in != stdin) fclose(in);
  if (read_error) {
    fprintf(stderr, "svacdec: cannot read %s\n", o.io.input.c_str());
    return 2;
  }
  Decoder dec(o);
  // Opened only after the input has been read, since opening truncates an existing output file.
  if (!dec.Open(o.io.output)) return 2;
  const double begin = qv::tools::MonotonicSeconds();
  // Progress also shows unasked when standard error is a terminal; --quiet overrides both.
  qv::tools::ProgressLine progress("svacdec",
                                   (o.io.progress || isatty(STDERR_FILENO)) && !o.io.quiet);
  int status = 0;
  // A named format always wins; the first bytes are examined only when none was given.
  if (o.io.container == "es" || (o.io.container.empty() && LooksLikeSvac(buf))) {
    AccessUnits units(buf);
    std::vector<uint8_t> au;
    while (status == 0 && units.Next(&au)) {
      if (!dec.Unit(au, &units)) status = 2;
      progress.Tick(-1, -1, uint64_t(dec.written()));
    }
  } else {
    uint32_t vcodec = 0;
    std::string why;
    const uint32_t format = o.io.container.empty() ? qv::tools::Detect(buf, &vcodec, &why)
                                                   : qv::tools::FormatCode(o.io.container);
    if (format == qv::tools::kUnknownFormat) {
      fprintf(stderr, "svacdec: cannot tell the format (%s); name it with --format\n", why.c_str());
      return 2;
    }
    status = DemuxFrames(buf, format, &dec, &progress);
  }
  if (!o.io.quiet) dec.Summary(qv::tools::MonotonicSeconds() - begin);
  // An output failure or an empty result outranks damage, so 1 is returned only when at least one
  // picture was written.
  if (status != 0 || dec.written() == 0) return 2;
  return dec.damaged() > 0 ? 1 : 0;
}
