/*
 * Takes decoded pictures from a decoder, queues them and draws them on the regions of a player
 * port. InputData puts a picture in the display list, or during reverse play first in a back-play
 * list from which MovePictures feeds the display list. GetOneFrameNeedDisplay tells by
 * VideoTimingRule whether the head picture is due, and RenderData takes it, queues the callbacks
 * and leaves the drawing to DrawTaken, which runs after the locks are let go. Pictures are held by
 * pointer, so each buffer taken from the list has to go back to its decoder, usually when the next
 * picture replaces it. The render, data and display locks are taken in that order, and nested
 * calls take them again, so they must be re-entrant.
 */
#include "video_display.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "display_calls.h"
#include "display_helpers.h"
#include "mp_api.h"
#include "mp_lock.h"
#include "opengl_display.h"
#include "platform/eagl.h"
#include "player_file_util.h"
#include "playq7_log.h"
#include "post_process.h"
#include "sr_api.h"
#include "swd_api.h"
#include "video_display_private.h"

namespace {

constexpr int kModule = 3;
constexpr uint32_t kFlagGroup = 4;
constexpr uint32_t kNoPictureKind = 6;
// Room of a node's private area: one whole private-information record.
constexpr uint32_t kPrivateArea = 4096;

// Milliseconds per picture, cut to a whole number: 25 gives 40 and 30 gives 33. A rate below the
// threshold, zero included, gives 40, which also keeps the division away from zero.
uint32_t IntervalOf(float rate, float threshold) {
  return rate < threshold ? 40u : static_cast<uint32_t>(1000.0f / rate);
}

}  // namespace

// Compares the picture's stamp with a clock of ticks times interval that starts at base_stamp.
// Returns 1 to show the picture now, 0 while it is still early and -1 once it is late by more than
// half an interval. It reads last_stamp and last_frame but leaves their update to RenderData.
int VideoTimingRule(VideoTimingState* s, uint32_t stamp, uint32_t frame, long long* ticks,
                    uint32_t interval, int speed, bool reverse) {
  // Starts the clock again at this picture: the caller's tick count goes to zero along with the
  // base, since the two are meaningful only as a pair.
  auto rebase = [&] {
    *ticks = 0;
    s->base_stamp = stamp;
    return 1;
  };
  if (s->show_at_once) {
    s->show_at_once = false;
    return rebase();
  }
  // In reverse play frame numbers and stamps fall, so both tests are mirrored. After a skipped
  // picture the numbers are no longer consecutive and the clock starts again rather than counting
  // the gap as lateness.
  const bool consecutive = reverse ? s->last_frame == frame + 1 : frame == s->last_frame + 1;
  const bool ordered = reverse ? s->last_stamp >= stamp : stamp >= s->last_stamp;
  if (!consecutive || !ordered) return rebase();
  const uint32_t d = reverse ? s->last_stamp - stamp : stamp - s->last_stamp;
  // True when d lies at least m from c. Both branches subtract the smaller value, as the unsigned
  // difference would wrap otherwise. A gap of 1200 is within 300 of 1000 and keeps the clock; 3000
  // is near none of the centres and restarts it.
  auto away = [d](uint32_t c, uint32_t m) { return (d > c ? d - c : c - d) >= m; };
  // Gaps near 1, 2, 4, 8 and 16 s are those of thinned or key-frame-only playback.
  if (d > 700 && away(1000, 300) && away(2000, 500) && away(4000, 500) && away(8000, 500) &&
      away(16000, 800)) {
    return rebase();
  }
  float x;
  // Negative speeds are slow motion: -4 means a quarter of the normal pace. Other values are used
  // as the factor itself.
  switch (speed) {
    case -16:
      x = 1.0f / 16;
      break;
    case -8:
      x = 1.0f / 8;
      break;
    case -4:
      x = 1.0f / 4;
      break;
    case -2:
      x = 1.0f / 2;
      break;
    default:
      x = static_cast<float>(speed);
  }
  // Stream time that should have passed since the base. With interval 40 and 3 ticks, speed 2
  // gives 240 and speed -2 gives 60. The product is formed in 64 bits before it becomes a float.
  const int32_t advance =
      static_cast<int32_t>(x * static_cast<float>(static_cast<long long>(interval) * *ticks));
  const int32_t e = reverse ? static_cast<int32_t>(s->base_stamp - stamp) - advance
                            : static_cast<int32_t>(stamp - (s->base_stamp + advance));
  const int32_t half = static_cast<int32_t>(interval / 2);
  // With base 1000, interval 40, speed 1 and 3 ticks the clock stands at 1120. Stamp 1160 gives e
  // = 40, above the half of 20, so it waits; 1120 is shown; 1080 gives -40 and is late.
  if (e > half) return 0;
  if (e < -half) return -1;
  return 1;
}

// The window is just stored for region 0; the back end is made by the first RenderData that finds
// a window without one, or by an explicit InitDisplay.
CVideoDisplay::CVideoDisplay(void* owner, int, void* window, int port)
    : owner_(owner), port_(port), time_use_(&TimeUse) {
  regions_[0].window = window;
  for (ZQ_MUTEX* m : {&render_lock_, &callback_lock_, &data_lock_, &display_lock_, &rate_lock_}) {
    ZQ_InitializeMutex(m);
  }
}

CVideoDisplay::~CVideoDisplay() {
  KeepStill();
  ShowStill();
  DestroyRegions();
  {
    CMPLock l(&data_lock_);
    delete display_list_;
    delete back_list_;
    display_list_ = back_list_ = nullptr;
  }
  if (dump_file_ != nullptr) fclose(dump_file_);
  ReleaseSnapshot();
  delete post_;
  for (ZQ_MUTEX* m : {&render_lock_, &callback_lock_, &data_lock_, &display_lock_, &rate_lock_}) {
    ZQ_DeleteMutex(m);
  }
  // A display callback of this thread's render step may be what closes the display: the draw
  // and the callbacks queued behind it read the display, so they go with it.
  ForgetDisplayCalls(this);
}

// Regions go from the highest down, so the second view, which uses the main view's render handle
// and context, is deleted before the main view. Each back end goes before its Region is reset,
// because it may hold a pointer to the fish member inside it.
void CVideoDisplay::DestroyRegions() {
  ReleaseFisheye();
  for (int r = kRegions - 1; r >= 0; --r) {
    CMPLock l(&display_lock_);
    delete regions_[r].back_end;
    regions_[r] = Region{};
  }
  second_view_added_ = false;
}

IDisplay* CVideoDisplay::back_end(int region) const {
  return region >= 0 && region < kRegions ? regions_[region].back_end : nullptr;
}

