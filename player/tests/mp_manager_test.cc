// The player manager on its own: the graph and its shared tables, opening by
// header, without one and by session description, the display clock's
// decisions, playback control, sync groups and time, buffers and the key.
#include "mp_manager.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cycle_buf.h"
#include "data_ctrl.h"
#include "manager_test_util.h"
#include "module_doubles.h"
#include "mp_lock.h"
#include "source.h"

// The manager's audio pacing, reached by the tests.
struct MPManagerThreads {
  static void AudioPlay(CMPManager* m, uint32_t a, uint32_t w) { m->AudioPlay(a, w); }
  static void SetReadResult(CMPManager* m, int result) { m->m_nReadResult = result; }
  // The display clock: its base stamp, delay and speed, how long the pictures wait for the sound
  // heard, and the step that sets that wait.
  static void SetClock(CMPManager* m, uint32_t base, int delay, float speed, int32_t lag) {
    m->m_nBaseStamp = base, m->m_nDelay = delay, m->m_fSpeed = speed, m->m_nSoundLagMs = lag;
  }
  static int32_t SoundLag(CMPManager* m) { return m->m_nSoundLagMs; }
  static uint32_t Base(CMPManager* m) { return m->m_nBaseStamp; }
  static bool FollowSound(CMPManager* m, uint32_t w) { return m->FollowSound(w); }
  // A changed header waiting for the old stream's end, and what waits with it.
  static bool SwitchPending(CMPManager* m) { return m->m_bSwitchPending != 0; }
  static int SwitchHeaders(CMPManager* m) {
    std::lock_guard<std::mutex> g(m->m_csSwitch);
    int n = 0;
    for (const auto& b : m->m_vSwitch) n += b.kind == 1;
    return n;
  }
  static size_t SwitchBytes(CMPManager* m) {
    std::lock_guard<std::mutex> g(m->m_csSwitch);
    return m->m_nSwitchBytes;
  }
  // The read thread's switch step, taken by the test while the read thread is paused.
  static int SwitchStep(CMPManager* m) {
    CMPLock lock(&m->m_csRead);
    return m->SwitchStep();
  }
  static uint32_t VideoRtpCount(CMPManager* m) { return m->m_nVideoRtpCount; }
};

namespace {

using mp_test::Header;
using mp_test::WaitUntil;

class Manager : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m_->Init(), MP_NOERROR); }

  // Opens a stream (1 stream, the given mode) by its header.
  int Open(int mode, std::vector<uint8_t> header = Header(3, 0x100, 0)) {
    _MP_STREAM_PARA_ para{1, static_cast<uint32_t>(mode)};
    if (m_->GetCurrentStatus() == MP_STATE_CLOSED) {
      EXPECT_EQ(m_->SetStreamMode(para), MP_NOERROR);
    }
    header_ = header;
    _MP_STREAM_DATA_ d{0, static_cast<uint32_t>(header_.size()), header_.data()};
    return m_->OpenStream(&d);
  }

  // A picture for the renderer's queue: its stamp and a small body.
  int Queue(uint32_t stamp) {
    RENDER_PARA p{};
    p.nDataKind = 3;
    p.nTimeStamp = stamp;
    p.fFrameRate = 25;
    p.nWidth = 4;
    p.nHeight = 2;
    uint8_t body[12] = {1, 2, 3};
    return m_->renderer()->InputData(body, sizeof body, nullptr, 0, &p, 0);
  }

  uint32_t Queued() {
    uint32_t n = 0;
    m_->renderer()->GetNodeCount(&n, nullptr, 0);
    return n;
  }

  size_t Shown() { return MPDoubleShownFrames(m_->renderer()).size(); }

  std::unique_ptr<CMPManager> m_ = std::make_unique<CMPManager>(nullptr, 3);
  std::vector<uint8_t> header_;
};

TEST(ManagerStatics, SecondManagerLeavesThemAndTheLastDestroysThem) {
  const int before = CMPManager::RefCount();
  auto a = std::make_unique<CMPManager>(nullptr, 0);
  CMPManager::SetSyncNeedReset(1, 0);
  auto b = std::make_unique<CMPManager>(nullptr, 1);
  EXPECT_EQ(CMPManager::RefCount(), before + 2);
  EXPECT_EQ(CMPManager::SyncNeedReset(1), 0) << "a second manager re-made the tables";
  b.reset();
  a.reset();
  if (before == 0) {
    EXPECT_EQ(CMPManager::RefCount(), 0);
    for (int g = 0; g < CMPManager::kSyncGroups; ++g) EXPECT_EQ(CMPManager::SyncTimer(g), nullptr);
    auto c = std::make_unique<CMPManager>(nullptr, 0);
    EXPECT_EQ(CMPManager::SyncNeedReset(1), 1) << "the first manager after the last re-makes them";
  }
}

TEST_F(Manager, OpenWithoutHeaderCollects) {
  _MP_STREAM_DATA_ none{0, 0, nullptr};
  ASSERT_EQ(m_->OpenStream(&none), MP_NOERROR);
  const CMPManager::Snapshot s = m_->Peek();
  EXPECT_TRUE(s.probe_buffer) << "the 2 MiB collection buffer";
  EXPECT_EQ(s.status, MP_STATE_CLOSED);
  EXPECT_EQ(s.no_header, 1);
  EXPECT_EQ(m_->Play(), MP_NOERROR) << "play while collecting does nothing";
  EXPECT_EQ(m_->Peek().status, MP_STATE_CLOSED);
  // Headerless RTP: inspection finds no format a header carries, so the
  // bytes are dropped call by call and the stream never opens.
  std::vector<uint8_t> rtp(200, 0);
  for (int i = 0; i < 20; ++i) {
    rtp[0] = 0x80;
    rtp[1] = 96;
    rtp[3] = static_cast<uint8_t>(i);
    rtp[7] = static_cast<uint8_t>(i * 3);
    _MP_STREAM_DATA_ d{0, static_cast<uint32_t>(rtp.size()), rtp.data()};
    EXPECT_EQ(m_->InputData(&d, 0), MP_NOERROR);
  }
  EXPECT_EQ(m_->Peek().status, MP_STATE_CLOSED);
  EXPECT_EQ(m_->Peek().stream_opened, 0);
}

