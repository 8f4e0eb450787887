// One sub-port's renderer: the frame's textures drawn with one display effect into the bound
// framebuffer, with its rectangles, rotation, flips, post-processing, capture target and
// callbacks. The back end owns it; it owns its GPU objects but not the textures it samples.
#ifndef RENDER_SR_SRC_GLES_SUB_RENDER_H_
#define RENDER_SR_SRC_GLES_SUB_RENDER_H_

#include <memory>
#include <vector>

#include "fish_param_manager.h"
#include "font_manager.h"
#include "gles_resources.h"
#include "sr_api.h"
#include "zq_matrix.h"

class CGeoMesh;

// The arrays of one mesh effect built for a circle (owned by the mesh object that made them);
// the arc sphere also gives its two flat layouts.
struct EffectMeshArrays {
  const float* positions[3] = {nullptr, nullptr, nullptr};
  const float* texture = nullptr;
  int components = 0, count = 0;
};
// Builds the mesh of a 3D effect for the circle (l, r, t, b); `default_circle` retries the arc
// spheres with their own circle. SR_ERR_SUPPORT for an effect without a mesh.
int BuildEffectMesh(tagSRDisplayEffect effect, float l, float r, float t, float b, float height,
                    float radius, bool flip, bool default_circle, std::unique_ptr<CGeoMesh>* holder,
                    EffectMeshArrays* out);

class CGeoMorph;
// One morph set of effects 20 and 21 (animation type 3 to 8) built for a circle (owned by the
// mesh object): its layouts, texture coordinates and velocities or timings (`extra_name`).
struct MorphArrays {
  const float* const* positions = nullptr;
  int layouts = 0, components = 0, count = 0;
  const float* texture = nullptr;
  int texture_components = 0;
  const float* extra = nullptr;
  int extra_components = 0;
  const char* extra_name = "velocity";
};
int BuildMorphMesh(int type, tagSRDisplayEffect effect, float l, float r, float t, float b,
                   std::unique_ptr<CGeoMorph>* holder, MorphArrays* out);

class CGLESSubRender {
 public:
  CGLESSubRender() = default;
  virtual ~CGLESSubRender() { DeInit(); }
  CGLESSubRender(const CGLESSubRender&) = delete;
  CGLESSubRender& operator=(const CGLESSubRender&) = delete;

  int Init(int format, tagSRDisplayEffect effect);
  // The rules of the Metal back end's sub-renderer, which keeps its view state here: effect 23
  // (the sphere in panorama mode) is a 3D effect, and 3D sub-ports take the cull and rotation
  // states. Set before Init.
  void SetMetalRules() { metal_ = true; }
  int DeInit();
  int SetTextures(const GLuint* textures, int count);
  int SetWndResolution(int width, int height);
  int GetWndResolution(int* width, int* height) const;
  int SetVideoResolution(int width, int height);
  // The fisheye render record of this sub-port (copied).
  int SetFishParam(const tagSRFECParam* record);
  // The camera and view values of a 3D effect; 0x80000002 for effects without one.
  int InitCamera(tagSRDisplayEffect effect);
  // Updates the limits of effects 10, 18 and 19 and clamps the view into them.
  int ComputeRotateLimits(float* pitch_limit, float* yaw_limit);
  bool three_d() const { return three_d_; }
  float pitch() const { return pitch_; }
  float yaw() const { return yaw_; }
  float zoom() const { return zoom_; }
  float pitch_limit() const { return pitch_limit_; }
  float yaw_limit() const { return yaw_limit_; }
  // The view-projection matrix of the last 3D draw.
  const ZQMatrix& view_projection() const { return view_projection_; }
  // What a 3D effect's vertex stage is handed for the current view and window.
  struct CameraInputs {
    ZQMatrix matrix;
    float cylinder[4] = {0, 0, 0, 0};  // effects 15, 16
    float texture_offset = 0;          // effects 15, 16
    float angle = 0;                   // effects 20, 21
    int frame = 0, frames = 1, arc = 0;
  };
  // Brings the camera up to date; SR_ERR_ORDER without one.
  int UpdateCamera(CameraInputs* out);
  bool cull() const { return cull_; }
  float model_height() const { return model_height_; }
  float model_radius() const { return model_radius_; }
  const tagSRFECParam& fish_param() const { return fish_; }
  bool cut_flag() const { return cut_; }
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
  // draw in one pass. A dewarping sub-port converts the planes where its program samples them
  // (without post-processing only: SR_ERR_SUPPORT otherwise).
  int RenderFrame(bool clear, int format, const GLuint* planes, const CGLESSubRender& conversion,
                  int frame_width, int frame_height);
  int SetDisplayRect(tagSRRectF* rect, tagSRSetRectType type);
  int ImageRotate();
  int SetViewParam(tagSRViewType view, float value);
  int GetViewParam(tagSRViewType view, float* value) const;
  int GetSpecialViewParam(tagSRSpecialViewType special, tagSRViewType view, float* value) const;

