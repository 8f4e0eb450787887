// The decode handle: creation and initialisation rules, the pool's size,
// the decode call's results, B reordering, errors and re-creation, with
// the fakes behind it; the wrappers of the real codecs on small streams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "h264_wm_writer.h"
#include "mpeg4_writer.h"
#include "mpeg_decoders.h"
#include "svac_slice_writer.h"
#include "svac_writer.h"
#include "svacdec.h"
#include "swd_api.h"
#include "swd_fakes.h"
#include "swd_manager.h"

namespace qv::swd {
namespace {

using testing::FakeConfig;
using testing::ScopedFakes;

struct Errors {
  std::vector<int32_t> codes;
  static void Callback(tagSWDDecodeErrorInfor* info, void* user) {
    static_cast<Errors*>(user)->codes.push_back(info->error_code);
  }
};

class Handle {
 public:
  explicit Handle(int32_t codec) { EXPECT_EQ(SWD_CreateHandle(&h_, codec, 3), SWD_OK); }
  ~Handle() {
    if (h_ != nullptr) {
      EXPECT_EQ(SWD_DestroyHandle(h_), SWD_OK);
    }
  }
  void* get() const { return h_; }
  void Destroy() {
    EXPECT_EQ(SWD_DestroyHandle(h_), SWD_OK);
    h_ = nullptr;
  }
  CSWDDecodeNodeManage* pool() const { return CSWDManager::From(h_)->pool(); }

  // Probes an I-frame of the fakes and initialises.
  int32_t Init(uint32_t threads = 1, uint32_t count = 2, int32_t low_memory = 0,
               uint32_t conceal = 0) {
    std::vector<uint8_t> probe = {testing::kFakePicture, 0, 0, 0, 1, 2};
    tagSWDDecodeParam f{};
    f.frame_type = SWD_FRAME_I;
    f.data = probe.data();
    f.length = static_cast<uint32_t>(probe.size());
    tagSWDVideoInfor info{};
    EXPECT_EQ(SWD_CheckSpecData(h_, &f, &info), SWD_OK);
    param_ = {};
    param_.thread_count = threads;
    param_.width = 64;
    param_.height = 48;
    param_.picture_count = count;
    param_.conceal_mode = conceal;
    param_.error_callback = Errors::Callback;
    param_.user = &errors_;
    return SWD_InitDecoder(h_, &param_, low_memory);
  }

  // Feeds one frame whose first byte is `kind` and second `id`; the picture
  // that came out (its id), or -1.
  int Decode(int32_t type, uint8_t kind, uint8_t id, int32_t stamp, int32_t* result = nullptr,
             int32_t wait = 0) {
    uint8_t bytes[8] = {kind, id, 0, 0, 0, 1, 0x65, 0};
    tagSWDDecodeParam f{};
    f.frame_type = type;
    f.data = bytes;
    f.length = sizeof(bytes);
    f.time_stamp = stamp;
    f.frame_number = id;
    f.wait_time = wait;
    tagVDecodeOutInfor out{};
    const int32_t r = SWD_DecodeFrame(h_, &f, &out);
    if (result != nullptr) *result = r;
    return Take(out);
  }
  int Drain(int32_t length = 0, int32_t* result = nullptr) {
    tagVDecodeOutInfor out{};
    out.picture_length = length;
    const int32_t r = SWD_DecodeFrame(h_, nullptr, &out);
    if (result != nullptr) *result = r;
    return Take(out);
  }
  int Take(const tagVDecodeOutInfor& out) {
    if (out.picture == nullptr) return -1;
    held_.push_back(out.picture);
    return out.picture[1];
  }
  void ReturnAll() {
    for (uint8_t* p : held_) EXPECT_EQ(SWD_ReturnYUVBuf(h_, p), SWD_OK);
    held_.clear();
  }
  tagSWDInitParam param_{};
  Errors errors_;
  std::vector<uint8_t*> held_;

