// media_codec: one codec or post-processing module of the format conversion
// per call, on files: video and audio decoding, scaling and resampling.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fc_venc.h"
#include "tools/common/avc_stamps.h"
#include "tools/common/hevc_stamps.h"
#include "tools/common/tool_args.h"
#include "tools/common/tool_io.h"
#include "vek_resample.h"
#include "vudevu_adecode.h"
#include "vudevu_aencode.h"
#include "vudevu_media_data.h"
#include "vudevu_media_extractor.h"
#include "vudevu_postproc.h"
#include "vudevu_result.h"
#include "vudevu_vdecode.h"
#include "vudevu_vencode.h"

namespace {

using namespace VudevU;

constexpr const char* kTool = "media_codec";

void Usage(FILE* f) {
  fprintf(f,
          "usage: media_codec COMMAND -i IN -o OUT [options] [--progress] [--quiet]\n"
          "  vdecode  -i IN.264|IN.265 -o OUT.yuv      pictures in display order, I420\n"
          "  vencode  -s WxH --fps F --kbps N [--codec h264|mjpeg] [--engine sw|openh264]\n"
          "           [--gop N] [--watermark FILE]     I420 frames to H.264 or MJPEG\n"
          "  adecode  --codec aac|mp2|alaw|ulaw|g726|g7221 [--rate HZ] [--channels N]\n"
          "           [--bitrate BPS]                  to s16le PCM\n"
          "  aencode  --codec aac|mp2|alaw|ulaw|g726|g7221 --rate HZ --channels N\n"
          "           [--bitrate BPS]                  s16le PCM to frames back to back\n"
          "  scale    -s WxH --to WxH                  I420 frames, bilinear (or the\n"
          "                                            downsampler when it applies)\n"
          "  crop     -s WxH --rect X,Y,W,H            I420 frames\n"
          "  overlay  -s WxH --text T --font FILE --size PX --at X,Y [--color RRGGBB]\n"
          "           [--alpha A]                      text drawn into I420 frames\n"
          "  resample --from HZ --to HZ --channels N   s16le PCM, each channel alone\n"
          "exit: 0 all done, 1 some input refused (the rest written), 2 usage or file error\n");
}

struct Options {
  std::string command, input, output;
  bool progress = false, quiet = false;
  // Keyed by the flag with its dashes. The text is kept raw and each command parses what it uses;
  // a flag given twice keeps its last value, and one the command does not use is ignored.
  std::map<std::string, std::string> values;
};

// A new flag with a value has to be listed here, or Parse refuses it before its command sees it.
bool TakesValue(const std::string& flag) {
  static const char* kValued[] = {"--codec", "--rate",      "--channels", "--bitrate", "-s",
                                  "--to",    "--from",      "--fps",      "--kbps",    "--engine",
                                  "--gop",   "--watermark", "--rect",     "--text",    "--font",
                                  "--size",  "--at",        "--color",    "--alpha"};
  for (const char* v : kValued)
    if (flag == v) return true;
  return false;
}

// Returns 0 when the command can run, -1 when help was asked for and 2 for a usage error; main
// turns these into the exit code. The command's name is not checked here.
int Parse(int argc, char** argv, Options* o) {
  if (argc < 2) return 2;
  o->command = argv[1];
  if (o->command == "--help" || o->command == "-h") return -1;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return -1;
    if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if ((a == "-i" || a == "-o" || TakesValue(a)) && i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like, so "-o -" works. A flag in
      // last place fails the i + 1 < argc test and falls through to the error.
      const std::string v = argv[++i];
      if (a == "-i")
        o->input = v;
      else if (a == "-o")
        o->output = v;
      else
        o->values[a] = v;
    } else {
      fprintf(stderr, "%s: unknown or incomplete option %s\n", kTool, a.c_str());
      return 2;
    }
  }
  if (o->input.empty() || o->output.empty()) {
    fprintf(stderr, "%s: -i and -o are needed\n", kTool);
    return 2;
  }
  return 0;
}

// An absent optional flag returns true and leaves *out untouched, so callers set their default
// before the call. Failures print their own message here; the caller just returns 2.
bool Number(const Options& o, const char* flag, unsigned long max, unsigned long* out,
            bool required = true) {
  auto it = o.values.find(flag);
  if (it == o.values.end()) {
    if (required) fprintf(stderr, "%s: %s is needed\n", kTool, flag);
    return !required;
  }
  if (!qv::tools::ParseUint(it->second.c_str(), max, out)) {
    fprintf(stderr, "%s: bad value for %s: %s\n", kTool, flag, it->second.c_str());
    return false;
  }
  return true;
}

bool Size(const Options& o, const char* flag, uint32_t* w, uint32_t* h) {
  auto it = o.values.find(flag);
  unsigned long a = 0, b = 0;
  if (it == o.values.end()) {
    fprintf(stderr, "%s: %s WxH is needed\n", kTool, flag);
    return false;
  }
  const size_t x = it->second.find('x');
  // "640x480" is cut at the first x into 640 and 480. Sides run from 1 to 16384, so the frame
  // sizes computed from them are not zero, which RunFrames depends on.
  if (x == std::string::npos || !qv::tools::ParseUint(it->second.substr(0, x).c_str(), 16384, &a) ||
      !qv::tools::ParseUint(it->second.substr(x + 1).c_str(), 16384, &b) || a == 0 || b == 0) {
    fprintf(stderr, "%s: bad size for %s: %s\n", kTool, flag, it->second.c_str());
    return false;
  }
  *w = static_cast<uint32_t>(a);
  *h = static_cast<uint32_t>(b);
  return true;
}

