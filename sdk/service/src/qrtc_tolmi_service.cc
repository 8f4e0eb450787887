/*
 * Sends the SDK's API requests and turns the answers into typed results or errors. The public
 * calls build parameters and go through request, which adds the common fields, posts or gets, and
 * classifies the answer with checkResponseObject. An answer that reports an expired token leads to
 * a token refresh and one retry before the caller hears anything. Refreshes are shared by the
 * whole process: while one is in flight, further callers join its waiting list under
 * g_refresh_mutex. Room entry also writes collector and line settings into the shared config for
 * later use.
 */
#include "sdk/qrtc_tolmi_service.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "media/qvrtc_sample_handle_manager.h"
#include "platform/device_info.h"
#include "platform/dispatch_queue.h"
#include "platform/logging.h"
#include "sdk/qrtc_json_value.h"
#include "sdk/qrtc_log.h"
#include "sdk/qrtc_log_manager.h"

using qrtc_json::Int32Value;
using qrtc_json::IntegerValue;
using qrtc_json::Member;
using qrtc_json::TextValue;

namespace {

constexpr const char* kTag = "QRTC_TOLMI_Service";
// Compared with a code that already carries the service offset: the server's 10002 plus 300000.
constexpr int64_t kExpiredToken = 310002;

// Zero leaves the HTTP session's own default timeout in force.
std::atomic<int64_t> g_timeout_ms{0};

// Process-wide refresh state: the waiting completions and the one refresh in flight.
std::mutex g_refresh_mutex;
// Null until the first refresh. Afterwards the vector stays allocated and is emptied by swapping,
// which is why the refresh handlers can dereference it without a check.
std::vector<QRTC_TOLMI_Service::Completion>* g_waiting = nullptr;
// Non-null exactly while new refresh callers should join instead of sending their own request.
// Guarded by g_refresh_mutex.
QRTC_TOLMI_Service::Task g_in_flight;

std::string Text(const QVText& t) { return t.value_or(std::string()); }
std::string Described(const QVText& t) { return t ? *t : std::string("(null)"); }

// Matches exact, case-sensitive names. A new request or answer field that carries a credential has
// to be added here, or Redacted will copy its value into the log text.
bool IsSecretKey(const std::string& key) {
  return key == "token" || key == "accessToken" || key == "access_token" ||
         key == "refresh_token" || key == "refreshToken" || key == "rtctoken";
}

// Tokens never reach a log line: a secret's value is shown as its length.
Json::Value Redacted(const Json::Value& v) {
  if (v.isObject()) {
    Json::Value out(Json::objectValue);
    for (const auto& name : v.getMemberNames()) {
      const Json::Value& m = v[name];
      if (IsSecretKey(name) && m.isString())
        out[name] = "<" + std::to_string(m.asString().size()) + " chars>";
      else
        out[name] = Redacted(m);
    }
    return out;
  }
  if (v.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const auto& m : v) out.append(Redacted(m));
    return out;
  }
  return v;
}

// Whether a line could reach a sink: the texts of the request and answer lines (a JSON
// rendering each) are the largest part of a request's own work, and are made for nothing
// while no sink is installed.
bool Logging() { return QRTCLog::sharedInstance().logger().sink_count() > 0; }

std::string LogText(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, Redacted(v));
}

// For a token logged outside JSON, where Redacted has no key to go by. Absent and empty stay
// distinguishable, as (null) and <0 chars>.
std::string SecretText(const QVText& t) {
  if (!t) return "(null)";
  return "<" + std::to_string(t->size()) + " chars>";
}

std::string ErrorText(const QRTCError& e) {
  std::string s = e.domain + " " + std::to_string(e.code);
  const auto d = e.userInfo.find("description");
  if (d != e.userInfo.end()) s += " " + d->second;
  return s;
}

// Moves a transport failure into the SDK's error type and code range, keeping the client's details
// in userInfo for localizedDescription.
QRTCErrorPtr HttpClientError(const platform::HttpError& e) {
  auto err = std::make_shared<QRTCError>();
  err->domain = kQRTCHttpErrorDomain;
  err->code = QRTC_TOLMI_Service::errorFromSystemNetError(e.code);
  err->userInfo = e.user_info;
  return err;
}

