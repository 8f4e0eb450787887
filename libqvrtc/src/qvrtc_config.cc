/*
 * Converts between the C record, which carries switches as numbers, and the typed settings, and
 * keeps the current settings for the process. set_config converts the record into a local copy,
 * checks top_n against the stored settings under the lock and then replaces them whole. A reader
 * calling config() therefore gets the old settings or the new ones, not a mix of both.
 */
#include "libqvrtc/src/qvrtc_config.h"

#include "libqvrtc/src/qv_log.h"

namespace qvrtc {

namespace {

// A switch does not keep its number: 2 is stored as true, and to_record writes it back as 1. The
// jitter threshold and the rate pass through without a range check.
void from_words(MediaFecConfig* media, uint32_t enabled, uint32_t use_jitter, uint32_t jitter,
                uint32_t auto_rate, uint32_t rate) {
  media->fec_enabled = enabled != 0;
  media->use_jitter_threshold = use_jitter != 0;
  media->jitter_threshold = jitter;
  media->auto_fec_rate = auto_rate != 0;
  media->fec_rate_percent = rate;
}

}  // namespace

QvConfig& QvConfig::operator=(const QvConfiguration& r) {
  reserved = r.reserved;
  from_words(&video, r.video_fec_enabled, r.video_use_jitter_threshold, r.video_jitter_threshold,
             r.video_auto_fec_rate, r.video_fec_rate_percent);
  from_words(&audio, r.audio_fec_enabled, r.audio_use_jitter_threshold, r.audio_jitter_threshold,
             r.audio_auto_fec_rate, r.audio_fec_rate_percent);
  congestion_control.pace_budget_enabled = r.pace_budget_enabled != 0;
  congestion_control.pace_delay_ms = r.pace_delay_ms;
  congestion_control.abr_hold_s = r.abr_hold_s;
  congestion_control.min_bitrate_kbps = r.min_bitrate_kbps;
  congestion_control.default_bitrate_kbps = r.default_bitrate_kbps;
  congestion_control.top_n = r.top_n;
  return *this;
}

void QvConfig::to_record(QvConfiguration* r) const {
  r->reserved = reserved;
  r->video_fec_enabled = video.fec_enabled;
  r->video_use_jitter_threshold = video.use_jitter_threshold;
  r->video_jitter_threshold = video.jitter_threshold;
  r->video_auto_fec_rate = video.auto_fec_rate;
  r->video_fec_rate_percent = video.fec_rate_percent;
  r->audio_fec_enabled = audio.fec_enabled;
  r->audio_use_jitter_threshold = audio.use_jitter_threshold;
  r->audio_jitter_threshold = audio.jitter_threshold;
  r->audio_auto_fec_rate = audio.auto_fec_rate;
  r->audio_fec_rate_percent = audio.fec_rate_percent;
  r->pace_budget_enabled = congestion_control.pace_budget_enabled;
  r->pace_delay_ms = congestion_control.pace_delay_ms;
  r->abr_hold_s = congestion_control.abr_hold_s;
  r->min_bitrate_kbps = congestion_control.min_bitrate_kbps;
  r->default_bitrate_kbps = congestion_control.default_bitrate_kbps;
  r->top_n = congestion_control.top_n;
}

std::string QvrtcConfig::rtp_dump_folder() const {
  qvutils::guard<qvutils::mutex> hold(lock_);
  // The copy is made before the guard releases the lock, so the caller's string is independent of
  // later changes.
  return rtp_dump_folder_;
}

void QvrtcConfig::set_rtp_dump_folder(const std::string& folder) {
  qvutils::guard<qvutils::mutex> hold(lock_);
  rtp_dump_folder_ = folder;
}

QvConfig QvrtcConfig::config() const {
  qvutils::guard<qvutils::mutex> hold(lock_);
  return config_;
}

void QvrtcConfig::set_config(const QvConfiguration& record) {
  // Declared first and assigned after, because the conversion from the C record is an assignment
  // operator and not a constructor.
  QvConfig next;
  next = record;
  // 0 means that nothing was refused. It cannot be mistaken for a kept count, since the stored
  // top_n starts at 3 and is replaced only by values from 1 to 24.
  uint32_t kept_top_n = 0;
  {
    qvutils::guard<qvutils::mutex> hold(lock_);
    // With 3 stored, a record asking for 0 or 25 keeps 3, while 24 is taken. The record's other
    // settings are applied either way.
    if (next.congestion_control.top_n < 1 || next.congestion_control.top_n > QvConfig::kMaxTopN) {
      kept_top_n = config_.congestion_control.top_n;
      next.congestion_control.top_n = kept_top_n;
    }
    config_ = next;
  }
  // Logged after the lock is released, so that no formatting or log callback runs while it is
  // held.
  if (kept_top_n != 0) {
    QVRTC_LOG(2, "qvrtc set config top_n %u out of range 1 to %u, keeps %u", record.top_n,
              QvConfig::kMaxTopN, kept_top_n);
  }
}

}  // namespace qvrtc
