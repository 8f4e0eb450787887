// The video display's stand-in in the renderer module's video slot: the pictures the decoder's
// pin hands over wait in a real frame queue, RenderData "shows" the oldest by handing its frame
// information to the display callback, and the clock, buffer and frame queries answer from the
// queue and the last picture shown.
#include "display_double.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "data_ctrl.h"
#include "display_calls.h"
#include "mp_manager.h"
#include "renderer_host.h"
#include "snapshot_request.h"
#include "swd_api.h"
#include "zqv_decoder.h"

namespace {

constexpr uint32_t kDefaultQueue = 6;
constexpr int kWindows = 6;
// Marks (in the queued record's free word 18) a picture whose chroma planes are in I420 order.
constexpr uint32_t kPlanesI420 = 0x1420;

typedef int (*FrameRateFn)(void*, void*, int, unsigned int);

const RENDER_PARA* ParaOf(const DATA_NODE* n) {
  return n != nullptr && n->pExtra != nullptr && n->nExtraLength >= sizeof(RENDER_PARA)
             ? reinterpret_cast<const RENDER_PARA*>(n->pExtra)
             : nullptr;
}

// A picture buffer from the queue's allocator: the node of a shown picture trades its buffer
// for this one instead of copying the picture out.
struct Picture {
  Picture() = default;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture() { ZQ_Aligned_Free(data); }
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint32_t length = 0;
};

// The recorded play speed sits in a word the decoder leaves free.
float SpeedOf(const RENDER_PARA& p) {
  float f;
  memcpy(&f, &p.nReserved25[1], sizeof f);
  return f > 0 ? f : 1.0f;
}

class CDisplayDouble : public IRenderer {
 public:
  explicit CDisplayDouble(CMPManager* owner) : owner_(owner) { Make(); }
  ~CDisplayDouble() override {
    delete queue_;
    free(crop_buffer_);
  }

  int InputData(uint8_t* data, uint32_t length, void* frame) override;
  int RenderData(int) override;
  // A seek's or a step's target picture: queued like any other, shown by the next render step.
  // It goes past the back-play store, as on the video display: a step of (paused) back play
  // shows its picture rather than holding it for a group that never closes.
  int DirectPlay(uint8_t* data, uint32_t length, uint8_t*, uint32_t, RENDER_PARA* para) override {
    if (data == nullptr || length == 0 || para == nullptr) return MP_E_PARAMETER;
    std::lock_guard<std::recursive_mutex> l(mu_);
    const bool back = back_play_;
    back_play_ = false;
    const int r = InputData(data, length, para);
    back_play_ = back;
    return r;
  }

