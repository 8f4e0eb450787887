// A conference's media end to end: client A's send stream (RTP from the
// session client's packers) and client B's conference receive stream, each
// with a recording session manager and the real RTC runtime, meet through
// the test peer's media relay, with SRTP on and off and under loss. B's data
// callback gets A's video and audio after the play channel, B's feedback
// reaches A's send channel, forged datagrams change nothing, and outside
// programs judge the relay's capture: tshark reads the packers' RTP and the
// runtime's RTCP, ffmpeg decodes the captured H.264 to the source's frames.
// With the mix on, A's Opus (libopus, a tone) goes through B's jitter buffer
// and the room's mixer, and B gets mixed 10 ms frames that carry the tone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <opus.h>
#include <poll.h>
#include <qv_testing/ffmpeg_rtp.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avc_access_unit.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_qos.h"
#include "libmox/src/mox_streams.h"
#include "libmox/src/mox_sys_tsm.h"
#include "libmox/src/mox_udp_net.h"
#include "libmox/src/mox_utility.h"
#include "libmox/tests/mox_stream_fakes.h"
#include "libmox/tests/mox_test_util.h"
#include "libmox/tests/srtp_test_util.h"
#include "libqvrtc/src/gcc/congestion_controller_map.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/tests/rtp_oracle_util.h"
#include "tests/mox_peer/media_relay.h"

