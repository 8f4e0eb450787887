#include "platform/http_session.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
  CURLcode result = CURLE_OK;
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

// Decodes a finished transfer's answer and calls its handler; runs on its completion queue.
void Complete(Transfer& t) {
  const int status = t.task->status;
  HttpError error;
  bool failed = false;
  Json::Value answer;
  if (t.result != CURLE_OK) {
    failed = true;
    error.domain = kHttpErrorDomain;
    error.code = MapCurlCode(t.result, t);
    error.user_info["description"] =
        t.error_text[0] != 0 ? t.error_text : curl_easy_strerror(t.result);
  } else if (status < 200 || status > 299) {
    failed = true;
    error.domain = kHttpErrorDomain;
    error.code = kHttpErrorBadServerResponse;
    error.user_info["description"] = "Request failed: status " + std::to_string(status);
    error.user_info["status"] = std::to_string(status);
  } else if (t.decode_json) {
    // An empty answer is no object at all.
    if (!t.answer.empty() && !HttpSessionManager::ParseJson(t.answer, &answer)) {
      failed = true;
      error.domain = kHttpJsonErrorDomain;
      error.code = kHttpErrorNotJson;
      error.user_info["description"] = "The answer is not valid JSON.";
    }
  } else {
    answer = Json::Value(t.answer);
  }
  if (failed) {
    error.user_info["url"] = t.task->url;
    if (t.failure) t.failure(*t.task, error);
  } else if (t.success) {
    t.success(*t.task, answer);
  }
}

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Every transfer of the process goes through one multi handle, so connections to the same host
// are kept and reused across sessions. No thread is handed a request: the caller's thread
// starts its transfer (on a kept connection, that sends it), and one thread at a time (the
// leader) waits on the sockets and libcurl's timeout and finishes transfers. The leader runs
// the completions itself (on an idle pooled completion queue, right there), which saves the
// hops that cost most of a request's time on a loaded host. A watcher thread takes the lead
// from a leader stuck in a completion, so one that blocks, even on another request, stalls
// the others for a moment only.
class Engine {
 public:
  static Engine& Shared() {
    static Engine* engine = new Engine();  // lives as long as the process
    return *engine;
  }

