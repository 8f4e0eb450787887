// Recordings through the threaded conversion, judged by ffprobe and ffmpeg:
// a TS and a PS made by ffmpeg, pushed in seeded random chunks from a feeder
// thread behind their media header, recorded to index-first MP4.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fc_api.h"
#include "fc_judges.h"
#include "fc_pull_thread.h"

namespace {

// An H.264 MP4 target, with AAC unless `audio` is false.
FC_MEDIA_INFO_STRU Mp4Target(bool audio = true) {
  FC_MEDIA_INFO_STRU t{};
  t.enSysFormat = 5;
  t.nVideoNum = 1;
  t.nAudioNum = audio ? 1 : 0;
  t.stVideoInfo[0].enCodec = 0x100;
  t.stAudioInfo[0].enCodec = 0x2001;
  return t;
}

// The top-level boxes of an MP4 file, in order.
std::vector<std::string> TopBoxes(const std::string& bytes) {
  std::vector<std::string> boxes;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    uint64_t size = uint64_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | p[i];
    }
    boxes.emplace_back(bytes.data() + at + 4, 4);
    if (size < 8 || size > bytes.size() - at) break;
    at += size;
  }
  return boxes;
}

// Pushes `bytes` from its own thread in chunks of 1 to `max_chunk` bytes;
// a full input buffer is retried.
void Feed(void* h, const std::string& bytes, uint32_t seed, size_t max_chunk) {
  std::thread feeder([&] {
    std::mt19937 rng(seed);
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t n = std::min(bytes.size() - at, 1 + rng() % max_chunk);
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
      uint32_t r;
      for (int tries = 0; (r = FC_InputSourceData(h, 0, p, n)) == FC_E_OVERFLOW; ++tries) {
        ASSERT_LT(tries, 100000);
        std::this_thread::yield();
      }
      ASSERT_EQ(r, FC_OK) << at;
      at += n;
    }
  });
  feeder.join();
}

struct Source {
  const char* name;
  uint16_t system;
  const char* muxer;
  bool aac;                     // else MP2, which the MP4 target leaves out
  uint32_t demux_mode;          // extended word 10: 1 trusts the container's units
  bool copy_in_blocks = false;  // the side file's copy as where the kernel refuses it
  const char* video_rate = "";  // a larger recording spans several copy blocks
};

class FcRecordingJudged : public ::testing::TestWithParam<Source> {};