namespace {

using mox_test::Datagram;
using mox_test::FakeStreamManager;
using mox_test::StreamEvent;
using qvrtc::testing::Split;
using qvrtc::testing::TsharkRow;

constexpr uint32_t kRoom = 35;
constexpr uint32_t kA = 501;
constexpr uint32_t kB = 502;
constexpr int kFrames = 40;
constexpr int kFrameMs = 40;  // 25 frames a second
constexpr int kAudioMs = 20;  // one G.711 block or Opus frame
constexpr int kOpusRate = 48000;
constexpr int kOpusFrame = kOpusRate * kAudioMs / 1000;
constexpr double kToneHz = 1000;
constexpr int kRotation = 90;  // the packer's rotation extension on every video packet
constexpr int kRotationId = 4;

CMoxGoldInfo& Gold() { return CMoxGoldInfo::Instance(); }

bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The source clip, made once for each slice count by ffmpeg (libx264,
// baseline, two IDRs; each picture in `slices` slices).
struct Clip {
  qv_testing::ScratchDir dir;
  std::string h264 = dir.File("in.h264");
  std::vector<std::string> units;  // access units
  bool ok = false;
};

const Clip& Source(int slices = 1) {
  // Kept for the whole run, as the clips' files are.
  static auto& clips = *new std::map<int, Clip*>;
  Clip*& clip = clips[slices];
  if (clip != nullptr) return *clip;
  clip = [slices] {
    auto* c = new Clip;
    if (!qv_testing::HaveProgram("ffmpeg")) return c;
    c->ok = qv_testing::RunShell(
                "ffmpeg -nostdin -v error -y -f lavfi -i "
                "testsrc2=size=160x120:rate=25 -frames:v " +
                std::to_string(kFrames) +
                " -c:v libx264 -profile:v baseline -bf 0 -g 20 -pix_fmt yuv420p "
                "-x264-params slices=" +
                std::to_string(slices) + " -f h264 '" + c->h264 + "'")
                .status == 0;
    const std::string bytes = qv_testing::ReadFile(c->h264);
    qv::AvcAccessUnitSplitter splitter;
    splitter.Push(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    splitter.Finish();
    qv::AvcAccessUnit unit;
    while (splitter.Next(&unit)) {
      c->units.emplace_back(reinterpret_cast<const char*>(unit.bytes.data()), unit.bytes.size());
    }
    c->ok = c->ok && c->units.size() == kFrames;
    return c;
  }();
  return *clip;
}

// An RTP packet's sequence number, SSRC and payload (padding left out).
struct Rtp {
  bool ok = false;
  uint8_t payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::string payload;
};

Rtp ParseRtp(const std::string& p) {
  Rtp r;
  if (p.size() < 12 || (static_cast<uint8_t>(p[0]) >> 6) != 2) return r;
  const auto* b = reinterpret_cast<const uint8_t*>(p.data());
  size_t head = 12 + 4 * (b[0] & 15);
  if ((b[0] & 0x10) != 0) {
    if (p.size() < head + 4) return r;
    head += 4 + 4 * (b[head + 2] << 8 | b[head + 3]);
  }
  size_t end = p.size();
  if ((b[0] & 0x20) != 0 && end > 0) end -= b[end - 1];
  if (head > end) return r;
  r.ok = true;
  r.payload_type = b[1] & 0x7F;
  r.seq = static_cast<uint16_t>(b[2] << 8 | b[3]);
  r.timestamp = static_cast<uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
  r.ssrc = static_cast<uint32_t>(b[8]) << 24 | b[9] << 16 | b[10] << 8 | b[11];
  r.payload = p.substr(head, end - head);
  return r;
}

// The 40-byte media header's fields that the packer reads: H.264 and G.711
// μ-law or Opus.
std::vector<uint8_t> MediaHeader(bool opus) {
  std::vector<uint8_t> h(kMoxMediaHeaderSize, 0);
  memcpy(h.data(), "IMQZ", 4);
  h[4] = 0x02;
  h[5] = 0x01;
  h[8] = 4;
  h[11] = 0x01;
  h[12] = opus ? 0x02 : 0x10;  // audio codec 0x3002 / 0x7110, little-endian
  h[13] = opus ? 0x30 : 0x71;
  return h;
}

// A's packers in front of its send stream: every packet is kept (by kind
// and sequence number) and handed to the stream as the manager would.
class Sender {
 public:
  Sender(CMoxStreamBase* stream, bool opus) : stream_(stream), tsm_(this) {
    if (opus) {
      int error = 0;
      opus_.reset(opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_AUDIO, &error));
      EXPECT_EQ(error, OPUS_OK);
    }
    const std::vector<uint8_t> header = MediaHeader(opus);
    tsm_.Init(header.data(), static_cast<unsigned>(header.size()), 2, &Sender::Out,
              kMoxStreamRoleMain, 0);
    tsm_.SetClientId(kA);
  }
  void Video(const std::string& unit, uint32_t ms) {
    SMoxInputVideoData v{};
    v.m_eStreamType = MOX_CLIENT_STREAM_VIDEO;
    v.m_pData = reinterpret_cast<uint8_t*>(const_cast<char*>(unit.data()));
    v.m_uLength = static_cast<uint32_t>(unit.size());
    v.m_uTimeStamp = ms;
    v.m_iRotation = kRotation;
    EXPECT_EQ(tsm_.InputVideoData(v), 0);
  }
  void Audio(uint32_t ms) {
    if (opus_) return Tone(ms);
    // Every block differs: its number leads it.
    uint8_t block[160];
    const uint32_t n = ms / kAudioMs;
    for (size_t i = 0; i < sizeof(block); ++i) block[i] = static_cast<uint8_t>(n * 3 + i * 7);
    block[0] = static_cast<uint8_t>(n >> 8);
    block[1] = static_cast<uint8_t>(n);
    SMoxInputAudioData a{};
    a.m_eStreamType = MOX_CLIENT_STREAM_AUDIO;
    a.m_pData = block;
    a.m_uLength = sizeof(block);
    a.m_uTimeStamp = ms;
    EXPECT_EQ(tsm_.InputData(a), 0);
  }
  // 20 ms of the tone at half scale, encoded by libopus.
  void Tone(uint32_t ms) {
    int16_t pcm[kOpusFrame];
    const uint64_t first = static_cast<uint64_t>(ms) * kOpusRate / 1000;
    for (int i = 0; i < kOpusFrame; ++i) {
      pcm[i] = static_cast<int16_t>(
          16000 * std::sin(2 * M_PI * kToneHz * static_cast<double>(first + i) / kOpusRate));
    }
    uint8_t frame[1000];
    const int length = opus_encode(opus_.get(), pcm, kOpusFrame, frame, sizeof(frame));
    ASSERT_GT(length, 0);
    SMoxInputAudioData a{};
    a.m_eStreamType = MOX_CLIENT_STREAM_AUDIO;
    a.m_pData = frame;
    a.m_uLength = static_cast<uint32_t>(length);
    a.m_uTimeStamp = ms;
    EXPECT_EQ(tsm_.InputData(a), 0);
  }
  // What the packers made, by payload (a repeated parameter set is one).
  std::map<std::string, Rtp> video, audio;
  std::vector<uint16_t> video_seqs;  // every video packet's, in order

 private:
  static void Out(unsigned char* data, unsigned length, int data_type, unsigned client,
                  unsigned role, unsigned, void* user) {
    auto* self = static_cast<Sender*>(user);
    const Rtp rtp = ParseRtp(std::string(reinterpret_cast<char*>(data), length));
    (data_type == QV_DATA_VIDEO_RTP ? self->video : self->audio)[rtp.payload] = rtp;
    if (data_type == QV_DATA_VIDEO_RTP) self->video_seqs.push_back(rtp.seq);
    self->stream_->InputData(data, length, data_type, client, role);
  }
  struct OpusFree {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
  };
  CMoxStreamBase* stream_;
  std::unique_ptr<OpusEncoder, OpusFree> opus_;
  CMoxSysTsm tsm_;
};

uint64_t MatchedFeedback(int group) {
  uint64_t matched = 0;
  qvrtc::main_loop()->wait(qvutils::Function([&] {
    auto controller = qvrtc::CongestionController_map()->find_send_CongestionController(group);
    if (controller) matched = controller->matched_packets();
  }));
  return matched;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// The UDP payloads of a classic pcap file (Ethernet, IPv4) with their
// destination ports, in file order.
std::vector<std::pair<uint16_t, std::string>> PcapDatagrams(const std::string& path) {
  std::vector<std::pair<uint16_t, std::string>> out;
  const std::string file = qv_testing::ReadFile(path);
  constexpr size_t kFrameHead = 14 + 20 + 8;
  for (size_t at = 24; at + 16 <= file.size();) {
    uint32_t length = 0;
    memcpy(&length, file.data() + at + 8, 4);
    at += 16;
    if (length < kFrameHead || at + length > file.size()) break;
    const auto* frame = reinterpret_cast<const uint8_t*>(file.data() + at);
    out.emplace_back(static_cast<uint16_t>(frame[14 + 20 + 2] << 8 | frame[14 + 20 + 3]),
                     file.substr(at + kFrameHead, length - kFrameHead));
    at += length;
  }
  return out;
}

uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 0));
}

