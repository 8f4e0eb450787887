/*
 * Turns frames into RTP packets, taking one frame per InputData call and handing out one packet
 * per OutputData call. The first InputData builds the packer and the media header. Each frame is
 * then cut into pieces, scanned for parameter sets if it is a key frame, optionally encrypted in
 * full, and described in record_. OutputData returns the media header first, then the
 * codec-parameter block once it is complete, then packets until the pieces run out and it reports
 * IMUX_E_NO_OUTPUT. A new InputData discards packets of the previous frame that were not fetched,
 * so callers drain OutputData in between. Returned pointers lead into the muxer's own buffers,
 * which later calls overwrite.
 */
#include "rtp_muxer.h"

#include <string.h>

#include <new>

#include "mx_bytes.h"
#include "mx_encrypt.h"

namespace {

// Starting size of the packet buffer; OutputOnePacket enlarges it for big private units.
constexpr uint32_t kOutputSize = 9216;
constexpr uint32_t kParamsSize = 512;
// The shift binds before the OR, giving 0x5A51.
constexpr uint32_t kMakerCode = 'Z' << 8 | 'Q';
constexpr uint32_t kVideoSsrc = 0x55667788;
constexpr uint32_t kAudioSsrc = 0x11223344;

// Values below 96 are fixed RTP assignments; those from 96 up lie in the dynamic range, so a
// receiver has to learn their meaning elsewhere. The default 255 does not fit the 7-bit payload
// type field and marks a codec without a type.
uint32_t PayloadType(uint32_t codec) {
  switch (codec) {
    case 1:
    case 3:
    case 5:
    case 0x100:
      return 96;
    case 2:
      return 32;
    case 4:
      return 26;
    case 6:
      return 99;
    case 0x2000:
      return 14;
    case 0x2001:
      return 104;
    case 0x2002:
      return 100;
    case 0x3002:
      return 115;
    case 0x7000:
    case 0x7001:
      return 11;
    case 0x7110:
      return 0;
    case 0x7111:
      return 8;
    case 0x7221:
      return 98;
    case 0x7231:
      return 4;
    case 0x7260:
      return 103;
    case 0x7261:
    case 0x7262:
      return 102;
    case 0x7290:
      return 18;
    case 0xBDBF:
      return 112;
    default:
      return 255;
  }
}

// The payload types the codec-parameter block announces (-1: none).
int32_t BlockVideoType(uint32_t codec) {
  // The -1 goes into the block as a 32-bit value, FF FF FF FF.
  return codec == 1 || codec == 5 || codec == 0x100 ? 96 : -1;
}
int32_t BlockAudioType(uint32_t codec) {
  switch (codec) {
    case 0x2000:
      return 14;
    case 0x2001:
      return 104;
    case 0x2002:
      return 100;
    case 0x3002:
      return 115;
    case 0x7000:
    case 0x7001:
      return 11;
    case 0x7110:
      return 0;
    case 0x7111:
      return 8;
    case 0x7221:
      return 98;
    case 0x7260:
    case 0x7261:
      return 103;
    case 0x7262:
      return 102;
    default:
      return -1;
  }
}

// The RTP time of a frame at `ms`. Rates that are not whole kHz (44.1 kHz)
// keep their fraction.
uint32_t RtpTime(const MX_INPUT_PARAM* p, uint32_t kind) {
  const uint64_t ms = p->time_stamp;
  // Time runs at 90 kHz here. The cast keeps the low 32 bits, so the clock wraps after about 13.3
  // hours, as RTP timestamps may.
  if (kind != MX_KIND_AUDIO) return static_cast<uint32_t>(ms * 90);
  switch (p->audio_codec) {
    case 0x2000:
      return static_cast<uint32_t>(ms * 90);
    case 0x2001:
    case 0x2002:
    case 0x3002:
    case 0x7000:
    case 0x7001:
      // Multiplying in 64 bits before dividing keeps the precision: 23 ms at 44100 Hz is 1014300 /
      // 1000 = 1014 ticks, where 44 ticks per ms would give 1012.
      return static_cast<uint32_t>(ms * p->sample_rate / 1000);
    case 0x7221:
      return static_cast<uint32_t>(ms * 16);
    default:
      return static_cast<uint32_t>(ms * 8);
  }
}

// Length of a frame in 90 kHz ticks: 25 fps gives 3600. Zero, NaN and rates out of range fail the
// comparison and take 3600 as well, so there is no division by zero.
uint32_t SampleDuration(float rate) {
  return rate >= 0.0625f && rate <= 480.0f ? static_cast<uint32_t>(90000.0f / rate) : 3600;
}

// The values that may change while the stream runs. Init sets them and InputOneFrame refreshes
// them at each key frame; the rest of the stream info stays as Init left it.
void VideoValues(const MX_INPUT_PARAM* p, RTPPACK_STREAM_INFO* s) {
  s->width = p->width;
  s->height = p->height;
  s->attr_present = p->video_attr_present;
  s->reorder_depth = p->reorder_depth;
  s->attr_bit = p->video_attr_bit;
  s->coding_variant = p->coding_variant;
}

}  // namespace

