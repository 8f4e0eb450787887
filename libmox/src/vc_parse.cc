/*
 * Reads the conference's JSON messages, and the binary relay messages inside transfer directives,
 * into one VcAttribute that carries state from message to message. The message, response and
 * directive parsers look a name up in a code table to store its kind, then hand the inner value to
 * the reader registered under that name; join results and timer syncs are read directly. The
 * readers keep m_vecClients current and set mark bytes beside values that count as news. The join
 * result should come first, since later sharing and timer-sync reading compare against the own
 * client id it stores. Fields stored before a failure stay.
 */
#include "libmox/src/vc_parse.h"

#include <stdlib.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "libmox/src/mox_attribute.h"
#include "libmox/src/mox_base64.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/vc_protocol.h"
#include "libqvrtc/src/common/byte_io.h"

namespace {

using MoxJson::Value;

// Logged for the own client's entry of a timer sync that lacks a value.
constexpr int kAbsent = 255;

bool Present(const Value& v) { return !v.isNull(); }

// Client ids come as numbers or as decimal strings.
uint32_t ClientIdOf(const Value& v) {
  // "42" gives 42; text that does not start with a number gives 0.
  if (v.isString()) return static_cast<uint32_t>(atoi(v.asCString()));
  return v.asUInt();
}

// Keeps only the low eight bits: 1 stays 1, while 256 would become 0.
uint8_t Byte(const Value& v) { return static_cast<uint8_t>(v.asInt()); }

// Gives end() for an unknown id, so callers compare before use. The iterator points into
// m_vecClients and must not be kept across an erase or push_back.
std::vector<VcClientInfo>::iterator FindClient(VcAttribute& a, uint32_t id) {
  return std::find_if(a.m_vecClients.begin(), a.m_vecClients.end(),
                      [id](const VcClientInfo& c) { return c.m_uClientId == id; });
}

// Removes every entry with this id and does nothing when there is none, so callers need not look
// first.
void EraseClient(VcAttribute& a, uint32_t id) {
  a.m_vecClients.erase(std::remove_if(a.m_vecClients.begin(), a.m_vecClients.end(),
                                      [id](const VcClientInfo& c) { return c.m_uClientId == id; }),
                       a.m_vecClients.end());
}

// A missing member leaves the field as it is. The timer sync relies on this: it passes a copy of a
// known client, whose old names then survive a message that omits them.
void ReadNames(const Value& e, VcClientInfo& c) {
  if (Present(e["customId"])) c.m_strCustomId = e["customId"].asString();
  if (Present(e["nickName"])) c.m_strNickName = e["nickName"].asString();
  if (Present(e["role"])) c.m_cRole = Byte(e["role"]);
  if (Present(e["clientType"])) c.m_cClientType = Byte(e["clientType"]);
}

// A participant as a join, list or room information names it, from a fresh
// entry (mute 1): a mute other than 1, any stream mode and any stream head
// count as news.
VcClientInfo ReadNewClient(const Value& e) {
  // For a state of mute 0 and streamMode 0 both marks are set: mute differs from the default 1,
  // and a stream mode counts by being present, even when it equals the default 0. With mute 1 the
  // mute mark stays 0.
  VcClientInfo c;
  c.m_uClientId = ClientIdOf(e["clientId"]);
  ReadNames(e, c);
  const Value& state = e["state"];
  if (Present(state["mute"])) {
    const uint8_t mute = Byte(state["mute"]);
    if (mute != 1) {
      c.m_cMuteMark = 1;
      c.m_cMute = mute;
    }
  }
  if (Present(state["streamMode"])) {
    c.m_cStreamModeMark = 1;
    c.m_cStreamMode = Byte(state["streamMode"]);
  }
  if (Present(state["streamHead"])) {
    c.m_cStreamHeadMark = 1;
    c.m_strStreamHead = mox::Base64Decode(state["streamHead"].asString());
  }
  return c;
}

// Throws the library's type error for a list that is not an array, as a
// conversion would.
const Value& ArrayOf(const Value& v) {
  if (!v.isArray()) throw MoxJson::LogicError("a list member that is not an array");
  return v;
}

// "roomState" "screenSharingState" of room information and timer syncs.
void ReadSharing(const Value& room_state, VcAttribute& a) {
  const Value& share = room_state["screenSharingState"];
  const int32_t enable = share["enable"].asInt();
  const int32_t client = static_cast<int32_t>(ClientIdOf(share["clientId"]));
  // The own client's sharing is recorded but is no news to this side, so the mark is cleared
  // instead of set.
  if (static_cast<uint32_t>(client) == a.m_uClientId) {
    a.m_iScreenSharingEnable = enable;
    a.m_iScreenSharingClientId = client;
    a.m_cScreenShareMark = 0;
    MOX_LOGI("selfSharing SharingStatus:%d ShareClient:%d", enable, client);
    return;
  }
  // While sharing is off, a different client id alone is no change: stored 0 and client 5 against
  // a received 0 and client 7 returns here, keeping 5. With enable 1 on both sides, 5 against 7
  // goes on and sets the mark.
  if (enable == a.m_iScreenSharingEnable && (enable != 1 || client == a.m_iScreenSharingClientId)) {
    return;
  }
  MOX_LOGI("SharingStatus:[%d->%d] ShareClient:[%d->%d]", a.m_iScreenSharingEnable, enable,
           a.m_iScreenSharingClientId, client);
  a.m_iScreenSharingEnable = enable;
  a.m_iScreenSharingClientId = client;
  a.m_cScreenShareMark = 1;
}

void NotSupported(const std::string& name) {
  MOX_LOGW("Mox recv Vc Command is not supported %s", name.c_str());
}

// The head of a response or directive: its name under `key` (whose kind is
// stored) and its message id. kVcRead, or the result that ends the reading.
int ReadNamed(const Value& d, const char* key, const VcCodeTable& codes, VcAttribute& a,
              std::string* name) {
  // The steps run in a fixed order: an unknown name leaves m_uMsgKind alone, but a known name
  // stores its kind before the message id is checked, so kVcNoMessageId comes back with the new
  // kind already set.
  if (d[key].isNull()) return kVcNoName;
  *name = d[key].asString();
  const auto code = codes.find(*name);
  if (code == codes.end()) {
    NotSupported(*name);
    return kVcNotSupported;
  }
  a.m_uMsgKind = code->second;
  if (d["messageId"].isNull()) return kVcNoMessageId;
  a.m_strMessageId = d["messageId"].asString();
  return kVcRead;
}

}  // namespace

