// JPGDEC_* on the cases its callers meet: layout codes, memory sizes, the
// segments it refuses, restart intervals, damaged and hostile pictures.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "jpeg_test_util.h"
#include "jpgdec.h"
#include "jpgdec_idct.h"
#include "jpgdec_internal.h"

namespace jpgdec_test {
namespace {

// The listed rows reduce to seven distinct codes. A sampling shared by all components is reduced
// to 0x11, as with three times 0x21, yet 0x42, 0x21, 0x21 keeps its factors, and so does a single
// 0x13. The listed flag says whether an instance can be made for the code, not whether the header
// can be read.
TEST(JpgdecLayout, NormalisationAcceptsTheSevenWords) {
  struct Case {
    std::vector<uint8_t> factors;  // (H << 4) | V per component
    uint32_t code;
    bool listed;
  } cases[] = {
      {{0x11}, 0x11000000, true},
      {{0x22}, 0x11000000, true},  // grey with 2x2 factors
      {{0x11, 0x11, 0x11}, 0x11111100, true},
      {{0x22, 0x22, 0x22}, 0x11111100, true},
      {{0x21, 0x21, 0x21}, 0x11111100, true},
      {{0x12, 0x11, 0x11}, 0x12111100, true},
      {{0x21, 0x11, 0x11}, 0x21111100, true},
      {{0x22, 0x11, 0x11}, 0x22111100, true},
      {{0x22, 0x12, 0x21}, 0x22122100, true},
      {{0x22, 0x21, 0x12}, 0x22211200, true},
      {{0x42, 0x21, 0x21}, 0x42212100, false},
      {{0x41, 0x11, 0x11}, 0x41111100, false},
      {{0x12}, 0x11000000, true},
      {{0x13}, 0x13000000, false},
      {{0x11, 0x22, 0x22}, 0x11222200, false},
  };
  for (const Case& c : cases) {
    // A frame header alone is enough for JPGDEC_GetImageInfo, so these pictures carry no tables
    // and no scan.
    const Bytes jpeg = Concat({kSoi, Segment(0xC0, SofPayload(64, 48, c.factors)), kEoi});
    JPGDEC_FORMAT_INFO f{};
    JPGDEC_IMAGE_INFO info{0, 0, &f};
    // Reading the header succeeds for unlisted layouts too; they are turned down later, when
    // memory size, creation or decoding is asked for.
    ASSERT_EQ(JPGDEC_GetImageInfo(jpeg.data(), static_cast<int32_t>(jpeg.size()), &info),
              JPGDEC_OK);
    EXPECT_EQ(f.layout, c.code) << std::hex << c.code;
    EXPECT_EQ(f.components, static_cast<int32_t>(c.factors.size()));
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);

    JPGDEC_DECODER_PARAM p{};
    p.width = 64;
    p.height = 48;
    p.format = &f;
    EXPECT_EQ(JPGDEC_GetMemSize(&p), c.listed ? JPGDEC_OK : JPGDEC_ERR_SIZE) << std::hex << c.code;
    if (!c.listed) {
      // Creation, and a picture of that layout in a listed instance.
      std::vector<uint8_t> block(4 << 20);
      p.buffer = block.data();
      // Starting from a non-null value lets the check below show that a failed creation resets the
      // handle itself.
      void* inst = reinterpret_cast<void*>(1);
      EXPECT_EQ(JPGDEC_Create(&p, &inst), JPGDEC_ERR_UNSUPPORTED);
      EXPECT_EQ(inst, nullptr);
      // An unlisted layout is reported as unsupported, unlike a listed one that does not match the
      // instance, which gives JPGDEC_ERR_SIZE in the segment cases further down.
      Decoder d(64, 48, JPGDEC_LAYOUT_420, 0);
      Yuv out;
      EXPECT_EQ(d.Decode(jpeg, &out), JPGDEC_ERR_UNSUPPORTED);
    }
  }
}

// The fixed part is 14,592 + 1,001,024 = 1,015,616. Sizes that are already aligned add no planes
// for 4:2:0 and grey. Otherwise 642x481 grows to 656x496 for 4:2:0 and to 648x488 for grey. For
// progressive 4:2:0 at 640x480 the store is 460,800 coefficients of two bytes, t = 921,600, and
// the extra is 7200 + 63 = 7263, rounded down to 7232.
TEST(JpgdecLayout, MemorySizes) {
  struct Case {
    uint32_t layout;
    int w, h, progressive;
    int32_t result;
    uint32_t size;
  } cases[] = {
      // 14,592 + planes + store + 1,001,024; store = t + (t/128 + 63) rounded down to 64.
      {JPGDEC_LAYOUT_420, 640, 480, 0, JPGDEC_OK, 1015616},
      {JPGDEC_LAYOUT_420, 640, 480, 1, JPGDEC_OK, 1015616 + 921600 + 7232},
      {JPGDEC_LAYOUT_420, 642, 481, 0, JPGDEC_OK, 1015616 + 656 * 496 * 3 / 2},
      {JPGDEC_LAYOUT_GREY, 640, 480, 0, JPGDEC_OK, 1015616},
      {JPGDEC_LAYOUT_GREY, 642, 481, 0, JPGDEC_OK, 1015616 + 648 * 488},
      {JPGDEC_LAYOUT_GREY, 642, 481, 1, JPGDEC_OK, 1015616 + 648 * 488 + 632448 + 4992},
      {JPGDEC_LAYOUT_444, 640, 480, 0, JPGDEC_OK, 1015616 + 3 * 640 * 480},
      {JPGDEC_LAYOUT_444, 640, 480, 1, JPGDEC_OK, 1015616 + 3 * 640 * 480 + 1843200 + 14400},
      {JPGDEC_LAYOUT_422, 640, 480, 1, JPGDEC_OK, 1015616 + 2 * 640 * 480 + 1228800 + 9600},
      {JPGDEC_LAYOUT_440, 642, 481, 0, JPGDEC_OK, 1015616 + 2 * 656 * 496},
      {JPGDEC_LAYOUT_CB12_CR21, 640, 480, 0, JPGDEC_OK, 1015616 + 2 * 640 * 480},
      {JPGDEC_LAYOUT_CB21_CR12, 640, 480, 1, JPGDEC_OK, 1015616 + 2 * 640 * 480 + 1228800 + 9600},
      {JPGDEC_LAYOUT_420, 16000, 16, 0, JPGDEC_OK, 1015616},
      {JPGDEC_LAYOUT_420, 16001, 16, 0, JPGDEC_ERR_UNSUPPORTED, 0},
      {JPGDEC_LAYOUT_GREY, 8, 16001, 0, JPGDEC_ERR_UNSUPPORTED, 0},
      {0x41111100, 640, 480, 0, JPGDEC_ERR_SIZE, 0},
  };
  for (const Case& c : cases) {
    JPGDEC_FORMAT_INFO f{c.layout, c.layout == JPGDEC_LAYOUT_GREY ? 1 : 3, c.progressive};
    JPGDEC_DECODER_PARAM p{};
    p.width = c.w;
    p.height = c.h;
    p.format = &f;
    // The limit of 16000 is inclusive, and it applies to the height as well as the width. Layout,
    // width and sampling are printed on failure because the table rows look alike.
    ASSERT_EQ(JPGDEC_GetMemSize(&p), c.result) << std::hex << c.layout << std::dec << " " << c.w;
    // A refused case has no defined size to compare, so p.size is checked after success alone.
    if (c.result == JPGDEC_OK) {
      EXPECT_EQ(p.size, c.size) << std::hex << c.layout << std::dec << " " << c.w;
    }
  }
  EXPECT_EQ(JPGDEC_GetMemSize(nullptr), JPGDEC_ERR_PARAM);
  EXPECT_EQ(JPGDEC_GetVersion(), 0x08A32193);
}

// An SOF9 header is passed over in the search here, so alone it ends in a stream error, while a
// following SOF2 is still found. SOF3 instead stops the search as unsupported. Decoding is
// stricter: the segment cases expect an SOF9 picture to be refused as unsupported.
TEST(JpgdecInfo, SkipsOtherFramesAndRefusesBadHeaders) {
  const Bytes sof0 = Segment(0xC0, SofPayload(64, 48, {0x22, 0x11, 0x11}));
  const Bytes sof9 = Segment(0xC9, SofPayload(64, 48, {0x22, 0x11, 0x11}));
  JPGDEC_FORMAT_INFO f{};
  JPGDEC_IMAGE_INFO info{0, 0, &f};
  // Each call writes into the same info and f, so the checks on f must directly follow the call
  // whose result they examine.
  auto info_of = [&](const Bytes& b) {
    return JPGDEC_GetImageInfo(b.data(), static_cast<int32_t>(b.size()), &info);
  };
  EXPECT_EQ(info_of(Concat({kSoi, sof9, kEoi})), JPGDEC_ERR_STREAM);
  EXPECT_EQ(info_of(Concat({kSoi, sof9, Segment(0xC2, SofPayload(64, 48, {0x11})), kEoi})),
            JPGDEC_OK);
  EXPECT_EQ(f.progressive, 1);
  EXPECT_EQ(f.layout, JPGDEC_LAYOUT_GREY);
  EXPECT_EQ(info_of(Concat({kSoi, Segment(0xC3, SofPayload(64, 48, {0x11}))})),
            JPGDEC_ERR_UNSUPPORTED);
  EXPECT_EQ(info_of(Concat({kSoi, Segment(0xC0, SofPayload(64, 48, {0x11}, 12))})),
            JPGDEC_ERR_STREAM);
  EXPECT_EQ(info_of(Concat({kSoi, Segment(0xC0, SofPayload(64, 48, {0x11, 0x11, 0x11, 0x11}))})),
            JPGDEC_ERR_STREAM);
  const Bytes whole = Concat({kSoi, sof0});
  // Dropping three bytes removes the last component's id, factors and table, while the length
  // field still announces them.
  const Bytes truncated(whole.begin(), whole.end() - 3);
  EXPECT_EQ(info_of(truncated), JPGDEC_ERR_STREAM);
  // A null stream, an empty one and a null result each have their own expectation: the first gives
  // JPGDEC_ERR_NULL, the other two JPGDEC_ERR_PARAM.
  EXPECT_EQ(JPGDEC_GetImageInfo(nullptr, 4, &info), JPGDEC_ERR_NULL);
  EXPECT_EQ(JPGDEC_GetImageInfo(sof0.data(), 0, &info), JPGDEC_ERR_PARAM);
  EXPECT_EQ(JPGDEC_GetImageInfo(sof0.data(), 4, nullptr), JPGDEC_ERR_PARAM);
}

// A 4:2:0 picture's segments cut apart, to be put together again with
// damaged ones: everything before SOF0, SOF0, what lies between SOF0 and SOS,
// and SOS to the end.
struct Parts {
  Bytes head, sof, middle, scan;
};

// Works on baseline pictures, since it looks for SOF0 and uses the offsets without testing for
// npos. The four pieces joined in order give back the input.
Parts Split(const Bytes& jpeg) {
  const size_t sof = FindMarker(jpeg, 0xC0);
  // The length field counts itself but not the two marker bytes, hence the 2. A three-component
  // SOF has length 17 and so ends 19 bytes after its marker.
  const size_t sof_end = sof + 2 + ((jpeg[sof + 2] << 8) | jpeg[sof + 3]);
  const size_t sos = FindMarker(jpeg, 0xDA);
  return Parts{Bytes(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(sof)),
               Bytes(jpeg.begin() + static_cast<ptrdiff_t>(sof),
                     jpeg.begin() + static_cast<ptrdiff_t>(sof_end)),
               Bytes(jpeg.begin() + static_cast<ptrdiff_t>(sof_end),
                     jpeg.begin() + static_cast<ptrdiff_t>(sos)),
               Bytes(jpeg.begin() + static_cast<ptrdiff_t>(sos), jpeg.end())};
}

// A single instance goes through all the cases, so each one also tests that the failure before it
// left no harmful state behind. The bad segments are inserted ahead of the good ones or replace
// them, and the rest of the picture stays intact, so the result can be put down to that one
// change.
TEST(JpgdecSegments, RefusalsAndWhatIsPassedOver) {
  EncodeOptions o;
  const Bytes good = Encode(o);
  const Parts p = Split(good);
  Decoder d(64, 48, JPGDEC_LAYOUT_420, 0);
  Yuv ref;
  ASSERT_EQ(d.Decode(good, &ref), JPGDEC_OK);
  // A DQT payload is one byte, with precision in the high nibble and table number in the low one,
  // followed by 64 entries.
  Bytes dqt(65, 1);
  dqt[0] = 0x10;  // 16-bit precision
  Bytes dqt4(65, 1);
  dqt4[0] = 0x04;  // table 4
  // The high nibble of the first byte is the table class, where 0 and 1 are the valid values. The
  // rest is well formed: one code of length 1 with symbol 5.
  Bytes dht_class = {0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  // The sixteen counts announce three codes of length 2, but just two symbols follow.
  Bytes dht_short = {0x00, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
  // The last of these twelve payload bytes is the colour transform; 1 means YCbCr, the one
  // accepted value.
  Bytes adobe = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1};
  struct Case {
    const char* what;
    Bytes jpeg;
    int32_t result;
  } cases[] = {
      {"DQT 16-bit", Concat({p.head, Segment(0xDB, dqt), p.sof, p.middle, p.scan}),
       JPGDEC_ERR_STREAM},
      {"DQT table 4", Concat({p.head, Segment(0xDB, dqt4), p.sof, p.middle, p.scan}),
       JPGDEC_ERR_STREAM},
      {"DHT class 2", Concat({p.head, Segment(0xC4, dht_class), p.sof, p.middle, p.scan}),
       JPGDEC_ERR_STREAM},
      {"DHT symbols missing", Concat({p.head, Segment(0xC4, dht_short), p.sof, p.middle, p.scan}),
       JPGDEC_ERR_STREAM},
      {"APP0 length 3", Concat({p.head, {0xFF, 0xE0, 0, 3, 0}, p.sof, p.middle, p.scan}),
       JPGDEC_ERR_STREAM},
      {"APP1 past the end",
       Concat({p.head,
               p.sof,
               p.middle,
               Bytes(p.scan.begin(), p.scan.end() - 2),
               {0xFF, 0xE1, 0x10, 0}}),
       JPGDEC_ERR_STREAM},
      {"Adobe transform 1", Concat({p.head, Segment(0xEE, adobe), p.sof, p.middle, p.scan}),
       JPGDEC_OK},
      {"SOF precision 12",
       Concat(
           {p.head, Segment(0xC1, SofPayload(64, 48, {0x22, 0x11, 0x11}, 12)), p.middle, p.scan}),
       JPGDEC_ERR_UNSUPPORTED},
      {"SOF3",
       Concat({p.head, Segment(0xC3, SofPayload(64, 48, {0x22, 0x11, 0x11})), p.middle, p.scan}),
       JPGDEC_ERR_UNSUPPORTED},
      {"SOF9",
       Concat({p.head, Segment(0xC9, SofPayload(64, 48, {0x22, 0x11, 0x11})), p.middle, p.scan}),
       JPGDEC_ERR_UNSUPPORTED},
      {"4 components",
       Concat(
           {p.head, Segment(0xC0, SofPayload(64, 48, {0x22, 0x11, 0x11, 0x11})), p.middle, p.scan}),
       JPGDEC_ERR_UNSUPPORTED},
      {"SOF length",
       Concat({p.head,
               {0xFF, 0xC0, 0, 18},
               Bytes(p.sof.begin() + 4, p.sof.end()),
               {0},
               p.middle,
               p.scan}),
       JPGDEC_ERR_STREAM},
      {"another size",
       Concat({p.head, Segment(0xC0, SofPayload(80, 48, {0x22, 0x11, 0x11})), p.middle, p.scan}),
       JPGDEC_ERR_SIZE},
      {"same aligned size",
       Concat({p.head, Segment(0xC0, SofPayload(63, 47, {0x22, 0x11, 0x11})), p.middle, p.scan}),
       JPGDEC_OK},
      {"4:4:4 into a 4:2:0 instance",
       Concat({p.head, Segment(0xC0, SofPayload(64, 48, {0x11, 0x11, 0x11})), p.middle, p.scan}),
       JPGDEC_ERR_SIZE},
      {"progressive into a sequential instance",
       Concat({p.head, Segment(0xC2, SofPayload(64, 48, {0x22, 0x11, 0x11})), p.middle, p.scan}),
       JPGDEC_ERR_SIZE},
      {"SOS of an unknown component",
       [&] {
         // After the marker, the length and the component count, byte 5 is the first component's
         // id. Encoded ids here are 1 to 3, so 9 matches none.
         Bytes s = p.scan;
         s[5] = 9;
         return Concat({p.head, p.sof, p.middle, s});
       }(),
       JPGDEC_ERR_STREAM},
      {"SOS table 4",
       [&] {
         // Byte 6 holds the first component's table numbers, DC in the high nibble, so 0x40 asks
         // for DC table 4.
         Bytes s = p.scan;
         s[6] = 0x40;
         return Concat({p.head, p.sof, p.middle, s});
       }(),
       JPGDEC_ERR_STREAM},
      {"DRI of another length passed over",
       Concat({p.head, {0xFF, 0xDD, 0, 5, 0, 1, 0}, p.sof, p.middle, p.scan}), JPGDEC_OK},
      {"COM, DAC and DNL passed over",
       Concat({p.head,
               Segment(0xFE, {'h', 'i'}),
               {0xFF, 0xCC},
               {0xFF, 0xDC},
               p.sof,
               p.middle,
               p.scan}),
       JPGDEC_OK},
      {"SOI SOF0 EOI without a scan", Concat({kSoi, p.sof, kEoi}), JPGDEC_OK},
      {"no frame header", Concat({kSoi, kEoi}), JPGDEC_ERR_STREAM},
      {"a scan before the frame header is passed over", Concat({kSoi, p.scan}), JPGDEC_ERR_STREAM},
  };
  for (const Case& c : cases) {
    Yuv out;
    EXPECT_EQ(d.Decode(c.jpeg, &out), c.result) << c.what;
    // Two accepted pictures cannot be compared with ref. The one without a scan is 23 bytes long
    // and has no image data, which the size test filters out, and the 63x47 one does not share the
    // reference's dimensions.
    if (c.result == JPGDEC_OK && c.jpeg.size() > 200 &&
        std::string(c.what) != "same aligned size") {
      EXPECT_EQ(out, ref) << c.what;
    }
    // Whatever the picture did, the instance decodes the next good one.
    Yuv again;
    // This is an ASSERT because an instance that has stopped working would make all the later
    // cases fail for the wrong reason.
    ASSERT_EQ(d.Decode(good, &again), JPGDEC_OK) << c.what;
    EXPECT_EQ(again, ref) << c.what;
  }
}

// Uses one picture and changes its transform byte alone, so the last, accepted decode shows that
// the two refusals came from that byte and not from the layout or the scan data.
TEST(JpgdecSegments, AdobeTransformsOtherThanYCbCrAreRefused) {
  EncodeOptions o;
  o.rgb = true;  // libjpeg writes Adobe transform 0
  // The default luma factors are 2x2; with 1x1 all three components are sampled alike, which
  // matches the 4:4:4 instance below.
  o.h_samp[0] = o.v_samp[0] = 1;
  const Bytes rgb = Encode(o);
  Decoder d(64, 48, JPGDEC_LAYOUT_444, 0);
  Yuv out;
  EXPECT_EQ(d.Decode(rgb, &out), JPGDEC_ERR_UNSUPPORTED);
  // The same picture with its transform byte set to YCCK (2).
  Bytes ycck = rgb;
  const size_t app14 = FindMarker(ycck, 0xEE);
  ASSERT_NE(app14, std::string::npos);
  // Skips four bytes of marker and length, then eleven of payload: the five letters of the name,
  // the version and two flag words.
  ycck[app14 + 4 + 11] = 2;
  EXPECT_EQ(d.Decode(ycck, &out), JPGDEC_ERR_UNSUPPORTED);
  ycck[app14 + 4 + 11] = 1;
  EXPECT_EQ(d.Decode(ycck, &out), JPGDEC_OK);
}

// At 80x64 a 4:2:0 picture has 5 * 4 = 20 MCUs, so an interval of one puts 19 restart markers in
// an interleaved scan. Their numbers run from 0 to 7 and start over, which covers the wrap of the
// counter. DC prediction also restarts at each marker, so a missed reset would change the pixels.
TEST(JpgdecScan, RestartIntervalOneAndMissingEoiDecodeTheSamePicture) {
  for (bool progressive : {false, true}) {
    EncodeOptions o;
    o.w = 80;
    o.h = 64;
    o.progressive = progressive;
    const Bytes plain = Encode(o);
    o.restart_mcus = 1;
    const Bytes restarts = Encode(o);
    // Makes sure the encoder did write a restart interval; without it the comparison of a and b
    // would prove nothing.
    ASSERT_NE(FindMarker(restarts, 0xDD), std::string::npos);
    Decoder d(80, 64, JPGDEC_LAYOUT_420, progressive);
    Yuv a, b, c;
    ASSERT_EQ(d.Decode(plain, &a), JPGDEC_OK);
    ASSERT_EQ(d.Decode(restarts, &b), JPGDEC_OK);
    EXPECT_EQ(a, b) << progressive;
    // The last two bytes are the EOI marker, so the data now simply stops after the final scan.
    const Bytes no_eoi(plain.begin(), plain.end() - 2);
    ASSERT_EQ(d.Decode(no_eoi, &c), JPGDEC_OK);
    EXPECT_EQ(a, c);
  }
}

// Each progressive picture starts from an empty coefficient store, whatever
// the one before held.
TEST(JpgdecScan, ProgressivePicturesDoNotInheritCoefficients) {
  EncodeOptions o;
  o.w = 80;
  o.h = 64;
  o.progressive = true;
  o.quality = 95;
  // High quality leaves many non-zero coefficients that quality 20 quantises to zero. If the store
  // were not emptied, those leftovers would show up in the coarse picture.
  const Bytes fine = Encode(o);
  o.quality = 20;
  const Bytes coarse = Encode(o);
  // The fresh instance sees just the coarse picture and so supplies the expected output for the
  // reused one.
  Decoder reused(80, 64, JPGDEC_LAYOUT_420, 1), fresh(80, 64, JPGDEC_LAYOUT_420, 1);
  Yuv a, b, c;
  ASSERT_EQ(reused.Decode(fine, &a), JPGDEC_OK);
  ASSERT_EQ(reused.Decode(coarse, &b), JPGDEC_OK);
  ASSERT_EQ(fresh.Decode(coarse, &c), JPGDEC_OK);
  EXPECT_EQ(b, c);
}

// Covers both memory arrangements of a grey instance: 64x48 is a multiple of 8 and needs no planes
// of its own, while 61x45 does.
TEST(JpgdecScan, GreyFillsChromaWith128) {
  for (int w : {64, 61}) {
    EncodeOptions o;
    o.w = w;
    o.h = w == 64 ? 48 : 45;
    o.grey = true;
    Decoder d(o.w, o.h, JPGDEC_LAYOUT_GREY, 0);
    Yuv out;
    ASSERT_EQ(d.Decode(Encode(o), &out), JPGDEC_OK);
    // An odd size is reported rounded down to even, so 61x45 comes out as 60x44.
    EXPECT_EQ(out.w, o.w & ~1);
    EXPECT_EQ(out.h, o.h & ~1);
    EXPECT_EQ(out.u, Bytes(out.u.size(), 128));
    EXPECT_EQ(out.v, Bytes(out.v.size(), 128));
  }
}

// Decoding succeeds even though the AC coefficients never arrive, and the output planes keep the
// fill value they had before the call. The test builds such a picture by copying a complete
// progressive one scan by scan, leaving out those that carry AC coefficients.
TEST(JpgdecScan, DcOnlyProgressiveComponentsStayUnwritten) {
  // Two DC scans and no AC scan: no component's coefficients complete.
  jpeg_scan_info scans[2] = {};
  scans[0].comps_in_scan = 3;
  for (int i = 0; i < 3; ++i) scans[0].component_index[i] = i;
  scans[0].Ss = scans[0].Se = 0;
  scans[0].Ah = 0;
  scans[0].Al = 1;
  scans[1] = scans[0];
  scans[1].Ah = 1;
  scans[1].Al = 0;
  EncodeOptions o;
  o.progressive = true;
  o.scans = scans;
  o.num_scans = 2;
  // libjpeg wants every coefficient sent: code the picture with a full
  // script, then cut the AC scans out of it.
  o.scans = nullptr;
  const Bytes full = Encode(o);
  Bytes dc_only;
  size_t sos = FindMarker(full, 0xDA);
  dc_only.assign(full.begin(), full.begin() + static_cast<ptrdiff_t>(sos));
  int kept = 0;
  // Each turn handles the bytes from one SOS up to the next, or up to EOI for the last scan.
  // Searching raw bytes for markers works inside coded data because a 0xFF there is followed by a
  // stuffed zero or a restart marker.
  while (sos != std::string::npos) {
    size_t next = sos + 2;
    for (;;) {
      next = FindMarker(full, 0xDA, next + 1);
      size_t eoi = FindMarker(full, 0xD9, sos + 2);
      // When no further SOS comes before EOI, next becomes the EOI offset. That ends the last scan
      // and, since the marker there is not 0xDA, stops the outer loop too.
      if (next == std::string::npos || (eoi != std::string::npos && eoi < next)) next = eoi;
      break;
    }
    const size_t end = next == std::string::npos ? full.size() : next;
    // A DC scan has Ss = 0: the byte after the component selectors.
    const int ns = full[sos + 4];
    // Each component takes two bytes, so with three components Ss is at sos + 11, and with one at
    // sos + 7.
    const int ss = full[sos + 5 + 2 * ns];
    size_t seg_end = end;
    // Keep whatever table segments sit between scans (they start with 0xFF C4).
    const size_t dht = FindMarker(full, 0xC4, sos + 2);
    // Huffman tables found before the next SOS belong to a later scan. Ending the current scan at
    // them lets its data be dropped without losing the tables.
    if (dht != std::string::npos && dht < seg_end) seg_end = dht;
    if (ss == 0) {
      dc_only.insert(dc_only.end(), full.begin() + static_cast<ptrdiff_t>(sos),
                     full.begin() + static_cast<ptrdiff_t>(seg_end));
      ++kept;
    }
    // Tables are copied whether or not the scan ahead of them was kept, because a DC scan further
    // on may need them.
    if (seg_end != end) {
      dc_only.insert(dc_only.end(), full.begin() + static_cast<ptrdiff_t>(seg_end),
                     full.begin() + static_cast<ptrdiff_t>(end));
    }
    sos = next != std::string::npos && full[next + 1] == 0xDA ? next : std::string::npos;
  }
  // The simple progression script sends DC in two scans, a first pass and a refinement. Another
  // number would mean that the cutting went wrong.
  ASSERT_EQ(kept, 2);
  dc_only.insert(dc_only.end(), kEoi.begin(), kEoi.end());
  Decoder d(64, 48, JPGDEC_LAYOUT_420, 1);
  Yuv out;
  ASSERT_EQ(d.Decode(dc_only, &out, 0x5A), JPGDEC_OK);
  // 0x5A is what Decode filled the planes with, so finding it in each byte means the decoder wrote
  // no pixels.
  EXPECT_EQ(out.y, Bytes(out.y.size(), 0x5A));
  EXPECT_EQ(out.u, Bytes(out.u.size(), 0x5A));
}

// A syndrome is the XOR of the one-based positions of the set bits, so a single bit yields its own
// position. In the last check bit 18 is the third bit of the second group and gives 3 in the high
// nibble, and bit 4 gives 5 in the low one, making 0x35.
TEST(JpgdecWatermark, Syndromes) {
  EXPECT_EQ(jpgdec::WatermarkSyndrome(0), 0);
  EXPECT_EQ(jpgdec::WatermarkSyndrome(1u << 4), 5);    // x5 alone
  EXPECT_EQ(jpgdec::WatermarkSyndrome(0x7), 0);        // x1, x2, x3: 1 ^ 2 ^ 3
  EXPECT_EQ(jpgdec::WatermarkSyndrome(1u << 14), 15);  // x15
  EXPECT_EQ(jpgdec::WatermarkSyndrome(0x7FFF), 0);     // every index
  // Bit 15 (block 1's eighth bit) is not used; block 2 starts the high nibble.
  EXPECT_EQ(jpgdec::WatermarkByte((1u << 15) | (1u << 4) | (1u << 18)), (3 << 4) | 5);
}

TEST(JpgdecHeader, QualitiesAndSize) {
  uint8_t hdr[JPGDEC_FILE_HDR_SIZE + 16];
  int32_t n = 0;
  // Qualities run from 0 to 99. Values outside that range share their error code with a zero
  // width, while a null buffer has a different one.
  EXPECT_EQ(JPGDEC_GenerateFileHdr(100, 64, 48, hdr, &n), JPGDEC_ERR_SIZE);
  EXPECT_EQ(JPGDEC_GenerateFileHdr(-1, 64, 48, hdr, &n), JPGDEC_ERR_SIZE);
  EXPECT_EQ(JPGDEC_GenerateFileHdr(50, 64, 48, nullptr, &n), JPGDEC_ERR_PARAM);
  EXPECT_EQ(JPGDEC_GenerateFileHdr(50, 0, 48, hdr, &n), JPGDEC_ERR_SIZE);
  ASSERT_EQ(JPGDEC_GenerateFileHdr(0, 64, 48, hdr, &n), JPGDEC_OK);
  EXPECT_EQ(n, JPGDEC_FILE_HDR_SIZE);
  const Bytes b(hdr, hdr + n);
  const size_t dqt = FindMarker(b, 0xDB);
  // The table entries start five bytes after the marker: two for the marker, two for the length
  // and one for precision and table number.
  for (int k = 0; k < 64; ++k) EXPECT_EQ(b[dqt + 5 + k], 1);  // quality 0: every quantiser 1
  ASSERT_EQ(JPGDEC_GenerateFileHdr(50, 64, 48, hdr, &n), JPGDEC_OK);
  // Quality 50 leaves the standard table unscaled. The file stores it in zigzag order, so entry k
  // is looked up through kZigzag. The offset dqt from the first header is reused, which relies on
  // the header layout being the same for both qualities.
  for (int k = 0; k < 64; ++k)
    EXPECT_EQ(hdr[dqt + 5 + k], jpgdec::kStdLumaQuant[jpgdec::kZigzag[k]]);
  // A comment segment must follow SOI directly. Its length of 8 is the two length bytes plus six
  // letters, and with the marker that makes the ten bytes compared. The hex escape before the text
  // ends there because v is not a hex digit.
  EXPECT_EQ(std::memcmp(hdr + 2, "\xFF\xFE\x00\x08vekora", 10), 0);
}

// The results of damaged pictures may vary, so the firm requirements are that each call returns
// and that the same instance afterwards decodes the good picture to identical output.
TEST(JpgdecBadInput, TruncatedStuffedAndHostilePicturesKeepTheInstanceUsable) {
  for (bool progressive : {false, true}) {
    EncodeOptions o;
    o.w = 48;
    o.h = 32;
    o.progressive = progressive;
    // The sequential picture has 3 * 2 = 6 MCUs, so an interval of two puts restart markers among
    // the places that get cut or damaged. The progressive one is tested without them.
    o.restart_mcus = progressive ? 0 : 2;
    const Bytes good = Encode(o);
    Decoder d(48, 32, JPGDEC_LAYOUT_420, progressive);
    Yuv ref;
    ASSERT_EQ(d.Decode(good, &ref), JPGDEC_OK);
    const size_t sos = FindMarker(good, 0xDA);
    // Cut anywhere: every result is one of the Part's codes.
    for (size_t n = 1; n < good.size(); n += 7) {
      Yuv out;
      const int32_t r =
          d.Decode(Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)), &out);
      EXPECT_TRUE(r == JPGDEC_OK || r == JPGDEC_ERR_STREAM) << n << " " << std::hex << r;
      // Such a prefix has neither a scan nor an EOI, so it must fail. A frame header followed by
      // EOI is different and is accepted in the segment cases.
      if (n < sos) {
        EXPECT_EQ(r, JPGDEC_ERR_STREAM) << n;
      }
    }
    // A marker in the middle of the scan ends it early: the scan fails or
    // the picture ends with what was decoded.
    Bytes stuffed = good;
    // With three components the SOS segment takes 14 bytes including its marker, so offset 40 lies
    // in the coded data behind it.
    stuffed[sos + 40] = 0xFF;
    stuffed[sos + 41] = 0xC4;
    Yuv out;
    const int32_t r = d.Decode(stuffed, &out);
    EXPECT_TRUE(r == JPGDEC_OK || r == JPGDEC_ERR_STREAM) << std::hex << r;
    // Random damage to every part of the picture.
    std::mt19937 rng(7 + progressive);
    for (int i = 0; i < 300; ++i) {
      // Each round starts from the good picture again, so damage does not pile up. One to four
      // bytes are overwritten, and these can fall in headers and tables as well as in scan data.
      Bytes bad = good;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
      Yuv o2;
      // The return value is ignored on purpose, since a random edit may be harmless or may trigger
      // different errors.
      d.Decode(bad, &o2);
    }
    Yuv again;
    ASSERT_EQ(d.Decode(good, &again), JPGDEC_OK);
    EXPECT_EQ(again, ref);
  }
}

