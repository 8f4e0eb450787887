// Writers of the conference's relay messages: 12-byte head ('$', type, body
// length, sequence, 0) and tag-1 attributes, carried base64-encoded in the
// "TRANSFER" messages of the conference JSON session.
#ifndef LIBMOX_SRC_VC_PROTOCOL_H_
#define LIBMOX_SRC_VC_PROTOCOL_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "libmox/src/vc_attribute.h"

// Relay message types (head byte 1).
enum VcRelayType : uint8_t {
  kVcRelayKeyFrameAnswer = 0x0B,
  kVcRelayKeyFrameRequest = 0x20,
  kVcRelayCustomMessage = 0x22,
};

inline constexpr size_t kVcRelayHeadSize = 12;

class CVcProtocol {
 public:
  static CVcProtocol& Instance();

  // Replaces `out` with a key-frame answer (tag 1: four zero bytes).
  void SerializeMoxVcFIRResponse(std::string& out, const VcAttribute& attribute, unsigned sequence);
  // Replaces `out` with a custom message (tag 1 left out for an empty text).
  // A text over 65532 bytes cannot be framed: `out` is left empty, false.
  bool SerializeMoxVcUserDefinedReq(std::string& out, const std::string& text, unsigned sequence);
  static bool WriteAttribute(std::string& out, unsigned char tag, const unsigned char* value,
                             unsigned length);

 private:
  CVcProtocol() = default;
};

// The relay part of the "TRANSFER" directive reader.
class VcParseDirectiveTransfer {
 public:
  // Reads a base64-decoded relay message into the transfer type, sequence and
  // custom text or requested stream type. 1 when at least one attribute was
  // read, else 0; fields read before a fault stay.
  static int ParseVcMessage(const char* data, unsigned length, VcAttribute& attribute);
};

#endif  // LIBMOX_SRC_VC_PROTOCOL_H_
