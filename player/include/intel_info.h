// The private-information record: what the intelligent-data decoder builds from a stream's
// private blocks, the video display attaches to the picture it belongs to and the private-data
// renderer draws. One bit of the flags word per section; the sections that hold one entry per
// analysis channel have a channel mask each (bit 0 channel 0, bit 1 channel 1). Sections are
// fixed arrays: every count read from a stream is clamped to its array.
#ifndef QV_PLAYER_INTEL_INFO_H_
#define QV_PLAYER_INTEL_INFO_H_

#include <stdint.h>

#include "its_sys_parse.h"
#include "ivs_sys_parse.h"
#include "mp_types.h"

// Section bits of the flags word.
#define INTEL_TARGET1 0x1u
#define INTEL_ALARM 0x2u
#define INTEL_RULE_A 0x4u
#define INTEL_FACE_RULE 0x8u
#define INTEL_INCIDENT 0x10u
#define INTEL_IVS_DATA 0x20u
#define INTEL_MOTION 0x40u
#define INTEL_TPS_RULE 0x80u
#define INTEL_TPS_INFO 0x200u
#define INTEL_CODEC 0x400u
#define INTEL_POS 0x800u
#define INTEL_DEVICE 0x1000u
#define INTEL_THERMAL 0x2000u
#define INTEL_ADDITION 0x4000u
#define INTEL_FIRE 0x8000u
#define INTEL_PICTURE 0x10000u
#define INTEL_TYPE14 0x20000u
#define INTEL_TYPE260 0x40000u
#define INTEL_TARGET2 0x80000u
#define INTEL_RULE_B 0x100000u
#define INTEL_TYPE261 0x200000u
// What a type-9 block sets.
#define INTEL_TYPE9_BITS 0x5002u
// Bits that survive the end of a frame (the other kinds send and clear their own bits).
#define INTEL_KEPT_BITS (0x40u | 0x400u | 0x800u | 0x2000u | 0x10000u | 0xFFC00000u)

#define INTEL_TARGETS1 30
#define INTEL_TARGETS2 160
#define INTEL_RULES 64
#define INTEL_ALARMS 160
#define INTEL_POS_ITEMS 32
#define INTEL_POS_TEXT 64
#define INTEL_MD_ROWS 2000
#define INTEL_MD_ROW_BYTES 32
#define INTEL_LENS_ENTRIES 8

// Output kinds of the decoder (second word of its output record).
#define INTEL_KIND_RECORD 20
#define INTEL_KIND_MOTION 30
#define INTEL_KIND_CODEC 40
#define INTEL_KIND_POS 50
#define INTEL_KIND_THERMAL 60
#define INTEL_KIND_PICTURE 70
#define INTEL_KIND_FISHEYE 80
#define INTEL_KIND_LENS_ADJUST 90
#define INTEL_KIND_COMMAND 100
#define INTEL_KIND_LENS 110
#define INTEL_KIND_VISTREL 120

typedef INTEL_DEC_PARA _INTELDEC_PARA;

// A picture whose private area holds image-enhancement parameters instead of a record (a word
// of its VIDEO_DIS).
#define VIDEO_DIS_VISTREL_MARK 0x56535452u
#define VIDEO_DIS_VISTREL(dis) ((dis).nReserved36[6])

// The record of a private frame on the decoder's output pin: first word 0.
typedef struct _INTEL_OUTPUT_RECORD_ {
  uint32_t nZero;
  uint32_t nKind;
  uint32_t nTimeStamp;
  uint32_t nWidth;  // pictures
  uint32_t nHeight;
  uint32_t nReserved;
} INTEL_OUTPUT_RECORD;

typedef ZQI_IVS_BLOB VEK_TARGET_BLOB;

typedef struct _INTEL_TARGET_LIST1_ {
  uint8_t count;
  uint8_t reserved[7];
  VEK_TARGET_BLOB targets[INTEL_TARGETS1];
} INTEL_TARGET_LIST1;

typedef struct _INTEL_TARGET_LIST2_ {
  uint32_t version;
  uint32_t count;
  VEK_TARGET_BLOB targets[INTEL_TARGETS2];
} INTEL_TARGET_LIST2;

typedef struct _INTEL_RULE_LIST_A_ {
  uint32_t count;
  ZQI_IVS_MULT_RULE rules[INTEL_RULES];
} INTEL_RULE_LIST_A;

typedef struct _INTEL_RULE_LIST_B_ {
  uint32_t version;
  uint32_t count;
  ZQI_IVS_MULT_RULE rules[INTEL_RULES];
} INTEL_RULE_LIST_B;

typedef struct _INTEL_ALARM_LIST_ {
  uint32_t count;
  ZQI_IVS_MULT_EVENT alarms[INTEL_ALARMS];
} INTEL_ALARM_LIST;

typedef struct _INTEL_MOTION_ {
  uint32_t header[6];  // [4] grid width in cells, [5] rows
  uint8_t grid[INTEL_MD_ROWS][INTEL_MD_ROW_BYTES];
} INTEL_MOTION_INFO;

