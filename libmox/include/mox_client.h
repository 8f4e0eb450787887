/* Records, enumerations, callbacks and message codes of the session client's
 * C API. Texts are zero-terminated UTF-8 in fixed arrays; callers zero-fill a
 * record before filling it. Functions return 0 for success; whatever else the
 * caller must know arrives through the message callback as (type, code,
 * payload, length). */
#ifndef LIBMOX_INCLUDE_MOX_CLIENT_H_
#define LIBMOX_INCLUDE_MOX_CLIENT_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One stream of a client, as bit flags (5 = main and small video). A
 * subscription for screen share stands for the room's current sharer. */
typedef enum MOX_SUB_STREAM_TYPE {
  MOX_SUB_STREAM_NONE = 0,
  MOX_SUB_STREAM_MAIN_VIDEO = 1,
  MOX_SUB_STREAM_AUDIO = 2,
  MOX_SUB_STREAM_SMALL_VIDEO = 4,
  MOX_SUB_STREAM_SCREEN_SHARE = 8,
  MOX_SUB_STREAM_TYPE_INT_MAX_ = 2147483647
} MOX_SUB_STREAM_TYPE;

/* Kind of one buffer given to the input calls. */
typedef enum MOX_CLIENT_STREAM_TYPE {
  MOX_CLIENT_STREAM_VIDEO = 1,     /* one H.264 frame, Annex B */
  MOX_CLIENT_STREAM_AUDIO = 2,     /* one encoded audio frame */
  MOX_CLIENT_STREAM_VIDEO_RTP = 5, /* one packed RTP packet */
  MOX_CLIENT_STREAM_AUDIO_RTP = 6,
  MOX_CLIENT_STREAM_SHARE_VIDEO = 7,
  MOX_CLIENT_STREAM_SHARE_AUDIO = 8,
  MOX_CLIENT_STREAM_SHARE_VIDEO_RTP = 9,
  MOX_CLIENT_STREAM_SHARE_AUDIO_RTP = 10,
  MOX_CLIENT_STREAM_SMALL_VIDEO = 11,
  MOX_CLIENT_STREAM_SMALL_VIDEO_RTP = 12,
  MOX_CLIENT_STREAM_HEADER = 13, /* the 40-byte media header (MoxInputData only) */
  MOX_CLIENT_STREAM_TYPE_INT_MAX_ = 2147483647
} MOX_CLIENT_STREAM_TYPE;

/* Class of a message. */
typedef enum MOX_CLIENT_EVENT_TYPE {
  MOX_CLIENT_EVENT_NOTIFY = 0,
  MOX_CLIENT_EVENT_ERROR = 1,
  MOX_CLIENT_EVENT_TYPE_INT_MAX_ = 2147483647
} MOX_CLIENT_EVENT_TYPE;

/* Kind of a buffer handed to the data callback. */
typedef enum MOX_CLIENT_DATA_TYPE {
  MOX_CLIENT_DATA_STREAM_HEADER = 1, /* a remote client's 40-byte media header */
  MOX_CLIENT_DATA_VIDEO = 2,         /* one video RTP packet */
  MOX_CLIENT_DATA_AUDIO = 3,         /* one audio RTP packet, or a mixed audio frame */
  MOX_CLIENT_DATA_TYPE_INT_MAX_ = 2147483647
} MOX_CLIENT_DATA_TYPE;

/* A line is written when its level is at most the current level (default 3). */
typedef enum MOX_LOG_LEVEL {
  MOX_LOG_LEVEL_ERROR = 1, /* E */
  MOX_LOG_LEVEL_WARN = 2,  /* W */
  MOX_LOG_LEVEL_INFO = 3,  /* I */
  MOX_LOG_LEVEL_DEBUG = 4, /* D */
  MOX_LOG_LEVEL_TRACE = 5, /* T */
  MOX_LOG_LEVEL_INT_MAX_ = 2147483647
} MOX_LOG_LEVEL;

/* The caller's callbacks, called on session-client threads; the bytes are
 * valid only during the call. */
