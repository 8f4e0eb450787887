// Test support of the decoder module: a recording renderer that takes what
// the module's output pins send (copying each pool picture as the shown
// I420 window and giving the buffer back), and streams made at test time.
#ifndef QV_PLAYER_DECODE_TESTS_DECODE_TEST_UTIL_H_
#define QV_PLAYER_DECODE_TESTS_DECODE_TEST_UTIL_H_

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base_module.h"
#include "mp_types.h"
#include "swd_api.h"
#include "zqa_decoder.h"
#include "zqv_decoder.h"

namespace decode_test {

// One accepted call on a pin. Audio fills `wave` and leaves `dis` zeroed, the other streams do the
// reverse, and a marker sent without data keeps `bytes` empty.
struct Received {
  uint32_t kind = 0;
  VIDEO_DIS dis = {};
  MP_WAVE_FORMAT wave = {};
  std::vector<uint8_t> bytes;  // I420 (pictures) or PCM
};

class Recorder;

class RecPin : public CBaseInput {
 public:
  RecPin(Recorder* r, int s) : rec_(r) { SetPinIndex(s); }
  int InputData(uint8_t* data, uint32_t length, void* extra) override;

 private:
  Recorder* rec_;
};

class Recorder : public CBaseModule {
 public:
  Recorder() {
    for (int i = 0; i < 3; ++i) pins_[i] = new RecPin(this, i);
  }
  ~Recorder() override {
    for (RecPin* p : pins_) delete p;
  }
  CBaseInput* GetInput(int i) override { return i >= 0 && i < 3 ? pins_[i] : nullptr; }
  CBaseOutput* GetOutput(int) override { return nullptr; }

  // Held by a pin for its whole InputData call, so a test that changes `full_answers` or reads
  // `got` while a feeder thread runs must take it too.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Received> got[3];
  int full_answers = 0;  // answers of 0x80000007 still to give; -1 always
  // Counts every InputData call, refused ones and markers included: three full answers and then
  // one taken picture add 4.
  int asked = 0;
  // A renderer that keeps the pictures it queued in the decoder's pool until it lets them go.
  bool keep_buffers = false;
  std::vector<std::pair<void*, uint8_t*>> kept_buffers;

  // Does not clear `keep_buffers`: unless the caller does so first, later pictures are kept again.
  void ReturnKeptBuffers() {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& [handle, picture] : kept_buffers) SWD_ReturnYUVBuf(handle, picture);
    kept_buffers.clear();
  }

  std::vector<Received> Pictures() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Received> v;
    for (const Received& r : got[0])
      if (r.kind == QV_DATA_YV12) v.push_back(r);
    return v;
  }
  int Count(int stream, uint32_t kind) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const Received& r : got[stream]) n += r.kind == kind;
    return n;
  }
  // `pred` runs with `mu` held, so it must read the fields directly; calling Pictures or Count
  // from it would lock the same mutex twice. Returns false if `pred` still fails after `seconds`.
  template <typename F>
  bool WaitFor(F pred, int seconds = 20) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return pred(); });
  }

 private:
  RecPin* pins_[3];
};

