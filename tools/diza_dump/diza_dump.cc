// diza_dump: pushes a stream through the demux handle (DIZA_*) in blocks and
// prints one line per frame: index, kind, media type, frame type, time stamp
// (ms), length, stream id and, for video, the picture size.
//
//   diza_dump -i capture.flv --es video.264 --audio audio.aac
//   diza_dump -i stream.dav --block 1000 --quiet
//   cat raw.hevc | diza_dump -i - -f raw --vcodec 5
//   diza_dump -i movie.mp4 --seek-ms 5000 --es video.264
//   ffmpeg ... -movflags frag_keyframe+empty_moov -f mp4 - | diza_dump -f mp4 -i -
//
// MP4 and AVI files are read in file mode (the handle pulls frames and can
// seek); MP4 from standard input, or with --stream, is pushed as a stream.
//
// The format is told from the first bytes unless -f names it. Exit 0 when
// everything was demuxed, 1 when units were refused (the rest still
// written), 2 for usage or file errors or when nothing was demuxed.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "diza_api.h"
#include "tools/common/adts_frames.h"
#include "tools/common/diza_formats.h"

namespace {

using qv::tools::Detect;
using qv::tools::FormatCode;
using qv::tools::kUnknownFormat;

struct Options {
  std::string input;
  std::string format;  // empty: from the first bytes
  uint32_t vcodec = 0;
  uint32_t acodec = 0;
  std::vector<DIZA_STREAM_ENTRY> rtp_table;  // --rtp-table CODEC:PT,...
  bool one_packet = false;
  bool pictures = false;  // PS/TS video cut into pictures by the elementary-stream parser
  uint32_t block = 65536;
  std::vector<uint8_t> key;
  std::string es, audio, priv;
  bool progress = false;
  bool quiet = false;
  bool stream = false;    // MP4 pushed as a stream even from a file
  bool from_key = false;  // wait for key frames as a player does
  int64_t seek_ms = -1;
  int64_t seek_frame = -1;
};

void Usage(FILE* f) {
  fprintf(f,
          "usage: diza_dump -i IN [-f raw|legacy|flv|dhav|ps|ts|rtp|rtmp|jt1078|asf|mp4|avi]\n"
          "                 [--vcodec CODE] [--acodec CODE] [--rtp-table CODE:PT,...]\n"
          "                 [--one-packet] [--pictures] [--block N]\n"
          "                 [--key HEX] [--es FILE] [--audio FILE] [--private FILE]\n"
          "                 [--seek-ms T | --seek-frame N] [--stream] [--from-key-frame]\n"
          "                 [--progress] [--quiet]\n"
          "  -i IN          input file, - for standard input\n"
          "  -f FORMAT      container (default: told from the first bytes)\n"
          "  --vcodec CODE  video codec of a raw stream: 0x100 H.264, 5 H.265, 2 MPEG-2,\n"
          "                 3 MPEG-4, 4 MJPEG (default: told from the stream); also the\n"
          "                 video of a program stream without a map\n"
          "  --acodec CODE  audio codec of a program stream without a map (0x2000 MPEG audio)\n"
          "  --rtp-table T  RTP streams as codec:payload-type pairs (default: from the\n"
          "                 media header), e.g. 0x100:96,0x7110:0\n"
          "  --one-packet   RTP: hand each length-prefixed record to the handle as a\n"
          "                 block of its own (the first record is the media header)\n"
          "  --pictures     PS/TS: MPEG-2, H.264 and H.265 video cut into pictures by\n"
          "                 the elementary-stream parser (else frames follow the PES\n"
          "                 time stamps)\n"
          "  --block N      bytes per input block (65536)\n"
          "  --key HEX      decryption key: 32 hex digits AES-128, 64 AES-256\n"
          "  --es FILE      video frames back to back\n"
          "  --audio FILE   audio frames back to back (AAC as ADTS)\n"
          "  --private FILE private-data frames back to back\n"
          "  --seek-ms T    MP4/AVI file: start at the key frame nearest T ms (AVI: the\n"
          "                 frame at T)\n"
          "  --seek-frame N MP4/AVI file: start at video frame N\n"
          "  --stream       MP4 file: push it as a stream instead of reading the file\n"
          "  --from-key-frame  as a player: each video stream starts at its first key\n"
          "                 frame (again after damage) and audio waits for the video;\n"
          "                 by default every frame of the input is handed out\n"
          "  --progress     percent done once a second on stderr (also on a terminal)\n"
          "  --quiet        no summary\n"
          "exit: 0 all demuxed, 1 units refused or damage reported (the rest written),\n"
          "      2 usage or file error or nothing demuxed\n");
}

bool ParseNumber(const char* s, uint32_t* v) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = strtoul(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || n > 0xFFFFFFFFul) return false;
  *v = static_cast<uint32_t>(n);
  return true;
}

