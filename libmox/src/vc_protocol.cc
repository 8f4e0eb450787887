/*
 * Turns received conference texts into VcAttribute fields and builds the outgoing JSON texts and
 * binary relay messages. On receipt, Userialize checks the envelope, picks a reader by the message
 * kind and hands it the "data" member; the reader table is filled in the constructor and only
 * looked up afterwards. Outgoing requests take a name and message id from Request, gain their
 * "value", and pass through WriteRequest, Envelope and Write, while state events go through
 * WriteOwnState. Relay messages are bytes, not JSON: StartRelay, then the attribute, then
 * FinishRelay, in that order, because the length is known only at the end.
 */
#include "libmox/src/vc_protocol.h"

#include <stdlib.h>
#include <time.h>

#include <exception>
#include <string_view>

#include "libmox/src/mox_attribute.h"
#include "libmox/src/mox_base64.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_json.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/vc_parse.h"
#include "libqvrtc/src/common/byte_io.h"

namespace {

using MoxJson::Value;

// The head's 16-bit length field counts the body: one attribute's head and
// value must fit it.
constexpr size_t kMaxRelayText = 65535 - mox::kAttributeHeadSize;
// Longer received texts are logged at debug level only.
constexpr size_t kLongText = 1200;
// An array rather than a pointer, so that sizeof gives the text's length plus its terminator.
constexpr char kReconnect[] = "RECONNECT";

// Replaces whatever out held. Bytes 2 and 3 of the head stay zero here and are the place
// FinishRelay fills with the body length; the sequence follows from byte 4 in big-endian order.
void StartRelay(std::string& out, uint8_t type, unsigned sequence) {
  uint8_t head[kVcRelayHeadSize] = {kVcRelayMagic, type};
  qvrtc::ByteWriter<uint32_t>::WriteBigEndian(head + 4, sequence);
  out.assign(reinterpret_cast<const char*>(head), sizeof(head));
}

// Call it once, after the last attribute: the length is all of out beyond the head. The cast keeps
// 16 bits, so the body must not exceed 65535 bytes; a body of 65536 would be recorded as 0.
void FinishRelay(std::string& out) {
  mox::PatchUint16(out, 2, static_cast<uint16_t>(out.size() - kVcRelayHeadSize));
}

// Leaves "data" for the caller to add; Userialize rejects a message of this shape without it.
Value Envelope(const char* kind, const VcAttribute& a) {
  Value root(MoxJson::objectValue);
  root["videoConference"] = kind;
  root["timeStamp"] = MoxJson::UInt64{a.m_lTimeStamp};
  root["sessionId"] = a.m_strSessionId;
  return root;
}

void Write(std::string& out, const Value& root) {
  MoxJson::FastWriter writer;
  out = writer.write(root);
}

// {"request": name, "messageId": ...}, the data of every request.
Value Request(const char* name) {
  Value data(MoxJson::objectValue);
  data["request"] = name;
  data["messageId"] =
      CVcProtocol::generate_messageid(CMoxGoldInfo::Instance().GetConferenceMessageIdText(), name);
  return data;
}

// Takes data by value so that callers can move their finished tree in.
void WriteRequest(std::string& out, const VcAttribute& a, Value data) {
  Value root = Envelope("request", a);
  root["data"] = std::move(data);
  Write(out, root);
}

// A "STATE_CHANGE" or "NETWORK_STATE" event about the own client.
void WriteOwnState(std::string& out, const VcAttribute& a, const char* event, Value state) {
  Value entry(MoxJson::objectValue);
  entry["clientId"] = a.m_uClientId;
  entry["state"] = std::move(state);
  Value root = Envelope("event", a);
  root["data"]["event"] = event;
  // "payload" is an array even for this single entry; append turns the still null member into one.
  root["data"]["payload"].append(std::move(entry));
  Write(out, root);
}

// Reinterprets the byte as signed, so 255 is written to the JSON as -1, while 0 to 127 stay as
// they are.
int StreamMode(uint8_t mode) { return static_cast<int8_t>(mode); }

// The value of a string member starting at text[i] (its opening quote):
// the index of its closing quote, or npos for an unterminated text.
size_t StringEnd(const std::string& text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped character, so an escaped quote does not end the string. For "a\"b"
      // with its opening quote at 0, the quote at 3 is skipped and 5 is returned.
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string::npos;
}

}  // namespace

