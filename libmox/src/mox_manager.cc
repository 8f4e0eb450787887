// Room entry, local and remote media, room commands and teardown of a session.
#include "libmox/src/mox_manager.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libmox/src/mox_audio_info.h"
#include "libmox/src/mox_audio_mixer.h"
#include "libmox/src/mox_cmd_bs.h"
#include "libmox/src/mox_cmd_bs_udp.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_qos.h"
#include "libmox/src/mox_streams.h"
#include "libmox/src/mox_sys_tsm.h"
#include "libmox/src/mox_utility.h"
#include "libmox/src/mox_vc_handle.h"
#include "libmox/src/mox_vtm_handle.h"
#include "qvrtc.h"
#include "uvr.h"

namespace {

constexpr char kBuildStamp[] = "2023-11-10 13:50:47";
// Upper bound of the text collected per session. LogLine keeps a line that would pass it out of
// the collection, while the process log still gets that line.
constexpr size_t kSessionLogMax = 3046;
constexpr size_t kLogLineMax = 2024;
// Room ids above this, so from 100000000 on, make SignallingParams set the large-room flag when
// the stream type is 2.
constexpr uint32_t kLargeRoomId = 99999999;
constexpr size_t kMaxStsAddr = 64;

// The calling thread's session while it runs one of that session's
// callbacks to the host.
thread_local const CMoxManager* t_callbackOwner = nullptr;

// Marks the thread for the length of one host callback and then puts the earlier mark back. When a
// callback of one session leads to a callback of another on the same thread, the outer session is
// marked again once the inner one returns. InOwnCallback reads the mark.
class CallbackScope {
 public:
  explicit CallbackScope(const CMoxManager* owner) : previous_(t_callbackOwner) {
    t_callbackOwner = owner;
  }
  ~CallbackScope() { t_callbackOwner = previous_; }

 private:
  const CMoxManager* previous_;
};

// The string must already hold at + 2 bytes, since the helper overwrites and never grows it.
// 0x0102 is stored as the bytes 02 01, whatever the byte order of the machine.
void PutLe16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The casts to uint8_t keep a byte from being sign-extended where char is signed: the bytes 80 00
// read as 0x0080 and not as 0xFF80.
uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down: for the bytes 80 BB 00 00, v is 0, 0, 0xBB and at last
  // 0xBB80, which is 48000.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// strnlen stops at the end of the field, so a fixed array filled to its last byte without a
// terminator is taken whole and not read past.
std::string Text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace

// Turns the scale round: level 1 gives 6 and level 6 gives 1. Level 0 and levels above 6 give 0.
uint32_t MoxQualityGrade(uint32_t level) { return level >= 1 && level <= 6 ? 7 - level : 0; }

// Builds the header that SendDataToUser falls back to when it has no stored header of the right
// size for a client. SendDataToUser reads fields back at the same offsets, so the two must change
// together. Bytes not written here stay zero.
std::string MoxDefaultStreamHeader(bool audio_mix, uint8_t audio_type) {
  std::string h(kMoxMediaHeaderSize, '\0');
  memcpy(&h[0], "IMQZ", 4);
  PutLe16(h, 4, 0x0102);
  PutLe16(h, 8, 4);                        // system format: RTP
  PutLe16(h, 10, 0x100);                   // H.264
  PutLe16(h, 12, audio_mix ? 0x7001 : 0);  // PCM when mixed
  h[14] = 1;                               // channels
  h[15] = 16;                              // bits per sample
  PutLe32(h, 16, audio_type == 2 ? 48000 : 16000);
  PutLe32(h, 20, 32000);
  return h;
}

// The transport group opened here is given back in the destructor. ResetMembers needs the settings
// object, because it builds the default header from the audio mix switch and the audio type kept
// there.
CMoxManager::CMoxManager() : m_clock(&CMoxUtility::GetTimeTick64) {
  QosTransportManager::instance().InitGroup();
  CMoxGoldInfo::Instance();
  m_sleep = [](uint32_t ms) { CMoxUtility::Sleepcp(ms); };
  ResetMembers();
  for (const char* feature :
       {"ENABLE_AUDIO_MIX", "ENABLE_SPEED_TEST", "ENABLE_QUALITY_REPORT", "ENABLE_QOS_CC",
        "ENABLE_VC", "ENABLE_SC_QOS", "ENABLE_SMALL_QOS", "ENABLE_ZIP", "ENABLE_RECONNECT"}) {
    MOX_LOGW("%s Enable", feature);
  }
}

CMoxManager::~CMoxManager() {
  MOX_LOGI("~CMoxManager %p", static_cast<void*>(this));
  // Nothing of the session may run on a freed manager: whatever still runs
  // is stopped and joined here (the API stops a running session before it
  // lets go of it, so this only acts for sessions dropped otherwise).
  if (m_bRunning.load()) Stop(0);
  // Comes after Stop, so the handles that Stop joins are no longer running when the transport
  // group and the SRTP state end.
  QosTransportManager::instance().FiniGroup();
  m_oSrtp.UnInit();
}

// Puts the per-session state back to its start values; the constructor, EnterRoom and Start call
// it before anything else. It stops no handle and writes plain members such as m_strDefaultHeader
// without a lock, so it belongs where no thread of the session is at work.
void CMoxManager::ResetMembers() {
  m_pUser = nullptr;
  m_pMsgCb = nullptr;
  m_pDataCb = nullptr;
  // -1 means that no transport is chosen yet, because 0 is a real choice: media over the
  // signalling session.
  m_emQosType = -1;
  m_iCltRole = 0;
  m_bFirstSend = 1;
  m_bFirstRecv = 1;
  m_bFirstError = 1;
  m_bFirstVideo = 1;
  m_bReady = 0;
  m_bSendHeader = 0;
  {
    // The readiness bits share a mutex with the audio info because UpdateStatus has to see both as
    // one state.
    std::lock_guard<std::mutex> lock(m_audioMutex);
    m_uStatus = 0;
  }
  m_uRemoteClientId = 0;
  m_uMoxJoinScreenShareId = 0;
  {
    std::lock_guard<std::mutex> lock(m_givenMutex);
    m_mapGivenHeaders.clear();
  }
  // Start keeps this header; EnterRoom builds it again with the audio type given for its room.
  m_strDefaultHeader = MoxDefaultStreamHeader(CMoxGoldInfo::Instance().GetAudioMix(),
                                              CMoxGoldInfo::Instance().m_cAudioType.load());
  UpdateKeepAlive(0);
  m_uExpectedUp = 0;
  m_uExpectedDown = 0;
  m_uLastUpGrade = 0;
  m_uLastDownGrade = 0;
  m_bEntered = false;
  m_bStopReconnect = false;
  std::lock_guard<std::mutex> lock(m_reconStateMutex);
  m_eReconState = MOX_RECONNECT_NONE;
}

// ---------------------------------------------------------------- logging

void CMoxManager::LogLine(MOX_LOG_LEVEL level, const char* format, va_list args) {
  char text[kLogLineMax] = {};
  // Cuts the line to 2023 characters plus the terminator.
  vsnprintf(text, sizeof(text), format, args);
  const size_t length = strlen(text);
  // The + 1 is the newline. With 3000 bytes collected, a line of 45 characters still fits, as 3000
  // + 45 + 1 is 3046. One of 46 is left out whole, though a shorter line after it can still go in.
  if (CollectedLog().size() + length + 1 <= kSessionLogMax) AppendLog(std::string(text) + "\n");
  if (level == MOX_LOG_LEVEL_ERROR) {
    // The finished text goes in as an argument and not as the format, so a percent sign inside it
    // is not interpreted a second time.
    MOX_LOGE("%s", text);
  } else {
    MOX_LOGI("%s", text);
  }
}

void CMoxManager::LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(MOX_LOG_LEVEL_INFO, format, args);
  va_end(args);
}

void CMoxManager::LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(MOX_LOG_LEVEL_ERROR, format, args);
  va_end(args);
}

// ---------------------------------------------------------------- entry

bool CMoxManager::CreatePackers() {
  // Packers that already exist are kept, so a second entry on the same manager goes on with the
  // same three objects.
  void* self = SinkUser();
  if (!m_ptrCMoxSysTsm) m_ptrCMoxSysTsm = std::make_shared<CMoxSysTsm>(self);
  if (!m_ptrCMoxShareSysTsm) m_ptrCMoxShareSysTsm = std::make_shared<CMoxSysTsm>(self);
  if (!m_ptrCMoxMixSysTsm) m_ptrCMoxMixSysTsm = std::make_shared<CMoxSysTsm>(self);
  return m_ptrCMoxSysTsm && m_ptrCMoxShareSysTsm && m_ptrCMoxMixSysTsm;
}

