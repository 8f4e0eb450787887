// Entropy-decoding interface: one function per syntax element, filled at each
// slice start from the slice's entropy_coding_mode_flag, so the macroblock
// layer is written once for CAVLC and CABAC.
#ifndef QV_CODECS_H264DEC_ECD_H_
#define QV_CODECS_H264DEC_ECD_H_

#include <cstdint>

#include "h264d_types.h"

// Holds just a pointer to the bitstream, not a reader of its own, so the bitstream must outlive
// the parsing of the slice.
struct H264D_CAVLC_CTX {
  H264D_BITSTREAM* bs;
};

// Arithmetic decoder state. The aligned states array makes the whole struct 64-byte aligned, which
// any placement address has to respect.
struct H264D_CABAC_CTX {
  // value = codIOffset << bits | the next `bits` bits of the stream.
  uint64_t value;
  // Number of unread stream bits kept below the offset in value: with bits at 8, the offset is
  // value >> 8.
  int32_t bits;
  uint32_t range;
  const uint8_t* start;
  const uint8_t* ptr;
  const uint8_t* end;
  int32_t field;  // field picture: field variants of the significance contexts
  // One byte per context. H.264 numbers its contexts 0 to 1023, so a context index can address the
  // array directly.
  alignas(64) uint8_t states[1024];
};

// Block categories (ctxBlockCat).
enum {
  // These are the numbers H.264 itself gives the categories, so they must keep their values.
  kCatLumaDC = 0,
  kCatLumaAC = 1,
  kCatLuma4x4 = 2,
  kCatChromaDC = 3,
  kCatChromaAC = 4,
  kCatLuma8x8 = 5,
};

using H264D_ECD_PrepareIPCMFn = int32_t (*)(void* cur, H264D_MB_CTX* mb);
using H264D_ECD_MbTypeFn = int32_t (*)(void* cur, H264D_MB_CTX* mb, int32_t slice_type,
                                       int32_t* kind);
using H264D_ECD_LumaPredModeFn = int32_t (*)(void* cur);
using H264D_ECD_ChromaPredModeFn = int32_t (*)(void* cur, H264D_MB_CTX* mb, int32_t left_mode,
                                               int32_t top_mode);
using H264D_ECD_MvdFn = int32_t (*)(void* cur, int32_t left, int32_t top, int32_t comp);
using H264D_ECD_RefIdxFn = int32_t (*)(void* cur, H264D_MB_CTX* mb, const int8_t* ref,
                                       const uint8_t* direct, int32_t num_active, int32_t b8);
using H264D_ECD_CbpFn = int32_t (*)(void* cur, H264D_MB_CTX* mb, int32_t chroma_format_idc);
using H264D_ECD_QpDeltaFn = int32_t (*)(void* cur, int32_t prev_delta, int32_t* delta);
using H264D_ECD_MbFn = int32_t (*)(void* cur, H264D_MB_CTX* mb);
using H264D_ECD_SubMbTypeFn = int32_t (*)(void* cur, int32_t is_b);
using H264D_ECD_SkipFn = int32_t (*)(void* cur, H264D_MB_CTX* mb, int32_t is_b);
using H264D_ECD_CheckFn = int32_t (*)(void* cur);

// Call table plus the context it works on. Both coder contexts exist from Create onwards, so a
// stream that changes coder between slices needs no new memory; Init only moves cur and refills
// the entries.
struct H264D_ECD_CTX {
  H264D_CAVLC_CTX* cavlc;
  H264D_CABAC_CTX* cabac;
  // Equals either cavlc or cabac and is passed as first argument to the entries, which cannot
  // check its type.
  void* cur;
  H264D_ECD_PrepareIPCMFn PrepareIPCM;
  H264D_ECD_MbTypeFn ParseMbType;
  H264D_ECD_LumaPredModeFn ParseIntraLumaPredMode;
  H264D_ECD_ChromaPredModeFn ParseIntraChromaPredMode;
  H264D_ECD_MvdFn ParseMVD;
  H264D_ECD_RefIdxFn ParseRefIdx;
  H264D_ECD_CbpFn ParseCodedBlockPattern;
  H264D_ECD_QpDeltaFn ParseMbQpDelta;
  H264D_ECD_MbFn ParseTransformSize8x8Flag;
  H264D_ECD_MbFn ParseMoreDataFlag;
  H264D_ECD_SubMbTypeFn ParseSubMbType;
  H264D_ECD_SkipFn ParseMbSkipFlag;
  H264D_ECD_CheckFn ByteStreamCheck;
  // 1 after Init chose CABAC, otherwise 0. Create value-initialises the struct, so it starts at 0,
  // in line with cur pointing at the CAVLC context.
  int32_t cabac_mode;
};

// The status size is the sum of 192 bytes for the table, the CABAC context rounded up to 64, and
// 64 for the CAVLC context. The work size is 0.
int32_t H264D_ECD_GetMemSize(uint64_t* status, uint64_t* work);
// The handle points at the start of status_memory, so the contexts live exactly as long as that
// block. A null status_memory or handle gives H264D_ERR_MEM; work_memory may be null because it is
// ignored.
int32_t H264D_ECD_Create(void* status_memory, void* work_memory, H264D_ECD_CTX** handle);
void H264D_ECD_InitFunc(int32_t cpu_features, H264D_ECD_CTX* ecd);
// Needed before the first macroblock of each slice. slice_type, slice_qp, cabac_init_idc and field
// matter to CABAC slices alone; the CAVLC branch ignores them.
int32_t H264D_ECD_Init(H264D_ECD_CTX* ecd, H264D_BITSTREAM* bs, int32_t slice_type,
                       int32_t slice_qp, int32_t cabac_init_idc, int32_t entropy_coding_mode_flag,
                       int32_t field);

