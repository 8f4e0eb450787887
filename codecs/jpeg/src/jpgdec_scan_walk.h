// The order in which a scan's blocks come: interleaved MCUs or, with one
// component, its blocks one by one; restart intervals between them.
#ifndef QV_CODECS_JPEG_JPGDEC_SCAN_WALK_H_
#define QV_CODECS_JPEG_JPGDEC_SCAN_WALK_H_

#include "jpgdec_bits.h"
#include "jpgdec_internal.h"

namespace jpgdec {

// Past a restart marker: the reader moves to the next byte and over the
// marker's two bytes (its number is not examined), predictions start again.
inline void Restart(Instance* inst, ScanHeader* scan, BitReader& br, int32_t* eobrun) {
  br.AlignToByte();
  br.Refill();
  br.Skip(16);
  for (int i = 0; i < scan->ns; ++i) scan->sc[i].pred = 1024;
  *eobrun = 0;
  inst->restart_countdown = inst->restart_interval;
}

// Calls block(scan_index, block_row, block_col) for every block of the scan
// and mcu_done() after each MCU; stops with false when either does or the
// reader ran past the data.
template <typename Block, typename McuDone>
bool WalkScan(Instance* inst, ScanHeader* scan, BitReader& br, int32_t* eobrun, Block&& block,
              McuDone&& mcu_done) {
  int32_t rows, cols;
  if (scan->ns == 1) {
    const Component& k = inst->comp[scan->sc[0].comp];
    cols = k.blocks_w;
    rows = k.blocks_h;
  } else {
    cols = inst->mcus_x;
    rows = inst->mcus_y;
  }
  inst->restart_countdown = inst->restart_interval;
  for (int32_t my = 0; my < rows; ++my) {
    for (int32_t mx = 0; mx < cols; ++mx) {
      if (inst->restart_interval != 0 && inst->restart_countdown == 0) {
        Restart(inst, scan, br, eobrun);
      }
      if (scan->ns == 1) {
        if (!block(0, my, mx)) return false;
      } else {
        for (int i = 0; i < scan->ns; ++i) {
          const Component& k = inst->comp[scan->sc[i].comp];
          for (int32_t by = 0; by < k.v; ++by) {
            for (int32_t bx = 0; bx < k.h; ++bx) {
              if (!block(i, my * k.v + by, mx * k.h + bx)) return false;
            }
          }
        }
      }
      if (!mcu_done()) return false;
      if (br.Overrun()) return false;
      if (inst->restart_interval != 0) --inst->restart_countdown;
    }
  }
  return true;
}

}  // namespace jpgdec

#endif  // QV_CODECS_JPEG_JPGDEC_SCAN_WALK_H_
