// Test writer of watermarked streams: CAVLC pictures of I_NxN macroblocks
// without residual whose 4x4 prediction modes carry chosen bytes, one per
// macroblock outside the first row and column (which are I_PCM noise) — the
// embedder's side of the decoder's scheme.
#ifndef QV_CODECS_H264DEC_TESTS_H264_WM_WRITER_H_
#define QV_CODECS_H264DEC_TESTS_H264_WM_WRITER_H_

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "h264_stream_builder.h"
#include "h264_test_util.h"

namespace qv::h264test {

// Two code bits per block: vertical 00 (as are DC and the other
// directions), horizontal 01, diagonal down-left 10, diagonal down-right 11.
// Byte bit k = parity of the code bits in kWmSets[k]; bit k of the code is
// in set k only among bits 0-7.
constexpr uint32_t kWmSets[8] = {0x00007F01, 0x0003F802, 0x001FC004, 0x00FE0008,
                                 0x07F00010, 0x3F800020, 0xFC000140, 0xE0000F80};

// A block as the decoder collects it: magic, 16-bit little-endian length,
// payload.
inline std::vector<uint8_t> WmBlock(const std::string& magic, const std::vector<uint8_t>& payload,
                                    int announced_length = -1) {
  std::vector<uint8_t> b(magic.begin(), magic.end());
  const int n = announced_length >= 0 ? announced_length : static_cast<int>(payload.size());
  b.push_back(static_cast<uint8_t>(n & 0xFF));
  b.push_back(static_cast<uint8_t>(n >> 8));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

struct WmPictureFields {
  int width_mbs = 8, height_mbs = 6;
  std::vector<uint8_t> bytes;  // carried by the eligible macroblocks in order
  bool idr = true;
  int frame_num = 0;
  bool p_slice = false;  // the same macroblocks in a P slice
  bool i16x16 = false;   // I_16x16 (DC) macroblocks instead
  uint32_t seed = 1;     // choice among the modes that give 00, and free bits
};

// The 16 modes (luma4x4BlkIdx order) of a macroblock carrying `byte`.
inline std::vector<int> WmModes(uint8_t byte, std::mt19937* rng) {
  uint32_t code = 0;
  for (int b = 4; b < 16; ++b) code |= static_cast<uint32_t>((*rng)() & 3) << (2 * b);
  for (int k = 0; k < 8; ++k) {
    const uint32_t others = code & kWmSets[k] & ~(1u << k);
    if ((__builtin_parity(others) ^ ((byte >> k) & 1)) != 0) code |= 1u << k;
  }
  static constexpr int kZeroModes[] = {0, 2, 5, 6, 7, 8};
  std::vector<int> modes(16);
  for (int b = 0; b < 16; ++b) {
    const int pair = (code >> (2 * b)) & 3;
    modes[b] = pair == 1 ? 1 : pair == 2 ? 3 : pair == 3 ? 4 : kZeroModes[(*rng)() % 6];
  }
  return modes;
}

// SPS, PPS and one picture (a single slice, deblocking on).
inline std::vector<uint8_t> WmPicture(const WmPictureFields& f) {
  SpsFields sps;
  sps.width_mbs = f.width_mbs;
  sps.height_map_units = f.height_mbs;
  std::vector<uint8_t> au = BuildSps(sps);
  Append(&au, BuildPps(PpsFields()));
  BitWriter w;
  w.Ue(0);
  w.Ue(f.p_slice ? 5 : 7);
  w.Ue(0);
  w.Put(static_cast<uint32_t>(f.frame_num), 4);
  if (f.idr) w.Ue(0);
  if (f.p_slice) {
    w.Put(0, 1);  // num_ref_idx_active_override_flag
    w.Put(0, 1);  // ref_pic_list_modification_flag_l0
  }
  if (f.idr) {
    w.Put(0, 2);
  } else {
    w.Put(0, 1);
  }
  w.Se(0);  // slice_qp_delta
  w.Ue(0);  // deblocking on, no offsets
  w.Se(0);
  w.Se(0);
  std::mt19937 rng(f.seed);
  const int bw = 4 * f.width_mbs;
  std::vector<int> grid(static_cast<size_t>(bw) * 4 * f.height_mbs, 2);
  size_t next = 0;
  for (int my = 0; my < f.height_mbs; ++my) {
    for (int mx = 0; mx < f.width_mbs; ++mx) {
      if (f.p_slice) w.Ue(0);  // mb_skip_run
      if (f.i16x16) {
        w.Ue((f.p_slice ? 5 : 0) + 3);  // I_16x16, DC, no coded coefficients
        w.Ue(0);                        // intra_chroma_pred_mode DC
        w.Se(0);                        // mb_qp_delta
        w.Put(1, 1);                    // DC luma coeff_token: none (nC 0)
        continue;
      }
      if (mx == 0 || my == 0) {
        // I_PCM noise on the first row and column, so that the modes of the
        // macroblocks that carry bytes shape what they predict.
        w.Ue((f.p_slice ? 5 : 0) + 25);
        while (w.bits % 8) w.Put(0, 1);
        for (int k = 0; k < 384; ++k) w.Put(rng() & 0xFF, 8);
        continue;
      }
      w.Ue(f.p_slice ? 5 : 0);  // I_NxN
      std::vector<int> modes(16, 2);
      if (next < f.bytes.size()) modes = WmModes(f.bytes[next++], &rng);
      for (int b = 0; b < 16; ++b) {
        const int bx = 4 * mx + 2 * ((b >> 2) & 1) + (b & 1);
        const int by = 4 * my + 2 * (b >> 3) + ((b >> 1) & 1);
        int pred = 2;
        if (bx > 0 && by > 0) pred = std::min(grid[by * bw + bx - 1], grid[(by - 1) * bw + bx]);
        const int m = modes[b];
        grid[by * bw + bx] = m;
        if (m == pred) {
          w.Put(1, 1);
        } else {
          w.Put(0, 1);
          w.Put(static_cast<uint32_t>(m < pred ? m : m - 1), 3);
        }
      }
      w.Ue(0);  // intra_chroma_pred_mode DC
      w.Ue(3);  // coded_block_pattern 0
    }
  }
  w.Trailing();
  Append(&au, Nal(3, f.idr ? 5 : 1, w.bytes));
  return au;
}

}  // namespace qv::h264test

#endif  // QV_CODECS_H264DEC_TESTS_H264_WM_WRITER_H_
