// SR_*: the render library. Render handles (at most 500 at once) draw decoded YUV frames into
// sub-ports (at most 32 per handle) with OpenGL ES on the caller's current context, with
// source and destination rectangles, rotation, flips, image post-processing and capture.
// Every call runs on the caller's thread; with OpenGL ES, the thread on which the view's
// context is current. Results: 1 for success or an SR_ERR_* code; the three log functions
// give 1 or 0.
#ifndef RENDER_SR_INCLUDE_SR_API_H_
#define RENDER_SR_INCLUDE_SR_API_H_

#include <stdint.h>
#include <wchar.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define SR_OK 1
#define SR_ERR_HANDLE ((int)0x80000001)      /* unknown, destroyed or null handle */
#define SR_ERR_SUPPORT ((int)0x80000002)     /* engine, format, effect, type or state value */
#define SR_ERR_PARAM_RANGE ((int)0x80000003) /* DrawLinesEx sub-port; bad log-file parameters */
#define SR_ERR_ALLOC ((int)0x80000004)
#define SR_ERR_ORDER ((int)0x80000005)   /* not ready: no back end, no sub-port, failed upload */
#define SR_ERR_PARAM ((int)0x80000006)   /* sub-port above 31, null pointer, bad size or crop */
#define SR_ERR_NO_PORT ((int)0x80000008) /* all 32 sub-ports in use */
#define SR_ERR_SHADER ((int)0x8000000C)
#define SR_ERR_FONT ((int)0x8000000E)
#define SR_ERR_METAL ((int)0x80000010)
#define SR_ERR_OUTSIDE_CIRCLE ((int)0x80000017) /* a sector view's position outside the circle */

typedef enum { SR_RE_OPENGLES = 6, SR_RE_METAL = 7 } tagSRRenderEngine;

typedef enum {
  SR_PF_YV12 = 1, /* Y, then V, then U */
  SR_PF_NV12 = 2, /* Y, then U,V pairs */
  SR_PF_I420 = 3, /* Y, then U, then V */
  SR_PF_RGB565 = 4,
  SR_PF_RGBA = 5,
  SR_PF_NV21 = 6,  /* Y, then V,U pairs */
  SR_PF_HARD = 256 /* the data pointer is a platform::PixelBuffer* in "420v" */
} tagSRPixelFormat;

typedef int tagSRDisplayEffect; /* 0 to 24; 0 is the plain picture */

typedef enum { SR_RT_SOURCE = 1, SR_RT_DESTINATION = 2 } tagSRSetRectType;
typedef int tagSRCallBackType;   /* 1 to 3 typed slot, else the plain slot */
typedef int tagSRPTZDisplayMode; /* 0 none, 1 squares, 2 outlines */
typedef enum { SR_VT_PITCH = 1, SR_VT_YAW = 2, SR_VT_ZOOM = 3 } tagSRViewType;
typedef int tagSRSpecialViewType; /* 1 */
typedef enum {
  SR_PPT_BRIGHTNESS = 1,
  SR_PPT_HUE = 2,
  SR_PPT_SATURATION = 3,
  SR_PPT_CONTRAST = 4,
  SR_PPT_SHARPNESS = 5,
  SR_PPT_BLUR = 6
} tagSRPostProcType;
typedef enum {
  SR_RST_VERTICAL_FLIP = 1,
  SR_RST_CULL = 2,
  SR_RST_ROTATE = 3,
  SR_RST_HORIZONTAL_FLIP = 4
} tagSRRenderStateType;
typedef int tagSR3DModelParam;  /* 1 height, 2 radius */
typedef int tagSRAnimationType; /* 1 to 8 */

typedef struct {
  float fX, fY;
} tagSRPointF;
typedef struct {
  float fR, fG, fB, fA;
} tagSRColorF;
typedef struct {
  float fTop, fBottom, fLeft, fRight;
} tagSRRectF;
typedef struct {
  int nFullWidth, nFullHeight, nBottom, nLeft, nRight, nTop;
} tagSRCropInfo;
typedef struct {
  int nWidth, nHeight;
  int nReserved[2];
  tagSRRectF stDisplayRect;
} tagSRSpliceParam;
typedef struct {
  tagSRPointF* pPoints;
  int nPointNum;
  bool bClosed;
  tagSRColorF* pColor;
  int nLineWidth;
} tagSRLineParam;
/* One text of SR_DrawFontEx. The glyph height becomes the glyph width - 1 when the two are
   equal, and while capturing the first record's glyph sizes are rescaled: both written back. */
typedef struct tagSRFontParam {
  wchar_t* pText;                /* zero-terminated code points */
  tagSRPointF* pPosition;        /* top-left of the line, fractions of the window */
  tagSRColorF* pColor;           /* no component negative */
  int nGlyphWidth;               /* pixels, at least 2 */
  int nGlyphHeight;              /* pixels, at least 2 */
  bool bBackground;              /* a filled rectangle behind the text */
  tagSRColorF* pBackgroundColor; /* required with bBackground */
  float fAngle;                  /* degrees; the first record's turns every text */
} tagSRFontParam;
typedef struct {
  int nUpdateType;
  float fRXLeft, fRXRight, fRYTop, fRYBottom;
  bool bBlack;
  float fWideScanAngle;
  float fPTZRange;
  float fPTZX, fPTZY;
} tagSRFishParam;

