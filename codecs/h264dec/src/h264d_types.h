// Records shared by the modules of the main H.264 decoder: the macroblock type
// vocabulary, parameter sets, pictures and reference entries, the slice, row
// store and macroblock contexts, and the decoder and frame contexts that own
// them. Everything lives in the two caller memory blocks.
#ifndef QV_CODECS_H264DEC_H264D_TYPES_H_
#define QV_CODECS_H264DEC_H264D_TYPES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zqah264d.h"

// ---------------------------------------------------------------------------
// Macroblock type word.
enum : uint16_t {
  MBT_PART = 0x000F,
  MBT_I16x16 = 0x0010,
  MBT_INxN = 0x0020,
  MBT_IPCM = 0x0040,
  MBT_FIELD = 0x0080,
  MBT_DIRECT = 0x0100,
  MBT_SKIP = 0x0200,
  MBT_REF0 = 0x0400,
  MBT_T8x8 = 0x0800,
  MBT_P0_L0 = 0x1000,
  MBT_P1_L0 = 0x2000,
  MBT_P0_L1 = 0x4000,
  MBT_P1_L1 = 0x8000,
};

inline bool MbIsIntra(uint32_t t) { return (t & 0xF70F) == 0 && (t & 0x0070) != 0; }
inline bool MbIsIPCM(uint32_t t) { return (t & 0xF74F) == 0x0040; }
inline bool MbIsI16x16(uint32_t t) { return (t & 0xF71F) == 0x0010; }
inline bool MbIsINxN(uint32_t t) { return (t & 0xF72F) == 0x0020; }
inline bool MbUsesL0(uint32_t t) { return (t & 0x3000) != 0; }
inline bool MbUsesL1(uint32_t t) { return (t & 0xC000) != 0; }

constexpr uint16_t kPSkipType = 0x3201;
constexpr uint16_t kBSkipType = 0xF300;

struct H264D_MB_TYPE_ENTRY {
  uint16_t type;
  uint8_t pred;  // Intra16x16 mode, or the partition count of P/B types
  uint8_t cbp;
};
extern const H264D_MB_TYPE_ENTRY mb_type_table[54];

struct H264D_SUB_MB_TYPE_ENTRY {
  uint16_t type;
  uint8_t parts;
};
extern const H264D_SUB_MB_TYPE_ENTRY sub_mb_type_table[17];

// Luma 4x4 blocks in decoding order to count-cache positions, then Cb, Cr and
// the three DC blocks.
extern const uint8_t H264D_NNZ_SCAN[27];
// Luma 4x4 blocks in decoding order to motion/intra-mode cache positions.
extern const uint8_t H264D_INTER_CONVERT_TABLE[16];
// Chroma QP from clip(0, 51, QP + offset).
extern const uint8_t H264D_QP_SCALE_CR_TBL[52];

// Position of luma 4x4 block blkIdx (decoding order) inside its macroblock.
constexpr int H264D_BlockX(int blk) { return ((blk >> 2) & 1) * 8 + (blk & 1) * 4; }
constexpr int H264D_BlockY(int blk) { return ((blk >> 3) & 1) * 8 + ((blk >> 1) & 1) * 4; }

constexpr int kSliceP = 0;
constexpr int kSliceB = 1;
constexpr int kSliceI = 2;
constexpr int kSliceSI = 4;

