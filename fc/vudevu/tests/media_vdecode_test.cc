#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fc/vudevu/vdecode/media_vdecode_seam.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "vudevu_media_extractor.h"
#include "vudevu_result.h"
#include "vudevu_vdecode.h"

namespace {

using namespace VudevU;

// Keeps every picture as I420 bytes (the front's pictures are Y, V, U).
class Collector : public CVDecodeListener {
 public:
  void OnDecErrorDetect(int) override { ++errors; }
  void OnDecEndDetct() override {}
  void OnDecodedDataOutput(_VDECODE_OUTPUT_INFO_* out, _PACKET_INFO_* packet) override {
    const _DECODEDDATA_INFO_& d = out->stData[0];
    EXPECT_EQ(out->nCount, 1u);
    EXPECT_EQ(d.nDataType, 3u);
    if (packet == nullptr) ++drained;
    width = d.nWidth;
    height = d.nHeight;
    length = d.nDataLen;
    const size_t y = size_t{d.nWidth} * d.nHeight, c = y / 4;
    ASSERT_EQ(d.nDataLen, y + 2 * c);
    yuv.append(reinterpret_cast<char*>(d.pData), y);
    yuv.append(reinterpret_cast<char*>(d.pData) + y + c, c);  // U
    yuv.append(reinterpret_cast<char*>(d.pData) + y, c);      // V
    last_bytes.assign(reinterpret_cast<char*>(d.pData), d.nDataLen);
    ++pictures;
  }
  std::string yuv, last_bytes;  // last_bytes: the last picture as handed out
  int pictures = 0, drained = 0, errors = 0;
  uint32_t width = 0, height = 0, length = 0;
};

_PACKET_INFO_ VideoPacket(uint32_t codec, uint32_t type, uint16_t w, uint16_t h, float rate) {
  static unsigned char bytes[16] = {0, 0, 0, 1, 0x65};
  _PACKET_INFO_ p{};
  p.nCodec = codec;
  p.pData = bytes;
  p.nDataLen = sizeof bytes;
  p.stVideo.nFrameType = type;
  p.stVideo.nWidth = w;
  p.stVideo.nHeight = h;
  p.stVideo.fFrameRate = rate;
  return p;
}

TEST(MediaVDecode, FrontChecksAndThreadChoice) {
  EXPECT_EQ(MediaVDecode_DecodeFrame(nullptr, nullptr, nullptr), MX_E_PARAMETER);
  EXPECT_EQ(MediaVDecode_GetVersion(nullptr), MX_E_PARAMETER);
  void* d = MediaVDecode_New();
  ASSERT_NE(d, nullptr);
  _VDECODE_OUTPUT_INFO_ out{};
  EXPECT_EQ(MediaVDecode_SetDecodeERC(d, 1), MX_E_MEMORY);  // no decoder yet
  EXPECT_EQ(MediaVDecode_ResetModule(d), 0);
  EXPECT_EQ(MediaVDecode_GetVersion(d), MX_E_SUPPORT);
  int info = 0;
  EXPECT_EQ(MediaVDecode_GetCodecInfo(d, &info), MX_E_SUPPORT);
  EXPECT_EQ(MediaVDecode_GetCodecInfo(d, nullptr), MX_E_PARAMETER);
  _VDECODE_CONFIGPARA_ bad{};
  bad.nErrorConceal = 5;
  EXPECT_EQ(MediaVDecode_SetConfig(d, &bad), MX_E_PARAMETER);
  bad = {};
  bad.nThreadNum = 2;  // no listener
  EXPECT_EQ(MediaVDecode_SetConfig(d, &bad), MX_E_PARAMETER);
  bad.nThreadNum = 9;
  EXPECT_EQ(MediaVDecode_SetConfig(d, &bad), MX_E_PARAMETER);

  _PACKET_INFO_ p = VideoPacket(0x100, 0x1003, 1920, 1080, 30);
  EXPECT_EQ(MediaVDecode_DecodeFrame(d, &p, &out), MX_E_NEEDMORE);  // P before any I
  EXPECT_EQ(MediaVDecode_SetDecodeERC(d, 1), MX_E_MEMORY);          // and still no decoder
  p = VideoPacket(7, 0x1001, 1920, 1080, 30);
  EXPECT_EQ(MediaVDecode_DecodeFrame(d, &p, &out), MX_E_SUPPORT);
  MediaVDecode_Delete(d);

  // Automatic threads from the pixel rate: two or more need a listener, so
  // without one the choice shows as -10006.
  struct Case {
    uint16_t w, h;
    float rate;
    bool several;
  } cases[] = {{1920, 1080, 30, false},  // 62,208,000
               {1920, 1080, 60, true},   // 124,416,000
               {3840, 2160, 0, true},    // 8,294,400 pixels
               {1280, 720, 0, false}};
  for (const Case& c : cases) {
    void* f = MediaVDecode_New();
    _VDECODE_CONFIGPARA_ config{};
    ASSERT_EQ(MediaVDecode_SetConfig(f, &config), 0);
    _PACKET_INFO_ i = VideoPacket(0x100, 0x1001, c.w, c.h, c.rate);
    const int r = MediaVDecode_DecodeFrame(f, &i, &out);
    if (c.several) {
      EXPECT_EQ(r, MX_E_OUTPUT) << c.w << "x" << c.h << "@" << c.rate;
    } else {
      EXPECT_NE(r, MX_E_OUTPUT) << c.w << "x" << c.h << "@" << c.rate;
      EXPECT_EQ(MediaVDecode_SetDecodeERC(f, 5), MX_E_PARAMETER);  // a decoder exists now
      EXPECT_EQ(MediaVDecode_SetDecodeERC(f, 2), 0);
    }
    MediaVDecode_Delete(f);
  }

  // The platform slot refuses every frame.
  void* s = MediaVDecode_New();
  _VDECODE_CONFIGPARA_ sdk{};
  sdk.nDecoderKind = 1;
  ASSERT_EQ(MediaVDecode_SetConfig(s, &sdk), 0);
  _PACKET_INFO_ i = VideoPacket(0x100, 0x1001, 640, 480, 25);
  EXPECT_EQ(MediaVDecode_DecodeFrame(s, &i, &out), MX_E_SUPPORT);
  MediaVDecode_Delete(s);
}

std::string Md5Column(const std::string& framemd5) {
  std::string out;
  size_t at = 0;
  while (at < framemd5.size()) {
    size_t end = framemd5.find('\n', at);
    if (end == std::string::npos) end = framemd5.size();
    const std::string line = framemd5.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    out += line.substr(line.rfind(',') + 1) + "\n";
  }
  return out;
}

struct Decoded {
  Collector pictures;
  int last = 0;
  uint32_t first_capacity = 0;  // the output buffer after the first packet
  uint32_t b_capacity = 0;      // and after the first B frame
  int before_reset = 0;         // pictures out before a reset
};

// Every packet of the file's video track through the front, then the drain.
// With `reset_after` packets, the front is reset there (a seek) and the file
// fed again from its start.
void DecodeFile(const std::string& path, uint32_t crop, Decoded* got, int reset_after = -1,
                uint32_t threads = 0) {
  void* d = MediaVDecode_New();
  _VDECODE_CONFIGPARA_ config{};
  config.nCropOutput = crop;
  config.nThreadNum = threads;
  config.pListener = &got->pictures;
  ASSERT_EQ(MediaVDecode_SetConfig(d, &config), 0);
  _VDECODE_OUTPUT_INFO_ out{};
  uint32_t codec = 0x100;
  for (int pass = reset_after < 0 ? 1 : 0; pass < 2; ++pass) {
    void* me = MediaExtractor_New(nullptr);
    ASSERT_NE(me, nullptr);
    ASSERT_EQ(MediaExtractor_SetFileSource(me, path.c_str(), 0), 0);
    int packets = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      _PACKET_INFO_ p{};
      const int r = MediaExtractor_GetOnePacket(me, &p);
      if (r == MX_E_NODATA) break;
      if (r != 0 || p.pData == nullptr || (p.nCodec != 0x100 && p.nCodec != 5)) continue;
      codec = p.nCodec;
      if (pass == 0 && packets++ == reset_after) break;
      EXPECT_EQ(MediaVDecode_DecodeFrame(d, &p, &out), 0);
      if (got->first_capacity == 0) got->first_capacity = MediaVDecodeBufferCapacity(d);
      if (got->b_capacity == 0 && p.stVideo.nFrameType == 0x1008) {
        got->b_capacity = MediaVDecodeBufferCapacity(d);
      }
    }
    MediaExtractor_Delete(me);
    if (pass == 0) {
      got->before_reset = got->pictures.pictures;
      EXPECT_EQ(MediaVDecode_ResetModule(d), 0);
    }
  }
  const int before = got->pictures.pictures;
  _PACKET_INFO_ end{};
  end.nCodec = codec;
  got->last = MediaVDecode_DecodeFrame(d, &end, &out);
  EXPECT_EQ(got->pictures.drained, got->pictures.pictures - before);
  // The record of the call holds the last picture, still valid after it.
  const _DECODEDDATA_INFO_& last = out.stData[0];
  if (last.pData != nullptr) {
    EXPECT_EQ(last.nDataLen, got->pictures.length);
    EXPECT_EQ(got->pictures.last_bytes,
              std::string(reinterpret_cast<char*>(last.pData), last.nDataLen));
  }
  MediaVDecode_Delete(d);
}

