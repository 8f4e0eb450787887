// The decoder's working records: pictures and the decoded picture buffer,
// the slice state, the per-picture maps, the CTU context with its PU and TU
// records, and the frame context and instance header that own them.
#ifndef QV_CODECS_H265DEC_DECODER_H_
#define QV_CODECS_H265DEC_DECODER_H_

#include <atomic>
#include <cstdint>

#include "bitstream.h"
#include "cabac.h"
#include "h265d_types.h"
#include "param_sets.h"

struct _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU;

// ---------------------------------------------------------------------------
// Motion of a 4x4 luma block of the picture being decoded: what merge and
// AMVP read of their neighbours and what the deblocking filter compares.
struct H265D_MVF {
  int16_t mv[2][2];
  int8_t ref_idx[2];
  uint8_t ref_id[2];  // DPB slot of each reference: the filter compares pictures
  uint8_t pred;       // bit 0 list 0, bit 1 list 1; 0 for intra
  uint8_t pad[3];
};
static_assert(sizeof(H265D_MVF) == 16);

// Motion of a 16x16 block kept with a picture for the temporal candidates of
// later pictures: the vectors with the POC and long-term marking of their
// references as the slice that coded the block saw them.
struct H265D_COL_MV {
  int16_t mv[2][2];
  int32_t ref_poc[2];
  uint8_t pred;  // 0 intra (or not coded)
  uint8_t long_term[2];
  uint8_t pad;
};
static_assert(sizeof(H265D_COL_MV) == 20);

// A prediction unit of the CTU being decoded, as motion compensation takes
// it: position and size in the CTB (4-sample units) and the final motion.
struct H265D_PU_INFO {
  uint8_t x4, y4, w4, h4;
  H265D_MVF m;
};

struct H265D_PIC;

struct H265D_REF_LIST {
  H265D_PIC* pic[16];
  int32_t poc[16];
  uint8_t long_term[16];
  int32_t count;
};

enum : uint32_t {
  kPicWaitingOutput = 1,
  kPicInUse = 2,
  kPicDecoding = 4,
};

struct H265D_PROGRESS {
  void* owner;
  std::atomic<int32_t> row;  // luma rows final; -1 before, 0x7FFFFFFF complete
};

// A slot of the decoded picture buffer.
struct H265D_PIC {
  uint8_t* planes[3];
  int32_t stride[3];
  uint8_t* own_planes[3];  // decoder-owned planes (no caller-provided pictures)
  // Motion kept for later pictures, one record per 16x16 block.
  H265D_COL_MV* col;
  int32_t col_stride;
  uint16_t* slice_num;  // per CTB
  H265D_REF_LIST lists[2];
  int32_t poc;
  int32_t seq;
  int32_t reserved;
  std::atomic<uint32_t> flags;
  H265D_PROGRESS progress;
  int32_t ref_mark;
  uint8_t long_term;
  uint8_t no_rasl_output;  // an IRAP that started a coded video sequence
  uint8_t is_irap;
};

// The five subsets of a picture's reference picture set.
struct H265D_RPS_SUBSET {
  H265D_PIC* pic[16];
  int32_t poc[16];
  int32_t count;
};
struct H265D_RPS_STATE {
  H265D_RPS_SUBSET st_curr_before, st_curr_after, st_foll, lt_curr, lt_foll;
};

struct H265D_DPB {
  H265D_PIC slots[kMaxDpbSlots];
  int32_t n;  // usable slots; slot n is the substitute
  int32_t width, height;
  int32_t external;
  uint8_t* grey[3];
};

// ---------------------------------------------------------------------------
// Slice state.
struct H265D_SLICE_STATE {
  H265D_VPS vps;
  H265D_SPS sps;
  H265D_PPS pps;
  uint32_t active_generation;  // store generation the copies were taken at
  int32_t active_pps_index;
  H265D_ST_RPS slice_rps;
  const H265D_ST_RPS* rps;  // active short-term RPS, null for IDR
  int32_t lt_poc[32];
  uint8_t lt_used[32];
  uint8_t lt_count;
  uint32_t* entry_points;  // entry_point_offset_minus1 + 1
  int32_t entry_point_capacity;
  uint32_t slice_pic_parameter_set_id;
  int32_t slice_segment_address;
  uint32_t slice_addr_rs;
  int32_t slice_number;
  int32_t slice_type;
  int32_t slice_pic_order_cnt_lsb;
  int32_t num_ref_idx_active[2];
  int32_t collocated_ref_idx;
  int32_t max_num_merge_cand;
  int32_t slice_qp;
  int32_t slice_qp_delta, slice_cb_qp_offset, slice_cr_qp_offset;
  int32_t beta_offset, tc_offset;
  int32_t num_entry_point_offsets;
  uint32_t decode_start;
  int16_t luma_weight[2][16], luma_offset[2][16];
  int16_t chroma_weight[2][16][2], chroma_offset[2][16][2];
  uint8_t first_slice_segment_in_pic_flag, no_output_of_prior_pics_flag,
      dependent_slice_segment_flag, pic_output_flag, colour_plane_id,
      short_term_ref_pic_set_sps_flag, slice_temporal_mvp_enabled_flag, slice_sao_luma_flag,
      slice_sao_chroma_flag, ref_pic_list_modification_flag[2];
  uint8_t list_entry[2][16];
  uint8_t mvd_l1_zero_flag, cabac_init_flag, collocated_from_l0_flag, luma_log2_weight_denom,
      chroma_log2_weight_denom, slice_deblocking_filter_disabled_flag,
      slice_loop_filter_across_slices_enabled_flag;
  int32_t seq_counter;  // 8-bit count of coded video sequences
  H265D_RPS_STATE rps_state;
  int32_t error_mark;
  int32_t conceal_level;
  // CRA/BLA handling: whether the next IRAP starts a coded video sequence and
  // whether RASL pictures of the current one are skipped.
  uint8_t first_picture_pending;
  uint8_t skip_rasl;
  // Derived at each independent slice segment of a P or B slice.
  uint8_t no_backward_pred;  // no reference follows the current picture
  uint8_t ref_id[2][16];     // DPB slot of every list entry
  H265D_PIC* col_pic;
};

