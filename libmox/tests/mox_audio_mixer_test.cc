/*
 * Checks the audio mixer from queued client frames to delivered events, along with the mixer
 * library below it and the level meter. Most tests queue frames with Add and call Step themselves,
 * with a clock that moves only when the test moves it, so the number of rounds is exact. What the
 * mixer delivers reaches Sink through its callback and is copied there for the assertions. One
 * test runs the mixer's own thread instead, which is why Sink locks its list and can wait for
 * events. The dump tests compare the file the mixer writes with the delivered sound.
 */
#include "libmox/src/mox_audio_mixer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libmox/tests/mox_log_capture.h"

namespace {

// A copy of one delivered event that owns its bytes, so the assertions do not depend on the
// mixer's buffer after the callback has returned.
struct Delivered {
  MOX_CLIENT_DATA_TYPE type;
  uint32_t client;
  std::string bytes;
};

class Sink {
 public:
  // The mixer passes back the pointer given with the callback, here the Sink. The event kind is
  // checked before the cast to the stream data event, because the cast itself checks nothing.
  static void Callback(MoxEvent* event, void* user) {
    auto* self = static_cast<Sink*>(user);
    ASSERT_EQ(event->m_eEvent, kMoxEventSendDataToUser);
    auto* data = static_cast<MoxStreamDataEvent*>(event);
    std::lock_guard<std::mutex> lock(self->mutex_);
    const char* bytes = static_cast<const char*>(data->m_pData);
    self->events_.push_back(
        {data->m_eDataType, data->m_uClientId,
         bytes == nullptr ? std::string() : std::string(bytes, data->m_uLength)});
    self->cond_.notify_all();
  }
  // Returns a copy, so a test can walk the events without the lock while the mixer goes on
  // delivering.
  std::vector<Delivered> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(MOX_CLIENT_DATA_TYPE type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e.type == type;
    return n;
  }
  // Gives false if fewer than `count` events of the type have arrived after 20 seconds. The
  // predicate runs with the mutex held and so counts by itself; calling Count there would lock the
  // same mutex again.
  bool WaitFor(MOX_CLIENT_DATA_TYPE type, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(20), [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.type == type;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Delivered> events_;
};

// One remote frame: an RTP header and a tone (or silence) of 10 ms.
std::string Frame(uint32_t samples, double hz, double amplitude, uint32_t index, int rate) {
  // A 16 kHz frame of 10 ms has 160 samples of two bytes, so 12 + 320 = 332 bytes. Apart from the
  // version bits in the first byte the RTP header stays zero.
  std::string f(CMoxAudioMixer::kRtpHeaderLength + samples * 2, '\0');
  f[0] = static_cast<char>(0x80);
  for (uint32_t i = 0; i < samples; ++i) {
    // The frame index moves the start time, so the tone runs on without a jump between frames:
    // frame 1 of 160 samples at 16 kHz starts at 10 ms.
    const double t = static_cast<double>(index * samples + i) / rate;
    const int16_t s = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * t)));
    std::memcpy(&f[CMoxAudioMixer::kRtpHeaderLength + i * 2], &s, 2);
  }
  return f;
}

class MixerTest : public ::testing::Test {
 protected:
  // A 16 kHz mixer whose rounds the test drives on its own clock.
  void Make(uint8_t audio_type = 1, std::string dump = "") {
    MoxAudioMixerOptions options;
    options.dump_folder = std::move(dump);
    // The mixer asks this function for the time, so a test's clock stands still until now_ms_ is
    // changed.
    options.tick = [this] { return now_ms_.load(); };
    mixer_ = std::make_unique<CMoxAudioMixer>(7, audio_type, options);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(mixer_->HasLibrary());
    mixer_->SetSink(&Sink::Callback, &sink_);
    samples_ = mixer_->FrameBytes() / 2;
    rate_ = audio_type == 2 ? 48000 : 16000;
  }
  // A frequency of 0 stands for a silent frame, made with amplitude 0.
  void Add(uint32_t client, double hz, uint32_t index = 0) {
    const std::string f = Frame(samples_, hz, hz == 0 ? 0 : 8000, index, rate_);
    mixer_->AddAudioData(client, reinterpret_cast<const uint8_t*>(f.data()),
                         static_cast<uint16_t>(f.size()));
  }
  // Idle rounds 10 ms apart on the clock until one mixes (or `limit`).
  int RoundsUntilMix(int limit) {
    // Gives the number of the mixing round, counted from 1, or -1 if none mixed. The clock moves
    // after an idle round only, so round n runs 10 * (n - 1) ms after the start.
    for (int i = 1; i <= limit; ++i) {
      if (mixer_->Step()) return i;
      now_ms_ += 10;
    }
    return -1;
  }

