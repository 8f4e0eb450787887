// The binary signalling session over TCP with TLS: connects to the signalling
// server the dispatcher named, creates or joins the room, keeps the session
// alive, forwards the server's answers and notices to the session manager as
// events, sends what the manager asks for and a stop request at its end.
#ifndef LIBMOX_SRC_MOX_CMD_BS_H_
#define LIBMOX_SRC_MOX_CMD_BS_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libmox/src/mox_handle_base.h"
#include "libmox/src/sts_attribute.h"
#include "libmox/src/sts_protocol.h"

class CMoxCmdBs;
class CMoxTcpNet;

// What the signalling and conference JSON sessions need of their session
// manager: the time of the last keep-alive answer, whether the client was
// moved out of the room, the session log that a stop request may carry, the
// dispatcher re-check after a liveness failure and the current signalling
// session. The sessions hold it weakly: once the manager dropped it, their
// timed work stops. Everything else reaches the manager as events through
// the handles' sink.
class CMoxSessionState {
 public:
  virtual ~CMoxSessionState() = default;

  // Asks the dispatcher again whether the network changed (blocks the
  // calling session thread for up to a few seconds): true when a reconnect
  // is needed.
  virtual bool CheckNeedReconnect() { return false; }
  // The signalling session the conference messages go through; empty
  // between sessions.
  virtual std::shared_ptr<CMoxCmdBs> GetCopyMoxCmdBs() { return nullptr; }

  std::atomic<uint64_t> m_lastKeepAlive{0};  // milliseconds of the session's clock
  std::atomic<bool> m_bMovedOut{false};

  void AppendLog(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_strLog += text;
  }
  std::string CollectedLog() const {
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_strLog;
  }

 private:
  mutable std::mutex m_logMutex;
  std::string m_strLog;
};

class CMoxCmdBs : public CMoxHandleBase {
 public:
  // `attribute`: the dispatcher's answer (signalling command address and
  // port, role, business mode, ids).
  CMoxCmdBs(MoxEventCallback sink, const StsAttribute& attribute, void* manager,
            std::weak_ptr<CMoxSessionState> state);
  ~CMoxCmdBs() override;

  void Init() override;
  void Fini() override;
  void EventNotify(EnNotifyType type, int32_t code) override;
  // Until the next keep-alive request, keep-alive time-out or answer
  // time-out of the timed work.
  int64_t TimedWorkDueInMs() override;

  // The reply to one received message, and the link's receive callback.
  virtual void CmdBusHandle(const CStsMessage& message, const StsAttribute& attribute);
  virtual int32_t MessageHandle(const char* data, int32_t length);
  static int32_t RecvCallback(const char* data, int32_t length, CMoxHandleBase* owner);

  // Requests; each is built from a copy of the session attributes.
  void SendMoxStartReq();
  void SendMoxJoinReq();
  void SendMoxStopReq(uint32_t code, uint32_t reason);
  void SendKeepLiveReq();
  void SendTransferInfo(const char* data, uint32_t length);
  void SendForceIFrame();
  void MoxShareScreen(const std::string& name, uint16_t type);
  void SendMoxDataReq(const char* data, uint32_t length);
  void SendQosType(uint8_t type);
  // Over TCP these carry nothing: conference messages travel over reliable UDP.
  // `share_client` stands for the single client id 0 (the current sharer).
  virtual void MoxSubRemoteStreams(const uint32_t* clients, uint32_t count, uint8_t stream_type,
                                   uint8_t unsubscribe, uint32_t share_client);
  virtual void MoxSubAllRemoteStreams(uint8_t stream_type, uint8_t flag);
  virtual int32_t SendMsg(const char* data, uint32_t length);
  virtual void SyncStopReq() {}

  // Set by the manager: the stop request's response code and reason; a
  // reason of 0xFFFFFFFF sends none.
  void SetStopCode(uint32_t code, uint32_t reason) {
    m_uStopCode = code;
    m_uReCode = reason;
  }
  void SetRoomIdAndClientId(uint32_t room, uint32_t client);
  StsAttribute GetStsAttribute() const;
  static EnEvent GetCreateRoomEventTypeOnRole(uint32_t role);

  // Bounds the TLS connect and handshake (8000 ms unless set; TCP only).
  void SetConnectTimeout(uint32_t ms);
  void SetClock(std::function<uint64_t()> clock) { m_clock = std::move(clock); }
  uint32_t KeepAlivesSent() const { return m_uKeepAliveCount.load(); }
  // Timed-work turns run so far (tests step the clock between turns).
  uint64_t TimedTurns() const { return m_uTurns.load(); }

 protected:
  // For sessions over another link: no TCP link is made.
  struct NoTcpLink {};
  CMoxCmdBs(MoxEventCallback sink, const StsAttribute& attribute, void* manager,
            std::weak_ptr<CMoxSessionState> state, NoTcpLink);

  uint64_t Now() const { return m_clock(); }
  // Opens the link (one more attempt when the first failed within 1500 ms);
  // false after error message 6 and a stop.
  bool Connect();
  // The role's first request: start, join, stop with code 21, or error 39.
  void SendStartCmd();
  // Whether the stop request of Fini can still leave.
  virtual bool LinkOpen() const;
  // The settings a room answer carries, into the process-wide globals.
  void SaveRoomAnswerSettings(const StsAttribute& answer);
  uint32_t Role() const;
  uint32_t BusinessMode() const;
  // Serialises `cmd` from a copy of the attributes (stamped unless told not
  // to) after `fill` changed the copy, and sends it.
  bool SendCommand(EnStsMoxCmd cmd, const std::function<void(StsAttribute&)>& fill,
                   bool stamp = true);
  void Fail(int32_t code);
  void MoxRoomSsnHandle(const StsAttribute& answer);
  void PostOther(EnEvent kind, const StsAttribute& a, bool with_header);
  // Bytes for the caller's data callback, as the session's own client.
  void PostData(const std::string& data, MOX_CLIENT_DATA_TYPE type);

  std::atomic<uint32_t> m_uStopCode{0};
  std::atomic<uint32_t> m_uReCode{0};
  std::atomic<uint32_t> m_uKeepAliveCount{0};
  std::atomic<uint64_t> m_uTurns{0};
  std::atomic<uint64_t> m_iTime{0};
  std::atomic<uint64_t> m_lStartTime{0};
  mutable std::mutex m_sessionMutex;
  std::atomic<uint32_t> m_uClientId;
  std::atomic<uint32_t> m_uRoomId{0};
  StsAttribute m_attr;
  uint64_t m_connectStart = 0;
  uint32_t m_uSkipped = 0;
  bool m_bLogEveryError = false;
  std::weak_ptr<CMoxSessionState> m_state;
  std::shared_ptr<CMoxTcpNet> m_pTcp;
  std::function<uint64_t()> m_clock;
};

#endif  // LIBMOX_SRC_MOX_CMD_BS_H_
