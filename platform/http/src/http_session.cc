#include "platform/http_session.h"

#include <curl/curl.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dispatch_queue.h"

namespace platform {

namespace {

std::mutex g_ca_mutex;
std::string g_default_ca;

// One transfer: what the request needs and what its answer brought.
struct Transfer {
  std::shared_ptr<HttpTask> task;
  std::string body;  // the POST body
  std::vector<std::string> headers;
  std::string ca_file;
  int64_t timeout_ms = 0;
  bool decode_json = true;
  std::shared_ptr<DispatchQueue> queue;
  HttpSessionManager::Success success;
  HttpSessionManager::Failure failure;
  // Set by the engine.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string answer;
  bool too_large = false;
  char error_text[CURL_ERROR_SIZE] = {0};
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->answer.size() + n > kHttpMaxAnswer) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->answer.append(data, n);
  return n;
}

int MapCurlCode(CURLcode c, const Transfer& t) {
  if (t.too_large) return kHttpErrorAnswerTooLarge;
  switch (c) {
    case CURLE_COULDNT_CONNECT:
      return kHttpErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return kHttpErrorTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kHttpErrorCannotFindHost;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return kHttpErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return kHttpErrorSecureConnectionFailed;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return kHttpErrorBadURL;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return kHttpErrorConnectionLost;
    default:
      return kHttpErrorUnknown;
  }
}

// One thread runs every transfer of the process through one multi handle, so connections to
// the same host are kept and reused across sessions.
class Engine {
 public:
  static Engine& Shared() {
    static Engine* engine = new Engine();  // lives as long as the process
    return *engine;
  }

  void Add(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      pending_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 16L);
    std::thread([this] { Loop(); }).detach();
  }

  void Begin(std::unique_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, t->task->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->timeout_ms));
    // The peer's certificate and name are always checked.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!t->ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, t->ca_file.c_str());
    for (const auto& h : t->headers) t->header_list = curl_slist_append(t->header_list, h.c_str());
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    if (t->task->method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_multi_add_handle(multi_, e);
    t.release();  // owned through CURLOPT_PRIVATE until Finish
  }

  void Finish(CURL* e, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
    std::unique_ptr<Transfer> t(raw);
    curl_multi_remove_handle(multi_, e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(e);
    curl_slist_free_all(t->header_list);
    t->task->status = static_cast<int>(status);

    HttpError error;
    bool failed = false;
    Json::Value answer;
    if (code != CURLE_OK) {
      failed = true;
      error.domain = kHttpErrorDomain;
      error.code = MapCurlCode(code, *t);
      error.user_info["description"] =
          t->error_text[0] != 0 ? t->error_text : curl_easy_strerror(code);
    } else if (status < 200 || status > 299) {
      failed = true;
      error.domain = kHttpErrorDomain;
      error.code = kHttpErrorBadServerResponse;
      error.user_info["description"] = "Request failed: status " + std::to_string(status);
      error.user_info["status"] = std::to_string(status);
    } else if (t->decode_json) {
      // An empty answer is no object at all.
      if (!t->answer.empty() && !HttpSessionManager::ParseJson(t->answer, &answer)) {
        failed = true;
        error.domain = kHttpJsonErrorDomain;
        error.code = kHttpErrorNotJson;
        error.user_info["description"] = "The answer is not valid JSON.";
      }
    } else {
      answer = Json::Value(t->answer);
    }
    if (failed) error.user_info["url"] = t->task->url;

    auto queue = t->queue ? t->queue : std::shared_ptr<DispatchQueue>(MainQueue::Shared());
    std::shared_ptr<Transfer> done(std::move(t));
    queue->Async([done, failed, error = std::move(error), answer = std::move(answer)] {
      if (failed) {
        if (done->failure) done->failure(*done->task, error);
      } else if (done->success) {
        done->success(*done->task, answer);
      }
    });
  }

  void Loop() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> starting;
      {
        std::lock_guard<std::mutex> g(mutex_);
        starting.swap(pending_);
      }
      for (auto& t : starting) Begin(std::move(t));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left))
        if (m->msg == CURLMSG_DONE) Finish(m->easy_handle, m->data.result);
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (!pending_.empty()) continue;
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> pending_;
  CURLM* multi_ = nullptr;
};

