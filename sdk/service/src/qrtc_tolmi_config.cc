/*
 * Holds the process-wide settings and device identity that requests and reports read, and stores
 * the hardware code in the keychain. sharedInstance creates the config object and connects it to
 * the network monitor, whose handler keeps the connection type current. The hardware code is
 * sought in memory, then in the keychain, and is generated and saved if neither has it. Keychain
 * values are wrapped in a small JSON object. The instance's mutex_ guards its fields, and
 * g_config_mutex guards the global pointer.
 */
#include "sdk/qrtc_tolmi_config.h"

#include <json/json.h>
#include <stdio.h>
#include <string.h>

#include <cctype>
#include <exception>

#include "platform/device_info.h"
#include "platform/keychain.h"
#include "platform/reachability.h"

namespace {

std::mutex g_config_mutex;
std::shared_ptr<QRTC_TOLMI_Config> g_config;

}  // namespace

std::shared_ptr<QRTC_TOLMI_Config> QRTC_TOLMI_Config::sharedInstance() {
  std::lock_guard<std::mutex> g(g_config_mutex);
  if (!g_config) {
    g_config = std::make_shared<QRTC_TOLMI_Config>();
    g_config->init();
  }
  return g_config;
}

void QRTC_TOLMI_Config::destroySharedIntance() {
  std::lock_guard<std::mutex> g(g_config_mutex);
  g_config.reset();
}

QRTC_TOLMI_Config::QRTC_TOLMI_Config() : apiUrl_(kQRTCDefaultApiUrl), reporUrl_(std::string()) {}

// Runs inside sharedInstance with g_config_mutex held and g_config already set, so it reads the
// pointer directly. Calling sharedInstance from here would deadlock.
void QRTC_TOLMI_Config::init() {
  auto& monitor = platform::ReachabilityMonitor::Shared();
  // The handler keeps this instance, as the monitor's block would.
  std::shared_ptr<QRTC_TOLMI_Config> self = g_config;
  monitor.SetStatusChangeBlock([self](platform::ReachabilityStatus status) {
    // Stays 0 for each status other than WWAN and WiFi.
    int64_t type = 0;
    if (status == platform::ReachabilityStatus::kViaWWAN) type = 1;
    if (status == platform::ReachabilityStatus::kViaWiFi) type = 2;
    std::lock_guard<std::mutex> g(self->mutex_);
    self->netType_ = type;
  });
  monitor.StartMonitoring();
}

int64_t QRTC_TOLMI_Config::netType() const {
  std::lock_guard<std::mutex> g(mutex_);
  return netType_;
}

// hardware_code_mutex_ lets one thread at a time load or create the code, so two first callers
// cannot generate different ones. mutex_ is released during the keychain access, so netType and
// the other getters do not wait for it.
std::string QRTC_TOLMI_Config::hardwareCode() {
  std::lock_guard<std::mutex> once(hardware_code_mutex_);
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (hardwareCode_) return *hardwareCode_;
  }
  QVText code = QRTCKeyChain::keyChainLoadKey(kQRTCHardwareCodeKey);
  if (!code) {
    code = QRTCInnerDefine::md5HexDigest(platform::RandomUuidText());
    QRTCKeyChain::keyChainSave(code, kQRTCHardwareCodeKey);
  }
  std::lock_guard<std::mutex> g(mutex_);
  hardwareCode_ = code;
  return *code;
}

// An absent value clears the cache, and the next hardwareCode call goes back to the keychain.
void QRTC_TOLMI_Config::setHardwareCode(QVText v) {
  std::lock_guard<std::mutex> g(mutex_);
  hardwareCode_ = std::move(v);
}

std::string QRTC_TOLMI_Config::deviceModel() {
  std::lock_guard<std::mutex> g(mutex_);
  if (!deviceModel_) deviceModel_ = platform::MachineModel();
  return *deviceModel_;
}

void QRTC_TOLMI_Config::setDeviceModel(QVText v) {
  std::lock_guard<std::mutex> g(mutex_);
  deviceModel_ = std::move(v);
}

// ------------------------------------------------------------------ keychain

std::string QRTCKeyChain::archive(const QVText& value) {
  Json::Value root(Json::objectValue);
  // Absent text is stored as JSON null, which unarchive reads back as absent.
  root[kQRTCKeyChainDictionaryKey] = value ? Json::Value(*value) : Json::Value();
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, root);
}

QVText QRTCKeyChain::unarchive(const std::string& bytes) {
  Json::CharReaderBuilder b;
  b["collectComments"] = false;
  b["stackLimit"] = 64;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  // The library throws past its depth limit: a file nested that deep is
  // unreadable like any other.
  try {
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors)) return {};
  } catch (const std::exception&) {
    return {};
  }
  if (!root.isObject() || root.size() != 1) return {};
  // On a non-const value operator[] inserts null for a missing key, so an object whose one member
  // has another name fails the string check below.
  const Json::Value& v = root[kQRTCKeyChainDictionaryKey];
  if (!v.isString()) return {};
  return v.asString();
}

void QRTCKeyChain::keyChainSave(const QVText& value, const std::string& key) {
  save(key, archive(value));
}

QVText QRTCKeyChain::keyChainLoadKey(const std::string& key) { return load(key); }

void QRTCKeyChain::keyChainDeleteKey(const std::string& key) { deleteItem(key); }

void QRTCKeyChain::save(const std::string& service, const std::string& archive) {
  // The old entry goes first, so the add replaces it instead of meeting a duplicate.
  platform::KeychainDelete(service);
  platform::KeychainAdd(service, std::vector<uint8_t>(archive.begin(), archive.end()));
}

QVText QRTCKeyChain::load(const std::string& service) {
  auto data = platform::KeychainCopy(service);
  if (!data) return {};
  return unarchive(std::string(data->begin(), data->end()));
}

void QRTCKeyChain::deleteItem(const std::string& service) { platform::KeychainDelete(service); }

// ---------------------------------------------------------------------- MD5

std::string QRTCInnerDefine::md5HexDigest(const QVText& text) {
  // Absent or empty text gives an empty string, not the digest of zero bytes.
  if (!text || text->empty()) return std::string();
  // Hashing stops at the first NUL: the five bytes a, b, NUL, c, d hash as ab.
  const size_t n = strnlen(text->c_str(), text->size());
  const auto digest = platform::Md5(text->data(), n);
  std::string out;
  // Room for two digits and the terminator. The format keeps leading zeros, so byte 0x0A becomes
  // 0A, then 0a after lowercasing, and a 16-byte digest gives 32 characters.
  char hex[3];
  for (uint8_t b : digest) {
    snprintf(hex, sizeof hex, "%02X", b);
    out += hex;
  }
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}
