// Table-driven decoding of the AAC Huffman codebooks: a first lookup on the
// next 8 bits, and a second one for the longer codes sharing that prefix.
#ifndef QV_AUDIO_CODECS_AAC_HUFFMAN_DECODER_H_
#define QV_AUDIO_CODECS_AAC_HUFFMAN_DECODER_H_

#include <cstdint>

#include "bit_reader.h"

namespace qv::aac {

class HuffmanDecoder {
 public:
  // Book 0 is the scale-factor book; 1 to 11 the spectral books.
  static const HuffmanDecoder& Book(int book);

  // The index of the next codeword, or -1 when no codeword matches.
  int Decode(BitReader& br) const {
    const uint32_t bits = br.Peek(32);
    uint32_t e = lut_[bits >> (32 - kRootBits)];
    if (e & kSubtable) {
      const int sub = (e >> 8) & 0xFF;
      const uint32_t offset = e >> 16;
      e = lut_[offset + ((bits << kRootBits) >> (32 - sub))];
      br.Consume(kRootBits);
    }
    const int len = e & 0xFF;
    if (len == 0) return -1;
    br.Consume(len);
    return static_cast<int>(e >> 8);
  }

 private:
  static constexpr int kRootBits = 8;
  static constexpr uint32_t kSubtable = 0x80;
  friend struct HuffmanTables;
  // Entries: leaf = symbol << 8 | length; link = offset << 16 | bits << 8 | 0x80.
  const uint32_t* lut_ = nullptr;
};

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_HUFFMAN_DECODER_H_