  // `max_side` is the largest side the back end can draw (0 or less: no limit of its own);
  // the byte count must also fit an int.
  int GetCaptureSize(int* width, int* height, int* bytes, int max_side);
  int BeginCapture(int* width, int* height);
  int EndCapture(uint8_t* buffer);
  bool IsCapturing() const { return capturing_; }
  int SetImagePostProcess(tagSRPostProcType type, float value);
  int GetImagePostProcess(tagSRPostProcType type, float* value) const;
  int SetRenderState(tagSRRenderStateType state, float value);
  int Set3DModelParam(tagSR3DModelParam param, float value);
  // Fills the six morph sets of effects 20 and 21 for the circle; `create` also makes the
  // arrays and writes the velocities or timings.
  int CreateAnimationVertex(tagSRDisplayEffect effect, float l, float r, float t, float b,
                            bool create);
  int CreateAnimationShader();
  // Whether a view value may be set now, in the animation's state.
  bool IsViewValidForAnimation(tagSRViewType view, float value) const;
  int animation_type() const { return animation_type_; }
  // Rebuilds the mesh for a new fisheye circle or model parameters; the flat quad has none.
  int ReInitGeometry(float l, float r, float t, float b);
  int SetCallBack(SRDrawCallBack callback, void* user, tagSRCallBackType type);
  int DoCallBack(int sub);
  int SetAnimation(tagSRAnimationType type, int step, int steps);

  // Overlays, drawn from the draw callback over the picture this sub-port has just drawn into
  // the bound framebuffer. Points and targets are fractions of the picture.
  int DrawLines(tagSRPointF* points, int count, bool closed, tagSRColorF* color, int width,
                bool fill);
  int DrawLinesEx(tagSRLineParam* lines, int count, int points, bool fill);
  int DrawFillBlock(tagSRLineParam* lines, int count, int points);
  // `pixels` holds the whole picture of `format`: YV12 width x height x 3 / 2 bytes (the V plane
  // at width x height, U at width x height x 5 / 4), RGB565 2 and RGBA 4 bytes a pixel.
  int DrawImage(uint8_t* pixels, int width, int height, tagSRRectF* target, int format,
                float alpha);
  // Pixelates the part of the picture inside `rect` (texture coordinates of the video).
  int DrawMosaic(tagSRRectF* rect, int block);
  // Text: the font file (null: the system font), one text or several in one draw.
  int SetFontPath(const char* path);
  int DrawFont(wchar_t* text, tagSRPointF* position, tagSRColorF* color, int glyph_width,
               int glyph_height, bool background, tagSRColorF* background_color, float angle);
  int DrawFontEx(tagSRFontParam* fonts, int count);
  // The matrix the text layer is drawn with for `angle` degrees on this window.
  ZQMatrix TextMatrix(float angle) const;
  // Off, a text is cleared, uploaded and drawn over the whole picture as before (tests compare
  // the two).
  static void SetTextFootprintForTest(bool on);
  CFontManager* font_manager() const { return font_manager_.get(); }
  // How often the overlays allocated vertex arrays (read by tests and the bench).
  long overlay_vertex_allocations() const { return overlay_allocations_; }
  static long all_overlay_vertex_allocations();
  // Triangles of the last line or block draw.
  int last_overlay_triangles() const { return last_overlay_triangles_; }

