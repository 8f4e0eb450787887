// Multi-target records: targets, rules and events followed by typed private
// information, and targets as blobs; older layouts are converted into the
// same records.
#include <string.h>

#include <initializer_list>

#include "ivs_fields.h"
#include "ivs_sys_parse.h"

namespace qv::ivs {
namespace {

// Besides selecting the multi layout, this is passed down as the version. Being above 0x400, it
// makes the shared readers take 8 + 15 bit ids and six extension bytes of rule information.
constexpr uint32_t kMultiVersion = 0x3000;
constexpr uint32_t kBlobVersion = 0x3100;
// Bytes of information a type-10 block holds from byte 6 up to its word at 28.
constexpr uint32_t kType10Bytes = 22;

// Copies in the machine's own byte order; memcpy is used because a byte array need not be aligned
// for wider types.
inline void PutU16(uint8_t* at, uint32_t v) {
  const uint16_t h = static_cast<uint16_t>(v);
  memcpy(at, &h, sizeof(h));
}
inline void PutU32(uint8_t* at, uint32_t v) { memcpy(at, &v, sizeof(v)); }
inline void PutFloat(uint8_t* at, float v) { memcpy(at, &v, sizeof(v)); }

// A 32-bit value sent as four bytes, first byte lowest.
uint32_t LittleEndian32(ZQI_IVS_BITSTREAM* r) {
  uint32_t v = 0;
  // The bytes 78 56 34 12 give 0x12345678.
  for (int i = 0; i < 4; ++i) v |= GetBits(r, 8) << (8 * i);
  return v;
}

// A sign bit (1: negative) was read before; ue(v) over the divisor.
inline float Signed(uint32_t sign, uint32_t value, double divisor) {
  // Sign 1, value 125 and divisor 10 give -12.5. The divisor must not be 0, so box callers test
  // the reader's width first.
  const double v = value / divisor;
  return static_cast<float>(sign ? -v : v);
}

struct MultiList {
  uint32_t version = 0;  // the marker's version word
  uint32_t count = 0;
  uint32_t second_count = 0;
  uint32_t third_word = 0;
  uint32_t ext_count = 0;
};

enum class Start { kNotMulti, kTooShort, kStarted };

// The marker and its version word; with `marker_version` set by the caller
// to what it read. The list head: version word, count, third word, F, for
// rules and events a second count, the skip and the divisors.
Start StartMulti(const ZQI_IVS_SYS_PROC_PARAM* input, ZQI_IVS_BITSTREAM* r, bool second_count,
                 MultiList* list, uint32_t* version_word) {
  // Covers the marker and the version word only. A head cut off after that reads as 0 and sets the
  // reader's error flag, which FinishCom reports.
  if (input->length < 8) return Start::kTooShort;
  StartAt(input, 4, r);
  *version_word = GetBits(r, 32);
  // Only the low byte of the 24-bit count is kept, while the second count keeps all its bits.
  list->count = GetBits(r, 24) & 0xFF;
  list->third_word = GetBits(r, 24);
  const uint32_t f = GetBits(r, 8);
  // The second count lies between F and the bytes F says to skip, so it must be read before the
  // skip.
  if (second_count) list->second_count = GetBits(r, 24);
  SkipBytes(r, (f >> 4) & 7);
  list->ext_count = f & 0x0F;
  ReadDivisors(r);
  return Start::kStarted;
}

// The marker version, or -1 when the data carry no marker.
int64_t MarkerVersion(const ZQI_IVS_SYS_PROC_PARAM* input) {
  // Loads 4 bytes, so callers test the length first. The -1 sorts below every version, which sends
  // unmarked data to the older-layout paths.
  if (Be16(input->data) != kMarker) return -1;
  return Be16(input->data + 2);
}

bool BadHeader(const ZQI_IVS_MULT_HEADER* header, const ZQI_IVS_SYS_PROC_PARAM* input) {
  return header == nullptr || header->records == nullptr || input == nullptr ||
         input->data == nullptr;
}

// A list of the multi layout: its head, the count `settle` makes of the
// head's counts, then the records through `read`, whose failures end the
// list when `stop_on_failure`.
template <typename Settle, typename Read>
int32_t MultiRecords(ZQI_IVS_MULT_HEADER* header, const ZQI_IVS_SYS_PROC_PARAM* input,
                     bool second_count, bool stop_on_failure, Settle settle, Read read) {
  ZQI_IVS_BITSTREAM r;
  MultiList list;
  if (StartMulti(input, &r, second_count, &list, &header->version) != Start::kStarted) return 0;
  // The settled number is both reported and used as the loop bound, so settle must keep it within
  // the room in the records.
  header->count = settle(list);
  header->third_word = list.third_word;
  for (uint32_t i = 0; i < header->count; ++i) {
    const int32_t result = read(&r, i, list.ext_count);
    // After a stop the header still holds the full count, and the records past the failed one are
    // not written.
    if (stop_on_failure && result != IVS_OK) return result;
  }
  // Even where record failures are passed over, a cut-off field or an overrun fails the whole list
  // here.
  return FinishCom(&r);
}

}  // namespace
}  // namespace qv::ivs

