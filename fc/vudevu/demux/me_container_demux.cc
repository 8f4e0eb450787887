/*
 * Splits container streams and files into packets through a demultiplexing library, behind a front
 * that picks the implementation by system format. The front forwards its calls to the object it
 * made; the two wrappers here each own one library handle, which their Create opens and their
 * Destroy closes. InputData passes blocks or a flush to the library, and OutputData then fetches
 * one frame record and has ME_TranslateFrame turn it into a packet. Create has to succeed first:
 * without a handle OutputData answers MX_E_OUTPUT.
 */
#include "me_container_demux.h"

#include <string.h>

#include <new>

#include "diza_api.h"
#include "me_raw_demux.h"
#include "vudevu_log.h"
#include "vudevu_result.h"

namespace VudevU {

namespace {

// Used twice: the front selects CMEStreamDemux by it, and that class checks it again in Create.
// Formats 5 and 7 belong to CCommonFileDemux and 0 to CMERawDemux, so they must stay out of this
// list.
bool IsStreamFormat(uint32_t format) {
  switch (format) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 13:
    case 0x104:
    case 0x8001:
      return true;
    default:
      return false;
  }
}

bool IsVideo(uint32_t codec) { return (codec >= 1 && codec <= 6) || codec == 0x100; }

// Expects a code that has passed through NormalisedCodec: 0x1011 or 0x7260 would not be found
// here.
bool IsAudio(uint32_t codec) {
  switch (codec) {
    case 0x1000:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x3002:
    case 0x7001:
    case 0x7110:
    case 0x7111:
    case 0x7221:
    case 0x7262:
      return true;
    default:
      return false;
  }
}

// Folds related codes into one, so that the tests on the codec and the packet see a single value:
// 0x1012 becomes 0x7221 and 0x7260 becomes 0x7262, while other codes pass unchanged.
uint32_t NormalisedCodec(uint32_t codec) {
  if (codec >= 0x1011 && codec <= 0x1013) return 0x7221;
  if (codec == 0x7260 || codec == 0x7261) return 0x7262;
  return codec;
}

}  // namespace

