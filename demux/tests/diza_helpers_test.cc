// The stream helpers of the demux handle: start codes and NAL units, layered
// P-frame typing, the ADTS header, date arithmetic, CRC-32/MPEG-2, the AES
// primitives and both encrypted-frame layouts.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "crc32_mpeg2.h"
#include "diza_aes.h"
#include "diza_stream_helpers.h"
#include "reduced_aes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qv::demux::testing::EncryptBlock;
using qv::demux::testing::EncryptReduced;
using qv::demux::testing::RoundKeys;

// Takes two hex digits per byte. The bound i + 1 drops an odd last digit instead of reading a half
// byte, so vectors must have even length.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Exact-size heap copies, so that ASan sees any read past the bytes given.
struct Exact {
  // An empty input still gets a one-byte array while n stays 0. The object owns p and frees it in
  // the destructor, so it must not be copied: two objects would delete the same array.
  explicit Exact(const Bytes& b) : p(new uint8_t[b.size() + (b.empty() ? 1 : 0)]), n(b.size()) {
    memcpy(p, b.data(), b.size());
  }
  ~Exact() { delete[] p; }
  uint8_t* p;
  uint32_t n;
};

// The result is the offset of the first zero of a 3- or 4-byte start code, or -1. Only positions
// below n - 4 count: with five bytes only position 0 is tried, so the code at position 2 of the
// fourth case stays unfound.
TEST(DizaHelpers, StartCodeSearch) {
  const struct {
    Bytes data;
    int32_t at;
  } kCases[] = {
      {{0, 0, 1, 0x65, 9}, 0},
      {{0, 0, 0, 1, 0x65, 9}, 0},
      {{7, 0, 0, 1, 0x65, 9}, 1},
      {{7, 7, 0, 0, 1}, -1},  // in the last four bytes: not searched
      {{0, 0, 1, 9}, -1},     // len 4: position 0 .. -1
      {{0, 0, 2, 0, 0, 3, 0, 0}, -1},
      {{1, 2, 3}, -1},
      {{9, 0, 0, 0, 0, 1, 0x41, 1}, 2},  // 00 00 00 01 found at its first zero
  };
  for (const auto& c : kCases) {
    Exact e(c.data);
    // The printed bytes identify the failing case, since the loop gives it no name.
    EXPECT_EQ(DIZASearchStartCode(e.p, e.n), c.at) << ::testing::PrintToString(c.data);
  }
}

TEST(DizaHelpers, SplitterAndNaluList) {
  // Three units of 8, 6 and 9 bytes, 23 in all, at offsets 0, 8 and 14. The middle one has a
  // 3-byte start code and the others have 4-byte codes, so both lengths are met in one pass.
  const Bytes frame = {0, 0, 0, 1, 0x67, 1, 2,    3, 0, 0, 1, 0x68,
                       4, 5, 0, 0, 0,    1, 0x65, 6, 7, 8, 9};
  Exact e(frame);
  uint32_t sc = 0;
  EXPECT_EQ(DIZASplitterNalu(e.p, e.n, &sc), 8);
  EXPECT_EQ(sc, 4u);
  // The caller steps on by the returned size, here 8, and must shorten the length by as much. The
  // size counts the unit's own start code.
  EXPECT_EQ(DIZASplitterNalu(e.p + 8, e.n - 8, &sc), 6);
  EXPECT_EQ(sc, 3u);
  // Two bytes in, the data reads 00 01 67, which is no start code. The splitter wants one at the
  // very first byte and does not search ahead for it.
  EXPECT_EQ(DIZASplitterNalu(e.p + 2, e.n - 2, &sc), static_cast<int32_t>(DIZA_E_DATA));
  EXPECT_EQ(DIZASplitterNalu(e.p, 4, &sc), static_cast<int32_t>(DIZA_E_ARGUMENT));

  _DIZA_FRAME_NALU_LIST_ list;
  // The size of a unit includes its start code, and its offset is counted from the start of the
  // unit, not of the frame. For H.264 that is the code length alone: 3 for the middle unit.
  ASSERT_EQ(DIZAGetNaluInfo(e.p, e.n, DIZA_CODEC_H264, &list), 0);
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(list.units[1].size, 6u);
  EXPECT_EQ(list.units[1].offset, 3u);
  EXPECT_EQ(list.units[2].size, 9u);
  ASSERT_EQ(DIZAGetNaluInfo(e.p, e.n, DIZA_CODEC_H265, &list), 0);
  EXPECT_EQ(list.units[1].offset, 6u);  // always a 4-byte code and a 2-byte header
  // AAC data is not scanned for start codes: the buffer becomes one unit, and its offset of 7
  // skips an ADTS header without CRC.
  ASSERT_EQ(DIZAGetNaluInfo(e.p, e.n, DIZA_CODEC_AAC, &list), 0);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(list.units[0].offset, 7u);
  EXPECT_EQ(DIZAGetNaluInfo(e.p, 19, DIZA_CODEC_LEGACY_H264, &list),
            static_cast<int32_t>(DIZA_E_DATA));
  EXPECT_EQ(DIZAGetNaluInfo(e.p, e.n, DIZA_CODEC_MJPEG, &list), static_cast<int32_t>(DIZA_E_DATA));
}

