// A test-only H.265 writer of what x265 does not make: intra pictures of PCM
// coding units (8x8 and 16x16, PCM bit depths below 8) through a small
// CABAC encoder, cut into slices and dependent slice segments, with extra
// slice header bits, a slice header extension and parameter-set ids 0..4;
// or cut into tiles (uniform or explicit spacing), one slice a tile or
// slices of several tiles with entry points, a dependent segment going on
// from inside a tile if asked, deblocked across tiles or not.
// ffmpeg and libde265 judge its streams, never this writer.
#ifndef QV_CODECS_H265DEC_TESTS_H265_PCM_WRITER_H_
#define QV_CODECS_H265DEC_TESTS_H265_PCM_WRITER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cabac.h"
#include "h265_writer.h"

namespace qv::h265test {

// The arithmetic encoder of the standard (9.3.4.3) over a Bits sink.
class CabacEncoder {
 public:
  explicit CabacEncoder(Bits* out) : out_(out) {}
  void Decision(uint8_t* state, int bin) {
    const int s = *state;
    const uint32_t lps = H265D_CABAC_LPS_RANGE[((range_ >> 6) & 3) * 128 + s];
    range_ -= lps;
    if (bin != (s & 1)) {
      low_ += range_;
      range_ = lps;
      *state = H265D_CABAC_MLPS_TRANSIDX[127 - s];
    } else {
      *state = H265D_CABAC_MLPS_TRANSIDX[128 + s];
    }
    Renorm();
  }
  void Bypass(int bin) {
    low_ <<= 1;
    if (bin) low_ += range_;
    if (low_ >= 1024) {
      Put(1);
      low_ -= 1024;
    } else if (low_ < 512) {
      Put(0);
    } else {
      low_ -= 512;
      outstanding_++;
    }
  }
  void Terminate(int bin) {
    range_ -= 2;
    if (bin) {
      low_ += range_;
      Flush();
    } else {
      Renorm();
    }
  }
  // After a flush: the next bins start a fresh engine.
  void Restart() {
    low_ = 0;
    range_ = 510;
    outstanding_ = 0;
    first_ = true;
  }