typedef void (*MoxMsgCallback)(MOX_CLIENT_EVENT_TYPE type, int32_t code, uint8_t* data,
                               uint32_t length, void* user);
typedef void (*MoxDataCallback)(MOX_CLIENT_DATA_TYPE type, uint8_t* data, uint32_t length,
                                uint32_t client_id, void* user);
/* One log line without its newline; `user` is always null; the result is
 * ignored. */
typedef int32_t (*MoxLogCallback)(char* text, uint32_t length, void* user);

enum {
  MOX_TEXT_LEN = 257,
  MOX_PASSWORD_LEN = 513,
  MOX_ADDR_LEN = 65,
  MOX_PATH_LEN = 513,
  MOX_PUBLIC_KEY_LEN = 129,
  MOX_EXTENSION_LEN = 513,
  MOX_STREAM_HEADER_LEN = 40,
  MOX_UUID_LEN = 128
};

/* Conference room entry (MoxEnterRoom). */
typedef struct SMoxClientInfo_VC {
  char m_szAppId[MOX_TEXT_LEN];
  char m_szCustomRoomId[MOX_TEXT_LEN];
  uint32_t m_iRoomId;
  uint32_t m_uClientId;
  char m_szCustomId[MOX_TEXT_LEN];
  char m_szPassword[MOX_PASSWORD_LEN];
  uint8_t m_iAuthType; /* 100: the password is the credential; 0 becomes 22 */
  uint8_t m_iCltType;
  uint16_t m_iStsPort; /* dispatcher */
  char m_szStsAddr[MOX_ADDR_LEN];
  uint16_t m_iVcPort; /* conference server */
  char m_szVcAddr[MOX_ADDR_LEN];
  char m_strFilePath[MOX_PATH_LEN];       /* RTP dump folder; empty for none */
  uint8_t m_cAudioType;                   /* 1 AAC at 16000 Hz, 2 Opus at 48000 Hz */
  char m_szPublicKey[MOX_PUBLIC_KEY_LEN]; /* the service's public key, base64 (required) */
  uint32_t m_iPublicKeyVersion;           /* required, not 0 */
  void* m_pUser;
  MoxMsgCallback m_pMsgCb;
  MoxDataCallback m_pDataCb;
  char m_szExtensionParas[MOX_EXTENSION_LEN]; /* JSON, e.g. {"lineId":n} */
  char m_szAdaptParams[MOX_EXTENSION_LEN];
} SMoxClientInfo_VC;

/* One-to-one talk start (MoxStart). */
typedef struct SMoxClientInfo {
  uint32_t m_iCltRole;    /* 0 create the talk, 1 join it */
  uint32_t m_iStreamType; /* 1, or 2 for the conference kind */
  uint8_t m_emQosType;    /* 0: media through the signalling session */
  uint8_t m_iCltType;
  uint8_t m_iOtherCltType;
  uint8_t m_iAuthType;
  int16_t m_sDevStreamType;
  uint16_t m_iStsPort;
  uint8_t m_szReserved[8];
  uint32_t m_iChannel;
  uint32_t m_iReason;
  uint32_t m_iRoomId;
  uint32_t m_iAverageBps;
  uint32_t m_iMaxBps;
  uint32_t m_iMinSendBps; /* minimum send bitrate, bits per second */
  uint32_t m_iReserved[2];
  char m_szOtherId[33];
  char m_szSelfId[MOX_TEXT_LEN];
  char m_szAuthToken[MOX_PASSWORD_LEN];
  char m_szStsAddr[MOX_ADDR_LEN];
  uint8_t m_szStreamHeader[MOX_STREAM_HEADER_LEN];
  char m_strFilePath[MOX_PATH_LEN];
  char m_szPublicKey[MOX_PUBLIC_KEY_LEN];
  uint32_t m_iPublicKeyVersion;
  void* m_pUser;
  MoxMsgCallback m_pMsgCb;
  MoxDataCallback m_pDataCb;
  uint32_t m_uClientId;
  uint16_t m_iVcPort;
  char m_szVcAddr[MOX_ADDR_LEN];
  char m_szExtensionParas[MOX_EXTENSION_LEN];
} SMoxClientInfo;

