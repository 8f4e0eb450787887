// Spectral lines of one band from the Huffman-coded stream. One lookup on the
// next few bits resolves up to two codewords together with their sign bits;
// what does not fit in that window goes codeword by codeword.
#ifndef QV_AUDIO_CODECS_AAC_SPECTRAL_DECODER_H_
#define QV_AUDIO_CODECS_AAC_SPECTRAL_DECODER_H_

#include <cstdint>

#include "bit_reader.h"

namespace qv::aac {

// Decodes the lines [0, count) of a band coded with spectral book cb (1 to
// 11) into out; count is a multiple of 4. False when no codeword matches or
// an escape is longer than a valid stream allows.
bool DecodeSpectralLines(BitReader& br, int cb, int32_t* out, int count);

// The same, one codeword and one sign bit at a time: the reference the
// one-lookup tables are held to.
bool DecodeSpectralLinesOneByOne(BitReader& br, int cb, int32_t* out, int count);

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_SPECTRAL_DECODER_H_
