/*
 * Keeps the private data that arrives beside or inside video frames and paints it over the
 * picture. UpdatePrivateData takes records outside the frames and stores rules, POS settings and a
 * picture; DoDisplayCallBack runs for a frame, draws the kinds enabled in kinds_ through layer_,
 * flushes it and then calls the host's callbacks. Thermal, fire and MPR data are copied from the
 * frame, so they can be drawn on later frames that bring none. Window size, rotation and stamp are
 * refreshed at the start of a display call, because the drawing methods read them from members.
 */
#include "zq_private_renderer.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace {

constexpr int kBadArg = static_cast<int>(0x80000008);
constexpr int kOrder = static_cast<int>(0x80000005);
constexpr int kAlloc = static_cast<int>(0x80000003);

// Bit 0 of the ninth byte of the POS display settings: the POS text comes with every frame.
bool PerFrameRefresh(const uint8_t* command) { return (command[8] & 0x1) != 0; }

// A frame node's private area when it holds a whole record.
_INTEL_INFO* FrameRecord(DATA_NODE* node) {
  // The record stays inside the node: changes made through the pointer reach the node, and it is
  // valid as long as the node's buffer is.
  if (node->pExtra == nullptr || node->nExtraLength < sizeof(_INTEL_INFO)) return nullptr;
  return reinterpret_cast<_INTEL_INFO*>(node->pExtra);
}

// What the IVS-draw callback learns of the picture it draws over: the picture and its private
// record, as the node holds them.
_MP_FRAME_INFO_ IvsFrameInfo(const DATA_NODE& node, _INTEL_INFO* info) {
  const RENDER_PARA& para = node.stRenderPara;
  _MP_FRAME_INFO_ f{};
  f.nKind = para.nDataKind;
  f.nDataLength = node.nDataLength;
  f.nFrameNum = para.nFrameNum;
  f.nTimeStamp = para.nTimeStamp;
  // Written so that a rate that is not a number gives 40 too.
  f.nFrameInterval =
      para.fFrameRate >= 0.0001f ? static_cast<uint32_t>(1000.0f / para.fFrameRate) : 40;
  f.nWidth = para.nWidth;
  f.nHeight = para.nHeight;
  f.fFrameRate = para.fFrameRate;
  f.nPrivateKind = 2;
  // Without a record the private length and pointer stay zero from the initialisation above.
  if (info != nullptr) {
    f.nPrivateLength = node.nExtraLength;
    f.pPrivateData = reinterpret_cast<uint8_t*>(info);
  }
  return f;
}

}  // namespace

CZQ_PRIVATE_RENDERER::CZQ_PRIVATE_RENDERER(int port, void* view) : port_(port), view_(view) {
  InitMember();
}

CZQ_PRIVATE_RENDERER::~CZQ_PRIVATE_RENDERER() {
  // The picture buffer is owned here; the view is not, and is just forgotten.
  delete[] picture_;
  layer_.reset();
  view_ = nullptr;
}

void CZQ_PRIVATE_RENDERER::InitMember() {
  // The picture buffer and its capacity are left alone here, as are the callbacks; a zero
  // picture_length_ is enough to hide an old picture.
  kinds_ = PRIV_KIND_IVS | PRIV_KIND_MOTION | PRIV_KIND_FIRE;
  fire_subs_ = 0xF;
  // With no sub-kind on, no thermal rule is drawn until RenderPrivateDataEx enables one, which
  // needs the thermal kind enabled first.
  thermal_subs_ = 0;
  ivs_on_ = true;
  pos_color_ = _POS_BGRECT_COLOR_{1.0f, 0.0f, 0.0f, 0.6f};
  ratio_ = 1.5f;
  for (int c = 0; c < 2; ++c) rules_a_[c].count = rules_b_[c].count = 0;
  memset(kept_rule_a_, 0, sizeof kept_rule_a_);
  for (int c = 0; c < 2; ++c) targets1_[c].count = targets2_[c].count = 0;
  ResetTracks();
  memset(kept_rule_b_, 0, sizeof kept_rule_b_);
  frame_stamp_ = 0;
  memset(&pos_, 0, sizeof pos_);
  memset(pos_command_, 0, sizeof pos_command_);
  thermal_.clear(), fire_.clear(), mpr_.clear();
  thermal_age_ = 0;
  picture_length_ = 0;
  memset(&picture_info_, 0, sizeof picture_info_);
  window_width_ = window_height_ = picture_width_ = picture_height_ = 0;
  // -1 means no rotation, as 0 is already a rotation code.
  rotation_ = -1;
  frame_rate_ = 0;
  fire_ship_ = FireShipState{};
  face_status_ = RuleStatus{};
  incident_ = ZQI_ITS_AID_INFO{};
  incident_held_ = false;
  incident_frames_ = 0;
  lane_stats_ = ZQI_ITS_TPS_INFO{};
  lane_list_ = ZQI_ITS_TPS_RULE_LIST{};
  for (LaneState& s : lane_states_) s = LaneState{};
}

