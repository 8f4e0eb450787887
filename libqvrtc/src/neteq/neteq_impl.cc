/*
 * Turns RTP packets that arrive at irregular times into a steady series of audio blocks. Inserting
 * a packet splits it, parses it into frames and stores these in the packet buffer; asking for
 * audio picks an operation, extracts and decodes what it needs, and lets the operation write to
 * the algorithm buffer, which is appended to the sync buffer that output is read from. The two
 * paths meet in the packet buffer, the delay manager, the running timestamps and a set of flags,
 * guarded by one lock that the public methods take. The mode left by one block steers the choice
 * for the next. Parts that depend on rate or channel count must be built before packets or audio
 * are handled, and are rebuilt when the stream changes.
 */
#include "libqvrtc/src/neteq/neteq_impl.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "libqvrtc/src/neteq/background_noise.h"
#include "libqvrtc/src/neteq/buffer_level_filter.h"
#include "libqvrtc/src/neteq/comfort_noise.h"
#include "libqvrtc/src/neteq/decision_logic.h"
#include "libqvrtc/src/neteq/decoder_database.h"
#include "libqvrtc/src/neteq/delay_manager.h"
#include "libqvrtc/src/neteq/delay_peak_detector.h"
#include "libqvrtc/src/neteq/dtmf_buffer.h"
#include "libqvrtc/src/neteq/dtmf_tone_generator.h"
#include "libqvrtc/src/neteq/merge.h"
#include "libqvrtc/src/neteq/nack_tracker.h"
#include "libqvrtc/src/neteq/normal.h"
#include "libqvrtc/src/neteq/packet_buffer.h"
#include "libqvrtc/src/neteq/post_decode_vad.h"
#include "libqvrtc/src/neteq/red_payload_splitter.h"
#include "libqvrtc/src/neteq/rtc_base/checks.h"
#include "libqvrtc/src/neteq/rtc_base/rtc_logger.h"
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"
#include "libqvrtc/src/neteq/statistics_calculator.h"
#include "libqvrtc/src/neteq/sync_buffer.h"
#include "libqvrtc/src/neteq/time_stretch.h"
#include "libqvrtc/src/neteq/timestamp_scaler.h"
#include "libqvrtc/src/neteq/webrtc_cng.h"

