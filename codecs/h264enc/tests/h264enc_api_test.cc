// Interface checks, rate control, parameter sets and kernels of the encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "enc_context.h"
#include "enc_tables.h"
#include "h264enc.h"
#include "h264enc_test_util.h"

namespace h264enc {
namespace {

_H264ENC_CONFIG_ Config(uint32_t kbps = 512) { return TestConfig(kbps); }

// Keeps a pointer to cfg, so cfg must outlive the result, and later changes to it are seen by the
// next call that reads the parameters.
_H264ENC_PARAM_ Cif(_H264ENC_CONFIG_* cfg) {
  _H264ENC_PARAM_ p{};
  p.width = 352;
  p.height = 288;
  p.config = cfg;
  return p;
}

struct Encoder : EncoderBlock {
  // Plane size rounded up to whole macroblocks of 16: a width of 176 stays 176, while 180 would
  // become 192.
  int pw, ph;
  std::vector<uint8_t> y, u, v;

  Encoder(int width, int height, const _H264ENC_CONFIG_& config)
      : EncoderBlock(width, height, config), pw((width + 15) & ~15), ph((height + 15) & ~15) {}
  // A picture of moving gradients, different for every n.
  void Fill(int n) {
    // One luma plane and two chroma planes of a quarter of its size. Refilling keeps the size, so
    // the planes don't move between pictures.
    y.resize(pw * ph);
    u.resize(pw * ph / 4);
    v.resize(pw * ph / 4);
    for (int r = 0; r < ph; ++r)
      for (int c = 0; c < pw; ++c)
        y[r * pw + c] = static_cast<uint8_t>((c * 3 + r * 2 + n * 5) ^ (r * c / 64));
    // The chroma values stay inside 100..149 for u and 111..150 for v, so they never wrap around.
    for (size_t i = 0; i < u.size(); ++i) {
      u[i] = static_cast<uint8_t>(100 + (i + n) % 50);
      v[i] = static_cast<uint8_t>(150 - (i * 3 + n) % 40);
    }
  }
  // Encodes the current planes as one call and returns the encoder's result. It sets frame_type in
  // info and leaves the other fields as the caller had them, which lets tests plant values there.
  int Encode(uint32_t type, std::vector<uint8_t>* out, _H264ENC_FRAME_INFO_* info,
             uint32_t size = 1 << 22) {
    // Three entries with the same planes, so that a call which takes more than one picture, as
    // with skip_count, still finds valid pointers.
    _H264ENC_PICTURE_ pics[3];
    for (auto& p : pics) p = {y.data(), u.data(), v.data()};
    // 64 guard bytes follow the size the encoder is told about; a changed 0xA5 there reveals a
    // write past the end.
    out->assign(size + 64, 0xA5);
    _H264ENC_PROCESS_PARAM_ proc{};
    proc.pictures = pics;
    proc.output = out->data();
    proc.output_size = size;
    proc.frame_info = info;
    info->frame_type = type;
    const int r = H264ENC_Encode(handle, &proc);
    last_length = proc.output_length;
    return r;
  }
  uint32_t last_length = 0;
};

// Checks which settings are refused and what happens to memory_size: a null config leaves it
// alone, while a config with a bad value sets it to 0.
TEST(H264EncApi, GetMemSizeChecksTheConfiguration) {
  _H264ENC_PARAM_ p{};
  p.width = 352;
  p.height = 288;
  p.memory_size = 77;
  EXPECT_EQ(H264ENC_GetMemSize(&p), H264ENC_ERR_PARAM);  // null config
  EXPECT_EQ(p.memory_size, 77u);
  EXPECT_EQ(H264ENC_GetMemSize(nullptr), H264ENC_ERR_PARAM);
  // Each case changes one aspect of a valid setup. Several come in pairs on either side of a
  // limit, such as frame rate 1.0 and 1.01, or quality floor 50 and 51.
  struct Case {
    const char* what;
    void (*change)(_H264ENC_PARAM_*, _H264ENC_CONFIG_*);
    bool ok;
  } cases[] = {
      {"bit rate 0", [](_H264ENC_PARAM_*, _H264ENC_CONFIG_* c) { c->bit_rate = 0; }, false},
      {"frame rate 1.0", [](_H264ENC_PARAM_*, _H264ENC_CONFIG_* c) { c->frame_rate = 1.0f; },
       false},
      {"frame rate 1.01", [](_H264ENC_PARAM_*, _H264ENC_CONFIG_* c) { c->frame_rate = 1.01f; },
       true},
      {"floor 0", [](_H264ENC_PARAM_*, _H264ENC_CONFIG_* c) { c->quality_floor = 0; }, false},
      {"floor 50", [](_H264ENC_PARAM_*, _H264ENC_CONFIG_* c) { c->quality_floor = 50; }, true},
      {"floor 51", [](_H264ENC_PARAM_*, _H264ENC_CONFIG_* c) { c->quality_floor = 51; }, false},
      {"width 0", [](_H264ENC_PARAM_* p, _H264ENC_CONFIG_*) { p->width = 0; }, false},
      {"odd height", [](_H264ENC_PARAM_* p, _H264ENC_CONFIG_*) { p->height = 287; }, true},
      {"odd height, fields",
       [](_H264ENC_PARAM_* p, _H264ENC_CONFIG_* c) { p->height = 287, c->field_coding = 1; },
       false},
      {"fields of 720 rows",
       [](_H264ENC_PARAM_* p, _H264ENC_CONFIG_* c) { p->height = 720, c->field_coding = 1; },
       false},
      {"fields of 576 rows",
       [](_H264ENC_PARAM_* p, _H264ENC_CONFIG_* c) { p->height = 576, c->field_coding = 1; }, true},
      {"extraction with skip",
       [](_H264ENC_PARAM_*, _H264ENC_CONFIG_* c) { c->extraction_mode = 1, c->skip_count = 1; },
       false},
      {"skip 3", [](_H264ENC_PARAM_*, _H264ENC_CONFIG_* c) { c->skip_count = 3; }, false},
      {"option 7", [](_H264ENC_PARAM_*, _H264ENC_CONFIG_* c) { c->me_option = 7; }, false},
      {"huge", [](_H264ENC_PARAM_* p, _H264ENC_CONFIG_*) { p->width = p->height = 60000; }, false},
  };
  for (const Case& k : cases) {
    _H264ENC_CONFIG_ cfg = Config();
    _H264ENC_PARAM_ q{};
    q.width = 352;
    q.height = 288;
    q.config = &cfg;
    // A value that is neither 0 nor a likely size, so that the reset to 0 on failure is visible.
    q.memory_size = 77;
    k.change(&q, &cfg);
    EXPECT_EQ(H264ENC_GetMemSize(&q), k.ok ? 1 : H264ENC_ERR_PARAM) << k.what;
    if (!k.ok) {
      EXPECT_EQ(q.memory_size, 0u) << k.what;
    }
  }
}

// A failed create must touch neither the handle nor the memory, so both start with recognisable
// values.
TEST(H264EncApi, CreateNeedsTheWholeBlock) {
  _H264ENC_CONFIG_ cfg = Config();
  _H264ENC_PARAM_ p{};
  p.width = 176;
  p.height = 144;
  p.config = &cfg;
  ASSERT_EQ(H264ENC_GetMemSize(&p), 1);
  std::vector<uint8_t> block(p.memory_size, 0x5A);
  void* handle = reinterpret_cast<void*>(0x1234);
  p.memory = block.data();
  const uint32_t full = p.memory_size;
  // Far too small for the encoder: the call has to fail before it writes to the block.
  p.memory_size = 300;
  EXPECT_EQ(H264ENC_Create(&p, &handle), H264ENC_ERR_MEMORY);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(block[0], 0x5A);
  // A null block is refused even when the stated size is sufficient.
  p.memory = nullptr;
  p.memory_size = full;
  EXPECT_EQ(H264ENC_Create(&p, &handle), H264ENC_ERR_MEMORY);
  p.memory = block.data();
  p.memory_size = full - 1;  // the alignment slack covers it
  EXPECT_EQ(H264ENC_Create(&p, &handle), 1);
  EXPECT_NE(handle, nullptr);
  // The handle must be aligned to 64 bytes although the vector's memory need not be; the slack in
  // the size pays for the shift.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(handle) & 63, 0u);
  EXPECT_EQ(H264ENC_GetVersion(), 0x10412385);
}

TEST(H264EncApi, FrameTypesAndSkipCounts) {
  Encoder e(176, 144, Config());
  e.Fill(0);
  std::vector<uint8_t> out;
  // These types are refused even as the first picture. The call still has to fill in its outputs:
  // output_length becomes 16 and the stale picture_count of 9 becomes 0.
  for (uint32_t type : {0x1002u, 0x1000u, 0x1006u}) {
    _H264ENC_FRAME_INFO_ info{};
    info.picture_count = 9;
    _H264ENC_PICTURE_ pics[1] = {{e.y.data(), e.u.data(), e.v.data()}};
    out.assign(1 << 16, 0);
    _H264ENC_PROCESS_PARAM_ proc{pics, out.data(), 1 << 16, 0, &info};
    info.frame_type = type;
    EXPECT_EQ(H264ENC_Encode(e.handle, &proc), H264ENC_ERR_PARAM);
    EXPECT_EQ(proc.output_length, 16u);
    EXPECT_EQ(info.picture_count, 0u);
  }
  _H264ENC_FRAME_INFO_ info{};
  // A 0x1003 picture needs a reference, so it fails until a 0x1001 picture has been coded.
  EXPECT_EQ(e.Encode(0x1003, &out, &info), H264ENC_ERR_PARAM);  // no I picture yet
  ASSERT_EQ(e.Encode(0x1001, &out, &info), 1);
  EXPECT_EQ(info.nal_count[0], 4u);  // delimiter, SPS, PPS, IDR slice
  EXPECT_EQ(info.total_bytes, e.last_length);
  // The unit lengths must add up to the total, so a caller can walk the output by them.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < info.nal_count[0]; ++i) sum += info.nal_length[0][i];
  EXPECT_EQ(sum, info.total_bytes);
  info = {};
  e.Fill(1);
  // 0x1004 takes two pictures and needs skip_count 1. This encoder has 0, so the call fails, yet
  // it still reports the 2 pictures.
  EXPECT_EQ(e.Encode(0x1004, &out, &info), H264ENC_ERR_PARAM);
  EXPECT_EQ(info.picture_count, 2u);
  ASSERT_EQ(e.Encode(0x1003, &out, &info), 1);
  EXPECT_EQ(info.nal_count[0], 2u);

  _H264ENC_CONFIG_ cfg = Config();
  cfg.skip_count = 1;
  Encoder s(176, 144, cfg);
  s.Fill(0);
  ASSERT_EQ(s.Encode(0x1001, &out, &info), 1);
  info = {};
  // Planted value: a frame coded without fields must fill entry 0 and leave entry 1 alone.
  info.nal_count[1] = 7;
  s.Fill(2);
  ASSERT_EQ(s.Encode(0x1004, &out, &info), 1);
  EXPECT_EQ(info.picture_count, 2u);
  EXPECT_EQ(info.nal_count[1], 7u);
  EXPECT_EQ(s.ctx()->poc, 2);
}

TEST(H264EncApi, FieldIFrameHasFiveUnits) {
  _H264ENC_CONFIG_ cfg = Config(1500);
  cfg.field_coding = 1;
  Encoder e(352, 576, cfg);
  e.Fill(0);
  std::vector<uint8_t> out;
  _H264ENC_FRAME_INFO_ info{};
  ASSERT_EQ(e.Encode(0x1001, &out, &info), 1);
  EXPECT_EQ(info.nal_count[0], 5u);
}

// A buffer that is too small makes Encode return 0, not an error code. The encoder must then stay
// inside the buffer, raise q and remain usable, with either entropy coder.
TEST(H264EncApi, OverflowWritesNothingPastTheEndAndRaisesQ) {
  for (uint32_t cabac : {0u, 1u}) {
    _H264ENC_CONFIG_ cfg = Config(2000);
    cfg.cabac = cabac;
    Encoder e(176, 144, cfg);
    std::vector<uint8_t> out;
    _H264ENC_FRAME_INFO_ info{};
    e.Fill(0);
    ASSERT_EQ(e.Encode(0x1001, &out, &info), 1);
    // The sizes run from no room at all to a buffer that holds part of the picture, so the
    // overflow happens at different stages of writing.
    for (uint32_t size : {0u, 1u, 5u, 40u, 300u, 1000u}) {
      const int q0 = e.ctx()->rc.q;
      e.Fill(static_cast<int>(size) + 3);
      EXPECT_EQ(e.Encode(0x1003, &out, &info, size), 0) << size;
      for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << size << " at " << i;
      // q must rise by 3 or end at the maximum: with q_max 38, a q of 30 must reach at least 33
      // and one of 36 must reach 38.
      EXPECT_GE(e.ctx()->rc.q, q0 < e.ctx()->rc.q_max - 3 ? q0 + 3 : e.ctx()->rc.q_max);
      EXPECT_LE(e.ctx()->rc.q, e.ctx()->rc.q_max);
    }
    // With enough room the next picture must succeed, which shows that the overflows left the
    // encoder's state intact.
    EXPECT_EQ(e.Encode(0x1003, &out, &info), 1);
  }
}

TEST(H264EncApi, StaticPicturesAreAllSkipped) {
  for (uint32_t cabac : {0u, 1u}) {
    _H264ENC_CONFIG_ cfg = Config();
    cfg.cabac = cabac;
    Encoder e(176, 144, cfg);
    std::vector<uint8_t> out;
    _H264ENC_FRAME_INFO_ info{};
    e.Fill(0);
    ASSERT_EQ(e.Encode(0x1001, &out, &info), 1);
    // The same picture again: its reconstruction, so nothing is left to code.
    _H264ENC_PICTURE_ rec = {e.y.data(), e.u.data(), e.v.data()};
    ASSERT_EQ(H264ENC_GetRecon(e.handle, &rec), 1);
    ASSERT_EQ(e.Encode(0x1003, &out, &info), 1);
    // 176x144 has 11 * 9 = 99 macroblocks.
    for (int i = 0; i < 99; ++i) EXPECT_EQ(e.ctx()->mbs[i].type, kMbSkip) << i;
    // Unit 1 is the slice, after the delimiter. With nothing but skips it has to stay below 30
    // bytes.
    EXPECT_LT(info.nal_length[0][1], 30u);
  }
}

TEST(H264EncRateControl, InitialQuantiserAndLimits) {
  // q0 is the value RateCtlInit returns. The comment's 0.202 is 512000 / (352 * 288 * 25) bits per
  // pixel; the second and fourth rows both come to about 0.04 and so share their results.
  struct Case {
    int w, h;
    uint32_t kbps;
    uint32_t mode, floor;
    int q0, q_max;
    float min_buffer;
  } cases[] = {
      {352, 288, 512, 0, 1, 14, 38, 8},  // bpp 0.202: base 16
      {352, 288, 100, 1, 1, 18, 31, 4},  // bpp <= 5/99
      {352, 288, 512, 0, 20, 18, 38, 8},
      {1920, 1080, 2048, 1, 1, 18, 31, 4},
  };
  for (const Case& k : cases) {
    _H264ENC_CONFIG_ cfg = Config(k.kbps);
    cfg.rc_mode = k.mode;
    cfg.quality_floor = k.floor;
    cfg.rate_window = 1;
    _H264ENC_PARAM_ p{};
    p.width = static_cast<uint32_t>(k.w);
    p.height = static_cast<uint32_t>(k.h);
    p.config = &cfg;
    RateCtl rc{};
    EXPECT_EQ(RateCtlInit(&rc, &p), k.q0) << k.w << " " << k.kbps;
    EXPECT_EQ(rc.q_max, k.q_max);
    EXPECT_GE(rc.buffer, k.min_buffer);
    // Init may return less than the floor, 18 against 20 here. The floor applies to what
    // RateCtlGetQ returns, and pictures of just 100 bytes give the control a strong reason to go
    // lower.
    if (k.floor == 20)
      for (int i = 0; i < 20; ++i) {
        EXPECT_GE(RateCtlGetQ(&rc, i % 5 ? kSliceP : kSliceI), 20);
        RateCtlUpdate(&rc, 100, i % 5 ? kSliceP : kSliceI);
      }
  }
}

TEST(H264EncRateControl, ModeOneCodesICoarserAndCapsQ) {
  _H264ENC_CONFIG_ cfg = Config(64);
  cfg.rc_mode = 1;
  _H264ENC_PARAM_ p = Cif(&cfg);
  RateCtl rc{};
  RateCtlInit(&rc, &p);
  for (int i = 0; i < 60; ++i) {
    RateCtl probe = rc;
    const int qp = RateCtlGetQ(&probe, kSliceP);
    RateCtl probe_i = rc;
    const int qi = RateCtlGetQ(&probe_i, kSliceI);
    EXPECT_LE(qi, 30);
    EXPECT_LE(qp, 36);
    if (qp < 30) {
      EXPECT_EQ(qi, qp + 1);
    }
    RateCtlGetQ(&rc, kSliceP);
    RateCtlUpdate(&rc, 20000, kSliceP);  // far over budget
  }
}

TEST(H264EncRateControl, LargeIPicturesAreSpreadOverTheGop) {
  _H264ENC_CONFIG_ cfg = Config(512);
  _H264ENC_PARAM_ p = Cif(&cfg);
  RateCtl rc{};
  RateCtlInit(&rc, &p);
  const float before = rc.fullness;
  const int32_t bytes = static_cast<int32_t>(5 * rc.bytes_per_frame);
  RateCtlUpdate(&rc, bytes, kSliceI);
  // The cast comes before the division, so 24 divides an integer. With a budget of 2560 bytes the
  // picture has 12800, the excess is 12800 - 3200 = 9600 and the share is 400.
  EXPECT_EQ(rc.i_excess, static_cast<int32_t>(bytes - 1.25f * rc.bytes_per_frame) / 24);
  // Fullness is measured in seconds: it gains one frame time and loses the time that 1.25 budgets
  // take at the byte rate.
  EXPECT_NEAR(rc.fullness, before + rc.frame_time - 1.25f * rc.bytes_per_frame / rc.byte_rate,
              1e-5);
  // With a GOP of one picture there are no later pictures to carry the excess, so it must be 0. p
  // points at cfg, so the new length reaches the second RateCtlInit.
  cfg.gop_length = 1;
  RateCtlInit(&rc, &p);
  RateCtlUpdate(&rc, bytes, kSliceI);
  EXPECT_EQ(rc.i_excess, 0);
}

TEST(H264EncRateControl, OverflowsRaiseQByAtLeastThree) {
  _H264ENC_CONFIG_ cfg = Config(4000);
  _H264ENC_PARAM_ p = Cif(&cfg);
  RateCtl rc{};
  RateCtlInit(&rc, &p);
  // Starts low so that three raises in a row have room before the maximum.
  rc.q = 10;
  for (int i = 0; i < 3; ++i) {
    const int before = rc.q;
    RateCtlReset(&rc);
    EXPECT_GE(rc.q, before + 3 < rc.q_max ? before + 3 : rc.q_max);
    EXPECT_LE(rc.q, rc.q_max);
  }
}

TEST(H264EncStream, LevelTable) {
  // Level 1b shows up as level 11 with constraint_set3 set, which is what 176x144 at 100 kbit/s
  // needs; 60 kbit/s fits level 10. Heights 1080 and 1088 both make 68 macroblock rows and must
  // give the same level.
  struct Case {
    int w, h;
    float fps;
    uint32_t rate;
    int level, cs3;
  } cases[] = {
      {352, 288, 25, 512000, 13, 0},    {176, 144, 10, 100000, 11, 1},
      {176, 144, 10, 60000, 10, 0},     {1280, 720, 25, 2000000, 31, 0},
      {1920, 1080, 25, 4000000, 41, 0}, {1920, 1088, 25, 4000000, 41, 0},
      {2560, 1440, 25, 8000000, 51, 0},
  };
  for (const Case& k : cases) {
    // A zeroed context with size and config is enough for SetProfileLevel, so no encoder is
    // created.
    Context c{};
    c.width = k.w;
    c.height = k.h;
    c.config = Config();
    c.config.frame_rate = k.fps;
    c.config.bit_rate = k.rate;
    SetProfileLevel(&c);
    EXPECT_EQ(c.level_idc, k.level) << k.w << "x" << k.h;
    EXPECT_EQ(c.constraint_set3, k.cs3) << k.w << "x" << k.h;
    EXPECT_EQ(c.profile_idc, 66);
  }
}

TEST(H264EncStream, EmulationPreventionInsertsThree) {
  Encoder e(176, 144, Config());
  Context* c = e.ctx();
  std::vector<uint8_t> out(64, 0xEE);
  // Points the encoder's bit writer at a small local buffer, so that the exact bytes of one unit
  // can be compared.
  BwReset(&c->bw, out.data(), 64, 0);
  c->nal_count = 0;
  c->total = 0;
  BeginNal(c, 0, 12);
  BwPut(&c->bw, 0, 24);  // three zero bytes, then 0x01 0x00 0x00 0x02
  BwPut(&c->bw, 0x01000002, 32);
  EndNal(c, false);
  // Start code, header byte 12, then the payload 00 00 00 01 00 00 02. After two zero bytes a
  // value of 3 or less gets a 03 in front, which happens before the third 00 and before the 02.
  // The zero count starts again after each 03, so the 01 needs none.
  const std::vector<uint8_t> want = {0, 0, 0, 1, 0x0C, 0, 0, 3, 0, 1, 0, 0, 3, 2};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + want.size()), want);
  EXPECT_EQ(c->bw.pos, want.size());
}