inline int RecPin::InputData(uint8_t* data, uint32_t length, void* extra) {
  std::lock_guard<std::mutex> g(rec_->mu);
  ++rec_->asked;
  // Waking waiters before the record is stored is fine: they need `mu`, which stays held until
  // this call returns.
  rec_->cv.notify_all();
  const int s = GetOutputIndex();
  Received r;
  if (s == 1) {
    if (rec_->full_answers != 0) {
      if (rec_->full_answers > 0) --rec_->full_answers;
      return MP_E_BUF_FULL;
    }
    memcpy(&r.wave, extra, sizeof r.wave);
    r.kind = 101;
    r.bytes.assign(data, data + length);
    rec_->got[1].push_back(r);
    return MP_NOERROR;
  }
  const VIDEO_DIS* d = static_cast<const VIDEO_DIS*>(extra);
  r.dis = *d;
  r.kind = d->nDataKind;
  // Markers are taken even while the renderer plays full, and use up none of `full_answers`.
  if (data == nullptr) {
    rec_->got[s].push_back(r);
    return MP_NOERROR;
  }
  if (rec_->full_answers != 0) {
    if (rec_->full_answers > 0) --rec_->full_answers;
    return MP_E_BUF_FULL;
  }
  // The shown window is the buffer less its crops: a 1920x1088 buffer with a bottom crop of 8
  // gives h = 1080. Rows still step by the buffer width.
  const uint32_t bw = QV_DIS_BUFFER_WIDTH(*d), bh = QV_DIS_BUFFER_HEIGHT(*d);
  const uint32_t l = QV_DIS_CROP_LEFT(*d), t = QV_DIS_CROP_TOP(*d);
  const uint32_t w = bw - l - QV_DIS_CROP_RIGHT(*d), h = bh - t - QV_DIS_CROP_BOTTOM(*d);
  const size_t luma = size_t{bw} * bh;
  // A length below a whole 4:2:0 picture is recorded with empty `bytes`, and its buffer still goes
  // back.
  if (length >= luma * 3 / 2) {
    for (uint32_t y = 0; y < h; ++y)
      r.bytes.insert(r.bytes.end(), data + (t + y) * bw + l, data + (t + y) * bw + l + w);
    // YV12 stores V before U, so the plane at luma + luma / 4 is copied first to give I420, the
    // layout of ffmpeg's yuv420p output. Offsets and sizes are halved for chroma.
    for (const uint8_t* p : {data + luma + luma / 4, data + luma})
      for (uint32_t y = 0; y < h / 2; ++y)
        r.bytes.insert(r.bytes.end(), p + (t / 2 + y) * (bw / 2) + l / 2,
                       p + (t / 2 + y) * (bw / 2) + l / 2 + w / 2);
  }
  rec_->got[s].push_back(std::move(r));
  // The pixels are copied by now, so the pool may reuse the buffer. A null handle means there is
  // no decoder to return it to.
  if (d->hDecoder != nullptr) {
    if (rec_->keep_buffers) {
      rec_->kept_buffers.emplace_back(d->hDecoder, data);
    } else {
      SWD_ReturnYUVBuf(d->hDecoder, data);
    }
  }
  return MP_NOERROR;
}

struct Frame {
  std::vector<uint8_t> data;
  bool key = false;
};

// Access units of an Annex B stream written with access-unit delimiters.
inline std::vector<Frame> SplitAccessUnits(const std::string& es, bool hevc) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 5 <= es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 0 || es[i + 3] != 1) continue;
    const uint8_t h = static_cast<uint8_t>(es[i + 4]);
    // Delimiter NAL units: type 9 in the low five bits for H.264, type 35 in bits 1 to 6 for H.265
    // (0x46 >> 1 = 35). Bytes before the first one are dropped, and a stream without any gives no
    // frames.
    if ((!hevc && (h & 0x1F) == 9) || (hevc && ((h >> 1) & 0x3F) == 35)) starts.push_back(i);
  }
  std::vector<Frame> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    Frame f;
    f.data.assign(es.begin() + starts[k], es.begin() + end);
    for (size_t i = 0; i + 4 < f.data.size(); ++i) {
      // The three-byte pattern also matches the end of a four-byte start code, so both forms are
      // found.
      if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 1) {
        const uint8_t h = f.data[i + 3];
        const int type = hevc ? (h >> 1) & 0x3F : h & 0x1F;
        // H.264 IDR slices, or the H.265 random-access types 16 to 21; one such slice marks the
        // whole unit as key.
        if ((!hevc && type == 5) || (hevc && type >= 16 && type <= 21)) f.key = true;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Builds the record of frame `i`: stamps are 40 ms apart whatever `rate` says (frame 3 gets 120),
// and nFrameNum lets a test match a picture to its frame.
inline VIDEO_DEC_PARA Para(bool key, uint32_t i, uint32_t w, uint32_t h, float rate = 25) {
  VIDEO_DEC_PARA p = {};
  p.nFrameInterval = 40;
  p.nFrameType = key ? 0x1001 : 0x1003;
  p.stDisplay.nDataKind = p.nFrameType;
  p.stDisplay.nFrameType = p.nFrameType;
  p.stDisplay.nWidth = w;
  p.stDisplay.nHeight = h;
  p.stDisplay.nTimeStamp = 40 * i;
  p.stDisplay.nFrameNum = i;
  p.stDisplay.fFrameRate = rate;
  return p;
}

}  // namespace decode_test

#endif  // QV_PLAYER_DECODE_TESTS_DECODE_TEST_UTIL_H_