 private:
  void* h_ = nullptr;
};

TEST(SwdHandle, CreationRefusesUnknownCodesAndCallsRefuseNonHandles) {
  void* h = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(SWD_CreateHandle(&h, 9, 0), SWD_E_CREATE);
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(SWD_GetVersion(), 0x10000002u);
  EXPECT_EQ(SWD_DecodeFrame(nullptr, nullptr, nullptr), SWD_E_HANDLE);
  uint32_t not_a_handle[16] = {};
  EXPECT_EQ(SWD_Reset(not_a_handle), SWD_E_HANDLE);
  Handle avc(SWD_CODEC_H264);
  EXPECT_EQ(SWD_SetCheckMultiSliceFlag(avc.get(), 1), SWD_E_UNSUPPORTED);
  EXPECT_EQ(SWD_DecodeFrame(avc.get(), nullptr, nullptr), SWD_E_PARAM);
}

TEST(SwdHandle, ThreadCountsOutsideOneToNineAreRefusedAndNineBecomesOne) {
  ScopedFakes fakes;
  for (uint32_t t : {0u, 10u}) {
    Handle h(SWD_CODEC_H264);
    EXPECT_EQ(h.Init(t), SWD_E_PARAM) << t;
  }
  Handle h(SWD_CODEC_H264);
  ASSERT_EQ(h.Init(9), SWD_OK);
  EXPECT_EQ(h.param_.thread_count, 1u);
  EXPECT_EQ(h.param_.width, 64u);
  EXPECT_EQ(h.param_.height, 48u);
  EXPECT_EQ(h.param_.extra_bytes, 16u);
}

TEST(SwdHandle, PictureCountsFollowReferencesThreadsAndMemory) {
  struct Case {
    int32_t codec;
    uint32_t refs, threads, requested;
    int32_t low_memory;
    uint32_t pictures;
  };
  const Case cases[] = {
      {SWD_CODEC_H264, 4, 1, 2, 0, 7},         // 2 < 4 + 2: 4 + 3
      {SWD_CODEC_LEGACY_H264, 1, 1, 2, 0, 5},  // 5 is not below 1 + 2
      {SWD_CODEC_H264, 4, 4, 2, 0, 9},         // 4 + 4 + 1
      {SWD_CODEC_H264, 4, 4, 2, 1, 9},         // low memory: 4 + 1 + 4
      {SWD_CODEC_H264, 1, 1, 2, 1, 3},         // low memory: 1 + 1 + 1
      {SWD_CODEC_H264, 1, 1, 12, 0, 12},       // the request wins
  };
  for (const Case& c : cases) {
    FakeConfig cfg;
    cfg.refs = c.refs;
    ScopedFakes fakes(cfg);
    Handle h(c.codec);
    ASSERT_EQ(h.Init(c.threads, c.requested, c.low_memory), SWD_OK);
    EXPECT_EQ(h.pool()->picture_count(), c.pictures) << c.codec << " " << c.refs;
    EXPECT_EQ(h.param_.ref_count, c.refs);
  }
}

TEST(SwdHandle, ASecondInitKeepsTheBuffersAndRefusesALargerPicture) {
  ScopedFakes fakes;
  Handle h(SWD_CODEC_MJPEG);
  ASSERT_EQ(h.Init(), SWD_OK);
  const uint32_t size = h.pool()->buffer_size();
  const uint32_t count = h.pool()->picture_count();
  tagSWDInitParam again = h.param_;
  again.picture_count = 20;
  ASSERT_EQ(SWD_InitDecoder(h.get(), &again, 0), SWD_OK);
  EXPECT_EQ(h.pool()->picture_count(), count);
  EXPECT_EQ(h.pool()->buffer_size(), size);
  // The probed size stays the handle's; a hostile or larger one never
  // meets buffers made for a smaller picture.
  for (uint32_t side : {8193u, 0u}) {
    Handle fresh(SWD_CODEC_H264);
    tagSWDInitParam p{};
    p.thread_count = 1;
    p.width = side;
    p.height = 64;
    EXPECT_EQ(SWD_InitDecoder(fresh.get(), &p, 0), SWD_E_PARAM) << side;
  }
  Handle avc(SWD_CODEC_H264);
  ASSERT_EQ(avc.Init(), SWD_OK);
  tagSWDInitParam larger = avc.param_;
  larger.width = 128;
  EXPECT_EQ(SWD_InitDecoder(avc.get(), &larger, 0), SWD_E_PARAM);
}

TEST(SwdHandle, NoFreeBufferGivesFourOrSix) {
  ScopedFakes fakes;
  Handle h(SWD_CODEC_MJPEG);
  ASSERT_EQ(h.Init(1, 3), SWD_OK);
  ASSERT_EQ(h.pool()->picture_count(), 3u);
  int32_t r;
  EXPECT_EQ(h.Decode(SWD_FRAME_I, testing::kFakePicture, 1, 0), 1);
  EXPECT_EQ(h.Decode(SWD_FRAME_I, testing::kFakePicture, 2, 0), 2);
  EXPECT_EQ(h.Decode(SWD_FRAME_I, testing::kFakePicture, 3, 0), 3);
  EXPECT_EQ(h.Decode(SWD_FRAME_I, testing::kFakePicture, 4, 0, &r), -1);
  EXPECT_EQ(r, SWD_NEED_BUFFER);
  // One handed out, decoded ones waiting: take them first.
  EXPECT_EQ(SWD_ReturnYUVBuf(h.get(), h.held_[1]), SWD_OK);
  EXPECT_EQ(SWD_ReturnYUVBuf(h.get(), h.held_[2]), SWD_OK);
  h.held_.resize(1);
  uint8_t bytes[8] = {testing::kFakePicture, 9, 0, 0, 0, 1, 0, 0};
  tagSWDDecodeParam f{};
  f.frame_type = SWD_FRAME_I;
  f.data = bytes;
  f.length = 8;
  tagVDecodeOutInfor out{};
  // Decoded pictures pile up when the caller does not take them.
  SWD_DATA_NODE* n = nullptr;
  ASSERT_EQ(h.pool()->GetSpareNode(&n), SWD_OK);
  n->frame_type = SWD_FRAME_I;
  ASSERT_EQ(h.pool()->InputDataNode(n->picture), SWD_OK);
  SWD_DATA_NODE* m = nullptr;
  ASSERT_EQ(h.pool()->GetSpareNode(&m), SWD_OK);
  ASSERT_EQ(h.pool()->InputDataNode(m->picture), SWD_OK);
  EXPECT_EQ(SWD_DecodeFrame(h.get(), &f, &out), SWD_TAKE_PICTURES);
  EXPECT_EQ(out.picture, nullptr);
  h.ReturnAll();
  EXPECT_EQ(SWD_ReturnAllData(h.get()), SWD_OK);
}

TEST(SwdHandle, ErrorsWaitForTheNextIFrameAndReCreateTheDecoder) {
  // The asynchronous road (code 256) re-creates its decoder; the default
  // road (code 4) keeps the library's code as the state and resumes.
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    FakeConfig cfg;
    cfg.async = async;
    ScopedFakes fakes(cfg);
    Handle h(async ? SWD_CODEC_H264 : SWD_CODEC_MJPEG);
    ASSERT_EQ(h.Init(), SWD_OK);
    const int32_t code = async ? 2 : SWD_E_STREAM;
    const std::vector<int32_t> reported =
        async ? std::vector<int32_t>{2} : std::vector<int32_t>{SWD_E_STREAM, SWD_E_STREAM};
    EXPECT_EQ(h.Decode(SWD_FRAME_I, testing::kFakePicture, 1, 0, nullptr, -1), 1);
    int32_t r;
    EXPECT_EQ(h.Decode(SWD_FRAME_P, testing::kFakeRefused, 2, 1, &r, -1), -1);
    EXPECT_EQ(r, SWD_OK);
    EXPECT_EQ(h.errors_.codes, reported);
    EXPECT_EQ(CSWDManager::From(h.get())->state(), code);
    EXPECT_EQ(h.Decode(SWD_FRAME_P, testing::kFakePicture, 3, 2, nullptr, -1), -1);
    EXPECT_EQ(h.Drain(), -1);
    EXPECT_EQ(h.Decode(SWD_FRAME_I, testing::kFakePicture, 4, 3, nullptr, -1), 4);
    EXPECT_EQ(CSWDManager::From(h.get())->state(), 0);
    if (async) {
      // A picture failing in the callback: the same road.
      EXPECT_EQ(h.Decode(SWD_FRAME_P, testing::kFakeFailed, 5, 4, nullptr, -1), -1);
      EXPECT_EQ(h.errors_.codes, (std::vector<int32_t>{2, 2}));
      EXPECT_EQ(h.Decode(SWD_FRAME_P, testing::kFakePicture, 6, 5, nullptr, -1), -1);
      EXPECT_EQ(h.Decode(SWD_FRAME_I, testing::kFakePicture, 7, 6, nullptr, -1), 7);
    }
    h.ReturnAll();
    EXPECT_EQ(SWD_Reset(h.get()), SWD_OK);
    // Nothing is lost: every picture is spare again.
    EXPECT_EQ(h.pool()->SpareCount() + h.pool()->ReferenceCount(),
              static_cast<int32_t>(h.pool()->picture_count()));
  }
}

TEST(SwdHandle, ConcealedPicturesComeOutAndAreReported) {
  FakeConfig cfg;
  cfg.async = true;
  ScopedFakes fakes(cfg);
  Handle h(SWD_CODEC_H264);
  ASSERT_EQ(h.Init(1, 2, 0, 1), SWD_OK);
  EXPECT_EQ(h.Decode(SWD_FRAME_I, testing::kFakeConcealed, 1, 0, nullptr, -1), 1);
  EXPECT_EQ(h.errors_.codes, std::vector<int32_t>{5});
  EXPECT_EQ(CSWDManager::From(h.get())->state(), 0);
}

TEST(SwdHandle, BFramesAddSixBuffersOnceAndReorderByTimeStamp) {
  // A stream whose parameter sets allow reordering is held back from its
  // first picture; one that does not learns it at the first B-frame, after
  // its first P picture already left. The same on the asynchronous path and
  // on the default one, whose decoders give pictures in decoding order.
  for (const bool async : {true, false})
    for (bool may_reorder : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "async " << async << " may reorder " << may_reorder);
      FakeConfig cfg;
      cfg.async = async;
      cfg.may_reorder = may_reorder;
      ScopedFakes fakes(cfg);
      Handle h(async ? SWD_CODEC_H264 : SWD_CODEC_MPEG2);
      ASSERT_EQ(h.Init(), SWD_OK);
      const uint32_t base = h.pool()->picture_count();
      int32_t r;
      EXPECT_EQ(h.Drain(-1, &r), -1);
      EXPECT_EQ(r, may_reorder ? SWD_E_NO_PICTURE : SWD_E_STATE);
      std::vector<int> order;
      auto feed = [&](int32_t type, uint8_t id, int32_t stamp) {
        const int got = h.Decode(type, testing::kFakePicture, id, stamp, nullptr, -1);
        if (got >= 0) order.push_back(got);
        h.ReturnAll();
      };
      feed(SWD_FRAME_I, 0, 0);
      feed(SWD_FRAME_P, 3, 120);
      feed(SWD_FRAME_B, 1, 40);
      EXPECT_EQ(h.pool()->picture_count(), base + 6);
      feed(SWD_FRAME_B, 2, 80);
      feed(SWD_FRAME_P, 6, 240);
      feed(SWD_FRAME_B, 4, 160);
      feed(SWD_FRAME_B, 5, 200);
      EXPECT_EQ(h.pool()->picture_count(), base + 6);
      // Later B-frames do not wait for their pictures: the decoder finishes
      // first, then the drain takes what is held back.
      ASSERT_EQ(SWD_OperateDecodeThreads(h.get()), async ? SWD_OK : SWD_E_UNSUPPORTED);
      for (;;) {
        int got = h.Drain();
        if (got < 0) got = h.Drain(-1);
        if (got < 0) break;
        order.push_back(got);
        h.ReturnAll();
      }
      EXPECT_EQ(order, may_reorder ? (std::vector<int>{0, 1, 2, 3, 4, 5, 6})
                                   : (std::vector<int>{0, 3, 1, 2, 4, 5, 6}));
      EXPECT_EQ(h.Drain(-1, &r), -1);
      EXPECT_EQ(r, SWD_E_NO_PICTURE);
      ASSERT_EQ(SWD_Reset(h.get()), SWD_OK);
      EXPECT_EQ(h.Drain(-1, &r), -1);
      EXPECT_EQ(r, may_reorder ? SWD_E_NO_PICTURE : SWD_E_STATE);
      // Only a new count clears the marker: the next B-frame adds six more.
      ASSERT_EQ(SWD_ChangeMaxYUVCount(h.get(), base + 6, 1), SWD_OK);
      feed(SWD_FRAME_B, 9, 1000);
      EXPECT_EQ(h.pool()->picture_count(), base + 12);
    }
}

