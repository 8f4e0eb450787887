// The conference session's records: one participant (VcClientInfo) and the
// state and parse result of the conference JSON and relay messages
// (VcAttribute).
#ifndef LIBMOX_SRC_VC_ATTRIBUTE_H_
#define LIBMOX_SRC_VC_ATTRIBUTE_H_

#include <stdint.h>

#include <string>
#include <vector>

struct VcClientInfo {
  uint32_t m_uClientId = 0;
  uint8_t m_cMuteMark = 0;  // 1 when the last message changed the mute state
  uint8_t m_cMute = 1;
  uint8_t m_cStreamModeMark = 0;
  uint8_t m_cStreamMode = 0;  // MOX_SUB_STREAM_TYPE bits
  uint8_t m_cUpGradeMark = 0;
  uint8_t m_cUpGrade = 0;
  uint8_t m_cDownGradeMark = 0;
  uint8_t m_cDownGrade = 0;
  uint8_t m_cRole = 0;
  uint8_t m_cClientType = 0;
  std::string m_strCustomId;
  uint8_t m_cStreamHeadMark = 0;
  std::string m_strStreamHead;  // base64-decoded bytes
  std::string m_strNickName;
  std::string m_strCause;  // of an "EXIT": why the client left
  std::string m_strSpare;
};

struct VcAttribute {
  uint32_t m_uMsgKind = 0;  // kind of the last parsed message
  uint32_t m_uResult = 0;   // set by the parser; for "fail" the cause code
  uint16_t m_sClientType = 0;
  uint16_t m_sVcPort = 0;
  uint64_t m_lTimeStamp = 0;
  uint32_t m_uClientId = 0;
  uint32_t m_uRoomId = 0;
  uint8_t m_cAllMutingMark = 0;
  uint8_t m_cAllMuting = 1;
  uint8_t m_cCloudRecordingMark = 0;
  uint8_t m_cCloudRecording = 0;
  uint8_t m_cScreenShareMark = 0;
  int32_t m_iScreenSharingClientId = 0;
  int32_t m_iScreenSharingEnable = 0;
  uint16_t m_sStsPort = 0;
  uint32_t m_uAuthType = 0;
  uint32_t m_uReconnectMark = 0;  // 1 when the text began with "RECONNECT"
  std::string m_strAppId;
  std::string m_strAuth;
  std::string m_strStreamSecret;  // SRTP key material of the join answer
  std::string m_strStsAddr;
  std::string m_strSessionId;
  std::string m_strFailCause;
  std::string m_strDevSerial;
  uint32_t m_uChannelNo = 1;
  uint16_t m_sDevStreamType = 1;
  uint16_t m_sShareType = 0;
  std::string m_strShareName;
  std::string m_strToken;
  uint32_t m_uScreenShareValue = 0;
  uint32_t m_uUpGrade = 0;
  uint32_t m_uDownGrade = 0;
  // A relay message of a "TRANSFER" directive: its type (34 custom message,
  // 32 key-frame request), the requested stream type, its sequence, the
  // directive's text and the custom message.
  // m_strTransferText is the directive's message id: the id its answer
  // carries.
  uint32_t m_uTransferType = 0;
  uint32_t m_uReqStreamType = 0;
  uint32_t m_uSequence = 0;
  std::string m_strTransferText;
  std::string m_strCustomPayload;
  // Of the last response or directive: its message id, the response's
  // "meta" code and message, the directive's integer "value".
  std::string m_strMessageId;
  uint32_t m_uRspCode = 0;
  std::string m_strRspMessage;
  int32_t m_iDirectiveValue = 0;
  // Of a join result: the required mute state and the configured log level.
  uint8_t m_cRequiredMute = 0;
  uint32_t m_uLogLevel = 0;
  VcClientInfo m_oOwnClient;
  uint8_t m_cStreamHeadSet = 0;
  std::string m_strStreamHead;
  std::string m_strCustomId;
  VcClientInfo m_oExitClient;
  VcClientInfo m_oJoinClient;
  std::vector<VcClientInfo> m_vecClients;
  const uint32_t* m_pSubList = nullptr;  // client ids of a subscribe request
  uint32_t m_uSubCount = 0;
  uint8_t m_cSubStreamType = 0;
  uint8_t m_cUnsubscribe = 0;
  uint32_t m_uCustomSenderId = 0;
};

#endif  // LIBMOX_SRC_VC_ATTRIBUTE_H_
