/*
 * Takes compressed frames one at a time, decides whether each is worth decoding, submits it to the
 * HWD library and sends finished pictures to the display and to the host's callback. Each
 * submitted frame gets a heap copy of its parameters; that copy's address travels through the
 * library as the user pointer and is the key in info_ that ties a picture or an error report back
 * to its frame. Errors arrive on the platform decoder's thread, which mostly sets flags that the
 * next decode call acts on in Prepare. Where locks nest, decode_lock_ comes first, then
 * handle_lock_, then info_lock_.
 */
#include "hardware_decoder.h"

#include <string.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

#include "decoder_module_impl.h"
#include "mp_lock.h"
#include "mp_manager_link.h"
#include "playq7_log.h"
#include "stream_order.h"
#include "zq_osal.h"
#include "zqv_decoder.h"

namespace {

// Also the lowest frame type that CheckPara accepts.
constexpr uint32_t kKeyFrame = 0x1001;
constexpr uint32_t kBFrame = 0x1008;
// Every other codec value is handled as H.264, with its height rounding and its doubled crop
// units.
constexpr uint32_t kCodecH265 = 5;

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// The parts go on as separate arguments of any type, so callers can mix text and numbers without
// formatting them first.
template <typename... Parts>
void Log(int port, const Parts&... parts) {
  PLAYQ7_LOG::LogWrapper::GetInstance()->NotifyLog(port, 2, 2, 0, parts...);
}

}  // namespace

// No decoder is created yet: Prepare makes the handle when the first usable frame arrives and its
// size is known.
CHardwareDecoder::CHardwareDecoder(CDecoder* owner, int stream, uint32_t codec, int port)
    : owner_(owner), port_(port), codec_(codec), stream_(stream) {}

CHardwareDecoder::~CHardwareDecoder() {
  Log(port_, "Zozorudiv HWD ~CHardwareDecoder CloseDecoder");
  // Has to be set before CloseDecoder, whose ClearInfo reads it to decide whether the frames
  // inside are noted as not decoded.
  retiring_ = true;
  CloseDecoder();
}

// Puts back the starting values, host callbacks and play settings included, so a host must
// register them again afterwards. group_, frame_index_, asked_soft_, the texture id and the
// maximum size are left as they are, so the group count runs on across a close.
void CHardwareDecoder::InitState() {
  pin_connected_ = 0;
  need_init_ = 1;
  wait_key_ = 1;
  flush_ = 0;
  stop_ = 0;
  reset_on_error_ = false;
  back_play_ = 0;
  layered_ = 0;
  switch_soft_ = 0;
  cur_type_ = -1;
  last_ = {};
  last_stamp_number_ = 0;
  coded_w_ = coded_h_ = display_w_ = display_h_ = 0;
  decode_type_ = 0;
  buffer_value_ = 6;
  key_interval_ = key_counter_ = 0;
  speed_ = 1.0f;
  decode_cb_ = nullptr;
  decode_user_ = nullptr;
  runtime_cb_ = nullptr;
  runtime_user_ = nullptr;
  aim_offset_ = aim_mode_ = 0;
  aim_time_ = 0;
  announced_ = 0;
  may_reorder_ = true;
  dump_flag_ = dump_value_ = 0;
}

// Ends with no handle and with need_init_ and wait_key_ set, so a later frame builds a new decoder
// and decoding starts at a key frame. InitState comes last because it clears pin_connected_, which
// decides above whether the display must be sent a reset marker.
void CHardwareDecoder::CloseDecoder() {
  std::lock_guard<std::recursive_mutex> l(decode_lock_);
  Hold(nullptr);
  unconfirmed_ = nullptr;
  if (handle_ != nullptr) {
    // The display lets go of this decoder's pictures before their pool is freed.
    if (owner_ != nullptr && pin_connected_ != 0) {
      VIDEO_DIS reset = {};
      reset.nDataKind = QV_DATA_RESET;
      owner_->DoOutput(stream_, nullptr, 0, &reset);
      ForgetLent();
    }
    Log(port_, "Zozorudiv HWD CloseDecoder HWD_DestroyHandle");
    std::lock_guard<std::mutex> h(handle_lock_);
    HWD_DestroyHandle(handle_);
    handle_ = nullptr;
  }
  ClearInfo();
  ZQ_Aligned_Free(post_);
  post_ = nullptr;
  // PostProcess compares the bytes it needs with this size alone, so zero makes it allocate again.
  post_size_ = 0;
  InitState();
}

// ---- frame information ------------------------------------------------------

std::shared_ptr<VIDEO_DEC_PARA> CHardwareDecoder::FindInfo(void* user) {
  // The shared pointer returned keeps the parameters alive even if another thread erases the entry
  // right after the lock is released.
  std::lock_guard<std::mutex> l(info_lock_);
  const auto it = info_.find(user);
  return it == info_.end() ? nullptr : it->second.para;
}

// An unknown key is no error: the error callback may already have taken the entry out.
void CHardwareDecoder::RemoveInfo(void* user) {
  std::lock_guard<std::mutex> l(info_lock_);
  info_.erase(user);
}

// Look-up and removal happen under one lock, so when a picture and an error report compete for the
// same frame only one of them gets the entry.
bool CHardwareDecoder::TakeInfo(void* user, Inside* out) {
  std::lock_guard<std::mutex> l(info_lock_);
  const auto it = info_.find(user);
  if (it == info_.end()) return false;
  *out = std::move(it->second);
  info_.erase(it);
  return true;
}

void CHardwareDecoder::ClearInfo() {
  std::map<void*, Inside> gone;
  {
    std::lock_guard<std::mutex> l(info_lock_);
    // The entries are moved out first, so the calls into the module below run without info_lock_.
    gone.swap(info_);
  }
  // Let go on purpose (a reset, a new size): not decoded, and not for software either.
  if (retiring_) return;
  for (const auto& [user, inside] : gone) NoteFrame(inside.group, inside.index, false);
}

// Frames from the positioning form of DecodeFrame carry kNoIndex and are dropped here, since the
// module keeps no count of them.
void CHardwareDecoder::NoteFrame(uint32_t group, uint32_t index, bool decoded) {
  if (owner_ != nullptr && index != kNoIndex) {
    DecoderNoteHardwareFrame(owner_, group, index, decoded);
  }
}