// A failed write is remembered in ok_ and reported once by Close, so commands may ignore the
// result of Write but not that of Close. The path "-" means standard output.
class Output {
 public:
  bool Open(const std::string& path) {
    f_ = path == "-" ? stdout : fopen(path.c_str(), "wb");
    if (f_ == nullptr) fprintf(stderr, "%s: cannot write %s\n", kTool, path.c_str());
    return f_ != nullptr;
  }
  bool Write(const void* data, size_t n) {
    if (n != 0 && fwrite(data, 1, n, f_) != n) ok_ = false;
    bytes_ += n;
    return ok_;
  }
  bool Close() {
    // fclose writes out what is still buffered, so a full disk may show up as late as here.
    // Standard output is flushed for the same reason but left open.
    if (f_ != nullptr && f_ != stdout && fclose(f_) != 0) ok_ = false;
    if (f_ == stdout && fflush(f_) != 0) ok_ = false;
    f_ = nullptr;
    if (!ok_) fprintf(stderr, "%s: writing the output failed\n", kTool);
    return ok_;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  FILE* f_ = nullptr;
  bool ok_ = true;
  uint64_t bytes_ = 0;
};

// One line a second on stderr with --progress or on a terminal.
class Progress {
 public:
  explicit Progress(const Options& o) : on_(o.progress || isatty(2)) {}
  void Tick(const char* what, uint64_t n) {
    if (!on_) return;
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // A line is printed when the clock's second has changed, which lets callers tick on each
    // packet or frame. The monotonic clock is not moved by changes of the system's date.
    if (t.tv_sec == last_) return;
    last_ = t.tv_sec;
    fprintf(stderr, "%s: %llu %s\n", kTool, static_cast<unsigned long long>(n), what);
  }

 private:
  bool on_;
  time_t last_ = 0;
};

// ---- vdecode ----

class PictureWriter : public CVDecodeListener {
 public:
  explicit PictureWriter(Output* out) : out_(out) {}
  void OnDecErrorDetect(int) override { ++errors; }
  void OnDecEndDetct() override {}
  void OnDecodedDataOutput(_VDECODE_OUTPUT_INFO_* info, _PACKET_INFO_*) override {
    const _DECODEDDATA_INFO_& d = info->stData[0];
    // A picture that is null, in another format or shorter than its size needs is dropped without
    // being counted.
    if (d.pData == nullptr || d.nDataType != DD_YV12) return;
    const size_t y = size_t{d.nWidth} * d.nHeight, c = y / 4;
    if (d.nDataLen < y + 2 * c) return;
    out_->Write(d.pData, y);
    // YV12 stores V before U while I420 wants U first, so the second chroma plane is written
    // first. For 640x480, y is 307200 and c 76800: U is read at offset 384000, V at 307200.
    out_->Write(d.pData + y + c, c);  // U
    out_->Write(d.pData + y, c);      // V
    width = d.nWidth;
    height = d.nHeight;
    ++pictures;
  }
  int errors = 0, pictures = 0;
  uint32_t width = 0, height = 0;

