// Sequential (baseline and extended) Huffman scans: each block is decoded,
// dequantised and put through the inverse transform into its plane. The
// 4:2:0 layout has its own loop, which also collects the watermark.
#include <cstring>

#include "jpgdec_bits.h"
#include "jpgdec_internal.h"
#include "jpgdec_scan_walk.h"

namespace jpgdec {
namespace {

// Borrowed pointers into the Instance, looked up once per scan so that the block loop does not
// repeat the indexing.
struct BlockTables {
  const HuffTable* dc;
  const HuffTable* ac;
  const int16_t* fast;
  const uint16_t* q;
};

// One block into blk (all zero on entry). With kWatermark, the LSBs of the
// decoded values at zigzag positions 1..8 go to bits wm_shift + (p - 1).
template <bool kWatermark>
inline bool DecodeBlock(BitReader& br, const BlockTables& t, int32_t* pred, int16_t* blk,
                        uint32_t* wm, int wm_shift) {
  br.Refill();
  const int32_t s = DecodeSymbol(br, *t.dc);
  if (s < 0) return false;
  // The prediction is kept dequantised: a difference of 3 with quantiser 16 takes it from 1024 to
  // 1072.
  const int32_t diff = br.GetExtended(s);
  *pred = static_cast<int32_t>(static_cast<uint32_t>(*pred) + static_cast<uint32_t>(diff) * t.q[0]);
  blk[0] = static_cast<int16_t>(*pred);
  int k = 1;
  while (k < 64) {
    br.Refill();
    const int16_t f = t.fast[br.buf >> 56];
    int32_t v;
    if (f != 0) {
      k += (f >> 4) & 15;
      br.Skip(f & 15);
      v = f >> 8;
    } else {
      const int32_t rs = DecodeSymbol(br, *t.ac);
      if (rs < 0) return false;
      const int size = rs & 15;
      if (size == 0) {
        if ((rs >> 4) != 15) break;  // end of block
        // Sixteen zeros. Landing past 63 here just ends the loop, whereas a coefficient placed
        // past 63 fails the block below.
        k += 16;
        continue;
      }
      k += rs >> 4;
      v = br.GetExtended(size);
    }
    // Must come before kZigzag is indexed, as a run can carry k beyond the table.
    if (k > 63) return false;
    // Taken from the value before dequantisation, which would change its parity. Position 3 of the
    // second luma block (wm_shift 8) sets bit 10; positions without a coefficient leave their bit
    // 0.
    if (kWatermark && k <= 8) *wm |= static_cast<uint32_t>(v & 1) << (wm_shift + k - 1);
    const int nat = kZigzag[k];
    blk[nat] = static_cast<int16_t>(static_cast<uint32_t>(v) * t.q[nat]);
    ++k;
  }
  return true;
}

BlockTables TablesOf(const Instance* inst, const ScanComponent& sc) {
  const int tq = inst->comp[sc.comp].tq;
  return BlockTables{&inst->dc[sc.td], &inst->ac[sc.ta], inst->fast_ac[sc.ta], inst->quant[tq]};
}

// Both tables of each component are required, since a sequential block always starts with a DC
// code and goes on with AC codes.
bool TablesReady(const Instance* inst, const ScanHeader* scan) {
  for (int i = 0; i < scan->ns; ++i) {
    if (!inst->dc[scan->sc[i].td].valid || !inst->ac[scan->sc[i].ta].valid) return false;
  }
  return true;
}

void StoreWatermarkByte(Instance* inst, uint32_t bits) {
  // When the buffer is full the last byte is overwritten: a count of 1000000 drops to 999999, the
  // byte goes there, and the count returns to 1000000 with the overflow flag set.
  if (inst->watermark_count > static_cast<int32_t>(kWatermarkSize) - 1) {
    inst->watermark_count = static_cast<int32_t>(kWatermarkSize) - 1;
    inst->watermark_overflow = 1;
  }
  inst->watermark[inst->watermark_count++] = WatermarkByte(bits);
}

// Interleaved Y 2x2, Cb 1x1, Cr 1x1 scan straight into the planes.
template <bool kWatermark>
bool Decode420(Instance* inst, ScanHeader* scan, BitReader& br) {
  alignas(16) int16_t blk[64];
  std::memset(blk, 0, sizeof(blk));
  const BlockTables ty = TablesOf(inst, scan->sc[0]);
  const BlockTables tb = TablesOf(inst, scan->sc[1]);
  const BlockTables tr = TablesOf(inst, scan->sc[2]);
  const IdctFn idct = inst->idct_put;
  const ptrdiff_t py = inst->pitch[0], pc = inst->pitch[1];
  int32_t eobrun = 0;
  uint32_t wm = 0;
  return WalkScan(
      inst, scan, br, &eobrun,
      [&](int i, int32_t row, int32_t col) {
        // WalkScan hands the blocks of one MCU in order: Y0..Y3, Cb, Cr.
        if (i == 0) {
          // The block's place in its MCU: row 5, column 2 gives 2, so its watermark bits start at
          // bit 16.
          const int b = (row & 1) * 2 + (col & 1);
          if (!DecodeBlock<kWatermark>(br, ty, &scan->sc[0].pred, blk, &wm, 8 * b)) return false;
          // blk is not cleared afterwards, so the next DecodeBlock relies on the transform handing
          // it back all zero.
          idct(blk, inst->plane[0] + row * 8 * py + col * 8, py);
        } else {
          if (!DecodeBlock<false>(br, i == 1 ? tb : tr, &scan->sc[i].pred, blk, nullptr, 0)) {
            return false;
          }
          idct(blk, inst->plane[i] + row * 8 * pc + col * 8, pc);
        }
        return true;
      },
      [&]() {
        if (kWatermark) {
          StoreWatermarkByte(inst, wm);
          // The bits are ORed in, so each MCU has to start from zero.
          wm = 0;
        }
        return true;
      });
}

bool DecodeGeneric(Instance* inst, ScanHeader* scan, BitReader& br) {
  alignas(16) int16_t blk[64];
  std::memset(blk, 0, sizeof(blk));
  BlockTables t[3];
  for (int i = 0; i < scan->ns; ++i) t[i] = TablesOf(inst, scan->sc[i]);
  int32_t eobrun = 0;
  return WalkScan(
      inst, scan, br, &eobrun,
      [&](int i, int32_t row, int32_t col) {
        const int c = scan->sc[i].comp;
        const Component& k = inst->comp[c];
        if (!DecodeBlock<false>(br, t[i], &scan->sc[i].pred, blk, nullptr, 0)) return false;
        // MCU padding can lie past the plane when the coded factors were halved for the layout.
        // Such a block is still decoded, to keep the reader and the prediction in step, but not
        // drawn.
        if (row < k.grid_h && col < k.grid_w) {
          const ptrdiff_t pitch = inst->pitch[c];
          uint8_t* dst = inst->plane[c] + row * (8 >> k.vshift) * pitch + col * (8 >> k.hshift);
          inst->idct_var[k.hshift + 2 * k.vshift](blk, dst, pitch);
        } else {
          // No transform runs on this path, so the block is zeroed here for the next DecodeBlock.
          std::memset(blk, 0, sizeof(blk));  // padding of an MCU past the planes
        }
        return true;
      },
      [] { return true; });
}

}  // namespace

bool DecodeSequentialScan(Instance* inst, ScanHeader* scan, const uint8_t* data, size_t length) {
  if (!TablesReady(inst, scan)) return false;
  BitReader br;
  br.Init(data, length);
  // Decode420 has the component order and the four luma blocks per MCU built in, so the scan must
  // list components 0, 1, 2 with exactly these factors. A 4:2:0 picture sent in separate scans
  // takes the generic path, which collects no watermark.
  const bool is420 = inst->layout == JPGDEC_LAYOUT_420 && scan->ns == 3 && scan->sc[0].comp == 0 &&
                     scan->sc[1].comp == 1 && scan->sc[2].comp == 2 && inst->comp[0].h == 2 &&
                     inst->comp[0].v == 2 && inst->comp[1].h == 1 && inst->comp[1].v == 1 &&
                     inst->comp[2].h == 1 && inst->comp[2].v == 1;
  if (is420) {
    return inst->watermark_on ? Decode420<true>(inst, scan, br) : Decode420<false>(inst, scan, br);
  }
  return DecodeGeneric(inst, scan, br);
}

}  // namespace jpgdec
