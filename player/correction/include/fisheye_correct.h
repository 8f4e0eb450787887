// CFishEyeCorrect: up to four fisheye sub-ports (numbers 2 to 5) of one video display, each a
// view of its own that the render library dewarps from the same decoded picture. The class
// keeps the sub-port records, checks every request against the camera placement and the
// correction type, turns it into SR_* calls, holds back what a Metal sub-port cannot take
// before its window exists, and captures a sub-port as a BMP picture.
#ifndef QV_PLAYER_CORRECTION_FISHEYE_CORRECT_H_
#define QV_PLAYER_CORRECTION_FISHEYE_CORRECT_H_

#include <stdint.h>

#include <functional>

#include "idisplay.h"
#include "mp_modules.h"
#include "zq_osal.h"

// Placement: 0 none, 1 wall, 2 floor, 3 ceiling.
typedef int32_t tagFECPlaceType;
// Correction: 0x100 PTZ, 0x200 180 degree panorama, 0x300 360 degree panorama, 0x400 wall
// panorama, 0x500 semisphere, 0x600 cylinder, 0x700 planet, 0x800 split cylinder, 0x900 and
// 0xA00 arc spheres, 0xB00 plain picture, 0xC00..0xF00 uncorrected fisheye.
typedef int32_t tagFECCorrectType;
typedef int32_t tagFECShowMode;      // 0 no outlines, 2 outlines
typedef int32_t tagVRAnimationType;  // the render library's animation kinds

// A three-dimensional view change: x rotation, y rotation, (unused), scale; the integer is
// only kept with a held-back request.
typedef struct tagPLAYQ7SRTransformParam {
  float* pfValues;
  int32_t nValue;
} tagPLAYQ7SRTransformParam;

typedef struct tagCycleParam {
  float f[4];
} tagCycleParam;

// Codes of the fisheye correction.
#define FEC_E_NOT_ENABLED 0x501
#define FEC_E_NO_PORT 0x502
#define FEC_E_PORT_FULL 0x504
#define FEC_E_TYPE 0x505
#define FEC_E_HAS_WINDOW 0x506
#define FEC_E_PTZ 0x507
#define FEC_E_CIRCLE 0x508
#define FEC_E_FLAGS 0x509
#define FEC_E_NULL_PARAM 0x511
#define FEC_E_PORT_NUMBER 0x512
#define FEC_E_ZOOM 0x513
#define FEC_E_TOO_MANY 0x514
#define FEC_E_ENABLED 0x515
#define FEC_E_ARGUMENT 0x516
#define FEC_E_PLACE 0x517
#define FEC_E_CONFLICT 0x518
#define FEC_E_NULL 0x519
#define FEC_E_WINDOW_INIT 0x520

// The circle block of private data (kind 80): left, right, top, bottom, picture width, height.
constexpr uint32_t kFecCircleBlockBytes = 24;

class CFishEyeCorrect {
 public:
  static constexpr int kSlots = 6;
  using BackEndFactory = std::function<IDisplay*(int port, _VIDEO_ENGINE_ engine)>;

  explicit CFishEyeCorrect(int port);
  virtual ~CFishEyeCorrect();
  CFishEyeCorrect(const CFishEyeCorrect&) = delete;
  CFishEyeCorrect& operator=(const CFishEyeCorrect&) = delete;

  // Which back end a sub-port gets (tests put a double in); COpenGLDisplay by default.
  void SetBackEndFactory(BackEndFactory f) { factory_ = std::move(f); }

  int SetOpenGLESDisplay(uint32_t decode_engine, IDisplay* main, void* window);
  int SetVideoEngine(_VIDEO_ENGINE_ engine);
  int SetDecodeEngine(uint32_t engine);
  int SetVideoResolution(int width, int height);

