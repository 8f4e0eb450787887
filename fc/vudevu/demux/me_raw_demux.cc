/*
 * Cuts raw H.264, H.265, MPEG-2 and MPEG-4 video into frames and gives each a time stamp counted
 * from the frame rate. InputData joins the bytes left in tail_ with the new ones and passes them
 * to the cutter for the codec, which finds units with NextUnit and gathers them in frame_ through
 * Append. Once a frame is whole, ProcessFrame probes it, fills frame_info_ and sets frame_ready_,
 * and OutputData hands it out. Until it is fetched, further input is not taken, so the caller
 * alternates the two calls and flushes at the end.
 */
#include "me_raw_demux.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "video_codec_info.h"
#include "vudevu_log.h"
#include "vudevu_result.h"

namespace VudevU {

namespace {

// Bits of a NAL unit with its emulation-prevention bytes removed; reads past
// the end give zeros and mark the reader exhausted.
class BitReader {
 public:
  BitReader(const unsigned char* nal, uint32_t length) {
    for (uint32_t i = 0; i < length && size_ < sizeof(bytes_); ++i) {
      // A 3 behind two zeros was inserted by the encoder and would shift the bits after it: 00 00
      // 03 01 is stored as 00 00 01. Bytes beyond the 512 of the buffer are dropped, which is
      // enough for the headers read here.
      if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
      bytes_[size_++] = nal[i];
    }
  }
  uint32_t Bit() {
    if (pos_ >= size_ * 8) {
      over_ = true;
      return 0;
    }
    uint32_t bit = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return bit;
  }
  uint32_t Bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = v << 1 | Bit();
    return v;
  }
  // Exp-Golomb code: n zeros, a one, then n more bits. For 00101, n is 2 and the last bits are 01,
  // so the value is 3 + 1 = 4. The limit of 16 zeros and the test of over_ end the loop, as Bit
  // gives zeros without end once the data runs out.
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      if (over_ || ++zeros > 16) {
        over_ = true;
        return 0;
      }
    }
    return ((1u << zeros) - 1) + Bits(zeros);
  }
  // Signed form: 1, 2, 3, 4 map to 1, -1, 2, -2.
  int32_t Se() {
    uint32_t v = Ue();
    return (v & 1) ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
  }
  bool over() const { return over_; }

 private:
  unsigned char bytes_[512];
  uint32_t size_ = 0;
  uint32_t pos_ = 0;
  bool over_ = false;
};

// Start codes that can open a frame: picture and sequence header for MPEG-2, VOP and visual object
// sequence for MPEG-4.
bool IsMpegFrameUnit(uint32_t codec, unsigned char code) {
  return codec == VIDEO_CODEC_MPEG2 ? (code == 0x00 || code == 0xB3)
                                    : (code == 0xB6 || code == 0xB0);
}

}  // namespace

int CMERawDemux::Create(const _ME_DEMUXPARA_* parameters) {
  if (!parameters) return MX_E_PARAMETER;
  uint32_t codec = parameters->enVideoCodec;
  if (codec != VIDEO_CODEC_MPEG2 && codec != VIDEO_CODEC_MPEG4 && codec != VIDEO_CODEC_H265 &&
      codec != VIDEO_CODEC_H264) {
    return MX_E_SUPPORT;
  }
  // Comes after the codec check, so a refused codec leaves an earlier setup working.
  Destroy();
  // aligned_alloc expects a size that is a multiple of the alignment, so kFrameCapacity should
  // stay a multiple of 64.
  frame_ = static_cast<unsigned char*>(aligned_alloc(64, kFrameCapacity));
  if (!frame_) return MX_E_MEMORY;
  codec_ = codec;
  return MX_OK;
}

int CMERawDemux::Destroy() {
  free(frame_);
  // A null frame_ marks the object as not created, which InputData and OutputData test.
  frame_ = nullptr;
  frame_length_ = 0;
  frame_ready_ = 0;
  tail_.clear();
  return MX_OK;
}

// Forgets the frame being gathered and its parsing state. The tail, the frame counter and the
// running time stamp stay, so the stream goes on after a bad frame.
void CMERawDemux::DropFrame() {
  frame_length_ = 0;
  frame_ready_ = 0;
  slice_seen_ = 0;
  field_counter_ = 0;
  memset(&frame_info_, 0, sizeof(frame_info_));
}

