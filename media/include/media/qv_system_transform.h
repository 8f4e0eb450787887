// The local-recording placeholder of the media session: it fixes the recorder's interface and
// does nothing; it never reports itself converting.
#ifndef MEDIA_INCLUDE_MEDIA_QV_SYSTEM_TRANSFORM_H_
#define MEDIA_INCLUDE_MEDIA_QV_SYSTEM_TRANSFORM_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

class QVSystemTransform {
 public:
  long setupTransform() { return 0; }
  bool startTransformWithPath(const std::string&) { return true; }
  bool stopTransform() { return true; }
  // Type 1: Annex-B main video; 2: an encoded audio frame.
  long inputData(const uint8_t*, size_t, int64_t type) { return 0; }
  bool isConverting() const { return is_converting_; }

 private:
  bool is_converting_ = false;
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_SYSTEM_TRANSFORM_H_
