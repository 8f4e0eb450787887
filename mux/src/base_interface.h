// The abstract muxer every container muxer implements. Operations that a
// muxer does not override answer IMUX_E_UNSUPPORTED.
#ifndef QV_MUX_SRC_BASE_INTERFACE_H_
#define QV_MUX_SRC_BASE_INTERFACE_H_

#include <stdint.h>

#include "imux_api.h"

class IBaseInterface {
 public:
  virtual ~IBaseInterface() = default;

  virtual uint32_t InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) = 0;
  virtual uint32_t OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) = 0;
  virtual uint32_t SetStreamEnd() = 0;
  virtual uint32_t OutputIndex(uint8_t** data, uint32_t* length) = 0;
  virtual uint32_t UpdateFileHeader(uint8_t** data, uint32_t* length) = 0;
  virtual uint32_t SetEncryptKey(uint8_t* key, uint32_t length) = 0;
  virtual uint32_t FMP4PackType(MX_FMP4_PACK_PARA*) { return IMUX_E_UNSUPPORTED; }
  virtual uint32_t GetFmp4Index() { return IMUX_E_UNSUPPORTED; }
  virtual uint32_t RegisterDetailCallBack(MX_DETAIL_CALLBACK, void*) { return IMUX_E_UNSUPPORTED; }
  virtual uint32_t EnableCapacity(int32_t, void*) { return IMUX_E_UNSUPPORTED; }
  virtual uint32_t Reset(MX_INPUT_PARAM*) { return IMUX_E_UNSUPPORTED; }
};

// The muxer of a target type: IMUX_E_UNSUPPORTED for a type without one,
// IMUX_E_MEMORY when it cannot be allocated.
uint32_t MxCreateMuxer(uint32_t target_type, IBaseInterface** muxer);

#endif  // QV_MUX_SRC_BASE_INTERFACE_H_