CRTPMuxer::~CRTPMuxer() { Release(); }

// Puts the muxer back to where the next InputData runs Init again. The encryption key is kept.
// Assigning fresh vectors gives their memory back, and the empty output_ is what InputOneFrame and
// OutputOnePacket test for.
void CRTPMuxer::Release() {
  packer_ = nullptr;
  packer_memory_.reset();
  output_ = std::vector<uint8_t>();
  params_ = std::vector<uint8_t>();
  output_length_ = 0;
  params_length_ = 12;
  grouping_ = std::vector<uint8_t>();
  work_ = std::vector<uint8_t>();
  DropFrame();
}

// Leaves no piece to send: with piece_ and the count both 0, OutputOnePacket answers
// IMUX_E_NO_OUTPUT. Buffers stay allocated for reuse, and a media header still waiting is not
// affected.
void CRTPMuxer::DropFrame() {
  pieces_.count = 0;
  mfi_.count = 0;
  multi_unit_ = false;
  piece_ = 0;
  piece_data_ = nullptr;
  piece_left_ = 0;
  key_frame_ = false;
  first_packet_of_piece_ = false;
  first_packet_of_frame_ = false;
}

// Keeps the pointer and makes no copy, so the key buffer must outlive its use here. Whether the
// length suits the encryption type is checked per frame. Init reads key_ for the stream's encrypt
// flag, so a key set after the first frame does not raise that flag.
uint32_t CRTPMuxer::SetEncryptKey(uint8_t* key, uint32_t length) {
  if (key == nullptr || length == 0) return IMUX_E_ARGUMENT;
  key_ = key;
  key_length_ = length;
  return IMUX_OK;
}