TEST(SwdHandle, BufferRequestsAreAnsweredOnlyWithPicturesNobodyHolds) {
  FakeConfig cfg;
  cfg.async = true;
  cfg.holds = 2;
  ScopedFakes fakes(cfg);
  Handle h(SWD_CODEC_H264);
  ASSERT_EQ(h.Init(1, 4), SWD_OK);
  ASSERT_EQ(h.pool()->picture_count(), 4u);
  // Two references held; the third frame's request frees the oldest.
  EXPECT_EQ(h.Decode(SWD_FRAME_I, testing::kFakePicture, 1, 0, nullptr, -1), 1);
  EXPECT_EQ(h.Decode(SWD_FRAME_P, testing::kFakePicture, 2, 1, nullptr, -1), 2);
  uint8_t* first = h.held_[0];
  h.ReturnAll();  // both still referenced: they wait in the reference list
  EXPECT_EQ(h.pool()->ReferenceCount(), 2);
  EXPECT_EQ(h.Decode(SWD_FRAME_P, testing::kFakeRequest, 3, 2, nullptr, -1), 3);
  EXPECT_EQ(testing::g_fake_requests, 1);
  EXPECT_EQ(testing::g_fake_answer, first);
  h.ReturnAll();
  // The lent picture is neither spare nor handed out until it comes back.
  EXPECT_EQ(h.pool()->SpareCount() + h.pool()->ReferenceCount(), 3);
  // A release-only report frees it again; then the pool is whole.
  EXPECT_EQ(h.Decode(SWD_FRAME_P, testing::kFakeReleaseOnly, 4, 3, nullptr, -1), 4);
  EXPECT_EQ(h.Decode(SWD_FRAME_P, testing::kFakePicture, 5, 4, nullptr, -1), 5);
  h.ReturnAll();
  ASSERT_EQ(SWD_Reset(h.get()), SWD_OK);
  EXPECT_EQ(h.pool()->SpareCount() + h.pool()->ReferenceCount(), 4);
  EXPECT_EQ(SWD_OperateDecodeThreads(h.get()), SWD_OK);
  int32_t ended = 0;
  EXPECT_EQ(SWD_JudgeDecEnd(h.get(), &ended), SWD_OK);
  EXPECT_EQ(ended, 1);
}

