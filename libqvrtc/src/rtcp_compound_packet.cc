/*
 * Converts between the bytes of one datagram and typed lists of its elements. On receipt, create()
 * copies the bytes and parse() steps from header to header, handing each element to the parser for
 * its packet type. For sending, the caller fills appended elements and build() serializes the
 * lists into the same buffer, so building overwrites received bytes. data_len_ is the length in
 * both directions, and also the write position while building.
 */
#include "libqvrtc/src/rtcp_compound_packet.h"

#include <string.h>

#include "libqvrtc/src/common/byte_io.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_thread.h"

namespace qvrtc {
namespace {

constexpr uint8_t kSrType = 200;
constexpr uint8_t kAppType = 204;
constexpr uint8_t kRtpfbType = 205;
constexpr uint8_t kPsfbType = 206;

}  // namespace

// Copying is deleted in the class, so each add_rtcp() here is matched by one del_rtcp() in the
// destructor; a defaulted copy would skip the first call.
RtcpCompoundPacket::RtcpCompoundPacket() { QvrtcDbg::instance()->add_rtcp(); }

RtcpCompoundPacket::~RtcpCompoundPacket() { QvrtcDbg::instance()->del_rtcp(); }

int RtcpCompoundPacket::create(const void* data, int len) {
  if (len < 0 || static_cast<size_t>(len) > kBufferSize) return kMalformed;
  memcpy(buffer_, data, static_cast<size_t>(len));
  // Parsing adds to the lists without emptying them first, so a second create() on the same object
  // leaves the earlier elements in front.
  const int result = parse(buffer_, static_cast<size_t>(len));
  data_len_ = len;
  return result;
}

int RtcpCompoundPacket::parse(const uint8_t* buf, size_t len) {
  if (len < RtcpPacket::kHeaderSize) return kMalformed;
  const uint8_t* pos = buf;
  size_t remaining = len;
  // Each pass consumes one packet. A 52-byte sender report followed by a 12-byte PLI takes
  // remaining from 64 to 12 to 0, which ends the walk with success.
  while (true) {
    RtcpPacket header;
    if (!header.parse_rtcp_header(pos, remaining)) return kMalformed;
    // An accepted header gives a length between 4 and remaining, so the loop always advances and
    // the subtraction below cannot wrap.
    const size_t packet_len = header.get_length();
    switch (header.get_packet_type()) {
      case kSrType:
        sr_.emplace_back();
        sr_.back().parse(pos, packet_len);
        break;
      case kRtpfbType:
        fb_.emplace_back();
        fb_.back().parse(pos, packet_len);
        break;
      case kPsfbType:
        // Only the packet type is tested: the flag is set whatever the FMT, and nothing else of
        // the packet is kept.
        pli_ = true;
        break;
      case kAppType: {
        const int result = parse_app(pos, packet_len, remaining);
        if (result != 0) return result;
        break;
      }
      default:
        break;
    }
    pos += packet_len;
    remaining -= packet_len;
    if (remaining >= RtcpPacket::kHeaderSize) continue;
    if (remaining == 0) return 0;
    // Reached with 1 to 3 bytes left, too few for a header. Unlike a refused header, which leaves
    // earlier elements listed, this drops them.
    clear_packet_list();
    return kMalformed;
  }
}

int RtcpCompoundPacket::parse_app(const uint8_t* pos, size_t packet_len, size_t remaining) {
  // The fixed part must lie inside the packet, and the data inside the
  // packet and the record.
  if (packet_len < RtcpAppPacket::kFixedSize) {
    QVRTC_LOG(2, "RtcpCompoundPacket: parse rtcp app packet too short: %d",
              static_cast<int>(packet_len));
    return kBadAppLength;
  }
  const uint16_t data_len = ByteReader<uint16_t>::ReadBigEndian(pos + 10);
  // packet_len is at least 12 here and at most remaining, so neither subtraction wraps. The
  // 128-byte limit protects the fixed array that memcpy fills below.
  if (data_len > remaining - RtcpAppPacket::kFixedSize ||
      data_len > packet_len - RtcpAppPacket::kFixedSize || data_len > RtcpAppPacket::kMaxDataSize) {
    QVRTC_LOG(2, "RtcpCompoundPacket: parse rtcp app data len too large: %d",
              static_cast<int>(data_len));
    return kBadAppLength;
  }
  RtcpAppPacket& app = app_.emplace_back();
  memset(&app, 0, sizeof(app));
  app.ssrc = ByteReader<uint32_t>::ReadBigEndian(pos + 4);
  app.app_type = ByteReader<uint16_t>::ReadBigEndian(pos + 8);
  app.app_data_len = data_len;
  memcpy(app.app_data, pos + RtcpAppPacket::kFixedSize, data_len);
  return 0;
}

RtcpSRPacket* RtcpCompoundPacket::append_sr_packet() { return &sr_.emplace_back(); }

RtcpFBPacket* RtcpCompoundPacket::append_fb_packet() { return &fb_.emplace_back(); }

RtcpAppPacket* RtcpCompoundPacket::append_app_packet() {
  RtcpAppPacket& app = app_.emplace_back();
  memset(&app, 0, sizeof(app));
  return &app;
}

// Restarts at byte 0 on every call. After a negative result data_len_ still holds what was written
// so far, so callers must test the result and not len().
int RtcpCompoundPacket::build() {
  data_len_ = 0;
  for (RtcpSRPacket& sr : sr_) {
    const ssize_t n = sr.build(buffer_ + data_len_, kBufferSize - data_len_);
    if (n < 0) return static_cast<int>(n);
    data_len_ += static_cast<int32_t>(n);
  }
  if (static_cast<size_t>(data_len_) >= kBufferSize) {
    QVRTC_LOG(2, "RtcpCompoundPacket: build sr data_len_=%d, sr_size=%d, fb_size=%d", data_len_,
              static_cast<int>(sr_.size()), static_cast<int>(fb_.size()));
    return kBufferFull;
  }
  for (RtcpFBPacket& fb : fb_) {
    const ssize_t n = fb.build(buffer_ + data_len_, kBufferSize - data_len_);
    if (n < 0) return static_cast<int>(n);
    data_len_ += static_cast<int32_t>(n);
  }
  // A total of exactly 1500 is refused even when nothing follows, so a successful build is at most
  // 1499 bytes long.
  if (static_cast<size_t>(data_len_) >= kBufferSize) {
    QVRTC_LOG(2, "RtcpCompoundPacket: build fb data_len_=%d, sr_size=%d, fb_size=%d", data_len_,
              static_cast<int>(sr_.size()), static_cast<int>(fb_.size()));
    return kBufferFull;
  }
  for (const RtcpAppPacket& app : app_) {
    // A length beyond the record's data cannot be sent: there is nothing
    // behind its 128 bytes to send.
    if (app.app_data_len > RtcpAppPacket::kMaxDataSize) return kRtcpNoRoom;
    // Rounds up to whole 32-bit words: 6 data bytes make 18, sent as 20, and the length field
    // below becomes 20 / 4 - 1 = 4.
    const size_t size = (RtcpAppPacket::kFixedSize + app.app_data_len + 3) & ~size_t{3};
    // Strictly larger: an application packet ending exactly at byte 1500 is
    // refused.
    if (kBufferSize - data_len_ <= size) return kRtcpNoRoom;
    uint8_t* p = buffer_ + data_len_;
    // Version 2 with the padding bit clear, although zeros may follow the data.
    // parse_rtcp_header() refuses that bit on a packet that does not end the datagram; the reader
    // drops the zeros by using app_data_len instead.
    p[0] = 0x80;
    p[1] = kAppType;
    ByteWriter<uint16_t>::WriteBigEndian(p + 2, static_cast<uint16_t>(size / 4 - 1));
    ByteWriter<uint32_t>::WriteBigEndian(p + 4, app.ssrc);
    ByteWriter<uint16_t>::WriteBigEndian(p + 8, app.app_type);
    ByteWriter<uint16_t>::WriteBigEndian(p + 10, app.app_data_len);
    memcpy(p + RtcpAppPacket::kFixedSize, app.app_data, app.app_data_len);
    // The padding goes out as zeros, not as whatever the buffer held.
    memset(p + RtcpAppPacket::kFixedSize + app.app_data_len, 0,
           size - RtcpAppPacket::kFixedSize - app.app_data_len);
    data_len_ += static_cast<int32_t>(size);
  }
  if (static_cast<size_t>(data_len_) >= kBufferSize) {
    QVRTC_LOG(2, "RtcpCompoundPacket: build app data_len_=%d, sr_size=%d, fb_size=%d, app_size=%d",
              data_len_, static_cast<int>(sr_.size()), static_cast<int>(fb_.size()),
              static_cast<int>(app_.size()));
    return kBufferFull;
  }
  if (pli_) {
    const int n = RtcpPacket::build_pli(buffer_ + data_len_, kBufferSize - data_len_);
    if (n < 0) return n;
    data_len_ += n;
  }
  return data_len_;
}

void RtcpCompoundPacket::clear_packet_list() {
  sr_.clear();
  fb_.clear();
  app_.clear();
}

qvutils::shared_ptr<RtcpCompoundPacket> create_rtcp_packet() {
  return qvutils::make_shared<RtcpCompoundPacket>();
}

qvutils::shared_ptr<RtcpCompoundPacket> create_rtcp_packet(const void* data, size_t len) {
  qvutils::shared_ptr<RtcpCompoundPacket> packet = qvutils::make_shared<RtcpCompoundPacket>();
  // The comparison is made on size_t before the cast, so a huge length cannot turn into a small
  // int. A datagram that is too long yields an empty compound with len() 0.
  if (len <= RtcpCompoundPacket::kBufferSize) packet->create(data, static_cast<int>(len));
  return packet;
}

}  // namespace qvrtc