int CZQ_PRIVATE_RENDERER::RegisterAdditionDataCB(uint32_t kind, MP_ADDITION_DATA_CB cb,
                                                 void* user) {
  // The kind is not checked here; DoDisplayCallBack makes the call only when it is 0x801.
  addition_kind_ = kind, addition_cb_ = cb, addition_user_ = user;
  return 0;
}

int CZQ_PRIVATE_RENDERER::RegisterIVSDrawCB(MP_IVS_DRAW_CB cb, void* user) {
  ivs_cb_ = cb, ivs_user_ = user;
  // A host callback replaces the built-in IVS and motion drawing, and removing it brings that
  // back. A host that wants both has to call EnableIVS after registering.
  ivs_on_ = cb == nullptr;
  return 0;
}

int CZQ_PRIVATE_RENDERER::RegisterDrawCB(MP_DRAW_CB cb, void* user, int value) {
  // The value is also handed to the layer when that is created, so one registered after the first
  // frame reaches the callback but not the layer.
  draw_cb_ = cb, draw_user_ = user, draw_value_ = value;
  return 0;
}

int CZQ_PRIVATE_RENDERER::EnableIVS() {
  ivs_on_ = true;
  return 0;
}

int CZQ_PRIVATE_RENDERER::DisableIVS() {
  ivs_on_ = false;
  return 0;
}

int CZQ_PRIVATE_RENDERER::ReviseIntelParam() {
  // Gives a kept thermal record a full hold from now on; one already cleared does not come back.
  thermal_age_ = 0;
  return 0;
}

int CZQ_PRIVATE_RENDERER::SetPosBGRectColor(_POS_BGRECT_COLOR_ color) {
  pos_color_ = color;
  return 0;
}

int CZQ_PRIVATE_RENDERER::SetPrivateFatio(float ratio) {
  ratio_ = ratio;
  return 0;
}

int CZQ_PRIVATE_RENDERER::InputClipWH(uint32_t left, uint32_t top, uint32_t width,
                                      uint32_t height) {
  clip_[0] = left, clip_[1] = top, clip_[2] = width, clip_[3] = height;
  return 0;
}

int CZQ_PRIVATE_RENDERER::GetStatus(uint32_t kind, int* on) {
  if (on == nullptr) return kBadArg;
  // Just these kinds can be asked for, one at a time; a combination of bits ends in the default
  // branch.
  switch (kind) {
    case PRIV_KIND_PICTURE:
    case PRIV_KIND_FIRE:
    case PRIV_KIND_THERMAL:
    case PRIV_KIND_OSD:
      *on = (kinds_ & kind) != 0 ? 1 : 0;
      return 0;
    default:
      return kBadArg;
  }
}

int CZQ_PRIVATE_RENDERER::RenderPrivateData(uint32_t kinds, int on) {
  // Bits above the low seven are dropped without an error.
  const uint32_t known = kinds & 0x7Fu;
  kinds_ = on != 0 ? (kinds_ | known) : (kinds_ & ~known);
  return 0;
}