// tshark's fields of every packet; none may be malformed or carry an error
// but the runtime's application packet, whose name is four bytes that are
// not letters.
std::vector<TsharkRow> Dissect(const std::string& pcap, std::vector<std::string> fields) {
  fields.push_back("_ws.malformed");
  fields.push_back("_ws.expert.severity");
  fields.push_back("_ws.expert.message");
  std::vector<TsharkRow> rows =
      qvrtc::testing::TsharkFields(pcap, "-d udp.port==5005,rtcp", fields);
  constexpr uint32_t kError = 0x800000;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TsharkRow& r = rows[i];
    EXPECT_EQ("", r[r.size() - 3]) << "packet " << i;
    const auto severities = Split(r[r.size() - 2]), messages = Split(r.back());
    for (size_t k = 0; k < severities.size(); ++k) {
      if (k < messages.size() && messages[k] == "Application name is not a string") continue;
      EXPECT_LT(Number(severities[k]), kError) << "packet " << i << ": " << r.back();
    }
  }
  return rows;
}

struct Case {
  bool srtp;
  double loss;
  bool mix = false;  // Opus through B's jitter buffer and the room's mixer
  int slices = 1;    // of each picture of the clip
};

class EndToEndTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
    Gold().m_szSrtp = GetParam().srtp ? 1 : 0;
    // Without the mix, audio RTP goes straight to the callback: no jitter
    // buffer, no mixer.
    Gold().m_bAudioMix = GetParam().mix ? 1 : 0;
    Gold().m_bAudioNeteq = GetParam().mix ? 1 : 0;
    if (GetParam().mix) {
      // As the manager does for a room of Opus (audio type 2: 48 kHz).
      mixer_ = std::make_shared<CMoxAudioMixer>(kRoom, 2);
      ASSERT_TRUE(mixer_->HasLibrary());
      ASSERT_EQ(mixer_->Init(&FakeStreamManager::Sink, static_cast<CMoxStreamManager*>(&b_)), 0);
      mixer_->AddClient(kA);
      b_.SetMixer(mixer_);
    }
    // A path silent for 6 s (keep-alives go every 3 s) raises (1, 13): the
    // loss must not.
    Gold().m_uReconnectTimeout = 6;
    auto& groups = QosTransportManager::instance();
    groups.InitGroup();  // one user for each manager
    groups.InitGroup();
    mox_peer::RelayOptions options;
    options.loss = GetParam().loss;
    options.seed = 35;
    options.pcap = dir_.File("relay.pcap");
    relay_ = std::make_unique<mox_peer::MediaRelay>(options);
    ASSERT_TRUE(relay_->Start());
    for (FakeStreamManager* m : {&a_, &b_}) {
      // Each stream is its manager's only one: a time-out is reported at once.
      m->streams_running = false;
      m->UpdateKeepAlive(CMoxUtility::GetClockTick() / 1000);
      if (GetParam().srtp) {
        std::string secret = mox_test::kSecret;
        ASSERT_EQ(m->srtp.Init(secret), 0);
      }
    }
    send_ = std::make_unique<CMoxSdStream>(a_.Info(relay_->port(), kRoom, kA), nullptr);
    receive_ = std::make_unique<CMoxCfeRvStream>(b_.Info(relay_->port(), kRoom, kB), nullptr);
    receive_->ReSetQos(MOX_QOS_TYPE_QVRTC);
    receive_->AddRecvQos(kA, MOX_SUB_STREAM_MAIN_VIDEO);
    receive_->AddRecvQos(kA, MOX_SUB_STREAM_AUDIO);
    receive_->NeedSendStreamHead(kA);
    ASSERT_TRUE(receive_->AsyncInit());
    ASSERT_TRUE(send_->AsyncInit());
  }
  void TearDown() override {
    if (send_) send_->StopAndJoin();
    if (receive_) receive_->StopAndJoin();
    send_.reset();
    receive_.reset();
    if (mixer_) mixer_->Finit();
    b_.SetMixer(nullptr);
    relay_.reset();
    auto& groups = QosTransportManager::instance();
    groups.FiniGroup();
    groups.FiniGroup();
    Gold().m_szSrtp = 1;
    Gold().m_bAudioMix = 1;
    Gold().m_bAudioNeteq = 1;
    Gold().m_uReconnectTimeout = 1200;
  }

  // A's clip and audio at their pace; a frame and two audio blocks every 40 ms.
  void Play(Sender& sender) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      const uint32_t ms = static_cast<uint32_t>(i * kFrameMs);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
      sender.Video(Source(GetParam().slices).units[i], ms);
      for (uint32_t a = ms; a < ms + kFrameMs; a += kAudioMs) sender.Audio(a);
    }
  }
  // B's data events of one kind, parsed.
  std::vector<StreamEvent> Data(int type) const {
    std::vector<StreamEvent> out;
    for (const auto& e : b_.Of(kMoxEventSendDataToUser)) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // How many of the packets sent B's callback got.
  size_t Received(int type, const std::map<std::string, Rtp>& sent) const {
    std::set<std::string> seen;
    for (const auto& e : Data(type)) {
      const Rtp r = ParseRtp(e.data);
      if (r.ok && sent.count(r.payload) != 0) seen.insert(r.payload);
    }
    return seen.size();
  }

  qv_testing::ScratchDir dir_;
  std::unique_ptr<mox_peer::MediaRelay> relay_;
  FakeStreamManager a_, b_;
  std::unique_ptr<CMoxSdStream> send_;
  std::unique_ptr<CMoxCfeRvStream> receive_;
  std::shared_ptr<CMoxAudioMixer> mixer_;
};

