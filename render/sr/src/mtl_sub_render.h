// One sub-port's renderer on the Metal back end: the back end's RGBA target (or, for the back
// end's conversion instance, the frame's planes) drawn with one display effect into the
// render encoder it is handed. The rectangles, render states and view values are decided by
// the OpenGL ES twin's code (it makes no GL call outside its draws); this class draws them
// through the shader library's functions with the binding indices of its pipelines.
#ifndef RENDER_SR_SRC_MTL_SUB_RENDER_H_
#define RENDER_SR_SRC_MTL_SUB_RENDER_H_

#include <memory>
#include <string>
#include <vector>

#include "font_manager.h"
#include "gles_sub_render.h"
#include "mtl_resources.h"
#include "sr_api.h"

class CMTLSubRender {
 public:
  static constexpr int kMaxSide = 16384;  // the layer's largest texture side
  CMTLSubRender() = default;
  virtual ~CMTLSubRender() { DeInit(); }
  CMTLSubRender(const CMTLSubRender&) = delete;
  CMTLSubRender& operator=(const CMTLSubRender&) = delete;

  // `layer` may be null for the back end's conversion instance; `fish` may be null.
  int Init(qmtl::Device* device, qmtl::Layer* layer, int format, tagSRDisplayEffect effect,
           const tagSRFECParam* fish);
  int DeInit();
  int SetTextures(MTLTexture* const* textures, int count);
  int SetTexturesPF(MTLTexture* const* textures, int count, int format);
  int SetWndResolution(int width, int height) { return view_.SetWndResolution(width, height); }
  int GetWndResolution(int* width, int* height) const {
    return view_.GetWndResolution(width, height);
  }
  int SetVideoResolution(int width, int height);
  int SetFishParam(const tagSRFECParam* record) { return view_.SetFishParam(record); }
  tagSRDisplayEffect GetDisplayEffect() const { return effect_; }
  int SetCutFlag(bool cut) { return view_.SetCutFlag(cut); }
  bool IsCapturing() const { return capturing_; }
  int SetRenderMode(bool on) {
    render_mode_ = on;
    return SR_OK;
  }
  bool GetRenderMode() const { return render_mode_; }
  // The window becomes the layer's drawable size; the depth texture follows it.
  int UpdateWindow();
  qmtl::Drawable* GetDrawable();  // a new reference, or null
  MTLTexture* GetDepthTexture() const { return depth_.get(); }
  int Render(qmtl::RenderCommandEncoder* encoder);
  // Draws the frame's planes (`format`'s layout) through this sub-port's quad with the
  // conversion's post-processing, sampling them where this sub-port samples the converted
  // picture: what the OpenGL ES back end draws in one pass where it can (see the back end).
  int RenderFrame(qmtl::RenderCommandEncoder* encoder, int format, MTLTexture* const* planes,
                  const CMTLSubRender& conversion, int frame_width, int frame_height);
  int DoCallBack(int sub);
  // The pass of the last Render ends: overlays have no encoder to draw into until the next.
  void EndPass() { encoder_ = nullptr; }
  // Blends a picture into `target` (fractions of the picture) in the current pass: YV12,
  // RGB565 (converted to 32 bits first) or RGBA. `queue` is the back end's.
  int DrawImage(uint8_t* pixels, int width, int height, tagSRRectF* target, int format, float alpha,
                qmtl::CommandQueue* queue);
  // Lines, blocks, the mosaic and text, drawn as the OpenGL ES twin draws them, into the current
  // pass (only from the draw callback: SR_ERR_ORDER outside it). Points and targets are
  // fractions of the picture.
  int DrawLines(tagSRPointF* points, int count, bool closed, tagSRColorF* color, int width,
                bool fill);
  int DrawLinesEx(tagSRLineParam* lines, int count, int points, bool fill);
  int DrawFillBlock(tagSRLineParam* lines, int count, int points);
  // Pixelates the part of the first texture inside `rect` (texture coordinates of the video).
  int DrawMosaic(tagSRRectF* rect, int block);
  int SetFontPath(const char* path);
  int DrawFont(wchar_t* text, tagSRPointF* position, tagSRColorF* color, int glyph_width,
               int glyph_height, bool background, tagSRColorF* background_color, float angle);
  int DrawFontEx(tagSRFontParam* fonts, int count);
  // Triangles of the last line or block draw (read by tests).
  int last_overlay_triangles() const { return last_overlay_triangles_; }
  int SetCallBack(SRDrawCallBack callback, void* user, tagSRCallBackType type);
  // A 3D effect's mesh for the circle of `fish` (null: 0, 1, 0, 1), the arc spheres falling back
  // to their own circle; the flat quad has none.
  int InitVideoVertex(const tagSRFECParam* fish);
  // The mesh for a new circle or new model parameters (no fallback circle); what was held stays
  // when it cannot be built.
  int ReInitGeometry(float l, float r, float t, float b);

