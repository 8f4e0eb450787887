// The video decode front over the software decode manager.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>

#include "media_vdecode_seam.h"
#include "swd_api.h"
#include "vudevu_log.h"
#include "vudevu_result.h"
#include "vudevu_vdecode.h"

namespace VudevU {
namespace {

constexpr uint32_t kFrameI = 0x1001;
constexpr uint32_t kFrameB = 0x1008;
constexpr uint32_t kLegacyTwoB = 0x1005;
constexpr uint32_t kMaxExtra = 2048;
// The manager's pool holds at most 64 pictures; a drain that has not ended
// after that many pictures and a few more calls is stuck.
constexpr int kDrainBound = 64 + 8;

bool VideoCodec(uint32_t codec) { return (codec >= 1 && codec <= 6) || codec == 0x100; }
// Rounds up to a multiple of 16: 1080 becomes 1088, and 1088 stays.
uint32_t Align16(uint32_t v) { return (v + 15) & ~15u; }

void SleepMs(int ms) {
  // Keep ms below 1000: a larger value makes the nanoseconds invalid, the call fails each time and
  // the loop does not end. Passing ts as the remainder as well lets an interrupted sleep go on for
  // the time left.
  timespec ts{0, ms * 1000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}

// Several manager codes fall together here (2, 3 and SWD_E_STREAM all give MX_E_INPUT), so the
// decode loops test the raw code before any mapping.
int MapManagerResult(int32_t r) {
  switch (r) {
    case 0:
      return MX_OK;
    case 1:
    case SWD_E_STATE:
      return MX_E_OUTPUT;
    case 2:
    case 3:
    case SWD_E_STREAM:
      return MX_E_INPUT;
    case 4:
      return MX_E_OVERFLOW;
    case SWD_E_PARAM:
      return MX_E_PARAMETER;
    case SWD_E_CREATE:
      return MX_E_MEMORY;
    case SWD_E_UNSUPPORTED:
      return MX_E_SUPPORT;
    case SWD_E_NO_PICTURE:
      return MX_E_NEEDMORE;
    default:
      return MX_E_FAIL;
  }
}

// The user pointer is the listener that was set when the manager was initialised; without a
// listener the error is dropped.
void SWDecodeErrorCallBack(tagSWDDecodeErrorInfor* info, void* user) {
  if (info == nullptr || user == nullptr) return;
  static_cast<CVDecodeListener*>(user)->OnDecErrorDetect(MapManagerResult(info->error_code));
}

// The per-frame record the manager copies into its picture.
struct SideInfo {
  uint32_t duration;
  uint32_t two;
  uint32_t mark;
  uint32_t frame_type;
  uint32_t time_stamp;
  uint32_t frame_number;
  uint32_t frame_number_ext;
  uint32_t counters[2];
  uint32_t sum;
  uint8_t rest[200];
};
// Ten 32-bit words and 200 bytes make 240. DecodeFrameAction passes this size along with the
// record and Output copies the same number of bytes back from a picture, so both depend on the
// layout.
static_assert(sizeof(SideInfo) == 240);

// SetConfig refuses, so CMediaVDecode deletes this decoder right after creating it and returns
// MX_E_SUPPORT; no packet gets as far as DecodeFrame here.
class CSDKDecode final : public IMVDecode {
 public:
  int SetConfig(_VDECODE_CONFIGPARA_*) override { return MX_E_SUPPORT; }
  int DecodeFrame(_PACKET_INFO_*, _VDECODE_OUTPUT_INFO_*) override { return MX_E_SUPPORT; }
  int ResetModule() override { return MX_E_SUPPORT; }
  int SetDecodeERC(unsigned) override { return 0; }
};

class CSWDecode final : public IMVDecode {
 public:
  ~CSWDecode() override {
    if (manager_ != nullptr) {
      // The picture on loan goes back through the manager, so this has to come before the handle
      // is destroyed.
      ReleaseHeld(nullptr);
      SWD_ReturnAllData(manager_);
      SWD_DestroyHandle(manager_);
    }
    free(buffer_);
  }

  int SetConfig(_VDECODE_CONFIGPARA_* c) override {
    if (c == nullptr) return MX_E_PARAMETER;
    if (c->nErrorConceal != conceal_) conceal_changed_ = 1;
    conceal_ = c->nErrorConceal;
    crop_ = c->nCropOutput;
    if (c->nThreadNum >= 9 || (c->nThreadNum >= 2 && c->pListener == nullptr))
      return MX_E_PARAMETER;
    threads_ = c->nThreadNum == 0 ? 1 : c->nThreadNum;
    listener_ = c->pListener;
    return MX_OK;
  }

  int DecodeFrame(_PACKET_INFO_* p, _VDECODE_OUTPUT_INFO_* out) override {
    if (p == nullptr) return MX_E_PARAMETER;
    ReleaseHeld(nullptr);  // the caller's record of the last call is done with
    // An empty packet asks for the pictures still inside the manager.
    if (p->nDataLen == 0) return GetBufferFrames(out);
    const _VPACKET_INFO_& v = p->stVideo;
    // With several threads, pictures of the old stream may still be waiting. They are drained
    // before the steps below replace the buffer and the stored size and codec that Output relies
    // on.
    if ((p->nCodec != codec_ || v.nVideoMark != mark_ || v.nWidth != width_ ||
         v.nHeight != height_) &&
        threads_ > 1 && manager_ != nullptr) {
      GetBufferFrames(out);
    }
    // The order matters: the allocation compares the packet with the size of the previous one,
    // which the update then overwrites. For codec 4 the allocation also writes the real size into
    // the packet for the update to read. The update runs even if the allocation failed, and the
    // allocation's error is reported first.
    int r = AdaptAllocateYUVBuffer(p);
    const int r2 = UpdateFrameInfoAndInitFlag(p);
    if (r != MX_OK) return r;
    if (r2 != MX_OK) return r2;
    if (reinit_ && v.nFrameType == kFrameI) {
      r = AdaptInitSWDecode(p);  // gives the new manager the stream head
      if (r != MX_OK) return r;
    } else if (manager_ != nullptr && v.nFrameType == kFrameI) {
      r = UpdateIFrameToSWD(p);
      if (r != MX_OK) return r;
    }
    if (!reset_pending_) {
      r = DecodeFrameAction(p, out);
      if (r != MX_OK) return r;
      if (!reset_pending_) return MX_OK;
    }
    // The reset takes all pictures back, so one lent out during this call must first be removed
    // from the caller's record; ResetModule does not know that record.
    ReleaseHeld(out);
    return ResetModule();
  }

  int ResetModule() override {
    reset_pending_ = 1;
    if (manager_ == nullptr) return MX_E_OUTPUT;
    ReleaseHeld(nullptr);
    SWD_ReturnAllData(manager_);
    return MapManagerResult(SWD_Reset(manager_));
  }

  int SetDecodeERC(unsigned level) override {
    if (level > 4) return MX_E_PARAMETER;
    if (level != conceal_) {
      conceal_ = level;
      conceal_changed_ = 1;
    }
    return MX_OK;
  }

  uint32_t buffer_capacity() const { return capacity_; }

 private:
  // Sizes the buffer that Output cuts pictures into. Its capacity also limits pictures lent out
  // uncopied, so it must fit the stream even when no cropping is asked for.
  int AdaptAllocateYUVBuffer(_PACKET_INFO_* p) {
    _VPACKET_INFO_& v = p->stVideo;
    // Codec 4 takes its size from the data itself, which needs a manager to parse it; the first
    // packet has none and goes through the general path below.
    if (p->nCodec == 4 && manager_ != nullptr) {
      tagSWDDecodeParam q{};
      q.frame_type = static_cast<int32_t>(v.nFrameType);
      q.data = p->pData;
      q.length = p->nDataLen;
      tagSWDVideoInfor info{};
      if (SWD_CheckSpecData(manager_, &q, &info) != SWD_OK) return MX_E_INPUT;
      v.nWidth = static_cast<uint16_t>(info.width);
      v.nHeight = static_cast<uint16_t>(info.height);
      // Compares luma areas, so on this path the buffer only grows. For 1920x1080 the area is 1920
      // * 1088 = 2088960 and the buffer 3133440 bytes.
      const uint64_t need = uint64_t{Align16(info.width)} * Align16(info.height);
      if (need > mjpeg_sized_) {
        free(buffer_);
        buffer_ = nullptr;
        capacity_ = 0;
        const uint64_t bytes = need * 3 / 2;
        // The 1 GiB limit also keeps the size within the 32-bit capacity_.
        if (bytes > 0x40000000 ||
            posix_memalign(reinterpret_cast<void**>(&buffer_), 64, bytes) != 0) {
          buffer_ = nullptr;
          return MX_E_MEMORY;
        }
        capacity_ = static_cast<uint32_t>(bytes);
        mjpeg_sized_ = need;
        reinit_ = 1;
      }
      return MX_OK;
    }
    const uint64_t area = uint64_t{Align16(v.nWidth)} * Align16(v.nHeight);
    // Stays set for the life of the decoder: one B frame of codec 0x100 moves all later
    // allocations to the larger size.
    if (p->nCodec == 0x100 && v.nFrameType == kFrameB) large_ = 1;
    const bool big = p->nCodec == 1 || large_;
    // The larger size is room for three pictures of 1.5 bytes per pixel. At 1280x720 that is
    // 4147200 bytes against 1382400.
    const uint64_t need = big ? area * 9 / 2 : area * 3 / 2;
    const bool b_or_legacy = v.nFrameType == kFrameB || p->nCodec == 1;
    // Drops the buffer when a B frame or codec 1 finds it below the three-picture size, or when
    // the packet names a new size. A width or height of zero does not count as a new size.
    if (buffer_ != nullptr &&
        ((capacity_ < area * 9 / 2 && b_or_legacy) ||
         (v.nWidth != 0 && v.nHeight != 0 && (v.nWidth != width_ || v.nHeight != height_)))) {
      free(buffer_);
      buffer_ = nullptr;
      capacity_ = 0;
    }
    if (buffer_ == nullptr) {
      if (need == 0 || need > 0x40000000 ||
          posix_memalign(reinterpret_cast<void**>(&buffer_), 64, need) != 0) {
        buffer_ = nullptr;
        return MX_E_MEMORY;
      }
      capacity_ = static_cast<uint32_t>(need);
      // A B frame cannot start a manager, so growing the buffer for one does not ask for a rebuild
      // by itself.
      if (v.nFrameType != kFrameB) reinit_ = 1;
    }
    return MX_OK;
  }

  // Checks the packet and records the stream it belongs to. A rejected packet leaves the stored
  // codec, mark and sizes alone, though it can still set reinit_ and change the lean state.
  int UpdateFrameInfoAndInitFlag(_PACKET_INFO_* p) {
    const _VPACKET_INFO_& v = p->stVideo;
    int result = MX_OK;
    if (p->nCodec != codec_ || v.nVideoMark != mark_) reinit_ = 1;
    if (v.nFrameType < 0x1001 || v.nFrameType > 0x1008) {
      result = MX_E_PARAMETER;
    } else if (p->nCodec != 4 && (v.nWidth < 96 || v.nHeight < 64)) {
      result = MX_E_PARAMETER;
    } else {
      uint16_t area[4];
      memcpy(area, v.stVideoArea, sizeof area);
      uint32_t dw = 0, dh = 0;
      // The area's width and height count only if both are non-zero and fit inside the coded size;
      // otherwise the fallbacks below choose.
      if (area[2] != 0 && area[3] != 0 && v.nWidth >= area[2] && v.nHeight >= area[3]) {
        dw = area[2];
        dh = area[3];
      }
      // For codec 6 a height of 1088 becomes 1080, 736 becomes 720 and 256 becomes 240, whether it
      // came from the area or, failing that, from the coded size.
      if (p->nCodec == 6) {
        if (dh == 256 || dh == 736) dh -= 16;
        if (dh == 1088) dh = 1080;
        if (dw == 0 || dh == 0) {
          dw = v.nWidth;
          dh = v.nHeight == 1088                        ? 1080
               : (v.nHeight == 256 || v.nHeight == 736) ? v.nHeight - 16u
                                                        : v.nHeight;
        }
      }
      // Wide pictures ignore the area's width: 1920 stays 1920, and 1080 becomes 1088. This lasts
      // for codecs 3 and 4 only, as Output works out the display size of the others from each
      // picture's crop values.
      if (v.nWidth > 1088 || v.nWidth == 1080) dw = Align16(v.nWidth);
      if (dw == 0 || dh == 0) {
        dw = v.nWidth;
        dh = v.nHeight;
      }
      display_w_ = dw;
      display_h_ = dh;
      // Must come before the assignments below, since it compares with the previous packet.
      if (p->nCodec != codec_ || v.nVideoMark != mark_ || v.nWidth != width_ ||
          v.nHeight != height_)
        reinit_ = 1;
      codec_ = p->nCodec;
      mark_ = v.nVideoMark;
      width_ = v.nWidth;
      height_ = v.nHeight;
    }
    if (v.nVideoFlags & 0x18) {
      lean_ = 1;
      uint32_t extra_len;
      memcpy(&extra_len, v.stVideoExtra + 4, 4);
      if (v.nFrameType == kFrameI && extra_len != 0 && extra_len <= p->nDataLen &&
          p->pData != nullptr) {
        extra_length_ = std::min(p->nDataLen, kMaxExtra);
        memcpy(extra_, p->pData, extra_length_);
      }
    } else {
      lean_ = 0;
    }
    if (conceal_changed_ && !lean_ && v.nFrameType == kFrameI) reinit_ = 1;
    return result;
  }

  int AdaptInitSWDecode(_PACKET_INFO_* p) {
    if (p->stVideo.nFrameType != kFrameI) return MX_E_PARAMETER;
    if (manager_ != nullptr) {
      ReleaseHeld(nullptr);
      SWD_ReturnAllData(manager_);
      SWD_DestroyHandle(manager_);
      manager_ = nullptr;
    }
    int32_t r = SWD_CreateHandle(&manager_, static_cast<int32_t>(codec_), 0);
    if (r != SWD_OK) {
      manager_ = nullptr;
      return MapManagerResult(r);
    }
    r = UpdateIFrameToSWD(p);
    if (r != MX_OK) return r;
    tagSWDInitParam init{};
    init.thread_count = threads_;
    init.width = width_;
    init.height = height_;
    init.interlace = mark_;
    // A lean stream does not run with concealment off; the raised level is stored and outlasts
    // this stream.
    if (lean_ && conceal_ < 1) conceal_ = 1;
    init.conceal_mode = conceal_;
    init.picture_count = codec_ == 1 ? 4 : 1;
    init.error_callback = SWDecodeErrorCallBack;
    init.user = listener_;
    VU_LOG(MXLOG_DEBUG, "START Decode Using ThreadNum %u\n", threads_);
    r = SWD_InitDecoder(manager_, &init, 1);
    if (r != SWD_OK) return MapManagerResult(r);
    reinit_ = 0;
    conceal_changed_ = 0;
    return MX_OK;
  }

  int UpdateIFrameToSWD(_PACKET_INFO_* p) {
    tagSWDDecodeParam q{};
    q.frame_type = static_cast<int32_t>(p->stVideo.nFrameType);
    q.data = p->pData;
    q.length = p->nDataLen;
    q.stream_flags = p->stVideo.nVideoFlags;
    tagSWDVideoInfor info{};
    const int32_t r = SWD_CheckSpecData(manager_, &q, &info);
    lean_ = (p->stVideo.nVideoFlags & 0x18) != 0;
    if (r == SWD_OK) {
      reset_pending_ = 0;
      if (codec_ == 3 && info.interlaced) mpeg4_crop_ = 2;
    }
    return MapManagerResult(r);
  }

  // Fills the record with a picture of the manager: the manager's own
  // picture when it goes out whole (`*direct`), else a cut copy in the output
  // buffer; false when the picture does not fit the buffer.
  bool Output(const tagVDecodeOutInfor& pic, _VDECODE_OUTPUT_INFO_* out, int* crop_result,
              bool* direct) {
    *direct = false;
    const tagSWDVideoInfor& vi = *pic.video_info;
    const uint64_t w = vi.width, h = vi.height;
    const uint64_t length = w * h * 3 / 2;
    // The capacity limit covers uncopied pictures too. It also keeps length within 1 GiB, so the
    // 32-bit casts and products below cannot overflow.
    if (length == 0 || length > capacity_ || pic.picture_length < 0 ||
        static_cast<uint64_t>(pic.picture_length) < length)
      return false;
    if (codec_ != 3 && codec_ != 4) {
      // The min keeps an oversized crop from wrapping below zero. A height of 1088 with
      // crop_bottom 8 gives 1080.
      display_w_ = static_cast<uint32_t>(w - std::min<uint64_t>(vi.crop_right, w));
      display_h_ = static_cast<uint32_t>(h - std::min<uint64_t>(vi.crop_bottom, h));
    }
    *crop_result = MX_OK;
    uint32_t out_w = static_cast<uint32_t>(w), out_h = static_cast<uint32_t>(h);
    uint32_t out_len = static_cast<uint32_t>(length);
    if (crop_ && (display_w_ != w || display_h_ != h)) {
      // A display size that cannot be cut from this picture does not lose it: the whole picture is
      // copied and goes out at its full size.
      if (display_w_ > w || display_h_ > h || display_w_ == 0 || display_h_ == 0) {
        *crop_result = MX_E_PARAMETER;
        memcpy(buffer_, pic.picture, length);
      } else {
        const uint32_t dw = display_w_, dh = display_h_;
        uint8_t* o = buffer_;
        const uint8_t* y = pic.picture;
        // Drops the right and bottom edges row by row, then does the same at half size for the two
        // chroma planes. Cutting 1920x1088 to 1920x1080 reads the first chroma plane from offset
        // 2088960 and writes it at 2073600, 3110400 bytes in all.
        for (uint32_t r = 0; r < dh; ++r) memcpy(o + r * dw, y + r * w, dw);
        o += dw * dh;
        for (int plane = 0; plane < 2; ++plane) {
          const uint8_t* c = pic.picture + w * h + plane * (w / 2) * (h / 2);
          for (uint32_t r = 0; r < dh / 2; ++r) memcpy(o + r * (dw / 2), c + r * (w / 2), dw / 2);
          o += (dw / 2) * (dh / 2);
        }
        out_w = dw;
        out_h = dh;
        out_len = dw * dh * 3 / 2;
      }
    } else {
      // The manager's planes are already Y, V, U without padding: a copy
      // would cost a whole picture of memory traffic for nothing.
      *direct = true;
    }
    // Each picture overwrites the record. When one call yields several, the caller's record ends
    // with the last, and only the listener sees them all.
    memset(out, 0, sizeof *out);
    out->nCount = 1;
    _DECODEDDATA_INFO_& d = out->stData[0];
    d.nDataType = DD_YV12;
    d.pData = *direct ? pic.picture : buffer_;
    d.nDataLen = out_len;
    d.nWidth = out_w;
    d.nHeight = out_h;
    d.nPictureWord = -1;
    // The picture's own packet time and number (display order differs from
    // decode order once B pictures come).
    if (pic.frame_info != nullptr) {
      SideInfo side;
      memcpy(&side, pic.frame_info, sizeof side);
      d.nTimeStamp = side.time_stamp;
      d.nFrameNum = side.frame_number;
    }
    if (codec_ == 4) {
      // Clears the low bit, so 641 is reported as 640; the data length is not changed.
      d.nWidth &= ~1u;
      d.nHeight &= ~1u;
    }
    if (*crop_result != MX_OK) d.nPictureWord = -1;
    // The left crop goes in the upper 32 bits and the top crop in the lower: left 2 and top 4 give
    // 0x200000004.
    out->nManagerWord1 = static_cast<uint64_t>(vi.crop_left) << 32 | vi.crop_top;
    out->nManagerWord2 = static_cast<uint32_t>(pic.damaged_blocks);
    return true;
  }

  // Hands one picture to the listener and returns it to the manager; one
  // handed out uncopied stays out until the caller's next call, so the
  // caller's record stays valid as a copy in the output buffer would.
  void Deliver(const tagVDecodeOutInfor& pic, _VDECODE_OUTPUT_INFO_* out, _PACKET_INFO_* p,
               bool blank) {
    // Returns the earlier loan first, which keeps it to one picture at a time.
    ReleaseHeld(out);
    int crop = MX_OK;
    bool direct = false;
    _VDECODE_OUTPUT_INFO_ local{};
    // Without a caller's record a local one is filled, so the listener still gets the picture.
    _VDECODE_OUTPUT_INFO_* o = out != nullptr ? out : &local;
    if (Output(pic, o, &crop, &direct)) {
      if (blank) {
        // A blank delivery keeps size and time but withholds the pixels; the drain uses it after
        // an overflow.
        o->stData[0].pData = nullptr;
        o->stData[0].nDataLen = 0;
      }
      // Runs before the picture goes back, so the pixels hold during the callback. A cut copy is
      // overwritten by the next one, so a listener that needs it longer must copy it.
      if (listener_ != nullptr) listener_->OnDecodedDataOutput(o, p);
    }
    if (direct && !blank) {
      held_ = pic.picture;
    } else {
      // Also reached when Output refused the picture, so that it does not stay out of the pool.
      SWD_ReturnYUVBuf(manager_, pic.picture);
    }
  }

  // Gives the picture held out back to the manager, first taking it out of
  // the record of the current call (`out`) when it is still there.
  void ReleaseHeld(_VDECODE_OUTPUT_INFO_* out) {
    if (held_ == nullptr) return;
    // Clears the record only if it still points at the lent picture; a cut copy in buffer_ stays.
    if (out != nullptr && out->stData[0].pData == held_) {
      out->stData[0].pData = nullptr;
      out->stData[0].nDataLen = 0;
    }
    SWD_ReturnYUVBuf(manager_, held_);
    held_ = nullptr;
  }

  // Manager failures come back as MX_OK with reset_pending_ set; DecodeFrame looks at the flag
  // afterwards and runs the reset. Only a full pool with nothing to hand out returns an error
  // directly.
  int DecodeFrameAction(_PACKET_INFO_* p, _VDECODE_OUTPUT_INFO_* out) {
    if (reset_pending_ || manager_ == nullptr) return MX_OK;
    const _VPACKET_INFO_& v = p->stVideo;
    SideInfo side{};
    side.duration = v.nVideoWord1;
    side.two = 2;
    side.mark = v.nVideoMark;
    side.frame_type = v.nFrameType;
    side.time_stamp = v.nTimeStamp;
    side.frame_number = v.nFrameNum;
    side.frame_number_ext = v.nFrameNumExt;
    tagSWDDecodeParam q{};
    q.frame_type = static_cast<int32_t>(v.nFrameType);
    q.b_decode = 2;
    q.data = p->pData;
    q.length = p->nDataLen;
    q.frame_info1 = &side;
    q.frame_info1_length = sizeof side;
    // The mark works once: the frame after a failure that set it, or the very first one, passes
    // -1, and later frames pass 0.
    q.wait_time = drain_mark_ ? -1 : 0;
    drain_mark_ = 0;
    if (v.nFrameType == kLegacyTwoB) {
      // kept_ lives across calls, so its totals add up: two such frames of duration 40 leave a sum
      // of 80.
      for (SideInfo* s : {&kept_[0], &kept_[1]}) {
        s->counters[0] += 1;
        s->counters[1] += 1;
        s->sum += side.duration;
      }
      q.frame_info2 = &kept_[0];
      q.frame_info3 = &kept_[1];
      q.frame_info2_length = q.frame_info3_length = sizeof(SideInfo);
    }
    if (codec_ == 0x100 || codec_ == 5 || codec_ == 1) {
      q.frame_number = v.nFrameNum;
      q.time_stamp = static_cast<int32_t>(v.nTimeStamp);
    }
    q.has_param_sets = lean_;
    q.param_sets = extra_length_ ? extra_ : nullptr;
    q.param_sets_length = extra_length_;

    tagSWDDecodeParam* input = &q;
    // The first rounds offer the packet until it is accepted. For codecs 1, 5 and 0x100 input then
    // becomes null and further rounds collect more pictures; other codecs stop after one. With 1
    // ms of sleep per refusal, the bound allows about 100 seconds of waiting.
    for (int guard = 0; guard < 100000; ++guard) {
      tagVDecodeOutInfor pic{};
      if (input != nullptr) ReleaseHeld(out);  // the decoder may need every buffer
      const int32_t r = SWD_DecodeFrame(manager_, input, &pic);
      if (input != nullptr) {
        if (r == SWD_NEED_BUFFER) {
          if (codec_ != 1 && codec_ != 5 && codec_ != 0x100) return MX_OK;
          SleepMs(1);
          continue;
        }
        if (r == SWD_TAKE_PICTURES) {
          // Decoded pictures hold every buffer: hand them out, then retry.
          if (!TakeWaiting(out, p)) return MX_E_OVERFLOW;
          continue;
        }
        if (r == 3) {
          if (!lean_ && conceal_ == 0) {
            reset_pending_ = 1;
            drain_mark_ = 1;
          }
          return MX_OK;
        }
        if (r != SWD_OK) {
          reset_pending_ = 1;
          reinit_ = 1;
          drain_mark_ = 1;
          return MX_OK;
        }
      } else if (r == SWD_NEED_BUFFER) {
        continue;
      } else if (r != SWD_OK) {
        return MX_OK;
      }
      if (pic.picture == nullptr || pic.video_info == nullptr) return MX_OK;
      Deliver(pic, out, p, false);
      if (codec_ != 1 && codec_ != 5 && codec_ != 0x100) return MX_OK;
      input = nullptr;
    }
    return MX_OK;
  }

  // Takes the pictures the manager has ready (decoded or held back for
  // reordering); false when there were none.
  bool TakeWaiting(_VDECODE_OUTPUT_INFO_* out, _PACKET_INFO_* p) {
    bool any = false;
    for (int i = 0; i < kDrainBound; ++i) {
      tagVDecodeOutInfor pic{};
      // The first call asks for finished pictures; the second, with a length of -1, asks for those
      // held back for reordering. Both must come up empty to end the loop.
      if (SWD_DecodeFrame(manager_, nullptr, &pic) != SWD_OK || pic.picture == nullptr) {
        pic = tagVDecodeOutInfor{};
        pic.picture_length = -1;
        if (SWD_DecodeFrame(manager_, nullptr, &pic) != SWD_OK || pic.picture == nullptr) break;
      }
      Deliver(pic, out, p, false);
      any = true;
    }
    // False makes the caller give up instead of offering the same packet to a full pool again.
    return any;
  }

  int GetBufferFrames(_VDECODE_OUTPUT_INFO_* out) {
    if (manager_ == nullptr) return MX_E_MEMORY;
    SWD_OperateDecodeThreads(manager_);
    int result = MX_OK;
    bool held_back = false;  // the decoder's own pictures are out; reordered ones follow
    for (int call = 0; call < kDrainBound; ++call) {
      tagVDecodeOutInfor pic{};
      if (held_back) pic.picture_length = -1;
      const int32_t r = SWD_DecodeFrame(manager_, nullptr, &pic);
      if (r == SWD_OK && pic.picture == nullptr) {
        // The first empty answer only switches to the reordered pictures, and the second ends the
        // drain. Three finished and two reordered pictures take 3 + 1 + 2 + 1 = 7 calls.
        if (!held_back) {
          held_back = true;
          continue;
        }
        return result;
      }
      if (r == SWD_E_HANDLE) return MX_E_MEMORY;
      if (r == SWD_E_NO_PICTURE) return result;
      if (r == 3) {
        if (!lean_ && conceal_ == 0) {
          reset_pending_ = 1;
          drain_mark_ = 1;
        }
      } else if (r == 4) {
        // The drain goes on after an overflow, but from here on pictures are delivered blank and
        // the final result stays MX_E_OVERFLOW.
        reset_pending_ = 1;
        reinit_ = 1;
        drain_mark_ = 1;
        result = MX_E_OVERFLOW;
      }
      if (pic.picture == nullptr || pic.video_info == nullptr) continue;
      const uint64_t length = uint64_t{pic.video_info->width} * pic.video_info->height * 3 / 2;
      // A picture larger than the buffer goes back undelivered and ends the drain.
      if (length > capacity_) {
        SWD_ReturnYUVBuf(manager_, pic.picture);
        return result;
      }
      Deliver(pic, out, nullptr, result == MX_E_OVERFLOW);
    }
    VU_LOG(MXLOG_ERROR, "drain did not end after %d calls", kDrainBound);
    return MX_E_MEMORY;
  }

  CVDecodeListener* listener_ = nullptr;
  void* manager_ = nullptr;
  uint32_t reset_pending_ = 1;
  uint32_t reinit_ = 1;
  uint32_t drain_mark_ = 1;
  uint32_t large_ = 0;
  uint32_t crop_ = 0;
  uint32_t threads_ = 1;
  uint32_t codec_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  // A luma area, not a byte count like capacity_.
  uint64_t mjpeg_sized_ = 0;
  uint32_t mark_ = 0;
  SideInfo kept_[2]{};
  uint8_t* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  uint8_t* held_ = nullptr;  // a picture handed out uncopied, not yet returned
  uint32_t display_w_ = 0;
  uint32_t display_h_ = 0;
  uint32_t mpeg4_crop_ = 0;
  uint32_t lean_ = 0;
  uint32_t conceal_ = 0;
  uint32_t conceal_changed_ = 0;
  uint8_t extra_[kMaxExtra];
  uint32_t extra_length_ = 0;
};

// Picks threads by pixels per second if the rate is known: 1920x1080 at 30 is 62.2 million and
// gets 1, at 60 it is 124.4 million and gets 2, and 3840x2160 at 30 gets 4. Without a rate the
// picture size alone decides.
uint32_t ChooseThreads(const _PACKET_INFO_& p) {
  const uint64_t n = uint64_t{p.stVideo.nWidth} * p.stVideo.nHeight;
  if (n == 0) return 1;
  const float rate = p.stVideo.fFrameRate;
  if (rate > 0) {
    const double load = static_cast<double>(rate) * static_cast<double>(n);
    return load > 150000000.0 ? 4 : load > 65000000.0 ? 2 : 1;
  }
  return n > 4900000 ? 4 : n > 2100000 ? 2 : 1;
}

}  // namespace

class CMediaVDecode {
 public:
  ~CMediaVDecode() { delete decoder_; }

