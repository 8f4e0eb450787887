// The media extractor: head analysis, file and data sources, the packet loop
// over the source and the demultiplexer, stream-media detection, in-band SDP,
// track bookkeeping and the decrypt key.
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "me_container_demux.h"
#include "me_inspect.h"
#include "me_source.h"
#include "vudevu_log.h"
#include "vudevu_media_extractor.h"
#include "vudevu_media_header.h"
#include "vudevu_result.h"

namespace VudevU {

namespace {

// Bounds both the selected_ array and the combined video, audio and private track count that
// GetTrackCount accepts.
constexpr uint32_t kMaxTracks = 24;
constexpr uint32_t kErrorMediaChanged = 80;

// Stores the low 16 bits of v, low byte first, whatever the host byte order or the alignment of p.
// 0x0102 becomes 02 01. Higher bits are dropped, which PutLe32 relies on for its first half.
void PutLe16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void PutLe32(unsigned char* p, uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}

// The 40-byte media header of a known stream.
void WriteHeader(unsigned char* header, uint32_t version, const _MEDIA_INFO_& media) {
  MediaHeaderFields f;
  // The caller picks the version: RebuildHeader uses 0x0101 for the kept header,
  // CheckStreamMediaInfo 0x0102 for the one it feeds to the demultiplexer.
  f.version = version;
  f.sys_format = media.enSysFormat;
  // Only the first video and first audio track go into the header; further tracks have no place in
  // it. Without video the codec is written as 0.
  f.video_codec = media.nVideoNum ? media.stVideoInfo[0].enCodec : 0;
  if (media.nAudioNum) {
    const _ME_AUDIO_INFO_& a = media.stAudioInfo[0];
    f.has_audio = true;
    f.audio_codec = a.enCodec;
    f.channels = a.nChannels;
    f.bits_per_sample = a.nBitsPerSample;
    f.sample_rate = a.nSampleRate;
    f.bit_rate = a.nBitRate;
  }
  WriteMediaHeader(header, f);
}

// For these formats GetOnePacket takes MX_E_NODATA from the demultiplexer's output step as the end
// of the file and tells the listener.
bool IsFileFormat(uint32_t format) { return format == 5 || format == 7; }

}  // namespace

// Joins three helpers: the inspector finds out what the media are, the source supplies bytes, and
// the demultiplexer turns them into packets. A head may describe the media beforehand; otherwise a
// file is inspected when it is set, and a stream on the first data that GetOnePacket receives. A
// source must be set before packets are pulled. media_ and header_ are the shared description from
// which each demultiplexer is configured.
class CMediaExtractor {
 public:
  ~CMediaExtractor() { ReleaseAll(); }

  int AnalyzeHeadInfo(const _HEAD_INFO_* head);
  int SetFileSource(const char* path, _OUTPUT_MODE_ mode);
  int SetDataSource(CMediaData* buffer, _OUTPUT_MODE_ mode);
  int SetListener(CExtractorListener* listener);
  int GetTrackCount(uint32_t* video, uint32_t* audio);
  int SelectTrack(uint32_t stream_id, uint32_t track_id, bool select);
  int GetOnePacket(_PACKET_INFO_* packet);
  int GetRemainData(unsigned char* buffer, uint32_t* length);
  int ClearBuff();
  int SetDecryptKey(const _SECRET_KEY_* key);
  int SetErrorOutput() {
    error_output_ = 1;
    return MX_OK;
  }
  int SetErrorCB(ME_ERROR_CB callback, void* user);

 private:
  int CreateComponents();
  void ReleaseAll();
  void MediaDetected(const _MEDIA_INFO_& info);
  void CompareMediaInfo(const _MEDIA_INFO_& fresh);
  void RebuildHeader();
  _ME_DEMUXPARA_ DemuxParameters() const;
  int CreateDemux(const _ME_DEMUXPARA_& parameters);
  int ApplyKey();
  int CheckStreamMediaInfo(const unsigned char* data, uint32_t length);
  int CheckSDPPacket(const unsigned char* data, uint32_t length);
  int Finish(int result, uint32_t used);