// Engine 0 gives the buffer back to the software decoder's pool and needs a handle for it; the
// other engine goes through hw_return_, the one path that uses the flag. A null buffer is ignored,
// so callers need not test for it.
void CVideoDisplay::ReturnDecodedFrame(void* handle, uint8_t* buffer, int flag) {
  if (buffer == nullptr) return;
  if (decode_engine_ == 0) {
    if (handle != nullptr) SWD_ReturnYUVBuf(handle, buffer);
  } else if (hw_return_) {
    hw_return_(buffer, flag);
  }
}

// Prefers the decoder recorded with the picture and falls back to the last handle InputData saw.
void CVideoDisplay::ReturnNode(DATA_NODE* node, int flag) {
  if (node == nullptr) return;
  void* h = node->stRenderPara.hDecoder != nullptr ? node->stRenderPara.hDecoder : swd_handle_;
  ReturnDecodedFrame(h, node->pData, flag);
}

// Makes the lists that are absent and leaves existing ones alone, so a changed buffer_value_ has
// no effect on a display list already made. A list is stored in its member only after
// InitRecordList succeeds; a half-made one is deleted.
int CVideoDisplay::MakeLists(uint32_t length) {
  if (display_list_ == nullptr) {
    auto* l =
        new (std::nothrow) CDataCtrl(static_cast<int>(buffer_value_), 64, 0, 1, DATA_LIST_VIDEO);
    if (l == nullptr) return MP_E_ALLOC;
    if (l->InitRecordList(kPrivateArea) != MP_NOERROR) {
      delete l;
      return MP_E_ALLOC;
    }
    display_list_ = l;
  }
  // The back-play list is sized from the length of the picture that triggers it. SpareNode deletes
  // the list when the picture size changes, so that the next input makes one that fits.
  if (reverse_ && back_list_ == nullptr) {
    auto* l =
        new (std::nothrow) CDataCtrl(BackPlayListCount(length), 64, 1, 1, DATA_LIST_BACK_PLAY);
    if (l == nullptr) return MP_E_ALLOC;
    if (l->InitRecordList(kPrivateArea) != MP_NOERROR) {
      delete l;
      return MP_E_ALLOC;
    }
    back_list_ = l;
  }
  return display_list_ != nullptr ? 0 : MP_E_NO_PROXY;
}

// Queues one picture by pointer. A return of 0 means the picture was queued or given back to its
// decoder; on an error code it has not been given back and still belongs to the caller, who may
// offer it again after MP_E_BUF_FULL.
int CVideoDisplay::InputData(uint8_t* data, uint32_t length, void* record) {
  CMPLock lock(&data_lock_);
  if (data == nullptr && length == 0) {
    // End of stream: the decoder's pool is reset, nothing is held any more.
    KeepStill();
    if (swd_handle_ != nullptr) SWD_Reset(swd_handle_);
    swd_handle_ = nullptr;
    ClearHandNode();
    ClearBuffer(MP_BUFFER_VIDEO_DISPLAY);
    kept_buffer_ = nullptr;
    return 0;
  }
  if (record == nullptr) return MP_E_PARAMETER;
  VIDEO_DIS rec;
  // Work goes on in a local copy, so the key-frame mark set further down does not change the
  // caller's record.
  memcpy(&rec, record, sizeof rec);
  if (decode_engine_ == 0 && rec.hDecoder != nullptr) swd_handle_ = rec.hDecoder;
  auto give_back = [&] {
    ReturnDecodedFrame(rec.hDecoder != nullptr ? rec.hDecoder : swd_handle_, data, 0);
    return 0;
  };
  // A flagged picture that arrives first in forward play is given back unseen; the flag is used up
  // by whichever picture comes first.
  if (first_frame_) {
    first_frame_ = false;
    if ((rec.nFlags & kFlagGroup) != 0 && !reverse_) return give_back();
  }
  // Finds group starts in reverse play. Class 1 pictures are given back: the first arms the logic,
  // later ones reopen it. The sequence 1, 2, 2, 1, 2 marks the first and the last class 2 picture
  // as key frames, and class 3 closes the opening without a mark. A key frame is what makes
  // SpareNode turn the back-play list.
  if ((rec.nFlags & kFlagGroup) != 0 && reverse_) {
    switch (rec.nSvcClass) {
      case 1:
        if (group_armed_) {
          group_started_ = false;
        } else {
          group_armed_ = true;
        }
        return give_back();
      case 2:
        if (group_armed_ && !group_started_) rec.bKeyFrame = 1, group_started_ = true;
        break;
      case 3:
        if (group_armed_) group_started_ = true;
        break;
      default:
        break;
    }
  }
  frame_interval_ = IntervalOf(rec.fFrameRate, 0.0001f);
  const int made = MakeLists(length);
  if (made == MP_E_ALLOC) return made;
  if (display_list_ == nullptr) return MP_E_NO_PROXY;
  DATA_NODE* node = nullptr;
  const int r = SpareNode(rec, &node);
  if (r == 0 && node != nullptr) {
    if (reverse_ && back_list_ != nullptr) {
      // Back-play nodes dropped by a thinning still point at their pictures: those go back
      // before the nodes are reused.
      auto release = [&](DATA_NODE* n) {
        if (n->pData == nullptr) return;
        ReturnNode(n, 0);
        n->pData = nullptr;
      };
      release(node);
      const int cap = static_cast<int>(back_list_->list()->GetEleCount());
      // Together with the node just released this covers half the list, the amount a thinning
      // drops: with 12 elements k runs from 1 to 5, six nodes in all.
      if (cap >= 4) {
        for (int k = 1; k < cap / 2; ++k) {
          DATA_NODE* n = back_list_->GetNexSpareNode(k);
          if (n == nullptr) break;
          release(n);
        }
      }
    }
    // Keeps one picture in 2^thin_exp_: at 1 the even frame numbers, at 2 the multiples of 4. The
    // test stands after SpareNode, which may have raised the exponent for this very picture, and
    // after the release above, so old buffers go back even when this picture is dropped.
    if (thin_exp_ != 0 && (rec.nFrameNum % (1u << thin_exp_)) != 0) return give_back();
    node->pData = data;
    node->nDataCapacity = length;
    node->nNodeMode = data == nullptr ? DATA_NODE_NO_DATA : DATA_NODE_REFERENCE;
    node->nDataLength = length;
    node->stRenderPara = rec;
    // A record that cannot be attached leaves the picture without private data, not lost.
    if (AttachPrivateData(node) != 0) node->nExtraLength = 0;
    // The node is filled before CommitWrite hands it to the reading side. In reverse play it goes
    // to the back-play list and reaches the display list through MovePictures.
    if (reverse_) {
      back_list_->CommitWrite();
    } else {
      display_list_->CommitWrite();
    }
    return 0;
  }
  // With a single-picture buffer in stream mode 0 a full list drops the new picture and reports
  // success, so the caller does not wait. Otherwise MP_E_BUF_FULL goes out and the caller keeps
  // the picture.
  if (r == MP_E_BUF_FULL && buffer_value_ == 1 && stream_mode_ == 0) return give_back();
  return r;
}