namespace qvrtc_webrtc {

namespace {

// These rates are whole multiples of 8000, so fs_hz / 8000 is exact (1, 2, 4 or 6) and fs_hz /
// 1000 is never zero. Code below divides by both and relies on this check.
bool SupportedRate(int fs_hz) {
  return fs_hz == 8000 || fs_hz == 16000 || fs_hz == 32000 || fs_hz == 48000;
}

qvrtc_rtc::RTCLogger& Log() { return qvrtc_rtc::RTCLogger::Instance(); }

// Translates the kind of output into the two labels on the frame. The activity value depends on
// the voice detector being enabled; without it the label is overwritten with unknown at the end,
// whatever the switch chose.
void SetAudioFrameActivityAndType(bool vad_enabled, NetEqImpl::OutputType type,
                                  AudioFrame::VADActivity last_vad_activity,
                                  AudioFrame* audio_frame) {
  switch (type) {
    case NetEqImpl::OutputType::kNormalSpeech:
      audio_frame->speech_type_ = AudioFrame::kNormalSpeech;
      audio_frame->vad_activity_ = AudioFrame::kVadActive;
      break;
    case NetEqImpl::OutputType::kVadPassive:
      audio_frame->speech_type_ = AudioFrame::kNormalSpeech;
      audio_frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
    case NetEqImpl::OutputType::kCNG:
      audio_frame->speech_type_ = AudioFrame::kCNG;
      audio_frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
    case NetEqImpl::OutputType::kPLC:
      audio_frame->speech_type_ = AudioFrame::kPLC;
      // Concealment has no voice decision of its own, so it carries on with the activity of the
      // block before it, which GetAudio saves after each successful call.
      audio_frame->vad_activity_ = last_vad_activity;
      break;
    case NetEqImpl::OutputType::kPLCCNG:
      audio_frame->speech_type_ = AudioFrame::kPLCCNG;
      audio_frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
  }
  if (!vad_enabled) audio_frame->vad_activity_ = AudioFrame::kVadUnknown;
}

}  // namespace

std::unique_ptr<NetEq> NetEq::Create(
    const Config& config, const qvrtc_rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory) {
  return std::make_unique<NetEqImpl>(config, NetEqImpl::Dependencies(config, decoder_factory));
}

// Several parts receive raw pointers or references to others made here, such as the timer, the
// statistics and the decoder database. Members are initialized in the order the class declares
// them, not in the order of this list, so that declaration order must keep the providers ahead of
// their users.
NetEqImpl::Dependencies::Dependencies(
    const NetEq::Config& config,
    const qvrtc_rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory)
    : tick_timer(new TickTimer),
      stats(new StatisticsCalculator),
      buffer_level_filter(new BufferLevelFilter),
      decoder_database(new DecoderDatabase(decoder_factory, config.codec_pair_id)),
      delay_peak_detector(new DelayPeakDetector(tick_timer.get(), config.enable_rtx_handling)),
      delay_manager(DelayManager::Create(config.max_packets_in_buffer, config.min_delay_ms,
                                         config.enable_rtx_handling, delay_peak_detector.get(),
                                         tick_timer.get(), stats.get())),
      dtmf_buffer(new DtmfBuffer(config.sample_rate_hz)),
      dtmf_tone_generator(new DtmfToneGenerator),
      packet_buffer(new PacketBuffer(config.max_packets_in_buffer, tick_timer.get())),
      red_payload_splitter(new RedPayloadSplitter),
      timestamp_scaler(new TimestampScaler(*decoder_database)),
      accelerate_factory(new AccelerateFactory),
      expand_factory(new ExpandFactory),
      preemptive_expand_factory(new PreemptiveExpandFactory) {}

NetEqImpl::Dependencies::~Dependencies() = default;

// Takes over the parts from the dependencies. Moving a unique_ptr leaves the object at its
// address, so the raw pointers the parts hold to each other stay valid. The decoded buffer is
// sized from a member, which therefore has to be declared ahead of it.
NetEqImpl::NetEqImpl(const NetEq::Config& config, Dependencies&& deps, bool create_components)
    : tick_timer_(std::move(deps.tick_timer)),
      buffer_level_filter_(std::move(deps.buffer_level_filter)),
      decoder_database_(std::move(deps.decoder_database)),
      delay_manager_(std::move(deps.delay_manager)),
      delay_peak_detector_(std::move(deps.delay_peak_detector)),
      dtmf_buffer_(std::move(deps.dtmf_buffer)),
      dtmf_tone_generator_(std::move(deps.dtmf_tone_generator)),
      packet_buffer_(std::move(deps.packet_buffer)),
      red_payload_splitter_(std::move(deps.red_payload_splitter)),
      timestamp_scaler_(std::move(deps.timestamp_scaler)),
      vad_(new PostDecodeVad),
      expand_factory_(std::move(deps.expand_factory)),
      accelerate_factory_(std::move(deps.accelerate_factory)),
      preemptive_expand_factory_(std::move(deps.preemptive_expand_factory)),
      stats_(std::move(deps.stats)),
      decoded_buffer_(new int16_t[decoded_buffer_length_]),
      enable_fast_accelerate_(config.enable_fast_accelerate),
      enable_muted_state_(config.enable_muted_state),
      expand_uma_logger_("ExpandRate", 10, tick_timer_.get()),
      speech_expand_uma_logger_("SpeechExpandRate", 10, tick_timer_.get()),
      no_time_stretching_(config.for_test_no_time_stretching),
      enable_rtx_handling_(config.enable_rtx_handling) {
  int fs = config.sample_rate_hz;
  if (!SupportedRate(fs)) {
    Log() << "Sample rate " << fs << " Hz not supported. "
          << "Changing to 8000 Hz.";
    fs = 8000;
  }
  delay_manager_->SetMaximumDelay(config.max_delay_ms);
  fs_hz_ = fs;
  // 8 * fs_mult_ is the number of samples in a millisecond: 48000 Hz gives a multiplier of 6 and
  // 48 samples.
  fs_mult_ = fs / 8000;
  last_output_sample_rate_hz_ = fs;
  output_size_samples_ = static_cast<size_t>(kOutputSizeMs * 8 * fs_mult_);
  decoder_frame_length_ = 3 * output_size_samples_;
  qvrtc_WebRtcSpl_Init();
  // Without this step the rate fields are set, but the sync buffer, the algorithm buffer, the
  // decision logic and the other rate-dependent parts do not exist yet. They must be created
  // before a packet is inserted or audio is requested.
  if (create_components) SetSampleRateAndChannels(fs, 1);
  if (config.enable_post_decode_vad) vad_->Enable();
}

NetEqImpl::~NetEqImpl() = default;

// The reason for a failure is not passed on: whatever code the internal method returns, the caller
// sees only kOK or kFail.
int NetEqImpl::InsertPacket(const RTPHeader& rtp_header,
                            qvrtc_rtc::ArrayView<const uint8_t> payload,
                            uint32_t receive_timestamp) {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  return InsertPacketInternal(rtp_header, payload, receive_timestamp) == kNoError ? kOK : kFail;
}

// Nothing is buffered and no timestamp moves; the delay manager alone is told, so that it can
// account for the packet number that carried no audio.
void NetEqImpl::InsertEmptyPacket(const RTPHeader& /*rtp_header*/) {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  delay_manager_->RegisterEmptyPacket();
}

// Must run with the lock held. The packet travels through a list that may grow when a redundant
// packet is split or a payload holds several frames, and shrinks as tone events are taken out. An
// early return drops the packet, but effects up to that point remain, for example on the received
// count and the loss list. On a new stream such a return leaves first_packet_ set, so the next
// packet starts the stream again.
int NetEqImpl::InsertPacketInternal(const RTPHeader& rtp_header,
                                    qvrtc_rtc::ArrayView<const uint8_t> payload,
                                    uint32_t receive_timestamp) {
  if (payload.empty()) {
    Log() << "payload is empty";
    return kInvalidPointer;
  }
  stats_->ReceivedPacket();

  PacketList packet_list;
  {
    Packet packet;
    packet.payload_type = rtp_header.payloadType;
    packet.sequence_number = rtp_header.sequenceNumber;
    packet.timestamp = rtp_header.timestamp;
    packet.payload.SetData(payload.data(), payload.size());
    packet_list.push_back(std::move(packet));
  }

  // Set for a new stream, and again further down when the packet buffer had to be flushed; in both
  // cases the next packet to play may need a different output format.
  bool update_sample_rate_and_channels = first_packet_;
  if (update_sample_rate_and_channels) timestamp_scaler_->Reset();
  // Scaling goes by payload type. A redundant packet is only a wrapper, and its blocks have types
  // of their own, so it is scaled after the split instead.
  if (!decoder_database_->IsRed(rtp_header.payloadType)) {
    timestamp_scaler_->ToInternal(&packet_list);
  }

  // The first packet may be gone by the time these are needed.
  uint32_t main_timestamp = packet_list.front().timestamp;
  uint8_t main_payload_type = packet_list.front().payload_type;
  uint16_t main_sequence_number = packet_list.front().sequence_number;

  if (update_sample_rate_and_channels) {
    // A new stream: the first packet is cleared only once it is buffered.
    packet_buffer_->Flush();
    dtmf_buffer_->Flush();
    // Moves the end of the sync buffer by the same distance as timestamp_, which keeps the two in
    // step. The unsigned difference also covers a step back: from 1000 to 500 it wraps and acts as
    // -500.
    sync_buffer_->IncreaseEndTimestamp(main_timestamp - timestamp_);
    timestamp_ = main_timestamp;
  }

  if (nack_enabled_) {
    // Reset puts the tracker back to its default rate; the output rate is handed to it again once
    // this packet is buffered.
    if (update_sample_rate_and_channels) nack_->Reset();
    nack_->UpdateLastReceivedPacket(rtp_header.sequenceNumber, rtp_header.timestamp);
  }

  if (decoder_database_->IsRed(rtp_header.payloadType)) {
    // From here on the list holds the separate blocks in place of the wrapper.
    if (!red_payload_splitter_->SplitRed(&packet_list)) return kRedundancySplitError;
    // Only blocks of the main type, DTMF and comfort noise.
    red_payload_splitter_->CheckRedPayloads(&packet_list, *decoder_database_);
    if (packet_list.empty()) return kRedundancySplitError;
  }

  if (decoder_database_->CheckPayloadTypes(packet_list) == DecoderDatabase::kDecoderNotFound) {
    return kUnknownRtpPayloadType;
  }

  if (decoder_database_->IsRed(rtp_header.payloadType)) {
    timestamp_scaler_->ToInternal(&packet_list);
    // The values read earlier described the wrapper. The front of the list is now a real block,
    // and the later steps need its scaled timestamp and its own type.
    main_timestamp = packet_list.front().timestamp;
    main_payload_type = packet_list.front().payload_type;
    main_sequence_number = packet_list.front().sequence_number;
  }

  // Telephone events go to the DTMF buffer.
  for (auto it = packet_list.begin(); it != packet_list.end();) {
    const Packet& current_packet = *it;
    if (decoder_database_->IsDtmf(current_packet.payload_type)) {
      DtmfEvent event;
      if (DtmfBuffer::ParseEvent(current_packet.timestamp, current_packet.payload.data(),
                                 current_packet.payload.size(), &event) != DtmfBuffer::kOK) {
        // One bad event gives up the whole packet, including audio blocks that came with it.
        // Events handled earlier in the loop stay in the tone buffer.
        return kDtmfParsingError;
      }
      if (dtmf_buffer_->InsertEvent(event) != DtmfBuffer::kOK) return kDtmfInsertError;
      // current_packet refers into this node, so it is erased after its last use, and the loop
      // goes on from the iterator that erase returns.
      it = packet_list.erase(it);
    } else {
      ++it;
    }
  }

  // The decoder is shown the raw payload of the first remaining packet. This has to happen before
  // the parsing loop, which moves payloads out of their packets.
  if (!packet_list.empty() && !decoder_database_->IsComfortNoise(main_payload_type) &&
      !decoder_database_->IsDtmf(main_payload_type)) {
    AudioDecoder* decoder = decoder_database_->GetDecoder(main_payload_type);
    // A registered format that no decoder can be made for.
    if (!decoder) return kUnknownRtpPayloadType;
    const Packet& first = packet_list.front();
    decoder->IncomingPacket(first.payload.data(), first.payload.size(), first.sequence_number,
                            first.timestamp, receive_timestamp);
  }

  // Parse into frames.
  PacketList parsed_packet_list;
  // Each pass either returns or takes the front node off the list, by moving it across or by
  // dropping it, so the loop ends. Frames keep their order of arrival in the parsed list.
  while (!packet_list.empty()) {
    Packet& packet = packet_list.front();
    const DecoderDatabase::DecoderInfo* info =
        decoder_database_->GetDecoderInfo(packet.payload_type);
    if (!info) {
      Log() << "SplitAudio unknown payload type";
      return kUnknownRtpPayloadType;
    }
    // Comfort noise has no frame to parse. The packet keeps its payload, which DoRfc3389Cng later
    // hands to the noise generator.
    if (info->IsComfortNoise()) {
      // Only rates the output runs at.
      if (!SupportedRate(info->SampleRateHz())) return kUnknownRtpPayloadType;
      parsed_packet_list.splice(parsed_packet_list.end(), packet_list, packet_list.begin());
      continue;
    }
    AudioDecoder* decoder = info->GetDecoder();
    if (!decoder || !SupportedRate(decoder->SampleRateHz()) || decoder->Channels() == 0) {
      return kUnknownRtpPayloadType;
    }
    // Copied out because the node itself is overwritten with the first parsed frame while later
    // frames still need these values.
    const uint16_t sequence_number = packet.sequence_number;
    const uint8_t payload_type = packet.payload_type;
    const int red_level = packet.priority.red_level;
    // Frames of one payload share its sequence number, payload type and redundancy level; the
    // timestamp, codec priority and frame come from the parse result. ExtractPackets therefore
    // accepts a sequence number difference of zero between neighbours.
    auto packet_from_result = [&](AudioDecoder::ParseResult& result) {
      Packet new_packet;
      new_packet.sequence_number = sequence_number;
      new_packet.payload_type = payload_type;
      new_packet.timestamp = result.timestamp;
      new_packet.priority.codec_level = result.priority;
      new_packet.priority.red_level = red_level;
      new_packet.frame = std::move(result.frame);
      return new_packet;
    };
    std::vector<AudioDecoder::ParseResult> results =
        decoder->ParsePayload(std::move(packet.payload), packet.timestamp);
    // A payload that yields no frames is dropped without an error, and the rest of the list is
    // still handled.
    if (results.empty()) {
      packet_list.pop_front();
      continue;
    }
    bool first = true;
    for (auto& result : results) {
      if (first) {
        // The original node carries the first frame.
        packet_list.front() = packet_from_result(result);
        parsed_packet_list.splice(parsed_packet_list.end(), packet_list, packet_list.begin());
        first = false;
      } else {
        parsed_packet_list.push_back(packet_from_result(result));
      }
    }
  }

  // Counted before the list is handed to the packet buffer. A codec level of 0 marks primary
  // audio; higher levels are the secondary copies a codec may carry, which add no playing time.
  const size_t number_of_primary_packets = static_cast<size_t>(
      std::count_if(parsed_packet_list.begin(), parsed_packet_list.end(),
                    [](const Packet& p) { return p.priority.codec_level == 0; }));

  const int ret = packet_buffer_->InsertPacketList(
      &parsed_packet_list, *decoder_database_, &current_rtp_payload_type_,
      current_rtp_payload_type_known_, &current_cng_rtp_payload_type_,
      current_cng_rtp_payload_type_known_, stats_.get());
  if (ret == PacketBuffer::kFlushed) {
    // Older audio is gone: start over on the next output.
    new_codec_ = true;
    update_sample_rate_and_channels = true;
  } else if (ret != PacketBuffer::kOK) {
    return kOtherError;
  }

  if (first_packet_) {
    first_packet_ = false;
    new_codec_ = true;
  }

  // An empty packet buffer leaves the format as it is, since there is nothing to take a new one
  // from.
  if (update_sample_rate_and_channels && !packet_buffer_->Empty()) {
    // The payload type of what plays next, not of this packet: after a CNG
    // flush the new codec is not known yet.
    const Packet* next_packet = packet_buffer_->PeekNextPacket();
    const uint8_t payload_type = next_packet->payload_type;
    const DecoderDatabase::DecoderInfo* decoder_info =
        decoder_database_->GetDecoderInfo(payload_type);
    // Comfort noise is taken as one channel. A speech type without a decoder gets zero channels,
    // which the check below rejects, so the current format stays.
    size_t channels = 1;
    if (decoder_info && !decoder_info->IsComfortNoise()) {
      AudioDecoder* decoder = decoder_info->GetDecoder();
      channels = decoder ? decoder->Channels() : 0;
    }
    // Rebuilding throws away the audio still in the sync buffer, so it is done just when the rate
    // or the channel count really differs.
    if (decoder_info && channels > 0 && SupportedRate(decoder_info->SampleRateHz()) &&
        (decoder_info->SampleRateHz() != fs_hz_ || channels != algorithm_buffer_->Channels())) {
      SetSampleRateAndChannels(decoder_info->SampleRateHz(), channels);
    }
    if (nack_enabled_) nack_->UpdateSampleRate(fs_hz_);
  }

  const DecoderDatabase::DecoderInfo* dec_info =
      decoder_database_->GetDecoderInfo(main_payload_type);
  // Tells the delay manager what kind of packet this was. Its state is read right after: 0 means
  // speech that may be measured, -1 the first speech after noise or a tone.
  delay_manager_->LastDecodedWasCngOrDtmf(dec_info &&
                                          (dec_info->IsComfortNoise() || dec_info->IsDtmf()));
  if (delay_manager_->last_pack_cng_or_dtmf() == 0) {
    // The speech carried in this packet.
    if (number_of_primary_packets > 0) {
      // Uses the length of the last decoded frame as an estimate, as this packet has not been
      // decoded yet. Two frames of 960 samples make 1920, which at 48 kHz is reported as 40 ms.
      const size_t packet_length_samples = number_of_primary_packets * decoder_frame_length_;
      if (packet_length_samples != decision_logic_->packet_length_samples()) {
        decision_logic_->set_packet_length_samples(packet_length_samples);
        delay_manager_->SetPacketAudioLength(
            static_cast<int>((1000 * packet_length_samples) / static_cast<size_t>(fs_hz_)));
      }
    }
    // Late packets count only with RTX handling.
    if ((enable_rtx_handling_ || static_cast<int32_t>(main_timestamp - timestamp_) >= 0) &&
        !new_codec_) {
      // Arrival times are measured only for speech at or after the playing position; the signed
      // difference above keeps that test right when timestamps wrap. While new_codec_ is set the
      // measurement waits, because GetDecision resets the delay manager when it takes up the new
      // stream.
      delay_manager_->Update(main_sequence_number, main_timestamp, fs_hz_);
    }
  } else if (delay_manager_->last_pack_cng_or_dtmf() == -1) {
    // The first speech after comfort noise or DTMF only restarts the clock.
    delay_manager_->set_last_pack_cng_or_dtmf(0);
    delay_manager_->ResetPacketIatCount();
  }
  return kNoError;
}

// Holds the lock for the whole block. On failure the activity, the type and the saved output rate
// are left as they were, so only successful blocks influence the labels of later ones.
int NetEqImpl::GetAudio(AudioFrame* audio_frame, bool* muted, const Operations* action_override) {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  // An override of kUndefined is none.
  if (action_override && *action_override == kUndefined) action_override = nullptr;
  if (GetAudioInternal(audio_frame, muted, action_override) != 0) return kFail;
  SetAudioFrameActivityAndType(vad_->enabled(), LastOutputType(), last_vad_activity_, audio_frame);
  // Kept for the next block, which repeats this activity if it has to be concealed.
  last_vad_activity_ = audio_frame->vad_activity_;
  last_output_sample_rate_hz_ = audio_frame->sample_rate_hz_;
  return kOK;
}

// Runs one output block: decide, decode, process, append to the sync buffer, read out. The order
// matters because decoding may replace the chosen operation and even rebuild the buffers, so
// pointers to them are fetched afterwards. A decoding error does not stop the block; it is
// concealed first and the error is returned at the end.
int NetEqImpl::GetAudioInternal(AudioFrame* audio_frame, bool* muted,
                                const Operations* action_override) {
  PacketList packet_list;
  DtmfEvent dtmf_event;
  Operations operation;
  bool play_dtmf;
  *muted = false;
  last_decoded_timestamps_.clear();
  // The shared clock advances once per call. Packet waiting times and the length of generated
  // noise are counted in these ticks, so this comes before the decision that reads them.
  tick_timer_->Increment();
  stats_->IncreaseCounter(output_size_samples_, fs_hz_);
  const NetEqLifetimeStatistics lifetime_stats = stats_->GetLifetimeStatistics();
  expand_uma_logger_.UpdateSampleCounter(lifetime_stats.concealed_samples, fs_hz_);
  speech_expand_uma_logger_.UpdateSampleCounter(lifetime_stats.voice_concealed_samples, fs_hz_);

  if (enable_muted_state_ && expand_->Muted() && packet_buffer_->Empty()) {
    // Faded out with nothing to play: no work until a packet arrives.
    audio_frame->Reset();
    // The playing position still moves on by a block, so timestamps stay continuous when sound
    // returns.
    playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
    audio_frame->sample_rate_hz_ = fs_hz_;
    audio_frame->samples_per_channel_ = output_size_samples_;
    // playout_timestamp_ marks the end of the block, so its length is taken off to stamp the first
    // sample. Before a first packet there is no time base and the stamp is 0.
    audio_frame->timestamp_ = first_packet_
                                  ? 0
                                  : timestamp_scaler_->ToExternal(playout_timestamp_) -
                                        static_cast<uint32_t>(audio_frame->samples_per_channel_);
    audio_frame->num_channels_ = sync_buffer_->Channels();
    stats_->ExpandedNoiseSamples(output_size_samples_, false);
    *muted = true;
    return 0;
  }

  int return_value =
      GetDecision(&operation, &packet_list, &dtmf_event, &play_dtmf, action_override);
  if (return_value != 0) {
    last_mode_ = kModeError;
    return return_value;
  }

  AudioDecoder::SpeechType speech_type;
  int length = 0;
  // Remembered so that, after decoding, a shorter list shows that a packet was really used.
  const size_t start_num_packets = packet_list.size();
  const int decode_return_value = Decode(&packet_list, &operation, &length, &speech_type);

  // The decoding loop stops at a comfort noise packet and leaves it in the list, so a list that is
  // not empty here holds the packet for DoRfc3389Cng.
  const bool sid_frame_available = operation == kRfc3389Cng && !packet_list.empty();
  vad_->Update(decoded_buffer_.get(), static_cast<size_t>(length), speech_type, sid_frame_available,
               fs_hz_);
  // Decoded, and the decoder said comfort noise.
  const bool codec_internal_sid_frame =
      speech_type == AudioDecoder::kComfortNoise && start_num_packets > packet_list.size();
  if (sid_frame_available || codec_internal_sid_frame) {
    // New noise parameters restart the count of generated noise; replacing an existing stopwatch
    // is intended here, unlike in the concealment paths, which keep a running one.
    generated_noise_stopwatch_ = tick_timer_->GetNewStopwatch();
  }

  // The operations write the new samples here, and what they leave is appended to the sync buffer
  // after the switch. Leftovers from the previous block would be played again.
  algorithm_buffer_->Clear();
  // This is the operation as decoding left it: after a decoder failure it is kExpand, whatever was
  // decided before.
  switch (operation) {
    case kNormal:
      DoNormal(decoded_buffer_.get(), static_cast<size_t>(length), speech_type, play_dtmf);
      break;
    case kMerge:
      DoMerge(decoded_buffer_.get(), static_cast<size_t>(length), speech_type, play_dtmf);
      break;
    case kExpand:
      // The codec's own concealment is tried first, and expand_ takes over if it yields nothing.
      // Both write straight to the sync buffer and leave the algorithm buffer empty on success, so
      // the append after the switch adds nothing twice.
      if (!current_rtp_payload_type_known_ || !DoCodecPlc()) return_value = DoExpand(play_dtmf);
      break;
    case kAccelerate:
    case kFastAccelerate: {
      // When fast accelerate is not enabled, a request for it runs as the ordinary kind.
      const bool fast_accelerate = enable_fast_accelerate_ && operation == kFastAccelerate;
      return_value = DoAccelerate(decoded_buffer_.get(), static_cast<size_t>(length), speech_type,
                                  play_dtmf, fast_accelerate);
      break;
    }
    case kPreemptiveExpand:
      return_value = DoPreemptiveExpand(decoded_buffer_.get(), static_cast<size_t>(length),
                                        speech_type, play_dtmf);
      break;
    case kRfc3389Cng:
    case kRfc3389CngNoPacket:
      return_value = DoRfc3389Cng(&packet_list, play_dtmf);
      break;
    case kCodecInternalCng:
      DoCodecInternalCng(decoded_buffer_.get(), static_cast<size_t>(length));
      break;
    case kDtmf:
      return_value = DoDtmf(dtmf_event, &play_dtmf);
      break;
    case kUndefined:
      Log() << "Invalid operation kUndefined.";
      last_mode_ = kModeError;
      return kInvalidOperation;
  }
  // Only negative results end the block here. A positive one continues, so the sync buffer and
  // timestamps are still brought up to date, and is returned at the end unless decoding failed
  // too.
  if (return_value < 0) return return_value;

  // Once another mode has come between, the noise generator starts afresh instead of continuing
  // from old state.
  if (last_mode_ != kModeRfc3389Cng) comfort_noise_->Reset();

  sync_buffer_->PushBack(*algorithm_buffer_);

  size_t num_output_samples_per_channel = output_size_samples_;
  if (output_size_samples_ * sync_buffer_->Channels() > AudioFrame::kMaxDataSizeSamples) {
    Log() << "Output array is too short. " << static_cast<int>(AudioFrame::kMaxDataSizeSamples)
          << " < " << static_cast<int>(output_size_samples_) << " * "
          << static_cast<int>(sync_buffer_->Channels());
    // Limits the read to what the frame can hold, rounded down to the same number of samples in
    // each channel. The size check further down treats a block of unexpected length as an
    // underrun.
    num_output_samples_per_channel = AudioFrame::kMaxDataSizeSamples / sync_buffer_->Channels();
  }
  sync_buffer_->GetNextAudioInterleaved(num_output_samples_per_channel, audio_frame);
  audio_frame->sample_rate_hz_ = fs_hz_;
  if (sync_buffer_->FutureLength() < expand_->overlap_length()) {
    // Keep the overlap of future samples.
    const size_t missing_lookahead_samples =
        expand_->overlap_length() - sync_buffer_->FutureLength();
    // Later operations fade over these samples, so they must count as not yet played. With an
    // overlap of 30 and 10 future samples left, the read position moves back by 20.
    sync_buffer_->set_next_index(sync_buffer_->next_index() - missing_lookahead_samples);
  }
  if (audio_frame->samples_per_channel_ != output_size_samples_) {
    Log() << "audio_frame->samples_per_channel_ ("
          << static_cast<int>(audio_frame->samples_per_channel_) << ") != output_size_samples_ ("
          << static_cast<int>(output_size_samples_) << ")";
    // The caller gets silence together with the error, not a partly filled block.
    audio_frame->Mute();
    return kSampleUnderrun;
  }

  if (play_dtmf) {
    // Reached for a tone that accompanies other audio. It changes the output frame only, not the
    // sync buffer; DoDtmf clears the flag when it has made the tone itself.
    return_value = DtmfOverdub(dtmf_event, sync_buffer_->Channels(), audio_frame->mutable_data());
  }

  // Learn the noise only from audio that went straight from the decoder.
  if (last_mode_ == kModeNormal || last_mode_ == kModeAccelerateFail ||
      last_mode_ == kModePreemptiveExpandFail || last_mode_ == kModeRfc3389Cng ||
      last_mode_ == kModeCodecInternalCng) {
    background_noise_->Update(*sync_buffer_, *vad_);
  }

  // Marks where the pure tone ends in the sync buffer, so that DtmfOverdub can later start behind
  // it.
  if (operation == kDtmf) sync_buffer_->set_dtmf_index(sync_buffer_->Size());

  // Outside concealment the position follows from the sync buffer: its end minus the samples not
  // yet played, so an end of 10000 with 200 to go gives 9800. Concealment adds samples without
  // moving the end timestamp, hence the separate counting there.
  if (last_mode_ != kModeExpand && last_mode_ != kModeCodecPlc) {
    // Never backwards.
    const uint32_t temp_timestamp =
        sync_buffer_->end_timestamp() - static_cast<uint32_t>(sync_buffer_->FutureLength());
    // The signed difference compares correctly across a timestamp wrap.
    if (static_cast<int32_t>(temp_timestamp - playout_timestamp_) > 0) {
      playout_timestamp_ = temp_timestamp;
    }
  } else {
    // Dead reckoning through concealment.
    playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
  }
  audio_frame->timestamp_ = first_packet_
                                ? 0
                                : timestamp_scaler_->ToExternal(playout_timestamp_) -
                                      static_cast<uint32_t>(audio_frame->samples_per_channel_);

  if (!(last_mode_ == kModeRfc3389Cng || last_mode_ == kModeCodecInternalCng ||
        last_mode_ == kModeExpand || last_mode_ == kModeCodecPlc)) {
    // The count of generated noise stays alive through noise and concealment, and ends with the
    // first block of another mode.
    generated_noise_stopwatch_.reset();
  }

  // A decoding error takes precedence over the result of the operation that covered for it.
  if (decode_return_value) return decode_return_value;
  return return_value;
}

// Chooses the operation and pulls the packets it needs. The decision logic makes a first choice,
// which is then adapted to the samples at hand, to a stream change and to the amounts the
// operation works on. An empty packet list with a return of 0 is normal and means that nothing has
// to be decoded.
int NetEqImpl::GetDecision(Operations* operation, PacketList* packet_list, DtmfEvent* dtmf_event,
                           bool* play_dtmf, const Operations* action_override) {
  *play_dtmf = false;
  *operation = kUndefined;

  uint32_t end_timestamp = sync_buffer_->end_timestamp();
  const uint32_t five_seconds_samples = static_cast<uint32_t>(5 * fs_hz_);
  // Packets behind the end of the sync buffer are too late. After a stream change that end still
  // belongs to the old stream and says nothing about the new packets, so the step is skipped.
  if (!new_codec_)
    packet_buffer_->DiscardOldPackets(end_timestamp, five_seconds_samples, stats_.get());
  const Packet* packet = packet_buffer_->PeekNextPacket();

  // The timer ticked at the start of this call for a block not made yet, hence the minus one, and
  // the elapsed count is at least 1 here. With 3 ticks and blocks of 480 samples this is 960; the
  // second calculation below includes the current block and gives 1440, each plus the fast-forward
  // amount.
  uint64_t generated_noise_samples =
      generated_noise_stopwatch_
          ? (generated_noise_stopwatch_->ElapsedTicks() - 1) * output_size_samples_ +
                decision_logic_->noise_fast_forward()
          : 0;

  if (decision_logic_->CngRfc3389On() || last_mode_ == kModeRfc3389Cng) {
    // A CNG packet for noise already played is never used.
    while (packet && decoder_database_->IsComfortNoise(packet->payload_type) &&
           (end_timestamp >= packet->timestamp ||
            end_timestamp + generated_noise_samples > packet->timestamp)) {
      // With the end at 10000 and 1440 samples of noise made, a noise packet at 11000 is dropped,
      // since playing has reached 11440. The old pointer dies with the packet, so the next one is
      // fetched anew.
      packet_buffer_->DiscardNextPacket(stats_.get());
      if (!new_codec_) {
        packet_buffer_->DiscardOldPackets(end_timestamp, five_seconds_samples, stats_.get());
      }
      packet = packet_buffer_->PeekNextPacket();
    }
  }

  // What can be played beyond the overlap kept for fading. It may be negative, so the lengths are
  // converted before the subtraction.
  const int samples_left =
      static_cast<int>(sync_buffer_->FutureLength()) - static_cast<int>(expand_->overlap_length());
  if (last_mode_ == kModeAccelerateSuccess || last_mode_ == kModeAccelerateLowEnergy ||
      last_mode_ == kModePreemptiveExpandSuccess || last_mode_ == kModePreemptiveExpandLowEnergy) {
    // After a stretch, the decision logic's sample memory is lowered by what is left plus one
    // block, before it is asked for the next decision.
    decision_logic_->AddSampleMemory(-(samples_left + static_cast<int>(output_size_samples_)));
  }

  // The end timestamp stands still while noise is generated, so the time already covered by noise
  // is added to find the event due now.
  if (dtmf_buffer_->GetEvent(static_cast<uint32_t>(end_timestamp + generated_noise_samples),
                             dtmf_event)) {
    *play_dtmf = true;
  }

  generated_noise_samples =
      generated_noise_stopwatch_
          ? generated_noise_stopwatch_->ElapsedTicks() * output_size_samples_ +
                decision_logic_->noise_fast_forward()
          : 0;
  *operation = decision_logic_->GetDecision(
      *sync_buffer_, *expand_, decoder_frame_length_, packet, last_mode_, *play_dtmf,
      static_cast<size_t>(generated_noise_samples), &reset_decoder_);
  // The forced choice still goes through the adjustments below, so what finally runs may differ
  // from it.
  if (action_override) *operation = *action_override;

  // Enough samples already: play them, unless the buffer level is being
  // worked on.
  if (samples_left >= static_cast<int>(output_size_samples_) && *operation != kMerge &&
      *operation != kAccelerate && *operation != kFastAccelerate &&
      *operation != kPreemptiveExpand) {
    *operation = kNormal;
    // No packet is taken in this case. Decoding then gets an empty list, and the block is served
    // from the sync buffer.
    return 0;
  }

  decision_logic_->ExpandDecision(*operation);

  if (new_codec_ || *operation == kUndefined) {
    // Re-base on the next packet.
    if (*play_dtmf && !packet) {
      // A tone can open a stream before the first audio packet, so its event supplies the time
      // base.
      timestamp_ = dtmf_event->timestamp;
    } else {
      if (!packet) {
        Log() << "Packet missing where it shouldn't.";
        return -1;
      }
      timestamp_ = packet->timestamp;
      if (*operation == kRfc3389CngNoPacket &&
          decoder_database_->IsComfortNoise(packet->payload_type)) {
        // Too early before, but a CNG packet is there: use it.
        *operation = kRfc3389Cng;
      } else if (*operation != kRfc3389Cng) {
        *operation = kNormal;
      }
    }
    // Shifts the sync buffer by the distance between the old end and the new base, so its end
    // timestamp equals timestamp_ afterwards.
    sync_buffer_->IncreaseEndTimestamp(timestamp_ - end_timestamp);
    end_timestamp = timestamp_;
    new_codec_ = false;
    // These values were measured on the previous stream and would mislead the decisions about this
    // one.
    decision_logic_->SoftReset();
    buffer_level_filter_->Reset();
    delay_manager_->Reset();
    stats_->ResetMcu();
  }

  // The aim for decoding is one output block; cases below raise it where the operation needs more.
  size_t required_samples = output_size_samples_;
  const size_t samples_10_ms = static_cast<size_t>(80 * fs_mult_);
  const size_t samples_20_ms = 2 * samples_10_ms;
  const size_t samples_30_ms = 3 * samples_10_ms;

  switch (*operation) {
    case kExpand:
      // Concealment works from past audio, so no packet is taken and the time base stays at the
      // end of the sync buffer.
      timestamp_ = end_timestamp;
      return 0;
    case kRfc3389CngNoPacket:
    case kCodecInternalCng:
      return 0;
    case kDtmf: {
      timestamp_ = end_timestamp;
      const uint64_t noise_samples =
          generated_noise_stopwatch_
              ? generated_noise_stopwatch_->ElapsedTicks() * output_size_samples_ +
                    decision_logic_->noise_fast_forward()
              : 0;
      // Noise did not advance the end timestamp, so it is caught up once, at the first tone block.
      // While the tone goes on, DoDtmf advances it block by block.
      if (noise_samples > 0 && last_mode_ != kModeDtmf) {
        // Past the comfort noise just played.
        const uint32_t timestamp_jump = static_cast<uint32_t>(noise_samples);
        sync_buffer_->IncreaseEndTimestamp(timestamp_jump);
        timestamp_ += timestamp_jump;
      }
      return 0;
    }
    case kAccelerate:
    case kFastAccelerate:
      // Accelerate works on 30 ms.
      if (samples_left >= static_cast<int>(samples_30_ms)) {
        // Enough is decoded already, so the stretch runs on the sync buffer alone, through
        // BorrowForStretching.
        decision_logic_->set_sample_memory(samples_left);
        decision_logic_->set_prev_time_scale(true);
        return 0;
      } else if (samples_left >= static_cast<int>(samples_10_ms) &&
                 decoder_frame_length_ >= samples_30_ms) {
        // Decoding more could overflow the sync buffer.
        *operation = kNormal;
        return 0;
      } else if (samples_left < static_cast<int>(samples_20_ms) &&
                 decoder_frame_length_ < samples_30_ms) {
        // Build up 20 ms first.
        required_samples = 2 * output_size_samples_;
        *operation = kNormal;
      }
      // Reached with a second look pending. At 48 kHz, with 1000 samples left and frames of 960,
      // neither case above applies; decoding one frame brings the total to 1960, past the 1440
      // that 30 ms takes, and accelerate goes ahead.
      break;
    case kPreemptiveExpand:
      // With long frames, 10 ms in hand is enough, because the stretch borrows the rest of its 30
      // ms from the sync buffer, including samples already played.
      if (samples_left >= static_cast<int>(samples_30_ms) ||
          (samples_left >= static_cast<int>(samples_10_ms) &&
           decoder_frame_length_ >= samples_30_ms)) {
        decision_logic_->set_sample_memory(samples_left);
        decision_logic_->set_prev_time_scale(true);
        return 0;
      }
      if (samples_left < static_cast<int>(samples_20_ms) && decoder_frame_length_ < samples_30_ms) {
        required_samples = 2 * output_size_samples_;
      }
      break;
    case kMerge:
      // The merge compares new audio with the concealment and may need more than one block to do
      // so.
      required_samples = std::max(merge_->RequiredFutureSamples(), required_samples);
      break;
    default:
      break;
  }

  int extracted_samples = 0;
  if (packet) {
    // Jumps the end over a gap between the buffered audio and the packet. With the end at 9600 and
    // a packet at 10560, 960 samples count as lost, unless comfort noise explains the jump.
    sync_buffer_->IncreaseEndTimestamp(packet->timestamp - end_timestamp);
    // Comfort noise jumps in timestamp are no loss.
    if (decision_logic_->CngOff()) stats_->LostSamples(packet->timestamp - end_timestamp);
    if (*operation != kRfc3389Cng) decision_logic_->SetCngOff();
    extracted_samples = ExtractPackets(required_samples, packet_list);
    if (extracted_samples < 0) return kPacketBufferCorruption;
  }

  if (*operation == kAccelerate || *operation == kFastAccelerate ||
      *operation == kPreemptiveExpand) {
    // Overwrites the lowered value from above with the samples this stretch will work on.
    decision_logic_->set_sample_memory(samples_left + extracted_samples);
    decision_logic_->set_prev_time_scale(true);
  }
  // The final check for accelerate: if what was left and what was extracted still fall short of 30
  // ms, the audio is played unchanged.
  if ((*operation == kAccelerate || *operation == kFastAccelerate) &&
      extracted_samples + samples_left < static_cast<int>(samples_30_ms)) {
    *operation = kNormal;
  }

  // ExtractPackets moved timestamp_ along with the packets it took; this sets it to the end
  // timestamp that this decision was based on.
  timestamp_ = end_timestamp;
  return 0;
}

// Fills the decoded buffer from the extracted packets and advances the end timestamp to match. The
// length counts samples over all channels. A negative length from a helper means failure: it is
// turned into 0 and the operation into concealment, so the caller can carry on and report the
// error later.
int NetEqImpl::Decode(PacketList* packet_list, Operations* operation, int* decoded_length,
                      AudioDecoder::SpeechType* speech_type) {
  *speech_type = AudioDecoder::kSpeech;
  // Comfort noise from the codec uses the active decoder.
  AudioDecoder* decoder = decoder_database_->GetActiveDecoder();
  bool decoder_missing = false;

  if (!packet_list->empty()) {
    const Packet& packet = packet_list->front();
    const uint8_t payload_type = packet.payload_type;
    // A noise packet does not replace the active speech decoder, so speech can resume with it
    // after the pause.
    if (!decoder_database_->IsComfortNoise(payload_type)) {
      decoder = decoder_database_->GetDecoder(payload_type);
      if (!decoder) {
        // Buffered before its registration was removed.
        Log() << "Unknown payload type " << static_cast<int>(payload_type);
        packet_list->clear();
        decoder_missing = true;
      } else {
        bool decoder_changed = false;
        decoder_database_->SetActiveDecoder(payload_type, &decoder_changed);
        if (decoder_changed) {
          const DecoderDatabase::DecoderInfo* decoder_info =
              decoder_database_->GetDecoderInfo(payload_type);
          if (decoder_info->SampleRateHz() != fs_hz_ ||
              decoder->Channels() != algorithm_buffer_->Channels()) {
            // Replaces the sync buffer and the other rate-dependent parts. It has to happen before
            // decoding, as the decoded buffer may grow here as well.
            SetSampleRateAndChannels(decoder_info->SampleRateHz(), decoder->Channels());
          }
          // A rebuilt sync buffer does not know the stream's time yet, and with a new decoder the
          // playing position starts over from the same point.
          sync_buffer_->set_end_timestamp(timestamp_);
          playout_timestamp_ = timestamp_;
        }
      }
    }
  }

  // Requested by the decision logic through the pointer GetDecision passes to it, and cleared once
  // carried out.
  if (reset_decoder_) {
    if (decoder) decoder->Reset();
    if (ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder()) {
      cng_decoder->Reset();
    }
    reset_decoder_ = false;
  }

  *decoded_length = 0;
  int return_value = kNoError;
  if (decoder_missing) {
    *decoded_length = -1;
    // There is no decoder to ask for an error code, so the failure is reported as a general one
    // below.
    decoder = nullptr;
  } else if (*operation == kCodecInternalCng) {
    return_value = DecodeCng(decoder, decoded_length, speech_type);
  } else {
    return_value = DecodeLoop(packet_list, *operation, decoder, decoded_length, speech_type);
  }

  if (*decoded_length < 0) {
    // Conceal instead.
    *decoded_length = 0;
    // Lets a frame's worth of time pass although nothing was decoded. Otherwise the next packet
    // would look like the end of a gap, and the lost frame would be counted there.
    sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(decoder_frame_length_));
    const int error_code = decoder ? decoder->ErrorCode() : 0;
    if (error_code != 0) {
      return_value = kDecoderErrorCode;
      Log() << "Decoder returned error code: " << error_code;
    } else {
      return_value = kOtherDecoderError;
      Log() << "Decoder error (no error code)";
    }
    *operation = kExpand;
  }
  if (*speech_type != AudioDecoder::kComfortNoise) {
    // Codec comfort noise moves time through the noise counter instead.
    sync_buffer_->IncreaseEndTimestamp(
        static_cast<uint32_t>(*decoded_length / static_cast<int>(sync_buffer_->Channels())));
  }
  return return_value;
}

