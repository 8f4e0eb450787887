/*
 * Holds the process-wide settings and the lifetime of the two libraries, reliable UDP and ECDH,
 * that signalling links depend on. The first Instance() call initialises both, and the singleton's
 * destructor shuts them down. Text settings are read and written under one mutex, while the
 * intervals are read through load() without it.
 */
#include "libmox/src/mox_gold_info.h"

#include "ecdh_cryption.h"
#include "libmox/src/mox_log.h"
#include "uvr.h"

namespace {

// Until a room answer brings the RTC configuration.
constexpr int kUvrActiveTimeoutMs = 10000;
// Request packages restart it; data packages must pass it.
constexpr uint32_t kEcdhReplayWindowPackets = 64;

}  // namespace

CMoxGoldInfo& CMoxGoldInfo::Instance() {
  // Built on first use, exactly once even if several threads arrive together.
  static CMoxGoldInfo instance;
  return instance;
}

CMoxGoldInfo::CMoxGoldInfo() {
  uvr_init();
  uvr_config_active_timeout(kUvrActiveTimeoutMs);
  ECDHCryption_InitLib(1);
  // The library keeps 2 x n bits per session.
  ECDHCryption_SetPacketWindowSize(kEcdhReplayWindowPackets / 2);
}

CMoxGoldInfo::~CMoxGoldInfo() {
  ECDHCryption_FiniLib();
  uvr_fini();
}

uint32_t CMoxGoldInfo::GetLogLevel() const { return mox::LogLevel(); }

void CMoxGoldInfo::SetLogLevel(uint32_t level) { mox::SetLogLevel(level); }

void CMoxGoldInfo::SetVolumeCalInterval(uint32_t ms) {
  MOX_LOGI("SetVolumeCalInterval old:%d new:%d", m_uVolumeInterval.load(), ms);
  // A smaller value, such as 50, leaves the old interval in place, though the log line above still
  // shows it as new.
  if (ms >= 100) m_uVolumeInterval = ms;
  TimedSettingsChanged();  // a shorter interval may be due before a stream's wait ends
}

void CMoxGoldInfo::SetQualityInterval(uint32_t ms) {
  MOX_LOGI("SetQualityInterval old:%d new:%d", m_uQualityInterval.load(), ms);
  if (ms >= 1000) m_uQualityInterval = ms;
}

void CMoxGoldInfo::SetNetworkQualityInterval(uint32_t ms) {
  MOX_LOGI("SetNetworkQualityInterval old:%d new:%d", m_uNetworkQualityInterval.load(), ms);
  // Unlike the two setters above, this one has no lower bound, so 0 is stored too.
  m_uNetworkQualityInterval = ms;
  TimedSettingsChanged();
}

std::string CMoxGoldInfo::GetFilePath() const {
  std::lock_guard<std::mutex> lock(m_textMutex);
  // Returns a copy made under the lock, so a later SetFilePath cannot change it in the caller's
  // hands.
  return m_strFilePath;
}

void CMoxGoldInfo::SetFilePath(const std::string& folder) {
  std::lock_guard<std::mutex> lock(m_textMutex);
  m_strFilePath = folder;
  // "/data/log" becomes "/data/log/", while an empty folder stays empty instead of turning into
  // the root directory.
  if (!m_strFilePath.empty() && m_strFilePath.back() != '/') m_strFilePath += '/';
}

std::string CMoxGoldInfo::GetConferenceMessageIdText() const {
  std::lock_guard<std::mutex> lock(m_textMutex);
  return m_strConferenceMessageId;
}

void CMoxGoldInfo::SetConferenceMessageIdText(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_textMutex);
  m_strConferenceMessageId = text;
}

void CMoxGoldInfo::SetClientAddressInfo(const std::string& ip, const std::string& isp,
                                        const std::string& province) {
  // One lock covers all three writes, but each getter locks separately, so two getter calls can
  // straddle an update.
  std::lock_guard<std::mutex> lock(m_textMutex);
  m_strConferenceMessageId = ip;
  m_strClientIsp = isp;
  m_strClientProvince = province;
}

std::string CMoxGoldInfo::GetClientIsp() const {
  std::lock_guard<std::mutex> lock(m_textMutex);
  return m_strClientIsp;
}

std::string CMoxGoldInfo::GetClientProvince() const {
  std::lock_guard<std::mutex> lock(m_textMutex);
  return m_strClientProvince;
}