// x264 streams with B pictures, one of them 1080p (coded 1088 rows, cropped),
// and an x265 stream with B pictures:
// the pictures the listener gets are those of ffmpeg's decode, in order. The
// decode manager leaves non-reference B pictures unfiltered, as ffmpeg does
// with -skip_loop_filter noref.
TEST(MediaVDecode, PicturesMatchFfmpegFramemd5) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  struct Case {
    const char* size;
    int frames;
    uint32_t width, height;
    const char* codec;
    const char* reference;  // ffmpeg's decoding options
    uint32_t crop = 1;
    int reset_after = -1;  // packets before a reset and a second pass
    uint32_t threads = 0;
  } cases[] = {
      {"352x288", 30, 352, 288, "libx264 -preset veryfast -bf 2", "-skip_loop_filter noref"},
      {"1920x1080", 6, 1920, 1080, "libx264 -preset veryfast -bf 2", "-skip_loop_filter noref"},
      // The H.265 decoder filters every picture.
      {"352x288", 30, 352, 288, "libx265 -preset veryfast -x265-params log-level=none:bframes=2",
       ""},
      // Uncut pictures leave without a copy; a reset mid-stream (a seek) while
      // one is out, then the whole stream again.
      {"352x288", 30, 352, 288, "libx264 -preset veryfast -bf 3", "-skip_loop_filter noref", 0, 17},
      // The same while decoder threads work between the calls.
      {"352x288", 30, 352, 288, "libx264 -preset veryfast -bf 3", "-skip_loop_filter noref", 0, 17,
       4}};
  for (const Case& c : cases) {
    const std::string ts = dir.File(std::string(c.size) + ".ts");
    ASSERT_EQ(
        qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::string(c.size) +
                             ":rate=25 -frames:v " + std::to_string(c.frames) + " -c:v " + c.codec +
                             " -g 12 '" + ts + "'")
            .status,
        0);
    Decoded got;
    DecodeFile(ts, c.crop, &got, c.reset_after, c.threads);
    EXPECT_EQ(got.last, 0);
    if (c.reset_after >= 0) {
      EXPECT_GT(got.before_reset, 0);
    }
    ASSERT_EQ(got.pictures.pictures, got.before_reset + c.frames) << c.size;
    EXPECT_EQ(got.pictures.width, c.width);
    EXPECT_EQ(got.pictures.height, c.height);
    EXPECT_GT(got.pictures.drained, 0);
    if (c.height == 1080) {
      EXPECT_EQ(got.pictures.length, 3110400u);
      // 1.5 and then, once a B frame was seen, 4.5 times 1920 x 1088.
      EXPECT_EQ(got.first_capacity, 3133440u);
      EXPECT_EQ(got.b_capacity, 9400320u);
    }
    const std::string ours = dir.File("ours.yuv");
    ASSERT_TRUE(qv_testing::WriteFile(ours, got.pictures.yuv));
    const auto mine =
        qv_testing::RunShell("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s " +
                             std::string(c.size) + " -i '" + ours + "' -f framemd5 -");
    const auto ref = qv_testing::RunShell("ffmpeg -v error " + std::string(c.reference) + " -i '" +
                                          ts + "' -map 0:v -pix_fmt yuv420p -f framemd5 -");
    ASSERT_EQ(ref.status, 0);
    // Before a reset, the first pictures of the stream.
    const std::string all = Md5Column(ref.out);
    size_t head = 0;
    for (int i = 0; i < got.before_reset; ++i) head = all.find('\n', head) + 1;
    EXPECT_EQ(Md5Column(mine.out), all.substr(0, head) + all) << c.size << " " << c.codec;
  }
}

}  // namespace
