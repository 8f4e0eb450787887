// Conference JSON texts as the signalling session hands them over: the input
// is cut at its first NUL into two texts read one after the other into one
// record (a list, then the messages that change it). Whatever was read, every
// writer's output is one line of JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libmox/src/mox_json.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/vc_protocol.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

void RequireJson(const std::string& text) {
  Require(!text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1);
  MoxJson::Value root;
  MoxJson::Reader reader;
  Require(reader.parse(text, root, false) && root.isObject());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A join result may raise the level: its lines go nowhere.
  MoxSetLogCallBack([](char*, uint32_t, void*) -> int32_t { return 0; });
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  CVcProtocol& protocol = CVcProtocol::Instance();
  VcAttribute a;
  const std::string first = input.substr(0, cut);
  const int result = protocol.Userialize(first.data(), static_cast<unsigned>(first.size()), a);
  Require((result >= 0 && result <= 10) || result == 100);
  if (cut != std::string::npos) {
    const std::string second = input.substr(cut + 1);
    protocol.Userialize(second.data(), static_cast<unsigned>(second.size()), a);
  }
  std::string out;
  protocol.SerializeMoxVcStsConnSucReq(out, a);
  RequireJson(out);
  protocol.SerializeMoxVcSubRemoteStreamsReq(out, a);
  RequireJson(out);
  protocol.SerializeMoxVcTransferResponse(out, a, 200, a.m_strCustomPayload, a.m_strTransferText);
  RequireJson(out);
  a.m_strStreamHead = a.m_vecClients.empty() ? "" : a.m_vecClients.back().m_strStreamHead;
  protocol.SerializeMoxReconnectReq(out, a);
  RequireJson(out);
  mox::SetLogLevel(0);
  return 0;
}
