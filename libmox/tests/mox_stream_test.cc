// The media streams on a clock the test moves, with a recording session
// manager and recording bindings: the datagram, NAT punch and keep-alive,
// time-outs, probes, SRTP, routing, subscriptions, encoder events and
// statistics.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_qos.h"
#include "libmox/src/mox_streams.h"
#include "libmox/tests/mox_log_capture.h"
#include "libmox/tests/mox_stream_fakes.h"
#include "libmox/tests/mox_test_util.h"
#include "libmox/tests/srtp_test_util.h"
#include "libqvrtc/tests/loop_gate.h"

namespace {

using mox_test::Datagram;
using mox_test::FakeQos;

CMoxGoldInfo& Gold() { return CMoxGoldInfo::Instance(); }

uint32_t Be32(const std::string& s, size_t at) {
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return ntohl(v);
}

std::vector<int32_t> Words(const std::string& s) {
  std::vector<int32_t> w(s.size() / 4);
  memcpy(w.data(), s.data(), w.size() * 4);
  return w;
}

// A 16-byte probe: version 2, marker, the probe SSRC, a magic word.
std::string Probe(size_t length = 16) {
  std::string p = mox_test::B(
      {0x80, 0xE0, 0x00, 0x01, 0, 0, 0, 1, 0x55, 0x66, 0x77, 0x88, 0x0A, 0x0B, 0x0C, 0x0D});
  p.resize(length, '\x01');
  return p;
}

std::string Rtp(size_t payload, uint16_t seq = 7) {
  mox_test::RtpSpec spec;
  spec.payload = payload;
  spec.seq = seq;
  const auto v = mox_test::Rtp(spec, 0);
  return std::string(v.begin(), v.end());
}

// One H.264 frame of one single-NAL packet, marked: an IDR (type 5) or a
// P slice (type 1), numbered by the caller as a packer would.
std::string H264Frame(uint16_t seq, uint32_t timestamp, bool idr) {
  std::string p = mox_test::B({0x80, 0xE0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44});
  for (int i = 0; i < 2; ++i) p[2 + i] = static_cast<char>(seq >> (8 - 8 * i));
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
  p += static_cast<char>(idr ? 0x65 : 0x41);
  p.append(60, static_cast<char>(seq));
  return p;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Gold().m_szSrtp = 0;
    manager_.UpdateKeepAlive(clock_.NowMs());
  }
  void TearDown() override {
    Gold().m_szSrtp = 1;
    Gold().m_iUdpTimeOut = 30000;
    Gold().m_uReconnectTimeout = 1200;
    Gold().m_bAudioMix = 1;
  }

  template <class S>
  std::unique_ptr<S> Make(uint32_t client = 5) {
    auto s = std::make_unique<S>(manager_.Info(server_.port(), 77, client), nullptr);
    s->SetClock(clock_.Us());
    s->SetQosFactory(qos_.Factory());
    return s;
  }
  void SrtpOn() {
    Gold().m_szSrtp = 1;
    std::string secret = mox_test::kSecret;
    if (!manager_.srtp.started()) {
      ASSERT_EQ(manager_.srtp.Init(secret), 0);
    }
    if (!peer_.started()) {
      ASSERT_EQ(peer_.Init(secret), 0);
    }
  }
  // What the server would send: through the link's receive callback.
  static void Deliver(CMoxStreamBase* stream, std::string datagram) {
    CMoxStreamBase::MsgHandle(datagram.data(), static_cast<int32_t>(datagram.size()), stream);
  }
  void Step(CMoxStreamBase* s) { s->EventNotify(kNotifyTimedWork, 0); }
  // A send stream of client 5 on the runtime's own bindings, answered.
  std::unique_ptr<CMoxSdStream> RealSendStream() {
    auto s = std::make_unique<CMoxSdStream>(manager_.Info(server_.port(), 77, 5), nullptr);
    s->SetClock(clock_.Us());
    s->Init();
    Deliver(s.get(), Datagram(77, 5, 0, 0, 0, "x"));
    server_.Drain();
    return s;
  }
  // Frame n of a 25 frame/s encoder (see H264Frame) into the binding of
  // `client` (0: the share).
  static void FeedFrame(CMoxSdStream* s, uint16_t n, bool idr, uint32_t client = 5) {
    std::string frame = H264Frame(n, 90u * 40u * n, idr);
    s->InputData(reinterpret_cast<unsigned char*>(frame.data()),
                 static_cast<unsigned>(frame.size()), QV_DATA_VIDEO_RTP, client, 1);
  }
  // Appends the sequence numbers of the video RTP the server gets until
  // `sent` holds n of them; false at the deadline.
  bool WaitForVideo(std::vector<uint16_t>* sent, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent->size() < n && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& d : server_.Drain()) {
        // Command 1, video: the RTP behind the 9-byte head.
        if (d.size() > 9 + 12 && (static_cast<uint8_t>(d[8]) >> 5) == MOX_CMD_RTP &&
            (d[8] & 7) == 0 && (d[10] & 0x7F) == 96) {
          sent->push_back(static_cast<uint16_t>(static_cast<uint8_t>(d[11]) << 8 |
                                                static_cast<uint8_t>(d[12])));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return sent->size() >= n;
  }
  std::shared_ptr<FakeQos> Fake(const std::shared_ptr<CMoxQos>& q) { return qos_.Of(q); }
  // An answered stream, its NAT message taken off the server.
  template <class S>
  std::unique_ptr<S> Answered(uint32_t client = 5) {
    auto s = Make<S>(client);
    s->Init();
    Deliver(s.get(), Datagram(77, 5, 0, 0, 0, "x"));
    server_.Drain();
    manager_.Clear();
    return s;
  }

  mox_test::TestClock clock_;
  mox_test::FakeStreamManager manager_;
  mox_test::ServerSocket server_;
  mox_test::QosLog qos_;
  CMoxSrtp peer_;  // the stream server's side of the room's SRTP
};

TEST_F(StreamTest, NatMessageBurstAndTheFirstAnswer) {
  auto s = Make<CMoxSdStream>();
  s->Init();
  auto sent = server_.Drain();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& nat = sent[0];
  ASSERT_EQ(nat.size(), 36u);
  EXPECT_EQ(Be32(nat, 0), 77u);
  EXPECT_EQ(Be32(nat, 4), 5u);
  EXPECT_EQ(static_cast<uint8_t>(nat[8]), 0x08);  // command 0, role 1 (send), type 0
  EXPECT_EQ(mox_test::Hex(mox_test::U(nat) + 9, 8), "000100072112a442");
  EXPECT_EQ(mox_test::Hex(mox_test::U(nat) + 29, 7), "80220003313233");
  EXPECT_EQ(nat, s->NatMessage());

  Deliver(s.get(), Datagram(77, 5, 0, 0, 0, ""));  // 9 bytes
  EXPECT_FALSE(s->NatAnswered());
  EXPECT_EQ(s->DroppedDatagrams(), 1u);
  clock_.AdvanceMs(7);
  Deliver(s.get(), Datagram(77, 5, 0, 0, 0, "a"));  // 10 bytes
  EXPECT_TRUE(s->NatAnswered());
  EXPECT_EQ(manager_.GetKeepAlive(), clock_.NowMs());
  clock_.AdvanceMs(7);
  Deliver(s.get(), Datagram(77, 5, 0, 0, 0, "b"));
  EXPECT_EQ(manager_.GetKeepAlive(), clock_.NowMs());
  const auto status = manager_.Of(kMoxEventUpdateStatus);
  const auto transfer = manager_.Of(kMoxEventSetLocalTransferType);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].code, 4);
  ASSERT_EQ(transfer.size(), 1u);
  EXPECT_EQ(transfer[0].code, 1);
}

