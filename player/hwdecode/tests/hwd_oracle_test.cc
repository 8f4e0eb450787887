// HWD_* with FFmpeg's decoders behind the platform stand-in, judged by
// ffmpeg: x264 streams without B frames (one slice, four slices, delimiters)
// and an x265 one, fed access unit by access unit as the encoders wrote them
// (three-byte start codes inside a unit), give NV12 pictures equal to
// ffmpeg's, in order, every one of them.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "hwd_api.h"
#include "hwd_test_util.h"
#include "system_log.h"

namespace {

using qv::hwd::testing::Bytes;

struct Unit {
  size_t at;  // the start code's first byte
  int type;
  uint8_t first;  // the byte after the NAL header
};

std::vector<Unit> Units(const Bytes& es, bool hevc) {
  std::vector<Unit> out;
  for (size_t i = 0; i + 5 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const size_t start = i > 0 && es[i - 1] == 0 ? i - 1 : i;
    const int type = hevc ? (es[i + 3] >> 1) & 0x3F : es[i + 3] & 0x1F;
    out.push_back({start, type, es[i + (hevc ? 5 : 4)]});
    i += 3;
  }
  return out;
}

// Access units: a new one opens at a delimiter or parameter set or SEI after
// a slice, or at a slice that starts a picture after a slice.
std::vector<std::pair<Bytes, bool>> AccessUnits(const Bytes& es, bool hevc) {
  std::vector<std::pair<Bytes, bool>> aus;
  const std::vector<Unit> units = Units(es, hevc);
  size_t open = 0;
  bool slice = false, key = false;
  for (size_t k = 0; k < units.size(); ++k) {
    const Unit& u = units[k];
    const bool is_slice = hevc ? u.type < 32 : (u.type == 1 || u.type == 5);
    const bool first_slice = is_slice && (u.first & 0x80) != 0;
    const bool opener = hevc ? (u.type >= 32 && u.type <= 39) : (u.type >= 6 && u.type <= 9);
    if (slice && (opener || first_slice)) {
      aus.push_back({Bytes(es.begin() + open, es.begin() + u.at), key});
      open = u.at;
      slice = key = false;
    }
    slice |= is_slice;
    key |= hevc ? (u.type == 19 || u.type == 20) : u.type == 5;
  }
  if (slice) aus.push_back({Bytes(es.begin() + open, es.end()), key});
  return aus;
}

Bytes ReadAll(const std::string& path) {
  const std::string s = qv_testing::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// Every picture of `es` through one handle, fetched as they come.
Bytes DecodeThroughHwd(const Bytes& es, bool hevc, uint32_t w, uint32_t h, int* pictures) {
  void* handle = nullptr;
  EXPECT_EQ(HWD_CreateHandle(&handle, 0), 0u);
  HWDVideoDecodeSettings s{hevc ? HWD_CODEC_H265 : HWD_CODEC_H264, HWD_RAW_NV12, w, h, 6, 0};
  EXPECT_EQ(HWD_InitDecoder(handle, &s), 0u);
  int errors = 0;
  HWD_RegisterDecodeErrorCallback(
      handle, [](HWDDecodeErrorInfo*, void* u) { ++*static_cast<int*>(u); }, &errors);
  Bytes out;
  uint64_t next_tag = 0;
  auto fetch = [&] {
    std::shared_ptr<HWDDecodedVideoFrame> pic;
    const uint32_t r = HWD_FetchDecodedFrame(handle, &pic);
    if (r != 0) return r;
    EXPECT_EQ(pic->tag, next_tag++);
    out.insert(out.end(), pic->data, pic->data + pic->length);
    EXPECT_EQ(HWD_ReturnDecodedFrame(handle, pic), 0u);
    ++*pictures;
    return 0u;
  };
  uint64_t tag = 0;
  for (auto& [au, key] : AccessUnits(es, hevc)) {
    HWDEncodedVideoFrame f{au.data(), static_cast<uint32_t>(au.size()), w, h, tag++,
                           nullptr,   key ? 0x1001u : 0x1003u};
    uint32_t r;
    while ((r = HWD_DecodeFrame(handle, &f)) == HWD_ERR_NO_SLOT) fetch();
    EXPECT_EQ(r, 0u) << tag;
    fetch();
  }
  EXPECT_TRUE(qv::hwd::testing::WaitFor([&] { return fetch() == HWD_ERR_EMPTY; }));
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(HWD_DestroyHandle(handle), 0u);
  return out;
}

TEST(HwdOracle, EncoderStreamsGiveFfmpegsPictures) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("x264");
  qv::hwd::SetSystemLogHookForTest([](const std::string&) {});
  qv_testing::ScratchDir dir;
  const std::string y4m = dir.File("src.y4m");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                                 "testsrc2=size=176x144:rate=25 -frames:v 30 " +
                                 y4m)
                .status,
            0);
  struct Case {
    const char* name;
    std::string make;
    bool hevc;
  } cases[] = {
      {"x264", "x264 --quiet --no-progress --bframes 0 --keyint 12 -o OUT " + y4m, false},
      {"x264 slices", "x264 --quiet --no-progress --bframes 0 --keyint 12 --slices 4 -o OUT " + y4m,
       false},
      {"x264 aud", "x264 --quiet --no-progress --bframes 0 --keyint 12 --aud -o OUT " + y4m, false},
      {"x265",
       "ffmpeg -nostdin -v error -y -i " + y4m +
           " -c:v libx265 -x265-params bframes=0:keyint=12:log-level=none -f hevc OUT",
       true},
  };
  setenv("QV_HW_VIDEO_DECODER", "libavcodec", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string es = dir.File("s.es"), nv12 = dir.File("s.nv12");
    std::string make = c.make;
    make.replace(make.find("OUT"), 3, es);
    ASSERT_EQ(qv_testing::RunShell(make).status, 0);
    ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -i " + es +
                                   " -f rawvideo -pix_fmt nv12 " + nv12)
                  .status,
              0);
    const Bytes reference = ReadAll(nv12);
    int pictures = 0;
    const Bytes ours = DecodeThroughHwd(ReadAll(es), c.hevc, 176, 144, &pictures);
    EXPECT_EQ(pictures, 30);
    ASSERT_EQ(ours.size(), reference.size());
    EXPECT_TRUE(ours == reference);
  }
  unsetenv("QV_HW_VIDEO_DECODER");
  qv::hwd::SetSystemLogHookForTest(nullptr);
}

}  // namespace
