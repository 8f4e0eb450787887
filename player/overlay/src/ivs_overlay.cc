// Intelligent-video overlay of the private-data renderer: rule statuses rebuilt from each
// frame's rule lists, alarms that mark them for 3 s of media time, and the rules of both lists
// drawn per channel with the alarmed ones on top.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "overlay_rules.h"
#include "zq_private_renderer.h"

namespace {

using overlay_rules::WidenTo20;

constexpr int kNoView = static_cast<int>(0x8000000D);
// An alarm of this event word names several rules, as alarm kind 3 does.
constexpr uint32_t kMultiRuleEvent = 0x4002000;
constexpr int kMultiRuleAlarm = 3;
constexpr uint32_t kMaxAlarmRules = 4;

constexpr tagVRColor kBlue{0, 0, 1, 1};
constexpr tagVRColor kGreen{0, 1, 0, 1};
constexpr tagVRColor kRed{1, 0, 0, 1};

uint32_t PolygonPoints(const ZQI_IVS_POLYGON& p) {
  return std::min<uint32_t>(p.point_count, IVS_MAX_POLYGON_POINTS);
}

}  // namespace

// Succeeds when the block's own type equals the `kind` asked for, so callers probe kinds in turn
// until one returns 1. `out` needs room for the 16 bytes of kind 9; on a refusal it stays
// untouched. A kind 3 block with a length of 6 is refused, since its payload takes 8 bytes.
int CZQ_PRIVATE_RENDERER::GetIVSPrivateInfo(const ZQI_IVS_PRIVATE_INFO& block, int kind,
                                            uint8_t* out) {
  static constexpr uint8_t kBytes[10] = {0, 4, 6, 8, 4, 0, 4, 8, 8, 16};
  // A block shorter than its kind's payload carries no payload: the bytes past its length were
  // never sent.
  if (out == nullptr || kind < 1 || kind > 9 || kind == 5 || block.type != kind ||
      block.length < 1 || block.length > IVS_MAX_PRIVATE_INFO || block.length < kBytes[kind]) {
    return 0;
  }
  memcpy(out, block.info, kBytes[kind]);
  return 1;
}

bool CZQ_PRIVATE_RENDERER::Alarmed(const RuleStatus& s) const {
  return overlay_rules::AlarmHeld(s.alarm, s.stamp, frame_stamp_);
}

// Order matters: turn, replace NaN, clamp, convert. The turn works on fractions, and converting
// NaN or a huge float to int is undefined. Results are whole pixels rounded toward zero; points up
// to four windows away survive, so lines that leave the window keep their direction.
tagVRPoint CZQ_PRIVATE_RENDERER::ToWindow(float x, float y) const {
  if (rotation_ != -1) RotatePoint(&x, &y, rotation_);
  // Non-finite coordinates of a hostile record stay off the window.
  if (!(x == x) || !(y == y)) x = y = 0;
  x = std::clamp(x, -4.0f, 4.0f), y = std::clamp(y, -4.0f, 4.0f);
  return tagVRPoint{static_cast<float>(static_cast<int>(x * static_cast<float>(window_width_))),
                    static_cast<float>(static_cast<int>(y * static_cast<float>(window_height_)))};
}

// Entry i of the new table describes rule i of the list, which DrawRule relies on. A rule with a
// known id inherits alarm and stamp, so repeating the list in each frame neither ends nor extends
// an alarm; a rule no longer listed is forgotten. `count` must already be at most INTEL_RULES.
void CZQ_PRIVATE_RENDERER::RebuildRules(RuleTable* table, const ZQI_IVS_MULT_RULE* rules,
                                        uint32_t count, uint32_t kind, uint32_t stamp) {
  // A separate table, because the old one is still searched while the new order is filled in.
  RuleTable next;
  next.count = count;
  for (uint32_t i = 0; i < count; ++i) {
    RuleStatus& s = next.entries[i];
    s = RuleStatus{rules[i].rule.rule_byte, rules[i].rule.type_bit, kind, 0, stamp};
    for (uint32_t k = 0; k < table->count; ++k) {
      if (table->entries[k].id == s.id) {
        s.alarm = table->entries[k].alarm;
        s.stamp = table->entries[k].stamp;
        break;
      }
    }
  }
  *table = next;
}

// Lists replace only the channels whose mask bit is set; the others keep drawing their previous
// rules. Statuses and kept list are replaced together so that their indices stay in step.
void CZQ_PRIVATE_RENDERER::KeepRuleLists(_INTEL_INFO* info, uint32_t stamp) {
  // The caps are written back: the record's later readers rely on them.
  const auto keep = [&](auto* lists, uint32_t mask, RuleTable* tables, auto* kept, auto kind) {
    for (int c = 0; c < 2; ++c) {
      if ((mask & (1u << c)) == 0) continue;
      auto& l = lists[c];
      if (l.count > INTEL_RULES) l.count = INTEL_RULES;
      RebuildRules(&tables[c], l.rules, l.count, kind(l), stamp);
      kept[c] = l;
    }
  };
  if (info->flags & INTEL_RULE_A) {
    keep(info->rule_a, info->mask_rule_a, rules_a_, kept_rule_a_,
         [](const INTEL_RULE_LIST_A&) { return 0u; });
  }
  if (info->flags & INTEL_RULE_B) {
    keep(info->rule_b, info->mask_rule_b, rules_b_, kept_rule_b_,
         [](const INTEL_RULE_LIST_B& l) { return l.version & 0xFFFFu; });
  }
}

