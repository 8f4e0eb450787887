// Decoding of one channel element (SCE, CPE or LFE) of a raw data block up
// to reconstructed Q5 spectra: channel streams, inverse quantisation,
// stereo tools, noise substitution and TNS. The filter bank is left to the
// caller, so that frames of other lengths can reuse everything before it.
#ifndef QV_AUDIO_CODECS_AAC_AAC_ELEMENT_H_
#define QV_AUDIO_CODECS_AAC_AAC_ELEMENT_H_

#include <cstdint>

#include "aac_syntax.h"
#include "bit_reader.h"

namespace qv::aac {

struct ElementWork {
  IcsInfo ics[2];
  int32_t common_window = 0;
  int32_t ms_mask_present = 0;
  uint8_t ms_used[kMaxGroupBands] = {};
  ChannelData ch[2];
  int32_t coef[2][kMaxLines];
};

// Channels of an element id: 1 for SCE and LFE, 2 for CPE, 0 otherwise.
inline int ElementChannels(int id) { return id == kSce || id == kLfe ? 1 : id == kCpe ? 2 : 0; }

// Reads the part of a CPE before its channel streams (common window, shared
// ICS info and the M/S mask).
int32_t ParsePairHeader(BitReader& br, const BandLayout& layout, ElementWork* w);

// Reads the channel streams of an element whose header is read; with
// reconstruct, also dequantises and applies stereo, noise and TNS.
int32_t DecodeElementChannels(BitReader& br, const BandLayout& layout, int channels,
                              bool reconstruct, ElementWork* w, uint32_t* noise_seed);

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_AAC_ELEMENT_H_
