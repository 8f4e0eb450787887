// CVideoDisplay: the renderer module's proxy for the video stream. It queues decoded pictures
// without copying them, tells the display thread which one is due (the timing rule), shows it
// on up to six regions through display back ends, fires the per-frame callbacks and gives each
// picture buffer back to its decoder once a newer picture is on the screen.
#ifndef QV_PLAYER_RENDER_VIDEO_DISPLAY_H_
#define QV_PLAYER_RENDER_VIDEO_DISPLAY_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include <functional>
#include <memory>
#include <vector>

#include "data_ctrl.h"
#include "fisheye_correct.h"
#include "idisplay.h"
#include "intel_info.h"
#include "irenderer.h"
#include "vek_image.h"
#include "zq_osal.h"

class CPostProcess;

// The real-time render frame-rate report: RTRenderFrameInfo of the module API.
typedef MP_RENDER_RATE_CB MP_RT_RENDER_RATE_CB;
typedef void (*MP_INNER_FRAME_RATE_CB)(void* handle, void* user, int stream, uint32_t interval);

// The timing rule on the head picture: 1 show now, 0 not yet, -1 late. `state` carries the
// last shown picture, the base time stamp and the show-at-once flag; `ticks` may be rebased.
struct VideoTimingState {
  uint32_t last_stamp = 0;
  uint32_t last_frame = 0;
  uint32_t base_stamp = 0;
  bool show_at_once = true;
};
int VideoTimingRule(VideoTimingState* state, uint32_t stamp, uint32_t frame_num, long long* ticks,
                    uint32_t interval, int speed, bool reverse);

struct VideoPrivateState;
class CLDCCorrect;

class CVideoDisplay : public IRenderer, public DirirOderuzObserver {
 public:
  static constexpr int kRegions = 6;

  CVideoDisplay(void* owner, int stream, void* window, int port);
  ~CVideoDisplay() override;
  CVideoDisplay(const CVideoDisplay&) = delete;
  CVideoDisplay& operator=(const CVideoDisplay&) = delete;

  // The handle passed to every callback, and where hardware pictures go back.
  void SetPlayHandle(void* handle) { play_handle_ = handle; }
  void SetHardwareReturn(std::function<void(void*, int)> hook) { hw_return_ = std::move(hook); }
  // Which back end a region gets (tests put a double in).
  using BackEndFactory = std::function<IDisplay*(int port, _VIDEO_ENGINE_ engine)>;
  void SetBackEndFactory(BackEndFactory f) { factory_ = std::move(f); }
  // The elapsed-time source of the frame-rate report (TimeUse unless a test drives it).
  void SetTimeUseForTest(double (*f)(const timeval&)) { time_use_ = f; }
  // Where the pixel-format translation goes (the render library unless a test counts it).
  using Translator = std::function<int(void* render_handle, int translation)>;
  void SetTranslatorForTest(Translator t) { translator_ = std::move(t); }

  // Frame path.
  int InputData(uint8_t* data, uint32_t length, void* record) override;
  int RenderData(int region) override;
  // The stamp (and play speed) of the next picture to show; the display-by-time clock reads it.
  int GetTimeStamp(uint32_t& stamp, float& speed) override;
  int GetOneFrameNeedDisplay(long long* ticks, uint32_t interval, int speed);
  int GetOneFrameNeedDisplay() override;
  int SetDisplayFlag(int flag) override;
  int Refresh(int region) override;
  void ThrowOneFrameData() override;
  int PushRemainData() override;
  int NotifyUseBacSample(int on) override;
  int ResetFirstFrameFlag(int flag);
  int ClearBuffer(_MP_BUFFER_ kind) override;
  int ClearHandNode() override;
  int ResetModual() override;
  int SetBufferValue(_MP_BUFFER_ kind, uint32_t value) override;
  int GetBufferValue(_MP_BUFFER_ kind, uint32_t* value) override;
  int GetNodeCount(uint32_t* waiting, uint32_t* spare) override;
  int GetLastKeyTimeStamp(uint32_t* stamp) override;
  int DirectPlay(uint8_t* data, uint32_t length, uint8_t* priv, uint32_t priv_length,
                 RENDER_PARA* para) override;
  int GetDataList(void** list);

