// qvplay's decode road: a file the player opens, or a stream file that
// starts with the 40-byte media header (the rest fed as it comes), played
// through a port whose decode callback receives every picture and PCM
// block: written as ffmpeg's framemd5 (stream 0 pictures as I420 with pts in
// ms, stream 1 the PCM blocks), as raw I420 and as a WAV file.
#include "tools/qvplay/qvplay_decode.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mp_api.h"
#include "platform/dispatch_queue.h"
#include "platform/display_layer.h"
#include "platform/documents.h"
#include "platform/image_codec.h"
#include "playq7_api.h"
#include "tools/common/tool_io.h"
#include "tools/h264dec/md5.h"
#include "tools/qvplay/qvplay_audio.h"
#include "tools/qvplay/qvplay_cycles.h"
#include "tools/qvplay/qvplay_engine.h"
#include "tools/qvplay/qvplay_fisheye.h"
#include "tools/qvplay/qvplay_live.h"
#include "tools/qvplay/qvplay_meter.h"
#include "tools/qvplay/qvplay_options.h"
#include "tools/qvplay/qvplay_private.h"
#include "tools/qvplay/qvplay_snap.h"
#include "tools/qvplay/qvplay_tap.h"
#include "tools/qvplay/qvplay_view.h"
#include "tools/qvplay/qvplay_window.h"

namespace {

struct Options {
  std::string input, framemd5, yuv, wav, dump, view_png, shown;
  int view_w = 0, view_h = 0, buffers = 0;
  int decode_type = -1, key_interval = -1, speed = 0, threads = 0;
  bool erc = false, quiet = false;
  int cycles = 0;  // --cycles: rounds of every input at once
  QvplayAudio audio;
  QvplaySnap snap;
  QvplayPlayFlags play;
  QvplayViewFlags view;
  QvplayLive live;
  QvplayPrivate priv;
  QvplayEngine engine;
  QvplayWindowFlags window;
  QvplayFisheye fisheye;
  // Where the road reports (standard error alone; one of several inputs, its own buffer).
  FILE* err = stderr;
  // One of several inputs: the main queue's thread is the caller's to start and stop.
  bool shared_main = false;
  // One of several inputs: called once the port has made its display (after play), or when the
  // road ends before that.
  std::function<void()> displayed;
};

// Calls an input's `displayed` once, at the latest when the road ends.
class DisplayedOnce {
 public:
  explicit DisplayedOnce(std::function<void()>* f) : f_(f) {}
  ~DisplayedOnce() { Now(); }
  DisplayedOnce(const DisplayedOnce&) = delete;
  DisplayedOnce& operator=(const DisplayedOnce&) = delete;
  void Now() {
    if (*f_) std::exchange(*f_, nullptr)();
  }