int CMERawDemux::InputData(int control, const unsigned char* data, uint32_t length,
                           uint32_t* used) {
  if (control != 0 || !used) return MX_E_PARAMETER;
  *used = 0;
  if (!frame_) return MX_E_OUTPUT;
  // A flush may have to be repeated. If the tail begins a new frame, the first flush completes the
  // gathered one and keeps the tail; after OutputData, the next flush appends the tail and
  // processes it.
  if (!data && length == kMeFlushLength) {
    if (!tail_.empty() && !frame_ready_) {
      // The end of the data ends the last unit too.
      at_end_ = true;
      uint32_t taken = 0;
      int result = Frame(reinterpret_cast<const unsigned char*>(tail_.data()),
                         static_cast<uint32_t>(tail_.size()), &taken);
      at_end_ = false;
      tail_.erase(0, taken);
      if (result == MX_OK) return MX_OK;
      // MX_E_NEEDMORE here means that the tail has been appended without closing a frame, so the
      // gathered bytes are processed below as the last one.
      tail_.clear();
      if (result != MX_E_NEEDMORE) {
        DropFrame();
        return result;
      }
    }
    // With nothing gathered, or with a frame still waiting to be fetched, a flush is refused.
    if (frame_length_ == 0 || frame_ready_) return MX_E_PARAMETER;
    int result = ProcessFrame();
    if (result != MX_OK) DropFrame();
    return result;
  }
  if (!data || length == 0) return MX_E_PARAMETER;
  // A frame delivered but not yet fetched stays until OutputData.
  if (frame_ready_) return MX_OK;
  uint32_t skipped = 0;
  // A 40-byte media header is skipped only when no unit is pending and its system format at byte 8
  // is 0 and its codec at byte 10 matches. These are the offsets WriteMediaHeader uses.
  if (tail_.empty() && length > 40 && memcmp(data, "IMQZ", 4) == 0 &&
      (data[8] | data[9] << 8) == 0 && static_cast<uint32_t>(data[10] | data[11] << 8) == codec_) {
    skipped = 40;
  }
  // The unfinished unit of the previous input is kept here, so that the
  // caller may drop what it gave and the last unit of a file is not lost.
  const unsigned char* bytes = data + skipped;
  uint32_t count = length - skipped;
  std::string combined;
  size_t carried = tail_.size();
  if (carried) {
    combined.reserve(carried + count);
    combined.assign(tail_);
    combined.append(reinterpret_cast<const char*>(bytes), count);
    bytes = reinterpret_cast<const unsigned char*>(combined.data());
    count = static_cast<uint32_t>(combined.size());
  }
  uint32_t taken = 0;
  int result = Frame(bytes, count, &taken);
  // The rest goes into the tail and the whole input counts as used. With 10 bytes carried and 100
  // new ones, of which the cutter takes 90, 20 go into the tail and the caller is told 100.
  if (result == MX_E_NEEDMORE && taken < count) {
    // A unit larger than the frame buffer could never be appended, so it is given up now instead
    // of growing the tail further.
    if (count - taken > kFrameCapacity) {
      tail_.clear();
      result = MX_E_OVERFLOW;
    } else {
      tail_.assign(reinterpret_cast<const char*>(bytes) + taken, count - taken);
    }
    taken = count;
  } else if (taken >= carried) {
    // The frame ended within the new bytes: the tail is used up, and the caller has to give the
    // bytes after *used again.
    tail_.clear();
  } else {
    // The frame ended inside the tail. With 10 carried and 4 taken, 6 stay and *used is 0, so the
    // caller gives the whole input again.
    tail_.erase(0, taken);
  }
  *used = (taken >= carried ? taken - static_cast<uint32_t>(carried) : 0) + skipped;
  if (result != MX_OK && result != MX_E_NEEDMORE) DropFrame();
  return result;
}

int CMERawDemux::Frame(const unsigned char* data, uint32_t length, uint32_t* used) {
  switch (codec_) {
    case VIDEO_CODEC_H264:
      return FrameH264(data, length, used);
    case VIDEO_CODEC_H265:
      return FrameH265(data, length, used);
    default:
      return FrameMpeg(data, length, used);
  }
}