  std::unique_ptr<CMEInspect> inspect_;
  std::unique_ptr<CMESource> source_;
  std::unique_ptr<CMEDemux> demux_;
  CExtractorListener* listener_ = nullptr;
  // Tells which setter succeeded last: 1 for SetDataSource, 0 for SetFileSource. It decides how
  // GetOnePacket recognises the end of the input.
  uint32_t stream_mode_ = 0;
  // Set when the caller asks a stream to end, and cleared as soon as the source delivers data
  // again.
  uint32_t end_requested_ = 0;
  // Set once the demultiplexer has been told to flush at the end of input, so that the next empty
  // round ends the call and does not flush again.
  uint32_t flush_sent_ = 0;
  // Set only after a setter has succeeded completely; the packet and buffer calls refuse to run
  // while it is 0.
  uint32_t source_set_ = 0;
  _MEDIA_INFO_ media_{};
  uint32_t media_valid_ = 0;
  _OUTPUT_MODE_ output_mode_ = 0;
  std::string path_;
  CMediaData* data_ = nullptr;
  uint32_t stream_source_ = 0;
  uint32_t selected_[kMaxTracks] = {};
  uint32_t selected_count_ = 0;
  // Set when the SSRCs must still come from an SDP inside the stream; the demultiplexer is not
  // created until CheckSDPPacket has found it.
  uint32_t sdp_pending_ = 0;
  // Reaches the demultiplexer only through DemuxParameters, and only for format 4, so a change
  // takes effect at the next creation.
  uint32_t error_output_ = 0;
  // The extractor's own copy of the key; key_info_.pKey points here, never at the caller's memory.
  unsigned char key_[16] = {};
  _SECRET_KEY_ key_info_{};
  uint32_t key_pending_ = 0;
  ME_ERROR_CB error_cb_ = nullptr;
  void* error_user_ = nullptr;
  // Its address is handed to the demultiplexer and to the error callback, so it has to live as
  // long as the extractor and is changed in place.
  unsigned char header_[40] = {};
  // The byte count last presented from the source. It goes back into GetSourceData so that an
  // unchanged buffer is not mistaken for new data; 0 forces the bytes to be presented again.
  uint32_t previous_length_ = 0;
};

int CMediaExtractor::CreateComponents() {
  // Only missing components are made, so the call can be repeated. If one allocation fails, all
  // three are released and no half-built set remains.
  if (!inspect_) inspect_.reset(new (std::nothrow) CMEInspect());
  if (!source_) source_.reset(new (std::nothrow) CMESource());
  if (!demux_) demux_.reset(new (std::nothrow) CMEDemux());
  if (!inspect_ || !source_ || !demux_) {
    ReleaseAll();
    return MX_E_MEMORY;
  }
  return MX_OK;
}

// Leaves media_, the key and source_set_ alone. Callers that switch sources clear source_set_
// themselves, while the known media description carries over to the next source.
void CMediaExtractor::ReleaseAll() {
  inspect_.reset();
  if (source_) source_->Release();
  source_.reset();
  if (demux_) demux_->Release();
  demux_.reset();
}

void CMediaExtractor::MediaDetected(const _MEDIA_INFO_& info) {
  media_ = info;
  media_valid_ = 1;
  // The listener gets a pointer to the member, not to info, so what it points at changes with a
  // later detection.
  if (listener_) listener_->OnMediaDetect(&media_);
}

// Parses into a local description and publishes it through MediaDetected only on success. A failed
// parse marks any earlier description invalid.
int CMediaExtractor::AnalyzeHeadInfo(const _HEAD_INFO_* head) {
  if (!head) return MX_E_PARAMETER;
  int result = CreateComponents();
  if (result != MX_OK) return result;
  _MEDIA_INFO_ info{};
  switch (head->nKind) {
    case ME_HEAD_MEDIAHDR:
      result = inspect_->MediaHeaderToMediaInfo(head->pData, head->nLength, &info);
      // The raw header is kept even if parsing it fails, since DemuxParameters and
      // CompareMediaInfo work on header_ itself.
      if (head->pData && head->nLength == 40) memcpy(header_, head->pData, 40);
      if (result == MX_OK) {
        VU_LOG(MXLOG_INFO,
               "ME_MediaHeaderToMediaInfo enSys[%02x] VCodec[%x] ACodec[%x] sChannels[%d] "
               "nSample[%d] nBitsPerSample[%d]",
               info.enSysFormat, info.stVideoInfo[0].enCodec, info.stAudioInfo[0].enCodec,
               info.stAudioInfo[0].nChannels, info.stAudioInfo[0].nSampleRate,
               info.stAudioInfo[0].nBitsPerSample);
        // This flag on format 4 means the SSRCs are not known yet, so SetDataSource will postpone
        // the demultiplexer.
        if (info.enSysFormat == 4 && (info.stVideoInfo[0].nFlags & (1u << 3))) sdp_pending_ = 1;
        if (info.enSysFormat == 13) {
          // Accepts 128 to 65535 and falls back to 4096: an nExtra of 188 is kept, 100 becomes
          // 4096. DemuxParameters passes the value on as nFormatWord.
          info.nChunkSize = head->nExtra >= 128 && head->nExtra <= 65535 ? head->nExtra : 4096;
        }
      }
      break;
    case ME_HEAD_SDP:
      result =
          inspect_->SDPInspect(reinterpret_cast<const char*>(head->pData), head->nLength, &info);
      break;
    case ME_HEAD_MEDIAINFO:
      // The structure is copied byte for byte below, so the length must match exactly.
      if (head->nLength != sizeof(_MEDIA_INFO_) || !head->pData) {
        result = MX_E_PARAMETER;
        break;
      }
      memcpy(&info, head->pData, sizeof(info));
      result = CMEInspect::IsValidMediaInfo(&info) ? MX_OK : MX_E_SUPPORT;
      break;
    case ME_HEAD_STREAM:
      result = inspect_->StreamInspect(head->pData, head->nLength, &info);
      break;
    case ME_HEAD_RTMP:
      result = inspect_->RTMPInspect(head->pData, head->nLength, &info);
      if (result == MX_OK) {
        VU_LOG(MXLOG_INFO,
               "ME_RTMPInspect enSys[%02x] VCodec%x w*h[%d]*[%d] frameRate [%f] ACodec[%x] "
               "nChannel[%d] nSample[%d]",
               info.enSysFormat, info.stVideoInfo[0].enCodec, info.stVideoInfo[0].nWidth,
               info.stVideoInfo[0].nHeight, info.stVideoInfo[0].fFrameRate,
               info.stAudioInfo[0].enCodec, info.stAudioInfo[0].nChannels,
               info.stAudioInfo[0].nSampleRate);
      }
      break;
    default:
      result = MX_E_PARAMETER;
      break;
  }
  if (result != MX_OK) {
    media_valid_ = 0;
    return result;
  }
  MediaDetected(info);
  return MX_OK;
}

void CMediaExtractor::RebuildHeader() { WriteHeader(header_, 0x0101, media_); }

// Compares what inspection found in the file with what the head declared, and must run before
// media_ is overwritten. On a difference it corrects header_ in place and, if a header was already
// there, reports the change.
void CMediaExtractor::CompareMediaInfo(const _MEDIA_INFO_& fresh) {
  bool differs = fresh.enSysFormat != media_.enSysFormat;
  // A track kind that the file lacks does not count as a difference here; only one that is present
  // and new or changed does.
  if (fresh.nVideoNum &&
      (!media_.nVideoNum || fresh.stVideoInfo[0].enCodec != media_.stVideoInfo[0].enCodec)) {
    differs = true;
  }
  if (fresh.nAudioNum) {
    const _ME_AUDIO_INFO_& a = fresh.stAudioInfo[0];
    const _ME_AUDIO_INFO_& b = media_.stAudioInfo[0];
    if (!media_.nAudioNum || a.enCodec != b.enCodec || a.nSampleRate != b.nSampleRate ||
        a.nChannels != b.nChannels || a.nBitRate != b.nBitRate ||
        a.nBitsPerSample != b.nBitsPerSample) {
      differs = true;
    }
  }
  if (!differs) return;
  // Shows whether header_ already held a header. It has to be read before the magic is written
  // below.
  const bool had_magic = memcmp(header_, "IMQZ", 4) == 0;
  PutLe16(header_ + 8, fresh.enSysFormat);
  PutLe16(header_ + 10, fresh.nVideoNum ? fresh.stVideoInfo[0].enCodec : 0);
  PutLe16(header_ + 12, fresh.nAudioNum ? fresh.stAudioInfo[0].enCodec : 0);
  if (fresh.nAudioNum) {
    PutLe32(header_ + 16, fresh.stAudioInfo[0].nSampleRate);
    PutLe32(header_ + 20, fresh.stAudioInfo[0].nBitRate);
    header_[15] = static_cast<unsigned char>(fresh.stAudioInfo[0].nBitsPerSample);
  }
  if (had_magic && error_cb_) {
    _ME_ERROR_INFOR_ error{};
    error.nErrorKind = kErrorMediaChanged;
    const unsigned char* kept = header_;
    // Copies the address of header_ into the detail field, not the 40 bytes. The receiver sees the
    // corrected header, and must not use the pointer after the extractor is gone.
    memcpy(error.stDetail, &kept, sizeof(kept));
    error_cb_(&error, error_user_);
  } else if (!had_magic) {
    // No header was supplied, so there is nothing to report as changed; the magic and version just
    // complete the fields filled in above.
    memcpy(header_, "IMQZ", 4);
    PutLe16(header_ + 4, 0x0101);
  }
}

_ME_DEMUXPARA_ CMediaExtractor::DemuxParameters() const {
  _ME_DEMUXPARA_ p{};
  p.nOutputMode = output_mode_;
  p.enSysFormat = media_.enSysFormat;
  p.enVideoCodec = media_.nVideoNum ? media_.stVideoInfo[0].enCodec : 0;
  p.enAudioCodec = media_.nAudioNum ? media_.stAudioInfo[0].enCodec : 0;
  p.bStreamSource = stream_source_;
  // A pointer into this object, so header_ must be up to date before the demultiplexer is created.
  p.pMediaHeader = header_;
  // The meaning of nFormatWord depends on the format: the error output switch for 4, the chunk
  // size for 13, and 0 for the rest.
  if (media_.enSysFormat == 4) p.nFormatWord = error_output_;
  if (media_.enSysFormat == 13) p.nFormatWord = media_.nChunkSize;
  return p;
}

int CMediaExtractor::ApplyKey() {
  // Having no new key or no demultiplexer yet is not an error. The key stays pending until the
  // demultiplexer accepts it, and GetOnePacket tries again before each input.
  if (!key_pending_ || !demux_ || !demux_->HasDemux()) return MX_OK;
  const int result = demux_->SetDecryptKey(&key_info_);
  if (result == MX_OK) key_pending_ = 0;
  return result;
}

int CMediaExtractor::CreateDemux(const _ME_DEMUXPARA_& parameters) {
  int result = demux_->CreateDemux(&parameters);
  if (result != MX_OK) return result;
  result = ApplyKey();
  if (result != MX_OK) return result;
  // Covers a callback registered before the demultiplexer existed; SetErrorCB handles the opposite
  // order.
  if (error_cb_) demux_->SetErrorInfoCB(error_cb_, error_user_);
  return MX_OK;
}

int CMediaExtractor::SetFileSource(const char* path, _OUTPUT_MODE_ mode) {
  if (!path) return MX_E_PARAMETER;
  // The path and its terminating zero must fit in szFilePath, which makes the memcpy further down
  // stay in bounds.
  if (strlen(path) >= sizeof(_ME_DEMUXPARA_::szFilePath)) return MX_E_PARAMETER;
  stream_source_ = 0;
  if (source_set_) {
    // Setting the file that is already open only changes the output mode; the components and the
    // reading position are kept.
    if (!stream_mode_ && path_ == path && demux_ && demux_->HasDemux()) {
      if (demux_->SetOutputMode(mode) != MX_OK) return MX_E_SUPPORT;
      output_mode_ = mode;
      return MX_OK;
    }
    ReleaseAll();
    source_set_ = 0;
  }
  int result = CreateComponents();
  if (result != MX_OK) return result;
  _MEDIA_INFO_ fresh{};
  result = inspect_->FileInspect(path, &fresh);
  if (result == MX_OK) {
    // Must come before MediaDetected, which replaces the declared description with the one found
    // in the file.
    if (media_valid_) CompareMediaInfo(fresh);
    MediaDetected(fresh);
  } else if (!media_valid_) {
    return result;
  }
  inspect_.reset();
  result = source_->SetFileSource(path, media_.enSysFormat);
  if (result != MX_OK) return result;
  output_mode_ = mode;
  _ME_DEMUXPARA_ p = DemuxParameters();
  memcpy(p.szFilePath, path, strlen(path) + 1);
  result = CreateDemux(p);
  if (result != MX_OK) return result;
  path_ = path;
  // Set last, so that after any failure above GetOnePacket answers MX_E_OUTPUT.
  source_set_ = 1;
  stream_mode_ = 0;
  end_requested_ = flush_sent_ = 0;
  previous_length_ = 0;
  return MX_OK;
}

int CMediaExtractor::SetDataSource(CMediaData* buffer, _OUTPUT_MODE_ mode) {
  if (!buffer) return MX_E_PARAMETER;
  stream_source_ = 1;
  // The same buffer again only changes the output mode. If the demultiplexer is still waiting for
  // detection, it picks up output_mode_ when it is created.
  if (source_set_ && stream_mode_ && buffer == data_) {
    output_mode_ = mode;
    if (demux_ && demux_->HasDemux()) demux_->SetOutputMode(mode);
    return MX_OK;
  }
  if (source_set_) {
    ReleaseAll();
    source_set_ = 0;
  }
  int result = CreateComponents();
  if (result != MX_OK) return result;
  output_mode_ = mode;
  // The inspector is kept on this path, because CheckStreamMediaInfo or CheckSDPPacket needs it
  // once data arrive.
  if (!media_valid_ || sdp_pending_) {
    // The demultiplexer is made once the data tell what they are.
    result = source_->SetDataSource(buffer, 0);
    if (result != MX_OK) return result;
  } else {
    inspect_.reset();
    result = source_->SetDataSource(buffer, media_.enSysFormat);
    if (result != MX_OK) return result;
    _ME_DEMUXPARA_ p = DemuxParameters();
    const _ME_VIDEO_INFO_& v = media_.stVideoInfo[0];
    if (media_.nVideoNum && (v.nFlags & (1u << 3))) {
      p.nFlags |= 1u << 3;
      // The SSRC lists passed on hold at most 8 entries per kind, so larger track counts are cut
      // to 8.
      p.nVideoSSRCNum = std::min<uint32_t>(media_.nVideoNum, 8);
      p.nAudioSSRCNum = std::min<uint32_t>(media_.nAudioNum, 8);
      for (uint32_t i = 0; i < p.nVideoSSRCNum; ++i) p.nVideoSSRC[i] = media_.stVideoInfo[i].nSSRC;
      for (uint32_t i = 0; i < p.nAudioSSRCNum; ++i) p.nAudioSSRC[i] = media_.stAudioInfo[i].nSSRC;
    }
    result = CreateDemux(p);
    if (result != MX_OK) return result;
  }
  data_ = buffer;
  source_set_ = 1;
  stream_mode_ = 1;
  end_requested_ = flush_sent_ = 0;
  previous_length_ = 0;
  return MX_OK;
}

int CMediaExtractor::SetListener(CExtractorListener* listener) {
  if (!listener) return MX_E_PARAMETER;
  listener_ = listener;
  // A listener registered after detection would otherwise miss the description, so it is told at
  // once.
  if (media_valid_) listener_->OnMediaDetect(&media_);
  return MX_OK;
}

int CMediaExtractor::GetTrackCount(uint32_t* video, uint32_t* audio) {
  if (!video || !audio || !source_set_) return MX_E_PARAMETER;
  // A stream source may be set while its media are still unknown; the counts exist only after
  // GetOnePacket has detected them.
  if (!media_valid_) return MX_E_OUTPUT;
  if (media_.nVideoNum + media_.nAudioNum + media_.nPrivtNum > kMaxTracks) return MX_E_SUPPORT;
  *video = media_.nVideoNum;
  *audio = media_.nAudioNum;
  return MX_OK;
}

int CMediaExtractor::SelectTrack(uint32_t stream_id, uint32_t track_id, bool select) {
  if (!media_valid_ || !source_set_) return MX_E_OUTPUT;
  const uint32_t nv = std::min<uint32_t>(media_.nVideoNum, 8);
  const uint32_t na = std::min<uint32_t>(media_.nAudioNum, 8);
  const uint32_t np = std::min<uint32_t>(media_.nPrivtNum, 8);
  bool found = false;
  // Walks the video, audio and private tracks as one list. With one video and two audio tracks, i
  // = 0 is the video, 1 and 2 are audio 0 and 1, and 3 is the first private track.
  for (uint32_t i = 0; i < nv + na + np && !found; ++i) {
    uint32_t track, stream;
    if (i < nv) {
      track = media_.stVideoInfo[i].nTrackID, stream = media_.stVideoInfo[i].nStreamID;
    } else if (i < nv + na) {
      track = media_.stAudioInfo[i - nv].nTrackID, stream = media_.stAudioInfo[i - nv].nStreamID;
    } else {
      track = media_.stPrivtInfo[i - nv - na].nTrackID;
      stream = media_.stPrivtInfo[i - nv - na].nStreamID;
    }
    // A nonzero track_id decides alone; with 0 the stream id is matched instead. Either way
    // track_id becomes the id of the track found, so selected_ holds track ids only.
    if (track_id != 0 ? track == track_id : stream == stream_id) {
      found = true;
      track_id = track;
    }
  }
  if (!found) return MX_E_PARAMETER;
  uint32_t* end = selected_ + selected_count_;
  uint32_t* at = std::find(selected_, end, track_id);
  if (select) {
    // Selecting a track twice adds nothing, and the bound keeps the list inside its array.
    if (at == end && selected_count_ < kMaxTracks) selected_[selected_count_++] = track_id;
  } else if (at != end) {
    // Closes the gap and keeps the order: removing 5 from 3, 5, 9 leaves 3, 9.
    std::copy(at + 1, end, at);
    --selected_count_;
  }
  return MX_OK;
}

// Runs on the first data of a stream that no head described, and creates the demultiplexer once
// the format is recognised.
int CMediaExtractor::CheckStreamMediaInfo(const unsigned char* data, uint32_t length) {
  if (!inspect_ || !stream_mode_ || !demux_) return MX_E_OUTPUT;
  _MEDIA_INFO_ info{};
  if (inspect_->StreamInspect(data, length, &info) != MX_OK) {
    // Nothing is consumed, so the same bytes can be inspected again together with those that
    // follow.
    source_->SetUsedDataLen(0, 1);
    return MX_E_NEEDMORE;
  }
  MediaDetected(info);
  // The header must be rebuilt before DemuxParameters hands out its address.
  RebuildHeader();
  int result = CreateDemux(DemuxParameters());
  if (result != MX_OK) return result;
  if (media_.enSysFormat == 1) {
    // The legacy demultiplexer learns the stream from a header first.
    unsigned char header[40];
    WriteHeader(header, 0x0102, media_);
    uint32_t used = 0;
    demux_->InputData(0, header, sizeof(header), &used);
  }
  return MX_OK;
}

// Looks for an SDP in length-prefixed units: a 4-byte length in host byte order, then the body,
// with the text starting 12 bytes into it. A unit of 60 at offset 0 has its text at 16, and the
// next unit starts at 64.
int CMediaExtractor::CheckSDPPacket(const unsigned char* data, uint32_t length) {
  if (!data) return MX_E_PARAMETER;
  if (length < 16) return MX_E_NEEDMORE;
  if (!inspect_) return MX_E_OUTPUT;
  uint32_t at = 0;
  while (length - at >= 4) {
    uint32_t unit;
    memcpy(&unit, data + at, 4);
    // The last unit is still incomplete. The caller consumes nothing, so the walk starts from the
    // beginning when more data have come.
    if (unit > length - at - 4) break;
    const uint32_t text = at + 16;
    at += 4 + unit;
    // A body shorter than 12 bytes has no room for text, and one of exactly 12 at the end of the
    // data has its text offset at the end.
    if (unit < 12 || text >= length) continue;
    _MEDIA_INFO_ info{};
    if (inspect_->SDPInspect(reinterpret_cast<const char*>(data + text), length - text, &info) !=
            MX_OK ||
        info.nVideoNum == 0) {
      continue;
    }
    // Only the track counts and SSRCs come from the SDP; the format and codecs stay as the head
    // gave them.
    media_.nVideoNum = info.nVideoNum;
    media_.nAudioNum = info.nAudioNum;
    media_.nPrivtNum = info.nPrivtNum;
    for (uint32_t i = 0; i < info.nVideoNum; ++i) {
      media_.stVideoInfo[i].nSSRC = info.stVideoInfo[i].nSSRC;
    }
    for (uint32_t i = 0; i < info.nAudioNum; ++i) {
      media_.stAudioInfo[i].nSSRC = info.stAudioInfo[i].nSSRC;
    }
    sdp_pending_ = 0;
    inspect_.reset();
    _ME_DEMUXPARA_ p = DemuxParameters();
    p.nFlags |= 1u << 3;
    p.nVideoSSRCNum = info.nVideoNum;
    p.nAudioSSRCNum = info.nAudioNum;
    for (uint32_t i = 0; i < info.nVideoNum; ++i) p.nVideoSSRC[i] = info.stVideoInfo[i].nSSRC;
    for (uint32_t i = 0; i < info.nAudioNum; ++i) p.nAudioSSRC[i] = info.stAudioInfo[i].nSSRC;
    // The SDP bytes are not consumed here: GetOnePacket passes the same buffer to the new
    // demultiplexer in the same round.
    return CreateDemux(p);
  }
  return MX_E_NEEDMORE;
}

// Early returns hand the source back what the last round used.
int CMediaExtractor::Finish(int result, uint32_t used) {
  const int released = source_->SetUsedDataLen(used, 1);
  // An earlier error takes precedence; a failure to release the data is reported only when there
  // was none.
  if (released != MX_OK && result == MX_OK) return released;
  return result;
}

// Pulls data from the source and feeds the demultiplexer until a frame is complete, then fetches
// it. At the end of input it flushes the demultiplexer, possibly over several calls, before
// reporting the end.
int CMediaExtractor::GetOnePacket(_PACKET_INFO_* packet) {
  if (!packet) return MX_E_PARAMETER;
  if (!source_ || !demux_ || !source_set_) return MX_E_OUTPUT;
  // The packet is also an input: a null pData with this special length is a stream caller's way of
  // saying that no more data will come.
  if (stream_mode_ && !packet->pData && packet->nDataLen == kMeFlushLength) {
    end_requested_ = 1;
    packet->nEndRequest = 1;
  }
  // Each round either hands a frame out, consumes bytes or ends the call; the
  // bound only guards against a demultiplexer that does neither.
  for (uint32_t round = 0; round < (1u << 24); ++round) {
    unsigned char* data = nullptr;
    uint32_t length = previous_length_;
    int result = source_->GetSourceData(&data, &length);
    bool flush = false;
    if (result == MX_OK) {
      // New data cancel the end: a stream caller has to request it again, and the demultiplexer
      // may be flushed again later.
      end_requested_ = flush_sent_ = 0;
      packet->nEndRequest = 0;
      if (!media_valid_) {
        result = CheckStreamMediaInfo(data, length);
        // On MX_E_NEEDMORE the check has already handed the data back to the source, so only other
        // failures go through Finish.
        if (result != MX_OK) return result == MX_E_NEEDMORE ? result : Finish(result, 0);
      }
    } else {
      // A file ends when its source has no data. A stream that needs more is merely waiting unless
      // the caller has requested the end.
      const bool at_end = (!stream_mode_ && result == MX_E_NODATA) ||
                          (stream_mode_ && result == MX_E_NEEDMORE && end_requested_);
      // A flush makes sense only with known media and a reported length of 0; otherwise the length
      // is remembered and the source's result returned.
      if (!media_valid_ || length != 0) {
        previous_length_ = length;
        return stream_mode_ ? Finish(result, 0) : result;
      }
      if (!at_end) {
        if (stream_mode_) Finish(0, 0);
        return result;
      }
      // The flush has already been sent and gave no further frame, so this is the real end. Only
      // file sources notify the listener here.
      if (flush_sent_) {
        if (!stream_mode_ && listener_) listener_->OnFileEndDetct();
        if (stream_mode_) Finish(0, 0);
        previous_length_ = 0;
        return result;
      }
      flush_sent_ = 1;
      flush = true;
    }
    previous_length_ = length;
    if (sdp_pending_ && !flush) {
      result = CheckSDPPacket(data, length);
      if (result != MX_OK) return Finish(result, 0);
    }
    result = ApplyKey();
    if (result != MX_OK) return Finish(result, 0);
    uint32_t used = 0;
    result = flush ? demux_->InputData(0, nullptr, kMeFlushLength, &used)
                   : demux_->InputData(0, data, length, &used);
    bool complete = result == MX_OK;
    // An error during a flush is not returned: it counts as no frame, and the next round finds
    // flush_sent_ set and ends the call.
    if (result != MX_OK && result != MX_E_NEEDMORE && !flush) {
      if (result == MX_E_DEMUX_NODATA) demux_->OutputData(packet);
      previous_length_ = 0;
      return Finish(result, used);
    }
    // A flush that released a frame may hold another behind it.
    if (flush && complete) flush_sent_ = 0;
    // The input is handed back before the frame is fetched. Without a complete frame the loop goes
    // round again for more data.
    result = source_->SetUsedDataLen(used, complete ? 0 : 1);
    if (result != MX_OK) return result;
    if (!complete) continue;
    // A frame that the start of the next one completed leaves those bytes
    // to be presented again: the next call must not take the unchanged
    // buffer for "nothing new" (the frames after it were lost when no more
    // input came, as at the end of a stream).
    previous_length_ = 0;
    result = demux_->OutputData(packet);
    if (result == MX_E_NODATA && IsFileFormat(media_.enSysFormat) && listener_) {
      listener_->OnFileEndDetct();
    }
    return result;
  }
  // Reached only when all 16,777,216 rounds have passed without a result.
  return MX_E_FAIL;
}

// Empties the demultiplexer first and the source second, so the bytes come out in stream order.
// With room for 1000, 300 in the demultiplexer and 900 in the source, 700 are taken from the
// source and 200 stay there.
int CMediaExtractor::GetRemainData(unsigned char* buffer, uint32_t* length) {
  if (!buffer || !length) return MX_E_PARAMETER;
  if (!source_ || !demux_ || !source_set_) return MX_E_OUTPUT;
  const uint32_t room = *length;
  uint32_t copied = room;
  int result = demux_->GetRemainData(buffer, &copied);
  // This result is passed on with *length untouched; any other failure just means that nothing
  // came from the demultiplexer.
  if (result == MX_E_SUPPORT) return result;
  if (result != MX_OK) copied = 0;
  while (copied < room) {
    unsigned char* data = nullptr;
    uint32_t available = 0;
    result = source_->GetSourceData(&data, &available);
    if (!data || available == 0) {
      // The source is drained, so the next end of input may flush the demultiplexer again.
      flush_sent_ = 0;
      source_->SetUsedDataLen(0, 1);
      break;
    }
    const uint32_t n = std::min(available, room - copied);
    memcpy(buffer + copied, data, n);
    copied += n;
    // Releases just the bytes copied, so whatever did not fit remains available to later calls.
    source_->SetUsedDataLen(n, 1);
  }
  *length = copied;
  return MX_OK;
}

// Discards buffered data in the demultiplexer and then in the source, but keeps both components
// and the media description, so reading can go on.
int CMediaExtractor::ClearBuff() {
  if (!source_ || !demux_ || !source_set_) return MX_E_OUTPUT;
  demux_->ClearBuff();
  // The bound stops the loop if a source keeps delivering data.
  for (int guard = 0; guard < 1024; ++guard) {
    unsigned char* data = nullptr;
    uint32_t available = 0;
    const int result = source_->GetSourceData(&data, &available);
    if (result != MX_OK || !data || available == 0) {
      source_->SetUsedDataLen(0, 1);
      break;
    }
    source_->SetUsedDataLen(available, 1);
  }
  previous_length_ = 0;
  return MX_OK;
}

int CMediaExtractor::SetDecryptKey(const _SECRET_KEY_* key) {
  if (!key || !key->pKey) return MX_E_PARAMETER;
  // The key store holds 128 bits; a longer key would not fit.
  if (key->nKeyBits == 0 || key->nKeyBits > 128) return MX_E_PARAMETER;
  memset(key_, 0, sizeof(key_));
  // Bits are rounded up to whole bytes: 128 bits copy 16 bytes, 100 bits copy 13. Clearing first
  // leaves no bytes of a previous longer key behind.
  memcpy(key_, key->pKey, (key->nKeyBits + 7) / 8);
  key_info_ = *key;
  // Redirects the copied structure to key_, so the caller may free its key after the call.
  key_info_.pKey = key_;
  // The key is not applied here; if the demultiplexer rejects it, the error comes from a later
  // source setter or GetOnePacket call.
  key_pending_ = 1;
  return MX_OK;
}

int CMediaExtractor::SetErrorCB(ME_ERROR_CB callback, void* user) {
  if (!demux_ && media_valid_) return MX_E_OUTPUT;
  // Stored even without a demultiplexer, because CreateDemux registers it later and
  // CompareMediaInfo calls it directly.
  error_cb_ = callback;
  error_user_ = user;
  if (demux_ && demux_->HasDemux()) return demux_->SetErrorInfoCB(callback, user);
  return MX_OK;
}

}  // namespace VudevU