using namespace qv::ivs;  // NOLINT: the file's own helpers

extern "C" {

uint32_t get_privt_info_bits_helper(ZQI_IVS_BITSTREAM* reader, uint8_t* info) {
  for (int i = 0; i < 4; ++i) info[i] = static_cast<uint8_t>(GetBits(reader, 8));
  return 4;
}

// Returns the bytes the type occupies in info, not those read: type 3 reads 36 bits, fills 5 bytes
// and returns 8. The rest of that size is cleared first. Type 5 and unlisted types read nothing
// and return 0.
uint32_t get_privt_info_bits(ZQI_IVS_BITSTREAM* reader, uint32_t type, uint8_t* info) {
  const auto bytes = [&](uint32_t from, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) info[from + i] = static_cast<uint8_t>(GetBits(reader, 8));
  };
  switch (type) {
    case 1:
    case 6:
      memset(info, 0, 4);
      get_privt_info_bits_helper(reader, info);
      return 4;
    case 2:
      memset(info, 0, 6);
      bytes(0, 6);
      return 6;
    case 3:
      memset(info, 0, 8);
      get_privt_info_bits_helper(reader, info);
      info[4] = static_cast<uint8_t>(GetBits(reader, 4));
      return 8;
    case 4:
      memset(info, 0, 4);
      PutU16(info, GetBits(reader, 16));
      PutU16(info + 2, GetBits(reader, 16));
      return 4;
    case 5:
      return 0;
    case 8:
      memset(info, 0, 8);
      get_privt_info_bits_helper(reader, info);
      info[4] = static_cast<uint8_t>(GetBits(reader, 8));
      return 8;
    case 9: {
      // Byte 7 stays 0, so the two 10-bit numbers fall on offsets 8 and 10 and the float on 12.
      memset(info, 0, 16);
      get_privt_info_bits_helper(reader, info);
      info[4] = static_cast<uint8_t>(GetBits(reader, 4));
      info[5] = static_cast<uint8_t>(GetBits(reader, 4));
      info[6] = static_cast<uint8_t>(GetBits(reader, 1));
      PutU16(info + 8, GetBits(reader, 10));
      PutU16(info + 10, GetBits(reader, 10));
      const uint32_t sign = GetBits(reader, 1);
      // A code of 365 with sign 0 becomes 36.5. The sign must be read first, as it precedes the
      // code.
      PutFloat(info + 12, Signed(sign, UnsignedGolomb(reader), 10.0));
      return 16;
    }
    case 10: {
      memset(info, 0, 32);
      get_privt_info_bits_helper(reader, info);
      info[4] = static_cast<uint8_t>(GetBits(reader, 8));
      const uint32_t n = GetBits(reader, 8);
      // The word is stored last but sent before the information bytes, so it has to be read here.
      PutU32(info + 28, LittleEndian32(reader));
      // Only 22 bytes fit before the word at 28; the rest is read past.
      const uint32_t kept = n < kType10Bytes ? n : kType10Bytes;
      // Holds the number really stored, so a reader of info never runs into the word at 28: n = 30
      // gives 22, and 8 bytes are read and dropped.
      info[5] = static_cast<uint8_t>(kept);
      bytes(6, kept);
      for (uint32_t i = kept; i < n; ++i) GetBits(reader, 8);
      return 32;
    }
    case 11:
      memset(info, 0, 8);
      get_privt_info_bits_helper(reader, info);
      bytes(4, 4);
      return 8;
    case 12:
      memset(info, 0, 12);
      get_privt_info_bits_helper(reader, info);
      info[4] = static_cast<uint8_t>(GetBits(reader, 4));
      info[5] = static_cast<uint8_t>(GetBits(reader, 8));
      bytes(6, 6);
      return 12;
    case 13:
      memset(info, 0, 16);
      // The single bit puts the 15 bytes after it off the byte boundary; get_multi_privt_bits
      // aligns afterwards.
      info[0] = static_cast<uint8_t>(GetBits(reader, 1));
      bytes(1, 15);
      return 16;
    default:
      return 0;
  }
}

