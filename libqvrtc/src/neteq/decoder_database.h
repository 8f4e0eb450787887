// Which RTP payload type carries which codec: the registrations, their lazily
// made decoders, the active decoder and the active comfort-noise decoder.
#ifndef QV_NETEQ_DECODER_DATABASE_H_
#define QV_NETEQ_DECODER_DATABASE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder.h"
#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder_factory.h"
#include "libqvrtc/src/neteq/api/audio_codecs/audio_format.h"
#include "libqvrtc/src/neteq/packet.h"
#include "libqvrtc/src/neteq/rtc_base/ref_count.h"

namespace qvrtc_webrtc {

class ComfortNoiseDecoder;

class DecoderDatabase {
 public:
  enum DatabaseReturnCodes {
    kOK = 0,
    kInvalidRtpPayloadType = -1,
    kDecoderExists = -4,
    kDecoderNotFound = -5,
  };

  class DecoderInfo {
   public:
    DecoderInfo(const SdpAudioFormat& audio_format, AudioCodecPairId* codec_pair_id,
                AudioDecoderFactory* factory);
    DecoderInfo(DecoderInfo&&);
    ~DecoderInfo();

    // Made by the factory on first use; null for comfort noise, DTMF, RED and
    // formats the factory cannot decode.
    AudioDecoder* GetDecoder() const;
    // The next GetDecoder() makes a fresh one.
    void DropDecoder() const { decoder_.reset(); }

    // The decoder's rate; DTMF, and formats without a decoder, the clock rate.
    int SampleRateHz() const;
    const SdpAudioFormat& GetFormat() const { return audio_format_; }
    bool IsComfortNoise() const { return subtype_ == Subtype::kComfortNoise; }
    bool IsDtmf() const { return subtype_ == Subtype::kDtmf; }
    bool IsRed() const { return subtype_ == Subtype::kRed; }
    const std::string& name() const { return name_; }

   private:
    struct CngDecoder {
      static std::unique_ptr<CngDecoder> Create(const SdpAudioFormat& format);
      int sample_rate_hz;
    };

    enum class Subtype : int8_t { kNormal = 0, kComfortNoise = 1, kDtmf = 2, kRed = 3 };
    static Subtype SubtypeFromFormat(const SdpAudioFormat& format);

    const std::string name_;
    const SdpAudioFormat audio_format_;
    AudioCodecPairId* const codec_pair_id_;
    AudioDecoderFactory* const factory_;
    mutable std::unique_ptr<AudioDecoder> decoder_;
    std::unique_ptr<CngDecoder> cng_decoder_;
    const Subtype subtype_;
  };

  DecoderDatabase(const qvrtc_rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory,
                  AudioCodecPairId* codec_pair_id);
  virtual ~DecoderDatabase();
  DecoderDatabase(const DecoderDatabase&) = delete;
  DecoderDatabase& operator=(const DecoderDatabase&) = delete;

  virtual bool Empty() const;
  virtual int Size() const;
  virtual void Reset();
  // Replaces the registrations; returns the payload types removed or
  // reassigned. Keys are taken as their low 8 bits.
  virtual std::vector<int> SetCodecs(const std::map<int, SdpAudioFormat>& codecs);
  virtual int RegisterPayload(int rtp_payload_type, const SdpAudioFormat& audio_format);
  virtual int Remove(uint8_t rtp_payload_type);
  virtual void RemoveAll();
  virtual const DecoderInfo* GetDecoderInfo(uint8_t rtp_payload_type) const;
  // `new_decoder` tells whether the active decoder changed.
  virtual int SetActiveDecoder(uint8_t rtp_payload_type, bool* new_decoder);
  virtual AudioDecoder* GetActiveDecoder() const;
  virtual int SetActiveCngDecoder(uint8_t rtp_payload_type);
  virtual ComfortNoiseDecoder* GetActiveCngDecoder() const;

  AudioDecoder* GetDecoder(uint8_t rtp_payload_type) const;
  bool IsComfortNoise(uint8_t rtp_payload_type) const;
  bool IsDtmf(uint8_t rtp_payload_type) const;
  bool IsRed(uint8_t rtp_payload_type) const;
  // kDecoderNotFound at the first unregistered payload type.
  int CheckPayloadTypes(const PacketList& packet_list) const;

 private:
  std::map<uint8_t, DecoderInfo> decoders_;
  int active_decoder_type_ = -1;
  int active_cng_decoder_type_ = -1;
  mutable std::unique_ptr<ComfortNoiseDecoder> active_cng_decoder_;
  qvrtc_rtc::scoped_refptr<AudioDecoderFactory> decoder_factory_;
  AudioCodecPairId* const codec_pair_id_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_DECODER_DATABASE_H_
