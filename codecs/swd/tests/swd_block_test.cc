// The MPEG-2 and MPEG-4 part 2 wrappers hand their libraries a block as
// malloc gives it, with no fill of their own: each library must clear the
// whole block when it makes its instance. Judged on ffmpeg-made clips that
// begin at a P picture (headers kept, the I picture left out), so the first
// pictures predict from references that only the library's clearing sets:
// blocks holding different bytes before creation give the same pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mp2dec.h"
#include "mp4dec.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kWidth = 64, kHeight = 48;

// The clip's start codes: the headers before the first picture, then each
// picture with what follows it up to the next picture.
struct Units {
  Bytes headers;
  std::vector<Bytes> pictures;
};

Units Split(const std::string& s, uint8_t picture_code) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && uint8_t(s[i + 3]) == picture_code) {
      at.push_back(i);
    }
  }
  Units u;
  if (at.empty()) return u;
  u.headers.assign(s.begin(), s.begin() + long(at[0]));
  for (size_t k = 0; k < at.size(); ++k) {
    const size_t end = k + 1 < at.size() ? at[k + 1] : s.size();
    u.pictures.emplace_back(s.begin() + long(at[k]), s.begin() + long(end));
  }
  return u;
}

// Each picture's I420 samples (empty for a refused frame), decoded from the
// headers and the pictures after the first, the block filled with `fill`.
std::vector<Bytes> Decode(bool mpeg4, const Units& u, uint8_t fill) {
  std::vector<Bytes> out;
  Bytes block;
  void* h = nullptr;
  if (mpeg4) {
    MP4DEC_CREATE_PARAM p{nullptr, 0, kWidth, kHeight};
    if (MP4DEC_GetMemSize(&p) != MP4DEC_OK) return out;
    block.assign(size_t(p.size), fill);
    p.buffer = block.data();
    if (MP4DEC_Create(&p, &h) != MP4DEC_OK) return out;
  } else {
    MP2DEC_PARAM p{nullptr, 0, kWidth, kHeight};
    if (MP2DEC_GetMemSize(&p) != MP2DEC_OK) return out;
    block.assign(p.size, fill);
    p.buffer = block.data();
    if (MP2DEC_Create(&p, &h) != MP2DEC_OK) return out;
  }
  for (size_t k = 1; k < u.pictures.size(); ++k) {
    Bytes unit = k == 1 ? u.headers : Bytes{};
    unit.insert(unit.end(), u.pictures[k].begin(), u.pictures[k].end());
    Bytes picture(kWidth * kHeight * 3 / 2, 0x5A);
    uint8_t* y = picture.data();
    uint8_t* cb = y + kWidth * kHeight;
    uint8_t* cr = cb + kWidth * kHeight / 4;
    bool ok;
    if (mpeg4) {
      MP4DEC_FRAME f{};
      f.image[0] = {y, cb, cr};
      f.stream = unit.data();
      f.length = int32_t(unit.size());
      ok = MP4DEC_DecodeOneFrame(h, &f) == MP4DEC_OK;
    } else {
      MP2DEC_FRAME f{};
      f.y = y;
      f.cb = cb;
      f.cr = cr;
      f.stream = unit.data();
      f.stream_length = uint32_t(unit.size());
      ok = MP2DEC_DecodeOneFrame(h, &f) == MP2DEC_OK;
    }
    out.push_back(ok ? picture : Bytes{});
  }
  return out;
}

TEST(SwdBlocks, LibrariesClearTheirBlockSoItsOldBytesNeverShow) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  struct Case {
    const char* codec;
    const char* format;
    uint8_t picture_code;
  };
  for (const Case& c : {Case{"mpeg2video", "mpeg2video", 0x00}, Case{"mpeg4", "m4v", 0xB6}}) {
    SCOPED_TRACE(c.codec);
    const bool mpeg4 = c.picture_code == 0xB6;
    const std::string es = dir.File(std::string(c.codec) + ".es");
    // I P P B B P ...: the second picture is a P predicted from the left-out I.
    const std::string make = std::string("ffmpeg -nostdin -v error -y -f lavfi -i ") +
                             "testsrc2=size=64x48:rate=25 -frames:v 10 -pix_fmt yuv420p -c:v " +
                             c.codec + " -bf 2 -g 10 -q:v 4 -f " + c.format + " " + es;
    ASSERT_EQ(qv_testing::RunShell(make).status, 0);
    const Units u = Split(qv_testing::ReadFile(es), c.picture_code);
    ASSERT_GE(u.pictures.size(), 6u);
    const std::vector<Bytes> zero = Decode(mpeg4, u, 0x00);
    ASSERT_EQ(zero.size(), u.pictures.size() - 1);
    int decoded = 0;
    for (const Bytes& p : zero) decoded += p.empty() ? 0 : 1;
    EXPECT_GE(decoded, 3) << "too few pictures to judge";
    for (const uint8_t fill : {uint8_t{0xC9}, uint8_t{0xFF}, uint8_t{0x80}}) {
      SCOPED_TRACE(int(fill));
      const std::vector<Bytes> other = Decode(mpeg4, u, fill);
      ASSERT_EQ(other.size(), zero.size());
      for (size_t k = 0; k < zero.size(); ++k) EXPECT_TRUE(other[k] == zero[k]) << "picture " << k;
    }
  }
}

}  // namespace
