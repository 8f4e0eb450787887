// Intelligent-traffic metadata parsers: traffic targets, incident
// information, lane statistics and lane rules that traffic cameras send as
// private data beside the video. Fields are read most significant bit first;
// 16-bit coordinates and ratios are normalised by 65535.
//
// Results: ITS_OK (1) success; ITS_ERR_NULL for null arguments, a null data
// pointer or (except for incident information) a zero check word;
// ITS_ERR_DATA for a count above its limit, a point count outside 4 to 10 or
// a block shorter than its layout needs. No byte past the block is read.
#ifndef QV_DEMUX_ITS_SYS_PARSE_H_
#define QV_DEMUX_ITS_SYS_PARSE_H_

#include <stdint.h>

#include "ivs_sys_parse.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ITS_OK 1
#define ITS_ERR_NULL ((int32_t)0x80000000u)
#define ITS_ERR_DATA ((int32_t)0x80000001u)

#define ITS_MAX_TARGETS 30
#define ITS_MAX_TARGETS_COM 160
#define ITS_MAX_LANES 8
#define ITS_MAX_LANES_COM 64
#define ITS_MAX_LANE_RULES 8
#define ITS_MAX_LANE_RULES_COM 64

typedef struct _ZQI_ITS_SYS_PROC_PARAM_ {
  const uint8_t* data;
  uint32_t length;
  uint32_t check;  // must be non-zero for the target, statistics and rule parsers
} ZQI_ITS_SYS_PROC_PARAM;

// The reading rules of the intelligent-video reader. It never loads a byte
// past `end`; the parsers check the block length against their layout.
typedef struct _ZQI_ITS_BITSTREAM_ {
  uint32_t bits_cached;
  uint32_t cache;
  const uint8_t* next;
  const uint8_t* first;
  const uint8_t* end;
} ZQI_ITS_BITSTREAM;

void ITS_SYS_InitBitstream(ZQI_ITS_BITSTREAM* reader, const uint8_t* data, uint32_t length);
uint32_t ITS_SYS_GetVLCN(ZQI_ITS_BITSTREAM* reader, uint32_t n);
int32_t ITS_SYS_GetVLCSymbol(ZQI_ITS_BITSTREAM* reader, uint32_t* info);
uint32_t ITS_SYS_read_linfo(ZQI_ITS_BITSTREAM* reader);
int32_t ITS_SYS_read_linfo_signed(ZQI_ITS_BITSTREAM* reader);

// Incident information, from a block of at least 25 bytes.
typedef struct _ZQI_ITS_AID_INFO_ {
  uint8_t flag1;    // byte 0 bit 7
  uint8_t field2;   // byte 0 bits 6-5
  uint8_t field3;   // byte 0 bits 3-1
  uint8_t flag4;    // byte 0 bit 0
  uint32_t field5;  // byte 1
  float norm1[4];   // bytes 2-9
  uint32_t value;   // bytes 11-12
  float norm2[4];   // bytes 13-20
} ZQI_ITS_AID_INFO;

// A traffic target is the intelligent-video target record: `kind` holds the
// byte field, `flag` the 1-bit flag.
typedef ZQI_IVS_OBJECT ZQI_ITS_TARGET;

typedef struct _ZQI_ITS_TARGET_LIST_ {
  uint32_t count;
  uint32_t reserved;
  ZQI_ITS_TARGET targets[ITS_MAX_TARGETS];
} ZQI_ITS_TARGET_LIST;

typedef struct _ZQI_ITS_TARGET_LIST_COM_ {
  uint32_t count;
  ZQI_ITS_TARGET* targets;  // room for 160
} ZQI_ITS_TARGET_LIST_COM;

