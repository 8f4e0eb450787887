// The intelligent-traffic parsers, each with output arrays of exactly the
// room its callers give. Byte 0 picks the parser and whether the check word
// is set; the block is an exact-size copy.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "its_sys_parse.h"

namespace {

// The trailing () value-initializes the array, so a count the parser never writes reads back as 0
// in the checks at the end.
template <typename T>
std::unique_ptr<T[]> Room(size_t n) {
  return std::unique_ptr<T[]>(new T[n]());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  memcpy(bytes.get(), data + 1, size - 1);
  // Bit 7 of the first byte clears the third field, bit 6 matters to case 2 alone, and the low
  // three bits pick the case. Byte 0xC2 therefore runs case 2 with that field 0 and a starting
  // count of 3.
  ZQI_ITS_SYS_PROC_PARAM in{bytes.get(), static_cast<uint32_t>(size - 1),
                            (data[0] & 0x80) ? 0u : 1u};
  int32_t result = 0;
  uint32_t count = 0;
  uint32_t room = 0;
  switch (data[0] % 8) {
    case 0: {
      // A single record has no count to check, so room stays 0 and the last check is skipped.
      auto info = Room<ZQI_ITS_AID_INFO>(1);
      result = ITS_AID_INFO_sys_parse(info.get(), &in);
      break;
    }
    case 1: {
      auto list = Room<ZQI_ITS_TARGET_LIST>(1);
      result = ITS_TARGET_LIST_sys_parse(list.get(), &in);
      // Copied out here because the list is freed when the case's scope ends.
      count = list[0].count;
      room = ITS_MAX_TARGETS;
      break;
    }
    case 2: {
      auto targets = Room<ZQI_ITS_TARGET>(ITS_MAX_TARGETS_COM);
      // The starting count is 3 or 0, so the parser also meets a header whose count is not zero on
      // entry.
      ZQI_ITS_TARGET_LIST_COM list{(data[0] & 0x40) ? 3u : 0u, targets.get()};
      result = ITS_TARGET_LIST_sys_parse_com(&list, &in);
      count = list.count;
      room = ITS_MAX_TARGETS_COM;
      break;
    }
    case 3: {
      auto list = Room<ZQI_ITS_TPS_INFO>(1);
      result = ITS_TPS_INFO_sys_parse(list.get(), &in);
      count = list[0].count;
      room = ITS_MAX_LANES;
      break;
    }
    case 4: {
      auto lanes = Room<ZQI_ITS_TPS_LANE>(ITS_MAX_LANES_COM);
      ZQI_ITS_TPS_INFO_COM list{0, lanes.get()};
      result = ITS_TPS_INFO_sys_parse_com(&list, &in);
      count = list.count;
      room = ITS_MAX_LANES_COM;
      break;
    }
    case 5: {
      auto list = Room<ZQI_ITS_TPS_RULE_LIST>(1);
      result = ITS_TPS_RULE_LIST_sys_parse(list.get(), &in);
      count = list[0].count;
      room = ITS_MAX_LANE_RULES;
      break;
    }
    case 6: {
      auto rules = Room<ZQI_ITS_TPS_RULE>(ITS_MAX_LANE_RULES_COM);
      ZQI_ITS_TPS_RULE_LIST_COM list{0, rules.get()};
      result = ITS_TPS_RULE_LIST_sys_parse_com(&list, &in);
      count = list.count;
      room = ITS_MAX_LANE_RULES_COM;
      break;
    }
    default: {
      // This entry point fills the IVS record type, yet its room is the ITS target limit.
      auto records = Room<ZQI_IVS_MULT_OBJECT>(ITS_MAX_TARGETS_COM);
      ZQI_IVS_MULT_HEADER header{0, 0, 0, records.get()};
      result = ITS_MULT_TARGET_LIST_sys_parse_com(&header, &in);
      count = header.count;
      room = ITS_MAX_TARGETS_COM;
      break;
    }
  }
  if (result != ITS_OK && result != ITS_ERR_DATA && result != ITS_ERR_NULL) abort();
  // Tested whatever the result, so a parse that fails must also leave its count within the room. A
  // count equal to the room is a full list and passes.
  if (count > room && room != 0) abort();
  return 0;
}
