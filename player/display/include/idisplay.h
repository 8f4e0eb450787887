// The display back end's interface (IDisplay) as the video display and the fisheye correction
// see it, the render sub-port record shared with the views, the back end's render observer,
// and the player-side fisheye and effect records. An operation a back end does not replace
// answers 0x80000004 (or none for a pointer) and does nothing.
#ifndef QV_PLAYER_DISPLAY_IDISPLAY_H_
#define QV_PLAYER_DISPLAY_IDISPLAY_H_

#include <stdint.h>

#include "data_ctrl.h"
#include "mp_modules.h"
#include "mp_types.h"
#include "sr_api.h"

// Video engines of the display: 3 OpenGL ES (render engine 6), 4 Metal (render engine 7).
typedef int32_t _VIDEO_ENGINE_;
#define VIDEO_ENGINE_GLES 3
#define VIDEO_ENGINE_METAL 4

// Fisheye display effects of the player: 0x100 plain picture to 0x108.
typedef int32_t tagVRDisplayEffect;
#define VR_EFFECT_PLAIN 0x100
#define VR_EFFECT_LAST 0x108

typedef int32_t tagVRConfigType;  // 1 font path
typedef int32_t RENDER_FLIP_EFFECT;
typedef int32_t RENDER_ROTATE_EFFECT;

// Circle left, right, top, bottom; angle; zoom; PTZ y; PTZ x (the order the views read).
typedef struct tagVRFishParam {
  float f[8];
} tagVRFishParam;

typedef struct tagVRColor {
  float fR, fG, fB, fA;
} tagVRColor;

typedef struct _POS_BGRECT_COLOR_ {
  float fR, fG, fB, fA;
} _POS_BGRECT_COLOR_;

// One render sub-port; the fisheye correction fills it, the display, back end and view keep
// copies.
typedef struct tagFishEyeManager {
  void* pRender;
  uint32_t nSubPort;
  void* hWnd;
  uint32_t bUsed;
  uint32_t bInited;
  int32_t nValidSubPort;
  int32_t emPlaceType;
  int32_t emCorrectType;
  int32_t emEffect;
} tagFishEyeManager;

// Told by the main display's back end what its view made.
class DirirOderuzObserver {
 public:
  virtual ~DirirOderuzObserver() = default;
  virtual void OnDirirOderuzCaptured(void* render_handle) = 0;
  virtual void OnBaseAndroidEGLCaptured(void*) = 0;
  virtual void OnBaseEAGLContextCaptured(void* context) = 0;
};