  int SetDisplayRect(tagSRRectF* rect, tagSRSetRectType type);
  int SetRenderState(tagSRRenderStateType state, float value);
  int SetImagePostProcess(tagSRPostProcType type, float value);
  int GetImagePostProcess(tagSRPostProcType type, float* value) const;
  int SetViewParam(tagSRViewType view, float value) { return view_.SetViewParam(view, value); }
  int GetViewParam(tagSRViewType view, float* value) const {
    return view_.GetViewParam(view, value);
  }
  int GetSpecialViewParam(tagSRSpecialViewType special, tagSRViewType view, float* value) const {
    return view_.GetSpecialViewParam(special, view, value);
  }
  int SetAnimation(tagSRAnimationType type, int step, int steps) {
    return view_.SetAnimation(type, step, steps);
  }
  int SetAntialias(bool on) {
    antialias_ = on;
    return view_.SetAntialias(on);
  }
  int Set3DModelParam(tagSR3DModelParam param, float value) {
    return view_.Set3DModelParam(param, value);
  }
  int GetCaptureSize(int* width, int* height, int* bytes) {
    const int r = view_.GetCaptureSize(width, height, bytes, kMaxSide);
    if (r == SR_OK) capture_width_ = *width, capture_height_ = *height;
    return r;
  }
  // Makes the capture target of GetCaptureSize's size, hands it out and marks the capture.
  int BeginCapture(int* width, int* height, MTLRenderTarget** target);
  // BGRA, the top row first, of the capture target.
  int EndCapture(uint8_t* buffer);

  const CGLESSubRender& view() const { return view_; }
  bool post_processing_on() const { return post_on_; }
  bool antialias() const { return antialias_; }
  bool hands_out_texture() const { return typed_callback_ != nullptr && typed_type_ == 3; }

 private:
  int InitVideoRenderPipeline(int format, tagSRDisplayEffect effect);
  int BuildMesh(float l, float r, float t, float b, bool default_circle);
  // The six morph sets of effects 20 and 21 for a circle, in new buffers; their pipelines.
  int CreateAnimationVertex(float l, float r, float t, float b);
  int CreateAnimationRenderPipeline();
  // Draws `mesh` through the camera with depth testing and, as the cull flag says, culling.
  int DrawMesh(qmtl::RenderCommandEncoder* encoder, qmtl::RenderPipelineState* pipeline,
               const MTLVertexBuffer& mesh, qmtl::Texture* texture);
  int Draw(qmtl::RenderCommandEncoder* encoder, qmtl::RenderPipelineState* pipeline, int format,
           qmtl::Texture* const* textures, const CMTLSubRender& settings, int step_w, int step_h);
  // The pipeline of `fragment` in *slot, made on first use; null when it cannot be made.
  qmtl::RenderPipelineState* PipelineOf(std::unique_ptr<MTLRenderPipeline>* slot,
                                        const char* fragment);
  // An overlay's blending pipeline in *slot, made on first use; a failed one is released.
  int OverlayPipeline(std::unique_ptr<MTLRenderPipeline>* slot, const char* vertex,
                      const char* fragment);
  // The destination rectangle in window pixels from the top left, rounded as the OpenGL ES
  // back end rounds its scissor box.
  qmtl::Region DestinationScissor() const;
  // The current pass with the whole window as viewport and `pipeline` set.
  qmtl::RenderCommandEncoder* OverlayEncoder(MTLRenderPipeline& pipeline);
  // The quad the picture was drawn with, as the vertex arrays of `encoder`; SR_ERR_ORDER when
  // there is none.
  int SetQuadArrays(qmtl::RenderCommandEncoder* encoder, int* vertices) const;
  int ComputeLinePoint(tagSRLineParam* lines, int count, int* triangles);
  // Draws `vertices` line or block vertices (positions with the edge value, colours) in the
  // destination rectangle.
  int DrawOverlayTriangles(MTLRenderPipeline& pipeline, const float* positions,
                           const float* colours, int vertices);

