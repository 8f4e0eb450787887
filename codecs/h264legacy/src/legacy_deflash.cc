// Temporal de-noise of the output luma: each 4x4 block is blended with the
// previous output picture by how noisy its neighbourhood is. Display only:
// the references are stored before it runs.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "legacy_decoder.h"

namespace h264legacy {
namespace {

// Measures noise as the mean squared difference of 16 samples, at most 65025, so it fits a map
// cell. It is taken before the blend and returned for the caller to store, because writing the map
// here would change what the next block reads.
int BlockNoiseReducer4x4_C(uint8_t* cur, const uint8_t* past, ptrdiff_t stride,
                           const uint16_t* cell, ptrdiff_t map_stride, const uint16_t t[3]) {
  int sum = 0;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const int diff = cur[y * stride + x] - past[y * stride + x];
      sum += diff * diff;
    }
  }
  const int noise = sum >> 4;
  // The four neighbours weigh one each and this block four, so s is eight times an average noise.
  const int s = cell[-map_stride] + cell[-1] + cell[1] + cell[map_stride] + 4 * noise;
  const int level = s <= t[0] ? 3 : (s <= t[1] ? 2 : (s <= t[2] ? 1 : 0));
  if (level == 0) return noise;
  // Levels 3, 2 and 1 take 7/8, 3/4 and 1/2 from the past. At level 3, past 100 and current 108
  // give (700 + 108 + 4) >> 3 = 101.
  const int weight = (1 << level) - 1, round = 1 << (level - 1);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      uint8_t& c = cur[y * stride + x];
      c = static_cast<uint8_t>((weight * past[y * stride + x] + c + round) >> level);
    }
  }
  return noise;
}

// Refreshes the one-cell border that lets edge blocks read four neighbours without a test. The
// bottom row is copied last so that it picks up corners the loop has already set.
void BluredPastEdge(uint16_t* map, int W, int H) {
  const int cols = W / 4 + 2, rows = H / 4 + 2;
  std::memcpy(map, map + cols, cols * sizeof(uint16_t));
  for (int r = 0; r < rows - 1; ++r) {
    uint16_t* row = map + static_cast<ptrdiff_t>(r) * cols;
    row[0] = row[1];
    row[cols - 1] = row[cols - 2];
  }
  std::memcpy(map + static_cast<ptrdiff_t>(rows - 1) * cols,
              map + static_cast<ptrdiff_t>(rows - 2) * cols, cols * sizeof(uint16_t));
}

// One picture or field of `rows` rows (the caller's plane may end before H).
void DeNoisePicture(Decoder* d, uint8_t* cur, const uint8_t* past, int rows, const RefSet& set,
                    const uint16_t t[3], bool is_i_block) {
  const int W = d->W;
  const ptrdiff_t map_stride = W / 4 + 2;
  // Rows beyond the last whole 4x4 block stay unfiltered.
  const int full_rows = rows & ~3;
  for (int mby = 0; 16 * mby < full_rows; ++mby) {
    for (int mbx = 0; mbx < d->mb_cols; ++mbx) {
      const int idx = mby * d->mb_cols + mbx;
      uint16_t* cell = set.noise_map + (4 * mby + 1) * map_stride + 4 * mbx + 1;
      // Vectors are in quarter samples, so up to 3 either way is less than one sample of motion.
      const bool still =
          is_i_block || (set.motion_flag[idx] == 0 && std::abs(set.colocated[2 * idx]) <= 3 &&
                         std::abs(set.colocated[2 * idx + 1]) <= 3);
      const int block_rows = std::min(4, (full_rows - 16 * mby) / 4);
      if (!still) {
        // A moving macroblock keeps its samples. Its cells get t[2], so a block beside one is
        // blended at most at level 1, and only if the rest of its sum is zero.
        for (int r = 0; r < block_rows; ++r) {
          for (int c = 0; c < 4; ++c) cell[r * map_stride + c] = t[2];
        }
        continue;
      }
      const ptrdiff_t at = static_cast<ptrdiff_t>(16 * mby) * W + 16 * mbx;
      if (block_rows == 4) {
        d->k.noise_reducer(cur + at, past + at, W, cell, map_stride, t);
        continue;
      }
      // The bottom of a picture whose height is not a multiple of 16.
      int noise[16];
      for (int r = 0; r < block_rows; ++r) {
        for (int c = 0; c < 4; ++c) {
          const ptrdiff_t o = at + static_cast<ptrdiff_t>(4 * r) * W + 4 * c;
          noise[4 * r + c] = BlockNoiseReducer4x4_C(cur + o, past + o, W, cell + r * map_stride + c,
                                                    map_stride, t);
        }
      }
      for (int r = 0; r < block_rows; ++r) {
        for (int c = 0; c < 4; ++c)
          cell[r * map_stride + c] = static_cast<uint16_t>(noise[4 * r + c]);
      }
    }
  }
}

}  // namespace

