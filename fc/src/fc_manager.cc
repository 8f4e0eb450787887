/*
 * Runs one conversion session: it learns the source's description, checks and completes the
 * target's, then drives a push side that reads input and a pull side that produces output. The
 * source's description comes from a file, session bytes or a ready record and lands in source_;
 * the wanted output lands in target_. Start connects the two sides through a ring, while the first
 * InputSourceDataEx starts a synchronous run in which push hands its frames straight to pull.
 * state_ is 2 when stopped, 0 when running and 1 when paused, and many setters refuse unless it is
 * 2. Init has to succeed first, because several setters use push_ and pull_ unchecked.
 */
#include "fc_manager.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "fc_adts.h"
#include "fc_engine_probe.h"
#include "fc_ffproc.h"
#include "fc_global_time.h"
#include "vudevu_log.h"
#include "vudevu_media_extractor.h"
#include "vudevu_result.h"

namespace {

constexpr uint32_t kHeaderSize = 40;
constexpr size_t kMaxPath = 4095;

using fc::IsAudioCodec;
using fc::IsVideoCodec;

bool In(uint32_t v, std::initializer_list<uint32_t> list) {
  for (uint32_t x : list) {
    if (x == v) return true;
  }
  return false;
}

// MOV, 3GP and Matroska files, which only FFmpeg's muxers write: H.264 and
// AAC, in a build that carries them.
bool FfmpegMovOrMkv(uint32_t format) {
  return (format == 33 || format == 34 || format == 35) && fc::FfmpegAvailable();
}

// Codec 0 leaves the choice to AdaptTargetMediaInfo, so it passes for the formats that method can
// fill in. Passing here does not promise that a run will take the format: StartSync refuses 0 and
// 6, and Start needs a muxer name for them.
bool TargetVideoMatches(uint32_t format, uint32_t c) {
  if (FfmpegMovOrMkv(format)) return c == 0 || c == 0x100;
  if (c == 0) return format <= 7 || format == 10;
  switch (format) {
    case 0:
      return In(c, {2, 3, 4, 5, 0x100, 0x801, 0x814, 0x815});
    case 1:
    case 7:
      return In(c, {3, 4, 0x100});
    case 2:
    case 3:
    case 4:
      return In(c, {2, 3, 4, 5, 0x100});
    case 5:
      return In(c, {3, 5, 0x100});
    case 6:
      return In(c, {0x809, 0x100});
    case 10:
      return c == 0x100;
    default:
      return false;
  }
}

// Formats 0, 2, 3 and 4 accept whatever IsAudioCodec knows, so a code added there widens these
// targets as well. The other formats keep lists of their own.
bool TargetAudioMatches(uint32_t format, uint32_t c) {
  if (FfmpegMovOrMkv(format)) return c == 0 || c == 0x2001;
  if (c == 0) return format <= 7 || format == 10;
  switch (format) {
    case 0:
    case 2:
    case 3:
    case 4:
      return IsAudioCodec(c);
    case 1:
      return In(c, {0x7110, 0x7111, 0x7221});
    case 5:
      return In(c, {0x2001, 0x7110, 0x7111});
    case 6:
      return In(c, {0x800A, 0x2001});
    case 7:
      return In(c, {0x2001, 0x7001, 0x7110, 0x7111});
    case 10:
      return c == 0x2001;
    default:
      return false;
  }
}

// A zero field means "left open" and passes; AdaptTargetMediaInfo fills it from the source later.
// SetTargetMediaInfo does not call this for codec 0, whose record has to be all zero instead.
bool ValidVideo(const FC_VIDEO_INFO_STRU& v) {
  // Sides are multiples of 4 from 96 to 8192, or 0 for open: 1080 passes, 1082 and 92 do not.
  auto size_ok = [](uint32_t x) { return x == 0 || (x >= 96 && x <= 8192 && x % 4 == 0); };
  if (!size_ok(v.nWidth) || !size_ok(v.nHeight)) return false;
  if (v.nBitRate != 0 && (v.nBitRate < 32 || v.nBitRate > 16384)) return false;
  const float r = v.fFrameRate;
  if (r == 0) return true;
  switch (v.enCodec) {
    case 0:
      return false;
    case 2:
      // This codec takes exact rates, so 29.97 is refused here; AdaptTargetMediaInfo applies the
      // same five values when it derives the rate from a source.
      return r == 24 || r == 25 || r == 30 || r == 50 || r == 60;
    case 5:
    case 0x100:
      return r >= 0.0625f && r <= 120;
    default:
      return r >= 1 && r <= 60;
  }
}

// One row of the audio table: sample rates (empty: the range rule) and bit
// rates accepted together.
struct AudioRow {
  // Both lists are views of temporary arrays made in the call to rows_ok, so a row must not be
  // kept after that call returns.
  std::initializer_list<uint32_t> rates;
  std::initializer_list<uint32_t> bit_rates;
};

// Rate and bit rate are judged as a pair because each codec takes certain combinations. When both
// are 0 the answer is yes before the codec is looked at.
bool ValidAudio(const FC_AUDIO_INFO_STRU& a) {
  if (a.nBitsPerSample != 0 && a.nBitsPerSample != 16) return false;
  if (a.nChannels > 2) return false;
  const uint32_t s = a.nSampleRate, b = a.nBitRate, c = a.enCodec;
  if (s == 0 && b == 0) return true;
  // A row passes when it holds both values; with no sample rate given, the row numbered zero_row
  // decides. For 0x2001, rate 0 with 128000 bits passes through row 2, while 8000 Hz with 128000
  // fails because row 0 stops at 32000.
  auto rows_ok = [&](std::initializer_list<AudioRow> rows, int zero_row) {
    int i = 0;
    for (const AudioRow& row : rows) {
      const bool rate_hit = s == 0 ? i == zero_row : In(s, row.rates);
      if (rate_hit && (b == 0 || In(b, row.bit_rates))) return true;
      ++i;
    }
    return false;
  };
  switch (c) {
    case 0:
      return false;
    case 0x1000:
      return true;
    case 0x2000:
      return rows_ok({{{16000}, {16000, 32000, 64000, 128000}},
                      {{32000, 44100, 48000}, {32000, 64000, 128000}}},
                     0);
    case 0x2001:
      return rows_ok({{{8000}, {16000, 32000}},
                      {{16000}, {16000, 32000, 64000}},
                      {{32000, 44100, 48000}, {16000, 32000, 64000, 128000}}},
                     2);
    case 0x2002:
      return rows_ok(
          {{{8000}, {16000, 32000, 64000, 128000}},
           {{16000, 32000, 48000}, {16000, 32000, 64000, 128000, 160000, 192000, 256000}}},
          1);
    case 0x3002:
      return rows_ok({{{8000, 16000}, {8000, 16000, 32000, 64000}},
                      {{48000}, {16000, 32000, 64000, 128000, 160000, 192000}}},
                     1);
    case 0x7001:
      // This codec takes no bit rate of its own: a nonzero one is refused, and
      // AdaptTargetMediaInfo sets it to 0.
      return b == 0 && (s == 0 || In(s, {8000, 16000, 32000, 44100, 48000}));
    case 0x7110:
    case 0x7111:
      return a.nChannels == 1 && (s == 0 || s == 8000) && (b == 0 || b == 64000);
    case 0x7221:
      return a.nChannels == 1 && (s == 0 || s == 16000) && (b == 0 || b == 16000);
    case 0x7262:
      return a.nChannels == 1 && (s == 0 || s == 8000) && (b == 0 || b == 16000);
    case 0x800A:
      return a.nChannels == 1 && (s == 0 || s == 32000) && (b == 0 || b == 64000);
    default:
      // Unlike the rows above, this range needs both values: an open rate beside a given bit rate
      // fails, since 0 is below 8000.
      return s >= 8000 && s <= 48000 && b >= 8000 && b <= 192000;
  }
}

// Compares bytes, padding included, so a caller has to clear the whole record and not just its
// named fields.
bool AllZero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Sources whose container or codecs only the FFmpeg path reads. The
// synchronous run also takes frames of a raw source (format 0) one by one.
bool NeedsFfmpeg(const FC_MEDIA_INFO_STRU& s, bool frames = false) {
  // Format 0 passes only with `frames` set, which StartSync does. Start leaves the flag off and
  // therefore refuses a raw session source.
  if (!In(s.enSysFormat, {1, 2, 3, 4, 5, 7, 0x104, 0x8001}) && !(frames && s.enSysFormat == 0)) {
    return true;
  }
  if (s.nVideoNum != 0 && !IsVideoCodec(s.stVideoInfo[0].enCodec) &&
      !In(s.stVideoInfo[0].enCodec, {0x801, 0x802})) {
    return true;
  }
  const uint32_t a = s.nAudioNum != 0 ? s.stAudioInfo[0].enCodec : 0;
  // 0x1000 is left out on purpose of this list although IsAudioCodec knows it, so a source whose
  // first audio track has it goes to FFmpeg.
  return a != 0 && !In(a, {0x2000, 0x2001, 0x2002, 0x3002, 0x7001, 0x7110, 0x7111, 0x7221, 0x7262});
}

}  // namespace