struct CVcProtocol::Readers {
  VcParseTable kinds{{"message", std::make_shared<VcParseMessage>()},
                     {"response", std::make_shared<VcParseResponse>()},
                     {"directive", std::make_shared<VcParseDirective>()},
                     {"ack", std::make_shared<VcParseAck>()},
                     {"success", std::make_shared<VcParseSuccess>()},
                     {"fail", std::make_shared<VcParseFail>()},
                     {"room_info_timer_sync", std::make_shared<VcParseRoomInfoTimerSync>()}};
};

// Defined here, below Readers, because make_unique needs the complete type.
CVcProtocol::CVcProtocol() : m_readers(std::make_unique<Readers>()) {}
CVcProtocol::~CVcProtocol() = default;

CVcProtocol& CVcProtocol::Instance() {
  // A function-local static is initialized once even when several threads make the first call
  // together.
  static CVcProtocol instance;
  return instance;
}

// Works on the raw text instead of a parsed tree, so it also serves messages that are cut or not
// JSON. Only string values of the listed keys are replaced; a number, object or null after such a
// key stays as it is.
std::string VcMaskSecrets(const std::string& text) {
  static constexpr std::string_view kSecretKeys[] = {"\"streamSecret\"", "\"token\"",
                                                     "\"transferInfo\"", "\"moreInfo\""};
  std::string out = text;
  for (std::string_view key : kSecretKeys) {
    // Replacements happen behind the found key, so its position stays valid, and searching on from
    // at + 1 guarantees progress.
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
      size_t i = out.find_first_not_of(" \t\r\n", at + key.size());
      // Without a colon the match is not a member name, for instance a value that happens to read
      // "token".
      if (i == std::string::npos || out[i] != ':') continue;
      i = out.find_first_not_of(" \t\r\n", i + 1);
      if (i == std::string::npos || out[i] != '"') continue;
      const size_t end = StringEnd(out, i);
      // Counts the raw bytes between the quotes, escapes included, or up to the end of an
      // unterminated text. With "token":"abc" the length is 3 and the result is "token":"(3
      // bytes)", both quotes kept.
      const size_t length = (end == std::string::npos ? out.size() : end) - i - 1;
      out.replace(i + 1, length, "(" + std::to_string(length) + " bytes)");
    }
  }
  return out;
}

// Joins the parts with hyphens and ends with the time in whole seconds, as in
// "addr-MUTE_SELF-1700000000".
std::string CVcProtocol::generate_messageid(const std::string& address, const std::string& name) {
  return address + "-" + name + "-" + std::to_string(static_cast<int>(time(nullptr)));
}

int CVcProtocol::Userialize(const char* text, unsigned length, VcAttribute& a) {
  const std::string copy(text != nullptr ? text : "", text != nullptr ? length : 0);
  // This notice is plain text, so it must be caught before JSON parsing. Only the first nine
  // characters count; whatever follows them is ignored, and nothing but the kind and the mark is
  // set.
  if (copy.compare(0, sizeof(kReconnect) - 1, kReconnect) == 0) {
    a.m_uMsgKind = kVcKindReconnect;
    a.m_uReconnectMark = 1;
    return kVcRead;
  }
  if (copy.size() >= kLongText) {
    MOX_LOGD("Userialize VC:%lu msg:%s", static_cast<unsigned long>(copy.size()),
             VcMaskSecrets(copy).c_str());
  } else {
    MOX_LOGI("Userialize VC:%lu msg:%s", static_cast<unsigned long>(copy.size()),
             VcMaskSecrets(copy).c_str());
  }
  Value root;
  bool parsed = false;
  try {
    MoxJson::Reader reader;
    parsed = reader.parse(copy.data(), copy.data() + copy.size(), root, true);
  } catch (const std::exception&) {
    parsed = false;  // nested too deep; what was read stays in `root`
  }
  // A cut message still brings what was read before the cut.
  if (!parsed && !(!copy.empty() && (copy.front() == '{' || copy.back() == '}'))) return kVcNotJson;
  // A tolerated parse failure can leave any value in root, and valid JSON may be an array or
  // number. The member lookups below are outside the try block, so they need an object.
  if (!root.isObject()) return kVcNoEnvelope;
  // Lookup through a const reference yields null for a missing member instead of inserting it, so
  // missing and null are treated alike.
  const Value& kind = std::as_const(root)["videoConference"];
  const Value& stamp = std::as_const(root)["timeStamp"];
  if (kind.isNull() || stamp.isNull() || std::as_const(root)["data"].isNull()) {
    return kVcNoEnvelope;
  }
  if (!kind.isString()) return kVcKindNotText;
  // Set as soon as the envelope is accepted, so it is 1 even when the kind turns out not to be
  // supported; the earlier returns leave it untouched.
  a.m_uResult = 1;
  try {
    if (stamp.isString()) {
      // Takes the leading digits: "12x" gives 12, and a text without a number gives 0 rather than
      // an error.
      a.m_lTimeStamp = static_cast<uint64_t>(atol(stamp.asCString()));
    } else {
      // A negative number fails isUInt64 and wraps in the cast, so -1 becomes the largest 64-bit
      // value. An object or array throws and ends as kVcWrongType.
      a.m_lTimeStamp = stamp.isUInt64() ? stamp.asUInt64() : static_cast<uint64_t>(stamp.asInt64());
    }
    const auto reader = m_readers->kinds.find(kind.asString());
    if (reader == m_readers->kinds.end()) {
      MOX_LOGW("Mox recv Vc Command is not supported %s", VcMaskSecrets(copy).c_str());
      return kVcNotSupported;
    }
    const Value& session = std::as_const(root)["sessionId"];
    // The session id is optional; without one the attribute keeps the value it came with.
    if (!session.isNull()) a.m_strSessionId = session.asString();
    return reader->second->ParseMsg(root["data"], a);
  } catch (const std::exception& e) {
    // Fields filled before the exception stay in the attribute, so a caller must go by the result.
    MOX_LOGE("Vc message with a member of the wrong type: %s", e.what());
    return kVcWrongType;
  }
}