class H264EncKernels : public ::testing::TestWithParam<int> {};

// Level 1: the SSE4.1 set alone; level 2: with AVX2 over it.
TEST_P(H264EncKernels, PlainAndVectorKernelsAgree) {
  Kernels plain{}, fast{};
  InitPlainKernels(&plain);
  // The second table starts with the plain kernels as well, so entries the vector set doesn't
  // replace are compared with themselves and pass.
  InitPlainKernels(&fast);
  // The test is also skipped when QV_KERNELS is set to plain.
  if (!InitX86Kernels(&fast, GetParam())) GTEST_SKIP() << "no vector kernels on this CPU";
  std::vector<uint8_t> a(64 * 64), b(64 * 64);
  // The fixed seed gives the same data in each run, so a failure can be repeated.
  uint32_t s = 1;
  // Takes the top byte, since the low bits of such a generator repeat after short periods.
  auto rnd = [&] { return s = s * 1664525 + 1013904223, static_cast<uint8_t>(s >> 24); };
  for (int round = 0; round < 50; ++round) {
    for (auto& x : a) x = rnd();
    // Odd rounds use independent noise. Even rounds use a plus 0..7, giving the small differences
    // a good prediction would leave, except where the byte wraps.
    for (auto& x : b) x = round & 1 ? rnd() : static_cast<uint8_t>(a[&x - b.data()] + (rnd() & 7));
    // Starting at row and column 20 leaves the margin that the interpolation filters read on each
    // side.
    const uint8_t* ra = a.data() + 20 * 64 + 20;
    const uint8_t* rb = b.data() + 20 * 64 + 20;
    EXPECT_EQ(plain.sad16x16(ra, 64, rb, 64), fast.sad16x16(ra, 64, rb, 64));
    int p4[4], f4[4];
    plain.sad16x16_x4(ra, 64, rb, 64, p4);
    fast.sad16x16_x4(ra, 64, rb, 64, f4);
    EXPECT_EQ(std::vector<int>(p4, p4 + 4), std::vector<int>(f4, f4 + 4));
    EXPECT_EQ(plain.avg_sad16x16(ra, 64, rb, 64, rb + 1, 64),
              fast.avg_sad16x16(ra, 64, rb, 64, rb + 1, 64));
    uint8_t hp[16 * 32], hf[16 * 32], vp[17 * 16], vf[17 * 16];
    plain.half_hor(rb, 64, hp);
    fast.half_hor(rb, 64, hf);
    // Rows are 32 bytes apart but hold 17 results; the rest is not compared because nothing
    // defines it.
    for (int y = 0; y < 16; ++y) ASSERT_EQ(std::memcmp(hp + 32 * y, hf + 32 * y, 17), 0);
    plain.half_ver(rb, 64, vp);
    fast.half_ver(rb, 64, vf);
    ASSERT_EQ(std::memcmp(vp, vf, sizeof vp), 0);
    // The low two bits are the horizontal and the high two bits the vertical quarter offset, so
    // the 16 positions are covered.
    for (int f = 0; f < 16; ++f) {
      uint8_t mp[256], mf[256];
      plain.luma_mc(rb, 64, f & 3, f >> 2, mp, 16);
      fast.luma_mc(rb, 64, f & 3, f >> 2, mf, 16);
      ASSERT_EQ(std::memcmp(mp, mf, 256), 0) << f;
    }
    int16_t dp[16][16], df[16][16];
    plain.sub_dct16x16(ra, 64, rb, 64, dp);
    fast.sub_dct16x16(ra, 64, rb, 64, df);
    ASSERT_EQ(std::memcmp(dp, df, sizeof dp), 0);
    int16_t qp[16], qf[16];
    // Quantisation works in place, so each version gets its own copy of the same transformed
    // block.
    std::memcpy(qp, dp[3], 32);
    std::memcpy(qf, dp[3], 32);
    EXPECT_EQ(plain.quant4x4(qp, kQuantCoef[round % 6], (1 << 17) / 6, 17),
              fast.quant4x4(qf, kQuantCoef[round % 6], (1 << 17) / 6, 17));
    ASSERT_EQ(std::memcmp(qp, qf, 32), 0);
    std::vector<uint8_t> ep = a, ef = a;
    // Mixes the cases: a limit of 0 to 2 that varies by round, a group of lines switched off by
    // -1, and two larger limits.
    const int8_t tc0[4] = {static_cast<int8_t>(round % 3), -1, 2, 5};
    // The calls build on each other: each filter works on what the previous one left, first across
    // a vertical edge and then a horizontal one. A difference anywhere shows in the final
    // comparison.
    plain.deblock_luma(ep.data() + 32 * 64 + 32, 1, 64, 40, 12, tc0);
    fast.deblock_luma(ef.data() + 32 * 64 + 32, 1, 64, 40, 12, tc0);
    plain.deblock_luma(ep.data() + 32 * 64 + 32, 64, 1, 40, 12, tc0);
    fast.deblock_luma(ef.data() + 32 * 64 + 32, 64, 1, 40, 12, tc0);
    plain.deblock_luma_intra(ep.data() + 16 * 64 + 16, 1, 64, 60, 18);
    fast.deblock_luma_intra(ef.data() + 16 * 64 + 16, 1, 64, 60, 18);
    plain.deblock_luma_intra(ep.data() + 16 * 64 + 16, 64, 1, 60, 18);
    fast.deblock_luma_intra(ef.data() + 16 * 64 + 16, 64, 1, 60, 18);
    ASSERT_EQ(ep, ef);
    int16_t cp[4][16], cf[4][16];
    plain.sub_dct8x8(ra, 64, rb, 64, cp);
    fast.sub_dct8x8(ra, 64, rb, 64, cf);
    ASSERT_EQ(std::memcmp(cp, cf, sizeof cp), 0);
    uint8_t op[64], of[64];
    // The horizontal eighth changes each round and the vertical one after eight rounds, so 50
    // rounds reach vertical offsets 0 to 6.
    plain.chroma_mc(rb, 64, round & 7, (round / 8) & 7, op, 8);
    fast.chroma_mc(rb, 64, round & 7, (round / 8) & 7, of, 8);
    ASSERT_EQ(std::memcmp(op, of, 64), 0);
  }
}

