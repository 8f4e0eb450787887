// legacydec on recordings made by the test writer: pictures in display
// order with known values, field pictures as stored, watermark lines,
// damaged blocks, exit codes; ffmpeg reads our y4m back to the same frame
// checksums.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio_codec_testing.h"
#include "legacy_test_util.h"

namespace h264legacy_test {
namespace {

using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;

std::string Tool() { return LEGACYDEC_PATH; }

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int Exit(const std::string& cmd) { return RunCommand(cmd); }

// The frames of a y4m file.
std::vector<Bytes> Y4mFrames(const Bytes& file, int width, int height) {
  std::vector<Bytes> frames;
  size_t at = 0;
  while (at < file.size() && file[at] != '\n') ++at;
  ++at;
  const size_t size = static_cast<size_t>(width) * height * 3 / 2;
  while (at + 6 + size <= file.size()) {
    if (std::string(file.begin() + at, file.begin() + at + 6) != "FRAME\n") break;
    frames.emplace_back(file.begin() + at + 6, file.begin() + at + 6 + size);
    at += 6 + size;
  }
  return frames;
}

// A recording: an I picture of DC steps, a P skip block, then a P of other
// DC steps (intra macroblocks) with a B picture averaging the two.
struct Recording {
  static constexpr int kWidth = 48, kHeight = 32;
  Writer w{kWidth, kHeight, false};
  std::vector<ContainerBlock> blocks;
  Recording() {
    blocks.push_back({H264_BLOCK_I, w.Frame(Uniform(w, kI, Intra16(0, 256)))});
    blocks.push_back({H264_BLOCK_P, w.Frame(Uniform(w, kP, Mb{}))});
    blocks.push_back({H264_BLOCK_ONE_B,
                      w.Block({Uniform(w, kP, Intra16(0, -256)), Uniform(w, kB, Bi(0, 0, 0, 0))})});
  }
  static int I(int x, int y) { return 128 + 4 * (1 + x / 16 + y / 16); }
  static int P(int x, int y) { return 128 - 4 * (1 + x / 16 + y / 16); }
};

TEST(Legacydec, WritesThePicturesInDisplayOrder) {
  TempDir dir;
  const Recording rec;
  WriteBytes(dir.File("in.vek"),
             LegacyContainer(Recording::kWidth, Recording::kHeight, rec.blocks));
  const std::string summary = Capture(Tool() + " -i " + dir.File("in.vek") + " -o " +
                                      dir.File("out.y4m") + " 2>&1 >/dev/null");
  EXPECT_NE(summary.find("legacydec: 3 blocks, 4 pictures, 0 failed"), std::string::npos)
      << summary;
  const std::vector<Bytes> frames =
      Y4mFrames(ReadBytes(dir.File("out.y4m")), Recording::kWidth, Recording::kHeight);
  ASSERT_EQ(frames.size(), 4u);
  for (int y = 0; y < Recording::kHeight; ++y) {
    for (int x = 0; x < Recording::kWidth; ++x) {
      const size_t at = static_cast<size_t>(y) * Recording::kWidth + x;
      ASSERT_EQ(frames[0][at], Recording::I(x, y));
      ASSERT_EQ(frames[1][at], Recording::I(x, y));
      ASSERT_EQ(frames[2][at], (Recording::I(x, y) + Recording::P(x, y) + 1) >> 1);  // B first
      ASSERT_EQ(frames[3][at], Recording::P(x, y));
    }
  }
  // Without B pictures the block gives its anchor only.
  EXPECT_EQ(Exit(Tool() + " -i " + dir.File("in.vek") + " --b-decode 0 --quiet -f yuv -o " +
                 dir.File("out.yuv")),
            0);
  EXPECT_EQ(ReadBytes(dir.File("out.yuv")).size(),
            3u * Recording::kWidth * Recording::kHeight * 3 / 2);
}

TEST(Legacydec, FfmpegReadsTheY4mToTheSameChecksums) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const Recording rec;
  WriteBytes(dir.File("in.vek"),
             LegacyContainer(Recording::kWidth, Recording::kHeight, rec.blocks));
  ASSERT_EQ(Exit(Tool() + " -i " + dir.File("in.vek") + " --quiet -o " + dir.File("out.y4m")), 0);
  ASSERT_EQ(
      Exit(Tool() + " " + dir.File("in.vek") + " --quiet -f framemd5 -o " + dir.File("ours.md5")),
      0);
  ASSERT_EQ(Exit("ffmpeg -nostdin -v error -i " + dir.File("out.y4m") + " -f framemd5 " +
                 dir.File("ffmpeg.md5")),
            0);
  auto hashes = [](const Bytes& text) {
    std::vector<std::string> out;
    std::string line;
    for (uint8_t c : text) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
      line.clear();
    }
    return out;
  };
  const std::vector<std::string> ours = hashes(ReadBytes(dir.File("ours.md5")));
  EXPECT_EQ(ours.size(), 4u);
  EXPECT_EQ(ours, hashes(ReadBytes(dir.File("ffmpeg.md5"))));
}