// ---------------------------------------------------------------------------
// Parameter sets.
struct H264D_SPS {
  int32_t profile_idc;
  int32_t level_idc;
  int32_t seq_parameter_set_id;
  int32_t chroma_format_idc;
  int32_t seq_scaling_matrix_present_flag;
  uint8_t scaling4x4[6][16];  // transposed: column-major
  uint8_t scaling8x8[2][64];
  int32_t log2_max_frame_num;
  int32_t pic_order_cnt_type;
  int32_t log2_max_poc_lsb;
  int32_t delta_pic_order_always_zero_flag;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  int32_t num_ref_frames_in_poc_cycle;
  int32_t offset_for_ref_frame[255];
  int32_t max_num_ref_frames;
  int32_t gaps_in_frame_num_allowed;
  int32_t width_mbs;
  int32_t height_map_units;
  int32_t frame_mbs_only_flag;
  int32_t mb_adaptive_frame_field_flag;
  int32_t direct_8x8_inference_flag;
  int32_t frame_cropping_flag;
  int32_t crop_left, crop_right, crop_top, crop_bottom;
  uint8_t vui_parameters_present_flag;
  uint8_t aspect_ratio_info_present_flag;
  uint8_t aspect_ratio_idc;
  uint16_t sar_width, sar_height;
  uint8_t overscan_info_present_flag;
  uint8_t overscan_appropriate_flag;
  uint8_t video_signal_type_present_flag;
  uint8_t video_format;
  uint8_t video_full_range_flag;
};

struct H264D_PPS {
  int32_t pic_parameter_set_id;
  int32_t seq_parameter_set_id;
  int32_t entropy_coding_mode_flag;
  int32_t bottom_field_pic_order_in_frame_present_flag;
  int32_t num_ref_idx_default[2];
  int32_t weighted_pred_flag;
  int32_t weighted_bipred_idc;
  uint8_t pic_init_qp;
  uint8_t reserved;
  int8_t chroma_qp_index_offset;
  int8_t second_chroma_qp_index_offset;
  int32_t deblocking_filter_control_present_flag;
  int32_t constrained_intra_pred_flag;
  int32_t reserved2;
  int32_t transform_8x8_mode_flag;
  int32_t pic_scaling_matrix_present_flag;
  int32_t level_scale4x4[6][6][16];  // [list][qP % 6][column-major position]
  int32_t level_scale8x8[2][6][64];
  uint8_t scaling4x4[6][16];
  uint8_t scaling8x8[2][64];
};

constexpr int kMaxStoredSets = 16;
struct H264D_PARAM_SETS {
  int32_t sps_count;
  H264D_SPS sps[kMaxStoredSets + 1];  // the last one is the parse slot
  int32_t pps_count;
  H264D_PPS pps[kMaxStoredSets + 1];
};

// The decoder-less probe of AVC_InterpretSPS keeps 8 of each.
constexpr int kMaxProbeSets = 8;
struct H264D_PROBE_SETS {
  int32_t sps_count;
  H264D_SPS sps[kMaxProbeSets + 1];
  int32_t pps_count;
  H264D_PPS pps[kMaxProbeSets + 1];
};

// ---------------------------------------------------------------------------
// Pictures and the decoded picture buffer.
struct H264D_THREAD;

struct H264D_PROGRESS {
  std::atomic<int32_t> row[2];  // [0] frame or top field, [1] bottom field
};

constexpr int32_t kProgressDone = 0x7FFFFFFF;
constexpr int kMaxDpbFrames = 33;  // 16 references, 16 frame contexts, the grey frame

struct H264D_PICTURE {
  uint8_t* plane[3];
  int32_t stride[3];
  int32_t frame_num;
  int32_t number;  // FrameNum or LongTermFrameIdx as the lists use it
  int32_t poc;
  int32_t top_poc;
  int32_t bottom_poc;
  std::atomic<int32_t> in_use;
  int32_t structure;  // 1 top, 2 bottom, 3 frame
  std::atomic<int32_t> release_marker;
  const uint8_t* identity;
  // Identities of this picture's list-0 and list-1 references, per parity
  // ([0] frame or top field, [1] bottom field), for temporal direct.
  const uint8_t* ref_ids[2][2][32];
  int32_t ref_long_term[2][2][32];
  uint16_t* mb_types;
  // Vectors of the 4x4 blocks while the picture is decoded, 16 per
  // macroblock at 16 * (addr & mv_mask): the picture's own arrays (mask all
  // ones), or the decoding context's ring of recent rows (see img.h).
  int32_t* mv[2];
  int32_t mv_mask;
  // What later pictures read as co-located motion, in the own arrays at
  // col_step * addr: all 16 vectors, the corner vector of each 8x8 (4;
  // all that direct prediction reads under direct_8x8_inference_flag), or
  // none (0: no reference when it began).
  int32_t* own_mv[2];
  int32_t col_step;
  int8_t* ref[2];
  H264D_THREAD* owner;
  H264D_PROGRESS* progress;
  int32_t index;      // slot in the store
  int32_t gap_frame;  // made for a frame-number gap
  // Not what the encoder had: lost or concealed macroblocks, predicted from
  // such a picture, a gap frame or the grey frame. Final once the picture's
  // progress is done.
  std::atomic<int32_t> damaged;
};

