// The HWD_* handle over the platform decoder stand-in: the slot pool and its
// limits, the order of pictures, drops, the error callback, resets and
// re-initialisation, and frames ending while the caller works.
#include "hwd_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hwd_manager.h"
#include "hwd_test_util.h"
#include "system_log.h"

namespace {

using qv::hwd::HWDManager;
using namespace qv::hwd::testing;

// Collects the error reports a handle sends out. The callback arrives on another thread than the
// test's, so the list is guarded, and the info struct is copied because its pointer is used only
// during the call.
struct Reports {
  std::mutex mutex;
  std::vector<HWDDecodeErrorInfo> list;
  static void Callback(HWDDecodeErrorInfo* info, void* user) {
    auto* self = static_cast<Reports*>(user);
    std::lock_guard<std::mutex> l(self->mutex);
    self->list.push_back(*info);
  }
  // Takes the lock so that a test can poll the count while reports still come in, as the wait in
  // APictureThatDoesNotFitItsSlotIsDropped does.
  size_t size() {
    std::lock_guard<std::mutex> l(mutex);
    return list.size();
  }
};

// Gives each test one handle over a platform decoder whose frames can be stopped at a gate and
// whose faults are set by knobs. Init makes the handle on first use, Submit feeds it generated
// H.264 units, and Counts and Settled look behind the C API at the state of the slots.
class HwdApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::hwd::SetSystemLogHookForTest([](const std::string&) {});
    platform::SetHardwareDecoderKnobsForTest(&knobs_);
    gate_ = std::make_shared<Gate>();
    platform::SetVideoDecoderBackEndForTest(Gated(gate_));
  }
  // The order matters: destroying a handle waits for the frames inside it, so the gate opens
  // first, or a test that stopped early with the gate held would hang here. The handle goes before
  // the back end, the knobs and the log hook are taken away, and before reports_, which its
  // callback writes to.
  void TearDown() override {
    gate_->OpenAll();
    if (handle_ != nullptr) {
      EXPECT_EQ(HWD_DestroyHandle(handle_), 0u);
    }
    platform::SetVideoDecoderBackEndForTest(nullptr);
    platform::SetHardwareDecoderKnobsForTest(nullptr);
    qv::hwd::SetSystemLogHookForTest(nullptr);
  }
  void SetKnobs(const platform::HardwareDecoderKnobs& k) {
    knobs_ = k;
    platform::SetHardwareDecoderKnobsForTest(&knobs_);
  }
  // Makes the handle and registers the callback only when there is none, so a second call in the
  // same test re-initialises the same handle with its existing slots. A test that wants a fresh
  // pool has to destroy the handle and set handle_ to null first.
  uint32_t Init(uint32_t capacity, uint32_t w = 64, uint32_t h = 48) {
    if (handle_ == nullptr) {
      EXPECT_EQ(HWD_CreateHandle(&handle_, 3), 0u);
      HWD_RegisterDecodeErrorCallback(handle_, Reports::Callback, &reports_);
    }
    HWDVideoDecodeSettings s{HWD_CODEC_H264, HWD_RAW_NV12, w, h, capacity, 0};
    return HWD_InitDecoder(handle_, &s);
  }
  // Sends a key frame when asked to or when none has been sent since sent_key_ was last cleared,
  // otherwise a P frame. The flag is set before the decoder answers, so a refused key frame counts
  // as sent. The user pointer is the tag times 16, so tag 2 must come back with 32. The bytes live
  // only until this returns; the decoder must work from its own copy.
  uint32_t Submit(uint64_t tag, bool key = false, uint32_t w = 64, uint32_t h = 48) {
    Bytes b = key || !sent_key_ ? H264Key() : H264P();
    if (b == H264Key()) sent_key_ = true;
    HWDEncodedVideoFrame f{b.data(),
                           static_cast<uint32_t>(b.size()),
                           w,
                           h,
                           tag,
                           reinterpret_cast<void*>(tag * 16),
                           b == H264Key() ? 0x1001u : 0x1003u};
    return HWD_DecodeFrame(handle_, &f);
  }
  // The opaque handle is the manager's own address, which gives the tests access to its slot
  // counts and buffers.
  HWDManager* manager() { return static_cast<HWDManager*>(handle_); }
  void Counts(int* f, int* d, int* h) { manager()->Counts(f, d, h); }
  // Waits until nothing is in flight and exactly `decoded` pictures lie unfetched. Fetched
  // pictures are counted apart and dropped frames not at all: three submitted with one dropped
  // settle at 2.
  bool Settled(int decoded) {
    return WaitFor([&] {
      int f, d, h;
      Counts(&f, &d, &h);
      return f == 0 && d == decoded;
    });
  }

  platform::HardwareDecoderKnobs knobs_;
  std::shared_ptr<Gate> gate_;
  void* handle_ = nullptr;
  Reports reports_;
  bool sent_key_ = false;
};