class IDisplay {
 public:
  virtual ~IDisplay() = default;

#define QV_IDISPLAY_DEFAULT \
  { return MP_E_SUPPORT; }
  virtual int InitPrivateRender() QV_IDISPLAY_DEFAULT;
  virtual int InitDisplay(void* window, tagVRDisplayEffect effect, int index) QV_IDISPLAY_DEFAULT;
  virtual int SetDirirOderuzObserver(DirirOderuzObserver*) QV_IDISPLAY_DEFAULT;
  virtual int ReleaseDisplay() QV_IDISPLAY_DEFAULT;
  virtual int DisplayFrame(DATA_NODE*, _MP_RECT_* src, _MP_RECT_* dst, int,
                           int update) QV_IDISPLAY_DEFAULT;
  virtual int GetVideoEffect(int, int*) QV_IDISPLAY_DEFAULT;
  virtual int SetVideoEffect(int, int) QV_IDISPLAY_DEFAULT;
  virtual int RegisterDrawCB(MP_DRAW_CB, void*, int, int) QV_IDISPLAY_DEFAULT;
  virtual int RegisterIVSDrawCB(MP_IVS_DRAW_CB, void*, int, int) QV_IDISPLAY_DEFAULT;
  virtual int SetRotateAngle(int) QV_IDISPLAY_DEFAULT;
  virtual int ReviseIntelParam() QV_IDISPLAY_DEFAULT;
  virtual int RenderPrivateData(uint32_t, int) QV_IDISPLAY_DEFAULT;
  virtual int EnableIVS() QV_IDISPLAY_DEFAULT;
  virtual int DisableIVS() QV_IDISPLAY_DEFAULT;
  virtual int UpdatePrivateData(uint8_t*, uint32_t, uint32_t) QV_IDISPLAY_DEFAULT;
  virtual int RegisterAdditionDataCB(uint32_t, MP_ADDITION_DATA_CB, void*, int,
                                     int) QV_IDISPLAY_DEFAULT;
  virtual int RenderPrivateDataEx(uint32_t, uint32_t, int) QV_IDISPLAY_DEFAULT;
  virtual int SetFECDisplayEffect(tagVRDisplayEffect) QV_IDISPLAY_DEFAULT;
  virtual int SetFECDisplayParam(tagVRFishParam*) QV_IDISPLAY_DEFAULT;
  virtual int GetFECDisplayParam(tagVRFishParam*) QV_IDISPLAY_DEFAULT;
  virtual int SetVerticalFlip(uint32_t) QV_IDISPLAY_DEFAULT;
  virtual int SetConfig(tagVRConfigType, void*) QV_IDISPLAY_DEFAULT;
  virtual void* GetRenderHandle() { return nullptr; }
  virtual int UpdateOcularkData(uint8_t*, uint32_t, uint32_t) QV_IDISPLAY_DEFAULT;
  virtual int StopRender() QV_IDISPLAY_DEFAULT;
  virtual int SetRegionFlag(bool) QV_IDISPLAY_DEFAULT;
  virtual int SetRegionDSTFlag(bool) QV_IDISPLAY_DEFAULT;
  virtual int SurfaceChanged(void*) QV_IDISPLAY_DEFAULT;
  virtual int ReleaseWndFlag(int) QV_IDISPLAY_DEFAULT;
  virtual int SetWndTranspant(float) QV_IDISPLAY_DEFAULT;
  virtual int SetImageCorrection(uint32_t) QV_IDISPLAY_DEFAULT;
  virtual int KeepLastFrame(int) QV_IDISPLAY_DEFAULT;
  virtual int SetRenderHandle(void*) QV_IDISPLAY_DEFAULT;
  virtual void* GetConText() { return nullptr; }
  virtual int GetBMPPicData(uint8_t*, uint32_t, uint32_t*) QV_IDISPLAY_DEFAULT;
  virtual int ReSetRenderCallBack() QV_IDISPLAY_DEFAULT;
  virtual void* GetAndroidEGL() { return nullptr; }
  virtual int SetFishEGLHandle(int, void*) QV_IDISPLAY_DEFAULT;
  virtual int SetFishEyeManager(int, void*) QV_IDISPLAY_DEFAULT;
  virtual int SetBaseContext(void*) QV_IDISPLAY_DEFAULT;
  virtual int ConfigureDisplay(int) QV_IDISPLAY_DEFAULT;
  virtual int GetPrivateStatus(uint32_t, int*) QV_IDISPLAY_DEFAULT;
  virtual int SetVideoEngine(_VIDEO_ENGINE_) QV_IDISPLAY_DEFAULT;
  virtual void* GetBaseAndroidEGL() { return nullptr; }
  virtual void* GetDirirOderuz() { return nullptr; }
  virtual int SetDirirOderuz(void*) QV_IDISPLAY_DEFAULT;
  virtual int SetBaseAndroidEGL(void*) QV_IDISPLAY_DEFAULT;
  virtual int SetFishEyeManager(tagFishEyeManager*) QV_IDISPLAY_DEFAULT;
  virtual int SetPosBGRectColor(_POS_BGRECT_COLOR_) QV_IDISPLAY_DEFAULT;
  virtual int SetDecodeEngine(uint32_t) QV_IDISPLAY_DEFAULT;
  virtual int DrawImage(int, int) QV_IDISPLAY_DEFAULT;
  virtual int DisplayImage(DATA_NODE*, int, int) QV_IDISPLAY_DEFAULT;
  virtual int GetHWDTextureID(uint32_t*) QV_IDISPLAY_DEFAULT;
  virtual int SetHDTextureIDObserver(void*) QV_IDISPLAY_DEFAULT;
  virtual int SetVideoResolution(uint32_t, uint32_t) QV_IDISPLAY_DEFAULT;
  virtual int GetHDJPEG(uint8_t*, uint32_t, int, int, int, uint32_t*) QV_IDISPLAY_DEFAULT;
  virtual int SetRegionRect(_MP_RECT_*) QV_IDISPLAY_DEFAULT;
  virtual int SetRegionRectDST(_MP_RECT_*) QV_IDISPLAY_DEFAULT;
  virtual int SetCropInfo(tagSRCropInfo*) QV_IDISPLAY_DEFAULT;
  virtual int SetAntialiasFlag(bool) QV_IDISPLAY_DEFAULT;
  virtual int SetPrivateFatio(float) QV_IDISPLAY_DEFAULT;
  virtual int ClearGLRenderResource() QV_IDISPLAY_DEFAULT;
  virtual int SetFlipEffect(RENDER_FLIP_EFFECT, bool) QV_IDISPLAY_DEFAULT;
  virtual int SetRotateEffect(RENDER_ROTATE_EFFECT) QV_IDISPLAY_DEFAULT;
  virtual int SetScaleType(int) QV_IDISPLAY_DEFAULT;
#undef QV_IDISPLAY_DEFAULT
};

// The player status for a render-library result: 1 is 0, the library's codes become the
// player's.
int DisplaySRStatus(int sr_code);

#endif  // QV_PLAYER_DISPLAY_IDISPLAY_H_