TEST(SwdHandle, AGarbageProbeKeepsThePreviousInformation) {
  ScopedFakes fakes;
  Handle h(SWD_CODEC_MJPEG);
  ASSERT_EQ(h.Init(), SWD_OK);
  uint8_t garbage[16];
  memset(garbage, 0xFF, sizeof(garbage));
  tagSWDDecodeParam f{};
  f.data = garbage;
  f.length = sizeof(garbage);
  tagSWDVideoInfor info{};
  EXPECT_EQ(SWD_CheckSpecData(h.get(), &f, &info), SWD_OK);
  EXPECT_EQ(info.width, 64u);
  EXPECT_EQ(info.height, 48u);
  EXPECT_EQ(SWD_CheckSpecData(h.get(), nullptr, &info), SWD_E_PARAM);
}

TEST(SwdHandle, AProbedSideAbove8192IsRefusedAndKeepsThePreviousInformation) {
  void* h = nullptr;
  ASSERT_EQ(SWD_CreateHandle(&h, SWD_CODEC_H264, 0), SWD_OK);
  for (const auto& [mbs, accepted] : {std::pair{512, true}, std::pair{513, false}}) {
    SCOPED_TRACE(mbs);
    h264test::SpsFields sps;
    sps.width_mbs = mbs;  // 8192 and 8208 samples
    sps.height_map_units = 4;
    std::vector<uint8_t> bytes = h264test::BuildSps(sps);
    tagSWDDecodeParam f{};
    f.frame_type = SWD_FRAME_I;
    f.data = bytes.data();
    f.length = static_cast<uint32_t>(bytes.size());
    tagSWDVideoInfor info{};
    // A refused probe answers 0 with the information it had.
    const int32_t r = SWD_CheckSpecData(h, &f, &info);
    EXPECT_TRUE(accepted ? r >= 0 : r == SWD_OK) << r;
    EXPECT_EQ(info.width, 8192u);
    EXPECT_EQ(info.height, 64u);
  }
  EXPECT_EQ(SWD_DestroyHandle(h), SWD_OK);
}

// A pool of three where a frame gets SWD_TAKE_PICTURES after a wait: nothing spare, one decoded
// picture held back for order, one in decode and one handed out (returned).
uint8_t* HoldEveryPicture(Handle& h) {
  CSWDDecodeNodeManage* pool = h.pool();
  EXPECT_EQ(pool->picture_count(), 3u);
  pool->SetBReordering();
  SWD_DATA_NODE* out = nullptr;
  SWD_DATA_NODE* held = nullptr;
  SWD_DATA_NODE* busy = nullptr;
  SWD_DATA_NODE* got = nullptr;
  EXPECT_EQ(pool->GetSpareNode(&out), SWD_OK);
  out->frame_type = SWD_FRAME_I;
  EXPECT_EQ(pool->InputDataNode(out->picture), SWD_OK);
  EXPECT_EQ(pool->GetBFrameDataNode(&got), SWD_OK);
  EXPECT_EQ(got, out);
  EXPECT_EQ(pool->GetSpareNode(&held), SWD_OK);
  held->frame_type = SWD_FRAME_I;
  EXPECT_EQ(pool->InputDataNode(held->picture), SWD_OK);
  EXPECT_EQ(pool->GetSpareNode(&busy), SWD_OK);
  EXPECT_EQ(pool->InDecodeNode(busy), SWD_OK);
  EXPECT_EQ(pool->SpareCount(), 0);
  EXPECT_FALSE(pool->PictureReady());
  return out->picture;
}

