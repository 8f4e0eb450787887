// The handle API: the handle check and the pointer checks, the special
// members and fixed answers, the helpers of the decode and output modules,
// and the live-handle registry of safe handles.
#include "mp_api.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "manager_test_util.h"
#include "safe_handle_manager.h"

namespace {

// The cast is needed because 0x80000001 does not fit a signed int, while the API returns its codes
// as int. A null or unmarked handle gives this code, and so does a creation whose initialisation
// fails.
constexpr int kBadHandle = static_cast<int>(0x80000001);

// Runs two tables of calls against a null handle and a block marked 0x55. The two expected codes
// differ, so the tables also pin which check comes first: pointers and the value ranges listed in
// the second table, then the handle.
TEST(HandleApi, NullAndForeignHandlesAndPointerChecks) {
  // A block whose first byte is not the marker, as a destroyed manager's
  // reused memory would be.
  alignas(8) uint8_t foreign[64] = {0x55};
  for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(foreign)}) {
    uint32_t u = 0;
    int i = 0;
    uint16_t v = 0;
    // The arguments here must pass the checks that precede the handle check, or a different code
    // comes back: rotate effect 3 belongs here, 4 in the second table. MP_Pause(h, 2) fits too,
    // because its argument is judged after the handle; on a valid handle the same call gives
    // MP_E_PARAMETER. The lambdas capture by reference, so the table is rebuilt for each handle.
    const std::vector<std::pair<const char*, std::function<int()>>> bad = {
        {"Play", [&] { return MP_Play(h); }},
        {"Stop", [&] { return MP_Stop(h); }},
        {"Close", [&] { return MP_Close(h); }},
        {"SetPlaySpeed", [&] { return MP_SetPlaySpeed(h, 2); }},
        {"SetSyncGroup", [&] { return MP_SetSyncGroup(h, 0); }},
        {"SetBufferValue", [&] { return MP_SetBufferValue(h, 2, 6, 0); }},
        {"GetBufferValue", [&] { return MP_GetBufferValue(h, 2, &u, 0); }},
        {"GetVolume", [&] { return MP_GetVolume(h, &v); }},
        {"GetPlaySpeed", [&] { return MP_GetPlaySpeed(h, &i); }},
        {"Pause", [&] { return MP_Pause(h, 2); }},
        {"SetRotateEffect 3", [&] { return MP_SetRotateEffect(h, 3); }},
        {"GetDecodeStatus", [&] { return MP_GetDecodeStatus(h, &i); }},
        {"SetRefValue", [&] { return MP_SetRefValue(h, foreign, 4); }},
        {"FrameBackward", [&] { return MP_FrameBackward(h); }},
        {"DestroyHandle", [&] { return MP_DestroyHandle(h); }},
    };
    for (const auto& [name, call] : bad) EXPECT_EQ(call(), kBadHandle) << name;
    // A null checked pointer is refused before the handle is looked at.
    const std::vector<std::pair<const char*, std::function<int()>>> nulls = {
        {"GetBufferValue", [&] { return MP_GetBufferValue(h, 2, nullptr, 0); }},
        {"SetStreamMode", [&] { return MP_SetStreamMode(h, nullptr); }},
        {"GetStreamMode", [&] { return MP_GetStreamMode(h, nullptr); }},
        {"GetMediaInfo", [&] { return MP_GetMediaInfo(h, nullptr); }},
        {"GetVolume", [&] { return MP_GetVolume(h, nullptr); }},
        {"OpenStreamAdvanced", [&] { return MP_OpenStreamAdvanced(h, 1, nullptr); }},
        {"GetPlaySpeed", [&] { return MP_GetPlaySpeed(h, nullptr); }},
        {"GetCurrentFrameInfo", [&] { return MP_GetCurrentFrameInfo(h, nullptr, 0); }},
        {"GetDecryptKey", [&] { return MP_GetDecryptKey(h, nullptr); }},
        {"GetVideoEffect", [&] { return MP_GetVideoEffect(h, 0, nullptr, 0, 0); }},
        {"OpenStream", [&] { return MP_OpenStream(h, nullptr); }},
        {"InputData", [&] { return MP_InputData(h, nullptr, 0); }},
        {"SetDecryptKey", [&] { return MP_SetDecryptKey(h, nullptr, 0); }},
        {"GetSystemTime", [&] { return MP_GetSystemTime(h, nullptr); }},
        {"GetTimerType", [&] { return MP_GetTimerType(h, nullptr); }},
        {"GetRefValue", [&] { return MP_GetRefValue(h, foreign, nullptr); }},
        {"SetRefValue length 0", [&] { return MP_SetRefValue(h, foreign, 0); }},
        {"SetFlipEffect 2", [&] { return MP_SetFlipEffect(h, 2, true); }},
        {"SetRotateEffect 4", [&] { return MP_SetRotateEffect(h, 4); }},
    };
    for (const auto& [name, call] : nulls) EXPECT_EQ(call(), MP_E_PARAMETER) << name;
    // These three answers do not depend on the handle: a bad one gives neither kBadHandle nor, for
    // the null times, MP_E_PARAMETER.
    EXPECT_EQ(MP_GetSupplementaryTimeZone(h), 0x0FFFFFFF);
    EXPECT_EQ(MP_CalculateFiletimeByGolbeTime(h, nullptr, nullptr), 0);
    EXPECT_EQ(MP_OpenURL(h, "rtsp://x"), MP_E_SUPPORT);
  }
  EXPECT_EQ(MP_CreateHandle(nullptr, 1, 0), MP_E_PARAMETER);
  EXPECT_EQ(MP_GetSdkVersion(), 0x04011008u);
  EXPECT_STREQ(MP_GetSdkBuildInfo(), "iOS_PbkCtl_Build20230620160000");
}

