// The muxer front: packets of the media extractor's kind in, container
// output out, piece by piece, over the mux library.
//
//   void* mm = MediaMuxer_New(&media);                // what the target carries
//   MediaMuxer_SetSpecificParam(mm, &param);          // optional, before packets
//   MediaMuxer_InputOnePacket(mm, &packet);
//   _MUX_OUTPUT_INFO_ out{};
//   while (MediaMuxer_OutputData(mm, &out) == 0) write(out.pData, out.nDataLen);
//   ... a packet with null data and length 0xFFFFFFFF ends the stream,
//   after which the same loop gives the index and the updated header.
//   MediaMuxer_Delete(mm);
#ifndef QV_FC_VUDEVU_MEDIA_MUXER_H_
#define QV_FC_VUDEVU_MEDIA_MUXER_H_

#include <stdint.h>

#include "vudevu_extractor.h"

namespace VudevU {

enum _MUX_OUTPUT_TYPE_ : uint32_t {
  MUX_OUT_HEADER = 1,
  MUX_OUT_VIDEO = 2,
  MUX_OUT_AUDIO = 3,
  MUX_OUT_PRIVATE = 4,
  MUX_OUT_INDEX = 5,        // index first MP4, FLV and the other index formats
  MUX_OUT_PLAIN_INDEX = 6,  // plain MP4 and AVI
  MUX_OUT_RTP_KIND7 = 7,
};

struct _MUX_OUTPUT_INFO_ {
  unsigned char* pData;  // owned by the front until its next call
  uint32_t nDataLen;
  uint32_t reserved[2];
  uint32_t bFirstPiece;
  uint32_t bLastPiece;
  uint32_t nOutputType;
};

// Word 0 packet size (PS, TS, RTP; RTMP chunk size; MP4 pre-index size),
// 1 RTMP whole outputs, 2 MP4 layout (0 plain, 1 index first, 2 fragmented),
// 3 MP4 private stream / RTMP chunk stream id, 4 RTMP, 5 unused.
struct _MUX_SPECIFIC_PARAM_ {
  uint32_t nWord[6];
};

}  // namespace VudevU

extern "C" {

void* MediaMuxer_New(VudevU::_MEDIA_INFO_* media);
int MediaMuxer_Delete(void* handle);
int MediaMuxer_SetSpecificParam(void* handle, VudevU::_MUX_SPECIFIC_PARAM_* param);
int MediaMuxer_SetEncryptKey(void* handle, VudevU::_SECRET_KEY_* key);
int MediaMuxer_InputOnePacket(void* handle, VudevU::_PACKET_INFO_* packet);
int MediaMuxer_OutputData(void* handle, VudevU::_MUX_OUTPUT_INFO_* output);
int MediaMuxer_GetVersion(void);

}  // extern "C"

#endif  // QV_FC_VUDEVU_MEDIA_MUXER_H_
