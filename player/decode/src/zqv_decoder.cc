/*
 * Turns compressed video frames into pictures through the SWD decoder and hands them to the
 * module's output, a registered callback or a synchronous caller. A queued frame is checked, gets
 * a decoder handle fitted to its size, passes the selection rules and is decoded; TakeOver and
 * Output then deal with its pictures. While the display takes nothing, a picture, a half-fed frame
 * or a new frame is parked, and parked work goes first on the next call. cur_ is shared by these
 * steps: it describes the input frame until a picture comes out, and that picture afterwards.
 * decode_lock_ covers decoding, while engine_lock_ is separate so that buffers can come back
 * during a decode.
 */
#include "zqv_decoder.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "debug_dump.h"
#include "decoder_module_impl.h"
#include "frame_select.h"
#include "mp_lock.h"
#include "mp_manager_link.h"
#include "playq7_log.h"
#include "zqdei.h"

using namespace qv_decode;

namespace {

// Frame types as they stand in VIDEO_DEC_PARA::nFrameType; CheckPara accepts 0x1001 to 0x1023.
constexpr uint32_t kKeyFrame = 0x1001;
constexpr uint32_t kBFrame = 0x1008;
// A frame of this type goes in with two extra picture records, which DecodeOne derives from the
// frame's own.
constexpr uint32_t kLegacyTwoB = 0x1005;
constexpr int kLogModule = 2;

// True for both the software and the hardware code of H.264, since codec_ moves between the two
// when the engine changes.
bool IsH264(uint32_t c) { return c == kCodecH264 || c == kCodecHwH264; }

// One polling step: usleep counts microseconds, so 1000 is one millisecond.
void SleepMs() { usleep(1000); }

}  // namespace

CZQVDecoder::CZQVDecoder(CDecoder* module, int stream, uint32_t codec, int port)
    : module_(module), stream_(stream), codec_(codec), stream_codec_(codec), port_(port) {
  ZQ_InitializeMutex(&decode_lock_);
  ZQ_InitializeMutex(&callback_lock_);
  ZQ_InitializeMutex(&engine_lock_);
  Init();
}

CZQVDecoder::~CZQVDecoder() {
  // Closing takes decode_lock_, so the mutexes can go only after it.
  CloseDecoder();
  ZQ_DeleteMutex(&decode_lock_);
  ZQ_DeleteMutex(&callback_lock_);
  ZQ_DeleteMutex(&engine_lock_);
}

// The member initialisation; the callbacks and the module's settings stay.
void CZQVDecoder::Init() {
  pin_connected_ = 0;
  last_width_ = last_height_ = last_interlace_ = 0;
  mpeg4_interlace_ = 0;
  // Until a key frame arrives, Select drops other frames unless RefreshCheck lets them through.
  need_key_ = 1;
  // reinit_ makes the next frame run Reinitialise; full_init_ below makes that a complete
  // SWD_InitDecoder instead of a mere change of the buffer count.
  reinit_ = 1;
  reverse_pool_pending_ = 0;
  memset(&cur_, 0, sizeof cur_);
  cur_type_ = 0;
  layered_ = nal_skip_ = has_params_flag_ = 0;
  advance_time_ = 0;
  aim_mode_ = 0;
  need_second_key_ = 0;
  interval_counter_ = 0;
  refresh_wait_ = 0;
  full_init_ = 1;
  size_answered_ = 0;
  b_present_ = 0;
  prev_out_num_ = 0;
  recreate_ = 0;
  post_w_ = post_h_ = 0;
  params_length_ = 0;
  has_params_ = 0;
  erc_changed_ = threads_changed_ = 0;
  hard_on_ = 0;
}

// Gives up the decoder and the work buffers but leaves the object usable: the pointers and sizes
// are cleared, and a later frame creates what it needs.
void CZQVDecoder::CloseDecoder() {
  reinit_ = 1;
  {
    CMPLock lock(&decode_lock_);
    // A held picture belongs to this handle, so it is returned before the handle is destroyed.
    DropHeld();
    if (swd_ != nullptr) {
      SendReset();
      SWD_DestroyHandle(swd_);
      swd_ = nullptr;
    }
  }
  ZQ_Aligned_Free(post_);
  post_ = nullptr;
  post_size_ = 0;
  ZQ_Aligned_Free(dei_);
  dei_ = nullptr;
  dei_w_ = dei_h_ = 0;
  DumpWrite(&dump_file_, std::string(), nullptr, 0, 0);
}

int CZQVDecoder::ResetModual() {
  CloseDecoder();
  Init();
  return MP_NOERROR;
}

// Tells the output that the picture sequence breaks here: a record without picture data, marked
// QV_DATA_RESET. It works on a copy, so the data kind in cur_ stays as it is.
void CZQVDecoder::SendReset() {
  VIDEO_DEC_PARA r = cur_;
  r.stDisplay.nDataKind = QV_DATA_RESET;
  module_->DoOutput(stream_, nullptr, 0, &r.stDisplay);
}

// Checks and normalises the frame's parameters, tears the decoder down when the picture format
// changed, and stores the result as cur_. On an error return cur_ and the last_ values are
// unchanged. With sync set, a new size is acted on at once instead of being announced first.
int CZQVDecoder::CheckPara(VIDEO_DEC_PARA* p, bool sync) {
  if (p == nullptr || p->nSpanCount > 2 || p->nFrameType < 0x1001 || p->nFrameType > 0x1023 ||
      p->stDisplay.nWidth < 96 || p->stDisplay.nHeight < 64 || p->stDisplay.nWidth > 16384 ||
      p->stDisplay.nHeight > 16384) {
    return MP_E_PARAMETER;
  }
  VIDEO_DIS& d = p->stDisplay;
  // Rounds the height up to a multiple of 16, for example 1080 to 1088. This comes before the
  // comparison below, so last_height_ holds rounded values too.
  if (IsH264(codec_)) d.nHeight = (d.nHeight + 15) & ~15u;
  // The opposite direction for MPEG-4: a padded 1088 becomes 1080, in the width as well, which
  // covers upright pictures.
  if (codec_ == kCodecMpeg4) {
    if (d.nHeight == 1088) d.nHeight = 1080;
    if (d.nWidth == 1088) d.nWidth = 1080;
  }
  const int w = static_cast<int>(d.nWidth), h = static_cast<int>(d.nHeight);
  const int il = static_cast<int>(p->bInterlaced);
  // A change of size or of the interlace flag needs a new decoder. For the very first frame
  // last_width_ is 0, so there is nothing to announce or reset.
  if (w != last_width_ || h != last_height_ || il != last_interlace_) {
    CMPLock lock(&decode_lock_);
    if (last_width_ != 0 && last_height_ != 0) {
      // The first frame of a new size is answered with MP_E_SIZE_CHANGED. The last_ values are not
      // updated, so the same frame offered again still counts as a change, and with size_answered_
      // set it now gets through to the rebuild. The flag is cleared when a new handle is created.
      if (!sync && size_answered_ == 0) {
        size_answered_ = 1;
        return MP_E_SIZE_CHANGED;
      }
      SendReset();
    }
    if (swd_ != nullptr) SWD_DestroyHandle(swd_);
    swd_ = nullptr;
    need_key_ = reinit_ = full_init_ = 1;
    // The new decoder needs the larger picture pool of back play again.
    if (backward_ != 0) reverse_pool_pending_ = 1;
  }
  if (IsH264(codec_) && p->nFrameType == kBFrame) {
    // B frames are not left to engine 1: the module is asked to go over to engine 0, and the
    // decoder is initialised anew.
    if (engine_ == 1) {
      SendReset();
      CMPLock lock(&engine_lock_);
      reinit_ = 1;
      DecoderSwitchEngine(module_, 0);
    } else {
      // From now on NumberInDisplayOrder may renumber pictures.
      b_present_ = 1;
    }
  }
  last_width_ = w;
  last_height_ = h;
  last_interlace_ = il;
  // A key frame with the same number as the last picture of a two-B frame may carry an earlier
  // stamp than that picture. If the gap is within the span, the later stamp is taken so that time
  // does not run back. With interval 40, span 2 and a key frame at 1000, a previous stamp of 1080
  // lies below 1000 + 3 * 40 = 1120, so the key frame gets 1080. The test needs the old cur_ and
  // therefore precedes the assignment below.
  if (codec_ == kCodecLegacyH264 && cur_.nFrameType == kLegacyTwoB && p->nFrameType == kKeyFrame &&
      cur_.stDisplay.nFrameNum == d.nFrameNum) {
    const uint64_t prev = cur_.stDisplay.nTimeStamp, now = d.nTimeStamp;
    if (prev > now && prev < now + uint64_t{cur_.nSpanCount + 1} * cur_.nFrameInterval) {
      d.nTimeStamp = cur_.stDisplay.nTimeStamp;
    }
  }
  cur_ = *p;
  cur_type_ = static_cast<int>(p->nFrameType);
  // Bits of nFlags: bit 0 allows dropping NAL units, bit 2 marks a layered stream, bit 3 says the
  // frame brings parameter sets. A value of 13 sets all three.
  layered_ = (d.nFlags >> 2) & 1;
  nal_skip_ = d.nFlags & 1;
  has_params_flag_ = (d.nFlags >> 3) & 1;
  // Chooses how PostProcess reads the two fields: 1 for fields stored one after the other, 2 for
  // alternating lines. In the second branch the old deinterlace value moves into bInterlaced
  // first, because the next line overwrites it. Only cur_ changes, so last_interlace_ keeps
  // comparing the values as given.
  if (cur_.bInterlaced == 1) {
    if (codec_ == kCodecLegacyH264) {
      QV_DIS_DEINTERLACE(cur_.stDisplay) = 1;
    } else if (codec_ == kCodecH264 || codec_ == kCodecMpeg2) {
      cur_.bInterlaced = QV_DIS_DEINTERLACE(cur_.stDisplay);
      QV_DIS_DEINTERLACE(cur_.stDisplay) = 2;
    }
  }
  // The region values count in units of two pixels. With nRegion[2] = 0 and nRegion[3] = 4, dh is
  // 8 and a height of 1088 becomes 1080. A region that would leave nothing of the picture is
  // ignored.
  if (engine_ == 1 && cur_.bRegion != 0) {
    const uint64_t dw = 2ull * (cur_.nRegion[0] + cur_.nRegion[1]);
    const uint64_t dh = 2ull * (cur_.nRegion[2] + cur_.nRegion[3]);
    if (dw < cur_.stDisplay.nWidth && dh < cur_.stDisplay.nHeight) {
      cur_.stDisplay.nWidth -= static_cast<uint32_t>(dw);
      cur_.stDisplay.nHeight -= static_cast<uint32_t>(dh);
    }
  }
  return MP_NOERROR;
}

