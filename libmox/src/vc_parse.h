// Readers of the conference JSON messages, one per message kind and one per
// event or directive that carries more than its name. Each fills a
// VcAttribute from the message's "data" and returns the message's result
// (0 read, 1-9 a required member missing, 100 not supported). They keep no
// state of their own: the tables that hold them are built once and shared by
// every thread.
#ifndef LIBMOX_SRC_VC_PARSE_H_
#define LIBMOX_SRC_VC_PARSE_H_

#include <map>
#include <memory>
#include <string>

#include "libmox/src/mox_json.h"
#include "libmox/src/vc_attribute.h"

// Results of CVcProtocol::Userialize and of the readers.
enum VcResult : int {
  kVcRead = 0,
  kVcNotJson = 1,
  kVcNoEnvelope = 2,   // "videoConference", "timeStamp" or "data" missing or null
  kVcKindNotText = 3,  // "videoConference" not a string
  kVcNoMessageId = 4,  // in a response or directive
  kVcNoName = 5,       // "response", "directive" or "roomState"; "list" of room information
  kVcNoContent = 6,    // "meta", "value" of a directive, "cause" of a fail
  kVcNoCode = 7,       // "meta" "code"; "transferInfo" of a transfer directive
  kVcNoEvent = 8,
  kVcNoPayload = 9,
  kVcWrongType = 10,  // a member of another type than the reader takes
  kVcNotSupported = 100,
};

// Message kind codes the readers set (VcAttribute::m_uMsgKind).
enum VcKind : uint32_t {
  kVcKindJoinResult = 2,  // "success" or "fail"
  kVcKindStateChange = 6,
  kVcKindJoin = 7,
  kVcKindExit = 8,
  kVcKindList = 9,
  kVcKindReconnect = 10,
  kVcKindMuteAllRsp = 12,
  kVcKindMuteAllDirective = 13,
  kVcKindMoveOutRsp = 15,
  kVcKindMoveOutDirective = 16,
  kVcKindScreenShareRsp = 18,
  kVcKindScreenShare = 19,
  kVcKindRoomStateChange = 20,
  kVcKindInviteDevRsp = 22,
  kVcKindMuteSelfRsp = 23,
  kVcKindNetworkState = 24,
  kVcKindDismissRoomRsp = 25,
  kVcKindTransfer = 26,
  kVcKindSubscribeRsp = 29,
  kVcKindRejoin = 31,
  kVcKindRoomInfoList = 32,
  kVcKindRoomInfoTimerSync = 33,
};

class VcParseBase {
 public:
  virtual ~VcParseBase() = default;
  // May throw the JSON library's exception for a member of the wrong type;
  // CVcProtocol::Userialize turns it into kVcWrongType.
  virtual int ParseMsg(MoxJson::Value& data, VcAttribute& attribute) = 0;
};

using VcParseTable = std::map<std::string, std::shared_ptr<VcParseBase>>;
using VcCodeTable = std::map<std::string, uint32_t>;

// "message": an event name and its "payload".
class VcParseMessage : public VcParseBase {
 public:
  VcParseMessage();
  int ParseMsg(MoxJson::Value& data, VcAttribute& attribute) override;

 private:
  VcCodeTable m_codes;
  VcParseTable m_readers;
};

// "response": a response name, its "messageId" and "meta".
class VcParseResponse : public VcParseBase {
 public:
  VcParseResponse();
  int ParseMsg(MoxJson::Value& data, VcAttribute& attribute) override;

 private:
  VcCodeTable m_codes;
  VcParseTable m_readers;
};

// "directive": a directive name, its "messageId" and "value".
class VcParseDirective : public VcParseBase {
 public:
  VcParseDirective();
  int ParseMsg(MoxJson::Value& data, VcAttribute& attribute) override;

 private:
  VcCodeTable m_codes;
  VcParseTable m_readers;
};

// "fail": the join result's cause, as a result code.
class VcParseFail : public VcParseBase {
 public:
  VcParseFail();
  int ParseMsg(MoxJson::Value& data, VcAttribute& attribute) override;

 private:
  VcCodeTable m_causes;
};

class VcParseAck : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& data, VcAttribute& attribute) override;
};

// "success": the join result.
class VcParseSuccess : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& data, VcAttribute& attribute) override;
};

class VcParseRoomInfoTimerSync : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& data, VcAttribute& attribute) override;
};

// Inner readers, on a "payload" (events) or a "value" / "moreInfo".
class VcParseMessageStateChange : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& payload, VcAttribute& attribute) override;
};

class VcParseMessageRoomStateChange : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& payload, VcAttribute& attribute) override;
};

class VcParseMessageJoin : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& payload, VcAttribute& attribute) override;
};

class VcParseMessageRejoin : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& payload, VcAttribute& attribute) override;
};

class VcParseMessageExit : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& payload, VcAttribute& attribute) override;
};

class VcParseMessageList : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& payload, VcAttribute& attribute) override;
};

class VcParseMessageNetQuality : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& payload, VcAttribute& attribute) override;
};

class VcParseMessageRoomInfoList : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& info, VcAttribute& attribute) override;
};

// "TRANSFER": the sender and the relay message of "transferInfo".
class VcParseDirectiveTransfer : public VcParseBase {
 public:
  int ParseMsg(MoxJson::Value& value, VcAttribute& attribute) override;

  // Reads a base64-decoded relay message into the transfer type, sequence and
  // custom text or requested stream type. 1 when at least one attribute was
  // read, else 0; fields read before a fault stay.
  static int ParseVcMessage(const char* data, unsigned length, VcAttribute& attribute);
};

#endif  // LIBMOX_SRC_VC_PARSE_H_
