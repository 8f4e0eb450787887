// The client of the platform's HTTP API: room information, speed-test information, data
// collection and RTC tokens, with the common request contents, one success test, the error
// codes of both domains, and a token refresh shared by every request that meets an expired
// access token, followed by one retry.
#ifndef QV_SDK_SERVICE_SDK_QRTC_TOLMI_SERVICE_H_
#define QV_SDK_SERVICE_SDK_QRTC_TOLMI_SERVICE_H_

#include <json/json.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/http_session.h"
#include "sdk/qrtc_tolmi_config.h"

inline constexpr const char* kQRTCSdkVersion = "v1.2.0.20231120";
inline constexpr int kQRTCClientType = 203;
inline constexpr const char* kQRTCHttpErrorDomain = "com.qrtc.platform.http";
inline constexpr const char* kQRTCServiceErrorDomain = "platform.qrtc.service";

struct QRTCError {
  std::string domain;
  int64_t code = 0;
  std::map<std::string, std::string> userInfo;
  std::string localizedDescription() const;
};
using QRTCErrorPtr = std::shared_ptr<const QRTCError>;

struct QRTC_TOLMI_Rsp_PublicKey {
  QVText key;
  int32_t version = 0;
  static std::shared_ptr<QRTC_TOLMI_Rsp_PublicKey> fromJSON(const Json::Value& v);
};

struct QRTC_TOLMI_Rsp_QVRTCConfInfo {
  QVText strRoomId;
  int64_t internalRoomId = 0;
  QVText appId;
  QVText vtmIp;
  int64_t vtmPort = 0;
  QVText controlServerIp;
  int64_t controlServerPort = 0;
  std::shared_ptr<QRTC_TOLMI_Rsp_PublicKey> publicKey;
  QVText roomUUID;
  static std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo> fromJSON(const Json::Value& v);
};

struct QRTC_TOLMI_Rsp_QVRTCDclogConfig {
  QVText address;
  bool enable = false;
  int32_t interval = 0;
  QVText ip;
  QVText isp;
  QVText province;
  static std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCDclogConfig> fromJSON(const Json::Value& v);
};

struct QRTC_TOLMI_Rsp_SpeedTestInfo {
  QVText vtmIp;
  QVText ticket;
  int64_t vtmPort = 0;
  int64_t ticketExpire = 0;
  static std::shared_ptr<QRTC_TOLMI_Rsp_SpeedTestInfo> fromJSON(const Json::Value& v);
};

struct QRTC_TOLMI_Rsp_ContextInfo {
  QVText ip;
  QVText isp;
  QVText province;
  QVText dclogAddress;
  int32_t enable = 0;
  int32_t statInterval = 0;
  static std::shared_ptr<QRTC_TOLMI_Rsp_ContextInfo> fromJSON(const Json::Value& v);
};

struct QRTC_Rsp_Token {
  QVText token;
  int64_t expire = 0;
  static std::shared_ptr<QRTC_Rsp_Token> fromJSON(const Json::Value& v);
};

class QRTC_TOLMI_Service {
 public:
  using Task = std::shared_ptr<platform::HttpTask>;
  // The answer (null for nil) and the error; a failing answer comes with both.
  using Completion = std::function<void(const Json::Value& answer, QRTCErrorPtr error)>;
  using EnterInfoCompletion =
      std::function<void(std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo> info, int64_t clientId,
                         QVText sessionId, QRTCErrorPtr error)>;
  using SpeedTestCompletion =
      std::function<void(std::shared_ptr<QRTC_TOLMI_Rsp_SpeedTestInfo>, QRTCErrorPtr)>;
  using ContextCompletion =
      std::function<void(std::shared_ptr<QRTC_TOLMI_Rsp_ContextInfo>, QRTCErrorPtr)>;
  using TokenCompletion = std::function<void(std::shared_ptr<QRTC_Rsp_Token>, QRTCErrorPtr)>;

  static Task requestWithUrl(const QVText& path, const Json::Value& parameters,
                             Completion completion);
  static Task requestGetWithUrl(const QVText& path, const Json::Value& parameters,
                                Completion completion);
  static Task refreshAccesstokenWithToken(const QVText& refreshToken, const QVText& openId,
                                          Completion completion);
  static QRTCErrorPtr checkResponseObject(const Json::Value& answer);
  static int64_t errorFromSystemNetError(int64_t code);
  static int64_t errorFromServiceError(int64_t code);

  static Task getEnterInfoWithRoomID(const QVText& roomId, const QVText& userId,
                                     const QVText& sessionId, EnterInfoCompletion completion);
  static Task getSpeedTestInfo(const QVText& strategy, SpeedTestCompletion completion);
  static Task getNetInformation(ContextCompletion completion);

  // The RTC token request (what `QRTCEngine getTokenWithUserId:roomId:rtcToken:completion:`
  // calls): reports the "access_token" event when it has a completion.
  static Task getTokenWithUserId(const QVText& userId, const QVText& roomId, const QVText& rtcToken,
                                 TokenCompletion completion);

  // A session on `apiUrl` whose handlers run on a serial queue of its own
  // ("com.qrtc.service.completion.queue").
  static std::shared_ptr<platform::HttpSessionManager> initWithBaseURL(const std::string& base);
  // Sets the session's `Date` header to now.
  static void refreshHeaderDate(platform::HttpSessionManager& session);

  // Test hooks: the time-out of every request from now on (0: the client's default), and
  // whether a refresh is in flight.
  static void setTimeoutForTesting(int64_t ms);
  static bool refreshInFlight();
  static size_t refreshWaitingCount();

 private:
  static Task request(const std::string& method, const QVText& path, const Json::Value& parameters,
                      Completion completion, bool retried);
};

#endif  // QV_SDK_SERVICE_SDK_QRTC_TOLMI_SERVICE_H_