TEST_F(StreamTest, NatSendsFollowGrowingGaps) {
  auto s = Make<CMoxSdStream>();
  s->Init();
  server_.Drain();
  std::vector<uint64_t> sends_us;
  for (uint64_t t = 0; t <= 31000 && sends_us.size() < 3; t += 100) {
    clock_.AdvanceUs(100);
    Step(s.get());
    if (!server_.Drain().empty()) sends_us.push_back(t + 100);
  }
  EXPECT_EQ(sends_us, (std::vector<uint64_t>{5100, 15200, 30300}));
}

TEST_F(StreamTest, KeepAliveEveryIntervalOnceAnswered) {
  auto s = Answered<CMoxSdStream>();
  clock_.AdvanceMs(3000);
  Step(s.get());
  EXPECT_TRUE(server_.Drain().empty());
  clock_.AdvanceMs(1);
  Step(s.get());
  const auto sent = server_.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], s->NatMessage());
}

// The stream's thread waits for readiness until its timed work is due. Run
// as that thread runs, each step one wait after the last, the keep-alive and
// the volume and network-quality reports come at the very milliseconds a step
// on every millisecond gives them, in a few dozen steps where the 2 ms pace
// took 1750; an unanswered stream keeps the pace for its NAT burst.
TEST_F(StreamTest, TheThreadWaitsUntilItsTimedWorkIsDue) {
  EXPECT_EQ(Make<CMoxSdStream>()->TimedWorkWaitMs(), CMoxHandleBase::kTimedWorkPaceMs);
  Gold().SetVolumeCalInterval(500);
  Gold().SetNetworkQualityInterval(1000);
  auto s = Answered<CMoxSdStream>();
  const uint64_t t0 = clock_.NowMs();
  std::vector<uint64_t> keepalives, volumes, qualities;
  int steps = 0;
  auto step = [&] {
    Step(s.get());
    ++steps;
    const uint64_t t = clock_.NowMs() - t0;
    for (size_t n = server_.Drain().size(); n > 0; --n) keepalives.push_back(t);
    for (size_t n = manager_.Of(kMoxEventVoiceVolume).size(); volumes.size() < n;) {
      volumes.push_back(t);
    }
    for (size_t n = manager_.Of(kMoxEventNetworkQuality).size(); qualities.size() < n;) {
      qualities.push_back(t);
    }
  };
  step();
  while (clock_.NowMs() - t0 < 3500) {
    const int wait = s->TimedWorkWaitMs();
    ASSERT_GE(wait, 1);
    ASSERT_LE(wait, CMoxHandleBase::kTimedWorkWaitCapMs);
    if (clock_.NowMs() - t0 + static_cast<uint64_t>(wait) > 3500) break;  // the 3.5 s observed
    clock_.AdvanceMs(static_cast<uint64_t>(wait));
    step();
  }
  Gold().SetVolumeCalInterval(0);
  Gold().SetNetworkQualityInterval(0);
  // Each is sent when more than its interval has passed since the last one.
  EXPECT_EQ(keepalives, (std::vector<uint64_t>{3001}));
  EXPECT_EQ(volumes, (std::vector<uint64_t>{0, 501, 1002, 1503, 2004, 2505, 3006}));
  EXPECT_EQ(qualities, (std::vector<uint64_t>{0, 1001, 2002, 3003}));
  EXPECT_LT(steps, 60);

  // The reconnection time-out is due 2 s after the server was last heard,
  // and then on every pass (the pace) until the streams stop.
  Gold().m_uReconnectTimeout = 2;
  clock_.AdvanceMs(500);
  manager_.UpdateKeepAlive(clock_.NowMs());
  const auto recv = Answered<CMoxCfeRvStream>();
  // The one-to-one statistics first: more than 1 s after the NAT message.
  EXPECT_EQ(recv->TimedWorkDueInMs(), 1001);
  clock_.AdvanceMs(1500);
  Step(recv.get());
  EXPECT_EQ(recv->TimedWorkDueInMs(), 500);
  clock_.AdvanceMs(500);
  EXPECT_EQ(recv->TimedWorkWaitMs(), CMoxHandleBase::kTimedWorkPaceMs);
}

TEST_F(StreamTest, NatTimeOutStopsTheSendStreamWhileTheReceiveStreamWaits) {
  manager_.m_bNatWait = true;
  auto send = Make<CMoxSdStream>();
  auto recv = Make<CMoxCfeRvStream>();
  send->Init();
  recv->Init();
  clock_.AdvanceMs(29999);
  Step(send.get());
  Step(recv.get());
  EXPECT_FALSE(send->StopRequested());
  clock_.AdvanceMs(1);
  server_.Drain();
  Step(recv.get());  // still waiting for the send stream: punches again
  EXPECT_EQ(server_.Drain().size(), 1u);
  EXPECT_FALSE(recv->StopRequested());
  Step(send.get());
  EXPECT_TRUE(send->StopRequested());
  EXPECT_FALSE(manager_.m_bNatWait);
  ASSERT_EQ(manager_.Of(kMoxEventSetLocalTransferType).size(), 1u);
  EXPECT_EQ(manager_.Of(kMoxEventSetLocalTransferType)[0].code, 0);
  Step(recv.get());
  EXPECT_TRUE(recv->StopRequested());
  const auto status = manager_.Of(kMoxEventUpdateStatus);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].code, 4);
  EXPECT_EQ(status[1].code, 2);
}

TEST_F(StreamTest, KeepAliveTimeOutOnlyOnceBothStreamsTimedOut) {
  Gold().m_uReconnectTimeout = 2;
  auto send = Answered<CMoxSdStream>();
  auto recv = Answered<CMoxCfeRvStream>();
  clock_.AdvanceMs(2000);
  Step(send.get());
  EXPECT_EQ(manager_.m_cKeepAliveTimeOut.load(), 1);
  EXPECT_TRUE(manager_.Messages(13).empty());
  // Media for the receive stream: the server is heard again.
  Deliver(recv.get(), Datagram(77, 9, 2, 1, 4, Rtp(8)));
  Step(send.get());
  EXPECT_EQ(manager_.m_cKeepAliveTimeOut.load(), 0);
  clock_.AdvanceMs(2000);
  Step(send.get());
  EXPECT_TRUE(manager_.Messages(13).empty());
  EXPECT_FALSE(send->StopRequested());
  Step(recv.get());
  const auto timeout = manager_.Messages(13);
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_EQ(timeout[0].type, MOX_CLIENT_EVENT_ERROR);
  EXPECT_TRUE(recv->StopRequested());

  // A stream alone (its partner gone) reports at once.
  manager_.Clear();
  auto lone = Answered<CMoxSdStream>();
  manager_.streams_running = false;
  manager_.m_cKeepAliveTimeOut = 0;
  clock_.AdvanceMs(2000);
  Step(lone.get());
  EXPECT_EQ(manager_.Messages(13).size(), 1u);
}