  void Add(std::unique_ptr<Transfer> t) {
    if (!ready_) {
      // No way to wait on sockets: the request fails as a transfer would.
      t->result = CURLE_FAILED_INIT;
      Deliver(std::move(t), false);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    Begin(std::move(t));
    Pump();
    last_add_ = MonotonicNs();
    // A leader asleep on the sockets hands out what is already finished; one running
    // completions comes back to it.
    if (!done_.empty() && sleeping_) WakeLeader();
    if (watcher_parked_) {
      watch_cv_.notify_one();
    } else if (!watcher_ && !watcher_summoned_) {
      Summon(&watcher_summoned_);
    }
  }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ready_ = multi_ != nullptr && epoll_ >= 0 && wake_ >= 0;
    if (ready_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wake_;
      ready_ = epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) == 0;
    }
    if (multi_ != nullptr) {
      curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 16L);
      // Kept connections are not closed as the number of transfers in the handle varies.
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
      curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
      curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    if (ready_) std::thread([this] { Loop(); }).detach();
  }

  // `here`: the calling thread has nothing else to do; never so inside a caller's request,
  // which may hold locks its completion takes.
  static void Deliver(std::unique_ptr<Transfer> t, bool here) {
    auto queue = t->queue ? t->queue : std::shared_ptr<DispatchQueue>(MainQueue::Shared());
    std::shared_ptr<Transfer> done(std::move(t));
    auto work = [done] { Complete(*done); };
    if (here) {
      queue->AsyncOrRunHere(std::move(work));
    } else {
      queue->Async(std::move(work));
    }
  }

  void WakeLeader() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  // Called by libcurl, with mutex_ held, for the sockets it wants watched.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void* socketp) {
    auto* self = static_cast<Engine*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->epoll_, EPOLL_CTL_DEL, s, nullptr);
      curl_multi_assign(self->multi_, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    int op = socketp != nullptr ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(self->epoll_, op, s, &ev) != 0) {
      op = op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
      if (epoll_ctl(self->epoll_, op, s, &ev) != 0) return -1;
    }
    curl_multi_assign(self->multi_, s, self);  // marks the socket as watched
    return 0;
  }

  // Called by libcurl, with mutex_ held: when its timeout is next due. Kept as a deadline the
  // leader waits to, rather than a timer of the kernel's, since libcurl moves it several times
  // a transfer.
  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Engine*>(user);
    if (timeout_ms < 0) {
      self->deadline_ = -1;
    } else if (timeout_ms == 0) {
      // Due at once: Pump, which follows every call into libcurl, runs it.
      self->deadline_ = -1;
      self->due_now_ = true;
    } else {
      const int64_t now = MonotonicNs();
      self->deadline_ = now + timeout_ms * 1000000LL;
      // A leader asleep until later must come back for it: now if it is near, else the
      // watcher wakes it in time (libcurl sets a far time-out on every transfer it starts,
      // and waking the leader for each would cost a thread switch a request).
      if (self->sleeping_ && self->deadline_ < self->sleep_until_) {
        if (timeout_ms <= kNear) {
          self->WakeLeader();
        } else if (self->watcher_idle_) {
          self->watch_cv_.notify_one();  // its wake-up time moved
        }
      }
    }
    return 0;
  }

  void Begin(std::unique_ptr<Transfer> t) {
    CURL* e = nullptr;
    if (!spare_.empty()) {
      e = spare_.back();
      spare_.pop_back();
    } else {
      e = curl_easy_init();
      if (e != nullptr) {
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
        // The peer's certificate and name are always checked.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
      }
    }
    if (e == nullptr) {
      t->result = CURLE_OUT_OF_MEMORY;
      done_.push_back(std::move(t));
      return;
    }
    // A kept handle carries the options above; each transfer sets all the others.
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, t->task->url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->timeout_ms));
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
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      Recycle(t.get());
      t->result = CURLE_FAILED_INIT;
      done_.push_back(std::move(t));
      return;
    }
    ++active_;
    t.release();  // owned through CURLOPT_PRIVATE until Pump finishes it
  }

  // The easy handle is kept for a later transfer, unless it was given a CA file of its own:
  // that would stay with it.
  void Recycle(Transfer* t) {
    curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(t->easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, nullptr);
    if (t->ca_file.empty() && spare_.size() < kMaxSpare) {
      spare_.push_back(t->easy);
    } else {
      curl_easy_cleanup(t->easy);
    }
    t->easy = nullptr;
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
  }

  // Runs the timeouts libcurl wants run at once and moves finished transfers to done_.
  void Pump() {
    for (int rounds = 0;; ++rounds) {
      while (due_now_ && rounds < kMaxRounds) {
        due_now_ = false;
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        ++rounds;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* e = m->easy_handle;
        const CURLcode code = m->data.result;  // m is void after the removal
        Transfer* raw = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
        std::unique_ptr<Transfer> t(raw);
        curl_multi_remove_handle(multi_, e);
        --active_;
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        t->task->status = static_cast<int>(status);
        t->result = code;
        Recycle(t.get());
        done_.push_back(std::move(t));
      }
      if (!due_now_) return;
      if (rounds >= kMaxRounds) {
        // libcurl keeps asking at once: the leader comes back to it after a pause.
        due_now_ = false;
        deadline_ = MonotonicNs() + 1000000;
        if (sleeping_) WakeLeader();
        return;
      }
    }
  }

  // A spare thread, or a new one, takes a free role; `flag` stays set until one has.
  void Summon(bool* flag) {
    *flag = true;
    if (spares_ > 0) {
      spare_cv_.notify_one();
    } else {
      std::thread([this] { Loop(); }).detach();
    }
  }

  // One wait on the sockets and the timeout, and what they brought.
  void Poll(std::unique_lock<std::mutex>& lock) {
    epoll_event ev[32];
    const int64_t until = deadline_;
    int timeout_ms = -1;
    if (until >= 0) {
      const int64_t left = until - MonotonicNs();
      timeout_ms =
          left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT32_MAX));
    }
    sleeping_ = true;
    sleep_until_ = until >= 0 ? until : INT64_MAX;
    lock.unlock();
    const int n = epoll_wait(epoll_, ev, 32, timeout_ms);
    lock.lock();
    sleeping_ = false;
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const int fd = ev[i].data.fd;
      if (fd == wake_) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = read(wake_, &count, sizeof count);
        continue;
      }
      const uint32_t e = ev[i].events;
      const int mask = ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                       ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                       ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi_, fd, mask, &running);
    }
    if (deadline_ >= 0 && MonotonicNs() >= deadline_) {
      deadline_ = -1;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    Pump();
  }

  // Each thread takes a free role: the leader, the watcher, or a spare that leaves when long
  // unused.
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (leader_ == 0) {
        Lead(lock, ++tickets_);
      } else if (!watcher_) {
        watcher_summoned_ = false;
        Watch(lock);
      } else {
        ++spares_;
        const bool woke =
            spare_cv_.wait_for(lock, kIdleLife, [&] { return !watcher_ || leader_ == 0; });
        --spares_;
        if (!woke) return;
      }
    }
  }

  // Waits on the sockets and runs the completions, as long as no watcher has taken over.
  void Lead(std::unique_lock<std::mutex>& lock, uint64_t ticket) {
    leader_ = ticket;
    while (leader_ == ticket) {
      if (done_.empty()) {
        Poll(lock);
        continue;
      }
      std::deque<std::unique_ptr<Transfer>> batch;
      batch.swap(done_);
      busy_since_ = MonotonicNs();
      ++batches_;
      if (watcher_idle_) watch_cv_.notify_one();
      lock.unlock();
      for (auto& t : batch) Deliver(std::move(t), true);
      batch.clear();
      lock.lock();
      if (leader_ == ticket) busy_since_ = 0;
    }
  }

  // While the leader runs a completion, nobody waits on the sockets. A completion may block,
  // even on another request's answer: once one has run for kTakeOver with transfers waiting,
  // the watcher leads in its place. While completions keep coming the watcher looks every
  // kTakeOver; while the leader sleeps on the sockets it waits for the next completion (the
  // leader rings) or for a time-out coming near, so a long transfer costs no wake-ups; after a
  // quiet second it sleeps until the next request.
  void Watch(std::unique_lock<std::mutex>& lock) {
    watcher_ = true;
    uint64_t seen_batches = batches_;
    for (;;) {
      const int64_t now = MonotonicNs();
      if (busy_since_ != 0 && now - busy_since_ >= kTakeOver.count() &&
          (active_ > 0 || !done_.empty())) {
        break;
      }
      const bool near_deadline = sleeping_ && deadline_ >= 0 && deadline_ < sleep_until_;
      if (near_deadline && deadline_ - now <= kNear * 1000000LL) WakeLeader();
      if (active_ == 0 && done_.empty() && now - last_add_ > kQuiet.count()) {
        watcher_parked_ = true;
        watch_cv_.wait(lock);
        watcher_parked_ = false;
      } else if (busy_since_ != 0) {
        const int64_t left = busy_since_ + kTakeOver.count() - now;
        watch_cv_.wait_for(lock, left > 0 ? std::chrono::nanoseconds(left) : kTakeOver);
      } else if (batches_ != seen_batches) {
        seen_batches = batches_;
        watch_cv_.wait_for(lock, kTakeOver);
      } else {
        // The leader sleeps on the sockets, or is about to: nothing to watch until it runs
        // completions again, or libcurl's time-out comes near while it sleeps past it.
        watcher_idle_ = true;
        // (A leader just woken for a near time-out gets kTakeOver to leave its sleep.)
        const int64_t wait = near_deadline ? std::max<int64_t>(deadline_ - kNear * 1000000LL - now,
                                                               kTakeOver.count())
                                           : kQuiet.count();
        watch_cv_.wait_for(lock, std::chrono::nanoseconds(wait));
        watcher_idle_ = false;
      }
    }
    watcher_ = false;
    busy_since_ = 0;
    // The leader, stuck in a completion, finds on its return that it leads no more.
    leader_ = 0;
    Summon(&watcher_summoned_);
    Lead(lock, ++tickets_);
  }

  static constexpr size_t kMaxSpare = 64;
  static constexpr int kMaxRounds = 64;
  static constexpr std::chrono::seconds kIdleLife{10};
  static constexpr std::chrono::nanoseconds kTakeOver{std::chrono::milliseconds(10)};
  static constexpr long kNear = 25;  // ms: more than two of the watcher's looks
  static constexpr std::chrono::nanoseconds kQuiet{std::chrono::seconds(1)};

  std::mutex mutex_;
  std::condition_variable spare_cv_;
  std::condition_variable watch_cv_;
  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;
  bool ready_ = false;
  bool due_now_ = false;
  int64_t deadline_ = -1;  // libcurl's next timeout, monotonic ns; -1: none
  bool sleeping_ = false;  // the leader is in epoll_wait, until sleep_until_
  int64_t sleep_until_ = 0;
  uint64_t tickets_ = 0;
  uint64_t leader_ = 0;     // the leader's ticket; 0: none
  int64_t busy_since_ = 0;  // when the leader began running completions; 0: it is not
  bool watcher_ = false;
  bool watcher_parked_ = false;
  bool watcher_summoned_ = false;
  bool watcher_idle_ = false;  // waiting for the leader's next completions
  uint64_t batches_ = 0;       // completion runs the leader has begun
  int64_t last_add_ = 0;
  int spares_ = 0;
  size_t active_ = 0;  // transfers in the multi handle
  std::deque<std::unique_ptr<Transfer>> done_;
  std::vector<CURL*> spare_;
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
  // Requests go to a few paths on one base: the last answers are kept, per thread.
  struct Resolved {
    std::string base, reference, url;
  };
  thread_local std::deque<Resolved> recent;
  for (const auto& r : recent) {
    if (r.reference == reference && r.base == base) return r.url;
  }
  std::string out = Resolve(base, reference);
  if (recent.size() == 8) recent.pop_back();
  recent.push_front({base, reference, out});
  return out;
}

std::string HttpSessionManager::Resolve(const std::string& base, const std::string& reference) {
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
  // Made once per thread: building the reader's settings costs more than parsing an answer.
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    b["strictRoot"] = false;  // a bare value is JSON too; the callers judge its type
    b["stackLimit"] = 256;
    b["failIfExtra"] = true;
    b["rejectDupKeys"] = false;
    b["allowSpecialFloats"] = false;
    return std::unique_ptr<Json::CharReader>(b.newCharReader());
  }();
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
