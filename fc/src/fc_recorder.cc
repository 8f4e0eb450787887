/*
 * Takes a session through a fixed order: SetSource keeps the checked header, SetTarget needs that
 * header, Start needs the target, and Input and Stop need a running session. A block goes from
 * Input to Demux, which hands each frame it gets to Mux, and Mux calls TakeOutput to move the
 * muxer's finished bytes into the side file. Stop flushes the demuxer along the same path before
 * it writes the index. The steps share write_failed_: one short write to the side file makes later
 * Demux calls and the stop report FC_E_RESOURCE.
 */
#include "fc_recorder.h"

#include <string.h>
#include <unistd.h>

#include "diza_api.h"
#include "imux_api.h"

namespace fc {

namespace {

constexpr uint32_t kMediaHeaderSize = 40;
constexpr uint32_t kRtp = 4;
constexpr uint32_t kMp4 = 5;

uint32_t Le16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t Le32(const uint8_t* p) {
  // The top byte is made unsigned before the shift, because a value from 0x80 up would not fit a
  // signed int.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The length is tested before the bytes are compared, so a shorter block is not read past its end.
// A 40-byte block without the mark counts as an ordinary packet.
bool IsHeader(const uint8_t* data, uint32_t length) {
  return data != nullptr && length == kMediaHeaderSize && memcmp(data, "IMQZ", 4) == 0;
}

bool IsVideoFrame(uint32_t type) { return type == 0x1001 || type == 0x1003 || type == 0x1008; }

}  // namespace

Recorder::~Recorder() {
  if (running_) Stop();
  Release();
}

// Also cleans up after a Start that failed halfway, so each member is tested and then cleared; a
// second call finds nothing to do. The side file is removed, the target file stays.
void Recorder::Release() {
  if (demux_ != nullptr) DIZA_DestoryHandle(demux_);
  if (mux_ != nullptr) IMUX_DestroyHandle(mux_);
  demux_ = mux_ = nullptr;
  if (side_ != nullptr) fclose(side_);
  if (out_ != nullptr) fclose(out_);
  side_ = out_ = nullptr;
  if (!side_path_.empty()) unlink(side_path_.c_str());
  side_path_.clear();
  running_ = false;
}

uint32_t Recorder::SetSource(int protocol, const FC_SESSION_INFO_STRU* info) {
  if (running_) return FC_E_CALLORDER;
  if (info == nullptr || protocol != FC_PROTOCOL_MEDIAHDR ||
      info->enSessionType != FC_SESSION_MEDIAHDR || info->nDataLen != kMediaHeaderSize ||
      !IsHeader(info->pData, info->nDataLen)) {
    return FC_E_PARAMETER;
  }
  const uint8_t* h = info->pData;
  const uint32_t video = Le16(h + 10), audio = Le16(h + 12);
  const bool video_ok = video == 0 || video == DIZA_CODEC_H264;
  const bool audio_ok = audio == 0 || audio == DIZA_CODEC_AAC || audio == DIZA_CODEC_OPUS ||
                        audio == DIZA_CODEC_PCM || audio == DIZA_CODEC_PCM_RTP;
  // A header without video is refused here. Mux would drop all of its audio anyway, as it waits
  // for a key frame.
  if (Le16(h + 8) != kRtp || !video_ok || !audio_ok || video == 0) return FC_E_SUPPORT;
  header_.assign(h, h + kMediaHeaderSize);
  video_codec_ = video;
  audio_codec_ = audio;
  return FC_OK;
}

uint32_t Recorder::SetTarget(const FC_MEDIA_INFO_STRU* info) {
  if (running_ || header_.empty()) return FC_E_CALLORDER;
  if (info == nullptr) return FC_E_PARAMETER;
  if (info->enSysFormat != kMp4 || info->nVideoNum != 1 || info->nAudioNum > 1 ||
      info->nPrivtNum != 0 || info->stVideoInfo[0].enCodec != DIZA_CODEC_H264 ||
      (info->nAudioNum == 1 && info->stAudioInfo[0].enCodec != DIZA_CODEC_AAC)) {
    return FC_E_SUPPORT;
  }
  // The video is copied as it is; an AAC track only comes from AAC (no
  // audio transcoding here).
  keep_audio_ = info->nAudioNum == 1 && audio_codec_ == DIZA_CODEC_AAC;
  target_set_ = true;
  return FC_OK;
}

uint32_t Recorder::Start(const char* source_path, const char* target_path) {
  if (running_ || !target_set_) return FC_E_CALLORDER;
  if (source_path != nullptr) return FC_E_SUPPORT;  // pushed data only
  if (target_path == nullptr || target_path[0] == '\0') return FC_E_PARAMETER;
  path_ = target_path;
  // The dot counts only behind the last slash: "/rec/clip.mp4" gives "/rec/clip.fctmp", while
  // "/rec.d/clip" has no extension and gives "/rec.d/clip.fctmp".
  const size_t dot = path_.find_last_of('.'), slash = path_.find_last_of('/');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  side_path_ = (has_ext ? path_.substr(0, dot) : path_) + ".fctmp";
  out_ = fopen(path_.c_str(), "wb");
  side_ = out_ != nullptr ? fopen(side_path_.c_str(), "wb+") : nullptr;
  if (side_ == nullptr) {
    // With no target open, no side file was opened either. Clearing the path keeps Release from
    // deleting a file this session did not make.
    if (out_ == nullptr) side_path_.clear();
    Release();
    return FC_E_RESOURCE;
  }
  DIZA_PARAM p{};
  p.system_format = kRtp;
  p.video_codec = video_codec_;
  p.audio_codec = audio_codec_;
  p.one_packet_per_block = 1;
  mux_ = IMUX_CreateHandle();
  if (mux_ == nullptr || DIZA_CreateHandle(&p, &demux_) != DIZA_OK) {
    Release();
    return FC_E_RESOURCE;
  }
  running_ = true;
  key_seen_ = write_failed_ = false;
  // Reset here and not in Stop, so the counts can still be read after a session has ended.
  video_frames_ = audio_frames_ = 0;
  // The demuxer learns its streams from the header.
  const uint32_t r = Demux(header_.data(), kMediaHeaderSize);
  if (r != FC_OK) {
    Release();
    return r;
  }
  return FC_OK;
}

uint32_t Recorder::Input(const uint8_t* data, uint32_t length) {
  if (!running_) return FC_E_CALLORDER;
  if (data == nullptr || length == 0) return FC_E_PARAMETER;
  if (IsHeader(data, length)) {
    // The header again is nothing new; another one would need another file.
    return memcmp(data, header_.data(), kMediaHeaderSize) == 0 ? FC_OK : FC_E_SUPPORT;
  }
  return Demux(data, length);
}

uint32_t Recorder::Demux(const uint8_t* data, uint32_t length) {
  _DIZA_INPUT_DATA_ in{data, length, 0};
  uint32_t result = FC_OK;
  // Bounded: every turn consumes bytes or ends the block.
  for (int turns = 0; turns < 4096; ++turns) {
    const int32_t r = DIZA_InputData(demux_, &in);
    if (r == DIZA_OK) {
      _DIZA_FRMAE_INFO frame{};
      if (DIZA_OutputData(demux_, &frame) == DIZA_OK) {
        const uint32_t m = Mux(frame);
        if (m != FC_OK) result = m;
      }
    } else if (r == DIZA_E_NEED_DATA) {
      break;
    } else if (data == nullptr) {
      break;  // flushed
    } else {
      result = FC_E_INPUT;  // a damaged unit: dropped, the stream goes on
      // Nothing was consumed, so another turn would meet the same unit again.
      if (in.remain >= in.length) break;
    }
    // In a flush there are no bytes to advance over; each turn asks for another held frame until
    // the demuxer stops returning DIZA_OK.
    if (data == nullptr) continue;
    if (in.remain == 0 || in.remain > in.length) break;
    // `remain` counts the unread bytes at the block's end: with length 100 and remain 30, the
    // pointer moves on by 70 and 30 bytes are left.
    in.data = in.data + (in.length - in.remain);
    in.length = in.remain;
    in.remain = 0;
  }
  return write_failed_ ? FC_E_RESOURCE : result;
}

uint32_t Recorder::Mux(const _DIZA_FRMAE_INFO& f) {
  MX_INPUT_PARAM p{};
  p.target_type = IMUX_TARGET_MP4_INDEX_FIRST;
  p.video_codec = video_codec_;
  p.audio_codec = keep_audio_ ? audio_codec_ : 0;
  const uint8_t* h = header_.data();
  // The header supplies the audio format, with one channel and 16 bits where it holds 0. An audio
  // frame's own rate and channel count replace these below.
  p.channels = h[14] != 0 ? h[14] : 1;
  p.bits_per_sample = h[15] != 0 ? h[15] : 16;
  p.sample_rate = Le32(h + 16);
  if (f.media_type == video_codec_) {
    if (!IsVideoFrame(f.video.frame_type)) return FC_OK;
    if (!key_seen_ && f.video.frame_type != 0x1001) return FC_OK;  // from a key frame on
    key_seen_ = true;
    p.frame_type = f.video.frame_type;
    p.time_stamp = f.video.time_stamp;
    p.frame_number = f.video.frame_number;
    p.width = f.video.width;
    p.height = f.video.height;
    p.clip_width = p.width;
    p.clip_height = p.height;
    p.frame_rate = f.video.frame_rate > 0 ? f.video.frame_rate : 25.0f;
    // In milliseconds: the fallback of 25 frames a second gives 40.
    p.frame_interval = 1000.0f / p.frame_rate;
  } else if (keep_audio_ && f.media_type == audio_codec_) {
    if (!key_seen_) return FC_OK;  // the tracks start together
    p.frame_type = IMUX_FRAME_AUDIO;
    p.time_stamp = f.audio.time_stamp;
    if (f.audio.sample_rate != 0) p.sample_rate = f.audio.sample_rate;
    if (f.audio.channels != 0) p.channels = static_cast<uint8_t>(f.audio.channels);
    // An AAC frame holds 1024 samples, so 48000 Hz gives about 21.3 ms.
    p.frame_interval = p.sample_rate != 0 ? 1024000.0f / p.sample_rate : 21.0f;
  } else {
    return FC_OK;
  }
  MX_DATA_INFO in{f.data, f.length};
  const uint32_t r = IMUX_InputData(mux_, &p, &in);
  if (r != IMUX_OK) return FC_E_INPUT;
  (p.frame_type == IMUX_FRAME_AUDIO ? audio_frames_ : video_frames_)++;
  return TakeOutput() ? FC_OK : FC_E_RESOURCE;
}

bool Recorder::TakeOutput() {
  for (;;) {
    MX_OUTPUT_PARAM op{};
    MX_DATA_INFO d{};
    if (IMUX_OutputData(mux_, &op, &d) != IMUX_OK || d.length == 0) return !write_failed_;
    // The loop goes on after a failed write, so the muxer is still emptied; the flag stays set
    // until the next Start.
    if (fwrite(d.data, 1, d.length, side_) != d.length) write_failed_ = true;
  }
}

uint32_t Recorder::Stop() {
  if (!running_) return FC_E_CALLORDER;
  // Frames still held in the demuxer must reach the muxer before the stream end is set. The result
  // is not needed, as a failed write is kept in write_failed_.
  Demux(nullptr, DIZA_FLUSH_LENGTH);
  IMUX_SetStreamEnd(mux_);
  TakeOutput();
  uint32_t result = FC_OK;
  MX_DATA_INFO index{};
  if (video_frames_ == 0) {
    result = FC_E_NODATA;
  } else if (IMUX_OutputIndex(mux_, &index) != IMUX_OK ||
             fwrite(index.data, 1, index.length, out_) != index.length) {
    result = FC_E_RESOURCE;
  } else {
    // The media data behind the index.
    std::vector<uint8_t> block(1 << 20);
    // A stream open for both directions needs a flush or a seek between writing and reading.
    fflush(side_);
    rewind(side_);
    for (size_t n; result == FC_OK && (n = fread(block.data(), 1, block.size(), side_)) > 0;) {
      if (fwrite(block.data(), 1, n, out_) != n) result = FC_E_RESOURCE;
    }
    // fread returns 0 at the end and on an error alike; only ferror tells them apart.
    if (ferror(side_)) result = FC_E_RESOURCE;
  }
  if (write_failed_) result = FC_E_RESOURCE;
  // Buffered bytes may reach the disk only at the close, so its result counts too. The pointer is
  // then cleared, or Release would close the file again.
  if (out_ != nullptr && fclose(out_) != 0) result = FC_E_RESOURCE;
  out_ = nullptr;
  Release();
  return result;
}

}  // namespace fc