TEST_F(Manager, OpenStreamCasesAndClose) {
  // A header the source refuses is collected too.
  std::vector<uint8_t> bad = Header(2, 0x100, 0);
  memcpy(bad.data(), "ABCD", 4);
  EXPECT_EQ(Open(0, bad), MP_NOERROR);
  EXPECT_EQ(m_->Peek().no_header, 1);
  EXPECT_EQ(m_->Close(), MP_NOERROR);

  ASSERT_EQ(Open(0), MP_NOERROR);
  EXPECT_EQ(m_->Peek().status, MP_STATE_OPENED);
  _MP_STREAM_PARA_ para{1, 2};
  EXPECT_EQ(m_->SetStreamMode(para), static_cast<int>(0x80000005)) << "in state 0";
  char head[40];
  EXPECT_EQ(m_->GetHeadBuf(head), MP_NOERROR);
  EXPECT_EQ(memcmp(head, header_.data(), 40), 0);
  MP_VIDEO_STREAM_RECORD v{};
  _MP_MEDIA_INFO_ info{};
  info.pVideo = &v;
  EXPECT_EQ(m_->GetMediaInfo(&info), static_cast<int>(0x80000005)) << "not an MP4 stream";
  // Opening again in state 0 closes first: the time zone is a reset field.
  EXPECT_EQ(m_->SetSupplementaryTimeZone(3600), MP_NOERROR);
  ASSERT_EQ(Open(1), MP_NOERROR);
  EXPECT_EQ(m_->GetSupplementaryTimeZone(), 0xFFFFFFF);
  EXPECT_EQ(m_->Peek().stream_num, 0) << "the close reset the stream parameters too";
  EXPECT_EQ(m_->Peek().status, MP_STATE_OPENED);
  EXPECT_EQ(m_->Stop(), static_cast<int>(0x80000005)) << "stop right after opening";
  EXPECT_EQ(m_->Close(), MP_NOERROR);
  EXPECT_EQ(m_->Close(), MP_NOERROR);
  EXPECT_EQ(m_->Peek().status, MP_STATE_CLOSED);
  para.nStreamMode = 2;
  EXPECT_EQ(m_->SetStreamMode(para), MP_E_PARAMETER);
}

TEST_F(Manager, KeyIsWipedOnCloseAndWhenReplaced) {
  ASSERT_EQ(Open(0), MP_NOERROR);
  char first[] = "0123456789abcdef";
  ASSERT_EQ(m_->SetDecryptKey({1, 128, first}, 0), MP_NOERROR);
  EXPECT_STREQ(m_->Peek().key_text, "0123456789abcdef");
  char second[] = "ZYXWVUTS";
  ASSERT_EQ(m_->SetDecryptKey({1, 64, second}, 0), MP_NOERROR);
  EXPECT_STREQ(m_->Peek().key_text, "ZYXWVUTS") << "the replaced key's tail stayed";
  char out[17] = {};
  _MP_DECRYPT_KEY_ got{0, 0, out};
  ASSERT_EQ(m_->GetDecryptKey(&got), MP_NOERROR);
  EXPECT_STREQ(out, "ZYXWVUTS");
  EXPECT_EQ(m_->SetDecryptKey({1, 256, second}, 0), MP_E_PARAMETER);
  EXPECT_EQ(m_->Close(), MP_NOERROR);
  EXPECT_STREQ(m_->Peek().key_text, "") << "the key text outlived Close";
  char after[17] = {};
  got = {9, 9, after};
  ASSERT_EQ(m_->GetDecryptKey(&got), MP_NOERROR);
  EXPECT_EQ(got.nKeyType, 0u);
  EXPECT_EQ(got.nKeyBits, 0u);
}

TEST_F(Manager, VideoPlayDecisions) {
  ASSERT_EQ(Open(0), MP_NOERROR);  // real-time, software decoding, delay 50
  struct Case {
    int diff;  // due - elapsed
    int action;
  } cases[] = {{0, CMPManager::kShown},     {14, CMPManager::kShown},    {-14, CMPManager::kShown},
               {18, CMPManager::kNoWait},   {20, CMPManager::kNoWait},   {500, CMPManager::kWait10},
               {1000, CMPManager::kWait10}, {2000, CMPManager::kWait100}};
  for (const Case& c : cases) {
    ASSERT_EQ(Queue(1000), MP_NOERROR);
    const size_t shown = Shown();
    // due = 50 + 5000; elapsed chosen for the difference.
    EXPECT_EQ(m_->VideoPlay(5000, 1000, static_cast<uint32_t>(5050 - c.diff), 1.0f), c.action)
        << c.diff;
    EXPECT_EQ(Shown() - shown, c.action == CMPManager::kShown ? 1u : 0u) << c.diff;
    m_->renderer()->ClearBuffer(MP_BUFFER_VIDEO_DISPLAY, 0);
  }
  // 40 ms late with 4 queued: three dropped, none shown.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Queue(1000 + 40 * i), MP_NOERROR);
  const size_t shown = Shown();
  EXPECT_EQ(m_->VideoPlay(1000, 1000, 1090, 1.0f), CMPManager::kDropped);
  EXPECT_EQ(Queued(), 1u);
  EXPECT_EQ(Shown(), shown);
  // Late with one queued: shown.
  EXPECT_EQ(m_->VideoPlay(1000, 1120, 1090, 1.0f), CMPManager::kShown);
  EXPECT_EQ(Queued(), 0u);
}

// A played audio frame is not taken for one the renderer refused: late audio on a stream whose
// decoder audio list is full plays every frame until one is due (the renderer module answers
// each render step with 0x80000005).
TEST_F(Manager, LateAudioPlaysEveryFrameWhateverTheRenderStepAnswers) {
  for (int answer : {MP_NOERROR, MP_E_ORDER}) {
    SCOPED_TRACE(answer);
    if (m_->GetCurrentStatus() != MP_STATE_CLOSED) m_->Close();
    ASSERT_EQ(Open(1), MP_NOERROR);  // file-like: played back to back when late
    MPDoubleSetAudioRenderAnswer(m_->renderer(), answer);
    const size_t before = MPDoubleAudioPlayed(m_->renderer());
    for (uint32_t i = 0; i < 6; ++i) {
      RENDER_PARA p{};
      p.nTimeStamp = 20 * i;
      uint8_t pcm[64] = {1, 2, 3};
      ASSERT_EQ(m_->renderer()->InputData(pcm, sizeof pcm, nullptr, 0, &p, 1), MP_NOERROR);
    }
    MPManagerThreads::SetReadResult(m_.get(), MP_E_LIST_FULL_EX);
    const size_t reads = MPDoubleAudioQueueReads(m_->renderer());
    MPManagerThreads::AudioPlay(m_.get(), 0, 1000);  // a second behind
    EXPECT_EQ(MPDoubleAudioPlayed(m_->renderer()) - before, 6u);
    // The queue is read once on the way in, then at most its head and length after each block.
    EXPECT_LE(MPDoubleAudioQueueReads(m_->renderer()) - reads, 1u + 2u * 6u);
    uint32_t left = 1;
    m_->renderer()->GetNodeCount(&left, nullptr, 1);
    EXPECT_EQ(left, 0u);
  }
}

