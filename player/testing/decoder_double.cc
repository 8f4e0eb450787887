// Stand-in of the decoder module for the player's tests and harnesses:
// H.264 (0x100) through the software decode manager (the AVC_* decoder),
// audio through ZQ_ADEC_*, real I420 pictures and PCM with their parameter
// records completed, handed to the decode callbacks and to the renderer's
// queues. A picture the renderer cannot take yet is held, and the input
// answers 0x8000000e (video) or 0x8000000f (audio) until a push moves it.
#include <string.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "module_doubles.h"
#include "mp_modules.h"
#include "setting_store.h"
#include "swd_api.h"
#include "zq_adec.h"

namespace {

// Shared by every decoder in the process and read once per video frame, so a change takes effect
// from the next frame. It is atomic because the setter does not hold a decoder's lock.
std::atomic<bool> g_pass_through{false};

// Owns a copy of the decoded bytes, so the decoder's own buffer can be given back or reused while
// the frame waits for the renderer.
struct Held {
  std::vector<uint8_t> bytes;
  RENDER_PARA para;
};

// Chroma sizes round down, as the copy loops in Picture do: 1920x1080 gives 2073600 + 2 * 518400 =
// 3110400 bytes, and 5x5 gives 25 + 2 * 4 = 33. Rounding differently in one place only would
// overrun the buffer or leave a gap in it.
uint32_t I420Size(uint32_t w, uint32_t h) { return w * h + 2 * ((w / 2) * (h / 2)); }

}  // namespace

void MPDoubleSetPassThrough(bool on) { g_pass_through.store(on); }

class CDecoderInput : public CBaseInput {
 public:
  // The pin keeps a plain pointer to its decoder; the decoder creates its pins in GetInput and
  // deletes them in its destructor.
  CDecoderInput(CDecoder* owner, int index) : owner_(owner) { SetPinIndex(index); }
  int InputData(uint8_t* data, uint32_t length, void* extra) override {
    return owner_->InputData(m_nPinIndex, data, length, extra);
  }

 private:
  CDecoder* owner_;
};

struct CDecoder::Impl {
  Impl(CMPManager* m, int p, CDecoder* d) : manager(m), port(p), self(d) {}
  SettingStore settings;
  CMPManager* manager;
  int port;
  CDecoder* self;
  // Recursive because InputData calls PushDecoder with the lock already held, and because a decode
  // callback runs under the lock and may call the decoder again on the same thread.
  std::recursive_mutex mu;
  CDecoderInput* input[3] = {};
  MP_DECODE_CB decode_cb[3] = {};
  void* decode_user[3] = {};
  // Atomic because StopFlag writes it without taking mu, so stopping does not wait for a decode in
  // progress.
  std::atomic<int> stop[3] = {};
  int speed = 1;
  int stream_mode = 0;
  uint32_t decode_type[3] = {};
  uint32_t engine = 0;
  // Video.
  void* swd = nullptr;
  bool swd_ready = false;
  // False from the moment a frame enters the software decoder until PushRemainData, a video reset
  // or a close. GetDataInDecode needs this as well as an empty held_video, since pictures can
  // still be inside the decoder.
  bool drained = true;
  uint32_t video_codec = 0;
  std::deque<Held> held_video;
  std::vector<uint8_t> frame;
  // Audio.
  void* adec = nullptr;
  int32_t adec_codec = 0;
  uint32_t audio_frame_ms = 0;
  uint32_t audio_channels = 0, audio_rate = 0;
  std::deque<Held> held_audio;

  ~Impl() { CloseAll(); }

  // Frees both decoders and drops the waiting frames. The video codec, stop flags, speed and
  // callbacks are left alone; Close resets some of them itself.
  void CloseAll() {
    if (swd != nullptr) SWD_DestroyHandle(swd);
    swd = nullptr;
    swd_ready = false;
    drained = true;
    if (adec != nullptr) ZQ_ADEC_DestroyHandle(adec);
    adec = nullptr;
    adec_codec = 0;
    held_video.clear();
    held_audio.clear();
  }

  // Looked up on each flush rather than stored. The result is null when the next module is absent
  // or is not a CRenderer, and frames then stay held.
  CRenderer* Renderer() { return dynamic_cast<CRenderer*>(self->GetNextModule()); }