// Finds the node for the next picture, or reports MP_E_BUF_FULL. In reverse play it also does the
// housekeeping of the back-play list: turning it at a key frame, handling a new picture size and
// moving pictures on to the display list.
int CVideoDisplay::SpareNode(const VIDEO_DIS& rec, DATA_NODE** out) {
  if (!reverse_) {
    *out = display_list_->GetSpareNode();
    return *out != nullptr ? 0 : MP_E_BUF_FULL;
  }
  if (back_list_ == nullptr) return MP_E_NO_PROXY;
  // A key frame ends the group collected so far; after the turn MovePictures can read that group.
  // The new group starts without thinning.
  if (rec.bKeyFrame) {
    back_list_->SwitchHT();
    thin_exp_ = 0;
  }
  bool size_changed = false;
  if (back_width_ == 0 || back_height_ == 0 ||
      (back_width_ == rec.nWidth && back_height_ == rec.nHeight)) {
    // With no pictures left the old list is dropped and the input refused once; the caller's next
    // try makes a list for the new size. While old pictures remain, input is refused but
    // MovePictures still runs, so repeated tries drain the list.
    back_width_ = rec.nWidth, back_height_ = rec.nHeight;
  } else if (back_list_->GetDataNodeCount() == 0) {
    delete back_list_;
    back_list_ = nullptr;
    back_width_ = rec.nWidth, back_height_ = rec.nHeight;
    return MP_E_BUF_FULL;
  } else {
    size_changed = true;
  }
  MovePictures();
  if (size_changed) return MP_E_BUF_FULL;
  *out = back_list_->GetSpareNode();
  return *out != nullptr ? 0 : MP_E_BUF_FULL;
}

// Fills the display list from the back-play list until the first has no room or the second has
// nothing readable. Needs data_lock_ held and both lists made.
int CVideoDisplay::MovePictures() {
  while (display_list_->GetSpareNode() != nullptr) {
    DATA_NODE* from = back_list_->GetDataNode();
    if (from == nullptr) {
      if (back_list_->GetSpareNode() == nullptr) {
        // Full and nothing readable: drop half of the group and thin what follows.
        uint8_t* dropped = nullptr;
        // A group larger than the list would otherwise block for good: nothing can be read before
        // the turn and nothing more can be written. Each further overflow in the same group halves
        // the kept pictures again.
        back_list_->ThrowHalfData(&dropped);
        ++thin_exp_;
      }
      break;
    }
    DATA_NODE* to = display_list_->GetSpareNode();
    back_list_->list()->NodeDataCopy(to, from);
    display_list_->CommitWrite();
    // The display node now answers for the buffer. Without this the release step in InputData
    // would give the same buffer back a second time.
    from->pData = nullptr;
    back_list_->CommitRead();
  }
  return 0;
}

// Pushes out the last group of a reverse play, which no later key frame would turn. While the
// display list still has a picture waiting it does nothing and returns 0, so it has to be called
// again once that list has run empty.
int CVideoDisplay::PushRemainData() {
  CMPLock lock(&data_lock_);
  if (!reverse_ || display_list_ == nullptr || back_list_ == nullptr) return MP_E_ORDER;
  if (display_list_->GetDataNode() != nullptr) return 0;
  back_list_->SwitchHT();
  thin_exp_ = 0;
  MovePictures();
  return 0;
}

// Turning reverse play off empties the back-play list but keeps the object for the next time. The
// return value is 1, unlike the 0 of the other setters.
int CVideoDisplay::NotifyUseBacSample(int on) {
  CMPLock lock(&data_lock_);
  reverse_ = on != 0;
  if (!reverse_ && back_list_ != nullptr) {
    back_list_->ClearBufferList();
    back_list_->ClearHandNode();
  }
  return 1;
}

int CVideoDisplay::ResetFirstFrameFlag(int flag) {
  first_frame_ = flag != 0;
  return 0;
}

// Looks at the head picture without taking it; RenderData or ThrowOneFrameData does that. An empty
// list and a null tick pointer both give 0, the same answer as a picture that is not yet due.
int CVideoDisplay::GetOneFrameNeedDisplay(long long* ticks, uint32_t interval, int speed) {
  uint32_t stamp, frame;
  {
    CMPLock lock(&data_lock_);
    if (display_list_ == nullptr) return 0;
    DATA_NODE* head = display_list_->GetDataNode();
    if (head == nullptr) return 0;
    stamp = head->stRenderPara.nTimeStamp;
    frame = head->stRenderPara.nFrameNum;
  }
  if (ticks == nullptr) return 0;
  return VideoTimingRule(&timing_, stamp, frame, ticks, interval, speed, reverse_);
}

int CVideoDisplay::GetOneFrameNeedDisplay() {
  CMPLock lock(&data_lock_);
  return display_list_ != nullptr && display_list_->GetDataNode() != nullptr ? 1 : 0;
}

// Works once: the next timing check shows its picture at once, restarts the clock there and clears
// the flag.
int CVideoDisplay::SetDisplayFlag(int flag) {
  timing_.show_at_once = flag != 0;
  return 0;
}

