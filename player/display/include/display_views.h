// The on-screen views of the player: BasicDisplayView holds what both engines share (render
// handle, sub-port record, flip and rotation, the draw callback, the font path, the display
// rectangle by scale type); OpenGLDisplayView draws with render engine 6 through an EAGL
// context into its layer's renderbuffer. Frames are drawn on the caller's thread (the display
// thread); creation, layout and teardown belong to the main queue.
#ifndef QV_PLAYER_DISPLAY_DISPLAY_VIEWS_H_
#define QV_PLAYER_DISPLAY_DISPLAY_VIEWS_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "idisplay.h"
#include "platform/display_layer.h"
#include "platform/eagl.h"
#include "platform/notification_center.h"

// The application notifications the views observe.
extern const char* const kAppDidEnterBackgroundNotification;
extern const char* const kAppWillEnterForegroundNotification;
extern const char* const kAppDidBecomeActiveNotification;

class BasicDisplayView : public platform::View {
 public:
  ~BasicDisplayView() override;

  virtual int Init() { return 0; }
  virtual int DeInit() { return 0; }
  int Resize(platform::Rect rect);
  // The base body decides anti-aliasing; the engine views call it first.
  virtual int DisplayFameBuffer(uint8_t* data, uint32_t width, uint32_t height, uint32_t left,
                                uint32_t right, uint32_t top, uint32_t bottom, _MP_RECT_* dst,
                                bool update);
  int SetRegion(bool on);
  int SetRegionDST(bool on);
  virtual int SetFECDisplayEffect(tagVRDisplayEffect) { return 0; }
  virtual int SetDisplayEffectParam(tagVRFishParam*) { return 0; }
  virtual int SetImageCorrection(uint32_t) { return 0; }
  virtual int SetVerticalFlip(uint32_t) { return 0; }
  virtual int AddSubPort(int, int, tagVRFishParam*) { return 0; }
  virtual int SetRenderHandle(void*, int) { return 0; }
  int GetDisplayEffectParam(tagVRFishParam* out);
  int SetFlipEffect(RENDER_FLIP_EFFECT kind, bool on);
  int SetRotateEffect(RENDER_ROTATE_EFFECT kind);
  int KeepLastFrame(int flag);
  int SetCallBack(int sub_port, int type, SRDrawCallBack fn, void* user);
  int SetCurrentPTZPort(int port);
  int SetCurrentPTZColor(int port, const tagVRColor* color);
  int SetPTZOutLineShowMode(int mode);
  void* GetRenderHandle() const { return render_; }
  int SetConfig(tagVRConfigType type, const char* text);
  int GetRenderFrame(int* width, int* height);
  int SetFishEyeManager(const tagFishEyeManager* record);
  tagFishEyeManager* GetRenderFishManager() { return &fish_manager_; }
  int SetAntialiasFlag(bool on);
  int SetScaleType(int type);
  int SetDSTDislayByScaleType(uint32_t width, uint32_t height);
  virtual void* GetConText() { return nullptr; }
  virtual int SetBaseEGL(void*) { return MP_E_SUPPORT; }

  // Observations for hosts and tests.
  bool is_hidden_flag() const { return is_hidden_; }
  bool keep_last_frame() const { return keep_last_frame_; }
  int scale_type() const { return scale_type_; }
  int display_port() const { return dis_port_; }
  bool owns_render_handle() const { return owns_render_; }
  tagSRRectF region_rect() const { return region_rect_; }
  int backing_width() const { return backing_width_; }
  int backing_height() const { return backing_height_; }
  int notification_registrations() const { return static_cast<int>(tokens_.size()); }
  int fish_type() const { return fish_type_; }
  bool is_flip() const { return is_flip_; }
  int unhide_posts() const { return unhide_posts_; }
  int destination_rect_sets() const { return dst_sets_; }
  tagSRRectF last_destination_rect() const { return last_dst_; }
  // Every live display view (a leak check for hosts and tests).
  static int LiveViews();

 protected:
  BasicDisplayView(int port, int fish_port);
  // The engine's context current on this thread for the scope, where the engine has one.
  virtual bool EnterContext() { return true; }
  virtual void LeaveContext() {}
  void RegisterNotifications();
  void RemoveNotifications();
  // Posts the un-hiding to the main queue, holding the view.
  void PostUnhide();
  int SetSRDisplayRect(const tagSRRectF& rect, int type);