  int EnableFEC();
  int DisableFEC();
  int GetFECPort(tagFECPlaceType place, tagFECCorrectType correct, int* out);
  int DelFECPort(int n);
  int SetFECWnd(int n, void* window);
  int SetFECParam(int n, const tagFECParam* param);
  int GetFECParam(int n, tagFECParam* param);
  int SetFEC3DRotate(int n, const tagPLAYQ7SRTransformParam* t);
  int SetFEC3DRotateAbs(int n, const tagPLAYQ7SRTransformParam* t);
  int GetFEC3DRotate(int n, tagPLAYQ7SRTransformParam* t);
  int GetFEC3DRotateSpecialView(int n, int special, tagPLAYQ7SRTransformParam* t);
  int SetFECAnimation(int n, tagVRAnimationType type, int a, int b);
  int SetFECCurrentPTZPort(int n);
  int GetFECCurrentPTZPort(bool, float x, float y, int* out);
  int SetFECPTZOutLineShowMode(tagFECShowMode mode);
  int GetFECCapPicSize(int n, uint32_t* out, int width, int height);
  int GetFECCapPic(int n, int kind, uint8_t* buffer, uint32_t size, int width, int height);
  int SetFECDisplayEffect(tagVRDisplayEffect effect, int index);
  int SetFECDisplayParam(tagVRFishParam* param, int index);
  int GetFECDisplayParam(tagVRFishParam* param, int index);
  int SetImageCorrection(int on);
  int ProcessFECCircleCenterParam(const uint8_t* block, uint32_t length);

  int GetFishEyeNotSupportHDec(int* out) const;
  int CheckFECPortValidation(int n, int* out) const;
  int GetFECCorrectType(int n, tagFECCorrectType* out) const;
  int GetOpenGLDisplay(int n, IDisplay** out) const;
  int GetFishEyeManger(int n, tagFishEyeManager* out) const;
  int GetNeedDisplay(int n, int* out) const;
  int GetFishEGLHandle(int n, void** out) const;
  int SurfaceChanged(void* surface, int n);
  int Refresh(int, int, int) { return static_cast<int>(0x80000004); }
  static int IsValidRadiusParam(const tagCycleParam* c);

  // The circle check of a correction type: 0 or 0x508.
  static int CheckCircleParam(tagFECCorrectType correct, float left, float right, float top,
                              float bottom);
  // Fits a private circle (left, right, top, bottom) of a width x height picture into the
  // picture height, as a floor or ceiling panorama needs it; unchanged when it fits.
  static void FitCircleToPanorama(float circle[4], uint32_t width, uint32_t height);
  // Process-wide number of enabled correctors (for tests).
  static int EnabledCount();

 private:
  struct Held {
    int pending = 0;
    float values[4] = {};
    int32_t value = 0;
  };

  static bool InRange(int n) { return n >= 2 && n <= 5; }
  bool Known(int n) const { return subs_[n].bInited != 0 && subs_[n].nValidSubPort >= 0; }
  void ResetSlot(int n);
  int CheckFECTypeSupport(tagFECPlaceType place, tagFECCorrectType correct) const;
  int InitFishDisplay(int n, void* window);
  void AddMetalSubPort(int n, void* window);
  int SetFish(int n, tagSRFishParam* p, const char* text);
  int Rotate(int n, const tagPLAYQ7SRTransformParam* t, bool absolute);
  int ReadView(int n, int special, tagPLAYQ7SRTransformParam* t);
  void Log(const char* text, int status) const;
  int Mapped(const char* text, int sr_status) const;

  int port_ = -1;
  void* main_window_ = nullptr;
  IDisplay* displays_[kSlots] = {};
  void* render_handle_ = nullptr;
  tagFishEyeManager subs_[kSlots] = {};
  tagFECParam held_[kSlots] = {};
  int enabled_ = 0;
  tagFECShowMode outline_mode_ = 2;
  uint32_t decode_engine_ = 0;
  int width_ = 0, height_ = 0;
  int correction_active_ = 0;
  int effect_active_ = 0;
  tagVRDisplayEffect display_effect_ = 256;
  Held rel_[kSlots];
  int params_pending_[kSlots] = {};
  Held abs_[kSlots];
  _VIDEO_ENGINE_ video_engine_ = VIDEO_ENGINE_GLES;
  int need_display_[kSlots] = {};
  mutable ZQ_MUTEX sub_mutex_;
  BackEndFactory factory_;
};

#endif  // QV_PLAYER_CORRECTION_FISHEYE_CORRECT_H_