std::string ApiUrl() { return Text(QRTC_TOLMI_Config::sharedInstance()->apiUrl()); }

// A request that could not even be made (an API address that is no URL) still reaches its
// completion, as a bad-URL failure of the HTTP client.
void FailUnstartable(const std::string& url, QRTC_TOLMI_Service::Completion completion) {
  // With no completion there is nobody to tell, so the failure is not logged either.
  if (!completion) return;
  platform::HttpError e;
  e.domain = platform::kHttpErrorDomain;
  e.code = platform::kHttpErrorBadURL;
  e.user_info["description"] = "unsupported URL";
  e.user_info["url"] = url;
  auto err = HttpClientError(e);
  QRTCLogf(3, kTag, "url:%s error :%s", url.c_str(), ErrorText(*err).c_str());
  // Queued rather than called directly, so the completion does not run inside the call that
  // started the request, where the caller may hold its own locks.
  platform::DispatchQueue::CreateSerialPooled("com.qrtc.service.completion.queue")
      ->Async([completion, err] { completion(Json::Value(), err); });
}

std::string BundleIdentifier() {
  // A glibc variable: the program's name without its directory part.
  const char* name = program_invocation_short_name;
  return name != nullptr ? name : std::string();
}

}  // namespace

// Service errors carry the first key, set by checkResponseObject; HTTP client errors such as the
// one from FailUnstartable carry the second. With neither, the text is empty.
std::string QRTCError::localizedDescription() const {
  const auto d = userInfo.find("NSLocalizedDescription");
  if (d != userInfo.end()) return d->second;
  const auto e = userInfo.find("description");
  return e != userInfo.end() ? e->second : std::string();
}

// Drops the sign and shifts the code into the 200000 range, apart from service errors at 300000.
// For example, -1001 becomes 201001.
int64_t QRTC_TOLMI_Service::errorFromSystemNetError(int64_t code) {
  return (code < 0 ? -code : code) + 200000;
}

// For example, service code 10002 becomes 310002, the value request tests for. The sum is
// unchecked, so the caller must keep the code at or below INT64_MAX - 300000, as
// checkResponseObject does.
int64_t QRTC_TOLMI_Service::errorFromServiceError(int64_t code) { return code + 300000; }

void QRTC_TOLMI_Service::setTimeoutForTesting(int64_t ms) { g_timeout_ms = ms; }

bool QRTC_TOLMI_Service::refreshInFlight() {
  std::lock_guard<std::mutex> g(g_refresh_mutex);
  return g_in_flight != nullptr;
}

// Makes a new session with its own serial completion queue on each call. Headers set on it
// therefore belong to one request, and a token cannot carry over to the next.
std::shared_ptr<platform::HttpSessionManager> QRTC_TOLMI_Service::initWithBaseURL(
    const std::string& base) {
  platform::HttpSessionManager::Options o;
  o.decode_json = true;
  o.completion_queue =
      platform::DispatchQueue::CreateSerialPooled("com.qrtc.service.completion.queue");
  if (g_timeout_ms > 0) o.timeout_ms = g_timeout_ms;
  return platform::HttpSessionManager::Create(base, o);
}

void QRTC_TOLMI_Service::refreshHeaderDate(platform::HttpSessionManager& session) {
  // The text changes once a second: it is made once a second (per thread), not per request.
  thread_local time_t shown = -1;
  thread_local std::string text;
  const time_t now = time(nullptr);
  if (now != shown) {
    text = platform::DateHeaderText(now);
    shown = now;
  }
  // Set on every call, even when the text is reused, because the session is usually a new one
  // without the header.
  session.SetHeader("Date", text);
}