TEST(DizaHelpers, JpegScanAndFirstSlice) {
  Exact jpeg(Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 0x11, 0x22});
  // The scan data begins behind the 2-byte SOI, the 2-byte SOS marker and the segment, whose
  // length of 8 includes its own two bytes. That makes 12, the position of 0x11.
  EXPECT_EQ(DIZASearchDataHeader(jpeg.p, jpeg.n), 2 + 2 + 8);
  Exact cut(Bytes{0xFF, 0xD8, 0xFF});
  EXPECT_EQ(DIZASearchDataHeader(cut.p, cut.n), -1);

  Exact h264(Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 0x88, 0x80, 0, 0});
  // The offset is that of the NAL header behind the slice's start code, not of the code itself.
  // The SPS at 4 and the PPS at 9 are passed over, which leaves the IDR header 0x65 at 14.
  EXPECT_EQ(DIZAOffsetToSlice(h264.p, h264.n, DIZA_CODEC_H264), 14);
  Exact hevc(Bytes{0, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x26, 1, 0xAF, 0, 0});
  // The H.265 type sits in bits 1 to 6 of the header: 0x40 is type 32, a VPS, and is skipped,
  // while 0x26 is type 19, an IDR slice, found at 9.
  EXPECT_EQ(DIZAOffsetToSlice(hevc.p, hevc.n, DIZA_CODEC_H265), 9);
  EXPECT_EQ(DIZAOffsetToSlice(hevc.p, hevc.n, DIZA_CODEC_MPEG2), -1);
  EXPECT_EQ(DIZAOffsetToSlice(hevc.p, 4, DIZA_CODEC_H265), -1);
}

// The top two bits of the first byte say how many bytes follow, and its low six bits are the most
// significant part of a big-endian value. For 41 02 one byte follows, and the value is 1 * 256 + 2
// = 0x0102. The return value is the number of bytes used.
TEST(DizaHelpers, ExtLenAndFrameKinds) {
  uint32_t v = 0;
  Exact one(Bytes{0x2A});
  EXPECT_EQ(DIZAReadExtLen(one.p, one.n, &v), 1);
  EXPECT_EQ(v, 0x2Au);
  Exact two(Bytes{0x41, 0x02});
  EXPECT_EQ(DIZAReadExtLen(two.p, 2, &v), 2);
  EXPECT_EQ(v, 0x0102u);
  Exact three(Bytes{0x81, 0x02, 0x03});
  EXPECT_EQ(DIZAReadExtLen(three.p, 3, &v), 3);
  EXPECT_EQ(v, 0x010203u);
  Exact four(Bytes{0xC1, 0x02, 0x03, 0x04});
  EXPECT_EQ(DIZAReadExtLen(four.p, 3, &v), -1);  // runs past what is given
  EXPECT_EQ(DIZAReadExtLen(four.p, 4, &v), 4);
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(DIZAUInt4ByteChange(0x11223344), 0x44332211u);

  EXPECT_EQ(GetVideoTypeFormSys(0x100, 1), 0x1001u);
  EXPECT_EQ(GetVideoTypeFormSys(0x100, 2), 0x1003u);
  EXPECT_EQ(GetVideoTypeFormSys(0x100, 3), 0x1008u);
  EXPECT_EQ(GetVideoTypeFormSys(DIZA_CODEC_MJPEG, 0), 0x1001u);
  // A kind outside 1 to 3 falls back to the same type as kind 2.
  EXPECT_EQ(GetVideoTypeFormSys(0x100, 7), 0x1003u);
}

