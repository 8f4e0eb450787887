// The motion-detection grid of the private-data renderer: a frame's motion record spread over
// the picture's own grid, with one flag per cell edge so that shared edges are drawn once and
// runs of edges become single lines. The buffer is made once per picture size.
#ifndef QV_PLAYER_OVERLAY_MOTION_GRID_H_
#define QV_PLAYER_OVERLAY_MOTION_GRID_H_

#include <stdint.h>

#include "intel_info.h"

class MotionGrid {
 public:
  // Cells drawn per row of a record, and rows of the picture grid that can hold motion.
  static constexpr uint32_t kRecordColumns = 32;
  static constexpr uint32_t kRowCells = INTEL_MD_ROW_BYTES * 8;

  MotionGrid() = default;
  ~MotionGrid();
  MotionGrid(const MotionGrid&) = delete;
  MotionGrid& operator=(const MotionGrid&) = delete;

  // Spreads `record` over a picture of the given size and sets the edge flags of its active
  // cells: 0, 0x80000008 for a zero size field or a grid beyond 32 columns or 2000 rows,
  // 0x80000003 when the buffer cannot be made (the next call tries again).
  int Map(const INTEL_MOTION_INFO& record, uint32_t picture_width, uint32_t picture_height);

  // The picture grid of the last Map; cells past kRowCells columns or INTEL_MD_ROWS rows never
  // hold motion, so the grid stops there.
  uint32_t columns() const { return columns_; }
  uint32_t rows() const { return rows_; }
  uint32_t cell_width() const { return work_ != nullptr ? work_->header[2] : 0; }
  uint32_t cell_height() const { return work_ != nullptr ? work_->header[3] : 0; }
  // Top edge of cell (r, c); r == rows() is the bottom edge of the last row.
  bool horizontal(uint32_t r, uint32_t c) const { return h_flags_[r * columns_ + c] != 0; }
  // Left edge of cell (r, c); c == columns() is the right edge of the last column.
  bool vertical(uint32_t c, uint32_t r) const { return v_flags_[c * rows_ + r] != 0; }

 private:
  int Prepare(uint32_t picture_width, uint32_t picture_height, uint32_t cell_width,
              uint32_t cell_height);
  void Spread(const INTEL_MOTION_INFO& record);
  void MakeLineFlags();

  uint8_t* buffer_ = nullptr;
  uint32_t picture_width_ = 0, picture_height_ = 0;
  uint32_t columns_ = 0, rows_ = 0;
  INTEL_MOTION_INFO* work_ = nullptr;
  uint8_t* h_flags_ = nullptr;
  uint8_t* v_flags_ = nullptr;
};

#endif  // QV_PLAYER_OVERLAY_MOTION_GRID_H_