// Takes the head picture off the display list and prepares it; the drawing itself is queued. A
// return of 0 therefore does not say that something was drawn.
int CVideoDisplay::RenderData(int region) {
  if (region < 0 || region >= kRegions) return MP_E_NO_PROXY;
  // Opened before the locks: the callbacks of this step and the draw that follows them run once
  // the locks are let go (and the caller's too when it opened a scope of its own), since a
  // callback may call the player again from the side of another lock.
  DisplayCallScope calls;
  // DrawTaken and Refresh take these three in the same order, and other methods that need two of
  // them follow it; a reversed pair could deadlock against this one.
  CMPLock rl(&render_lock_);
  CMPLock dl(&data_lock_);
  CMPLock sl(&display_lock_);
  if (display_list_ == nullptr) return MP_E_NO_PROXY;
  if (regions_[region].back_end == nullptr && (region == 0 || region == 1) &&
      regions_[region].window != nullptr) {
    InitDisplay(regions_[region].window, region);
  }
  DATA_NODE* node = display_list_->GetDataNode();
  if (node == nullptr || node->pData == nullptr) return 0;
  // The node has no picture of its own, so the held one is drawn again. Refresh has to come before
  // CommitRead, which makes this node the held one.
  if (node->nNodeMode == DATA_NODE_NO_DATA || node->stRenderPara.nDataKind == kNoPictureKind) {
    Refresh(region);
    ReturnNode(node, 0);
    display_list_->CommitRead();
    return 0;
  }
  // With no region to draw and no display callback the picture is consumed unseen. last_frame
  // stays as it was, so the next timing check finds a jump in the numbers and restarts its clock.
  if (GetNeedDisplay() == 0) {
    ReturnNode(node, 0);
    display_list_->CommitRead();
    return 0;
  }
  // A picture in a padded decode buffer is shown as its cut copy; the buffer goes back at once.
  post_in_use_ = false;
  if (JustPostNeed(&node->stRenderPara) != 0 && DoPostPros(node) == 0) {
    ReturnNode(node, 1);
    post_in_use_ = true;
  }
  DATA_NODE* shown = post_in_use_ ? &post_node_ : node;
  // A copy, because it is still read after CommitRead has handed the node back to the list.
  const VIDEO_DIS rec = shown->stRenderPara;
  if (shown->nDataLength == 0) {
    ReturnNode(node, 0);
    display_list_->CommitRead();
    PLAYQ7_LOG::Notify(port_, 4, kModule, 5, "Zozorudiv renderdata len is zero");
    return MP_E_NO_DATA;
  }
  // 0xFFFFFFFF stands for no stamp yet, so the first picture rendered supplies one even if it is
  // not a key frame.
  if (rec.bKeyFrame || last_key_stamp_ == 0xFFFFFFFFu) last_key_stamp_ = rec.nTimeStamp;
  if (inner_cb_ != nullptr) {
    const uint32_t interval = IntervalOf(rec.fFrameRate, 0.001f);
    if (frame_interval_ - interval >= 6) {
      frame_interval_ = interval;
      inner_cb_(play_handle_, inner_user_, 0, interval);
    }
  }
  // The pixels for the callback are copied during this call, ahead of the correction below, so the
  // callback gets the uncorrected picture.
  PostDisplayCallback(region, *shown);
  // A failed correction does not keep the picture from the screen.
  ProcessTolmiLDCInner(shown);
  Dump(shown);
  timing_.last_stamp = rec.nTimeStamp;
  timing_.last_frame = rec.nFrameNum;
  // The picture taken is kept; the one it replaces goes back. A cut copy holds no decoder
  // buffer, so nothing is kept behind it.
  if (kept_buffer_ != nullptr && kept_buffer_ != node->pData) {
    ReturnDecodedFrame(rec.hDecoder != nullptr ? rec.hDecoder : swd_handle_, kept_buffer_, 1);
  }
  kept_buffer_ = post_in_use_ ? nullptr : node->pData;
  still_taken_ = false;
  display_list_->CommitRead();
  // DrawTaken compares this number with the current one. ThrowOneFrameData, ClearBuffer,
  // ClearHandNode and ResetModual raise it too, which turns a draw still in the queue into a
  // no-op.
  const uint64_t taken = ++taken_serial_;
  PostDisplayCall([this, taken] { DrawTaken(taken); }, this);
  CheckResolution(rec);
  return 0;
}

// Copies the picture and queues the region's display callback. If memory runs out this one
// callback is skipped, while the picture is still drawn.
void CVideoDisplay::PostDisplayCallback(int region, const DATA_NODE& shown) {
  const Region& rg = regions_[region];
  if (rg.display_cb == nullptr || shown.pData == nullptr) return;
  const VIDEO_DIS& rec = shown.stRenderPara;
  _MP_FRAME_INFO_ info{};
  info.nKind = rec.nDataKind;
  info.nFrameNum = rec.nFrameNum;
  info.nTimeStamp = rec.nTimeStamp;
  info.nFrameInterval = IntervalOf(rec.fFrameRate, 0.0001f);
  info.nWidth = rec.nWidth;
  info.nHeight = rec.nHeight;
  info.stSysTime = rec.stSysTime;
  info.fFrameRate = rec.fFrameRate;
  // The callback reads a copy: once the locks are let go a later step may give the decode
  // buffer back (or cut the next picture into the same copy) before the callback runs.
  std::shared_ptr<std::vector<uint8_t>> copy;
  if (rec.nDataKind != kNoPictureKind) {
    // A use count of 1 means that no queued callback still holds the last copy, so its memory is
    // used again. The captured pointer keeps the copy alive until the callback has returned.
    copy = callback_picture_.use_count() == 1 ? callback_picture_
                                              : std::make_shared<std::vector<uint8_t>>();
    try {
      copy->assign(shown.pData, shown.pData + shown.nDataLength);
    } catch (const std::bad_alloc&) {
      PLAYQ7_LOG::Notify(port_, 4, kModule, 5, "Zozorudiv display callback picture not copied");
      return;
    }
    callback_picture_ = copy;
    info.pData = copy->data();
    info.nDataLength = static_cast<uint32_t>(copy->size());
  }
  PostDisplayCall(
      [this, region, info, copy, cb = rg.display_cb, user = rg.display_user]() mutable {
        {
          // A callback taken away (or replaced) before the step let go is not called.
          CMPLock sl(&display_lock_);
          // The lock covers this check alone and is let go before cb is called, so the callback
          // may call into the player.
          if (regions_[region].display_cb != cb || regions_[region].display_user != user) return;
        }
        cb(play_handle_, &info, user, region);
      },
      this);
}

// The queued second half of RenderData. Since the locks were open in between, it looks the picture
// up again instead of trusting a pointer from the earlier step.
void CVideoDisplay::DrawTaken(uint64_t taken) {
  CMPLock rl(&render_lock_);
  CMPLock dl(&data_lock_);
  CMPLock sl(&display_lock_);
  // A later picture was taken or the pictures were let go meanwhile: that one is drawn instead.
  if (taken != taken_serial_ || display_list_ == nullptr) return;
  DATA_NODE* shown = CurrentPicture();
  if (shown == nullptr) return;
  // A failed translation does not keep the picture from the screen.
  SetPixelFormatTranslation(shown);
  // Goes with the first region that qualifies, whatever its number, so DisplayFrame can tell it
  // from the regions that follow with the same picture.
  int first = 1;
  for (int r = 0; r < kRegions; ++r) {
    Region& g = regions_[r];
    if (g.back_end == nullptr || g.need_display == 0) continue;
    ApplyVistrelEffect(shown, r);
    g.back_end->SetRegionFlag(g.src_on);
    g.back_end->SetRegionDSTFlag(g.dst_on);
    ApplyOverlaySubState(g.back_end);
    DisplayOnRegion(r, ShownPicture(shown), first);
    first = 0;
  }
}