TEST(Legacydec, FieldPicturesAndWatermarks) {
  TempDir dir;
  constexpr int kWidth = 32, kHeight = 352;
  Writer w(kWidth, kHeight, true);
  // Field one 132, field two a skip of it; the watermark "legacy" in the
  // parity of the first macroblocks' chroma.
  Picture i = Uniform(w, kI, Intra16(0, 256));
  i.mbs[1] = AllMbs(w, Mb{});
  Bytes wm = {'Z', 'W', 'M', 'I', 6, 0, 'l', 'e', 'g', 'a', 'c', 'y'};
  for (size_t k = 0; k < wm.size() / 4; ++k) SetParityBytes(&i.mbs[0][k], &wm[4 * k]);
  WriteBytes(dir.File("in.vek"), LegacyContainer(kWidth, kHeight, {{H264_BLOCK_I, w.Frame(i)}}));
  const std::string err = Capture(Tool() + " -i " + dir.File("in.vek") + " --watermark -o " +
                                  dir.File("out.y4m") + " 2>&1 >/dev/null");
  EXPECT_NE(err.find("legacydec: block 0 watermark 6c6567616379"), std::string::npos) << err;
  const std::vector<Bytes> frames = Y4mFrames(ReadBytes(dir.File("out.y4m")), kWidth, kHeight);
  ASSERT_EQ(frames.size(), 1u);
  // Rows 0..175 the first field, 176..351 the second, a copy of it.
  for (int y = 0; y < 176; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      ASSERT_EQ(frames[0][y * kWidth + x], frames[0][(176 + y) * kWidth + x]);
    }
  }
  EXPECT_NE(frames[0][0], frames[0][170 * kWidth]);
}

TEST(Legacydec, DamagedBlocksAndBadArguments) {
  TempDir dir;
  Recording rec;
  // The P block's payload: four zero bytes, an Exp-Golomb word too long.
  rec.blocks[1].data.clear();
  PutFrameHeader(&rec.blocks[1].data, H264_FRAME_P, 0, 0, 0, 20, 7, 4);
  rec.blocks[1].data.resize(24, 0);
  WriteBytes(dir.File("in.vek"),
             LegacyContainer(Recording::kWidth, Recording::kHeight, rec.blocks));
  const std::string err = Capture(Tool() + " -i " + dir.File("in.vek") + " -f framemd5 -o " +
                                  dir.File("out.md5") + " 2>&1 >/dev/null; echo exit $?");
  EXPECT_NE(err.find("block 1 (type 0x1003) failed (0x80000005)"), std::string::npos) << err;
  EXPECT_NE(err.find("3 blocks, 3 pictures, 1 failed"), std::string::npos) << err;
  EXPECT_NE(err.find("exit 1"), std::string::npos) << err;
  EXPECT_EQ(Exit(Tool() + " -i " + dir.File("missing.vek") + " 2>/dev/null"), 2);
  EXPECT_EQ(Exit(Tool() + " -i " + dir.File("in.vek") + " --b-decode 3 2>/dev/null"), 2);
  EXPECT_EQ(Exit(Tool() + " -i " + dir.File("in.vek") + " -f png 2>/dev/null"), 2);
  EXPECT_EQ(Exit(Tool() + " 2>/dev/null"), 2);
  EXPECT_EQ(Exit(Tool() + " --help >/dev/null"), 0);
  WriteBytes(dir.File("noise.vek"), Bytes(5000, 0x5A));
  EXPECT_EQ(Exit(Tool() + " -i " + dir.File("noise.vek") + " --quiet -o /dev/null 2>/dev/null"), 2);
  // Standard input, progress lines.
  const std::string progress = Capture("cat " + dir.File("in.vek") + " | " + Tool() +
                                       " - --progress -f framemd5 -o /dev/null 2>&1");
  EXPECT_NE(progress.find("legacydec: 3 blocks"), std::string::npos) << progress;
}

}  // namespace
}  // namespace h264legacy_test