  // Runs with mu held by the calling thread. The data pointer in info refers to the held frame's
  // bytes, so a callback that needs them later must copy them.
  void Callback(int stream, _MP_FRAME_INFO_* info) {
    if (decode_cb[stream] != nullptr) decode_cb[stream](manager, info, decode_user[stream], 0);
  }

  // Moves held frames of a stream into the renderer: 0 when none is left.
  int Flush(int stream) {
    // Frames leave strictly from the front, so order is kept within a stream; the two streams
    // never block each other.
    std::deque<Held>& q = stream == 0 ? held_video : held_audio;
    CRenderer* r = Renderer();
    while (!q.empty() && r != nullptr) {
      Held& h = q.front();
      const int s = r->InputData(h.bytes.data(), static_cast<uint32_t>(h.bytes.size()), nullptr, 0,
                                 &h.para, stream);
      // Only a full renderer keeps the frame for a later push. Any other answer, errors included,
      // removes it, so a refused frame cannot block those behind it.
      if (s == MP_E_BUF_FULL) break;
      q.pop_front();
    }
    // Frames left over for lack of a renderer are reported in the same way as those left by a full
    // one.
    if (q.empty()) return MP_NOERROR;
    return stream == 0 ? MP_E_LIST_FULL : MP_E_LIST_FULL_EX;
  }

  void Picture(const tagVDecodeOutInfor& out) {
    // A picture that comes without its records cannot be delivered, but it still has to go back to
    // the pool.
    if (out.picture == nullptr || out.video_info == nullptr || out.frame_info == nullptr) {
      if (out.picture != nullptr) SWD_ReturnYUVBuf(swd, out.picture);
      return;
    }
    const tagSWDVideoInfor& vi = *out.video_info;
    uint32_t left = vi.crop_left, top = vi.crop_top, w = vi.width, h = vi.height;
    // The crop is used only if it leaves at least one column and one row; otherwise the whole
    // picture is taken. For 1920x1088 with a bottom crop of 8, top + 8 < 1088 holds and h becomes
    // 1080.
    if (left + vi.crop_right < vi.width && top + vi.crop_bottom < vi.height) {
      w = vi.width - left - vi.crop_right;
      h = vi.height - top - vi.crop_bottom;
    } else {
      left = top = 0;
    }
    Held pic;
    pic.bytes.resize(I420Size(w, h));
    uint8_t* o = pic.bytes.data();
    const uint8_t* p = out.picture;
    // Source planes are located by the uncropped size. At 1920x1088 luma is 2088960, so V starts
    // there and U starts luma / 4 = 522240 bytes later.
    const size_t luma = static_cast<size_t>(vi.width) * vi.height;
    for (uint32_t y = 0; y < h; ++y, o += w) memcpy(o, p + (top + y) * vi.width + left, w);
    // The pool's planes are Y, V, U; I420 is Y, U, V.
    for (const uint8_t* plane : {p + luma + luma / 4, p + luma}) {
      for (uint32_t y = 0; y < h / 2; ++y, o += w / 2) {
        // Chroma has half the resolution, so row, stride and left offset are all halved; o simply
        // runs on from the luma, leaving the output planes packed.
        memcpy(o, plane + (top / 2 + y) * (vi.width / 2) + left / 2, w / 2);
      }
    }
    // Must follow the last read of p, since the pool may reuse the buffer. Returning it before
    // delivery means a full renderer does not tie up pool pictures.
    SWD_ReturnYUVBuf(swd, out.picture);
    memcpy(&pic.para, out.frame_info, sizeof pic.para);
    Complete(&pic.para, w, h);
    Deliver(std::move(pic));
  }

  void Complete(RENDER_PARA* p, uint32_t w, uint32_t h) {
    // Depends on nFrameType already holding the type from the decode parameters, which Video
    // writes into the record beforehand.
    p->bKeyFrame = p->nFrameType == 0x1001 ? 1 : 0;
    p->nDataKind = 3;
    p->nWidth = w;
    p->nHeight = h;
    // Negative speeds are slow play: 4 becomes 4.0 and -4 becomes 0.25.
    const float f = speed > 0 ? static_cast<float>(speed) : 1.0f / static_cast<float>(-speed);
    memcpy(&p->nReserved25[1], &f, sizeof f);
  }