  // Read by tests and the back end.
  const tagSRRectF& source_rect() const { return source_; }
  const tagSRRectF& destination_rect() const { return destination_; }
  int rotation() const { return rotation_; }
  bool vertical_flip() const { return vertical_flip_; }
  bool horizontal_flip() const { return horizontal_flip_; }
  // The source corners of the last ImageRotate: top-left, top-right, bottom-left, bottom-right.
  const float (&corners() const)[4][2] { return corners_; }
  bool post_processing_on() const { return post_on_ != 0; }
  bool blur_on() const { return blur_on_ != 0; }
  bool antialias() const { return antialias_; }
  bool flutter() const { return flutter_; }
  // Whether the typed callback is handed the texture this sub-port draws from.
  bool hands_out_texture() const { return typed_callback_ != nullptr && typed_type_ == 3; }

  // Picture point -> clip coordinates through the rectangles and, as asked, the flips.
  void MapPoint(float x, float y, bool h_flip, bool v_flip, float* cx, float* cy) const;
  // Turns the overlays with the picture: the rotation about z of the rotation state, transposed.
  ZQMatrix RotationMatrix() const;

 private:
  int SetUp();
  // Fills the main vertex buffer with the effect's mesh (RGBA sub-ports) or the flat quad.
  int InitVideoVertex();
  // Brings the camera up to date from the view values and hands "matMatrix" to `p`.
  void SetCameraInputs(GLESShaderManager& p);
  int PrepareQuad();
  int RebuildQuad();
  // The window pixels (x, y, width, height, from the bottom left) a text whose canvas pixels lie
  // within `written` can change, drawn over the quad; false where that is not known.
  bool TextFootprint(const int written[4], int canvas_width, int canvas_height, int out[4]) const;
  // Draws the quad with `p`, sampling `textures` as `format` lays them out, with the
  // post-processing of `settings` whose neighbour steps are one pixel of video_w x video_h.
  int Draw(bool clear, GLESShaderManager& p, int format, const GLuint* textures,
           const CGLESSubRender& settings, int video_w, int video_h);
  // The dewarping values of the flat-quad fisheye effects.
  void SetFishInputs(GLESShaderManager& p) const;
  static void SetColourInputs(GLESShaderManager& p, int format, const CGLESSubRender& s,
                              int video_w, int video_h);
  int ComputeLinePoint(tagSRLineParam* lines, int count, int* triangles);
  // Grows `*arrays` (positions, colours) to hold `vertices`, counting the allocation.
  bool GrowArrays(int vertices, int* capacity, std::unique_ptr<float[]>* positions,
                  std::unique_ptr<float[]>* colours);
  int DrawTriangles(GLESShaderManager& p, GLESVertexBuffer& buffer, const float* positions,
                    const float* colours, int vertices);
  void ScissorDestination() const;
  // A sub-port that draws the frame's planes itself (not the converted picture) holds the
  // picture mirrored vertically in the framebuffer: its overlays are mirrored alike.
  bool PlanesUpsideDown() const;