// At 1x every sound block plays, late or not, so after a stall the sound heard stays behind the
// clock: the pictures wait for it once it strays more than 15 ms from where they wait, unless the
// stamps are more than 5 s apart, the output plays nothing, or the play is not at 1x with sound.
// The sound's blocks stay on the clock.
TEST_F(Manager, ThePicturesWaitForTheSoundHeard) {
  struct Case {
    const char* what;
    int mode;         // stream mode: 0 real time, 1 file-like
    int32_t before;   // how long the pictures waited for the sound
    uint32_t heard;   // the stamp the output plays now
    uint32_t queued;  // ms of sound in the output
    bool played;      // the output has played sound
    float speed;
    bool sound;     // sound switched on
    int32_t after;  // how long they wait afterwards
  } cases[] = {
      // The clock stands at 10000 + 5000 - 0 = 15000.
      {"in step", 1, 0, 15000, 40, true, 1.0f, true, 0},
      {"15 ms behind, kept", 1, 0, 14985, 40, true, 1.0f, true, 0},
      {"16 ms behind", 1, 0, 14984, 40, true, 1.0f, true, 16},
      {"half a second behind (a stall)", 1, 0, 14500, 40, true, 1.0f, true, 500},
      {"back in step with 500 waited", 1, 500, 14500, 40, true, 1.0f, true, 500},
      {"15 ms from 500 waited, kept", 1, 500, 14485, 40, true, 1.0f, true, 500},
      {"16 ms ahead of 500 waited", 1, 500, 14516, 40, true, 1.0f, true, 484},
      {"200 ms ahead", 1, 0, 15200, 40, true, 1.0f, true, -200},
      {"5000 ms behind", 1, 0, 10000, 40, true, 1.0f, true, 5000},
      {"5001 ms behind: another time line", 1, 0, 9999, 40, true, 1.0f, true, 0},
      {"the output is empty", 1, 0, 14500, 0, true, 1.0f, true, 0},
      {"the output has played nothing", 1, 0, 14500, 40, false, 1.0f, true, 0},
      {"real time", 0, 0, 14500, 40, true, 1.0f, true, 0},
      {"twice the speed", 1, 0, 14500, 40, true, 2.0f, true, 0},
      {"sound off", 1, 0, 14500, 40, true, 1.0f, false, 0},
  };
  uint64_t played = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (m_->GetCurrentStatus() != MP_STATE_CLOSED) m_->Close();
    ASSERT_EQ(Open(c.mode), MP_NOERROR);
    m_->SetSkipType(2, c.sound ? 0 : 1, 1);
    // The output's count of sound played moves on between cases, as a playing output's does.
    played += 1000;
    MPDoubleSetAudioOutput(m_->renderer(), c.heard, c.queued, c.played ? played : 0);
    MPManagerThreads::SetClock(m_.get(), 10000, 0, c.speed, c.before);
    EXPECT_EQ(MPManagerThreads::FollowSound(m_.get(), 5000), c.after != c.before);
    EXPECT_EQ(MPManagerThreads::SoundLag(m_.get()), c.after);
    EXPECT_EQ(MPManagerThreads::Base(m_.get()), 10000u) << "the sound's clock stays";
  }
}

// The pictures wait for the sound; the sound's blocks do not: a picture due at 5050 on the clock
// is shown at 5150 when the sound heard is 100 ms behind, and a block due at 5050 still plays
// at 5050.
TEST_F(Manager, OnlyThePicturesWaitForTheSound) {
  ASSERT_EQ(Open(1), MP_NOERROR);
  m_->SetSkipType(2, 0, 1);
  MPManagerThreads::SetClock(m_.get(), 1000, 50, 1.0f, 100);
  ASSERT_EQ(Queue(6000), MP_NOERROR);
  const size_t shown = Shown();
  EXPECT_EQ(m_->VideoPlay(5000, 6000, 5050, 1.0f), CMPManager::kWait10);
  EXPECT_EQ(Shown(), shown);
  EXPECT_EQ(m_->VideoPlay(5000, 6000, 5150, 1.0f), CMPManager::kShown);
  EXPECT_EQ(Shown(), shown + 1);
  const size_t before = MPDoubleAudioPlayed(m_->renderer());
  for (uint32_t i = 0; i < 6; ++i) {
    RENDER_PARA p{};
    p.nTimeStamp = 6000 + 20 * i;
    uint8_t pcm[64] = {1, 2, 3};
    ASSERT_EQ(m_->renderer()->InputData(pcm, sizeof pcm, nullptr, 0, &p, 1), MP_NOERROR);
  }
  MPManagerThreads::AudioPlay(m_.get(), 6000, 5050);
  EXPECT_EQ(MPDoubleAudioPlayed(m_->renderer()) - before, 1u);
}

// An output whose count of sound played stands still is not playing (a unit that never started,
// the end of the sound): the pictures do not wait for it beyond a short while.
TEST_F(Manager, ThePicturesLeaveAnOutputThatPlaysNothing) {
  ASSERT_EQ(Open(1), MP_NOERROR);
  m_->SetSkipType(2, 0, 1);
  MPDoubleSetAudioOutput(m_->renderer(), 14500, 40, 100);
  MPManagerThreads::SetClock(m_.get(), 10000, 0, 1.0f, 0);
  ASSERT_TRUE(MPManagerThreads::FollowSound(m_.get(), 5000));
  EXPECT_EQ(MPManagerThreads::SoundLag(m_.get()), 500);
  // Still 100 ms played, more than a fifth of a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  MPManagerThreads::SetClock(m_.get(), 10000, 0, 1.0f, 0);
  EXPECT_FALSE(MPManagerThreads::FollowSound(m_.get(), 5000));
  EXPECT_EQ(MPManagerThreads::SoundLag(m_.get()), 0);
  MPDoubleSetAudioOutput(m_->renderer(), 14500, 40, 120);
  EXPECT_TRUE(MPManagerThreads::FollowSound(m_.get(), 5000)) << "it plays again";
}