  // Calls back first, then queues. Nothing reaches the renderer until the caller runs Flush.
  void Deliver(Held pic) {
    _MP_FRAME_INFO_ info{};
    const RENDER_PARA& p = pic.para;
    info.nKind = p.nDataKind;
    info.bKeyFrame = p.bKeyFrame;
    info.nDataLength = static_cast<uint32_t>(pic.bytes.size());
    info.nFrameNum = p.nFrameNum;
    info.nAbsFrameNum = p.nAbsFrameNum;
    info.nTimeStamp = p.nTimeStamp;
    info.nAbsTimeStamp = p.nAbsTimeStamp;
    // A missing or near-zero rate falls back to 40 ms and avoids dividing by zero. Otherwise the
    // result is truncated: 25 gives 40, 29.97 gives 33.
    info.nFrameInterval = p.fFrameRate < 0.0001f ? 40 : static_cast<uint32_t>(1000 / p.fFrameRate);
    info.nWidth = p.nWidth;
    info.nHeight = p.nHeight;
    info.pData = pic.bytes.data();
    info.stSysTime = p.stSysTime;
    info.fFrameRate = p.fFrameRate;
    Callback(0, &info);
    held_video.push_back(std::move(pic));
  }

  int Video(uint8_t* data, uint32_t length, const VIDEO_DEC_PARA* para) {
    // Frames are swallowed with success while stopped, so the sender carries on instead of
    // retrying.
    if (stop[0] != 0) return MP_NOERROR;
    // Here the input bytes themselves become the picture, one per frame. The codec is not checked
    // and no decoder handle is made.
    if (g_pass_through.load()) {
      Held pic;
      pic.para = para->stDisplay;
      pic.para.nFrameType = para->nFrameType;
      const uint32_t w = para->stDisplay.nWidth, h = para->stDisplay.nHeight;
      pic.bytes.assign(data, data + length);
      Complete(&pic.para, w, h);
      Deliver(std::move(pic));
      return Flush(0);
    }
    if (video_codec != 0x100) return MP_E_SUPPORT;
    const bool key = para->nFrameType == 0x1001;
    frame.assign(data, data + length);
    tagSWDDecodeParam f{};
    f.frame_type = static_cast<int32_t>(para->nFrameType);
    f.data = frame.data();
    f.length = length;
    f.time_stamp = static_cast<int32_t>(para->stDisplay.nTimeStamp);
    f.frame_number = para->stDisplay.nFrameNum;
    // The record that accompanies the frame through the decoder. Its frame type is overwritten
    // from the decode parameters because Complete derives the key flag from it.
    RENDER_PARA copy = para->stDisplay;
    copy.nFrameType = para->nFrameType;
    f.frame_info1 = &copy;
    f.frame_info1_length = sizeof copy;
    // Created on the first frame that needs it, with a negative port mapped to 0. After a failure
    // the handle is null, so the next frame tries again.
    if (swd == nullptr && SWD_CreateHandle(&swd, SWD_CODEC_H264, port < 0 ? 0 : port) != SWD_OK) {
      swd = nullptr;
      return MP_E_DECODE;
    }
    // Initialization waits for a key frame, whose data is probed for the picture size.
    if (key && !swd_ready) {
      // The probe gets its own copy, so nothing it does to the bytes can affect the frame decoded
      // below.
      std::vector<uint8_t> probe = frame;
      tagSWDDecodeParam q = f;
      q.data = probe.data();
      tagSWDVideoInfor info{};
      SWD_CheckSpecData(swd, &q, &info);
      tagSWDInitParam init{};
      init.thread_count = 1;
      // The size found in the stream wins; the caller's record is used only where the probe left a
      // zero.
      init.width = info.width != 0 ? info.width : para->stDisplay.nWidth;
      init.height = info.height != 0 ? info.height : para->stDisplay.nHeight;
      init.picture_count = 4;
      // The handle is kept with swd_ready still false, so the next key frame tries again.
      if (SWD_InitDecoder(swd, &init, 0) != SWD_OK) return MP_E_DECODE;
      swd_ready = true;
    }
    if (!swd_ready) return MP_E_DECODE;
    drained = false;
    // The same frame is offered again while the decoder asks for a buffer or for its pictures to
    // be taken, with one Drain between attempts. The bound of 64 guarantees that the loop ends.
    for (int guard = 0; guard < 64; ++guard) {
      tagVDecodeOutInfor out{};
      const int32_t r = SWD_DecodeFrame(swd, &f, &out);
      Picture(out);
      if (r != SWD_NEED_BUFFER && r != SWD_TAKE_PICTURES) break;
      Drain(0);
    }
    // The answer describes the renderer's backlog, not the last decode result.
    return Flush(0);
  }