struct ProbeCase {
  bool srtp;
  size_t length;
  bool answered;
};

class ProbeTest : public StreamTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, AnsweredOnlyWhenWellFormed) {
  const ProbeCase c = GetParam();
  if (c.srtp) SrtpOn();
  auto s = Answered<CMoxCfeRvStream>();
  std::string payload = Probe(c.length);
  if (c.srtp) {
    const auto p = mox_test::Protect(peer_, std::vector<uint8_t>(payload.begin(), payload.end()));
    payload.assign(p.begin(), p.end());
  }
  const std::string probe = Datagram(77, 0, 3, 1, 0, payload);
  Deliver(s.get(), probe);
  const auto sent = server_.Drain();
  if (!c.answered) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  const std::string& answer = sent[0];
  ASSERT_EQ(answer.size(), c.srtp ? 39u : 29u);
  EXPECT_EQ(answer.substr(0, 9), probe.substr(0, 9));
  std::vector<uint8_t> body(answer.begin() + 9, answer.end());
  if (c.srtp) {
    ASSERT_EQ(mox_test::Unprotect(peer_, &body), 0);
  }
  const std::string plain(body.begin(), body.end());
  EXPECT_EQ(plain, Probe().substr(0, 12) + "\x0A\x0B\x0C\x0D\x0A\x0B\x0C\x0D");
}

INSTANTIATE_TEST_SUITE_P(Probes, ProbeTest,
                         ::testing::Values(ProbeCase{false, 16, true}, ProbeCase{false, 17, false},
                                           ProbeCase{true, 16, true}, ProbeCase{true, 17, false}));

TEST_F(StreamTest, SrtpOnRefusesWhatDoesNotAuthenticate) {
  SrtpOn();
  auto s = Answered<CMoxSdStream>();
  auto main = Fake(s->MainQos());
  ASSERT_TRUE(main);
  mox_test::MoxLogCapture log;
  // A plain probe and plain RTP: nothing answered, nothing passed on.
  for (int i = 0; i < 3; ++i) Deliver(s.get(), Datagram(77, 5, 3, 1, 0, Probe()));
  Deliver(s.get(), Datagram(77, 5, 1, 1, 0, Rtp(40)));
  EXPECT_TRUE(server_.Drain().empty());
  EXPECT_TRUE(main->Inputs().empty());
  EXPECT_EQ(s->SrtpFailures(), 4u);
  EXPECT_EQ(log.Count("srtp unprotect failed"), 1u);  // at most once a second
  // Protected RTP passes decrypted; RTCP is never touched.
  const std::string rtp = Rtp(40);
  const auto p = mox_test::Protect(peer_, std::vector<uint8_t>(rtp.begin(), rtp.end()));
  Deliver(s.get(), Datagram(77, 5, 1, 1, 0, std::string(p.begin(), p.end())));
  Deliver(s.get(), Datagram(77, 5, 2, 1, 4, "rtcp-bytes"));
  const auto in = main->Inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].bytes, rtp);
  EXPECT_EQ(in[1].bytes, "rtcp-bytes");
  EXPECT_EQ(in[1].data_type, 4u);
}

TEST_F(StreamTest, DatagramLengthLimits) {
  auto s = Answered<CMoxSdStream>();
  const std::string big(1492, 'p');
  EXPECT_EQ(s->SendData(reinterpret_cast<const uint8_t*>(big.data()), 1491, MOX_CMD_RTP, 0, 1, 5),
            1500);
  EXPECT_EQ(s->SendData(reinterpret_cast<const uint8_t*>(big.data()), 1492, MOX_CMD_RTP, 0, 1, 5),
            0);
  // Far beyond the 2024-byte send buffer: refused before anything is copied.
  const std::string huge(3000, 'h');
  EXPECT_EQ(s->SendData(reinterpret_cast<const uint8_t*>(huge.data()), 3000, MOX_CMD_RTCP, 4, 1, 5),
            0);
  auto sent = server_.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].substr(9), big.substr(0, 1491));

  SrtpOn();                           // the tag counts
  const std::string rtp = Rtp(1469);  // 1481 bytes
  EXPECT_EQ(s->SendData(reinterpret_cast<const uint8_t*>(rtp.data()), 1481, MOX_CMD_RTP, 0, 1, 5),
            1500);
  const std::string longer = Rtp(1470);
  EXPECT_EQ(
      s->SendData(reinterpret_cast<const uint8_t*>(longer.data()), 1482, MOX_CMD_RTP, 0, 1, 5), 0);
  sent = server_.Drain();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> body(sent[0].begin() + 9, sent[0].end());
  ASSERT_EQ(mox_test::Unprotect(peer_, &body), 0);
  EXPECT_EQ(std::string(body.begin(), body.end()), rtp);
}

TEST_F(StreamTest, SrtpOnWithoutAContextSendsNothingInClear) {
  Gold().m_szSrtp = 1;  // the room's secret never came
  auto s = Answered<CMoxSdStream>();
  const std::string rtp = Rtp(100);
  EXPECT_EQ(
      s->SendData(reinterpret_cast<const uint8_t*>(rtp.data()), rtp.size(), MOX_CMD_RTP, 0, 1, 5),
      0);
  Deliver(s.get(), Datagram(77, 0, 3, 1, 0, Probe()));
  EXPECT_TRUE(server_.Drain().empty());
  // RTCP is never protected: it still goes.
  EXPECT_EQ(s->SendData(reinterpret_cast<const uint8_t*>(rtp.data()), 20, MOX_CMD_RTCP, 4, 1, 5),
            29);
}

TEST_F(StreamTest, ReceivedMediaIsRoutedByClientIdAndRole) {
  auto s = Answered<CMoxSdStream>();
  s->ReSetQos(MOX_QOS_TYPE_QVRTC);
  s->MoxCreateSCQos();
  auto main = Fake(s->MainQos());
  auto small = Fake(s->SmallQos());
  auto screen = Fake(s->ScreenQos());
  ASSERT_TRUE(main && small && screen);
  Deliver(s.get(), Datagram(77, 0, 2, 1, 4, "to-screen"));
  Deliver(s.get(), Datagram(77, 5, 2, 2, 4, "to-small"));
  Deliver(s.get(), Datagram(77, 5, 2, 1, 5, "to-main"));
  for (int cmd : {4, 5, 6, 7}) Deliver(s.get(), Datagram(77, 5, cmd, 1, 0, "invalid"));
  ASSERT_EQ(screen->Inputs().size(), 1u);
  EXPECT_EQ(screen->Inputs()[0].bytes, "to-screen");
  ASSERT_EQ(small->Inputs().size(), 1u);
  EXPECT_EQ(small->Inputs()[0].bytes, "to-small");
  ASSERT_EQ(main->Inputs().size(), 1u);
  EXPECT_EQ(main->Inputs()[0].data_type, 5u);
  EXPECT_EQ(s->DroppedDatagrams(), 4u);
}