 private:
  std::function<void()>* f_;
};

const char kUsageHead[] =
    "usage: qvplay -i IN [--framemd5 FILE] [--yuv FILE] [--decoded-wav FILE] [settings]\n"
    "Decodes IN through a player port: a file the player opens, or a stream file that\n"
    "starts with the 40-byte media header. Several inputs (-i A [A's options] -i B [B's\n"
    "options]; options before the first -i go with each) play each on its own port, at once\n"
    "(--wav with one input only; the sound of the first without --no-audio alone); their\n"
    "lines follow when all ended, each behind its input's name.\n"
    "  --framemd5 FILE     ffmpeg's framemd5 of every picture (I420, pts in ms, stream 0)\n"
    "                      and every PCM block (stream 1)\n"
    "  --yuv FILE          every picture, I420\n"
    "  --decoded-wav FILE  the decoded PCM, 16-bit WAV\n"
    "  --decode-type N     0 all, 1 key frames, 2 none, 3..5 NAL skip levels, 6 all at speed\n"
    "  --key-interval N    with --decode-type 1: one key frame in N + 1\n"
    "  --speed N           N steps faster (negative: slower)\n"
    "  --threads N         decode threads (1..8)\n"
    "  --erc               error concealment on\n"
    "  --dump DIR          decoder dumps under DIR/ZozoruDIV/Decode (the only switch of\n"
    "                      the debug dumps: off without it)\n"
    "  --view WxH          show the pictures in an off-screen view of that size ...\n"
    "  --view-png FILE     ... and write its last picture as PNG\n"
    "  --shown FILE        a line per picture shown (in the view, else by the port): stamp\n"
    "                      (ms), its frame number, ms since the first was shown\n"
    "  --buffers N         pictures the display queues: 1, 6 or 15\n"
    "  --quiet\n"
    "The sound (with --wav it goes to the audio output, not to --framemd5 or\n"
    "--decoded-wav):\n";
const char kUsageTail[] =
    "Prints qvplay: video=N audio_blocks=N errors=N audio played_ms=N underruns=N\n"
    "dropped_ms=N, then qvplay: video decoded=N shown=N dropped=N audio played_ms=N\n"
    "underruns=N dropped_ms=N av_max_ms=N\n"
    "snapshots=N errors=N; exit 0 when all went well, 1 when the input was refused, a step\n"
    "failed (the rest played) or the port stopped before the end of the input (qvplay:\n"
    "playback stopped after N [of M] pictures), 2 for usage or file errors.\n";

bool Parse(int argc, char** argv, Options* o) {
  enum {
    kFramemd5 = 256,
    kYuv,
    kWav,
    kType,
    kInterval,
    kSpeed,
    kThreads,
    kErc,
    kDump,
    kQuiet,
    kView,
    kViewPng,
    kShown,
    kBuffers
  };
  static const option longs[] = {{"framemd5", required_argument, nullptr, kFramemd5},
                                 {"yuv", required_argument, nullptr, kYuv},
                                 {"decoded-wav", required_argument, nullptr, kWav},
                                 {"decode-type", required_argument, nullptr, kType},
                                 {"key-interval", required_argument, nullptr, kInterval},
                                 {"speed", required_argument, nullptr, kSpeed},
                                 {"threads", required_argument, nullptr, kThreads},
                                 {"erc", no_argument, nullptr, kErc},
                                 {"dump", required_argument, nullptr, kDump},
                                 {"quiet", no_argument, nullptr, kQuiet},
                                 {"view", required_argument, nullptr, kView},
                                 {"view-png", required_argument, nullptr, kViewPng},
                                 {"shown", required_argument, nullptr, kShown},
                                 {"buffers", required_argument, nullptr, kBuffers},
                                 {nullptr, 0, nullptr, 0}};
  optind = 1;
  std::vector<option> all =
      QvplayWithPrivateOptions(QvplayWithSnapOptions(QvplayWithAudioOptions(longs)));
  QvplayAddPlayOptions(&all);
  QvplayAddViewOptions(&all);
  QvplayAddLiveOptions(&all);
  QvplayAddEngineOptions(&all);
  QvplayAddWindowOptions(&all);
  QvplayAddFisheyeOptions(&all);
  QvplayAddCycleOptions(&all);
  for (int c; (c = getopt_long(argc, argv, "i:", all.data(), nullptr)) != -1;) {
    bool ok = true;
    if (QvplayPlayOption(c, optarg, &o->play, &ok) || QvplayViewOption(c, optarg, &o->view, &ok) ||
        QvplayLiveOption(c, optarg, &o->live, &ok)) {
      if (!ok) return false;
      continue;
    }
    if (QvplayEngineOption(c, optarg, &o->engine, &ok)) {
      if (!ok) return false;
      continue;
    }
    if (QvplayWindowOption(c, optarg, &o->window, &ok) ||
        QvplayFisheyeOption(c, optarg, &o->fisheye, &ok) ||
        QvplayCycleOption(c, optarg, &o->cycles, &ok)) {
      if (!ok) return false;
      continue;
    }
    switch (c) {
      case 'i':
        o->input = optarg;
        break;
      case kFramemd5:
        o->framemd5 = optarg;
        break;
      case kYuv:
        o->yuv = optarg;
        break;
      case kWav:
        o->wav = optarg;
        break;
      case kType:
        o->decode_type = atoi(optarg);
        break;
      case kInterval:
        o->key_interval = atoi(optarg);
        break;
      case kSpeed:
        o->speed = atoi(optarg);
        break;
      case kThreads:
        o->threads = atoi(optarg);
        break;
      case kErc:
        o->erc = true;
        break;
      case kDump:
        o->dump = optarg;
        break;
      case kQuiet:
        o->quiet = true;
        break;
      case kView:
        if (sscanf(optarg, "%dx%d", &o->view_w, &o->view_h) != 2 || o->view_w <= 0 ||
            o->view_h <= 0 || o->view_w > 8192 || o->view_h > 8192) {
          return false;
        }
        break;
      case kViewPng:
        o->view_png = optarg;
        break;
      case kShown:
        o->shown = optarg;
        break;
      case kBuffers:
        o->buffers = atoi(optarg);
        if (o->buffers != 1 && o->buffers != 6 && o->buffers != 15) return false;
        break;
      default:
        if (const int priv = QvplayPrivateOption(c, optarg, &o->priv); priv != 0) {
          if (priv < 0) return false;
          break;
        }
        if (const int snap = QvplaySnapOption(c, optarg, &o->snap); snap != 0) {
          if (snap < 0) return false;
          break;
        }
        if (!QvplayAudioOption(c, optarg, &o->audio)) return false;
        break;
    }
  }
  if (o->input.empty() && optind < argc) o->input = argv[optind++];
  return !o->input.empty() && optind == argc && o->speed >= -4 && o->speed <= 7 &&
         ((o->view_png.empty() && o->view.scale_type < 0 && o->view.second_w == 0 &&
           !o->view.metal && !o->window.wanted() && !o->fisheye.wanted()) ||
          o->view_w > 0) &&
         (o->fisheye.png.empty() || o->fisheye.wanted());
}

// What the decode callback produced.
struct Output {
  std::mutex mu;
  std::condition_variable changed;
  uint64_t video = 0, audio_blocks = 0, events = 0;
  std::vector<std::string> video_lines, audio_lines;
  int width = 0, height = 0;
  int rate = 0, channels = 0;
  uint64_t audio_samples = 0;
  FILE* yuv = nullptr;
  FILE* wav = nullptr;
  bool sums = false;  // --framemd5: an MD5 line for every picture and block
  uint64_t wav_bytes = 0;
  bool write_failed = false;
  bool bad_picture = false;
  std::vector<uint8_t> i420;
  // The pictures shown in the view.
  std::vector<std::string> shown_lines;
  std::chrono::steady_clock::time_point first_shown;
  QvplayViewFrames* frames = nullptr;
  QvplayEngine* engine = nullptr;
  QvplayWindowFlags* window = nullptr;  // told of every picture shown
  // The port played the input to its end: all of it read, decoded and shown.
  bool ended = false;
  // Test hook (QVPLAY_HOLD_DECODE_AFTER=N): the decode thread is held at the picture after the
  // N-th, as in a port that stops early, until `release`; what it decodes after is not taken.
  uint64_t hold_after = 0;
  bool release = false;
};

void OnPlayEnd(void*, void* user, int) {
  Output* o = static_cast<Output*>(user);
  std::lock_guard<std::mutex> g(o->mu);
  o->ended = true;
}

void OnDecoded(int32_t, char* buf, int32_t size, FRAME_INFO* info, void* user, void*) {
  Output* o = static_cast<Output*>(user);
  if (info == nullptr || buf == nullptr || size <= 0) return;
  std::unique_lock<std::mutex> g(o->mu);
  ++o->events;
  char line[160];
  if (info->nType == 101) {
    const int ch = info->nWidth > 0 ? info->nWidth : 1;
    if (o->rate == 0) o->rate = info->nFrameRate, o->channels = ch;
    const uint64_t samples = static_cast<uint64_t>(size) / (2 * ch);
    if (o->sums) {
      qv_tools::Md5 md5;
      md5.Update(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(size));
      snprintf(line, sizeof line, "1, %10llu, %10llu, %8llu, %8d, %s",
               static_cast<unsigned long long>(o->audio_samples),
               static_cast<unsigned long long>(o->audio_samples),
               static_cast<unsigned long long>(samples), size, md5.HexDigest().c_str());
      o->audio_lines.push_back(line);
    }
    o->audio_samples += samples;
    ++o->audio_blocks;
    if (o->wav != nullptr) {
      if (fwrite(buf, 1, static_cast<size_t>(size), o->wav) != static_cast<size_t>(size)) {
        o->write_failed = true;
      }
      o->wav_bytes += static_cast<uint64_t>(size);
    }
  } else {
    const uint64_t w = static_cast<uint64_t>(info->nWidth),
                   h = static_cast<uint64_t>(info->nHeight);
    const uint64_t luma = w * h, chroma = (w / 2) * (h / 2);
    if (w == 0 || h == 0 || static_cast<uint64_t>(size) < luma + 2 * chroma) {
      o->bad_picture = true;
      return;
    }
    if (o->hold_after > 0 && o->video >= o->hold_after) {
      o->changed.wait(g, [o] { return o->release; });
      return;
    }
    if (o->engine != nullptr) o->engine->Picture(info->nType);
    if (o->width == 0) o->width = static_cast<int>(w), o->height = static_cast<int>(h);
    ++o->video;
    // The picture in I420 form only for what writes it (or its sum): a full-size copy and an
    // MD5 of every picture are most of the callback's time.
    if (o->sums || o->yuv != nullptr) {
      o->i420.resize(luma + 2 * chroma);
      memcpy(o->i420.data(), buf, luma);
      if (info->nType == 5 && w % 2 == 0) {
        // The hardware decoder's NV12: one plane of interleaved U, V pairs.
        uint8_t* u = o->i420.data() + luma;
        uint8_t* v = u + chroma;
        for (uint64_t i = 0; i < chroma; ++i) {
          u[i] = static_cast<uint8_t>(buf[luma + 2 * i]);
          v[i] = static_cast<uint8_t>(buf[luma + 2 * i + 1]);
        }
      } else {
        // The software decoder's planes are Y, V, U; I420 is Y, U, V.
        memcpy(o->i420.data() + luma, buf + luma + chroma, chroma);
        memcpy(o->i420.data() + luma + chroma, buf + luma, chroma);
      }
    }
    if (o->sums) {
      qv_tools::Md5 md5;
      md5.Update(o->i420.data(), o->i420.size());
      snprintf(line, sizeof line, "0, %10d, %10d, %8d, %8zu, %s", info->nStamp, info->nStamp, 1,
               o->i420.size(), md5.HexDigest().c_str());
      o->video_lines.push_back(line);
    }
    if (o->yuv != nullptr && fwrite(o->i420.data(), 1, o->i420.size(), o->yuv) != o->i420.size()) {
      o->write_failed = true;
    }
  }
  o->changed.notify_all();
}

// A picture shown: its --shown line, taken when the display hands it over.
void ShownLine(Output* o, const DISPLAY_INFO* info) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(o->mu);
  ++o->events;
  if (o->shown_lines.empty()) o->first_shown = now;
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - o->first_shown).count();
  char line[96];
  snprintf(line, sizeof line, "%d %u %lld", info->nStamp, PlayQ7ShownFrameNumber(info->nPort), ms);
  o->shown_lines.push_back(line);
  o->changed.notify_all();
}