// Builds the parameters in a local object and moves them in under the mutex at the end, so
// SignallingParams and ConferenceParams see either the old set or the complete new one.
void CMoxManager::ConvertConference(const SMoxClientInfo_VC& info) {
  MoxBaseInfo b;
  b.m_iRole = 1;
  b.m_iStreamType = 2;
  b.m_cCltType = info.m_iCltType;
  // An authentication type of 0 is replaced by 22, the same default as in Start.
  b.m_cAuthType = info.m_iAuthType == 0 ? 22 : info.m_iAuthType;
  const std::string password = Text(info.m_szPassword, sizeof(info.m_szPassword));
  // Type 100 passes the password on as it is. With any other type, room 123 and password abc give
  // "roomId=123&password=abc".
  if (info.m_iAuthType == 100) {
    b.m_strAuth = password;
  } else {
    b.m_strAuth = "roomId=" + std::to_string(info.m_iRoomId) + "&password=" + password;
  }
  b.m_sStsPort = info.m_iStsPort;
  b.m_sVcPort = info.m_iVcPort;
  b.m_strStsAddr = Text(info.m_szStsAddr, sizeof(info.m_szStsAddr));
  b.m_strVcAddr = Text(info.m_szVcAddr, sizeof(info.m_szVcAddr));
  b.m_uRoomId = info.m_iRoomId;
  b.m_uClientId = info.m_uClientId;
  b.m_strCustomId = Text(info.m_szCustomId, sizeof(info.m_szCustomId));
  b.m_strAppId = Text(info.m_szAppId, sizeof(info.m_szAppId));
  b.m_strCustomRoomId = Text(info.m_szCustomRoomId, sizeof(info.m_szCustomRoomId));
  b.m_strExtension = Text(info.m_szExtensionParas, sizeof(info.m_szExtensionParas));
  b.m_strAdaptParams = Text(info.m_szAdaptParams, sizeof(info.m_szAdaptParams));
  b.m_iQosType = 2;
  const std::string key = Text(info.m_szPublicKey, sizeof(info.m_szPublicKey));
  // A key counts only together with a non-zero version. Otherwise both stay unset, and EnterRoom
  // then refuses the session.
  if (!key.empty() && info.m_iPublicKeyVersion != 0) {
    b.m_strPublicKey = key;
    b.m_uPublicKeyVersion = info.m_iPublicKeyVersion;
  }
  std::lock_guard<std::mutex> lock(m_paramMutex);
  m_oBaseInfo = std::move(b);
}

// Returns a copy filled under the parameter mutex, so the dispatcher query that ConnectVtm makes
// from it works on values that a later entry cannot change.
StsAttribute CMoxManager::SignallingParams() const {
  std::lock_guard<std::mutex> lock(m_paramMutex);
  const MoxBaseInfo& b = m_oBaseInfo;
  StsAttribute a;
  a.m_cCltType = b.m_cCltType;
  a.m_cAuthType = b.m_cAuthType;
  a.m_cRole = static_cast<uint8_t>(b.m_iRole);
  a.m_uRole = static_cast<uint32_t>(b.m_iRole);
  a.m_uBusinessMode = static_cast<uint32_t>(b.m_iStreamType);
  a.m_sCmdPort = b.m_sStsPort;
  a.m_strCmdAddr = b.m_strStsAddr;
  a.m_uRoomId = b.m_uRoomId;
  a.m_uClientId = b.m_uClientId;
  a.m_strUserId = b.m_strCustomId;
  a.m_strAuth = b.m_strAuth;
  a.m_strExtension = b.m_strExtension;
  a.m_strAppId = b.m_strAppId;
  a.m_strCustomRoomId = b.m_strCustomRoomId;
  a.m_strAdaptParams = b.m_strAdaptParams;
  a.m_strStreamHeader = b.m_strStreamHeader;
  a.m_uProbeValue = b.m_uExpectedDown;
  a.m_cLargeRoom = b.m_iStreamType == 2 && b.m_uRoomId > kLargeRoomId ? 1 : 0;
  return a;
}

VcAttribute CMoxManager::ConferenceParams() const {
  std::lock_guard<std::mutex> lock(m_paramMutex);
  const MoxBaseInfo& b = m_oBaseInfo;
  VcAttribute v;
  v.m_sClientType = b.m_cCltType;
  v.m_sVcPort = b.m_sVcPort;
  v.m_sStsPort = b.m_sStsPort;
  v.m_strAppId = b.m_strAppId;
  v.m_strAuth = b.m_strAuth;
  v.m_strStsAddr = b.m_strStsAddr;
  v.m_uClientId = b.m_uClientId;
  // The same client id goes both into the request and into the entry for this client itself.
  v.m_oOwnClient.m_uClientId = b.m_uClientId;
  v.m_uRoomId = b.m_uRoomId;
  v.m_uAuthType = b.m_cAuthType;
  v.m_strCustomId = b.m_strCustomId;
  return v;
}

// Enters a conference room: fills in the session's members, makes the mixer, the packers and the
// conference handle, then starts the dispatcher query. A result of 0 means only that the query's
// thread was created; the room itself is reported later, through RoomSucEvent and the message
// callback. On failure it returns -1.
int32_t CMoxManager::EnterRoom(const SMoxClientInfo_VC* info) {
  ResetMembers();
  int32_t ret = -1;
  std::string key, adapt;
  // A failing step returns from the lambda only, so each of them reaches the shared clean-up below
  // with ret still at -1.
  [&] {
    if (info == nullptr) {
      LogError("EnterRoom pMoxClientInfo is null %p", static_cast<const void*>(info));
      return;
    }
    CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
    m_uStartTick = CMoxUtility::GetCurTick();
    UpdateKeepAlive(NowMs());
    m_iCltRole = 1;
    m_enStreamType = 2;
    m_emQosType = 2;
    m_bSendHeader = 1;
    m_pUser = info->m_pUser;
    m_pMsgCb = info->m_pMsgCb;
    m_pDataCb = info->m_pDataCb;
    m_uOwnClientId = info->m_uClientId;
    m_uRoomId = info->m_iRoomId;
    // Set before the first handle is made, so that the destructor still runs Stop when a later
    // step of the entry fails.
    m_bRunning = true;
    m_bStopped = false;
    if (gold.GetAudioMix()) {
      MoxAudioMixerOptions options;
      options.dump_folder = gold.GetFilePath();
      options.silence_interval = gold.m_cSilenceInterval.load();
      auto mixer =
          std::make_shared<CMoxAudioMixer>(info->m_iRoomId, info->m_cAudioType, std::move(options));
      // Initialised while only this function holds it; the mutex below then publishes a mixer that
      // is ready for use.
      mixer->Init(&CMoxManager::EventHandle, SinkUser());
      std::lock_guard<std::mutex> lock(m_mixerMutex);
      m_pCMoxAudioMixer = std::move(mixer);
    }
    // This setting belongs to the process: a later Start takes the audio type of its mixer and
    // default header from here.
    gold.m_cAudioType = info->m_cAudioType;
    m_strDefaultHeader = MoxDefaultStreamHeader(gold.GetAudioMix(), info->m_cAudioType);
    char* rtc_version = nullptr;
    qvrtc_version(&rtc_version);
    const char* uvr_ver = nullptr;
    uvr_version(&uvr_ver);
    LogInfo("EnterRoom roomId:%d,clientId:%d,userRoomId:%s,userId:%s,role:%d,addr:[%s-%d] %p",
            info->m_iRoomId, info->m_uClientId,
            Text(info->m_szCustomRoomId, sizeof(info->m_szCustomRoomId)).c_str(),
            Text(info->m_szCustomId, sizeof(info->m_szCustomId)).c_str(), 1,
            Text(info->m_szStsAddr, sizeof(info->m_szStsAddr)).c_str(), info->m_iStsPort,
            static_cast<void*>(this));
    LogInfo("EnterRoom mox-ver:[%s %s],qvrtc-ver:[%s],uvr-ver:[%s],clttype:%d,authtype:%d",
            gold.Version(), kBuildStamp, rtc_version ? rtc_version : "", uvr_ver ? uvr_ver : "",
            info->m_iCltType, info->m_iAuthType);
    if (!CreatePackers()) {
      LogError("EnterRoom SysTsmPtr create failed:%u", info->m_uClientId);
      return;
    }
    m_ptrCMoxSysTsm->SetClientId(info->m_uClientId);
    m_ptrCMoxMixSysTsm->SetClientId(info->m_uClientId);
    ConvertConference(*info);
    {
      std::lock_guard<std::mutex> lock(m_paramMutex);
      key = m_oBaseInfo.m_strPublicKey;
      adapt = m_oBaseInfo.m_strAdaptParams;
    }
    // Both a missing key and a key version of 0 end here. The logged length and version tell the
    // two cases apart.
    if (key.empty()) {
      LogError(
          "EnterRoom PublicKey invalid len:%lu, version:%d %p",
          static_cast<unsigned long>(strnlen(info->m_szPublicKey, sizeof(info->m_szPublicKey))),
          info->m_iPublicKeyVersion, static_cast<void*>(this));
      return;
    }
    // Has to exist before ConnectVtm starts a thread, because ConnectStsServer uses this pointer
    // without a lock. weak_from_this gives a usable reference only when the manager is owned by a
    // shared_ptr, and the reference itself does not keep the manager alive.
    m_ptrMoxVcHandle = std::make_shared<CMoxVcHandle>(&CMoxManager::EventHandle, ConferenceParams(),
                                                      SinkUser(), weak_from_this());
    if (!ConnectVtm(SignallingParams())) return;
    ret = 0;
  }();
  // With a null info the callback was just cleared by ResetMembers, so MessageHandle only logs.
  // After the callback is stored, the host gets the error before EnterRoom returns.
  if (ret != 0) {
    AsyncFini();
    MessageHandle(MOX_CLIENT_EVENT_ERROR, MOX_ERR_ENTER_ROOM, nullptr, 0);
  }
  LogInfo("EnterRoom ret:%d, signal:%s adapte:%s", ret, key.c_str(), adapt.c_str());
  return ret;
}