 private:
  Output* out_;
};

// The codec of a bare stream from its first slice or parameter set.
uint32_t StreamCodec(const std::vector<uint8_t>& b) {
  // Looks for the start code 00 00 01 within the first 64 KiB; the bound i + 4 keeps the header
  // byte after it inside the buffer. The result is 5 for H.265, 0x100 for H.264 and 0 when neither
  // is recognised.
  for (size_t i = 0; i + 4 < b.size() && i < 65536; ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const uint8_t h = b[i + 3];
    // The same byte is read both ways: H.264 keeps its unit type in the low 5 bits, H.265 in the 6
    // bits above the lowest. 0x67 gives an H.264 type of 7, a sequence parameter set; 0x40 gives
    // an H.265 type of 32, a video parameter set. Units that fit neither test are passed over.
    const uint8_t avc = h & 0x1F, hevc = (h >> 1) & 0x3F;
    if ((h & 0x80) == 0 && (hevc == 32 || hevc == 33) && (avc != 7 && avc != 8)) return 5;
    if (avc == 7 || avc == 8 || avc == 5 || avc == 1) return 0x100;
  }
  return 0;
}

int VDecode(const Options& o) {
  std::vector<uint8_t> bytes;
  if (!qv::tools::ReadInput(kTool, o.input, &bytes)) return 2;
  // Found before the output is opened, so a file of another kind does not empty an existing
  // output. The value also goes into the header, filters the packets and selects the stamp
  // counter.
  const uint32_t codec = StreamCodec(bytes);
  if (codec == 0) {
    fprintf(stderr, "%s: %s is no H.264 or H.265 elementary stream\n", kTool, o.input.c_str());
    return 2;
  }
  Output out;
  if (!out.Open(o.output)) return 2;
  // The bytes not listed are zero. The codec goes into bytes 10 and 11, low byte first: 0x100
  // becomes 00 01.
  unsigned char header[40] = {'I',
                              'M',
                              'Q',
                              'Z',
                              1,
                              1,
                              0,
                              0,
                              0,
                              0,
                              static_cast<unsigned char>(codec & 0xFF),
                              static_cast<unsigned char>(codec >> 8)};
  _HEAD_INFO_ head{ME_HEAD_MEDIAHDR, header, 40, 0};
  void* me = MediaExtractor_New(&head);
  CSafeMediaData buffer;
  buffer.SetBufSize(CSafeMediaData::kMaxSize);
  PictureWriter writer(&out);
  void* dec = MediaVDecode_New();
  _VDECODE_CONFIGPARA_ config{};
  config.nCropOutput = 1;
  config.pListener = &writer;
  if (me == nullptr || dec == nullptr || MediaExtractor_SetDataSource(me, &buffer, 0) != MX_OK ||
      MediaVDecode_SetConfig(dec, &config) != MX_OK) {
    fprintf(stderr, "%s: cannot set up the decoder\n", kTool);
    MediaVDecode_Delete(dec);
    if (me) MediaExtractor_Delete(me);
    return 2;
  }
  qv::tools::AvcStamps stamps;
  qv::tools::HevcStamps hevc_stamps;
  Progress progress(o);
  int packets = 0, refused = 0;
  _VDECODE_OUTPUT_INFO_ info{};
  // Pulls packets until the extractor asks for more or has none, and decodes each at once; the
  // pictures arrive through the listener. With end set, each request carries the length
  // 0xFFFFFFFF, used after the last input.
  auto take = [&](bool end) {
    // Counts failures in a row: a good packet sets it back to 0, and 1000 of them end the loop, so
    // an extractor that keeps failing cannot hold it for ever.
    for (int failures = 0; failures < 1000;) {
      _PACKET_INFO_ p{};
      if (end) p.nDataLen = 0xFFFFFFFFu;
      const int r = MediaExtractor_GetOnePacket(me, &p);
      if (r == MX_E_NEEDMORE || r == MX_E_NODATA) return;
      if (r != MX_OK) {
        ++failures;
        continue;
      }
      failures = 0;
      if (p.pData == nullptr || p.nDataLen == 0 || p.nCodec != codec) continue;
      // The extractor numbers bare frames in decoding order; the decoder
      // puts pictures out by stamp.
      p.stVideo.nTimeStamp =
          static_cast<uint32_t>(codec == 0x100 ? stamps.Next(p.pData, p.nDataLen)
                                               : hevc_stamps.Next(p.pData, p.nDataLen));
      ++packets;
      const int d = MediaVDecode_DecodeFrame(dec, &p, &info);
      if (d != MX_OK) ++refused;
      progress.Tick("pictures", writer.pictures);
    }
  };
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min<size_t>(65536, bytes.size() - at);
    // When the buffer does not take the piece, the waiting packets are taken out and the same
    // piece is offered once more; at moves on after it was accepted. A second refusal ends the
    // feeding, but what is already buffered is still decoded below.
    if (buffer.InputData(bytes.data() + at, static_cast<uint32_t>(n)) != MX_OK) {
      take(false);
      if (buffer.InputData(bytes.data() + at, static_cast<uint32_t>(n)) != MX_OK) {
        fprintf(stderr, "%s: the input buffer overflowed at byte %zu\n", kTool, at);
        ++refused;
        break;
      }
    }
    at += n;
    take(false);
  }
  take(true);
  // A packet with a codec but no data asks the decoder for the pictures it still holds. This has
  // to come before the decoder is deleted and before the output is closed, as the listener writes
  // to it.
  _PACKET_INFO_ drain{};
  drain.nCodec = codec;
  const int drained = MediaVDecode_DecodeFrame(dec, &drain, &info);
  MediaVDecode_Delete(dec);
  MediaExtractor_Delete(me);
  const bool written = out.Close();
  if (!o.quiet) {
    fprintf(stderr, "%s: vdecode %s, %d packets, %d pictures %ux%u, %d refused, %d decode errors\n",
            kTool, codec == 5 ? "H.265" : "H.264", packets, writer.pictures, writer.width,
            writer.height, refused, writer.errors);
  }
  if (!written) return 2;
  return refused || writer.errors || drained != MX_OK ? 1 : 0;
}

// ---- adecode ----

struct AudioCodec {
  const char* name;
  uint32_t code;
};
// ADecode and AEncode compare against these codes by value, so a change here has to be carried
// into their alaw and ulaw tests and the default bit rates.
const AudioCodec kAudioCodecs[] = {{"aac", 0x2001},  {"mp2", 0x2000},  {"alaw", 0x7111},
                                   {"ulaw", 0x7110}, {"g726", 0x7262}, {"g7221", 0x7221}};

bool CodecOf(const Options& o, uint32_t* code) {
  auto it = o.values.find("--codec");
  if (it != o.values.end()) {
    for (const AudioCodec& c : kAudioCodecs) {
      if (it->second == c.name) {
        *code = c.code;
        return true;
      }
    }
  }
  fprintf(stderr, "%s: --codec aac|mp2|alaw|ulaw|g726|g7221 is needed\n", kTool);
  return false;
}

