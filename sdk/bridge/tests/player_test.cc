// The remote-client player against recording stand-ins of the port and
// conversion APIs: the open sequence and its failures, headers, picture
// sizes, zoom and pan arithmetic, recording, error codes and the stop.
#include "qv_talk/player.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_port_api.h"
#include "platform/dispatch_queue.h"

namespace {

using fake_port::Calls;
using Strings = std::vector<std::string>;

// A media header of 40 bytes: the magic, then bytes 8 and 11, which read as little-endian 16-bit
// values 4 at offset 8 and 0x0100 at offset 10. The rest stays zero. Tests that want a refusal
// change the first byte or pass another length.
std::vector<uint8_t> Header() {
  std::vector<uint8_t> h(40, 0);
  h[0] = 'I', h[1] = 'M', h[2] = 'Q', h[3] = 'Z';
  h[8] = 4;
  h[11] = 1;
  return h;
}

// Collects what the two callbacks below report. Its address travels through the player as an
// integer, so the object has to outlive the player. An entry of clients belongs to the entry of
// seen at the same index.
struct Sizes {
  std::vector<std::pair<int, int>> seen;
  std::vector<int> clients;
  int displays = 0;
};

// Takes the picture size message, whose data is two 32-bit integers, width then height. Another
// type, code or length fails the test at once, so a test using this callback also proves that the
// player sent no other message. EXPECT is used because ASSERT cannot leave a function that returns
// a value.
int OnMessage(int type, int code, void* data, int length, long long user, int client) {
  Sizes* s = reinterpret_cast<Sizes*>(user);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(code, 1003);
  EXPECT_EQ(length, 8);
  const int32_t* wh = static_cast<const int32_t*>(data);
  s->seen.emplace_back(wh[0], wh[1]);
  s->clients.push_back(client);
  return 0;
}

// Counts pictures, not sizes: a picture of a repeated or empty size adds one too.
int OnDisplay(int, unsigned, long long user) {
  ++reinterpret_cast<Sizes*>(user)->displays;
  return 0;
}

class PlayerTest : public ::testing::Test {
 protected:
  // The main queue thread runs for the whole suite because a player hands the closing of its port
  // to that queue.
  static void SetUpTestSuite() { platform::MainQueue::Shared()->StartThread(); }
  static void TearDownTestSuite() { platform::MainQueue::Shared()->StopThread(); }
  void SetUp() override { fake_port::Reset(); }

  // A player that played a w x h picture.
  std::unique_ptr<qv_talk::Player> Playing(int w, int h) {
    auto p = std::make_unique<qv_talk::Player>();
    // The fixture owns sizes_ and the test body owns the returned player, so the player is gone
    // before the address given here becomes invalid.
    p->setMsgCallback(OnMessage, reinterpret_cast<long long>(&sizes_));
    const auto header = Header();
    // EXPECT rather than ASSERT, since this helper returns a pointer and ASSERT needs a void
    // function.
    EXPECT_EQ(p->start(header.data(), 40), 1);
    // A picture is needed before the zoom tests: the player learns the picture size from the
    // callback and does not count as playing until then. The size message for w x h is therefore
    // already in sizes_ when the test goes on.
    fake_port::Show(w, h);
    return p;
  }

