// The settings the manager checks and hands to its modules, the windows and
// display regions of the two window slots, and frame doubling.
#include <string.h>

#include "data_ctrl.h"
#include "mp_lock.h"
#include "mp_manager.h"
#include "source.h"
#include "splitter.h"

namespace {

// Settings checked with this take exactly 0 or 1; another nonzero value such as 2 is refused, not
// read as "on".
bool Bool(int v) { return v == 0 || v == 1; }

}  // namespace

// A missing module answers 0x8000000d.
#define NEED(module) \
  if ((module) == nullptr) return MP_E_NO_PROXY

// Only the answer 1 of Check_Status counts. Most callers refuse with MP_E_ORDER when this is
// false; SetOverlayPriInfoFlag is the reverse and refuses when it is true.
bool CMPManager::Running() const { return Check_Status() == 1; }

// ---- Windows and display regions -------------------------------------------

int CMPManager::SetVideoWindow(void* window, int slot, int stream) {
  // Two tables must stay in step: m_nRegionId maps a slot to its region, negative for none, and
  // m_hWnd holds the window of each region. Slot and region numbers can differ, because windows
  // fill region 0 first and move down when it is freed.
  NEED(m_pRenderer);
  if (slot < 0 || slot > 1) return MP_E_PARAMETER;
  const int other = 1 - slot;
  int region = m_nRegionId[slot];
  if (window != nullptr) {
    // The slot already shows a window. The same window is only handed to the renderer again, with
    // no change to the tables.
    if (region >= 0 && m_hWnd[region] != nullptr) {
      if (m_hWnd[region] == window) {
        m_pRenderer->SetNeedDisplay(region, 1, stream);
        return m_pRenderer->SetVideoWindow(window, region, stream);
      }
      // A different window goes through a full removal first, which may renumber regions. Example:
      // slot 0 has A in region 0 and slot 1 has B in region 1. Giving slot 0 the window C moves B
      // to region 0, and C then lands in region 1.
      const int r = SetVideoWindow(nullptr, slot, stream);
      if (r != MP_NOERROR) return r;
    }
    // Chosen after the removal above, since that can change which region is free; the value read
    // from m_nRegionId earlier may be out of date by now.
    region = m_hWnd[0] != nullptr ? 1 : 0;
    m_pRenderer->SetNeedDisplay(region, 1, stream);
    const int r = m_pRenderer->SetVideoWindow(window, region, stream);
    // The tables change only when the renderer took the window, so a refused window leaves the
    // slot without a new region.
    if (r == MP_NOERROR) {
      m_nRegionId[slot] = region;
      m_hWnd[region] = window;
    }
    return r;
  }
  // Removing: a slot without a region names its region by its number.
  if (region < 0) region = slot;
  // From here on the tables are updated whatever the renderer answers; r only carries its last
  // answer to the caller.
  int r;
  if (region == 0 && m_hWnd[1] != nullptr) {
    // The window of region 1 moves to region 0.
    void* moved = m_hWnd[1];
    // The window is detached from region 1 before region 0 takes it, so it is not attached to both
    // at once. Region 0 also drops its old window before the moved one goes in.
    m_pRenderer->SetNeedDisplay(1, 0, stream);
    m_pRenderer->SetVideoWindow(nullptr, 1, stream);
    m_pRenderer->SetVideoWindow(nullptr, 0, stream);
    m_pRenderer->SetNeedDisplay(0, 1, stream);
    r = m_pRenderer->SetVideoWindow(moved, 0, stream);
    m_hWnd[0] = moved;
    m_hWnd[1] = nullptr;
    // The other slot follows its window to region 0, and the slot being cleared is left without a
    // region.
    m_nRegionId[other] = 0;
    m_nRegionId[slot] = -1;
    return r;
  }
  if (region == 0) {
    // Region 0 stays marked for display even without a window, while region 1 has its mark
    // cleared.
    m_pRenderer->SetNeedDisplay(0, 1, stream);
  } else {
    m_pRenderer->SetNeedDisplay(region, 0, stream);
  }
  r = m_pRenderer->SetVideoWindow(nullptr, region, stream);
  m_hWnd[region] = nullptr;
  m_nRegionId[slot] = -1;
  return r;
}

// Finds the slot that holds region `id`, looking at slot 0 first. Without a match it writes 0 and
// still answers MP_NOERROR, so a caller cannot tell "slot 0" from "not found".
int CMPManager::SearchRegionIdInWindowIndex(int id, int* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  *out = m_nRegionId[0] == id ? 0 : m_nRegionId[1] == id ? 1 : 0;
  return MP_NOERROR;
}

int CMPManager::SetVideoDisplayRegion(const _MP_RECT_* rect, int id, int stream) {
  NEED(m_pRenderer);
  if (!Running()) return MP_E_ORDER;
  int region = 0;
  // The answer can be ignored: the call fails only on a null output pointer, and `region` is a
  // local.
  SearchRegionIdInWindowIndex(id, &region);
  return m_pRenderer->SetDisplayRegion(rect, region, stream);
}

int CMPManager::SetVideoDisplayRegionDST(const _MP_RECT_* rect, int id, int stream) {
  NEED(m_pRenderer);
  if (!Running()) return MP_E_ORDER;
  int region = 0;
  SearchRegionIdInWindowIndex(id, &region);
  return m_pRenderer->SetDisplayRegionDST(rect, region, stream);
}

