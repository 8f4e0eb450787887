// The interface of the renderer module's per-stream proxies (the video display, the audio
// renderer). Every operation answers a status, 0 for success; one a proxy does not override
// answers 0x80000004 and does nothing (GetFECCaptureData answers 0).
#ifndef QV_PLAYER_RENDER_IRENDERER_H_
#define QV_PLAYER_RENDER_IRENDERER_H_

#include <stdint.h>

#include "mp_modules.h"
#include "mp_types.h"

// Lets the renderer module hold a video or an audio proxy behind one pointer type and send any
// operation to it without asking which it is. A proxy overrides the operations that make sense for
// its stream, and the inherited bodies answer the rest, so nothing here is pure virtual and the
// class has no state. Callers learn from the returned status whether an operation was supported.
// The class does no locking; a proxy called from several threads has to bring its own, as
// CAudioPlay does with its mutex.
class IRenderer {
 public:
  // Virtual because proxies are handled as IRenderer pointers; deleting one through the base must
  // run the derived destructor.
  virtual ~IRenderer() = default;

// Expands to a whole function body, so the semicolon after each use is just an allowed extra. An
// override must repeat the signature exactly and should say override: otherwise a mismatch
// compiles as a separate function, and calls through the base still get MP_E_SUPPORT.
#define QV_IRENDERER_DEFAULT \
  { return MP_E_SUPPORT; }
  // The default does not store the callback, so the status is the only sign that it will never be
  // called.
  virtual int RegisterDisplayCB(MP_DISPLAY_CB, void*, int) QV_IRENDERER_DEFAULT;
  virtual int RegisterDisplayInnerCB(MP_DISPLAY_CB, void*, int) QV_IRENDERER_DEFAULT;
  virtual int RegisterWatermarkCB(MP_WATERMARK_CB, void*) QV_IRENDERER_DEFAULT;
  virtual int RegisterDrawCB(MP_DRAW_CB, void*, int, int) QV_IRENDERER_DEFAULT;
  virtual int RegisterIVSDrawCB(MP_IVS_DRAW_CB, void*, int, int) QV_IRENDERER_DEFAULT;
  virtual int RegisterInnerFrameRateCB(void*, void*, int) QV_IRENDERER_DEFAULT;
  virtual int RegisterRealTimeRenderFrameRateCB(MP_RENDER_RATE_CB, void*) QV_IRENDERER_DEFAULT;
  virtual int SetVideoWindow(void*, int) QV_IRENDERER_DEFAULT;
  virtual int SetDisplayRegion(const _MP_RECT_*, int) QV_IRENDERER_DEFAULT;
  virtual int SetBufferValue(_MP_BUFFER_, uint32_t) QV_IRENDERER_DEFAULT;
  // The default does not touch the output pointer. This holds for the other getters that answer
  // MP_E_SUPPORT too, so read the result only after a status of 0.
  virtual int GetBufferValue(_MP_BUFFER_, uint32_t*) QV_IRENDERER_DEFAULT;
  virtual int ClearBuffer(_MP_BUFFER_) QV_IRENDERER_DEFAULT;
  virtual int GetStreamAdditionalInfo(int, uint8_t*, uint32_t*) QV_IRENDERER_DEFAULT;
  virtual int GetCurrentFrameInfo(_MP_FRAME_INFO_*) QV_IRENDERER_DEFAULT;
  virtual int GetCurrentDataFrameInfo(_MP_FRAME_INFO_*) QV_IRENDERER_DEFAULT;
  virtual int GetPictureData(_MP_PICDATA_INFO_*, int, int, int) QV_IRENDERER_DEFAULT;
  virtual int GetPictureFile(_MP_PICFILE_INFO_*, int) QV_IRENDERER_DEFAULT;
  virtual int GetCropPictureData(int, int, void*) QV_IRENDERER_DEFAULT;
  virtual int RenderData(int) QV_IRENDERER_DEFAULT;
  // The third argument is untyped and its meaning depends on the proxy; CAudioPlay takes it as the
  // format of the block. The compiler cannot catch a wrong record type here.
  virtual int InputData(uint8_t*, uint32_t, void*) QV_IRENDERER_DEFAULT;
  virtual int InputPrivateData(uint8_t*, uint32_t, void*) QV_IRENDERER_DEFAULT;
  virtual int Refresh(int) QV_IRENDERER_DEFAULT;
  virtual int DirectPlay(uint8_t*, uint32_t, uint8_t*, uint32_t, RENDER_PARA*) QV_IRENDERER_DEFAULT;
  virtual int SetVolume(uint16_t) QV_IRENDERER_DEFAULT;
  virtual int SetInitAudioSession(int) QV_IRENDERER_DEFAULT;
  virtual int SetInitAudiounitMode(int) QV_IRENDERER_DEFAULT;
  virtual int SetAudioSessionCategory(int) QV_IRENDERER_DEFAULT;
  virtual int AdjustWaveAudio(long) QV_IRENDERER_DEFAULT;
  virtual int GetVolume(uint16_t*) QV_IRENDERER_DEFAULT;
  virtual int PauseSound(int) QV_IRENDERER_DEFAULT;
  // A status of 0 does not prove an effect: CAudioPlay answers success here, and for
  // NotifyUseBacSample and SetAudioTrackParam, without doing anything.
  virtual int ClearHandNode() QV_IRENDERER_DEFAULT;
  virtual int ResetModual() QV_IRENDERER_DEFAULT;
  virtual int GetVideoEffect(int, int*, int) QV_IRENDERER_DEFAULT;
  virtual int SetVideoEffect(int, int, int) QV_IRENDERER_DEFAULT;
  virtual int SetDisplayFlag(int) QV_IRENDERER_DEFAULT;
  virtual int RegisterVideoDimensionCB(MP_VIDEO_DIMENSION_CB, void*, int) QV_IRENDERER_DEFAULT;
  virtual int NotifyUseBacSample(int) QV_IRENDERER_DEFAULT;
  virtual int PushRemainData() QV_IRENDERER_DEFAULT;
  // Returns nothing, so a caller cannot tell from the call whether a frame was thrown away.
  virtual void ThrowOneFrameData() {}
  virtual int GetNodeCount(uint32_t*, uint32_t*) QV_IRENDERER_DEFAULT;
  virtual int GetLastKeyTimeStamp(uint32_t*) QV_IRENDERER_DEFAULT;
  // The result is an answer and not a status, so the default is a plain 0.
  virtual int GetOneFrameNeedDisplay() { return 0; }
  virtual int SetNeedDisplay(int, int) QV_IRENDERER_DEFAULT;
  // Also an answer: returning MP_E_SUPPORT would be non-zero and read as yes. CAudioPlay overrides
  // it with 1.
  virtual int GetNeedDisplay() { return 0; }
  virtual int SetRotateAngle(uint32_t, uint32_t) QV_IRENDERER_DEFAULT;
  // The default answers 0 without writing the buffer or the length, so a caller that reads the
  // length must set it beforehand.
  virtual int GetFECCaptureData(uint32_t, int, uint8_t*, uint32_t*, int, int, int, int) {
    return 0;
  }
  // The references are left alone by the default; initialise both variables before the call.
  virtual int GetTimeStamp(uint32_t&, float&) QV_IRENDERER_DEFAULT;
  virtual int GetCurrentPlaySpeed(float&) QV_IRENDERER_DEFAULT;
  virtual int GetSystemTime(_MP_SYSTEM_TIME_&) QV_IRENDERER_DEFAULT;
  virtual int SetDisplayMode(int) QV_IRENDERER_DEFAULT;
  virtual int SetVideoEngine(int) QV_IRENDERER_DEFAULT;
  // Just the setter belongs to the interface. CAudioPlay's GetAudioEngine is an ordinary member
  // and cannot be reached through an IRenderer pointer.
  virtual int SetAudioEngine(int) QV_IRENDERER_DEFAULT;
  virtual int OpenSound() QV_IRENDERER_DEFAULT;
  virtual int CloseSound() QV_IRENDERER_DEFAULT;
  virtual int SetStreamMode(int) QV_IRENDERER_DEFAULT;
  virtual int SetDecodeEngine(uint32_t) QV_IRENDERER_DEFAULT;
  virtual int RegisterAdditionDataCB(uint32_t, MP_ADDITION_DATA_CB, void*, int,
                                     int) QV_IRENDERER_DEFAULT;
  virtual int RegisterAudioDataCallBack(MP_AUDIO_DATA_CB, void*) QV_IRENDERER_DEFAULT;
  virtual int SetHSuppressParam(int, int, int) QV_IRENDERER_DEFAULT;
  virtual int SetAudioTrackParam(int, int) QV_IRENDERER_DEFAULT;
  virtual int SetAGCParam(int, int) QV_IRENDERER_DEFAULT;
  virtual int SetANRParam(int, int) QV_IRENDERER_DEFAULT;
  virtual int SyncToAudio(int) QV_IRENDERER_DEFAULT;
  virtual int SurfaceChanged(void*, int) QV_IRENDERER_DEFAULT;
  virtual int SetDisplayRegionDST(const _MP_RECT_*, int) QV_IRENDERER_DEFAULT;
  virtual int SwitchToWriteData(int, int) QV_IRENDERER_DEFAULT;
  virtual int SetScaleType(int) QV_IRENDERER_DEFAULT;
  virtual int RenderPrivateData(uint32_t, int) QV_IRENDERER_DEFAULT;
  virtual int RenderPrivateDataEx(uint32_t, uint32_t, int) QV_IRENDERER_DEFAULT;
  virtual int SetPosBGRectColor(uint32_t) QV_IRENDERER_DEFAULT;
  // The still image of the last picture when the display is released.
  virtual int KeepLastFrame(int) QV_IRENDERER_DEFAULT;
  // Mirror (kind 0 vertical, else horizontal) and quarter turns (1 to 3) of the picture shown.
  virtual int SetFlipEffect(int, bool) QV_IRENDERER_DEFAULT;
  virtual int SetRotateEffect(int) QV_IRENDERER_DEFAULT;
  // Lens correction of the shown picture, and the enhancement region of a region (0 or 1).
  virtual int SetLDCFlag(int) QV_IRENDERER_DEFAULT;
  virtual int ConfigureVistrelEffect(int, int, int) QV_IRENDERER_DEFAULT;
  // One image post-processing value (brightness, hue, ...) of the render library's picture.
  virtual int SetImagePostProcessParameter(int, float) QV_IRENDERER_DEFAULT;
  // The fisheye correction: switched on, a sub-port (2 to 5) for a placement and a correction,
  // its window, and both taken back.
  virtual int FEC_Enable() QV_IRENDERER_DEFAULT;
  virtual int FEC_Disable() QV_IRENDERER_DEFAULT;
  // The sub-port comes back through the pointer, which the default leaves unwritten; use the
  // number only after a status of 0.
  virtual int FEC_GetPort(int, int, int*) QV_IRENDERER_DEFAULT;
  virtual int FEC_DelPort(int) QV_IRENDERER_DEFAULT;
  virtual int FEC_SetWnd(int, void*) QV_IRENDERER_DEFAULT;
#undef QV_IRENDERER_DEFAULT
};

#endif  // QV_PLAYER_RENDER_IRENDERER_H_