// Thresholds are 8, 16 and 32 times n, matching the eightfold sum in the block filter. For q = 28,
// n is 44 and they are 352, 704 and 1408. q must be at least 6, or the casts wrap.
void SetMaxNoise(uint16_t t[3], int q) {
  const float k = q < 15 ? 1.5f : (q < 20 ? 1.75f : 2.0f);
  const int n = static_cast<int>(k * static_cast<float>(q - 6));
  t[0] = static_cast<uint16_t>(8 * n);
  t[1] = static_cast<uint16_t>(16 * n);
  t[2] = static_cast<uint16_t>(32 * n);
}

void H264_MacroBlockNoiseReducer_C(uint8_t* cur, const uint8_t* past, ptrdiff_t stride,
                                   uint16_t* cell, ptrdiff_t map_stride, const uint16_t t[3]) {
  // The map is written after all sixteen blocks: each sees its neighbours'
  // old values.
  int noise[16];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const ptrdiff_t o = 4 * r * stride + 4 * c;
      noise[4 * r + c] = BlockNoiseReducer4x4_C(cur + o, past + o, stride,
                                                cell + r * map_stride + c, map_stride, t);
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) cell[r * map_stride + c] = static_cast<uint16_t>(noise[4 * r + c]);
  }
}

void H264_InitDeNoise(Decoder* d) {
  const size_t cells = static_cast<size_t>(d->W / 4 + 2) * (d->H / 4 + 2);
  // Cells of 65535 exceed any t[2], so the first filtered picture is only measured, not blended.
  std::memset(d->sets[0].noise_map, 0xFF, cells * sizeof(uint16_t));
  if (d->field_mode) std::memset(d->sets[1].noise_map, 0xFF, cells * sizeof(uint16_t));
}

void H264_FilterROrarTemporalDeNoise(Decoder* d, const H264_PICTURE* pictures, int count,
                                     int is_i_block) {
  if (d->qp < 7) return;
  uint16_t t[3];
  SetMaxNoise(t, d->qp);
  const int W = d->W, H = d->H;
  const size_t field = static_cast<size_t>(W) * H;
  for (int pass = 0; pass <= d->field_mode; ++pass) {
    RefSet& set = d->sets[pass];
    // Rows of this pass that the caller's planes hold.
    const int rows = std::clamp(d->height - pass * H, 0, H);
    // With H = 544 and a height of 1080, the passes get 544 and 536 rows.
    if (rows == 0) continue;
    for (int i = 0; i < count; ++i) {
      uint8_t* cur = pictures[i].y + pass * field;
      // The previous picture has already been through this loop, so the filter feeds on its own
      // output. Pictures must therefore stay in order.
      const uint8_t* past = i == 0 ? set.past : pictures[i - 1].y + pass * field;
      // Reads count + 1 types. A skipped picture leaves the map alone but is still the past of the
      // next one.
      if (d->pic_types[i] == kPicI && d->pic_types[i + 1] == kPicI) continue;
      DeNoisePicture(d, cur, past, rows, set, t, is_i_block != 0);
      BluredPastEdge(set.noise_map, W, H);
    }
    // Carries the last picture over to the next call, so count must be at least 1.
    std::memcpy(set.past, pictures[count - 1].y + pass * field, static_cast<size_t>(W) * rows);
  }
}

}  // namespace h264legacy