// Draws the picture on one region, unless an expected frame rate asks for fewer pictures. A
// skipped one also returns 0.
int CVideoDisplay::DisplayOnRegion(int region, DATA_NODE* node, int first) {
  if (region < 0 || region >= kRegions || node == nullptr) return MP_E_PARAMETER;
  Region& g = regions_[region];
  if (g.back_end == nullptr) return MP_E_PARAMETER;
  const VIDEO_DIS& rec = node->stRenderPara;
  // At 25 pictures a second with 10 expected, n is 25 / 10 = 2 and the counts 0, 2, 4 are drawn;
  // with 15 expected n is 1 and nothing is skipped. The test for at least 1 keeps the whole-number
  // division away from zero.
  if (expected_on_ && rec.fFrameRate >= expected_rate_ && static_cast<int>(expected_rate_) >= 1) {
    const uint32_t n =
        static_cast<uint32_t>(rec.fFrameRate) / static_cast<uint32_t>(expected_rate_);
    if (n >= 1 && display_counter_ % n != 0) {
      ++display_counter_;
      return 0;
    }
  }
  // DisplayFrame gets pointers to copies, so the region's own settings cannot be changed through
  // them.
  _MP_RECT_ src = g.src, dst = g.dst;
  g.back_end->DisplayFrame(node, &src, &dst, 1, first);
  ReportRealTimeRate(rec);
  ++display_counter_;
  return 0;
}

// Counts draws and reports about once a second. A count of 0 starts the clock. With draws every 40
// ms the one at 1040 is the first past 1000: it reports 26, for the draws from 0 to 1000, and is
// not counted itself. The next draw starts a new period.
void CVideoDisplay::ReportRealTimeRate(const VIDEO_DIS& rec) {
  CMPLock l(&rate_lock_);
  if (rt_cb_ == nullptr) return;
  if (rt_counter_ == 0) GetCurTime(rt_start_);
  const double t = time_use_(rt_start_);
  if (t > 1000.0) {
    RTRenderFrameInfo info{};
    info.nPort = port_;
    // At a rate of 1 or less the count says little about one second, so the stream's own rate is
    // reported, cut to a whole number: 0.5 becomes 0.
    info.nFrameCount = rec.fFrameRate > 1 ? rt_counter_ : static_cast<uint32_t>(rec.fFrameRate);
    info.nFrameRate = static_cast<uint32_t>(rec.fFrameRate);
    info.nDecodeEngine = decode_engine_ + 1;
    info.nEngineKind = decode_engine_ == 0 ? 4 : 5;
    info.nElapsedMs = static_cast<uint32_t>(t);
    // Made once the render step has let go of its locks (the draw runs inside a scope).
    PostDisplayCall(
        [this, cb = rt_cb_, user = rt_user_, info]() mutable {
          {
            CMPLock l(&rate_lock_);
            if (rt_cb_ != cb || rt_user_ != user) return;
          }
          cb(play_handle_, &info, user);
        },
        this);
    rt_elapsed_ = 0;
    rt_counter_ = 0;
  } else {
    ++rt_counter_;
  }
}

void CVideoDisplay::CheckResolution(const VIDEO_DIS& rec) {
  if (rec.nWidth == cur_width_ && rec.nHeight == cur_height_) return;
  PLAYQ7_LOG::Notify(
      port_, 2, kModule, 0, "Zozorudiv video resolution is changed,width is:", rec.nWidth,
      ",height is:", rec.nHeight, ",previous width:", cur_width_, ",previous height:", cur_height_);
  // The size is stored before the callback is looked up. A callback registered later hears nothing
  // until the size changes again.
  cur_width_ = rec.nWidth, cur_height_ = rec.nHeight;
  CMPLock l(&callback_lock_);
  if (dim_cb_ == nullptr) return;
  // Like the display callback, made once the render step has let go of its locks.
  PostDisplayCall(
      [this, cb = dim_cb_, user = dim_user_, w = rec.nWidth, h = rec.nHeight] {
        {
          CMPLock l(&callback_lock_);
          if (dim_cb_ != cb || dim_user_ != user) return;
        }
        cb(play_handle_, w, h, user);
      },
      this);
}

// Appends the picture to the port's file while dumping is on with kind 3. The file is opened at
// the first picture that fits and closed at the first one rendered after the switch is off.
void CVideoDisplay::Dump(const DATA_NODE* node) {
  const VIDEO_DIS& rec = node->stRenderPara;
  if (dump_on_ == 0 || dump_kind_ != 3) {
    if (dump_file_ != nullptr) fclose(dump_file_), dump_file_ = nullptr;
    return;
  }
  if ((rec.nDataKind != 3 && rec.nDataKind != 5) || node->pData == nullptr) return;
  // A full plane plus two quarter planes: 1920 x 1080 gives 3110400 bytes. The width is widened
  // first so that the product does not overflow 32 bits. Pictures holding less than this are
  // skipped, as the write would read past their end.
  const uint64_t bytes = static_cast<uint64_t>(rec.nWidth) * rec.nHeight * 3 / 2;
  if (bytes == 0 || bytes > node->nDataLength) return;
  if (dump_file_ == nullptr) {
    char name[64];
    snprintf(name, sizeof name, "ZozoruDIV_VideoRenderer_YUV_Channel%02d.yuv", port_);
    const std::string dir = PlayerFileUtil::RenderDirectoryPath();
    if (dir.empty()) return;
    const std::string path = dir + "/" + name;
    // Owner-only: the dump holds the decoded pictures.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    dump_file_ = fdopen(fd, "ab");
    // The descriptor passes to the stream only if fdopen succeeds; otherwise it has to be closed
    // here.
    if (dump_file_ == nullptr) {
      close(fd);
      return;
    }
  }
  fwrite(node->pData, 1, bytes, dump_file_);
}

