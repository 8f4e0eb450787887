// The demuxer of each system format. Formats whose demuxers are not part of
// this build yet are refused with 0x80000005.
#include <new>

#include "diza_asf_demux.h"
#include "diza_avi_demux.h"
#include "diza_base_demux.h"
#include "diza_dhav_demux.h"
#include "diza_flv_demux.h"
#include "diza_mp4_demux.h"
#include "diza_mpeg2_demux.h"
#include "diza_raw_demux.h"
#include "diza_rtmp_demux.h"
#include "diza_rtp_demux.h"
#include "diza_rtpjt_demux.h"
#include "diza_vek_demux.h"

namespace qv::demux {

int32_t CreateDemuxer(uint32_t system_format, std::unique_ptr<DIZABaesDemux>* demuxer) {
  DIZABaesDemux* made;
  switch (system_format) {
    case DIZA_SYSTEM_RAW:
      made = new (std::nothrow) DIZARawDemux();
      break;
    case DIZA_SYSTEM_VEK:
      made = new (std::nothrow) DIZAVEKDemux();
      break;
    case DIZA_SYSTEM_FLV:
      made = new (std::nothrow) DIZAFLVDemux();
      break;
    case DIZA_SYSTEM_MP4:
      made = new (std::nothrow) DIZAMP4Demux();
      break;
    case DIZA_SYSTEM_AVI:
      made = new (std::nothrow) DIZAAVIDemux();
      break;
    case DIZA_SYSTEM_DHAV:
      made = new (std::nothrow) DIZADHAVDemux();
      break;
    case DIZA_SYSTEM_PS:
      made = new (std::nothrow) DIZAPSDemux();
      break;
    case DIZA_SYSTEM_TS:
      made = new (std::nothrow) DIZATSDemux();
      break;
    case DIZA_SYSTEM_RTP:
      made = new (std::nothrow) DIZARTPDemux();
      break;
    case DIZA_SYSTEM_ASF:
      made = new (std::nothrow) DIZAASFDemux();
      break;
    case DIZA_SYSTEM_RTMP:
      made = new (std::nothrow) DIZARTMPDemux();
      break;
    case DIZA_SYSTEM_RTPJT:
      made = new (std::nothrow) DIZARTPJTDemux();
      break;
    default:
      return DIZA_E_UNSUPPORTED;
  }
  if (made == nullptr) return DIZA_E_MEMORY;
  demuxer->reset(made);
  return DIZA_OK;
}

}  // namespace qv::demux
