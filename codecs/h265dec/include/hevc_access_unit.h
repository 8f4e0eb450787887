// Splits an H.265 byte stream (Annex B) into access units as a player or a
// tool feeds them to HEVCDEC_DecodeOneFrame, and reads what output ordering
// needs from them: IRAP types, end of sequence, the SPS's reorder limit and
// decoded-picture-hash SEI messages.
#ifndef QV_CODECS_H265DEC_HEVC_ACCESS_UNIT_H_
#define QV_CODECS_H265DEC_HEVC_ACCESS_UNIT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

struct HevcPictureHash {
  int type = -1;  // 0 MD5, 1 CRC, 2 checksum; -1 none
  uint8_t md5[3][16] = {};
  uint32_t value[3] = {};  // CRC or checksum per component
};

struct HevcAccessUnit {
  std::vector<uint8_t> bytes;  // start codes included
  bool has_picture = false;
  int first_vcl_type = -1;  // nal_unit_type of the first slice segment
  bool end_of_sequence = false;
  int max_num_reorder = -1;  // of an SPS in this unit, highest sub-layer
  int max_latency_increase = -1;
  HevcPictureHash hash;
};

class HevcAccessUnitSplitter {
 public:
  void Push(const uint8_t* data, size_t size);
  void Finish();
  // The next complete access unit; false when none is ready.
  bool Next(HevcAccessUnit* out);

 private:
  void Split(bool final);
  void AddNal(const uint8_t* p, size_t n);
  std::vector<uint8_t> buf_;
  size_t scanned_ = 0;
  bool finished_ = false;
  HevcAccessUnit cur_;
  bool cur_has_vcl_ = false;
  std::vector<HevcAccessUnit> ready_;
};

}  // namespace qv

#endif  // QV_CODECS_H265DEC_HEVC_ACCESS_UNIT_H_