int CZQ_PRIVATE_RENDERER::RenderPrivateDataEx(uint32_t kinds, uint32_t sub_kinds, int on) {
  if (kinds & PRIV_KIND_FIRE) {
    // Sub-kinds can be switched on only while their main kind is on; switching them off works at
    // any time.
    if (on != 0 && (kinds_ & PRIV_KIND_FIRE) == 0) return kOrder;
    const uint32_t subs = sub_kinds & 0xFu;
    fire_subs_ = on != 0 ? (fire_subs_ | subs) : (fire_subs_ & ~subs);
  }
  if (kinds & PRIV_KIND_THERMAL) {
    if (on != 0 && (kinds_ & PRIV_KIND_THERMAL) == 0) return kOrder;
    // Surplus bits are refused here but masked off for fire. If one call names both kinds and this
    // part fails, the fire change has already been made and stays.
    if (sub_kinds > 7) return kBadArg;
    thermal_subs_ = on != 0 ? (thermal_subs_ | sub_kinds) : (thermal_subs_ & ~sub_kinds);
  }
  return 0;
}

uint32_t CZQ_PRIVATE_RENDERER::rule_status_count(int list, int channel) const {
  // Any list number but 0 means the second set, and a channel outside 0..1 counts as empty.
  if (channel < 0 || channel > 1) return 0;
  return list == 0 ? rules_a_[channel].count : rules_b_[channel].count;
}

int CZQ_PRIVATE_RENDERER::UpdatePrivateData(uint8_t* record, uint32_t length, uint32_t stamp) {
  // Refused records are counted too, and their length and stamp are remembered.
  ++updates_;
  last_length_ = length, last_stamp_ = stamp;
  if (record == nullptr || length < sizeof(_INTEL_INFO)) return kOrder;
  auto* info = reinterpret_cast<_INTEL_INFO*>(record);
  KeepRuleLists(info, stamp);
  // Out of band, an alarm names its rule by id and event word only.
  AlarmRules(*info, stamp, false);
  AlarmKeptTargets(*info, stamp);
  if (info->flags & INTEL_POS) {
    // The settings are copied first because the refresh bit is read from the new copy. With that
    // bit set, the text is left to DoDisplayCallBack; a record with no items keeps the old text.
    memcpy(pos_command_, info->pos_command, sizeof pos_command_);
    if (!PerFrameRefresh(pos_command_) && info->pos.count != 0) {
      pos_ = info->pos;
      pos_.count = std::min<uint32_t>(pos_.count, INTEL_POS_ITEMS);
    }
  }
  if (info->flags & INTEL_PICTURE) {
    INTEL_PICTURE_INFO& pic = info->picture;
    // The cap is written into the caller's record, and the length taken from it below then fits
    // the buffer.
    if (pic.length > PRIV_MAX_PICTURE) pic.length = PRIV_MAX_PICTURE;
    // The buffer is allocated once at the largest size and then reused. After a failure the
    // capacity is 0, so the next picture tries again.
    if (picture_ == nullptr || picture_capacity_ < PRIV_MAX_PICTURE) {
      delete[] picture_;
      picture_ = new (std::nothrow) uint8_t[PRIV_MAX_PICTURE];
      picture_capacity_ = picture_ != nullptr ? PRIV_MAX_PICTURE : 0;
      picture_length_ = 0;
      if (picture_ == nullptr) return kAlloc;
    }
    picture_length_ = pic.picture != nullptr ? pic.length : 0;
    if (picture_length_ != 0) memcpy(picture_, pic.picture, picture_length_);
    // The copied info still holds the sender's pointer; drawing uses picture_ instead, as that
    // pointer may not outlive this call.
    picture_info_ = pic;
  }
  return 0;
}

int CZQ_PRIVATE_RENDERER::RotatePoint(float* x, float* y, int code) {
  if (x == nullptr || y == nullptr || *x < 0 || *y < 0) return kBadArg;
  // Values above 1 are pulled back to 1, negative ones were refused. The copies are needed because
  // each result may depend on the other input. For (0.25, 0.1), code 0 gives (0.1, 0.75), code 1
  // (0.9, 0.25), code 2 (0.75, 0.9), and code 3, a vertical mirror, (0.25, 0.9).
  const float px = std::min(*x, 1.0f), py = std::min(*y, 1.0f);
  switch (code) {
    case 0:
      *x = py, *y = 1 - px;
      return 0;
    case 1:
      *x = 1 - py, *y = px;
      return 0;
    case 2:
      *x = 1 - px, *y = 1 - py;
      return 0;
    case 3:
      *x = px, *y = 1 - py;
      return 0;
    default:
      return kBadArg;
  }
}

