// HWD_* with FFmpeg's decoders behind the platform stand-in, judged by
// ffmpeg: x264 streams without B frames (one slice, four slices, delimiters)
// and an x265 one, fed access unit by access unit as the encoders wrote them
// (three-byte start codes inside a unit), give NV12 pictures equal to
// ffmpeg's, in order, every one of them; pictures handed on without a copy
// keep their bytes after the decoder is gone.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hwd_api.h"
#include "hwd_test_util.h"
#include "platform/pixel_buffer.h"
#include "system_log.h"
#include "vt_decoder.h"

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

// An x264 stream of `frames` 176x144 test pictures made with `options`, and ffmpeg's NV12
// decode of it.
bool MakeX264(const qv_testing::ScratchDir& dir, int frames, const std::string& options, Bytes* es,
              Bytes* nv12) {
  const std::string y4m = dir.File("x.y4m"), out = dir.File("x.264"), ref = dir.File("x.nv12");
  if (qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                           "testsrc2=size=176x144:rate=25 -frames:v " +
                           std::to_string(frames) + " " + y4m)
              .status != 0 ||
      qv_testing::RunShell("x264 --quiet --no-progress " + options + " -o " + out + " " + y4m)
              .status != 0 ||
      qv_testing::RunShell("ffmpeg -nostdin -v error -y -i " + out + " -f rawvideo -pix_fmt nv12 " +
                           ref)
              .status != 0) {
    return false;
  }
  *es = ReadAll(out);
  *nv12 = ReadAll(ref);
  return true;
}

// Every picture of the access units through one handle, fetched as they come.
Bytes DecodeThroughHwd(const std::vector<std::pair<Bytes, bool>>& units, bool hevc, uint32_t w,
                       uint32_t h, int* pictures) {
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
  for (const auto& [au, key] : units) {
    HWDEncodedVideoFrame f{
        const_cast<uint8_t*>(au.data()), static_cast<uint32_t>(au.size()), w, h, tag++, nullptr,
        key ? 0x1001u : 0x1003u};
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

Bytes DecodeThroughHwd(const Bytes& es, bool hevc, uint32_t w, uint32_t h, int* pictures) {
  return DecodeThroughHwd(AccessUnits(es, hevc), hevc, w, h, pictures);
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

// A stream that announces reordering (x264 with B frames): the frames before its first B frame,
// the key frame and the P frame after it, each give their own picture at once, as the platform
// decoder without temporal processing does, although FFmpeg's decoder would hold them back for
// the B frames to come. Judged by ffmpeg's decode of the whole stream (the P frame is shown
// after the two B frames).
TEST(HwdOracle, FramesBeforeTheFirstBFrameGiveTheirPicturesAtOnce) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("x264");
  qv::hwd::SetSystemLogHookForTest([](const std::string&) {});
  qv_testing::ScratchDir dir;
  Bytes es, reference;
  ASSERT_TRUE(MakeX264(dir, 12, "--bframes 2 --b-adapt 0 --keyint 12", &es, &reference));
  const size_t picture = 176 * 144 * 3 / 2;
  ASSERT_EQ(reference.size(), 12 * picture);
  std::vector<std::pair<Bytes, bool>> units = AccessUnits(es, false);
  ASSERT_GE(units.size(), 2u);
  units.resize(2);  // decode order I0 P3 B1 B2 ...
  setenv("QV_HW_VIDEO_DECODER", "libavcodec", 1);
  int pictures = 0;
  const Bytes ours = DecodeThroughHwd(units, false, 176, 144, &pictures);  // no error reported
  unsetenv("QV_HW_VIDEO_DECODER");
  qv::hwd::SetSystemLogHookForTest(nullptr);
  EXPECT_EQ(pictures, 2);
  ASSERT_EQ(ours.size(), 2 * picture);
  EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + picture, reference.begin()));
  EXPECT_TRUE(std::equal(ours.begin() + picture, ours.end(), reference.begin() + 3 * picture));
}

// The unit with every three-byte start code widened to four bytes (as HWD_DecodeFrame does on
// its way into a slot).
Bytes Widened(const Bytes& au) {
  Bytes out;
  for (size_t i = 0; i < au.size(); ++i) {
    if (i + 2 < au.size() && au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 &&
        (i == 0 || au[i - 1] != 0)) {
      out.push_back(0);
    }
    out.push_back(au[i]);
  }
  return out;
}