// Asks the decoder for its own noise by passing it no data. The result is the error code; a failed
// decode instead shows as a length of -1 with a return of 0, which makes Decode conceal.
int NetEqImpl::DecodeCng(AudioDecoder* decoder, int* decoded_length,
                         AudioDecoder::SpeechType* speech_type) {
  if (!decoder) {
    *decoded_length = -1;
    return 0;
  }
  while (*decoded_length < static_cast<int>(output_size_samples_)) {
    const int length = decoder->Decode(
        nullptr, 0, fs_hz_,
        (decoded_buffer_length_ - static_cast<size_t>(*decoded_length)) * sizeof(int16_t),
        &decoded_buffer_[*decoded_length], speech_type);
    // A length of zero must also stop the loop, since it would make no progress and never reach
    // the block size.
    if (length <= 0) {
      Log() << "Failed to decode CNG";
      *decoded_length = -1;
      break;
    }
    *decoded_length += length;
    if (*decoded_length > static_cast<int>(decoded_buffer_length_)) {
      Log() << "Decoded too much CNG.";
      return kDecodedTooMuch;
    }
  }
  return 0;
}

// Decodes the packets one behind the other into the buffer, up to the end of the list or the first
// comfort noise packet, which stays for DoRfc3389Cng. On an error the remaining packets are
// discarded and the length is set to -1, so samples decoded earlier in this call are dropped as
// well.
int NetEqImpl::DecodeLoop(PacketList* packet_list, Operations /*operation*/, AudioDecoder* decoder,
                          int* decoded_length, AudioDecoder::SpeechType* speech_type) {
  while (!packet_list->empty() &&
         !decoder_database_->IsComfortNoise(packet_list->front().payload_type)) {
    Packet& packet = packet_list->front();
    // A frame lost with its decoder, or a decoder whose channels do not match
    // the output, cannot be decoded.
    if (!decoder || !packet.frame || decoder->Channels() != sync_buffer_->Channels()) {
      Log() << "Decode error";
      *decoded_length = -1;
      packet_list->clear();
      break;
    }
    bool ok = false;
    // The view starts behind the samples written so far and ends with the buffer, which tells the
    // frame how much room is left.
    const auto result =
        packet.frame->Decode(qvrtc_rtc::ArrayView<int16_t>(
                                 &decoded_buffer_[*decoded_length],
                                 decoded_buffer_length_ - static_cast<size_t>(*decoded_length)),
                             ok);
    // Noted before the result is checked, so the list includes a frame that failed to decode. It
    // must precede the pop, as packet refers to the node being removed.
    last_decoded_timestamps_.push_back(packet.timestamp);
    packet_list->pop_front();
    if (!ok) {
      Log() << "Decode error";
      *decoded_length = -1;
      packet_list->clear();
      break;
    }
    *speech_type = result.speech_type;
    // A frame without samples must not set the frame length to zero, because delay estimates and
    // missing durations are based on it. 1920 samples in two channels give a length of 960.
    if (result.num_decoded_samples > 0) {
      *decoded_length += static_cast<int>(result.num_decoded_samples);
      decoder_frame_length_ = result.num_decoded_samples / decoder->Channels();
    }
    if (*decoded_length > static_cast<int>(decoded_buffer_length_)) {
      Log() << "Decoded too much.";
      packet_list->clear();
      return kDecodedTooMuch;
    }
  }
  return 0;
}