// Starts a session whose role, stream type and transport the caller chooses. Unlike EnterRoom it
// tells the host of a failed start through the return value and posts no error message, and it
// accepts a missing public key: CreateMoxCmdBs then makes the plain signalling session.
int32_t CMoxManager::Start(const SMoxClientInfo* info, Audio_Info* audio) {
  ResetMembers();
  int32_t ret = -1;
  [&] {
    if (info == nullptr) {
      LogError("Start pMoxClientInfo is null");
      return;
    }
    m_uStartTick = CMoxUtility::GetCurTick();
    UpdateKeepAlive(NowMs());
    m_iCltRole = static_cast<uint8_t>(info->m_iCltRole);
    m_enStreamType = info->m_iStreamType;
    m_emQosType = info->m_emQosType;
    m_pUser = info->m_pUser;
    m_pMsgCb = info->m_pMsgCb;
    m_pDataCb = info->m_pDataCb;
    m_uOwnClientId = info->m_uClientId;
    m_uRoomId = info->m_iRoomId;
    // Number of leading bytes that SendDataToUser cuts from each media packet before the host sees
    // it.
    m_uStripLength = info->m_iStreamType == 1 ? 12 : 0;
    m_bRunning = true;
    m_bStopped = false;
    // The session keeps its own copy, so the caller's structure need not outlive this call. If
    // none is held, SetQosType makes one from the server's answer.
    if (audio != nullptr) {
      std::lock_guard<std::mutex> lock(m_audioMutex);
      m_pMoxAudioInfo = std::make_shared<Audio_Info>(*audio);
    }
    if (info->m_iStreamType == 2 && CMoxGoldInfo::Instance().GetAudioMix()) {
      MoxAudioMixerOptions options;
      options.dump_folder = CMoxGoldInfo::Instance().GetFilePath();
      options.silence_interval = CMoxGoldInfo::Instance().m_cSilenceInterval.load();
      auto mixer = std::make_shared<CMoxAudioMixer>(
          info->m_iRoomId, CMoxGoldInfo::Instance().m_cAudioType.load(), std::move(options));
      mixer->Init(&CMoxManager::EventHandle, SinkUser());
      std::lock_guard<std::mutex> lock(m_mixerMutex);
      m_pCMoxAudioMixer = std::move(mixer);
    }
    if (!CreatePackers()) return;
    const uint8_t mode = static_cast<uint8_t>(info->m_iStreamType);
    const auto qos = static_cast<unsigned>(info->m_emQosType);
    // Only the main packer decides whether the start goes on; the packers for the share and small
    // streams are set up from the same header.
    if (m_ptrCMoxSysTsm->Init(info->m_szStreamHeader, kMoxMediaHeaderSize, mode,
                              &CMoxManager::InputDataCB, kMoxStreamRoleMain, qos) != 1) {
      LogError("Start m_ptrCMoxSysTsm init failed %p", static_cast<void*>(this));
      return;
    }
    m_ptrCMoxShareSysTsm->Init(info->m_szStreamHeader, kMoxMediaHeaderSize, mode,
                               &CMoxManager::InputDataCB, kMoxStreamRoleShare, qos);
    m_ptrCMoxMixSysTsm->Init(info->m_szStreamHeader, kMoxMediaHeaderSize, mode,
                             &CMoxManager::InputDataCB, kMoxStreamRoleSmall, qos);
    m_ptrCMoxSysTsm->SetClientId(info->m_uClientId);
    MoxBaseInfo b;
    b.m_iRole = static_cast<int32_t>(info->m_iCltRole);
    b.m_iStreamType = static_cast<int32_t>(info->m_iStreamType);
    b.m_cCltType = info->m_iCltType;
    b.m_cAuthType = info->m_iAuthType == 0 ? 22 : info->m_iAuthType;
    b.m_sDevStreamType = info->m_sDevStreamType;
    b.m_sStsPort = info->m_iStsPort;
    b.m_sVcPort = info->m_iVcPort;
    b.m_uChannel = info->m_iChannel;
    b.m_uReason = info->m_iReason;
    b.m_uRoomId = info->m_iRoomId;
    b.m_uClientId = info->m_uClientId;
    b.m_strTalk = Text(info->m_szOtherId, sizeof(info->m_szOtherId));
    b.m_strCustomId = Text(info->m_szSelfId, sizeof(info->m_szSelfId));
    b.m_strAuth = Text(info->m_szAuthToken, sizeof(info->m_szAuthToken));
    b.m_strStsAddr = Text(info->m_szStsAddr, sizeof(info->m_szStsAddr));
    b.m_strVcAddr = Text(info->m_szVcAddr, sizeof(info->m_szVcAddr));
    // The header is binary and may contain zero bytes, so it is copied by its fixed size and not
    // through Text, which would stop at the first zero.
    b.m_strStreamHeader.assign(reinterpret_cast<const char*>(info->m_szStreamHeader),
                               kMoxMediaHeaderSize);
    b.m_strExtension = Text(info->m_szExtensionParas, sizeof(info->m_szExtensionParas));
    b.m_iQosType = info->m_emQosType;
    const std::string key = Text(info->m_szPublicKey, sizeof(info->m_szPublicKey));
    if (!key.empty() && info->m_iPublicKeyVersion != 0) {
      b.m_strPublicKey = key;
      b.m_uPublicKeyVersion = info->m_iPublicKeyVersion;
    }
    {
      std::lock_guard<std::mutex> lock(m_paramMutex);
      m_oBaseInfo = std::move(b);
    }
    m_ptrMoxVcHandle = std::make_shared<CMoxVcHandle>(&CMoxManager::EventHandle, ConferenceParams(),
                                                      SinkUser(), weak_from_this());
    if (!ConnectVtm(SignallingParams())) {
      LogError("Start m_ptrMoxVtmHandle init failed %p", static_cast<void*>(this));
      return;
    }
    ret = 0;
  }();
  if (ret != 0) AsyncFini();
  LogInfo("Start ret:%d", ret);
  return ret;
}

// Puts a new dispatcher query in place of the current one and starts it only after the old one has
// been stopped. True means that the thread was created; the answer arrives later as an event.
bool CMoxManager::ConnectVtm(const StsAttribute& params) {
  auto vtm = std::make_shared<CMoxVtmHandle>(&CMoxManager::EventHandle, params, SinkUser());
  std::shared_ptr<CMoxVtmHandle> old;
  {
    std::lock_guard<std::mutex> lock(m_vtmMutex);
    old = std::move(m_ptrMoxVtmHandle);
    m_ptrMoxVtmHandle = vtm;
  }
  // The replaced query ends off the lock; never on its own thread.
  if (old) old->StopAndJoin();
  MOX_LOGI("CMoxVtmHandle Init StampTime:%u",
           CMoxUtility::GetStamp(m_uStartTick.load(), CMoxUtility::GetCurTick()));
  return vtm->AsyncInit();
}

