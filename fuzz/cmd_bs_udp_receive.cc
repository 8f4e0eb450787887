// The conference signalling session's receive path after decryption: UDP
// signalling heads with their plain bodies (hello answers, re-authentication
// requests, transfer-information pieces), reassembled into signalling
// messages and handled, conference JSON included. The input is a list of
// records: type (1 byte), flags (1), body length (2, big-endian), body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "libmox/src/mox_cmd_bs_udp.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_vc_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  StsAttribute attribute;
  attribute.m_strCmdAddr = "127.0.0.1";
  attribute.m_sCmdPort = 1;
  attribute.m_uRole = 1;
  attribute.m_uBusinessMode = 2;
  attribute.m_uRoomId = 7;
  VcAttribute own;
  own.m_uClientId = 5;
  auto vc =
      std::make_shared<CMoxVcHandle>(nullptr, own, nullptr, std::weak_ptr<CMoxSessionState>());
  // Never started: nothing leaves, the link has no transport session.
  CMoxCmdBsUdp session(nullptr, attribute, nullptr, {}, vc, "", 1);
  size_t at = 0;
  while (at + 4 <= size) {
    StsUdpProtocol::Udp_Addition_Head head;
    head.m_cMarker = '$';
    head.m_cType = data[at];
    head.m_cLast = (data[at + 1] >> 6) & 1;
    const size_t length = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
    at += 4;
    const size_t n = length < size - at ? length : size - at;
    head.m_sLength = static_cast<uint16_t>(n);
    session.HandleDecoded(head, std::string(reinterpret_cast<const char*>(data + at), n));
    at += n;
  }
  return 0;
}
