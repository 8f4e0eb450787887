/*
 * Tests the mixer through its C interface, with constant frames whose soft sums can be worked out
 * by hand and with noise for the selection rules. The fixture sizes, allocates and creates a mixer
 * and then feeds it one frame per call, so a test builds up the history that selection depends on
 * by running its frames in order. Success is the return code 1, and configuration keys often
 * appear as plain numbers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "audio_mixer.h"
#include "vek_amer_lib.h"

namespace {

using vek_test::MonoInfo;

struct Mixer {
  _APA_MEM_TAB_ mem{};
  // Holds the memory that h points into, so it has to live as long as the handle is used.
  vek_test::Block block;
  void* h = nullptr;
  uint32_t n, len;
  std::vector<std::vector<int16_t>> own;
  std::vector<int16_t> mix;
  VEK_AMER_PROC_OUT out{};

  Mixer(uint32_t channels, uint32_t rate, uint32_t frame)
      : n(channels), len(frame), own(channels, std::vector<int16_t>(frame)), mix(frame) {
    const _APA_AUDIO_INFO_ info = MonoInfo(rate, frame, channels);
    // Non-fatal checks, because a fatal gtest assertion cannot be used in a constructor.
    EXPECT_EQ(VEK_AMER_GetMemSize(&info, &mem), 1);
    block = vek_test::AllocFor(mem);
    EXPECT_EQ(VEK_AMER_Create(&info, &mem, &h), 1);
  }
  int32_t Set(int32_t key, int32_t value) {
    _APA_KEY_PARAM_ p{key, value};
    return VEK_AMER_SetConfig(h, 1, &p, sizeof(p));
  }
  int32_t Get(int32_t key) {
    _APA_KEY_PARAM_ p{key, 0};
    EXPECT_EQ(VEK_AMER_GetConfig(h, 1, &p, sizeof(p)), 1);
    return p.value;
  }
  // One frame; inputs[c] holds at least `len` samples from `offset`.
  void Run(const std::vector<std::vector<int16_t>>& inputs, size_t offset = 0) {
    // Entries from n on stay null; the library looks only at the first n of the 32.
    const int16_t* in[VEK_AMER_MAX_CHANNELS] = {};
    for (uint32_t c = 0; c < n; ++c) {
      in[c] = inputs[c].data() + offset;
      out.data[c] = own[c].data();
    }
    out.data[n] = mix.data();
    ASSERT_EQ(VEK_AMER_Process(h, in, sizeof(in), &out, sizeof(out)), 1);
    ASSERT_EQ(out.frame_len, int32_t(len));
  }
};

TEST(VekAmerTest, FormatAndMemoryErrors) {
  // get and create differ only where two fields are wrong at once. The length limits are tried at
  // their edges: 16000 / 125 = 128, so 127 samples are too few, while 64 is just enough at 8000.
  struct Case {
    uint32_t channels, bits, rate, len;
    int32_t get, create;
  } cases[] = {
      {12, 16, 16000, 160, 1, 1},
      {32, 16, 48000, 4096, 1, 1},
      {1, 16, 8000, 64, 1, 1},
      {0, 16, 16000, 160, VEK_APA_ERR_CHANNELS, VEK_APA_ERR_CHANNELS},
      {33, 16, 16000, 160, VEK_APA_ERR_CHANNELS, VEK_APA_ERR_CHANNELS},
      {2, 8, 16000, 160, VEK_APA_ERR_BITS, VEK_APA_ERR_BITS},
      {2, 16, 7999, 160, VEK_APA_ERR_RATE, VEK_APA_ERR_RATE},
      {2, 16, 48001, 480, VEK_APA_ERR_RATE, VEK_APA_ERR_RATE},
      {2, 16, 16000, 127, VEK_APA_ERR_LENGTH, VEK_APA_ERR_LENGTH},
      {2, 16, 16000, 4097, VEK_APA_ERR_LENGTH, VEK_APA_ERR_LENGTH},
      // Create checks the bits and the rate before the channels.
      {0, 8, 16000, 160, VEK_APA_ERR_CHANNELS, VEK_APA_ERR_BITS},
      {40, 16, 5000, 160, VEK_APA_ERR_CHANNELS, VEK_APA_ERR_RATE},
  };
  for (const Case& c : cases) {
    _APA_AUDIO_INFO_ info = MonoInfo(c.rate, c.len, c.channels);
    info.bits_per_sample = c.bits;
    _APA_MEM_TAB_ mem{};
    EXPECT_EQ(VEK_AMER_GetMemSize(&info, &mem), c.get) << c.channels << " " << c.rate;
    // A failed VEK_AMER_GetMemSize leaves the record empty, so it is filled by hand; otherwise
    // Create would stop at the null base and not reach its format checks.
    mem = {8640, 16, 0, 0, nullptr, 0};
    auto block = vek_test::AllocFor(mem);
    void* h = nullptr;
    EXPECT_EQ(VEK_AMER_Create(&info, &mem, &h), c.create) << c.channels << " " << c.rate;
  }
  const _APA_AUDIO_INFO_ info = MonoInfo(16000, 160, 4);
  _APA_MEM_TAB_ mem{};
  ASSERT_EQ(VEK_AMER_GetMemSize(&info, &mem), 1);
  EXPECT_EQ(mem.size, 8640u);
  EXPECT_EQ(mem.alignment, 16);
  void* h = nullptr;
  EXPECT_EQ(VEK_AMER_Create(&info, &mem, &h), VEK_APA_ERR_NULL);
  auto block = vek_test::AllocFor(mem);
  mem.size = 8639;
  EXPECT_EQ(VEK_AMER_Create(&info, &mem, &h), VEK_APA_ERR_MEMORY);
  mem.size = 8640;
  // The size is right again, but the base is no longer a multiple of 16.
  mem.base = static_cast<char*>(block.get()) + 8;
  EXPECT_EQ(VEK_AMER_Create(&info, &mem, &h), VEK_APA_ERR_MEMORY);
}

TEST(VekAmerTest, ConfigKeys) {
  Mixer m(6, 16000, 160);
  EXPECT_EQ(m.Get(VEK_AMER_MIX_NUM), 6);
  EXPECT_EQ(m.Get(VEK_AMER_RELEASE), 95);  // the start value 31130
  _APA_KEY_PARAM_ p{1, 3};
  // Type 2 is not the key type and is refused before param and size are looked at.
  EXPECT_EQ(VEK_AMER_SetConfig(m.h, 2, &p, 8), VEK_APA_ERR_VALUE);
  EXPECT_EQ(VEK_AMER_SetConfig(m.h, 1, &p, 4), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_AMER_SetConfig(nullptr, 1, &p, 8), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_AMER_SetConfig(m.h, 1, nullptr, 8), VEK_APA_ERR_NULL);
  // The order of the rows matters, since accepted rows change what later ones may do. A mask key
  // fails until its mode is set. Mode 2 cuts the count from 12 to 4, so 0x1F with five channels is
  // too many, and 0x40 names channel 6 where the channels run from 0 to 5.
  const struct {
    int32_t key, value, want;
  } sets[] = {{0, 1, VEK_APA_ERR_VALUE},
              {10, 1, VEK_APA_ERR_VALUE},
              {8, 1, VEK_APA_ERR_VALUE},
              {1, 0, VEK_APA_ERR_VALUE},
              {1, 13, VEK_APA_ERR_VALUE},
              {2, 5, VEK_APA_ERR_VALUE},
              {5, 2, VEK_APA_ERR_VALUE},
              {6, -1, VEK_APA_ERR_VALUE},
              {7, 84, VEK_APA_ERR_VALUE},
              {7, 100, VEK_APA_ERR_VALUE},
              {9, -1, VEK_APA_ERR_VALUE},
              {3, 1, VEK_APA_ERR_VALUE},
              {1, 12, 1},
              {2, 2, 1},
              {3, 1, VEK_APA_ERR_VALUE},
              {2, 3, 1},
              {3, 0, VEK_APA_ERR_VALUE},
              {3, 0x1F, VEK_APA_ERR_VALUE},
              {3, 0x40, VEK_APA_ERR_VALUE},
              {3, 0x5, 1},
              {4, 0x5, VEK_APA_ERR_VALUE},
              {7, 90, 1},
              {9, 0, 1}};
  for (const auto& s : sets) EXPECT_EQ(m.Set(s.key, s.value), s.want) << s.key << "=" << s.value;
  EXPECT_EQ(m.Get(VEK_AMER_MIX_NUM), 4);  // min(12, 4, N) once the mode left 1
  EXPECT_EQ(m.Get(VEK_AMER_FIXED_MASK), 5);
  EXPECT_EQ(m.Get(VEK_AMER_RELEASE), 89);  // 90 % reads back one less
  // No frame has run yet, so the fixed mask does not show here.
  EXPECT_EQ(m.Get(VEK_AMER_JOIN_MASK), 0);
  p = {VEK_AMER_JOIN_MASK, 0};
  EXPECT_EQ(VEK_AMER_GetConfig(m.h, 1, &p, 4), VEK_APA_ERR_CONFIG);
  p.index = 10;
  EXPECT_EQ(VEK_AMER_GetConfig(m.h, 1, &p, 8), VEK_APA_ERR_CONFIG);
  // Type 4 with size 4 is the version query, which overwrites the first four bytes of p.
  ASSERT_EQ(VEK_AMER_GetConfig(m.h, 4, &p, 4), 1);
  uint32_t version;
  std::memcpy(&version, &p, 4);
  EXPECT_EQ(version, 0x0825258Au);
  EXPECT_EQ(VEK_AMER_GetVersion(), 0x0825258Au);
}

TEST(VekAmerTest, ProcessChecksEveryAddress) {
  Mixer m(3, 16000, 160);
  std::vector<std::vector<int16_t>> in(3, std::vector<int16_t>(160, 100));
  const int16_t* ptrs[VEK_AMER_MAX_CHANNELS] = {in[0].data(), in[1].data(), in[2].data()};
  VEK_AMER_PROC_OUT out{};
  out.data[0] = m.own[0].data();
  out.data[1] = m.own[1].data();
  out.data[2] = m.own[2].data();
  // Address 3, the mix of a three-channel mixer, is still missing.
  EXPECT_EQ(VEK_AMER_Process(m.h, ptrs, sizeof(ptrs), &out, sizeof(out)), VEK_APA_ERR_NULL);
  out.data[3] = m.mix.data();
  EXPECT_EQ(VEK_AMER_Process(m.h, ptrs, 255, &out, sizeof(out)), VEK_APA_ERR_SIZE);
  // 276 is the record without its four bytes of tail padding.
  EXPECT_EQ(VEK_AMER_Process(m.h, ptrs, sizeof(ptrs), &out, 276), VEK_APA_ERR_SIZE);
  ptrs[2] = nullptr;
  EXPECT_EQ(VEK_AMER_Process(m.h, ptrs, sizeof(ptrs), &out, sizeof(out)), VEK_APA_ERR_NULL);
  ptrs[2] = in[2].data();
  EXPECT_EQ(VEK_AMER_Process(m.h, ptrs, sizeof(ptrs), &out, sizeof(out)), 1);
}

TEST(VekAmerTest, ModeOneMixesAllAndSaturates) {
  Mixer m(12, 16000, 160);
  ASSERT_EQ(m.Set(1, 12), 1);
  std::vector<std::vector<int16_t>> in(12, std::vector<int16_t>(160, 1000));
  m.Run(in);
  EXPECT_EQ(m.Get(VEK_AMER_JOIN_MASK), 0xFFF);
  // Mode 1 runs no selection, so both results keep their start value.
  EXPECT_EQ(m.out.loudest_channel, 255);
  EXPECT_EQ(m.out.loudest_level, 255);
  // Soft sum of twelve 1000s: each step adds 1000 - h * 1000 / 32767.
  int32_t h = 0;
  // Uses the mixer's own integer rounding: 1000, then 1000 + 1000 - 30 = 1970, then 2910.
  for (int c = 0; c < 12; ++c) h = h + 1000 - h * 1000 / 32767;
  EXPECT_EQ(m.mix[100], h);

  Mixer two(2, 16000, 160);
  // Equal signs at full scale end exactly on the limit, opposite signs cancel without a correction
  // term, and a silent first channel leaves the second unchanged.
  struct Case {
    int16_t a, b, want;
  } cases[] = {
      {32767, 32767, 32767}, {-32768, -32768, -32768}, {20000, -20000, 0}, {0, 5000, 5000}};
  for (const Case& c : cases) {
    std::vector<std::vector<int16_t>> pair = {std::vector<int16_t>(160, c.a),
                                              std::vector<int16_t>(160, c.b)};
    two.Run(pair);
    EXPECT_EQ(two.mix[80], c.want) << c.a << " + " << c.b;
  }
}

TEST(VekAmerTest, LevelFloorAndMinusOwnOutputs) {
  Mixer m(3, 16000, 160);
  ASSERT_EQ(m.Set(6, 1), 1);
  std::vector<std::vector<int16_t>> in = {std::vector<int16_t>(160, 3000),
                                          std::vector<int16_t>(160, 30),
                                          std::vector<int16_t>(160, -2000)};
  m.Run(in);
  // Channel 1 has an RMS of 30, below the floor of 50: it adds nothing.
  EXPECT_EQ(m.mix[50], 1000);
  // Each output is summed afresh: without channel 0 only -2000 remains, as channel 1 is under the
  // floor.
  EXPECT_EQ(m.own[0][50], -2000);
  EXPECT_EQ(m.own[1][50], 1000);
  EXPECT_EQ(m.own[2][50], 3000);
  // With a floor of 0 no channel is skipped. The correction is 3000 * 30 / 32767 = 2, and -2000 is
  // then added plainly.
  ASSERT_EQ(m.Set(9, 0), 1);
  m.Run(in);
  EXPECT_EQ(m.mix[50], 1028);  // 3000 (+) 30 soft-mixed is 3028
}

TEST(VekAmerTest, NewcomerFadesIn) {
  Mixer m(2, 16000, 160);
  ASSERT_EQ(m.Set(2, 2), 1);  // selection; voice detection off: everyone speaks
  // Channel 1 is silent yet joins, because with detection off a channel counts as speaking
  // whatever its level.
  std::vector<std::vector<int16_t>> in = {std::vector<int16_t>(160, 8000),
                                          std::vector<int16_t>(160, 0)};
  m.Run(in);
  EXPECT_EQ(m.Get(VEK_AMER_JOIN_MASK), 0b11);
  // Joined in this frame: the fade starts at 0 and reaches full level after 82 samples.
  EXPECT_EQ(m.mix[0], 0);
  // f has dropped by 16000 at this sample, which gives 8000 * 16000 / 32768 = 3906.
  EXPECT_EQ(m.mix[40], (8000 * (32767 - (32767 - 40 * 400))) >> 15);
  // A finished fade still multiplies by 32767 / 32768 and yields 7999; the next frame passes the
  // full 8000.
  EXPECT_EQ(m.mix[100], (8000 * 32767) >> 15);
  m.Run(in);
  EXPECT_EQ(m.mix[0], 8000);
}

TEST(VekAmerTest, ModeThreeFullFixedMaskAdmitsNoOne) {
  Mixer m(4, 16000, 160);
  // Two places, both taken by the two channels of the mask. Fixed members cannot be displaced, so
  // channels 1 and 3 stay out although channel 3 has the largest amplitude.
  ASSERT_EQ(m.Set(1, 2), 1);
  ASSERT_EQ(m.Set(2, 3), 1);
  ASSERT_EQ(m.Set(3, 0b101), 1);
  std::vector<std::vector<int16_t>> in;
  for (int c = 0; c < 4; ++c) in.push_back(vek_test::Noise(160 * 300, 1000.0 * (c + 1), c));
  for (int f = 0; f < 300; ++f) {
    m.Run(in, size_t(f) * 160);
    ASSERT_EQ(m.Get(VEK_AMER_JOIN_MASK), 0b101) << f;
  }
  // The loudest channel is sought among all inputs, joined or not.
  EXPECT_EQ(m.out.loudest_channel, 3);
}

TEST(VekAmerTest, ModeTwoFifthTalkerReplacesAMember) {
  // At 16000 a frame of 160 samples is one block, so frames and blocks count alike. Talk starts at
  // 60, after the detector's 50-block warm-up; by 220 the first four have been in the mix for more
  // than 100 blocks and may be replaced.
  constexpr int kFrames = 320;
  constexpr int kFifthStarts = 220;
  Mixer m(5, 16000, 160);
  ASSERT_EQ(m.Set(2, 2), 1);
  ASSERT_EQ(m.Set(5, 1), 1);
  std::vector<std::vector<int16_t>> in;
  const double amp[5] = {3000, 2500, 2000, 1500, 6000};
  for (int c = 0; c < 5; ++c) {
    std::vector<int16_t> x = vek_test::Noise(160 * kFrames, 10, 100 + c);  // quiet room
    const std::vector<int16_t> talk = vek_test::Noise(160 * kFrames, amp[c], 200 + c);
    const int start = c < 4 ? 60 : kFifthStarts;
    for (size_t i = size_t(start) * 160; i < x.size(); ++i) x[i] = talk[i];
    in.push_back(std::move(x));
  }
  int joined_at = -1;
  for (int f = 0; f < kFrames; ++f) {
    m.Run(in, size_t(f) * 160);
    const uint32_t mask = uint32_t(m.Get(VEK_AMER_JOIN_MASK));
    if (f == kFifthStarts - 1) {
      ASSERT_EQ(mask, 0b1111u);
    }
    if (joined_at < 0 && (mask & 0x10)) joined_at = f;
    // Five channels sound during the exchange itself, but the leaving one is dropped before the
    // mask is written.
    ASSERT_LE(std::popcount(mask), 4);
  }
  // Admitted on its 11th voice block, replacing the quietest long-standing member.
  EXPECT_EQ(joined_at, kFifthStarts + 10);
  // Channel 3, given the smallest talk amplitude of 1500, has lost its place to channel 4.
  EXPECT_EQ(m.Get(VEK_AMER_JOIN_MASK), 0b10111);
  EXPECT_EQ(m.out.loudest_channel, 4);
}

}  // namespace