// The two tables are separate on purpose of lookup: a name in m_codes without an entry in
// m_readers, such as SCREEN_SHARING or ROOM_INFO_LIST, still stores its kind, but an event with a
// payload then ends in kVcNotSupported. A new event needs an entry in both to be read.
VcParseMessage::VcParseMessage()
    : m_codes{{"STATE_CHANGE", kVcKindStateChange},
              {"JOIN", kVcKindJoin},
              {"EXIT", kVcKindExit},
              {"LIST", kVcKindList},
              {"SCREEN_SHARING", kVcKindScreenShare},
              {"ROOM_STATE_CHANGE", kVcKindRoomStateChange},
              {"NETWORK_STATE", kVcKindNetworkState},
              {"REJOIN", kVcKindRejoin},
              {"ROOM_INFO_LIST", kVcKindRoomInfoList}},
      m_readers{{"STATE_CHANGE", std::make_shared<VcParseMessageStateChange>()},
                {"JOIN", std::make_shared<VcParseMessageJoin>()},
                {"EXIT", std::make_shared<VcParseMessageExit>()},
                {"LIST", std::make_shared<VcParseMessageList>()},
                {"ROOM_STATE_CHANGE", std::make_shared<VcParseMessageRoomStateChange>()},
                {"NETWORK_STATE", std::make_shared<VcParseMessageNetQuality>()},
                {"REJOIN", std::make_shared<VcParseMessageRejoin>()}} {}

int VcParseMessage::ParseMsg(Value& data, VcAttribute& a) {
  // The lookup goes through a const view, so testing for a member does not add it to the message.
  // The payload is later fetched without const because the readers take a mutable reference.
  const Value& event = std::as_const(data)["event"];
  if (event.isNull()) return kVcNoEvent;
  const std::string name = event.asString();
  const auto code = m_codes.find(name);
  if (code == m_codes.end()) {
    NotSupported(name);
    return kVcNotSupported;
  }
  a.m_uMsgKind = code->second;
  if (std::as_const(data)["payload"].isNull()) return kVcNoPayload;
  const auto reader = m_readers.find(name);
  if (reader == m_readers.end()) {
    NotSupported(name);
    return kVcNotSupported;
  }
  const int result = reader->second->ParseMsg(data["payload"], a);
  // m_uResult is cleared only after a full read; on any other return it keeps its earlier value,
  // so callers should go by the returned code first.
  if (result == kVcRead) a.m_uResult = 0;
  return result;
}

