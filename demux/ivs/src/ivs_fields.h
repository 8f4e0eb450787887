// Field groups shared by the intelligent-video parsers: targets, rules,
// rule information, event targets, event-list entries and the old-layout
// start with its optional version marker.
#ifndef QV_DEMUX_IVS_SRC_IVS_FIELDS_H_
#define QV_DEMUX_IVS_SRC_IVS_FIELDS_H_

#include <stdint.h>

#include "ivs_bitstream.h"
#include "ivs_sys_parse.h"

namespace qv::ivs {

inline constexpr uint16_t kMarker = 0xFFFF;

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A 16-bit coordinate or ratio: the low 15 bits over 32767.
inline float Norm15(uint32_t v) { return static_cast<float>((v & 0x7FFF) / 32767.0); }

struct OldStart {
  bool marker = false;
  uint32_t version = 0;  // V: 0 without a marker
};

// Fewer than 4 data bytes, or a marker with fewer than 4 bytes after it:
// false (the parser returns 0). Otherwise the reader starts on the bytes
// after the marker, if any.
bool StartOld(const ZQI_IVS_SYS_PROC_PARAM* input, ZQI_IVS_BITSTREAM* r, OldStart* start);

// Starts the reader on the data after `skip` bytes of them.
void StartAt(const ZQI_IVS_SYS_PROC_PARAM* input, uint32_t skip, ZQI_IVS_BITSTREAM* r);

// 1 when no skip ran past the limit; the common variants also refuse a field
// that was cut off.
inline int32_t Finish(const ZQI_IVS_BITSTREAM* r) {
  return r->taken <= r->limit ? IVS_OK : IVS_ERR_OVERRUN;
}
inline int32_t FinishCom(const ZQI_IVS_BITSTREAM* r) {
  return r->taken <= r->limit && r->error == 0 ? IVS_OK : IVS_ERR_OVERRUN;
}

inline void SkipBytes(ZQI_IVS_BITSTREAM* r, uint32_t n) { SkipBits(r, n * 8); }

// W and H, the coordinate divisors.
inline void ReadDivisors(ZQI_IVS_BITSTREAM* r) {
  r->width = static_cast<uint16_t>(GetBits(r, 16) & 0x7FFF);
  r->height = static_cast<uint16_t>(GetBits(r, 16) & 0x7FFF);
}

void ReadRect(ZQI_IVS_BITSTREAM* r, ZQI_IVS_RECT* rect);
// A count of 11 or more reads no point and stores 0.
void ReadPolygon(ZQI_IVS_BITSTREAM* r, ZQI_IVS_POLYGON* polygon, uint32_t count);
// Type bit and top bits of a rule's first byte.
uint32_t RuleTypeBit(uint32_t b);
void ReadRuleParam(ZQI_IVS_BITSTREAM* r, ZQI_IVS_RULE_PARAM* param, uint32_t type_bit,
                   uint32_t count, uint32_t version);

// The records; none clears what it does not write.
void ReadTarget(ZQI_IVS_BITSTREAM* r, ZQI_IVS_OBJECT* target, uint32_t ext_count, uint32_t version);
void ReadRule(ZQI_IVS_BITSTREAM* r, ZQI_IVS_RULE* rule, uint32_t ext_count, uint32_t version);
void ReadRuleInfo(ZQI_IVS_BITSTREAM* r, ZQI_IVS_RULE_INFO* info, uint32_t version);
void ReadEventObject(ZQI_IVS_BITSTREAM* r, ZQI_IVS_EVENT_OBJECT* object, uint32_t version);
void ReadEventEntry(ZQI_IVS_BITSTREAM* r, ZQI_IVS_EVENT_ENTRY* entry, uint32_t ext_count,
                    bool marked);

// From the F byte on: skip, extension count, divisors, then `count` targets.
void ReadMetaTargets(ZQI_IVS_BITSTREAM* r, ZQI_IVS_OBJECT* targets, uint32_t count,
                     uint32_t version);

}  // namespace qv::ivs

#endif  // QV_DEMUX_IVS_SRC_IVS_FIELDS_H_