  // Callbacks.
  int RegisterDisplayCB(MP_DISPLAY_CB cb, void* user, int region) override;
  int RegisterInnerFrameRateCB(void* cb, void* user, int) override;
  int RegisterVideoDimensionCB(MP_VIDEO_DIMENSION_CB cb, void* user, int value) override;
  int RegisterRealTimeRenderFrameRateCB(MP_RT_RENDER_RATE_CB cb, void* user) override;

  // Windows and the settings the frame path reads.
  int SetVideoWindow(void* window, int region) override;
  int InitDisplay(void* window, int region);
  int SetNeedDisplay(int region, int flag) override;
  int GetNeedDisplay() override;
  int SetVideoEngine(int engine) override;
  int SetDecodeEngine(uint32_t engine) override;
  int SetStreamMode(int mode) override;
  int SetExpectedFrameRate(float rate, int on);
  int SwitchToWriteData(int on, int kind) override;
  int SetDisplayRegion(const _MP_RECT_* rect, int region) override;

  // Regions, picture effects, display-wide settings and fisheye forwarding
  // (display_windows.cc).
  int SetDisplayRegionDST(const _MP_RECT_* rect, int region) override;
  int GetCurrentRegionRect(int region, _MP_RECT_* rect);
  int SetRotateAngle(uint32_t region, uint32_t angle) override;
  int DisableDisplayWindow(uint32_t region);
  int RegisterDrawCB(MP_DRAW_CB cb, void* user, int region, int value) override;
  int RegisterIVSDrawCB(MP_IVS_DRAW_CB cb, void* user, int region, int value) override;
  int RegisterDisplayInnerCB(MP_DISPLAY_CB cb, void* user, int region) override;
  int RegisterAdditionDataCB(uint32_t kind, MP_ADDITION_DATA_CB cb, void* user, int region,
                             int value) override;
  int RegisterFECDisplayCB(int port, MP_FEC_DISPLAY_CB cb, void* user);
  int SetVideoEffect(int kind, int value, int region) override;
  int GetVideoEffect(int kind, int* value, int region) override;
  int GetVideoEngine(_VIDEO_ENGINE_* engine);
  int SetVerticalFlip(int value);
  int SetPosBGRectColor(_POS_BGRECT_COLOR_ color);
  // The module's colour word: opacity in percent in the low byte, then red, green, blue.
  int SetPosBGRectColor(uint32_t color) override;
  int SetAntialiasFlag(bool on);
  int SetPrivateFatio(float ratio);
  int SetScaleType(int type) override;
  int SetFlipEffect(RENDER_FLIP_EFFECT effect, bool on) override;
  int SetRotateEffect(RENDER_ROTATE_EFFECT effect) override;
  int KeepLastFrame(int on) override;
  int ClearLastFrame(int on);
  int ClearGLRenderResource();
  int ConfigureLogStatus(int on);
  int FEC_Enable() override;
  int FEC_Disable() override;
  int FEC_GetPort(int place, int correct, int* port) override;
  int FEC_DelPort(int port) override;
  int FEC_SetParam(int port, const tagFECParam* param);
  int FEC_GetParam(int port, tagFECParam* param);
  int FEC_SetWnd(int port, void* window) override;
  int FEC_GetCurrentPTZPort(bool flag, float x, float y, int* port);
  int FEC_SetCurrentPTZPort(int port);
  int FEC_SetPTZOutLineShowMode(tagFECShowMode mode);
  int FEC_GetCapPicSize(int port, uint32_t* size, int width, int height);
  int GetFECCaptureData(int port, int kind, uint8_t* buffer, uint32_t size, int width, int height);
  int FEC_3DRotate(int port, tagPLAYQ7SRTransformParam* param);
  int FEC_3DRotateAbs(int port, tagPLAYQ7SRTransformParam* param);
  int FEC_SetAnimation(int port, tagVRAnimationType type, int a, int b);
  int FEC_3DRotateSpecialView(int port, int view, tagPLAYQ7SRTransformParam* param);
  int FEC_Get3DRotate(int port, tagPLAYQ7SRTransformParam* param);
  int FEC_SetCallBack(int, MP_FEC_CB, void*) { return FEC_E_NO_PORT; }
  int FEC_Scan(int, float, float*, float*, int) { return 0; }
  int SetImageCorrection(int on);
  int SetFECDisplayEffect(tagVRDisplayEffect effect, int index);
  int SetFECDisplayParam(tagVRFishParam* param, int index);
  int GetFECDisplayParam(tagVRFishParam* param, int index);
  int GetFishEyeNotSupportHDec(int& on);
  // Queries of the picture on the screen and of the next one to show.
  int GetCurrentFrameInfo(_MP_FRAME_INFO_* info) override;
  int GetCurrentDataFrameInfo(_MP_FRAME_INFO_* info) override;
  int GetCurrentPlaySpeed(float& speed) override;
  int GetSystemTime(_MP_SYSTEM_TIME_& time) override;
  CFishEyeCorrect* fisheye() const { return fisheye_; }
  // Observations: a region's source rectangle (and whether it is on), its effect values.
  _MP_RECT_ region_rect(int region, bool* on) const;
  float region_effect(int region, int kind) const;
  // Snapshots of the picture on the screen (video_display_snapshot.cc).
  int GetPictureData(_MP_PICDATA_INFO_* info, int width, int height, int) override;
  int GetCropPictureData(int kind, int quality, void* crop) override;
  int GetPictureFile(_MP_PICFILE_INFO_* info, int) override;
  int GetBMPPicData(uint32_t region, uint8_t* buffer, uint32_t* size, int width, int height);
  int GetHDJPEG(uint8_t* buffer, uint32_t size, int a, int b, int c, uint32_t* out);