// Early returns may leave buffers half set up; InputData calls Release on any failure. packer_ is
// assigned last, so a non-null packer_ means that everything before it succeeded.
uint32_t CRTPMuxer::Init(MX_INPUT_PARAM* param) {
  if (const uint32_t r = MxCheckCapa(param); r != IMUX_OK) return r;
  video_codec_ = param->video_codec;
  audio_codec_ = param->audio_codec;
  RTPPACK_STREAM_INFO& s = stream_info_;
  s = RTPPACK_STREAM_INFO{};
  s.video_stream_type = MxConvertStreamType(param->video_codec);
  s.audio_stream_type = MxConvertStreamType(param->audio_codec);
  s.stream_flags = RTPPACK_STREAM_VIDEO | RTPPACK_STREAM_PRIVATE |
                   (s.audio_stream_type != 0 ? RTPPACK_STREAM_AUDIO : 0);
  s.packet_size = param->pack_size;
  s.video_ssrc[0] = kVideoSsrc;
  s.video_ssrc[1] = kAudioSsrc;  // the second video stream of a two-stream source
  s.video_ssrc_count = param->stream_layout == 130 ? 2 : 1;
  s.audio_ssrc[0] = kAudioSsrc;
  s.audio_ssrc_count = s.audio_stream_type != 0 ? 1 : 0;
  s.video_payload_type = PayloadType(param->video_codec);
  if (s.audio_stream_type != 0) s.audio_payload_type = PayloadType(param->audio_codec);
  s.descriptors = 1;
  s.padding = 1;
  s.encrypt_flag = key_ != nullptr && param->encrypt_type != 0 ? 1 : 0;
  s.encoder_version = 19800;
  s.encoder_year = 2019;
  s.encoder_month = 11;
  s.encoder_day = 4;
  VideoValues(param, &s);
  s.lean_coding = param->lean_coding;
  s.sample_duration = SampleDuration(param->frame_rate);
  s.rate_mode = param->video_rate_mode;
  s.clip = 1;
  s.clip_width = param->clip_width;
  s.clip_height = param->clip_height;
  // Zero channels must not wrap around to 4294967295.
  s.channels_minus1 = param->channels != 0 ? param->channels - 1u : 0;
  s.sample_rate = param->sample_rate;
  s.bit_rate = param->bit_rate;
  s.multi_unit = param->mfi_count;

  uint32_t size = 0;
  if (RTPPACK_GetMemSize(&size) != RTPPACK_OK) return IMUX_E_PACKER;
  try {
    output_.assign(kOutputSize, 0);
    params_.assign(kParamsSize, 0);
  } catch (const std::bad_alloc&) {
    return IMUX_E_MEMORY;
  }
  // Words of 64 bits give the packer aligned memory; the size is rounded up, so 17 bytes take 3
  // words. The trailing parentheses zero it.
  packer_memory_.reset(new (std::nothrow) uint64_t[(size + 7) / 8]());
  if (packer_memory_ == nullptr) return IMUX_E_MEMORY;
  memset(header_, 0, sizeof(header_));
  if (const uint32_t r = MxBuildMediaHdr(param, header_); r != IMUX_OK) return r;
  // The header waits at the front of output_, where packets are written later. OutputData must
  // therefore hand it out before it makes the first packet.
  memcpy(output_.data(), header_, MX_MEDIA_HEADER_SIZE);
  output_length_ = MX_MEDIA_HEADER_SIZE;
  params_length_ = 12;
  RTPPACK_PARAM p{};
  p.memory_size = size;
  p.memory = packer_memory_.get();
  p.stream_info = s;
  void* handle = nullptr;
  if (RTPPACK_Create(&p, &handle) != RTPPACK_OK) return IMUX_E_PACKER;
  packer_ = handle;
  return IMUX_OK;
}

uint32_t CRTPMuxer::InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (data == nullptr || param == nullptr || length > MX_FRAME_LIMIT) return IMUX_E_ARGUMENT;
  DropFrame();
  if (packer_ == nullptr) {
    if (const uint32_t r = Init(param); r != IMUX_OK) {
      Release();
      return r;
    }
  }
  const uint32_t r = InputOneFrame(param, data, length);
  // A frame that failed halfway may already have set its pieces or key flag; dropping it keeps
  // OutputData from sending part of it.
  if (r != IMUX_OK) DropFrame();
  return r;
}

// Adds one record to the block: a little-endian 32-bit length, then the bytes. Growth doubles the
// needed size and keeps earlier records: with 316 bytes used, a 250-byte set needs 570, so 512
// becomes 1140.
uint32_t CRTPMuxer::AppendParameterSet(const uint8_t* data, uint32_t length) {
  const size_t need = static_cast<size_t>(params_length_) + 4 + length;
  try {
    if (params_.size() < need) params_.resize(need * 2);
  } catch (const std::bad_alloc&) {
    return IMUX_E_MEMORY;
  }
  qv::mux::PutLe32(params_.data() + params_length_, length);
  memcpy(params_.data() + params_length_ + 4, data, length);
  params_length_ += 4 + length;
  return IMUX_OK;
}