namespace fc {
// The steps follow the picture's area, each bound included: 352x288 (101376) gives 512, 1280x720
// (921600) gives 1024, 1920x1080 (2073600) gives 2048 and 3840x2160 gives 12288. Zero pixels, an
// unknown size, give 0 and leave the rate open.
uint32_t BitRateClass(uint32_t pixels) {
  if (pixels == 0) return 0;
  if (pixels <= 25344) return 256;
  if (pixels <= 405504) return 512;
  if (pixels <= 921600) return 1024;
  if (pixels <= 2088960) return 2048;
  if (pixels <= 5000000) return 4096;
  return 12288;
}

void DecodedSize(const VudevU::_VPACKET_INFO_& v, uint32_t codec, uint32_t* width,
                 uint32_t* height) {
  *width = v.nWidth;
  *height = v.nHeight;
  // Lean streams use the extra words for their own data, not for cropping.
  if ((v.nVideoFlags & 0x18) != 0) return;
  // The first eight bytes of the extra words are taken as four 16-bit values; copying them avoids
  // any question of alignment or aliasing.
  uint16_t crop[4];
  memcpy(crop, v.stVideoExtra, sizeof crop);
  VudevU::CroppedPictureSize(codec, crop, width, height);
}
}  // namespace fc

// The product is 32 bits wide; sides up to 65535, the limit of the media records' fields, cannot
// make it wrap.
uint32_t CFCManager::BitRateFor(uint32_t width, uint32_t height) {
  return fc::BitRateClass(width * height);
}

CFCManager::~CFCManager() {
  // Ends a run while the ring, the input buffer and the callbacks it uses still exist, and may
  // send the caller one last stop message. With nothing running it returns a call-order code,
  // which does not matter here.
  Stop();
  Release();
  // The wipe comes after Release because the push and pull sides were given pointers to the key
  // descriptors, which lead to these stores. explicit_bzero is not optimized away as a plain
  // memset before destruction could be.
  explicit_bzero(decrypt_store_, sizeof decrypt_store_);
  explicit_bzero(encrypt_store_, sizeof encrypt_store_);
}

namespace {

// Both keys are exactly 128 bits: a shorter encrypt key would be padded
// with zeros into a weaker one without the caller knowing.
uint32_t CheckKey(const char* key, uint32_t bits) {
  // This test and the next return the same code and differ in what they log: 64 bits pass here and
  // fail below, 4 bits fail here.
  if (key == nullptr || bits < 8 || bits > 256) {
    VU_LOG(5, "Parameter error, pKey == ZQ_NULL or nKeyLen <8 or nKeyLen > 256");
    return FC_E_PARAMETER;
  }
  if (bits != 128) {
    VU_LOG(5, "Parameter error, nKeyLen != 128");
    return FC_E_PARAMETER;
  }
  return FC_OK;
}

// The key store and its descriptor: type 1 takes the key, type 0 wipes it.
uint32_t StoreKey(int type, const char* key, uint32_t bytes, uint8_t (&store)[32],
                  VudevU::_SECRET_KEY_* descriptor, bool* set) {
  if (type != 0 && type != 1) return FC_E_PARAMETER;
  // The old key is wiped before the new one is copied, and for type 0 nothing follows. The
  // descriptor points into the store instead of holding a copy, so the store has to live as long
  // as the descriptor is used. `bytes` must not exceed 32; both callers pass 16.
  explicit_bzero(store, sizeof store);
  *descriptor = VudevU::_SECRET_KEY_{};
  *set = type == 1;
  if (type == 1) {
    memcpy(store, key, bytes);
    *descriptor = VudevU::_SECRET_KEY_{store, 128, 1, 1};
  }
  return FC_OK;
}

}  // namespace

// For an encrypted file this has to come before GetFileInfo, which hands the key to its extractor
// ahead of the first packet.
uint32_t CFCManager::SetDecryptKey(int type, const char* key, uint32_t bits) {
  if (state_ != 2) {
    VU_LOG(5, "FC_E_CALLORDER, FC_STOP != m_enCurStatus");
    return FC_E_CALLORDER;
  }
  // The key is checked before the type is looked at, so even wiping with type 0 needs a non-null
  // key of 128 bits.
  if (const uint32_t r = CheckKey(key, bits); r != FC_OK) return r;
  return StoreKey(type, key, 16, decrypt_store_, &decrypt_key_, &decrypt_set_);
}

uint32_t CFCManager::SetGlobalTime(const FC_GLOBAL_TIME_STRU* time, uint32_t flag) {
  if (state_ != 2) return FC_E_CALLORDER;
  if (time == nullptr || flag > 1 || !fc::IsCalendarTime(*time)) return FC_E_PARAMETER;
  global_time_ = *time;
  // AddMilliseconds leaves the weekday alone, so a kept one would be wrong after the first
  // midnight.
  global_time_.nDayOfWeek = 0;
  global_flag_ = flag;
  return FC_OK;
}

// FillRunParams passes the flag to the pull side as `regenerate`. Stop does not clear it, so it
// holds for later runs too.
uint32_t CFCManager::ReSetTimeStamp() {
  if (state_ != 2) return FC_E_CALLORDER;
  reset_time_stamps_ = 1;
  return FC_OK;
}

// The target has to be set first, since encryption is offered for formats 2 and 4 with video codec
// 5, 0x100 or one still left open.
uint32_t CFCManager::SetEncryptKey(int type, const char* key, uint32_t bits) {
  if (state_ != 2 || !target_set_) {
    VU_LOG(5, "FC_E_CALLORDER, FC_STOP != m_enCurStatus");
    return FC_E_CALLORDER;
  }
  if (!In(target_.enSysFormat, {2, 4}) || !In(target_.stVideoInfo[0].enCodec, {0, 5, 0x100})) {
    return FC_E_SUPPORT;
  }
  if (const uint32_t r = CheckKey(key, bits); r != FC_OK) return r;
  return StoreKey(type, key, 16, encrypt_store_, &encrypt_key_, &encrypt_set_);
}

// The order follows who uses whom: the extractor was given the listener, and the pull and push
// sides were given the ring and the input buffer. The users go first, so none is left with a
// dangling pointer.
void CFCManager::Release() {
  if (extractor_ != nullptr) MediaExtractor_Delete(extractor_);
  extractor_ = nullptr;
  pull_.reset();
  push_.reset();
  ring_.reset();
  input_.reset();
  listener_.reset();
}

// The allocations return null instead of throwing. If one fails, the others are released, so
// afterwards either all four objects exist or none does.
uint32_t CFCManager::Init() {
  listener_.reset(new (std::nothrow) CFCInspectListener(this));
  ring_.reset(new (std::nothrow) CFCBufCtrl());
  push_.reset(new (std::nothrow) CFCPushThread());
  pull_.reset(new (std::nothrow) CFCPullThread());
  if (!listener_ || !ring_ || !push_ || !pull_) {
    Release();
    return FC_E_RESOURCE;
  }
  return FC_OK;
}

// Translates an extractor's description into source_. source_known_ is set at the very end, so the
// callers, which clear it beforehand, can tell a refused description from an accepted one even
// though source_ may be partly filled.
uint32_t CFCManager::SetInspectInfo(VudevU::_MEDIA_INFO_* media) {
  if (media == nullptr) return FC_E_PARAMETER;
  source_ = FC_MEDIA_INFO_STRU{};
  // Apart from raw format 0 these are the containers that NeedsFfmpeg counts as readable without
  // FFmpeg; a new one has to be added in both places.
  if (!In(media->enSysFormat, {0, 1, 2, 3, 4, 5, 7, 0x104, 0x8001})) return FC_E_SUPPORT;
  source_.enSysFormat = media->enSysFormat;
  // The counts come from the input and are cut to the eight slots of the record's arrays.
  source_.nVideoNum = media->nVideoNum > 8 ? 8 : media->nVideoNum;
  for (uint32_t i = 0; i < source_.nVideoNum; ++i) {
    const VudevU::_ME_VIDEO_INFO_& v = media->stVideoInfo[i];
    // One unknown video codec refuses the whole source, while an unknown audio track is merely
    // left out below.
    if (!IsVideoCodec(v.enCodec) && v.enCodec != 0x801 && v.enCodec != 0x802) {
      return FC_E_SUPPORT;
    }
    FC_VIDEO_INFO_STRU& d = source_.stVideoInfo[i];
    d.enCodec = v.enCodec;
    d.nTrackID = v.nTrackID;
    d.fFrameRate = v.fFrameRate;
    d.nWidth = v.nWidth;
    d.nHeight = v.nHeight;
  }
  // Tracks we cannot take are skipped; the kept ones close up from slot 0.
  const uint32_t audio_in = media->nAudioNum > 8 ? 8 : media->nAudioNum;
  source_.nAudioNum = 0;
  for (uint32_t i = 0; i < audio_in; ++i) {
    const VudevU::_ME_AUDIO_INFO_& a = media->stAudioInfo[i];
    if (IsAudioCodec(a.enCodec) || a.enCodec == 0x3000) {
      FC_AUDIO_INFO_STRU& d = source_.stAudioInfo[source_.nAudioNum++];
      // 0x8003 is in no list of NeedsFfmpeg, so a file whose first kept audio track has it is
      // offered to FFmpeg.
      d.enCodec = a.enCodec == 0x3000 ? 0x8003 : a.enCodec;
      d.nTrackID = a.nTrackID;
      d.nChannels = a.nChannels;
      d.nBitsPerSample = a.nBitsPerSample;
      d.nSampleRate = a.nSampleRate;
      d.nBitRate = a.nBitRate;
    }
  }
  const VudevU::_ME_VIDEO_INFO_& v0 = media->stVideoInfo[0];
  // Elements 2 and 3 are used as start and end: 1000 and 61000 give a start of 1000 and a duration
  // of 60000. An empty or reversed range gives 0 for both.
  if (v0.stFrameRange[2] < v0.stFrameRange[3]) {
    start_time_ = v0.stFrameRange[2];
    duration_ = v0.stFrameRange[3] - v0.stFrameRange[2];
  } else {
    start_time_ = duration_ = 0;
  }
  source_.nStreamFlags = v0.nFlags;
  source_known_ = true;
  return FC_OK;
}