// A picture held back still counts, because its entry leaves info_ only in OutputPicture.
size_t CHardwareDecoder::CachedFrames() {
  std::lock_guard<std::mutex> l(info_lock_);
  return info_.size();
}

// ---- settings ---------------------------------------------------------------

int CHardwareDecoder::SetDecodeType(uint32_t t) {
  // Bit 0 clear gives type 2, which decodes nothing. Otherwise the bits are tested in the order
  // below and the first one set wins: 0x301 has both 0x100 and 0x200 set and gives type 6, not 3.
  const bool all_like = decode_type_ == 0 || (decode_type_ >= 3 && decode_type_ <= 6);
  if ((t & 1) == 0) {
    decode_type_ = 2;
    wait_key_ = 1;
  } else {
    // Types 1 and 2 leave out frames that later ones may refer to, so leaving them means waiting
    // for the next key frame. Among 0 and 3 to 6 the change takes effect at once.
    if (!all_like) wait_key_ = 1;
    decode_type_ = 0;
    if ((t & 0x4) != 0) {
      decode_type_ = 1;
    } else if ((t & 0x100) != 0) {
      decode_type_ = 6;
    } else if ((t & 0x800) != 0) {
      decode_type_ = 5;
    } else if ((t & 0x400) != 0) {
      decode_type_ = 4;
    } else if ((t & 0x200) != 0) {
      decode_type_ = 3;
    }
  }
  return MP_NOERROR;
}

int CHardwareDecoder::RegisterDecodeCB(MP_DECODE_CB callback, void* user) {
  // Callback holds this same mutex while it runs the host's function, so the function and its user
  // pointer change together and not in the middle of a call.
  CMPLock l(MPDecodeCBMutex(port_));
  decode_cb_ = callback;
  decode_user_ = user;
  return MP_NOERROR;
}

int CHardwareDecoder::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) {
  CMPLock l(MPRunTimeCBMutex(port_));
  runtime_cb_ = callback;
  runtime_user_ = user;
  return MP_NOERROR;
}

int CHardwareDecoder::ResetDecode() {
  // Set before the lock is asked for: a decode call may be sitting in a wait loop with
  // decode_lock_ held, and this flag is what ends the loop. It stays set until StopFlag or
  // InitState clears it.
  stop_ = 1;
  wait_key_ = 1;
  cur_type_ = -1;
  aim_mode_ = 0;
  announced_ = 0;
  std::lock_guard<std::recursive_mutex> l(decode_lock_);
  unconfirmed_ = nullptr;
  // The held picture still occupies a slot of the pool, so it goes back to the library before the
  // reset.
  if (held_ != nullptr && handle_ != nullptr) HWD_ReturnDecodedFrame(handle_, held_);
  Hold(nullptr);
  if (handle_ != nullptr) {
    std::lock_guard<std::mutex> h(handle_lock_);
    HWD_ResetDecoder(handle_);
  }
  ClearInfo();
  ForgetLent();
  return MP_NOERROR;
}

// Goes further than ResetDecode: the handle is destroyed, and the settings and callbacks go back
// to their starting values.
int CHardwareDecoder::ResetModual() {
  Log(port_, "Zozorudiv HWD ResetModual CloseDecoder");
  CloseDecoder();
  return MP_NOERROR;
}

// Type 2 leaves out pictures before the aim, type 4 those after it, the aim being time plus
// offset. With type 2, time 1000 and offset -40, a picture stamped 959 is left out and one stamped
// 960 is shown. The test itself is in OutputPicture, so the frames are still decoded.
int CHardwareDecoder::SetAimFrameTime(int type, uint32_t time, int offset) {
  aim_offset_ = offset;
  if (type == 2) {
    aim_mode_ = 1;
  } else if (type == 4) {
    aim_mode_ = 2;
  } else {
    return MP_E_SUPPORT;
  }
  aim_time_ = time;
  return MP_NOERROR;
}

// Takes lent_lock_ and handle_lock_ but not decode_lock_: DecodeFrame may hold that one while it
// waits for this very call to free a slot, and neither would then get on. With the handle already
// gone, only the lent_ entry is removed.
int CHardwareDecoder::ReturnSurface(void* buffer, int) {
  if (buffer == nullptr) return MP_E_PARAMETER;
  {
    std::lock_guard<std::mutex> l(lent_lock_);
    if (lent_.erase(buffer) != 0) lent_back_.notify_all();
  }
  std::lock_guard<std::mutex> h(handle_lock_);
  if (handle_ != nullptr) HWD_ReturnYUVDecodedFrame(handle_, static_cast<uint8_t*>(buffer));
  return MP_NOERROR;
}

// Values outside the list, such as 0, 1 or 3, mean normal speed; negative ones are slow motion, so
// -4 becomes 0.25. Only Choose reads the result, for decode type 0.
int CHardwareDecoder::SetPlaySpeed(int speed) {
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
    case -16:
      speed_ = 1.0f / 16;
      break;
    case -8:
      speed_ = 1.0f / 8;
      break;
    case -4:
      speed_ = 1.0f / 4;
      break;
    case -2:
      speed_ = 1.0f / 2;
      break;
    default:
      speed_ = 1.0f;
  }
  return MP_NOERROR;
}

// Takes no lock, so it gets through while a decode call is waiting: a non-zero value ends the wait
// loops, zero lets them wait again.
int CHardwareDecoder::StopFlag(int value) {
  stop_ = value;
  return MP_NOERROR;
}

int CHardwareDecoder::GetDataInDecode(int* flag) {
  if (flag == nullptr) return MP_E_PARAMETER;
  // A lost frame's report comes after the library let go of it: until the report is through,
  // what became of the frame is not known yet. Asked from inside the report (its callbacks), this
  // answers without the handle's lock, which the library's own locks may follow.
  if (reporting_ != 0) {
    *reinterpret_cast<uint8_t*>(flag) = 0;
    return MP_NOERROR;
  }
  std::lock_guard<std::mutex> h(handle_lock_);
  if (handle_ == nullptr) return MP_E_ORDER;
  // Stays 0 if the library call below fails, so the answer is then that data is still inside.
  uint8_t empty = 0;
  HWD_JudgeWhetherCacheIsEmpty(handle_, &empty);
  if (holding_) empty = 0;  // a picture held back still waits
  if (empty != 0) {
    // Nor before the report began (the frame's entry leaves inside it), nor once it began.
    std::lock_guard<std::mutex> l(info_lock_);
    if (!info_.empty()) empty = 0;
  }
  // A report may have begun since the first test and already taken its entry, which leaves info_
  // looking empty; hence the second look.
  if (reporting_ != 0) empty = 0;
  *reinterpret_cast<uint8_t*>(flag) = empty;
  return MP_NOERROR;
}

