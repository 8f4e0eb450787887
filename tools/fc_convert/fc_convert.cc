// fc_convert: converts a recording or a stream to another container through
// the FC_* conversion API, the way an application records with it.
//
//   fc_convert -i call.ps -o call.mp4                 a file, FC_Start with its path
//   fc_convert -i call.ts -o call.mp4 --push          its bytes pushed in chunks
//   cat call.ts | fc_convert -i - -f ts -o call.mp4   a stream on standard input
//   fc_convert -i call.rtp -o call.mp4                an RTP recording, a record a call
//   fc_convert -i call.ts -o call.mp4 --sync          on this thread, FC_InputSourceDataEx
//
// Values left out adapt to the source: a codec that the target takes passes
// through unchanged. A progress line a second goes to stderr on a terminal or
// with --progress, every error message of the conversion as a warning, and a
// summary line at the end unless --quiet.
//
// Exit 0 when everything was converted, 1 when some input was damaged or
// refused (what was converted is still written and playable), 2 for usage or
// file errors and a set-up that the conversion refused.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fc_adts.h"
#include "fc_api.h"
#include "tools/common/tool_args.h"

namespace {

constexpr const char* kTool = "fc_convert";
constexpr size_t kHeaderSize = 40;

struct Named {
  const char* name;
  uint32_t code;
};

// Container names and their FC system formats.
constexpr Named kFormats[] = {{"raw", 0}, {"legacy", 1}, {"ps", 2},  {"ts", 3},  {"rtp", 4},
                              {"mp4", 5}, {"asf", 6},    {"avi", 7}, {"flv", 10}};
constexpr Named kVideoCodecs[] = {{"copy", 0}, {"h264", 0x100}, {"h265", 5}, {"mjpeg", 4}};
constexpr Named kAudioCodecs[] = {{"copy", 0},      {"aac", 0x2001}, {"alaw", 0x7111},
                                  {"ulaw", 0x7110}, {"mp2", 0x2000}, {"none", 0}};

bool Lookup(const Named* table, size_t n, const char* name, uint32_t* code) {
  for (size_t i = 0; i < n; ++i) {
    if (strcmp(table[i].name, name) == 0) {
      *code = table[i].code;
      return true;
    }
  }
  return false;
}

struct Options {
  std::string input, output;
  std::string source_format;  // -f
  std::string header_path, sdp_path;
  uint32_t target_format = 5;
  bool vcodec_set = false, acodec_none = false;
  uint32_t vcodec = 0, acodec = 0;
  int width = 0, height = 0;
  double fps = 0;
  unsigned long kbps = 0;
  bool index_last = false;
  unsigned long switch_size = 0, switch_time = 0;
  bool push = false;
  unsigned long chunk = 65536;
  bool sync = false;
  std::string encrypt_key, decrypt_key;
  std::string engine = "cpu";
  bool progress = false, quiet = false;
};

void Usage(FILE* f) {
  fprintf(f,
          "usage: %s -i IN|- -o OUT [options]\n"
          "  -i IN|-              source file; - reads a stream from standard input\n"
          "  -o OUT               target file\n"
          "  -f FORMAT            source container of a pushed stream:\n"
          "                       ps|ts|rtp|flv|mp4|avi|asf|legacy|raw\n"
          "  --header FILE        the source opens with this 40-byte media header\n"
          "  --sdp FILE           the source is described by this session description\n"
          "  --format FORMAT      target container (default mp4): mp4|ps|ts|rtp|flv|avi|\n"
          "                       asf|legacy|raw\n"
          "  --vcodec CODEC       copy|h264|h265|mjpeg (default: adapt, passing through)\n"
          "  --acodec CODEC       copy|aac|alaw|ulaw|mp2|none (default: adapt)\n"
          "  --size WxH           target picture size\n"
          "  --fps F              target frame rate\n"
          "  --kbps N             target video bit rate (32..16384)\n"
          "  --index first|last   MP4 index before (default) or after the media data\n"
          "  --switch-size MIB    start a new target file every MIB mebibytes\n"
          "  --switch-time S      start a new target file every S seconds (8..86400)\n"
          "  --push               push the file's bytes through FC_InputSourceData\n"
          "  --chunk N            pushed chunk size in bytes (default 65536)\n"
          "  --sync               convert on this thread through FC_InputSourceDataEx\n"
          "  --encrypt-key HEX    encrypt the target (128 bits)\n"
          "  --decrypt-key HEX    decrypt the source (128 bits)\n"
          "  --engine ENGINE      cpu|hwt|host|openh264 (default cpu)\n"
          "  --progress           a progress line a second on stderr\n"
          "  --quiet              no summary line\n"
          "  --help               this text\n"
          "exit: 0 converted, 1 some input damaged or refused, 2 usage, file or set-up error\n",
          kTool);
}

int Fail(const char* what) {
  fprintf(stderr, "%s: %s\n", kTool, what);
  return 2;
}

// Parses the command line; false after printing why.
// 32 hex digits: the 16 bytes of an AES-128 key.
bool ParseKey(const char* hex, std::string* key) {
  if (strlen(hex) != 32) return false;
  key->clear();
  for (int i = 0; i < 32; i += 2) {
    if (!isxdigit(static_cast<unsigned char>(hex[i])) ||
        !isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return false;
    }
    const char pair[3] = {hex[i], hex[i + 1], 0};
    key->push_back(static_cast<char>(strtoul(pair, nullptr, 16)));
  }
  return true;
}

bool Parse(int argc, char** argv, Options* o, bool* help) {
  auto value = [&](int* i) -> const char* {
    if (*i + 1 >= argc) {
      fprintf(stderr, "%s: %s needs a value\n", kTool, argv[*i]);
      return nullptr;
    }
    return argv[++*i];
  };
  bool switch_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      *help = true;
      return true;
    } else if (a == "--push") {
      o->push = true;
    } else if (a == "--sync") {
      o->sync = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (a == "-i" || a == "-o" || a == "-f" || a == "--header" || a == "--sdp" ||
               a == "--format" || a == "--vcodec" || a == "--acodec" || a == "--size" ||
               a == "--fps" || a == "--kbps" || a == "--index" || a == "--switch-size" ||
               a == "--switch-time" || a == "--chunk" || a == "--encrypt-key" ||
               a == "--decrypt-key" || a == "--engine") {
      if ((v = value(&i)) == nullptr) return false;
      bool ok = true;
      if (a == "-i") {
        o->input = v;
      } else if (a == "-o") {
        o->output = v;
      } else if (a == "-f") {
        uint32_t unused;
        ok = Lookup(kFormats, std::size(kFormats), v, &unused);
        o->source_format = v;
      } else if (a == "--header") {
        o->header_path = v;
      } else if (a == "--sdp") {
        o->sdp_path = v;
      } else if (a == "--format") {
        ok = Lookup(kFormats, std::size(kFormats), v, &o->target_format);
      } else if (a == "--vcodec") {
        ok = Lookup(kVideoCodecs, std::size(kVideoCodecs), v, &o->vcodec);
        o->vcodec_set = true;
      } else if (a == "--acodec") {
        ok = Lookup(kAudioCodecs, std::size(kAudioCodecs), v, &o->acodec);
        o->acodec_none = strcmp(v, "none") == 0;
      } else if (a == "--size") {
        ok = qv::tools::ParseSize(v, 8192, &o->width, &o->height);
      } else if (a == "--fps") {
        ok = qv::tools::ParseDouble(v, 0.0625, 120, &o->fps);
      } else if (a == "--kbps") {
        ok = qv::tools::ParseUint(v, 16384, &o->kbps) && o->kbps >= 32;
      } else if (a == "--index") {
        ok = strcmp(v, "first") == 0 || strcmp(v, "last") == 0;
        o->index_last = strcmp(v, "last") == 0;
      } else if (a == "--switch-size") {
        ok = !switch_given && qv::tools::ParseUint(v, 1048576, &o->switch_size) &&
             o->switch_size >= 1;
        switch_given = true;
      } else if (a == "--switch-time") {
        ok =
            !switch_given && qv::tools::ParseUint(v, 86400, &o->switch_time) && o->switch_time >= 8;
        switch_given = true;
      } else if (a == "--chunk") {
        ok = qv::tools::ParseUint(v, 1u << 24, &o->chunk) && o->chunk >= 1;
      } else if (a == "--encrypt-key") {
        ok = ParseKey(v, &o->encrypt_key);
      } else if (a == "--decrypt-key") {
        ok = ParseKey(v, &o->decrypt_key);
      } else if (a == "--engine") {
        o->engine = v;
        ok = o->engine == "cpu" || o->engine == "hwt" || o->engine == "host" ||
             o->engine == "openh264";
      }
      if (!ok) {
        fprintf(stderr, "%s: bad value for %s: %s\n", kTool, a.c_str(), v);
        return false;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      fprintf(stderr, "%s: unknown flag %s\n", kTool, a.c_str());
      return false;
    } else if (o->input.empty()) {
      o->input = a;
    } else {
      fprintf(stderr, "%s: unexpected argument %s\n", kTool, a.c_str());
      return false;
    }
  }
  if (o->input.empty() || o->output.empty()) {
    fprintf(stderr, "%s: -i and -o are required\n", kTool);
    return false;
  }
  if (!o->header_path.empty() && !o->sdp_path.empty()) {
    fprintf(stderr, "%s: --header and --sdp exclude each other\n", kTool);
    return false;
  }
  if (o->input == "-") o->push = true;
  return true;
}

// What the conversion's messages tell, from its threads.
struct Counts {
  std::atomic<uint64_t> video{0}, audio{0}, privt{0}, encoded{0}, warnings{0}, files{1};
};

// Containers carry several ADTS frames in one unit; the target gets them one
// by one, so they are counted one by one.
uint64_t AudioFrames(const FC_MSGCB_INFO_STRU* info) {
  const auto* d =
      reinterpret_cast<const uint8_t*>(uintptr_t{info->nWord[2]} | uintptr_t{info->nWord[3]} << 32);
  uint32_t left = info->nWord[4];
  uint64_t n = 0;
  for (fc::AdtsHeader h; fc::ReadAdtsHeader(d, left, &h);) {
    if (h.length < 7 || h.length > left) break;
    ++n;
    d += h.length;
    left -= h.length;
  }
  return n != 0 ? n : 1;
}

void OnMessage(FC_MSGCB_INFO_STRU* info, void* user) {
  Counts* c = static_cast<Counts*>(user);
  switch (info->nWord[1]) {
    case FC_MSG_DEMUX:
      if (info->nWord[5] == 1) c->video++;
      if (info->nWord[5] == 2) c->audio += AudioFrames(info);
      if (info->nWord[5] == 3) c->privt++;
      break;
    case FC_MSG_ENCODE:
      c->encoded++;
      break;
    case FC_MSG_NEWFILE:
      c->files++;
      break;
    case FC_MSG_ERROR: {
      c->warnings++;
      const uint32_t detail = info->nWord[13];
      const char* what = detail == 1   ? "an encrypted frame and no key"
                         : detail == 2 ? "a write to the target failed"
                         : detail == 3 ? "a damaged frame"
                         : detail == 4 ? "the source's audio left out (channels or rate the target "
                                         "cannot take)"
                                       : "an error";
      fprintf(stderr, "%s: warning: message 0x200 detail %u: %s\n", kTool, detail, what);
      break;
    }
    default:
      break;
  }
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = path == "-" ? stdin : fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fprintf(stderr, "%s: cannot read %s: %s\n", kTool, path.c_str(), strerror(errno));
    return false;
  }
  // A header or a session description: a few kilobytes, never more than a mebibyte.
  constexpr size_t kMax = 1 << 20;
  uint8_t buf[65536];
  size_t n;
  while (bytes->size() <= kMax && (n = fread(buf, 1, sizeof buf, f)) > 0) {
    bytes->insert(bytes->end(), buf, buf + n);
  }
  const bool ok = !ferror(f) && bytes->size() <= kMax;
  if (f != stdin) fclose(f);
  if (!ok) {
    fprintf(stderr, "%s: cannot read %s%s\n", kTool, path.c_str(),
            bytes->size() > kMax ? ": larger than 1 MiB" : "");
  }
  return ok;
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = v & 0xFF;
  p[1] = (v >> 8) & 0xFF;
}
void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}