typedef void (*SRDrawCallBack)(int nSubPort, void* pData, void* pUser);
typedef void (*SRLogCallBack)(int nPort, int nLevel, int nModule, const char* szText, int nError);

void* SR_CreateHandle(void);
int SR_DestroyHandle(void* handle);
int SR_Init(void* handle, tagSRPixelFormat format, tagSRRenderEngine engine);
int SR_AddSubPort(void* handle, int* subPort, void* layer, tagSRDisplayEffect effect);
int SR_SetRenderMode(void* handle, int subPort, tagSRDisplayEffect effect, bool renderToTarget);
int SR_DelSubPort(void* handle, int subPort);
int SR_UpdateFrameData(void* handle, uint8_t* data, int width, int height, tagSRCropInfo* crop,
                       tagSRSpliceParam* splice, void* subPortRef);
int SR_Display(void* handle, int subPort);
int SR_SetDisplayRect(void* handle, int subPort, tagSRRectF* rect, tagSRSetRectType type);
int SR_SetCallBack(void* handle, int subPort, SRDrawCallBack callback, void* user,
                   tagSRCallBackType type);
int SR_SetVerticalSync(void* handle, bool on);
int SR_SetAntialias(void* handle, int subPort, bool on);
int SR_DrawLines(void* handle, int subPort, tagSRPointF* points, int count, bool closed,
                 tagSRColorF* color, int lineWidth, bool fill);
int SR_DrawLinesEx(void* handle, int subPort, tagSRLineParam* lines, int count, int points,
                   bool fill);
int SR_SetFontPath(void* handle, int subPort, const char* path);
int SR_DrawFont(void* handle, int subPort, wchar_t* text, tagSRPointF* position, tagSRColorF* color,
                int glyphWidth, int glyphHeight, bool background, tagSRColorF* backgroundColor,
                float value);
int SR_DrawFontEx(void* handle, int subPort, tagSRFontParam* fonts, int count);
int SR_DrawImage(void* handle, int subPort, uint8_t* pixels, int width, int height,
                 tagSRRectF* target, tagSRPixelFormat format, float alpha);
int SR_DrawMosaic(void* handle, int subPort, tagSRRectF* rects, int blockSize);
int SR_SetFishParam(void* handle, int subPort, tagSRFishParam* param);
int SR_GetFishParam(void* handle, int subPort, tagSRFishParam* param);
int SR_SetPTZPort(void* handle, int ptzSubPort);
int SR_GetPTZPort(void* handle, float x, float y, int* subPort);
int SR_SetPTZColor(void* handle, int subPort, tagSRColorF* color);
int SR_GetPTZColor(void* handle, int subPort, tagSRColorF* color);
int SR_SetPTZDisplayMode(void* handle, tagSRPTZDisplayMode mode);
int SR_SetViewParam(void* handle, int subPort, tagSRViewType view, float value);
int SR_GetViewParam(void* handle, int subPort, tagSRViewType view, float* value);
int SR_GetSpecialViewParam(void* handle, int subPort, tagSRSpecialViewType special,
                           tagSRViewType view, float* value);
int SR_SetImagePostProcess(void* handle, int subPort, tagSRPostProcType type, float value);
int SR_GetImagePostProcess(void* handle, int subPort, tagSRPostProcType type, float* value);
int SR_GetSDKVersion(const char** version);
int SR_GetCaptureSize(void* handle, int subPort, int* width, int* height, int* bytes);
int SR_CaptureScreen(void* handle, int subPort, uint8_t* buffer);
int SR_SetRenderState(void* handle, int subPort, tagSRRenderStateType state, float value);
int SR_Set3DModelParam(void* handle, int subPort, tagSR3DModelParam param, float value);
int SR_SetAnimation(void* handle, int subPort, tagSRAnimationType type, int step, int steps);
int SR_GetHWDTexture(void* handle, unsigned* texture);
int SR_SetWndResolution(void* handle, int subPort, int width, int height);
int SR_SetPixelFormatTranslation(void* handle, tagSRPixelFormat format);
int SR_SetIOSFlutterFlag(void* handle);
int SR_RegisterLogCallBack(SRLogCallBack callback, void* user);
int SR_OpenDebugLogByCB(int levelSwitch, SRLogCallBack callback, void* user);
int SR_OpenDebugLogByFile(int fileMode, bool enable, int levelSwitch, const char* pathPrefix,
                          int fileSize);
/* A tool hook, not part of the API: the render ports that hold a handle now, counted without
   taking a port. */
int SRRenderPortsInUse(void);

#ifdef __cplusplus
}
#endif

#endif  // RENDER_SR_INCLUDE_SR_API_H_
