// FlexFEC protection of one outgoing media stream, as a send channel uses it:
//
//   FlexFecSender fec;
//   fec.SetConfig(config);                        // once, from the transport settings
//   fec.SetOutputCallback(Function(channel, &SendChannel::on_fec_packet));
//   for each media packet sent (header extensions and CSRCs removed):
//     if (fec.CheckEnable(jitter, fraction_lost, packet)) fec.input_packet(packet);
//
// CheckEnable decides at frame ends (marker bit) whether FEC is on, by jitter,
// and, with the automatic rate, at which rate, by loss; a decision applies from
// the next packet on. Finished FEC packets (SSRC = media SSRC + 1, payload
// type 0) reach the callback inside input_packet, carrying the side
// information of the media packet that completed their group.
//
// Runs on the runtime loop thread only.
#ifndef LIBQVRTC_SRC_FLEX_FEC_SENDER_H_
#define LIBQVRTC_SRC_FLEX_FEC_SENDER_H_

#include <stdint.h>

#include "libqvrtc/src/flexfec_sender.h"
#include "libqvrtc/src/forward_error_correction.h"
#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/callback.h"
#include "qvutils/smart_ptr/shared_ptr.h"
#include "qvutils/smart_ptr/unique_ptr.h"

// FEC settings handed to FlexFecSender::SetConfig, six 32-bit words.
struct QvrtcFecConfig {
  uint32_t reserved;
  // 0 asks for burst masks, anything else for random masks.
  uint32_t random_mask;
  // Frames after which a FEC group closes at the latest.
  uint32_t max_fec_frames;
  // FEC packets per 100 media packets (0 to 100).
  uint32_t fec_rate_percent;
  // FEC is on while the jitter is at least this (0: always on).
  uint32_t jitter_threshold;
  // Low byte: take the rate from the reported loss at every frame end.
  uint32_t auto_fec_rate;
};

namespace qvrtc {

class FlexFecSender {
 public:
  // Results of input_packet.
  static constexpr int kOk = 0;
  static constexpr int kNoOutput = -1;
  static constexpr int kNoRate = -2;
  static constexpr int kTooLong = -3;
  // Longest media packet that FEC protects.
  static constexpr size_t kMaxMediaPacketSize = ForwardErrorCorrection::kMaxFecPayloadSize;

  FlexFecSender();
  virtual ~FlexFecSender();
  FlexFecSender(const FlexFecSender&) = delete;
  FlexFecSender& operator=(const FlexFecSender&) = delete;

  void SetConfig(QvrtcFecConfig config);
  // Called with each FEC packet (qvutils::shared_ptr<RtpPacket>).
  void SetOutputCallback(const qvutils::Function& callback);

  // The enabled state on entry. At a packet with the marker bit: with the
  // automatic rate, the rate becomes fraction_lost (0-255); FEC turns off
  // below the jitter threshold and on at or above it.
  bool CheckEnable(uint32_t jitter, uint8_t fraction_lost,
                   const qvutils::shared_ptr<RtpPacket>& packet);

  // Protects one media packet: kOk, or kNoOutput without a callback, kNoRate
  // at a FEC rate of 0, kTooLong above kMaxMediaPacketSize bytes (the packet is
  // then not protected). A new media SSRC restarts the FEC stream.
  int input_packet(const qvutils::shared_ptr<RtpPacket>& packet);

  bool enabled() const { return enabled_; }
  int fec_rate() const { return params_.fec_rate; }

 private:
  FecProtectionParams params_;
  qvutils::Function output_;
  uint32_t media_ssrc_ = 0;
  bool enabled_ = false;
  uint32_t jitter_threshold_ = 0;
  bool auto_fec_rate_ = false;
  qvutils::unique_ptr<FlexfecSender> flexfec_sender_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_FLEX_FEC_SENDER_H_
