// media_extract: the media extractor on a file, or on its bytes pushed in
// blocks through the locked input buffer behind a head description. Prints
// the media information and one line per packet; writes the video and audio
// frames back to back; --analyse reports the video's resolution runs.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "fc_analyzer.h"
#include "tools/common/adts_frames.h"
#include "tools/common/tool_args.h"
#include "tools/common/tool_io.h"
#include "vudevu_media_extractor.h"
#include "vudevu_result.h"

namespace {

using namespace VudevU;

// Drives one extractor from start to end: options are parsed, the extractor is created with an
// optional head description, and the listener, key and outputs are set before the source. Packets
// are then pulled one at a time, from a path or from blocks pushed into an input buffer, and both
// loops hand each result to the same collector, which counts, prints and writes. The exit code
// comes from that collector's counts. The optional analysis runs afterwards on a second extractor,
// and the worse of the two codes is returned.
constexpr const char* kTool = "media_extract";

struct Options {
  std::string input;
  bool stream = false;
  std::string header, sdp, rtmp_meta;
  unsigned long block = 65536;
  bool seeded = false;
  unsigned long seed = 0;
  std::string key_hex;
  std::string es, audio;
  bool analyse = false;
  bool progress = false;
  bool quiet = false;
  unsigned long mode = 0;
};

void Usage(FILE* f) {
  fprintf(f,
          "usage: %s -i FILE|- [options]\n"
          "  -i FILE          input file; - reads standard input (as a stream)\n"
          "  --stream         feed the bytes through the locked input buffer\n"
          "  --header FILE    the stream opens with this 40-byte media header\n"
          "  --sdp FILE       the stream is described by this session description\n"
          "  --rtmp-meta FILE the stream is RTMP described by this 64-byte record\n"
          "  --mode N         output mode 0..5 (5: the container's description, PS/TS\n"
          "                   video cut into pictures)\n"
          "  --block N        stream blocks of N bytes (default 65536)\n"
          "  --seed S         random block sizes 1..N from seed S\n"
          "  --key HEX        decrypt key (128 bits)\n"
          "  --es FILE        write the video frames back to back\n"
          "  --audio FILE     write the audio frames back to back (AAC as ADTS)\n"
          "  --analyse        analyse the video's resolution runs and bit rate (files)\n"
          "  --progress       a progress line a second on stderr\n"
          "  --quiet          no packet lines, no summary\n"
          "exit: 0 all packets read, 1 some input refused, 2 usage or file error\n",
          kTool);
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value, so the main loop does not read it as an option. A value may begin
    // with a dash, which is how "-i -" gets through.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    // The bound is tested first, so argv is not read past its end when the option is the last
    // word.
    auto number = [&](unsigned long max, unsigned long* out) {
      return i + 1 < argc && qv::tools::ParseUint(argv[++i], max, out);
    };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      exit(0);
    } else if (a == "-i") {
      ok = value(&o->input);
    } else if (a == "--stream") {
      o->stream = true;
    } else if (a == "--header") {
      ok = value(&o->header);
    } else if (a == "--sdp") {
      ok = value(&o->sdp);
    } else if (a == "--rtmp-meta") {
      ok = value(&o->rtmp_meta);
    } else if (a == "--mode") {
      ok = number(5, &o->mode);
    } else if (a == "--block") {
      // Zero is refused because the block size is both the divisor for random sizes and the step
      // of the stream loop, which would not advance.
      ok = number(16 * 1024 * 1024, &o->block) && o->block > 0;
    } else if (a == "--seed") {
      ok = number(0xFFFFFFFFul, &o->seed);
      // Kept apart from the number so that seed 0 also selects random block sizes.
      o->seeded = true;
    } else if (a == "--key") {
      ok = value(&o->key_hex);
    } else if (a == "--es") {
      ok = value(&o->es);
    } else if (a == "--audio") {
      ok = value(&o->audio);
    } else if (a == "--analyse") {
      o->analyse = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (o->input.empty() && a[0] != '-') {
      o->input = a;
    } else {
      fprintf(stderr, "%s: unknown argument %s\n", kTool, a.c_str());
      return false;
    }
    if (!ok) {
      fprintf(stderr, "%s: %s needs a valid value\n", kTool, a.c_str());
      return false;
    }
  }
  if (o->input.empty()) {
    fprintf(stderr, "%s: no input (-i FILE)\n", kTool);
    return false;
  }
  // Must come before the --analyse test below, so that "-i - --analyse" is refused as a stream.
  if (o->input == "-") o->stream = true;
  // Each test adds 0 or 1, so a sum above 1 means at least two descriptions were given. main
  // relies on this when it reads them into one shared vector.
  if (!o->header.empty() + !o->sdp.empty() + !o->rtmp_meta.empty() > 1) {
    fprintf(stderr, "%s: give one of --header, --sdp, --rtmp-meta\n", kTool);
    return false;
  }
  if (o->analyse && o->stream) {
    fprintf(stderr, "%s: --analyse reads a file (not --stream)\n", kTool);
    return false;
  }
  return true;
}