bool CMERawDemux::IsBoundary(const unsigned char* data, uint32_t at, uint32_t length) const {
  // `at` points at 00 00 01; the byte behind it decides.
  if (at + 3 >= length) return codec_ == VIDEO_CODEC_H265 || codec_ == VIDEO_CODEC_MPEG4;
  unsigned char next = data[at + 3];
  switch (codec_) {
    case VIDEO_CODEC_H264: {
      unsigned type = next & 0x1F;
      // Start codes of other types do not split the data; they stay inside the unit in front of
      // them.
      return type == 1 || type == 5 || type == 6 || type == 7 || type == 8 || type == 9;
    }
    case VIDEO_CODEC_MPEG2:
      // Slice codes 01 to AF are not boundaries, so a picture's slices stay in one unit with its
      // header.
      return next == 0x00 || next >= 0xB0;
    default:
      return true;
  }
}

// Finds the unit that starts at the first boundary start code at or after
// `from`, and where it ends (at the next boundary, whose leading zero byte of
// a four-byte start code does not belong to this unit).
bool CMERawDemux::NextUnit(const unsigned char* data, uint32_t length, uint32_t from,
                           Unit* unit) const {
  uint32_t i = from;
  uint32_t start = UINT32_MAX;
  for (; i + 3 <= length; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // A start code whose deciding byte has not arrived yet is left for the next input.
      if (i + 3 < length && IsBoundary(data, i, length)) {
        start = i;
        break;
      }
    }
  }
  if (start == UINT32_MAX) return false;
  // The zero byte of a four-byte start code is included only if it lies after `from`; otherwise it
  // was already passed.
  unit->start = (start > from && data[start - 1] == 0) ? start - 1 : start;
  unit->header = start + 3;
  // 0 stands for an unfinished unit; a real end lies behind the start code and so cannot be 0.
  unit->end = 0;
  for (uint32_t j = start + 3; j + 3 <= length; ++j) {
    if (data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1 && j + 3 < length &&
        IsBoundary(data, j, length)) {
      // H.264 access units take the zero byte of a four-byte start code with
      // them; H.265 ones leave it behind, as the streams' own parsers cut them.
      bool zero_leads = codec_ != VIDEO_CODEC_H265 && data[j - 1] == 0 && j - 1 > unit->header;
      // In 00 00 01 09 F0 00 00 00 01 65 the next start code is found at j = 6, so the unit ends
      // at 5 for H.264 and at 6 for H.265.
      unit->end = zero_leads ? j - 1 : j;
      break;
    }
  }
  if (unit->end == 0 && at_end_) unit->end = length;
  return true;
}

int CMERawDemux::Append(const unsigned char* unit, uint32_t length) {
  // Written as a subtraction so that it cannot wrap; frame_length_ never exceeds the capacity,
  // because this check guards its growth.
  if (length > kFrameCapacity - frame_length_) return MX_E_OVERFLOW;
  memcpy(frame_ + frame_length_, unit, length);
  frame_length_ += length;
  return MX_OK;
}

// Wants only the width of frame_num and whether the stream may hold fields. The reads whose
// results are dropped are still needed, since each field starts where the previous one ends.
void CMERawDemux::ParseSps(const unsigned char* nal, uint32_t length) {
  BitReader r(nal + 1, length - 1);
  uint32_t profile = r.Bits(8);
  r.Bits(16);  // constraints, level
  r.Ue();
  // Every high profile carries the chroma format, bit depths and scaling
  // matrices here; missing one (4:4:4 Predictive is 244) misreads the rest.
  static const uint32_t kHighProfiles[] = {100, 110, 122, 244, 44,  83,  86,
                                           118, 128, 138, 139, 134, 135, 144};
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) !=
      std::end(kHighProfiles)) {
    uint32_t chroma_format = r.Ue();
    if (chroma_format == 3) r.Bit();
    r.Ue();
    r.Ue();
    r.Bit();
    if (r.Bit()) {
      int lists = chroma_format == 3 ? 12 : 8;
      for (int list = 0; list < lists; ++list) {
        if (!r.Bit()) continue;
        int size = list < 6 ? 16 : 64;
        int last = 8, next = 8;
        for (int j = 0; j < size && !r.over(); ++j) {
          // Once next becomes 0, no more deltas are coded for the list and the rest repeats the
          // last value, so reading on would take bits of the following fields.
          if (next != 0) next = (last + r.Se() + 256) % 256;
          last = next == 0 ? last : next;
        }
      }
    }
  }
  uint32_t log2 = r.Ue() + 4;
  // The standard allows 4 to 16 bits; a larger or unread value keeps the previous width.
  if (!r.over() && log2 <= 16) log2_max_frame_num_ = log2;
  // Fields are assumed until the parse gets as far as frame_mbs_only, so the early returns below
  // leave this at 1.
  field_mode_ = 1;
  uint32_t poc_type = r.Ue();
  if (poc_type == 0) {
    r.Ue();
  } else if (poc_type == 1) {
    r.Bit();
    r.Se();
    r.Se();
    uint32_t cycle = r.Ue();
    if (cycle > 16) return;
    for (uint32_t i = 0; i < cycle; ++i) r.Se();
  } else if (poc_type > 2) {
    return;
  }
  r.Ue();
  r.Bit();
  r.Ue();
  r.Ue();
  uint32_t frame_mbs_only = r.Bit();
  // An exhausted reader gives 0, which would pass for a stream with fields, so the value is not
  // taken.
  if (r.over()) return;
  frame_mbs_only_ = frame_mbs_only;
  field_mode_ = !frame_mbs_only;
}

