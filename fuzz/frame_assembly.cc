// Frame assembly under hostile input: RTP dump files through the dump reader
// and the frame assembler of rtp_frames (Annex-B of every complete frame
// included), and scripts of packets (sequence and timestamp steps, NAL and
// FU bytes, markers, far-off numbers) through Frame and LostQueue directly.
// Nothing may crash, a frame's range stays within half the sequence space
// and its missing count matches its missing list, and the lost queue holds
// at most one entry per sequence number.
//
// Input: the first byte picks the mode. Even: the rest is a dump file. Odd:
// the rest is a script of 7-byte packets: sequence step (int16), timestamp
// step code, flags (bit 0 marker, bit 1 H.265, bit 2 request pass, bit 3
// discard), NAL byte, FU byte, payload length.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/lost_queue.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/ring_buffer.h"
#include "libqvrtc/src/rtp_time.h"
#include "script_input.h"
#include "tools/rtp_frames/annexb.h"
#include "tools/rtp_frames/frame_assembler.h"
#include "tools/rtp_frames/rtp_dump.h"

namespace {

using qvrtc::Frame;
using qvrtc::RtpPacket;
using PacketPtr = qvutils::shared_ptr<RtpPacket>;

void RequireAt(bool condition, int line) {
  if (!condition) {
    fprintf(stderr, "frame_assembly: requirement at line %d failed\n", line);
    abort();
  }
}
#define Require(condition) RequireAt((condition), __LINE__)

void CheckFrame(const Frame& frame) {
  Require(static_cast<uint16_t>(frame.end_seq() - frame.start_seq()) <= Frame::kMaxSpan);
  Require(!frame.complete() || frame.missing_count() == 0);
}

// The walks over the whole range, once per frame.
void CheckFrameFully(const Frame& frame) {
  CheckFrame(frame);
  Require(frame.missing().size() == frame.missing_count());
  std::vector<PacketPtr> packets;
  frame.read_packets(packets);
  Require(packets.size() <= static_cast<uint16_t>(frame.end_seq() - frame.start_seq()) + 1u);
}

void RunDump(const uint8_t* data, size_t size) {
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (file == nullptr) return;
  std::vector<PacketPtr> packets;
  std::vector<uint8_t> annexb;
  rtp_frames::FrameAssembler assembler([&](const Frame& frame, QvVideoCodec codec) {
    CheckFrameFully(frame);
    if (!frame.complete()) return;
    packets.clear();
    annexb.clear();
    frame.read_packets(packets);
    rtp_frames::AnnexBWriter writer(codec);
    for (const PacketPtr& p : packets)
      writer.add_payload(p->payload().data(), p->payload().size(), &annexb);
  });
  rtp_frames::RtpDumpReader reader(file);
  std::vector<uint8_t> packet;
  while (reader.next(&packet)) {
    Require(packet.size() >= 12 && packet.size() <= 1500);
    assembler.add(packet.data(), packet.size());
  }
  assembler.flush();
  Require(assembler.lost().size() <= 65536);
  fclose(file);
}

void RunScript(const uint8_t* data, size_t size) {
  static qvrtc::ManualClock clock;
  qvrtc::RtpTime::set_tick_clock(&clock);
  ScriptInput in(data, size);
  qvrtc::RingBuffer store(1024);
  qvrtc::LostQueue lost;
  std::map<uint32_t, Frame> frames;
  uint16_t seq = static_cast<uint16_t>(in.take<uint16_t>());
  uint32_t ts = in.take<uint32_t>();
  while (!in.empty()) {
    seq = static_cast<uint16_t>(seq + in.take<int16_t>());
    const uint8_t ts_step = in.take<uint8_t>();
    // Small steps, repeats, and now and then a jump across the space.
    ts += ts_step < 128 ? 0 : ts_step < 250 ? 3000u * (ts_step - 127) : 0x7FFFFFFFu * ts_step;
    const uint8_t flags = in.take<uint8_t>();
    uint8_t head[3] = {in.take<uint8_t>(), in.take<uint8_t>(), 0};
    head[2] = head[1];
    size_t payload = in.take<uint8_t>();

    std::vector<uint8_t> body(payload + 3, 0x5A);
    memcpy(body.data(), head, 3);
    auto packet = qvrtc::make_rtp_packet();
    packet->set_seq(seq);
    packet->set_timestamp(ts);
    packet->set_marker(flags & 1);
    packet->append(body.data(), body.size());
    packet->video_codec((flags & 2) ? QV_VIDEO_CODEC_H265 : QV_VIDEO_CODEC_H264);

    lost.recv_packet(seq);
    store.write(packet);
    auto it = frames.find(ts);
    if (it == frames.end()) {
      if (frames.size() >= 64) {
        CheckFrameFully(frames.begin()->second);
        frames.erase(frames.begin());
      }
      it = frames.try_emplace(ts, seq, ts, Frame::Lookup(&store, &qvrtc::RingBuffer::read)).first;
    }
    it->second.recv_packet(packet);
    CheckFrame(it->second);
    std::vector<PacketPtr> packets;
    it->second.read_packets(packets);
    Require(packets.size() <=
            static_cast<size_t>(it->second.end_seq() - it->second.start_seq()) + 1u);

    if (flags & 4) {
      clock.advance_ms(flags >> 4);
      std::vector<uint16_t> nack;
      lost.get_lost_seq(flags >> 5, nack);
      Require(nack.size() <= qvrtc::LostQueue::kMaxPerPass);
    }
    if (flags & 8) lost.discard_until(static_cast<uint16_t>(seq - (flags >> 4)));
    Require(lost.size() <= 65536);
  }
  for (const auto& entry : frames) CheckFrameFully(entry.second);
  qvrtc::RtpTime::set_tick_clock(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Per-packet lines would only slow the run down.
  static const bool quiet = (qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(0), true);
  (void)quiet;
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    RunDump(data + 1, size - 1);
  } else {
    RunScript(data + 1, size - 1);
  }
  return 0;
}
