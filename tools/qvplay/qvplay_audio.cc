// qvplay's sound options (see qvplay_audio.h).
#include "tools/qvplay/qvplay_audio.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio_unit.h"
#include "playq7_api.h"
#include "tools/qvplay/qvplay_options.h"

// Parses the sound options into a QvplayAudio, applies them to an open port, and turns what the
// output played into one WAV file. Options are parsed first, then QvplayAudioBegin points the
// output unit's sink at a temporary folder, QvplayAudioApply sets up the port, QvplayAudioDrain
// waits for the sound, and QvplayAudioFinish joins the sink's files. The sink folder's path in
// QvplayAudio ties these together: while it is set, the folder still has to be removed, by Finish
// or else by the destructor.
const char kQvplayAudioUsage[] =
    "  --wav FILE              what the audio output played (silence included), 16-bit WAV\n"
    "  --no-audio              leave the sound off\n"
    "  --volume N              the output volume, 0..65535\n"
    "  --anr 0|1[:LEVEL]       noise reduction off or on (level 0..5, default 3; on by default)\n"
    "  --agc 0|1[:LEVEL]       gain control off or on (level 0..30, default 24)\n"
    "  --hs 0|1                howling suppression off or on\n"
    "  --sync-audio 0|1        pictures follow the sound's clock\n"
    "  --audio-engine N        the audio output engine (1..5), before the first block\n";

namespace {

// Parses "on" or "on:level". Without a level the one already in *level stays, so "1" for --anr
// keeps 3. *on may be overwritten even when the result is false.
bool Switch(const char* arg, int* on, int* level, int max_level) {
  int l = *level;
  char tail = 0;
  const int n = sscanf(arg, "%d:%d%c", on, &l, &tail);
  // "1:x" converts only one number, just as "1" does; the colon tells them apart. A third
  // conversion, as in "1:3z", is trailing text and is refused below.
  if (n == 1 && strchr(arg, ':') != nullptr) return false;
  if (n < 1 || n > 2 || (*on != 0 && *on != 1) || l < 0 || l > max_level) return false;
  *level = l;
  return true;
}

// Accepts a whole decimal number within lo..hi. Numbers too big for long come back from strtol
// clamped to its limits, so the range check refuses them too; *out is written only on success.
bool Number(const char* arg, long lo, long hi, int* out) {
  char* end = nullptr;
  const long v = strtol(arg, &end, 10);
  if (end == arg || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// Reads n little-endian bytes, last one first: 10 27 00 00 gives 0x2710, which is 10000. The cast
// to uint8_t keeps a byte of 0x80 or more from being sign-extended. The caller makes sure the
// bytes exist.
uint32_t Le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The reverse of Le: 8000 (0x1F40) in four bytes is appended as 40 1F 00 00.
void PutLe(std::string* b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(static_cast<char>(v >> (8 * i)));
}

// The format chunk and the samples of a RIFF WAVE file.
bool ReadWav(const std::string& path, std::string* fmt, std::string* data) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::string b;
  char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) b.append(buf, n);
  fclose(f);
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return false;
  bool have_fmt = false, have_data = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = Le(b, at + 4, 4);
    // A chunk that claims more than the file holds is cut to what is there. The loop condition
    // guarantees body <= b.size(), so the subtraction cannot wrap.
    const size_t body = at + 8, n = std::min<size_t>(size, b.size() - body);
    if (b.compare(at, 4, "fmt ") == 0) *fmt = b.substr(body, n), have_fmt = true;
    if (b.compare(at, 4, "data") == 0) *data = b.substr(body, n), have_data = true;
    // RIFF chunks are padded to an even length: a chunk of 5 bytes takes up 6.
    at = body + n + (n & 1);
  }
  // QvplayAudioFinish compares the first 16 bytes of two formats, so a shorter format chunk is
  // refused here.
  return have_fmt && have_data && fmt->size() >= 16;
}

}  // namespace