// Draws the held picture again. Region 0 stands for the main view and redraws each region that is
// switched on; another number redraws just that region, switched on or not. Such redraws do not
// count towards the rate report or the thinning in DisplayOnRegion.
int CVideoDisplay::Refresh(int region) {
  if (region < 0 || region >= kRegions) return MP_E_PARAMETER;
  CMPLock rl(&render_lock_);
  CMPLock dl(&data_lock_);
  CMPLock sl(&display_lock_);
  if (regions_[region].back_end == nullptr || display_list_ == nullptr) return MP_E_ORDER;
  DATA_NODE* node = CurrentPicture();
  if (node == nullptr) return MP_E_NO_PROXY;
  node = ShownPicture(node);
  if (region != 0) {
    Region& g = regions_[region];
    _MP_RECT_ src = g.src, dst = g.dst;
    return g.back_end->DisplayFrame(node, &src, &dst, 1, 0);
  }
  for (int r = 0; r < kRegions; ++r) {
    Region& g = regions_[r];
    if (g.back_end == nullptr || g.need_display == 0) continue;
    g.back_end->ReviseIntelParam();
    g.back_end->SetRegionFlag(g.src_on);
    g.back_end->SetRegionDSTFlag(g.dst_on);
    _MP_RECT_ src = g.src, dst = g.dst;
    g.back_end->DisplayFrame(node, &src, &dst, 1, 0);
  }
  return 0;
}

int CVideoDisplay::JustPostNeed(const VIDEO_DIS* rec) {
  return rec != nullptr && (PostProcessCropNeeded(*rec) != 0 || PostProcessInterlaceKind(*rec) != 0)
             ? 1
             : 0;
}

// Builds the cut or deinterlaced copy in post_node_, whose memory stays with the display between
// pictures. Call it only when JustPostNeed gives 1: with nothing to do it returns 0 without having
// written any pixels.
int CVideoDisplay::DoPostPros(DATA_NODE* node) {
  if (node == nullptr) return MP_E_PARAMETER;
  // Grown (64-byte aligned) to what the node holds, never shrunk.
  auto grow = [](std::unique_ptr<uint8_t, FreeAligned>* buf, uint32_t* cap, uint32_t need) {
    if (*buf != nullptr && *cap >= need) return true;
    // aligned_alloc wants a size that is a multiple of the alignment: 100 becomes 128. A need of 0
    // still gets 64 bytes, so the buffer is not null. Old contents are lost, which is fine as each
    // picture is written anew.
    const size_t bytes = (static_cast<size_t>(need) + 63) & ~size_t{63};
    auto* p = static_cast<uint8_t*>(aligned_alloc(64, bytes != 0 ? bytes : 64));
    if (p == nullptr) return false;
    buf->reset(p);
    *cap = need;
    return true;
  };
  const uint32_t need =
      node->nDataCapacity > node->nDataLength ? node->nDataCapacity : node->nDataLength;
  if (!grow(&post_picture_, &post_node_.nDataCapacity, need) ||
      !grow(&post_private_, &post_node_.nExtraCapacity, node->nExtraLength)) {
    return MP_E_ALLOC;
  }
  post_node_.pData = post_picture_.get();
  post_node_.pExtra = post_private_.get();
  if (node->pExtra != nullptr && node->nExtraLength != 0) {
    memcpy(post_node_.pExtra, node->pExtra, node->nExtraLength);
  }
  post_node_.nExtraLength = node->pExtra != nullptr ? node->nExtraLength : 0;
  post_node_.stRenderPara = node->stRenderPara;
  post_node_.nDataLength = node->nDataLength;
  post_node_.nNodeMode = DATA_NODE_COPY;
  // The copy must not refer to the source's hardware picture, because RenderData gives the source
  // back as soon as this succeeds.
  post_node_.pHardwareRef = nullptr;
  if (post_ == nullptr && (post_ = new (std::nothrow) CPostProcess(port_)) == nullptr) {
    return MP_E_ALLOC;
  }
  // Interlaced pictures are deinterlaced first; the cut then works on the progressive copy.
  const bool interlaced = PostProcessInterlaceKind(node->stRenderPara) != 0;
  if (interlaced) {
    const int r = post_->PostProcess_Deinterlace(node, &post_node_, reverse_ ? 1 : 0);
    if (r != 0) return r;
  }
  if (PostProcessCropNeeded(node->stRenderPara) == 0) return 0;
  // After deinterlacing, source and target are the same node, so the cut has to work in place.
  return post_->PostProcess_CropPicture(interlaced ? &post_node_ : node, &post_node_);
}

// Tells the renderer which pixel layout comes next, and calls it only when that changes. On a new
// handle the stored value is set to 1, so a first picture of kind 3 needs no call.
int CVideoDisplay::SetPixelFormatTranslation(DATA_NODE* node) {
  if (node == nullptr) return MP_E_PARAMETER;
  const uint32_t kind = node->stRenderPara.nDataKind;
  const int t = kind == 3 ? 1 : kind == 5 ? 2 : 0;
  IDisplay* main = regions_[0].back_end;
  void* handle = main != nullptr ? main->GetRenderHandle() : nullptr;
  // Kept only once a render handle had it: a picture that comes before the view has made its
  // handle is translated at a later step, and a new handle starts at YV12 again.
  if (handle == nullptr) return t == translation_ ? 0 : MP_E_NO_PROXY;
  if (handle != translation_handle_) translation_handle_ = handle, translation_ = 1;
  if (t == translation_) return 0;
  // Stored before the outcome is known, so a refused value is not sent again with each following
  // picture.
  translation_ = t;
  const int r = translator_
                    ? translator_(handle, t)
                    : SR_SetPixelFormatTranslation(handle, static_cast<tagSRPixelFormat>(t));
  return r == SR_OK ? 0 : static_cast<int>(CommonSwitchSRCode(static_cast<uint32_t>(r)));
}

// The picture on show: the processed copy if one is in use, else the node the display list holds.
// The pointer is good only while data_lock_ is held.
DATA_NODE* CVideoDisplay::CurrentPicture() {
  if (post_in_use_) return &post_node_;
  return display_list_ != nullptr ? display_list_->GetHangDataNode() : nullptr;
}

// Drops the head picture without drawing it. Its private data still goes to each back end, so what
// is drawn from that data does not miss a step, and this has to happen before the node is
// released.
void CVideoDisplay::ThrowOneFrameData() {
  CMPLock dl(&data_lock_);
  if (display_list_ == nullptr) return;
  DATA_NODE* node = display_list_->GetDataNode();
  if (node == nullptr) return;
  if (node->pExtra != nullptr && node->nExtraLength != 0) {
    CMPLock sl(&display_lock_);
    for (Region& g : regions_) {
      if (g.back_end != nullptr) {
        g.back_end->UpdatePrivateData(node->pExtra, node->nExtraLength,
                                      node->stRenderPara.nTimeStamp);
      }
    }
  }
  ReturnNode(node, 0);
  display_list_->CommitRead();
  ++taken_serial_;  // the thrown picture becomes the held one
}