// While a changed header waits for the old stream's end, a header is compared with it as with
// the open one (by the fields the comparison reads), and the data fed meet the real-time rules
// of the stream they belong to: RTP packets counted, a legacy-format stream 300 ms behind.
TEST_F(Manager, WhileAHeaderWaitsHeadersCompareAndDataMeetTheNewStreamsRules) {
  ASSERT_EQ(Open(0, Header(2, 0x100, 0)), MP_NOERROR);  // a PS, real time
  ASSERT_EQ(m_->ConfigureLogStatus(1, 0), MP_NOERROR);  // the RTP statistics are kept
  ASSERT_EQ(m_->Play(), MP_NOERROR);
  ASSERT_EQ(m_->Pause(), MP_NOERROR);  // no read step: a switch stays pending
  const int delay = m_->Peek().delay;
  ASSERT_NE(delay, 300);
  std::vector<uint8_t> rtp = Header(4, 0x100, 0);
  int handled = 0;
  ASSERT_EQ(m_->CompareMediaHeader(rtp.data(), 40, &handled), MP_NOERROR);
  ASSERT_TRUE(MPManagerThreads::SwitchPending(m_.get()));
  uint8_t packet[64] = {0x80, 0xE0, 0, 1, 0, 0, 0x0B, 0xB8};
  _MP_STREAM_DATA_ d{1, sizeof packet, packet};
  const uint32_t counted = MPManagerThreads::VideoRtpCount(m_.get());
  ASSERT_EQ(m_->InputData(&d, 0), MP_NOERROR);
  EXPECT_EQ(MPManagerThreads::VideoRtpCount(m_.get()), counted + 1) << "an RTP packet waiting";
  // The same header, and one that differs only where the comparison does not read: nothing
  // more waits.
  std::vector<uint8_t> alike = rtp;
  alike[14] = 2, alike[15] = 16, alike[30] = 9;
  for (const std::vector<uint8_t>* h : {&rtp, &alike}) {
    ASSERT_EQ(m_->CompareMediaHeader(h->data(), 40, &handled), MP_NOERROR);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(MPManagerThreads::SwitchHeaders(m_.get()), 1) << (h == &rtp ? "same" : "alike");
  }
  std::vector<uint8_t> legacy = Header(1, 0x100, 0);
  ASSERT_EQ(m_->CompareMediaHeader(legacy.data(), 40, &handled), MP_NOERROR);
  EXPECT_EQ(MPManagerThreads::SwitchHeaders(m_.get()), 2);
  EXPECT_EQ(m_->Peek().delay, delay);
  ASSERT_EQ(m_->InputData(&d, 0), MP_NOERROR);
  EXPECT_EQ(m_->Peek().delay, 300) << "legacy-format data waiting";
  EXPECT_EQ(MPManagerThreads::VideoRtpCount(m_.get()), counted + 1);
  EXPECT_EQ(m_->Stop(), MP_NOERROR);
  EXPECT_EQ(m_->Close(), MP_NOERROR);
}

// The data that waited with a changed header are more than the source holds: the switch step
// feeds what fits, the rest waits for the next step, and the read thread feeds all of it.
TEST_F(Manager, DataWaitingWithAHeaderThatTheSourceCannotHoldAtOnceAllGoIn) {
  ASSERT_EQ(Open(1, Header(2, 0x100, 0)), MP_NOERROR);  // a PS, file-like
  ASSERT_EQ(m_->Play(), MP_NOERROR);
  ASSERT_EQ(m_->Pause(), MP_NOERROR);
  std::vector<uint8_t> ts = Header(3, 0x100, 0);
  int handled = 0;
  ASSERT_EQ(m_->CompareMediaHeader(ts.data(), 40, &handled), MP_NOERROR);
  ASSERT_TRUE(MPManagerThreads::SwitchPending(m_.get()));
  // TS null packets, as much as the manager takes.
  std::vector<uint8_t> block(188 * 348, 0xFF);
  for (size_t at = 0; at < block.size(); at += 188) {
    block[at] = 0x47, block[at + 1] = 0x1F, block[at + 3] = 0x10;
  }
  size_t taken = 0;
  for (int i = 0; i < 256; ++i) {
    _MP_STREAM_DATA_ d{1, static_cast<uint32_t>(block.size()), block.data()};
    if (m_->InputData(&d, 0) != MP_NOERROR) break;
    taken += block.size();
  }
  uint32_t capacity = 0;
  ASSERT_EQ(m_->source()->GetBufferValue(MP_BUFFER_SOURCE_SIZE, &capacity, 0), MP_NOERROR);
  ASSERT_GT(taken + 40, capacity) << "more waits than the source holds";
  ASSERT_EQ(MPManagerThreads::SwitchStep(m_.get()), MP_NOERROR);
  const size_t in_source = m_->source()->GetCycleBuf(0)->buffered();
  EXPECT_EQ(in_source + MPManagerThreads::SwitchBytes(m_.get()), taken + 40)
      << "in the source " << in_source << ", waiting " << MPManagerThreads::SwitchBytes(m_.get());
  EXPECT_TRUE(MPManagerThreads::SwitchPending(m_.get()));
  ASSERT_EQ(m_->Play(), MP_NOERROR);
  EXPECT_TRUE(WaitUntil([&] { return !MPManagerThreads::SwitchPending(m_.get()); }, 30))
      << "still waiting: " << MPManagerThreads::SwitchBytes(m_.get());
  EXPECT_EQ(m_->Stop(), MP_NOERROR);
  EXPECT_EQ(m_->Close(), MP_NOERROR);
}

TEST_F(Manager, CatchUpAndBackToOne) {
  ASSERT_EQ(Open(0), MP_NOERROR);
  _MP_FRAME_INFO_ unused{};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Queue(40 * i), MP_NOERROR);
  EXPECT_EQ(m_->DisplayOneFrame(&unused, 0, 0), MP_NOERROR);
  EXPECT_FLOAT_EQ(m_->Peek().speed, 1.1f) << "three left: the limit (6) - 3";
  m_->renderer()->ClearBuffer(MP_BUFFER_VIDEO_DISPLAY, 0);
  ASSERT_EQ(m_->Play(), MP_NOERROR);
  EXPECT_TRUE(WaitUntil([&] { return m_->Peek().speed == 1.0f; }));
  EXPECT_EQ(m_->Peek().delay, 50);
}

