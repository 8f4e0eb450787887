// CZQ_PRIVATE_RENDERER: draws the overlays of a stream's private data over the displayed
// picture, from inside the render library's draw callback of one display back end. It keeps
// the overlay switches, the records that outlive their frame (POS text, the picture, thermal,
// fire and MPR parts, rule and target states, target tracks) and the three per-frame callbacks;
// everything it draws goes through its drawing layer.
#ifndef QV_PLAYER_OVERLAY_ZQ_PRIVATE_RENDERER_H_
#define QV_PLAYER_OVERLAY_ZQ_PRIVATE_RENDERER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "data_ctrl.h"
#include "fire_overlay.h"
#include "idisplay.h"
#include "intel_info.h"
#include "motion_grid.h"
#include "overlay_rules.h"
#include "private_data_display.h"

// Overlay kinds (one bit each).
#define PRIV_KIND_IVS 0x01u
#define PRIV_KIND_MOTION 0x02u
#define PRIV_KIND_POS 0x04u
#define PRIV_KIND_PICTURE 0x08u
#define PRIV_KIND_FIRE 0x10u
#define PRIV_KIND_THERMAL 0x20u
#define PRIV_KIND_OSD 0x40u

// Largest picture kept for the picture overlay (bytes).
#define PRIV_MAX_PICTURE 0x200000u

class CZQ_PRIVATE_RENDERER {
 public:
  CZQ_PRIVATE_RENDERER(int port, void* view);
  ~CZQ_PRIVATE_RENDERER();
  CZQ_PRIVATE_RENDERER(const CZQ_PRIVATE_RENDERER&) = delete;
  CZQ_PRIVATE_RENDERER& operator=(const CZQ_PRIVATE_RENDERER&) = delete;

  void InitMember();
  void SetOwnerView(void* view) { view_ = view; }
  void* owner_view() const { return view_; }

  int RegisterAdditionDataCB(uint32_t kind, MP_ADDITION_DATA_CB cb, void* user);
  int RegisterIVSDrawCB(MP_IVS_DRAW_CB cb, void* user);
  int RegisterDrawCB(MP_DRAW_CB cb, void* user, int value);
  // An out-of-band record: 0x80000005 when null or shorter than a whole record.
  int UpdatePrivateData(uint8_t* record, uint32_t length, uint32_t stamp);
  int GetStatus(uint32_t kind, int* on);
  int RenderPrivateData(uint32_t kinds, int on);
  int RenderPrivateDataEx(uint32_t kinds, uint32_t sub_kinds, int on);
  int DoDisplayCallBack(void* context, DATA_NODE* node, void* render, int sub_port,
                        int window_width, int window_height, int rotation);
  int EnableIVS();
  int DisableIVS();
  int ReviseIntelParam();
  int SetPosBGRectColor(_POS_BGRECT_COLOR_ color);
  int SetPrivateFatio(float ratio);
  int InputClipWH(uint32_t left, uint32_t top, uint32_t width, uint32_t height);

  static int RotatePoint(float* x, float* y, int code);
  static int RotateTarget(float* x, float* y, float* width, float* height, int code);
  int MOB_DrawFont(tagVRRectF* rect, const char* text, int font_width, int font_height,
                   tagVRColor* color, int gb2312);

  // Observations for hosts and tests.
  IPrivateDataDisplay* layer() const { return layer_.get(); }
  float private_ratio() const { return ratio_; }
  bool ivs_drawing() const { return ivs_on_; }
  uint32_t kept_picture_length() const { return picture_length_; }
  const INTEL_POS_INFO& kept_pos() const { return pos_; }
  uint32_t rule_status_count(int list, int channel) const;
  int updates_ = 0;  // UpdatePrivateData calls, refused ones included
  uint32_t last_length_ = 0, last_stamp_ = 0;
  uint32_t clip_[4] = {};
  int draw_calls_ = 0;

 private:
  struct RuleStatus {
    uint32_t id;
    uint32_t event;
    uint32_t kind;
    uint32_t alarm;
    uint32_t stamp;
  };
  struct RuleTable {
    uint32_t count = 0;
    RuleStatus entries[INTEL_RULES];
  };
  struct TargetStatus {
    uint32_t id;
    uint32_t alarm;
    uint32_t stamp;
    uint32_t kind;
  };
  struct TargetTable {
    uint32_t count = 0;
    TargetStatus entries[INTEL_TARGETS2];
  };