void CVcProtocol::SerializeMoxVcStsConnSucReq(std::string& out, const VcAttribute& a) {
  Value root = Envelope("attach", a);
  root["data"]["stsAddress"] = a.m_strStsAddr + ":" + std::to_string(a.m_sStsPort);
  Write(out, root);
}

void CVcProtocol::SerializeMoxVcMuteReq(std::string& out, const VcAttribute& a) {
  Value data = Request("MUTE_SELF");
  // Only exactly 1 counts as muted; any other stored value is sent as 0.
  data["value"] = a.m_oOwnClient.m_cMute == 1 ? 1 : 0;
  WriteRequest(out, a, std::move(data));
}

void CVcProtocol::SerializeMoxVcInviteDevReq(std::string& out, const VcAttribute& a) {
  Value data = Request("INVITE_DEVICE");
  Value& device = data["value"];
  device["deviceSerial"] = a.m_strDevSerial;
  device["channelNo"] = a.m_uChannelNo;
  device["token"] = a.m_strToken;
  // Sent as a signed 16-bit number: 65535 goes out as -1.
  device["streamType"] = static_cast<int16_t>(a.m_sDevStreamType);
  WriteRequest(out, a, std::move(data));
}

void CVcProtocol::SerializeMoxVcScreenShareReq(std::string& out, const VcAttribute& a) {
  Value data = Request("SCREEN_SHARING");
  data["value"] = static_cast<int32_t>(a.m_uScreenShareValue);
  WriteRequest(out, a, std::move(data));
}

void CVcProtocol::SerializeMoxVcDissolveRoomReq(std::string& out, const VcAttribute& a) {
  Value data = Request("DISMISS_ROOM");
  data["value"] = a.m_uRoomId;
  WriteRequest(out, a, std::move(data));
}

void CVcProtocol::SerializeMoxVcSubRemoteStreamsReq(std::string& out, const VcAttribute& a) {
  Value data = Request(a.m_cUnsubscribe != 0 ? "UNSUBSCRIBE" : "SUBSCRIBE");
  // Made an array before the loop, so a null list or a zero count is sent as [] and not as null.
  Value& list = data["value"] = Value(MoxJson::arrayValue);
  for (uint32_t i = 0; a.m_pSubList != nullptr && i < a.m_uSubCount; ++i) {
    Value entry(MoxJson::objectValue);
    entry["clientId"] = a.m_pSubList[i];
    // One stream mode applies to the whole list; only the client id differs between entries.
    entry["streamMode"] = StreamMode(a.m_cSubStreamType);
    list.append(std::move(entry));
  }
  WriteRequest(out, a, std::move(data));
}

