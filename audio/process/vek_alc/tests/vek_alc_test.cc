/*
 * Tests the volume control through its C interface, plus the gain table directly. Alc creates one
 * instance and feeds it signals; its gain state persists between Run calls, so the order of
 * settings and runs within a test matters. Most signals are constant, because then an output
 * sample reveals the percent gain in force at that point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "iad_volctrl.h"
#include "vek_alc_lib.h"

namespace {

using vek_test::MonoInfo;

// The constructor follows the required order of size query, allocation and creation. The state
// lies inside block, so h is valid only as long as this object.
struct Alc {
  _APA_MEM_TAB_ mem{};
  vek_test::Block block;
  void* h = nullptr;
  explicit Alc(uint32_t rate = 16000, uint32_t len = 160) {
    const _APA_AUDIO_INFO_ info = MonoInfo(rate, len);
    EXPECT_EQ(VEK_ALC_GetMemSize(&info, &mem), 1);
    block = vek_test::AllocFor(mem);
    EXPECT_EQ(VEK_ALC_Create(&info, &mem, &h), 1);
  }
  int32_t Set(int32_t key, int32_t value) {
    _APA_KEY_PARAM_ p{key, value};
    return VEK_ALC_SetConfig(h, 1, &p, sizeof(p));
  }
  std::vector<int16_t> Run(const std::vector<int16_t>& in) {
    // Frames of at most 4096 samples, a multiple of the 128-sample block.
    std::vector<int16_t> out(in.size());
    for (size_t pos = 0; pos < in.size(); pos += 4096) {
      // The last frame may be shorter, but Process needs at least 128 bytes, so the rest of the
      // input must hold 64 samples or more.
      const int32_t bytes = int32_t(std::min<size_t>(4096, in.size() - pos) * 2);
      EXPECT_EQ(VEK_ALC_Process(h, in.data() + pos, bytes, out.data() + pos, bytes), 1);
    }
    return out;
  }
};

TEST(VekAlcTest, FormatAndMemoryErrors) {
  struct Case {
    uint32_t channels, bits, len, rate;
    int32_t want;
  } cases[] = {
      {1, 16, 160, 16000, 1},
      {2, 16, 160, 16000, VEK_APA_ERR_CHANNELS},
      {1, 8, 160, 16000, VEK_APA_ERR_BITS},
      {1, 16, 63, 16000, VEK_APA_ERR_LENGTH},
      {1, 16, 4097, 16000, VEK_APA_ERR_LENGTH},
      {1, 16, 64, 11025, VEK_APA_ERR_RATE},
      {1, 16, 4096, 22050, 1},
      {1, 16, 64, 44100, 1},
      // the length is checked before the rate
      {1, 16, 10, 11025, VEK_APA_ERR_LENGTH},
  };
  for (const Case& c : cases) {
    _APA_AUDIO_INFO_ info = MonoInfo(c.rate, c.len, c.channels);
    info.bits_per_sample = c.bits;
    _APA_MEM_TAB_ mem{};
    // Creation is not tried here; the size query alone already has to refuse a bad format.
    EXPECT_EQ(VEK_ALC_GetMemSize(&info, &mem), c.want) << c.channels << " " << c.len;
    if (c.want == 1) {
      EXPECT_EQ(mem.size, 32u);
      EXPECT_EQ(mem.alignment, 128);
      EXPECT_EQ(mem.base, nullptr);
    }
  }
  const _APA_AUDIO_INFO_ info = MonoInfo(16000, 160);
  _APA_MEM_TAB_ mem{};
  void* h = nullptr;
  EXPECT_EQ(VEK_ALC_GetMemSize(nullptr, &mem), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_ALC_GetMemSize(&info, nullptr), VEK_APA_ERR_NULL);
  ASSERT_EQ(VEK_ALC_GetMemSize(&info, &mem), 1);
  EXPECT_EQ(VEK_ALC_Create(&info, &mem, &h), VEK_APA_ERR_NULL);  // base not set
  auto block = vek_test::AllocFor(mem);
  EXPECT_EQ(VEK_ALC_Create(&info, &mem, nullptr), VEK_APA_ERR_NULL);
  mem.size = 31;
  EXPECT_EQ(VEK_ALC_Create(&info, &mem, &h), VEK_APA_ERR_SIZE);
  mem.size = 32;
  // The size is back to 32, so the error now comes from the base being moved by 16 bytes away from
  // the aligned start.
  mem.base = static_cast<char*>(block.get()) + 16;
  EXPECT_EQ(VEK_ALC_Create(&info, &mem, &h), VEK_APA_ERR_SIZE);
  mem.base = block.get();
  EXPECT_EQ(VEK_ALC_Create(&info, &mem, &h), 1);
  // An aligned block needs no rounding, so the state sits at its very start.
  EXPECT_EQ(h, block.get());
}

TEST(VekAlcTest, ConfigErrorsAndVersion) {
  Alc alc;
  _APA_KEY_PARAM_ p{1, 60};
  EXPECT_EQ(VEK_ALC_SetConfig(nullptr, 1, &p, 8), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_ALC_SetConfig(alc.h, 1, nullptr, 8), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_ALC_SetConfig(alc.h, 2, &p, 8), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_ALC_SetConfig(alc.h, 1, &p, 4), VEK_APA_ERR_CONFIG);
  // The order counts: 100 is the last accepted volume and is read back below, which also shows
  // that the refused 0 and 101 left no trace. Key 3 with 0 is refused for its value, since the
  // instance is still armed.
  const struct {
    int32_t key, value, want;
  } keys[] = {{1, 0, VEK_APA_ERR_CONFIG},
              {1, 101, VEK_APA_ERR_CONFIG},
              {1, 1, 1},
              {1, 100, 1},
              {2, 0, VEK_APA_ERR_CONFIG},
              {2, 2, VEK_APA_ERR_CONFIG},
              {2, 1, 1},
              {3, 0, VEK_APA_ERR_CONFIG},
              {0, 1, VEK_APA_ERR_CONFIG},
              {4, 1, VEK_APA_ERR_CONFIG}};
  for (const auto& k : keys) EXPECT_EQ(alc.Set(k.key, k.value), k.want) << k.key << "=" << k.value;

  _APA_KEY_PARAM_ q{1, 0};
  ASSERT_EQ(VEK_ALC_GetConfig(alc.h, 1, &q, 8), 1);
  EXPECT_EQ(q.value, 100);
  q = {2, 0};
  EXPECT_EQ(VEK_ALC_GetConfig(alc.h, 1, &q, 8), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_ALC_GetConfig(alc.h, 1, &q, 4), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_ALC_GetConfig(alc.h, 3, &q, 8), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_ALC_GetConfig(alc.h, 1, nullptr, 8), VEK_APA_ERR_NULL);
  // Two elements give the buffer the size of a key record, although only the first 4 bytes are
  // meant to be written.
  uint32_t version[2] = {0, 0};
  ASSERT_EQ(VEK_ALC_GetConfig(alc.h, 4, reinterpret_cast<_APA_KEY_PARAM_*>(version), 4), 1);
  EXPECT_EQ(version[0], 0x044428EDu);
  EXPECT_EQ(VEKALC_get_vision(), 0x044428EDu);
}

TEST(VekAlcTest, VolumeTable) {
  for (int i = 1; i <= 100; ++i) {
    // The table truncates rather than rounds: index 51 is 104.7 and is stored as 104. The 1e-9
    // guards entries that are whole numbers, such as 1000 at index 100, against a pow result
    // slightly too small.
    EXPECT_EQ(vek::IAD_VOLCTRL_GAIN[i - 1],
              int(std::floor(100 * std::pow(10.0, (i - 50) / 50.0) + 1e-9)))
        << i;
  }
  const int16_t first[] = {10, 10, 11, 12, 12, 13, 13, 14, 15, 15};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(vek::IAD_VOLCTRL_GAIN[i], first[i]);
  EXPECT_EQ(vek::IAD_VOLCTRL_GAIN[49], 100);
  EXPECT_EQ(vek::IAD_VOLCTRL_GAIN[50], 104);
  EXPECT_EQ(vek::IAD_VOLCTRL_GAIN[54], 125);
  EXPECT_EQ(vek::IAD_VOLCTRL_GAIN[96], 870);
  EXPECT_EQ(vek::IAD_VOLCTRL_GAIN[99], 1000);
}

TEST(VekAlcTest, IndexFiftyIsIdentity) {
  Alc alc;
  std::vector<int16_t> in = vek_test::Noise(4000, 9000, 7);
  // A single -32768 would make the peak 32768 and pull its block down to 99 percent, so the
  // identity only holds without it.
  for (auto& s : in) s = s == -32768 ? -32767 : s;
  EXPECT_EQ(alc.Run(in), in);
  // A block holding -32768 is limited to 99 percent.
  std::vector<int16_t> loud(128, 1000);
  loud[64] = -32768;
  const std::vector<int16_t> out = alc.Run(loud);
  // Sample 10 lies past the five-sample ramp and shows the limited gain: 1000 * 99 / 100 = 990.
  EXPECT_EQ(out[10], 990);
  EXPECT_EQ(out[64], -32440);
}

TEST(VekAlcTest, WalksThreePointsPerBlock) {
  Alc alc;
  ASSERT_EQ(alc.Set(1, 100), 1);
  // DC of 100: sample 5 onwards of each 128-sample block shows the block gain.
  const std::vector<int16_t> out = alc.Run(std::vector<int16_t>(128 * 310, 100));
  for (int b = 0; b < 310; ++b) {
    // From 100 to 1000 takes 900 / 3 = 300 blocks; the last 10 blocks show that the gain stays at
    // the top.
    EXPECT_EQ(out[b * 128 + 5], std::min(100 + 3 * (b + 1), 1000)) << b;
  }
  // Inside the block the change is spread over the first five samples.
  EXPECT_EQ(out[128 + 0], 103);
  // The second block goes from 103 to 106: sample 3 gets 103 + 3 * 3 / 5 = 104 and sample 4 gets
  // 103 + 3 * 4 / 5 = 105.
  EXPECT_EQ(out[128 + 3], 104);
  EXPECT_EQ(out[128 + 4], 105);

  Alc loud;
  ASSERT_EQ(loud.Set(1, 100), 1);
  // Full-scale samples leave no headroom, so the limit holds the applied gain at 100 percent while
  // the working gain keeps climbing.
  std::vector<int16_t> full(128 * 20, 32767);
  for (size_t i = 1; i < full.size(); i += 2) full[i] = -32767;
  EXPECT_EQ(loud.Run(full), full);  // limit 3276700 / 32767 = 100
}

TEST(VekAlcTest, JumpNeedsArming) {
  Alc alc;
  ASSERT_EQ(alc.Set(3, 100), 1);  // armed after Create
  const std::vector<int16_t> out = alc.Run(std::vector<int16_t>(128, 10));
  EXPECT_EQ(out[0], 100);   // applied at once, no walk from 100 percent
  EXPECT_EQ(out[100], 99);  // then the walk back towards index 50 starts: 997 percent
  // The processed block has used up the arming, so key 2 must come first again.
  EXPECT_EQ(alc.Set(3, 60), VEK_APA_ERR_CONFIG);
  ASSERT_EQ(alc.Set(2, 1), 1);
  ASSERT_EQ(alc.Set(3, 1), 1);
  EXPECT_EQ(alc.Set(3, 1), VEK_APA_ERR_CONFIG);  // one jump per arming
  // Index 1 is 10 percent, so the first sample is 1000 * 10 / 100 = 100; the ramp back up starts
  // with the sample after it.
  const std::vector<int16_t> quiet = alc.Run(std::vector<int16_t>(128, 1000));
  EXPECT_EQ(quiet[0], 100);
}

TEST(VekAlcTest, InputLengthBounds) {
  Alc alc;
  // The fill value 77 shows which output samples a call has written or cleared.
  std::vector<int16_t> in(4097, 1234), out(4097, 77);
  EXPECT_EQ(VEK_ALC_Process(alc.h, in.data(), 127, out.data(), 200), VEK_APA_ERR_LENGTH);
  EXPECT_EQ(VEK_ALC_Process(alc.h, in.data(), 8194, out.data(), 8194), VEK_APA_ERR_LENGTH);
  EXPECT_EQ(VEK_ALC_Process(alc.h, in.data(), 200, out.data(), 199), VEK_APA_ERR_SIZE);
  EXPECT_EQ(VEK_ALC_Process(nullptr, in.data(), 200, out.data(), 200), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_ALC_Process(alc.h, nullptr, 200, out.data(), 200), VEK_APA_ERR_NULL);
  EXPECT_EQ(out[0], 77);  // refused calls leave the output alone

  // 129 bytes hold 64 whole samples, and the 300 output bytes cover 150 samples. So samples 64 to
  // 149 are cleared and sample 150 is untouched.
  ASSERT_EQ(VEK_ALC_Process(alc.h, in.data(), 129, out.data(), 300), 1);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], 1234);
  for (int i = 64; i < 150; ++i) EXPECT_EQ(out[i], 0) << i;  // cleared beyond the samples
  EXPECT_EQ(out[150], 77);
  // The largest accepted length gives 4096 samples, so index 4095 is the last one scaled and index
  // 4096 is only cleared.
  ASSERT_EQ(VEK_ALC_Process(alc.h, in.data(), 8193, out.data(), 8194), 1);
  EXPECT_EQ(out[4095], 1234);
  EXPECT_EQ(out[4096], 0);
}

}  // namespace