// The 40-byte media header that describes these media (first video and
// first audio track), as a recorder writes it in front of its stream.
std::vector<uint8_t> HeaderFor(const FC_MEDIA_INFO_STRU& m) {
  std::vector<uint8_t> h(kHeaderSize, 0);
  memcpy(h.data(), "IMQZ", 4);
  PutLe16(&h[4], 0x0102);
  PutLe16(&h[8], m.enSysFormat);
  PutLe16(&h[10], m.nVideoNum != 0 ? m.stVideoInfo[0].enCodec : 0);
  if (m.nAudioNum != 0) {
    const FC_AUDIO_INFO_STRU& a = m.stAudioInfo[0];
    PutLe16(&h[12], a.enCodec);
    h[14] = static_cast<uint8_t>(a.nChannels);
    h[15] = static_cast<uint8_t>(a.nBitsPerSample != 0 ? a.nBitsPerSample : 16);
    PutLe32(&h[16], a.nSampleRate);
    PutLe32(&h[20], a.nBitRate);
  }
  return h;
}

// An RTP recording: every packet behind its 4-byte length in host order,
// the media header the first record.
// A pushed input read front to back without holding it whole (standard input may be a live
// stream): its first bytes, which describe the stream, stay in head(); the rest is read a
// piece at a time.
class PushedInput {
 public:
  static constexpr size_t kHead = 1 << 20;