// SUBSCRIBE and UNSUBSCRIBE share one kind, so the kind alone does not tell their answers apart.
// Only ROOM_INFO_LIST has content beyond the code and message, hence the single reader.
VcParseResponse::VcParseResponse()
    : m_codes{{"MUTE_ALL", kVcKindMuteAllRsp},           {"MOVE_OUT", kVcKindMoveOutRsp},
              {"SCREEN_SHARING", kVcKindScreenShareRsp}, {"INVITE_DEVICE", kVcKindInviteDevRsp},
              {"MUTE_SELF", kVcKindMuteSelfRsp},         {"DISMISS_ROOM", kVcKindDismissRoomRsp},
              {"SUBSCRIBE", kVcKindSubscribeRsp},        {"UNSUBSCRIBE", kVcKindSubscribeRsp},
              {"ROOM_INFO_LIST", kVcKindRoomInfoList}},
      m_readers{{"ROOM_INFO_LIST", std::make_shared<VcParseMessageRoomInfoList>()}} {}

int VcParseResponse::ParseMsg(Value& data, VcAttribute& a) {
  const Value& d = data;
  std::string name;
  if (const int result = ReadNamed(d, "response", m_codes, a, &name); result != kVcRead) {
    return result;
  }
  const Value& meta = d["meta"];
  if (meta.isNull()) return kVcNoContent;
  if (meta["code"].isNull()) return kVcNoCode;
  // Cleared first so that a code that fails to convert, and throws, leaves 0 rather than the code
  // of an earlier response.
  a.m_uRspCode = 0;
  a.m_uRspCode = meta["code"].asUInt();
  if (Present(meta["message"])) a.m_strRspMessage = meta["message"].asString();
  a.m_uResult = 0;
  const auto reader = m_readers.find(name);
  // Having no reader is the normal case for a response: its code and message are already stored,
  // so the result is kVcRead even though the name is logged.
  if (reader == m_readers.end()) {
    NotSupported(name);
    return kVcRead;
  }
  // When moreInfo is missing, the reader is given a null value and answers kVcNoName, since it
  // finds no roomState there.
  return reader->second->ParseMsg(data["meta"]["moreInfo"], a);
}

VcParseDirective::VcParseDirective()
    : m_codes{{"MUTE_ALL", kVcKindMuteAllDirective},
              {"MOVE_OUT", kVcKindMoveOutDirective},
              {"SCREEN_SHARING", kVcKindScreenShare},
              {"TRANSFER", kVcKindTransfer}},
      m_readers{{"TRANSFER", std::make_shared<VcParseDirectiveTransfer>()}} {}

int VcParseDirective::ParseMsg(Value& data, VcAttribute& a) {
  const Value& d = data;
  // Reset as soon as the message names a directive, so a TRANSFER or an unsupported directive does
  // not show the value of an earlier one.
  if (!d["directive"].isNull()) a.m_iDirectiveValue = 0;
  std::string name;
  if (const int result = ReadNamed(d, "directive", m_codes, a, &name); result != kVcRead) {
    return result;
  }
  if (d["value"].isNull()) return kVcNoContent;
  const auto reader = m_readers.find(name);
  if (reader != m_readers.end()) {
    // Stored before the reader runs, so the id for the answer is there even when the transfer
    // itself cannot be read. m_strMessageId is overwritten by the next response or directive that
    // has an id.
    a.m_strTransferText = a.m_strMessageId;
    return reader->second->ParseMsg(data["value"], a);
  }
  // Directives without a reader carry a plain integer: MUTE_ALL with value 1 stores the kind
  // kVcKindMuteAllDirective and 1 here.
  a.m_iDirectiveValue = d["value"].asInt();
  a.m_uResult = 0;
  return kVcRead;
}

// LIMIT and SYSTEM_LIMIT give the same code 17; m_strFailCause keeps the text that tells them
// apart.
VcParseFail::VcParseFail()
    : m_causes{{"AUTH_ERROR", 605}, {"REPEAT_JOIN", 19}, {"LIMIT", 17}, {"SYSTEM_LIMIT", 17}} {}

