// The Metal back end (engine 7) over the Metal-shaped layer: every uploaded frame is drawn once
// into an RGBA render target, and each sub-port draws that target into its own layer and
// presents the drawable. Each sub-port number has its own command queue.
#ifndef RENDER_SR_SRC_MTL_RENDER_H_
#define RENDER_SR_SRC_MTL_RENDER_H_

#include <memory>

#include "fish_param_manager.h"
#include "frame_align.h"
#include "mtl_resources.h"
#include "mtl_sub_render.h"
#include "sr_render.h"

namespace platform {
class PixelBuffer;
}

class CMTLRender : public CSRRender {
 public:
  CMTLRender() = default;
  ~CMTLRender() override;

  int Init(tagSRPixelFormat format) override;
  int DeInit() override;
  int AddSubPort(int* sub, void* layer, tagSRDisplayEffect effect) override;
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

  // Read by tests.
  MTLRenderTarget* render_target() const { return m_pRTRGBA.get(); }
  qmtl::CommandQueue* sub_port_queue(int sub) const {
    return static_cast<unsigned>(sub) < 32 ? queues_[sub].get() : nullptr;
  }
  // Makes the render-target pass fail at the named step ("target alloc", "target create",
  // "target resize", "negative") for tests of its log lines; null for none.
  static void SetTestFailure(const char* step);

 private:
  void DrawPTZLines();
  // The sub-port's renderer, or null with the code in `*code`.
  CMTLSubRender* Sub(int sub, int* code) const;
  // With `defer`, a whole frame's conversion pass waits for the display that needs it.
  int RenderToTarget(tagSRSpliceParam* splice, bool defer);
  // The plane textures of the format, w x h (chroma halved), made or resized.
  int EnsurePlanes(int w, int h);
  int UploadPixelBuffer(platform::PixelBuffer* buffer, int width, int height,
                        const tagSRCropInfo* crop, tagSRSpliceParam* splice);
  // Whether the sub-port may draw the frame's planes itself, as the OpenGL ES back end does
  // there, so that both engines show the same pixels.
  bool OneDrawShows(const CMTLSubRender& render) const;
  void ReleaseFrameObjects();

  int m_enPixelFormat = 0;
  std::unique_ptr<MTLTexture> planes_[3];
  int plane_count_ = 0;
  std::unique_ptr<MTLRenderTarget> m_pRTRGBA;
  std::unique_ptr<CMTLSubRender> m_pRenderToTex;
  std::unique_ptr<CMTLSubRender> subs_[32];
  int frame_width_ = 0, frame_height_ = 0;
  AlignedFrame aligned_;
  std::unique_ptr<CFishParamManager> fish_;
  std::unique_ptr<tagSRPointF[]> ptz_points_;  // the PTZ outline being drawn
  int ptz_display_mode_ = 0;
  int window_sub_ = -1;
  MTLRenderTarget* capture_target_ = nullptr;
  qmtl::Device* device_ = nullptr;  // the process's
  MtlRef<qmtl::CommandQueue> queue_;
  MtlRef<qmtl::CommandQueue> queues_[32];
  bool m_bMipmapOpen = false;
  bool target_mipmaps_ = false;
  bool whole_frame_ = false;         // the last upload filled the target unchanged (no splice)
  bool conversion_pending_ = false;  // the target does not hold the last whole frame yet
  tagSRRectF source_{0, 1, 0, 1};    // of the frame, in the conversion (a pixel buffer's crop)
};

#endif  // RENDER_SR_SRC_MTL_RENDER_H_