// Four slots is the floor: capacities 2 and 1 both give 4, while 5 and 8 elsewhere are taken as
// they are.
TEST_F(HwdApiTest, CapacityTwoMakesFourSlotsAndZeroIsRefused) {
  EXPECT_EQ(Init(0), HWD_ERR_PARAM);
  EXPECT_EQ(Init(2), 0u);
  EXPECT_EQ(manager()->SlotCount(), 4u);
  EXPECT_EQ(Init(1), 0u);
  EXPECT_EQ(manager()->SlotCount(), 4u);
}

TEST_F(HwdApiTest, BadArgumentsAndStatesAnswerTheirCodes) {
  EXPECT_EQ(HWD_CreateHandle(nullptr, 0), HWD_ERR_PARAM);
  EXPECT_EQ(HWD_InitDecoder(nullptr, nullptr), HWD_ERR_PARAM);
  EXPECT_EQ(HWD_DecodeFrame(nullptr, nullptr), HWD_ERR_PARAM);
  // Created directly and not through Init, because the next checks need a handle that exists but
  // has no decoder settings yet.
  ASSERT_EQ(HWD_CreateHandle(&handle_, 0), 0u);
  std::shared_ptr<HWDDecodedVideoFrame> pic;
  uint8_t empty = 9;
  // Before initialisation.
  EXPECT_EQ(HWD_FetchDecodedFrame(handle_, &pic), HWD_ERR_NOT_INIT);
  EXPECT_EQ(HWD_JudgeWhetherCacheIsEmpty(handle_, &empty), HWD_ERR_NOT_INIT);
  EXPECT_EQ(HWD_ReturnAllFrame(handle_), HWD_ERR_NOT_INIT);
  EXPECT_EQ(HWD_ResetDecoder(handle_), HWD_ERR_NOT_INIT);
  Bytes b = H264Key();
  HWDEncodedVideoFrame f{b.data(), static_cast<uint32_t>(b.size()), 64, 48, 1, nullptr, 0x1001};
  EXPECT_EQ(HWD_DecodeFrame(handle_, &f), HWD_ERR_NOT_INIT);
  // Settings out of range.
  for (HWDVideoDecodeSettings s :
       {HWDVideoDecodeSettings{2, 1, 64, 48, 4, 0}, HWDVideoDecodeSettings{0, 2, 64, 48, 4, 0},
        HWDVideoDecodeSettings{0, 1, 0, 48, 4, 0}, HWDVideoDecodeSettings{0, 1, 64, 0, 4, 0},
        HWDVideoDecodeSettings{0, 1, 100000, 100000, 4, 0}}) {
    // Each entry spoils one thing: codec 2, output kind 2, width 0, height 0, and last a size
    // whose 10,000,000,000 pixels do not fit in 32 bits.
    EXPECT_EQ(HWD_InitDecoder(handle_, &s), HWD_ERR_PARAM);
  }
  EXPECT_EQ(Init(4), 0u);
  EXPECT_EQ(HWD_FetchDecodedFrame(handle_, nullptr), HWD_ERR_PARAM);
  EXPECT_EQ(HWD_JudgeWhetherCacheIsEmpty(handle_, nullptr), HWD_ERR_PARAM);
  EXPECT_EQ(HWD_ReturnYUVDecodedFrame(handle_, nullptr), HWD_ERR_PARAM);
  for (HWDEncodedVideoFrame bad : {HWDEncodedVideoFrame{nullptr, 5, 64, 48, 0, nullptr, 0x1001},
                                   HWDEncodedVideoFrame{b.data(), 0, 64, 48, 0, nullptr, 0x1001},
                                   HWDEncodedVideoFrame{b.data(), 5, 0, 48, 0, nullptr, 0x1001},
                                   HWDEncodedVideoFrame{b.data(), 5, 64, 0, 0, nullptr, 0x1001}}) {
    // Null data with a length, a length of 0, width 0 and height 0 are refused one by one, on a
    // handle that is initialised, so the answer cannot come from the state check.
    EXPECT_EQ(HWD_DecodeFrame(handle_, &bad), HWD_ERR_PARAM);
  }
}