int ADecode(const Options& o) {
  uint32_t code = 0;
  unsigned long rate = 0, channels = 0, bitrate = 0;
  if (!CodecOf(o, &code) || !Number(o, "--rate", 192000, &rate, false) ||
      !Number(o, "--channels", 8, &channels, false) ||
      !Number(o, "--bitrate", 1000000, &bitrate, false))
    return 2;
  std::vector<uint8_t> bytes;
  if (!qv::tools::ReadInput(kTool, o.input, &bytes)) return 2;
  Output out;
  if (!out.Open(o.output)) return 2;
  void* dec = MediaADecode_New();
  if (dec == nullptr) return 2;
  Progress progress(o);
  int calls = 0, refused = 0;
  uint32_t out_rate = 0, out_channels = 0;
  // alaw and ulaw have one byte a sample and no frames, so the data can be cut anywhere, here into
  // pieces of 1024 bytes, and a good call counts as using all it was given. For the other codecs
  // the decoder gets up to 1 MiB and reports through used how far it read.
  const bool g711 = code == 0x7110 || code == 0x7111;
  for (size_t at = 0; at < bytes.size();) {
    _PACKET_INFO_ p{};
    p.nCodec = code;
    p.pData = bytes.data() + at;
    p.stAudio.nSampleRate = static_cast<uint32_t>(rate);
    p.stAudio.nChannels = static_cast<uint16_t>(channels);
    p.stAudio.nBitRate = static_cast<uint32_t>(bitrate);
    _DECODEDDATA_INFO_ d{};
    int r;
    uint32_t used = 0;
    if (g711) {
      p.nDataLen = static_cast<uint32_t>(std::min<size_t>(1024, bytes.size() - at));
      r = MediaADecode_DecodeFrame(dec, &p, &d);
      used = p.nDataLen;
    } else {
      p.nDataLen = static_cast<uint32_t>(std::min<size_t>(1 << 20, bytes.size() - at));
      r = MediaADecode_DecodeFrameRaw(dec, &p, &d, &used);
    }
    ++calls;
    // A call that uses nothing counts as refused even when it returns MX_OK, since at would
    // otherwise stand still and the loop would not end.
    if (r != MX_OK || used == 0) {
      if (r == MX_E_SUPPORT || r == MX_E_MEMORY) {
        fprintf(stderr, "%s: the decoder refused the codec (%d)\n", kTool, r);
        MediaADecode_Delete(dec);
        out.Close();
        return 2;
      }
      ++refused;  // a damaged frame: skip a byte and look again
      at += 1;
      continue;
    }
    out.Write(d.pData, d.nDataLen);
    // For audio the width field carries the channels and the height field the sample rate; AEncode
    // fills them in the same way.
    out_channels = d.nWidth;
    out_rate = d.nHeight;
    at += used;
    progress.Tick("bytes of PCM", out.bytes());
  }
  MediaADecode_Delete(dec);
  const bool written = out.Close();
  if (!o.quiet) {
    fprintf(stderr, "%s: adecode %llu bytes of PCM (%u Hz, %u channels) in %d calls, %d refused\n",
            kTool, static_cast<unsigned long long>(out.bytes()), out_rate, out_channels, calls,
            refused);
  }
  if (!written) return 2;
  return refused ? 1 : 0;
}

// ---- scale, crop, overlay: I420 frames through the post-processor ----

// Reads I420 frames of `in_size` bytes, hands each to `step` and writes what
// it leaves in `out`; counts the frames and the refused ones.
struct FrameLoop {
  int frames = 0, refused = 0;
  bool partial = false;
};

// Returns 0, or 2 when a file cannot be opened or written. in_size must not be 0: fread would then
// return 0, equal to in_size, and the loop would not end. A step has to fill dst completely on
// MX_OK, because the buffer is reused from frame to frame.
int RunFrames(const Options& o, size_t in_size, size_t out_size,
              const std::function<int(std::vector<uint8_t>&, std::vector<uint8_t>&)>& step,
              FrameLoop* loop) {
  FILE* in = o.input == "-" ? stdin : fopen(o.input.c_str(), "rb");
  if (in == nullptr) {
    fprintf(stderr, "%s: cannot read %s\n", kTool, o.input.c_str());
    return 2;
  }
  Output out;
  if (!out.Open(o.output)) {
    if (in != stdin) fclose(in);
    return 2;
  }
  std::vector<uint8_t> src(in_size), dst(out_size);
  Progress progress(o);
  size_t got;
  while ((got = fread(src.data(), 1, in_size, in)) == in_size) {
    const int r = step(src, dst);
    if (r == MX_OK) {
      out.Write(dst.data(), out_size);
    } else {
      // A refused frame is left out of the output, so later frames move up by one. The first
      // refusal is printed; the others show in the count alone.
      ++loop->refused;
      if (loop->refused == 1)
        fprintf(stderr, "%s: frame %d refused (%d)\n", kTool, loop->frames, r);
    }
    ++loop->frames;
    progress.Tick("frames", loop->frames);
  }
  // got is below in_size here; anything but 0 is the start of an unfinished frame, which is not
  // processed but makes Finish return 1.
  loop->partial = got != 0 || ferror(in);
  if (in != stdin) fclose(in);
  return out.Close() ? 0 : 2;
}