  void RebuildRules(RuleTable* table, const ZQI_IVS_MULT_RULE* rules, uint32_t count, uint32_t kind,
                    uint32_t stamp);
  // The record's rule lists (counts capped in the record): statuses rebuilt at `stamp`, the
  // lists kept for drawing.
  void KeepRuleLists(_INTEL_INFO* info, uint32_t stamp);
  // Alarm records: the rule statuses they name become alarmed at `stamp`; `by_rule_ids` lets
  // an alarm of several rules name them by their ids alone.
  void AlarmRules(const _INTEL_INFO& info, uint32_t stamp, bool by_rule_ids);
  // Out-of-band alarms: the kept target statuses they name become alarmed at `stamp`.
  void AlarmKeptTargets(const _INTEL_INFO& info, uint32_t stamp);
  bool Alarmed(const RuleStatus& s) const;
  // The payload of a private-information block of `kind` (1 to 9 but 5): 1 when copied.
  static int GetIVSPrivateInfo(const ZQI_IVS_PRIVATE_INFO& block, int kind, uint8_t* out);
  // Window pixels of a normalised point, turned by the frame's rotation.
  tagVRPoint ToWindow(float x, float y) const;
  void DrawRules(int channel, bool alarmed);
  // Targets of both lists with their statuses; alarms that name them draw them again in red.
  void DrawTargets(_INTEL_INFO* info);
  // A new status entry: the alarm of the previous status with the same id, else none.
  TargetStatus NewTargetStatus(const TargetTable& previous, uint32_t id, uint32_t kind) const;
  bool Alarmed(const TargetStatus& s) const {
    return overlay_rules::AlarmHeld(s.alarm, s.stamp, frame_stamp_);
  }
  void DrawTarget_MULTI(const VEK_TARGET_BLOB& target, const TargetStatus& status, int list);
  // Corner marks of a rectangle target: a third (track boxes) or a quarter of each side.
  void DrawTargetCorners(const VEK_TARGET_BLOB& target, float part);
  void DrawLabel(const char* text, float x, float y, const tagVRColor& color);
  // The kept MPR boxes (type-14 record): green outlines, extents below 20 picture pixels
  // widened to 20.
  void DrawMPR();
  void DrawRule(int list, int index, int channel);
  void DrawRulePolygon(const ZQI_IVS_POLYGON& polygon, bool closed, const tagVRColor& color);
  // Joins the first `count` (at most 10) window-pixel points with lines of width 2.
  void DrawJoined(const tagVRPoint* points, uint32_t count, bool closed, const tagVRColor& color);
  void DrawRuleLine(const ZQI_IVS_POLYGON& polygon, const tagVRColor& color);
  void DrawRulePolygon_EX(const ZQI_IVS_POLYGON& polygon, const tagVRColor& color);
  void DrawPos();
  void DrawPicture();
  // Intelligent video (rules with their alarm state, targets, and the fire and ship packs through
  // DrawFireInfo; lanes and incidents are not drawn yet): 0x8000000D without an owning view.
  int DrawIVSInfo(_INTEL_INFO* info);
  // Target tracks: a trail per tracked target of where it stood, a point about every 20 picture
  // pixels, kept for the track time-out.
  struct TrackPoint {
    uint32_t stamp;
    float x, y;  // normalised to the window
  };
  struct Track {
    uint32_t id;
    bool seen, alarm, shown;
    uint32_t alarm_stamp, last_seen;
    uint8_t payload[6];  // red, green, blue, -, time-out in seconds, mode
    TrackPoint last;
    uint32_t count;
    TrackPoint points[256];
  };
  struct TrackList {
    uint32_t count = 0;
    Track tracks[30];
  };
  void ResetTracks();
  void DrawTrackInfo(const _INTEL_INFO* info);
  void UpdateTargetTrack(const VEK_TARGET_BLOB& target, TrackList* list);
  void UpdateTargetTrackPoint(Track* track, float x, float y);
  // Tracks of targets gone for more than 500 ms are removed; the others follow the frame's list.
  void ModifyTargetTrackData(TrackList* list, const VEK_TARGET_BLOB* targets, uint32_t count);
  void DrawTargetTrackLine(const TrackList& list);
  // An arrowhead at the end of the segment from `from` to `to` (normalised).
  void DrawAID_Ex(const tagVRPoint& from, const tagVRPoint& to, const tagVRColor& color);
  // The on-screen text boxes of a frame's type-9 record.
  void DrawMBOSDInfo(const _INTEL_INFO* info);
  // The face-detection rule of a frame: alarmed by the first alarm of channel 0, drawn as a rule.
  void DrawFaceRule(const _INTEL_INFO& info);
  // A traffic incident: a red segment with its arrowhead, held 20 frames after it stops coming.
  void DrawIncident(const _INTEL_INFO& info);
  void DrawAID(const ZQI_ITS_AID_INFO& incident);
  // Lane states from the frame's lane list and the kept statistics.
  void KeepLanes(_INTEL_INFO* info);
  // Each lane of the kept statistics: its figures as text, then its polygon.
  void DrawLanes();
  // The fire display (bit 0x10) and, within intelligent video, the fire and ship packs.
  void DrawFireInfo();
  // The motion grid of a frame (bit 6): 0x8000000D without an owning view.
  int DrawMDInfo(const _INTEL_INFO* info);
  // One green grid line between window pixels, turned by the frame's rotation.
  void DrawMDLine(float x0, float y0, float x1, float y1);
  // The kept thermal record (replaced by the frame's one, bit 13), then aged.
  void DrawThermal(const _INTEL_INFO* info);