// Returns null for success, which is code 200, and an error otherwise. Answers come in several
// shapes, tried in order: top-level resultCode, top-level code, meta.code, then result.code. With
// both top-level keys present resultCode decides, so resultCode 200 with code 5 is a success. Only
// the meta shape contributes the server's message to the description.
QRTCErrorPtr QRTC_TOLMI_Service::checkResponseObject(const Json::Value& answer) {
  int64_t code = 0;
  bool meta_case = false;
  if (answer.isObject() && (answer.isMember("resultCode") || answer.isMember("code"))) {
    code = IntegerValue(answer.isMember("resultCode") ? answer["resultCode"] : answer["code"]);
  } else if (answer.isObject() && answer.isMember("meta")) {
    meta_case = true;
    code = IntegerValue(Member(Member(answer, "meta"), "code"));
  } else {
    code = IntegerValue(Member(Member(answer, "result"), "code"));
  }
  if (code == 200) return nullptr;
  auto err = std::make_shared<QRTCError>();
  err->domain = kQRTCServiceErrorDomain;
  // Clamped so that a hostile code cannot overflow the sum.
  if (code > INT64_MAX - 300000) code = INT64_MAX - 300000;
  err->code = errorFromServiceError(code);
  std::string desc;
  if (meta_case) {
    const QVText message = TextValue(Member(Member(answer, "meta"), "message"));
    desc = ApiUrl() + "- {error code = " + std::to_string(err->code) +
           ", desc:" + Described(message) + "}";
  } else {
    desc = ApiUrl() + " - {error code = " + std::to_string(err->code) + "}";
  }
  err->userInfo["NSLocalizedDescription"] = desc;
  return err;
}

// POST form of request. The final false marks a first attempt, which may still refresh the token
// and retry.
QRTC_TOLMI_Service::Task QRTC_TOLMI_Service::requestWithUrl(const QVText& path,
                                                            const Json::Value& parameters,
                                                            Completion completion) {
  return request("POST", path, parameters, std::move(completion), false);
}

QRTC_TOLMI_Service::Task QRTC_TOLMI_Service::requestGetWithUrl(const QVText& path,
                                                               const Json::Value& parameters,
                                                               Completion completion) {
  return request("GET", path, parameters, std::move(completion), false);
}

