// MP4 inspection helpers: box readers over the file services and byte
// searches over memory blocks.
#ifndef QV_DEMUX_INSPECT_SRC_MP4_INSPECT_H_
#define QV_DEMUX_INSPECT_SRC_MP4_INSPECT_H_

#include <stdint.h>

#include "media_inspect.h"

namespace qv::inspect {

// Readers of the children of a box whose 8-byte header was just read: 0, or
// 0x80000002 for a short read or an impossible size.
int ParseMOOVBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext);
int ParseTRAKBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext);
int ParseMDIABox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext);
int ParseMINFBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext);
int ParseSTBLBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext);
// Leaves: mdhd and stsz leave the position at the start of the body; stsd
// consumes its box (0x80000004 when it holds other than one entry).
int ParseMDHDBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext);
int ParseSTSZBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext);
int ParseSTSDBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext);

// Offsets of box type codes in a block, or -1. The stsd search only takes
// positions from which 20 bytes remain.
int64_t SearchFtypBox(const uint8_t* data, uint32_t size);
int64_t SearchMoovBox(const uint8_t* data, uint32_t size);
int64_t SearchMdatBox(const uint8_t* data, uint32_t size);
int64_t SearchMDHDBox(const uint8_t* data, uint32_t size);
int64_t SearchSTSDBox(const uint8_t* data, uint32_t size);

}  // namespace qv::inspect

#endif  // QV_DEMUX_INSPECT_SRC_MP4_INSPECT_H_
