/*
 * Cuts MPEG program-stream data into units and joins units into frames, both to describe and index
 * a file and to hand out packets from a block buffer. Both paths call ReadPsUnit, which measures
 * one unit and lets a program stream map update a PsStreamInfo; its source flag tolerates bad
 * descriptors and admits more stream types. PsFrameReader feeds CMPEG2PSSource, where GetFileInfo
 * has to run before IndexPass because it sets the start offset, start time and map data the pass
 * uses. CVekPSDemux keeps buffer offsets between calls, which Shifted corrects when the buffer
 * moves. Time stamps are held as PTS >> 1, which is 45 ticks per millisecond.
 */
#include "ps_file.h"

#include <string.h>

#include <algorithm>

#include "pack_number.h"
#include "private_descriptors.h"
#include "video_codec_info.h"
#include "zq_osal.h"

namespace qv::fileop {
namespace {

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

// Caps the payload PsFrameReader collects for one frame, and the demuxer's input buffer is sized
// from it.
constexpr uint32_t kMaxFramePayload = 2048000;
// A held frame of the largest size in PES packets, behind a block not yet
// parsed.
constexpr uint32_t kMaxInputBuffer = kMaxFramePayload + kMaxFramePayload / 8 + 2 * 1024 * 1024;
constexpr uint32_t kEndWindow = 8 * 1024 * 1024;
// The six bytes of start code and length field plus the largest 16-bit length, 65541 bytes. Asking
// the scanner for this much means a unit that still lacks bytes is cut by the end of the data.
constexpr uint32_t kLargestUnit = 6 + 65535;
constexpr uint32_t kPsScanBuffer = kScanBuffer + 1024;

uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }

// The upper 32 bits of a 33-bit PES time stamp.
uint32_t PtsHigh(const uint8_t* t) {
  // The 33 bits lie in five bytes as 3, 8, 7, 8 and 7 bits, with marker bits between them that the
  // shifts drop.
  const uint64_t pts = (uint64_t{t[0]} >> 1 & 7) << 30 | uint64_t{t[1]} << 22 |
                       (uint64_t{t[2]} >> 1) << 15 | uint64_t{t[3]} << 7 | t[4] >> 1;
  // Dropping the lowest bit makes the stamp fit 32 bits and leaves a 45 kHz clock: a PTS of 90000
  // becomes 45000, and 45000 / 45 is 1000 ms.
  return static_cast<uint32_t>(pts >> 1);
}

// The source accepts two types more than the packet demuxer, so the same map can set video_type in
// one and leave it at its old value in the other.
bool IsVideoType(uint32_t t, bool source) {
  switch (t) {
    case 0x02:
    case 0x10:
    case 0x1B:
    case 0x24:
    case 0xB0:
    case 0xB2:
      return true;
    case 0x80:
    case 0xB1:
      return source;
    default:
      return false;
  }
}

bool IsAudioType(uint32_t t, bool source) {
  switch (t) {
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x91:
    case 0x92:
    case 0x99:
    case 0xA5:
    case 0xA6:
      return true;
    case 0x90:
      return source;
    default:
      return false;
  }
}

// Frames of these video stream types may come in several unit sequences.
bool HeldType(uint32_t t, bool source) {
  return t == 0x1B || t == 0x24 || t == 0xB2 || (source && t == 0x80);
}

// The descriptors of one loop; false when one runs past the area.
bool ReadDescriptors(const uint8_t* d, uint32_t n, bool source, PsStreamInfo* info) {
  // Values are written to info as they are met, so a later descriptor of the same kind overrides
  // an earlier one. Fewer than two bytes left at the end of the area are ignored.
  uint32_t at = 0;
  while (at + 2 <= n) {
    const uint8_t* p = d + at;
    // The length byte does not count the tag and itself, hence the 2. The size checks below use
    // this whole length, so that no case reads beyond its own descriptor.
    const uint32_t whole = 2u + p[1];
    if (at + whole > n) return false;
    switch (p[0]) {
      case PSDSC_TAG_BASIC:
        if (n - at >= 14 && p[1] >= 12) {
          DSC_SYSTEM_INFO s{};
          mpeg2_parse_vek_basic_descriptor(p, n - at, &s, nullptr, nullptr);
          info->has_time = true;
          info->time.year = static_cast<uint32_t>(s.year);
          info->time.month = static_cast<uint32_t>(s.month);
          info->time.day = static_cast<uint32_t>(s.day);
          info->time.hour = static_cast<uint32_t>(s.hour);
          info->time.minute = static_cast<uint32_t>(s.minute);
          info->time.second = static_cast<uint32_t>(s.second);
          info->time.millisecond = static_cast<uint32_t>(s.millisecond);
        }
        // The basic descriptor also decides the maker flag, by the same two bytes as the device
        // descriptor.
        [[fallthrough]];
      case PSDSC_TAG_DEVICE:
        // Only the source sets this flag, and it chooses how PsFrameReader builds frames. The
        // letters S and T right behind the length byte turn it off, and other values turn it on.
        if (source && whole >= 4) info->maker = !(p[2] == 'S' && p[3] == 'T');
        break;
      case PSDSC_TAG_VIDEO:
        if (whole >= 16) {
          info->width = Be16(p + 6);
          info->height = Be16(p + 8);
          // Bits 6 and 5 give 0 to 3 B frames and bit 3 the temporal flag: 0x48 means two B frames
          // and temporal layers.
          info->b_frames = p[10] >> 5 & 3;
          info->temporal = (p[10] & 0x08) != 0;
          // The interval is the upper 23 bits of three bytes: 00 1C 20 is 7200, halved to 3600
          // ticks of the 90 kHz clock, or 25 frames a second.
          info->interval = (static_cast<uint32_t>(p[13]) << 16 | p[14] << 8 | p[15]) >> 1;
          // A video descriptor clears the clip, so a clip descriptor counts only when it comes
          // after the video descriptor.
          info->clip = false;
          info->clip_width = info->clip_height = 0;
        }
        break;
      case PSDSC_TAG_AUDIO:
        if (whole >= 11) {
          info->audio_descriptor = true;
          info->channels = (p[4] & 1u) + 1;
          // Both rates are the upper 22 bits of a three-byte field: 00 FA 00 is 64000, and a
          // quarter of it gives 16000.
          info->sample_rate = (static_cast<uint32_t>(p[5]) << 16 | p[6] << 8 | p[7]) >> 2;
          info->bit_rate = (static_cast<uint32_t>(p[8]) << 16 | p[9] << 8 | p[10]) >> 2;
        }
        break;
      case PSDSC_TAG_VIDEO_CLIP:
        if (whole >= 10) {
          info->clip = true;
          info->clip_width = Be16(p + 6);
          info->clip_height = Be16(p + 8);
        }
        break;
      default:
        break;
    }
    at += whole;
  }
  return true;
}

// Returns the size of the whole map, or a negative code. Lengths are checked from the outside in:
// the map against the bytes at hand, then the program descriptors, then each stream entry. With a
// length field of 26 the unit has 32 bytes and its entries stop at 28, ahead of the CRC, which is
// not checked.
int ReadMap(const uint8_t* p, uint32_t n, bool source, PsStreamInfo* info) {
  if (n < 6) return kPsNeedMore;
  const uint32_t length = Be16(p + 4);
  if (length > 1024 || length < 6) return kPsInvalid;
  if (n < 6 + length) return kPsNeedMore;
  const uint32_t end = 6 + length - 4;  // before the CRC
  const uint32_t program_info = Be16(p + 8);
  if (program_info > length - 4 || 10 + program_info + 2 > end) return kPsInvalid;
  // The source goes on with a map whose descriptors overrun their area, keeping what was read
  // before the overrun; the demuxer rejects such a map.
  if (!ReadDescriptors(p + 10, program_info, source, info) && !source) return kPsInvalid;
  const uint32_t map_start = 12 + program_info;
  // A stream table length that reaches into the CRC is cut at the CRC rather than refused.
  const uint32_t map_end = std::min(end, map_start + Be16(p + 10 + program_info));
  for (uint32_t at = map_start; at + 4 <= map_end;) {
    const uint32_t type = p[at];
    const uint32_t es_info = Be16(p + at + 2);
    if (at + 4 + es_info > map_end) return kPsInvalid;
    if (!ReadDescriptors(p + at + 4, es_info, source, info) && !source) return kPsInvalid;
    // When several entries have an accepted type, the last one in the map wins. Types that are not
    // accepted leave the earlier value alone.
    if (IsVideoType(type, source)) info->video_type = type;
    if (IsAudioType(type, source)) info->audio_type = type;
    if (type == 0xBF || (source && type == 0xBD)) info->private_type = type;
    at += 4 + es_info;
  }
  info->psm_seen = true;
  return static_cast<int>(6 + length);
}

bool StartsWith(const uint8_t* p, uint32_t n, const uint8_t* s, uint32_t k) {
  return n >= k && memcmp(p, s, k) == 0;
}

// A reference frame of a temporal-layer stream.
bool ReferencePayload(const uint8_t* p, uint32_t n) {
  static const uint8_t kSvc[] = {0, 0, 0, 1, 0x41};
  static const uint8_t kHevc[] = {0, 0, 0, 1, 0x02, 0x02};
  return StartsWith(p, n, kSvc, 5) || StartsWith(p, n, kHevc, 6);
}

bool AccessUnitDelimiter(const uint8_t* p, uint32_t n) {
  static const uint8_t kLong[] = {0, 0, 0, 1, 0x09};
  static const uint8_t kShort[] = {0, 0, 1, 0x09};
  return StartsWith(p, n, kLong, 5) || StartsWith(p, n, kShort, 4);
}

bool KnownStartCode(uint8_t id, bool source) {
  // The demuxer restarts only at a pack header, while the source may restart at a map or at a
  // packet as well.
  if (!source) return id == 0xBA;
  return (id >= 0xBA && id <= 0xBD) || id == 0xBF || (id >= 0xC0 && id <= 0xCF) ||
         (id >= 0xE0 && id <= 0xEF);
}

// Offset of the next start code (after `from`) that a unit may begin with;
// `n - 3` when there is none, so that a start code cut by the end is kept.
uint32_t NextStart(const uint8_t* p, uint32_t from, uint32_t n, bool source) {
  for (uint32_t at = from; at + 4 <= n; ++at) {
    if (p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 && KnownStartCode(p[at + 3], source)) {
      return at;
    }
  }
  // Up to three bytes of a start code may already be here. With n at 10 and no match the result is
  // 7, so these bytes are looked at again with the data that follows; from is the lower bound,
  // which keeps the caller moving forward.
  return n > 3 ? std::max(from, n - 3) : n;
}

}  // namespace