TEST_F(Manager, DisplayThreadRestartsOnStampJumpAndShowsAtOnceWithoutDelay) {
  ASSERT_EQ(Open(1), MP_NOERROR);  // file-like
  ASSERT_EQ(Queue(0), MP_NOERROR);
  ASSERT_EQ(Queue(40), MP_NOERROR);
  ASSERT_EQ(Queue(20040), MP_NOERROR);  // 20 s later
  ASSERT_EQ(m_->Play(), MP_NOERROR);
  EXPECT_TRUE(WaitUntil([&] { return Shown() == 3; }, 8)) << "the jump waited instead";
  EXPECT_EQ(m_->Stop(), MP_NOERROR);
  EXPECT_EQ(m_->Close(), MP_NOERROR);

  ASSERT_EQ(Open(0), MP_NOERROR);
  ASSERT_EQ(m_->SetBufferValue(MP_BUFFER_VIDEO_DISPLAY, 1, 0), MP_NOERROR);
  EXPECT_EQ(m_->Peek().delay, -1);
  // A queue of one frame; each is shown as it comes, whatever its stamp.
  const size_t before = Shown();
  ASSERT_EQ(Queue(0), MP_NOERROR);
  ASSERT_EQ(m_->Play(), MP_NOERROR);
  EXPECT_TRUE(WaitUntil([&] { return Shown() == before + 1; }, 8));
  ASSERT_EQ(Queue(10000), MP_NOERROR);
  EXPECT_TRUE(WaitUntil([&] { return Shown() == before + 2; }, 8));
  EXPECT_EQ(m_->SetBufferValue(MP_BUFFER_VIDEO_DISPLAY, 6, 0), static_cast<int>(0x80000005))
      << "after play started";
}

TEST_F(Manager, TimerModeOfARealTimeStreamTicks20ms) {
  ASSERT_EQ(m_->SetDisplayMode(0), MP_NOERROR);
  ASSERT_EQ(Open(0), MP_NOERROR);
  ASSERT_EQ(m_->Play(), MP_NOERROR);
  EXPECT_EQ(m_->Peek().time_per_frame, 20u);
  EXPECT_EQ(m_->Peek().timer_interval, 20u);
  ASSERT_EQ(Queue(0), MP_NOERROR);
  EXPECT_TRUE(WaitUntil([&] { return Shown() == 1; }));
}

TEST_F(Manager, PlaybackControl) {
  ASSERT_EQ(m_->SetDisplayMode(0), MP_NOERROR);
  ASSERT_EQ(Open(1), MP_NOERROR);
  EXPECT_EQ(m_->Pause(), static_cast<int>(0x80000005)) << "state 0";
  EXPECT_EQ(m_->SetPlaySpeed(2), static_cast<int>(0x80000005)) << "idle";
  ASSERT_EQ(m_->Play(), MP_NOERROR);
  EXPECT_EQ(m_->Peek().status, MP_STATE_PLAYING);
  EXPECT_EQ(m_->SetPlaySpeed(-2), MP_NOERROR);
  EXPECT_FLOAT_EQ(m_->Peek().speed, 0.5f);
  EXPECT_EQ(m_->Peek().timer_interval, 2 * m_->Peek().time_per_frame);
  EXPECT_EQ(m_->SetPlaySpeed(1), MP_NOERROR);
  ASSERT_EQ(m_->Pause(), MP_NOERROR);
  EXPECT_EQ(m_->Peek().status, MP_STATE_PAUSED);
  EXPECT_EQ(m_->SetPlaySpeed(3), MP_E_PARAMETER);
  EXPECT_EQ(m_->Peek().status, MP_STATE_PLAYING) << "speed 3 is refused but leaves pause";
  // A stream with no frame yet: the step finds nothing; then pause from 5.
  EXPECT_EQ(m_->FrameForward(), MP_E_NEED_DATA);
  EXPECT_EQ(m_->Peek().status, MP_STATE_STEP_FORWARD);
  EXPECT_EQ(m_->Pause(), static_cast<int>(0x80000005));
  ASSERT_EQ(Queue(0), MP_NOERROR);
  const size_t shown = Shown();
  EXPECT_EQ(m_->FrameForward(), MP_NOERROR);
  EXPECT_EQ(Shown(), shown + 1);
  EXPECT_EQ(m_->Play(), MP_NOERROR);
  EXPECT_EQ(m_->Peek().status, MP_STATE_PLAYING);
  EXPECT_EQ(m_->PlayControl(3), MP_E_SUPPORT);
  EXPECT_EQ(m_->Stop(), MP_NOERROR);
  EXPECT_EQ(m_->Stop(), static_cast<int>(0x80000005));
  EXPECT_EQ(m_->Play(), MP_NOERROR) << "from stop";
  char line[200];
  m_->LogPlayInfo(line, sizeof line);
  EXPECT_STREQ(line,
               "The Play Info: DecodeEngine Type is:Soft,Play mode is:Stream_File, Play Speed is: "
               "1.000000");
}

TEST_F(Manager, BuffersAfterTheEnd) {
  ASSERT_EQ(Open(0), MP_NOERROR);
  uint32_t v = 0;
  EXPECT_EQ(m_->GetBufferValue(1, &v, 0), MP_NOERROR);
  EXPECT_EQ(v, 0u);
  _MP_STREAM_DATA_ end{0, 0, nullptr};
  EXPECT_EQ(m_->InputData(&end, 0), MP_NOERROR);
  EXPECT_EQ(m_->Peek().input_end, 1);
  EXPECT_EQ(m_->GetBufferValue(1, &v, 0), MP_NOERROR);
  EXPECT_EQ(v, 0xFFFFFFFFu) << "everything has been played";
  EXPECT_EQ(m_->GetBufferValue(2, &v, 0), MP_NOERROR);
  EXPECT_EQ(v, 6u);
  EXPECT_EQ(m_->GetBufferValue(9, &v, 0), MP_E_SUPPORT);
  EXPECT_EQ(m_->SetBufferValue(2, 15, 0), MP_NOERROR);
  EXPECT_EQ(m_->Peek().delay, 400);
  EXPECT_EQ(m_->Peek().render_limit, 15);
  EXPECT_EQ(m_->SetBufferValue(0, 12, 0), MP_E_PARAMETER) << "the source's range";
  EXPECT_EQ(m_->SetBufferValue(7, 12, 0), MP_E_SUPPORT);
  EXPECT_EQ(m_->SetPlayIntervalTime(0), MP_E_PARAMETER);
  EXPECT_EQ(m_->SetPlayIntervalTime(17001), MP_E_PARAMETER);
}