  MtlRef<qmtl::Device> device_;
  MtlRef<qmtl::Layer> layer_;
  std::unique_ptr<MTLTexture> depth_;
  CGLESSubRender view_;
  int format_ = 0;
  tagSRDisplayEffect effect_ = 0;
  std::unique_ptr<MTLVertexBuffer> vertices_;
  bool mesh_ = false;                    // vertices_ (or morph_) holds the effect's mesh
  float mesh_circle_[4] = {0, 0, 0, 0};  // the circle the mesh was built for
  // The morph sets of effects 20 and 21, slot k drawing animation type k + 3.
  struct MorphSlot {
    std::unique_ptr<MTLVertexBuffer> buffer;
    std::unique_ptr<MTLRenderPipeline> pipeline;
  };
  MorphSlot morph_[6];
  std::unique_ptr<MTLRenderPipeline> pipeline_;
  std::unique_ptr<MTLRenderPipeline> frame_pipeline_;  // RenderFrame's, for frame_format_
  // The same colour functions without the adjustments, drawn while post-processing is off.
  std::unique_ptr<MTLRenderPipeline> plain_pipeline_, plain_frame_pipeline_;
  std::string fragment_;  // pipeline_'s fragment function
  int frame_format_ = 0;
  MtlRef<qmtl::Texture> textures_[3];
  int video_width_ = 0, video_height_ = 0;
  bool render_mode_ = true;
  bool antialias_ = false;
  bool capturing_ = false;
  std::unique_ptr<MTLRenderTarget> capture_target_;
  int capture_width_ = 0, capture_height_ = 0;
  int window_before_capture_[2] = {0, 0};  // the text's scale during a capture
  float brightness_ = 0, hue_ = 0, saturation_ = 0, contrast_ = 0, sharpness_ = 0;
  bool post_on_ = false;
  qmtl::RenderCommandEncoder* encoder_ = nullptr;  // of the current pass, not owned
  std::unique_ptr<MTLRenderPipeline> image_pipeline_;
  int image_format_ = 0;
  std::vector<uint8_t> conversion_;
  struct ImageTextures {
    std::unique_ptr<MTLTexture> planes[3];
  };
  std::vector<ImageTextures> image_textures_;  // one per image drawn in a pass
  size_t images_in_pass_ = 0;
  // Line vertex arrays (3 position and 4 colour floats a vertex): they only grow, so a frame
  // with the last frame's lines allocates none.
  std::vector<float> line_positions_, line_colours_;
  int line_capacity_ = 0;  // segments
  std::unique_ptr<MTLRenderPipeline> line_pipeline_, block_pipeline_, mosaic_pipeline_;
  int last_overlay_triangles_ = 0;
  // Text: the font, the canvases at the window size rounded down to multiples of 4 (coverage
  // for one text, RGBA for several), the background records.
  std::unique_ptr<CFontManager> font_manager_;
  int canvas_width_ = 0, canvas_height_ = 0;
  std::vector<uint8_t> coverage_canvas_, colour_canvas_;
  std::vector<tagSRLineParam> backgrounds_;
  std::vector<tagSRPointF> background_points_;  // 4 a record
  std::vector<tagSRColorF> background_colours_;
  std::unique_ptr<MTLRenderPipeline> text_pipeline_;
  SRDrawCallBack plain_callback_ = nullptr;
  void* plain_user_ = nullptr;
  SRDrawCallBack typed_callback_ = nullptr;
  void* typed_user_ = nullptr;
  tagSRCallBackType typed_type_ = 0;
};

#endif  // RENDER_SR_SRC_MTL_SUB_RENDER_H_