  // DirirOderuzObserver.
  void OnDirirOderuzCaptured(void* handle) override { render_handle_ = handle; }
  void OnBaseAndroidEGLCaptured(void*) override {}
  void OnBaseEAGLContextCaptured(void* context) override;

  // Post-processing: 1 when the picture must be cut to its shown window first; the cut copy
  // into the post-processed node, which then stands in for the queued picture.
  int JustPostNeed(const VIDEO_DIS* rec);
  int DoPostPros(DATA_NODE* node);
  // The picture on the screen: the post-processed node while it is in use, else the hold node.
  DATA_NODE* CurrentPicture();
  // Tells the render library the pixel format of the pictures uploaded (1 YV12, 2 NV12, 0
  // other) when it changes.
  int SetPixelFormatTranslation(DATA_NODE* node);
  // Lens correction of the shown picture: the switch, and the step that corrects the picture
  // (NV12 turned into YV12 in place first) once the stream's parameters arrived. 0 also when
  // nothing was done; the corrected picture is shown only when this step answered 0 and ran.
  int SetLDCFlag(int flag) override;
  int ProcessTolmiLDCInner(DATA_NODE* node);
  // The picture a region shows: the lens-corrected one when the correction ran for it.
  DATA_NODE* ShownPicture(DATA_NODE* node);
  // The enhancement region of regions 0 and 1: the switch (0x80000004 for another region,
  // 0x80000005 for the value it has; switching off keeps the last rectangle shown when `keep`
  // is 1), and the step that makes a picture's marked rectangle the region's source rectangle.
  int ConfigureVistrelEffect(int region, int on, int keep) override;
  int ApplyVistrelEffect(DATA_NODE* node, int region);
  // One image post-processing value of region 0's render handle: 0x80000005 without region 0's
  // back end, 0x80000001 without a render handle, else the library's answer mapped.
  int SetImagePostProcessParameter(int type, float value) override;

  // Gives a picture buffer back to its decoder (software pool or the owner's hardware road).
  virtual void ReturnDecodedFrame(void* handle, uint8_t* buffer, int flag);

  // Private data of the stream (records whose first word is 0) and the overlay switches.
  int InputPrivateData(uint8_t* data, uint32_t length, void* record) override;
  int RenderPrivateData(uint32_t kind, int on) override;
  int RenderPrivateDataEx(uint32_t kind, uint32_t sub_kinds, int on) override;
  int SetOverlayPriInfoFlag(unsigned int, int, char* text);
  int GetStreamAdditionalInfo(int kind, uint8_t* buffer, uint32_t* size) override;
  // Copies the sections `from` has over those of `into` (the flags word stays).
  int UpdatePrivateData(_INTEL_INFO* into, const _INTEL_INFO* from);
  const uint8_t* command_record() const;
  uint32_t private_list_count(int which) const;
  // The lens correction the stream's parameter blocks (kind 110) made, null before the first,
  // and whether one was taken.
  CLDCCorrect* lens_correct() const;
  bool lens_params_received() const;

  // Observations for hosts and tests.
  IDisplay* back_end(int region) const;
  uint32_t frame_interval() const { return frame_interval_; }
  void* render_handle() const { return render_handle_; }
  uint32_t back_list_capacity() const {
    return back_list_ != nullptr ? back_list_->list()->GetEleCount() : 0;
  }
  int thinning_exponent() const { return thin_exp_; }