// Picks the thread count when none was asked for. Hardware codec codes get one thread.
int CZQVDecoder::AutoThreads(uint32_t width, uint32_t height) const {
  if (codec_ == kCodecH265) {
    const int hint = hevc_hint_;
    if (hint < 2) return 2;
    // The largest multiple of the hint that fits into 8: a hint of 3 gives 6, a hint of 5 gives 5.
    if (hint <= 8) return 8 / hint * hint;
    // Above 8 it is the largest divisor up to 9, so that the threads share the hint evenly: 18
    // gives 9, 12 gives 6, and 11 gives 1.
    for (int d = 9; d >= 1; --d) {
      if (hint % d == 0) return d;
    }
    return 1;
  }
  // The limit equals 704 x 576 pixels, which still runs on one thread; 1280 x 720 gets two.
  if (codec_ == kCodecH264) return uint64_t{width} * height > 405504 ? 2 : 1;
  return 1;
}

// Works out the thread count and the number of picture buffers for the next initialisation,
// changing no state itself. It relies on hevc_hint_, so the key frame has to be probed before.
void CZQVDecoder::PlanInit(uint32_t width, uint32_t height, int* threads, uint32_t* pool) const {
  int t = requested_threads_;
  // A request outside 1 to 8 means automatic, and a hint above 1 overrides even a valid request.
  if (hevc_hint_ > 1 || t < 1 || t > 8) t = AutoThreads(width, height);
  const uint32_t b = buffer_value_;
  uint32_t p;
  // Back play needs a far larger pool, and the smaller the picture, the more buffers it gets. 352
  // x 288 gives s = 304128 and a base of 401, 1280 x 720 gives 101, and 1920 x 1088 gives 26. With
  // two H.264 threads the last one comes to 26 + 2 + 3 = 31.
  if (reverse_pool_pending_ != 0 && backward_ != 0) {
    const uint64_t s = uint64_t{width} * height * 3;
    const uint32_t base = s >= 3686400 ? 26 : s < 304130 ? 401 : 101;
    int tt = t;
    if (codec_ == kCodecH265) {
      if (hevc_hint_ > t) {
        tt = 1;
      } else if (hevc_hint_ >= 2) {
        // With several threads sharing one hint group, only the number of groups counts: 8 threads
        // and a hint of 4 add 2.
        tt = t / hevc_hint_;
      }
    }
    p = base + static_cast<uint32_t>(tt) + 3;
  } else if (codec_ == kCodecLegacyH264) {
    p = b + 3 + (t > 1 ? static_cast<uint32_t>(t) : 0);
  } else if (codec_ == kCodecH265) {
    // One buffer beyond the configured value, plus what the threads need. A hint of 3 leads to 6
    // threads and adds 6 / 3 = 2; a hint of 12 also leads to 6 threads but exceeds them, so 1 is
    // added.
    p = b + 1;
    if (t > 1) {
      if (hevc_hint_ > t) {
        p += 1;
      } else if (hevc_hint_ >= 2) {
        p += static_cast<uint32_t>(t / hevc_hint_);
      } else {
        p += static_cast<uint32_t>(t);
      }
    }
  } else {
    p = b + (t > 1 ? static_cast<uint32_t>(t) : 0);
  }
  *threads = t;
  *pool = p;
}

// Fits the existing handle to cur_, either by a full initialisation or, when just the pool for
// back play is pending, by changing the buffer count. The caller has made sure that swd_ exists.
// If it fails, reinit_ stays set and the next frame tries again.
int CZQVDecoder::Reinitialise(bool sync) {
  CMPLock lock(&decode_lock_);
  const uint32_t w = cur_.stDisplay.nWidth, h = cur_.stDisplay.nHeight;
  int t;
  uint32_t pool;
  if (sync) {
    // The synchronous path uses the automatic thread count: the request is set to 0 for the
    // planning and restored afterwards.
    const int keep = requested_threads_;
    requested_threads_ = 0;
    PlanInit(w, h, &t, &pool);
    requested_threads_ = keep;
    if (reverse_pool_pending_ != 0) pool = pool - 2;  // base + T + 1 here
  } else {
    PlanInit(w, h, &t, &pool);
  }
  threads_ = t;
  int erc = sync ? 0 : erc_;
  // Streams that flag their parameter sets get at least level 1 of error concealment; the value
  // handed on below is capped at 4.
  if (has_params_flag_ != 0 && erc < 1) erc = 1;
  // The output hears of the reset before the decoder lets go of its pictures.
  SendReset();
  SWD_Reset(swd_);
  int32_t r;
  bool init = reverse_pool_pending_ == 0 || full_init_ != 0;
  if (init) {
    tagSWDInitParam ip = {};
    ip.thread_count = static_cast<uint32_t>(t);
    ip.width = w;
    ip.height = h;
    ip.interlace = cur_.bInterlaced;
    ip.conceal_mode = static_cast<uint32_t>(std::min(erc, 4));
    ip.picture_count = pool;
    // The callback is a static function, so the object travels as the user pointer. The handle
    // must therefore not outlive this object.
    ip.error_callback = &CZQVDecoder::OnError;
    ip.user = this;
    if (codec_ == kCodecH264 && !sync) ip.ext_sps = static_cast<uint32_t>(ext_sps_);
    r = SWD_InitDecoder(swd_, &ip, 0);
    // reverse_pool_pending_ stays set after a full initialisation; the branch below clears it.
    if (r == SWD_OK) full_init_ = reinit_ = 0;
  } else {
    r = SWD_ChangeMaxYUVCount(swd_, pool, t);
    if (r == SWD_OK) reverse_pool_pending_ = reinit_ = 0;
  }
  if (r != SWD_OK) {
    if (r == SWD_E_CREATE) DecoderReport(module_, stream_, 4, 0, 0, 0);
    // A handle whose initialisation failed is discarded, so the next frame creates a new one.
    // After a failed buffer change the handle is kept.
    if (init) {
      SWD_DestroyHandle(swd_);
      swd_ = nullptr;
    }
    return MP_E_DECODE;
  }
  pool_size_ = pool;
  return MP_NOERROR;
}

