// Intelligent-traffic parsers: traffic targets, incident information, lane
// statistics and lane rules.
#include <string.h>

#include "its_sys_parse.h"
#include "ivs_bitstream.h"
#include "ivs_sys_parse.h"

namespace qv::ivs {
namespace {

// Bounds both the count check in ITS_TARGET_LIST_sys_parse_com and the local array that
// ITS_MULT_TARGET_LIST_sys_parse_com hands to it, so the two uses must keep the same value.
constexpr uint32_t kMaxTargetsCom = ITS_MAX_TARGETS_COM;

// The reader over the block from byte `start` on, counting every bit asked
// for, so that the parser can tell how many bytes its layout needed; fields
// past the block read as 0 and nothing past it is loaded.
class Fields {
 public:
  // A start past the block is clamped to its end for the reader, while start_ keeps the value
  // asked for, so Finish still fails.
  Fields(const ZQI_ITS_SYS_PROC_PARAM* input, uint32_t start)
      : start_(start), length_(input->length) {
    const uint32_t at = start < length_ ? start : length_;
    ITS_SYS_InitBitstream(&reader_, input->data + at, length_ - at);
  }

  // The bits are counted even when GetBits returns 0 because too few are left, so one short read
  // makes Finish fail. Such a read takes nothing, and a later, shorter field may still get the
  // leftover bits.
  uint32_t Get(uint32_t n) {
    bits_ += n;
    return GetBits(&reader_, n);
  }
  float Norm() { return static_cast<float>(Get(16) / 65535.0); }
  // GetBits does not move for more than 32 bits, so a long skip goes in pieces: 28 bits are taken
  // as 16 and 12.
  void Skip(uint32_t n) {
    for (; n >= 16; n -= 16) Get(16);
    if (n > 0) Get(n);
  }
  // Every parser ends here: more bytes needed than the block holds fail.
  int32_t Finish() const { return start_ + (bits_ + 7) / 8 <= length_ ? ITS_OK : ITS_ERR_DATA; }

 private:
  ZQI_ITS_BITSTREAM reader_;
  // The 64-bit width keeps the sum in Finish from wrapping.
  uint64_t start_;
  uint64_t bits_ = 0;
  uint32_t length_;
};

// Must pass before the data are touched. A zero check field counts only where need_check is set,
// and gives the same ITS_ERR_NULL as a null pointer.
bool BadInput(const ZQI_ITS_SYS_PROC_PARAM* input, bool need_check) {
  return input == nullptr || input->data == nullptr || (need_check && input->check == 0);
}

// The length is tested before the bytes are loaded. A match proves at least 4 bytes, so callers
// can take 4 off the length without wrapping.
bool HasMarker2424(const ZQI_ITS_SYS_PROC_PARAM* input) {
  const uint8_t* d = input->data;
  return input->length >= 4 && d[0] == 0xFF && d[1] == 0xFF && d[2] == 0x24 && d[3] == 0x24;
}

uint32_t Be24(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]); }

// A target takes 104 bits, 48 more with the extension bytes, then the skipped nibbles. An odd
// nibble count makes the next target start in mid-byte. Nothing is reported here: the caller
// learns of a short block from Finish.
void ReadTarget(Fields* f, ZQI_ITS_TARGET* t, uint32_t ext_nibbles, bool ext_bytes) {
  memset(t, 0, sizeof(*t));
  t->flag = static_cast<uint8_t>(f->Get(1));
  // Read in its own statement because the operands of | have no fixed order, and the upper 15 bits
  // of the id come first in the stream.
  const uint32_t high = f->Get(15);
  t->id = high << 16 | f->Get(16);
  t->kind = static_cast<uint8_t>(f->Get(8));
  t->rect.x = f->Norm();
  t->rect.y = f->Norm();
  t->rect.width = f->Norm();
  t->rect.height = f->Norm();
  if (ext_bytes) {
    for (int i = 0; i < 6; ++i) t->ext[i] = static_cast<uint8_t>(f->Get(8));
  }
  f->Skip(4 * ext_nibbles);
}

