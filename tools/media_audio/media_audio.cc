// Runs the microphone recorder on the audio-unit stand-in over a WAV file and encodes what it
// delivers with the AAC or Opus encoder: ADTS or Ogg Opus out.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "media/qv_audio_2_wav_tool.h"
#include "media/qv_audio_aac_encoder.h"
#include "media/qv_audio_opus_encoder.h"
#include "media/qv_media_session_utility.h"
#include "media/qv_video_talk_log.h"
#include "media/qvadut_audio_recorder.h"
#include "ogg_opus_writer.h"
#include "platform/host_clock.h"
#include "platform/microphone.h"
#include "platform/wav_reader.h"
#include "tools/common/tool_args.h"

namespace {

constexpr const char* kUsage =
    "usage: media_audio -i IN.wav --codec aac|opus -o OUT [options]\n"
    "  -i FILE           mono 16-bit WAV at the capture rate (16000 Hz for aac, 48000 for opus)\n"
    "  --codec aac|opus  the encoder; OUT is ADTS (.aac) or Ogg Opus (.opus)\n"
    "  -o FILE           the encoded stream\n"
    "  --agc 0|1         noise reduction and gain control on capture (default 1)\n"
    "  --agc-level N     gain level 0-30 (default 24)\n"
    "  --bitrate BPS[@S] Opus bit rate, from the start or from S seconds of media time\n"
    "  --speed N         run the audio unit N times faster than real time (default 1)\n"
    "  --blocks FILE     a line per delivered block and per encoded frame\n"
    "  --dump            audio debug dumps in <home>/Documents/audio_capture_save\n"
    "  --progress        a progress line a second (on by default on a terminal)\n"
    "  --quiet           no summary\n"
    "  --help            this text\n";

int Usage(const char* message) {
  if (message != nullptr) fprintf(stderr, "media_audio: %s\n", message);
  fputs(kUsage, stderr);
  return 2;
}

// Written by the encoder, recorder and log callbacks while main polls, hence atomics. INT64_MIN in
// the two times means that nothing has arrived yet; 0 could not say that, since it may be a real
// time.
struct Counters {
  std::atomic<uint64_t> blocks{0}, block_frames{0}, frames{0}, bytes{0}, errors{0};
  std::atomic<uint64_t> overflows{0}, latency_warnings{0};
  std::atomic<int64_t> first_block_ms{INT64_MIN}, last_frame_ms{INT64_MIN};
};

// Receives encoded frames: ADTS appended as delivered, Opus packets into Ogg pages.
class Output : public QVAudioEncoderDelegate {
 public:
  Output(bool opus, FILE* adts, qv_tools::OggOpusWriter* ogg, FILE* blocks, Counters* c)
      : opus_(opus), adts_(adts), ogg_(ogg), blocks_(blocks), c_(c) {}
  void audioEncoderWillEncodeData(QVAudioEncoder*, const uint8_t*, size_t, int64_t) override {}
  // Writes one encoded frame to the output and notes it in the counters. main's wait loop watches
  // last_frame_ms, so it is set after the write: when main sees the last frame's time, that frame
  // has already gone to the file or the Ogg writer.
  void audioEncoderDidEncodedData(QVAudioEncoder*, std::shared_ptr<const std::vector<uint8_t>> f,
                                  int64_t pts) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (opus_) {
      // Encoder times need not start at 0, while granule positions count from the stream's start,
      // so the first frame's time becomes the origin.
      if (first_pts_ == INT64_MIN) first_pts_ = pts;
      // End of this packet in 48 kHz samples: 48 per millisecond since the first packet, plus the
      // 960 samples (20 ms) it lasts. A packet 40 ms after the first gives 40 * 48 + 960 = 2880,
      // which is three packets of 960.
      const uint64_t end = static_cast<uint64_t>(pts - first_pts_) * 48 + 960;
      if (!ogg_->WritePacket(f->data(), f->size(), end)) write_failed_ = true;
    } else if (fwrite(f->data(), 1, f->size(), adts_) != f->size()) {
      write_failed_ = true;
    }
    // One line is one fprintf, and stdio locks the stream for each call, so these lines do not mix
    // with the block lines that Capture prints to the same file.
    if (blocks_ != nullptr)
      fprintf(blocks_, "frame %lld %zu\n", static_cast<long long>(pts), f->size());
    ++c_->frames;
    c_->bytes += f->size();
    c_->last_frame_ms = pts;
  }
  void audioEncoderDidReceiveError(QVAudioEncoder*, long code) override {
    ++c_->errors;
    fprintf(stderr, "media_audio: encoder error %ld\n", code);
  }
  bool write_failed() {
    std::lock_guard<std::mutex> g(mutex_);
    return write_failed_;
  }