TEST_F(HwdApiTest, TheSlotLimitsAnswerTheirCodes) {
  ASSERT_EQ(Init(4), 0u);
  std::shared_ptr<HWDDecodedVideoFrame> pic;
  EXPECT_EQ(HWD_FetchDecodedFrame(handle_, &pic), HWD_ERR_EMPTY);  // nothing submitted
  // With the gate held no frame can finish, which makes the "in flight" answers below certain and
  // not a matter of timing.
  gate_->Hold();
  for (uint64_t t = 1; t <= 4; ++t) ASSERT_EQ(Submit(t), 0u) << t;
  EXPECT_EQ(HWD_FetchDecodedFrame(handle_, &pic), HWD_ERR_IN_DECODE);  // all in flight
  EXPECT_EQ(Submit(5), HWD_ERR_NO_SLOT);                               // four in flight
  uint8_t empty = 9;
  EXPECT_EQ(HWD_JudgeWhetherCacheIsEmpty(handle_, &empty), 0u);
  // Frames still in flight make the cache count as not empty, although there is nothing to fetch
  // yet.
  EXPECT_EQ(empty, 0);
  gate_->OpenAll();
  ASSERT_TRUE(Settled(4));
  EXPECT_EQ(Submit(5), HWD_ERR_NO_SLOT);  // four decoded, none fetched
  std::vector<std::shared_ptr<HWDDecodedVideoFrame>> held;
  for (uint64_t t = 1; t <= 4; ++t) {
    ASSERT_EQ(HWD_FetchDecodedFrame(handle_, &pic), 0u);
    EXPECT_EQ(pic->tag, t);  // in the order the decoder gave them
    EXPECT_EQ(pic->user, reinterpret_cast<void*>(t * 16));
    // NV12 takes one and a half bytes a pixel: 64 * 48 is 3072 for luma, plus 1536 for chroma,
    // 4608 in all.
    EXPECT_EQ(pic->length, 64u * 48 / 2 * 3);
    EXPECT_EQ(pic->width, 64u);
    EXPECT_EQ(pic->output_kind, HWD_RAW_NV12);
    held.push_back(pic);
  }
  EXPECT_EQ(HWD_JudgeWhetherCacheIsEmpty(handle_, &empty), 0u);
  EXPECT_EQ(empty, 1);                 // pictures held by the caller do not count
  EXPECT_EQ(Submit(5), HWD_ERR_HELD);  // four fetched, none returned
  EXPECT_EQ(HWD_FetchDecodedFrame(handle_, &pic), HWD_ERR_EMPTY);
  // The second return of the same picture must not free another slot, so three stay held of the
  // four.
  EXPECT_EQ(HWD_ReturnDecodedFrame(handle_, held[0]), 0u);
  EXPECT_EQ(HWD_ReturnDecodedFrame(handle_, held[0]), 0u);  // found nothing: still 0
  int f, d, h;
  Counts(&f, &d, &h);
  EXPECT_EQ(h, 3);
  // A picture can also be given back by its data pointer alone. Two slots are now free and two
  // held, so the next frame is accepted.
  EXPECT_EQ(HWD_ReturnYUVDecodedFrame(handle_, held[1]->data), 0u);
  EXPECT_EQ(Submit(5), 0u);
  ASSERT_TRUE(Settled(1));
  // Clears both kinds at once: the decoded picture nobody fetched and the two still held by the
  // caller.
  EXPECT_EQ(HWD_ReturnAllFrame(handle_), 0u);
  Counts(&f, &d, &h);
  EXPECT_EQ(d + h, 0);
  EXPECT_EQ(manager()->SlotCount(), 4u);
}

