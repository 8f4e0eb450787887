// player_split: runs a stream through the player's stream source (its cycle
// buffer) and splitter exactly as the player's read-data thread does (push
// the buffered bytes, split one frame, release what was consumed, send the
// frame on) and shows what reaches the decoder's three pins.
//
//   player_split -i stream.bin --frames frames.txt --es video.264 --audio audio.aac
//   player_split -i body.ps --header head.bin --block 188
//   player_split -i capture.rtps --rtp --es video.264
//   cat stream.bin | player_split -i - --log /tmp/plog --dump-root /tmp/dumps
//
// The input opens with the 40-byte media header ("IMQZ", or a legacy magic),
// unless --header gives it. With --rtp the input is length-prefixed records
// (a 4-byte host-order length, then the bytes), each fed as one block, as an
// RTP receiver does; the first record is the header.
//
// Exit 0 when everything went through, 1 when some input was refused or the
// splitter reported a failure (the rest still written), 2 for usage or file
// errors.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/tool_args.h"
#include "common/tool_io.h"
#include "platform/documents.h"
#include "player_split/split_road.h"
#include "playq7_log.h"

namespace {

// What the command line asked for. An empty path, key or prefix means that the output or feature
// is off.
struct Options {
  std::string input;
  std::string header;
  bool rtp = false;
  uint32_t block = 65536;
  uint32_t buffer = 0;  // 0: the source's default
  std::vector<uint8_t> key;
  std::string es, audio, priv, frames;
  std::string log;
  std::string dump_root;
  bool progress = false;
  bool quiet = false;
};

void Usage(FILE* f) {
  fprintf(f,
          "usage: player_split -i FILE|- [--header FILE] [--rtp] [--block N] [--buffer N]\n"
          "                    [--key HEX] [--es FILE] [--audio FILE] [--private FILE]\n"
          "                    [--frames FILE] [--log PREFIX] [--dump-root DIR]\n"
          "                    [--progress] [--quiet]\n"
          "  -i FILE        the 40-byte media header, then the stream (- for standard input)\n"
          "  --header FILE  the media header in a file of its own; the input is the stream\n"
          "  --rtp          the input is length-prefixed records, each fed as one block\n"
          "  --block N      bytes per input block (65536)\n"
          "  --buffer N     source buffer size, 51200 to 102400000 (2097152)\n"
          "  --key HEX      AES-128 decryption key, 2 to 32 hex digits\n"
          "  --es FILE      video frames back to back, as they reach the video pin\n"
          "  --audio FILE   audio frames back to back\n"
          "  --private FILE private-data frames back to back\n"
          "  --frames FILE  one line per frame handed to a pin: kind (v, a, p), codec,\n"
          "                 frame type (private: the private type), time stamp in ms,\n"
          "                 width, height, length\n"
          "  --log PREFIX   the player log into numbered files PREFIX_N_<time>.txt, level 1\n"
          "  --dump-root DIR  debug dumps under DIR/ZozoruDIV/\n"
          "  --progress     a progress line a second on stderr (also on a terminal)\n"
          "  --quiet        no summary\n"
          "exit: 0 all went through, 1 input refused or split failures (the rest written),\n"
          "      2 usage or file error\n");
}

// Turns each pair of digits into one byte, so "5345" gives 0x53 0x45 and the 32-digit limit gives
// 16 bytes. Bytes are appended, so the vector must come in empty; after a false return it may hold
// the pairs read before the bad one.
bool ParseKey(const std::string& hex, std::vector<uint8_t>* key) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 32) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end = nullptr;
    const long v = strtol(pair, &end, 16);
    if (end != pair + 2) return false;
    key->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Returns 0 to go on or the exit code 2, which main passes on unchanged. Only --help leaves the