// A picture shown in the view: counted as output, so the road waits for the last one.
void OnShown(DISPLAY_INFO* info) {
  if (info == nullptr || info->nUser == nullptr) return;
  Output* o = static_cast<Output*>(info->nUser);
  if (o->frames != nullptr) o->frames->Showing(info->nStamp);
  ShownLine(o, info);
  if (o->window != nullptr) QvplayWindowShown(o->window);
}

// A picture a port without a view showed (the picture tap): its --shown line, so that the pace
// of a port that draws nothing can be set beside one that draws into a view.
void OnShownWithoutView(DISPLAY_INFO* info) {
  if (info != nullptr && info->nUser != nullptr) ShownLine(static_cast<Output*>(info->nUser), info);
}

// The system clock reference of a pack header (MPEG-2 or MPEG-1) in ms; false for none.
bool PackClockMs(const uint8_t* p, size_t n, int64_t* ms) {
  if (n < 12 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xBA) return false;
  uint64_t base;
  if ((p[4] >> 6) == 1) {
    base = uint64_t{(p[4] >> 3) & 7u} << 30 | uint64_t{p[4] & 3u} << 28 | uint64_t{p[5]} << 20 |
           (uint64_t{p[6]} >> 3) << 15 | uint64_t{p[6] & 3u} << 13 | uint64_t{p[7]} << 5 |
           (uint64_t{p[8]} >> 3);
  } else if ((p[4] >> 4) == 2) {
    base = uint64_t{(p[4] >> 1) & 7u} << 30 | uint64_t{p[5]} << 22 | (uint64_t{p[6]} >> 1) << 15 |
           uint64_t{p[7]} << 7 | (uint64_t{p[8]} >> 1);
  } else {
    return false;
  }
  *ms = static_cast<int64_t>(base / 90);
  return true;
}

// Where the next pack header after `at` begins (the end when none).
size_t NextPack(const std::vector<uint8_t>& b, size_t at) {
  for (size_t i = at + 4; i + 4 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA) return i;
  }
  return b.size();
}