int CMPManager::SurfaceChanged(void* window, int slot) {
  NEED(m_pRenderer);
  // The table takes the new surface so that a later SetVideoWindow compares against it. A slot out
  // of range or without a region leaves the table alone, but the renderer is still told.
  if (slot >= 0 && slot <= 1 && m_nRegionId[slot] >= 0) m_hWnd[m_nRegionId[slot]] = window;
  return m_pRenderer->SurfaceChanged(window, slot);
}

// Splits `type` into three settings: the low two bits hold one value, 1 or 2 (3 is refused, 0
// leaves it unchanged), and bits 4 and 8 are separate switches. Type 5 sends effect 5 the value 1,
// switches effect 6 on and effect 7 off, and is stored as 5 when the renderer accepts all three.
int CMPManager::SetDisplayType(int type) {
  NEED(m_pRenderer);
  const int s = m_nStatus.load();
  if (s == 0 || s == 1 || s == 4) return MP_E_ORDER;
  if (type < 1 || type > 15 || (type & 3) == 3) return MP_E_PARAMETER;
  int result = 0;
  if ((type & 3) != 0) {
    const int r = m_pRenderer->SetVideoEffect(5, type & 3, 0, 0);
    if (r == MP_NOERROR) m_nDisplayType = (m_nDisplayType & ~3) | (type & 3);
    result |= r;
  }
  // Both switches are sent on every call, so a bit missing from `type` turns its effect off. With
  // type 4 alone the renderer gets effect 6 on, but bit 4 of m_nDisplayType keeps its old value,
  // because no other bit stands beside it.
  for (int bit : {4, 8}) {
    const int r = m_pRenderer->SetVideoEffect(bit == 4 ? 6 : 7, (type & bit) ? 1 : 0, 0, 0);
    // The bit is kept only beside another one.
    if (r == MP_NOERROR && (type & ~bit) != 0) {
      m_nDisplayType = (type & bit) ? (m_nDisplayType | bit) : (m_nDisplayType & ~bit);
    }
    // A failed effect does not stop the others. The codes are ORed together, so nonzero means that
    // something failed, but after several failures the value need not be one of the error codes.
    result |= r;
  }
  return result;
}

// Answers from m_nDisplayType without asking the renderer, so a lone bit 4 or 8 that took effect
// is not reflected here.
int CMPManager::GetDisplayType(int* out) {
  const int s = m_nStatus.load();
  if (s == 0 || s == 1 || s == 4) return MP_E_ORDER;
  if (out == nullptr) return MP_E_PARAMETER;
  *out = m_nDisplayType;
  return MP_NOERROR;
}

// ---- Renderer settings -------------------------------------------------------