using VudevU::CMediaExtractor;

namespace {
CMediaExtractor* Extractor(void* handle) { return static_cast<CMediaExtractor*>(handle); }
}  // namespace

extern "C" {

// The head is optional; without one the media are detected from the source. If the head is given
// but cannot be analysed, the result is null, just as when memory runs out.
void* MediaExtractor_New(VudevU::_HEAD_INFO_* head) {
  auto* extractor = new (std::nothrow) CMediaExtractor();
  if (!extractor) return nullptr;
  if (head && extractor->AnalyzeHeadInfo(head) != VudevU::MX_OK) {
    delete extractor;
    return nullptr;
  }
  return extractor;
}

// A null handle is harmless here, as deleting a null pointer does nothing.
int MediaExtractor_Delete(void* handle) {
  delete Extractor(handle);
  return 0;
}

// Like the other calls that forward to the extractor, it answers a null handle with MX_E_PARAMETER
// and otherwise passes the method's result through unchanged.
int MediaExtractor_SetFileSource(void* handle, const char* path, VudevU::_OUTPUT_MODE_ mode) {
  return handle ? Extractor(handle)->SetFileSource(path, mode) : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_SetDataSource(void* handle, VudevU::CMediaData* buffer,
                                 VudevU::_OUTPUT_MODE_ mode) {
  return handle ? Extractor(handle)->SetDataSource(buffer, mode) : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_SetListener(void* handle, VudevU::CExtractorListener* listener) {
  return handle ? Extractor(handle)->SetListener(listener) : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_GetTrackCount(void* handle, uint32_t* video, uint32_t* audio) {
  return handle ? Extractor(handle)->GetTrackCount(video, audio) : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_SelectTrack(void* handle, uint32_t stream_id, uint32_t track_id) {
  return handle ? Extractor(handle)->SelectTrack(stream_id, track_id, true)
                : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_UnselectTrack(void* handle, uint32_t stream_id, uint32_t track_id) {
  return handle ? Extractor(handle)->SelectTrack(stream_id, track_id, false)
                : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_GetOnePacket(void* handle, VudevU::_PACKET_INFO_* packet) {
  return handle ? Extractor(handle)->GetOnePacket(packet) : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_GetRemainData(void* handle, unsigned char* buffer, uint32_t* length) {
  return handle ? Extractor(handle)->GetRemainData(buffer, length) : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_ClearBuff(void* handle) {
  return handle ? Extractor(handle)->ClearBuff() : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_SetDecryptKey(void* handle, VudevU::_SECRET_KEY_* key) {
  return handle ? Extractor(handle)->SetDecryptKey(key) : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_SetErrorOutput(void* handle) {
  return handle ? Extractor(handle)->SetErrorOutput() : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_SetErrorCB(void* handle, VudevU::ME_ERROR_CB callback, void* user) {
  return handle ? Extractor(handle)->SetErrorCB(callback, user) : VudevU::MX_E_PARAMETER;
}

int MediaExtractor_GetVersion(void) { return 0; }

}  // extern "C"
