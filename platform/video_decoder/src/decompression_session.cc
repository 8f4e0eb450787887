/*
 * Runs compressed samples through a back end and reports the results to the session's callback.
 * Create takes the back end from a test factory or the environment and copies the fault knobs into
 * the session. Synchronous frames wait in pending_ under a serial number until Deliver matches a
 * picture to them, which may be at a later sample. Asynchronous frames skip pending_: a worker
 * thread takes them from a queue and DecodeAsync calls back once for each. The back end and the
 * serial counter have no lock of their own, so DecodeFrame drains the queue before it decodes
 * synchronously.
 */
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "libavcodec_back_end.h"
#include "platform/video_decoder.h"

namespace platform {

namespace {

// Guards the test factory, the system version and the knobs; g_invalid_used is atomic because
// frames test it without this lock.
std::mutex g_mutex;
VideoDecoderBackEndFactory g_test_factory;
std::string g_system_version = "16.0";
bool g_knobs_set = false;
HardwareDecoderKnobs g_knobs;
std::atomic<bool> g_invalid_used{false};

// 0 turns a frame knob off, as frames count from 1. "drop=3" gives 3, "drop=x" and "drop=-2" give
// 0, and a bare "invalid-once" gives its fallback of 1.
int KnobNumber(const std::string& item, size_t eq, int fallback) {
  if (eq == std::string::npos) return fallback;
  const long v = strtol(item.c_str() + eq + 1, nullptr, 10);
  return v > 0 && v < 1000000 ? static_cast<int>(v) : 0;
}

std::unique_ptr<VideoDecoderBackEnd> MakeBackEnd() {
  {
    std::lock_guard<std::mutex> l(g_mutex);
    // The factory runs with g_mutex held, so it must not call the functions here that lock it.
    if (g_test_factory) return g_test_factory();
  }
  const char* which = getenv("QV_HW_VIDEO_DECODER");
  if (which != nullptr && strcmp(which, "libavcodec") == 0) return MakeLibavcodecBackEnd();
  return nullptr;  // no hardware decoder on this machine
}

class Scripted : public VideoDecoderBackEnd {
 public:
  Scripted(std::vector<ScriptedStep> steps, std::shared_ptr<ScriptedLog> log)
      : steps_(std::move(steps)), log_(std::move(log)) {}
  int32_t Open(const FormatDescription& format, const DecompressionAttributes& attrs) override {
    attrs_ = attrs;
    ++log_->opens;
    size_t count = 0;
    format.GetH264ParameterSet(0, nullptr, nullptr, &count, nullptr);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* d = nullptr;
      size_t n = 0;
      format.GetH264ParameterSet(i, &d, &n, nullptr, nullptr);
      log_->parameter_sets.emplace_back(d, d + n);
    }
    return kVTNoErr;
  }
  int32_t Decode(const uint8_t* data, size_t size, uint64_t serial,
                 std::vector<BackEndPicture>* ready) override {
    log_->samples.emplace_back(data, data + size);
    // The step index lives in the shared log and stops at the last step: with two steps,
    // successive calls take 0, 1, 1.
    const ScriptedStep s =
        steps_.empty() ? ScriptedStep{} : steps_[std::min(log_->next_step, steps_.size() - 1)];
    ++log_->next_step;
    if (s.status != kVTNoErr) return s.status;
    if (!s.picture) {
      // An entry with a null picture tells the session this sample is finished, so it does not
      // stay in pending_.
      ready->push_back({serial, nullptr});
      return kVTNoErr;
    }
    std::shared_ptr<PixelBuffer> pb;
    const int32_t w = s.width != 0 ? s.width : attrs_.width;
    const int32_t h = s.height != 0 ? s.height : attrs_.height;
    if (PixelBuffer::Create(w, h, kPixelFormat420f, &pb) != kMediaBufferNoErr) {
      return kVTVideoDecoderMalfunctionErr;
    }
    pb->Lock(0);
    for (size_t p = 0; p < 2; ++p) {
      for (int32_t y = 0; y < pb->PlaneHeight(p); ++y) {
        uint8_t* row = pb->BaseAddress(p) + y * pb->BytesPerRow(p);
        // The second plane has two bytes for each unit of plane width: 320 wide makes 640 picture
        // bytes, and the rest of the row is padding.
        for (size_t x = 0; x < pb->BytesPerRow(p); ++x) {
          // Padding bytes differ from picture bytes, so a copy that keeps them shows.
          const bool pad = x >= static_cast<size_t>(pb->PlaneWidth(p)) * (p + 1);
          row[x] = pad ? 0xEE : static_cast<uint8_t>(s.fill + p + y);
        }
      }
    }
    pb->Unlock(0);
    // Set after the fill, which takes the lock itself.
    if (s.lock_fails) pb->FailLocksForTest();
    ready->push_back({serial, std::move(pb)});
    return kVTNoErr;
  }

