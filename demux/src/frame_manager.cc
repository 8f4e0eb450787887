#include "frame_manager.h"

#include <string.h>

#include <new>

#include "probe_common.h"

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

namespace {

namespace avc = _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_;

constexpr int32_t kOk = 0;
constexpr int32_t kParamSet = static_cast<int32_t>(VIDEO_PROBE_E_PARAM_SET);
constexpr int32_t kUnsupported = static_cast<int32_t>(VIDEO_PROBE_E_UNSUPPORTED);
constexpr int32_t kNeedData = static_cast<int32_t>(VIDEO_PROBE_E_NEED_DATA);
constexpr int32_t kArgument = static_cast<int32_t>(VIDEO_PROBE_E_ARGUMENT);
constexpr int32_t kHandle = static_cast<int32_t>(CODEC_PARSE_E_HANDLE);
constexpr int32_t kAlloc = static_cast<int32_t>(CODEC_PARSE_E_ALLOC);
constexpr int32_t kUnits = static_cast<int32_t>(CODEC_PARSE_E_UNITS);

constexpr uint32_t kH264Hunt = 7;  // looking for a zero byte

// first_mb_in_slice from the bytes at p. Returns false when the code is not
// complete within the bytes given and more might follow (fewer than 5).
bool DecodeFirstMb(const uint8_t* p, uint32_t avail, uint32_t* value) {
  const uint32_t n = avail < 5 ? avail : 5;
  uint64_t bits = 0;
  for (uint32_t i = 0; i < 5; ++i) bits = (bits << 8) | (i < n ? p[i] : 0);
  const uint32_t have = n * 8;
  uint32_t zeros = 0;
  while (zeros < 40 && !((bits >> (39 - zeros)) & 1)) ++zeros;
  if (zeros > 16) {
    if (n < 5 && zeros >= have) return false;
    *value = 0xFFFFFFFFu;  // not a valid slice header: no new picture
    return true;
  }
  const uint32_t code_bits = 2 * zeros + 1;
  if (code_bits > have) return false;
  const uint32_t info = static_cast<uint32_t>((bits >> (40 - code_bits)) & ((1u << zeros) - 1));
  *value = (1u << zeros) - 1 + info;
  return true;
}

// Bits of an SVAC slice header, most significant first; `out` is set once
// a read runs past the bytes given.
struct SvacHeaderBits {
  uint32_t Get(int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; ++i, ++pos) {
      const uint32_t byte = pos / 8;
      if (byte >= n) out = true;
      v = v << 1 | (byte < n ? (p[byte] >> (7 - pos % 8)) & 1u : 0u);
    }
    return v;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (zeros < 32 && Get(1) == 0 && !out) ++zeros;
    if (out || zeros >= 32) return 0xFFFFFFFFu;
    return (1u << zeros) - 1 + Get(zeros);
  }
  const uint8_t* p;
  uint32_t n;
  uint32_t pos = 0;
  bool out = false;
};

// The first macroblock and slice type of a readable SVAC slice header
// (base or enhancement layer); false when the header runs past the bytes
// given or is encrypted. Fields of sequences that are not frame-only carry
// their flags before the address.
bool ReadSvacSliceHeader(uint32_t header, const uint8_t* payload, uint32_t n, bool fields,
                         uint32_t* first_mb, uint32_t* slice_type, bool* second_field) {
  if ((header & 2) != 0) return false;
  if ((header & 1) != 0) {  // an authenticated unit: its length byte comes first
    if (n == 0) return false;
    ++payload;
    --n;
  }
  const uint32_t type = (header >> 2) & 15;
  SvacHeaderBits b{payload, n};
  b.Ue();
  b.Get(8);
  if (type == 2 || type == 4) b.Ue();
  *second_field = fields && b.Get(1) != 0 && b.Get(1) != 0;
  *first_mb = b.Ue();
  *slice_type = b.Ue();
  return !b.out;
}

