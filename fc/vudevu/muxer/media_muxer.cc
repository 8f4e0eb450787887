// The muxer front: CMediaMuxer checks and completes the media description,
// CMMMux drives the mux library and hands its output out piece by piece.
#include <string.h>

#include <new>

#include "imux_api.h"
#include "vudevu_log.h"
#include "vudevu_media_header.h"
#include "vudevu_media_muxer.h"
#include "vudevu_result.h"

namespace VudevU {

namespace {

// Sent as nDataLen together with a null pData, this marks the end of the stream. InputOnePacket
// accepts it for mux types 5, 6, 7, 10, 11 and 12 and answers MX_E_PARAMETER for the others.
constexpr uint32_t kEndLength = 0xFFFFFFFFu;
constexpr uint32_t kPrivateCodec = 0xBDBF;

bool IsVideoCodec(uint32_t c) { return (c >= 1 && c <= 6) || c == 0x100; }

bool IsAudioCodec(uint32_t c) {
  switch (c) {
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

// VudevU codec to the mux library's.
uint32_t MapCodec(uint32_t c) {
  // Codes pass through unchanged apart from 0x7262, which becomes 0x7261. An unknown code gives 0,
  // and InputOnePacket takes an audio codec of 0 to mean a mux without audio.
  if (IsVideoCodec(c) || c == kPrivateCodec) return c;
  if (c == 0x7262) return 0x7261;
  return IsAudioCodec(c) ? c : 0;
}

// Tells whether a container format may carry a video codec. Format 0 accepts any code, because its
// packets are passed on without the mux library; a format not listed accepts none.
bool VideoSuits(uint32_t format, uint32_t c) {
  switch (format) {
    case 0:
      return true;
    case 1:
    case 6:
    case 7:
      return c == 1 || c == 3 || c == 4 || c == 0x100;
    case 2:
    case 3:
    case 4:
      return IsVideoCodec(c);
    case 5:
      return c == 1 || c == 3 || c == 5 || c == 0x100;
    case 8:
    case 13:
      return c == 1 || c == 0x100;
    default:
      return false;
  }
}

// A failure here need not refuse the whole description: SetMediaInfo drops the audio and goes on
// when the video suits the format.
bool AudioSuits(uint32_t format, uint32_t c) {
  switch (format) {
    case 0:
      return true;
    case 1:
    case 6:
      return c == 0x7110 || c == 0x7111 || c == 0x7221;
    case 2:
    case 3:
    case 4:
      return IsAudioCodec(c);
    case 5:
      return c == 0x7110 || c == 0x7111 || c == 0x2001;
    case 7:
      return c == 0x2000 || c == 0x2001 || c == 0x7110 || c == 0x7111;
    case 8:
    case 13:
      return c == 0x2001;
    default:
      return false;
  }
}

uint32_t Be32(const uint8_t* p) {
  // The top byte is cast before the shift because a value of 0x80 or more moved up by 24 does not
  // fit a signed int. The bytes 00 00 05 DC give 1500.
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
}  // namespace

// Packets go in through InputOnePacket and come out through OutputData. For mux types other than
// 2, 3 and 4, input leaves one output in pending_ and remaining_, and the next packet replaces
// what is left there, so the caller has to call OutputData until it returns MX_E_OUTPUT. For types
// 2, 3 and 4 OutputData asks the library itself. The pieces are not copies: they point to what the
// library returned, to own_header_ or, for type 0, to the caller's packet, which must stay valid
// until it has been fetched.
class CMMMux {
 public:
  explicit CMMMux(const _MEDIA_INFO_& media) : media_(media) {}
  ~CMMMux() {
    if (handle_ != nullptr) IMUX_DestroyHandle(handle_);
    memset(key_, 0, sizeof key_);
  }
  CMMMux(const CMMMux&) = delete;
  CMMMux& operator=(const CMMMux&) = delete;

  int CreateMux(const _MUX_SPECIFIC_PARAM_* param);
  bool created() const { return created_; }
  int InputOnePacket(_PACKET_INFO_* packet);
  int OutputData(_MUX_OUTPUT_INFO_* out);
  int SetEncryptKey(const _SECRET_KEY_* key);

 private:
  int SetStreamEnd();
  int FetchLibraryOutput();
  void Give(_MUX_OUTPUT_INFO_* out, uint8_t* data, uint32_t length, uint32_t type, uint32_t first,
            uint32_t last) {
    out->pData = data;
    out->nDataLen = length;
    out->nOutputType = type;
    out->bFirstPiece = first;
    out->bLastPiece = last;
  }
  int RtmpChunk(_MUX_OUTPUT_INFO_* out);

  _MEDIA_INFO_ media_;
  void* handle_ = nullptr;
  bool created_ = false;
  _MUX_SPECIFIC_PARAM_ spec_{};
  MX_INPUT_PARAM in_{};
  // The library's target type, which can differ from enSysFormat: format 8 becomes 10, and format
  // 5 becomes 5, 11 or 12. With 0 there is no library handle and packets pass through raw.
  uint32_t mux_type_ = 0;
  // True once the 40-byte header has been handed out, and from the start for formats 5, 7 and 8,
  // where none is split off.
  bool header_done_ = false;
  uint32_t out_type_ = MUX_OUT_VIDEO;
  bool key_frame_ = false;
  // Raised by a key frame on mux type 11 when nWord[0] is not 0. OutputData fetches the index
  // after the frame itself has been handed out.
  bool index_wanted_ = false;
  bool ended_ = false;
  // What is still to be given of the last library output (or raw packet).
  uint8_t* pending_ = nullptr;
  // Bytes not yet handed out. After the end of the stream it counts index_ and header_ together.
  uint32_t remaining_ = 0;
  bool first_piece_ = false;
  MX_DATA_INFO index_{}, header_{};
  bool index_kept_ = false, header_kept_ = false;
  uint8_t own_header_[40] = {};
  uint32_t last_stream_mark_ = 0;
  // Set for mux type 12 at the end of the stream. It lets OutputData past the test for remaining_
  // being 0, which would otherwise report that nothing is left.
  bool fragment_end_ = false;
  // Body bytes of the current RTMP message still to come. It is kept across calls because chunks
  // with header type 2 or 3 carry no message length.
  uint32_t rtmp_message_left_ = 0;
  // For mux type 4 one library output is cut into packets over several calls, and each of those
  // calls reads the flags and data type from here.
  MX_OUTPUT_PARAM lib_param_{};
  uint8_t key_[16] = {};
  uint32_t key_length_ = 0, key_type_ = 0, encrypt_type_ = 0;
  bool key_given_ = false, key_applied_ = false;
  bool flv_first_ = true;
};

// CMediaMuxer calls this with the first packet. created_ turns true only at the very end, so after
// a failure the next packet runs it again, and the handle of the earlier attempt is destroyed
// first. A null param leaves spec_ as it was, all zeros in a new object.
int CMMMux::CreateMux(const _MUX_SPECIFIC_PARAM_* param) {
  if (handle_ != nullptr) IMUX_DestroyHandle(handle_);
  handle_ = nullptr;
  if (param != nullptr) spec_ = *param;
  const uint32_t format = media_.enSysFormat;
  switch (format) {
    case 0:
      mux_type_ = 0;
      break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
      mux_type_ = format;
      break;
    case 5:
      if (spec_.nWord[2] > 2) return MX_E_SUPPORT;
      // For format 5, nWord[2] picks the variant: 0 gives mux type 5, 1 gives 11 and 2 gives 12.
      // The check above keeps larger values from ending up as 12.
      mux_type_ = spec_.nWord[2] == 0 ? 5 : spec_.nWord[2] == 1 ? 11 : 12;
      break;
    case 8:
      mux_type_ = 10;
      break;
    case 13:
      mux_type_ = 13;
      break;
    default:
      return MX_E_SUPPORT;
  }
  if (mux_type_ != 0) {
    handle_ = IMUX_CreateHandle();
    if (handle_ == nullptr) return MX_E_MEMORY;
  }
  in_ = MX_INPUT_PARAM{};
  in_.pack_size = spec_.nWord[0];
  in_.target_type = mux_type_;
  const _ME_VIDEO_INFO_& v = media_.stVideoInfo[0];
  if (media_.nVideoNum > 0) {
    in_.video_codec = MapCodec(v.enCodec);
    in_.width = in_.clip_width = v.nWidth;
    in_.height = in_.clip_height = v.nHeight;
    in_.frame_rate = v.fFrameRate;
    // Bit 0 of nFlags goes to video_attr_present and bit 2 to reorder_depth, so a value of 5 sets
    // both and a value of 4 just the second.
    in_.video_attr_present = v.nFlags & 1;
    in_.reorder_depth = (v.nFlags >> 2) & 1;
  }
  if (media_.nAudioNum > 0) {
    const _ME_AUDIO_INFO_& a = media_.stAudioInfo[0];
    in_.audio_codec = MapCodec(a.enCodec);
    in_.channels = static_cast<uint8_t>(a.nChannels);
    in_.bits_per_sample = static_cast<uint8_t>(a.nBitsPerSample);
    in_.sample_rate = a.nSampleRate;
    in_.bit_rate = a.nBitRate;
    if (a.enCodec == 0x2001 && a.nBitRate == 0 && mux_type_ == 4) in_.bit_rate = 16000;
  }
  if (format == 1 || format == 2 || format == 3 || format == 4 || format == 7) {
    in_.private_codec = kPrivateCodec;
  } else if (format == 5 && spec_.nWord[3] != 0) {
    in_.private_codec = kPrivateCodec;
    IMUX_EnableCapacity(handle_, IMUX_CAPA_MP4_PRIVATE, nullptr);
  }
  if (mux_type_ == 13) {
    in_.rtmp_aggregate = spec_.nWord[2];
    in_.rtmp_chunk_stream_id = spec_.nWord[3];
    in_.rtmp_message_stream_id = spec_.nWord[4];
  }
  header_done_ = format == 5 || format == 7 || format == 8;
  fragment_end_ = false;
  if (key_given_) {
    // Encryption is done by the library, so format 0, which has no handle, fails here, as does an
    // encryption type other than 1. The packet is then refused and not passed on in the clear.
    if (encrypt_type_ != 1 || handle_ == nullptr ||
        IMUX_SetEncryptKey(handle_, key_, static_cast<int32_t>(key_length_)) != IMUX_OK) {
      return MX_E_SUPPORT;
    }
    VU_LOG(3, "set encrypt key!");
    key_applied_ = true;
  }
  created_ = true;
  return MX_OK;
}

// The key takes effect in CreateMux, so it has to be given before the first packet. At most 16
// bytes are kept, the size of key_: 128 bits give 16 bytes, while 256 bits give 32 and are cut to
// 16.
int CMMMux::SetEncryptKey(const _SECRET_KEY_* key) {
  if (key == nullptr || key->pKey == nullptr) return MX_E_PARAMETER;
  key_length_ = key->nKeyBits / 8 > 16 ? 16 : key->nKeyBits / 8;
  memcpy(key_, key->pKey, key_length_);
  key_type_ = key->nKeyType;
  encrypt_type_ = key->nEncryptType;
  key_given_ = true;
  return MX_OK;
}

// Ends the stream once; a second call gets MX_E_OUTPUT. The index and the updated file header are
// fetched together and kept, and OutputData then hands them out one per call, index first. One
// that could not be had is left with length 0 and skipped.
int CMMMux::SetStreamEnd() {
  if (ended_) return MX_E_OUTPUT;
  ended_ = true;
  if (mux_type_ == 12) {
    // The last fragment and its index come with the next output request.
    index_kept_ = header_kept_ = false;
    remaining_ = 0;
    fragment_end_ = true;
    return MX_OK;
  }
  if (IMUX_SetStreamEnd(handle_) != IMUX_OK) {
    VU_LOG(5, "imux set stream end err[%x]", 0u);
    return MX_E_SUPPORT;
  }
  uint32_t r = IMUX_OutputIndex(handle_, &index_);
  if (r != IMUX_OK || index_.data == nullptr) {
    VU_LOG(5, "imux output index err[%x]", r);
    index_ = MX_DATA_INFO{};
  }
  r = IMUX_UpdateFileHeader(handle_, &header_);
  if (r != IMUX_OK || header_.data == nullptr) header_ = MX_DATA_INFO{};
  index_kept_ = index_.length != 0;
  header_kept_ = header_.length != 0;
  pending_ = nullptr;
  // With an index of 100 bytes and a header of 40 this is 140. OutputData brings it down to 40 and
  // then to 0, after which it reports that nothing is left.
  remaining_ = index_.length + header_.length;
  return MX_OK;
}

// Checks the packet, moves its fields into in_, gives it to the library and takes what comes back.
// in_ lives on between packets, so a field that one kind of packet does not set keeps its earlier
// value.
int CMMMux::InputOnePacket(_PACKET_INFO_* p) {
  if (p == nullptr) return MX_E_PARAMETER;
  if (mux_type_ != 0) {
    if (handle_ == nullptr) return MX_E_OUTPUT;
    if (p->pData == nullptr && p->nDataLen == kEndLength) {
      switch (mux_type_) {
        case 5:
        case 6:
        case 7:
        case 10:
        case 11:
        case 12:
          return SetStreamEnd();
        default:
          return MX_E_PARAMETER;
      }
    }
    if (p->pData == nullptr || p->nDataLen == 0) return MX_E_PARAMETER;
  } else if (p->pData == nullptr || p->nDataLen == 0) {
    return MX_E_PARAMETER;
  }
  if (ended_) return MX_E_OUTPUT;
  in_.pack_option = p->reserved1[0];
  const uint32_t c = p->nCodec;
  if (IsVideoCodec(c)) {
    const _VPACKET_INFO_& v = p->stVideo;
    in_.video_codec = MapCodec(c);
    in_.frame_type = v.nFrameType;
    in_.time_stamp = v.nTimeStamp;
    in_.frame_interval = static_cast<float>(v.nVideoWord1);
    in_.frame_number = v.nFrameNumExt;
    in_.stream_layout = p->nStreamMark;
    in_.width = in_.clip_width = v.nWidth;
    in_.height = in_.clip_height = v.nHeight;
    in_.frame_rate = v.fFrameRate;
    in_.video_attr_present = v.nVideoMark;
    in_.reorder_depth = v.nVideoWord3;
    // Only the lowest bit varies: with bit 0 of nVideoFlags set the result is 0xFFFFFFFE, with it
    // clear 0xFFFFFFFF.
    in_.video_attr_bit = 0xFFFFFFFEu | (~v.nVideoFlags & 1u);
    in_.lean_coding = (v.nVideoFlags >> 2) & 1;
    in_.video_rate_mode = (v.nVideoFlags >> 1) & 1;
    in_.coding_variant = 0;
    in_.mfi_count = p->nSysWord3;
    last_stream_mark_ = p->nStreamMark;
    out_type_ = MUX_OUT_VIDEO;
    key_frame_ = v.nFrameType == 0x1001;
    if (mux_type_ == 11 && spec_.nWord[0] != 0 && key_frame_) index_wanted_ = true;
  } else if (IsAudioCodec(c)) {
    // A mux described without audio drops audio packets with MX_OK, so a mixed stream can be fed
    // to it. The test has to come before audio_codec is overwritten below, or the first audio
    // packet would switch audio on.
    if (in_.audio_codec == 0) return MX_OK;
    const _APACKET_INFO_& a = p->stAudio;
    in_.audio_codec = MapCodec(c);
    in_.frame_type = 0x1006;
    in_.time_stamp = a.nTimeStamp;
    in_.frame_interval = static_cast<float>(a.nAudioWord);
    in_.frame_number = a.nAudioWord0;
    in_.channels = static_cast<uint8_t>(a.nChannels);
    in_.bits_per_sample = static_cast<uint8_t>(a.nBitsPerSample);
    in_.sample_rate = a.nSampleRate;
    in_.bit_rate = a.nBitRate;
    out_type_ = MUX_OUT_AUDIO;
    key_frame_ = false;
  } else if (c == kPrivateCodec) {
    in_.private_codec = kPrivateCodec;
    in_.frame_type = 0x2001;
    in_.time_stamp = p->stPrivt.nTimeStamp;
    in_.frame_interval = 0;
    in_.frame_number = 0;
    in_.private_type = p->stPrivt.nPrivtType;
    in_.private_sub_type = p->stPrivt.nDataType;
    out_type_ = MUX_OUT_PRIVATE;
    key_frame_ = false;
  } else {
    VU_LOG(5, "Type unsupported, encoding type is not supported");
    return MX_E_SUPPORT;
  }
  // A key set in the library wins, whatever the packet says. Without one, an nEncrypt of 3 is
  // passed on and other values become 0.
  in_.encrypt_type = key_applied_ ? 2 : p->nEncrypt == 3 ? 3 : 0;
  memcpy(in_.abs_time, p->stAbsTime, sizeof in_.abs_time);
  in_.pack_size = spec_.nWord[0];
  if (mux_type_ == 0) {
    pending_ = p->pData;
    remaining_ = p->nDataLen;
    first_piece_ = true;
    return MX_OK;
  }
  MX_DATA_INFO data{p->pData, p->nDataLen};
  uint32_t r = IMUX_InputData(handle_, &in_, &data);
  if (r == IMUX_OK && mux_type_ == 10 && flv_first_) {
    // The FLV muxer takes its first frame twice: once for the stream's head.
    flv_first_ = false;
    r = IMUX_InputData(handle_, &in_, &data);
  }
  if (r != IMUX_OK) {
    VU_LOG(3, "Imux input err [%x]", r);
    return MX_E_INPUT;
  }
  if (mux_type_ == 2 || mux_type_ == 3 || mux_type_ == 4) {
    // RTP output is fetched packet by packet by OutputData.
    if (mux_type_ == 4) remaining_ = 0;
    return MX_OK;
  }
  MX_DATA_INFO out{};
  lib_param_ = MX_OUTPUT_PARAM{};
  r = IMUX_OutputData(handle_, &lib_param_, &out);
  // An error code counts only if no bytes came with it; a length above 0 is taken as output.
  if (r != IMUX_OK && out.length == 0) {
    // Muxers that hold a frame back (a group, a B-frame) have nothing yet.
    pending_ = nullptr;
    remaining_ = 0;
    return MX_OK;
  }
  pending_ = out.data;
  remaining_ = out.length;
  first_piece_ = true;
  return MX_OK;
}

// Cuts one RTMP chunk, header and body, off the front of pending_. OutputData calls it only with
// remaining_ above 0, so the first byte can be read. A 300-byte message in chunks of 128, with a
// 12-byte header first and 1-byte headers after it, comes out as pieces of 140, 129 and 45 bytes.
int CMMMux::RtmpChunk(_MUX_OUTPUT_INFO_* out) {
  const uint8_t* p = pending_;
  // The low six bits of the first byte are the chunk stream id and the top two the header type. A
  // different id means that pending_ is not at the start of an expected chunk.
  if ((p[0] & 0x3F) != spec_.nWord[3]) return MX_E_INPUT;
  const uint32_t fmt = p[0] >> 6;
  // These lengths include the one-byte basic header, so type 3 consists of that byte alone.
  uint32_t head = fmt == 0 ? 12 : fmt == 1 ? 8 : fmt == 2 ? 4 : 1;
  if (head > remaining_) return MX_E_INPUT;
  if (fmt <= 1) {
    // A timestamp field of 0xFFFFFF means that a 4-byte extended timestamp follows, so the body
    // starts 4 bytes later.
    if (p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF) head += 4;
    if (head > remaining_) return MX_E_INPUT;
    rtmp_message_left_ = static_cast<uint32_t>(p[4]) << 16 | p[5] << 8 | p[6];
    if (p[7] == 9 || p[7] == 22) out_type_ = MUX_OUT_VIDEO;
    if (p[7] == 8) out_type_ = MUX_OUT_AUDIO;
  }
  // 128 bytes is RTMP's default chunk size.
  const uint32_t chunk = spec_.nWord[0] != 0 ? spec_.nWord[0] : 128;
  uint32_t body = rtmp_message_left_ < chunk ? rtmp_message_left_ : chunk;
  if (body > remaining_ - head) body = remaining_ - head;
  rtmp_message_left_ -= body;
  Give(out, pending_, head + body, out_type_, first_piece_ ? 1 : 0, 0);
  first_piece_ = false;
  pending_ += head + body;
  remaining_ -= head + body;
  // Known only after the piece has been taken off, which is why Give is passed 0 for it.
  out->bLastPiece = remaining_ == 0 ? 1 : 0;
  return MX_OK;
}

int CMMMux::FetchLibraryOutput() {
  MX_DATA_INFO out{};
  lib_param_ = MX_OUTPUT_PARAM{};
  const uint32_t r = IMUX_OutputData(handle_, &lib_param_, &out);
  if (r != IMUX_OK || out.data == nullptr || out.length == 0) return MX_E_OUTPUT;
  pending_ = out.data;
  remaining_ = out.length;
  return MX_OK;
}

// Hands out one piece per call. A header goes out ahead of the frame, which stays pending for the
// next call, so one MX_OK does not mean that the packet is finished.
int CMMMux::OutputData(_MUX_OUTPUT_INFO_* out) {
  if (out == nullptr) return MX_E_PARAMETER;
  if (mux_type_ != 0 && handle_ == nullptr) return MX_E_OUTPUT;
  const bool packet_mux = mux_type_ == 2 || mux_type_ == 3 || mux_type_ == 4;
  if (!packet_mux && remaining_ == 0 && !fragment_end_) {
    if (!index_wanted_) return MX_E_OUTPUT;
    // Cleared before the library is asked, so a failure costs this one index and is not repeated
    // on later calls.
    index_wanted_ = false;
    MX_DATA_INFO index{};
    const uint32_t r = IMUX_OutputIndex(handle_, &index);
    if (r != IMUX_OK || index.length == 0) {
      VU_LOG(5, "imux output index err[%x]", r);
      return MX_E_OUTPUT;
    }
    Give(out, index.data, index.length, MUX_OUT_INDEX, 0, 0);
    return MX_OK;
  }
  if (!packet_mux && !header_done_) {
    // Format 0 gets a header built here. It is written with the first output and not in CreateMux,
    // because word24 depends on the nStreamMark that InputOnePacket has stored by then.
    if (mux_type_ == 0) {
      MediaHeaderFields f;
      f.video_codec = MapCodec(media_.stVideoInfo[0].enCodec);
      if (media_.nAudioNum > 0) {
        const _ME_AUDIO_INFO_& a = media_.stAudioInfo[0];
        f.has_audio = true;
        f.audio_codec = MapCodec(a.enCodec);
        f.channels = a.nChannels;
        f.bits_per_sample = a.nBitsPerSample;
        f.sample_rate = a.nSampleRate;
        f.bit_rate = a.nBitRate;
      }
      f.word24 = last_stream_mark_ == 130 ? 0x8200 : 0;
      WriteMediaHeader(own_header_, f);
      header_done_ = true;
      Give(out, own_header_, 40, MUX_OUT_HEADER, 0, 0);
      return MX_OK;
    }
    // Output that starts with IMQZ has its first 40 bytes handed out alone as the header. Of 1040
    // bytes the next call then gives the other 1000. Without that mark the output goes on to the
    // switch, and the next one is tested again.
    if (remaining_ >= 40 && pending_ != nullptr && memcmp(pending_, "IMQZ", 4) == 0) {
      Give(out, pending_, 40, MUX_OUT_HEADER, 0, 0);
      pending_ += 40;
      remaining_ -= 40;
      header_done_ = true;
      return MX_OK;
    }
  }
  switch (mux_type_) {
    case 0:
    case 1:
      Give(out, pending_, remaining_, out_type_, 1, 1);
      remaining_ = 0;
      return MX_OK;
    case 2:
    case 3: {
      MX_DATA_INFO o{};
      lib_param_ = MX_OUTPUT_PARAM{};
      const uint32_t r = IMUX_OutputData(handle_, &lib_param_, &o);
      if (r != IMUX_OK || o.data == nullptr || o.length == 0) return MX_E_OUTPUT;
      Give(out, o.data, o.length,
           lib_param_.data_type == IMUX_DATA_HEADER ? MUX_OUT_HEADER : out_type_,
           lib_param_.frame_start, lib_param_.frame_end);
      return MX_OK;
    }
    case 4: {
      if (remaining_ == 0) {
        if (FetchLibraryOutput() != MX_OK) return MX_E_OUTPUT;
        // This call only loads the output. The empty piece with MX_OK tells the caller to ask
        // again, and the data follows from the next call on.
        Give(out, nullptr, 0, out_type_, 0, 0);
        return MX_OK;
      }
      if (lib_param_.data_type == IMUX_DATA_HEADER) {
        Give(out, pending_, remaining_, MUX_OUT_HEADER, 0, 0);
        remaining_ = 0;
        return MX_OK;
      }
      if (lib_param_.data_type == IMUX_DATA_CODEC_PARAMS) {
        if (remaining_ < 4) {
          remaining_ = 0;
          return MX_E_INPUT;
        }
        Give(out, pending_ + 4, remaining_ - 4, MUX_OUT_RTP_KIND7, 0, 0);
        remaining_ = 0;
        return MX_OK;
      }
      // Each packet has a 4-byte big-endian length in front. The size test comes first, or
      // remaining_ - 4 would wrap around. With 104 bytes left a length of 100 is accepted and 101
      // refused; the rest is then dropped, since the next packet's start is unknown.
      if (remaining_ < 4 || Be32(pending_) > remaining_ - 4) {
        remaining_ = 0;
        return MX_E_INPUT;
      }
      const uint32_t n = Be32(pending_);
      uint8_t* packet = pending_ + 4;
      pending_ += 4 + n;
      remaining_ -= 4 + n;
      // The mask removes the RTP marker bit, so 0x70 and 0xF0 both count as payload type 112.
      const bool private_pt = n >= 2 && (packet[1] & 0x7F) == 112;
      Give(out, packet, n, private_pt ? MUX_OUT_PRIVATE : out_type_, lib_param_.frame_start,
           lib_param_.frame_end);
      return MX_OK;
    }
    case 10:
    case 12:
      // For mux type 12 the library's stream is ended here and not in SetStreamEnd. The flag is
      // cleared first, so this runs once even if the library fails.
      if (fragment_end_) {
        fragment_end_ = false;
        MX_DATA_INFO index{};
        if (IMUX_SetStreamEnd(handle_) != IMUX_OK) {
          VU_LOG(5, "imux set stream end err[%x]", 0u);
          return MX_E_OUTPUT;
        }
        const uint32_t r = IMUX_OutputIndex(handle_, &index);
        if (r != IMUX_OK || index.length == 0) {
          VU_LOG(5, "imux output index err[%x]", r);
          return MX_E_OUTPUT;
        }
        Give(out, index.data, index.length, MUX_OUT_INDEX, 0, 0);
        return MX_OK;
      }
      [[fallthrough]];
    case 5:
    case 6:
    case 7:
    case 11:
      if (index_kept_) {
        index_kept_ = false;
        Give(out, index_.data, index_.length,
             mux_type_ == 5 || mux_type_ == 7 ? MUX_OUT_PLAIN_INDEX : MUX_OUT_INDEX, 0, 0);
        remaining_ -= remaining_ < index_.length ? remaining_ : index_.length;
        return MX_OK;
      }
      if (header_kept_) {
        header_kept_ = false;
        Give(out, header_.data, header_.length, MUX_OUT_HEADER, 0, 0);
        remaining_ -= remaining_ < header_.length ? remaining_ : header_.length;
        return MX_OK;
      }
      if (ended_) {
        remaining_ = 0;
        return MX_E_OUTPUT;
      }
      Give(out, pending_, remaining_, out_type_, 1, 1);
      remaining_ = 0;
      return MX_OK;
    case 13:
      // With nWord[1] at 1 the library's output goes out whole; otherwise it is cut into chunks,
      // one per call.
      if (spec_.nWord[1] == 1) {
        Give(out, pending_, remaining_, spec_.nWord[2] != 0 ? MUX_OUT_VIDEO : out_type_, 1, 1);
        remaining_ = 0;
        return MX_OK;
      }
      return RtmpChunk(out);
    default:
      return MX_E_SUPPORT;
  }
}

// Holds the checked description and the settings until the first packet, which creates the library
// mux. The specific parameters and the key therefore belong between MediaMuxer_New and that
// packet; set later, they do not reach the running mux. Asking for output before it gives
// MX_E_OUTPUT.
class CMediaMuxer {
 public:
  ~CMediaMuxer() { delete mux_; }
  int SetMediaInfo(const _MEDIA_INFO_* media);
  int SetSpecificParam(const _MUX_SPECIFIC_PARAM_* param) {
    if (!valid_ || mux_ == nullptr) return MX_E_OUTPUT;
    spec_ = *param;
    spec_given_ = true;
    return MX_OK;
  }
  int SetEncryptKey(const _SECRET_KEY_* key) {
    if (!valid_ || mux_ == nullptr) return MX_E_OUTPUT;
    return mux_->SetEncryptKey(key);
  }
  int InputOnePacket(_PACKET_INFO_* packet) {
    if (packet == nullptr) return MX_E_PARAMETER;
    if (!valid_ || mux_ == nullptr) return MX_E_OUTPUT;
    if (!mux_->created()) {
      const int r = mux_->CreateMux(spec_given_ ? &spec_ : nullptr);
      if (r != MX_OK) return r;
    }
    return mux_->InputOnePacket(packet);
  }
  int OutputData(_MUX_OUTPUT_INFO_* out) {
    if (!valid_ || mux_ == nullptr || !mux_->created()) return MX_E_OUTPUT;
    return mux_->OutputData(out);
  }

 private:
  CMMMux* mux_ = nullptr;
  bool valid_ = false;
  _MEDIA_INFO_ media_{};
  _MUX_SPECIFIC_PARAM_ spec_{};
  bool spec_given_ = false;
};

// Builds a new CMMMux from a corrected copy of the description and leaves the caller's own
// unchanged. An earlier CMMMux is deleted first, and its key and pending output go with it.
int CMediaMuxer::SetMediaInfo(const _MEDIA_INFO_* media) {
  if (media == nullptr) return MX_E_PARAMETER;
  delete mux_;
  mux_ = nullptr;
  valid_ = false;
  const uint32_t format = media->enSysFormat;
  const uint32_t audio_count = media->nAudioNum > 8 ? 8 : media->nAudioNum;
  const bool video_ok = media->nVideoNum >= 1 && media->nVideoNum <= 8 &&
                        VideoSuits(format, media->stVideoInfo[0].enCodec) && format != 9 &&
                        format <= 13;
  const bool audio_ok = audio_count == 0 || AudioSuits(format, media->stAudioInfo[0].enCodec);
  if (!video_ok && !audio_ok) return MX_E_SUPPORT;
  media_ = *media;
  media_.nAudioNum = audio_count;
  if (media_.nVideoNum > 8) media_.nVideoNum = 8;
  if (media_.nPrivtNum > 8) media_.nPrivtNum = 8;
  if (video_ok && !audio_ok) media_.nAudioNum = 0;
  for (uint32_t i = 0; i < media_.nAudioNum; ++i) {
    _ME_AUDIO_INFO_& a = media_.stAudioInfo[i];
    if (a.nChannels == 0) a.nChannels = 1;
    // A missing rate becomes 8000 for 0x7110, 0x7111 and 0x7262 and 16000 for the other codecs.
    if (a.nSampleRate == 0) {
      a.nSampleRate =
          a.enCodec == 0x7110 || a.enCodec == 0x7111 || a.enCodec == 0x7262 ? 8000 : 16000;
    }
  }
  mux_ = new (std::nothrow) CMMMux(media_);
  if (mux_ == nullptr) return MX_E_MEMORY;
  valid_ = true;
  return MX_OK;
}

}  // namespace VudevU

using VudevU::CMediaMuxer;

extern "C" {

// Returns null for a null description, for one that SetMediaInfo refuses and when memory runs out,
// without telling which. The caller owns the handle and releases it with MediaMuxer_Delete.
void* MediaMuxer_New(VudevU::_MEDIA_INFO_* media) {
  if (media == nullptr) return nullptr;
  CMediaMuxer* m = new (std::nothrow) CMediaMuxer();
  if (m == nullptr) return nullptr;
  if (m->SetMediaInfo(media) != VudevU::MX_OK) {
    delete m;
    return nullptr;
  }
  return m;
}

int MediaMuxer_Delete(void* handle) {
  if (handle == nullptr) return VudevU::MX_E_PARAMETER;
  delete static_cast<CMediaMuxer*>(handle);
  return VudevU::MX_OK;
}

int MediaMuxer_SetSpecificParam(void* handle, VudevU::_MUX_SPECIFIC_PARAM_* param) {
  if (handle == nullptr || param == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaMuxer*>(handle)->SetSpecificParam(param);
}

int MediaMuxer_SetEncryptKey(void* handle, VudevU::_SECRET_KEY_* key) {
  if (handle == nullptr || key == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaMuxer*>(handle)->SetEncryptKey(key);
}

// The first call also creates the library mux, so errors about the format variant or the key come
// back from here and not from the calls that set them.
int MediaMuxer_InputOnePacket(void* handle, VudevU::_PACKET_INFO_* packet) {
  if (handle == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaMuxer*>(handle)->InputOnePacket(packet);
}

int MediaMuxer_OutputData(void* handle, VudevU::_MUX_OUTPUT_INFO_* output) {
  if (handle == nullptr || output == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaMuxer*>(handle)->OutputData(output);
}

int MediaMuxer_GetVersion(void) { return 0; }

}  // extern "C"
