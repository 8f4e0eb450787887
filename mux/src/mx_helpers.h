// The stateless helpers the muxers share: validation of the stream
// description, the media header, codec and frame-type translations, the
// split of a frame into NAL units or multi-unit pieces, and the packing of a
// private data frame into a private unit.
#ifndef QV_MUX_SRC_MX_HELPERS_H_
#define QV_MUX_SRC_MX_HELPERS_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "imux_api.h"

#define MX_MEDIA_HEADER_SIZE 40
#define MX_MAX_PIECES 128
// A private unit's rest longer than 65,535 words is cut into chunks.
#define MX_PRIVATE_CHUNK 262140u
#define MX_GROUP_LIMIT (2u * 1024 * 1024)
#define MX_FRAME_LIMIT (32u * 1024 * 1024)

// A frame cut into pieces; a piece of a NAL codec starts at its start code.
typedef struct _MX_FRAME_INFO_ {
  uint32_t count;
  struct {
    uint8_t* data;
    uint32_t length;
    uint32_t first_encrypted;  // the byte after the clear prefix, saved by the encryption
  } pieces[MX_MAX_PIECES];
} MX_FRAME_INFO;

// Per piece of MX_FRAME_INFO: its unit of a multi-unit frame.
typedef struct _MX_MFI_INFO_ {
  uint32_t count;  // units
  struct {
    uint32_t unit_index;
    uint32_t first;
    uint32_t last;
  } pieces[MX_MAX_PIECES];
} MX_MFI_INFO;

// Checks the description against the target's codec lists and bounds, and
// normalises the caller's record (video codec 1 to 0x100 except for target
// 1, an audio codec the target cannot carry to 0).
uint32_t MxCheckCapa(MX_INPUT_PARAM* param);

// Fills a 40-byte header that the caller keeps zeroed.
uint32_t MxBuildMediaHdr(const MX_INPUT_PARAM* param, uint8_t* header);

// MPEG-2 stream type of a codec code; 0 for others.
uint32_t MxConvertStreamType(uint32_t codec);
// Packer frame kind: 3 key, 1 P, 0 B, 4 audio, 5 private; 0xFFFFFFFF for others.
uint32_t MxConvertFrameType(uint32_t frame_type);
// Words of a private unit's info header.
uint32_t MxGetNeedInfoHdrLen(uint32_t private_type);

uint32_t MxIsAVCStartCode(uint32_t stream_type, const uint8_t* buffer, uint32_t length);
// Length of the first NAL unit, or 0x80000001 when there is none at the start.
uint32_t MxSplitterNalu(uint32_t stream_type, const uint8_t* buffer, uint32_t length);
uint32_t MxEncryptSplitterNalu(uint32_t stream_type, const uint8_t* buffer, uint32_t length);

// Appends the pieces of one frame to `info`.
uint32_t MxGetNaluInfo(const MX_INPUT_PARAM* param, uint32_t stream_type, MX_FRAME_INFO* info,
                       uint8_t* data, uint32_t length);
uint32_t MxGetNaluInfoEx(const MX_INPUT_PARAM* param, uint32_t stream_type, MX_FRAME_INFO* info,
                         uint8_t* data, uint32_t length, uint32_t flags);
// Cuts a multi-unit frame (12-byte unit heads) into pieces with their units.
uint32_t MxGetMFIInfo(const MX_INPUT_PARAM* param, uint32_t stream_type, MX_FRAME_INFO* info,
                      MX_MFI_INFO* mfi, uint8_t* data, uint32_t length);

// The pieces of a video frame as the packet muxers take them: a multi-unit
// frame (mfi_count non-zero) by its unit heads, whose unit count must be
// mfi_count (else IMUX_E_DATA), any other frame by MxGetNaluInfo. Clears
// both records first.
uint32_t MxSplitFrame(const MX_INPUT_PARAM* param, uint32_t stream_type, MX_FRAME_INFO* info,
                      MX_MFI_INFO* mfi, uint8_t* data, uint32_t length);

// Turns a private data frame into one private unit in `buffer` (which the
// muxer owns and reuses); with `split`, a unit longer than 65,535 words is
// cut into chunks with heads of their own. Each later chunk's head is
// followed by `chunk_filler` bytes (0 or 8) that a reader drops with the head:
// the first four differ from the unit's bytes 4-7. On success *data and
// *length describe the unit inside `buffer`; on failure they are unchanged.
uint32_t GroupPrivtFrame(const MX_INPUT_PARAM* param, std::vector<uint8_t>* buffer, uint8_t** data,
                         uint32_t* length, bool split, uint32_t chunk_filler = 0);

#endif  // QV_MUX_SRC_MX_HELPERS_H_
