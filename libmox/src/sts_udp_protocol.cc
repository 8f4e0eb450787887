/*
 * Builds and reads the messages of the UDP signalling link. Outgoing records are written as
 * attributes into a body string; Finish then puts the 16-byte head in front, wraps the body when a
 * crypto adapter is given and fills in the length last. Incoming bytes go through ParseMsgIsValid,
 * which finds a whole message and decodes its head, and the body then goes to the ParseUdpMessage
 * overload for its type. Those overloads read plain attributes, so a wrapped body has to be
 * unwrapped before them. The only shared state is the sequence counter, from which transfer pieces
 * draw.
 */
#include "libmox/src/sts_udp_protocol.h"

#include <algorithm>

#include "libmox/src/mox_attribute.h"
#include "libmox/src/mox_ecdh_encrypt.h"
#include "libmox/src/mox_log.h"
#include "libqvrtc/src/common/byte_io.h"

namespace {

constexpr uint8_t kMarker = '$';

using qvrtc::ByteReader;
using qvrtc::ByteWriter;

// Walks a received body; `store` takes each attribute. True when one was read.
template <typename Store>
bool Walk(const char* body, unsigned length, Store store) {
  // A null body is given length 0, so nothing is read from it and the result is false.
  mox::AttributeReader reader(reinterpret_cast<const uint8_t*>(body), body ? length : 0);
  mox::Attribute a;
  while (reader.Next(&a)) {
    MOX_LOGD("read attri type: %d", a.tag);
    store(a);
  }
  // Attributes read before the broken one have already been stored and still count, so true does
  // not mean that the whole body was read.
  if (!reader.complete()) MOX_LOGE("read attri null");
  return reader.count() > 0;
}

std::string Text(const mox::Attribute& a) {
  return std::string(reinterpret_cast<const char*>(a.value), a.length);
}

}  // namespace

StsUdpProtocol& StsUdpProtocol::Instance() {
  static StsUdpProtocol instance;
  return instance;
}

bool StsUdpProtocol::Finish(std::string& out, uint8_t type, uint32_t seq, uint32_t session,
                            uint8_t flags, const std::string& body,
                            const std::shared_ptr<MoxEcdhEncrypt>& crypt, bool request) {
  // The length at bytes 2 and 3 stays zero until the final body size is known; bytes 13 to 15 stay
  // zero.
  uint8_t head[kUdpHeadSize] = {kMarker, type};
  ByteWriter<uint32_t>::WriteBigEndian(head + 4, seq);
  ByteWriter<uint32_t>::WriteBigEndian(head + 8, session);
  head[12] = flags;
  out.assign(reinterpret_cast<const char*>(head), sizeof(head));
  if (crypt) {
    std::string package;
    if (crypt->enc(body, package, request) == 1) out += package;
  } else {
    out += body;
  }
  // Measured after wrapping, because the field must cover the bytes that really follow the head:
  // 65535 still fits, 65536 is refused.
  const size_t length = out.size() - kUdpHeadSize;
  if (length > 0xFFFF) {
    MOX_LOGE("UDP signalling body of %zu bytes does not fit its length field", length);
    out.clear();
    return false;
  }
  mox::PatchUint16(out, 2, static_cast<uint16_t>(length));
  return true;
}

bool StsUdpProtocol::SerializeHelloReq(const EnUdpHelloReq& req, std::string& out,
                                       const std::shared_ptr<MoxEcdhEncrypt>& crypt) {
  std::string body;
  mox::WriteAttribute(body, 1, req.m_strRoomId);
  // A hello goes out with session 0 and the caller's own sequence, not one from NextSequence.
  const bool ok = Finish(out, kUdpHelloReq, req.m_uSeq, 0, kUdpLastPiece, body, crypt, true);
  MOX_LOGI("first size:%lu info:%s second size:%lu info:%s size:%lu",
           static_cast<unsigned long>(req.m_strRoomId.size()), req.m_strRoomId.c_str(), 0ul, "",
           static_cast<unsigned long>(out.size()));
  return ok;
}

bool StsUdpProtocol::SerializeReAuthRsp(const EnUdpReAuthRsp& rsp, unsigned session,
                                        std::string& out,
                                        const std::shared_ptr<MoxEcdhEncrypt>& crypt) {
  std::string body;
  mox::WriteIntAttribute(body, 1, rsp.m_uValue, 4);
  mox::WriteAttribute(body, 2, rsp.m_strText);
  return Finish(out, kUdpReAuthRsp, rsp.m_uSeq, session, kUdpLastPiece, body, crypt, false);
}

bool StsUdpProtocol::SerializeTransInfo(unsigned session, const EnUdpTransInfo& info,
                                        std::string& out,
                                        const std::shared_ptr<MoxEcdhEncrypt>& crypt) {
  std::string body;
  mox::WriteAttribute(body, 1, info.m_strPiece);
  return Finish(out, kUdpTransInfo, NextSequence(), session, info.m_bLast ? kUdpLastPiece : 0, body,
                crypt, false);
}

