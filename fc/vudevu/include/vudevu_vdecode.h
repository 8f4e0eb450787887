// The video decode front: compressed video packets of the extractor in,
// planar 4:2:0 pictures out through a listener, from inside the decode call.
// The decoder is made on the first key frame: the software decode manager
// (SWD_*), or the platform-decoder slot, which refuses every frame here.
//
//   void* d = MediaVDecode_New();
//   _VDECODE_CONFIGPARA_ config{};  config.listener = &my_listener;
//   MediaVDecode_SetConfig(d, &config);
//   per packet: MediaVDecode_DecodeFrame(d, &packet, &out);   // pictures to the listener
//   an empty packet (nDataLen 0) drains what the decoder still holds;
//   MediaVDecode_Delete(d);
//
// Pictures are data type 3 (planes Y, V, U), valid until the next call (the
// decoder's own picture, or a cut one in its output buffer): a listener
// copies what it keeps before it returns.
#ifndef QV_FC_VUDEVU_VDECODE_H_
#define QV_FC_VUDEVU_VDECODE_H_

#include <stdint.h>

#include "vudevu_extractor.h"

namespace VudevU {

enum _DECODED_DATA_TYPE_ : uint32_t {
  DD_NONE = 0,
  DD_YV12 = 3,  // planar 4:2:0, planes Y, V, U
  DD_I420 = 4,  // planar 4:2:0, planes Y, U, V
  DD_RGB32 = 7,
  DD_RGB24 = 8,
  DD_PCM16 = 101,
  DD_PCM32 = 102,
  DD_PCMFLOAT = 103,
  DD_NOSTARTCODE = 0x1006,
};

struct _DECODEDDATA_INFO_ {
  uint32_t nDataType;
  unsigned char* pData;
  uint32_t nDataLen;
  uint32_t nWidth;   // pictures: width; PCM: channel count
  uint32_t nHeight;  // pictures: height; PCM: sample rate
  int32_t nPictureWord;
  uint32_t nTimeStamp;
  uint32_t nFrameNum;
};

struct _VDECODE_OUTPUT_INFO_ {
  uint32_t nCount;
  _DECODEDDATA_INFO_ stData[3];
  uint64_t nManagerWord1;
  uint32_t nManagerWord2;
};

class CVDecodeListener;

struct _VDECODE_CONFIGPARA_ {
  uint32_t nThreadNum;  // 0 automatic, 1..8; 2 or more need a listener
  uint32_t nCoreBind;
  uint32_t nErrorConceal;  // 0..4
  uint32_t nCropOutput;    // pictures cut to their display size
  uint32_t nDecoderKind;   // 1 the platform slot, else software
  uint32_t reserved;
  CVDecodeListener* pListener;
};

class CVDecodeListener {
 public:
  virtual ~CVDecodeListener() = default;
  virtual void OnDecErrorDetect(int code) = 0;
  virtual void OnDecEndDetct() = 0;
  // `packet` is the packet being decoded, or null while draining.
  virtual void OnDecodedDataOutput(_VDECODE_OUTPUT_INFO_* output, _PACKET_INFO_* packet) = 0;
};

class IMVDecode {
 public:
  virtual ~IMVDecode() = default;
  virtual int SetConfig(_VDECODE_CONFIGPARA_* config) = 0;
  virtual int DecodeFrame(_PACKET_INFO_* packet, _VDECODE_OUTPUT_INFO_* output) = 0;
  virtual int ResetModule() = 0;
  virtual int SetDecodeERC(unsigned level) = 0;
};

static_assert(sizeof(_DECODEDDATA_INFO_) == 40);
static_assert(sizeof(_VDECODE_CONFIGPARA_) == 32);

}  // namespace VudevU

extern "C" {

void* MediaVDecode_New();
int MediaVDecode_Delete(void* handle);
int MediaVDecode_SetConfig(void* handle, VudevU::_VDECODE_CONFIGPARA_* config);
int MediaVDecode_DecodeFrame(void* handle, VudevU::_PACKET_INFO_* packet,
                             VudevU::_VDECODE_OUTPUT_INFO_* output);
int MediaVDecode_ResetModule(void* handle);
int MediaVDecode_SetDecodeERC(void* handle, unsigned level);
int MediaVDecode_GetCodecInfo(void* handle, void* info);
int MediaVDecode_GetVersion(void* handle);

}  // extern "C"

#endif  // QV_FC_VUDEVU_VDECODE_H_
