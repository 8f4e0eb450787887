/*
 * Cuts video, audio and private frames into program stream packets, handed out one per call.
 * InputData sets up the PSMUX packer when there is none, copies or groups the frame, splits it
 * into pieces, encrypts them if asked and fills record_, the template for the frame's packets.
 * OutputData gives the media header once and then pulls packets through OutputOnePacket, which
 * walks pieces_ until IMUX_E_NO_OUTPUT. The caller should pull until then, since the next
 * InputData discards whatever is left of the frame.
 */
#include "ps_muxer.h"

#include <string.h>

#include <new>

#include "mx_encrypt.h"

namespace {

constexpr uint32_t kFrameBuffer = 9216;
constexpr uint32_t kMakerCode = 'Z' << 8 | 'Q';

uint32_t SampleDuration(float rate) {
  return rate >= 0.0625f && rate <= 480.0f ? static_cast<uint32_t>(90000.0f / rate) : 3600;
}

void VideoValues(const MX_INPUT_PARAM* p, PSMUX_VIDEO_INFO* v) {
  v->width = p->width;
  v->height = p->height;
  v->attr_a = p->video_attr_present;
  v->attr_b = p->reorder_depth;
  v->attr_c = p->video_attr_bit;
  v->attr_j = p->coding_variant;
}

}  // namespace

CPSMuxer::CPSMuxer() = default;

CPSMuxer::~CPSMuxer() { Release(); }

void CPSMuxer::Release() {
  packer_ = nullptr;  // lives in packer_memory_
  packer_memory_.reset();
  frame_buffer_.reset();
  frame_length_ = 0;
  grouping_ = std::vector<uint8_t>();
  work_ = std::vector<uint8_t>();
  DropFrame();
}

void CPSMuxer::DropFrame() {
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

// Only the pointer is stored, so the caller's key must stay in place as long as frames are
// encrypted. The stream's encrypt flag is worked out in Init, so the key has to be set before the
// first frame to count there.
uint32_t CPSMuxer::SetEncryptKey(uint8_t* key, uint32_t length) {
  if (key == nullptr || length == 0) return IMUX_E_ARGUMENT;
  key_ = key;
  key_length_ = length;
  return IMUX_OK;
}

uint32_t CPSMuxer::EnableCapacity(int32_t code, void*) {
  if (code == IMUX_CAPA_PS_NO_SPLIT) no_split_ = true;
  return IMUX_OK;
}

uint32_t CPSMuxer::Init(MX_INPUT_PARAM* param) {
  if (const uint32_t r = MxCheckCapa(param); r != IMUX_OK) return r;
  PSMUX_STREAM_INFO& s = stream_info_;
  s = PSMUX_STREAM_INFO{};
  s.video_stream_type = MxConvertStreamType(param->video_codec);
  s.audio_stream_type = MxConvertStreamType(param->audio_codec);
  s.private_stream_type = MxConvertStreamType(param->private_codec);
  s.stream_flags = PSMUX_STREAM_VIDEO | (s.audio_stream_type != 0 ? PSMUX_STREAM_AUDIO : 0) |
                   (s.private_stream_type != 0 ? PSMUX_STREAM_PRIVATE : 0);
  s.max_packet_size = param->pack_size;
  s.descriptor_flags =
      PSMUX_DSC_BASIC | PSMUX_DSC_DEVICE | PSMUX_DSC_VIDEO | PSMUX_DSC_AUDIO | PSMUX_DSC_ENCRYPT;
  s.private_signalling = 1;
  s.unused0[0] = param->pack_option;
  s.encrypt_flag = key_ != nullptr && param->encrypt_type != 0 ? 1 : 0;
  PSMUX_VIDEO_INFO& v = s.video;
  v.producer_code = 19800;
  v.year = 2019;
  v.month = 11;
  v.day = 4;
  VideoValues(param, &v);
  v.attr_d = param->lean_coding;
  v.attr_e = 2;
  v.frame_interval = SampleDuration(param->frame_rate);
  v.attr_i = param->video_rate_mode;
  v.clip_forced = 1;
  v.clip_width = param->clip_width;
  v.clip_height = param->clip_height;
  // No channels gives 0 here; a plain subtraction would wrap around.
  s.audio.channels_minus1 = param->channels != 0 ? param->channels - 1u : 0;
  s.audio.sample_rate = param->sample_rate;
  s.audio.bit_rate = param->bit_rate;
  s.version2 = param->mfi_count;
  s.video_count = param->stream_layout == 130 ? 2 : 1;
  s.audio_count = s.audio_stream_type != 0 ? 1 : 0;

  uint32_t size = 0;
  if (PSMUX_GetMemSize(&size) != PSMUX_OK) return IMUX_E_PACKER;
  // The memory is zeroed and rounded up to whole 8-byte words, so a size of 20 takes 3 words.
  packer_memory_.reset(new (std::nothrow) uint64_t[(size + 7) / 8]());
  frame_buffer_.reset(new (std::nothrow) uint8_t[kFrameBuffer]);
  if (packer_memory_ == nullptr || frame_buffer_ == nullptr) return IMUX_E_MEMORY;
  memset(header_, 0, sizeof(header_));
  if (const uint32_t r = MxBuildMediaHdr(param, header_); r != IMUX_OK) return r;
  // Target 8 announces itself as a plain program stream.
  if (header_[8] == IMUX_TARGET_PS_2 && header_[9] == 0) header_[8] = IMUX_TARGET_PS;
  // The header waits in the same buffer that packets are written to. This works because OutputData
  // gives out a pending header before it builds a packet.
  memcpy(frame_buffer_.get(), header_, MX_MEDIA_HEADER_SIZE);
  frame_length_ = MX_MEDIA_HEADER_SIZE;
  PSMUX_PARAM p{};
  p.memory_size = size;
  p.memory = packer_memory_.get();
  p.stream_info = s;
  void* handle = nullptr;
  if (PSMUX_Create(&p, &handle) != PSMUX_OK) return IMUX_E_PACKER;
  // Set only once creation has succeeded, since InputData takes a non-null packer_ as proof that
  // Init is done.
  packer_ = handle;
  return IMUX_OK;
}

uint32_t CPSMuxer::InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (data == nullptr || param == nullptr || length > MX_FRAME_LIMIT) return IMUX_E_ARGUMENT;
  DropFrame();
  if (packer_ == nullptr) {
    if (const uint32_t r = Init(param); r != IMUX_OK) {
      Release();
      return r;
    }
  }
  const uint32_t r = InputOneFrame(param, data, length);
  // A refused frame leaves nothing to pull.
  if (r != IMUX_OK) DropFrame();
  return r;
}

