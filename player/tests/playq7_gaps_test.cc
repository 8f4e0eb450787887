// What the port layer asks of its handle, seen from below: the handle calls
// a port call makes (the test binary is linked with --wrap on the handle API
// calls below, so every call from the port layer passes through a counter
// here before it reaches the handle), and what a close keeps.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/rtps_dump.h>
#include <qv_testing/shell.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "demux_oracle_util.h"
#include "display_views.h"
#include "manager_test_util.h"
#include "mp_api.h"
#include "platform/dispatch_queue.h"
#include "platform/display_layer.h"
#include "playq7_api.h"
#include "playq7_sound_judge.h"

extern "C" {
int __real_MP_SetSkipType(void* handle, int type, int value);
int __real_MP_SetVideoWindow(void* handle, void* window, int slot, int stream);
int __real_MP_RegisterDecodeCB(void* handle, MP_DECODE_CB callback, void* user, int stream);
int __real_MP_RegisterAudioDataCallBack(void* handle, MP_AUDIO_DATA_CB callback, void* user);
int __real_MP_RegisterAdditionDataCB(void* handle, uint32_t type, MP_ADDITION_DATA_CB callback,
                                     void* user, int stream);
}

namespace {

struct Seen {
  void* handle;
  int a;
  void* pointer;
};

// Handle calls made by the port layer, in order.
struct Recorder {
  std::mutex mu;
  std::vector<Seen> skips;    // MP_SetSkipType: type, nothing
  std::vector<Seen> windows;  // MP_SetVideoWindow: slot, window
  std::vector<Seen> decodes;  // MP_RegisterDecodeCB with a callback: stream
  struct Addition {
    void* handle;
    uint32_t kind;
    MP_ADDITION_DATA_CB cb;
    void* user;
  };
  std::vector<Addition> additions;  // MP_RegisterAdditionDataCB with a callback
  MP_AUDIO_DATA_CB audio_cb = nullptr;
  void* audio_user = nullptr;
  void* audio_handle = nullptr;

  template <typename F>
  auto Read(F f) {
    std::lock_guard<std::mutex> g(mu);
    return f();
  }
};

Recorder& Rec() {
  static Recorder* r = new Recorder;
  return *r;
}

}  // namespace

extern "C" {
int __wrap_MP_SetSkipType(void* handle, int type, int value) {
  {
    std::lock_guard<std::mutex> g(Rec().mu);
    Rec().skips.push_back({handle, type, nullptr});
  }
  return __real_MP_SetSkipType(handle, type, value);
}

int __wrap_MP_SetVideoWindow(void* handle, void* window, int slot, int stream) {
  {
    std::lock_guard<std::mutex> g(Rec().mu);
    Rec().windows.push_back({handle, slot, window});
  }
  return __real_MP_SetVideoWindow(handle, window, slot, stream);
}

int __wrap_MP_RegisterDecodeCB(void* handle, MP_DECODE_CB callback, void* user, int stream) {
  if (callback != nullptr) {
    std::lock_guard<std::mutex> g(Rec().mu);
    Rec().decodes.push_back({handle, stream, nullptr});
  }
  return __real_MP_RegisterDecodeCB(handle, callback, user, stream);
}

int __wrap_MP_RegisterAudioDataCallBack(void* handle, MP_AUDIO_DATA_CB callback, void* user) {
  if (callback != nullptr) {
    std::lock_guard<std::mutex> g(Rec().mu);
    Rec().audio_cb = callback;
    Rec().audio_user = user;
    Rec().audio_handle = handle;
  }
  return __real_MP_RegisterAudioDataCallBack(handle, callback, user);
}

int __wrap_MP_RegisterAdditionDataCB(void* handle, uint32_t type, MP_ADDITION_DATA_CB callback,
                                     void* user, int stream) {
  if (callback != nullptr) {
    std::lock_guard<std::mutex> g(Rec().mu);
    Rec().additions.push_back({handle, type, callback, user});
  }
  return __real_MP_RegisterAdditionDataCB(handle, type, callback, user, stream);
}
}

