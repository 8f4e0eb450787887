// Stands in for the HTTP client's session manager over libcurl: requests on a base address
// (relative paths resolved as RFC 3986 references), form POST and query GET, JSON answers,
// handlers on a completion queue, TLS peer and host verification always on.
#ifndef PLATFORM_HTTP_INCLUDE_PLATFORM_HTTP_SESSION_H_
#define PLATFORM_HTTP_INCLUDE_PLATFORM_HTTP_SESSION_H_

#include <json/json.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class DispatchQueue;

// The failure codes of the HTTP client, as its callers' arithmetic expects them.
enum HttpErrorCode : int {
  kHttpErrorUnknown = -1,
  kHttpErrorBadURL = -1000,
  kHttpErrorTimedOut = -1001,
  kHttpErrorCannotFindHost = -1003,
  kHttpErrorCannotConnectToHost = -1004,
  kHttpErrorConnectionLost = -1005,
  kHttpErrorBadServerResponse = -1011,  // a status outside 2xx
  kHttpErrorAnswerTooLarge = -1103,
  kHttpErrorSecureConnectionFailed = -1200,
  kHttpErrorServerCertificateUntrusted = -1202,
  kHttpErrorNotJson = 3840,  // in kHttpJsonErrorDomain
};

inline constexpr const char* kHttpErrorDomain = "org.qvmedia.http.error";
inline constexpr const char* kHttpJsonErrorDomain = "org.qvmedia.json.error";
// The largest answer accepted; a longer one fails with kHttpErrorAnswerTooLarge.
inline constexpr size_t kHttpMaxAnswer = 8 * 1024 * 1024;

struct HttpError {
  std::string domain;
  int code = 0;
  // "description", "url", and "status" for an HTTP status failure.
  std::map<std::string, std::string> user_info;
};

struct HttpTask {
  uint64_t identifier = 0;
  std::string method;
  std::string url;
  std::atomic<int> status{0};  // the HTTP status once answered
};

class HttpSessionManager : public std::enable_shared_from_this<HttpSessionManager> {
 public:
  struct Options {
    // Answers decoded as JSON (a body that is not JSON fails with 3840), or passed on as text.
    bool decode_json = true;
    // Where the handlers run; null: the main queue.
    std::shared_ptr<DispatchQueue> completion_queue;
    int64_t timeout_ms = 60000;
    // CA certificates to trust instead of the system bundle; empty: the process default.
    std::string ca_file;
  };
  using Success = std::function<void(const HttpTask&, const Json::Value& answer)>;
  using Failure = std::function<void(const HttpTask&, const HttpError&)>;

  // A base address with a path gets a trailing "/", so relative paths go below it.
  static std::shared_ptr<HttpSessionManager> Create(const std::string& base_url, Options options);
  // The CA file every session without its own uses (empty: the system bundle).
  static void SetDefaultCaFile(const std::string& path);

  // False, with nothing changed, for a name that is empty or holds anything but token
  // characters (letters, digits and !#$%&'*+-.^_`|~), or a value with CR, LF or NUL.
  bool SetHeader(const std::string& name, const std::string& value);
  void RemoveHeader(const std::string& name);
  const std::string& base_url() const { return base_url_; }

  // Parameters: a JSON object of texts and numbers (null values are left out). The handlers
  // of a request run once, on the completion queue. Null when the address cannot be made.
  std::shared_ptr<HttpTask> POST(const std::string& path, const Json::Value& params,
                                 Success success, Failure failure);
  std::shared_ptr<HttpTask> GET(const std::string& path, const Json::Value& params, Success success,
                                Failure failure);

  // `reference` resolved against `base` (RFC 3986, section 5); empty when either is invalid.
  static std::string ResolveReference(const std::string& base, const std::string& reference);
  // application/x-www-form-urlencoded text of the object's members.
  static std::string FormEncode(const Json::Value& params);
  // Parses a whole JSON text strictly, depth-limited; false for anything else.
  static bool ParseJson(const std::string& text, Json::Value* out);

 private:
  HttpSessionManager(std::string base_url, Options options);
  static std::string Resolve(const std::string& base, const std::string& reference);
  std::shared_ptr<HttpTask> Start(const std::string& method, const std::string& path,
                                  const Json::Value& params, Success success, Failure failure);

  std::string base_url_;
  Options options_;
  std::mutex mutex_;
  std::map<std::string, std::string> headers_;
};

}  // namespace platform

#endif  // PLATFORM_HTTP_INCLUDE_PLATFORM_HTTP_SESSION_H_