// Takes one handle of each kind from creation through opening to destruction. The order of calls
// matters, since most expectations depend on the state reached so far.
TEST(HandleApi, ValidHandlesReachTheManager) {
  for (int kind : {0, 1}) {
    void* h = nullptr;
    ASSERT_EQ(MP_CreateHandle(&h, kind, 2), MP_NOERROR);
    ASSERT_NE(h, nullptr);
    // This is the marker byte that the foreign block, with its 0x55, lacks.
    EXPECT_EQ(*static_cast<uint8_t*>(h), 0xAA);
    // The handle is still closed, so a state check would answer 0x80000005 as it does for argument
    // 1 below. MP_E_PARAMETER shows that the argument is judged before the state.
    EXPECT_EQ(MP_Pause(h, 2), MP_E_PARAMETER);
    EXPECT_EQ(MP_Pause(h, 1), static_cast<int>(0x80000005)) << "closed";
    EXPECT_EQ(MP_SetRotateEffect(h, 3), MP_NOERROR);
    EXPECT_EQ(MP_GetSupplementaryTimeZone(h), 0xFFFFFFF);
    EXPECT_EQ(MP_OpenURL(h, "x"), MP_E_SUPPORT);
    // Preset to a value other than 0, so that a write of 0 by the call would show.
    int decode = 7;
    EXPECT_EQ(MP_GetDecodeStatus(h, &decode), MP_NOERROR);
    EXPECT_EQ(decode, 7) << "the output is not written";
    uint8_t ref[4] = {};
    EXPECT_EQ(MP_SetRefValue(h, ref, 4), MP_E_NO_PROXY) << "no source proxy yet";
    const std::vector<uint8_t> head = mp_test::Header(3, 0x100, 0);
    // The mode has to be set while the handle is closed; once a stream is open, setting it is
    // refused with 0x80000005.
    _MP_STREAM_PARA_ para{1, 0};
    ASSERT_EQ(MP_SetStreamMode(h, &para), MP_NOERROR);
    _MP_STREAM_DATA_ open{0, 40, const_cast<uint8_t*>(head.data())};
    ASSERT_EQ(MP_OpenStream(h, &open), MP_NOERROR);
    EXPECT_EQ(open.nLength, 40u) << "the caller's record is not changed";
    EXPECT_EQ(MP_SetPlayPosition(h, 1, _MP_POS_INFO_{}), static_cast<int>(0x80000005))
        << "opened, not playing";
    _MP_SYSTEM_TIME_ t{};
    EXPECT_EQ(MP_GetSystemTime(h, &t), static_cast<int>(0x80000005)) << "nothing shown";
    // A stream that was opened but never played cannot be stopped, yet Close accepts it without a
    // Stop.
    EXPECT_EQ(MP_Stop(h), static_cast<int>(0x80000005));
    EXPECT_EQ(MP_Close(h), MP_NOERROR);
    EXPECT_EQ(MP_DestroyHandle(h), MP_NOERROR);
  }
}