// Three kinds of head (SDP, a 40-byte media header, the first bytes of a stream) are described by
// an extractor through the listener. A ready media record is copied straight into source_ and
// needs no extractor.
uint32_t CFCManager::SetSourceSessionInfo(int protocol, const FC_SESSION_INFO_STRU* s) {
  if (state_ != 2) return FC_E_CALLORDER;
  if (s == nullptr || s->pData == nullptr || s->nDataLen == 0) {
    VU_LOG(5, "SetSourceSessionInfo is failed!");
    return FC_E_PARAMETER;
  }
  if (extractor_ != nullptr) MediaExtractor_Delete(extractor_);
  extractor_ = nullptr;
  // Cleared before the new head is examined, so that a failure further down cannot leave the
  // previous source in use.
  source_known_ = source_set_ = false;
  VudevU::_HEAD_INFO_ head{};
  head.pData = s->pData;
  head.nLength = s->nDataLen;
  if (protocol == FC_PROTOCOL_RTSP) {
    if (s->enSessionType != FC_SESSION_SDP) {
      VU_LOG(5, "FC_PROTOCOL_RTSP Only Supports FC_SESSION_SDP");
      return FC_E_PARAMETER;
    }
    head.nKind = VudevU::ME_HEAD_SDP;
  } else if (protocol == FC_PROTOCOL_MEDIAHDR) {
    if (s->enSessionType != FC_SESSION_MEDIAHDR || s->nDataLen != kHeaderSize) {
      VU_LOG(5, "Size Error Not Equal To ZQ_MEDIA_HEADER!");
      return FC_E_PARAMETER;
    }
    head.nKind = VudevU::ME_HEAD_MEDIAHDR;
  } else if (protocol == FC_PROTOCOL_NULL && s->enSessionType == FC_SESSION_MEDIADATA) {
    head.nKind = VudevU::ME_HEAD_STREAM;
  } else if (protocol == FC_PROTOCOL_NULL && s->enSessionType == FC_SESSION_MEDIAINFO) {
    if (s->nDataLen != sizeof(FC_MEDIA_INFO_STRU)) {
      VU_LOG(5, "FC_PROTOCOL_NULL must match mediaData or mediaInfo!");
      return FC_E_PARAMETER;
    }
    // The caller's bytes need not be aligned for the record, hence the copy. It is checked
    // completely before source_ is touched, because later loops index eight-slot arrays by these
    // counts.
    FC_MEDIA_INFO_STRU m;
    memcpy(&m, s->pData, sizeof m);
    if (m.nVideoNum > 8 || m.nAudioNum > 8 || m.nPrivtNum > 8) {
      VU_LOG(5, "stream count not correct! Video[%d] Audio[%d] Privt[%d]", m.nVideoNum, m.nAudioNum,
             m.nPrivtNum);
      return FC_E_PARAMETER;
    }
    if (m.nVideoNum == 0 && m.nAudioNum == 0) return FC_E_SUPPORT;
    source_ = m;
    source_known_ = source_set_ = true;
    return FC_OK;
  } else if (protocol == FC_PROTOCOL_NULL) {
    VU_LOG(5, "FC_PROTOCOL_NULL must match mediaData or mediaInfo!");
    return FC_E_PARAMETER;
  } else {
    VU_LOG(5, "PROTOCOL type not correct!");
    return FC_E_PARAMETER;
  }
  extractor_ = MediaExtractor_New(&head);
  if (extractor_ == nullptr) return FC_E_INPUT;
  const int r = MediaExtractor_SetListener(extractor_, listener_.get());
  if (r != 0) return fc::MediaError(r);
  // source_known_ was cleared above, so this tells whether attaching the listener brought a
  // description.
  if (!source_known_) {
    VU_LOG(5, "Not Get InspectInfo!");
    return FC_E_SUPPORT;
  }
  // Of the three kinds of head, this one carries media packets in which an ADTS header can be
  // found.
  if (head.nKind == VudevU::ME_HEAD_STREAM) LearnAacFormat(head);
  source_set_ = true;
  return FC_OK;
}

// A stream's first bytes, as a file's, may describe AAC without its format:
// they are demultiplexed by a second extractor until an ADTS header comes.
void CFCManager::LearnAacFormat(VudevU::_HEAD_INFO_& head) {
  // Applies when the first audio track is AAC and its rate is still 0. Each failure below returns
  // silently: the format just stays unknown and the session goes on without it.
  if (source_.nAudioNum == 0 || source_.stAudioInfo[0].enCodec != 0x2001 ||
      source_.stAudioInfo[0].nSampleRate != 0) {
    return;
  }
  VudevU::CSafeMediaData bytes;
  const uint32_t length = std::min(head.nLength, VudevU::CSafeMediaData::kMaxSize);
  // The buffer is enlarged only when the bytes exceed its default size; anything beyond kMaxSize
  // was already cut off above.
  if (length > VudevU::CSafeMediaData::kDefaultSize && bytes.SetBufSize(length) != 0) return;
  if (bytes.InputData(head.pData, length) != 0) return;
  // A separate extractor does the reading, so the session's own one loses no packets. It reads
  // from `bytes` and is deleted before that buffer goes out of scope.
  void* probe = MediaExtractor_New(&head);
  if (probe == nullptr) return;
  if (MediaExtractor_SetDataSource(probe, &bytes, 0) == 0) LearnAacFormat(probe, nullptr);
  MediaExtractor_Delete(probe);
}

uint32_t CFCManager::GetSourceMediaInfo(FC_MEDIA_INFO_STRU* info) {
  if (!source_known_ || !source_set_) return FC_E_CALLORDER;
  if (info == nullptr) return FC_E_PARAMETER;
  *info = source_;
  return FC_OK;
}

// Tries the own extractor first and turns to FFmpeg when the file cannot be opened, stays
// undescribed or needs codecs outside the own lists. On success source_ holds the description that
// Start will use.
uint32_t CFCManager::GetFileInfo(const char* path, FC_MEDIA_INFO_STRU* info) {
  if (state_ != 2) return FC_E_CALLORDER;
  if (path == nullptr || info == nullptr) return FC_E_PARAMETER;
  if (strlen(path) > kMaxPath) return FC_E_PARAMETER;
  if (extractor_ != nullptr) MediaExtractor_Delete(extractor_);
  extractor_ = nullptr;
  source_known_ = false;
  // What the own extractor cannot read, or the own engines cannot convert,
  // FFmpeg may describe; when it cannot either, the own refusal stands.
  auto by_ffmpeg = [&](uint32_t refused) {
    if (!fc::FfmpegAvailable()) return refused;
    FC_MEDIA_INFO_STRU m{};
    // The temporary CFFProc only inspects the file and is destroyed at the end of this condition,
    // so nothing stays open for the later run.
    if (CFFProc().InspectFileInfo(path, &m) != FC_OK) return refused;
    source_ = m;
    source_known_ = source_set_ = true;
    *info = source_;
    return FC_OK;
  };
  extractor_ = MediaExtractor_New(nullptr);
  if (extractor_ == nullptr) return FC_E_RESOURCE;
  int r = MediaExtractor_SetListener(extractor_, listener_.get());
  if (r == 0) r = MediaExtractor_SetFileSource(extractor_, path, 4);
  if (r != 0) {
    VU_LOG(5, "Inspect setFileSource Failed!");
    return by_ffmpeg(fc::MediaError(r));
  }
  // The key must be in place before the first packet is read. A failure here is returned directly,
  // without a try through FFmpeg.
  if (decrypt_set_ && (r = MediaExtractor_SetDecryptKey(extractor_, &decrypt_key_)) != 0) {
    VU_LOG(5, "Inspect SetDecryptKey Failed!");
    return fc::MediaError(r);
  }
  VudevU::_PACKET_INFO_ first{};
  r = MediaExtractor_GetOnePacket(extractor_, &first);
  // When no description arrived, the first packet stands in for it, provided it is video of a
  // known codec with a real size. The source is then described as one video track.
  if (r == 0 && !source_known_ && first.stVideo.nWidth != 0 && first.stVideo.nHeight != 0 &&
      IsVideoCodec(first.nCodec)) {
    source_.nVideoNum = 1;
    source_.stVideoInfo[0].enCodec = first.nCodec;
    // The decoded size is stored, not the coded one: a 1920x1088 picture with 8 rows cropped is
    // described as 1920x1080.
    uint32_t w, h;
    fc::DecodedSize(first.stVideo, first.nCodec, &w, &h);
    source_.stVideoInfo[0].nWidth = static_cast<uint16_t>(w);
    source_.stVideoInfo[0].nHeight = static_cast<uint16_t>(h);
    source_known_ = true;
  }
  // The first packet has already been taken from the extractor, so it is handed over; otherwise an
  // ADTS header in it would be missed.
  if (r == 0 && source_known_) LearnAacFormat(extractor_, &first);
  if (!source_known_ || NeedsFfmpeg(source_)) {
    *info = source_;
    return by_ffmpeg(FC_E_RESOURCE);  // only the FFmpeg path would read it
  }
  source_set_ = true;
  *info = source_;
  return FC_OK;
}

