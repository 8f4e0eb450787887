// The handle: muxers kept per stream id, what reaches a muxer when it is
// created, the stored key, and the checks of the C API.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "imux_manager.h"
#include "mux_test_util.h"

namespace {

using namespace qv::mux::testing;

// Records what the handle tells it.
struct Log {
  std::vector<std::string> calls;
  int created = 0;
};
// FakeFactory takes no context argument, so the muxers it makes reach the running test's log
// through this pointer, which the Handle constructor sets.
Log* g_log = nullptr;

class FakeMuxer : public IBaseInterface {
 public:
  explicit FakeMuxer(uint32_t target) : target_(target) {}
  uint32_t InputData(MX_INPUT_PARAM* p, uint8_t*, uint32_t length) override {
    // Both targets are noted, the one the muxer was created for and the one in the frame, so a
    // test can tell when they differ.
    Note("input " + std::to_string(target_) + " " + std::to_string(p->target_type) + " " +
         std::to_string(length));
    return IMUX_OK;
  }
  uint32_t OutputData(MX_OUTPUT_PARAM* p, uint8_t** data, uint32_t* length) override {
    *data = reinterpret_cast<uint8_t*>(&target_);
    *length = 4;
    p->data_type = target_;
    return IMUX_OK;
  }
  uint32_t SetStreamEnd() override {
    Note("end " + std::to_string(target_));
    // The refusal is deliberate: StreamEndReachesEveryMuxer checks that the manager goes on to the
    // next muxer and still reports success.
    return IMUX_E_UNSUPPORTED;
  }
  uint32_t OutputIndex(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t UpdateFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_UNSUPPORTED; }
  uint32_t SetEncryptKey(uint8_t* key, uint32_t length) override {
    Note("key " + std::to_string(length) + " " + std::to_string(key[0]));
    // Only target 2 plays a muxer with encryption; the others refuse the key, which lets the tests
    // see what the manager does with a refusal.
    return target_ == 2 ? IMUX_OK : IMUX_E_UNSUPPORTED;
  }
  uint32_t FMP4PackType(MX_FMP4_PACK_PARA* p) override {
    Note("fmp4 " + std::to_string(p->segment_index) + " " + std::to_string(p->fragment_rule));
    return IMUX_OK;
  }
  uint32_t RegisterDetailCallBack(MX_DETAIL_CALLBACK cb, void*) override {
    Note(cb == nullptr ? "callback null" : "callback set");
    return IMUX_OK;
  }
  uint32_t EnableCapacity(int32_t code, void* arg) override {
    Note("capacity " + std::to_string(code) + (arg == nullptr ? "" : " arg"));
    // Refused for every code, yet frames still get through, so the manager does not treat this
    // result as a failure to create the muxer.
    return IMUX_E_UNSUPPORTED;
  }