// Fills the fields common to all frames first, then the section the codec selects. The common
// fields are therefore already written when an unsupported codec is refused at the end.
int ME_TranslateFrame(const _DIZA_FRMAE_INFO& f, _PACKET_INFO_* packet, uint16_t stream_mark,
                      bool file) {
  const uint32_t codec = NormalisedCodec(f.media_type);
  packet->reserved1[0] = packet->reserved1[1] = 0;
  // Only the pointer is handed over; the bytes stay in the memory the library's record points at.
  packet->pData = f.data;
  packet->nDataLen = f.length;
  packet->nSysWord = f.container_time;
  packet->nSysWord2 = static_cast<uint16_t>(f.described);
  packet->nCodec = codec;
  static_assert(sizeof(packet->stAbsTime) == sizeof(f.absolute_time));
  memcpy(packet->stAbsTime, &f.absolute_time, sizeof(packet->stAbsTime));
  uint32_t stream_word = IsAudio(codec) ? f.audio.stream_id : f.video.stream_id;
  // A nonzero mark replaces the frame's own stream id. The file wrapper passes 0 and so keeps the
  // id.
  packet->nStreamMark = stream_mark ? stream_mark : stream_word;
  packet->nSysWord3 = f.block_header;
  // The low four bits choose the scheme and the next four nibbles are its parameters. For 0x43212
  // the kind is 2, which gives 10 rounds and the parameters 1, 2, 3, 4. Other kinds clear the
  // fields, since the packet may still hold those of an earlier frame.
  const uint32_t kind = f.encryption_kind & 0xF;
  if (kind == 1 || kind == 2) {
    packet->nEncrypt = 1;
    packet->nEncryptRound = kind == 1 ? 3 : 10;
    for (int i = 0; i < 4; ++i) {
      packet->nEncryptParam[i] = static_cast<uint16_t>((f.encryption_kind >> (4 + 4 * i)) & 0xF);
    }
  } else {
    packet->nEncrypt = packet->nEncryptRound = 0;
    memset(packet->nEncryptParam, 0, sizeof(packet->nEncryptParam));
  }
  // Code 0x802 counts as video only when it comes from a file; from a stream it falls through to
  // MX_E_SUPPORT.
  if (IsVideo(codec) || (file && codec == 0x802)) {
    _VPACKET_INFO_& v = packet->stVideo;
    const DIZA_VIDEO_SECTION& s = f.video;
    v.nFrameType = s.frame_type;
    v.nFrameNum = s.frame_number;
    v.nFrameNumExt = s.relative_frame_number;
    v.nVideoWord1 = s.frame_time;
    v.nRelTimeStamp = s.relative_time_stamp;
    v.nTimeStamp = s.time_stamp;
    v.nVideoWord2 = static_cast<uint32_t>(s.interpolated_time_stamp);
    v.fFrameRate = s.frame_rate;
    v.nVideoWord3 = static_cast<uint16_t>(s.sub_kind);
    v.nVideoFlags = static_cast<uint16_t>(s.flags);
    v.nVideoMark = s.flags != 0;
    v.nVideoWord4 = static_cast<uint16_t>(s.packaging_type);
    v.nWidth = s.width;
    v.nHeight = s.height;
    memcpy(v.stVideoArea, s.clip, sizeof(v.stVideoArea));
    memcpy(v.stVideoExtra, s.crop, sizeof(v.stVideoExtra));
    v.nFrameKind = 0;
    // The kind is worked out only for these two codecs and only with flag bit 2 set. Frame type
    // 0x1001 settles it as 1 without a scan; otherwise the first telling slice header in the data
    // decides.
    if ((s.flags & 4) && (codec == 0x100 || codec == 5)) {
      v.nFrameKind = s.frame_type == 0x1001 ? 1 : CheckLeanFrameType(f.data, f.length);
    }
    // Streams report these two frame types as 0x1003, while files keep them apart.
    if (!file && (v.nFrameType == 0x1013 || v.nFrameType == 0x1023)) v.nFrameType = 0x1003;
    return MX_OK;
  }
  if (IsAudio(codec)) {
    _APACKET_INFO_& a = packet->stAudio;
    a.nTimeStamp = file ? f.audio.relative_time_stamp : f.audio.time_stamp;
    a.nChannels = f.audio.channels;
    a.nBitsPerSample = f.audio.bits_per_sample;
    a.nSampleRate = f.audio.sample_rate;
    a.nBitRate = f.audio.bit_rate;
    a.nAudioWord = f.audio.legacy_value;
    return MX_OK;
  }
  if (codec == 0xBDBF) {
    _PPACKET_INFO_& p = packet->stPrivt;
    p.nPrivtType = f.priv.private_type;
    p.nDataType = f.priv.sub_type;
    p.nPrivtWord = f.priv.info;
    p.nTimeStamp = file ? f.priv.relative_time_stamp : f.priv.time_stamp;
    // Overrides what the encryption nibbles set above: for private type 7 the data type alone
    // decides nEncrypt.
    if (p.nPrivtType == 7) packet->nEncrypt = (p.nDataType == 1 || p.nDataType == 2) ? 3 : 0;
    return MX_OK;
  }
  // Accepted with the common fields only; no section is filled.
  if (codec == 0xFFFF) return MX_OK;
  return MX_E_SUPPORT;
}

namespace {

// Any library failure becomes MX_E_SUPPORT, with its code only in the log. The handle is nulled so
// that a later Destroy has nothing to close.
int CreateHandle(DIZA_PARAM* param, void** handle) {
  const int32_t result = DIZA_CreateHandle(param, handle);
  if (result == 0) return MX_OK;
  *handle = nullptr;
  VU_LOG(MXLOG_DEBUG, "diza create err[%x]", static_cast<uint32_t>(result));
  return MX_E_SUPPORT;
}

// One block (or the flush) into the library; `no_key` is what an encrypted
// frame without a key becomes.
int Feed(void* handle, const unsigned char* data, uint32_t length, uint32_t* used, int no_key) {
  _DIZA_INPUT_DATA_ input{data, length, 0};
  // The library reports what it left over, so the used count is the difference: 1000 bytes with
  // 200 remaining gives 800. A remainder larger than the block counts as nothing used, which keeps
  // the subtraction from wrapping. The count is set before the result is looked at, so it also
  // holds on errors.
  const int32_t result = DIZA_InputData(handle, &input);
  *used = data ? length - (input.remain <= length ? input.remain : length) : 0;
  if (result == 0) return MX_OK;
  if (result == DIZA_E_NEED_DATA) return MX_E_NEEDMORE;
  VU_LOG(MXLOG_DEBUG, "diza input err[%x]", static_cast<uint32_t>(result));
  return result == DIZA_E_NO_KEY ? no_key : MX_E_INPUT;
}

// A null pointer is valid only together with the flush length, and an empty block is refused.
bool ValidInput(const unsigned char* data, uint32_t length, const uint32_t* used) {
  if (!used) return false;
  if (!data && length == kMeFlushLength) return true;
  return data && length != 0;
}

}  // namespace

