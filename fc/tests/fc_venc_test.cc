/*
 * Creates video encoders through FC_CreateVideoEncoder by capability, feeds them synthetic
 * pictures and checks default settings, return codes and encoded output. Picture makes the bytes
 * and Info wraps them in a record that only borrows them, so the vector has to outlive each
 * EncodeFrame call that uses it. The OpenH264 test depends on the shared library and on the ffmpeg
 * program, and the hardware test expects exact bytes from a small fake module. The tests delete
 * the encoders they receive.
 */
#include "fc_venc.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using namespace VudevU;

// The size is that of 4:2:0 video, one byte per pixel plus half as much again: 320 x 240 gives
// 115200 bytes. Values wrap modulo 256, and t shifts the whole pattern by 4, so consecutive
// pictures differ.
std::vector<uint8_t> Picture(uint32_t w, uint32_t h, int t) {
  std::vector<uint8_t> v(size_t{w} * h * 3 / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i % w) * 3 + (i / w) + t * 4);
  return v;
}

// The record points into p, so p must neither be resized nor destroyed while d is in use. The
// default type 4 is the picture format the software tests pass at creation.
_DECODEDDATA_INFO_ Info(std::vector<uint8_t>& p, uint32_t w, uint32_t h, uint32_t type = 4) {
  _DECODEDDATA_INFO_ d{};
  d.nDataType = type;
  d.pData = p.data();
  d.nDataLen = static_cast<uint32_t>(p.size());
  d.nWidth = w;
  d.nHeight = h;
  return d;
}

TEST(VideoEncoderWrappers, DefaultsByCapability) {
  const FC_VENC_TARGET t{0x100, 1920, 1080, 25, 2048};
  // With 0 as the last argument the GOP falls back to the frame rate, 25 here. The bit rate 2048
  // lands in a different slot for each capability: option 4 for OpenH264, 0 for software and 1 for
  // the second hardware kind.
  FC_VENC_INIT_PARAM_STRU o = FC_VideoEncoderDefaults(kEncodeOpenH264, t, 4, nullptr, 0);
  EXPECT_EQ(o.nGopSize, 25u);
  EXPECT_EQ(o.nOption[2], 1u);  // threads
  EXPECT_EQ(o.nOption[3], 1u);  // slices
  EXPECT_EQ(o.nOption[4], 2048u);
  EXPECT_EQ(o.nOption[5], 69u);
  EXPECT_EQ(o.nOption[6], 1u);
  EXPECT_EQ(o.enCodecType, 0x100u);
  EXPECT_EQ(o.nPicFormat, 4u);
  FC_VENC_INIT_PARAM_STRU s = FC_VideoEncoderDefaults(kEncodeSoftware, t, 3, nullptr, 50);
  EXPECT_EQ(s.nOption[0], 2048u);
  EXPECT_EQ(s.nGopSize, 50u);  // the extended key-frame interval wins
  FC_VENC_INIT_PARAM_STRU h = FC_VideoEncoderDefaults(kEncodeHardware2, t, 3, nullptr, 0);
  EXPECT_EQ(h.nOption[0], 2u);
  EXPECT_EQ(h.nOption[1], 2048u);
  // A frame rate of 0.5 exercises the lower bound and must come back raised to 1.01.
  const FC_VENC_TARGET slow{0x100, 64, 64, 0.5f, 100};
  EXPECT_FLOAT_EQ(FC_VideoEncoderDefaults(kEncodeSoftware, slow, 4, nullptr, 0).fFrameRate, 1.01f);
}

