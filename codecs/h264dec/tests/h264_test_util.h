// Test support of the H.264 decoder: a bit writer for hand-built NAL units,
// an in-process decoder driven through AVC_* with a buffer pool, and helpers
// that run outside programs.
#ifndef QV_CODECS_H264DEC_TESTS_H264_TEST_UTIL_H_
#define QV_CODECS_H264DEC_TESTS_H264_TEST_UTIL_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <qv_testing/video_judges.h>

#include "audio_codec_testing.h"
#include "avc_access_unit.h"
#include "avc_decoder.h"

namespace qv::h264test {

using acodec::testing::ReadBytes;
using acodec::testing::RunCommand;
using acodec::testing::TempDir;
using acodec::testing::WriteBytes;

using qv_testing::Capture;

// MSB-first bits with Exp-Golomb codes.
struct BitWriter {
  std::vector<uint8_t> bytes;
  int bits = 0;
  void Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
  void Ue(uint32_t v) {
    const uint64_t x = static_cast<uint64_t>(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Put(0, len);
    Put(static_cast<uint32_t>(x), len + 1);
  }
  void Se(int32_t v) { Ue(v > 0 ? 2 * v - 1 : -2 * v); }
  // rbsp_trailing_bits
  void Trailing() {
    Put(1, 1);
    while (bits % 8) Put(0, 1);
  }
};

// A NAL unit with its start code, emulation prevention inserted.
inline std::vector<uint8_t> Nal(int ref_idc, int type, const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out = {0, 0, 0, 1, static_cast<uint8_t>((ref_idc << 5) | type)};
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

inline void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes) {
  to->insert(to->end(), bytes.begin(), bytes.end());
}

// Splits a whole stream into access units, parameter sets kept with the
// following picture.
inline std::vector<AvcAccessUnit> SplitUnits(const std::vector<uint8_t>& stream) {
  AvcAccessUnitSplitter splitter;
  splitter.Push(stream.data(), stream.size());
  splitter.Finish();
  std::vector<AvcAccessUnit> units;
  AvcAccessUnit au;
  std::vector<uint8_t> sets;
  while (splitter.Next(&au)) {
    if (!au.has_picture) {
      Append(&sets, au.bytes);
      continue;
    }
    sets.insert(sets.end(), au.bytes.begin(), au.bytes.end());
    au.bytes.swap(sets);
    sets.clear();
    units.push_back(std::move(au));
  }
  return units;
}

// One decoded picture as the callback reported it.
struct Picture {
  int32_t result = 0;
  int32_t poc = 0;
  int32_t concealed = 0;
  std::vector<uint8_t> yuv;  // I420 at the coded size, empty on failure
  std::vector<uint8_t> map;  // the concealment map (one byte per macroblock)
};

// An AVC_* decoder with a pool of caller buffers (output in place or not).
class TestDecoder {
 public:
  TestDecoder(int width, int height, int max_refs, bool in_place, int conceal = 0,
              int threads = 1)
      : width_(width), height_(height), in_place_(in_place) {
    int32_t ability[2] = {max_refs, in_place ? 1 : 0};
    uint32_t sizes[2] = {};
    AVC_DECODER_PARAM p{};
    p.width = width;
    p.height = height;
    p.ability = ability;
    p.sizes = sizes;
    p.conceal_mode = conceal;
    p.thread_count = threads;
    create_result_ = AVC_GetDecoderMemSize(&p);
    if (create_result_ != 1) return;
    blocks_[0] = std::malloc(sizes[0]);
    blocks_[1] = std::malloc(sizes[1] + 1);
    p.blocks = blocks_;
    create_result_ = AVC_CreateDecoder(&p, &handle_);
    if (create_result_ != 1) return;
    AVC_SetPostDecodeCallBack(handle_, OnPicture, this);
    AVC_SetDecoderBDeblock(handle_, 1);
    map_size_ = static_cast<size_t>(width / 16) * (height / 16) + 1024;
  }
  ~TestDecoder() {
    if (handle_ != nullptr) AVC_WaitThreadsAndDestroy(handle_);
    std::free(blocks_[0]);
    std::free(blocks_[1]);
  }

  int32_t create_result() const { return create_result_; }
  // The map length the records claim (the map itself keeps its size).
  void claim_map_length(int64_t length) { map_length_ = length; }
  void* handle() const { return handle_; }

