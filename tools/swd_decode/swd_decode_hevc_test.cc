// swd_decode on H.265 (codec code 5): x265 clips with B-frames in MP4,
// MPEG-TS and as a bare byte stream give ffmpeg's pictures; a stream cut at
// a CRA skips its RASL pictures without an error, as ffmpeg does; a damaged
// frame reaches the error callback, the decoder is re-created at the next
// IRAP picture and ffmpeg's pictures follow.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/video_judges.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "audio_codec_testing.h"

namespace {

using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;

std::vector<std::string> Hashes(const std::string& framemd5) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(framemd5);
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

bool HaveX265() {
  return qv_testing::HaveProgram("ffmpeg") &&
         qv_testing::Capture("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx265") !=
             std::string::npos;
}

std::string Tool(const std::string& args) { return std::string(SWD_DECODE_PATH) + " " + args; }

std::vector<std::string> FfmpegHashes(const std::string& file) {
  return Hashes(qv_testing::Capture("ffmpeg -nostdin -v error -i " + file + " -f framemd5 -"));
}

// Standard output of a command and its exit status.
int CaptureStatus(const std::string& cmd, std::string* out) {
  out->clear();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::string> OurHashes(const std::string& args, int* status) {
  std::string text;
  *status = CaptureStatus(Tool(args + " -f framemd5 --quiet -o -"), &text);
  return Hashes(text);
}

// Offsets of the NAL units of one type in a byte stream (at their
// four-byte start codes when they have one).
std::vector<size_t> Units(const std::vector<uint8_t>& s, int type) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && ((s[i + 3] >> 1) & 0x3F) == type)
      at.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  }
  return at;
}

class SwdDecodeHevc : public ::testing::Test {
 protected:
  void Encode(const std::string& params, const std::string& out) {
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                         "-frames:v 30 -pix_fmt yuv420p -c:v libx265 -x265-params "
                         "log-level=none:pools=none:frame-threads=1:" +
                         params + " " + out),
              0);
  }
  TempDir dir_;
};

TEST_F(SwdDecodeHevc, ContainersGiveFfmpegsPictures) {
  QV_REQUIRE_JUDGE(HaveX265(), "ffmpeg with libx265");
  const std::string mp4 = dir_.File("c.mp4"), es = dir_.File("c.265");
  Encode("bframes=3:b-pyramid=1:keyint=12", mp4);
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + mp4 +
                       " -c copy -bsf:v hevc_mp4toannexb -f hevc " + es),
            0);
  const std::vector<std::string> reference = FfmpegHashes(es);
  ASSERT_EQ(reference.size(), 30u);
  for (const char* ext : {"mp4", "ts", "265"}) {
    const std::string clip = dir_.File(std::string("c.") + ext);
    if (clip != es && clip != mp4) {
      ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + mp4 + " -c copy " + clip), 0);
    }
    for (const char* args : {"--threads 1", "--threads 4 --hold 3"}) {
      SCOPED_TRACE(std::string(ext) + " " + args);
      int status = -1;
      EXPECT_EQ(OurHashes("-i " + clip + " " + args, &status), reference);
      EXPECT_EQ(status, 0);
    }
  }
}

// Decoding from the second CRA: its RASL pictures reference pictures before
// the cut and are left out, without an error and without a new decoder.
TEST_F(SwdDecodeHevc, StreamCutAtACraSkipsItsRaslPictures) {
  QV_REQUIRE_JUDGE(HaveX265(), "ffmpeg with libx265");
  const std::string es = dir_.File("c.265"), cut = dir_.File("cut.265");
  Encode("bframes=3:keyint=12:min-keyint=12:scenecut=0:open-gop=1", es);
  const std::vector<uint8_t> s = ReadBytes(es);
  ASSERT_FALSE(Units(s, 9).empty() && Units(s, 8).empty()) << "no RASL pictures";
  const std::vector<size_t> vps = Units(s, 32);
  ASSERT_GE(vps.size(), 2u);
  WriteBytes(cut, std::vector<uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(vps[1]), s.end()));
  const std::vector<std::string> reference = FfmpegHashes(cut);
  ASSERT_FALSE(reference.empty());
  int status = -1;
  std::string summary;
  EXPECT_EQ(OurHashes("-i " + cut, &status), reference);
  EXPECT_EQ(status, 0);
  CaptureStatus(Tool("-i " + cut + " -f framemd5 -o /dev/null 2>&1"), &summary);
  EXPECT_NE(summary.find("errors none, 0 re-creations"), std::string::npos) << summary;
}

// A frame whose slice is cut short fails (concealment off): the error
// callback fires once, the frames up to the next IDR are dropped, and the
// re-created decoder gives ffmpeg's pictures from there on.
TEST_F(SwdDecodeHevc, DamagedFrameRecreatesTheDecoderAtTheNextIrap) {
  QV_REQUIRE_JUDGE(HaveX265(), "ffmpeg with libx265");
  const std::string es = dir_.File("p.265"), bad = dir_.File("bad.265");
  Encode("bframes=0:keyint=10:min-keyint=10:scenecut=0", es);
  const std::vector<std::string> reference = FfmpegHashes(es);
  ASSERT_EQ(reference.size(), 30u);
  std::vector<uint8_t> s = ReadBytes(es);
  std::vector<size_t> slices;
  for (int t : {0, 1, 19, 20, 21}) {
    for (size_t at : Units(s, t)) slices.push_back(at);
  }
  std::sort(slices.begin(), slices.end());
  ASSERT_EQ(slices.size(), 30u);
  // Picture 5 keeps its slice header and a few bytes of data.
  const size_t from = slices[5] + 16, to = slices[6];
  s.erase(s.begin() + static_cast<std::ptrdiff_t>(from),
          s.begin() + static_cast<std::ptrdiff_t>(to));
  WriteBytes(bad, s);
  for (const char* args : {"--threads 1", "--threads 4"}) {
    SCOPED_TRACE(args);
    int status = -1;
    const std::vector<std::string> ours = OurHashes("-i " + bad + " " + args, &status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(ours.size(), 25u);
    EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.begin() + 5),
              std::vector<std::string>(reference.begin(), reference.begin() + 5));
    EXPECT_EQ(std::vector<std::string>(ours.begin() + 5, ours.end()),
              std::vector<std::string>(reference.begin() + 10, reference.end()));
    // One failure with one thread; with four, the frames already handed to
    // the decoder after the damaged one fail with it.
    std::string summary;
    CaptureStatus(Tool("-i " + bad + " " + args + " -f framemd5 -o /dev/null 2>&1"), &summary);
    if (std::string(args) == "--threads 1") {
      EXPECT_NE(summary.find(", 1 re-creations"), std::string::npos) << summary;
    }
  }
}

}  // namespace