// ---------------------------------------------------------------------------
// Per-picture records of the frame context.
struct H265D_CTB_INFO {
  int32_t slice_addr_rs;
  uint16_t slice_number;
  uint8_t deblock_disabled;
  uint8_t lf_across_slices;
  int8_t beta_offset, tc_offset;
  uint8_t sao_type[3];
  uint8_t sao_band_or_class[3];
  int8_t sao_offset[3][4];
};

// Margin around each saved row: vector kernels may read past the samples
// they use.
constexpr int32_t kTopLinePad = 64;

struct H265D_IMG {
  H265D_CTB_INFO* ctb;
  H265D_MVF* mvf;         // per 4x4 of the picture
  uint8_t* cbf4;          // per 4x4: the luma transform block has coefficients
  uint8_t* bs_v;          // per 4 rows of every vertical 8x8-grid edge: boundary strength
  uint8_t* bs_h;          // per 4 columns of every horizontal 8x8-grid edge
  int32_t w4, h4;         // map sizes in 4x4 blocks
  uint8_t* sao_lines[3];  // per CTB row: its deblocked top and bottom rows
  uint8_t* sao_cols[3];   // per CTB column: its deblocked left and right columns
  // The last row of each CTB row as decoded, the CTB row's parity choosing
  // of two: the deblocking filter runs on a CTB row while the next is still
  // predicted from it, and that one's own row replaces it. Index x of the
  // component, kTopLinePad samples before and after.
  uint8_t* top_lines[2][3];
  uint8_t* sao_done;      // per CTB: filtered by SAO, the lines above are saved
  uint8_t* deblock_done;  // per CTB
  // Every CTB's deblocked borders were saved before any SAO (SAO of the
  // picture's CTBs on several threads at once).
  uint8_t sao_borders_saved;
  uint8_t* tile_decoded;  // per CTB: decoded by a tile worker
  uint8_t loop_filter;    // the picture runs deblocking or SAO somewhere

  uint8_t* intra_map;     // per 8x8: 1 for an intra CU
  uint8_t* skip_map;      // per 8x8: cu_skip_flag
  uint8_t* depth_map;     // per 8x8: cqtDepth
  int8_t* qp_map;         // per 8x8: QpY
  uint8_t* nofilter_map;  // per 8x8: 2 when the deblocking filter keeps the samples
  int32_t w8, h8;         // map size in 8x8 blocks
  H265D_PIC* cur;
  int32_t poc;
  int32_t ctus_decoded;
  int32_t ctus_in_pic;
  int32_t width, height;
  int32_t slices_seen, first_slices_seen;
};

// ---------------------------------------------------------------------------
// CTU decoding.
enum : uint8_t {
  kTuCbfLuma = 1,
  kTuCbfCb = 2,
  kTuCbfCr = 4,
  kTuBypass = 8,
  kTuChroma = 16,  // the TU carries its chroma blocks
  kTuNoPred = 32,  // nothing to predict or reconstruct (skip, PCM)
  kTuIntra = 64,
  kTuChromaParent = 128,  // 4x4 luma TU carrying the chroma of its 8x8 parent
};

struct H265D_TU_INFO {
  uint8_t x4, y4;  // position in the CTB in 4-sample units
  uint8_t log2;    // luma size (CU size for records without residual)
  uint8_t flags;
  uint8_t mode_l, mode_c;
  uint8_t qp_y;
  uint8_t chroma_mode_syntax;
  uint8_t tskip[3];
  uint8_t dc_only[3];
  uint16_t coeff[3];  // offsets of the coefficient blocks in the CTU's arena
  uint32_t zero_cols[3], zero_rows[3];
};

constexpr int kMaxTusPerCtu = 256 + 64;
constexpr int kMaxPusPerCtu = 256;
constexpr int kCoeffArena = 64 * 64 + 2 * 32 * 32;
// Row stride of the motion-compensation edge-emulation block.
constexpr int kEmuStride = 96;