int CZQ_PRIVATE_RENDERER::RotateTarget(float* x, float* y, float* width, float* height, int code) {
  if (x == nullptr || y == nullptr || width == nullptr || height == nullptr) return kBadArg;
  for (float v : {*x, *y, *width, *height}) {
    // The negated test refuses values that are not numbers as well.
    if (!(v >= 0 && v <= 1)) return kBadArg;
  }
  if (code < 0 || code > 3) return kBadArg;
  // Work is done on copies, so refused input leaves the caller's values unchanged. The checks
  // above also mean that RotatePoint cannot fail here.
  float cx = *x, cy = *y;
  RotatePoint(&cx, &cy, code);
  const float w = *width, h = *height;
  // The turned corner stays the anchor, so a size may become negative and point back from it. Code
  // 0 turns corner (0.1, 0.2) with size 0.3 x 0.4 into corner (0.2, 0.9) with size 0.4 x -0.3,
  // covering 0.6 to 0.9 downwards. Callers must accept negative sizes.
  switch (code) {
    case 0:
      *width = h, *height = -w;
      break;
    case 1:
      *width = -h, *height = w;
      break;
    case 2:
      *width = -w, *height = -h;
      break;
    default:
      *width = w, *height = -h;
      break;
  }
  *x = cx, *y = cy;
  return 0;
}

int CZQ_PRIVATE_RENDERER::MOB_DrawFont(tagVRRectF* rect, const char* text, int font_width,
                                       int font_height, tagVRColor* color, int gb2312) {
  // The ratio changes even when nothing is drawn, as this comes before the argument test.
  ratio_ = 1.0f;
  if (text == nullptr || layer_ == nullptr || rect == nullptr) return 0;
  // n is one less than the byte count, so empty and one-byte texts skip the division below.
  const int n = static_cast<int>(strlen(text)) - 1;
  const int room = static_cast<int>((1.0f - rect->fLeft) * static_cast<float>(window_width_));
  // Glyphs are narrowed when the text would pass the right edge. With 100 pixels of room, n = 20
  // and width 10, the need is 240, so the width becomes 100 / 20 + 2 = 7. Anything under 7 ends as
  // 6.
  if (n > 0 && room < n * (font_width + 2)) font_width = room / n + 2;
  if (font_width < 7) font_width = 6;
  return layer_->DrawFont(rect, text, font_width, font_height, color, gb2312, 0, nullptr);
}