  // A null frame asks the decoder for a picture without feeding it anything. The result tells
  // whether one came out, even if Picture then discarded it for missing records.
  bool Drain(int32_t length) {
    if (swd == nullptr || !swd_ready) return false;
    tagVDecodeOutInfor out{};
    out.picture_length = length;
    SWD_DecodeFrame(swd, nullptr, &out);
    const bool got = out.picture != nullptr;
    Picture(out);
    return got;
  }

  int Audio(uint8_t* data, uint32_t length, const AUDIO_DEC_PARA* para) {
    if (stop[1] != 0) return MP_NOERROR;
    // The sample rate is used only when the decoder is created; InputData drops the handle when
    // the codec changes, which leads back here.
    if (adec == nullptr) {
      if (ZQ_ADEC_CreateHandle(adec_codec, &adec) != ZQ_ADEC_OK ||
          ZQ_ADEC_InitDecoder(adec, static_cast<int32_t>(para->nSampleRate)) != ZQ_ADEC_OK) {
        // Creation may have succeeded and initialization failed, so a half-made handle is
        // destroyed and the next frame starts afresh.
        if (adec != nullptr) ZQ_ADEC_DestroyHandle(adec);
        adec = nullptr;
        return MP_E_DECODE;
      }
    }
    _ZQ_ADEC_DECODE_INPUT_INFO_STR_ in{data, length};
    _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
    if (ZQ_ADEC_DecodeOneFrame(adec, &in, &out) != ZQ_ADEC_OK || out.pcm == nullptr ||
        out.pcm_len == 0) {
      return MP_E_DECODE;
    }
    // Never zero, because it divides below: the decoder's count comes first, then the caller's,
    // then 1.
    const uint32_t channels =
        out.channels != 0 ? out.channels : (para->nChannels ? para->nChannels : 1);
    const uint32_t rate = out.sample_rate != 0 ? out.sample_rate : para->nSampleRate;
    audio_channels = channels;
    audio_rate = rate;
    // Samples take 2 bytes: 640 bytes of mono at 8000 Hz are 320 samples, or 40 ms. An unknown
    // rate leaves the previous duration in place.
    if (rate != 0) audio_frame_ms = out.pcm_len / (2 * channels) * 1000 / rate;
    Held pcm;
    pcm.bytes.assign(out.pcm, out.pcm + out.pcm_len);
    pcm.para = {};
    pcm.para.nDataKind = 0x65;
    // Audio records carry the channel count and sample rate in the width and height fields;
    // GetCodeInfor reports them in the same way.
    pcm.para.nWidth = channels;
    pcm.para.nHeight = rate;
    pcm.para.nTimeStamp = para->nTimeStamp;
    _MP_FRAME_INFO_ info{};
    info.nKind = 101;
    info.nDataLength = out.pcm_len;
    info.nFrameNum = 0xFFFFFFFFu;
    info.nTimeStamp = para->nTimeStamp;
    info.nFrameInterval = audio_frame_ms;
    info.nWidth = channels;
    info.nHeight = rate;
    info.nBitsPerSample = 16;
    info.pData = pcm.bytes.data();
    Callback(1, &info);
    held_audio.push_back(std::move(pcm));
    return Flush(1);
  }
};

CDecoder::CDecoder(CMPManager* manager, int port) : impl_(new Impl(manager, port, this)) {}

CDecoder::~CDecoder() {
  // Pins go before impl_, which holds the array of pointers to them.
  for (CDecoderInput*& in : impl_->input) delete in;
  delete impl_;
}

CBaseInput* CDecoder::GetInput(int index) {
  if (index < 0 || index > 2) return nullptr;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  // Made on first request and then returned every time, so callers share one pin per index and
  // must not delete it.
  if (impl_->input[index] == nullptr) impl_->input[index] = new CDecoderInput(this, index);
  return impl_->input[index];
}

CBaseOutput* CDecoder::GetOutput(int) { return nullptr; }

