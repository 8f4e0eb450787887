/*
 * Sends each accepted audio packet through the loop to insert(), which passes it straight to the
 * output or stores it in a jitter buffer. The first packet that needs the buffer makes it together
 * with its timer, whose step then pulls PCM at its own pace, independent of packet arrival. stop()
 * removes both, so a restarted player chooses its buffer afresh.
 */
#include "libqvrtc/src/audio_play.h"

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {

AudioPlay::AudioPlay(EventLoop* loop, qvutils::Function output)
    : loop_(loop), output_(std::move(output)) {}

AudioPlay::~AudioPlay() {
  // The timer's step is bound to this object.
  if (timer_) loop_->cancel_timer(timer_);
}

void AudioPlay::start() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  stopped_ = false;
}

void AudioPlay::stop() {
  QVRTC_LOG(2, "AudioPlay::stop");
  qvutils::guard<qvutils::mutex> hold(mutex_);
  stopped_ = true;
  if (timer_) {
    loop_->cancel_timer(timer_);
    timer_.reset();
  }
  neteq_.reset();
}

void AudioPlay::set_audio_delay(int ms) {
  // A delay set before the buffer exists is dropped, so it has to be set again after the first
  // buffered packet.
  if (stopped_ || !neteq_) return;
  neteq_->set_target_delay(ms);
}

void AudioPlay::audio_pakcet_in(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return;
  {
    // A stopped player would otherwise make a jitter buffer and a timer that
    // nothing stops again.
    qvutils::guard<qvutils::mutex> hold(mutex_);
    if (stopped_) return;
  }
  last_input_ = RtpTime::get_curtick();
  switch (packet->payloadtype()) {
    case 0:
    case 8:
      loop_->run(qvutils::Function(this, &AudioPlay::insert_g711_rtp_in_loop, packet));
      break;
    case 104:
      loop_->run(qvutils::Function(this, &AudioPlay::insert_aac_rtp_in_loop, packet));
      break;
    case 105:
      loop_->run(qvutils::Function(this, &AudioPlay::insert_opus_rtp_in_loop, packet));
      break;
    default:
      break;
  }
}

void AudioPlay::insert_g711_rtp_in_loop(qvutils::shared_ptr<RtpPacket> packet) {
  insert(packet, &QVRtcNetEq::CreateForG711);
}

void AudioPlay::insert_aac_rtp_in_loop(qvutils::shared_ptr<RtpPacket> packet) {
  insert(packet, &QVRtcNetEq::CreateForAAC);
}

void AudioPlay::insert_opus_rtp_in_loop(qvutils::shared_ptr<RtpPacket> packet) {
  insert(packet, &QVRtcNetEq::CreateForOpus);
}

void AudioPlay::insert(const qvutils::shared_ptr<RtpPacket>& packet, Factory factory) {
  if (!neteq_on_) {
    output_(packet);
    return;
  }
  // The factory counts only while no buffer exists. If the first packet is Opus (105) and a later
  // one G.711 (0), the later one still goes into the Opus buffer until stop().
  if (!neteq_) {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    neteq_ = factory();
    timer_ =
        loop_->run_every(kOutputIntervalMs, qvutils::Function(this, &AudioPlay::neteq_pcm_output));
  }
  neteq_->insert_rtp(packet);
}

void AudioPlay::neteq_pcm_output() {
  // Silence of the stream pauses the output; the next packet resumes it.
  if (RtpTime::get_curtick() - last_input_ > kInputTimeoutMs) return;
  qvutils::shared_ptr<RtpPacket> pcm;
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    if (!stopped_ && neteq_) pcm = neteq_->read_as_rtp();
  }
  // Called after the guard above is gone, so this step does not hold mutex_ while the output runs.
  // An empty handle means there is nothing to hand out this time.
  if (pcm) output_(pcm);
}

}  // namespace qvrtc