TEST_P(FcRecordingJudged, PushedChunksGiveTheSourcesFramesInIndexFirstMp4) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const Source& s = GetParam();
  qv_testing::ScratchDir dir;
  const std::string src = dir.File(std::string("src.") + s.muxer);
  ASSERT_EQ(qv_testing::RunShell(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                "sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -g 12 -bf 0 " +
                std::string(s.video_rate) + " -ac 2 -c:a " + std::string(s.aac ? "aac" : "mp2") +
                " -f " + s.muxer + " '" + src + "'")
                .status,
            0);
  const std::string bytes = qv_testing::ReadFile(src);
  const std::string out = dir.File("rec.d/x.mp4");
  ASSERT_EQ(mkdir(dir.File("rec.d").c_str(), 0700), 0);
  void* h = FC_CreateHandle();
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> header = fc_testing::MediaHeader(s.system, 0x100, s.aac ? 0x2001 : 0x2000);
  FC_SESSION_INFO_STRU session{1, 40, header.data()};
  ASSERT_EQ(FC_SetSourceSessionInfo(h, 1, &session), FC_OK);
  FC_MEDIA_INFO_STRU target = Mp4Target(s.aac);
  ASSERT_EQ(FC_SetTargetMediaInfo(h, &target), FC_OK);
  FC_EXTEND_INFO_STRU extend{};
  extend.nWord[10] = s.demux_mode;
  ASSERT_EQ(FC_SetExtendInfo(h, &extend), FC_OK);
  ASSERT_EQ(FC_Start(h, nullptr, out.c_str()), FC_OK);
  // The side file is named after the file, not after the dot of its folder.
  EXPECT_EQ(access(dir.File("rec.d/x.fctmp").c_str(), F_OK), 0);
  Feed(h, bytes, 7, 9000);
  fc::pull_test::copy_in_blocks = s.copy_in_blocks;
  const uint32_t stopped = FC_Stop(h);
  fc::pull_test::copy_in_blocks = false;
  ASSERT_EQ(stopped, FC_OK);
  ASSERT_EQ(FC_DestroyHandle(h), FC_OK);

  // The side file is gone, the target is private and index first.
  EXPECT_NE(access(dir.File("rec.d/x.fctmp").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto boxes = TopBoxes(qv_testing::ReadFile(out));
  ASSERT_GE(boxes.size(), 3u);
  EXPECT_EQ(boxes[0], "ftyp");
  EXPECT_EQ(boxes[1], "moov");
  EXPECT_EQ(boxes[2], "mdat");
  const auto probe = qv_testing::RunShell("ffprobe -v error '" + out + "' 2>&1");
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.out, "") << "ffprobe is silent";

  // Every source picture from the first key frame, the last one included.
  const auto theirs = fc_testing::FrameHashes(src, "0:v", "");
  const auto ours = fc_testing::FrameHashes(out, "0:v", "");
  ASSERT_EQ(theirs.size(), 75u);
  EXPECT_EQ(ours, theirs);
  if (!s.aac) {
    EXPECT_EQ(qv_testing::RunShell(
                  "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + out + "'")
                  .out,
              "video\n");
    return;
  }
  // The AAC packets, as they stand in the source.
  const auto their_audio = fc_testing::FrameHashes(src, "0:a", "-c copy -bsf:a aac_adtstoasc");
  const auto our_audio = fc_testing::FrameHashes(out, "0:a", "-c copy");
  ASSERT_GT(our_audio.size(), 100u);
  ASSERT_LE(our_audio.size(), their_audio.size());
  const size_t skip = their_audio.size() - our_audio.size();
  EXPECT_LE(skip, 2u) << "only audio ahead of the first key frame is left out";
  EXPECT_TRUE(std::equal(our_audio.begin(), our_audio.end(), their_audio.begin() + skip));
}

INSTANTIATE_TEST_SUITE_P(Containers, FcRecordingJudged,
                         // ffmpeg's PS has no stream map and MP2 sound
                         // (which MP4 leaves out); its pictures span PES
                         // packets, cut by the container's description,
                         // also in the default mode (0), where the map's
                         // absence tells it.
                         ::testing::Values(Source{"ts", 3, "mpegts", true, 0},
                                           Source{"ts_blocks", 3, "mpegts", true, 0, true,
                                                  "-qp 20 -vf noise=alls=20:allf=t"},
                                           Source{"ps", 2, "vob", false, 1},
                                           Source{"ps_default", 2, "vob", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A handle that records a stream pushed behind a media header of H.264 and
// `audio` to `target`; null when the set-up was refused.
void* OpenPushed(uint16_t system, uint16_t audio, const FC_MEDIA_INFO_STRU& target) {
  void* h = FC_CreateHandle();
  if (h == nullptr) return nullptr;
  std::vector<uint8_t> header = fc_testing::MediaHeader(system, 0x100, audio);
  FC_SESSION_INFO_STRU session{1, 40, header.data()};
  if (FC_SetSourceSessionInfo(h, 1, &session) != FC_OK ||
      FC_SetTargetMediaInfo(h, &target) != FC_OK) {
    FC_DestroyHandle(h);
    return nullptr;
  }
  return h;
}

// The same to a video-only MP4 whose every picture is decoded and encoded
// again, with extended word 11 as given.
void* OpenTranscoding(uint16_t system, uint32_t index_word = 0) {
  FC_MEDIA_INFO_STRU target = Mp4Target(false);
  void* h = OpenPushed(system, 0, target);
  if (h == nullptr) return nullptr;
  FC_EXTEND_INFO_STRU extend{};
  extend.nWord[2] = 2;
  extend.nWord[11] = index_word;
  if (FC_SetExtendInfo(h, &extend) != FC_OK) {
    FC_DestroyHandle(h);
    return nullptr;
  }
  return h;
}

// `seconds` of testsrc2 at 320x240 and 25 fps, x264 4:2:0 without B
// pictures, a key frame every `gop`, as a TS in `dir`; its bytes.
std::string Testsrc2Ts(const qv_testing::ScratchDir& dir, int seconds, int gop,
                       const std::string& size = "320x240") {
  const std::string src =
      dir.File("src" + std::to_string(seconds) + "_" + std::to_string(gop) + "_" + size + ".ts");
  const auto r = qv_testing::RunShell(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -t " +
      std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p -g " + std::to_string(gop) +
      " -bf 0 -f mpegts '" + src + "'");
  return r.status == 0 ? qv_testing::ReadFile(src) : std::string();
}

void CountEncoded(FC_MSGCB_INFO_STRU* info, void* user) {
  if (info->nWord[1] == FC_MSG_ENCODE) ++*static_cast<std::atomic<uint32_t>*>(user);
}

// Records `bytes`, pushed behind a media header of H.264 and `audio`, to
// `out`: FC_Stop's result, or a set-up code. With `encoded`, the stop waits
// (at most 5 minutes, on a loaded machine) until that many pictures were
// encoded: a stop ends its conversion within a bound of its own.
uint32_t RecordPushed(const std::string& bytes, uint16_t system, uint16_t audio,
                      const FC_MEDIA_INFO_STRU& target, const std::string& out,
                      uint32_t encoded = 0) {
  void* h = OpenPushed(system, audio, target);
  if (h == nullptr) return FC_E_PARAMETER;
  std::atomic<uint32_t> count{0};
  uint32_t r = FC_RegisterMsgCallBack(h, FC_MSG_ENCODE, CountEncoded, &count);
  if (r == FC_OK) r = FC_Start(h, nullptr, out.c_str());
  if (r == FC_OK) {
    Feed(h, bytes, 5, 9000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (count.load() < encoded && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(count.load(), encoded) << "the conversion fell behind by 5 minutes";
    r = FC_Stop(h);
  }
  FC_DestroyHandle(h);
  return r;
}

// A size switch on a pushed stream: the recording goes on in new files named
// after the target, the time (here UTC) and a counter, each opened at a key
// frame. Every part is a complete MP4 that ffprobe reads without a word, and
// the parts' pictures, one after the other, are the source's.
TEST(FcFileSwitch, PartsBySizeAreNamedPlayableAndAddUpToTheSource) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  const std::string src = dir.File("src.ts");
  // 12 s at 3 Mbit/s: about 4.2 MB. A file is switched at the first key
  // frame (one a second) after it reached 1 MiB: three files or more.
  ASSERT_EQ(qv_testing::RunShell(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -f lavfi "
                "-i sine=frequency=440:sample_rate=48000 -t 12 -c:v libx264 -pix_fmt yuv420p "
                "-g 25 -bf 0 -b:v 3M -maxrate 3M -bufsize 1M -c:a aac -ac 2 -f mpegts '" +
                src + "'")
                .status,
            0);
  const char* tz = getenv("TZ");
  const std::string old_tz = tz != nullptr ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  auto utc_now = [] {
    const time_t now = time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    char stamp[16];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
    return std::string(stamp);
  };
  const std::string before = utc_now();
  void* h = OpenPushed(3, 0x2001, Mp4Target());
  ASSERT_NE(h, nullptr);
  std::atomic<uint32_t> opened{0};
  ASSERT_EQ(FC_RegisterMsgCallBack(
                h, FC_MSG_NEWFILE,
                [](FC_MSGCB_INFO_STRU* info, void* user) {
                  if (info->nWord[1] == FC_MSG_NEWFILE)
                    ++*static_cast<std::atomic<uint32_t>*>(user);
                },
                &opened),
            FC_OK);
  ASSERT_EQ(FC_SetFileSwitch(h, 1, 1), FC_OK);
  const std::string out = dir.File("x.mp4");
  ASSERT_EQ(FC_Start(h, nullptr, out.c_str()), FC_OK);
  Feed(h, qv_testing::ReadFile(src), 11, 65536);
  ASSERT_EQ(FC_Stop(h), FC_OK);
  ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
  const std::string after = utc_now();
  if (tz != nullptr) {
    setenv("TZ", old_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  // The parts in the order written: the target, then its switched files by
  // their counter (in byte order the names sort that way within one run).
  EXPECT_NE(access(dir.File("x.fctmp").c_str(), F_OK), 0) << "no side file is left";
  const auto listing = qv_testing::RunShell("cd '" + dir.File("") + "' && LC_ALL=C ls -1 x*");
  std::vector<std::string> parts;
  std::istringstream names(listing.out);
  for (std::string name; std::getline(names, name);) parts.push_back(name);
  ASSERT_GE(parts.size(), 3u) << listing.out;
  ASSERT_EQ(parts[0], "x.mp4");
  EXPECT_EQ(opened.load(), parts.size() - 1);
  for (size_t k = 1; k < parts.size(); ++k) {
    SCOPED_TRACE(parts[k]);
    // x_, 14 digits of the time, 2 of the counter, .mp4
    const std::string& name = parts[k];
    ASSERT_EQ(name.size(), 22u);
    EXPECT_EQ(name.substr(0, 2), "x_");
    EXPECT_EQ(name.substr(18), ".mp4");
    const std::string stamp = name.substr(2, 14);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(name.substr(16, 2), (k < 10 ? "0" : "") + std::to_string(k));
  }
  std::vector<std::string> ours;
  for (const std::string& part : parts) {
    SCOPED_TRACE(part);
    const std::string path = dir.File(part);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (part != parts.back()) {
      EXPECT_GE(st.st_size, 1 << 20);
      EXPECT_LE(st.st_size, (1 << 20) + 1000000) << "a second of pictures beyond the size";
    }
    const auto boxes = TopBoxes(qv_testing::ReadFile(path));
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_EQ(qv_testing::RunShell("ffprobe -v error '" + path + "' 2>&1").out, "");
    EXPECT_TRUE(fc_testing::DecodesCleanly(path));
    const auto streams = qv_testing::RunShell(
        "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'");
    EXPECT_EQ(streams.out, "h264\naac\n");
    const auto hashes = fc_testing::FrameHashes(path, "0:v", "");
    EXPECT_GT(hashes.size(), 0u);
    ours.insert(ours.end(), hashes.begin(), hashes.end());
  }
  const auto theirs = fc_testing::FrameHashes(src, "0:v", "");
  ASSERT_EQ(theirs.size(), 300u);
  EXPECT_EQ(ours, theirs);
}

// ffmpeg's MPEG-1 system stream (-f mpeg) is not read as a PS: the stop
// says nothing was recorded instead of leaving an empty file as a success.
TEST(FcRecordingRefused, Mpeg1SystemStreamFailsTheStop) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string src = dir.File("src.mpg");
  ASSERT_EQ(qv_testing::RunShell(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 "
                "-c:v libx264 -g 12 -bf 0 -f mpeg '" +
                src + "'")
                .status,
            0);
  FC_MEDIA_INFO_STRU target = Mp4Target(false);
  EXPECT_EQ(RecordPushed(qv_testing::ReadFile(src), 2, 0, target, dir.File("x.mp4")), FC_E_NODATA);
}

// ffprobe's codec name, width, height, then `last` and the counted pictures
// of the video stream of `path` (ffprobe's order of the fields).
std::vector<std::string> VideoStreamFields(const std::string& path, const std::string& last) {
  const auto probe = qv_testing::RunShell(
      "ffprobe -v error -count_frames -select_streams v -show_entries "
      "stream=codec_name,width,height,nb_read_frames," +
      last + " -of csv=p=0 '" + path + "'");
  std::vector<std::string> f;
  std::stringstream fields(probe.out);
  for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
  return f;
}

// Targets that need the pictures decoded and encoded again: another size,
// a lower rate, a bit rate. A 640x480 30 fps stream with B pictures, pushed,
// judged by ffprobe and ffmpeg: the size, the count of pictures (all, or
// 5 of 6 at 25 fps), a clean decode, the bit rate within 15 %, and the
// pictures themselves against ffmpeg's own scaling (34.7 dB measured).
TEST(FcTranscoding, ResizedThinnedAndRateControlledJudged) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  const std::string src = dir.File("src.ts");
  ASSERT_EQ(qv_testing::RunShell(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x480:rate=30 -f lavfi "
                "-i sine=sample_rate=48000 -t 3 -c:v libx264 -pix_fmt yuv420p -g 30 -bf 2 "
                "-c:a aac -ac 2 -f mpegts '" +
                src + "'")
                .status,
            0);
  const std::string bytes = qv_testing::ReadFile(src);
  struct Case {
    const char* what;
    uint16_t width, height;
    float rate;
    uint32_t kbps;
    int frames;  // of 90
  };
  const Case cases[] = {{"320x240", 320, 240, 0, 0, 90},
                        {"25fps", 0, 0, 25, 0, 75},
                        {"400kbps", 320, 240, 0, 400, 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FC_MEDIA_INFO_STRU target = Mp4Target();
    target.stVideoInfo[0].nWidth = c.width;
    target.stVideoInfo[0].nHeight = c.height;
    target.stVideoInfo[0].fFrameRate = c.rate;
    target.stVideoInfo[0].nBitRate = c.kbps;
    const std::string out = dir.File(std::string(c.what) + ".mp4");
    // The stream's last pictures wait in the demultiplexer and the decoder
    // for the stop.
    ASSERT_EQ(RecordPushed(bytes, 3, 0x2001, target, out, c.frames - 5), FC_OK);
    EXPECT_EQ(qv_testing::RunShell("ffprobe -v error '" + out + "' 2>&1").out, "");
    const auto f = VideoStreamFields(out, "bit_rate");
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0], "h264");
    EXPECT_EQ(f[1], c.width != 0 ? std::to_string(c.width) : "640");
    EXPECT_EQ(f[2], c.height != 0 ? std::to_string(c.height) : "480");
    EXPECT_NEAR(std::stoi(f[4]), c.frames, 1);
    EXPECT_TRUE(fc_testing::DecodesCleanly(out));
    if (c.kbps != 0) {
      EXPECT_NEAR(std::stod(f[3]) / 1000, c.kbps, c.kbps * 0.15);
    }
    if (c.width == 320 && c.kbps == 0) {
      EXPECT_GT(fc_testing::Psnr("-i '" + out + "' -i '" + src + "'",
                                 "[1:v]scale=320:240:flags=bilinear[r];[0:v][r]psnr"),
                30.0);
    }
  }
}

// 1080p at 30 fps pushed and recorded as 720p at 25 fps: ffprobe counts 5 of
// 6 pictures and the source's duration, ffmpeg decodes it without a word,
// and pictures of the recording match ffmpeg's own scaling of the source
// picture of the same time.
TEST(FcTranscoding, FullHdThirtyBecomesHdTwentyFiveJudged) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  const std::string src = dir.File("src.ts");
  ASSERT_EQ(qv_testing::RunShell(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi "
                "-i sine=sample_rate=48000 -t 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                "-g 30 -bf 2 -c:a aac -ac 2 -f mpegts '" +
                src + "'")
                .status,
            0);
  FC_MEDIA_INFO_STRU target = Mp4Target();
  target.stVideoInfo[0].nWidth = 1280;
  target.stVideoInfo[0].nHeight = 720;
  target.stVideoInfo[0].fFrameRate = 25;
  const std::string out = dir.File("hd.mp4");
  ASSERT_EQ(RecordPushed(qv_testing::ReadFile(src), 3, 0x2001, target, out, 45), FC_OK);
  EXPECT_EQ(qv_testing::RunShell("ffprobe -v error '" + out + "' 2>&1").out, "");
  EXPECT_TRUE(fc_testing::DecodesCleanly(out));
  const auto f = VideoStreamFields(out, "duration");
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "h264");
  EXPECT_EQ(f[1], "1280");
  EXPECT_EQ(f[2], "720");
  EXPECT_NEAR(std::stod(f[3]), 2.0, 0.08) << "seconds";
  EXPECT_NEAR(std::stoi(f[4]), 50, 1) << "5 of 60 pictures a sixth";

  // Recorded picture k against the source picture of its time, scaled by
  // ffmpeg; both brought to time 0 so that psnr pairs the two. Measured:
  // 33.2 to 33.8 dB; 25.3 to 26.1 against the source's picture before or
  // after.
  const auto times = qv_testing::RunShell(
      "ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 '" + out + "'");
  std::vector<double> pts;
  std::istringstream lines(times.out);
  for (std::string line; std::getline(lines, line);) pts.push_back(atof(line.c_str()));
  ASSERT_GE(pts.size(), 49u);
  for (size_t k : {size_t{0}, size_t{17}, size_t{48}}) {
    SCOPED_TRACE(k);
    const long n = std::lround((pts[k] - pts[0]) * 30);
    const double psnr = fc_testing::Psnr(
        "-i '" + out + "' -i '" + src + "'",
        "[0:v]select=eq(n\\," + std::to_string(k) + "),setpts=0[a];[1:v]select=eq(n\\," +
            std::to_string(n) + "),scale=1280:720:flags=bilinear,setpts=0[b];[a][b]psnr");
    EXPECT_GT(psnr, 31.0) << "source picture " << n;
  }
}

// Cover regions: the cells set (here the left half of the 40 x 30 grid)
// become a mosaic of blocks a 160th of the width and a 120th of the height
// (4 at 320 x 240, 3 at 240 x 180) in every recorded picture, the rest keeps
// its detail. Judged on ffmpeg's decode of the recording: the mean distance
// of each luma sample from its block's top-left one (measured: 0.2 covered,
// 3.0 open; 4.3 on the left half without covers), and the mean distance of
// the covered chroma from the source's own at the same place (measured 4.4
// and 10.8; 88 when an odd block size took chroma rows from half a row away,
// from the open half). The recording keeps the source's size: 180 rows, not
// the 192 it is coded with.
struct CoverCase {
  const char* size;
  int width, height, block;
};

class FcCover : public ::testing::TestWithParam<CoverCase> {};

TEST_P(FcCover, CoveredCellsBecomeAMosaic) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const CoverCase& c = GetParam();
  qv_testing::ScratchDir dir;
  const std::string bytes = Testsrc2Ts(dir, 2, 25, c.size);
  ASSERT_FALSE(bytes.empty());
  FC_MEDIA_INFO_STRU target = Mp4Target(false);
  void* h = OpenPushed(3, 0, target);
  ASSERT_NE(h, nullptr);
  std::vector<unsigned> cells(40 * 30, 0);
  for (int row = 0; row < 30; ++row) {
    for (int column = 0; column < 20; ++column) cells[row * 40 + column] = 1;
  }
  ASSERT_EQ(FC_SetCoverRegion(h, 40, 30, cells.data()), FC_OK);
  const std::string out = dir.File("covered.mp4");
  ASSERT_EQ(FC_Start(h, nullptr, out.c_str()), FC_OK);
  Feed(h, bytes, 9, 9000);
  ASSERT_EQ(FC_Stop(h), FC_OK);
  ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
  EXPECT_EQ(fc_testing::FrameHashes(out, "0:v", "").size(), 50u);
  auto picture = [&](const std::string& file) {
    return qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + file +
                                "' -vf 'select=eq(n\\,25)' -frames:v 1 -f rawvideo -pix_fmt "
                                "yuv420p -")
        .out;
  };
  const int w = c.width, hgt = c.height, b = c.block;
  const std::string ours = picture(out);
  const std::string source = picture(dir.File(std::string("src2_25_") + c.size + ".ts"));
  ASSERT_EQ(ours.size(), size_t(w) * hgt * 3 / 2);
  ASSERT_EQ(source.size(), ours.size());
  auto at = [](const std::string& p, size_t i) { return static_cast<uint8_t>(p[i]); };
  double distance[2] = {0, 0};  // covered half, open half
  for (int y = 0; y < hgt; ++y) {
    for (int x = 0; x < w; ++x) {
      const int block = at(ours, size_t(y - y % b) * w + x - x % b);
      distance[x < w / 2 ? 0 : 1] += std::abs(at(ours, size_t(y) * w + x) - block);
    }
  }
  const double samples = w / 2.0 * hgt;
  EXPECT_LT(distance[0] / samples, 1.5) << "covered " << distance[0] / samples;
  EXPECT_GT(distance[1] / samples, 2.0) << "open " << distance[1] / samples;
  double chroma = 0;
  const size_t plane = size_t(w) * hgt, cw = w / 2;
  for (size_t p : {plane, plane * 5 / 4}) {
    for (size_t y = 0; y < size_t(hgt) / 2; ++y) {
      for (size_t x = 0; x < cw / 2; ++x) {
        chroma += std::abs(at(ours, p + y * cw + x) - at(source, p + y * cw + x));
      }
    }
  }
  chroma /= 2.0 * (hgt / 2) * (cw / 2);
  printf("%s: luma covered %.2f open %.2f, chroma from the source %.2f\n", c.size,
         distance[0] / samples, distance[1] / samples, chroma);
  EXPECT_LT(chroma, 16.0) << "covered chroma against the source's";
}

