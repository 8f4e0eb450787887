// The CABAC engine's portable decision against the x86-64 one (the form the
// decoder takes there): the select step over random and border operands,
// then both engines in step over random bins from random context states,
// bin by bin equal to each other and to what the encoder wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "cabac_engine.h"
#include "h264_cabac_encoder.h"

namespace qv::h264test {
namespace {

TEST(H264DecCabacEngine, PortableSelectEqualsTheDecodersOverRandomOperands) {
  std::mt19937_64 rng(11);
  for (int n = 0; n < 200000; ++n) {
    const uint64_t scaled = rng() >> (rng() % 64);
    uint64_t value = rng() >> (rng() % 64);
    // Borders of the borrow: equal, one below, one above.
    if (n % 4 == 1) value = scaled + (rng() % 3) - 1;
    const uint32_t rlps = static_cast<uint32_t>(rng());
    const uint32_t r0 = static_cast<uint32_t>(rng());
    const size_t idx0 = rng() % 256;
    uint64_t value_a = value, value_b = value;
    uint32_t r_a = r0, r_b = r0;
    size_t idx_a = idx0, idx_b = idx0;
    CabacSelect<kCabacAsmDecision>(value_a, scaled, rlps, r_a, idx_a);
    CabacSelect<false>(value_b, scaled, rlps, r_b, idx_b);
    ASSERT_EQ(value_a, value_b) << value << " " << scaled;
    ASSERT_EQ(r_a, r_b) << value << " " << scaled;
    ASSERT_EQ(idx_a, idx_b) << value << " " << scaled << " " << idx0;
    // What both must give: an LPS unless the subtraction borrows.
    const bool lps = value >= scaled;
    ASSERT_EQ(value_b, lps ? value - scaled : value);
    ASSERT_EQ(r_b, lps ? rlps : r0);
    ASSERT_EQ(idx_b, lps ? (idx0 ^ 0xFF) : idx0);
  }
}

struct Bin {
  enum Kind { kDecision, kBypass, kTerminate } kind;
  int ctx, value;
};

// Engine of form kAsm over `bytes`, with its own copy of the states.
template <bool kAsm>
struct Reader {
  std::unique_ptr<H264D_CABAC_CTX> c{new H264D_CABAC_CTX()};
  CabacEngine<kAsm> e;

  Reader(const std::vector<uint8_t>& bytes, const uint8_t* states)
      : e((Init(c.get(), bytes, states), c.get())) {}
  static void Init(H264D_CABAC_CTX* c, const std::vector<uint8_t>& bytes, const uint8_t* states) {
    H264D_CABAC_init_decoder(c, bytes.data(), static_cast<int32_t>(bytes.size()));
    std::memcpy(c->states, states, kCabacContexts);
  }
  int Read(const Bin& b) {
    switch (b.kind) {
      case Bin::kDecision:
        return e.Decision(&c->states[b.ctx]);
      case Bin::kBypass:
        return e.Bypass();
      case Bin::kTerminate:
        return e.Terminate();
    }
    return -1;
  }
};

// Decisions on a few contexts at skewed and even odds, bypass bins and
// terminate bins of 0, so that every renormalisation shift, both outcomes
// of each state, MPS switches and refills up to the slice end are met.
TEST(H264DecCabacEngine, PortableEngineReadsTheSameBinsAsTheDecoders) {
  std::mt19937 rng(5);
  for (int run = 0; run < 24; ++run) {
    uint8_t states[1024] = {};
    for (int i = 0; i < kCabacContexts; ++i) states[i] = static_cast<uint8_t>(rng() % 126);
    const double odds = std::vector<double>{0.5, 0.97, 0.03, 0.8}[run % 4];
    std::bernoulli_distribution one(odds);
    CabacEncoder enc(states);
    std::vector<Bin> bins;
    for (int n = 0; n < 5000; ++n) {
      const int kind = rng() % 16;
      Bin b{kind < 13 ? Bin::kDecision : (kind < 15 ? Bin::kBypass : Bin::kTerminate),
            static_cast<int>(rng() % 8) * 57, one(rng) ? 1 : 0};
      if (b.kind == Bin::kDecision) enc.Decision(b.ctx, b.value);
      if (b.kind == Bin::kBypass) enc.Bypass(b.value);
      if (b.kind == Bin::kTerminate) enc.Terminate(b.value = 0);
      bins.push_back(b);
    }
    enc.Terminate(1);
    bins.push_back({Bin::kTerminate, 0, 1});
    const std::vector<uint8_t> bytes = enc.Bytes();
    Reader<kCabacAsmDecision> native(bytes, states);
    Reader<false> portable(bytes, states);
    for (size_t n = 0; n < bins.size(); ++n) {
      const Bin& b = bins[n];
      ASSERT_EQ(native.Read(b), b.value) << "run " << run << " bin " << n;
      ASSERT_EQ(portable.Read(b), b.value) << "run " << run << " bin " << n;
      ASSERT_EQ(portable.c->states[b.ctx], native.c->states[b.ctx])
          << "run " << run << " bin " << n;
      ASSERT_EQ(portable.e.value, native.e.value) << "run " << run << " bin " << n;
      ASSERT_EQ(portable.e.range, native.e.range) << "run " << run << " bin " << n;
      ASSERT_EQ(portable.e.bits, native.e.bits) << "run " << run << " bin " << n;
      ASSERT_EQ(portable.e.ptr, native.e.ptr) << "run " << run << " bin " << n;
    }
  }
}

}  // namespace
}  // namespace qv::h264test