// Sends one API call. Whatever its outcome, the completion is meant to run once, after any refresh
// and retry. The returned task is the first attempt's; a retry runs as a separate task that the
// caller does not get.
QRTC_TOLMI_Service::Task QRTC_TOLMI_Service::request(const std::string& method, const QVText& path,
                                                     const Json::Value& parameters,
                                                     Completion completion, bool retried) {
  // Without a path nothing is sent and the completion is not called, unlike the bad-address case
  // at the end.
  if (!path) return nullptr;
  auto config = QRTC_TOLMI_Config::sharedInstance();
  const std::string api = ApiUrl();
  // Read once, so the header and the copy kept in sent_token agree even if a refresh changes the
  // config in between.
  const QVText token = config->token();
  const bool logging = Logging();
  if (logging && method == "POST") {
    QRTCLogf(3, kTag, "request url:%s/%s params:%s token:%s", api.c_str(), path->c_str(),
             LogText(parameters).c_str(), SecretText(token).c_str());
  } else if (logging) {
    QRTCLogf(3, kTag, "request url:%s/%s params:%s", api.c_str(), path->c_str(),
             LogText(parameters).c_str());
  }
  auto session = initWithBaseURL(api);
  refreshHeaderDate(*session);
  // An absent or empty token sends no header at all.
  if (token && !token->empty()) session->SetHeader("accessToken", *token);

  // Anything but an object is replaced, because jsoncpp does not allow adding a named member to an
  // array or a text value. The caller's parameters stay untouched for a possible retry.
  Json::Value body = parameters.isObject() ? parameters : Json::Value(Json::objectValue);
  body["sdkVersion"] = kQRTCSdkVersion;
  body["clientType"] = kQRTCClientType;
  const QVText app = config->appID();
  // The configured id overrides the one in the parameters; when none is configured, the parameter
  // is dropped as well.
  if (app)
    body["appId"] = *app;
  else
    body.removeMember("appId");
  body["featureCode"] = config->hardwareCode();

  const std::string shown_path = *path;
  // Remembered for the expired-token case, where it tells whether the config's token has changed
  // since this request left.
  const std::string sent_token = token ? *token : std::string();
  // Everything is captured by value, since the handler runs after this call's arguments may be
  // gone. The original parameters are kept rather than the body, because the retry passes through
  // request and gets the common fields again.
  auto on_answer = [method, path, parameters, completion, retried, api, shown_path, sent_token](
                       const platform::HttpTask&, const Json::Value& answer) {
    if (Logging()) {
      QRTCLogf(3, kTag, "request url:%s/%s response:%s", api.c_str(), shown_path.c_str(),
               LogText(answer).c_str());
    }
    QRTCErrorPtr err = checkResponseObject(answer);
    if (err && err->code == kExpiredToken) {
      auto config = QRTC_TOLMI_Config::sharedInstance();
      const QVText refresh = config->refreshToken();
      // One refresh and one retry per request: a retry that meets the expired token again
      // ends there.
      if (retried || !refresh || refresh->empty()) {
        if (completion) completion(Json::Value(), err);
        return;
      }
      // The one retry, with the token it is given.
      auto retry = [method, path, parameters, completion](const QVText& access) {
        Json::Value again = parameters.isObject() ? parameters : Json::Value(Json::objectValue);
        if (access)
          again["accessToken"] = *access;
        else
          again.removeMember("accessToken");
        request(method, path, again, completion, true);
      };
      // A refresh that ended since this request left already gave the token to retry with: a
      // second refresh would spend the refresh token again for nothing.
      const QVText current = config->token();
      // For example, a request sent with token A fails while the config already holds B: it is
      // retried with B at once.
      if (current && !current->empty() && *current != sent_token) return retry(current);
      refreshAccesstokenWithToken(
          refresh, config->openId(),
          [retry, completion, err](const Json::Value& refreshed, QRTCErrorPtr refresh_err) {
            // The caller gets its own expired-token error, not the reason why the refresh failed.
            if (refresh_err) {
              if (completion) completion(Json::Value(), err);
              return;
            }
            auto config = QRTC_TOLMI_Config::sharedInstance();
            const Json::Value& data = Member(refreshed, "data");
            const QVText access = TextValue(Member(data, "access_token"));
            // Must come before retry: the new request takes its accessToken header from the
            // config, and with the old token there the one retry would be wasted. Each waiting
            // request repeats this with the same answer, which stores the same token.
            config->setToken(access);
            config->setExpireTime(std::to_string(IntegerValue(Member(data, "expires_in"))));
            retry(access);
          });
      return;
    }
    // Errors other than an expired token arrive with the answer beside them, so a completion has
    // to test the error before using the answer. Transport failures and final token failures pass
    // an empty value.
    if (completion) completion(answer, err);
  };
  auto on_failure = [completion, api, shown_path](const platform::HttpTask& task,
                                                  const platform::HttpError& e) {
    auto err = HttpClientError(e);
    QRTCLogf(3, kTag, "url:%s error :%s", task.url.c_str(), ErrorText(*err).c_str());
    if (completion) completion(Json::Value(), err);
  };
  // Each method name other than POST is sent as a GET.
  Task task = method == "POST" ? session->POST(*path, body, on_answer, on_failure)
                               : session->GET(*path, body, on_answer, on_failure);
  if (!task) FailUnstartable(api + "/" + *path, completion);
  return task;
}

