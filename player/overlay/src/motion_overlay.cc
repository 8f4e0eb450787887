// Motion-detection overlay of the private-data renderer: the active cells of a frame's motion
// grid outlined in green, each run of shared edges drawn as one line.
#include <string.h>

#include <algorithm>
#include <cmath>

#include "motion_grid.h"
#include "zq_osal.h"
#include "zq_private_renderer.h"

namespace {

constexpr int kBadArg = static_cast<int>(0x80000008);
constexpr int kAlloc = static_cast<int>(0x80000003);
constexpr int kNoView = static_cast<int>(0x8000000D);
constexpr uint64_t kAlignment = 64;

uint32_t CeilDiv(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>((uint64_t{a} + b - 1) / b);
}

bool CellSet(const uint8_t* row, uint32_t column) {
  return (row[column / 8] >> (7 - column % 8) & 1) != 0;
}

// Destination cells [first, last] of source cell `i` at `ratio` destination cells per source
// cell; an end just past a whole number is pulled back so that neighbours do not overlap.
void Span(uint32_t i, float ratio, int64_t* first, int64_t* last) {
  // Far past any grid: keeps the float-to-integer conversions defined.
  constexpr float kFar = 1e9f;
  const float start = std::min(static_cast<float>(i) * ratio, kFar);
  const float end = std::min(static_cast<float>(i + 1) * ratio, kFar);
  *first = static_cast<int64_t>(std::floor(start));
  *last = static_cast<int64_t>(std::floor(end));
  if (end - std::floor(end) < 0.001f) --*last;
}

// Calls draw(start, end) for every run [start, end) of consecutive indices below n whose flag
// is set: one line per run instead of one per cell edge.
template <typename Flag, typename Draw>
void ForEachRun(uint32_t n, Flag flag, Draw draw) {
  for (uint32_t i = 0; i < n;) {
    if (!flag(i)) {
      ++i;
      continue;
    }
    const uint32_t start = i;
    while (i < n && flag(i)) ++i;
    draw(start, i);
  }
}

}  // namespace

MotionGrid::~MotionGrid() { ZQ_Aligned_Free(buffer_); }

int MotionGrid::Prepare(uint32_t picture_width, uint32_t picture_height, uint32_t cell_width,
                        uint32_t cell_height) {
  // Cells past these bounds never hold motion; the grid (and its buffer) stops there.
  const uint32_t columns = std::min(CeilDiv(picture_width, cell_width), kRowCells);
  const uint32_t rows = std::min<uint32_t>(CeilDiv(picture_height, cell_height), INTEL_MD_ROWS);
  // The flag arrays are sized by the grid, which follows the cell size as well as the picture
  // size: either change makes the buffer again.
  if (buffer_ == nullptr || picture_width != picture_width_ || picture_height != picture_height_ ||
      columns != columns_ || rows != rows_) {
    ZQ_Aligned_Free(buffer_);
    buffer_ = nullptr;
    work_ = nullptr, h_flags_ = v_flags_ = nullptr;
    columns_ = rows_ = 0;
    const uint64_t h_bytes = uint64_t{columns} * (rows + 1);
    const uint64_t v_bytes = uint64_t{columns + 1} * rows;
    const uint64_t size = sizeof(INTEL_MOTION_INFO) + h_bytes + v_bytes;
    buffer_ = static_cast<uint8_t*>(ZQ_Aligned_Malloc(size, kAlignment));
    if (buffer_ == nullptr) return kAlloc;
    memset(buffer_, 0, size);
    picture_width_ = picture_width, picture_height_ = picture_height;
    columns_ = columns, rows_ = rows;
    work_ = reinterpret_cast<INTEL_MOTION_INFO*>(buffer_);
    h_flags_ = buffer_ + sizeof(INTEL_MOTION_INFO);
    v_flags_ = h_flags_ + h_bytes;
  }
  memset(h_flags_, 0, size_t{columns_} * (rows_ + 1));
  memset(v_flags_, 0, size_t{columns_ + 1} * rows_);
  return 0;
}

int MotionGrid::Map(const INTEL_MOTION_INFO& record, uint32_t picture_width,
                    uint32_t picture_height) {
  const uint32_t* h = record.header;
  // A refused record leaves the grid as it was (no rebuild for it).
  if (h[0] == 0 || h[1] == 0 || h[2] == 0 || h[3] == 0) return kBadArg;
  if (h[5] > INTEL_MD_ROWS || h[4] > kRecordColumns) return kBadArg;
  const int r = Prepare(picture_width, picture_height, h[2], h[3]);
  if (r != 0) return r;
  if (h[0] == picture_width && h[1] == picture_height) {
    memcpy(work_, &record, sizeof record);
  } else {
    Spread(record);
  }
  MakeLineFlags();
  return 0;
}

