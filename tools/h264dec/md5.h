// MD5 message digest (RFC 1321), for the framemd5 output of h264dec.
#ifndef QV_TOOLS_H264DEC_MD5_H_
#define QV_TOOLS_H264DEC_MD5_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv_tools {

class Md5 {
 public:
  Md5();
  void Update(const uint8_t* data, size_t size);
  // Lower-case hex of the digest; the object is spent afterwards.
  std::string HexDigest();

 private:
  void Block(const uint8_t* block);
  uint32_t state_[4];
  uint64_t length_ = 0;
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

}  // namespace qv_tools

#endif  // QV_TOOLS_H264DEC_MD5_H_