TEST_F(StreamTest, SendBindingsOutputBecomesDatagrams) {
  auto s = Answered<CMoxSdStream>();
  s->ReSetQos(MOX_QOS_TYPE_QVRTC);
  s->MoxCreateSCQos();
  Fake(s->MainQos())->Emit(0, "video");
  Fake(s->SmallQos())->Emit(0, "small");
  Fake(s->ScreenQos())->Emit(2, "screen-audio");
  Fake(s->MainQos())->Emit(4, "rtcp");
  const auto sent = server_.Drain();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], Datagram(77, 5, 1, 1, 0, "video"));
  EXPECT_EQ(sent[1], Datagram(77, 5, 1, 2, 0, "small"));
  EXPECT_EQ(sent[2], Datagram(77, 0, 1, 1, 2, "screen-audio"));
  EXPECT_EQ(sent[3], Datagram(77, 5, 2, 1, 4, "rtcp"));
}

TEST_F(StreamTest, EncoderEventsBecomeClientMessages) {
  auto s = Answered<CMoxSdStream>();
  s->ReSetQos(MOX_QOS_TYPE_QVRTC);
  s->MoxCreateSCQos();
  auto main = Fake(s->MainQos());
  for (int32_t v : {100, 10100, 4321}) main->EncoderEvent(5, v);
  const auto audio = manager_.Messages(31);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(Words(audio[0].data), (std::vector<int32_t>{43, 21}));

  main->EncoderEvent(0, 500000);
  Fake(s->ScreenQos())->EncoderEvent(1, 0);
  const auto control = manager_.Messages(2);
  ASSERT_EQ(control.size(), 2u);
  ASSERT_EQ(control[0].data.size(), 268u);
  const auto bitrate = Words(control[0].data);
  EXPECT_EQ(bitrate[1], 0);
  EXPECT_EQ(bitrate[3], 500000);
  EXPECT_EQ(bitrate[66], 1);
  const auto key = Words(control[1].data);
  EXPECT_EQ(key[1], 1);
  EXPECT_EQ(key[3], 0);
  EXPECT_EQ(key[66], 8);

  Fake(s->SmallQos())->EncoderEvent(6, 67);
  Fake(s->SmallQos())->EncoderEvent(6, 0);
  const auto step = manager_.Messages(32);
  ASSERT_EQ(step.size(), 1u);
  EXPECT_EQ(Words(step[0].data), (std::vector<int32_t>{4, 67}));
}

TEST_F(StreamTest, StatisticsAtTheInterval) {
  auto send = Answered<CMoxSdStream>();
  auto main = Fake(send->MainQos());
  main->local.m_iVideoKbits = 1600;
  main->local.m_iFrames = 40;
  main->local.m_iAudioKbits = 64;
  main->local.m_iPacketLossRate = 3;
  main->local.m_iVideoPackets = 900;
  main->local.m_iAudioPackets = 100;
  send->SetStatsQosInterval(1000);
  Step(send.get());  // the first occasion only starts the clock
  clock_.AdvanceMs(1000);
  Step(send.get());
  EXPECT_TRUE(manager_.Messages(24).empty());
  clock_.AdvanceMs(1000);
  Step(send.get());
  const auto video = manager_.Messages(24);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(Words(video[0].data), (std::vector<int32_t>{800, 20, 3, 0, 1, 900}));
  const auto audio = manager_.Messages(25);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(Words(audio[0].data), (std::vector<int32_t>{32, 3, 100}));

  auto recv = Answered<CMoxCfeRvStream>();
  recv->ReSetQos(MOX_QOS_TYPE_QVRTC);
  recv->AddRecvQos(9, MOX_SUB_STREAM_MAIN_VIDEO);
  recv->AddRecvQos(0, MOX_SUB_STREAM_SCREEN_SHARE);
  recv->SetScreenShareClientId(12);
  auto map = recv->GetMoxQosData();
  auto nine = Fake(map->at(9));
  nine->remote.m_iVideoKbits = 2000;
  nine->remote.m_iFrames = 50;
  nine->remote.m_iSubStream = 1;
  auto share = Fake(map->at(0));
  share->remote.m_iAudioKbits = 48;
  share->remote.m_iAudioPlayMs = 2000;
  map.reset();
  recv->SetStatsQosInterval(2000);
  Step(recv.get());
  clock_.AdvanceMs(2001);
  Step(recv.get());
  const auto remote_video = manager_.Messages(26);
  ASSERT_EQ(remote_video.size(), 1u);
  EXPECT_EQ(Words(remote_video[0].data), (std::vector<int32_t>{9, 999, 24, 0, 0, 0, 0, 1, 0}));
  const auto remote_audio = manager_.Messages(27);
  ASSERT_EQ(remote_audio.size(), 1u);
  EXPECT_EQ(Words(remote_audio[0].data)[0], 12);  // the sharer's own id
  EXPECT_EQ(Words(remote_audio[0].data)[1], 23);
  EXPECT_EQ(Words(remote_audio[0].data)[8], 2000);
}

TEST_F(StreamTest, ConferenceSubscriptionsRoles) {
  auto s = Answered<CMoxCfeRvStream>();
  s->ReSetQos(MOX_QOS_TYPE_QVRTC);
  s->AddRecvQos(9, MOX_SUB_STREAM_MAIN_VIDEO);
  auto nine = Fake(s->GetMoxQosData()->at(9));
  Deliver(s.get(), Datagram(77, 9, 1, 2, 0, "small-video"));
  Deliver(s.get(), Datagram(77, 9, 1, 1, 0, "main-video"));
  Deliver(s.get(), Datagram(77, 4, 1, 1, 0, "nobody's"));
  ASSERT_EQ(nine->Inputs().size(), 1u);
  EXPECT_EQ(nine->Inputs()[0].bytes, "main-video");

  // Re-subscribed as small video: one reset, and the other role passes now.
  s->AddRecvQos(9, MOX_SUB_STREAM_SMALL_VIDEO);
  s->AddRecvQos(9, MOX_SUB_STREAM_SMALL_VIDEO);
  EXPECT_EQ(nine->resets.load(), 1);
  Deliver(s.get(), Datagram(77, 9, 1, 2, 0, "small-video"));
  Deliver(s.get(), Datagram(77, 9, 1, 1, 0, "main-video"));
  ASSERT_EQ(nine->Inputs().size(), 2u);
  EXPECT_EQ(nine->Inputs()[1].bytes, "small-video");

  // Video unsubscribed with audio kept: the binding stays, audio passes.
  s->AddRecvQos(9, MOX_SUB_STREAM_AUDIO);
  s->DelRecvQos(9, MOX_SUB_STREAM_SMALL_VIDEO);
  ASSERT_EQ(s->GetMoxQosData()->count(9), 1u);
  Deliver(s.get(), Datagram(77, 9, 1, 1, 2, "audio"));
  Deliver(s.get(), Datagram(77, 9, 1, 2, 0, "small-video"));
  ASSERT_EQ(nine->Inputs().size(), 3u);
  EXPECT_EQ(nine->Inputs()[2].bytes, "audio");
  s->DelRecvQos(9, MOX_SUB_STREAM_AUDIO);
  EXPECT_EQ(s->GetMoxQosData()->count(9), 0u);
  EXPECT_EQ(nine->stops.load(), 1);

  // Audio alone, then unsubscribed: nothing stays behind.
  s->AddRecvQos(3, MOX_SUB_STREAM_AUDIO);
  s->DelRecvQos(3, MOX_SUB_STREAM_AUDIO);
  EXPECT_EQ(s->GetMoxQosData()->count(3), 0u);
}