// Plays decoded audio as it is. The processing is given the previous mode before it is
// overwritten, so it can tell what came before. Without new samples the mode is kept, which lets a
// run of codec comfort noise continue.
void NetEqImpl::DoNormal(const int16_t* decoded_buffer, size_t decoded_length,
                         AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  normal_->Process(decoded_buffer, decoded_length, last_mode_, algorithm_buffer_.get());
  if (decoded_length != 0) last_mode_ = kModeNormal;
  if (speech_type == AudioDecoder::kComfortNoise ||
      (last_mode_ == kModeCodecInternalCng && decoded_length == 0)) {
    last_mode_ = kModeCodecInternalCng;
  }
  if (!play_dtmf) dtmf_tone_generator_->Reset();
}

// Joins new audio to the concealment before it. The merge may use up or lengthen concealed samples
// that were already counted, so the statistics are corrected by the difference: 1100 new samples
// from 960 decoded ones add 140, and fewer than decoded gives a negative correction.
void NetEqImpl::DoMerge(int16_t* decoded_buffer, size_t decoded_length,
                        AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  const size_t new_length =
      merge_->Process(decoded_buffer, decoded_length, algorithm_buffer_.get());
  // What the merge took back from or added to the concealment.
  const int expand_length_correction =
      static_cast<int>(new_length) -
      static_cast<int>(decoded_length / algorithm_buffer_->Channels());
  // Must be read before the reset further down. A mute factor of 0 means that the concealment had
  // faded out and was playing noise.
  if (expand_->MuteFactor(0) == 0) {
    stats_->ExpandedNoiseSamplesCorrection(expand_length_correction);
  } else {
    stats_->ExpandedVoiceSamplesCorrection(expand_length_correction);
  }
  last_mode_ = speech_type == AudioDecoder::kComfortNoise ? kModeCodecInternalCng : kModeMerge;
  expand_->Reset();
  if (!play_dtmf) dtmf_tone_generator_->Reset();
}