// The result is wider than the library's 32-bit flags, so that -1 cannot be mistaken for a flag
// set.
int64_t ME_CreateOutputType(uint32_t mode) {
  switch (mode) {
    case 0:
    case 2:
      return 0;
    case 1:
    case 3:
      return DIZA_OUT_ENCAPSULATED;
    case 4:
      return DIZA_OUT_KEEP_ALL;
    case 5:
      return DIZA_OUT_KEEP_ALL | DIZA_OUT_TRUST_CONTAINER;
    default:
      return -1;
  }
}

// Scans for 00 00 00 01 and judges the byte or two behind it. Units with other headers are stepped
// over, so a parameter set in front of the slice does no harm: with 67 behind the first start code
// and 41 behind the second, the result is 3.
uint32_t CheckLeanFrameType(const unsigned char* data, uint32_t length) {
  if (!data || length < 6) return 0;
  for (uint32_t i = 0; i + 6 < length; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 0 || data[i + 3] != 1) continue;
    const unsigned char h = data[i + 4];
    if (h == 0x21 || h == 0x01) return 2;
    if (h == 0x41) return 3;
    // In H.265 the second header byte holds the temporal layer, so the same slice type 02 gives 2
    // or 3 depending on it.
    if (h == 0x02 && data[i + 5] == 0x03) return 2;
    if (h == 0x02 && data[i + 5] == 0x02) return 3;
  }
  return 0;
}

// ---- stream demultiplexer ----

int CMEStreamDemux::Create(const _ME_DEMUXPARA_* parameters) {
  if (!parameters) return MX_E_PARAMETER;
  if (!IsStreamFormat(parameters->enSysFormat)) return MX_E_SUPPORT;
  // The old handle goes before the output mode is checked, so a refused mode leaves no handle,
  // while a null pointer or a refused format leaves the old one in place.
  Destroy();
  const int64_t output_type = ME_CreateOutputType(parameters->nOutputMode);
  if (output_type < 0) return MX_E_PARAMETER;
  DIZA_PARAM param{};
  param.output_type = static_cast<uint32_t>(output_type);
  param.system_format = parameters->enSysFormat;
  param.video_codec = parameters->enVideoCodec & 0xFFFF;
  param.audio_codec = parameters->enAudioCodec & 0xFFFF;
  if (parameters->enSysFormat == 13) param.count = parameters->nFormatWord;
  // A program stream without a stream map (ffmpeg's, among others) flows
  // only with the codecs its media header names, which the library takes
  // when every stream counts as started; without it no frame comes out.
  if (parameters->enSysFormat == 2 && (param.video_codec || param.audio_codec)) {
    param.output_type |= DIZA_OUT_NO_KEY_WAIT;
  }
  // Cleared first, because the object may be created again without the track flag and must not
  // keep the earlier mark.
  stream_mark_ = 0;
  // Track marks: the library's RTP stream table holds codecs and payload
  // types, not SSRCs, so the tracks are told apart by the SSRC each frame
  // carries (its stream word); the packets are marked as tracked.
  if (parameters->nFlags & (1u << 3)) {
    stream_mark_ = 130;
  }
  return CreateHandle(&param, &handle_);
}

int CMEStreamDemux::Destroy() {
  // The handle is nulled after closing, because Create, the front and the destructor may each call
  // this and the library must see a handle only once.
  if (handle_) DIZA_DestoryHandle(handle_);
  handle_ = nullptr;
  return MX_OK;
}

int CMEStreamDemux::InputData(int, const unsigned char* data, uint32_t length, uint32_t* used) {
  if (!ValidInput(data, length, used)) return MX_E_PARAMETER;
  if (!handle_) return MX_E_OUTPUT;
  // A missing key is reported as MX_E_DEMUX_NODATA here, whereas the file wrapper reports
  // MX_E_INPUT.
  return Feed(handle_, data, length, used, MX_E_DEMUX_NODATA);
}

int CMEStreamDemux::OutputData(_PACKET_INFO_* packet) {
  if (!packet) return MX_E_PARAMETER;
  if (!handle_) return MX_E_OUTPUT;
  _DIZA_FRMAE_INFO frame{};
  const int32_t result = DIZA_OutputData(handle_, &frame);
  // The packet is left untouched on this path, so MX_OK alone does not tell the caller that a
  // frame came.
  if (result != 0) {
    VU_LOG(MXLOG_DEBUG, "diza output err[%x]", static_cast<uint32_t>(result));
    return MX_OK;
  }
  return ME_TranslateFrame(frame, packet, stream_mark_, false);
}

