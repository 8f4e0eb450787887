// Progressive Huffman scans (T.81 Annex G): DC first and refinement scans,
// interleaved or not, and single-component AC spectral-selection and
// successive-approximation scans over the coefficient store. A component is
// put through the inverse transform by the AC scan that completes its
// coefficients, block by block as they are decoded.
#include <cstring>

#include "jpgdec_bits.h"
#include "jpgdec_internal.h"
#include "jpgdec_scan_walk.h"

namespace jpgdec {
namespace {

// The sum is taken unsigned, so it wraps instead of overflowing, and a step is subtracted by
// passing 0u - step.
inline int16_t Add16(int16_t a, uint32_t b) {
  return static_cast<int16_t>(static_cast<uint32_t>(static_cast<int32_t>(a)) + b);
}

// Decodes one block's band in a first scan (ah 0). Only coded coefficients are written, so the
// band must hold zeros on entry. Gives false on a bad code or when a run leads past s.se.
__attribute__((always_inline)) inline bool AcFirstIn(BitReader& br, const HuffTable& ac,
                                                     const int16_t* fast, const uint16_t* q,
                                                     const ScanHeader& s, int16_t* coef,
                                                     uint8_t* last, int32_t* eobrun) {
  if (*eobrun > 0) {
    --*eobrun;
    return true;
  }
  for (int k = s.ss; k <= s.se; ++k) {
    br.Refill();
    // Code and magnitude within 8 bits: one look-up.
    const int16_t f = fast[br.buf >> 56];
    if (f != 0) {
      // The entry 0xFE34 is value -2, run 3, length 4: three positions are passed over and four
      // bits consumed, magnitude bits included.
      k += (f >> 4) & 15;
      br.Skip(f & 15);
      if (k > s.se) return false;
      const int nat = kZigzag[k];
      // Stored dequantised and shifted, so a refinement only has to add its own step: value -2
      // with quantiser 10 and al 1 is stored as -40.
      coef[nat] = static_cast<int16_t>(static_cast<uint32_t>(f >> 8) * (uint32_t{q[nat]} << s.al));
      if (k > *last) *last = static_cast<uint8_t>(k);
      continue;
    }
    const int32_t rs = DecodeSymbol(br, ac);
    if (rs < 0) return false;
    const int r = rs >> 4, size = rs & 15;
    if (size == 0) {
      if (r < 15) {
        // An end-of-band run is 2^r blocks plus r extra bits. With r 2 and bits 01 it is 5; this
        // block is one of them, so 4 stay in *eobrun.
        int32_t run = 1 << r;
        if (r > 0) run += static_cast<int32_t>(br.Get(r));
        *eobrun = run - 1;
        break;
      }
      k += 15;
      if (k > s.se) return false;
      continue;
    }
    k += r;
    if (k > s.se) return false;
    const int32_t v = br.GetExtended(size);
    const int nat = kZigzag[k];
    coef[nat] = static_cast<int16_t>(static_cast<uint32_t>(v) * (uint32_t{q[nat]} << s.al));
    if (k > *last) *last = static_cast<uint8_t>(k);
  }
  return true;
}

// A set bit moves the coefficient one step away from zero: with step 5, 10 becomes 15 and -10
// becomes -15. *c must be nonzero, as its sign gives the direction.
inline void RefineBit(BitReader& br, int16_t* c, uint32_t step) {
  if (br.bits < 1) br.Refill();  // correction bits come one at a time: refill only when out
  if (br.Get(1)) *c = *c > 0 ? Add16(*c, step) : Add16(*c, 0u - step);
}

// Refines one block's band. The sign of a new coefficient comes before the correction bits of the
// coefficients passed on the way to it, so it is kept until the position is found. Unlike in a
// first scan, *eobrun is set to the whole run, this block included, because the tail below counts
// the block off.
__attribute__((always_inline)) inline bool AcRefineIn(BitReader& br, const HuffTable& ac,
                                                      const int16_t* fast, const uint16_t* q,
                                                      const ScanHeader& s, int16_t* coef,
                                                      uint8_t* last, int32_t* eobrun) {
  int k = s.ss;
  if (*eobrun == 0) {
    for (; k <= s.se; ++k) {
      br.Refill();
      int r;
      int32_t sign = 0;
      // A new coefficient of magnitude 1 (the only one a refinement codes)
      // with its sign bit within 8 bits: one look-up.
      const int16_t f = fast[br.buf >> 56];
      if (f != 0 && (f >> 8 == 1 || f >> 8 == -1)) {
        r = (f >> 4) & 15;
        br.Skip(f & 15);
        sign = f >> 8;
      } else {
        const int32_t rs = DecodeSymbol(br, ac);
        if (rs < 0) return false;
        r = rs >> 4;
        if ((rs & 15) != 0) {
          sign = br.Get(1) ? 1 : -1;
        } else if (r != 15) {
          int32_t run = 1 << r;
          if (r > 0) run += static_cast<int32_t>(br.Get(r));
          *eobrun = run;
          break;  // this block's remaining band is refined as part of the run
        }
      }
      // Coefficients with a history get a correction bit; r zero-valued
      // positions are passed over before the new coefficient.
      while (k <= s.se) {
        const int nat = kZigzag[k];
        if (coef[nat] != 0) {
          RefineBit(br, &coef[nat], uint32_t{q[nat]} << s.al);
        } else {
          // The walk stops on a zero position: the place of the new coefficient or, for run 15
          // with size 0, the sixteenth zero, which the outer ++k steps over.
          if (r == 0) break;
          --r;
        }
        ++k;
      }
      if (sign != 0) {
        if (k > s.se) return false;
        const int nat = kZigzag[k];
        coef[nat] = static_cast<int16_t>(static_cast<uint32_t>(sign) * (uint32_t{q[nat]} << s.al));
        if (k > *last) *last = static_cast<uint8_t>(k);
      }
    }
  }
  if (*eobrun > 0) {
    // Positions above *last hold zeros and have no correction bits. Too high a *last costs only
    // time; too low a one would leave bits unread and put the reader out of step.
    const int end = *last < s.se ? *last : s.se;
    for (; k <= end; ++k) {
      const int nat = kZigzag[k];
      if (coef[nat] != 0) RefineBit(br, &coef[nat], uint32_t{q[nat]} << s.al);
    }
    --*eobrun;
  }
  return true;
}

// The reader is copied in and out so that it can live in registers.
template <bool kRefine>
bool AcBlock(BitReader& reader, const HuffTable& ac, const int16_t* fast, const uint16_t* q,
             const ScanHeader& s, int16_t* coef, uint8_t* last, int32_t* eobrun) {
  // Blocks inside an end-of-band run with nothing to refine cost a count.
  if (*eobrun > 0 && (!kRefine || *last < s.ss)) {
    --*eobrun;
    return true;
  }
  BitReader br = reader;
  const bool ok = kRefine ? AcRefineIn(br, ac, fast, q, s, coef, last, eobrun)
                          : AcFirstIn(br, ac, fast, q, s, coef, last, eobrun);
  reader = br;
  return ok;
}

}  // namespace

bool DecodeProgressiveScan(Instance* inst, ScanHeader* scan, const uint8_t* data, size_t length) {
  const ScanHeader& s = *scan;
  if (s.se > 63 || s.ss > s.se || s.ah > 13 || s.al > 13) return false;
  const bool dc = s.ss == 0;
  if (dc && s.se != 0) return false;
  if (!dc && s.ns != 1) return false;
  for (int i = 0; i < s.ns; ++i) {
    // A DC refinement reads plain bits and needs no table.
    if (dc && s.ah == 0 && !inst->dc[s.sc[i].td].valid) return false;
    if (!dc && !inst->ac[s.sc[i].ta].valid) return false;
  }
  BitReader br;
  br.Init(data, length);
  int32_t eobrun = 0;
  auto no_mcu_hook = [] { return true; };

  const bool first_dc = dc && s.ah == 0;
  for (int i = 0; i < s.ns; ++i) {
    CoefStore& st = inst->store[s.sc[i].comp];
    if (!first_dc && !st.cleared) {
      std::memset(st.coef, 0, static_cast<size_t>(st.blocks_w) * st.blocks_h * 128);
      st.cleared = 1;
    }
  }
  if (dc) {
    bool fresh[3] = {false, false, false};
    for (int i = 0; i < s.ns; ++i) {
      inst->store[s.sc[i].comp].mask |= 1;
      // Noted before the walk because cleared is set only once the walk succeeds; after a failed
      // first scan the store still counts as uncleared.
      fresh[i] = first_dc && !inst->store[s.sc[i].comp].cleared;
    }
    const bool ok = WalkScan(
        inst, scan, br, &eobrun,
        [&](int i, int32_t row, int32_t col) {
          const int c = scan->sc[i].comp;
          CoefStore& st = inst->store[c];
          const uint32_t step = uint32_t{inst->quant[inst->comp[c].tq][0]} << s.al;
          // MCU padding outside the store must still have its bits read and its prediction
          // advanced; only the value is dropped, into scratch.
          int16_t scratch = 0;
          int16_t* c0 = row < st.blocks_h && col < st.blocks_w
                            ? st.coef + (static_cast<size_t>(row) * st.blocks_w + col) * 64
                            : &scratch;
          if (fresh[i] && c0 != &scratch) {
            for (int k = 0; k < 64; k += 4)
              std::memset(c0 + k, 0, 8);  // inlined, unlike a 128-byte call
          }
          br.Refill();
          // A DC refinement bit is added upwards even to a negative value, unlike in RefineBit,
          // because the DC point transform is an arithmetic shift.
          if (s.ah == 0) {
            const int32_t size = DecodeSymbol(br, inst->dc[scan->sc[i].td]);
            if (size < 0) return false;
            const int32_t diff = br.GetExtended(size);
            int32_t& pred = scan->sc[i].pred;
            // pred is kept dequantised and shifted: with quantiser 16 and al 1, a difference of 3
            // adds 96 to the starting 1024.
            pred = static_cast<int32_t>(static_cast<uint32_t>(pred) +
                                        static_cast<uint32_t>(diff) * step);
            *c0 = static_cast<int16_t>(pred);
          } else if (br.Get(1)) {
            *c0 = Add16(*c0, step);
          }
          return true;
        },
        no_mcu_hook);
    if (ok) {
      for (int i = 0; i < s.ns; ++i) inst->store[s.sc[i].comp].cleared = 1;
    }
    return ok;
  }

  const int c = s.sc[0].comp;
  const Component& k = inst->comp[c];
  CoefStore& st = inst->store[c];
  if (s.al == 0) {
    for (int p = s.ss; p <= s.se; ++p) st.mask |= uint64_t{1} << p;
  }
  // Bit 0 comes from a DC scan and the others from AC scans with al 0. Until all 64 are set,
  // blocks are only stored, not drawn.
  const bool complete = st.mask == ~uint64_t{0};
  const HuffTable& ac = inst->ac[s.sc[0].ta];
  const int16_t* fast = inst->fast_ac[s.sc[0].ta];
  const uint16_t* q = inst->quant[k.tq];
  const IdctFn idct = inst->idct_var[k.hshift + 2 * k.vshift];
  const ptrdiff_t pitch = inst->pitch[c];
  alignas(16) int16_t tmp[64];
  return WalkScan(
      inst, scan, br, &eobrun,
      [&](int, int32_t row, int32_t col) {
        // A single-component scan has no MCU padding, so a block outside the store fails the scan
        // here instead of going to a scratch value.
        if (row >= st.blocks_h || col >= st.blocks_w) return false;
        const size_t index = static_cast<size_t>(row) * st.blocks_w + col;
        int16_t* coef = st.coef + index * 64;
        uint8_t* last = st.last + index;
        const bool ok = s.ah == 0 ? AcBlock<false>(br, ac, fast, q, s, coef, last, &eobrun)
                                  : AcBlock<true>(br, ac, fast, q, s, coef, last, &eobrun);
        if (!ok) return false;
        if (complete) {
          // The transform takes a writable block; working on a copy keeps the stored coefficients
          // intact for later scans.
          std::memcpy(tmp, coef, sizeof(tmp));
          idct(tmp, inst->plane[c] + row * (8 >> k.vshift) * pitch + col * (8 >> k.hshift), pitch);
        }
        return true;
      },
      no_mcu_hook);
}

}  // namespace jpgdec