// Looks through both lists of both channels, whichever channel the alarm arrived on. It marks
// rules already in the tables, so within a frame it has to follow KeepRuleLists; an alarm for an
// unknown rule is dropped.
void CZQ_PRIVATE_RENDERER::AlarmRules(const _INTEL_INFO& info, uint32_t stamp, bool by_rule_ids) {
  if ((info.flags & INTEL_ALARM) == 0) return;
  RuleTable* tables[4] = {&rules_a_[0], &rules_a_[1], &rules_b_[0], &rules_b_[1]};
  for (int c = 0; c < 2; ++c) {
    if ((info.mask_alarm & (1u << c)) == 0) continue;
    const INTEL_ALARM_LIST& l = info.alarm[c];
    const uint32_t n = std::min<uint32_t>(l.count, INTEL_ALARMS);
    for (uint32_t i = 0; i < n; ++i) {
      const ZQI_IVS_MULT_EVENT& a = l.alarms[i];
      // An alarm of several rules matches by id alone and can carry at most 4 ids; a count of 0
      // marks nothing. An ordinary alarm must match both the id and the event word.
      const bool several =
          by_rule_ids && (a.field3 == kMultiRuleAlarm || a.rule.type_bit == kMultiRuleEvent);
      // Several rules: the count and the ids follow in the rule's extension bytes.
      const uint32_t ids = std::min<uint32_t>(a.rule.ext[0], kMaxAlarmRules);
      for (RuleTable* t : tables) {
        for (uint32_t k = 0; k < std::min<uint32_t>(t->count, INTEL_RULES); ++k) {
          RuleStatus& s = t->entries[k];
          bool hit = false;
          if (several) {
            for (uint32_t j = 0; j < ids; ++j) hit |= s.id == a.rule.ext[1 + j];
          } else {
            hit = s.id == a.rule.rule_byte && s.event == a.rule.type_bit;
          }
          if (hit) s.alarm = 1, s.stamp = stamp;
        }
      }
    }
  }
}

// Marks the tables left by the last drawn frame and draws nothing itself. The mark shows on a
// later frame, when NewTargetStatus carries it over to a target with the same id.
void CZQ_PRIVATE_RENDERER::AlarmKeptTargets(const _INTEL_INFO& info, uint32_t stamp) {
  if ((info.flags & INTEL_ALARM) == 0) return;
  TargetTable* tables[4] = {&targets1_[0], &targets1_[1], &targets2_[0], &targets2_[1]};
  for (int c = 0; c < 2; ++c) {
    if ((info.mask_alarm & (1u << c)) == 0) continue;
    const INTEL_ALARM_LIST& l = info.alarm[c];
    for (uint32_t i = 0; i < std::min<uint32_t>(l.count, INTEL_ALARMS); ++i) {
      for (TargetTable* t : tables) {
        for (uint32_t k = 0; k < std::min<uint32_t>(t->count, INTEL_TARGETS2); ++k) {
          TargetStatus& s = t->entries[k];
          if (s.id == l.alarms[i].object.id) s.alarm = 1, s.stamp = stamp;
        }
      }
    }
  }
}

// Rule lists come before alarms so that an alarm finds rules introduced by the same frame. A null
// `info` skips the updates and redraws what is kept: lanes, fire and ship packs, and rules.
// Targets have no such fallback and need a record.
int CZQ_PRIVATE_RENDERER::DrawIVSInfo(_INTEL_INFO* info) {
  if (view_ == nullptr) return kNoView;
  const uint32_t now = frame_stamp_;
  if (info != nullptr) {
    if (info->flags & INTEL_TPS_INFO) {
      info->tps_info.count = std::min<uint32_t>(info->tps_info.count, ITS_MAX_LANES);
      lane_stats_ = info->tps_info;
    }
    DrawFaceRule(*info);
    DrawIncident(*info);
    KeepRuleLists(info, now);
    AlarmRules(*info, now, true);
    DrawTargets(info);
    KeepLanes(info);
  }
  DrawLanes();
  // The fire and ship packs lie under the rules.
  DrawFireShipPacks(info);
  // Alarmed rules lie above the plain ones of the same channel; channel 1 as a whole lies above
  // channel 0.
  for (int c = 0; c < 2; ++c) {
    DrawRules(c, false);
    DrawRules(c, true);
  }
  return 1;
}

void CZQ_PRIVATE_RENDERER::DrawRules(int channel, bool alarmed) {
  for (int list = 0; list < 2; ++list) {
    const RuleTable& t = list == 0 ? rules_a_[channel] : rules_b_[channel];
    const uint32_t kept = list == 0 ? kept_rule_a_[channel].count : kept_rule_b_[channel].count;
    const uint32_t n = std::min({t.count, kept, static_cast<uint32_t>(INTEL_RULES)});
    for (uint32_t i = 0; i < n; ++i) {
      if (Alarmed(t.entries[i]) == alarmed) DrawRule(list, static_cast<int>(i), channel);
    }
  }
}

// What is drawn depends on kind and point count: kind 0 draws a line for 2 points and a polygon
// for 3 or more, kind 1 draws corner marks for exactly 4 points, and other combinations draw
// nothing. List A counts as kind 0.
void CZQ_PRIVATE_RENDERER::DrawRule(int list, int index, int channel) {
  const bool b = list == 1;
  const ZQI_IVS_MULT_RULE& r =
      b ? kept_rule_b_[channel].rules[index] : kept_rule_a_[channel].rules[index];
  const RuleStatus& s = b ? rules_b_[channel].entries[index] : rules_a_[channel].entries[index];
  const uint32_t kind = b ? s.kind : 0;
  const uint32_t points = PolygonPoints(r.rule.polygon);
  const bool alarmed = Alarmed(s);
  uint8_t colour[16] = {};
  if (kind == 0) {
    if (points >= 3) {
      // A rule's colour: its private block of kind 6 (with opacity) or 1, red while alarmed.
      tagVRColor c = kBlue;
      if (GetIVSPrivateInfo(r.privt, 6, colour)) {
        c = {colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, colour[3] / 255.0f};
      } else if (GetIVSPrivateInfo(r.privt, 1, colour)) {
        c = {colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, 1};
      }
      if (alarmed) c = kRed;
      // A rule of type 2 is a polyline, left open.
      DrawRulePolygon(r.rule.polygon, r.rule.top_bits != 2, c);
    } else if (points == 2) {
      tagVRColor c = kBlue;
      if (GetIVSPrivateInfo(r.privt, 1, colour)) {
        c = {colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, 1};
      }
      if (alarmed) c = kRed;
      DrawRuleLine(r.rule.polygon, c);
    }
  } else if (kind == 1 && points == 4) {
    tagVRColor c = kGreen;
    if (GetIVSPrivateInfo(r.privt, 1, colour)) {
      c = {colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, 1};
    }
    if (alarmed) c = kRed;
    DrawRulePolygon_EX(r.rule.polygon, c);
  }
}