TEST_F(Manager, SyncGroups) {
  EXPECT_EQ(m_->SetSyncGroup(0), static_cast<int>(0x80000005)) << "state 1";
  ASSERT_EQ(Open(1), MP_NOERROR);
  EXPECT_EQ(m_->SetSyncGroup(4), MP_E_PARAMETER);
  ASSERT_EQ(m_->SetSyncGroup(2), MP_NOERROR);
  EXPECT_EQ(m_->SetSyncGroup(1), static_cast<int>(0x80000005)) << "already a member";
  CMPManager::SetSyncNeedReset(2, 0);
  ASSERT_EQ(m_->Play(), MP_NOERROR);
  EXPECT_EQ(CMPManager::SyncNeedReset(2), 1);
  CMPManager::SetSyncNeedReset(2, 0);
  ASSERT_EQ(m_->Pause(), MP_NOERROR);
  EXPECT_EQ(CMPManager::SyncNeedReset(2), 1) << "pause restarts the group clock";
  EXPECT_EQ(m_->SetSyncGroup(-1), MP_NOERROR);
  EXPECT_EQ(m_->Peek().sync_group, -1);

  // Sixteen members fill a group; the 17th stays outside.
  std::vector<std::unique_ptr<CMPManager>> members;
  for (int i = 0; i < 16; ++i) {
    members.push_back(std::make_unique<CMPManager>(nullptr, 10 + i));
    ASSERT_EQ(members.back()->Init(), MP_NOERROR);
    std::vector<uint8_t> h = Header(3, 0x100, 0);
    _MP_STREAM_DATA_ d{0, 40, h.data()};
    ASSERT_EQ(members.back()->OpenStream(&d), MP_NOERROR);
    ASSERT_EQ(members.back()->SetSyncGroup(3), MP_NOERROR) << i;
  }
  EXPECT_EQ(m_->SetSyncGroup(3), MP_E_SUPPORT);
  EXPECT_EQ(m_->Peek().sync_group, -1);
  members[5]->Close();
  EXPECT_EQ(CMPManager::SyncSlotUsed(3, 5), 0) << "close frees the slot";
  EXPECT_EQ(m_->SetSyncGroup(3), MP_NOERROR);
  EXPECT_EQ(m_->Peek().sync_index, 5);
  m_->Close();

  // An MP4 stream does not join.
  ASSERT_EQ(Open(1, Header(5, 0x100, 0)), MP_NOERROR);
  EXPECT_EQ(m_->SetSyncGroup(0), MP_E_SUPPORT);
}

_MP_SYSTEM_TIME_ T(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  _MP_SYSTEM_TIME_ t{};
  t.wYear = static_cast<uint16_t>(y);
  t.wMonth = static_cast<uint16_t>(mo);
  t.wDay = static_cast<uint16_t>(d);
  t.wHour = static_cast<uint16_t>(h);
  t.wMinute = static_cast<uint16_t>(mi);
  t.wSecond = static_cast<uint16_t>(s);
  t.wMilliseconds = static_cast<uint16_t>(ms);
  return t;
}