int VcParseFail::ParseMsg(Value& data, VcAttribute& a) {
  a.m_uMsgKind = kVcKindJoinResult;
  const Value& cause = std::as_const(data)["cause"];
  if (cause.isNull()) return kVcNoContent;
  // The text is stored before the lookup, so an unknown cause can still be reported; m_uResult
  // then stays as it was.
  a.m_strFailCause = cause.asString();
  const auto code = m_causes.find(a.m_strFailCause);
  if (code == m_causes.end()) {
    NotSupported(a.m_strFailCause);
    return kVcNotSupported;
  }
  a.m_uResult = code->second;
  return kVcRead;
}

// An acknowledgement carries nothing to store, so it counts as read without touching the
// attribute.
int VcParseAck::ParseMsg(Value& /*data*/, VcAttribute& /*a*/) { return kVcRead; }

int VcParseSuccess::ParseMsg(Value& data, VcAttribute& a) {
  const Value& d = data;
  a.m_uMsgKind = kVcKindJoinResult;
  // Without a roomState nothing but the kind is stored. A missing client id is only logged, and
  // the previous own id stays in use.
  const Value& room_state = d["roomState"];
  if (room_state.isNull()) return kVcNoName;
  if (d["clientId"].isNull()) {
    MOX_LOGE("ClientId is NULL");
  } else {
    a.m_uClientId = ClientIdOf(d["clientId"]);
    a.m_oOwnClient.m_uClientId = a.m_uClientId;
  }
  // The marks here are set whenever a value is present, changed or not, so the first room state
  // after joining is reported in full. Room state changes, by contrast, compare with the stored
  // value first.
  if (Present(room_state["allMuting"])) {
    a.m_cAllMuting = Byte(room_state["allMuting"]);
    a.m_cAllMutingMark = 1;
  }
  if (Present(room_state["cloudRecording"])) {
    a.m_cCloudRecording = Byte(room_state["cloudRecording"]);
    a.m_cCloudRecordingMark = 1;
  }
  const Value& share = room_state["screenSharingState"];
  if (Present(share)) {
    a.m_iScreenSharingEnable = share["enable"].asInt();
    a.m_iScreenSharingClientId = static_cast<int32_t>(ClientIdOf(share["clientId"]));
    a.m_cScreenShareMark = 1;
  }
  if (Present(d["requiredState"]["mute"])) {
    a.m_cRequiredMute = d["requiredState"]["mute"].asBool() ? 1 : 0;
  }
  if (Present(d["streamSecret"])) a.m_strStreamSecret = d["streamSecret"].asString();

  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  const Value& config = d["config"];
  if (Present(config["loglevel"])) {
    a.m_uLogLevel = config["loglevel"].asUInt();
    // The server can raise the log level but not lower it: with level 3 in use, a configured 2 is
    // kept in m_uLogLevel while the level in use stays 3.
    if (a.m_uLogLevel > gold.GetLogLevel()) gold.SetLogLevel(a.m_uLogLevel);
    MOX_LOGI("Get log level: %d ", a.m_uLogLevel);
  }
  if (Present(config["udpKeepaliveInterval"])) {
    gold.m_cUdpKeepaliveInterval = Byte(config["udpKeepaliveInterval"]);
    MOX_LOGI("Get udpKeepaliveInterval: %d ", gold.m_cUdpKeepaliveInterval.load());
  }
  if (Present(config["udpKeepaliveTimeoutTimes"])) {
    gold.m_cUdpKeepaliveTimeoutTimes = Byte(config["udpKeepaliveTimeoutTimes"]);
    MOX_LOGI("Get udpKeepaliveTimeoutTimes: %d ", gold.m_cUdpKeepaliveTimeoutTimes.load());
  }
  // Called once, after both values are stored, so that nobody woken by it sees a new interval
  // beside an old count.
  if (Present(config["udpKeepaliveInterval"]) || Present(config["udpKeepaliveTimeoutTimes"])) {
    gold.TimedSettingsChanged();  // handles waiting now take the new times
  }
  if (Present(config["IOSSilenceInterval"])) {
    gold.m_cSilenceInterval = Byte(config["IOSSilenceInterval"]);
    MOX_LOGI("Get IOSSilenceInterval: %d ", gold.m_cSilenceInterval.load());
  }
  const Value& ip_info = d["clientIpInfo"];
  if (Present(ip_info)) {
    // The three values are set together in one call, so each starts from what its getter returns
    // and a member missing from the message is passed back unchanged.
    std::string ip = gold.GetConferenceMessageIdText();
    std::string isp = gold.GetClientIsp();
    std::string province = gold.GetClientProvince();
    if (Present(ip_info["ip"])) ip = ip_info["ip"].asString();
    if (Present(ip_info["isp"])) isp = ip_info["isp"].asString();
    if (Present(ip_info["province"])) province = ip_info["province"].asString();
    gold.SetClientAddressInfo(ip, isp, province);
  }
  a.m_uResult = 0;
  return kVcRead;
}