 private:
  std::mutex mutex_;
  bool opus_;
  FILE* adts_;
  qv_tools::OggOpusWriter* ogg_;
  FILE* blocks_;
  Counters* c_;
  int64_t first_pts_ = INT64_MIN;
  bool write_failed_ = false;
};

// Receives the recorder's blocks and feeds the encoder; changes the bit rate on time.
class Capture : public QVAUAudioRecorderDelegate {
 public:
  // change_bps is 0 when no change is planned; change_at counts seconds from the first block's
  // time, not from the program's start.
  Capture(QVAudioEncoder* encoder, FILE* blocks, Counters* c, int64_t change_bps, double change_at)
      : encoder_(encoder), blocks_(blocks), c_(c), change_bps_(change_bps), change_at_(change_at) {}
  // Notes the block's time and size, applies a bit-rate change that is due, then passes the same
  // buffer on. The change comes before encodeSampleBuffer, so the block that reaches the time is
  // handed over after the new rate is set.
  void recorderDidReceivedAudioData(QVADUTAudioRecorder*,
                                    const std::shared_ptr<platform::SampleBuffer>& s) override {
    const int64_t pts = s->presentation_time().milliseconds();
    int64_t expected = INT64_MIN;
    c_->first_block_ms.compare_exchange_strong(expected, pts);
    if (blocks_ != nullptr) {
      std::lock_guard<std::mutex> g(mutex_);
      fprintf(blocks_, "block %lld %lld\n", static_cast<long long>(pts),
              static_cast<long long>(s->num_samples()));
    }
    ++c_->blocks;
    c_->block_frames += static_cast<uint64_t>(s->num_samples());
    // Media time, so --speed does not shift it: with @2 and a first block at 500 ms, the change
    // comes with the first block at 2500 ms or later. changed_ keeps it to one call.
    if (change_bps_ > 0 && !changed_ && pts - c_->first_block_ms >= change_at_ * 1000) {
      encoder_->setBitrate(change_bps_);
      changed_ = true;
    }
    encoder_->encodeSampleBuffer(s);
  }
  void recorderDidReceivedError(QVADUTAudioRecorder*, long code) override {
    ++c_->errors;
    fprintf(stderr, "media_audio: capture error %ld\n", code);
  }