// Accepted for decode type 1 only. An interval of n lets one candidate frame in n + 1 through, and
// the zeroed counter makes the next candidate the first of them.
int CHardwareDecoder::SetIFrameDecInterval(uint32_t interval) {
  if (decode_type_ != 1) return MP_E_ORDER;
  if (interval > 64) return MP_E_PARAMETER;
  key_interval_ = interval;
  key_counter_ = 0;
  return MP_NOERROR;
}

int CHardwareDecoder::GetCodeInfor(_MP_FRAME_INFO_* info) {
  if (info == nullptr) return MP_E_PARAMETER;
  // Only the codec is filled in; the other fields keep what the caller put there.
  info->nKind = codec_;
  return MP_NOERROR;
}

int CHardwareDecoder::SetBufferValue(uint32_t value) {
  // Read by Initialise, so a running decoder keeps its pool until the next initialisation; in back
  // play the value is not used.
  buffer_value_ = value;
  return MP_NOERROR;
}

int CHardwareDecoder::SwitchSoftOn() {
  // Only leaves a request: the switch is made by the next Prepare or at the end of PushRemainData,
  // on the thread that decodes.
  switch_soft_ = 1;
  return MP_NOERROR;
}

// The argument is not looked at. need_init_ makes the next frame set the decoder up again with the
// larger back play pool, and that fresh decoder needs a key frame first.
int CHardwareDecoder::DoBackPlay(int) {
  back_play_ = 1;
  need_init_ = 1;
  wait_key_ = 1;
  return MP_NOERROR;
}

int CHardwareDecoder::NotifyUseBacSample(int value) {
  back_play_ = value;
  return 1;
}

int CHardwareDecoder::SwitchToWriteData(int flag, int value) {
  dump_flag_ = flag;
  dump_value_ = value;
  return MP_NOERROR;
}

int CHardwareDecoder::SetResetHardDecodeFlag(bool flag) {
  // Read by OnError when a frame is lost: true resumes at the next key frame, false moves the
  // stream to software.
  reset_on_error_ = flag;
  return MP_NOERROR;
}

int CHardwareDecoder::SetMaxHDSize(int width, int height) {
  max_w_ = width;
  max_h_ = height;
  return MP_NOERROR;
}

int CHardwareDecoder::SetHardwareDecoder() {
  // The display back end keeps no texture observer: nothing to register.
  return owner_ == nullptr ? MP_E_ORDER : MP_NOERROR;
}

// Reaches the library only through the settings that the next Initialise passes.
void CHardwareDecoder::OnHDTextureIDChange(uint32_t id) { texture_id_ = id; }

// ---- decoding ---------------------------------------------------------------

int CHardwareDecoder::CheckPara(VIDEO_DEC_PARA* p, bool sync) {
  // Runs before Preprocess, so the coded and display sizes in the members still describe the
  // previous frame and d still holds the size as given.
  const VIDEO_DIS& d = p->stDisplay;
  if (p->nFrameType < kKeyFrame || p->nFrameType > 0x1023 || d.nWidth < 96 || d.nHeight < 64 ||
      d.nWidth > 16384 || d.nHeight > 16384) {
    return MP_E_PARAMETER;
  }
  const bool h264 = codec_ != kCodecH265;
  // H.264 codes whole macroblocks of 16 rows: a height of 1080 becomes 1095 / 16 * 16 = 1088,
  // while 1088 stays as it is.
  const uint32_t coded_h = h264 ? (d.nHeight + 15) / 16 * 16 : d.nHeight;
  uint32_t dw = d.nWidth, dh = coded_h;
  if (p->bRegion != 0) {
    // H.264 crop amounts count in pairs of samples here: 4 at the bottom of 1088 rows removes 8
    // and leaves 1080. H.265 amounts are taken as they are.
    const uint32_t k = h264 ? 2 : 1;
    const uint64_t cw = uint64_t{k} * (uint64_t{p->nRegion[0]} + p->nRegion[1]);
    const uint64_t ch = uint64_t{k} * (uint64_t{p->nRegion[2]} + p->nRegion[3]);
    // At least one column and one row must remain, or the subtractions here and in Preprocess
    // would wrap. The 64-bit sums keep large amounts from passing by overflow.
    if (cw >= dw || ch >= dh) return MP_E_PARAMETER;
    dw -= static_cast<uint32_t>(cw);
    dh -= static_cast<uint32_t>(ch);
  }
  if (d.nWidth == coded_w_ && d.nHeight == coded_h_ && dw == display_w_ && dh == display_h_) {
    return MP_NOERROR;
  }
  // Zero sizes mean that no frame has been accepted since the last InitState, so there is no
  // change to announce and nothing to flush.
  if (coded_w_ != 0 && coded_h_ != 0) {
    if (announced_ == 0 && !sync) {
      // A new size is turned back once, to let the caller know; the flag lets the next attempt
      // through, and Prepare clears it when it makes a new handle. Positioning skips this step.
      announced_ = 1;
      return MP_E_SIZE_CHANGED;
    }
    // The pictures of the old size still inside go out first: none of them is lost.
    if (!sync) Flush();
    if (owner_ != nullptr) {
      VIDEO_DIS reset = {};
      reset.nDataKind = QV_DATA_RESET;
      owner_->DoOutput(stream_, nullptr, 0, &reset);
      ForgetLent();
    }
  }
  Log(port_, "Zozorudiv HWD change Resolution w:", coded_w_, " h:", coded_h_, " to w:", d.nWidth,
      " h:", d.nHeight, " disPlayW:", dw, " disPlayH:", dh);
  {
    std::lock_guard<std::recursive_mutex> l(decode_lock_);
    Hold(nullptr);
    unconfirmed_ = nullptr;
    if (handle_ != nullptr) {
      Log(port_, "Zozorudiv HWD TriggerResolution HWD_DestroyHandle");
      std::lock_guard<std::mutex> h(handle_lock_);
      HWD_DestroyHandle(handle_);
      handle_ = nullptr;
    }
    ClearInfo();
    // Prepare sees the null handle and this flag and builds a decoder of the new size for the same
    // frame.
    need_init_ = 1;
    wait_key_ = 1;
  }
  return MP_NOERROR;
}