TEST_F(StreamTest, ConferenceOutputsHeaderMixAndFeedback) {
  auto s = Answered<CMoxCfeRvStream>();
  s->ReSetQos(MOX_QOS_TYPE_QVRTC);
  s->AddRecvQos(9, MOX_SUB_STREAM_MAIN_VIDEO);
  s->AddRecvQos(9, MOX_SUB_STREAM_AUDIO);
  s->NeedSendStreamHead(9);
  auto nine = Fake(s->GetMoxQosData()->at(9));
  nine->Emit(0, "frame-1");
  nine->Emit(0, "frame-2");
  auto data = manager_.Of(kMoxEventSendDataToUser);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].type, MOX_CLIENT_DATA_STREAM_HEADER);
  EXPECT_EQ(data[0].client, 9u);
  EXPECT_TRUE(data[0].data.empty());
  EXPECT_EQ(data[1].type, MOX_CLIENT_DATA_VIDEO);
  EXPECT_EQ(data[2].data, "frame-2");

  // Feedback goes back to the sender's client with role 0; FEC output stays.
  nine->Emit(4, "rtcp");
  nine->Emit(6, "fec");
  const auto sent = server_.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Datagram(77, 9, 2, 0, 4, "rtcp"));

  // Audio: to the client with the mix off, into the mixer with it on.
  manager_.Clear();
  Gold().m_bAudioMix = 0;
  nine->Emit(2, "opus");
  ASSERT_EQ(manager_.Of(kMoxEventSendDataToUser).size(), 1u);
  EXPECT_EQ(manager_.Of(kMoxEventSendDataToUser)[0].type, MOX_CLIENT_DATA_AUDIO);
  Gold().m_bAudioMix = 1;
  mox_test::MoxLogCapture log;
  nine->Emit(2, "no mixer");
  EXPECT_EQ(log.Count("m_pCMoxAudioMixer is NULL"), 1u);
  auto mixer = std::make_shared<CMoxAudioMixer>(77, 1);
  manager_.SetMixer(mixer);
  nine->Emit(2, std::string(332, '\x01'));
  EXPECT_EQ(mixer->QueueCount(), 1u);
  EXPECT_EQ(manager_.Of(kMoxEventSendDataToUser).size(), 1u);
}

// A subscription's binding runs before the manager passes the transport kind
// (its answer comes over signalling): its feedback and FEC are not media for
// the host then either (the conference demo once saved its own sender
// reports and transport-wide feedback as received video), nor after a kind
// this client does not bind.
TEST_F(StreamTest, FeedbackAndFecNeverReachTheHostAsMedia) {
  auto s = Answered<CMoxCfeRvStream>();
  s->AddRecvQos(9, MOX_SUB_STREAM_MAIN_VIDEO);
  s->AddRecvQos(9, MOX_SUB_STREAM_AUDIO);
  auto nine = Fake(s->GetMoxQosData()->at(9));
  Gold().m_bAudioMix = 0;
  for (int kind : {4, 5, 6, 7}) nine->Emit(kind, "transport-" + std::to_string(kind));
  EXPECT_TRUE(manager_.Of(kMoxEventSendDataToUser).empty());
  EXPECT_TRUE(server_.Drain().empty());  // feedback goes once the kind is known
  nine->Emit(0, "frame");
  nine->Emit(2, "opus");
  auto data = manager_.Of(kMoxEventSendDataToUser);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].type, MOX_CLIENT_DATA_VIDEO);
  EXPECT_EQ(data[1].type, MOX_CLIENT_DATA_AUDIO);

  manager_.Clear();
  auto one = Answered<CMoxRvStream>();
  one->ReSetQos(MOX_QOS_TYPE_LMQ);
  for (int kind : {4, 5, 6, 7}) Fake(one->MainQos())->Emit(kind, "transport");
  EXPECT_TRUE(manager_.Of(kMoxEventSendDataToUser).empty());
}

TEST_F(StreamTest, SendBitratesFollowTheirSubStreamAndSavedOnesComeBack) {
  auto& memory = QosTransportManager::instance();
  memory.ClearSendBitrate();
  memory.SaveSendBitrate(MOX_SUB_STREAM_MAIN_VIDEO, 900000);
  memory.SaveSendBitrate(MOX_SUB_STREAM_AUDIO, 0);
  memory.SaveSendBitrate(MOX_SUB_STREAM_SMALL_VIDEO, 0);
  memory.SaveSendBitrate(MOX_SUB_STREAM_SCREEN_SHARE, 1500000);
  using Rates = std::vector<std::pair<int, unsigned>>;
  auto s = Answered<CMoxSdStream>();
  auto first = Fake(s->MainQos());
  {
    mox_test::MoxLogCapture log;
    s->MoxCloseSCQos();
    EXPECT_EQ(log.Count("MoxCloseSCQos m_oSCQos is NULL end"), 1u);
  }
  s->ReSetQos(MOX_QOS_TYPE_LMQ);  // not bound by this client: nothing changes
  EXPECT_EQ(Fake(s->MainQos()), first);
  // The transfer kind: a stopped main binding is made anew, the small one
  // made; the saved rates go to them. A running one stays (see below).
  first->Stop();
  s->ReSetQos(MOX_QOS_TYPE_QVRTC);
  auto main = Fake(s->MainQos());
  auto small = Fake(s->SmallQos());
  ASSERT_NE(main, first);
  EXPECT_EQ(main->bitrates, (Rates{{1, 900000}, {2, 0}}));
  EXPECT_TRUE(small->bitrates.empty());
  EXPECT_EQ(small->VideoRoleType(), 2);
  s->MoxCreateSCQos();
  auto screen = Fake(s->ScreenQos());
  EXPECT_EQ(screen->ClientId(), 0u);
  EXPECT_EQ(screen->bitrates, (Rates{{8, 1500000}}));
  // Sharing again: the same binding, initialised anew.
  s->MoxCloseSCQos();
  EXPECT_FALSE(screen->IsActive());
  s->MoxCreateSCQos();
  EXPECT_EQ(Fake(s->ScreenQos()), screen);
  EXPECT_EQ(screen->inits.load(), 2);
  EXPECT_TRUE(screen->IsActive());

  main->bitrates.clear();
  small->bitrates.clear();
  screen->bitrates.clear();
  s->SetSendTransportBitrate(MOX_SUB_STREAM_MAIN_VIDEO, 100);
  s->SetSendTransportBitrate(MOX_SUB_STREAM_AUDIO, 200);
  s->SetSendTransportBitrate(MOX_SUB_STREAM_SMALL_VIDEO, 300);
  s->SetSendTransportBitrate(MOX_SUB_STREAM_SCREEN_SHARE, 400);
  s->SetSendTransportBitrate(static_cast<MOX_SUB_STREAM_TYPE>(16), 500);
  EXPECT_EQ(main->bitrates, (Rates{{1, 100}, {2, 200}}));
  EXPECT_EQ(small->bitrates, (Rates{{4, 300}}));
  EXPECT_EQ(screen->bitrates, (Rates{{8, 400}}));

  // The kind again: both bindings run, so both stay, the saved rates applied.
  main->bitrates.clear();
  s->ReSetQos(MOX_QOS_TYPE_QVRTC);
  EXPECT_EQ(Fake(s->MainQos()), main);
  EXPECT_EQ(Fake(s->SmallQos()), small);
  EXPECT_EQ(main->stops.load(), 0);
  EXPECT_EQ(small->inits.load(), 1);
  EXPECT_EQ(main->bitrates, (Rates{{1, 900000}, {2, 0}}));

  // A transport kind this client does not know ends the stream.
  s->ReSetQos(static_cast<eMoxQosType>(3));
  EXPECT_TRUE(s->StopRequested());
  memory.ClearSendBitrate();
}

