// The encoder's context: everything H264ENC_Create places in the caller's
// block, the kernel table and the state of the picture being coded.
#ifndef QV_CODECS_H264ENC_ENC_CONTEXT_H_
#define QV_CODECS_H264ENC_ENC_CONTEXT_H_

#include <cstdint>

#include "h264enc.h"

namespace h264enc {

constexpr int kLumaBorder = 16;
constexpr int kChromaBorder = 8;

enum SliceType { kSliceI = 0, kSliceP = 1, kSliceB = 2 };
enum MbType : uint16_t { kMbSkip = 0, kMbP16x16 = 1, kMbI4x4 = 9, kMbI16x16 = 15 };

// Coded-block-pattern word: bits 0-3 luma 8x8, bits 4-5 chroma pattern, then
// the CABAC coded_block_flags of the DC blocks.
constexpr uint32_t kCbpLumaDcFlag = 1u << 8;
constexpr uint32_t kCbpCbDcFlag = 1u << 9;
constexpr uint32_t kCbpCrDcFlag = 1u << 10;

struct MbRecord {
  uint16_t type;
  uint16_t nz;  // coded-coefficient flags of the 16 luma 4x4 blocks, raster order
  uint32_t cbp;
  int16_t mvd[2];  // quarter samples
  int16_t mv[2];
};
static_assert(sizeof(MbRecord) == 16);

// Pixel kernels, chosen once at creation: portable versions always, x86
// vector versions where the CPU has them. Both give identical results.
struct Kernels {
  int (*sad16x16)(const uint8_t* src, int ss, const uint8_t* ref, int rs);
  // SAD at the four whole-sample neighbours of ref: below, right, above, left.
  void (*sad16x16_x4)(const uint8_t* src, int ss, const uint8_t* ref, int rs, int out[4]);
  // SAD of src against the rounded average of a and b.
  int (*avg_sad16x16)(const uint8_t* src, int ss, const uint8_t* a, int as, const uint8_t* b,
                      int bs);
  // Half-sample planes of the 16x16 block at ref: 17 wide (x - 1/2 .. x + 15 + 1/2)
  // by 16 rows, stride 32; and 16 wide by 17 rows (y - 1/2 ..), stride 16.
  void (*half_hor)(const uint8_t* ref, int rs, uint8_t* out);
  void (*half_ver)(const uint8_t* ref, int rs, uint8_t* out);
  // 16x16 luma prediction at a quarter-sample vector; ref is the whole-sample position.
  void (*luma_mc)(const uint8_t* ref, int rs, int fx, int fy, uint8_t* dst, int ds);
  // 8x8 chroma prediction at an eighth-sample fraction.
  void (*chroma_mc)(const uint8_t* ref, int rs, int fx, int fy, uint8_t* dst, int ds);
  // Residual and forward core transform of the sixteen 4x4 blocks of a
  // macroblock (raster block order, each block raster).
  void (*sub_dct16x16)(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                       int16_t out[16][16]);
  // The same for the four 4x4 blocks of an 8x8 chroma block (raster order).
  void (*sub_dct8x8)(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t out[4][16]);
  // Quantises 16 coefficients in place and returns the number of non-zero levels.
  int (*quant4x4)(int16_t* coef, const int32_t* mf, int32_t f, int qbits);
  // Inverse core transform of dequantised coefficients, added to dst (clipped).
  void (*idct4x4_add)(uint8_t* dst, int ds, const int16_t* coef);
  // Deblocking of one edge of 16 (luma) or 8 (chroma) samples; pix points at q0,
  // step is the distance across the edge, stride along it.
  void (*deblock_luma)(uint8_t* pix, int step, int stride, int alpha, int beta,
                       const int8_t tc0[4]);
  void (*deblock_luma_intra)(uint8_t* pix, int step, int stride, int alpha, int beta);
  void (*deblock_chroma)(uint8_t* pix, int step, int stride, int alpha, int beta,
                         const int8_t tc0[4]);
  void (*deblock_chroma_intra)(uint8_t* pix, int step, int stride, int alpha, int beta);
};

void InitPlainKernels(Kernels* k);
// Residual and forward core transform of one 4x4 block (the plain kernels' own).
void Dct4x4(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t* out);
// Puts in the x86 vector kernels the CPU supports, up to SSE4.1 (level 1) or
// AVX2 (level 2); false when none.
bool InitX86Kernels(Kernels* k, int max_level = 2);

struct RefSlot {
  uint8_t* y;  // picture origin, inside the border
  uint8_t* u;
  uint8_t* v;
};

struct RefRecord {
  int16_t* mvf;    // two components per macroblock, quarter samples
  uint8_t* intra;  // 255 intra, 0 inter, per macroblock
  RefSlot slot[2];
  RefSlot saved;
};

struct RateCtl {
  int mode;
  int gop;
  int skip;
  int32_t i_excess;
  int32_t last_i_size;
  int last_i_q;
  int q_max, q_min;
  int floor;
  int32_t q;
  float frame_rate;
  int32_t byte_rate;
  float bytes_per_frame;
  float fullness;
  float frame_time, p_credit, b_credit;
  float buffer, upper, lower, target;
  int32_t predicted;
  float complexity;
  float offset;
};

struct BitWriter {
  uint8_t* base;
  uint32_t cap;
  uint32_t pos;  // next byte to store; may pass cap, which marks an overflow
  uint64_t acc;
  int n;  // bits pending in acc
};

struct Cabac {
  uint64_t low;
  uint32_t range;
  int queued;          // bits above the 10-bit window not yet written (first one dropped)
  int outstanding;     // 0xFF bytes held back for a carry
  uint8_t state[460];  // (pStateIdx << 1) | valMPS
};

// Coefficients of the macroblock being coded, levels in scan order.
struct MbCoeffs {
  int16_t luma[16][16];  // by coding-order block; intra 16x16 AC from index 1
  int16_t luma_dc[16];
  int16_t chroma_dc[2][4];
  int16_t chroma_ac[8][16];  // Cb blocks 0-3 then Cr, AC from index 1
  uint8_t luma_count[16];    // by coding-order block
  uint8_t luma_dc_count;
  uint8_t chroma_dc_count[2];
  uint8_t chroma_ac_count[8];
};

struct Context {
  Kernels k;
  uint8_t* block;
  uint32_t block_size;