int CMPManager::SetVideoEngine(int engine) {
  NEED(m_pRenderer);
  // The video engine can be chosen only while the manager is closed; SetAudioEngine below has no
  // such condition.
  if (m_nStatus.load() != MP_STATE_CLOSED) return MP_E_ORDER;
  return m_pRenderer->SetVideoEngine(engine);
}
int CMPManager::GetVideoEngine(int* out) {
  NEED(m_pRenderer);
  return m_pRenderer->GetVideoEngine(out);
}
int CMPManager::SetAudioEngine(int engine) {
  NEED(m_pRenderer);
  return m_pRenderer->SetAudioEngine(engine);
}
int CMPManager::GetAudioEngine(int* out) {
  NEED(m_pRenderer);
  return m_pRenderer->GetAudioEngine(out);
}
int CMPManager::SetInitAudiounitMode(int mode) {
  NEED(m_pRenderer);
  return Bool(mode) ? m_pRenderer->SetInitAudiounitMode(mode) : MP_E_PARAMETER;
}
int CMPManager::SetInitAudioSession(int mode) {
  NEED(m_pRenderer);
  return Bool(mode) ? m_pRenderer->SetInitAudioSession(mode) : MP_E_PARAMETER;
}
int CMPManager::SetAudioSessionCategory(int category) {
  NEED(m_pRenderer);
  return Bool(category) ? m_pRenderer->SetAudioSessionCategory(category) : MP_E_PARAMETER;
}
int CMPManager::AdjustWaveAudio(int32_t value) {
  NEED(m_pRenderer);
  return m_pRenderer->AdjustWaveAudio(value);
}
int CMPManager::GetStreamAdditionalInfo(int kind, uint8_t* buffer, uint32_t* length, int stream) {
  NEED(m_pRenderer);
  const int s = m_nStatus.load();
  // The same three states that SetDisplayType refuses; here the state is tested before the
  // renderer sees the buffer.
  if (s == 0 || s == 1 || s == 4) return MP_E_ORDER;
  return m_pRenderer->GetStreamAdditionalInfo(kind, buffer, length, stream);
}
int CMPManager::SetRotateAngle(uint32_t region, uint32_t type) {
  NEED(m_pRenderer);
  return m_pRenderer->SetRotateAngle(region, type);
}
int CMPManager::GetPictureData(_MP_PICDATA_INFO_* info, int a, int b, int c, int d) {
  NEED(m_pRenderer);
  return m_pRenderer->GetPictureData(info, a, b, c, d);
}
int CMPManager::GetPictureFile(_MP_PICFILE_INFO_* info, int a, int b) {
  NEED(m_pRenderer);
  return m_pRenderer->GetPictureFile(info, a, b);
}
int CMPManager::GetCropPictureData(int kind, int value, void* crop) {
  NEED(m_pRenderer);
  return m_pRenderer->GetCropPictureData(kind, value, crop);
}
int CMPManager::RegisterDisplayInnerCB(MP_DISPLAY_CB callback, void* user, int stream) {
  NEED(m_pRenderer);
  return m_pRenderer->RegisterDisplayInnerCB(callback, user, stream);
}
int CMPManager::RegisterDrawCB(MP_DRAW_CB callback, void* user, int region, int stream) {
  NEED(m_pRenderer);
  return m_pRenderer->RegisterDrawCB(callback, user, region, stream);
}
int CMPManager::RegisterIVSDrawCB(MP_IVS_DRAW_CB callback, void* user, int stream) {
  NEED(m_pRenderer);
  return m_pRenderer->RegisterIVSDrawCB(callback, user, stream);
}
int CMPManager::RegisterVideoDimensionCB(MP_VIDEO_DIMENSION_CB callback, void* user, int stream) {
  NEED(m_pRenderer);
  return m_pRenderer->RegisterVideoDimensionCB(callback, user, stream);
}
int CMPManager::RegisterFECDisplayCB(uint32_t sub_port, MP_FEC_DISPLAY_CB callback, void* user) {
  NEED(m_pRenderer);
  return m_pRenderer->RegisterFECDisplayCB(sub_port, callback, user);
}
int CMPManager::RegisterRealTimeRenderFrameRateCB(MP_RENDER_RATE_CB callback, void* user) {
  NEED(m_pRenderer);
  return m_pRenderer->RegisterRealTimeRenderFrameRateCB(callback, user);
}
int CMPManager::RegisterWatermarkCB(MP_WATERMARK_CB callback, void* user, int stream) {
  NEED(m_pSplitter);
  NEED(m_pRenderer);
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  // The splitter is registered first and its refusal ends the call before the renderer is touched.
  // If the renderer then refuses, the splitter's registration stays in place.
  const int r = m_pSplitter->RegisterDecryptCallBack(callback, user, stream);
  if (r != MP_NOERROR) return r;
  return m_pRenderer->RegisterWatermarkCB(callback, user, stream);
}
int CMPManager::RegisterEncryptTypeCB(int kind, MP_ENCRYPT_TYPE_CB callback, void* user,
                                      int stream) {
  NEED(m_pSplitter);
  if (!Bool(kind)) return MP_E_PARAMETER;
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  return m_pSplitter->RegisterEncryptTypeCB(kind, callback, user, stream);
}
int CMPManager::RegisterAdditionDataCB(uint32_t type, MP_ADDITION_DATA_CB callback, void* user,
                                       int stream) {
  // Only type 2049 belongs to the renderer, so it works without a splitter and without m_csRead;
  // the other types need both.
  if (type == 2049) {
    NEED(m_pRenderer);
    return m_pRenderer->RegisterAdditionDataCB(type, callback, user, 0, stream);
  }
  NEED(m_pSplitter);
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  return m_pSplitter->RegisterAdditionDataCB(type, callback, user, stream);
}
int CMPManager::RegisterVideoFrameCB(MP_VIDEO_FRAME_CB callback, void* user, int stream) {
  NEED(m_pSplitter);
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  return m_pSplitter->RegisterVideoFrameCB(callback, user, stream);
}
int CMPManager::RegisterPreRecordCB(MP_PRERECORD_CB callback, void* user, int stream) {
  NEED(m_pSplitter);
  NEED(m_pRenderer);
  uint32_t stamp = 0;
  // The splitter is given the renderer's last key time stamp, always asked for with 0 and not with
  // `stream`. When the renderer cannot supply one, registration is refused with MP_E_ORDER.
  if (m_pRenderer->GetLastKeyTimeStamp(&stamp, 0) != MP_NOERROR) return MP_E_ORDER;
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  return m_pSplitter->RegisterPreRecordCB(callback, user, stream, static_cast<int>(stamp));
}
int CMPManager::RegisterRunTimeInfoCBEx(int module, MP_RUNTIME_INFO_CB callback, void* user,
                                        int stream) {
  // Modules are numbered in the order data pass through them: source, splitter, decoder, renderer.
  // Only the splitter's case takes m_csRead. The null test comes first in each case, so a missing
  // module matters only when it is the one asked for.
  switch (module) {
    case 0:
      NEED(m_pSource);
      return m_pSource->RegisterRunTimeInfoCB(callback, user, stream);
    case 1: {
      NEED(m_pSplitter);
      CMPLock split_lock(&m_csRead);  // the read threads use the splitter
      return m_pSplitter->RegisterRunTimeInfoCB(callback, user, stream);
    }
    case 2:
      NEED(m_pDecoder);
      return m_pDecoder->RegisterRunTimeInfoCB(callback, user, stream);
    case 3:
      NEED(m_pRenderer);
      return m_pRenderer->RegisterRunTimeInfoCB(callback, user, stream);
    default:
      return MP_E_SUPPORT;
  }
}