  int SetConfig(_VDECODE_CONFIGPARA_* c) {
    if (c == nullptr || c->nErrorConceal > 4 || c->nThreadNum >= 9 ||
        (c->nThreadNum >= 2 && c->pListener == nullptr))
      return MX_E_PARAMETER;
    // A live decoder must accept the settings first; if it refuses, config_ keeps the old ones.
    if (decoder_ != nullptr) {
      const int r = decoder_->SetConfig(c);
      if (r != MX_OK) return r;
    }
    config_ = *c;
    return MX_OK;
  }

  int DecodeFrame(_PACKET_INFO_* p, _VDECODE_OUTPUT_INFO_* out) {
    if (p == nullptr) return MX_E_PARAMETER;
    if (!VideoCodec(p->nCodec)) return MX_E_SUPPORT;
    if (decoder_ == nullptr) {
      if (p->stVideo.nFrameType != kFrameI) return MX_E_NEEDMORE;
      _VDECODE_CONFIGPARA_ c = config_;
      // Works on a copy, so config_ keeps the caller's thread count. Only codecs 5 and 0x100 may
      // use more than one thread.
      if (p->nCodec == 5 || p->nCodec == 0x100) {
        if (c.nThreadNum == 0) c.nThreadNum = ChooseThreads(*p);
      } else {
        c.nThreadNum = 1;
      }
      // SetConfig lets a count of 0 through without a listener, but ChooseThreads may have raised
      // it since, for instance to 2 for 1920x1080 at 60.
      if (c.nThreadNum >= 2 && c.pListener == nullptr) return MX_E_OUTPUT;
      IMVDecode* d = config_.nDecoderKind == 1
                         ? static_cast<IMVDecode*>(new (std::nothrow) CSDKDecode)
                         : new (std::nothrow) CSWDecode;
      if (d == nullptr) return MX_E_MEMORY;
      const int r = d->SetConfig(&c);
      if (r != MX_OK) {
        delete d;
        return r;
      }
      decoder_ = d;
      threads_ = c.nThreadNum;
    }
    return decoder_->DecodeFrame(p, out);
  }