/* One encoded local video frame. */
typedef struct SMoxInputVideoData {
  uint32_t m_eStreamType; /* MOX_CLIENT_STREAM_TYPE */
  uint8_t* m_pData;
  uint32_t m_uLength;
  uint32_t m_uTimeStamp; /* milliseconds; the RTP time stamp is this times 90 */
  int32_t m_iRotation;   /* degrees */
} SMoxInputVideoData;

/* One encoded local audio frame. */
typedef struct SMoxInputAudioData {
  uint32_t m_eStreamType;
  uint32_t m_uReserved1;
  uint8_t* m_pData;
  uint32_t m_uLength;
  uint32_t m_uTimeStamp;
  uint32_t m_uAudioLevel;
  uint32_t m_uReserved2;
} SMoxInputAudioData;

/* A device invited into the room. */
typedef struct SMoxDevInfo {
  char m_szDevSerial[33];
  uint32_t m_uChannel;
  int16_t m_sDevStreamType;
  char m_szAuthToken[MOX_PASSWORD_LEN];
} SMoxDevInfo;

/* Network speed test outside a room. */
typedef struct SMoxSpeedTestParams {
  uint16_t m_iStsPort;
  char m_szStsAddr[MOX_ADDR_LEN];
  char m_szPassword[MOX_PASSWORD_LEN]; /* the ticket */
  char m_szPublicKey[MOX_PUBLIC_KEY_LEN];
  uint32_t m_iPublicKeyVersion;
  uint32_t m_expectedUpBandwidth; /* 0, or 10 to 12288; one of the two is not 0 */
  uint32_t m_expectedDownBandwidth;
  uint32_t testInterval; /* milliseconds, at least 1000 */
  void* m_pUser;
  MoxMsgCallback m_pMsgCb;
  char m_szExtensionParas[MOX_EXTENSION_LEN];
} SMoxSpeedTestParams;

/* The session's audio description (message code 1). On the signalling wire
 * it is 146 bytes: the fields in order, numbers big-endian. */
typedef struct Audio_Info {
  uint16_t sAudioFormat;
  uint32_t uAudioSamplesrate;
  uint32_t uAFrameInterval;
  uint64_t lTimeStamp;
  char szUuid[MOX_UUID_LEN];
} Audio_Info;

enum { MOX_AUDIO_INFO_WIRE_LEN = 146 };

/* Message payloads, by code. */
typedef struct SMoxRoomServerInfo { /* 3 room created, 21 room joined */
  uint16_t m_iStsPort;
  uint32_t m_uRoomId;
  char m_szStsAddr[MOX_ADDR_LEN];
} SMoxRoomServerInfo;

typedef struct SMoxClientJoinInfo { /* 4 joined, 5 left */
  uint32_t m_uRoomId;
  uint32_t m_uClientId;
  char m_sCustomId[256]; /* cut to 255 characters */
  char m_szUserName[64]; /* cut to 63 characters */
  int16_t m_sStreamType;
  char m_szExtension[512]; /* as last stored from the conference session */
  uint8_t m_iCltType;
  uint64_t m_uReserved;
} SMoxClientJoinInfo;

typedef struct SMoxShareState { /* 13 */
  uint32_t m_uClientId;
  uint32_t m_uShareOn; /* 1 on, 0 off */
} SMoxShareState;

typedef struct SMoxClientStat { /* 10 */
  uint32_t m_uClientId;
  uint8_t m_cVolume;
} SMoxClientStat;

typedef struct SMoxClientState { /* 11 audio (1 available, 0 muted), 12 stream mode */
  uint32_t m_uClientId;
  uint32_t m_uState;
} SMoxClientState;