  // The mixer holds pointers to the clock and the sink. Members are destroyed in reverse order, so
  // mixer_ must stay declared behind both.
  std::atomic<uint64_t> now_ms_{1000};
  Sink sink_;
  std::unique_ptr<CMoxAudioMixer> mixer_;
  uint32_t samples_ = 0;
  int rate_ = 16000;
};

// The mixer's contract with the mixer library: memory, keys, process record.
TEST(AudioMixerLibrary, ContractOfTheMixerLibrary) {
  _APA_AUDIO_INFO_ info{};
  info.channel_num = 12;
  info.sample_rate = 48000;
  info.bits_per_sample = 16;
  info.data_len = 480;
  _APA_MEM_TAB_ mem{};
  ASSERT_EQ(VEK_AMER_GetMemSize(&info, &mem), 1);
  EXPECT_EQ(mem.size, 8640u);
  EXPECT_EQ(mem.alignment, 16);
  EXPECT_EQ(mem.base, nullptr);
  std::vector<uint8_t> block(mem.size + 16);
  // The library names a size and an alignment and the caller supplies the memory. Adding 15 and
  // clearing the low four bits rounds up to a multiple of 16, for which the block has 16 spare
  // bytes.
  mem.base = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block.data()) + 15) & ~15ull);
  void* handle = nullptr;
  ASSERT_EQ(VEK_AMER_Create(&info, &mem, &handle), 1);
  struct Case {
    int32_t key, value, result;
  };
  // The rows run in order on one handle and build on each other: key 3 takes the mask 0x7 while
  // key 2 is 3, but refuses the mask 1 once key 2 is 1.
  const Case cases[] = {
      {1, 12, 1},
      {1, 13, VEK_APA_ERR_VALUE},
      {2, 5, VEK_APA_ERR_VALUE},
      {2, 3, 1},
      {3, 0x7, 1},
      {3, 0x1000, VEK_APA_ERR_VALUE},
      {2, 4, 1},
      {4, 1, 1},
      {2, 1, 1},
      {3, 1, VEK_APA_ERR_VALUE},  // masks only in their own modes
      {5, 0, 1},
      {6, 0, 1},
      {5, 2, VEK_APA_ERR_VALUE},
      {7, 85, 1},
      {7, 100, VEK_APA_ERR_VALUE},
      {9, 0, 1},
      {9, -1, VEK_APA_ERR_VALUE},
      {8, 0, VEK_APA_ERR_VALUE},
      {10, 0, VEK_APA_ERR_VALUE},
  };
  for (const Case& c : cases) {
    const _APA_KEY_PARAM_ key{c.key, c.value};
    EXPECT_EQ(VEK_AMER_SetConfig(handle, 1, &key, 8), c.result) << c.key << "=" << c.value;
  }
  // One key and value pair takes 8 bytes; a size of 4 is refused although the pair itself is
  // valid.
  const _APA_KEY_PARAM_ key{1, 12};
  EXPECT_EQ(VEK_AMER_SetConfig(handle, 1, &key, 4), VEK_APA_ERR_CONFIG);
  // Buffers 0 to 11 are the inputs, 12 is shared by the first twelve outputs, and 13 takes the
  // output behind them.
  std::vector<std::vector<int16_t>> bufs(14, std::vector<int16_t>(480, 0));
  const int16_t* in[32] = {};
  VEK_AMER_PROC_OUT out{};
  for (int c = 0; c < 12; ++c) {
    in[c] = bufs[c].data();
    out.data[c] = bufs[12].data();
  }
  out.data[12] = bufs[13].data();
  EXPECT_EQ(sizeof(VEK_AMER_PROC_OUT), 280u);
  // 256 is the size of the whole input table, 32 pointers of 8 bytes. Both sizes must match
  // exactly.
  EXPECT_EQ(VEK_AMER_Process(handle, in, 256, &out, 280), 1);
  EXPECT_EQ(out.frame_len, 480);
  EXPECT_EQ(VEK_AMER_Process(handle, in, 255, &out, 280), VEK_APA_ERR_SIZE);
  EXPECT_EQ(VEK_AMER_Process(handle, in, 256, &out, 276), VEK_APA_ERR_SIZE);
  // Entries 12 to 31 were null all along without harm; a null within the twelve configured
  // channels is an error.
  in[11] = nullptr;
  EXPECT_EQ(VEK_AMER_Process(handle, in, 256, &out, 280), VEK_APA_ERR_NULL);
}

