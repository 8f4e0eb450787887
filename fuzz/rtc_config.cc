// RTC configuration texts as a room answer brings them: any bytes, cut or
// wrongly typed JSON, applied for the room the first byte names (0 or
// 99999999, which a text without "roomId" stands for). Nothing may throw.
#include <cstddef>
#include <cstdint>
#include <string>

#include "libmox/src/mox_log.h"
#include "libmox/src/mox_rtc_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A configuration may raise the level: its lines go nowhere.
  MoxSetLogCallBack([](char*, uint32_t, void*) -> int32_t { return 0; });
  if (size == 0) return 0;
  const uint32_t room = data[0] & 1 ? 99999999u : 0u;
  RtcConfigParseAndSave(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), room);
  mox::SetLogLevel(0);
  return 0;
}