// Lets the active decoder conceal the loss itself. Returns false if there is no decoder or it gave
// no samples; the sync buffer, mode and statistics are then unchanged, and the caller falls back
// to DoExpand.
bool NetEqImpl::DoCodecPlc() {
  AudioDecoder* decoder = decoder_database_->GetActiveDecoder();
  if (!decoder) return false;
  const size_t channels = algorithm_buffer_->Channels();
  const int64_t samples_left = static_cast<int64_t>(sync_buffer_->FutureLength()) -
                               static_cast<int64_t>(expand_->overlap_length());
  // Asks for just what is missing to fill one block. If samples left is negative, the request
  // grows beyond a block and so restores the overlap as well.
  const size_t requested_samples_per_channel = static_cast<size_t>(
      std::max<int64_t>(0, static_cast<int64_t>(output_size_samples_) - samples_left));
  concealment_audio_.Clear();
  decoder->GeneratePlc(requested_samples_per_channel, &concealment_audio_);
  if (concealment_audio_.empty()) return false;
  sync_buffer_->PushBackInterleaved(concealment_audio_);
  const size_t concealed_samples_per_channel = concealment_audio_.size() / channels;
  // Compared before the mode changes, so a series of concealed blocks counts as one event.
  const bool is_new_concealment_event = last_mode_ != kModeCodecPlc;
  // Output that is silent throughout is counted as noise, anything else as concealed voice.
  if (std::all_of(concealment_audio_.begin(), concealment_audio_.end(),
                  [](int16_t i) { return i == 0; })) {
    stats_->ExpandedNoiseSamples(concealed_samples_per_channel, is_new_concealment_event);
  } else {
    stats_->ExpandedVoiceSamples(concealed_samples_per_channel, is_new_concealment_event);
  }
  last_mode_ = kModeCodecPlc;
  if (!generated_noise_stopwatch_) generated_noise_stopwatch_ = tick_timer_->GetNewStopwatch();
  return true;
}