TEST_F(MixerTest, TwoTalkersMixAsSoonAsBothHaveAFrame) {
  Make();
  Add(1, 440);
  Add(2, 0);  // a queue for 2, holding a silent frame
  EXPECT_TRUE(mixer_->Step());
  Add(1, 440, 1);
  EXPECT_FALSE(mixer_->Step());  // 2 has a queue but no frame yet
  Add(2, 1000, 1);
  EXPECT_TRUE(mixer_->Step());
  const auto events = sink_.events();
  // Two mixes give three events, because the stream header goes out once, ahead of the first audio
  // frame.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, MOX_CLIENT_DATA_STREAM_HEADER);
  EXPECT_EQ(events[0].client, 7u);
  EXPECT_EQ(events[1].type, MOX_CLIENT_DATA_AUDIO);
  EXPECT_EQ(events[1].bytes.size(), 332u);
  EXPECT_EQ(events[1].client, 7u);
}

TEST_F(MixerTest, AQuietClientIsDroppedAfterThreeLatePeriods) {
  Make();
  // This opens a queue for client 2 without a frame, so the frame of client 1 has to wait for it.
  mixer_->AddClient(2);
  Add(1, 440);
  // Rounds at 10, 20 and 30 ms count three late periods; the next one mixes.
  EXPECT_EQ(RoundsUntilMix(10), 5);
  // Round 1 ran at 1000 on the clock, the late ones at 1010, 1020 and 1030, and the round at 1040
  // mixed without client 2, whose queue is gone.
  EXPECT_EQ(mixer_->QueueCount(), 1u);
  Add(1, 440, 1);
  EXPECT_TRUE(mixer_->Step());  // alone now: mixed at once
  Add(2, 1000);                 // back with its next frame
  Add(1, 440, 2);
  EXPECT_TRUE(mixer_->Step());
  EXPECT_EQ(mixer_->QueueCount(), 2u);
}

TEST_F(MixerTest, AZeroOnlyClientLeavesAfterItsSeventhSilentFrame) {
  Make();
  for (int i = 0; i < 7; ++i) {
    Add(1, 440, i);
    Add(2, 0);
    EXPECT_TRUE(mixer_->Step()) << i;
    // Silent frames one to six leave the queue in place; the seventh is still mixed and then
    // removes it.
    EXPECT_EQ(mixer_->QueueCount(), i < 6 ? 2u : 1u) << i;
  }
  Add(2, 1000);
  EXPECT_EQ(mixer_->QueueCount(), 2u);
  Add(1, 440, 8);
  EXPECT_TRUE(mixer_->Step());
  Add(2, 0);  // the sound frame cleared its count: silence starts over
  Add(1, 440, 9);
  EXPECT_TRUE(mixer_->Step());
  EXPECT_EQ(mixer_->QueueCount(), 2u);
}

TEST_F(MixerTest, FramesOfAnotherLengthAreRefused) {
  mox_test::MoxLogCapture log;
  for (uint8_t type : {2, 1}) {
    Make(type);
    // The lengths are 12 header bytes plus 960 or 320 bytes of samples. One byte less or more is
    // refused, and a refused frame opens no queue.
    const uint16_t good = type == 2 ? 972 : 332;
    std::vector<uint8_t> frame(1100, 1);
    for (uint16_t len : {static_cast<uint16_t>(good - 1), static_cast<uint16_t>(good + 1),
                         static_cast<uint16_t>(0), static_cast<uint16_t>(1100)}) {
      mixer_->AddAudioData(3, frame.data(), len);
    }
    EXPECT_EQ(mixer_->QueueCount(), 0u);
    mixer_->AddAudioData(3, frame.data(), good);
    EXPECT_EQ(mixer_->QueueCount(), 1u);
  }
  // Four bad lengths for each of two audio types make eight log lines.
  EXPECT_EQ(log.Count("AddAudioData failed, uClient:3"), 8u);
}