INSTANTIATE_TEST_SUITE_P(Sizes, FcCover,
                         ::testing::Values(CoverCase{"320x240", 320, 240, 4},
                                           CoverCase{"240x180", 240, 180, 3}),
                         [](const ::testing::TestParamInfo<CoverCase>& i) {
                           return std::to_string(i.param.block) + "px";
                         });

// A synchronous run that re-encodes: a new rate and key interval while it
// runs, and a key frame on request. The encoded sizes come with message 0x4
// and key frames are those that hold an IDR slice.
struct Encoded {
  std::vector<uint32_t> sizes;
  std::vector<bool> keys;
};

void OnEncoded(FC_MSGCB_INFO_STRU* info, void* user) {
  if (info->nWord[1] != FC_MSG_ENCODE) return;
  auto* e = static_cast<Encoded*>(user);
  e->sizes.push_back(info->nWord[4]);
  e->keys.push_back(info->nWord[12] == 1);
}

void Discard(unsigned, unsigned, unsigned char*, unsigned, void*) {}

TEST(FcTranscoding, SyncRunTakesANewRateAndAKeyFrameOnRequest) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string bytes = Testsrc2Ts(dir, 4, 250);
  ASSERT_FALSE(bytes.empty());
  FC_MEDIA_INFO_STRU target = Mp4Target(false);
  target.stVideoInfo[0].nWidth = 160;
  target.stVideoInfo[0].nHeight = 120;
  target.stVideoInfo[0].nBitRate = 1024;
  void* h = OpenPushed(3, 0, target);
  ASSERT_NE(h, nullptr);
  Encoded encoded;
  ASSERT_EQ(FC_RegisterMsgCallBack(h, FC_MSG_ENCODE, OnEncoded, &encoded), FC_OK);
  ASSERT_EQ(FC_RegisterTargetDataCallback(h, Discard, nullptr), FC_OK);
  size_t key_at = 0, reset_at = 0;
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, bytes.size() - at);
    ASSERT_EQ(FC_InputSourceDataEx(h, 0, reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                   static_cast<unsigned>(n)),
              FC_OK);
    if (key_at == 0 && encoded.sizes.size() >= 33) {
      key_at = encoded.sizes.size();
      ASSERT_EQ(FC_EncOneKeyFrame(h), FC_OK);
    }
    if (reset_at == 0 && encoded.sizes.size() >= 60) {
      reset_at = encoded.sizes.size();
      FC_VENC_RESET_PARAM_STRU reset{};
      reset.nGopSize = 1000;
      reset.nBitRate = 32;
      ASSERT_EQ(FC_ReSetVideoEncParam(h, &reset), FC_OK);
    }
  }
  ASSERT_EQ(FC_Stop(h), FC_OK);
  ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
  ASSERT_EQ(encoded.sizes.size(), 100u);
  ASSERT_GT(key_at, 0u);
  ASSERT_GT(reset_at, key_at);
  // The requested key frame is the next picture, where the interval of 25
  // gives none; with the interval of 1000 none follows the reset's own.
  ASSERT_NE(key_at % 25, 0u);
  EXPECT_TRUE(encoded.keys[key_at]) << key_at;
  EXPECT_FALSE(encoded.keys[key_at - 1]);
  for (size_t i = reset_at + 2; i < encoded.keys.size(); ++i) EXPECT_FALSE(encoded.keys[i]) << i;
  // 32 kbit/s after 1024: the pictures are far smaller.
  auto mean = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += encoded.sizes[i];
    return sum / static_cast<double>(to - from);
  };
  EXPECT_LT(mean(reset_at + 10, 100), mean(1, key_at) / 4);
}