// The result points into b and owns nothing, so b must neither be resized nor destroyed while it
// is used.
_DECODEDDATA_INFO_ I420(std::vector<uint8_t>& b, uint32_t w, uint32_t h) {
  _DECODEDDATA_INFO_ d{};
  d.nDataType = DD_I420;
  d.pData = b.data();
  d.nDataLen = static_cast<uint32_t>(b.size());
  d.nWidth = w;
  d.nHeight = h;
  return d;
}

bool NumberList(const Options& o, const char* flag, int count, unsigned long* v) {
  auto it = o.values.find(flag);
  if (it == o.values.end()) {
    fprintf(stderr, "%s: %s is needed\n", kTool, flag);
    return false;
  }
  std::string rest = it->second;
  for (int i = 0; i < count; ++i) {
    const size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    // Exactly count numbers are accepted: a comma must follow each but the last. With count 4,
    // "1,2" fails at the 2, which lacks a comma, and "1,2,3,4,5" at the 4, which has one.
    if (!qv::tools::ParseUint(item.c_str(), 65535, &v[i]) ||
        (i + 1 < count) == (comma == std::string::npos)) {
      fprintf(stderr, "%s: bad value for %s: %s\n", kTool, flag, it->second.c_str());
      return false;
    }
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return true;
}

// written is RunFrames' result, 0 for success; a file error outranks refused or unfinished frames.
int Finish(const Options& o, int written, const FrameLoop& loop, const std::string& what) {
  if (!o.quiet)
    fprintf(stderr, "%s: %s, %d frames, %d refused\n", kTool, what.c_str(), loop.frames,
            loop.refused);
  if (written != 0) return 2;
  return loop.refused || loop.partial ? 1 : 0;
}

int Scale(const Options& o) {
  uint32_t sw, sh, tw, th;
  if (!Size(o, "-s", &sw, &sh) || !Size(o, "--to", &tw, &th)) return 2;
  // Each chroma plane has half the width and height, which odd sides would not divide evenly; the
  // buffers below count on w * h * 3 / 2 bytes.
  if (sw % 2 || sh % 2 || tw % 2 || th % 2) {
    fprintf(stderr, "%s: 4:2:0 sizes must be even\n", kTool);
    return 2;
  }
  void* pp = MediaPostProc_New();
  FrameLoop loop;
  const int w = RunFrames(
      o, size_t{sw} * sh * 3 / 2, size_t{tw} * th * 3 / 2,
      [&](std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
        _DECODEDDATA_INFO_ in = I420(a, sw, sh), out = I420(b, tw, th);
        return MediaPostProc_YUVResample(pp, &in, &out);
      },
      &loop);
  MediaPostProc_Delete(pp);
  char what[96];
  snprintf(what, sizeof what, "scale %ux%u -> %ux%u", sw, sh, tw, th);
  return Finish(o, w, loop, what);
}

int Crop(const Options& o) {
  uint32_t sw, sh;
  unsigned long r[4];
  if (!Size(o, "-s", &sw, &sh) || !NumberList(o, "--rect", 4, r)) return 2;
  const uint32_t tw = uint32_t(r[2]), th = uint32_t(r[3]);
  if (tw == 0 || th == 0) return 2;
  void* pp = MediaPostProc_New();
  FrameLoop loop;
  const int w = RunFrames(
      o, size_t{sw} * sh * 3 / 2, size_t{tw} * th * 3 / 2,
      [&](std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
        _DECODEDDATA_INFO_ in = I420(a, sw, sh), out = I420(b, tw, th);
        return MediaPostProc_YUVClip(pp, &in, uint32_t(r[0]), uint32_t(r[1]), &out);
      },
      &loop);
  MediaPostProc_Delete(pp);
  char what[96];
  snprintf(what, sizeof what, "crop %ux%u at %lu,%lu of %ux%u", tw, th, r[0], r[1], sw, sh);
  return Finish(o, w, loop, what);
}

// UTF-8 to UTF-32; false for a malformed text.
bool Utf32(const std::string& s, std::vector<uint32_t>* out) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    // The length comes from the leading bits: 0xE2 shifted right by 4 is 14, so 3 bytes. A stray
    // continuation byte such as 0x80 matches nothing and gives 0; a character cut off by the end
    // of the text fails too.
    const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // 0x7F >> n keeps the payload of the lead byte. For E2 82 AC that is 2, then (2 << 6) | 2 =
    // 0x82 and (0x82 << 6) | 0x2C = 0x20AC, the euro sign.
    uint32_t v = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      const uint8_t d = static_cast<uint8_t>(s[i + k]);
      if ((d >> 6) != 2) return false;
      v = (v << 6) | (d & 0x3F);
    }
    out->push_back(v);
    i += n;
  }
  return true;
}

