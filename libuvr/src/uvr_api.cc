// The uvr_* C API: handles are session addresses, checked against the set of
// live sessions before use. Destroyed sessions are deleted on the transport
// thread 100 ms after their stop, never on the caller's thread, so a session
// may be destroyed from inside its own callbacks.
#include <set>

#include "libuvr/src/uvr_config.h"
#include "libuvr/src/uvr_log.h"
#include "libuvr/src/uvr_session.h"
#include "libuvr/src/uvr_thread.h"
#include "libuvr/src/uvr_timer.h"
#include "qvutils/mutex.h"
#include "uvr.h"

namespace uvr {
namespace {

constexpr uint32_t kDeleteDelayMs = 100;

qvutils::mutex& live_mutex() {
  static qvutils::mutex m;
  return m;
}
std::set<UvrSession*>& live() {
  static std::set<UvrSession*> s;
  return s;
}

void uvr_set_insert(UvrSession* s) {
  qvutils::guard<qvutils::mutex> hold(live_mutex());
  live().insert(s);
}

bool uvr_set_remove(UvrSession* s) {
  qvutils::guard<qvutils::mutex> hold(live_mutex());
  return live().erase(s) != 0;
}

// Looks the handle up and marks a call in progress, so that a destroy on
// another thread cannot free the session under the call.
UvrSession* uvr_set_enter(void* handle) {
  qvutils::guard<qvutils::mutex> hold(live_mutex());
  auto it = live().find(static_cast<UvrSession*>(handle));
  if (it == live().end()) return nullptr;
  (*it)->enter();
  return *it;
}

void schedule_delete(UvrSession* s);

void uvr_destroy_later(UvrSession* s) {
  // A call that looked the session up before its destroy is still inside.
  if (s->busy()) {
    UVR_LOG(UvrLog::kVerbose, "uvr %p busy, delete later", s);
    schedule_delete(s);
    return;
  }
  delete s;
}

void schedule_delete(UvrSession* s) {
  UvrTimerManager::instance()->run_after(kDeleteDelayMs, qvutils::Function(&uvr_destroy_later, s));
}

}  // namespace
}  // namespace uvr

using uvr::UvrLog;
using uvr::UvrSession;

extern "C" {

void uvr_version(const char** version) {
  if (version != nullptr) *version = "1.2.0.20231110_46366";
}

void uvr_set_log_callback(int level, uvr_log_callback sink) {
  UvrLog* log = UvrLog::instance();
  log->set_log_level(level);
  log->set_log_callback(sink);
}

void uvr_init(void) { uvr::UvrThread::instance()->start(); }

void uvr_fini(void) { uvr::UvrThread::instance()->stop_and_join(); }

void uvr_config_active_timeout(int ms) {
  uvr::UvrConfig::instance()->active_timeout_ms.store(static_cast<unsigned>(ms));
}

void uvr_config_send_window_size(int n) {
  uvr::UvrConfig::instance()->send_window_size.store(static_cast<unsigned>(n));
}

void uvr_config_recv_window_size(int n) {
  uvr::UvrConfig::instance()->recv_window_size.store(static_cast<unsigned>(n));
}

uvr_handle uvr_create(void) {
  UvrSession* s = new UvrSession();
  s->start();
  uvr::uvr_set_insert(s);
  return s;
}

void uvr_destroy(uvr_handle handle) {
  UvrSession* s = static_cast<UvrSession*>(handle);
  if (!uvr::uvr_set_remove(s)) return;
  s->stop();
  uvr::schedule_delete(s);
}

int uvr_wait_destroy(uvr_handle handle, int ms) {
  // The session stays live while it waits: acknowledgements fed in meanwhile
  // are what empties its send window.
  UvrSession* s = uvr::uvr_set_enter(handle);
  if (s == nullptr) return 0;
  s->stop(static_cast<uint32_t>(ms < 0 ? 0 : ms));
  const bool removed = uvr::uvr_set_remove(s);
  s->leave();
  if (removed) uvr::schedule_delete(s);
  return 0;
}

void uvr_set_output_callback(uvr_handle handle, uvr_data_callback fn, void* user) {
  static_cast<UvrSession*>(handle)->set_output_callback(fn, user);
}

void uvr_set_recv_reliable_callback(uvr_handle handle, uvr_data_callback fn, void* user) {
  static_cast<UvrSession*>(handle)->set_recv_reliable_callback(fn, user);
}

void uvr_set_error_callback(uvr_handle handle, uvr_error_callback fn, void* user) {
  static_cast<UvrSession*>(handle)->set_error_callback(fn, user);
}

void uvr_input(uvr_handle handle, const char* data, int length) {
  UvrSession* s = uvr::uvr_set_enter(handle);
  if (s == nullptr) {
    UVR_LOG(UvrLog::kWarn, "uvr_input fail,bad uvr %p", handle);
    return;
  }
  UVR_LOG(UvrLog::kVerbose, "uvr %p input len %d", handle, length);
  if (data != nullptr && length > 0) {
    s->input(uvr::DataView(data, static_cast<size_t>(length)));
  } else {
    s->input(uvr::DataView());
  }
  s->leave();
}

void uvr_send_reliable(uvr_handle handle, const char* data, int length) {
  UvrSession* s = uvr::uvr_set_enter(handle);
  if (s == nullptr) {
    UVR_LOG(UvrLog::kWarn, "uvr_send_reliable fail,bad uvr %p", handle);
    return;
  }
  UVR_LOG(UvrLog::kVerbose, "uvr %p send reliable len %d", handle, length);
  const size_t n = data != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
  s->send_reliable(uvr::DataView(data, n), 3);
  s->leave();
}

}  // extern "C"
