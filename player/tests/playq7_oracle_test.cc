// The live road through the port API alone, on x264 clips that ffmpeg's RTP
// muxer sends at test time: every picture handed to the display callback is
// ffmpeg's own decode of the clip; snapshots, views and lost packets are
// judged by ffmpeg and djpeg; the sound of a port is ffmpeg's decode of
// its AAC.
#include <gtest/gtest.h>
#include <qv_testing/ffmpeg_rtp.h>
#include <qv_testing/judge.h>
#include <qv_testing/rtps_dump.h>
#include <qv_testing/shell.h>
#include <qv_testing/threads.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manager_test_util.h"
#include "platform/display_layer.h"
#include "playq7_api.h"
#include "playq7_sound_judge.h"
#include "tools/h264dec/md5.h"

namespace {

using playq7_sound::Heard;
using playq7_sound::HeardFramesAreFfmpegs;
using playq7_sound::OnAudio;
using qv_testing::RunShell;
using qv_testing::ScratchDir;

std::string Md5(const void* p, size_t n) {
  qv_tools::Md5 md5;
  md5.Update(static_cast<const uint8_t*>(p), n);
  return md5.HexDigest();
}

struct Shown {
  std::mutex mu;
  std::vector<std::string> md5s;
  std::vector<uint8_t> last;
  int width = 0, height = 0, port = -1;
  void* user = nullptr;
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return md5s.size();
  }
};

void OnPicture(DISPLAY_INFO* d) {
  Shown* s = static_cast<Shown*>(d->nUser);
  std::lock_guard<std::mutex> g(s->mu);
  s->md5s.push_back(Md5(d->pBuf, d->nBufLen));
  s->last.assign(d->pBuf, d->pBuf + d->nBufLen);
  s->width = d->nWidth;
  s->height = d->nHeight;
  s->port = d->nPort;
  s->user = d->nUser;
}

// The one layer a port draws a view's picture into; null while it has drawn nothing.
std::shared_ptr<platform::SampleBufferDisplayLayer> PictureLayer(platform::View* view) {
  const auto& layers = view->layer()->sublayers();
  if (layers.size() != 1) return nullptr;
  return std::static_pointer_cast<platform::SampleBufferDisplayLayer>(layers[0]);
}

class PortOracle : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PROGRAM("ffmpeg"); }

  void Make(int w, int h) {
    clip_ = dir_.File("clip.mkv");
    ASSERT_TRUE(qv_testing::MakeClip(clip_, w, h, 2, false));
    ASSERT_TRUE(qv_testing::SendClip(clip_, false, &dump_));
    const std::string md5 = dir_.File("ref.framemd5");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + clip_ +
                       "' -map 0:v -pix_fmt yuv420p -f framemd5 '" + md5 + "'")
                  .status,
              0);
    ref_ = qv_testing::Md5s(md5);
    for (std::string& m : ref_) m.erase(0, m.find_first_not_of(' '));
    ASSERT_EQ(ref_.size(), 50u);
  }

  // The road of the bridge on one port; `keep(i)` says whether packet i is
  // delivered.
  // Mode 1 (file-like) holds pictures back rather than let a late one go.
  template <typename Keep>
  int32_t Play(Shown* shown, void* view, int mode, Keep keep) {
    int32_t port = -1;
    EXPECT_EQ(PlayQ7_GetPort(&port), 1);
    EXPECT_EQ(PlayQ7_SetStreamOpenMode(port, mode), 1);
    EXPECT_EQ(PlayQ7_SetDisplayCallBackEx(port, OnPicture, shown), 1);
    EXPECT_EQ(PlayQ7_OpenStream(port, dump_.header.data(), 40, 2 << 20), 1);
    EXPECT_EQ(PlayQ7_Play(port, view), 1);
    for (size_t i = 0; i < dump_.packets.size(); ++i) {
      if (!keep(i)) continue;
      const auto& p = dump_.packets[i];
      EXPECT_EQ(PlayQ7_InputData(port, p.data(), static_cast<uint32_t>(p.size())), 1) << i;
    }
    return port;
  }

  void Close(int32_t port) {
    EXPECT_EQ(PlayQ7_Stop(port), 1);
    EXPECT_EQ(PlayQ7_CloseStream(port), 1);
    EXPECT_EQ(PlayQ7_FreePort(port), 1);
  }

  ScratchDir dir_;
  std::string clip_;
  qv_testing::RtpsDump dump_;
  std::vector<std::string> ref_;
};

