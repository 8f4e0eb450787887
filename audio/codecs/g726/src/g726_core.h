// The G.726 ADPCM core: the state of the ITU-T reference, its per-frame
// encoder and decoder loops over mu-law samples, and the code-word packing.
#ifndef QV_AUDIO_CODECS_G726_CORE_H_
#define QV_AUDIO_CODECS_G726_CORE_H_

#include <cstdint>

namespace qv::acodec::g726 {

// Widths as in the Recommendation: yl 19 bits, the rest fit in 16.
struct G726State {
  int32_t yl;     // slow (locked) quantizer scale factor
  int16_t yu;     // fast (unlocked) quantizer scale factor
  int16_t dms;    // short-term average of F(I)
  int16_t dml;    // long-term average of F(I)
  int16_t ap;     // speed-control parameter
  int16_t a[2];   // pole predictor coefficients
  int16_t b[6];   // zero predictor coefficients
  int16_t pk[2];  // signs of dq + sez, delayed
  int16_t dq[6];  // quantized differences, 11-bit floating point
  int16_t sr[2];  // reconstructed signal, 11-bit floating point
  int16_t td;     // tone detected
};

// One frame's call record.
struct G726Call {
  uint8_t* codes;       // packed code words (read when decoding)
  uint8_t* ulaw;        // mu-law samples (read when encoding)
  int32_t samples;      // samples in the frame
  int32_t frame_bytes;  // (samples x bits + 7) / 8
  int32_t produced;     // bytes (encoding) or samples (decoding) produced
  int32_t bits;         // bits per code word, 2..5
  int32_t reset;        // reset the state before the frame
};

// Reset values of the Recommendation.
void g726_reset(G726State* state);

// Bytes taken by n code words of b bits.
constexpr int32_t FrameBytes(int32_t samples, int32_t bits) { return (samples * bits + 7) / 8; }

// COMPRESS: a reconstructed 14-bit signal value as a mu-law code.
uint8_t g726_compress(int sr);

// Bits per code word for a bit rate, or 0 when the rate is not one of the four.
int32_t BitsForRate(uint32_t bitrate);

}  // namespace qv::acodec::g726

extern "C" {
// Frame entry points: 1, or 0x80000000 for null pointers, 0x80000007 for a
// width outside 2..5, 0x80000008 for a count below 1 (or, decoding, a frame
// byte count other than the one the count and width give).
int32_t G726_Encode(qv::acodec::g726::G726Call* call, qv::acodec::g726::G726State* state);
int32_t G726_Decode(qv::acodec::g726::G726Call* call, qv::acodec::g726::G726State* state);
}

#endif  // QV_AUDIO_CODECS_G726_CORE_H_