void CountDemuxed(FC_MSGCB_INFO_STRU* info, void* user) {
  if (info->nWord[1] == FC_MSG_DEMUX && info->nWord[5] == 1) {
    ++*static_cast<std::atomic<uint32_t>*>(user);
  }
}

// Overlays: an opaque red rectangle over the top-left sixteenth and a white
// text line from the middle, drawn into every picture. Judged on ffmpeg's
// RGB decode of picture 10 beside a run that re-encodes without overlays
// (measured: red 255, 0, 0; green differs by 89 in the text's box, 0.8
// elsewhere).
std::string RgbPicture(const std::string& path, int n) {
  return qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + path + "' -vf 'select=eq(n\\," +
                              std::to_string(n) + ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 -")
      .out;
}

TEST(FcTranscoding, RectangleAndTextAreDrawn) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_EQ(access(font, R_OK), 0) << "fonts-dejavu-core";
  qv_testing::ScratchDir dir;
  const std::string bytes = Testsrc2Ts(dir, 1, 25);
  ASSERT_FALSE(bytes.empty());
  std::string pictures[2];
  for (int drawn = 0; drawn < 2; ++drawn) {
    void* h = OpenTranscoding(3);  // overlays or not
    ASSERT_NE(h, nullptr);
    if (drawn != 0) {
      FC_OVERLAY_RECT_PARAM_STRU rect{0, 0, 250, 250, 255, 0, 0, 0, 1, 1};
      ASSERT_EQ(FC_SetPostProcInfo(h, 2, &rect, sizeof rect), FC_OK);
      FC_POS_LINE_STRU line{};
      line.nX = 500, line.nY = 500, line.fAlpha = 1.0f, line.nTextSize = 32;
      line.nRed = line.nGreen = line.nBlue = 255;
      snprintf(line.szFontPath, sizeof line.szFontPath, "%s", font);
      line.szText[0] = 'W', line.szText[1] = 'W';
      FC_POS_INFO_STRU text{&line, 1, 1, {}};
      ASSERT_EQ(FC_SetPostProcInfo(h, 1, &text, sizeof text), FC_OK);
    }
    const std::string out = dir.File(std::to_string(drawn) + ".mp4");
    ASSERT_EQ(FC_Start(h, nullptr, out.c_str()), FC_OK);
    Feed(h, bytes, 4, 9000);
    ASSERT_EQ(FC_Stop(h), FC_OK);
    ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
    pictures[drawn] = RgbPicture(out, 10);
    ASSERT_EQ(pictures[drawn].size(), 320u * 240u * 3u);
  }
  auto px = [&](int which, int x, int y, int c) {
    return static_cast<uint8_t>(pictures[which][(y * 320 + x) * 3 + c]);
  };
  // Inside the rectangle (80 x 60, away from its edges): red.
  double rgb[3] = {0, 0, 0};
  for (int y = 4; y < 56; ++y) {
    for (int x = 4; x < 76; ++x) {
      for (int c = 0; c < 3; ++c) rgb[c] += px(1, x, y, c) / (52.0 * 72.0);
    }
  }
  EXPECT_GT(rgb[0], 200);
  EXPECT_LT(rgb[1], 60);
  EXPECT_LT(rgb[2], 60);
  // The text's box (from 160, 120; two 32-pixel glyphs) differs from the
  // plain run; the picture's right half above it does not.
  auto difference = [&](int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) sum += std::abs(px(1, x, y, 1) - px(0, x, y, 1));
    }
    return sum / ((x1 - x0) * (y1 - y0));
  };
  const double text = difference(160, 120, 200, 152), elsewhere = difference(160, 0, 320, 100);
  EXPECT_GT(text, 20);
  EXPECT_LT(elsewhere, 2);
}