// A lane takes 304 bits (38 bytes) plus its nibbles. Each line consumes the next bits, so the
// assignments cannot be sorted by field number. The caller clears the record.
void ReadLane(Fields* f, ZQI_ITS_TPS_LANE* lane, uint32_t ext_nibbles) {
  // The stream's order differs from the record's.
  lane->field1 = f->Get(4);
  lane->field2 = f->Get(1);
  lane->field3 = f->Get(3);
  lane->field5 = f->Get(8);
  lane->field4 = f->Get(16);
  lane->field6 = f->Get(16);
  lane->field7 = f->Get(16);
  lane->field8 = f->Norm();
  lane->field13 = f->Get(16);
  lane->field14 = f->Norm();
  lane->field15 = f->Norm();
  lane->field9 = f->Norm();
  lane->field10 = f->Norm();
  lane->field11 = f->Norm();
  lane->field12 = f->Norm();
  lane->field16 = f->Norm();
  lane->field17 = f->Get(8);
  lane->field18 = f->Get(16);
  lane->field19 = f->Get(16);
  lane->field20 = f->Get(16);
  lane->field21 = f->Get(16);
  lane->field22 = f->Get(16);
  lane->field23 = f->Get(8);
  f->Skip(4 * ext_nibbles);
}

// False for a point count outside 4 to 10.
bool ReadLaneRule(Fields* f, ZQI_ITS_TPS_RULE* rule, uint32_t ext_nibbles) {
  // Clearing first leaves point_count at 0 in a rule refused below, and the points past the count
  // at 0.
  memset(rule, 0, sizeof(*rule));
  rule->field1 = static_cast<uint8_t>(f->Get(4));
  rule->flag1 = static_cast<uint8_t>(f->Get(1));
  rule->flag2 = static_cast<uint8_t>(f->Get(1));
  rule->flag3 = static_cast<uint8_t>(f->Get(1));
  rule->value = f->Get(16);
  rule->bit1 = f->Get(1);
  rule->bits2 = f->Get(2);
  for (float& v : rule->norm) v = f->Norm();
  const uint32_t points = f->Get(6);
  // Six bits can hold up to 63, so the count is checked before it is stored or used as an index. A
  // count cut off by the end of the block reads as 0 and is refused too.
  if (points < 4 || points > 10) return false;
  rule->point_count = points;
  for (uint32_t i = 0; i < points; ++i) {
    rule->points[i].x = f->Norm();
    rule->points[i].y = f->Norm();
  }
  f->Skip(4 * ext_nibbles);
  return true;
}

// Lanes start at byte 4 in both layouts: without a marker bytes 1 to 3 are passed over, with one
// the block already begins after the marker. The caller must have checked count against the room
// in lanes.
int32_t ReadLanes(const ZQI_ITS_SYS_PROC_PARAM* input, uint32_t count, uint32_t ext_nibbles,
                  ZQI_ITS_TPS_LANE* lanes) {
  Fields f(input, 4);
  for (uint32_t i = 0; i < count; ++i) {
    memset(&lanes[i], 0, sizeof(lanes[i]));
    ReadLane(&f, &lanes[i], ext_nibbles);
  }
  return f.Finish();
}

// Rules start at byte 1 without a marker and at byte 4 of the block with one. A refused rule ends
// the list, and the rules before it stay written.
int32_t ReadLaneRules(const ZQI_ITS_SYS_PROC_PARAM* input, uint32_t start, uint32_t count,
                      uint32_t ext_nibbles, ZQI_ITS_TPS_RULE* rules) {
  Fields f(input, start);
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadLaneRule(&f, &rules[i], ext_nibbles)) return ITS_ERR_DATA;
  }
  return f.Finish();
}

// The counts and extension sizes of the lane statistics and lane rules
// without a marker: byte 0 holds both.
bool NibbleCount(const ZQI_ITS_SYS_PROC_PARAM* input, uint32_t* count, uint32_t* ext) {
  // Values below 0x90 limit the count to 8. Bit 3 is ignored: 0x52 gives 5 records with 2
  // extension nibbles each.
  if (input->length < 1 || input->data[0] >= 0x90) return false;
  *count = input->data[0] >> 4;
  *ext = input->data[0] & 7;
  return true;
}

}  // namespace
}  // namespace qv::ivs

using namespace qv::ivs;  // NOLINT: the file's own helpers