typedef struct _INTEL_POS_ITEM_ {
  int32_t x;
  int32_t y;
  uint32_t text_length;
  uint32_t attribute;
  uint8_t text[INTEL_POS_TEXT];
} INTEL_POS_ITEM;

// E, F, G, H are the background box in percent (x, y, width, height); C and D the size of the
// coordinate space the items are placed in.
typedef struct _INTEL_POS_INFO_ {
  uint32_t magic;  // 0x54455854 text format, 0xFFFFFFFF binary
  uint32_t value_a;
  uint32_t ref_width;   // C
  uint32_t ref_height;  // D
  uint32_t count;
  uint8_t box[4];  // E, F, G, H
  uint32_t font_width;
  uint32_t font_height;
  uint32_t scale_x;
  uint32_t scale_y;
  INTEL_POS_ITEM items[INTEL_POS_ITEMS];
} INTEL_POS_INFO;

typedef struct _INTEL_DEVICE_INFO_ {
  uint16_t kind;
  uint16_t length;  // in 8-byte units
  uint32_t values[3];
  uint8_t bytes2[2];
  uint8_t bytes6[6];
} INTEL_DEVICE_INFO;

typedef struct _INTEL_ADDITION_ {
  uint32_t length;
  uint8_t data[64];
} INTEL_ADDITION_INFO;

// A picture with its placement; the pixels stay in the decoder's buffer.
typedef struct _INTEL_PICTURE_INFO_ {
  uint32_t value;
  uint32_t kind;        // byte 2 without its top bit
  uint32_t width_pct;   // byte 5
  uint32_t height_pct;  // byte 6
  float left_pct;       // byte 3
  float top_pct;        // byte 4
  uint8_t* picture;
  uint32_t length;
  uint32_t width;  // pixels of the picture
  uint32_t height;
  uint32_t format;  // render-library pixel format (5: RGBA)
} INTEL_PICTURE_INFO;

typedef struct _INTEL_INFO_ {
  uint32_t flags;
  uint32_t mask_target1;
  uint32_t mask_rule_a;
  uint32_t mask_target2;
  uint32_t mask_rule_b;
  uint32_t mask_alarm;
  ZQI_ITS_AID_INFO incident;
  ZQI_IVS_FACE_DETECT_RULE face_rule;
  ZQI_IVS_EVENT_LIST ivs_data;
  INTEL_MOTION_INFO motion;
  ZQI_ITS_TPS_RULE_LIST tps_rules;
  ZQI_ITS_TPS_INFO tps_info;
  INTEL_POS_INFO pos;
  INTEL_DEVICE_INFO device;
  uint8_t thermal[8540];
  INTEL_ADDITION_INFO addition;
  uint8_t fire[668];
  uint8_t type9[4448];
  INTEL_PICTURE_INFO picture;
  uint8_t type14[1304];
  uint8_t type260[1460];
  // The decoder's own copy of the last codec block: only the decoder frees or writes it.
  uint8_t* codec_data;
  uint32_t codec_length;
  // The POS display settings (the stream's 16-byte command record), filled in by the video
  // display in its own copy of a POS record.
  uint8_t pos_command[16];
  uint8_t type261[3880];
  INTEL_TARGET_LIST1 target1[2];
  INTEL_RULE_LIST_A rule_a[2];
  INTEL_TARGET_LIST2 target2[2];
  INTEL_RULE_LIST_B rule_b[2];
  INTEL_ALARM_LIST alarm[2];
} _INTEL_INFO;

// The fisheye circle of a kind-80 output, in fractions of the picture.
typedef struct _INTEL_FISHEYE_PARAM_ {
  float left, right, top, bottom;
  uint32_t width, height;
} INTEL_FISHEYE_PARAM;

typedef struct _INTEL_LENS_ENTRY_ {
  uint32_t value;
  float params[4];
} INTEL_LENS_ENTRY;

// The lens-adjustment record of a kind-90 output (168 bytes).
typedef struct _INTEL_LENS_ADJUST_ {
  uint32_t header[2];
  INTEL_LENS_ENTRY entries[INTEL_LENS_ENTRIES];
} INTEL_LENS_ADJUST;

static_assert(sizeof(INTEL_TARGET_LIST1) == 4928, "target list 1 entry");
static_assert(sizeof(INTEL_TARGET_LIST2) == 26248, "target list 2 entry");
static_assert(sizeof(INTEL_RULE_LIST_A) == 14340, "rule list A entry");
static_assert(sizeof(INTEL_RULE_LIST_B) == 14344, "rule list B entry");
static_assert(sizeof(INTEL_ALARM_LIST) == 31364, "alarm list entry");
static_assert(sizeof(INTEL_POS_INFO) == 2600, "POS record");
static_assert(sizeof(INTEL_DEVICE_INFO) == 24, "device information");
static_assert(sizeof(INTEL_MOTION_INFO) == 64024, "motion record");
static_assert(sizeof(INTEL_LENS_ADJUST) == 168, "lens-adjustment record");
static_assert(sizeof(INTEL_FISHEYE_PARAM) == 24, "fisheye record");
static_assert(sizeof(INTEL_OUTPUT_RECORD) == 24, "output record");

#endif  // QV_PLAYER_INTEL_INFO_H_