// Decode capability 2: every packet goes through the hardware transcode
// module (the test's own, beside the test, which hands each packet back as
// it came) instead of the decoder and the encoder: the recording's pictures
// are the source's, the key frames marked every 25 outputs, and the module
// was set up with the packet's and the target's codec, size, rate, bit rate
// and key interval.
TEST(FcTranscoding, HardwareModuleTranscodesEveryPacket) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  void* module = dlopen(FC_TEST_MODULE_DIR "/HWTranscode.so", RTLD_NOW);
  ASSERT_NE(module, nullptr) << dlerror();
  auto record = reinterpret_cast<const uint32_t* (*)()>(dlsym(module, "HWT_TestInit"));
  ASSERT_NE(record, nullptr);
  qv_testing::ScratchDir dir;
  const std::string bytes = Testsrc2Ts(dir, 2, 25);
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("src.ts"), bytes));
  FC_MEDIA_INFO_STRU target = Mp4Target(false);
  void* h = OpenPushed(3, 0, target);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FC_SetCap(h, 1, 2), FC_OK);
  FC_EXTEND_INFO_STRU extend{};
  extend.nWord[2] = 2;  // every packet needs transcoding
  ASSERT_EQ(FC_SetExtendInfo(h, &extend), FC_OK);
  const std::string out = dir.File("hw.mp4");
  ASSERT_EQ(FC_Start(h, nullptr, out.c_str()), FC_OK);
  Feed(h, bytes, 6, 9000);
  EXPECT_EQ(FC_Stop(h), FC_OK);
  ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
  const auto theirs = fc_testing::FrameHashes(dir.File("src.ts"), "0:v", "");
  ASSERT_EQ(theirs.size(), 50u);
  EXPECT_EQ(fc_testing::FrameHashes(out, "0:v", ""), theirs);
  const uint32_t want[11] = {1, 1, 320, 240, 320, 240, 25, 512, 25, 0, 80};
  EXPECT_EQ(memcmp(record(), want, sizeof want), 0);
  dlclose(module);
}

// Decode capability 4: a host transcoder of the test's own that "re-encodes"
// on a thread of its own (each packet handed back unchanged, later, through
// the output function it was given).
struct Host {
  FC_HWOutputCallBack output = nullptr;
  void* context = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::string, std::pair<unsigned, unsigned>>> queue;  // bytes, ts, type
  bool ended = false, refuse = false;
  // Lets every other frame go, answering for it without data; and whether
  // it sends its finish signal at the end.
  bool let_go = false, finish = true;
  std::thread worker;
};
Host* g_host = nullptr;

void* HostInit(FC_MOBILE_TRANS_PARAM_INIT_STRU* init, void*) {
  Host* host = g_host;
  if (host->refuse) return nullptr;
  host->output = init->pfnOutput;
  host->context = init->pContext;
  host->worker = std::thread([host] {
    for (uint64_t n = 0;; ++n) {
      std::unique_lock<std::mutex> g(host->mutex);
      host->wake.wait(g, [host] { return !host->queue.empty() || host->ended; });
      if (host->queue.empty()) break;
      auto item = host->queue.front();
      host->queue.pop_front();
      g.unlock();
      if (host->let_go && n % 2 == 1) {
        host->output(2, 0, nullptr, 0, item.second.first, host->context);
        continue;
      }
      auto* bytes = reinterpret_cast<unsigned char*>(item.first.data());
      host->output(item.second.second == 1 ? 1 : 2, 0, bytes,
                   static_cast<unsigned>(item.first.size()), item.second.first, host->context);
    }
    if (host->finish) host->output(0, 0, nullptr, 0, 0, host->context);
  });
  return host;
}

int HostFeed(void* handle, unsigned char* data, unsigned length, unsigned ts, unsigned type,
             void*) {
  auto* host = static_cast<Host*>(handle);
  std::lock_guard<std::mutex> g(host->mutex);
  if (data == nullptr && type == 0xFFFFFFFFu) {
    host->ended = true;
  } else {
    host->queue.push_back({std::string(reinterpret_cast<char*>(data), length), {ts, type}});
  }
  host->wake.notify_one();
  return 0;
}

int HostDestroy(void* handle) {
  auto* host = static_cast<Host*>(handle);
  {
    std::lock_guard<std::mutex> g(host->mutex);
    host->ended = true;
  }
  host->wake.notify_one();
  if (host->worker.joinable()) host->worker.join();
  return 0;
}

// A session on a pushed TS whose every video packet needs transcoding,
// with `host`'s callbacks registered (extended word 11 as given); null when
// the set-up was refused.
void* OpenForHost(Host* host, uint32_t index_word = 0) {
  g_host = host;
  void* h = OpenTranscoding(3, index_word);
  if (h == nullptr) return nullptr;
  if (FC_RegisterHWImpCallBack(h, HostInit, HostFeed, HostDestroy, nullptr) != FC_OK) {
    FC_DestroyHandle(h);
    return nullptr;
  }
  return h;
}

// Records `bytes` through `host` to `out`: FC_Stop's result, or a set-up
// code.
uint32_t RecordThroughHost(Host* host, const std::string& bytes, const std::string& out) {
  void* h = OpenForHost(host);
  if (h == nullptr) return FC_E_PARAMETER;
  uint32_t r = FC_Start(h, nullptr, out.c_str());
  if (r == FC_OK) {
    Feed(h, bytes, 8, 9000);
    r = FC_Stop(h);
  }
  FC_DestroyHandle(h);
  g_host = nullptr;
  return r;
}