  IMVDecode* decoder() const { return decoder_; }
  uint32_t threads() const { return threads_; }

 private:
  IMVDecode* decoder_ = nullptr;
  uint32_t reserved_ = 0;
  _VDECODE_CONFIGPARA_ config_{};
  uint32_t threads_ = 0;
};

uint32_t MediaVDecodeBufferCapacity(void* handle) {
  if (handle == nullptr) return 0;
  // The cast yields null both for a missing decoder and for one of the other kind, and the
  // capacity is then 0.
  auto* sw = dynamic_cast<CSWDecode*>(static_cast<CMediaVDecode*>(handle)->decoder());
  return sw != nullptr ? sw->buffer_capacity() : 0;
}

uint32_t MediaVDecodeThreads(void* handle) {
  return handle != nullptr ? static_cast<CMediaVDecode*>(handle)->threads() : 0;
}

}  // namespace VudevU

using VudevU::CMediaVDecode;

extern "C" {

// Returns null when memory runs out; apart from deletion, the calls below that return a status
// answer a null handle with MX_E_PARAMETER.
void* MediaVDecode_New() { return new (std::nothrow) CMediaVDecode; }

int MediaVDecode_Delete(void* handle) {
  delete static_cast<CMediaVDecode*>(handle);
  return 0;
}

int MediaVDecode_SetConfig(void* handle, VudevU::_VDECODE_CONFIGPARA_* config) {
  if (handle == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaVDecode*>(handle)->SetConfig(config);
}

int MediaVDecode_DecodeFrame(void* handle, VudevU::_PACKET_INFO_* packet,
                             VudevU::_VDECODE_OUTPUT_INFO_* output) {
  if (handle == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaVDecode*>(handle)->DecodeFrame(packet, output);
}

int MediaVDecode_ResetModule(void* handle) {
  if (handle == nullptr) return VudevU::MX_E_PARAMETER;
  VudevU::IMVDecode* d = static_cast<CMediaVDecode*>(handle)->decoder();
  return d != nullptr ? d->ResetModule() : 0;
}

int MediaVDecode_SetDecodeERC(void* handle, unsigned level) {
  if (handle == nullptr) return VudevU::MX_E_PARAMETER;
  VudevU::IMVDecode* d = static_cast<CMediaVDecode*>(handle)->decoder();
  // Without a decoder the level is not remembered; a level given through SetConfig is kept for the
  // decoder created later.
  return d != nullptr ? d->SetDecodeERC(level) : VudevU::MX_E_MEMORY;
}

int MediaVDecode_GetCodecInfo(void* handle, void* info) {
  if (handle == nullptr || info == nullptr) return VudevU::MX_E_PARAMETER;
  // Nothing is written to info.
  return VudevU::MX_E_SUPPORT;
}

int MediaVDecode_GetVersion(void* handle) {
  if (handle == nullptr) return VudevU::MX_E_PARAMETER;
  return VudevU::MX_E_SUPPORT;
}

}  // extern "C"