// Works on the caller's block in place: the height is rounded, then the crop is taken off, so
// everything after this sees the display size. The coded size must be stored between the two
// steps. Relies on CheckPara having refused crops larger than the picture.
void CHardwareDecoder::Preprocess(VIDEO_DEC_PARA* p) {
  VIDEO_DIS& d = p->stDisplay;
  layered_ = (d.nFlags & 4) != 0 ? 1 : 0;
  const bool h264 = codec_ != kCodecH265;
  if (h264) d.nHeight = (d.nHeight + 15) / 16 * 16;
  coded_w_ = d.nWidth;
  coded_h_ = d.nHeight;
  if (p->bRegion != 0) {
    const uint32_t k = h264 ? 2 : 1;
    d.nWidth -= k * (p->nRegion[0] + p->nRegion[1]);
    d.nHeight -= k * (p->nRegion[2] + p->nRegion[3]);
  }
  cur_type_ = static_cast<int>(p->nFrameType);
  display_w_ = d.nWidth;
  display_h_ = d.nHeight;
  last_ = *p;
  last_.stDisplay.nDataKind = QV_DATA_NV12;
  // Stamp 2 with number 7 is stored as 0x0000000200000007; OnError splits it again with a shift
  // and a cast.
  last_stamp_number_ = uint64_t{last_.stDisplay.nTimeStamp} << 32 | last_.stDisplay.nFrameNum;
}

int CHardwareDecoder::Initialise() {
  if (handle_ == nullptr) return MP_E_ORDER;
  HWD_ResetDecoder(handle_);
  // The reset dropped whatever was inside, so no picture will come for these entries any more.
  ClearInfo();
  uint32_t capacity = buffer_value_;
  // Back play chooses the slot count from width x height x 3, fewer slots for larger pictures:
  // 1920x1080 gives 6220800 and 30 slots, 1280x720 gives 2764800 and 105, 352x288 gives 304128 and
  // 405.
  if (back_play_ != 0) {
    const uint64_t s = uint64_t{display_w_} * display_h_ * 3;
    capacity = s >= 3686400 ? 30 : s < 304130 ? 405 : 105;
  }
  HWDVideoDecodeSettings settings{codec_ == kCodecH265 ? HWD_CODEC_H265 : HWD_CODEC_H264,
                                  HWD_RAW_NV12,
                                  display_w_,
                                  display_h_,
                                  capacity,
                                  texture_id_};
  if (HWD_InitDecoder(handle_, &settings) != 0) {
    Report(0, 0, 3);
    // The next Prepare makes the switch. DecodeFrame also sees the flag for the current frame and
    // does not note it as given up, since software will decode it.
    switch_soft_ = 1;
    return MP_E_DECODE;
  }
  // Registered before the first frame is submitted, so no frame can be lost without a report
  // reaching OnError.
  HWD_RegisterDecodeErrorCallback(handle_, OnError, this);
  need_init_ = 0;
  return MP_NOERROR;
}

// The wait for a key frame ends only when a key frame is really chosen. One that Choose leaves out
// keeps the wait on, because the frames after it would lack their reference.
bool CHardwareDecoder::Decide(const VIDEO_DEC_PARA& p) {
  const bool key = p.nFrameType == kKeyFrame;
  if (wait_key_ != 0 && !key) return false;
  const bool go = Choose(p, key);
  if (go && key) wait_key_ = 0;
  return go;
}

bool CHardwareDecoder::Choose(const VIDEO_DEC_PARA& p, bool key) {
  const VIDEO_DIS& d = p.stDisplay;
  switch (decode_type_) {
    case 0: {
      if (key) return true;
      // The limit is 1920 x 1080 = 2073600 itself, so a picture of that size already falls under
      // the speed rules below.
      if (uint64_t{d.nWidth} * d.nHeight < 2073600) return true;
      const float rate = d.fFrameRate;
      // At speed 8 a large stream decodes only key frames at 25 frames per second, and at 15
      // through the next test; at 10 it decodes all of them. Speed 4 passes both tests.
      if (speed_ > 4 && rate >= 20) return false;
      if (speed_ > 7 && rate > 10 && rate < 20) return false;
      return true;
    }
    case 1: {
      const bool refresh = layered_ != 0 && d.nFrameType == 3;
      if (!key && !refresh) return false;
      if (key_interval_ == 0) return true;
      // With an interval of 2 the counter goes 0, 1, 2, 3: the candidate at 0 is decoded, those at
      // 1 and 2 are not, and at 3 the remainder is 0 again, so one in three is decoded.
      if (key_counter_ % (key_interval_ + 1) == 0) {
        key_counter_ = 1;
        return true;
      }
      ++key_counter_;
      return false;
    }
    case 2:
      return false;
    default:
      // Types 3 to 6 decode every frame at any speed.
      return true;
  }
}

void CHardwareDecoder::SwitchToSoft() {
  Log(port_, "Zozorudiv HardwareDecoder SwitchToSoftDecodeEngine");
  // Set before the module is told and not cleared again in this class: from here on OutputPicture
  // returns pictures unseen, so none is shown by both decoders.
  asked_soft_ = true;
  if (owner_ != nullptr) DecoderSwitchEngine(owner_, 0);
}

// The module takes the kind first: c is 0 for a lost frame, with its time stamp and number in a
// and b, and 3 for a failed initialisation.
void CHardwareDecoder::Report(uint32_t a, uint32_t b, uint32_t c) {
  if (owner_ != nullptr) DecoderReport(owner_, stream_, c, a, b, 0);
}