// Per frame context: marking of one store frame.
struct H264D_PIC_REF {
  H264D_PICTURE* pic;
  int32_t marking;  // 0 none, 1 top, 2 bottom, 3 both/frame
  int32_t long_term;
};

// One entry of RefPicList0/1: the referenced frame or field.
struct H264D_REF_ENTRY {
  H264D_PICTURE* pic;  // null: no picture
  uint8_t* plane[3];   // sample (0,0) of the frame or field
  const uint8_t* identity;
  int32_t poc;
  int32_t structure;
  int32_t number;
  int32_t marking;
  int32_t long_term;
};

struct H264D_DPB {
  H264D_PICTURE pics[kMaxDpbFrames];
  int32_t frame_count;
  int32_t width, height, width_mbs, height_mbs;
  int32_t output_in_place;
  int32_t has_conceal_frame;  // pics[frame_count] is the grey frame
};

struct H264D_MMCO {
  int32_t op;
  int32_t pic_num;  // picNumX reduced modulo MaxPicNum
  int32_t index;
};

constexpr int kMaxMmco = 66;
constexpr int kMaxListCmds = 33;  // one per active index plus the closing one

// ---------------------------------------------------------------------------
// RBSP reader.
struct H264D_BITSTREAM {
  const uint8_t* data;
  int32_t size_bits;   // RBSP size without the stop bit and trailing zeros
  int32_t size_bytes;  // bytes that may be read; beyond them reads give zero
  uint32_t pos;
};

// ---------------------------------------------------------------------------
// Slice context.
struct H264D_SLICE_CTX {
  int32_t first_mb_x, first_mb_y;
  H264D_SPS sps;
  H264D_PPS pps;
  int32_t first_mb_in_slice;
  int32_t slice_type;
  int32_t pic_parameter_set_id;
  int32_t frame_num;
  int32_t pic_order_cnt_lsb;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt[2];
  int32_t direct_spatial_mv_pred_flag;
  int32_t list_mod_value[2][kMaxListCmds];
  uint8_t list_mod_cmd[2][kMaxListCmds];
  int32_t list_mod_count[2];
  int32_t ref_pic_list_modification_flag[2];
  int32_t luma_log2_weight_denom;
  int32_t chroma_log2_weight_denom;
  int32_t weights[2][32][3];
  int32_t offsets[2][32][3];
  H264D_MMCO mmco[kMaxMmco];
  int32_t cabac_init_idc;
  int32_t slice_qp;
  int32_t disable_deblocking_filter_idc;
  int32_t filter_offset_a, filter_offset_b;
  int32_t adaptive_ref_pic_marking_mode_flag;
  int32_t long_term_reference;  // long_term_reference_flag - 1 of an IDR
  int32_t prev_frame_num;       // -1: none
  int32_t frame_num_offset;
  int32_t prev_frame_num_offset;
  int32_t poc_msb;
  int32_t prev_poc_lsb;
  int32_t prev_poc_msb;
  int32_t mmco5_prev_poc_lsb;  // values used after a picture with MMCO 5
  int32_t mmco5_prev_bottom;
  int32_t mmco5_reserved;
  int32_t slice_num;
  int32_t list_cache_key[3];
  int32_t weighting;
  int32_t deblocking_enabled;
  int32_t prev_ref_bottom_field;
  int32_t fields_decoded;
  int32_t scaling_matrices;
  int32_t end_status;
  int32_t first_field_entered;
  int32_t nal_ref_idc;
  int32_t idr;
  int32_t field_pic_flag;  // 2 until the first picture
  int32_t not_first_slice;
  int32_t first_field;
  int32_t short_count, long_count;
  int32_t list_count;
  int32_t num_ref_idx_active[2];
  int32_t had_mmco5;
  int32_t curr_pic_num, max_pic_num;
  int32_t curr_poc;
  int32_t mmco_count;
  int32_t slice_data_lost;
  // A reference picture went missing (a frame_num gap the stream does not
  // allow, or prediction before any IDR or I picture): pictures predicted
  // until the next IDR are wrong.
  int32_t refs_broken;
  H264D_PIC_REF* long_refs[17];
  H264D_PIC_REF* short_refs[17];
  H264D_REF_ENTRY ref_list[2][32];
  H264D_REF_ENTRY work_list[2][33];
  int32_t unmarked_frame_nums[kMaxMmco];
  // Watermark extraction state.
  int32_t wm_enable;
  int32_t wm_flags;
  uint8_t* wm_buffer;
  int32_t wm_capacity;
  int32_t wm_pos;
  int32_t list_mod_failed;
  int32_t slice_overlap;
  // Extra state kept across pictures.
  int32_t bottom_field_flag;
  int32_t structure;
  int32_t idr_pic_id;
  int32_t mmco5_in_pic;  // the picture being decoded carries MMCO 5
  int32_t sps_changed;
  // Where the last slice's macroblock loop stopped, for the concealment map:
  // the last macroblock it decoded, or (error 1) the one it failed in.
  int32_t erc_last_mb;
  int32_t erc_error;
};