int Overlay(const Options& o) {
  uint32_t sw, sh;
  unsigned long at[2], size = 0;
  if (!Size(o, "-s", &sw, &sh) || !NumberList(o, "--at", 2, at) ||
      !Number(o, "--size", 1024, &size))
    return 2;
  auto text = o.values.find("--text"), font = o.values.find("--font");
  if (text == o.values.end() || font == o.values.end() || font->second.size() > 255) {
    fprintf(stderr, "%s: --text and --font (a path of at most 255 bytes) are needed\n", kTool);
    return 2;
  }
  std::vector<uint32_t> chars;
  if (!Utf32(text->second, &chars)) {
    fprintf(stderr, "%s: --text is not UTF-8\n", kTool);
    return 2;
  }
  // Longer text is cut, not refused. The copy below takes no terminator along; the zeros come from
  // line{}, as for the font path.
  if (chars.size() > 127) chars.resize(127);
  uint32_t rgb = 0xFFFFFF;
  if (auto c = o.values.find("--color"); c != o.values.end()) {
    char* end = nullptr;
    rgb = static_cast<uint32_t>(strtoul(c->second.c_str(), &end, 16));
    if (c->second.size() != 6 || *end != '\0') {
      fprintf(stderr, "%s: --color takes RRGGBB\n", kTool);
      return 2;
    }
  }
  float alpha = 1.0f;
  if (auto a = o.values.find("--alpha"); a != o.values.end()) {
    char* end = nullptr;
    alpha = strtof(a->second.c_str(), &end);
    // Written as a negated range so that NaN, which strtof accepts, is refused as well.
    if (*end != '\0' || !(alpha >= 0.0f && alpha <= 1.0f)) {
      fprintf(stderr, "%s: --alpha takes 0..1\n", kTool);
      return 2;
    }
  }
  _MPP_TEXT_LINE_ line{};
  line.nX = uint32_t(at[0]);
  line.nY = uint32_t(at[1]);
  memcpy(line.szText, chars.data(), chars.size() * 4);
  line.nRed = uint8_t(rgb >> 16);
  line.nGreen = uint8_t(rgb >> 8);
  line.nBlue = uint8_t(rgb);
  line.fAlpha = alpha;
  line.nTextSize = uint32_t(size);
  memcpy(line.szFontPath, font->second.c_str(), font->second.size());
  _MPP_POS_INFO_ request{&line, 1, 0};
  void* pp = MediaPostProc_New();
  FrameLoop loop;
  const size_t bytes = size_t{sw} * sh * 3 / 2;
  const int w = RunFrames(
      o, bytes, bytes,
      [&](std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
        _DECODEDDATA_INFO_ pic = I420(a, sw, sh);
        const int r = MediaPostProc_OverlayText(pp, &pic, &request);
        // The text is drawn into the input picture itself, so the result is copied into the buffer
        // RunFrames writes out.
        b = a;
        return r;
      },
      &loop);
  MediaPostProc_Delete(pp);
  return Finish(o, w, loop, "overlay");
}

// ---- vencode ----

int VEncode(const Options& o) {
  uint32_t w, h;
  unsigned long kbps = 0, gop = 0;
  if (!Size(o, "-s", &w, &h) || !Number(o, "--kbps", 16777, &kbps) ||
      !Number(o, "--gop", 100000, &gop, false))
    return 2;
  auto fps_it = o.values.find("--fps");
  char* end = nullptr;
  const float fps = fps_it == o.values.end() ? 0 : strtof(fps_it->second.c_str(), &end);
  // end is set when the flag was given; the test for a missing flag comes first and keeps the null
  // pointer from being read. The negated range refuses NaN too.
  if (fps_it == o.values.end() || *end != '\0' || !(fps > 0 && fps <= 240)) {
    fprintf(stderr, "%s: --fps F is needed (0 < F <= 240)\n", kTool);
    return 2;
  }
  const std::string codec = o.values.count("--codec") ? o.values.at("--codec") : "h264";
  const std::string engine = o.values.count("--engine") ? o.values.at("--engine") : "sw";
  if ((codec != "h264" && codec != "mjpeg") || (engine != "sw" && engine != "openh264") ||
      (engine == "openh264" && codec != "h264")) {
    fprintf(stderr, "%s: --codec h264|mjpeg, --engine sw|openh264 (H.264 only)\n", kTool);
    return 2;
  }
  std::vector<uint8_t> watermark;
  if (auto m = o.values.find("--watermark"); m != o.values.end()) {
    if (codec != "mjpeg") {
      fprintf(stderr, "%s: --watermark is for MJPEG\n", kTool);
      return 2;
    }
    if (!qv::tools::ReadInput(kTool, m->second, &watermark)) return 2;
  }
  // Handed over by address and read again for the summary, which thus reports the engine that the
  // call left there.
  int capability = engine == "openh264" ? kEncodeOpenH264 : kEncodeSoftware;
  const FC_VENC_TARGET target{codec == "h264" ? 0x100u : 4u, w, h, fps, uint32_t(kbps)};
  VideoEncoderBase* encoder = nullptr;
  void* jpeg = nullptr;
  // Exactly one of encoder and jpeg is set after this branch, and the step uses that to choose its
  // path. An empty watermark file counts as no watermark.
  if (watermark.empty()) {
    const uint32_t r =
        FC_CreateVideoEncoder(&capability, target, DD_I420, nullptr, uint32_t(gop), &encoder);
    if (r != 0) {
      fprintf(stderr, "%s: the %s encoder refused the settings (0x%08x)\n", kTool, engine.c_str(),
              r);
      return 2;
    }
  } else {
    // The watermark block goes through the encode front directly.
    _VENCODE_INITPARAM_ init{4, w, h, DD_I420};
    _VENCODE_CONFIGPARA_ config{fps, 0, 0, 80, 0, 0};
    jpeg = MediaVEncode_New(&init);
    if (jpeg == nullptr || MediaVEncode_SetConfig(jpeg, &config) != MX_OK) {
      fprintf(stderr, "%s: the MJPEG encoder refused the settings\n", kTool);
      MediaVEncode_Delete(jpeg);
      return 2;
    }
  }
  uint64_t bytes_out = 0;
  FrameLoop loop;
  Output* sink = nullptr;
  const size_t frame = size_t{w} * h * 3 / 2;
  // The encoders write access units of their own size: written here directly.
  Output out;
  if (!out.Open(o.output)) {
    delete encoder;
    MediaVEncode_Delete(jpeg);
    return 2;
  }
  sink = &out;
  Options reading = o;
  // RunFrames opens and closes an output of its own. With out_size 0 it writes nothing, but given
  // the real path it would open and empty the file a second time while sink is in use.
  reading.output = "/dev/null";
  const int rr = RunFrames(
      reading, frame, 0,
      [&](std::vector<uint8_t>& a, std::vector<uint8_t>&) -> int {
        if (jpeg != nullptr) {
          _VENCODE_INTPUT_INFO_ in{DD_I420, a.data(),         uint32_t(a.size()),        w,
                                   h,       watermark.data(), uint32_t(watermark.size())};
          unsigned char* data = nullptr;
          uint32_t length = 0;
          const int r = MediaVEncode_EncodeFrame(jpeg, &in, &data, &length);
          if (r == MX_OK) sink->Write(data, length), bytes_out += length;
          return r;
        }
        _DECODEDDATA_INFO_ pic = I420(a, w, h);
        _VENC_BUFF_ buf{};
        const uint32_t r = encoder->EncodeFrame(&pic, &buf, nullptr, 0);
        // Any failure becomes one MX code, since RunFrames compares with MX_OK; the encoder's own
        // code is not printed.
        if (r != 0) return MX_E_INPUT;
        for (uint32_t k = 0; k < buf.nCount; ++k) {
          sink->Write(buf.pBuf[k], buf.nLen[k]);
          bytes_out += buf.nLen[k];
        }
        return MX_OK;
      },
      &loop);
  delete encoder;
  MediaVEncode_Delete(jpeg);
  const bool written = out.Close();
  char what[160];
  snprintf(what, sizeof what, "vencode %s (%s) %ux%u, %llu bytes", codec.c_str(),
           capability == kEncodeOpenH264 ? "openh264" : "sw", w, h,
           static_cast<unsigned long long>(bytes_out));
  return Finish(o, rr != 0 || !written ? 2 : 0, loop, what);
}