  // Fixed at creation.
  int width, height;  // as configured
  int pad_w, pad_h;   // padded frame size
  int pic_h;          // coded picture height (a field's in field coding)
  int mb_w, mb_h;     // macroblocks of a coded picture
  int field, extraction, cabac;

  // Configuration that may change.
  _H264ENC_CONFIG_ config;
  int me_option;
  int skip_count;
  int profile_idc, level_idc, constraint_set3;
  uint32_t flags;
  int nal_room;  // 4 (Annex B) or 20 (packet format)
  RateCtl rc;

  // Picture counters.
  int pictures_since_idr;
  int order_base;
  int poc;
  int idr_pic_id;

  // The picture being coded.
  int slice_type;
  int idr;
  int parity;  // 1 frame or top field, 2 bottom field
  int chroma_off;
  int q, qp, qp_per, qp_rem, qbits;
  int32_t qoff;
  int qpc, qpc_per, qpc_rem, qbits_c;
  int32_t qoff_c;
  int lambda;
  int ref_level;  // nal_ref_idc in extraction mode
  int extract_toggle;
  int reorder_diff;  // ref_pic_list_reordering difference, 0 for none
  int mmco[2];       // field extraction marking differences, 0 for none
  const uint8_t* scan;
  uint8_t* in_y;
  uint8_t* in_u;
  uint8_t* in_v;
  uint8_t* rec_y;
  RefRecord ref[2];
  RefRecord* cur;
  int skip_run;

  // Areas of the block.
  uint8_t* nnz_rows[2];  // 24 bytes per macroblock after a 24-byte left margin
  uint8_t* nnz_top;
  uint8_t* nnz_cur;
  MbCoeffs* coeffs;
  MbRecord* mbs;
  uint8_t* modes;    // intra 4x4 mode per 4x4 block of the picture
  uint16_t* mvcost;  // 8193 entries centred at 4096
  uint8_t* luma_work;
  uint8_t* field_in;  // Y, U, V of one field

