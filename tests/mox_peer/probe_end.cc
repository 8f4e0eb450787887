/*
 * Plays the remote end of one client's bandwidth probe on top of the qvrtc channels. Media from
 * the client's send stream (role 1) goes through FromClient into a receive channel, whose RTCP
 * returns to that stream through Emit. With a nonzero down_kbps, a source and a send channel also
 * probe towards the client's receive stream, whose RTCP feeds the send channel. Registered must
 * supply a stream's address before Emit can send to it. The mutex guards the addresses, the start
 * flag and the counters, and is released before calls into the qvrtc library or the output
 * callback.
 */
#include "tests/mox_peer/probe_end.h"

#include <string.h>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_srtp.h"

namespace mox_peer {

namespace {

// Room (4 bytes), client (4 bytes), then one byte packing command, role and type.
constexpr size_t kHead = 9;
constexpr size_t kMaxDatagram = 1500;
constexpr uint8_t kCmdRtp = 1;
constexpr uint8_t kCmdRtcp = 2;
constexpr uint8_t kRoleMain = 1;

bool IsRtcp(int type) { return type == QV_DATA_RTCP || type == QV_DATA_AUDIO_RTCP; }

bool IsRtp(int type) {
  return type == QV_DATA_VIDEO_RTP || type == QV_DATA_VIDEO_RTX || type == QV_DATA_AUDIO_RTP ||
         type == QV_DATA_VIDEO_FLEXFEC || type == QV_DATA_AUDIO_FLEXFEC;
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// ok_ is set only at the very end, so any early return leaves an object that FromClient ignores
// and whose downward probe Registered won't start.
ProbeEnd::ProbeEnd(uint32_t room, uint32_t client, uint32_t down_kbps, const std::string& secret,
                   bool srtp, Out out)
    : room_(room), client_(client), down_kbps_(down_kbps), srtp_on_(srtp), out_(std::move(out)) {
  if (srtp_on_) {
    CMoxGoldInfo::Instance();  // starts the SRTP library
    srtp_ = std::make_unique<CMoxSrtp>();
    std::string key = secret;
    if (srtp_->Init(key) != 0) return;
  }
  recv_group_ = qvrtc_create_recv_transport_group(1);
  recv_channel_ = qvrtc_create_recv_channel(&ProbeEnd::OnRecvOutput, this);
  if (recv_group_ <= 0 || recv_channel_ <= 0) return;
  qvrtc_attach_recv_channel_to_transport_group(recv_group_, recv_channel_);
  if (down_kbps_ != 0) {
    send_group_ = qvrtc_create_send_transport_group(1);
    source_channel_ = qvrtc_create_source_channel();
    send_channel_ = qvrtc_create_send_channel(&ProbeEnd::OnSendOutput, this);
    if (send_group_ <= 0 || source_channel_ <= 0 || send_channel_ <= 0) return;
    qvrtc_attach(source_channel_, send_channel_);
    qvrtc_attach_send_channel_to_transport_group(send_group_, send_channel_, QVRTC_PRIORITY_NORMAL);
    qvrtc_set_send_transport_bitrate(send_group_, send_channel_, static_cast<int>(down_kbps_));
  }
  ok_ = true;
}

// Runs after a partly failed construction too, hence the test on each id. The probe stops first,
// then channels leave their groups before either is destroyed.
ProbeEnd::~ProbeEnd() {
  if (source_channel_ > 0) qvrtc_stop_source_probe(source_channel_);
  if (send_group_ > 0 && send_channel_ > 0) {
    qvrtc_detach_send_channel_from_transport_group(send_group_, send_channel_);
  }
  if (recv_group_ > 0 && recv_channel_ > 0) {
    qvrtc_detach_recv_channel_from_transport_group(recv_group_, recv_channel_);
  }
  for (int id : {source_channel_, send_channel_, recv_channel_}) {
    if (id > 0) qvrtc_destroy_channel(id);
  }
  if (send_group_ > 0) qvrtc_destroy_send_transport_group(send_group_);
  if (recv_group_ > 0) qvrtc_destroy_recv_transport_group(recv_group_);
}

// A repeated registration only replaces the address; down_started_ keeps the downward probe from
// starting twice.
void ProbeEnd::Registered(uint8_t role, const sockaddr_in& address) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (role == 1) {
      send_address_ = address;
      have_send_ = true;
    } else {
      recv_address_ = address;
      have_recv_ = true;
      start = ok_ && down_kbps_ != 0 && !down_started_;
      down_started_ = down_started_ || start;
    }
  }
  // The probe towards the client starts once its receive stream is there.
  if (start) {
    // Called after the lock is released: Emit takes the same non-recursive mutex, so output
    // produced within this call would deadlock.
    qvrtc_start_source_probe(source_channel_, static_cast<int>(down_kbps_));
  }
}

void ProbeEnd::FromClient(uint8_t role, const uint8_t* data, size_t length) {
  // Accepts 10 to 1500 bytes, so the payload holds 1 to 1491 and fits the buffer below.
  if (!ok_ || length <= kHead || length > kMaxDatagram) return;
  const uint8_t command = data[8] >> 5;
  const int type = data[8] & 7;
  uint8_t payload[kMaxDatagram];
  int payload_length = static_cast<int>(length - kHead);
  memcpy(payload, data + kHead, static_cast<size_t>(payload_length));
  if (role == 1) {
    if (command == kCmdRtp) {
      // Decrypts in place, which is why the payload was copied, and updates payload_length. RTCP
      // skips this step.
      if (srtp_on_ && srtp_->kx_srtpUnProtect(payload, &payload_length) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.srtp_failures;
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.up_packets;
      }
    } else if (command != kCmdRtcp) {
      return;
    }
    qvrtc_input_data(recv_channel_, static_cast<QvDataType>(type),
                     reinterpret_cast<const char*>(payload), payload_length);
    return;
  }
  // The receive stream sends only its feedback.
  if (command != kCmdRtcp || send_channel_ <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.down_feedback;
  }
  qvrtc_input_data(send_channel_, static_cast<QvDataType>(type),
                   reinterpret_cast<const char*>(payload), payload_length);
}

int ProbeEnd::OnRecvOutput(QvDataType type, const char* data, int length, void* user) {
  auto* self = static_cast<ProbeEnd*>(user);
  if (IsRtcp(type) && length > 0) {
    self->Emit(true, type, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
  }
  // The full length is returned even when nothing was sent, so the channel isn't told of a drop.
  return length;
}

int ProbeEnd::OnSendOutput(QvDataType type, const char* data, int length, void* user) {
  auto* self = static_cast<ProbeEnd*>(user);
  if ((IsRtcp(type) || IsRtp(type)) && length > 0) {
    self->Emit(false, type, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
  }
  return length;
}

void ProbeEnd::Emit(bool to_send_stream, QvDataType type, const uint8_t* data, size_t length) {
  const bool rtp = IsRtp(type);
  // Tag room is reserved for RTP even with SRTP off; RTCP may fill all 1491 bytes.
  if (kHead + length + (rtp ? CMoxSrtp::kTagLength : 0) > kMaxDatagram) return;
  uint8_t datagram[kMaxDatagram];
  Put32(datagram, room_);
  Put32(datagram + 4, client_);
  // For RTCP of type 3: 2 << 5 | 1 << 3 | 3 = 75; FromClient reverses it with 75 >> 5 = 2 and 75 &
  // 7 = 3.
  datagram[8] = static_cast<uint8_t>((rtp ? kCmdRtp : kCmdRtcp) << 5 | kRoleMain << 3 | (type & 7));
  memcpy(datagram + kHead, data, length);
  int payload_length = static_cast<int>(length);
  if (rtp && srtp_on_) {
    if (srtp_->kx_srtpProtect(datagram + kHead, &payload_length, kMaxDatagram - kHead) != 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      ++stats_.srtp_failures;
      return;
    }
  }
  sockaddr_in to{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Until that stream has registered, its output is dropped uncounted.
    if (to_send_stream ? !have_send_ : !have_recv_) return;
    to = to_send_stream ? send_address_ : recv_address_;
    if (to_send_stream) {
      ++stats_.up_feedback;
    } else if (rtp) {
      ++stats_.down_packets;
    }
  }
  out_(to, datagram, kHead + static_cast<size_t>(payload_length));
}

ProbeStats ProbeEnd::stats() const {
  ProbeStats s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s = stats_;
  }
  // Without a send group the estimate keeps its default.
  if (send_group_ > 0) {
    s.down_estimate_kbps = qvrtc_get_send_transport_stats(send_group_).estimated_bandwidth_kbps;
  }
  return s;
}

}  // namespace mox_peer
