/*
 * Checks the G.726 codec through its VEK_ calls, which work in memory the caller supplies, and
 * through the core frame functions, which take a call record and a state. For the VEK_ tests a
 * Block provides aligned memory, Mem describes it, and MakeEncoder or MakeDecoder turns it into a
 * handle that is then driven with a process record per frame. Results are compared with sizes and
 * codes worked out by hand or by a second formula. Sentinel values placed in buffers, handles and
 * size fields show that refused calls leave them alone and that frames end where they should.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio_codec_util.h"
#include "g726_codec.h"
#include "g726_core.h"

namespace {

using qv::acodec::g726::G726Call;
using qv::acodec::g726::G726State;

// The 256-byte alignment makes raw + 64 certain to miss a 128-byte boundary, which the refusal
// test relies on. The 256 extra bytes keep that shifted range inside the allocation. The block
// must outlive any handle created in it.
struct Block {
  explicit Block(size_t bytes = G726_MEM_SIZE + 256)
      : raw(static_cast<uint8_t*>(std::aligned_alloc(256, (bytes + 255) / 256 * 256))) {}
  ~Block() { std::free(raw); }
  uint8_t* raw;
};

_AUDIOENC_PARAM_ EncParam(uint32_t bitrate) {
  _AUDIOENC_PARAM_ p{};
  p.sample_rate = 8000;
  p.num_channels = 1;
  p.bitrate = bitrate;
  return p;
}

// The defaults describe memory that Create accepts; tests override one argument at a time to
// provoke a single refusal.
_MEM_TAB Mem(void* base, uint32_t size = G726_MEM_SIZE, uint32_t alignment = 128) {
  return _MEM_TAB{base, size, alignment, 0, 0};
}

// The parameter and memory records are locals that end with this call, while the handle goes on
// being used.
void* MakeEncoder(Block& block, uint32_t bitrate) {
  const _AUDIOENC_PARAM_ p = EncParam(bitrate);
  const _MEM_TAB mem = Mem(block.raw);
  void* handle = nullptr;
  EXPECT_EQ(VEK_G726ENC_Create(&p, &mem, &handle), 1);
  return handle;
}

// A sample count of 0 selects the default frame of 320 samples.
void* MakeDecoder(Block& block, uint32_t bitrate, uint32_t samples = 0) {
  _AUDIODEC_PARAM_ p{};
  p.param[0] = bitrate;
  p.param[1] = samples;
  const _MEM_TAB mem = Mem(block.raw);
  void* handle = nullptr;
  EXPECT_EQ(VEK_G726DEC_Create(&p, &mem, &handle), 1);
  return handle;
}

// Fills 16-bit samples with a repeatable scatter between 0 and 7999 and no negative values; it is
// not a sine. Sample 0 is 0, sample 1 is 2531 and sample 4 is 10125 % 8000 = 2125.
std::vector<uint8_t> Tone(size_t samples) {
  std::vector<uint8_t> pcm(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    qv::acodec::StoreSample(pcm.data(), i, static_cast<int16_t>((i * 2654435761u >> 20) % 8000));
  }
  return pcm;
}

TEST(G726Api, MemorySizeAndParameterChecks) {
  _AUDIOENCInfo info{};
  EXPECT_EQ(VEK_G726ENC_GetInfoParam(&info), 1);
  // 320 samples of 2 bytes each.
  EXPECT_EQ(info.in_frame_size, 640u);
  EXPECT_EQ(VEK_G726ENC_GetInfoParam(nullptr), AUDIOCODEC_E_NULL_POINTER);

  struct EncCase {
    uint32_t rate, channels, bitrate;
    int32_t result;
  };
  // The row with two channels, 16000 Hz and bit rate 1 is wrong in all three fields, so its result
  // pins down that channels are checked first. 48000 would mean 6 bits per sample, one more than
  // the widest code word.
  const EncCase cases[] = {
      {8000, 1, 16000, 1},
      {8000, 1, 40000, 1},
      {8000, 2, 32000, AUDIOCODEC_E_CHANNELS},
      {16000, 2, 1, AUDIOCODEC_E_CHANNELS},
      {16000, 1, 32000, AUDIOCODEC_E_SAMPLE_RATE},
      {8000, 1, 48000, AUDIOCODEC_E_BITRATE},
      {8000, 1, 0, AUDIOCODEC_E_BITRATE},
  };
  for (const auto& c : cases) {
    _AUDIOENC_PARAM_ p = EncParam(c.bitrate);
    p.sample_rate = c.rate;
    p.num_channels = c.channels;
    _MEM_TAB mem{};
    EXPECT_EQ(VEK_G726ENC_GetMemSize(&p, &mem), c.result) << c.bitrate;
    if (c.result == 1) {
      EXPECT_EQ(mem.size, 4216u);
      EXPECT_EQ(mem.alignment, 128u);
      // The size query reports what is needed and leaves the base null; allocating is up to the
      // caller.
      EXPECT_EQ(mem.base, nullptr);
    }
  }
  _AUDIOENC_PARAM_ p = EncParam(32000);
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_G726ENC_GetMemSize(nullptr, &mem), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G726ENC_GetMemSize(&p, nullptr), AUDIOCODEC_E_NULL_POINTER);
  _AUDIODEC_PARAM_ d{};
  d.param[0] = 24000;
  EXPECT_EQ(VEK_G726DEC_GetMemSize(&d, &mem), 1);
  EXPECT_EQ(mem.size, 4216u);
  // 8000 bit/s would be 1 bit per sample, below the narrowest width.
  d.param[0] = 8000;
  EXPECT_EQ(VEK_G726DEC_GetMemSize(&d, &mem), AUDIOCODEC_E_BITRATE);
  EXPECT_EQ(VEK_G726DEC_GetMemSize(nullptr, &mem), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(G726CODEC_GetVersion(), 0x0440216Fu);
}

TEST(G726Api, CreateRefusalsChangeNothing) {
  Block block;
  // The known fill lets the end of the test see whether a refused Create wrote to the block.
  std::memset(block.raw, 0xAB, G726_MEM_SIZE + 256);
  const _AUDIOENC_PARAM_ good = EncParam(32000);
  _AUDIOENC_PARAM_ bad_rate = good;
  bad_rate.bitrate = 33000;
  struct Case {
    const _AUDIOENC_PARAM_* param;
    _MEM_TAB mem;
    int32_t result;
  };
  // Each row has one fault. The size has to match exactly, so one byte too many is refused just
  // like one byte too few.
  const Case cases[] = {
      {nullptr, Mem(block.raw), AUDIOCODEC_E_NULL_POINTER},
      {&good, Mem(nullptr), AUDIOCODEC_E_NULL_POINTER},
      {&good, Mem(block.raw, G726_MEM_SIZE - 1), AUDIOCODEC_E_MEM_TAB},
      {&good, Mem(block.raw, G726_MEM_SIZE + 1), AUDIOCODEC_E_MEM_TAB},
      {&good, Mem(block.raw + 64), AUDIOCODEC_E_MEM_TAB},  // 64-aligned, 128 asked
      {&good, Mem(block.raw, G726_MEM_SIZE, 0), AUDIOCODEC_E_MEM_TAB},
      {&bad_rate, Mem(block.raw), AUDIOCODEC_E_BITRATE},
  };
  for (const auto& c : cases) {
    // A non-null marker shows that a refusal neither stores a handle nor clears the caller's
    // variable.
    void* handle = reinterpret_cast<void*>(0x77);
    EXPECT_EQ(VEK_G726ENC_Create(c.param, &c.mem, &handle), c.result);
    EXPECT_EQ(handle, reinterpret_cast<void*>(0x77));
  }
  void* handle = nullptr;
  const _MEM_TAB mem = Mem(block.raw);
  EXPECT_EQ(VEK_G726ENC_Create(&good, nullptr, &handle), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G726ENC_Create(&good, &mem, nullptr), AUDIOCODEC_E_NULL_POINTER);

  _AUDIODEC_PARAM_ d{};
  d.param[0] = 40000;
  // One above 4096, the largest count the frame size test encodes.
  d.param[1] = 4097;
  handle = reinterpret_cast<void*>(0x77);
  EXPECT_EQ(VEK_G726DEC_Create(&d, &mem, &handle), AUDIOCODEC_E_LENGTH);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x77));
  // The length is made valid again so that the bit rate is the only fault left.
  d.param[1] = 0;
  d.param[0] = 1;
  EXPECT_EQ(VEK_G726DEC_Create(&d, &mem, &handle), AUDIOCODEC_E_BITRATE);
  d.param[0] = 16000;
  const _MEM_TAB short_mem = Mem(block.raw, G726_MEM_SIZE - 1);
  EXPECT_EQ(VEK_G726DEC_Create(&d, &short_mem, &handle), AUDIOCODEC_E_MEM_TAB);
  EXPECT_EQ(VEK_G726DEC_Create(nullptr, &mem, &handle), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(block.raw[0], 0xAB);  // the block was never touched
  EXPECT_EQ(block.raw[G726_MEM_SIZE - 1], 0xAB);
}

TEST(G726Api, FrameSizesAndPacking) {
  struct SizeCase {
    uint32_t bitrate;
    int32_t samples;
    uint32_t bytes;
  };
  // Sizes round up to whole bytes: 7 samples x 3 bits = 21 bits take 3 bytes, and 4096 x 5 bits
  // take 2560. A count of 0 or below falls back to 320 samples, so -5 at 32000 bit/s gives 160
  // bytes.
  const SizeCase cases[] = {
      {16000, 0, 80}, {24000, 0, 120}, {32000, 0, 160},     {40000, 0, 200},
      {24000, 7, 3},  {16000, 1, 1},   {40000, 4096, 2560}, {32000, -5, 160},
  };
  const std::vector<uint8_t> pcm = Tone(4096);
  for (const auto& c : cases) {
    Block block;
    void* enc = MakeEncoder(block, c.bitrate);
    // Larger than the biggest frame, and prefilled so that a write just past the frame's end is
    // noticed.
    std::vector<uint8_t> out(3000, 0xEE);
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(pcm.data());
    proc.out_buf = out.data();
    proc.g726enc_reset = 1;
    // The encoder takes its sample count from reserved[1] on each call, whereas the decoder gets
    // it once, at creation.
    proc.reserved[1] = c.samples;
    ASSERT_EQ(VEK_G726ENC_Encode(enc, &proc), 1);
    EXPECT_EQ(proc.out_frame_size, c.bytes) << c.bitrate << " " << c.samples;
    EXPECT_EQ(out[c.bytes], 0xEE);
    if (c.samples == 7) {
      EXPECT_EQ(out[2] & 0x07, 0) << "3 unused low bits are zero";
    }
  }
}

// The decoder reads what the encoder wrote: a frame's first code word sits in
// the high bits of its first byte (at 32 kbit/s: the high nibble).
TEST(G726Core, CodeWordsArePackedFromTheHighBits) {
  for (int32_t bits = 2; bits <= 5; ++bits) {
    uint8_t ulaw[16];
    for (int i = 0; i < 16; ++i) ulaw[i] = static_cast<uint8_t>(i * 13 + 0x20);
    G726State state{};
    // 16 samples at 5 bits need exactly these 10 bytes.
    uint8_t codes[10] = {};
    // frame_bytes goes in as 0 because the encoder works it out and stores it in the record.
    G726Call call{codes, ulaw, 16, 0, 0, bits, 1};
    ASSERT_EQ(G726_Encode(&call, &state), 1);
    EXPECT_EQ(call.frame_bytes, (16 * bits + 7) / 8);
    // Re-encode the first sample alone from the same start: its code word
    // must be the top bits of the first byte.
    G726State one{};
    uint8_t first[1] = {};
    G726Call single{first, ulaw, 1, 0, 0, bits, 1};
    ASSERT_EQ(G726_Encode(&single, &one), 1);
    // Coding is sequential, so the 15 later samples cannot alter the first code word. At 3 bits
    // both bytes are shifted right by 5 to compare it alone.
    EXPECT_EQ(codes[0] >> (8 - bits), first[0] >> (8 - bits)) << bits;
    // A lone code word leaves the rest of its byte zero; at 3 bits the mask is 0x1F.
    EXPECT_EQ(first[0] & ((1 << (8 - bits)) - 1), 0);
  }
}

TEST(G726Core, FrameEntryPointChecks) {
  G726State state{};
  uint8_t codes[8] = {};
  uint8_t ulaw[8] = {};
  struct Case {
    G726Call call;
    int32_t encode, decode;
  };
  // The 6-bit row also carries a byte count of 4 where 6 would fit, yet decoding reports the
  // width, so that check comes before the length check. In the last row the encoder ignores the
  // wrong incoming count and succeeds, while the decoder refuses it.
  const Case cases[] = {
      {{codes, ulaw, 8, 2, 0, 2, 0}, 1, 1},
      {{nullptr, ulaw, 8, 2, 0, 2, 0}, AUDIOCODEC_E_NULL_POINTER, AUDIOCODEC_E_NULL_POINTER},
      {{codes, nullptr, 8, 2, 0, 2, 0}, AUDIOCODEC_E_NULL_POINTER, AUDIOCODEC_E_NULL_POINTER},
      {{codes, ulaw, 8, 1, 0, 1, 0}, AUDIOCODEC_E_BITRATE, AUDIOCODEC_E_BITRATE},
      {{codes, ulaw, 8, 4, 0, 6, 0}, AUDIOCODEC_E_BITRATE, AUDIOCODEC_E_BITRATE},
      {{codes, ulaw, 0, 0, 0, 3, 0}, AUDIOCODEC_E_LENGTH, AUDIOCODEC_E_LENGTH},
      {{codes, ulaw, 8, 3, 0, 2, 0}, 1, AUDIOCODEC_E_LENGTH},  // 8 x 2 bits is 2 bytes
  };
  for (const auto& c : cases) {
    G726Call call = c.call;
    EXPECT_EQ(G726_Encode(&call, &state), c.encode);
    // The record is copied afresh because encoding writes to it. Without this the last row would
    // reach the decoder with its byte count already corrected from 3 to 2.
    call = c.call;
    EXPECT_EQ(G726_Decode(&call, &state), c.decode);
  }
  G726Call call{codes, ulaw, 8, 2, 0, 2, 0};
  EXPECT_EQ(G726_Encode(nullptr, &state), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(G726_Decode(&call, nullptr), AUDIOCODEC_E_NULL_POINTER);
}

TEST(G726Api, EncodeRefusals) {
  Block block;
  void* enc = MakeEncoder(block, 24000);
  const std::vector<uint8_t> pcm = Tone(320);
  uint8_t out[200];
  _AUDIOENC_PROCESS_PARAM_ proc{};
  proc.in_buf = const_cast<uint8_t*>(pcm.data());
  proc.out_buf = out;
  proc.reserved[1] = 4097;
  // An arbitrary marker: a refused call must not overwrite the caller's output size.
  proc.out_frame_size = 9;
  EXPECT_EQ(VEK_G726ENC_Encode(enc, &proc), AUDIOCODEC_E_LENGTH);
  EXPECT_EQ(proc.out_frame_size, 9u);
  // Back to the default count, so the calls below can fail on a null pointer alone.
  proc.reserved[1] = 0;
  EXPECT_EQ(VEK_G726ENC_Encode(nullptr, &proc), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_G726ENC_Encode(enc, nullptr), AUDIOCODEC_E_NULL_POINTER);
  proc.in_buf = nullptr;
  EXPECT_EQ(VEK_G726ENC_Encode(enc, &proc), AUDIOCODEC_E_NULL_POINTER);
  proc.in_buf = const_cast<uint8_t*>(pcm.data());
  proc.out_buf = nullptr;
  EXPECT_EQ(VEK_G726ENC_Encode(enc, &proc), AUDIOCODEC_E_NULL_POINTER);
}

TEST(G726Api, DecoderFramesAndShortInput) {
  struct Case {
    uint32_t bitrate, samples, frame_bytes;
  };
  // Frame bytes follow from the count and width: 160 x 5 / 8 = 100, and 320 x 2 / 8 = 80 where the
  // count is 0.
  const Case cases[] = {{40000, 160, 100}, {16000, 0, 80}, {24000, 7, 3}, {32000, 0, 160}};
  for (const auto& c : cases) {
    Block block;
    void* dec = MakeDecoder(block, c.bitrate, c.samples);
    std::vector<uint8_t> in(2 * c.frame_bytes, 0x5A);
    std::vector<uint8_t> out(8192, 0xEE);
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = in.data();
    proc.out_buf = out.data();
    // One byte short of a frame is not an error but a request for more data, with no output
    // written and an output size of 0.
    proc.in_data_size = c.frame_bytes - 1;
    proc.g726dec_reset = 1;
    EXPECT_EQ(VEK_G726DEC_Decode(dec, &proc), AUDIOCODEC_S_NEED_MORE_DATA);
    EXPECT_EQ(proc.out_data_size, 0u);
    EXPECT_EQ(out[0], 0xEE);
    proc.in_data_size = static_cast<uint32_t>(in.size());  // two frames: one is taken
    ASSERT_EQ(VEK_G726DEC_Decode(dec, &proc), 1);
    EXPECT_EQ(proc.proc_data_size, c.frame_bytes);
    // Mirrors the decoder's default for a count of 0.
    const uint32_t samples = c.samples ? c.samples : 320;
    EXPECT_EQ(proc.out_data_size, 2 * samples);
    EXPECT_EQ(out[2 * samples], 0xEE);
  }
  Block block;
  void* dec = MakeDecoder(block, 16000);
  uint8_t in[79] = {};
  uint8_t out[640];
  _AUDIODEC_PROCESS_PARAM_ proc{};
  proc.in_buf = in;
  proc.out_buf = out;
  proc.in_data_size = 79;
  EXPECT_EQ(VEK_G726DEC_Decode(dec, &proc), AUDIOCODEC_S_NEED_MORE_DATA);
  EXPECT_EQ(VEK_G726DEC_Decode(nullptr, &proc), AUDIOCODEC_E_NULL_POINTER);
  // The input is still one byte short here, so getting the null pointer error shows that pointers
  // are checked before the length.
  proc.in_buf = nullptr;
  EXPECT_EQ(VEK_G726DEC_Decode(dec, &proc), AUDIOCODEC_E_NULL_POINTER);
}

// COMPRESS of the Recommendation: two's complement magnitude, clipped to 14
// bits, G.711 segments.
TEST(G726Core, CompressOfTheReconstructedSignal) {
  // The sweep runs past both ends of the 14-bit range, -8192 to 8191, so clipping is covered too.
  for (int sr = -9000; sr <= 9000; ++sr) {
    const int clipped = sr < -8192 ? -8192 : sr > 8191 ? 8191 : sr;
    // The bias of 33 places the smallest magnitude in segment 0. At the extremes 8192 + 33 = 8225
    // exceeds 13 bits and is held at 8191, which keeps the segment at 7 or below.
    int magnitude = (clipped < 0 ? -clipped : clipped) + 33;
    if (magnitude > 0x1FFF) magnitude = 0x1FFF;
    // Counts the shifts until the magnitude fits in 6 bits: 133 >> 6 is 2, >> 7 is 1, >> 8 is 0,
    // so the segment is 2.
    int segment = 0;
    while ((magnitude >> (segment + 6)) != 0) ++segment;
    // Segment and 4-bit step are inverted, and the top bit stays clear for negative input. For sr
    // = 100 the magnitude 133 gives segment 2 and step 0, so 0x20 ^ 0xFF = 0xDF; for sr = -100 it
    // is 0x5F.
    const int code =
        ((segment << 4) | ((magnitude >> (segment + 1)) & 0xF)) ^ (clipped < 0 ? 0x7F : 0xFF);
    ASSERT_EQ(qv::acodec::g726::g726_compress(sr), code) << sr;
  }
}

// Codes are held one per short as plain values from 0 to 255, so 0xFF compares as 255 and not as
// -1. Input -1 yields 0x7F, the negative zero code, and -32768 comes back as -32124, the outermost
// mu-law level.
TEST(G726Api, OwnMuLawCopies) {
  const short samples[] = {0, -1, 5000, -32768};
  short codes[4];
  short back[4];
  G726Codec_ulaw_compress(4, samples, codes);
  G726Codec_ulaw_expand(4, codes, back);
  EXPECT_EQ(codes[0], 0xFF);
  EXPECT_EQ(codes[1], 0x7F);
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[3], -32124);
}

}  // namespace