bool CMERawDemux::NewFrameH264(const unsigned char* nal, uint32_t length) const {
  // Without a slice so far, the units gathered are only the lead-in of the same frame.
  if (length < 2 || !slice_seen_) return false;
  unsigned type = nal[0] & 0x1F;
  if (type == 9 || type == 7) return true;
  // The value 0 is coded as a single 1 bit, so the top bit alone tells whether the slice starts at
  // the first macroblock.
  if ((type != 1 && type != 5) || !(nal[1] & 0x80)) return false;  // first_mb_in_slice 0
  if (frame_mbs_only_) return true;
  // With fields possible, the slice header is read as far as its field flags; frame_num has to be
  // skipped with the width that ParseSps found. A bottom field stays with the gathered frame, so
  // that both fields go out together.
  BitReader r(nal + 1, length - 1);
  r.Bit();
  r.Ue();
  r.Ue();
  r.Bits(static_cast<int>(log2_max_frame_num_));
  bool field = r.Bit() == 1;
  bool bottom = r.Bit() == 1;
  return field && !bottom;
}

int CMERawDemux::FrameH264(const unsigned char* data, uint32_t length, uint32_t* used) {
  uint32_t pos = 0;
  Unit unit;
  while (NextUnit(data, length, pos, &unit)) {
    *used = unit.start;  // bytes before a start code are used
    pos = unit.start;
    const unsigned char* nal = data + unit.header;
    unsigned type = nal[0] & 0x1F;
    long_start_code_ = unit.header - unit.start == 4;
    bool complete = unit.end != 0;
    uint32_t nal_length = (complete ? unit.end : length) - unit.header;
    // Too few bytes to judge the slice header; the unit comes back through the tail.
    if (!complete && length - unit.start < 6) return MX_E_NEEDMORE;
    // An IDR slice behind a parameter set belongs to the frame that set opened, so it may start
    // one only when none was seen.
    bool may_start = type == 1 || type == 7 || type == 9 || (type == 5 && !param_set_seen_);
    // Decided on the unit's first bytes, without waiting for its end. *used already points at its
    // start, so the same unit is read again and opens the next frame.
    if (frame_length_ != 0 && may_start && NewFrameH264(nal, nal_length)) {
      param_set_seen_ = 0;
      return ProcessFrame();
    }
    if (!complete) return MX_E_NEEDMORE;
    if (type == 7) {
      ParseSps(nal, nal_length);
      param_set_seen_ = 1;
    }
    uint32_t unit_length = unit.end - unit.start;
    // Units in front of the first one that may start a frame are dropped.
    if (frame_length_ != 0 || may_start) {
      if (Append(data + unit.start, unit_length) != MX_OK) {
        *used = unit.end;
        return MX_E_OVERFLOW;
      }
      if (type == 1 || type == 5) slice_seen_ = 1;
    }
    pos = unit.end;
    *used = pos;
  }
  // No start code left: keep the last bytes, which may begin one.
  if (length > pos + 3) *used = length - 3;
  return MX_E_NEEDMORE;
}

