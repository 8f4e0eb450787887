// Binary signalling messages of the signalling server and the dispatcher: a
// head ('$' … command, body length; 12 bytes, or 8 for the dispatcher's
// commands 318 and 319) and a body of tag-length-value attributes, written
// from and read into a StsAttribute. Big-endian throughout.
#ifndef LIBMOX_SRC_STS_PROTOCOL_H_
#define LIBMOX_SRC_STS_PROTOCOL_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "libmox/src/sts_attribute.h"

enum EnStsMoxCmd : uint16_t {
  MoxStartReq = 1,
  MoxStartRsp = 2,
  MoxJoinReq = 3,
  MoxJoinRsp = 4,
  MoxStopReq = 5,
  MoxStopRsp = 6,
  MoxKeepLiveReq = 7,
  MoxKeepLiveRsp = 8,
  MoxInivteTmpRsp = 9,
  MoxInivteAck = 10,
  MoxDataReq = 11,
  MoxTransferTypeReq = 12,
  MoxTransferTypeRsp = 13,
  MoxForceIFrameReq = 14,
  MoxRefuseReq = 15,
  MoxRefuseRsp = 16,
  MoxOtherJoinNotify = 17,
  NoOneAnsweredReq = 18,
  NoOneAnsweredRsp = 19,
  MoxTransferInfoCmd = 23,
  MoxStatusNotify = 24,
  MoxOtherExitNotify = 25,
  MoxShareScreenReq = 26,
  MoxSubRemoteStreamsReq = 27,
  MoxSubAllRemoteStreamsReq = 28,
  MoxReconnectReq = 29,
  MoxKeepLiveAck = 30,
  MoxTransferVcInfoReq = 31,
  ClnVtmReq = 318,
  ClnVtmRsp = 319,
};

inline constexpr size_t kStsHeadSize = 12;
inline constexpr size_t kVtmHeadSize = 8;

// The decoded head of a signalling message.
class CStsMessage {
 public:
  CStsMessage() = default;

  // Appends the 12-byte head with a zero body length.
  static void MessageToArray(std::string& out, unsigned short cmd, unsigned last, unsigned char b1,
                             unsigned char b2, unsigned char b3);
  // Decodes one message from the front of `data` into the head and
  // `attribute`: the bytes consumed (12 + body length), or 0 when the buffer
  // holds no whole message (the caller keeps the bytes and waits).
  unsigned MessageFromArray(const char* data, unsigned length, StsAttribute& attribute);

  uint8_t m_cMarker = 0;
  uint8_t m_cByte1 = 0;
  uint8_t m_cByte2 = 0;
  uint8_t m_cByte3 = 0;
  uint16_t m_sCmd = 0;
  uint16_t m_sBodyLength = 0;
  uint32_t m_uLast = 0;
};

class CStsProtocol {
 public:
  static CStsProtocol& Instance();

  // Replaces `out` with the whole message of `cmd`; `last` is the head's last
  // word. A body over 65535 bytes does not fit its length field: `out` is
  // left empty and the result is false.
  bool Serialize(std::string& out, const StsAttribute& attribute, EnStsMoxCmd cmd, unsigned last);
  // 0 when the body's attributes were read to its end (an empty body too), 1
  // when an attribute overran it or one or two stray bytes were left; the
  // attributes read before the fault stay in `attribute`.
  int Userialize(const char* body, unsigned length, StsAttribute& attribute);
  static bool WriteAttribute(std::string& out, unsigned char tag, const unsigned char* value,
                             unsigned length);
  static int ParseInteger(const char* value, int size);

  // One writer per command.
#define MOX_STS_WRITER(name)                                      \
  bool Serialize##name(std::string& out, const StsAttribute& a) { \
    return Serialize(out, a, name, 1);                            \
  }
  MOX_STS_WRITER(MoxStartReq)
  MOX_STS_WRITER(MoxStartRsp)
  MOX_STS_WRITER(MoxJoinReq)
  MOX_STS_WRITER(MoxJoinRsp)
  MOX_STS_WRITER(MoxStopReq)
  MOX_STS_WRITER(MoxStopRsp)
  MOX_STS_WRITER(MoxKeepLiveReq)
  MOX_STS_WRITER(MoxKeepLiveRsp)
  MOX_STS_WRITER(MoxInivteTmpRsp)
  MOX_STS_WRITER(MoxInivteAck)
  MOX_STS_WRITER(MoxDataReq)
  MOX_STS_WRITER(MoxTransferTypeReq)
  MOX_STS_WRITER(MoxTransferTypeRsp)
  MOX_STS_WRITER(MoxForceIFrameReq)
  MOX_STS_WRITER(MoxRefuseReq)
  MOX_STS_WRITER(MoxRefuseRsp)
  MOX_STS_WRITER(MoxOtherJoinNotify)
  MOX_STS_WRITER(NoOneAnsweredReq)
  MOX_STS_WRITER(NoOneAnsweredRsp)
  MOX_STS_WRITER(MoxStatusNotify)
  MOX_STS_WRITER(MoxOtherExitNotify)
  MOX_STS_WRITER(MoxShareScreenReq)
  MOX_STS_WRITER(MoxSubRemoteStreamsReq)
  MOX_STS_WRITER(MoxSubAllRemoteStreamsReq)
  MOX_STS_WRITER(MoxReconnectReq)
  MOX_STS_WRITER(MoxKeepLiveAck)
  MOX_STS_WRITER(MoxTransferVcInfoReq)
  MOX_STS_WRITER(ClnVtmReq)
  MOX_STS_WRITER(ClnVtmRsp)
#undef MOX_STS_WRITER
  bool SerializeTransfer(std::string& out, const StsAttribute& a) {
    return Serialize(out, a, MoxTransferInfoCmd, 1);
  }

 private:
  CStsProtocol() = default;
};

#endif  // LIBMOX_SRC_STS_PROTOCOL_H_
