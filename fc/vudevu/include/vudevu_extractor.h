// The records that the VudevU modules pass around: the media information of a
// source, one demultiplexed packet, the head description of a source and the
// decrypt key, and the extractor's listener.
#ifndef QV_FC_VUDEVU_EXTRACTOR_H_
#define QV_FC_VUDEVU_EXTRACTOR_H_

#include <stdint.h>

namespace VudevU {

struct _ME_VIDEO_INFO_ {
  uint32_t enCodec;
  uint32_t nTrackID;
  uint32_t nStreamID;
  uint16_t nWidth;
  uint16_t nHeight;
  float fFrameRate;
  uint32_t nFlags;  // bit 2 extended frame kinds, 3 track marks, 4 and 5 encryption kinds
  uint32_t nFirstIFrameOffset;
  uint32_t stFrameRange[4];  // first I counter, last counter, first I stamp, last stamp
  uint8_t stStartTime[16];
  uint8_t stEndTime[16];
  uint32_t nSSRC;
};

struct _ME_AUDIO_INFO_ {
  uint32_t enCodec;
  uint32_t nTrackID;
  uint32_t nStreamID;
  uint16_t nChannels;
  uint16_t nBitsPerSample;
  uint32_t nSampleRate;
  uint32_t nBitRate;
  uint8_t reserved[8];
  uint32_t nSSRC;
};

struct _ME_PRIVT_INFO_ {
  uint32_t enType;
  uint32_t nTrackID;
  uint32_t nStreamID;
};

struct _MEDIA_INFO_ {
  uint32_t enSysFormat;
  uint32_t nVideoNum;
  uint32_t nAudioNum;
  uint32_t nPrivtNum;
  _ME_VIDEO_INFO_ stVideoInfo[8];
  _ME_AUDIO_INFO_ stAudioInfo[8];
  _ME_PRIVT_INFO_ stPrivtInfo[8];
  uint32_t nChunkSize;
  uint8_t reserved[20];
};

struct _VPACKET_INFO_ {
  uint32_t nFrameType;
  uint32_t nFrameKind;
  uint32_t nFrameNum;
  uint32_t nFrameNumExt;
  uint32_t nVideoWord1;
  uint32_t nRelTimeStamp;
  uint32_t nTimeStamp;
  uint32_t nVideoWord2;
  float fFrameRate;
  uint16_t nVideoWord3;
  uint16_t nVideoFlags;
  uint16_t nVideoMark;
  uint16_t nVideoWord4;
  uint16_t nWidth;
  uint16_t nHeight;
  uint8_t stVideoArea[8];
  uint8_t stVideoExtra[8];
};

struct _APACKET_INFO_ {
  uint32_t nAudioWord0;
  uint32_t nTimeStamp;
  uint16_t nChannels;
  uint16_t nBitsPerSample;
  uint32_t nSampleRate;
  uint32_t nBitRate;
  uint32_t nAudioWord;
  uint8_t reserved[40];
};

struct _PPACKET_INFO_ {
  uint32_t nPrivtType;
  uint32_t nDataType;
  uint32_t nTimeStamp;
  uint32_t nPrivtWord;
  uint8_t reserved[48];
};

struct _PACKET_INFO_ {
  uint32_t reserved1[2];
  unsigned char* pData;
  uint32_t nDataLen;
  uint32_t nSysWord;
  uint16_t nRawMark;
  uint16_t nSysWord2;
  uint16_t nEncrypt;
  uint16_t nEncryptRound;
  uint16_t nEncryptParam[4];
  uint32_t reserved2[2];
  uint32_t nCodec;
  uint8_t stAbsTime[16];
  uint32_t nStreamMark;
  uint32_t nSysWord3;
  uint32_t nEndRequest;
  union {
    _VPACKET_INFO_ stVideo;
    _APACKET_INFO_ stAudio;
    _PPACKET_INFO_ stPrivt;
  };
};

enum _HEAD_KIND_ : uint32_t {
  ME_HEAD_MEDIAHDR = 0,
  ME_HEAD_SDP = 1,
  ME_HEAD_MEDIAINFO = 2,
  ME_HEAD_STREAM = 3,
  ME_HEAD_RTMP = 4,
};

struct _HEAD_INFO_ {
  uint32_t nKind;
  unsigned char* pData;
  uint32_t nLength;
  uint32_t nExtra;  // RTMP chunk size with a media header
};

struct _SECRET_KEY_ {
  unsigned char* pKey;
  uint32_t nKeyBits;
  uint32_t nKeyType;
  uint32_t nEncryptType;
};

// What the error callback of an extractor receives (zeroed, then filled).
struct _ME_ERROR_INFOR_ {
  uint32_t nErrorKind;  // 80: the media information changed
  uint8_t stDetail[8];  // kind 80: a pointer to the kept 40-byte media header
};

class CExtractorListener {
 public:
  virtual ~CExtractorListener() = default;
  virtual void OnMediaDetect(_MEDIA_INFO_* info) = 0;
  virtual void OnFileEndDetct() = 0;
};

static_assert(sizeof(_ME_VIDEO_INFO_) == 80);
static_assert(sizeof(_ME_AUDIO_INFO_) == 36);
static_assert(sizeof(_MEDIA_INFO_) == 1064);
static_assert(sizeof(_VPACKET_INFO_) == 64);
static_assert(sizeof(_PACKET_INFO_) == 144);

// The size of the pictures an H.264 (0x100) or H.265 (5) frame decodes to.
// Frames carry the coded size (1088 rows for 1080) and the parameter set's
// cropping: left, right, top, bottom, H.264's in pairs of samples, H.265's in
// samples. Other codecs, and a cropping that leaves nothing, keep the size.
inline void CroppedPictureSize(uint32_t codec, const uint16_t crop[4], uint32_t* width,
                               uint32_t* height) {
  if (codec != 0x100 && codec != 5) return;
  const uint32_t unit = codec == 0x100 ? 2 : 1;
  const uint32_t w = unit * (uint32_t{crop[0]} + crop[1]), h = unit * (uint32_t{crop[2]} + crop[3]);
  if (w >= *width || h >= *height) return;
  *width -= w;
  *height -= h;
}

}  // namespace VudevU

#endif  // QV_FC_VUDEVU_EXTRACTOR_H_