// Joins the refresh in flight or starts one. Whoever joins gets the running task, and its own
// refreshToken and openId go unused, since the first caller's are already on their way.
QRTC_TOLMI_Service::Task QRTC_TOLMI_Service::refreshAccesstokenWithToken(const QVText& refreshToken,
                                                                         const QVText& openId,
                                                                         Completion completion) {
  // Nothing is queued here, so the completion is dropped without a call.
  if (!refreshToken || refreshToken->empty()) return nullptr;
  // Held until g_in_flight is stored. An answer that arrives at once then waits in hand_out, and
  // cannot clear the task before it has been set.
  std::unique_lock<std::mutex> lock(g_refresh_mutex);
  if (g_waiting == nullptr) g_waiting = new std::vector<Completion>();
  g_waiting->push_back(std::move(completion));
  if (g_in_flight) return g_in_flight;

  auto config = QRTC_TOLMI_Config::sharedInstance();
  Json::Value body(Json::objectValue);
  body["refresh_token"] = *refreshToken;
  body["grant_type"] = "refresh_token";
  const QVText app = config->appID();
  // Unlike the body built by request, this one is assembled by hand: it has no sdkVersion or
  // featureCode, and absent ids leave their keys out.
  if (app) body["client_id"] = *app;
  body["bundleId"] = BundleIdentifier();
  if (openId) body["open_id"] = *openId;
  const std::string api = ApiUrl();
  QRTCLogf(3, kTag, "request url:%s/%s params:%s", api.c_str(), "oauth/token/refreshToken",
           LogText(body).c_str());

  // Every waiting completion gets the one answer; the list is emptied first, so a completion
  // that starts another refresh starts a new one.
  auto hand_out = [](const Json::Value& answer, QRTCErrorPtr err) {
    std::vector<Completion> waiting;
    {
      std::lock_guard<std::mutex> g(g_refresh_mutex);
      waiting.swap(*g_waiting);
      g_in_flight.reset();
    }
    // Called after the lock is released, because a completion may retry, meet another expired
    // token and enter refreshAccesstokenWithToken, which takes the same mutex.
    for (auto& c : waiting)
      if (c) c(answer, err);
  };
  // The refresh bypasses request, so an expired-token answer to it cannot trigger another refresh,
  // and no accessToken header is set.
  auto session = initWithBaseURL(api);
  g_in_flight = session->POST(
      "oauth/token/refreshToken", body,
      [hand_out](const platform::HttpTask&, const Json::Value& answer) {
        QRTCLogf(3, kTag, "refresh token response:%s", LogText(answer).c_str());
        hand_out(answer, checkResponseObject(answer));
      },
      [hand_out](const platform::HttpTask&, const platform::HttpError& e) {
        // Keeps the client's own domain and code, without the 200000 offset that HttpClientError
        // adds.
        auto err = std::make_shared<QRTCError>();
        err->domain = e.domain;
        err->code = e.code;
        err->userInfo = e.user_info;
        QRTCLogf(3, kTag, "refresh token error :%s", ErrorText(*err).c_str());
        hand_out(Json::Value(), err);
      });
  if (!g_in_flight) {
    // Released first because hand_out takes this mutex. The completion queued above is then told
    // of the bad address through the usual path, although the caller receives a null task.
    lock.unlock();
    FailUnstartable(api + "/oauth/token/refreshToken",
                    [hand_out](const Json::Value& a, QRTCErrorPtr e) { hand_out(a, e); });
    return nullptr;
  }
  return g_in_flight;
}

// Counts completions not yet handed out; zero before the first refresh and after each hand-out.
size_t QRTC_TOLMI_Service::refreshWaitingCount() {
  std::lock_guard<std::mutex> g(g_refresh_mutex);
  return g_waiting != nullptr ? g_waiting->size() : 0;
}

// ------------------------------------------------------------------ requests

QRTC_TOLMI_Service::Task QRTC_TOLMI_Service::getEnterInfoWithRoomID(
    const QVText& roomId, const QVText& userId, const QVText& sessionId,
    EnterInfoCompletion completion) {
  auto config = QRTC_TOLMI_Config::sharedInstance();
  Json::Value p(Json::objectValue);
  // Absent texts are sent as empty strings, so these keys are present in what is passed to
  // requestWithUrl. appId is then set again or removed by request.
  p["strRoomId"] = Text(roomId);
  p["customId"] = Text(userId);
  p["groupLineId"] = Text(config->groupLineId());
  p["appId"] = Text(config->appID());
  return requestWithUrl(
      std::string("api/v3/qrtc/info"), p,
      [completion, sessionId](const Json::Value& answer, QRTCErrorPtr err) {
        // Without a completion the answer is dropped whole: the config and the replay kit are not
        // updated either.
        if (!completion) return;
        if (err) {
          completion(nullptr, 0, std::nullopt, err);
          return;
        }
        const Json::Value& data = Member(answer, "data");
        // The fromJSON methods create their object unconditionally, so the result is non-null even
        // if the answer lacks this part. That is why dclog is used below without a check.
        auto info = QRTC_TOLMI_Rsp_QVRTCConfInfo::fromJSON(Member(data, "conferenceInfos"));
        auto dclog = QRTC_TOLMI_Rsp_QVRTCDclogConfig::fromJSON(Member(data, "dclogConfig"));
        auto config = QRTC_TOLMI_Config::sharedInstance();
        // This address is what QRTC_TOLMI_Report::manager builds its session from; the ip, isp and
        // province end up in the summary at the next QRTCStatistic::enterRoom.
        config->setReporUrl(dclog->address);
        config->setExternalIp(dclog->ip);
        config->setIsp(dclog->isp);
        config->setProvince(dclog->province);
        config->setStatInterval(dclog->interval);
        const int64_t client = IntegerValue(Member(data, "clientId"));
        const int32_t line = Int32Value(Member(data, "lineId"));
        config->setLineId(line);
        QRTCReplayKit::sharedManager()->setLineID(line);
        // Called last, so the completion already sees the updated config. sessionId is handed back
        // as it was given, to let the caller match the answer to its room entry.
        completion(info, client, sessionId, nullptr);
      });
}

