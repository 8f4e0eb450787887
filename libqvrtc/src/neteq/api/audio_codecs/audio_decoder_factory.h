// Makes decoders from codec descriptions; shared by reference count.
#ifndef QV_NETEQ_API_AUDIO_CODECS_AUDIO_DECODER_FACTORY_H_
#define QV_NETEQ_API_AUDIO_CODECS_AUDIO_DECODER_FACTORY_H_

#include <memory>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder.h"
#include "libqvrtc/src/neteq/api/audio_codecs/audio_format.h"
#include "libqvrtc/src/neteq/rtc_base/ref_count.h"

namespace qvrtc_webrtc {

// Identifies an encoder and decoder that belong together; opaque, unused by
// the built-in decoders.
class AudioCodecPairId {};

class AudioDecoderFactory : public qvrtc_rtc::RefCountInterface {
 public:
  virtual bool IsSupportedDecoder(const SdpAudioFormat& format) = 0;
  // Null when no decoder for the format can be made.
  virtual std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat& format,
                                                         AudioCodecPairId* codec_pair_id) = 0;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_API_AUDIO_CODECS_AUDIO_DECODER_FACTORY_H_