uint32_t CPSMuxer::InputOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (frame_buffer_ == nullptr) return IMUX_E_STATE;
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
      stream_type_ = stream_info_.private_stream_type;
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
    // Types 1, 2 and 4 pass. The key may be longer than the type needs, but not shorter.
    if (type == 3 || type > 4) return IMUX_E_UNSUPPORTED;
    if (key_ == nullptr || key_length_ < MxEncKeyBytes(type)) return IMUX_E_ARGUMENT;
  }
  // The packets are cut from a copy: the caller's buffer may be gone before
  // the last packet is pulled, and encryption must not change it (the same
  // frame may go to other targets).
  if (kind_ != MX_KIND_PRIVATE) {
    // The pieces found below point into work_, so it must not change until the last packet is
    // pulled. Private data needs no copy, as GroupPrivtFrame was given grouping_ for it. A failed
    // allocation becomes an error code and does not leave as an exception.
    try {
      work_.assign(data, data + length);
    } catch (const std::bad_alloc&) {
      return IMUX_E_MEMORY;
    }
    data = work_.data();
  }

  // Three ways to cut the frame: a video frame with mfi_count set is split into units with an mfi_
  // entry for each piece, no_split_ selects the extended call, and the rest take the ordinary one.
  multi_unit_ = kind_ == MX_KIND_VIDEO && param->mfi_count != 0;
  uint32_t r;
  if (multi_unit_) {
    r = MxSplitFrame(param, stream_type_, &pieces_, &mfi_, data, length);
  } else if (no_split_) {
    r = MxGetNaluInfoEx(param, stream_type_, &pieces_, data, length, 0);
  } else {
    r = MxGetNaluInfo(param, stream_type_, &pieces_, data, length);
  }
  if (r != IMUX_OK) return r;
  // Encryption works on the pieces, so it has to follow the split. record_ lives on between
  // frames, hence the marks are cleared for a frame that is not encrypted.
  if (encrypt) {
    if (const uint32_t e = EncryptData(param); e != IMUX_OK) return e;
  } else {
    record_.e1 = record_.e2 = record_.e3 = record_.e4 = 0;
  }

  PSMUX_PROCESS_PARAM& f = record_;
  f.frame_type = MxConvertFrameType(param->frame_type);
  f.company_mark = kMakerCode;
  f.system_type = param->stream_layout;
  f.private_value = param->frame_number;
  // The time stamp is scaled by 45, so 40 becomes 1800. Both clock fields get the same value, and
  // the frame's packets share it.
  f.scr = param->time_stamp * 45;
  f.pts = f.scr;
  f.stream_index = param->stream_index;
  f.with_map = key_frame_ ? 1 : 0;
  f.year = param->abs_time[0];
  f.month = param->abs_time[1];
  f.day = param->abs_time[3];
  f.hour = param->abs_time[4];
  f.minute = param->abs_time[5];
  f.second = param->abs_time[6];
  f.millisecond = param->abs_time[7];

  if (key_frame_) {
    VideoValues(param, &stream_info_.video);
    if (PSMUX_ResetStreamInfo(packer_, &stream_info_) != PSMUX_OK) return IMUX_E_PACKER;
  }
  piece_ = 0;
  // A frame without pieces is accepted; there is nothing to point at, and the first pull ends with
  // IMUX_E_NO_OUTPUT.
  if (pieces_.count != 0) {
    piece_data_ = pieces_.pieces[0].data;
    piece_left_ = pieces_.pieces[0].length;
  }
  first_packet_of_piece_ = true;
  first_packet_of_frame_ = true;
  return IMUX_OK;
}