  int RegisterDisplayCB(MP_DISPLAY_CB cb, void* user, int) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    display_cb_ = cb, display_user_ = user;
    return MP_NOERROR;
  }
  int RegisterInnerFrameRateCB(void* cb, void* user, int stream) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    rate_cb_ = reinterpret_cast<FrameRateFn>(cb), rate_user_ = user, rate_stream_ = stream;
    last_reported_ms_ = 0;
    return MP_NOERROR;
  }
  int SetVideoWindow(void*, int window) override {
    return window >= 0 && window < kWindows ? MP_NOERROR : MP_E_PARAMETER;
  }
  int SetNeedDisplay(int window, int flag) override {
    if (window < 0 || window >= kWindows) return MP_E_PARAMETER;
    std::lock_guard<std::recursive_mutex> l(mu_);
    need_display_[window] = flag;
    return MP_NOERROR;
  }
  int GetNeedDisplay() override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    if (display_cb_ != nullptr) return 1;
    for (int r : need_display_)
      if (r != 0) return 1;
    return 0;
  }
  int SetBufferValue(_MP_BUFFER_ kind, uint32_t value) override {
    if (kind != MP_BUFFER_VIDEO_DISPLAY) return MP_E_PARAMETER;
    std::lock_guard<std::recursive_mutex> l(mu_);
    capacity_ = value >= 1 && value <= 50 ? value : kDefaultQueue;
    return Make();
  }
  int GetBufferValue(_MP_BUFFER_ kind, uint32_t* out) override {
    if (out == nullptr) return MP_E_PARAMETER;
    std::lock_guard<std::recursive_mutex> l(mu_);
    if (kind == MP_BUFFER_VIDEO_DISPLAY) {
      *out = capacity_;
      return MP_NOERROR;
    }
    if (kind == MP_BUFFER_VIDEO_WAITING) {
      // Back play's held pictures wait too: the file has not ended while they are to be shown.
      *out = queue_->GetDataNodeCount() + static_cast<uint32_t>(group_.size() + ready_.size());
      return MP_NOERROR;
    }
    return MP_E_SUPPORT;
  }
  int ClearBuffer(_MP_BUFFER_ kind) override {
    if (kind != MP_BUFFER_VIDEO_DISPLAY) return MP_E_PARAMETER;
    std::lock_guard<std::recursive_mutex> l(mu_);
    group_.clear(), ready_.clear();
    return queue_->ClearBufferList();
  }
  int ResetModual() override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    group_.clear(), ready_.clear();
    queue_->ClearBufferList();
    return MP_NOERROR;
  }
  int ClearHandNode() override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    queue_->ClearHandNode();
    return MP_NOERROR;
  }
  int GetNodeCount(uint32_t* queued, uint32_t* free_nodes) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    if (queued != nullptr) *queued = queue_->GetDataNodeCount();
    if (free_nodes != nullptr) *free_nodes = queue_->GetSpareNodeCount();
    return MP_NOERROR;
  }
  int GetTimeStamp(uint32_t& stamp, float& speed) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    if (const RENDER_PARA* p = ParaOf(queue_->GetDataNode())) {
      stamp = p->nTimeStamp;
      speed = SpeedOf(*p);
      return MP_NOERROR;
    }
    if (shown_any_) stamp = last_stamp_, speed = last_speed_;
    return MP_E_BUF_FULL;
  }
  void ThrowOneFrameData() override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    if (queue_->GetDataNode() != nullptr) queue_->CommitRead();
  }
  // The end of back play's input: the group still gathering is shown, latest first, once the
  // queue has run dry.
  int PushRemainData() override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    if (!back_play_) return MP_E_ORDER;
    if (queue_->GetDataNodeCount() != 0) return MP_NOERROR;
    CloseGroup();
    Release();
    return MP_NOERROR;
  }
  int GetCurrentFrameInfo(_MP_FRAME_INFO_* info) override {
    if (info == nullptr) return MP_E_PARAMETER;
    std::lock_guard<std::recursive_mutex> l(mu_);
    if (!shown_any_) return MP_E_ORDER;
    *info = last_;
    return MP_NOERROR;
  }
  int GetLastKeyTimeStamp(uint32_t* stamp) override {
    if (stamp == nullptr) return MP_E_PARAMETER;
    std::lock_guard<std::recursive_mutex> l(mu_);
    *stamp = last_key_stamp_;
    return MP_NOERROR;
  }
  int GetSystemTime(_MP_SYSTEM_TIME_& time) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    const RENDER_PARA* p = ParaOf(queue_->GetDataNode());
    if (p == nullptr) return MP_E_BUF_FULL;
    static_assert(sizeof(time) == sizeof(p->stSysTime), "both are eight u16");
    memcpy(&time, &p->stSysTime, sizeof time);
    return MP_NOERROR;
  }
  int GetOneFrameNeedDisplay() override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    return queue_->GetDataNodeCount() > 0 ? 1 : 0;
  }
  int Refresh(int) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    if (!shown_any_) return MP_NOERROR;
    PostShown();
    return MP_NOERROR;
  }
  int NotifyUseBacSample(int on) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    back_play_ = on != 0;
    if (!back_play_) group_.clear(), ready_.clear();
    return 1;
  }
  // Snapshots of the picture last shown, through the display's snapshot requests.
  int GetPictureData(_MP_PICDATA_INFO_* info, int, int, int) override {
    if (info == nullptr) return MP_E_PARAMETER;
    if (info->nKind == 2) return MP_E_ORDER;  // nothing is drawn, so nothing to capture
    std::lock_guard<std::recursive_mutex> l(mu_);
    std::vector<uint8_t> copy;
    VekPicture pic;
    if (!Shown(&copy, &pic)) return MP_E_ORDER;
    return VekSnapshotToBuffer(&encoder_, copy.data(), pic, info, {});
  }
  int GetCropPictureData(int kind, int quality, void* crop) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    std::vector<uint8_t> copy;
    VekPicture pic;
    if (!Shown(&copy, &pic)) return MP_E_ORDER;
    if (crop == nullptr) return MP_E_PARAMETER;
    return VekSnapshotCrop(&encoder_, pic, kind, quality, static_cast<MP_CROP_PIC_INFO*>(crop),
                           &crop_buffer_, &crop_capacity_);
  }
  int GetPictureFile(_MP_PICFILE_INFO_* info, int) override {
    if (info == nullptr || info->pPath == nullptr) return MP_E_ORDER;
    std::lock_guard<std::recursive_mutex> l(mu_);
    std::vector<uint8_t> copy;
    VekPicture pic;
    if (!Shown(&copy, &pic)) return MP_E_ORDER;
    return VekSnapshotFile(&encoder_, pic, info);
  }
  // Settings the stand-in has no use for, accepted as a display would.
  int SetVideoEngine(int) override { return MP_NOERROR; }
  int SetStreamMode(int) override { return MP_NOERROR; }
  int SetDecodeEngine(uint32_t) override { return MP_NOERROR; }
  int SetDisplayMode(int) override { return MP_NOERROR; }
  int SetDisplayFlag(int) override { return MP_NOERROR; }
  int SetVideoEffect(int, int, int) override { return MP_NOERROR; }
  int SetDisplayRegion(const _MP_RECT_*, int) override { return MP_NOERROR; }
  int SetDisplayRegionDST(const _MP_RECT_*, int) override { return MP_NOERROR; }
  int RegisterAdditionDataCB(uint32_t, MP_ADDITION_DATA_CB, void*, int, int) override {
    return MP_NOERROR;
  }
  int RegisterVideoDimensionCB(MP_VIDEO_DIMENSION_CB, void*, int) override { return MP_NOERROR; }
  int SwitchToWriteData(int, int) override { return MP_NOERROR; }

 private:
  int Make() {
    delete queue_;
    queue_ = new CDataCtrl(static_cast<int>(capacity_), 64, 0, 0, DATA_LIST_VIDEO);
    return queue_->InitRecordList(sizeof(RENDER_PARA));
  }
  int QueueNv12(uint8_t* data, uint32_t length, const VIDEO_DIS& d);
  // Back play: the decoder hands each group (key frame to the next key frame) forwards; its
  // pictures are held until the next, earlier group begins, then enter the queue latest first.
  struct Held {
    std::vector<uint8_t> data;
    RENDER_PARA para;
  };
  void CloseGroup() {
    ready_.insert(ready_.end(), group_.rbegin(), group_.rend());
    group_.clear();
  }
  void Release() {
    while (!ready_.empty() && queue_->GetSpareNodeCount() > 0) {
      Held& h = ready_.front();
      if (Enqueue(h.data.data(), static_cast<uint32_t>(h.data.size()), &h.para) != MP_NOERROR) {
        break;
      }
      ready_.pop_front();
    }
  }
  // Whether a picture can be taken now: a free node, or in back play no earlier group waiting.
  bool CanTake() {
    if (!back_play_) return queue_->GetSpareNodeCount() > 0;
    Release();
    return ready_.empty();
  }
  int Queue(uint8_t* data, uint32_t length, RENDER_PARA* p) {
    if (data == nullptr || length == 0 || p == nullptr) return MP_E_PARAMETER;
    if (!back_play_) return Enqueue(data, length, p);
    if (!CanTake()) return MP_E_BUF_FULL;
    if (p->bKeyFrame != 0) CloseGroup();
    // A group holds at most what the video display's back-play list holds for pictures of this
    // size: a stream whose key frames are far apart (or never come) keeps the latest ones, not
    // every picture since its last key frame.
    const size_t cap = static_cast<size_t>(BackPlayListCount(length));
    if (group_.size() >= cap) group_.erase(group_.begin());
    group_.push_back({std::vector<uint8_t>(data, data + length), *p});
    Release();
    return MP_NOERROR;
  }
  int Enqueue(uint8_t* data, uint32_t length, RENDER_PARA* p) {
    return queue_->InputMainData(data, length, reinterpret_cast<uint8_t*>(p), sizeof(RENDER_PARA),
                                 DATA_NODE_COPY, p);
  }
  // Queues a picture of `length` bytes that `fill` writes: straight into the queue's node
  // (published under the lock every reader takes, so none sees it before it is written), or,
  // in back play, through a buffer of the stand-in's own.
  template <typename Fill>
  int QueueFilled(uint32_t length, RENDER_PARA* p, Fill fill) {
    if (back_play_) {
      picture_.resize(length);
      fill(picture_.data());
      return Queue(picture_.data(), length, p);
    }
    DATA_NODE* n = queue_->GetSpareNode();
    if (n == nullptr) return MP_E_BUF_FULL;
    const int s = Enqueue(nullptr, length, p);
    if (s == MP_NOERROR) fill(n->pData);
    return s;
  }

  CMPManager* owner_;
  std::recursive_mutex mu_;
  CDataCtrl* queue_ = nullptr;
  uint32_t capacity_ = kDefaultQueue;
  MP_DISPLAY_CB display_cb_ = nullptr;
  void* display_user_ = nullptr;
  FrameRateFn rate_cb_ = nullptr;
  void* rate_user_ = nullptr;
  int rate_stream_ = -1;
  uint32_t last_reported_ms_ = 0;
  int need_display_[kWindows] = {};
  bool shown_any_ = false;
  _MP_FRAME_INFO_ last_{};
  // Shared with the display callbacks made with it, which may run after the lock is let go.
  std::shared_ptr<Picture> last_picture_;
  uint32_t last_stamp_ = 0;
  float last_speed_ = 1.0f;
  uint32_t last_key_stamp_ = 0;
  bool key_seen_ = false;
  bool back_play_ = false;
  std::vector<Held> group_;
  std::deque<Held> ready_;        // display order
  std::vector<uint8_t> picture_;  // the I420 picture being queued in back play
  bool last_i420_ = false;
  CVekImage encoder_;
  uint8_t* crop_buffer_ = nullptr;
  uint32_t crop_capacity_ = 0;

  // The display callback with the picture last shown, once the render step has let go of its
  // locks (the callback may call the player again).
  void PostShown() {
    if (display_cb_ == nullptr) return;
    PostDisplayCall([cb = display_cb_, owner = owner_, user = display_user_, info = last_,
                     keep = last_picture_]() mutable { cb(owner, &info, user, 0); });
  }

  // The picture last shown as the display holds it (YV12 planes), in `copy`.
  bool Shown(std::vector<uint8_t>* copy, VekPicture* pic) {
    if (!shown_any_ || last_picture_ == nullptr || last_picture_->length == 0) return false;
    copy->assign(last_picture_->data, last_picture_->data + last_picture_->length);
    // Chroma planes of equal size behind the luma, however their sizes were rounded.
    const size_t luma = size_t{last_.nWidth} * last_.nHeight;
    if (last_i420_ && copy->size() >= luma) {
      const size_t plane = (copy->size() - luma) / 2;
      std::swap_ranges(copy->begin() + luma, copy->begin() + luma + plane,
                       copy->begin() + luma + plane);
    }
    pic->format = last_i420_ ? QV_DATA_YV12 : last_.nKind;
    pic->width = last_.nWidth;
    pic->height = last_.nHeight;
    pic->data = copy->data();
    pic->length = static_cast<uint32_t>(copy->size());
    return true;
  }
};

