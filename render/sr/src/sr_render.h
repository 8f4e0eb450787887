// The renderer interface behind a render manager: one back end per handle (OpenGL ES here).
#ifndef RENDER_SR_SRC_SR_RENDER_H_
#define RENDER_SR_SRC_SR_RENDER_H_

#include "sr_api.h"

// CSRManager owns one object of this type and reaches it through member pointers, so a new
// operation needs a method here and an SR_ function that names it. Pure methods must be supplied
// by each back end, while the few with bodies are optional.
class CSRRender {
 public:
  // The manager deletes the back end through a pointer to this base, which requires a virtual
  // destructor.
  virtual ~CSRRender() = default;
  // May run more than once on the same object, because each SR_Init on a handle that already has a
  // back end ends up here. That includes the retry after a failed Init.
  virtual int Init(tagSRPixelFormat format) = 0;
  // CSRManager::DeInit destroys the object without calling this, so a back end's destructor has to
  // release what it still holds.
  virtual int DeInit() = 0;
  virtual int AddSubPort(int* sub, void* layer, tagSRDisplayEffect effect) = 0;
  // Optional: the default accepts the request and does nothing.
  virtual int SetRenderMode(int, tagSRDisplayEffect, bool) { return SR_OK; }
  virtual int DelSubPort(int sub) = 0;
  // Any result other than SR_OK makes the manager refuse Display until another upload succeeds, so
  // a harmless condition should not be reported as an error.
  virtual int UpdateFrameData(uint8_t* data, int width, int height, tagSRCropInfo* crop,
                              tagSRSpliceParam* splice, void* sub_ref) = 0;
  // Runs with the port's mutex held. Draw callbacks started from here come back through the
  // drawing methods below on the same object, so its state must be usable at that moment.
  virtual int Display(int sub) = 0;
  virtual int SetDisplayRect(int sub, tagSRRectF* rect, tagSRSetRectType type) = 0;
  virtual int SetCallBack(int sub, SRDrawCallBack callback, void* user, tagSRCallBackType type) = 0;
  virtual int DrawLines(int sub, tagSRPointF* points, int count, bool closed, tagSRColorF* color,
                        int width, bool fill) = 0;
  // The manager has already limited `sub` to 0 to 31 on this path. The other methods receive the
  // sub-port as the API caller gave it and have to check it themselves.
  virtual int DrawLinesEx(int sub, tagSRLineParam* lines, int count, int points, bool fill) = 0;
  virtual int SetFontPath(int sub, const char* path) = 0;
  virtual int DrawFont(int sub, wchar_t* text, tagSRPointF* position, tagSRColorF* color,
                       int glyph_width, int glyph_height, bool background,
                       tagSRColorF* background_color, float value) = 0;
  virtual int DrawFontEx(int sub, tagSRFontParam* fonts, int count) = 0;
  virtual int DrawImage(int sub, uint8_t* pixels, int width, int height, tagSRRectF* target,
                        tagSRPixelFormat format, float alpha) = 0;
  virtual int DrawMosaic(int sub, tagSRRectF* rects, int block) = 0;
  virtual int SetFishParam(int sub, tagSRFishParam* param) = 0;
  virtual int GetFishParam(int sub, tagSRFishParam* param) = 0;
  virtual int SetPTZPort(int sub) = 0;
  virtual int GetPTZPort(float x, float y, int* sub) = 0;
  virtual int SetPTZColor(int sub, tagSRColorF* color) = 0;
  virtual int GetPTZColor(int sub, tagSRColorF* color) = 0;
  virtual int SetPTZDisplayMode(tagSRPTZDisplayMode mode) = 0;
  virtual int SetViewParam(int sub, tagSRViewType view, float value) = 0;
  virtual int GetViewParam(int sub, tagSRViewType view, float* value) = 0;
  virtual int GetSpecialViewParam(int sub, tagSRSpecialViewType special, tagSRViewType view,
                                  float* value) = 0;
  virtual int SetImagePostProcess(int sub, tagSRPostProcType type, float value) = 0;
  virtual int GetImagePostProcess(int sub, tagSRPostProcType type, float* value) = 0;
  // Reports the size a caller needs to know before CaptureScreen, which gets no buffer length to
  // check against.
  virtual int GetCaptureSize(int sub, int* width, int* height, int* bytes) = 0;
  virtual int CaptureScreen(int sub, uint8_t* buffer) = 0;
  virtual int SetRenderState(int sub, tagSRRenderStateType state, float value) = 0;
  virtual int Set3DModelParam(int sub, tagSR3DModelParam param, float value) = 0;
  virtual int SetAnimation(int sub, tagSRAnimationType type, int step, int steps) = 0;
  virtual int SetAntialias(int sub, bool on) = 0;
  virtual int SetPixelFormatTranslation(tagSRPixelFormat format) = 0;
  // This method and the two below are for particular platforms. The default refuses, so a back end
  // that lacks the feature need not mention it.
  virtual int GetHWDTexture(unsigned*) { return SR_ERR_SUPPORT; }
  virtual int SetWndResolution(int, int, int) { return SR_ERR_SUPPORT; }
  virtual int SetIOSFlutterFlag() { return SR_ERR_SUPPORT; }
};

#endif  // RENDER_SR_SRC_SR_RENDER_H_