extern "C" {

// The check field is not tested here, and the 25-byte minimum takes the place of Finish.
int32_t ITS_AID_INFO_sys_parse(ZQI_ITS_AID_INFO* info, ZQI_ITS_SYS_PROC_PARAM* input) {
  if (info == nullptr || BadInput(input, false)) return ITS_ERR_NULL;
  if (input->length < 25) return ITS_ERR_DATA;
  Fields f(input, 0);
  info->flag1 = static_cast<uint8_t>(f.Get(1));
  info->field2 = static_cast<uint8_t>(f.Get(2));
  // The bit is dropped but must be read, since it completes the first byte: 1 + 2 + 1 + 3 + 1
  // bits.
  f.Get(1);
  info->field3 = static_cast<uint8_t>(f.Get(3));
  info->flag4 = static_cast<uint8_t>(f.Get(1));
  info->field5 = f.Get(8);
  for (float& v : info->norm1) v = f.Norm();
  f.Get(8);
  info->value = f.Get(16);
  for (float& v : info->norm2) v = f.Norm();
  return ITS_OK;
}

int32_t ITS_TARGET_LIST_sys_parse(ZQI_ITS_TARGET_LIST* list, ZQI_ITS_SYS_PROC_PARAM* input) {
  if (list == nullptr || BadInput(input, true)) return ITS_ERR_NULL;
  if (input->length < 2) return ITS_ERR_DATA;
  // For example, 0x30 0x02 means 2 targets with 3 nibbles each: 2 * (104 + 12) = 232 bits or 29
  // bytes, so the block needs 31.
  const uint32_t ext = (input->data[0] >> 4) & 7;
  const uint32_t count = input->data[1];
  if (count > ITS_MAX_TARGETS) return ITS_ERR_DATA;
  list->count = count;
  // An empty list still needs 6 bytes, which Finish would not ask for.
  if (count == 0) return input->length >= 6 ? ITS_OK : ITS_ERR_DATA;
  Fields f(input, 2);
  for (uint32_t i = 0; i < count; ++i) ReadTarget(&f, &list->targets[i], ext, false);
  return f.Finish();
}

int32_t ITS_TARGET_LIST_sys_parse_com(ZQI_ITS_TARGET_LIST_COM* list,
                                      ZQI_ITS_SYS_PROC_PARAM* input) {
  if (list == nullptr || list->targets == nullptr || BadInput(input, true)) return ITS_ERR_NULL;
  // A copy, so that stepping over the marker leaves the caller's parameters as they were.
  ZQI_ITS_SYS_PROC_PARAM block = *input;
  uint32_t version = 0;
  if (block.length >= 4 && block.data[0] == 0xFF && block.data[1] == 0xFF) {
    const uint32_t v = static_cast<uint32_t>(block.data[2] << 8 | block.data[3]);
    if (v == 0x2424 || v == 0x2425) {
      version = v;
      block.data += 4;
      block.length -= 4;
    }
  }
  if (block.length < 1) return ITS_ERR_DATA;
  const uint32_t ext = (block.data[0] >> 4) & 7;
  const uint32_t format = block.data[0] & 0x0F;
  uint32_t count = 0;
  uint32_t start = 0;
  // The marker and the low nibble of the first byte must agree: a marker goes with format 1 and a
  // 24-bit count, no marker with format 0 and a one-byte count.
  if (version != 0 && format == 1) {
    if (block.length < 4) return ITS_ERR_DATA;
    count = Be24(block.data + 1);
    if (count > kMaxTargetsCom) return ITS_ERR_DATA;
    start = 4;
  } else if (version == 0 && format == 0) {
    if (block.length < 2) return ITS_ERR_DATA;
    count = block.data[1];
    if (count > ITS_MAX_TARGETS) return ITS_ERR_DATA;
    start = 2;
  } else {
    // No count in the data: nothing to read, and a count the caller left
    // in the output cannot be trusted to match them.
    return list->count == 0 ? ITS_OK : ITS_ERR_DATA;
  }
  list->count = count;
  Fields f(&block, start);
  // Only 0x2425 carries the six extension bytes; otherwise ReadTarget leaves them 0.
  for (uint32_t i = 0; i < count; ++i) ReadTarget(&f, &list->targets[i], ext, version == 0x2425);
  return f.Finish();
}

int32_t ITS_MULT_TARGET_LIST_sys_parse_com(ZQI_IVS_MULT_HEADER* header,
                                           ZQI_ITS_SYS_PROC_PARAM* input) {
  if (header == nullptr || header->records == nullptr || BadInput(input, true)) {
    return ITS_ERR_NULL;
  }
  ZQI_ITS_TARGET targets[kMaxTargetsCom];
  // The count starts at 0, so data without a count pass as an empty list and an early failure
  // converts nothing.
  ZQI_ITS_TARGET_LIST_COM list{0, targets};
  const int32_t result = ITS_TARGET_LIST_sys_parse_com(&list, input);
  const uint32_t count = list.count <= kMaxTargetsCom ? list.count : 0;
  header->version = 0x10000;
  header->count = count;
  header->third_word = 0;
  auto* out = static_cast<ZQI_IVS_MULT_OBJECT*>(header->records);
  for (uint32_t i = 0; i < count; ++i) {
    memset(&out[i], 0, sizeof(out[i]));
    out[i].target = targets[i];
    const uint8_t* ext = targets[i].ext;
    // E0 01 02 03 04 05 becomes 01 02 03 00 04 00; the sixth byte is not carried over.
    if (ext[0] == 0xE0) {
      out[i].privt.type = 7;
      out[i].privt.length = 8;
      const uint8_t info[6] = {ext[1], ext[2], ext[3], 0, ext[4], 0};
      memcpy(out[i].privt.info, info, sizeof(info));
    }
  }
  return result;
}

int32_t ITS_TPS_INFO_sys_parse(ZQI_ITS_TPS_INFO* list, ZQI_ITS_SYS_PROC_PARAM* input) {
  if (list == nullptr || BadInput(input, true)) return ITS_ERR_NULL;
  uint32_t count = 0;
  uint32_t ext = 0;
  if (!NibbleCount(input, &count, &ext)) return ITS_ERR_DATA;
  list->count = count;
  return ReadLanes(input, count, ext, list->lanes);
}

int32_t ITS_TPS_INFO_sys_parse_com(ZQI_ITS_TPS_INFO_COM* list, ZQI_ITS_SYS_PROC_PARAM* input) {
  if (list == nullptr || list->lanes == nullptr || BadInput(input, true)) return ITS_ERR_NULL;
  if (!HasMarker2424(input)) {
    uint32_t count = 0;
    uint32_t ext = 0;
    if (!NibbleCount(input, &count, &ext)) return ITS_ERR_DATA;
    list->count = count;
    return ReadLanes(input, count, ext, list->lanes);
  }
  ZQI_ITS_SYS_PROC_PARAM block = *input;
  block.data += 4;
  block.length -= 4;
  if (block.length < 4) return ITS_ERR_DATA;
  const uint32_t count = Be24(block.data);
  if (count > ITS_MAX_LANES_COM) return ITS_ERR_DATA;
  list->count = count;
  // With 00 00 02 01 after the marker there are 2 lanes of 304 + 4 bits, 77 bytes in all, so the
  // block needs 81.
  return ReadLanes(&block, count, block.data[3] & 7, list->lanes);
}

int32_t ITS_TPS_RULE_LIST_sys_parse(ZQI_ITS_TPS_RULE_LIST* list, ZQI_ITS_SYS_PROC_PARAM* input) {
  if (list == nullptr || BadInput(input, true)) return ITS_ERR_NULL;
  uint32_t count = 0;
  uint32_t ext = 0;
  if (!NibbleCount(input, &count, &ext)) return ITS_ERR_DATA;
  list->count = count;
  return ReadLaneRules(input, 1, count, ext, list->rules);
}

int32_t ITS_TPS_RULE_LIST_sys_parse_com(ZQI_ITS_TPS_RULE_LIST_COM* list,
                                        ZQI_ITS_SYS_PROC_PARAM* input) {
  if (list == nullptr || list->rules == nullptr || BadInput(input, true)) return ITS_ERR_NULL;
  if (!HasMarker2424(input)) {
    uint32_t count = 0;
    uint32_t ext = 0;
    if (!NibbleCount(input, &count, &ext)) return ITS_ERR_DATA;
    list->count = count;
    return ReadLaneRules(input, 1, count, ext, list->rules);
  }
  ZQI_ITS_SYS_PROC_PARAM block = *input;
  block.data += 4;
  block.length -= 4;
  if (block.length < 4) return ITS_ERR_DATA;
  const uint32_t count = Be24(block.data);
  if (count > ITS_MAX_LANE_RULES_COM) return ITS_ERR_DATA;
  list->count = count;
  // The rules begin at byte 8 of the input: 4 marker bytes, 3 count bytes and the extension byte.
  return ReadLaneRules(&block, 4, count, block.data[3] & 7, list->rules);
}

}  // extern "C"