int CMPManager::SetPreRecordFlag(int on) {
  NEED(m_pSplitter);
  // Refused in file mode and during backward play, each with its own code, before the argument is
  // even checked.
  if (m_bFileMode == 1) return MP_E_SUPPORT;
  if (m_nStatus.load() == MP_STATE_BACK_PLAY) return MP_E_ORDER;
  if (!Bool(on)) return MP_E_PARAMETER;
  NEED(m_pSource);
  // Starts with null record pointers, so the tests below can tell whether the source supplied a
  // video or audio record.
  _MP_MEDIA_INFO_ info{};
  int r = m_pSource->GetMediaInfo(&info);
  if (r != MP_NOERROR) return r;
  // The codecs the decoder found take the place of what the header said.
  MP_VIDEO_STREAM_RECORD video{};
  MP_AUDIO_STREAM_RECORD audio{};
  // Working on copies keeps the decoder's corrections out of the records that the source's
  // pointers lead to. A record the source did not supply stays zeroed.
  if (info.pVideo != nullptr) video = *info.pVideo;
  if (info.pAudio != nullptr) audio = *info.pAudio;
  if (m_pDecoder != nullptr) {
    _MP_FRAME_INFO_ code{};
    // A zero nKind means the decoder has no codec to offer, and the header's value stands.
    if (m_pDecoder->GetCodeInfor(&code, 0) == MP_NOERROR && code.nKind != 0) {
      video.nCodec = code.nKind;
    }
    // Cleared so that nothing from the video answer is left when the audio answer is read.
    code = {};
    if (m_pDecoder->GetCodeInfor(&code, 1) == MP_NOERROR) {
      if (code.nKind != 0) audio.nCodec = code.nKind;
      // For audio the decoder's width field carries the channel count and its height field the
      // sample rate. With a header saying 1 channel at 8000, an answer of width 2 and height 16000
      // gives 2 channels at 16000; a zero field keeps the header's number.
      if (code.nWidth != 0) audio.nChannels = code.nWidth;
      if (code.nHeight != 0) audio.nSampleRate = code.nHeight;
    }
  }
  // The pointers now lead to locals of this call, so the information is valid only until it
  // returns.
  info.pVideo = &video;
  info.pAudio = &audio;
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  return m_pSplitter->SetPreRecordFlag(on, &info);
}

int CMPManager::SetAbsTimeFlag(int flag) {
  NEED(m_pSplitter);
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  return Bool(flag) ? m_pSplitter->SetAbsTimeFlag(flag) : MP_E_PARAMETER;
}
int CMPManager::SetDemuxParam(DemuxParam* param) {
  NEED(m_pSplitter);
  // Only parameter type 1 is accepted, with a value of at least 128: 127 is refused and 128
  // passes.
  if (param == nullptr || param->nType != 1 || param->nValue < 128) return MP_E_PARAMETER;
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  return m_pSplitter->SetDemuxParam(param);
}
int CMPManager::SetTargetStreamPID(uint32_t pid) {
  NEED(m_pSplitter);
  CMPLock split_lock(&m_csRead);  // the read threads use the splitter
  return m_pSplitter->SetTargetStreamPID(pid);
}

// ---- Decoder settings --------------------------------------------------------

int CMPManager::SetDecodeThreadNumber(int n) {
  NEED(m_pDecoder);
  // The decoder settings depend on the engine in use. This one and SetAVCExtendSPSFlag need engine
  // 0, SetResetHardDecodeFlag and SetCheckMultiSliceFlag need engine 1, and the wrong engine
  // answers MP_E_SUPPORT.
  if (m_nDecodeEngine.load() != 0) return MP_E_SUPPORT;
  return m_pDecoder->SetDecodeThreadNumber(n);
}
int CMPManager::SetResetHardDecodeFlag(int flag) {
  NEED(m_pDecoder);
  if (m_nDecodeEngine.load() != 1) return MP_E_SUPPORT;
  // Any nonzero flag counts as on here, unlike the settings checked with Bool.
  return m_pDecoder->SetResetHardDecodeFlag(flag != 0);
}
int CMPManager::SetCheckMultiSliceFlag(int flag) {
  NEED(m_pDecoder);
  if (m_nDecodeEngine.load() != 1) return MP_E_SUPPORT;
  return m_pDecoder->SetCheckMultiSliceFlag(flag != 0);
}
int CMPManager::SetAVCExtendSPSFlag(int flag) {
  NEED(m_pDecoder);
  if (!Bool(flag)) return MP_E_PARAMETER;
  if (m_nDecodeEngine.load() != 0) return MP_E_SUPPORT;
  return m_pDecoder->SetAVCExtendSPSFlag(flag);
}
int CMPManager::SetDecodeERC(int level) {
  NEED(m_pDecoder);
  if (level < 0 || level > 4) return MP_E_PARAMETER;
  return m_pDecoder->SetDecodeERC(level);
}
int CMPManager::SetMaxHDSize(int width, int height) {
  NEED(m_pDecoder);
  return m_pDecoder->SetMaxHDSize(width, height);
}
int CMPManager::SetIFrameDecInterval(uint32_t n, int stream) {
  NEED(m_pDecoder);
  if (n > 64) return MP_E_PARAMETER;
  // The interval is accepted only while decode type 6 is selected, so the type has to be set
  // first. The range, 0 to 64, is checked before that.
  if (m_nDecodeType != 6) return MP_E_ORDER;
  return m_pDecoder->SetIFrameDecInterval(n, stream);
}
int CMPManager::SwitchToHardDecode() {
  NEED(m_pDecoder);
  const int r = m_pDecoder->ChangeToHardDecode();
  // Set whether or not the decoder made the change, as in SwitchToSoftDecode.
  m_bResetClock = 1;
  return r;
}
int CMPManager::SwitchToSoftDecode() {
  NEED(m_pDecoder);
  const int r = m_pDecoder->ChangeToSoftDecode();
  m_bResetClock = 1;
  return r;
}
int CMPManager::SwitchToWriteData(int on, int module) {
  if (on < 0 || on > 1) return MP_E_PARAMETER;
  // Uses the same numbering as RegisterRunTimeInfoCBEx, but 3, 4 and 5 all reach the renderer,
  // which gets the number passed on to tell them apart. An unknown module answers MP_E_PARAMETER
  // here, not MP_E_SUPPORT.
  switch (module) {
    case 0:
      NEED(m_pSource);
      return m_pSource->SwitchToWriteData(on, module);
    case 1: {
      NEED(m_pSplitter);
      CMPLock split_lock(&m_csRead);  // the read threads use the splitter
      return m_pSplitter->SwitchToWriteData(on, module);
    }
    case 2:
      NEED(m_pDecoder);
      return m_pDecoder->SwitchToWriteData(on, module);
    case 3:
    case 4:
    case 5:
      NEED(m_pRenderer);
      return m_pRenderer->SwitchToWriteData(on, module);
    default:
      return MP_E_PARAMETER;
  }
}