TEST_F(PortOracle, EveryPictureOnceAsFfmpegDecodesItThenASnapshotAtQuality100) {
  ASSERT_NO_FATAL_FAILURE(Make(320, 240));
  Shown shown;
  const int32_t port = Play(&shown, nullptr, 1, [](size_t) { return true; });
  EXPECT_TRUE(mp_test::WaitUntil([&] { return shown.count() >= ref_.size(); }, 30));
  {
    std::lock_guard<std::mutex> g(shown.mu);
    EXPECT_EQ(shown.md5s, ref_);
    EXPECT_EQ(shown.port, port);
    EXPECT_EQ(shown.user, &shown);
  }
  int32_t w = 0, h = 0;
  ASSERT_EQ(PlayQ7_GetPictureSize(port, &w, &h), 1);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);

  ASSERT_EQ(PlayQ7_SetJpegQuality(100), 1);
  std::vector<uint8_t> jpeg(1 << 20);
  uint32_t n = 0;
  EXPECT_EQ(PlayQ7_GetJPEG(port, jpeg.data(), 100, &n), 0) << "a buffer too small";
  // Below width x height x 3 / 2: the display's "buffer too small" code.
  EXPECT_EQ(PlayQ7_GetLastError(port), 34);
  ASSERT_EQ(PlayQ7_GetJPEG(port, jpeg.data(), static_cast<uint32_t>(jpeg.size()), &n), 1);
  PlayQ7_SetJpegQuality(80);
  Close(port);

  QV_REQUIRE_PROGRAM("djpeg");
  const std::string jpg = dir_.File("snap.jpg"), yuv = dir_.File("last.yuv");
  ASSERT_TRUE(qv_testing::WriteFile(jpg, std::string(jpeg.begin(), jpeg.begin() + n)));
  ASSERT_TRUE(qv_testing::WriteFile(yuv, std::string(shown.last.begin(), shown.last.end())));
  const auto dj = RunShell("djpeg -pnm '" + jpg + "' | head -c 20");
  ASSERT_EQ(dj.status, 0);
  EXPECT_NE(dj.out.find("320 240"), std::string::npos) << dj.out;
  // The JPEG's own planes (no range change) beside the picture, both read as
  // one grey plane of the I420 bytes.
  const std::string planes = dir_.File("snap.yuv");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + jpg +
                     "' -f rawvideo -pix_fmt yuvj420p '" + planes + "'")
                .status,
            0);
  const auto psnr = RunShell("ffmpeg -nostdin -v info -f rawvideo -pix_fmt gray -s 320x360 -i '" +
                             planes + "' -f rawvideo -pix_fmt gray -s 320x360 -i '" + yuv +
                             "' -lavfi psnr -f null - 2>&1 | "
                             "sed -n 's/.*average:\\([0-9.inf]*\\).*/\\1/p'");
  ASSERT_FALSE(psnr.out.empty());
  const double db = psnr.out.find("inf") != std::string::npos ? 1e9 : std::stod(psnr.out);
  EXPECT_GE(db, 38.0) << psnr.out;
}