// Only asks the handles to end and joins none of them, so it can also be called from code that
// runs on one of their threads, as on the failure path of InitSrtp. Stop does the joining.
void CMoxManager::AsyncFini() {
  if (auto vtm = [&] {
        std::lock_guard<std::mutex> lock(m_vtmMutex);
        return m_ptrMoxVtmHandle;
      }()) {
    vtm->AsyncFini();
  }
  if (auto cmd = GetCopyMoxCmdBs()) cmd->AsyncFini();
  const StreamRefs streams = CopyStreams();
  if (streams.recv) streams.recv->AsyncFini();
  if (streams.send) streams.send->AsyncFini();
  if (streams.detect) streams.detect->AsyncFini();
}

CMoxManager::StreamRefs CMoxManager::CopyStreams() const {
  std::lock_guard<std::mutex> lock(m_streamMutex);
  // The values are matched to the struct's fields by position, so this order has to follow the
  // order of the fields in StreamRefs.
  return {m_ptrMoxSdStream, m_ptrMoxRvStream, m_ptrDetectRvStream};
}

void CMoxManager::ConnectStsServer(const MoxMessageEvent& event) {
  // The size check is the only proof that the untyped pointer refers to an StsAttribute. The
  // attributes are then copied, because the record is valid only during this call.
  if (event.m_pData == nullptr || event.m_uLength != sizeof(StsAttribute)) {
    LogError("pstMoxEvent->m_pData invalid");
    return;
  }
  StsAttribute params = *static_cast<const StsAttribute*>(event.m_pData);
  const bool conference = m_enStreamType.load() == 2;
  // In a conference the secret held by the conference handle replaces the one from the dispatcher,
  // but only when it is not empty.
  if (conference && m_ptrMoxVcHandle) {
    const std::string text = m_ptrMoxVcHandle->AttributeCopy().m_strStreamSecret;
    if (!text.empty()) params.m_strStreamSecret = text;
  }
  {
    std::lock_guard<std::mutex> lock(m_audioMutex);
    if (m_pMoxAudioInfo) {
      const Audio_Info& a = *m_pMoxAudioInfo;
      LogInfo("sAudioFormat:%d uAudioSamplesrate:%d uAFrameInterval:%d lTimeStamp:%llu,szUuid:%s",
              a.sAudioFormat, a.uAudioSamplesrate, a.uAFrameInterval,
              static_cast<unsigned long long>(a.lTimeStamp),
              Text(a.szUuid, sizeof(a.szUuid)).c_str());
      // The audio info travels in its wire form, and only if the caller of Start gave one or
      // SetQosType has already made one.
      params.m_strAudioInfo = mox::AudioInfoToWire(a);
    }
  }
  CreateMoxCmdBs(params);
  std::string key;
  {
    std::lock_guard<std::mutex> lock(m_paramMutex);
    key = m_oBaseInfo.m_strPublicKey;
  }
  // Without a public key, the result of the signalling connection is passed to the conference
  // handle here, for business mode 2 and roles other than 4.
  if (params.m_uBusinessMode == 2 && params.m_uRole != 4 && key.empty() && m_ptrMoxVcHandle) {
    m_ptrMoxVcHandle->MoxSendConnStsResult(params.m_strCmdAddr, params.m_sCmdPort);
  }
}

// Makes and starts the signalling session: the UDP one when a public key is set, else the plain
// one. Returns 1 when the thread was created and 0 when not, unlike the room calls, where 0 is
// success.
int32_t CMoxManager::CreateMoxCmdBs(const StsAttribute& params) {
  std::string key;
  uint32_t version;
  {
    std::lock_guard<std::mutex> lock(m_paramMutex);
    key = m_oBaseInfo.m_strPublicKey;
    version = m_oBaseInfo.m_uPublicKeyVersion;
  }
  std::shared_ptr<CMoxCmdBs> session;
  if (!key.empty()) {
    session = std::make_shared<CMoxCmdBsUdp>(&CMoxManager::EventHandle, params, SinkUser(),
                                             weak_from_this(), m_ptrMoxVcHandle, key, version);
  } else {
    session = std::make_shared<CMoxCmdBs>(&CMoxManager::EventHandle, params, SinkUser(),
                                          weak_from_this());
  }
  std::shared_ptr<CMoxCmdBs> old;
  bool started;
  {
    // The new session is published and started under the mutex, so an event from its thread that
    // asks for the session waits until the pointer is in place. AsyncInit does not block on this,
    // as it waits only for the start signal sent before Init.
    std::lock_guard<std::mutex> lock(m_cmdBsMutex);
    old = std::move(m_ptrMoxCmdBs);
    m_ptrMoxCmdBs = session;
    started = session->AsyncInit();
  }
  if (old) {
    // The stop code has to be in place before the session is told to end. The old session is
    // joined off the mutex, since its own events may need it.
    old->SetStopCode(0, 0xFFFFFFFF);
    old->StopAndJoin();
  }
  if (!started) {
    AsyncFini();
    return 0;
  }
  return 1;
}

// Moves the pointer out first, so other methods already find no session while the old one is still
// being stopped.
void CMoxManager::ReleaseMoxCmdBs() {
  std::shared_ptr<CMoxCmdBs> session;
  {
    std::lock_guard<std::mutex> lock(m_cmdBsMutex);
    session = std::move(m_ptrMoxCmdBs);
  }
  // Stopped and joined off the lock: its thread's events take it.
  if (session) {
    session->SetStopCode(0, 0xFFFFFFFF);
    session->StopAndJoin();
  }
}

// The copied reference keeps the session alive while the caller uses it, even if it is replaced
// meanwhile. It is empty when there is no session, so callers test it.
std::shared_ptr<CMoxCmdBs> CMoxManager::GetCopyMoxCmdBs() {
  std::lock_guard<std::mutex> lock(m_cmdBsMutex);
  return m_ptrMoxCmdBs;
}

void CMoxManager::SetLocalTransferType(uint32_t type) {
  // Type 1 is sent as 2, and each other value as 0.
  if (auto cmd = GetCopyMoxCmdBs()) cmd->SendQosType(type == 1 ? 2 : 0);
}

void CMoxManager::CheckChannelType() {
  const int32_t kind = m_emQosType.load();
  LogInfo("CheckChannelType StsAddr:[%s-%d] m_emQosType:%d", m_oUdpInfo.m_strStreamAddr.c_str(),
          m_oUdpInfo.m_sStreamPort, kind);
  const StreamRefs streams = CopyStreams();
  if (streams.send) streams.send->ReSetQos(static_cast<eMoxQosType>(kind));
  if (streams.recv) streams.recv->ReSetQos(static_cast<eMoxQosType>(kind));
  if (streams.detect) streams.detect->ReSetQos(static_cast<eMoxQosType>(kind));
  // With type 0 the media goes over the signalling session, so no UDP stream will report itself
  // ready. The three bits that stand for streams and server are therefore set at once.
  if (kind == 0) {
    UpdateStatus(kMoxStatusRecvStream);
    UpdateStatus(kMoxStatusSendStream);
    UpdateStatus(kMoxStatusServer);
  }
}