TEST_P(EndToEndTest, MediaAndFeedbackThroughTheRelay) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const Clip& clip = Source(GetParam().slices);
  ASSERT_TRUE(clip.ok);
  ASSERT_TRUE(WaitFor([&] { return send_->NatAnswered() && receive_->NatAnswered(); }, 20));
  // As the manager does once in the room: the main binding joins the send
  // transport with its bitrates.
  send_->SetSendTransportBitrate(MOX_SUB_STREAM_MAIN_VIDEO, 1000000);
  send_->SetSendTransportBitrate(MOX_SUB_STREAM_AUDIO, 64000);
  Sender sender(send_.get(), false);
  Play(sender);
  const bool lossless = GetParam().loss == 0;
  // Everything arrives without loss. At 10 % loss, retransmission and FEC
  // brought 40 to 47 of the 48 video packets (frames come whole or not at
  // all) and 72 to 80 of the 80 audio ones over 17 runs; without
  // retransmission 22 to 43 and 63 to 70 over 5. Held a packet or two below
  // the least.
  auto enough = [&](size_t got, size_t sent, double share) {
    return lossless ? got == sent : static_cast<double>(got) >= share * static_cast<double>(sent);
  };
  // The play channel hands audio on once later packets came: audio goes on
  // (not counted) while the clip's packets are awaited.
  std::map<std::string, Rtp> counted_audio = sender.audio;
  uint32_t extra_ms = kFrames * kFrameMs;
  const bool arrived = WaitFor(
      [&] {
        sender.Audio(extra_ms);
        extra_ms += kAudioMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(kAudioMs));
        return enough(Received(MOX_CLIENT_DATA_VIDEO, sender.video), sender.video.size(), 0.8) &&
               enough(Received(MOX_CLIENT_DATA_AUDIO, counted_audio), counted_audio.size(), 0.875);
      },
      20);
  EXPECT_TRUE(arrived) << Received(MOX_CLIENT_DATA_VIDEO, sender.video) << " of "
                       << sender.video.size() << " video, "
                       << Received(MOX_CLIENT_DATA_AUDIO, counted_audio) << " of "
                       << counted_audio.size()
                       << " audio packets; relay: " << relay_->stats().received << " in, "
                       << relay_->stats().relayed << " relayed, " << relay_->stats().unrouted
                       << " unrouted, " << relay_->stats().registrations << " registrations";

  // Every packet B's callback got is one that A's packers made, byte for
  // byte (the runtime numbers the packets again).
  for (int type : {MOX_CLIENT_DATA_VIDEO, MOX_CLIENT_DATA_AUDIO}) {
    const auto& sent = type == MOX_CLIENT_DATA_VIDEO ? sender.video : sender.audio;
    for (const auto& e : Data(type)) {
      EXPECT_EQ(e.client, kA);
      const Rtp r = ParseRtp(e.data);
      ASSERT_TRUE(r.ok);
      auto it = sent.find(r.payload);
      ASSERT_NE(it, sent.end()) << type << " seq " << r.seq;
      EXPECT_EQ(r.ssrc, kMoxVideoSsrc);
      EXPECT_EQ(r.payload_type, it->second.payload_type);
    }
  }
  // One header event for A, before its first video.
  const auto events = b_.Of(kMoxEventSendDataToUser);
  ASSERT_FALSE(events.empty());
  size_t headers = 0, first_video = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].type == MOX_CLIENT_DATA_STREAM_HEADER) {
      ++headers;
      EXPECT_LT(i, first_video);
    }
    if (events[i].type == MOX_CLIENT_DATA_VIDEO && first_video == events.size()) first_video = i;
  }
  EXPECT_EQ(headers, 1u);

  // B's transport feedback reached A's send channel and matched what it sent.
  const int group = QosTransportManager::instance().SendGroup();
  EXPECT_TRUE(WaitFor([&] { return MatchedFeedback(group) > 0; }, 10));
  EXPECT_GT(qvrtc_get_send_transport_stats(group).estimated_bandwidth_kbps, 0u);
  // Neither path went silent.
  EXPECT_TRUE(a_.Messages(13).empty());
  EXPECT_TRUE(b_.Messages(13).empty());
  EXPECT_EQ(send_->SrtpFailures() + receive_->SrtpFailures(), 0u);
  if (!lossless) return;

  // The relay's capture as tshark reads it: the packers' payload types,
  // time stamps, SSRC and rotation extension on every RTP packet, one
  // sequence per stream; A's sender reports and B's transport-wide feedback.
  QV_REQUIRE_PROGRAM("tshark");
  send_->StopAndJoin();
  receive_->StopAndJoin();
  relay_->Flush();
  const std::string pcap = dir_.File("relay.pcap");
  const auto rows = Dissect(pcap, {"udp.dstport", "rtp.p_type", "rtp.seq", "rtp.timestamp",
                                   "rtp.ssrc", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.data",
                                   "rtcp.pt", "rtcp.rtpfb.fmt", "rtcp.ssrc.fraction"});
  std::set<uint32_t> video_times, audio_times;
  for (const auto& [payload, rtp] : sender.video) video_times.insert(rtp.timestamp);
  for (const auto& [payload, rtp] : sender.audio) audio_times.insert(rtp.timestamp);
  std::map<uint32_t, uint32_t> next_seq;
  std::vector<uint16_t> video_seqs;
  size_t audio = 0, reports = 0, feedback = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TsharkRow& r = rows[i];
    if (r[0] == "5005") {
      for (const std::string& pt : Split(r[7])) reports += pt == "200";
      for (const std::string& fmt : Split(r[8])) feedback += fmt == "15";
      continue;
    }
    ASSERT_EQ(r[0], "5004") << i;
    const uint32_t pt = Number(r[1]);
    if (pt != 96 && pt != 0) continue;  // FEC
    EXPECT_EQ(Number(r[4]), kMoxVideoSsrc) << i;
    // One sequence for each payload type.
    const uint32_t seq = Number(r[2]);
    if (next_seq.count(pt) != 0) {
      EXPECT_EQ(seq, next_seq[pt]) << i;
    }
    next_seq[pt] = (seq + 1) & 0xFFFF;
    if (pt == 96) {
      video_seqs.push_back(static_cast<uint16_t>(seq));
      EXPECT_EQ(video_times.count(Number(r[3])), 1u) << i;
      const auto ids = Split(r[5]), data = Split(r[6]);
      bool rotation = false;
      for (size_t k = 0; k < ids.size() && k < data.size(); ++k) {
        rotation = rotation || (Number(ids[k]) == kRotationId && data[k] == "01");
      }
      EXPECT_TRUE(rotation) << i << ": " << r[5] << " / " << r[6];
    } else {
      ++audio;
      EXPECT_EQ(audio_times.count(Number(r[3])), 1u) << i;
    }
  }
  // Every video packet once, with the packer's sequence number; the audio
  // up to the last blocks sent while the streams stopped.
  EXPECT_EQ(video_seqs, sender.video_seqs);
  EXPECT_GE(audio, counted_audio.size());
  EXPECT_LE(audio, sender.audio.size());
  EXPECT_GT(reports, 0u);
  EXPECT_GT(feedback, 0u);
  if (GetParam().srtp) return;

  // ffmpeg decodes the captured H.264, replayed through an SDP, to the
  // frames of the source clip; so it does the video B's callback got.
  const int compared = kFrames - 10;  // the last frames may stay in ffmpeg's buffers
  const std::string direct = dir_.File("direct.md5");
  ASSERT_EQ(0,
            qv_testing::RunShell("ffmpeg -nostdin -v error -y -i '" + clip.h264 + "' -frames:v " +
                                 std::to_string(compared) + " -f framemd5 '" + direct + "'")
                .status);
  const auto want = qv_testing::Md5s(direct);
  ASSERT_EQ(want.size(), static_cast<size_t>(compared));
  std::vector<std::string> captured, received;
  for (const auto& [port, datagram] : PcapDatagrams(pcap)) {
    if (port == 5004 && ParseRtp(datagram).payload_type == 96) captured.push_back(datagram);
  }
  for (const auto& e : Data(MOX_CLIENT_DATA_VIDEO)) received.push_back(e.data);
  for (const auto* packets : {&captured, &received}) {
    const std::string md5 = dir_.File("replay.md5");
    qv_testing::FfmpegReceiver ffmpeg(
        dir_,
        "m=video PORT RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1\r\n",
        "-vsync passthrough -frames:v " + std::to_string(compared) + " -f framemd5 '" + md5 + "'");
    ASSERT_TRUE(ffmpeg.ready());
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(ffmpeg.port()));
    for (const std::string& datagram : *packets) {
      sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof(to));
      // At about the pace it was captured: ffmpeg's socket buffer stays small.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(out);
    ASSERT_TRUE(ffmpeg.Finish());
    EXPECT_EQ(qv_testing::Md5s(md5), want) << (packets == &captured ? "relay" : "B's callback");
  }
}

