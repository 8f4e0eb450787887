// 16-bit sequence numbers in serial-number order.
#ifndef LIBUVR_SRC_SEQ_H_
#define LIBUVR_SRC_SEQ_H_

#include <stdint.h>

namespace uvr {

// b is later than a when it lies less than half the number space ahead.
inline bool seq_later(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(b - a) < static_cast<uint16_t>(a - b);
}

// Orders the windows' containers: a before b when b is later.
struct SeqLatter {
  bool operator()(uint16_t a, uint16_t b) const { return seq_later(a, b); }
};

}  // namespace uvr

#endif  // LIBUVR_SRC_SEQ_H_