  Sizes sizes_;
};

TEST_F(PlayerTest, OpensThePortInTheOrderOfTheLiveRoad) {
  qv_talk::Player p;
  p.setDebugWrite(true);
  // The view is just an address to pass on, so a plain int does.
  int view = 0;
  p.setDisplayEx(&view, 1);
  const auto header = Header();
  ASSERT_EQ(p.start(header.data(), 40), 1);
  EXPECT_EQ(p.port(), 3);
  // The callback is recorded as 1 when set and 0 when cleared. The stream is opened with the 40
  // header bytes and a buffer of 2097152, which is 2 x 1024 x 1024. The second arguments of the
  // six PlayQ7_RenderPrivateData calls are single bits, from 1 up to 32, each with 0 behind it.
  const Strings want = {
      "PlayQ7_GetPort()",
      "PlayQ7_SetDisplayEngine(3,8)",
      "PlayQ7_SetAudioSessionInit(3,0)",
      "PlayQ7_SetAudioUnitMode(3,1)",
      "PlayQ7_SwitchToWriteData(3,1,0)",
      "PlayQ7_SwitchToWriteData(3,1,4)",
      "PlayQ7_SetAVCExtendSPSFlag(3,1)",
      "PlayQ7_SetScaleType(3,1)",
      "PlayQ7_SetStreamOpenMode(3,0)",
      "PlayQ7_SetDisplayCallBackEx(3,1)",
      "PlayQ7_OpenStream(3,40,2097152)",
      "PlayQ7_RenderPrivateData(3,1,0)",
      "PlayQ7_RenderPrivateData(3,2,0)",
      "PlayQ7_RenderPrivateData(3,4,0)",
      "PlayQ7_RenderPrivateData(3,8,0)",
      "PlayQ7_RenderPrivateData(3,16,0)",
      "PlayQ7_RenderPrivateData(3,32,0)",
      "PlayQ7_SetDisplayBuf(3,1)",
      "PlayQ7_SyncToAudio(3,1)",
      "PlayQ7_SetDecodeERC(3,1)",
      "PlayQ7_SetAbsTimeFlag(3,1)",
      "PlayQ7_Play(3)",
      "PlayQ7_SetVideoWindow(3,1)",
      "PlayQ7_SetRotateEffect(3,0)",
  };
  EXPECT_EQ(Calls(), want);
  // The port hands this pointer back with each picture, which is how the callback finds its
  // player.
  EXPECT_EQ(fake_port::DisplayUser(), &p);
}

// Each of these four steps is needed for a successful open. When one fails, start gives 0, the
// port is freed exactly once, the player is back at port -1 and playing is not reached.
TEST_F(PlayerTest, AFailedStepOfTheOpenFreesThePort) {
  for (const char* step : {"PlayQ7_SetAVCExtendSPSFlag", "PlayQ7_SetStreamOpenMode",
                           "PlayQ7_SetDisplayCallBackEx", "PlayQ7_OpenStream"}) {
    fake_port::Reset();
    fake_port::Fail(step);
    qv_talk::Player p;
    const auto header = Header();
    EXPECT_EQ(p.start(header.data(), 40), 0) << step;
    EXPECT_EQ(p.port(), -1) << step;
    EXPECT_EQ(Calls("PlayQ7_FreePort"), Strings{"PlayQ7_FreePort(3)"}) << step;
    EXPECT_TRUE(Calls("PlayQ7_Play").empty()) << step;
    // Without a port nothing is recorded.
    EXPECT_FALSE(p.startRecording("/nonexistent/x.mp4")) << step;
  }
  // Here no port was obtained, so there is nothing to free: the list ends with the failed call
  // itself.
  fake_port::Reset();
  fake_port::Fail("PlayQ7_GetPort");
  qv_talk::Player p;
  const auto header = Header();
  EXPECT_EQ(p.start(header.data(), 40), 0);
  EXPECT_EQ(Calls(), Strings{"PlayQ7_GetPort()"});
}

// The checks of length, pointer and magic come before a port is asked for, which the empty call
// list at the end proves. The same player is used for the three refusals.
TEST_F(PlayerTest, OnlyAWholeMediaHeaderOpensAPort) {
  auto header = Header();
  qv_talk::Player p;
  // One byte less than the 40 of a whole header.
  EXPECT_EQ(p.start(header.data(), 39), 0) << "short";
  EXPECT_EQ(p.start(nullptr, 40), 0);
  header[0] = 'X';
  EXPECT_EQ(p.start(header.data(), 40), 0) << "no magic";
  EXPECT_TRUE(Calls().empty()) << "no port taken";
}

// On an open port start does not open again: it feeds the header to the stream as data and still
// gives 1. Only the length of 40 is accepted there, so 41 and 12 give 0.
TEST_F(PlayerTest, AHeaderForAnOpenPortIsFedAndAnotherLengthRefused) {
  auto p = Playing(320, 240);
  // Drops the calls of the opening, while the player keeps port 3.
  fake_port::Reset();
  const auto header = Header();
  EXPECT_EQ(p->start(header.data(), 40), 1);
  EXPECT_EQ(Calls(), Strings{"PlayQ7_InputData(3,40)"});
  EXPECT_EQ(p->start(header.data(), 41), 0);
  EXPECT_EQ(p->start(header.data(), 12), 0);
  // Still the one call from before, so the refused headers did not reach the port.
  EXPECT_EQ(Calls().size(), 1u);
}

// A size is reported when it differs from the one before, and the report puts the zoom of each
// region back to the whole new picture. An empty size is not reported at all.
TEST_F(PlayerTest, PictureSizesAreReportedOnceEachAndResetTheZoom) {
  qv_talk::Player p;
  p.setClientId(7);
  p.setMsgCallback(OnMessage, reinterpret_cast<long long>(&sizes_));
  p.setDisplayCallback(OnDisplay, reinterpret_cast<long long>(&sizes_));
  const auto header = Header();
  ASSERT_EQ(p.start(header.data(), 40), 1);
  EXPECT_EQ(p.getPictureSize(nullptr, nullptr), 0) << "not playing before a picture";
  fake_port::Show(0, 0);
  EXPECT_TRUE(sizes_.seen.empty()) << "0 x 0 gives no size";
  fake_port::Show(320, 240);
  fake_port::Show(320, 240);
  // Zooms region 1, so that the reset below has something to undo. The next check makes sure that
  // the zoom took effect.
  ASSERT_EQ(p.zoomScale(1, 2.0f, 160, 120, 320, 240), 0);
  EXPECT_NE(p.zoomRect(1).left, 0.0f);
  fake_port::Show(240, 320);  // the sender turned
  const std::vector<std::pair<int, int>> want = {{320, 240}, {240, 320}};
  EXPECT_EQ(sizes_.seen, want);
  EXPECT_EQ(sizes_.clients, (std::vector<int>{7, 7}));
  // Four pictures were shown, one of 0 x 0, two of 320 x 240 and one of 240 x 320, against two
  // size messages: the display callback runs for each of them.
  EXPECT_EQ(sizes_.displays, 4);
  // Checks the regions that were not zoomed as well, since their rectangles must follow the new
  // size too.
  for (int r = 0; r < qv_talk::Player::kRegions; ++r) {
    const auto rect = p.zoomRect(r);
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right, 240);
    EXPECT_EQ(rect.bottom, 320);
    EXPECT_EQ(p.getLastScale(r), 1.0f);
  }
}