TEST(HandleApi, ModuleHelpers) {
  // The two sets of codes overlap in value but not in meaning, so a code must be converted exactly
  // once: 0x80000004 becomes 0x80000003, and converting that again would give 0x8000000B. Success
  // is 1 on the input side and 0 on the output side, while an input of 0 is an error.
  struct {
    uint32_t in, out;
  } codes[] = {{1, 0},
               {0, 0x8000000B},
               {0x80000001, 0x80000001},
               {0x80000002, 0x80000004},
               {0x80000003, 0x8000000B},
               {0x80000004, 0x80000003},
               {0x80000005, 0x80000005},
               {0x80000006, 0x80000008},
               {0x80000007, 0x80000019},
               {0x80000008, 0x8000000B},
               {0x8000000C, 0x8000000B},
               {0x8000000D, 0x80000004},
               {0x80000012, 0x80000004},
               {0x80000013, 0x8000000B}};
  for (const auto& c : codes) EXPECT_EQ(CommonSwitchSRCode(c.in), c.out) << std::hex << c.in;
  // Placement and correction decide the effect together: correction 0x100 gives 4 with placement 1
  // but 1 with placement 4.
  struct {
    int placement, correction, effect;
  } effects[] = {{3, 0x300, 5},  {2, 0x101, 1},  {0, 0x700, 0}, {4, 0x100, 1}, {1, 0x100, 4},
                 {1, 0xA00, 19}, {2, 0x800, 16}, {3, 0xC00, 1}, {3, 0xD00, 1}, {1, 0, 1}};
  for (const auto& e : effects) {
    EXPECT_EQ(CommonConvertSREffect(e.placement, e.correction), e.effect)
        << e.placement << " " << std::hex << e.correction;
  }
  // The mapping is no fixed offset: 0x101 gives 2, 0x10A gives 13 and 0x112 gives 19. The value
  // just past that, 0x113, gives 0.
  EXPECT_EQ(CommonSwitchVRToSREffect(0x101), 2);
  EXPECT_EQ(CommonSwitchVRToSREffect(0x10A), 13);
  EXPECT_EQ(CommonSwitchVRToSREffect(0x112), 19);
  EXPECT_EQ(CommonSwitchVRToSREffect(0x113), 0);

  // mkstemp writes the chosen name over the X's, so this must be a writable array. The file it
  // creates is removed at once: only the unique name is wanted, and the check below needs the file
  // to be absent.
  char path[] = "/tmp/qv_mp_write.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(path);
  FILE* f = nullptr;
  // Ending with no file open succeeds and leaves f null.
  EXPECT_EQ(WriteFile(f, path, nullptr, 0, 0), 0);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(WriteFile(f, path, "abc", 0, 1), 0);
  EXPECT_EQ(f, nullptr) << "a length of 0 neither opens nor writes";
  EXPECT_NE(access(path, F_OK), 0);
  // The first write with a length opens the file and f carries it to the next call, so "de" lands
  // after "abc".
  EXPECT_EQ(WriteFile(f, path, "abc", 3, 1), 0);
  EXPECT_EQ(WriteFile(f, path, "de", 2, 1), 0);
  // This call closes the file and resets f. It must come before the read below, or bytes still
  // buffered in f could be missing.
  EXPECT_EQ(WriteFile(f, path, nullptr, 0, 0), 0);
  EXPECT_EQ(f, nullptr);
  FILE* r = fopen(path, "rb");
  ASSERT_NE(r, nullptr);
  // Eight zeroed bytes for five read, so the text is terminated for the string comparison.
  char got[8] = {};
  EXPECT_EQ(fread(got, 1, sizeof got, r), 5u);
  fclose(r);
  EXPECT_STREQ(got, "abcde");
  unlink(path);
}

