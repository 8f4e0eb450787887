// The jitter buffer's controller: owns every component, inserts packets and
// runs one playout operation per 10 ms output block, all under one lock.
#ifndef QV_NETEQ_NETEQ_IMPL_H_
#define QV_NETEQ_NETEQ_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "libqvrtc/src/neteq/api/neteq/neteq.h"
#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/defines.h"
#include "libqvrtc/src/neteq/expand.h"
#include "libqvrtc/src/neteq/packet.h"
#include "libqvrtc/src/neteq/random_vector.h"
#include "libqvrtc/src/neteq/rtc_base/buffer.h"
#include "libqvrtc/src/neteq/rtc_base/critical_section.h"
#include "libqvrtc/src/neteq/tick_timer.h"

namespace qvrtc_webrtc {

class Accelerate;
class AccelerateFactory;
class BackgroundNoise;
class BufferLevelFilter;
class ComfortNoise;
class DecisionLogic;
class DecoderDatabase;
class DelayManager;
class DelayPeakDetector;
class DtmfBuffer;
class DtmfToneGenerator;
class Merge;
class NackTracker;
class Normal;
class PacketBuffer;
class PostDecodeVad;
class PreemptiveExpand;
class PreemptiveExpandFactory;
class RedPayloadSplitter;
class StatisticsCalculator;
class SyncBuffer;
class TimestampScaler;
struct DtmfEvent;

// Packets wait in packet_buffer_ until GetAudio needs them. For a block, GetDecision picks an
// operation and its packets, Decode turns those into samples in decoded_buffer_, and the matching
// Do method shapes the samples for output. Components held by const pointers live as long as the
// controller. The non-const ones from background_noise_ on can be replaced when the sample rate or
// channel count changes.
class NetEqImpl : public NetEq {
 public:
  enum class OutputType {
    kNormalSpeech,
    kPLC,
    kCNG,
    kPLCCNG,
    kVadPassive,
  };

  // Unscoped, unlike OutputType, so a value converts to int without a cast and can be returned
  // from the int methods. The numbering skips 3, so the values can't serve as a dense array index.
  enum ErrorCodes {
    kNoError = 0,
    kOtherError = 1,
    kUnknownRtpPayloadType = 2,
    kInvalidPointer = 4,  // an empty payload
    kAccelerateError = 5,
    kPreemptiveExpandError = 6,
    kComfortNoiseErrorCode = 7,
    kDecoderErrorCode = 8,
    kOtherDecoderError = 9,
    kInvalidOperation = 10,
    kDtmfParsingError = 11,
    kDtmfInsertError = 12,
    kSampleUnderrun = 13,
    kDecodedTooMuch = 14,
    kRedundancySplitError = 15,
    kPacketBufferCorruption = 16,
  };

  // The components, made in order and moved into the controller.
  struct Dependencies {
    Dependencies(const NetEq::Config& config,
                 const qvrtc_rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory);
    // Defined out of line because several members point to types that are only forward declared
    // here, and unique_ptr needs the complete type where it deletes.
    ~Dependencies();

    // C++ initialises members in declaration order and destroys them in reverse, so a component
    // can only be built from those declared above it. Moving a line changes that order.
    std::unique_ptr<TickTimer> tick_timer;
    std::unique_ptr<StatisticsCalculator> stats;
    std::unique_ptr<BufferLevelFilter> buffer_level_filter;
    std::unique_ptr<DecoderDatabase> decoder_database;
    std::unique_ptr<DelayPeakDetector> delay_peak_detector;
    std::unique_ptr<DelayManager> delay_manager;
    std::unique_ptr<DtmfBuffer> dtmf_buffer;
    std::unique_ptr<DtmfToneGenerator> dtmf_tone_generator;
    std::unique_ptr<PacketBuffer> packet_buffer;
    std::unique_ptr<RedPayloadSplitter> red_payload_splitter;
    std::unique_ptr<TimestampScaler> timestamp_scaler;
    std::unique_ptr<AccelerateFactory> accelerate_factory;
    std::unique_ptr<ExpandFactory> expand_factory;
    std::unique_ptr<PreemptiveExpandFactory> preemptive_expand_factory;
  };

  // Binding deps as an rvalue hands the components over: after the move the caller's pointers are
  // null, and the caller must not expect to reach a component through them.
  NetEqImpl(const NetEq::Config& config, Dependencies&& deps, bool create_components = true);
  ~NetEqImpl() override;
  NetEqImpl(const NetEqImpl&) = delete;
  NetEqImpl& operator=(const NetEqImpl&) = delete;