// Small pictures, and 1080p ones whose slots take several megabytes each.
TEST_F(HwdApiTest, PicturesAreTheDecoderPicturesWithoutRowPadding) {
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{64, 48}, {1920, 1080}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // The handle is made anew for each size because re-initialising keeps the old slots, and those
    // made for 64x48 could not take a 1080p picture.
    if (handle_ != nullptr) ASSERT_EQ(HWD_DestroyHandle(handle_), 0u);
    handle_ = nullptr;
    sent_key_ = false;
    ASSERT_EQ(Init(6, w, h), 0u);
    for (uint64_t t = 1; t <= 3; ++t) ASSERT_EQ(Submit(t, false, w, h), 0u);
    ASSERT_TRUE(Settled(3));
    for (uint64_t serial = 0; serial < 3; ++serial) {
      std::shared_ptr<HWDDecodedVideoFrame> pic;
      ASSERT_EQ(HWD_FetchDecodedFrame(handle_, &pic), 0u);
      ASSERT_EQ(pic->length, w * h * 3 / 2);
      for (uint32_t y = 0; y < h + h / 2; ++y) {
        const bool chroma = y >= h;
        const uint8_t want = static_cast<uint8_t>(serial + (chroma ? 1 + (y - h) : y));
        const uint8_t* row = pic->data + size_t{y} * w;
        ASSERT_EQ(std::vector<uint8_t>(row, row + w), std::vector<uint8_t>(w, want)) << "row " << y;
      }
      HWD_ReturnDecodedFrame(handle_, pic);
    }
  }
}

TEST_F(HwdApiTest, ADroppedFrameFreesItsSlotAndIsReported) {
  platform::HardwareDecoderKnobs k;
  k.drop_frame = 2;
  SetKnobs(k);
  ASSERT_EQ(Init(4), 0u);
  for (uint64_t t = 1; t <= 3; ++t) ASSERT_EQ(Submit(t), 0u);
  // Only two of the three frames become pictures; the third ends as a report.
  ASSERT_TRUE(Settled(2));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_.list[0].code, HWD_ERR_DECODE);
  EXPECT_EQ(reports_.list[0].tag, 2u);
  EXPECT_EQ(reports_.list[0].user, reinterpret_cast<void*>(32));
  std::shared_ptr<HWDDecodedVideoFrame> pic;
  ASSERT_EQ(HWD_FetchDecodedFrame(handle_, &pic), 0u);
  EXPECT_EQ(pic->tag, 1u);
  ASSERT_EQ(HWD_FetchDecodedFrame(handle_, &pic), 0u);
  EXPECT_EQ(pic->tag, 3u);
  // Two held, two free: the dropped frame's slot came back.
  EXPECT_EQ(Submit(4), 0u);
  EXPECT_EQ(Submit(5), 0u);
}

// Every frame ends in one report, whatever the platform says about it: a
// drop with the asynchronous bit, a failure status, a picture that cannot
// be locked. Otherwise its slot stays in flight and the pool runs dry.
TEST_F(HwdApiTest, EveryFrameEndsInOneReport) {
  platform::HardwareDecoderKnobs k;
  // Three different failures on three different frames, so that each report can be traced to its
  // tag.
  k.lock_fail_frame = 3;
  k.invalid_once = 5;
  k.drop_frame = 7;
  SetKnobs(k);
  ASSERT_EQ(Init(4), 0u);
  int accepted = 0;
  for (uint64_t t = 1; t <= 40; ++t) {
    uint32_t r;
    // A refused frame is offered again under the same tag until a slot comes free. Fetched
    // pictures are returned at once, so the pool cannot fill up with held ones, and when nothing
    // is ready the loop just spins until the worker moves on.
    while ((r = Submit(t)) == HWD_ERR_NO_SLOT) {
      std::shared_ptr<HWDDecodedVideoFrame> pic;
      if (HWD_FetchDecodedFrame(handle_, &pic) == 0) HWD_ReturnDecodedFrame(handle_, pic);
    }
    ASSERT_EQ(r, 0u) << t;
    ++accepted;
  }
  // Waits on the in-flight count alone, since it is a matter of timing how many decoded pictures
  // are still unfetched here.
  ASSERT_TRUE(WaitFor([&] {
    int f, d, h;
    Counts(&f, &d, &h);
    return f == 0;
  }));
  ASSERT_EQ(reports_.size(), 3u);
  std::set<uint64_t> tags;
  for (const auto& r : reports_.list) {
    EXPECT_EQ(r.code, HWD_ERR_DECODE);
    tags.insert(r.tag);
  }
  // Three reports with three distinct tags: none was reported twice and none was missed.
  EXPECT_EQ(tags, (std::set<uint64_t>{3, 5, 7}));
  EXPECT_EQ(accepted, 40);
}

