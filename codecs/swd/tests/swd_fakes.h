// Test doubles behind the decode handle: a synchronous wrapper that decodes
// on the caller's thread, and an asynchronous one that reports pictures
// from a thread of its own the way the multi-threaded H.264 wrapper does
// (released lists, buffer requests, release-only reports, statuses). The
// first byte of a frame steers them; the picture's first bytes carry the
// frame's first bytes so a test can tell pictures apart.
#ifndef QV_CODECS_SWD_TESTS_SWD_FAKES_H_
#define QV_CODECS_SWD_TESTS_SWD_FAKES_H_

#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "vdecode_manager.h"

namespace qv::swd::testing {

// Frame first bytes the fakes understand.
enum : uint8_t {
  kFakePicture = 0x10,     // a picture (status 0)
  kFakeConcealed = 0x11,   // status 5
  kFakeFailed = 0x12,      // status 2 through the callback
  kFakeRefused = 0x13,     // the decode call itself fails (result 2)
  kFakeRequest = 0x14,     // a buffer request before the picture
  kFakeReleaseOnly = 0x15  // a release-only report before the picture
};

struct FakeConfig {
  uint32_t width = 64, height = 48;
  uint32_t refs = 1;  // reported by the probe
  int32_t probe_result = 0;
  bool async = false;
  int holds = 1;  // pictures the async fake keeps as references
  bool may_reorder = false;
};

inline FakeConfig g_fake_config;
// What the last buffer request was answered with (async fake).
inline uint8_t* g_fake_answer = nullptr;
inline int g_fake_requests = 0;

class SyncFake : public IVBaseDecoder {
 public:
  int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) override {
    if (frame == nullptr || frame->data == nullptr || frame->length <= 4) return SWD_E_PARAM;
    if (frame->data[0] == 0xFF) return SWD_E_STREAM;  // garbage
    info->width = g_fake_config.width;
    info->height = g_fake_config.height;
    if (g_fake_config.refs > info->ref_count) info->ref_count = g_fake_config.refs;
    return g_fake_config.probe_result;
  }
  int32_t InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback, void* user) override {
    if (param == nullptr) return SWD_E_PARAM;
    callback_ = callback;
    user_ = user;
    ++inits;
    param->extra_bytes = 0;
    return SWD_OK;
  }
  int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                         int32_t* pictures) override {
    if (in == nullptr || in->stream == nullptr || in->stream_length == 0) return SWD_E_PARAM;
    *pictures = 0;
    if (in->stream[0] == kFakeRefused || in->stream[0] == kFakeFailed) return SWD_E_STREAM;
    memcpy(in->picture, in->stream, in->stream_length < 8 ? in->stream_length : 8);
    *pictures = 1;
    return SWD_OK;
  }
  int32_t OperateDecodeThreads(int32_t) override { return SWD_E_UNSUPPORTED; }
  bool MayReorder() const override { return g_fake_config.may_reorder; }
  int inits = 0;

 protected:
  SWDOutputCallback callback_ = nullptr;
  void* user_ = nullptr;
};

class AsyncFake : public SyncFake {
 public:
  AsyncFake() : worker_([this] { Run(); }) {}
  ~AsyncFake() override { Stop(); }

  int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_*,
                         int32_t* pictures) override {
    if (in == nullptr || in->stream == nullptr || in->stream_length == 0) return SWD_E_PARAM;
    *pictures = 0;
    if (in->stream[0] == kFakeRefused) return kStatusFailed;
    Job j{in->stream[0], in->picture, {}};
    memcpy(j.head, in->stream, in->stream_length < 8 ? in->stream_length : 8);
    std::lock_guard<std::mutex> l(mu_);
    jobs_.push_back(j);
    busy_ = true;
    cv_.notify_all();
    return SWD_OK;
  }
  int32_t OperateDecodeThreads(int32_t op) override {
    if (op == kThreadsWaitIdle) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return jobs_.empty() && !busy_; });
      return SWD_OK;
    }
    if (op == kThreadsDestroy) {
      Stop();
      return SWD_OK;
    }
    return SWD_E_UNSUPPORTED;
  }

 private:
  struct Job {
    uint8_t kind;
    uint8_t* picture;
    uint8_t head[8];
  };
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) {
        busy_ = false;
        cv_.notify_all();
        if (stop_) return;
        continue;
      }
      Job j = jobs_.front();
      jobs_.pop_front();
      l.unlock();
      Report(j);
      l.lock();
      busy_ = !jobs_.empty();
      cv_.notify_all();
    }
  }
  void Report(const Job& j) {
    if (j.kind == kFakeRequest || j.kind == kFakeReleaseOnly) {
      _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ o{};
      o.kind = j.kind == kFakeRequest ? kOutputBufferRequest : kOutputReleaseOnly;
      ReleaseOldest(&o);
      callback_(kStatusOk, &o, user_);
      if (o.kind == kOutputBufferRequest) {
        ++g_fake_requests;
        g_fake_answer = o.answer;
        if (o.answer != nullptr) held_.push_back(o.answer);
      }
    }
    memcpy(j.picture, j.head, 8);
    _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ o{};
    o.picture = j.picture;
    const int32_t status = j.kind == kFakeConcealed ? kStatusConcealed
                           : j.kind == kFakeFailed  ? kStatusFailed
                                                    : kStatusOk;
    if (status != kStatusFailed) held_.push_back(j.picture);
    while (static_cast<int>(held_.size()) > g_fake_config.holds) ReleaseOldest(&o);
    callback_(status, &o, user_);
  }
  void ReleaseOldest(_ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* o) {
    if (held_.empty() || o->released_count >= kMaxReleased) return;
    o->released[o->released_count++] = held_.front();
    held_.pop_front();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::deque<uint8_t*> held_;  // touched by the worker only
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// Codes 256, 5, 1, 4 and 2 become the fakes while installed.
inline IVBaseDecoder* FakeFactory(int32_t code) {
  if (code != SWD_CODEC_H264 && code != SWD_CODEC_H265 && code != SWD_CODEC_LEGACY_H264 &&
      code != SWD_CODEC_MJPEG && code != SWD_CODEC_MPEG2) {
    return nullptr;
  }
  if (g_fake_config.async) return new AsyncFake();
  return new SyncFake();
}

struct ScopedFakes {
  explicit ScopedFakes(FakeConfig c = {}) {
    g_fake_config = c;
    g_fake_answer = nullptr;
    g_fake_requests = 0;
    SetDecoderFactoryForTest(FakeFactory);
  }
  ~ScopedFakes() { SetDecoderFactoryForTest(nullptr); }
};

}  // namespace qv::swd::testing

#endif  // QV_CODECS_SWD_TESTS_SWD_FAKES_H_