int CDecoder::InputData(int stream, uint8_t* data, uint32_t length, void* para) {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (stream < 0 || stream > 2) return MP_E_PARAMETER;
  if (stream == 2) return MP_NOERROR;  // private data: nothing is decoded here
  // An empty input is a push: it decodes nothing and only tries to move held frames on.
  if (length == 0 && para == nullptr) return PushDecoder(static_cast<uint32_t>(stream));
  if (data == nullptr || para == nullptr) return MP_E_PARAMETER;
  _PIN_PROP_ codec = 0;
  // Read from the pin for each frame, so a codec change is noticed on the first frame after it.
  // Without a pin the codec is 0.
  if (impl_->input[stream] != nullptr) impl_->input[stream]->GetPinProp(&codec);
  if (stream == 0) {
    // A new codec needs a new handle and a new key frame. Pictures already held are copies and
    // survive the switch.
    if (impl_->video_codec != codec) {
      if (impl_->swd != nullptr) SWD_DestroyHandle(impl_->swd);
      impl_->swd = nullptr;
      impl_->swd_ready = false;
      impl_->video_codec = codec;
    }
    // A frame that arrives while pictures wait keeps them in order behind.
    if (!impl_->held_video.empty() && impl_->Flush(0) != MP_NOERROR) {
      const int r = impl_->Video(data, length, static_cast<VIDEO_DEC_PARA*>(para));
      // The frame has been decoded by now, so this answer calls for an empty push; sending the
      // same frame again would decode it twice.
      return r == MP_NOERROR ? MP_E_LIST_FULL : r;
    }
    return impl_->Video(data, length, static_cast<VIDEO_DEC_PARA*>(para));
  }
  if (impl_->adec_codec != static_cast<int32_t>(codec)) {
    if (impl_->adec != nullptr) ZQ_ADEC_DestroyHandle(impl_->adec);
    impl_->adec = nullptr;
    impl_->adec_codec = static_cast<int32_t>(codec);
  }
  return impl_->Audio(data, length, static_cast<AUDIO_DEC_PARA*>(para));
}

int CDecoder::Close() {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  impl_->CloseAll();
  // CloseAll leaves these alone, so they are restored here. Registered callbacks and stored
  // settings outlive a close.
  impl_->video_codec = 0;
  for (auto& s : impl_->stop) s = 0;
  impl_->speed = 1;
  return MP_NOERROR;
}

int CDecoder::ResetModule(int stream) {
  if (stream < 0 || stream > 2) return MP_E_PARAMETER;
  return ResetDecode(stream);
}

int CDecoder::SetDecodeType(uint32_t type, int stream) {
  if (type > 18 || stream < 0 || stream > 2) return MP_E_PARAMETER;
  impl_->decode_type[stream] = type;
  return MP_NOERROR;
}

int CDecoder::SetStreamMode(int mode) {
  impl_->stream_mode = mode;
  return MP_NOERROR;
}

int CDecoder::SetDecodeEngine(uint32_t engine) {
  impl_->engine = engine;
  return MP_NOERROR;
}

// The size is ignored, as the held queues have no limit of their own.
int CDecoder::SetBufferValue(_MP_BUFFER_ kind, uint32_t) {
  return kind == MP_BUFFER_VIDEO_DISPLAY ? MP_NOERROR : MP_E_PARAMETER;
}

int CDecoder::RegisterDecodeCB(MP_DECODE_CB callback, void* user, int stream) {
  if (stream < 0 || stream > 2) return MP_E_PARAMETER;
  // The lock makes the callback and its user pointer change together, so a decode never sees a
  // mixed pair.
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  impl_->decode_cb[stream] = callback;
  impl_->decode_user[stream] = user;
  return MP_NOERROR;
}

int CDecoder::StopFlag(int stream, int flag) {
  if (stream < 0 || stream > 2) return MP_E_PARAMETER;
  impl_->stop[stream] = flag;  // read under the lock by the decoding thread
  // The audio flag is stored and obeyed by Audio even though the answer is MP_E_SUPPORT.
  return stream == 1 ? MP_E_SUPPORT : MP_NOERROR;
}

int CDecoder::ResetDecode(int stream) {
  if (stream < 0 || stream > 2) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (stream == 0) {
    // swd_ready stays set, so decoding continues on the same handle without another
    // initialization.
    if (impl_->swd != nullptr) SWD_Reset(impl_->swd);
    impl_->held_video.clear();
    impl_->drained = true;
  } else if (stream == 1) {
    impl_->held_audio.clear();
  }
  return MP_NOERROR;
}

int CDecoder::SetPlaySpeed(int speed, int) {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  // Applies to pictures completed from now on; those already held keep the speed written into
  // their records.
  impl_->speed = speed;
  return MP_NOERROR;
}

int CDecoder::PushDecoder(uint32_t stream) {
  if (stream > 1) return MP_E_NO_PROXY;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  return impl_->Flush(static_cast<int>(stream));
}