// Containers such as TS describe an AAC track without its rate and channels,
// which only its ADTS headers hold; a target adapted to an unknown rate would
// be written as 8000 Hz. The first ADTS header among the first packets of an
// inspecting extractor (from `first` on, when given) tells them.
void CFCManager::LearnAacFormat(void* extractor, const VudevU::_PACKET_INFO_* first) {
  if (source_.nAudioNum == 0 || source_.stAudioInfo[0].enCodec != 0x2001 ||
      source_.stAudioInfo[0].nSampleRate != 0) {
    return;
  }
  VudevU::_PACKET_INFO_ packet = first != nullptr ? *first : VudevU::_PACKET_INFO_{};
  // The bound of 256 packets ends the search in a stream without ADTS headers. When `first` is
  // given it counts as packet 0, and up to 255 more are read.
  for (int i = 0; i < 256; ++i) {
    if ((i > 0 || first == nullptr) && MediaExtractor_GetOnePacket(extractor, &packet) != 0) {
      return;
    }
    fc::AdtsHeader h;
    if (packet.nCodec != 0x2001 || !fc::ReadAdtsHeader(packet.pData, packet.nDataLen, &h)) {
      continue;
    }
    // A header without a usable rate or with more than two channels ends the search and leaves the
    // rate at 0.
    if (h.rate == 0 || h.channels == 0 || h.channels > 2) return;
    source_.stAudioInfo[0].nSampleRate = h.rate;
    source_.stAudioInfo[0].nChannels = static_cast<uint16_t>(h.channels);
    source_.stAudioInfo[0].nBitsPerSample = 16;
    return;
  }
}

// The target is judged in full before target_ changes, so a refused call keeps the previous one.
// Open fields are stored as 0 and are completed when a run starts.
uint32_t CFCManager::SetTargetMediaInfo(const FC_MEDIA_INFO_STRU* info) {
  if (state_ != 2) return FC_E_CALLORDER;
  if (info == nullptr) return FC_E_PARAMETER;
  const FC_MEDIA_INFO_STRU& t = *info;
  // There has to be one video track or one audio track: no video with one audio passes, while none
  // of either, or two videos without audio, is refused.
  if ((t.nVideoNum != 1 && t.nAudioNum == 0) || t.nAudioNum > 1 || t.nPrivtNum > 1 ||
      t.nVideoNum > 8) {
    VU_LOG(5, "Count unsupported, the stream count is correct");
    return FC_E_SUPPORT;
  }
  if (t.nAudioNum == 1 && t.stAudioInfo[0].enCodec == 0x2001 && t.stAudioInfo[0].nChannels > 2) {
    VU_LOG(5, "TrackID unsupported, AAC track number is greater than 2");
    return FC_E_SUPPORT;
  }
  // Codec 0 asks for an automatic choice and is taken only with the whole record zero, so a caller
  // cannot fix a size while leaving the codec open.
  if (t.nVideoNum == 1 && t.stVideoInfo[0].enCodec == 0 &&
      !AllZero(&t.stVideoInfo[0], sizeof t.stVideoInfo[0])) {
    return FC_E_SUPPORT;
  }
  if (t.nAudioNum == 1 && t.stAudioInfo[0].enCodec == 0 &&
      !AllZero(&t.stAudioInfo[0], sizeof t.stAudioInfo[0])) {
    return FC_E_SUPPORT;
  }
  // Values are checked before the match with the container, so a track wrong in both respects
  // reports FC_E_PARAMETER.
  for (uint32_t i = 0; i < t.nVideoNum; ++i) {
    const FC_VIDEO_INFO_STRU& v = t.stVideoInfo[i];
    if (v.enCodec != 0 && !ValidVideo(v)) {
      VU_LOG(5, "Parameter error, target video parameters are invalid!");
      return FC_E_PARAMETER;
    }
    if (!TargetVideoMatches(t.enSysFormat, v.enCodec)) {
      VU_LOG(5, "Target video encoding format do not match the target format");
      return FC_E_SUPPORT;
    }
  }
  for (uint32_t i = 0; i < t.nAudioNum; ++i) {
    const FC_AUDIO_INFO_STRU& a = t.stAudioInfo[i];
    if (a.enCodec != 0 && !ValidAudio(a)) {
      VU_LOG(5, "Parameter error, target audio parameters are invalid!");
      return FC_E_PARAMETER;
    }
    if (!TargetAudioMatches(t.enSysFormat, a.enCodec)) {
      VU_LOG(5, "Target audio encoding format do not match the target format");
      return FC_E_SUPPORT;
    }
  }
  // A private track may be announced, but nothing about it can be chosen.
  for (uint32_t i = 0; i < t.nPrivtNum; ++i) {
    if (!AllZero(&t.stPrivtInfo[i], sizeof t.stPrivtInfo[i])) return FC_E_SUPPORT;
  }
  target_ = t;
  target_set_ = true;
  return FC_OK;
}

uint32_t CFCManager::GetTargetSessionInfo(int protocol, FC_SESSION_INFO_STRU* session) {
  if (!target_set_) return FC_E_CALLORDER;
  if (session == nullptr) return FC_E_PARAMETER;
  if (protocol == 0 || protocol == 2) return FC_E_SUPPORT;
  if (protocol != 1 || session->enSessionType != 1) return FC_E_PARAMETER;
  // The header is written into a buffer of this object, so the caller must not free it, and the
  // next call overwrites it. It describes target_ as it stands: fields left open read as open
  // until a run has filled them in.
  fc::WriteMediaHeader(target_, target_header_);
  session->nDataLen = kHeaderSize;
  session->pData = target_header_;
  return FC_OK;
}

