/*
 * Gathers payload records into one collector per media class and passes each finished frame to the
 * callback. Add closes a frame on its marker, or when the time stamp or source changes; Flush
 * closes what remains, and both go through Finish. Records must come in stream order, since
 * nothing here sorts them. The frame's buffer is emptied after the callback returns, so a receiver
 * that keeps the bytes must copy them.
 */
#include "rtp_frame_assembler.h"

namespace qv::rtp_demux {

namespace {

void Put(std::vector<uint8_t>* to, const uint8_t* p, size_t n) { to->insert(to->end(), p, p + n); }

// Lets the payload code write straight into a frame's buffer. The vector is borrowed and must
// outlive the sink.
class VectorSink final : public qv::demux::RtpByteSink {
 public:
  explicit VectorSink(std::vector<uint8_t>* to) : to_(to) {}
  bool Append(const uint8_t* bytes, uint32_t n) override {
    Put(to_, bytes, n);
    return true;
  }

 private:
  std::vector<uint8_t>* to_;
};

}  // namespace

bool RtpFrameAssembler::Add(const RTP_DEMUX_OUTPUT& out) {
  const MediaClass media = qv::demux::RtpClassOf(out.codec);
  if (media == MediaClass::kNone) return true;
  // The class value is the array index, so any class that gets here must lie between 0 and 2.
  Collector& c = classes_[static_cast<int>(media)];
  if (c.active && (c.frame.ssrc != out.ssrc || c.frame.timestamp != out.timestamp)) {
    Finish(&c, false);
  }
  if (out.lost) {
    // The frame in progress lost packets: drop it and what follows up to
    // the next marker.
    c.frame.data.clear();
    c.active = false;
    c.has_slice = false;
    c.drop_until_marker = true;
    if (media == MediaClass::kVideo) c.discontinuity = true;
  }
  // The record that reports the loss is dropped here too, and its own marker can end the dropping
  // at once. Only records from here on are counted, not packets already gathered in the cleared
  // frame.
  if (c.drop_until_marker) {
    ++dropped_packets_;
    if (out.marker) c.drop_until_marker = false;
    return true;
  }
  if (!c.active) {
    c.active = true;
    c.frame.media = media;
    c.frame.packets = 0;
  }
  // Parameter sets kept from an earlier time stamp join this picture.
  c.frame.codec = out.codec;
  c.frame.timestamp = out.timestamp;
  c.frame.ssrc = out.ssrc;
  ++c.frame.packets;
  bool ok = true;
  switch (media) {
    case MediaClass::kVideo:
      ok = AppendVideo(&c, out);
      break;
    case MediaClass::kAudio:
      Put(&c.frame.data, out.payload, out.payload_length);
      break;
    default: {
      // A private frame: its first packet whole, the others without their
      // 12-byte header.
      const uint32_t skip = c.frame.packets == 1 ? 0 : 12;
      if (out.payload_length > skip) {
        Put(&c.frame.data, out.payload + skip, out.payload_length - skip);
      }
      break;
    }
  }
  // A payload that was refused still closes the frame on its marker; the caller learns of it only
  // from the return value.
  if (out.marker) Finish(&c, false);
  return ok;
}

bool RtpFrameAssembler::AppendVideo(Collector* c, const RTP_DEMUX_OUTPUT& out) {
  VectorSink sink(&c->frame.data);
  return qv::demux::AppendRtpVideoPayload(out, &sink, &c->has_slice) ==
         qv::demux::RtpVideoAppend::kOk;
}

void RtpFrameAssembler::Finish(Collector* c, bool flush) {
  if (!c->active) return;
  AssembledFrame& f = c->frame;
  if (f.media == MediaClass::kVideo && (f.data.empty() || !c->has_slice)) {
    // Parameter sets wait for their picture.
    if (!flush) return;
  } else if (!f.data.empty()) {
    if (f.codec == RTP_CODEC_JPEG &&
        (f.data.size() < 2 || f.data[f.data.size() - 2] != 0xFF || f.data.back() != 0xD9)) {
      f.data.push_back(0xFF);
      f.data.push_back(0xD9);
    }
    // Only the first frame after a loss carries the flag.
    f.discontinuity = c->discontinuity;
    c->discontinuity = false;
    ++frames_;
    on_frame_(f);
  }
  f.data.clear();
  c->active = false;
  c->has_slice = false;
}

void RtpFrameAssembler::Flush() {
  for (Collector& c : classes_) Finish(&c, true);
}

void WriteAdtsHeader(uint8_t out[7], uint32_t payload_length, uint32_t sample_rate,
                     uint32_t channels) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  // A rate missing from the table is written as index 4, 44100 Hz.
  uint32_t index = 4;
  for (uint32_t i = 0; i < 13; ++i) {
    if (kRates[i] == sample_rate) index = i;
  }
  // The length counts the header and has 13 bits, so the payload may have at most 8184 bytes. For
  // 300 bytes it is 307: out[4] becomes 38 and the low three bits, 3, make out[5] 0x7F.
  const uint32_t length = payload_length + 7;
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  // The channel count is split over two bytes. Stereo at 48000 Hz, index 3, gives 0x4C here and
  // 0x80 in the top bits of the next.
  out[2] = static_cast<uint8_t>((1 << 6) | (index << 2) | ((channels >> 2) & 1));  // AAC LC
  out[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3));
  out[4] = static_cast<uint8_t>(length >> 3);
  out[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
  out[6] = 0xFC;
}

}  // namespace qv::rtp_demux