// Whether the SVAC unit with header byte `header` and the payload bytes
// after it begins a picture: a base-layer slice (type 1 or 2) whose first
// macroblock is 0 and that is not a second field. Enhancement-layer slices
// and encrypted ones (whose header cannot be read) go with the picture
// before them. -1 when the header runs past the bytes given.
int SvacSliceStartsPicture(uint32_t header, const uint8_t* payload, uint32_t n, bool fields) {
  const uint32_t type = (header >> 2) & 15;
  if ((type != 1 && type != 2) || (header & 2) != 0) return 0;
  uint32_t first_mb = 0;
  uint32_t slice_type = 0;
  bool second_field = false;
  if (!ReadSvacSliceHeader(header, payload, n, fields, &first_mb, &slice_type, &second_field)) {
    return -1;
  }
  return first_mb == 0 && !second_field ? 1 : 0;
}

// The next 00 00 01 at or after `from` with all three bytes in the buffer;
// `len` when there is none.
uint32_t FindStartCode(const uint8_t* data, uint32_t len, uint32_t from) {
  for (uint32_t i = from; i + 2 < len;) {
    const void* zero = memchr(data + i, 0, len - 2 - i);
    if (zero == nullptr) break;
    const uint32_t j = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - data);
    if (data[j + 1] == 0 && data[j + 2] == 1) return j;
    i = j + 1;
  }
  return len;
}

bool EndsH265Frame(uint32_t type) {
  return (type >= 32 && type <= 37) || type == 39 || (type >= 41 && type <= 44) ||
         (type >= 48 && type <= 55);
}

}  // namespace

CFrameManager::CFrameManager(uint32_t codec) : codec_(codec) { ClearSearch(); }

bool CFrameManager::Supports(uint32_t codec) {
  return codec == VIDEO_CODEC_MPEG2 || codec == VIDEO_CODEC_MPEG4 || codec == VIDEO_CODEC_MJPEG ||
         codec == VIDEO_CODEC_H265 || codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_SVAC;
}

void CFrameManager::ClearSearch() {
  cur_ = _CURRENT_FRAME_INFO_{};
  cur_.scan_state = kH264Hunt;
  cur_.shift = 0xFFFFFFFFu;
}

void CFrameManager::Reset() {
  ClearSearch();
  frame_ = FRAME_INFO{};
  frame_ready_ = 0;
  codec_info_.frame_type = 0;
}

int32_t CFrameManager::InputData(const uint8_t* data, uint32_t length, uint32_t* remainder) {
  cur_.data = data;
  cur_.length = length;
  last_data_ = data;
  last_length_ = length;
  *remainder = 0;
  for (;;) {
    const int32_t found = IsOneNalu(remainder);
    if (found != kOk) return found;
    const int32_t info = GetCodecInfo();
    if (info < 0) return info;
    if (cur_.frame_complete) {
      frame_ready_ = 1;
      return kOk;
    }
  }
}

int32_t CFrameManager::IsOneNalu(uint32_t* remainder) {
  if (cur_.position > cur_.length) {
    // The caller shortened its buffer: everything found so far is void.
    ClearSearch();
    frame_ = FRAME_INFO{};
    return kNeedData;
  }
  if (codec_ == VIDEO_CODEC_MJPEG) {
    cur_.position = cur_.length;
    *remainder = 0;
    return kOk;
  }
  int64_t end = kNoEnd;
  switch (codec_) {
    case VIDEO_CODEC_H264:
      end = H264FindFrameEnd();
      break;
    case VIDEO_CODEC_H265:
      end = H265FindFrameEnd();
      break;
    case VIDEO_CODEC_MPEG2:
      end = MPEG2FindFrameEnd();
      break;
    case VIDEO_CODEC_MPEG4:
      end = MPEG4FindFrameEnd();
      break;
    case VIDEO_CODEC_SVAC:
      end = SVACFindFrameEnd();
      break;
  }
  if (end == kNoEnd) return kNeedData;
  cur_.position = static_cast<uint32_t>(end);
  if (codec_ == VIDEO_CODEC_MPEG2 || codec_ == VIDEO_CODEC_MPEG4 || codec_ == VIDEO_CODEC_SVAC) {
    *remainder = cur_.length - cur_.position;
  }
  return kOk;
}

