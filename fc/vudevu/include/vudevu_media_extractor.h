// The media extractor: a file or the locked input buffer in, one
// demultiplexed compressed frame per call out, with the media information of
// the source's tracks.
//
//   void* me = MediaExtractor_New(nullptr);           // or a head description
//   MediaExtractor_SetFileSource(me, "in.ts", 0);    // or SetDataSource
//   _PACKET_INFO_ packet{};
//   while ((r = MediaExtractor_GetOnePacket(me, &packet)) != -10004) ...
//   MediaExtractor_Delete(me);
//
// In stream mode, -10003 asks for more bytes; a packet record with a null
// pData and nDataLen 0xFFFFFFFF asks for the last frame held (end of stream).
#ifndef QV_FC_VUDEVU_MEDIA_EXTRACTOR_H_
#define QV_FC_VUDEVU_MEDIA_EXTRACTOR_H_

#include <stdint.h>

#include "vudevu_extractor.h"
#include "vudevu_media_data.h"

namespace VudevU {

// How the demultiplexer hands frames out (0 elementary frames; 1 and 3 the
// container's bytes of each frame; 4 keep frames across errors; 5 as 4 with
// the container's description).
typedef uint32_t _OUTPUT_MODE_;

typedef void (*ME_ERROR_CB)(_ME_ERROR_INFOR_* error, void* user);

}  // namespace VudevU

extern "C" {

void* MediaExtractor_New(VudevU::_HEAD_INFO_* head);
int MediaExtractor_Delete(void* handle);
int MediaExtractor_SetFileSource(void* handle, const char* path, VudevU::_OUTPUT_MODE_ mode);
int MediaExtractor_SetDataSource(void* handle, VudevU::CMediaData* buffer,
                                 VudevU::_OUTPUT_MODE_ mode);
int MediaExtractor_SetListener(void* handle, VudevU::CExtractorListener* listener);
int MediaExtractor_GetTrackCount(void* handle, uint32_t* video, uint32_t* audio);
int MediaExtractor_SelectTrack(void* handle, uint32_t stream_id, uint32_t track_id);
int MediaExtractor_UnselectTrack(void* handle, uint32_t stream_id, uint32_t track_id);
int MediaExtractor_GetOnePacket(void* handle, VudevU::_PACKET_INFO_* packet);
int MediaExtractor_GetRemainData(void* handle, unsigned char* buffer, uint32_t* length);
int MediaExtractor_ClearBuff(void* handle);
int MediaExtractor_SetDecryptKey(void* handle, VudevU::_SECRET_KEY_* key);
int MediaExtractor_SetErrorOutput(void* handle);
int MediaExtractor_SetErrorCB(void* handle, VudevU::ME_ERROR_CB callback, void* user);
int MediaExtractor_GetVersion(void);

}  // extern "C"

#endif  // QV_FC_VUDEVU_MEDIA_EXTRACTOR_H_
