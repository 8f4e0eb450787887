/*
 * Turns the bits of intelligent-video blocks into targets, rules, event objects and event entries.
 * A start function places the reader on the data, and the record readers then consume fields
 * strictly in stream order, with the version word deciding which fields exist. They share the
 * reader's state: ReadTarget scales by the width and height that ReadDivisors stored, so the
 * divisors must be read first. The record readers report no failure; a cut-off field reads as 0
 * and marks the reader, which the caller tests at the end with Finish or FinishCom.
 */
#include "ivs_fields.h"

#include <string.h>

namespace qv::ivs {

// FF FF 04 00 gives version 0x400 with the reader on byte 4. The result is reset first, so a false
// return leaves no marker and version 0.
bool StartOld(const ZQI_IVS_SYS_PROC_PARAM* input, ZQI_IVS_BITSTREAM* r, OldStart* start) {
  *start = OldStart{};
  if (input->length < 4) return false;
  if (Be16(input->data) == kMarker) {
    if (input->length - 4 < 4) return false;
    start->marker = true;
    start->version = Be16(input->data + 2);
    StartAt(input, 4, r);
  } else {
    StartAt(input, 0, r);
  }
  return true;
}

// The buffer size shrinks by the same skip as the length, so the padding test still holds: length
// 10, buffer 14 and skip 4 become 6 and 10. A skip past the data gives length 0.
void StartAt(const ZQI_IVS_SYS_PROC_PARAM* input, uint32_t skip, ZQI_IVS_BITSTREAM* r) {
  const uint32_t length = input->length > skip ? input->length - skip : 0;
  const uint32_t buffer = input->buffer_size > skip ? input->buffer_size - skip : 0;
  IVS_SYS_InitBitstream(r, input->data + (input->length > skip ? skip : input->length), length,
                        buffer);
}

void ReadRect(ZQI_IVS_BITSTREAM* r, ZQI_IVS_RECT* rect) {
  rect->x = Norm15(GetBits(r, 16));
  rect->y = Norm15(GetBits(r, 16));
  rect->width = Norm15(GetBits(r, 16));
  rect->height = Norm15(GetBits(r, 16));
}

void ReadPolygon(ZQI_IVS_BITSTREAM* r, ZQI_IVS_POLYGON* polygon, uint32_t count) {
  // An oversized count is dropped whole, not clipped, and the reader does not move past its
  // points.
  if (count > IVS_MAX_POLYGON_POINTS) count = 0;
  polygon->point_count = count;
  for (uint32_t i = 0; i < count; ++i) {
    polygon->points[i].x = Norm15(GetBits(r, 16));
    polygon->points[i].y = Norm15(GetBits(r, 16));
  }
}

// The low six bits, 1 to 32, choose bit 0 to 31, and the top two do not matter: 0x88 gives shift
// 0x87, so 0x80. Low bits of 0 or above 32 give 0.
uint32_t RuleTypeBit(uint32_t b) {
  const uint32_t shift = (b - 1) & 0xFF;
  if (b == 0 || (shift & 0x20) != 0) return 0;
  return 1u << (shift % 32);
}

void ReadRuleParam(ZQI_IVS_BITSTREAM* r, ZQI_IVS_RULE_PARAM* param, uint32_t type_bit,
                   uint32_t count, uint32_t version) {
  uint32_t p[8] = {};
  // All parameters are read before the type is looked at, so an unknown type still leaves the
  // reader in the right place. The count may be at most 8.
  for (uint32_t i = 0; i < count; ++i) p[i] = GetBits(r, 16) & 0x7FFF;
  const auto norm = [](uint32_t v) { return static_cast<float>(v / 32767.0); };
  ZQI_IVS_RULE_WORD* w = param->word;
  switch (type_bit) {
    case 1:
    case 8:
    case 16:
    case 32:
    case 64:
    case 0x400:
    case 0x1000:
    case 0x2000:
    case 0x20000000:
    case 0x40000000:
    case 0x80000000:
      w[0].u = p[0];
      break;
    case 0x80:
      w[0].f = norm(p[0]);
      // Only 0x0202 fills word 1; in other versions the second parameter goes to word 2.
      if (version == 0x0202) {
        w[1].u = p[1];
        w[2].u = p[2];
      } else {
        w[2].u = p[1];
      }
      break;
    case 0x100:
      w[0].f = norm(p[0]);
      w[1].u = p[1];
      break;
    case 0x200:
      for (int i = 0; i < 4; ++i) w[i].f = norm(p[i]);
      break;
    case 0x4000:
      w[0].u = p[0];
      if (version == 0x0202) w[1].u = p[1];
      break;
    case 0x20000:
      w[1].u = p[0];
      w[2].u = p[1];
      break;
    default:
      break;
  }
}

void ReadTarget(ZQI_IVS_BITSTREAM* r, ZQI_IVS_OBJECT* target, uint32_t ext_count,
                uint32_t version) {
  if (ext_count > 0) {
    target->flag = static_cast<uint8_t>(GetBits(r, 8) >> 7);
    SkipBytes(r, ext_count - 1);
  }
  target->kind = static_cast<uint8_t>(GetBits(r, 4));
  if (version < 0x400) {
    target->id = GetBits(r, 15);
  } else {
    const uint32_t top = GetBits(r, 8);
    // The upper byte lands in bits 24 to 31 and the lower part in bits 0 to 14: 0x12 and 0x345
    // give 0x12000345.
    target->id = top << 24 | GetBits(r, 15);
  }
  const uint32_t w = r->width;
  const uint32_t h = r->height;
  // With a zero divisor the stream is taken to hold one code instead of four, and rect is not
  // written.
  const uint32_t e1 = UnsignedGolomb(r);
  if (w != 0 && h != 0) {
    const uint32_t e2 = UnsignedGolomb(r);
    const uint32_t e3 = UnsignedGolomb(r);
    const uint32_t e4 = UnsignedGolomb(r);
    target->rect.x = static_cast<float>(e1) / static_cast<float>(w);
    target->rect.y = static_cast<float>(e2) / static_cast<float>(h);
    target->rect.width = static_cast<float>(e3) / static_cast<float>(w);
    target->rect.height = static_cast<float>(e4) / static_cast<float>(h);
  }
  if (version == 0x2325) {
    for (int i = 0; i < 6; ++i) target->ext[i] = static_cast<uint8_t>(GetBits(r, 8));
  } else if (version == 0x2324) {
    for (int i = 0; i < 4; ++i) target->ext[i] = static_cast<uint8_t>(GetBits(r, 8));
  } else if (version == 0) {
    // Old trajectory points: skipped.
    uint32_t n = GetBits(r, 5);
    if (n > 10) n = 1;
    GetBits(r, 13);
    GetBits(r, 13);
    // The first point is the two 13-bit fields; each further one is two codes, so n = 3 reads 4.
    if (w != 0 && h != 0 && n > 1) {
      for (uint32_t i = 0; i < 2 * (n - 1); ++i) UnsignedGolomb(r);
    }
    UnsignedGolomb(r);
    if (w != 0 && h != 0) {
      for (int i = 0; i < 3; ++i) UnsignedGolomb(r);
    }
  }
  // Golomb codes vary in length, so the next record is found by aligning.
  AlignToByte(r);
}

// The first two bytes of a rule (type bit and top bits; point and parameter
// counts) and its parameters; returns the point count.
template <typename Rule>
uint32_t ReadRuleHead(ZQI_IVS_BITSTREAM* r, Rule* rule, uint32_t version) {
  const uint32_t b = GetBits(r, 8);
  rule->top_bits = static_cast<uint8_t>(b >> 6);
  rule->type_bit = RuleTypeBit(b);
  const uint32_t c = GetBits(r, 8);
  ReadRuleParam(r, &rule->param, rule->type_bit, c & 7, version);
  // The high five bits count points and the low three parameters: 35 means 4 points and 3
  // parameters. From 88 on the count would be 11 or more.
  return c > 87 ? 0 : c >> 3;
}

void ReadRule(ZQI_IVS_BITSTREAM* r, ZQI_IVS_RULE* rule, uint32_t ext_count, uint32_t version) {
  const uint32_t points = ReadRuleHead(r, rule, version);
  rule->rule_byte = static_cast<uint8_t>(GetBits(r, 8));
  ReadPolygon(r, &rule->polygon, points);
  SkipBytes(r, ext_count);
}

void ReadRuleInfo(ZQI_IVS_BITSTREAM* r, ZQI_IVS_RULE_INFO* info, uint32_t version) {
  const uint32_t points = ReadRuleHead(r, info, version);
  ReadPolygon(r, &info->polygon, points);
  // Here the rule byte follows the polygon, while in ReadRule it comes before.
  info->rule_byte = static_cast<uint8_t>(GetBits(r, 8));
  if (version > 0x400) {
    for (int i = 0; i < 6; ++i) info->ext[i] = static_cast<uint8_t>(GetBits(r, 8));
  } else if (version == 0) {
    for (int i = 0; i < 4; ++i) GetBits(r, 16);
  }
}

void ReadEventObject(ZQI_IVS_BITSTREAM* r, ZQI_IVS_EVENT_OBJECT* object, uint32_t version) {
  if (version < 0x400) {
    object->id = GetBits(r, 16) & 0x7FFF;
  } else {
    const uint32_t top = GetBits(r, 8);
    object->id = top << 24 | (GetBits(r, 16) & 0x7FFF);
  }
  object->value = static_cast<uint8_t>(GetBits(r, 8));
  ReadRect(r, &object->rect);
}

void ReadEventEntry(ZQI_IVS_BITSTREAM* r, ZQI_IVS_EVENT_ENTRY* entry, uint32_t ext_count,
                    bool marked) {
  entry->first_byte = static_cast<uint8_t>(GetBits(r, 8));
  const uint32_t high = GetBits(r, 16);
  entry->event_type = high << 16 | GetBits(r, 16);
  SkipBytes(r, ext_count);
  const auto further_norms = [&] {
    for (int i = 0; i < 3; ++i) entry->further[i].f = Norm15(GetBits(r, 16));
  };
  switch (entry->event_type) {
    case 0x80:
      if (marked) {
        entry->value.f = Norm15(GetBits(r, 16));
        further_norms();
      }
      break;
    case 0x100:
      entry->value.f = Norm15(GetBits(r, 16));
      break;
    case 0x200: {
      const uint32_t a = GetBits(r, 16);
      // The stream sends the further value ahead of the main one.
      entry->further[0].u = a << 16 | GetBits(r, 16);
      const uint32_t b = GetBits(r, 16);
      entry->value.u = b << 16 | GetBits(r, 16);
      break;
    }
    case 0x400:
      entry->value.f = Norm15(GetBits(r, 16));
      if (marked) further_norms();
      break;
    case 0x100000:
      entry->value.f = static_cast<float>(GetBits(r, 16) & 0x7FFF);
      break;
    case 0x10000000:
      entry->value.u = GetBits(r, 8);
      break;
    default:
      break;
  }
}

void ReadMetaTargets(ZQI_IVS_BITSTREAM* r, ZQI_IVS_OBJECT* targets, uint32_t count,
                     uint32_t version) {
  const uint32_t f = GetBits(r, 8);
  // F = 0x25 skips 2 bytes and gives each target 5 extension bytes; the divisors come after the
  // skip.
  SkipBytes(r, (f >> 4) & 7);
  const uint32_t ext_count = f & 0x0F;
  ReadDivisors(r);
  for (uint32_t i = 0; i < count; ++i) {
    memset(&targets[i], 0, sizeof(targets[i]));
    ReadTarget(r, &targets[i], ext_count, version);
  }
}

}  // namespace qv::ivs