// ---- Private data and overlays ----------------------------------------------

int CMPManager::RenderPrivateData(uint32_t type, int on) {
  NEED(m_pRenderer);
  if (type < 1 || type > 127 || !Bool(on)) return MP_E_PARAMETER;
  return m_pRenderer->RenderPrivateData(type, on);
}
int CMPManager::RenderPrivateDataEx(uint32_t type, uint32_t sub, int on) {
  NEED(m_pRenderer);
  // Stricter than RenderPrivateData: `type` must also contain bit 0x10 or 0x20, and `sub` must be
  // 1 to 15. Type 0x11 with sub 1 passes, while 0x41 is refused because 0x41 & 0x30 is 0.
  if (type < 1 || type > 127 || (type & 0x30) == 0 || sub < 1 || sub > 15 || !Bool(on)) {
    return MP_E_PARAMETER;
  }
  return m_pRenderer->RenderPrivateDataEx(type, sub, on);
}
int CMPManager::SetOverlayPriInfoFlag(uint32_t type, int flag, const char* text) {
  NEED(m_pRenderer);
  if (!Bool(flag) || text == nullptr || text[0] == 0) return MP_E_PARAMETER;
  // The overlay text can be set only while the manager is not running; the argument checks come
  // first, so a null or empty text answers MP_E_PARAMETER in either state.
  if (Running()) return MP_E_ORDER;
  return m_pRenderer->SetOverlayPriInfoFlag(type, flag, text);
}

// ---- Fisheye -------------------------------------------------------------------

int CMPManager::FEC_Enable() {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_Enable();
}
int CMPManager::FEC_Disable() {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_Disable();
}
int CMPManager::FEC_SetAnimation(uint32_t sub_port, int type, int a, int b) {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_SetAnimation(sub_port, type, a, b);
}
int CMPManager::FEC_GetPort(int placement, int correction, uint32_t* sub_port) {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_GetPort(placement, correction, sub_port);
}
int CMPManager::FEC_DelPort(uint32_t sub_port) {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_DelPort(sub_port);
}
int CMPManager::FEC_SetWnd(uint32_t sub_port, void* window) {
  NEED(m_pRenderer);
  // Giving a window requests a clock reset before the renderer is called, whatever it answers;
  // taking a window away with null does not.
  if (window != nullptr) m_bResetClock = 1;
  return m_pRenderer->FEC_SetWnd(sub_port, window);
}
int CMPManager::FEC_SetCallBack(uint32_t sub_port, MP_FEC_CB callback, void* user) {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_SetCallBack(sub_port, callback, user);
}
int CMPManager::FEC_Scan(uint32_t sub_port, float step, float* x, float* y, int placement) {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_Scan(sub_port, step, x, y, placement);
}
int CMPManager::FEC_GetCurrentPTZPort(int flag, float x, float y, uint32_t* sub_port) {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_GetCurrentPTZPort(flag, x, y, sub_port);
}
int CMPManager::FEC_SetCurrentPTZPort(uint32_t sub_port) {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_SetCurrentPTZPort(sub_port);
}
int CMPManager::FEC_SetPTZOutLineShowMode(int mode) {
  NEED(m_pRenderer);
  // Only mode 3 is turned away here; every other value, negative ones included, is left to the
  // renderer to judge.
  if (mode == 3) return MP_E_PARAMETER;
  return m_pRenderer->FEC_SetPTZOutLineShowMode(mode);
}
int CMPManager::FEC_3DRotate(uint32_t sub_port, void* param) {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_3DRotate(sub_port, param);
}
int CMPManager::FEC_3DRotateAbs(uint32_t sub_port, void* param) {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_3DRotateAbs(sub_port, param);
}
int CMPManager::FEC_3DRotateSpecialView(uint32_t sub_port, int view, void* param) {
  NEED(m_pRenderer);
  if (!Bool(view)) return MP_E_PARAMETER;
  return m_pRenderer->FEC_3DRotateSpecialView(sub_port, view, param);
}
int CMPManager::FEC_Get3DRotate(uint32_t sub_port, void* param) {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_Get3DRotate(sub_port, param);
}
int CMPManager::FEC_GetCapPicSize(uint32_t sub_port, uint32_t* out, int width, int height) {
  NEED(m_pRenderer);
  return m_pRenderer->FEC_GetCapPicSize(sub_port, out, width, height);
}
int CMPManager::GetFECCaptureData(uint32_t sub_port, int kind, uint8_t* buffer, uint32_t* size,
                                  int width, int height, int a, int b) {
  NEED(m_pRenderer);
  return m_pRenderer->GetFECCaptureData(sub_port, kind, buffer, size, width, height, a, b);
}
int CMPManager::SetFECDisplayEffect(uint32_t sub_port, int effect, int stream) {
  NEED(m_pRenderer);
  // The three display effect and parameter calls need a running manager, unlike the fisheye calls
  // above them, which go straight to the renderer.
  if (!Running()) return MP_E_ORDER;
  return m_pRenderer->SetFECDisplayEffect(sub_port, effect, stream);
}
int CMPManager::SetFECDisplayParam(uint32_t sub_port, void* param, int stream) {
  NEED(m_pRenderer);
  if (!Running()) return MP_E_ORDER;
  return m_pRenderer->SetFECDisplayParam(sub_port, param, stream);
}
int CMPManager::GetFECDisplayParam(uint32_t sub_port, void* param, int stream) {
  NEED(m_pRenderer);
  if (!Running()) return MP_E_ORDER;
  return m_pRenderer->GetFECDisplayParam(sub_port, param, stream);
}

