/*
 * Tests the howling suppressor through its C interface and also looks into HsState for the notches
 * and pass counts that the interface does not report. Synthetic signals, mainly a strong sine over
 * noise, are fed frame by frame through the Hs helper, which owns one instance and its memory. The
 * checks cover refused arguments, configuration keys, pass counts, the moment a howl is confirmed,
 * the attenuation and smoothness of the output, and how notches expire. Many of them use 16000 Hz
 * with 320-sample frames, where one frame is one detection pass and one filter block, so frames
 * can be counted as passes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "hs_state.h"
#include "vek_hs_lib.h"

namespace {

using vek_test::MonoInfo;

// One suppressor instance with its memory. `h` points into `block`, so the two must live together.
// `rec` is kept across frames because the library reads its counter back from the record on the
// next call.
struct Hs {
  _APA_MEM_TAB_ mem{};
  vek_test::Block block;
  void* h = nullptr;
  uint32_t len;
  VEK_HS_PROC_OUT rec{};
  // EXPECT is used here because the ASSERT macros return from the function, which a constructor
  // does not allow.
  Hs(uint32_t rate, uint32_t frame) : len(frame) {
    const _APA_AUDIO_INFO_ info = MonoInfo(rate, frame);
    EXPECT_EQ(VEK_HS_GetMemSize(&info, &mem), 1);
    block = vek_test::AllocFor(mem);
    EXPECT_EQ(VEK_HS_Create(&info, &mem, &h), 1);
  }
  vek_hs::HsState* state() { return static_cast<vek_hs::HsState*>(h); }
  int32_t Set(int32_t key, int32_t value) {
    _APA_KEY_PARAM_ p{key, value};
    return VEK_HS_SetConfig(h, 1, &p, sizeof(p));
  }
  int32_t Get(int32_t key) {
    // The preset -1 is a value that the setters refuse for every key, so a read that stored
    // nothing is noticeable.
    _APA_KEY_PARAM_ p{key, -1};
    EXPECT_EQ(VEK_HS_GetConfig(h, 1, &p, sizeof(p)), 1) << key;
    return p.value;
  }
  void Frame(const int16_t* in, int16_t* out) {
    VEK_HS_PROC_IN rin{in};
    rec.data = out;
    ASSERT_EQ(VEK_HS_Process(h, &rin, sizeof(rin), &rec, sizeof(rec)), 1);
    ASSERT_EQ(rec.data_len, int32_t(len));
  }
  // Processes whole frames only. A remainder shorter than a frame is not fed and stays zero in the
  // result: 16000 samples in frames of 448 make 35 frames and leave 320 samples over.
  std::vector<int16_t> Run(const std::vector<int16_t>& in) {
    std::vector<int16_t> out(in.size());
    for (size_t pos = 0; pos + len <= in.size(); pos += len)
      Frame(in.data() + pos, out.data() + pos);
    return out;
  }
};

// A tone 30 dB over white noise (RMS), with an optional component at a third
// of its frequency `sub_db` below it.
std::vector<int16_t> Howl(size_t n, double f, double rate, double sub_db = 0) {
  std::vector<int16_t> v = vek_test::Noise(n, 200, 5);
  // This is the sine's peak: 200 * 1.414 * 31.6 is about 8944, an RMS of about 6325.
  const double amp = 200 * std::sqrt(2.0) * std::pow(10, 30 / 20.0);
  for (size_t i = 0; i < n; ++i) {
    double x = v[i] + amp * std::sin(2 * M_PI * f * i / rate);
    // `sub_db` counts downwards from the main tone, and 0 means no second component rather than an
    // equally strong one. At 15 dB its peak is about 1590, at 25 dB about 503.
    if (sub_db > 0) x += amp * std::pow(10, -sub_db / 20) * std::sin(2 * M_PI * f / 3 * i / rate);
    v[i] = static_cast<int16_t>(std::clamp(x, -32768.0, 32767.0));
  }
  return v;
}

// Level of a tone in a signal by correlation with the tone itself.
double ToneLevel(const int16_t* x, size_t n, double f, double rate) {
  // Correlating with both cosine and sine makes the result independent of phase, so the filter's
  // delay does not disturb it. The factor 2 / n turns the sum into the tone's peak amplitude,
  // which is accurate when the stretch holds whole periods.
  double c = 0, s = 0;
  for (size_t i = 0; i < n; ++i) {
    c += x[i] * std::cos(2 * M_PI * f * i / rate);
    s += x[i] * std::sin(2 * M_PI * f * i / rate);
  }
  return 2 * std::hypot(c, s) / n;
}

// Checks which error each unsupported format gives, then the memory block rules. A known frame
// length at the wrong rate is a rate error, as with 384 at 16000 Hz, which exists only at 48000
// Hz; a length found at no rate is a length error even if the rate is unsupported too.
TEST(VekHsTest, FormatChecks) {
  struct Case {
    uint32_t channels, bits, rate, len;
    int32_t want;
  } cases[] = {
      {1, 16, 16000, 320, 1},
      {1, 16, 8000, 80, 1},
      {1, 16, 48000, 1920, 1},
      {1, 16, 32000, 1280, 1},
      {1, 16, 16000, 1152, 1},
      {1, 16, 16000, 300, VEK_APA_ERR_LENGTH},
      {1, 16, 44100, 480, VEK_APA_ERR_RATE},
      {1, 16, 16000, 384, VEK_APA_ERR_RATE},
      {2, 16, 16000, 320, VEK_APA_ERR_CHANNELS},
      {1, 8, 16000, 320, VEK_APA_ERR_BITS},
      {1, 16, 44100, 441, VEK_APA_ERR_LENGTH},
  };
  for (const Case& c : cases) {
    _APA_AUDIO_INFO_ info = MonoInfo(c.rate, c.len, c.channels);
    info.bits_per_sample = c.bits;
    _APA_MEM_TAB_ mem{};
    ASSERT_EQ(VEK_HS_GetMemSize(&info, &mem), c.want) << c.rate << " " << c.len;
    if (c.want != 1) continue;
    EXPECT_EQ(mem.size, 94672u);
    EXPECT_EQ(mem.alignment, 128);
  }
  const _APA_AUDIO_INFO_ info = MonoInfo(16000, 320);
  _APA_MEM_TAB_ mem{};
  void* h = nullptr;
  EXPECT_EQ(VEK_HS_GetMemSize(nullptr, &mem), VEK_APA_ERR_NULL);
  ASSERT_EQ(VEK_HS_GetMemSize(&info, &mem), 1);
  // The size query leaves the base null, so creating before the caller has allocated is refused.
  EXPECT_EQ(VEK_HS_Create(&info, &mem, &h), VEK_APA_ERR_NULL);
  auto block = vek_test::AllocFor(mem);
  // One byte short of the required size.
  mem.size = 94671;
  EXPECT_EQ(VEK_HS_Create(&info, &mem, &h), VEK_APA_ERR_SIZE);
  mem.size = 94672;
  // The size is right again, but an address 64 bytes into the block breaks the 128-byte alignment.
  // It is reported with the same code as a wrong size.
  mem.base = static_cast<char*>(block.get()) + 64;
  EXPECT_EQ(VEK_HS_Create(&info, &mem, &h), VEK_APA_ERR_SIZE);
  mem.base = block.get();
  _APA_AUDIO_INFO_ bad = info;
  // With a valid block the format is checked again at creation, independently of the earlier size
  // query.
  bad.data_len = 300;
  EXPECT_EQ(VEK_HS_Create(&bad, &mem, &h), VEK_APA_ERR_LENGTH);
  EXPECT_EQ(VEK_HS_Create(&info, &mem, nullptr), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_HS_Create(&info, &mem, &h), 1);
}

// Goes through defaults, limits and the keys that depend on others. The steps build on each other:
// the values accepted from the table are read back afterwards, and depth 6 is still expected after
// progressive mode has been refused.
TEST(VekHsTest, ConfigKeysRangesAndVersion) {
  Hs hs(16000, 320);
  const int32_t defaults[][2] = {{VEK_HS_GET_SWITCH, 1},      {VEK_HS_GET_PERSISTENCE, 12288},
                                 {VEK_HS_GET_PEAKS, 12},      {VEK_HS_GET_DEPTH, 2},
                                 {VEK_HS_GET_HOLD_TIME, 500}, {VEK_HS_GET_PROGRESSIVE, 0},
                                 {VEK_HS_GET_HOLD, 0},        {VEK_HS_GET_CLEAR, 0}};
  for (const auto& d : defaults) EXPECT_EQ(hs.Get(d[0]), d[1]) << std::hex << d[0];
  struct Case {
    int32_t key, value, want;
  } cases[] = {
      {VEK_HS_PEAKS, 25, VEK_APA_ERR_CONFIG},
      {VEK_HS_PEAKS, 0, VEK_APA_ERR_CONFIG},
      {VEK_HS_HOLD_TIME, 2001, VEK_APA_ERR_CONFIG},
      {VEK_HS_HOLD_TIME, -1, VEK_APA_ERR_CONFIG},
      {VEK_HS_DEPTH, 7, VEK_APA_ERR_CONFIG},
      {VEK_HS_PERSISTENCE, 12291, VEK_APA_ERR_CONFIG},
      {VEK_HS_SWITCH, 2, VEK_APA_ERR_CONFIG},
      {0x1008, 0, VEK_APA_ERR_CONFIG},
      {0x0FFF, 0, VEK_APA_ERR_CONFIG},
      {VEK_HS_PEAKS, 8, 1},
      {VEK_HS_HOLD_TIME, 2000, 1},
      {VEK_HS_DEPTH, 6, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(hs.Set(c.key, c.value), c.want) << std::hex << c.key;
  // The refused 25 and 0 came before the accepted 8, and the accepted value is what is read back.
  EXPECT_EQ(hs.Get(VEK_HS_GET_PEAKS), 8);
  EXPECT_EQ(hs.Get(VEK_HS_GET_HOLD_TIME), 2000);
  // Clear is refused silently without the hold flag, stored with it.
  EXPECT_EQ(hs.Set(VEK_HS_CLEAR, 1), 1);
  EXPECT_EQ(hs.Get(VEK_HS_GET_CLEAR), 0);
  EXPECT_EQ(hs.Set(VEK_HS_HOLD, 1), 1);
  EXPECT_EQ(hs.Set(VEK_HS_CLEAR, 1), 1);
  EXPECT_EQ(hs.Get(VEK_HS_GET_CLEAR), 1);
  // Progressive notches at a 512-point configuration: refused without effect.
  EXPECT_EQ(hs.Set(VEK_HS_PROGRESSIVE, 1), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(hs.Get(VEK_HS_GET_PROGRESSIVE), 0);
  EXPECT_EQ(hs.Get(VEK_HS_GET_DEPTH), 6);
  // This configuration uses a 2048-point FFT, so progressive mode is allowed. Turning it on
  // replaces the default depth of 2 with 0.
  Hs wide(48000, 480);
  EXPECT_EQ(wide.Set(VEK_HS_PROGRESSIVE, 1), 1);
  EXPECT_EQ(wide.Get(VEK_HS_GET_PROGRESSIVE), 1);
  EXPECT_EQ(wide.Get(VEK_HS_GET_DEPTH), 0);
  EXPECT_EQ(wide.Set(VEK_HS_PROGRESSIVE, 0), 1);  // changes nothing
  EXPECT_EQ(wide.Get(VEK_HS_GET_PROGRESSIVE), 1);

  _APA_KEY_PARAM_ p{VEK_HS_SWITCH, 1};
  EXPECT_EQ(VEK_HS_SetConfig(nullptr, 1, &p, 8), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_HS_SetConfig(hs.h, 2, &p, 8), VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_HS_SetConfig(hs.h, 1, nullptr, 8), VEK_APA_ERR_NULL);
  EXPECT_EQ(VEK_HS_SetConfig(hs.h, 1, &p, 4), VEK_APA_ERR_CONFIG);
  p.index = VEK_HS_SWITCH;  // a set key is not a get key
  EXPECT_EQ(VEK_HS_GetConfig(hs.h, 1, &p, 8), VEK_APA_ERR_CONFIG);
  p.index = VEK_HS_GET_PEAKS;
  EXPECT_EQ(VEK_HS_GetConfig(hs.h, 1, &p, 4), VEK_APA_ERR_CONFIG);
  uint32_t version = 0;
  // The version goes into a plain four-byte integer through the key record pointer; the same
  // request with size 8 is refused.
  EXPECT_EQ(VEK_HS_GetConfig(hs.h, 4, reinterpret_cast<_APA_KEY_PARAM_*>(&version), 4), 1);
  EXPECT_EQ(version, 0x0C83255Fu);
  EXPECT_EQ(VEK_HS_GetConfig(hs.h, 4, reinterpret_cast<_APA_KEY_PARAM_*>(&version), 8),
            VEK_APA_ERR_CONFIG);
  EXPECT_EQ(VEK_HS_GetVersion(), 0x0C83255Fu);
}

// Covers fixed counts and divided ones. For example, 16000 Hz with 640-sample frames gives (3520 +
// 320) / 640 = 6, and 48000 Hz with 1440-sample frames gives (10560 + 720) / 1440 = 7 after the
// fraction is dropped. Mode 12290 gives 3 whatever the format.
TEST(VekHsTest, PersistenceModes) {
  struct Case {
    uint32_t rate, frame;
    int32_t mode, want;
  } cases[] = {
      {8000, 80, 12288, 6},    {16000, 128, 12288, 7},  {16000, 160, 12288, 11},
      {16000, 640, 12288, 6},  {32000, 480, 12288, 7},  {32000, 1280, 12288, 6},
      {48000, 960, 12288, 6},  {48000, 1440, 12288, 7}, {8000, 320, 12289, 9},
      {16000, 320, 12289, 17}, {48000, 960, 12289, 7},  {48000, 1920, 12289, 7},
      {32000, 640, 12290, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vek_hs::PersistencePasses(c.rate, c.frame, c.mode), c.want)
        << c.rate << "/" << c.frame;
  }
  Hs hs(32000, 480);
  EXPECT_EQ(hs.state()->passes, 9);  // the table's default until the mode is set
  ASSERT_EQ(hs.Set(VEK_HS_PERSISTENCE, 12288), 1);
  EXPECT_EQ(hs.state()->passes, 7);
}

TEST(VekHsTest, ProcessRecordsAndSwitchOff) {
  Hs hs(16000, 320);
  // The output is filled with 9 so that the check below can show that no refused call wrote a
  // sample.
  std::vector<int16_t> in = vek_test::Noise(320, 1000, 3), out(320, 9);
  VEK_HS_PROC_IN rin{in.data()};
  VEK_HS_PROC_OUT rout{out.data(), 0, 0, 0, 0};
  EXPECT_EQ(VEK_HS_Process(hs.h, &rin, 16, &rout, sizeof(rout)), VEK_APA_ERR_SIZE);
  EXPECT_EQ(VEK_HS_Process(hs.h, &rin, sizeof(rin), &rout, 16), VEK_APA_ERR_SIZE);
  EXPECT_EQ(VEK_HS_Process(nullptr, &rin, sizeof(rin), &rout, sizeof(rout)), VEK_APA_ERR_NULL);
  VEK_HS_PROC_IN none{nullptr};
  EXPECT_EQ(VEK_HS_Process(hs.h, &none, sizeof(none), &rout, sizeof(rout)), VEK_APA_ERR_NULL);
  VEK_HS_PROC_OUT nowhere{nullptr, 0, 0, 0, 0};
  EXPECT_EQ(VEK_HS_Process(hs.h, &rin, sizeof(rin), &nowhere, sizeof(nowhere)), VEK_APA_ERR_NULL);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 9; }));
  ASSERT_EQ(hs.Set(VEK_HS_SWITCH, 0), 1);
  const std::vector<int16_t> howl = Howl(16000, 2000, 16000);
  // Exact equality also shows that the bypass has no delay. Detection does not run either, which
  // is why a clear howl leaves no notch.
  EXPECT_EQ(hs.Run(howl), howl);
  EXPECT_EQ(hs.state()->n_notches, 0);
}

// Without notches the output is the input, L samples late (64 at 16 kHz).
TEST(VekHsTest, QuietInputPassesThroughLate) {
  Hs hs(16000, 320);
  const std::vector<int16_t> in = vek_test::Noise(16000, 2000, 4);
  const std::vector<int16_t> out = hs.Run(in);
  // A notch would alter the signal, so the comparison below is meaningful only while there is
  // none.
  EXPECT_EQ(hs.state()->n_notches, 0);
  // The first 64 outputs come from the zeroed state and are skipped. The tolerance of 1 leaves
  // room for rounding in the cross-fade.
  for (size_t i = 64; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - 64], 1) << i;
}

// A 2 kHz howl at 16 kHz, 320-sample frames (one frame per pass, M = 11):
// candidate from the first pass, confirmed in the tenth and not earlier.
TEST(VekHsTest, HowlIsConfirmedInThePassBeforeTheLast) {
  Hs hs(16000, 320);
  const int m = hs.state()->passes;
  ASSERT_EQ(m, 11);
  const std::vector<int16_t> in = Howl(320 * 20, 2000, 16000);
  std::vector<int16_t> out(320);
  int confirmed_at = 0;
  // Feeding one frame at a time gives the exact pass in which the notch appears. If it never does,
  // `confirmed_at` stays 0 and the check below fails.
  for (int pass = 1; pass <= 20 && confirmed_at == 0; ++pass) {
    hs.Frame(in.data() + 320 * (pass - 1), out.data());
    if (hs.state()->n_notches > 0) confirmed_at = pass;
  }
  EXPECT_EQ(confirmed_at, m - 1);
  ASSERT_EQ(hs.state()->n_notches, 1);
  // Exact equality is possible because the bins are 16000 / 512 = 31.25 Hz apart and 2000 Hz falls
  // on bin 64.
  EXPECT_EQ(hs.state()->notch[0].freq, 2000);
}

// Three signals around the limits of detection, each with a fresh instance so that no notch
// carries over. Since the weaker tone near 667 Hz may get a notch of its own, the first two cases
// look only at notches around 2000 Hz.
TEST(VekHsTest, HarmonicRelativesAndSilenceMakeNoNotch) {
  {
    // A component at a third of the frequency only 15 dB weaker: the tone has
    // a harmonic relative, like a voice, and is never taken for howling (the
    // weaker component is a steady tone of its own and may be).
    Hs hs(16000, 320);
    hs.Run(Howl(16000 * 2, 2000, 16000, 15));
    const vek_hs::HsState* s = hs.state();
    EXPECT_TRUE(std::none_of(s->notch, s->notch + s->n_notches,
                             [](const vek_hs::Notch& n) { return std::abs(n.freq - 2000) < 100; }));
  }
  {
    // 25 dB weaker: the howl stands out and is caught (the weaker tone, a
    // steady one itself, may be too).
    Hs hs(16000, 320);
    hs.Run(Howl(16000 * 2, 2000, 16000, 25));
    const vek_hs::HsState* s = hs.state();
    EXPECT_TRUE(std::any_of(s->notch, s->notch + s->n_notches,
                            [](const vek_hs::Notch& n) { return n.freq == 2000; }));
  }
  {
    // Quiet: total power at most 32 per bin.
    Hs hs(16000, 320);
    // The sine is steady for 100 passes, far more than the 11 needed, so its low level is what
    // keeps the notch away.
    const std::vector<int16_t> quiet = vek_test::Sine(16000 * 2, 1000, 16000, 40);
    hs.Run(quiet);
    EXPECT_EQ(hs.state()->n_notches, 0);
  }
}

// Once the notch stands, the tone is gone from the output: at the bin's own
// frequency the notch's zero sits on it.
TEST(VekHsTest, NotchRemovesTheTone) {
  for (int depth : {0, 2, 6}) {
    Hs hs(16000, 320);
    ASSERT_EQ(hs.Set(VEK_HS_DEPTH, depth), 1);
    const std::vector<int16_t> in = Howl(16000 * 2, 2000, 16000);
    const std::vector<int16_t> out = hs.Run(in);
    // Both levels are taken over the second half of the signal, 50 passes after the start, when
    // the notch has long been standing.
    const double before = ToneLevel(in.data() + 16000, 16000, 2000, 16000);
    const double after = ToneLevel(out.data() + 16000, 16000, 2000, 16000);
    // The limits mean that less than a tenth of the amplitude remains at depth 0, and less than
    // about 3 percent at the other depths.
    EXPECT_LT(20 * std::log10(after / before), depth == 0 ? -20 : -30) << depth;
  }
}

// Notches that change between blocks join without a step: the output never
// jumps by more than the tone can move in one sample.
TEST(VekHsTest, NotchBlocksJoinWithoutAStep) {
  for (uint32_t rate : {16000u, 48000u}) {
    const uint32_t frame = rate == 48000 ? 480 : 320;
    Hs hs(rate, frame);
    ASSERT_EQ(hs.Set(VEK_HS_PERSISTENCE, 12290), 1);  // notch after three passes
    const double amp = 8000;
    std::vector<int16_t> in = vek_test::Sine(rate, 1500, rate, amp);
    const std::vector<int16_t> out = hs.Run(in);
    ASSERT_GE(hs.state()->n_notches, 1);
    // The steepest change of the sine per sample is its amplitude times its angular step: about
    // 4712 at 16000 Hz and 1571 at 48000 Hz. The margin of 5 percent plus 2 allows for rounding
    // and for the fade, while a hard switch between filters could exceed it.
    const double slope = amp * 2 * M_PI * 1500 / rate;
    int worst = 0;
    for (size_t i = 1; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - out[i - 1]));
    EXPECT_LE(worst, slope * 1.05 + 2) << rate;
  }
}

// Follows one instance through expiry, holding and clearing. The order is needed, since each stage
// starts from the notches the previous one left.
TEST(VekHsTest, HoldTimeHoldAndClear) {
  Hs hs(16000, 320);
  // The hold time is counted in passes, here one per 320-sample frame: the notch still stands
  // after four quiet frames and is gone after six.
  ASSERT_EQ(hs.Set(VEK_HS_HOLD_TIME, 5), 1);
  hs.Run(Howl(16000, 2000, 16000));
  ASSERT_EQ(hs.state()->n_notches, 1);
  const std::vector<int16_t> quiet = vek_test::Noise(320 * 6, 300, 8);
  hs.Run(std::vector<int16_t>(quiet.begin(), quiet.begin() + 320 * 4));
  EXPECT_EQ(hs.state()->n_notches, 1);
  hs.Run(std::vector<int16_t>(quiet.begin(), quiet.begin() + 320 * 2));
  EXPECT_EQ(hs.state()->n_notches, 0);  // aged out after five passes
  // Held notches do not age; clearing drops them at the next pass.
  hs.Run(Howl(16000, 2000, 16000));
  ASSERT_EQ(hs.Set(VEK_HS_HOLD, 1), 1);
  // The same six quiet frames that removed the notch before now leave it in place.
  hs.Run(quiet);
  EXPECT_EQ(hs.state()->n_notches, 1);
  // Clearing is stored only while hold is on, so hold has to be set first.
  ASSERT_EQ(hs.Set(VEK_HS_CLEAR, 1), 1);
  hs.Run(std::vector<int16_t>(quiet.begin(), quiet.begin() + 320));
  EXPECT_EQ(hs.state()->n_notches, 0);
  // The request acts once: the pass that drops the notches also resets the flag.
  EXPECT_EQ(hs.Get(VEK_HS_GET_CLEAR), 0);
}

TEST(VekHsTest, PeakCountLimitsTheNotches) {
  std::vector<int16_t> two = Howl(16000 * 2, 1500, 16000);
  const std::vector<int16_t> other = vek_test::Sine(two.size(), 3500, 16000, 8000);
  // Both tones are halved before adding, which keeps the sum well inside 16 bits. They lie on bins
  // 48 and 112, far enough apart to count as separate peaks.
  for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<int16_t>(two[i] / 2 + other[i] / 2);
  Hs both(16000, 320);
  both.Run(two);
  EXPECT_EQ(both.state()->n_notches, 2);
  Hs one(16000, 320);
  ASSERT_EQ(one.Set(VEK_HS_PEAKS, 1), 1);
  one.Run(two);
  EXPECT_EQ(one.state()->n_notches, 1);
}

// Every configuration runs with a howl and hands back whole frames.
TEST(VekHsTest, EveryConfigurationProcesses) {
  // Lists the same 21 combinations as the library's setup table, so a row added there needs an
  // entry here.
  const std::pair<uint32_t, std::vector<uint32_t>> table[] = {
      {8000, {80, 320}},
      {16000, {128, 160, 320, 448, 480, 640, 896, 1024, 1152}},
      {32000, {256, 480, 640, 1280}},
      {48000, {384, 480, 960, 1024, 1440, 1920}}};
  for (const auto& [rate, frames] : table) {
    for (uint32_t frame : frames) {
      Hs hs(rate, frame);
      // One second is enough even for the longest frames: 1152 samples at 16000 Hz make 13 passes,
      // against a default persistence of 6.
      hs.Run(Howl(rate, 1000, rate));
      EXPECT_GE(hs.state()->n_notches, 1) << rate << "/" << frame;
    }
  }
}

}  // namespace
