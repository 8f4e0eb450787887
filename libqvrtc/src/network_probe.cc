/*
 * Builds bursts of RTP packets in one reused buffer and hands them to a callback. A repeating
 * timer triggers each burst, whose length follows the current bitrate, so a rate change takes
 * effect with the next one. The sequence number runs on across bursts, while all packets of a
 * burst share one timestamp.
 */
#include "libqvrtc/src/network_probe.h"

#include <string.h>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {

namespace {
constexpr uint8_t kFiller = 0x01;
constexpr uint8_t kFuIndicator = 0x1C;  // NAL type 28 (FU-A)
constexpr uint8_t kFuStartIdr = 0x85;   // start bit, type 5
constexpr uint8_t kFuMiddleIdr = 0x05;  // type 5
constexpr uint8_t kFuEndSlice = 0x41;   // end bit, type 1
}  // namespace

NetworkProbe::NetworkProbe(EventLoop* loop) : loop_(loop) {
  memset(buffer_, 0, sizeof(buffer_));
  memset(buffer_, kFiller, kFragmentLength);
}

NetworkProbe::~NetworkProbe() { stop(); }

void NetworkProbe::start(int kbps) {
  bitrate_ = clamp_kbps(kbps);
  seq_ = 0;
  start_tick_ = RtpTime::get_curtick();
  // A repeated start keeps the running timer, so bursts are never doubled.
  if (!timer_) {
    timer_ = loop_->run_every(kBurstIntervalMs,
                              qvutils::Function(this, &NetworkProbe::send_probe_packet));
  }
}

void NetworkProbe::stop() {
  if (timer_) loop_->cancel_timer(timer_);
}

void NetworkProbe::emit(int length) {
  buffer_[2] = static_cast<uint8_t>(seq_ >> 8);
  buffer_[3] = static_cast<uint8_t>(seq_);
  ++seq_;
  if (callback_) callback_(static_cast<void*>(buffer_), length);
}

void NetworkProbe::send_probe_packet() {
  // Milliseconds to the 90 kHz clock: 100 ms is 9000 ticks.
  const uint32_t timestamp = (RtpTime::get_curtick() - start_tick_) * 90;
  buffer_[0] = 0x80;
  buffer_[1] = 96;
  buffer_[4] = static_cast<uint8_t>(timestamp >> 24);
  buffer_[5] = static_cast<uint8_t>(timestamp >> 16);
  buffer_[6] = static_cast<uint8_t>(timestamp >> 8);
  buffer_[7] = static_cast<uint8_t>(timestamp);
  // 111111 written least-significant byte first, as receivers of these bursts
  // expect.
  buffer_[8] = static_cast<uint8_t>(kSsrc >> 24);
  buffer_[9] = static_cast<uint8_t>(kSsrc >> 16);
  buffer_[10] = static_cast<uint8_t>(kSsrc >> 8);
  buffer_[11] = static_cast<uint8_t>(kSsrc);

  buffer_[12] = static_cast<uint8_t>((buffer_[12] & 0xE0) | 7);
  emit(kFirstPacketLength);

  // Kilobytes per second over ten bursts, rounded: 1000 kbit/s gives (125 + 5) / 10 = 13
  // fragments. At least two are needed, one to start and one to end.
  int fragments = (bitrate_ / 8 + 5) / 10;
  if (fragments < 2) fragments = 2;
  buffer_[12] = kFuIndicator;
  for (int i = 1; i < fragments; ++i) {
    buffer_[13] = i == 1 ? kFuStartIdr : kFuMiddleIdr;
    emit(kFragmentLength);
  }
  // The last fragment carries the marker bit, which ends the frame.
  buffer_[1] = 0x80 | 96;
  buffer_[13] = kFuEndSlice;
  emit(kFragmentLength);
}

}  // namespace qvrtc