void CZQ_PRIVATE_RENDERER::DrawRulePolygon(const ZQI_IVS_POLYGON& polygon, bool closed,
                                           const tagVRColor& color) {
  const uint32_t n = PolygonPoints(polygon);
  tagVRPoint p[IVS_MAX_POLYGON_POINTS];
  for (uint32_t i = 0; i < n; ++i) p[i] = ToWindow(polygon.points[i].x, polygon.points[i].y);
  DrawJoined(p, n, closed, color);
}

void CZQ_PRIVATE_RENDERER::DrawJoined(const tagVRPoint* points, uint32_t count, bool closed,
                                      const tagVRColor& color) {
  tagVRPoint p[IVS_MAX_POLYGON_POINTS];
  const uint32_t n = std::min<uint32_t>(count, IVS_MAX_POLYGON_POINTS);
  std::copy(points, points + n, p);
  tagVRColor c = color;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    layer_->DrawLine(&p[i], nullptr, nullptr, &p[i + 1], &c, 2, 0, 0, 0);
  }
  if (closed && n >= 2) layer_->DrawLine(&p[n - 1], nullptr, nullptr, &p[0], &c, 2, 0, 0, 0);
}

void CZQ_PRIVATE_RENDERER::DrawRuleLine(const ZQI_IVS_POLYGON& polygon, const tagVRColor& color) {
  tagVRPoint a = ToWindow(polygon.points[0].x, polygon.points[0].y);
  tagVRPoint b = ToWindow(polygon.points[1].x, polygon.points[1].y);
  tagVRColor c = color;
  layer_->DrawLine(&a, nullptr, nullptr, &b, &c, 2, 0, 0, 0);
}

void CZQ_PRIVATE_RENDERER::DrawRulePolygon_EX(const ZQI_IVS_POLYGON& polygon,
                                              const tagVRColor& color) {
  // Corners top-left, top-right, bottom-right, bottom-left: two strokes of width 4 at each,
  // a quarter of the shorter of the top side and the right side long.
  tagVRPoint p[4];
  for (int i = 0; i < 4; ++i) p[i] = ToWindow(polygon.points[i].x, polygon.points[i].y);
  // Returns the squared length; `side` and `along` are squares too, which leaves a single root per
  // stroke.
  auto length = [](const tagVRPoint& a, const tagVRPoint& b) {
    const float dx = b.fX - a.fX, dy = b.fY - a.fY;
    return dx * dx + dy * dy;
  };
  const float side = std::min(length(p[0], p[1]), length(p[1], p[2]));
  if (!(side > 0)) return;
  const float quarter = 0.25f;
  tagVRColor c = color;
  for (int i = 0; i < 4; ++i) {
    for (int next : {(i + 1) % 4, (i + 3) % 4}) {
      const float dx = p[next].fX - p[i].fX, dy = p[next].fY - p[i].fY;
      const float along = dx * dx + dy * dy;
      // The check on `side` covers the top and right sides; the other two can still collapse to
      // nothing and would divide by zero.
      if (!(along > 0)) continue;
      // A quarter of the shorter side, along this side.
      const float scale = quarter * std::sqrt(side / along);
      // With a shorter side of 100 pixels and this one 200, the scale is 0.25 * 0.5 = 0.125, which
      // gives a stroke of 25 pixels, the same as on the shorter side.
      tagVRPoint end{static_cast<float>(static_cast<int>(p[i].fX + dx * scale)),
                     static_cast<float>(static_cast<int>(p[i].fY + dy * scale))};
      layer_->DrawLine(&p[i], nullptr, nullptr, &end, &c, 4, 0, 0, 0);
    }
  }
}

// A target seen before keeps its alarm and the stamp of that alarm; a new one starts unalarmed at
// the current frame. With a duplicated id in the old table the first entry counts.
CZQ_PRIVATE_RENDERER::TargetStatus CZQ_PRIVATE_RENDERER::NewTargetStatus(
    const TargetTable& previous, uint32_t id, uint32_t kind) const {
  TargetStatus s{id, 0, frame_stamp_, kind};
  for (uint32_t k = 0; k < std::min<uint32_t>(previous.count, INTEL_TARGETS2); ++k) {
    if (previous.entries[k].id == id) {
      s.alarm = previous.entries[k].alarm, s.stamp = previous.entries[k].stamp;
      break;
    }
  }
  return s;
}

