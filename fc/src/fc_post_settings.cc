/*
 * Checks the overlay records a caller gives and keeps copies for the thread that draws them. Set
 * picks the checker by type and raises that type's flag only once the record is accepted, so a
 * refused record leaves the earlier settings in force. The overlay records are guarded by one
 * mutex, which Set takes before calling the private setters; overlay() and font_path() hand out
 * copies made under it. The encoder set-up is kept apart, outside that mutex.
 */
#include "fc_post_settings.h"

#include <string.h>
#include <sys/stat.h>

#include "vudevu_log.h"

namespace {

// A font is a file that exists; the path holds 1 to 255 characters.
bool FontExists(const char* path, size_t capacity) {
  // The bounded scan never leaves the field; a result equal to capacity means no terminator was
  // found, so the path is refused before stat reads it.
  const size_t n = strnlen(path, capacity);
  if (n == 0 || n >= capacity || n > 255) return false;
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

uint32_t CFCPostSettings::Set(int type, const void* record, uint32_t length, bool sync) {
  if (type != kText && type != kRect && (type != kStreamText || sync)) return FC_E_SUPPORT;
  if (record == nullptr) return FC_E_PARAMETER;
  std::lock_guard<std::mutex> g(mutex_);
  uint32_t r;
  switch (type) {
    case kText:
      r = SetLines(record, length, sync);
      break;
    case kRect:
      r = SetRect(record, length);
      break;
    default:
      r = SetFont(record);
      break;
  }
  // The type values 1, 2 and 4 are themselves the flag bits, so text and rectangle together give
  // 3.
  if (r == FC_OK) flags_.fetch_or(static_cast<uint32_t>(type));
  return r;
}

// Every line is checked before anything is stored, so one bad line leaves the old table whole. The
// checks also come before the call-order test: a bad table gets FC_E_PARAMETER even while another
// is held.
uint32_t CFCPostSettings::SetLines(const void* record, uint32_t length, bool sync) {
  if (length != sizeof(FC_POS_INFO_STRU)) {
    VU_LOG(5, "nPostProcDataLen not equal to sizeof(m_stPosInfo)!");
    return FC_E_PARAMETER;
  }
  FC_POS_INFO_STRU info;
  memcpy(&info, record, sizeof info);
  if (info.nLines < 1 || info.nLines > VudevU::kMppMaxLines || info.pLines == nullptr) {
    return FC_E_PARAMETER;
  }
  for (uint32_t i = 0; i < info.nLines; ++i) {
    const FC_POS_LINE_STRU& l = info.pLines[i];
    if (info.bPermille != 0 && (l.nX > 1000 || l.nY > 1000)) return FC_E_PARAMETER;
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(l.fAlpha >= 0.0f && l.fAlpha <= 1.0f)) {
      VU_LOG(5, "line[%u] falpha[%f] exceed!", i, l.fAlpha);
      return FC_E_PARAMETER;
    }
    if (l.nTextSize < 1 || l.nTextSize > 64) {
      VU_LOG(5, "line[%u] TextSize[%u] exceed!", i, l.nTextSize);
      return FC_E_PARAMETER;
    }
    if (!FontExists(l.szFontPath, sizeof l.szFontPath)) {
      VU_LOG(5, "font[%.255s] not exist!", l.szFontPath);
      return FC_E_PARAMETER;
    }
  }
  // The threaded run keeps the table it has until the stop frees it.
  if (lines_set_ && !sync) return FC_E_CALLORDER;
  // The lines are copied byte for byte between the two types, which needs equal sizes.
  static_assert(sizeof(VudevU::_MPP_TEXT_LINE_) == sizeof(FC_POS_LINE_STRU));
  lines_.assign(info.nLines, VudevU::_MPP_TEXT_LINE_{});
  for (uint32_t i = 0; i < info.nLines; ++i) {
    memcpy(&lines_[i], &info.pLines[i], sizeof lines_[i]);
    lines_[i].szText[127] = 0;  // the text ends inside its line
  }
  permille_ = info.bPermille;
  lines_set_ = true;
  return FC_OK;
}

uint32_t CFCPostSettings::SetRect(const void* record, uint32_t length) {
  if (length != sizeof(FC_OVERLAY_RECT_PARAM_STRU)) {
    VU_LOG(5, "nPostProcDataLen not equal to sizeof(FC_OVERLAY_RECT_PARAM)!");
    return FC_E_PARAMETER;
  }
  FC_OVERLAY_RECT_PARAM_STRU r;
  memcpy(&r, record, sizeof r);
  // Edges are thousandths of the picture and must enclose some area: left 200 with right 200 is
  // refused. The alpha fraction needs a nonzero denominator and may not exceed one.
  if (r.nLeft > 1000 || r.nTop > 1000 || r.nRight > 1000 || r.nBottom > 1000 ||
      r.nRight <= r.nLeft || r.nBottom <= r.nTop || r.nAlphaDen == 0 || r.nAlphaNum > r.nAlphaDen) {
    return FC_E_PARAMETER;
  }
  rect_ = VudevU::_MPP_OVERLAYRECT_INFO_{r.nLeft,
                                         r.nTop,
                                         static_cast<int32_t>(r.nRight),
                                         static_cast<int32_t>(r.nBottom),
                                         r.nRed,
                                         r.nGreen,
                                         r.nBlue,
                                         0,
                                         r.nAlphaNum,
                                         r.nAlphaDen};
  return FC_OK;
}

uint32_t CFCPostSettings::SetFont(const void* record) {
  const char* path = static_cast<const char*>(record);
  // Read no further than a path may be: 255 characters and its end.
  if (!FontExists(path, 256)) {
    VU_LOG(5, "font[%.255s] not exist or its path is too long!", path);
    return FC_E_PARAMETER;
  }
  // Reading up to the terminator is bounded here, as FontExists found one within 256 bytes.
  font_path_.assign(path);
  return FC_OK;
}

CFCPostSettings::Overlay CFCPostSettings::overlay() const {
  std::lock_guard<std::mutex> g(mutex_);
  return Overlay{lines_, permille_, rect_};
}

std::string CFCPostSettings::font_path() const {
  std::lock_guard<std::mutex> g(mutex_);
  return font_path_;
}

// The flags, rectangle and font stay. A text flag left without lines draws nothing, since the
// drawing side also tests for an empty table.
void CFCPostSettings::Clear() {
  std::lock_guard<std::mutex> g(mutex_);
  lines_.clear();
  lines_set_ = false;
}

// Marks the table as held without touching its lines, so a later threaded text Set gets
// FC_E_CALLORDER until Clear.
void CFCPostSettings::HoldLines() {
  std::lock_guard<std::mutex> g(mutex_);
  lines_set_ = true;
}

// The record is read when an encoder is created, so a later call does not alter one already
// running.
uint32_t CFCPostSettings::SetVideoEncParam(const FC_VENC_INIT_PARAM_STRU* param) {
  if (param == nullptr) return FC_E_PARAMETER;
  venc_ = *param;
  venc_set_ = true;
  return FC_OK;
}
