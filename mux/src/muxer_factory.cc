// The muxer of each target type.
#include <new>

#include "asf_muxer.h"
#include "avi_muxer.h"
#include "base_interface.h"
#include "flv_muxer.h"
#include "mp4_muxer.h"
#include "ps_muxer.h"
#include "rtmp_muxer.h"
#include "rtp_muxer.h"
#include "ts_muxer.h"
#include "vek_muxer.h"

// The caller owns the new muxer; CIMuxManager puts it into a slot's unique_ptr. `*muxer` is
// written only on success, so callers must check the result first.
uint32_t MxCreateMuxer(uint32_t target_type, IBaseInterface** muxer) {
  IBaseInterface* m = nullptr;
  switch (target_type) {
    case IMUX_TARGET_LEGACY:
      m = new (std::nothrow) CVEKMuxer();
      break;
    case IMUX_TARGET_TS:
    // Types that share a class get identical objects here. The class learns which one is meant
    // only later, for instance from the `target_type` in the parameters of InputData.
    case IMUX_TARGET_TS_ANY_SIZE:
      m = new (std::nothrow) CTSMuxer();
      break;
    case IMUX_TARGET_ASF:
      m = new (std::nothrow) CASFMuxer();
      break;
    case IMUX_TARGET_FLV:
      m = new (std::nothrow) CFLVMuxer();
      break;
    case IMUX_TARGET_RTMP:
      m = new (std::nothrow) CRTMPMuxer();
      break;
    case IMUX_TARGET_AVI:
      m = new (std::nothrow) CAVIMuxer();
      break;
    case IMUX_TARGET_PS:
    case IMUX_TARGET_PS_2:
      m = new (std::nothrow) CPSMuxer();
      break;
    case IMUX_TARGET_RTP:
      m = new (std::nothrow) CRTPMuxer();
      break;
    case IMUX_TARGET_MP4:
    case IMUX_TARGET_MP4_INDEX_FIRST:
    case IMUX_TARGET_FMP4:
    case IMUX_TARGET_MP4_RESERVED:
      m = new (std::nothrow) CMP4Muxer();
      break;
    default:
      return IMUX_E_UNSUPPORTED;  // a container this build has no muxer for
  }
  // The nothrow form of new yields null when memory runs out, which becomes an error code instead
  // of an exception.
  if (m == nullptr) return IMUX_E_MEMORY;
  *muxer = m;
  return IMUX_OK;
}