bool ParseRtpTable(const std::string& s, std::vector<DIZA_STREAM_ENTRY>* out) {
  size_t at = 0;
  while (at <= s.size()) {
    const size_t comma = std::min(s.find(',', at), s.size());
    const std::string pair = s.substr(at, comma - at);
    const size_t colon = pair.find(':');
    DIZA_STREAM_ENTRY e{};
    if (colon == std::string::npos || !ParseNumber(pair.substr(0, colon).c_str(), &e.codec) ||
        !ParseNumber(pair.substr(colon + 1).c_str(), &e.payload_type) || e.payload_type > 127) {
      return false;
    }
    out->push_back(e);
    at = comma + 1;
  }
  return !out->empty() && out->size() <= 16;
}

bool ParseHex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() != 32 && s.size() != 64) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char pair[3] = {s[i], s[i + 1], 0};
    char* end = nullptr;
    const long v = strtol(pair, &end, 16);
    if (end != pair + 2) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "diza_dump: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      exit(0);
    } else if (a == "-i") {
      if (!(v = value("-i"))) return 2;
      o->input = v;
    } else if (a == "-f") {
      if (!(v = value("-f"))) return 2;
      o->format = v;
      if (FormatCode(o->format) == kUnknownFormat) {
        fprintf(stderr, "diza_dump: unknown format %s\n", v);
        return 2;
      }
    } else if (a == "--vcodec") {
      if (!(v = value("--vcodec")) || !ParseNumber(v, &o->vcodec)) return 2;
    } else if (a == "--acodec") {
      if (!(v = value("--acodec")) || !ParseNumber(v, &o->acodec)) return 2;
    } else if (a == "--rtp-table") {
      if (!(v = value("--rtp-table")) || !ParseRtpTable(v, &o->rtp_table)) {
        fprintf(stderr, "diza_dump: --rtp-table needs up to 16 CODE:PT pairs\n");
        return 2;
      }
    } else if (a == "--one-packet") {
      o->one_packet = true;
    } else if (a == "--pictures") {
      o->pictures = true;
    } else if (a == "--block") {
      if (!(v = value("--block")) || !ParseNumber(v, &o->block) || o->block == 0) {
        fprintf(stderr, "diza_dump: --block needs a size of 1 or more\n");
        return 2;
      }
    } else if (a == "--key") {
      if (!(v = value("--key"))) return 2;
      if (!ParseHex(v, &o->key)) {
        fprintf(stderr, "diza_dump: --key needs 32 or 64 hex digits\n");
        return 2;
      }
    } else if (a == "--es") {
      if (!(v = value("--es"))) return 2;
      o->es = v;
    } else if (a == "--audio") {
      if (!(v = value("--audio"))) return 2;
      o->audio = v;
    } else if (a == "--private") {
      if (!(v = value("--private"))) return 2;
      o->priv = v;
    } else if (a == "--seek-ms" || a == "--seek-frame") {
      uint32_t n = 0;
      if (!(v = value(a.c_str())) || !ParseNumber(v, &n)) return 2;
      (a == "--seek-ms" ? o->seek_ms : o->seek_frame) = n;
    } else if (a == "--stream") {
      o->stream = true;
    } else if (a == "--from-key-frame") {
      o->from_key = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (!a.empty() && (a[0] != '-' || a == "-") && o->input.empty()) {
      o->input = a;
    } else {
      fprintf(stderr, "diza_dump: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o->input.empty()) {
    Usage(stderr);
    return 2;
  }
  return 0;
}

const char* Kind(uint32_t frame_type, uint32_t media) {
  if (media == DIZA_CODEC_PASS_THROUGH) return "other";
  if (frame_type == DIZA_FRAME_AUDIO) return "audio";
  if (frame_type == DIZA_FRAME_PRIVATE) return "private";
  return "video";
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// An AAC frame without an ADTS header gets one (MPEG-2 AAC LC).
void WriteAdts(FILE* f, const uint8_t* data, uint32_t length, uint32_t rate, uint32_t channels) {
  uint8_t h[qv::tools::kAdtsHeaderSize];
  qv::tools::MakeAdtsHeader(h, length, rate, channels);
  fwrite(h, 1, sizeof(h), f);
  fwrite(data, 1, length, f);
}

class Dumper {
 public:
  Dumper(const Options& o) : o_(o) {}
  ~Dumper() {
    for (FILE* f : {es_, audio_, priv_}) {
      if (f != nullptr) fclose(f);
    }
  }

  bool OpenOutputs() {
    return Open(o_.es, &es_) && Open(o_.audio, &audio_) && Open(o_.priv, &priv_);
  }

  void Frame(const _DIZA_FRMAE_INFO& f) {
    uint32_t type = f.video.frame_type;
    if (f.media_type == DIZA_CODEC_PRIVATE) type = DIZA_FRAME_PRIVATE;
    if (DIZAIsAudioCodec(f.media_type)) type = DIZA_FRAME_AUDIO;
    const char* kind = Kind(type, f.media_type);
    const bool video = strcmp(kind, "video") == 0;
    const uint32_t ts = video ? f.video.time_stamp
                              : (type == DIZA_FRAME_AUDIO ? f.audio.time_stamp : f.priv.time_stamp);
    const uint32_t stream =
        video ? f.video.stream_id : (type == DIZA_FRAME_AUDIO ? f.audio.stream_id : 0);
    printf("%llu %s 0x%04x 0x%04x %u %u 0x%x", static_cast<unsigned long long>(index_++), kind,
           f.media_type, type, ts, f.length, stream);
    if (video) {
      printf(" %ux%u", f.video.width, f.video.height);
      // The coded size; the sequence parameters' cropping, as they give it.
      if (f.video.crop_present) {
        printf(" crop %u,%u,%u,%u", f.video.crop[0], f.video.crop[1], f.video.crop[2],
               f.video.crop[3]);
      }
    }
    if (f.length == 0 && f.encryption_kind != 0) printf(" encrypted, no key");
    printf("\n");
    ++counts_[kind];
    if (f.length == 0 || f.data == nullptr) return;
    if (video && es_ != nullptr) fwrite(f.data, 1, f.length, es_);
    if (type == DIZA_FRAME_AUDIO && audio_ != nullptr) {
      const bool adts = f.length >= 2 && f.data[0] == 0xFF && (f.data[1] & 0xF0) == 0xF0;
      if (f.media_type == DIZA_CODEC_AAC && !adts) {
        WriteAdts(audio_, f.data, f.length, f.audio.sample_rate, f.audio.channels);
      } else {
        fwrite(f.data, 1, f.length, audio_);
      }
    }
    if (type == DIZA_FRAME_PRIVATE && priv_ != nullptr) fwrite(f.data, 1, f.length, priv_);
  }

  void Refused(int32_t code) { ++refused_[static_cast<uint32_t>(code)]; }

  // The demuxers' stream-analysis reports. Null packets (the stuffing of
  // constant-rate transport streams) and changed stream parameters are news,
  // not damage.
  static void Report(_DIZA_ANA_ERROR_INFO_* info, void* user) {
    auto* d = static_cast<Dumper*>(user);
    ++d->reports_[info->code];
    switch (info->code) {
      case 0x01030100:  // reserved PID: null packets
      case 0x01FF0002:  // media parameters changed
      case 0x01FF0003:  // frame rate differs from the container's
      case 0x01FF0004:  // picture size differs from the container's
        break;
      default:
        ++d->damage_;
    }
  }

  uint64_t frames() const { return index_; }
  uint64_t refused() const {
    uint64_t n = 0;
    for (const auto& r : refused_) n += r.second;
    return n;
  }
  bool damaged() const { return refused() > 0 || damage_ > 0; }

  void Summary(uint64_t bytes, double seconds) const {
    auto count = [&](const char* k) {
      auto it = counts_.find(k);
      return it == counts_.end() ? 0ull : static_cast<unsigned long long>(it->second);
    };
    fprintf(stderr, "diza_dump: %llu frames (%llu video, %llu audio, %llu private, %llu other), ",
            static_cast<unsigned long long>(index_), count("video"), count("audio"),
            count("private"), count("other"));
    fprintf(stderr, "%llu refused", static_cast<unsigned long long>(refused()));
    for (const auto& r : refused_) {
      fprintf(stderr, " [0x%08x x%llu]", r.first, static_cast<unsigned long long>(r.second));
    }
    if (!reports_.empty()) {
      uint64_t n = 0;
      for (const auto& r : reports_) n += r.second;
      fprintf(stderr, ", %llu reports", static_cast<unsigned long long>(n));
      for (const auto& r : reports_) {
        fprintf(stderr, " [0x%08x x%llu]", r.first, static_cast<unsigned long long>(r.second));
      }
    }
    const double mb = bytes / 1e6;
    fprintf(stderr, "; %.2f MB in %.3f s (%.1f MB/s)\n", mb, seconds,
            seconds > 0 ? mb / seconds : 0.0);
  }

 private:
  bool Open(const std::string& path, FILE** f) {
    if (path.empty()) return true;
    *f = fopen(path.c_str(), "wb");
    if (*f == nullptr)
      fprintf(stderr, "diza_dump: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return *f != nullptr;
  }

  const Options& o_;
  FILE* es_ = nullptr;
  FILE* audio_ = nullptr;
  FILE* priv_ = nullptr;
  uint64_t index_ = 0;
  std::map<std::string, uint64_t> counts_;
  std::map<uint32_t, uint64_t> refused_;
  std::map<uint32_t, uint64_t> reports_;
  uint64_t damage_ = 0;
};

// The file's top-level boxes hold a `moof`: a fragmented MP4.
bool HasFragments(FILE* in) {
  off_t at = 0;
  uint8_t h[16];
  while (fseeko(in, at, SEEK_SET) == 0 && fread(h, 1, 8, in) == 8) {
    if (memcmp(h + 4, "moof", 4) == 0) return true;
    uint64_t size = static_cast<uint64_t>(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
    if (size == 1) {
      if (fread(h + 8, 1, 8, in) != 8) return false;
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
    }
    if (size < 8 || size > static_cast<uint64_t>(INT64_MAX - at)) return false;
    at += static_cast<off_t>(size);
  }
  return false;
}

constexpr int kReadAsStream = -1;

// MP4 and AVI files: the handle reads the file itself and hands out one
// frame per call until the end of the file. A fragmented MP4 the file
// reader refuses (no video or audio track it can read) is read as a stream
// instead (kReadAsStream).
int DumpFile(const Options& o, DIZA_PARAM param, FILE* in) {
  param.file_path = o.input.c_str();
  void* h = nullptr;
  if (const int32_t r = DIZA_CreateHandle(&param, &h); r != 0) {
    if (param.system_format == DIZA_SYSTEM_MP4 && r == DIZA_E_UNSUPPORTED && HasFragments(in)) {
      if (o.seek_ms >= 0 || o.seek_frame >= 0) {
        fprintf(stderr,
                "diza_dump: %s is a fragmented MP4: it is read as a stream (--stream), "
                "where seeking is not offered\n",
                o.input.c_str());
        return 2;
      }
      if (!o.quiet) {
        fprintf(stderr, "diza_dump: %s is a fragmented MP4: read as a stream (--stream)\n",
                o.input.c_str());
      }
      return kReadAsStream;
    }
    fprintf(stderr, "diza_dump: %s cannot be read as system format 0x%x (0x%08x)\n",
            o.input.c_str(), param.system_format, static_cast<uint32_t>(r));
    return 2;
  }
  if (o.seek_ms >= 0 || o.seek_frame >= 0) {
    _DIZA_SEEK_INFO_ seek{};
    seek.mode = o.seek_frame >= 0 ? 1 : 2;
    seek.frame_number = static_cast<uint32_t>(o.seek_frame >= 0 ? o.seek_frame : 0);
    seek.time_ms = static_cast<uint32_t>(o.seek_ms >= 0 ? o.seek_ms : 0);
    if (const int32_t r = DIZA_Seek(h, &seek); r != 0) {
      fprintf(stderr, "diza_dump: seek refused (0x%08x)\n", static_cast<uint32_t>(r));
      DIZA_DestoryHandle(h);
      return 2;
    }
  }
  Dumper dump(o);
  if (!dump.OpenOutputs()) {
    DIZA_DestoryHandle(h);
    return 2;
  }
  printf("# index kind media frame-type time-ms length stream [width x height [crop l,r,t,b]]\n");
  const bool show_progress = (o.progress || isatty(STDERR_FILENO)) && !o.quiet;
  const double begin = Now();
  double next_progress = begin + 1;
  uint64_t bytes = 0;
  // Every call moves on by one sample, refused or not; the bound only
  // guards against a handle that never reports the end.
  for (uint64_t calls = 0; calls < (1ull << 32); ++calls) {
    _DIZA_FRMAE_INFO f{};
    const int32_t r = DIZA_OutputData(h, &f);
    if (f.end_of_file) break;
    if (r == 0) {
      bytes += f.length;
      dump.Frame(f);
    } else {
      dump.Refused(r);
    }
    if (show_progress && Now() >= next_progress) {
      fprintf(stderr, "diza_dump: %llu frames\n", static_cast<unsigned long long>(dump.frames()));
      next_progress += 1;
    }
  }
  DIZA_DestoryHandle(h);
  fflush(stdout);
  if (!o.quiet) dump.Summary(bytes, Now() - begin);
  if (dump.frames() == 0) return 2;
  return dump.damaged() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int r = ParseArgs(argc, argv, &o); r != 0) return r;
  FILE* in = o.input == "-" ? stdin : fopen(o.input.c_str(), "rb");
  if (in == nullptr) {
    fprintf(stderr, "diza_dump: cannot read %s: %s\n", o.input.c_str(), strerror(errno));
    return 2;
  }
  uint64_t total = 0;
  struct stat st;
  if (in != stdin && fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) total = st.st_size;

  // The input as it arrives; `start` is where the unconsumed tail begins.
  std::vector<uint8_t> buf;
  size_t start = 0;
  uint64_t read_bytes = 0;
  bool eof = false;
  auto read_block = [&]() {
    const size_t at = buf.size();
    buf.resize(at + o.block);
    const size_t n = fread(buf.data() + at, 1, o.block, in);
    buf.resize(at + n);
    read_bytes += n;
    if (n < o.block) eof = true;
    return n;
  };
  while (!eof && buf.size() < 64) read_block();
  if (ferror(in)) {
    fprintf(stderr, "diza_dump: cannot read %s\n", o.input.c_str());
    return 2;
  }

  DIZA_PARAM param{};
  uint32_t vcodec = o.vcodec;
  if (o.format.empty()) {
    std::string why;
    param.system_format = Detect(buf, &vcodec, &why);
    if (param.system_format == 0xFFFFFFFF) {
      fprintf(stderr, "diza_dump: cannot tell the format (%s); name it with -f\n", why.c_str());
      return 2;
    }
  } else {
    param.system_format = FormatCode(o.format);
    if (param.system_format == DIZA_SYSTEM_RAW && vcodec == 0) {
      std::string why;
      Detect(buf, &vcodec, &why);
    }
  }
  param.video_codec = vcodec;
  param.audio_codec = o.acodec;
  if (param.system_format == DIZA_SYSTEM_RTP) {
    param.count = o.rtp_table.size();
    for (size_t i = 0; i < o.rtp_table.size(); ++i) param.streams[i] = o.rtp_table[i];
    param.one_packet_per_block = o.one_packet ? 1 : 0;
  }
  if (param.system_format == DIZA_SYSTEM_RTMP)
    param.count = 128;  // the protocol's first chunk size
  // Every frame of the input: nothing waits for a key frame (and a stream
  // without a map flows with the codecs given).
  const bool unmapped_ps = param.system_format == DIZA_SYSTEM_PS && (vcodec != 0 || o.acodec != 0);
  // A seek starts at a key frame.
  const bool seeking = o.seek_ms >= 0 || o.seek_frame >= 0;
  if ((!o.from_key && !seeking) || unmapped_ps) param.output_type |= DIZA_OUT_NO_KEY_WAIT;
  if (o.pictures) param.output_type |= DIZA_OUT_TRUST_CONTAINER;
  const bool file_mode = param.system_format == DIZA_SYSTEM_AVI ||
                         (param.system_format == DIZA_SYSTEM_MP4 && o.input != "-" && !o.stream);
  if (param.system_format == DIZA_SYSTEM_AVI && o.input == "-") {
    fprintf(stderr, "diza_dump: AVI is read from a file, not from standard input\n");
    return 2;
  }
  if (file_mode) {
    const int r = DumpFile(o, param, in);
    if (r != kReadAsStream) return r;
    // On behind what was read to tell the format.
    if (fseeko(in, static_cast<off_t>(read_bytes), SEEK_SET) != 0) return 2;
  }
  void* h = nullptr;
  if (const int32_t r = DIZA_CreateHandle(&param, &h); r != 0) {
    fprintf(stderr, "diza_dump: system format 0x%x cannot be demuxed (0x%08x)\n",
            param.system_format, static_cast<uint32_t>(r));
    return 2;
  }
  if (!o.key.empty()) {
    const bool aes256 = o.key.size() == 32;
    DIZA_SetDecrptKey(h, o.key.data(), aes256 ? 256 : 128,
                      aes256 ? DIZA_KEY_AES256 : DIZA_KEY_AES128);
  }
  Dumper dump(o);
  if (!dump.OpenOutputs()) {
    DIZA_DestoryHandle(h);
    return 2;
  }
  DIZA_SetErrorInfoCB(h, &Dumper::Report, 0, &dump);
  printf("# index kind media frame-type time-ms length stream [width x height [crop l,r,t,b]]\n");

  const bool show_progress = (o.progress || isatty(STDERR_FILENO)) && !o.quiet;
  const double begin = Now();
  double next_progress = begin + 1;
  auto output = [&]() {
    _DIZA_FRMAE_INFO f{};
    if (DIZA_OutputData(h, &f) == 0) dump.Frame(f);
  };
  // Refusals in a row that took no bytes: the handle passed over what it
  // held (samples of a fragment read whole) and may hold more, so it is asked
  // again; a bound keeps one that refuses the same bytes for ever from
  // stalling the run.
  int stalled = 0;
  bool said_layout = false;
  for (;;) {
    // Present the unconsumed tail with the new block, until it is used up.
    for (;;) {
      uint32_t length = static_cast<uint32_t>(buf.size() - start);
      if (length == 0) break;
      if (o.one_packet) {
        // A whole record at a time; its packet alone is the block.
        uint32_t size;
        if (length < 4) break;
        memcpy(&size, buf.data() + start, 4);
        if (size > length - 4) break;
        _DIZA_INPUT_DATA_ in{buf.data() + start + 4, size, 0};
        const int32_t r = DIZA_InputData(h, &in);
        start += 4 + size;
        if (r == 0) {
          output();
        } else if (r != DIZA_E_NEED_DATA) {
          dump.Refused(r);
        }
        continue;
      }
      _DIZA_INPUT_DATA_ in{buf.data() + start, length, 0};
      const int32_t r = DIZA_InputData(h, &in);
      start = buf.size() - (in.remain <= length ? in.remain : length);
      if (r == 0) {
        stalled = 0;
        output();
        continue;
      }
      if (r == DIZA_E_NEED_DATA) break;
      dump.Refused(r);
      if (r == DIZA_E_UNSUPPORTED && param.system_format == DIZA_SYSTEM_MP4 && !said_layout) {
        fprintf(stderr,
                "diza_dump: %s: the MP4's index (moov) follows its media data (mdat): as a "
                "stream nothing can be placed; give it as a file (-i FILE) or write it with "
                "+faststart\n",
                o.input.c_str());
        said_layout = true;
      }
      output();  // a record without data follows an encrypted frame without key
      if (in.remain != length) {
        stalled = 0;
      } else if (++stalled >= 64) {
        stalled = 0;
        break;
      }
    }
    if (start > (4u << 20)) {
      buf.erase(buf.begin(), buf.begin() + start);
      start = 0;
    }
    if (show_progress && Now() >= next_progress) {
      if (total > 0) {
        fprintf(stderr, "diza_dump: %.0f%%\n", 100.0 * read_bytes / total);
      } else {
        fprintf(stderr, "diza_dump: %.1f MB\n", read_bytes / 1e6);
      }
      next_progress += 1;
    }
    if (eof) break;
    read_block();
    if (ferror(in)) {
      fprintf(stderr, "diza_dump: cannot read %s\n", o.input.c_str());
      DIZA_DestoryHandle(h);
      return 2;
    }
  }
  for (int i = 0; i < 1024; ++i) {
    _DIZA_INPUT_DATA_ in{nullptr, DIZA_FLUSH_LENGTH, 0};
    if (DIZA_InputData(h, &in) != 0) break;
    output();
  }
  DIZA_DestoryHandle(h);
  if (in != stdin) fclose(in);
  fflush(stdout);
  if (!o.quiet) dump.Summary(read_bytes, Now() - begin);
  if (dump.frames() == 0) return 2;
  return dump.damaged() ? 1 : 0;
}