  // The view doesn't own the payload, so the caller must keep the bytes alive for the whole call.
  int InsertPacket(const RTPHeader& rtp_header, qvrtc_rtc::ArrayView<const uint8_t> payload,
                   uint32_t receive_timestamp) override;
  void InsertEmptyPacket(const RTPHeader& rtp_header) override;
  // A null action_override leaves the choice of operation to GetDecision, which receives the same
  // pointer through GetAudioInternal.
  int GetAudio(AudioFrame* audio_frame, bool* muted,
               const Operations* action_override = nullptr) override;
  void SetCodecs(const std::map<int, SdpAudioFormat>& codecs) override;
  bool RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) override;
  int RemovePayloadType(uint8_t rtp_payload_type) override;
  void RemoveAllPayloadTypes() override;
  bool SetMinimumDelay(int delay_ms) override;
  bool SetMaximumDelay(int delay_ms) override;
  bool SetBaseMinimumDelayMs(int delay_ms) override;
  int GetBaseMinimumDelayMs() const override;
  int TargetDelayMs() const override;
  int FilteredCurrentDelayMs() const override;
  int NetworkStatistics(NetEqNetworkStatistics* stats) override;
  NetEqLifetimeStatistics GetLifetimeStatistics() const override;
  NetEqOperationsAndState GetOperationsAndState() const override;
  void EnableVad() override;
  void DisableVad() override;
  uint32_t GetPlayoutTimestamp(bool* valid) const override;
  int last_output_sample_rate_hz() const override;
  bool GetDecoderFormat(int payload_type, SdpAudioFormat* format) const override;
  void FlushBuffers() override;
  void EnableNack(size_t max_nack_list_size) override;
  void DisableNack() override;
  std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const override;
  std::vector<uint32_t> LastDecodedTimestamps() const override;
  int SyncBufferSizeMs() const override;

  // For tests.
  Modes last_mode() const;
  OutputType LastOutputTypeForTest() const;

 protected:
  // One block at 48 kHz is therefore 480 samples per channel, and 80 at 8 kHz.
  static constexpr int kOutputSizeMs = 10;
  static constexpr size_t kMaxFrameSize = 5760;    // 120 ms at 48 kHz
  static constexpr size_t kSyncBufferSize = 8640;  // 1080 ms at 8 kHz, times fs_mult

  // Remakes every rate-dependent component.
  void SetSampleRateAndChannels(int fs_hz, size_t channels);
  // Virtual so that a subclass can substitute its own components. A call made while the NetEqImpl
  // constructor runs still reaches this class's version, not the override.
  virtual void UpdatePlcComponents(int fs_hz, size_t channels);
  virtual void CreateDecisionLogic();

 private:
  int InsertPacketInternal(const RTPHeader& rtp_header, qvrtc_rtc::ArrayView<const uint8_t> payload,
                           uint32_t receive_timestamp);
  int GetAudioInternal(AudioFrame* audio_frame, bool* muted, const Operations* action_override);
  // Fills all four outputs for the later steps: the operation to run, the packets it consumes, and
  // the DTMF event with its play flag.
  int GetDecision(Operations* operation, PacketList* packet_list, DtmfEvent* dtmf_event,
                  bool* play_dtmf, const Operations* action_override);
  // Takes the operation by pointer, so decoding can change what GetDecision chose. The caller must
  // pick the Do method after this returns, not before.
  int Decode(PacketList* packet_list, Operations* operation, int* decoded_length,
             AudioDecoder::SpeechType* speech_type);
  // Takes no packet list, since a codec's own comfort noise comes from the decoder's state rather
  // than from new payloads.
  int DecodeCng(AudioDecoder* decoder, int* decoded_length, AudioDecoder::SpeechType* speech_type);
  // Gets the operation by value, so unlike Decode it can't alter the choice.
  int DecodeLoop(PacketList* packet_list, Operations operation, AudioDecoder* decoder,
                 int* decoded_length, AudioDecoder::SpeechType* speech_type);
  void DoNormal(const int16_t* decoded_buffer, size_t decoded_length,
                AudioDecoder::SpeechType speech_type, bool play_dtmf);
  // The buffer is writable here but const in DoNormal, so decoded samples must not be assumed
  // unchanged after a merge.
  void DoMerge(int16_t* decoded_buffer, size_t decoded_length, AudioDecoder::SpeechType speech_type,
               bool play_dtmf);
  bool DoCodecPlc();
  int DoExpand(bool play_dtmf);
  // Puts the end of the sync buffer in front of decoded audio shorter than
  // the 30 ms that stretching needs; returns the samples per channel taken.
  size_t BorrowForStretching(int16_t* decoded_buffer, size_t* decoded_length);
  // Needs a writable buffer because BorrowForStretching may put older audio in front of the
  // decoded samples. At 16 kHz the 30 ms is 480 samples per channel, so a 20 ms frame of 320 falls
  // 160 short.
  int DoAccelerate(int16_t* decoded_buffer, size_t decoded_length,
                   AudioDecoder::SpeechType speech_type, bool play_dtmf, bool fast_accelerate);
  int DoPreemptiveExpand(int16_t* decoded_buffer, size_t decoded_length,
                         AudioDecoder::SpeechType speech_type, bool play_dtmf);
  // RFC 3389 noise is described by packets, hence the list; DoCodecInternalCng instead receives
  // samples the codec has already produced.
  int DoRfc3389Cng(PacketList* packet_list, bool play_dtmf);
  void DoCodecInternalCng(const int16_t* decoded_buffer, size_t decoded_length);
  // play_dtmf is a pointer here and a plain value in the other Do methods, so only this one can
  // change the caller's flag.
  int DoDtmf(const DtmfEvent& dtmf_event, bool* play_dtmf);
  int DtmfOverdub(const DtmfEvent& dtmf_event, size_t num_channels, int16_t* output) const;
  // Samples per channel taken, or -1.
  int ExtractPackets(size_t required_samples, PacketList* packet_list);
  OutputType LastOutputType() const;
  size_t BufferedSamples() const;