TEST_F(Manager, TimeArithmetic) {
  ASSERT_EQ(Open(1), MP_NOERROR);
  EXPECT_EQ(m_->GetSupplementaryTimeZone(), 0xFFFFFFF) << "before any setting";
  const _MP_SYSTEM_TIME_ start = T(2024, 2, 28, 23, 0, 0);
  struct Case {
    _MP_SYSTEM_TIME_ frame;
    uint32_t elapsed;
    int result;
  } cases[] = {{T(2024, 2, 28, 23, 0, 1), 990, 1}, {T(2024, 2, 29, 1, 0, 0), 7200000 - 15, 1},
               {T(2024, 2, 28, 23, 0, 10), 0, 2},  {T(2024, 2, 28, 23, 0, 40), 0, 4},
               {T(2024, 2, 28, 22, 59, 59), 0, 3}, {T(2023, 12, 31, 23, 0, 0), 0, 3},
               {T(2024, 2, 28, 23, 0, 1), 5000, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(m_->CompareSystemTime(&start, c.elapsed, &c.frame), c.result)
        << c.frame.wDay << " " << c.frame.wHour << ":" << c.frame.wSecond;
  }
  _MP_SYSTEM_TIME_ a = T(2024, 3, 1, 23, 0, 0), b = T(2024, 3, 2, 1, 0, 0);
  EXPECT_EQ(m_->CalculateFiletimeByGolbeTime(&a, &b), 7200000);
  EXPECT_EQ(m_->CalculateFiletimeByGolbeTime(&b, &a), 0);
  EXPECT_EQ(m_->CalculateFiletimeByGolbeTime(&a, &a), 0);
  _MP_SYSTEM_TIME_ y = T(2024, 12, 31, 23, 0, 0), z = T(2025, 1, 1, 0, 0, 0, 500);
  EXPECT_EQ(m_->CalculateFiletimeByGolbeTime(&y, &z), 3600500);

  EXPECT_EQ(m_->SetSupplementaryTimeZone(43201), MP_E_PARAMETER);
  ASSERT_EQ(m_->SetSupplementaryTimeZone(28800), MP_NOERROR);
  EXPECT_EQ(m_->GetSupplementaryTimeZone(), 28800);
  _MP_SYSTEM_TIME_ t = T(2024, 3, 1, 5, 30, 15, 250);
  ASSERT_EQ(m_->UnifySyncTime(&t), MP_NOERROR);
  EXPECT_EQ(t.wYear, 2024);
  EXPECT_EQ(t.wMonth, 2);
  EXPECT_EQ(t.wDay, 29);
  EXPECT_EQ(t.wHour, 21);
  EXPECT_EQ(t.wMinute, 30);
  EXPECT_EQ(t.wSecond, 15);
  EXPECT_EQ(t.wMilliseconds, 250);
  _MP_SYSTEM_TIME_ early = T(1, 1, 1, 1, 0, 0);
  EXPECT_EQ(m_->UnifySyncTime(&early), MP_E_PARAMETER) << "earlier than the zone offset";

  EXPECT_EQ(CMPManager::DayInYear(2024, 12, 31), 366);
  EXPECT_EQ(CMPManager::DayInYear(2023, 2, 29), 0);
  EXPECT_EQ(CMPManager::DayInYear(2000, 13, 1), 0);
  EXPECT_EQ(CMPManager::IsLeap(1900), 0);
  EXPECT_EQ(CMPManager::IsLeap(2000), 1);
}

TEST_F(Manager, FortySecondsAheadWaitsAndAllAheadRestartsTheGroupClock) {
  ASSERT_EQ(Open(1), MP_NOERROR);
  ASSERT_EQ(m_->SetSyncGroup(1), MP_NOERROR);
  // One frame 40 s after the group's start, the group clock just started.
  RENDER_PARA p{};
  p.nTimeStamp = 0;
  p.fFrameRate = 25;
  p.stSysTime = {2024, 1, 0, 1, 10, 0, 40, 0};
  uint8_t body[8] = {};
  ASSERT_EQ(m_->renderer()->InputData(body, sizeof body, nullptr, 0, &p, 0), MP_NOERROR);
  const _MP_SYSTEM_TIME_ start = T(2024, 1, 1, 10, 0, 0);
  const _MP_SYSTEM_TIME_ frame = T(2024, 1, 1, 10, 0, 40);
  EXPECT_EQ(m_->CompareSystemTime(&start, 0, &frame), 4);
  // The only member far ahead: the group display shows it and restarts.
  ASSERT_EQ(m_->Play(), MP_NOERROR);
  EXPECT_TRUE(WaitUntil([&] { return Shown() == 1; }));
}

// Frame doubling copies what the display's backup queue holds into its video
// queue; the stand-in renderer gets a backup queue from the test.
class FrameDoubling : public Manager {
 protected:
  void SetUp() override {
    Manager::SetUp();
    ASSERT_EQ(Open(0), MP_NOERROR);
    backup_ = MPDoubleBackupList(m_->renderer());
    ASSERT_NE(backup_, nullptr);
    void* queue = nullptr;
    ASSERT_EQ(m_->renderer()->GetDataList(&queue), MP_NOERROR);
    video_ = static_cast<CDataCtrl*>(queue);
  }
  void TearDown() override { EXPECT_EQ(m_->AdjustFrameRate(0), MP_NOERROR); }

  // A backup picture: size, rate and stamp; its body stays with the fixture.
  void Backup(uint32_t width, uint32_t height, float rate, uint32_t stamp) {
    RENDER_PARA p{};
    p.nDataKind = 3;
    p.nWidth = width;
    p.nHeight = height;
    p.fFrameRate = rate;
    p.nTimeStamp = stamp;
    bodies_.push_back(std::vector<uint8_t>(16, static_cast<uint8_t>(stamp)));
    ASSERT_EQ(backup_->InputMainData(bodies_.back().data(), 16, nullptr, 0, 0, &p), MP_NOERROR);
  }

  // The stamps waiting in the video queue, oldest first.
  std::vector<uint32_t> VideoStamps() {
    std::vector<uint32_t> out;
    for (DATA_NODE* n = video_->GetHeadDataNode(); n != nullptr; n = video_->GetNextDataNode()) {
      out.push_back(n->stRenderPara.nTimeStamp);
    }
    return out;
  }

  CDataCtrl* backup_ = nullptr;
  CDataCtrl* video_ = nullptr;
  std::vector<std::vector<uint8_t>> bodies_;
};

TEST_F(FrameDoubling, CopiesEachBackupPictureAndDropsOneWithoutSize) {
  Backup(0, 0, 10, 7);  // refused by the copy every time: dropped, not retried
  Backup(320, 240, 10, 40);
  Backup(320, 240, 10, 80);
  ASSERT_EQ(m_->AdjustFrameRate(1), MP_NOERROR);
  EXPECT_TRUE(WaitUntil([&] { return backup_->GetDataNodeCount() == 0 && Queued() == 2; }))
      << "left in the backup: " << backup_->GetDataNodeCount();
  EXPECT_EQ(VideoStamps(), (std::vector<uint32_t>{40, 80}));
  DATA_NODE* n = video_->GetDataNode();
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->nDataLength, 16u);
  EXPECT_EQ(n->pData[15], 40) << "the body is copied";
  EXPECT_TRUE(m_->Peek().double_frame);
}

TEST_F(FrameDoubling, WaitsForAFreeNodeOfAFullQueue) {
  for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(Queue(i), MP_NOERROR);
  ASSERT_EQ(video_->GetSpareNodeCount(), 0u);
  Backup(320, 240, 10, 99);
  ASSERT_EQ(m_->AdjustFrameRate(1), MP_NOERROR);
  m_->renderer()->ThrowOneFrameData(0);
  // Kept and retried, not dropped: once a node is free the picture fills it.
  EXPECT_TRUE(WaitUntil([&] { return backup_->GetDataNodeCount() == 0; }));
  EXPECT_EQ(Queued(), 6u);
  EXPECT_EQ(VideoStamps().back(), 99u);
}

TEST_F(FrameDoubling, APictureFitForInterpolationEndsIt) {
  // Rate 15..30, width >= 353 and a multiple of 16, height >= 241.
  Backup(368, 256, 25, 40);
  ASSERT_EQ(m_->AdjustFrameRate(1), MP_NOERROR);
  EXPECT_TRUE(WaitUntil([&] { return !m_->Peek().double_frame; }));
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(m_->AdjustFrameRate(1), MP_NOERROR) << "a second switch-on starts it again";
}

TEST(SessionText, Table) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t count;
    int kind0, codec0, clock0;
    std::vector<uint8_t> config0;
  } cases[] = {
      {"H264 with parameter sets",
       "v=0\r\nm=video 5004 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IACpZUBQHy,aM4xUg==\r\n",
       1,
       1,
       0x100,
       90000,
       {0,    0,    0, 1, 0x67, 0x42, 0x00, 0x0a, 0x96, 0x54, 0x05,
        0x01, 0xf2, 0, 0, 0,    1,    0x68, 0xce, 0x31, 0x52}},
      {"PCMA without rtpmap", "m=audio 4000 RTP/AVP 8\n", 1, 0, 0x7111, 8000, {}},
      {"two video lines leave the second",
       "m=video 1 RTP/AVP 97\nm=video 2 RTP/AVP 98\n"
       "a=rtpmap:98 H265/90000\n",
       1,
       1,
       5,
       90000,
       {}},
      {"a third line is ignored",
       "m=audio 1 RTP/AVP 0\nm=video 2 RTP/AVP 26\nm=audio 3 RTP/AVP 8\n",
       2,
       0,
       0x7110,
       8000,
       {}},
      {"mpeg4-generic",
       "m=audio 1 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/16000/2\n",
       1,
       0,
       0x2001,
       16000,
       {}},
      {"MP4V-ES config",
       "m=video 1 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\n"
       "a=fmtp:96 profile-level-id=1;config=000001B0 0F1z\n",
       1,
       1,
       3,
       90000,
       {0, 0, 1, 0xb0, 0x0f}},
  };
  for (const Case& c : cases) {
    _RTP_SESSION_IF_ s;
    EXPECT_EQ(CMPManager::ParseSessionText(c.text.data(), static_cast<int32_t>(c.text.size()), &s),
              MP_NOERROR)
        << c.name;
    std::unique_ptr<CMPManager> m = std::make_unique<CMPManager>(nullptr, 0);
    if (std::string(c.name) == "two video lines leave the second") {
      // The open drops the first of two video entries.
      ASSERT_EQ(s.nCount, 2u);
      s.media[0] = s.media[1];
      s.nCount = 1;
    }
    ASSERT_EQ(s.nCount, c.count) << c.name;
    EXPECT_EQ(s.media[0].nMediaKind, c.kind0) << c.name;
    EXPECT_EQ(s.media[0].nCodec, c.codec0) << c.name;
    EXPECT_EQ(s.media[0].nClockRate, c.clock0) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(s.media[0].config, s.media[0].config + s.media[0].nConfigLength),
              c.config0)
        << c.name;
  }
}