// Each call has one bad argument and the others valid, so the code returned belongs to that
// argument. Changed fields are put back before the next check for the same reason.
TEST(JpgdecBadInput, NullArguments) {
  Decoder d(64, 48, JPGDEC_LAYOUT_420, 0);
  uint8_t plane[64 * 48];
  uint8_t stream[4] = {0xFF, 0xD8, 0xFF, 0xD9};
  JPGDEC_DECODE_FRAME_PARAM f{};
  // One array can stand in for all three planes because none of the calls below gets as far as
  // decoding.
  f.y = f.cb = f.cr = plane;
  f.stream = stream;
  f.stream_length = 4;
  // A missing instance gives JPGDEC_ERR_PARAM, while a missing parameter block or plane gives
  // JPGDEC_ERR_NULL.
  EXPECT_EQ(JPGDEC_DecodeOneFrame(nullptr, &f), JPGDEC_ERR_PARAM);
  EXPECT_EQ(JPGDEC_DecodeOneFrame(d.instance(), nullptr), JPGDEC_ERR_NULL);
  f.cr = nullptr;
  EXPECT_EQ(JPGDEC_DecodeOneFrame(d.instance(), &f), JPGDEC_ERR_NULL);
  f.cr = plane;
  f.stream_length = 0;
  EXPECT_EQ(JPGDEC_DecodeOneFrame(d.instance(), &f), JPGDEC_ERR_PARAM);
  uint8_t* block = nullptr;
  EXPECT_EQ(JPGDEC_GetDecoderWatermark(d.instance(), nullptr), JPGDEC_ERR_PARAM);
  EXPECT_EQ(JPGDEC_GetDecoderWatermark(nullptr, &block), JPGDEC_ERR_PARAM);
  EXPECT_EQ(JPGDEC_SetDecWatermark(nullptr, 1), JPGDEC_ERR_PARAM);
  JPGDEC_FORMAT_INFO fmt{JPGDEC_LAYOUT_420, 3, 0};
  JPGDEC_DECODER_PARAM p{};
  p.width = 64;
  p.height = 48;
  p.format = &fmt;
  void* inst = nullptr;
  // Size and format are valid here, but p has been given no buffer, and creation does not allocate
  // one itself.
  EXPECT_EQ(JPGDEC_Create(&p, &inst), JPGDEC_ERR_NULL);
  EXPECT_EQ(JPGDEC_Create(&p, nullptr), JPGDEC_ERR_PARAM);
}

}  // namespace
}  // namespace jpgdec_test

