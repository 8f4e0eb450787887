// qvplay: plays a remote client's stream as the conference bridge hands it
// to its player (a .rtps dump: the 40-byte media header, then each buffer as
// a 4-byte little-endian length and its bytes) through qv_talk::Player, and
// writes what came out: the pictures, the view's last picture, a snapshot, a
// recording and the sound.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/display_layer.h"
#include "playq7_api.h"
#include "qv_talk/player.h"
#include "tools/common/tool_io.h"
#include "tools/h264dec/md5.h"
#include "tools/qvplay/qvplay_audio.h"
#include "tools/qvplay/qvplay_cycles.h"
#include "tools/qvplay/qvplay_decode.h"
#include "tools/qvplay/qvplay_live.h"
#include "tools/qvplay/qvplay_meter.h"
#include "tools/qvplay/qvplay_tap.h"

namespace {

// A view width of 0 means no view, and a negative snap_at means that the snapshot waits for the
// end of the play.
struct Options {
  std::string input, framemd5, yuv, view_png, jpeg_dir, record;
  int view_w = 0, view_h = 0;
  int scale_type = 1, rotate = 0;
  long snap_at = -1, record_at = 0;
  bool zoom = false, pan = false;
  int zoom_region = 0, pan_region = 0;
  float zoom_scale = 1, zoom_x = 0, zoom_y = 0, pan_dx = 0, pan_dy = 0;
  bool quiet = false, progress = false;
  QvplayAudio audio;
  QvplayPlayFlags play;
};

// The two %s places take the option texts of the sound and play modules, in the order of the
// arguments at the end.
void Usage(FILE* f) {
  fprintf(f,
          "usage: qvplay -i DUMP.rtps [options]\n"
          "Plays a remote client's stream (the 40-byte media header, then each buffer as a\n"
          "4-byte little-endian length and its bytes) through the bridge's player.\n"
          "  -i FILE                 the dump (- reads standard input to its end first,\n"
          "                          on either road)\n"
          "  --framemd5 FILE         an MD5 of every picture shown (I420), framemd5 style\n"
          "  --yuv FILE              every picture shown, I420\n"
          "  --view WxH              draw into a view of that size ...\n"
          "  --view-png FILE         ... and write its last picture as PNG\n"
          "  --scale-type 0|1|11     stretch, fit inside bars (default), fill and cut\n"
          "  --rotate 0|90|180|270   turn the picture in the view\n"
          "  --zoom REGION:SCALE:X,Y zoom the region around a point of the view\n"
          "  --pan REGION:DX,DY      then pan it by a finger movement in view pixels\n"
          "  --jpeg DIR              a snapshot DIR/<ms>.jpg at quality 100 ...\n"
          "  --snap-at N             ... once N pictures were shown (default: the last)\n"
          "  --record OUT.mp4        record the stream to MP4 ...\n"
          "  --record-at N           ... from the N-th buffer of the dump on (default 0)\n"
          "%s%s"
          "  --progress, --quiet, --help\n"
          "Prints each picture size reported (0, 1003) and a summary; exit 0 when all went\n"
          "well, 1 when buffers were refused or a step failed, 2 for usage or file errors.\n",
          kQvplayAudioUsage, kQvplayPlayUsage);
}

// Fills the options and returns false for any usage error. Option codes start at 256 so that they
// cannot collide with the character codes getopt_long returns, such as 'i' or '?'.
bool ParseArgs(int argc, char** argv, Options* o) {
  enum {
    kFramemd5 = 256,
    kYuv,
    kView,
    kViewPng,
    kScale,
    kRotate,
    kZoom,
    kPan,
    kJpeg,
    kSnapAt,
    kRecord,
    kRecordAt,
    kQuiet,
    kProgress,
    kHelp
  };
  static const option longs[] = {{"framemd5", required_argument, nullptr, kFramemd5},
                                 {"yuv", required_argument, nullptr, kYuv},
                                 {"view", required_argument, nullptr, kView},
                                 {"view-png", required_argument, nullptr, kViewPng},
                                 {"scale-type", required_argument, nullptr, kScale},
                                 {"rotate", required_argument, nullptr, kRotate},
                                 {"zoom", required_argument, nullptr, kZoom},
                                 {"pan", required_argument, nullptr, kPan},
                                 {"jpeg", required_argument, nullptr, kJpeg},
                                 {"snap-at", required_argument, nullptr, kSnapAt},
                                 {"record", required_argument, nullptr, kRecord},
                                 {"record-at", required_argument, nullptr, kRecordAt},
                                 {"quiet", no_argument, nullptr, kQuiet},
                                 {"progress", no_argument, nullptr, kProgress},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};
  // The table joins this file's options with those of the sound and play modules. Each code is
  // offered to QvplayPlayOption first, then to the switch, and what the switch does not know goes
  // to QvplayAudioOption.
  std::vector<option> all = QvplayWithAudioOptions(longs);
  QvplayAddPlayOptions(&all);
  for (int c; (c = getopt_long(argc, argv, "i:", all.data(), nullptr)) != -1;) {
    bool ok = true;
    // The return value says whether the option was taken, ok whether its value was usable; a taken
    // option with a bad value ends the parse.
    if (QvplayPlayOption(c, optarg, &o->play, &ok)) {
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
      case kView:
        // Both numbers must be present and lie in 1 to 8192: "640x360" passes, "640" and "0x360"
        // do not.
        if (sscanf(optarg, "%dx%d", &o->view_w, &o->view_h) != 2 || o->view_w <= 0 ||
            o->view_h <= 0 || o->view_w > 8192 || o->view_h > 8192) {
          return false;
        }
        break;
      case kViewPng:
        o->view_png = optarg;
        break;
      case kScale:
        o->scale_type = atoi(optarg);
        if (o->scale_type != 0 && o->scale_type != 1 && o->scale_type != 11) return false;
        break;
      case kRotate:
        o->rotate = atoi(optarg);
        // The remainder alone would let -90 and 450 through, so the range is tested as well.
        if (o->rotate % 90 != 0 || o->rotate < 0 || o->rotate > 270) return false;
        break;
      case kZoom:
        // All four values are required: "0:2:320,180" reads as region 0, scale 2 and the point
        // 320,180, while "0:2" fails as it fills just two.
        o->zoom = sscanf(optarg, "%d:%f:%f,%f", &o->zoom_region, &o->zoom_scale, &o->zoom_x,
                         &o->zoom_y) == 4;
        if (!o->zoom) return false;
        break;
      case kPan:
        o->pan = sscanf(optarg, "%d:%f,%f", &o->pan_region, &o->pan_dx, &o->pan_dy) == 3;
        if (!o->pan) return false;
        break;
      case kJpeg:
        o->jpeg_dir = optarg;
        break;
      case kSnapAt:
        o->snap_at = atol(optarg);
        break;
      case kRecord:
        o->record = optarg;
        break;
      case kRecordAt:
        o->record_at = atol(optarg);
        break;
      case kQuiet:
        o->quiet = true;
        break;
      case kProgress:
        o->progress = true;
        break;
      case kHelp:
        Usage(stdout);
        fputs("\nA file the player opens, or a stream file behind a media header:\n", stdout);
        QvplayDecodeUsage(stdout);
        exit(0);
      default:
        if (!QvplayAudioOption(c, optarg, &o->audio)) return false;
        break;
    }
  }
  // Without -i the first plain argument is the input. Moving optind past it lets the next check
  // refuse anything left over.
  if (o->input.empty() && optind < argc) o->input = argv[optind++];
  // A view picture needs a view size: Main takes the PNG from the view's layer and relies on the
  // view existing by then.
  return !o->input.empty() && optind == argc && (o->view_png.empty() || o->view_w > 0);
}

// What the port showed, from its display thread.
struct Pictures {
  // Held by OnPicture for each picture and by Main where it copies the count or waits for it.
  std::mutex mu;
  std::condition_variable changed;
  uint64_t shown = 0;
  FILE* md5 = nullptr;
  FILE* yuv = nullptr;
  // Set on a short write and read by Main at the end, so a full disk does not stop the play but
  // still ends in exit code 2.
  bool write_failed = false;
  QvplayMeter* meter = nullptr;
};

// Called by the tap for each picture, with the Pictures object as its user value. The count rises
// after the files are written, so when Main sees a picture counted, its data has been handed to
// them.
void OnPicture(DISPLAY_INFO* d) {
  Pictures* p = static_cast<Pictures*>(d->nUser);
  std::lock_guard<std::mutex> g(p->mu);
  if (p->md5 != nullptr) {
    qv_tools::Md5 md5;
    md5.Update(reinterpret_cast<const uint8_t*>(d->pBuf), static_cast<size_t>(d->nBufLen));
    // The picture's number stands in for both time stamps, with a duration of 1. It is taken
    // before the count rises, so the first line says 0 and the third says 2.
    fprintf(p->md5, "0, %10llu, %10llu, 1, %8d, %s\n", static_cast<unsigned long long>(p->shown),
            static_cast<unsigned long long>(p->shown), d->nBufLen, md5.HexDigest().c_str());
  }
  if (p->yuv != nullptr && fwrite(d->pBuf, 1, static_cast<size_t>(d->nBufLen), p->yuv) !=
                               static_cast<size_t>(d->nBufLen)) {
    p->write_failed = true;
  }
  ++p->shown;
  if (p->meter != nullptr) p->meter->Shown(d);
  // Wakes the wait at the end of the play, which compares the count with the number of complete
  // pictures sent.
  p->changed.notify_all();
}

// Its address is the user value of the player's message callback, so it has to outlive the player.
struct Sizes {
  std::mutex mu;
  std::vector<std::pair<int, int>> seen;
};

int OnMessage(int type, int code, void* data, int length, long long user, int) {
  // Other messages are ignored. The payload is read as two 32-bit integers, width and height,
  // hence the minimum of 8 bytes.
  if (code != qv_talk::Player::kPictureSizeCode || length < 8) return 0;
  const int32_t* wh = static_cast<const int32_t*>(data);
  Sizes* s = reinterpret_cast<Sizes*>(user);
  std::lock_guard<std::mutex> g(s->mu);
  s->seen.emplace_back(wh[0], wh[1]);
  printf("(%d, %d) %dx%d\n", type, code, wh[0], wh[1]);
  fflush(stdout);
  return 0;
}

// A complete picture ends with the marker bit of an H.264 packet.
bool EndsVideoFrame(const uint8_t* p, uint32_t n) {
  // The length test comes first so that the header bytes may be read. A second byte of 0xE0 is
  // payload type 96 with the marker set and counts; 0x60 is the same type without the marker and
  // does not.
  return n >= 12 && (p[0] >> 6) == 2 && (p[1] & 0x7F) == 96 && (p[1] & 0x80) != 0;
}

// Standard input ("-") is read to its end into a private file first, which then stands for it
// on either road (the player opens files by name).
std::string StdinToFile(std::string* error) {
  // mkstemp replaces the X characters in place, so this must be a writable array. On success the
  // caller owns the file and has to unlink it; on failure it is removed here and the returned name
  // is empty.
  char path[] = "/tmp/qvplay-stdin-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    *error = "no file for standard input";
    return "";
  }
  uint8_t buf[1 << 16];
  bool ok = true;
  // A read of 0 bytes is the end of the input. An interrupted read is tried again; another read
  // error or a short write clears ok and ends the loop.
  for (ssize_t n; ok && (n = read(STDIN_FILENO, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    ok = write(fd, buf, static_cast<size_t>(n)) == n;
  }
  // close stands first in the condition so that the descriptor is closed even when the copy has
  // already failed.
  if (close(fd) != 0 || !ok) {
    unlink(path);
    *error = "standard input could not be read";
    return "";
  }
  return path;
}

// Declared ahead because main has to stand outside the unnamed namespace and calls it before its
// definition.
int Main(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-i") != 0 || strcmp(argv[i + 1], "-") != 0) continue;
    std::string error;
    std::string path = StdinToFile(&error);
    if (path.empty()) {
      fprintf(stderr, "qvplay: %s\n", error.c_str());
      return 2;
    }
    // argv now points into path, so path must stay alive and unchanged until Main returns. The
    // file is removed after that, whatever the status.
    argv[i + 1] = path.data();
    const int status = Main(argc, argv);
    unlink(path.c_str());
    return status;
  }
  return Main(argc, argv);
}

namespace {

int Main(int argc, char** argv) {
  // The input named after -i (or last), to tell a bridge dump from a file
  // or stream of the decode road.
  std::string input;
  // This scan only reads argv, before any getopt call here, so the road chosen below can parse the
  // arguments from the start. With several -i the last one is remembered.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) input = argv[i + 1];
  }
  if (input.empty() && argc > 1 && argv[argc - 1][0] != '-') input = argv[argc - 1];
  int inputs = 0;
  for (int i = 1; i + 1 < argc; ++i) inputs += strcmp(argv[i], "-i") == 0 ? 1 : 0;
  // More than one -i, or a request for cycles, goes to QvplayDecodeInputs before the kind of the
  // input is looked at.
  if (inputs > 1 || QvplayWantsCycles(argc, argv)) return QvplayDecodeInputs(argc, argv);
  if (QvplayWantsDecodeRoad(argc, argv, input)) return QvplayDecodeRoad(argc, argv);
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  std::vector<uint8_t> dump;
  if (!qv::tools::ReadInput("qvplay", o.input, &dump)) return 2;
  // The size test guards the fixed offsets read later: the first 40 bytes go to start() and bytes
  // 16 to 19 give the sound's clock rate.
  if (dump.size() < 40 || memcmp(dump.data(), "IMQZ", 4) != 0) {
    fprintf(stderr, "qvplay: %s does not begin with a media header\n", o.input.c_str());
    return 2;
  }
  Pictures pictures;
  if (!o.framemd5.empty() && (pictures.md5 = fopen(o.framemd5.c_str(), "w")) == nullptr) {
    fprintf(stderr, "qvplay: cannot write %s\n", o.framemd5.c_str());
    return 2;
  }
  if (!o.yuv.empty() && (pictures.yuv = fopen(o.yuv.c_str(), "wb")) == nullptr) {
    fprintf(stderr, "qvplay: cannot write %s\n", o.yuv.c_str());
    return 2;
  }
  if (pictures.md5 != nullptr) fprintf(pictures.md5, "#format: frame checksums\n#version: 2\n");
  // This road always shows its pictures (and paces the dump by its time stamps).
  o.play.shows = true;
  // These flags must be set before the meter is built from o.play on the next line.
  o.play.view = o.view_w > 0;
  QvplayMeter meter(o.play);
  {
    std::string error;
    if (!meter.Begin(&error)) {
      fprintf(stderr, "qvplay: %s\n", error.c_str());
      return 2;
    }
  }
  // Set before the tap is added, so OnPicture finds the meter from the first picture on.
  pictures.meter = &meter;

