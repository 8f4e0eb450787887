// The STUN encoder of the media streams' NAT message: an RFC 5389 header and
// the SOFTWARE, XOR-MAPPED-ADDRESS and ERROR-CODE attributes (SOFTWARE is
// written unpadded, as the media servers expect).
#ifndef LIBMOX_SRC_MOX_STUN_H_
#define LIBMOX_SRC_MOX_STUN_H_

#include <stdint.h>

namespace MoxStunNameSpace {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr uint32_t kStunHeaderLength = 20;
inline constexpr uint32_t kStunTextMax = 128;  // texts must be shorter

enum : uint32_t {
  kStunAttrSoftware = 1u << 0,
  kStunAttrXorMappedAddress = 1u << 1,
  kStunAttrErrorCode = 1u << 2,
};

enum StunResult : int {
  kStunOk = 0,
  kStunMissingArgument = 3,
  kStunBadClass = 4,
  kStunBufferTooSmall = 6,
  kStunBadText = 10,
  kStunBadSize = 13,
  kStunLengthMismatch = 14,
  kStunNoMemory = 15,
};

struct tag_MOX_STUN_ATTRS_S {
  uint32_t flags = 0;
  char software[kStunTextMax] = {};  // NUL-terminated
  uint32_t mapped_ipv4 = 0;          // host order
  uint16_t mapped_port = 0;
  uint32_t error_code = 0;
  char reason[kStunTextMax] = {};
};

struct tag_STUN_MESSGE_INFO_S {
  uint16_t method = 1;        // binding
  uint8_t message_class = 0;  // 0 request, 1 indication, 2 success, 3 error
  uint32_t cookie = kStunMagicCookie;
  uint8_t transaction_id[12] = {};
  tag_MOX_STUN_ATTRS_S attrs;
};

class StsStunProtoProcess {
 public:
  // Allocates the message (MallocMemory) and writes it; the caller frees it
  // with FreeMemory. On failure nothing stays allocated.
  static int EncapsulateMessageStunMessageInfo(const tag_STUN_MESSGE_INFO_S* info,
                                               unsigned char** out, unsigned* out_length);
  // Writes the attributes into `buffer` of `room` bytes.
  static int EncapsulateStunAtts(const tag_MOX_STUN_ATTRS_S* attrs, unsigned char* buffer,
                                 unsigned room, unsigned* written);
  // Bytes the attributes take, or a result code (negated) for a bad text.
  static int AttsLength(const tag_MOX_STUN_ATTRS_S* attrs, unsigned* length);
  static unsigned char* MallocMemory(unsigned size);
  static void FreeMemory(unsigned char* memory);
};

}  // namespace MoxStunNameSpace

#endif  // LIBMOX_SRC_MOX_STUN_H_
