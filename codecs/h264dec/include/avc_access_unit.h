// Splits an H.264 byte stream (Annex B) into access units for
// AVC_DecodeOneFrame: one picture per unit, both fields of a pair together,
// with the facts a caller needs to order pictures for display (IDR, memory
// management operation 5).
#ifndef QV_CODECS_H264DEC_AVC_ACCESS_UNIT_H_
#define QV_CODECS_H264DEC_AVC_ACCESS_UNIT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

struct AvcAccessUnit {
  std::vector<uint8_t> bytes;  // the unit's NAL units, each behind 00 00 00 01
  bool has_picture = false;    // at least one slice
  bool idr = false;
  bool mmco5 = false;          // a slice carries memory_management_control_operation 5
  bool field_pair = false;     // two fields of one frame
};

class AvcAccessUnitSplitter {
 public:
  AvcAccessUnitSplitter();
  ~AvcAccessUnitSplitter();
  AvcAccessUnitSplitter(const AvcAccessUnitSplitter&) = delete;
  AvcAccessUnitSplitter& operator=(const AvcAccessUnitSplitter&) = delete;

  // Appends stream bytes; complete units become available through Next().
  void Push(const uint8_t* data, size_t size);
  // End of stream: the last unit completes.
  void Finish();
  bool Next(AvcAccessUnit* unit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv

#endif  // QV_CODECS_H264DEC_AVC_ACCESS_UNIT_H_
