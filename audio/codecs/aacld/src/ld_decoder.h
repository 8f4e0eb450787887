// The low-delay decoder core: LATM AudioMuxElements with in-band
// configuration, decoded one sub-frame per call into 16-bit PCM. Everything
// lives in the caller's block; the packet is copied in, so the calls for the
// later sub-frames of an element need not pass it again.
#ifndef QV_AUDIO_CODECS_AACLD_LD_DECODER_H_
#define QV_AUDIO_CODECS_AACLD_LD_DECODER_H_

#include <cstdint>

#include "aac_element.h"
#include "latm.h"
#include "ld_transform.h"

namespace qv::aacld {

inline constexpr uint32_t kMaxPacketBytes = 8192;

struct LdDecoder {
  LdConfig config;
  bool have_config;
  // Sub-frames of the current element already decoded, and their size.
  int pending;
  uint32_t pending_bits;
  int64_t cursor_bits;  // where the next PayloadLengthInfo starts
  int element_sub_frames;
  uint32_t packet_bytes;
  uint8_t packet[kMaxPacketBytes];
  uint32_t noise_seed;
  aac::ElementWork work;
  LdSynthesisState synthesis[2];
  int16_t pcm[2][kMaxFrameLength];  // each channel's samples before interleaving
};

struct SubFrameResult {
  uint32_t consumed_bytes;  // 0 until the element's last sub-frame
  uint32_t samples;         // per channel
  int channels;
};

void InitDecoder(LdDecoder* d);

// Takes a new packet when no sub-frame is pending (data, size), else
// continues with the stored one; writes frame length x channels samples
// to out. Results: aac::kOk or an error of the core; an error inside an
// element drops the rest of it, so the next call takes a new packet.
int32_t DecodeSubFrame(LdDecoder* d, const uint8_t* data, uint32_t size, uint8_t* out,
                       SubFrameResult* result);

// The band layout of a configuration (the rates below 22050 Hz use the
// 24000 Hz bands).
aac::BandLayout LayoutFor(const LdConfig& config);

}  // namespace qv::aacld

#endif  // QV_AUDIO_CODECS_AACLD_LD_DECODER_H_