// The transfer kind arriving while the send stream already sends (a rejoin's
// stream starts before it): the running main binding is the one it would
// make, so it stays, and the RTP on the wire goes on with the next sequence
// number. Rebuilt, it numbered from its first number again: receivers took
// the new key frame as a repeat of packets they had and played the frames
// after it on a picture they never got.
TEST_F(StreamTest, TheTransferKindKeepsTheRunningBindingsNumbering) {
  auto s = RealSendStream();
  std::vector<uint16_t> sent;  // the video RTP's sequence numbers on the wire
  FeedFrame(s.get(), 1, true);
  FeedFrame(s.get(), 2, false);
  FeedFrame(s.get(), 3, false);
  ASSERT_TRUE(WaitForVideo(&sent, 3));
  const auto first = s->MainQos();
  s->ReSetQos(MOX_QOS_TYPE_QVRTC);
  EXPECT_EQ(s->MainQos(), first);
  EXPECT_TRUE(s->SmallQos());
  // The encoder goes on; a key frame follows (as after a request) so that a
  // rebuilt binding, which waits for one, would send too.
  FeedFrame(s.get(), 4, false);
  FeedFrame(s.get(), 5, true);
  FeedFrame(s.get(), 6, false);
  ASSERT_TRUE(WaitForVideo(&sent, 5)) << sent.size() << " video packets";
  ASSERT_TRUE(WaitForVideo(&sent, 6)) << sent.size() << " video packets";
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i], static_cast<uint16_t>(sent[i - 1] + 1)) << "packet " << i;
  }
  s->Fini();
}

// A source that sends again under the same SSRC goes on with its numbering:
// the send stream made anew after a rejoin, and a share started a second
// time. Numbered from 65500 again, the new stream's packets were taken for
// repeats by a receiver that had the old stream's last key frame, and the
// first packet past them played as the next frame on a picture it never got.
TEST_F(StreamTest, ASourceSendingAgainGoesOnWithItsNumbering) {
  for (const uint32_t client : {5u, 0u}) {  // 0: the share
    SCOPED_TRACE(client == 0 ? "share" : "main video");
    std::vector<uint16_t> sent;
    auto s = RealSendStream();
    if (client == 0) s->MoxCreateSCQos();
    FeedFrame(s.get(), 1, true, client);
    FeedFrame(s.get(), 2, false, client);
    FeedFrame(s.get(), 3, false, client);
    ASSERT_TRUE(WaitForVideo(&sent, 3));
    if (client == 0) {
      s->MoxCloseSCQos();
      s->MoxCreateSCQos();
    } else {
      s->Fini();
      s = RealSendStream();
    }
    FeedFrame(s.get(), 4, true, client);
    FeedFrame(s.get(), 5, false, client);
    ASSERT_TRUE(WaitForVideo(&sent, 5)) << sent.size() << " video packets";
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i], static_cast<uint16_t>(sent[i - 1] + 1)) << "packet " << i;
    }
    s->Fini();
  }
}

TEST_F(StreamTest, VolumesOfTheSendStream) {
  auto idle = Make<CMoxSdStream>();
  MoxClientVolume volume;
  {
    mox_test::MoxLogCapture log;
    EXPECT_EQ(idle->GetClientVolume(volume), -1);
    EXPECT_EQ(log.Count("GetClientVolume m_oQos is null"), 1u);
  }
  auto s = Answered<CMoxSdStream>();
  auto main = Fake(s->MainQos());
  ASSERT_TRUE(main);
  EXPECT_EQ(s->GetClientVolume(volume), -2);
  main->volume = 30;
  EXPECT_EQ(s->GetClientVolume(volume), 0);
  EXPECT_EQ(volume.m_uClientId, 5u);
  EXPECT_EQ(volume.m_iVolume, 30);
}

TEST_F(StreamTest, OneToOneReceiveStream) {
  auto s = Answered<CMoxRvStream>();
  s->ReSetQos(MOX_QOS_TYPE_QVRTC);
  auto main = Fake(s->MainQos());
  auto small = Fake(s->SmallQos());
  ASSERT_TRUE(main && small);
  EXPECT_EQ(main->getRole(), MOX_QOS_ROLE_RECV);

  // Media of the other end by role; nothing for a screen share it never set up.
  Deliver(s.get(), Datagram(77, 5, 1, 2, 0, "small"));
  Deliver(s.get(), Datagram(77, 5, 1, 1, 2, "audio"));
  Deliver(s.get(), Datagram(77, 0, 1, 1, 0, "share"));
  ASSERT_EQ(small->Inputs().size(), 1u);
  ASSERT_EQ(main->Inputs().size(), 1u);
  EXPECT_EQ(main->Inputs()[0].bytes, "audio");

  // Out of the bindings: video and audio to the manager, feedback back.
  main->Emit(0, "v");
  main->Emit(2, "a");
  main->Emit(7, "audio-fec");
  main->Emit(5, "audio-rtcp");
  const auto data = manager_.Of(kMoxEventSendDataToUser);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].type, MOX_CLIENT_DATA_VIDEO);
  EXPECT_EQ(data[0].client, 5u);
  EXPECT_EQ(data[1].type, MOX_CLIENT_DATA_AUDIO);
  const auto sent = server_.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Datagram(77, 5, 2, 0, 5, "audio-rtcp"));

  // Of the encoder events only the rotation counts.
  main->EncoderEvent(QVRTC_EVENT_KEY_FRAME_REQUEST, 0);
  main->EncoderEvent(QVRTC_EVENT_VIDEO_ROTATION, 270);
  EXPECT_TRUE(manager_.Messages(2).empty());
  const auto rotation = manager_.Messages(30);
  ASSERT_EQ(rotation.size(), 1u);
  EXPECT_EQ(Words(rotation[0].data), (std::vector<int32_t>{5, 270}));

  // Audio and video statistics at most once a second, from the last NAT send.
  main->stat_info.m_iQosType = 2;
  main->stat_info.m_iRtt = 40;
  main->stat_info.m_iLossFraction = 3;
  clock_.AdvanceMs(1000);
  Step(s.get());
  EXPECT_TRUE(manager_.Messages(7).empty());
  clock_.AdvanceUs(1);
  Step(s.get());
  clock_.AdvanceMs(500);
  Step(s.get());
  const auto audio = manager_.Messages(7);
  const auto video = manager_.Messages(8);
  ASSERT_EQ(audio.size(), 1u);
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio[0].data.size(), 24u);
  EXPECT_EQ(Words(audio[0].data)[0], 2);
  EXPECT_EQ(Words(audio[0].data)[1], 40);
  EXPECT_EQ(Words(video[0].data)[4], 3);
}

