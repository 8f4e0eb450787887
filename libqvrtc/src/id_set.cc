#include "libqvrtc/src/id_set.h"

namespace qvrtc {

IdSet* IdSet::instance() {
  static IdSet* set = new IdSet();
  return set;
}

}  // namespace qvrtc