  ~PushedInput() {
    if (f_ != nullptr && f_ != stdin) fclose(f_);
  }
  bool Open(const std::string& path) {
    f_ = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (f_ == nullptr) {
      fprintf(stderr, "%s: cannot read %s: %s\n", kTool, path.c_str(), strerror(errno));
      return false;
    }
    head_.resize(kHead);
    head_.resize(fread(head_.data(), 1, kHead, f_));
    if (ferror(f_)) {
      fprintf(stderr, "%s: cannot read %s\n", kTool, path.c_str());
      return false;
    }
    return true;
  }
  const std::vector<uint8_t>& head() const { return head_; }
  // Drops the first `n` bytes (at most the head's).
  void Skip(size_t n) {
    at_ = std::min(n, head_.size());
    consumed_ = at_;
  }
  // Up to `n` bytes into `out`; fewer only at the end of the input or on a read error.
  size_t Read(uint8_t* out, size_t n) {
    size_t got = 0;
    if (at_ < head_.size()) {
      got = std::min(n, head_.size() - at_);
      memcpy(out, head_.data() + at_, got);
      at_ += got;
    }
    while (got < n && f_ != nullptr && !feof(f_) && !ferror(f_)) {
      got += fread(out + got, 1, n - got, f_);
    }
    consumed_ += got;
    return got;
  }
  bool failed() const { return f_ != nullptr && ferror(f_); }
  uint64_t consumed() const { return consumed_; }

