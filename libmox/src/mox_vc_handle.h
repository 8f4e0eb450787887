// The conference JSON session: writes the client's conference requests and
// state events and hands them to the current signalling session; turns every
// received conference message into events for the session manager, keeping
// the other clients it announced so that each join and exit is posted once.
// No thread and no link of its own: sends run on the callers' threads,
// received messages on the signalling session's.
#ifndef LIBMOX_SRC_MOX_VC_HANDLE_H_
#define LIBMOX_SRC_MOX_VC_HANDLE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "libmox/src/mox_handle_base.h"
#include "libmox/src/vc_attribute.h"
#include "mox_client.h"

class CMoxSessionState;

// The network grades of one client (event 30).
struct MoxNetQualityInfo {
  uint32_t m_uUpGrade = 0;
  uint32_t m_uDownGrade = 0;
  uint32_t m_uClientId = 0;
};

// A known client joined again (event 40).
struct MoxOtherStreamModeEvent : MoxEvent {
  MoxOtherStreamModeEvent() : MoxEvent(kMoxEventOtherStreamMode) {}
  uint32_t m_uClientId = 0;
  uint8_t m_cStreamMode = 0;
  std::string m_strCustomId;
};

class CMoxVcHandle : public CMoxHandleBaseNoNet {
 public:
  // `attribute`: the own ids, application id, authentication text and
  // signalling address taken from the join parameters.
  CMoxVcHandle(MoxEventCallback sink, const VcAttribute& attribute, void* manager,
               std::weak_ptr<CMoxSessionState> state);
  ~CMoxVcHandle() override = default;

  // 0 when a signalling session took the text, -1 without one.
  int32_t SendMsgFunc(const char* data, uint32_t length);

  void MoxMuteLocalAudio(bool mute, bool entered);
  void MoxSendVideoStreamMode(uint8_t stream_mode, bool entered);
  void MoxSendClientStateCache();
  void MoxSendClientState();
  void MoxSendConnStsResult(const std::string& address, uint16_t port);
  void MoxInviteDev(const SMoxDevInfo& device);
  void MoxScreenShare(bool entered, const std::string& name, uint16_t type);
  void MoxSendStreamHead(bool entered, const std::string& head);
  void MoxSubRemoteStreams(const uint32_t* clients, uint32_t count, uint8_t stream_type,
                           bool unsubscribe);
  // Blocks up to 3 s for the answer; error 606 without one.
  void MoxDissolveRoom();
  int32_t MoxSendNetQuality(uint32_t up, uint32_t down);
  void MoxSendVcTransferRsp(uint32_t sequence, const std::string& message_id);
  void MoxSendVcTransferReq(const std::string& text);
  int32_t MoxRoomInfoList();

  // A copy of the conference attributes (the manager reads client entries).
  VcAttribute AttributeCopy() const;

  // The manager acts on a client's mute, stream-mode or stream-head mark
  // (`VcClientInfo::m_cMuteMark`, ...) once: the stored entry's mark is
  // cleared, or every later message would carry it again. False when the
  // mark was taken already (an earlier event acted on it); otherwise
  // `*client` becomes the stored entry as it is now, when the client is
  // still listed.
  bool TakeClientMark(uint8_t VcClientInfo::*mark, VcClientInfo* client);

  // One received conference JSON text.
  void MsgHandle(const char* data, uint32_t length);

  bool NeedSendLocalAudio() const { return m_bNeedSeedLocalAudio.load(); }
  bool NeedSendLocalVideo() const { return m_bNeedSeedLocalVideo.load(); }
  size_t KnownClients() const;

  // Test hooks: the millisecond clock of the key-frame spacing, and the
  // 50 ms sleep of MoxDissolveRoom.
  void SetClock(std::function<uint64_t()> clock) { m_clock = std::move(clock); }
  void SetSleep(std::function<void(uint32_t)> sleep) { m_sleep = std::move(sleep); }

 private:
  // Stamps the attributes, writes one message and sends it.
  int32_t Send(const std::function<void(std::string&, const VcAttribute&)>& write);
  bool Known(uint32_t client) const;
  void SetNeedSendAudio(bool value);
  void SetNeedSendVideo(bool value);
  void VcHandle(const VcAttribute& message);
  void PostConference(EnEvent kind, const VcAttribute& message);
  void PostOtherJoin(const VcAttribute& message, const VcClientInfo& client, bool listed);
  void PostOtherExit(const VcAttribute& message, const VcClientInfo& client, bool id_only);
  void ClientStateEvents(const VcAttribute& message, bool stream_head);
  void Reconcile(const VcAttribute& message, bool timer_sync);
  void Transfer(const VcAttribute& message);

  mutable std::mutex m_attrMutex;  // the attributes: receive path and senders
  VcAttribute m_attr;
  std::weak_ptr<CMoxSessionState> m_state;
  // Receive path only.
  std::map<uint32_t, uint32_t> m_knownClients;
  mutable std::mutex m_knownMutex;  // KnownClients() reads it from other threads
  std::atomic<bool> m_bNeedSeedLocalAudio{false};
  std::atomic<bool> m_bNeedSeedLocalVideo{false};
  std::atomic<bool> m_bDismissAnswered{false};
  std::atomic<bool> m_bRepeatJoin{false};
  uint64_t m_lastKeyFrameTick = 0;
  bool m_bKeyFrameSeen = false;
  uint64_t m_createTick = 0;
  std::function<uint64_t()> m_clock;
  std::function<void(uint32_t)> m_sleep;
};

#endif  // LIBMOX_SRC_MOX_VC_HANDLE_H_