// Two seconds of testsrc2 (`Testsrc2Ts`, a key frame every `gop`) into
// `bytes`, and ffmpeg's hashes of its pictures.
std::vector<std::string> Testsrc2Hashes(const qv_testing::ScratchDir& dir, int gop,
                                        std::string* bytes) {
  *bytes = Testsrc2Ts(dir, 2, gop);
  const std::string src = dir.File("src.ts");
  if (bytes->empty() || !qv_testing::WriteFile(src, *bytes)) return {};
  return fc_testing::FrameHashes(src, "0:v", "");
}

// Through the host: its frames as the source's; a host that cannot be set
// up leaves the run on the CPU. A host that lets frames go answers for each
// without data: those frames are no longer the host's, so the stop neither
// waits for them (with or without the host's finish signal) nor counts them
// as left out, and the recording holds the frames the host gave back (every
// other picture of a source of key frames only).
TEST(FcTranscoding, HostTranscoderOnItsOwnThread) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  struct Case {
    const char* what;
    int gop;
    bool refuse, let_go, finish;
  };
  const Case cases[] = {{"host", 25, false, false, true},
                        {"no host", 25, true, false, true},
                        {"frames let go", 1, false, true, true},
                        {"frames let go, no finish signal", 1, false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv_testing::ScratchDir dir;
    std::string bytes;
    const auto theirs = Testsrc2Hashes(dir, c.gop, &bytes);
    ASSERT_EQ(theirs.size(), 50u);
    Host host;
    host.refuse = c.refuse;
    host.let_go = c.let_go;
    host.finish = c.finish;
    const std::string out = dir.File("out.mp4");
    EXPECT_EQ(RecordThroughHost(&host, bytes, out), FC_OK);
    const auto ours = fc_testing::FrameHashes(out, "0:v", "");
    if (c.refuse) {
      EXPECT_EQ(ours.size(), 50u) << "re-encoded on the CPU";
      EXPECT_TRUE(fc_testing::DecodesCleanly(out));
      EXPECT_NE(ours, theirs);
    } else if (c.let_go) {
      std::vector<std::string> kept;
      for (size_t i = 0; i < theirs.size(); i += 2) kept.push_back(theirs[i]);
      EXPECT_EQ(ours, kept);
    } else {
      EXPECT_EQ(ours, theirs) << "the host's frames, as the source's";
    }
  }
}

// The synchronous run hands its output over before each call returns, on
// the caller's thread. A host transcoder registered for the session answers
// later on a thread of its own, so the run decodes on the CPU instead: every
// piece comes on the caller's thread and the pieces make a file of all the
// source's pictures that decodes cleanly.
struct SyncOutput {
  std::thread::id caller;
  std::string bytes;
  int pieces = 0, elsewhere = 0;
};

void OnSyncData(unsigned, unsigned, unsigned char* data, unsigned length, void* user) {
  auto* out = static_cast<SyncOutput*>(user);
  if (std::this_thread::get_id() != out->caller) ++out->elsewhere;
  if (data == nullptr || length == 0) return;
  ++out->pieces;
  out->bytes.append(reinterpret_cast<const char*>(data), length);
}

TEST(FcTranscoding, SyncRunDeliversOnTheCallersThreadWithAHostRegistered) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string bytes = Testsrc2Ts(dir, 2, 25);
  ASSERT_FALSE(bytes.empty());
  Host host;
  void* h = OpenForHost(&host, 1);  // index last: the pieces in order make the file
  ASSERT_NE(h, nullptr);
  SyncOutput out;
  out.caller = std::this_thread::get_id();
  ASSERT_EQ(FC_RegisterTargetDataCallback(h, OnSyncData, &out), FC_OK);
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, bytes.size() - at);
    ASSERT_EQ(FC_InputSourceDataEx(h, 0, reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                   static_cast<unsigned>(n)),
              FC_OK);
  }
  EXPECT_EQ(FC_Stop(h), FC_OK);
  ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
  g_host = nullptr;
  EXPECT_EQ(out.elsewhere, 0) << "pieces handed over after their call returned";
  ASSERT_GT(out.pieces, 0);
  const std::string file = dir.File("sync.mp4");
  ASSERT_TRUE(qv_testing::WriteFile(file, out.bytes));
  EXPECT_EQ(fc_testing::FrameHashes(file, "0:v", "").size(), 50u);
  EXPECT_TRUE(fc_testing::DecodesCleanly(file));
}

// Text the stream carries, drawn into the recorded pictures once a font is
// set for it: private frames of type 7 in a PS made by psmux, each after the
// picture it follows. The first frame's line is on picture 10, the second's
// in its place on picture 30, and a damaged third frame (a wrong check word)
// leaves the second's on picture 45. Judged on ffmpeg's decode beside a run
// without the font: the green channel's mean difference in each line's box
// (measured 52 with its text, at most 2.0 without). The stream's line table
// is held as the caller's would be: text lines set after its first frame
// was read are refused with 0x80000003 until the stop.
std::string PrivateRecord(uint32_t after, const std::string& block) {
  std::string frame(12, '\0');  // type 7 and the length in words, big-endian
  frame[1] = 7;
  std::string padded = block;
  padded.resize((padded.size() + 3) / 4 * 4, '\0');
  const uint32_t words = static_cast<uint32_t>((8 + padded.size()) / 4);
  frame[2] = static_cast<char>(words >> 8), frame[3] = static_cast<char>(words & 0xFF);
  frame += padded;
  std::string record(8, '\0');
  for (int i = 0; i < 4; ++i) {
    record[i] = static_cast<char>(after >> (8 * i));
    record[4 + i] = static_cast<char>(frame.size() >> (8 * i));
  }
  return record + frame;
}

