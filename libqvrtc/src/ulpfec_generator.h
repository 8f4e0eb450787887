// Collects the media packets of a stream as they are sent and closes a FEC
// group at a frame end (marker bit) when the group has enough frames or
// packets for its protection rate; the FEC packets of a closed group wait in
// generated_fec_packets() until the owner takes them and calls ResetState.
//
//   UlpfecGenerator generator(ForwardErrorCorrection::CreateFlexfec(fec_ssrc, ssrc));
//   generator.SetFecParameters({.fec_rate = 51, .max_fec_frames = 1});
//   generator.AddRtpPacketAndGenerateFec(data, payload_length, header_length);
//   if (generator.FecAvailable()) { ...generated_fec_packets()...; generator.ResetState(); }
#ifndef LIBQVRTC_SRC_ULPFEC_GENERATOR_H_
#define LIBQVRTC_SRC_ULPFEC_GENERATOR_H_

#include <stddef.h>
#include <stdint.h>

#include <list>

#include "libqvrtc/src/forward_error_correction.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class UlpfecGenerator {
 public:
  explicit UlpfecGenerator(qvutils::unique_ptr<ForwardErrorCorrection> fec);
  ~UlpfecGenerator();
  UlpfecGenerator(const UlpfecGenerator&) = delete;
  UlpfecGenerator& operator=(const UlpfecGenerator&) = delete;

  // Take effect with the next group; the minimum group size at once.
  void SetFecParameters(const FecProtectionParams& params);

  // One whole RTP packet (header first) of payload_length + rtp_header_length
  // bytes, at most ForwardErrorCorrection::kIpPacketSize. Returns 0, or when a
  // group closed the result of EncodeFec (-1: the group could not be
  // protected and was dropped). A longer packet is refused with -1 and left
  // out of the group; a 49th and later packet of one group is not kept, but
  // its marker still counts.
  int AddRtpPacketAndGenerateFec(const uint8_t* data_buffer, size_t payload_length,
                                 size_t rtp_header_length);

  bool FecAvailable() const { return !generated_fec_packets_.empty(); }
  // The FEC packets of the closed group, in order; valid until ResetState or
  // the next closing.
  const ForwardErrorCorrection::FecPacketList& generated_fec_packets() const {
    return generated_fec_packets_;
  }
  size_t NumAvailableFecPackets() const { return generated_fec_packets_.size(); }
  size_t MaxPacketOverhead() const { return fec_->MaxPacketOverhead(); }

  // Empties the group and the FEC packets.
  void ResetState();

 private:
  static constexpr int kHighProtectionThreshold = 80;
  static constexpr int kMinMediaPackets = 4;
  // Largest extra overhead (in 1/256) that rounding up may add.
  static constexpr int kMaxExcessOverhead = 50;

  int Overhead() const;
  bool ExcessOverheadBelowMax() const;
  bool MinimumMediaPacketsReached() const;

  qvutils::unique_ptr<ForwardErrorCorrection> fec_;
  ForwardErrorCorrection::PacketList media_packets_;
  ForwardErrorCorrection::FecPacketList generated_fec_packets_;
  int num_protected_frames_ = 0;
  int min_num_media_packets_ = 1;
  FecProtectionParams current_params_;
  FecProtectionParams new_params_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ULPFEC_GENERATOR_H_
