// UDP signalling messages as the link receives them: a stream of bytes framed
// with ParseMsgIsValid (dropping what precedes a '$'), each whole message's
// body read as a hello answer, a re-authentication request and a piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libmox/src/mox_log.h"
#include "libmox/src/sts_udp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::SetLogLevel(0);
  StsUdpProtocol& p = StsUdpProtocol::Instance();
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t offset = 0;
  while (offset < size) {
    unsigned skip = 0;
    StsUdpProtocol::Udp_Addition_Head head;
    const unsigned left = static_cast<unsigned>(size - offset);
    if (p.ParseMsgIsValid(bytes + offset, left, skip, head) == 1) {
      if (kUdpHeadSize + head.m_sLength > left) abort();
      const char* body = bytes + offset + kUdpHeadSize;
      EnUdpHelloRsp hello;
      p.ParseUdpMessage(body, head.m_sLength, hello);
      EnUdpReAuthReq reauth;
      p.ParseUdpMessage(body, head.m_sLength, reauth);
      EnUdpTransInfo piece;
      piece.m_strPiece.clear();
      p.ParseUdpMessage(body, head.m_sLength, piece);
      if (piece.m_strPiece.size() > head.m_sLength) abort();
      offset += kUdpHeadSize + head.m_sLength;
    } else if (skip > 0) {
      if (skip > left) abort();
      offset += skip;
    } else {
      break;
    }
  }
  return 0;
}