int CDisplayDouble::InputData(uint8_t* data, uint32_t length, void* frame) {
  if (frame == nullptr) return MP_E_PARAMETER;
  const VIDEO_DIS* d = static_cast<const VIDEO_DIS*>(frame);
  // Kind 0: private data of the stream, which this stand-in does not draw.
  if (d->nDataKind == 0 || d->nDataKind == QV_DATA_RESET || data == nullptr) return MP_NOERROR;
  std::lock_guard<std::recursive_mutex> l(mu_);
  if (d->nDataKind == QV_DATA_NV12) return QueueNv12(data, length, *d);
  if (d->nDataKind != QV_DATA_YV12 || d->hDecoder == nullptr) {
    RENDER_PARA p = *d;
    return Queue(data, length, &p);
  }
  // A pool picture (planes Y, V, U over the decode buffer): queued as the shown window in I420,
  // and given back to its pool once queued.
  if (!CanTake()) return MP_E_BUF_FULL;
  const uint32_t bw = QV_DIS_BUFFER_WIDTH(*d) != 0 ? QV_DIS_BUFFER_WIDTH(*d) : d->nWidth;
  const uint32_t bh = QV_DIS_BUFFER_HEIGHT(*d) != 0 ? QV_DIS_BUFFER_HEIGHT(*d) : d->nHeight;
  uint32_t left = QV_DIS_CROP_LEFT(*d), top = QV_DIS_CROP_TOP(*d);
  uint32_t w = bw, h = bh;
  if (uint64_t{left} + QV_DIS_CROP_RIGHT(*d) < bw && uint64_t{top} + QV_DIS_CROP_BOTTOM(*d) < bh) {
    w = bw - left - QV_DIS_CROP_RIGHT(*d);
    h = bh - top - QV_DIS_CROP_BOTTOM(*d);
  } else {
    left = top = 0;
  }
  const size_t luma = size_t{bw} * bh;
  if (length < luma + 2 * (luma / 4)) return MP_E_PARAMETER;
  RENDER_PARA p = *d;
  p.nWidth = w;
  p.nHeight = h;
  p.nReserved18 = kPlanesI420;
  const size_t size = size_t{w} * h + 2 * (size_t{w / 2} * (h / 2));
  const int s = QueueFilled(static_cast<uint32_t>(size), &p, [&](uint8_t* o) {
    for (uint32_t y = 0; y < h; ++y, o += w) memcpy(o, data + (top + y) * size_t{bw} + left, w);
    for (const uint8_t* plane : {data + luma + luma / 4, data + luma}) {
      for (uint32_t y = 0; y < h / 2; ++y, o += w / 2) {
        memcpy(o, plane + (top / 2 + y) * size_t{bw / 2} + left / 2, w / 2);
      }
    }
  });
  if (s == MP_NOERROR) SWD_ReturnYUVBuf(d->hDecoder, data);
  return s;
}

