// The OpenGL ES back end: the frame's plane textures, up to 32 sub-ports, and the RGBA render
// texture through which a frame is converted once and then shown by every render-to-target
// sub-port. Runs on the thread where the caller's context is current; draws into the
// framebuffer the caller has bound.
#ifndef RENDER_SR_SRC_GLES_RENDER_H_
#define RENDER_SR_SRC_GLES_RENDER_H_

#include <memory>
#include <vector>

#include "fish_param_manager.h"
#include "frame_align.h"
#include "gles_resources.h"
#include "gles_sub_render.h"
#include "sr_render.h"

inline constexpr int kSubPortCount = 32;

class CGLESRender : public CSRRender {
 public:
  CGLESRender();
  ~CGLESRender() override;

  int Init(tagSRPixelFormat format) override;
  int DeInit() override;
  int AddSubPort(int* sub, void* layer, tagSRDisplayEffect effect) override;
  int SetRenderMode(int sub, tagSRDisplayEffect effect, bool render_to_target) override;
  int DelSubPort(int sub) override;
  int UpdateFrameData(uint8_t* data, int width, int height, tagSRCropInfo* crop,
                      tagSRSpliceParam* splice, void* sub_ref) override;
  int Display(int sub) override;
  int SetDisplayRect(int sub, tagSRRectF* rect, tagSRSetRectType type) override;
  int SetCallBack(int sub, SRDrawCallBack callback, void* user, tagSRCallBackType type) override;
  int DrawLines(int sub, tagSRPointF* points, int count, bool closed, tagSRColorF* color, int width,
                bool fill) override;
  int DrawLinesEx(int sub, tagSRLineParam* lines, int count, int points, bool fill) override;
  int SetFontPath(int sub, const char* path) override;
  int DrawFont(int sub, wchar_t* text, tagSRPointF* position, tagSRColorF* color, int glyph_width,
               int glyph_height, bool background, tagSRColorF* background_color,
               float value) override;
  int DrawFontEx(int sub, tagSRFontParam* fonts, int count) override;
  int DrawImage(int sub, uint8_t* pixels, int width, int height, tagSRRectF* target,
                tagSRPixelFormat format, float alpha) override;
  int DrawMosaic(int sub, tagSRRectF* rects, int block) override;
  int SetFishParam(int sub, tagSRFishParam* param) override;
  int GetFishParam(int sub, tagSRFishParam* param) override;
  int SetPTZPort(int sub) override;
  int GetPTZPort(float x, float y, int* sub) override;
  int SetPTZColor(int sub, tagSRColorF* color) override;
  int GetPTZColor(int sub, tagSRColorF* color) override;
  int SetPTZDisplayMode(tagSRPTZDisplayMode mode) override;
  int SetViewParam(int sub, tagSRViewType view, float value) override;
  int GetViewParam(int sub, tagSRViewType view, float* value) override;
  int GetSpecialViewParam(int sub, tagSRSpecialViewType special, tagSRViewType view,
                          float* value) override;
  int SetImagePostProcess(int sub, tagSRPostProcType type, float value) override;
  int GetImagePostProcess(int sub, tagSRPostProcType type, float* value) override;
  int GetCaptureSize(int sub, int* width, int* height, int* bytes) override;
  int CaptureScreen(int sub, uint8_t* buffer) override;
  int SetRenderState(int sub, tagSRRenderStateType state, float value) override;
  int Set3DModelParam(int sub, tagSR3DModelParam param, float value) override;
  int SetAnimation(int sub, tagSRAnimationType type, int step, int steps) override;
  int SetAntialias(int sub, bool on) override;
  int SetPixelFormatTranslation(tagSRPixelFormat format) override;
  int GetHWDTexture(unsigned* texture) override;
  int SetWndResolution(int sub, int width, int height) override;
  int SetIOSFlutterFlag() override;

  // Whether the last upload drew from the caller's memory without a copy (for tests).
  bool last_upload_copied() const { return last_upload_copied_; }

 private:
  // The number and existence checks of a sub-port operation, logged with its words.
  int CheckSub(int sub, const char* words);
  int ResizeFrameData(uint8_t* data, int width, int height, tagSRCropInfo* crop,
                      const uint8_t** frame);
  // Readies the conversion of the uploaded frame into the render texture and draws it, unless
  // `may_defer` and the frame fills the texture unchanged: then the sub-ports that can draw the
  // planes themselves in one pass do so (OneDrawShows), and the first that cannot converts.
  int RenderToTarget(tagSRCropInfo* crop, tagSRSpliceParam* splice, int sub, bool may_defer);
  bool OneDrawShows(const CGLESSubRender& render) const;
  // The other fisheye sub-ports' PTZ marks, drawn on the window sub-port.
  int DrawPTZLines();
  int EnsureTarget(int sub);
  void ReleaseFrameObjects();

  int m_enPixelFormat = 0;
  std::unique_ptr<GLESTexture> m_pTexture[3];
  int plane_count_ = 0;
  std::unique_ptr<GLESRenderTarget> m_pRTRGBA[kSubPortCount];
  std::unique_ptr<GLESTexture> m_pRTTex;
  std::unique_ptr<CGLESSubRender> m_pRenderToTex;
  std::unique_ptr<CGLESSubRender> m_pSubRender[kSubPortCount];
  int frame_width_ = 0, frame_height_ = 0;
  AlignedFrame aligned_;  // the frame copy
  int ptz_display_mode_ = 0;
  std::unique_ptr<CFishParamManager> m_pFishParamManager;
  std::unique_ptr<tagSRPointF[]> ptz_points_;  // the PTZ outline being drawn
  int m_nWndPort = -1;
  bool m_bMipmapOpen = false;
  bool render_texture_mipmap_ = false;
  int render_texture_width_ = 0, render_texture_height_ = 0;
  bool render_to_target_[kSubPortCount];
  bool sub_port_added_ = false;
  bool flutter_ = false;
  bool last_upload_copied_ = false;
  bool conversion_pending_ = false;  // the render texture does not hold the last frame yet
};

#endif  // RENDER_SR_SRC_GLES_RENDER_H_