  // Decodes one access unit (a copy: the decoder rewrites it in place);
  // returns AVC_DecodeOneFrame's result. Pictures go to pictures(). With
  // frame threads the records stay until the decoder is destroyed.
  int32_t Decode(const std::vector<uint8_t>& au) {
    Slot* slot = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      slots_.push_back(std::make_unique<Slot>());
      slot = slots_.back().get();
      slot->work = au;
      slot->map.resize(map_size_);
      uint8_t* buf = Take();
      AVC_DECODE_FRAME_PARAM& rec = slot->rec;
      const size_t luma = static_cast<size_t>(width_) * height_;
      rec.luma = buf;
      rec.cb = buf + luma;
      rec.cr = buf + luma + luma / 4;
      rec.stream = slot->work.data();
      rec.stream_length = static_cast<int32_t>(slot->work.size());
      rec.status = &slot->status;
      rec.released = &slot->released;
      rec.conceal_map = slot->map.data();
      rec.conceal_map_length = map_length_ >= -1 ? map_length_ : static_cast<int64_t>(map_size_);
      held_[buf] = true;
    }
    const int32_t r = AVC_DecodeOneFrame(handle_, &slot->rec);
    if (r != 1) {
      std::lock_guard<std::mutex> l(mu_);
      held_[slot->rec.luma] = false;
    }
    return r;
  }

  // Waits until every submitted access unit has called back.
  void Wait() { AVC_WaitAllThreadsDone(handle_); }

  // Read after Wait() (or with one thread).
  const std::vector<Picture>& pictures() const { return pictures_; }
  size_t buffers_in_use() const {
    size_t n = 0;
    for (const auto& b : buffers_)
      if (held_.at(b.get())) ++n;
    return n;
  }

 private:
  struct Slot {
    std::vector<uint8_t> work;
    std::vector<uint8_t> map;
    AVC_DECODE_FRAME_PARAM rec{};
    AVC_DECODE_STATUS status{};
    AVC_RELEASED_BUFFERS released{};
  };

  static void OnPicture(int32_t result, AVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
    auto* self = static_cast<TestDecoder*>(user);
    std::lock_guard<std::mutex> l(self->mu_);
    if (self->in_place_ && rec->released != nullptr) {
      for (int i = 0; i < rec->released->count; ++i) self->held_[rec->released->luma[i]] = false;
    }
    if (rec->status->buffer_request == 1) {
      uint8_t* b = self->Take();
      self->held_[b] = true;
      const size_t luma = static_cast<size_t>(self->width_) * self->height_;
      rec->replacement_luma = b;
      rec->replacement_cb = b + luma;
      rec->replacement_cr = b + luma + luma / 4;
      return;
    }
    if (rec->status->buffer_request == 2) return;
    Picture p;
    p.result = result;
    p.poc = rec->poc;
    p.concealed = rec->concealed_mbs;
    if (rec->conceal_map != nullptr) {
      p.map.assign(rec->conceal_map,
                   rec->conceal_map + static_cast<size_t>(self->width_ / 16) * (self->height_ / 16));
    }
    if (result == 1 || result == static_cast<int32_t>(0x80000005)) {
      const size_t size = static_cast<size_t>(self->width_) * self->height_ * 3 / 2;
      p.yuv.assign(rec->luma, rec->luma + size);
    } else {
      self->held_[rec->luma] = false;
    }
    if (!self->in_place_) self->held_[rec->luma] = false;
    self->pictures_.push_back(std::move(p));
  }

  uint8_t* Take() {
    for (const auto& b : buffers_)
      if (!held_[b.get()]) return b.get();
    const size_t size = static_cast<size_t>(width_) * height_ * 3 / 2;
    buffers_.emplace_back(static_cast<uint8_t*>(std::aligned_alloc(64, size)));
    std::memset(buffers_.back().get(), 0x5A, size);
    held_[buffers_.back().get()] = false;
    return buffers_.back().get();
  }

  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  int width_, height_;
  bool in_place_;
  int32_t create_result_ = 0;
  void* handle_ = nullptr;
  void* blocks_[2] = {nullptr, nullptr};
  int64_t map_length_ = -2;  // below -1: the map's own size
  std::vector<std::unique_ptr<uint8_t, Free>> buffers_;
  std::map<const uint8_t*, bool> held_;
  size_t map_size_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::mutex mu_;  // the callbacks run on the decoder's threads
  std::vector<Picture> pictures_;
};

}  // namespace qv::h264test

#endif  // QV_CODECS_H264DEC_TESTS_H264_TEST_UTIL_H_