// Feeds a frame on another thread and, once the handle counts it waiting for pictures, runs
// `meanwhile`; false when the frame's call ended without being seen waiting (its wait is bounded,
// so this ends).
bool WhileAFrameWaits(void* handle, const std::function<void()>& meanwhile) {
  CSWDManager* m = CSWDManager::From(handle);
  std::atomic<bool> done{false};
  int32_t r = 0;
  std::thread caller([&] {
    uint8_t bytes[8] = {testing::kFakePicture, 9, 0, 0, 0, 1, 0x65, 0};
    tagSWDDecodeParam f{};
    f.frame_type = SWD_FRAME_I;
    f.data = bytes;
    f.length = sizeof(bytes);
    tagVDecodeOutInfor out{};
    r = SWD_DecodeFrame(handle, &f, &out);
    done = true;
  });
  bool seen = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!seen && !done.load() && std::chrono::steady_clock::now() < give_up) {
    seen = m->waiters() != 0;
    if (!seen) std::this_thread::yield();
  }
  if (seen) meanwhile();
  caller.join();
  EXPECT_EQ(r, SWD_TAKE_PICTURES);
  return seen;
}

// A frame told to take pictures waits (20 ms at most) with the API lock let go: another call on
// the handle made meanwhile ends while it still waits. On a loaded machine the wait may be over
// before the other call runs, so this is tried until it happens; with the lock held during the
// wait it never can.
TEST(SwdHandle, ACallerWaitingForPicturesDoesNotHoldTheHandle) {
  ScopedFakes fakes;
  Handle h(SWD_CODEC_MJPEG);
  ASSERT_EQ(h.Init(1, 3), SWD_OK);
  HoldEveryPicture(h);
  CSWDManager* m = CSWDManager::From(h.get());
  bool overlapped = false;
  for (int attempt = 0; attempt < 300 && !overlapped; ++attempt) {
    WhileAFrameWaits(h.get(), [&] {
      EXPECT_EQ(SWD_SetSVCFlag(h.get(), 0), SWD_OK);
      overlapped = m->waiters() != 0;
    });
  }
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(m->waiters(), 0);
}

// The handle destroyed while a caller waits for pictures outlives the wait (the address
// sanitizer judges; a freed handle is not touched on every round, so there are several).
TEST(SwdHandle, ADestroyedHandleLetsItsWaitingCallerGoFirst) {
  ScopedFakes fakes;
  int destroyed_in_wait = 0;
  for (int attempt = 0; attempt < 3000 && destroyed_in_wait < 150; ++attempt) {
    Handle h(SWD_CODEC_MJPEG);
    ASSERT_EQ(h.Init(1, 3), SWD_OK);
    HoldEveryPicture(h);
    if (WhileAFrameWaits(h.get(), [&] { h.Destroy(); })) ++destroyed_in_wait;
  }
  EXPECT_EQ(destroyed_in_wait, 150);
}

// Pictures decoded or handed back are counted for a waiting caller only while one waits.
TEST(SwdHandle, PoolChangesAreCountedOnlyWhileACallerWaits) {
  {
    FakeConfig cfg;
    cfg.async = true;
    ScopedFakes fakes(cfg);
    Handle h(SWD_CODEC_H264);
    ASSERT_EQ(h.Init(), SWD_OK);
    for (uint8_t id = 1; id <= 4; ++id) {
      EXPECT_EQ(h.Decode(SWD_FRAME_I, testing::kFakePicture, id, id, nullptr, -1), id);
      h.ReturnAll();
    }
    EXPECT_EQ(CSWDManager::From(h.get())->pool_changes(), 0u);
  }
  ScopedFakes fakes;
  bool counted = false;
  for (int attempt = 0; attempt < 300 && !counted; ++attempt) {
    Handle h(SWD_CODEC_MJPEG);
    ASSERT_EQ(h.Init(1, 3), SWD_OK);
    uint8_t* out = HoldEveryPicture(h);
    CSWDManager* m = CSWDManager::From(h.get());
    WhileAFrameWaits(h.get(), [&] {
      EXPECT_EQ(SWD_ReturnYUVBuf(h.get(), out), SWD_OK);
      counted = m->pool_changes() == 1;
    });
  }
  EXPECT_TRUE(counted);
}

TEST(SwdHandle, SvcFlagAndDebugCallsAnswerZero) {
  ScopedFakes fakes;
  Handle h(SWD_CODEC_H264);
  ASSERT_EQ(h.Init(), SWD_OK);
  EXPECT_EQ(SWD_SetSVCFlag(h.get(), 1), SWD_OK);
  EXPECT_EQ(SWD_OpenDebugInfor(h.get(), 1), SWD_OK);
  EXPECT_EQ(SWD_OperateDecodeThreads(h.get()), SWD_E_UNSUPPORTED);
}