// Statistics of one lane (92 bytes): 23 fields in record order; the stream
// carries them in another order (see the parser). Fields 8 to 12, 14 to 16
// are normalised ratios, the others integers.
typedef struct _ZQI_ITS_TPS_LANE_ {
  uint32_t field1;  // 4 bits
  uint32_t field2;  // 1 bit
  uint32_t field3;  // 3 bits
  uint32_t field4;  // 16 bits
  uint32_t field5;  // 8 bits
  uint32_t field6;  // 16 bits
  uint32_t field7;  // 16 bits
  float field8;
  float field9;
  float field10;
  float field11;
  float field12;
  uint32_t field13;  // 16 bits
  float field14;
  float field15;
  float field16;
  uint32_t field17;  // 8 bits
  uint32_t field18;  // 16 bits each, 18 to 22
  uint32_t field19;
  uint32_t field20;
  uint32_t field21;
  uint32_t field22;
  uint32_t field23;  // 8 bits
} ZQI_ITS_TPS_LANE;

typedef struct _ZQI_ITS_TPS_INFO_ {
  uint32_t count;
  ZQI_ITS_TPS_LANE lanes[ITS_MAX_LANES];
} ZQI_ITS_TPS_INFO;

typedef struct _ZQI_ITS_TPS_INFO_COM_ {
  uint32_t count;
  ZQI_ITS_TPS_LANE* lanes;  // room for 64
} ZQI_ITS_TPS_INFO_COM;

// A lane rule (132 bytes).
typedef struct _ZQI_ITS_TPS_RULE_ {
  uint8_t field1;  // 4 bits
  uint8_t flag1;
  uint8_t flag2;
  uint8_t flag3;
  uint32_t value;  // 16 bits
  uint32_t bit1;   // 1 bit
  uint32_t bits2;  // 2 bits
  float norm[8];
  uint32_t point_count;  // 4 to 10
  ZQI_IVS_POINT points[10];
} ZQI_ITS_TPS_RULE;

typedef struct _ZQI_ITS_TPS_RULE_LIST_ {
  uint32_t count;
  ZQI_ITS_TPS_RULE rules[ITS_MAX_LANE_RULES];
} ZQI_ITS_TPS_RULE_LIST;

typedef struct _ZQI_ITS_TPS_RULE_LIST_COM_ {
  uint32_t count;
  ZQI_ITS_TPS_RULE* rules;  // room for 64
} ZQI_ITS_TPS_RULE_LIST_COM;

int32_t ITS_AID_INFO_sys_parse(ZQI_ITS_AID_INFO* info, ZQI_ITS_SYS_PROC_PARAM* input);
int32_t ITS_TARGET_LIST_sys_parse(ZQI_ITS_TARGET_LIST* list, ZQI_ITS_SYS_PROC_PARAM* input);
int32_t ITS_TARGET_LIST_sys_parse_com(ZQI_ITS_TARGET_LIST_COM* list, ZQI_ITS_SYS_PROC_PARAM* input);
int32_t ITS_TPS_INFO_sys_parse(ZQI_ITS_TPS_INFO* list, ZQI_ITS_SYS_PROC_PARAM* input);
int32_t ITS_TPS_INFO_sys_parse_com(ZQI_ITS_TPS_INFO_COM* list, ZQI_ITS_SYS_PROC_PARAM* input);
int32_t ITS_TPS_RULE_LIST_sys_parse(ZQI_ITS_TPS_RULE_LIST* list, ZQI_ITS_SYS_PROC_PARAM* input);
int32_t ITS_TPS_RULE_LIST_sys_parse_com(ZQI_ITS_TPS_RULE_LIST_COM* list,
                                        ZQI_ITS_SYS_PROC_PARAM* input);
// Traffic targets as multi-targets (records: ZQI_IVS_MULT_OBJECT, room 160).
int32_t ITS_MULT_TARGET_LIST_sys_parse_com(ZQI_IVS_MULT_HEADER* header,
                                           ZQI_ITS_SYS_PROC_PARAM* input);

#ifdef __cplusplus
}
#endif

#endif  // QV_DEMUX_ITS_SYS_PARSE_H_
