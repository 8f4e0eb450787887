// The single-record intelligent-video parsers. Byte 0 picks the entry point,
// byte 1 the room of the new-layout lists (8, 16 or 64 records, allocated
// exactly) and whether the buffer has 4 bytes after the data. Counts never
// pass the room and results are the documented codes.
#include <stdlib.h>

#include "ivs_fuzz_util.h"
#include "ivs_sys_parse.h"

namespace {

void CheckResult(int32_t r) {
  if (r != 0 && r != IVS_OK && r != IVS_ERR_OVERRUN && r != IVS_ERR_COUNT && r != IVS_ERR_NULL) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t entry = data[0] % 14;
  const uint16_t rooms[] = {8, 16, 64, 32};
  const uint16_t room = rooms[data[1] & 3];
  FuzzBlock block(data + 2, size - 2, (data[1] & 4) != 0);
  ZQI_IVS_SYS_PROC_PARAM* in = block.in();
  const size_t rule_list_size = offsetof(ZQI_IVS_RULE_LIST_EX, rules) + room * sizeof(ZQI_IVS_RULE);
  const size_t event_list_size =
      offsetof(ZQI_IVS_EVENT_LIST, entries) + room * sizeof(ZQI_IVS_EVENT_ENTRY);
  switch (entry) {
    case 0: {
      auto meta = Room<ZQI_IVS_META_DATA>(1);
      CheckResult(IVS_META_DATA_sys_parse(meta.get(), in));
      if (meta[0].count > IVS_MAX_META_TARGETS) abort();
      break;
    }
    case 1: {
      auto meta = Room<ZQI_IVS_META_DATA_V2>(1);
      CheckResult(IVS_META_DATA_sys_parse_v2(meta.get(), in));
      break;
    }
    case 2: {
      auto targets = Room<ZQI_IVS_OBJECT>(IVS_MAX_META_TARGETS_V2);
      ZQI_IVS_COM_META_DATA meta{0, 0, targets.get()};
      CheckResult(IVS_META_DATA_sys_parse_com(&meta, in));
      if (meta.count > IVS_MAX_META_TARGETS_V2) abort();
      break;
    }
    case 3: {
      auto event = Room<ZQI_IVS_EVENT>(1);
      CheckResult(IVS_EVENT_DATA_sys_parse(event.get(), in));
      break;
    }
    case 4: {
      auto list = Room<ZQI_IVS_RULE_LIST>(1);
      CheckResult(IVS_RULE_DATA_sys_parse(list.get(), in));
      if (list[0].count > IVS_MAX_RULES) abort();
      break;
    }
    case 5: {
      auto rules = Room<ZQI_IVS_RULE>(IVS_MAX_RULES_COM);
      ZQI_IVS_COM_RULE_LIST list{0, 0, rules.get()};
      CheckResult(IVS_RULE_DATA_sys_parse_com(&list, in));
      if (list.count > IVS_MAX_RULES_COM) abort();
      break;
    }
    case 6:
    case 7: {
      // The new-layout lists in memory of exactly their room.
      auto body = Room<uint8_t>(entry == 6 ? rule_list_size : event_list_size);
      ZQI_IVS_DATA_HEADER header{
          0x0101, static_cast<uint16_t>(entry == 6 ? 3 : 4), room, 0, body.get(), 0};
      if (entry == 6) {
        CheckResult(IVS_RULE_DATA_sys_parseEx(&header, in));
      } else {
        CheckResult(IVS_EVENT_LIST_sys_parseEx(&header, in));
      }
      break;
    }
    case 8: {
      auto list = Room<uint8_t>(offsetof(ZQI_IVS_EVENT_LIST, entries) +
                                IVS_MAX_EVENT_ENTRIES * sizeof(ZQI_IVS_EVENT_ENTRY));
      CheckResult(IVS_EVENT_LIST_sys_parse(reinterpret_cast<ZQI_IVS_EVENT_LIST*>(list.get()), in));
      break;
    }
    case 9: {
      // The variable part goes to a buffer of the data's size.
      auto buffer = Room<uint8_t>(in->length + 1);
      ZQI_IVS_FACE_IDENTIFICATION face{buffer.get(), {}};
      CheckResult(IVS_FACE_IDENTIFICATION_sys_parse(&face, in));
      break;
    }
    case 10: {
      auto rule = Room<ZQI_IVS_FACE_DETECT_RULE>(1);
      CheckResult(IVS_FACE_DETECT_RULE_sys_parse(rule.get(), in));
      break;
    }
    default: {
      // The header dispatch, with a body that holds any record of the type.
      const uint32_t type = entry - 10;  // 1 to 3, and 4 via the header
      auto body = Room<uint8_t>(sizeof(ZQI_IVS_META_DATA) + sizeof(ZQI_IVS_RULE_LIST_EX));
      auto face_data = Room<uint8_t>(in->length + 1);
      ZQI_IVS_FACE_IDENTIFICATION* face =
          reinterpret_cast<ZQI_IVS_FACE_IDENTIFICATION*>(body.get());
      face->data = face_data.get();
      ZQI_IVS_DATA_HEADER header{};
      header.body = body.get();
      CheckResult(IVS_DATA_sys_parse(&header, in, type + (data[1] >> 6)));
      break;
    }
  }
  return 0;
}