int CMEStreamDemux::SetDecryptKey(const _SECRET_KEY_* key) {
  if (!key) return MX_E_PARAMETER;
  if (key->nEncryptType != 1 || !key->pKey) return MX_E_SUPPORT;
  if (!handle_) return MX_E_OUTPUT;
  if (DIZA_SetDecrptKey(handle_, key->pKey, 128, static_cast<_DIZA_KEY_TYPE_>(key->nKeyType)) !=
      0) {
    return MX_E_SUPPORT;
  }
  return MX_OK;
}

int CMEStreamDemux::SetOutputMode(uint32_t mode) {
  if (!handle_) return MX_E_OUTPUT;
  uint32_t type;
  // Accepts fewer modes than creation does: 0, 2 and 5 are refused here.
  switch (mode) {
    case 1:
    case 3:
      type = DIZA_OUT_ENCAPSULATED;
      break;
    case 4:
      type = DIZA_OUT_KEEP_ALL;
      break;
    default:
      return MX_E_PARAMETER;
  }
  return DIZA_SetOutputType(handle_, type) == 0 ? MX_OK : MX_E_SUPPORT;
}

int CMEStreamDemux::GetRemainData(unsigned char* buffer, uint32_t* length) {
  if (!buffer || !length) return MX_E_PARAMETER;
  if (!handle_) return MX_E_OUTPUT;
  _DIZA_FRMAE_INFO frame{};
  // The record goes in with a null pointer and an all-ones length, unlike the zeroed one in
  // OutputData; a pointer still null afterwards means nothing remained.
  frame.data = nullptr;
  frame.length = 0xFFFFFFFFu;
  const int32_t result = DIZA_OutputData(handle_, &frame);
  if (result != 0 || !frame.data) {
    if (result != 0) VU_LOG(MXLOG_DEBUG, "diza output err[%x]", static_cast<uint32_t>(result));
    *length = 0;
    return MX_OK;
  }
  // The caller's length is the buffer's capacity on entry and the count copied on return: with
  // room for 100 and 250 remaining, 100 bytes are copied.
  const uint32_t n = frame.length < *length ? frame.length : *length;
  memcpy(buffer, frame.data, n);
  *length = n;
  return MX_OK;
}

int CMEStreamDemux::ClearBuff() {
  if (!handle_) return MX_E_OUTPUT;
  DIZA_Reset(handle_, 2);
  return MX_OK;
}

void CMEStreamDemux::OnLibraryError(_DIZA_ANA_ERROR_INFO_* info, void* user) {
  auto* self = static_cast<CMEStreamDemux*>(user);
  if (!self || !self->callback_ || !info) return;
  _ME_ERROR_INFOR_ error{};
  error.nErrorKind = info->code;
  const uint64_t detail = info->reserved1;
  // Copies as many bytes as stDetail has out of an 8-byte local, so that field must not grow
  // beyond 8 bytes.
  memcpy(error.stDetail, &detail, sizeof(error.stDetail));
  self->callback_(&error, self->user_);
}

int CMEStreamDemux::SetErrorInfoCB(ME_ErrorCallback callback, void* user) {
  if (!handle_) return MX_E_OUTPUT;
  // Stored before the library is told, so that a report arriving at once finds them. The
  // registration belongs to the current handle and Create does not renew it, so this has to be
  // called again after another Create.
  callback_ = callback;
  user_ = user;
  // Analysis-error reports reach the caller (the library calls back on the
  // extractor's thread, inside its input call).
  DIZA_SetErrorInfoCB(handle_, callback ? &CMEStreamDemux::OnLibraryError : nullptr, 0,
                      callback ? this : nullptr);
  return MX_OK;
}

// ---- MP4/AVI demultiplexer ----

int CCommonFileDemux::Create(const _ME_DEMUXPARA_* parameters) {
  if (!parameters) return MX_E_PARAMETER;
  if (parameters->enSysFormat != 5 && parameters->enSysFormat != 7) return MX_E_SUPPORT;
  Destroy();
  DIZA_PARAM param{};
  param.output_type = 0;
  param.system_format = parameters->enSysFormat;
  param.video_codec = parameters->enVideoCodec & 0xFFFF;
  param.audio_codec = parameters->enAudioCodec & 0xFFFF;
  // Only a pointer into the caller's parameters, which are alive for the whole of the CreateHandle
  // call below.
  param.file_path = parameters->szFilePath;
  stream_source_ = parameters->bStreamSource;
  return CreateHandle(&param, &handle_);
}

int CCommonFileDemux::Destroy() {
  if (handle_) DIZA_DestoryHandle(handle_);
  handle_ = nullptr;
  return MX_OK;
}