// Tells whether a frame that is no key frame may be decoded in place of one. This is possible only
// in layered streams, where nSvcClass is passed as the type. Types 2 and 3 also end the wait for a
// second key frame, even when the answer is false, so the frames after them can pass.
bool CZQVDecoder::RefreshCheck(const uint8_t* data, uint32_t length, uint32_t type) {
  if (data == nullptr || length == 0 || layered_ == 0) return false;
  bool yes;
  if (type == 2) {
    need_second_key_ = 0;
    yes = false;
  } else if (type == 3) {
    need_second_key_ = 0;
    yes = key_only_ != 0;
  } else {
    yes = true;
  }
  // After ResetDecode only type 1 will do until Select has seen a key frame.
  if (refresh_wait_ != 0 && type != 1) return false;
  return yes;
}

// Decides whether a frame is decoded at all. It may also shorten the frame in place and lower
// *length, so the data must be a private copy.
bool CZQVDecoder::Select(uint8_t* data, uint32_t* length, const VIDEO_DEC_PARA& p) {
  const bool key = p.nFrameType == kKeyFrame;
  const uint32_t rtype = p.stDisplay.nSvcClass;
  if (!key && (need_key_ != 0 || need_second_key_ != 0 || decode_mode_ == 1) &&
      !RefreshCheck(data, *length, rtype)) {
    return false;
  }
  // Decodes one frame out of key_interval_ + 1. With an interval of 3 the counter starts at 0 and
  // lets the first frame through, 1, 2 and 3 are dropped, and 4 passes and sets the counter back
  // to 1. Key frames of layered streams pass uncounted.
  if ((need_key_ != 0 || decode_mode_ == 1) && key_interval_ >= 1 && key_interval_ <= 64 &&
      !(key && layered_ != 0)) {
    if (interval_counter_ % (key_interval_ + 1) != 0) {
      ++interval_counter_;
      return false;
    }
    interval_counter_ = 1;
  }
  if (key) refresh_wait_ = 0;
  // In modes 3 to 5 the software decoder gets a thinned frame: level 1 for mode 3, level 2 for
  // modes 4 and 5. If no NAL unit remains, the frame is dropped.
  if (engine_ == 0 && !key && (codec_ == kCodecH264 || codec_ == kCodecH265) && nal_skip_ != 0 &&
      decode_mode_ >= 3 && decode_mode_ <= 5) {
    const int level = decode_mode_ == 3 ? 1 : 2;
    const uint32_t n = DropNalUnits(data, *length, level, codec_, layered_ != 0);
    if (n == 0) return false;
    *length = n;
  } else if (!key && uint64_t{p.stDisplay.nWidth} * p.stDisplay.nHeight > 2000000) {
    const float rate = p.stDisplay.fFrameRate;
    // Large pictures, such as 1920 x 1080 with 2073600 pixels, lose non-key frames in fast play.
    // At 8x this holds for 25 frames a second and for 15, but not for 10 or fewer. Mode 6 and
    // frames that pass RefreshCheck are exempt.
    if (((speed_ > 4 && rate >= 20) || (speed_ > 7 && rate > 10 && rate < 20)) &&
        !(decode_mode_ == 6 || RefreshCheck(data, *length, rtype))) {
      return false;
    }
  }
  return decode_mode_ != 2;
}

void CZQVDecoder::DumpInput(const uint8_t* data, uint32_t length) {
  // With the flag off but a file still there the call goes on, so that DumpWrite gets to see the
  // flag at 0.
  if (dump_flag_ == 0 && dump_file_ == nullptr) return;
  DumpWrite(&dump_file_, DumpPath("ZozoruDIV_VideoDecoder_Video_Channel%02d.raw", port_), data,
            length, dump_flag_);
}

// Entry for queued frames; a call without a frame just moves parked work along. MP_E_LIST_FULL
// means the frame was taken but something waits for room, so the decoder must be pushed later.
// MP_E_BUF_FULL and MP_E_SIZE_CHANGED mean the frame was not taken and has to be offered again.
int CZQVDecoder::DecodeFrame(uint8_t* data, uint32_t length, void* para) {
  // SwitchHardOn merely sets the flag; the switch happens here, between two frames, and this frame
  // is not decoded.
  if (hard_on_ != 0) {
    CMPLock lock(&decode_lock_);
    DecoderSwitchEngine(module_, 1);
    hard_on_ = 0;
    return MP_E_SUPPORT;
  }
  const bool frame = data != nullptr && length != 0 && para != nullptr;
  // A held picture goes first. While it cannot, a frame given is kept (the splitter does not
  // give it again) and the read thread is told to push the decoder later.
  const auto keep = [&] {
    CMPLock lock(&decode_lock_);
    // One at a time: a further frame is refused with "full" and stays with the splitter, which
    // offers it again once the decoder was pushed.
    if (has_pending_) return MP_E_BUF_FULL;
    pending_.assign(data, data + length);
    memcpy(&pending_para_, para, sizeof pending_para_);
    has_pending_ = true;
    return MP_E_LIST_FULL;
  };
  if (!FlushHeld()) return frame ? keep() : MP_E_LIST_FULL;
  // With several threads, pictures of earlier frames may be finished by now; they leave before the
  // next frame goes in.
  if (swd_ != nullptr && threads_ > 1) {
    CMPLock lock(&decode_lock_);
    if (!Drain(false)) return frame ? keep() : MP_E_LIST_FULL;
  }
  if (!frame) return MP_NOERROR;
  DumpInput(data, length);
  VIDEO_DEC_PARA p;
  memcpy(&p, para, sizeof p);
  // In layered streams the display record carries the layer class as its frame type; Output later
  // treats class 3 as a key frame.
  if (p.stDisplay.nFlags & 4) p.stDisplay.nFrameType = p.stDisplay.nSvcClass;
  // Back play decodes a file one key-frame segment at a time, going back:
  // pictures held for reordering are stamped later than all of the next
  // segment and would wait through it, so they leave before its key frame.
  if (backward_ != 0 && p.nFrameType == kKeyFrame && swd_ != nullptr && engine_ <= 1) {
    CMPLock lock(&decode_lock_);
    SWD_OperateDecodeThreads(swd_);
    // A picture held by a paused port keeps the frame back too: decoding on
    // would overwrite the held picture and lose its buffer.
    if (!Drain(true)) return keep();
  }
  int r = CheckPara(&p, false);
  if (r != MP_NOERROR) return r;
  const bool key = p.nFrameType == kKeyFrame;
  const uint32_t plen = p.stDisplay.nParamSetLength;
  // The parameter sets are the first plen bytes of the frame. They are kept because DecodeOne
  // passes them along with later frames too. A length beyond the frame is ignored, and one beyond
  // params_ is cut.
  if ((has_params_flag_ != 0 || key) && plen != 0 && plen <= length) {
    params_length_ = std::min<uint32_t>(plen, sizeof params_);
    memcpy(params_, data, params_length_);
    has_params_ = 1;
  }
  // New thread or concealment settings need a new decoder, which can start only at a key frame, so
  // the change waits for one.
  if (key && (threads_changed_ != 0 || erc_changed_ != 0)) {
    CMPLock lock(&decode_lock_);
    SendReset();
    if (swd_ != nullptr) SWD_DestroyHandle(swd_);
    swd_ = nullptr;
    need_key_ = reinit_ = full_init_ = 1;
    if (backward_ != 0) reverse_pool_pending_ = 1;
    threads_changed_ = erc_changed_ = 0;
  }
  // Set when hardware decoding gave way to software: the old handle was created for the other
  // codec code. A frame other than a key frame is first answered with MP_E_SIZE_CHANGED, once, as
  // in CheckPara.
  if (recreate_ != 0) {
    if (!key && size_answered_ == 0) {
      size_answered_ = 1;
      return MP_E_SIZE_CHANGED;
    }
    CMPLock lock(&decode_lock_);
    SendReset();
    if (swd_ != nullptr) SWD_DestroyHandle(swd_);
    swd_ = nullptr;
    reinit_ = full_init_ = 1;
    recreate_ = 0;
  }
  // The frame is decoded from a copy: dropping NAL units and the decoders
  // rewrite it, and the caller's buffer stays as it was given.
  frame_.assign(data, data + length);
  if (swd_ == nullptr) {
    CMPLock lock(&decode_lock_);
    if (SWD_CreateHandle(&swd_, static_cast<int32_t>(codec_), port_ < 0 ? 0 : port_) != SWD_OK) {
      swd_ = nullptr;
      return MP_E_ALLOC;
    }
    size_answered_ = 0;
    if ((codec_ == kCodecHwH264 || codec_ == kCodecHwH265) && multi_slice_) {
      const int32_t m = SWD_SetCheckMultiSliceFlag(swd_, 1);
      PLAYQ7_LOG::Notify(port_, 2, kLogModule, 0,
                         "ZozoruDIV - iOS Hard Decode Enable Multi Slice Check result = ", m);
    }
  }
  // Key frames are looked at before the decoder is initialised, because hevc_hint_ found here
  // decides the threads and buffers in PlanInit. The check gets its own copy, so frame_ goes to
  // decoding as it came. If the data is refused, decoding waits for the next key frame.
  if (key && engine_ == 0) {
    std::vector<uint8_t> probe(frame_);
    tagSWDDecodeParam q = {};
    q.frame_type = static_cast<int32_t>(p.nFrameType);
    q.data = probe.data();
    q.length = length;
    q.stream_flags = p.stDisplay.nFlags;
    tagSWDVideoInfor info = {};
    CMPLock lock(&decode_lock_);
    if (SWD_CheckSpecData(swd_, &q, &info) < 0) {
      need_key_ = 1;
      return MP_E_DECODE;
    }
    if (info.interlaced != 0 && codec_ == kCodecMpeg4) mpeg4_interlace_ = 2;
    if (codec_ == kCodecH265) hevc_hint_ = static_cast<int>(info.hevc_tiles);
  }
  if (engine_ <= 1 && reinit_ != 0) {
    r = Reinitialise(false);
    if (r != MP_NOERROR) return r;
  }
  uint32_t n = length;
  if (!Select(frame_.data(), &n, cur_) || decode_mode_ == 2) return MP_NOERROR;
  const float speed = speed_;
  // The float is copied bit for bit into a reserved word, so the play speed travels with the
  // frame's record.
  memcpy(&cur_.stDisplay.nReserved25[1], &speed, sizeof speed);
  const bool ok = DecodeOne(frame_.data(), n, false, nullptr);
  // The clock is advanced only between pictures of the same frame, so the mark ends with it.
  advance_time_ = 0;
  (void)ok;
  if (held_.load() != nullptr || resume_.load()) return MP_E_LIST_FULL;
  return MP_NOERROR;
}

