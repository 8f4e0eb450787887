// Codes 7 and 8 on the scripted platform decoder: how frames are prepared
// (delimiters, parameter sets, length prefixes, trailing bytes), how the
// pictures land in the pool (NV12 without the platform's row padding), and
// what failures do to the session.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/video_decoder.h"
#include "swd_api.h"
#include "swd_manager.h"

namespace qv::swd {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Unit(std::initializer_list<uint8_t> head, size_t payload, uint8_t fill) {
  Bytes b = {0, 0, 0, 1};
  b.insert(b.end(), head);
  b.insert(b.end(), payload, fill);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Prefixed(const Bytes& unit_without_start) {
  const uint32_t n = static_cast<uint32_t>(unit_without_start.size());
  Bytes b = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.insert(b.end(), unit_without_start.begin(), unit_without_start.end());
  return b;
}
Bytes Body(const Bytes& unit) { return Bytes(unit.begin() + 4, unit.end()); }

const Bytes kSps = Unit({0x67, 0x42}, 6, 0x11);
const Bytes kPps = Unit({0x68, 0xCE}, 2, 0x22);
const Bytes kIdr = Unit({0x65, 0x88}, 20, 0x33);
const Bytes kP1 = Unit({0x41, 0x9A}, 12, 0x44);
const Bytes kP2 = Unit({0x41, 0x9B}, 9, 0x55);
const Bytes kAud = Unit({0x09, 0xF0}, 0, 0);

std::vector<platform::ScriptedStep> Steps(size_t n) {
  return std::vector<platform::ScriptedStep>(n);
}

struct Hw {
  explicit Hw(std::vector<platform::ScriptedStep> steps, int32_t codec = SWD_CODEC_HW_H264,
              uint32_t width = 64, uint32_t height = 48)
      : Hw(nullptr, codec, width, height) {
    platform::SetVideoDecoderBackEndForTest(platform::ScriptedBackEnd(std::move(steps), log));
  }
  // On a back end of the test's (none: the scripted one is set after).
  Hw(platform::VideoDecoderBackEndFactory back_end, int32_t codec, uint32_t width = 64,
     uint32_t height = 48)
      : log(std::make_shared<platform::ScriptedLog>()) {
    platform::SetVideoDecoderBackEndForTest(std::move(back_end));
    EXPECT_EQ(SWD_CreateHandle(&h, codec, 0), SWD_OK);
    tagSWDInitParam p{};
    p.thread_count = 1;
    p.width = width;
    p.height = height;
    p.error_callback = [](tagSWDDecodeErrorInfor* info, void* user) {
      static_cast<std::vector<int32_t>*>(user)->push_back(info->error_code);
    };
    p.user = &errors;
    EXPECT_EQ(SWD_InitDecoder(h, &p, 0), SWD_OK);
  }
  ~Hw() {
    SWD_DestroyHandle(h);
    platform::SetVideoDecoderBackEndForTest(nullptr);
    platform::SetSystemVersion("16.0");
  }
  // Decodes one frame; the picture (returned at once) or empty.
  Bytes Decode(int32_t type, Bytes frame, int32_t wait_time = -1) {
    frames.push_back(std::move(frame));
    tagSWDDecodeParam f{};
    f.frame_type = type;
    f.data = frames.back().data();
    f.length = static_cast<uint32_t>(frames.back().size());
    f.wait_time = wait_time;
    tagVDecodeOutInfor out{};
    EXPECT_EQ(SWD_DecodeFrame(h, &f, &out), SWD_OK);
    if (out.picture == nullptr) return {};
    Bytes pic(out.picture, out.picture + out.picture_length);
    EXPECT_EQ(SWD_ReturnYUVBuf(h, out.picture), SWD_OK);
    return pic;
  }
  void* h = nullptr;
  std::shared_ptr<platform::ScriptedLog> log;
  std::vector<int32_t> errors;
  std::vector<Bytes> frames;
};

TEST(SwdHardware, IFramesGiveTheirSetsToTheSessionAndTheirSlicesPrefixed) {
  Hw hw(Steps(1));
  const Bytes pic = hw.Decode(SWD_FRAME_I, Cat({kAud, kSps, kPps, kIdr}));
  ASSERT_EQ(hw.log->opens, 1);
  EXPECT_EQ(hw.log->parameter_sets, (std::vector<Bytes>{Body(kSps), Body(kPps)}));
  ASSERT_EQ(hw.log->samples.size(), 1u);
  EXPECT_EQ(hw.log->samples[0], Prefixed(Body(kIdr)));
  // NV12 without the platform's padding: rows of 64, then 24 rows of CbCr.
  ASSERT_EQ(pic.size(), 64u * 48 * 3 / 2);
  EXPECT_EQ(pic[0], 0x40);
  EXPECT_EQ(pic[64 * 47 + 63], 0x40 + 47);
  EXPECT_EQ(pic[64 * 48], 0x41);
  EXPECT_EQ(pic.back(), 0x41 + 23);
  EXPECT_TRUE(hw.errors.empty());
  // A later I-frame keeps the session.
  EXPECT_FALSE(hw.Decode(SWD_FRAME_I, Cat({kSps, kPps, kIdr})).empty());
  EXPECT_EQ(hw.log->opens, 1);
}

TEST(SwdHardware, MultiSliceCheckPrefixesEachSliceAndTrailingBytesGo) {
  for (bool check : {false, true}) {
    SCOPED_TRACE(check);
    Hw hw(Steps(1));
    EXPECT_EQ(SWD_SetCheckMultiSliceFlag(hw.h, check ? 1 : 0), SWD_OK);
    hw.Decode(SWD_FRAME_I, Cat({kSps, kPps, kIdr}));
    hw.Decode(SWD_FRAME_P, Cat({kP1, kP2, Bytes{0, 0, 3}}));
    ASSERT_EQ(hw.log->samples.size(), 2u);
    const Bytes both = Cat({kP1, kP2});
    EXPECT_EQ(hw.log->samples[1],
              check ? Cat({Prefixed(Body(kP1)), Prefixed(Body(kP2))}) : Prefixed(Body(both)));
  }
}

TEST(SwdHardware, FailuresReachTheErrorCallbackAndTheNextIFrameStartsOver) {
  std::vector<platform::ScriptedStep> steps(6);
  steps[1].status = platform::kVTVideoDecoderMalfunctionErr;
  steps[3].lock_fails = true;
  steps[4].width = 128;  // larger than the session's pictures
  Hw hw(steps);
  // A P-frame before any I-frame: no session yet.
  EXPECT_TRUE(hw.Decode(SWD_FRAME_P, kP1).empty());
  EXPECT_EQ(hw.errors, std::vector<int32_t>{2});
  EXPECT_FALSE(hw.Decode(SWD_FRAME_I, Cat({kSps, kPps, kIdr})).empty());
  EXPECT_TRUE(hw.Decode(SWD_FRAME_P, kP1).empty());  // the decoder broke
  EXPECT_TRUE(hw.Decode(SWD_FRAME_P, kP2).empty());  // waits for an I-frame
  EXPECT_EQ(hw.log->opens, 1);
  EXPECT_FALSE(hw.Decode(SWD_FRAME_I, Cat({kSps, kPps, kIdr})).empty());
  EXPECT_EQ(hw.log->opens, 2);
  // A picture that cannot be mapped, one too large: failed, nothing held.
  EXPECT_TRUE(hw.Decode(SWD_FRAME_I, Cat({kSps, kPps, kIdr})).empty());
  EXPECT_TRUE(hw.Decode(SWD_FRAME_I, Cat({kSps, kPps, kIdr})).empty());
  EXPECT_GE(hw.errors.size(), 3u);
  CSWDDecodeNodeManage* pool = CSWDManager::From(hw.h)->pool();
  EXPECT_EQ(pool->SpareCount(), static_cast<int32_t>(pool->picture_count()));
}

TEST(SwdHardware, H265NeedsSystemElevenAndCapturesThreeSets) {
  const Bytes vps = Unit({0x40, 0x01}, 5, 0x61), sps = Unit({0x42, 0x01}, 7, 0x62);
  const Bytes pps = Unit({0x44, 0x01}, 3, 0x63), sei = Unit({0x4E, 0x01}, 2, 0x64);
  const Bytes idr = Unit({0x26, 0x01}, 15, 0x65);
  {
    Hw hw(Steps(1), SWD_CODEC_HW_H265);
    EXPECT_FALSE(hw.Decode(SWD_FRAME_I, Cat({vps, sps, pps, sei, idr})).empty());
    // The unit between the sets and the slice counts into the PPS.
    EXPECT_EQ(hw.log->parameter_sets,
              (std::vector<Bytes>{Body(vps), Body(sps), Cat({Body(pps), sei})}));
    EXPECT_EQ(hw.log->samples[0], Prefixed(Body(idr)));
  }
  platform::SetSystemVersion("10.3");
  Hw old(Steps(1), SWD_CODEC_HW_H265);
  EXPECT_TRUE(old.Decode(SWD_FRAME_I, Cat({vps, sps, pps, idr})).empty());
  EXPECT_EQ(old.log->opens, 0);
  EXPECT_EQ(old.errors, std::vector<int32_t>{2});
}

// Gives each sample's picture `delay` samples later, as a decoder that
// reorders B pictures does, and counts the finishes asked of it.
class Holding : public platform::VideoDecoderBackEnd {
 public:
  Holding(size_t delay, int* finishes) : delay_(delay), finishes_(finishes) {}
  int32_t Open(const platform::FormatDescription&,
               const platform::DecompressionAttributes&) override {
    return platform::kVTNoErr;  // pictures of the handle's 64x48
  }
  int32_t Decode(const uint8_t*, size_t, uint64_t serial,
                 std::vector<platform::BackEndPicture>* ready) override {
    held_.push_back(serial);
    while (held_.size() > delay_) Give(ready);
    return platform::kVTNoErr;
  }
  void FinishDelayed(std::vector<platform::BackEndPicture>* ready) override {
    ++*finishes_;
    while (!held_.empty()) Give(ready);
  }