TEST_F(PlayerTest, ZoomNearOneShowsTheWholePictureAndKeepsTheScale) {
  auto p = Playing(640, 360);
  // A real zoom comes first, so that the whole picture seen afterwards is the work of the second
  // call and not the starting state.
  ASSERT_EQ(p->zoomScale(0, 3.0f, 100, 50, 640, 360), 0);
  ASSERT_EQ(p->zoomScale(0, 1.0005f, 10, 10, 640, 360), 0);
  const auto r = p->zoomRect(0);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, 640);
  EXPECT_EQ(r.bottom, 360);
  // The scale is kept as it was given, not rounded to 1, although the rectangle is the whole
  // picture.
  EXPECT_FLOAT_EQ(p->getLastScale(0), 1.0005f);
  const auto rects = fake_port::Regions();
  ASSERT_FALSE(rects.empty());
  EXPECT_EQ(rects.back().right, 640);
  EXPECT_EQ(rects.back().bottom, 360);
  // Region numbers past the end: a zoom is refused with -1, while asking for the scale gives the
  // neutral 1.
  EXPECT_EQ(p->zoomScale(4, 2.0f, 0, 0, 640, 360), -1);
  EXPECT_EQ(p->getLastScale(9), 1.0f);
}

TEST_F(PlayerTest, PansMoveTheRectangleInTheAxesOfTheView) {
  struct Case {
    int rotation;
    float dx;
    float left, top, right, bottom;  // after the pan
  };
  // A 2x zoom around the centre of a 400 x 200 picture: {100, 50, 300, 150}.
  // At 0 degrees a finger moving right by 40 of 400 view pixels pulls the
  // picture along: left and right by -(200) x 40 / 400 = -20. At 90 degrees
  // the same finger moves top and bottom by (100) x 40 / 400 = +10.
  const Case cases[] = {
      {0, 40, 80, 50, 280, 150},
      {90, 40, 100, 60, 300, 160},
  };
  // Each case starts from a new player, so the pan of one case does not carry over into the next.
  for (const Case& c : cases) {
    fake_port::Reset();
    auto p = Playing(400, 200);
    int view = 0;
    p->setDisplay(&view);
    p->setRotation(c.rotation);
    // Stretched (scale type 0), a 2x zoom keeps half of each side.
    ASSERT_EQ(p->setScaleType(0), 1);
    ASSERT_EQ(p->zoomScale(0, 2.0f, 200, 100, 400, 200), 0);
    auto r = p->zoomRect(0);
    ASSERT_FLOAT_EQ(r.left, 100);
    ASSERT_FLOAT_EQ(r.top, 50);
    ASSERT_FLOAT_EQ(r.right, 300);
    ASSERT_FLOAT_EQ(r.bottom, 150);
    const auto before = r;
    // Only dx is given, so movement in the other axis could come only from the rotation.
    ASSERT_EQ(p->zoomMove(0, c.dx, 0, 400, 200), 0) << c.rotation;
    r = p->zoomRect(0);
    if (c.rotation == 0) {
      EXPECT_FLOAT_EQ(r.left, c.left);
      EXPECT_FLOAT_EQ(r.right, c.right);
      EXPECT_FLOAT_EQ(r.top, c.top);
      EXPECT_FLOAT_EQ(r.bottom, c.bottom);
    } else {
      // Worked from the rectangle before the pan: top is 50 + (150 - 50) x 40 / 400 = 60 and
      // bottom is 150 + 10 = 160, the values of the second case.
      EXPECT_FLOAT_EQ(r.left, before.left) << "left stays";
      EXPECT_FLOAT_EQ(r.right, before.right) << "right stays";
      EXPECT_FLOAT_EQ(r.top, before.top + (before.bottom - before.top) * c.dx / 400);
      EXPECT_FLOAT_EQ(r.bottom, before.bottom + (before.bottom - before.top) * c.dx / 400);
    }
  }
}