// The wrappers from here on supply cur themselves, so a caller cannot pair an entry with the wrong
// context. They call through without a null check, so the table must have been filled.
inline int32_t H264D_ECD_PrepareIPCM(H264D_ECD_CTX* e, H264D_MB_CTX* mb) {
  return e->PrepareIPCM(e->cur, mb);
}
inline int32_t H264D_ECD_ParseMbType(H264D_ECD_CTX* e, H264D_MB_CTX* mb, int32_t st,
                                     int32_t* kind) {
  return e->ParseMbType(e->cur, mb, st, kind);
}
inline int32_t H264D_ECD_ParseIntraLumaPredMode(H264D_ECD_CTX* e) {
  return e->ParseIntraLumaPredMode(e->cur);
}
inline int32_t H264D_ECD_ParseIntraChromaPredMode(H264D_ECD_CTX* e, H264D_MB_CTX* mb, int32_t l,
                                                  int32_t t) {
  return e->ParseIntraChromaPredMode(e->cur, mb, l, t);
}
// l and t describe the neighbours' vector differences, from which CABAC chooses its context; the
// CAVLC code for this element does not depend on neighbours.
inline int32_t H264D_ECD_ParseMVD(H264D_ECD_CTX* e, int32_t l, int32_t t, int32_t comp) {
  return e->ParseMVD(e->cur, l, t, comp);
}
// n matters for CAVLC too: with two active references H.264 codes the index as a single inverted
// bit, with more as an Exp-Golomb code.
inline int32_t H264D_ECD_ParseRefIdx(H264D_ECD_CTX* e, H264D_MB_CTX* mb, const int8_t* ref,
                                     const uint8_t* direct, int32_t n, int32_t b8) {
  return e->ParseRefIdx(e->cur, mb, ref, direct, n, b8);
}
inline int32_t H264D_ECD_ParseCodedBlockPattern(H264D_ECD_CTX* e, H264D_MB_CTX* mb, int32_t cf) {
  return e->ParseCodedBlockPattern(e->cur, mb, cf);
}
// CABAC selects the first context by whether the previous delta was nonzero, hence prev.
inline int32_t H264D_ECD_ParseMbQpDelta(H264D_ECD_CTX* e, int32_t prev, int32_t* delta) {
  return e->ParseMbQpDelta(e->cur, prev, delta);
}
inline int32_t H264D_ECD_ParseTransformSize8x8Flag(H264D_ECD_CTX* e, H264D_MB_CTX* mb) {
  return e->ParseTransformSize8x8Flag(e->cur, mb);
}
inline int32_t H264D_ECD_ParseMoreDataFlag(H264D_ECD_CTX* e, H264D_MB_CTX* mb) {
  return e->ParseMoreDataFlag(e->cur, mb);
}
inline int32_t H264D_ECD_ParseSubMbType(H264D_ECD_CTX* e, int32_t is_b) {
  return e->ParseSubMbType(e->cur, is_b);
}
// H.264 codes skipped macroblocks as runs in CAVLC slices and as one flag per macroblock in CABAC
// slices; this call gives both the same shape.
inline int32_t H264D_ECD_ParseMbSkipFlag(H264D_ECD_CTX* e, H264D_MB_CTX* mb, int32_t is_b) {
  return e->ParseMbSkipFlag(e->cur, mb, is_b);
}
inline int32_t H264D_ECD_BytestreamCheck(H264D_ECD_CTX* e) { return e->ByteStreamCheck(e->cur); }

// The two decoders.
void H264D_CAVLC_Init(H264D_CAVLC_CTX* ctx, H264D_BITSTREAM* bs);
// Callers set cur to the CAVLC context next to this call, as Create and Init do.
void H264D_CAVLC_FillTable(H264D_ECD_CTX* ecd);
// The whole residual of a macroblock in a CAVLC slice (its cbp and type
// set): one bit window over all its blocks, each block's shape known where
// it is read. Returns 1 or 0x80000005.
struct H264D_QT_CTX;
int32_t H264D_CAVLC_ParseResidual(H264D_CAVLC_CTX* ctx, H264D_MB_CTX* mb, H264D_QT_CTX* qt);
// One CAVLC block alone (4, 15 or 16 coefficients by max_coeff), its count
// stored for block blk: the block reader's own entry, for its tests.
int32_t H264D_CAVLC_ParseResidualBlock(H264D_CAVLC_CTX* ctx, H264D_MB_CTX* mb,
                                       const uint8_t* scan, int32_t max_coeff, int32_t blk,
                                       int16_t* coeff);
// The same for CABAC slices.
int32_t H264D_CABAC_ParseResidual(H264D_CABAC_CTX* ctx, H264D_MB_CTX* mb, H264D_QT_CTX* qt);
// Init stores the field flag in the context before calling this, and fills the table afterwards.
int32_t H264D_CABAC_Init(H264D_CABAC_CTX* ctx, H264D_BITSTREAM* bs, int32_t slice_type,
                         int32_t slice_qp, int32_t cabac_init_idc);
int32_t H264D_CABAC_init_decoder(H264D_CABAC_CTX* ctx, const uint8_t* bytes, int32_t length);
void H264D_CABAC_init_states(H264D_CABAC_CTX* ctx, int32_t slice_type, int32_t slice_qp,
                             int32_t cabac_init_idc);
void H264D_CABAC_FillTable(H264D_ECD_CTX* ecd);

#endif  // QV_CODECS_H264DEC_ECD_H_