 private:
  std::vector<ScriptedStep> steps_;
  std::shared_ptr<ScriptedLog> log_;
  DecompressionAttributes attrs_;
};

}  // namespace

struct AsyncState {
  std::mutex mutex;
  std::condition_variable wake;  // work queued, or stop
  std::condition_variable idle;  // a frame called back
  std::deque<DecompressionSession::AsyncFrameRef> queue;
  // True from taking a frame off the queue until its callback has returned; an empty queue alone
  // does not mean the work is done.
  bool busy = false;
  bool stop = false;
  std::thread worker;
};

HardwareDecoderKnobs ParseHardwareDecoderKnobs(const char* text) {
  HardwareDecoderKnobs k;
  if (text == nullptr) return k;
  std::string all(text);
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find(',', at);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(at, end - at);
    const size_t eq = item.find('=');
    // Without an '=', eq is npos and substr returns the whole item.
    const std::string name = item.substr(0, eq);
    if (name == "none") k.none = true;
    if (name == "fail-format") k.fail_format = true;
    if (name == "fail-session") k.fail_session = true;
    if (name == "invalid-once") k.invalid_once = KnobNumber(item, eq, 1);
    if (name == "drop") k.drop_frame = KnobNumber(item, eq, 0);
    if (name == "lock-fail") k.lock_fail_frame = KnobNumber(item, eq, 0);
    if (name == "sync") k.synchronous = true;
    if (name == "delay") k.delay_ms = std::min(KnobNumber(item, eq, 0), 1000);
    at = end + 1;
  }
  return k;
}

HardwareDecoderKnobs CurrentHardwareDecoderKnobs() {
  {
    std::lock_guard<std::mutex> l(g_mutex);
    // A test's knobs replace the environment's entirely; the two are not merged.
    if (g_knobs_set) return g_knobs;
  }
  return ParseHardwareDecoderKnobs(getenv("QV_HW_DECODER"));
}

void SetHardwareDecoderKnobsForTest(const HardwareDecoderKnobs* knobs) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_knobs_set = knobs != nullptr;
  g_knobs = knobs != nullptr ? *knobs : HardwareDecoderKnobs{};
  g_invalid_used = false;
}

int32_t VideoFormatDescriptionCreateFromH264ParameterSets(
    const std::vector<std::vector<uint8_t>>& sets, int nal_length_size, int32_t width,
    int32_t height, std::shared_ptr<FormatDescription>* out) {
  if (out == nullptr) return kVTParameterErr;
  if (CurrentHardwareDecoderKnobs().fail_format) return kMediaBufferErrBadFormat;
  return FormatDescription::CreateH264(sets, nal_length_size, width, height, out);
}

int32_t VideoFormatDescriptionCreateFromHEVCParameterSets(
    const std::vector<std::vector<uint8_t>>& sets, int nal_length_size, int32_t width,
    int32_t height, std::shared_ptr<FormatDescription>* out) {
  if (out == nullptr) return kVTParameterErr;
  if (CurrentHardwareDecoderKnobs().fail_format) return kMediaBufferErrBadFormat;
  return FormatDescription::CreateHEVC(sets, nal_length_size, width, height, out);
}