void CZQ_PRIVATE_RENDERER::DrawPos() {
  if (layer_ == nullptr) return;
  const uint8_t* box = pos_.box;
  // The box is in percent of the window, and a zero width or height means no background.
  if (box[2] != 0 && box[3] != 0) {
    float x = box[0] / 100.0f, y = box[1] / 100.0f, w = box[2] / 100.0f, h = box[3] / 100.0f;
    // If the box is refused, for instance with a value above 100 percent, it is drawn unrotated.
    if (rotation_ != -1) RotateTarget(&x, &y, &w, &h, rotation_);
    const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
    // Each corner is cut to whole pixels. Negative sizes after a rotation do no harm, since the
    // corners are plain sums.
    tagVRPoint corners[4] = {
        {static_cast<float>(static_cast<int>(x * W)), static_cast<float>(static_cast<int>(y * H))},
        {static_cast<float>(static_cast<int>((x + w) * W)),
         static_cast<float>(static_cast<int>(y * H))},
        {static_cast<float>(static_cast<int>((x + w) * W)),
         static_cast<float>(static_cast<int>((y + h) * H))},
        {static_cast<float>(static_cast<int>(x * W)),
         static_cast<float>(static_cast<int>((y + h) * H))},
    };
    tagVRPoint* pts[4] = {&corners[0], &corners[1], &corners[2], &corners[3]};
    tagVRColor c{pos_color_.fR, pos_color_.fG, pos_color_.fB, pos_color_.fA};
    layer_->DrawPolygon(pts, 4, 1, &c, 1);
  }
  // Both reference sizes are divisors below. The box above does not need them and is drawn
  // regardless.
  if (pos_.ref_width == 0 || pos_.ref_height == 0) return;
  const uint32_t count = std::min<uint32_t>(pos_.count, INTEL_POS_ITEMS);
  for (uint32_t i = 0; i < count; ++i) {
    const INTEL_POS_ITEM& item = pos_.items[i];
    // The item's text may fill its field, so a terminator is added.
    char text[INTEL_POS_TEXT + 1];
    memcpy(text, item.text, INTEL_POS_TEXT);
    text[INTEL_POS_TEXT] = 0;
    tagVRRectF r{static_cast<float>(item.y) / static_cast<float>(pos_.ref_height), 0,
                 static_cast<float>(item.x) / static_cast<float>(pos_.ref_width), 0};
    // The 64-bit product cannot overflow before the division. Font width 8 with a reference width
    // of 960 in a 1920 window gives 32, which MOB_DrawFont may still narrow.
    const int fw = static_cast<int>(static_cast<uint64_t>(pos_.font_width) * window_width_ * 2 /
                                    pos_.ref_width);
    // The height is taken at nine tenths: 20 with a reference height of 540 in a 1080 window gives
    // 36.
    const int fh = static_cast<int>(pos_.font_height * 0.9 * window_height_ / pos_.ref_height);
    tagVRColor white{255, 255, 255, 1};
    MOB_DrawFont(&r, text, fw, fh, &white, 1);
  }
}

void CZQ_PRIVATE_RENDERER::DrawPicture() {
  if (layer_ == nullptr || picture_ == nullptr || picture_length_ == 0) return;
  const INTEL_PICTURE_INFO& p = picture_info_;
  // The kept picture is drawn at its own size and format, and only when its bytes are all
  // there.
  if (p.format != SR_PF_RGBA || p.width == 0 || p.height == 0 ||
      static_cast<uint64_t>(p.width) * p.height * 4 > picture_length_) {
    return;
  }
  if (p.width < p.width_pct || p.height < p.height_pct) return;
  // The picture size is a divisor below.
  if (picture_width_ == 0 || picture_height_ == 0) return;
  const uint64_t W = picture_width_, H = picture_height_;
  const uint64_t left = static_cast<uint64_t>(p.left_pct), top = static_cast<uint64_t>(p.top_pct);
  tagSRRectF r;
  r.fLeft = p.left_pct / 100.0f;
  r.fTop = p.top_pct / 100.0f;
  // Position and size are each cut to whole picture pixels before they become a fraction again.
  // With width 25 and left 10 percent of 1920, 480 + 192 = 672 pixels give 0.35.
  r.fRight = static_cast<float>(W * p.width_pct / 100 + left * W / 100) / static_cast<float>(W);
  r.fBottom = static_cast<float>(H * p.height_pct / 100 + top * H / 100) / static_cast<float>(H);
  layer_->DrawPicture(picture_, static_cast<int>(p.width), static_cast<int>(p.height), &r,
                      SR_PF_RGBA, 1.0f);
}