TEST(VideoEncoderWrappers, SoftwareEncoderChecksAndCodecs) {
  int cap = kEncodeSoftware;
  VideoEncoderBase* e = nullptr;
  EXPECT_EQ(FC_CreateVideoEncoder(&cap, {5, 64, 64, 25, 500}, 4, nullptr, 0, &e), 0x80000001u);
  EXPECT_EQ(e, nullptr);
  // MPEG-2 has no encoder: the front is not even made.
  EXPECT_EQ(FC_CreateVideoEncoder(&cap, {2, 64, 64, 25, 500}, 4, nullptr, 0, &e), 0x80000004u);
  cap = 7;
  EXPECT_EQ(FC_CreateVideoEncoder(&cap, {0x100, 64, 64, 25, 500}, 4, nullptr, 0, &e), 0x80000001u);

  // Word 1 of 1080: 1920x1080 and 1920x1088 pictures pass; of 1088, 1080 rows do not.
  cap = kEncodeSoftware;
  ASSERT_EQ(FC_CreateVideoEncoder(&cap, {0x100, 1920, 1080, 25, 4000}, 4, nullptr, 0, &e), 0u);
  auto p1080 = Picture(1920, 1080, 0), p1088 = Picture(1920, 1088, 0);
  _DECODEDDATA_INFO_ a = Info(p1080, 1920, 1080), b = Info(p1088, 1920, 1088);
  EXPECT_EQ(a.nDataLen, 3110400u);
  _VENC_BUFF_ out{};
  EXPECT_EQ(e->EncodeFrame(&a, &out, nullptr, 0), 0u);
  EXPECT_EQ(out.nCount, 1u);
  EXPECT_GT(out.nLen[0], 0u);
  EXPECT_EQ(e->EncodeFrame(&b, &out, nullptr, 1), 0u);
  // Only the type differs from a picture that was just accepted, so the type alone must cause the
  // refusal.
  _DECODEDDATA_INFO_ odd = a;
  odd.nDataType = 7;
  EXPECT_EQ(e->EncodeFrame(&odd, &out, nullptr, 0), 0x80000004u);
  FC_VENC_RESET_PARAM_STRU reset{};
  reset.nGopSize = 10;
  reset.nBitRate = 3000;
  EXPECT_EQ(e->ResetParam(&reset), 0u);
  // The GOP size stays at the accepted 10, so the zero bit rate alone turns success into an error.
  reset.nBitRate = 0;
  EXPECT_EQ(e->ResetParam(&reset), 0x80000004u);  // -10007 mapped
  delete e;
  e = nullptr;
  ASSERT_EQ(FC_CreateVideoEncoder(&cap, {0x100, 1920, 1088, 25, 4000}, 4, nullptr, 0, &e), 0u);
  EXPECT_EQ(e->EncodeFrame(&a, &out, nullptr, 0), 0x80000004u);
  // After Deinit the state is what gets reported: b has the right size, and reset still carries
  // the zero bit rate that gave 0x80000004 on a live encoder, yet both calls now return
  // 0x80000003.
  EXPECT_EQ(e->Deinit(), 0u);
  EXPECT_EQ(e->EncodeFrame(&b, &out, nullptr, 0), 0x80000003u);
  EXPECT_EQ(e->ResetParam(&reset), 0x80000003u);
  delete e;
}