// Draws targets while collecting their statuses in `next1` and `next2`, then applies the frame's
// alarms to those, redraws named targets in red and stores the tables last. A channel whose list
// did not come keeps its earlier table.
void CZQ_PRIVATE_RENDERER::DrawTargets(_INTEL_INFO* info) {
  constexpr uint32_t kTrackBox = 0x8;
  const uint32_t now = frame_stamp_;
  bool track_channel[2] = {false, false};
  bool drew1[2] = {false, false}, drew2[2] = {false, false};
  TargetTable next1[2], next2[2];
  // Where each status entry of list 1 came from: track boxes get no entry, so the two indices
  // part.
  uint8_t from1[2][INTEL_TARGETS1];
  auto rect = [](const VEK_TARGET_BLOB& t) { return t.shape.kind == IVS_BLOB_BOX; };
  if (info->flags & INTEL_TARGET1) {
    for (int c = 0; c < 2; ++c) {
      if ((info->mask_target1 & (1u << c)) == 0) continue;
      INTEL_TARGET_LIST1& l = info->target1[c];
      if (l.count > INTEL_TARGETS1) l.count = INTEL_TARGETS1;
      // The last target decides for the whole channel. A channel ending in a track box keeps its
      // old status table and takes no alarms, though its ordinary targets are still drawn.
      track_channel[c] = l.count > 0 && (l.targets[l.count - 1].value16 & kTrackBox) != 0;
      for (uint32_t i = 0; i < l.count; ++i) {
        const VEK_TARGET_BLOB& t = l.targets[i];
        if ((t.value16 & kTrackBox) == 0) {
          const TargetStatus s = NewTargetStatus(targets1_[c], t.id, 0);
          // With a track box at index 0 and ordinary targets at 1 and 2, entries 0 and 1 map back
          // to 1 and 2, so the alarm step can find the blob.
          from1[c][next1[c].count] = static_cast<uint8_t>(i);
          next1[c].entries[next1[c].count++] = s;
          DrawTarget_MULTI(t, s, 1);
        } else if (rect(t)) {
          DrawTargetCorners(t, 1.0f / 3);
        }
      }
      drew1[c] = !track_channel[c];
    }
  }
  if (info->flags & INTEL_TARGET2) {
    for (int c = 0; c < 2; ++c) {
      if ((info->mask_target2 & (1u << c)) == 0) continue;
      INTEL_TARGET_LIST2& l = info->target2[c];
      if (l.count > INTEL_TARGETS2) l.count = INTEL_TARGETS2;
      const uint32_t kind = l.version & 0xFFFFu;
      for (uint32_t i = 0; i < l.count; ++i) {
        const VEK_TARGET_BLOB& t = l.targets[i];
        const TargetStatus s = NewTargetStatus(targets2_[c], t.id, kind);
        // Every target of this list gets a status entry, so entry j is target j and no index map
        // is needed. Drawing depends on the kind: 0 draws outlines or corner marks, 2 draws corner
        // marks for boxes, and other kinds draw nothing.
        next2[c].entries[next2[c].count++] = s;
        if (kind == 0) {
          if (rect(t) && t.privt.type == 5) {
            DrawTargetCorners(t, 0.25f);
          } else {
            DrawTarget_MULTI(t, s, 2);
          }
        } else if (kind == 2 && rect(t)) {
          DrawTargetCorners(t, 0.25f);
        }
      }
      drew2[c] = true;
    }
  }
  if (info->flags & INTEL_ALARM) {
    for (int c = 0; c < 2; ++c) {
      if ((info->mask_alarm & (1u << c)) == 0) continue;
      const INTEL_ALARM_LIST& a = info->alarm[c];
      for (uint32_t i = 0; i < std::min<uint32_t>(a.count, INTEL_ALARMS); ++i) {
        const uint32_t target = a.alarms[i].object.id;
        for (int list = 1; list <= 2; ++list) {
          // The channels searched do not depend on the channel of the alarm, since targets are
          // matched by id alone.
          for (int k = 0; k < 2; ++k) {
            if (list == 1 && (!drew1[k] || track_channel[k])) continue;
            if (list == 2 && !drew2[k]) continue;
            TargetTable& t = list == 1 ? next1[k] : next2[k];
            for (uint32_t j = 0; j < t.count; ++j) {
              if (t.entries[j].id != target) continue;
              t.entries[j].alarm = 1, t.entries[j].stamp = now;
              // Drawn again, now red, by the drawer that drew it.
              const VEK_TARGET_BLOB& blob =
                  list == 1 ? info->target1[k].targets[from1[k][j]] : info->target2[k].targets[j];
              if (list == 1) {
                DrawTarget_MULTI(blob, t.entries[j], 1);
              } else if (t.entries[j].kind == 0 && !(rect(blob) && blob.privt.type == 5)) {
                DrawTarget_MULTI(blob, t.entries[j], 2);
              }
            }
          }
        }
      }
    }
  }
  // Stored only now, because NewTargetStatus reads the old tables while the lists are walked and
  // the alarm step still changes the new ones.
  for (int c = 0; c < 2; ++c) {
    if (drew1[c]) targets1_[c] = next1[c];
    if (drew2[c]) targets2_[c] = next2[c];
  }
}

// Takes window pixels and hands the layer fractions; the rectangle lists top first and left third.
// A label past an edge is moved onto that edge instead of being lost.
void CZQ_PRIVATE_RENDERER::DrawLabel(const char* text, float x, float y, const tagVRColor& color) {
  const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
  if (!(W > 0 && H > 0)) return;
  tagVRRectF r{y / H, 0, x / W, 0};
  // The drawing layer refuses a corner outside the window.
  r.fTop = std::clamp(r.fTop, 0.0f, 1.0f), r.fLeft = std::clamp(r.fLeft, 0.0f, 1.0f);
  tagVRColor c = color;
  layer_->DrawFont(&r, text, 20, 20, &c, 0, 0, nullptr);
}