  // Mutable so that const getters can lock it too.
  mutable qvrtc_rtc::CriticalSection crit_sect_;
  const std::unique_ptr<TickTimer> tick_timer_;
  const std::unique_ptr<BufferLevelFilter> buffer_level_filter_;
  // Normal keeps a raw pointer to this database, so it has to outlive normal_. Being declared
  // earlier, it is destroyed later.
  const std::unique_ptr<DecoderDatabase> decoder_database_;
  const std::unique_ptr<DelayManager> delay_manager_;
  const std::unique_ptr<DelayPeakDetector> delay_peak_detector_;
  const std::unique_ptr<DtmfBuffer> dtmf_buffer_;
  const std::unique_ptr<DtmfToneGenerator> dtmf_tone_generator_;
  const std::unique_ptr<PacketBuffer> packet_buffer_;
  const std::unique_ptr<RedPayloadSplitter> red_payload_splitter_;
  const std::unique_ptr<TimestampScaler> timestamp_scaler_;
  // Unlike its neighbours, this has no counterpart in Dependencies, so the controller has to
  // create it itself.
  const std::unique_ptr<PostDecodeVad> vad_;
  const std::unique_ptr<ExpandFactory> expand_factory_;
  const std::unique_ptr<AccelerateFactory> accelerate_factory_;
  const std::unique_ptr<PreemptiveExpandFactory> preemptive_expand_factory_;
  const std::unique_ptr<StatisticsCalculator> stats_;

  std::unique_ptr<BackgroundNoise> background_noise_;
  std::unique_ptr<DecisionLogic> decision_logic_;
  std::unique_ptr<AudioMultiVector> algorithm_buffer_;
  std::unique_ptr<SyncBuffer> sync_buffer_;
  std::unique_ptr<Expand> expand_;
  // Holds a raw pointer to the Expand and a reference to the BackgroundNoise it was built with.
  // Replacing expand_ or background_noise_ leaves those dangling, so normal_ must be remade along
  // with them.
  std::unique_ptr<Normal> normal_;
  std::unique_ptr<Merge> merge_;
  std::unique_ptr<Accelerate> accelerate_;
  std::unique_ptr<PreemptiveExpand> preemptive_expand_;
  RandomVector random_vector_;
  std::unique_ptr<ComfortNoise> comfort_noise_;
  // This and the next four fields have no initialiser, so they must be set before anything reads
  // them.
  int fs_hz_;
  // Sample rate as a multiple of 8 kHz. At 48 kHz it is 6, which makes the sync buffer 8640 * 6 =
  // 51840 samples, still 1080 ms.
  int fs_mult_;
  int last_output_sample_rate_hz_;
  size_t output_size_samples_;
  size_t decoder_frame_length_;
  // Normal::Process smooths the join according to the previous mode, so this must keep the old
  // value until the current block has been produced. The initial value asks for no fade.
  Modes last_mode_ = kModeNormal;
  // Describes the allocation in decoded_buffer_, a bare array that doesn't know its size; change
  // the two together.
  size_t decoded_buffer_length_ = kMaxFrameSize;
  std::unique_ptr<int16_t[]> decoded_buffer_;
  uint32_t playout_timestamp_ = 0;
  bool new_codec_ = false;
  uint32_t timestamp_ = 0;
  bool reset_decoder_ = false;
  // RTP payload types have seven bits, so 0xFF can't be a real one. The separate known flag tells
  // whether the value may be used.
  uint8_t current_rtp_payload_type_ = 0xFF;
  bool current_rtp_payload_type_known_ = false;
  uint8_t current_cng_rtp_payload_type_ = 0xFF;
  bool current_cng_rtp_payload_type_known_ = false;
  bool first_packet_ = true;
  const bool enable_fast_accelerate_;
  // Starts null while nack_enabled_ is false, so check before dereferencing.
  std::unique_ptr<NackTracker> nack_;
  bool nack_enabled_ = false;
  const bool enable_muted_state_;
  AudioFrame::VADActivity last_vad_activity_ = AudioFrame::kVadPassive;
  std::unique_ptr<TickTimer::Stopwatch> generated_noise_stopwatch_;
  std::vector<uint32_t> last_decoded_timestamps_;
  ExpandUmaLogger expand_uma_logger_;
  ExpandUmaLogger speech_expand_uma_logger_;
  const bool no_time_stretching_;
  qvrtc_rtc::BufferT<int16_t> concealment_audio_;
  const bool enable_rtx_handling_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_NETEQ_IMPL_H_