void MotionGrid::Spread(const INTEL_MOTION_INFO& record) {
  const uint32_t* h = record.header;
  memset(work_, 0, sizeof *work_);
  const uint32_t header[6] = {picture_width_, picture_height_, h[2], h[3], columns_, rows_};
  memcpy(work_->header, header, sizeof header);
  const float x_ratio = static_cast<float>(picture_width_) / static_cast<float>(h[0]);
  const float y_ratio = static_cast<float>(picture_height_) / static_cast<float>(h[1]);
  for (uint32_t i = 0; i < h[5]; ++i) {
    uint8_t row[INTEL_MD_ROW_BYTES] = {};
    for (uint32_t j = 0; j < h[4]; ++j) {
      if (!CellSet(record.grid[i], j)) continue;
      int64_t first, last;
      Span(j, x_ratio, &first, &last);
      for (int64_t c = first; c <= std::min<int64_t>(last, kRowCells - 1); ++c) {
        row[c / 8] |= static_cast<uint8_t>(0x80u >> (c % 8));
      }
    }
    int64_t first, last;
    Span(i, y_ratio, &first, &last);
    for (int64_t d = first; d <= std::min<int64_t>(last, INTEL_MD_ROWS - 1); ++d) {
      for (uint32_t b = 0; b < INTEL_MD_ROW_BYTES; ++b) work_->grid[d][b] |= row[b];
    }
  }
}

void MotionGrid::MakeLineFlags() {
  // The working copy may claim more cells than the picture grid holds (a record that names
  // the picture size with a finer grid than its cells allow): only the grid's cells count.
  const uint32_t rows = std::min(work_->header[5], rows_);
  const uint32_t columns = std::min(work_->header[4], columns_);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      if (!CellSet(work_->grid[r], c)) continue;
      h_flags_[r * columns_ + c] = 1;
      h_flags_[(r + 1) * columns_ + c] = 1;
      v_flags_[c * rows_ + r] = 1;
      v_flags_[(c + 1) * rows_ + r] = 1;
    }
  }
}

int CZQ_PRIVATE_RENDERER::DrawMDInfo(const _INTEL_INFO* info) {
  if (view_ == nullptr) return kNoView;
  if (info == nullptr || layer_ == nullptr || picture_width_ == 0 || picture_height_ == 0) {
    return 0;
  }
  if (md_grid_.Map(info->motion, picture_width_, picture_height_) != 0) return 0;
  const MotionGrid& g = md_grid_;
  const float w = static_cast<float>(g.cell_width()) * static_cast<float>(window_width_) /
                  static_cast<float>(picture_width_);
  const float h = static_cast<float>(g.cell_height()) * static_cast<float>(window_height_) /
                  static_cast<float>(picture_height_);
  const uint32_t columns = g.columns(), rows = g.rows();
  for (uint32_t c = 0; c <= columns; ++c) {
    const float x = static_cast<float>(c) * w;
    ForEachRun(
        rows, [&](uint32_t r) { return g.vertical(c, r); },
        [&](uint32_t start, uint32_t end) {
          DrawMDLine(x, static_cast<float>(start) * h, x, static_cast<float>(end) * h);
        });
  }
  for (uint32_t r = 0; r <= rows; ++r) {
    const float y = static_cast<float>(r) * h;
    ForEachRun(
        columns, [&](uint32_t c) { return g.horizontal(r, c); },
        [&](uint32_t start, uint32_t end) {
          DrawMDLine(static_cast<float>(start) * w, y, static_cast<float>(end) * w, y);
        });
  }
  return 0;
}

void CZQ_PRIVATE_RENDERER::DrawMDLine(float x0, float y0, float x1, float y1) {
  tagVRPoint a{std::trunc(x0), std::trunc(y0)}, b{std::trunc(x1), std::trunc(y1)};
  if (rotation_ != -1) {
    const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
    for (tagVRPoint* p : {&a, &b}) {
      float x = p->fX / W, y = p->fY / H;
      RotatePoint(&x, &y, rotation_);
      p->fX = std::trunc(x * W), p->fY = std::trunc(y * H);
    }
  }
  tagVRColor green{0, 1, 0, 1};
  layer_->DrawLine(&a, nullptr, nullptr, &b, &green, 2, 0, 0, 0);
}
