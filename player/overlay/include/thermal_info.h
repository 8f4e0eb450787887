// The thermal measurement record (`IFR_UPLOAD_INFO`) as it stands in the thermal part of the
// private-information record: rules with their measured temperatures, their alarm tables, the
// whole-picture extremes and the temperature profile of a line rule. Points are in thousandths
// of the picture; colours are ARGB1555.
#ifndef QV_PLAYER_OVERLAY_THERMAL_INFO_H_
#define QV_PLAYER_OVERLAY_THERMAL_INFO_H_

#include <stdint.h>

#include "intel_info.h"

#define IFR_RULES 21
#define IFR_RULE_POINTS 12
#define IFR_ALARMS 21
#define IFR_PAIRS 4
#define IFR_PROFILE 640

// Rule types.
#define IFR_TYPE_REGION 1
#define IFR_TYPE_LINE 2
#define IFR_TYPE_POINT 3

// Temperature units.
#define IFR_CELSIUS 0
#define IFR_FAHRENHEIT 1
#define IFR_KELVIN 2

typedef struct _IFR_POINT_ {
  int32_t x;  // thousandths
  int32_t y;
} IFR_POINT;

typedef struct _IFR_OUTCOME_INFO_ {
  uint8_t enabled;
  uint8_t id;
  uint8_t type;         // IFR_TYPE_REGION, IFR_TYPE_LINE, IFR_TYPE_POINT
  uint8_t point_count;  // at most IFR_RULE_POINTS is drawn
  float min_temperature;
  float max_temperature;
  IFR_POINT hottest;
  IFR_POINT coldest;
  IFR_POINT points[IFR_RULE_POINTS];
} IFR_OUTCOME_INFO;

typedef struct _IFR_ALARM_ENTRY_ {
  uint8_t rule_id;  // 0: empty entry
  uint8_t rule_type;
  uint8_t extreme;  // 0 maximum, 1 minimum
  uint8_t level;    // 0 or 1
} IFR_ALARM_ENTRY;

typedef struct _IFR_PAIR_ENTRY_ {
  uint8_t first_id;
  uint8_t second_id;
  uint8_t state;  // 0 or 1
  uint8_t reserved;
} IFR_PAIR_ENTRY;

typedef struct _IFR_UPLOAD_INFO_ {
  uint8_t whole_picture;  // 1 with mode 3: the whole-picture mode
  uint8_t font_scale;     // eighths
  uint8_t unit;           // IFR_CELSIUS, IFR_FAHRENHEIT, IFR_KELVIN
  uint8_t rule_count;
  uint32_t mode;  // 1, 2 or 3; 2 and 3 take colours and font scale from the record
  uint16_t normal_colour;
  uint16_t alarm_colour[2];  // by level
  uint16_t reserved;
  IFR_POINT hottest;  // whole-picture extremes
  IFR_POINT coldest;
  float max_temperature;
  float min_temperature;
  IFR_OUTCOME_INFO rules[IFR_RULES];
  IFR_ALARM_ENTRY alarms[IFR_ALARMS];
  IFR_PAIR_ENTRY pairs[IFR_PAIRS];
  IFR_POINT line_start;  // the two ends of line rules
  IFR_POINT line_end;
  uint32_t profile_count;
  uint8_t profile[IFR_PROFILE];
} IFR_UPLOAD_INFO;

static_assert(sizeof(IFR_UPLOAD_INFO) <= sizeof(((_INTEL_INFO*)nullptr)->thermal),
              "the thermal record fits the thermal part");

#endif  // QV_PLAYER_OVERLAY_THERMAL_INFO_H_
