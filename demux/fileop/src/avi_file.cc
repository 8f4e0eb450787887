#include "avi_file.h"

#include <string.h>

#include <new>
#include <vector>

#include "media_inspect.h"
#include "video_codec_info.h"

namespace qv::fileop {
namespace {

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

constexpr uint32_t kInspectBytes = 1024 * 1024;

bool IsVideoCode(uint32_t code) {
  return code == 3 || code == 4 || code == 5 || code == 0x100 || code == 0x802;
}

// The probe's codec for an MPEG-2 stream type; 0 for types not probed.
uint32_t ProbeCodec(uint32_t stream_type) {
  switch (stream_type) {
    case 0x10:
      return VIDEO_CODEC_MPEG4;
    case 0x1B:
      return VIDEO_CODEC_H264;
    case 0x24:
    case 0xB2:
      return VIDEO_CODEC_H265;
    case 0x80:
      return VIDEO_CODEC_SVAC;
    case 0xB0:
      return VIDEO_CODEC_LEGACY_H264;
    case 0xB1:
      return VIDEO_CODEC_MJPEG;
    default:
      return 0;
  }
}

}  // namespace

uint32_t GetVideoStreamType(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < 4) return 0;
  if (data[0] == 0xFF && data[1] == 0xD8) return 0xB1;
  if (data[0] == 0 && data[1] == 0 && data[2] == 1) return 0x10;
  if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return 0x1B;
  return 0;
}

CAVISource::~CAVISource() { Close(); }

int CAVISource::OpenFile(const char* path, FILEANA_INFO* info, int64_t file_size) {
  if (path == nullptr || info == nullptr) return kParam;
  if (strlen(path) >= kPathBytes) return kOpen;
  Close();
  path_ = path;
  return CIndexOnlySource::OpenFile(path, info, file_size);
}

int CAVISource::GetFileInfo() {
  if (inspect_buffer_ == nullptr) {
    inspect_buffer_.reset(new (std::nothrow) uint8_t[kInspectBytes]);
    if (inspect_buffer_ == nullptr) return kMemory;
  }
  MULTIMEDIA_INFO_V10 media{};
  if (File_Inspect_v10(path_.c_str(), &media, inspect_buffer_.get(), kInspectBytes) != 0) {
    return kFail;
  }
  FILEANA_INFO& info = record();
  info.analysed = 1;
  info.systemFormat = media.system_format;
  info.videoCount = 1;
  info.audioCount = 1;
  info.width = media.video[0].width;
  info.height = media.video[0].height;
  FILEANA_VIDEO_INFO& v = *info.video[0];
  v.codec = media.video[0].codec;
  v.firstFrame = 0;
  v.lastFrame = media.video[0].frame_count != 0 ? media.video[0].frame_count - 1 : 0;
  v.startTime = 0;
  v.endTime = media.video[0].duration;
  FILEANA_AUDIO_INFO& a = *info.audio[0];
  a.codec = media.audio[0].codec;
  a.channels = media.audio[0].channels;
  a.bitsPerSample = media.audio[0].bits_per_sample;
  a.sampleRate = media.audio[0].sample_rate;
  a.bitRate = media.audio[0].bit_rate;
  return kOk;
}

void CAVISource::GetVideoFramePara(_AVIDEMUX_PARAM_* p) {
  uint32_t stream_type = p->media_type == 5 ? 0xB2 : p->media_type;
  if (stream_type != 0x10 && stream_type != 0x1B && stream_type != 0x80 && stream_type != 0xB0 &&
      stream_type != 0xB1 && stream_type != 0xB2) {
    stream_type = GetVideoStreamType(p->frame_buffer, p->frame_length);
    p->media_type = stream_type;
  }
  const uint32_t codec = ProbeCodec(stream_type);
  if (codec == 0) return;
  raw::VIDEO_CODEC_INFO probe{};
  if (raw::GetVideoCodecInfo(codec, p->frame_buffer, p->frame_length, &probe) != VIDEO_PROBE_OK ||
      probe.frame_type != VIDEO_FRAME_TYPE_I) {
    return;
  }
  FILEANA_KEYFRAME_NODE node{};
  node.frameLength = p->frame_length;
  node.frameNumber = p->video_frame_number;
  node.timeStamp = p->time_stamp;
  AddEntry(node, MEDIA_SYSTEM_TIME{});
}

// One pass over the file with a parser of its own, up to the end of its
// entries or the first it cannot read (then reported as damage).
void CAVISource::IndexPass(void*) {
  _AVIDEMUX_PARAM_ p{};
  memcpy(p.file_path, path_.c_str(), path_.size() + 1);
  if (AVIDEMUX_GetMemSize(&p) != AVIDEMUX_OK) return;
  std::unique_ptr<uint64_t[]> memory(new (std::nothrow) uint64_t[(p.instance_size + 7) / 8]);
  std::unique_ptr<uint8_t[]> frames(new (std::nothrow) uint8_t[p.frame_buffer_size]);
  if (memory == nullptr || frames == nullptr) return;
  p.instance_memory = memory.get();
  p.frame_buffer = frames.get();
  void* parser = nullptr;
  if (AVIDEMUX_Create(&p, &parser) != AVIDEMUX_OK) {
    MarkDamaged();
    return;
  }
  uint32_t previous = 0;
  bool read_any = false;
  while (p.end_flag == 0 && !StopRequested()) {
    if (AVIDEMUX_Process(&p, parser) != AVIDEMUX_OK) {
      // The end of the entries, or damage: the pass stops at the first
      // entry it cannot read, with the key frames before it.
      if (p.end_flag == 0) MarkDamaged();
      break;
    }
    read_any = true;
    if (p.video_frame_number < previous) Revise();
    previous = p.video_frame_number;
    // Only what the parser calls video is probed: audio bytes that happen
    // to open like a start code are not key frames.
    if (IsVideoCode(p.media_type)) GetVideoFramePara(&p);
  }
  // An index without one readable chunk describes none of the file.
  if (!read_any && !StopRequested()) MarkDamaged();
  AVIDEMUX_Detroy(parser);
}

}  // namespace qv::fileop