// For H.264 the two nal_ref_idc bits decide: 0x41 has the value 2 and gives 0x1013, while 0x61,
// 0x21 and 0x01 (3, 1 and 0) give 0x1023. A start code also needs more than six bytes from its
// first byte to the end: in the 13-byte case it stands at 7 with six left, so it is ignored and
// the default 0x1023 comes out.
TEST(DizaHelpers, LeanFrameTypes) {
  const struct {
    Bytes data;
    uint32_t type;
  } kCases[] = {
      {{0, 0, 0, 1, 0x41, 0x9A, 0x10}, 0x1013},
      {{0, 0, 1, 0x41, 0x9A, 0x10, 0x20}, 0x1013},
      {{0, 0, 0, 1, 0x61, 0x9A, 0x10}, 0x1023},
      {{0, 0, 0, 1, 0x21, 0x9A, 0x10}, 0x1023},
      {{0, 0, 0, 1, 0x01, 0x9A, 0x10}, 0x1023},
      {{0, 0, 0, 1, 0x02, 0x02, 0x10}, 0x1013},  // H.265 TRAIL_R, temporal id 1
      {{0, 0, 0, 1, 0x02, 0x03, 0x10}, 0x1023},
      {{0, 0, 0, 1, 0x02, 0x05, 0x10}, 0x1023},
      {{0, 0, 0, 1, 0x67, 0x42, 0x10, 0, 0, 1, 0x41, 9, 9, 9, 9, 9}, 0x1013},  // behind an SPS
      {{0, 0, 0, 1, 0x67, 0x42, 0x10, 0, 0, 1, 0x41, 9, 9}, 0x1023},           // too near the end
      {{0, 0, 0, 1, 0x41, 0x9A}, 0x1023},                                      // exactly six bytes
      {{5, 5, 5, 5, 5, 5, 5, 5}, 0x1023},                                      // nothing matches
  };
  for (const auto& c : kCases) {
    Exact e(c.data);
    uint32_t type = 0;
    // The call succeeds even when nothing matches, so a caller cannot tell the default type from a
    // recognised one by the return value.
    EXPECT_EQ(DIZACheckLeanFrameType(e.p, e.n, &type), 0);
    EXPECT_EQ(type, c.type) << ::testing::PrintToString(c.data);
  }
  uint32_t type = 0;
  // Five bytes are refused outright, whereas the six-byte case above is accepted and given the
  // default.
  Exact five(Bytes{0, 0, 1, 0x41, 1});
  EXPECT_EQ(DIZACheckLeanFrameType(five.p, five.n, &type), static_cast<int32_t>(DIZA_E_ARGUMENT));
}