void CMoxManager::SetQosType(const MoxQosType& event) {
  // Stored first, because CheckChannelType reads the type from this member.
  m_emQosType = static_cast<int32_t>(event.m_uTransferType);
  CheckChannelType();
  std::shared_ptr<Audio_Info> info;
  {
    std::lock_guard<std::mutex> lock(m_audioMutex);
    // After this branch an audio info exists in any case: when the wire form cannot be decoded, a
    // zeroed one takes its place. UpdateStatus needs one to report the session as ready.
    if (!m_pMoxAudioInfo) {
      auto made = std::make_shared<Audio_Info>();
      if (!mox::AudioInfoFromWire(reinterpret_cast<const uint8_t*>(event.m_strAudioInfo.data()),
                                  event.m_strAudioInfo.size(), made.get())) {
        *made = Audio_Info{};
      }
      m_pMoxAudioInfo = made;
    } else if (event.m_bAudioInfoValid) {
      // Decoded into a separate object so that only the format, sample rate and frame interval are
      // taken over. The time stamp and the uuid that the caller gave to Start stay.
      Audio_Info given{};
      if (mox::AudioInfoFromWire(reinterpret_cast<const uint8_t*>(event.m_strAudioInfo.data()),
                                 event.m_strAudioInfo.size(), &given)) {
        m_pMoxAudioInfo->sAudioFormat = given.sAudioFormat;
        m_pMoxAudioInfo->uAudioSamplesrate = given.uAudioSamplesrate;
        m_pMoxAudioInfo->uAFrameInterval = given.uAFrameInterval;
      }
    }
    info = m_pMoxAudioInfo;
  }
  LogInfo("SetQosType sAudioFormat:%d uAudioSamplesrate:%d uAFrameInterval:%d", info->sAudioFormat,
          info->uAudioSamplesrate, info->uAFrameInterval);
  // The packer gets the audio info before the bit is set, because this bit may be the last one
  // missing and the host may send media as soon as it is told so.
  if (m_ptrCMoxSysTsm) {
    m_ptrCMoxSysTsm->SetAudioInfo(info);
    UpdateStatus(kMoxStatusQosType);
    LogInfo("SetRpcTransferType StampTime:%u",
            CMoxUtility::GetStamp(m_uStartTick.load(), CMoxUtility::GetCurTick()));
  } else {
    LogError("m_ptrCMoxSysTsm is NULL");
    MessageHandle(MOX_CLIENT_EVENT_ERROR, MOX_ERR_QOS_BEFORE_PACKER, nullptr, 0);
  }
}

// Adds one readiness bit and, when all are present, tells the host that it may send media. Bits
// can arrive in any order and from different threads; the mutex makes the change and the reading
// of the audio info one step.
void CMoxManager::UpdateStatus(uint32_t bit) {
  uint32_t before, after;
  std::shared_ptr<Audio_Info> info;
  {
    std::lock_guard<std::mutex> lock(m_audioMutex);
    before = m_uStatus;
    m_uStatus |= bit;
    after = m_uStatus;
    info = m_pMoxAudioInfo;
  }
  LogInfo("UpdateMoxStatus old:%d new:%d", before, after);
  // Tests the sum and not the change, so setting a bit again while all are present reports
  // readiness once more.
  if (after != kMoxStatusAll) return;
  if (info) {
    // Set before the callback, so the host can hand in media from inside the ready message; the
    // input methods refuse it while this is 0.
    m_bReady = 1;
    LogInfo("UpdateStatus Status OK StampTime:%u enStatus:%d",
            CMoxUtility::GetStamp(m_uStartTick.load(), CMoxUtility::GetCurTick()), after);
    // The host gets a pointer to this copy, which lives only until the callback returns.
    Audio_Info copy = *info;
    MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_READY, &copy, sizeof(copy));
  } else {
    LogError("UpdateStatus m_pMoxAudioInfo is NULL");
    MessageHandle(MOX_CLIENT_EVENT_ERROR, MOX_ERR_NO_AUDIO_INFO, nullptr, 0);
  }
}

uint32_t CMoxManager::ReadinessBits() const {
  std::lock_guard<std::mutex> lock(m_audioMutex);
  return m_uStatus;
}

// Sets up media encryption with the room's stream secret. False means that the session is already
// being ended and the host has been told, so the caller just has to return.
bool CMoxManager::InitSrtp(const std::string& secret) {
  std::string key = secret;
  const int rc = m_oSrtp.Init(key);
  if (rc == 0) return true;
  LogError("InitSrtp failed iRet:%d", rc);
  // The code is set before AsyncFini, so the session already holds the reason when its loop ends.
  if (auto cmd = GetCopyMoxCmdBs()) cmd->SetStopCode(22, MOX_ERR_SRTP_SETUP);
  AsyncFini();
  MessageHandle(MOX_CLIENT_EVENT_ERROR, MOX_ERR_SRTP_SETUP, nullptr, 0);
  return false;
}

void CMoxManager::NotifyUserRoomInfo(const MoxCreatUdpEvent& event, bool join) {
  if (m_pMsgCb.load() == nullptr) {
    LogError("m_pMsgCb is NULL");
    return;
  }
  if (!event.m_strAdaptStrategy.empty()) {
    LogInfo("NotifyUserRoomInfo MOX_CLIENT_EVENT_ADAPTE_STRATEGY iLength:%d,m_strContent:%s",
            static_cast<int>(event.m_strAdaptStrategy.size()), event.m_strAdaptStrategy.c_str());
    // Points into the event's string without copying it, so the text is valid for the host only
    // during the callback.
    SMoxTextMessage text{event.m_strAdaptStrategy.size(), event.m_strAdaptStrategy.data()};
    MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_CLIENT_EVENT_ADAPTE_STRATEGY, &text, sizeof(text));
  }
  std::string address = event.m_strCmdAddr;
  uint16_t port = event.m_sCmdPort;
  if (address.empty()) {
    // An answer without the address: the one the session talks to.
    if (auto cmd = GetCopyMoxCmdBs()) {
      const StsAttribute a = cmd->GetStsAttribute();
      address = a.m_strCmdAddr;
      port = a.m_sCmdPort;
    }
  }
  if (address.size() > kMaxStsAddr) {
    LogError("sts addr:%s is invalid", address.c_str());
    return;
  }
  // Zero-initialised because memcpy adds no terminator: the bytes left after a shorter address end
  // the text.
  SMoxRoomServerInfo room{};
  room.m_iStsPort = port;
  room.m_uRoomId = event.m_uRoomId;
  memcpy(room.m_szStsAddr, address.data(), address.size());
  MessageHandle(MOX_CLIENT_EVENT_NOTIFY, join ? MOX_MSG_ROOM_JOINED : MOX_MSG_ROOM_CREATED, &room,
                sizeof(room));
}

// Handles the server's answer that the room was created or joined. A first entry sets up SRTP,
// tells the host and sets the room bit; a join during a reconnect only moves the reconnect state
// on. Both then go on to the stream channel.
void CMoxManager::RoomSucEvent(const MoxCreatUdpEvent& event, bool join) {
  if (m_ptrCMoxSysTsm) m_ptrCMoxSysTsm->SetClientId(event.m_uClientId);
  // The id in the answer replaces the one the host gave, and MoxRemoteAudio compares against it.
  m_uOwnClientId = event.m_uClientId;
  if (join) {
    m_bEntered = true;
  }
  bool rejoined = false;
  {
    std::lock_guard<std::mutex> lock(m_reconStateMutex);
    // Test and change happen under one lock, so a running reconnect is turned into a joined one by
    // a single event only.
    if (join && m_eReconState == MOX_RECONNECT_RUNNING) {
      LogInfo("UpdateNetworkState old:%d, new:%d", m_eReconState, MOX_RECONNECT_JOINED);
      m_eReconState = MOX_RECONNECT_JOINED;
      rejoined = true;
    }
  }
  if (!rejoined) {
    // SRTP comes before the stream channel, so no media stream is started when the keys could not
    // be set up.
    if (!InitSrtp(event.m_strStreamSecret)) return;
    NotifyUserRoomInfo(event, join);
    UpdateStatus(kMoxStatusRoom);
  }
  CreateStreamChannel(event);
  LogInfo(join ? "JoinRoomSucEvent RoomId:%u ClientId:%u Time:%u"
               : "CreateRoomSucEvent RoomId:%u ClientId:%u Time:%u",
          event.m_uRoomId, event.m_uClientId,
          CMoxUtility::GetStamp(m_uStartTick.load(), CMoxUtility::GetCurTick()));
}

void CMoxManager::CreateStreamChannel(const MoxCreatUdpEvent& event) {
  // Type 0 needs no UDP streams: the send bit is set at once and the server is told the type over
  // the signalling session.
  if (m_emQosType.load() == 0) {
    UpdateStatus(kMoxStatusSendStream);
    if (auto cmd = GetCopyMoxCmdBs()) cmd->SendQosType(0);
    return;
  }
  CreateMoxStream(event);
  if (m_enStreamType.load() == 2) {
    CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
    const uint32_t interval = gold.GetQualityInterval();
    auto send = SendStream();
    auto recv = RecvStream();
    // An interval of 0 means that none is configured, so the streams keep their own setting.
    if (interval != 0) {
      if (send) send->SetStatsQosInterval(interval);
      if (recv) recv->SetStatsQosInterval(interval);
    }
    // In milliseconds and shared by the whole process; Stop sets it back to 0.
    gold.SetNetworkQualityInterval(2000);
  }
}