 private:
  std::mutex mutex_;
  // Not owned. main keeps the encoder alive until after it has stopped and released the recorder.
  QVAudioEncoder* encoder_;
  FILE* blocks_;
  Counters* c_;
  int64_t change_bps_;
  double change_at_;
  bool changed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string in, out, codec, blocks_path;
  bool agc = true, dump = false, quiet = false, progress = isatty(2) != 0;
  long agc_level = 24;
  long bitrate = 0;
  double bitrate_at = -1, speed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    unsigned long n = 0;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "-i") {
      const char* v = value();
      if (v == nullptr) return Usage("-i needs a file");
      in = v;
    } else if (a == "-o") {
      const char* v = value();
      if (v == nullptr) return Usage("-o needs a file");
      out = v;
    } else if (a == "--codec") {
      const char* v = value();
      if (v == nullptr || (strcmp(v, "aac") != 0 && strcmp(v, "opus") != 0)) {
        return Usage("--codec is aac or opus");
      }
      codec = v;
    } else if (a == "--agc") {
      const char* v = value();
      if (v == nullptr || !qv::tools::ParseUint(v, 1, &n)) return Usage("--agc is 0 or 1");
      agc = n == 1;
    } else if (a == "--agc-level") {
      const char* v = value();
      if (v == nullptr || !qv::tools::ParseUint(v, 30, &n)) return Usage("--agc-level is 0 to 30");
      agc_level = static_cast<long>(n);
    } else if (a == "--bitrate") {
      const char* v = value();
      if (v == nullptr) return Usage("--bitrate needs BPS[@S]");
      std::string text = v;
      // For 16000@2 the '@' is at index 5: strtod reads the 2, then the text is cut to 16000 for
      // ParseUint.
      const size_t at = text.find('@');
      if (at != std::string::npos) {
        char* end = nullptr;
        bitrate_at = strtod(text.c_str() + at + 1, &end);
        // Refuses an empty S, trailing characters and negatives; written as !(x >= 0) so that NaN,
        // for which the comparison is false, is refused too.
        if (end == text.c_str() + at + 1 || *end != '\0' || !(bitrate_at >= 0)) {
          return Usage("--bitrate BPS@S needs S seconds");
        }
        text.resize(at);
      }
      if (!qv::tools::ParseUint(text.c_str(), 512000, &n) || n == 0) return Usage("bad --bitrate");
      bitrate = static_cast<long>(n);
    } else if (a == "--speed") {
      const char* v = value();
      char* end = nullptr;
      speed = v != nullptr ? strtod(v, &end) : 0;
      if (v == nullptr || *end != '\0' || !(speed > 0) || speed > 1000)
        return Usage("--speed is a number above 0");
    } else if (a == "--blocks") {
      const char* v = value();
      if (v == nullptr) return Usage("--blocks needs a file");
      blocks_path = v;
    } else if (a == "--dump") {
      dump = true;
    } else if (a == "--progress") {
      progress = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }
  if (in.empty() || out.empty() || codec.empty()) return Usage("-i, -o and --codec are needed");
  const bool opus = codec == "opus";
  const uint32_t rate = opus ? 48000 : 16000;

  // Opened only to check the format and learn the length. The samples are read later through the
  // microphone source, which gets the path.
  platform::WavReader wav;
  std::string error;
  if (!wav.Open(in, &error)) {
    fprintf(stderr, "media_audio: %s: %s\n", in.c_str(), error.c_str());
    return 2;
  }
  if (wav.format().sample_rate != rate || wav.format().channels != 1) {
    fprintf(stderr, "media_audio: %s: %u Hz, %u channels; %s captures mono at %u Hz\n", in.c_str(),
            wav.format().sample_rate, wav.format().channels, codec.c_str(), rate);
    return 2;
  }
  const bool truncated = wav.format().truncated;
  if (truncated)
    fprintf(stderr, "media_audio: %s: truncated; capturing what it holds\n", in.c_str());
  const uint64_t source_frames = wav.frames_left();
  wav.Close();

  FILE* adts = nullptr;
  qv_tools::OggOpusWriter ogg;
  // The look-ahead of the Opus encoder at 48 kHz (2.5 ms plus 4 ms of delay compensation).
  constexpr uint16_t kOpusPreSkip = 312;
  if (opus ? !ogg.Open(out.c_str(), 1, rate, kOpusPreSkip)
           : (adts = fopen(out.c_str(), "wb")) == nullptr) {
    fprintf(stderr, "media_audio: cannot write %s\n", out.c_str());
    return 2;
  }
  FILE* blocks = nullptr;
  if (!blocks_path.empty() && (blocks = fopen(blocks_path.c_str(), "w")) == nullptr) {
    fprintf(stderr, "media_audio: cannot write %s\n", blocks_path.c_str());
    return 2;
  }

  Counters counters;
  auto log = QVVideoTalkLog::sharedInstance();
  log->setIsShowLog(true);
  log->setOpenAudioLog(dump);
  // Overflows and latency warnings are counted from the log text, so the search strings must match
  // the logged wording letter by letter, odd spelling included. The callback refers to counters, a
  // local of main, and is removed once the run is over.
  log->setLogCallbackBlock([&counters](const std::string& line) {
    if (line.find("Buffer Overflow Error") != std::string::npos) ++counters.overflows;
    if (line.find("Warning Audio Legency Record") != std::string::npos) ++counters.latency_warnings;
  });
  // The codec, gain settings and microphone source are in place before the encoder and recorder
  // are made, so neither starts with other values.
  QVMediaSessionUtility::setAudioEncodeType(opus ? QVRTCAudioEncodeType_Opus
                                                 : QVRTCAudioEncodeType_AAC);
  QVMediaSessionUtility::setAgcEncode(agc);
  QVMediaSessionUtility::setAgcLevel(agc_level);
  platform::MicrophoneSource source;
  source.kind = platform::MicrophoneSource::Kind::kWavFile;
  source.wav_path = in;
  platform::Microphone::SetSource(source);
  platform::Microphone::SetSpeed(speed);

  std::unique_ptr<QVAudioEncoder> encoder;
  if (opus) {
    encoder = std::make_unique<QVAudioOpusEncoder>();
  } else {
    encoder = std::make_unique<QVAudioAACEncoder>();
  }
  // A rate without @S goes to the encoder now; with @S, bitrate_at is 0 or more and Capture gets
  // the rate instead, so the encoder starts at its default.
  if (bitrate > 0 && bitrate_at < 0) encoder->setBitrate(bitrate);
  auto output = std::make_shared<Output>(opus, adts, &ogg, blocks, &counters);
  encoder->setDelegate(output);
  auto capture = std::make_shared<Capture>(encoder.get(), blocks, &counters,
                                           bitrate_at >= 0 ? bitrate : 0, bitrate_at);
  auto recorder = QVADUTAudioRecorder::initWithDelegate(capture);
  const long started = recorder->start();
  if (started != 0) {
    fprintf(stderr, "media_audio: the recorder did not start (%ld)\n", started);
    return 2;
  }

  // Done once an encoded frame starts 100 ms past the file's end (the silence after it
  // pushes the last samples through the encoder); given up after a generous wait.
  const double seconds = static_cast<double>(source_frames) / rate;
  const int64_t wall_start = platform::HostTimeNs();
  // Wall-clock limit: the file plus 3 s, divided by the speed, times 3, plus 20 s. For a 10 s file
  // at --speed 4 that is 13 / 4 * 3 + 20 = 29.75 s.
  const int64_t give_up = wall_start + static_cast<int64_t>(((seconds + 3) / speed * 3 + 20) * 1e9);
  int64_t next_progress = wall_start + 1'000'000'000;
  bool finished = false;
  while (platform::HostTimeNs() < give_up) {
    const int64_t first = counters.first_block_ms.load();
    // All in media time from the first block: with a first block at 500 ms and a 2.5 s file, a
    // frame at 3100 ms or later ends the wait. INT64_MIN is ruled out first, because a target
    // built on it would be met by the first frame to come.
    if (first != INT64_MIN && platform::Microphone::Status().source_ended &&
        counters.last_frame_ms.load() >= first + static_cast<int64_t>(seconds * 1000) + 100) {
      finished = true;
      break;
    }
    if (progress && platform::HostTimeNs() >= next_progress) {
      next_progress += 1'000'000'000;
      fprintf(stderr, "media_audio: %.1f s of %.1f, blocks %llu, frames %llu\n",
              static_cast<double>(platform::Microphone::Status().source_frames) / rate, seconds,
              static_cast<unsigned long long>(counters.blocks.load()),
              static_cast<unsigned long long>(counters.frames.load()));
    }
    usleep(2000);
  }
  // Stopped from the source onwards: the recorder first so that it feeds no more blocks, then the
  // encoder, and the output files are closed only after both. The recorder is released while the
  // encoder that Capture points to still exists.
  recorder->stop();
  encoder->stopEncoding();
  recorder.reset();
  // The conversions run apart from this thread, so exiting at once could cut them short. Running
  // out of time is reported but leaves the exit code alone.
  if (dump && !QVAudio2WavTool::waitForConversions(30'000)) {
    fprintf(stderr, "media_audio: the debug dumps were not converted in time\n");
  }
  // Closing counts as part of writing, since buffered bytes may fail only at that point; the Ogg
  // writer's Close also writes the packet it still holds.
  const bool write_ok = !output->write_failed() && (opus ? ogg.Close() : fclose(adts) == 0);
  if (blocks != nullptr) fclose(blocks);
  log->setLogCallbackBlock(nullptr);

  if (!quiet) {
    const int64_t first = counters.first_block_ms.load();
    const int64_t last = counters.last_frame_ms.load();
    fprintf(
        stderr,
        "media_audio: %s %.2f s in, blocks %llu (%llu frames), encoded frames %llu (%llu bytes, "
        "%.1f s), overflows %llu, latency warnings %llu, errors %llu\n",
        codec.c_str(), seconds, static_cast<unsigned long long>(counters.blocks.load()),
        static_cast<unsigned long long>(counters.block_frames.load()),
        static_cast<unsigned long long>(counters.frames.load()),
        static_cast<unsigned long long>(counters.bytes.load()),
        first == INT64_MIN || last == INT64_MIN ? 0.0 : (last - first) / 1000.0,
        static_cast<unsigned long long>(counters.overflows.load()),
        static_cast<unsigned long long>(counters.latency_warnings.load()),
        static_cast<unsigned long long>(counters.errors.load()));
  }
  if (!write_ok) {
    fprintf(stderr, "media_audio: writing %s failed\n", out.c_str());
    return 2;
  }
  if (!finished) {
    fprintf(stderr, "media_audio: the capture did not reach the end of the file in time\n");
    return 1;
  }
  // Exit code 1 means that output was written but the run was incomplete or had errors; 2 covers
  // refusals and failed writes, dealt with above.
  return truncated || counters.errors > 0 ? 1 : 0;
}