TEST_F(StreamTest, RemoteVolumesAndTheLowestQuality) {
  auto s = Answered<CMoxCfeRvStream>();
  std::vector<MoxClientVolume> volumes;
  EXPECT_EQ(s->GetRemoteVolume(volumes), -1);
  MoxNetworkQuality quality;
  quality.m_iLevel = -1;
  EXPECT_EQ(s->GetNetworkQuality(quality), -1);
  for (uint32_t client = 1; client <= 40; ++client) {
    s->AddRecvQos(client, MOX_SUB_STREAM_AUDIO);
    auto qos = Fake(s->GetMoxQosData()->at(client));
    qos->volume = client == 1 ? -1 : static_cast<int>(client);
    qos->quality.m_iLevel = client == 7 ? 1 : 3;
  }
  EXPECT_EQ(s->GetRemoteVolume(volumes), 0);
  ASSERT_EQ(volumes.size(), 32u);
  EXPECT_EQ(volumes[0].m_uClientId, 2u);  // client 1 has no level yet
  EXPECT_EQ(volumes[0].m_iVolume, 2);
  EXPECT_EQ(s->GetNetworkQuality(quality), 0);
  EXPECT_EQ(quality.m_iLevel, 1);
}

// What each kind of stream makes of its first NAT answer and of a binding's
// quality report.
struct StreamKindCase {
  const char* name;
  std::function<std::unique_ptr<CMoxStreamBase>(StreamTest*)> make;
  int status;             // event 6 on the first answer
  size_t transfers;       // event 4 (transfer type 1) on the first answer
  size_t quality_events;  // event 29 per report
};

class StreamKindTest : public StreamTest, public ::testing::WithParamInterface<StreamKindCase> {
 public:
  template <class S>
  static std::unique_ptr<CMoxStreamBase> Maker(StreamTest* t) {
    return static_cast<StreamKindTest*>(t)->Make<S>();
  }
};

TEST_P(StreamKindTest, FirstAnswerAndQualityReports) {
  const StreamKindCase c = GetParam();
  auto s = c.make(this);
  s->Init();
  Deliver(s.get(), Datagram(77, 5, 0, 0, 0, "a"));
  Deliver(s.get(), Datagram(77, 5, 0, 0, 0, "b"));
  const auto status = manager_.Of(kMoxEventUpdateStatus);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].code, c.status);
  const auto transfer = manager_.Of(kMoxEventSetLocalTransferType);
  ASSERT_EQ(transfer.size(), c.transfers);
  if (c.transfers != 0) {
    EXPECT_EQ(transfer[0].code, 1);
  }
  CMoxStreamBase::QualityCallback(3, 1, 0.5f, 9, s.get());
  EXPECT_EQ(manager_.Of(kMoxEventQuality).size(), c.quality_events);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamKindTest,
    ::testing::Values(
        StreamKindCase{"Send", &StreamKindTest::Maker<CMoxSdStream>, 4, 1, 1},
        StreamKindCase{"Conference", &StreamKindTest::Maker<CMoxCfeRvStream>, 2, 0, 1},
        StreamKindCase{"ProbeSend", &StreamKindTest::Maker<CMoxDetectSdStream>, 4, 1, 0},
        StreamKindCase{"ProbeReceive", &StreamKindTest::Maker<CMoxDetectRvStream>, 2, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, ProbeSendStreamRestartsItsBindingAtTheAskedRate) {
  auto s = Answered<CMoxDetectSdStream>();
  auto first = Fake(s->MainQos());
  ASSERT_TRUE(first);
  s->StartProbe(800);
  EXPECT_EQ(first->probe_stops.load(), 1);
  EXPECT_EQ(first->stops.load(), 1);
  auto probe = Fake(s->MainQos());
  ASSERT_TRUE(probe);
  ASSERT_NE(probe, first);
  EXPECT_EQ(probe->ClientId(), 5u);
  EXPECT_EQ(probe->VideoRoleType(), 1);
  EXPECT_EQ(probe->bitrates, (std::vector<std::pair<int, unsigned>>{{1, 800000}}));
  EXPECT_EQ(probe->probe_kbps.load(), 800);
  // Its probe traffic goes out as the send stream's media.
  probe->Emit(0, "probe");
  const auto sent = server_.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Datagram(77, 5, 1, 1, 0, "probe"));
  // It keeps the send stream's statistics.
  probe->local.m_iVideoKbits = 100;
  s->SetStatsQosInterval(500);
  Step(s.get());
  clock_.AdvanceMs(501);
  Step(s.get());
  EXPECT_EQ(manager_.Messages(24).size(), 1u);
}

