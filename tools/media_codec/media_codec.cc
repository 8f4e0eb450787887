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

#include "tools/common/avc_stamps.h"
#include "tools/common/tool_args.h"
#include "tools/common/tool_io.h"
#include "vek_resample.h"
#include "vek_resize.h"
#include "vudevu_adecode.h"
#include "vudevu_media_data.h"
#include "vudevu_media_extractor.h"
#include "vudevu_result.h"
#include "vudevu_vdecode.h"

namespace {

using namespace VudevU;

constexpr const char* kTool = "media_codec";

void Usage(FILE* f) {
  fprintf(f,
          "usage: media_codec COMMAND -i IN -o OUT [options] [--progress] [--quiet]\n"
          "  vdecode  -i IN.264|IN.265 -o OUT.yuv      pictures in display order, I420\n"
          "  adecode  --codec aac|mp2|alaw|ulaw|g726|g7221 [--rate HZ] [--channels N]\n"
          "           [--bitrate BPS]                  to s16le PCM\n"
          "  scale    -s WxH --to WxH                  I420 frames, bilinear (or the\n"
          "                                            downsampler when it applies)\n"
          "  resample --from HZ --to HZ --channels N   s16le PCM, each channel alone\n"
          "exit: 0 all done, 1 some input refused (the rest written), 2 usage or file error\n");
}

struct Options {
  std::string command, input, output;
  bool progress = false, quiet = false;
  std::map<std::string, std::string> values;
};

bool TakesValue(const std::string& flag) {
  static const char* kValued[] = {"--codec", "--rate",      "--channels", "--bitrate", "-s",
                                  "--to",    "--from",      "--fps",      "--kbps",    "--engine",
                                  "--gop",   "--watermark", "--rect",     "--text",    "--font",
                                  "--size",  "--at",        "--color",    "--alpha"};
  for (const char* v : kValued)
    if (flag == v) return true;
  return false;
}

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
  if (x == std::string::npos || !qv::tools::ParseUint(it->second.substr(0, x).c_str(), 16384, &a) ||
      !qv::tools::ParseUint(it->second.substr(x + 1).c_str(), 16384, &b) || a == 0 || b == 0) {
    fprintf(stderr, "%s: bad size for %s: %s\n", kTool, flag, it->second.c_str());
    return false;
  }
  *w = static_cast<uint32_t>(a);
  *h = static_cast<uint32_t>(b);
  return true;
}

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
    if (d.pData == nullptr || d.nDataType != DD_YV12) return;
    const size_t y = size_t{d.nWidth} * d.nHeight, c = y / 4;
    if (d.nDataLen < y + 2 * c) return;
    out_->Write(d.pData, y);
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
  for (size_t i = 0; i + 4 < b.size() && i < 65536; ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const uint8_t h = b[i + 3];
    const uint8_t avc = h & 0x1F, hevc = (h >> 1) & 0x3F;
    if ((h & 0x80) == 0 && (hevc == 32 || hevc == 33) && (avc != 7 && avc != 8)) return 5;
    if (avc == 7 || avc == 8 || avc == 5 || avc == 1) return 0x100;
  }
  return 0;
}

int VDecode(const Options& o) {
  std::vector<uint8_t> bytes;
  if (!qv::tools::ReadInput(kTool, o.input, &bytes)) return 2;
  const uint32_t codec = StreamCodec(bytes);
  if (codec == 0) {
    fprintf(stderr, "%s: %s is no H.264 or H.265 elementary stream\n", kTool, o.input.c_str());
    return 2;
  }
  Output out;
  if (!out.Open(o.output)) return 2;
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
  Progress progress(o);
  int packets = 0, refused = 0;
  _VDECODE_OUTPUT_INFO_ info{};
  auto take = [&](bool end) {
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
      if (codec == 0x100)
        p.stVideo.nTimeStamp = static_cast<uint32_t>(stamps.Next(p.pData, p.nDataLen));
      ++packets;
      const int d = MediaVDecode_DecodeFrame(dec, &p, &info);
      if (d != MX_OK) ++refused;
      progress.Tick("pictures", writer.pictures);
    }
  };
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min<size_t>(65536, bytes.size() - at);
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

