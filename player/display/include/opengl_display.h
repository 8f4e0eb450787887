// COpenGLDisplay: the display back end. It owns one view (OpenGL ES; Metal once its view joins),
// puts it into the host's window and takes it out on the main queue, hands it one frame node
// at a time from the display thread, keeps the settings a missing view cannot take and applies
// them with the next frame, and owns the private-data renderer.
#ifndef QV_PLAYER_DISPLAY_OPENGL_DISPLAY_H_
#define QV_PLAYER_DISPLAY_OPENGL_DISPLAY_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "display_views.h"
#include "idisplay.h"
#include "private_renderer.h"

class COpenGLDisplay : public IDisplay {
 public:
  COpenGLDisplay(int port, _VIDEO_ENGINE_ engine);
  ~COpenGLDisplay() override;
  COpenGLDisplay(const COpenGLDisplay&) = delete;
  COpenGLDisplay& operator=(const COpenGLDisplay&) = delete;

  int InitPrivateRender() override;
  int InitDisplay(void* window, tagVRDisplayEffect effect, int index) override;
  int SetDirirOderuzObserver(DirirOderuzObserver* observer) override;
  int ReleaseDisplay() override;
  int DisplayFrame(DATA_NODE* node, _MP_RECT_* src, _MP_RECT_* dst, int, int update) override;
  int SetVideoEffect(int kind, int value) override;
  int RegisterDrawCB(MP_DRAW_CB cb, void* user, int n, int) override;
  int RegisterIVSDrawCB(MP_IVS_DRAW_CB cb, void* user, int, int) override;
  int SetRotateAngle(int code) override;
  int ReviseIntelParam() override;
  int RenderPrivateData(uint32_t kinds, int on) override;
  int EnableIVS() override;
  int DisableIVS() override;
  int UpdatePrivateData(uint8_t* data, uint32_t length, uint32_t stamp) override;
  int RegisterAdditionDataCB(uint32_t kind, MP_ADDITION_DATA_CB cb, void* user, int, int) override;
  int RenderPrivateDataEx(uint32_t kinds, uint32_t sub, int on) override;
  int SetFECDisplayEffect(tagVRDisplayEffect effect) override;
  int SetFECDisplayParam(tagVRFishParam* param) override;
  int GetFECDisplayParam(tagVRFishParam* param) override;
  int SetVerticalFlip(uint32_t on) override;
  int SetConfig(tagVRConfigType type, void* data) override;
  void* GetRenderHandle() override;
  int UpdateOcularkData(uint8_t*, uint32_t, uint32_t) override { return 0; }
  int SetRegionFlag(bool on) override;
  int SetRegionDSTFlag(bool on) override;
  int SetImageCorrection(uint32_t on) override;
  int KeepLastFrame(int flag) override;
  int SetRenderHandle(void* handle) override;
  void* GetConText() override;
  int ReSetRenderCallBack() override;
  int SetBaseContext(void* context) override;
  int ConfigureDisplay(int sub_port) override;
  int GetPrivateStatus(uint32_t kind, int* on) override;
  int SetVideoEngine(_VIDEO_ENGINE_ engine) override;
  int SetFishEyeManager(tagFishEyeManager* record) override;
  using IDisplay::SetFishEyeManager;
  int SetPosBGRectColor(_POS_BGRECT_COLOR_ color) override;
  int SetDecodeEngine(uint32_t engine) override;
  int SetAntialiasFlag(bool on) override;
  int SetPrivateFatio(float ratio) override;
  int ClearGLRenderResource() override;
  int SetFlipEffect(RENDER_FLIP_EFFECT kind, bool on) override;
  int SetRotateEffect(RENDER_ROTATE_EFFECT kind) override;
  int SetScaleType(int type) override;

  static void OpenGLDisplayCallBack(int sub_port, void* context, void* user);
  int DisplayCallBack(void* context);

  // Observations for hosts and tests.
  std::shared_ptr<BasicDisplayView> view() const;
  CZQ_PRIVATE_RENDERER* private_renderer() const { return renderer_; }
  int rotation_code() const { return rotation_; }
  _VIDEO_ENGINE_ video_engine() const { return engine_; }
  bool view_attached() const;

 private:
  // What the main-queue steps work on: shared with posted steps, so a step never touches a
  // destroyed back end.
  struct Shared {
    std::recursive_mutex view_mutex;
    // `view` is written under both mutexes and read under either. The draw callback reads it
    // under `pointer_mutex` alone: it runs inside the view's own locks, which a main-queue step
    // takes while holding `view_mutex`.
    std::mutex pointer_mutex;
    std::shared_ptr<BasicDisplayView> view;
    bool attached = false;
    bool alive = true;
    // Puts `next` in place of the view and returns the old one; the caller holds `view_mutex`.
    std::shared_ptr<BasicDisplayView> Exchange(std::shared_ptr<BasicDisplayView> next) {
      std::lock_guard<std::mutex> l(pointer_mutex);
      view.swap(next);
      return next;
    }
  };

  void ResetSomeAttribute();
  void OnMain(std::function<void()> step);
  void InitDisplayView(void* window, tagVRDisplayEffect effect, int index);
  void RemoveDisplayView();
  void TeardownView(const char* text);
  bool RenderHandleUsable() const;
  std::shared_ptr<BasicDisplayView> DrawnView() const;

  int port_;
  _VIDEO_ENGINE_ engine_;
  uint32_t frame_width_ = 0, frame_height_ = 0;
  void* window_ = nullptr;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<platform::EaglContext> base_context_;
  void* render_ = nullptr;
  bool render_from_owner_ = false;  // set by SetRenderHandle: kept across a release
  tagFishEyeManager* fish_manager_ = nullptr;
  bool fish_from_view_ = false;
  int render_width_ = 0, render_height_ = 0;
  int rotation_ = -1;
  bool region_ = false;
  bool pending_effect_ = false;
  tagVRDisplayEffect pending_effect_value_ = 0x100;
  bool pending_param_ = false;
  tagVRFishParam pending_param_value_{};
  bool pending_correction_ = false;
  uint32_t pending_correction_value_ = 0;
  bool pending_flip_ = false;
  uint32_t pending_flip_value_ = 0;
  bool pending_scale_ = false;
  int pending_scale_value_ = 0;
  DATA_NODE last_node_{};
  std::string config_text_;
  bool has_config_ = false;
  CZQ_PRIVATE_RENDERER* renderer_ = nullptr;
  int video_effect_ = 1;
  uint32_t decode_engine_ = 0;
  DirirOderuzObserver* observer_ = nullptr;
};

#endif  // QV_PLAYER_DISPLAY_OPENGL_DISPLAY_H_