// Fills the target's open fields from the source. The codec comes first, because the limits for
// frame rate, sample rate and channels depend on it, and the size comes before the bit rate
// derived from it. It writes into target_ as it goes, so both callers keep a copy and put it back
// on failure.
uint32_t CFCManager::AdaptTargetMediaInfo() {
  const uint32_t f = target_.enSysFormat;
  const bool source_video = source_.nVideoNum != 0;
  if (target_.nVideoNum == 1 && target_.stVideoInfo[0].enCodec == 0) {
    if (!source_video) return FC_E_SUPPORT;
    const uint32_t v = source_.stVideoInfo[0].enCodec;
    uint32_t c;
    // The source's codec is kept when the container's list has it. Otherwise the target gets H.264
    // (0x100), or 0x809 for format 6.
    switch (f) {
      case 0:
        c = In(v, {2, 3, 4, 5, 6, 0x801, 0x100}) ? v : 0x100;
        break;
      case 1:
      case 7:
        c = In(v, {3, 4, 0x100}) ? v : 0x100;
        break;
      case 2:
      case 3:
      case 4:
        c = In(v, {2, 3, 4, 5, 6, 0x100}) ? v : 0x100;
        break;
      case 5:
        c = In(v, {3, 5, 0x100}) ? v : 0x100;
        break;
      case 6:
        c = v == 0x100 ? v : 0x809;
        break;
      case 10:
      case 33:
      case 34:
      case 35:
        c = 0x100;
        break;
      default:
        return FC_E_SUPPORT;
    }
    target_.stVideoInfo[0].enCodec = c;
  }
  if (source_video) {
    FC_VIDEO_INFO_STRU& t = target_.stVideoInfo[0];
    const FC_VIDEO_INFO_STRU& s = source_.stVideoInfo[0];
    // Rounds down to a multiple of 4 and clamps to 96 to 8192, the same rule as ValidVideo: 1082
    // becomes 1080, 90 becomes 88 and then 96. An unknown 0 stays 0.
    auto fit = [](uint32_t x) -> uint16_t {
      if (x == 0) return 0;
      x &= ~3u;
      return static_cast<uint16_t>(x < 96 ? 96 : x > 8192 ? 8192 : x);
    };
    if (t.nWidth == 0) t.nWidth = fit(s.nWidth);
    if (t.nHeight == 0) t.nHeight = fit(s.nHeight);
    const float r = s.fFrameRate;
    // The rate is filled in or lowered to the source's but not raised: from a 25 fps source, a
    // wanted 30 becomes 25 and a wanted 15 stays. An unknown source rate changes nothing.
    if (r != 0 && (t.fFrameRate == 0 || t.fFrameRate > r)) {
      switch (t.enCodec) {
        case 2:
          // Among this codec's fixed rates the source's is taken down to the nearest one: 29.97
          // gives 25 and 59.94 gives 50. Below 24 there is none to fall to.
          if (r < 24) return FC_E_SUPPORT;
          t.fFrameRate = r < 25 ? 24 : r < 30 ? 25 : r < 50 ? 30 : r < 60 ? 50 : 60;
          break;
        case 3:
        case 4:
        case 6:
        case 0x809:
          t.fFrameRate = r < 1 ? 1 : r > 60 ? 60 : r;
          break;
        case 5:
        case 0x100:
        case 0x801:
        case 0x814:
        case 0x815:
          t.fFrameRate = r < 0.0625f ? 0.0625f : r > 120 ? 120 : r;
          break;
        default:
          return FC_E_SUPPORT;
      }
    }
    // Has to follow the size above: 1280x720 gives 1024, and a size still unknown gives 0.
    if (t.nBitRate == 0) t.nBitRate = BitRateFor(t.nWidth, t.nHeight);
  }
  if (target_.nAudioNum == 1 && target_.stAudioInfo[0].enCodec == 0) {
    // A source without sound counts as codec 0, which is in no list, so the container's default is
    // chosen.
    const uint32_t a = source_.nAudioNum != 0 ? source_.stAudioInfo[0].enCodec : 0;
    uint32_t c;
    switch (f) {
      case 1:
        c = In(a, {0x7110, 0x7111, 0x7221}) ? a : 0x7111;
        break;
      case 2:
      case 3:
      case 4:
        c = IsAudioCodec(a) ? a : 0x7110;
        break;
      case 5:
      case 7:
        c = In(a, {0x7110, 0x7111, 0x2001}) ? a : 0x2001;
        break;
      case 6:
        c = In(a, {0x800A, 0x2001}) ? a : 0x2001;
        break;
      case 10:
      case 33:
      case 34:
      case 35:
        c = 0x2001;
        break;
      default:
        return FC_E_SUPPORT;
    }
    target_.stAudioInfo[0].enCodec = c;
  }
  // Without audio on both sides there is nothing to derive from, and the remaining audio fields
  // stay as they are.
  if (source_.nAudioNum != 0 && target_.nAudioNum != 0) {
    FC_AUDIO_INFO_STRU& t = target_.stAudioInfo[0];
    const FC_AUDIO_INFO_STRU& s = source_.stAudioInfo[0];
    if (t.nBitsPerSample == 0) t.nBitsPerSample = 16;
    // With the same codec the source's rate and bit rate are taken over together, provided both
    // are known. A lone value could form a pair the codec does not have.
    if (s.enCodec == t.enCodec && s.nSampleRate != 0 && s.nBitRate != 0 && t.nSampleRate == 0) {
      t.nSampleRate = s.nSampleRate;
      t.nBitRate = s.nBitRate;
    }
    const uint32_t sr = s.nSampleRate;
    // Rate and bit rate are chosen as a pair from the source's rate. For AAC (0x2001), 44100 Hz
    // gives 44100 and 32000, while 22050 Hz, which is not listed, gives 8000 and 16000.
    if (t.nSampleRate == 0 || t.nBitRate == 0) {
      auto set = [&](uint32_t rate, uint32_t bits) {
        t.nSampleRate = rate;
        t.nBitRate = bits;
      };
      switch (t.enCodec) {
        case 0x2000:
          In(sr, {32000, 44100, 48000}) ? set(sr, 64000) : set(16000, 32000);
          break;
        case 0x2001:
          In(sr, {8000, 16000})           ? set(sr, 16000)
          : In(sr, {32000, 44100, 48000}) ? set(sr, 32000)
                                          : set(8000, 16000);
          break;
        case 0x2002:
          In(sr, {8000, 16000})    ? set(sr, 16000)
          : In(sr, {32000, 48000}) ? set(sr, 32000)
                                   : set(8000, 16000);
          break;
        case 0x3002:
          In(sr, {8000, 16000}) ? set(sr, 16000)
          : sr == 48000         ? set(48000, 32000)
                                : set(8000, 16000);
          break;
        case 0x7001: {
          // ValidAudio lets no bit rate through for this codec, so a target whose sample rate is
          // already chosen comes here as well; that rate is kept when the source's is one of the
          // five.
          const bool known = In(sr, {8000, 16000, 32000, 44100, 48000});
          if (t.nSampleRate != 0 && known) {
            t.nBitRate = 0;
          } else {
            set(known ? sr : 8000, 0);
          }
          break;
        }
        case 0x7110:
        case 0x7111:
          set(8000, 64000);
          break;
        case 0x7221:
          set(16000, 16000);
          break;
        case 0x7262:
          set(8000, 16000);
          break;
        case 0x800A:
          set(32000, 64000);
          break;
        default:
          return FC_E_SUPPORT;
      }
    }
    // The first group can carry the source's channels; the second is mono, matching the one
    // channel that ValidAudio asks of those codecs.
    if (t.nChannels == 0) {
      if (In(t.enCodec, {0x2000, 0x2001, 0x2002, 0x3002, 0x7001})) {
        t.nChannels = s.nChannels;
      } else if (In(t.enCodec, {0x7110, 0x7111, 0x7221, 0x7262, 0x800A})) {
        t.nChannels = 1;
      } else {
        return FC_E_SUPPORT;
      }
    }
  }
  return FC_OK;
}

uint32_t CFCManager::RegisterTargetDataCallback(FC_TargetDataCallBack cb, void* user) {
  if (state_ != 2) return FC_E_CALLORDER;
  data_cb_ = cb;
  data_user_ = user;
  callback_registered_ = true;
  return FC_OK;
}

uint32_t CFCManager::RegisterMsgCallBack(int mask, FC_MsgCallBack cb, void* user) {
  if (state_ != 2) return FC_E_CALLORDER;
  // The mask matters only with a callback: passing null removes the callback whatever the mask is.
  if (cb != nullptr && FC_CheckMsgMask(mask) != FC_OK) return FC_E_PARAMETER;
  msg_cb_ = cb;
  msg_user_ = user;
  msg_mask_ = static_cast<uint32_t>(mask);
  callback_registered_ = true;
  return FC_OK;
}

uint32_t CFCManager::RegisterDetailedCB(FC_DetailedCallBack cb, void* user) {
  if (state_ != 2) return FC_E_CALLORDER;
  detailed_cb_ = cb;
  detailed_user_ = user;
  callback_registered_ = true;
  return FC_OK;
}

uint32_t CFCManager::SetExtendInfo(const FC_EXTEND_INFO_STRU* info) {
  if (state_ != 2) return FC_E_CALLORDER;
  if (info == nullptr) return FC_E_PARAMETER;
  // Every word is checked before any is taken: a refused call changes nothing.
  const uint32_t* w = info->nWord;
  // Word 4 is the input buffer's size: 0 for the default, otherwise 1 MiB to 32 MiB. It is stored
  // here and applied by Start or StartSync.
  if (w[4] != 0 && (w[4] < 0x100000 || w[4] > 0x2000000)) return FC_E_PARAMETER;
  if (w[6] > 5 || w[9] > 8 || w[10] >= 2) return FC_E_PARAMETER;
  if (pull_->SetExtendInfo(info) != FC_OK || push_->SetExtendInfo(info) != FC_OK) {
    return FC_E_PARAMETER;
  }
  if (w[8] == 1) caller_pcm_ = 1;
  input_size_ = w[4];
  return FC_OK;
}

// Sets one limit and moves the other to its maximum, so that the chosen one decides. Mode 1 counts
// MiB (512 gives 536870912 bytes) with the time at one day; mode 2 counts seconds (600 gives
// 600000 ms) with the size at 2^40 bytes.
uint32_t CFCManager::SetFileSwitch(uint32_t mode, uint32_t value) {
  if (state_ != 2) return FC_E_CALLORDER;
  if (mode == 1) {
    if (value < 1 || value > 1048576) return FC_E_PARAMETER;
    // Widened before the shift: 4096 MiB is already 2^32 and would become 0 in 32 bits.
    switch_size_ = uint64_t{value} << 20;
    switch_time_ = 86400000;
    return FC_OK;
  }
  if (mode == 2) {
    if (value < 8 || value > 86400) return FC_E_PARAMETER;
    switch_time_ = value * 1000;
    switch_size_ = 1ull << 40;
    return FC_OK;
  }
  return FC_E_PARAMETER;
}

// Gathers the settings for both sides. The records mostly hold pointers to members rather than
// copies, which is why target, keys and global time can be set only while stopped. A null pointer
// stands for something not set.
void CFCManager::FillRunParams(_FC_PULL_PARAM_* pull, _FC_PUSH_PARAM_* push, bool sync) {
  fc::MessageSink sink;
  sink.callback = msg_cb_;
  sink.user = msg_user_;
  sink.mask = msg_mask_;
  sink.mutex = &callback_mutex_;
  sink.handle = handle_;
  pull->target_path = target_path_.empty() ? nullptr : target_path_.c_str();
  pull->data_cb = data_cb_;
  pull->data_user = data_user_;
  pull->target = &target_;
  pull->ring = ring_.get();
  pull->messages = sink;
  pull->detailed_cb = detailed_cb_;
  pull->detailed_user = detailed_user_;
  pull->switch_size = switch_size_;
  pull->switch_time = switch_time_;
  pull->input_ended = &input_ended_;
  pull->key = encrypt_set_ ? &encrypt_key_ : nullptr;
  // A year of 0 is the mark for "no global time was set".
  pull->global_time = global_time_.nYear != 0 ? &global_time_ : nullptr;
  pull->force_global_time = global_flag_;
  pull->regenerate = reset_time_stamps_;
  push->source_path = source_path_.empty() ? nullptr : source_path_.c_str();
  push->input = input_.get();
  push->source = &source_;
  push->target = &target_;
  push->start_time = start_time_;
  push->duration = duration_;
  push->ring = ring_.get();
  push->messages = sink;
  push->input_ended = &input_ended_;
  push->key = decrypt_set_ ? &decrypt_key_ : nullptr;
  push->decode_cap = decode_cap_;
  push->rate_open = rate_open_;
  push->core_bind = core_push_;
  push->stream_text = NeedsStreamText(sync);
  pull->encode_cap = encode_cap_;
  pull->core_bind = core_pull_;
}

