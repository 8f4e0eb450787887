// Positions of the manager: totals of a file, the play position, key-frame
// positions, the MP4 byte offset of a time, and the checks of seeking,
// stepping backward and back play. Decoding up to a target inside a group
// of pictures needs decoder-module operations this build's module interface
// does not carry: the seeks themselves answer 0x80000004 after their checks.
#include "mp_manager.h"
#include "source.h"
#include "splitter.h"

namespace {

bool Idle(int s) { return s == MP_STATE_OPENED || s == MP_STATE_CLOSED || s == MP_STATE_STOPPED; }

bool IsRunning(int s) {
  return s == MP_STATE_PLAYING || s == MP_STATE_PAUSED || s == MP_STATE_STEP_FORWARD ||
         s == MP_STATE_STEP_BACKWARD || s == MP_STATE_BACK_PLAY;
}

}  // namespace

int CMPManager::GetTotalFrameNum(uint32_t* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  if (m_bFileMode == 0) {
    _MP_MEDIA_INFO_ info{};
    const int r = GetMediaInfo(&info);
    return r != MP_NOERROR ? r : MP_E_NO_PROXY;
  }
  if (m_nStatus == MP_STATE_CLOSED) return MP_E_ORDER;
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  // The index thread may fill the range in meanwhile: it is read by value.
  int64_t first = 0, last = 0;
  const int r = m_pSource->GetFrameRange(&first, &last);
  if (r != MP_NOERROR) return r;
  const int64_t d = last - first;
  *out = d < 0 ? 1 : static_cast<uint32_t>(d + 1);
  return MP_NOERROR;
}

int CMPManager::GetPlayPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  if (m_pRenderer == nullptr || m_pSource == nullptr) return MP_E_NO_PROXY;
  _MP_FRAME_INFO_ frame{};
  switch (kind) {
    case 2:
    case 1: {
      const int r = GetCurrentFrameInfo(&frame, 0);
      if (r != MP_NOERROR) return r;
      out->nValue = kind == 2 ? frame.nFrameNum : frame.nTimeStamp;
      return MP_NOERROR;
    }
    case 0: {
      if (m_bFileMode == 0) {
        out->fRelative = -1.0f;
        return MP_E_SUPPORT;
      }
      uint32_t total = 0;
      int r = GetTotalFrameNum(&total);
      if (r != MP_NOERROR) return r;
      if (total == 1) return m_pSource->GetPosition(0, out);
      if (m_bPlayEnd.load() != 0) {
        const bool back =
            m_nStatus.load() == MP_STATE_BACK_PLAY || m_nPreStatus.load() == MP_STATE_BACK_PLAY;
        out->fRelative = back ? 0.0f : 1.0f;
        return MP_NOERROR;
      }
      r = GetCurrentFrameInfo(&frame, 0);
      if (r != MP_NOERROR) return r;
      const uint64_t percent = (static_cast<uint64_t>(frame.nFrameNum) * 100 + 100) / total;
      out->fRelative = static_cast<float>(percent) / 100.0f;
      return MP_NOERROR;
    }
    default:
      return MP_E_SUPPORT;
  }
}

int CMPManager::SetPlayPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_ value) {
  if (Idle(m_nStatus.load())) return MP_E_ORDER;
  if (m_nDecodeType == 1) return MP_E_SUPPORT;
  if (m_pSource == nullptr || m_pSplitter == nullptr || m_pDecoder == nullptr ||
      m_pRenderer == nullptr) {
    return MP_E_NO_PROXY;
  }
  if (m_bFileMode == 0) return MP_E_SUPPORT;
  uint32_t total = 0;
  int r = GetTotalFrameNum(&total);
  if (r != MP_NOERROR) return r;
  switch (kind) {
    case 2:
      if (value.nValue >= total) return MP_E_PARAMETER;
      break;
    case 0:
      if (!(value.fRelative >= 0.0f && value.fRelative <= 1.0f)) return MP_E_PARAMETER;
      break;
    case 1:
      break;
    default:
      return MP_E_PARAMETER;
  }
  return MP_E_SUPPORT;
}

int CMPManager::FrameBackward() {
  if (m_nDecodeType == 1 || m_bFileMode == 0) return MP_E_SUPPORT;
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  if (!m_pSource->HasFileIndex()) return MP_E_ORDER;
  const int s = m_nStatus.load();
  if (s != MP_STATE_PAUSED && s != MP_STATE_STEP_FORWARD && s != MP_STATE_STEP_BACKWARD &&
      s != MP_STATE_PLAYING && s != MP_STATE_BACK_PLAY) {
    return MP_E_ORDER;
  }
  _MP_FRAME_INFO_ frame{};
  const int r = GetCurrentFrameInfo(&frame, 0);
  if (r != MP_NOERROR) return r;
  const bool from_back_play = s == MP_STATE_BACK_PLAY || m_nPreStatus.load() == MP_STATE_BACK_PLAY;
  if (from_back_play) {
    uint32_t total = 0;
    if (GetTotalFrameNum(&total) == MP_NOERROR && frame.nFrameNum + 1 >= total) {
      return MP_E_NO_PROXY;  // already at the last frame
    }
  } else if (frame.nFrameNum == 0) {
    return MP_E_NO_PROXY;  // nothing before frame 0
  }
  return MP_E_SUPPORT;
}

int CMPManager::BackPlay() {
  if (m_bFileMode == 0 && m_nStreamMode.load() != 1) return MP_E_SUPPORT;  // real time
  const int s = m_nStatus.load();
  if (s != MP_STATE_PLAYING && s != MP_STATE_PAUSED && s != MP_STATE_STEP_FORWARD &&
      s != MP_STATE_STEP_BACKWARD && s != MP_STATE_BACK_PLAY) {
    return MP_E_ORDER;
  }
  if (m_pRenderer == nullptr || m_pSource == nullptr) return MP_E_NO_PROXY;
  _MP_MEDIA_INFO_ info{};
  const int r = GetMediaInfo(&info);
  return r != MP_NOERROR ? r : MP_E_SUPPORT;
}

int CMPManager::GetKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* out, int stream) {
  if (m_pSource == nullptr || !m_pSource->HasFileIndex()) return MP_E_ORDER;
  return m_pSource->GetKeyFramePos(kind, value, out, stream);
}

int CMPManager::GetNextKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* out, int stream) {
  if (m_pSource == nullptr || !m_pSource->HasFileIndex()) return MP_E_ORDER;
  return m_pSource->GetNextKeyFramePos(kind, value, out, stream);
}

int CMPManager::GetMpOffset(uint32_t ms, int* offset) {
  if (m_pSplitter == nullptr) return MP_E_NO_PROXY;
  if (!IsRunning(m_nStatus.load())) return MP_E_ORDER;
  if (m_bFileMode != 0) return MP_E_SUPPORT;
  if (offset == nullptr ||
      static_cast<uint64_t>(ms) > static_cast<uint64_t>(m_nProbeDuration) * 1000) {
    return MP_E_PARAMETER;
  }
  ResetBuffer(0, 0);
  uint64_t at = 0;
  const int r = m_pSplitter->GetMpOffset(ms, &at);
  if (r == MP_NOERROR) *offset = static_cast<int>(at);
  return r;
}

int CMPManager::GetNotSupportReversPlay(int* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  *out = m_nStatus.load() == MP_STATE_BACK_PLAY ? 1 : 0;
  return MP_NOERROR;
}
