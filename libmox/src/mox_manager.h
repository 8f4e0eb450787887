// One session of the session client: a conference room entry (or a talk, or a
// speed probe) with everything that belongs to it. The manager owns the
// dispatcher query, the signalling and conference JSON sessions, the media
// streams, the RTP packers, the remote-audio mixer and the SRTP context; it is
// the only receiver of their events (one static sink for all) and the only
// caller of the host's message and data callbacks.
#ifndef LIBMOX_SRC_MOX_MANAGER_H_
#define LIBMOX_SRC_MOX_MANAGER_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "libmox/src/mox_handle_base.h"
#include "libmox/src/mox_json.h"
#include "libmox/src/mox_srtp.h"
#include "libmox/src/mox_stream_base.h"
#include "libmox/src/sts_attribute.h"
#include "libmox/src/vc_attribute.h"
#include "mox_client.h"

class CMoxAudioMixer;
class CMoxCfeRvStream;
class CMoxCmdBs;
class CMoxDetectRvStream;
class CMoxRvStream;
class CMoxSdStream;
class CMoxSysTsm;
class CMoxVcHandle;
class CMoxVtmHandle;
struct VcClientInfo;

// The session parameters every handle copies.
struct MoxBaseInfo {
  int32_t m_iRole = 0;
  int32_t m_iStreamType = 0;
  uint8_t m_cCltType = 0;
  uint8_t m_cParam = 0;
  uint8_t m_cAuthType = 0;
  int16_t m_sDevStreamType = 0;
  uint16_t m_sStsPort = 0;  // dispatcher
  uint16_t m_sVcPort = 0;   // conference server
  uint32_t m_uChannel = 0;
  uint32_t m_uReason = 0;
  uint32_t m_uRoomId = 0;
  uint32_t m_uClientId = 0;
  uint32_t m_uExpectedUp = 0;
  uint32_t m_uExpectedDown = 0;  // of a speed probe
  std::string m_strTalk;
  std::string m_strCustomId;
  std::string m_strAuth;  // the credential text
  std::string m_strStsAddr;
  std::string m_strVcAddr;
  std::string m_strStreamHeader;  // the talk's local 40-byte media header
  std::string m_strExtension;
  std::string m_strAppId;
  std::string m_strCustomRoomId;
  std::string m_strPublicKey;
  uint32_t m_uPublicKeyVersion = 0;
  int32_t m_iQosType = -1;
  std::string m_strAdaptParams;
};

// A joined client as the manager keeps it.
struct MoxOtherInfoEvent {
  uint32_t m_uRoomId = 0;
  uint32_t m_uClientId = 0;
  int16_t m_sStreamType = 0;
  uint32_t m_uShareClientId = 0;
  std::string m_strUserName;
  std::string m_strStreamHeader;  // 40 bytes once known
  std::string m_strCustomId;
  uint8_t m_cCltType = 0;
  std::string m_strExtension;
};

enum MOX_RECONNECT_STATE : uint32_t {
  MOX_RECONNECT_NONE = 0,
  MOX_RECONNECT_REQUESTED = 1,
  MOX_RECONNECT_RUNNING = 2,
  MOX_RECONNECT_JOINED = 3,
  MOX_RECONNECT_FAILED = 4,
};

// Readiness bits (all five: 31).
enum EnStatus : uint32_t {
  kMoxStatusRoom = 1,
  kMoxStatusRecvStream = 2,
  kMoxStatusSendStream = 4,
  kMoxStatusServer = 8,
  kMoxStatusQosType = 16,
  kMoxStatusAll = 31,
};

// Network-quality level of the RTC runtime (0 to 6) as a grade.
uint32_t MoxQualityGrade(uint32_t level);

// The default 40-byte media header of a remote client that sent none.
std::string MoxDefaultStreamHeader(bool audio_mix, uint8_t audio_type);

class CMoxManager : public CMoxStreamManager, public std::enable_shared_from_this<CMoxManager> {
 public:
  CMoxManager();
  ~CMoxManager() override;
  CMoxManager(const CMoxManager&) = delete;
  CMoxManager& operator=(const CMoxManager&) = delete;