// Feeds one frame until the decoder has taken it, passing on pictures as they come. With sync set,
// the picture is left in *got, which must not be null then, and success means that a picture came
// out. Otherwise success means that the frame was taken, even if its picture appears later.
bool CZQVDecoder::DecodeOne(uint8_t* data, uint32_t length, bool sync, tagVDecodeOutInfor* got) {
  if (data == nullptr || length == 0) return false;
  if (pin_connected_ == 0) {
    _PIN_PROP_ prop = 3;
    module_->ConnectPin(0, &prop);
    pin_connected_ = 1;
  }
  // The frame's own record: taking pictures out rewrites cur_ with theirs while this frame is
  // still going in (and when it goes in again after a resume).
  VIDEO_DEC_PARA in = cur_;
  const bool key = in.nFrameType == kKeyFrame;
  tagSWDDecodeParam prm = {};
  prm.frame_type = cur_type_;
  // 2 keeps B frames in full; each of the two discard bits in SetDecodeType lowers it by one, down
  // to 0.
  prm.b_decode = 2 - b_discard_;
  prm.data = data;
  prm.length = length;
  prm.frame_info1 = &in;
  prm.frame_info1_length = sizeof in;
  prm.stream_flags = in.stDisplay.nFlags;
  // -1 is chosen for a synchronous call and for the key frame that starts decoding. This has to be
  // read before need_key_ is cleared further down.
  prm.wait_time = sync || (key && need_key_ != 0) ? -1 : 0;
  // The manager puts pictures of streams that may reorder (H.264, H.265,
  // MPEG-2, MPEG-4) in order by these stamps; without them B pictures of
  // H.265, MPEG-2 and MPEG-4 came out in decoding order.
  if (IsH264(codec_) || codec_ == kCodecH265 || codec_ == kCodecMpeg2 || codec_ == kCodecMpeg4) {
    prm.frame_number = in.stDisplay.nFrameNum;
    prm.time_stamp = static_cast<int32_t>(in.stDisplay.nTimeStamp);
  }
  prm.has_param_sets = static_cast<uint32_t>(has_params_);
  prm.param_sets = has_params_ != 0 ? params_ : nullptr;
  prm.param_sets_length = has_params_ != 0 ? params_length_ : 0;
  VIDEO_DEC_PARA extra[2];
  if (in.nFrameType == kLegacyTwoB) {
    const VIDEO_DEC_PARA* before = &in;
    // Each record continues the one before it. A frame numbered 10 at 1000 with interval 40 gives
    // 11 at 1040 and 12 at 1080.
    for (VIDEO_DEC_PARA& e : extra) {
      e = *before;
      ++e.stDisplay.nFrameNum;
      ++e.stDisplay.nAbsFrameNum;
      e.stDisplay.nTimeStamp += before->nFrameInterval;
      before = &e;
    }
    prm.frame_info2 = &extra[0];
    prm.frame_info3 = &extra[1];
    prm.frame_info2_length = prm.frame_info3_length = sizeof(VIDEO_DEC_PARA);
  }
  // FlushHeld gets here with decode_lock_ already held, so the mutex has to let the same thread in
  // again.
  CMPLock lock(&decode_lock_);
  if (engine_ > 1 || swd_ == nullptr) return false;
  if (!((codec_ >= 1 && codec_ <= 8) || codec_ == kCodecH264)) return false;
  if (key) need_key_ = need_second_key_ = 0;
  bool decoded = false;
  // The same frame goes in repeatedly while the decoder asks for room. OnError can set reinit_
  // during the call and so end the loop; cur_type_ is -1 after ResetDecode until CheckPara stores
  // a new type.
  while (reinit_ == 0 && cur_type_ != -1) {
    tagVDecodeOutInfor out = {};
    const int32_t r = SWD_DecodeFrame(swd_, &prm, &out);
    if (r == SWD_NEED_BUFFER || r == SWD_TAKE_PICTURES) {
      if (out.picture != nullptr) {
        TakeOver(out);
        if (!Output(out)) {
          // The decoder has not taken the frame yet: it goes in again once the picture is out.
          resume_length_ = length;
          resume_para_ = in;
          resume_ = true;
          return false;
        }
      }
      // The decoder wants its finished pictures taken before it accepts the frame; the first may
      // have come with the answer, the rest are fetched here.
      if (r == SWD_TAKE_PICTURES && !Drain(false)) {
        resume_length_ = length;
        resume_para_ = in;
        resume_ = true;
        return false;
      }
      if (stop_ != 0) break;
      if (r == SWD_NEED_BUFFER) {
        // Every picture buffer is out with the renderer. While nothing is shown none comes back,
        // and waiting would keep the read step (and the locks it holds) until the port plays
        // again: the frame goes in again when the decoder is pushed.
        if (!sync && OutputGivesUp()) {
          resume_length_ = length;
          resume_para_ = in;
          resume_ = true;
          return false;
        }
        SleepMs();
      }
      continue;
    }
    // The decoder itself is kept in this case; only the frames up to the next key frame are lost.
    if (r == 3) {
      need_key_ = 1;
      break;
    }
    if (r == SWD_OK) {
      if (out.picture != nullptr) {
        TakeOver(out);
        if (sync) {
          *got = out;
          decoded = true;
          break;
        }
        if (!Output(out)) return true;  // decoded; its picture is held
      }
      // Without a picture this is still a success for queued frames, but not for a synchronous
      // caller, who expects one.
      decoded = !sync;
      break;
    }
    // Any other result means a new initialisation and a new start at a key frame. A hardware
    // decoder also gives way to the software codec unless reset_hard_ asks to keep it; recreate_
    // then makes the next queued frame replace the handle.
    need_key_ = reinit_ = 1;
    if ((codec_ == kCodecHwH264 || codec_ == kCodecHwH265) && !reset_hard_) {
      CMPLock elock(&engine_lock_);
      codec_ = codec_ == kCodecHwH264 ? kCodecH264 : kCodecH265;
      engine_ = 0;
      DecoderSwitchEngine(module_, 0);
      recreate_ = 1;
    }
    break;
  }
  // Further pictures of a legacy frame leave at once. A synchronous caller fetches them through
  // DecodeOutputFrame instead.
  if (codec_ == kCodecLegacyH264 && !sync) Drain(false);
  if (codec_ == 1 || codec_ == 2 || codec_ == 3 || codec_ == 4 || codec_ == 6) {
    if (decoded && key) {
      need_key_ = 0;
    } else if (!decoded) {
      // A lost frame makes decoding wait for a key frame only if discontinuity_ asks for it. The
      // report uses the frame's own record, as cur_ may describe a picture by now.
      if (discontinuity_ != 0) need_key_ = 1;
      DecoderReport(module_, stream_, 1, in.stDisplay.nTimeStamp, in.stDisplay.nFrameNum, 0);
    }
  }
  return decoded;
}