namespace {

using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;

constexpr int kOrderError = 2;  // public number of 0x80000005

std::vector<uint8_t> StreamHeader() { return mp_test::Header(4, 0x100, 0x2001, 1, 16, 48000); }

const std::string& PsPath() {
  static const std::string* path = [] {
    Fixture("gaps_video.264",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=2 "
            "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p "
            "-x264-params scenecut=0 -f h264 OUT");
    Fixture("gaps.ps",
            std::string(PSMUX_PATH) + " " + FixturePath("gaps_video.264") + " --quiet -o OUT");
    return new std::string(FixturePath("gaps.ps"));
  }();
  return *path;
}

void* HandleOf(int32_t port) {
  void* handle = nullptr;
  PlayQ7WithHandle(port, 0, [&](void* h) {
    handle = h;
    return 1;
  });
  return handle;
}

size_t Count(const std::vector<Seen>& calls, void* handle) {
  size_t n = 0;
  for (const Seen& s : calls) n += s.handle == handle ? 1 : 0;
  return n;
}

void OnDecode(int32_t, char*, int32_t, FRAME_INFO*, void*, void*) {}

struct Heard {
  std::mutex mu;
  std::vector<int32_t> ports;
};
void OnAudio(int32_t port, char*, int32_t, int32_t, void* user) {
  Heard* h = static_cast<Heard*>(user);
  std::lock_guard<std::mutex> g(h->mu);
  h->ports.push_back(port);
}

// Ports taken by a test, given back at its end.
struct AdditionsHeard {
  std::mutex mu;
  std::vector<std::pair<int32_t, int64_t>> seen;  // port, data type
};
void OnAddition(int32_t port, AdditionDataInfo* info, void* user) {
  AdditionsHeard* h = static_cast<AdditionsHeard*>(user);
  std::lock_guard<std::mutex> g(h->mu);
  h->seen.emplace_back(port, info->nDataType);
}

// Runs the main queue until everything queued so far has run.
void DrainMain() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  platform::MainQueue::Shared()->Async([done] { *done = true; });
  ASSERT_TRUE(
      platform::MainQueue::Shared()->RunUntil([done] { return done->load(); }, 20'000'000'000LL));
}

class Gaps : public ::testing::Test {
 protected:
  void TearDown() override {
    DrainMain();
    for (int32_t p : taken_) PlayQ7_FreePort(p);
  }
  int32_t Take() {
    taken_.push_back(-1);
    EXPECT_EQ(PlayQ7_GetPort(&taken_.back()), 1);
    return taken_.back();
  }
  int32_t OpenStream() {
    const int32_t port = Take();
    const auto header = StreamHeader();
    EXPECT_EQ(PlayQ7_SetStreamOpenMode(port, 0), 1);
    EXPECT_EQ(PlayQ7_OpenStream(port, header.data(), 40, 2 << 20), 1);
    return port;
  }
  std::vector<int32_t> taken_;
};

// A close must name what is open; the wrong one is an order error and leaves
// what is open alone (the right close still works afterwards).
TEST_F(Gaps, ACloseOfTheOtherKindIsAnOrderErrorAndClosesNothing) {
  enum Open { kNothing, kFile, kStream };
  const struct {
    const char* name;
    Open open;
    int (*wrong)(int32_t);
    int (*right)(int32_t);
  } cases[] = {
      {"file port, stream close", kFile, PlayQ7_CloseStream, PlayQ7_CloseFile},
      {"stream port, file close", kStream, PlayQ7_CloseFile, PlayQ7_CloseStream},
      {"nothing open, stream close", kNothing, PlayQ7_CloseStream, nullptr},
      {"nothing open, file close", kNothing, PlayQ7_CloseFile, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t port;
    if (c.open == kStream) {
      port = OpenStream();
    } else {
      port = Take();
      if (c.open == kFile) {
        ASSERT_EQ(PlayQ7_OpenFile(port, PsPath().c_str()), 1);
      }
    }
    EXPECT_EQ(c.wrong(port), 0);
    EXPECT_EQ(PlayQ7_GetLastError(port), kOrderError);
    if (c.right != nullptr) {
      EXPECT_EQ(c.right(port), 1) << "still open";
    }
  }
}

// The audio-data callback outlives a close: PCM of the next stream reaches it
// without registering again.
TEST_F(Gaps, TheAudioDataCallbackSurvivesACloseAndReachesTheNextStream) {
  const int32_t port = OpenStream();
  Heard heard;
  ASSERT_EQ(PlayQ7_RegisterAudioDataCallBack(port, OnAudio, &heard), 1);
  ASSERT_EQ(PlayQ7_CloseStream(port), 1);
  const auto header = StreamHeader();
  ASSERT_EQ(PlayQ7_OpenStream(port, header.data(), 40, 2 << 20), 1);
  void* handle = HandleOf(port);
  ASSERT_NE(handle, nullptr);
  const auto [cb, user, on] = Rec().Read(
      [&] { return std::make_tuple(Rec().audio_cb, Rec().audio_user, Rec().audio_handle); });
  ASSERT_NE(cb, nullptr) << "the port gave its handle an audio-data receiver";
  ASSERT_EQ(on, handle);
  uint8_t pcm[64] = {};
  cb(handle, pcm, sizeof pcm, 48000, user, 0);  // what the handle does with played audio
  std::lock_guard<std::mutex> g(heard.mu);
  EXPECT_EQ(heard.ports, std::vector<int32_t>{port});
}

// PlayQ7_SetJpegQuality has no port: the value (above 100, as unsigned, it
// becomes 80) lands in every port's record.
TEST_F(Gaps, TheJpegQualityIsSetOnEveryPort) {
  const struct {
    int given, stored;
  } cases[] = {{30, 30}, {150, 80}, {100, 100}, {0, 0}, {101, 80}, {-1, 80}};
  for (const auto& c : cases) {
    PlayQ7_SetJpegQuality(7);  // something else first
    EXPECT_EQ(PlayQ7_SetJpegQuality(c.given), 1);
    for (int p = 0; p < PLAYQ7_MAX_PORTS; ++p) {
      EXPECT_EQ(PlayQ7JpegQuality(p), c.stored) << "given " << c.given << ", port " << p;
    }
  }
  PlayQ7_SetJpegQuality(80);
}

// A decode callback without display takes the view from the handle and
// registers only the streams asked for; removing it gives the view back.
TEST_F(Gaps, ADecodeCallbackDetachesTheViewOnTheStreamsAskedFor) {
  const struct {
    int streams;
    std::vector<int> registered;
  } cases[] = {{1, {0}}, {2, {1}}, {3, {0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streams);
    const int32_t port = OpenStream();
    void* handle = HandleOf(port);
    int view = 0;
    ASSERT_EQ(PlayQ7_Play(port, &view), 1);
    const auto last_window = [&] {
      return Rec().Read([&] {
        void* w = reinterpret_cast<void*>(1);
        for (const Seen& s : Rec().windows) {
          if (s.handle == handle && s.a == 0) w = s.pointer;
        }
        return w;
      });
    };
    ASSERT_EQ(last_window(), &view);
    const size_t decodes_before = Rec().Read([&] { return Rec().decodes.size(); });
    ASSERT_EQ(PlayQ7_SetDecCBStream(port, c.streams), 1);
    ASSERT_EQ(PlayQ7_SetDecCallBack(port, OnDecode), 1);
    EXPECT_EQ(last_window(), nullptr) << "the view is detached";
    const std::vector<int> registered = Rec().Read([&] {
      std::vector<int> s;
      for (size_t i = decodes_before; i < Rec().decodes.size(); ++i) {
        if (Rec().decodes[i].handle == handle) s.push_back(Rec().decodes[i].a);
      }
      return s;
    });
    EXPECT_EQ(registered, c.registered);
    ASSERT_EQ(PlayQ7_SetDecCallBack(port, nullptr), 1);
    EXPECT_EQ(last_window(), &view) << "the stored view is back";
  }
}

// A second PlayQ7_PlaySound on the port that holds the sound gives 1 and
// leaves the handle alone.
TEST_F(Gaps, PlaySoundTwiceMakesOneHandleCall) {
  const int32_t port = OpenStream();
  void* handle = HandleOf(port);
  const size_t before = Rec().Read([&] { return Count(Rec().skips, handle); });
  ASSERT_EQ(PlayQ7_PlaySound(port), 1);
  EXPECT_EQ(PlayQ7_PlaySound(port), 1);
  EXPECT_EQ(PlayQ7SoundPort(), port);
  EXPECT_EQ(Rec().Read([&] { return Count(Rec().skips, handle); }), before + 1);
  EXPECT_EQ(PlayQ7_StopSound(), 1);
}

// PlayQ7_PlaySound on a port whose sound is already on in shared mode gives
// 1 and leaves that port shared; a holder of the exclusive sound with no
// higher priority still gives it up.
TEST_F(Gaps, PlaySoundOnASharedPortLeavesItShared) {
  for (const bool with_holder : {false, true}) {
    SCOPED_TRACE(with_holder ? "another port holds the sound" : "no exclusive sound");
    const int32_t holder = with_holder ? OpenStream() : -1;
    const int32_t shared = OpenStream();
    void* handle = HandleOf(shared);
    if (with_holder) {
      ASSERT_EQ(PlayQ7_PlaySound(holder), 1);
    }
    ASSERT_EQ(PlayQ7_PlaySoundShare(shared), 1);
    const size_t before = Rec().Read([&] { return Count(Rec().skips, handle); });
    EXPECT_EQ(PlayQ7_PlaySound(shared), 1);
    EXPECT_EQ(Rec().Read([&] { return Count(Rec().skips, handle); }), before)
        << "no handle call on the shared port";
    EXPECT_EQ(PlayQ7SoundPort(), -1) << "no port holds the exclusive sound";
    EXPECT_EQ(PlayQ7SoundOn(shared), 1);
    if (with_holder) {
      EXPECT_EQ(PlayQ7SoundOn(holder), 0) << "the holder gave its sound up";
    }
    EXPECT_EQ(PlayQ7_StopSoundEx(shared), 0) << "it does not hold the exclusive sound";
    EXPECT_EQ(PlayQ7_StopSoundShare(shared), 1) << "its sound is still shared";
  }
}

// The buffers of the re-open's key copy, seen as they were about to be freed.
struct FreedKeys {
  std::mutex mu;
  std::vector<std::vector<char>> buffers;
};
FreedKeys& Freed() {
  static FreedKeys* f = new FreedKeys;
  return *f;
}
void OnKeyBufferFreed(const char* bytes, size_t size) {
  std::lock_guard<std::mutex> g(Freed().mu);
  Freed().buffers.emplace_back(bytes, bytes + size);
}

// A header re-open carries the stream key over to the new stream through a
// buffer of its own; that buffer holds no key once it is freed.
TEST_F(Gaps, TheReopensKeyBufferIsWipedBeforeItIsFreed) {
  const int32_t port = Take();
  ASSERT_EQ(PlayQ7_SetStreamOpenMode(port, 1), 1);
  ASSERT_EQ(PlayQ7_OpenStream(port, nullptr, 0, 2 << 20), 1);
  const std::string key = "0123456789abcdef";
  ASSERT_EQ(PlayQ7_SetSecretKey(port, 1, key.c_str(), 128), 1);
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  const int reopens = PlayQ7ReopenCount(port);
  PlayQ7WatchKeyBufferFreed(OnKeyBufferFreed);
  const auto next = mp_test::Header(4, 0x100, 0x3002, 1, 16, 48000);
  ASSERT_EQ(PlayQ7_InputData(port, next.data(), 40), 1);
  DrainMain();
  PlayQ7WatchKeyBufferFreed(nullptr);
  ASSERT_EQ(PlayQ7ReopenCount(port), reopens + 1);
  // The key went through the buffer: the new stream has it.
  char got[256] = {};
  _MP_DECRYPT_KEY_ k{0, 0, got};
  ASSERT_EQ(PlayQ7WithHandle(port, -1, [&](void* h) { return MP_GetDecryptKey(h, &k); }),
            MP_NOERROR);
  EXPECT_EQ(k.nKeyBits, 128u);
  EXPECT_EQ(std::string(got, key.size()), key);
  std::lock_guard<std::mutex> g(Freed().mu);
  ASSERT_EQ(Freed().buffers.size(), 1u);
  EXPECT_EQ(Freed().buffers[0], std::vector<char>(256, 0)) << "the key is wiped";
}

// ffmpeg sends faster than real time and the dump keeps what came socket by
// socket: the packets put back in the order of their media time (each
// stream's stamps counted from its first), as a live stream brings them.
std::vector<std::vector<uint8_t>> InMediaOrder(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<std::pair<double, size_t>> order;
  bool seen[2] = {};
  uint32_t first[2] = {};
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    if (p.size() < 12) continue;
    const int video = (p[1] & 0x7F) == 96 ? 1 : 0;
    const uint32_t stamp = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
    if (!seen[video]) first[video] = stamp, seen[video] = true;
    const double rate = video ? 90000.0 : 48000.0;  // the RTP clocks of H.264 and this AAC
    order.emplace_back(static_cast<int32_t>(stamp - first[video]) / rate, i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<uint8_t>> sorted;
  for (const auto& [time, i] : order) sorted.push_back(packets[i]);
  return sorted;
}

// Two ports fed the same live stream; the exclusive sound goes from the first
// to the second half-way. What each port's audio-data callback hands on is
// ffmpeg's decode of the AAC, frame by frame: the first port's up to the
// switch, the second's from then on to the end, and the port without the
// sound hears nothing.
TEST_F(Gaps, SwitchingTheExclusiveSoundMovesTheAudio) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string tone = dir.File("tone.mkv"), clip = dir.File("sweep.mkv");
  ASSERT_TRUE(qv_testing::MakeClip(tone, 160, 120, 4, true));
  // A rising tone instead of a steady one: each frame of it lies at one
  // place only in the decode, so a frame heard shows where it came from.
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -i '" + tone +
                                 "' -f lavfi -i 'aevalsrc=0.5*sin(2*PI*(300*t+150*t*t)):s=48000' "
                                 "-map 0:v -map 1:a -c:v copy -c:a aac -ac 1 -b:a 64k -t 4 "
                                 "-f matroska '" +
                                 clip + "'")
                .status,
            0);
  qv_testing::RtpsDump dump;
  ASSERT_TRUE(qv_testing::SendClip(clip, true, &dump));
  const std::vector<int16_t> ref = playq7_sound::FfmpegPcm(clip, dir.File("ref.s16"));
  ASSERT_GT(ref.size(), 3u * 48000);

  playq7_sound::Heard heard[2];
  int32_t ports[2];
  for (int i = 0; i < 2; ++i) {
    ports[i] = Take();
    ASSERT_EQ(PlayQ7_SetStreamOpenMode(ports[i], 1), 1);
    ASSERT_EQ(PlayQ7_OpenStream(ports[i], dump.header.data(), 40, 2 << 20), 1);
    ASSERT_EQ(PlayQ7_RegisterAudioDataCallBack(ports[i], playq7_sound::OnAudio, &heard[i]), 1);
    // With noise reduction off, what the renderer plays is the decode.
    ASSERT_EQ(PlayQ7_SetANRParam(ports[i], 0, 3), 1);
    ASSERT_EQ(PlayQ7_Play(ports[i], nullptr), 1);
  }
  ASSERT_EQ(PlayQ7_PlaySound(ports[0]), 1);
  size_t first_before = 0, second_before = 0;
  bool switched = false;
  playq7_sound::FeedAtPace(InMediaOrder(dump.packets), {ports[0], ports[1]}, [&](int64_t ms) {
    if (switched || ms < 2000) return;
    switched = true;
    first_before = heard[0].samples();
    second_before = heard[1].samples();
    EXPECT_EQ(PlayQ7_PlaySound(ports[1]), 1);  // equal priorities: it takes the sound
  });
  ASSERT_TRUE(switched);
  EXPECT_EQ(PlayQ7SoundPort(), ports[1]);
  EXPECT_TRUE(mp_test::WaitUntil([&] { return heard[1].samples() >= 48000 / 2; }, 30))
      << heard[1].samples() << " samples heard after the switch";
  for (int32_t port : ports) {
    EXPECT_EQ(PlayQ7_Stop(port), 1);
    EXPECT_EQ(PlayQ7_CloseStream(port), 1);
  }
  EXPECT_GE(first_before, 48000u / 2) << "the first port played before the switch";
  EXPECT_EQ(second_before, 0u) << "the second port was silent before the switch";
  // The second port's decoder starts on the first frame after the switch
  // with nothing before it to overlap: that frame alone is not the decode of
  // a whole stream, and it is left out of the judging.
  {
    std::lock_guard<std::mutex> g(heard[1].mu);
    ASSERT_GE(heard[1].starts.size(), 2u);
    const size_t cut = heard[1].starts[1];
    heard[1].pcm.erase(heard[1].pcm.begin(), heard[1].pcm.begin() + cut);
    heard[1].starts.erase(heard[1].starts.begin());
    for (size_t& start : heard[1].starts) start -= cut;
  }
  std::vector<size_t> where[2];
  for (int i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> g(heard[i].mu);
    size_t let_go = 0, longest = 0;
    std::string why;
    EXPECT_TRUE(playq7_sound::HeardFramesAreFfmpegs(heard[i], ref, &let_go, &longest, &why,
                                                    ref.size(), &where[i]))
        << "port " << i << ": " << why;
    printf("port %d: %zu blocks heard (%zu before the switch), %zu frames let go\n", i,
           heard[i].starts.size(), (i == 0 ? first_before : second_before) / 1024, let_go);
  }
  ASSERT_FALSE(where[0].empty());
  ASSERT_FALSE(where[1].empty());
  const size_t first_last = *std::max_element(where[0].begin(), where[0].end());
  const size_t second_first = *std::min_element(where[1].begin(), where[1].end());
  const size_t second_last = *std::max_element(where[1].begin(), where[1].end());
  printf("first port's last frame at %.3f s; second port's frames from %.3f s to %.3f s\n",
         first_last / 48000.0, second_first / 48000.0, second_last / 48000.0);
  // Its sound off, the first port decodes nothing fed after the switch (2 s;
  // two AAC frames of slack for where a frame's samples fall).
  EXPECT_LT(first_last, 2u * 48000 + 2048) << "the first port played what came after the switch";
  // The second port plays on to the end of the 4 s stream (a second of
  // slack for frames a late port lets go).
  EXPECT_GE(second_last, 3u * 48000) << "the second port stopped early";
}

// A new media header re-opens the port on the main queue. The plain
// addition-data callback is registered again on the new stream and keeps
// hearing its data; the Ex one goes with the close.
TEST_F(Gaps, OnlyThePlainAdditionCallbackKeepsComingAfterAHeaderChange) {
  const struct {
    uint32_t kind;
    bool heard_after;
  } cases[] = {{6, true}, {2050, true}, {258, false}, {2049, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const int32_t port = Take();
    // Opened without a header, so the port layer itself re-opens it.
    ASSERT_EQ(PlayQ7_SetStreamOpenMode(port, 1), 1);
    ASSERT_EQ(PlayQ7_OpenStream(port, nullptr, 0, 2 << 20), 1);
    void* handle = HandleOf(port);
    AdditionsHeard heard;
    ASSERT_EQ(PlayQ7_SetAdditionDataCallBack(port, c.kind, OnAddition, &heard), 1);
    int view = 0;
    ASSERT_EQ(PlayQ7_Play(port, &view), 1);
    const size_t registered_before = Rec().Read([&] { return Rec().additions.size(); });
    const int reopens = PlayQ7ReopenCount(port);
    const auto next = mp_test::Header(4, 0x100, 0x3002, 1, 16, 48000);
    ASSERT_EQ(PlayQ7_InputData(port, next.data(), 40), 1);
    DrainMain();
    ASSERT_EQ(PlayQ7ReopenCount(port), reopens + 1);
    // The newest receiver of this kind the port gave its handle.
    const auto last = Rec().Read([&] {
      Recorder::Addition a{};
      for (const auto& r : Rec().additions) {
        if (r.handle == handle && r.kind == c.kind) a = r;
      }
      return a;
    });
    ASSERT_NE(last.cb, nullptr);
    const size_t registered_after = Rec().Read([&] { return Rec().additions.size(); });
    EXPECT_EQ(registered_after > registered_before, c.heard_after) << "registered again";
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    MP_ADDITION_DATA data{c.kind, 0, 40, sizeof payload, payload};
    last.cb(handle, &data, last.user, 0);  // what the handle does with the new stream's data
    std::lock_guard<std::mutex> g(heard.mu);
    if (c.heard_after) {
      EXPECT_EQ(heard.seen, (std::vector<std::pair<int32_t, int64_t>>{{port, c.kind}}));
    } else {
      EXPECT_TRUE(heard.seen.empty());
    }
  }
}

std::atomic<int> g_shown{0};
void OnPictureCounted(DISPLAY_INFO*) { ++g_shown; }

// With the video display drawing the port's view, a refresh has the display present the last
// picture in that view again, and hands the callbacks no new picture.
TEST_F(Gaps, ARefreshOnTheVideoDisplayPresentsTheViewAgain) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::vector<uint8_t> ps = qv::demux::testing::ReadBytes(PsPath());
  ASSERT_FALSE(ps.empty());
  // The display makes its view on the main queue, which the host's main loop runs.
  platform::MainQueue::Shared()->StartThread();
  PlayQ7UseVideoDisplay(true);
  struct Restore {
    ~Restore() {
      PlayQ7UseVideoDisplay(false);
      platform::MainQueue::Shared()->StopThread();
    }
  } restore;
  auto view = platform::View::Create({0, 0, 176, 144});
  g_shown = 0;
  const int32_t port = Take();
  const auto header = mp_test::Header(2, 0x100, 0x2001, 2, 16, 48000);
  ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(port, OnPictureCounted, nullptr), 1);
  ASSERT_EQ(PlayQ7_SetStreamOpenMode(port, 1), 1);
  ASSERT_EQ(PlayQ7_OpenStream(port, header.data(), 40, 2 << 20), 1);
  ASSERT_EQ(PlayQ7_Play(port, view.get()), 1);
  ASSERT_EQ(PlayQ7_InputData(port, ps.data(), static_cast<uint32_t>(ps.size())), 1);
  ASSERT_EQ(PlayQ7_InputData(port, nullptr, 0), 1);
  constexpr int kPictures = 50;  // 2 s at 25 fps
  ASSERT_TRUE(mp_test::WaitUntil([] { return g_shown.load() >= kPictures; }, 60)) << g_shown.load();
  ASSERT_EQ(PlayQ7_Pause(port, 1), 1);
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
  const auto subviews = view->subviews();
  ASSERT_EQ(subviews.size(), 1u) << "the display's view inside the port's";
  const auto gl = std::static_pointer_cast<OpenGLDisplayView>(subviews[0]);
  const uint64_t presented = gl->eagl_layer()->presented_count();
  ASSERT_GT(presented, 0u);
  ASSERT_EQ(PlayQ7_RefreshPlay(port), 1) << "error " << PlayQ7_GetLastError(port);
  EXPECT_TRUE(
      mp_test::WaitUntil([&] { return gl->eagl_layer()->presented_count() > presented; }, 30))
      << "the view was not presented again";
  EXPECT_EQ(g_shown.load(), kPictures) << "a refresh is no new picture";
  EXPECT_EQ(PlayQ7_Stop(port), 1);
  EXPECT_EQ(PlayQ7_CloseStream(port), 1);
}

std::atomic<int> g_indexed{0};
void OnIndexBuilt(void*, int code, void*) {
  if (code == 0) ++g_indexed;
}

// A refresh on the video display calls no display callback, so it leaves no redraw mark: the
// same picture shown again later (here after a seek back) still reaches the callback.
TEST_F(Gaps, ARefreshOnTheVideoDisplayLeavesTheNextShowingOfItsPictureAlone) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  for (int refresh = 0; refresh < 2; ++refresh) {
    SCOPED_TRACE(refresh ? "with RefreshPlay" : "without RefreshPlay");
    platform::MainQueue::Shared()->StartThread();
    PlayQ7UseVideoDisplay(true);
    struct Restore {
      ~Restore() {
        PlayQ7UseVideoDisplay(false);
        platform::MainQueue::Shared()->StopThread();
      }
    } restore;
    auto view = platform::View::Create({0, 0, 176, 144});
    g_shown = 0;
    g_indexed = 0;
    const int32_t port = Take();
    ASSERT_EQ(PlayQ7_SetFileRefCallBack(port, &OnIndexBuilt, nullptr), 1);
    ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(port, OnPictureCounted, nullptr), 1);
    ASSERT_EQ(PlayQ7_OpenFile(port, PsPath().c_str()), 1);
    ASSERT_TRUE(mp_test::WaitUntil([] { return g_indexed.load() > 0; }, 60));
    ASSERT_EQ(PlayQ7_Play(port, view.get()), 1);
    ASSERT_TRUE(mp_test::WaitUntil([] { return g_shown.load() > 0; }, 60));
    ASSERT_EQ(PlayQ7_Pause(port, 1), 1);
    ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
    int before = g_shown.load();
    for (int k = 0; k < 3; ++k) {
      before = g_shown.load();
      ASSERT_EQ(PlayQ7_OneByOne(port), 1) << PlayQ7_GetLastError(port);
      ASSERT_TRUE(mp_test::WaitUntil([&] { return g_shown.load() > before; }, 30));
    }
    if (refresh) {
      ASSERT_EQ(PlayQ7_RefreshPlay(port), 1) << "error " << PlayQ7_GetLastError(port);
      ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_EQ(PlayQ7_SetPlayPos(port, 0.0f), 1) << PlayQ7_GetLastError(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int k = 0; k < 4; ++k) {
      before = g_shown.load();
      ASSERT_EQ(PlayQ7_OneByOne(port), 1) << PlayQ7_GetLastError(port);
      EXPECT_TRUE(mp_test::WaitUntil([&] { return g_shown.load() > before; }, 30))
          << "step " << k << " after the seek reached no display callback";
    }
    EXPECT_EQ(PlayQ7_Stop(port), 1);
    EXPECT_EQ(PlayQ7_CloseFile(port), 1);
  }
}

}  // namespace