// A byte state machine: 7 hunts for a zero; 2, 1, 0 count zeros; 4 and 5
// read the NAL header behind a three- or four-byte start code; 12 and 13 read
// first_mb_in_slice of a slice.
int64_t CFrameManager::H264FindFrameEnd() {
  const uint8_t* const data = cur_.data;
  const uint32_t len = cur_.length;
  uint32_t i = cur_.position;
  uint32_t st = cur_.scan_state > 13 ? kH264Hunt : cur_.scan_state;
  int64_t end = kNoEnd;
  while (i < len && end == kNoEnd) {
    if (st == kH264Hunt) {
      const void* zero = memchr(data + i, 0, len - i);
      if (zero == nullptr) {
        i = len;
        break;
      }
      i = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - data) + 1;
      st = 2;
    } else if (st <= 2) {
      const uint8_t b = data[i++];
      if (b == 0) {
        st >>= 1;
      } else if (b == 1) {
        st = st == 2 ? kH264Hunt : (st == 1 ? 4 : 5);
      } else {
        st = kH264Hunt;
      }
    } else if (st == 4 || st == 5) {
      const uint32_t type = data[i] & 0x1F;
      const uint32_t unit_start = i - (st == 4 ? 3 : 4);
      if (type >= 6 && type <= 9) {
        if (cur_.frame_start_found) {
          end = unit_start;
          break;
        }
        st = kH264Hunt;
      } else if (type == 1 || type == 2 || type == 5) {
        cur_.unit_start = unit_start;
        st += 8;
      } else {
        st = kH264Hunt;
      }
      ++i;
    } else if (st == 12 || st == 13) {
      uint32_t first_mb = 0;
      if (!DecodeFirstMb(data + i, len - i, &first_mb)) {
        // Wait here for the rest of the code: the next call starts again at
        // this byte, however the caller cuts its input.
        cur_.position = i;
        cur_.scan_state = st;
        return kNoEnd;
      }
      if (!cur_.frame_start_found) {
        cur_.frame_start_found = 1;
      } else {
        const uint32_t previous = cur_.last_first_mb;
        cur_.last_first_mb = first_mb;
        if (first_mb <= previous) {
          end = cur_.unit_start;
          break;
        }
      }
      st = kH264Hunt;
    } else {
      st = kH264Hunt;
    }
  }
  if (end == kNoEnd) {
    cur_.position = len;
    cur_.scan_state = st;
    return kNoEnd;
  }
  cur_.frame_start_found = 0;
  cur_.scan_state = kH264Hunt;
  return end;
}

// Looks back from each byte for 00 00 01, two header bytes and the first
// slice byte; the frame ends one byte before the 00 00 01.
int64_t CFrameManager::H265FindFrameEnd() {
  const uint8_t* const data = cur_.data;
  const uint32_t len = cur_.length;
  uint32_t i = cur_.position < 5 ? 5 : cur_.position;
  for (; i < len; ++i) {
    if (data[i - 3] != 1 || data[i - 4] != 0 || data[i - 5] != 0) continue;
    const uint32_t type = (data[i - 2] >> 1) & 0x3F;
    bool boundary = false;
    if (EndsH265Frame(type)) {
      boundary = cur_.frame_start_found != 0;
    } else if (IsH265Slice(type) && (data[i] & 0x80)) {
      if (cur_.frame_start_found) {
        boundary = true;
      } else {
        cur_.frame_start_found = 1;
      }
    }
    // An end at the frame start would be an empty frame.
    if (boundary && i >= 6 && i - 6 > cur_.frame_start) {
      cur_.frame_start_found = 0;
      return i - 6;
    }
  }
  cur_.position = len;
  return kNoEnd;
}