// ---- Display settings --------------------------------------------------------

int CMPManager::KeepLastFrame(int keep) {
  NEED(m_pRenderer);
  if (!Running()) return MP_E_ORDER;
  return m_pRenderer->KeepLastFrame(keep);
}
int CMPManager::SetImageCorrection(int on) {
  NEED(m_pRenderer);
  if (!Running()) return MP_E_ORDER;
  return m_pRenderer->SetImageCorrection(on);
}
int CMPManager::GetCurrentRegionRect(int region, _MP_RECT_* out) {
  NEED(m_pRenderer);
  if (!Running()) return MP_E_ORDER;
  if (out == nullptr) return MP_E_PARAMETER;
  return m_pRenderer->GetCurrentRegionRect(region, out);
}
int CMPManager::SetVerticalFlip(int flag) {
  NEED(m_pRenderer);
  if (!Bool(flag)) return MP_E_PARAMETER;
  if (!Running()) return MP_E_ORDER;
  return m_pRenderer->SetVerticalFlip(flag);
}
int CMPManager::SetExpectedFrameRate(float rate, int on) {
  NEED(m_pRenderer);
  const int t = m_nDecodeType;
  // These decode types answer MP_E_SUPPORT before the state and the argument are looked at, so
  // with type 6 even a bad `on` gives that code.
  if (t == 6 || t == 16 || t == 17 || t == 18) return MP_E_SUPPORT;
  if (!Running()) return MP_E_ORDER;
  if (!Bool(on)) return MP_E_PARAMETER;
  return m_pRenderer->SetExpectedFrameRate(rate, on);
}
int CMPManager::SetHSParam(int a, int b, int c) {
  NEED(m_pRenderer);
  return m_pRenderer->SetHSParamShell(a, b, c);
}
int CMPManager::SetImagePostProcessParameter(int type, float value) {
  NEED(m_pRenderer);
  return m_pRenderer->SetImagePostProcessParameter(type, value);
}
int CMPManager::SetAntialiasFlag(int on) {
  NEED(m_pRenderer);
  return m_pRenderer->SetAntialiasFlag(on != 0);
}
int CMPManager::ClearGLRenderResource() {
  NEED(m_pRenderer);
  return m_pRenderer->ClearGLRenderResource();
}
int CMPManager::GetFishEyeNotSupportHDec(int* out) {
  NEED(m_pRenderer);
  if (out == nullptr) return MP_E_PARAMETER;
  // The renderer takes a reference, so the null pointer has to be caught before it is dereferenced
  // here.
  return m_pRenderer->GetFishEyeNotSupportHDec(*out);
}
int CMPManager::SetAudioTrackParam(int a, int b) {
  NEED(m_pRenderer);
  // -1 is the lowest value of `b` let through; there is no upper limit here, and `a` is not
  // checked.
  if (b < -1) return MP_E_PARAMETER;
  return m_pRenderer->SetAudioTrackParam(a, b);
}
int CMPManager::SetAGCParam(int on, int level) {
  NEED(m_pRenderer);
  // The level must lie in 0 to 30 even when `on` is 0, so a caller switching this off still has to
  // pass a valid level. SetANRParam works the same way with 0 to 5.
  if (!Bool(on) || level < 0 || level > 30) return MP_E_PARAMETER;
  return m_pRenderer->SetAGCParam(on, level);
}
int CMPManager::SetANRParam(int on, int level) {
  NEED(m_pRenderer);
  if (!Bool(on) || level < 0 || level > 5) return MP_E_PARAMETER;
  return m_pRenderer->SetANRParam(on, level);
}
int CMPManager::SetLDCFlag(int flag) {
  NEED(m_pRenderer);
  return Bool(flag) ? m_pRenderer->SetLDCFlag(flag) : MP_E_PARAMETER;
}
int CMPManager::SetScaleType(int type) {
  NEED(m_pRenderer);
  return Bool(type) ? m_pRenderer->SetScaleType(type) : MP_E_PARAMETER;
}
int CMPManager::ConfigureVistrelEffect(int region, int a, int b) {
  NEED(m_pRenderer);
  if (!Bool(a) || !Bool(b)) return MP_E_PARAMETER;
  return m_pRenderer->ConfigureVistrelEffect(region, a, b);
}
int CMPManager::SetPosBGRectColor(uint32_t color, int stream) {
  NEED(m_pRenderer);
  // Only the low byte is limited, to 0 to 100; the upper three bytes may hold anything. 0x11223364
  // passes, since 0x64 is 100, and 0x11223365 is refused.
  if ((color & 0xFF) > 100) return MP_E_PARAMETER;
  return m_pRenderer->SetPosBGRectColor(color, stream);
}
int CMPManager::SetPrivateFatio(float ratio) {
  NEED(m_pRenderer);
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well. 0 is
  // outside the range and 2.0 is inside.
  if (!(ratio > 0.0f && ratio <= 2.0f)) return MP_E_PARAMETER;
  return m_pRenderer->SetPrivateFatio(ratio);
}
int CMPManager::VIE_SetModuConfig(int module, int on) {
  NEED(m_pRenderer);
  return m_pRenderer->VIE_SetModuConfig(module, on);
}
int CMPManager::VIE_SetRegion(int module, int region, _MP_RECT_* rect) {
  NEED(m_pRenderer);
  return m_pRenderer->VIE_SetRegion(module, region, rect);
}
int CMPManager::VIE_GetModuConfig(int* out) {
  NEED(m_pRenderer);
  return m_pRenderer->VIE_GetModuConfig(out);
}
int CMPManager::VIE_SetParaConfig(void* param) {
  NEED(m_pRenderer);
  return m_pRenderer->VIE_SetParaConfig(param);
}
int CMPManager::VIE_GetParaConfig(void* param) {
  NEED(m_pRenderer);
  return m_pRenderer->VIE_GetParaConfig(param);
}