 private:
  void Note(const std::string& s) { g_log->calls.push_back(s); }
  uint32_t target_;
};

uint32_t FakeFactory(uint32_t target, IBaseInterface** muxer) {
  // Target 6 stands for a failed creation: no muxer is handed back and the count stays as it was.
  if (target == 6) return IMUX_E_MEMORY;
  ++g_log->created;
  *muxer = new FakeMuxer(target);
  return IMUX_OK;
}

class Handle : public ::testing::Test {
 protected:
  Handle() { g_log = &log_; }
  uint32_t In(uint32_t stream_id, uint32_t target, uint32_t length = 10) {
    MX_INPUT_PARAM p = Desc(target);
    p.stream_id = stream_id;
    Bytes frame(length, 1);
    return manager_.InputData(&p, frame.data(), length);
  }
  // Declared before manager_ and so destroyed after it; the log outlives the manager and whatever
  // its destructor does to the muxers.
  Log log_;
  CIMuxManager manager_{FakeFactory};
};

TEST_F(Handle, EightStreamIdsAndNoNinth) {
  for (uint32_t id = 0; id < 8; ++id) EXPECT_EQ(In(100 + id, 1), IMUX_OK);
  // A ninth id is refused rather than pushing out an old one, and the refusal also clears the
  // current muxer. The eight known ids go on working without a new creation.
  EXPECT_EQ(In(200, 1), IMUX_E_MEMORY);
  EXPECT_EQ(manager_.current(), nullptr);
  for (uint32_t id = 0; id < 8; ++id) EXPECT_EQ(In(100 + id, 1), IMUX_OK);
  EXPECT_EQ(log_.created, 8);
}

TEST_F(Handle, AKnownStreamIdKeepsItsMuxerWhateverTheTarget) {
  EXPECT_EQ(In(5, 7), IMUX_OK);
  EXPECT_EQ(In(5, 1), IMUX_OK);
  // 99 would be refused for a new stream id, but for a known one the target is not checked: the
  // muxer made for 7 gets the frame with 99 still in it.
  EXPECT_EQ(In(5, 99), IMUX_OK);
  EXPECT_EQ(log_.created, 1);
  EXPECT_EQ(log_.calls.back(), "input 7 99 10");
}

TEST_F(Handle, RefusedTargetsLeaveTheSlotFree) {
  // FakeFactory would create a muxer for 0 or 15, so these two refusals come from the manager,
  // before the factory is asked.
  EXPECT_EQ(In(1, 0), IMUX_E_UNSUPPORTED);
  EXPECT_EQ(In(1, 15), IMUX_E_UNSUPPORTED);
  EXPECT_EQ(In(1, 6), IMUX_E_MEMORY);
  // Eight other stream ids still find room.
  for (uint32_t id = 10; id < 18; ++id) EXPECT_EQ(In(id, 1), IMUX_OK);
  // All slots are taken and id 1 is unknown, yet the answer is the argument error, so the length
  // is checked before a slot is looked for.
  EXPECT_EQ(In(1, 1, 0), IMUX_E_ARGUMENT);
}

TEST_F(Handle, NewMuxersGetTheStoredSettingsOldOnesDoNot) {
  manager_.EnableCapacity(7);
  EXPECT_EQ(In(1, 12), IMUX_OK);
  // The settings arrive before the first frame. The fmp4 call shows up for target 12 and not for
  // target 5 below, and both its values are zero because none were set.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"capacity 7", "callback null", "fmp4 0 0",
                                                  "input 12 12 10"}));
  log_.calls.clear();
  manager_.EnableCapacity(5);
  // Stream 1 has its muxer already, so the new capacity 5 never reaches it; only its frame is
  // logged.
  EXPECT_EQ(In(1, 12), IMUX_OK);
  EXPECT_EQ(In(2, 5), IMUX_OK);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"input 12 12 10", "capacity 5", "callback null",
                                                  "input 5 5 10"}));
}

TEST_F(Handle, AStoredKeyGoesToTheMuxerBeforeEveryFrame) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  // Only 16, 24 and 32 bytes pass, the AES key sizes; the lengths tried here include both
  // neighbours of 16 and of 32.
  for (uint32_t length : {0u, 1u, 15u, 17u, 20u, 31u, 33u}) {
    EXPECT_EQ(manager_.SetEncryptKey(key, length), IMUX_E_ARGUMENT) << length;
  }
  EXPECT_EQ(In(1, 1), IMUX_OK);  // no key stored yet
  // Each accepted key replaces the one before, so the 32-byte key is the one in force afterwards.
  for (uint32_t length : {16u, 24u, 32u}) EXPECT_EQ(manager_.SetEncryptKey(key, length), IMUX_OK);
  log_.calls.clear();
  // A muxer without encryption refuses every frame; one with it muxes.
  EXPECT_EQ(In(1, 1), IMUX_E_UNSUPPORTED);
  EXPECT_EQ(In(2, 2), IMUX_OK);
  // The first byte, 0xA0, is logged as 160. This muxer was created before the key was stored and
  // still gets it, unlike the capacity, which is passed on only at creation.
  EXPECT_EQ(log_.calls[0], "key 32 160");
  EXPECT_EQ(log_.calls.back(), "input 2 2 10");
}

TEST_F(Handle, StreamEndReachesEveryMuxer) {
  In(1, 1);
  In(2, 7);
  log_.calls.clear();
  EXPECT_EQ(manager_.SetStreamEnd(), IMUX_OK);
  // The end goes to both muxers, not just the current one, in the order they were created.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"end 1", "end 7"}));
}