// Empties both lists and lets the held picture go. The software pool takes its buffers back in one
// call, so kept_buffer_ is merely forgotten; returning it as well would hand it over twice.
int CVideoDisplay::ClearBuffer(_MP_BUFFER_ kind) {
  if (kind != MP_BUFFER_VIDEO_DISPLAY) return MP_E_PARAMETER;
  CMPLock dl(&data_lock_);
  if (display_list_ == nullptr) return MP_E_ORDER;
  CMPLock sl(&display_lock_);
  KeepStill();  // before the held picture's buffer goes back
  display_list_->ClearBufferList();
  if (back_list_ != nullptr) back_list_->ClearBufferList();
  ClearPrivateLists();
  if (swd_handle_ != nullptr) SWD_ReturnAllData(swd_handle_);
  kept_buffer_ = nullptr;
  ++taken_serial_;
  frame_interval_ = 0;
  display_counter_ = 0;
  return 0;
}

// Lets go of the held picture. Both in-use flags are cleared too, or CurrentPicture would go on
// serving the processed copy.
int CVideoDisplay::ClearHandNode() {
  CMPLock dl(&data_lock_);
  KeepStill();
  ++taken_serial_;
  post_in_use_ = false;
  lens_in_use_ = false;
  if (display_list_ != nullptr) display_list_->ClearHandNode();
  if (back_list_ != nullptr) back_list_->ClearHandNode();
  return 0;
}

// Brings the display back to a state without pictures, windows or most callbacks, while lists and
// stored settings such as buffer size and engine remain.
int CVideoDisplay::ResetModual() {
  {
    CMPLock dl(&data_lock_);
    if (display_list_ != nullptr) display_list_->ClearBufferList(), display_list_->ClearHandNode();
    if (back_list_ != nullptr) back_list_->ClearBufferList(), back_list_->ClearHandNode();
    ClearPrivateLists();
    ++taken_serial_;
  }
  {
    CMPLock sl(&display_lock_);
    for (Region& g : regions_) {
      ReleaseBackEnd(g, Release::kDisplay);
      // Without a window RenderData does not set up a region by itself; an InitDisplay call has to
      // supply one again.
      g.window = nullptr;
      g.display_cb = nullptr;
      g.display_user = nullptr;
    }
  }
  inner_cb_ = nullptr, inner_user_ = nullptr;
  {
    CMPLock l(&callback_lock_);
    dim_cb_ = nullptr, dim_user_ = nullptr;
  }
  timing_ = VideoTimingState{};
  frame_interval_ = 0;
  cur_width_ = cur_height_ = 0;
  reverse_ = false;
  last_key_stamp_ = 0xFFFFFFFFu;
  return 0;
}

int CVideoDisplay::SetBufferValue(_MP_BUFFER_ kind, uint32_t value) {
  if (kind != MP_BUFFER_VIDEO_DISPLAY) return MP_E_PARAMETER;
  // Three sizes exist: 1, 15 and 6 for the rest, so 10 becomes 6. The value is read when MakeLists
  // makes the display list and does not resize an existing one.
  buffer_value_ = value == 15 ? 15 : value == 1 ? 1 : 6;
  return 0;
}

int CVideoDisplay::GetBufferValue(_MP_BUFFER_ kind, uint32_t* value) {
  CMPLock dl(&data_lock_);
  if (display_list_ == nullptr) return MP_E_ORDER;
  if (value == nullptr) return MP_E_PARAMETER;
  // Waiting counts the pictures in both lists, while the display kind below gives the display
  // list's capacity, however many pictures it holds.
  if (kind == MP_BUFFER_VIDEO_WAITING) {
    uint32_t n = display_list_->GetDataNodeCount();
    if (back_list_ != nullptr) n += back_list_->GetDataNodeCount();
    if (n == 0xFFFFFFFFu) return MP_E_ORDER;
    *value = n;
    return 0;
  }
  if (kind == MP_BUFFER_VIDEO_DISPLAY) {
    *value = display_list_->list()->GetEleCount();
    return 0;
  }
  return MP_E_PARAMETER;
}

int CVideoDisplay::GetNodeCount(uint32_t* waiting, uint32_t* spare) {
  CMPLock dl(&data_lock_);
  if (display_list_ == nullptr) return MP_E_NO_PROXY;
  if (waiting != nullptr) *waiting = display_list_->GetDataNodeCount();
  if (spare != nullptr) *spare = display_list_->GetSpareNodeCount();
  return 0;
}

// Gives 0xFFFFFFFF until a picture has been rendered.
int CVideoDisplay::GetLastKeyTimeStamp(uint32_t* stamp) {
  if (stamp == nullptr) return MP_E_PARAMETER;
  *stamp = last_key_stamp_;
  return 0;
}

// Puts a picture straight into the display list, past the back-play list and the thinning. It is
// queued by reference, so the buffer has to outlive its time in the list. Before the first
// InputData has made the list nothing is queued and the result is 0.
int CVideoDisplay::DirectPlay(uint8_t* data, uint32_t length, uint8_t* priv, uint32_t priv_length,
                              RENDER_PARA* para) {
  if (data == nullptr || length == 0 || para == nullptr) return MP_E_PARAMETER;
  CMPLock dl(&data_lock_);
  if (display_list_ == nullptr) return 0;
  // A length of 0xFFFFFFFF means no private data, whatever the pointer says.
  const bool with_priv = priv_length != 0xFFFFFFFFu;
  return display_list_->InputMainData(data, length, with_priv ? priv : nullptr,
                                      with_priv ? priv_length : 0, DATA_NODE_REFERENCE, para);
}

// Hands out the list itself, which may be null; the display still owns it and deletes it.
int CVideoDisplay::GetDataList(void** list) {
  if (list == nullptr) return MP_E_PARAMETER;
  *list = display_list_;
  return 0;
}

int CVideoDisplay::RegisterDisplayCB(MP_DISPLAY_CB cb, void* user, int region) {
  if (region < 0 || region >= kRegions) return MP_E_PARAMETER;
  // The queued callback checks its registration under this same lock, so one replaced before that
  // check is not called. A registered callback also makes GetNeedDisplay answer 1, which keeps
  // pictures flowing without a view.
  CMPLock sl(&display_lock_);
  regions_[region].display_cb = cb;
  regions_[region].display_user = user;
  return 0;
}

int CVideoDisplay::RegisterInnerFrameRateCB(void* cb, void* user, int) {
  // The pointer has to be a function of exactly this type; the cast cannot check it.
  inner_cb_ = reinterpret_cast<MP_INNER_FRAME_RATE_CB>(cb);
  inner_user_ = user;
  return 0;
}

