// Runs one media session on the camera and microphone stand-ins: capture, startEncoding, the
// switches and commands on time, and writes what its delegate receives, per media type, as it
// is delivered (H.264 Annex-B, ADTS AAC or Ogg Opus), with a line per output when asked.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/qvrtc_media_session.h"
#include "platform/broadcast_picker.h"
#include "platform/capture.h"
#include "platform/host_clock.h"
#include "platform/microphone.h"
#include "platform/y4m_reader.h"
#include "tools/common/tool_args.h"
#include "tools/media_audio/ogg_opus_writer.h"

namespace {

// Runs one capture and encoding session for a set time and writes what it delivers. Options are
// checked and output files opened first; the camera, microphone and audio format are then set
// before the session is created. While it encodes, main sleeps until the nearest deadline and
// issues each timed command once, and the delegate sorts the encoded data by media type under its
// own lock. The files are closed only after the session has stopped, and the exit code is put
// together from delegate errors, the screen share and write failures.
constexpr const char* kUsage =
    "usage: media_session [--camera IN.y4m | --pattern front] [options] --video OUT.h264 ...\n"
    "  --camera FILE       4:2:0 y4m the camera shows (looped)\n"
    "  --pattern front     the generated picture of the front camera (default)\n"
    "  --size WxH          main video size (default 480x640)\n"
    "  --fps N             frame rate 1-60 (default 15)\n"
    "  --bps N             main video average bit rate (default 655360)\n"
    "  --interval S        seconds between key frames (default 2)\n"
    "  --mic FILE.wav      what the microphone hears (mono, 16 kHz or 48 kHz with --opus;\n"
    "                      default a tone)\n"
    "  --opus              Opus audio (default AAC)\n"
    "  --small             the thumbnail video too\n"
    "  --key-frame-at S    a key frame of the main video S seconds after the start\n"
    "  --bitrate-at S:MEDIA:BPS   setAverageBPS:forMedia: S seconds after the start\n"
    "  --duration S        how long to encode (default 5 s)\n"
    "  --video FILE        main video (type 2), Annex-B\n"
    "  --small-video FILE  thumbnail video (type 8), Annex-B\n"
    "  --global-share FROM:TO   system-wide screen share from FROM to TO seconds (the\n"
    "                      extension: QV_BROADCAST_EXTENSION or screen_share_extension beside\n"
    "                      this program)\n"
    "  --screen FILE       screen share (type 16), Annex-B\n"
    "  --audio FILE        audio (type 4): ADTS AAC, or Ogg Opus with --opus\n"
    "  --timestamps FILE   one line per output: type, time stamp (ms), bytes, key (1/0)\n"
    "  --progress          a progress line a second (on by default on a terminal)\n"
    "  --quiet             no summary\n"
    "  --help              this text\n";

// Returns 2, the exit code for bad usage, so that main can write "return Usage(...)". A null
// message prints only the help text.
int Usage(const char* message) {
  if (message != nullptr) fprintf(stderr, "media_session: %s\n", message);
  fputs(kUsage, stderr);
  return 2;
}

// Both sides must be even because 4:2:0 pictures halve the chroma in each direction: 480x640
// passes, 481x640 does not. The values are looked at only after a successful parse.
bool ParseSize(const char* text, int* w, int* h) {
  return qv::tools::ParseSize(text, 4096, w, h) && *w >= 16 && *h >= 16 && *w % 2 == 0 &&
         *h % 2 == 0;
}

// Writes each medium to its file as delivered.
class Output : public QVRTCMediaSessionDelegate {
 public:
  // main opens and closes these files. They are set before encoding starts, and a null pointer
  // means the medium is counted but not written.
  FILE* video = nullptr;
  FILE* small = nullptr;
  FILE* screen = nullptr;
  FILE* adts = nullptr;
  FILE* stamps = nullptr;
  // Borrowed from main, and set only for Opus; adts then stays null, so an audio packet goes to
  // one of the two.
  qv_tools::OggOpusWriter* ogg = nullptr;