// Makes the send stream and then the receive stream, both under the stream mutex, so CopyStreams
// and the other readers wait until the outcome is settled. A send stream that already exists is
// kept.
void CMoxManager::CreateMoxStream(const MoxCreatUdpEvent& event) {
  int ret = -1;
  std::lock_guard<std::mutex> lock(m_streamMutex);
  [&] {
    // The addresses are stored even when the streams exist already, as CheckChannelType reads them
    // from here.
    StoreUdpInfo(event);
    if (m_ptrMoxSdStream) {
      LogInfo("CreateMoxStream m_ptrMoxSdStream is already exist");
      ret = 0;
      return;
    }
    // Reset only when new streams are made; a repeated event leaves the running keep-alive state
    // alone.
    m_cKeepAliveTimeOut = 0;
    m_bNatWait = true;
    auto send = std::make_shared<CMoxSdStream>(m_oUdpInfo, SinkUser());
    if (!send->AsyncInit()) {
      LogError("CreateMoxStream m_ptrMoxSdStream init failed");
      return;
    }
    m_ptrMoxSdStream = send;
    std::shared_ptr<CMoxRvStream> recv;
    // Conferences get their own kind of receive stream; all other stream types share the basic
    // one.
    if (m_enStreamType.load() == 2) {
      recv = std::make_shared<CMoxCfeRvStream>(m_oUdpInfo, SinkUser());
    } else {
      recv = std::make_shared<CMoxRvStream>(m_oUdpInfo, SinkUser());
    }
    if (!recv->AsyncInit()) {
      LogError("CreateMoxStream m_ptrMoxRvStream init failed");
      return;
    }
    m_ptrMoxRvStream = recv;
    ret = 0;
  }();
  LogInfo("CreateMoxStream stop ret:%d %p", ret, static_cast<void*>(this));
}

// Under the send-stream mutex.
void CMoxManager::StoreUdpInfo(const MoxCreatUdpEvent& event) {
  m_oUdpInfo.m_sStreamPort = event.m_sStreamPort;
  m_oUdpInfo.m_uRoomId = event.m_uRoomId;
  m_oUdpInfo.m_uClientId = event.m_uClientId;
  m_oUdpInfo.m_strStreamAddr = event.m_strStreamAddr;
  m_oUdpInfo.m_fEventCb = &CMoxManager::EventHandle;
  // A plain pointer that keeps nothing alive, so the streams must be joined before the manager is
  // freed. The destructor sees to that through Stop.
  m_oUdpInfo.m_pManager = this;
}

// Takes the send and receive streams out, so that a later CreateMoxStream makes new ones. The
// detect stream is not touched.
void CMoxManager::ReleaseMoxStream() {
  std::shared_ptr<CMoxSdStream> send;
  std::shared_ptr<CMoxRvStream> recv;
  {
    std::lock_guard<std::mutex> lock(m_streamMutex);
    send = std::move(m_ptrMoxSdStream);
    recv = std::move(m_ptrMoxRvStream);
  }
  // Off the lock: the streams' threads post events that take it.
  if (send) send->StopAndJoin();
  if (recv) recv->StopAndJoin();
}

std::shared_ptr<CMoxSdStream> CMoxManager::SendStream() const {
  std::lock_guard<std::mutex> lock(m_streamMutex);
  return m_ptrMoxSdStream;
}

std::shared_ptr<CMoxRvStream> CMoxManager::RecvStream() const {
  std::lock_guard<std::mutex> lock(m_streamMutex);
  return m_ptrMoxRvStream;
}

bool CMoxManager::StreamsRunning() {
  const StreamRefs s = CopyStreams();
  // A running detect stream counts as the receive side, so media can be reported as running
  // without the regular receive stream.
  const bool recv = (s.recv && s.recv->Running()) || (s.detect && s.detect->Running());
  return s.send && s.send->Running() && recv;
}

std::shared_ptr<CMoxAudioMixer> CMoxManager::GetAudioMixer() {
  std::lock_guard<std::mutex> lock(m_mixerMutex);
  return m_pCMoxAudioMixer;
}

// ---------------------------------------------------------------- local media

int32_t CMoxManager::InputData(const uint8_t* data, uint32_t length, uint32_t timestamp,
                               MOX_CLIENT_STREAM_TYPE type) {
  if (type == MOX_CLIENT_STREAM_HEADER) {
    // Stream type 3 takes no header; the call succeeds without doing anything.
    if (m_enStreamType.load() == 3) return 0;
    if (data == nullptr || length != kMoxMediaHeaderSize) {
      LogError("MoxSysTsm and Init failed, DataLen: %d", static_cast<int>(length));
      return -1;
    }
    const uint8_t mode = static_cast<uint8_t>(m_enStreamType.load());
    const auto qos = static_cast<unsigned>(m_emQosType.load());
    // A new header sets up all three packers again, and 1 is the success value of Init. A failure
    // is only logged, so the packers after it still get the header.
    if (!m_ptrCMoxSysTsm || m_ptrCMoxSysTsm->Init(data, length, mode, &CMoxManager::InputDataCB,
                                                  kMoxStreamRoleMain, qos) != 1) {
      LogError("MoxSysTsm and Init failed, DataLen: %d", static_cast<int>(length));
    }
    if (!m_ptrCMoxShareSysTsm ||
        m_ptrCMoxShareSysTsm->Init(data, length, mode, &CMoxManager::InputDataCB,
                                   kMoxStreamRoleShare, qos) != 1) {
      LogError("MoxShareSysTsm and Init failed, DataLen: %d", static_cast<int>(length));
    }
    if (!m_ptrCMoxMixSysTsm ||
        m_ptrCMoxMixSysTsm->Init(data, length, mode, &CMoxManager::InputDataCB, kMoxStreamRoleSmall,
                                 qos) != 1) {
      LogError("MoxMixSysTsm and Init failed, DataLen: %d", static_cast<int>(length));
    }
    // In a conference the header also goes to the conference handle, together with whether this
    // client has entered the room yet.
    if (m_enStreamType.load() == 2 && m_ptrCMoxSysTsm && m_ptrMoxVcHandle) {
      m_ptrMoxVcHandle->MoxSendStreamHead(m_bEntered.load(),
                                          std::string(reinterpret_cast<const char*>(data), length));
    }
    return 0;
  }
  // Both tests are needed: the bits stay complete after an error, while MessageHandle clears
  // m_bReady and so stops the media.
  if (ReadinessBits() != kMoxStatusAll || !m_bReady.load()) return -1;
  if (data == nullptr || length == 0) return -1;
  std::shared_ptr<CMoxSysTsm> packer = m_ptrCMoxSysTsm;
  // The range test counts on the share types having consecutive values, from share video to share
  // audio as RTP. Without a share packer the data stays with the main one.
  if ((type >= MOX_CLIENT_STREAM_SHARE_VIDEO && type <= MOX_CLIENT_STREAM_SHARE_AUDIO_RTP) &&
      m_ptrCMoxShareSysTsm) {
    packer = m_ptrCMoxShareSysTsm;
  } else if ((type == MOX_CLIENT_STREAM_SMALL_VIDEO || type == MOX_CLIENT_STREAM_SMALL_VIDEO_RTP) &&
             m_ptrCMoxMixSysTsm) {
    packer = m_ptrCMoxMixSysTsm;
  }
  if (!packer) {
    // exchange returns the old value and clears the flag in one step, so only the first lost
    // packet is logged, even with several threads.
    if (m_bFirstError.exchange(0)) {
      LogError("Error first StampTime:%u",
               CMoxUtility::GetStamp(m_uStartTick.load(), CMoxUtility::GetCurTick()));
    }
    return 0;
  }
  // A refused packet is the caller's to know (it was reported as taken).
  return packer->InputData(data, length, timestamp, type) < 0 ? -1 : 0;
}