// A start-code state and a phase: 0 frame start, 1 first extension, 2 first
// field seen, 3 second extension, 4 in the picture's slices. Two field
// pictures make one frame.
int64_t CFrameManager::MPEG2FindFrameEnd() {
  const uint8_t* const data = cur_.data;
  const uint32_t len = cur_.length;
  uint32_t i = cur_.position;
  uint32_t st = static_cast<uint32_t>(cur_.shift);
  uint32_t phase = cur_.mpeg2_phase;
  while (i < len) {
    if (phase & 1) {
      const uint8_t b = data[i++];
      if (st == 0x1B5 && (b & 0xF0) != 0x80) {
        --phase;
      } else if (st == 0x1B7) {
        phase = (b & 3) == 3 ? 0 : (phase + 1) & 3;
      }
      ++st;
      continue;
    }
    bool code = false;
    while (i < len) {
      st = (st << 8) | data[i++];
      if ((st & 0xFFFFFF00u) == 0x100) {
        code = true;
        break;
      }
    }
    if (!code) break;
    const bool slice = st >= 0x101 && st <= 0x1AF;
    if (phase == 0 && slice) phase = 4;
    if (st == 0x1B7) {
      cur_.mpeg2_phase = 0;
      cur_.shift = 0xFFFFFFFFu;
      return i;  // the sequence end code stays with its frame
    }
    if (phase == 2 && st == 0x1B3) phase = 0;
    if (phase < 4 && st == 0x1B5) ++phase;
    if (phase == 4 && !slice) {
      cur_.mpeg2_phase = 0;
      cur_.shift = 0xFFFFFFFFu;
      return i - 4;
    }
  }
  cur_.position = len;
  cur_.shift = st;
  cur_.mpeg2_phase = phase;
  return kNoEnd;
}

// Walks 00 00 01 xx: a VOP of type I, P or B starts a frame, a visual object
// sequence start ends one. A start code cut by the end of the input is looked
// at again in the next call.
int64_t CFrameManager::MPEG4FindFrameEnd() {
  const uint8_t* const data = cur_.data;
  const uint32_t len = cur_.length;
  uint32_t i = cur_.position;
  for (uint32_t j; (j = FindStartCode(data, len, i)) < len;) {
    const uint32_t need = j + 3 < len && data[j + 3] == 0xB6 ? j + 5 : j + 4;
    if (need > len) {
      cur_.position = j;
      return kNoEnd;
    }
    const uint8_t id = data[j + 3];
    if (id == 0xB6 && data[j + 4] <= 0xBF) {
      if (cur_.frame_start_found && j > cur_.frame_start) {
        cur_.frame_start_found = 0;
        return j;
      }
      cur_.frame_start_found = 1;
    } else if (id == 0xB0 && cur_.frame_start_found && j > cur_.frame_start) {
      cur_.frame_start_found = 0;
      return j;
    }
    i = j + 3;
  }
  // The last bytes may begin a start code: look at them again.
  const uint32_t back = len >= 3 ? len - 3 : 0;
  cur_.position = back > i ? back : i;
  return kNoEnd;
}