 private:
  void Give(std::vector<platform::BackEndPicture>* ready) {
    std::shared_ptr<platform::PixelBuffer> pb;
    platform::PixelBuffer::Create(64, 48, platform::kPixelFormat420f, &pb);
    ready->push_back({held_.front(), pb});
    held_.erase(held_.begin());
  }
  size_t delay_;
  int* finishes_;
  std::vector<uint64_t> held_;
};

// Asked to idle, the wrapper has the platform give what it holds back, and
// only then: a finish ends the platform's reordering (a decoder that has to
// start again from its references does that work again), so with every
// frame's picture already out nothing is asked.
TEST(SwdHardware, IdlingFinishesOnlyWhenAPictureIsHeldBack) {
  for (size_t delay : {0u, 1u}) {
    SCOPED_TRACE(delay);
    int finishes = 0;
    Hw hw([&] { return std::make_unique<Holding>(delay, &finishes); }, SWD_CODEC_HW_H264);
    int pictures = 0;
    auto drain = [&] {
      for (;;) {
        tagVDecodeOutInfor out{};
        SWD_DecodeFrame(hw.h, nullptr, &out);
        if (out.picture == nullptr) return;
        ++pictures;
        EXPECT_EQ(SWD_ReturnYUVBuf(hw.h, out.picture), SWD_OK);
      }
    };
    const Bytes frames[] = {Cat({kSps, kPps, kIdr}), kP1, kP2};
    for (const Bytes& frame : frames) {
      pictures += hw.Decode(&frame == frames ? SWD_FRAME_I : SWD_FRAME_P, frame, 0).empty() ? 0 : 1;
      drain();
    }
    EXPECT_EQ(pictures, 3 - static_cast<int>(delay));
    EXPECT_EQ(finishes, 0);
    EXPECT_EQ(SWD_OperateDecodeThreads(hw.h), SWD_OK);
    drain();
    EXPECT_EQ(pictures, 3);
    EXPECT_EQ(finishes, delay == 0 ? 0 : 1);
  }
}

TEST(SwdHardware, WithoutAHardwareDecoderEveryFrameFails) {
  void* h = nullptr;
  ASSERT_EQ(SWD_CreateHandle(&h, SWD_CODEC_HW_H264, 0), SWD_OK);
  std::vector<int32_t> errors;
  tagSWDInitParam p{};
  p.thread_count = 1;
  p.width = 64;
  p.height = 48;
  p.error_callback = [](tagSWDDecodeErrorInfor* info, void* user) {
    static_cast<std::vector<int32_t>*>(user)->push_back(info->error_code);
  };
  p.user = &errors;
  ASSERT_EQ(SWD_InitDecoder(h, &p, 0), SWD_OK);
  for (int i = 0; i < 2; ++i) {
    Bytes frame = Cat({kSps, kPps, kIdr});
    tagSWDDecodeParam f{};
    f.frame_type = SWD_FRAME_I;
    f.data = frame.data();
    f.length = static_cast<uint32_t>(frame.size());
    tagVDecodeOutInfor out{};
    EXPECT_EQ(SWD_DecodeFrame(h, &f, &out), SWD_OK);
    EXPECT_EQ(out.picture, nullptr);
  }
  EXPECT_EQ(errors, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(SWD_DestroyHandle(h), SWD_OK);
}

}  // namespace
}  // namespace qv::swd
