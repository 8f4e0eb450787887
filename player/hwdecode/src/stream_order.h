// Whether the pictures of a stream may leave a decoder in another order than
// their frames went in, as the sequence parameter set of a key frame says:
// the hardware proxy holds back the last picture only where a B frame may
// still come before it.
#ifndef QV_PLAYER_HWDECODE_STREAM_ORDER_H_
#define QV_PLAYER_HWDECODE_STREAM_ORDER_H_

#include <stdint.h>

namespace qv::hwd {

enum class PictureOrder {
  kUnknown,    // no sequence parameter set in the frame, or one too short to tell
  kAsDecoded,  // pictures come out in decode order: no frame may show before an earlier one
  kMayReorder,
};

// `data` is an Annex-B access unit.
PictureOrder SequencePictureOrder(bool hevc, const uint8_t* data, uint32_t length);

}  // namespace qv::hwd

#endif  // QV_PLAYER_HWDECODE_STREAM_ORDER_H_