int32_t get_multi_privt_bits(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_PRIVATE_INFO* privt) {
  if (reader == nullptr || privt == nullptr) return IVS_ERR_NULL;
  privt->type = static_cast<uint8_t>(GetBits(reader, 8));
  privt->length = static_cast<uint8_t>(GetBits(reader, 8));
  // Refused before any information is read.
  if (privt->length > IVS_MAX_PRIVATE_INFO) return IVS_ERR_COUNT;
  const uint32_t size = get_privt_info_bits(reader, privt->type, privt->info);
  // The announced length must cover what the type occupies: type 9 with length 12 fails, as it
  // needs 16. The test follows the read, so the reader has already moved and info is filled.
  if (privt->length < size) return IVS_ERR_COUNT;
  AlignToByte(reader);
  return IVS_OK;
}

int32_t get_multi_target_bits(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_MULT_OBJECT* target,
                              uint32_t ext_count, uint32_t version) {
  if (reader == nullptr || target == nullptr) return IVS_ERR_NULL;
  // Needed because ReadTarget leaves rect unwritten when a divisor is 0.
  memset(target, 0, sizeof(*target));
  ReadTarget(reader, &target->target, ext_count, version);
  return get_multi_privt_bits(reader, &target->privt);
}

int32_t get_multi_rule_bits(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_MULT_RULE* rule, uint32_t ext_count,
                            uint32_t version) {
  if (reader == nullptr || rule == nullptr) return IVS_ERR_NULL;
  memset(rule, 0, sizeof(*rule));
  // Set before the private information is read, so a rule whose private part is refused is still
  // marked valid.
  rule->rule.valid = 1;
  ReadRule(reader, &rule->rule, ext_count, version);
  return get_multi_privt_bits(reader, &rule->privt);
}

int32_t get_multi_alert_bits(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_MULT_EVENT* event,
                             uint32_t version) {
  if (reader == nullptr || event == nullptr) return IVS_ERR_NULL;
  memset(event, 0, sizeof(*event));
  event->present = 1;
  // These 3 bits shift the rest of the event, private information included, off the byte boundary.
  // The alignment at the end of get_multi_privt_bits puts the next event back on one.
  event->field3 = static_cast<uint8_t>(GetBits(reader, 3));
  ReadRuleInfo(reader, &event->rule, version);
  ReadEventObject(reader, &event->object, version);
  return get_multi_privt_bits(reader, &event->privt);
}

// Relies on the caller having cleared the shape: an unknown kind is not stored and reads nothing
// more, and a box without both divisors keeps its values at 0.
void multi_target_blob_bits_helper(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_BLOB_SHAPE* shape) {
  const uint32_t kind = GetBits(reader, 4);
  const double w = reader->width;
  const bool sized = reader->width != 0 && reader->height != 0;
  switch (kind) {
    case IVS_BLOB_POINTS:
    case IVS_BLOB_POLYLINE: {
      shape->kind = kind;
      uint32_t count = GetBits(reader, 6);
      if (count > IVS_MAX_POLYGON_POINTS) count = 0;
      shape->u.points.point_count = count;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t sign = GetBits(reader, 1);
        // Each coordinate takes 17 bits, a sign and a 16-bit field whose top bit is ignored: sign
        // 1 with 0x7FFF gives -1.0.
        shape->u.points.points[i].x = Signed(sign, GetBits(reader, 16) & 0x7FFF, 32767.0);
        sign = GetBits(reader, 1);
        shape->u.points.points[i].y = Signed(sign, GetBits(reader, 16) & 0x7FFF, 32767.0);
      }
      break;
    }
    case IVS_BLOB_BOX:
      shape->kind = kind;
      if (sized) {
        for (int i = 0; i < 4; ++i) {
          const uint32_t sign = GetBits(reader, 1);
          shape->u.box[i] = Signed(sign, UnsignedGolomb(reader), w);
        }
      }
      break;
    case IVS_BLOB_BOX5:
      shape->kind = kind;
      if (sized) {
        uint32_t sign = GetBits(reader, 1);
        for (int i = 0; i < 4; ++i) {
          shape->u.box[i] = Signed(sign, UnsignedGolomb(reader), w);
          // The sign is read one step ahead: the one read here belongs to the next value, and the
          // last one to box[4].
          sign = GetBits(reader, 1);
        }
        shape->u.box[4] = Signed(sign, UnsignedGolomb(reader), w);
      }
      break;
    default:
      break;
  }
}