struct H265D_DECODER;
struct H265D_FRAME_CTX;

struct H265D_QT_KERNELS;
struct H265D_INTRA_KERNELS;
struct H265D_INTER_KERNELS;
struct H265D_LF_KERNELS;

struct H265D_CTU_CTX {
  H265D_FRAME_CTX* f;
  const H265D_SPS* sps;
  const H265D_PPS* pps;
  H265D_SLICE_STATE* sh;
  H265D_IMG* img;
  H265D_CABAC_STATUS cabac;
  const H265D_QT_KERNELS* qt;
  const H265D_INTRA_KERNELS* intra;
  const H265D_INTER_KERNELS* inter;
  const H265D_LF_KERNELS* lf;
  int32_t ctb_addr_rs, ctb_addr_ts;
  int32_t x_ctb, y_ctb, ctb_x, ctb_y;
  int32_t qp_y;
  int32_t qp_pred;  // qPY_PREV of the next quantization group
  int32_t qp_cb, qp_cr;
  int32_t cu_qp_delta;
  uint8_t is_cu_qp_delta_coded;
  uint8_t first_qg;
  uint8_t avail_left, avail_above, avail_above_left, avail_above_right;
  uint32_t left_boundary, above_boundary;
  // CU being parsed.
  int32_t cu_x, cu_y, cu_log2;
  uint8_t cu_bypass, cu_intra, cu_pcm, part_mode, ct_depth;
  int32_t cu_first_tu;
  int32_t intra_mode[4];
  int32_t intra_mode_c;
  int32_t intra_chroma_syntax;
  int32_t max_trafo_depth;
  // Neighbour luma modes for most-probable-mode derivation.
  uint8_t left_modes[16], above_modes[16];
  // Availability of 4x4 units: word 0 the row above the CTB, word 1 + r row
  // r; bit 31 the column left of the CTB, bit 30 - j column j.
  uint32_t avail[18];
  // Records of the current CTU.
  H265D_TU_INFO tu[kMaxTusPerCtu];
  int32_t tu_count;
  int32_t coeff_used;
  alignas(64) int16_t coeffs[kCoeffArena];
  alignas(64) int16_t scratch[32 * 32];
  // Inter prediction units of the CTU and the availability of 4x4 units
  // for their candidates (as avail, marked as prediction units are derived).
  H265D_PU_INFO pu[kMaxPusPerCtu];
  int32_t pu_count;
  uint32_t mv_avail[18];
  uint8_t merge_2nx2n;  // the CU is 2Nx2N and merged: no rqt_root_cbf
  // Motion compensation: the two lists' 14-bit predictions and the
  // reference block with its filter margin when it leaves the picture.
  alignas(64) int16_t pred16[2][64 * 64];
  // A block of up to 71 x 71 samples with kMcReadPad readable past its rows.
  alignas(64) uint8_t emu[kEmuStride * 72];
  // SAO: the CTB with a ring of neighbours (stride 66).
  alignas(64) uint8_t sao_copy[66 * 67];
  // Wavefront storage.
  uint8_t wpp_states[kCabacContexts];
  // Prediction scratch.
  alignas(64) uint8_t ref_buf[2][4 * 64 + 32];
  // A tile worker's context: tiles decode side by side, so nothing is read
  // of a neighbour in another tile (the edges between tiles are done after).
  uint8_t tile_parallel;
};

// ---------------------------------------------------------------------------
// Frame context and instance header.

// What a frame context hands the next one with frame threads, as it stood
// when its picture was set up: picture order count and sequence state.
struct H265D_CARRY {
  int32_t prev_tid0_poc;
  int32_t seq_counter;
  uint8_t first_picture_pending;
  uint8_t skip_rasl;
};

struct H265D_ERC;

struct H265D_FRAME_CTX {
  H265D_DECODER* dec;
  ZQAH265D_PROC_INPUT in;
  ZQAH265D_PROC_OUTPUT out;
  H265D_PARAM_STORE* store;
  H265D_SLICE_STATE* sh;
  H265D_IMG* img;
  H265D_CTU_CTX* ctu;
  H265D_DPB* dpb;
  H265D_PIC_LIMITS limits;
  int32_t prev_tid0_poc;
  int32_t conceal_level;
  int32_t process_mode;
  int32_t frame_threads, tile_threads;
  int32_t setup_finished;
  H265D_CARRY carry;
  void* worker;  // its frame worker with frame threads, else null
  ZQAH265D_CALLBACK_PARAM callback;
  H265D_RBSP_READER slice_reader;  // the slice data of the segment being decoded
  H265D_ERC* erc;                  // concealment tables, null with concealment off
  void* tiles;                     // its tile workers with tile threads, else null
};

struct H265D_DECODER {
  ZQAH265D_ABILITY ability;  // concealment mode halved
  H265D_FRAME_CTX* frame_ctx[8];
  void* frame_manager;
  int32_t process_mode;
  int32_t cpu_features;
  std::atomic<int32_t> busy;
  H265D_DPB* dpb;
};

#endif  // QV_CODECS_H265DEC_DECODER_H_