 private:
  struct Region {
    IDisplay* back_end = nullptr;
    // The back end let its view and private-data renderer go: the next InitDisplay sets it up
    // again as a new one. Set only through ReleaseBackEnd.
    bool released = false;
    void* window = nullptr;
    int need_display = 0;
    MP_DISPLAY_CB display_cb = nullptr;
    void* display_user = nullptr;
    _MP_RECT_ src{}, dst{};
    bool src_on = false, dst_on = false;
    int rotate = -1;
    tagFishEyeManager fish{};
    // Picture effects by kind: 0 to 3 as value / 128, 4 and 6 as given.
    float effect[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    int effect4 = 0, effect6 = 0;
    MP_DRAW_CB draw_cb = nullptr;
    MP_IVS_DRAW_CB ivs_cb = nullptr;
    void *draw_user = nullptr, *ivs_user = nullptr;
    int draw_value = 0;
    MP_DISPLAY_CB inner_cb = nullptr;
    void* inner_user = nullptr;
    uint32_t addition_kind = 0;
    MP_ADDITION_DATA_CB addition_cb = nullptr;
    void* addition_user = nullptr;
    MP_FEC_DISPLAY_CB fec_cb = nullptr;
    void* fec_user = nullptr;
    int fec_port = 0;
    // The enhancement switch and the last rectangle it made the source rectangle.
    int vistrel_on = 0;
    _MP_RECT_ vistrel_rect{};
  };
  // Display-wide settings replayed into every back end made later.
  struct Settings {
    uint32_t vertical_flip = 0;
    bool vertical_flip_set = false;
    _POS_BGRECT_COLOR_ pos_color{};
    bool pos_color_set = false;
    bool antialias = false;
    float private_ratio = 0;
    bool private_ratio_set = false;
    int scale_type = 0;
    RENDER_FLIP_EFFECT flip = 0;
    bool flip_on = false;
    RENDER_ROTATE_EFFECT rotate = 0;
    int keep_last = 0, clear_last = 0, log_on = 0;
  };
  void MakeFisheye(IDisplay* main, void* window);
  // Sets a new (or released) back end up: its private-data renderer, then every display-wide
  // setting and overlay switch. Non-zero when the renderer could not be made.
  int SetUpBackEnd(IDisplay* d);
  // Lets the region's back end release its display, or only its GL resources (which takes the
  // view along on the OpenGL ES back end alone), and marks what went, in one place so that no
  // path leaves a released back end unmarked.
  enum class Release { kDisplay, kGLResources };
  void ReleaseBackEnd(Region& g, Release what);
  void ReplaySettings(IDisplay* d);
  void ReleaseFisheye();
  void RotateRect(Region& g);

  VideoPrivateState* PrivateState();
  // Gives the correction the stream's last circle block again (a new sub-port window).
  void ReplayStreamCircle();
  int TimeMatched(const uint8_t* data, uint32_t length, uint32_t stamp);
  int MergeInto(DATA_NODE* node, const _INTEL_INFO* rec);
  int StoreRecord(int which, const _INTEL_INFO* rec, uint32_t stamp);
  int AttachPrivateData(DATA_NODE* node);
  int VistrelParameters(const uint8_t* data, uint32_t length, uint32_t stamp);
  void ToBackEnds(uint8_t* data, uint32_t length, uint32_t stamp);
  void ReplayPrivateSettings(IDisplay* d);
  void ApplyOverlaySubState(IDisplay* d);
  // Region 1 takes region 0's picture, fire, thermal and text-box switches.
  static void MirrorOverlaySwitches(IDisplay* from, IDisplay* to);
  void ClearPrivateLists();
  int MakeLists(uint32_t length);
  int SpareNode(const VIDEO_DIS& rec, DATA_NODE** out);
  int MovePictures();
  void ReturnNode(DATA_NODE* node, int flag);
  // The display callback of the picture a render step took, made once the step has let go of
  // its locks, with a copy of the picture.
  void PostDisplayCallback(int region, const DATA_NODE& shown);
  // The draw of the picture a render step took (`taken`), after its callbacks; none when a later
  // picture was taken or the pictures were let go meanwhile.
  void DrawTaken(uint64_t taken);
  int DisplayOnRegion(int region, DATA_NODE* node, int first);
  void ReportRealTimeRate(const VIDEO_DIS& rec);
  void CheckResolution(const VIDEO_DIS& rec);
  void Dump(const DATA_NODE* node);
  void DestroyRegions();
  // Snapshot helpers: the picture a snapshot takes, the encoder made on first use, the picture
  // dump of a snapshot and the release of the snapshot buffers.
  DATA_NODE* SnapshotNode();
  int MakeSnapshotEncoder();
  void DumpSnapshot(const char* suffix, const uint8_t* data, uint32_t length);
  void ReleaseSnapshot();
  // The still image of the last picture (video_display_still.cc): the copy of the picture on
  // the screen while keep-last-frame is on, and the image view made of it at release.
  void KeepStill();
  void ShowStill();
  struct FreeAligned {
    void operator()(uint8_t* p) const { free(p); }
  };

