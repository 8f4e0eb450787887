// The multi-target and blob list parsers, whose callers give room for 160
// targets or blobs and 64 rules or events (allocated exactly here). Byte 0
// picks the parser and whether the buffer has 4 bytes after the data.
#include <stdlib.h>

#include "ivs_fuzz_util.h"
#include "ivs_sys_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzBlock block(data + 1, size - 1, (data[0] & 4) != 0);
  int32_t result = 0;
  uint32_t room = 0;
  ZQI_IVS_MULT_HEADER header{0, 0, 0, nullptr};
  switch (data[0] & 3) {
    case 0: {
      auto records = Room<ZQI_IVS_MULT_OBJECT>(IVS_MAX_MULT_TARGETS);
      header.records = records.get();
      result = IVS_MULT_META_DATA_sys_parse(&header, block.in());
      room = IVS_MAX_MULT_TARGETS;
      break;
    }
    case 1: {
      auto records = Room<ZQI_IVS_MULT_RULE>(IVS_MAX_MULT_RULES);
      header.records = records.get();
      result = IVS_MULT_RULE_DATA_sys_parse(&header, block.in());
      room = IVS_MAX_MULT_RULES;
      break;
    }
    case 2: {
      auto records = Room<ZQI_IVS_MULT_EVENT>(IVS_MAX_MULT_EVENTS);
      header.records = records.get();
      result = IVS_MULT_ALERT_DATA_sys_parse(&header, block.in());
      room = IVS_MAX_MULT_EVENTS;
      break;
    }
    default: {
      auto records = Room<ZQI_IVS_BLOB>(IVS_MAX_MULT_TARGETS);
      header.records = records.get();
      result = IVS_META_BLOB_DATA_sys_parse(&header, block.in());
      room = IVS_MAX_MULT_TARGETS;
      break;
    }
  }
  if (result != 0 && result != IVS_OK && result != IVS_ERR_OVERRUN && result != IVS_ERR_COUNT) {
    abort();
  }
  if (header.count > room) abort();
  return 0;
}
