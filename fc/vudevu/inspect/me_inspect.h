// Inspection of source descriptions into the media information: the 40-byte
// media header, SDP text, the RTMP metadata record, and the validity rule.
#ifndef QV_FC_VUDEVU_ME_INSPECT_H_
#define QV_FC_VUDEVU_ME_INSPECT_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "vudevu_extractor.h"

struct _MULTIMEDIA_INFO_V10_;

namespace VudevU {

struct _ME_RTP_TRACKINFO_ {
  uint32_t nKind;  // 1 video, 2 audio, 0 empty
  uint32_t nCodec;
  uint32_t nPayloadType;
  uint32_t nClockRate;
  uint32_t nChannels;
  uint32_t nSSRC;
  uint32_t nCameraMark;
  uint32_t reserved;
  uint8_t byConfig[1024];
  uint32_t nConfigLen;
};

struct _ME_RTP_SESSIONINFO_ {
  _ME_RTP_TRACKINFO_ stTrackInfo[3];
  uint32_t nTrackNum;
};

// Parses at most `length` bytes of SDP (in-band SDP has no terminator).
void ME_ParseSDP(const char* text, uint32_t length, _ME_RTP_SESSIONINFO_* session);

class CMEInspect {
 public:
  static constexpr uint32_t kRtmpRecordSize = 64;
  static constexpr uint32_t kWorkSize = 4 * 1024 * 1024;

  CMEInspect();
  ~CMEInspect();
  CMEInspect(const CMEInspect&) = delete;
  CMEInspect& operator=(const CMEInspect&) = delete;

  int MediaHeaderToMediaInfo(const unsigned char* data, uint32_t length, _MEDIA_INFO_* info);
  int SDPInspect(const char* text, uint32_t length, _MEDIA_INFO_* info);
  int RTMPInspect(const unsigned char* data, uint32_t length, _MEDIA_INFO_* info);
  int StreamInspect(const unsigned char* data, uint32_t length, _MEDIA_INFO_* info);
  int FileInspect(const char* path, _MEDIA_INFO_* info);
  static int IsValidMediaInfo(const _MEDIA_INFO_* info);

 private:
  struct FrameScan {
    uint32_t first_i_offset = 0;
    uint32_t width = 0, height = 0, frame_rate = 0;
    uint32_t range[4] = {};  // first I counter, last counter, first I stamp, last stamp
    uint8_t start_time[16] = {};
    uint8_t end_time[16] = {};
  };

  int GetFileFrameInfo(const char* path);
  void MMInfoToMediaInfo(const _MULTIMEDIA_INFO_V10_& mm, _MEDIA_INFO_* info) const;

  unsigned char* work_ = nullptr;
  uint32_t file_format_ = 0;
  uint32_t file_video_codec_ = 0;
  FrameScan scan_;
};

}  // namespace VudevU

#endif  // QV_FC_VUDEVU_ME_INSPECT_H_
