// Plain kernels: inverse DCT (the reference decoders' one, mpeg_idct.h),
// intra dequantisation, block copies and the half-sample interpolation of
// ISO/IEC 14496-2 with its rounding control; and the process-wide table.
#include "mp4dec_kernels.h"

#include <cstring>
#include <mutex>

#include "mpeg_idct.h"

namespace mp4dec {
namespace {

// Supplies the plain C++ dequantisation, inverse DCT, copy and half-sample prediction kernels, and
// installs either them or their vector replacements in global function pointers. A prediction
// enters through a switch function, which positions the block from its vector, picks one of four
// cases by the vector's low bits and ends in the Halfpel template or a copy. The 16x16 functions
// and the full-sample 8x8 cases call back through the global pointers, so a plain outer function
// may run a vector inner one. MP4DEC_x86_simd_switch builds a whole KernelTable and copies it into
// the pointers once per process; until then they hold the plain kernels.
inline int16_t Clip2048(int32_t v) { return int16_t(v < -2048 ? -2048 : (v > 2047 ? 2047 : v)); }

}  // namespace

void MP4DEC_idct_intra_c(int16_t* blocks, uint8_t* const* dst, const int32_t* stride,
                         int32_t count) {
  for (int32_t i = 0; i < count; ++i) mpeg_idct::IdctPut(blocks + 64 * i, dst[i], stride[i], 0);
}

void MP4DEC_idct_inter_c(int16_t* blocks, uint8_t* const* dst, const int32_t* stride,
                         int32_t count) {
  // The residual is added to what dst[i] already holds, so the prediction must be written there
  // before this call.
  for (int32_t i = 0; i < count; ++i) mpeg_idct::IdctAdd(blocks + 64 * i, dst[i], stride[i]);
}

void IdctReference(int16_t* block) { mpeg_idct::Idct(block); }

void MP4DEC_dequant_h263_intra_MB_c(int16_t* blocks, int32_t quant, int32_t dc_scaler_luma,
                                    int32_t dc_scaler_chroma) {
  // The magnitude becomes quant * (2 * level + 1), less 1 when quant is even. With quant 5, level
  // 3 gives 3 * 10 + 5 = 35; with quant 4 it gives 3 * 8 + 3 = 27.
  const int32_t mul = 2 * quant, add = (quant & 1) ? quant : quant - 1;
  for (int b = 0; b < 6; ++b) {
    int16_t* c = blocks + 64 * b;
    // DC uses its own scaler instead of quant. Blocks 0 to 3 are luma, 4 and 5 chroma.
    c[0] = Clip2048(c[0] * (b < 4 ? dc_scaler_luma : dc_scaler_chroma));
    for (int i = 1; i < 64; ++i) {
      const int32_t l = c[i];
      // A zero level has to stay zero, so neither branch takes it; the add term would otherwise
      // turn it into a coefficient.
      if (l > 0) {
        c[i] = Clip2048(l * mul + add);
      } else if (l < 0) {
        c[i] = Clip2048(l * mul - add);
      }
    }
  }
}

void MP4DEC_dequant_mpeg_intra_MB_c(int16_t* blocks, int32_t quant, int32_t dc_scaler_luma,
                                    int32_t dc_scaler_chroma, const int16_t* matrix) {
  for (int b = 0; b < 6; ++b) {
    int16_t* c = blocks + 64 * b;
    c[0] = Clip2048(c[0] * (b < 4 ? dc_scaler_luma : dc_scaler_chroma));
    // Starts at 1 because DC is done, so matrix[0] is never read. Level and matrix share the
    // index, so both must be in the same order.
    for (int i = 1; i < 64; ++i) {
      const int32_t l = c[i];
      if (l > 0) {
        c[i] = Clip2048((l * quant * matrix[i]) >> 3);
      } else if (l < 0) {
        // Shifts the magnitude and then negates, so that both signs round toward zero. Level 3
        // with quant 5 and a matrix entry of 17 gives 255 >> 3 = 31, and level -3 gives -31;
        // shifting -255 directly would give -32.
        c[i] = Clip2048(-((-l * quant * matrix[i]) >> 3));
      }
    }
  }
}

namespace {

template <int H>
void Copy8(uint8_t* dst, const uint8_t* src, int32_t stride) {
  for (int y = 0; y < H; ++y) std::memcpy(dst + y * stride, src + y * stride, 8);
}

// Half-sample interpolation of an 8-wide block of H rows: Fx and Fy select
// the case; kAdd averages the prediction into what dst holds.
template <int H, int Fx, int Fy, bool kAdd>
void Halfpel(uint8_t* dst, const uint8_t* src, int32_t stride, int32_t r) {
  // Source and destination share one stride. The source must be readable one column past the block
  // when Fx is set and one row past it when Fy is set.
  for (int y = 0; y < H; ++y, dst += stride, src += stride) {
    for (int x = 0; x < 8; ++x) {
      const int a = src[x];
      // Fx, Fy and kAdd are template constants, so each instance keeps just its own case; only r
      // is tested at run time.
      if (Fx && Fy) {
        const int sum = a + src[x + 1] + src[x + stride] + src[x + stride + 1];
        if (!kAdd) {
          // r lowers the rounding term: a sum of 10 gives 12 >> 2 = 3 with r 0 and 11 >> 2 = 2
          // with r 1.
          dst[x] = uint8_t((sum + 2 - r) >> 2);
        } else if (r) {
          // With r set, both the interpolation and the average round lower. For dst 4 and sum 10
          // this gives (4 + 2) >> 1 = 3, where the r 0 branch gives (4 + 3 + 1) >> 1 = 4.
          dst[x] = uint8_t((dst[x] + ((sum + 1) >> 2)) >> 1);
        } else {
          dst[x] = uint8_t((dst[x] + ((sum + 2) >> 2) + 1) >> 1);
        }
      } else if (Fx || Fy) {
        // The second sample is the right neighbour for Fx and the one below for Fy. Samples 3 and
        // 4 give 4 with r 0 and 3 with r 1.
        const int p = (a + src[x + (Fx ? 1 : stride)] + 1 - r) >> 1;
        // Here r acts only inside p; the average with dst rounds up for either value.
        dst[x] = uint8_t(kAdd ? (dst[x] + p + 1) >> 1 : p);
      } else {
        // A full-sample put is a plain copy and ignores r; when adding, r decides how the average
        // itself rounds.
        dst[x] = uint8_t(kAdd ? (dst[x] + a + 1 - r) >> 1 : a);
      }
    }
  }
}

}  // namespace

void MP4DEC_transfer8x8_copy_c(uint8_t* dst, const uint8_t* src, int32_t stride) {
  Copy8<8>(dst, src, stride);
}
void MP4DEC_transfer8x4_copy_c(uint8_t* dst, const uint8_t* src, int32_t stride) {
  Copy8<4>(dst, src, stride);
}
// The template arguments here and below are rows, horizontal half, vertical half, and whether to
// average into dst.
void MP4DEC_interpolate8x8_halfpel_h_c(uint8_t* d, const uint8_t* s, int32_t st, int32_t r) {
  Halfpel<8, 1, 0, false>(d, s, st, r);
}
void MP4DEC_interpolate8x8_halfpel_v_c(uint8_t* d, const uint8_t* s, int32_t st, int32_t r) {
  Halfpel<8, 0, 1, false>(d, s, st, r);
}
void MP4DEC_interpolate8x8_halfpel_hv_c(uint8_t* d, const uint8_t* s, int32_t st, int32_t r) {
  Halfpel<8, 1, 1, false>(d, s, st, r);
}
void MP4DEC_interpolate8x4_halfpel_h_c(uint8_t* d, const uint8_t* s, int32_t st, int32_t r) {
  Halfpel<4, 1, 0, false>(d, s, st, r);
}
void MP4DEC_interpolate8x4_halfpel_v_c(uint8_t* d, const uint8_t* s, int32_t st, int32_t r) {
  Halfpel<4, 0, 1, false>(d, s, st, r);
}
void MP4DEC_interpolate8x4_halfpel_hv_c(uint8_t* d, const uint8_t* s, int32_t st, int32_t r) {
  Halfpel<4, 1, 1, false>(d, s, st, r);
}
void MP4DEC_interpolate8x8_halfpel_add_c(uint8_t* d, const uint8_t* s, int32_t st, int32_t r) {
  Halfpel<8, 0, 0, true>(d, s, st, r);
}
void MP4DEC_interpolate8x8_halfpel_h_add_c(uint8_t* d, const uint8_t* s, int32_t st, int32_t r) {
  Halfpel<8, 1, 0, true>(d, s, st, r);
}
void MP4DEC_interpolate8x8_halfpel_v_add_c(uint8_t* d, const uint8_t* s, int32_t st, int32_t r) {
  Halfpel<8, 0, 1, true>(d, s, st, r);
}
void MP4DEC_interpolate8x8_halfpel_hv_add_c(uint8_t* d, const uint8_t* s, int32_t st, int32_t r) {
  Halfpel<8, 1, 1, true>(d, s, st, r);
}

namespace {

// The four half-sample cases of a block, by (dx AND 1) x 2 + (dy AND 1):
// full sample, vertical, horizontal, both.
void Copy8x8(uint8_t* d, const uint8_t* s, int32_t stride, int32_t) {
  // Goes through the global pointer, so an installed vector copy is used. The unnamed rounding
  // argument only makes the signature fit HalfpelFn.
  MP4DEC_transfer8x8_copy(d, s, stride);
}
void Copy8x4(uint8_t* d, const uint8_t* s, int32_t stride, int32_t) {
  // The table has no 8x4 copy entry, so this calls the plain one directly.
  MP4DEC_transfer8x4_copy_c(d, s, stride);
}
void AddFull8x8(uint8_t* d, const uint8_t* s, int32_t stride, int32_t r) {
  MP4DEC_interpolate8x8_halfpel_add(d, s, stride, r);
}
// The order must match the index computed in Case: 1 is vertical and 2 is horizontal.
constexpr HalfpelFn kPut8x8[4] = {Copy8x8, MP4DEC_interpolate8x8_halfpel_v_c,
                                  MP4DEC_interpolate8x8_halfpel_h_c,
                                  MP4DEC_interpolate8x8_halfpel_hv_c};
constexpr HalfpelFn kAdd8x8[4] = {AddFull8x8, MP4DEC_interpolate8x8_halfpel_v_add_c,
                                  MP4DEC_interpolate8x8_halfpel_h_add_c,
                                  MP4DEC_interpolate8x8_halfpel_hv_add_c};
constexpr HalfpelFn kPut8x4[4] = {Copy8x4, MP4DEC_interpolate8x4_halfpel_v_c,
                                  MP4DEC_interpolate8x4_halfpel_h_c,
                                  MP4DEC_interpolate8x4_halfpel_hv_c};

inline void Case(const HalfpelFn (&cases)[4], uint8_t* dst, const uint8_t* src, int32_t dx,
                 int32_t dy, int32_t stride, int32_t r) {
  // The AND also yields the half-sample bit of negative vectors: dx -3 and dy 2 give index 2, the
  // horizontal case.
  cases[(dx & 1) * 2 + (dy & 1)](dst, src, stride, r);
}

// The block at (x, y) of a plane displaced by (dx, dy) half samples.
inline void Block(const HalfpelFn (&cases)[4], uint8_t* dst_plane, const uint8_t* src_plane,
                  int32_t x, int32_t y, int32_t dx, int32_t dy, int32_t stride, int32_t r) {
  // The shift rounds down, which pairs with the low bit: dx -3 moves by -2 whole samples and the
  // half-sample case adds a half, giving -1.5. Nothing is clamped, so the caller must keep the
  // displaced block, with its extra row and column, inside readable memory. The cast widens the
  // row offset before it is multiplied.
  Case(cases, dst_plane + ptrdiff_t(y) * stride + x,
       src_plane + ptrdiff_t(y + (dy >> 1)) * stride + x + (dx >> 1), dx, dy, stride, r);
}

// A 16x16 block as four 8x8 ones with the same vector.
inline void Four(SwitchFn fn, uint8_t* dst_plane, const uint8_t* src_plane, int32_t x, int32_t y,
                 int32_t dx, int32_t dy, int32_t stride, int32_t r) {
  for (int k = 0; k < 4; ++k) {
    // Bit 0 of k selects the right half and bit 1 the lower half.
    fn(dst_plane, src_plane, x + 8 * (k & 1), y + 8 * (k >> 1), dx, dy, stride, r);
  }
}

}  // namespace

void MP4DEC_interpolate8x8_switch_c(uint8_t* dst_plane, const uint8_t* src_plane, int32_t x,
                                    int32_t y, int32_t dx, int32_t dy, int32_t stride, int32_t r) {
  Block(kPut8x8, dst_plane, src_plane, x, y, dx, dy, stride, r);
}

void MP4DEC_interpolate8x8_add_switch_c(uint8_t* dst_plane, const uint8_t* src_plane, int32_t x,
                                        int32_t y, int32_t dx, int32_t dy, int32_t stride,
                                        int32_t r) {
  // Averages into the destination, so the first prediction must already be there.
  Block(kAdd8x8, dst_plane, src_plane, x, y, dx, dy, stride, r);
}

void MP4DEC_interpolate16x16_switch_c(uint8_t* dst_plane, const uint8_t* src_plane, int32_t x,
                                      int32_t y, int32_t dx, int32_t dy, int32_t stride,
                                      int32_t r) {
  // The pointer is read at each call, so this follows whichever 8x8 function is installed.
  Four(MP4DEC_interpolate8x8_switch, dst_plane, src_plane, x, y, dx, dy, stride, r);
}

void MP4DEC_interpolate16x16_add_switch_c(uint8_t* dst_plane, const uint8_t* src_plane, int32_t x,
                                          int32_t y, int32_t dx, int32_t dy, int32_t stride,
                                          int32_t r) {
  Four(MP4DEC_interpolate8x8_add_switch, dst_plane, src_plane, x, y, dx, dy, stride, r);
}

void MP4DEC_interpolate8x8_switch_field(const uint8_t* src, uint8_t* dst, int32_t dx, int32_t dy,
                                        int32_t stride, int32_t r) {
  // This function takes src first, while Case takes dst first. Only the low bits of dx and dy
  // count; the caller has already applied the whole-sample part to src.
  Case(kPut8x8, dst, src, dx, dy, stride, r);
}

void MP4DEC_interpolate8x4_switch_chroma(const uint8_t* src, uint8_t* dst, int32_t dx, int32_t dy,
                                         int32_t stride, int32_t r) {
  Case(kPut8x4, dst, src, dx, dy, stride, r);
}

KernelTable PlainKernelTable() {
  // Every entry is assigned below. A field added to KernelTable must be set here and copied in
  // Install, or it stays null or never reaches its pointer.
  KernelTable t{};
  t.idct_intra = MP4DEC_idct_intra_c;
  t.idct_inter = MP4DEC_idct_inter_c;
  t.dequant_h263_intra_MB = MP4DEC_dequant_h263_intra_MB_c;
  t.dequant_mpeg_intra_MB = MP4DEC_dequant_mpeg_intra_MB_c;
  t.transfer8x8_copy = MP4DEC_transfer8x8_copy_c;
  t.interpolate8x8_halfpel_add = MP4DEC_interpolate8x8_halfpel_add_c;
  t.interpolate8x8_add_switch = MP4DEC_interpolate8x8_add_switch_c;
  t.interpolate8x8_switch = MP4DEC_interpolate8x8_switch_c;
  t.interpolate16x16_switch = MP4DEC_interpolate16x16_switch_c;
  t.interpolate16x16_add_switch = MP4DEC_interpolate16x16_add_switch_c;
  t.qp_funcs = MP4DEC_QP_Funcs_C;
  t.qp_add_funcs = MP4DEC_QP_Add_Funcs_C;
  t.deblock8x8_h = MP4DEC_deblock8x8_h_c;
  t.deblock8x8_v = MP4DEC_deblock8x8_v_c;
  return t;
}

namespace {

// These are ordinary stores, one after another, so a thread decoding meanwhile could see a mixture
// of two tables.
void Install(const KernelTable& t) {
  MP4DEC_idct_intra = t.idct_intra;
  MP4DEC_idct_inter = t.idct_inter;
  MP4DEC_dequant_h263_intra_MB = t.dequant_h263_intra_MB;
  MP4DEC_dequant_mpeg_intra_MB = t.dequant_mpeg_intra_MB;
  MP4DEC_transfer8x8_copy = t.transfer8x8_copy;
  MP4DEC_interpolate8x8_halfpel_add = t.interpolate8x8_halfpel_add;
  MP4DEC_interpolate8x8_add_switch = t.interpolate8x8_add_switch;
  MP4DEC_interpolate8x8_switch = t.interpolate8x8_switch;
  MP4DEC_interpolate16x16_switch = t.interpolate16x16_switch;
  MP4DEC_interpolate16x16_add_switch = t.interpolate16x16_add_switch;
  MP4DEC_QP_Funcs = t.qp_funcs;
  MP4DEC_QP_Add_Funcs = t.qp_add_funcs;
  MP4DEC_deblock8x8_h = t.deblock8x8_h;
  MP4DEC_deblock8x8_v = t.deblock8x8_v;
}

KernelTable VectorTable(bool* have) {
  // Starting from the plain table leaves a working function in the entries that have no vector
  // kernel.
  KernelTable t = PlainKernelTable();
  *have = false;
#if defined(QV_MP4DEC_X86)
  *have = FillX86Kernels(&t);
#endif
  return t;
}

std::once_flag g_filled;

}  // namespace

void MP4DEC_x86_simd_switch() {
  // Once per process: instances decoding on other threads read the table.
  std::call_once(g_filled, [] {
    bool have = false;
    Install(VectorTable(&have));
  });
}

void UsePlainKernels(bool plain) {
  // Uses up the once-only fill first; otherwise a later MP4DEC_x86_simd_switch would overwrite the
  // table chosen here.
  MP4DEC_x86_simd_switch();
  bool have = false;
  Install(plain ? PlainKernelTable() : VectorTable(&have));
}

bool HaveVectorKernels() {
  bool have = false;
  // Builds a table just for the flag and discards it; the installed pointers don't change.
  VectorTable(&have);
  return have;
}

}  // namespace mp4dec

