/*
 * Checks the fixed-point transform, the saturating arithmetic helpers and the C entry points of
 * the G.722.1 codec, without speech input. The transform tests compare against a floating-point
 * sum and an analysis-synthesis round trip; the operator tests pin results at the edges of the
 * number range. The entry-point tests build an encoder or decoder inside an Aligned block through
 * MakeEncoder and MakeDecoder, then check sizes, the order of refusals and the bytes written. The
 * handle points into that block, so the block has to outlive every call made with it. Buffers
 * prefilled with 0xEE show writes past the expected end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "g7221_basic_op.h"
#include "g7221_codec.h"
#include "g7221_mlt.h"

namespace qv::acodec::g7221 {
namespace {

// Runs the in-place transform on a copy and compares it with the cosine sum worked out directly in
// double. The fixed seed makes a failure repeatable.
TEST(G7221Mlt, DctMatchesTheDefinition) {
  std::vector<int32_t> x(kFrameSize);
  uint32_t seed = 1;
  for (auto& v : x) {
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so the cast value is never negative and the remainder is 0..59999,
    // giving inputs from -30000 to 29999. Casting the full 32 bits could yield negative remainders
    // and a wider range.
    v = static_cast<int32_t>(seed >> 8) % 60000 - 30000;
  }
  std::vector<int32_t> y = x;
  dct_type_iv(y.data());
  double worst = 0;
  for (int k = 0; k < kFrameSize; ++k) {
    double sum = 0;
    for (int n = 0; n < kFrameSize; ++n) {
      sum += x[n] * std::cos(M_PI / kFrameSize * (n + 0.5) * (k + 0.5));
    }
    // The integer transform carries a scale of 1/16 against the plain sum, so a sum of 1600 should
    // come out as about 100. The limit of 2.0 below is in these scaled output units.
    worst = std::max(worst, std::fabs(sum / 16 - y[k]));
  }
  EXPECT_LT(worst, 2.0);
}

// Analysis then synthesis without quantisation gives the input back one
// frame later, up to rounding and the two cleared low bits.
TEST(G7221Mlt, AnalysisAndSynthesisReconstruct) {
  // Both histories carry the overlap from one frame to the next, so they live outside the frame
  // loop; resetting them per frame would break the reconstruction at every frame boundary.
  int16_t enc_history[kFrameSize] = {};
  int32_t dec_history[kFrameSize / 2] = {};
  std::vector<int16_t> in(kFrameSize * 6);
  for (size_t i = 0; i < in.size(); ++i) {
    // The peak is at most 12000 + 7000 + 100 = 19100, well inside 16 bits, so the cast does not
    // overflow and clipping cannot blur the comparison.
    in[i] = static_cast<int16_t>(12000 * std::sin(i * 0.05) + 7000 * std::sin(i * 1.3) +
                                 ((i * 7919) % 200) - 100);
  }
  std::vector<int16_t> out(in.size());
  for (size_t f = 0; f * kFrameSize < in.size(); ++f) {
    int32_t coefs[kFrameSize];
    // The analysis returns the scaling it chose for this frame, and the synthesis needs that same
    // value to bring the coefficients back to the input's level.
    const int shift = samples_to_rmlt_coefs(&in[f * kFrameSize], enc_history, coefs);
    rmlt_coefs_to_samples(coefs, shift, dec_history, &out[f * kFrameSize]);
  }
  int worst = 0;
  // Output sample 320 answers to input sample 0. The first output frame is skipped because it has
  // no earlier input frame to be compared with.
  for (size_t i = kFrameSize; i < in.size(); ++i) {
    worst = std::max(worst, std::abs(out[i] - in[i - kFrameSize]));
  }
  // Clearing two low bits can move a sample by up to 3, which leaves about as much again for
  // rounding in the two transforms.
  EXPECT_LE(worst, 6);
}

// Pins the edge cases: results clamp instead of wrapping, and a negative shift count shifts the
// other way, so shr(5, -2) is 20. L_mult doubles its product, so 3 times -4 gives -24, and -32768
// squared would reach 2^31 and clamps to kMax32.
TEST(G7221BasicOp, SaturatingOperatorsOfG191) {
  EXPECT_EQ(G722CODEC_add(32000, 1000), 32767);
  EXPECT_EQ(G722CODEC_sub(-32000, 1000), -32768);
  EXPECT_EQ(G722CODEC_abs_s(-32768), 32767);
  EXPECT_EQ(G722CODEC_negate(-32768), 32767);
  EXPECT_EQ(G722CODEC_shl(0x4000, 1), 32767);
  EXPECT_EQ(G722CODEC_shl(-3, 2), -12);
  EXPECT_EQ(G722CODEC_shl(1, -1), 0);
  EXPECT_EQ(G722CODEC_shr(-1, 20), -1);
  EXPECT_EQ(G722CODEC_shr(5, -2), 20);
  EXPECT_EQ(G722CODEC_mult(-32768, -32768), 32767);
  EXPECT_EQ(G722CODEC_mult(16384, 16384), 8192);
  EXPECT_EQ(G722CODEC_L_mult(-32768, -32768), kMax32);
  EXPECT_EQ(G722CODEC_L_mult(3, -4), -24);
  // Rounding adds 0x8000 before taking the high half: 0x12348000 becomes 0x12350000, hence 0x1235.
  EXPECT_EQ(G722CODEC_round(0x12348000), 0x1235);
  EXPECT_EQ(G722CODEC_L_mac(kMax32 - 1, 1, 1), kMax32);
  EXPECT_EQ(G722CODEC_L_shl(0x40000000, 1), kMax32);
  EXPECT_EQ(G722CODEC_L_shl(-0x40000001, 1), kMin32);
  EXPECT_EQ(G722CODEC_L_shr(-5, 40), -1);
  EXPECT_EQ(G722CODEC_extract_h(0x12345678), 0x1234);
  EXPECT_EQ(G722CODEC_extract_l(0x12345678), 0x5678);
  EXPECT_EQ(G722CODEC_L_deposit_l(-2), -2);
  // norm_s counts the left shifts that bring a value to full 16-bit scale: 1 needs 14 to reach
  // 0x4000, and -1 needs 15 to reach -32768. Zero never gets there and is defined as 0.
  EXPECT_EQ(G722CODEC_norm_s(0), 0);
  EXPECT_EQ(G722CODEC_norm_s(-1), 15);
  EXPECT_EQ(G722CODEC_norm_s(1), 14);
  EXPECT_EQ(G722CODEC_norm_s(0x4000), 0);
  EXPECT_EQ(G722CODEC_norm_s(-0x4001), 0);
  EXPECT_EQ(G722CODEC_norm_s(-2), 14);
  EXPECT_EQ(G722CODEC_saturate(40000), 32767);
}

TEST(G7221BasicOp, NonDoublingAndUnsignedOperators) {
  // Without doubling, this product is 2^30 and would fit in 32 bits, yet the expected result is
  // kMax32; only this pair of operands is special.
  EXPECT_EQ(G722CODEC_Q0_mult(-32768, -32768), kMax32);
  EXPECT_EQ(G722CODEC_Q0_mult(300, -7), -2100);
  EXPECT_EQ(G722CODEC_L_Q0mac(kMax32 - 5, 3, 3), kMax32);
  EXPECT_EQ(G722CODEC_L_Q0mac(10, 3, -3), 1);
  EXPECT_EQ(G722CODEC_LU_shr(0x80000000u, 31), 1u);
  EXPECT_EQ(G722CODEC_LU_shr(0xFFFFFFFFu, 32), 0u);
  EXPECT_EQ(G722CODEC_LU_shr(3u, -2), 12u);
  EXPECT_EQ(G722CODEC_LU_shl(3u, 2), 12u);
  // A zero input yields the top bit alone, not zero, so callers cannot take a left shift of 0 to
  // be 0. The next two cases lose set bits off the top and give all ones.
  EXPECT_EQ(G722CODEC_LU_shl(0u, 1), 0x80000000u);
  EXPECT_EQ(G722CODEC_LU_shl(0x40000001u, 2), 0xFFFFFFFFu);
  EXPECT_EQ(G722CODEC_LU_shl(0x80000000u, 1), 0xFFFFFFFFu);
  EXPECT_EQ(G722CODEC_LU_shl(16u, -4), 1u);
  EXPECT_EQ(G722CODEC_LU_shl(16u, 0), 16u);
  // Negating -32768 does not fit in 16 bits and wraps to -32768 again, so two shifts that pass the
  // negated count to each other would never finish. A left shift by 32768 overflows, hence all
  // ones.
  EXPECT_EQ(G722CODEC_LU_shr(16u, INT16_MIN), 0xFFFFFFFFu);  // no endless recursion
}

// Owns a block aligned to 256 bytes, more than the 128 the codec asks for. The size is rounded up
// because aligned_alloc wants a multiple of the alignment: 4328 becomes 4352. Pass it by
// reference, since a copy would free p twice.
struct Aligned {
  explicit Aligned(size_t size)
      : p(static_cast<uint8_t*>(std::aligned_alloc(256, (size + 255) / 256 * 256))) {}
  ~Aligned() { std::free(p); }
  uint8_t* p;
};

// Takes no call length, because the encoder reads the 20 ms switch from reserved[2] on each call.
// EXPECT is used since ASSERT cannot return from a non-void function, so a failed Create returns a
// null handle.
void* MakeEncoder(Aligned& block, uint32_t bitrate) {
  _AUDIOENC_PARAM_ p{};
  p.sample_rate = 16000;
  p.num_channels = 1;
  p.bitrate = bitrate;
  const _MEM_TAB mem{block.p, G7221_ENC_MEM_SIZE, 128, 0, 0};
  void* handle = nullptr;
  EXPECT_EQ(VEK_G722ENC_Create(&p, &mem, &handle), 1);
  return handle;
}

// Unlike the encoder, the decoder gets its call length here, through param[2], and keeps it for
// later calls.
void* MakeDecoder(Aligned& block, uint32_t bitrate, bool twenty_ms,
                  uint32_t size = G7221_DEC_MEM_SIZE) {
  _AUDIODEC_PARAM_ p{};
  p.param[0] = bitrate;
  p.param[2] = twenty_ms ? 1 : 0;
  const _MEM_TAB mem{block.p, size, 128, 0, 0};
  void* handle = nullptr;
  EXPECT_EQ(VEK_G722DEC_Create(&p, &mem, &handle), 1);
  return handle;
}

// Two sines as 16-bit samples in a byte buffer. The peak is at most 4/3 of the amplitude, so 5000
// gives up to 6666; amplitudes above about 24575 could overflow the cast.
std::vector<uint8_t> Pcm(size_t samples, double amplitude) {
  std::vector<uint8_t> pcm(2 * samples);
  for (size_t i = 0; i < samples; ++i) {
    const auto v =
        static_cast<int16_t>(amplitude * std::sin(i * 0.3) + amplitude / 3 * std::sin(i * 1.9));
    std::memcpy(&pcm[2 * i], &v, 2);
  }
  return pcm;
}

TEST(G7221Api, SizesAndVersion) {
  _AUDIOENCInfo info{};
  EXPECT_EQ(VEK_G722ENC_GetInfoParam(&info), 1);
  // Two 20 ms frames of 320 samples at 2 bytes each.
  EXPECT_EQ(info.in_frame_size, 1280u);
  EXPECT_EQ(VEK_G722ENC_GetInfoParam(nullptr), AUDIOCODEC_E_NULL_POINTER);
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_G722ENC_GetMemSize(nullptr, &mem), 1);  // parameters not read
  EXPECT_EQ(mem.size, 4608u);
  EXPECT_EQ(mem.alignment, 128u);
  EXPECT_EQ(mem.base, nullptr);
  EXPECT_EQ(VEK_G722DEC_GetMemSize(nullptr, &mem), 1);
  EXPECT_EQ(mem.size, 4328u);
  EXPECT_EQ(VEK_G722ENC_GetMemSize(nullptr, nullptr), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G722DEC_GetMemSize(nullptr, nullptr), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(G722CODEC_GetVersion(), 0x08211C63u);
}

// Several cases break more than one rule at once, so the returned code shows which check runs
// first.
TEST(G7221Api, EncoderCreateChecksInOrder) {
  Aligned block(G7221_ENC_MEM_SIZE);
  struct Case {
    uint32_t rate, channels, bitrate;
    int32_t result;
  };
  const Case cases[] = {
      {16000, 1, 24000, 1},
      {8000, 2, 20000, AUDIOCODEC_E_BITRATE},  // the bit rate comes first
      {8000, 2, 32000, AUDIOCODEC_E_CHANNELS},
      {8000, 1, 16000, AUDIOCODEC_E_SAMPLE_RATE},
  };
  for (const auto& c : cases) {
    _AUDIOENC_PARAM_ p{};
    p.sample_rate = c.rate;
    p.num_channels = c.channels;
    p.bitrate = c.bitrate;
    const _MEM_TAB mem{block.p, G7221_ENC_MEM_SIZE, 128, 0, 0};
    // A marker value that no Create would hand out: if it survives, a refused call left the handle
    // alone. On success the handle is the start of the block.
    void* handle = reinterpret_cast<void*>(0x9);
    EXPECT_EQ(VEK_G722ENC_Create(&p, &mem, &handle), c.result);
    EXPECT_EQ(handle, c.result == 1 ? static_cast<void*>(block.p) : reinterpret_cast<void*>(0x9));
  }
  _AUDIOENC_PARAM_ p{};
  p.sample_rate = 16000;
  p.num_channels = 1;
  p.bitrate = 16000;
  void* handle = nullptr;
  const _MEM_TAB no_base{nullptr, G7221_ENC_MEM_SIZE, 128, 0, 0};
  EXPECT_EQ(VEK_G722ENC_Create(&p, &no_base, &handle), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G722ENC_Create(nullptr, &no_base, &handle), AUDIOCODEC_E_NULL_POINTER);
  // A block too small for the instance, or misaligned for it, is refused.
  const _MEM_TAB tiny{block.p, 100, 128, 0, 0};
  EXPECT_EQ(VEK_G722ENC_Create(&p, &tiny, &handle), AUDIOCODEC_E_MEM_TAB);
  const _MEM_TAB odd{block.p + 1, G7221_ENC_MEM_SIZE, 128, 0, 0};
  EXPECT_EQ(VEK_G722ENC_Create(&p, &odd, &handle), AUDIOCODEC_E_MEM_TAB);
  EXPECT_EQ(handle, nullptr);
}

TEST(G7221Api, DecoderCreateChecksInOrder) {
  Aligned block(5000);
  _AUDIODEC_PARAM_ p{};
  p.param[0] = 32000;
  void* handle = nullptr;
  // The decoder takes a block larger than the 4328 bytes it asks for; one byte fewer is refused
  // below.
  const _MEM_TAB big{block.p, 5000, 128, 0, 0};
  EXPECT_EQ(VEK_G722DEC_Create(&p, &big, &handle), 1);
  EXPECT_EQ(handle, block.p);
  handle = nullptr;
  const _MEM_TAB short_block{block.p, 4327, 128, 0, 0};
  EXPECT_EQ(VEK_G722DEC_Create(&p, &short_block, &handle), AUDIOCODEC_E_MEM_TAB);
  p.param[0] = 48000;
  EXPECT_EQ(VEK_G722DEC_Create(&p, &short_block, &handle), AUDIOCODEC_E_MEM_TAB);  // size first
  EXPECT_EQ(VEK_G722DEC_Create(&p, &big, &handle), AUDIOCODEC_E_BITRATE);
  p.param[0] = 16000;
  const _MEM_TAB no_base{nullptr, 5000, 128, 0, 0};
  EXPECT_EQ(VEK_G722DEC_Create(&p, &no_base, &handle), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G722DEC_Create(nullptr, &big, &handle), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G722DEC_Create(&p, nullptr, &handle), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(handle, nullptr);
}

TEST(G7221Api, CallSizesPerRateAndSwitch) {
  struct Case {
    uint32_t bitrate;
    bool twenty_ms;
    uint32_t in_bytes, out_bytes;
  };
  const Case cases[] = {{16000, true, 640, 40}, {16000, false, 1280, 80},
                        {24000, true, 640, 60}, {24000, false, 1280, 120},
                        {32000, true, 640, 80}, {32000, false, 1280, 160}};
  const auto pcm = Pcm(640, 5000);
  for (const auto& c : cases) {
    Aligned eb(G7221_ENC_MEM_SIZE);
    void* enc = MakeEncoder(eb, c.bitrate);
    // The longest output is 160 bytes, so the byte after it still lies in the buffer and must keep
    // its 0xEE.
    std::vector<uint8_t> out(200, 0xEE);
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(pcm.data());
    proc.out_buf = out.data();
    proc.reserved[2] = c.twenty_ms ? 1 : 0;
    ASSERT_EQ(VEK_G722ENC_Encode(enc, &proc), 1);
    EXPECT_EQ(proc.out_frame_size, c.out_bytes);
    EXPECT_EQ(out[c.out_bytes], 0xEE);

    Aligned db(G7221_DEC_MEM_SIZE);
    void* dec = MakeDecoder(db, c.bitrate, c.twenty_ms);
    std::vector<uint8_t> pcm_out(1280 + 2, 0xEE);
    _AUDIODEC_PROCESS_PARAM_ d{};
    d.in_buf = out.data();
    d.out_buf = pcm_out.data();
    // One byte short of a call: nothing is written, and the same handle then decodes normally.
    // With 7 bytes too many, proc_data_size reports just the bytes used, so a caller can step
    // through a longer stream.
    d.in_data_size = c.out_bytes - 1;
    EXPECT_EQ(VEK_G722DEC_Decode(dec, &d), AUDIOCODEC_S_NEED_MORE_DATA);
    EXPECT_EQ(pcm_out[0], 0xEE);
    d.in_data_size = c.out_bytes + 7;
    ASSERT_EQ(VEK_G722DEC_Decode(dec, &d), 1);
    EXPECT_EQ(d.proc_data_size, c.out_bytes);
    EXPECT_EQ(d.out_data_size, c.in_bytes);
    EXPECT_EQ(pcm_out[c.in_bytes], 0xEE);
    // Steps over the low byte of each sample. An unwritten 0xEE would fail as well, since 0xEE & 3
    // is 2.
    for (uint32_t i = 0; i < c.in_bytes; i += 2) EXPECT_EQ(pcm_out[i] & 3, 0);
  }
}

// Silence: the first region's index is clamped to its least, sent as 5 bits
// holding 1; they open the first 16-bit word, whose high byte is stored
// second. The frame ends in fill bits, all ones.
TEST(G7221Api, WordsAreStoredLowByteFirst) {
  Aligned eb(G7221_ENC_MEM_SIZE);
  void* enc = MakeEncoder(eb, 16000);
  const std::vector<uint8_t> silence(1280, 0);
  uint8_t out[80];
  _AUDIOENC_PROCESS_PARAM_ proc{};
  proc.in_buf = const_cast<uint8_t*>(silence.data());
  proc.out_buf = out;
  ASSERT_EQ(VEK_G722ENC_Encode(enc, &proc), 1);
  ASSERT_EQ(proc.out_frame_size, 80u);  // 20 words per 20 ms frame at 16 kbit/s
  for (int frame = 0; frame < 2; ++frame) {
    const uint8_t* f = out + 40 * frame;
    // The top 5 bits of the word are the index plus kEsfAdjustment, so a field of 1 means index
    // -6.
    EXPECT_EQ(f[1] >> 3, 1) << frame;
    EXPECT_EQ(f[38], 0xFF);  // the last word, all fill
    EXPECT_EQ(f[39], 0xFF);
  }
}

TEST(G7221Api, CallRefusals) {
  Aligned eb(G7221_ENC_MEM_SIZE);
  void* enc = MakeEncoder(eb, 24000);
  uint8_t buf[1280] = {};
  _AUDIOENC_PROCESS_PARAM_ e{};
  e.in_buf = buf;
  e.out_buf = nullptr;
  // A marker: none of the four refusals may touch the output size.
  e.out_frame_size = 3;
  EXPECT_EQ(VEK_G722ENC_Encode(enc, &e), AUDIOCODEC_E_NULL_POINTER);
  e.out_buf = buf;
  e.in_buf = nullptr;
  EXPECT_EQ(VEK_G722ENC_Encode(enc, &e), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G722ENC_Encode(nullptr, &e), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G722ENC_Encode(enc, nullptr), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(e.out_frame_size, 3u);

  Aligned db(G7221_DEC_MEM_SIZE);
  void* dec = MakeDecoder(db, 32000, false);
  _AUDIODEC_PROCESS_PARAM_ d{};
  d.in_buf = buf;
  d.out_buf = buf;
  d.in_data_size = 159;
  EXPECT_EQ(VEK_G722DEC_Decode(dec, &d), AUDIOCODEC_S_NEED_MORE_DATA);
  d.in_buf = nullptr;
  // Enough data for a 40 ms call at 32 kbit/s, so the refusal can come only from the null pointer.
  d.in_data_size = 160;
  EXPECT_EQ(VEK_G722DEC_Decode(dec, &d), AUDIOCODEC_E_NULL_POINTER);
  d.in_buf = buf;
  EXPECT_EQ(VEK_G722DEC_Decode(nullptr, &d), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G722DEC_Decode(dec, nullptr), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(d.out_data_size, 0u);
}

// Whatever the bytes, the decoder writes exactly its frames and clears the
// two low bits of every sample; a frame that fails its checks is replaced.
TEST(G7221Api, ArbitraryBytesDecodeSafely) {
  for (uint32_t bitrate : {16000u, 24000u, 32000u}) {
    Aligned db(G7221_DEC_MEM_SIZE);
    void* dec = MakeDecoder(db, bitrate, false);
    // Bytes of one 40 ms call, for example 80 at 16 kbit/s.
    std::vector<uint8_t> in(bitrate / 200);
    std::vector<uint8_t> out(1280 + 4, 0xEE);
    uint32_t seed = bitrate;
    // One decoder serves all 20 calls, so odd frames also act on the state left by earlier ones.
    // Each third call is all ones, the others pseudo-random; the top byte of the seed is used
    // because the low bits of such a generator repeat quickly.
    for (int call = 0; call < 20; ++call) {
      for (auto& b : in) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(call % 3 == 0 ? 0xFF : seed >> 24);
      }
      _AUDIODEC_PROCESS_PARAM_ d{};
      d.in_buf = in.data();
      d.out_buf = out.data();
      d.in_data_size = static_cast<uint32_t>(in.size());
      ASSERT_EQ(VEK_G722DEC_Decode(dec, &d), 1);
      EXPECT_EQ(out[1280], 0xEE);
      for (int i = 0; i < 1280; i += 2) ASSERT_EQ(out[i] & 3, 0);
    }
  }
}

}  // namespace
}  // namespace qv::acodec::g7221