 private:
  FILE* f_ = nullptr;
  std::vector<uint8_t> head_;
  size_t at_ = 0;
  uint64_t consumed_ = 0;
};

bool IsRtpRecording(const std::vector<uint8_t>& b) {
  return b.size() >= 4 + kHeaderSize && Le32(b.data()) == kHeaderSize &&
         memcmp(b.data() + 4, "IMQZ", 4) == 0;
}

bool IsHeaderLed(const std::vector<uint8_t>& b) {
  return b.size() >= kHeaderSize && memcmp(b.data(), "IMQZ", 4) == 0;
}

std::string Code(uint32_t r) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", r);
  return text;
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Sizes of the target and of the files the size or time switch opened
// beside it (the target's name up to its last dot, '_', 16 digits, the
// extension).
uint64_t OutputBytes(const std::string& target, uint64_t files) {
  uint64_t total = FileSize(target);
  if (files <= 1) return total;
  const size_t slash = target.find_last_of('/');
  const size_t dot = target.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return total;
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, base);
  const std::string stem = target.substr(base, dot - base) + "_";
  const std::string ext = target.substr(dot);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return total;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != stem.size() + 16 + ext.size() || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    bool digits = true;
    for (size_t i = stem.size(); i < stem.size() + 16; ++i) digits = digits && isdigit(name[i]);
    if (digits) total += FileSize(dir + "/" + name);
  }
  closedir(d);
  return total;
}

// The synchronous run's output, as the callbacks hand it over, written the
// way the conversion writes a file itself: an index-first MP4 or an FLV puts
// its media aside until the index comes, which goes in front; AVI rewrites
// its header at the start; RTP gets a length before each packet.
class CallbackFile {
 public:
  CallbackFile(const std::string& path, uint32_t format, bool index_first)
      : format_(format), aside_(format == 10 || (format == 5 && index_first)) {
    out_ = fopen(path.c_str(), "wb");
    if (aside_) side_ = tmpfile();
  }
  ~CallbackFile() {
    if (out_ != nullptr) fclose(out_);
    if (side_ != nullptr) fclose(side_);
  }
  bool opened() const { return out_ != nullptr && (!aside_ || side_ != nullptr); }
  bool failed() const { return failed_; }
  bool completed() const { return !aside_ || index_done_; }

  static void OnData(unsigned /*kind*/, unsigned type, unsigned char* data, unsigned length,
                     void* user) {
    static_cast<CallbackFile*>(user)->Take(type, data, length);
  }

