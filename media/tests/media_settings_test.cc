/*
 * Checks the helpers around a media session: encode and camera parameters, process-wide settings,
 * the log, the stream-dump file, PCM to WAV conversion and picture cropping. Most tests set values
 * or feed in small made-up data and compare exact numbers or bytes. The settings, the log and the
 * file manager live once per process, so tests put settings back, and destroying the log is tried
 * in a child process. The scratch home directory has to be in place before the file manager is
 * first asked for.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include "media/qv_audio_2_wav_tool.h"
#include "media/qv_media_session_file_mgr.h"
#include "media/qv_media_session_utility.h"
#include "media/qv_video_talk_log.h"
#include "media/qvrtc_media_helper.h"
#include "media/qvrtc_media_session_defines.h"
#include "media_test_support.h"

namespace {

using media_testing::LogCapture;

// Bound during static initialization, so the scratch home is ready before the first test body
// runs.
const std::string& g_home = media_testing::ScratchHome();

// A file that can't be opened gives an empty vector, which then fails the caller's size check.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EncodeParamTest, WidthAndHeightRiseToMultiplesOfSixteen) {
  // 90 rises to 6 * 16 = 96 and 120 to 8 * 16 = 128. 480 is already 30 * 16 and stays, and 0 stays
  // 0 instead of becoming 16.
  const struct { int64_t in, out; } cases[] = {{90, 96}, {120, 128}, {480, 480}, {0, 0}};
  for (const auto& c : cases) {
    QVRTCVideoEncodeParam p;
    p.setPixelWidth(c.in);
    p.setPixelHeight(c.in);
    EXPECT_EQ(p.pixelWidth(), c.out) << c.in;
    EXPECT_EQ(p.pixelHeight(), c.out) << c.in;
  }
  EXPECT_EQ(QVRTCVideoEncodeParam::defaultEncodeParam()->maxBPS(), 983040);
  QVRTCVideoEncodeParam one;
  // A tiny average is not lifted to some lowest maximum.
  one.setAverageBPS(1);
  EXPECT_EQ(one.maxBPS(), 1);
  QVRTCVideoEncodeParam fresh;
  EXPECT_EQ(fresh.fps(), 15);
  EXPECT_EQ(fresh.averageBPS(), 327680);
  EXPECT_EQ(fresh.encodeKeyFrameInterval(), 4);
  // The shape counts, not the size: 375x667 is the smaller screen but relatively wider (0.56
  // against 0.46), so it gets the wider picture. Both results are multiples of 16, 56 * 16 and 68
  // * 16.
  EXPECT_EQ(QVRTCVideoEncodeParam::encodeParamForScreenShare(390, 844)->pixelWidth(), 896);
  EXPECT_EQ(QVRTCVideoEncodeParam::encodeParamForScreenShare(375, 667)->pixelWidth(), 1088);
  EXPECT_EQ(QVRTCVideoEncodeParam::defaultSmallEncParam()->maxBPS(), 98304);
}

// The size must match the orientation to get an exact preset: upright sizes with 1, sideways sizes
// with 3 or 4. A sideways size with orientation 1, or orientation 0, falls back to the High
// preset.
TEST(EncodeParamTest, CapturePresetTable) {
  const struct {
    int64_t w, h, ori;
    const char* preset;
  } cases[] = {
      {480, 640, 1, kCaptureSessionPreset640x480},
      {720, 1280, 1, kCaptureSessionPreset1280x720},
      {1080, 1920, 1, kCaptureSessionPreset1920x1080},
      {1280, 720, 1, kCaptureSessionPresetHigh},
      {480, 640, 0, kCaptureSessionPresetHigh},
      {640, 480, 3, kCaptureSessionPreset640x480},
      {1280, 720, 4, kCaptureSessionPreset1280x720},
      {1920, 1080, 4, kCaptureSessionPreset1920x1080},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QVRTCCameraParam::resolutionPresetForWidth(c.w, c.h, c.ori), c.preset)
        << c.w << "x" << c.h << " orientation " << c.ori;
  }
}

TEST(MediaSessionUtilityTest, GettersHandOutCopiesSettersKeepTheObject) {
  auto got = QVMediaSessionUtility::videoEncodeParam();
  // Changes only the copy, so the shared value read next is still 15.
  got->setFps(30);
  EXPECT_EQ(QVMediaSessionUtility::videoEncodeParam()->fps(), 15);
  auto mine = std::make_shared<QVRTCVideoEncodeParam>();
  QVMediaSessionUtility::setVideoEncodeParam(mine);
  // The setter stored this very object, so a change made afterwards shows through the getter.
  // Callers who keep the object keep a handle on the global setting.
  mine->setFps(25);
  EXPECT_EQ(QVMediaSessionUtility::videoEncodeParam()->fps(), 25);
  // Null brings the default back and also drops the object above, so later tests don't see its 25
  // fps.
  QVMediaSessionUtility::setVideoEncodeParam(nullptr);
  EXPECT_EQ(QVMediaSessionUtility::videoEncodeParam()->pixelHeight(), 640);
  EXPECT_EQ(QVMediaSessionUtility::cameraParam()->videoOrientation(), 1);
  EXPECT_EQ(QVMediaSessionUtility::globalScreenShareEncodeParam()->averageBPS(), 1048576);

  EXPECT_TRUE(QVMediaSessionUtility::agcEncodeEnable());
  EXPECT_EQ(QVMediaSessionUtility::agcLevel(), 24);
  EXPECT_EQ(QVMediaSessionUtility::sampleRate(), 16000);
  // The sample rate is not set by itself but follows the codec: 48000 for Opus, 16000 for AAC. AAC
  // is put back at the end for the tests that follow.
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_Opus);
  EXPECT_EQ(QVMediaSessionUtility::sampleRate(), 48000);
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_AAC);
  EXPECT_EQ(QVMediaSessionUtility::sampleRate(), 16000);
}

TEST(VideoTalkLogTest, LineFormatSwitchAndResultCheck) {
  auto log = QVVideoTalkLog::sharedInstance();
  ASSERT_TRUE(log);
  {
    LogCapture cap;
    QV_FLOG(1, "-[QVRTCMediaSession setCategory]", "Route Change setCategory");
    QV_FLOG(0, "-[X y]", "%s has %d", "list", 3);
    // The code is handed back unchanged, so the check can wrap a call inline. Only a nonzero code
    // writes a line, which is why three lines are expected from four calls.
    EXPECT_EQ(checkRetBlock(10100, QVMediaSessionAudioRecordErrorDomain), 10100);
    EXPECT_EQ(checkRetBlock(0, QVMediaSessionAudioRecordErrorDomain), 0);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Matches the whole line, including the space and line break at its end. The T: field differs
    // from run to run, so only its hexadecimal form is checked.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("T:\\[0x[0-9a-f]+\\],F:-\\[QVRTCMediaSession setCategory\\],->Route "
                             "Change setCategory \r\n")))
        << lines[0];
    EXPECT_NE(lines[1].find("F:-[X y],->list has 3 \r\n"), std::string::npos);
    EXPECT_NE(lines[2].find("Error Ret : 10100 in Domain:QVMediaSessionAudioRecordErrorDomain"),
              std::string::npos);
    log->setIsShowLog(false);
    QV_FLOG(2, "-[X y]", "hidden");
    EXPECT_EQ(cap.lines().size(), 3u) << "nothing while isShowLog is off, whatever the level";
  }
  EXPECT_FALSE(QVVideoTalkLog::getNowDateString().empty());
}

// The callback counts one line before the destruction and must get none after it. The child
// reports both results through its exit code and leaves with _exit, which skips exit handlers and
// static destructors. Done in the parent, this would take the log away from the file test, which
// needs its switches.
TEST(VideoTalkLogTest, NothingAfterTheInstanceIsDestroyed) {
  // In a child process: the instance is made once per process and never again.
  EXPECT_EXIT(
      {
        int lines = 0;
        auto log = QVVideoTalkLog::sharedInstance();
        log->setIsShowLog(true);
        log->setLogCallbackBlock([&](const std::string&) { ++lines; });
        QV_FLOG(0, "-[X y]", "before");
        QVVideoTalkLog::destoryInstance();
        QV_FLOG(0, "-[X y]", "after");
        const bool gone = QVVideoTalkLog::sharedInstance() == nullptr;
        _exit(lines == 1 && gone ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FileMgrTest, ClientFolderIsEmptiedOnceAndRecordsAreLengthPrefixed) {
  const std::string stale_dir = g_home + "/Documents/QVMOXClient";
  // The old file has to exist before the first shareInstance call in the process, as the folder is
  // emptied only when the manager is made.
  ASSERT_EQ(system(("mkdir -p '" + stale_dir + "' && touch '" + stale_dir + "/old'").c_str()), 0);
  QVMediaSessionFileMgr& mgr = QVMediaSessionFileMgr::shareInstance();
  EXPECT_EQ(mgr.clientPath(), stale_dir);
  EXPECT_NE(access((stale_dir + "/old").c_str(), F_OK), 0) << "an earlier run's files are gone";
  // No stream-dump switch: no file.
  auto log = QVVideoTalkLog::sharedInstance();
  log->setOpenVideoLog(false);
  log->setOpenAudioLog(false);
  // A path comes back even with both dump switches off, so a returned path doesn't prove that a
  // file exists.
  const std::string not_made = mgr.createStreamFile();
  EXPECT_NE(access(not_made.c_str(), F_OK), 0);
  // One of the two switches is enough to have the file created, and it is needed only during
  // createStreamFile.
  log->setOpenVideoLog(true);
  const std::string path = mgr.createStreamFile();
  log->setOpenVideoLog(false);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::regex_search(
      path, std::regex("/QVMOXTmpStreamFile/\\d{4}_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\.data$")));
  mgr.openFileWithPath(path, 0);
  // With true the bytes are written as they are. With false a four-byte length goes first, lowest
  // byte first, so the file holds 3 + 4 + 10 = 17 bytes.
  mgr.writeStreamfileData("HDR", 3, true);
  mgr.writeStreamfileData("0123456789", 10, false);
  mgr.closeFileHandle();
  // An empty block run on the file queue returns only after the work queued before it, so the
  // writes and the close are done before the file is read.
  mgr.fileQueue()->Sync([] {});
  const auto bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), 3u + 14u) << "a 10-byte record takes 14 bytes";
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 3, bytes.begin() + 7),
            (std::vector<uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ(bytes.back(), '9');
}

TEST(WavToolTest, PcmFileToWavDropsTheHeadAndTheLastPartialPiece) {
  const std::string pcm = g_home + "/t.pcm", wav = g_home + "/t.wav";
  std::vector<uint8_t> data(3000);
  // Neighbouring bytes differ and the pattern repeats only after 256, so a wrong offset shows up:
  // data[44] is 52 while data[0] is 0.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  FILE* f = fopen(pcm.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  transformPcm2Wav(pcm.c_str(), wav.c_str(), 16000);
  const auto out = ReadAll(wav);
  // Of 3000 bytes the first 44 are skipped, leaving 2956. Of those, 2048 are kept in whole pieces
  // and the last 908 are dropped.
  ASSERT_EQ(out.size(), 44u + 2048u);
  // WAV header numbers are stored lowest byte first.
  auto le32 = [&](size_t at) {
    return out[at] | out[at + 1] << 8 | out[at + 2] << 16 | out[at + 3] << 24;
  };
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
  EXPECT_EQ(le32(4), 2048 + 36);
  EXPECT_EQ(le32(24), 16000);
  // Bytes per second: 16000 samples of 2 bytes each.
  EXPECT_EQ(le32(28), 32000);
  EXPECT_EQ(le32(40), 2048);
  // The skipped head is as long as the new header, so input and output offsets agree, up to the
  // last byte at 2091.
  EXPECT_EQ(out[44], data[44]);
  EXPECT_EQ(out.back(), data[44 + 2047]);
}

}  // namespace

namespace {

// Uses gradients that change along both axes, so a picture moved by a row or column, or a scaled
// one, fails the byte comparison.
TEST(MediaHelperTest, CentredCropToTheTargetAndRenderedAsIs) {
  std::shared_ptr<platform::PixelBuffer> src;
  ASSERT_EQ(platform::PixelBuffer::Create(480, 640, platform::kPixelFormat420v, &src), 0);
  src->Lock(0);
  for (int y = 0; y < 640; ++y) {
    for (int x = 0; x < 480; ++x)
      src->BaseAddress(0)[y * src->BytesPerRow(0) + x] = static_cast<uint8_t>(x + 3 * y);
  }
  // The second plane has half the rows but still 480 bytes in each, as 240 pairs of Cb and Cr.
  for (int y = 0; y < 320; ++y) {
    for (int x = 0; x < 480; ++x)
      src->BaseAddress(1)[y * src->BytesPerRow(1) + x] = static_cast<uint8_t>(5 * x + y);
  }
  src->Unlock(0);
  const auto image = platform::Image::WithPixelBuffer(src);
  // 360x640 of 480x640: the centred 360 columns, moved to the origin, not scaled.
  const auto cropped = QVRTCMediaHelper::cropImage(image, 360, 640);
  // The width ratio is 360 / 480 = 0.75 and the height ratio 640 / 640 = 1. The picture keeps
  // scale 1, so (480 - 360) / 2 = 60 columns are lost on each side.
  EXPECT_NEAR(cropped->extent().x, 0, 1e-9);
  EXPECT_NEAR(cropped->extent().width, 360, 1e-9);
  EXPECT_NEAR(cropped->extent().height, 640, 1e-9);
  const auto out = QVRTCMediaHelper::newPixelBufferWithImage(cropped, platform::kPixelFormat420v);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->width(), 360);
  out->Lock(platform::kPixelBufferLockReadOnly);
  src->Lock(platform::kPixelBufferLockReadOnly);
  // Every byte of both planes: the chroma rows are CbCr pairs, 60 bytes in as well.
  for (size_t p = 0; p < 2; ++p) {
    // Offsets go through each buffer's own BytesPerRow, since rows may be padded and the two
    // widths differ. 60 bytes are 30 whole chroma pairs, so Cb and Cr don't change places.
    for (int y = 0; y < out->PlaneHeight(p); ++y) {
      for (int x = 0; x < 360; ++x) {
        ASSERT_EQ(out->BaseAddress(p)[y * out->BytesPerRow(p) + x],
                  src->BaseAddress(p)[y * src->BytesPerRow(p) + x + 60])
            << "plane " << p << " at " << x << "," << y;
      }
    }
  }
  out->Unlock(platform::kPixelBufferLockReadOnly);
  src->Unlock(platform::kPixelBufferLockReadOnly);
  // Neutral chroma again for the grey check below.
  src->Lock(0);
  // The image made earlier still draws from src, so the new chroma shows when the half-size
  // picture is rendered below.
  for (int y = 0; y < 320; ++y)
    std::memset(src->BaseAddress(1) + y * src->BytesPerRow(1), 128, 480);
  src->Unlock(0);
  // 240x320: the whole picture at half size.
  const auto half = QVRTCMediaHelper::cropImage(image, 240, 320);
  // 240x320 has the same 3:4 shape as the source, so both ratios are 0.5 and nothing is cut off.
  EXPECT_NEAR(half->extent().width, 240, 1e-9);
  EXPECT_NEAR(half->extent().height, 320, 1e-9);
  // Another format than the source's is converted on the way: grey stays grey.
  const auto bgra = QVRTCMediaHelper::newPixelBufferWithImage(half, platform::kPixelFormatBGRA);
  ASSERT_TRUE(bgra);
  EXPECT_EQ(bgra->width(), 240);
  EXPECT_EQ(bgra->format(), platform::kPixelFormatBGRA);
  bgra->Lock(platform::kPixelBufferLockReadOnly);
  // Pixel at row 100, column 100, with four bytes each. Equal blue, green and red mean grey, and
  // the fourth byte is full alpha.
  const uint8_t* px = bgra->BaseAddress(0) + 100 * bgra->BytesPerRow(0) + 4 * 100;
  EXPECT_EQ(px[0], px[1]);
  EXPECT_EQ(px[1], px[2]);
  EXPECT_EQ(px[3], 255);
  bgra->Unlock(platform::kPixelBufferLockReadOnly);
}

}  // namespace