int VcParseRoomInfoTimerSync::ParseMsg(Value& data, VcAttribute& a) {
  const Value& d = data;
  a.m_uMsgKind = kVcKindRoomInfoTimerSync;
  const Value& room_state = d["roomState"];
  if (room_state.isNull()) return kVcNoName;
  // Sharing is applied before the list is checked, so a sync without a list still updates it and
  // leaves the participants alone.
  ReadSharing(room_state, a);
  if (d["list"].isNull()) return kVcNoName;
  // The new list is built aside because FindClient still needs the old one, and because an entry
  // that throws then leaves m_vecClients whole. The sync is a full picture: a client it does not
  // name is gone after the move below. With 5 and 8 stored and 5 and 9 received, the result is 5
  // with its old data and 9 as a new client.
  std::vector<VcClientInfo> clients;
  for (const Value& e : ArrayOf(d["list"])) {
    const uint32_t id = ClientIdOf(e["clientId"]);
    const Value& state = e["state"];
    // The own client is left out of the rebuilt list; its values are only logged.
    if (id == a.m_uClientId) {
      MOX_LOGI("room_info_timer_sync own client:%u mute:%d streamMode:%d", id,
               Present(state["mute"]) ? state["mute"].asInt() : kAbsent,
               Present(state["streamMode"]) ? state["streamMode"].asInt() : kAbsent);
      continue;
    }
    const auto known = FindClient(a, id);
    if (known == a.m_vecClients.end()) {
      clients.push_back(ReadNewClient(e));
      continue;
    }
    // Starting from a copy keeps marks that are already set, the stream head and the grades, none
    // of which the sync resets. Mute and stream mode set their marks only when they differ from
    // the stored value.
    VcClientInfo c = *known;
    if (Present(state["mute"])) {
      const uint8_t mute = Byte(state["mute"]);
      if (mute != c.m_cMute) {
        MOX_LOGI("clientId:%d audio-mute:[%d->%d]", id, c.m_cMute, mute);
        c.m_cMute = mute;
        c.m_cMuteMark = 1;
      }
    }
    if (Present(state["streamMode"])) {
      const uint8_t mode = Byte(state["streamMode"]);
      if (mode != c.m_cStreamMode) {
        MOX_LOGI("clientId:%d streamMode:[%d->%d]", id, c.m_cStreamMode, mode);
        c.m_cStreamMode = mode;
        c.m_cStreamModeMark = 1;
      }
    }
    ReadNames(e, c);
    clients.push_back(std::move(c));
  }
  a.m_vecClients = std::move(clients);
  a.m_uResult = 0;
  return kVcRead;
}

int VcParseMessageStateChange::ParseMsg(Value& payload, VcAttribute& a) {
  for (const Value& e : ArrayOf(payload)) {
    const Value& state = e["state"];
    if (state.isNull()) {
      MOX_LOGW("VcParseMessageStateChange not found state");
      continue;
    }
    // An id not in the list is skipped, not added; clients enter through joins, lists and syncs.
    const auto c = FindClient(a, ClientIdOf(e["clientId"]));
    if (c == a.m_vecClients.end()) continue;
    if (Present(state["mute"])) {
      const uint8_t mute = Byte(state["mute"]);
      // Only 1 on top of 1 is ignored. A repeated 0 sets the mark again, unlike in the timer sync,
      // where equal values are no news.
      if (!(mute == 1 && c->m_cMute == 1)) {
        c->m_cMuteMark = 1;
        c->m_cMute = mute;
      }
    }
    if (Present(state["streamMode"])) {
      const uint8_t mode = Byte(state["streamMode"]);
      // Likewise only 0 on top of 0 is ignored: mode 3 received twice marks the client both times.
      if (!(mode == 0 && c->m_cStreamMode == 0)) {
        c->m_cStreamModeMark = 1;
        c->m_cStreamMode = mode;
      }
    }
    if (Present(state["streamHead"])) {
      c->m_cStreamHeadMark = 1;
      c->m_strStreamHead = mox::Base64Decode(state["streamHead"].asString());
    }
  }
  return kVcRead;
}

