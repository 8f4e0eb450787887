// The signalling session of a conference: the TCP session's requests, room
// answer, keep-alive rule and stop request, over a reliable-UDP link with
// ECDH session encryption. It opens with a hello request, reassembles the
// transfer-information pieces it receives, carries the conference JSON
// messages both ways, applies the server's RTC configuration, and asks the
// manager to reconnect when the link fails or goes silent in a room.
#ifndef LIBMOX_SRC_MOX_CMD_BS_UDP_H_
#define LIBMOX_SRC_MOX_CMD_BS_UDP_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "libmox/src/mox_cmd_bs.h"
#include "libmox/src/sts_udp_protocol.h"

class CMoxUvrNet;
class CMoxVcHandle;
class MoxEcdhEncrypt;

class CMoxCmdBsUdp : public CMoxCmdBs {
 public:
  // `vc`: the conference JSON session (empty for a talk); `public_key`: the
  // server's public key (base64) with its version.
  CMoxCmdBsUdp(MoxEventCallback sink, const StsAttribute& attribute, void* manager,
               std::weak_ptr<CMoxSessionState> state, std::shared_ptr<CMoxVcHandle> vc,
               const std::string& public_key, uint32_t key_version);
  ~CMoxCmdBsUdp() override;

  void Init() override;
  void EventNotify(EnNotifyType type, int32_t code) override;
  // With reconnection on, until the next check of TimedTurn is due.
  int64_t TimedWorkDueInMs() override;
  void CmdBusHandle(const CStsMessage& message, const StsAttribute& attribute) override;
  // One reliable message from the link: the bytes consumed (0 when dropped).
  int32_t MessageHandle(const char* data, int32_t length) override;
  // The receive path after decryption: one message of `head` whose body is
  // `plain` (fuzzing feeds it directly).
  void HandleDecoded(const StsUdpProtocol::Udp_Addition_Head& head, const std::string& plain);
  // One conference JSON text, as a transfer request (command 31).
  int32_t SendMsg(const char* data, uint32_t length) override;
  void MoxSubRemoteStreams(const uint32_t* clients, uint32_t count, uint8_t stream_type,
                           uint8_t unsubscribe, uint32_t share_client) override;
  void MoxSubAllRemoteStreams(uint8_t stream_type, uint8_t flag) override;
  // The manager's stop: the stop request at once, then the reliable session
  // closed after waiting up to the configured time for what it holds.
  void SyncStopReq() override;

  void SendClientHelloReq();
  void PreCreateStreamChannel(uint16_t port, uint32_t room, uint32_t client);

  uint64_t InterruptCheckInterval() const { return m_uInterruptInterval.load(); }
  // Received messages that failed decryption, and pieces dropped because
  // their message outgrew one signalling message.
  uint64_t Undecryptable() const { return m_uUndecryptable.load(); }
  uint64_t Oversized() const { return m_uOversized.load(); }
  CMoxUvrNet* Link() const { return m_pUvr.get(); }

 protected:
  bool LinkOpen() const override;

 private:
  void HandleHelloRsp(const StsUdpProtocol::Udp_Addition_Head& head, const std::string& body);
  void HandleReAuthReq(const StsUdpProtocol::Udp_Addition_Head& head, const std::string& body);
  void HandleTransInfo(const StsUdpProtocol::Udp_Addition_Head& head, const std::string& body);
  void ResetInterruptInterval();
  // "stop" of the liveness rules, then a reconnect request or an error.
  void Reconnect(uint32_t scene);
  void Stop() { AsyncFini(); }
  bool ReconnectAttempt() const;
  bool DispatcherAnswered() const;
  void LinkErrorTurn(int32_t code, CMoxSessionState& state);
  void TimedTurn(CMoxSessionState& state);

  std::shared_ptr<CMoxVcHandle> m_pVcHandle;
  std::string m_strPublicKey;
  // Only the session thread touches it.
  std::string m_strReassembly;
  std::atomic<uint64_t> m_uInterruptInterval{0};
  std::shared_ptr<MoxEcdhEncrypt> m_pCrypt;
  std::shared_ptr<CMoxUvrNet> m_pUvr;
  std::atomic<uint64_t> m_uUndecryptable{0};
  std::atomic<uint64_t> m_uOversized{0};
};

#endif  // LIBMOX_SRC_MOX_CMD_BS_UDP_H_