uint32_t DaysInMonth(uint32_t year, uint32_t month) {
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  // Years divisible by 100 are leap years only when divisible by 400: February has 28 days in 1900
  // and 29 in 2000.
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

void PsClock::Advance(uint64_t elapsed_ms) {
  // The sums are 64-bit so that a long elapsed time cannot overflow a field before its carry is
  // taken. Adding 600 ms to 31 December 23:59:59.500 carries through all fields and gives 1
  // January 00:00:00.100 of the next year.
  uint64_t ms = millisecond + elapsed_ms;
  uint64_t s = second + ms / 1000;
  millisecond = static_cast<uint32_t>(ms % 1000);
  uint64_t m = minute + s / 60;
  second = static_cast<uint32_t>(s % 60);
  uint64_t h = hour + m / 60;
  minute = static_cast<uint32_t>(m % 60);
  uint64_t d = day + h / 24;
  hour = static_cast<uint32_t>(h % 24);
  // A month outside 1 to 12, as in a clock never set, has 0 days and ends the loop; the days then
  // just add up.
  for (uint32_t days = DaysInMonth(year, month); days != 0 && d > days;
       days = DaysInMonth(year, month)) {
    d -= days;
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  day = static_cast<uint32_t>(std::min<uint64_t>(d, UINT32_MAX));
}

// Parses only what lies at p and moves nothing itself; the caller advances by the result. The unit
// is filled in part before kPsNeedMore or kPsInvalid is returned, so it may be used only when the
// result is positive.
int ReadPsUnit(const uint8_t* p, uint32_t n, bool source, PsStreamInfo* info, PsUnit* u) {
  if (n < 4) return kPsNeedMore;
  if (p[0] != 0 || p[1] != 0 || p[2] != 1) return kPsInvalid;
  *u = PsUnit{};
  u->stream_id = p[3];
  switch (p[3]) {
    case 0xBA: {
      if (n < 14) return kPsNeedMore;
      if ((p[4] & 0xC0) != 0x40) return kPsInvalid;
      // The low three bits of byte 13 count the stuffing bytes, so a pack header has 14 to 21
      // bytes.
      u->length = 14u + (p[13] & 7u);
      if (n < u->length) return kPsNeedMore;
      u->has_frame_number = qv::demux::PackFrameNumber(p, u->length, &u->frame_number);
      return static_cast<int>(u->length);
    }
    case 0xBC: {
      const int r = ReadMap(p, n, source, info);
      if (r > 0) u->length = static_cast<uint32_t>(r);
      return r;
    }
    case 0xC0:
    case 0xE0:
    case 0xBD:
    case 0xBF: {
      if (n < 6) return kPsNeedMore;
      u->length = 6 + Be16(p + 4);
      if (n < u->length) return kPsNeedMore;
      // Below nine bytes the flag bytes and the header length byte would not all lie within the
      // packet.
      if (u->length < 9 || (p[6] & 0x80) == 0) return kPsInvalid;
      const uint32_t header = 9u + p[8];
      if (header > u->length) return kPsInvalid;
      u->pes = true;
      u->priority = (p[6] & 0x08) != 0;
      // The header has to hold the five time stamp bytes as well as flag them; otherwise the
      // packet counts as having no PTS.
      if (p[7] >= 0x40 && p[8] >= 5) {
        u->has_pts = true;
        u->pts = PtsHigh(p + 9);
      }
      // The header is 9 + p[8] bytes long, so its last byte is at 8 + p[8]. Without optional
      // header bytes this is the zero length byte itself, and the packet ends its sequence.
      u->ends_sequence = (p[8 + p[8]] & 1) == 0;
      u->payload = header;
      u->payload_length = u->length - header;
      return static_cast<int>(u->length);
    }
    default:
      if (n < 6) return kPsNeedMore;
      // Other units, including further audio and video stream ids, are measured by their length
      // field and left with pes false, so callers pass over them.
      u->length = 6 + Be16(p + 4);
      if (n < u->length) return kPsNeedMore;
      return static_cast<int>(u->length);
  }
}

// ---------------------------------------------------------------------------
// The source's reader: frames, in file order, out of a scan.

namespace {

using SourceFrame = CMPEG2PSSource::Frame;

// Builds frames in one of two ways, chosen by the maker flag of the last map. With the flag, the
// pack header, map and packet flags give the kind and number, and a header bit ends each sequence.
// Without it, payloads are collected until the time stamp or stream changes or a pack header
// comes, and the codec parser finds the kind. The scanner is borrowed and has to outlive the
// reader.
class PsFrameReader {
 public:
  PsFrameReader(FileScanner* scan, const PsStreamInfo& info) : scan_(scan), info_(info) {}

  // The next frame; false at the end of the data.
  bool Next(SourceFrame* out);

  const PsStreamInfo& info() const { return info_; }
  bool audio_seen() const { return audio_seen_; }
  uint32_t counted() const { return counted_; }
  // The frame that is the file's first or last so far (B-frame runs move it
  // at their last B frame).
  uint32_t current_number() const { return current_number_; }
  uint32_t current_ms() const { return current_ms_; }
  const MEDIA_SYSTEM_TIME& current_time() const { return current_time_; }
  const std::vector<uint8_t>& first_audio() const { return first_audio_; }

 private:
  // Ends the frame that ends at `end`; true when it gives a frame.
  bool Finish(int64_t end, SourceFrame* out);
  void Drop() {
    open_ = false;
    payload_.clear();
  }
  void Classify(SourceFrame* f);
  void Moved(const SourceFrame& f);

  FileScanner* scan_;
  PsStreamInfo info_;
  // The frame being read.
  bool open_ = false;
  int64_t offset_ = 0;
  uint32_t kind_ = kPsP;
  uint32_t pts_ = 0;
  uint32_t stream_id_ = 0;
  std::vector<uint8_t> payload_;
  // A maker frame held until a unit sequence of another kind or time.
  bool held_ = false;
  SourceFrame held_frame_;
  bool have_ready_ = false;
  SourceFrame ready_;

  uint32_t frame_number_ = 0;
  bool codec_valid_ = false;
  uint32_t width_ = 0, height_ = 0;
  uint32_t counted_ = 0;
  bool audio_seen_ = false;
  std::vector<uint8_t> first_audio_;
  PsClock clock_;
  uint32_t reference_ = 0;
  bool have_reference_ = false;
  uint32_t b_left_ = 0, b_base_ = 0;
  uint32_t current_number_ = 0, current_ms_ = 0;
  MEDIA_SYSTEM_TIME current_time_{};
};

void PsFrameReader::Classify(SourceFrame* f) {
  uint32_t codec = 0;
  switch (info_.video_type) {
    case 0x10:
      codec = 3;
      break;
    case 0x1B:
      codec = 0x100;
      break;
    case 0x24:
      codec = 5;
      break;
    case 0x80:
      codec = 6;
      break;
    case 0xB0:
      codec = 1;
      break;
    default: {
      static const uint8_t kShort[] = {0, 0, 1};
      static const uint8_t kLong[] = {0, 0, 0, 1};
      const uint32_t n = static_cast<uint32_t>(payload_.size());
      // These tests work only on the first bytes, for a stream type not listed above. They exclude
      // one another, since a payload that starts with two zero bytes gives 0 in the 16-bit test
      // below.
      if (StartsWith(payload_.data(), n, kShort, 3)) codec = 3;
      if (StartsWith(payload_.data(), n, kLong, 4)) codec = 0x100;
      if (n >= 20 && (payload_[0] | payload_[1] << 8) >= 0x1001 &&
          (payload_[0] | payload_[1] << 8) <= 0x1005) {
        codec = 1;  // a legacy block header
      }
    }
  }
  if (codec == 0 || payload_.empty()) return;
  raw::VIDEO_CODEC_INFO v{};
  // On failure the frame keeps the kind P it was opened with and stays unclassified, so it is
  // neither counted nor indexed.
  if (raw::GetVideoCodecInfo(codec, payload_.data(), static_cast<uint32_t>(payload_.size()), &v) !=
      0) {
    return;
  }
  switch (v.frame_type) {
    case VIDEO_FRAME_TYPE_I:
      f->kind = kPsI;
      if (v.width != 0 && v.height != 0) {
        width_ = v.width;
        height_ = v.height;
        codec_valid_ = true;
      }
      break;
    case VIDEO_FRAME_TYPE_P:
      f->kind = kPsP;
      break;
    case VIDEO_FRAME_TYPE_B:
      f->kind = kPsB;
      break;
    default:
      return;
  }
  info_.interval = 3600;
  // Counting starts at the first key frame with a usable size; P and B frames ahead of it get
  // their kind but no number.
  if (codec_valid_) {
    ++frame_number_;
    ++counted_;
    f->classified = true;
  }
}

// With B frames announced, a P frame becomes current only when its run is complete. For P number
// 10 and two B frames, the second B moves the number to 12 and sets the time one interval behind
// its own, 40 ms at 3600 ticks. A run cut off by the end of the data leaves the earlier values.
void PsFrameReader::Moved(const SourceFrame& f) {
  const auto move = [this](uint32_t number, uint32_t ms) {
    current_number_ = number;
    current_ms_ = ms;
    current_time_ = clock_.Time();
  };
  const uint32_t n = info_.maker ? info_.b_frames : 0;
  if (f.kind == kPsI || f.kind == kPsRef || (f.kind == kPsP && n == 0)) {
    b_left_ = 0;
    move(f.frame_number, f.pts / 45);
  } else if (f.kind == kPsP) {
    b_left_ = n;
    b_base_ = f.frame_number;
  } else if (b_left_ > 0 && --b_left_ == 0) {
    move(b_base_ + n, f.pts / 45 + info_.interval / 90);
  } else if (n == 0) {
    move(f.frame_number, f.pts / 45);
  }
}

bool PsFrameReader::Finish(int64_t end, SourceFrame* out) {
  if (!open_) return false;
  SourceFrame f;
  f.kind = kind_;
  f.pts = pts_;
  f.offset = offset_;
  f.end = end;
  if (info_.maker) {
    f.video = kind_ <= kPsI;
    f.classified = f.video;
    f.width = info_.width;
    f.height = info_.height;
  } else if (stream_id_ == 0xC0) {
    f.kind = kPsAudio;
  } else if (stream_id_ == 0xBD || stream_id_ == 0xBF) {
    f.kind = kPsPrivate;
  } else if (stream_id_ == 0xE0) {
    f.video = true;
    // Has to run before payload_ is cleared and before the frame number is taken, because it
    // parses the payload and raises counted_. The first counted frame thus has number 1.
    Classify(&f);
    f.width = width_;
    f.height = height_;
  } else {
    f.kind = kPsPrivate;  // pack headers and maps without a payload
  }
  if (f.kind == kPsAudio) {
    audio_seen_ = true;
    if (first_audio_.empty()) first_audio_ = payload_;
  }
  open_ = false;
  payload_.clear();
  f.frame_number = info_.maker ? frame_number_ : counted_;
  // The date and time run on by the PTS between key frames.
  if (f.video && (f.kind == kPsP || f.kind == kPsRef) && have_reference_) {
    // The clock moves before reference_ is replaced below. From a reference of 45000 to a stamp of
    // 46800 it gains 1800 / 45 = 40 ms. B frames do not move it and carry the time of the
    // reference frame before them.
    clock_.Advance((f.pts - reference_) / 45);
  }
  if (f.video && (f.kind == kPsP || f.kind == kPsRef || f.kind == kPsI)) {
    reference_ = f.pts;
    have_reference_ = true;
  }
  f.time = clock_.Time();
  if (f.classified) Moved(f);
  *out = f;
  return true;
}

bool PsFrameReader::Next(SourceFrame* out) {
  if (have_ready_) {
    have_ready_ = false;
    *out = ready_;
    return true;
  }
  for (;;) {
    const uint32_t n = scan_->Ensure(kLargestUnit);
    if (n == 0) break;
    PsUnit u;
    const int r = ReadPsUnit(scan_->Data(), n, true, &info_, &u);
    if (r == kPsNeedMore) break;  // the file ends inside this unit
    // A damaged unit discards the frame being read and the held one too, since it is unknown
    // whether the held frame was complete.
    if (r == kPsInvalid) {
      Drop();
      held_ = false;
      scan_->Advance(NextStart(scan_->Data(), 1, n, true));
      continue;
    }
    const int64_t at = scan_->Offset();
    const uint8_t* p = scan_->Data();
    SourceFrame done;
    bool have = false;
    if (info_.maker) {
      // A frame starts at its first unit of whatever type, so its offset covers the pack header
      // and map. kind_ is not reset here: a further sequence without either keeps the kind of the
      // one before and can join it.
      if (!open_) {
        open_ = true;
        offset_ = at;
      }
      if (u.stream_id == 0xBA) {
        kind_ = kPsP;
        if (u.has_frame_number) frame_number_ = u.frame_number;
      } else if (u.stream_id == 0xBC) {
        kind_ = kPsI;
        if (info_.has_time) clock_ = info_.time;
      } else if (u.pes) {
        const uint8_t* payload = p + u.payload;
        if (u.stream_id == 0xE0) {
          if (!u.priority) kind_ = kPsB;
          if (info_.temporal && ReferencePayload(payload, u.payload_length)) kind_ = kPsRef;
        } else if (u.stream_id == 0xC0) {
          kind_ = kPsAudio;
        } else {
          kind_ = kPsPrivate;
        }
        if (u.has_pts) pts_ = u.pts;
        // In a temporal stream a packet that starts with an access unit delimiter does not end the
        // frame, whatever its header bit says.
        const bool ends = u.ends_sequence && kind_ != kPsPrivate &&
                          !(info_.temporal && AccessUnitDelimiter(payload, u.payload_length));
        if (ends) {
          scan_->Advance(u.length);
          SourceFrame seq;
          Finish(at + u.length, &seq);
          const bool hold = HeldType(info_.video_type, true) && seq.kind <= kPsI;
          // Equal kind and time stamp mark a further sequence of the same frame, so only the end
          // of the held frame moves.
          if (held_ && hold && seq.kind == held_frame_.kind && seq.pts == held_frame_.pts) {
            held_frame_.end = seq.end;
            continue;
          }
          if (held_) {
            done = held_frame_;
            have = true;
            held_ = false;
          }
          if (hold) {
            held_ = true;
            held_frame_ = seq;
          } else if (have) {
            // One step can complete two frames, the held one and, say, the audio frame behind it.
            // The second waits for the next call, which keeps file order.
            ready_ = seq;
            have_ready_ = true;
          } else {
            done = seq;
            have = true;
          }
          if (have) {
            *out = done;
            return true;
          }
          continue;
        }
      }
      scan_->Advance(u.length);
      continue;
    }
    // Streams without our descriptors: PES payloads make the frames.
    if (u.stream_id == 0xBA) {
      // The collected frame ends where this pack header starts; the header then opens the next
      // frame further down.
      if (!payload_.empty()) have = Finish(at, &done);
      // The pack header ahead of the first map is read before the maker flag is known. Its number
      // is kept in case that map sets the flag.
      if (!info_.psm_seen && u.has_frame_number) frame_number_ = u.frame_number;
    } else if (u.pes) {
      // Packets with no time stamp, a zero one or an unchanged one continue the frame, as long as
      // the stream id stays the same.
      const bool new_time = u.has_pts && u.pts != 0 && u.pts != pts_;
      if (!payload_.empty() && (new_time || u.stream_id != stream_id_)) have = Finish(at, &done);
      if (!open_) {
        open_ = true;
        offset_ = at;
        kind_ = kPsP;
      }
      if (payload_.empty()) {
        stream_id_ = u.stream_id;
        if (u.has_pts) pts_ = u.pts;
      }
      // A packet that would pass the limit is left out of the payload, but the frame's end offset
      // still covers it.
      if (payload_.size() + u.payload_length <= kMaxFramePayload) {
        payload_.insert(payload_.end(), p + u.payload, p + u.payload + u.payload_length);
      }
    }
    if (!open_) {
      open_ = true;
      offset_ = at;
      kind_ = kPsP;
    }
    scan_->Advance(u.length);
    if (have) {
      *out = done;
      return true;
    }
  }
  // The end of the data: what is still held or collected is a frame.
  SourceFrame last;
  // With the maker flag a sequence without its ending packet is given up; collected payload is
  // complete as far as the data goes. Finish also moves the clock and counters, so it runs before
  // the held frame is returned.
  const bool collected = info_.maker ? false : !payload_.empty() && Finish(scan_->Offset(), &last);
  if (held_) {
    held_ = false;
    *out = held_frame_;
    if (collected) {
      ready_ = last;
      have_ready_ = true;
    }
    return true;
  }
  if (collected) {
    *out = last;
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// CMPEG2PSSource

int CMPEG2PSSource::GetFileInfo() {
  FILEANA_INFO& r = record();
  const uint64_t size = file_size();
  FileScanner scan(kPsScanBuffer);
  if (!scan.Begin(file(), 0, size)) return kFail;
  PsFrameReader first(&scan, PsStreamInfo{});
  SourceFrame f;
  bool found = false;
  while (first.Next(&f)) {
    // A key frame counts only after a map, because the stream data copied below comes from that
    // map.
    if (f.video && f.kind == kPsI && first.info().psm_seen) {
      found = true;
      break;
    }
  }
  if (!found) return kFail;
  const PsStreamInfo info = first.info();
  maker_ = info.maker;
  // The reader may have read past the key frame (a held frame ends with the
  // next sequence): its own number is the file's first.
  first_frame_ = f.frame_number;
  start_ms_ = f.pts / 45;
  first_key_offset_ = static_cast<uint32_t>(f.offset);
  const MEDIA_SYSTEM_TIME start_time = f.time;
  const uint32_t width = f.width != 0 ? f.width : info.width;
  const uint32_t height = f.height != 0 ? f.height : info.height;
  bool audio = first.audio_seen();
  std::vector<uint8_t> first_audio = first.first_audio();

  // The last frame, from the end window.
  const uint64_t window = size <= kEndWindow ? size : kEndWindow;
  last_frame_ = first_frame_;
  uint32_t end_ms = start_ms_;
  MEDIA_SYSTEM_TIME end_time = start_time;
  // This window may start in the middle of a unit; the reader then skips to a start code. It gets
  // the map data found above, so it needs no map to know the kind of stream. If nothing is found
  // here, the first frame's values remain as the last ones.
  if (scan.Begin(file(), static_cast<int64_t>(size - window), window)) {
    PsFrameReader last(&scan, info);
    while (last.Next(&f)) {
      if (f.video && f.kind <= kPsI && f.classified) {
        // The reader's current values are used rather than those of f, because with B frames the
        // last number and time are known only at the end of a run.
        last_frame_ = last.current_number();
        end_ms = last.current_ms();
        end_time = last.current_time();
      }
    }
    audio = audio || last.audio_seen();
    if (first_audio.empty()) first_audio = last.first_audio();
  }

  FillRecord(width, height, first_key_offset_, audio, first_audio);
  FILEANA_VIDEO_INFO& v = *r.video[0];
  v.flags = info.temporal ? 4u : 0u;
  if (maker_) {
    v.firstFrame = first_frame_;
    v.lastFrame = last_frame_;
  } else {
    // Here numbers come from counting, and the count over the end window does not start at the
    // file's first frame. GetFrameNum gives the range once the index pass is done.
    v.firstFrame = v.lastFrame = kNoFrameNumber;
  }
  v.startTime = start_ms_;
  v.endTime = end_ms;
  *v.startSystemTime = start_time;
  *v.endSystemTime = end_time;
  if (audio && maker_ && info.audio_descriptor) {
    FILEANA_AUDIO_INFO& a = *r.audio[0];
    a.channels = info.channels;
    a.sampleRate = info.sample_rate;
    a.bitRate = info.bit_rate;
  }
  // The first key frame's map is read again by the index pass.
  index_info_ = info;
  index_info_.psm_seen = false;
  return kOk;
}

void CMPEG2PSSource::IndexPass(void* file) {
  FileScanner scan(kPsScanBuffer);
  counted_frames_ = 0;
  if (!scan.Begin(file, first_key_offset_, file_size() - first_key_offset_)) return;
  PsFrameReader reader(&scan, index_info_);
  SourceFrame f;
  bool have_previous = false;
  uint32_t previous = 0;
  bool have_key = false;
  FILEANA_KEYFRAME_NODE key{};
  while (!StopRequested() && reader.Next(&f)) {
    if (!f.video || f.kind > kPsI || !f.classified) continue;
    if (have_previous && f.frame_number < previous) Revise();
    previous = f.frame_number;
    have_previous = true;
    // Reference frames are indexed only behind a key frame, since their entry points back to it.
    if (f.kind != kPsI && !(f.kind == kPsRef && have_key)) continue;
    FILEANA_KEYFRAME_NODE e{};
    e.filePos = static_cast<uint32_t>(f.offset);
    e.frameLength = static_cast<uint32_t>(f.end - f.offset);
    // Index times count from the first key frame: with a start of 2000 ms, a stamp of 135000 is
    // 3000 ms and is stored as 1000.
    e.timeStamp = f.pts / 45 - start_ms_;
    e.frameNumber = maker_ ? f.frame_number - first_frame_ : f.frame_number;
    if (f.kind == kPsRef) {
      // The key frame's length goes into the upper 24 bits above a low byte of 1, so a length of
      // 0x1234 gives 0x123401. The offset is the distance back to that key frame.
      e.refInfo = key.frameLength << 8 | 1;
      e.refOffset = e.filePos - key.filePos;
    } else {
      key = e;
      have_key = true;
    }
    AddEntry(e, f.time);
  }
  // GetFrameNum reads this count only when IndexDone() is true.
  counted_frames_ = reader.counted();
}

int CMPEG2PSSource::GetFrameNum(uint32_t* first, uint32_t* first_high, uint32_t* last,
                                uint32_t* last_high) {
  if (first == nullptr || first_high == nullptr || last == nullptr || last_high == nullptr) {
    return kParam;
  }
  *first_high = *last_high = 0;
  if (maker_) {
    *first = first_frame_;
    *last = last_frame_;
  } else if (IndexDone()) {
    *first = 1;
    *last = counted_frames_;
  } else {
    *first = *last = kNoFrameNumber;
  }
  return kOk;
}

// ---------------------------------------------------------------------------
// CVekPSDemux

CVekPSDemux::CVekPSDemux() : CBlockDemux(kMaxInputBuffer) {}

// Called with the number of bytes the buffer content has moved down. unit_.end needs no change,
// because GetPacket sets it anew before each use. consume_to_ may lie below the shift and then
// becomes 0.
void CVekPSDemux::Shifted(uint32_t by) {
  if (pending_.valid) pending_.end -= by;
  for (Frame& f : ready_) f.end -= by;
  consume_to_ = consume_to_ > by ? consume_to_ - by : 0;
}

// Drops the buffered bytes and the frames waiting on them, whose end offsets would mean nothing
// afterwards. The map data, clock and time reference stay, so later input can go on without a new
// map.
int CVekPSDemux::ClearDemux() {
  start_ = parse_ = fill_ = consume_to_ = 0;
  returned_ = false;
  end_ = false;
  pending_.valid = false;
  ready_.clear();
  b_left_ = 0;
  return kOk;
}

void CVekPSDemux::Complete(const Frame& seq) {
  const bool hold = HeldType(info_.video_type, false) &&
                    (seq.kind == kPsB || seq.kind == kPsP || seq.kind == kPsI);
  if (pending_.valid && hold && seq.kind == pending_.kind && seq.pts == pending_.pts) {
    pending_.end = seq.end;
    return;
  }
  // The held frame is queued ahead of the new sequence to keep file order, so one call can add two
  // frames to ready_.
  if (pending_.valid) {
    ready_.push_back(pending_);
    pending_.valid = false;
  }
  if (hold) {
    pending_ = seq;
  } else {
    ready_.push_back(seq);
  }
}

int CVekPSDemux::Emit(const Frame& f, PACKET_INFO_EX* packet) {
  memset(packet, 0, sizeof(*packet));
  // The packet runs from the end of the one before, so units skipped in between are part of it. It
  // points into buffer_, which is why start_ moves only at the next GetPacket.
  packet->data = buffer_.data() + start_;
  packet->length = f.end - start_;
  packet->timeStamp = f.pts / 45;
  uint64_t number = f.frame_number;
  switch (f.kind) {
    case kPsI:
      packet->type = FILEOP_PACKET_I;
      b_left_ = 0;
      break;
    case kPsP:
      packet->type = FILEOP_PACKET_P;
      b_left_ = info_.b_frames;
      b_base_ = f.frame_number;
      b_index_ = 0;
      break;
    case kPsB:
      packet->type = FILEOP_PACKET_B;
      // With two B frames announced after P number 10, they get 11 and 12. A B frame beyond the
      // run, or after a key frame, has no number.
      if (b_left_ > 0) {
        --b_left_;
        number = b_base_ + ++b_index_;
      } else {
        number = 0xFFFFFFFF;
      }
      break;
    case kPsAudio:
      packet->type = FILEOP_PACKET_AUDIO;
      number = UINT64_MAX;
      break;
    default:
      packet->type = FILEOP_PACKET_PRIVATE;
      number = UINT64_MAX;
  }
  packet->frameNumber = number;
  if (f.kind == kPsAudio) {
    packet->frameRate = 25.0f;
  } else if (f.kind == kPsPrivate) {
    packet->frameRate = -1.0f;
  } else {
    // The division is in whole numbers: 3600 ticks give 25 and 3003 give 29. The zero test keeps a
    // stream without an interval from dividing by zero.
    packet->frameRate = info_.interval == 0 ? 25.0f : static_cast<float>(90000 / info_.interval);
  }
  uint32_t width = info_.width;
  uint32_t height = info_.height;
  // The clip size replaces the coded size only when it is smaller in both directions, as 1280 by
  // 720 within 1296 by 736.
  if (info_.clip && info_.clip_width != 0 && info_.clip_height != 0 && info_.clip_width < width &&
      info_.clip_height < height) {
    width = info_.clip_width;
    height = info_.clip_height;
  }
  packet->width = static_cast<uint16_t>(width);
  packet->height = static_cast<uint16_t>(height);
  packet->year = f.time.year;
  packet->month = f.time.month;
  packet->day = f.time.day;
  packet->hour = f.time.hour;
  packet->minute = f.time.minute;
  packet->second = f.time.second;
  consume_to_ = f.end;
  returned_ = true;
  return kOk;
}

int CVekPSDemux::GetPacket(PACKET_INFO_EX* packet) {
  if (packet == nullptr) return kParam;
  if (HeaderPacket(packet)) return kOk;
  // The bytes of the packet returned last are released here, before anything new is parsed.
  if (returned_) {
    start_ = consume_to_;
    returned_ = false;
  }
  for (;;) {
    if (!ready_.empty()) {
      const Frame f = ready_.front();
      ready_.pop_front();
      return Emit(f, packet);
    }
    PsUnit u;
    const int r = parse_ < fill_
                      ? ReadPsUnit(buffer_.data() + parse_, fill_ - parse_, false, &info_, &u)
                      : kPsNeedMore;
    if (r == kPsNeedMore) {
      // While more input may come, the held frame has to wait, as its next sequence could still
      // arrive. After EndOfInput it is complete.
      if (end_ && pending_.valid) {
        const Frame f = pending_;
        pending_.valid = false;
        return Emit(f, packet);
      }
      Compact();
      return kFail;
    }
    if (r == kPsInvalid) {
      // Resync at the next pack header; what was held is lost with it.
      pending_.valid = false;
      // Searching from parse_ + 1 makes sure of progress past the bad unit. ready_ is empty at
      // this point, so moving start_ cuts no queued frame.
      parse_ = NextStart(buffer_.data(), parse_ + 1, fill_, false);
      start_ = parse_;
      continue;
    }
    // The unit record lives on: a sequence without a pack header or a map
    // keeps the kind, time and number of the one before.
    parse_ += static_cast<uint32_t>(r);
    if (u.stream_id == 0xBA) {
      unit_.kind = kPsP;
      if (u.has_frame_number) unit_.frame_number = u.frame_number;
      continue;
    }
    if (u.stream_id == 0xBC) {
      unit_.kind = kPsI;
      if (info_.has_time) clock_ = info_.time;
      continue;
    }
    if (!u.pes) continue;
    if (u.stream_id == 0xE0) {
      if (!u.priority) unit_.kind = kPsB;
    } else {
      unit_.kind = u.stream_id == 0xC0 ? kPsAudio : kPsPrivate;
    }
    if (u.has_pts) unit_.pts = u.pts;
    if (!u.ends_sequence) continue;
    // The date and time run on by the PTS between key frames.
    if (unit_.kind == kPsP && have_reference_) {
      const uint64_t elapsed = unit_.pts >= reference_
                                   ? uint64_t{unit_.pts} - reference_
                                   : uint64_t{unit_.pts} + (uint64_t{1} << 32) + 1 - reference_;
      clock_.Advance(elapsed / 45);
    }
    if (unit_.kind == kPsP || unit_.kind == kPsI) {
      reference_ = unit_.pts;
      have_reference_ = true;
    }
    // The time is copied after the clock has moved, and valid is set because Complete may copy
    // this record into pending_.
    unit_.time = clock_;
    unit_.end = parse_;
    unit_.valid = true;
    Complete(unit_);
  }
}

}  // namespace qv::fileop
