// Intelligent-video single-record parsers: meta data, events, rule lists,
// event lists, face rules and face identification, old and new layouts.
#include <string.h>

#include "ivs_fields.h"
#include "ivs_sys_parse.h"

namespace qv::ivs {
namespace {

// The data pointer is tested second because reading it through a null input would crash. The
// exported parsers make this check before they touch the data or the length.
bool BadInput(const ZQI_IVS_SYS_PROC_PARAM* input) {
  return input == nullptr || input->data == nullptr;
}

// 64, 16 or 8 records, as the new-layout header's second word says; 0 else.
uint32_t Capacity(const ZQI_IVS_DATA_HEADER* header) {
  const uint32_t c = header->second_word;
  // The comparisons bind tighter than the conditional, so c comes back just when it equals one of
  // the three sizes. A second word of 32 gives 0, and the callers then leave the body unparsed.
  return c == 64 || c == 16 || c == 8 ? c : 0;
}

// Both ends are included, so 0x2323, 0x2324 and 0x2325 pass while 0x2424 does not. For these
// versions the _com parsers read a 32-bit version and a 24-bit count in place of a single count
// byte.
bool InColourRange(uint32_t v) { return v >= 0x2323 && v <= 0x2325; }

// The count is not checked here, so callers must already have reduced it to what the array can
// hold.
void ReadRules(ZQI_IVS_BITSTREAM* r, ZQI_IVS_RULE* rules, uint32_t count, uint32_t ext_count,
               uint32_t version) {
  for (uint32_t i = 0; i < count; ++i) {
    // Clearing each entry first means that whatever ReadRule leaves unset reads as zero, not as a
    // value from an earlier call. Entries from count onwards keep their old contents.
    memset(&rules[i], 0, sizeof(rules[i]));
    ReadRule(r, &rules[i], ext_count, version);
  }
}

// The new-layout rule list on a started reader.
void RuleListEx(ZQI_IVS_BITSTREAM* r, ZQI_IVS_DATA_HEADER* header, uint32_t capacity) {
  auto* body = static_cast<ZQI_IVS_RULE_LIST_EX*>(header->body);
  uint32_t top = 0;
  uint32_t count = GetBits(r, 8);
  // From version 0x400 on, one more byte stands in front of the count, so the byte already read
  // becomes the top byte and the count is read again. The bytes 05 03 82 give top 5, count 3 and
  // an ext_count of 2, and count_word becomes 0x05000003. Below 0x400 the top byte stays 0.
  if (header->version >= 0x400) {
    top = count;
    header->id_top_byte = static_cast<uint8_t>(top);
    count = GetBits(r, 8);
  }
  // An excessive count gives an empty list, not an error. It has to be reset before count_word is
  // stored, so that the stored count and the number of rules read agree.
  if (count > capacity) count = 0;
  body->count_word = top << 24 | count;
  const uint32_t ext_count = GetBits(r, 8) & 0x7F;
  ReadRules(r, body->rules, count, ext_count, header->version);
}

// Event-list entries after the count: d, the presence mask, the skip.
void EventEntries(ZQI_IVS_BITSTREAM* r, ZQI_IVS_EVENT_ENTRY* entries, uint32_t capacity,
                  uint32_t mask_bytes, bool marked) {
  // This byte packs two numbers: bits 3 to 6 are the bytes to skip and bits 0 to 2 the ext_count,
  // while bit 7 is ignored. 0x2A gives a skip of 5 and an ext_count of 2. The skipped bytes lie
  // behind the mask, so the mask must be read before the skip.
  const uint32_t d = GetBits(r, 8);
  // The mask is zeroed in full because a caller may read just one byte of it; entries 8 and up
  // then find a zero bit and count as absent. Eight bytes cover 64 entries, the largest size
  // Capacity returns.
  uint8_t mask[8] = {};
  for (uint32_t i = 0; i < mask_bytes; ++i) mask[i] = static_cast<uint8_t>(GetBits(r, 8));
  SkipBytes(r, (d >> 3) & 0x0F);
  const uint32_t ext_count = d & 7;
  for (uint32_t i = 0; i < capacity; ++i) {
    memset(&entries[i], 0, sizeof(entries[i]));
    // The mask, not the list's count, decides which entries are read. Entry 10 is bit 2 of
    // mask[1]. An entry without its bit takes nothing from the stream and stays zeroed, so present
    // entries keep their own index and are not packed together.
    if ((mask[i / 8] >> (i % 8)) & 1) {
      entries[i].present = 1;
      ReadEventEntry(r, &entries[i], ext_count, marked);
    }
  }
}

}  // namespace
}  // namespace qv::ivs