// What both decode forms do before the frame is chosen: a pending switch,
// a pending flush, the size check, preprocessing, B frames, the handle and
// its initialisation.
int CHardwareDecoder::Prepare(VIDEO_DEC_PARA* p, bool sync) {
  if (switch_soft_ != 0) {
    SwitchToSoft();
    // Cleared only after SwitchToSoft has set asked_soft_, so DecodeFrame finds one of the two set
    // and leaves this frame to software.
    switch_soft_ = 0;
    Log(port_, "Zozorudiv decode type change to soft");
    return MP_E_SUPPORT;
  }
  // Set by OnError when a picture found no slot; handing on the finished pictures makes room
  // before more is submitted.
  if (flush_ != 0) {
    PushRemainData();
    flush_ = 0;
  }
  if (const int r = CheckPara(p, sync); r != MP_NOERROR) return r;
  Preprocess(p);
  // A picture held back is left where it is: DecodeFrame does not confirm it for a B frame, and
  // software shows it in its proper place.
  if (p->nFrameType == kBFrame) {
    SwitchToSoft();
    return MP_E_SUPPORT;
  }
  if (handle_ == nullptr) {
    if (HWD_CreateHandle(&handle_, port_) != 0) return MP_E_ALLOC;
    announced_ = 0;
  }
  if (need_init_ != 0) return Initialise();
  return MP_NOERROR;
}

// Submission and output are loosely coupled: the picture sent out during a call often belongs to
// an earlier frame. MP_NOERROR also covers a frame left out by Decide or dropped because of a
// stop. The parameter block is changed in place by Preprocess.
int CHardwareDecoder::DecodeFrame(uint8_t* data, uint32_t length, void* para) {
  if (data == nullptr || length == 0 || para == nullptr) return MP_E_PARAMETER;
  auto* p = static_cast<VIDEO_DEC_PARA*>(para);
  int result = MP_NOERROR;
  {
    std::lock_guard<std::recursive_mutex> l(decode_lock_);
    // Connected once; InitState clears the flag, so the first frame after a close connects again.
    if (pin_connected_ == 0 && owner_ != nullptr) {
      _PIN_PROP_ prop = 3;
      owner_->ConnectPin(0, &prop);
      pin_connected_ = 1;
    }
    // A key frame opens a group, as it does for the decoder module's input pin.
    if (p->nFrameType == kKeyFrame) {
      ++group_;
      frame_index_ = 0;
      const qv::hwd::PictureOrder order =
          qv::hwd::SequencePictureOrder(codec_ == kCodecH265, data, length);
      // A key frame that does not tell the order leaves the earlier answer in force.
      if (order != qv::hwd::PictureOrder::kUnknown) {
        may_reorder_ = order == qv::hwd::PictureOrder::kMayReorder;
      }
    }
    // The module counts the frames it keeps the same way.
    const uint32_t index = frame_index_++;
    // Must come before Prepare, which may destroy the handle at a size change, and with it the
    // slot of the held picture.
    if (p->nFrameType != kBFrame) Confirm();
    if (const int r = Prepare(p, false); r != MP_NOERROR) {
      // A frame that goes to software is given to it again; any other is not decoded.
      if (switch_soft_ == 0 && !asked_soft_) NoteFrame(group_, index, false);
      return r;
    }
    if (!Decide(*p)) {
      NoteFrame(group_, index, false);
      return MP_NOERROR;
    }

    // Copied after Prepare, so the block carries the display size. The entry in info_ keeps it
    // alive while the library holds its bare address.
    auto info = std::shared_ptr<VIDEO_DEC_PARA>(new (std::nothrow) VIDEO_DEC_PARA(*p));
    if (info == nullptr) return MP_E_ALLOC;
    HWDEncodedVideoFrame frame{data,
                               length,
                               p->stDisplay.nWidth,
                               p->stDisplay.nHeight,
                               p->stDisplay.nRawTimeStamp,
                               info.get(),
                               p->nFrameType};
    {
      // Inside before the submission: its report may come at once.
      std::lock_guard<std::mutex> il(info_lock_);
      info_[info.get()] = {info, group_, index};
    }
    // Where this call waits for its own picture nothing is held back (no B frame comes there),
    // nor where the stream keeps its pictures in decode order.
    const bool hold =
        may_reorder_ && back_play_ == 0 && decode_type_ != 1 && p->stDisplay.fFrameRate > 1.0f;
    for (;;) {
      const uint32_t r = HWD_DecodeFrame(handle_, &frame);
      if (r == HWD_OK) {
        // Only an accepted frame can have a picture to hold; FetchAndOutput recognises that
        // picture by this pointer.
        unconfirmed_ = hold ? info.get() : nullptr;
        break;
      }
      if (r == HWD_ERR_NO_SLOT || r == 0x8000000D) {
        if (stop_ != 0) {
          // The frame never went in, so no picture or report would remove its entry. The call
          // still returns MP_NOERROR.
          RemoveInfo(info.get());
          break;
        }
        // Taking finished pictures out is what frees the slots this submission is waiting for.
        FetchAndOutput();
        SleepMs(5);
        continue;
      }
      // Here the display has the slots, so waiting is what helps: ReturnSurface runs on another
      // thread and gives them back during the sleep.
      if (r == HWD_ERR_HELD) {
        if (stop_ != 0) {
          RemoveInfo(info.get());
          break;
        }
        if (back_play_ != 0) FetchAndOutput();
        SleepMs(5);
        continue;
      }
      RemoveInfo(info.get());
      if (r == HWD_ERR_CREATE || r == 0x8000000C) {
        SwitchToSoft();
      } else {
        if (r == HWD_ERR_DECODE) {
          Report(last_.stDisplay.nTimeStamp, last_.stDisplay.nFrameNum, 0);
          // Later frames would refer to the refused one, so decoding resumes at a key frame.
          wait_key_ = 1;
        }
        NoteFrame(group_, index, false);
      }
      result = MP_E_DECODE;
      break;
    }
    // With such sparse frames the next call may be a long way off, so this one waits for its own
    // picture instead of leaving it inside.
    if ((p->stDisplay.fFrameRate <= 1.0f || decode_type_ == 1) && back_play_ == 0 &&
        result == MP_NOERROR) {
      while (stop_ == 0 && !FetchAndOutput()) {
        uint8_t empty = 0;
        // A frame that was lost gives no picture; an empty cache ends the wait in that case.
        if (HWD_JudgeWhetherCacheIsEmpty(handle_, &empty) != 0 || empty != 0) break;
        SleepMs(2);
      }
    }
  }
  FetchAndOutput();
  return result;
}