void CVcProtocol::SerializeMoxVcTransferReq(std::string& out, const VcAttribute& a,
                                            const std::string& relay) {
  Value data = Request("TRANSFER");
  data["value"]["transferType"] = 1;
  // The relay message is binary, which JSON text cannot carry directly, hence base64.
  data["value"]["transferInfo"] = mox::Base64Encode(relay);
  WriteRequest(out, a, std::move(data));
}

void CVcProtocol::SerializeMoxVcRoomInfoListReq(std::string& out, const VcAttribute& a) {
  WriteRequest(out, a, Request("ROOM_INFO_LIST"));
}

void CVcProtocol::SerializeMoxVcStreamHeadReq(std::string& out, const VcAttribute& a) {
  Value state(MoxJson::objectValue);
  state["streamHead"] = mox::Base64Encode(a.m_strStreamHead);
  WriteOwnState(out, a, "STATE_CHANGE", std::move(state));
}

void CVcProtocol::SerializeMoxVcStreamAbilityReq(std::string& out, const VcAttribute& a) {
  Value state(MoxJson::objectValue);
  state["streamMode"] = StreamMode(a.m_oOwnClient.m_cStreamMode);
  WriteOwnState(out, a, "STATE_CHANGE", std::move(state));
}

void CVcProtocol::SerializeMoxVcNetworkQualityReq(std::string& out, const VcAttribute& a) {
  Value state(MoxJson::objectValue);
  state["upbandwidth"] = a.m_uUpGrade;
  state["downbandwidth"] = a.m_uDownGrade;
  WriteOwnState(out, a, "NETWORK_STATE", std::move(state));
}

void CVcProtocol::SerializeMoxVcTransferResponse(std::string& out, const VcAttribute& a,
                                                 unsigned code, const std::string& relay,
                                                 const std::string& message_id) {
  Value root = Envelope("response", a);
  Value& data = root["data"];
  data["response"] = "TRANSFER";
  // The id comes from the caller and is not generated as in Request, so the answer can carry the
  // id of the request it belongs to.
  data["messageId"] = message_id;
  data["meta"]["code"] = code;
  data["meta"]["message"] = "TRANSFER Rsp";
  data["meta"]["moreInfo"] = mox::Base64Encode(relay);
  Write(out, root);
}

void CVcProtocol::SerializeMoxReconnectReq(std::string& out, const VcAttribute& a) {
  Value root = Envelope("reconnect", a);
  root["clientType"] = a.m_sClientType;
  root["moxClientVersion"] = kMoxVersion;
  Value& data = root["data"];
  data["roomId"] = a.m_uRoomId;
  data["clientId"] = a.m_uClientId;
  data["nickName"] = a.m_strCustomId;
  data["avatarUrl"] = "";
  // Repeats the own mute flag, stream head and stream mode in one object, encoded just as the
  // separate requests encode them.
  Value& state = data["expectedState"];
  state["mute"] = a.m_oOwnClient.m_cMute == 1 ? 1 : 0;
  state["streamHead"] = mox::Base64Encode(a.m_strStreamHead);
  state["streamMode"] = StreamMode(a.m_oOwnClient.m_cStreamMode);
  Write(out, root);
}

bool CVcProtocol::WriteAttribute(std::string& out, unsigned char tag, const unsigned char* value,
                                 unsigned length) {
  return mox::WriteAttribute(out, tag, value, length);
}

void CVcProtocol::SerializeMoxVcFIRResponse(std::string& out, const VcAttribute& /*attribute*/,
                                            unsigned sequence) {
  StartRelay(out, kVcRelayKeyFrameAnswer, sequence);
  // The answer's body is a single attribute holding 0 in four bytes; the sequence in the head is
  // what varies between answers.
  mox::WriteIntAttribute(out, kVcRelayValueTag, 0, 4);
  FinishRelay(out);
}

bool CVcProtocol::SerializeMoxVcUserDefinedReq(std::string& out, const std::string& text,
                                               unsigned sequence) {
  // Checked before anything is built, since a longer text would overflow the 16-bit body length.
  // On refusal out is emptied, so no earlier content can be sent by mistake.
  if (text.size() > kMaxRelayText) {
    MOX_LOGE("custom message of %zu bytes does not fit a relay message", text.size());
    out.clear();
    return false;
  }
  StartRelay(out, kVcRelayCustomMessage, sequence);
  mox::WriteAttribute(out, kVcRelayValueTag, text);
  FinishRelay(out);
  return true;
}