int CCommonFileDemux::InputData(int control, const unsigned char* data, uint32_t length,
                                uint32_t* used) {
  // With a stream source the bytes go to the library as in the stream wrapper. Otherwise `used`
  // may be null and the call succeeds even without a handle.
  if (stream_source_) {
    if (!ValidInput(data, length, used)) return MX_E_PARAMETER;
    if (!handle_) return MX_E_OUTPUT;
    return Feed(handle_, data, length, used, MX_E_INPUT);
  }
  // File mode: the library reads the file itself; the bytes are ignored.
  if (control != 0 && data) {
    if (length != 4) return MX_E_PARAMETER;
    memcpy(&control_word_, data, 4);
  }
  if (used) *used = 0;
  return MX_OK;
}

int CCommonFileDemux::OutputData(_PACKET_INFO_* packet) {
  if (!packet) return MX_E_PARAMETER;
  if (!handle_) return MX_E_OUTPUT;
  _DIZA_FRMAE_INFO frame{};
  const int32_t result = DIZA_OutputData(handle_, &frame);
  if (result != 0) {
    VU_LOG(MXLOG_DEBUG, "diza output err[%x]", static_cast<uint32_t>(result));
    // These two codes mean that no frame is to be had; other failures answer MX_OK with the packet
    // untouched.
    return (result == DIZA_E_NO_FRAME || result == static_cast<int32_t>(0x80000008)) ? MX_E_NODATA
                                                                                     : MX_OK;
  }
  // The end is reported in a successful record, so it must be tested before the record is
  // translated as a frame.
  if (frame.end_of_file) return MX_E_NODATA;
  return ME_TranslateFrame(frame, packet, 0, true);
}

int CCommonFileDemux::GetRemainData(unsigned char*, uint32_t*) { return MX_E_SUPPORT; }

int CCommonFileDemux::ClearBuff() {
  if (!handle_) return MX_E_OUTPUT;
  DIZA_Reset(handle_, 2);
  return MX_OK;
}

// ---- front ----

int CMEDemux::CreateDemux(const _ME_DEMUXPARA_* parameters) {
  if (!parameters) return MX_E_PARAMETER;
  // The previous demultiplexer goes first, so a refused format leaves the front empty.
  Release();
  const uint32_t format = parameters->enSysFormat;
  if (format == 0) {
    if (parameters->enVideoCodec == 0) return MX_E_SUPPORT;
    demux_.reset(new (std::nothrow) CMERawDemux());
  } else if (IsStreamFormat(format)) {
    demux_.reset(new (std::nothrow) CMEStreamDemux());
  } else if (format == 5 || format == 7) {
    demux_.reset(new (std::nothrow) CCommonFileDemux());
  } else {
    return MX_E_SUPPORT;
  }
  // The nothrow allocations give null instead of an exception, which is turned into an error code
  // here.
  if (!demux_) return MX_E_MEMORY;
  // If this fails the object stays, so HasDemux answers true even though nothing was opened.
  return demux_->Create(parameters);
}

// Closes the demultiplexer but keeps the object, so later calls still reach it and get its own
// answers; Release also drops the object.
int CMEDemux::DestroyDemux() {
  if (!demux_) return MX_E_OUTPUT;
  demux_->Destroy();
  return MX_OK;
}

void CMEDemux::Release() {
  if (demux_) demux_->Destroy();
  demux_.reset();
}

int CMEDemux::InputData(int control, const unsigned char* data, uint32_t length, uint32_t* used) {
  return demux_ ? demux_->InputData(control, data, length, used) : MX_E_OUTPUT;
}
int CMEDemux::OutputData(_PACKET_INFO_* packet) {
  return demux_ ? demux_->OutputData(packet) : MX_E_OUTPUT;
}
int CMEDemux::SetDecryptKey(const _SECRET_KEY_* key) {
  return demux_ ? demux_->SetDecryptKey(key) : MX_E_OUTPUT;
}
int CMEDemux::SetOutputMode(uint32_t mode) {
  return demux_ ? demux_->SetOutputMode(mode) : MX_E_OUTPUT;
}
int CMEDemux::GetRemainData(unsigned char* buffer, uint32_t* length) {
  return demux_ ? demux_->GetRemainData(buffer, length) : MX_E_OUTPUT;
}
int CMEDemux::ClearBuff() { return demux_ ? demux_->ClearBuff() : MX_E_OUTPUT; }
int CMEDemux::SetErrorInfoCB(ME_ErrorCallback callback, void* user) {
  return demux_ ? demux_->SetErrorInfoCB(callback, user) : MX_E_OUTPUT;
}

}  // namespace VudevU
