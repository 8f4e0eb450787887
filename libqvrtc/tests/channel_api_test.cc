// The contract of the channel functions of the C API: ids, destruction,
// input results, statistics of channels that do not exist (yet), and the
// log lines of the registry and the channels.
#include <gtest/gtest.h>

#include <chrono>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/log_capture.h"
#include "libqvrtc/tests/loop_gate.h"
#include "libqvrtc/tests/test_peers.h"
#include "qvrtc.h"

namespace qvrtc::testing {
namespace {

// Compares raw bytes, so every field and any padding in the record must be zero. The reference is
// cleared with memset because that reaches its padding too.
template <class Record>
bool all_zero(const Record& record) {
  Record zero;
  memset(&zero, 0, sizeof(zero));
  return memcmp(&record, &zero, sizeof(record)) == 0;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with position 0 tries a match at the start of the line only, which makes this a
// starts-with test. It serves lines whose tail varies, where contains, which wants the whole line,
// cannot match.
bool contains_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

using ChannelApiDeathTest = ::testing::Test;

// A fresh process: nothing has taken an id yet.
TEST_F(ChannelApiDeathTest, IdsStartAtOneAndKeepRisingAcrossKinds) {
  // The threadsafe style runs the binary again for the child instead of going on from a fork, so
  // ids taken by tests that ran earlier in this process do not move the numbers expected below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One counter serves all four kinds, and destroying channels 4 and 1 frees neither number: the
  // next two creations get 5 and 6. The && chain stops at the first mismatch, so later calls are
  // skipped and the child leaves with 1.
  EXPECT_EXIT(
      {
        bool ok = qvrtc_create_source_channel() == 1;
        ok = ok && qvrtc_create_send_channel(nullptr, nullptr) == 2;
        ok = ok && qvrtc_create_recv_channel(nullptr, nullptr) == 3;
        ok = ok && qvrtc_create_play_channel(nullptr, nullptr) == 4;
        ok = ok && qvrtc_destroy_channel(4) == 0 && qvrtc_destroy_channel(1) == 0;
        ok = ok && qvrtc_create_play_channel(nullptr, nullptr) == 5;
        ok = ok && qvrtc_create_source_channel() == 6;
        // The loop thread goes on running: leave without tearing down the
        // statics it uses.
        flush_loop();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Neither id belongs to a channel, yet both calls succeed and the first logs the full course of a
// destruction. Callers can therefore destroy an id without checking that it is still alive.
TEST(ChannelApi, DestroyReturnsZeroForAnyIdAndLogsItsLines) {
  LogCapture capture(4);
  EXPECT_EQ(qvrtc_destroy_channel(987654), 0);
  EXPECT_EQ(qvrtc_destroy_channel(-3), 0);
  // Lets the loop finish the queued removals before the lines are taken; without it the loop's own
  // line might not be there yet.
  flush_loop();
  const std::vector<std::string> lines = capture.take();
  for (const char* line :
       {"destroy channel 987654", "end channel 987654 start!", "end channel 987654 done!",
        "qvrtc destroy channel channel 987654 success", "loop remove channel 987654",
        "qvrtc destroy channel channel -3 success"}) {
    EXPECT_TRUE(contains(lines, line)) << line;
  }
}

// Creation hands out an id at once and leaves the building to the loop. This test puts the
// destruction in between, and the loop must then drop the creation instead of building a channel
// nobody can reach.
TEST(ChannelApi, ChannelsDestroyedBeforeTheLoopBuiltThemNeverComeIntoBeing) {
  Recorder out;
  LogCapture capture(5);
  int send = 0;
  int recv = 0;
  int play = 0;
  int source = 0;
  {
    // Holds the loop until the end of this block, so the creations are still waiting when the
    // destructions are called. Without the gate the loop could build the channels first and the
    // test would depend on timing.
    LoopGate gate;
    source = qvrtc_create_source_channel();
    send = qvrtc_create_send_channel(&Recorder::on_output, &out);
    recv = qvrtc_create_recv_channel(&Recorder::on_output, &out);
    play = qvrtc_create_play_channel(&Recorder::on_output, &out);
    // Reserved, not built: the statistics say so, input is still accepted.
    EXPECT_EQ(qvrtc_get_send_channel_stats(send).valid, 0);
    EXPECT_EQ(qvrtc_get_source_channel_stats(source).valid, 0);
    EXPECT_EQ(qvrtc_get_recv_channel_stats(recv).valid, 0);
    EXPECT_EQ(qvrtc_get_play_channel_stats(play).valid, 0);
    EXPECT_EQ(input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, 1, 1, 1, h264_idr())), 0);
    qvrtc_force_Iframe_request(recv);
    // Must stay inside the block: once the gate is gone the loop is free to build whatever has not
    // been destroyed.
    for (int id : {source, send, recv, play}) EXPECT_EQ(qvrtc_destroy_channel(id), 0);
  }
  flush_loop();
  const std::vector<std::string> lines = capture.take();
  // The loop does come to the creation afterwards, finds the id gone and logs this instead of
  // building.
  EXPECT_TRUE(
      contains(lines, "loop create send channel " + std::to_string(send) + " error, map is null"));
  EXPECT_TRUE(
      contains(lines, "loop create recv channel " + std::to_string(recv) + " error, map is null"));
  // The lines a channel logs while it is built, spelled as the log has them. contains compares
  // whole lines, so a corrected spelling here would make these checks pass whatever happened.
  EXPECT_FALSE(contains(lines, "create send chanenl"));
  EXPECT_FALSE(contains(lines, "create recv chanenl"));
  EXPECT_FALSE(contains(lines, "create play channel"));
  EXPECT_TRUE(out.outputs().empty());
}

// The result tells whether the data was accepted, not whether a channel got it: -2 for an unusable
// type, pointer, length or packet, and 0 otherwise.
TEST(ChannelApi, InputDataResults) {
  const std::vector<uint8_t> rtp = rtp_bytes(96, 1, 2, 3, h264_idr());
  std::vector<uint8_t> oversized = rtp;
  // This size is refused for the video and audio RTP types but accepted for audio RTCP, so the
  // cases also show that the limit is not a general one.
  oversized.resize(1501, 0);
  // Twelve bytes, the length of a fixed RTP header, but the top two bits of the first byte give
  // version 0 where RTP has 2. The length alone would not get it refused.
  const std::vector<uint8_t> not_rtp = {0x00, 0x60, 0x00, 0x01, 0x00, 0x00,
                                        0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  // Five bytes are too few for an RTP header. The FEC types are refused with them because they are
  // parsed as packets, while RTCP, private, SEI and control data go through unparsed at this
  // point.
  const std::vector<uint8_t> garbage = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  const std::vector<uint8_t> nothing;
  // The cases point at the vectors above instead of copying them, so those have to stay alive and
  // unchanged until the loop below is done.
  struct Case {
    int type;
    const std::vector<uint8_t>* bytes;
    int expected;
  } cases[] = {
      {11, &rtp, -2},
      {-1, &rtp, -2},
      {QV_DATA_VIDEO_RTP, &oversized, -2},
      {QV_DATA_AUDIO_RTP, &oversized, -2},
      {QV_DATA_VIDEO_RTP, &not_rtp, -2},
      {QV_DATA_VIDEO_FLEXFEC, &garbage, -2},
      {QV_DATA_AUDIO_FLEXFEC, &nothing, -2},
      {QV_DATA_VIDEO_RTP, &rtp, 0},
      {QV_DATA_VIDEO_RTX, &rtp, 0},
      {QV_DATA_RTCP, &garbage, 0},
      {QV_DATA_AUDIO_RTCP, &oversized, 0},
      {QV_DATA_RTCP, &nothing, 0},
      {QV_DATA_PRIVATE, &garbage, 0},
      {QV_DATA_TRANSPARENT, &nothing, 0},
      {QV_DATA_SEI, &garbage, 0},
      {QV_DATA_CONTROL, &garbage, 0},
  };
  // The registry does not look the id up on the caller's thread. An empty
  // buffer is passed as a valid pointer with length 0.
  const int unknown = 424242;
  const char empty = 0;
  for (const Case& c : cases) {
    const char* data = c.bytes->empty() ? &empty : reinterpret_cast<const char*>(c.bytes->data());
    EXPECT_EQ(qvrtc_input_data(unknown, static_cast<QvDataType>(c.type), data,
                               static_cast<int>(c.bytes->size())),
              c.expected)
        << "type " << c.type << ", " << c.bytes->size() << " bytes";
  }
  // A null pointer with a length, and a negative length, are refused. The second uses the private
  // type, which takes any bytes, so only the length can be the reason.
  EXPECT_EQ(qvrtc_input_data(unknown, QV_DATA_VIDEO_RTP, nullptr, 10), -2);
  EXPECT_EQ(qvrtc_input_data(unknown, QV_DATA_PRIVATE, "abc", -1), -2);
  // The accepted inputs are still on their way to the loop; waiting here keeps their log lines out
  // of a later test's capture.
  flush_loop();
}

TEST(ChannelApi, InputDataLogLines) {
  LogCapture capture(5);
  const std::vector<uint8_t> rtp = rtp_bytes(96, 1, 2, 3, h264_idr());
  std::vector<uint8_t> oversized = rtp;
  oversized.resize(1501, 0);
  const int unknown = 515151;
  EXPECT_EQ(input(unknown, static_cast<QvDataType>(11), rtp), -2);
  // The whole list is compared, with no flush before it: a refused type logs exactly these two
  // lines before the call returns. The packet of 20 bytes is well formed, so the type alone is at
  // fault.
  EXPECT_EQ(capture.take(), (std::vector<std::string>{
                                "qvrtc channel 515151 input data type 11 len 20",
                                "channel 515151 input data type 11, len 20",
                            }));
  EXPECT_EQ(input(unknown, QV_DATA_VIDEO_RTP, oversized), -2);
  EXPECT_TRUE(
      contains(capture.take(), "channel 515151 input data type 0 create rtp packet failed!"));
  EXPECT_EQ(input(unknown, QV_DATA_VIDEO_RTP, rtp), 0);
  EXPECT_EQ(input(unknown, QV_DATA_RTCP, std::vector<uint8_t>(8, 0)), 0);
  EXPECT_EQ(qvrtc_input_data(unknown, QV_DATA_SEI, "sei!", 4), 0);
  // The three accepted inputs log their next lines on the loop, so the loop has to catch up before
  // the capture is read.
  flush_loop();
  const std::vector<std::string> lines = capture.take();
  // The id is unknown, yet the loop still logs the input. Each family of types has its own
  // wording, rtp, rtcp or string, followed by the numeric type.
  EXPECT_TRUE(contains(lines, "loop channel 515151 input rtp data type 0, len 20"));
  EXPECT_TRUE(contains(lines, "loop channel 515151 input rtcp data type 4, len 8"));
  EXPECT_TRUE(contains(lines, "loop channel 515151 input string data type 9, len 4"));
}

TEST(ChannelApi, QueriesOfUnknownIdsAreZeroAndLeaveTheReportAlone) {
  const int unknown = 777777;
  EXPECT_TRUE(all_zero(qvrtc_get_source_channel_stats(unknown)));
  EXPECT_TRUE(all_zero(qvrtc_get_send_channel_stats(unknown)));
  EXPECT_TRUE(all_zero(qvrtc_get_recv_channel_stats(unknown)));
  EXPECT_TRUE(all_zero(qvrtc_get_play_channel_stats(unknown)));
  EXPECT_TRUE(all_zero(qvrtc_get_network_quality(unknown)));
  QvReport report;
  // A pattern that is neither zero nor a likely result, so the check after the call notices both a
  // filled and a cleared report.
  for (QvrtcWord& w : report.word) w.u = 0xABCD;
  EXPECT_EQ(qvrtc_report(unknown, &report), -1);
  for (const QvrtcWord& w : report.word) EXPECT_EQ(w.u, 0xABCDu);
  // Kinds that do not fit the query read as unknown too.
  const int source = qvrtc_create_source_channel();
  // Until the loop has built the channel its statistics read valid 0, so the next check needs this
  // wait.
  flush_loop();
  EXPECT_EQ(qvrtc_get_source_channel_stats(source).valid, 1);
  EXPECT_TRUE(all_zero(qvrtc_get_send_channel_stats(source)));
  EXPECT_EQ(qvrtc_report(source, &report), -1);
  qvrtc_destroy_channel(source);
  // Ended: valid 0 and every word 0, at once.
  EXPECT_TRUE(all_zero(qvrtc_get_source_channel_stats(source)));
  // The id is already destroyed here. These calls answer the same way regardless, and
  // qvrtc_is_fec_enabled gives 1 even straight after the disable call, so a caller cannot learn
  // from them whether a channel exists.
  EXPECT_EQ(qvrtc_enable_send_fec(source, 1), 0);
  EXPECT_EQ(qvrtc_disable_send_fec(source), 0);
  EXPECT_EQ(qvrtc_is_fec_enabled(source), 1);
  EXPECT_EQ(qvrtc_enable_fec_bypass(source), 0);
  EXPECT_EQ(qvrtc_media_info(source, nullptr), 0);
}

// A channel taking over from an earlier one of the same source is handed the
// number its video goes on with; only source channels have one.
TEST(ChannelApi, ASourceChannelsVideoNumberIsReadAndHandedOn) {
  const int source = qvrtc_create_source_channel();
  const int send = qvrtc_create_send_channel(nullptr, nullptr);
  // No flush is needed after the creation: the read goes through the loop and waits for it, so the
  // channel is built by then. A new source channel starts at 65500.
  EXPECT_EQ(qvrtc_get_source_video_seq(source), 65500);
  EXPECT_EQ(qvrtc_get_source_video_seq(send), -1);
  EXPECT_EQ(qvrtc_get_source_video_seq(777777), -1);
  // Sequence numbers have 16 bits, so 65535 is the highest. 65536 and -1 are refused and, as the
  // read after them shows, leave the number alone.
  EXPECT_EQ(qvrtc_set_source_video_seq(source, 65536), -1);
  EXPECT_EQ(qvrtc_set_source_video_seq(source, -1), -1);
  EXPECT_EQ(qvrtc_get_source_video_seq(source), 65500);
  EXPECT_EQ(qvrtc_set_source_video_seq(source, 12), 0);
  EXPECT_EQ(qvrtc_get_source_video_seq(source), 12);
  // Resetting the video stream discards the number handed over and returns to the starting one, so
  // a takeover has to set its number after any reset.
  qvrtc_reset_media_stream(source, QVRTC_MEDIA_VIDEO);
  EXPECT_EQ(qvrtc_get_source_video_seq(source), 65500);
  qvrtc_destroy_channel(send);
  qvrtc_destroy_channel(source);
  EXPECT_EQ(qvrtc_get_source_video_seq(source), -1);

  // A held loop costs the reader a bounded wait and the number, not a hang.
  const int held = qvrtc_create_source_channel();
  // This read makes sure the channel exists before the loop is held; the -1 below can then only
  // come from the wait running out.
  EXPECT_EQ(qvrtc_get_source_video_seq(held), 65500);
  {
    LoopGate gate;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qvrtc_get_source_video_seq(held), -1);
    // A generous ceiling, there to tell a bounded wait from a hang; it does not pin down how long
    // the wait is.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // The gate has gone and the loop runs again: the read that gave up has neither changed the
  // number nor blocked later reads.
  EXPECT_EQ(qvrtc_get_source_video_seq(held), 65500);
  qvrtc_destroy_channel(held);
}

// Drives each kind of channel through its calls once and then looks for the exact lines. Log texts
// are treated as part of the contract here, so rewording one in the library means changing it here
// as well.
TEST(ChannelApi, EveryLogLineOfTheRegistryAndTheChannels) {
  LogCapture capture(5);
  Recorder out;
  const int source = qvrtc_create_source_channel();
  const int send = qvrtc_create_send_channel(&Recorder::on_output, &out);
  // A second send channel, because the first is fed by the source and this one by the receive
  // channel; the two attachments log different lines.
  const int relay = qvrtc_create_send_channel(&Recorder::on_output, &out);
  const int recv = qvrtc_create_recv_channel(&Recorder::on_output, &out);
  const int play = qvrtc_create_play_channel(&Recorder::on_output, &out);
  qvrtc_attach(source, send);
  qvrtc_attach(recv, play);
  qvrtc_attach(recv, relay);
  // The uids come after the attachments on purpose. The expected attach lines show both uids
  // empty, while the subscribe and destroy lines show the names, so moving these calls up would
  // break the comparison.
  qvrtc_set_uid(send, "alice", "bob");
  qvrtc_set_uid(recv, "carol", "dave");
  subscribe(send, QVRTC_SUBS_VIDEO_AUDIO);
  qvrtc_set_bitrate(source, 1500);
  qvrtc_set_recv_gop_buffer_size(recv, 800);
  qvrtc_play_channel_enable_neteq(play);
  qvrtc_play_channel_disable_neteq(play);
  // Null callbacks are enough, since only the log lines of the two setters are looked for.
  qvrtc_set_qulity_callback(send, nullptr, nullptr);
  set_channel_event_callback(send, nullptr, nullptr);
  qvrtc_reset_media_stream(send, QVRTC_MEDIA_VIDEO);
  qvrtc_start_source_probe(source, 800);
  qvrtc_stop_source_probe(source);
  flush_loop();
  qvrtc_force_Iframe_request(recv);
  for (int id : {source, send, relay, recv, play}) qvrtc_destroy_channel(id);
  // The destructions finish on the loop, and their last lines are among the expected ones, so they
  // must be through before the capture is taken.
  flush_loop();
  const std::vector<std::string> lines = capture.take();

  // Formats one expected line. Anything beyond 255 characters would be cut off by snprintf and
  // then match nothing, so a longer line needs a larger buffer.
  auto n = [](const char* format, auto... args) {
    char buffer[256];
    snprintf(buffer, sizeof(buffer), format, args...);
    return std::string(buffer);
  };
  // Whole lines, in no required order and without a count: a line logged twice still passes, and
  // extra lines are not noticed. Odd spellings such as chanenl are what the log contains and must
  // be kept letter for letter.
  const std::vector<std::string> expected = {
      n("create source channel %d", source),
      n("loop create source channel %d", source),
      n("create send channel %d", send),
      "create send chanenl",
      n("loop create send channel %d", send),
      n("loop create send channel %d done!", send),
      n("create recv channel %d", recv),
      "create recv chanenl",
      n("loop create recv channel %d", recv),
      n("loop create recv channel %d done!", recv),
      n("create play channel %d", play),
      "create play channel",
      n("loop create play channel %d", play),
      n("attach channel %d to channel %d", send, source),
      n("attach send channel %d to source channel %d", send, source),
      n("attach channel %d to channel %d", play, recv),
      n("attach play channel %d to recv channel %d", play, recv),
      n("attach send channel %d to recv channel %d", relay, recv),
      n("RecvChannel::attach_play_channel: recv-channel-id:%d, src_uid:, dst_uid:, "
        "play-channel-id %d",
        recv, play),
      n("RecvChannel::attach_send_channel: recv-channel-id:%d, src_uid:, dst_uid:, "
        "send-channel-id %d",
        recv, relay),
      n("RecvChannel::request_idr: recv-channel-id:%d, src_uid:, dst_uid:, force send fir", recv),
      n("set channel %d uid", send),
      n("loop set channel %d srcuid alice, dstuid bob", send),
      n("loop set channel %d srcuid carol, dstuid dave", recv),
      n("qvrtc channel %d subscribe 3", send),
      n("loop channel %d subscribe 3", send),
      n("qvrtc channel %d set bitrate 1500", source),
      n("loop channel %d set bitrate 1500", source),
      "source channel set bitrate 1500",
      n("qvrtc channel %d set recv_gop_buffer_size 800", recv),
      n("loop channel %d set recv_gop_buffer_size 800", recv),
      n("qvrtc channel %d set neteq enable", play),
      n("loop channel %d set neteq enable 1", play),
      n("qvrtc channel %d set neteq disable", play),
      n("loop channel %d set neteq enable 0", play),
      n("qvrtc channel %d set qulity_callback", send),
      n("loop channel %d set qulity_callback", send),
      n("qvrtc channel %d set channel_event_callback", send),
      n("loop channel %d set channel_event_callback", send),
      n("qvrtc channel %d reset media_stream type 0", send),
      n("reset_media_stream channel %d media_type 0", send),
      n("loop_reset_media_stream channel %d media_type 0", send),
      n("loop channel %d start_source_probe 800", source),
      "source channel start probe, target bitrate: 800",
      n("loop channel %d stop_source_probe", source),
      "source channel stop probe!",
      n("qvrtc channel %d set force_Iframe_request", recv),
      n("loop channel %d set force_Iframe_request", recv),
      n("destroy channel %d", source),
      n("end channel %d start!", source),
      n("end source channel %d", source),
      n("end send channel %d", send),
      n("end recv channel %d", recv),
      n("end play channel %d", play),
      n("loop remove channel %d", source),
      "SourceChannel::destroy",
      "SendChannel::destroy",
      "SendChannel::stop",
      "SendChannel cancel sr sender",
      n("RecvChannel::destroy: recv-channel-id:%d, src_uid:carol, dst_uid:dave, destroy channel",
        recv),
      "destroy play channel",
      "stop play channel",
      "stop play channel end",
      n("qvrtc destroy channel channel %d success", play),
  };
  for (const std::string& line : expected) EXPECT_TRUE(contains(lines, line)) << line;
  // This line goes on with a hexadecimal value that differs from run to run, so only the part
  // before it can be compared.
  EXPECT_TRUE(contains_prefix(
      lines, n("SendChannel::subscribe: send-channel-id:%d, src_uid:alice, dst_uid:bob, send "
               "channel 0x",
               send)));
}

// Attaching works for certain pairs of kinds only. Source to play and play to send are not among
// them: the calls are accepted without an error, but no connection results.
TEST(ChannelApi, PairsThatFitNoRuleAndUnknownMediaTypesDoNothing) {
  LogCapture capture(5);
  Recorder out;
  const int source = qvrtc_create_source_channel();
  const int play = qvrtc_create_play_channel(&Recorder::on_output, &out);
  const int send = qvrtc_create_send_channel(&Recorder::on_output, &out);
  qvrtc_attach(source, play);
  qvrtc_attach(play, send);
  // The value 2 is passed through a cast. The request is still logged both when it is made and on
  // the loop, so the lines alone do not show that a reset took place.
  qvrtc_reset_media_stream(source, static_cast<QvrtcMediaType>(2));
  flush_loop();
  const std::vector<std::string> lines = capture.take();
  EXPECT_TRUE(
      contains(lines, "reset_media_stream channel " + std::to_string(source) + " media_type 2"));
  EXPECT_TRUE(contains(
      lines, "loop_reset_media_stream channel " + std::to_string(source) + " media_type 2"));
  // These prefixes belong to the lines of a completed attachment; the plain attach channel line is
  // not looked at, as it does not tell whether the pair fitted.
  EXPECT_FALSE(contains_prefix(lines, "attach play channel"));
  EXPECT_FALSE(contains_prefix(lines, "attach send channel"));
  // Source video still goes nowhere: nothing is attached.
  input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, 1, 1, 1, h264_idr()));
  // The packet has to be through the loop before the recorder is read, or an empty recorder would
  // prove nothing. Both the play and the send channel write to it, so one check covers both.
  flush_loop();
  EXPECT_TRUE(out.outputs().empty());
  for (int id : {source, play, send}) qvrtc_destroy_channel(id);
}

}  // namespace
}  // namespace qvrtc::testing