// Walks the SVAC units: after a slice, a unit of any other kind (the
// parameter sets and extension of the next picture) or a base-layer slice
// that begins a picture ends the frame, at its start code (with the zero
// of a four-byte one). A sequence header on the way says whether slices
// carry field flags. A unit cut by the end of the input is looked at again
// in the next call.
int64_t CFrameManager::SVACFindFrameEnd() {
  const uint8_t* const data = cur_.data;
  const uint32_t len = cur_.length;
  uint32_t i = cur_.position;
  for (uint32_t j; (j = FindStartCode(data, len, i)) < len;) {
    if (j + 3 >= len) {
      cur_.position = j;
      return kNoEnd;
    }
    const uint32_t header = data[j + 3];
    const uint32_t type = (header >> 2) & 15;
    const uint8_t* payload = data + j + 4;
    const uint32_t avail = len - j - 4;
    const bool slice = type >= 1 && type <= 4;
    if (cur_.frame_start_found && j > cur_.frame_start) {
      const int starts =
          slice ? SvacSliceStartsPicture(header, payload, avail, sps_interlaced_ != 0) : 1;
      if (starts < 0) {
        cur_.position = j;
        return kNoEnd;
      }
      if (starts == 1) {
        cur_.frame_start_found = 0;
        return j > cur_.frame_start && data[j - 1] == 0 ? j - 1 : j;
      }
    }
    if (slice) cur_.frame_start_found = 1;
    if (type == 7 && (header & 3) == 0) {
      uint32_t extra[2] = {};
      _VEK_VIDEO_INFORMATION_STRU seq{0, 0, extra};
      uint32_t next = 0;
      uint32_t next_sc = 0;
      if (SVAC_ReadSequenceHeader(payload, avail, &seq) == 1) {
        sps_interlaced_ = extra[0];
      } else if (!NextStartCode(data, len, j + 3, &next, &next_sc)) {
        cur_.position = j;  // the header may not be all here yet
        return kNoEnd;
      }
    }
    i = j + 3;
  }
  // The last bytes may begin a start code: look at them again.
  const uint32_t back = len >= 3 ? len - 3 : 0;
  cur_.position = back > i ? back : i;
  return kNoEnd;
}

int32_t CFrameManager::AddUnit(uint32_t type, uint32_t length, const uint8_t* start) {
  if (frame_.unit_count >= CODEC_PARSE_MAX_UNITS) return kUnits;
  FRAME_UNIT& u = frame_.units[frame_.unit_count++];
  u.type = type;
  u.length = length;
  u.start = start;
  frame_.length += length;
  return kOk;
}

int32_t CFrameManager::GetCodecInfo() {
  if (frame_.frame == nullptr && codec_ != VIDEO_CODEC_MPEG4) frame_.frame = cur_.data;
  switch (codec_) {
    case VIDEO_CODEC_H264:
      return H264GetCodecInfo();
    case VIDEO_CODEC_H265:
      return H265GetCodecInfo();
    case VIDEO_CODEC_MPEG2:
      return MPEG2GetCodecInfo();
    case VIDEO_CODEC_MPEG4:
      return MPEG4GetCodecInfo();
    case VIDEO_CODEC_SVAC:
      return SVACGetCodecInfo();
    default:
      return MJPEGGetCodecInfo();
  }
}

int32_t CFrameManager::H264GetCodecInfo() {
  const uint8_t* const data = cur_.data;
  const uint32_t end = cur_.position;
  uint32_t cursor = cur_.frame_start;
  uint32_t param_sets = 0;
  bool in_param_sets = false;
  bool param_sets_done = false;
  UnitWalker walk(data, end, cur_.frame_start);
  Unit u;
  while (walk.Next(&u)) {
    const uint32_t at = u.at;
    const uint32_t sc = u.sc;
    if (u.header >= end) break;
    const uint32_t unit_end = u.end;
    const uint32_t type = data[u.header] & 0x1F;
    const uint32_t unit_length = unit_end - at;

    if (type == 1 || type == 5) {
      avc::SPS_PARAM sps{0, sps_interlaced_, codec_info_.log2_max_frame_num,
                         sps_interlaced_ ? 0u : 1u};
      const uint32_t slice_type =
          avc::parse_h264_slice_header(data + at, unit_length, sc, &sps, &cur_);
      const uint16_t frame_type = H264SliceFrameType(slice_type);
      if (frame_type == 0) return kUnsupported;
      if (codec_info_.frame_type == 0) codec_info_.frame_type = frame_type;
      codec_info_.param_set_length = param_sets_done ? param_sets : 0;
      codec_info_.field_picture = static_cast<uint16_t>(sps_interlaced_ ? sps.field_flag : 0);
      // The slice and whatever follows it up to the frame end.
      const int32_t r = AddUnit(type, end - cursor, nullptr);
      if (r != kOk) return r;
      cur_.frame_start = end;
      cur_.frame_complete = cur_.field_count >= 2 ? 1 : 0;
      return kOk;
    }

    if (type == 7) {
      avc::_VIDEO_ES_INFO_ es;
      // An escape-free copy: reading in place misreads num_units_in_tick.
      if (!avc::seek_video_info_avc_copy(data + at, unit_length, &es, sc)) return kParamSet;
      CopySpsToIntra(es, &codec_info_);
      sps_interlaced_ = es.interlaced;
      in_param_sets = true;
      param_sets_done = false;
      param_sets = 0;
    } else if (type == 6) {
      avc::_VIDEO_SEI_INFO_ sei{};
      if (avc::seek_video_info_sei(data + at, unit_length, &sei, sc)) {
        codec_info_.recovery = static_cast<uint16_t>(sei.recovery);
      }
    }
    if (in_param_sets) {
      param_sets += unit_length;
      if (type == 8) {
        in_param_sets = false;
        param_sets_done = true;
      }
    }
    const int32_t r = AddUnit(type, unit_end - cursor, nullptr);
    if (r != kOk) return r;
    cursor = unit_end;
  }
  return kUnsupported;
}