 private:
  void Take(unsigned type, const unsigned char* data, unsigned length) {
    if (data == nullptr || length == 0 || failed_) return;
    bool ok = true;
    if (aside_ && type == 6) {
      ok = Finish(data, length);
    } else if (aside_) {
      ok = fwrite(data, 1, length, side_) == length;
    } else if (format_ == 7 && type == 5) {
      ok = fseeko(out_, 0, SEEK_SET) == 0 && fwrite(data, 1, length, out_) == length &&
           fseeko(out_, 0, SEEK_END) == 0;
    } else if (format_ == 4 && type != 4 && type != 5) {
      const uint8_t le[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 24)};
      ok = fwrite(le, 1, 4, out_) == 4 && fwrite(data, 1, length, out_) == length;
    } else {
      ok = fwrite(data, 1, length, out_) == length;
    }
    failed_ = !ok;
  }
  // The index first, then what was put aside. An FLV index ends the tag
  // stream with its first 4 bytes.
  bool Finish(const unsigned char* index, unsigned length) {
    if (format_ == 10 && length >= 8) {
      if (fwrite(index, 1, 4, side_) != 4) return false;
      index += 4;
      length -= 4;
    }
    if (fwrite(index, 1, length, out_) != length || fflush(side_) != 0 ||
        fseeko(side_, 0, SEEK_SET) != 0) {
      return false;
    }
    std::vector<uint8_t> block(1 << 20);
    for (size_t n; (n = fread(block.data(), 1, block.size(), side_)) > 0;) {
      if (fwrite(block.data(), 1, n, out_) != n) return false;
    }
    index_done_ = ferror(side_) == 0 && fflush(out_) == 0;
    return index_done_;
  }

  uint32_t format_;
  bool aside_;
  FILE* out_ = nullptr;
  FILE* side_ = nullptr;
  bool failed_ = false;
  bool index_done_ = false;
};