  if (!QvplayAudioBegin(&o.audio)) {
    fprintf(stderr, "qvplay: no folder for the output's sound\n");
    return 2;
  }
  // The views and the port's play belong to the main queue.
  const auto& main = platform::MainQueue::Shared();
  main->StartThread();
  std::shared_ptr<platform::View> view;
  Sizes sizes;
  uint64_t video = 0, refused = 0, errors = 0, played_ms = 0, underruns = 0, snapshots = 0;
  uint64_t dropped_ms = 0;
  {
    // The player lives in this inner block and is destroyed before the main queue is stopped. The
    // view, the sizes and the pictures are declared outside it, so the pointers given to the
    // player and the tap stay valid for its lifetime.
    qv_talk::Player player;
    // Callback, scale type and display are set before start(), so a message or picture that comes
    // early already finds them.
    player.setMsgCallback(OnMessage, reinterpret_cast<long long>(&sizes));
    player.setScaleType(o.scale_type);
    if (o.view_w > 0) {
      view = platform::View::Create(
          {0, 0, static_cast<double>(o.view_w), static_cast<double>(o.view_h)});
      player.setDisplay(view.get());
    }
    // Takes the header alone; the buffers behind it follow one by one through inputData.
    if (player.start(dump.data(), 40) != 1) {
      fprintf(stderr, "qvplay: the player refused the header\n");
      main->StopThread();
      return 1;
    }
    // A failed tap is counted and the play goes on; the error shows in the summary and the exit
    // code.
    if (!QvplayTapAdd(player.port(), OnPicture, &pictures)) ++errors;
    meter.Attach(player.port(), false);
    if (!meter.TakeDecoded(player.port(), true)) ++errors;
    if (o.rotate != 0) player.setRotation(o.rotate);
    errors += static_cast<uint64_t>(QvplayAudioApply(player.port(), o.audio));
    if (!o.audio.no_audio && player.playSound() != 0) ++errors;
    // A snapshot at quality 100 named by the wall clock in ms; false when it
    // could not be written.
    bool snapped = false;
    auto snapshot = [&]() {
      // Set before the attempt, so a failed snapshot is not tried again with each further buffer.
      // A player that yields no picture counts as an error but returns true; a file that cannot be
      // written returns false, and the callers then end the run with 2.
      snapped = true;
      // 16 MiB of room for the JPEG; length receives the bytes really used.
      std::vector<uint8_t> jpeg(16 << 20);
      unsigned length = 0;
      if (player.screenshot(100, jpeg.data(), static_cast<unsigned>(jpeg.size()), &length) != 1) {
        fprintf(stderr, "qvplay: no snapshot\n");
        ++errors;
        return true;
      }
      const std::string path =
          o.jpeg_dir + "/" +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()) +
          ".jpg";
      FILE* f = fopen(path.c_str(), "wb");
      if (f == nullptr || fwrite(jpeg.data(), 1, length, f) != length || fclose(f) != 0) {
        fprintf(stderr, "qvplay: cannot write %s\n", path.c_str());
        return false;
      }
      ++snapshots;
      return true;
    };
    // On a terminal the meter's line says it all.
    const bool show_progress = o.progress && !o.quiet;
    meter.Start(!o.quiet && (o.play.stats || isatty(STDERR_FILENO)), stderr);
    auto next_progress = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    uint64_t buffers = 0;
    size_t at = 40;
    // Pictures and sound are paced separately: each takes its first time stamp and the moment it
    // came as its own zero point.
    bool paced = false, audio_paced = false;
    uint32_t first_stamp = 0, first_audio = 0;
    auto begin = std::chrono::steady_clock::now(), audio_begin = begin;
    // The sound's clock rate, from the media header (the audio's own time stamps pace it).
    const uint32_t audio_rate =
        dump[16] | dump[17] << 8 | dump[18] << 16 | static_cast<uint32_t>(dump[19]) << 24;
    while (at < dump.size()) {
      // buffers counts those already taken, refused ones included, so with --record-at 3 the
      // recording starts after three buffers and before the fourth. The count rises in each pass,
      // so there is one attempt at most.
      if (static_cast<long>(buffers) == o.record_at && !o.record.empty() &&
          !player.startRecording(o.record)) {
        fprintf(stderr, "qvplay: the recording did not start\n");
        ++errors;
      }
      // at never passes the end of the dump, so the subtraction cannot wrap. One to three bytes
      // left over are a cut length and count as refused.
      if (dump.size() - at < 4) {
        fprintf(stderr, "qvplay: %zu bytes at %zu are no whole length\n", dump.size() - at, at);
        ++refused;
        break;
      }
      // Little-endian: the bytes 10 01 00 00 (hex) give 272.
      const uint32_t n = dump[at] | dump[at + 1] << 8 | dump[at + 2] << 16 |
                         static_cast<uint32_t>(dump[at + 3]) << 24;
      at += 4;
      // Compared with what is left instead of adding n to at, so a huge length cannot overflow.
      // The loop ends here because a wrong length leaves the start of the next buffer unknown.
      if (n == 0 || n > dump.size() - at) {
        fprintf(stderr, "qvplay: buffer %llu of %u bytes runs past the end\n",
                static_cast<unsigned long long>(buffers), n);
        ++refused;
        break;
      }
      const uint8_t* b = dump.data() + at;
      at += n;
      ++buffers;
      // A buffer of exactly 40 bytes passes unchecked, which lets a repeated media header through
      // to the player. Others need the 12 bytes of an RTP header and version 2; a refused one is
      // skipped and the play goes on.
      if (n != 40 && (n < 12 || (b[0] >> 6) != 2)) {
        ++refused;  // not RTP
        continue;
      }
      // Counts complete pictures rather than packets; this is the number the wait after the loop
      // aims for.
      if (EndsVideoFrame(b, n)) ++video;
      // A live stream arrives at the pace of its pictures: a real-time port
      // lets go of pictures that come in far ahead of their time.
      if (n >= 12 && (b[1] & 0x7F) == 96) {
        // RTP carries its time stamp big-endian in bytes 4 to 7, unlike the little-endian lengths
        // of the dump.
        const uint32_t stamp = static_cast<uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
        if (!paced) first_stamp = stamp, begin = std::chrono::steady_clock::now(), paced = true;
        // Video stamps run at 90 per millisecond, so a step of 3600 is 40 ms. The signed cast
        // keeps this right across the 32-bit wrap: from 0xFFFFFF00 to 0x00000E10 is 3856, or 42
        // ms.
        const int64_t ahead = static_cast<int32_t>(stamp - first_stamp) / 90;
        // Stamps before the first one and jumps of a minute or more are not waited for, so a
        // broken stamp cannot stall the play.
        if (ahead > 0 && ahead < 60000) {
          // Sleeping until a moment counted from the start, not for a length of time, keeps the
          // time spent on each buffer from adding up.
          std::this_thread::sleep_until(begin + std::chrono::milliseconds(ahead));
        }
      } else if (n >= 12 && (b[0] >> 6) == 2 && memcmp(b, "IMQZ", 4) != 0 && audio_rate >= 8000 &&
                 audio_rate <= 192000) {
        // The sound too: a live port renders what comes in far ahead of its time at once, and
        // its output cannot take it.
        const uint32_t stamp = static_cast<uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
        if (!audio_paced) {
          first_audio = stamp, audio_begin = std::chrono::steady_clock::now(), audio_paced = true;
        }
        // Widened to 64 bits before the multiplication, which would overflow 32 bits after about
        // 44 seconds at 48000 Hz. At 16000 Hz a step of 8000 gives 500 ms.
        const int64_t ahead =
            static_cast<int64_t>(static_cast<int32_t>(stamp - first_audio)) * 1000 / audio_rate;
        if (ahead > 0 && ahead < 60000) {
          std::this_thread::sleep_until(audio_begin + std::chrono::milliseconds(ahead));
        }
      }
      player.inputData(b, n);
      meter.Input(n);
      if (!o.jpeg_dir.empty() && !snapped && o.snap_at >= 0) {
        uint64_t shown;
        {
          // The count is copied and the lock let go before snapshot() runs, since OnPicture needs
          // the same mutex to deliver pictures.
          std::lock_guard<std::mutex> g(pictures.mu);
          shown = pictures.shown;
        }
        // The test for more than zero matters for --snap-at 0, which would otherwise ask for a
        // snapshot before any picture was shown.
        if (shown >= static_cast<uint64_t>(o.snap_at) && shown > 0 && !snapshot()) {
          main->StopThread();
          return 2;
        }
      }
      if (show_progress && std::chrono::steady_clock::now() >= next_progress) {
        fprintf(stderr, "qvplay: %llu buffers, %llu pictures\n",
                static_cast<unsigned long long>(buffers),
                static_cast<unsigned long long>(pictures.shown));
        next_progress += std::chrono::seconds(1);
      }
    }
    // The last pictures leave the port at their own pace: wait until every
    // complete one was shown, or until none came for a second.
    {
      std::unique_lock<std::mutex> g(pictures.mu);
      // last starts at a value the count does not reach, so a first wait takes place if pictures
      // are missing. wait_for gives up the mutex while it waits, which lets OnPicture count on.
      for (uint64_t last = ~0ull; pictures.shown < video && pictures.shown != last;) {
        last = pictures.shown;
        pictures.changed.wait_for(g, std::chrono::seconds(1));
      }
    }
    // Done after the wait, so the zoom applies to the last picture; the pan follows because it
    // moves the zoomed region.
    if (o.zoom && player.zoomScale(o.zoom_region, o.zoom_scale, o.zoom_x, o.zoom_y, o.view_w,
                                   o.view_h) != 0) {
      ++errors;
    }
    if (o.pan && player.zoomMove(o.pan_region, o.pan_dx, o.pan_dy, o.view_w, o.view_h) != 0) {
      ++errors;
    }
    // Covers the default without --snap-at, and also a --snap-at number that the stream did not
    // reach.
    if (!o.jpeg_dir.empty() && !snapped && !snapshot()) {
      main->StopThread();
      return 2;
    }
    // Zoom and pan came after the last picture, so the view is refreshed before its content is
    // written as PNG further down.
    if (view != nullptr) player.refreshWindow();
    // Fetches the sound figures while the port is still open; the summary prints them long after
    // it is gone.
    QvplayAudioDrain(player.port(), &played_ms, &underruns, &dropped_ms);
    meter.Stop();
    // The port's receivers outlive it: `pictures` does not.
    QvplayTapRemove(player.port(), OnPicture, &pictures);
    // Comes last in the block because the drain and the tap removal above still use the player's
    // port.
    player.stop();
  }
  main->Sync([] {});  // the port is closed and freed there
  main->StopThread();
  std::string audio_error;
  if (!QvplayAudioFinish(&o.audio, &audio_error)) {
    fprintf(stderr, "qvplay: %s\n", audio_error.c_str());
    return 2;
  }
  if (!o.view_png.empty()) {
    std::string error;
    // The view exists here because ParseArgs refuses --view-png without a size. The picture is
    // taken from the front sublayer; with no sublayer, or one of another type, the step counts as
    // an error and the remaining output is still finished.
    const auto& layers = view->layer()->sublayers();
    auto layer =
        layers.empty()
            ? nullptr
            : std::dynamic_pointer_cast<platform::SampleBufferDisplayLayer>(layers.front());
    if (layer == nullptr || !layer->WritePng(o.view_png, &error)) {
      fprintf(stderr, "qvplay: no view picture: %s\n", error.c_str());
      ++errors;
    }
  }
  // Buffered data may reach the disk only at fclose, so a failure here counts as a failed write.
  // The tap was removed earlier, so OnPicture no longer uses these files.
  if (pictures.md5 != nullptr && fclose(pictures.md5) != 0) pictures.write_failed = true;
  if (pictures.yuv != nullptr && fclose(pictures.yuv) != 0) pictures.write_failed = true;
  if (pictures.write_failed) {
    fprintf(stderr, "qvplay: writing the pictures failed\n");
    return 2;
  }
  // Video went in and no picture came out: the stream was not what its
  // header says (or the road broke), which is no success.
  if (video > 0 && pictures.shown == 0) {
    fprintf(stderr, "qvplay: no picture was shown of %llu video buffers\n",
            static_cast<unsigned long long>(video));
    // Counted before the summary, so both the printed errors and the exit code include it.
    ++errors;
  }
  if (!o.quiet) {
    fprintf(stderr,
            "qvplay: video=%llu shown=%llu refused=%llu errors=%llu audio played_ms=%llu "
            "underruns=%llu dropped_ms=%llu\n",
            static_cast<unsigned long long>(video), static_cast<unsigned long long>(pictures.shown),
            static_cast<unsigned long long>(refused), static_cast<unsigned long long>(errors),
            static_cast<unsigned long long>(played_ms), static_cast<unsigned long long>(underruns),
            static_cast<unsigned long long>(dropped_ms));
    meter.Summary(stderr, played_ms, underruns, dropped_ms, snapshots, refused + errors);
  }
  // Refused buffers alone are enough for exit code 1, even if every picture was shown.
  return refused > 0 || errors > 0 ? 1 : 0;
}

}  // namespace
