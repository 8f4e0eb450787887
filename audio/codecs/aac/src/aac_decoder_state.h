// Records of an AAC-LC decoder instance: the decoder state, then the
// stream working record, both inside the caller's block.
#ifndef QV_AUDIO_CODECS_AAC_AAC_DECODER_STATE_H_
#define QV_AUDIO_CODECS_AAC_AAC_DECODER_STATE_H_

#include <cstdint>

#include "aac_element.h"
#include "aac_filterbank.h"
#include "vek_aac.h"

namespace qv::aac {

// Unknown has to be 0, because Create hands out zeroed memory.
enum StreamFormat : int32_t { kFormatUnknown = 0, kFormatAdts = 1, kFormatAdif = 2 };

struct AdtsHeader {
  uint8_t id, layer, protection_absent, profile, sf_index, private_bit, channel_config;
  uint8_t original_copy, home, copyright_id_bit, copyright_id_start;
  int32_t frame_length;
  int32_t buffer_fullness;
  uint8_t raw_blocks;  // stored plus one
  int32_t crc;
};

struct AdifHeader {
  uint8_t copyright_id_present, original_copy, home, bitstream_type;
  int32_t bitrate;
  uint8_t num_pce;  // stored plus one
  int32_t buffer_fullness;
  uint8_t copyright_id[9];
};

struct ProgramConfig {
  uint8_t instance_tag, object_type, sf_index;
  uint8_t num_front, num_side, num_back, num_lfe, num_assoc, num_cc;
  uint8_t mono_mixdown, stereo_mixdown, matrix_mixdown;
  // Sized for the largest count each field can hold: 15 for four bits, 7 for three, 3 for two. In
  // front, side and back, bit 4 marks a channel pair.
  uint8_t front[15], side[15], back[15], lfe[3], assoc[7], cc[15];
};

struct WorkRecord {
  AdtsHeader adts;
  AdifHeader adif;
  ProgramConfig pce[16];
  int32_t data_stream_count;
  uint8_t data_stream[510];
  int32_t fill_count;
  uint8_t fill[269];
  // Count from the last accepted header or from implicit mapping; with implicit_done set, it
  // overrides later ADTS headers.
  int32_t mapped_channels;
  int32_t implicit_done;
  int32_t sf_index;
  uint32_t noise_seed;
  ElementWork element;
  // One per output channel, kept from block to block.
  SynthesisState synth[2];
};

struct DecoderState {
  WorkRecord* work;
  const uint8_t* fill_data;
  int32_t fill_count;
  int32_t fill_ext_type;
  int32_t prev_element_id;
  int32_t element_id;
  int32_t instance_tag;
  // Raw data blocks of the current ADTS frame not yet started; at 0 the next call looks for a
  // header.
  int32_t blocks_left;
  int32_t bit_rate;
  int32_t channels;
  int32_t sample_rate;
  int32_t profile;
  int32_t format;
  int32_t tns_used;
  int32_t pns_used;
  int32_t frame_count;
  int32_t tools_used;  // kTool* bits of the last block, for diagnostics
};

enum BlockTool : int32_t { kToolShortWindows = 1, kToolMidSide = 2, kToolIntensity = 4 };

// The state comes first, so an instance handle also serves as the DecoderState pointer that
// ParseADTSHeader and VEKAACCODEC_SetRawBlockParams cast to.
struct alignas(8) Instance {
  DecoderState state;
  WorkRecord work;
};
static_assert(sizeof(Instance) <= AACDEC_MEM_SIZE, "decoder instance exceeds its block");

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_AAC_DECODER_STATE_H_
