/*
 * Turns an StsAttribute into the bytes of one signalling or dispatcher message and back. Serialize
 * writes a head, walks the command's row in CommandTable, fetches the values through IntValue or
 * TextValue and finally patches the body length into the head. In the other direction
 * MessageFromArray reads a signalling head and passes the body to Userialize, which hands one
 * attribute after another to Store. Received attributes are not compared with the table. An
 * attribute that is both written and read needs matching entries in the table, in one of the value
 * lookups and in Store, under the same tag.
 */
#include "libmox/src/sts_protocol.h"

#include <map>
#include <vector>

#include "libmox/src/mox_attribute.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_utility.h"
#include "libqvrtc/src/common/byte_io.h"

namespace {

// First byte of both head formats, signalling and dispatcher.
constexpr uint8_t kMarker = '$';
constexpr uint8_t kString = 0;  // width of text and byte-string attributes

// How a field is written: its tag and width (0: text, left out when empty).
struct Field {
  uint8_t tag;
  uint8_t width;
};

// The attributes of each command the client writes, in order.
const std::map<uint16_t, std::vector<Field>>& CommandTable() {
  // Built on the first call and kept, so the returned reference stays valid. The order within a
  // row is the order of the bytes sent, and the width must suit the tag: 0 leads to TextValue,
  // another number to IntValue.
  static const std::map<uint16_t, std::vector<Field>> table = {
      {MoxStartReq, {{1, 1},  {2, 1},  {3, 1},  {4, 1},  {11, 4}, {6, 4},  {5, 4},  {18, 0},
                     {7, 0},  {23, 0}, {8, 0},  {9, 0},  {32, 0}, {33, 4}, {60, 2}, {64, 4},
                     {65, 4}, {75, 4}, {28, 0}, {78, 0}, {79, 0}, {76, 0}}},
      {MoxStartRsp,
       {{10, 2},
        {22, 2},
        {21, 0},
        {11, 4},
        {28, 0},
        {27, 4},
        {5, 4},
        {13, 4},
        {14, 4},
        {6, 4},
        {15, 0},
        {24, 1},
        {58, 1},
        {59, 1},
        {9, 0},
        {65, 4}}},
      {MoxJoinReq, {{72, 1}, {1, 1},  {3, 1},  {4, 1},  {5, 4},  {18, 0}, {11, 4}, {6, 4},
                    {23, 0}, {7, 0},  {8, 0},  {9, 0},  {32, 0}, {33, 4}, {60, 2}, {64, 4},
                    {65, 4}, {76, 0}, {28, 0}, {78, 0}, {79, 0}, {83, 1}, {86, 0}}},
      {MoxJoinRsp,
       {{72, 1},
        {10, 2},
        {11, 4},
        {27, 4},
        {5, 4},
        {28, 0},
        {13, 4},
        {14, 4},
        {6, 4},
        {15, 0},
        {24, 1},
        {58, 1},
        {59, 1},
        {9, 0},
        {65, 4}}},
      {MoxStopReq,
       {{1, 1},
        {2, 1},
        {11, 4},
        {5, 4},
        {6, 4},
        {19, 4},
        {13, 4},
        {17, 0},
        {4, 1},
        {7, 0},
        {23, 0},
        {8, 0},
        {9, 0}}},
      {MoxStopRsp, {{11, 4}, {6, 4}, {23, 0}, {13, 4}, {5, 4}, {19, 4}, {14, 4}, {9, 0}}},
      {MoxKeepLiveReq, {{11, 4}, {5, 4}, {6, 4}, {9, 0}}},
      {MoxKeepLiveRsp, {{11, 4}, {13, 4}, {5, 4}, {14, 4}, {9, 0}}},
      {MoxInivteTmpRsp, {{11, 4}, {6, 4}, {18, 0}, {5, 4}, {9, 0}, {32, 0}}},
      {MoxInivteAck, {{11, 4}, {16, 4}, {9, 0}}},
      {MoxDataReq, {{11, 4}, {6, 4}, {25, 0}, {9, 0}}},
      {MoxTransferTypeReq, {{11, 4}, {6, 4}, {5, 4}, {26, 1}, {9, 0}}},
      {MoxTransferTypeRsp, {{5, 4}, {26, 1}, {14, 4}, {9, 0}, {32, 0}}},
      {MoxForceIFrameReq, {{11, 4}, {6, 4}, {5, 4}, {14, 4}, {9, 0}}},
      {MoxRefuseReq, {{1, 1}, {3, 1}, {4, 1}, {5, 4}, {11, 4}, {23, 0}, {8, 0}, {9, 0}}},
      {MoxRefuseRsp, {{11, 4}, {5, 4}, {13, 4}, {14, 4}, {7, 0}, {9, 0}}},
      {MoxOtherJoinNotify, {{1, 1}, {3, 1}, {11, 4}, {23, 0}, {6, 4}, {9, 0}, {69, 4}, {70, 2}}},
      {NoOneAnsweredReq, {{1, 1}, {3, 1}, {4, 1}, {5, 4}, {11, 4}, {23, 0}, {8, 0}, {9, 0}}},
      {NoOneAnsweredRsp, {{11, 4}, {5, 4}, {13, 4}, {14, 4}, {7, 0}, {9, 0}}},
      {MoxTransferInfoCmd, {{11, 4}, {6, 4}, {17, 0}, {9, 0}}},
      {MoxStatusNotify, {{11, 4}}},
      {MoxShareScreenReq, {{11, 4}, {6, 4}, {67, 0}, {66, 2}}},
      {MoxSubRemoteStreamsReq, {{11, 4}, {6, 4}, {71, 0}, {73, 1}, {74, 1}, {81, 0}}},
      {MoxReconnectReq,
       {{1, 1},
        {2, 1},
        {3, 1},
        {4, 1},
        {11, 4},
        {6, 4},
        {5, 4},
        {18, 0},
        {7, 0},
        {23, 0},
        {8, 0},
        {9, 0},
        {32, 0},
        {33, 4},
        {60, 2},
        {64, 4},
        {65, 4},
        {75, 4}}},
      {MoxTransferVcInfoReq, {{11, 4}, {6, 4}, {81, 0}}},
      // Tags 1 and 3 of the dispatcher request carry the role and the line.
      {ClnVtmReq, {{1, 1}, {23, 0}, {11, 4}, {9, 0}, {77, 4}, {3, 4}}},
      {ClnVtmRsp, {{11, 4}, {22, 2}, {3, 1}, {21, 0}, {13, 4}, {9, 0}}},
  };
  return table;
}

// The command matters because tags 1 and 3 change their source in the dispatcher request. Narrow
// fields are widened to 32 bits here; the width in the table decides how many bytes go out.
uint32_t IntValue(const StsAttribute& a, uint8_t tag, uint16_t cmd) {
  switch (tag) {
    case 1:
      return cmd == ClnVtmReq ? a.m_cRole : a.m_cCltType;
    case 2:
      return a.m_cParam;
    case 3:
      if (cmd == ClnVtmReq) return a.m_cLineId == 2 ? 9u : 0xFFFFFFFFu;
      return a.m_cIspType;
    case 4:
      return a.m_cAuthType;
    case 5:
      return a.m_uStampTime;
    case 6:
      return a.m_uClientId;
    case 10:
      return a.m_sStreamPort;
    case 11:
      return a.m_uRoomId;
    case 13:
      return a.m_uResponseCode;
    case 14:
      return a.m_uServerDelay;
    case 16:
      return a.m_uInviteValue;
    case 19:
      return a.m_uReasonCode;
    case 22:
      return a.m_sCmdPort;
    case 24:
      return a.m_cWriteRtp;
    case 26:
      return a.m_cTransferType;
    case 27:
      return a.m_uUdpTimeOut;
    case 33:
      return a.m_uTalkParam33;
    case 58:
      return a.m_cSrtp;
    case 59:
      return a.m_cClLog;
    case 60:
      return a.m_sTalkParam;
    case 64:
      return a.m_uRole;
    case 65:
      return a.m_uBusinessMode;
    case 66:
      return a.m_sShareType;
    case 69:
      return a.m_uShareClientId;
    case 70:
      return a.m_sOtherStreamType;
    case 72:
      return a.m_cRole;
    case 73:
      return a.m_cStreamType;
    case 74:
      return a.m_cUnsubscribe;
    case 75:
      return a.m_uTalkParam75;
    case 77:
      return a.m_cLargeRoom;
    case 80:
      return a.m_uProbeValue;
    case 83:
      return a.m_cReconnect;
    // A numeric table entry whose tag has no case here is still written, with the value 0.
    default:
      return 0;
  }
}

// The pointer leads into the given attribute set, so it must not outlive it.
const std::string* TextValue(const StsAttribute& a, uint8_t tag) {
  switch (tag) {
    case 7:
      return &a.m_strParam;
    case 8:
      return &a.m_strAuth;
    // Not the mirror of Store: a received 9 goes to m_strParam, so this field holds just what the
    // client itself put there.
    case 9:
      return &a.m_strTag9;
    case 15:
      return &a.m_strStreamAddr;
    case 17:
      return &a.m_strTransferInfo;
    case 18:
      return &a.m_strStreamHeader;
    case 21:
      return &a.m_strCmdAddr;
    case 23:
      return &a.m_strUserId;
    case 25:
      return &a.m_strData;
    case 28:
      return &a.m_strStreamSecret;
    case 32:
      return &a.m_strAudioInfo;
    case 67:
      return &a.m_strShareName;
    case 71:
      return &a.m_strClientList;
    case 76:
      return &a.m_strVersion;
    case 78:
      return &a.m_strCustomRoomId;
    case 79:
      return &a.m_strAppId;
    case 81:
      return &a.m_strJson;
    case 82:
      return &a.m_strRtcConfig;
    case 84:
      return &a.m_strNatAddr;
    case 86:
      return &a.m_strAdaptParams;
    case 87:
      return &a.m_strAdaptStrategy;
    // WriteField leaves such a tag out of the message, whereas an unlisted number goes out as 0.
    default:
      return nullptr;
  }
}

// The cast keeps the low bits of a value too wide for its field: 300 received for a one-byte field
// is stored as 44. A repeated number replaces the earlier one.
template <typename T>
void SetInt(T& field, const mox::Attribute& attr) {
  field = static_cast<T>(mox::ParseInteger(attr.value, attr.length));
}

// Stores one received attribute in the field of its tag.
void Store(StsAttribute& a, const mox::Attribute& attr) {
  // Text is appended, not replaced, so a tag that comes twice is joined: "ab" and then "cd" give
  // "abcd". Whoever reads into a used attribute set must first clear the texts it expects anew, as
  // the dispatcher query does with its addresses.
  const auto text = [&](std::string& field) {
    field.append(reinterpret_cast<const char*>(attr.value), attr.length);
  };
  switch (attr.tag) {
    case 1:
      SetInt(a.m_cCltType, attr);
      break;
    case 2:
      SetInt(a.m_cParam, attr);
      break;
    case 3:
      SetInt(a.m_cIspType, attr);
      break;
    case 4:
      SetInt(a.m_cAuthType, attr);
      break;
    case 5:
      SetInt(a.m_uStampTime, attr);
      break;
    case 6:
      SetInt(a.m_uClientId, attr);
      break;
    case 10:
      SetInt(a.m_sStreamPort, attr);
      break;
    case 11:
      SetInt(a.m_uRoomId, attr);
      break;
    case 13:
      SetInt(a.m_uResponseCode, attr);
      break;
    case 14:
      SetInt(a.m_uServerDelay, attr);
      break;
    case 16:
      SetInt(a.m_uInviteValue, attr);
      break;
    case 19:
      SetInt(a.m_uReasonCode, attr);
      break;
    case 22:
      SetInt(a.m_sCmdPort, attr);
      break;
    case 24:
      SetInt(a.m_cWriteRtp, attr);
      break;
    case 26:
      SetInt(a.m_cTransferType, attr);
      break;
    case 27:
      SetInt(a.m_uUdpTimeOut, attr);
      break;
    case 33:
      SetInt(a.m_uTalkParam33, attr);
      break;
    case 58:
      SetInt(a.m_cSrtp, attr);
      break;
    case 59:
      SetInt(a.m_cClLog, attr);
      break;
    case 60:
      SetInt(a.m_sTalkParam, attr);
      break;
    case 64:
      SetInt(a.m_uRole, attr);
      break;
    case 65:
      SetInt(a.m_uBusinessMode, attr);
      break;
    case 66:
      SetInt(a.m_sShareType, attr);
      break;
    case 69:
      SetInt(a.m_uShareClientId, attr);
      break;
    case 70:
      SetInt(a.m_sOtherStreamType, attr);
      break;
    case 73:
      SetInt(a.m_cStreamType, attr);
      break;
    case 74:
      SetInt(a.m_cUnsubscribe, attr);
      break;
    case 75:
      SetInt(a.m_uTalkParam75, attr);
      break;
    // Both tags fill one field, so a body with 7 and then 9 leaves their texts joined in that
    // order.
    case 7:
    case 9:
      text(a.m_strParam);
      break;
    case 8:
      text(a.m_strAuth);
      break;
    case 15:
      text(a.m_strStreamAddr);
      break;
    case 17:
      text(a.m_strTransferInfo);
      break;
    case 18:
      text(a.m_strStreamHeader);
      break;
    case 21:
      text(a.m_strCmdAddr);
      break;
    case 23:
      text(a.m_strUserId);
      break;
    case 25:
      text(a.m_strData);
      break;
    case 28:
      text(a.m_strStreamSecret);
      break;
    case 32:
      text(a.m_strAudioInfo);
      break;
    case 67:
      text(a.m_strShareName);
      break;
    case 71:
      text(a.m_strClientList);
      break;
    case 81:
      text(a.m_strJson);
      break;
    case 82:
      text(a.m_strRtcConfig);
      break;
    case 84:
      text(a.m_strNatAddr);
      break;
    case 87:
      text(a.m_strAdaptStrategy);
      break;
    // Replaces the JSON text where tag 81 appends to it. Inflating into a local string first
    // leaves m_strJson as it was when the data cannot be decompressed.
    case 85: {
      std::string json;
      if (CMoxUtility::TryDecompress(attr.value, attr.length, json)) {
        a.m_strJson = std::move(json);
      } else {
        MOX_LOGE("Decompress failed length: %u ", attr.length);
      }
      break;
    }
    // Written by the client only.
    case 72:
    case 76:
    case 77:
    case 78:
    case 79:
    case 80:
    case 83:
    case 86:
      // These tags are known, so they pass without the warning below, and the values already in
      // the attribute set stay.
      break;
    // An unknown tag is logged and skipped; the attributes after it are still read.
    default:
      MOX_LOGW("Unknow Attribute,Type:%x", attr.tag);
      break;
  }
}

// A number is written even when it is 0, so its tag is present in each message of that command,
// unlike the tag of an empty text.
void WriteField(std::string& out, const StsAttribute& a, const Field& f, uint16_t cmd) {
  if (f.width == kString) {
    const std::string* text = TextValue(a, f.tag);
    if (text != nullptr) mox::WriteAttribute(out, f.tag, *text);
  } else {
    mox::WriteIntAttribute(out, f.tag, IntValue(a, f.tag, cmd), f.width);
  }
}

}  // namespace

