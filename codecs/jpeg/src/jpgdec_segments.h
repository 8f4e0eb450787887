// Marker segments of one picture: tables, frame and scan headers, and the
// compaction of the entropy-coded bytes that follow a scan header.
#ifndef QV_CODECS_JPEG_JPGDEC_SEGMENTS_H_
#define QV_CODECS_JPEG_JPGDEC_SEGMENTS_H_

#include <cstddef>
#include <cstdint>

#include "jpgdec_internal.h"

namespace jpgdec {

inline uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// Frame header fields before any decision about them.
struct FrameHeader {
  int32_t precision, width, height, count;
  int32_t id[3], h[3], v[3], tq[3];
  uint32_t layout;
};
// p, n: the segment after its length field. JPGDEC_OK or the code.
int32_t ReadFrameHeader(const uint8_t* p, size_t n, FrameHeader* f);

int32_t ParseDqt(Instance* inst, const uint8_t* p, size_t n);
int32_t ParseDht(Instance* inst, const uint8_t* p, size_t n);
int32_t ApplyFrameHeader(Instance* inst, const uint8_t* p, size_t n, int32_t progressive);
bool ParseScanHeader(const Instance* inst, const uint8_t* p, size_t n, ScanHeader* scan);
// Rebuilds the derived tables of every defined table; false when one fails.
bool DeriveTables(Instance* inst);

// Removes the stuffed zero after every 0xFF of data[0, n) in place, keeping
// restart markers; stops at the first other marker, whose offset goes to
// *resume (n when none). Gives the compacted length.
size_t CompactEntropyData(uint8_t* data, size_t n, size_t* resume);

}  // namespace jpgdec

#endif  // QV_CODECS_JPEG_JPGDEC_SEGMENTS_H_
