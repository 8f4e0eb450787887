/*
 * Turns the audio frames of one stream into PCM and sends them to the module's output for that
 * stream, with a wave format that describes them. DecodeFrame leads the work: the first frame sets
 * up the decoder through Initialise, Decode fills block_, and the result goes to the decode
 * callback and then to the pin. block_ and wave_ outlive the call, so a call without data can send
 * the same block again when the pin was full. Close drops this state, and the next frame starts
 * anew.
 */
#include "zqa_decoder.h"

#include <string.h>

#include <algorithm>

#include "debug_dump.h"
#include "decoder_module_impl.h"
#include "mp_lock.h"
#include "mp_manager_link.h"
#include "playq7_log.h"
#include "zq_adec.h"

using namespace qv_decode;

namespace {

// The size block_ starts with, not a limit, as Grow enlarges it. kMaxFrame below limits the input
// of a single frame.
constexpr uint32_t kBlockBytes = 16384;
constexpr uint32_t kMaxFrame = 8192;
constexpr int kLogModule = 2;

// The decoder code for a stream's codec code; 0 for PCM (copied), -1 for a
// code no decoder here takes.
int32_t DecoderCode(uint32_t codec) {
  switch (codec) {
    case 0x1011:
    case 0x1012:
    case 0x1013:
    case 0x7221:
      return 0x7220;
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x3002:
    case 0x7110:
    case 0x7111:
    case 0x7260:
      return static_cast<int32_t>(codec);
    // This code and the next are one higher than the decoder's own. 0x7260 is not shifted, so it
    // shares a decoder with 0x7261.
    case 0x7261:
      return 0x7260;
    case 0x7262:
      return 0x7261;
    case 0x7000:
    case 0x7001:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

CZQADecoder::CZQADecoder(CDecoder* module, int stream, uint32_t codec, int port)
    : module_(module), stream_(stream), codec_(codec), port_(port) {
  ZQ_InitializeMutex(&callback_lock_);
}

CZQADecoder::~CZQADecoder() {
  Close();
  ZQ_DeleteMutex(&callback_lock_);
}

void CZQADecoder::Close() {
  ZQ_Aligned_Free(block_);
  block_ = nullptr;
  block_capacity_ = block_length_ = 0;
  if (adec_ != nullptr) ZQ_ADEC_DestroyHandle(adec_);
  adec_ = nullptr;
  DumpWrite(&encoded_dump_, std::string(), nullptr, 0, 0);
  DumpWrite(&pcm_dump_, std::string(), nullptr, 0, 0);
  channels_ = 1;
  // The next frame runs Initialise again, and the pin is connected anew after it has decoded.
  need_init_ = 1;
  pin_connected_ = 0;
  wave_ = {};
  last_ = {};
  decoded_rate_ = 0;
  block_ms_ = 0;
}

int CZQADecoder::ResetModual() {
  Close();
  return MP_NOERROR;
}

// Makes room for n bytes and keeps the current content. If the allocation fails, the old block
// stays valid.
bool CZQADecoder::Grow(uint32_t n) {
  if (n <= block_capacity_) return true;
  uint8_t* b = static_cast<uint8_t*>(ZQ_Aligned_Malloc(n, 64));
  if (b == nullptr) return false;
  if (block_ != nullptr && block_length_ > 0) memcpy(b, block_, block_length_);
  ZQ_Aligned_Free(block_);
  block_ = b;
  block_capacity_ = n;
  return true;
}

void CZQADecoder::Report(uint32_t code) {
  // RegisterRunTimeInfoCB takes the same mutex, so another thread cannot swap the callback or its
  // user pointer during the call.
  CMPLock lock(MPRunTimeCBMutex(port_));
  if (runtime_cb_ == nullptr) return;
  MP_RUNTIME_INFO info = {};
  info.nModule = MP_RUNTIME_MODULE_DECODER;
  info.nKind = MP_RUNTIME_KIND_ABNORMAL;
  info.nCode = code;
  runtime_cb_(DecoderPlayHandle(module_), &info, runtime_user_, 1);
}

int CZQADecoder::Initialise() {
  ZQ_Aligned_Free(block_);
  block_ = nullptr;
  block_capacity_ = block_length_ = 0;
  const int32_t code = DecoderCode(codec_);
  if (code < 0) return MP_E_PARAMETER;
  if (code > 0) {
    // A handle may be left from an attempt that failed in ZQ_ADEC_InitDecoder: need_init_ stays
    // set then, and the next frame comes back here.
    if (adec_ != nullptr) ZQ_ADEC_DestroyHandle(adec_);
    adec_ = nullptr;
    if (ZQ_ADEC_CreateHandle(code, &adec_) != ZQ_ADEC_OK) {
      adec_ = nullptr;
      return MP_E_ALLOC;
    }
    // Codec 0x3002 is set up with the sample rate, the others with the bit rate. Both come from
    // last_, so DecodeFrame must copy the parameters before it calls Initialise.
    const int32_t value =
        static_cast<int32_t>(codec_ == 0x3002 ? last_.nSampleRate : last_.nBitRate);
    if (ZQ_ADEC_InitDecoder(adec_, value) != ZQ_ADEC_OK) {
      Report(3);
      return MP_E_ALLOC;
    }
  }
  if (!Grow(kBlockBytes)) return MP_E_ALLOC;
  return MP_NOERROR;
}

int CZQADecoder::Decode(uint8_t* data, uint32_t length) {
  if (data == nullptr || length > kMaxFrame) return MP_E_DECODE;
  const int32_t code = DecoderCode(codec_);
  // Codes below 0 do not get this far, because Initialise refuses them. PCM needs no decoder
  // handle.
  if (code == 0) {
    if (!Grow(length)) return MP_E_ALLOC;
    memcpy(block_, data, length);
    block_length_ = length;
  } else {
    _ZQ_ADEC_DECODE_INPUT_INFO_STR_ in = {data, length};
    _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out = {};
    // A null pcm with length 0 is no error: it leaves an empty block, which DecodeFrame does not
    // send to the pin.
    if (adec_ == nullptr || ZQ_ADEC_DecodeOneFrame(adec_, &in, &out) != ZQ_ADEC_OK ||
        (out.pcm == nullptr && out.pcm_len != 0)) {
      return MP_E_DECODE;
    }
    // A frame that decodes to more than the block holds (Opus at 120 ms in
    // stereo) grows the block and goes on whole.
    if (!Grow(out.pcm_len)) return MP_E_ALLOC;
    if (out.pcm_len > 0) memcpy(block_, out.pcm, out.pcm_len);
    block_length_ = out.pcm_len;
    decoded_rate_ = out.sample_rate;
    if (out.channels != 0) channels_ = out.channels;  // a decoder that tells none: as before
  }
  if (dump_flag_ != 0) {
    if (code != 0) {
      DumpWrite(&encoded_dump_,
                DumpPath("ZozoruDIV_AudioDecoder_EncodedData_Channel%02d.mp4", port_), data, length,
                1);
    }
    DumpWrite(&pcm_dump_, DumpPath("ZozoruDIV_AudioDecoder_PCM_Channel%02d.pcm", port_), block_,
              block_length_, 1);
  } else {
    DumpWrite(&encoded_dump_, std::string(), nullptr, 0, 0);
    DumpWrite(&pcm_dump_, std::string(), nullptr, 0, 0);
  }
  return MP_NOERROR;
}

int CZQADecoder::DecodeFrame(uint8_t* data, uint32_t length, void* para) {
  // Without data or parameters all of this is skipped, and the block still held is sent again.
  if (data != nullptr && length != 0 && para != nullptr) {
    memcpy(&last_, para, sizeof last_);
    if (need_init_ != 0) {
      const int r = Initialise();
      if (r != MP_NOERROR) {
        PLAYQ7_LOG::Notify(port_, 4, kLogModule, 1,
                           "Zozorudiv audio decode init fail\xA3\xA1ret = ", r);
        return r;
      }
      need_init_ = 0;
    }
    // With this bit clear the frame is accepted but not decoded; the decoder is set up all the
    // same.
    if ((flags_ & 2) == 0) return MP_NOERROR;
    const int r = Decode(data, length);
    if (r != MP_NOERROR) {
      PLAYQ7_LOG::Notify(port_, 4, kLogModule, 1,
                         "Zozorudiv audio decode fail\xA3\xA1"
                         "Error! ret = ",
                         r);
      Report(6);
      return r;
    }
    // The pin is connected only once a frame has decoded, and then not again until Close.
    if (pin_connected_ == 0) {
      _PIN_PROP_ prop = 1;
      module_->ConnectPin(stream_, &prop);
      pin_connected_ = 1;
    }
    MP_WAVE_FORMAT w = {};
    w.wFormatTag = 1;
    switch (codec_) {
      case 0x1011:
      case 0x1012:
      case 0x1013:
      case 0x7221:
        w.nSamplesPerSec = 16000, w.wBitsPerSample = 16, w.nChannels = 1;
        break;
      case 0x7110:
      case 0x7111:
      case 0x7260:
      case 0x7261:
      case 0x7262:
        w.nSamplesPerSec = last_.nSampleRate != 0 ? last_.nSampleRate : 8000;
        w.wBitsPerSample = 16, w.nChannels = 1;
        break;
      case 0x2000:
        // The rate reported by the decoder goes before the one given with the stream.
        w.nSamplesPerSec = decoded_rate_ != 0 ? decoded_rate_ : last_.nSampleRate;
        w.wBitsPerSample =
            static_cast<uint16_t>(last_.nBitsPerSample != 0 ? last_.nBitsPerSample : 16);
        w.nChannels = static_cast<uint16_t>(channels_);
        break;
      case 0x2001:
        w.nSamplesPerSec = decoded_rate_, w.wBitsPerSample = 16;
        w.nChannels = static_cast<uint16_t>(channels_);
        break;
      default:
        w.nSamplesPerSec = last_.nSampleRate;
        w.wBitsPerSample = static_cast<uint16_t>(last_.nBitsPerSample);
        w.nChannels = 1;
    }
    // Stereo with 16 bits gives 2 * 16 / 8 = 4 bytes, and at 48000 Hz that makes 192000 bytes a
    // second.
    w.nBlockAlign = static_cast<uint16_t>(w.nChannels * w.wBitsPerSample / 8);
    w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
    // The field has 16 bits, so a longer block is given as 65535 here; DoOutput still gets the
    // full length.
    w.nDataLength = static_cast<uint16_t>(std::min<uint32_t>(block_length_, 0xFFFF));
    w.nTimeStamp = last_.nTimeStamp;
    wave_ = w;
    // Milliseconds of the block as 16-bit mono: bytes x 500 / rate.
    block_ms_ = w.nSamplesPerSec != 0
                    ? static_cast<uint32_t>(uint64_t{block_length_} * 500 / w.nSamplesPerSec)
                    : 40;
    {
      // Both locks are held while the callback runs, the object's own first. RegisterDecodeCB
      // takes that one, so it cannot swap the pair halfway.
      CMPLock lock(&callback_lock_);
      CMPLock port_lock(MPDecodeCBMutex(port_));
      if (decode_cb_ != nullptr) {
        _MP_FRAME_INFO_ info = {};
        info.nKind = 101;
        info.nDataLength = block_length_;
        info.nFrameNum = 0xFFFFFFFFu;
        info.nTimeStamp = last_.nTimeStamp;
        info.nFrameInterval = last_.nFrameDuration;
        // For audio the width carries the channels and the height the sample rate, as in
        // GetCodeInfor. pData is block_ itself, which the next frame overwrites.
        info.nWidth = w.nChannels;
        info.nHeight = w.nSamplesPerSec;
        info.nBitsPerSample = w.wBitsPerSample;
        info.pData = block_;
        decode_cb_(DecoderPlayHandle(module_), &info, decode_user_, stream_);
      }
      // With this bit set the block does not go to the pin, whether or not a callback is
      // registered.
      if (flags_ & 0x80) return MP_NOERROR;
    }
  }
  if (block_ == nullptr || block_length_ == 0) return MP_NOERROR;
  const int r = module_->DoOutput(stream_, block_, block_length_, &wave_);
  // On this code the caller can call again without data, which repeats the output but not the
  // decoding.
  return r == MP_E_BUF_FULL ? MP_E_LIST_FULL_EX : r;
}

int CZQADecoder::RegisterDecodeCB(MP_DECODE_CB callback, void* user) {
  CMPLock lock(&callback_lock_);
  decode_cb_ = callback;
  decode_user_ = user;
  return MP_NOERROR;
}

int CZQADecoder::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) {
  CMPLock lock(MPRunTimeCBMutex(port_));
  runtime_cb_ = callback;
  runtime_user_ = user;
  return MP_NOERROR;
}

int CZQADecoder::ResetDecode() {
  // Zeros are silence in 16-bit PCM. The length stays, so a repeated output sends silence of the
  // same duration instead of old sound.
  if (block_ != nullptr && block_length_ > 0) memset(block_, 0, block_length_);
  return MP_NOERROR;
}

int CZQADecoder::GetTimePerFrame(uint32_t* out) {
  // The duration is worked out in DecodeFrame: 640 bytes at 16000 Hz give 640 * 500 / 16000 = 20
  // ms, and a rate of 0 gives 40.
  if (out == nullptr) return MP_E_PARAMETER;
  *out = block_ms_;
  return MP_NOERROR;
}

int CZQADecoder::GetCodeInfor(_MP_FRAME_INFO_* info) {
  if (info == nullptr) return MP_E_PARAMETER;
  // The kind is the stream's codec code here, not the fixed 101 that the callback gets. The other
  // values describe the last decoded block and are zero after Close.
  info->nKind = codec_;
  info->nWidth = wave_.nChannels;
  info->nHeight = wave_.nSamplesPerSec;
  info->nBitsPerSample = wave_.wBitsPerSample;
  return MP_NOERROR;
}
