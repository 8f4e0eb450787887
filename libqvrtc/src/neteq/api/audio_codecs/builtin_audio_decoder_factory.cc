/*
 * Decides which SDP formats the built-in decoders accept and creates the decoder for each.
 * SdpToConfig() either refuses a format with nullopt or reduces it to a small Config, and
 * MakeAudioDecoder() turns that Config into a decoder. The factory made at the end strings these
 * descriptions together.
 */
#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"

#include <strings.h>

#include "libqvrtc/src/neteq/audio_decoder_aac.h"
#include "libqvrtc/src/neteq/audio_decoder_opus.h"
#include "libqvrtc/src/neteq/audio_decoder_pcm.h"

namespace qvrtc_webrtc {

namespace {

bool NameIs(const SdpAudioFormat& format, const char* name) {
  return strcasecmp(format.name.c_str(), name) == 0;
}

}  // namespace

// Opus and AAC decode mono whatever the format says.
std::optional<AudioDecoderOpus::Config> AudioDecoderOpus::SdpToConfig(
    const SdpAudioFormat& format) {
  // Only the name decides: "OPUS" is accepted at any clock rate, and the parameters are not looked
  // at.
  if (!NameIs(format, "opus")) return std::nullopt;
  return Config{1};
}

std::unique_ptr<AudioDecoder> AudioDecoderOpus::MakeAudioDecoder(Config config, AudioCodecPairId*) {
  return std::make_unique<AudioDecoderOpusImpl>(static_cast<size_t>(config.num_channels));
}

std::optional<AudioDecoderG711::Config> AudioDecoderG711::SdpToConfig(
    const SdpAudioFormat& format) {
  const bool is_pcmu = NameIs(format, "PCMU");
  const bool is_pcma = NameIs(format, "PCMA");
  // Unlike the other codecs, G.711 keeps the channel count of the format: "pcmu" at 8000 Hz with 2
  // channels gives kPcmU with 2 channels, while 16000 Hz or 0 channels is refused.
  if ((!is_pcmu && !is_pcma) || format.clockrate_hz != 8000 || format.num_channels < 1) {
    return std::nullopt;
  }
  Config config;
  config.type = is_pcmu ? Config::kPcmU : Config::kPcmA;
  config.num_channels = static_cast<int>(format.num_channels);
  return config;
}

std::unique_ptr<AudioDecoder> AudioDecoderG711::MakeAudioDecoder(Config config, AudioCodecPairId*) {
  switch (config.type) {
    case Config::kPcmU:
      return std::make_unique<AudioDecoderPcmU>(static_cast<size_t>(config.num_channels));
    case Config::kPcmA:
      return std::make_unique<AudioDecoderPcmA>(static_cast<size_t>(config.num_channels));
    // Reached by a Config that SdpToConfig() did not fill in, whose type is still 0.
    default:
      return nullptr;
  }
}

std::optional<AudioDecoderAAC::Config> AudioDecoderAAC::SdpToConfig(const SdpAudioFormat& format) {
  if (!NameIs(format, "AAC")) return std::nullopt;
  return Config{1};
}

std::unique_ptr<AudioDecoder> AudioDecoderAAC::MakeAudioDecoder(Config config, AudioCodecPairId*) {
  return std::make_unique<AudioDecoderAACImpl>(static_cast<size_t>(config.num_channels));
}

std::optional<AudioDecoderDummy::Config> AudioDecoderDummy::SdpToConfig(const SdpAudioFormat&) {
  return std::nullopt;
}

std::unique_ptr<AudioDecoder> AudioDecoderDummy::MakeAudioDecoder(Config, AudioCodecPairId*) {
  return nullptr;
}

qvrtc_rtc::scoped_refptr<AudioDecoderFactory> CreateBuiltinAudioDecoderFactory() {
  // The order of the arguments is the order of trial. The accepted names do not overlap, so it
  // does not affect which decoder a format gets.
  return new qvrtc_rtc::RefCountedObject<audio_decoder_factory_template_impl::AudioDecoderFactoryT<
      AudioDecoderOpus, AudioDecoderG711, AudioDecoderAAC, AudioDecoderDummy>>();
}

}  // namespace qvrtc_webrtc