TEST(HandleApi, PtzToWindow) {
  void* h = nullptr;
  ASSERT_EQ(MP_CreateHandle(&h, 1, 0), MP_NOERROR);
  tagFECParam param{};
  param.nPlaceAndCorrect = 0x101;
  ASSERT_EQ(MP_FEC_SetParam(h, 2, &param), MP_NOERROR);
  float x = 0, y = 0;
  const tagPTZParam a{0.3f, 0.3f};
  // Start and end PTZ are the same, so no movement is asked for, yet x comes back as 0.899 and not
  // 0.9.
  ASSERT_EQ(MP_FEC_PTZ2Window(h, 2, {0.9f, 0.5f}, a, a, &x, &y), MP_NOERROR);
  EXPECT_FLOAT_EQ(x, 0.899f);
  EXPECT_FLOAT_EQ(y, 0.5f);
  // The centre is refused although both coordinates lie in range; 1.5 in the next call is refused
  // as well.
  EXPECT_EQ(MP_FEC_PTZ2Window(h, 2, {0.5f, 0.5f}, a, a, &x, &y), MP_E_PARAMETER) << "the centre";
  EXPECT_EQ(MP_FEC_PTZ2Window(h, 2, {1.5f, 0.5f}, a, a, &x, &y), MP_E_PARAMETER);
  EXPECT_EQ(MP_FEC_PTZ2Window(h, 2, {0.9f, 0.5f}, a, a, nullptr, &y), MP_E_PARAMETER);
  EXPECT_EQ(MP_FEC_PTZ2Window(h, 40, {0.9f, 0.5f}, a, a, &x, &y), 1281) << "the renderer's code";
  // Polar form: a point on the right at radius 0.3, no movement.
  param.nPlaceAndCorrect = 0x202;
  ASSERT_EQ(MP_FEC_SetParam(h, 2, &param), MP_NOERROR);
  // The point is 0.8 - 0.5 = 0.3 from the centre, which matches the radius in a, so it maps back
  // onto itself within rounding.
  ASSERT_EQ(MP_FEC_PTZ2Window(h, 2, {0.8f, 0.5f}, a, a, &x, &y), MP_NOERROR);
  EXPECT_NEAR(x, 0.8f, 1e-6);
  EXPECT_NEAR(y, 0.5f, 1e-6);
  EXPECT_EQ(MP_DestroyHandle(h), MP_NOERROR);
}

TEST(Registry, ListEdgeCases) {
  CHandleNodeList list;
  EXPECT_EQ(list.RemoveHead(), nullptr);
  EXPECT_EQ(list.GetEleCount(), 0);
  HANDLE_NODE* n = new HANDLE_NODE{};
  list.AddTail(n);
  // Removing only unlinks the node. It still belongs to the test, which deletes it at the end.
  list.RemoveNode(n);
  EXPECT_EQ(list.GetHead(), nullptr);
  EXPECT_EQ(list.GetTail(), nullptr);
  EXPECT_EQ(list.GetEleCount(), 0);
  list.RemoveNode(nullptr);
  list.AddTail(nullptr);
  EXPECT_EQ(list.GetEleCount(), 0);
  HANDLE_NODE* a = new HANDLE_NODE{};
  HANDLE_NODE* b = new HANDLE_NODE{};
  list.AddTail(a);
  list.AddTail(b);
  EXPECT_EQ(list.RemoveHead(), a);
  EXPECT_EQ(list.GetHead(), b);
  // The new head must drop its link to the old one, or it would point at a after a is deleted.
  EXPECT_EQ(b->pPrev, nullptr);
  delete a;
  delete n;
}

