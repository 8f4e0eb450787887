// A test-only H.265 writer of P and B pictures that x265 does not make:
// long-term references (from the SPS list or the slice, used or not, with
// the POC MSB), reference list modification, explicit weight tables, chosen
// collocated pictures, slices with their own lists, dependent slice
// segments, skip/merge-only pictures, AMP, SAO parameters, PCM and bypass
// coding units among inter ones, and coding units scripted one by one for
// the cases that need exact vectors. The first picture is an IDR picture of
// PCM coding units; inter coding units carry no residual. ffmpeg and
// libde265 judge its streams, never this writer.
#ifndef QV_CODECS_H265DEC_TESTS_H265_INTER_WRITER_H_
#define QV_CODECS_H265DEC_TESTS_H265_INTER_WRITER_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "cabac.h"
#include "h265_pcm_writer.h"
#include "h265_writer.h"

namespace qv::h265test {

// Turns an InterStreamSpec into an H.265 byte stream: parameter sets first, then the slice
// segments of each picture. Picture() cuts the CTBs into segments, writes a header for each and
// codes its CTBs through Ctu(), Cu() and Pu() with a CabacEncoder of its own. Scripted units and
// SAO parameters are taken from the front of their queues in coding order, and a seeded generator
// makes up what the scripts leave open. slice_ and the context states live on through dependent
// segments, while ctb_slice_, depth_ and skip_ tell later units which contexts to use. No picture
// is reconstructed: vectors and indices go out as given.
enum InterPart { k2Nx2N, k2NxN, kNx2N, kNxN, k2NxnU, k2NxnD, knLx2N, knRx2N };

// One prediction unit. With merge set, merge_idx alone is written; otherwise list l's ref, mvd and
// mvp are written when pred is 2 or l.
struct PuScript {
  bool merge = false;
  int merge_idx = 0;
  int pred = 0;  // 0 list 0, 1 list 1, 2 both
  int ref[2] = {0, 0};
  // Indexed by list, then component (horizontal first). These are differences from the predictor
  // that mvp selects, not vectors.
  int mvd[2][2] = {{0, 0}, {0, 0}};
  int mvp[2] = {0, 0};
};

// Cu() reads pus with at(), which throws if the partition has more units than entries: one is
// needed for 2Nx2N, two for the split shapes. A skip needs pus[0]; a PCM unit needs none.
struct CuScript {
  int size = 16;    // 16, or 8 (the CTB is split)
  char kind = 'P';  // 'S' skip (merge index of pus[0]), 'I' PCM, 'P' inter
  int part = k2Nx2N;
  bool bypass = false;
  std::vector<PuScript> pus;
};

struct LtRef {
  // For an entry taken from the SPS this serves just the MSB cycle; the index stands for the rest.
  int poc = 0;
  // Written for entries coded in the slice; for an SPS entry the flag in lt_sps counts instead.
  bool used = true;
  bool msb = false;
  int sps_idx = -1;  // >= 0: lt_idx_sps (these come first)
};

// Weights are coded as differences from 1 << denominator: with luma_denom 6, dw = -10 gives a
// weight of 54. A default entry clears both flags, so the reference keeps the default weight.
struct WeightEntry {
  bool luma = false;
  int dw = 0, off = 0;
  bool chroma = false;
  int cdw[2] = {0, 0}, cdoff[2] = {0, 0};
};

// SAO parameters of one CTB: a merge, or types (luma, chroma) with the
// offsets' magnitudes and signs, band positions and edge classes.
struct SaoScript {
  int merge = 0;  // 1 left, 2 up
  int type[2] = {0, 0};
  // Magnitudes run from 0 to 7, the limit of the unary code in ScriptedSao(). Signs are written
  // for non-zero band offsets; edge offsets have signs fixed by their position.
  int abs[3][4] = {};
  int sign[3][4] = {};
  int band[3] = {0, 0, 0};
  int eo_class[2] = {0, 0};
};

// One picture, given in decoding order. Fields whose SPS or PPS switch is off in InterStreamSpec
// are not written.
struct InterPicSpec {
  char type = 'P';  // 'I' (PCM), 'P', 'B'
  int poc = 0;
  bool idr = false;
  bool reference = true;
  // Any order will do, as SliceHeader() sorts them, but deltas must be distinct and non-zero
  // because each step is coded minus 1.
  std::vector<std::pair<int, int>> st;  // (delta POC, used)
  std::vector<LtRef> lt;
  int num_ref[2] = {1, 1};
  // Indices into the pictures usable by the current one. Each list needs exactly num_ref entries,
  // since the decoder reads that many while SliceHeader() writes the whole vector.
  std::vector<int> list_entry[2];  // non-empty: ref_pic_list_modification_flag 1
  // Slice k > 0 uses these list 0 entries (and their count) instead.
  std::vector<std::vector<int>> slice_l0_entries;
  bool mvd_l1_zero = false;
  bool tmvp = false;
  bool col_from_l0 = true;
  // Written when the chosen list has more than one entry; otherwise the decoder takes index 0.
  int col_ref_idx = 0;
  int max_merge = 5;
  int luma_denom = 0, chroma_denom_delta = 0;
  std::vector<WeightEntry> weights[2];
  int slice_qp_delta = 0;
  bool sao_luma = false, sao_chroma = false;
  bool lf_across_slices = true;
  std::vector<int> slice_lf_across;  // by slice, instead of lf_across_slices
  bool deblock_override = false, deblock_disabled = false;
  int beta_div2 = 0, tc_div2 = 0;
  bool cabac_init = false;
  // Must contain 0, because the first segment of a picture cannot be a dependent one.
  std::vector<int> slice_starts = {0};  // CTB addresses of the independent slices
  // With dependent_slices off, keep this at least as long as the longest slice: Picture() stops at
  // the first CTB that would need a dependent segment.
  int segment_ctus = 1 << 20;           // a new (dependent) segment every so many CTBs
  std::vector<CuScript> script;         // the picture's first coding units
  std::vector<SaoScript> sao_script;    // the first CTBs' SAO parameters
};

// Settings of the whole stream. Stream() copies them to the parameter sets, and SliceHeader()
// tests the same fields to decide which syntax elements are present, so both sides stay in step.
struct InterStreamSpec {
  int width = 96, height = 96;  // multiples of 8, at least 80x96; CTB 16, minimum CB 8
  int log2_poc_lsb = 8;
  int dpb_minus1 = 6, reorder = 2;
  bool amp = false, sao = false, temporal_mvp = true;
  bool long_term_refs = false;
  std::vector<std::pair<int, int>> lt_sps;
  bool pcm_loop_filter_disabled = false;
  bool transquant_bypass = false;
  bool weighted_pred = false, weighted_bipred = false;
  bool lists_modification = false;
  bool dependent_slices = false;
  bool deblocking = true;
  int beta_div2 = 0, tc_div2 = 0;
  bool deblocking_override = false;
  bool cabac_init_present = false;
  bool lf_across_slices = true;
  int log2_parallel_merge_level = 2;
  // Coding-unit mix of the unscripted units (percent).
  int p_split = 50, p_skip = 25, p_intra = 8, p_merge = 35;
  bool merge_only = false;  // P and B pictures: skip and merge only
  int mvd_range = 24;       // quarter samples
  // Drawn for each vector component. The magnitude is 4000 to 32766, which stays within 16 bits.
  int far_every = 0;        // one AMVP vector difference in so many is far (beyond the picture)
  std::vector<InterPicSpec> pics;
  uint32_t seed = 1;
};

// Meant for a single Stream() call, since the generator and written_ carry on from one call to the
// next. Read written() after that call.
class InterWriter {
 public:
  explicit InterWriter(const InterStreamSpec& s)
      : s_(s), rng_(s.seed), w8_((s.width + 7) / 8), h8_((s.height + 7) / 8) {}

