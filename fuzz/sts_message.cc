// Binary signalling messages as they arrive: the input is read as a stream
// of messages (each 12-byte head announcing its body, tag 85 inflated), then
// as a bare attribute body and as a dispatcher answer's body. Whatever is
// read must write back out without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libmox/src/mox_log.h"
#include "libmox/src/sts_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::SetLogLevel(0);
  const char* p = reinterpret_cast<const char*>(data);
  size_t offset = 0;
  while (offset < size) {
    CStsMessage head;
    StsAttribute a;
    const unsigned used =
        head.MessageFromArray(p + offset, static_cast<unsigned>(size - offset), a);
    if (used == 0) break;
    if (used < kStsHeadSize || used > size - offset) abort();
    offset += used;
    std::string out;
    CStsProtocol::Instance().Serialize(out, a, static_cast<EnStsMoxCmd>(head.m_sCmd), 1);
  }
  StsAttribute body;
  const int rc = CStsProtocol::Instance().Userialize(p, static_cast<unsigned>(size), body);
  if (rc != 0 && rc != 1) abort();
  if (size >= kVtmHeadSize) {
    StsAttribute vtm;
    CStsProtocol::Instance().Userialize(p + kVtmHeadSize,
                                        static_cast<unsigned>(size - kVtmHeadSize), vtm);
    std::string out;
    CStsProtocol::Instance().SerializeClnVtmRsp(out, vtm);
  }
  return 0;
}