// Draws a target's outline and then the label its private block calls for. The colour comes from
// block kinds 1, 2, 7, 8 and 9, is green without one, and red while alarmed; kinds 3 and 4 carry
// text values instead and apply to list 2.
void CZQ_PRIVATE_RENDERER::DrawTarget_MULTI(const VEK_TARGET_BLOB& t, const TargetStatus& status,
                                            int list) {
  uint8_t payload[16] = {};
  tagVRColor c = kGreen;
  int kind = 0;
  for (int k : {1, 2, 7, 8, 9}) {
    if (GetIVSPrivateInfo(t.privt, k, payload)) {
      kind = k;
      c = {payload[0] / 255.0f, payload[1] / 255.0f, payload[2] / 255.0f, 1};
      break;
    }
  }
  if (Alarmed(status)) c = kRed;
  const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
  float x0 = 0, y0 = 0, box_w = 0, box_h = 0;
  // Bit 3 of byte 3 makes the other switches count: 0x8 alone hides the outline, 0xC shows it, and
  // without bit 3 it is shown regardless.
  const bool hidden = kind == 9 && (payload[3] & 0x8) != 0 && (payload[3] & 0x4) == 0;
  if (t.shape.kind == IVS_BLOB_BOX) {
    float x = t.shape.u.box[0], y = t.shape.u.box[1], w = t.shape.u.box[2], h = t.shape.u.box[3];
    if (rotation_ != -1) RotateTarget(&x, &y, &w, &h, rotation_);
    // ToWindow reads `rotation_` and would turn the corners a second time, so the member is set
    // aside for these calls and must be restored before anything else uses it.
    const int keep = rotation_;
    rotation_ = -1;  // the rectangle is turned already
    tagVRPoint p[4] = {ToWindow(x, y), ToWindow(x + w, y), ToWindow(x + w, y + h),
                       ToWindow(x, y + h)};
    rotation_ = keep;
    x0 = p[0].fX, y0 = p[0].fY;
    // The box's own size places the traffic labels; a hostile one stays within the window.
    box_w = std::clamp(std::fabs(t.shape.u.box[2]), 0.0f, 1.0f);
    box_h = std::clamp(std::fabs(t.shape.u.box[3]), 0.0f, 1.0f);
    // std::clamp hands NaN through, so it has to be caught afterwards.
    if (!(box_w == box_w)) box_w = 0;
    if (!(box_h == box_h)) box_h = 0;
    // Kept for the temperature label, which moves to the bottom of the box when there is no room
    // above. The larger of two corners is taken because nothing here rules out a negative height.
    t_bottom_ = std::max(p[0].fY, p[2].fY);
    if (!hidden) {
      tagVRPoint* pts[4] = {&p[0], &p[1], &p[2], &p[3]};
      layer_->DrawPolygon(pts, 4, 0, &c, 2);
    }
  } else if (t.shape.kind == IVS_BLOB_POLYLINE) {
    const uint32_t n = PolygonPoints(t.shape.u.points);
    if (n == 0) return;
    tagVRPoint p[IVS_MAX_POLYGON_POINTS];
    for (uint32_t i = 0; i < n; ++i) {
      p[i] = ToWindow(t.shape.u.points.points[i].x, t.shape.u.points.points[i].y);
    }
    x0 = p[0].fX, y0 = p[0].fY;
    t_bottom_ = 0;
    if (!hidden && n > 2) {
      tagVRPoint* pts[IVS_MAX_POLYGON_POINTS];
      for (uint32_t i = 0; i < n; ++i) pts[i] = &p[i];
      layer_->DrawPolygon(pts, static_cast<int>(n), 1, &c, 2);
    } else if (!hidden && n == 2) {
      layer_->DrawLine(&p[0], nullptr, nullptr, &p[1], &c, 2, 0, 0, 0);
    }
  } else {
    return;
  }
  char text[32];
  if (kind == 9) {
    if (payload[6] & 0x1) {
      // A cross at the hottest point, 9 pixels each way where it fits.
      uint16_t hx, hy;
      memcpy(&hx, payload + 8, 2);
      memcpy(&hy, payload + 10, 2);
      tagVRPoint m = ToWindow(hx / 1000.0f, hy / 1000.0f);
      if (m.fX > 8) {
        tagVRPoint a{m.fX - 9, m.fY}, b{m.fX + 9, m.fY};
        layer_->DrawLine(&a, nullptr, nullptr, &b, &c, 2, 0, 0, 0);
      }
      if (m.fY > 8) {
        tagVRPoint a{m.fX, m.fY - 9}, b{m.fX, m.fY + 9};
        layer_->DrawLine(&a, nullptr, nullptr, &b, &c, 2, 0, 0, 0);
      }
    }
    if (!((payload[3] & 0x8) != 0 && (payload[3] & 0x2) == 0)) {
      float t;
      memcpy(&t, payload + 12, sizeof t);
      // NaN and huge values would make the conversion to int undefined; the range also bounds the
      // length of the text.
      if (!(t == t)) t = 0;
      t = std::clamp(t, -100000.0f, 100000.0f);
      // Whole part and tenth are cut from the absolute value and the sign is printed apart, so
      // -0.5 does not lose its minus with the zero.
      const float a = std::fabs(t);
      const int whole = static_cast<int>(a), tenth = static_cast<int>((a - whole) * 10);
      static const char* const kUnits[3] = {
          "\xC2\xB0"
          "C",
          "\xC2\xB0"
          "F",
          "K"};
      const char* unit = kUnits[payload[4] <= 2 ? payload[4] : 0];
      snprintf(text, sizeof text, "%s%d.%d%s\n", t < 0 ? "-" : "", whole, tenth, unit);
      static const float kRaise[5] = {0.02f, 0.04f, 0.06f, 0.08f, 0.12f};
      // At a window height of 1000, step 0 lifts the label by 0.02 * 1000 + 2 = 22 pixels. Values
      // above 4 fall back to step 0.
      const float raise = kRaise[payload[5] <= 4 ? payload[5] : 0] * H + 2;
      float y = y0 - raise;
      if (!(y > 2)) y = t_bottom_;
      DrawLabel(text, x0, y, c);
    }
  } else if (kind == 8) {
    const int n = snprintf(text, sizeof text, "%dkm/h", payload[4]);
    float x = x0, y = y0;
    // Width is estimated at one hundredth of the window per character, plus one spare: "60km/h"
    // has 6, so in a 1000-pixel window it needs 70, and a corner at 950 moves left to 880.
    if (x0 + 0.01f * W * (n + 1) > W) x = x0 - 0.01f * W * (n + 1);
    if (y0 + 0.02f * H > H) y = y0 - 0.02f * H;
    DrawLabel(text, x, y, c);
  } else if (kind == 7 && list == 1 && payload[4] >= 1 && payload[4] <= 3) {
    static const char* const kHelmet[3] = {"Helmet_YES", "Helmet_NO", "Checking..."};
    const int n = static_cast<int>(strlen(kHelmet[payload[4] - 1]));
    float x = x0, y = y0;
    if (x0 + 0.005f * W * (n + 1) > W) x = W - 0.005f * W * (n + 1);
    if (y0 + 0.02f * H > H) y = y0 - 0.02f * H;
    DrawLabel(kHelmet[payload[4] - 1], x, y, c);
  } else if (list == 2 && GetIVSPrivateInfo(t.privt, 3, payload)) {
    // Id, speed and position, one under the other, or above the corner when they do not fit.
    const tagVRColor dark_red{0.745f, 0, 0, 1};
    // Three rows, each a fifth of the box height. With a height of 0.5 in a 1000-pixel window the
    // step is 100: rows sit 0, 100 and 200 below the corner, or 300, 200 and 100 above it, in the
    // same order.
    const float step = 0.2f * box_h * H;
    const bool up = y0 + 3 * step > H;
    const auto place = [&](const char* label, int n, float down, float above) {
      float x = x0;
      if (x0 + 0.1f * box_w * W * (n + 1) > W) x = x0 - 0.1f * box_w * W * (n + 1);
      DrawLabel(label, x, up ? y0 - above : y0 + down, dark_red);
    };
    if (payload[4] & 0x4)
      place(text, snprintf(text, sizeof text, "ID:%d", payload[3]), 0, 3 * step);
    if (payload[4] & 0x2) {
      place(text, snprintf(text, sizeof text, "%dkm/h", payload[2]), step, 2 * step);
    }
    if (payload[4] & 0x1) {
      place(text, snprintf(text, sizeof text, "(%d,%d)", payload[0], payload[1]), 2 * step, step);
    }
  } else if (list == 2 && GetIVSPrivateInfo(t.privt, 4, payload)) {
    uint16_t longitude, latitude;
    memcpy(&longitude, payload, 2);
    memcpy(&latitude, payload + 2, 2);
    const bool up = y0 + 0.04f * H > H;
    const auto place = [&](const char* label, int n, float down, float above) {
      float x = x0;
      if (x0 + 0.01f * W * (n + 1) > W) x = x0 - 0.01f * W * (n + 1);
      DrawLabel(label, x, up ? y0 - above : y0 + down, c);
    };
    place(text, snprintf(text, sizeof text, "\u7ECF\u5EA6:%d", longitude), 0, 0.04f * H);
    place(text, snprintf(text, sizeof text, "\u7EAC\u5EA6:%d", latitude), 0.02f * H, 0.02f * H);
  }
}