int CDecoder::SendOut(uint32_t stream) { return stream > 2 ? MP_E_NO_PROXY : MP_E_SUPPORT; }

int CDecoder::PushRemainData(int stream) {
  if (stream != 0) return MP_NOERROR;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (impl_->stop[0] == 0 && impl_->swd_ready) {
    // Drain(-1) is tried only when Drain(0) yields nothing, and the loop ends once both come up
    // empty or after 64 rounds.
    for (int i = 0; i < 64 && (impl_->Drain(0) || impl_->Drain(-1)); ++i) {
    }
  }
  impl_->drained = true;
  return impl_->Flush(0) == MP_NOERROR ? MP_NOERROR : MP_E_LIST_FULL;
}

// Reports 1 only when the decoder is drained and no picture waits. With two pictures held after
// PushRemainData it stays 0 until pushes have moved both.
int CDecoder::GetDataInDecode(int* done, uint32_t stream) {
  if (done == nullptr) return MP_E_PARAMETER;
  if (stream != 0) return MP_E_SUPPORT;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  *done = impl_->drained && impl_->held_video.empty() ? 1 : 0;
  return MP_NOERROR;
}

// Known for audio only, and 0 until the first frame with a sample rate has been decoded.
int CDecoder::GetTimePerFrame(uint32_t* ms, int stream) {
  if (ms == nullptr) return MP_E_PARAMETER;
  if (stream != 1) return MP_E_SUPPORT;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  *ms = impl_->audio_frame_ms;
  return MP_NOERROR;
}

int CDecoder::GetCodeInfor(_MP_FRAME_INFO_* info, int stream) {
  if (info == nullptr || stream < 0 || stream > 2) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  *info = {};
  if (stream == 0) info->nKind = impl_->video_codec;
  if (stream == 1) {
    info->nKind = static_cast<uint32_t>(impl_->adec_codec);
    info->nWidth = impl_->audio_channels;
    info->nHeight = impl_->audio_rate;
  }
  return MP_NOERROR;
}

int CDecoder::SetIFrameDecInterval(uint32_t, int stream) {
  return stream < 0 || stream > 2 ? MP_E_PARAMETER : MP_NOERROR;
}
int CDecoder::NotifyUseBacSample(int) { return 1; }
int CDecoder::ChangeToHardDecode() { return MP_E_SUPPORT; }
int CDecoder::ChangeToSoftDecode() { return MP_NOERROR; }

int CDecoder::SetDecodeERC(int level) {
  // Settings are filed under the operation's name, which is the key MPDoubleSetting looks up, so
  // the strings must match exactly.
  return impl_->settings.Keep("SetDecodeERC", {double(level)});
}
int CDecoder::SetAVCExtendSPSFlag(int flag) {
  return impl_->settings.Keep("SetAVCExtendSPSFlag", {double(flag)});
}
// The hardware-only flags reach a decoder only while hardware decoding runs.
int CDecoder::SetResetHardDecodeFlag(bool flag) {
  return impl_->settings.Keep("SetResetHardDecodeFlag", {double(flag)});
}
int CDecoder::SetCheckMultiSliceFlag(bool flag) {
  return impl_->settings.Keep("SetCheckMultiSliceFlag", {double(flag)});
}
int CDecoder::SetMaxHDSize(int width, int height) {
  // The range check comes before Keep, so a refused value leaves the stored one untouched.
  if (width < 0 || height < 0) return MP_E_PARAMETER;
  return impl_->settings.Keep("SetMaxHDSize", {double(width), double(height)});
}
int CDecoder::SetDecodeThreadNumber(int n) {
  if (n < 1 || n > 8) return MP_E_PARAMETER;
  return impl_->settings.Keep("SetDecodeThreadNumber", {double(n)});
}
int CDecoder::SwitchToWriteData(int on, int kind) {
  return impl_->settings.Keep("SwitchToWriteData", {double(on), double(kind)});
}
int CDecoder::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int stream) {
  if (stream < 0 || stream > 2) return MP_E_PARAMETER;
  // Read back as three numbers in this order: callback, user pointer, stream.
  return impl_->settings.Keep("RegisterRunTimeInfoCB",
                              {FnValue(callback), AsValue(user), double(stream)});
}

std::vector<double> MPDoubleSetting(CDecoder* decoder, const std::string& name) {
  if (decoder == nullptr) return {};
  return decoder->impl()->settings.Get(name);
}