TEST(FcStreamText, TextFramesOfTheStreamAreDrawn) {
#ifndef PSMUX_PATH
  FAIL() << "built without psmux, which makes the source";
#else
  QV_REQUIRE_PROGRAM("ffmpeg");
  const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_EQ(access(font, R_OK), 0) << "fonts-dejavu-core";
  qv_testing::ScratchDir dir;
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                                 "color=c=0x404040:size=320x240:rate=25 -frames:v 50 -pix_fmt "
                                 "yuv420p -c:v libx264 -bf 0 -g 25 -f h264 '" +
                                 dir.File("v.264") + "'")
                .status,
            0);
  fc_testing::TextFrame damaged{{{100, 600, "WW"}}};
  damaged.check_error = 1;
  const std::string privates =
      PrivateRecord(0, fc_testing::TextFrame{{{100, 100, "WW"}}}.Bytes()) +
      PrivateRecord(25, fc_testing::TextFrame{{{600, 600, "WW"}}}.Bytes()) +
      PrivateRecord(35, damaged.Bytes());
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("text.bin"), privates));
  ASSERT_EQ(
      qv_testing::RunShell(std::string(PSMUX_PATH) + " '" + dir.File("v.264") + "' --private '" +
                           dir.File("text.bin") + "' --quiet -o '" + dir.File("src.ps") + "'")
          .status,
      0);
  const std::string bytes = qv_testing::ReadFile(dir.File("src.ps"));
  ASSERT_FALSE(bytes.empty());
  const FC_MEDIA_INFO_STRU target = Mp4Target(false);
  std::string pictures[2][3];  // without and with the font; pictures 10, 30 and 45
  for (int drawn = 0; drawn < 2; ++drawn) {
    // The font alone has the pictures decoded; the run without it is told to.
    void* h = drawn != 0 ? OpenPushed(2, 0, target) : OpenTranscoding(2);
    ASSERT_NE(h, nullptr);
    if (drawn != 0) {
      ASSERT_EQ(FC_SetPostProcInfo(h, 4, const_cast<char*>(font), 0), FC_OK);
    }
    std::atomic<uint32_t> encoded{0};
    ASSERT_EQ(FC_RegisterMsgCallBack(h, FC_MSG_ENCODE, CountEncoded, &encoded), FC_OK);
    const std::string out = dir.File(std::to_string(drawn) + ".mp4");
    ASSERT_EQ(FC_Start(h, nullptr, out.c_str()), FC_OK);
    Feed(h, bytes, 11, 9000);
    FC_POS_LINE_STRU line{};
    line.nX = line.nY = 500, line.fAlpha = 1.0f, line.nTextSize = 32;
    snprintf(line.szFontPath, sizeof line.szFontPath, "%s", font);
    line.szText[0] = 'W';
    FC_POS_INFO_STRU text{&line, 1, 1, {}};
    if (drawn != 0) {
      // The frames come in order: a picture after the first text frame was
      // encoded, so that frame was read.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (encoded.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_GE(encoded.load(), 2u);
      ASSERT_EQ(FC_Pause(h, 1), FC_OK);  // overlays are set while paused
      EXPECT_EQ(FC_SetPostProcInfo(h, 1, &text, sizeof text), FC_E_CALLORDER);
      ASSERT_EQ(FC_Pause(h, 0), FC_OK);
    }
    ASSERT_EQ(FC_Stop(h), FC_OK);
    if (drawn != 0) {
      EXPECT_EQ(FC_SetPostProcInfo(h, 1, &text, sizeof text), FC_OK) << "the stop frees the table";
    }
    ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
    const int at[3] = {10, 30, 45};
    for (int i = 0; i < 3; ++i) {
      pictures[drawn][i] = RgbPicture(out, at[i]);
      ASSERT_EQ(pictures[drawn][i].size(), 320u * 240u * 3u);
    }
  }
  // A line at thousandths (x, y) starts at pixel (x * 320 / 1000, y * 240 /
  // 1000); font size 40 draws 32-pixel glyphs: two of them fill about 50 x 32.
  auto difference = [&](int i, uint32_t x, uint32_t y) {
    const int x0 = static_cast<int>(x * 320 / 1000), y0 = static_cast<int>(y * 240 / 1000);
    double sum = 0;
    for (int py = y0; py < y0 + 32; ++py) {
      for (int px = x0; px < x0 + 48; ++px) {
        const size_t g = (static_cast<size_t>(py) * 320 + px) * 3 + 1;
        sum += std::abs(static_cast<uint8_t>(pictures[1][i][g]) -
                        static_cast<uint8_t>(pictures[0][i][g]));
      }
    }
    return sum / (32 * 48);
  };
  const double first[3] = {difference(0, 100, 100), difference(1, 100, 100),
                           difference(2, 100, 100)};
  const double second[3] = {difference(0, 600, 600), difference(1, 600, 600),
                            difference(2, 600, 600)};
  const double damaged_box = difference(2, 100, 600);
  printf("text boxes: first %.1f %.1f %.1f second %.1f %.1f %.1f damaged %.1f\n", first[0],
         first[1], first[2], second[0], second[1], second[2], damaged_box);
  EXPECT_GT(first[0], 30);
  EXPECT_LT(second[0], 8);
  EXPECT_LT(first[1], 8);
  EXPECT_GT(second[1], 30);
  EXPECT_GT(second[2], 30) << "the damaged frame leaves the lines before it";
  EXPECT_LT(damaged_box, 8);
#endif
}

// Input a stop cannot convert (here held back by a pause) is lost; the stop
// says so instead of finishing the target as a success.
TEST(FcRecordingRefused, InputLeftUnconvertedFailsTheStop) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string bytes = Testsrc2Ts(dir, 2, 25);
  ASSERT_FALSE(bytes.empty());
  FC_MEDIA_INFO_STRU target = Mp4Target(false);
  void* h = OpenPushed(3, 0, target);
  ASSERT_NE(h, nullptr);
  std::atomic<uint32_t> demuxed{0};
  ASSERT_EQ(FC_RegisterMsgCallBack(h, FC_MSG_DEMUX, CountDemuxed, &demuxed), FC_OK);
  ASSERT_EQ(FC_Start(h, nullptr, dir.File("x.mp4").c_str()), FC_OK);
  const size_t half = bytes.size() / 2;
  Feed(h, bytes.substr(0, half), 3, 9000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (demuxed.load() < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(demuxed.load(), 10u);
  ASSERT_EQ(FC_Pause(h, 1), FC_OK);
  Feed(h, bytes.substr(half), 3, 9000);
  EXPECT_EQ(FC_Stop(h), FC_E_FLUSH);
  ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
}

// Pictures the decoder cannot read (4:4:4, which it does not decode) are
// left out, and the stop says so, rather than leave a file whose video
// track holds no picture as a success.
TEST(FcRecordingRefused, FramesThatCannotBeTranscodedFailTheStop) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string src = dir.File("src.ts");
  ASSERT_EQ(qv_testing::RunShell(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                "-i sine=sample_rate=48000 -t 2 -c:v libx264 -pix_fmt yuv444p -g 12 -bf 0 "
                "-c:a aac -ac 2 -f mpegts '" +
                src + "'")
                .status,
            0);
  // With its sound the file would be finished: only the video is missing.
  FC_MEDIA_INFO_STRU target = Mp4Target();
  target.stVideoInfo[0].nWidth = 160;
  target.stVideoInfo[0].nHeight = 120;
  EXPECT_EQ(RecordPushed(qv_testing::ReadFile(src), 3, 0x2001, target, dir.File("x.mp4")),
            FC_E_RESOURCE);
}

// A recording of one picture (a call that ends at once) is a complete MP4:
// pushed and passed through, pushed and encoded again, or read from a file.
// ffprobe reads it without a word, its one picture decodes, and a picture
// passed through is the source's.
TEST(FcOnePicture, ARecordingOfOnePicturePlays) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  const std::string src = dir.File("one.ts");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                                 "testsrc=size=320x240:rate=25 -frames:v 1 -c:v libx264 "
                                 "-pix_fmt yuv420p -f mpegts '" +
                                 src + "'")
                .status,
            0);
  const auto source_hashes = fc_testing::FrameHashes(src, "0:v", "");
  ASSERT_EQ(source_hashes.size(), 1u);
  enum class Road { kPushed, kPushedEncoded, kFile };
  const struct {
    const char* name;
    Road road;
  } cases[] = {{"pushed.mp4", Road::kPushed},
               {"encoded.mp4", Road::kPushedEncoded},
               {"file.mp4", Road::kFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(c.name);
    FC_MEDIA_INFO_STRU target = Mp4Target(false);
    void* h = c.road == Road::kFile     ? FC_CreateHandle()
              : c.road == Road::kPushed ? OpenPushed(3, 0, target)
                                        : OpenTranscoding(3);
    ASSERT_NE(h, nullptr);
    if (c.road == Road::kFile) {
      ASSERT_EQ(FC_SetTargetMediaInfo(h, &target), FC_OK);
      ASSERT_EQ(FC_Start(h, src.c_str(), out.c_str()), FC_OK);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      float progress = 0;
      while (FC_GetProgress(h, &progress) == FC_OK && progress < 1.0f) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no end within 2 minutes";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      ASSERT_EQ(FC_Start(h, nullptr, out.c_str()), FC_OK);
      Feed(h, qv_testing::ReadFile(src), 11, 9000);
    }
    EXPECT_EQ(FC_Stop(h), FC_OK);
    ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
    const auto probe = qv_testing::RunShell(
        "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "
        "'" +
        out + "' 2>&1");
    EXPECT_EQ(probe.out, "h264,1\n");
    EXPECT_TRUE(fc_testing::DecodesCleanly(out));
    const auto hashes = fc_testing::FrameHashes(out, "0:v", "");
    EXPECT_EQ(hashes.size(), 1u);
    if (hashes.size() == 1 && c.road != Road::kPushedEncoded) {
      EXPECT_EQ(hashes[0], source_hashes[0]);
    }
  }
}

