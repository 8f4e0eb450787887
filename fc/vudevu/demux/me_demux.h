// The demultiplexer interface of the extractor and its creation parameters.
#ifndef QV_FC_VUDEVU_ME_DEMUX_H_
#define QV_FC_VUDEVU_ME_DEMUX_H_

#include <stdint.h>

#include "vudevu_extractor.h"

namespace VudevU {

struct _ME_DEMUXPARA_ {
  uint32_t nOutputMode;
  uint32_t enSysFormat;
  uint32_t enVideoCodec;
  uint32_t enAudioCodec;
  char szFilePath[256];
  uint32_t bStreamSource;
  uint32_t nFlags;  // bit 3: track marks, the SSRC lists are valid
  uint32_t nVideoSSRCNum;
  uint32_t nAudioSSRCNum;
  uint32_t nVideoSSRC[8];
  uint32_t nAudioSSRC[8];
  uint32_t nFormatWord;  // RTMP chunk size; RTP error-output flag
  const unsigned char* pMediaHeader;
};

struct _ME_ERROR_INFOR_;
typedef void (*ME_ErrorCallback)(_ME_ERROR_INFOR_* error, void* user);

class IMEDemux {
 public:
  virtual ~IMEDemux() = default;
  virtual int Create(const _ME_DEMUXPARA_* parameters) = 0;
  virtual int Destroy() = 0;
  // The flush request is (null, 0xFFFFFFFF): it releases the frame held.
  virtual int InputData(int control, const unsigned char* data, uint32_t length,
                        uint32_t* used) = 0;
  virtual int OutputData(_PACKET_INFO_* packet) = 0;
  virtual int SetDecryptKey(const _SECRET_KEY_* key) = 0;
  virtual int SetOutputMode(uint32_t mode) = 0;
  virtual int GetRemainData(unsigned char* buffer, uint32_t* length) = 0;
  virtual int ClearBuff() = 0;
  virtual int SetErrorInfoCB(ME_ErrorCallback callback, void* user) = 0;
};

constexpr uint32_t kMeFlushLength = 0xFFFFFFFFu;

}  // namespace VudevU

#endif  // QV_FC_VUDEVU_ME_DEMUX_H_