  int port_;
  int fish_port_;
  void* render_ = nullptr;
  bool owns_render_ = false;  // made by Init, so destroyed by DeInit
  tagFishEyeManager fish_manager_{};
  tagSRFishParam* fish_param_ = nullptr;
  int dis_effect_ = 0;
  int fish_type_ = 0;
  int dis_port_ = 0;
  int pixel_format_ = SR_PF_YV12;
  bool has_init_ = false;
  float width_ = 0, height_ = 0;
  int backing_width_ = 0, backing_height_ = 0;
  tagSRRectF region_rect_{};
  bool set_region_ = false;
  bool set_region_dst_ = false;
  std::atomic<bool> is_hidden_{true};
  bool is_flip_ = false;
  bool resolution_changed_ = false;
  bool antialias_flag_ = true;
  int scale_type_ = 3;
  bool keep_last_frame_ = false;
  SRDrawCallBack cb_func_ = nullptr;
  uint32_t draw_port_ = 0, cb_type_ = 0;
  void* draw_user_ = nullptr;
  std::string font_path_;
  bool has_font_ = false;
  std::recursive_mutex view_change_;  // drawing against re-layout
  std::vector<platform::NotificationCenter::Token> tokens_;
  std::atomic<int> unhide_posts_{0};
  int dst_sets_ = 0;
  tagSRRectF last_dst_{};
};

class OpenGLDisplayView : public BasicDisplayView {
 public:
  // On the main queue: the view of `frame`, hidden, with its drawable built; a non-zero
  // `fish_port` shares `base_context`'s objects. Null when no context can be made.
  static std::shared_ptr<OpenGLDisplayView> Create(platform::Rect frame, int port, int fish_port,
                                                   void* base_context);
  ~OpenGLDisplayView() override;

  int Init() override;
  int DeInit() override;
  int SetRenderHandle(void* handle, int sub_port) override;
  void LayoutSubviews() override;
  int DisplayFameBuffer(uint8_t* data, uint32_t width, uint32_t height, uint32_t left,
                        uint32_t right, uint32_t top, uint32_t bottom, _MP_RECT_* dst,
                        bool update) override;
  int SetDisplayEffectParam(tagVRFishParam* param) override;
  int SetFECDisplayEffect(tagVRDisplayEffect effect) override;
  int SetImageCorrection(uint32_t on) override;
  int SetVerticalFlip(uint32_t on) override;
  int AddSubPort(int, int, tagVRFishParam*) override;
  void* GetConText() override;
  int SetBaseEGL(void* context) override;

  const std::shared_ptr<platform::EaglLayer>& eagl_layer() const { return layer_gl_; }
  int framebuffer_builds() const { return builds_; }

 private:
  OpenGLDisplayView(int port, int fish_port) : BasicDisplayView(port, fish_port) {}
  bool EnterContext() override;
  void LeaveContext() override;
  void CreateBuffer(platform::Rect frame);
  void DeleteFramebuffer();
  // Re-creates the display sub-port with `effect`; the add's render-library answer.
  int RecreateSubPort(int del_port, int effect, int* new_port);

  std::shared_ptr<platform::EaglContext> context_;
  std::shared_ptr<platform::EaglContext> base_;
  std::shared_ptr<platform::EaglLayer> layer_gl_;
  uint32_t frame_buffer_ = 0, color_buffer_ = 0, depth_buffer_ = 0;
  int context_depth_ = 0;
  platform::EaglContext* previous_ = nullptr;
  int builds_ = 0;
};

// Render engine 7 through the Metal-shaped layer: the render library presents the drawable.
class MetalDisplayView : public BasicDisplayView {
 public:
  // On the main queue: the view of `frame` with its layer sized bounds x scale, hidden.
  static std::shared_ptr<MetalDisplayView> Create(platform::Rect frame, int port, int fish_port);
  ~MetalDisplayView() override;

  int Init() override;
  int DeInit() override;
  int SetRenderHandle(void* handle, int sub_port) override;
  void LayoutSubviews() override;
  int DisplayFameBuffer(uint8_t* data, uint32_t width, uint32_t height, uint32_t left,
                        uint32_t right, uint32_t top, uint32_t bottom, _MP_RECT_* dst,
                        bool update) override;
  int SetVerticalFlip(uint32_t on) override;
  int SetFECDisplayEffect(tagVRDisplayEffect effect) override;
  void* getMetalLayer() const { return layer_; }
  // The last presented drawable as RGBA, the top row first; false before the first.
  bool ReadPresented(std::vector<uint8_t>* rgba, int* width, int* height) const;

 private:
  MetalDisplayView(int port, int fish_port) : BasicDisplayView(port, fish_port) {}
  void CreateBuffer(platform::Rect frame);
  void PostDrawableSize();
  void* layer_ = nullptr;
};

#endif  // QV_PLAYER_DISPLAY_DISPLAY_VIEWS_H_