// Collects the parameter sets of a key frame behind a 12-byte front: block length, video type,
// audio type. Each scan starts again at 12, so sets of an incomplete earlier frame do not pile up.
// A repeated set is stored again but raises the same bit in found.
void CRTPMuxer::ReadParameterSets(const MX_INPUT_PARAM* param) {
  const uint32_t codec = param->video_codec;
  if (codec != 0x100 && codec != 5 && codec != 3) return;
  params_length_ = 12;
  uint32_t found = 0;  // bits of the sets seen
  bool ok = true;
  for (uint32_t i = 0; i < pieces_.count && ok; ++i) {
    const uint8_t* p = pieces_.pieces[i].data;
    const uint32_t n = pieces_.pieces[i].length;
    if (n < 5) continue;
    // The start code is three or four bytes long; the check for five bytes above keeps p[sc]
    // inside the piece.
    const uint32_t sc = p[2] == 1 ? 3 : 4;
    if (codec == 0x100) {
      const uint32_t type = p[sc] & 0x1F;
      if (type == 7 || type == 8) {
        found |= type == 7 ? 1 : 2;
        ok = AppendParameterSet(p, n) == IMUX_OK;
      }
    } else if (codec == 5) {
      const uint32_t type = (p[sc] >> 1) & 0x3F;
      if (type >= 32 && type <= 34) {
        found |= 1u << (type - 32);
        ok = AppendParameterSet(p, n) == IMUX_OK;
      }
    } else {
      // MPEG-4: the headers of the stream, each without its start code and
      // up to the next start code.
      for (uint32_t at = 0; at + 4 <= n && ok;) {
        // For 00 00 01 B0 F5 00 00 01 B5, at is 0 and end stops at 5, so the two bytes B0 F5 are
        // stored: the code byte stays, the 00 00 01 goes.
        if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) {
          ++at;
          continue;
        }
        const uint8_t code = p[at + 3];
        uint32_t end = at + 3;
        while (end + 3 <= n && !(p[end] == 0 && p[end + 1] == 0 && p[end + 2] == 1)) ++end;
        if (end + 3 > n) end = n;
        if (code == 0xB0 || code == 0xB5 || code == 0x00 || code == 0x20) {
          if (code == 0x20) found |= 1;
          ok = AppendParameterSet(p + at + 3, end - at - 3) == IMUX_OK;
        }
        at = end;
      }
    }
  }
  // H.264 needs types 7 and 8 (bits 1 + 2), H.265 needs 32 to 34 (1 + 2 + 4), and MPEG-4 needs the
  // 0x20 header.
  const uint32_t complete = codec == 0x100 ? 3 : codec == 5 ? 7 : 1;
  params_found_ = ok && found == complete;
  if (params_found_ && params_unsent_) {
    qv::mux::PutLe32(params_.data() + 4, static_cast<uint32_t>(BlockVideoType(codec)));
    qv::mux::PutLe32(params_.data() + 8, static_cast<uint32_t>(BlockAudioType(audio_codec_)));
    // The length does not count its own four bytes and is big-endian, unlike the other fields.
    // Sets of 20 and 8 bytes give 12 + 24 + 12 = 48, so 44 is written as 00 00 00 2C.
    const uint32_t rest = params_length_ - 4;
    params_[0] = static_cast<uint8_t>(rest >> 24);
    params_[1] = static_cast<uint8_t>(rest >> 16);
    params_[2] = static_cast<uint8_t>(rest >> 8);
    params_[3] = static_cast<uint8_t>(rest);
  }
}