// Makes cur_ describe the picture that just came out, whose frame may have gone in much earlier.
// It has to run before Output or NumberInDisplayOrder, which read cur_.
void CZQVDecoder::TakeOver(const tagVDecodeOutInfor& out) {
  if (out.frame_info != nullptr) memcpy(&cur_, out.frame_info, sizeof cur_);
  VIDEO_DIS& d = cur_.stDisplay;
  d.hDecoder = swd_;
  if (out.video_info != nullptr) {
    const tagSWDVideoInfor& v = *out.video_info;
    QV_DIS_BUFFER_WIDTH(d) = v.width;
    QV_DIS_BUFFER_HEIGHT(d) = v.height;
    QV_DIS_CROP_BOTTOM(d) = v.crop_bottom;
    QV_DIS_CROP_LEFT(d) = v.crop_left;
    QV_DIS_CROP_RIGHT(d) = v.crop_right;
    QV_DIS_CROP_TOP(d) = v.crop_top;
    const bool crop = v.crop_bottom | v.crop_left | v.crop_right | v.crop_top;
    // Without cropping, the decoded size replaces the announced one. With cropping, the buffer
    // size and the margins are passed on separately.
    if (codec_ == kCodecH264 && !crop && v.width != 0 && v.height != 0) {
      d.nWidth = v.width;
      d.nHeight = v.height;
    }
  } else {
    QV_DIS_BUFFER_WIDTH(d) = d.nWidth;
    QV_DIS_BUFFER_HEIGHT(d) = d.nHeight;
    QV_DIS_CROP_BOTTOM(d) = QV_DIS_CROP_LEFT(d) = QV_DIS_CROP_RIGHT(d) = QV_DIS_CROP_TOP(d) = 0;
  }
  // The probe found interlaced MPEG-4 although the record does not say so; a setting already in
  // the record wins.
  if (codec_ == kCodecMpeg4 && mpeg4_interlace_ != 0 && QV_DIS_DEINTERLACE(d) == 0) {
    QV_DIS_DEINTERLACE(d) = static_cast<uint32_t>(mpeg4_interlace_);
  }
}

// The numbers come in decoding order; with B pictures the pictures after a
// key frame are numbered in the order they are shown.
void CZQVDecoder::NumberInDisplayOrder(VIDEO_DIS* d) {
  // For example, after key frame 10, pictures shown in turn but numbered 12, 13 and 11 leave as
  // 11, 12 and 13. A key frame, and the first picture after ResetDecode, keep their own number and
  // start the count anew.
  if (b_present_ != 0 && have_prev_out_ && cur_.nFrameType != kKeyFrame &&
      d->nFrameNum != prev_out_num_ + 1) {
    d->nFrameNum = prev_out_num_ + 1;
  }
  prev_out_num_ = d->nFrameNum;
  have_prev_out_ = true;
}

// Disposes of one picture described by cur_. False means it was parked in held_ and the caller
// must stop decoding; true means it was handed on or returned to the pool, so the caller may
// continue.
bool CZQVDecoder::Output(const tagVDecodeOutInfor& out) {
  // A picture of a group given again after the hardware decoder gave up, shown already.
  if (DecoderSkipRefedPicture(module_, stream_)) {
    SWD_ReturnYUVBuf(swd_, out.picture);
    return true;
  }
  VIDEO_DIS& d = cur_.stDisplay;
  d.bKeyFrame = (layered_ != 0 && d.nFrameType == 3) || cur_.nFrameType == kKeyFrame ? 1 : 0;
  d.nDataKind = engine_ == 0 ? QV_DATA_YV12 : QV_DATA_NV12;
  // Skips pictures on the wrong side of the aimed time. With time 5000 and offset 100, mode 1
  // drops a picture at 5060 and mode 2 drops one at 5140.
  if ((aim_mode_ == 1 && d.nTimeStamp < aim_time_ + aim_offset_) ||
      (aim_mode_ == 2 && d.nTimeStamp > aim_time_ + aim_offset_)) {
    SWD_ReturnYUVBuf(swd_, out.picture);
    return true;
  }
  // Pictures after the first of one frame would repeat its clock time, so the time moves on by one
  // frame's duration.
  if (advance_time_ != 0) AdvanceSystemTime(&d.stSysTime, FrameAdvanceMs(d.fFrameRate));
  NumberInDisplayOrder(&d);
  const uint32_t length = out.picture_length > 0 ? static_cast<uint32_t>(out.picture_length) : 0;
  // The callback reads the picture before the renderer may hand it back to
  // the pool.
  Callback(out.picture, length);
  // If stop_ is set, this value remains and the picture goes back to the pool below.
  int r = MP_E_ORDER;
  if (stop_ == 0) {
    r = module_->DoOutput(stream_, out.picture, length, &d);
    while (r == MP_E_BUF_FULL && engine_ <= 1 && stop_ == 0 && cur_type_ != -1) {
      if (OutputGivesUp()) {
        // Nothing shows pictures now: waiting here would keep the read step (and the locks it
        // holds) until the port plays again. The picture goes first when decoding goes on.
        held_length_ = length;
        held_display_ = d;
        held_ = out.picture;
        return false;
      }
      SleepMs();
      r = module_->DoOutput(stream_, out.picture, length, &d);
    }
  }
  // A picture nobody took goes back to the pool at once.
  if (r != MP_NOERROR) SWD_ReturnYUVBuf(swd_, out.picture);
  return true;
}

bool CZQVDecoder::OutputGivesUp() { return DecoderDisplayHolds(module_); }

// Hands on parked work in decoding order: the picture, then the frame that was only partly fed,
// then the frame that was not started. False means something is still parked and no new frame may
// go in.
bool CZQVDecoder::FlushHeld() {
  // Only the decoding thread leaves a picture, a resume or a frame behind, and it is the thread
  // here: with none of them there is nothing to hand on and no lock to take.
  if (held_.load() == nullptr && !resume_.load() && !has_pending_.load()) return true;
  CMPLock lock(&decode_lock_);
  if (uint8_t* picture = held_.load()) {
    int r = MP_E_ORDER;
    if (stop_ == 0) {
      r = module_->DoOutput(stream_, picture, held_length_, &held_display_);
      while (r == MP_E_BUF_FULL && engine_ <= 1 && stop_ == 0 && cur_type_ != -1) {
        if (OutputGivesUp()) return false;
        SleepMs();
        r = module_->DoOutput(stream_, picture, held_length_, &held_display_);
      }
    }
    if (r != MP_NOERROR && swd_ != nullptr) SWD_ReturnYUVBuf(swd_, picture);
    held_ = nullptr;
  }
  // The flag is cleared first because DecodeOne may set it again. frame_ still holds the data:
  // while resume_ is set, DecodeFrame puts a new frame into pending_ instead. cur_ is restored
  // because pictures taken out meanwhile have overwritten it.
  if (resume_.exchange(false) && swd_ != nullptr) {
    cur_ = resume_para_;
    DecodeOne(frame_.data(), resume_length_, false, nullptr);
    if (held_.load() != nullptr || resume_.load()) return false;
  }
  // The flag and the buffer are emptied before the call, because DecodeFrame starts with FlushHeld
  // itself and would otherwise find the same frame again.
  if (has_pending_.exchange(false)) {
    std::vector<uint8_t> frame;
    frame.swap(pending_);
    VIDEO_DEC_PARA para = pending_para_;
    DecodeFrame(frame.data(), static_cast<uint32_t>(frame.size()), &para);
    if (held_.load() != nullptr || resume_ || has_pending_) return false;
  }
  return true;
}