// The low four bits of `capability` choose the decoder and the next four the encoder; flag 1
// announces the first group and flag 4 the second. Flags 5 with 0x11 set decoder 1 and encoder 16.
// Bits without their flag are refused. The decoder is handled first and stays set if the encoder
// part then fails.
uint32_t CFCManager::SetCap(int flags, int capability) {
  if (state_ != 2 || !target_set_) return FC_E_CALLORDER;
  if (flags < 1 || flags > 7 || capability < 0 || capability >= 0x4000) return FC_E_PARAMETER;
  const uint32_t c = static_cast<uint32_t>(capability);
  if ((flags & 1) != 0) {
    if (const uint32_t r = SetDecCap(c & 0xF); r != FC_OK) return r;
  } else if ((c & 0xF) != 0) {
    return FC_E_PARAMETER;
  }
  if ((flags & 2) != 0) return FC_E_SUPPORT;
  if ((c & 0xF00) != 0) return FC_E_PARAMETER;
  if ((flags & 4) != 0) return SetEncCap(c & 0xF0);
  return (c & 0xF0) != 0 ? FC_E_PARAMETER : FC_OK;
}

uint32_t CFCManager::SetDecCap(uint32_t c) {
  switch (c) {
    case 1:
      decode_cap_ = 1;
      return FC_OK;
    case 2: {
      // An open codec (0) passes because it may still become a suitable one; LowerCapabilities
      // looks again once the codecs are settled.
      if (!In(target_.stVideoInfo[0].enCodec, {0, 4, 5, 0x100})) return FC_E_SUPPORT;
      const uint32_t r = fc::ProbeHwTranscode();
      // The choice is stored only after the probe succeeds, so a failed probe leaves the earlier
      // one in force.
      if (r == FC_OK) decode_cap_ = 2;
      return r;
    }
    case 4:  // only the host's callbacks select it
      return FC_E_SUPPORT;
    default:
      return FC_E_PARAMETER;
  }
}

uint32_t CFCManager::SetEncCap(uint32_t c) {
  switch (c) {
    case 16:
      encode_cap_ = 16;
      return FC_OK;
    case 32:
    case 128: {
      if (!In(target_.stVideoInfo[0].enCodec, {0, 4, 5, 0x100})) return FC_E_SUPPORT;
      // Capabilities 32 and 128 share the codec rule and differ in the engine asked for, 1 or 2.
      const uint32_t r = fc::ProbeHwEncode(c == 32 ? 1 : 2);
      if (r == FC_OK) encode_cap_ = c;
      return r;
    }
    case 64: {
      const uint32_t r = fc::ProbeOpenH264();
      if (r == FC_OK) encode_cap_ = 64;
      return r;
    }
    default:
      return FC_E_PARAMETER;
  }
}

uint32_t CFCManager::RegisterHWImpCallBack(FC_HWInitCallBack init, FC_HWFeedCallBack feed,
                                           FC_HWDestroyCallBack destroy, void* user) {
  if (state_ != 2) {
    VU_LOG(5, "FC_E_CALLORDER, FC_STOP != m_enCurStatus");
    return FC_E_CALLORDER;
  }
  const uint32_t r = push_->RegisterHWImpCallBack(init, feed, destroy, user);
  // Registering the callbacks is what selects decoder capability 4, which SetDecCap refuses to
  // set. A synchronous run replaces it with 1.
  if (r == FC_OK) decode_cap_ = 4;
  return r;
}

uint32_t CFCManager::SetCoverRegion(uint32_t columns, uint32_t rows, const uint32_t* cells) {
  return push_->SetCoverRegion(columns, rows, cells);
}

uint32_t CFCManager::SetDecodeERC(uint32_t level) {
  if (level > 4) return FC_E_PARAMETER;
  if (!target_set_) return FC_E_CALLORDER;
  // The codec can be judged only when a source is known; before that the level is passed on
  // without this check.
  if (source_known_ && !In(source_.stVideoInfo[0].enCodec, {3, 5, 0x100})) return FC_E_SUPPORT;
  return push_->SetDecodeERC(level);
}

uint32_t CFCManager::EncOneKeyFrame() {
  // The threaded and the synchronous run have separate post settings, so run_mode_ decides which
  // of them receives the request.
  if (state_ == 2) return FC_E_CALLORDER;
  if (!pull_) return FC_E_RESOURCE;
  (run_mode_ == 2 ? pull_->sync_post() : pull_->post()).RequestKeyFrame();
  return FC_OK;
}

uint32_t CFCManager::SetPostProcInfo(int type, const void* record, uint32_t length) {
  // Refused while running but allowed while stopped or paused.
  if (state_ == 0) return FC_E_CALLORDER;
  if (!pull_) return FC_E_RESOURCE;
  const uint32_t r = pull_->post().Set(type, record, length, false);
  if (r != FC_OK) return r;
  // Frames passed on compressed would bypass picture processing, so the push side is told to
  // transcode.
  push_->SetForceTransCode();
  return FC_OK;
}

// The counterpart for synchronous runs. It has no state check, so settings may change between two
// InputSourceDataEx calls.
uint32_t CFCManager::SetPostProcInfoEx(int type, const void* record, uint32_t length) {
  if (!pull_) return FC_E_RESOURCE;
  const uint32_t r = pull_->sync_post().Set(type, record, length, true);
  if (r == FC_OK) push_->SetForceTransCode();
  return r;
}

uint32_t CFCManager::SetVideoEncParam(const FC_VENC_INIT_PARAM_STRU* param) {
  if (param == nullptr) return FC_E_PARAMETER;
  if (state_ != 2 || !pull_) return FC_E_CALLORDER;
  if (param->nGopSize > 100000) {
    VU_LOG(5, "nGopSize is unsigned type and must be smaller than 10W: %u", param->nGopSize);
    return FC_E_PARAMETER;
  }
  if (!In(param->enCodecType, {0, 4, 5, 0x100})) {
    VU_LOG(5, "enCodecType must be h264/h265/mjpeg: %x", param->enCodecType);
    return FC_E_SUPPORT;
  }
  // The parameters go to both sets of settings, because it is not yet decided whether Start or
  // InputSourceDataEx will begin the run.
  const uint32_t r = pull_->sync_post().SetVideoEncParam(param);
  return r != FC_OK ? r : pull_->post().SetVideoEncParam(param);
}

uint32_t CFCManager::ResetVideoEncParam(const FC_VENC_RESET_PARAM_STRU* param) {
  if (param == nullptr) return FC_E_PARAMETER;
  // run_mode_ becomes 2 when StartSync succeeds, so this works only after the first successful
  // start through InputSourceDataEx.
  if (run_mode_ != 2) {
    VU_LOG(5,
           "Reset EncParam only occur in the data process, Please call FC_InputSourceDataEx "
           "First!");
    return FC_E_CALLORDER;
  }
  if (param->nBitRate < 32 || param->nBitRate > 16384) {
    VU_LOG(5, "nBitRate Must between 32k and 16M now Set[%u]", param->nBitRate);
    return FC_E_PARAMETER;
  }
  if (!pull_) return FC_E_CALLORDER;
  return pull_->ResetVideoEncParam(param);
}

uint32_t CFCManager::SetThreadCoreBind(uint32_t push_value, uint32_t pull_value) {
  core_push_ = push_value;
  core_pull_ = pull_value;
  return FC_OK;
}

// Dereferences pull_ without a test; Start and StartSync have checked it before they get here.
bool CFCManager::NeedsStreamText(bool sync) const {
  const CFCPostSettings& post = sync ? pull_->sync_post() : pull_->post();
  return (post.flags() & CFCPostSettings::kStreamText) != 0;
}

// Runs after AdaptTargetMediaInfo, when both codecs are known, and falls back to decoder 1 and
// encoder 16 where the chosen engine does not fit. SetEncCap, for instance, accepts 32 for target
// codec 4, and here it becomes 16.
void CFCManager::LowerCapabilities() {
  if (!In(source_.stVideoInfo[0].enCodec, {1, 4, 5, 0x100})) decode_cap_ = 1;
  if (!In(target_.stVideoInfo[0].enCodec, {5, 0x100})) encode_cap_ = 16;
}