// Prepares a frame completely, so that OutputOnePacket has nothing left to do but cut packets from
// the pieces.
uint32_t CRTPMuxer::InputOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (output_.empty()) return IMUX_E_STATE;
  switch (param->frame_type) {
    case IMUX_FRAME_I:
    case IMUX_FRAME_P:
    case IMUX_FRAME_B:
      kind_ = MX_KIND_VIDEO;
      stream_type_ = stream_info_.video_stream_type;
      key_frame_ = param->frame_type == IMUX_FRAME_I;
      break;
    case IMUX_FRAME_AUDIO:
    case IMUX_FRAME_AUDIO_2:
      kind_ = MX_KIND_AUDIO;
      stream_type_ = stream_info_.audio_stream_type;
      break;
    case IMUX_FRAME_PRIVATE:
      kind_ = MX_KIND_PRIVATE;
      stream_type_ = 0xBD;
      // A unit over 65,535 words is chunked as in PS: a 16-bit count would
      // lose its end.
      if (const uint32_t r = GroupPrivtFrame(param, &grouping_, &data, &length, true);
          r != IMUX_OK) {
        return r;
      }
      break;
    default:
      return IMUX_E_UNSUPPORTED;
  }
  time_stamp_ = param->time_stamp;
  const bool encrypt = param->encrypt_type != 0 && MxIsSupportEnc(param, kind_) == 1;
  if (encrypt) {
    const uint32_t type = param->encrypt_type;
    // Types 1, 2 and 4 remain, which lets EncryptData treat its default case as 4.
    if (type == 3 || type > 4) return IMUX_E_UNSUPPORTED;
    if (key_ == nullptr || key_length_ < MxEncKeyBytes(type)) return IMUX_E_ARGUMENT;
  }
  // Packets are cut during later OutputData calls, so video and audio pieces must point into a
  // copy and not into the caller's buffer. Private data was already regrouped above.
  if (kind_ != MX_KIND_PRIVATE) {
    try {
      work_.assign(data, data + length);
    } catch (const std::bad_alloc&) {
      return IMUX_E_MEMORY;
    }
    data = work_.data();
  }
  multi_unit_ = kind_ == MX_KIND_VIDEO && param->mfi_count != 0;
  uint32_t r;
  if (multi_unit_) {
    r = MxSplitFrame(param, stream_type_, &pieces_, &mfi_, data, length);
  } else {
    r = MxGetNaluInfo(param, stream_type_, &pieces_, data, length);
  }
  if (r != IMUX_OK) return r;
  // Must come before EncryptData, because the scan reads NAL types and copies the sets in plain
  // form. Once the block has gone out, later key frames are not scanned.
  if (key_frame_ && params_unsent_) ReadParameterSets(param);

  RTPPACK_PROCESS_PARAM& f = record_;
  // Clearing has to precede EncryptData, which writes its enc_ fields into this record.
  f = RTPPACK_PROCESS_PARAM{};
  if (encrypt) {
    if (const uint32_t e = EncryptData(param); e != IMUX_OK) return e;
  }
  f.frame_kind = MxConvertFrameType(param->frame_type);
  f.maker_code = kMakerCode;
  f.stream_layout = param->stream_layout;
  f.frame_number = param->frame_number;
  f.time_stamp = RtpTime(param, kind_);
  f.stream_index = param->stream_index;
  f.key_frame = key_frame_ ? 1 : 0;
  f.year = param->abs_time[0];
  f.month = param->abs_time[1];
  // Index 2 of abs_time is passed over, so the indices are not consecutive.
  f.day = param->abs_time[3];
  f.hour = param->abs_time[4];
  f.minute = param->abs_time[5];
  f.second = param->abs_time[6];
  f.millisecond = param->abs_time[7];
  f.unit_count = multi_unit_ ? param->mfi_count : 0;
  if (stream_type_ == 0xB1) {
    f.jpeg_type = 1;
    f.jpeg_q = 255;
    // The size counts blocks of 8 pixels, so a width of 1920 becomes 240.
    f.jpeg_width8 = param->width / 8u;
    f.jpeg_height8 = param->height / 8u;
    f.jpeg_qtables = 1;
  }
  if (key_frame_) {
    VideoValues(param, &stream_info_);
    if (RTPPACK_ResetStreamInfo(packer_, &stream_info_) != RTPPACK_OK) return IMUX_E_PACKER;
  }
  piece_ = 0;
  if (pieces_.count != 0) {
    piece_data_ = pieces_.pieces[0].data;
    piece_left_ = pieces_.pieces[0].length;
    // saved_byte belongs to the current piece and must change whenever piece_ does, here and in
    // OutputOnePacket.
    f.saved_byte = pieces_.pieces[0].first_encrypted;
  }
  first_packet_of_piece_ = true;
  first_packet_of_frame_ = true;
  return IMUX_OK;
}

// Encrypts the whole pieces before any packet is cut, and records the matching algorithm and key
// codes for the packer. Types 2 and 4 share one routine and differ in the codes they record.
uint32_t CRTPMuxer::EncryptData(const MX_INPUT_PARAM* param) {
  RTPPACK_PROCESS_PARAM& f = record_;
  // The packets carry the units without their start codes.
  const uint32_t kind = kind_ == MX_KIND_VIDEO ? MX_KIND_VIDEO_BARE : kind_;
  f.enc_third = 1;
  f.enc_fifth = 1;
  switch (param->encrypt_type) {
    case 1:
      f.enc_algorithm = 1, f.enc_key_code = 1, f.enc_fourth = 1;
      return MxAesEnc128R3(param, &pieces_, key_, key_length_, kind);
    case 2:
      f.enc_algorithm = 2, f.enc_key_code = 2, f.enc_fourth = 1;
      break;
    default:  // 4
      f.enc_algorithm = 2, f.enc_key_code = 3, f.enc_fourth = 3;
      break;
  }
  return MxAesEncCommon(param, &pieces_, key_, key_length_, kind);
}