bool FormatDescriptionEqual(const FormatDescription* a, const FormatDescription* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if (a->kind() != b->kind() || a->codec() != b->codec() || a->width() != b->width() ||
      a->height() != b->height()) {
    return false;
  }
  size_t na = 0, nb = 0;
  int la = 0, lb = 0;
  const bool sa = a->GetH264ParameterSet(0, nullptr, nullptr, &na, &la) == kMediaBufferNoErr;
  const bool sb = b->GetH264ParameterSet(0, nullptr, nullptr, &nb, &lb) == kMediaBufferNoErr;
  if (sa != sb || na != nb || la != lb) return false;
  // sa equals sb here, so two descriptions without readable sets compare equal on the fields
  // above.
  for (size_t i = 0; sa && i < na; ++i) {
    const uint8_t *da = nullptr, *db = nullptr;
    size_t za = 0, zb = 0;
    a->GetH264ParameterSet(i, &da, &za, nullptr, nullptr);
    b->GetH264ParameterSet(i, &db, &zb, nullptr, nullptr);
    // Skips memcmp for empty sets, whose pointers may be null.
    if (za != zb || (za > 0 && memcmp(da, db, za) != 0)) return false;
  }
  return true;
}

void SetVideoDecoderBackEndForTest(VideoDecoderBackEndFactory factory) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_test_factory = std::move(factory);
}

VideoDecoderBackEndFactory ScriptedBackEnd(std::vector<ScriptedStep> steps,
                                           std::shared_ptr<ScriptedLog> log) {
  return [steps = std::move(steps), log = std::move(log)]() {
    // Each back end copies the steps but shares the log, so a new session goes on at the step
    // where the last one stopped.
    return std::unique_ptr<VideoDecoderBackEnd>(new Scripted(steps, log));
  };
}

std::string SystemVersion() {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_system_version;
}

void SetSystemVersion(const std::string& version) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_system_version = version;
}

int32_t DecompressionSession::Create(std::shared_ptr<FormatDescription> format,
                                     const DecompressionAttributes& attrs,
                                     const DecompressionOutputCallbackRecord& output,
                                     std::shared_ptr<DecompressionSession>* out) {
  if (format == nullptr || out == nullptr || output.callback == nullptr) return kVTParameterErr;
  if (attrs.pixel_format != kPixelFormat420f || attrs.width <= 0 || attrs.height <= 0) {
    return kVTParameterErr;
  }
  if (format->codec() != kVideoCodecH264 && format->codec() != kVideoCodecHEVC) {
    return kVTVideoDecoderUnsupportedDataFormatErr;
  }
  const HardwareDecoderKnobs knobs = CurrentHardwareDecoderKnobs();
  if (knobs.none) return kVTCouldNotFindVideoDecoderErr;
  if (knobs.fail_session) return kVTVideoDecoderMalfunctionErr;
  std::unique_ptr<VideoDecoderBackEnd> back_end = MakeBackEnd();
  if (back_end == nullptr) return kVTCouldNotFindVideoDecoderErr;
  // `out` is written only after Open succeeds, so a failure leaves the caller's pointer alone.
  if (const int32_t r = back_end->Open(*format, attrs); r != kVTNoErr) return r;
  std::shared_ptr<DecompressionSession> s(new DecompressionSession());
  s->format_ = std::move(format);
  s->attrs_ = attrs;
  s->output_ = output;
  s->back_end_ = std::move(back_end);
  // Fixed for the session's life: knobs changed later affect only sessions created after that.
  s->knobs_ = knobs;
  *out = std::move(s);
  return kVTNoErr;
}

// The worker uses `this`, so it has to be joined before the members go.
DecompressionSession::~DecompressionSession() { Invalidate(); }