// The finger moves left by 4000 in a view of 400, which would move a rectangle 200 wide by 200 x
// 4000 / 400 = 2000 to the right. It is put back so that its right edge meets the picture's at
// 400. The width survives, so left is 200.
TEST_F(PlayerTest, ARectanglePannedPastTheRightEdgeIsShiftedBack) {
  auto p = Playing(400, 200);
  ASSERT_EQ(p->zoomScale(0, 2.0f, 399, 100, 400, 200), 0);
  ASSERT_EQ(p->zoomMove(0, -4000, 0, 400, 200), 0);
  const auto r = p->zoomRect(0);
  EXPECT_FLOAT_EQ(r.right, 400);
  EXPECT_FLOAT_EQ(r.left, 200);
  // The port must be given the corrected rectangle, not the one before the shift.
  const auto rects = fake_port::Regions();
  EXPECT_EQ(rects.back().left, 200);
  EXPECT_EQ(rects.back().right, 400);
  EXPECT_EQ(p->zoomMove(-1, 1, 1, 400, 200), -1);
}

// The converter needs the media header for its source description, so without one the recording is
// refused before a handle is created.
TEST_F(PlayerTest, RecordingBeforeAHeaderFailsWithoutAConverter) {
  qv_talk::Player p;
  EXPECT_FALSE(p.startRecording("/tmp/never.mp4"));
  EXPECT_EQ(fake_port::ConverterCount(), 0);
  EXPECT_TRUE(Calls("FC_").empty());
}