TEST(DizaHelpers, AdtsHeaderAndClocks) {
  uint8_t h[7];
  DIZAAddADTSHeader(h, 100, 44100, 2);
  // 0x50 is profile bits 01 (AAC LC) and rate index 4 for 44100 Hz. The 13-bit length is spread
  // over three bytes: 0x0C * 8 + (0x9F >> 5) = 96 + 4 = 100. It is the argument unchanged; nothing
  // is added for the header.
  EXPECT_EQ(Bytes(h, h + 7), (Bytes{0xFF, 0xF9, 0x50, 0x80, 0x0C, 0x9F, 0xFC}));
  DIZAAddADTSHeader(h, 371, 48000, 1);
  EXPECT_EQ(h[2], 0x4C);
  // Puts the length together again from its three parts: 46 * 8 + 3 = 371, a value too large for
  // one byte.
  EXPECT_EQ(((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5), 371);
  DIZAAddADTSHeader(h, 100, 12345, 1);
  EXPECT_EQ(h[2], 0x60);  // a rate outside the table: index 8

  // The result is in ticks per millisecond. MPEG audio gives 90 whatever the sample rate, and
  // G.722.1 gives 16 even for a rate of 0.
  EXPECT_EQ(DIZAGetAudioClockRate(DIZA_CODEC_MPA, 44100), 90u);
  EXPECT_EQ(DIZAGetAudioClockRate(DIZA_CODEC_AAC, 48000), 48u);
  EXPECT_EQ(DIZAGetAudioClockRate(DIZA_CODEC_G7221, 0), 16u);
  EXPECT_EQ(DIZAGetAudioClockRate(DIZA_CODEC_G711A, 8000), 8u);
}

// Nothing is checked or normalised here, because DateArithmetic needs impossible dates such as day
// 40 of month 13. Fields that are not set stay zero.
_DIZA_SYSTEMTIME Time(int y, int mo, int d, int h, int mi, int s, int ms) {
  _DIZA_SYSTEMTIME t{};
  t.wYear = y;
  t.wMonth = mo;
  t.wDay = d;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

// Fixed-width text lets one string comparison cover all fields, and a failure shows both dates in
// full.
std::string Str(const _DIZA_SYSTEMTIME& t) {
  char b[64];
  snprintf(b, sizeof(b), "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
           t.wMinute, t.wSecond, t.wMilliseconds);
  return b;
}

// The time moves by ts - prev milliseconds, and a small step back is a real step back. A large
// drop under format 2 is a wrap of the 33-bit, 90 kHz clock, which lasts 95443717 ms: 95443717 -
// 95000000 + 100 = 443817 ms, or 7 min 23.817 s. The other cases carry or borrow across month and
// year ends.
TEST(DizaHelpers, DateArithmetic) {
  const struct {
    _DIZA_SYSTEMTIME from;
    uint32_t ts, prev;
    uint32_t format;
    const char* to;
  } kCases[] = {
      {Time(2023, 12, 31, 23, 59, 59, 980), 1040, 1000, 0, "2024-01-01 00:00:00.020"},
      {Time(2024, 2, 28, 23, 59, 59, 999), 2, 1, 0, "2024-02-29 00:00:00.000"},
      {Time(2023, 2, 28, 23, 59, 59, 999), 2, 1, 0, "2023-03-01 00:00:00.000"},
      {Time(2024, 3, 1, 0, 0, 0, 10), 960, 1000, 2, "2024-02-29 23:59:59.970"},
      {Time(2024, 1, 1, 0, 0, 0, 0), 0, 1, 0, "2023-12-31 23:59:59.999"},
      // PS: the halved PTS wrapped from 95000000 to 100.
      {Time(2024, 1, 1, 0, 0, 0, 0), 100, 95000000, 2, "2024-01-01 00:07:23.817"},
      {Time(2024, 1, 1, 0, 0, 0, 0), 960, 1000, 2, "2023-12-31 23:59:59.960"},
      {Time(2024, 4, 30, 12, 0, 0, 0), 86400000, 0, 4, "2024-05-01 12:00:00.000"},
  };
  for (const auto& c : kCases) {
    // DIZAMakeGlobalTime changes its argument in place, so it works on a copy and the start time
    // stays available for the failure message.
    _DIZA_SYSTEMTIME t = c.from;
    DIZAMakeGlobalTime(c.ts, c.prev, c.format, t);
    EXPECT_EQ(Str(t), c.to) << Str(c.from) << " " << c.prev << " -> " << c.ts;
  }
  _DIZA_SYSTEMTIME march = Time(2024, 3, 5, 0, 0, 0, 0);
  // The count is for the month before the given one: February 2024 has 29 days, and January looks
  // back to December.
  EXPECT_EQ(DIZAGetDaysFromLastMonth(&march), 29);
  _DIZA_SYSTEMTIME jan = Time(2024, 1, 5, 0, 0, 0, 0);
  EXPECT_EQ(DIZAGetDaysFromLastMonth(&jan), 31);
  // True means the day lies past the end of its month, not on its last day. 2100 is no leap year,
  // so 29 February is past the end; in 2000 it is the last day itself and gives false. A month of
  // 13 gives false too.
  EXPECT_TRUE(DIZAIsLastDayOfMonth(Time(2100, 2, 29, 0, 0, 0, 0)));
  EXPECT_FALSE(DIZAIsLastDayOfMonth(Time(2000, 2, 29, 0, 0, 0, 0)));
  EXPECT_TRUE(DIZAIsLastDayOfMonth(Time(2023, 4, 31, 0, 0, 0, 0)));
  EXPECT_FALSE(DIZAIsLastDayOfMonth(Time(2023, 13, 40, 0, 0, 0, 0)));
}

TEST(DizaHelpers, Crc32Mpeg2) {
  const char* s = "123456789";
  // This is the usual check value of the MPEG-2 variant, which has neither bit reflection nor a
  // final inversion. The length of 9 leaves out the string's terminator.
  EXPECT_EQ(qv::demux::Crc32Mpeg2(reinterpret_cast<const uint8_t*>(s), 9), 0x0376E6E7u);
}

// The parameter selects whether the plain AES code is forced. The switch belongs to no object and
// outlives a test, so TearDown puts it back for the tests that follow.
class DizaAes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { qv::demux::DizaAesForcePlain(GetParam()); }
  void TearDown() override { qv::demux::DizaAesForcePlain(false); }
};

TEST_P(DizaAes, FipsVectorsAndThreeRounds) {
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  // FIPS-197 C.1 (AES-128) and C.3 (AES-256).
  AES256_KEY_ST schedule;
  // Only the first 16 bytes of the key are used for 128 bits; the 256-bit case below takes all 32.
  ASSERT_EQ(DIZA_AES_set_decrypt_key(key.data(), 128, &schedule), 0);
  Bytes block = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");
  // Source and destination are the same block, so decryption in place is covered as well.
  DIZA_AES256_decrypt(block.data(), block.data(), &schedule);
  EXPECT_EQ(block, plain);
  ASSERT_EQ(DIZA_AES_set_decrypt_key(key.data(), 256, &schedule), 0);
  block = Hex("8ea2b7ca516745bfeafc49904b496089");
  DIZA_AESLIB_decrypt(block.data(), 16, &schedule);
  EXPECT_EQ(block, plain);
  // An unsupported key size must also clear the round count, as the schedule still holds the
  // 256-bit key set just before.
  EXPECT_EQ(DIZA_AES_set_decrypt_key(key.data(), 100, &schedule), -1);
  EXPECT_EQ(schedule.rounds, 0);
  // AES-128 at 10 rounds, and at 3: round[3].s_row xor round[3].k_sch of
  // the C.1 trace.
  block = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");
  DIZA_AES_decrypt_128(block.data(), 16, key.data(), 10);
  EXPECT_EQ(block, plain);
  block = Hex("8d2656262eb632cc3b3ec75fc430b16c");
  DIZA_AES_decrypt_128(block.data(), 16, key.data(), 3);
  EXPECT_EQ(block, plain);
  // The test side's encryptor agrees with the same vectors.
  Bytes enc = plain;
  // Without this check, an error shared by the encryptor and the decryptor would go unseen in the
  // round trips of the other tests.
  EncryptBlock(enc.data(), RoundKeys(key.data(), 16, 3), 3);
  EXPECT_EQ(enc, Hex("8d2656262eb632cc3b3ec75fc430b16c"));
  enc = plain;
  EncryptBlock(enc.data(), RoundKeys(key.data(), 32, 14), 14);
  EXPECT_EQ(enc, Hex("8ea2b7ca516745bfeafc49904b496089"));
}

TEST_P(DizaAes, WholeBlocksOfTheFirst4096Bytes) {
  std::mt19937 rng(7);
  Bytes data(5000 + 7);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  for (int rounds : {1, 3, 10}) {
    Bytes enc = data;
    EncryptReduced(enc.data(), enc.size(), key, rounds);
    // The test encryptor has the same 4096-byte limit, so the last 911 bytes stay clear. If the
    // decryptor went beyond the limit, it would scramble them and the comparison below would fail.
    EXPECT_TRUE(std::equal(enc.begin() + 4096, enc.end(), data.begin() + 4096));
    DIZA_AES_decrypt_128(enc.data(), static_cast<uint32_t>(enc.size()), key, rounds);
    EXPECT_EQ(enc, data) << rounds << " rounds";
  }
  Bytes tail = data;
  DIZA_AES_decrypt_128(tail.data(), 20, key, 3);  // one whole block; 4 bytes stay
  EXPECT_TRUE(std::equal(tail.begin() + 16, tail.end(), data.begin() + 16));
}

// Every TEST_P of the fixture runs twice, and false, the setting that TearDown restores, is the
// one named chosen.
INSTANTIATE_TEST_SUITE_P(Kernels, DizaAes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "plain" : "chosen"; });