std::vector<option> QvplayWithAudioOptions(const option* own) {
  // The tool's zero entry ends the copy and is not copied itself; getopt_long would stop there and
  // miss the sound options. The list gets its own zero entry at the end.
  std::vector<option> all;
  for (; own->name != nullptr; ++own) all.push_back(*own);
  all.insert(all.end(), {{"wav", required_argument, nullptr, kQvplayWav},
                         {"no-audio", no_argument, nullptr, kQvplayNoAudio},
                         {"volume", required_argument, nullptr, kQvplayVolume},
                         {"anr", required_argument, nullptr, kQvplayAnr},
                         {"agc", required_argument, nullptr, kQvplayAgc},
                         {"hs", required_argument, nullptr, kQvplayHs},
                         {"sync-audio", required_argument, nullptr, kQvplaySyncAudio},
                         {"audio-engine", required_argument, nullptr, kQvplayAudioEngine},
                         {nullptr, 0, nullptr, 0}});
  return all;
}

bool QvplayAudioOption(int code, const char* arg, QvplayAudio* a) {
  switch (code) {
    case kQvplayWav:
      a->wav = arg;
      // An empty name is refused because an empty wav stands for "no --wav" in Begin and Finish.
      return !a->wav.empty();
    case kQvplayNoAudio:
      a->no_audio = true;
      return true;
    case kQvplayVolume:
      return Number(arg, 0, 65535, &a->volume);
    case kQvplayAnr:
      return Switch(arg, &a->anr_on, &a->anr_level, 5);
    case kQvplayAgc:
      return Switch(arg, &a->agc_on, &a->agc_level, 30);
    case kQvplayHs:
      return Number(arg, 0, 1, &a->hs_on);
    case kQvplaySyncAudio:
      return Number(arg, 0, 1, &a->sync_audio);
    case kQvplayAudioEngine:
      return Number(arg, 1, 5, &a->engine);
    default:
      return false;
  }
}

bool QvplayAudioBegin(QvplayAudio* a) {
  if (a->wav.empty()) return true;
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char dir[] = "/tmp/qvplay-sink-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  a->sink_dir = dir;
  platform::AudioUnit::SetOutputSinkDirectory(a->sink_dir);
  return true;
}

int QvplayAudioApply(int32_t port, const QvplayAudio& a) {
  // Settings still at -1 were not asked for and leave the port as it is. A refused setting is
  // counted and the rest are still tried.
  int refused = 0;
  auto step = [&](bool ok, const char* what) { refused += QvplayRefused(stderr, port, ok, what); };
  if (a.engine >= 0) step(PlayQ7SetAudioEngine(port, a.engine) == 1, "--audio-engine");
  if (a.volume >= 0) {
    step(PlayQ7_SetVolume(port, static_cast<uint16_t>(a.volume)) == 1, "--volume");
  }
  if (a.anr_on >= 0) step(PlayQ7_SetANRParam(port, a.anr_on, a.anr_level) == 1, "--anr");
  if (a.agc_on >= 0) step(PlayQ7_SetAGCParam(port, a.agc_on, a.agc_level) == 1, "--agc");
  if (a.hs_on >= 0) step(PlayQ7_SetHSParam(port, a.hs_on, 4, 500) == 1, "--hs");
  if (a.sync_audio >= 0) step(PlayQ7_SyncToAudio(port, a.sync_audio) == 1, "--sync-audio");
  return refused;
}

