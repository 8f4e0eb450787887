// The conference JSON messages and the relay messages they carry.
//
// JSON: one object per message, {"videoConference": kind, "timeStamp",
// "sessionId", "data": {...}}, written compact with a line feed at the end
// and read into a VcAttribute. Relay messages: 12-byte head ('$', type, body
// length, sequence, 0) and tag-1 attributes, carried base64-encoded in the
// "TRANSFER" messages.
#ifndef LIBMOX_SRC_VC_PROTOCOL_H_
#define LIBMOX_SRC_VC_PROTOCOL_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "libmox/src/vc_attribute.h"

// Relay message types (head byte 1).
enum VcRelayType : uint8_t {
  kVcRelayKeyFrameAnswer = 0x0B,
  kVcRelayKeyFrameRequest = 0x20,
  kVcRelayCustomMessage = 0x22,
};

inline constexpr size_t kVcRelayHeadSize = 12;
inline constexpr uint8_t kVcRelayMagic = '$';
inline constexpr uint8_t kVcRelayValueTag = 1;

class VcParseBase;

class CVcProtocol {
 public:
  static CVcProtocol& Instance();

  // Reads one received text into `attribute`: 0 read, 1 not JSON, 2-9 a
  // required member missing, 10 a member of the wrong type, 100 a kind,
  // name or cause this client does not know (VcResult). What was read
  // before a fault stays.
  int Userialize(const char* text, unsigned length, VcAttribute& attribute);

  // Writers: each replaces `out` with one message written from `attribute`.
  void SerializeMoxVcStsConnSucReq(std::string& out, const VcAttribute& attribute);
  void SerializeMoxVcMuteReq(std::string& out, const VcAttribute& attribute);
  void SerializeMoxVcInviteDevReq(std::string& out, const VcAttribute& attribute);
  void SerializeMoxVcScreenShareReq(std::string& out, const VcAttribute& attribute);
  void SerializeMoxVcDissolveRoomReq(std::string& out, const VcAttribute& attribute);
  void SerializeMoxVcSubRemoteStreamsReq(std::string& out, const VcAttribute& attribute);
  // `relay` is a relay message (SerializeMoxVcUserDefinedReq).
  void SerializeMoxVcTransferReq(std::string& out, const VcAttribute& attribute,
                                 const std::string& relay);
  void SerializeMoxVcRoomInfoListReq(std::string& out, const VcAttribute& attribute);
  void SerializeMoxVcStreamHeadReq(std::string& out, const VcAttribute& attribute);
  void SerializeMoxVcStreamAbilityReq(std::string& out, const VcAttribute& attribute);
  void SerializeMoxVcNetworkQualityReq(std::string& out, const VcAttribute& attribute);
  // Answers the directive `message_id` with `code` and a relay message.
  void SerializeMoxVcTransferResponse(std::string& out, const VcAttribute& attribute, unsigned code,
                                      const std::string& relay, const std::string& message_id);
  void SerializeMoxReconnectReq(std::string& out, const VcAttribute& attribute);

  // Relay messages. A key-frame answer carries four zero bytes under tag 1;
  // a custom message its text (tag 1 left out for an empty text; a text over
  // 65532 bytes cannot be framed: `out` is left empty, false).
  void SerializeMoxVcFIRResponse(std::string& out, const VcAttribute& attribute, unsigned sequence);
  bool SerializeMoxVcUserDefinedReq(std::string& out, const std::string& text, unsigned sequence);
  static bool WriteAttribute(std::string& out, unsigned char tag, const unsigned char* value,
                             unsigned length);

  // "<address>-<name>-<seconds since 1970>".
  static std::string generate_messageid(const std::string& address, const std::string& name);

 private:
  CVcProtocol();
  ~CVcProtocol();
  CVcProtocol(const CVcProtocol&) = delete;
  CVcProtocol& operator=(const CVcProtocol&) = delete;

  struct Readers;
  std::unique_ptr<Readers> m_readers;
};

// The received text as the logs show it: the values of "streamSecret",
// "token", "transferInfo" and "moreInfo" texts replaced by their length.
std::string VcMaskSecrets(const std::string& text);

#endif  // LIBMOX_SRC_VC_PROTOCOL_H_