// Begins a threaded run from a file or from bytes given to InputSourceData, writing to a file or
// to callbacks. The order is: describe the source, refuse what cannot be read or written, complete
// the target, prepare the ring, then start pull and push.
uint32_t CFCManager::Start(const char* source_path, const char* target_path) {
  if (sync_ready_) return FC_E_CALLORDER;  // the session converts synchronously
  if (state_ != 2) {
    VU_LOG(5, "FC_E_CALLORDER, FC_STOP != m_enCurStatus");
    return FC_E_CALLORDER;
  }
  if (target_path == nullptr && !callback_registered_) {
    VU_LOG(5, "Incorrect call order, szTgtPath == NULL && !m_bRegisteredCB");
    return FC_E_CALLORDER;
  }
  if (!target_set_ || !ring_ || !push_ || !pull_) {
    VU_LOG(5, "Incorrect call order, the required resources are not successfully obtained");
    return FC_E_CALLORDER;
  }
  if ((source_path != nullptr && strlen(source_path) > kMaxPath) ||
      (target_path != nullptr && strlen(target_path) > kMaxPath)) {
    return FC_E_PARAMETER;
  }
  if (source_path != nullptr) {
    // source_ is passed as the result too, so the copy at the end of GetFileInfo is a harmless
    // self-assignment.
    const uint32_t r = GetFileInfo(source_path, &source_);
    if (r != FC_OK) return r;
    source_path_ = source_path;
    input_.reset();
    // The extractor served for inspection only; the push side receives the path and no extractor.
    if (extractor_ != nullptr) MediaExtractor_Delete(extractor_);
    extractor_ = nullptr;
  } else {
    if (!source_set_) return FC_E_CALLORDER;
    // The buffer survives from one run to the next, and Stop empties it.
    if (!input_) {
      input_.reset(new (std::nothrow) VudevU::CSafeMediaData());
      if (!input_) return FC_E_RESOURCE;
    }
    if (input_size_ != 0 && input_->SetBufSize(input_size_) != 0) return FC_E_PARAMETER;
    source_path_.clear();
  }
  // Only the FFmpeg path reads (files) or writes (to a file) these: without
  // it, refuse now rather than start a conversion that writes nothing.
  const bool ff = fc::FfmpegAvailable();
  if ((NeedsFfmpeg(source_) && !(ff && source_path != nullptr)) ||
      (!In(target_.enSysFormat, {1, 2, 3, 4, 5, 7, 10}) &&
       !(ff && target_path != nullptr && fc::MuxerOfFormat(target_.enSysFormat) != nullptr))) {
    return FC_E_RESOURCE;
  }
  if (target_path != nullptr) {
    target_path_ = target_path;
    // A target file replaces the data callback, which has to be registered again before a later
    // run can deliver to it.
    data_cb_ = nullptr;
    data_user_ = nullptr;
  } else {
    target_path_.clear();
  }
  // Kept so that a failed start leaves the open fields open. After a successful start the
  // completed target remains, also for the next run.
  FC_MEDIA_INFO_STRU saved = target_;
  // Noted before AdaptTargetMediaInfo fills the rate in; afterwards a derived rate could not be
  // told from a chosen one.
  rate_open_ = target_.stVideoInfo[0].fFrameRate == 0;
  uint32_t r = AdaptTargetMediaInfo();
  if (r != FC_OK) {
    target_ = saved;
    return r;
  }
  LowerCapabilities();
  // The ring is made before either thread runs, so neither sees it change.
  // Compressed frames are small and pass in microseconds: a long ring lets
  // the push side run on while the pull side writes or waits for a CPU
  // (16 nodes stalled both sides thousands of times a recording). Decoded
  // pictures are held to the ring's byte bound instead.
  r = ring_->Init(119, 64 * 1024, sizeof(_FC_FRAME_INFO_));
  if (r != FC_OK) {
    target_ = saved;
    return r;
  }
  ring_->SetWriteStart();
  input_ended_ = 0;
  _FC_PULL_PARAM_ pull;
  _FC_PUSH_PARAM_ push;
  FillRunParams(&pull, &push, false);
  // The consumer starts first, so it is already there when the push side begins to fill the ring.
  r = pull_->Start(&pull);
  if (r != FC_OK) {
    target_ = saved;
    return r;
  }
  r = push_->Start(&push);
  if (r != FC_OK) {
    // The pull side is already running and has to learn that no input will come before it is
    // stopped, in the same order as in Stop.
    input_ended_ = 1;
    pull_->Stop();
    target_ = saved;
    return r;
  }
  state_ = 0;
  run_mode_ = 1;
  return FC_OK;
}

// Pausing halts the producer before the consumer, and resuming wakes the consumer before the
// producer, so the push side does not run against a paused pull side. Only the changes 0 to 1 and
// 1 to 0 are accepted.
uint32_t CFCManager::Pause(uint32_t pause) {
  if (state_ == 2 || !push_ || !pull_) return FC_E_CALLORDER;
  if (pause == 1) {
    if (state_ != 0) return FC_E_CALLORDER;
    push_->Pause(1);
    pull_->Pause(1);
    state_ = 1;
    return FC_OK;
  }
  if (pause == 0) {
    if (state_ != 1) return FC_E_CALLORDER;
    pull_->Pause(0);
    push_->Pause(0);
    state_ = 0;
    return FC_OK;
  }
  return FC_E_PARAMETER;
}

// Push stops first so that nothing more enters the pipeline; then input_ended_ tells the pull side
// that what it still has is the rest. An error from pull outranks a cut-short run, which outranks
// frames left out.
uint32_t CFCManager::Stop() {
  if (state_ == 2) return FC_E_CALLORDER;
  if (!push_ || !pull_) return FC_E_CALLORDER;
  push_->Stop();
  input_ended_ = 1;
  uint32_t result = pull_->Stop();
  const uint64_t left_out = push_->frames_untranscoded() + pull_->pictures_unencoded();
  if (result == FC_OK && (push_->cut_short() || pull_->cut_short())) {
    VU_LOG(5, "the stop's bound ended the conversion before all its input was converted");
    result = FC_E_FLUSH;
  } else if (result == FC_OK && left_out != 0) {
    VU_LOG(5, "%llu video frames could not be decoded and encoded again: left out",
           static_cast<unsigned long long>(left_out));
    result = FC_E_RESOURCE;
  }
  if (msg_cb_ != nullptr && (msg_mask_ & FC_MSG_STOP) != 0) {
    FC_MSGCB_INFO_STRU info{};
    info.nWord[1] = FC_MSG_STOP;
    // Marks this thread as running the handle's callback, so the API refuses a call on the same
    // handle from inside it instead of waiting forever.
    fc::CallbackScope scope(handle_);
    msg_cb_(&info, msg_user_);
  }
  if (input_) input_->ClearBuf();
  // Set after the stop message, so the session still counts as running or paused during that
  // callback.
  state_ = 2;
  return result;
}

uint32_t CFCManager::InputSourceData(uint32_t type, const unsigned char* data, uint32_t length) {
  if (data == nullptr) return FC_E_INPUT;
  if (!source_set_ || state_ == 2) return FC_E_CALLORDER;
  if (type <= 2) {
    // Start drops the buffer when it converts from a file, and such a run takes no bytes from the
    // caller.
    if (!input_) return FC_E_SUPPORT;
    const uint32_t r = fc::MediaError(input_->InputData(data, length));
    // Woken after the append, so the new bytes are there to be found, and also after a refused
    // one, so that push can work off what the buffer already holds.
    push_->Wake();
    return r;
  }
  if (type == 10) {
    // The caller's PCM: for a raw source, or beside a stream whose own audio
    // is dropped (extended word 8).
    if (source_.nAudioNum == 0 || source_.stAudioInfo[0].enCodec != 0x7001 ||
        (source_.enSysFormat != 0 && caller_pcm_ == 0)) {
      return FC_E_SUPPORT;
    }
    return push_->InputDecodedData(type, data, length);
  }
  // Raw frames and pictures need the decoders and the video encoder, which
  // the threaded road of this build does not carry.
  return FC_E_SUPPORT;
}

// Called by the first InputSourceDataEx. It resembles Start but does not initialize the ring,
// since push calls TakeFrame directly, and it takes only formats that need no FFmpeg muxer.
uint32_t CFCManager::StartSync() {
  if (!source_set_ || !target_set_ || !ring_ || !push_ || !pull_) return FC_E_CALLORDER;
  if (!input_) {
    input_.reset(new (std::nothrow) VudevU::CSafeMediaData());
    if (!input_) return FC_E_RESOURCE;
  }
  if (input_size_ != 0 && input_->SetBufSize(input_size_) != 0) return FC_E_PARAMETER;
  if (NeedsFfmpeg(source_, true) || !In(target_.enSysFormat, {1, 2, 3, 4, 5, 7, 10}) ||
      NeedsStreamText(true)) {
    return FC_E_RESOURCE;
  }
  FC_MEDIA_INFO_STRU saved = target_;
  rate_open_ = target_.stVideoInfo[0].fFrameRate == 0;
  uint32_t r = AdaptTargetMediaInfo();
  if (r != FC_OK) {
    target_ = saved;
    return r;
  }
  LowerCapabilities();
  source_path_.clear();
  target_path_.clear();
  input_ended_ = 0;
  _FC_PULL_PARAM_ pull;
  _FC_PUSH_PARAM_ push;
  FillRunParams(&pull, &push, true);
  // Every output is delivered before the call returns: the host's
  // transcoder answers later, on its own thread, so the CPU decodes here.
  if (push.decode_cap == 4) push.decode_cap = 1;
  r = pull_->StartSync(&pull);
  if (r != FC_OK) {
    target_ = saved;
    return r;
  }
  // The lambda keeps a bare pointer, so pull_ must not be replaced while the push side can still
  // call it. The destructor therefore runs Stop before Release.
  CFCPullThread* sink = pull_.get();
  r = push_->StartSync(&push, [sink](const _FC_FRAME_INFO_& frame, unsigned char* data,
                                     uint32_t length) { sink->TakeFrame(frame, data, length); });
  if (r != FC_OK) {
    pull_->Stop();
    target_ = saved;
    return r;
  }
  // Stop leaves this flag set: afterwards Start refuses, and so does the next InputSourceDataEx,
  // because the pipeline is not rebuilt.
  sync_ready_ = true;
  state_ = 0;
  run_mode_ = 2;
  return FC_OK;
}