// ---- Fixed answers -------------------------------------------------------------

int CMPManager::ReleaseWindowFlag(int) {
  NEED(m_pRenderer);
  // Nothing is released or passed on: the answer only tells whether the manager is running.
  return Running() ? MP_NOERROR : MP_E_ORDER;
}
int CMPManager::SetWindowTransparent(int) {
  NEED(m_pRenderer);
  return MP_NOERROR;
}
int CMPManager::SetHDecSurface(void*) { return MP_NOERROR; }
int CMPManager::GetNotSupportHDec(int*) { return MP_E_SUPPORT; }
int CMPManager::GetHDJPEG(int*) { return MP_E_SUPPORT; }
int CMPManager::GetSyncNotSupportHDec(int* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  *out = m_bSyncNoHardDecode;
  return MP_NOERROR;
}
int CMPManager::GetSupportSwitchSoftDecode(int* out) {
  // Writes 0 only in the paused state and 1 in any other. This is advice to the caller;
  // SwitchToSoftDecode does not test the state itself.
  if (out == nullptr) return MP_E_PARAMETER;
  *out = m_nStatus.load() == MP_STATE_PAUSED ? 0 : 1;
  return MP_NOERROR;
}

// ---- Frame doubling ----------------------------------------------------------

int CMPManager::AdjustFrameRate(int type) {
  // Types 1 and 2 are handled alike: both ask the renderer for motion flow type 1 and start the
  // thread. Type 0 switches doubling off. Doubling is refused during backward play, while closed
  // and with decode engine 1.
  const int s = m_nStatus.load();
  if (s == MP_STATE_BACK_PLAY) return MP_E_SUPPORT;
  if (s == MP_STATE_CLOSED) return MP_E_ORDER;
  if (type < 0 || type > 2) return MP_E_PARAMETER;
  if (m_nDecodeEngine.load() == 1) return MP_E_SUPPORT;
  if (type == 0) return DisableDoubleFrame();
  if (m_bDoubleFrame.load() == 1) return MP_NOERROR;
  // The thread can end by itself and clear the flag, but its handle stays. It is joined and
  // dropped here, because EnableDoubleFrame would take the old handle for a running thread and
  // report success without starting one.
  DisableDoubleFrame();
  NEED(m_pRenderer);
  const int r = m_pRenderer->SetMotionFlowType(1);
  if (r != MP_NOERROR) return r;
  // On only with its thread: a refused switch must not read as "already on".
  m_bDoubleFrame = 1;
  // The flag has to be 1 before the thread exists, since the loop tests it on entry and would
  // otherwise end at once.
  const int started = EnableDoubleFrame();
  if (started != MP_NOERROR) m_bDoubleFrame = 0;
  return started;
}

int CMPManager::EnableDoubleFrame() {
  // A handle that is still held counts as started, so there is at most one thread for each
  // manager.
  if (m_hDoubleFrameThread != nullptr) return MP_NOERROR;
  m_hDoubleFrameThread = ZQ_CreateThread(nullptr, DoubleFrameThread, this);
  return m_hDoubleFrameThread != nullptr ? MP_NOERROR : MP_E_ALLOC;
}

