// Snapshots of the video display: the picture on the screen (the held node) as JPEG, BMP, crop
// and file; buffer-capacity codes, NV12 pictures, picture dumps and the capture refusals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/documents.h"
#include "video_display.h"
#include "zqv_decoder.h"

namespace {

// Drives the display by hand: each Show queues one picture and runs one render step, after which
// the snapshot calls read that picture. The display keeps using the caller's buffer, so the vector
// must stay alive and unchanged as long as snapshots of it are taken.
class HeldDisplay : public CVideoDisplay {
 public:
  HeldDisplay() : CVideoDisplay(nullptr, 0, nullptr, 3) {}
  // The test owns the pictures.
  void ReturnDecodedFrame(void*, uint8_t*, int) override {}
  // Puts a picture on the screen: queued, then taken by a render step.
  void Show(std::vector<uint8_t>& pic, uint32_t w, uint32_t h, uint32_t kind) {
    VIDEO_DIS r{};
    r.nDataKind = kind;
    r.nWidth = w;
    r.nHeight = h;
    // Stamps rise by 40 ms, which is 1000 / 25 for the frame rate set below, and frame numbers by
    // one, so successive pictures look like continuous 25 fps play. The first picture gets stamp
    // 40 and frame 1.
    r.nTimeStamp = stamp_ += 40;
    r.nFrameNum = ++frame_;
    r.fFrameRate = 25;
    // ASSERT_EQ returns from the enclosing function, so Show has to stay void. A failure here is
    // recorded, but the calling test carries on.
    ASSERT_EQ(InputData(pic.data(), static_cast<uint32_t>(pic.size()), &r), 0);
    ASSERT_EQ(RenderData(0), 0);
  }
  uint32_t stamp_ = 0, frame_ = 0;
};

// Noise from a fixed seed: the same size and seed give the same bytes again, so a test can rebuild
// a picture to prove that it was not modified. Width and height must be even for the 4:2:0 size to
// hold.
std::vector<uint8_t> Yv12(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> p(w * h * 3 / 2);
  std::mt19937 rng(seed);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

// YV12 stores the whole V plane before U, while NV12 interleaves the two with U first. For 96 x
// 64, V starts at 6144 and U at 7680; k = 1 writes u[1] to 6146 and v[1] to 6147.
std::vector<uint8_t> ToNv12(const std::vector<uint8_t>& yv12, uint32_t w, uint32_t h) {
  std::vector<uint8_t> n(yv12.size());
  memcpy(n.data(), yv12.data(), w * h);
  const uint8_t* v = yv12.data() + w * h;
  const uint8_t* u = v + w * h / 4;
  for (uint32_t k = 0; k < w * h / 4; ++k) {
    n[w * h + 2 * k] = u[k];
    n[w * h + 2 * k + 1] = v[k];
  }
  return n;
}

// Takes a JPEG snapshot into a buffer with 16 guard bytes past the stated capacity. On failure the
// whole buffer comes back, guard included, so the caller can check that nothing was written.
std::vector<uint8_t> Jpeg(CVideoDisplay& d, uint32_t quality, uint32_t capacity, int* code) {
  std::vector<uint8_t> out(capacity + 16, 0xEE);
  // Goes in as the capacity and comes back as the JPEG's length, which the resize below relies on.
  uint32_t size = capacity;
  _MP_PICDATA_INFO_ info{1, quality, out.data(), &size};
  *code = d.GetPictureData(&info, 0, 0, 0);
  out.resize(*code == 0 ? size : capacity + 16);
  return out;
}

TEST(VideoDisplaySnapshot, NothingOnScreenAndBadRequests) {
  HeldDisplay d;
  uint32_t size = 100;
  std::vector<uint8_t> buf(100);
  _MP_PICDATA_INFO_ info{1, 80, buf.data(), &size};
  EXPECT_EQ(d.GetPictureData(nullptr, 0, 0, 0), MP_E_PARAMETER);
  EXPECT_EQ(d.GetPictureData(&info, 0, 0, 0), MP_E_ORDER);
  MP_CROP_PIC_INFO crop{buf.data(), 0, 100, 0, 0, nullptr};
  EXPECT_EQ(d.GetCropPictureData(1, 80, &crop), MP_E_ORDER);
  _MP_PICFILE_INFO_ file{0, 0, "/tmp/never.bmp"};
  EXPECT_EQ(d.GetPictureFile(&file, 0), MP_E_ORDER);
  // Screen captures: no size word, then no back end.
  EXPECT_EQ(d.GetBMPPicData(0, buf.data(), nullptr, 0, 0), MP_E_PARAMETER);
  EXPECT_EQ(d.GetBMPPicData(0, buf.data(), &size, 0, 0), MP_E_ORDER);
  _MP_PICDATA_INFO_ capture{2, 24, nullptr, &size};
  EXPECT_EQ(d.GetPictureData(&capture, 0, 0, 0), MP_E_ORDER);
  uint32_t out = 0;
  EXPECT_EQ(d.GetHDJPEG(buf.data(), 100, 0, 0, 0, &out), MP_E_ORDER);

  // With a picture on the screen, the refusals below come from the arguments and no longer from
  // the missing picture.
  auto pic = Yv12(64, 48, 1);
  d.Show(pic, 64, 48, 3);
  EXPECT_EQ(d.GetCropPictureData(1, 80, nullptr), MP_E_PARAMETER);
  EXPECT_EQ(d.GetCropPictureData(4, 80, &crop), MP_E_SUPPORT);
  info.nKind = 3;
  EXPECT_EQ(d.GetPictureData(&info, 0, 0, 0), MP_E_SUPPORT);
  info.pSize = nullptr;
  info.nKind = 1;
  EXPECT_EQ(d.GetPictureData(&info, 0, 0, 0), MP_E_PARAMETER);
  file.nKind = 2;
  EXPECT_EQ(d.GetPictureFile(&file, 0), MP_E_SUPPORT);
  // The kind is still the unsupported 2, so the different code shows that a null path is reported
  // ahead of a bad kind.
  file.pPath = nullptr;
  EXPECT_EQ(d.GetPictureFile(&file, 0), MP_E_ORDER);
}

TEST(VideoDisplaySnapshot, CapacityCodesLeaveTheBufferUntouched) {
  HeldDisplay d;
  const uint32_t w = 64, h = 48;
  auto pic = Yv12(w, h, 2);
  d.Show(pic, w, h, 3);
  int code;
  // JPEG: at least w x h x 3 / 2.
  auto out = Jpeg(d, 90, w * h * 3 / 2 - 1, &code);
  EXPECT_EQ(code, MP_E_BUF_SMALL);
  // The limit for 64 x 48 is 4608 bytes, so 4607 is refused, and all 4623 bytes including the
  // guard must still be 0xEE.
  EXPECT_EQ(out, std::vector<uint8_t>(w * h * 3 / 2 - 1 + 16, 0xEE));
  out = Jpeg(d, 90, w * h * 3 / 2, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out[0], 0xFF);
  // BMP: at least 4 x w x h + 54.
  std::vector<uint8_t> bmp(4 * w * h + 54, 0xEE);
  // One byte below the need of 4 x 64 x 48 + 54 = 12342, where 54 is the size of the BMP headers.
  uint32_t size = 4 * w * h + 53;
  _MP_PICDATA_INFO_ info{0, 0, bmp.data(), &size};
  EXPECT_EQ(d.GetPictureData(&info, 0, 0, 0), MP_E_BUF_SMALL);
  EXPECT_EQ(bmp, std::vector<uint8_t>(4 * w * h + 54, 0xEE));
  size = 4 * w * h + 54;
  EXPECT_EQ(d.GetPictureData(&info, 0, 0, 0), 0);
  EXPECT_EQ(size, 4 * w * h + 54);
  EXPECT_EQ(bmp[0], 'B');
  // The picture on the screen is the caller's buffer, unchanged by the snapshots.
  EXPECT_EQ(pic, Yv12(w, h, 2));
}

TEST(VideoDisplaySnapshot, Nv12GivesTheSameJpegCropAndFileAsYv12) {
  const uint32_t w = 96, h = 64;
  auto yv12 = Yv12(w, h, 3);
  auto nv12 = ToNv12(yv12, w, h);
  HeldDisplay a, b;
  a.Show(yv12, w, h, 3);
  b.Show(nv12, w, h, 5);
  int ca, cb;
  auto ja = Jpeg(a, 90, w * h * 3 / 2, &ca);
  auto jb = Jpeg(b, 90, w * h * 3 / 2, &cb);
  ASSERT_EQ(ca, 0);
  ASSERT_EQ(cb, 0);
  EXPECT_EQ(ja, jb);
  EXPECT_EQ(nv12, ToNv12(yv12, w, h));  // the screen's NV12 picture is not converted in place

  for (int kind : {0, 1}) {
    std::vector<uint8_t> oa(4 * w * h + 54), ob(4 * w * h + 54);
    // The rectangle is adjusted in place, so each display gets its own, built anew for each kind.
    // The origin 3,5 moves to the even 2,4, and the 37 x 25 area comes out as 32 x 16.
    _MP_RECT_ ra{3, 5, 40, 30}, rb{3, 5, 40, 30};
    MP_CROP_PIC_INFO pa{oa.data(), 0, static_cast<uint32_t>(oa.size()), 0, 0, &ra};
    MP_CROP_PIC_INFO pb{ob.data(), 0, static_cast<uint32_t>(ob.size()), 0, 0, &rb};
    ASSERT_EQ(a.GetCropPictureData(kind, 90, &pa), 0);
    ASSERT_EQ(b.GetCropPictureData(kind, 90, &pb), 0) << kind;
    EXPECT_EQ(pa.nWidth, 32u);
    EXPECT_EQ(pa.nHeight, 16u);
    EXPECT_EQ(ra.left, 2);
    EXPECT_EQ(ra.top, 4);
    EXPECT_EQ(pa.nLength, pa.nSize);
    EXPECT_EQ(pb.nLength, pa.nLength);
    oa.resize(pa.nLength), ob.resize(pb.nLength);
    EXPECT_EQ(oa, ob);
    if (kind == 0) {
      EXPECT_EQ(pa.nLength, 4u * 32 * 16 + 54);
    }
  }
  // A refused rectangle.
  std::vector<uint8_t> o(1000);
  _MP_RECT_ bad{0, 0, w, 10};
  MP_CROP_PIC_INFO p{o.data(), 0, 1000, 0, 0, &bad};
  EXPECT_EQ(a.GetCropPictureData(1, 90, &p), MP_E_PARAMETER);

  char tmpl[] = "/tmp/qv_snap_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // With an empty mask the 0600 checked below can only come from how the file is created. The mask
  // is process-wide, hence the restore at the end.
  const mode_t old_mask = umask(0);
  for (int kind : {0, 1}) {
    const std::string fa = std::string(tmpl) + "/a" + std::to_string(kind);
    const std::string fb = std::string(tmpl) + "/b" + std::to_string(kind);
    _MP_PICFILE_INFO_ ia{static_cast<uint32_t>(kind), 90, fa.c_str()};
    _MP_PICFILE_INFO_ ib{static_cast<uint32_t>(kind), 90, fb.c_str()};
    ASSERT_EQ(a.GetPictureFile(&ia, 0), 0);
    ASSERT_EQ(b.GetPictureFile(&ib, 0), 0) << kind;
    std::ifstream sa(fa, std::ios::binary), sb(fb, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<char> da((std::istreambuf_iterator<char>(sa)), {});
    std::vector<char> db((std::istreambuf_iterator<char>(sb)), {});
    EXPECT_FALSE(da.empty());
    EXPECT_EQ(da, db);
    struct stat st;
    ASSERT_EQ(stat(fb.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  umask(old_mask);
  ASSERT_EQ(system((std::string("rm -rf ") + tmpl).c_str()), 0);
}

TEST(VideoDisplaySnapshot, APaddedPictureIsSnappedAsItsCutCopy) {
  // A 64 x 64 decode buffer with 16 rows cut at the bottom: the picture on the screen is the cut
  // copy (its buffer went back to the decoder), and the snapshot is of that copy.
  const uint32_t w = 64, h = 48, bh = 64;
  auto cut = Yv12(w, h, 9);
  std::vector<uint8_t> padded(w * bh * 3 / 2, 0x33);
  memcpy(padded.data(), cut.data(), w * h);
  for (int p = 0; p < 2; ++p) {
    // Chroma follows all 64 buffer rows: the planes start at 4096 and 5120 here, against 3072 and
    // 3840 in the cut picture. Each receives 768 bytes, and the remaining 256 stay 0x33 as
    // padding.
    memcpy(padded.data() + w * bh + p * (w * bh / 4), cut.data() + w * h + p * (w * h / 4),
           w * h / 4);
  }
  HeldDisplay a, b;
  // A display callback makes the render step show (and post-process) the picture.
  a.RegisterDisplayCB([](void*, _MP_FRAME_INFO_*, void*, int) {}, nullptr, 0);
  VIDEO_DIS r{};
  r.nDataKind = 3;
  r.nWidth = w;
  r.nHeight = h;
  r.fFrameRate = 25;
  QV_DIS_BUFFER_WIDTH(r) = w;
  QV_DIS_BUFFER_HEIGHT(r) = bh;
  QV_DIS_CROP_BOTTOM(r) = bh - h;
  ASSERT_EQ(a.InputData(padded.data(), static_cast<uint32_t>(padded.size()), &r), 0);
  ASSERT_EQ(a.RenderData(0), 0);
  // The frame query describes the same copy, not the buffer given back.
  _MP_FRAME_INFO_ info{};
  ASSERT_EQ(a.GetCurrentFrameInfo(&info), 0);
  EXPECT_NE(info.pData, padded.data());
  EXPECT_EQ(info.nDataLength, w * h * 3 / 2);
  EXPECT_EQ(info.nWidth, w);
  EXPECT_EQ(info.nHeight, h);
  // A snapshot that still read the decoder's buffer would now differ from display b's.
  padded.assign(padded.size(), 0x77);  // the decoder reuses its buffer
  b.Show(cut, w, h, 3);
  int ca, cb;
  auto ja = Jpeg(a, 90, w * h * 3 / 2, &ca);
  auto jb = Jpeg(b, 90, w * h * 3 / 2, &cb);
  ASSERT_EQ(ca, 0);
  ASSERT_EQ(cb, 0);
  EXPECT_EQ(ja, jb);
}

TEST(VideoDisplaySnapshot, FieldPictureGivesAHeightDoubledBmp) {
  HeldDisplay d;
  auto pic = Yv12(704, 288, 4);
  d.Show(pic, 704, 288, 3);
  // The 288 rows come out as 576, so the BMP needs 1622070 bytes. The JPEG limit further down
  // still follows the undoubled height.
  const uint32_t need = 4 * 704 * 576 + 54;
  std::vector<uint8_t> bmp(need);
  uint32_t size = need;
  _MP_PICDATA_INFO_ info{0, 0, bmp.data(), &size};
  ASSERT_EQ(d.GetPictureData(&info, 0, 0, 0), 0);
  EXPECT_EQ(size, need);
  int code;
  auto jpeg = Jpeg(d, 80, 704 * 288 * 3 / 2, &code);
  EXPECT_EQ(code, 0);
}

TEST(VideoDisplaySnapshot, PictureDumpsOnlyWhileSwitchedOnAndOwnerOnly) {
  char tmpl[] = "/tmp/qv_snapdump_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  platform::SetDocumentDirectory(tmpl);
  const mode_t old_mask = umask(0);
  const std::string dir = std::string(tmpl) + "/ZozoruDIV/Picture/";
  {
    // The inner scope destroys the display before the document directory is reset and deleted.
    HeldDisplay d;
    const uint32_t w = 64, h = 32;
    auto nv12 = ToNv12(Yv12(w, h, 5), w, h);
    d.Show(nv12, w, h, 5);
    int code;
    Jpeg(d, 80, w * h * 3 / 2, &code);
    ASSERT_EQ(code, 0);
    struct stat st;
    EXPECT_NE(stat((dir + "Picture_0.jpg").c_str(), &st), 0);  // off: nothing written
    d.SwitchToWriteData(1, 3);                                 // another kind: nothing either
    Jpeg(d, 80, w * h * 3 / 2, &code);
    EXPECT_NE(stat((dir + "Picture_0.jpg").c_str(), &st), 0);
    // The kind now matches the NV12 picture. The two snapshots taken before did not advance the
    // file number, so this dump is number 0.
    d.SwitchToWriteData(1, 5);
    Jpeg(d, 80, w * h * 3 / 2, &code);
    ASSERT_EQ(code, 0);
    // An NV12 snapshot dumps the picture as shown, its YV12 form and the finished JPEG under one
    // number.
    for (const char* f : {"Picture_0.NV12", "Picture_0.YV12", "Picture_0.jpg"}) {
      ASSERT_EQ(stat((dir + f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    ASSERT_EQ(stat((dir + "Picture_0.NV12").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(w * h * 3 / 2));
    Jpeg(d, 80, w * h * 3 / 2, &code);
    EXPECT_EQ(stat((dir + "Picture_1.jpg").c_str(), &st), 0);
    d.SwitchToWriteData(0, 5);
    Jpeg(d, 80, w * h * 3 / 2, &code);
    EXPECT_NE(stat((dir + "Picture_2.jpg").c_str(), &st), 0);
  }
  umask(old_mask);
  platform::SetDocumentDirectory("");
  ASSERT_EQ(system((std::string("rm -rf ") + tmpl).c_str()), 0);
}

}  // namespace