// A hardware picture (NV12 in the hardware decoder's pool: the luma rows, then height / 2 rows
// of interleaved chroma, every row `width` bytes): queued in I420 as the pool pictures are, and
// given back to the decoder once queued, so that its pool never runs dry.
int CDisplayDouble::QueueNv12(uint8_t* data, uint32_t length, const VIDEO_DIS& d) {
  if (!CanTake()) return MP_E_BUF_FULL;
  const uint32_t w = QV_DIS_BUFFER_WIDTH(d) != 0 ? QV_DIS_BUFFER_WIDTH(d) : d.nWidth;
  const uint32_t h = QV_DIS_BUFFER_HEIGHT(d) != 0 ? QV_DIS_BUFFER_HEIGHT(d) : d.nHeight;
  const size_t luma = size_t{w} * h;
  if (w < 2 || h < 2 || length < luma || (length - luma) / w < h / 2) return MP_E_PARAMETER;
  // An odd size rounds the I420 chroma planes up, as their readers do. Its source is short of
  // the last column's V (a row holds `width` bytes) and of the last row: the neighbours repeat.
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint32_t rows = static_cast<uint32_t>(std::min<size_t>(ch, (length - luma) / w));
  const size_t chroma = size_t{cw} * ch;
  RENDER_PARA p = d;
  p.nWidth = w;
  p.nHeight = h;
  p.nReserved18 = kPlanesI420;
  const int s = QueueFilled(static_cast<uint32_t>(luma + 2 * chroma), &p, [&](uint8_t* o) {
    memcpy(o, data, luma);
    uint8_t* u = o + luma;
    uint8_t* v = u + chroma;
    for (uint32_t y = 0; y < ch; ++y) {
      const uint8_t* row = data + luma + size_t{std::min(y, rows - 1)} * w;
      for (uint32_t x = 0; x < cw; ++x) {
        *u++ = row[2 * x];
        *v++ = row[2 * x + 1 < w ? 2 * x + 1 : 2 * x - 1];
      }
    }
  });
  if (s == MP_NOERROR && owner_ != nullptr && owner_->decoder() != nullptr) {
    owner_->decoder()->ReturnSurface(data, false);
  }
  return s;
}