 private:
  void Renorm() {
    while (range_ < 256) {
      if (low_ < 256) {
        Put(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        Put(1);
      } else {
        low_ -= 256;
        outstanding_++;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void Put(int b) {
    if (first_) {
      first_ = false;
    } else {
      out_->U(b, 1);
    }
    for (; outstanding_ > 0; --outstanding_) out_->U(1 - b, 1);
  }
  void Flush() {
    range_ = 2;
    Renorm();
    Put((low_ >> 9) & 1);
    out_->U(((low_ >> 7) & 3) | 1, 2);
  }
  Bits* out_;
  uint32_t low_ = 0, range_ = 510;
  int outstanding_ = 0;
  bool first_ = true;
};

struct PcmStreamSpec {
  int width = 128, height = 96;  // CTB 16, minimum CB 8
  int pcm_depth_luma = 8, pcm_depth_chroma = 8;
  bool loop_filter_disabled = false;
  int ctus_per_segment = 48;   // a new slice segment every so many CTUs
  bool dependent = false;      // later segments of a picture are dependent
  int slices_per_picture = 1;  // independent slices (each cut into segments)
  int extra_bits = 0;
  bool header_extension = false;
  int vps_id = 0, sps_id = 0, pps_id = 0;
  int pictures = 2;
  uint32_t seed = 1;
  // Tiles (more than one: the tile layout below replaces the slice cuts).
  int tile_cols = 1, tile_rows = 1;
  bool uniform = true;
  std::vector<int> col_widths, row_heights;  // explicit, all but the last
  int tiles_per_slice = 0;                   // 0: one slice with every tile
  // With `dependent`: every slice's first segment ends after this many CTUs
  // (tile scan) and a dependent one, with the contexts it left, goes on.
  int dependent_cut = 0;
  bool lf_across_tiles = true;
  bool deblocking = false;
  // Pictures after the first are trailing pictures (not IDR) whose reference
  // sets keep up to three earlier ones (untiled streams only).
  bool trailing = false;
  bool lists_modification = false;
  // Tiled streams: SAO on, with random parameters (merges, band and edge
  // offsets) for every CTB.
  bool sao = false;
  // Every PCM sample is the generator's value masked by this: a small mask
  // makes runs of zero bytes, so emulation-prevention bytes fall everywhere.
  uint32_t sample_mask = ~0u;
};

// Tile columns' (or rows') boundaries in CTBs.
inline std::vector<int> TileBounds(int n_ctb, int tiles, bool uniform,
                                   const std::vector<int>& sizes) {
  std::vector<int> bd(tiles + 1, 0);
  for (int i = 0; i < tiles; ++i) {
    const int size = uniform         ? ((i + 1) * n_ctb) / tiles - (i * n_ctb) / tiles
                     : i + 1 < tiles ? sizes[i]
                                     : n_ctb - bd[i];
    bd[i + 1] = bd[i] + size;
  }
  return bd;
}

// Bytes of a NAL unit's slice data with emulation prevention (the data
// follow a header whose last byte is not zero).
inline size_t EbspSize(const std::vector<uint8_t>& rbsp) {
  size_t n = 0;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      ++n;
      zeros = 0;
    }
    ++n;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return n;
}

// A CTB's SAO parameters, random: merged left or up where allowed, else
// for luma and chroma off, band offsets (signs, position) or edge offsets
// (class), offsets up to 7 (8-bit samples).
inline void WriteSao(CabacEncoder* e, uint8_t* states, std::mt19937* rng, bool left, bool up) {
  if (left) {
    const bool merge = (*rng)() % 3 == 0;
    e->Decision(&states[kCtxSaoMerge], merge);
    if (merge) return;
  }
  if (up) {
    const bool merge = (*rng)() % 3 == 0;
    e->Decision(&states[kCtxSaoMerge], merge);
    if (merge) return;
  }
  int type = 0;
  for (int c = 0; c < 3; ++c) {
    if (c < 2) {
      type = static_cast<int>((*rng)() % 3);  // Cr takes Cb's
      e->Decision(&states[kCtxSaoType], type != 0);
      if (type != 0) e->Bypass(type == 2);
    }
    if (type == 0) continue;
    int abs[4];
    for (int& v : abs) {
      v = static_cast<int>((*rng)() % 8);
      for (int k = 0; k < v; ++k) e->Bypass(1);
      if (v < 7) e->Bypass(0);
    }
    if (type == 1) {
      for (int v : abs)
        if (v != 0) e->Bypass(static_cast<int>((*rng)() % 2));
      const int band = static_cast<int>((*rng)() % 32);
      for (int k = 4; k >= 0; --k) e->Bypass((band >> k) & 1);
    } else if (c < 2) {
      const int cls = static_cast<int>((*rng)() % 4);
      e->Bypass(cls >> 1);
      e->Bypass(cls & 1);
    }
  }
}

// Pictures of random PCM samples (and random 8x8/16x16 splits), all IDR.
inline std::vector<uint8_t> PcmStream(const PcmStreamSpec& p) {
  std::mt19937 rng(p.seed);
  std::vector<uint8_t> out = Vps({p.vps_id});
  SpsSpec sps;
  sps.id = p.sps_id;
  sps.vps_id = p.vps_id;
  sps.width = p.width;
  sps.height = p.height;
  sps.pcm = true;
  sps.pcm_depth_luma = p.pcm_depth_luma;
  sps.pcm_depth_chroma = p.pcm_depth_chroma;
  sps.log2_min_pcm = 3;
  sps.log2_diff_pcm = 1;
  sps.pcm_loop_filter_disabled = p.loop_filter_disabled;
  sps.sao = p.sao;
  Append(&out, Sps(sps));
  PpsSpec pps;
  pps.id = p.pps_id;
  pps.sps_id = p.sps_id;
  pps.dependent_slices = p.dependent;
  pps.extra_bits = p.extra_bits;
  pps.header_extension = p.header_extension;
  const int tiles = p.tile_cols * p.tile_rows;
  pps.tiles = tiles > 1;
  pps.tile_cols = p.tile_cols;
  pps.tile_rows = p.tile_rows;
  pps.uniform = p.uniform;
  pps.col_widths = p.col_widths;
  pps.row_heights = p.row_heights;
  pps.lf_across_tiles = p.lf_across_tiles;
  pps.deblocking = p.deblocking;
  pps.lists_modification = p.lists_modification;
  Append(&out, Pps(pps));
  const int w_ctb = p.width / 16, h_ctb = p.height / 16, n = w_ctb * h_ctb;
  const int addr_bits = 32 - __builtin_clz(static_cast<uint32_t>(n - 1));
  if (tiles > 1) {
    const std::vector<int> cb = TileBounds(w_ctb, p.tile_cols, p.uniform, p.col_widths);
    const std::vector<int> rb = TileBounds(h_ctb, p.tile_rows, p.uniform, p.row_heights);
    const int per_slice = p.tiles_per_slice > 0 ? p.tiles_per_slice : tiles;
    for (int pic = 0; pic < p.pictures; ++pic) {
      std::vector<int> depth(n, 0), slice_of(n, -1), tile_of(n, 0);
      for (int t = 0; t < tiles; ++t)
        for (int y = rb[t / p.tile_cols]; y < rb[t / p.tile_cols + 1]; ++y)
          for (int x = cb[t % p.tile_cols]; x < cb[t % p.tile_cols + 1]; ++x)
            tile_of[y * w_ctb + x] = t;
      for (int first_tile = 0; first_tile < tiles; first_tile += per_slice) {
        const int last_tile = std::min(tiles, first_tile + per_slice);
        const int slice_addr = rb[first_tile / p.tile_cols] * w_ctb + cb[first_tile % p.tile_cols];
        // The slice's CTBs in tile scan.
        std::vector<int> scan;
        for (int t = first_tile; t < last_tile; ++t) {
          const int ty = t / p.tile_cols, tx = t % p.tile_cols;
          for (int cy = rb[ty]; cy < rb[ty + 1]; ++cy)
            for (int cx = cb[tx]; cx < cb[tx + 1]; ++cx) scan.push_back(cy * w_ctb + cx);
        }
        const int n_scan = static_cast<int>(scan.size());
        const int cut = p.dependent && p.dependent_cut > 0 && p.dependent_cut < n_scan
                            ? p.dependent_cut
                            : n_scan;
        uint8_t states[kCabacContexts];
        for (const auto [from, to] : {std::pair{0, cut}, std::pair{cut, n_scan}}) {
          if (from == to) continue;
          const bool independent = from == 0;
          // One substream a tile the segment touches.
          std::vector<std::vector<uint8_t>> subs;
          for (int k = from; k < to;) {
            const int t = tile_of[scan[k]];
            Bits s;
            CabacEncoder e(&s);
            if (k == 0 || tile_of[scan[k - 1]] != t)
              std::memcpy(states, H265D_CABAC_TOTAL_MODELS[0][26], kCabacContexts);
            for (; k < to && tile_of[scan[k]] == t; ++k) {
              const int a = scan[k], cx = a % w_ctb, cy = a / w_ctb;
              slice_of[a] = slice_addr;
              const bool split = rng() % 2;
              auto avail = [&](int nb) { return slice_of[nb] == slice_addr && tile_of[nb] == t; };
              if (p.sao)
                WriteSao(&e, states, &rng, cx > 0 && avail(a - 1), cy > 0 && avail(a - w_ctb));
              int inc = 0;
              if (cx > 0 && avail(a - 1) && depth[a - 1] > 0) inc++;
              if (cy > 0 && avail(a - w_ctb) && depth[a - w_ctb] > 0) inc++;
              e.Decision(&states[kCtxSplitCu + inc], split);
              depth[a] = split;
              for (int cu = 0; cu < (split ? 4 : 1); ++cu) {
                const int size = split ? 8 : 16;
                if (split) e.Decision(&states[kCtxPartMode], 1);
                e.Terminate(1);  // pcm_flag
                while (s.bits() % 8) s.U(0, 1);
                for (int q = 0; q < size * size; ++q) s.U(rng() & p.sample_mask, p.pcm_depth_luma);
                for (int q = 0; q < 2 * (size / 2) * (size / 2); ++q)
                  s.U(rng() & p.sample_mask, p.pcm_depth_chroma);
                e.Restart();
              }
              const bool tile_end = k + 1 == n_scan || tile_of[scan[k + 1]] != t;
              const bool segment_end = k + 1 == to;
              e.Terminate(segment_end);                      // end_of_slice_segment_flag
              if (tile_end && !segment_end) e.Terminate(1);  // end_of_subset_one_bit
            }
            while (s.bits() % 8) s.U(0, 1);
            subs.push_back(s.bytes());
          }
          Bits b;
          b.U(first_tile == 0 && independent, 1);
          b.U(0, 1);  // no_output_of_prior_pics_flag
          b.Ue(p.pps_id);
          if (first_tile != 0 || !independent) {
            if (p.dependent) b.U(!independent, 1);
            b.U(scan[from], addr_bits);
          }
          if (independent) {
            b.U((1u << p.extra_bits) - 1, p.extra_bits);
            b.Ue(2);                               // I slice
            if (p.sao) b.U(3, 2);                  // slice_sao_luma_flag, slice_sao_chroma_flag
            b.Se(0);                               // slice_qp_delta
            if (p.deblocking || p.sao) b.U(1, 1);  // slice_loop_filter_across_slices_enabled_flag
          }
          b.Ue(static_cast<uint32_t>(subs.size() - 1));  // num_entry_point_offsets
          if (subs.size() > 1) {
            b.Ue(31);  // offset_len_minus1
            for (size_t k = 0; k + 1 < subs.size(); ++k) b.U(EbspSize(subs[k]) - 1, 32);
          }
          if (p.header_extension) {
            b.Ue(3);
            b.U(0xA5B6C7, 24);
          }
          b.U(1, 1);  // byte_alignment()
          while (b.bits() % 8) b.U(0, 1);
          std::vector<uint8_t> rbsp = b.bytes();
          for (const auto& sub : subs) rbsp.insert(rbsp.end(), sub.begin(), sub.end());
          Append(&out, Nal(19, rbsp));
        }
      }
    }
    return out;
  }
  for (int pic = 0; pic < p.pictures; ++pic) {
    std::vector<int> depth(n, 0), slice_of(n, 0);
    uint8_t states[kCabacContexts];
    const int per_slice = (n + p.slices_per_picture - 1) / p.slices_per_picture;
    int addr = 0;
    const bool idr = !p.trailing || pic == 0;
    while (addr < n) {
      const bool first = addr == 0;
      const bool independent = first || addr % per_slice == 0 || !p.dependent;
      const int slice_addr = independent ? addr : addr - addr % per_slice;
      const int end = std::min({n, addr + p.ctus_per_segment, (addr / per_slice + 1) * per_slice});
      Bits b;
      b.U(first, 1);
      if (idr) b.U(0, 1);  // no_output_of_prior_pics_flag
      b.Ue(p.pps_id);
      if (!first) {
        if (p.dependent) b.U(!independent, 1);
        b.U(addr, addr_bits);
      }
      if (independent) {
        b.U((1u << p.extra_bits) - 1, p.extra_bits);
        b.Ue(2);  // I slice
        if (!idr) {
          b.U(static_cast<uint32_t>(pic), 8);  // slice_pic_order_cnt_lsb
          b.U(0, 1);                           // short_term_ref_pic_set_sps_flag
          const int refs = std::min(pic, 3);
          b.Ue(static_cast<uint32_t>(refs));  // num_negative_pics
          b.Ue(0);                            // num_positive_pics
          for (int k = 0; k < refs; ++k) {
            b.Ue(0);    // delta_poc_s0_minus1
            b.U(1, 1);  // used_by_curr_pic_s0_flag
          }
        }
        b.Se(0);  // slice_qp_delta
      }
      if (p.header_extension) {
        b.Ue(3);
        b.U(0xA5B6C7, 24);
      }
      b.U(1, 1);  // byte_alignment()
      while (b.bits() % 8) b.U(0, 1);
      if (independent) std::memcpy(states, H265D_CABAC_TOTAL_MODELS[0][26], kCabacContexts);
      CabacEncoder e(&b);
      for (int a = addr; a < end; ++a) {
        slice_of[a] = slice_addr;
        const int cx = a % w_ctb, cy = a / w_ctb;
        const bool split = rng() % 2;
        // split_cu_flag: neighbours of the same slice that were split.
        int inc = 0;
        if (cx > 0 && slice_of[a - 1] == slice_addr && depth[a - 1] > 0) inc++;
        if (cy > 0 && a - w_ctb >= slice_addr && depth[a - w_ctb] > 0) inc++;
        e.Decision(&states[kCtxSplitCu + inc], split);
        depth[a] = split;
        for (int cu = 0; cu < (split ? 4 : 1); ++cu) {
          const int size = split ? 8 : 16;
          if (split) e.Decision(&states[kCtxPartMode], 1);  // 2Nx2N at the minimum size
          e.Terminate(1);                                   // pcm_flag
          while (b.bits() % 8) b.U(0, 1);                   // pcm_alignment_zero_bit
          for (int k = 0; k < size * size; ++k) b.U(rng() & p.sample_mask, p.pcm_depth_luma);
          for (int k = 0; k < 2 * (size / 2) * (size / 2); ++k)
            b.U(rng() & p.sample_mask, p.pcm_depth_chroma);
          e.Restart();
        }
        e.Terminate(a + 1 == end);  // end_of_slice_segment_flag
      }
      while (b.bits() % 8) b.U(0, 1);
      Append(&out, Nal(idr ? 19 : 1, b.bytes()));
      addr = end;
    }
  }
  return out;
}

}  // namespace qv::h265test

#endif  // QV_CODECS_H265DEC_TESTS_H265_PCM_WRITER_H_