// Sets the marks that the frame's packets will carry and encrypts the pieces. Type 1 has a routine
// of its own, while 2 and 4 share one. The default branch means 4 only because InputOneFrame has
// refused other values.
uint32_t CPSMuxer::EncryptData(const MX_INPUT_PARAM* param) {
  PSMUX_PROCESS_PARAM& f = record_;
  switch (param->encrypt_type) {
    case 1:
      f.e1 = 1, f.e2 = 1, f.e3 = 1, f.e4 = 1;
      return MxAesEnc128R3(param, &pieces_, key_, key_length_, kind_);
    case 2:
      f.e1 = 2, f.e2 = 2, f.e3 = 1, f.e4 = 1;
      break;
    default:  // 4
      f.e1 = 3, f.e2 = 2, f.e3 = 1, f.e4 = 3;
      break;
  }
  return MxAesEncCommon(param, &pieces_, key_, key_length_, kind_);
}

// Builds one packet from the unread rest of the current piece. If the packer takes 5,000 bytes a
// call, a piece of 12,000 needs three calls, for 5,000, 5,000 and 2,000 bytes; only the first asks
// for a pack header, and the last moves on to the next piece.
uint32_t CPSMuxer::OutputOnePacket() {
  if (frame_buffer_ == nullptr) return IMUX_E_STATE;
  if (piece_ >= pieces_.count) return IMUX_E_NO_OUTPUT;
  // A copy, so that marks belonging to one packet do not leak into the template for the next.
  PSMUX_PROCESS_PARAM f = record_;
  if (multi_unit_) {
    f.frame_start = mfi_.pieces[piece_].first;
    f.end_mark_c = mfi_.pieces[piece_].last;
    f.private_nibble = mfi_.pieces[piece_].unit_index;
    f.private_first = first_packet_of_piece_ && mfi_.pieces[piece_].first ? 1 : 0;
  } else {
    // These marks go by piece, not by packet: each packet cut from piece 0 has frame_start set,
    // and each one from the last piece has end_mark_c.
    f.frame_start = piece_ == 0 ? 1 : 0;
    f.end_mark_c = piece_ + 1 == pieces_.count ? 1 : 0;
  }
  f.with_pack_header = first_packet_of_piece_ ? 1 : 0;
  f.end_mark = 1;
  f.frame = piece_data_;
  f.frame_length = piece_left_;
  f.output = frame_buffer_.get();
  f.written = 0;
  f.output_size = kFrameBuffer;
  f.single_pes = 1;
  f.consumed = 0;
  // A packet that consumed nothing would have the caller pull forever, and one that consumed more
  // than was left would wrap piece_left_, so both count as packer errors.
  if (PSMUX_Process(packer_, &f) != PSMUX_OK || f.written == 0 || f.consumed == 0 ||
      f.consumed > piece_left_) {
    return IMUX_E_PACKER;
  }
  frame_length_ = f.written;
  if (f.consumed == piece_left_) {
    ++piece_;
    first_packet_of_piece_ = true;
    if (piece_ < pieces_.count) {
      piece_data_ = pieces_.pieces[piece_].data;
      piece_left_ = pieces_.pieces[piece_].length;
    }
  } else {
    piece_data_ += f.consumed;
    piece_left_ -= f.consumed;
    first_packet_of_piece_ = false;
  }
  return IMUX_OK;
}

uint32_t CPSMuxer::OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) {
  if (param == nullptr || data == nullptr || length == nullptr) return IMUX_E_ARGUMENT;
  if (packer_ == nullptr) return IMUX_E_STATE;
  // The header goes out once and uses up no packet: the frame's first packet comes with the next
  // call and still has frame_start set.
  if (header_pending_) {
    header_pending_ = false;
    param->data_type = IMUX_DATA_HEADER;
    param->key_frame = 0;
    param->time_stamp = time_stamp_;
    param->frame_start = 0;
    param->frame_end = 0;
    *data = frame_buffer_.get();
    *length = MX_MEDIA_HEADER_SIZE;
    return IMUX_OK;
  }
  // Read before the packet is built and cleared only after success, so a failed pull does not use
  // up the start mark.
  const bool first = first_packet_of_frame_;
  if (const uint32_t r = OutputOnePacket(); r != IMUX_OK) return r;
  first_packet_of_frame_ = false;
  param->data_type = kind_;
  param->key_frame = key_frame_ ? 1 : 0;
  param->time_stamp = time_stamp_;
  param->frame_start = first ? 1 : 0;
  // OutputOnePacket has already stepped past a finished piece, so reaching the count means this
  // was the last packet. A frame that fits one packet has both frame_start and frame_end set.
  param->frame_end = piece_ >= pieces_.count ? 1 : 0;
  *data = frame_buffer_.get();
  *length = frame_length_;
  return IMUX_OK;
}