// The NAT message without its head is the STUN binding request tshark
// knows: type 0x0001, length 7, the magic cookie and the transaction id; the
// SOFTWARE attribute "123" is sent unpadded (the wire format), which tshark
// reports as its one fault and reads once a copy is padded.
TEST(NatMessage, TsharkReadsTheStunRequestWithoutTheHead) {
  QV_REQUIRE_PROGRAM("tshark");
  mox_test::FakeStreamManager manager;
  mox_test::ServerSocket server;
  mox_test::QosLog qos;
  CMoxSdStream stream(manager.Info(server.port(), kRoom, kA), nullptr);
  stream.SetQosFactory(qos.Factory());
  stream.Init();
  const std::string nat = stream.NatMessage();
  stream.Fini();
  ASSERT_EQ(nat.size(), kMoxNatMessageLength);
  const std::string stun = nat.substr(kMoxUdpHeadLength);
  std::string padded = stun + '\0';
  padded[3] = 8;
  qv_testing::ScratchDir dir;
  const std::string pcap = dir.File("stun.pcap");
  {
    qv::tools::PcapWriter writer(pcap, 3478);
    for (const std::string& message : {stun, padded}) {
      writer.Add(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    }
  }
  const auto rows =
      qvrtc::testing::TsharkFields(pcap, "",
                                   {"stun.type", "stun.length", "stun.cookie", "stun.id",
                                    "stun.att.software", "_ws.malformed", "_ws.expert.message"});
  ASSERT_EQ(rows.size(), 2u);
  for (const TsharkRow& r : rows) {
    EXPECT_EQ(strtoul(r[0].c_str(), nullptr, 16), 0x0001u);
    EXPECT_EQ(strtoul(r[2].c_str(), nullptr, 16), 0x2112A442u);
    EXPECT_EQ(r[3], qvrtc::testing::HexText(reinterpret_cast<const uint8_t*>(stun.data()) + 8, 12));
  }
  EXPECT_EQ(rows[0][1], "7");
  EXPECT_EQ(rows[0][6], "Packet length is not multiple of 4 bytes");
  EXPECT_EQ(rows[1][1], "8");
  EXPECT_EQ(rows[1][4], "123");
  EXPECT_EQ(rows[1][5], "");
  EXPECT_EQ(rows[1][6], "");
}

// Datagrams from a socket that is not the relay's: a NAT answer, RTCP, a
// probe and RTP sent straight to each stream, and the same to the relay
// from an address no stream registered. Nothing reaches a binding or a
// callback, nothing is answered.
TEST_P(EndToEndTest, ForgedDatagramsChangeNothing) {
  ASSERT_TRUE(WaitFor([&] { return send_->NatAnswered() && receive_->NatAnswered(); }, 20));
  const int forger = qv_testing::LoopbackUdpSocket();
  const std::string probe = mox_test::B(
      {0x80, 0xE0, 0x00, 0x01, 0, 0, 0, 1, 0x55, 0x66, 0x77, 0x88, 0x0A, 0x0B, 0x0C, 0x0D});
  const std::string rtcp = mox_test::B({0x81, 0xC9, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44});
  const std::string forged[] = {
      Datagram(kRoom, kA, 0, 0, 0, "nat answer"), Datagram(kRoom, kA, 2, 0, 4, rtcp),
      Datagram(kRoom, kA, 3, 1, 0, probe), Datagram(kRoom, kA, 1, 1, 0, std::string(100, 'x'))};
  const auto before_b = b_.Events().size();
  const auto before_a = a_.Events().size();
  const mox_peer::RelayStats relay_before = relay_->stats();
  std::vector<std::shared_ptr<CMoxUdpNet>> links;
  std::vector<uint64_t> dropped;
  for (CMoxStreamBase* stream :
       {static_cast<CMoxStreamBase*>(send_.get()), static_cast<CMoxStreamBase*>(receive_.get())}) {
    auto link = std::dynamic_pointer_cast<CMoxUdpNet>(stream->Net());
    ASSERT_TRUE(link);
    links.push_back(link);
    dropped.push_back(link->DroppedDatagrams());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(LocalPort(link->Socket()));
    for (const std::string& d : forged) {
      sendto(forger, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  relay.sin_port = htons(relay_->port());
  for (const std::string& d : {forged[1], forged[3]}) {
    sendto(forger, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof(relay));
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        return links[0]->DroppedDatagrams() == dropped[0] + 4 &&
               links[1]->DroppedDatagrams() == dropped[1] + 4 &&
               relay_->stats().unregistered == relay_before.unregistered + 2;
      },
      10));
  char buffer[2048];
  EXPECT_LT(recv(forger, buffer, sizeof(buffer), MSG_DONTWAIT), 0);  // no probe answer
  EXPECT_EQ(send_->DroppedDatagrams() + receive_->DroppedDatagrams(), 0u);
  // Only the streams' own periodic events (statistics) may have come meanwhile.
  for (size_t i = before_b; i < b_.Events().size(); ++i) {
    EXPECT_NE(b_.Events()[i].kind, kMoxEventSendDataToUser);
  }
  for (size_t i = before_a; i < a_.Events().size(); ++i) {
    EXPECT_NE(a_.Events()[i].kind, kMoxEventSendDataToUser);
  }
  close(forger);
}

INSTANTIATE_TEST_SUITE_P(Relay, EndToEndTest,
                         ::testing::Values(Case{false, 0}, Case{true, 0}, Case{true, 0.1},
                                           Case{false, 0, false, 4}),
                         [](const auto& info) {
                           return std::string(info.param.srtp ? "Srtp" : "Plain") +
                                  (info.param.loss > 0 ? "Loss10" : "") +
                                  (info.param.slices > 1 ? "FourSlices" : "");
                         });

// The share of a 10 ms frame's energy at the tone's frequency (a whole
// number of its periods: one DFT bin), and the frame's RMS.
std::pair<double, double> ToneShare(const int16_t* pcm, size_t n) {
  double re = 0, im = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double phase = 2 * M_PI * kToneHz * static_cast<double>(i) / kOpusRate;
    re += pcm[i] * std::cos(phase);
    im -= pcm[i] * std::sin(phase);
    energy += static_cast<double>(pcm[i]) * pcm[i];
  }
  const double share = energy > 0 ? 2 * (re * re + im * im) / static_cast<double>(n) / energy : 0;
  return {share, std::sqrt(energy / static_cast<double>(n))};
}

class MixedAudioTest : public EndToEndTest {};

// A's Opus tone goes through B's jitter buffer (it decodes at 48 kHz) into
// the room's mixer; B's callback gets the mixed 10 ms frames with the room
// as client, and they carry the tone.
TEST_P(MixedAudioTest, OpusIsDecodedAndMixedForB) {
  ASSERT_TRUE(WaitFor([&] { return send_->NatAnswered() && receive_->NatAnswered(); }, 20));
  send_->SetSendTransportBitrate(MOX_SUB_STREAM_MAIN_VIDEO, 1000000);
  send_->SetSendTransportBitrate(MOX_SUB_STREAM_AUDIO, 64000);
  Sender sender(send_.get(), true);
  constexpr int kBlocks = 80;  // 1.6 s
  constexpr size_t kPcmBytes = kOpusRate / 100 * 2;
  constexpr double kLoudRms = 1000;  // the tone's RMS is about 11300
  auto mixed = [&] {
    std::vector<StreamEvent> out;
    for (const auto& e : Data(MOX_CLIENT_DATA_AUDIO)) {
      if (e.client == kRoom) out.push_back(e);
    }
    return out;
  };
  auto loud = [&] {
    size_t n = 0;
    for (const auto& e : mixed()) {
      if (e.data.size() != CMoxAudioMixer::kRtpHeaderLength + kPcmBytes) continue;
      const auto* pcm = reinterpret_cast<const int16_t*>(e.data.data() + 12);
      if (ToneShare(pcm, kPcmBytes / 2).second > kLoudRms) ++n;
    }
    return n;
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i * kAudioMs));
    sender.Audio(static_cast<uint32_t>(i * kAudioMs));
  }
  // 1.2 s of the 1.6 s sent (the jitter buffer starts late and its last
  // frames fade): 147-148 loud frames measured.
  constexpr size_t kEnough = 120;
  EXPECT_TRUE(WaitFor([&] { return loud() >= kEnough; }, 10)) << loud() << " loud frames";
  ASSERT_FALSE(sender.audio.empty());
  for (const auto& [payload, rtp] : sender.audio) EXPECT_EQ(rtp.payload_type, 105);  // Opus

  // Mixing is on: no raw RTP of A reaches the callback.
  for (const auto& e : Data(MOX_CLIENT_DATA_AUDIO)) EXPECT_EQ(e.client, kRoom);
  double tone = 0, all = 0;
  size_t frames = 0, loud_frames = 0, off = 0;
  for (const auto& e : mixed()) {
    // Mixed frames are 10 ms at 48 kHz; an idle round's silent frame has its own size.
    if (e.data.size() == CMoxAudioMixer::kSilentFrameBytes) continue;
    ASSERT_EQ(e.data.size(), CMoxAudioMixer::kRtpHeaderLength + kPcmBytes);
    const Rtp r = ParseRtp(e.data);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.ssrc, CMoxAudioMixer::kSsrc);
    ++frames;
    const auto* pcm = reinterpret_cast<const int16_t*>(e.data.data() + 12);
    const auto [share, rms] = ToneShare(pcm, kPcmBytes / 2);
    if (rms <= kLoudRms) continue;
    tone += share * rms * rms;
    all += rms * rms;
    ++loud_frames;
    if (share < 0.9) ++off;
  }
  EXPECT_GE(loud_frames, kEnough);
  ASSERT_GT(all, 0);
  std::printf("mixed frames %zu, loud %zu, tone share %.4f overall, %zu below 0.9\n", frames,
              loud_frames, tone / all, off);
  // Measured: 0.9986 of the energy at the tone, one frame (the onset) below 0.9.
  EXPECT_GT(tone / all, 0.99);
  EXPECT_LE(off, 4u);
}

INSTANTIATE_TEST_SUITE_P(Relay, MixedAudioTest, ::testing::Values(Case{true, 0, true}),
                         [](const auto&) { return std::string("SrtpMix"); });

}  // namespace