// A unit of the length-prefixed layout: start code, the NAL header (not for
// 0x100), the length field, one byte, the encrypted payload, the rest.
Bytes PrefixedUnit(const Bytes& sc, const Bytes& header, const Bytes& payload, const Bytes& rest,
                   const uint8_t* key, int type) {
  Bytes out = sc;
  out.insert(out.end(), header.begin(), header.end());
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // One byte holds lengths up to 63, with the top two bits 00. The longer form marks itself with
  // 01 and holds 14 bits, so 200 becomes 40 C8. A payload must stay below 16384 bytes, or its
  // length would run into the marker bits.
  if (n < 64) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(static_cast<uint8_t>(0x40 | (n >> 8)));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.push_back(0x5A);
  Bytes enc = payload;
  // Type 17 covers just the first 16 bytes, at three rounds, and a shorter payload goes in clear.
  // Type 18 covers the whole blocks: 32 of 40 bytes, with the last 8 left clear.
  if (type == 17) {
    if (enc.size() >= 16) EncryptReduced(enc.data(), 16, key, 3);
  } else {
    EncryptReduced(enc.data(), enc.size(), key, 10);  // AES-128 (type 18)
  }
  out.insert(out.end(), enc.begin(), enc.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(DizaDecrypt, LengthPrefixedLayouts) {
  uint8_t key[32] = {};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x30 + i);
  Bytes payload(40);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + 1);
  Bytes big(200, 0x11);
  for (int type : {17, 18}) {
    // H.265 with 3- and 4-byte start codes: the NAL headers stay.
    Bytes frame = PrefixedUnit({0, 0, 1}, {0x40, 0x01}, payload, {0xEE}, key, type);
    const Bytes second = PrefixedUnit({0, 0, 0, 1}, {0x26, 0x01}, big, {}, key, type);
    frame.insert(frame.end(), second.begin(), second.end());
    // The length field and the byte after it are gone from the output, and what follows moves up
    // to close the gap. The frame shrinks from 257 to 252 bytes: 2 for the first unit and 3 for
    // the second, whose length field has two bytes.
    Bytes expect = {0, 0, 1, 0x40, 0x01};
    expect.insert(expect.end(), payload.begin(), payload.end());
    // The byte behind the counted payload is kept, although the length does not include it.
    expect.push_back(0xEE);
    expect.insert(expect.end(), {0, 0, 0, 1, 0x26, 0x01});
    expect.insert(expect.end(), big.begin(), big.end());
    Exact e(frame);
    const int32_t n = DIZAAESDEcrpytFrameCom(e.p, e.n, DIZA_CODEC_H265, type, key);
    ASSERT_EQ(n, static_cast<int32_t>(expect.size())) << type;
    EXPECT_EQ(Bytes(e.p, e.p + n), expect) << type;
  }
  // H.264: no NAL header before the length field.
  Bytes nal = {0x65, 0x88, 0x84};
  // The payload starts with the NAL header 0x65, so here the header is itself among the 16
  // encrypted bytes.
  nal.resize(30, 0x42);
  Bytes frame = PrefixedUnit({0, 0, 0, 1}, {}, nal, {}, key, 17);
  Exact e(frame);
  const int32_t n = DIZAAESDEcrpytFrameCom(e.p, e.n, DIZA_CODEC_H264, 17, key);
  Bytes expect = {0, 0, 0, 1};
  expect.insert(expect.end(), nal.begin(), nal.end());
  ASSERT_EQ(n, static_cast<int32_t>(expect.size()));
  EXPECT_EQ(Bytes(e.p, e.p + n), expect);
}

