// The transport-group functions of the C API and the registry behind them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libqvrtc/src/gcc/congestion_controller_map.h"
#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/gcc/gcc_test_util.h"
#include "libqvrtc/tests/log_capture.h"
#include "qvrtc.h"

namespace qvrtc::testing {
namespace {

// Drives the transport-group calls of the C API and compares what they return with what the main
// loop does later. Off the loop thread a create call hands out an id at once and the group itself
// is built on the loop, so the tests call flush_loop() before they look up a controller or read
// the log. Called on the loop thread, the same functions finish before they return. send_group()
// and recv_group() look behind the C API, in the registry, to see whether a controller exists for
// an id.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

qvutils::shared_ptr<SenderCongestionController> send_group(int id) {
  return CongestionController_map()->find_send_CongestionController(id);
}
qvutils::shared_ptr<RecvCongestionController> recv_group(int id) {
  return CongestionController_map()->find_recv_CongestionController(id);
}

using GroupApiDeathTest = ::testing::Test;

// A fresh process: groups and channels draw from one counter.
TEST_F(GroupApiDeathTest, GroupIdsComeFromTheChannelCounter) {
  // The threadsafe style runs the test binary again for the child, so the counter starts afresh
  // there. Ids drawn by earlier tests would otherwise shift the expected 1, 2, 3.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's verdict travels as its exit status. The && chain stops at the first wrong id, so
  // later creations are then skipped and the child exits with 1.
  EXPECT_EXIT(
      {
        bool ok = qvrtc_create_send_transport_group(1) == 1;
        ok = ok && qvrtc_create_recv_transport_group(1) == 2;
        ok = ok && qvrtc_create_send_channel(nullptr, nullptr) == 3;
        flush_loop();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GroupApi, DestroyResults) {
  LogCapture capture(3);
  const int send = qvrtc_create_send_transport_group(1);
  const int recv = qvrtc_create_recv_transport_group(1);
  EXPECT_NE(send, recv);
  flush_loop();
  EXPECT_EQ(qvrtc_destroy_send_transport_group(recv), -1);  // a receive group's id
  EXPECT_EQ(qvrtc_destroy_send_transport_group(send), 0);
  // No flush stands between the two calls, so the second must fail whether or not the loop has
  // carried out the first.
  EXPECT_EQ(qvrtc_destroy_send_transport_group(send), -1);
  // The receive side gives 0 in all three cases tried here: a send id, a live receive group and an
  // id without a group. Only the send side tells them apart by its result.
  EXPECT_EQ(qvrtc_destroy_recv_transport_group(send), 0);  // a send group's: nothing happens
  EXPECT_EQ(qvrtc_destroy_recv_transport_group(recv), 0);
  EXPECT_EQ(qvrtc_destroy_recv_transport_group(987654), 0);
  // The receive group's removal and the last log lines are the loop's work, so both checks below
  // need this flush.
  flush_loop();
  EXPECT_FALSE(recv_group(recv));
  const std::vector<std::string> lines = capture.take();
  const std::string id = std::to_string(send);
  for (const std::string& line : std::vector<std::string>{
           "create send transport " + id, "qvrtc destroy send transport " + id,
           "destroy send transport " + id, "qvrtc destroy recv transport 987654",
           "destroy recv transport 987654"}) {
    EXPECT_TRUE(contains(lines, line)) << line;
  }
}

TEST(GroupApi, StatisticsBeforeTheLoopBuiltTheGroupAndAfter) {
  int group = 0;
  {
    // The gate holds the loop back, so the group has an id but is not built yet and its statistics
    // are not valid. The block ends before flush_loop(), which needs the loop running again.
    LoopGate gate;
    group = qvrtc_create_send_transport_group(1);
    EXPECT_EQ(qvrtc_get_send_transport_stats(group).valid, 0);
  }
  flush_loop();
  const QvrtcSendTransportStats stats = qvrtc_get_send_transport_stats(group);
  EXPECT_EQ(stats.valid, 1);
  QvrtcSendTransportStats unknown;
  // Filled with ones so that the zeros checked below must come from the returned struct.
  memset(&unknown, 0xFF, sizeof(unknown));
  unknown = qvrtc_get_send_transport_stats(-7);
  EXPECT_EQ(unknown.valid, 0);
  EXPECT_EQ(unknown.estimated_bandwidth_kbps, 0u);
  EXPECT_EQ(qvrtc_destroy_send_transport_group(group), 0);
  flush_loop();
}

TEST(GroupApi, CallsAfterCreateFromAnotherThreadReachTheGroupInOrder) {
  LogCapture capture(2);
  int send = 0, recv = 0, ch = 0, rch = 0;
  std::thread caller([&] {
    ch = qvrtc_create_send_channel(nullptr, nullptr);
    rch = qvrtc_create_recv_channel(nullptr, nullptr);
    send = qvrtc_create_send_transport_group(1);
    // Nothing has been flushed yet, so group and channel may still be waiting to be built. The
    // attach works because the loop runs the calls in the order they were made.
    EXPECT_EQ(qvrtc_attach_send_channel_to_transport_group(send, ch, QVRTC_PRIORITY_SCREEN_SHARE),
              0);
    qvrtc_set_uid(send, "alice", "bob");
    EXPECT_EQ(qvrtc_set_send_transport_bitrate(send, ch, 1000), 0);
    recv = qvrtc_create_recv_transport_group(1);
    EXPECT_EQ(qvrtc_attach_recv_channel_to_transport_group(recv, rch), 0);
    qvrtc_set_uid(recv, "carol", "dave");
    // Channels of the wrong kind, unknown ids: 0 and nothing happens.
    EXPECT_EQ(qvrtc_attach_send_channel_to_transport_group(send, rch, QVRTC_PRIORITY_NORMAL), 0);
    EXPECT_EQ(qvrtc_attach_recv_channel_to_transport_group(recv, ch), 0);
    EXPECT_EQ(qvrtc_attach_send_channel_to_transport_group(424242, ch, QVRTC_PRIORITY_NORMAL), 0);
    EXPECT_EQ(qvrtc_detach_recv_channel_from_transport_group(424242, rch), 0);
    qvrtc_set_uid(ch, "x", "y");  // a channel's id: no group takes it
  });
  // Joined first, so that the flush comes after the thread's last call and the ids it wrote can be
  // read.
  caller.join();
  flush_loop();
  // The controllers are read on the loop thread, where they are changed. A failing ASSERT leaves
  // only this lambda, and the rest of the test still runs.
  main_loop()->wait(qvutils::Function([&] {
    auto s = send_group(send);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->channels().size(), 1u);
    const auto* record = s->record(ch);
    ASSERT_NE(record, nullptr);
    // 1 comes from the screen-share attach; the later attach with normal priority named an unknown
    // group and must not have replaced it.
    EXPECT_EQ(record->priority_, 1);
    // The 1000 kbit/s set above is kept as a maximum of 1200, a fifth more.
    EXPECT_EQ(record->max_abr_kbps_, 1200);
    auto r = recv_group(recv);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->channels().size(), 1u);
    EXPECT_EQ(r->channels().count(rch), 1u);
  }));
  const std::vector<std::string> lines = capture.take();
  const std::string send_uid =
      "SenderCongestionController::set_uid: send-cc-id:" + std::to_string(send) +
      ", src_uid:alice, dst_uid:bob";
  const std::string recv_uid =
      "RecvCongestionController::set_uid: recv-cc-id:" + std::to_string(recv) +
      ", src_uid:carol, dst_uid:dave";
  EXPECT_TRUE(contains(lines, send_uid));
  EXPECT_TRUE(contains(lines, recv_uid));
  EXPECT_FALSE(contains(lines, "src_uid:x, dst_uid:y"));  // no controller took the channel's id
  // The group's ids reach the channels it holds.
  EXPECT_TRUE(contains(
      lines, "insert send channel: send-channel-id:" + std::to_string(ch) + ", priority:1"));

  EXPECT_EQ(qvrtc_detach_send_channel_from_transport_group(send, ch), 0);
  flush_loop();
  main_loop()->wait(qvutils::Function([&] { EXPECT_TRUE(send_group(send)->channels().empty()); }));
  EXPECT_EQ(qvrtc_detach_recv_channel_from_transport_group(recv, rch), 0);
  qvrtc_destroy_send_transport_group(send);
  qvrtc_destroy_recv_transport_group(recv);
  qvrtc_destroy_channel(ch);
  qvrtc_destroy_channel(rch);
  flush_loop();
}

TEST(GroupApi, OnTheLoopThreadTheCallsRunBeforeTheyReturn) {
  // This lambda occupies the loop, so a task posted from here could not run before it ends. The
  // lookups right after each call therefore pass only if the call did its work directly.
  main_loop()->wait(qvutils::Function([] {
    const int send = qvrtc_create_send_transport_group(1);
    EXPECT_TRUE(send_group(send));
    EXPECT_EQ(qvrtc_get_send_transport_stats(send).valid, 1);
    EXPECT_EQ(qvrtc_destroy_send_transport_group(send), 0);
    EXPECT_FALSE(send_group(send));
    const int recv = qvrtc_create_recv_transport_group(1);
    EXPECT_TRUE(recv_group(recv));
    qvrtc_destroy_recv_transport_group(recv);
    EXPECT_FALSE(recv_group(recv));
  }));
}

// Passed as the callback's user pointer, so it must outlive the group's reports. The mutex lets
// the test read the count while a report may arrive on another thread.
struct QualityLog {
  std::mutex mutex;
  std::vector<QvrtcQulityType> types;
  static void on_quality(QvrtcQulityType type, QvrtcQulityValue, void* user) {
    auto* self = static_cast<QualityLog*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->types.push_back(type);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return types.size();
  }
};

TEST(GroupApi, QualityReportsOfASendGroupEndWithItsDestruction) {
  ManualRuntime runtime;
  QualityLog send_log, recv_log;
  const int send = qvrtc_create_send_transport_group(1);
  const int recv = qvrtc_create_recv_transport_group(1);
  EXPECT_EQ(qvrtc_set_qulity_callback(send, &QualityLog::on_quality, &send_log), 0);
  EXPECT_EQ(qvrtc_set_qulity_callback(recv, &QualityLog::on_quality, &recv_log), 0);
  runtime.advance(1100, 10);
  // One round of three reports fits into the 1100 ms.
  EXPECT_EQ(send_log.size(), 3u);  // estimate, incoming bitrate, loss
  // A receive group accepts the callback but reports nothing in this time.
  EXPECT_EQ(recv_log.size(), 0u);
  EXPECT_EQ(qvrtc_destroy_send_transport_group(send), 0);
  // Long enough for further rounds if the destroyed group still reported; the count has to stay at
  // 3.
  runtime.advance(2000, 10);
  EXPECT_EQ(send_log.size(), 3u);
  qvrtc_destroy_recv_transport_group(recv);
  // Lets the loop finish with the receive group before recv_log, which its callback points to,
  // goes out of scope.
  flush_loop();
}

}  // namespace
}  // namespace qvrtc::testing