  void mediaSessionDidReceivedEncodedData(QVRTCMediaSession*,
                                          std::shared_ptr<const std::vector<uint8_t>> data,
                                          int64_t pts, uint64_t type) override {
    // Covers the files, the counters and the failure flag together, because main calls Summary
    // while the session is delivering.
    std::lock_guard<std::mutex> g(mutex_);
    // Stays true for audio, so each audio line in the time stamp file ends in 1.
    bool key = true;
    FILE* to = nullptr;
    if (type == QVMediaTypeAudio) {
      if (ogg != nullptr) {
        // INT64_MIN marks that no audio has arrived. The first packet's time becomes zero for the
        // Ogg positions.
        if (first_audio_pts_ == INT64_MIN) first_audio_pts_ = pts;
        // The position of the packet's end in 48 kHz samples: 48 per millisecond, plus 960 for a
        // 20 ms packet. With a first time of 1000, a packet at 1040 ends at 40 * 48 + 960 = 2880.
        const uint64_t end = static_cast<uint64_t>(pts - first_audio_pts_) * 48 + 960;
        // A failure is only remembered here; main turns it into exit code 2 after the session has
        // stopped.
        if (!ogg->WritePacket(data->data(), data->size(), end)) write_failed_ = true;
      }
      to = adts;
      ++audio_frames_;
    } else {
      // The first unit after the start code: SPS (before an IDR slice) or the slice itself.
      const uint8_t nal = data->size() > 4 ? (*data)[4] & 0x1F : 0;
      key = nal == 7 || nal == 5;
      // Any type other than the two named goes to the screen file, and the counter below makes the
      // same choice. A new video type needs a case in both lines.
      to = type == QVMediaTypeVideo ? video : type == QVMediaTypeSmallVideo ? small : screen;
      ++video_units_[type == QVMediaTypeVideo ? 0 : type == QVMediaTypeSmallVideo ? 1 : 2];
    }
    if (to != nullptr && fwrite(data->data(), 1, data->size(), to) != data->size()) {
      write_failed_ = true;
    }
    // Counted for every delivery, even when no file was asked for that medium.
    bytes_ += data->size();
    if (stamps != nullptr) {
      // The columns are type, time, size and key flag, as in "2 40 5321 1".
      fprintf(stamps, "%llu %lld %zu %d\n", static_cast<unsigned long long>(type),
              static_cast<long long>(pts), data->size(), key ? 1 : 0);
    }
  }
  void mediaSessionDidReceivedError(QVRTCMediaSession*, long code) override {
    fprintf(stderr, "media_session: error %ld\n", code);
    // This callback does not take the lock, so the counter is atomic.
    ++errors_;
  }

  // Takes the same lock as the data callback, which is not recursive, so it must not be called
  // with the lock held. It reads only counters and still works after the files are closed.
  std::string Summary() {
    std::lock_guard<std::mutex> g(mutex_);
    char line[256];
    snprintf(line, sizeof line,
             "%llu main, %llu thumbnail, %llu screen units, %llu audio frames, %llu bytes",
             static_cast<unsigned long long>(video_units_[0]),
             static_cast<unsigned long long>(video_units_[1]),
             static_cast<unsigned long long>(video_units_[2]),
             static_cast<unsigned long long>(audio_frames_),
             static_cast<unsigned long long>(bytes_));
    return line;
  }
  bool write_failed() {
    std::lock_guard<std::mutex> g(mutex_);
    return write_failed_;
  }
  int errors() const { return errors_.load(); }