// Keeps every picture the platform decoder hands on in its own buffer.
struct Keeper : qv::hwd::VideoDecoderCallbackProtocol {
  std::mutex mutex;
  std::vector<std::shared_ptr<platform::PixelBuffer>> kept;
  int drops = 0;
  void DidReceiveDecodedFrame(const std::shared_ptr<qv::hwd::RawVideoFrame>& f) override {
    std::lock_guard<std::mutex> l(mutex);
    kept.push_back(f->pixel_buffer);
  }
  void DidReceiveDecodedFrame(const std::shared_ptr<qv::hwd::RawVideoFrame>&,
                              platform::PixelBuffer*) override {}
  void DidDropVideoFrame(const std::shared_ptr<qv::hwd::RawVideoFrame>&) override {
    std::lock_guard<std::mutex> l(mutex);
    ++drops;
  }
  size_t ends() {
    std::lock_guard<std::mutex> l(mutex);
    return kept.size() + static_cast<size_t>(drops);
  }
};

// Pictures handed on in the platform decoder's own buffers (no copy into a slot) stay as they
// were decoded while the decoder goes on with later frames and after it is gone: the decoder's
// picture memory they show is held as long as they are.
TEST(HwdOracle, PicturesHandedOnOutliveTheDecoder) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("x264");
  qv::hwd::SetSystemLogHookForTest([](const std::string&) {});
  qv_testing::ScratchDir dir;
  Bytes stream, reference;
  ASSERT_TRUE(MakeX264(dir, 30, "--bframes 0 --keyint 12", &stream, &reference));
  setenv("QV_HW_VIDEO_DECODER", "libavcodec", 1);
  Keeper keeper;
  std::vector<std::unique_ptr<qv::hwd::HWDDataNode>> slots;
  {
    qv::hwd::HardwareVideoDecoder decoder(false);
    qv::hwd::VideoDecodeSettings s;
    s.codec_type = qv::hwd::kVideoCodecTypeDecoder;
    s.codec_format = qv::hwd::kVideoFormatH264;
    s.copy = 0;
    s.width = 176;
    s.height = 144;
    ASSERT_EQ(decoder.InitDecode(s), qv::hwd::kDecoderOk);
    decoder.RegisterDecoderCallBack(&keeper);
    for (auto& [au, key] : AccessUnits(stream, false)) {
      // Each frame has its own slot: the session reads the bytes until the frame's report.
      auto slot = std::make_unique<qv::hwd::HWDDataNode>();
      const Bytes wide = Widened(au);
      slot->input = static_cast<uint8_t*>(malloc(wide.size()));
      ASSERT_NE(slot->input, nullptr);
      memcpy(slot->input, wide.data(), wide.size());
      slot->input_length = slot->input_capacity = static_cast<uint32_t>(wide.size());
      slot->buffer = static_cast<uint8_t*>(malloc(1));
      slot->width = 176;
      slot->height = 144;
      slot->tag = slots.size();
      slot->frame_type = key ? qv::hwd::kKeyFrameType : 0x1003;
      ASSERT_TRUE(
          qv::hwd::testing::WaitFor([&] { return decoder.FramesInFlight() < qv::hwd::kRingSize; }));
      ASSERT_EQ(decoder.Decode(slot.get()), qv::hwd::kDecoderOk) << slots.size();
      slots.push_back(std::move(slot));
    }
    ASSERT_TRUE(qv::hwd::testing::WaitFor([&] { return keeper.ends() == slots.size(); }));
    decoder.Release();
  }
  EXPECT_EQ(keeper.drops, 0);
  ASSERT_EQ(keeper.kept.size(), 30u);
  Bytes ours;
  for (const auto& pb : keeper.kept) {
    ASSERT_NE(pb, nullptr);
    ASSERT_EQ(pb->Lock(platform::kPixelBufferLockReadOnly), 0);
    for (size_t p = 0; p < 2; ++p) {
      const size_t row = static_cast<size_t>(pb->PlaneWidth(p)) * (p + 1);
      for (int32_t y = 0; y < pb->PlaneHeight(p); ++y) {
        const uint8_t* r = pb->BaseAddress(p) + y * pb->BytesPerRow(p);
        ours.insert(ours.end(), r, r + row);
      }
    }
    pb->Unlock(platform::kPixelBufferLockReadOnly);
  }
  ASSERT_EQ(ours.size(), reference.size());
  EXPECT_TRUE(ours == reference);
  unsetenv("QV_HW_VIDEO_DECODER");
  qv::hwd::SetSystemLogHookForTest(nullptr);
}

}  // namespace
