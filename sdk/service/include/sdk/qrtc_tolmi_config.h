// The process-wide configuration of the SDK surface (application id, tokens, platform and
// report addresses, what the platform reported about the client, line ids, network type, device
// model and the per-install hardware code), with its keychain store and the MD5 helper.
#ifndef QV_SDK_SERVICE_SDK_QRTC_TOLMI_CONFIG_H_
#define QV_SDK_SERVICE_SDK_QRTC_TOLMI_CONFIG_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

using QVText = std::optional<std::string>;  // a text that may be nil

// The keychain key of the per-install hardware code.
inline constexpr const char* kQRTCHardwareCodeKey = "QRTC_TOLMI_IOS_HARDWARE_CODE_KEY";
// The one entry of a keychain value's archive.
inline constexpr const char* kQRTCKeyChainDictionaryKey = "com.xxx.dictionaryKey";
// The platform API address used until the engine is given another.
inline constexpr const char* kQRTCDefaultApiUrl = "https://rtc-platform.invalid/";

class QRTC_TOLMI_Config {
 public:
  // Created once, also under concurrent first calls.
  static std::shared_ptr<QRTC_TOLMI_Config> sharedInstance();
  // Drops the instance; the next sharedInstance() makes a fresh one.
  static void destroySharedIntance();

  // Read from the keychain or made and stored there on the first read.
  std::string hardwareCode();
  void setHardwareCode(QVText v);
  std::string deviceModel();
  void setDeviceModel(QVText v);
  int64_t netType() const;

#define QRTC_CONFIG_FIELD(type, name, Name) \
  type name() const {                       \
    std::lock_guard<std::mutex> g(mutex_);  \
    return name##_;                         \
  }                                         \
  void set##Name(type v) {                  \
    std::lock_guard<std::mutex> g(mutex_);  \
    name##_ = std::move(v);                 \
  }
  QRTC_CONFIG_FIELD(QVText, appID, AppID)
  QRTC_CONFIG_FIELD(QVText, accessToken, AccessToken)
  QRTC_CONFIG_FIELD(QVText, token, Token)
  QRTC_CONFIG_FIELD(QVText, apiUrl, ApiUrl)
  QRTC_CONFIG_FIELD(QVText, expireTime, ExpireTime)
  QRTC_CONFIG_FIELD(QVText, refreshToken, RefreshToken)
  QRTC_CONFIG_FIELD(QVText, openId, OpenId)
  QRTC_CONFIG_FIELD(QVText, reporUrl, ReporUrl)
  QRTC_CONFIG_FIELD(QVText, externalIp, ExternalIp)
  QRTC_CONFIG_FIELD(QVText, isp, Isp)
  QRTC_CONFIG_FIELD(QVText, province, Province)
  QRTC_CONFIG_FIELD(int32_t, statInterval, StatInterval)
  QRTC_CONFIG_FIELD(int32_t, enableReport, EnableReport)
  QRTC_CONFIG_FIELD(int32_t, supplier, Supplier)
  QRTC_CONFIG_FIELD(QVText, groupLineId, GroupLineId)
  QRTC_CONFIG_FIELD(int32_t, lineId, LineId)
#undef QRTC_CONFIG_FIELD

  QRTC_TOLMI_Config();

 private:
  void init();

  // The fields are written from the engine's queue and the service's completion queues.
  mutable std::mutex mutex_;
  std::mutex hardware_code_mutex_;  // two first reads make one code
  QVText hardwareCode_;
  QVText deviceModel_;
  int64_t netType_ = 0;
  QVText appID_, accessToken_, token_, apiUrl_, expireTime_, refreshToken_, openId_;
  QVText reporUrl_, externalIp_, isp_, province_;
  int32_t statInterval_ = 0, enableReport_ = 0, supplier_ = 0;
  QVText groupLineId_;
  int32_t lineId_ = 0;
};

// One text per key in the keychain, archived as a JSON object with the one entry
// {"com.xxx.dictionaryKey": value}.
class QRTCKeyChain {
 public:
  static void keyChainSave(const QVText& value, const std::string& key);
  static QVText keyChainLoadKey(const std::string& key);
  static void keyChainDeleteKey(const std::string& key);

  static void save(const std::string& service, const std::string& archive);
  // The archive's one entry when it is a text; nothing for anything else.
  static QVText load(const std::string& service);
  static void deleteItem(const std::string& service);
  // The value of an archive, or nothing when it is not the one-entry object of a text.
  static QVText unarchive(const std::string& bytes);
  static std::string archive(const QVText& value);
};

class QRTCInnerDefine {
 public:
  // 32 lower-case hexadecimal digits of the MD5 of the UTF-8 bytes up to the first zero byte;
  // the empty text for an empty or nil input.
  static std::string md5HexDigest(const QVText& text);
};

#endif  // QV_SDK_SERVICE_SDK_QRTC_TOLMI_CONFIG_H_
