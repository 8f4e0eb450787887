/*
 * Produces comfort noise with the active decoder of the decoder database and joins it smoothly to
 * the audio already in the sync buffer. UpdateParameters selects the decoder by payload type and
 * gives it the SID data; Generate then draws blocks from that same decoder. The first block after
 * Reset is made longer by the overlap, and the extra samples are mixed into the end of the sync
 * buffer instead of being returned.
 */
#include "libqvrtc/src/neteq/comfort_noise.h"

#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/decoder_database.h"
#include "libqvrtc/src/neteq/dsp_helper.h"
#include "libqvrtc/src/neteq/packet.h"
#include "libqvrtc/src/neteq/rtc_base/checks.h"
#include "libqvrtc/src/neteq/rtc_base/rtc_logger.h"
#include "libqvrtc/src/neteq/sync_buffer.h"
#include "libqvrtc/src/neteq/webrtc_cng.h"

namespace qvrtc_webrtc {

// The overlap grows with the rate: 5 samples at 8 kHz, 10 at 16 kHz and 30 at 48 kHz.
ComfortNoise::ComfortNoise(int fs_hz, DecoderDatabase* decoder_database, SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      overlap_length_(static_cast<size_t>(5 * fs_hz / 8000)),
      decoder_database_(decoder_database),
      sync_buffer_(sync_buffer) {}

void ComfortNoise::Reset() { first_call_ = true; }

int ComfortNoise::UpdateParameters(const Packet& packet) {
  // Selecting must come first, because the line below fetches whichever decoder is active.
  if (decoder_database_->SetActiveCngDecoder(packet.payload_type) != DecoderDatabase::kOK) {
    return kUnknownPayloadType;
  }
  ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder();
  cng_decoder->UpdateSid(
      qvrtc_rtc::ArrayView<const uint8_t>(packet.payload.data(), packet.payload.size()));
  return kOK;
}

int ComfortNoise::Generate(size_t requested_length, AudioMultiVector* output) {
  QV_NETEQ_CHECK(fs_hz_ == 8000 || fs_hz_ == 16000 || fs_hz_ == 32000 || fs_hz_ == 48000);
  if (output->Channels() != 1) {
    qvrtc_rtc::RTCLogger::Instance() << "No multi-channel support";
    return kMultiChannelNotSupported;
  }

  size_t number_of_samples = requested_length;
  const bool new_period = first_call_;
  if (first_call_) number_of_samples += overlap_length_;  // the cross-fade
  output->AssertSize(number_of_samples);

  ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder();
  if (!cng_decoder) {
    qvrtc_rtc::RTCLogger::Instance() << "Unknwown payload type";
    return kUnknownPayloadType;
  }

  int16_t temp[ComfortNoiseDecoder::kCngMaxOutsizeOrder];
  // The size test has to precede the call, since the view would otherwise reach past the end of
  // temp. A failure here returns silence and leaves first_call_ as it is, so a new period is still
  // begun by the next successful block.
  if (number_of_samples > ComfortNoiseDecoder::kCngMaxOutsizeOrder ||
      !cng_decoder->Generate(qvrtc_rtc::ArrayView<int16_t>(temp, number_of_samples), new_period)) {
    output->Zeros(requested_length);
    qvrtc_rtc::RTCLogger::Instance()
        << "ComfortNoiseDecoder::Genererate failed to generate comfort noise";
    return kInternalError;
  }
  (*output)[0].OverwriteAt(temp, number_of_samples, 0);

  if (first_call_) {
    // Fade the noise in over the end of what was played.
    int16_t muting_window, muting_window_increment;
    int16_t unmuting_window, unmuting_window_increment;
    DspHelper::OverlapWindows(fs_hz_, &muting_window, &muting_window_increment, &unmuting_window,
                              &unmuting_window_increment);
    // The sync buffer must hold at least the overlap, or this unsigned difference wraps.
    const size_t start_ix = sync_buffer_->Size() - overlap_length_;
    // The windows are in Q15, so 16384 rounds the sum before the shift. Each old sample is
    // replaced in place, fading out while the noise fades in.
    for (size_t i = 0; i < overlap_length_; ++i) {
      int16_t& old = (*sync_buffer_)[0][start_ix + i];
      old = static_cast<int16_t>(
          (old * muting_window + (*output)[0][i] * unmuting_window + 16384) >> 15);
      muting_window = static_cast<int16_t>(muting_window + muting_window_increment);
      unmuting_window = static_cast<int16_t>(unmuting_window + unmuting_window_increment);
    }
    // These samples now live in the sync buffer; returning them as well would play them twice. At
    // 16 kHz a request for 160 generates 170, mixes in 10 and returns 160.
    output->PopFront(overlap_length_);
  }
  first_call_ = false;
  return kOK;
}

}  // namespace qvrtc_webrtc