int CMERawDemux::FrameH265(const unsigned char* data, uint32_t length, uint32_t* used) {
  uint32_t pos = 0;
  Unit unit;
  while (NextUnit(data, length, pos, &unit)) {
    *used = unit.start;
    long_start_code_ = unit.header - unit.start == 4;
    // Unlike H.264, a frame closes with its own slice unit, so that unit must be complete.
    if (unit.end == 0) return MX_E_NEEDMORE;
    const unsigned char* nal = data + unit.header;
    unsigned type = (nal[0] >> 1) & 0x3F;
    uint32_t unit_length = unit.end - unit.start;
    // Type 33 is the sequence parameter set, as in 0x42 >> 1. The size is taken here because
    // ProcessFrame fills it in only when none is known.
    if (type == 33) {
      _RAW_DATA_DEMUX_NAMESPACE_::VIDEO_CODEC_INFO info{};
      if (GetVideoCodecInfoFast(VIDEO_CODEC_H265, data + unit.start, unit_length, &info) == 0 &&
          info.width && info.height) {
        width_ = info.width;
        height_ = info.height;
      }
    }
    if (Append(data + unit.start, unit_length) != MX_OK) {
      *used = unit.end;
      return MX_E_OVERFLOW;
    }
    pos = unit.end;
    *used = pos;
    // Slice types close the frame; parameter sets and other units in front were gathered into it.
    if (type <= 9 || (type >= 16 && type <= 21)) return ProcessFrame();
  }
  if (length > pos + 3) *used = length - 3;
  return MX_E_NEEDMORE;
}

int CMERawDemux::FrameMpeg(const unsigned char* data, uint32_t length, uint32_t* used) {
  if (codec_ == VIDEO_CODEC_MPEG2 && !i_frame_seen_) field_mode_ = 1;
  uint32_t pos = 0;
  Unit unit;
  // A frame needs two pictures in field mode and one otherwise. A sequence header opens a frame
  // without counting as a picture.
  auto complete_count = [&] { return field_mode_ ? field_counter_ > 1 : field_counter_ != 0; };
  while (NextUnit(data, length, pos, &unit)) {
    *used = unit.start;
    unsigned char code = data[unit.header];
    bool frame_unit = IsMpegFrameUnit(codec_, code);
    bool gathering = frame_length_ != 0;
    if (unit.end == 0) {
      // The code of the new unit is enough to close the gathered frame; the unit itself is read
      // again for the next one.
      if (gathering && frame_unit && complete_count()) {
        field_counter_ = 0;
        return ProcessFrame();
      }
      return MX_E_NEEDMORE;
    }
    if (gathering && frame_unit) {
      if (complete_count()) {
        field_counter_ = 0;
        return ProcessFrame();
      }
      field_counter_ = field_mode_ ? field_counter_ + 1 : 2;
    } else if (!gathering) {
      if (!frame_unit) {
        // Only a picture or a sequence start opens a frame.
        pos = unit.end;
        *used = pos;
        continue;
      }
      bool picture = codec_ == VIDEO_CODEC_MPEG2 ? code == 0x00 : code == 0xB6;
      if (picture) field_counter_ += field_mode_ ? 1 : 2;
    }
    uint32_t unit_length = unit.end - unit.start;
    // In the picture coding extension, the low two bits of this byte are the picture structure,
    // and 3 means a whole frame. For a sequence header followed by such a picture the counter is
    // then 1, which is enough out of field mode, so the next picture start closes the frame.
    if (codec_ == VIDEO_CODEC_MPEG2 && !i_frame_seen_ && code == 0xB5 && unit_length >= 7 &&
        (data[unit.header + 1] >> 4) == 8) {
      field_mode_ = (data[unit.header + 3] & 3) != 3;
    }
    if (Append(data + unit.start, unit_length) != MX_OK) {
      *used = unit.end;
      return MX_E_OVERFLOW;
    }
    pos = unit.end;
    *used = pos;
  }
  if (length > pos + 3) *used = length - 3;
  return MX_E_NEEDMORE;
}