int32_t DecompressionSession::DecodeFrame(const std::shared_ptr<SampleBuffer>& sample,
                                          uint32_t flags, void* frame_ref, uint32_t* info_flags) {
  if (info_flags != nullptr) *info_flags = 0;
  if (invalid_ || back_end_ == nullptr) return kVTInvalidSessionErr;
  if (sample == nullptr || sample->data_buffer() == nullptr) return kVTParameterErr;
  if ((flags & kDecodeFrameEnableAsynchronousDecompression) != 0) {
    // Only asynchronous frames are numbered, so the frame knobs count these alone. The shared
    // pointer keeps the sample alive while it is queued.
    const AsyncFrameRef frame{sample, frame_ref, ++async_frames_};
    if (info_flags != nullptr) *info_flags = kDecodeInfoAsynchronous;
    if (knobs_.synchronous) {
      DecodeAsync(frame);
      return kVTNoErr;
    }
    // The worker starts with the first queued frame; a session that never queues has no thread.
    if (async_ == nullptr) {
      async_ = std::make_unique<AsyncState>();
      async_->worker = std::thread([this] { Work(); });
    }
    std::lock_guard<std::mutex> l(async_->mutex);
    async_->queue.push_back(frame);
    async_->wake.notify_one();
    return kVTNoErr;
  }
  // A synchronous frame after asynchronous ones: the back end is the worker's until they end.
  WaitForAsynchronousFrames();
  const auto& block = sample->data_buffer();
  const uint64_t serial = next_serial_++;
  // Registered before Decode, which may return this frame's own picture at once.
  pending_.emplace_back(serial, frame_ref);
  std::vector<BackEndPicture> ready;
  const int32_t status = back_end_->Decode(block->data(), block->length(), serial, &ready);
  for (const BackEndPicture& p : ready) Deliver(p);
  if (status != kVTNoErr) {
    // This frame failed: its callback comes now, without a picture.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      // If Deliver has already called back for this serial, nothing matches and no second callback
      // is made.
      if (it->first == serial) {
        pending_.erase(it);
        output_.callback(output_.ref, frame_ref, status, 0, nullptr);
        break;
      }
    }
  }
  // Other failures reach the caller through the callback alone.
  return status == kVTVideoDecoderMalfunctionErr ? status : kVTNoErr;
}

void DecompressionSession::Deliver(const BackEndPicture& picture) {
  void* frame_ref = nullptr;
  bool found = false;
  // Matched by serial, not by position: if sample 2 releases the picture of sample 1, the callback
  // gets the reference given with sample 1.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->first == picture.serial) {
      frame_ref = it->second;
      pending_.erase(it);
      found = true;
      break;
    }
  }
  if (!found) return;  // not a frame of this session's, or given already
  int32_t status = kVTNoErr;
  std::shared_ptr<PixelBuffer> image = picture.image;
  if (image != nullptr && (image->width() != attrs_.width || image->height() != attrs_.height)) {
    // A picture of another size than the session was made for.
    status = kVTVideoDecoderBadDataErr;
    image = nullptr;
  }
  output_.callback(output_.ref, frame_ref, status, 0, image);
}

int32_t DecompressionSession::FinishDelayedFrames() {
  if (invalid_ || back_end_ == nullptr) return kVTInvalidSessionErr;
  std::vector<BackEndPicture> ready;
  back_end_->FinishDelayed(&ready);
  for (const BackEndPicture& p : ready) Deliver(p);
  // A frame the decoder gave nothing for (it was dropped) still ends.
  std::vector<std::pair<uint64_t, void*>> left;
  // Swapped out first, so a callback that submits another frame does not change the list being
  // walked.
  left.swap(pending_);
  for (const auto& [serial, frame_ref] : left) {
    output_.callback(output_.ref, frame_ref, kVTVideoDecoderBadDataErr, 0, nullptr);
  }
  return kVTNoErr;
}

int32_t DecompressionSession::WaitForAsynchronousFrames() {
  if (async_ == nullptr) return kVTNoErr;
  std::unique_lock<std::mutex> l(async_->mutex);
  // Must not run on the worker: busy is cleared only after the callback returns, so a wait inside
  // it would not end.
  async_->idle.wait(l, [this] { return async_->queue.empty() && !async_->busy; });
  return kVTNoErr;
}