int VcParseMessageRoomStateChange::ParseMsg(Value& payload, VcAttribute& a) {
  // Each entry may carry just part of the room state; absent members keep the stored values, and
  // several entries apply in order, the last one winning.
  for (const Value& e : ArrayOf(payload)) {
    const Value& room_state = e["roomState"];
    if (room_state.isNull()) continue;
    const Value& share = room_state["screenSharingState"];
    if (Present(share["clientId"])) {
      const int32_t client = static_cast<int32_t>(ClientIdOf(share["clientId"]));
      if (client != a.m_iScreenSharingClientId) {
        a.m_iScreenSharingClientId = client;
        a.m_cScreenShareMark = 1;
      }
    }
    if (Present(share["enable"])) a.m_iScreenSharingEnable = share["enable"].asInt();
    if (Present(room_state["cloudRecording"])) {
      const uint8_t v = Byte(room_state["cloudRecording"]);
      // Compared first, so a repeated state does not raise the mark again.
      if (v != a.m_cCloudRecording) {
        a.m_cCloudRecording = v;
        a.m_cCloudRecordingMark = 1;
      }
    }
    if (Present(room_state["allMuting"])) {
      const uint8_t v = Byte(room_state["allMuting"]);
      if (v != a.m_cAllMuting) {
        a.m_cAllMuting = v;
        a.m_cAllMutingMark = 1;
      }
    }
  }
  return kVcRead;
}

int VcParseMessageJoin::ParseMsg(Value& payload, VcAttribute& a) {
  for (const Value& e : ArrayOf(payload)) {
    VcClientInfo c = ReadNewClient(e);
    // Erasing before appending keeps the id unique in the list. A client that joins again moves to
    // the end and starts from the message alone, without its old names, grades or marks.
    EraseClient(a, c.m_uClientId);
    a.m_vecClients.push_back(c);
    // The list gets its copy first, as the move empties c. With several entries in one message,
    // m_oJoinClient holds the last.
    a.m_oJoinClient = std::move(c);
  }
  return kVcRead;
}

int VcParseMessageRejoin::ParseMsg(Value& payload, VcAttribute& a) {
  for (const Value& e : ArrayOf(payload)) {
    // Handled as a join: the old entry is replaced, so nothing from before the break is carried
    // over, and the client is reported through m_oJoinClient too.
    VcClientInfo c = ReadNewClient(e);
    MOX_LOGI("VcParseMessageRejoin clientId:%d streamMode:%d", c.m_uClientId, c.m_cStreamMode);
    EraseClient(a, c.m_uClientId);
    a.m_vecClients.push_back(c);
    a.m_oJoinClient = std::move(c);
  }
  return kVcRead;
}

int VcParseMessageExit::ParseMsg(Value& payload, VcAttribute& a) {
  for (const Value& e : ArrayOf(payload)) {
    // The record holds just the id and the cause; the names are lost with the erased entry, so a
    // caller that needs them must look them up before parsing. It is filled even for an id not in
    // the list, and the last entry wins.
    VcClientInfo c;
    c.m_uClientId = ClientIdOf(e["clientId"]);
    if (Present(e["cause"])) c.m_strCause = e["cause"].asString();
    EraseClient(a, c.m_uClientId);
    a.m_oExitClient = std::move(c);
  }
  return kVcRead;
}

int VcParseMessageList::ParseMsg(Value& payload, VcAttribute& a) {
  // Checked before the clear, so a payload that is not an array throws while the old list is still
  // whole.
  const Value& list = ArrayOf(payload);
  a.m_vecClients.clear();
  for (const Value& e : list) a.m_vecClients.push_back(ReadNewClient(e));
  return kVcRead;
}

