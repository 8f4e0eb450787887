/*
 * Translates the integer results of the media modules into FC codes, with FC_E_UNKNOWN for
 * unlisted ones, and checks message masks and record lengths.
 */
#include "fc_api.h"

extern "C" uint32_t MediaErrorToFCError(int result) {
  switch (result) {
    case 0:
      return FC_OK;
    case -10001:
      return FC_E_RESOURCE;
    case -10002:
      return FC_E_SUPPORT;
    case -10003:
      return FC_E_NEEDMORE;
    case -10004:
      return FC_E_NODATA;
    case -10005:
      return FC_E_INPUT;
    case -10006:
      return FC_E_CALLORDER;
    case -10007:
      return FC_E_PARAMETER;
    case -10008:
      return FC_E_OVERFLOW;
    default:
      return FC_E_UNKNOWN;
  }
}

extern "C" uint32_t FC_CheckMsgMask(int mask) {
  // Zero and negative masks fail first; after that a single bit outside FC_MSG_MASK_ALL is enough
  // to refuse the mask.
  if (mask <= 0 || (static_cast<uint32_t>(mask) & ~FC_MSG_MASK_ALL) != 0) return FC_E_PARAMETER;
  return FC_OK;
}

extern "C" uint32_t FC_CheckRawFrameLength(uint32_t length) {
  return length == sizeof(FC_RAWFRAME_DATA) ? FC_OK : FC_E_PARAMETER;
}

extern "C" uint32_t FC_CheckDecodedLength(uint32_t length) {
  return length == sizeof(FC_DECODED_DATA) ? FC_OK : FC_E_PARAMETER;
}