// The channel count of the built header: the rtpmap line's, outranked by an AAC configuration
// (object type, sampling index, channel configuration); mono when neither says.
TEST(SessionText, ChannelsFromTheRtpmapOrTheAacConfiguration) {
  const struct {
    const char* text;
    int channels;
  } cases[] = {
      {"m=audio 1 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/48000/2\n", 2},
      {"m=audio 1 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/48000\n", 1},
      {"m=audio 1 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/48000/99\n", 1},
      {"m=audio 1 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/48000\n"
       "a=fmtp:97 mode=AAC-hbr; config=119056E500\n",
       2},
      {"m=audio 1 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/48000/2\na=fmtp:97 config=1188\n", 1},
      // Object type 2, an explicit 24-bit rate (index 15), channel configuration 6.
      {"m=audio 1 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/44100\na=fmtp:97 config=1780562230\n", 6},
      {"m=audio 1 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/16000/2\na=fmtp:97 config=1400\n", 2},
      {"m=video 1 RTP/AVP 96\na=rtpmap:96 H264/90000/2\n", 0},
  };
  for (const auto& c : cases) {
    _RTP_SESSION_IF_ s;
    ASSERT_EQ(CMPManager::ParseSessionText(c.text, static_cast<int32_t>(strlen(c.text)), &s),
              MP_NOERROR)
        << c.text;
    CMPManager m(nullptr, 0);
    uint8_t header[40];
    m.SessionInfoConvert(&s, header);
    EXPECT_EQ(header[14], c.channels) << c.text;
  }
}

TEST(SessionText, ScansStopAtTheGivenLengthAndOversizedSetsAreRefused) {
  // The length ends the text even without a NUL: the rtpmap line beyond it
  // is not read.
  const std::string text = "m=video 1 RTP/AVP 96\na=rtpmap:96 H264/90000\n";
  std::vector<char> bytes(text.begin(), text.end());
  _RTP_SESSION_IF_ s;
  ASSERT_EQ(CMPManager::ParseSessionText(bytes.data(), 21, &s), MP_NOERROR);
  EXPECT_EQ(s.nCount, 1u);
  EXPECT_EQ(s.media[0].nCodec, 0) << "read past the given length";
  // A cut inside a token.
  ASSERT_EQ(CMPManager::ParseSessionText(bytes.data(), 36, &s), MP_NOERROR);
  EXPECT_EQ(s.media[0].nCodec, 0);

  std::string big = "m=video 1 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 sprop-parameter-sets=";
  for (int i = 0; i < 3; ++i) big += (i ? "," : "") + std::string(600, 'Q');
  big += "\n";
  EXPECT_EQ(CMPManager::ParseSessionText(big.data(), static_cast<int32_t>(big.size()), &s),
            MP_E_PARAMETER);
  EXPECT_LE(s.media[0].nConfigLength, 1024u);
  CMPManager m(nullptr, 0);
  ASSERT_EQ(m.Init(), MP_NOERROR);
  _PLAYQ7_SESSION_INFO_ info{1, static_cast<int32_t>(big.size()), big.data()};
  EXPECT_EQ(m.OpenStreamAdvanced(1, &info), MP_E_PARAMETER);
  EXPECT_EQ(m.Peek().status, MP_STATE_CLOSED);
  // Sizes and kinds refused up front; an empty text opens an empty session.
  info.nSessionType = 2;
  EXPECT_EQ(m.OpenStreamAdvanced(1, &info), MP_E_PARAMETER);
  info = {1, 0, ""};
  EXPECT_EQ(m.OpenStreamAdvanced(2, &info), MP_E_PARAMETER);
  EXPECT_EQ(m.OpenStreamAdvanced(1, nullptr), MP_E_PARAMETER);
}

TEST(SessionText, OpensByTheBuiltHeader) {
  CMPManager m(nullptr, 0);
  ASSERT_EQ(m.Init(), MP_NOERROR);
  _MP_STREAM_PARA_ para{1, 0};
  ASSERT_EQ(m.SetStreamMode(para), MP_NOERROR);
  const std::string sdp =
      "m=video 1 RTP/AVP 96\na=rtpmap:96 H264/90000\nm=audio 2 RTP/AVP 97\n"
      "a=rtpmap:97 mpeg4-generic/44100/2\n";
  _PLAYQ7_SESSION_INFO_ info{1, static_cast<int32_t>(sdp.size()), sdp.c_str()};
  ASSERT_EQ(m.OpenStreamAdvanced(1, &info), MP_NOERROR);
  EXPECT_EQ(m.Peek().status, MP_STATE_OPENED);
  char head[40];
  ASSERT_EQ(m.GetHeadBuf(head), MP_NOERROR);
  EXPECT_EQ(std::vector<uint8_t>(head, head + 24),
            std::vector<uint8_t>({'I',  'M',  'Q', 'Z', 0,    0,    0, 0, 4, 0, 0, 1,
                                  0x01, 0x20, 2,   16,  0x44, 0xac, 0, 0, 0, 0, 0, 0}));
  // The same header again changes nothing; another format is fed as data.
  int handled = 0;
  EXPECT_EQ(m.CompareMediaHeader(reinterpret_cast<uint8_t*>(head), 40, &handled), MP_NOERROR);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(m.CompareMediaHeader(reinterpret_cast<uint8_t*>(head), 39, &handled), MP_E_PARAMETER);
}

}  // namespace