// Turns 32 hexadecimal digits into 16 bytes, two digits at a time: "0fA0..." gives 0x0F, 0xA0 and
// so on. Bytes are appended, so the vector should come in empty; after a failure it may hold a
// partial key.
bool ParseKey(const std::string& hex, std::vector<uint8_t>* key) {
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = hex.substr(i, 2);
    const unsigned long v = strtoul(pair.c_str(), &end, 16);
    // strtoul skips leading blanks and accepts a sign, so the first character is checked by
    // itself. The end pointer catches a bad second one: "4g" stops at g.
    if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    key->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Monotonic seconds, unaffected by changes to the wall clock. Only the difference between two
// calls has a meaning.
double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Whatever fails this test and is not the private codec 0xBDBF is treated as audio in Take, so a
// new video codec number has to be added here.
bool IsVideo(uint32_t codec) { return (codec >= 1 && codec <= 6) || codec == 0x100; }

struct Listener : CExtractorListener {
  void OnMediaDetect(_MEDIA_INFO_* info) override {
    // Read before known is set below, so the "media changed" line appears from the second report
    // on.
    const bool first = !known;
    media = *info;
    known = true;
    if (!first) printf("media changed\n");
    Print();
  }
  // Nothing to do here: the read loops learn of the end from the result of GetOnePacket.
  void OnFileEndDetct() override {}
  void Print() const {
    printf("media sys=0x%x video=%u audio=%u private=%u\n", media.enSysFormat, media.nVideoNum,
           media.nAudioNum, media.nPrivtNum);
    // At most 8 entries are read, while the line above prints the count as reported.
    for (uint32_t i = 0; i < media.nVideoNum && i < 8; ++i) {
      const _ME_VIDEO_INFO_& v = media.stVideoInfo[i];
      printf("video track=%u codec=0x%x %ux%u fps=%.2f\n", v.nTrackID, v.enCodec, v.nWidth,
             v.nHeight, v.fFrameRate);
    }
    for (uint32_t i = 0; i < media.nAudioNum && i < 8; ++i) {
      const _ME_AUDIO_INFO_& a = media.stAudioInfo[i];
      printf("audio track=%u codec=0x%x channels=%u rate=%u bits=%u\n", a.nTrackID, a.enCodec,
             a.nChannels, a.nSampleRate, a.nBitsPerSample);
    }
    // Output to a pipe or file is block buffered; the flush makes the description visible at once.
    fflush(stdout);
  }
  _MEDIA_INFO_ media{};
  bool known = false;
};

// Collects the results of the packet loop. It holds a reference to the options, which must outlive
// it, and owns both output files. Pass it by pointer: a copy would close the same files twice.
class Run {
 public:
  explicit Run(const Options& o) : o_(o) {}
  ~Run() {
    if (es_) fclose(es_);
    if (audio_) fclose(audio_);
  }

  // An option that was not given counts as success and leaves its file null, which Take tests
  // before writing. After a failure on the first file the second is not tried, and the destructor
  // closes whatever was opened.
  bool OpenOutputs() {
    auto open = [](const std::string& path, FILE** f) {
      if (path.empty()) return true;
      *f = fopen(path.c_str(), "wb");
      if (!*f) fprintf(stderr, "%s: cannot write %s: %s\n", kTool, path.c_str(), strerror(errno));
      return *f != nullptr;
    };
    return open(o_.es, &es_) && open(o_.audio, &audio_);
  }

  // One result of GetOnePacket; false when the packet loop should end.
  void Take(int result, const _PACKET_INFO_& p) {
    if (result != MX_OK) {
      // These two results only say that no packet is ready or left. Any other failure is counted
      // and turns an otherwise good run into exit code 1.
      if (result != MX_E_NEEDMORE && result != MX_E_NODATA) ++errors_;
      return;
    }
    // A successful call can still bring no payload or codec 0xFFFF. Such a result is not counted,
    // printed or written.
    if (!p.pData || p.nCodec == 0xFFFF) return;
    const bool video = IsVideo(p.nCodec);
    const bool priv = p.nCodec == 0xBDBF;
    // The codec decides which of the three detail records is read below. Audio is what remains,
    // and its type stays 0.
    const char kind = video ? 'v' : priv ? 'p' : 'a';
    uint32_t type = 0, ts = 0;
    if (video) {
      type = p.stVideo.nFrameType;
      ts = p.stVideo.nTimeStamp;
      ++videos_;
    } else if (priv) {
      type = p.stPrivt.nPrivtType;
      ts = p.stPrivt.nTimeStamp;
      ++privates_;
    } else {
      ts = p.stAudio.nTimeStamp;
      ++audios_;
    }
    bytes_ += p.nDataLen;
    if (!o_.quiet) {
      // The test program parses this line by its "packet " prefix and the kind=, key= and size=
      // fields, so keep their spelling. The index starts at 0 because the counter is raised
      // afterwards, and key is 1 only for video of type 0x1001.
      printf("packet %llu kind=%c codec=0x%x type=0x%x key=%d ts=%u size=%u",
             static_cast<unsigned long long>(packets_), kind, p.nCodec, type,
             video && type == 0x1001 ? 1 : 0, ts, p.nDataLen);
      if (video) printf(" %ux%u", p.stVideo.nWidth, p.stVideo.nHeight);
      printf("\n");
    }
    ++packets_;
    if (video && es_) fwrite(p.pData, 1, p.nDataLen, es_);
    if (!video && !priv && audio_) {
      // An ADTS header starts with twelve set bits: FF F1 passes, and the packet is written as it
      // is, while 21 10 does not. The length test comes first so that two bytes exist to look at.
      const bool adts = p.nDataLen >= 2 && p.pData[0] == 0xFF && (p.pData[1] & 0xF0) == 0xF0;
      // Raw AAC frames carry no length or sample rate of their own, so each one gets a header
      // built from the packet's audio fields. Other audio codecs are written unchanged.
      if (p.nCodec == 0x2001 && !adts) {
        uint8_t h[qv::tools::kAdtsHeaderSize];
        qv::tools::MakeAdtsHeader(h, p.nDataLen, p.stAudio.nSampleRate, p.stAudio.nChannels);
        fwrite(h, 1, sizeof(h), audio_);
      }
      fwrite(p.pData, 1, p.nDataLen, audio_);
    }
    Progress();
  }

  void Progress() {
    // --quiet wins over both --progress and a terminal on stderr.
    if (!(o_.progress || isatty(STDERR_FILENO)) || o_.quiet) return;
    const double now = Now();
    if (now < next_progress_) return;
    // Counted from now and not from the missed deadline, so a long stall is followed by one line
    // and not by a burst.
    next_progress_ = now + 1;
    fprintf(stderr, "%s: %llu packets, %.1f MB\n", kTool, static_cast<unsigned long long>(packets_),
            input_bytes_ / 1e6);
  }

  // Rates use decimal megabytes, so 2,500,000 bytes print as 2.50 MB. The last test avoids a
  // division by zero time.
  void Summary(double seconds) const {
    if (o_.quiet) return;
    fprintf(stderr,
            "%s: %llu packets (video %llu, audio %llu, private %llu), %llu errors, %.2f MB in "
            "%.2f s (%.1f MB/s)\n",
            kTool, static_cast<unsigned long long>(packets_),
            static_cast<unsigned long long>(videos_), static_cast<unsigned long long>(audios_),
            static_cast<unsigned long long>(privates_), static_cast<unsigned long long>(errors_),
            input_bytes_ / 1e6, seconds, seconds > 0 ? input_bytes_ / 1e6 / seconds : 0.0);
  }

  uint64_t packets() const { return packets_; }
  uint64_t errors() const { return errors_; }
  void AddInput(uint64_t n) { input_bytes_ += n; }

 private:
  const Options& o_;
  FILE* es_ = nullptr;
  FILE* audio_ = nullptr;
  uint64_t packets_ = 0, videos_ = 0, audios_ = 0, privates_ = 0, errors_ = 0;
  uint64_t bytes_ = 0, input_bytes_ = 0;
  double next_progress_ = 0;
};

// Reads a file source to its end: every result is taken; a run of failures
// that move nothing forward ends it.
void ReadFile(void* me, Run* run) {
  int failures = 0;
  for (;;) {
    _PACKET_INFO_ packet{};
    const int result = MediaExtractor_GetOnePacket(me, &packet);
    run->Take(result, packet);
    if (result == MX_E_NODATA || result == MX_E_NEEDMORE) break;
    // Counts failures in a row; one good packet resets it to 0.
    failures = result == MX_OK ? 0 : failures + 1;
    if (failures > 10000) break;
  }
}

// Alternates between pushing one block and taking every packet it completes, then makes a last
// pass for what is still held. If the source is refused it returns with no packets counted, which
// main reports as exit code 2.
void ReadStream(void* me, const std::vector<uint8_t>& bytes, const Options& o, Run* run) {
  CSafeMediaData buffer;
  buffer.SetBufSize(CSafeMediaData::kMaxSize);
  const int set = MediaExtractor_SetDataSource(me, &buffer, static_cast<_OUTPUT_MODE_>(o.mode));
  if (set != MX_OK) {
    fprintf(stderr, "%s: the extractor refused the stream (%d)\n", kTool, set);
    return;
  }
  // The same seed gives the same series of block sizes, so a run can be repeated exactly.
  std::mt19937 rng(static_cast<uint32_t>(o.seed));
  auto drain = [&]() {
    for (int failures = 0; failures < 10000;) {
      _PACKET_INFO_ packet{};
      const int result = MediaExtractor_GetOnePacket(me, &packet);
      run->Take(result, packet);
      // Only this result ends the drain at once. Any other failure, MX_E_NODATA included, counts
      // towards the limit of 10000 in a row.
      if (result == MX_E_NEEDMORE) return;
      failures = result == MX_OK ? 0 : failures + 1;
    }
  };
  size_t offset = 0;
  while (offset < bytes.size()) {
    // With --block 700 the random size lies in 1 to 700. The next line cuts it to what is left:
    // 10000 bytes in fixed blocks of 4096 go in as 4096, 4096 and 1808.
    size_t n = o.seeded ? 1 + rng() % o.block : o.block;
    n = std::min(n, bytes.size() - offset);
    if (buffer.InputData(bytes.data() + offset, static_cast<uint32_t>(n)) != MX_OK) {
      // The buffer is full: what the extractor cannot use is dropped.
      drain();
      if (buffer.InputData(bytes.data() + offset, static_cast<uint32_t>(n)) != MX_OK) {
        fprintf(stderr, "%s: the input buffer overflowed at byte %zu\n", kTool, offset);
        return;
      }
    }
    offset += n;
    run->AddInput(n);
    drain();
  }
  for (int failures = 0; failures < 10000;) {
    _PACKET_INFO_ packet{};
    // Set on every turn because the packet is built anew each time. The drains above pass 0 here;
    // this value is used only once all bytes have been pushed.
    packet.nDataLen = 0xFFFFFFFFu;
    const int result = MediaExtractor_GetOnePacket(me, &packet);
    run->Take(result, packet);
    // No more input can arrive now, so a request for more ends the loop just as the end of data
    // does.
    if (result == MX_E_NEEDMORE || result == MX_E_NODATA) break;
    failures = result == MX_OK ? 0 : failures + 1;
  }
}

// Opens the file again with an extractor of its own, since the one in main has been read to its
// end and deleted. Returns 2 if the file cannot be opened, 1 if the analysis is incomplete and 0
// otherwise.
int Analyse(const Options& o) {
  void* me = MediaExtractor_New(nullptr);
  if (!me || MediaExtractor_SetFileSource(me, o.input.c_str(),
                                          static_cast<_OUTPUT_MODE_>(o.mode)) != MX_OK) {
    // The condition above also covers a failed creation, where there is nothing to delete.
    if (me) MediaExtractor_Delete(me);
    fprintf(stderr, "%s: cannot analyse %s\n", kTool, o.input.c_str());
    return 2;
  }
  FCAnalyzer analyzer;
  analyzer.SetMediaExtractor(me);
  uint32_t w = 0, h = 0, codec = 0;
  analyzer.GetMaxDurResolution(&w, &h, &codec);
  if (!analyzer.Analysed()) {
    printf("analysis incomplete: more than %u runs of sizes\n", FCAnalyzer::kMaxGroups);
  }
  printf("analysis groups=%u segments=%u bitrate=%u longest=%ux%u frames=%u\n",
         analyzer.GetGroupCount(), analyzer.GetDurationCount(), analyzer.GetBitRate(), w, h,
         analyzer.GetTotalVFrameNum());
  MediaExtractor_Delete(me);
  return analyzer.Analysed() ? 0 : 1;
}

// An empty path succeeds without reading, so main can chain the three options and fail only on a
// file that cannot be read.
bool ReadHead(const std::string& path, std::vector<uint8_t>* bytes) {
  return path.empty() || qv::tools::ReadInput(kTool, path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  std::vector<uint8_t> key;
  if (!o.key_hex.empty() && !ParseKey(o.key_hex, &key)) {
    fprintf(stderr, "%s: --key takes 32 hexadecimal digits\n", kTool);
    return 2;
  }
  std::vector<uint8_t> head_bytes;
  _HEAD_INFO_ head{};
  bool have_head = false;
  if (!ReadHead(o.header, &head_bytes) || !ReadHead(o.sdp, &head_bytes) ||
      !ReadHead(o.rtmp_meta, &head_bytes)) {
    return 2;
  }
  if (!o.header.empty() || !o.sdp.empty() || !o.rtmp_meta.empty()) {
    head.nKind = !o.header.empty() ? ME_HEAD_MEDIAHDR : !o.sdp.empty() ? ME_HEAD_SDP : ME_HEAD_RTMP;
    // Points into head_bytes, which must not be resized or go out of scope while head is in use.
    head.pData = head_bytes.data();
    head.nLength = static_cast<uint32_t>(head_bytes.size());
    have_head = true;
  }
  void* me = MediaExtractor_New(have_head ? &head : nullptr);
  if (!me) {
    fprintf(stderr, "%s: the head description was refused\n", kTool);
    return 2;
  }
  Listener listener;
  // Installed before the source is set, so a detection reported during opening would reach it too.
  // Each return below deletes the extractor while the listener is still in scope.
  MediaExtractor_SetListener(me, &listener);
  if (!key.empty()) {
    // 128 is the key length in bits, matching the 16 bytes ParseKey produces.
    _SECRET_KEY_ k{key.data(), 128, 1, 1};
    MediaExtractor_SetDecryptKey(me, &k);
  }
  Run run(o);
  if (!run.OpenOutputs()) {
    MediaExtractor_Delete(me);
    return 2;
  }
  const double begin = Now();
  if (o.stream) {
    // The whole input is read into memory before the first block is pushed.
    std::vector<uint8_t> bytes;
    if (!qv::tools::ReadInput(kTool, o.input, &bytes)) {
      MediaExtractor_Delete(me);
      return 2;
    }
    ReadStream(me, bytes, o, &run);
  } else {
    const int set =
        MediaExtractor_SetFileSource(me, o.input.c_str(), static_cast<_OUTPUT_MODE_>(o.mode));
    if (set != MX_OK) {
      fprintf(stderr, "%s: cannot open %s as media (%d)\n", kTool, o.input.c_str(), set);
      MediaExtractor_Delete(me);
      return 2;
    }
    // Opened only to learn the size for the progress and summary figures. If this fails the run
    // goes on with 0 bytes counted.
    FILE* f = fopen(o.input.c_str(), "rb");
    if (f) {
      fseeko(f, 0, SEEK_END);
      run.AddInput(static_cast<uint64_t>(ftello(f)));
      fclose(f);
    }
    ReadFile(me, &run);
  }
  MediaExtractor_Delete(me);
  // Packet lines go out before the summary, which keeps the order when stdout and stderr share one
  // destination.
  fflush(stdout);
  run.Summary(Now() - begin);
  // No packets at all gives 2 even when errors were counted; with at least one packet, errors give
  // 1.
  int status = run.packets() == 0 ? 2 : run.errors() ? 1 : 0;
  if (o.analyse) {
    const int analysed = Analyse(o);
    // The higher code wins: a read that ended with 1 and an analysis that ended with 2 give 2.
    if (analysed > status) status = analysed;
  }
  return status;
}