// A session holds at most its ring of ten frames; beyond them the manager
// answers "no slot" and the caller fetches and tries again.
TEST_F(HwdApiTest, AtMostTenFramesAreInsideTheDecoder) {
  // Sixteen slots, so that the refusal of the eleventh frame comes from the ring and not from the
  // pool.
  ASSERT_EQ(Init(16), 0u);
  gate_->Hold();
  for (uint64_t t = 1; t <= 10; ++t) ASSERT_EQ(Submit(t), 0u) << t;
  EXPECT_EQ(Submit(11), HWD_ERR_NO_SLOT);
  gate_->OpenAll();
  ASSERT_TRUE(Settled(10));
  // Accepted while ten pictures still wait to be fetched: the ring limits only frames being
  // decoded, not finished ones.
  EXPECT_EQ(Submit(11), 0u);
  ASSERT_TRUE(Settled(11));
  for (uint64_t t = 1; t <= 11; ++t) {
    std::shared_ptr<HWDDecodedVideoFrame> pic;
    ASSERT_EQ(HWD_FetchDecodedFrame(handle_, &pic), 0u);
    EXPECT_EQ(pic->tag, t);
  }
  // A "no slot" answer is given to the caller directly and does not go through the error callback
  // as well.
  EXPECT_TRUE(reports_.list.empty());
}

// After a re-initialisation with another size the kept slots are smaller
// than the pictures: such a picture is dropped and reported, never handed
// out with a length beyond its buffer.
TEST_F(HwdApiTest, APictureThatDoesNotFitItsSlotIsDropped) {
  ASSERT_EQ(Init(4, 64, 48), 0u);
  // The capacity is unchanged, so the four slots stay as made for 64x48, 4608 bytes a picture,
  // while 128x96 needs 18432.
  ASSERT_EQ(Init(4, 128, 96), 0u);
  ASSERT_EQ(Submit(1), 0u);
  ASSERT_TRUE(WaitFor([&] { return reports_.size() == 1; }));
  EXPECT_EQ(reports_.list[0].code, HWD_ERR_DECODE);
  EXPECT_EQ(reports_.list[0].tag, 1u);
  std::shared_ptr<HWDDecodedVideoFrame> pic;
  // "Empty" and not "in decode" shows that the dropped frame's slot is no longer in flight.
  EXPECT_EQ(HWD_FetchDecodedFrame(handle_, &pic), HWD_ERR_EMPTY);
  EXPECT_EQ(manager()->SlotCount(), 4u);
}

TEST_F(HwdApiTest, ReinitialisationKeepsTheRemainingSlotsBuffers) {
  ASSERT_EQ(Init(4), 0u);
  std::vector<const uint8_t*> four = manager()->SlotBuffers();
  ASSERT_EQ(four.size(), 4u);
  ASSERT_EQ(Init(8), 0u);
  std::vector<const uint8_t*> eight = manager()->SlotBuffers();
  ASSERT_EQ(eight.size(), 8u);
  // Growing adds four slots beside the old ones, whose buffers keep their addresses.
  for (const uint8_t* b : four) EXPECT_NE(std::find(eight.begin(), eight.end(), b), eight.end());
  ASSERT_EQ(Init(5), 0u);
  std::vector<const uint8_t*> five = manager()->SlotBuffers();
  ASSERT_EQ(five.size(), 5u);
  // Shrinking keeps five of the eight buffers and allocates none; which five is left open.
  for (const uint8_t* b : five) EXPECT_NE(std::find(eight.begin(), eight.end(), b), eight.end());
  // The pool works at its new size.
  for (uint64_t t = 1; t <= 5; ++t) ASSERT_EQ(Submit(t), 0u);
  // Nothing has been fetched, so the sixth is refused whether the five before it are still in
  // flight or already decoded.
  EXPECT_EQ(Submit(6), HWD_ERR_NO_SLOT);
}