  // Each picture's PCM samples as written (planes Y, Cb, Cr one after the
  // other) and a mask of the luma samples whose coding unit must keep them
  // (PCM with pcm_loop_filter_disabled_flag, or transquant bypass).
  struct Written {
    // Both planes start as zeros and only Pcm() fills them, so an inter unit leaves zeros in
    // samples and kept, even when it is a bypass unit.
    std::vector<uint8_t> samples, kept;
  };
  const std::vector<Written>& written() const { return written_; }

  // Parameter sets come before the pictures that refer to them, and pictures follow in the order
  // of s_.pics, which is decoding order.
  std::vector<uint8_t> Stream() {
    VpsSpec vps;
    vps.dpb_minus1 = s_.dpb_minus1;
    vps.reorder = s_.reorder;
    std::vector<uint8_t> out = Vps(vps);
    SpsSpec sps;
    sps.width = s_.width;
    sps.height = s_.height;
    sps.dpb_minus1 = s_.dpb_minus1;
    sps.reorder = s_.reorder;
    sps.log2_poc_lsb = s_.log2_poc_lsb;
    sps.pcm = true;
    // Sizes 8 and 16 allow PCM for both coding unit sizes that Ctu() makes.
    sps.log2_min_pcm = 3;
    sps.log2_diff_pcm = 1;
    sps.pcm_loop_filter_disabled = s_.pcm_loop_filter_disabled;
    sps.amp = s_.amp;
    sps.sao = s_.sao;
    sps.temporal_mvp = s_.temporal_mvp;
    sps.long_term_refs = s_.long_term_refs;
    sps.lt_sps = s_.lt_sps;
    Append(&out, Sps(sps));
    PpsSpec pps;
    pps.dependent_slices = s_.dependent_slices;
    pps.lists_modification = s_.lists_modification;
    pps.transquant_bypass = s_.transquant_bypass;
    pps.deblocking = s_.deblocking;
    pps.beta_offset_div2 = s_.beta_div2;
    pps.tc_offset_div2 = s_.tc_div2;
    pps.deblocking_override = s_.deblocking_override;
    pps.cabac_init_present = s_.cabac_init_present;
    pps.weighted_pred = s_.weighted_pred;
    pps.weighted_bipred = s_.weighted_bipred;
    pps.lf_across_slices = s_.lf_across_slices;
    pps.log2_parallel_merge_level = s_.log2_parallel_merge_level;
    Append(&out, Pps(pps));
    for (const InterPicSpec& p : s_.pics) Picture(p, &out);
    // A closing IDR picture: libde265 holds back the last picture of a
    // sequence with reordering, and gives it out when the next one starts.
    InterPicSpec closing;
    closing.type = 'I';
    closing.idr = true;
    // This picture adds an entry to written() too, which is therefore one longer than s_.pics.
    Picture(closing, &out);
    return out;
  }