  // The static sink of every handle of every session.
  static void EventHandle(MoxEvent* event, void* user);
  // The user pointer this manager's handles post with.
  void* SinkUser() { return static_cast<CMoxStreamManager*>(this); }

  // Entry and exit: 0, or -1 on failure.
  int32_t EnterRoom(const SMoxClientInfo_VC* info);
  int32_t Start(const SMoxClientInfo* info, Audio_Info* audio);
  int32_t Stop(uint32_t reason);
  void AsyncFini();

  // Local media: 0, or -1 before readiness.
  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t timestamp,
                    MOX_CLIENT_STREAM_TYPE type);
  int32_t InputAudioData(const SMoxInputAudioData& frame);
  int32_t InputVideoData(const SMoxInputVideoData& frame);
  static void InputDataCB(unsigned char* data, unsigned length, int data_type, unsigned client_id,
                          unsigned role, unsigned transfer_type, void* manager);

  // Room commands.
  int32_t FarEndForceIFrame();
  int32_t MoxTransferInfo(const uint8_t* data, int32_t length);
  void MoxRemoteAudio(uint32_t client_id, bool mute);
  void MoxShareScreen(const std::string& name, int16_t type);
  void MoxLocalAudio(bool mute);
  int32_t MoxInviteDev(const SMoxDevInfo* device);
  int32_t MoxLocalVideo(MOX_SUB_STREAM_TYPE streams);
  int32_t MoxDissolveRoom();
  int32_t MoxSendCustomMsg(const uint8_t* data, uint32_t size);
  void SetSendTransportBitrate(MOX_SUB_STREAM_TYPE sub_stream, uint32_t bps);
  void MoxSubRemoteStreams(const uint32_t* ids, uint32_t count, MOX_SUB_STREAM_TYPE kind,
                           bool subscribe);
  void ClearSubShare();

  // Reconnection, network switch and the speed probe.
  int32_t HandleNetworkSwitch();
  bool CheckNeedReconnect() override;
  int32_t StartProbe(const SMoxSpeedTestParams& params);
  int32_t StopProbe();
  int32_t StatisticProbeData();

  // CMoxSessionState / CMoxStreamManager.
  std::shared_ptr<CMoxCmdBs> GetCopyMoxCmdBs() override;
  bool StreamsRunning() override;
  CMoxSrtp* GetSrtp() override { return &m_oSrtp; }
  std::shared_ptr<CMoxAudioMixer> GetAudioMixer() override;

  // Whether the calling thread is inside one of this session's callbacks to
  // the host (stopping from there would join the calling thread).
  bool InOwnCallback() const;
  bool Entered() const { return m_bEntered.load(); }
  bool Running() const { return m_bRunning.load(); }
  uint32_t ReadinessBits() const;
  MOX_RECONNECT_STATE ReconnectState() const;
  uint32_t ShareClientId() const { return m_uMoxJoinScreenShareId.load(); }
  std::map<uint32_t, MOX_SUB_STREAM_TYPE> Subscriptions() const;
  std::shared_ptr<CMoxSdStream> SendStream() const;
  std::shared_ptr<CMoxRvStream> RecvStream() const;
  std::shared_ptr<CMoxVcHandle> VcHandle() const { return m_ptrMoxVcHandle; }

  // Milliseconds of the monotonic clock behind the reconnect period, its
  // time-out and loop, and the probe (tests drive it); set before entry.
  void SetClock(std::function<uint64_t()> ms) { m_clock = std::move(ms); }
  // The reconnect thread's 50 ms pause (tests step their clock in it).
  void SetSleep(std::function<void(uint32_t)> sleep) { m_sleep = std::move(sleep); }

  void LogInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogError(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  friend class CMoxManagerTestPeer;

  // Entry.
  void ResetMembers();
  bool CreatePackers();
  void ConvertConference(const SMoxClientInfo_VC& info);
  StsAttribute SignallingParams() const;
  VcAttribute ConferenceParams() const;
  bool ConnectVtm(const StsAttribute& params);
  void ConnectStsServer(const MoxMessageEvent& event);
  int32_t CreateMoxCmdBs(const StsAttribute& params);
  void ReleaseMoxCmdBs();
  void SetLocalTransferType(uint32_t type);
  void SetQosType(const MoxQosType& event);
  void CheckChannelType();
  void UpdateStatus(uint32_t bit);
  void RoomSucEvent(const MoxCreatUdpEvent& event, bool join);
  bool InitSrtp(const std::string& secret);
  void NotifyUserRoomInfo(const MoxCreatUdpEvent& event, bool join);
  void CreateStreamChannel(const MoxCreatUdpEvent& event);
  void CreateMoxStream(const MoxCreatUdpEvent& event);
  void ReleaseMoxStream();
  void SendDataToUser(const MoxStreamDataEvent& event);
  void CreateRoomDetect(const MoxCreatUdpEvent& event);
  void CreateDetectStreams(const MoxCreatUdpEvent& event);
  void StoreUdpInfo(const MoxCreatUdpEvent& event);
  void TransferTypeDetect(const MoxQosType& event);

  // The three stream references, copied under their mutex.
  struct StreamRefs {
    std::shared_ptr<CMoxSdStream> send;
    std::shared_ptr<CMoxRvStream> recv;
    std::shared_ptr<CMoxDetectRvStream> detect;
  };
  StreamRefs CopyStreams() const;
  // Message (0, 33): [{"type":type,"payload":payload}] from the JSON writer,
  // so that texts with quotes or backslashes stay valid JSON.
  void SendStatisticsReport(int type, const MoxJson::Value& payload, const char* log_name);

  // Events.
  void Dispatch(MoxEvent* event);
  void MessageHandle(MOX_CLIENT_EVENT_TYPE type, int32_t code, const void* data, uint32_t length);
  void SendMessage(MOX_CLIENT_EVENT_TYPE type, int32_t code, const void* data, uint32_t length) {
    MessageHandle(type, code, data, length);
  }
  void CallData(MOX_CLIENT_DATA_TYPE type, const uint8_t* data, uint32_t length,
                uint32_t client_id);
  std::string HeaderForClient(const std::string& header, uint32_t client_id, const char* from);
  void GiveHeader(const std::string& header, uint32_t client_id);
  void ForgetGivenHeader(uint32_t client_id);
  void OtherClientJoinDeal(const MoxOtherJoinEvent& event);
  void OtherClientExitDeal(const MoxOtherJoinEvent& event);
  void OtherClientRejoinDeal(const MoxEvent& event);
  bool TakeMark(uint8_t VcClientInfo::*mark, VcClientInfo& client);
  void StreamModeDeal(VcClientInfo& client);
  void StreamHeadDeal(VcClientInfo& client);
  void AudioAvailableDeal(VcClientInfo& client);
  void RoomStateChange(const VcAttribute* record);
  void ScreenShareResult(const VcAttribute* record);
  void InviteDevDeal(const VcAttribute* record);
  void OpenMicResultDeal(const VcAttribute* record);
  void OtherClientMove(const VcAttribute* record);
  void StatisticVoiceVolume();
  void StatisticNetworkQuality();
  void UpdateRoomInfoList(const VcAttribute* record);
  void SetShareClient(uint32_t id);
  void SubscribeOne(uint32_t id, MOX_SUB_STREAM_TYPE kind, bool subscribe);
  void SendSubscription(const uint32_t* ids, uint32_t count, MOX_SUB_STREAM_TYPE kind,
                        bool subscribe);

  // Reconnection.
  void StartReconnectServer(const MoxReconEvent* event);
  static void* ReconThreadBody(void* self);
  void ReconnectStsServer();
  void FreeReconResource();
  void UpdateReconnectState(MOX_RECONNECT_STATE state);
  void ResetReconnectState();
  void StatisticReconnect(uint64_t cost_ms, int32_t result, int32_t count);
  uint64_t NowMs() const { return m_clock(); }

  void LogLine(MOX_LOG_LEVEL level, const char* format, va_list args);

  // Callbacks and identity.
  std::atomic<void*> m_pUser{nullptr};
  std::atomic<MoxMsgCallback> m_pMsgCb{nullptr};
  std::atomic<MoxDataCallback> m_pDataCb{nullptr};
  std::atomic<uint8_t> m_bFirstSend{1};
  std::atomic<uint8_t> m_bFirstRecv{1};
  std::atomic<uint8_t> m_bFirstError{1};
  std::atomic<uint8_t> m_bFirstVideo{1};
  std::atomic<uint8_t> m_bReady{0};
  std::atomic<uint8_t> m_bSendHeader{0};
  std::atomic<uint32_t> m_enStreamType{0};
  std::atomic<int32_t> m_emQosType{-1};
  std::atomic<uint8_t> m_iCltRole{0};
  std::atomic<uint32_t> m_uRemoteClientId{0};
  std::atomic<uint32_t> m_uStartTick{0};
  std::atomic<uint32_t> m_uStripLength{0};
  std::atomic<uint32_t> m_uMoxJoinScreenShareId{0};
  std::atomic<uint32_t> m_uOwnClientId{0};
  std::atomic<uint32_t> m_uRoomId{0};
  std::atomic<uint32_t> m_uLastUpGrade{0};
  std::atomic<uint32_t> m_uLastDownGrade{0};
  std::atomic<uint32_t> m_uExpectedUp{0};
  std::atomic<uint32_t> m_uExpectedDown{0};
  std::atomic<uint8_t> m_bSelfIsSharing{0};
  std::atomic<uint8_t> m_bRepeatJoin{0};
  std::atomic<bool> m_bEntered{false};
  std::atomic<bool> m_bRunning{false};  // entry ran and Stop did not yet
  std::atomic<bool> m_bStopped{false};

  // Handles; each reference has its mutex (taken alone, never two at once).
  mutable std::mutex m_vtmMutex;
  std::shared_ptr<CMoxVtmHandle> m_ptrMoxVtmHandle;
  mutable std::mutex m_cmdBsMutex;
  std::shared_ptr<CMoxCmdBs> m_ptrMoxCmdBs;
  std::shared_ptr<CMoxVcHandle> m_ptrMoxVcHandle;
  mutable std::mutex m_streamMutex;
  std::shared_ptr<CMoxSdStream> m_ptrMoxSdStream;
  std::shared_ptr<CMoxRvStream> m_ptrMoxRvStream;
  std::shared_ptr<CMoxDetectRvStream> m_ptrDetectRvStream;
  std::shared_ptr<CMoxSysTsm> m_ptrCMoxSysTsm;
  std::shared_ptr<CMoxSysTsm> m_ptrCMoxShareSysTsm;
  std::shared_ptr<CMoxSysTsm> m_ptrCMoxMixSysTsm;
  mutable std::mutex m_mixerMutex;
  std::shared_ptr<CMoxAudioMixer> m_pCMoxAudioMixer;

  mutable std::mutex m_audioMutex;  // audio description and readiness bits
  std::shared_ptr<Audio_Info> m_pMoxAudioInfo;
  uint32_t m_uStatus = 0;

  CMoxSrtp m_oSrtp;
  SMoxUdpInfo m_oUdpInfo;
  mutable std::mutex m_paramMutex;
  MoxBaseInfo m_oBaseInfo;
  std::string m_strDefaultHeader;

  mutable std::mutex m_clientMutex;
  std::map<uint32_t, MoxOtherInfoEvent> m_mapClients;
  mutable std::mutex m_subMutex;
  std::map<uint32_t, MOX_SUB_STREAM_TYPE> m_mapSubs;
  // Per client id as handed up (0 the share, the room id the mix): the media
  // header the host got in the current subscription.
  std::mutex m_givenMutex;
  std::map<uint32_t, std::string> m_mapGivenHeaders;

  // Reconnection.
  mutable std::mutex m_reconStateMutex;
  MOX_RECONNECT_STATE m_eReconState = MOX_RECONNECT_NONE;
  std::mutex m_reconStopMutex;  // the stop flag and the thread's creation
  std::atomic<bool> m_bStopReconnect{false};
  pthread_t m_pReconThread{};
  bool m_bReconThread = false;
  std::atomic<uint32_t> m_uReconScene{0};

  std::function<uint64_t()> m_clock;
  std::function<void(uint32_t)> m_sleep;
};

#endif  // LIBMOX_SRC_MOX_MANAGER_H_