// ---------------------------------------------------------------------------
// Row store.
struct H264D_PICTURE;
struct H264D_IMG_CTX {
  int32_t width_px, height_px;
  int32_t width_mb, height_mb;
  int32_t blk_offset[2][16];
  uint8_t* avail_table;
  uint8_t* qp_row;
  uint8_t* qpc_cb_row;
  uint8_t* qpc_cr_row;
  uint8_t* nnz_row;  // 24 bytes per entry
  uint16_t* cbp_row;
  uint16_t* slice_num_row;
  uint8_t* intra_row_y;  // 16 bytes per column, padded on both sides
  uint8_t* intra_row_cb;
  uint8_t* intra_row_cr;
  uint8_t* cur_avail;
  H264D_PICTURE* cur_pic;
  int32_t threads;
  uint32_t first_slice_type;
  int32_t pic_damaged;
  int32_t field_shift;  // 1 in field pictures
  int32_t bottom;       // current picture is a bottom field
  // The motion of the picture being decoded, read back only by its next
  // macroblocks (H264D_DPB_PlaceMotion says which pictures use it).
  int32_t* mv_ring[2];
  int32_t mv_ring_mask;
};

// ---------------------------------------------------------------------------
// Macroblock context.
struct H264D_ECD_CTX;
struct H264D_INTRA_CTX;
struct H264D_INTER_CTX;
struct H264D_QT_CTX;
struct H264D_LPF_CTX;
struct H264D_ERC_CTX;

constexpr int kCache0 = 9;  // (0, 0) of the motion caches
constexpr int kNnz0 = 12;   // luma (0, 0) of the count cache