// A view given once the last picture was shown (a port without a view keeps no picture): a
// refresh draws that picture into it, as ffmpeg converts it, and calls no display callback.
TEST_F(PortOracle, AViewGivenAfterTheLastPictureIsDrawnByARefresh) {
  ASSERT_NO_FATAL_FAILURE(Make(320, 240));
  Shown shown;
  const int32_t port = Play(&shown, nullptr, 1, [](size_t) { return true; });
  ASSERT_TRUE(mp_test::WaitUntil([&] { return shown.count() >= ref_.size(); }, 30));
  auto view = platform::View::Create({0, 0, 320, 240});
  ASSERT_EQ(PlayQ7_SetVideoWindow(port, 0, view.get()), 1);
  ASSERT_EQ(PlayQ7_RefreshPlay(port), 1);
  const auto layer = PictureLayer(view.get());
  ASSERT_NE(layer, nullptr);
  const std::string png = dir_.File("refreshed.png"), yuv = dir_.File("last.yuv");
  std::string error;
  ASSERT_TRUE(layer->WritePng(png, &error)) << error;
  EXPECT_EQ(shown.count(), ref_.size()) << "a refresh is no new picture";
  Close(port);

  std::vector<uint8_t> last;
  {
    std::lock_guard<std::mutex> g(shown.mu);
    last = shown.last;
  }
  ASSERT_TRUE(qv_testing::WriteFile(yuv, std::string(last.begin(), last.end())));
  const auto psnr =
      RunShell("ffmpeg -nostdin -v info -i '" + png +
               "' -f rawvideo -pix_fmt yuv420p -s 320x240 -i '" + yuv +
               "' -lavfi '[0:v]format=gray[a];[1:v]format=gray[b];[a][b]psnr' -f null - 2>&1 | "
               "sed -n 's/.*average:\\([0-9.inf]*\\).*/\\1/p'");
  ASSERT_FALSE(psnr.out.empty());
  const double db = psnr.out.find("inf") != std::string::npos ? 1e9 : std::stod(psnr.out);
  EXPECT_GE(db, 40.0) << psnr.out;
}

// Where the copying decode callback's frames came from.
struct Copied {
  std::mutex mu;
  char* buffer = nullptr;
  size_t into_buffer = 0, elsewhere = 0;
  std::vector<std::string> md5s;
};

void OnCopied(int32_t, char* buf, int32_t size, FRAME_INFO* info, void* user, void*) {
  Copied* c = static_cast<Copied*>(user);
  std::lock_guard<std::mutex> g(c->mu);
  if (buf == nullptr || size <= 0 || info == nullptr || info->nType == 101) return;
  ++(buf == c->buffer ? c->into_buffer : c->elsewhere);
  // Planes Y, V, U as I420 for ffmpeg's checksums.
  const size_t luma = size_t(info->nWidth) * info->nHeight, chroma = luma / 4;
  std::string i420(buf, luma);
  i420.append(buf + luma + chroma, chroma).append(buf + luma, chroma);
  c->md5s.push_back(Md5(i420.data(), i420.size()));
}

// The Ex decode callback leaves the pictures on the screen: every picture reaches both the
// display callback and the decode callback, copied into the caller's buffer when it holds it.
TEST_F(PortOracle, TheCopyingDecodeCallbackRunsBesideTheDisplay) {
  ASSERT_NO_FATAL_FAILURE(Make(320, 240));
  struct Case {
    size_t buffer;
    bool copied;
  } cases[] = {{320 * 240 * 3 / 2, true}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    Shown shown;
    Copied copied;
    std::vector<char> buffer(c.buffer);
    copied.buffer = buffer.data();
    int32_t port = -1;
    ASSERT_EQ(PlayQ7_GetPort(&port), 1);
    ASSERT_EQ(PlayQ7_SetStreamOpenMode(port, 1), 1);
    ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(port, OnPicture, &shown), 1);
    ASSERT_EQ(PlayQ7_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(PlayQ7_SetDecCallBackExMend(port, OnCopied, buffer.data(),
                                          static_cast<int32_t>(buffer.size()), &copied),
              1);
    ASSERT_EQ(PlayQ7_OpenStream(port, dump_.header.data(), 40, 2 << 20), 1);
    ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
    for (const auto& p : dump_.packets) {
      EXPECT_EQ(PlayQ7_InputData(port, p.data(), static_cast<uint32_t>(p.size())), 1);
    }
    EXPECT_TRUE(mp_test::WaitUntil([&] { return shown.count() >= ref_.size(); }, 30));
    Close(port);
    std::lock_guard<std::mutex> g(shown.mu);
    EXPECT_EQ(shown.md5s, ref_);
    std::lock_guard<std::mutex> h(copied.mu);
    EXPECT_EQ(copied.md5s, ref_);
    EXPECT_EQ(copied.into_buffer, c.copied ? ref_.size() : 0u);
    EXPECT_EQ(copied.elsewhere, c.copied ? 0u : ref_.size());
  }
}

