// The four entry points: the probe orders for memory blocks and files, and
// the extended record filled from the summary one.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "avi_inspect.h"
#include "inspect_util.h"
#include "media_inspect.h"
#include "mpeg2_inspect.h"
#include "rtp_inspect.h"
#include "vek_inspect.h"

using namespace qv::inspect;

namespace {

// Copies what both records share after a successful inspection.
void CopyAudio(const MULTIMEDIA_INFO& info, AUDIO_INFO_V10* audio) {
  audio->codec = info.audio_codec;
  audio->channels = info.audio_channels;
  audio->bits_per_sample = info.bits_per_sample;
  audio->sample_rate = info.sample_rate;
  audio->bit_rate = info.bit_rate;
}

// The file probes in their order. The legacy, MPEG-2 and AVI probes and the
// first pass of the DHAV walk all start by reading the buffer's worth (or the
// first MiB) from the start of the file: that is read once.
int InspectOpenFile(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                    MULTIMEDIA_INFO_V10* ext) {
  if (ZQ_Seek(file, 0, ZQ_SEEK_BEGIN) < 0) return 1;
  const uint32_t got = static_cast<uint32_t>(ZQ_ReadFile(file, size, buffer));
  // These three probes work on the first fill alone and need a buffer of this minimum size; a
  // smaller one goes straight to the DHAV walk.
  if (size >= INSPECT_FILE_BUFFER_MIN) {
    if (ProbeVekHead(buffer, got, info, ext) == 0) {
      if (ext != nullptr) ext->origin_mark = INSPECT_ORIGIN_OWN;
      return 0;
    }
    if (ProbeMpeg2Head(buffer, got, info, ext) == 0) return 0;
    if (ProbeAviHead(buffer, got, info, ext) == 0) return 0;
  }
  // Must run before the seeks below: it continues from the first fill and from the file position
  // right behind it.
  if (WalkDhavFile(file, info, buffer, size, got) == 0) return 0;
  using FileProbe = int (*)(void*, MULTIMEDIA_INFO*, uint8_t*, uint32_t, MULTIMEDIA_INFO_V10*);
  for (FileProbe probe : {ParseFileAsAsfSystem, ParseFileAsMPEG4}) {
    // The remaining probes read the file themselves and overwrite the buffer, so each one starts
    // from a rewound file.
    if (ZQ_Seek(file, 0, ZQ_SEEK_BEGIN) < 0) return 1;
    if (probe(file, info, buffer, size, ext) == 0) return 0;
  }
  if (ZQ_Seek(file, 0, ZQ_SEEK_BEGIN) < 0) return 1;
  // The JPEG probe reports only through ext and rejects a null one, so File_Inspect cannot
  // recognise a JPEG. With a non-null ext it first clears the record, dropping whatever earlier
  // probes left there.
  if (ParseFileAsJpeg(file, ext, buffer, size) == 0) return 0;
  if (ZQ_Seek(file, 0, ZQ_SEEK_BEGIN) < 0) return 1;
  return ParseFileMp3(file, ext, buffer, size) == 0 ? 0 : 1;
}

}  // namespace

