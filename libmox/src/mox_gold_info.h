// The session client's process-wide settings and services: the handle
// registry of the session managers, the log level, the intervals and switches
// the conference service may change at run time, the RTP dump folder, the
// ECDH key pair of the process, and the start and end of the reliable UDP
// transport, the ECDH library and the SRTP library.
#ifndef LIBMOX_SRC_MOX_GOLD_INFO_H_
#define LIBMOX_SRC_MOX_GOLD_INFO_H_

#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "libmox/src/mox_handle_registry.h"
#include "libmox/src/mox_srtp.h"

class CMoxManager;

inline constexpr char kMoxVersion[] = "v1.6.7";

class CMoxGoldInfo {
 public:
  // Made on first use (thread-safe) and ended at process exit.
  static CMoxGoldInfo& Instance();

  // Registry. AddMoxManager makes the manager outside any lock.
  template <class M = CMoxManager>
  int32_t AddMoxManager() {
    return m_registry.AddMoxManager(std::make_shared<M>());
  }
  void RemoveMoxManager(int32_t handle) { m_registry.RemoveMoxManager(handle); }
  std::shared_ptr<CMoxManager> GetMoxManager(int32_t handle) const {
    return m_registry.GetMoxManager(handle);
  }
  MoxHandleRegistry<CMoxManager>& Registry() { return m_registry; }

  uint32_t GetLogLevel() const;
  void SetLogLevel(uint32_t level);

  // Report intervals in milliseconds. Each setter logs the old and new value
  // before it decides: volume takes values of at least 100, quality of at
  // least 1000, network quality any value.
  uint32_t GetVolumeCalInterval() const { return m_uVolumeInterval; }
  void SetVolumeCalInterval(uint32_t ms);
  uint32_t GetQualityInterval() const { return m_uQualityInterval; }
  void SetQualityInterval(uint32_t ms);
  uint32_t GetNetworkQualityInterval() const { return m_uNetworkQualityInterval; }
  void SetNetworkQualityInterval(uint32_t ms);

  // Handle threads wait until their timed work is due; after an interval or
  // time-out here changed, TimedSettingsChanged wakes them through the hook
  // the handles install (none before the first handle runs).
  void SetTimedSettingsHook(void (*hook)()) { m_fTimedSettingsHook.store(hook); }
  void TimedSettingsChanged() const {
    if (auto hook = m_fTimedSettingsHook.load()) hook();
  }

  // Always ends in "/" when not empty.
  std::string GetFilePath() const;
  void SetFilePath(const std::string& folder);
  // The client's public address as the conference service last saw it: the
  // address starts every conference message id.
  std::string GetConferenceMessageIdText() const;
  void SetConferenceMessageIdText(const std::string& text);
  void SetClientAddressInfo(const std::string& ip, const std::string& isp,
                            const std::string& province);
  std::string GetClientIsp() const;
  std::string GetClientProvince() const;

  // The process's ECDH key pair (DER), made by the first ECDH user: read and
  // written under EcdhKeyMutex().
  std::mutex& EcdhKeyMutex() { return m_ecdhKeyMutex; }
  std::string& EcdhPublicKey() { return m_strEcdhPublicKey; }
  std::string& EcdhPrivateKey() { return m_strEcdhPrivateKey; }

