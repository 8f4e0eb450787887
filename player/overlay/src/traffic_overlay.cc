// Traffic and face overlays of the private-data renderer: the face-detection rule, traffic
// incidents with their arrowheads, lanes with their statistics, and the on-screen text boxes.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "osd_text_boxes.h"
#include "overlay_rules.h"
#include "zq_private_renderer.h"

namespace {

constexpr tagVRColor kBlue{0, 0, 1, 1};
constexpr tagVRColor kRed{1, 0, 0, 1};
constexpr tagVRColor kBlack{0, 0, 0, 1};
// Event bits of a face alarm.
constexpr uint32_t kFaceEvents = 0x244000;
// Frames an incident stays drawn after it stops arriving.
constexpr uint32_t kIncidentHold = 20;

}  // namespace

void CZQ_PRIVATE_RENDERER::DrawFaceRule(const _INTEL_INFO& info) {
  // The rule is not kept: it is drawn on frames that carry it.
  if ((info.flags & INTEL_FACE_RULE) == 0 || info.face_rule.value1 != 1) return;
  // Flag, mask bit and count are tested before the first alarm entry is read, because the entry
  // means something only when all three hold.
  if ((info.flags & INTEL_ALARM) != 0 && (info.mask_alarm & 1u) != 0 && info.alarm[0].count > 0 &&
      (info.alarm[0].alarms[0].rule.type_bit & kFaceEvents) != 0) {
    // The alarm is noted with the frame's stamp, and the colour below is taken from this kept
    // status, not directly from the record.
    face_status_.alarm = 1, face_status_.stamp = frame_stamp_;
  }
  DrawRulePolygon(info.face_rule.polygon, true, Alarmed(face_status_) ? kRed : kBlue);
}

void CZQ_PRIVATE_RENDERER::DrawIncident(const _INTEL_INFO& info) {
  if ((info.flags & INTEL_INCIDENT) != 0 && info.incident.flag1 != 0) {
    // The copy allows drawing on frames whose record no longer has the incident.
    incident_ = info.incident;
    incident_held_ = true;
    incident_frames_ = 0;
    DrawAID(incident_);
  } else if (incident_held_) {
    DrawAID(incident_);
    // After its arrival frame an incident is drawn on 20 more frames, then cleared. A new arrival
    // sets the count back to 0.
    if (++incident_frames_ >= kIncidentHold) {
      incident_ = ZQI_ITS_AID_INFO{};
      incident_held_ = false;
    }
  }
}

// layer_ must exist here, since it is used without a test; DoDisplayCallBack creates it before it
// draws.
void CZQ_PRIVATE_RENDERER::DrawAID(const ZQI_ITS_AID_INFO& incident) {
  // The incident runs from its first point to its second.
  tagVRPoint s = ToWindow(incident.norm1[0], incident.norm1[1]);
  tagVRPoint e = ToWindow(incident.norm1[2], incident.norm1[3]);
  tagVRColor c = kRed;
  layer_->DrawLine(&s, nullptr, nullptr, &e, &c, 2, 0, 0, 0);
  float barbs[2][2];
  overlay_rules::ArrowBarbs(s.fX, s.fY, e.fX, e.fY, barbs);
  // Both barbs end at the second point, so the arrowhead shows the direction.
  for (const float* b : barbs) {
    tagVRPoint from{b[0], b[1]};
    layer_->DrawLine(&from, nullptr, nullptr, &e, &c, 2, 0, 0, 0);
  }
}

void CZQ_PRIVATE_RENDERER::KeepLanes(_INTEL_INFO* info) {
  if ((info->flags & INTEL_TPS_RULE) == 0) return;
  ZQI_ITS_TPS_RULE_LIST& lanes = info->tps_rules;
  // `lanes` refers to the record itself, so the cap also changes the caller's data.
  lanes.count = std::min<uint32_t>(lanes.count, ITS_MAX_LANE_RULES);
  const uint32_t stats = std::min<uint32_t>(lane_stats_.count, ITS_MAX_LANES);
  for (uint32_t i = 0; i < lanes.count; ++i) {
    LaneState& s = lane_states_[i];
    const uint32_t id = lanes.rules[i].field1;
    // Statistics apply to a lane only if they stand at the same index and carry the same id;
    // otherwise its state stays as it was.
    if (i < stats && lane_stats_.lanes[i].field1 == id) {
      s.id = id;
      // Here 1 sets the state and 2 clears it; other values leave it alone.
      if (lane_stats_.lanes[i].field3 == 1) s.state = 1;
      if (lane_stats_.lanes[i].field3 == 2) s.state = 0;
      s.stamp = frame_stamp_;
    }
  }
  lane_list_ = lanes;
}