// Under decode_lock_.
void CZQVDecoder::DropHeld() {
  uint8_t* picture = held_.exchange(nullptr);
  if (picture != nullptr && swd_ != nullptr) SWD_ReturnYUVBuf(swd_, picture);
  resume_ = false;
  has_pending_ = false;
  pending_.clear();
}

// Writes a deinterlaced and cropped copy of the picture into post_ for the callback and leaves its
// size in post_w_ and post_h_. The decoder's own picture is not changed, as the renderer still
// gets it.
int CZQVDecoder::PostProcess(const uint8_t* picture) {
  const VIDEO_DIS& d = cur_.stDisplay;
  const uint32_t w = QV_DIS_BUFFER_WIDTH(d) != 0 ? QV_DIS_BUFFER_WIDTH(d) : d.nWidth;
  const uint32_t h = QV_DIS_BUFFER_HEIGHT(d) != 0 ? QV_DIS_BUFFER_HEIGHT(d) : d.nHeight;
  // A planar picture with quarter-size chroma planes: 1920 x 1088 needs 3133440 bytes. The buffer
  // only grows and is reused for smaller pictures.
  const uint64_t need = uint64_t{w} * h * 3 / 2;
  if (need == 0 || need > (1u << 30)) return MP_E_PARAMETER;
  if (post_size_ < need) {
    ZQ_Aligned_Free(post_);
    post_ = static_cast<uint8_t*>(ZQ_Aligned_Malloc(need, 64));
    post_size_ = post_ != nullptr ? static_cast<uint32_t>(need) : 0;
    if (post_ == nullptr) return MP_E_ALLOC;
  }
  const uint8_t* src = picture;
  const uint32_t type = QV_DIS_DEINTERLACE(d);
  if (type == 1 || type == 2) {
    // The deinterlacer is made for one size and replaced when the size changes.
    if (dei_ == nullptr || dei_w_ != static_cast<int>(w) || dei_h_ != static_cast<int>(h)) {
      ZQ_Aligned_Free(dei_);
      dei_ = nullptr;
      ZQDEI_CREATE_PARAM cp = {static_cast<int32_t>(w), static_cast<int32_t>(h), nullptr, 0};
      if (ZQDEI_GetMemSize(&cp) != ZQDEI_OK || cp.size <= 0) return MP_E_ALLOC;
      cp.memory = ZQ_Aligned_Malloc(static_cast<uint64_t>(cp.size), 64);
      void* handle = nullptr;
      if (cp.memory == nullptr || ZQDEI_Create(&cp, &handle) != ZQDEI_OK) {
        ZQ_Aligned_Free(cp.memory);
        return MP_E_ALLOC;
      }
      dei_ = cp.memory;  // the instance lives inside its memory
      dei_w_ = static_cast<int>(w);
      dei_h_ = static_cast<int>(h);
    }
    uint8_t* s = const_cast<uint8_t*>(picture);
    const size_t n = size_t{w} * h;
    ZQDEI_FRAME_PARAM f = {};
    // The fields lie one after the other in each plane. For 8 x 8, n is 64: the second field
    // starts at 32 in luma, at 72 in the plane from 64 and at 88 in the plane from 80. The lines
    // of a field are adjacent, so the pitch is the plain width.
    if (type == 1) {
      f.src_y0 = s;
      f.src_u0 = s + n;
      f.src_v0 = s + n * 5 / 4;
      f.src_y1 = s + n / 2;
      f.src_u1 = s + n + n / 8;
      f.src_v1 = s + n * 5 / 4 + n / 8;
      f.src_luma_pitch = static_cast<int32_t>(w);
      f.src_chroma_pitch = static_cast<int32_t>(w / 2);
    } else {
      // The fields alternate line by line, so the second one starts one line down and the pitch is
      // doubled; a chroma line has w / 2 bytes, which doubles to w. Here the V plane comes before
      // the U plane, and the target below keeps the same order.
      f.src_y0 = s;
      f.src_u0 = s + n * 5 / 4;
      f.src_v0 = s + n;
      f.src_y1 = s + w;
      f.src_u1 = s + n * 5 / 4 + w / 2;
      f.src_v1 = s + n + w / 2;
      f.src_luma_pitch = static_cast<int32_t>(2 * w);
      f.src_chroma_pitch = static_cast<int32_t>(w);
    }
    f.dst_y = post_;
    f.dst_u = type == 1 ? post_ + n : post_ + n * 5 / 4;
    f.dst_v = type == 1 ? post_ + n * 5 / 4 : post_ + n;
    f.dst_luma_pitch = static_cast<int32_t>(w);
    f.dst_chroma_pitch = static_cast<int32_t>(w / 2);
    f.method = 0;
    f.level = 3;
    if (ZQDEI_DeInterlaceProcess(dei_, &f) != ZQDEI_OK) return MP_E_BUF_FULL;
    src = post_;
  }
  const uint32_t l = QV_DIS_CROP_LEFT(d), r = QV_DIS_CROP_RIGHT(d);
  const uint32_t t = QV_DIS_CROP_TOP(d), b = QV_DIS_CROP_BOTTOM(d);
  post_w_ = static_cast<int>(w);
  post_h_ = static_cast<int>(h);
  if (l == 0 && r == 0 && t == 0 && b == 0) {
    // Without deinterlacing the picture has not been copied yet.
    if (src != post_) memcpy(post_, src, need);
    return MP_NOERROR;
  }
  // After deinterlacing, source and target are the same buffer, so the cropping works in place.
  if (!CropPlanar(src, w, h, l, r, t, b, post_, nullptr)) return MP_E_PARAMETER;
  post_w_ = static_cast<int>(w - l - r);
  post_h_ = static_cast<int>(h - t - b);
  return MP_NOERROR;
}

// Shows the picture to the registered callback. Both locks are held during the call, so
// RegisterDecodeCB waits until it has returned. The data is valid only inside the callback: post_
// is reused, and the picture goes on to the renderer.
void CZQVDecoder::Callback(uint8_t* picture, uint32_t length) {
  CMPLock lock(&callback_lock_);
  CMPLock port_lock(MPDecodeCBMutex(port_));
  if (decode_cb_ == nullptr || picture == nullptr) return;
  const VIDEO_DIS& d = cur_.stDisplay;
  const uint32_t dtype = QV_DIS_DEINTERLACE(d);
  const bool need = dtype == 1 || dtype == 2 || QV_DIS_CROP_BOTTOM(d) != 0 ||
                    QV_DIS_CROP_LEFT(d) != 0 || QV_DIS_CROP_RIGHT(d) != 0 ||
                    QV_DIS_CROP_TOP(d) != 0;
  _MP_FRAME_INFO_ info = {};
  info.nKind = d.nDataKind;
  info.bKeyFrame = d.bKeyFrame;
  // If the processing fails, the callback gets the decoder's picture as it is, with the full
  // buffer size.
  if (need && PostProcess(picture) == MP_NOERROR) {
    info.pData = post_;
    info.nWidth = static_cast<uint32_t>(post_w_);
    info.nHeight = static_cast<uint32_t>(post_h_);
    // The chroma sides are halved separately, which rounds down for odd sizes. 1920 x 1080 gives
    // 2073600 + 2 * 518400 = 3110400.
    info.nDataLength = info.nWidth * info.nHeight + 2 * ((info.nWidth / 2) * (info.nHeight / 2));
  } else {
    info.pData = picture;
    info.nDataLength = length;
    info.nWidth = QV_DIS_BUFFER_WIDTH(d) != 0 ? QV_DIS_BUFFER_WIDTH(d) : d.nWidth;
    info.nHeight = QV_DIS_BUFFER_HEIGHT(d) != 0 ? QV_DIS_BUFFER_HEIGHT(d) : d.nHeight;
  }
  info.nFrameNum = d.nFrameNum;
  info.nAbsFrameNum = d.nAbsFrameNum;
  info.nTimeStamp = d.nTimeStamp;
  info.nAbsTimeStamp = d.nAbsTimeStamp;
  info.nFrameInterval = cur_.nFrameInterval;
  info.stSysTime = d.stSysTime;
  info.fFrameRate = d.fFrameRate;
  decode_cb_(DecoderPlayHandle(module_), &info, decode_user_, stream_);
  // A further picture from the same frame gets its clock time moved on in Output.
  if (codec_ != kCodecHwH264 && codec_ != kCodecH264) advance_time_ = 1;
}