// Silence is paced by counting idle rounds and not by the clock, which stands still here: every
// 100 idle rounds give one silent frame.
TEST_F(MixerTest, IdleRoundsGiveSilentFramesBehindOneHeaderInOneRtpSeries) {
  Make();
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(mixer_->Step());
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_FALSE(mixer_->Step());  // the 100th idle round
  for (int i = 0; i < 100; ++i) mixer_->Step();
  Add(1, 440);
  EXPECT_TRUE(mixer_->Step());
  const auto events = sink_.events();
  // header, silent, silent, header (the mix's own), mixed
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].type, MOX_CLIENT_DATA_STREAM_HEADER);
  EXPECT_EQ(events[3].type, MOX_CLIENT_DATA_STREAM_HEADER);
  uint16_t expect_seq = 0;
  uint32_t expect_ts = 160;
  // Events 1, 2 and 4 are the audio frames. Silent and mixed frames share one series, with
  // sequence numbers 0, 1, 2 and time stamps 160, 320, 480, one step per 160 samples.
  for (size_t i : {1u, 2u, 4u}) {
    const std::string& f = events[i].bytes;
    ASSERT_EQ(f.size(), 332u);
    EXPECT_EQ(static_cast<uint8_t>(f[0]), 0x80);
    // 0x8B is the RTP marker bit together with payload type 11.
    EXPECT_EQ(static_cast<uint8_t>(f[1]), 0x8B);
    uint16_t seq;
    uint32_t ts, ssrc;
    std::memcpy(&seq, &f[2], 2);
    std::memcpy(&ts, &f[4], 4);
    std::memcpy(&ssrc, &f[8], 4);
    EXPECT_EQ(ntohs(seq), expect_seq++);
    EXPECT_EQ(ntohl(ts), expect_ts);
    expect_ts += 160;
    EXPECT_EQ(ntohl(ssrc), 0x11223344u);
    // Event 4 carries the tone; the silent frames must be zero behind their 12 header bytes.
    if (i != 4) {
      EXPECT_EQ(f.find_first_not_of('\0', 12), std::string::npos);
    }
  }
}

// Muting is a state and not a count. It discards the queue at once and keeps later frames out;
// after the unmute the next frame opens a queue again.
TEST_F(MixerTest, MutingTwiceIsUndoneByOneUnmute) {
  Make();
  Add(4, 440);
  mixer_->MoxRemoteAudio(4, true);
  EXPECT_EQ(mixer_->QueueCount(), 0u);
  mixer_->MoxRemoteAudio(4, true);
  Add(4, 440, 1);
  EXPECT_EQ(mixer_->QueueCount(), 0u);
  mixer_->MoxRemoteAudio(4, false);
  Add(4, 440, 2);
  EXPECT_EQ(mixer_->QueueCount(), 1u);
  mixer_->DeleteClient(4);
  EXPECT_EQ(mixer_->QueueCount(), 0u);
}

TEST_F(MixerTest, AQueueHoldsFiftyFramesAndDropsTheOldest) {
  Make();
  for (uint32_t i = 0; i < 60; ++i) Add(5, 200 + i * 10, i);
  // No round runs while the 60 frames arrive, so ten go beyond the limit of 50.
  EXPECT_EQ(mixer_->DroppedFrames(), 10u);
  // A lone talker is mixed at once, one frame per round, so the rounds up to the first idle one
  // count what the queue held.
  int mixed = 0;
  while (mixer_->Step()) ++mixed;
  EXPECT_EQ(mixed, 50);
}

TEST_F(MixerTest, NoDumpWithoutAFolder) {
  Make();
  EXPECT_TRUE(mixer_->DumpPath().empty());
}