TEST_F(PortOracle, LostPacketsDoNoHarmAndPicturesAfterTheNextKeyPictureAreFfmpegsAgain) {
  ASSERT_NO_FATAL_FAILURE(Make(320, 240));
  // 5 % of the first second's packets are lost; the second second is whole.
  const size_t half = dump_.packets.size() / 2;
  Shown shown;
  // File-like mode lets no picture go, so that what follows the second key
  // picture can be compared picture for picture.
  const int32_t port = Play(&shown, nullptr, 1, [&](size_t i) { return i >= half || i % 20 != 7; });
  EXPECT_TRUE(mp_test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(shown.mu);
        return !shown.md5s.empty() && shown.md5s.back() == ref_.back();
      },
      30))
      << shown.count() << " shown";
  {
    std::lock_guard<std::mutex> g(shown.mu);
    const auto key = std::find(shown.md5s.begin(), shown.md5s.end(), ref_[25]);
    ASSERT_NE(key, shown.md5s.end()) << "the second key picture";
    EXPECT_EQ(std::vector<std::string>(key, shown.md5s.end()),
              std::vector<std::string>(ref_.begin() + 25, ref_.end()));
  }
  Close(port);
}

TEST_F(PortOracle, AViewShowsThePictureFittedInsideBarsAndTurned) {
  ASSERT_NO_FATAL_FAILURE(Make(320, 180));
  auto view = platform::View::Create({0, 0, 320, 240});
  Shown shown;
  int32_t port = -1;
  ASSERT_EQ(PlayQ7_GetPort(&port), 1);
  ASSERT_EQ(PlayQ7_SetScaleType(port, PLAYQ7_SCALE_FIT), 1);
  ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(port, OnPicture, &shown), 1);
  ASSERT_EQ(PlayQ7_OpenStream(port, dump_.header.data(), 40, 2 << 20), 1);
  ASSERT_EQ(PlayQ7_Play(port, view.get()), 1);
  for (const auto& p : dump_.packets)
    PlayQ7_InputData(port, p.data(), static_cast<uint32_t>(p.size()));
  // Until the last picture is in the view (a real-time port may let a late
  // one go before it).
  ASSERT_TRUE(mp_test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(shown.mu);
        return !shown.md5s.empty() && shown.md5s.back() == ref_.back();
      },
      30));
  const auto layer = PictureLayer(view.get());
  ASSERT_NE(layer, nullptr);
  const std::string fit = dir_.File("fit.png"), turned = dir_.File("turned.png");
  std::string error;
  ASSERT_TRUE(layer->WritePng(fit, &error)) << error;
  ASSERT_EQ(PlayQ7_SetRotateEffect(port, 1), 1);
  ASSERT_EQ(PlayQ7_RefreshPlay(port), 1);
  ASSERT_TRUE(layer->WritePng(turned, &error)) << error;
  Close(port);

  // ffmpeg reads 320 x 240; the rows above and below the 320 x 180 picture
  // are black bars, the picture rows are not.
  // Mean grey of each row (or column) of a strip of the picture: bars are
  // black (below 8 in full range), testsrc2 is not.
  auto means = [&](const std::string& png, const std::string& filter) {
    const auto r =
        RunShell("ffmpeg -nostdin -v error -i '" + png + "' -vf 'scale=out_range=pc,format=gray," +
                 filter + "' -f rawvideo - | od -An -v -tu1");
    std::vector<int> v;
    std::istringstream in(r.out);
    for (int x; in >> x;) v.push_back(x);
    return v;
  };
  const auto probe =
      RunShell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + fit + "'");
  EXPECT_EQ(probe.out, "320,240\n");
  // Fitted: 320 x 180 between bars of 30 rows above and below.
  const std::vector<int> f = means(fit, "crop=100:240:110:0,scale=1:240:flags=area");
  ASSERT_EQ(f.size(), 240u);
  EXPECT_LT(f[10], 8);
  EXPECT_LT(f[229], 8);
  EXPECT_GT(f[40], 8);
  EXPECT_GT(f[200], 8);
  // Turned a quarter, the 180 x 320 picture is 135 x 240: bars left and
  // right, none above or below.
  const std::vector<int> rows = means(turned, "crop=100:240:110:0,scale=1:240:flags=area");
  const std::vector<int> cols = means(turned, "scale=320:1:flags=area");
  ASSERT_EQ(rows.size(), 240u);
  ASSERT_EQ(cols.size(), 320u);
  EXPECT_GT(rows[2], 8);
  EXPECT_GT(rows[237], 8);
  EXPECT_LT(cols[50], 8);
  EXPECT_LT(cols[270], 8);
  EXPECT_GT(cols[160], 8);
}