  // Output.
  BitWriter bw;
  Cabac cb;
  int nal_start;
  int nal_count;
  uint32_t nal_len[8];
  uint32_t total;

  // The macroblock being coded.
  int mb_x, mb_y, mb_index;
  int i16_mode;
  uint8_t i4_codes[16];  // coding order: 255 predicted, else rem
  alignas(64) uint8_t i16_pred[4][256];
  alignas(64) uint8_t src_mb[256];
  alignas(64) uint8_t pred_mb[256];
  alignas(64) uint8_t chroma_pred[2][64];
  alignas(64) uint8_t half_h[16 * 32];
  alignas(64) uint8_t half_v[17 * 16];
  alignas(64) int16_t dct[16][16];
};

// Rate control.
int RateCtlInit(RateCtl* rc, const _H264ENC_PARAM_* param);
int RateCtlGetQ(RateCtl* rc, int slice_type);
void RateCtlUpdate(RateCtl* rc, int32_t bytes, int slice_type);
int RateCtlReset(RateCtl* rc);
int RateCtlComputeQ(RateCtl* rc, int probe);

// Bit writer and NAL units.
void BwReset(BitWriter* bw, uint8_t* base, uint32_t cap, uint32_t pos);
void BwPut(BitWriter* bw, uint32_t value, int len);
void BwUe(BitWriter* bw, uint32_t value);
void BwSe(BitWriter* bw, int32_t value);
void BwAlignOnes(BitWriter* bw);
void BwFlushBytes(BitWriter* bw);  // writes out the whole bytes of a byte-aligned writer
inline bool BwOverflow(const BitWriter* bw) { return bw->pos > bw->cap; }
void SetProfileLevel(Context* c);
void BeginNal(Context* c, int ref_idc, int type);
void EndNal(Context* c, bool rbsp_trailing);
void WriteAccessUnitDelimiter(Context* c);
void WriteParameterSets(Context* c);
void WriteSliceHeader(Context* c, int nal_ref_idc);

// Entropy coding.
void CavlcWriteMacroblock(Context* c);
void CavlcEndSlice(Context* c);
void CabacInitSlice(Context* c);
void CabacWriteMacroblock(Context* c);
void CabacEndSlice(Context* c);
void CabacEncodeDecision(Cabac* cb, BitWriter* bw, int ctx, int bin);
void CabacEncodeBypass(Cabac* cb, BitWriter* bw, int bin);
void CabacEncodeTerminate(Cabac* cb, BitWriter* bw, int bin);
void CabacStart(Cabac* cb);
void CabacFlush(Cabac* cb, BitWriter* bw);

// Macroblock coding.
void SetQuant(Context* c, int q);
void BuildMvCost(Context* c);
void CodeIMacroblock(Context* c);
void CodePMacroblock(Context* c);
int Intra16x16Decision(Context* c);
int Intra4x4Decision(Context* c, int limit);
void CodeIntra16x16(Context* c);
void CodeIntra4x4(Context* c);
void CodeIntraChroma(Context* c);
void CodeInterChroma(Context* c, int mvx, int mvy);
uint32_t CodeInterLuma(Context* c);

// Motion estimation.
void InitMotionSearchModule();
struct MeResult {
  int cost;
  int mv[2];    // quarter samples
  int pred[2];  // predictor, quarter samples
};
MeResult BlockMotionSearch(Context* c, int intra_cost);
void MvPredictor(const Context* c, int pred[2]);

// Deblocking.
void DeblockPicture(Context* c);
void MacroblockStrengths(const Context* c, int mbx, int mby, uint8_t bs[2][4][4]);

// Pictures.
int EncodeCall(Context* c, _H264ENC_PICTURE_* pic);

}  // namespace h264enc

#endif  // QV_CODECS_H264ENC_ENC_CONTEXT_H_
