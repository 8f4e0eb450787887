// Huffman side of the AAC encoder: bit counts per codebook, the choice of
// codebooks per band, and writing of section data, scale factors and
// spectral codewords. Shared by every long-window AAC encoder.
#ifndef QV_AUDIO_CODECS_AAC_HUFFMAN_ENCODER_H_
#define QV_AUDIO_CODECS_AAC_HUFFMAN_ENCODER_H_

#include <cstdint>

#include "bit_writer.h"

namespace qv::aac {

// Largest magnitude a codebook can code without escapes (book 11: 16 means escape).
int CodebookMaxValue(int book);

// Bits that book (1 to 11) spends on n values (a multiple of its tuple size).
int CountSpectralBits(int book, const int16_t* q, int n);

// Picks a codebook (0 for an all-zero band) for each of num_bands bands
// with boundaries offsets[0..num_bands]: each band first takes its cheapest
// book, then neighbouring bands are merged into common sections where that
// saves bits. Returns the spectral bits of the choice.
int ChooseCodebooks(const int16_t* q, const uint16_t* offsets, int num_bands, uint8_t* books);

// Writes section_data() of one long window.
void WriteSectionData(BitWriter& bw, const uint8_t* books, int max_sfb);

// Writes the scale-factor deltas from global_gain; each delta must lie in
// -60..60. Bands with book 0 carry nothing.
void WriteScalefactors(BitWriter& bw, const uint8_t* books, const int16_t* sf, int max_sfb,
                       int global_gain);

// Bits that WriteScalefactors would write.
int CountScalefactorBits(const uint8_t* books, const int16_t* sf, int max_sfb, int global_gain);

// Writes the codewords of one band of n values with book (0 writes nothing).
void WriteSpectralBand(BitWriter& bw, int book, const int16_t* q, int n);

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_HUFFMAN_ENCODER_H_