int CMERawDemux::ProcessFrame() {
  _RAW_DATA_DEMUX_NAMESPACE_::VIDEO_CODEC_INFO info{};
  if (GetVideoCodecInfo(codec_, frame_, frame_length_, &info) != 0) {
    VU_LOG(MXLOG_DEBUG, "raw probe failed, codec %x length %u", codec_, frame_length_);
    return MX_E_INPUT;
  }
  uint32_t type = info.frame_type;
  if (type == VIDEO_FRAME_TYPE_I) {
    i_frame_seen_ = 1;
    if (frame_rate_ == 0) frame_rate_ = info.frame_rate;
    if (!(width_ && height_)) {
      width_ = info.width;
      height_ = info.height;
    }
    if (field_mode_ == 0) field_mode_ = info.interlaced;
    // Written as a negation so that NaN is caught too; implausible rates become 25.
    if (!(frame_rate_ > 0) || frame_rate_ >= 500) frame_rate_ = 25;
  }
  // Frames before the first I frame have no rate yet: they step 40 ms.
  float rate = frame_rate_ > 0 ? frame_rate_ : 25.0f;
  // Whole milliseconds, rounded down: 25 frames per second step 40 and 30 step 33.
  uint32_t duration = static_cast<uint32_t>(1000.0f / rate);
  _VPACKET_INFO_& f = frame_info_;
  memset(&f, 0, sizeof(f));
  f.nFrameType = type;
  f.nFrameNum = f.nFrameNumExt = frame_counter_;
  f.nVideoWord1 = duration;
  f.nRelTimeStamp = f.nTimeStamp = time_stamp_;
  f.fFrameRate = rate;
  f.nVideoWord3 = type == VIDEO_FRAME_TYPE_B;
  f.nVideoMark = static_cast<uint16_t>(field_mode_);
  f.nWidth = static_cast<uint16_t>(width_);
  f.nHeight = static_cast<uint16_t>(height_);
  uint16_t area[2] = {static_cast<uint16_t>(width_), static_cast<uint16_t>(height_)};
  memcpy(f.stVideoArea + 4, area, 4);
  // Advanced only after the stamp is stored and only for frames that passed the probe, so a
  // rejected frame leaves no gap in time or number.
  time_stamp_ += duration;
  ++frame_counter_;
  frame_ready_ = 1;
  return MX_OK;
}

int CMERawDemux::OutputData(_PACKET_INFO_* packet) {
  if (!packet) return MX_E_PARAMETER;
  if (!frame_) return MX_E_OUTPUT;
  if (frame_length_ == 0 || !frame_ready_) return MX_E_NEEDMORE;
  packet->nCodec = codec_;
  packet->reserved1[0] = packet->reserved1[1] = 0;
  // Points into the frame buffer itself; nothing is copied.
  packet->pData = frame_;
  packet->nDataLen = frame_length_;
  packet->nSysWord = frame_info_.nTimeStamp;
  packet->nRawMark = 1;
  packet->nSysWord2 = 1;
  packet->nEncrypt = 0;
  packet->nEncryptRound = 0;
  packet->stVideo = frame_info_;
  // The bytes stay valid until the next input, which starts a new frame.
  frame_length_ = 0;
  frame_ready_ = 0;
  slice_seen_ = 0;
  return MX_OK;
}

int CMERawDemux::GetRemainData(unsigned char* buffer, uint32_t* length) {
  if (!buffer || !length) return MX_E_PARAMETER;
  uint32_t n = std::min(*length, frame_length_);
  if (n) memcpy(buffer, frame_, n);
  // What did not fit moves to the front of the buffer, so a further call goes on from there; the
  // two ranges may overlap.
  memmove(frame_, frame_ + n, frame_length_ - n);
  frame_length_ -= n;
  // Then the unfinished unit that this demuxer took from the caller.
  uint32_t from_tail = static_cast<uint32_t>(std::min<size_t>(*length - n, tail_.size()));
  // The tail follows only once the gathered frame is drained, which keeps the bytes in stream
  // order. With room for 100, a frame of 80 and a tail of 50, 20 come from the tail and 30 stay.
  if (frame_length_ == 0 && from_tail) {
    memcpy(buffer + n, tail_.data(), from_tail);
    tail_.erase(0, from_tail);
    n += from_tail;
  }
  *length = n;
  return MX_OK;
}

// Drops pending bytes but keeps the buffer, codec, rate and running time stamp, so input can go on
// without another Create.
int CMERawDemux::ClearBuff() {
  tail_.clear();
  frame_length_ = 0;
  frame_ready_ = 0;
  return MX_OK;
}

}  // namespace VudevU