// Makes one packet from the current piece and moves the position on. A 3000-byte piece consumed as
// 1400, 1400 and 200 gives three packets, with first_packet 1, 0, 0; the third one moves on to the
// next piece.
uint32_t CRTPMuxer::OutputOnePacket() {
  if (output_.empty()) return IMUX_E_STATE;
  if (piece_ >= pieces_.count) return IMUX_E_NO_OUTPUT;
  RTPPACK_PROCESS_PARAM& f = record_;
  if (multi_unit_) {
    f.first_piece = mfi_.pieces[piece_].first;
    f.last_piece = mfi_.pieces[piece_].last;
    f.unit_index = mfi_.pieces[piece_].unit_index;
    // A unit may span several pieces, so its start is the first packet of its first piece.
    f.first_packet_of_unit = first_packet_of_piece_ && mfi_.pieces[piece_].first ? 1 : 0;
  } else {
    f.first_piece = piece_ == 0 ? 1 : 0;
    f.last_piece = piece_ + 1 == pieces_.count ? 1 : 0;
  }
  f.first_packet = first_packet_of_piece_ ? 1 : 0;
  f.one = 1;
  f.piece = piece_data_;
  f.piece_length = piece_left_;
  f.one_packet = 1;
  if (kind_ == MX_KIND_PRIVATE) {
    // The whole unit in one step.
    const size_t need = grouping_.size() * 2;
    // The buffer grows and is not shrunk: 6000 grouped bytes need 12000, more than 9216. Growing
    // can move it, so f.output is taken afterwards.
    if (output_.size() < need) {
      try {
        output_.assign(need, 0);
      } catch (const std::bad_alloc&) {
        return IMUX_E_MEMORY;
      }
    }
    f.one_packet = 0;
  }
  f.output = output_.data();
  f.output_size = static_cast<uint32_t>(output_.size());
  // record_ lives on between calls; old counts would defeat the checks below.
  f.written = 0;
  f.consumed = 0;
  // Consuming nothing would make the caller loop without progress, and consuming more than is left
  // would wrap piece_left_.
  if (RTPPACK_Process(packer_, &f) != RTPPACK_OK || f.written == 0 || f.consumed == 0 ||
      f.consumed > piece_left_) {
    return IMUX_E_PACKER;
  }
  output_length_ = f.written;
  if (f.consumed == piece_left_ || kind_ == MX_KIND_PRIVATE) {
    ++piece_;
    first_packet_of_piece_ = true;
    if (piece_ < pieces_.count) {
      piece_data_ = pieces_.pieces[piece_].data;
      piece_left_ = pieces_.pieces[piece_].length;
      f.saved_byte = pieces_.pieces[piece_].first_encrypted;
    }
  } else {
    piece_data_ += f.consumed;
    piece_left_ -= f.consumed;
    first_packet_of_piece_ = false;
  }
  return IMUX_OK;
}

uint32_t CRTPMuxer::OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) {
  if (param == nullptr || data == nullptr || length == nullptr) return IMUX_E_ARGUMENT;
  if (packer_ == nullptr) return IMUX_E_STATE;
  param->key_frame = key_frame_ ? 1 : 0;
  param->time_stamp = time_stamp_;
  param->frame_start = 0;
  param->frame_end = 0;
  if (header_pending_) {
    header_pending_ = false;
    param->data_type = IMUX_DATA_HEADER;
    param->key_frame = 0;
    *data = output_.data();
    *length = MX_MEDIA_HEADER_SIZE;
    return IMUX_OK;
  }
  // The block goes out ahead of the key frame's first packet, with that frame's time and key flag.
  // Clearing params_unsent_ makes this happen once.
  if (params_found_ && params_unsent_) {
    params_found_ = false;
    params_unsent_ = false;
    param->data_type = IMUX_DATA_CODEC_PARAMS;
    *data = params_.data();
    *length = params_length_;
    return IMUX_OK;
  }
  // Read before the call and cleared after success, so a failed attempt does not lose the frame
  // start mark.
  const bool first = first_packet_of_frame_;
  if (const uint32_t r = OutputOnePacket(); r != IMUX_OK) return r;
  first_packet_of_frame_ = false;
  param->data_type = kind_;
  param->frame_start = first ? 1 : 0;
  // OutputOnePacket has already moved piece_ on, so reaching the count means this packet was the
  // last. A frame that fits one packet has both marks set.
  param->frame_end = piece_ >= pieces_.count ? 1 : 0;
  *data = output_.data();
  *length = output_length_;
  return IMUX_OK;
}