int32_t CFrameManager::H265GetCodecInfo() {
  const uint8_t* const data = cur_.data;
  const uint32_t end = cur_.position;
  uint32_t cursor = cur_.frame_start;
  int64_t vps_start = -1;
  int64_t pps_end = -1;
  UnitWalker walk(data, end, cur_.frame_start);
  Unit u;
  while (walk.Next(&u)) {
    const uint32_t at = u.at;
    const uint32_t header = u.header;
    if (header + 1 >= end) break;
    const uint32_t unit_end = u.end;
    const uint32_t type = (data[header] >> 1) & 0x3F;
    const int32_t nal_length = static_cast<int32_t>(unit_end - header);

    if (IsH265Slice(type)) {
      const uint16_t frame_type =
          H265SliceFrameType(OPENHEVC_GetFrameTypeFromSlice(data + header, nal_length));
      if (frame_type == 0) return kUnsupported;
      if (frame_type == VIDEO_FRAME_TYPE_I && vps_start >= 0 && pps_end > vps_start) {
        codec_info_.param_set_length = static_cast<uint32_t>(pps_end - vps_start);
      }
      codec_info_.frame_type = frame_type;
      const int32_t r = AddUnit(type, end - cursor, nullptr);
      if (r != kOk) return r;
      cur_.frame_start = end;
      cur_.frame_complete = 1;
      return kOk;
    }
    if (type == 32) {
      vps_start = at;
      pps_end = -1;
    } else if (type == 33) {
      ReadHevcSpsToIntra(data + header, nal_length, &codec_info_);
    } else if (type == 34) {
      int32_t tiles = 0;
      if (OPENHEVC_GetTitleFromPPS(data + header, nal_length, &tiles) == 0) {
        codec_info_.tiles = static_cast<uint8_t>(tiles);
      }
      if (vps_start >= 0 && pps_end < 0) pps_end = unit_end;
    }
    const int32_t r = AddUnit(type, unit_end - cursor, nullptr);
    if (r != kOk) return r;
    cursor = unit_end;
  }
  return kUnsupported;
}

int32_t CFrameManager::MPEG2GetCodecInfo() {
  const int32_t type = MPEG2_GetPictureCodingType(cur_.data, cur_.position);
  if (type < 0) return type;
  frame_.length = cur_.position;
  cur_.frame_complete = 1;
  if (type == 1) {
    uint32_t w = 0;
    uint32_t h = 0;
    if (MPEG2_ReadSequenceSize(cur_.data, cur_.position, &w, &h)) {
      codec_info_.width = static_cast<uint16_t>(w);
      codec_info_.height = static_cast<uint16_t>(h);
    }
  }
  codec_info_.frame_type = PictureCodingFrameType(static_cast<uint32_t>(type));
  return kOk;
}