using namespace qv::ivs;  // NOLINT: the file's own helpers

extern "C" {

int32_t IVS_META_DATA_sys_parse(ZQI_IVS_META_DATA* meta, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (meta == nullptr || BadInput(input)) return IVS_ERR_NULL;
  ZQI_IVS_BITSTREAM r;
  OldStart start;
  if (!StartOld(input, &r, &start)) return 0;
  uint32_t count = GetBits(&r, 8);
  if (count > IVS_MAX_META_TARGETS) {
    // Version 0x2424 fails with IVS_ERR_COUNT before meta->count is written. Other versions carry
    // on as an empty list.
    if (start.version == 0x2424) return IVS_ERR_COUNT;
    count = 0;
  }
  meta->count = static_cast<uint8_t>(count);
  ReadMetaTargets(&r, meta->targets, count, start.version);
  return Finish(&r);
}

int32_t IVS_META_DATA_sys_parse_v2(ZQI_IVS_META_DATA_V2* meta, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (meta == nullptr || BadInput(input)) return IVS_ERR_NULL;
  ZQI_IVS_BITSTREAM r;
  OldStart start;
  if (!StartOld(input, &r, &start)) return 0;
  // Marked data pass with version 0x2424 alone; unmarked data go on. An excessive count gives an
  // empty list here for 0x2424 too, where IVS_META_DATA_sys_parse returns an error.
  if (start.marker && start.version != 0x2424) return 0;
  uint32_t count = GetBits(&r, 8);
  if (count > IVS_MAX_META_TARGETS_V2) count = 0;
  meta->count = static_cast<uint8_t>(count);
  ReadMetaTargets(&r, meta->targets, count, start.version);
  return Finish(&r);
}

int32_t IVS_META_DATA_sys_parse_com(ZQI_IVS_COM_META_DATA* meta, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (meta == nullptr || meta->targets == nullptr || BadInput(input)) return IVS_ERR_NULL;
  ZQI_IVS_BITSTREAM r;
  OldStart start;
  if (!StartOld(input, &r, &start)) return 0;
  const uint32_t v = start.version;
  uint32_t count = 0;
  // The branches differ in the width of the count, in its limit and in whether a version is
  // stored. Unmarked data leave meta->version as the caller had it. The marker is tested first
  // because the version comparisons below are meant for marked data.
  if (!start.marker) {
    count = GetBits(&r, 8);
    if (count > IVS_MAX_META_TARGETS) count = 0;
  } else if (v <= 0x401) {
    count = GetBits(&r, 8);
    if (count > IVS_MAX_META_TARGETS) count = 0;
    meta->version = 0x10000;
  } else if (v == 0x2424) {
    count = GetBits(&r, 8);
    if (count > IVS_MAX_META_TARGETS_V2) count = 0;
    meta->version = 0x10000;
  } else if (InColourRange(v)) {
    // The stored version comes from the data here and stands in front of the count: 00 01 00 00 00
    // 00 02 gives version 0x10000 and count 2.
    meta->version = GetBits(&r, 32);
    count = GetBits(&r, 24);
    if (count > IVS_MAX_META_TARGETS_V2) count = 0;
  } else {
    return 0;
  }
  meta->count = count;
  ReadMetaTargets(&r, meta->targets, count, v);
  return FinishCom(&r);
}

int32_t IVS_EVENT_DATA_sys_parse(ZQI_IVS_EVENT* event, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (event == nullptr || BadInput(input)) return IVS_ERR_NULL;
  ZQI_IVS_BITSTREAM r;
  OldStart start;
  if (!StartOld(input, &r, &start)) return 0;
  // The top three bits are kept and the low four give the bytes to skip before the rule; bit 4 is
  // ignored. 0xA3 gives top_bits 5 and a skip of 3.
  const uint32_t d = GetBits(&r, 8);
  event->top_bits = static_cast<uint8_t>(d >> 5);
  SkipBytes(&r, d & 0x0F);
  ReadRuleInfo(&r, &event->rule, start.version);
  ReadEventObject(&r, &event->object, start.version);
  return Finish(&r);
}

int32_t IVS_RULE_DATA_sys_parse(ZQI_IVS_RULE_LIST* list, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (list == nullptr || BadInput(input)) return IVS_ERR_NULL;
  ZQI_IVS_BITSTREAM r;
  OldStart start;
  if (!StartOld(input, &r, &start)) return 0;
  uint32_t count = GetBits(&r, 8);
  if (count > IVS_MAX_RULES) count = 0;
  list->count = count;
  // This byte is present even when the count is 0 or was reset to 0. Its top bit is dropped, so
  // 0x82 means 2.
  const uint32_t ext_count = GetBits(&r, 8) & 0x7F;
  ReadRules(&r, list->rules, count, ext_count, start.version);
  return Finish(&r);
}

int32_t IVS_RULE_DATA_sys_parseEx(ZQI_IVS_DATA_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (header == nullptr || header->body == nullptr || BadInput(input)) return IVS_ERR_NULL;
  // The caller must have filled second_word and version before the call, since the input starts
  // directly at the list. With an unlisted size the body is left untouched.
  const uint32_t capacity = Capacity(header);
  if (capacity == 0) return IVS_OK;
  ZQI_IVS_BITSTREAM r;
  StartAt(input, 0, &r);
  RuleListEx(&r, header, capacity);
  return Finish(&r);
}

int32_t IVS_RULE_DATA_sys_parse_com(ZQI_IVS_COM_RULE_LIST* list, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (list == nullptr || list->rules == nullptr || BadInput(input)) return IVS_ERR_NULL;
  if (input->length < 4) return 0;
  const uint8_t* d = input->data;
  ZQI_IVS_BITSTREAM r;
  // These are the two versions IVS_DATA_sys_parse accepts as a new-layout header. Here the header
  // is still part of the data, so it is decoded into a local one and the reader starts behind it,
  // at byte 8.
  if (d[0] == 0x01 && (d[1] == 0x01 || d[1] == 0x02)) {
    // The new 8-byte header in front of a rule list.
    if (input->length < 8) return 0;
    ZQI_IVS_DATA_HEADER header{};
    header.version = Be16(d);
    header.second_word = Be16(d + 2);
    header.type = Be16(d + 4);
    header.fourth_word = Be16(d + 6);
    ZQI_IVS_RULE_LIST_EX body;
    // The body is otherwise uninitialised, and RuleListEx does not run when the capacity is 0.
    // Without this store the count below would be read from garbage.
    body.count_word = 0;
    header.body = &body;
    StartAt(input, 8, &r);
    const uint32_t capacity = Capacity(&header);
    if (capacity != 0) RuleListEx(&r, &header, capacity);
    // The version is 0x0101 or 0x0102 here, below 0x400, so RuleListEx leaves the top byte 0 and
    // count_word is the plain count, at most 64. Just that many rules are copied, because the rest
    // of the body was never set.
    const uint32_t count = body.count_word >= 65 ? 0 : body.count_word;
    memcpy(list->rules, body.rules, count * sizeof(ZQI_IVS_RULE));
    list->count = count;
    list->version = 0x10000;
    return FinishCom(&r);
  }
  OldStart start;
  if (!StartOld(input, &r, &start)) return 0;
  const uint32_t v = start.version;
  // This turns away marked versions such as 0x402 and 0x2424. Past it, the data are unmarked, at
  // most version 0x401, or in the colour range, which the next test relies on.
  if (start.marker && v > 0x401 && !InColourRange(v)) return 0;
  if (!start.marker || v <= 0x401) {
    uint32_t count = GetBits(&r, 8);
    if (count > IVS_MAX_RULES) count = 0;
    if (start.marker) list->version = 0x10000;
    list->count = count;
    const uint32_t ext_count = GetBits(&r, 8) & 0x7F;
    ReadRules(&r, list->rules, count, ext_count, v);
    return FinishCom(&r);
  }
  list->version = GetBits(&r, 32);
  uint32_t count = GetBits(&r, 24);
  if (count > IVS_MAX_RULES_COM) count = 0;
  list->count = count;
  // All eight bits count here, whereas the older layouts mask the top one off.
  const uint32_t ext_count = GetBits(&r, 8);
  const uint32_t colours = v == 0x2325 ? 5 : v == 0x2324 ? 4 : 0;
  // ReadRules does not fit this layout, because the colour bytes stand behind each rule and must
  // be consumed before the next one starts. Version 0x2323 has none of them.
  for (uint32_t i = 0; i < count; ++i) {
    if (r.error != 0) {
      // The rule before was cut off: keep only the whole ones.
      list->count = i > 0 ? i - 1 : 0;
      break;
    }
    ZQI_IVS_RULE* rule = &list->rules[i];
    memset(rule, 0, sizeof(*rule));
    ReadRule(&r, rule, ext_count, v);
    for (uint32_t c = 0; c < colours; ++c) rule->color[c] = static_cast<uint8_t>(GetBits(&r, 8));
  }
  return FinishCom(&r);
}

int32_t IVS_EVENT_LIST_sys_parse(ZQI_IVS_EVENT_LIST* list, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (list == nullptr || BadInput(input)) return IVS_ERR_NULL;
  ZQI_IVS_BITSTREAM r;
  OldStart start;
  if (!StartOld(input, &r, &start)) return 0;
  uint32_t count = GetBits(&r, 8);
  if (count > IVS_MAX_EVENT_ENTRIES) count = 0;
  list->count = static_cast<uint8_t>(count);
  EventEntries(&r, list->entries, IVS_MAX_EVENT_ENTRIES, 1, start.marker);
  return Finish(&r);
}

int32_t IVS_EVENT_LIST_sys_parseEx(ZQI_IVS_DATA_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (header == nullptr || BadInput(input)) return IVS_ERR_NULL;
  const uint32_t capacity = Capacity(header);
  if (capacity == 0) return 0;
  // The body is tested after the capacity, so a null body with an unlisted size returns 0 and not
  // IVS_ERR_NULL.
  if (header->body == nullptr) return IVS_ERR_NULL;
  auto* list = static_cast<ZQI_IVS_EVENT_LIST*>(header->body);
  ZQI_IVS_BITSTREAM r;
  StartAt(input, 0, &r);
  uint32_t count = GetBits(&r, 8);
  if (count > capacity) count = 0;
  list->count = static_cast<uint8_t>(count);
  // The new layout always carries the full entries.
  EventEntries(&r, list->entries, capacity, 8, true);
  return Finish(&r);
}

int32_t IVS_FACE_DETECT_RULE_sys_parse(ZQI_IVS_FACE_DETECT_RULE* rule,
                                       ZQI_IVS_SYS_PROC_PARAM* input) {
  if (rule == nullptr || BadInput(input)) return IVS_ERR_NULL;
  // Three bytes or fewer mean that no rule is there, which counts as success. The other fields
  // keep their old values, so callers must look at present first.
  if (input->length <= 3) {
    rule->present = 0;
    return IVS_OK;
  }
  ZQI_IVS_BITSTREAM r;
  StartAt(input, 0, &r);
  rule->present = 1;
  // Both parts of this byte are skip lengths, bits 3 to 6 and then bits 0 to 2. 0x1A skips 3 bytes
  // and then 2 more.
  const uint32_t a = GetBits(&r, 8);
  SkipBytes(&r, (a >> 3) & 0x0F);
  SkipBytes(&r, a & 7);
  rule->value1 = GetBits(&r, 8);
  // The high half is read in a statement of its own because C++ does not fix the order in which
  // the two sides of | are evaluated. Two GetBits calls in one expression could swap the halves.
  const uint32_t high = GetBits(&r, 16);
  rule->value2 = high << 16 | GetBits(&r, 16);
  rule->value3 = GetBits(&r, 8);
  // With value3 at 0, value4 and the rectangles are absent from the data: the point count follows
  // at once and those fields are not written.
  if (rule->value3 != 0) {
    rule->value4 = GetBits(&r, 8);
    ReadRect(&r, &rule->rect[0]);
    ReadRect(&r, &rule->rect[1]);
  }
  const uint32_t points = GetBits(&r, 8);
  ReadPolygon(&r, &rule->polygon, points);
  return Finish(&r);
}

int32_t IVS_FACE_IDENTIFICATION_sys_parse(ZQI_IVS_FACE_IDENTIFICATION* face,
                                          ZQI_IVS_SYS_PROC_PARAM* input) {
  if (face == nullptr || face->data == nullptr || BadInput(input)) return IVS_ERR_NULL;
  const uint32_t length = input->length;
  if (length < 4) return 0;
  // The flags byte d[4] is read below, so a bare four-byte length is not enough.
  if (length < 5) return IVS_ERR_OVERRUN;
  // The block is checked whole before anything is read into the output: its
  // padding byte and every byte it claims lie inside the data.
  const uint8_t* d = input->data;
  // The cast keeps a first byte of 0x80 or more from turning negative in a signed shift. The
  // 64-bit type lets the later subtraction and addition go below zero or past 32 bits without
  // wrapping.
  int64_t block =
      static_cast<int64_t>(static_cast<uint32_t>(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3]);
  const uint32_t e = d[4];
  const uint32_t skip = e & 0x7F;
  if (e & 0x80) {
    // The range test must come first, since block - 1 is used as an index.
    if (block < 1 || block > length) return IVS_ERR_OVERRUN;
    block -= d[block - 1];
  }
  if (block < 5 + static_cast<int64_t>(skip)) return IVS_ERR_OVERRUN;
  // Length, flags, skipped bytes, 12 fixed bytes and L - 5 - skip bytes.
  if (block + 12 > length) return IVS_ERR_OVERRUN;
  ZQI_IVS_BITSTREAM r;
  StartAt(input, 0, &r);
  SkipBytes(&r, 5 + skip);
  for (int i = 0; i < 12; ++i) face->fixed[i] = static_cast<uint8_t>(GetBits(&r, 8));
  // The checks above keep this from wrapping. With a block of 20, flags 0x82 and a padding byte of
  // 3, block becomes 17, skip is 2, variable is 10, and the data must be at least 29 bytes long.
  const uint32_t variable = static_cast<uint32_t>(block) - 5 - skip;
  for (uint32_t i = 0; i < variable; ++i) face->data[i] = static_cast<uint8_t>(GetBits(&r, 8));
  return Finish(&r);
}

int32_t IVS_DATA_sys_parse_old(void* body, ZQI_IVS_SYS_PROC_PARAM* input, uint32_t type,
                               uint8_t* id_top_byte) {
  if (body == nullptr || BadInput(input)) return IVS_ERR_NULL;
  switch (type) {
    case IVS_TYPE_META: {
      auto* meta = static_cast<ZQI_IVS_META_DATA*>(body);
      const int32_t result = IVS_META_DATA_sys_parse(meta, input);
      // The first target is filled in just when the count is above 0; otherwise the caller's top
      // byte stays as it was.
      if (id_top_byte != nullptr && result == IVS_OK && meta->count > 0) {
        *id_top_byte = static_cast<uint8_t>(meta->targets[0].id >> 24);
      }
      return result;
    }
    case IVS_TYPE_EVENT: {
      auto* event = static_cast<ZQI_IVS_EVENT*>(body);
      const int32_t result = IVS_EVENT_DATA_sys_parse(event, input);
      if (id_top_byte != nullptr && result == IVS_OK) {
        *id_top_byte = static_cast<uint8_t>(event->object.id >> 24);
      }
      return result;
    }
    case IVS_TYPE_RULE_LIST:
      return IVS_RULE_DATA_sys_parse(static_cast<ZQI_IVS_RULE_LIST*>(body), input);
    case IVS_TYPE_EVENT_LIST:
      return IVS_EVENT_LIST_sys_parse(static_cast<ZQI_IVS_EVENT_LIST*>(body), input);
    case IVS_TYPE_FACE_IDENTIFICATION:
      return IVS_FACE_IDENTIFICATION_sys_parse(static_cast<ZQI_IVS_FACE_IDENTIFICATION*>(body),
                                               input);
    case IVS_TYPE_FACE_DETECT_RULE:
      return IVS_FACE_DETECT_RULE_sys_parse(static_cast<ZQI_IVS_FACE_DETECT_RULE*>(body), input);
    default:
      return 0;
  }
}

int32_t IVS_DATA_sys_parse(ZQI_IVS_DATA_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input,
                           uint32_t type) {
  if (header == nullptr || BadInput(input)) return IVS_ERR_NULL;
  if (input->length < 8) return 0;
  const uint8_t* d = input->data;
  const uint16_t version = Be16(d);
  header->id_top_byte = 0;
  if (version < 0x0101 || version > 0x0102) {
    // Old data of the caller's type, read from their first byte.
    header->version = 0x0102;
    header->second_word = 8;
    header->type = static_cast<uint16_t>(type);
    return IVS_DATA_sys_parse_old(header->body, input, type, &header->id_top_byte);
  }
  header->version = version;
  header->second_word = Be16(d + 2);
  header->type = Be16(d + 4);
  header->fourth_word = Be16(d + 6);
  // The caller's own parameter block is moved past the header. A second call with the same block
  // would start at the payload.
  input->data += 8;
  input->length -= 8;
  // The buffer shrinks with the data, so that the reader's padding stays
  // inside it.
  input->buffer_size = input->buffer_size > 8 ? input->buffer_size - 8 : 0;
  // The type in the data decides here, not the type argument. Meta data and events still use the
  // old parser behind the new header, while the two list types have parsers that take their
  // capacity from second_word.
  switch (header->type) {
    case IVS_TYPE_META:
    case IVS_TYPE_EVENT:
      return IVS_DATA_sys_parse_old(header->body, input, header->type, &header->id_top_byte);
    case IVS_TYPE_RULE_LIST:
      return IVS_RULE_DATA_sys_parseEx(header, input);
    case IVS_TYPE_EVENT_LIST:
      return IVS_EVENT_LIST_sys_parseEx(header, input);
    default:
      return 0;
  }
}

}  // extern "C"