typedef struct SMoxShareResult { /* 17 */
  uint32_t m_uKind;              /* 1 answer to the own request, 3 own sharing ended */
  uint32_t m_uResult;            /* 1 success, 0 failure */
} SMoxShareResult;

typedef struct SMoxClientNetQuality { /* 19; grades 0 to 6 */
  uint32_t m_uClientId;
  uint32_t m_uUpGrade;
  uint32_t m_uDownGrade;
} SMoxClientNetQuality;

enum { MOX_VOLUME_REPORT_MAX = 32 };

typedef struct SMoxVolumeReport { /* 23; the first entry is the own client */
  uint32_t m_uClientIds[MOX_VOLUME_REPORT_MAX];
  uint8_t m_cVolumes[MOX_VOLUME_REPORT_MAX];
  uint8_t m_cCount;
  uint32_t m_uVolumeSum;
} SMoxVolumeReport;

typedef struct SMoxSendQuality { /* 34 */
  uint32_t m_uBitrate;
  uint32_t m_uLossRate;
  uint32_t m_uCompensatedLossRate;
  int32_t m_iRtt; /* milliseconds */
  uint32_t m_uUpGrade;
} SMoxSendQuality;

typedef struct SMoxProbeResult { /* 28 */
  uint32_t m_uValid;
  uint32_t m_uGrade;
  uint32_t m_uUpLossRate;
  uint32_t m_uDownLossRate;
  uint32_t m_uRtt;
  uint32_t m_uUpBandwidth;
  uint32_t m_uDownBandwidth;
  uint32_t m_uValid2;
} SMoxProbeResult;

typedef struct SMoxTextMessage { /* 33 and 35: not zero-terminated, use the length */
  uint64_t m_uLength;
  const char* m_pText;
} SMoxTextMessage;

/* Message codes raised by the session manager; the handles' own codes reach
 * the caller unchanged. */
enum {
  MOX_MSG_READY = 1,                     /* notify: Audio_Info */
  MOX_MSG_KEY_FRAME_REQUEST = 2,         /* notify: encoder control */
  MOX_MSG_ROOM_CREATED = 3,              /* notify: SMoxRoomServerInfo */
  MOX_MSG_CLIENT_JOINED = 4,             /* notify: SMoxClientJoinInfo */
  MOX_MSG_CLIENT_LEFT = 5,               /* notify: SMoxClientJoinInfo */
  MOX_MSG_TRANSFER_TEXT = 6,             /* notify: the text */
  MOX_MSG_CLIENT_STAT = 10,              /* notify: SMoxClientStat */
  MOX_MSG_CLIENT_AUDIO = 11,             /* notify: SMoxClientState */
  MOX_MSG_CLIENT_STREAM_MODE = 12,       /* notify: SMoxClientState */
  MOX_MSG_SHARE_STATE = 13,              /* notify: SMoxShareState */
  MOX_MSG_SHARE_RESULT = 17,             /* notify: SMoxShareResult */
  MOX_MSG_MIC_ANSWER = 18,               /* notify: u32, 1 opened, 0 refused */
  MOX_MSG_NET_QUALITY = 19,              /* notify: SMoxClientNetQuality */
  MOX_MSG_ROOM_JOINED = 21,              /* notify: SMoxRoomServerInfo */
  MOX_MSG_CLIENT_MOVED = 22,             /* notify: u32 */
  MOX_MSG_VOLUME_REPORT = 23,            /* notify: SMoxVolumeReport */
  MOX_MSG_PROBE_RESULT = 28,             /* notify: SMoxProbeResult */
  MOX_MSG_STATISTICS_REPORT = 33,        /* notify: SMoxTextMessage, JSON */
  MOX_MSG_SEND_QUALITY = 34,             /* notify: SMoxSendQuality */
  MOX_CLIENT_EVENT_ADAPTE_STRATEGY = 35, /* notify: SMoxTextMessage */

