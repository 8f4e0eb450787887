// The receive buffers under hostile sequences: video and audio packets with
// any jumps, wraps, repeats, payload types and timestamps, with frame reads,
// packet reads, lost-number requests, resets and clock steps between them.
// Nothing may crash; the frame and packet lists stay within their bounds,
// each frame's range within half the sequence space, and a lost request
// hands out at most 20 numbers.
//
// Input: a script of 8-byte steps: an operation byte (low 3 bits: 0 video
// packet, 1 audio packet, 2 frame read, 3 lost requests, 4 clock step,
// 5 video reset, 6 audio reset, 7 jitter), a sequence step (int16), a
// timestamp step (int16, scaled by the flags), a flags byte (bit 0 marker,
// bits 1-3 NAL kind, bit 4 timestamp step x 90000, bit 5 x 2^20), a
// payload-type byte and a payload length.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/audio_recv_buffer.h"
#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/video_buffer.h"
#include "script_input.h"

namespace {

using qvrtc::Frame;
using qvrtc::RtpPacket;
using PacketPtr = qvutils::shared_ptr<RtpPacket>;

void RequireAt(bool condition, int line) {
  if (!condition) {
    fprintf(stderr, "recv_buffers: requirement at line %d failed\n", line);
    abort();
  }
}
#define Require(condition) RequireAt((condition), __LINE__)

// NAL and FU header bytes of the kinds a video packet may open with.
constexpr uint8_t kNals[8][2] = {
    {0x67, 0x42},  // SPS
    {0x68, 0xCE},  // PPS
    {0x65, 0x88},  // IDR slice
    {0x41, 0x9A},  // non-IDR slice
    {0x7C, 0x85},  // FU-A IDR start
    {0x7C, 0x45},  // FU-A IDR end
    {0x7C, 0x81},  // FU-A non-IDR start
    {0x78, 0x00},  // STAP-A
};

struct Released {
  void on_packet(PacketPtr packet) {
    Require(static_cast<bool>(packet));
    ++count;
  }
  uint64_t count = 0;
};

PacketPtr MakePacket(uint8_t pt, uint16_t seq, uint32_t ts, bool marker, const uint8_t* head,
                     size_t payload_len) {
  auto packet = qvrtc::make_rtp_packet();
  packet->set_payloadtype(pt % 127);  // 127 is no RTP payload type of ours
  packet->set_seq(seq);
  packet->set_timestamp(ts);
  packet->set_marker(marker);
  std::vector<uint8_t> payload(payload_len < 2 ? 2 : payload_len, 0xA5);
  payload[0] = head[0];
  payload[1] = head[1];
  packet->append(payload.data(), payload.size());
  return packet;
}

void CheckFrame(const Frame& frame) {
  const uint32_t span = static_cast<uint16_t>(frame.end_seq() - frame.start_seq());
  Require(span <= Frame::kMaxSpan);
  Require(!frame.complete() || frame.missing_count() == 0);
  std::vector<PacketPtr> packets;
  frame.read_packets(packets);
  Require(packets.size() <= span + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(0);
    return true;
  }();
  (void)quiet;
  qvrtc::ManualClock clock;
  qvrtc::RtpTime::set_tick_clock(&clock);
  std::vector<qvutils::shared_ptr<Frame>> handed_out;
  {
    qvrtc::VideoBuffer video;
    qvrtc::AudioRecvBuffer audio;
    Released released;
    audio.set_packet_ready_callback(qvutils::Function(&released, &Released::on_packet));
    uint16_t video_seq = 0, audio_seq = 0;
    uint32_t video_ts = 0, audio_ts = 0;
    ScriptInput in(data, size);
    while (!in.empty()) {
      const uint8_t op = in.take<uint8_t>();
      const auto seq_step = in.take<int16_t>();
      const auto ts_step = in.take<int16_t>();
      const uint8_t flags = in.take<uint8_t>();
      const uint8_t pt = in.take<uint8_t>();
      const uint8_t len = in.take<uint8_t>();
      int64_t scaled = ts_step;
      if (flags & 0x10) scaled *= 90000;
      if (flags & 0x20) scaled *= 1 << 20;
      switch (op & 7) {
        case 0: {
          video_seq = static_cast<uint16_t>(video_seq + seq_step);
          video_ts = static_cast<uint32_t>(video_ts + scaled);
          PacketPtr packet = MakePacket(pt, video_seq, video_ts, flags & 1,
                                        kNals[(flags >> 1) & 7], len);
          packet->video_codec(QV_VIDEO_CODEC_H264);
          if (video.write_packet(packet)) {
            // The receive channel's pattern: one read per packet taken.
            if (qvutils::shared_ptr<Frame> frame = video.read_frame()) {
              CheckFrame(*frame);
              handed_out.push_back(frame);
            }
          }
          video.take_key_frame_request();
          break;
        }
        case 1: {
          audio_seq = static_cast<uint16_t>(audio_seq + seq_step);
          audio_ts = static_cast<uint32_t>(audio_ts + scaled);
          audio.recv_packet(MakePacket(pt, audio_seq, audio_ts, flags & 1, kNals[0], len));
          break;
        }
        case 2:
          if (qvutils::shared_ptr<Frame> frame = video.read_frame()) {
            CheckFrame(*frame);
            handed_out.push_back(frame);
          }
          video.read_packet(static_cast<uint16_t>(video_seq + seq_step));
          audio.read_packet(static_cast<uint16_t>(audio_seq + seq_step));
          break;
        case 3: {
          std::vector<uint16_t> lost;
          video.get_lost_seqs(static_cast<uint16_t>(ts_step), lost);
          Require(lost.size() <= qvrtc::LostQueue::kMaxPerPass);
          lost.clear();
          audio.get_lost(static_cast<uint16_t>(ts_step), lost);
          Require(lost.size() <= qvrtc::LostQueue::kMaxPerPass);
          break;
        }
        case 4:
          clock.advance_ms(static_cast<uint16_t>(ts_step));
          break;
        case 5:
          video.reset();
          break;
        case 6:
          audio.reset();
          break;
        case 7:
          audio.set_jitter(ts_step);
          break;
      }
      Require(video.frame_count() <= qvrtc::VideoBuffer::kMaxFrames);
      Require(audio.size() <= qvrtc::AudioRecvBuffer::kMaxPackets);
      Require(video.lost_queue().size() <= 65536);
      Require(audio.lost_queue().size() <= 65536);
      if (handed_out.size() > 64) handed_out.erase(handed_out.begin(), handed_out.begin() + 32);
    }
  }
  // Frames may outlive their buffer: they then read nothing.
  for (const auto& frame : handed_out) {
    std::vector<PacketPtr> packets;
    frame->read_packets(packets);
    Require(packets.empty());
  }
  qvrtc::RtpTime::set_tick_clock(nullptr);
  return 0;
}