TEST_F(HwdApiTest, ResetEndsEveryFrameAndFreesEverySlot) {
  ASSERT_EQ(Init(6), 0u);
  for (uint64_t t = 1; t <= 4; ++t) ASSERT_EQ(Submit(t), 0u);
  ASSERT_TRUE(Settled(4));
  std::shared_ptr<HWDDecodedVideoFrame> pic;
  ASSERT_EQ(HWD_FetchDecodedFrame(handle_, &pic), 0u);
  // At this point three pictures are decoded and one is held by the caller; the reset has to free
  // both kinds.
  EXPECT_EQ(HWD_ResetDecoder(handle_), 0u);
  int f, d, h;
  Counts(&f, &d, &h);
  EXPECT_EQ(f + d + h, 0);
  EXPECT_EQ(HWD_ReturnDecodedFrame(handle_, pic), 0u);  // a picture from before: nothing
  // The session is made again by the next key frame.
  sent_key_ = false;
  EXPECT_EQ(Submit(9), 0u);
  ASSERT_TRUE(Settled(1));
}

TEST_F(HwdApiTest, DestroyingWithFramesInsideWaitsForThem) {
  platform::HardwareDecoderKnobs k;
  // The delay makes it likely that frames are still being decoded when the handle is destroyed.
  k.delay_ms = 5;
  SetKnobs(k);
  ASSERT_EQ(Init(6), 0u);
  for (uint64_t t = 1; t <= 6; ++t) ASSERT_EQ(Submit(t), 0u);
  EXPECT_EQ(HWD_DestroyHandle(handle_), 0u);  // ASan sees any callback after this
  // Keeps TearDown from destroying the handle a second time.
  handle_ = nullptr;
}

TEST_F(HwdApiTest, NoPlatformDecoderOrSessionAnswersCreationFailure) {
  for (int which = 0; which < 3; ++which) {
    platform::HardwareDecoderKnobs k;
    k.none = which == 0;
    k.fail_session = which == 1;
    k.fail_format = which == 2;
    SetKnobs(k);
    // The refused Submit of the pass before had already marked its key frame as sent; without this
    // the next pass would begin with a P frame.
    sent_key_ = false;
    // Initialising succeeds even with no decoder at hand, because the session is made only when a
    // key frame comes; the failure shows at Submit.
    ASSERT_EQ(Init(4), 0u);
    EXPECT_EQ(Submit(1), HWD_ERR_CREATE) << which;
    int f, d, h;
    Counts(&f, &d, &h);
    EXPECT_EQ(f, 0);  // the refused frame's slot is free again
  }
}

TEST_F(HwdApiTest, HostileFramesLeakNoSlot) {
  ASSERT_EQ(Init(4), 0u);
  uint32_t seed = 7;
  for (int i = 0; i < 300; ++i) {
    Bytes b = H264Key();
    // A fixed seed makes the run repeatable. The cut leaves at least one byte, so no frame is
    // refused merely for a length of 0.
    const size_t cut = 1 + (seed = seed * 1103515245 + 12345) % b.size();
    b.resize(cut);
    if (i % 3 == 0) b[(seed >> 8) % b.size()] ^= static_cast<uint8_t>(seed >> 16);
    HWDEncodedVideoFrame f{
        b.data(), static_cast<uint32_t>(b.size()), 64, 48, static_cast<uint64_t>(i),
        nullptr,  i % 2 ? 0x1001u : 0x1003u};
    const uint32_t r = HWD_DecodeFrame(handle_, &f);
    // Any answer is allowed here, and a refused frame is not sent again; emptying the pool just
    // lets later frames in.
    if (r == HWD_ERR_NO_SLOT) HWD_ReturnAllFrame(handle_);
    std::shared_ptr<HWDDecodedVideoFrame> pic;
    if (HWD_FetchDecodedFrame(handle_, &pic) == 0) HWD_ReturnDecodedFrame(handle_, pic);
  }
  // A slot whose frame never got its end would keep this count above 0 and make the wait fail.
  ASSERT_TRUE(WaitFor([&] {
    int f, d, h;
    Counts(&f, &d, &h);
    return f == 0;
  }));
  HWD_ReturnAllFrame(handle_);
  EXPECT_EQ(manager()->SlotCount(), 4u);
}