void PutLe(std::vector<uint8_t>* v, uint32_t x, int n) {
  for (int i = 0; i < n; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

std::vector<uint8_t> WavHeader(int rate, int channels, uint64_t bytes) {
  std::vector<uint8_t> h;
  const uint32_t data = bytes > 0xFFFFFFD0u ? 0xFFFFFFD0u : static_cast<uint32_t>(bytes);
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  PutLe(&h, 36 + data, 4);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe(&h, 16, 4);
  PutLe(&h, 1, 2);
  PutLe(&h, static_cast<uint32_t>(channels), 2);
  PutLe(&h, static_cast<uint32_t>(rate), 4);
  PutLe(&h, static_cast<uint32_t>(rate * channels * 2), 4);
  PutLe(&h, static_cast<uint32_t>(channels * 2), 2);
  PutLe(&h, 16, 2);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  PutLe(&h, data, 4);
  return h;
}

bool IsMediaHeader(const std::vector<uint8_t>& b) {
  return b.size() >= 40 && (memcmp(b.data(), "IMQZ", 4) == 0 || memcmp(b.data(), "4HQZ", 4) == 0 ||
                            memcmp(b.data(), "4MXV", 4) == 0);
}

// Whether the input carries sound the port was told of: a media header's audio codec, a
// description's audio line, or an audio stream of a file the port opened.
bool InputHasSound(int32_t port, const std::vector<uint8_t>& in, bool stream, bool live,
                   const QvplayLive& l) {
  const auto header_sound = [](const std::vector<uint8_t>& h) {
    return h.size() >= 40 && memcmp(h.data(), "IMQZ", 4) == 0 && (h[12] != 0 || h[13] != 0);
  };
  if (live && !l.sdp.empty()) {
    return QvplaySdpHasAudio(std::string(l.description.begin(), l.description.end()));
  }
  if (live) return header_sound(l.description);
  if (stream) return header_sound(in);
  _MP_MEDIA_INFO_ info{};
  PlayQ7WithHandle(port, 0, [&info](void* h) { return MP_GetMediaInfo(h, &info) == 0 ? 1 : 0; });
  return info.nAudioCount > 0;
}

}  // namespace

bool QvplayWantsDecodeRoad(int argc, char** argv, const std::string& input) {
  static const char* const only[] = {"--decoded-wav", "--decode-type", "--key-interval", "--speed",
                                     "--threads",     "--erc",         "--dump",         "--bmp",
                                     "--snap-every",  "--crop"};
  {
    // RTP input as getopt reads the options (abbreviated, or --sdp=FILE), quietly: the road
    // chosen reports what is wrong with them.
    Options parsed;
    const int report = opterr;
    opterr = 0;
    Parse(argc, argv, &parsed);
    opterr = report;
    optind = 1;
    if (QvplayWantsLive(parsed.input.empty() ? input : parsed.input, parsed.live)) return true;
  }
  for (int i = 1; i < argc; ++i)
    for (const char* o : only)
      if (strncmp(argv[i], o, strlen(o)) == 0) return true;
  if (input.empty()) return false;
  if (input.size() > 5 && input.compare(input.size() - 5, 5, ".rtps") == 0) return false;
  FILE* f = fopen(input.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t b[45] = {};
  const size_t n = fread(b, 1, sizeof b, f);
  fclose(f);
  if (n == 0) return false;
  if (n < 45 || memcmp(b, "IMQZ", 4) != 0) return true;  // no bridge dump
  // A bridge dump goes on with a 4-byte length and an RTP packet (or the
  // header again); a stream file goes on with the stream itself.
  const uint32_t len = b[40] | b[41] << 8 | b[42] << 16 | static_cast<uint32_t>(b[43]) << 24;
  return !(len == 40 || (len >= 12 && (b[44] >> 6) == 2));
}

void QvplayDecodeUsage(FILE* out) {
  fprintf(out, "%s%s%s%s%s%s%s%s%s%s%s%s", kUsageHead, kQvplayCyclesUsage, kQvplayAudioUsage,
          kQvplaySnapUsage, kQvplayPrivateUsage, kQvplayPlayUsage, kQvplayViewUsage,
          kQvplayWindowUsage, kQvplayFisheyeUsage, kQvplayLiveUsage, kQvplayEngineUsage,
          kUsageTail);
}

namespace {

// One input's road, its options parsed.
int Run(Options& o) {
  FILE* const err = o.err;
  DisplayedOnce displayed(&o.displayed);
  o.play.png_by_view = o.play.view = o.view_w > 0;
  // The summary counts what the view showed; --shown lists what the port showed.
  o.play.shows = o.play.shows || o.view_w > 0 || !o.shown.empty();
  // RTP, live or from a pcap file, is read as it is fed.
  const bool live = QvplayWantsLive(o.input, o.live);
  std::vector<uint8_t> in;
  if (std::string error; live && !QvplayLiveReady(o.input, &o.live, &error)) {
    if (!error.empty()) fprintf(err, "qvplay: %s\n", error.c_str());
    return 2;
  }
  if (!live && !qv::tools::ReadInput("qvplay", o.input, &in)) return 2;
  Output out;
  FILE* md5 = nullptr;
  FILE* shown = nullptr;
  if (!o.shown.empty() && (shown = fopen(o.shown.c_str(), "w")) == nullptr) {
    fprintf(err, "qvplay: cannot write %s\n", o.shown.c_str());
    return 2;
  }
  out.sums = !o.framemd5.empty();
  if (!o.framemd5.empty() && (md5 = fopen(o.framemd5.c_str(), "w")) == nullptr) {
    fprintf(err, "qvplay: cannot write %s\n", o.framemd5.c_str());
    return 2;
  }
  if (!o.yuv.empty() && (out.yuv = fopen(o.yuv.c_str(), "wb")) == nullptr) {
    fprintf(err, "qvplay: cannot write %s\n", o.yuv.c_str());
    return 2;
  }
  if (!o.wav.empty()) {
    if ((out.wav = fopen(o.wav.c_str(), "wb")) == nullptr) {
      fprintf(err, "qvplay: cannot write %s\n", o.wav.c_str());
      return 2;
    }
    const auto h = WavHeader(0, 1, 0);
    fwrite(h.data(), 1, h.size(), out.wav);
  }
  if (!o.dump.empty()) platform::SetDocumentDirectory(o.dump);
  if (!QvplayAudioBegin(&o.audio)) {
    fprintf(err, "qvplay: no folder for the output's sound\n");
    return 2;
  }
  {
    std::string error;
    if (!QvplayPrivateBegin(&o.priv, &error)) {
      fprintf(err, "qvplay: %s\n", error.c_str());
      return 2;
    }
  }
  QvplayMeter meter(o.play);
  {
    std::string error;
    if (!meter.Begin(&error)) {
      fprintf(err, "qvplay: %s\n", error.c_str());
      return 2;
    }
  }
  out.engine = &o.engine;
  out.window = &o.window;
  const bool plays = o.play.Plays();

  const auto& main = platform::MainQueue::Shared();
  if (!o.shared_main) main->StartThread();
  const auto stop_main = [&main, &o] {
    if (!o.shared_main) main->StopThread();
  };
  std::shared_ptr<platform::View> view, second;
  std::unique_ptr<QvplayViewFrames> last;
  if (o.view_w > 0) {
    PlayQ7UseVideoDisplay(true);
    view = platform::View::Create(
        {0, 0, static_cast<double>(o.view_w), static_cast<double>(o.view_h)});
    if (o.view.second_w > 0) {
      second = platform::View::Create(
          {0, 0, static_cast<double>(o.view.second_w), static_cast<double>(o.view.second_h)});
    }
    last =
        std::make_unique<QvplayViewFrames>(view, o.play.png_dir, o.play.every, !o.view_png.empty());
    out.frames = last.get();
    std::string error;
    if (!last->Begin(&error)) {
      fprintf(err, "qvplay: %s\n", error.c_str());
      stop_main();
      return 2;
    }
  }
  uint64_t errors = 0;
  int32_t port = -1;
  if (PlayQ7_GetPort(&port) != 1) {
    fprintf(err, "qvplay: no free port\n");
    last.reset();
    stop_main();
    return 1;
  }
  // The views' engine is chosen while the port is closed.
  if (o.view.metal && PlayQ7_SetDisplayEngine(port, 8) != 1) {
    fprintf(err, "qvplay: --display metal refused (error %d)\n", PlayQ7_GetLastError(port));
    ++errors;
  }
  const bool stream = IsMediaHeader(in);
  bool opened;
  std::string live_error;
  if (live) {
    opened = QvplayLiveOpen(port, o.live, QvplayIsUdp(o.input) || o.play.realtime, &live_error);
  } else if (stream) {
    opened = PlayQ7_SetStreamOpenMode(port, 1) == 1 &&
             PlayQ7_OpenStream(port, in.data(), 40, 4 << 20) == 1;
  } else {
    opened = PlayQ7_OpenFile(port, o.input.c_str()) == 1;
  }
  if (!opened) {
    if (live) {
      fprintf(err, "qvplay: %s: %s\n", o.input.c_str(), live_error.c_str());
    } else {
      fprintf(err, "qvplay: the player did not open %s (error %d)\n", o.input.c_str(),
              PlayQ7_GetLastError(port));
    }
    PlayQ7_FreePort(port);
    last.reset();
    stop_main();
    return 1;
  }
  auto step = [&](bool ok, const char* what) { errors += QvplayRefused(err, port, ok, what); };
  // The port tells when it has played the input to its end; a port that stopped before never
  // does.
  step(PlayQ7WithHandle(port, -1,
                        [&out](void* h) { return MP_RegisterPlayEndCB(h, OnPlayEnd, &out); }) == 0,
       "the play-end callback");
  if (const char* hold = getenv("QVPLAY_HOLD_DECODE_AFTER"); hold != nullptr) {
    out.hold_after = strtoull(hold, nullptr, 10);
  }
  // The pictures stay on the display when they are looked at (a view, snapshots, or played as
  // a player does); otherwise the port only decodes, as fast as it can.
  const bool display = view != nullptr || o.snap.wanted() || plays;
  if (view != nullptr || o.snap.wanted()) {
    step(PlayQ7_SetDisplayCallBackEx(port, OnShown, &out) == 1, "the display callback");
  }
  step(meter.TakeDecoded(port, display, OnDecoded, &out), "the decode callback");
  if (plays) meter.Attach(port);
  const bool tap_shown = view == nullptr && shown != nullptr;
  if (tap_shown) step(QvplayTapAdd(port, OnShownWithoutView, &out), "--shown");
  if (o.decode_type >= 0) {
    step(PlayQ7_SetDecodeFrameType(port, o.decode_type) == 1, "--decode-type");
  }
  if (o.key_interval >= 0) {
    step(PlayQ7_SetIFrameDecInterval(port, static_cast<uint32_t>(o.key_interval)) == 1,
         "--key-interval");
  }
  if (o.buffers != 0) step(PlayQ7_SetDisplayBuf(port, o.buffers) == 1, "--buffers");
  if (o.view.scale_type >= 0) {
    step(PlayQ7_SetScaleType(port, o.view.scale_type) == 1, "--scale-type");
  }
  if (o.threads != 0) step(PlayQ7_SetDecodeThreadNumber(port, o.threads) == 1, "--threads");
  if (o.erc) step(PlayQ7_SetDecodeERC(port, 1) == 1, "--erc");
  if (!o.dump.empty()) step(PlayQ7_SwitchToWriteData(port, 1, 2) == 1, "--dump");
  errors += static_cast<uint64_t>(QvplayEngineApply(port, &o.engine, err));
  errors += static_cast<uint64_t>(QvplayAudioApply(port, o.audio));
  errors += static_cast<uint64_t>(QvplaySnapApply(port, &o.snap, [&out] {
    std::lock_guard<std::mutex> g(out.mu);
    ++out.events;
    out.changed.notify_all();
  }));
  // Audio is decoded only on a port with sound (switched on before play, so
  // that the first frame is not skipped); with the decode callback set,
  // play sends the blocks to the callback alone, unless --wav sends them on
  // to the audio renderer and its output.
  if (!o.audio.no_audio) PlayQ7_PlaySound(port);
  // Before play: a block decoded before it would reach the callback alone, and the sink would
  // start with the stream's first blocks missing.
  if (!o.audio.wav.empty()) step(PlayQ7_SkipAudioData(port, 0) == 1, "--wav");
  // On the main queue, where the display makes its views at once: they exist (and the second
  // view can share the main view's render port) before the first picture is drawn.
  auto play = [&] {
    step(PlayQ7_Play(port, view.get()) == 1, "play");
    if (second != nullptr) {
      step(PlayQ7_SetVideoWindow(port, 1, second.get()) == 1, "--second-view");
      last->AddSecond(second);
    }
    errors += static_cast<uint64_t>(QvplayFisheyeApply(port, &o.fisheye, err));
  };
  if (view != nullptr) {
    main->Sync(play);
  } else {
    play();
  }
  displayed.Now();
  errors += static_cast<uint64_t>(QvplayPrivateApply(port, &o.priv));
  if (view != nullptr) errors += static_cast<uint64_t>(QvplayWindowApply(port, &o.window));
  for (int i = 0; i < o.speed; ++i) step(PlayQ7_Fast(port) == 1, "--speed");
  for (int i = 0; i < -o.speed; ++i) step(PlayQ7_Slow(port) == 1, "--speed");
  meter.Start(!o.quiet && (o.play.stats || isatty(STDERR_FILENO)), err);

  if (stream) {
    // The rest in pieces, each retried while the port's source is full; with --realtime a
    // program stream goes a pack at a time, each when its clock is due.
    const size_t kPiece = 64 << 10;
    int64_t pace_first = 0;
    const bool paced = o.play.realtime && PackClockMs(in.data() + 40, in.size() - 40, &pace_first);
    auto pace_begin = std::chrono::steady_clock::now();
    for (size_t at = 40; at < in.size();) {
      uint32_t n = static_cast<uint32_t>(std::min(kPiece, in.size() - at));
      int64_t clock = 0;
      if (paced) {
        n = static_cast<uint32_t>(std::min(NextPack(in, at), at + kPiece) - at);
        if (PackClockMs(in.data() + at, in.size() - at, &clock)) {
          // A clock that jumps back or far ahead starts a new base.
          const int64_t ahead = clock - pace_first;
          const auto due = pace_begin + std::chrono::milliseconds(ahead);
          if (ahead < 0 || due > std::chrono::steady_clock::now() + std::chrono::seconds(10)) {
            pace_first = clock, pace_begin = std::chrono::steady_clock::now();
          } else {
            std::this_thread::sleep_until(due);
          }
        }
      }
      if (PlayQ7_InputData(port, in.data() + at, n) == 1) {
        meter.Input(n);
        at += n;
        continue;
      }
      if (PlayQ7_GetLastError(port) != PLAYQ7_BUF_OVER) {
        fprintf(err, "qvplay: the port refused the stream at %zu (error %d)\n", at,
                PlayQ7_GetLastError(port));
        ++errors;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The end of the stream: the last frame leaves the splitter and the
    // decoder gives what it still holds.
    PlayQ7_InputData(port, nullptr, 0);
  } else if (live) {
    uint64_t damaged = 0;
    std::string error;
    QvplayRtpCounter rtp;
    if (!QvplayLiveFeed(
            port, o.input, o.live, o.play.realtime, [&meter](uint32_t n) { meter.Input(n); },
            &damaged, &error, &rtp)) {
      fprintf(err, "qvplay: %s\n", error.c_str());
      ++errors;
    }
    // Lost on the way is no error of the input: the rest plays.
    fprintf(err, "qvplay: rtp received=%llu lost=%llu\n",
            static_cast<unsigned long long>(rtp.received()),
            static_cast<unsigned long long>(rtp.lost()));
    if (damaged > 0) {
      fprintf(err, "qvplay: %llu datagrams damaged or refused\n",
              static_cast<unsigned long long>(damaged));
      ++errors;
    }
    PlayQ7_InputData(port, nullptr, 0);
  }
  // Done once nothing came out (and, when the port shows them, no picture was shown) for two
  // seconds after the port played the input to its end; a port that never gets there is given
  // up on after ten seconds of nothing (a loaded machine may be slow, not stuck).
  bool ended;
  {
    std::unique_lock<std::mutex> g(out.mu);
    for (uint64_t last = ~0ull, quiet = 0;;) {
      const bool decoded_idle = out.events == last;
      last = out.events;
      quiet = meter.Idle() && decoded_idle ? quiet + 1 : 0;
      if (quiet > 0 && (out.ended || quiet >= 5)) break;
      out.changed.wait_for(g, std::chrono::seconds(2));
    }
    ended = out.ended;
    out.release = true;
    out.changed.notify_all();
  }
  // The pictures the file's index holds, while the port still has it open (0: not known).
  const int32_t indexed = stream || live ? 0 : std::max(0, PlayQ7_GetFileTotalFrames(port));
  // With --wav every decoded block goes on to the output: the drain waits until all of it played.
  uint64_t decoded_ms = 0;
  if (!o.audio.no_audio && !o.audio.wav.empty()) {
    std::lock_guard<std::mutex> g(out.mu);
    if (out.rate > 0) decoded_ms = out.audio_samples * 1000 / static_cast<uint64_t>(out.rate);
  }
  uint64_t played_ms = 0, underruns = 0, dropped_ms = 0;
  QvplayAudioDrain(port, &played_ms, &underruns, &dropped_ms, decoded_ms);
  const bool has_sound = !o.audio.no_audio && InputHasSound(port, in, stream, live, o.live);
  errors += QvplaySnapFinish(&o.snap, o.quiet, err);
  if (view != nullptr) errors += static_cast<uint64_t>(QvplayWindowStop(&o.window));
  if (last != nullptr) last->Stop();
  QvplayFisheyeStop(&o.fisheye);
  meter.Stop();
  if (tap_shown) QvplayTapRemove(port, OnShownWithoutView, &out);
  PlayQ7_Stop(port);
  if (stream || live) {
    PlayQ7_CloseStream(port);
  } else {
    PlayQ7_CloseFile(port);
  }
  PlayQ7_FreePort(port);
  main->Sync([] {});
  if (view != nullptr) {
    std::string error;
    if (!QvplayWindowFinish(o.window, *view, &error)) {
      fprintf(err, "qvplay: %s\n", error.c_str());
      ++errors;
    }
  }
  stop_main();
  std::string audio_error;
  if (!QvplayAudioFinish(&o.audio, &audio_error)) {
    fprintf(err, "qvplay: %s\n", audio_error.c_str());
    return 2;
  }

  if (!o.view_png.empty()) {
    platform::PresentedFrame f;
    std::string error = "nothing was presented";
    if (!last->TakeLast(&f) ||
        !platform::WritePngFile(o.view_png, f.rgba.data(), f.width, f.height,
                                static_cast<size_t>(f.width) * 4, false, &error)) {
      fprintf(err, "qvplay: no view picture: %s\n", error.c_str());
      ++errors;
    }
  }
  if (std::string error; !QvplayFisheyeFinish(o.fisheye, &error)) {
    fprintf(err, "qvplay: %s\n", error.c_str());
    ++errors;
  }
  std::lock_guard<std::mutex> g(out.mu);
  if (md5 != nullptr) {
    fprintf(md5, "#format: frame checksums\n#version: 2\n#hash: MD5\n");
    if (out.video > 0) {
      fprintf(md5, "#tb 0: 1/1000\n#media_type 0: video\n#codec_id 0: rawvideo\n");
      fprintf(md5, "#dimensions 0: %dx%d\n#sar 0: 1/1\n", out.width, out.height);
    }
    if (out.audio_blocks > 0) {
      const int k = out.video > 0 ? 1 : 0;
      fprintf(md5, "#tb %d: 1/%d\n#media_type %d: audio\n#codec_id %d: pcm_s16le\n", k, out.rate, k,
              k);
      fprintf(md5, "#sample_rate %d: %d\n#channel_layout_name %d: %s\n", k, out.rate, k,
              out.channels == 1   ? "mono"
              : out.channels == 2 ? "stereo"
                                  : "unknown");
    }
    for (const std::string& l : out.video_lines) fprintf(md5, "%s\n", l.c_str());
    for (std::string l : out.audio_lines) {
      if (out.video == 0) l[0] = '0';
      fprintf(md5, "%s\n", l.c_str());
    }
    if (fclose(md5) != 0) out.write_failed = true;
  }
  if (out.yuv != nullptr && fclose(out.yuv) != 0) out.write_failed = true;
  if (shown != nullptr) {
    for (const std::string& l : out.shown_lines) fprintf(shown, "%s\n", l.c_str());
    if (fclose(shown) != 0) out.write_failed = true;
  }
  if (out.wav != nullptr) {
    const auto h = WavHeader(out.rate, out.channels > 0 ? out.channels : 1, out.wav_bytes);
    if (fseek(out.wav, 0, SEEK_SET) != 0 || fwrite(h.data(), 1, h.size(), out.wav) != h.size()) {
      out.write_failed = true;
    }
    if (fclose(out.wav) != 0) out.write_failed = true;
  }
  if (out.write_failed) {
    fprintf(err, "qvplay: writing the output failed\n");
    return 2;
  }
  if (out.bad_picture) {
    fprintf(err, "qvplay: a picture came with a size its bytes do not hold\n");
    ++errors;
  }
  if (out.video == 0 && out.audio_blocks == 0 && played_ms == 0 && out.events == 0) {
    fprintf(err, "qvplay: nothing was decoded\n");
    ++errors;
  }
  // The port stopped early: it never played the input to its end, or far fewer pictures came out
  // than the file's index holds while every one was to be decoded (not key frames only, NAL
  // levels skipped, or frames skipped at a faster speed). A tenth is spare: a program stream's
  // index counts by its packs' frame numbers, which may skip.
  const bool every_picture = (o.decode_type <= 0 && o.speed <= 0) || o.decode_type == 6;
  if (!ended ||
      (every_picture && indexed > 0 && out.video * 10 < static_cast<uint64_t>(indexed) * 9)) {
    if (indexed > 0) {
      fprintf(err, "qvplay: playback stopped after %llu of %d pictures\n",
              static_cast<unsigned long long>(out.video), indexed);
    } else {
      fprintf(err, "qvplay: playback stopped after %llu pictures, before the end of the input\n",
              static_cast<unsigned long long>(out.video));
    }
    ++errors;
  }
  // Pictures alone from an input with sound: the sound was refused or lost on the way.
  if (has_sound && out.audio_blocks == 0 && played_ms == 0 && (out.video > 0 || out.events > 0)) {
    fprintf(err, "qvplay: the input has sound; none of its sound was decoded\n");
    ++errors;
  }
  if (meter.png_failures() > 0 || (last != nullptr && last->failed() > 0)) ++errors;
  if (!o.quiet) {
    fprintf(err,
            "qvplay: video=%llu audio_blocks=%llu errors=%llu audio played_ms=%llu "
            "underruns=%llu dropped_ms=%llu\n",
            static_cast<unsigned long long>(out.video),
            static_cast<unsigned long long>(out.audio_blocks),
            static_cast<unsigned long long>(errors), static_cast<unsigned long long>(played_ms),
            static_cast<unsigned long long>(underruns),
            static_cast<unsigned long long>(dropped_ms));
    if (last != nullptr) {
      fprintf(err, "qvplay: view shown=%llu pace=%.3f\n",
              static_cast<unsigned long long>(last->shown()), last->Pace());
    }
    QvplayEngineSummary(err, o.engine);
  }
  const bool private_shown = o.priv.wanted() || o.priv.blocks > 0;
  if (!QvplayPrivateFinish(&o.priv, o.quiet || !private_shown, err)) {
    fprintf(err, "qvplay: cannot write %s\n", o.priv.log_path.c_str());
    return 2;
  }
  if (!o.quiet) meter.Summary(err, played_ms, underruns, dropped_ms, o.snap.written, errors);
  return errors > 0 ? 1 : 0;
}

}  // namespace

int QvplayDecodeRoad(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    QvplayDecodeUsage(stderr);
    return 2;
  }
  return Run(o);
}

int QvplayDecodeInputs(int argc, char** argv) {
  // The options before the first -i go with every input; each -i and what follows it, up to
  // the next -i, is that input's own.
  std::vector<std::string> common;
  std::vector<std::vector<std::string>> own;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) {
      own.push_back({"-i", argv[++i]});
    } else {
      (own.empty() ? common : own.back()).push_back(argv[i]);
    }
  }
  if (own.empty()) {
    // One input named without -i, as a single input may be: getopt moves the words that are no
    // option behind the options, so the input is the last word and the options come before it.
    std::vector<std::string> words = {argv[0]};
    words.insert(words.end(), common.begin(), common.end());
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    const int n = static_cast<int>(words.size());
    Options probe;
    const int report = opterr;
    opterr = 0;
    const bool parsed = Parse(n, args.data(), &probe);
    opterr = report;
    optind = 1;
    if (parsed && n > 1 && probe.input == args[n - 1]) {
      common.assign(args.begin() + 1, args.begin() + n - 1);
      own.push_back({"-i", probe.input});
    }
  }
  if (own.empty()) {
    QvplayDecodeUsage(stderr);
    return 2;
  }
  // Each round parses the inputs' options afresh: a port's road changes what it was given.
  auto parse = [&](std::vector<std::unique_ptr<Options>>* inputs) -> bool {
    inputs->clear();
    for (const auto& mine : own) {
      std::vector<std::string> words = {argv[0]};
      words.insert(words.end(), common.begin(), common.end());
      words.insert(words.end(), mine.begin(), mine.end());
      std::vector<char*> args;
      for (std::string& w : words) args.push_back(w.data());
      args.push_back(nullptr);
      auto o = std::make_unique<Options>();
      const int n = static_cast<int>(words.size());
      if (!QvplayWantsDecodeRoad(n, args.data(), mine[1])) {
        fprintf(stderr,
                "qvplay: %s is a bridge dump; several inputs play on the decode road only\n",
                mine[1].c_str());
        return false;
      }
      if (!Parse(n, args.data(), o.get())) {
        QvplayDecodeUsage(stderr);
        return false;
      }
      // The output's sound is one file for the whole program.
      if (!o->audio.wav.empty() && own.size() > 1) {
        fprintf(stderr, "qvplay: --wav takes one input\n");
        return false;
      }
      o->shared_main = true;
      inputs->push_back(std::move(o));
    }
    // A port's sound shuts out every other's: the first input with sound has it, the others
    // play without (else each would find its sound never decoded).
    bool sound = false;
    for (auto& o : *inputs) {
      if (sound) o->audio.no_audio = true;
      sound = sound || !o->audio.no_audio;
    }
    return true;
  };
  std::vector<std::unique_ptr<Options>> inputs;
  if (!parse(&inputs)) return 2;
  int rounds = 1;
  for (const auto& o : inputs) rounds = std::max(rounds, o->cycles);
  const bool cycling = rounds > 1 || inputs.front()->cycles > 0;
  if (cycling) QvplayPinAllocator();
  const auto& main = platform::MainQueue::Shared();
  main->StartThread();
  int worst = 0;
  for (int round = 1; round <= rounds; ++round) {
    if (round > 1 && !parse(&inputs)) {
      worst = 2;  // an input that opened before no longer does: say so, not fewer ports
      break;
    }
    if (round % 2 == 0) {
      // Every other round the hardware and software engines trade places and the views
      // change size, so ports, decoders and render targets of both kinds come and go.
      for (auto& o : inputs) {
        if (o->engine.engine >= 0) o->engine.engine = 1 - o->engine.engine;
        if (o->view_w > 0)
          o->view_w = std::max(2, o->view_w / 4 * 2), o->view_h = std::max(2, o->view_h / 4 * 2);
      }
    }
    // Each input on its own port, all at once; what each reports is kept and printed after the
    // last ended, every line behind its input's name (of a round that went well, only the last
    // round's).
    std::vector<char*> texts(inputs.size(), nullptr);
    std::vector<size_t> sizes(inputs.size(), 0);
    std::vector<int> status(inputs.size(), 2);
    for (size_t k = 0; k < inputs.size(); ++k) {
      inputs[k]->err = open_memstream(&texts[k], &sizes[k]);
      if (inputs[k]->err == nullptr) inputs[k]->err = stderr;
    }
    {
      // The video display is switched on for the whole process, for every port that makes its
      // display from then on. Inputs without a view make theirs first, with the switch off, so
      // that they play as they would alone: in the video display a port without a view takes
      // no BMP of a hardware picture (that is a capture of the view).
      bool views = false, bare = false;
      for (const auto& o : inputs) (o->view_w > 0 ? views : bare) = true;
      const bool first = views && bare;
      std::mutex mu;
      std::condition_variable made;
      size_t making = 0;
      if (first) PlayQ7UseVideoDisplay(false);
      std::vector<std::thread> roads;
      auto start = [&](size_t k) {
        roads.emplace_back([&inputs, &status, k] { status[k] = Run(*inputs[k]); });
      };
      for (size_t k = 0; k < inputs.size() && first; ++k) {
        if (inputs[k]->view_w > 0) continue;
        ++making;
        inputs[k]->displayed = [&] {
          std::lock_guard<std::mutex> g(mu);
          --making;
          made.notify_all();
        };
        start(k);
      }
      {
        std::unique_lock<std::mutex> g(mu);
        made.wait(g, [&] { return making == 0; });
      }
      for (size_t k = 0; k < inputs.size(); ++k) {
        if (!first || inputs[k]->view_w > 0) start(k);
      }
      for (std::thread& t : roads) t.join();
    }
    for (size_t k = 0; k < inputs.size(); ++k) {
      if (inputs[k]->err != stderr) fclose(inputs[k]->err);
      const std::string text = texts[k] != nullptr ? std::string(texts[k], sizes[k]) : "";
      free(texts[k]);
      for (size_t at = 0; (round == rounds || status[k] != 0) && at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        fprintf(stderr, "%s: %s\n", inputs[k]->input.c_str(), text.substr(at, end - at).c_str());
        at = end + 1;
      }
      worst = std::max(worst, status[k]);
    }
    if (cycling) {
      // Whatever the ports left on the main queue has run.
      main->Sync([] {});
      QvplayCycleLine(stderr, round, QvplayMeasure());
    }
  }
  main->StopThread();
  return worst;
}