int32_t CFrameManager::MPEG4GetCodecInfo() {
  const uint8_t* const data = cur_.data;
  const uint32_t end = cur_.position;
  if (frame_.frame == nullptr) frame_.frame = data + cur_.frame_start;
  VIDEO_CODEC_INFO basic{codec_info_.width,         codec_info_.height,     codec_info_.frame_type,
                         codec_info_.field_picture, codec_info_.ref_frames, codec_info_.frame_rate};
  uint32_t cursor = cur_.frame_start;
  uint32_t unit_type = 0;
  int32_t result = kUnsupported;
  UnitWalker walk(data, end, cur_.frame_start);
  Unit u;
  while (result == kUnsupported && walk.Next(&u)) {
    const uint32_t id = u.header;
    if (id >= end) break;
    uint32_t unit_end = u.end;
    if (data[id] == 0x20) {
      VOL_PARAM vol{};
      if (!MPEG4_ReadVol(data + id + 1, unit_end - id - 1, &vol)) return kArgument;
      basic.width = static_cast<uint16_t>(vol.width);
      basic.height = static_cast<uint16_t>(vol.height);
      basic.interlaced = 0;
      if (vol.duration_factor != 0.0f) basic.frame_rate = 1000.0f / vol.duration_factor;
      unit_type = 32;
    } else if (data[id] == 0xB6 && id + 1 < end) {
      const uint32_t coding_type = data[id + 1] >> 6;
      if (coding_type == 3) return kUnsupported;
      unit_type = coding_type;
      basic.frame_type = PictureCodingFrameType(coding_type + 1);
      unit_end = end;  // the VOP runs to the frame end
      result = kOk;
    }
    const int32_t r = AddUnit(unit_type, unit_end - cursor, data + cursor);
    if (r != kOk) return r;
    cursor = unit_end;
  }
  if (result != kOk) return result;
  codec_info_.width = basic.width;
  codec_info_.height = basic.height;
  codec_info_.frame_type = basic.frame_type;
  codec_info_.field_picture = basic.interlaced;
  codec_info_.ref_frames = static_cast<uint8_t>(basic.ref_frames);
  codec_info_.frame_rate = basic.frame_rate;
  cur_.frame_start = end;
  cur_.frame_complete = 1;
  return kOk;
}

// The frame type of the first slice, and the size and frame rate of a
// sequence header in the frame; what the frame does not carry stays.
int32_t CFrameManager::SVACGetCodecInfo() {
  VIDEO_CODEC_INFO basic{codec_info_.width,         codec_info_.height,     0,
                         codec_info_.field_picture, codec_info_.ref_frames, codec_info_.frame_rate};
  const int32_t r = GetVideoCodecInfo(VIDEO_CODEC_SVAC, cur_.data, cur_.position, &basic);
  if (r != kOk) return r;
  // The probe reads slice headers as frame-only ones: with the sequence's
  // field flags the first readable slice tells the type.
  UnitWalker walk(cur_.data, cur_.position);
  Unit u;
  while (walk.Next(&u) && u.header < cur_.position) {
    const uint32_t header = cur_.data[u.header];
    const uint32_t type = (header >> 2) & 15;
    uint32_t first_mb = 0;
    uint32_t slice_type = 0;
    bool second_field = false;
    if (type < 1 || type > 4 ||
        !ReadSvacSliceHeader(header, cur_.data + u.header + 1, u.end - u.header - 1,
                             sps_interlaced_ != 0, &first_mb, &slice_type, &second_field)) {
      continue;
    }
    if (type == 2 || type == 4 || slice_type == 2 || slice_type == 5) {
      basic.frame_type = VIDEO_FRAME_TYPE_I;
    } else if (slice_type == 0 || slice_type == 3) {
      basic.frame_type = VIDEO_FRAME_TYPE_P;
    } else {
      basic.frame_type = VIDEO_FRAME_TYPE_B;
    }
    break;
  }
  if (basic.frame_type == 0) return kUnsupported;
  codec_info_.width = basic.width;
  codec_info_.height = basic.height;
  codec_info_.frame_type = basic.frame_type;
  codec_info_.field_picture = basic.interlaced;
  codec_info_.frame_rate = basic.frame_rate;
  frame_.length = cur_.position;
  cur_.frame_complete = 1;
  return kOk;
}