std::atomic<uint64_t> g_next_task{1};

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string Escape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ValueText(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isBool()) return v.asBool() ? "1" : "0";
  if (v.isInt64()) return std::to_string(v.asInt64());
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  if (v.isDouble()) {
    const double d = v.asDouble();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
      return std::to_string(static_cast<int64_t>(d));
    char buf[40];
    snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
  }
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

}  // namespace

std::shared_ptr<HttpSessionManager> HttpSessionManager::Create(const std::string& base_url,
                                                               Options options) {
  std::string base = base_url;
  // A base with a path but no trailing "/" would lose its last segment to every reference.
  const size_t scheme = base.find("://");
  if (scheme != std::string::npos) {
    const size_t path = base.find('/', scheme + 3);
    if (path != std::string::npos && path + 1 < base.size() && base.back() != '/') base += '/';
  }
  return std::shared_ptr<HttpSessionManager>(new HttpSessionManager(base, std::move(options)));
}

HttpSessionManager::HttpSessionManager(std::string base_url, Options options)
    : base_url_(std::move(base_url)), options_(std::move(options)) {}

void HttpSessionManager::SetDefaultCaFile(const std::string& path) {
  std::lock_guard<std::mutex> g(g_ca_mutex);
  g_default_ca = path;
}

namespace {
bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 &&
          std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}
}  // namespace

bool HttpSessionManager::SetHeader(const std::string& name, const std::string& value) {
  // A header cannot carry a line break into the request, nor a name end early or not at all.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  std::lock_guard<std::mutex> g(mutex_);
  headers_[name] = value;
  return true;
}

void HttpSessionManager::RemoveHeader(const std::string& name) {
  std::lock_guard<std::mutex> g(mutex_);
  headers_.erase(name);
}

std::string HttpSessionManager::ResolveReference(const std::string& base,
                                                 const std::string& reference) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
}

std::string HttpSessionManager::FormEncode(const Json::Value& params) {
  std::string out;
  if (!params.isObject()) return out;
  for (const auto& name : params.getMemberNames()) {
    const Json::Value& v = params[name];
    if (v.isNull()) continue;
    if (!out.empty()) out += '&';
    out += Escape(name) + "=" + Escape(ValueText(v));
  }
  return out;
}

bool HttpSessionManager::ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder b;
  Json::CharReaderBuilder::strictMode(&b.settings_);
  b["strictRoot"] = false;  // a bare value is JSON too; the callers judge its type
  b["stackLimit"] = 256;
  b["failIfExtra"] = true;
  b["rejectDupKeys"] = false;
  b["allowSpecialFloats"] = false;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errors;
  Json::Value v;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) return false;
  } catch (const std::exception&) {
    return false;  // nesting beyond the limit
  }
  *out = std::move(v);
  return true;
}

std::shared_ptr<HttpTask> HttpSessionManager::POST(const std::string& path,
                                                   const Json::Value& params, Success success,
                                                   Failure failure) {
  return Start("POST", path, params, std::move(success), std::move(failure));
}

std::shared_ptr<HttpTask> HttpSessionManager::GET(const std::string& path,
                                                  const Json::Value& params, Success success,
                                                  Failure failure) {
  return Start("GET", path, params, std::move(success), std::move(failure));
}

std::shared_ptr<HttpTask> HttpSessionManager::Start(const std::string& method,
                                                    const std::string& path,
                                                    const Json::Value& params, Success success,
                                                    Failure failure) {
  std::string url = ResolveReference(base_url_, path);
  if (url.empty()) return nullptr;
  auto t = std::make_unique<Transfer>();
  const std::string form = FormEncode(params);
  if (method == "GET") {
    if (!form.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + form;
  } else {
    t->body = form;
    t->headers.push_back("Content-Type: application/x-www-form-urlencoded");
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& [name, value] : headers_) t->headers.push_back(name + ": " + value);
  }
  t->task = std::make_shared<HttpTask>();
  t->task->identifier = g_next_task++;
  t->task->method = method;
  t->task->url = url;
  t->ca_file = options_.ca_file;
  if (t->ca_file.empty()) {
    std::lock_guard<std::mutex> g(g_ca_mutex);
    t->ca_file = g_default_ca;
  }
  t->timeout_ms = options_.timeout_ms;
  t->decode_json = options_.decode_json;
  t->queue = options_.completion_queue;
  t->success = std::move(success);
  t->failure = std::move(failure);
  auto task = t->task;
  Engine::Shared().Add(std::move(t));
  return task;
}

}  // namespace platform