// On a CPU without AVX2, level 2 tests the SSE4.1 set again and is not skipped.
INSTANTIATE_TEST_SUITE_P(Sets, H264EncKernels, ::testing::Values(1, 2));

TEST(H264EncKernelEdges, ZeroResidualAndSaturation) {
  Kernels k{};
  InitPlainKernels(&k);
  Kernels f = k;
  const bool vec = InitX86Kernels(&f);
  for (const Kernels* kk : {&k, &f}) {
    // Without vector kernels f is just a copy of the plain table, so the second pass would repeat
    // the first.
    if (kk == &f && !vec) break;
    // Source and prediction are the same buffer, so the residual and with it each coefficient must
    // be 0.
    std::vector<uint8_t> src(256, 77);
    int16_t out[16][16];
    kk->sub_dct16x16(src.data(), 16, src.data(), 16, out);
    for (auto& blk : out)
      for (int16_t c : blk) ASSERT_EQ(c, 0);
    uint8_t high[16], low[16];
    std::memset(high, 250, 16);
    std::memset(low, 3, 16);
    // The lone first coefficient of 64 * 40 adds (2560 + 32) >> 6 = 40 to each sample. 250 + 40
    // must stop at 255, and 3 - 40 in the second block at 0.
    int16_t up[16] = {64 * 40};  // a flat +40 block
    kk->idct4x4_add(high, 4, up);
    int16_t down[16] = {-64 * 40};
    kk->idct4x4_add(low, 4, down);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(high[i], 255);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(low[i], 0);
  }
}

}  // namespace
}  // namespace h264enc