// Produces concealment until the sync buffer holds a block beyond the overlap. One pass may
// deliver less than a block, hence the loop; if enough is there already, nothing is generated and
// the mode stays as it is.
int NetEqImpl::DoExpand(bool play_dtmf) {
  while (static_cast<int64_t>(sync_buffer_->FutureLength()) -
             static_cast<int64_t>(expand_->overlap_length()) <
         static_cast<int64_t>(output_size_samples_)) {
    algorithm_buffer_->Clear();
    const int return_value = expand_->Process(algorithm_buffer_.get());
    const size_t length = algorithm_buffer_->Size();
    // The mode is set inside the loop, so at most the first pass counts as a new event.
    const bool is_new_concealment_event = last_mode_ != kModeExpand;
    if (expand_->MuteFactor(0) == 0) {
      stats_->ExpandedNoiseSamples(length, is_new_concealment_event);
    } else {
      stats_->ExpandedVoiceSamples(length, is_new_concealment_event);
    }
    last_mode_ = kModeExpand;
    if (return_value < 0) return return_value;
    sync_buffer_->PushBack(*algorithm_buffer_);
    // Emptied after the last pass too, or GetAudioInternal would append the same samples again.
    algorithm_buffer_->Clear();
  }
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  // Covering for a lost CNG packet, perhaps.
  if (!generated_noise_stopwatch_) generated_noise_stopwatch_ = tick_timer_->GetNewStopwatch();
  return 0;
}

namespace {

// The mode a stretch leaves behind; an error counts as a failure.
Modes StretchMode(TimeStretch::ReturnCodes code, Modes success, Modes low_energy, Modes fail) {
  switch (code) {
    case TimeStretch::kSuccess:
      return success;
    case TimeStretch::kSuccessLowEnergy:
      return low_energy;
    default:
      return fail;
  }
}

}  // namespace

// Brings the input of a stretch up to 30 ms by putting the newest samples of the sync buffer in
// front of it. Returns how many were borrowed per channel; the caller has to write that span back.
// At 48 kHz, 960 decoded samples per channel need 480 more to reach 1440. The decoded buffer must
// have room for 30 ms in all channels.
size_t NetEqImpl::BorrowForStretching(int16_t* decoded_buffer, size_t* decoded_length) {
  const size_t required_samples = static_cast<size_t>(240 * fs_mult_);  // 30 ms
  const size_t num_channels = algorithm_buffer_->Channels();
  const size_t decoded_length_per_channel = *decoded_length / num_channels;
  if (decoded_length_per_channel >= required_samples) return 0;
  const size_t borrowed = required_samples - decoded_length_per_channel;
  // The old and new positions can overlap, so memmove is needed, and the move must come before the
  // front is filled.
  std::memmove(&decoded_buffer[borrowed * num_channels], decoded_buffer,
               sizeof(int16_t) * *decoded_length);
  sync_buffer_->ReadInterleavedFromEnd(borrowed, decoded_buffer);
  *decoded_length = required_samples * num_channels;
  return borrowed;
}

// Shortens the audio. The input may begin with samples borrowed from the sync buffer, so the start
// of the result replaces them there, and only the rest stays in the algorithm buffer to be
// appended. On an error it returns before any of that, and the borrowed samples remain in the sync
// buffer as they were.
int NetEqImpl::DoAccelerate(int16_t* decoded_buffer, size_t decoded_length,
                            AudioDecoder::SpeechType speech_type, bool play_dtmf,
                            bool fast_accelerate) {
  const size_t borrowed_samples_per_channel = BorrowForStretching(decoded_buffer, &decoded_length);

  size_t samples_removed = 0;
  const TimeStretch::ReturnCodes return_code = accelerate_->Process(
      decoded_buffer, decoded_length, fast_accelerate, algorithm_buffer_.get(), &samples_removed);
  stats_->AcceleratedSamples(samples_removed);
  last_mode_ = StretchMode(return_code, kModeAccelerateSuccess, kModeAccelerateLowEnergy,
                           kModeAccelerateFail);
  if (return_code == TimeStretch::kError) return kAccelerateError;

  if (borrowed_samples_per_channel > 0) {
    // Give the borrowed span back.
    const size_t length = algorithm_buffer_->Size();
    // With 1440 borrowed and a result of 1200, the whole result goes into the sync buffer, zeros
    // at the front make up the other 240, and nothing is left to append.
    if (length < borrowed_samples_per_channel) {
      // More was removed than borrowed: the start of the sync buffer (long
      // played) gives way.
      sync_buffer_->ReplaceAtIndex(*algorithm_buffer_,
                                   sync_buffer_->Size() - borrowed_samples_per_channel);
      sync_buffer_->PushFrontZeros(borrowed_samples_per_channel - length);
      algorithm_buffer_->PopFront(length);
    } else {
      sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed_samples_per_channel,
                                   sync_buffer_->Size() - borrowed_samples_per_channel);
      // These samples are in the sync buffer now and would otherwise be added a second time.
      algorithm_buffer_->PopFront(borrowed_samples_per_channel);
    }
  }

  if (speech_type == AudioDecoder::kComfortNoise) last_mode_ = kModeCodecInternalCng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  // Fresh audio was played, so the next concealment starts anew instead of continuing an old one.
  expand_->Reset();
  return 0;
}

// Lengthens the audio, with the same borrowing and giving back as DoAccelerate. Because the result
// is not shorter than the input, it always covers the borrowed span, and the case of a short
// result does not arise.
int NetEqImpl::DoPreemptiveExpand(int16_t* decoded_buffer, size_t decoded_length,
                                  AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  const size_t borrowed_samples_per_channel = BorrowForStretching(decoded_buffer, &decoded_length);
  // Those of them already played.
  const size_t old_borrowed_samples_per_channel =
      borrowed_samples_per_channel > sync_buffer_->FutureLength()
          ? borrowed_samples_per_channel - sync_buffer_->FutureLength()
          : 0;

  size_t samples_added = 0;
  const TimeStretch::ReturnCodes return_code =
      preemptive_expand_->Process(decoded_buffer, decoded_length, old_borrowed_samples_per_channel,
                                  algorithm_buffer_.get(), &samples_added);
  stats_->PreemptiveExpandedSamples(samples_added);
  last_mode_ = StretchMode(return_code, kModePreemptiveExpandSuccess,
                           kModePreemptiveExpandLowEnergy, kModePreemptiveExpandFail);
  if (return_code == TimeStretch::kError) return kPreemptiveExpandError;

  if (borrowed_samples_per_channel > 0) {
    sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed_samples_per_channel,
                                 sync_buffer_->Size() - borrowed_samples_per_channel);
    algorithm_buffer_->PopFront(borrowed_samples_per_channel);
  }

  if (speech_type == AudioDecoder::kComfortNoise) last_mode_ = kModeCodecInternalCng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  expand_->Reset();
  return 0;
}

// Generates one block of noise. With a packet, its parameters are taken over first; without one,
// the generator goes on with those it has. A packet of another type is refused.
int NetEqImpl::DoRfc3389Cng(PacketList* packet_list, bool play_dtmf) {
  if (!packet_list->empty()) {
    const Packet& packet = packet_list->front();
    if (!decoder_database_->IsComfortNoise(packet.payload_type)) {
      Log() << "Trying to decode non-CNG payload as CNG.";
      return kOtherError;
    }
    if (comfort_noise_->UpdateParameters(packet) == ComfortNoise::kInternalError) {
      algorithm_buffer_->Zeros(output_size_samples_);
      return -comfort_noise_->internal_error_code();
    }
  }
  // The mode is set before the result is examined, so a failed attempt also counts as comfort
  // noise for the next decision.
  const int cn_return = comfort_noise_->Generate(output_size_samples_, algorithm_buffer_.get());
  expand_->Reset();
  last_mode_ = kModeRfc3389Cng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  if (cn_return == ComfortNoise::kInternalError) {
    Log() << "Comfort noise generator returned error code: "
          << comfort_noise_->internal_error_code();
    return kComfortNoiseErrorCode;
  }
  if (cn_return == ComfortNoise::kUnknownPayloadType) return kUnknownRtpPayloadType;
  return 0;
}