TEST(DizaDecrypt, ShortAndOversizedPayloads) {
  uint8_t key[32] = {1, 2, 3};
  // A type-17 payload under 16 bytes is left as it is.
  const Bytes shortp = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Bytes frame = PrefixedUnit({0, 0, 0, 1}, {0x40, 0x01}, shortp, {}, key, 17);
  Exact e(frame);
  const int32_t n = DIZAAESDEcrpytFrameCom(e.p, e.n, DIZA_CODEC_H265, 17, key);
  // Even with nothing to decrypt, the length field and the byte after it are removed: 18 bytes
  // become 16.
  Bytes expect = {0, 0, 0, 1, 0x40, 0x01};
  expect.insert(expect.end(), shortp.begin(), shortp.end());
  ASSERT_EQ(n, static_cast<int32_t>(expect.size()));
  EXPECT_EQ(Bytes(e.p, e.p + n), expect);
  // A length that reaches past the frame, by even one byte, is refused
  // before anything is decrypted: the field and the byte after it count.
  for (uint32_t claimed : {20u, 21u, 60u}) {
    Bytes bad = {0, 0, 0, 1, 0x40, 0x01, static_cast<uint8_t>(claimed), 0x5A};
    // The payload starts at 8 and has exactly 20 bytes. A claim of 21 ends at 29 in a frame of 28;
    // a check that forgot the byte after the length field would reach 28 and let it pass.
    bad.resize(8 + 20, 0x33);
    Exact b(bad);
    const int32_t r = DIZAAESDEcrpytFrameCom(b.p, b.n, DIZA_CODEC_H265, 18, key);
    if (claimed == 20) {
      EXPECT_EQ(r, static_cast<int32_t>(bad.size()) - 2);
    } else {
      EXPECT_EQ(r, static_cast<int32_t>(DIZA_E_DATA)) << claimed;
    }
  }
}