// Unlike FetchAndOutput this keeps asking while frames are still in flight. decode_lock_ is
// recursive because DecodeFrame already holds it when a size change leads here.
void CHardwareDecoder::Flush() {
  std::lock_guard<std::recursive_mutex> l(decode_lock_);
  if (handle_ == nullptr) return;
  Confirm();
  // Every frame inside ends in one report; the deadline only guards against a platform that
  // never answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (stop_ == 0 && std::chrono::steady_clock::now() < deadline) {
    std::shared_ptr<HWDDecodedVideoFrame> picture;
    const uint32_t r = HWD_FetchDecodedFrame(handle_, &picture);
    if (r == HWD_OK) {
      OutputPicture(picture);
    } else if (r == HWD_ERR_IN_DECODE || r == HWD_ERR_HELD) {
      SleepMs(1);
    } else {
      break;
    }
  }
}

void CHardwareDecoder::Confirm() {
  // Cleared even when nothing is held: the last frame's picture may still be inside the decoder,
  // and it then goes straight out when fetched.
  unconfirmed_ = nullptr;
  if (held_ == nullptr) return;
  std::shared_ptr<HWDDecodedVideoFrame> picture = held_;
  Hold(nullptr);
  OutputPicture(picture);
}

// True means a picture was taken from the library, even if it was held back or returned unseen;
// false means none was ready or there is no handle.
bool CHardwareDecoder::FetchAndOutput() {
  // A held picture of an earlier frame goes out before a newer one is fetched, which keeps the
  // display order.
  if (held_ != nullptr && held_->user != unconfirmed_) Confirm();
  std::shared_ptr<HWDDecodedVideoFrame> picture;
  if (handle_ == nullptr || HWD_FetchDecodedFrame(handle_, &picture) != 0) return false;
  // After frame 2 is submitted, picture 1 passes but picture 2 is kept in held_; if frame 3 is no
  // B frame, Confirm sends picture 2 on.
  if (picture != nullptr && unconfirmed_ != nullptr && picture->user == unconfirmed_) {
    Hold(std::move(picture));
    return true;
  }
  OutputPicture(picture);
  return true;
}

// Once the picture has proved usable, each way out either gives its slot back to the library or
// hands it to the display; a slot forgotten here would shrink the pool.
void CHardwareDecoder::OutputPicture(const std::shared_ptr<HWDDecodedVideoFrame>& pic) {
  if (pic == nullptr || pic->data == nullptr || pic->length == 0 || pic->user == nullptr ||
      handle_ == nullptr || owner_ == nullptr) {
    return;
  }
  void* user = pic->user;
  // The entry leaves with the picture: taken once here, whatever way the picture goes.
  Inside inside;
  if (!TakeInfo(user, &inside) || inside.para == nullptr) {  // reset away
    HWD_ReturnDecodedFrame(handle_, pic);
    return;
  }
  if (switch_soft_ != 0 || asked_soft_) {
    // Software takes over (a lost frame was reported): it gives this picture again after the
    // lost frame's, so that every picture is shown once and in order.
    HWD_ReturnDecodedFrame(handle_, pic);
    return;
  }
  VIDEO_DEC_PARA* const para = inside.para.get();
  VIDEO_DIS& d = para->stDisplay;
  d.bKeyFrame = para->nFrameType == kKeyFrame || (layered_ != 0 && d.nFrameType == 3) ? 1 : 0;
  d.nDataKind = QV_DATA_NV12;
  d.nWidth = pic->width;
  d.nHeight = pic->height;
  QV_DIS_BUFFER_WIDTH(d) = pic->width;
  QV_DIS_BUFFER_HEIGHT(d) = pic->height;
  if ((aim_mode_ == 1 && d.nTimeStamp < aim_time_ + aim_offset_) ||
      (aim_mode_ == 2 && d.nTimeStamp > aim_time_ + aim_offset_)) {
    // Decoded and left out on purpose, as software would.
    NoteFrame(inside.group, inside.index, true);
    HWD_ReturnDecodedFrame(handle_, pic);
    return;
  }
  {
    // Counted before it goes: the display may give it back at once, inside the call.
    std::lock_guard<std::mutex> l(lent_lock_);
    lent_.insert(pic->data);
  }
  int r = owner_->DoOutput(stream_, pic->data, pic->length, &d);
  // The display's queue is full: the decoding thread waits here until there is room, and only
  // stop_ breaks that off.
  while (r == MP_E_BUF_FULL && stop_ == 0) {
    SleepMs(5);
    r = owner_->DoOutput(stream_, pic->data, pic->length, &d);
  }
  if (r == MP_NOERROR) {
    Callback(pic, *para);
    NoteFrame(inside.group, inside.index, true);
  } else {
    // Goes through ReturnSurface, not straight to the library, so that the lent_ entry made above
    // disappears together with the slot.
    ReturnSurface(pic->data, 0);
  }
}