TEST(HwdResultMap, SmallCodesMapToApiCodes) {
  // Codes without a meaning of their own give 0, the same as success: 59 and 65 are mapped, but 60
  // between them gives 0. The table checks such gaps as well as the mapped values.
  const std::pair<uint32_t, uint32_t> table[] = {
      {0, 0},           {1, 0x80000001},  {2, 0x80000007},  {95, 0x80000007}, {3, 0x80000006},
      {4, 0x80000005},  {6, 0x80000005},  {5, 0x80000004},  {7, 0x80000004},  {50, 0x80000008},
      {59, 0x80000008}, {65, 0x80000009}, {67, 0x80000009}, {70, 0x8000000A}, {81, 0x8000000B},
      {83, 0x8000000B}, {84, 0x8000000C}, {85, 0x8000000B}, {88, 0x8000000B}, {89, 0x8000000D},
      {90, 0x8000000B}, {94, 0x8000000B}, {8, 0},           {49, 0},          {60, 0},
      {68, 0},          {71, 0},          {80, 0},          {96, 0},          {1000, 0}};
  for (const auto& [in, out] : table) EXPECT_EQ(HWD_MapResult(in), out) << in;
}

// The caller's decode thread submits and fetches, a display thread gives
// pictures back, the session's worker calls back: every picture comes once,
// in order.
TEST_F(HwdApiTest, SubmitFetchAndReturnOnThreeThreads) {
  ASSERT_EQ(Init(6), 0u);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<HWDDecodedVideoFrame>> shown;
  bool done = false;
  std::thread display([&] {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      cv.wait(l, [&] { return done || !shown.empty(); });
      // Leaves only once the queue is empty, so pictures queued before `done` was set are still
      // given back.
      if (shown.empty() && done) return;
      auto pic = shown.front();
      shown.erase(shown.begin());
      // The lock is let go during the return, so the decode thread can queue further pictures
      // meanwhile. The local `pic` keeps the picture alive after it has left the queue.
      l.unlock();
      HWD_ReturnYUVDecodedFrame(handle_, pic->data);
      l.lock();
    }
  });
  std::vector<uint64_t> got;
  // Called only on the test's own thread, so `got` needs no lock; `shown` is shared with the
  // display thread and does.
  auto fetch = [&] {
    std::shared_ptr<HWDDecodedVideoFrame> pic;
    if (HWD_FetchDecodedFrame(handle_, &pic) != 0) return false;
    got.push_back(pic->tag);
    std::lock_guard<std::mutex> l(m);
    shown.push_back(pic);
    cv.notify_one();
    return true;
  };
  // "Held" can come up here, unlike in the single-threaded loops, when the display thread lags
  // behind. A fetch may then find nothing, and the loop goes on until a picture is given back.
  for (uint64_t t = 1; t <= 300; ++t) {
    uint32_t r;
    while ((r = Submit(t)) == HWD_ERR_NO_SLOT || r == HWD_ERR_HELD) fetch();
    ASSERT_EQ(r, 0u);
    fetch();
  }
  // The condition does work itself: each poll fetches at most one more picture until 300 have
  // come.
  ASSERT_TRUE(WaitFor([&] {
    fetch();
    return got.size() == 300;
  }));
  {
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_one();
  }
  // The display thread uses the handle and these locals, so it must end before the test returns
  // and TearDown destroys the handle.
  display.join();
  // With exactly 300 entries, tag t at place t - 1 rules out losses, repeats and swaps together.
  for (uint64_t t = 1; t <= 300; ++t) ASSERT_EQ(got[t - 1], t);
}

}  // namespace