namespace jpgdec_test {
namespace {

// The vector transforms give the plain ones' bytes for any coefficients:
// ordinary blocks, DC-only rows and blocks, and extremes whose sums wrap.
TEST(JpgdecKernels, VectorTransformsEqualPlainOnes) {
#if defined(QV_JPGDEC_X86)
  using Fn = void (*)(int16_t*, uint8_t*, ptrdiff_t);
  // Both tables use the order of inst->idct_var, so the variant number in a failure message is
  // also the index used there.
  const Fn plain[4] = {jpgdec::IdctPutPlain, jpgdec::IdctPutHalfWidthPlain,
                       jpgdec::IdctPutHalfHeightPlain, jpgdec::IdctPutQuarterPlain};
  const Fn sse2[4] = {jpgdec::IdctPutSse2, jpgdec::IdctPutHalfWidthSse2,
                      jpgdec::IdctPutHalfHeightSse2, jpgdec::IdctPutQuarterSse2};
  std::mt19937 rng(17);
  for (int round = 0; round < 20000; ++round) {
    alignas(16) int16_t a[64], b[64];
    // The five kinds take turns, so 20000 rounds give 4000 blocks of each, and each block goes
    // through all four variants.
    const int kind = round % 5;
    for (int k = 0; k < 64; ++k) {
      int v = 0;
      if (kind == 0) v = static_cast<int>(rng() % 64) - 32;  // small
      if (kind == 1)
        v = (k == 0 || rng() % 8 == 0) ? static_cast<int>(rng() % 4096) - 2048 : 0;  // sparse
      // Just the first coefficient of each row is set, so the row shortcut is taken in each row
      // while the whole-block shortcut normally is not.
      if (kind == 2) v = (k % 8 == 0) ? static_cast<int>(rng() % 4096) - 2048 : 0;   // DC-only rows
      if (kind == 3) v = k == 0 ? static_cast<int>(rng() % 65536) - 32768 : 0;  // DC-only block
      // Full-range values make 32-bit sums overflow and row results exceed 16 bits, where wrapping
      // and saturating arithmetic would give different pixels.
      if (kind == 4) v = static_cast<int>(rng() % 65536) - 32768;               // anything
      a[k] = b[k] = static_cast<int16_t>(v);
    }
    for (int f = 0; f < 4; ++f) {
      int16_t ca[64], cb[64];
      alignas(16) int16_t cb_aligned[64];
      // The transforms may clear their input, so each variant gets new copies. The vector one also
      // needs its copy on a 16-byte boundary for the aligned loads.
      std::memcpy(ca, a, sizeof(ca));
      std::memcpy(cb_aligned, b, sizeof(cb));
      (void)cb;
      uint8_t pa[8 * 16], pb[8 * 16];
      // The stride of 16 is wider than a block and the smaller variants fill just part of it.
      // Zeroing both buffers and comparing them whole also reveals a vector write outside the area
      // the plain version touches.
      std::memset(pa, 0, sizeof(pa));
      std::memset(pb, 0, sizeof(pb));
      plain[f](ca, pa, 16);
      sse2[f](cb_aligned, pb, 16);
      ASSERT_EQ(std::memcmp(pa, pb, sizeof(pa)), 0) << "round " << round << " variant " << f;
      // Callers can reuse the coefficient block without clearing it, which holds for the DC-only
      // shortcut as well as the full path.
      for (int k = 0; k < 64; ++k) ASSERT_EQ(cb_aligned[k], 0);  // cleared after use
    }
  }
#else
  GTEST_SKIP() << "no vector transforms on this processor";
#endif
}

}  // namespace
}  // namespace jpgdec_test
