// Test helpers of the hardware decode library: small Annex-B frames, a back
// end of the platform decoder that holds each frame until the test lets it
// go, and waiting on a condition with a generous deadline.
#ifndef QV_PLAYER_HWDECODE_TESTS_HWD_TEST_UTIL_H_
#define QV_PLAYER_HWDECODE_TESTS_HWD_TEST_UTIL_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/video_decoder.h"

namespace qv::hwd::testing {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes* b, std::initializer_list<uint8_t> bytes) {
  b->insert(b->end(), bytes.begin(), bytes.end());
}

// SPS, PPS and an IDR slice (H.264), with four-byte start codes.
inline Bytes H264Key() {
  Bytes b;
  Append(&b, {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0x8C, 0x8D});
  Append(&b, {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
  Append(&b, {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43});
  return b;
}
inline Bytes H264P() { return {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03, 0x04}; }

// True once `pred` holds; false after 20 s.
inline bool WaitFor(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Pictures of the session's size whose rows hold `fill + plane + row`; each
// Decode waits until the test has opened the gate that far.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t open = UINT64_MAX;  // frames that may pass
  uint64_t passed = 0;
  void Hold() {
    std::lock_guard<std::mutex> l(mutex);
    open = passed;
  }
  void Let(uint64_t n) {
    std::lock_guard<std::mutex> l(mutex);
    open = passed + n;
    cv.notify_all();
  }
  void OpenAll() {
    std::lock_guard<std::mutex> l(mutex);
    open = UINT64_MAX;
    cv.notify_all();
  }
};

class GatedBackEnd : public platform::VideoDecoderBackEnd {
 public:
  explicit GatedBackEnd(std::shared_ptr<Gate> gate, int32_t width = 0, int32_t height = 0)
      : gate_(std::move(gate)), width_(width), height_(height) {}
  int32_t Open(const platform::FormatDescription&,
               const platform::DecompressionAttributes& attrs) override {
    attrs_ = attrs;
    return platform::kVTNoErr;
  }
  int32_t Decode(const uint8_t*, size_t, uint64_t serial,
                 std::vector<platform::BackEndPicture>* ready) override {
    {
      std::unique_lock<std::mutex> l(gate_->mutex);
      gate_->cv.wait(l, [this] { return gate_->passed < gate_->open; });
      ++gate_->passed;
    }
    std::shared_ptr<platform::PixelBuffer> pb;
    const int32_t w = width_ != 0 ? width_ : attrs_.width;
    const int32_t h = height_ != 0 ? height_ : attrs_.height;
    if (platform::PixelBuffer::Create(w, h, platform::kPixelFormat420f, &pb) != 0) {
      return platform::kVTVideoDecoderMalfunctionErr;
    }
    pb->Lock(0);
    for (size_t p = 0; p < 2; ++p) {
      for (int32_t y = 0; y < pb->PlaneHeight(p); ++y) {
        uint8_t* row = pb->BaseAddress(p) + y * pb->BytesPerRow(p);
        for (size_t x = 0; x < pb->BytesPerRow(p); ++x) {
          const bool pad = x >= static_cast<size_t>(pb->PlaneWidth(p)) * (p + 1);
          row[x] = pad ? 0xEE : static_cast<uint8_t>(serial + p + y);
        }
      }
    }
    pb->Unlock(0);
    ready->push_back({serial, std::move(pb)});
    return platform::kVTNoErr;
  }

 private:
  std::shared_ptr<Gate> gate_;
  int32_t width_, height_;
  platform::DecompressionAttributes attrs_;
};

inline platform::VideoDecoderBackEndFactory Gated(std::shared_ptr<Gate> gate, int32_t w = 0,
                                                  int32_t h = 0) {
  return [gate, w, h] {
    return std::unique_ptr<platform::VideoDecoderBackEnd>(new GatedBackEnd(gate, w, h));
  };
}

}  // namespace qv::hwd::testing

#endif  // QV_PLAYER_HWDECODE_TESTS_HWD_TEST_UTIL_H_
