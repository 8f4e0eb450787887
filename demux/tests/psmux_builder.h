// Our PS mux engine driven as its callers drive it: the state in the
// object's own memory, one frame per call appended to a byte vector.
#ifndef QV_DEMUX_TESTS_PSMUX_BUILDER_H_
#define QV_DEMUX_TESTS_PSMUX_BUILDER_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "psmux.h"

namespace qv::demux::testing {

// Creates one mux over a 304-byte buffer inside the object, then packs frames through it in call
// order, so the map version counts on between calls. The handle must not outlive the object.
// Constructor checks are EXPECT because gtest's ASSERT cannot return from a constructor.
class Mux {
 public:
  explicit Mux(PSMUX_STREAM_INFO info) {
    uint32_t size = 0;
    EXPECT_EQ(PSMUX_GetMemSize(&size), 1);
    EXPECT_EQ(size, 304u);
    PSMUX_PARAM p{};
    p.memory_size = size;
    p.memory = memory_;
    p.stream_info = info;
    EXPECT_EQ(PSMUX_Create(&p, &handle_), 1);
    // Read back after creation because the engine adjusts it: a max_packet_size of 100000 becomes
    // 65496.
    info_ = p.stream_info;
  }
  int32_t Frame(PSMUX_PROCESS_PARAM f, const std::vector<uint8_t>& frame, std::vector<uint8_t>* out,
                size_t room = 1 << 20) {
    const size_t before = out->size();
    out->resize(before + room);
    f.frame = frame.data();
    f.frame_length = static_cast<uint32_t>(frame.size());
    f.output = out->data();
    // An offset into the whole vector, as output_size is: with 2 bytes present, writing starts at
    // 2, and a refused frame leaves those 2.
    f.written = static_cast<uint32_t>(before);
    f.output_size = static_cast<uint32_t>(before + room);
    const int32_t r = PSMUX_Process(handle_, &f);
    out->resize(f.written);
    last_ = f;
    return r;
  }
  void* handle() const { return handle_; }
  const PSMUX_PROCESS_PARAM& last() const { return last_; }
  const PSMUX_STREAM_INFO& info() const { return info_; }

 private:
  alignas(8) uint8_t memory_[304];
  void* handle_ = nullptr;
  PSMUX_PROCESS_PARAM last_{};
  PSMUX_STREAM_INFO info_{};
};

// Start and end marks are both set, so one call carries a whole frame. Later frames need their own
// pts.
inline PSMUX_PROCESS_PARAM FrameParam(uint32_t type, bool map = false) {
  PSMUX_PROCESS_PARAM f{};
  f.frame_type = type;
  f.frame_start = 1;
  f.with_pack_header = 1;
  f.with_map = map ? 1 : 0;
  f.end_mark = 1;
  f.scr = 45000;
  f.pts = 45000;
  f.private_value = 0xA1B2C3D4;
  f.company_mark = PSDSC_COMPANY_MARK;
  f.system_type = 0x84;
  f.year = 2024;
  f.month = 3;
  f.day = 4;
  return f;
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_PSMUX_BUILDER_H_