// The noise was already made by the decoder in DecodeCng and passes through the normal path.
// Unlike DoNormal, this sets the mode whether or not samples came.
void NetEqImpl::DoCodecInternalCng(const int16_t* decoded_buffer, size_t decoded_length) {
  normal_->Process(decoded_buffer, decoded_length, last_mode_, algorithm_buffer_.get());
  last_mode_ = kModeCodecInternalCng;
  expand_->Reset();
}

// Fills the block with the tone alone. The generator is initialized only at the start of a tone
// and keeps its state between blocks, so the tone runs on without a break; other operations reset
// it once no tone is due.
int NetEqImpl::DoDtmf(const DtmfEvent& dtmf_event, bool* play_dtmf) {
  int dtmf_return_value = 0;
  if (!dtmf_tone_generator_->initialized()) {
    dtmf_return_value = dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
  }
  if (dtmf_return_value == 0) {
    dtmf_return_value =
        dtmf_tone_generator_->Generate(output_size_samples_, algorithm_buffer_.get());
  }
  if (dtmf_return_value < 0) {
    algorithm_buffer_->Zeros(output_size_samples_);
    return dtmf_return_value;
  }
  // Nothing was decoded, so the end timestamp has to be moved by hand to cover the tone.
  sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(output_size_samples_));
  expand_->Reset();
  last_mode_ = kModeDtmf;
  // The tone is in the algorithm buffer already: no overdub.
  *play_dtmf = false;
  return 0;
}

// Puts the tone into a block that already holds audio. The samples are read into the output in
// place of what is there; no sum is formed here. The part that still belongs to an earlier pure
// tone is left alone.
int NetEqImpl::DtmfOverdub(const DtmfEvent& dtmf_event, size_t num_channels,
                           int16_t* output) const {
  size_t out_index = 0;
  size_t overdub_length = output_size_samples_;
  if (sync_buffer_->dtmf_index() > sync_buffer_->next_index()) {
    // From tone only to tone over audio.
    out_index =
        std::min(sync_buffer_->dtmf_index() - sync_buffer_->next_index(), output_size_samples_);
    // With the tone ending at 1000, the read position at 800 and a block of 480, the first 200
    // samples are kept and 280 are written. A tone that reaches past the block leaves nothing to
    // write.
    overdub_length = output_size_samples_ - out_index;
  }
  AudioMultiVector dtmf_output(num_channels);
  int dtmf_return_value = 0;
  if (!dtmf_tone_generator_->initialized()) {
    dtmf_return_value = dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
  }
  if (dtmf_return_value == 0) {
    dtmf_return_value = dtmf_tone_generator_->Generate(overdub_length, &dtmf_output);
  }
  // Whole sample frames, so that every channel lines up.
  dtmf_output.ReadInterleaved(overdub_length, &output[out_index * num_channels]);
  return dtmf_return_value < 0 ? dtmf_return_value : 0;
}

// Takes packets until the required samples are covered or the next packet does not follow on
// directly. Returns the covered samples per channel, which may exceed the request because frames
// are not split, or -1 if the buffer did not deliver. The packet buffer must not be empty.
int NetEqImpl::ExtractPackets(size_t required_samples, PacketList* packet_list) {
  bool first_packet = true;
  uint8_t prev_payload_type = 0;
  uint32_t prev_timestamp = 0;
  uint16_t prev_sequence_number = 0;
  bool next_packet_available = false;

  const Packet* next_packet = packet_buffer_->PeekNextPacket();
  if (!next_packet) {
    Log() << "Packet buffer unexpectedly empty.";
    return -1;
  }
  const uint32_t first_timestamp = next_packet->timestamp;
  size_t extracted_samples = 0;

  do {
    timestamp_ = next_packet->timestamp;
    Packet packet;
    if (!packet_buffer_->GetNextPacket(packet)) {
      Log() << "Should always be able to extract a packet here";
      return -1;
    }
    // The pointer referred to the packet just removed and must not be used again before the next
    // look into the buffer.
    next_packet = nullptr;
    const uint64_t waiting_time_ms = packet.waiting_time ? packet.waiting_time->ElapsedMs() : 0;
    stats_->StoreWaitingTime(static_cast<int>(waiting_time_ms));

    if (first_packet) {
      first_packet = false;
      // Only the first packet is reported; the tracker times its list from that point.
      if (nack_enabled_) nack_->UpdateLastDecodedPacket(packet.sequence_number, packet.timestamp);
      prev_sequence_number = packet.sequence_number;
      prev_timestamp = packet.timestamp;
      prev_payload_type = packet.payload_type;
    }

    const bool has_cng_packet = decoder_database_->IsComfortNoise(packet.payload_type);
    size_t packet_duration = 0;
    if (packet.frame) {
      packet_duration = packet.frame->Duration();
      // Recovered from the secondary copy that another payload carried.
      if (packet.priority.codec_level > 0) {
        stats_->SecondaryDecodedSamples(static_cast<int>(packet_duration));
      }
    } else if (!has_cng_packet) {
      Log() << "Unknown payload type " << static_cast<int>(packet.payload_type);
    }
    // Without a duration, as long as the last frame.
    if (packet_duration == 0) packet_duration = decoder_frame_length_;
    // Measured from the first packet's start to this one's end: frames of 960 at offsets 0 and 960
    // give 1920.
    extracted_samples = (packet.timestamp - first_timestamp) + packet_duration;

    stats_->JitterBufferDelay(packet_duration, waiting_time_ms);
    packet_list->push_back(std::move(packet));

    next_packet = packet_buffer_->PeekNextPacket();
    next_packet_available = false;
    // A change of payload type ends the extraction, so one call to DecodeLoop deals with a single
    // decoder. A noise packet also ends it.
    if (next_packet && prev_payload_type == next_packet->payload_type && !has_cng_packet) {
      // The signed 16-bit difference stays 1 when the number wraps from 65535 to 0.
      const int16_t seq_no_diff =
          static_cast<int16_t>(next_packet->sequence_number - prev_sequence_number);
      const size_t ts_diff = static_cast<uint32_t>(next_packet->timestamp - prev_timestamp);
      // A larger step in time means a gap, even with consecutive numbers. An older timestamp turns
      // into a huge unsigned difference and is refused as well.
      if ((seq_no_diff == 1 || seq_no_diff == 0) && ts_diff <= packet_duration) {
        // The next packet, or the next part of a split one.
        next_packet_available = true;
      }
      prev_sequence_number = next_packet->sequence_number;
      prev_timestamp = next_packet->timestamp;
    }
  } while (extracted_samples < required_samples && next_packet_available);

  if (extracted_samples > 0) {
    // Only when something will be decoded; otherwise a buffer of packets
    // too old to play would never be decoded nor flushed.
    packet_buffer_->DiscardAllOldPackets(timestamp_, stats_.get());
  }
  // The cap keeps the result positive as an int, since negative values are reserved for errors.
  return static_cast<int>(std::min<size_t>(extracted_samples, 1u << 30));
}

// The database reports the payload types whose meaning changed. Packets buffered under them were
// parsed for the former codec, so they are discarded.
void NetEqImpl::SetCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  for (const int payload_type : decoder_database_->SetCodecs(codecs)) {
    packet_buffer_->DiscardPacketsWithPayloadType(static_cast<uint8_t>(payload_type), stats_.get());
  }
}

bool NetEqImpl::RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  return decoder_database_->RegisterPayload(rtp_payload_type, audio_format) == DecoderDatabase::kOK;
}

int NetEqImpl::RemovePayloadType(uint8_t rtp_payload_type) {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  const int ret = decoder_database_->Remove(rtp_payload_type);
  // A type that was not registered counts as success, since the wanted state already holds;
  // buffered packets of that type are dropped either way.
  if (ret == DecoderDatabase::kOK || ret == DecoderDatabase::kDecoderNotFound) {
    packet_buffer_->DiscardPacketsWithPayloadType(rtp_payload_type, stats_.get());
    return kOK;
  }
  return kFail;
}

void NetEqImpl::RemoveAllPayloadTypes() {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  // The buffered packets stay but lose their frames with the decoders;
  // decoding them fails.
  packet_buffer_->DropFrames();
  // Comes after the frames are dropped, so that no buffered frame outlives the decoder that made
  // it.
  decoder_database_->RemoveAll();
}

// Values outside 0 to 10000 ms are refused rather than clamped, and a refusal leaves the current
// setting alone. The delay manager can still turn down a value within the range.
bool NetEqImpl::SetMinimumDelay(int delay_ms) {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  if (delay_ms >= 0 && delay_ms <= 10000) return delay_manager_->SetMinimumDelay(delay_ms);
  return false;
}

bool NetEqImpl::SetMaximumDelay(int delay_ms) {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  if (delay_ms >= 0 && delay_ms <= 10000) return delay_manager_->SetMaximumDelay(delay_ms);
  return false;
}

bool NetEqImpl::SetBaseMinimumDelayMs(int delay_ms) {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  if (delay_ms >= 0 && delay_ms <= 10000) return delay_manager_->SetBaseMinimumDelay(delay_ms);
  return false;
}

int NetEqImpl::GetBaseMinimumDelayMs() const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  return delay_manager_->GetBaseMinimumDelay();
}

int NetEqImpl::TargetDelayMs() const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  // The level is in packets with 8 fractional bits. A level of 512 means 2 packets; with 960
  // samples each that is 1920 samples, or 40 ms at 48 kHz.
  const int64_t target_delay_samples =
      (int64_t{delay_manager_->TargetLevel()} * static_cast<int64_t>(decoder_frame_length_)) >> 8;
  return static_cast<int>(target_delay_samples) / (fs_hz_ / 1000);
}