TEST_F(StreamTest, ProbeReceiveStreamTakesEverythingThroughOneBinding) {
  auto s = Answered<CMoxDetectRvStream>();
  EXPECT_FALSE(s->RecvQos());
  EXPECT_TRUE(qos_.made.empty());
  MoxNetworkQuality quality;
  EXPECT_EQ(s->GetNetworkQuality(quality), -1);

  mox_test::MoxLogCapture log;
  Deliver(s.get(), Datagram(77, 31, 1, 2, 0, "probe-video"));
  auto qos = Fake(s->RecvQos());
  ASSERT_TRUE(qos);
  EXPECT_EQ(qos->ClientId(), 31u);
  EXPECT_EQ(qos->VideoRoleType(), 2);
  EXPECT_EQ(log.Count("Create Recv-QoS uClientId:31 uStreamType:2 iMoxType:0"), 1u);
  // Whoever the later datagrams name, they go to the same binding.
  Deliver(s.get(), Datagram(77, 40, 1, 1, 2, "audio"));
  Deliver(s.get(), Datagram(77, 0, 2, 0, 4, "rtcp"));
  EXPECT_EQ(qos_.made.size(), 1u);
  const auto in = qos->Inputs();
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[1].data_type, 2u);
  EXPECT_EQ(in[2].bytes, "rtcp");

  // Only feedback goes back, once the transport kind is known; nothing
  // reaches the manager as data.
  qos->Emit(4, "early-rtcp");
  EXPECT_TRUE(server_.Drain().empty());
  s->ReSetQos(MOX_QOS_TYPE_QVRTC);
  EXPECT_EQ(log.Count("UnInitQos enMoxQosType:QVRTC Role:recv"), 1u);
  qos->Emit(4, "rtcp");
  qos->Emit(0, "video");
  qos->Emit(2, "audio");
  qos->Emit(6, "fec");
  qos->EncoderEvent(QVRTC_EVENT_VIDEO_ROTATION, 90);
  const auto sent = server_.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Datagram(77, 31, 2, 0, 4, "rtcp"));
  EXPECT_TRUE(manager_.Of(kMoxEventSendDataToUser).empty());
  EXPECT_TRUE(manager_.Of(kMoxEventMessage).empty());

  // No statistics of its own, whatever the interval.
  qos->remote.m_iVideoKbits = 500;
  qos->remote.m_iAudioKbits = 40;
  s->SetStatsQosInterval(100);
  for (int i = 0; i < 4; ++i) {
    clock_.AdvanceMs(600);
    Step(s.get());
  }
  EXPECT_TRUE(manager_.Of(kMoxEventMessage).empty());

  qos->quality.m_iLevel = 3;
  EXPECT_EQ(s->GetNetworkQuality(quality), 0);
  EXPECT_EQ(quality.m_iLevel, 3);
  s->Fini();
  EXPECT_EQ(qos->stops.load(), 1);
  EXPECT_EQ(log.Count("close qos start"), 1u);
}

// The manager's threads read the probe binding while the stream's thread
// makes it on the first datagram.
TEST_F(StreamTest, ProbeReceiveBindingIsReadWhileItIsMade) {
  auto s = Answered<CMoxDetectRvStream>();
  std::atomic<bool> seen{false};
  std::thread manager_thread([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MoxNetworkQuality quality;
    while (std::chrono::steady_clock::now() < deadline) {
      if (s->GetNetworkQuality(quality) == 0) {
        seen = true;
        return;
      }
      std::this_thread::yield();
    }
  });
  Deliver(s.get(), Datagram(77, 31, 1, 1, 0, "first"));
  manager_thread.join();
  EXPECT_TRUE(seen);
}

TEST(QosBinding, AudioLevelMemory) {
  CMoxQosQvrtc qos;
  EXPECT_EQ(qos.AudioVolumeOfLevel(0), -1);
  EXPECT_EQ(qos.AudioVolumeOfLevel(64), 50);
  EXPECT_EQ(qos.AudioVolumeOfLevel(0), 0);
  EXPECT_EQ(qos.AudioVolumeOfLevel(0), -1);
  EXPECT_EQ(qos.AudioVolumeOfLevel(127), 99);
}

void IgnoreOut(int, int, int, unsigned char*, unsigned, unsigned, void*) {}

// Real channels of the runtime: the groups, the bitrate rules, Init's refusals.
TEST(QosBinding, GroupsAreSharedAndBitrateRules) {
  auto& groups = QosTransportManager::instance();
  groups.InitGroup();
  groups.InitGroup();
  const int send_group = groups.SendGroup();
  EXPECT_GT(send_group, 0);
  EXPECT_GT(groups.RecvGroup(), 0);
  EXPECT_EQ(groups.Users(), 2);

  int user = 0;
  CMoxQosConfig config;
  config.m_eRole = MOX_QOS_ROLE_SEND;
  config.m_fOutData = &IgnoreOut;
  CMoxQosQvrtc bad;
  EXPECT_EQ(bad.Init(config), -2);  // no user pointer
  config.m_pUser = &user;
  auto qos = std::make_unique<CMoxQosQvrtc>();
  qos->SetClientId(5);
  qos->SetVideoRoleType(1);
  ASSERT_EQ(qos->Init(config), 0);
  EXPECT_EQ(qos->Init(config), -1);
  ASSERT_GT(qos->SendId(), 0);
  const std::string channel = "channel:" + std::to_string(qos->SendId());
  {
    mox_test::MoxLogCapture log;
    qos->SetSendTransportBitrate(MOX_SUB_STREAM_AUDIO, 64000);
    EXPECT_EQ(log.Count(channel + " priority:0"), 1u);
    EXPECT_EQ(log.Count("SetSendBitrate group"), 0u);
  }
  {
    mox_test::MoxLogCapture log;
    qos->SetSendTransportBitrate(MOX_SUB_STREAM_SCREEN_SHARE, 2000000);
    EXPECT_EQ(log.Count(channel + " priority:1"), 1u);
    EXPECT_EQ(log.Count(channel + " kbps:2000"), 1u);
  }
  {
    mox_test::MoxLogCapture log;
    qos->SetSendTransportBitrate(MOX_SUB_STREAM_MAIN_VIDEO, 999);
    EXPECT_EQ(log.Count("AttachSendChannel"), 0u);
  }
  qos.reset();
  groups.FiniGroup();
  EXPECT_EQ(groups.SendGroup(), send_group);
  groups.FiniGroup();
  EXPECT_EQ(groups.SendGroup(), 0);
  EXPECT_EQ(groups.RecvGroup(), 0);
}

// A share started again while the last one still stops: the Stop waits on a
// held runtime loop for the video number, and the new Init must not run
// under it (the Stop then ended the new channels and left its own running,
// with callbacks into the binding).
TEST(QosBinding, AnInitDuringAStopWaitsForIt) {
  auto& groups = QosTransportManager::instance();
  groups.InitGroup();
  int user = 0;
  CMoxQosConfig config;
  config.m_eRole = MOX_QOS_ROLE_SEND;
  config.m_fOutData = &IgnoreOut;
  config.m_pUser = &user;
  auto qos = std::make_unique<CMoxQosQvrtc>();
  qos->SetClientId(6);
  qos->SetVideoRoleType(1);
  ASSERT_EQ(qos->Init(config), 0);
  const int first = qos->SourceId();
  ASSERT_EQ(qvrtc_get_source_video_seq(first), 65500);
  std::thread stopper;
  {
    qvrtc::testing::LoopGate gate;
    stopper = std::thread([&] { qos->Stop(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (qos->IsActive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(qos->IsActive());  // no early return: the stopper is joined below
    EXPECT_EQ(qos->Init(config), 0);
  }
  stopper.join();
  const int second = qos->SourceId();
  EXPECT_EQ(qvrtc_get_source_video_seq(first), -1);  // the first Init's channels are gone
  EXPECT_GT(second, 0);
  EXPECT_GE(qvrtc_get_source_video_seq(second), 0);  // the second Init's run
  qos.reset();
  EXPECT_EQ(qvrtc_get_source_video_seq(second), -1);
  groups.FiniGroup();
}

}  // namespace