int32_t get_multi_target_blob_bits(ZQI_IVS_BITSTREAM* reader, ZQI_IVS_BLOB* blob,
                                   uint32_t version) {
  if (reader == nullptr || blob == nullptr) return IVS_ERR_NULL;
  memset(blob, 0, sizeof(*blob));
  // 0x3100 sends the id as four bytes, lowest first; 0x3101 sends it as 8 + 15 bits, as in a
  // target.
  if (version == kBlobVersion) {
    blob->id = LittleEndian32(reader);
  } else {
    const uint32_t top = GetBits(reader, 8);
    blob->id = top << 24 | GetBits(reader, 15);
  }
  blob->value = LittleEndian32(reader);
  blob->value16 = GetBits(reader, 16);
  multi_target_blob_bits_helper(reader, &blob->shape);
  // The shape kind alone takes 4 bits, so the private information has to be found by aligning.
  AlignToByte(reader);
  return get_multi_privt_bits(reader, &blob->privt);
}

// Rebuilds typed private information from the extension bytes of older layouts; the first byte
// picks the type and the order of the rest. The output is cleared first, so an unknown first byte
// or too short an extension gives type 0 and length 0, still with IVS_OK.
int32_t chance_privt_data(ZQI_IVS_PRIVATE_INFO* privt, const uint8_t* bytes, uint32_t length,
                          uint32_t kind) {
  if (privt == nullptr) return IVS_ERR_NULL;
  privt->type = 0;
  privt->length = 0;
  memset(privt->info, 0, sizeof(privt->info));
  if (bytes == nullptr || length == 0) return IVS_OK;
  // b[1]..b[5], each 0 where the extension is shorter.
  uint8_t b[6] = {};
  for (uint32_t i = 0; i < length && i < 6; ++i) b[i] = bytes[i];
  uint8_t* info = privt->info;
  // Bytes not listed stay 0 from the clearing above: type 8 has length 8 but lists six values.
  const auto set = [&](uint8_t type, uint8_t len, std::initializer_list<uint8_t> values) {
    privt->type = type;
    privt->length = len;
    uint32_t at = 0;
    for (uint8_t v : values) info[at++] = v;
  };
  switch (b[0]) {
    case 0xDB:
    case 0xDD:
    case 0xDE:
      if (length > 3) set(1, 4, {b[1], b[2], b[3], 0});
      break;
    case 0xDC:
      // The same first byte means different types: kind 1 comes from the target parser, kind 3
      // from the rule parser.
      if (kind == 1 && length > 4) set(2, 6, {b[1], b[2], b[3], 0, b[4], b[5]});
      if (kind == 3 && length > 3) set(6, 4, {b[1], b[2], b[3], b[4]});
      break;
    case 0xDF:
      if (length > 5) set(8, 8, {b[1], b[2], b[3], 0, b[4], 0});
      break;
    case 0xE7:
      // Each pair is swapped, so on a little-endian machine it reads as a 16-bit number, as type 4
      // is stored from the stream: 01 2C becomes 2C 01, or 300.
      if (length > 4) set(4, 4, {b[2], b[1], b[4], b[3]});
      break;
    case 0xE8:
      if (length > 5) set(3, 8, {b[1], b[2], b[3], b[4], b[5], 0});
      break;
    case 0xEB:
      set(5, 0, {});
      break;
    case 0xEC:
      if (length > 5) {
        set(9, 16, {b[1], b[2], b[3], 0, static_cast<uint8_t>(b[5] & 0x0F)});
        // The high nibble of b5 as decimal digits after b4's point.
        float value = b[4];
        // With b4 = 36 and b5 = 0x72 the high nibble 7 gives 36.7, and the low nibble 2 has gone
        // to byte 4.
        for (uint32_t d = b[5] >> 4;; d /= 10) {
          value += static_cast<float>(d % 10) / 10.0f;
          if (d <= 9) break;
        }
        PutFloat(info + 12, value);
      }
      break;
    default:
      break;
  }
  return IVS_OK;
}