// Destroying a safe handle only moves its node from the live list to the pending list. The next
// safe creation destroys the pending managers, puts their nodes on the free list and takes a node
// for itself.
TEST(Registry, SafeHandlesAreDestroyedAtTheNextSafeCreation) {
  // The registry is shared by the whole process, so live and free counts are compared with values
  // noted here rather than with fixed numbers.
  CSafeHandleManager* r = CSafeHandleManager::GetInstance();
  ASSERT_NE(r, nullptr);
  // Start from a state with no pending node and note the counts.
  void* first = nullptr;
  // This creation also clears whatever earlier tests left pending, which is why the pending count
  // can be expected to be 0.
  ASSERT_EQ(MP_CreateHandle(&first, 0, 1), MP_NOERROR);
  const int live = r->live_list()->GetEleCount();
  const int free_nodes = r->free_list()->GetEleCount();
  EXPECT_EQ(r->pending_list()->GetEleCount(), 0);

  // Create, destroy, create: the node is reused.
  ASSERT_EQ(MP_DestroyHandle(first), MP_NOERROR);
  EXPECT_EQ(r->live_list()->GetEleCount(), live - 1);
  EXPECT_EQ(r->pending_list()->GetEleCount(), 1);
  // Allowed only because the manager is still pending and its memory valid. After the next safe
  // creation, first must not be used again.
  EXPECT_EQ(MP_DestroyHandle(first), MP_NOERROR) << "twice: no node to move";
  EXPECT_EQ(r->pending_list()->GetEleCount(), 1);
  EXPECT_EQ(*static_cast<uint8_t*>(first), 0xAA) << "pending: still allocated and marked";
  void* second = nullptr;
  ASSERT_EQ(MP_CreateHandle(&second, 0, 1), MP_NOERROR);
  EXPECT_EQ(r->pending_list()->GetEleCount(), 0);
  // The node of first goes onto the free list (+1) and is taken for second (-1), so the count is
  // unchanged.
  EXPECT_EQ(r->free_list()->GetEleCount(), free_nodes) << "the freed node was taken again";
  EXPECT_EQ(r->live_list()->GetEleCount(), live);

  // Two destructions, then one creation: both destroyed in their order.
  void* third = nullptr;
  ASSERT_EQ(MP_CreateHandle(&third, 0, 1), MP_NOERROR);
  ASSERT_EQ(MP_DestroyHandle(second), MP_NOERROR);
  ASSERT_EQ(MP_DestroyHandle(third), MP_NOERROR);
  ASSERT_EQ(r->pending_list()->GetEleCount(), 2);
  EXPECT_EQ(r->pending_list()->GetHead()->pManager, second);
  EXPECT_EQ(r->pending_list()->GetTail()->pManager, third);
  const int free_before = r->free_list()->GetEleCount();
  void* fourth = nullptr;
  ASSERT_EQ(MP_CreateHandle(&fourth, 0, 1), MP_NOERROR);
  EXPECT_EQ(r->pending_list()->GetEleCount(), 0);
  // Two pending nodes are freed and fourth takes one: with 0 free before, 1 is left.
  EXPECT_EQ(r->free_list()->GetEleCount(), free_before + 2 - 1);

  // An unknown manager leaves every list as it was.
  const int l = r->live_list()->GetEleCount(), f = r->free_list()->GetEleCount();
  int unknown = 0;
  r->PrepareDestroyHandle(&unknown);
  EXPECT_EQ(r->live_list()->GetEleCount(), l);
  EXPECT_EQ(r->free_list()->GetEleCount(), f);
  EXPECT_EQ(r->pending_list()->GetEleCount(), 0);

  // A failed initialisation leaves no node behind pointing at the manager.
  MPFailInitForTest(1);
  // Starts non-null, so the check below proves that a failed creation clears the caller's handle.
  void* failed = &unknown;
  EXPECT_EQ(MP_CreateHandle(&failed, 0, 1), kBadHandle);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(r->live_list()->GetEleCount(), l) << "a node still names the destroyed manager";
  MPFailInitForTest(1);
  EXPECT_EQ(MP_CreateHandle(&failed, 1, 1), kBadHandle);
  // Leaves fourth pending; it is destroyed at the next safe creation, possibly in another test.
  EXPECT_EQ(MP_DestroyHandle(fourth), MP_NOERROR);
}

// Runs 4 x 25 = 100 create and destroy cycles at once, so one thread's creation may destroy
// managers that another thread has left pending.
TEST(Registry, CreateAndDestroyFromFourThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The counter may be
    // captured by reference, since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        void* h = nullptr;
        if (MP_CreateHandle(&h, 0, t) != MP_NOERROR) {
          ++failures;
          // There is no handle to use after a failed creation, so the rest of the round is
          // skipped.
          continue;
        }
        _MP_STREAM_PARA_ para{1, 0};
        if (MP_SetStreamMode(h, &para) != MP_NOERROR) ++failures;
        // From here on another thread's creation may free the manager, so h must not be touched
        // again.
        if (MP_DestroyHandle(h) != MP_NOERROR) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