void DecompressionSession::Work() {
  std::unique_lock<std::mutex> l(async_->mutex);
  for (;;) {
    async_->wake.wait(l, [this] { return async_->stop || !async_->queue.empty(); });
    // stop is honoured only once the queue is empty, so frames already queued still get their
    // callbacks.
    if (async_->queue.empty()) return;  // stopped with nothing left
    const AsyncFrameRef frame = std::move(async_->queue.front());
    async_->queue.pop_front();
    async_->busy = true;
    if (knobs_.delay_ms > 0) {
      // The wait gives up the mutex, so frames can be queued meanwhile, and the predicate keeps
      // their notifications from ending the delay early.
      async_->wake.wait_for(l, std::chrono::milliseconds(knobs_.delay_ms),
                            [this] { return async_->stop; });
    }
    // Decoding and the callback run unlocked, so the callback may queue further frames.
    l.unlock();
    DecodeAsync(frame);
    l.lock();
    async_->busy = false;
    async_->idle.notify_all();
  }
}

// One callback per frame: its own picture, or why there is none.
void DecompressionSession::DecodeAsync(const AsyncFrameRef& frame) {
  const auto& block = frame.sample->data_buffer();
  const uint64_t serial = next_serial_++;
  std::vector<BackEndPicture> ready;
  const int32_t status = back_end_->Decode(block->data(), block->length(), serial, &ready);
  std::shared_ptr<PixelBuffer> image;
  // An asynchronous frame gets its callback before the next one is decoded, so a picture that
  // comes later for it is ignored.
  for (BackEndPicture& p : ready) {
    if (p.serial == serial) image = std::move(p.image);
  }
  if (status == kVTNoErr && image == nullptr && frame.number != knobs_.drop_frame) {
    // The decoder holds the picture back for frames that may come before it (the stream
    // announces reordering); without temporal processing the platform gives it at once.
    ready.clear();
    if (back_end_->FinishHeld(&ready)) {
      for (BackEndPicture& p : ready) {
        if (p.serial == serial) image = std::move(p.image);
      }
    }
  }
  const uint32_t async = kDecodeInfoAsynchronous;
  // The first match decides. With drop=3 and invalid-once=3, frame 3 is reported dropped and the
  // once-only flag is not spent, since exchange runs only when the earlier tests fail and the
  // number matches.
  if (status != kVTNoErr) {
    output_.callback(output_.ref, frame.frame_ref, status, async, nullptr);
  } else if (frame.number == knobs_.drop_frame || image == nullptr) {
    output_.callback(output_.ref, frame.frame_ref, kVTNoErr, async | kDecodeInfoFrameDropped,
                     nullptr);
  } else if (frame.number == knobs_.invalid_once && !g_invalid_used.exchange(true)) {
    output_.callback(output_.ref, frame.frame_ref, kVTInvalidSessionErr, async, nullptr);
  } else if (image->width() != attrs_.width || image->height() != attrs_.height) {
    output_.callback(output_.ref, frame.frame_ref, kVTVideoDecoderBadDataErr, async, nullptr);
  } else {
    // The status stays kVTNoErr; the consumer meets the fault when it locks the picture.
    if (frame.number == knobs_.lock_fail_frame) image->FailLocksForTest();
    output_.callback(output_.ref, frame.frame_ref, kVTNoErr, async, image);
  }
}

void DecompressionSession::Invalidate() {
  if (async_ != nullptr) {
    {
      std::unique_lock<std::mutex> l(async_->mutex);
      async_->idle.wait(l, [this] { return async_->queue.empty() && !async_->busy; });
      // Set under the mutex, so the worker cannot miss it between testing its predicate and going
      // to sleep.
      async_->stop = true;
      async_->wake.notify_all();
    }
    // Joined with the mutex released, as the worker needs it to see stop and leave.
    if (async_->worker.joinable()) async_->worker.join();
    async_.reset();
  }
  invalid_ = true;
  back_end_.reset();
  // Synchronous frames still held back end here without a callback; FinishDelayedFrames, called
  // before, gives them one.
  pending_.clear();
}

}  // namespace platform