int CDisplayDouble::RenderData(int) {
  std::lock_guard<std::recursive_mutex> l(mu_);
  DATA_NODE* n = queue_->GetDataNode();
  if (n == nullptr) return MP_NOERROR;
  const RENDER_PARA* para = ParaOf(n);
  if (n->pData == nullptr || n->nDataLength == 0 || para == nullptr) {
    queue_->CommitRead();
    return MP_E_NO_DATA;
  }
  // The picture leaves the queue before the callback runs: a callback that shows the next
  // picture (a frame step) comes back in here on this thread and must find that one.
  const RENDER_PARA pr = *para;
  const RENDER_PARA* p = &pr;
  if (last_picture_ == nullptr || last_picture_.use_count() > 1) {
    // A callback still reads the last one.
    last_picture_ = std::make_shared<Picture>();
  }
  // Every node was copied in, so its buffer is the queue's own: it becomes the shown picture,
  // and the node takes the buffer of the picture shown before (or none, and the queue allocates
  // one) for a later picture.
  Picture& shown = *last_picture_;
  std::swap(shown.data, n->pData);
  std::swap(shown.capacity, n->nDataCapacity);
  shown.length = n->nDataLength;
  queue_->CommitRead();
  if (back_play_) Release();
  _MP_FRAME_INFO_ info{};
  info.nKind = p->nDataKind;
  info.bKeyFrame = p->bKeyFrame;
  info.nDataLength = shown.length;
  info.nFrameNum = p->nFrameNum;
  info.nAbsFrameNum = p->nAbsFrameNum;
  info.nSpanCount = p->nSpanCount;
  info.nTimeStamp = p->nTimeStamp;
  info.nAbsTimeStamp = p->nAbsTimeStamp;
  info.nFrameInterval = p->fFrameRate < 0.0001f ? 40 : static_cast<uint32_t>(1000 / p->fFrameRate);
  info.nRawTimeStamp = p->nRawTimeStamp;
  info.nWidth = p->nWidth;
  info.nHeight = p->nHeight;
  info.pData = shown.data;
  info.stSysTime = p->stSysTime;
  info.nDisplayWord = p->nReserved25[7];
  info.fFrameRate = p->fFrameRate;
  last_ = info;
  last_i420_ = p->nReserved18 == kPlanesI420;
  last_stamp_ = p->nTimeStamp;
  last_speed_ = SpeedOf(*p);
  if (p->bKeyFrame != 0 || !key_seen_) {
    last_key_stamp_ = p->nTimeStamp;
    key_seen_ = key_seen_ || p->bKeyFrame != 0;
  }
  shown_any_ = true;
  PostShown();
  if (rate_cb_ != nullptr && rate_stream_ == 0 && info.nFrameInterval != last_reported_ms_) {
    last_reported_ms_ = info.nFrameInterval;
    rate_cb_(nullptr, rate_user_, 0, info.nFrameInterval);
  }
  return MP_NOERROR;
}

}  // namespace

IRenderer* MPMakeDisplayDouble(CRenderer*, CMPManager* owner, void*, int) {
  return new (std::nothrow) CDisplayDouble(owner);
}

void MPUseDisplayDouble() { RendererSetVideoDisplayMaker(MPMakeDisplayDouble); }