std::vector<std::string> StsUdpProtocol::SerializeTransInfoPieces(
    unsigned session, const std::string& message, const std::shared_ptr<MoxEcdhEncrypt>& crypt) {
  std::vector<std::string> out;
  size_t offset = 0;
  // Testing at the end lets an empty message still give one piece, flagged last. A message of
  // 120000 bytes gives pieces of 50000, 50000 and 20000; one of exactly 50000 gives a single
  // piece.
  do {
    EnUdpTransInfo info;
    const size_t n = std::min(kUdpMaxPiece, message.size() - offset);
    info.m_strPiece = message.substr(offset, n);
    offset += n;
    info.m_bLast = offset == message.size();
    std::string piece;
    // One refused piece drops the whole list, so the caller never gets a message with a gap.
    // Sequences already drawn are not given back.
    if (!SerializeTransInfo(session, info, piece, crypt)) return {};
    out.push_back(std::move(piece));
  } while (offset < message.size());
  return out;
}

int StsUdpProtocol::ParseMsgIsValid(const char* data, unsigned length, unsigned& skip,
                                    Udp_Addition_Head& head) {
  skip = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  if (p == nullptr || length < kUdpHeadSize) {
    MOX_LOGE("ParseMsgIsValid failed, buflen:%d", length);
    return 0;
  }
  if (p[0] != kMarker) {
    // The search starts at the second byte, so at least one byte is dropped and the caller moves
    // on. With the next marker at index 3, skip is 3; with no marker left it is the whole length.
    const auto* next = std::find(p + 1, p + length, kMarker);
    skip = static_cast<unsigned>(next - p);
    MOX_LOGE("relay_message invalid, head is not $ panck erase length: %d", skip);
    return 0;
  }
  head.m_cMarker = p[0];
  head.m_cType = p[1];
  head.m_sLength = ByteReader<uint16_t>::ReadBigEndian(p + 2);
  head.m_uSeq = ByteReader<uint32_t>::ReadBigEndian(p + 4);
  head.m_uSession = ByteReader<uint32_t>::ReadBigEndian(p + 8);
  // The flag byte 0x40 gives m_cLast 1 and leaves the two other fields 0.
  head.m_cFlags6 = p[12] & 0x3F;
  head.m_cLast = (p[12] >> 6) & 1;
  head.m_cBit7 = p[12] >> 7;
  std::copy(p + 13, p + 16, head.m_cReserved);
  // The head is filled in even when the body is still short: with 100 body bytes announced and 80
  // bytes received in all, 64 is less than 100, so the result is 0 with skip 0.
  if (length - kUdpHeadSize >= head.m_sLength) return 1;
  MOX_LOGI("recv info len: %d packlen: %d seq: %d session: %d type: %d", length, head.m_sLength,
           head.m_uSeq, head.m_uSession, head.m_cType);
  return 0;
}

bool StsUdpProtocol::ParseUdpMessage(const char* body, unsigned length, EnUdpHelloRsp& rsp) {
  // Text values are appended, so a repeated tag joins its parts, while a repeated number keeps the
  // last one. Pass a fresh rsp unless joining is wanted.
  const bool read = Walk(body, length, [&](const mox::Attribute& a) {
    switch (a.tag) {
      case 1:
        rsp.m_strSignature += Text(a);
        break;
      case 2:
        rsp.m_strServerInfo += Text(a);
        break;
      case 3:
        rsp.m_sPort = static_cast<uint16_t>(mox::ParseInteger(a.value, a.length));
        break;
      case 4:
        rsp.m_uTimeOut = static_cast<uint32_t>(mox::ParseInteger(a.value, a.length));
        break;
      case 5:
        rsp.m_uRoomId = static_cast<uint32_t>(mox::ParseInteger(a.value, a.length));
        break;
      case 6:
        rsp.m_uClientId = static_cast<uint32_t>(mox::ParseInteger(a.value, a.length));
        break;
      default:
        break;
    }
  });
  MOX_LOGD("read attri strSignature: %s", rsp.m_strSignature.c_str());
  return read;
}

bool StsUdpProtocol::ParseUdpMessage(const char* body, unsigned length, EnUdpReAuthReq& req) {
  return Walk(body, length, [&](const mox::Attribute& a) {
    if (a.tag == 1) req.m_uLastSeq = static_cast<uint32_t>(mox::ParseInteger(a.value, a.length));
    if (a.tag == 2) req.m_strSignature += Text(a);
  });
}

bool StsUdpProtocol::ParseUdpMessage(const char* body, unsigned length, EnUdpTransInfo& info) {
  // m_bLast is left as it was; whether this piece ends the message shows in the head's m_cLast.
  return Walk(body, length, [&](const mox::Attribute& a) {
    if (a.tag == 1) info.m_strPiece += Text(a);
  });
}