// RTLD_NOW binds all symbols at once, so a library with unresolved symbols counts as absent too.
bool HaveOpenH264() {
  void* h = dlopen(kOpenH264Soname, RTLD_NOW);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

// Capability 64 takes OpenH264 up to 0x900000 pixels and the software
// encoder above, for good; OpenH264's stream decodes in ffmpeg.
TEST(VideoEncoderWrappers, OpenH264ByItsSonameJudgedByFfmpeg) {
  QV_REQUIRE_JUDGE(HaveOpenH264(), "libopenh264-7");
  QV_REQUIRE_PROGRAM("ffmpeg");
  int cap = kEncodeOpenH264;
  VideoEncoderBase* e = nullptr;
  // 4096 x 2304 is 9437184, exactly 0x900000, so the limit itself still belongs to OpenH264.
  // Sixteen more rows go over it, and cap is rewritten to show the encoder chosen.
  ASSERT_EQ(FC_CreateVideoEncoder(&cap, {0x100, 4096, 2304, 25, 2048}, 4, nullptr, 0, &e), 0u);
  EXPECT_EQ(cap, kEncodeOpenH264);
  ASSERT_EQ(FC_CreateVideoEncoder(&cap, {0x100, 4096, 2320, 25, 2048}, 4, nullptr, 0, &e), 0u);
  EXPECT_EQ(cap, kEncodeSoftware);
  delete e;
  e = nullptr;

  // The call above changed cap to software, so it has to be set again to get OpenH264 for a small
  // picture.
  cap = kEncodeOpenH264;
  ASSERT_EQ(FC_CreateVideoEncoder(&cap, {0x100, 320, 240, 25, 2048}, 3, nullptr, 0, &e), 0u);
  std::string stream;
  int keys = 0;
  for (int i = 0; i < 30; ++i) {
    auto pic = Picture(320, 240, i);
    _DECODEDDATA_INFO_ d = Info(pic, 320, 240, 3);
    _VENC_BUFF_ out{};
    ASSERT_EQ(e->EncodeFrame(&d, &out, nullptr, 0), 0u);
    keys += out.bKeyFrame ? 1 : 0;
    // One picture may come back as several buffers, and they are joined in order to form a
    // continuous stream for ffmpeg.
    for (uint32_t k = 0; k < out.nCount; ++k)
      stream.append(reinterpret_cast<char*>(out.pBuf[k]), out.nLen[k]);
  }
  EXPECT_EQ(keys, 2);  // intra period = the frame rate: pictures 0 and 25
  FC_VENC_RESET_PARAM_STRU reset{};
  reset.nGopSize = 50;
  reset.nBitRate = 1000;
  EXPECT_EQ(e->ResetParam(&reset), 0u);
  auto wrong = Picture(320, 240, 0);
  _DECODEDDATA_INFO_ bad = Info(wrong, 320, 240, 8);
  _VENC_BUFF_ out{};
  EXPECT_EQ(e->EncodeFrame(&bad, &out, nullptr, 0), 0x80000001u);
  delete e;
  qv_testing::ScratchDir dir;
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("o.264"), stream));
  // The framemd5 output has one line per decoded picture plus header lines starting with '#', so
  // counting the other lines gives the number of pictures. The reset and the refused picture came
  // after the last append and do not affect the 30.
  const auto r = qv_testing::RunShell("ffmpeg -v error -xerror -i '" + dir.File("o.264") +
                                      "' -f framemd5 - | grep -vc '^#'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(atoi(r.out.c_str()), 30);
}

// The hardware wrapper over a module built beside the test.
TEST(VideoEncoderWrappers, HardwareModuleFromTheOwnFolder) {
  int cap = kEncodeHardware;
  VideoEncoderBase* e = nullptr;
  ASSERT_EQ(FC_CreateVideoEncoder(&cap, {0x100, 64, 48, 30, 900}, 3, nullptr, 0, &e), 0u);
  auto pic = Picture(64, 48, 1);
  _DECODEDDATA_INFO_ d = Info(pic, 64, 48, 3);
  _VENC_BUFF_ out{};
  ASSERT_EQ(e->EncodeFrame(&d, &out, nullptr, 0), 0u);
  ASSERT_EQ(out.nCount, 1u);
  // The fake module writes a 4-byte marker and the first 16 bytes of the picture, 20 in all.
  // Finding those bytes shows that the wrapper passed on both the input and output addresses,
  // which the module reads as pairs of 32-bit words.
  ASSERT_EQ(out.nLen[0], 20u);
  EXPECT_EQ(memcmp(out.pBuf[0], "HWE!", 4), 0);
  EXPECT_EQ(memcmp(out.pBuf[0] + 4, pic.data(), 16), 0);
  FC_VENC_RESET_PARAM_STRU reset{};
  reset.nGopSize = 12;
  reset.nBitRate = 700;
  EXPECT_EQ(e->ResetParam(&reset), 0u);
  delete e;
  e = nullptr;
  cap = kEncodeHardware;
  EXPECT_EQ(FC_CreateVideoEncoder(&cap, {0x101, 64, 48, 30, 900}, 3, nullptr, 0, &e), 0x80000001u);
}

}  // namespace