// ---- aencode ----

int AEncode(const Options& o) {
  uint32_t code = 0;
  unsigned long rate = 0, channels = 0, bitrate = 0;
  if (!CodecOf(o, &code) || !Number(o, "--rate", 192000, &rate) ||
      !Number(o, "--channels", 8, &channels) || !Number(o, "--bitrate", 1000000, &bitrate, false))
    return 2;
  if (!o.values.count("--bitrate")) {
    bitrate = code == 0x7110 || code == 0x7111   ? 64000
              : code == 0x7221 || code == 0x7262 ? 16000
                                                 : 128000;
  }
  _AENCODE_INITPARAM_ init{code, uint32_t(channels), uint32_t(rate), uint32_t(bitrate)};
  void* enc = MediaAEncode_New(&init);
  if (enc == nullptr) {
    fprintf(stderr, "%s: the encoder refused %lu Hz, %lu channels, %lu bit/s\n", kTool, rate,
            channels, bitrate);
    return 2;
  }
  std::vector<uint8_t> bytes;
  if (!qv::tools::ReadInput(kTool, o.input, &bytes)) {
    MediaAEncode_Delete(enc);
    return 2;
  }
  Output out;
  if (!out.Open(o.output)) {
    MediaAEncode_Delete(enc);
    return 2;
  }
  int frames = 0, refused = 0;
  Progress progress(o);
  // Blocks well below 14 frames of any codec, so nothing waits beyond one call.
  const size_t block = 4096 - 4096 % (2 * channels);
  auto take = [&](const _AENCODE_OUTPUT_INFO_& info) {
    for (uint32_t i = 0; i < info.nFrameCount; ++i) out.Write(info.pFrame[i], info.nFrameLen[i]);
    frames += static_cast<int>(info.nFrameCount);
  };
  for (size_t at = 0; at < bytes.size(); at += block) {
    const size_t n = std::min(block, bytes.size() - at);
    _DECODEDDATA_INFO_ pcm{};
    pcm.nDataType = DD_PCM16;
    pcm.pData = bytes.data() + at;
    pcm.nDataLen = uint32_t(n);
    pcm.nWidth = uint32_t(channels);
    pcm.nHeight = uint32_t(rate);
    _AENCODE_OUTPUT_INFO_ info{};
    const int r = MediaAEncode_EncodeFrame(enc, &pcm, &info);
    // The frames are written before the result is looked at and before the next call. info starts
    // out zeroed, so a call that leaves it alone writes nothing.
    take(info);
    // MX_E_NEEDMORE says that the samples so far do not fill a frame, which is normal between
    // blocks.
    if (r != MX_OK && r != MX_E_NEEDMORE) ++refused;
    progress.Tick("frames", frames);
  }
  MediaAEncode_Delete(enc);
  const bool written = out.Close();
  if (!o.quiet)
    fprintf(stderr, "%s: aencode %d frames, %llu bytes, %d refused\n", kTool, frames,
            static_cast<unsigned long long>(out.bytes()), refused);
  if (!written) return 2;
  return refused ? 1 : 0;
}

