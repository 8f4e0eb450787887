// The factory of the built-in decoders: Opus, G.711 µ-law and A-law, AAC.
#ifndef QV_NETEQ_API_AUDIO_CODECS_BUILTIN_AUDIO_DECODER_FACTORY_H_
#define QV_NETEQ_API_AUDIO_CODECS_BUILTIN_AUDIO_DECODER_FACTORY_H_

#include <memory>
#include <optional>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder_factory.h"

namespace qvrtc_webrtc {

// Codec descriptions, tried in this order. Each turns a format into a Config
// (or refuses it) and a Config into a decoder.
struct AudioDecoderOpus {
  // The channel count is all that a decoder learns about the format; clock rate and parameters
  // stop at SdpToConfig().
  struct Config {
    int num_channels = 0;
  };
  static std::optional<Config> SdpToConfig(const SdpAudioFormat& format);
  static std::unique_ptr<AudioDecoder> MakeAudioDecoder(Config config, AudioCodecPairId* id);
};

struct AudioDecoderG711 {
  struct Config {
    // The values start at 1 so that the default type of 0 names neither codec and
    // MakeAudioDecoder() answers it with null.
    enum Type : int { kPcmU = 1, kPcmA = 2 };
    int type = 0;
    int num_channels = 0;
  };
  static std::optional<Config> SdpToConfig(const SdpAudioFormat& format);
  static std::unique_ptr<AudioDecoder> MakeAudioDecoder(Config config, AudioCodecPairId* id);
};

struct AudioDecoderAAC {
  struct Config {
    int num_channels = 0;
  };
  static std::optional<Config> SdpToConfig(const SdpAudioFormat& format);
  static std::unique_ptr<AudioDecoder> MakeAudioDecoder(Config config, AudioCodecPairId* id);
};

// Accepts nothing; ends the chain.
struct AudioDecoderDummy {
  // Helper tests and dereferences the optional that SdpToConfig() returns, so even a description
  // that accepts nothing needs a Config type.
  struct Config {
    int unused = 0;
  };
  static std::optional<Config> SdpToConfig(const SdpAudioFormat& format);
  static std::unique_ptr<AudioDecoder> MakeAudioDecoder(Config config, AudioCodecPairId* id);
};

namespace audio_decoder_factory_template_impl {

// Walks the descriptions by recursion over the template arguments: Helper<A, B> asks A, passes
// what A refuses to Helper<B>, and that one to Helper<>. A description needs no base class, only
// the two static methods with matching signatures.
template <typename... Ts>
struct Helper;

// Ends the recursion: a format that gets here was refused by each description before, so there is
// no decoder for it.
template <>
struct Helper<> {
  static bool IsSupportedDecoder(const SdpAudioFormat&) { return false; }
  static std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat&, AudioCodecPairId*) {
    return nullptr;
  }
};

// The first description that accepts a format decides.
template <typename T, typename... Ts>
struct Helper<T, Ts...> {
  static bool IsSupportedDecoder(const SdpAudioFormat& format) {
    return T::SdpToConfig(format).has_value() || Helper<Ts...>::IsSupportedDecoder(format);
  }
  static std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat& format,
                                                        AudioCodecPairId* id) {
    const auto config = T::SdpToConfig(format);
    // An acceptance is final. When T takes the format but its MakeAudioDecoder() returns null,
    // that null goes to the caller and the later descriptions are not tried.
    return config ? T::MakeAudioDecoder(*config, id) : Helper<Ts...>::MakeAudioDecoder(format, id);
  }
};

// Connects the virtual factory interface to the static Helper chain. It adds no data members, so
// its answers depend only on the format and the list Ts.
template <typename... Ts>
class AudioDecoderFactoryT : public AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const SdpAudioFormat& format) override {
    return Helper<Ts...>::IsSupportedDecoder(format);
  }
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat& format,
                                                 AudioCodecPairId* codec_pair_id) override {
    return Helper<Ts...>::MakeAudioDecoder(format, codec_pair_id);
  }
};

}  // namespace audio_decoder_factory_template_impl

// Makes a new factory on each call; the returned reference keeps it alive.
qvrtc_rtc::scoped_refptr<AudioDecoderFactory> CreateBuiltinAudioDecoderFactory();

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_API_AUDIO_CODECS_BUILTIN_AUDIO_DECODER_FACTORY_H_
