// One sub-port's renderer: the frame's textures drawn with one display effect into the bound
// framebuffer, with its rectangles, rotation, flips, post-processing, capture target and
// callbacks. The back end owns it; it owns its GPU objects but not the textures it samples.
#ifndef RENDER_SR_SRC_GLES_SUB_RENDER_H_
#define RENDER_SR_SRC_GLES_SUB_RENDER_H_

#include <memory>

#include "gles_resources.h"
#include "sr_api.h"

class CGLESSubRender {
 public:
  CGLESSubRender() = default;
  virtual ~CGLESSubRender() { DeInit(); }
  CGLESSubRender(const CGLESSubRender&) = delete;
  CGLESSubRender& operator=(const CGLESSubRender&) = delete;

  int Init(int format, tagSRDisplayEffect effect);
  int DeInit();
  int SetTextures(const GLuint* textures, int count);
  int SetWndResolution(int width, int height);
  int GetWndResolution(int* width, int* height) const;
  int SetVideoResolution(int width, int height);
  int SetCutFlag(bool cut) {
    cut_ = cut;
    return SR_OK;
  }
  tagSRDisplayEffect GetDisplayEffect() const { return effect_; }
  int NotifyCenterChanged() {
    centre_changed_ = true;
    return SR_OK;
  }
  int SetIOSFlutterFlag() {
    flutter_ = true;
    return SR_OK;
  }
  int SetAntialias(bool on) {
    antialias_ = on;
    return SR_OK;
  }

  int Render(bool clear);
  // Draws the frame's planes (`format`'s layout) through this sub-port's quad with the colour
  // program and the post-processing that `conversion` holds, sampling the planes where this
  // sub-port would sample the converted picture: the render-to-target pass and this sub-port's
  // draw in one pass.
  int RenderFrame(bool clear, int format, const GLuint* planes, const CGLESSubRender& conversion,
                  int frame_width, int frame_height);
  int SetDisplayRect(tagSRRectF* rect, tagSRSetRectType type);
  int ImageRotate();
  int SetViewParam(tagSRViewType view, float value);
  int GetViewParam(tagSRViewType view, float* value) const;
  int GetSpecialViewParam(tagSRSpecialViewType special, tagSRViewType view, float* value) const;

  int GetCaptureSize(int* width, int* height, int* bytes);
  int BeginCapture(int* width, int* height);
  int EndCapture(uint8_t* buffer);
  bool IsCapturing() const { return capturing_; }
  int SetImagePostProcess(tagSRPostProcType type, float value);
  int GetImagePostProcess(tagSRPostProcType type, float* value) const;
  int SetRenderState(tagSRRenderStateType state, float value);
  int Set3DModelParam(tagSR3DModelParam param, float value);
  int SetCallBack(SRDrawCallBack callback, void* user, tagSRCallBackType type);
  int DoCallBack(int sub);
  int SetAnimation(tagSRAnimationType type, int step, int steps);

  // Read by tests and the back end.
  const tagSRRectF& source_rect() const { return source_; }
  const tagSRRectF& destination_rect() const { return destination_; }
  int rotation() const { return rotation_; }
  bool post_processing_on() const { return post_on_ != 0; }
  bool blur_on() const { return blur_on_ != 0; }
  bool antialias() const { return antialias_; }
  bool flutter() const { return flutter_; }
  // Whether the typed callback is handed the texture this sub-port draws from.
  bool hands_out_texture() const { return typed_callback_ != nullptr && typed_type_ == 3; }

 private:
  int SetUp();
  int PrepareQuad();
  int RebuildQuad();
  // Draws the quad with `p`, sampling `textures` as `format` lays them out, with the
  // post-processing of `settings` whose neighbour steps are one pixel of video_w x video_h.
  int Draw(bool clear, GLESShaderManager& p, int format, const GLuint* textures,
           const CGLESSubRender& settings, int video_w, int video_h);
  static void SetColourInputs(GLESShaderManager& p, int format, const CGLESSubRender& s,
                              int video_w, int video_h);

  int format_ = 0;
  tagSRDisplayEffect effect_ = 0;
  bool set_up_ = false;
  std::unique_ptr<GLESVertexBuffer> vertices_;
  std::unique_ptr<GLESShaderManager> program_;       // without post-processing
  std::unique_ptr<GLESShaderManager> post_program_;  // made when post-processing is first on
  // The colour programs of RenderFrame (without, with post-processing) for frame_format_.
  std::unique_ptr<GLESShaderManager> frame_programs_[2];
  int frame_format_ = 0;
  tagSRRectF source_{0, 1, 0, 1};
  tagSRRectF destination_{0, 1, 0, 1};
  int window_width_ = 0, window_height_ = 0;
  int previous_window_width_ = 0, previous_window_height_ = 0;
  int video_width_ = 0, video_height_ = 0;
  GLuint textures_[3] = {0, 0, 0};
  bool vertical_flip_ = false;
  SRDrawCallBack plain_callback_ = nullptr;
  void* plain_user_ = nullptr;
  SRDrawCallBack typed_callback_ = nullptr;
  void* typed_user_ = nullptr;
  tagSRCallBackType typed_type_ = 0;
  bool cut_ = false;
  bool three_d_ = false;
  bool cull_ = false;
  int capture_width_ = 0, capture_height_ = 0;
  std::unique_ptr<GLESRenderTarget> capture_target_;
  GLint saved_framebuffer_ = 0;
  bool capturing_ = false;
  float brightness_ = 0, hue_ = 0, saturation_ = 0, contrast_ = 0, sharpness_ = 0;
  int post_on_ = 0;
  bool quad_dirty_ = true;
  bool centre_changed_ = false;
  bool antialias_ = false;
  int rotation_ = 1;
  float corners_[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};  // TL, TR, BL, BR
  bool horizontal_flip_ = false;
  bool flutter_ = false;
  float blur_level_ = 0;
  int blur_on_ = 0;
};

#endif  // RENDER_SR_SRC_GLES_SUB_RENDER_H_