// program from here.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it. The message can still
    // name the option afterwards because a is a copy, not a view of argv[i].
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        fprintf(stderr, "player_split: %s needs a value\n", a.c_str());
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    unsigned long n = 0;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      exit(0);
    } else if (a == "-i") {
      if (!value(&o->input)) return 2;
    } else if (a == "--header") {
      if (!value(&o->header)) return 2;
    } else if (a == "--rtp") {
      o->rtp = true;
    } else if (a == "--block") {
      // Zero must be refused: CutBlocks steps forward by this size and would never reach the end
      // of the input.
      if (!value(&v) || !qv::tools::ParseUint(v.c_str(), 0xFFFFFFFFul, &n) || n == 0) {
        fprintf(stderr, "player_split: --block needs a size of 1 or more\n");
        return 2;
      }
      o->block = static_cast<uint32_t>(n);
    } else if (a == "--buffer") {
      // Only the number's form is checked here. The allowed range is enforced by SetBufferValue in
      // main, and 0 skips that call.
      if (!value(&v) || !qv::tools::ParseUint(v.c_str(), 0xFFFFFFFFul, &n)) return 2;
      o->buffer = static_cast<uint32_t>(n);
    } else if (a == "--key") {
      if (!value(&v) || !ParseKey(v, &o->key)) {
        fprintf(stderr, "player_split: --key needs 2 to 32 hex digits\n");
        return 2;
      }
    } else if (a == "--es") {
      if (!value(&o->es)) return 2;
    } else if (a == "--audio") {
      if (!value(&o->audio)) return 2;
    } else if (a == "--private") {
      if (!value(&o->priv)) return 2;
    } else if (a == "--frames") {
      if (!value(&o->frames)) return 2;
    } else if (a == "--log") {
      if (!value(&o->log)) return 2;
    } else if (a == "--dump-root") {
      if (!value(&o->dump_root)) return 2;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (!a.empty() && (a[0] != '-' || a == "-") && o->input.empty()) {
      // A bare argument, or "-" for standard input, serves as the input once; a second one falls
      // through to the unknown-argument error.
      o->input = a;
    } else {
      fprintf(stderr, "player_split: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o->input.empty()) {
    Usage(stderr);
    return 2;
  }
  return 0;
}

// The blocks the input is fed in: fixed-size pieces, or RTP records.
bool CutBlocks(const Options& o, const std::vector<uint8_t>& in, size_t at,
               std::vector<std::pair<size_t, size_t>>* blocks) {
  if (!o.rtp) {
    // Offsets into the input, not copies. From offset 40 of 2500 bytes with blocks of 1000 this
    // gives (40, 1000), (1040, 1000) and (2040, 460); the last piece is cut to what remains.
    for (; at < in.size(); at += o.block) {
      blocks->push_back({at, std::min<size_t>(o.block, in.size() - at)});
    }
    return true;
  }
  while (at < in.size()) {
    uint32_t n;
    // On false, the whole records found so far stay in the list, and main still feeds them.
    if (in.size() - at < 4) return false;
    memcpy(&n, in.data() + at, 4);
    // Compares with the bytes left instead of adding n to the offset, so a huge length cannot wrap
    // around. The check above keeps the subtraction from going below zero.
    if (n > in.size() - at - 4) return false;
    // An empty record makes no block, but its four length bytes are still stepped over.
    if (n > 0) blocks->push_back({at + 4, n});
    at += 4 + static_cast<size_t>(n);
  }
  return true;
}

// One optional output file. With no path the file stays null, Write does nothing and Close reports
// success, so the frame handler needs no check for which outputs were asked for.
struct Output {
  FILE* file = nullptr;
  const char* name = "";
  bool Open(const std::string& path) {
    if (path.empty()) return true;
    file = path == "-" ? stdout : fopen(path.c_str(), "wb");
    // Points into the caller's string, which must outlive this object; main passes members of its
    // Options, which is declared earlier and so destroyed later.
    name = path.c_str();
    if (file == nullptr)
      fprintf(stderr, "player_split: cannot write %s: %s\n", name, strerror(errno));
    return file != nullptr;
  }
  void Write(const uint8_t* data, size_t n) {
    if (file != nullptr && n > 0) fwrite(data, 1, n, file);
  }
  bool Close() {
    // Standard output is flushed but left open, since more than one output may be given as "-".
    if (file == nullptr || file == stdout) return file == nullptr || fflush(stdout) == 0;
    const bool ok = fclose(file) == 0;
    if (!ok) fprintf(stderr, "player_split: cannot write %s\n", name);
    file = nullptr;
    return ok;
  }
};

// Frames handed to each pin, counted by the handler in main. The byte and failure totals are kept
// apart in CSplitRoad::Counts.
struct Counts {
  uint64_t video = 0, audio = 0, priv = 0;
};

// Seconds on the monotonic clock, so setting the system time cannot stall or hurry the progress
// lines. Only differences between two calls mean anything.
double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int r = ParseArgs(argc, argv, &o); r != 0) return r;
  std::vector<uint8_t> in;
  if (!qv::tools::ReadInput("player_split", o.input, &in)) return 2;
  std::vector<uint8_t> header;
  size_t at = 0;
  // Finds the media header in one of three places and leaves at on the first byte of the stream.
  // With --header it stays 0, even with --rtp, so every record then counts as stream.
  if (!o.header.empty()) {
    if (!qv::tools::ReadInput("player_split", o.header, &header)) return 2;
  } else if (o.rtp) {
    uint32_t n = 0;
    if (in.size() >= 4) memcpy(&n, in.data(), 4);
    if (in.size() < 4 || n > in.size() - 4) {
      fprintf(stderr, "player_split: %s does not begin with a record\n", o.input.c_str());
      return 2;
    }
    header.assign(in.begin() + 4, in.begin() + 4 + n);
    // A 40-byte header record puts the stream at offset 44, behind the length and the header.
    at = 4 + static_cast<size_t>(n);
  } else {
    // Input shorter than 40 bytes gives a short header here; road.Open then decides on it, and a
    // refusal ends the run with 1.
    const size_t n = std::min<size_t>(40, in.size());
    header.assign(in.begin(), in.begin() + n);
    at = n;
  }
  std::vector<std::pair<size_t, size_t>> blocks;
  // A cut record does not stop the run. The whole ones before it are fed, and the flag turns the
  // exit code to 1 at the end.
  const bool records_whole = CutBlocks(o, in, at, &blocks);
  if (!records_whole) fprintf(stderr, "player_split: the last record runs past the input\n");

  Output es, audio, priv, frames;
  // Opening empties existing files, so a media header refused later still leaves the requested
  // outputs behind, empty.
  if (!es.Open(o.es) || !audio.Open(o.audio) || !priv.Open(o.priv) || !frames.Open(o.frames)) {
    return 2;
  }
  PLAYQ7_LOG::LogWrapper* log = PLAYQ7_LOG::LogWrapper::GetInstance();
  if (!o.log.empty()) {
    log->SetLevelSwitch(1);
    const int r = log->SetFileOutParam(1, true, o.log.c_str(), 10 * 1024 * 1024);
    if (r != 0) {
      fprintf(stderr, "\nplayer_split: cannot open the log %s (0x%x)\n", o.log.c_str(),
              static_cast<unsigned>(r));
      return 2;
    }
  }

  Counts counts;
  // Receives what reaches the three pins. It holds references to the counts and outputs, which are
  // declared before road and therefore outlive it. The pin decides which structure extra is read
  // as, so the pin test must come before the cast.
  CSplitRoad road([&](int pin, uint32_t codec, uint8_t* data, uint32_t length, void* extra) {
    if (length == 0) return MP_NOERROR;  // the empty block behind each video frame
    // Large enough for the longest line: two hex fields, four ten-digit numbers and the separators
    // come to 68 characters, so n never exceeds the buffer.
    char line[128];
    // Stays 0 for a block on a known pin without extra data, which is then neither counted,
    // written nor listed.
    int n = 0;
    if (pin == MP_STREAM_VIDEO && extra != nullptr) {
      const VIDEO_DEC_PARA* p = static_cast<const VIDEO_DEC_PARA*>(extra);
      ++counts.video;
      es.Write(data, length);
      n = snprintf(line, sizeof(line), "v 0x%x 0x%x %u %u %u %u\n", codec, p->nFrameType,
                   p->stDisplay.nTimeStamp, p->stDisplay.nWidth, p->stDisplay.nHeight, length);
    } else if (pin == MP_STREAM_AUDIO && extra != nullptr) {
      const AUDIO_DEC_PARA* p = static_cast<const AUDIO_DEC_PARA*>(extra);
      ++counts.audio;
      audio.Write(data, length);
      // Audio has no picture size, so zeros fill those places and a line has seven fields whatever
      // its kind.
      n = snprintf(line, sizeof(line), "a 0x%x 0x1006 %u 0 0 %u\n", codec, p->nTimeStamp, length);
    } else if (pin == MP_STREAM_PRIVATE && extra != nullptr) {
      const INTEL_DEC_PARA* p = static_cast<const INTEL_DEC_PARA*>(extra);
      ++counts.priv;
      priv.Write(data, length);
      n = snprintf(line, sizeof(line), "p 0x%x 0x%x %u 0 0 %u\n", codec, p->nPrivateType,
                   p->nFrameTime, length);
    }
    if (n > 0) frames.Write(reinterpret_cast<const uint8_t*>(line), static_cast<size_t>(n));
    return MP_NOERROR;
  });
  CSource& source = road.source();
  CSplitter& splitter = road.splitter();
  if (o.buffer != 0 && source.SetBufferValue(0, o.buffer, 0) != MP_NOERROR) {
    fprintf(stderr, "player_split: --buffer takes 51200 to 102400000\n");
    return 2;
  }
  if (!o.key.empty()) {
    // The length is given in bits: 16 bytes make 128. The structure points at the bytes inside
    // o.key, which live until main returns.
    _MP_DECRYPT_KEY_ key = {1, static_cast<uint32_t>(o.key.size() * 8),
                            reinterpret_cast<char*>(o.key.data())};
    if (splitter.SetDecryptKey(key, 0) != MP_NOERROR) {
      fprintf(stderr, "player_split: the splitter refused the key\n");
      return 2;
    }
  }
  if (!o.dump_root.empty()) {
    // The folder is set before the dumps are switched on, and both come before road.Open so that
    // the source's dump begins with the media header.
    platform::SetDocumentDirectory(o.dump_root);
    source.SwitchToWriteData(1, 0);
    if (splitter.SwitchToWriteData(1, 0) != MP_NOERROR) {
      fprintf(stderr, "player_split: the dump folder's path is too long\n");
      return 2;
    }
  }

  const int opening = road.Open(header.data(), static_cast<uint32_t>(header.size()));
  if (opening != MP_NOERROR) {
    fprintf(stderr, "player_split: the media header was refused (0x%x)\n",
            static_cast<unsigned>(opening));
    // A refused header counts as refused input, hence 1 and not 2. Nothing has been fed by then,
    // and the summary is skipped.
    return 1;
  }

  const bool show_progress = o.progress || isatty(STDERR_FILENO);
  double next_progress = Now() + 1;
  for (size_t b = 0; b < blocks.size(); ++b) {
    // Trouble with a block does not end the loop; it shows in road.counts(), which is read after
    // the last block.
    road.Feed(in.data() + blocks[b].first, static_cast<uint32_t>(blocks[b].second));
    if (show_progress && Now() >= next_progress) {
      // Steps from the planned time, not from now. If a slow block makes a line due at 1 s appear
      // at 4 s, the next ones follow after each block until the plan has caught up.
      next_progress += 1;
      // Counts blocks, not bytes: after the third of four it shows 75%. Without blocks the loop
      // never runs, so the division is never by zero.
      fprintf(stderr, "player_split: %3.0f%% video=%llu audio=%llu\n",
              100.0 * (b + 1) / blocks.size(), static_cast<unsigned long long>(counts.video),
              static_cast<unsigned long long>(counts.audio));
    }
  }
  // Must come before the counts are read and the outputs closed, because frames still held back
  // can reach the handler during this call.
  road.Finish();
  const CSplitRoad::Counts& c = road.counts();

  // The single & is deliberate: && would stop at the first failed Close and leave the remaining
  // files unclosed and unreported.
  const bool written = es.Close() & audio.Close() & priv.Close() & frames.Close();
  if (!o.quiet) {
    fprintf(
        stderr,
        "player_split: video=%llu audio=%llu private=%llu bytes_in=%llu consumed=%llu "
        "refused=%llu dropped=%llu failures=%llu reports=%llu\n",
        static_cast<unsigned long long>(counts.video),
        static_cast<unsigned long long>(counts.audio), static_cast<unsigned long long>(counts.priv),
        static_cast<unsigned long long>(c.bytes_in), static_cast<unsigned long long>(c.consumed),
        static_cast<unsigned long long>(c.refused), static_cast<unsigned long long>(c.dropped),
        static_cast<unsigned long long>(c.failures), static_cast<unsigned long long>(c.reports));
  }
  if (c.failures != 0) {
    fprintf(stderr, "player_split: the splitter failed, last with 0x%x\n",
            static_cast<unsigned>(c.last_failure));
  }
  if (!o.log.empty()) log->SetFileOutParam(1, false, o.log.c_str(), 10 * 1024 * 1024);
  // A failed output outranks trouble in the stream, so 2 is returned even if the splitter also
  // failed.
  if (!written) return 2;
  // The refused total appears in the summary alone; the exit code rests on whole records and on
  // the dropped, failures and reports counts.
  const bool clean = records_whole && c.dropped == 0 && c.failures == 0 && c.reports == 0;
  return clean ? 0 : 1;
}