// Expects a box: `u.box` is read without a test of the shape, so callers check that first. Each
// stroke is a share of its own side, 30 pixels for a third of 90, and the colour is red whatever
// the status.
void CZQ_PRIVATE_RENDERER::DrawTargetCorners(const VEK_TARGET_BLOB& t, float part) {
  float x = t.shape.u.box[0], y = t.shape.u.box[1], w = t.shape.u.box[2], h = t.shape.u.box[3];
  if (rotation_ != -1) RotateTarget(&x, &y, &w, &h, rotation_);
  const int keep = rotation_;
  rotation_ = -1;  // the rectangle is turned already
  const tagVRPoint p[4] = {ToWindow(x, y), ToWindow(x + w, y), ToWindow(x + w, y + h),
                           ToWindow(x, y + h)};
  rotation_ = keep;
  tagVRColor c = kRed;
  for (int i = 0; i < 4; ++i) {
    for (int next : {(i + 1) % 4, (i + 3) % 4}) {
      tagVRPoint a = p[i];
      tagVRPoint end{static_cast<float>(static_cast<int>(a.fX + (p[next].fX - a.fX) * part)),
                     static_cast<float>(static_cast<int>(a.fY + (p[next].fY - a.fY) * part))};
      layer_->DrawLine(&a, nullptr, nullptr, &end, &c, 4, 0, 0, 0);
    }
  }
}

// The record holds a flag, a count and then boxes of four 16-bit thousandths: x, y, width, height.
// Nothing is drawn unless the flag is 1.
void CZQ_PRIVATE_RENDERER::DrawMPR() {
  constexpr size_t kHeader = 4, kBox = 8;
  constexpr uint32_t kMaxBoxes = 18;
  if (layer_ == nullptr || mpr_.size() < kHeader || picture_width_ == 0 || picture_height_ == 0) {
    return;
  }
  uint16_t flag, count;
  memcpy(&flag, mpr_.data(), 2);
  memcpy(&count, mpr_.data() + 2, 2);
  if (flag != 1) return;
  // The count is held to what the bytes can carry as well as to 18: a record of 36 bytes has room
  // for (36 - 4) / 8 = 4 boxes, whatever its count says.
  const uint32_t n =
      std::min<uint32_t>({count, kMaxBoxes, static_cast<uint32_t>((mpr_.size() - kHeader) / kBox)});
  const float W = static_cast<float>(picture_width_), H = static_cast<float>(picture_height_);
  const float sx = static_cast<float>(window_width_) / W,
              sy = static_cast<float>(window_height_) / H;
  tagVRColor c = kGreen;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t v[4];
    memcpy(v, mpr_.data() + kHeader + i * kBox, sizeof v);
    float x = v[0] / 1000.0f, y = v[1] / 1000.0f, w = v[2] / 1000.0f, h = v[3] / 1000.0f;
    if (rotation_ != -1) RotateTarget(&x, &y, &w, &h, rotation_);
    float px = x * W, py = y * H, pw = w * W, ph = h * H;
    WidenTo20(&px, &pw, W);
    WidenTo20(&py, &ph, H);
    auto at = [&](float X, float Y) {
      return tagVRPoint{static_cast<float>(static_cast<int>(X * sx)),
                        static_cast<float>(static_cast<int>(Y * sy))};
    };
    tagVRPoint p[4] = {at(px, py), at(px + pw, py), at(px + pw, py + ph), at(px, py + ph)};
    for (int k = 0; k < 4; ++k) {
      layer_->DrawLine(&p[k], nullptr, nullptr, &p[(k + 1) % 4], &c, 2, 0, 0, 0);
    }
  }
}