// Appends a signalling head with the command at offset 4 and `last` at offset 8. Bytes 6 and 7
// stay zero until Serialize knows the body length and patches it in.
void CStsMessage::MessageToArray(std::string& out, unsigned short cmd, unsigned last,
                                 unsigned char b1, unsigned char b2, unsigned char b3) {
  uint8_t head[kStsHeadSize] = {kMarker, b1, b2, b3};
  qvrtc::ByteWriter<uint16_t>::WriteBigEndian(head + 4, cmd);
  qvrtc::ByteWriter<uint32_t>::WriteBigEndian(head + 8, last);
  out.append(reinterpret_cast<const char*>(head), sizeof(head));
}

// Returns the bytes consumed, or 0 while the head or the body is incomplete. Nothing has been
// stored at that point, so the caller can come again with more data.
unsigned CStsMessage::MessageFromArray(const char* data, unsigned length, StsAttribute& attribute) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  if (p == nullptr || length < kStsHeadSize) return 0;
  const uint16_t body = qvrtc::ByteReader<uint16_t>::ReadBigEndian(p + 6);
  // The subtraction cannot wrap, since the check above ensures at least a full head. With a body
  // length of 20, 19 bytes behind the head are too few and 20 are enough.
  if (length - kStsHeadSize < body) return 0;
  m_cMarker = p[0];
  m_cByte1 = p[1];
  m_cByte2 = p[2];
  m_cByte3 = p[3];
  m_sCmd = qvrtc::ByteReader<uint16_t>::ReadBigEndian(p + 4);
  m_sBodyLength = body;
  m_uLast = qvrtc::ByteReader<uint32_t>::ReadBigEndian(p + 8);
  // Tags that the body does not carry keep the values they had in the attribute set.
  CStsProtocol::Instance().Userialize(data + kStsHeadSize, body, attribute);
  // The size of this one message even when the buffer holds more, so the caller can step on to the
  // next.
  return static_cast<unsigned>(kStsHeadSize + body);
}