TEST_F(PlayerTest, RecordingFeedsTheConverterAndStopsDestroyingIt) {
  auto p = Playing(320, 240);
  // Removes the opening from the list, so that it holds just the calls of the recording.
  fake_port::Reset();
  ASSERT_TRUE(p->startRecording("/tmp/rec.mp4"));
  EXPECT_TRUE(p->isVideoRecording());
  const uint8_t packet[100] = {};
  p->inputData(packet, sizeof packet);
  // Null data leaves no trace in the list below, neither at the port nor at the converter.
  p->inputData(nullptr, 5);
  // The 40 given to the converter is the length of the media header. A packet goes to the port
  // first and then to the converter, with the same 100 bytes.
  const Strings want = {
      "FC_CreateHandle()",
      "FC_SetSourceSessionInfo(1,1,40)",
      "FC_SetTargetMediaInfo(5,1,1,0,256,8193)",
      "FC_Start(0)",
      "PlayQ7_InputData(3,100)",
      "FC_InputSourceData(0,100)",
  };
  EXPECT_EQ(Calls(), want);
  // A stop that fails still gives the handle back.
  fake_port::Fail("FC_Stop");
  EXPECT_TRUE(p->stopRecording());
  EXPECT_FALSE(p->isVideoRecording());
  // Exactly one: the handle must be neither leaked nor destroyed twice.
  EXPECT_EQ(Calls("FC_DestroyHandle").size(), 1u);
  // A refused start frees the converter at once.
  fake_port::Reset();
  fake_port::Fail("FC_Start");
  EXPECT_FALSE(p->startRecording("/tmp/rec.mp4"));
  EXPECT_EQ(Calls("FC_DestroyHandle").size(), 1u);
  fake_port::Reset();
  fake_port::Fail("FC_CreateHandle");
  EXPECT_FALSE(p->startRecording("/tmp/rec.mp4"));
  // No handle came back, so there is none to set up or destroy.
  EXPECT_EQ(Calls("FC_"), Strings{"FC_CreateHandle()"});
}

// A failed port call gives 60000 plus the port's last error, here 60000 + 11 = 60011. A bad
// region, or a player without a port, gives a plain -1 instead.
TEST_F(PlayerTest, FailuresAreSixtyThousandAndTheLastError) {
  auto p = Playing(320, 240);
  fake_port::SetLastError(11);
  fake_port::Fail("PlayQ7_PlaySound");
  fake_port::Fail("PlayQ7_StopSoundEx");
  fake_port::Fail("PlayQ7_SetDisplayRegion");
  EXPECT_EQ(p->playSound(), 60011);
  EXPECT_EQ(p->stopSound(), 60011);
  EXPECT_EQ(p->setDisplayRegion(0, 0, 10, 10, 0), 60011);
  EXPECT_EQ(p->setDisplayRegion(0, 0, 10, 10, 4), -1);
  // The pan itself is valid; the code comes from PlayQ7_SetDisplayRegion, through which the new
  // rectangle is applied.
  EXPECT_EQ(p->zoomMove(0, 1, 1, 320, 240), 60011);
  qv_talk::Player none;
  EXPECT_EQ(none.playSound(), -1);
  EXPECT_EQ(none.stopSound(), -1);
  EXPECT_EQ(none.getDecodeEngine(), -1);
  uint32_t n = 0;
  EXPECT_EQ(none.screenshot(90, nullptr, 0, &n), -1);
}

TEST_F(PlayerTest, StopHandsTheCloseToTheMainQueueAndTheOwnerDeletesAtOnce) {
  auto p = Playing(320, 240);
  ASSERT_TRUE(p->startRecording("/tmp/rec.mp4"));
  // The calls of the opening and of the recording's start are dropped, so the list compared at the
  // end starts with the stop.
  fake_port::Reset();
  p->stop();
  EXPECT_EQ(fake_port::DisplayCallback(), nullptr) << "no picture reaches a deleted player";
  // The player is deleted without waiting for the main queue, so the queued close must not use it.
  p.reset();
  // A callback still registered would run here with the deleted player as its user.
  fake_port::Show(320, 240);
  // What the main queue does knows only the port.
  const auto& main = platform::MainQueue::Shared();
  // An empty task run with Sync returns after the work queued before it, so the list is complete
  // when it is read.
  ASSERT_TRUE(main->Sync([] {}));
  // The converter is ended before the port, and the port is freed last, after its stream is
  // closed.
  const Strings want = {"FC_Stop()",
                        "FC_DestroyHandle()",
                        "PlayQ7_Stop(3)",
                        "PlayQ7_SetDisplayCallBackEx(3,0)",
                        "PlayQ7_CloseStream(3)",
                        "PlayQ7_FreePort(3)"};
  EXPECT_EQ(Calls(), want);
}

}  // namespace