namespace {

constexpr uint32_t kMaxTracks = 30;
constexpr uint32_t kMaxTrackPoints = 256;
constexpr uint32_t kTrackGoneMs = 500;
constexpr uint32_t kEmptyFrames = 25;
constexpr uint8_t kTrackedKind = 13;

// The distance between the stamps in either direction, so a stamp ahead of `now` gives a small age
// instead of an unsigned wrap: 100 and 140 give 40.
uint32_t Age(uint32_t now, uint32_t stamp) { return now >= stamp ? now - stamp : stamp - now; }

}  // namespace

// The lists are allocated on the first call and reused later. If that fails, `tracks_` stays null
// and DrawTrackInfo does nothing. Zero counts are enough for a reset, because UpdateTargetTrack
// fills the fields of a new entry.
void CZQ_PRIVATE_RENDERER::ResetTracks() {
  if (tracks_ == nullptr) tracks_.reset(new (std::nothrow) TrackList[4]);
  if (tracks_ != nullptr) {
    for (int i = 0; i < 4; ++i) tracks_[i].count = 0;
  }
  track_timeout_ = 30000;
  empty_frames_[0] = empty_frames_[1] = 0;
}

// Extends the tracks of each list, ages out missing targets, then marks alarms and draws. Drawing
// happens for a null `info` too, so trails stay visible between records.
void CZQ_PRIVATE_RENDERER::DrawTrackInfo(const _INTEL_INFO* info) {
  if (tracks_ == nullptr) return;
  const auto list_of = [&](int list, int channel) { return &tracks_[channel * 2 + list]; };
  const bool any =
      info != nullptr && (info->flags & (INTEL_TARGET1 | INTEL_ALARM | INTEL_TARGET2)) != 0;
  for (int list = 0; list < 2; ++list) {
    if (!any || (info->flags & (list == 0 ? INTEL_TARGET1 : INTEL_TARGET2)) == 0) {
      ++empty_frames_[list];
    } else {
      empty_frames_[list] = 0;
      for (int c = 0; c < 2; ++c) {
        const VEK_TARGET_BLOB* targets = nullptr;
        uint32_t n = 0;
        if (list == 0 && (info->mask_target1 & (1u << c)) != 0) {
          targets = info->target1[c].targets;
          n = std::min<uint32_t>(info->target1[c].count, INTEL_TARGETS1);
        } else if (list == 1 && (info->mask_target2 & (1u << c)) != 0) {
          targets = info->target2[c].targets;
          n = std::min<uint32_t>(info->target2[c].count, INTEL_TARGETS2);
        }
        for (uint32_t i = 0; i < n; ++i) {
          const VEK_TARGET_BLOB& t = targets[i];
          if ((t.privt.type == kTrackedKind || t.privt.type == 2) && t.shape.kind == IVS_BLOB_BOX) {
            UpdateTargetTrack(t, list_of(list, c));
          }
        }
        ModifyTargetTrackData(list_of(list, c), targets, n);
      }
    }
    // The 26th frame in a row without this list clears its tracks in both channels, whatever their
    // age.
    if (empty_frames_[list] > kEmptyFrames) {
      list_of(list, 0)->count = list_of(list, 1)->count = 0;
      empty_frames_[list] = 0;
    }
  }
  if (any && (info->flags & INTEL_ALARM) != 0) {
    for (int c = 0; c < 2; ++c) {
      if ((info->mask_alarm & (1u << c)) == 0) continue;
      const INTEL_ALARM_LIST& a = info->alarm[c];
      for (uint32_t i = 0; i < std::min<uint32_t>(a.count, INTEL_ALARMS); ++i) {
        for (int list = 0; list < 2; ++list) {
          TrackList* l = list_of(list, c);
          for (uint32_t k = 0; k < l->count; ++k) {
            Track& t = l->tracks[k];
            if (t.id == a.alarms[i].object.id) t.alarm = true, t.alarm_stamp = frame_stamp_;
          }
        }
      }
    }
  }
  for (int i = 0; i < 4; ++i) DrawTargetTrackLine(tracks_[i]);
}