// The real H.264 wrapper: a picture whose watermark block is "VUZA" with 14
// payload bytes reaches the caller as those 14 bytes.
TEST(SwdWrappers, H264WatermarkPayloadWithoutItsHead) {
  h264test::WmPictureFields wf;
  std::vector<uint8_t> payload(14);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  wf.bytes = h264test::WmBlock("VUZA", payload);
  ASSERT_EQ(wf.bytes.size(), 20u);
  std::vector<uint8_t> au = h264test::WmPicture(wf);
  Handle h(SWD_CODEC_H264);
  tagSWDDecodeParam f{};
  f.frame_type = SWD_FRAME_I;
  f.data = au.data();
  f.length = static_cast<uint32_t>(au.size());
  f.wait_time = -1;
  tagSWDVideoInfor info{};
  ASSERT_EQ(SWD_CheckSpecData(h.get(), &f, &info), SWD_OK);
  ASSERT_EQ(info.width, 128u);
  tagSWDInitParam p{};
  p.thread_count = 1;
  p.width = info.width;
  p.height = info.height;
  ASSERT_EQ(SWD_InitDecoder(h.get(), &p, 0), SWD_OK);
  tagVDecodeOutInfor out{};
  ASSERT_EQ(SWD_DecodeFrame(h.get(), &f, &out), SWD_OK);
  ASSERT_NE(out.picture, nullptr);
  ASSERT_EQ(out.watermark_length, 14u);
  EXPECT_EQ(std::vector<uint8_t>(out.watermark, out.watermark + 14), payload);
  EXPECT_EQ(SWD_ReturnYUVBuf(h.get(), out.picture), SWD_OK);
}

TEST(SwdWrappers, FactoryAndThreadOperations) {
  CVDecodeManager m(0);
  EXPECT_EQ(m.CreateDecodeManage(9), SWD_E_PARAM);
  EXPECT_FALSE(m.has_decoder());
  EXPECT_EQ(m.DecodeOneFrame(nullptr, nullptr, nullptr), SWD_E_STATE);
  ASSERT_EQ(m.CreateDecodeManage(SWD_CODEC_LEGACY_H264), SWD_OK);
  for (int op : {0, 1, 2}) EXPECT_EQ(m.OperateDecodeThreads(op), SWD_E_UNSUPPORTED);
  EXPECT_EQ(m.SetCheckMultiSliceFlag(true), SWD_E_UNSUPPORTED);
  ASSERT_EQ(m.CreateDecodeManage(SWD_CODEC_H264), SWD_OK);
  EXPECT_EQ(m.OperateDecodeThreads(0), SWD_E_STATE);  // no instance yet
  tagSWDInitParam p{};
  p.thread_count = 2;
  p.width = 128;
  p.height = 96;
  p.ref_count = 1;
  ASSERT_EQ(m.InitDecodeManage(&p, nullptr, nullptr), SWD_OK);
  EXPECT_EQ(m.OperateDecodeThreads(2), SWD_E_UNSUPPORTED);
  EXPECT_EQ(m.OperateDecodeThreads(0), SWD_OK);
  _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ out{};
  int32_t pictures = 0;
  _ZQ_VDEC_DECODE_PROC_INFO_STR_ in{};
  EXPECT_EQ(m.DecodeOneFrame(&in, &out, &pictures), SWD_E_PARAM);
}

