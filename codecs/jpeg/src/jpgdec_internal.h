// The decoder instance as it lies in the caller's block, and what the
// segment, scan and transform files share.
#ifndef QV_CODECS_JPEG_JPGDEC_INTERNAL_H_
#define QV_CODECS_JPEG_JPGDEC_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "jpgdec.h"

namespace jpgdec {

constexpr uint32_t kFixedSize = 14592;  // counted for the instance in every memory size
constexpr uint32_t kWatermarkSize = 1000000;
constexpr uint32_t kMagic = 0x4A504744;  // "JPGD": a handle that is not ours is refused
constexpr int kMaxDimension = 16000;

// Derived Huffman tables of T.81 Annex C plus a look-up of the first 8 bits.
struct HuffTable {
  uint8_t defined;  // counts and symbols present (DHT or the defaults)
  uint8_t valid;    // derived tables built from them
  uint8_t dirty;    // changed since the last derivation
  uint16_t count_total;
  uint8_t counts[17];  // codes of each length 1..16
  uint8_t symbols[256];
  uint16_t look[256];   // (length << 8) | symbol for codes up to 8 bits, 0 otherwise
  int32_t maxcode[18];  // largest code of each length, -1 when none; [17] a sentinel
  int32_t valoffset[17];
};

struct Component {
  int32_t id;
  int32_t h, v;                // sampling factors as coded
  int32_t tq;                  // quantisation table
  int32_t hshift, vshift;      // pairs of columns / rows averaged on the way out
  int32_t blocks_w, blocks_h;  // the component's blocks that hold picture samples
  int32_t grid_w, grid_h;      // cells its plane holds (bounds every block written)
};

struct ScanComponent {
  int32_t comp;  // frame component index
  int32_t td, ta;
  int32_t pred;  // DC predictor
};

// One component of the progressive coefficient store.
struct CoefStore {
  int16_t* coef;  // 64 per block, natural order, dequantised and pre-shifted
  uint8_t* last;  // highest zigzag index given a value, per block
  int32_t blocks_w, blocks_h;
  uint64_t mask;  // coefficient positions received in full precision
  // Coefficients of this picture only: the first DC scan clears each block
  // as it reaches it, any other scan first clears the whole store.
  int32_t cleared;
};

using IdctFn = void (*)(int16_t* coef, uint8_t* dst, ptrdiff_t stride);

struct Instance {
  uint32_t magic;
  int32_t width, height;  // of the last frame header (creation size before)
  int32_t aligned_w, aligned_h;
  uint32_t layout;
  int32_t components;
  int32_t progressive;  // the instance's mode
  int32_t internal_planes;
  int32_t watermark_on;
  int32_t watermark_overflow;
  int32_t watermark_count;
  uint8_t* watermark;

  // Per picture.
  int32_t frame_accepted;
  int32_t scan_decoded;
  int32_t frame_progressive;
  int32_t hmax, vmax, mcus_x, mcus_y;
  Component comp[3];
  int32_t ncomp;

  int32_t restart_interval;
  int32_t restart_countdown;

  uint16_t quant[4][64];  // natural order
  HuffTable dc[4];
  HuffTable ac[4];
  // Per AC table: the first 8 bits give run, size and value together when
  // code and magnitude bits fit in them: (value << 8) | (run << 4) | length,
  // 0 when they do not.
  int16_t fast_ac[4][256];

  uint8_t* internal[3];
  uint8_t* plane[3];  // current output planes
  int32_t pitch[3];

  CoefStore store[3];

  IdctFn idct_put;     // plain 8x8, also the 4:2:0 path's
  IdctFn idct_var[4];  // indexed by hshift + 2 x vshift
};

static_assert(sizeof(Instance) <= kFixedSize, "instance outgrows its counted size");

extern const uint8_t kZigzag[64];  // zigzag position -> natural index
extern const uint8_t kStdDcLumaCounts[17], kStdDcLumaSymbols[12];
extern const uint8_t kStdDcChromaCounts[17], kStdDcChromaSymbols[12];
extern const uint8_t kStdAcLumaCounts[17], kStdAcLumaSymbols[162];
extern const uint8_t kStdAcChromaCounts[17], kStdAcChromaSymbols[162];
extern const uint8_t kStdLumaQuant[64], kStdChromaQuant[64];  // natural order

// Layouts.
uint32_t PackLayout(const int32_t* h, const int32_t* v, int count);
bool LayoutListed(uint32_t code);
void LayoutMcu(uint32_t code, int32_t* mcu_w, int32_t* mcu_h);

// Huffman tables.
void InstallTable(HuffTable* t, const uint8_t* counts, const uint8_t* symbols);
bool DeriveTable(HuffTable* t, bool dc, int16_t* fast_ac);

// Inverse transforms.
void SelectIdct(Instance* inst, bool plain_only);
void IdctPutPlain(int16_t* coef, uint8_t* dst, ptrdiff_t stride);
void IdctPutHalfWidthPlain(int16_t* coef, uint8_t* dst, ptrdiff_t stride);
void IdctPutHalfHeightPlain(int16_t* coef, uint8_t* dst, ptrdiff_t stride);
void IdctPutQuarterPlain(int16_t* coef, uint8_t* dst, ptrdiff_t stride);
// Forces the plain kernels for instances created afterwards (tests).
void ForcePlainKernels(bool on);
bool PlainKernelsForced();

// Scans: the entropy-coded bytes after an SOS header, already compacted.
// Give false when the scan cannot be decoded.
struct ScanHeader {
  int32_t ns;
  ScanComponent sc[3];
  int32_t ss, se, ah, al;
};
bool DecodeSequentialScan(Instance* inst, ScanHeader* scan, const uint8_t* data, size_t length);
bool DecodeProgressiveScan(Instance* inst, ScanHeader* scan, const uint8_t* data, size_t length);

// Watermark: the byte of one MCU from the LSBs of its four luma blocks.
uint8_t WatermarkByte(uint32_t bits);
int32_t WatermarkSyndrome(uint32_t fifteen_bits);

}  // namespace jpgdec

#endif  // QV_CODECS_JPEG_JPGDEC_INTERNAL_H_