int CZQ_PRIVATE_RENDERER::DoDisplayCallBack(void* context, DATA_NODE* node, void* render,
                                            int sub_port, int window_width, int window_height,
                                            int rotation) {
  if (node == nullptr) return kBadArg;
  ++draw_calls_;
  // These members are set before any drawing and before the early return below, so they follow the
  // latest frame even when it is not drawn on.
  window_width_ = static_cast<uint32_t>(window_width);
  window_height_ = static_cast<uint32_t>(window_height);
  rotation_ = rotation;
  const RENDER_PARA& para = node->stRenderPara;
  picture_width_ = para.nWidth, picture_height_ = para.nHeight;
  frame_rate_ = para.fFrameRate;
  frame_stamp_ = para.nTimeStamp;
  if (layer_ == nullptr) {
    // The layer is made once, with the render handle and sub-port of the first call, and later
    // frames reuse it.
    layer_.reset(new (std::nothrow) PrivateDataDisplay(port_, draw_value_, render, sub_port));
    if (layer_ == nullptr) return kAlloc;
  }
  // Polygons and pixel lines are refused until the layer has a resolution, so this comes before
  // all drawing.
  layer_->SetWindowResolution(window_width_, window_height_);
  // A frame with this mark gets no overlay, and the host's callbacks are not called for it.
  if (VIDEO_DIS_VISTREL(para) == VIDEO_DIS_VISTREL_MARK) return 0;
  _INTEL_INFO* info = FrameRecord(node);

  if (kinds_ & PRIV_KIND_POS) {
    // In per-frame mode a frame without POS items clears the text at once. The background box
    // remains, as DrawPos takes it from pos_ whatever the count.
    if (PerFrameRefresh(pos_command_)) {
      if (info != nullptr && (info->flags & INTEL_POS) && info->pos.count != 0) {
        pos_ = info->pos;
      } else {
        pos_.count = 0;
      }
    }
    DrawPos();
  }
  // This switch covers IVS, tracks and motion; DrawMPR below depends on its kind bit alone.
  if (ivs_on_) {
    if (kinds_ & PRIV_KIND_IVS) {
      DrawIVSInfo(info);
      DrawTrackInfo(info);
    }
    if ((kinds_ & PRIV_KIND_MOTION) && info != nullptr && (info->flags & INTEL_MOTION)) {
      DrawMDInfo(info);
    }
  }
  if (kinds_ & PRIV_KIND_PICTURE) DrawPicture();
  // The bytes are stored before DrawThermal, which restarts the age on the same flag and reads
  // thermal_. They are stored even while the kind is off.
  if (info != nullptr && (info->flags & INTEL_THERMAL)) {
    thermal_.assign(info->thermal, info->thermal + sizeof info->thermal);
  }
  if (kinds_ & PRIV_KIND_THERMAL) DrawThermal(info);
  if (info != nullptr && (info->flags & INTEL_FIRE)) {
    fire_.assign(info->fire, info->fire + sizeof info->fire);
  }
  // fire_ keeps the last record, so fire data is drawn on frames without any once the first has
  // come.
  if ((kinds_ & PRIV_KIND_FIRE) && !fire_.empty()) DrawFireInfo();
  if (info != nullptr) {
    if ((kinds_ & PRIV_KIND_OSD) && (info->flags & INTEL_TYPE9_BITS)) DrawMBOSDInfo(info);
    if (info->flags & INTEL_TYPE14) mpr_.assign(info->type14, info->type14 + sizeof info->type14);
  }
  if (kinds_ & PRIV_KIND_IVS) DrawMPR();
  // The host's drawing comes after ours.
  layer_->Flush();

  if (draw_cb_ != nullptr) draw_cb_(draw_user_, context, draw_user_, draw_value_);
  if (ivs_cb_ != nullptr) {
    if (info != nullptr) {
      // The host reads the record itself through the frame info, so the counts are capped in
      // place, and only where the flag says that the list is present.
      if ((info->flags & INTEL_RULE_A) && info->rule_a[0].count > 8) info->rule_a[0].count = 8;
      if ((info->flags & INTEL_IVS_DATA) && info->ivs_data.count > 8) info->ivs_data.count = 8;
    }
    // The frame info lives on this stack frame, so the host must copy what it needs during the
    // callback.
    const _MP_FRAME_INFO_ frame = IvsFrameInfo(*node, info);
    ivs_cb_(ivs_user_, context, &frame, ivs_user_, 0, 0);
  }
  // Called only if the host registered for 0x801 and this frame carries such data. The length is
  // capped to the array, and the data pointer leads into the node's record.
  if (addition_cb_ != nullptr && addition_kind_ == 0x801 && info != nullptr &&
      (info->flags & INTEL_ADDITION)) {
    MP_ADDITION_DATA data{0x801, 0, para.nTimeStamp,
                          std::min<uint32_t>(info->addition.length, sizeof info->addition.data),
                          info->addition.data};
    addition_cb_(nullptr, &data, addition_user_, 0);
  }
  return 0;
}