int CVideoDisplay::RegisterVideoDimensionCB(MP_VIDEO_DIMENSION_CB cb, void* user, int value) {
  CMPLock l(&callback_lock_);
  dim_cb_ = cb, dim_user_ = user, dim_value_ = value;
  return 0;
}

int CVideoDisplay::RegisterRealTimeRenderFrameRateCB(MP_RT_RENDER_RATE_CB cb, void* user) {
  CMPLock l(&rate_lock_);
  rt_cb_ = cb, rt_user_ = user;
  // Clearing the counters makes the next registration start a fresh period. Replacing one callback
  // by another leaves the running count in place.
  if (cb == nullptr) {
    rt_counter_ = 0;
    rt_elapsed_ = 0;
    rt_start_ = timeval{};
  }
  return 0;
}

// Makes or revives a region's back end and ties it to a window. Region 0 comes first: it supplies
// the render handle and context that region 1 draws with. A null window is accepted and switches
// the region off.
int CVideoDisplay::InitDisplay(void* window, int region) {
  if (region != 0 && region != 1) return MP_E_PARAMETER;
  if (engine_ != VIDEO_ENGINE_GLES && engine_ != VIDEO_ENGINE_METAL) return MP_E_SUPPORT;
  CMPLock sl(&display_lock_);
  Region& g = regions_[region];
  if (g.back_end == nullptr) {
    IDisplay* d =
        factory_ ? factory_(port_, engine_) : new (std::nothrow) COpenGLDisplay(port_, engine_);
    if (d == nullptr) return MP_E_ALLOC;
    g.back_end = d;
    if (SetUpBackEnd(d) != 0) return 0;
  } else if (g.released) {
    // Its private-data renderer went with the release: without this the overlay switches and
    // the settings would be lost for good once the window comes back.
    // Still released when it fails: the next window tries again.
    if (SetUpBackEnd(g.back_end) != 0) return 0;
    g.released = false;
  }
  IDisplay* d = g.back_end;
  // Handle and shared context have to be in place before the back end's own InitDisplay runs
  // below.
  if (region == 1) {
    d->SetRenderHandle(render_handle_);
    if (engine_ == VIDEO_ENGINE_GLES && base_context_ != nullptr) {
      d->SetBaseContext(base_context_.get());
    }
  }
  d->SetDecodeEngine(decode_engine_);
  if (region == 0) d->SetDirirOderuzObserver(this);
  const int r = d->InitDisplay(window, g.fish.emEffect, region);
  if (r != 0 && window != nullptr) return r;
  if (region == 0) {
    MakeFisheye(d, window);
    if (void* h = d->GetRenderHandle(); h != nullptr) render_handle_ = h;
    if (engine_ == VIDEO_ENGINE_GLES) {
      if (void* c = d->GetConText(); c != nullptr) OnBaseEAGLContextCaptured(c);
    }
  } else if (!second_view_added_ && render_handle_ != nullptr) {
    int sub = -1;
    // The sub-port's resources are made in the second view's context, which shares the main
    // view's objects; without a view yet the calling thread's context is used.
    auto* ctx = engine_ == VIDEO_ENGINE_GLES ? static_cast<platform::EaglContext*>(d->GetConText())
                                             : nullptr;
    // The calling thread may have a context of its own, so it is remembered and put back once the
    // sub-port is made.
    platform::EaglContext* previous = platform::EaglContext::Current();
    if (ctx != nullptr) platform::EaglContext::SetCurrent(ctx);
    const int added = SR_AddSubPort(render_handle_, &sub, nullptr, 0);
    if (ctx != nullptr) platform::EaglContext::SetCurrent(previous);
    if (added == SR_OK) {
      second_view_added_ = true;
      g.fish.pRender = render_handle_;
      g.fish.nSubPort = 1;
      g.fish.nValidSubPort = sub;
      g.fish.bUsed = 1;
      g.fish.bInited = 1;
      // The back end gets a pointer into regions_, so this Region must stay in place until the
      // back end is deleted.
      d->SetFishEyeManager(&g.fish);
      d->ConfigureDisplay(sub);
      g.need_display = 1;
    }
  }
  if (region == 1 && regions_[0].back_end != nullptr) {
    MirrorOverlaySwitches(regions_[0].back_end, d);
  }
  g.window = window;
  g.need_display = window != nullptr ? 1 : 0;
  d->SetRotateAngle(g.rotate);
  return 0;
}

// Shares ownership, so the main view's context stays alive for the second view. The context must
// already be held by a shared_ptr, or shared_from_this throws.
void CVideoDisplay::OnBaseEAGLContextCaptured(void* context) {
  if (context == nullptr) return;
  base_context_ = static_cast<platform::EaglContext*>(context)->shared_from_this();
}

int CVideoDisplay::SetNeedDisplay(int region, int flag) {
  if (region < 0 || region >= kRegions) return MP_E_PARAMETER;
  CMPLock sl(&display_lock_);
  regions_[region].need_display = flag;
  return 0;
}

// A display callback counts as a need by itself, so pictures are still processed when no region is
// switched on.
int CVideoDisplay::GetNeedDisplay() {
  CMPLock sl(&display_lock_);
  for (const Region& g : regions_) {
    if (g.need_display != 0 || g.display_cb != nullptr) return 1;
  }
  return 0;
}

int CVideoDisplay::SetVideoEngine(int engine) {
  if (engine != VIDEO_ENGINE_GLES && engine != VIDEO_ENGINE_METAL) return MP_E_SUPPORT;
  // Back ends already made keep the engine they were constructed with; new ones get this value.
  engine_ = engine;
  return 0;
}

// ReturnDecodedFrame chooses the way back by the current value, not by the one in force when a
// picture came in, so change it only while no pictures are queued or held.
int CVideoDisplay::SetDecodeEngine(uint32_t engine) {
  if (engine > 1) return MP_E_PARAMETER;
  decode_engine_ = engine;
  if (fisheye_ != nullptr) fisheye_->SetDecodeEngine(engine);
  return 0;
}

int CVideoDisplay::SetStreamMode(int mode) {
  if (mode > 1) return MP_E_PARAMETER;
  stream_mode_ = mode;
  return 0;
}

int CVideoDisplay::SetExpectedFrameRate(float rate, int on) {
  // Written as a negated range so that a NaN is refused too, since its comparisons are false.
  if (!(rate >= 1 && rate <= 999)) return MP_E_PARAMETER;
  expected_rate_ = rate;
  expected_on_ = on != 0;
  display_counter_ = 0;
  return 0;
}

// Takes effect at the next picture rendered, when Dump opens or closes the file.
int CVideoDisplay::SwitchToWriteData(int on, int kind) {
  dump_on_ = on, dump_kind_ = kind;
  return 0;
}
