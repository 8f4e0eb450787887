/*
 * Turns recorded play-channel output into frame records and a WAV file. VideoCodecOf inspects one
 * packet to pick the codec that GroupFrames needs for unpacking payloads, and PcmRateOf gives the
 * rate WavWriter wants before its first sample. WavWriter runs through open, write and close with
 * one success flag carried across them, so a failed write still shows in the result of close.
 */
#include "tools/rtp_frames/play_output.h"

#include <string.h>

#include <bit>
#include <utility>

#include "tools/rtp_frames/annexb.h"

namespace rtp_frames {

namespace {

constexpr size_t kRtpHeaderBytes = 12;

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

std::vector<PlayedFrame> GroupFrames(const std::vector<PlayRunner::Output>& video,
                                     QvVideoCodec codec) {
  std::vector<PlayedFrame> frames;
  AnnexBWriter writer(codec);
  for (const PlayRunner::Output& out : video) {
    qvutils::shared_ptr<qvrtc::RtpPacket> packet =
        qvrtc::create_rtp_packet(out.bytes.data(), out.bytes.size(), false);
    if (!packet) continue;
    // Only the newest frame is compared, so a timestamp that returns after a different one opens a
    // second frame. The writer is reset along with each new frame.
    if (frames.empty() || frames.back().timestamp != packet->timestamp()) {
      frames.push_back({out.ms, packet->timestamp(), packet->seq(), packet->seq(), 0, 0, {}, true});
      writer.reset();
    }
    PlayedFrame& frame = frames.back();
    frame.last_seq = packet->seq();
    ++frame.packets;
    frame.bytes += out.bytes.size();
    const auto payload = packet->payload();
    // The call stands before &&, so later payloads are still added after one has failed, while the
    // flag stays false.
    frame.writable =
        writer.add_payload(payload.data(), payload.size(), &frame.annexb) && frame.writable;
  }
  return frames;
}

QvVideoCodec VideoCodecOf(const uint8_t* rtp, size_t len) {
  qvutils::shared_ptr<qvrtc::RtpPacket> packet = qvrtc::create_rtp_packet(rtp, len, false);
  if (!packet) return QV_VIDEO_CODEC_H264;
  if (packet->payloadtype() == 97) return QV_VIDEO_CODEC_H265;
  const auto payload = packet->payload();
  const QvVideoCodec codec = qvrtc::infer_codec(payload.data(), payload.size());
  return codec == QV_VIDEO_CODEC_UNKNOWN ? QV_VIDEO_CODEC_H264 : codec;
}

// A block lasts 10 ms, so 160 bytes are 80 two-byte samples, and 80 * 100 gives 8000.
int PcmRateOf(size_t payload_bytes) {
  switch (payload_bytes) {
    case 160:
      return 8000;
    case 320:
      return 16000;
    case 960:
      return 48000;
    default:
      return 0;
  }
}

bool WavWriter::open(const std::string& path, int sample_rate) {
  close();
  file_ = fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  ok_ = true;
  data_bytes_ = 0;
  uint8_t header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  PutLe32(header + 16, 16);  // fmt chunk size
  PutLe16(header + 20, 1);   // PCM
  PutLe16(header + 22, 1);   // mono
  PutLe32(header + 24, static_cast<uint32_t>(sample_rate));
  PutLe32(header + 28, static_cast<uint32_t>(sample_rate) * 2);
  PutLe16(header + 32, 2);
  PutLe16(header + 34, 16);
  memcpy(header + 36, "data", 4);
  ok_ = fwrite(header, 1, sizeof(header), file_) == sizeof(header);
  return ok_;
}

bool WavWriter::write(const uint8_t* samples, size_t bytes) {
  if (file_ == nullptr) return false;
  // The blocks hold host-order samples; WAV's are little-endian.
  if constexpr (std::endian::native == std::endian::big) {
    std::vector<uint8_t> swapped(samples, samples + bytes);
    for (size_t i = 0; i + 1 < bytes; i += 2) std::swap(swapped[i], swapped[i + 1]);
    ok_ = fwrite(swapped.data(), 1, bytes, file_) == bytes && ok_;
  } else {
    ok_ = fwrite(samples, 1, bytes, file_) == bytes && ok_;
  }
  data_bytes_ += bytes;
  return ok_;
}

bool WavWriter::close() {
  if (file_ == nullptr) return ok_;
  uint8_t size[4];
  // The RIFF size leaves out its own first 8 bytes: one 160-byte block gives 36 + 160 = 196 here
  // and 160 at offset 40.
  PutLe32(size, static_cast<uint32_t>(36 + data_bytes_));
  ok_ = fseek(file_, 4, SEEK_SET) == 0 && fwrite(size, 1, 4, file_) == 4 && ok_;
  PutLe32(size, static_cast<uint32_t>(data_bytes_));
  ok_ = fseek(file_, 40, SEEK_SET) == 0 && fwrite(size, 1, 4, file_) == 4 && ok_;
  // fclose runs even when an earlier step failed, so the handle is released and a late flush error
  // still counts.
  ok_ = fclose(file_) == 0 && ok_;
  file_ = nullptr;
  return ok_;
}

}  // namespace rtp_frames