  MOX_ERR_RECONNECT_GAVE_UP = 7,
  MOX_ERR_NO_AUDIO_INFO = 27,
  MOX_ERR_SRTP_SETUP = 24,
  MOX_ERR_QOS_BEFORE_PACKER = 28,
  MOX_ERR_DEVICE_REFUSED = 501,
  MOX_ERR_DEVICE_ANSWER = 502,
  MOX_ERR_ENTER_ROOM = 801
};

/* Installs the process-wide sink of session-client log lines; without one
 * they go to standard output. */
void MoxSetLogCallBack(MoxLogCallback callback);

/* Sessions. A handle is an integer above 0; an unknown handle is logged and
 * ignored (0 returned). Callbacks run on the session client's threads; from
 * inside a session's own callback MoxStop, MoxExitRoom and MoxRelease of that
 * session return -1 (they would join the calling thread). */
int32_t MoxCreate(void);
/* Always 0; a failed entry is reported as (1, 801) on the calling thread
 * before the return, and the handle is then gone. */
int32_t MoxEnterRoom(int32_t handle, SMoxClientInfo_VC* info);
/* Reason -1 does nothing; the handle stays registered. */
int32_t MoxExitRoom(int32_t handle, int32_t reason);
/* Unregisters the handle; a session still running is stopped first. */
int32_t MoxRelease(int32_t handle);
/* Talk mode: the new handle, or 0 on failure. */
int32_t MoxStart(SMoxClientInfo* info, Audio_Info* audio);
int32_t MoxStop(int32_t handle, uint32_t reason);

/* Local media: 0, or -1 while the session is not ready (the caller keeps
 * its frame) or for a null or empty buffer. */
int32_t MoxInputData(int32_t handle, uint8_t* data, uint32_t length, uint32_t timestamp,
                     MOX_CLIENT_STREAM_TYPE type);
int32_t MoxInputVideoData(int32_t handle, SMoxInputVideoData* frame);
int32_t MoxInputAudioData(int32_t handle, SMoxInputAudioData* frame);

/* Room commands. */
void MoxSubRemoteStreams(int32_t handle, uint32_t* client_ids, uint32_t count,
                         MOX_SUB_STREAM_TYPE type, bool subscribe);
void MoxRemoteAudio(int32_t handle, uint32_t client_id, bool mute);
void MoxLocalAudio(int32_t handle, bool mute);
int32_t MoxLocalVideo(int32_t handle, MOX_SUB_STREAM_TYPE streams);
/* type 1 start, 0 stop; the answer to a start comes as message 17. */
void MoxShareScreen(int32_t handle, const char* name, int16_t type);
int32_t MoxSendCustomMsg(int32_t handle, uint8_t* data, uint32_t size);
int32_t MoxTransferInfo(int32_t handle, uint8_t* data, int32_t length);
int32_t MoxFarEndForceIFrame(int32_t handle);
int32_t MoxInviteDev(int32_t handle, SMoxDevInfo* device);
int32_t MoxDissolveRoom(int32_t handle);
int32_t MoxSetSendTransportBitrate(int32_t handle, MOX_SUB_STREAM_TYPE type, uint32_t bps);
int32_t MoxGetCallEndStatistics(int32_t handle, char* buffer, int32_t size);

/* Process-wide settings. */
int32_t MoxSetMoxLogLevel(MOX_LOG_LEVEL level);
/* Milliseconds; under 100 ignored. */
void MoxEnableAudioVolumeEvaluation(uint32_t interval_ms);
/* Milliseconds; under 1000 ignored. */
void MoxSetQualityInterval(uint32_t interval_ms);
/* 2 or 3: every session checks whether it must reconnect. */
void MoxSetNetworkChange(int32_t state);
/* Average level in the low 32 bits, peak in the high 32 (0 full scale, 127
 * silence) of length/2 16-bit samples. */
uint64_t MoxCalcAudioLevel(const int16_t* pcm, uint32_t length);
/* 0 started, -1 refused (a running test goes on). */
int32_t MoxStartSpeedTest(SMoxSpeedTestParams* params);
int32_t MoxStopSpeedTest(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBMOX_INCLUDE_MOX_CLIENT_H_ */