TEST(DizaDecrypt, InPlaceUnits) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7);
  Bytes unit1 = {0, 0, 0, 1, 0x65};
  // 37 bytes follow the start code, NAL header included: two whole blocks and 5 bytes that types 2
  // and 3 leave clear.
  unit1.resize(4 + 37, 0x21);
  Bytes unit2 = {0, 0, 1, 0x41};
  unit2.resize(3 + 15, 0x22);  // under 16 bytes behind the start code: clear
  Bytes clear = unit1;
  clear.insert(clear.end(), unit2.begin(), unit2.end());
  for (int type : {1, 2, 3}) {
    Bytes enc = clear;
    if (type == 1) {
      EncryptReduced(enc.data() + 4, 16, key, 3);
    } else {
      const std::vector<uint8_t> rk = RoundKeys(key, type == 2 ? 16 : 32, type == 2 ? 10 : 14);
      // Blocks start at 4 and 20, and the next, at 36, would pass the unit's end at 41. A
      // decryptor that missed the second start code would take that block too and damage both
      // units.
      for (size_t at = 4; at + 16 <= 4 + 37; at += 16)
        EncryptBlock(enc.data() + at, rk, type == 2 ? 10 : 14);
    }
    Exact e(enc);
    // This layout keeps its size, so success is 0 here, not a new length as from
    // DIZAAESDEcrpytFrameCom.
    ASSERT_EQ(DIZAAESDecryptFrame(e.p, e.n, DIZA_CODEC_H264, type, key), 0);
    EXPECT_EQ(Bytes(e.p, e.p + e.n), clear) << "type " << type;
  }
}

}  // namespace