void target_change_blob(const ZQI_IVS_MULT_OBJECT* target, ZQI_IVS_BLOB* blob) {
  if (target == nullptr || blob == nullptr) return;
  // Leaves box[4] at 0, since a target has only four box values.
  memset(blob, 0, sizeof(*blob));
  blob->id = target->target.id;
  blob->value = target->target.kind;
  blob->value16 = target->target.flag;
  blob->shape.kind = IVS_BLOB_BOX;
  blob->shape.u.box[0] = target->target.rect.x;
  blob->shape.u.box[1] = target->target.rect.y;
  blob->shape.u.box[2] = target->target.rect.width;
  blob->shape.u.box[3] = target->target.rect.height;
  blob->privt = target->privt;
}

int32_t IVS_MULT_META_DATA_sys_parse(ZQI_IVS_MULT_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (BadHeader(header, input)) return IVS_ERR_NULL;
  // MarkerVersion loads 4 bytes, so shorter data must leave first.
  if (input->length < 4) return 0;
  auto* out = static_cast<ZQI_IVS_MULT_OBJECT*>(header->records);
  const int64_t marker = MarkerVersion(input);
  // Only 0x3000 is read as the multi layout. Later versions return 0, and lower ones or unmarked
  // data go through the common parser.
  if (marker == kMultiVersion) {
    return MultiRecords(
        header, input, false, true,
        [](const MultiList& l) { return l.count > IVS_MAX_MULT_TARGETS ? 0u : l.count; },
        [&](ZQI_IVS_BITSTREAM* r, uint32_t i, uint32_t ext_count) {
          return get_multi_target_bits(r, &out[i], ext_count, kMultiVersion);
        });
  }
  if (marker > 0x2FFF) return 0;
  // An older layout through the common meta parser; the extension bytes
  // become private information.
  ZQI_IVS_OBJECT targets[IVS_MAX_MULT_TARGETS];
  ZQI_IVS_COM_META_DATA meta{0, 0, targets};
  const int32_t result = IVS_META_DATA_sys_parse_com(&meta, input);
  // Keeps the loop inside the local array: a larger count becomes 0. The header is filled even
  // when the parser failed, and its result is passed on.
  const uint32_t count = meta.count <= IVS_MAX_MULT_TARGETS ? meta.count : 0;
  header->version = meta.version;
  header->count = count;
  header->third_word = 0;
  for (uint32_t i = 0; i < count; ++i) {
    out[i].target = targets[i];
    chance_privt_data(&out[i].privt, targets[i].ext, sizeof(targets[i].ext), 1);
  }
  return result;
}

int32_t IVS_MULT_RULE_DATA_sys_parse(ZQI_IVS_MULT_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (BadHeader(header, input)) return IVS_ERR_NULL;
  if (input->length < 4) return 0;
  auto* out = static_cast<ZQI_IVS_MULT_RULE*>(header->records);
  const int64_t marker = MarkerVersion(input);
  if (marker == kMultiVersion) {
    // A rule with refused private information still counts: the list goes on.
    return MultiRecords(
        header, input, true, false,
        [](const MultiList& l) {
          // The result is the second count whenever it is within the limit, otherwise 0: counts of
          // 4 and 6 give 6.
          const uint32_t count = l.count > IVS_MAX_MULT_RULES ? 0u : l.count;
          if (l.second_count == count) return count;
          return l.second_count > IVS_MAX_MULT_RULES ? 0u : l.second_count;
        },
        [&](ZQI_IVS_BITSTREAM* r, uint32_t i, uint32_t ext_count) {
          return get_multi_rule_bits(r, &out[i], ext_count, kMultiVersion);
        });
  }
  if (marker >= kMultiVersion) return 0;
  ZQI_IVS_RULE rules[IVS_MAX_MULT_RULES];
  ZQI_IVS_COM_RULE_LIST list{0, 0, rules};
  const int32_t result = IVS_RULE_DATA_sys_parse_com(&list, input);
  const uint32_t count = list.count <= IVS_MAX_MULT_RULES ? list.count : 0;
  header->version = list.version;
  header->count = count;
  header->third_word = 0;
  for (uint32_t i = 0; i < count; ++i) {
    out[i].rule = rules[i];
    // For rules the color bytes serve as the extension, read as kind 3.
    chance_privt_data(&out[i].privt, rules[i].color, sizeof(rules[i].color), 3);
  }
  return result;
}