extern "C" {

int Stream_Inspect_base(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                        MULTIMEDIA_INFO_V10* ext) {
  if (data == nullptr || size == 0 || info == nullptr) return kParam;
  // Cleared once, not between probes: a probe that fails after writing would leave its values to
  // the next.
  memset(info, 0, sizeof(*info));
  if (ParseStreamAsVEKSystem(data, size, info, ext) == 0) return 0;
  // The MP4 probe gets no extended record, so an MP4 result reaches ext only through the summary,
  // in Stream_Inspect_v10.
  if (ParseStreamAsMP4System(data, size, info, nullptr) == 0) return 0;
  if (ParseStreamAsMPEG2System(data, size, info, ext) == 0) return 0;
  if (ParseStreamAsAVISystem(data, size, info, ext) == 0) return 0;
  if (ParseStreamAsDHAVSystem(data, size, info, ext) == 0) return 0;
  SRTPHdrSaved table;
  // The table starts empty for each call, so no RTP state carries over from one block to the next.
  memset(&table, 0, sizeof(table));
  return ParseStreamAsRTPSystem(data, size, info, &table) == 0 ? 0 : 1;
}

int Stream_Inspect(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info) {
  return Stream_Inspect_base(data, size, info, nullptr);
}

int Stream_Inspect_v10(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO_V10* ext) {
  if (ext == nullptr) return 1;
  memset(ext, 0, sizeof(*ext));
  MULTIMEDIA_INFO info;
  // info needs no initial value: the base call clears it once the parameters pass, and it is not
  // read after a failure.
  const int result = Stream_Inspect_base(data, size, &info, ext);
  if (result != 0) return result;
  ext->reserved0 = info.reserved0;
  ext->reserved1 = info.reserved1;
  ext->system_format = info.system_format;
  // Both counts become 1 even when a codec is 0, so callers must look at the codec to know whether
  // a stream exists.
  ext->video_stream_count = 1;
  ext->audio_stream_count = 1;
  ext->private_stream_count = 0;
  ext->video[0].codec = info.video_codec;
  // Drops the duration and frame count the AVI probe may have set; its width, height and frame
  // rate stay.
  ext->video[0].duration = 0;
  ext->video[0].frame_count = 0;
  ext->video[0].reserved = 0;
  CopyAudio(info, &ext->audio[0]);
  ext->audio[0].duration = 0;
  ext->audio[0].reserved = 0;
  return 0;
}

int File_Inspect_base(const char* path, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                      MULTIMEDIA_INFO_V10* ext) {
  if (path == nullptr || info == nullptr || buffer == nullptr || size == 0) return kParam;
  // Both records are cleared before the file is opened, so a failed open leaves them zeroed.
  memset(info, 0, sizeof(*info));
  if (ext != nullptr) memset(ext, 0, sizeof(*ext));
  void* file = ZQ_OpenFile(path, ZQ_IO_READ);
  if (file == nullptr) return kShort;
  const int result = InspectOpenFile(file, info, buffer, size, ext);
  // InspectOpenFile has many exits, so the handle is closed here, once for all of them.
  ZQ_CloseFile(file);
  return result;
}

int File_Inspect(const char* path, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size) {
  return File_Inspect_base(path, info, buffer, size, nullptr);
}

int File_Inspect_v10(const char* path, MULTIMEDIA_INFO_V10* ext, uint8_t* buffer, uint32_t size) {
  MULTIMEDIA_INFO info;
  if (ext == nullptr) return File_Inspect_base(path, &info, buffer, size, nullptr);
  // The base call clears ext only after its parameter checks; these lines keep the counts and
  // marks at 0 when those checks fail.
  ext->reserved0 = 0;
  ext->reserved1 = 0;
  ext->system_format = 0;
  ext->origin_mark = 0;
  ext->video_stream_count = 0;
  ext->audio_stream_count = 0;
  ext->private_stream_count = 0;
  const int result = File_Inspect_base(path, &info, buffer, size, ext);
  if (result != 0) return result;
  ext->reserved0 = info.reserved0;
  ext->reserved1 = info.reserved1;
  const uint16_t format = info.system_format;
  // Format 0 is what a JPEG leaves in info, since that probe fills ext directly; copying the
  // summary would then overwrite its result. For the other formats the duration and frame count in
  // ext are kept, unlike in Stream_Inspect_v10.
  if (format != 0 && format != INSPECT_SYSTEM_JPEG && format != INSPECT_SYSTEM_MP3) {
    ext->system_format = format;
    ext->video_stream_count = 1;
    ext->audio_stream_count = 1;
    ext->video[0].codec = info.video_codec;
    CopyAudio(info, &ext->audio[0]);
    ext->audio[0].reserved = 0;
  }
  return 0;
}

// The result is the FILE pointer from fopen, or null on failure; the caller owns it and closes it
// with fclose.
void* Inspect_fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return fopen(path, mode);
}

}  // extern "C"