// Picks the packer by stream type: main audio or share audio. A frame of another type is ignored
// with 0, while -1 means not ready, an empty frame or a refusal by the packer.
int32_t CMoxManager::InputAudioData(const SMoxInputAudioData& frame) {
  if (ReadinessBits() != kMoxStatusAll || !m_bReady.load()) return -1;
  if (frame.m_pData == nullptr || frame.m_uLength == 0) return -1;
  std::shared_ptr<CMoxSysTsm> packer;
  switch (frame.m_eStreamType) {
    case MOX_CLIENT_STREAM_AUDIO:
    case MOX_CLIENT_STREAM_AUDIO_RTP:
      packer = m_ptrCMoxSysTsm;
      if (packer && m_bFirstSend.exchange(0)) {
        LogInfo("new first Send Audio StampTime:%u",
                CMoxUtility::GetStamp(m_uStartTick.load(), CMoxUtility::GetCurTick()));
      }
      break;
    case MOX_CLIENT_STREAM_SHARE_AUDIO:
    case MOX_CLIENT_STREAM_SHARE_AUDIO_RTP:
      packer = m_ptrCMoxShareSysTsm;
      break;
    default:
      return 0;
  }
  // Read as (packer && result < 0) ? -1 : 0, so a missing packer gives 0 and only a refused frame
  // gives -1.
  return packer && packer->InputData(frame) < 0 ? -1 : 0;
}

// The video counterpart of InputAudioData, with the small stream as a third choice that goes to
// the mix packer.
int32_t CMoxManager::InputVideoData(const SMoxInputVideoData& frame) {
  if (ReadinessBits() != kMoxStatusAll || !m_bReady.load()) return -1;
  if (frame.m_pData == nullptr || frame.m_uLength == 0) return -1;
  std::shared_ptr<CMoxSysTsm> packer;
  switch (frame.m_eStreamType) {
    case MOX_CLIENT_STREAM_VIDEO:
    case MOX_CLIENT_STREAM_VIDEO_RTP:
      packer = m_ptrCMoxSysTsm;
      if (packer && m_bFirstVideo.exchange(0)) {
        // Logs the time stamp of the frame itself, while the audio line logs the time since the
        // session started.
        LogInfo("new first Send Video StampTime:%u streamType:%d", frame.m_uTimeStamp,
                static_cast<int>(frame.m_eStreamType));
      }
      break;
    case MOX_CLIENT_STREAM_SHARE_VIDEO:
    case MOX_CLIENT_STREAM_SHARE_VIDEO_RTP:
      packer = m_ptrCMoxShareSysTsm;
      break;
    case MOX_CLIENT_STREAM_SMALL_VIDEO:
    case MOX_CLIENT_STREAM_SMALL_VIDEO_RTP:
      packer = m_ptrCMoxMixSysTsm;
      break;
    default:
      return 0;
  }
  return packer && packer->InputVideoData(frame) < 0 ? -1 : 0;
}

// Receives the packets that the packers make and sends them on: over the signalling session for
// type 0, else over the UDP send stream. It is a static function, so the manager comes in as the
// user pointer.
void CMoxManager::InputDataCB(unsigned char* data, unsigned length, int data_type,
                              unsigned client_id, unsigned role, unsigned, void* manager) {
  // The pointer was handed out as a CMoxStreamManager, so it has to go back through that type. A
  // direct cast from void to CMoxManager would skip any offset between the base and the full
  // object.
  auto* self = static_cast<CMoxManager*>(static_cast<CMoxStreamManager*>(manager));
  if (self == nullptr) return;
  // Without a signalling session the packet is not given up here but falls through to the send
  // stream, if there is one.
  if (self->m_emQosType.load() == 0) {
    if (auto cmd = self->GetCopyMoxCmdBs()) {
      cmd->SendMoxDataReq(reinterpret_cast<const char*>(data), length);
      return;
    }
  }
  if (auto send = self->SendStream()) {
    MOX_LOGT("InputDataCB len:%u type:%d client:%u role:%u", length, data_type, client_id, role);
    send->InputData(data, length, data_type, client_id, role);
  }
}

// ---------------------------------------------------------------- remote media

void CMoxManager::CallData(MOX_CLIENT_DATA_TYPE type, const uint8_t* data, uint32_t length,
                           uint32_t client_id) {
  // Loaded once, so a callback cleared by another thread cannot turn null between the test and the
  // call.
  MoxDataCallback cb = m_pDataCb.load();
  if (cb == nullptr) return;
  CallbackScope scope(this);
  cb(type, const_cast<uint8_t*>(data), length, client_id, m_pUser.load());
}

void CMoxManager::SendDataToUser(const MoxStreamDataEvent& event) {
  if (m_pDataCb.load() == nullptr) {
    LogError("SendDataToUser m_pDataCb is null");
    return;
  }
  const bool conference = m_enStreamType.load() == 2;
  // In a conference each packet names its sender. In other sessions there is one remote side,
  // whose id is kept in the manager.
  uint32_t client = conference ? event.m_uClientId : m_uRemoteClientId.load();
  if (event.m_eDataType != MOX_CLIENT_DATA_STREAM_HEADER) {
    if (m_bFirstRecv.exchange(0)) {
      LogInfo("first Recv StampTime:%u",
              CMoxUtility::GetStamp(m_uStartTick.load(), CMoxUtility::GetCurTick()));
    }
    const uint32_t strip = m_uStripLength.load();
    // Also keeps the subtraction below from wrapping. With 12 bytes to cut, a packet of 172 bytes
    // reaches the host as 160, one of 12 as an empty packet, and one of 11 is dropped.
    if (event.m_pData == nullptr || event.m_uLength < strip) return;
    CallData(event.m_eDataType, static_cast<const uint8_t*>(event.m_pData) + strip,
             event.m_uLength - strip, client);
    return;
  }
  if (event.m_uLength != 0 && event.m_pData != nullptr) {
    // A header that came with the data (a talk's invitation answer).
    CallData(MOX_CLIENT_DATA_STREAM_HEADER, static_cast<const uint8_t*>(event.m_pData),
             event.m_uLength, client);
    return;
  }
  // For client 0 the header is looked up under the id kept for the screen share, but it is still
  // given to the host under id 0.
  const uint32_t lookup = client == 0 ? m_uMoxJoinScreenShareId.load() : client;
  std::string header;
  {
    // The header is copied out under the lock, so the client list is not locked while the host's
    // callback runs.
    std::lock_guard<std::mutex> lock(m_clientMutex);
    auto it = m_mapClients.find(lookup);
    // Only a header of exactly the fixed size is used. Any other length falls back to the default
    // header, so the fixed offsets read below stay inside the string.
    if (it != m_mapClients.end() && it->second.m_strStreamHeader.size() == kMoxMediaHeaderSize) {
      header = it->second.m_strStreamHeader;
    }
  }
  if (header.empty()) header = m_strDefaultHeader;
  const uint16_t audio = Le16(header, 12);
  LogInfo(
      "SendDataToUser Head client: %d nDataLen:%d system_format:%0x video_format:%0x "
      "audio_format:%s audio_channels:%d audio_bits_per_sample:%d audio_samplesrate:%d "
      "audio_bitrate:%d",
      client, static_cast<int>(header.size()), Le16(header, 8), Le16(header, 10),
      audio == 0x7001 ? "PCM" : "AAC", static_cast<uint8_t>(header[14]),
      static_cast<uint8_t>(header[15]), Le32(header, 16), Le32(header, 20));
  GiveHeader(header, client);
}

// The receive stream asks for a header before the first video of each
// subscription, and a header change hands it up too: the host gets one per
// subscription, and another only when it changed.
void CMoxManager::GiveHeader(const std::string& header, uint32_t client_id) {
  {
    std::lock_guard<std::mutex> lock(m_givenMutex);
    // fresh is true when the client had no entry, which makes this its first header. Otherwise the
    // stored one is compared and replaced only if it differs.
    auto [it, fresh] = m_mapGivenHeaders.try_emplace(client_id, header);
    if (!fresh) {
      if (it->second == header) {
        LogInfo("GiveHeader client:%u has it already", client_id);
        return;
      }
      it->second = header;
    }
  }
  // Called after the lock is released, so a host that calls back into the session here cannot
  // block on this mutex.
  CallData(MOX_CLIENT_DATA_STREAM_HEADER, reinterpret_cast<const uint8_t*>(header.data()),
           static_cast<uint32_t>(header.size()), client_id);
}

// After this, the next header for the client reaches the host even when it equals the last one.
void CMoxManager::ForgetGivenHeader(uint32_t client_id) {
  std::lock_guard<std::mutex> lock(m_givenMutex);
  m_mapGivenHeaders.erase(client_id);
}

// ---------------------------------------------------------------- commands

int32_t CMoxManager::FarEndForceIFrame() {
  auto cmd = GetCopyMoxCmdBs();
  if (!cmd) return -1;
  cmd->SendForceIFrame();
  return 0;
}