// Created on first use; the language makes this initialisation safe between threads.
CStsProtocol& CStsProtocol::Instance() {
  static CStsProtocol instance;
  return instance;
}

bool CStsProtocol::WriteAttribute(std::string& out, unsigned char tag, const unsigned char* value,
                                  unsigned length) {
  return mox::WriteAttribute(out, tag, value, length);
}

int CStsProtocol::ParseInteger(const char* value, int size) {
  return mox::ParseInteger(reinterpret_cast<const uint8_t*>(value), size);
}

// Replaces the content of `out` with one whole message. A command without a table row yields a
// head with an empty body and still returns true.
bool CStsProtocol::Serialize(std::string& out, const StsAttribute& attribute, EnStsMoxCmd cmd,
                             unsigned last) {
  out.clear();
  const bool vtm = cmd == ClnVtmReq || cmd == ClnVtmRsp;
  if (vtm) {
    // The dispatcher head places its fields differently: the length at offset 2 and the command at
    // offset 6. `last` is not written into it.
    uint8_t head[kVtmHeadSize] = {kMarker};
    qvrtc::ByteWriter<uint16_t>::WriteBigEndian(head + 6, cmd);
    out.append(reinterpret_cast<const char*>(head), sizeof(head));
  } else {
    CStsMessage::MessageToArray(out, cmd, last, 1, 0, 0);
  }
  const size_t head_size = vtm ? kVtmHeadSize : kStsHeadSize;
  const auto& table = CommandTable();
  auto it = table.find(cmd);
  if (it != table.end()) {
    for (const Field& f : it->second) WriteField(out, attribute, f, cmd);
    // The start request of a speed-test probe (role 5) says so.
    if (cmd == MoxStartReq && attribute.m_uRole == 5) {
      // Added after the row because the start request's row has neither tag; other roles send the
      // row alone.
      mox::WriteIntAttribute(out, 72, attribute.m_cRole, 1);
      mox::WriteIntAttribute(out, 80, attribute.m_uProbeValue, 4);
    }
  }
  const size_t body = out.size() - head_size;
  // The length field has 16 bits: 65535 still fits, but 65536 would be stored as 0. Clearing `out`
  // keeps a message with a wrong length from going out when the result is ignored.
  if (body > 0xFFFF) {
    MOX_LOGE("command %u: a body of %zu bytes does not fit its length field", cmd, body);
    out.clear();
    return false;
  }
  // Overwrites the zeros left in the head, at the offset of its format. Only here are all
  // attributes written and the length final.
  mox::PatchUint16(out, vtm ? 2 : 6, static_cast<uint16_t>(body));
  return true;
}

// Works on a body alone, without a head, so signalling messages and dispatcher answers share it.
int CStsProtocol::Userialize(const char* body, unsigned length, StsAttribute& attribute) {
  // A null body is read as an empty one, whatever `length` says.
  mox::AttributeReader reader(reinterpret_cast<const uint8_t*>(body), body ? length : 0);
  mox::Attribute attr;
  while (reader.Next(&attr)) Store(attribute, attr);
  // Attributes read before a broken one stay stored, so a result of 1 can leave the set partly
  // filled.
  if (reader.complete()) return 0;
  MOX_LOGE("read attri bute fail");
  return 1;
}