int VcParseMessageNetQuality::ParseMsg(Value& payload, VcAttribute& a) {
  for (const Value& e : ArrayOf(payload)) {
    const auto c = FindClient(a, ClientIdOf(e["clientId"]));
    // Quality reports only update known clients; other ids are passed over.
    if (c == a.m_vecClients.end()) continue;
    const Value& state = e["state"];
    if (Present(state["upbandwidth"])) {
      const uint8_t up = Byte(state["upbandwidth"]);
      // A steady grade raises no mark: 3 after 3 is ignored, 2 after 3 is stored and marked. The
      // downward grade works the same way.
      if (up != c->m_cUpGrade) {
        c->m_cUpGrade = up;
        c->m_cUpGradeMark = 1;
      }
    }
    if (Present(state["downbandwidth"])) {
      const uint8_t down = Byte(state["downbandwidth"]);
      if (down != c->m_cDownGrade) {
        c->m_cDownGrade = down;
        c->m_cDownGradeMark = 1;
      }
    }
  }
  return kVcRead;
}

int VcParseMessageRoomInfoList::ParseMsg(Value& info, VcAttribute& a) {
  const Value& i = info;
  const Value& room_state = i["roomState"];
  if (room_state.isNull()) return kVcNoName;
  // As in the timer sync, sharing is taken before the list is looked for, so kVcNoName can follow
  // an updated sharing state.
  ReadSharing(room_state, a);
  if (i["list"].isNull()) return kVcNoName;
  const Value& list = ArrayOf(i["list"]);
  // Unlike the timer sync, this starts over: known clients are read as new ones, so their earlier
  // grades and marks go, and the own client is kept if the list names it.
  a.m_vecClients.clear();
  for (const Value& e : list) a.m_vecClients.push_back(ReadNewClient(e));
  return kVcRead;
}

int VcParseDirectiveTransfer::ParseMsg(Value& value, VcAttribute& a) {
  const Value& v = value;
  const Value& source = v["source"];
  if (source.isString()) {
    const std::string text = source.asString();
    // The test for empty text is needed because all_of is true for an empty range. Any other
    // character, as in "12a" or "-1", leaves the earlier sender id in place.
    if (!text.empty() &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      a.m_uCustomSenderId = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
    }
  }
  if (v["transferInfo"].isNull()) return kVcNoCode;
  const std::string relay = mox::Base64Decode(v["transferInfo"].asString());
  // The relay bytes are binary and may hold zeros, so data and size are passed instead of a C
  // string.
  ParseVcMessage(relay.data(), static_cast<unsigned>(relay.size()), a);
  return kVcRead;
}

int VcParseDirectiveTransfer::ParseVcMessage(const char* data, unsigned length, VcAttribute& a) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  // This check also keeps the subtraction of the head size below from wrapping around.
  if (bytes == nullptr || length < kVcRelayHeadSize) return 0;
  if (bytes[0] != kVcRelayMagic) {
    MOX_LOGW("relay_message invalid, head is not $ panck erase length: %d", length);
    return 0;
  }
  const uint16_t body_length = qvrtc::ByteReader<uint16_t>::ReadBigEndian(bytes + 2);
  // Type and sequence are stored before the body is looked at, so a message without a body still
  // gives them although the result is 0.
  a.m_uTransferType = bytes[1];
  a.m_uSequence = qvrtc::ByteReader<uint32_t>::ReadBigEndian(bytes + 4);
  MOX_LOGI("ParseVcMessage length: %d sequence: %d type: %d", body_length, a.m_uSequence,
           a.m_uTransferType);
  if (body_length == 0) return 0;
  // A head that announces more than arrived is read as far as the bytes go.
  const size_t body = std::min<size_t>(body_length, length - kVcRelayHeadSize);
  mox::AttributeReader reader(bytes + kVcRelayHeadSize, body);
  mox::Attribute attribute;
  while (reader.Next(&attribute)) {
    MOX_LOGD("read attri type: %d", attribute.tag);
    if (attribute.tag != kVcRelayValueTag) continue;
    // The type from the head decides how the same tag is read: as raw bytes for a custom message,
    // as an integer for any other type. A repeated tag overwrites the earlier value.
    if (a.m_uTransferType == kVcRelayCustomMessage) {
      a.m_strCustomPayload.assign(reinterpret_cast<const char*>(attribute.value), attribute.length);
    } else {
      a.m_uReqStreamType =
          static_cast<uint32_t>(mox::ParseInteger(attribute.value, attribute.length));
      MOX_LOGD("read attri value: %d", a.m_uReqStreamType);
    }
  }
  if (!reader.complete()) MOX_LOGE("read attri null");
  // Attributes with other tags are counted as well, so 1 means that something was read, not that a
  // value was stored.
  return reader.count() > 0 ? 1 : 0;
}
