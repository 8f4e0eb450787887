/*
 * Keeps announced telephone events in a sorted list and answers which of them plays at a given
 * timestamp. A payload goes through ParseEvent, which only decodes, and then InsertEvent, which
 * checks the ranges and either merges the event or adds it. GetEvent reads from the front and
 * removes what is finished, so asking also changes the buffer. The sample rate sets its two time
 * margins.
 */
#include "libqvrtc/src/neteq/dtmf_buffer.h"

#include <algorithm>

#include "libqvrtc/src/neteq/rtc_base/rtc_logger.h"

namespace qvrtc_webrtc {

DtmfBuffer::DtmfBuffer(int fs_hz) { SetSampleRate(fs_hz); }

DtmfBuffer::~DtmfBuffer() = default;

void DtmfBuffer::Flush() { buffer_.clear(); }

int DtmfBuffer::ParseEvent(uint32_t rtp_timestamp, const uint8_t* payload,
                           size_t payload_length_bytes, DtmfEvent* event) {
  if (payload_length_bytes < 4) {
    qvrtc_rtc::RTCLogger::Instance() << "ParseEvent payload too short";
    return kPayloadTooShort;
  }
  event->event_no = payload[0];
  event->end_bit = (payload[1] & 0x80) != 0;
  // The low six bits; the bit between them and the end bit is ignored.
  event->volume = payload[1] & 0x3F;
  event->duration = payload[2] << 8 | payload[3];
  event->timestamp = rtp_timestamp;
  return kOK;
}

int DtmfBuffer::InsertEvent(const DtmfEvent& event) {
  if (event.event_no < 0 || event.event_no > 15 || event.volume < 0 || event.volume > 63 ||
      event.duration <= 0 || event.duration > 65535) {
    qvrtc_rtc::RTCLogger::Instance() << "InsertEvent invalid parameters";
    return kInvalidEventParameters;
  }
  for (auto it = buffer_.begin(); it != buffer_.end(); ++it) {
    if (MergeEvents(it, event)) return kOK;
  }
  buffer_.push_back(event);
  // GetEvent relies on this order to find the following event. A merge needs no sorting, as it
  // leaves timestamp and number alone.
  buffer_.sort(CompareEvents);
  return kOK;
}

bool DtmfBuffer::GetEvent(uint32_t current_timestamp, DtmfEvent* event) {
  auto it = buffer_.begin();
  while (it != buffer_.end()) {
    // At 8 kHz an event at 1000 with duration 400 ends at 1400. Without its end bit it lasts until
    // 1960, or until 1500 if the next event starts there.
    uint32_t event_end = it->timestamp + static_cast<uint32_t>(it->duration);
    bool next_available = false;
    if (!it->end_bit) {
      // Without its end, an event plays a little longer, but never into the
      // next one.
      event_end += static_cast<uint32_t>(max_extrapolation_samples_);
      auto next = std::next(it);
      if (next != buffer_.end()) {
        event_end = std::min(event_end, next->timestamp);
        next_available = true;
      }
    }
    if (current_timestamp >= it->timestamp && current_timestamp <= event_end) {
      if (event) *event = *it;
      // An ended event is removed with its last block: with 80-sample blocks and an end of 1400,
      // the call at 1320 returns and erases it.
      if (it->end_bit &&
          current_timestamp + static_cast<uint32_t>(frame_len_samples_) >= event_end) {
        buffer_.erase(it);
      }
      return true;
    }
    if (current_timestamp > event_end) {
      if (!next_available) {
        // An event that has just run out plays once more.
        if (event) *event = *it;
        buffer_.erase(it);
        return true;
      }
      // The following event cut this one short, so the search moves on to it.
      it = buffer_.erase(it);
    } else {
      ++it;
    }
  }
  return false;
}

size_t DtmfBuffer::Length() const { return buffer_.size(); }

bool DtmfBuffer::Empty() const { return buffer_.empty(); }

int DtmfBuffer::SetSampleRate(int fs_hz) {
  if (fs_hz != 8000 && fs_hz != 16000 && fs_hz != 32000 && fs_hz != 48000) {
    // The margins keep their earlier values, which are 0 if the constructor was given such a rate.
    return kInvalidSampleRate;
  }
  max_extrapolation_samples_ = 7 * fs_hz / 100;
  frame_len_samples_ = fs_hz / 100;
  return kOK;
}

bool DtmfBuffer::SameEvent(const DtmfEvent& a, const DtmfEvent& b) {
  return a.event_no == b.event_no && a.timestamp == b.timestamp;
}

bool DtmfBuffer::MergeEvents(std::list<DtmfEvent>::iterator it, const DtmfEvent& event) {
  if (!SameEvent(*it, event)) return false;
  // The duration is frozen once the end is known, so late repeats can't change it. Until then the
  // maximum keeps a reordered packet from shortening the event.
  if (!it->end_bit) {
    // The packets of one event repeat it with growing durations.
    it->duration = std::max(event.duration, it->duration);
  }
  if (event.end_bit) it->end_bit = true;
  return true;
}

bool DtmfBuffer::CompareEvents(const DtmfEvent& a, const DtmfEvent& b) {
  if (a.timestamp == b.timestamp) return a.event_no < b.event_no;
  // Wrap-around aware.
  return static_cast<uint32_t>(b.timestamp - a.timestamp) < 0x7FFFFFFF;
}

}  // namespace qvrtc_webrtc