void CZQ_PRIVATE_RENDERER::UpdateTargetTrack(const VEK_TARGET_BLOB& target, TrackList* list) {
  const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
  if (!(W > 0 && H > 0)) return;
  // Green is the default: a block that is not kind 2 leaves the array as it is, and its zero in
  // byte 4 leaves the time-out alone.
  uint8_t payload[16] = {0, 255, 0};
  GetIVSPrivateInfo(target.privt, 2, payload);
  // The middle of the bottom edge of the turned box.
  float x = target.shape.u.box[0], y = target.shape.u.box[1];
  float w = target.shape.u.box[2], h = target.shape.u.box[3];
  if (rotation_ != -1) RotateTarget(&x, &y, &w, &h, rotation_);
  const int keep = rotation_;
  rotation_ = -1;  // the box is turned already
  const tagVRPoint a = ToWindow(x, y + h), b = ToWindow(x + w, y + h);
  rotation_ = keep;
  const float px = (a.fX + b.fX) / 2 / W, py = (a.fY + b.fY) / 2 / H;
  // One time-out serves all lists, so the last target that sends 1 to 59 seconds sets it for
  // everyone.
  if (payload[4] >= 1 && payload[4] <= 59) track_timeout_ = payload[4] * 1000u;
  for (uint32_t k = 0; k < list->count; ++k) {
    Track& t = list->tracks[k];
    if (t.id != target.id) continue;
    memcpy(t.payload, payload, sizeof t.payload);
    t.shown = true;
    const float dx = std::round((px - t.last.x) * static_cast<float>(picture_width_));
    const float dy = std::round((py - t.last.y) * static_cast<float>(picture_height_));
    const int distance = static_cast<int>(std::sqrt(dx * dx + dy * dy));
    // `last` stays where it was, so slow steps add up until they reach 20 pixels.
    if (distance <= 19) return;
    // Points every 20 pixels or so from the last one; only the newest ones fit in the track.
    const int n = static_cast<int>(std::floor(distance / 20.0 + 0.5));
    // A move of 50 pixels gives n = 3, so points at thirds of the way; i starts at 1 because the
    // old position is stored already. For n = 300 the loop starts at 45 and adds 256 points.
    for (int i = std::max(1, n - static_cast<int>(kMaxTrackPoints) + 1); i <= n; ++i) {
      const float f = static_cast<float>(i), g = static_cast<float>(n - i);
      UpdateTargetTrackPoint(&t, (f * px + g * t.last.x) / static_cast<float>(n),
                             (f * py + g * t.last.y) / static_cast<float>(n));
    }
    // Set after the loop, which interpolates from the old position.
    t.last = TrackPoint{frame_stamp_, px, py};
    return;
  }
  if (list->count >= kMaxTracks) return;
  Track& t = list->tracks[list->count++];
  t.id = target.id;
  t.seen = t.shown = true;
  t.alarm = false;
  t.alarm_stamp = 0;
  t.last_seen = frame_stamp_;
  memcpy(t.payload, payload, sizeof t.payload);
  t.last = TrackPoint{frame_stamp_, px, py};
  t.count = 0;
  UpdateTargetTrackPoint(&t, px, py);
}

// Points are appended in order of arrival, so expired ones are taken off the front with one
// memmove. Expiry runs only when a point is added; a target that stands still keeps its trail.
void CZQ_PRIVATE_RENDERER::UpdateTargetTrackPoint(Track* track, float x, float y) {
  uint32_t drop = 0;
  while (drop < track->count && Age(frame_stamp_, track->points[drop].stamp) > track_timeout_) {
    ++drop;
  }
  if (track->count - drop >= kMaxTrackPoints) ++drop;
  if (drop != 0) {
    memmove(track->points, track->points + drop, (track->count - drop) * sizeof(TrackPoint));
    track->count -= drop;
  }
  track->points[track->count++] = TrackPoint{frame_stamp_, x, y};
}

// Works in two steps: the first frame without the target records the time, and a later frame
// removes the track once more than 500 ms have passed. Missing first at 1000, it survives through
// 1500. The age is tested before the lookup, so a target back after a longer gap loses its old
// trail.
void CZQ_PRIVATE_RENDERER::ModifyTargetTrackData(TrackList* list, const VEK_TARGET_BLOB* targets,
                                                 uint32_t count) {
  uint32_t kept = 0;
  for (uint32_t k = 0; k < list->count; ++k) {
    Track& t = list->tracks[k];
    if (!t.seen && Age(frame_stamp_, t.last_seen) > kTrackGoneMs) continue;
    bool listed = false;
    for (uint32_t i = 0; i < count && !listed; ++i) listed = targets[i].id == t.id;
    if (listed) {
      t.seen = true;
    } else if (t.seen) {
      t.seen = false, t.last_seen = frame_stamp_;
    }
    if (kept != k) list->tracks[kept] = t;
    ++kept;
  }
  list->count = kept;
}

void CZQ_PRIVATE_RENDERER::DrawTargetTrackLine(const TrackList& list) {
  if (layer_ == nullptr) return;
  for (uint32_t k = 0; k < list.count; ++k) {
    const Track& t = list.tracks[k];
    if (t.count <= 2 || !t.shown) continue;
    tagVRColor c{t.payload[0] / 255.0f, t.payload[1] / 255.0f, t.payload[2] / 255.0f, 1};
    if (overlay_rules::AlarmHeld(t.alarm, t.alarm_stamp, frame_stamp_)) {
      c = kRed;
    }
    // Half of each step, which draws the trail dashed; the head at the end of the last one.
    for (uint32_t j = 0; j + 1 < t.count; ++j) {
      const TrackPoint& p = t.points[j];
      const TrackPoint& q = t.points[j + 1];
      // Points are fractions of the window, which the final 1 in the DrawLine call goes with;
      // calls with window pixels pass 0.
      tagVRPoint a{p.x, p.y}, m{(p.x + q.x) / 2, (p.y + q.y) / 2};
      layer_->DrawLine(&a, nullptr, nullptr, &m, &c, 2, 0, 0, 1);
      if (j + 2 == t.count) DrawAID_Ex(a, m, c);
    }
  }
}

// The barbs are computed in window pixels, where both axes have the same scale, and then divided
// back to fractions for drawing. In fractions a non-square window would skew the arrowhead.
void CZQ_PRIVATE_RENDERER::DrawAID_Ex(const tagVRPoint& from, const tagVRPoint& to,
                                      const tagVRColor& color) {
  const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
  if (!(W > 0 && H > 0)) return;
  float barbs[2][2];
  overlay_rules::ArrowBarbs(from.fX * W, from.fY * H, to.fX * W, to.fY * H, barbs);
  tagVRColor c = color;
  tagVRPoint end{to.fX, to.fY};
  for (const float* b : barbs) {
    tagVRPoint start{b[0] / W, b[1] / H};
    layer_->DrawLine(&start, nullptr, nullptr, &end, &c, 2, 0, 0, 1);
  }
}
