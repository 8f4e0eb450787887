// A busy intelligent-video record for the batching tests and the benchmark: rules of 10 points
// on a grid of cells (radius in cells, so above 0.5 they overlap), labelled list-2 targets, and
// list-1 targets that move every frame so that their trails grow.
#ifndef QV_PLAYER_OVERLAY_TESTS_BUSY_RECORD_H_
#define QV_PLAYER_OVERLAY_TESTS_BUSY_RECORD_H_

#include <math.h>
#include <string.h>

#include "zq_private_renderer.h"

namespace overlay_test {

struct BusyLayout {
  int rules, rule_columns;
  float rule_radius;
  bool alarms;  // every third rule alarmed
  int targets, target_columns;
  int tracked;
};

inline void BuildBusyRecord(_INTEL_INFO* r, const BusyLayout& l) {
  memset(r, 0, sizeof(_INTEL_INFO));
  r->flags = INTEL_RULE_A | INTEL_TARGET2 | INTEL_TARGET1 | (l.alarms ? INTEL_ALARM : 0);
  r->mask_rule_a = r->mask_target2 = r->mask_target1 = r->mask_alarm = 1;
  r->rule_a[0].count = static_cast<uint32_t>(l.rules);
  const int rule_rows = (l.rules + l.rule_columns - 1) / l.rule_columns;
  for (int i = 0; i < l.rules; ++i) {
    ZQI_IVS_RULE& rule = r->rule_a[0].rules[i].rule;
    rule.rule_byte = static_cast<uint8_t>(i + 1);
    rule.type_bit = 0x2;
    rule.polygon.point_count = IVS_MAX_POLYGON_POINTS;
    const float cx = (0.5f + i % l.rule_columns) / l.rule_columns;
    const float cy = (0.5f + i / l.rule_columns) / rule_rows;
    for (int k = 0; k < IVS_MAX_POLYGON_POINTS; ++k) {
      const float a = 6.2831853f * k / IVS_MAX_POLYGON_POINTS;
      rule.polygon.points[k] = {cx + l.rule_radius / l.rule_columns * cosf(a),
                                cy + l.rule_radius / rule_rows * sinf(a)};
    }
    if (l.alarms && i % 3 == 0) {
      ZQI_IVS_MULT_EVENT& alarm = r->alarm[0].alarms[r->alarm[0].count++];
      alarm.present = 1;
      alarm.rule.rule_byte = rule.rule_byte;
      alarm.rule.type_bit = rule.type_bit;
    }
  }
  INTEL_TARGET_LIST2& list = r->target2[0];
  list.count = static_cast<uint32_t>(l.targets);
  const int target_rows = (l.targets + l.target_columns - 1) / l.target_columns;
  for (int i = 0; i < l.targets; ++i) {
    VEK_TARGET_BLOB& t = list.targets[i];
    t.id = 1000 + static_cast<uint32_t>(i);
    t.shape.kind = IVS_BLOB_BOX;
    t.shape.u.box[0] = (0.2f + i % l.target_columns) / l.target_columns;
    t.shape.u.box[1] = (0.2f + i / l.target_columns) / target_rows;
    t.shape.u.box[2] = 0.6f / l.target_columns, t.shape.u.box[3] = 0.6f / target_rows;
    t.privt.type = 3, t.privt.length = 8;
    t.privt.info[0] = 12, t.privt.info[1] = 34, t.privt.info[2] = 56;
    t.privt.info[3] = static_cast<uint8_t>(i), t.privt.info[4] = 0x7;
  }
  r->target1[0].count = static_cast<uint32_t>(l.tracked);
}

// The tracked targets at frame `step`: each `dx` (of the picture width) to the right of where it
// stood on the frame before, then back.
inline void PlaceBusyTracked(_INTEL_INFO* r, int step, float dx) {
  const int n = static_cast<int>(r->target1[0].count);
  for (int i = 0; i < n; ++i) {
    VEK_TARGET_BLOB& t = r->target1[0].targets[i];
    t.id = static_cast<uint32_t>(i + 1);
    t.shape.kind = IVS_BLOB_BOX;
    t.shape.u.box[0] = 0.1f + 0.8f * i / n + (step % 2) * dx;
    t.shape.u.box[1] = 0.05f + 0.85f * i / n;
    t.shape.u.box[2] = 0.02f, t.shape.u.box[3] = 0.03f;
    t.privt.type = 2, t.privt.length = 6, t.privt.info[0] = 255, t.privt.info[1] = 200;
  }
}

}  // namespace overlay_test

#endif  // QV_PLAYER_OVERLAY_TESTS_BUSY_RECORD_H_
