/*
 * Wraps one session of the Mox client: it fills the client's records from the caller's parameters,
 * holds the handle it gets back, and forwards media, requests and events. A session begins with
 * enterRoom(), or with start() on the parameters stored at construction, and ends with exitRoom()
 * or dissolveRoom() for the first and stop() for the second. Calls in between load the atomic
 * handle and skip the client while it is zero. Events and data return through static callbacks
 * that find the object by its user pointer and pass them to the functions given to setCallback(),
 * so those belong in place before a session begins.
 */
#include "qv_talk/talk_session.h"

#include <limits.h>
#include <string.h>

#include <algorithm>

#include "qv_talk/talk_log.h"

namespace qv_talk {
namespace {

constexpr uint16_t kVersion = 0x0102;
constexpr uint16_t kSystemFormatRtp = 4;
constexpr uint16_t kVideoCodecH264 = 0x0100;
constexpr uint16_t kAudioAac = 0x2001;
constexpr uint16_t kAudioOpus = 0x3002;
constexpr uint32_t kHeaderBitrate = 32000;
constexpr uint32_t kStatisticsSize = 4096;

// Low byte first whatever the host's own order: 0x0102 is stored as 02 01.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies the bytes because a field inside a received record need not be aligned for an int. The
// value is taken in the host's byte order.
int32_t Get32(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

// A length above INT_MAX would turn negative in the int parameters it is meant for; 0xFFFFFFFF
// becomes 2147483647 instead.
int ClampLength(uint32_t length) {
  return length > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

}  // namespace

TalkSession::TalkSession() { MoxSetLogCallBack(&TalkSession::s_moxLogCallback); }

TalkSession::TalkSession(const QV_TALK_PARAM& param) : param_(param) {}

void TalkSession::setCallback(DataCallback data, MsgCallback msg, LogCallback log, long long user) {
  // The user value goes in before the callbacks. The receiving side loads a callback first and the
  // user value after it, so a thread that sees the new callback also sees its user value.
  user_ = user;
  log_cb_ = log;
  data_cb_ = data;
  msg_cb_ = msg;
}

int32_t TalkSession::s_moxLogCallback(char* text, uint32_t length, void*) {
  // The session client's text carries its length and need not end in a zero.
  if (text != nullptr && length != 0 && text[0] != '\0') {
    // The precision argument is an int, and printf treats a negative one as absent, which would
    // make it read on to a zero byte. Capping the length keeps the bound in force.
    QV_TALK_LOG("%.*s", static_cast<int>(std::min<uint32_t>(length, INT_MAX)), text);
  }
  return 0;
}

// Fields are little-endian at fixed offsets, and bytes not written stay zero. Type 0 puts 01 20 at
// offset 12 and 16000 (80 3E 00 00) at offset 16; type 1 puts 02 30 and 48000 (80 BB 00 00).
// Another type leaves both fields zero.
void TalkSession::MakeStreamHeader(int audioEncodeType, uint8_t out[kHeaderSize]) {
  memset(out, 0, kHeaderSize);
  memcpy(out, "IMQZ", 4);
  Put16(out + 4, kVersion);
  Put16(out + 8, kSystemFormatRtp);
  Put16(out + 10, kVideoCodecH264);
  if (audioEncodeType == 0) {
    Put16(out + 12, kAudioAac);
    Put32(out + 16, 16000);
  } else if (audioEncodeType == 1) {
    Put16(out + 12, kAudioOpus);
    Put32(out + 16, 48000);
  }
  out[14] = 1;
  out[15] = 16;
  Put32(out + 20, kHeaderBitrate);
}

void TalkSession::sMoxMsgCallback(MOX_CLIENT_EVENT_TYPE type, int32_t code, uint8_t* data,
                                  uint32_t length, void* user) {
  QV_TALK_LOG("sMoxMsgCallback type = %d, code = %d, user = %p", static_cast<int>(type), code,
              user);
  // The pointer is the one placed in m_pUser when the session or speed test was set up, so the
  // object must outlive both.
  if (user == nullptr) return;
  static_cast<TalkSession*>(user)->onMoxMessage(type, code, data, length);
}

void TalkSession::onMoxMessage(MOX_CLIENT_EVENT_TYPE type, int32_t code, uint8_t* data,
                               uint32_t length) {
  // -1 tells the receiver that the event names no client; codes 4 and 5 replace it with the id
  // from their record.
  int client_id = -1;
  // Only notifications carry the records read here; an error's code is its
  // own number space and is passed on whatever its data.
  if (type == MOX_CLIENT_EVENT_NOTIFY && (code == 3 || code == 4 || code == 5)) {
    // The value wanted lies in bytes 4 to 7. A shorter record ends the handling here, so the
    // message callback does not hear of the event either.
    if (data == nullptr || length < 8) {
      QV_TALK_LOG("Drop event code %d: record of %u bytes, 8 needed", code, length);
      return;
    }
    if (code == 3) {
      // The id from the event replaces the one that enterRoom() or start() may have set.
      room_id_ = Get32(data + 4);
    } else {
      client_id = Get32(data + 4);
    }
  } else if (type == MOX_CLIENT_EVENT_NOTIFY && code == 1) {
    uint8_t header[kHeaderSize];
    // The header is sent before the message callback hears of code 1, so media that the
    // application sends in answer to the event follows its header.
    MakeStreamHeader(audio_encode_type_, header);
    QV_TALK_LOG("audio_format = %x", header[12] | (header[13] << 8));
    const int handle = handle_.load();
    if (handle != 0) MoxInputData(handle, header, kHeaderSize, 0, MOX_CLIENT_STREAM_HEADER);
  }
  const MsgCallback cb = msg_cb_.load();
  if (cb != nullptr) cb(type, code, data, ClampLength(length), user_.load(), client_id);
}

void TalkSession::sMoxDataCallback(MOX_CLIENT_DATA_TYPE type, uint8_t* data, uint32_t length,
                                   uint32_t clientId, void* user) {
  if (user == nullptr) return;
  auto* self = static_cast<TalkSession*>(user);
  // Loaded once into a local, so that the null test and the call use the same pointer even if
  // setCallback() changes it in between.
  const DataCallback cb = self->data_cb_.load();
  if (cb != nullptr) cb(type, data, length, self->user_.load(), static_cast<int>(clientId));
}

// Returns -1 without touching the client when there is no parameter record or a session is already
// held, and otherwise the client's own result, where 0 is success. A failed entry leaves no handle
// behind, so the caller may try again.
int TalkSession::enterRoom(const QVConferenceParam* param) {
  if (param == nullptr) return -1;
  if (handle_.load() != 0 || in_room_.load()) {
    QV_TALK_LOG("Error Enter Room(Already Enter)");
    return -1;
  }
  SMoxClientInfo_VC info;
  memset(&info, 0, sizeof info);
  CopyText(info.m_szAppId, param->appId);
  CopyText(info.m_szCustomRoomId, param->customRoomId);
  info.m_iRoomId = static_cast<uint32_t>(param->roomId);
  info.m_uClientId = param->clientId;
  CopyText(info.m_szCustomId, param->customId);
  CopyText(info.m_szPassword, param->password);
  info.m_iAuthType = param->authType;
  info.m_iCltType = param->cltType;
  info.m_iStsPort = param->stsPort;
  CopyText(info.m_szStsAddr, param->stsAddr);
  info.m_iVcPort = param->vcPort;
  CopyText(info.m_szVcAddr, param->vcAddr);
  CopyText(info.m_strFilePath, param->audioDumpDir);
  // The client's numbering starts one higher than the caller's: 0 becomes 1 and 1 becomes 2.
  info.m_cAudioType = static_cast<uint8_t>(param->audioEncodeType + 1);
  // The key is copied as raw bytes of fixed size, not as text, so both arrays must have the same
  // length; the check stops the build if they drift apart.
  static_assert(sizeof info.m_szPublicKey == sizeof param->publicKey);
  memcpy(info.m_szPublicKey, param->publicKey, sizeof info.m_szPublicKey);
  info.m_iPublicKeyVersion = param->publicKeyVersion;
  info.m_pUser = this;
  info.m_pMsgCb = &TalkSession::sMoxMsgCallback;
  info.m_pDataCb = &TalkSession::sMoxDataCallback;
  memcpy(info.m_szExtensionParas, param->extensionParas, sizeof info.m_szExtensionParas);
  memcpy(info.m_szAdaptParams, param->adaptParams, sizeof info.m_szAdaptParams);
  // The caller's texts may fill their arrays; the session client reads them
  // as zero-terminated.
  info.m_szExtensionParas[sizeof info.m_szExtensionParas - 1] = '\0';
  info.m_szAdaptParams[sizeof info.m_szAdaptParams - 1] = '\0';
  QV_TALK_LOG("server is %s, server port is %d", info.m_szStsAddr, info.m_iStsPort);
  QV_TALK_LOG("vcserver is %s, vcserver port is %d", info.m_szVcAddr, info.m_iVcPort);
  QV_TALK_LOG("EnterRoom adaptParams is %s", info.m_szAdaptParams);
  // Both are set before the client is called: a code 1 event needs the audio type for its header,
  // and a code 3 event may bring a room id that a later assignment would overwrite.
  audio_encode_type_ = param->audioEncodeType;
  room_id_ = param->roomId;
  const int handle = MoxCreate();
  // Stored before entering, so that a code 1 event raised while MoxEnterRoom() runs finds a handle
  // to send the stream header on.
  handle_ = handle;
  const int result = MoxEnterRoom(handle, &info);
  if (result != 0) {
    room_id_ = 0;
    MoxRelease(handle);
    handle_ = 0;
  } else {
    in_room_ = true;
  }
  return result;
}

void TalkSession::exitRoom(unsigned reason) {
  QV_TALK_LOG("enter exitRoom reason = %d", static_cast<int>(reason));
  in_room_ = false;
  // Taking the handle and clearing it is one atomic step. Of two threads that leave at once, one
  // gets the handle and the other gets 0, so it is released once; calls that load it later find 0.
  const int handle = handle_.exchange(0);
  if (handle != 0) {
    MoxExitRoom(handle, static_cast<int32_t>(reason));
    MoxRelease(handle);
  }
  QV_TALK_LOG("leave exitRoom");
}

void TalkSession::dissolveRoom() {
  QV_TALK_LOG("enter dissolveRoom");
  in_room_ = false;
  const int handle = handle_.exchange(0);
  if (handle != 0) {
    // The room is dissolved while the handle is still entered; exit and release follow, as in
    // exitRoom().
    MoxDissolveRoom(handle);
    MoxExitRoom(handle, 21);
    MoxRelease(handle);
  }
  QV_TALK_LOG("leave dissolveRoom");
}

int TalkSession::start() {
  // The header is built for audio type 0 here, whatever enterRoom() uses, and travels inside the
  // start record.
  MakeStreamHeader(0, header_);
  SMoxClientInfo info;
  memset(&info, 0, sizeof info);
  info.m_iCltRole = static_cast<uint32_t>(param_.cltRole);
  info.m_iStreamType = static_cast<uint32_t>(param_.streamType);
  info.m_emQosType = static_cast<uint8_t>(param_.fixed1);
  info.m_iCltType = static_cast<uint8_t>(param_.cltType);
  info.m_iOtherCltType = static_cast<uint8_t>(param_.otherCltType);
  info.m_iAuthType = static_cast<uint8_t>(param_.authType);
  info.m_sDevStreamType = static_cast<int16_t>(param_.devStreamType);
  info.m_iStsPort = static_cast<uint16_t>(param_.stsPort);
  info.m_iChannel = static_cast<uint32_t>(param_.channel);
  info.m_iReason = static_cast<uint32_t>(param_.reason);
  info.m_iRoomId = static_cast<uint32_t>(param_.roomId);
  info.m_iAverageBps = static_cast<uint32_t>(param_.averageBPS);
  info.m_iMaxBps = static_cast<uint32_t>(param_.maxBPS);
  info.m_iMinSendBps = static_cast<uint32_t>(param_.fixed2[0]);
  info.m_iReserved[0] = static_cast<uint32_t>(param_.fixed2[1]);
  info.m_iReserved[1] = static_cast<uint32_t>(param_.fixed2[2]);
  CopyText(info.m_szOtherId, param_.otherId);
  CopyText(info.m_szSelfId, param_.selfId);
  CopyText(info.m_szAuthToken, param_.authToken);
  CopyText(info.m_szStsAddr, param_.stsAddr);
  memcpy(info.m_szStreamHeader, header_, kHeaderSize);
  CopyText(info.m_strFilePath, param_.dumpDir);
  info.m_pUser = this;
  info.m_pMsgCb = &TalkSession::sMoxMsgCallback;
  info.m_pDataCb = &TalkSession::sMoxDataCallback;
  info.m_uClientId = static_cast<uint32_t>(param_.clientId);
  info.m_iVcPort = static_cast<uint16_t>(param_.vcPort);
  CopyText(info.m_szVcAddr, param_.vcAddr);
  CopyText(info.m_szExtensionParas, param_.extensionParas);
  // For other roles the room id keeps its value until a code 3 event supplies one.
  if (param_.cltRole == 1) room_id_ = param_.roomId;
  QV_TALK_LOG("server is %s, server port is %d", info.m_szStsAddr, info.m_iStsPort);
  const int handle = MoxStart(&info, nullptr);
  handle_ = handle;
  // A zero handle is the failure sign of MoxStart(), and also the value that makes later calls
  // treat the session as absent.
  if (handle == 0) return -1;
  in_room_ = true;
  return 0;
}

void TalkSession::stop(int reason) {
  QV_TALK_LOG("enter stop reason = %d", reason);
  in_room_ = false;
  const int handle = handle_.exchange(0);
  // A handle from MoxStart() is ended by this one call, without the separate exit and release that
  // a handle from MoxCreate() gets.
  if (handle != 0) MoxStop(handle, static_cast<uint32_t>(reason));
  QV_TALK_LOG("leave stop ");
}

int TalkSession::inputData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type,
                           long long ts) {
  const int handle = handle_.load();
  // Media offered before a session or after its end is dropped and reported as 0, unlike the
  // message calls below, which return -1.
  if (handle == 0) return 0;
  // The client takes 32-bit stamps, so the low half is kept: 4294967301 arrives as 5. The cast
  // drops const because the client's parameter is not const.
  return MoxInputData(handle, static_cast<uint8_t*>(const_cast<void*>(data)), len,
                      static_cast<uint32_t>(ts), type);
}

int TalkSession::inputVideoData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type,
                                long long ts, int flag) {
  const int handle = handle_.load();
  if (handle == 0) return 0;
  SMoxInputVideoData frame;
  frame.m_eStreamType = static_cast<uint32_t>(type);
  frame.m_pData = static_cast<uint8_t*>(const_cast<void*>(data));
  frame.m_uLength = len;
  frame.m_uTimeStamp = static_cast<uint32_t>(ts);
  frame.m_iRotation = flag;
  return MoxInputVideoData(handle, &frame);
}

int TalkSession::inputAudioData(const void* data, unsigned len, MOX_CLIENT_STREAM_TYPE type,
                                long long ts, unsigned level) {
  const int handle = handle_.load();
  if (handle == 0) return 0;
  SMoxInputAudioData frame;
  frame.m_eStreamType = static_cast<uint32_t>(type);
  frame.m_uReserved1 = 0;
  frame.m_pData = static_cast<uint8_t*>(const_cast<void*>(data));
  frame.m_uLength = len;
  frame.m_uTimeStamp = static_cast<uint32_t>(ts);
  frame.m_uAudioLevel = level;
  frame.m_uReserved2 = 0;
  return MoxInputAudioData(handle, &frame);
}

int TalkSession::sendCustomMsg(const void* data, unsigned len) {
  const int handle = handle_.load();
  if (handle == 0) return -1;
  return MoxSendCustomMsg(handle, static_cast<uint8_t*>(const_cast<void*>(data)), len);
}

int TalkSession::sendTransferData(const void* data, unsigned len) {
  const int handle = handle_.load();
  if (handle == 0) return -1;
  return MoxTransferInfo(handle, static_cast<uint8_t*>(const_cast<void*>(data)), ClampLength(len));
}

bool TalkSession::requestFarEndIFrame() {
  const int handle = handle_.load();
  // True needs both a handle and a nonzero answer from the client, so here 0 means no.
  return handle != 0 && MoxFarEndForceIFrame(handle) != 0;
}

void TalkSession::setMute(bool mute, int clientId) {
  const int handle = handle_.load();
  if (handle != 0) MoxRemoteAudio(handle, static_cast<uint32_t>(clientId), mute);
}

void TalkSession::shareScreen(const char* name, int on) {
  const int handle = handle_.load();
  if (handle != 0) MoxShareScreen(handle, name == nullptr ? "" : name, static_cast<int16_t>(on));
}

void TalkSession::syncMuteStat(bool mute) {
  const int handle = handle_.load();
  if (handle != 0) MoxLocalAudio(handle, mute);
}

void TalkSession::subscribeStream(int* ids, int count, MOX_SUB_STREAM_TYPE type, bool subscribe) {
  const int handle = handle_.load();
  if (handle == 0 || ids == nullptr || count <= 0) return;
  // Reading an int array through a pointer to its unsigned counterpart is allowed by the aliasing
  // rules, so the ids need no copy.
  MoxSubRemoteStreams(handle, reinterpret_cast<uint32_t*>(ids), static_cast<uint32_t>(count), type,
                      subscribe);
}

int TalkSession::syncVideoStreamState(MOX_SUB_STREAM_TYPE type) {
  const int handle = handle_.load();
  if (handle == 0) return -1;
  return MoxLocalVideo(handle, type);
}

int TalkSession::setSendTransportBitrate(MOX_SUB_STREAM_TYPE type, unsigned bps) {
  const int handle = handle_.load();
  if (handle == 0) return -1;
  return MoxSetSendTransportBitrate(handle, type, bps);
}

int TalkSession::inviteDev(const QVMoxDevInfo* dev) {
  const int handle = handle_.load();
  // The handle alone is not enough: enterRoom() stores it before the client has accepted the
  // entry, and in_room_ turns true after that.
  if (handle == 0 || !in_room_.load() || dev == nullptr) {
    QV_TALK_LOG("inviteDev Error State");
    return -1;
  }
  SMoxDevInfo info;
  memset(&info, 0, sizeof info);
  CopyText(info.m_szDevSerial, dev->serial);
  info.m_uChannel = static_cast<uint32_t>(dev->channel);
  info.m_sDevStreamType = static_cast<int16_t>(dev->devStreamType);
  CopyText(info.m_szAuthToken, dev->authToken);
  const int r = MoxInviteDev(handle, &info);
  QV_TALK_LOG("inviteDev:%s ret:%d", info.m_szDevSerial, r);
  return r;
}

// Needs a live session, so fetch the text before exitRoom(), dissolveRoom() or stop(). Without
// one, or when the client reports an error, the result is empty.
std::string TalkSession::getCallEndStatistics() {
  const int handle = handle_.load();
  if (handle == 0 || !in_room_.load()) {
    QV_TALK_LOG("getCallEndStatistics Error State");
    return std::string();
  }
  std::string buffer(kStatisticsSize, '\0');
  if (MoxGetCallEndStatistics(handle, buffer.data(), static_cast<int32_t>(kStatisticsSize)) != 0) {
    return std::string();
  }
  // The client may fill the whole buffer. A zero in the last byte bounds the text at 4095
  // characters, and going through c_str() drops the unused tail.
  buffer[kStatisticsSize - 1] = '\0';
  return std::string(buffer.c_str());
}

void TalkSession::setMoxLogLevel(MOX_LOG_LEVEL level) {
  QV_TALK_LOG("setMoxLogLevel:%d", static_cast<int>(level));
  MoxSetMoxLogLevel(level);
}

// Needs no handle and no room. Its messages arrive through the same callback as session events,
// with this object as the user pointer.
int TalkSession::startSpeedTest(const QVSpeedTestParams* params) {
  QV_TALK_LOG("startSpeedTest");
  if (params == nullptr) return -1;
  SMoxSpeedTestParams record;
  memset(&record, 0, sizeof record);
  record.m_iStsPort = params->stsPort;
  CopyText(record.m_szStsAddr, params->stsAddr);
  CopyText(record.m_szPassword, params->password);
  memcpy(record.m_szPublicKey, params->publicKey, sizeof record.m_szPublicKey);
  record.m_iPublicKeyVersion = params->publicKeyVersion;
  record.m_expectedUpBandwidth = params->expectedUpBandwidth;
  record.m_expectedDownBandwidth = params->expectedDownBandwidth;
  record.testInterval = params->testInterval;
  record.m_pUser = this;
  record.m_pMsgCb = &TalkSession::sMoxMsgCallback;
  CopyText(record.m_szExtensionParas, params->extensionParas);
  return MoxStartSpeedTest(&record);
}

int TalkSession::stopSpeedTest() {
  QV_TALK_LOG("stopSpeedTest");
  return MoxStopSpeedTest();
}

}  // namespace qv_talk