// Returns -1 without a signalling session or without data. The sign of the length is checked
// before the cast, because -1 would otherwise become 4294967295 bytes.
int32_t CMoxManager::MoxTransferInfo(const uint8_t* data, int32_t length) {
  auto cmd = GetCopyMoxCmdBs();
  if (!cmd) return -1;
  if (data == nullptr || length <= 0) return -1;
  cmd->SendTransferInfo(reinterpret_cast<const char*>(data), static_cast<uint32_t>(length));
  return 0;
}

void CMoxManager::MoxRemoteAudio(uint32_t client_id, bool mute) {
  // The client's own id is skipped, as there is no own audio to subscribe to.
  if (client_id == m_uOwnClientId.load()) return;
  // Mutes in the local mixer first and then changes the subscription, whose last argument has the
  // opposite sense: muting means unsubscribing from the audio.
  if (auto mixer = GetAudioMixer()) mixer->MoxRemoteAudio(client_id, mute);
  SendSubscription(&client_id, 1, MOX_SUB_STREAM_AUDIO, !mute);
}

void CMoxManager::MoxShareScreen(const std::string& name, int16_t type) {
  if (!m_ptrMoxVcHandle) {
    LogError("m_ptrMoxVcHandle is NULL");
    return;
  }
  m_ptrMoxVcHandle->MoxScreenShare(m_bEntered.load(), name, static_cast<uint16_t>(type));
  // Type 0 ends the sharing, so the signalling session is told too and the send stream closes its
  // screen share transport. For other types only the conference handle is asked here.
  if (type == 0) {
    if (auto cmd = GetCopyMoxCmdBs()) cmd->MoxShareScreen(name, 1);
    if (auto send = SendStream()) send->MoxCloseSCQos();
    m_bSelfIsSharing = 0;
  }
}

void CMoxManager::MoxLocalAudio(bool mute) {
  if (!m_ptrMoxVcHandle) {
    LogError("m_ptrMoxVcHandle is NULL");
    return;
  }
  m_ptrMoxVcHandle->MoxMuteLocalAudio(mute, m_bEntered.load());
}

int32_t CMoxManager::MoxInviteDev(const SMoxDevInfo* device) {
  // A missing conference handle is logged, but the result is still 0, as in the room commands
  // below.
  if (!m_ptrMoxVcHandle) {
    LogError("m_ptrMoxVcHandle is NULL");
    return 0;
  }
  if (device != nullptr) m_ptrMoxVcHandle->MoxInviteDev(*device);
  return 0;
}

int32_t CMoxManager::MoxLocalVideo(MOX_SUB_STREAM_TYPE streams) {
  if (!m_ptrMoxVcHandle) {
    LogError("m_ptrMoxVcHandle is NULL");
    return 0;
  }
  m_ptrMoxVcHandle->MoxSendVideoStreamMode(static_cast<uint8_t>(streams), m_bEntered.load());
  return 0;
}

int32_t CMoxManager::MoxDissolveRoom() {
  if (!m_ptrMoxVcHandle) {
    LogError("m_ptrMoxVcHandle is NULL");
    return 0;
  }
  m_ptrMoxVcHandle->MoxDissolveRoom();
  return 0;
}

int32_t CMoxManager::MoxSendCustomMsg(const uint8_t* data, uint32_t size) {
  if (!m_ptrMoxVcHandle) {
    LogError("MoxSendCustomMsg m_ptrMoxVcHandle is NULL");
    return 0;
  }
  if (data == nullptr || size == 0) return 0;
  m_ptrMoxVcHandle->MoxSendVcTransferReq(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

void CMoxManager::SetSendTransportBitrate(MOX_SUB_STREAM_TYPE sub_stream, uint32_t bps) {
  // The local reference keeps the stream alive during the call, even if ReleaseMoxStream takes it
  // out of the manager meanwhile.
  auto send = SendStream();
  if (!send) {
    LogError("m_ptrMoxSdStream is NULL");
    return;
  }
  send->SetSendTransportBitrate(sub_stream, bps);
}

// ---------------------------------------------------------------- teardown

int32_t CMoxManager::Stop(uint32_t reason) {
  // Ends the session and waits for its threads: first the dispatcher query, then the signalling
  // session, the streams and at last the mixer. The handles stay referenced, so a second call
  // finds them and its joins return at once.
  LogInfo("Stop start iReason:%d", static_cast<int>(reason));
  m_bEntered = false;
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  // The report intervals are cleared first, while the streams still exist.
  if (auto send = SendStream()) send->SetStatsQosInterval(0);
  if (auto recv = RecvStream()) recv->SetStatsQosInterval(0);
  gold.SetNetworkQualityInterval(0);
  FreeReconResource();
  // In role 2 the query and the signalling session are not asked to stop: the joins below wait
  // until their threads end by themselves. The streams are stopped in every role.
  const bool quiet = m_iCltRole.load() == 2;
  std::shared_ptr<CMoxVtmHandle> vtm;
  {
    std::lock_guard<std::mutex> lock(m_vtmMutex);
    vtm = m_ptrMoxVtmHandle;
  }
  if (vtm) {
    if (!quiet) vtm->AsyncFini();
    vtm->Join();
  }
  // Each reference is copied out under its mutex and stopped off it: the
  // handles' own events take those mutexes.
  if (auto cmd = GetCopyMoxCmdBs()) {
    // A session whose thread has ended (a second Stop) sends nothing more.
    if (!quiet && cmd->Running()) {
      // The code and the request come before AsyncFini, which would end the loop of the session.
      cmd->SetStopCode(21, reason);
      cmd->SyncStopReq();
    }
    if (!quiet) cmd->AsyncFini();
    cmd->Join();
  }
  const StreamRefs streams = CopyStreams();
  if (streams.recv) streams.recv->StopAndJoin();
  if (streams.send) streams.send->StopAndJoin();
  if (streams.detect) streams.detect->StopAndJoin();
  // Finished only after the streams are joined, so none of their threads is still running when the
  // mixer ends.
  if (auto mixer = GetAudioMixer()) mixer->Finit();
  // Cleared at the very end, so the destructor skips its own Stop only once everything has been
  // joined.
  m_bRunning = false;
  m_bStopped = true;
  LogInfo("Stop end");
  return 0;
}

// True only for the innermost callback on the calling thread. While a nested callback of another
// session runs, the answer for the outer session is false.
bool CMoxManager::InOwnCallback() const { return t_callbackOwner == this; }

// The message callback with the thread marked as inside it; shared with the
// dispatch code.
void CMoxManager::MessageHandle(MOX_CLIENT_EVENT_TYPE type, int32_t code, const void* data,
                                uint32_t length) {
  MoxMsgCallback cb = m_pMsgCb.load();
  if (cb == nullptr) {
    LogError("MsgCb is NULL");
    return;
  }
  // An error makes the session refuse media and marks the reconnect as failed before the host
  // hears of it, so calls made from inside the callback already meet the final state.
  if (type == MOX_CLIENT_EVENT_ERROR) {
    if (auto cmd = GetCopyMoxCmdBs()) cmd->SetStopCode(22, static_cast<uint32_t>(code));
    UpdateReconnectState(MOX_RECONNECT_FAILED);
    m_bReady = 0;
  }
  // These notifications, for example codes 7 and 24 to 27, are written at debug level and stay out
  // of the size-limited session log.
  const bool quiet = type == MOX_CLIENT_EVENT_NOTIFY &&
                     (code == 2 || code == 7 || code == 8 || (code >= 24 && code <= 27));
  if (quiet) {
    MOX_LOGD("MessageHandle eventType:%d eventCode:%d Len:%d, user:%s", type, code, length,
             m_pUser.load() ? "Data" : "NULL");
  } else {
    LogInfo("MessageHandle start eventType:%d eventCode:%d Len:%d, user:%s", type, code, length,
            m_pUser.load() ? "Data" : "NULL");
  }
  {
    // The inner block takes the mark off the thread as soon as the host returns, before the
    // closing log line.
    CallbackScope scope(this);
    cb(type, code, static_cast<uint8_t*>(const_cast<void*>(data)), length, m_pUser.load());
  }
  if (quiet) {
    MOX_LOGD("MessageHandle end eventType:%d eventCode:%d", type, code);
  } else {
    MOX_LOGI("MessageHandle end eventType:%d eventCode:%d", type, code);
  }
}