int32_t CFrameManager::MJPEGGetCodecInfo() {
  VIDEO_CODEC_INFO basic{};
  if (GetVideoCodecInfo(VIDEO_CODEC_MJPEG, cur_.data, cur_.length, &basic) == kOk) {
    codec_info_.width = basic.width;
    codec_info_.height = basic.height;
    codec_info_.frame_type = VIDEO_FRAME_TYPE_I;
    codec_info_.field_picture = basic.interlaced;
    codec_info_.ref_frames = static_cast<uint8_t>(basic.ref_frames);
    codec_info_.frame_rate = basic.frame_rate;
  }
  frame_.length = cur_.length;
  cur_.frame_complete = 1;
  return kOk;
}

int32_t CFrameManager::OutputLastData(FRAME_INFO* frame, VIDEO_INTRA_CODEC_INFO* codec_info) {
  return OutputData(1, last_data_, last_data_ == nullptr ? 0 : last_length_, frame, codec_info);
}

int32_t CFrameManager::OutputData(uint32_t last, const uint8_t* data, uint32_t length,
                                  FRAME_INFO* frame, VIDEO_INTRA_CODEC_INFO* codec_info) {
  int32_t result = kOk;
  if (!frame_ready_) {
    if (!last) return kArgument;
    cur_.data = data;
    cur_.length = length;
    if (cur_.position > length) {
      ClearSearch();
      frame_ = FRAME_INFO{};
    }
    cur_.position = length;
    result = length == 0 ? kUnsupported : GetCodecInfo();
  }
  if (result == kOk) {
    *frame = frame_;
    *codec_info = codec_info_;
  }
  ClearSearch();
  frame_ = FRAME_INFO{};
  frame_ready_ = 0;
  codec_info_.frame_type = 0;
  return result;
}

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

extern "C" {

int32_t CODECParse_Create(uint32_t codec, void** handle) {
  if (handle == nullptr) return kArgument;
  *handle = nullptr;
  CFrameManager* manager = new (std::nothrow) CFrameManager(codec);
  if (manager == nullptr) return kAlloc;
  if (!CFrameManager::Supports(codec)) {
    delete manager;
    return kUnsupported;
  }
  *handle = manager;
  return kOk;
}

int32_t CODECParse_InputData(void* handle, const uint8_t* data, uint32_t length,
                             uint32_t* remainder) {
  if (handle == nullptr) return kHandle;
  if (data == nullptr || remainder == nullptr) return kArgument;
  return static_cast<CFrameManager*>(handle)->InputData(data, length, remainder);
}

int32_t CODECParse_OutputData(void* handle, uint32_t last, const uint8_t* data, uint32_t length,
                              FRAME_INFO* frame, VIDEO_INTRA_CODEC_INFO* codec_info) {
  if (handle == nullptr) return kHandle;
  if (frame == nullptr || codec_info == nullptr) return kArgument;
  if (last && data == nullptr && length != 0) return kArgument;
  return static_cast<CFrameManager*>(handle)->OutputData(last, data, length, frame, codec_info);
}

int32_t CODECParse_Reset(void* handle) {
  if (handle == nullptr) return kHandle;
  static_cast<CFrameManager*>(handle)->Reset();
  return kOk;
}

int32_t CODECParse_OutputLastData(void* handle, FRAME_INFO* frame,
                                  VIDEO_INTRA_CODEC_INFO* codec_info) {
  if (handle == nullptr) return kHandle;
  if (frame == nullptr || codec_info == nullptr) return kArgument;
  return static_cast<CFrameManager*>(handle)->OutputLastData(frame, codec_info);
}

void CODECParse_Destory(void* handle) { delete static_cast<CFrameManager*>(handle); }

}  // extern "C"

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_
