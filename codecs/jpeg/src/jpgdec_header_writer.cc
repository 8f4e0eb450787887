// JPGDEC_GenerateFileHdr: the marker segments in front of a baseline 4:2:0
// scan coded with the standard Huffman tables and the standard quantisation
// tables scaled for a quality.
#include <cstring>

#include "jpgdec.h"
#include "jpgdec_internal.h"

namespace jpgdec {
namespace {

// Emits a complete JPEG header as big-endian marker segments through a small cursor over the
// caller's buffer. The generator checks its arguments, turns the quality into a table scale and
// then writes the segments in file order, with helpers for the quantisation and Huffman tables.
// The cursor does no bounds checking, so the buffer must hold the full size beforehand: 2 + 10 +
// 138 + 19 + 432 + 14 = 615 bytes for SOI, COM, DQT, SOF0, DHT and SOS.
class Writer {
 public:
  explicit Writer(uint8_t* out) : p_(out), start_(out) {}
  void Byte(uint32_t v) { *p_++ = static_cast<uint8_t>(v); }
  void Word(uint32_t v) {
    Byte(v >> 8);
    Byte(v);
  }
  void Bytes(const uint8_t* b, size_t n) {
    std::memcpy(p_, b, n);
    p_ += n;
  }
  int32_t Written() const { return static_cast<int32_t>(p_ - start_); }

 private:
  uint8_t* p_;
  uint8_t* start_;
};

void WriteDqt(Writer& w, int table, const uint8_t* base, int scale) {
  w.Word(0xFFDB);
  w.Word(2 + 1 + 64);
  w.Byte(static_cast<uint32_t>(table));
  for (int k = 0; k < 64; ++k) {
    // The base table is in row order and the segment in zigzag order, hence the index. With scale
    // 50, a base value of 16 gives (800 + 50) / 100 = 8. The clamp keeps entries within 1..255, as
    // 8-bit tables allow no zero divisor.
    int32_t v = (base[kZigzag[k]] * scale + 50) / 100;
    v = v < 1 ? 1 : (v > 255 ? 255 : v);
    w.Byte(static_cast<uint32_t>(v));
  }
}

void WriteDht(Writer& w, int class_and_number, const uint8_t* counts, const uint8_t* symbols) {
  size_t n = 0;
  // The segment length depends on the symbol count, so it is summed before anything is written.
  // Index 0 of counts is unused, which is why 16 bytes are later copied from counts + 1.
  for (int l = 1; l <= 16; ++l) n += counts[l];
  w.Word(0xFFC4);
  w.Word(static_cast<uint32_t>(2 + 1 + 16 + n));
  w.Byte(static_cast<uint32_t>(class_and_number));
  w.Bytes(counts + 1, 16);
  w.Bytes(symbols, n);
}

}  // namespace
}  // namespace jpgdec

using namespace jpgdec;

extern "C" int32_t JPGDEC_GenerateFileHdr(int32_t quality, int32_t width, int32_t height,
                                          uint8_t* out, int32_t* length) {
  if (out == nullptr || length == nullptr) return JPGDEC_ERR_PARAM;
  if (quality < 0 || quality >= 100) return JPGDEC_ERR_SIZE;
  // The frame header holds 16-bit sizes.
  if (width < 1 || height < 1 || width > 65535 || height > 65535) return JPGDEC_ERR_SIZE;
  // Quality 25 gives 200 percent of the base tables, 50 gives 100 and 99 gives 2.
  const int scale = quality < 50 ? (quality == 0 ? 0 : 5000 / quality) : 200 - 2 * quality;
  Writer w(out);
  w.Word(0xFFD8);
  static const uint8_t kComment[] = {'v', 'e', 'k', 'o', 'r', 'a'};
  w.Word(0xFFFE);
  w.Word(2 + sizeof(kComment));
  w.Bytes(kComment, sizeof(kComment));
  WriteDqt(w, 0, kStdLumaQuant, scale);
  WriteDqt(w, 1, kStdChromaQuant, scale);
  w.Word(0xFFC0);
  w.Word(2 + 6 + 3 * 3);
  w.Byte(8);
  w.Word(static_cast<uint32_t>(height));
  w.Word(static_cast<uint32_t>(width));
  w.Byte(3);
  // Per component: identifier, sampling factors, quantisation table. The identifiers 0, 1 and 2
  // must match those in kScan below.
  static const uint8_t kComponents[9] = {0, 0x22, 0, 1, 0x11, 1, 2, 0x11, 1};
  w.Bytes(kComponents, sizeof(kComponents));
  WriteDht(w, 0x00, kStdDcLumaCounts, kStdDcLumaSymbols);
  WriteDht(w, 0x10, kStdAcLumaCounts, kStdAcLumaSymbols);
  WriteDht(w, 0x01, kStdDcChromaCounts, kStdDcChromaSymbols);
  WriteDht(w, 0x11, kStdAcChromaCounts, kStdAcChromaSymbols);
  w.Word(0xFFDA);
  w.Word(2 + 1 + 2 * 3 + 3);
  w.Byte(3);
  static const uint8_t kScan[9] = {0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0};
  w.Bytes(kScan, sizeof(kScan));
  *length = w.Written();
  return JPGDEC_OK;
}