uint32_t CFCManager::InputSourceDataEx(uint32_t type, const unsigned char* data, uint32_t length) {
  const bool empty = data == nullptr || length == 0;
  if (type != 8 && empty) {
    VU_LOG(5, "empty data is not permit!");
    return FC_E_PARAMETER;
  }
  if (run_mode_ == 1) {
    VU_LOG(5, "Don't call FC_Start before!");
    return FC_E_CALLORDER;
  }
  // The output goes only to the callbacks.
  if (data_cb_ == nullptr && detailed_cb_ == nullptr) {
    VU_LOG(5, "RegisterTargetDataCallback is not set!");
    return FC_E_CALLORDER;
  }
  // The run starts with the first data. If that fails, sync_ready_ stays false and the next call
  // tries again.
  if (!sync_ready_) {
    const uint32_t r = StartSync();
    if (r != FC_OK) return r;
  } else if (state_ == 2) {
    return FC_E_CALLORDER;  // stopped: the pipeline is gone
  }
  const uint32_t format = source_.enSysFormat;
  const uint32_t vcodec = source_.stVideoInfo[0].enCodec;
  const uint32_t acodec = source_.stAudioInfo[0].enCodec;
  switch (type) {
    case 0:
    case 1:
    case 2: {
      // Whatever the append gave, what the buffer holds is converted.
      const uint32_t r = fc::MediaError(input_->InputData(data, length));
      const uint32_t d = push_->DemuxAvailable();
      // Both steps run in either case; an error from the append is reported ahead of one from
      // demultiplexing.
      return r != FC_OK ? r : d;
    }
    case 7:
      if (format != 0 || !In(vcodec, {4, 5, 0x100})) return FC_E_SUPPORT;
      return push_->InputRawFrame(type, data, length);
    case 8:
      if (format != 0 || !In(acodec, {0x2000, 0x2001, 0x7110, 0x7111, 0x7221, 0x7262, 0x8001})) {
        return FC_E_SUPPORT;
      }
      // An empty call flushes buffered raw audio; frames that need decoding
      // are refused in this build, so none is buffered.
      if (empty) return FC_OK;
      return push_->InputRawFrame(type, data, length);
    case 10:
      if (format != 0 || acodec != 0x7001) return FC_E_SUPPORT;
      return push_->InputDecodedData(type, data, length);
    case 9:
      if (format != 0 || !In(vcodec, {0x801, 0x802})) return FC_E_SUPPORT;
      return push_->InputDecodedData(type, data, length);
    default:
      return FC_E_SUPPORT;
  }
}

// Feeds decoded data with its own description, which is used for pictures (type 9) and ignored for
// PCM (type 10).
uint32_t CFCManager::InputSourceDataAndInfo(uint32_t type, const FC_RAW_INFO_STRU* info,
                                            const unsigned char* data, uint32_t length) {
  if (data == nullptr) return FC_E_INPUT;
  if (!source_set_ || state_ == 2) return FC_E_CALLORDER;
  const bool raw = source_.enSysFormat == 0;
  if (type == 10) {
    if (!raw || source_.stAudioInfo[0].enCodec != 0x7001) return FC_E_SUPPORT;
  } else if (type == 9) {
    if (!raw || !In(source_.stVideoInfo[0].enCodec, {0x801, 0x802})) return FC_E_SUPPORT;
    if (info == nullptr || info->nWidth == 0 || info->nHeight == 0 || info->nWidth > 0xFFFF ||
        info->nHeight > 0xFFFF) {
      return FC_E_PARAMETER;
    }
    // The push side holds a pointer to source_, so the size has to be stored before the picture is
    // handed over. The fields have 16 bits, hence the limit above.
    source_.stVideoInfo[0].nWidth = static_cast<uint16_t>(info->nWidth);
    source_.stVideoInfo[0].nHeight = static_cast<uint16_t>(info->nHeight);
  } else {
    return FC_E_SUPPORT;
  }
  // state_ 2 was refused at the top, so this turns away a paused session.
  if (state_ != 0 || !push_) return FC_E_CALLORDER;
  return push_->InputDecodedData(type, data, length);
}

// Cuts a rectangle, given as fractions of the picture, out of a YV12 picture. The result points
// into sub_picture_, so it stays valid until the next call or the end of this object, and the
// caller must not free it.
uint32_t CFCManager::GetSubGraphYUV(const FC_YUV_DATA_STRU* source,
                                    const FC_SUBGRAPH_INFO_STRU* rect, FC_YUV_DATA_STRU* result) {
  if (source == nullptr || rect == nullptr || result == nullptr) return FC_E_PARAMETER;
  if (source->enDataType != 0x801) {
    VU_LOG(5, "GetSubYUV only support YV12 format! DataType is %d!", source->enDataType);
    return FC_E_SUPPORT;
  }
  if (rect->fLeft > 1 || rect->fTop > 1 || rect->fWidth > 1 || rect->fHeight > 1) {
    VU_LOG(5, "ratio is larger than 1!");
    return FC_E_PARAMETER;
  }
  // Written to fail on NaN too.
  if (!(rect->fWidth > 0) || !(rect->fHeight > 0)) {
    VU_LOG(5, "ratio is smaller than 0 !");
    return FC_E_PARAMETER;
  }
  const uint32_t width = source->nWidth, height = source->nHeight;
  if (width < 96 || width > 8192 || height < 96 || height > 8192) {
    VU_LOG(5, "width/height is [96,8192]!");
    return FC_E_PARAMETER;
  }
  if (source->pData == nullptr || source->nDataLen != width * height * 3 / 2) {
    VU_LOG(5, "nDataLen muset equal nWidth*nHeight*3/2!");
    return FC_E_PARAMETER;
  }
  // Toward zero; what is below zero (or not a number) is 0.
  auto pixels = [](float ratio, uint32_t size) -> uint32_t {
    // Converting a negative number or NaN to unsigned is undefined, so such values are turned into
    // 0 first. For a width of 1920, a left edge of 0.25 gives 480 and a width of 0.5 gives 960.
    const double v = static_cast<double>(ratio) * size;
    return v > 0 ? static_cast<uint32_t>(v) : 0;
  };
  const uint32_t x = pixels(rect->fLeft, width), y = pixels(rect->fTop, height);
  const uint32_t w = pixels(rect->fWidth, width), h = pixels(rect->fHeight, height);
  if (x + w > width || y + h > height) {
    VU_LOG(5, "subWidth or subHeight is larger than src!");
    return FC_E_PARAMETER;
  }
  // Rounded down to multiples of 4 after the bounds check, so the cut still lies inside the source
  // and its chroma planes have whole sizes: 962 becomes 960.
  const uint32_t W = w & ~3u, H = h & ~3u;
  const size_t size = size_t{W} * H * 3 / 2;
  // The buffer grows but does not shrink between calls, so it may be larger than the picture;
  // nDataLen tells the used length.
  if (sub_picture_.size() < size) {
    try {
      sub_picture_.resize(size);
    } catch (const std::bad_alloc&) {
      sub_picture_.clear();
      sub_picture_.shrink_to_fit();
      return FC_E_RESOURCE;
    }
  }
  const uint8_t* src = source->pData;
  const uint8_t* src_c1 = src + size_t{width} * height;
  const uint8_t* src_c2 = src_c1 + size_t{width / 2} * (height / 2);
  uint8_t* dst = sub_picture_.data();
  uint8_t* dst_c1 = dst + size_t{W} * H;
  uint8_t* dst_c2 = dst_c1 + size_t{W / 2} * (H / 2);
  for (uint32_t i = 0; i < H; ++i) {
    const uint32_t row = y + i;
    memcpy(dst + size_t{i} * W, src + size_t{row} * width + x, W);
    if ((row & 1) == 0) continue;
    // The chroma of each 2x2 block is taken at its odd row and column.
    for (uint32_t j = 0; j < W; ++j) {
      // Of two neighbouring columns exactly one is odd, so each chroma sample is written once per
      // chosen row whatever the origin: with x = 0, sample 0 comes from j = 1, with x = 1 from j =
      // 0.
      const uint32_t col = x + j;
      if ((col & 1) == 0) continue;
      const size_t from = size_t{row / 2} * (width / 2) + col / 2;
      const size_t to = size_t{i / 2} * (W / 2) + j / 2;
      dst_c1[to] = src_c1[from];
      dst_c2[to] = src_c2[from];
    }
  }
  result->enDataType = source->enDataType;
  result->pData = dst;
  result->nDataLen = static_cast<uint32_t>(size);
  result->nWidth = W;
  result->nHeight = H;
  return FC_OK;
}

// Turns the push side's percentage into a fraction: 42 gives 0.42. Input that is fully read counts
// as 1 only when the pull side also reports 100; until then, and for values out of range, the
// answer is 0.99.
uint32_t CFCManager::GetProgress(float* progress) {
  if (progress == nullptr) return FC_E_PARAMETER;
  if (state_ == 2 || !push_) return FC_E_CALLORDER;
  float p = 0;
  uint32_t r = push_->GetProgress(&p);
  if (r != FC_OK) return r;
  if (p == 100) {
    float q = 0;
    *progress = pull_->GetProgress(&q) == FC_OK && q == 100 ? 1.0f : 0.99f;
  } else if (p > 100 || p < 0) {
    *progress = 0.99f;
  } else {
    *progress = p / 100;
  }
  return FC_OK;
}