QRTC_TOLMI_Service::Task QRTC_TOLMI_Service::getSpeedTestInfo(const QVText& strategy,
                                                              SpeedTestCompletion completion) {
  auto config = QRTC_TOLMI_Config::sharedInstance();
  Json::Value p(Json::objectValue);
  // Only an absent strategy gets the default; an empty one is sent as it is.
  p["clusterStrategy"] = strategy ? *strategy : std::string("NORMAL");
  p["appId"] = Text(config->appID());
  p["groupLineId"] = Text(config->groupLineId());
  return requestGetWithUrl(
      std::string("api/v3/conference/speedTest/info"), p,
      [completion](const Json::Value& answer, QRTCErrorPtr err) {
        if (!completion) return;
        if (err) {
          completion(nullptr, err);
          return;
        }
        // Read from the top level of the answer, not from a data member as in the other calls.
        auto info = QRTC_TOLMI_Rsp_SpeedTestInfo::fromJSON(Member(answer, "speedTestInfo"));
        QRTC_TOLMI_Config::sharedInstance()->setLineId(Int32Value(Member(answer, "lineId")));
        completion(info, nullptr);
      });
}

QRTC_TOLMI_Service::Task QRTC_TOLMI_Service::getNetInformation(ContextCompletion completion) {
  Json::Value p(Json::objectValue);
  p["groupLineId"] = Text(QRTC_TOLMI_Config::sharedInstance()->groupLineId());
  return requestWithUrl(std::string("api/v3/rtc/datacollect"), p,
                        [completion](const Json::Value& answer, QRTCErrorPtr err) {
                          if (!completion) return;
                          if (err) {
                            completion(nullptr, err);
                            return;
                          }
                          // The result goes to the completion alone; unlike room entry, nothing is
                          // stored in the config here.
                          completion(QRTC_TOLMI_Rsp_ContextInfo::fromJSON(Member(answer, "data")),
                                     nullptr);
                        });
}

QRTC_TOLMI_Service::Task QRTC_TOLMI_Service::getTokenWithUserId(const QVText& userId,
                                                                const QVText& roomId,
                                                                const QVText& rtcToken,
                                                                TokenCompletion completion) {
  Json::Value p(Json::objectValue);
  p["roomId"] = Text(roomId);
  p["rtctoken"] = Text(rtcToken);
  p["userId"] = Text(userId);
  p["supplier"] = 3;
  // Made before the request goes out, so its dataTime is the start of the token fetch. The handler
  // below adds the outcome to this same object.
  auto event =
      std::make_shared<QRTCEventStatistic>(std::string(), userId, std::string("access_token"));
  QRTCLogManager::sharedInstance().setGetRoomTokenEventStatistic(event);
  return requestWithUrl(std::string("qrtc/vc/rtc/token"), p,
                        [completion, event](const Json::Value& answer, QRTCErrorPtr err) {
                          if (!completion) return;
                          if (err) {
                            // Set before reportGetToken, so the failure code is in the event when
                            // it is reported. The success branch does the same with the token.
                            event->errorCode = static_cast<uint64_t>(err->code);
                            QRTCLogManager::reportGetToken();
                            completion(nullptr, err);
                            return;
                          }
                          auto token = QRTC_Rsp_Token::fromJSON(Member(answer, "data"));
                          event->token = token->token;
                          QRTCLogManager::reportGetToken();
                          completion(token, nullptr);
                        });
}