 private:
  // What CTB coding needs to know of the current slice. Picture() fills it when an independent
  // slice starts and leaves it alone for the dependent segments after it.
  struct SliceCtx {
    char type;
    int num_ref[2];
    int max_merge;
    bool mvd_l1_zero;
    bool sao_luma, sao_chroma;
    int addr;  // slice address
  };

  // n must be positive, hence the std::max(..., 1) at callers whose count may be 0. The sequence
  // of draws is part of the output: one more or one fewer changes the rest of the stream for the
  // same seed.
  int Rand(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool Chance(int percent) { return Rand(100) < percent; }
  // Rounds up, so a width of 88 gives 6 columns, the last one half outside the picture.
  int CtbCols() const { return (s_.width + 15) / 16; }
  int CtbCount() const { return CtbCols() * ((s_.height + 15) / 16); }

  // Bits needed for values 0 to v - 1: 36 CTBs need 6 bits, a single one needs 0.
  static int CeilLog2(int v) {
    int n = 0;
    while ((1 << n) < v) ++n;
    return n;
  }

  // Selects the initial context states, so it must equal the slice QP that the decoder derives.
  int SliceQp(const InterPicSpec& p) const { return 26 + p.slice_qp_delta; }

  // (x, y) in luma samples may serve as a neighbour of the current unit.
  bool Avail(int x, int y, int slice_addr) const {
    // The map holds the address of the slice, not of the segment, so units stay available across
    // dependent segments. CTBs not yet coded hold -1 and match no slice. Callers ask for left and
    // upper neighbours, which precede the unit in coding order.
    if (x < 0 || y < 0 || x >= s_.width || y >= s_.height) return false;
    return ctb_slice_[(y / 16) * CtbCols() + x / 16] == slice_addr;
  }

  // Elements follow the standard's order, and each condition must agree with the parameter sets:
  // one bit too many or too few shifts all that the decoder reads afterwards. slice_ must be
  // filled first, as the SAO flags come from it.
  void SliceHeader(const InterPicSpec& p, int slice_no, int addr, bool dependent, Bits* b) {
    const bool first = addr == 0;
    b->U(first, 1);
    if (p.idr) b->U(0, 1);  // no_output_of_prior_pics_flag
    b->Ue(0);
    if (!first) {
      if (s_.dependent_slices) b->U(dependent, 1);
      b->U(static_cast<uint32_t>(addr), CeilLog2(CtbCount()));
    }
    // A dependent segment inherits the remaining fields from the slice it continues.
    if (dependent) return;
    b->Ue(p.type == 'B' ? 0 : p.type == 'P' ? 1 : 2);
    const int max_lsb = 1 << s_.log2_poc_lsb;
    if (!p.idr) {
      // The mask also works for a negative POC: -3 with 8 bits gives 253.
      b->U(static_cast<uint32_t>(p.poc & (max_lsb - 1)), s_.log2_poc_lsb);
      b->U(0, 1);  // short_term_ref_pic_set_sps_flag
      std::vector<std::pair<int, int>> neg, pos;
      for (auto& e : p.st) (e.first < 0 ? neg : pos).push_back(e);
      // Both groups run outward from the current picture, because each delta is coded against the
      // one before, minus 1: deltas -1 and -3 are written as 0 and 1.
      std::sort(neg.begin(), neg.end(), [](auto& a, auto& c) { return a.first > c.first; });
      std::sort(pos.begin(), pos.end());
      b->Ue(static_cast<uint32_t>(neg.size()));
      b->Ue(static_cast<uint32_t>(pos.size()));
      int prev = 0;
      for (auto& e : neg) {
        b->Ue(static_cast<uint32_t>(prev - e.first - 1));
        prev = e.first;
        b->U(e.second, 1);
      }
      prev = 0;
      for (auto& e : pos) {
        b->Ue(static_cast<uint32_t>(e.first - prev - 1));
        prev = e.first;
        b->U(e.second, 1);
      }
      if (s_.long_term_refs) {
        int nsps = 0;
        for (const LtRef& l : p.lt) nsps += l.sps_idx >= 0;
        if (!s_.lt_sps.empty()) b->Ue(static_cast<uint32_t>(nsps));
        b->Ue(static_cast<uint32_t>(p.lt.size() - nsps));
        int prev_cycle = 0;
        for (size_t i = 0; i < p.lt.size(); ++i) {
          const LtRef& l = p.lt[i];
          // The cycle is coded as a difference from the previous entry, starting afresh at the
          // first SPS entry and at the first entry coded in the slice.
          if (i == 0 || static_cast<int>(i) == nsps) prev_cycle = 0;
          if (l.sps_idx >= 0) {
            if (s_.lt_sps.size() > 1)
              b->U(static_cast<uint32_t>(l.sps_idx), CeilLog2(static_cast<int>(s_.lt_sps.size())));
          } else {
            b->U(static_cast<uint32_t>(l.poc & (max_lsb - 1)), s_.log2_poc_lsb);
            b->U(l.used, 1);
          }
          b->U(l.msb, 1);
          if (l.msb) {
            // With 8 LSB bits, a current POC of 600 and a reference at 10 give (512 - 0) / 256 =
            // 2. The difference written below is unsigned, so cycles must not fall within a group.
            const int cycle =
                ((p.poc - (p.poc & (max_lsb - 1))) - (l.poc - (l.poc & (max_lsb - 1)))) / max_lsb;
            b->Ue(static_cast<uint32_t>(cycle - prev_cycle));
            prev_cycle = cycle;
          }
        }
      }
      if (s_.temporal_mvp) b->U(p.tmvp, 1);
    }
    if (s_.sao) {
      b->U(slice_.sao_luma, 1);
      b->U(slice_.sao_chroma, 1);
    }
    if (p.type != 'I') {
      const int lists = p.type == 'B' ? 2 : 1;
      int num[2] = {p.num_ref[0], p.num_ref[1]};
      std::vector<int> entries[2] = {p.list_entry[0], p.list_entry[1]};
      // Slice 1 takes element 0. Picture() derives slice_.num_ref by the same rule; the two must
      // agree, or reference indices are coded with the wrong maximum.
      if (slice_no > 0 && slice_no <= static_cast<int>(p.slice_l0_entries.size())) {
        entries[0] = p.slice_l0_entries[slice_no - 1];
        num[0] = static_cast<int>(entries[0].size());
      }
      // Overriding each time makes the counts independent of the PPS defaults.
      b->U(1, 1);  // num_ref_idx_active_override_flag
      for (int l = 0; l < lists; ++l) b->Ue(static_cast<uint32_t>(num[l] - 1));
      // Counts pictures the current one may use, leaving out those merely kept for later. It fixes
      // the width of a list entry: 3 pictures take 2 bits.
      int total = 0;
      for (auto& e : p.st) total += e.second;
      for (const LtRef& l : p.lt) total += l.sps_idx >= 0 ? s_.lt_sps[l.sps_idx].second : l.used;
      if (s_.lists_modification && total > 1) {
        for (int l = 0; l < lists; ++l) {
          b->U(!entries[l].empty(), 1);
          for (int v : entries[l]) b->U(static_cast<uint32_t>(v), CeilLog2(total));
        }
      }
      if (p.type == 'B') b->U(p.mvd_l1_zero, 1);
      if (s_.cabac_init_present) b->U(p.cabac_init, 1);
      if (p.tmvp) {
        // A P slice has no such flag and the decoder infers list 0, so col_from_l0 must stay true
        // there.
        if (p.type == 'B') b->U(p.col_from_l0, 1);
        if ((p.col_from_l0 && num[0] > 1) || (!p.col_from_l0 && num[1] > 1))
          b->Ue(static_cast<uint32_t>(p.col_ref_idx));
      }
      if ((s_.weighted_pred && p.type == 'P') || (s_.weighted_bipred && p.type == 'B')) {
        b->Ue(static_cast<uint32_t>(p.luma_denom));
        b->Se(p.chroma_denom_delta);
        for (int l = 0; l < lists; ++l) {
          // References without an entry get a default one, with both flags 0.
          auto at = [&](int i) {
            return i < static_cast<int>(p.weights[l].size()) ? p.weights[l][i] : WeightEntry{};
          };
          // Luma flags of the whole list come first, then the chroma flags, then the values; the
          // loops cannot be merged.
          for (int i = 0; i < num[l]; ++i) b->U(at(i).luma, 1);
          for (int i = 0; i < num[l]; ++i) b->U(at(i).chroma, 1);
          for (int i = 0; i < num[l]; ++i) {
            const WeightEntry w = at(i);
            if (w.luma) {
              b->Se(w.dw);
              b->Se(w.off);
            }
            if (w.chroma)
              for (int j = 0; j < 2; ++j) {
                b->Se(w.cdw[j]);
                b->Se(w.cdoff[j]);
              }
          }
        }
      }
      b->Ue(static_cast<uint32_t>(5 - p.max_merge));
    }
    b->Se(p.slice_qp_delta);
    // Follows the value the decoder will derive, as it decides whether the last flag is present.
    bool deblock_disabled = !s_.deblocking;
    if (s_.deblocking_override) {
      b->U(p.deblock_override, 1);
      if (p.deblock_override) {
        b->U(p.deblock_disabled, 1);
        deblock_disabled = p.deblock_disabled;
        if (!p.deblock_disabled) {
          b->Se(p.beta_div2);
          b->Se(p.tc_div2);
        }
      }
    }
    // The flag exists only if the PPS allows filtering across slices and some loop filter is
    // active in this slice.
    if (s_.lf_across_slices && (slice_.sao_luma || slice_.sao_chroma || !deblock_disabled))
      b->U(slice_no < static_cast<int>(p.slice_lf_across.size()) ? p.slice_lf_across[slice_no]
                                                                 : p.lf_across_slices,
           1);
  }

  // A segment ends at the next slice start, after segment_ctus CTBs or at the picture's end,
  // whichever comes first. With 36 CTBs, slice_starts {0, 20} and segment_ctus 8, segments start
  // at 0, 8, 16, 20 and 28.
  void Picture(const InterPicSpec& p, std::vector<uint8_t>* out) {
    const int n = CtbCount();
    ctb_slice_.assign(n, -1);
    depth_.assign(w8_ * h8_, 0);
    skip_.assign(w8_ * h8_, 0);
    // Copies, because Cu() and Sao() erase entries as they use them.
    script_ = p.script;
    sao_script_ = p.sao_script;
    written_.push_back({std::vector<uint8_t>(s_.width * s_.height * 3 / 2, 0),
                        std::vector<uint8_t>(s_.width * s_.height, 0)});
    // Declared outside the loop so that a dependent segment goes on with the states its
    // predecessor left; a new slice loads them afresh.
    uint8_t states[kCabacContexts] = {};
    int addr = 0;
    int slice_no = -1;
    while (addr < n) {
      const bool starts_slice =
          std::find(p.slice_starts.begin(), p.slice_starts.end(), addr) != p.slice_starts.end();
      if (starts_slice) ++slice_no;
      const bool dependent = !starts_slice;
      int next_slice = n;
      for (int a : p.slice_starts)
        if (a > addr) next_slice = std::min(next_slice, a);
      const int end = std::min(next_slice, addr + p.segment_ctus);
      if (starts_slice) {
        slice_.type = p.type;
        slice_.num_ref[0] = p.num_ref[0];
        slice_.num_ref[1] = p.type == 'B' ? p.num_ref[1] : 0;
        if (slice_no > 0 && slice_no <= static_cast<int>(p.slice_l0_entries.size()))
          slice_.num_ref[0] = static_cast<int>(p.slice_l0_entries[slice_no - 1].size());
        slice_.max_merge = p.max_merge;
        slice_.mvd_l1_zero = p.mvd_l1_zero;
        slice_.sao_luma = s_.sao && p.sao_luma;
        slice_.sao_chroma = s_.sao && p.sao_chroma;
        slice_.addr = addr;
        const int init_type = p.type == 'I'   ? 0
                              : p.type == 'P' ? (p.cabac_init ? 2 : 1)
                                              : (p.cabac_init ? 1 : 2);
        std::memcpy(states, H265D_CABAC_TOTAL_MODELS[init_type][SliceQp(p)], kCabacContexts);
      } else if (!s_.dependent_slices) {
        break;  // segments need the PPS's permission
      }
      Bits b;
      SliceHeader(p, slice_no, addr, dependent, &b);
      b.U(1, 1);  // byte_alignment()
      while (b.bits() % 8) b.U(0, 1);
      // The arithmetic coder starts anew in each segment, although the context states may carry
      // over.
      CabacEncoder e(&b);
      for (int a = addr; a < end; ++a) {
        // Set before coding the CTB, so that its own units count as available to one another.
        ctb_slice_[a] = slice_.addr;
        Ctu(a, states, &e, &b);
        e.Terminate(a + 1 == end);  // end_of_slice_segment_flag
      }
      while (b.bits() % 8) b.U(0, 1);
      // Type 19 is an IDR picture, 1 a trailing picture used for reference and 0 one that is not.
      Append(out, Nal(p.idr ? 19 : p.reference ? 1 : 0, b.bytes()));
      addr = end;
    }
  }

  // A merge flag is present for a left or upper CTB of the same slice, left first, and a set flag
  // ends the CTB's parameters.
  void Sao(int a, uint8_t* states, CabacEncoder* e) {
    // No script entry is used up here, so sao_script lines up with the CTBs of slices that have
    // SAO on.
    if (!slice_.sao_luma && !slice_.sao_chroma) return;
    const int cx = a % CtbCols(), cy = a / CtbCols();
    if (!sao_script_.empty()) {
      const SaoScript sc = sao_script_.front();
      sao_script_.erase(sao_script_.begin());
      ScriptedSao(sc, cx > 0 && ctb_slice_[a - 1] == slice_.addr,
                  cy > 0 && ctb_slice_[a - CtbCols()] == slice_.addr, states, e);
      return;
    }
    if (cx > 0 && ctb_slice_[a - 1] == slice_.addr) {
      const bool merge = Chance(25);
      e->Decision(&states[kCtxSaoMerge], merge);
      if (merge) return;
    }
    if (cy > 0 && ctb_slice_[a - CtbCols()] == slice_.addr) {
      const bool merge = Chance(25);
      e->Decision(&states[kCtxSaoMerge], merge);
      if (merge) return;
    }
    // Outlives the loop body because Cr has no type of its own and reuses that of Cb.
    int type = 0;
    for (int c = 0; c < 3; ++c) {
      if (!(c == 0 ? slice_.sao_luma : slice_.sao_chroma)) continue;
      if (c < 2) {
        type = Rand(3);
        e->Decision(&states[kCtxSaoType], type != 0);
        if (type != 0) e->Bypass(type == 2);
      }
      if (type == 0) continue;
      int abs[4];
      for (int& v : abs) {
        // Truncated unary with a maximum of 7: 3 is written as 1110, and 7 as seven ones with no
        // closing zero.
        v = Rand(8);
        for (int i = 0; i < std::min(v + 1, 7); ++i) e->Bypass(i < v);
      }
      if (type == 1) {
        for (int v : abs)
          if (v) e->Bypass(Rand(2));
        // Favours the last start positions, where the four consecutive bands reach the end of the
        // 32 or wrap past it.
        const int band = Chance(30) ? 28 + Rand(4) : Rand(32);
        for (int i = 4; i >= 0; --i) e->Bypass((band >> i) & 1);
      } else if (c < 2) {
        // Coded for luma and Cb; Cr shares the class of Cb.
        const int cls = Rand(4);
        e->Bypass(cls >> 1);
        e->Bypass(cls & 1);
      }
    }
  }

  // Writes the same syntax as the random path. A merge asked for without that neighbour in the
  // slice is ignored, and the entry's own types and offsets are written instead.
  void ScriptedSao(const SaoScript& sc, bool left, bool up, uint8_t* states, CabacEncoder* e) {
    if (left) {
      e->Decision(&states[kCtxSaoMerge], sc.merge == 1);
      if (sc.merge == 1) return;
    }
    if (up) {
      e->Decision(&states[kCtxSaoMerge], sc.merge == 2);
      if (sc.merge == 2) return;
    }
    for (int c = 0; c < 3; ++c) {
      if (!(c == 0 ? slice_.sao_luma : slice_.sao_chroma)) continue;
      const int type = sc.type[c > 0];
      if (c < 2) {
        e->Decision(&states[kCtxSaoType], type != 0);
        if (type != 0) e->Bypass(type == 2);
      }
      if (type == 0) continue;
      for (int v : sc.abs[c])
        for (int i = 0; i < std::min(v + 1, 7); ++i) e->Bypass(i < v);
      if (type == 1) {
        for (int k = 0; k < 4; ++k)
          if (sc.abs[c][k]) e->Bypass(sc.sign[c][k]);
        for (int i = 4; i >= 0; --i) e->Bypass((sc.band[c] >> i) & 1);
      } else if (c < 2) {
        e->Bypass(sc.eo_class[c] >> 1);
        e->Bypass(sc.eo_class[c] & 1);
      }
    }
  }

  void Ctu(int a, uint8_t* states, CabacEncoder* e, Bits* b) {
    Sao(a, states, e);
    const int x0 = (a % CtbCols()) * 16, y0 = (a / CtbCols()) * 16;
    const bool fits = x0 + 16 <= s_.width && y0 + 16 <= s_.height;
    // Looks at the next scripted unit alone. Once split, the CTB takes one unit for each 8x8 block
    // inside the picture, so scripted 8x8 units should come in fours for a whole CTB.
    bool split = script_.empty() ? Chance(s_.p_split) : script_.front().size == 8;
    if (fits) {
      // The context is the number of available neighbours, left and above, that are split deeper
      // than this CTB: 0, 1 or 2.
      int inc = 0;
      if (Avail(x0 - 1, y0, slice_.addr) && depth_[(y0 / 8) * w8_ + (x0 - 1) / 8] > 0) inc++;
      if (Avail(x0, y0 - 1, slice_.addr) && depth_[((y0 - 1) / 8) * w8_ + x0 / 8] > 0) inc++;
      e->Decision(&states[kCtxSplitCu + inc], split);
    } else {
      // A CTB crossing the picture's edge has no split flag, as the decoder infers the split.
      split = true;
    }
    if (!split) {
      Cu(x0, y0, 16, states, e, b);
      return;
    }
    for (int k = 0; k < 4; ++k) {
      const int x = x0 + (k & 1) * 8, y = y0 + (k >> 1) * 8;
      if (x < s_.width && y < s_.height) Cu(x, y, 8, states, e, b);
    }
  }

  // The percentages apply one after another: with the defaults, 8% of units in P and B slices are
  // PCM and 25% of the other 92%, that is 23%, are skips. Merged 2Nx2N units add further skips.
  CuScript RandomCu(int size) {
    CuScript c;
    c.size = size;
    if (s_.transquant_bypass) c.bypass = Chance(30);
    if (slice_.type == 'I' || Chance(s_.p_intra)) {
      c.kind = 'I';
      return c;
    }
    if (Chance(s_.p_skip)) {
      c.kind = 'S';
      c.pus.resize(1);
      c.pus[0].merge_idx = Rand(std::max(slice_.max_merge, 1));
      return c;
    }
    c.kind = 'P';
    if (size == 8) {
      // Relies on the order of InterPart, whose first three values are these shapes.
      c.part = Rand(3);  // 2Nx2N, 2NxN, Nx2N
    } else {
      const int parts[] = {k2Nx2N, k2NxN, kNx2N, k2NxnU, k2NxnD, knLx2N, knRx2N};
      // The first three entries are the shapes allowed without AMP, so their place in the array
      // matters.
      c.part = parts[Rand(s_.amp ? 7 : 3)];
    }
    const int npu = c.part == k2Nx2N ? 1 : 2;
    for (int i = 0; i < npu; ++i) {
      PuScript u;
      u.merge = s_.merge_only || Chance(s_.p_merge);
      // Such a unit carries no rqt_root_cbf; the decoder infers 1 and expects a residual, which is
      // not written here.
      if (c.part == k2Nx2N && u.merge) {  // that is a skipped unit with residual: write a skip
        c.kind = 'S';
        u.merge_idx = Rand(std::max(slice_.max_merge, 1));
        c.pus = {u};
        return c;
      }
      u.merge_idx = Rand(std::max(slice_.max_merge, 1));
      u.pred = slice_.type == 'B' ? Rand(3) : 0;
      for (int l = 0; l < 2; ++l) {
        u.ref[l] = Rand(std::max(slice_.num_ref[l], 1));
        u.mvp[l] = Rand(2);
        for (int k = 0; k < 2; ++k) {
          u.mvd[l][k] = Chance(20) ? 0 : Rand(2 * s_.mvd_range + 1) - s_.mvd_range;
          if (s_.far_every && Rand(s_.far_every) == 0)
            u.mvd[l][k] = (Chance(50) ? 1 : -1) * (4000 + Rand(28767));
        }
      }
      c.pus.push_back(u);
    }
    return c;
  }

  // Writes one coding unit, scripted or random. The order of steps is the syntax order, and the
  // neighbour contexts are read before the maps take this unit's values.
  void Cu(int x0, int y0, int size, uint8_t* states, CabacEncoder* e, Bits* b) {
    CuScript c;
    if (!script_.empty()) {
      c = script_.front();
      script_.erase(script_.begin());
    } else {
      c = RandomCu(size);
    }
    // The place in the CTB decides the size, whatever the script says.
    c.size = size;
    const int depth = size == 16 ? 0 : 1;
    if (s_.transquant_bypass) e->Decision(&states[kCtxBypass], c.bypass);
    if (slice_.type != 'I') {
      int inc = 0;
      if (Avail(x0 - 1, y0, slice_.addr) && skip_[(y0 / 8) * w8_ + (x0 - 1) / 8]) inc++;
      if (Avail(x0, y0 - 1, slice_.addr) && skip_[((y0 - 1) / 8) * w8_ + x0 / 8]) inc++;
      e->Decision(&states[kCtxSkip + inc], c.kind == 'S');
    }
    // Skipped and PCM units return early below, so the maps are updated here for every kind.
    for (int y = y0; y < y0 + size && y < s_.height; y += 8)
      for (int x = x0; x < x0 + size && x < s_.width; x += 8) {
        depth_[(y / 8) * w8_ + x / 8] = depth;
        skip_[(y / 8) * w8_ + x / 8] = c.kind == 'S';
      }
    if (c.kind == 'S') {
      MergeIdx(c.pus[0].merge_idx, states, e);
      return;
    }
    if (slice_.type != 'I') e->Decision(&states[kCtxPredMode], c.kind == 'I');
    if (c.kind == 'I') {
      // An intra unit has a partition mode only at the minimum size, 8.
      if (size == 8) e->Decision(&states[kCtxPartMode], 1);  // 2Nx2N
      // The terminating bin closes the arithmetic codeword, so raw samples can follow from the
      // next byte boundary. Restart() then begins a new codeword; the context states are kept.
      e->Terminate(1);                                       // pcm_flag
      while (b->bits() % 8) b->U(0, 1);
      Pcm(x0, y0, size, c.bypass || s_.pcm_loop_filter_disabled, b);
      e->Restart();
      return;
    }
    PartMode(c.part, size, states, e);
    const int q = size / 4, h = size / 2;
    struct Rect {
      int w, h;
    };
    // Only width plus height is used, to find the 8x4 and 4x8 units; the decoder works out
    // positions itself.
    std::vector<Rect> r;
    switch (c.part) {
      case k2Nx2N:
        r = {{size, size}};
        break;
      case k2NxN:
        r = {{size, h}, {size, h}};
        break;
      case kNx2N:
        r = {{h, size}, {h, size}};
        break;
      case k2NxnU:
        r = {{size, q}, {size, size - q}};
        break;
      case k2NxnD:
        r = {{size, size - q}, {size, q}};
        break;
      case knLx2N:
        r = {{q, size}, {size - q, size}};
        break;
      default:
        r = {{size - q, size}, {q, size}};
        break;
    }
    for (size_t i = 0; i < r.size(); ++i) {
      PuScript u = c.pus.at(i);
      // A sum of 12 means 8x4 or 4x8, which may not be predicted from both lists; such a unit
      // falls back to list 0.
      if (r[i].w + r[i].h == 12 && u.pred == 2) u.pred = 0;
      Pu(u, r[i].w + r[i].h == 12, depth, states, e);
    }
    // A merged 2Nx2N unit has no such bin, so scripts must give it as kind 'S'.
    e->Decision(&states[kCtxRqtRoot], 0);  // rqt_root_cbf: no residual
  }

  // One bin tells 2Nx2N, the next the direction, and with AMP at size 16 a third tells the even
  // split, followed by a bypass bin for the side. 2NxnD becomes 0, 1, 0, 1.
  void PartMode(int part, int size, uint8_t* states, CabacEncoder* e) {
    e->Decision(&states[kCtxPartMode], part == k2Nx2N);
    if (part == k2Nx2N) return;
    const bool hor = part == k2NxN || part == k2NxnU || part == k2NxnD;
    e->Decision(&states[kCtxPartMode + 1], hor);
    if (size == 8 || !s_.amp) return;
    if (hor) {
      e->Decision(&states[kCtxPartMode + 3], part == k2NxN);
      if (part != k2NxN) e->Bypass(part == k2NxnD);
    } else {
      e->Decision(&states[kCtxPartMode + 3], part == kNx2N);
      if (part != kNx2N) e->Bypass(part == knRx2N);
    }
  }

  // Truncated unary up to max_merge - 1, with a context for the first bin only. With 5 candidates,
  // index 2 is 110 and index 4 is 1111; with one candidate nothing is written.
  void MergeIdx(int v, uint8_t* states, CabacEncoder* e) {
    const int cmax = slice_.max_merge - 1;
    for (int i = 0; i < cmax; ++i) {
      if (i == 0)
        e->Decision(&states[kCtxMergeIdx], v > 0);
      else
        e->Bypass(v > i);
      if (v <= i) break;
    }
  }

  void Pu(const PuScript& u, bool small, int depth, uint8_t* states, CabacEncoder* e) {
    e->Decision(&states[kCtxMergeFlag], u.merge);
    if (u.merge) {
      MergeIdx(u.merge_idx, states, e);
      return;
    }
    if (slice_.type == 'B') {
      // An 8x4 or 4x8 unit has no bin for two lists, just the choice of list.
      if (!small) e->Decision(&states[kCtxInterPred + depth], u.pred == 2);
      if (u.pred != 2) e->Decision(&states[kCtxInterPred + 4], u.pred);
    }
    for (int l = 0; l < 2; ++l) {
      if (!(u.pred == 2 || u.pred == l)) continue;
      const int cmax = slice_.num_ref[l] - 1;
      // Truncated unary: the first two bins have contexts, later ones are bypassed, and a list of
      // one entry takes no bins.
      for (int i = 0; i < cmax; ++i) {
        if (i < 2)
          e->Decision(&states[kCtxRefIdx + i], u.ref[l] > i);
        else
          e->Bypass(u.ref[l] > i);
        if (u.ref[l] <= i) break;
      }
      // With mvd_l1_zero a unit using both lists has no list 1 difference; the decoder takes zero
      // and the scripted value is dropped. The predictor index is still written.
      if (!(l == 1 && slice_.mvd_l1_zero && u.pred == 2)) Mvd(u.mvd[l], states, e);
      e->Decision(&states[kCtxMvp], u.mvp[l]);
    }
  }

  // The components are interleaved: both zero tests, then both greater-than-one tests, then
  // magnitude and sign of each in turn.
  void Mvd(const int* v, uint8_t* states, CabacEncoder* e) {
    for (int k = 0; k < 2; ++k) e->Decision(&states[kCtxMvdGt0], v[k] != 0);
    for (int k = 0; k < 2; ++k)
      if (v[k]) e->Decision(&states[kCtxMvdGt1], std::abs(v[k]) > 1);
    for (int k = 0; k < 2; ++k) {
      if (!v[k]) continue;
      if (std::abs(v[k]) > 1) {  // abs_mvd_minus2, first-order Exp-Golomb
        // For a magnitude of 7 the rest is 5: a 1 takes off 2 and raises the order to 2, a 0 ends
        // the prefix, and the remaining 3 goes out as 11.
        int rest = std::abs(v[k]) - 2, order = 1;
        while (rest >= (1 << order)) {
          e->Bypass(1);
          rest -= 1 << order;
          ++order;
        }
        e->Bypass(0);
        while (order--) e->Bypass((rest >> order) & 1);
      }
      e->Bypass(v[k] < 0);
    }
  }

  // Smooth samples with a step per unit, so that the filters have work.
  void Pcm(int x0, int y0, int size, bool kept, Bits* b) {
    Written& w = written_.back();
    // A mean of 40 to 215 with slopes of -3 to 3 per sample; the noise added below is at most 2
    // either way.
    const int dc = 40 + Rand(176), gx = Rand(7) - 3, gy = Rand(7) - 3;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const int v = std::clamp(dc + gx * x + gy * y + Rand(5) - 2, 0, 255);
        b->U(static_cast<uint32_t>(v), 8);
        w.samples[(y0 + y) * s_.width + x0 + x] = static_cast<uint8_t>(v);
        w.kept[(y0 + y) * s_.width + x0 + x] = kept;
      }
    const int cb = 40 + Rand(176), cr = 40 + Rand(176);
    const int cw = s_.width / 2, plane = s_.width * s_.height;
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < (size / 2) * (size / 2); ++k) {
        const int v = std::clamp((c ? cr : cb) + Rand(5) - 2, 0, 255);
        b->U(static_cast<uint32_t>(v), 8);
        // The chroma planes are a quarter of the luma size: at 96x96, Cb starts at 9216 and Cr at
        // 11520.
        w.samples[plane + c * plane / 4 + (y0 / 2 + k / (size / 2)) * cw + x0 / 2 +
                  k % (size / 2)] = static_cast<uint8_t>(v);
      }
  }

  InterStreamSpec s_;
  std::mt19937 rng_;
  int w8_, h8_;
  // Slice address by CTB, -1 until coded.
  std::vector<int> ctb_slice_;
  // One entry per 8x8 block, in rows of w8_.
  std::vector<uint8_t> depth_, skip_;
  std::vector<CuScript> script_;
  std::vector<SaoScript> sao_script_;
  SliceCtx slice_{};
  std::vector<Written> written_;
};

// For callers that need just the stream; use InterWriter directly to get written() as well.
inline std::vector<uint8_t> InterStream(const InterStreamSpec& s) {
  return InterWriter(s).Stream();
}

}  // namespace qv::h265test

#endif  // QV_CODECS_H265DEC_TESTS_H265_INTER_WRITER_H_