class ProgressLine {
 public:
  explicit ProgressLine(bool on) : on_(on) {}
  // One line a second at most.
  void Maybe(float fraction, const Counts& c, uint64_t bytes) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (printed_ && now - last_ < std::chrono::seconds(1)) return;
    Print(fraction, c, bytes, now);
  }
  void Final(float fraction, const Counts& c, uint64_t bytes) {
    if (on_) Print(fraction, c, bytes, std::chrono::steady_clock::now());
  }

 private:
  void Print(float fraction, const Counts& c, uint64_t bytes,
             std::chrono::steady_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0;
    fprintf(stderr, "progress %.1f%% frames=%llu MB/s=%.2f\n", fraction * 100.0,
            static_cast<unsigned long long>(c.video.load() + c.audio.load()), rate);
    printed_ = true;
    last_ = now;
  }
  bool on_;
  bool printed_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool help = false;
  if (!Parse(argc, argv, &o, &help)) {
    Usage(stderr);
    return 2;
  }
  if (help) {
    Usage(stdout);
    return 0;
  }
  if (!o.progress) o.progress = isatty(STDERR_FILENO) != 0;
  // What this build of the conversion does not carry is refused before any
  // file is touched.
  if (o.sync) {
    if (o.switch_size != 0 || o.switch_time != 0) {
      return Fail("--sync: --switch-size/--switch-time need a file run");
    }
    o.push = true;  // described like a pushed stream, then fed a piece a call
  }
  if (o.engine == "host") {
    return Fail("--engine host: the host's transcoder is given through the API only");
  }

  if (const char* level = getenv("FC_CONVERT_LOG"); level != nullptr && *level != '\0') {
    // The conversion's own log on the console, for looking into a refusal.
    FC_LOG_CONFIG_STRU log{};
    log.bConsole = 1;
    log.nLevel = static_cast<uint32_t>(atoi(level)) & 7;
    FC_ConfigLogInfo(&log);
  }
  void* h = FC_CreateHandle();
  if (h == nullptr) return Fail("no conversion handle could be created");
  struct Closer {
    void* h;
    ~Closer() { FC_DestroyHandle(h); }
  } closer{h};

  // An RTP recording is read only as a stream, a record a call.
  bool recording = false;
  if (!o.push) {
    FILE* f = fopen(o.input.c_str(), "rb");
    std::vector<uint8_t> head(4 + kHeaderSize);
    if (f != nullptr) {
      head.resize(fread(head.data(), 1, head.size(), f));
      fclose(f);
      recording = IsRtpRecording(head);
      o.push = recording;
    }
  }
  // The source: a file by path, or bytes to push behind a description.
  PushedInput input;
  bool records = false;  // an RTP recording, pushed a record a call
  size_t skip = 0;       // bytes of the input that the description already holds
  uint32_t r = FC_OK;
  if (o.push) {
    if (!input.Open(o.input)) return 2;
    const std::vector<uint8_t>& bytes = input.head();
    if (!recording) recording = IsRtpRecording(bytes);
    std::vector<uint8_t> header;
    std::string sdp;
    if (!o.header_path.empty()) {
      if (!ReadFile(o.header_path, &header)) return 2;
      if (header.size() != kHeaderSize) return Fail("--header: the file is not 40 bytes");
    } else if (!o.sdp_path.empty()) {
      std::vector<uint8_t> text;
      if (!ReadFile(o.sdp_path, &text)) return 2;
      sdp.assign(text.begin(), text.end());
    } else if (recording) {
      // The conversion opens its RTP stream with the header it was given.
      header.assign(bytes.begin() + 4, bytes.begin() + 4 + kHeaderSize);
      skip = 4 + kHeaderSize;
    } else if (IsHeaderLed(bytes)) {
      header.assign(bytes.begin(), bytes.begin() + kHeaderSize);
      skip = kHeaderSize;
    } else if (o.source_format != "rtp" && o.input != "-") {
      // A plain stream in a file is described by the inspection of the file.
      void* probe = FC_CreateHandle();
      FC_MEDIA_INFO_STRU info{};
      r = probe != nullptr ? FC_OK : FC_E_RESOURCE;
      if (r == FC_OK && !o.decrypt_key.empty()) {
        r = FC_SetDecryptKey(probe, 1, o.decrypt_key.data(), 128);
      }
      if (r == FC_OK) r = FC_GetFileInfo(probe, o.input.c_str(), &info);
      if (probe != nullptr) FC_DestroyHandle(probe);
      if (r != FC_OK) {
        fprintf(stderr, "%s: %s: the source was refused (FC_GetFileInfo %s)\n", kTool,
                o.input.c_str(), Code(r).c_str());
        return 2;
      }
      header = HeaderFor(info);
    }
    records = recording || (o.source_format == "rtp" && header.empty() && sdp.empty());
    if (!header.empty()) {
      FC_SESSION_INFO_STRU s{FC_SESSION_MEDIAHDR, kHeaderSize, header.data()};
      r = FC_SetSourceSessionInfo(h, FC_PROTOCOL_MEDIAHDR, &s);
    } else if (!sdp.empty()) {
      FC_SESSION_INFO_STRU s{FC_SESSION_SDP, static_cast<uint32_t>(sdp.size()),
                             reinterpret_cast<unsigned char*>(sdp.data())};
      r = FC_SetSourceSessionInfo(h, FC_PROTOCOL_RTSP, &s);
    } else {
      // A stream on standard input without a description: its first bytes
      // are inspected (the head is at most PushedInput::kHead bytes). The
      // session record takes a non-const pointer, so it is given a copy
      // rather than the input's own head.
      std::vector<uint8_t> first(bytes);
      if (first.empty()) return Fail("the input is empty");
      FC_SESSION_INFO_STRU s{FC_SESSION_MEDIADATA, static_cast<uint32_t>(first.size()),
                             first.data()};
      r = FC_SetSourceSessionInfo(h, FC_PROTOCOL_NULL, &s);
    }
    if (r != FC_OK) {
      fprintf(stderr, "%s: the source description was refused (FC_SetSourceSessionInfo %s)\n",
              kTool, Code(r).c_str());
      return 2;
    }
  } else if (!o.header_path.empty() || !o.sdp_path.empty()) {
    return Fail("--header and --sdp describe pushed streams: add --push");
  } else if (access(o.input.c_str(), R_OK) != 0) {
    fprintf(stderr, "%s: cannot read %s: %s\n", kTool, o.input.c_str(), strerror(errno));
    return 2;
  }

  FC_MEDIA_INFO_STRU target{};
  target.enSysFormat = o.target_format;
  target.nVideoNum = 1;
  target.nAudioNum = o.acodec_none ? 0 : 1;
  FC_VIDEO_INFO_STRU& v = target.stVideoInfo[0];
  v.enCodec = o.vcodec;
  v.nWidth = static_cast<uint16_t>(o.width);
  v.nHeight = static_cast<uint16_t>(o.height);
  v.fFrameRate = static_cast<float>(o.fps);
  v.nBitRate = static_cast<uint32_t>(o.kbps);
  if (v.enCodec == 0 && (o.width != 0 || o.fps != 0 || o.kbps != 0)) {
    return Fail("--size, --fps and --kbps need --vcodec");
  }
  target.stAudioInfo[0].enCodec = o.acodec;
  r = FC_SetTargetMediaInfo(h, &target);
  if (r != FC_OK) {
    fprintf(stderr, "%s: the target was refused (FC_SetTargetMediaInfo %s)\n", kTool,
            Code(r).c_str());
    return 2;
  }
  if (!o.decrypt_key.empty() && (r = FC_SetDecryptKey(h, 1, o.decrypt_key.data(), 128)) != FC_OK) {
    fprintf(stderr, "%s: the decrypt key was refused (FC_SetDecryptKey %s)\n", kTool,
            Code(r).c_str());
    return 2;
  }
  if (!o.encrypt_key.empty() && (r = FC_SetEncryptKey(h, 1, o.encrypt_key.data(), 128)) != FC_OK) {
    fprintf(stderr, "%s: the encrypt key was refused (FC_SetEncryptKey %s)\n", kTool,
            Code(r).c_str());
    return 2;
  }
  // The hardware transcode module beside the library, or OpenH264 for the
  // pictures that are encoded again.
  if (o.engine != "cpu") {
    r = o.engine == "hwt" ? FC_SetCap(h, 1, 2) : FC_SetCap(h, 4, 0x40);
    if (r != FC_OK) {
      fprintf(stderr, "%s: the %s engine was refused (FC_SetCap %s)\n", kTool, o.engine.c_str(),
              Code(r).c_str());
      return 2;
    }
  }
  FC_EXTEND_INFO_STRU extend{};
  extend.nWord[11] = o.index_last ? 1 : 0;
  if ((r = FC_SetExtendInfo(h, &extend)) != FC_OK) {
    fprintf(stderr, "%s: FC_SetExtendInfo %s\n", kTool, Code(r).c_str());
    return 2;
  }
  if (o.switch_size != 0) r = FC_SetFileSwitch(h, 1, static_cast<unsigned>(o.switch_size));
  if (o.switch_time != 0) r = FC_SetFileSwitch(h, 2, static_cast<unsigned>(o.switch_time));
  if (r != FC_OK) {
    fprintf(stderr, "%s: FC_SetFileSwitch %s\n", kTool, Code(r).c_str());
    return 2;
  }
  Counts counts;
  const int mask = FC_MSG_DEMUX | FC_MSG_ENCODE | FC_MSG_NEWFILE | FC_MSG_ERROR;
  if ((r = FC_RegisterMsgCallBack(h, mask, OnMessage, &counts)) != FC_OK) {
    fprintf(stderr, "%s: FC_RegisterMsgCallBack %s\n", kTool, Code(r).c_str());
    return 2;
  }
  std::unique_ptr<CallbackFile> sync_out;
  if (o.sync) {
    sync_out = std::make_unique<CallbackFile>(o.output, o.target_format, !o.index_last);
    if (!sync_out->opened()) {
      fprintf(stderr, "%s: cannot write %s: %s\n", kTool, o.output.c_str(), strerror(errno));
      return 2;
    }
    if ((r = FC_RegisterTargetDataCallback(h, CallbackFile::OnData, sync_out.get())) != FC_OK) {
      fprintf(stderr, "%s: FC_RegisterTargetDataCallback %s\n", kTool, Code(r).c_str());
      return 2;
    }
  } else {
    r = FC_Start(h, o.push ? nullptr : o.input.c_str(), o.output.c_str());
  }
  if (r != FC_OK) {
    fprintf(stderr, "%s: the conversion was refused (FC_Start %s)%s\n", kTool, Code(r).c_str(),
            r == FC_E_RESOURCE ? ": the source or target needs the FFmpeg path" : "");
    return 2;
  }

  ProgressLine progress(o.progress);
  bool refused = false;
  uint64_t in_bytes = 0;
  if (o.push) {
    // A record a call for RTP recordings, else chunks; a full input buffer
    // is waited out, but not for ever: a conversion that takes nothing for
    // 10 s has stopped draining.
    const uint64_t total = o.input == "-" ? 0 : FileSize(o.input);
    input.Skip(skip);
    std::vector<uint8_t> piece;
    for (;;) {
      const uint64_t at = input.consumed();
      size_t length;
      if (records) {
        uint8_t le[4];
        const size_t got = input.Read(le, 4);
        if (got == 0) break;
        if (got < 4) {
          fprintf(stderr, "%s: warning: %zu trailing bytes after the last record\n", kTool, got);
          refused = true;
          break;
        }
        const uint32_t size = Le32(le);
        // An RTP packet never needs more than 64 KiB: a larger length is damage.
        if (size > 65536) {
          fprintf(stderr, "%s: warning: a record of %u bytes at byte %llu is no RTP packet\n",
                  kTool, size, static_cast<unsigned long long>(at));
          refused = true;
          break;
        }
        piece.resize(size);
        if (input.Read(piece.data(), size) < size) {
          fprintf(stderr, "%s: warning: the last record is cut short\n", kTool);
          refused = true;
          break;
        }
        length = size;
      } else {
        piece.resize(o.chunk);
        length = input.Read(piece.data(), o.chunk);
        if (length == 0) break;
      }
      // RTP goes in a packet a call: the conversion keeps the boundaries.
      if (length == 0) continue;
      auto still_since = std::chrono::steady_clock::now();
      uint64_t last_frames = counts.video + counts.audio;
      if (o.sync) {
        // Converted before the call returns: the first call also sets the
        // conversion up.
        r = FC_InputSourceDataEx(h, 0, piece.data(), static_cast<unsigned>(length));
        if (r != FC_OK && at == skip) {
          fprintf(stderr, "%s: the conversion was refused (FC_InputSourceDataEx %s)\n", kTool,
                  Code(r).c_str());
          return 2;
        }
      }
      while (!o.sync && (r = FC_InputSourceData(h, 0, piece.data(),
                                                static_cast<unsigned>(length))) == FC_E_OVERFLOW) {
        const uint64_t frames = counts.video + counts.audio;
        const auto now = std::chrono::steady_clock::now();
        if (frames != last_frames) {
          last_frames = frames;
          still_since = now;
        } else if (now - still_since > std::chrono::seconds(10)) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!o.sync && r == FC_E_OVERFLOW) {
        fprintf(stderr, "%s: warning: the conversion took no input for 10 s; stopped\n", kTool);
        refused = true;
        break;
      }
      if (r != FC_OK) {
        fprintf(stderr, "%s: warning: input at byte %llu refused (FC_InputSourceData%s %s)\n",
                kTool, static_cast<unsigned long long>(at), o.sync ? "Ex" : "", Code(r).c_str());
        refused = true;
        break;
      }
      in_bytes = input.consumed();
      const float fraction =
          total != 0 ? static_cast<float>(in_bytes) / static_cast<float>(total) : 0.0f;
      progress.Maybe(std::min(fraction, 1.0f), counts, in_bytes);
    }
    if (input.failed()) {
      fprintf(stderr, "%s: warning: reading %s failed\n", kTool, o.input.c_str());
      refused = true;
    }
  } else {
    // A file: the conversion reads it on its own; done when both halves
    // report 100 %. A conversion that makes no headway for 10 s is ended
    // (a damaged file whose reader never reports its end).
    in_bytes = FileSize(o.input);
    float last = -1;
    uint64_t last_frames = 0;
    auto still_since = std::chrono::steady_clock::now();
    for (;;) {
      float p = 0;
      r = FC_GetProgress(h, &p);
      if (r != FC_OK) {
        fprintf(stderr, "%s: warning: FC_GetProgress %s\n", kTool, Code(r).c_str());
        refused = true;
        break;
      }
      progress.Maybe(p, counts, static_cast<uint64_t>(in_bytes * p));
      if (p >= 1.0f) break;
      const uint64_t frames = counts.video + counts.audio;
      const auto now = std::chrono::steady_clock::now();
      if (p != last || frames != last_frames) {
        last = p;
        last_frames = frames;
        still_since = now;
      } else if (now - still_since > std::chrono::seconds(10)) {
        fprintf(stderr, "%s: warning: the conversion made no headway for 10 s; stopped\n", kTool);
        refused = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  uint32_t stop = FC_Stop(h);
  if (stop == FC_E_RESOURCE) {
    fprintf(stderr,
            "%s: video frames were left out: they had to be decoded and encoded again (--size, "
            "--fps, --kbps or another codec) and could not be (FC_Stop %s)\n",
            kTool, Code(stop).c_str());
  } else if (stop != FC_OK) {
    fprintf(stderr, "%s: the target was not completed (FC_Stop %s)\n", kTool, Code(stop).c_str());
  }
  if (sync_out) {
    const bool written = !sync_out->failed() && sync_out->completed();
    sync_out.reset();  // closes the file before its size is read
    if (!written) {
      fprintf(stderr, "%s: writing %s failed\n", kTool, o.output.c_str());
      if (stop == FC_OK) stop = FC_E_NODATA;
    }
  }
  progress.Final(stop == FC_OK ? 1.0f : 0.99f, counts, in_bytes);
  if (!o.quiet) {
    const uint64_t passed = counts.video + counts.audio -
                            std::min<uint64_t>(counts.encoded, counts.video + counts.audio);
    printf(
        "summary: in=%llu video=%llu audio=%llu passed=%llu transcoded=%llu out=%llu files=%llu "
        "warnings=%llu\n",
        static_cast<unsigned long long>(in_bytes),
        static_cast<unsigned long long>(counts.video.load()),
        static_cast<unsigned long long>(counts.audio.load()),
        static_cast<unsigned long long>(passed),
        static_cast<unsigned long long>(counts.encoded.load()),
        static_cast<unsigned long long>(OutputBytes(o.output, counts.files)),
        static_cast<unsigned long long>(counts.files.load()),
        static_cast<unsigned long long>(counts.warnings.load()));
  }
  if (stop != FC_OK) return 1;
  return refused || counts.warnings != 0 ? 1 : 0;
}
