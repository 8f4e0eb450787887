// The bridge's records: room entry, one-to-one talk, device invitation and
// speed test. Callers zero-fill a record; texts are cut to their arrays with
// a terminating zero.
#ifndef QV_SDK_BRIDGE_QV_TALK_TALK_PARAMS_H_
#define QV_SDK_BRIDGE_QV_TALK_TALK_PARAMS_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace qv_talk {

struct QVConferenceParam {
  char appId[257];
  char customRoomId[257];
  int32_t roomId;  // also the client id of the room's mixed audio
  uint32_t clientId;
  char customId[257];
  char password[513];
  uint8_t authType;
  uint8_t cltType;
  uint16_t stsPort;
  char stsAddr[65];
  uint16_t vcPort;
  char vcAddr[65];
  char audioDumpDir[513];
  char videoDumpDir[513];
  int32_t audioEncodeType;  // 0 AAC, 1 Opus
  uint8_t publicKey[129];
  uint32_t publicKeyVersion;
  char extensionParas[513];
  char adaptParams[513];
};

struct QV_TALK_PARAM {
  int32_t cltRole;
  int32_t streamType;
  int32_t fixed1;  // always 1
  int32_t cltType;
  int32_t otherCltType;
  int32_t authType;
  int32_t stsPort;
  int32_t reason;
  int32_t roomId;
  int32_t maxBPS;
  int32_t averageBPS;
  int32_t fixed2[3];  // always 31, 1, 1
  int32_t channel;
  int32_t devStreamType;
  int32_t clientId;
  char selfId[33];
  char otherId[33];
  char authToken[513];
  char stsAddr[65];
  char extensionParas[513];
  char dumpDir[513];
  char vcAddr[65];
  int32_t vcPort;
};

struct QVMoxDevInfo {
  char serial[33];
  int32_t channel;
  uint16_t devStreamType;
  char authToken[513];
};

struct QVSpeedTestParams {
  uint16_t stsPort;
  char stsAddr[65];
  char password[513];
  uint8_t publicKey[129];
  uint32_t publicKeyVersion;
  uint32_t expectedUpBandwidth;
  uint32_t expectedDownBandwidth;
  uint32_t testInterval;
  char extensionParas[513];
};

// Copies a text cut to `size` bytes with a terminating zero; null gives "".
inline void CopyText(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  size_t n = 0;
  if (src != nullptr) {
    while (n + 1 < size && src[n] != '\0') ++n;
    memcpy(dst, src, n);
  }
  dst[n] = '\0';
}

template <size_t N>
inline void CopyText(char (&dst)[N], const char* src) {
  CopyText(dst, N, src);
}

}  // namespace qv_talk

#endif  // QV_SDK_BRIDGE_QV_TALK_TALK_PARAMS_H_
