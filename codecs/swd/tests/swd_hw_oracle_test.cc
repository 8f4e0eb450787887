// Codes 7 and 8 on the libavcodec back end of the platform decoder: x264 and
// x265 streams without B-frames, fed as the encoders wrote them (every frame
// behind a delimiter, three-byte start codes inside a frame, one or four
// slices a picture, the multi-slice check on and off) give NV12 pictures
// equal to ffmpeg's -pix_fmt nv12, though the platform pads its rows. With
// B frames the platform holds pictures back: they come in display order,
// each with its own frame, whether the caller waits for every picture (the
// held pictures are given at each frame and the decoder goes on) or takes
// the rest at the end.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/video_judges.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "audio_codec_testing.h"
#include "swd_api.h"

namespace {

using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Access units of a stream whose every unit opens with a delimiter, the
// bytes as the encoder wrote them (three-byte start codes inside a unit).
std::vector<Bytes> SplitAtDelimiters(const Bytes& es, bool hevc) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const int type = hevc ? (es[i + 3] >> 1) & 0x3F : es[i + 3] & 0x1F;
    if (type == (hevc ? 35 : 9)) at.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < at.size(); ++k) {
    units.emplace_back(es.begin() + at[k],
                       es.begin() + (k + 1 < at.size() ? at[k + 1] : es.size()));
  }
  return units;
}

bool HasParameterSets(const Bytes& au, bool hevc) {
  for (size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    const int type = hevc ? (au[i + 3] >> 1) & 0x3F : au[i + 3] & 0x1F;
    if (type == (hevc ? 33 : 7)) return true;
  }
  return false;
}

std::vector<uint8_t> DecodeAll(const std::vector<Bytes>& units, int32_t codec, bool multi,
                               int* errors) {
  void* h = nullptr;
  EXPECT_EQ(SWD_CreateHandle(&h, codec, 0), SWD_OK);
  EXPECT_EQ(SWD_SetCheckMultiSliceFlag(h, multi ? 1 : 0), SWD_OK);
  tagSWDInitParam p{};
  p.thread_count = 1;
  p.width = 176;
  p.height = 144;
  p.error_callback = [](tagSWDDecodeErrorInfor*, void* user) { ++*static_cast<int*>(user); };
  p.user = errors;
  EXPECT_EQ(SWD_InitDecoder(h, &p, 0), SWD_OK);
  std::vector<uint8_t> out;
  for (Bytes au : units) {
    tagSWDDecodeParam f{};
    f.frame_type = HasParameterSets(au, codec == SWD_CODEC_HW_H265) ? SWD_FRAME_I : SWD_FRAME_P;
    f.data = au.data();
    f.length = static_cast<uint32_t>(au.size());
    tagVDecodeOutInfor o{};
    EXPECT_EQ(SWD_DecodeFrame(h, &f, &o), SWD_OK);
    if (o.picture != nullptr) {
      out.insert(out.end(), o.picture, o.picture + o.picture_length);
      SWD_ReturnYUVBuf(h, o.picture);
    }
  }
  EXPECT_EQ(SWD_DestroyHandle(h), SWD_OK);
  return out;
}

// The slice type of an H.264 access unit's first slice: SWD_FRAME_B, _P or _I.
int32_t H264FrameType(const Bytes& au) {
  for (size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    const int type = au[i + 3] & 0x1F;
    if (type != 1 && type != 5) continue;
    size_t bit = (i + 4) * 8;
    auto read = [&]() {
      int zeros = 0;
      while (bit < au.size() * 8 && ((au[bit / 8] >> (7 - bit % 8)) & 1) == 0) ++zeros, ++bit;
      ++bit;
      uint32_t v = 0;
      for (int k = 0; k < zeros && bit < au.size() * 8; ++k, ++bit) {
        v = v << 1 | ((au[bit / 8] >> (7 - bit % 8)) & 1);
      }
      return (1u << zeros) - 1 + v;
    };
    read();  // first_mb_in_slice
    const uint32_t slice_type = read() % 5;
    return slice_type == 1 ? SWD_FRAME_B : slice_type == 0 ? SWD_FRAME_P : SWD_FRAME_I;
  }
  return SWD_FRAME_P;
}

