// A most-significant-bit-first reader and writer over caller memory, and the
// analysis of H.264 and H.265 sequence parameter sets built on it (picture
// size in macroblocks, VUI timing).
#ifndef QV_DEMUX_INSPECT_VEK_BIT_VECTOR_H_
#define QV_DEMUX_INSPECT_VEK_BIT_VECTOR_H_

#include <stdint.h>

#include "media_inspect.h"

#ifdef __cplusplus

// Reads past the end give 0 bits and leave the index at the end; writes past
// the end are dropped.
class VekBitVector {
 public:
  VekBitVector() = default;
  VekBitVector(const uint8_t* data, uint32_t base_bit, uint32_t total_bits) {
    Setup(data, base_bit, total_bits);
  }
  VekBitVector(uint8_t* data, uint32_t base_bit, uint32_t total_bits) {
    Setup(data, base_bit, total_bits);
  }

  void Setup(const uint8_t* data, uint32_t base_bit, uint32_t total_bits);
  void Setup(uint8_t* data, uint32_t base_bit, uint32_t total_bits);

  uint32_t GetBits(uint32_t n);
  uint32_t Get1Bit();
  void SkipBits(uint32_t n);
  uint32_t GetExpGolomb();
  int32_t GetSignedExpGolomb();

  void PutBits(uint32_t value, uint32_t n);
  void Put1Bit(uint32_t bit);

  uint32_t index() const { return index_; }
  uint32_t total() const { return total_; }
  uint32_t remaining() const { return total_ - index_; }

 private:
  uint32_t BitAt(uint32_t i) const;

  const uint8_t* bytes_ = nullptr;
  uint8_t* writable_ = nullptr;  // null for a read-only vector
  uint32_t base_ = 0;
  uint32_t total_ = 0;
  uint32_t index_ = 0;
};

// Copies `count` bits from `source` at bit `source_bit` to `destination` at
// bit `destination_bit`; the runs may start anywhere inside a byte.
void Vek_ShiftBits(uint8_t* destination, uint32_t destination_bit, const uint8_t* source,
                   uint32_t source_bit, uint32_t count);

// VUI syntax after the SPS fields; codec 264 or 265.
void analyze_vui_parameters(VekBitVector* bits, uint32_t& num_units_in_tick, uint32_t& time_scale,
                            uint32_t codec);
void vek_profile_tier_level(VekBitVector* bits, uint32_t max_sub_layers_minus1);

// Reads an SPS NAL unit (header included, emulation prevention allowed):
// the timing of its VUI and, for H.264, the picture size in macroblocks into
// `video`. 0, or 0x80000001 for bad arguments or a set that does not parse.
int vek_analyze_seq_parameter_set_data(const uint8_t* sps, uint32_t length,
                                       uint32_t& num_units_in_tick, uint32_t& time_scale,
                                       VIDEO_INFO_V10* video, uint32_t codec);

#endif  // __cplusplus

#endif  // QV_DEMUX_INSPECT_VEK_BIT_VECTOR_H_