// Plain until the first MP4DEC_Create fills the table.
mp4dec::IdctFn MP4DEC_idct_intra = mp4dec::MP4DEC_idct_intra_c;
mp4dec::IdctFn MP4DEC_idct_inter = mp4dec::MP4DEC_idct_inter_c;
mp4dec::DequantH263IntraFn MP4DEC_dequant_h263_intra_MB = mp4dec::MP4DEC_dequant_h263_intra_MB_c;
mp4dec::DequantMpegIntraFn MP4DEC_dequant_mpeg_intra_MB = mp4dec::MP4DEC_dequant_mpeg_intra_MB_c;
mp4dec::TransferFn MP4DEC_transfer8x8_copy = mp4dec::MP4DEC_transfer8x8_copy_c;
mp4dec::HalfpelFn MP4DEC_interpolate8x8_halfpel_add = mp4dec::MP4DEC_interpolate8x8_halfpel_add_c;
mp4dec::SwitchFn MP4DEC_interpolate8x8_add_switch = mp4dec::MP4DEC_interpolate8x8_add_switch_c;
mp4dec::SwitchFn MP4DEC_interpolate8x8_switch = mp4dec::MP4DEC_interpolate8x8_switch_c;
mp4dec::SwitchFn MP4DEC_interpolate16x16_switch = mp4dec::MP4DEC_interpolate16x16_switch_c;
mp4dec::SwitchFn MP4DEC_interpolate16x16_add_switch = mp4dec::MP4DEC_interpolate16x16_add_switch_c;
// Unlike the single-function entries, this and the next point to arrays of 12 passes, indexed by
// the kQpel slots.
const mp4dec::QpelPassFn* MP4DEC_QP_Funcs = mp4dec::MP4DEC_QP_Funcs_C;
const mp4dec::QpelPassFn* MP4DEC_QP_Add_Funcs = mp4dec::MP4DEC_QP_Add_Funcs_C;
mp4dec::DeblockFn MP4DEC_deblock8x8_h = mp4dec::MP4DEC_deblock8x8_h_c;
mp4dec::DeblockFn MP4DEC_deblock8x8_v = mp4dec::MP4DEC_deblock8x8_v_c;