TEST_F(PortOracle, EightPortsOnEightThreadsEachShowOnlyTheirOwnPictures) {
  ASSERT_NO_FATAL_FAILURE(Make(160, 120));
  const std::set<int> threads_before = qv_testing::ThreadIds();
  constexpr int kPorts = 8;
  std::vector<std::unique_ptr<Shown>> shown;
  for (int i = 0; i < kPorts; ++i) shown.push_back(std::make_unique<Shown>());
  std::vector<int32_t> ports(kPorts, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPorts; ++i) {
    threads.emplace_back(
        [&, i] { ports[i] = Play(shown[i].get(), nullptr, 1, [](size_t) { return true; }); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kPorts; ++i) {
    EXPECT_TRUE(mp_test::WaitUntil([&] { return shown[i]->count() >= ref_.size(); }, 60)) << i;
  }
  for (int i = 0; i < kPorts; ++i) {
    Close(ports[i]);
    std::lock_guard<std::mutex> g(shown[i]->mu);
    EXPECT_EQ(shown[i]->md5s, ref_) << "port " << ports[i];
    EXPECT_EQ(shown[i]->port, ports[i]) << "each callback gets its own port's pictures";
  }
  EXPECT_TRUE(qv_testing::WaitForThreadsSince(threads_before))
      << "stop, close and free leave no thread: " << qv_testing::ThreadsStartedSince(threads_before)
      << " left";
}

// The decode records a port's decode callback received.
struct Decoded {
  std::mutex mu;
  std::vector<FRAME_INFO> frames;
};

void OnDecoded(int32_t, char*, int32_t, FRAME_INFO* info, void* user, void*) {
  Decoded* d = static_cast<Decoded*>(user);
  std::lock_guard<std::mutex> g(d->mu);
  d->frames.push_back(*info);
}

TEST_F(PortOracle, OnlyThePortWithSoundPlaysItAndItIsFfmpegsDecode) {
  clip_ = dir_.File("clip.mkv");
  ASSERT_TRUE(qv_testing::MakeClip(clip_, 160, 120, 2, true));
  ASSERT_TRUE(qv_testing::SendClip(clip_, true, &dump_));
  const std::vector<int16_t> ref = playq7_sound::FfmpegPcm(clip_, dir_.File("ref.s16"));
  ASSERT_GT(ref.size(), 48000u);

  // Port 0 holds the exclusive sound, port 1 has none, port 2 plays its
  // sound shared and hands its decoded audio to a decode callback.
  Heard loud, silent, shared;
  Decoded decoded;
  int32_t ports[3];
  Heard* heard[3] = {&loud, &silent, &shared};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(PlayQ7_GetPort(&ports[i]), 1);
    ASSERT_EQ(PlayQ7_SetStreamOpenMode(ports[i], 1), 1);
    ASSERT_EQ(PlayQ7_OpenStream(ports[i], dump_.header.data(), 40, 2 << 20), 1);
    ASSERT_EQ(PlayQ7_RegisterAudioDataCallBack(ports[i], OnAudio, heard[i]), 1);
    // The audio renderer hands on what it played: with noise reduction off, the decode.
    ASSERT_EQ(PlayQ7_SetANRParam(ports[i], 0, 3), 1);
    ASSERT_EQ(PlayQ7_Play(ports[i], nullptr), 1);
  }
  ASSERT_EQ(PlayQ7_PlaySound(ports[0]), 1);
  ASSERT_EQ(PlayQ7_PlaySoundShare(ports[2]), 1);
  ASSERT_EQ(PlayQ7_SetDecCBStream(ports[2], 2), 1);
  ASSERT_EQ(PlayQ7_SetDecCallBackMend(ports[2], OnDecoded, &decoded), 1);
  // At the pace of the pictures' stamps, as a live stream comes: a real-time port lets go of
  // sound that arrives far ahead of its time (its renderer's list is full).
  playq7_sound::FeedAtPace(dump_.packets, {ports[0], ports[1], ports[2]}, [](int64_t) {});
  EXPECT_TRUE(mp_test::WaitUntil([&] { return loud.samples() >= 48000; }, 30))
      << loud.samples() << " samples heard";
  // A decode callback takes port 2's audio for itself (decode type 11 on
  // the audio stream): the callback gets every block, the sound none.
  EXPECT_TRUE(mp_test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(decoded.mu);
        return decoded.frames.size() >= 50;
      },
      30));
  for (int32_t port : ports) Close(port);
  {
    std::lock_guard<std::mutex> g(decoded.mu);
    EXPECT_FALSE(decoded.frames.empty());
    for (const FRAME_INFO& f : decoded.frames) {
      EXPECT_EQ(f.nType, 101) << "only audio reaches the decode callback";
      EXPECT_EQ(f.nWidth, 1) << "channels";
      EXPECT_EQ(f.nHeight, 16) << "bits per sample";
      EXPECT_EQ(f.nFrameRate, 48000) << "sample rate";
    }
  }
  EXPECT_EQ(silent.samples(), 0u) << "a port without sound plays none";
  EXPECT_EQ(shared.samples(), 0u) << "audio for the decode callback only";
  std::lock_guard<std::mutex> g(loud.mu);
  EXPECT_EQ(loud.rate, 48000);
  ASSERT_GE(loud.pcm.size(), 48000u);
  // Every frame heard is ffmpeg's decode of a frame of the clip, in order.
  size_t let_go = 0, longest = 0;
  std::string why;
  EXPECT_TRUE(HeardFramesAreFfmpegs(loud, ref, &let_go, &longest, &why)) << why;
  printf("heard %zu blocks of sound, %zu frames let go on the way, at most %zu in a row\n",
         loud.starts.size(), let_go, longest);
  // A port running late lets go of a frame only when its audio output refuses one while the
  // decoder's list is full (catching up). Measured with 12 to 16 copies of this test at once
  // (load 14 to 19): at most 3 frames let go beside 47 heard, in one run. A frame played taken
  // for one refused made it let go of the next as well: up to 18 frames beside 47 under load.
  EXPECT_LE(longest, 3u) << "frames let go in a row";
  EXPECT_LE(let_go, 4u) << "frames let go on the way";
}

}  // namespace