// ---- resample ----

int Resample(const Options& o) {
  unsigned long from = 0, to = 0, channels = 0;
  if (!Number(o, "--from", 192000, &from) || !Number(o, "--to", 192000, &to) ||
      !Number(o, "--channels", 8, &channels))
    return 2;
  // Zero passes Number but would leave params empty where params[0] is read, and make the frame
  // size, a divisor below, 0.
  if (channels == 0) {
    fprintf(stderr, "%s: --channels must be 1..8\n", kTool);
    return 2;
  }
  // The block is doubled until it maps to a whole number of output samples, so that blocks join
  // without a fraction left over. From 48000 to 11025 Hz, 480 gives 110.25, 960 gives 220.5 and
  // 1920 gives 441.
  uint32_t block = (from == 22050 || from == 44100) ? 441 : 480;
  while (block < 48000 && uint64_t{block} * to % from != 0) block *= 2;
  // One resampler a channel, each with its own state in memory[c]. The vectors get their size here
  // and must not be resized while the handles are in use, as the handles rest on that memory.
  std::vector<_VEK_RESAMPLE_PARAM_> params(channels);
  std::vector<std::vector<uint8_t>> memory(channels);
  std::vector<void*> handles(channels);
  for (unsigned long c = 0; c < channels; ++c) {
    params[c] = {1, 16, 1, block, uint32_t(from), uint32_t(to), 0, 0};
    _VEK_RES_MEM_TAB_ mem{};
    const int32_t r = VEK_RES_GetMemSize(&params[c], &mem);
    if (r != VEK_RES_OK) {
      fprintf(stderr, "%s: the resampler refused %lu -> %lu Hz (0x%08x)\n", kTool, from, to,
              static_cast<uint32_t>(r));
      return 2;
    }
    memory[c].assign(mem.size + mem.alignment, 0);
    const uintptr_t base = reinterpret_cast<uintptr_t>(memory[c].data());
    // The extra alignment bytes allocated above leave room to round the start up; alignment must
    // be a power of two. With 16, a buffer at 0x1009 is used from 0x1010.
    mem.base = reinterpret_cast<void*>((base + mem.alignment - 1) & ~uintptr_t{mem.alignment - 1});
    if (VEK_RES_Create(&params[c], &mem, &handles[c]) != VEK_RES_OK) return 2;
  }
  std::vector<uint8_t> bytes;
  if (!qv::tools::ReadInput(kTool, o.input, &bytes)) return 2;
  Output out;
  if (!out.Open(o.output)) return 2;
  const size_t frame = 2 * channels;
  const size_t frames = bytes.size() / frame;
  const uint32_t per_block = static_cast<uint32_t>(uint64_t{block} * to / from);
  std::vector<int16_t> in(block), res(params[0].out_capacity / 2);
  std::vector<int16_t> inter(size_t{per_block} * channels);
  Progress progress(o);
  uint64_t produced = 0;
  for (size_t at = 0; at < frames; at += block) {
    const size_t n = std::min<size_t>(block, frames - at);
    // The last block is completed with silence; only its share is kept.
    const size_t keep = n == block ? per_block : (uint64_t{n} * to + from - 1) / from;
    for (unsigned long c = 0; c < channels; ++c) {
      for (size_t i = 0; i < block; ++i) {
        int16_t s = 0;
        // memcpy is used because a position in a byte buffer need not be aligned for int16_t. s
        // stays 0 past the end, which is the silence of the last block.
        if (i < n) memcpy(&s, bytes.data() + (at + i) * frame + 2 * c, 2);
        in[i] = s;
      }
      _VEK_RES_PROC_PARAM_ proc{in.data(), res.data(), 0};
      VEK_RES_Process(handles[c], &proc);
      for (size_t i = 0; i < per_block && i < size_t(proc.out_samples); ++i)
        inter[i * channels + c] = res[i];
    }
    out.Write(inter.data(), keep * frame);
    produced += keep;
    progress.Tick("samples", produced);
  }
  const bool written = out.Close();
  if (!o.quiet) {
    fprintf(stderr, "%s: resample %zu -> %llu samples a channel, %lu -> %lu Hz, %lu channels\n",
            kTool, frames, static_cast<unsigned long long>(produced), from, to, channels);
  }
  if (!written) return 2;
  return bytes.size() % frame ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = Parse(argc, argv, &o);
  if (parsed == -1) {
    Usage(stdout);
    return 0;
  }
  if (parsed != 0) {
    Usage(stderr);
    return 2;
  }
  // Each command returns the exit code itself. The name is looked up after Parse, so a missing -i
  // or -o is reported before an unknown command.
  static const std::map<std::string, std::function<int(const Options&)>> kCommands = {
      {"vdecode", VDecode}, {"vencode", VEncode}, {"adecode", ADecode}, {"aencode", AEncode},
      {"scale", Scale},     {"crop", Crop},       {"overlay", Overlay}, {"resample", Resample}};
  auto it = kCommands.find(o.command);
  if (it == kCommands.end()) {
    fprintf(stderr, "%s: unknown command %s\n", kTool, o.command.c_str());
    Usage(stderr);
    return 2;
  }
  return it->second(o);
}
