/*
 * Checks the G.711 conversions from the inside out. The table lookups are compared with directly
 * computed models over the whole 16-bit range and with fixed vectors, then the array functions are
 * compared with the lookups, and last the C entry points are checked against the lookups too.
 * Output fields and buffers are often preset to marker values, so that a test can tell a field
 * that was written from one that was left alone. The codec calls are made with a null handle
 * throughout, as the law and the sizes travel in each call's parameters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio_codec_util.h"
#include "g711_codec.h"
#include "g711_law.h"

namespace {

// The G.191 conversions written out directly, to check every input of the
// tables against.
uint8_t ModelUlaw(int16_t s) {
  // Adding 33 makes the magnitude at least 33, so bit 5 or a higher one is set and the segment can
  // be read from the top bit. Sample 0 gives 33, segment 1, and with the sign bit 0xFF.
  int magnitude = (s < 0 ? (~s >> 2) : (s >> 2)) + 33;
  if (magnitude > 0x1FFF) magnitude = 0x1FFF;
  int segment = 1;
  for (int i = magnitude >> 6; i != 0; i >>= 1) ++segment;
  int code = ((8 - segment) << 4) | (0xF - ((magnitude >> segment) & 0xF));
  return static_cast<uint8_t>(s >= 0 ? code | 0x80 : code);
}

// Finds the segment by comparing with rising limits, where the table's generator halves the value
// instead, so the two reach the code by different routes. For 1000: 62 is at least 16 and 32 but
// below 64, so segment 2, mantissa 31 & 15 = 15, code 0xAF, and 0xFA after the mask.
uint8_t ModelAlaw(int16_t s) {
  int magnitude = s < 0 ? (~s >> 4) : (s >> 4);
  int segment = 0;
  while (magnitude >= (16 << segment) && segment < 7) ++segment;
  const int mantissa = segment == 0 ? magnitude : (magnitude >> (segment - 1)) & 0xF;
  int code = (segment << 4) | (mantissa & 0xF);
  if (s >= 0) code |= 0x80;
  return static_cast<uint8_t>(code ^ 0x55);
}

TEST(G711, EverySampleEncodesAsTheReference) {
  // The counter is an int because an int16_t could not pass 32767 to end the loop.
  for (int v = -32768; v <= 32767; ++v) {
    const auto s = static_cast<int16_t>(v);
    ASSERT_EQ(qv::acodec::g711::LinearToUlaw(s), ModelUlaw(s)) << v;
    ASSERT_EQ(qv::acodec::g711::LinearToAlaw(s), ModelAlaw(s)) << v;
  }
}

TEST(G711, PartVectors) {
  using namespace qv::acodec::g711;
  EXPECT_EQ(LinearToAlaw(0), 0xD5);
  EXPECT_EQ(LinearToUlaw(0), 0xFF);
  EXPECT_EQ(LinearToAlaw(-1), 0x55);
  EXPECT_EQ(LinearToUlaw(-1), 0x7F);
  EXPECT_EQ(AlawToLinear(0x55), -8);
  EXPECT_EQ(AlawToLinear(0xD5), 8);
  EXPECT_EQ(UlawToLinear(0xFF), 0);
  EXPECT_EQ(UlawToLinear(0x7F), 0);
  // The outermost codes: 0xAA and 0x80 expand to the largest positive values, and 0x00 mirrors
  // 0x80.
  EXPECT_EQ(AlawToLinear(0xAA), 32256);
  EXPECT_EQ(UlawToLinear(0x80), 32124);
  EXPECT_EQ(UlawToLinear(0x00), -32124);
}

// Samples are compared, not codes, because mu-law has two codes for zero: 0x7F expands to 0, which
// encodes as 0xFF, which expands to 0 again.
TEST(G711, ExpandCompressExpandIsStableForEveryCode) {
  using namespace qv::acodec::g711;
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    EXPECT_EQ(UlawToLinear(LinearToUlaw(UlawToLinear(code))), UlawToLinear(code)) << c;
    EXPECT_EQ(AlawToLinear(LinearToAlaw(AlawToLinear(code))), AlawToLinear(code)) << c;
  }
}

TEST(G711, ArrayConversionsMatchThePerSampleOnes) {
  const short samples[] = {0, -1, 100, -100, 32767, -32768, 1234};
  // The array functions keep one code per short, in the range 0 to 255, hence the casts to uint8_t
  // below.
  short codes[7];
  short back[7];
  ulaw_compress(7, samples, codes);
  ulaw_expand(7, codes, back);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(codes[i], qv::acodec::g711::LinearToUlaw(samples[i]));
    EXPECT_EQ(back[i], qv::acodec::g711::UlawToLinear(static_cast<uint8_t>(codes[i])));
  }
  alaw_compress(7, samples, codes);
  alaw_expand(7, codes, back);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(codes[i], qv::acodec::g711::LinearToAlaw(samples[i]));
    EXPECT_EQ(back[i], qv::acodec::g711::AlawToLinear(static_cast<uint8_t>(codes[i])));
  }
  alaw_compress(0, samples, codes);  // nothing to do
  // No expectation follows: the call only has to return. Taken as an unsigned count, -3 would run
  // far past these arrays.
  ulaw_expand(-3, codes, back);
}

TEST(G711Api, SetupCalls) {
  _AUDIOENCInfo info{};
  EXPECT_EQ(VEK_G711ENC_GetInfoParam(&info), 1);
  EXPECT_EQ(info.in_frame_size, 640u);
  EXPECT_EQ(VEK_G711ENC_GetInfoParam(nullptr), AUDIOCODEC_E_NULL_POINTER);

  // Starts with nonzero values, so the zeros expected below must have been written by the call.
  _MEM_TAB mem{reinterpret_cast<void*>(0x10), 7, 8, 0, 0};
  EXPECT_EQ(VEK_G711ENC_GetMemSize(nullptr, &mem), 1);
  EXPECT_EQ(mem.base, nullptr);
  EXPECT_EQ(mem.size, 0u);
  EXPECT_EQ(mem.alignment, 0u);
  mem = {reinterpret_cast<void*>(0x10), 7, 8, 0, 0};
  EXPECT_EQ(VEK_G711DEC_GetMemSize(nullptr, &mem), 1);
  EXPECT_EQ(mem.size, 0u);
  EXPECT_EQ(VEK_G711ENC_GetMemSize(nullptr, nullptr), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G711DEC_GetMemSize(nullptr, nullptr), AUDIOCODEC_E_NULL_POINTER);

  struct CreateCase {
    uint32_t rate, channels;
    int32_t result;
  };
  const CreateCase cases[] = {
      {8000, 1, 1},
      {8000, 2, AUDIOCODEC_E_CHANNELS},
      {16000, 2, AUDIOCODEC_E_CHANNELS},  // channels are checked first
      {16000, 1, AUDIOCODEC_E_SAMPLE_RATE},
      {0, 0, AUDIOCODEC_E_CHANNELS},
  };
  // Cases with two bad fields fix the order of the checks: 16000 Hz with 2 channels must report
  // the channels, not the rate.
  for (const auto& c : cases) {
    _AUDIOENC_PARAM_ param{};
    param.sample_rate = c.rate;
    param.num_channels = c.channels;
    void* handle = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(VEK_G711ENC_Create(&param, nullptr, &handle), c.result);
    EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));  // never written
  }
  EXPECT_EQ(VEK_G711ENC_Create(nullptr, nullptr, nullptr), AUDIOCODEC_E_NULL_POINTER);
  // Creating a decoder succeeds even with nothing but null arguments, and the decode tests below
  // pass no handle.
  EXPECT_EQ(VEK_G711DEC_Create(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(VEK_G711CODEC_GetVersion(), 0x0C20174Fu);
}

// Words from 1 to 8191 are taken as the sample count; zero, negative words and 8192 fall back to
// 320, the 640 bytes that GetInfoParam reports.
TEST(G711Api, EncodeSampleCountFromTheFirstReservedWord) {
  struct CountCase {
    int32_t word;
    uint32_t samples;
  };
  const CountCase cases[] = {{0, 320}, {8192, 320}, {-5, 320}, {8191, 8191}, {1, 1}, {160, 160}};
  for (const auto& c : cases) {
    // Room for 8192 samples, so even the largest accepted count, 8191, reads inside the buffer.
    // The output is longer than that by a few marker bytes, which leaves one to inspect right
    // after the frame.
    std::vector<uint8_t> pcm(2 * 8192);
    for (size_t i = 0; i < 8192; ++i) qv::acodec::StoreSample(pcm.data(), i, int16_t(i * 7 - 9000));
    std::vector<uint8_t> out(8200, 0xEE);
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = pcm.data();
    proc.out_buf = out.data();
    proc.g711_type = 1;
    proc.reserved[0] = c.word;
    ASSERT_EQ(VEK_G711ENC_Encode(nullptr, &proc), 1);
    EXPECT_EQ(proc.out_frame_size, c.samples) << c.word;
    EXPECT_EQ(out[c.samples], 0xEE);  // nothing past the frame
    EXPECT_EQ(out[c.samples - 1],
              qv::acodec::g711::LinearToAlaw(qv::acodec::LoadSample(pcm.data(), c.samples - 1)));
  }
}

TEST(G711Api, EncodeAndDecodeChooseTheLawPerCall) {
  const int16_t samples[4] = {0, -1, 1000, -20000};
  uint8_t pcm[9];  // odd address: buffers carry no alignment promise
  for (int i = 0; i < 4; ++i) qv::acodec::StoreSample(pcm + 1, i, samples[i]);
  // Type 7 shows that any nonzero value selects A-law, not just 1.
  for (int type : {0, 1, 7}) {
    uint8_t codes[4];
    _AUDIOENC_PROCESS_PARAM_ enc{};
    enc.in_buf = pcm + 1;
    enc.out_buf = codes;
    enc.g711_type = type;
    enc.reserved[0] = 4;
    ASSERT_EQ(VEK_G711ENC_Encode(nullptr, &enc), 1);
    uint8_t decoded[9];
    _AUDIODEC_PROCESS_PARAM_ dec{};
    dec.in_buf = codes;
    dec.out_buf = decoded + 1;
    dec.in_data_size = 4;
    dec.g711_type = type;
    // A marker value that the decoder must leave in place.
    dec.channels = 77;
    ASSERT_EQ(VEK_G711DEC_Decode(nullptr, &dec), 1);
    EXPECT_EQ(dec.proc_data_size, 4u);
    EXPECT_EQ(dec.out_data_size, 8u);
    EXPECT_EQ(dec.channels, 77u);  // not written
    for (int i = 0; i < 4; ++i) {
      const int16_t expect = type ? qv::acodec::g711::AlawToLinear(codes[i])
                                  : qv::acodec::g711::UlawToLinear(codes[i]);
      EXPECT_EQ(codes[i], type ? qv::acodec::g711::LinearToAlaw(samples[i])
                               : qv::acodec::g711::LinearToUlaw(samples[i]));
      EXPECT_EQ(qv::acodec::LoadSample(decoded + 1, i), expect);
    }
  }
}

TEST(G711Api, DecodeFrameSizes) {
  // 0xD5 is the A-law code for sample 0 and expands to 8, the value expected of the last sample.
  std::vector<uint8_t> codes(160, 0xD5);
  std::vector<uint8_t> out(320);
  _AUDIODEC_PROCESS_PARAM_ dec{};
  dec.in_buf = codes.data();
  dec.out_buf = out.data();
  dec.in_data_size = 160;
  dec.g711_type = 1;
  ASSERT_EQ(VEK_G711DEC_Decode(nullptr, &dec), 1);
  EXPECT_EQ(dec.proc_data_size, 160u);
  EXPECT_EQ(dec.out_data_size, 320u);
  EXPECT_EQ(qv::acodec::LoadSample(out.data(), 159), 8);
}

// Presets the result fields to 5, 6 and 3 and the buffer to 0xEE, then checks that they survive
// each refused call.
TEST(G711Api, RefusalsWriteNothing) {
  uint8_t buf[16];
  std::memset(buf, 0xEE, sizeof buf);
  _AUDIODEC_PROCESS_PARAM_ dec{};
  dec.in_buf = buf;
  dec.out_buf = buf + 8;
  dec.in_data_size = 0;
  dec.proc_data_size = 5;
  dec.out_data_size = 6;
  EXPECT_EQ(VEK_G711DEC_Decode(nullptr, &dec), AUDIOCODEC_E_DATA);
  EXPECT_EQ(dec.proc_data_size, 5u);
  EXPECT_EQ(dec.out_data_size, 6u);
  EXPECT_EQ(buf[8], 0xEE);
  // The size is now valid, so the null pointer is the only reason left to refuse.
  dec.in_data_size = 4;
  dec.in_buf = nullptr;
  EXPECT_EQ(VEK_G711DEC_Decode(nullptr, &dec), AUDIOCODEC_E_NULL_POINTER);
  dec.in_buf = buf;
  dec.out_buf = nullptr;
  EXPECT_EQ(VEK_G711DEC_Decode(nullptr, &dec), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G711DEC_Decode(nullptr, nullptr), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(dec.out_data_size, 6u);

  _AUDIOENC_PROCESS_PARAM_ enc{};
  enc.in_buf = buf;
  enc.out_buf = nullptr;
  enc.out_frame_size = 3;
  EXPECT_EQ(VEK_G711ENC_Encode(nullptr, &enc), AUDIOCODEC_E_NULL_POINTER);
  enc.in_buf = nullptr;
  enc.out_buf = buf;
  EXPECT_EQ(VEK_G711ENC_Encode(nullptr, &enc), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G711ENC_Encode(nullptr, nullptr), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(enc.out_frame_size, 3u);
  EXPECT_EQ(buf[0], 0xEE);
}

}  // namespace