TEST(ImuxApi, ArgumentChecksInOrder) {
  void* h = IMUX_CreateHandle();
  ASSERT_NE(h, nullptr);
  MX_INPUT_PARAM p = Desc(1);
  MX_OUTPUT_PARAM op{};
  Bytes frame(10, 0);
  MX_DATA_INFO d{frame.data(), 10};
  EXPECT_EQ(IMUX_InputData(h, nullptr, &d), IMUX_E_ARGUMENT);
  EXPECT_EQ(IMUX_InputData(h, &p, nullptr), IMUX_E_ARGUMENT);
  // With valid arguments a null handle is a state error, not an argument error.
  EXPECT_EQ(IMUX_InputData(nullptr, &p, &d), IMUX_E_STATE);
  MX_DATA_INFO empty{nullptr, 10};
  EXPECT_EQ(IMUX_InputData(h, &p, &empty), IMUX_E_ARGUMENT);
  empty = {frame.data(), 0};
  EXPECT_EQ(IMUX_InputData(h, &p, &empty), IMUX_E_ARGUMENT);
  // Nothing was ever muxed: no current muxer.
  EXPECT_EQ(IMUX_OutputData(h, &op, &d), IMUX_E_STATE);
  EXPECT_EQ(IMUX_OutputIndex(h, &d), IMUX_E_STATE);
  EXPECT_EQ(IMUX_UpdateFileHeader(h, &d), IMUX_E_STATE);
  // There is still no current muxer, but the null parameter is reported first.
  EXPECT_EQ(IMUX_OutputData(h, nullptr, &d), IMUX_E_ARGUMENT);
  EXPECT_EQ(IMUX_OutputData(nullptr, &op, &d), IMUX_E_STATE);
  EXPECT_EQ(IMUX_OutputIndex(h, nullptr), IMUX_E_ARGUMENT);
  EXPECT_EQ(IMUX_SetStreamEnd(nullptr), IMUX_E_STATE);
  // With no muxer at all, ending the stream has nothing to do and succeeds.
  EXPECT_EQ(IMUX_SetStreamEnd(h), IMUX_OK);
  EXPECT_EQ(IMUX_EnableCapacity(nullptr, 7, nullptr), IMUX_E_STATE);
  EXPECT_EQ(IMUX_EnableCapacity(h, 7, nullptr), IMUX_OK);
  // 33 bytes, so that the array really is as long as the longest length passed with it.
  uint8_t key[33] = {};
  EXPECT_EQ(IMUX_SetEncryptKey(h, nullptr, 16), IMUX_E_ARGUMENT);
  EXPECT_EQ(IMUX_SetEncryptKey(h, key, 0), IMUX_E_ARGUMENT);
  EXPECT_EQ(IMUX_SetEncryptKey(nullptr, key, 16), IMUX_E_STATE);
  EXPECT_EQ(IMUX_SetEncryptKey(h, key, 33), IMUX_E_ARGUMENT);
  EXPECT_EQ(IMUX_SetEncryptKey(h, key, -16), IMUX_E_ARGUMENT);
  // A target type past the last is refused.
  p.target_type = IMUX_TARGET_MAX + 1;
  EXPECT_EQ(IMUX_InputData(h, &p, &d), IMUX_E_UNSUPPORTED);
  IMUX_DestroyHandle(h);
  IMUX_DestroyHandle(nullptr);
}

TEST(ImuxApi, AStoredKeyRefusesEveryFrameOfTheStreamMuxers) {
  void* h = IMUX_CreateHandle();
  uint8_t key[16] = {1};
  ASSERT_EQ(IMUX_SetEncryptKey(h, key, 16), IMUX_OK);
  for (uint32_t target : {1u, 3u, 7u}) {
    MX_INPUT_PARAM p = Desc(target);
    // Each target needs its own stream id; with a shared one the first muxer would be kept and the
    // other two targets never tried.
    p.stream_id = target;
    EXPECT_EQ(Feed(h, &p, Nal(0x65, 100)), IMUX_E_UNSUPPORTED) << target;
  }
  IMUX_DestroyHandle(h);
}

}  // namespace