int NetEqImpl::FilteredCurrentDelayMs() const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  // Adds the decoded samples waiting in the sync buffer to the smoothed packet buffer level. A
  // level of 640 is 2.5 packets, so 2400 samples at 960 each; with 240 more waiting, the result at
  // 48 kHz is 55 ms. Widening to 64 bits keeps the product from overflowing.
  const int64_t delay_samples = ((int64_t{buffer_level_filter_->filtered_current_level()} *
                                  static_cast<int64_t>(decoder_frame_length_)) >>
                                 8) +
                                static_cast<int64_t>(sync_buffer_->FutureLength());
  return static_cast<int>(delay_samples) / (fs_hz_ / 1000);
}

// Takes no lock itself; its callers here already hold it. Packets are counted at the length of the
// last decoded frame.
size_t NetEqImpl::BufferedSamples() const {
  return packet_buffer_->NumSamplesInBuffer(decoder_frame_length_) + sync_buffer_->FutureLength();
}

int NetEqImpl::NetworkStatistics(NetEqNetworkStatistics* stats) {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  const size_t total_samples_in_buffers = BufferedSamples();
  // Stays 0 until a packet length is known; 1920 samples at 48 kHz give 40.
  const int ms_per_packet = static_cast<int>(decision_logic_->packet_length_samples() /
                                             static_cast<size_t>(fs_hz_ / 1000));
  StatisticsCalculator::PopulateDelayManagerStats(ms_per_packet, *delay_manager_, stats);
  stats_->GetNetworkStatistics(fs_hz_, total_samples_in_buffers, decoder_frame_length_, stats);
  return 0;
}

NetEqLifetimeStatistics NetEqImpl::GetLifetimeStatistics() const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  return stats_->GetLifetimeStatistics();
}

NetEqOperationsAndState NetEqImpl::GetOperationsAndState() const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  NetEqOperationsAndState result = stats_->GetOperationsAndState();
  result.current_buffer_ms = BufferedSamples() * 1000 / static_cast<size_t>(fs_hz_);
  result.current_frame_ms = decoder_frame_length_ * 1000 / static_cast<size_t>(fs_hz_);
  const Packet* next_packet = packet_buffer_->PeekNextPacket();
  // True only if the next packet joins exactly to the end of the decoded audio, so one behind a
  // gap does not count.
  result.next_packet_available =
      next_packet && next_packet->timestamp == sync_buffer_->end_timestamp();
  return result;
}

void NetEqImpl::EnableVad() {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  vad_->Enable();
}

void NetEqImpl::DisableVad() {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  vad_->Disable();
}

uint32_t NetEqImpl::GetPlayoutTimestamp(bool* valid) const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  if (first_packet_ || last_mode_ == kModeRfc3389Cng || last_mode_ == kModeCodecInternalCng) {
    // No position while waiting or playing comfort noise.
    *valid = false;
    return 0;
  }
  return timestamp_scaler_->ToExternal(playout_timestamp_);
}

int NetEqImpl::last_output_sample_rate_hz() const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  return last_output_sample_rate_hz_;
}

bool NetEqImpl::GetDecoderFormat(int payload_type, SdpAudioFormat* format) const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  // Checked before narrowing to 8 bits, where 256 would turn into payload type 0.
  if (payload_type < 0 || payload_type > 255) return false;
  const DecoderDatabase::DecoderInfo* di =
      decoder_database_->GetDecoderInfo(static_cast<uint8_t>(payload_type));
  if (!di) return false;
  *format = di->GetFormat();
  // Redundancy has no decoder to supply a rate, so a fixed one is reported; likewise, a type
  // without a decoder is given one channel.
  format->clockrate_hz = di->IsRed() ? 8000 : di->SampleRateHz();
  const AudioDecoder* const decoder = di->GetDecoder();
  format->num_channels = decoder ? decoder->Channels() : 1;
  return true;
}

void NetEqImpl::FlushBuffers() {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  Log() << "FlushBuffers";
  packet_buffer_->Flush();
  sync_buffer_->Flush();
  // Leaves the overlap as future samples, which the operations expect to find when sound starts
  // again.
  sync_buffer_->set_next_index(sync_buffer_->next_index() - expand_->overlap_length());
  // A new stream on the next packet.
  first_packet_ = true;
}

// Repeated calls keep the tracker and its list and change only the size. With the threshold of 2,
// the arrival of packet 10 makes 7 and older count as missing.
void NetEqImpl::EnableNack(size_t max_nack_list_size) {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  if (!nack_enabled_) {
    const int kNackThresholdPackets = 2;
    nack_ = NackTracker::Create(kNackThresholdPackets);
    nack_enabled_ = true;
    // A new tracker starts at its default rate, which need not be the rate running here.
    nack_->UpdateSampleRate(fs_hz_);
  }
  nack_->SetMaxNackListSize(max_nack_list_size);
}

void NetEqImpl::DisableNack() {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  nack_.reset();
  nack_enabled_ = false;
}

std::vector<uint16_t> NetEqImpl::GetNackList(int64_t round_trip_time_ms) const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  if (!nack_enabled_) return std::vector<uint16_t>();
  return nack_->GetNackList(round_trip_time_ms);
}

std::vector<uint32_t> NetEqImpl::LastDecodedTimestamps() const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  return last_decoded_timestamps_;
}

int NetEqImpl::SyncBufferSizeMs() const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  // Counts decoded samples not yet played, in whole milliseconds: 1000 samples at 48 kHz give 20.
  return static_cast<int>(sync_buffer_->FutureLength() / static_cast<size_t>(fs_hz_ / 1000));
}

Modes NetEqImpl::last_mode() const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  return last_mode_;
}

NetEqImpl::OutputType NetEqImpl::LastOutputTypeForTest() const {
  qvrtc_rtc::CritScope lock(&crit_sect_);
  return LastOutputType();
}

// Takes no lock, as GetAudio calls it while holding one. The last mode is looked at before the
// voice detector, so noise and concealment are reported as such even when the detector hears no
// speech.
NetEqImpl::OutputType NetEqImpl::LastOutputType() const {
  if (last_mode_ == kModeCodecInternalCng || last_mode_ == kModeRfc3389Cng) {
    return OutputType::kCNG;
  }
  if (last_mode_ == kModeExpand && expand_->MuteFactor(0) == 0) {
    // Faded to background noise.
    return OutputType::kPLCCNG;
  }
  if (last_mode_ == kModeExpand) return OutputType::kPLC;
  if (vad_->running() && !vad_->active_speech()) return OutputType::kVadPassive;
  return OutputType::kNormalSpeech;
}

// Switches the output format by building new buffers and processing parts. Audio not yet played
// and the learned background noise are lost, so callers compare the format first. The order is
// fixed by the raw pointers and references: buffers and background noise first, then the
// expansion, then the parts that use it. An unsupported rate or zero channels fails the checks.
void NetEqImpl::SetSampleRateAndChannels(int fs_hz, size_t channels) {
  Log() << "SetSampleRateAndChannels " << fs_hz << " " << static_cast<int>(channels);
  QV_NETEQ_CHECK(SupportedRate(fs_hz));
  QV_NETEQ_CHECK(channels > 0);

  fs_hz_ = fs_hz;
  fs_mult_ = fs_hz / 8000;
  output_size_samples_ = static_cast<size_t>(kOutputSizeMs * 8 * fs_mult_);
  decoder_frame_length_ = 3 * output_size_samples_;  // 30 ms until a frame says otherwise
  last_mode_ = kModeNormal;

  if (ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder()) {
    cng_decoder->Reset();
  }
  vad_->Init();

  algorithm_buffer_.reset(new AudioMultiVector(channels));
  // The length grows with the rate, so the buffer spans the same time at each supported rate.
  sync_buffer_.reset(new SyncBuffer(channels, kSyncBufferSize * static_cast<size_t>(fs_mult_)));
  background_noise_.reset(new BackgroundNoise(channels));
  random_vector_.Reset();

  UpdatePlcComponents(fs_hz, channels);

  // A short future of zeros to fade from.
  sync_buffer_->set_next_index(sync_buffer_->next_index() - expand_->overlap_length());

  normal_.reset(new Normal(fs_hz, decoder_database_.get(), *background_noise_, expand_.get()));
  accelerate_.reset(accelerate_factory_->Create(fs_hz, channels, *background_noise_));
  preemptive_expand_.reset(preemptive_expand_factory_->Create(fs_hz, channels, *background_noise_,
                                                              expand_->overlap_length()));
  comfort_noise_.reset(new ComfortNoise(fs_hz, decoder_database_.get(), sync_buffer_.get()));

  // The buffer only grows, so going back to fewer channels keeps the larger one. Its former
  // content is not copied.
  if (decoded_buffer_length_ < kMaxFrameSize * channels) {
    decoded_buffer_length_ = kMaxFrameSize * channels;
    decoded_buffer_.reset(new int16_t[decoded_buffer_length_]);
  }

  // Created once and then kept, so its state survives a format change and only the rate and block
  // size are updated.
  if (!decision_logic_) CreateDecisionLogic();
  decision_logic_->SetSampleRate(fs_hz_, output_size_samples_);
}

// The merge holds a pointer to the expansion, so both are replaced together, the expansion first.
// The background noise and sync buffer must already be the new ones.
void NetEqImpl::UpdatePlcComponents(int fs_hz, size_t channels) {
  expand_.reset(expand_factory_->Create(background_noise_.get(), sync_buffer_.get(),
                                        &random_vector_, stats_.get(), fs_hz, channels));
  merge_.reset(new Merge(fs_hz, channels, expand_.get(), sync_buffer_.get()));
}

// The logic keeps working with parts owned by this object, passed without ownership. These are not
// rebuilt on a format change, which is what allows the logic to be kept.
void NetEqImpl::CreateDecisionLogic() {
  decision_logic_ = DecisionLogic::Create(
      fs_hz_, output_size_samples_, no_time_stretching_, decoder_database_.get(), *packet_buffer_,
      delay_manager_.get(), buffer_level_filter_.get(), tick_timer_.get());
}

}  // namespace qvrtc_webrtc