void QvplayAudioDrain(int32_t port, uint64_t* played_ms, uint64_t* underruns, uint64_t* dropped_ms,
                      uint64_t decoded_ms) {
  uint32_t blocks = 0, bytes = 0;
  // No real reading equals this start value, so the first pass counts as progress.
  uint64_t last = ~0ull;
  const auto start = std::chrono::steady_clock::now();
  auto moved_at = start, idle_since = start;
  bool idle = false;
  for (;;) {
    if (!PlayQ7AudioStatistics(port, played_ms, underruns, &blocks, &bytes, dropped_ms)) break;
    const auto now = std::chrono::steady_clock::now();
    if (*played_ms != last) last = *played_ms, moved_at = now;
    // What the renderer dropped to keep up will not play. Each figure is floored to the
    // millisecond (per output, per drop): a few milliseconds short is all of it (a block is ten
    // or more).
    if (decoded_ms > 0 && *played_ms + *dropped_ms + 8 >= decoded_ms) break;
    // Empty for half a second: a block the decoder still holds while the list was full goes
    // in within a read step. A loaded machine can hold the decoder's thread longer than that,
    // so where the decoded time is known only that ends the wait.
    const bool empty = blocks == 0 && bytes == 0 && *played_ms > 0;
    // The half second runs from the moment both went empty; any sound seen in between starts it
    // again.
    if (empty && !idle) idle_since = now;
    idle = empty;
    if (decoded_ms == 0 && idle && now - idle_since >= std::chrono::milliseconds(500)) break;
    // The sixty-second limit holds even while sound is still playing.
    if (now - moved_at > std::chrono::seconds(3) || now - start > std::chrono::seconds(60)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// The WAV files of the units in the sink folder, in creation order (a format change of the
// stream makes another unit).
std::vector<std::pair<long, std::string>> SinkUnits(const std::string& dir) {
  std::vector<std::pair<long, std::string>> units;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      long n = -1;
      char tail = 0;
      // sscanf does not report whether literal text after the last conversion matched, so the
      // final "v" is read as a character and checked.
      if (sscanf(e->d_name, "unit-%ld.wa%c", &n, &tail) == 2 && tail == 'v') {
        units.emplace_back(n, dir + "/" + e->d_name);
      }
    }
    closedir(d);
  }
  // Sorts by number, so unit-10 follows unit-9, which sorting by name would reverse.
  std::sort(units.begin(), units.end());
  return units;
}

}  // namespace

QvplayAudio::~QvplayAudio() {
  // Empty when no sink was set up or Finish has already removed it.
  if (sink_dir.empty()) return;
  platform::AudioUnit::SetOutputSinkDirectory("");
  for (const auto& u : SinkUnits(sink_dir)) unlink(u.second.c_str());
  rmdir(sink_dir.c_str());
}

bool QvplayAudioFinish(QvplayAudio* audio, std::string* error) {
  const QvplayAudio& a = *audio;
  if (a.wav.empty()) return true;
  platform::AudioUnit::SetOutputSinkDirectory("");
  const auto units = SinkUnits(a.sink_dir);
  std::string fmt, data;
  bool ok = true;
  for (const auto& u : units) {
    std::string f, d;
    if (!ReadWav(u.second, &f, &d)) {
      *error = "the output wrote no readable WAV";
      ok = false;
    } else if (fmt.empty()) {
      fmt = f, data = d;
    } else if (f.compare(0, 16, fmt, 0, 16) == 0) {
      data += d;
    } else {
      fprintf(stderr, "qvplay: the output changed its format; %s is left out of --wav\n",
              u.second.c_str());
    }
    // Removed even when unreadable, since rmdir only takes an empty folder.
    unlink(u.second.c_str());
  }
  rmdir(a.sink_dir.c_str());
  audio->sink_dir.clear();
  if (!ok) return false;
  if (fmt.empty()) {
    // No sound was played: an empty mono 16-bit file says so.
    fmt.clear();
    // PCM, one channel, 8000 Hz, 16000 bytes a second (8000 samples of 2 bytes), 2 bytes a frame,
    // 16 bits.
    PutLe(&fmt, 1, 2), PutLe(&fmt, 1, 2), PutLe(&fmt, 8000, 4), PutLe(&fmt, 16000, 4);
    PutLe(&fmt, 2, 2), PutLe(&fmt, 16, 2);
  }
  std::string out = "RIFF";
  // Counts everything after this field: "WAVE", two 8-byte chunk headers and their contents. With
  // no sound that is 4 + 8 + 16 + 8 + 0 = 36, in a file of 44 bytes.
  PutLe(&out, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + data.size()), 4);
  out += "WAVEfmt ";
  PutLe(&out, static_cast<uint32_t>(fmt.size()), 4);
  out += fmt;
  out += "data";
  PutLe(&out, static_cast<uint32_t>(data.size()), 4);
  out += data;
  FILE* f = fopen(a.wav.c_str(), "wb");
  bool written = f != nullptr && fwrite(out.data(), 1, out.size(), f) == out.size();
  // Buffered data may reach the disk only at fclose, so a failure there counts as a failed write.
  if (f != nullptr && fclose(f) != 0) written = false;
  if (!written) *error = "cannot write " + a.wav;
  return written;
}
