// Helpers of the ASF, JPEG and MP3 file probes.
#ifndef QV_DEMUX_INSPECT_SRC_FILE_PROBES_H_
#define QV_DEMUX_INSPECT_SRC_FILE_PROBES_H_

#include <stdint.h>

#include "media_inspect.h"

namespace qv::inspect {

struct tag_ASF_GUID {
  uint8_t bytes[16];
};

bool CompareGUID(const tag_ASF_GUID* a, const uint8_t* b);
uint32_t FormatTagToCodecType(uint32_t format_tag);
// Walks the ASF header object: 0, 1 for a header object too small to hold
// anything, 0x80000002 when it is not ASF or a read comes back short.
int ParseASFHeaderObj(void* file, MULTIMEDIA_INFO_V10* ext);

// The length of the MPEG-1 audio frame whose 4-byte header is given (0 for
// free format or a bad index); writes the frame's parameters into the first
// audio entry, the bit rate in kbit/s.
uint32_t GetMp3FrameSize(const uint8_t* header, MULTIMEDIA_INFO_V10* ext);
bool IsMp3FrameHeader(const uint8_t* header);
uint32_t Mp3SamplesPerFrame(const uint8_t* header);
// Whole seconds of `frames` frames of `samples` samples at `rate` Hz.
uint32_t GetMp3Duration(uint64_t frames, uint32_t samples, uint32_t rate);

}  // namespace qv::inspect

#endif  // QV_DEMUX_INSPECT_SRC_FILE_PROBES_H_
