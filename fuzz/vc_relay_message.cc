// Relay messages as they arrive: the input is a "transferInfo" text, base64
// decoded and read; then the same bytes read as a relay message directly.
// What is read never holds more than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libmox/src/mox_base64.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/vc_parse.h"
#include "libmox/src/vc_protocol.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::SetLogLevel(0);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = mox::Base64Decode(text);
  Require(decoded.size() <= mox::Base64DecodedBound(text));
  Require(mox::Base64Decode(mox::Base64Encode(decoded)) == decoded);
  VcAttribute a;
  VcParseDirectiveTransfer::ParseVcMessage(decoded.data(), static_cast<unsigned>(decoded.size()),
                                           a);
  Require(a.m_strCustomPayload.size() <= decoded.size());
  VcAttribute b;
  VcParseDirectiveTransfer::ParseVcMessage(text.data(), static_cast<unsigned>(size), b);
  Require(b.m_strCustomPayload.size() <= size);
  return 0;
}