  // The links' route checks connect a UDP socket to these addresses (port
  // 65535) and never send to them; an empty address means no route of that
  // family (tests force a stack so).
  std::string GetRouteProbe(bool ipv6) const {
    std::lock_guard<std::mutex> lock(m_netMutex);
    return ipv6 ? m_strRouteProbeV6 : m_strRouteProbeV4;
  }
  void SetRouteProbe(const std::string& ipv4, const std::string& ipv6) {
    std::lock_guard<std::mutex> lock(m_netMutex);
    m_strRouteProbeV4 = ipv4;
    m_strRouteProbeV6 = ipv6;
  }
  // The CA certificates (a PEM file) that the TLS signalling link verifies
  // servers with: the one set here; else, so that a host of the engine can
  // trust a private service, the environment's QV_TLS_CA_FILE; else the
  // system's bundle. Verification itself never changes.
  std::string GetTlsCaFile() const {
    std::lock_guard<std::mutex> lock(m_netMutex);
    if (!m_strTlsCaFile.empty()) return m_strTlsCaFile;
    const char* env = getenv("QV_TLS_CA_FILE");
    return env != nullptr && env[0] != '\0' ? env : "/etc/ssl/certs/ca-certificates.crt";
  }
  // Empty: back to the environment's or the system's.
  void SetTlsCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_netMutex);
    m_strTlsCaFile = path;
  }

  // Plain values written by the API setters and the signalling session's
  // configuration, read by every thread.
  std::atomic<uint8_t> m_bIpv6{0};
  std::atomic<uint32_t> m_uMinSendBitrate{204800};  // bits per second
  std::atomic<uint32_t> m_iUdpTimeOut{30000};       // ms, first NAT answer
  std::atomic<uint8_t> m_szWriteRtp{0};             // server switch: RTP dumps
  std::atomic<uint8_t> m_szSrtp{1};                 // server switch: SRTP
  std::atomic<uint8_t> m_szClLog{0};                // server switch: client log
  std::atomic<uint8_t> m_cUdpKeepaliveInterval{3};  // seconds
  std::atomic<uint8_t> m_cUdpKeepaliveTimeoutTimes{200};
  std::atomic<uint32_t> m_uReconnectTimeout{1200};  // seconds
  std::atomic<uint32_t> m_uReconnectPeriod{20};     // seconds
  std::atomic<uint32_t> m_uReconnectCheckTime{15};  // seconds
  std::atomic<uint32_t> m_uUdpMsgQueueNum{128};
  std::atomic<uint8_t> m_cSilenceInterval{100};
  std::atomic<uint32_t> m_uQuitWaitInterval{100};  // ms
  std::atomic<uint8_t> m_bSendCustomNetQuality{0};
  std::atomic<uint8_t> m_bAudioMix{1};
  std::atomic<uint8_t> m_cAudioType{1};
  std::atomic<uint32_t> m_uNatFecExtraInterval{500};
  std::atomic<uint8_t> m_bAudioNeteq{1};
  std::atomic<uint32_t> m_uVtmUdpCheckTimeout{2000};  // ms
  std::atomic<uint32_t> m_uVtmTcpCheckTimeout{2000};  // ms
  std::atomic<uint8_t> m_bReconnect{1};
  std::atomic<uint8_t> m_bRecvStampModify{1};  // "qvrtcRecvStampModify"; nothing reads it

  bool GetSendCustomNetQuality() const { return m_bSendCustomNetQuality != 0; }
  bool GetAudioMix() const { return m_bAudioMix != 0; }
  bool GetAudioNeteq() const { return m_bAudioNeteq != 0; }
  bool GetReconnect() const { return m_bReconnect != 0; }
  const char* Version() const { return kMoxVersion; }

 private:
  std::atomic<void (*)()> m_fTimedSettingsHook{nullptr};
  CMoxGoldInfo();
  ~CMoxGoldInfo();
  CMoxGoldInfo(const CMoxGoldInfo&) = delete;
  CMoxGoldInfo& operator=(const CMoxGoldInfo&) = delete;

  MoxHandleRegistry<CMoxManager> m_registry;
  std::atomic<uint32_t> m_uVolumeInterval{0};
  std::atomic<uint32_t> m_uQualityInterval{0};
  std::atomic<uint32_t> m_uNetworkQualityInterval{0};
  mutable std::mutex m_textMutex;
  std::string m_strFilePath;
  std::string m_strConferenceMessageId;
  std::string m_strClientIsp;
  std::string m_strClientProvince;
  std::mutex m_ecdhKeyMutex;
  std::string m_strEcdhPublicKey;
  std::string m_strEcdhPrivateKey;
  CMoxGoldSrtp m_srtp;
  mutable std::mutex m_netMutex;
  std::string m_strRouteProbeV4 = "198.51.100.1";
  std::string m_strRouteProbeV6 = "2000::";
  std::string m_strTlsCaFile;
};

#endif  // LIBMOX_SRC_MOX_GOLD_INFO_H_
