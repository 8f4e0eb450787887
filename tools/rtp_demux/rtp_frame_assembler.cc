#include "rtp_frame_assembler.h"

namespace qv::rtp_demux {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void Put(std::vector<uint8_t>* to, const uint8_t* p, size_t n) { to->insert(to->end(), p, p + n); }

// Whether an H.264 NAL unit of type 6 to 9 is followed, inside the same
// payload, by a slice behind a three- or four-byte start code.
bool SliceFollows(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 2; i + 1 < n; ++i) {
    if (p[i] == 1 && p[i - 1] == 0 && p[i - 2] == 0) {
      const uint32_t type = p[i + 1] & 0x1F;
      if (type == 1 || type == 5) return true;
    }
  }
  return false;
}

}  // namespace

MediaClass ClassOf(uint32_t codec) {
  switch (codec) {
    case RTP_CODEC_H264:
    case RTP_CODEC_H265:
    case RTP_CODEC_JPEG:
    case RTP_CODEC_MP2V:
    case RTP_CODEC_MP4V:
    case RTP_CODEC_SVAC:
      return MediaClass::kVideo;
    case RTP_CODEC_G722:
    case RTP_CODEC_G726:
    case RTP_CODEC_AAC:
    case RTP_CODEC_AAC_RAW:
    case RTP_CODEC_DVI4:
    case RTP_CODEC_MPA:
    case RTP_CODEC_OPUS:
    case RTP_CODEC_PCMA:
    case RTP_CODEC_PCMU:
    case RTP_CODEC_RPCM:
      return MediaClass::kAudio;
    case RTP_CODEC_PRIVATE:
      return MediaClass::kPrivate;
    default:
      return MediaClass::kNone;
  }
}

bool RtpFrameAssembler::Add(const RTP_DEMUX_OUTPUT& out) {
  const MediaClass media = ClassOf(out.codec);
  if (media == MediaClass::kNone) return true;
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
  if (out.marker) Finish(&c, false);
  return ok;
}

bool RtpFrameAssembler::AppendVideo(Collector* c, const RTP_DEMUX_OUTPUT& out) {
  std::vector<uint8_t>& data = c->frame.data;
  const uint8_t* p = out.payload;
  const uint32_t n = out.payload_length;
  const bool nal_codec = out.codec == RTP_CODEC_H264 || out.codec == RTP_CODEC_H265;
  const bool aggregate =
      (out.codec == RTP_CODEC_H264 && out.kind >= RTP_KIND_STAP && out.kind <= RTP_KIND_MTAP24) ||
      (out.codec == RTP_CODEC_H265 && out.kind == RTP_KIND_STAP);
  if (aggregate) {
    const uint32_t extra = out.kind == RTP_KIND_STAP ? 0 : (out.kind == RTP_KIND_MTAP16 ? 3 : 4);
    uint32_t i = 0;
    while (i + 2 <= n) {
      const uint32_t size = (p[i] << 8) | p[i + 1];
      i += 2 + extra;
      if (i > n || size > n - i) return false;
      Put(&data, kStartCode, 4);
      Put(&data, p + i, size);
      i += size;
    }
    c->has_slice = true;
    return true;
  }
  if (nal_codec || out.codec == RTP_CODEC_SVAC) {
    uint32_t header = 0;
    if (nal_codec && (out.kind == RTP_KIND_FU || out.kind == RTP_KIND_FU_B)) {
      header = out.nal_header_length;
      if (header > n) return false;
    }
    if (out.start) Put(&data, kStartCode, 4);
    const size_t unit = data.size();
    Put(&data, out.nal_header, header);
    Put(&data, p + header, n - header);
    if (!out.start) return true;
    if (out.codec != RTP_CODEC_H264 || out.encrypt_type != 0) {
      c->has_slice = true;
    } else if (unit < data.size()) {
      const uint32_t type = data[unit] & 0x1F;
      if (type == 1 || type == 5) {
        c->has_slice = true;
      } else if (type >= 6 && type <= 9 && SliceFollows(p, n)) {
        c->has_slice = true;
      }
    }
    return true;
  }
  Put(&data, p, n);
  c->has_slice = true;
  return true;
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
  uint32_t index = 4;
  for (uint32_t i = 0; i < 13; ++i) {
    if (kRates[i] == sample_rate) index = i;
  }
  const uint32_t length = payload_length + 7;
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  out[2] = static_cast<uint8_t>((1 << 6) | (index << 2) | ((channels >> 2) & 1));  // AAC LC
  out[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3));
  out[4] = static_cast<uint8_t>(length >> 3);
  out[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
  out[6] = 0xFC;
}

}  // namespace qv::rtp_demux