// ---- scale ----

int Scale(const Options& o) {
  uint32_t sw, sh, tw, th;
  if (!Size(o, "-s", &sw, &sh) || !Size(o, "--to", &tw, &th)) return 2;
  if (sw % 2 || sh % 2 || tw % 2 || th % 2) {
    fprintf(stderr, "%s: 4:2:0 sizes must be even\n", kTool);
    return 2;
  }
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
  const size_t in_size = size_t{sw} * sh * 3 / 2, out_size = size_t{tw} * th * 3 / 2;
  std::vector<uint8_t> src(in_size), dst(out_size);
  int work_size = 0;
  const bool down = static_cast<float>(sw) / sh == static_cast<float>(tw) / th && tw <= sw &&
                    th <= sh && sw % 4 == 0 && sh % 4 == 0 && tw % 4 == 0 && th % 4 == 0;
  RSZ_BufferSize_8u({int32_t(sw), int32_t(sh)}, {int32_t(tw), int32_t(th)}, &work_size);
  std::vector<uint8_t> work(work_size);
  Progress progress(o);
  int frames = 0;
  while (fread(src.data(), 1, in_size, in) == in_size) {
    if (down) {
      VEKDS_PARAM p{src.data(), int32_t(sw), int32_t(sh), dst.data(), int32_t(tw), int32_t(th)};
      VEKDS_DownSmpOneFrame(&p);
    } else {
      RSZ_Process_8u(src.data(), sw, {int32_t(sw), int32_t(sh)}, dst.data(), tw,
                     {int32_t(tw), int32_t(th)}, work.data());
      for (int plane = 0; plane < 2; ++plane) {
        RSZ_Process_8u(src.data() + size_t{sw} * sh + plane * size_t{sw / 2} * (sh / 2), sw / 2,
                       {int32_t(sw / 2), int32_t(sh / 2)},
                       dst.data() + size_t{tw} * th + plane * size_t{tw / 2} * (th / 2), tw / 2,
                       {int32_t(tw / 2), int32_t(th / 2)}, work.data());
      }
    }
    out.Write(dst.data(), out_size);
    ++frames;
    progress.Tick("frames", frames);
  }
  const bool partial = ferror(in) || !feof(in);
  if (in != stdin) fclose(in);
  const bool written = out.Close();
  if (!o.quiet) {
    fprintf(stderr, "%s: scale %d frames %ux%u -> %ux%u by the %s\n", kTool, frames, sw, sh, tw, th,
            down ? "downsampler" : "resizer");
  }
  if (!written) return 2;
  return partial ? 1 : 0;
}

// ---- resample ----

int Resample(const Options& o) {
  unsigned long from = 0, to = 0, channels = 0;
  if (!Number(o, "--from", 192000, &from) || !Number(o, "--to", 192000, &to) ||
      !Number(o, "--channels", 8, &channels))
    return 2;
  if (channels == 0) {
    fprintf(stderr, "%s: --channels must be 1..8\n", kTool);
    return 2;
  }
  uint32_t block = (from == 22050 || from == 44100) ? 441 : 480;
  while (block < 48000 && uint64_t{block} * to % from != 0) block *= 2;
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
  static const std::map<std::string, std::function<int(const Options&)>> kCommands = {
      {"vdecode", VDecode}, {"adecode", ADecode}, {"scale", Scale}, {"resample", Resample}};
  auto it = kCommands.find(o.command);
  if (it == kCommands.end()) {
    fprintf(stderr, "%s: unknown command %s\n", kTool, o.command.c_str());
    Usage(stderr);
    return 2;
  }
  return it->second(o);
}
