// What the port layer asks of its handle, seen from below: the handle calls
// a port call makes (the test binary is linked with --wrap on the handle API
// calls below, so every call from the port layer passes through a counter
// here before it reaches the handle), and what a close keeps.
#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "demux_oracle_util.h"
#include "manager_test_util.h"
#include "mp_api.h"
#include "platform/dispatch_queue.h"
#include "playq7_api.h"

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

}  // namespace