// Copies the cropped part of the picture into post_. Called from Callback with the callback mutex
// held, which guards that shared buffer.
int CHardwareDecoder::PostProcess(const HWDDecodedVideoFrame& pic, const VIDEO_DEC_PARA& p) {
  const VIDEO_DIS& d = p.stDisplay;
  // Deinterlacing takes planar pictures: an NV12 one goes to the callback as it is.
  if (QV_DIS_DEINTERLACE(d) == 1 || QV_DIS_DEINTERLACE(d) == 2) return MP_E_SUPPORT;
  const uint32_t w = pic.width, h = pic.height;
  const uint32_t top = QV_DIS_CROP_TOP(d), bottom = QV_DIS_CROP_BOTTOM(d);
  const uint32_t left = QV_DIS_CROP_LEFT(d), right = QV_DIS_CROP_RIGHT(d);
  // Checked before the subtraction below, which would wrap if the crop took the whole width or
  // height.
  if (uint64_t{left} + right >= w || uint64_t{top} + bottom >= h) return MP_E_PARAMETER;
  // NV12 chroma covers two columns and two rows, so the result is rounded down to even: 1920
  // columns less 3 on the left is 1917, which becomes 1916.
  const uint32_t ow = (w - left - right) & ~1u, oh = (h - top - bottom) & ~1u;
  const uint64_t need = uint64_t{ow} * oh * 3 / 2;
  // The buffer only grows; a smaller crop reuses it. For 1280x720 the need is 1382400 bytes.
  if (post_size_ < need) {
    ZQ_Aligned_Free(post_);
    post_ = static_cast<uint8_t*>(ZQ_Aligned_Malloc(need, 64));
    post_size_ = post_ != nullptr ? static_cast<uint32_t>(need) : 0;
    if (post_ == nullptr) return MP_E_ALLOC;
  }
  // NV12: the luma rows, then the interleaved chroma rows at half height.
  for (uint32_t y = 0; y < oh; ++y) {
    memcpy(post_ + uint64_t{y} * ow, pic.data + uint64_t{top + y} * w + left, ow);
  }
  // Rows are w bytes long without padding, so the chroma plane starts right after w x h luma
  // bytes.
  const uint8_t* uv = pic.data + uint64_t{w} * h;
  uint8_t* out_uv = post_ + uint64_t{ow} * oh;
  for (uint32_t y = 0; y < oh / 2; ++y) {
    // The start column is made even so that a row begins with the first byte of a chroma pair: a
    // left crop of 3 copies from byte 2.
    memcpy(out_uv + uint64_t{y} * ow, uv + uint64_t{top / 2 + y} * w + (left & ~1u), ow);
  }
  post_w_ = ow;
  post_h_ = oh;
  return MP_NOERROR;
}

void CHardwareDecoder::Callback(const std::shared_ptr<HWDDecodedVideoFrame>& pic,
                                const VIDEO_DEC_PARA& p) {
  // Held through the host's function, so registration waits for a call in progress to end.
  CMPLock l(MPDecodeCBMutex(port_));
  if (decode_cb_ == nullptr) return;
  const VIDEO_DIS& d = p.stDisplay;
  _MP_FRAME_INFO_ info = {};
  info.nKind = QV_DATA_NV12;
  info.bKeyFrame = d.bKeyFrame;
  const bool need = QV_DIS_DEINTERLACE(d) == 1 || QV_DIS_DEINTERLACE(d) == 2 ||
                    QV_DIS_CROP_TOP(d) != 0 || QV_DIS_CROP_BOTTOM(d) != 0 ||
                    QV_DIS_CROP_LEFT(d) != 0 || QV_DIS_CROP_RIGHT(d) != 0;
  // If the crop cannot be made, or deinterlacing is asked for, the host gets the whole picture. A
  // cropped one lies in post_, which the next cropped picture overwrites, so a host that wants to
  // keep it must copy it.
  if (need && PostProcess(*pic, p) == MP_NOERROR) {
    info.pData = post_;
    info.nWidth = post_w_;
    info.nHeight = post_h_;
    info.nDataLength = post_w_ * post_h_ * 3 / 2;
  } else {
    info.pData = pic->data;
    info.nWidth = pic->width;
    info.nHeight = pic->height;
    info.nDataLength = pic->length;
  }
  info.nFrameNum = d.nFrameNum;
  info.nAbsFrameNum = d.nAbsFrameNum;
  info.nTimeStamp = d.nTimeStamp;
  info.nAbsTimeStamp = d.nAbsTimeStamp;
  info.nFrameInterval = p.nFrameInterval;
  info.stSysTime = d.stSysTime;
  info.fFrameRate = d.fFrameRate;
  decode_cb_(DecoderPlayHandle(owner_), &info, decode_user_, stream_);
}

int CHardwareDecoder::PushRemainData() {
  std::lock_guard<std::recursive_mutex> l(decode_lock_);
  if (handle_ == nullptr) return MP_E_ORDER;
  // No further frame is awaited here to show whether the held picture may go, so it goes now.
  Confirm();
  while (stop_ == 0 && FetchAndOutput()) SleepMs(5);
  // Back play wants the rest of the pictures too: HWD_ERR_IN_DECODE means trying again, while
  // another error, such as nothing left inside, ends the loop.
  while (back_play_ != 0 && stop_ == 0) {
    std::shared_ptr<HWDDecodedVideoFrame> picture;
    const uint32_t r = HWD_FetchDecodedFrame(handle_, &picture);
    if (r == 0) {
      OutputPicture(picture);
    } else if (r != HWD_ERR_IN_DECODE) {
      break;
    }
    SleepMs(1);
  }
  // No further frame may come to reach Prepare, so a pending switch is made here.
  if (switch_soft_ != 0) {
    SwitchToSoft();
    switch_soft_ = 0;
  }
  return MP_NOERROR;
}