  int port_;
  void* view_;
  uint32_t window_width_ = 0, window_height_ = 0;
  uint32_t picture_width_ = 0, picture_height_ = 0;
  int rotation_ = -1;
  float frame_rate_ = 0;
  MP_DRAW_CB draw_cb_ = nullptr;
  void* draw_user_ = nullptr;
  int draw_value_ = 0;
  MP_IVS_DRAW_CB ivs_cb_ = nullptr;
  void* ivs_user_ = nullptr;
  MP_ADDITION_DATA_CB addition_cb_ = nullptr;
  void* addition_user_ = nullptr;
  uint32_t addition_kind_ = 0;
  std::unique_ptr<PrivateDataDisplay> layer_;

  uint32_t kinds_ = 0;
  uint32_t fire_subs_ = 0;
  uint32_t thermal_subs_ = 0;
  bool ivs_on_ = true;
  _POS_BGRECT_COLOR_ pos_color_{};
  float ratio_ = 1.5f;

  RuleTable rules_a_[2], rules_b_[2];
  // The rule lists drawn on every frame until a newer one replaces them.
  INTEL_RULE_LIST_A kept_rule_a_[2];
  INTEL_RULE_LIST_B kept_rule_b_[2];
  // Target statuses of lists 1 and 2 per channel, kept from the last frame that drew them.
  TargetTable targets1_[2], targets2_[2];
  // Lists 1 and 2 of channel 0, then of channel 1.
  std::unique_ptr<TrackList[]> tracks_;
  uint32_t track_timeout_ = 30000;
  uint32_t empty_frames_[2] = {};  // frames without targets, per target list
  float t_bottom_ = 0;             // where a target's label goes when it cannot be raised
  uint32_t frame_stamp_ = 0;
  INTEL_POS_INFO pos_{};
  uint8_t pos_command_[16] = {};
  std::vector<uint8_t> thermal_, fire_, mpr_;
  uint32_t thermal_age_ = 0;
  MotionGrid md_grid_;
  uint8_t* picture_ = nullptr;
  uint32_t picture_capacity_ = 0, picture_length_ = 0;
  INTEL_PICTURE_INFO picture_info_{};

  // Fire and ship detection: the second-generation fire display (kind 0x10) and, from the
  // intelligent-video step, the legacy fire boxes and both ship packs with their alarm table.
  void DrawFFDAlarmInfoSec(uint8_t* pack);
  void DrawFireShipPacks(const _INTEL_INFO* info);
  void DrawFFDAlarmInfo(const uint8_t* pack);
  void DrawShipDetecInfo(uint8_t* pack);
  void DrawShipDetecInfo_EX(uint8_t* pack);
  // A ship pack's region: its points joined and closed, width 2.
  void DrawShipRegion(const uint8_t* points, uint32_t count, const tagVRColor& color);
  // A box's four sides (window pixels), width 2, the top-left corner closed.
  void DrawOutline(float left, float top, float right, float bottom, const tagVRColor& color);
  FireShipState fire_ship_;

  // Traffic: the face rule's status (entry 64 of list A, channel 0), the held incident, the kept
  // lane statistics and lane list and the lane states.
  RuleStatus face_status_{};
  ZQI_ITS_AID_INFO incident_{};
  bool incident_held_ = false;
  uint32_t incident_frames_ = 0;
  ZQI_ITS_TPS_INFO lane_stats_{};
  ZQI_ITS_TPS_RULE_LIST lane_list_{};
  struct LaneState {
    uint32_t id, state, stamp;
  };
  LaneState lane_states_[ITS_MAX_LANES]{};
};

#endif  // QV_PLAYER_OVERLAY_ZQ_PRIVATE_RENDERER_H_