int CMPManager::DisableDoubleFrame() {
  // Cleared before the join: the loop and its full-queue retry both watch this flag, and the wait
  // below relies on them seeing it and ending.
  m_bDoubleFrame = 0;
  // The thread is joined whatever the renderer answers: Release frees the
  // renderer right after, and the thread still reads it.
  if (m_hDoubleFrameThread != nullptr) {
    ZQ_WaitForThreadEnd(m_hDoubleFrameThread);
    ZQ_DestroyThread(m_hDoubleFrameThread);
    m_hDoubleFrameThread = nullptr;
  }
  // The renderer may already be gone, in which case stopping the thread is all there is to do.
  return m_pRenderer != nullptr ? m_pRenderer->SetMotionFlowType(0) : MP_NOERROR;
}

void* CMPManager::DoubleFrameThread(void* manager) {
  static_cast<CMPManager*>(manager)->DoubleFrameLoop();
  return nullptr;
}

// Body of the doubling thread. Each pass takes the next node of the renderer's backup list, copies
// its picture into the renderer's data queue, and only then commits the read. With nothing to do
// it sleeps 10 ms and looks again.
int CMPManager::DoubleFrameLoop() {
  void* queue = nullptr;
  if (m_pRenderer == nullptr || m_pRenderer->GetDataList(&queue) != MP_NOERROR ||
      queue == nullptr) {
    return MP_E_ORDER;
  }
  while (m_bDoubleFrame.load() == 1) {
    const int s = m_nStatus.load();
    if (s == MP_STATE_STOPPED || s == MP_STATE_BACK_PLAY) break;
    void* backup = nullptr;
    // While paused the list is not even asked for; the thread stays alive and polls until play
    // goes on or doubling is switched off.
    if (s == MP_STATE_PAUSED || m_pRenderer->GetBackUpList(&backup) != MP_NOERROR ||
        backup == nullptr) {
      Sleep(10);
      continue;
    }
    CDataCtrl* from = static_cast<CDataCtrl*>(backup);
    DATA_NODE* node = nullptr;
    {
      // The lock covers only the fetch and is not held during the copy, which may wait long for
      // room in the queue. The node is used until CommitRead at the end of the pass, so the commit
      // must not be moved ahead of the copy.
      CMPLock lock(&m_csDoubleFrame);
      node = from->GetDataNode();
    }
    if (node == nullptr) {
      Sleep(10);
      continue;
    }
    const RENDER_PARA& p = node->stRenderPara;
    // Read again because the state may have changed since the top of the pass.
    const int st = m_nStatus.load();
    // True only at normal speed, outside single stepping, at 15 to 30 frames per second, with a
    // width of at least 353 that divides by 16 and a height of at least 241. A 640x360 picture at
    // 25 qualifies, since 640 is 40 x 16; 352x288 fails on its width and goes on to be copied.
    const bool qualifies = m_fSpeed.load() == 1.0f && st != MP_STATE_STEP_FORWARD &&
                           st != MP_STATE_STEP_BACKWARD && p.fFrameRate >= 15 &&
                           p.fFrameRate <= 30 && p.nWidth >= 353 && p.nWidth % 16 == 0 &&
                           p.nHeight >= 241;
    if (qualifies) {
      // Interpolation is not offered: doubling ends.
      m_bDoubleFrame = 0;
      break;
    }
    int r;
    // Only a full queue is worth waiting for; a picture without a size is
    // refused every time, so it is dropped instead of retried.
    while ((r = DoubleFrameDirectlyInput(queue, node->pData, node->nDataLength, &p)) ==
           MP_E_BUF_FULL) {
      // Switching doubling off also ends the retry: the caller waits for
      // this thread under the handle lock.
      if (m_nStatus.load() == MP_STATE_STOPPED || m_bDoubleFrame.load() == 0) break;
      // The wait is outside m_csRenderBuf, which DoubleFrameDirectlyInput holds only for its own
      // try, so other users of that lock can get in between tries.
      Sleep(10);
    }
    // The flag ends the loop at its next test; this node is still committed first.
    if (r == MP_E_SUPPORT) m_bDoubleFrame = 0;
    {
      // Committed whatever the copy answered, so a refused picture, or one given up on during the
      // retry, is skipped and not met again in the next pass.
      CMPLock lock(&m_csDoubleFrame);
      from->CommitRead();
    }
    Sleep(10);
  }
  // Every copy is published by the queue as it is written: nothing is left
  // pending here.
  return MP_NOERROR;
}

// Copies one picture with its render parameters into `queue`, a CDataCtrl passed as void*. Once
// doubling is switched off it answers MP_E_NO_PROXY, which is not the full-queue code and so also
// ends the caller's retry.
int CMPManager::DoubleFrameDirectlyInput(void* queue, const uint8_t* bytes, uint32_t length,
                                         const RENDER_PARA* para) {
  if (m_bDoubleFrame.load() != 1 || queue == nullptr || bytes == nullptr || length == 0 ||
      para == nullptr) {
    return MP_E_NO_PROXY;
  }
  // Refused only when both sides are 0; a picture with a single zero side goes on to the queue.
  if (para->nWidth == 0 && para->nHeight == 0) return MP_E_PARAMETER;
  CDataCtrl* to = static_cast<CDataCtrl*>(queue);
  CMPLock lock(&m_csRenderBuf);
  const int r = to->InputMainData(bytes, length, nullptr, 0, 2, para);
  return r;
}

#undef NEED