TEST(SwdWrappers, MpegProbesAndThreadOperations) {
  for (int32_t code : {SWD_CODEC_MPEG2, SWD_CODEC_MPEG4}) {
    CVDecodeManager m(0);
    ASSERT_EQ(m.CreateDecodeManage(code), SWD_OK);
    for (int op : {0, 1, 2}) EXPECT_EQ(m.OperateDecodeThreads(op), SWD_E_UNSUPPORTED);
    EXPECT_EQ(m.SetCheckMultiSliceFlag(true), SWD_E_UNSUPPORTED);
  }
  // MPEG-2: the probe succeeds and leaves the caller's information alone.
  {
    CVDecodeManager m(0);
    ASSERT_EQ(m.CreateDecodeManage(SWD_CODEC_MPEG2), SWD_OK);
    std::vector<uint8_t> shdr = {0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
    tagSWDDecodeParam f{};
    f.data = shdr.data();
    f.length = static_cast<uint32_t>(shdr.size());
    tagSWDVideoInfor info{}, before{};
    info.width = 7;
    info.interlaced = 1;
    info.crop_bottom = 3;
    before = info;
    EXPECT_EQ(m.CheckSpecData(&f, &info), 0);
    EXPECT_EQ(memcmp(&info, &before, sizeof info), 0);
  }
  // MPEG-4: the interlaced flag of the last VOL, kept by frames without one.
  CVDecodeManager m(0);
  ASSERT_EQ(m.CreateDecodeManage(SWD_CODEC_MPEG4), SWD_OK);
  auto probe = [&](std::vector<uint8_t> bytes, uint32_t caller_flag, int32_t* result) {
    tagSWDDecodeParam f{};
    f.data = bytes.data();
    f.length = static_cast<uint32_t>(bytes.size());
    tagSWDVideoInfor info{};
    info.interlaced = caller_flag;
    *result = m.CheckSpecData(&f, &info);
    return info.interlaced;
  };
  auto with_vol = [](int interlaced, int shape = 0) {
    mpeg4_test::VolParams p;
    p.interlaced = interlaced;
    p.shape = shape;
    std::vector<uint8_t> v = mpeg4_test::VosAndVo();
    const std::vector<uint8_t> vol = mpeg4_test::Vol(p);
    v.insert(v.end(), vol.begin(), vol.end());
    const uint8_t vop[] = {0, 0, 1, 0xB6, 0x10, 0x00, 0x00};
    v.insert(v.end(), vop, vop + sizeof vop);
    return v;
  };
  const std::vector<uint8_t> no_vol = {0, 0, 1, 0xB6, 0x50, 0x00, 0x00, 0x00};
  int32_t r = -1;
  EXPECT_EQ(probe(with_vol(1), 0, &r), 1u);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(probe(no_vol, 0, &r), 1u);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(probe(with_vol(0), 1, &r), 0u);
  EXPECT_EQ(probe(no_vol, 1, &r), 0u);
  // A VOL the decoder cannot read fails the probe.
  probe(with_vol(1, 2), 0, &r);
  EXPECT_EQ(r, SWD_E_STREAM);
  EXPECT_EQ(probe({0, 0, 1, 0xB6}, 0, &r), 0u);
  EXPECT_EQ(r, SWD_E_PARAM);
}

TEST(SwdWrappers, LowDelayFlagsOfMpegHeaders) {
  // MPEG-2 sequence extension: id 1, then low_delay is the top bit of byte 5.
  const std::vector<uint8_t> seq = {0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
  auto m2 = [&](uint8_t byte5, bool picture_first) {
    std::vector<uint8_t> v = seq;
    if (picture_first) v.insert(v.end(), {0, 0, 1, 0x00, 0x00, 0x0F});
    v.insert(v.end(), {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, byte5, 0x00});
    return MpegTwoLowDelay(v.data(), static_cast<uint32_t>(v.size()));
  };
  EXPECT_EQ(m2(0x80, false), 1);
  EXPECT_EQ(m2(0x00, false), 0);
  EXPECT_EQ(m2(0x80, true), -1);  // after the picture: not this frame's sequence
  EXPECT_EQ(MpegTwoLowDelay(seq.data(), static_cast<uint32_t>(seq.size())), -1);  // MPEG-1
  auto m4 = [](int low_delay) {
    mpeg4_test::VolParams p;
    p.low_delay = low_delay;
    const std::vector<uint8_t> v = mpeg4_test::Vol(p);
    return MpegFourLowDelay(v.data(), static_cast<uint32_t>(v.size()));
  };
  EXPECT_EQ(m4(1), 1);
  EXPECT_EQ(m4(0), 0);
  EXPECT_EQ(m4(-1), 1);  // a simple object has no B-VOPs
  const uint8_t truncated[] = {0, 0, 1, 0x20, 0x00};
  EXPECT_EQ(MpegFourLowDelay(truncated, sizeof truncated), -1);
}

TEST(SwdWrappers, SvacProbeCropsAndLayerFlag) {
  CVDecodeManager m(0);
  ASSERT_EQ(m.CreateDecodeManage(SWD_CODEC_SVAC), SWD_OK);
  for (int op : {0, 1, 2}) EXPECT_EQ(m.OperateDecodeThreads(op), SWD_E_UNSUPPORTED);
  auto probe = [&](const std::vector<uint8_t>& bytes, tagSWDVideoInfor* info) {
    std::vector<uint8_t> copy = bytes;
    tagSWDDecodeParam f{};
    f.data = copy.data();
    f.length = static_cast<uint32_t>(copy.size());
    *info = {};
    info->interlaced = 5;  // the probe writes every field
    return m.CheckSpecData(&f, info);
  };
  auto sequence = [](int width_mbs, int height_mbs, int two_layer) {
    svac_test::Sequence s;
    s.width_mbs = width_mbs;
    s.height_mbs = height_mbs;
    s.two_layer = two_layer;
    return svac_test::Unit(7, svac_test::SequencePayload(s));
  };
  struct Case {
    int width_mbs, height_mbs, two_layer;
    int32_t result;
    uint32_t width, height, crop;
  };
  const Case cases[] = {
      {120, 68, 0, 0, 1920, 1088, 8}, {80, 46, 0, 0, 1280, 736, 16},
      {45, 36, 0, 0, 720, 576, 16},  // no rule for 576: the previous crop stays
      {20, 16, 0, 0, 320, 256, 16},   {60, 34, 1, 1, 1920, 1088, 8},
      {60, 34, 1, 0, 1920, 1088, 8},  {120, 68, 0, 1, 1920, 1088, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width_mbs << "x" << c.height_mbs << " " << c.two_layer);
    tagSWDVideoInfor info{};
    EXPECT_EQ(probe(sequence(c.width_mbs, c.height_mbs, c.two_layer), &info), c.result);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.crop_bottom, c.crop);
    EXPECT_EQ(info.interlaced, 0u);
  }
  // Without a sequence header the last one's values stand.
  tagSWDVideoInfor info{};
  EXPECT_EQ(probe({0, 0, 0, 1, 0x08, 0x11, 0x22, 0x80}, &info), 0);
  EXPECT_EQ(info.width, 1920u);
  EXPECT_EQ(info.crop_bottom, 8u);
  EXPECT_EQ(probe({0, 0, 1, 0x1C}, &info), SWD_E_PARAM);
  // An instance for a probed size; an access unit without a picture fails.
  tagSWDInitParam p{};
  p.width = 64;
  p.height = 48;
  ASSERT_EQ(m.InitDecodeManage(&p, nullptr, nullptr), SWD_OK);
  std::vector<uint8_t> au = sequence(4, 3, 0);
  std::vector<uint8_t> picture(64 * 48 * 3 / 2 + 128);
  uint8_t* aligned = picture.data() + (128 - reinterpret_cast<uintptr_t>(picture.data()) % 128);
  _ZQ_VDEC_DECODE_PROC_INFO_STR_ in{};
  in.stream = au.data();
  in.stream_length = static_cast<uint32_t>(au.size());
  in.picture = aligned;
  in.picture_length = 64 * 48 * 3 / 2;
  _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ out{};
  int32_t pictures = -1;
  EXPECT_EQ(m.DecodeOneFrame(&in, &out, &pictures), SWD_E_STREAM);
  EXPECT_EQ(pictures, 0);
}

// Code 6 on writer streams in both entropy modes (an IDR picture and two P
// pictures, 64x256 so the probe crops 16 lines): every picture equals
// SVAC_DecodeOneFrame's alone, Y then Cr then Cb in the pool buffer.
TEST(SwdWrappers, SvacPicturesEqualTheDecodersAlone) {
  for (const bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic);
    constexpr int kMbw = 4, kMbh = 16, kW = 64, kH = 256, kN = kMbw * kMbh;
    svac_test::Sequence seq;
    seq.width_mbs = kMbw;
    seq.height_mbs = kMbh;
    svac_test::Pps pps;
    pps.arithmetic = arithmetic;
    std::vector<std::vector<uint8_t>> aus(3);
    aus[0] = svac_test::Unit(7, svac_test::SequencePayload(seq));
    svac_test::Append(&aus[0], svac_test::Unit(8, svac_test::PpsPayload(pps)));
    uint32_t seed = 1;
    auto pick = [&](int k) {
      seed = seed * 1103515245u + 12345u;
      return int((seed >> 16) % uint32_t(k));
    };
    svac_test::SliceData intra;
    intra.mbh = kMbh;
    intra.arithmetic = arithmetic;
    for (int a = 0; a < kN; ++a) {
      svac_test::Mb m;
      m.modes.assign(4, {1, 0});
      m.cbp = pick(64);
      for (int b = 0; b < 6; ++b) {
        if ((m.cbp & 1 << b) != 0) m.blocks.push_back({{1 + pick(20), pick(3)}, {-1, pick(9)}});
      }
      intra.mbs.push_back(m);
    }
    svac_test::SliceHeader h;
    h.slice_type = 2;
    svac_test::Append(&aus[0], svac_test::Unit(2, svac_test::SlicePayload(h, intra)));
    for (int k = 1; k <= 2; ++k) {
      svac_test::SliceData p;
      p.mbh = kMbh;
      p.p_loop = true;
      p.arithmetic = arithmetic;
      for (int a = 0; a < kN; ++a) {
        svac_test::Mb m;
        m.skip = pick(3) == 0;
        if (!m.skip) {
          m.p_type = 2;
          m.mvd = {{pick(17) - 8, pick(17) - 8}};
        }
        p.mbs.push_back(m);
      }
      svac_test::SliceHeader ph;
      ph.idr = false;
      ph.slice_type = 0;
      ph.distance = k;
      aus[size_t(k)] = svac_test::Unit(1, svac_test::SlicePayload(ph, p));
    }

    // The decoder alone.
    int32_t two = 0;
    SVAC_DECODER_PARAM dp{};
    dp.width = kW;
    dp.height = kH;
    dp.two_layer = &two;
    ASSERT_EQ(SVAC_GetDecoderMemSize(&dp), SVAC_OK);
    std::vector<uint8_t> block(size_t(dp.size));
    dp.buffer = block.data();
    void* alone = nullptr;
    ASSERT_EQ(SVAC_CreateDecoder(&dp, &alone), SVAC_OK);
    constexpr size_t kL = size_t(kW) * kH;
    std::vector<uint8_t> want_mem(kL * 3 / 2 + 128);
    uint8_t* want = want_mem.data() + (128 - reinterpret_cast<uintptr_t>(want_mem.data()) % 128);

    CVDecodeManager m(0);
    ASSERT_EQ(m.CreateDecodeManage(SWD_CODEC_SVAC), SWD_OK);
    std::vector<uint8_t> first = aus[0];
    tagSWDDecodeParam f{};
    f.data = first.data();
    f.length = static_cast<uint32_t>(first.size());
    tagSWDVideoInfor info{};
    ASSERT_EQ(m.CheckSpecData(&f, &info), 0);
    EXPECT_EQ(info.width, uint32_t(kW));
    EXPECT_EQ(info.height, uint32_t(kH));
    EXPECT_EQ(info.crop_bottom, 16u);
    tagSWDInitParam ip{};
    ip.width = info.width;
    ip.height = info.height;
    ASSERT_EQ(m.InitDecodeManage(&ip, nullptr, nullptr), SWD_OK);
    std::vector<uint8_t> pic_mem(kL * 3 / 2 + 128);
    uint8_t* pic = pic_mem.data() + (128 - reinterpret_cast<uintptr_t>(pic_mem.data()) % 128);
    for (size_t i = 0; i < aus.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<uint8_t> a = aus[i], b = aus[i];
      SVAC_DECODE_FRAME_PARAM fp{};
      fp.y = want;
      fp.cb = want + kL * 5 / 4;  // the pool's order: Y, Cr, Cb
      fp.cr = want + kL;
      fp.stream = b.data();
      fp.stream_length = int32_t(b.size());
      ASSERT_EQ(SVAC_DecodeOneFrame(alone, &fp, nullptr), SVAC_OK);
      _ZQ_VDEC_DECODE_PROC_INFO_STR_ in{};
      in.stream = a.data();
      in.stream_length = static_cast<uint32_t>(a.size());
      in.picture = pic;
      in.picture_length = kL * 3 / 2;
      _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ out{};
      int32_t pictures = -1;
      ASSERT_EQ(m.DecodeOneFrame(&in, &out, &pictures), SWD_OK);
      EXPECT_EQ(pictures, 1);
      EXPECT_TRUE(std::equal(pic, pic + kL * 3 / 2, want));
    }
  }
}

}  // namespace
}  // namespace qv::swd