struct H264D_MB_CTX {
  H264D_IMG_CTX* img;
  H264D_SLICE_CTX* slice;
  H264D_ECD_CTX* ecd;
  H264D_INTRA_CTX* intra;
  H264D_INTER_CTX* inter;
  H264D_QT_CTX* qt;
  H264D_LPF_CTX* lpf;
  H264D_ERC_CTX* erc;
  const uint8_t* pcm;
  int32_t mb_addr;
  int32_t skip_run;
  int32_t mb_x, mb_y;
  int32_t qp;
  uint32_t qpc_cb, qpc_cr;
  int32_t qp_delta;
  uint16_t cbp;
  uint16_t cbp_left, cbp_top;
  uint16_t type_left_raw, type_top_raw;
  uint16_t types[5];
  uint16_t sub_types[4];
  int16_t slice_num, slice_num_left, slice_num_top;
  // Frame threads: reference indices of each list of the current slice whose
  // pictures were seen complete (set bits stay true for the whole slice).
  uint32_t refs_complete[2];
  // Reference indices of each list the current slice predicted from.
  uint32_t refs_used[2];
  alignas(16) int32_t mv_cache[2][40];
  alignas(16) int8_t ref_cache[2][40];
  alignas(16) uint64_t refpic_cache[2][40];
  alignas(16) uint8_t nnz_cache[80];
  void (*prefetch)(int32_t stride, int32_t rows, const uint8_t* address);
  int32_t last_slice;
  int32_t field;  // field picture: strides doubled, field scans
};

// ---------------------------------------------------------------------------
// Decoder, frame contexts and the thread pool.
struct H264D_DECODER;
struct H264D_THREAD_POOL;

struct H264D_FRAME_CTX {
  H264D_PROCESS_IN in;
  H264D_PROCESS_OUT out;
  // The output record of the access unit being decoded: the caller's with one
  // thread, `out` with frame threads.
  H264D_PROCESS_OUT* po;
  H264D_DECODER* decoder;
  int32_t width, height;
  int32_t width_mbs, height_mbs, mb_count;
  int32_t decoded_mbs;
  int32_t cur_poc;
  H264D_PARAM_SETS* param_sets;
  H264D_IMG_CTX* img;
  H264D_SLICE_CTX* slice;
  H264D_MB_CTX* mb;
  H264D_THREAD* thread;
  H264D_DECODER* decoder2;
  H264D_DPB* dpb;
  H264D_PIC_REF* frame_entries;
  H264D_CALLBACK_PARAM* callback;
  int32_t thread_index;
  int32_t b_deblock, svc_flag;
  int32_t thread_count;
  std::atomic<int32_t> setup_valid;
  std::atomic<int32_t> chain_broken;
  // Current picture of this context and whether a picture was started in the
  // access unit being decoded.
  H264D_PIC_REF* cur;
  int32_t pic_started;
  // A slice of the picture predicts from a reference that was never decoded.
  int32_t pic_refs_missing;
  // The pictures the slices of this one predicted from (or took direct
  // motion from), checked for damage when it ends.
  H264D_PICTURE* pic_refs_used[kMaxDpbFrames];
  int32_t pic_refs_used_count;
  int32_t conceal_flags;
  int32_t cpu_features;
  uint8_t* wm_buffer;
  // Frame threads: the state the next access unit starts from (slice
  // context after this picture's reference marking, parameter sets, marking
  // entries), taken once this picture's first slice has built its lists.
  H264D_SLICE_CTX* handoff_slice;
  H264D_PARAM_SETS* handoff_sets;
  H264D_PIC_REF* handoff_entries;
  int32_t handoff_done;
  H264D_PICTURE* job_pic;  // the picture of the running job, published complete at its end
};

struct H264D_DECODER {
  int32_t width, height, max_ref_frames, thread_count;
  int32_t output_in_place;
  int32_t conceal_flags;
  int32_t context_count;  // frame contexts: 1, or more than the threads
  H264D_FRAME_CTX* frame_ctx[16];
  H264D_DPB* dpb;
  H264D_CALLBACK_PARAM callback;
  int32_t watermark_enable;
  std::atomic<int32_t> watermark_ctx;
  int32_t svc_flag;
  int32_t b_deblock;
  H264D_THREAD_POOL* pool;
  int32_t cpu_features;
  int32_t wm_size;  // (width in MBs - 1) x (height in MBs - 1)
  // Copy of the last finished watermark block, taken before the callback of
  // the picture that finished it: the frame context's own buffer is
  // rewritten as soon as that context starts its next picture.
  uint8_t* wm_copy;
};

#endif  // QV_CODECS_H264DEC_H264D_TYPES_H_
