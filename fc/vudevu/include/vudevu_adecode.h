// The audio decode front: one compressed audio packet of the extractor in,
// 16-bit PCM out (data type 101) in the decoder's own buffer, at most 8192
// bytes a call. The codec library is picked from the packet's codec code and
// rebuilt when the code changes.
#ifndef QV_FC_VUDEVU_ADECODE_H_
#define QV_FC_VUDEVU_ADECODE_H_

#include <stdint.h>

#include "vudevu_extractor.h"
#include "vudevu_vdecode.h"

extern "C" {

void* MediaADecode_New();
int MediaADecode_Delete(void* decoder);
// Decodes the whole packet (1..4096 bytes).
int MediaADecode_DecodeFrame(void* decoder, VudevU::_PACKET_INFO_* packet,
                             VudevU::_DECODEDDATA_INFO_* output);
// Decodes one frame from the start of the packet's data; `consumed` gets
// the bytes it took.
int MediaADecode_DecodeFrameRaw(void* decoder, VudevU::_PACKET_INFO_* packet,
                                VudevU::_DECODEDDATA_INFO_* output, uint32_t* consumed);
int MediaADecode_GetVersion(void* any);

}  // extern "C"

#endif  // QV_FC_VUDEVU_ADECODE_H_
