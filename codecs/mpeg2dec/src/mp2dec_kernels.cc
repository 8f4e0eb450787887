// Plain kernels. The IDCT is the reference decoders' one (mpeg_idct.h).
#include "mp2dec_kernels.h"

#include <atomic>

#include "mpeg_idct.h"

namespace mp2dec {
namespace {

// Intra blocks are coded around mid-grey.
void IdctPutC(int16_t* b, uint8_t* dst, ptrdiff_t stride) { mpeg_idct::IdctPut(b, dst, stride, 128); }

// Half-sample prediction: Fx/Fy select the interpolation, kAvg averages with dst.
template <int W, int Fx, int Fy, bool kAvg>
void PredC(uint8_t* d, ptrdiff_t ds, const uint8_t* s, ptrdiff_t ss, int h) {
  for (int y = 0; y < h; ++y, d += ds, s += ss) {
    for (int x = 0; x < W; ++x) {
      int p;
      if (Fx && Fy) {
        // The +2 rounds the four-sample mean to nearest: 1, 2, 2, 2 gives 9 >> 2 = 2. This reads
        // one column and one row beyond the block, which the caller's bounds test must allow for.
        p = (s[x] + s[x + 1] + s[x + ss] + s[x + ss + 1] + 2) >> 2;
      } else if (Fx) {
        p = (s[x] + s[x + 1] + 1) >> 1;
      } else if (Fy) {
        p = (s[x] + s[x + ss] + 1) >> 1;
      } else {
        p = s[x];
      }
      // Averaging rounds up after the interpolation has already rounded: d 10 and p 13 give 12.
      d[x] = kAvg ? uint8_t((d[x] + p + 1) >> 1) : uint8_t(p);
    }
  }
}

template <bool kAvg, int W>
void FillPred(PredFn* t) {
  t[0] = PredC<W, 0, 0, kAvg>;
  t[1] = PredC<W, 1, 0, kAvg>;
  t[2] = PredC<W, 0, 1, kAvg>;
  t[3] = PredC<W, 1, 1, kAvg>;
}

Kernels MakePlain() {
  Kernels k{};
  k.idct_put = IdctPutC;
  k.idct_add = mpeg_idct::IdctAdd;
  FillPred<false, 16>(k.pred[0][0]);
  FillPred<false, 8>(k.pred[0][1]);
  FillPred<true, 16>(k.pred[1][0]);
  FillPred<true, 8>(k.pred[1][1]);
  return k;
}

const Kernels g_plain = MakePlain();
// Starts as the plain table, so an entry the x86 filler left alone would still be callable.
Kernels g_vector = MakePlain();
std::atomic<const Kernels*> g_active{&g_plain};

}  // namespace

const Kernels& PlainKernels() { return g_plain; }
const Kernels& ActiveKernels() { return *g_active.load(std::memory_order_acquire); }

void InstallKernels(bool plain) {
#if defined(QV_MP2DEC_X86)
  // The function-local static fills g_vector just once, before the release store below can publish
  // it; the acquire load in ActiveKernels pairs with that store.
  static const bool have_vector = FillX86Kernels(&g_vector);
  g_active.store(!plain && have_vector ? &g_vector : &g_plain, std::memory_order_release);
#else
  (void)plain;
  g_active.store(&g_plain, std::memory_order_release);
#endif
}

}  // namespace mp2dec