 private:
  std::mutex mutex_;
  // Index 0 is main video, 1 the thumbnail and 2 everything else, in the order the summary prints
  // them.
  uint64_t video_units_[3] = {0, 0, 0};
  uint64_t audio_frames_ = 0, bytes_ = 0;
  int64_t first_audio_pts_ = INT64_MIN;
  bool write_failed_ = false;
  std::atomic<int> errors_{0};
};

// Null means either that no path was given, which prints nothing, or that opening failed. Callers
// test the path first to tell the two apart.
FILE* OpenOut(const std::string& path, bool text = false) {
  if (path.empty()) return nullptr;
  FILE* f = fopen(path.c_str(), text ? "w" : "wb");
  if (f == nullptr)
    fprintf(stderr, "media_session: cannot write %s: %s\n", path.c_str(), strerror(errno));
  return f;
}

// A command due a number of seconds after the start. A negative time means it was not asked for;
// media and bps are used only by the bit rate change.
struct Timed {
  double at = -1;
  uint64_t media = 0;
  int64_t bps = 0;
  // Set when the command is issued, so it runs once and no longer shortens the sleep.
  bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string camera, pattern = "front", mic, video_path, small_path, audio_path, stamps_path,
                      screen_path;
  double share_from = -1, share_to = -1;
  int width = 480, height = 640;
  unsigned long fps = 15, bps = 655360, interval = 2;
  double duration = 5, key_frame_at = -1;
  Timed bitrate_at;
  bool opus = false, small = false, quiet = false, progress = isatty(2) != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps over the value it returns and gives null when the option is the last word.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--opus") {
      opus = true;
    } else if (a == "--small") {
      small = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--progress") {
      progress = true;
    } else if ((v = value()) == nullptr) {
      // Options without a value must be tested above this point. Everything below has already
      // consumed its argument, so an unknown option at the end of the line is reported as a
      // missing value.
      return Usage(("missing value of " + a).c_str());
    } else if (a == "--camera") {
      camera = v;
    } else if (a == "--pattern") {
      pattern = v;
      if (pattern != "front") return Usage("--pattern is front");
    } else if (a == "--size") {
      if (!ParseSize(v, &width, &height)) return Usage("--size is WxH, even, 16 to 4096");
    } else if (a == "--fps") {
      if (!qv::tools::ParseUint(v, 60, &fps) || fps == 0) return Usage("--fps is 1 to 60");
    } else if (a == "--bps") {
      if (!qv::tools::ParseUint(v, 100000000, &bps) || bps < 1000) return Usage("bad --bps");
    } else if (a == "--interval") {
      if (!qv::tools::ParseUint(v, 3600, &interval) || interval == 0)
        return Usage("bad --interval");
    } else if (a == "--mic") {
      mic = v;
    } else if (a == "--key-frame-at") {
      if (!qv::tools::ParseDouble(v, 0, 86400, &key_frame_at)) return Usage("bad --key-frame-at");
    } else if (a == "--bitrate-at") {
      double at = 0;
      unsigned long media = 0, b = 0;
      const std::string t = v;
      // The second search begins after the first colon; without a first colon both stay npos.
      // "2:2:300000" splits into time 2, media 2 and rate 300000.
      const size_t c1 = t.find(':'), c2 = t.find(':', c1 == std::string::npos ? 0 : c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos ||
          !qv::tools::ParseDouble(t.substr(0, c1).c_str(), 0, 86400, &at) ||
          !qv::tools::ParseUint(t.substr(c1 + 1, c2 - c1 - 1).c_str(), 64, &media) ||
          !qv::tools::ParseUint(t.substr(c2 + 1).c_str(), INT32_MAX, &b)) {
        return Usage("--bitrate-at is S:MEDIA:BPS");
      }
      // The rate was limited to INT32_MAX above because it is passed on as a 32-bit number. A
      // repeated option replaces the earlier one.
      bitrate_at = Timed{at, media, static_cast<int64_t>(b), false};
    } else if (a == "--duration") {
      if (!qv::tools::ParseDouble(v, 0.1, 86400, &duration)) return Usage("bad --duration");
    } else if (a == "--global-share") {
      const std::string t = v;
      const size_t c = t.find(':');
      if (c == std::string::npos ||
          !qv::tools::ParseDouble(t.substr(0, c).c_str(), 0, 86400, &share_from) ||
          !qv::tools::ParseDouble(t.substr(c + 1).c_str(), 0, 86400, &share_to) ||
          share_to <= share_from) {
        // An end that is not after the start is refused, so the loop can rely on the start falling
        // due first.
        return Usage("--global-share is FROM:TO seconds");
      }
    } else if (a == "--screen") {
      screen_path = v;
    } else if (a == "--video") {
      video_path = v;
    } else if (a == "--small-video") {
      small_path = v;
    } else if (a == "--audio") {
      audio_path = v;
    } else if (a == "--timestamps") {
      stamps_path = v;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (video_path.empty() && small_path.empty() && audio_path.empty() && stamps_path.empty() &&
      screen_path.empty()) {
    return Usage(
        "nothing to write: give --video, --small-video, --screen, --audio or --timestamps");
  }
  // Opened only to check it, so a bad file is reported before any output file is created or the
  // session starts. The capture later gets the path.
  if (!camera.empty()) {
    std::string error;
    if (!platform::Y4mReader::Open(camera, &error)) {
      fprintf(stderr, "media_session: %s: %s\n", camera.c_str(), error.c_str());
      return 2;
    }
  }
  // Tests only that the file can be read, not that its format is right.
  if (!mic.empty() && access(mic.c_str(), R_OK) != 0) {
    fprintf(stderr, "media_session: cannot read %s\n", mic.c_str());
    return 2;
  }

  auto out = std::make_shared<Output>();
  qv_tools::OggOpusWriter ogg;
  // Combined with &= and no early return, so every file that cannot be opened gets its own message
  // before the program gives up.
  bool files_ok = true;
  if (!video_path.empty()) files_ok &= (out->video = OpenOut(video_path)) != nullptr;
  if (!small_path.empty()) files_ok &= (out->small = OpenOut(small_path)) != nullptr;
  if (!screen_path.empty()) files_ok &= (out->screen = OpenOut(screen_path)) != nullptr;
  if (!stamps_path.empty()) files_ok &= (out->stamps = OpenOut(stamps_path, true)) != nullptr;
  if (!audio_path.empty()) {
    // The look-ahead of the Opus encoder at 48 kHz.
    constexpr uint16_t kOpusPreSkip = 312;
    if (opus) {
      // One channel at 48 kHz, the rate the end positions in Output are computed for.
      files_ok &= ogg.Open(audio_path.c_str(), 1, 48000, kOpusPreSkip);
      out->ogg = &ogg;
    } else {
      files_ok &= (out->adts = OpenOut(audio_path)) != nullptr;
    }
  }
  if (!files_ok) return 2;

  {
    platform::CameraEnvironment& env = platform::CameraEnvironment::Shared();
    // The camera environment is shared state, so it is changed under its own lock. Both cameras
    // get the same path, whichever one is opened.
    std::lock_guard<std::mutex> g(env.mutex);
    env.front_y4m = env.back_y4m = camera;
  }
  platform::MicrophoneSource source;
  if (mic.empty()) {
    source.kind = platform::MicrophoneSource::Kind::kTone;
  } else {
    source.kind = platform::MicrophoneSource::Kind::kWavFile;
    source.wav_path = mic;
  }
  // The source and the audio format are process-wide settings; they are in place before audio
  // capture is enabled below.
  platform::Microphone::SetSource(source);
  QVMediaSessionUtility::setAudioEncodeType(opus ? QVRTCAudioEncodeType_Opus
                                                 : QVRTCAudioEncodeType_AAC);
  // Started before the session exists and stopped as the last step of main, so the queue runs for
  // the session's whole life.
  platform::MainQueue::Shared()->StartThread();

  auto session = QVRTCMediaSession::initWithDelegate(out);
  auto param = std::make_shared<QVRTCVideoEncodeParam>();
  param->setPixelWidth(width);
  param->setPixelHeight(height);
  param->setFps(static_cast<int64_t>(fps));
  param->setAverageBPS(static_cast<int64_t>(bps));
  param->setEncodeKeyFrameInterval(static_cast<int64_t>(interval));
  session->setVideoEncodeParam(param);
  int status = 0;
  // The thumbnail needs the camera as well, so asking for it alone starts video capture even when
  // no main video file is written.
  const bool want_video = !video_path.empty() || !small_path.empty() || small;
  if (want_video) {
    if (const long r = session->enableVideoCapture(true); r != 0) {
      fprintf(stderr, "media_session: camera start failed (%ld)\n", r);
      return 2;
    }
  }
  if (small || !small_path.empty()) session->enableThumbnailCatpure(true);
  if (!audio_path.empty()) {
    if (const long r = session->enableAudioCatpure(true); r != 0) {
      fprintf(stderr, "media_session: microphone start failed (%ld)\n", r);
      return 2;
    }
  }
  session->startEncoding();

  const int64_t start = platform::HostTimeNs();
  // Deadlines are nanoseconds on the host clock, counted from start: 5 s is start + 5,000,000,000.
  const int64_t end = start + static_cast<int64_t>(duration * 1e9);
  // A key frame that was not asked for counts as done, so the loop needs no further test.
  bool key_done = key_frame_at < 0;
  // Likewise, without --global-share both commands start out done. The fields in between are
  // unused for them.
  Timed share_on{share_from, 0, 0, share_from < 0}, share_off{share_to, 0, 0, share_to < 0};
  // Raised from the callbacks, which may run on another thread, and captured by reference, so they
  // are declared outside the loop.
  std::atomic<int> share_started{0}, share_ended{0};
  // Only there to sleep on. Nothing notifies the condition variable and the predicate stays false,
  // so each wait ends by time.
  std::mutex m;
  std::condition_variable cv;
  int64_t next_progress = start + 1'000'000'000;
  for (int64_t now = start; now < end; now = platform::HostTimeNs()) {
    // Sleeps until the earliest thing to do. With --duration 5 and --key-frame-at 0.4 the loop
    // wakes at 0.4 s, then at 1, 2, 3 and 4 s, and ends at 5.
    int64_t until = std::min(end, next_progress);
    if (!key_done) until = std::min(until, start + static_cast<int64_t>(key_frame_at * 1e9));
    for (const Timed* t : {&bitrate_at, &share_on, &share_off}) {
      // The time has to be tested too, because the bit rate command starts with done false even
      // when it was not given.
      if (!t->done && t->at >= 0)
        until = std::min(until, start + static_cast<int64_t>(t->at * 1e9));
    }
    {
      std::unique_lock<std::mutex> lock(m);
      platform::WaitUntilHostTime(cv, lock, until, [] { return false; });
    }
    // Read again after the sleep; with the time from before it, the command just waited for would
    // not yet look due.
    now = platform::HostTimeNs();
    if (!key_done && now >= start + static_cast<int64_t>(key_frame_at * 1e9)) {
      key_done = true;
      session->forceKeyFrameForMedia(QVMediaTypeVideo);
    }
    if (!bitrate_at.done && bitrate_at.at >= 0 &&
        now >= start + static_cast<int64_t>(bitrate_at.at * 1e9)) {
      bitrate_at.done = true;
      const long r =
          session->setAverageBPSForMedia(static_cast<int32_t>(bitrate_at.bps), bitrate_at.media);
      if (r != 0) fprintf(stderr, "media_session: setAverageBPS:forMedia: gave %ld\n", r);
    }
    // No test for a negative time is needed, since done was set for that case.
    if (!share_on.done && now >= start + static_cast<int64_t>(share_on.at * 1e9)) {
      share_on.done = true;
      session->enableGlobalScreenShareWithStartedBlock([&] { ++share_started; },
                                                       [&] { ++share_ended; });
    }
    // Placed after the start, so if one late wake finds both due, the share is still started
    // before it is stopped.
    if (!share_off.done && now >= start + static_cast<int64_t>(share_off.at * 1e9)) {
      share_off.done = true;
      session->disableGlobalScreenShare();
    }
    if (now >= next_progress) {
      // Steps from the last deadline and not from now, so the lines do not drift. It advances even
      // when nothing is printed: a deadline left in the past would make every wait return at once.
      next_progress += 1'000'000'000;
      if (progress) {
        fprintf(stderr, "media_session: %.0f s, %s\n", (now - start) / 1e9, out->Summary().c_str());
      }
    }
  }
  // stop() completes every frame the encoders hold before it returns.
  session->stop();
  if (out->errors() > 0) status = 1;
  if (share_from >= 0) {
    // The host's stop ends the extension.
    const int ext = platform::BroadcastPickerView::WaitForExtension(10);
    if (ext != 0) {
      fprintf(stderr, "media_session: the screen-share extension %s (%d)\n",
              ext == -1 ? "did not end" : "failed", ext);
      status = 1;
    }
    // An extension that ended cleanly but never raised the started callback also counts as a
    // failure.
    if (share_started == 0) {
      fprintf(stderr, "media_session: the screen-share extension never started\n");
      status = 1;
    }
  }
  // The delegate writes to these files for as long as the session runs, so they can be closed only
  // after stop() has returned.
  if (out->video) fclose(out->video);
  if (out->small) fclose(out->small);
  if (out->screen) fclose(out->screen);
  if (out->adts) fclose(out->adts);
  if (out->stamps) fclose(out->stamps);
  // Close is called only when the writer was used. A failure here, or a failed write below,
  // replaces a status of 1 with 2.
  if (out->ogg != nullptr && !ogg.Close()) status = 2;
  if (out->write_failed()) status = 2;
  // Shows the requested duration, not a measured one.
  if (!quiet) fprintf(stderr, "media_session: %.1f s, %s\n", duration, out->Summary().c_str());
  platform::MainQueue::Shared()->StopThread();
  return status;
}