int32_t IVS_MULT_ALERT_DATA_sys_parse(ZQI_IVS_MULT_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (BadHeader(header, input)) return IVS_ERR_NULL;
  if (input->length < 4) return 0;
  auto* out = static_cast<ZQI_IVS_MULT_EVENT*>(header->records);
  const int64_t marker = MarkerVersion(input);
  if (marker == kMultiVersion) {
    // The second count is the one that holds.
    return MultiRecords(
        header, input, true, true,
        [](const MultiList& l) {
          return l.second_count > IVS_MAX_MULT_EVENTS ? 0u : l.second_count;
        },
        [&](ZQI_IVS_BITSTREAM* r, uint32_t i, uint32_t) {
          // Unlike targets and rules, events take no extension count, so the one from the list
          // head is not used.
          return get_multi_alert_bits(r, &out[i], kMultiVersion);
        });
  }
  if (marker >= kMultiVersion) return 0;
  // One event of the old layout.
  ZQI_IVS_EVENT event{};
  const int32_t result = IVS_EVENT_DATA_sys_parse(&event, input);
  header->version = 0x10000;
  header->third_word = 0;
  // A failed parse reports 0 events and leaves the first record untouched.
  header->count = result == IVS_OK ? 1 : 0;
  if (result == IVS_OK) {
    // The old event has no private information, so clearing leaves type 0 and length 0.
    memset(&out[0], 0, sizeof(out[0]));
    out[0].present = 1;
    out[0].field3 = event.top_bits;
    out[0].rule = event.rule;
    out[0].object = event.object;
  }
  return result;
}

int32_t IVS_META_BLOB_DATA_sys_parse(ZQI_IVS_MULT_HEADER* header, ZQI_IVS_SYS_PROC_PARAM* input) {
  if (BadHeader(header, input)) return IVS_ERR_NULL;
  if (input->length < 4) return 0;
  auto* out = static_cast<ZQI_IVS_BLOB*>(header->records);
  const int64_t marker = MarkerVersion(input);
  // Versions 0x3100 and 0x3101 hold blobs. Anything lower is first read as targets and then
  // converted.
  if (marker >= kBlobVersion) {
    if (marker > 0x3101) return 0;
    return MultiRecords(
        header, input, false, true,
        [](const MultiList& l) { return l.count > IVS_MAX_MULT_TARGETS ? 0u : l.count; },
        [&](ZQI_IVS_BITSTREAM* r, uint32_t i, uint32_t) {
          // The marker itself is passed on because the two blob versions send the id differently.
          return get_multi_target_blob_bits(r, &out[i], static_cast<uint32_t>(marker));
        });
  }
  ZQI_IVS_MULT_OBJECT targets[IVS_MAX_MULT_TARGETS];
  // The zeros matter when the target parser returns early, as for 0x3001 to 0x30FF: the caller's
  // header then gets a count of 0.
  ZQI_IVS_MULT_HEADER multi{0, 0, 0, targets};
  const int32_t result = IVS_MULT_META_DATA_sys_parse(&multi, input);
  const uint32_t count = multi.count <= IVS_MAX_MULT_TARGETS ? multi.count : 0;
  header->version = multi.version;
  header->count = count;
  header->third_word = multi.third_word;
  // Runs after the target parser has filled the private information, which is copied along with
  // each box.
  for (uint32_t i = 0; i < count; ++i) target_change_blob(&targets[i], &out[i]);
  return result;
}

}  // extern "C"
