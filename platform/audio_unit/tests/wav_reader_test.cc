/*
 * Builds small WAV files in memory and checks what WavReader accepts, refuses and reads from them.
 * MakeWav turns a WavSpec into bytes through the little-endian Put helpers, so a test changes only
 * the fields it cares about; the defaults describe a valid mono file of four samples. Each test
 * opens the bytes with OpenMemory, then checks either the format and samples or a fragment of the
 * error text.
 */
#include "platform/wav_reader.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace platform {
namespace {

void Put32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void PutId(std::vector<uint8_t>* b, const char* id) { b->insert(b->end(), id, id + 4); }

struct WavSpec {
  uint16_t tag = 1, channels = 1, bits = 16, align = 2;
  uint32_t rate = 16000;
  uint32_t declared = 8;  // data bytes declared
  uint32_t present = 8;   // data bytes written
  bool extra_chunk = false;
};

std::vector<uint8_t> MakeWav(const WavSpec& s) {
  std::vector<uint8_t> b;
  PutId(&b, "RIFF");
  // The RIFF size stays 0 even in files that must open, so these tests also require the reader not
  // to rely on it.
  Put32(&b, 0);
  PutId(&b, "WAVE");
  if (s.extra_chunk) {
    PutId(&b, "LIST");
    Put32(&b, 3);  // odd: padded to 4
    // Three body bytes plus one pad byte. A reader that skipped only the declared 3 would start
    // the next chunk id one byte early and miss "fmt ".
    b.insert(b.end(), {'a', 'b', 'c', 0});
  }
  PutId(&b, "fmt ");
  Put32(&b, 16);
  Put16(&b, s.tag);
  Put16(&b, s.channels);
  Put32(&b, s.rate);
  Put32(&b, s.rate * s.align);
  Put16(&b, s.align);
  Put16(&b, s.bits);
  PutId(&b, "data");
  Put32(&b, s.declared);
  // The subtraction wraps in unsigned arithmetic and the cast keeps the low 16 bits, so i = 0
  // gives 0xF830, which reads back as -2000. The default 8 bytes hold -2000, -1000, 0, 1000.
  for (uint32_t i = 0; i < s.present / 2; ++i) Put16(&b, static_cast<uint16_t>(i * 1000 - 2000));
  return b;
}

TEST(WavReaderTest, AcceptsPcmAndReadsLittleEndianSamples) {
  WavSpec s;
  s.extra_chunk = true;
  const auto bytes = MakeWav(s);
  WavReader r;
  std::string error;
  ASSERT_TRUE(r.OpenMemory(bytes.data(), bytes.size(), &error)) << error;
  EXPECT_EQ(r.format().sample_rate, 16000u);
  EXPECT_FALSE(r.format().truncated);
  int16_t out[8];
  ASSERT_EQ(r.Read(out, 8), 4u);
  EXPECT_EQ(out[0], -2000);
  EXPECT_EQ(out[3], 1000);
  EXPECT_EQ(r.Read(out, 8), 0u);
}

TEST(WavReaderTest, RefusesWhatIsNotSixteenBitPcm) {
  struct Case {
    const char* what;
    WavSpec spec;
    size_t cut;  // bytes kept (0: all)
    const char* message;
  };
  // Block align matches the 32-bit width, so it can't be the reason for refusal; the expected
  // message also requires the tag to be reported ahead of the bit depth.
  WavSpec f32;
  f32.tag = 3;
  f32.bits = 32;
  f32.align = 4;
  WavSpec u8;
  u8.bits = 8;
  u8.align = 1;
  WavSpec zero_rate;
  zero_rate.rate = 0;
  WavSpec bad_align;
  // One 16-bit channel needs 2 bytes per frame, so 3 contradicts the other fields.
  bad_align.align = 3;
  const Case cases[] = {
      {"float", f32, 0, "not PCM"},
      {"8-bit", u8, 0, "not 16-bit"},
      {"no rate", zero_rate, 0, "impossible"},
      {"bad block align", bad_align, 0, "impossible"},
      {"cut in fmt", WavSpec(), 24, "damaged"},
      {"no data chunk", WavSpec(), 36, "damaged"},
      {"not riff", WavSpec(), 0, "RIFF"},
  };
  for (const Case& c : cases) {
    auto bytes = MakeWav(c.spec);
    // The RIFF header takes 12 bytes and the fmt chunk 8 + 16. Keeping 24 leaves 4 bytes of the
    // fmt body; keeping 36 ends exactly after it, before the data header.
    if (c.cut) bytes.resize(c.cut);
    if (strcmp(c.what, "not riff") == 0) bytes[0] = 'X';
    WavReader r;
    std::string error;
    EXPECT_FALSE(r.OpenMemory(bytes.data(), bytes.size(), &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
  // An odd-sized fmt chunk that ends the file without its padding byte.
  const uint8_t odd[] = {'R', 'I', 'F', 'F',  0x34, 0, 0, 0, 'W', 'A', 'V', 'E',  'f',
                         'm', 't', ' ', 0x11, 0,    0, 0, 1, 0,   2,   0,   0x80, 0xBB,
                         0,   0,   0,   0xEE, 2,    0, 4, 0, 16,  0,   0};
  // The array is 37 bytes: 12 + 8 + the declared 17. The fmt body is complete, but stepping over
  // its padding leads to offset 38, past the end.
  WavReader r;
  std::string error;
  EXPECT_FALSE(r.OpenMemory(odd, sizeof odd, &error));
  EXPECT_NE(error.find("damaged"), std::string::npos) << error;
}

TEST(WavReaderTest, TruncatedDataEndsWhereTheFileDoes) {
  WavSpec s;
  // Far more than the file holds: opening must still succeed, with the shortfall reported through
  // the truncated flag.
  s.declared = 1000;
  s.present = 7;  // three whole frames and half of one
  const auto bytes = MakeWav(s);
  WavReader r;
  std::string error;
  ASSERT_TRUE(r.OpenMemory(bytes.data(), bytes.size(), &error)) << error;
  EXPECT_TRUE(r.format().truncated);
  int16_t out[16];
  EXPECT_EQ(r.Read(out, 16), 3u);
  EXPECT_EQ(r.Read(out, 16), 0u);
}

}  // namespace
}  // namespace platform