// -------------------------------------------------------------------- models

std::shared_ptr<QRTC_TOLMI_Rsp_PublicKey> QRTC_TOLMI_Rsp_PublicKey::fromJSON(const Json::Value& v) {
  auto m = std::make_shared<QRTC_TOLMI_Rsp_PublicKey>();
  m->key = TextValue(Member(v, "key"));
  m->version = Int32Value(Member(v, "version"));
  return m;
}

std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo> QRTC_TOLMI_Rsp_QVRTCConfInfo::fromJSON(
    const Json::Value& v) {
  auto m = std::make_shared<QRTC_TOLMI_Rsp_QVRTCConfInfo>();
  m->strRoomId = TextValue(Member(v, "strRoomId"));
  m->internalRoomId = IntegerValue(Member(v, "internalRoomId"));
  m->appId = TextValue(Member(v, "appId"));
  m->vtmIp = TextValue(Member(v, "vtmIp"));
  m->vtmPort = IntegerValue(Member(v, "vtmPort"));
  m->controlServerIp = TextValue(Member(v, "controlServerIp"));
  m->controlServerPort = IntegerValue(Member(v, "controlServerPort"));
  const Json::Value& key = Member(v, "publicKey");
  // Assigned only when the answer holds an object, so a missing key stays distinguishable from one
  // with empty fields.
  if (key.isObject()) m->publicKey = QRTC_TOLMI_Rsp_PublicKey::fromJSON(key);
  m->roomUUID = TextValue(Member(v, "roomUUID"));
  return m;
}

std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCDclogConfig> QRTC_TOLMI_Rsp_QVRTCDclogConfig::fromJSON(
    const Json::Value& v) {
  auto m = std::make_shared<QRTC_TOLMI_Rsp_QVRTCDclogConfig>();
  m->address = TextValue(Member(v, "address"));
  m->enable = qrtc_json::BoolValue(Member(v, "enable"));
  m->interval = Int32Value(Member(v, "interval"));
  m->ip = TextValue(Member(v, "ip"));
  m->isp = TextValue(Member(v, "isp"));
  m->province = TextValue(Member(v, "province"));
  return m;
}

std::shared_ptr<QRTC_TOLMI_Rsp_SpeedTestInfo> QRTC_TOLMI_Rsp_SpeedTestInfo::fromJSON(
    const Json::Value& v) {
  auto m = std::make_shared<QRTC_TOLMI_Rsp_SpeedTestInfo>();
  m->vtmIp = TextValue(Member(v, "vtmIp"));
  m->ticket = TextValue(Member(v, "ticket"));
  m->vtmPort = IntegerValue(Member(v, "vtmPort"));
  m->ticketExpire = IntegerValue(Member(v, "ticketExpire"));
  return m;
}

std::shared_ptr<QRTC_TOLMI_Rsp_ContextInfo> QRTC_TOLMI_Rsp_ContextInfo::fromJSON(
    const Json::Value& v) {
  auto m = std::make_shared<QRTC_TOLMI_Rsp_ContextInfo>();
  m->ip = TextValue(Member(v, "ip"));
  m->isp = TextValue(Member(v, "isp"));
  m->province = TextValue(Member(v, "province"));
  m->dclogAddress = TextValue(Member(v, "dclogAddress"));
  // Read as a number here, whereas the dclog config reads its enable member as a bool.
  m->enable = Int32Value(Member(v, "enable"));
  m->statInterval = Int32Value(Member(v, "statInterval"));
  return m;
}

std::shared_ptr<QRTC_Rsp_Token> QRTC_Rsp_Token::fromJSON(const Json::Value& v) {
  auto m = std::make_shared<QRTC_Rsp_Token>();
  m->token = TextValue(Member(v, "token"));
  m->expire = IntegerValue(Member(v, "expire"));
  return m;
}
