// AVI inspection helpers: the RIFF form and the hdrl list.
#ifndef QV_DEMUX_INSPECT_SRC_AVI_INSPECT_H_
#define QV_DEMUX_INSPECT_SRC_AVI_INSPECT_H_

#include <stdint.h>

#include "media_inspect.h"

namespace qv::inspect {

// What the stream header lists gave.
struct tagAVIMEDIAINFO {
  uint32_t video_codec;
  uint32_t audio_codec;
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;  // bits per second
  float frame_rate;
  uint32_t width;
  uint32_t height;
  uint32_t total_frames;
  uint32_t reserved;
  uint32_t stream_count;
};

// One strl list: the strh chunk and the first 40 bytes of the strf body.
struct tagAVIStrlInfo {
  uint8_t strh[64];
  uint8_t strf[40];
};

// Offset of the first chunk inside the RIFF "AVI " form; 1 without "RIFF",
// -1 below 12 bytes, -2 for another form type.
int ParseAVIHeader(const uint8_t* data, uint32_t size);
// Reads the hdrl list: 0, -1 when the data end inside it, -2 when it is
// malformed or holds a stream other than video or audio.
int ParseInfoChunk(const uint8_t* data, uint32_t size, tagAVIMEDIAINFO* info);
// One strl list: its padded length, or a negative error as above.
int ParseStreamInfoList(const uint8_t* data, uint32_t size, tagAVIMEDIAINFO* info);
// The strf chunk behind a strh chunk (its "strh" code first).
int ParseStrf(const uint8_t* data, uint32_t size, const uint8_t* strh_chunk, tagAVIStrlInfo* strl);
uint32_t GetCodecByFCCHandler(uint32_t code, bool audio);
void GetAudioParam(const tagAVIStrlInfo* strl, tagAVIMEDIAINFO* info);
int TransAVIInfoToMediaInfo(const tagAVIMEDIAINFO* avi, MULTIMEDIA_INFO* info,
                            MULTIMEDIA_INFO_V10* ext);

// The file probe on the first bytes of the file (at most 1 MiB of them).
int ProbeAviHead(const uint8_t* head, uint32_t got, MULTIMEDIA_INFO* info,
                 MULTIMEDIA_INFO_V10* ext);

}  // namespace qv::inspect

#endif  // QV_DEMUX_INSPECT_SRC_AVI_INSPECT_H_
