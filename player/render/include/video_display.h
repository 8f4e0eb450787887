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

#include "data_ctrl.h"
#include "idisplay.h"
#include "irenderer.h"
#include "vek_image.h"
#include "zq_osal.h"

class CPostProcess;

// The real-time render frame-rate report.
typedef struct RTRenderFrameInfo {
  int32_t nPort;
  uint32_t nFrameCount;  // pictures shown in the period (or the rate when it is 1 or less)
  uint32_t nFrameRate;
  uint32_t nDecodeEngine;  // decode engine + 1
  uint32_t nEngineKind;    // 4 software, 5 hardware
  uint32_t nElapsedMs;
  uint8_t reserved[8];
} RTRenderFrameInfo;
typedef void (*MP_RT_RENDER_RATE_CB)(void* handle, RTRenderFrameInfo* info, void* user);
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
  int RegisterRealTimeRenderFrameRateCB(MP_RT_RENDER_RATE_CB cb, void* user);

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

  // Gives a picture buffer back to its decoder (software pool or the owner's hardware road).
  virtual void ReturnDecodedFrame(void* handle, uint8_t* buffer, int flag);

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
    void* window = nullptr;
    int need_display = 0;
    MP_DISPLAY_CB display_cb = nullptr;
    void* display_user = nullptr;
    _MP_RECT_ src{}, dst{};
    bool src_on = false, dst_on = false;
    int rotate = -1;
    tagFishEyeManager fish{};
  };

  int MakeLists(uint32_t length);
  int SpareNode(const VIDEO_DIS& rec, DATA_NODE** out);
  int MovePictures();
  void ReturnNode(DATA_NODE* node, int flag);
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

  int dump_on_ = 0, dump_kind_ = 0;
  FILE* dump_file_ = nullptr;

  CVekImage* snapshot_ = nullptr;
  uint8_t* crop_buffer_ = nullptr;  // 64-byte aligned, only grown
  uint32_t crop_capacity_ = 0;
  int picture_dump_counter_ = 0;

  void* render_handle_ = nullptr;
  std::shared_ptr<void> base_context_;
  double (*time_use_)(const timeval&) = nullptr;

  ZQ_MUTEX render_lock_, callback_lock_, data_lock_, display_lock_, rate_lock_;
};

#endif  // QV_PLAYER_RENDER_VIDEO_DISPLAY_H_