// Takes finished pictures out without feeding a frame. With all set, a second pass also fetches
// those held back for reordering, which a picture_length of -1 asks for. False means a picture is
// parked.
bool CZQVDecoder::Drain(bool all) {
  if (swd_ == nullptr) return true;
  // Another picture that cannot be shown would overwrite the parked one, so nothing is taken out
  // before it has left.
  if (held_.load() != nullptr) return false;
  for (int pass = 0; pass < (all ? 2 : 1); ++pass) {
    // The guard bounds the loop should the decoder keep delivering pictures.
    for (int guard = 0; guard < 4096 && stop_ == 0; ++guard) {
      tagVDecodeOutInfor out = {};
      out.picture_length = pass == 1 ? -1 : 0;
      SWD_DecodeFrame(swd_, nullptr, &out);
      if (out.picture == nullptr) break;
      TakeOver(out);
      if (!Output(out)) return false;
    }
  }
  return true;
}

// Moves parked work along and then empties the decoder, including pictures waiting for reordering.
// MP_E_LIST_FULL asks the caller to come again.
int CZQVDecoder::PushRemainData() {
  if (swd_ == nullptr || engine_ > 1) return MP_NOERROR;
  CMPLock lock(&decode_lock_);
  if (!FlushHeld()) return MP_E_LIST_FULL;
  SWD_OperateDecodeThreads(swd_);
  return Drain(true) ? MP_NOERROR : MP_E_LIST_FULL;
}

// Gives a synchronous caller one more picture per call. MP_E_MORE_OUTPUT comes with a picture and
// asks for another call; MP_NOERROR means there was none.
int CZQVDecoder::DecodeOutputFrame(_MP_DATA_* out) {
  if (out == nullptr || swd_ == nullptr) return MP_NOERROR;
  // A caller decoding on its own thread whose input has ended (length
  // MP_STREAM_END_LENGTH) takes the pictures held back for reordering one
  // by one, as the end of play drains them to the renderer.
  const bool drain = out->nLength == MP_STREAM_END_LENGTH && engine_ <= 1;
  if (codec_ != kCodecLegacyH264 && !drain) return MP_NOERROR;
  CMPLock lock(&decode_lock_);
  tagVDecodeOutInfor o = {};
  if (drain) SWD_OperateDecodeThreads(swd_);
  SWD_DecodeFrame(swd_, nullptr, &o);
  // Finished pictures come first; only when there are none are those held for reordering released.
  if (o.picture == nullptr && drain) {
    o = {};
    o.picture_length = -1;
    SWD_DecodeFrame(swd_, nullptr, &o);
  }
  out->pData = nullptr;
  out->nLength = 0;
  if (o.picture == nullptr) return MP_NOERROR;
  TakeOver(o);
  // Marked as DecodeFrame marks its picture (the pictures after the first of
  // a legacy frame came out with the splitter's frame type as their kind).
  VIDEO_DIS& d = cur_.stDisplay;
  if (cur_.nFrameType == kKeyFrame) d.bKeyFrame = 1;
  d.nDataKind = engine_ == 0 ? QV_DATA_YV12 : QV_DATA_NV12;
  d.nSpanCount = cur_.nSpanCount;
  NumberInDisplayOrder(&d);
  out->pData = o.picture;
  out->nLength = static_cast<uint32_t>(std::max(o.picture_length, 0));
  if (out->pExtra != nullptr) memcpy(out->pExtra, &cur_.stDisplay, sizeof(VIDEO_DIS));
  return MP_E_MORE_OUTPUT;
}

// Decodes one frame on the caller's thread and returns its picture in out, which points to the
// decoder's buffer and not to a copy. in->pExtra must hold a VIDEO_DEC_PARA, while out->pExtra, if
// given, needs room for a VIDEO_DIS. A frame passed over by the decode mode is answered with
// MP_E_DECODE.
int CZQVDecoder::DecodeFrame(_MP_DATA_* in, _MP_DATA_* out) {
  if (in == nullptr || out == nullptr || in->pData == nullptr || in->nLength == 0 ||
      in->pExtra == nullptr) {
    return MP_E_PARAMETER;
  }
  if (codec_ == kCodecLegacyH264 && engine_ == 1) return MP_E_SUPPORT;
  VIDEO_DEC_PARA p;
  memcpy(&p, in->pExtra, sizeof p);
  if (p.stDisplay.nFlags & 4) p.stDisplay.nFrameType = p.stDisplay.nSvcClass;
  int r = CheckPara(&p, true);
  if (r != MP_NOERROR) return r;
  const bool key = p.nFrameType == kKeyFrame;
  frame_.assign(in->pData, in->pData + in->nLength);
  if (swd_ == nullptr) {
    CMPLock lock(&decode_lock_);
    if (SWD_CreateHandle(&swd_, static_cast<int32_t>(codec_), port_ < 0 ? 0 : port_) != SWD_OK) {
      swd_ = nullptr;
      return MP_E_ALLOC;
    }
    size_answered_ = 0;
  }
  if (key && engine_ == 0) {
    std::vector<uint8_t> probe(frame_);
    tagSWDDecodeParam q = {};
    q.frame_type = static_cast<int32_t>(p.nFrameType);
    q.data = probe.data();
    q.length = in->nLength;
    q.stream_flags = p.stDisplay.nFlags;
    tagSWDVideoInfor info = {};
    CMPLock lock(&decode_lock_);
    if (SWD_CheckSpecData(swd_, &q, &info) < 0) {
      need_key_ = 1;
      return MP_E_DECODE;
    }
    if (codec_ == kCodecH265) hevc_hint_ = static_cast<int>(info.hevc_tiles);
  }
  if (engine_ <= 1 && reinit_ != 0) {
    r = Reinitialise(true);
    if (r != MP_NOERROR) return r;
  }
  uint32_t n = in->nLength;
  if ((need_key_ != 0 || decode_mode_ == 1) && !key &&
      !RefreshCheck(frame_.data(), n, p.stDisplay.nSvcClass)) {
    return MP_E_DECODE;
  }
  if (decode_mode_ == 2) return MP_E_DECODE;
  if (key) refresh_wait_ = 0;
  tagVDecodeOutInfor got = {};
  if (!DecodeOne(frame_.data(), n, true, &got)) return MP_E_DECODE;
  VIDEO_DIS& d = cur_.stDisplay;
  if (cur_.nFrameType == kKeyFrame) d.bKeyFrame = 1;
  d.nDataKind = engine_ == 0 ? QV_DATA_YV12 : QV_DATA_NV12;
  d.nSpanCount = cur_.nSpanCount;
  NumberInDisplayOrder(&d);
  out->pData = got.picture;
  out->nLength = static_cast<uint32_t>(std::max(got.picture_length, 0));
  if (out->pExtra != nullptr) memcpy(out->pExtra, &d, sizeof(VIDEO_DIS));
  // A legacy frame can yield more pictures, which DecodeOutputFrame fetches.
  return codec_ == kCodecLegacyH264 ? MP_E_MORE_OUTPUT : MP_NOERROR;
}

// Called by the decoder, with the object as user pointer. Software errors are just logged.
// Hardware errors either restart the same decoder at the next key frame or move the stream to the
// software codec.
void CZQVDecoder::OnError(tagSWDDecodeErrorInfor* info, void* user) {
  CZQVDecoder* self = static_cast<CZQVDecoder*>(user);
  if (self == nullptr || info == nullptr) return;
  PLAYQ7_LOG::Notify(self->port_, 4, kLogModule, 1,
                     "Zozorudiv SWD decode fail,should open erc! ret = ", info->error_code);
  if (self->codec_ != kCodecHwH264 && self->codec_ != kCodecHwH265) return;
  DecoderReport(self->module_, self->stream_, 0, self->cur_.stDisplay.nTimeStamp,
                self->cur_.stDisplay.nFrameNum, 0);
  if (self->reset_hard_) {
    self->need_key_ = self->reinit_ = 1;
    return;
  }
  CMPLock lock(&self->engine_lock_);
  self->codec_ = self->codec_ == kCodecHwH264 ? kCodecH264 : kCodecH265;
  self->engine_ = 0;
  DecoderSwitchEngine(self->module_, 0);
  // The handle may be in use by the call that reported the error, so it is not destroyed here; the
  // next queued frame replaces it.
  self->recreate_ = 1;
}