// A TS describes its AAC track without rate or channels: a stream's first
// bytes tell them from their first ADTS header, as a file's inspection does,
// so that the target is not adapted to an unknown rate.
TEST(FcStreamInspection, AacFormatOfATsStreamFromItsFirstBytes) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string src = dir.File("src.ts");
  ASSERT_EQ(
      qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25 "
                           "-f lavfi -i sine=sample_rate=22050 -t 2 -c:v libx264 -c:a aac "
                           "-ac 1 -f mpegts '" +
                           src + "'")
          .status,
      0);
  std::string bytes = qv_testing::ReadFile(src);
  void* h = FC_CreateHandle();
  ASSERT_NE(h, nullptr);
  FC_SESSION_INFO_STRU session{FC_SESSION_MEDIADATA, static_cast<uint32_t>(bytes.size()),
                               reinterpret_cast<unsigned char*>(bytes.data())};
  ASSERT_EQ(FC_SetSourceSessionInfo(h, FC_PROTOCOL_NULL, &session), FC_OK);
  FC_MEDIA_INFO_STRU info{};
  ASSERT_EQ(FC_GetSourceMediaInfo(h, &info), FC_OK);
  ASSERT_EQ(info.nAudioNum, 1u);
  EXPECT_EQ(info.stAudioInfo[0].enCodec, 0x2001u);
  EXPECT_EQ(info.stAudioInfo[0].nSampleRate, 22050u);
  EXPECT_EQ(info.stAudioInfo[0].nChannels, 1u);
  EXPECT_EQ(FC_DestroyHandle(h), FC_OK);
}

// Key frames carry the wall clock set before the start, advanced by their
// time stamps across midnight into 29 February 2024; and with the stamps
// reset, a source whose stamps jump by 10 s is recorded at an even 40 ms.
struct AbsTimes {
  std::vector<std::vector<uint16_t>> seen;
};

void OnDetailed(FC_DETAILED_CB_INFO_STRU* info, void* user) {
  if (info->nDataType != 1) return;
  auto* t = static_cast<AbsTimes*>(user);
  std::vector<uint16_t> now(info->nAbsTime, info->nAbsTime + 8);
  if (t->seen.empty() || t->seen.back() != now) t->seen.push_back(now);
}

class FcTimeStamps : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
  }
  bool Make(const std::string& path, const std::string& extra) {
    return qv_testing::RunShell(
               "ffmpeg -nostdin -v error -y -f lavfi -i "
               "testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -g 12 -bf 0 " +
               extra + " -f mpegts '" + path + "'")
               .status == 0;
  }
  // A session on a TS pushed behind its media header, to an MP4.
  void* Session() {
    void* h = FC_CreateHandle();
    header_ = fc_testing::MediaHeader(3, 0x100, 0);
    FC_SESSION_INFO_STRU session{1, 40, header_.data()};
    FC_MEDIA_INFO_STRU target = Mp4Target(false);
    if (h == nullptr || FC_SetSourceSessionInfo(h, 1, &session) != FC_OK ||
        FC_SetTargetMediaInfo(h, &target) != FC_OK) {
      FC_DestroyHandle(h);
      return nullptr;
    }
    return h;
  }
  std::vector<uint8_t> header_;
  qv_testing::ScratchDir dir_;
};

TEST_F(FcTimeStamps, KeyFramesCarryTheWallClockSetBeforeTheStart) {
  ASSERT_TRUE(Make(dir_.File("a.ts"), ""));
  void* h = Session();
  ASSERT_NE(h, nullptr);
  AbsTimes times;
  ASSERT_EQ(FC_RegisterDetailedCB(h, OnDetailed, &times), FC_OK);
  const FC_GLOBAL_TIME_STRU start{2024, 2, 0, 28, 23, 59, 59, 500};
  ASSERT_EQ(FC_SetGlobalTime(h, &start, 1), FC_OK);
  ASSERT_EQ(FC_Start(h, nullptr, nullptr), FC_OK);
  Feed(h, qv_testing::ReadFile(dir_.File("a.ts")), 3, 4000);
  ASSERT_EQ(FC_Stop(h), FC_OK);
  ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
  // A key frame every 12 pictures of 40 ms: 480 ms apart.
  ASSERT_EQ(times.seen.size(), 5u);
  for (size_t k = 0; k < times.seen.size(); ++k) {
    const long ms = 86399500 + 480 * static_cast<long>(k);  // from 28 February, 00:00
    const bool next = ms >= 86400000;
    const long of_day = next ? ms - 86400000 : ms;
    const std::vector<uint16_t> want = {2024,
                                        2,
                                        static_cast<uint16_t>(next ? 29 : 28),
                                        static_cast<uint16_t>(next ? 29 : 28),
                                        static_cast<uint16_t>(of_day / 3600000),
                                        static_cast<uint16_t>(of_day / 60000 % 60),
                                        static_cast<uint16_t>(of_day / 1000 % 60),
                                        static_cast<uint16_t>(of_day % 1000)};
    EXPECT_EQ(times.seen[k], want) << "key frame " << k;
  }
}

TEST_F(FcTimeStamps, ResetStampsAreEvenAcrossAJump) {
  ASSERT_TRUE(Make(dir_.File("a.ts"), ""));
  ASSERT_TRUE(Make(dir_.File("b.ts"), "-output_ts_offset 12"));
  const std::string bytes =
      qv_testing::ReadFile(dir_.File("a.ts")) + qv_testing::ReadFile(dir_.File("b.ts"));
  auto steps = [](const std::string& mp4) {
    const auto out = qv_testing::RunShell(
                         "ffprobe -v error -select_streams v -show_entries "
                         "packet=pts_time -of csv=p=0 '" +
                         mp4 + "'")
                         .out;
    std::vector<long> ms;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      ms.push_back(std::lround(atof(line.c_str()) * 1000));
    std::vector<long> d;
    for (size_t i = 1; i < ms.size(); ++i) d.push_back(ms[i] - ms[i - 1]);
    return d;
  };
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "source stamps");
    void* h = Session();
    ASSERT_NE(h, nullptr);
    if (reset) {
      ASSERT_EQ(FC_ReSetTimeStamp(h), FC_OK);
    }
    const std::string out = dir_.File(reset ? "reset.mp4" : "kept.mp4");
    ASSERT_EQ(FC_Start(h, nullptr, out.c_str()), FC_OK);
    Feed(h, bytes, 5, 6000);
    ASSERT_EQ(FC_Stop(h), FC_OK);
    ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
    EXPECT_EQ(qv_testing::RunShell("ffprobe -v error '" + out + "' 2>&1").out, "");
    const auto d = steps(out);
    ASSERT_EQ(d.size(), 99u);
    const long widest = *std::max_element(d.begin(), d.end());
    if (reset) {
      EXPECT_EQ(widest, 40);
      EXPECT_EQ(*std::min_element(d.begin(), d.end()), 40);
    } else {
      EXPECT_GT(widest, 5000) << "the source's jump is kept";
    }
  }
}

}  // namespace