int CHardwareDecoder::DecodeFrame(_MP_DATA_* in, _MP_DATA_* out) {
  // Frame-by-frame positioning: one frame in, its picture out, on the caller's thread.
  if (in == nullptr || out == nullptr || in->pData == nullptr || in->nLength == 0 ||
      in->pExtra == nullptr) {
    return MP_E_PARAMETER;
  }
  VIDEO_DEC_PARA p;
  // Works on a copy, so the caller's parameters stay unchanged, unlike in the other form.
  memcpy(&p, in->pExtra, sizeof p);
  std::lock_guard<std::recursive_mutex> l(decode_lock_);
  Confirm();
  // With sync set, a new size is neither announced nor flushed; the decoder is rebuilt straight
  // away.
  if (const int r = Prepare(&p, true); r != MP_NOERROR) return r;
  if (!Decide(p)) return MP_NOERROR;
  // Gives out the address inside the library's slot without copying the pixels. The entry is read
  // before it is removed.
  auto take = [&](const std::shared_ptr<HWDDecodedVideoFrame>& pic) {
    out->pData = pic->data;
    out->nLength = pic->length;
    if (std::shared_ptr<VIDEO_DEC_PARA> info = FindInfo(pic->user); info != nullptr) {
      info->stDisplay.nDataKind = QV_DATA_NV12;
      if (out->pExtra != nullptr) memcpy(out->pExtra, &info->stDisplay, sizeof(VIDEO_DIS));
    }
    RemoveInfo(pic->user);
  };
  auto info = std::shared_ptr<VIDEO_DEC_PARA>(new (std::nothrow) VIDEO_DEC_PARA(p));
  if (info == nullptr) return MP_E_ALLOC;
  HWDEncodedVideoFrame frame{
      in->pData,  in->nLength, p.stDisplay.nWidth, p.stDisplay.nHeight, p.stDisplay.nRawTimeStamp,
      info.get(), p.nFrameType};
  {
    std::lock_guard<std::mutex> il(info_lock_);
    // kNoIndex keeps this frame out of the module's count, so NoteFrame ignores it whatever
    // happens to it.
    info_[info.get()] = {info, group_, kNoIndex};
  }
  for (;;) {
    const uint32_t r = HWD_DecodeFrame(handle_, &frame);
    if (r == HWD_ERR_NO_SLOT || r == 0x8000000D) {
      if (stop_ != 0) {
        RemoveInfo(info.get());
        break;
      }
      std::shared_ptr<HWDDecodedVideoFrame> pic;
      if (HWD_FetchDecodedFrame(handle_, &pic) == 0) {
        RemoveInfo(info.get());  // this frame was not submitted
        take(pic);
        return MP_NOERROR;
      }
      SleepMs(5);
      continue;
    }
    if (r != HWD_OK) {
      RemoveInfo(info.get());
      if (r == HWD_ERR_CREATE || r == 0x8000000C) {
        SwitchToSoft();
      } else if (r == HWD_ERR_DECODE) {
        wait_key_ = 1;
      }
      return MP_E_DECODE;
    }
    for (;;) {
      std::shared_ptr<HWDDecodedVideoFrame> pic;
      const uint32_t f = HWD_FetchDecodedFrame(handle_, &pic);
      if (f == HWD_OK) {
        take(pic);
        SleepMs(5);
        break;
      }
      // Only frames in flight or held slots are worth waiting for. If the frame was lost, the
      // library has nothing left, the loop ends and out gets no picture.
      if ((f != HWD_ERR_IN_DECODE && f != HWD_ERR_HELD) || stop_ != 0) break;
      std::this_thread::yield();
    }
    break;
  }
  // Prepare has just stored this same frame in last_, so the caller gets its stamps and size even
  // when no picture came.
  if (out->pExtra != nullptr) memcpy(out->pExtra, &last_.stDisplay, sizeof(VIDEO_DIS));
  return MP_NOERROR;
}

// Runs on the platform decoder's thread and takes neither decode_lock_ nor handle_lock_, since a
// decode call may hold the first while it waits for the decoder. It passes its decisions on
// through atomic flags.
void CHardwareDecoder::OnError(HWDDecodeErrorInfo* info, void* user) {
  auto* self = static_cast<CHardwareDecoder*>(user);
  if (info == nullptr || self == nullptr) return;
  ++self->reporting_;
  // Counts down on whichever way the function is left, so GetDataInDecode does not go on reporting
  // data inside.
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{self->reporting_};
  // The report names the frame that was lost; by now later frames may have been submitted.
  Inside lost;
  const bool found = self->TakeInfo(info->user, &lost) && lost.para != nullptr;
  if (info->code == HWD_ERR_DECODE) {
    Log(self->port_, "Zozorudiv HardwareDecoder ProcessDecodeError ZQ_HWD_RESULT_ERROR_DECODE");
    if (found) {
      self->Report(lost.para->stDisplay.nTimeStamp, lost.para->stDisplay.nFrameNum, 0);
    } else {
      // The entry is already gone, for example after a reset, so the report names the last frame
      // accepted instead.
      const uint64_t last = self->last_stamp_number_;
      self->Report(static_cast<uint32_t>(last >> 32), static_cast<uint32_t>(last), 0);
    }
    if (self->reset_on_error_) {
      // Decoding goes on from the next key frame: the frame is given up.
      if (found) self->NoteFrame(lost.group, lost.index, false);
      self->need_init_ = 1;
      self->wait_key_ = 1;
    } else {
      // Ends the wait loops of a decode call in progress, so the next Prepare is reached soon and
      // makes the switch. The lost frame is not noted here, because software decodes it again.
      self->stop_ = 1;
      self->switch_soft_ = 1;
    }
  } else {
    // The picture went back to the library unseen and never comes: the frame is given up here,
    // or the module would keep its group and every later one waiting for a word on it.
    if (found) self->NoteFrame(lost.group, lost.index, false);
    if (info->code == HWD_ERR_NO_SLOT) self->flush_ = 1;
  }
}

// Returns at once when one picture or none is out; otherwise each ReturnSurface wakes it to count
// again. The wait gives up lent_lock_, so the display can return pictures meanwhile.
bool CHardwareDecoder::AwaitHandBack(int limit_ms) {
  std::unique_lock<std::mutex> l(lent_lock_);
  return lent_back_.wait_for(l, std::chrono::milliseconds(limit_ms),
                             [&] { return lent_.size() <= 1; });
}

// A buffer returned after this finds no entry in lent_, but ReturnSurface still passes it to the
// library if there is a handle.
void CHardwareDecoder::ForgetLent() {
  std::lock_guard<std::mutex> l(lent_lock_);
  lent_.clear();
}

size_t CHardwareDecoder::LentPictures() {
  std::lock_guard<std::mutex> l(lent_lock_);
  return lent_.size();
}

namespace {
IDecoder* MakeHardwareDecoder(CDecoder* module, int stream, uint32_t codec, int port) {
  // A failed allocation gives null instead of an exception.
  return new (std::nothrow) CHardwareDecoder(module, stream, codec, port);
}

// A display showing at the frame rate gives its few queued pictures back well within this; a
// paused one never does, and its queue is let go as before.
constexpr int kHandBackLimitMs = 3000;

void HandBack(IDecoder* proxy) {
  // For another kind of decoder, or for null, the cast gives null and nothing is waited for.
  if (auto* hw = dynamic_cast<CHardwareDecoder*>(proxy); hw != nullptr) {
    hw->AwaitHandBack(kHandBackLimitMs);
  }
}
}  // namespace

void InstallHardwareDecoder() {
  SetHardwareDecoderFactory(MakeHardwareDecoder);
  SetHardwareHandBack(HandBack);
}