  int format_ = 0;
  tagSRDisplayEffect effect_ = 0;
  bool set_up_ = false;
  std::unique_ptr<GLESVertexBuffer> vertices_;
  std::unique_ptr<GLESShaderManager> program_;       // without post-processing
  std::unique_ptr<GLESShaderManager> post_program_;  // made when post-processing is first on
  // The colour (or, on a dewarping sub-port, the dewarping) programs of RenderFrame (without,
  // with post-processing) for frame_format_.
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
  tagSRFECParam fish_;
  std::unique_ptr<DirirOderuzCamera::Camera> camera_;
  float pitch_ = 0, yaw_ = 0, zoom_ = 0, pitch_limit_ = 0, yaw_limit_ = 0;
  float model_height_ = 0, model_radius_ = 0;
  int clamp_state_ = 0, clamp_direction_ = 0;
  float excess_angle_ = 0, saved_limit_ = 0;
  bool mesh_ = false;  // the vertex buffer holds the effect's mesh, not the quad
  int animation_type_ = 0, animation_step_ = 0, animation_count_ = 1;
  float saved_pitch_ = 0, saved_zoom_ = 0;
  int arc_switch_ = 0;
  ZQMatrix view_projection_;
  // The morph sets of effects 20 and 21, slot k drawing animation type k + 3.
  struct MorphSlot {
    std::unique_ptr<GLESVertexBuffer> buffer;
    std::unique_ptr<GLESShaderManager> program;
  };
  MorphSlot morph_[6];
  bool three_d_ = false;
  bool cull_ = false;
  bool metal_ = false;
  int capture_width_ = 0, capture_height_ = 0;
  std::unique_ptr<GLESRenderTarget> capture_target_;
  GLint saved_framebuffer_ = 0;
  bool capturing_ = false;
  float brightness_ = 0, hue_ = 0, saturation_ = 0, contrast_ = 0, sharpness_ = 0;
  int post_on_ = 0;
  bool quad_dirty_ = true;
  // What RebuildQuad last gave the vertex buffer (`quad_held_`): positions and texture
  // coordinates of its six vertices.
  bool quad_held_ = false;
  float quad_positions_[12] = {}, quad_coords_[12] = {};
  bool centre_changed_ = false;
  bool antialias_ = false;
  int rotation_ = 1;
  float corners_[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};  // TL, TR, BL, BR
  bool horizontal_flip_ = false;
  bool flutter_ = false;
  float blur_level_ = 0;
  int blur_on_ = 0;

  // Overlay resources, made on first use. The vertex arrays only grow (counted in vertices),
  // so a frame with the same overlays as the last allocates nothing.
  std::unique_ptr<float[]> line_positions_, line_colours_;
  int line_capacity_ = 0;
  std::unique_ptr<GLESVertexBuffer> line_vertices_;
  std::unique_ptr<GLESShaderManager> line_program_;
  std::unique_ptr<float[]> block_positions_, block_colours_;
  int block_capacity_ = 0;
  std::unique_ptr<GLESVertexBuffer> block_vertices_;
  std::unique_ptr<GLESShaderManager> block_program_;
  std::unique_ptr<GLESVertexBuffer> image_vertices_;
  std::unique_ptr<GLESTexture> image_textures_[3];
  std::unique_ptr<GLESShaderManager> image_program_;
  int image_format_ = 0;
  std::unique_ptr<GLESShaderManager> mosaic_program_;
  long overlay_allocations_ = 0;
  int last_overlay_triangles_ = 0;

  // Text resources: the font, the canvases at the window's size rounded down to multiples of
  // 4 (coverage for one text, RGBA for several) with their textures, the background records.
  std::unique_ptr<CFontManager> font_manager_;
  int canvas_width_ = 0, canvas_height_ = 0;
  std::unique_ptr<uint8_t[]> coverage_canvas_, colour_canvas_;
  std::unique_ptr<GLESTexture> coverage_texture_, colour_texture_;
  // While `coverage_known_`, the coverage canvas and its texture are zero outside the rows of
  // the last text (first, past the last).
  bool coverage_known_ = false;
  int coverage_rows_[2] = {0, 0};
  std::vector<tagSRLineParam> backgrounds_;
  std::vector<tagSRPointF> background_points_;  // 4 a record
  std::vector<tagSRColorF> background_colours_;
  std::unique_ptr<GLESShaderManager> text_program_;
};

#endif  // RENDER_SR_SRC_GLES_SUB_RENDER_H_