class MixerDumpTest : public MixerTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/mox_mixer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = std::string(tmpl) + "/";
  }
  void TearDown() override {
    // The mixer goes before its folder is removed, so it no longer uses the dump file there.
    mixer_.reset();
    std::string cmd = "rm -rf '" + folder_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string ReadDump() {
    // Finit comes before the read, so the dump is finished when it is compared.
    mixer_->Finit();
    std::ifstream in(mixer_->DumpPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string folder_;
};

TEST_F(MixerDumpTest, OneTalkerDumpIsTheDeliveredFramesAndPrivate) {
  Make(2, folder_);
  ASSERT_FALSE(mixer_->DumpPath().empty());
  EXPECT_EQ(mixer_->DumpPath().rfind(folder_ + "mox.audiomix_7_", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(mixer_->DumpPath().c_str(), &st), 0);
  // Only the owner may read or write the recorded sound.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (uint32_t i = 0; i < 20; ++i) {
    Add(9, 700, i);
    ASSERT_TRUE(mixer_->Step());
  }
  std::string pcm;
  for (const auto& e : sink_.events()) {
    // The dump holds bare samples, so the 12 RTP header bytes are cut off before comparing: 20
    // frames of 480 samples give 20 * 960 bytes.
    if (e.type == MOX_CLIENT_DATA_AUDIO) pcm += e.bytes.substr(12);
  }
  const std::string dump = ReadDump();
  EXPECT_EQ(dump.size(), 20u * 960);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 19200 raw bytes.
  EXPECT_TRUE(dump == pcm);
}

// sox's spectrum of a two-talker dump has both tones standing out.
TEST_F(MixerDumpTest, SoxHearsBothTalkersInTheDump) {
  QV_REQUIRE_PROGRAM("sox");
  Make(1, folder_);
  for (uint32_t i = 0; i < 100; ++i) {
    Add(1, 500, i);
    Add(2, 1500, i);
    ASSERT_TRUE(mixer_->Step());
  }
  const std::string path = mixer_->DumpPath();
  mixer_->Finit();
  // The dump has no header, so sox must be told rate, sample form and channels. Its stat output
  // goes to the error stream, hence the redirection.
  const std::string cmd =
      "sox -t raw -r 16000 -e signed -b 16 -c 1 '" + path + "' -n stat -freq 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<int, double> power;  // summed over the windows, per bin
  char line[256];
  while (fgets(line, sizeof(line), p) != nullptr) {
    double f, m;
    // Spectrum lines are two bare numbers; lines with a colon belong to the summary and are
    // skipped.
    if (sscanf(line, "%lf %lf", &f, &m) == 2 && strchr(line, ':') == nullptr) {
      power[static_cast<int>(std::lround(f))] += m;
    }
  }
  ASSERT_EQ(pclose(p), 0);
  ASSERT_GT(power.size(), 100u);
  auto band = [&](int lo, int hi) {
    double s = 0;
    for (auto it = power.lower_bound(lo); it != power.end() && it->first <= hi; ++it) {
      s += it->second;
    }
    return s;
  };
  // The tones lie at 500 and 1500 Hz, and the band from 800 to 1200 Hz holds neither, so it
  // measures what the mix adds by itself.
  const double tone1 = band(450, 550), tone2 = band(1450, 1550), between = band(800, 1200);
  EXPECT_GT(tone1, 100 * between);
  EXPECT_GT(tone2, 100 * between);
}

TEST_F(MixerTest, TheThreadMixesFramesFromTwoReceiveThreads) {
  MoxAudioMixerOptions options;
  mixer_ = std::make_unique<CMoxAudioMixer>(3, 1, options);
  ASSERT_EQ(mixer_->Init(&Sink::Callback, &sink_), 0);
  auto feed = [&](uint32_t client, double hz) {
    for (uint32_t i = 0; i < 20; ++i) {
      const std::string f = Frame(160, hz, 6000, i, 16000);
      mixer_->AddAudioData(client, reinterpret_cast<const uint8_t*>(f.data()), 332);
      // Opening and closing an extra client between frames changes the set of queues while the
      // mixer's thread is using it.
      mixer_->AddClient(client + 100);
      mixer_->DeleteClient(client + 100);
    }
  };
  std::thread a(feed, 1, 300.0), b(feed, 2, 900.0);
  a.join();
  b.join();
  EXPECT_TRUE(sink_.WaitFor(MOX_CLIENT_DATA_AUDIO, 20));
  mixer_->Finit();
  // The count is taken after Finit; a frame handed in later must neither open a queue nor lead to
  // another event.
  const size_t after = sink_.events().size();
  mixer_->AddAudioData(1, reinterpret_cast<const uint8_t*>(Frame(160, 300, 6000, 0, 16000).data()),
                       332);
  EXPECT_EQ(mixer_->QueueCount(), 0u);
  EXPECT_EQ(sink_.events().size(), after);
}

TEST(AudioRmsLevelTest, EndsOfTheScale) {
  AudioRmsLevel level;
  // Two levels in dB below full scale share one number, the peak in the upper 32 bits and the mean
  // in the lower. 127 stands for silence and 0 for full scale.
  EXPECT_EQ(level.average_and_peak(), (127ull << 32) | 127);
  std::vector<int16_t> square(160);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 8) % 2 ? -32768 : 32767;
  level.analyze(square.data(), square.size());
  EXPECT_EQ(level.average_and_peak(), 0u);
  // Reset after reading; a half-scale square is 6 dB down; silence stays 127.
  EXPECT_EQ(level.average_and_peak(), (127ull << 32) | 127);
  // Half the amplitude is 20 * log10(0.5), about -6 dB. With a silent frame beside it the mean
  // power halves, which takes off 3 dB more and gives 9, while the peak stays at 6.
  for (auto& s : square) s = s > 0 ? 16384 : -16384;
  std::vector<int16_t> quiet(160, 0);
  level.analyze(quiet.data(), quiet.size());
  level.analyze(square.data(), square.size());
  EXPECT_EQ(level.average_and_peak(), (6ull << 32) | 9);  // the mean over both frames is 3 dB lower
  level.analyze(quiet.data(), quiet.size());
  EXPECT_EQ(level.average_and_peak(), (127ull << 32) | 127);
}

}  // namespace