// Translates the bit word into decode_mode_, with later tests overriding earlier ones: 0x401 first
// gives 0 and then 4, while 0x405 ends as 1, key frames only. With bit 0 clear and no other mode
// bit, nothing is decoded.
int CZQVDecoder::SetDecodeType(uint32_t word) {
  if (word & 1) {
    // Modes 1 and 2 skipped frames that later ones refer to, so full decoding resumes at a key
    // frame.
    if (decode_mode_ == 1 || decode_mode_ == 2) {
      need_key_ = 1;
      key_only_ = 0;
    }
    decode_mode_ = 0;
  } else {
    decode_mode_ = 2;
    need_key_ = 1;
  }
  if (word & 0xF00) {
    decode_mode_ = (word & 0x100) ? 6 : (word & 0x800) ? 5 : (word & 0x400) ? 4 : 3;
  }
  if (word & 4) {
    decode_mode_ = 1;
    key_only_ = 1;
  }
  discontinuity_ = (word >> 5) & 1;
  watermark_ = (word >> 6) & 1;
  b_discard_ = ((word >> 3) & 1) + ((word >> 4) & 1);
  return MP_NOERROR;
}

// Taking the lock means that once this returns, the former callback is no longer running on
// another thread.
int CZQVDecoder::RegisterDecodeCB(MP_DECODE_CB callback, void* user) {
  CMPLock lock(&callback_lock_);
  decode_cb_ = callback;
  decode_user_ = user;
  return MP_NOERROR;
}

int CZQVDecoder::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) {
  CMPLock lock(MPRunTimeCBMutex(port_));
  runtime_cb_ = callback;
  runtime_user_ = user;
  return MP_NOERROR;
}

int CZQVDecoder::ResetDecode() {
  // Called from the port's threads while the read thread may be inside a decode step: the step
  // is stopped first, and the state it uses is reset under its lock once it has left.
  const int was = stop_.exchange(1);
  {
    CMPLock lock(&decode_lock_);
    need_key_ = 1;
    refresh_wait_ = 1;
    cur_type_ = -1;
    aim_mode_ = 0;
    prev_out_num_ = 0;
    have_prev_out_ = false;
    size_answered_ = 0;
    // Before the reset, so that the parked picture returns to a decoder that still knows it.
    DropHeld();
    if (swd_ != nullptr) SWD_Reset(swd_);
  }
  stop_ = was;
  return MP_NOERROR;
}

// Kind 2 skips pictures before the aimed time, kind 4 those after it; ResetDecode ends either.
int CZQVDecoder::SetAimFrameTime(int kind, uint32_t time, int offset) {
  aim_offset_ = offset;
  if (kind == 2) {
    aim_mode_ = 1;
  } else if (kind == 4) {
    aim_mode_ = 2;
  } else {
    return MP_E_SUPPORT;
  }
  aim_time_ = time;
  return MP_NOERROR;
}

// Choosing engine 1 also moves codec_ to the hardware code. H.265 needs system version 11 or later
// for that; below it, the engine goes back to 0 and the module is told.
int CZQVDecoder::SetDecodeEngine(uint32_t engine) {
  engine_ = engine;
  if (engine == 1) {
    if (codec_ == kCodecH264) codec_ = kCodecHwH264;
    if (codec_ == kCodecH265) {
      if (DecodeSystemVersion() < 11) {
        engine_ = 0;
        CMPLock lock(&engine_lock_);
        reinit_ = 1;
        DecoderSwitchEngine(module_, 0);
      } else {
        codec_ = kCodecHwH265;
      }
    }
  }
  return MP_NOERROR;
}

int CZQVDecoder::ReturnSurface(void* buffer, int) {
  // Not decode_lock_: the decoding thread may hold that while it waits for this very buffer, and
  // both would then wait for each other.
  CMPLock lock(&engine_lock_);
  if (engine_ > 1 || swd_ == nullptr) return MP_NOERROR;
  SWD_ReturnYUVBuf(swd_, static_cast<uint8_t*>(buffer));
  return MP_NOERROR;
}

// Positive steps are multiples and negative ones fractions: 4 gives 4.0, -4 gives 0.25. Other
// values mean normal speed.
int CZQVDecoder::SetPlaySpeed(int speed) {
  switch (speed) {
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
    case 64:
    case 128:
      speed_ = static_cast<float>(speed);
      break;
    case -2:
    case -4:
    case -8:
    case -16:
      speed_ = 1.0f / static_cast<float>(-speed);
      break;
    default:
      speed_ = 1.0f;
  }
  return MP_NOERROR;
}

int CZQVDecoder::StopFlag(int flag) {
  // The waiting loops in DecodeOne, Output and FlushHeld look at this flag, so setting it makes
  // them leave without the display.
  stop_ = flag;
  return MP_NOERROR;
}

// Reports 1 when there is no decoder and nothing is parked, and 0 while something is parked;
// otherwise the decoder itself answers.
int CZQVDecoder::GetDataInDecode(int* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  if (held_.load() != nullptr || resume_ || has_pending_) {
    *out = 0;  // a picture or a frame waits for room
    return MP_NOERROR;
  }
  if (swd_ == nullptr) {
    *out = 1;
    return MP_NOERROR;
  }
  int32_t ended = 0;
  const int32_t r = SWD_JudgeDecEnd(swd_, &ended);
  *out = ended;
  return r == SWD_OK ? MP_NOERROR : r;
}

int CZQVDecoder::SetIFrameDecInterval(uint32_t n) {
  // Skipping makes sense only in key-frame mode. An interval of n decodes one frame in n + 1, and
  // 0 turns the skipping off; clearing the counter lets the next frame pass.
  if (decode_mode_ != 1) return MP_E_ORDER;
  if (n > 64) return MP_E_PARAMETER;
  key_interval_ = n;
  interval_counter_ = 0;
  return MP_NOERROR;
}

int CZQVDecoder::GetCodeInfor(_MP_FRAME_INFO_* info) {
  if (info == nullptr) return MP_E_PARAMETER;
  info->nKind = codec_;
  return MP_NOERROR;
}

int CZQVDecoder::SetBufferValue(uint32_t n) {
  // Takes effect when PlanInit next sizes the pool.
  buffer_value_ = n;
  return MP_NOERROR;
}

int CZQVDecoder::SetDecodeThreadNumber(int n) {
  if (codec_ != kCodecH264 && codec_ != kCodecH265) return MP_E_SUPPORT;
  requested_threads_ = n;
  // The change is applied at the next queued key frame; a number outside 1 to 8 means automatic.
  threads_changed_ = 1;
  return MP_NOERROR;
}

int CZQVDecoder::SetNeedSecondIFrame() {
  // Holds back other frames until a key frame is decoded or RefreshCheck sees a frame of type 2 or
  // 3.
  need_second_key_ = 1;
  return MP_NOERROR;
}

int CZQVDecoder::SwitchHardOn() {
  hard_on_ = 1;
  return MP_NOERROR;
}

int CZQVDecoder::DoBackPlay(int) {
  // This must look at reinit_ before it is set below. If a rebuild was already due, it has to be a
  // full one; otherwise enlarging the pool of the running decoder is enough.
  if (reinit_ != 0) full_init_ = 1;
  reinit_ = 1;
  reverse_pool_pending_ = 1;
  backward_ = 1;
  return MP_NOERROR;
}

int CZQVDecoder::NotifyUseBacSample(int value) {
  backward_ = value;
  return 1;
}

int CZQVDecoder::SetDecodeERC(int v) {
  // Marked only on a real change, since it costs a new decoder at the next key frame.
  if (v != erc_) erc_changed_ = 1;
  erc_ = v;
  return MP_NOERROR;
}

int CZQVDecoder::SwitchToWriteData(int flag, int kind) {
  dump_flag_ = flag;
  dump_kind_ = kind;
  return MP_NOERROR;
}

int CZQVDecoder::SetResetHardDecodeFlag(bool b) {
  if (engine_ != 1) return MP_E_SUPPORT;
  // With true, a hardware failure restarts the hardware decoder instead of moving to software.
  reset_hard_ = b;
  return MP_NOERROR;
}

int CZQVDecoder::SetCheckMultiSliceFlag(bool b) {
  if (engine_ != 1) return MP_E_SUPPORT;
  // Read when a hardware handle is created, so a decoder already running is not affected.
  multi_slice_ = b;
  return MP_NOERROR;
}

int CZQVDecoder::SetAVCExtendSPSFlag(int v) {
  // Passed on at the next full initialisation, and only for queued frames of software H.264.
  ext_sps_ = v;
  return MP_NOERROR;
}
