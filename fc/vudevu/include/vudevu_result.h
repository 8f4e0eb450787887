// Result codes of the VudevU modules (0 is success).
#ifndef QV_FC_VUDEVU_RESULT_H_
#define QV_FC_VUDEVU_RESULT_H_

namespace VudevU {

enum _XRESULT_ : int {
  MX_OK = 0,
  MX_E_FAIL = -10000,          // any other failure
  MX_E_MEMORY = -10001,        // allocation or instance creation failed
  MX_E_SUPPORT = -10002,       // unsupported codec, format or data type
  MX_E_NEEDMORE = -10003,      // more input needed
  MX_E_NODATA = -10004,        // no data: nothing to read or no frame
  MX_E_INPUT = -10005,         // an input was refused
  MX_E_OUTPUT = -10006,        // output failed, or a component not yet set up
  MX_E_PARAMETER = -10007,     // null or out-of-range argument
  MX_E_OVERFLOW = -10008,      // a buffer is too small
  MX_E_DEMUX_NODATA = -10009,  // the demultiplexer answered 0x8000000D
};

}  // namespace VudevU

#endif  // QV_FC_VUDEVU_RESULT_H_