TEST(SwdHardwareOracle, HeldBackPicturesComeInDisplayOrder) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  const std::string mkv = dir.File("b.mkv"), es = dir.File("b.264"), yuv = dir.File("b.nv12");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 14 -c:v libx264 -bf 3 -g 7 -x264-params aud=1:b-pyramid=normal " +
                       mkv),
            0);
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + mkv +
                       " -c copy -bsf:v h264_mp4toannexb -f h264 " + es),
            0);
  ASSERT_EQ(
      RunCommand("ffmpeg -nostdin -v error -y -i " + es + " -f rawvideo -pix_fmt nv12 " + yuv), 0);
  const std::vector<uint8_t> reference = ReadBytes(yuv);
  // The container's presentation stamps, in decoding order.
  std::vector<int32_t> stamps;
  {
    const std::string list = qv_testing::Capture(
        "ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + mkv);
    size_t at = 0;
    while (at < list.size()) {
      const size_t end = list.find('\n', at);
      stamps.push_back(atoi(list.substr(at, end - at).c_str()));
      at = end == std::string::npos ? list.size() : end + 1;
    }
  }
  const std::vector<Bytes> units = SplitAtDelimiters(ReadBytes(es), false);
  ASSERT_EQ(units.size(), 14u);
  ASSERT_EQ(stamps.size(), units.size());
  setenv("QV_HW_VIDEO_DECODER", "libavcodec", 1);
  for (int32_t wait : {0, -1}) {
    SCOPED_TRACE(wait);
    void* h = nullptr;
    ASSERT_EQ(SWD_CreateHandle(&h, SWD_CODEC_HW_H264, 0), SWD_OK);
    tagSWDInitParam p{};
    p.thread_count = 1;
    p.width = 176;
    p.height = 144;
    p.picture_count = 8;
    int errors = 0;
    p.error_callback = [](tagSWDDecodeErrorInfor*, void* user) { ++*static_cast<int*>(user); };
    p.user = &errors;
    // The probe of the first I-frame, as callers make it.
    Bytes first = units[0];
    tagSWDDecodeParam q{};
    q.frame_type = SWD_FRAME_I;
    q.data = first.data();
    q.length = static_cast<uint32_t>(first.size());
    tagSWDVideoInfor info{};
    ASSERT_EQ(SWD_CheckSpecData(h, &q, &info), SWD_OK);
    EXPECT_EQ(info.width, 176u);
    EXPECT_EQ(info.height, 144u);
    ASSERT_EQ(SWD_InitDecoder(h, &p, 0), SWD_OK);
    std::vector<uint8_t> out;
    auto take = [&](const tagVDecodeOutInfor& o) {
      if (o.picture == nullptr) return false;
      out.insert(out.end(), o.picture, o.picture + o.picture_length);
      SWD_ReturnYUVBuf(h, o.picture);
      return true;
    };
    for (size_t i = 0; i < units.size(); ++i) {
      Bytes au = units[i];
      tagSWDDecodeParam f{};
      f.frame_type = HasParameterSets(au, false) ? SWD_FRAME_I : H264FrameType(au);
      f.data = au.data();
      f.length = static_cast<uint32_t>(au.size());
      f.time_stamp = stamps[i];
      f.frame_number = static_cast<uint32_t>(i);
      f.wait_time = wait;
      tagVDecodeOutInfor o{};
      ASSERT_EQ(SWD_DecodeFrame(h, &f, &o), SWD_OK);
      take(o);
    }
    EXPECT_EQ(SWD_OperateDecodeThreads(h), SWD_OK);
    for (;;) {
      tagVDecodeOutInfor o{};
      SWD_DecodeFrame(h, nullptr, &o);
      if (take(o)) continue;
      tagVDecodeOutInfor rest{};
      rest.picture_length = -1;
      SWD_DecodeFrame(h, nullptr, &rest);
      if (!take(rest)) break;
    }
    EXPECT_EQ(errors, 0);
    ASSERT_EQ(out.size(), reference.size());
    EXPECT_TRUE(out == reference);
    EXPECT_EQ(SWD_DestroyHandle(h), SWD_OK);
  }
  unsetenv("QV_HW_VIDEO_DECODER");
}

TEST(SwdHardwareOracle, LibavcodecBackEndGivesFfmpegsNv12) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("x264");
  TempDir dir;
  const std::string src = dir.File("src.y4m");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 10 -pix_fmt yuv420p " +
                       src),
            0);
  struct Case {
    const char* name;
    int32_t codec;
    std::string make;  // writes OUT
  };
  const Case cases[] = {
      {"x264", SWD_CODEC_HW_H264,
       "x264 --quiet --no-progress --bframes 0 --aud --qp 28 -o OUT " + src},
      {"x264 4 slices", SWD_CODEC_HW_H264,
       "x264 --quiet --no-progress --bframes 0 --aud --slices 4 --qp 28 -o OUT " + src},
      {"x265", SWD_CODEC_HW_H265,
       "ffmpeg -nostdin -v error -y -i " + src +
           " -c:v libx265 -x265-params log-level=0:bframes=0:aud=1:qp=30 -f hevc OUT"},
      {"x265 4 slices", SWD_CODEC_HW_H265,
       "ffmpeg -nostdin -v error -y -i " + src +
           " -c:v libx265 -x265-params log-level=0:bframes=0:aud=1:slices=4:qp=30 -f hevc OUT"},
  };
  setenv("QV_HW_VIDEO_DECODER", "libavcodec", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string es = dir.File("clip.es"), yuv = dir.File("clip.nv12");
    std::string make = c.make;
    make.replace(make.find("OUT"), 3, es);
    ASSERT_EQ(RunCommand(make), 0);
    ASSERT_EQ(
        RunCommand("ffmpeg -nostdin -v error -y -i " + es + " -f rawvideo -pix_fmt nv12 " + yuv),
        0);
    const std::vector<uint8_t> reference = ReadBytes(yuv);
    const std::vector<Bytes> units = SplitAtDelimiters(ReadBytes(es), c.codec == SWD_CODEC_HW_H265);
    ASSERT_EQ(units.size(), 10u);
    for (bool multi : {false, true}) {
      SCOPED_TRACE(multi);
      int errors = 0;
      const std::vector<uint8_t> ours = DecodeAll(units, c.codec, multi, &errors);
      EXPECT_EQ(errors, 0);
      ASSERT_EQ(ours.size(), reference.size());
      EXPECT_TRUE(ours == reference);
    }
  }
  // Without a hardware decoder the I-frame reaches the error callback (the
  // player then moves to code 5), and the P-frames after it wait for the
  // next I-frame.
  setenv("QV_HW_VIDEO_DECODER", "unavailable", 1);
  int errors = 0;
  const std::vector<uint8_t> none = DecodeAll(
      SplitAtDelimiters(ReadBytes(dir.File("clip.es")), true), SWD_CODEC_HW_H265, false, &errors);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(errors, 1);
  unsetenv("QV_HW_VIDEO_DECODER");
}

}  // namespace
