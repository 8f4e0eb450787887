// Helpers shared by the motion-vector, direct-prediction and motion-
// compensation parts of the inter module.
#ifndef QV_CODECS_H264DEC_INTER_INTERNAL_H_
#define QV_CODECS_H264DEC_INTER_INTERNAL_H_

#include <cstdint>

#include "h264d_types.h"

// The type word predicts (some partition) from list l.
inline bool UsesList(uint32_t t, int l) { return (t & (l == 0 ? 0x3000u : 0xC000u)) != 0; }
// Bit of partition p (0, 1) using list l.
inline uint32_t PartListBit(int p, int l) { return 0x1000u << (p + 2 * l); }

// Asks for the cache line of p. GCC drops __builtin_prefetch inside loops
// like the reference prefetches of motion compensation (not one was left of
// them), so x86 issues the instruction itself.
inline void PrefetchLine(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const uint8_t*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// Cache fill (before) and save (after) of a P or B macroblock's motion;
// `coded` is false for skipped and direct macroblocks.
void H264D_INTER_FillCaches(H264D_MB_CTX* mb, bool coded);
void H264D_INTER_SaveCaches(H264D_MB_CTX* mb, bool skip_or_direct);

// One reference index and vector per list for a whole macroblock.
struct H264D_MB_MOTION {
  int32_t mv[2];
  int8_t ref[2];
};

// Direct prediction of a whole macroblock (B_Skip, B_Direct_16x16): sets the
// partition field. Partition 1 (every block moves alike) leaves the motion
// in *whole, for the save to write in one go; the other partitions write
// the references and vectors of both lists into the caches.
int32_t H264D_INTER_PredictDirect16x16(H264D_MB_CTX* mb, H264D_MB_MOTION* whole);
// The direct 8x8 blocks of a B_8x8 macroblock; *small becomes true when a
// block was predicted per 4x4 block.
int32_t H264D_INTER_PredictDirect8x8(H264D_MB_CTX* mb, bool* small);

#endif  // QV_CODECS_H264DEC_INTER_INTERNAL_H_
