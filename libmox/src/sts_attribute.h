// The attribute set of one binary signalling message, and the template every
// outgoing message of a session is written from. Each field carries the tag
// it is written under and read from (tags marked "written" are never read).
#ifndef LIBMOX_SRC_STS_ATTRIBUTE_H_
#define LIBMOX_SRC_STS_ATTRIBUTE_H_

#include <stdint.h>

#include <string>

struct StsAttribute {
  StsAttribute() = default;
  // Copies every field but the conference JSON text and the RTC
  // configuration, which start empty in the copy; assignment copies all.
  StsAttribute(const StsAttribute& other);
  StsAttribute& operator=(const StsAttribute& other) = default;

  uint8_t m_cCltType = 0;                 // 1
  uint8_t m_cParam = 0;                   // 2: a talk parameter byte
  uint8_t m_cIspType = 0;                 // 3
  uint8_t m_cAuthType = 0;                // 4 (22 when none was given)
  uint8_t m_cRole = 0;                    // 72 written; tag 1 of the dispatcher request
  uint8_t m_cWriteRtp = 0;                // 24
  uint8_t m_cTransferType = 0xFF;         // 26
  uint8_t m_cSrtp = 1;                    // 58
  uint8_t m_cClLog = 1;                   // 59
  uint8_t m_cStreamType = 0xFF;           // 73: MOX_SUB_STREAM_TYPE of a subscription
  uint8_t m_cUnsubscribe = 0xFF;          // 74
  uint16_t m_sShareType = 0;              // 66
  uint16_t m_sTalkParam = 0xFFFF;         // 60
  uint16_t m_sCmdPort = 0;                // 22
  uint16_t m_sStreamPort = 0;             // 10
  uint16_t m_sOtherStreamType = 0;        // 70
  uint32_t m_uUdpTimeOut = 0;             // 27: ms
  uint32_t m_uStampTime = 0;              // 5
  uint32_t m_uClientId = 0;               // 6
  uint32_t m_uRoomId = 0;                 // 11
  uint32_t m_uResponseCode = 0;           // 13
  uint32_t m_uServerDelay = 0;            // 14
  uint32_t m_uInviteValue = 0;            // 16
  uint32_t m_uReasonCode = 0;             // 19
  uint32_t m_uTalkParam33 = 0;            // 33
  uint32_t m_uShareClientId = 0;          // 69
  uint32_t m_uRole = 0xFFFFFFFF;          // 64
  uint32_t m_uBusinessMode = 0xFFFFFFFF;  // 65: 1 talk, 2 conference
  uint32_t m_uTalkParam75 = 0;            // 75
  std::string m_strVersion = "v1.6.7";    // 76 written
  std::string m_strParam;                 // 7; a received 9 lands here too
  std::string m_strAuth;                  // 8: the credential
  std::string m_strTag9;                  // 9 written
  std::string m_strTransferInfo;          // 17
  std::string m_strStreamHeader;          // 18
  std::string m_strStreamAddr;            // 15
  std::string m_strCmdAddr;               // 21
  std::string m_strUserId;                // 23
  std::string m_strData;                  // 25
  std::string m_strStreamSecret;          // 28
  std::string m_strAudioInfo;             // 32
  std::string m_strShareName;             // 67
  std::string m_strExtension;             // no tag: the join parameters' extension JSON
  std::string m_strClientList;            // 71: 4-byte big-endian client ids
  std::string m_strAppId;                 // 79 written
  std::string m_strCustomRoomId;          // 78 written
  uint8_t m_cLargeRoom = 0;               // 77 written (4 bytes)
  uint8_t m_cReconnect = 0;               // 83 written
  uint8_t m_cDispatcherAnswered = 0;      // no tag
  uint32_t m_uProbeValue = 0;             // 80 written (role-5 start request)
  std::string m_strJson;                  // 81; 85 inflated
  std::string m_strRtcConfig;             // 82
  uint8_t m_cLineId = 0;                  // no tag
  std::string m_strNatAddr;               // 84
  std::string m_strAdaptParams;           // 86 written
  std::string m_strAdaptStrategy;         // 87
};

#endif  // LIBMOX_SRC_STS_ATTRIBUTE_H_