void CZQ_PRIVATE_RENDERER::DrawLanes() {
  const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
  // Written so that zero sizes end here, before the divisions below.
  if (!(W > 0 && H > 0)) return;
  const uint32_t n = std::min<uint32_t>(lane_stats_.count, ITS_MAX_LANES);
  // The statistics drive the loop: an outline without a statistics entry is not drawn, while
  // figures appear even without an outline.
  for (uint32_t i = 0; i < n; ++i) {
    const ZQI_ITS_TPS_LANE& stats = lane_stats_.lanes[i];
    // 0xFFFF and 0xFF stand for figures the camera has not measured.
    if (stats.field4 != 0xFFFF && stats.field5 != 0xFF) {
      char text[48];
      // The first lane with 12 and 60 reads L1:F12 V60. The rows start 80 pixels down, 20 pixels
      // apart.
      snprintf(text, sizeof text, "L%u:F%u V%u", i + 1, stats.field4, stats.field5);
      tagVRRectF r{(80.0f + 20.0f * static_cast<float>(i)) / H, 0, 20.0f / W, 0};
      tagVRColor c = kBlack;
      layer_->DrawFont(&r, text, 16, 16, &c, 0, 0, nullptr);
    }
    if (i >= std::min<uint32_t>(lane_list_.count, ITS_MAX_LANE_RULES)) continue;
    const ZQI_ITS_TPS_RULE& lane = lane_list_.rules[i];
    // The cap keeps the points within p.
    const uint32_t points = std::min<uint32_t>(lane.point_count, IVS_MAX_POLYGON_POINTS);
    tagVRPoint p[IVS_MAX_POLYGON_POINTS];
    for (uint32_t k = 0; k < points; ++k) p[k] = ToWindow(lane.points[k].x, lane.points[k].y);
    DrawJoined(p, points, true, lane_states_[i].state == 1 ? kRed : kBlue);
  }
}

void CZQ_PRIVATE_RENDERER::DrawMBOSDInfo(const _INTEL_INFO* info) {
  if (info == nullptr || layer_ == nullptr) return;
  static_assert(sizeof(OSD_TEXT_BOXES) <= sizeof info->type9, "the record holds the boxes");
  uint8_t count = 0;
  // The count is the record's first byte. It and the boxes are copied out because type9 is raw
  // bytes with no promised alignment.
  memcpy(&count, info->type9, 1);
  const uint32_t n = std::min<uint32_t>(count, OSD_MAX_TEXT_BOXES);
  const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
  for (uint32_t i = 0; i < n; ++i) {
    OSD_TEXT_BOX box;
    memcpy(&box, info->type9 + offsetof(OSD_TEXT_BOXES, boxes) + i * sizeof box, sizeof box);
    // A glyph larger than the window, or a factor that is no number, is not drawn.
    if (!(box.width_factor >= 0 && box.width_factor <= 1) ||
        !(box.height_factor >= 0 && box.height_factor <= 1)) {
      continue;
    }
    // A text may fill its field without a terminator, so one byte is added for it.
    char text[OSD_TEXT_BYTES + 1];
    memcpy(text, box.text, OSD_TEXT_BYTES);
    text[OSD_TEXT_BYTES] = 0;
    tagVRRectF r{box.top, 0, box.left, 0};
    tagVRColor c{box.text_color[0], box.text_color[1], box.text_color[2], box.text_color[3]};
    tagVRColor bg{box.background_color[0], box.background_color[1], box.background_color[2],
                  box.background_color[3]};
    // The factors are shares of the window: 0.25 of a 1080 pixel height gives a 270 pixel glyph.
    // The text goes in as GB2312, and without a background DrawFont receives a null colour, which
    // it turns transparent.
    layer_->DrawFont(&r, text, static_cast<int>(box.width_factor * W),
                     static_cast<int>(box.height_factor * H), &c, 1, box.background != 0 ? 1 : 0,
                     box.background != 0 ? &bg : nullptr);
  }
}
