// The audio jitter buffer: takes encoded audio packets as they arrive (out of
// order, late, lost, duplicated) and gives back continuous 10 ms blocks of
// 16-bit PCM, stretching, compressing or concealing audio to keep the
// playout delay near a target.
#ifndef QV_NETEQ_API_NETEQ_NETEQ_H_
#define QV_NETEQ_API_NETEQ_NETEQ_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder_factory.h"
#include "libqvrtc/src/neteq/api/audio_codecs/audio_format.h"
#include "libqvrtc/src/neteq/api/neteq/neteq_statistics.h"
#include "libqvrtc/src/neteq/audio_frame.h"
#include "libqvrtc/src/neteq/defines.h"
#include "libqvrtc/src/neteq/rtc_base/array_view.h"
#include "libqvrtc/src/neteq/rtc_base/ref_count.h"
#include "libqvrtc/src/neteq/rtp_header.h"

namespace qvrtc_webrtc {

class NetEq {
 public:
  struct Config {
    // Replaced by 8000 when not 8, 16, 32 or 48 kHz.
    int sample_rate_hz = 16000;
    bool enable_post_decode_vad = false;
    size_t max_packets_in_buffer = 200;
    int max_delay_ms = 0;  // 0: none
    int min_delay_ms = 0;
    bool enable_fast_accelerate = false;
    // Muted frames (no data) once concealment has faded out.
    bool enable_muted_state = false;
    // Late (retransmitted) packets update the delay estimate too.
    bool enable_rtx_handling = false;
    AudioCodecPairId* codec_pair_id = nullptr;
    bool for_test_no_time_stretching = false;
  };

  enum ReturnCodes { kOK = 0, kFail = -1 };

  static std::unique_ptr<NetEq> Create(
      const Config& config, const qvrtc_rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory);

  virtual ~NetEq() = default;

  // 0, or -1 when the packet was refused. Of the header only payload type,
  // sequence number and timestamp count.
  virtual int InsertPacket(const RTPHeader& rtp_header, qvrtc_rtc::ArrayView<const uint8_t> payload,
                           uint32_t receive_timestamp) = 0;
  virtual void InsertEmptyPacket(const RTPHeader& rtp_header) = 0;
  // The next 10 ms. `action_override` (may be null) replaces the decision.
  virtual int GetAudio(AudioFrame* audio_frame, bool* muted,
                       const Operations* action_override = nullptr) = 0;
  virtual void SetCodecs(const std::map<int, SdpAudioFormat>& codecs) = 0;
  virtual bool RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) = 0;
  virtual int RemovePayloadType(uint8_t rtp_payload_type) = 0;
  virtual void RemoveAllPayloadTypes() = 0;
  // Delays in ms, accepted from 0 to 10000.
  virtual bool SetMinimumDelay(int delay_ms) = 0;
  virtual bool SetMaximumDelay(int delay_ms) = 0;
  virtual bool SetBaseMinimumDelayMs(int delay_ms) = 0;
  virtual int GetBaseMinimumDelayMs() const = 0;
  virtual int TargetDelayMs() const = 0;
  virtual int FilteredCurrentDelayMs() const = 0;
  virtual int NetworkStatistics(NetEqNetworkStatistics* stats) = 0;
  virtual NetEqLifetimeStatistics GetLifetimeStatistics() const = 0;
  virtual NetEqOperationsAndState GetOperationsAndState() const = 0;
  virtual void EnableVad() = 0;
  virtual void DisableVad() = 0;
  // Sets *valid to false (and returns 0) while there is no playout position.
  virtual uint32_t GetPlayoutTimestamp(bool* valid) const = 0;
  virtual int last_output_sample_rate_hz() const = 0;
  virtual bool GetDecoderFormat(int payload_type, SdpAudioFormat* format) const = 0;
  // Back to waiting for a first packet.
  virtual void FlushBuffers() = 0;
  virtual void EnableNack(size_t max_nack_list_size) = 0;
  virtual void DisableNack() = 0;
  virtual std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const = 0;
  virtual std::vector<uint32_t> LastDecodedTimestamps() const = 0;
  virtual int SyncBufferSizeMs() const = 0;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_API_NETEQ_NETEQ_H_