  void* owner_;
  void* play_handle_ = nullptr;
  int port_;
  int engine_ = VIDEO_ENGINE_GLES;
  uint32_t decode_engine_ = 0;
  int stream_mode_ = -1;
  void* swd_handle_ = nullptr;
  uint8_t* kept_buffer_ = nullptr;
  // Counts the pictures taken by render steps and the lets-go of the held one (under data_lock_).
  uint64_t taken_serial_ = 0;
  // The last copy handed to a display callback: reused once no callback holds it.
  std::shared_ptr<std::vector<uint8_t>> callback_picture_;
  std::function<void(void*, int)> hw_return_;
  BackEndFactory factory_;

  Region regions_[kRegions];
  bool second_view_added_ = false;
  CDataCtrl* display_list_ = nullptr;
  CDataCtrl* back_list_ = nullptr;
  uint32_t buffer_value_ = 6;

  uint32_t frame_interval_ = 0;
  VideoTimingState timing_;
  uint32_t last_key_stamp_ = 0xFFFFFFFFu;
  bool reverse_ = false;
  bool first_frame_ = true;
  bool group_armed_ = false, group_started_ = false;
  int thin_exp_ = 0;
  uint32_t back_width_ = 0, back_height_ = 0;
  uint32_t cur_width_ = 0, cur_height_ = 0;

  bool expected_on_ = false;
  float expected_rate_ = 0;
  uint32_t display_counter_ = 0;

  MP_INNER_FRAME_RATE_CB inner_cb_ = nullptr;
  void* inner_user_ = nullptr;
  MP_VIDEO_DIMENSION_CB dim_cb_ = nullptr;
  void* dim_user_ = nullptr;
  int dim_value_ = 0;
  MP_RT_RENDER_RATE_CB rt_cb_ = nullptr;
  void* rt_user_ = nullptr;
  timeval rt_start_{};
  uint32_t rt_counter_ = 0;
  double rt_elapsed_ = 0;

  CPostProcess* post_ = nullptr;
  DATA_NODE post_node_{};
  std::unique_ptr<uint8_t, FreeAligned> post_picture_, post_private_;
  bool post_in_use_ = false;

  int ldc_on_ = 0;
  bool lens_in_use_ = false;          // the lens correction ran for the picture on the screen
  std::vector<uint8_t> ldc_scratch_;  // NV12 copy of the picture turned into YV12 (only grown)

  int dump_on_ = 0, dump_kind_ = 0;
  FILE* dump_file_ = nullptr;

  CVekImage* snapshot_ = nullptr;
  uint8_t* crop_buffer_ = nullptr;  // 64-byte aligned, only grown
  uint32_t crop_capacity_ = 0;
  int picture_dump_counter_ = 0;

  // The pixel-format translation the render handle took last (the library starts at YV12).
  int translation_ = 1;
  void* translation_handle_ = nullptr;
  Translator translator_;

  std::vector<uint8_t> still_;
  uint32_t still_width_ = 0, still_height_ = 0, still_format_ = 0;
  bool still_taken_ = false;      // the picture on the screen is copied already
  void* still_window_ = nullptr;  // region 0's window when the copy was taken

  void* render_handle_ = nullptr;
  std::shared_ptr<void> base_context_;
  CFishEyeCorrect* fisheye_ = nullptr;
  int fisheye_on_ = 0;
  Settings settings_;
  double (*time_use_)(const timeval&) = nullptr;

  ZQ_MUTEX render_lock_, callback_lock_, data_lock_, display_lock_, rate_lock_;
  std::unique_ptr<VideoPrivateState> priv_;
};

#endif  // QV_PLAYER_RENDER_VIDEO_DISPLAY_H_
