// Helpers of the link and handle tests: waiting on a condition, an event sink
// that records what handles post, a handle without a thread that records its
// notifications, and the test certificates made by openssl.
#ifndef LIBMOX_TESTS_MOX_NET_TEST_UTIL_H_
#define LIBMOX_TESTS_MOX_NET_TEST_UTIL_H_

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libmox/src/mox_handle_base.h"
#include "libmox/src/mox_vc_handle.h"
#include "libmox/src/sts_attribute.h"
#include "libmox/src/vc_attribute.h"
#include "qv_testing/shell.h"

// Gives link and handle tests a way to watch code that reports asynchronously. Events reach a
// recorder through a plain callback and a user pointer, notifications reach an owner object, and
// both are stored under a mutex and handed out as copies. A test starts an action, polls one of
// these readers with a deadline, then checks the stored order and values. For TLS peers, a set of
// certificates is generated on first use and shared by the whole program, and their paths can be
// given to an openssl child process whose port is read back from its output.
extern char** environ;

namespace mox_test {

// Polls `done` until it holds or `seconds` passed.
inline bool WaitFor(const std::function<bool()>& done, double seconds = 10) {
  // The steady clock keeps the deadline unaffected by changes of the system time, and the double
  // duration allows fractions such as 0.5 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the deadline, so one that already holds succeeds even with 0
  // seconds. `done` runs on the calling thread, and a slow call can overrun the limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What the handles posted, in order.
struct RecordedEvent {
  // Decides which of the fields below were filled; the others keep their defaults, so check it
  // before reading them.
  EnEvent kind = kMoxEventMessage;
  MOX_CLIENT_EVENT_TYPE type = MOX_CLIENT_EVENT_NOTIFY;
  int32_t code = 0;
  std::string data;  // message data, or the log text of kind 9
  MoxCreatUdpEvent room{kMoxEventCreateRoomSuc};
  MoxOtherJoinEvent other{kMoxEventOtherJoin};
  MoxQosType qos{kMoxEventSetQosType};
  StsAttribute sts;  // the attributes of kind 3
  uint32_t data_client = 0;
  MOX_CLIENT_DATA_TYPE data_type = MOX_CLIENT_DATA_STREAM_HEADER;
  uint32_t scene = 0;   // a reconnect request's
  uint32_t client = 0;  // the client of a conference event about one client
};

class EventRecorder {
 public:
  // `user` must be the EventRecorder registered along with this callback, because the cast is
  // unchecked.
  static void Sink(MoxEvent* event, void* user) {
    static_cast<EventRecorder*>(user)->Record(event);
  }

  // The kind alone selects the cast, so an event must really have the type that its kind implies.
  // Message, log and stream bytes are copied into the record, which then no longer depends on the
  // sender's buffer.
  void Record(MoxEvent* event) {
    RecordedEvent r;
    r.kind = event->m_eEvent;
    switch (event->m_eEvent) {
      case kMoxEventLogMsg: {
        auto* e = static_cast<MoxLogMsgEvent*>(event);
        // Taken by length, so the text needs no terminating zero.
        r.data.assign(e->m_pText, e->m_uLength);
        break;
      }
      case kMoxEventSendDataToUser: {
        auto* e = static_cast<MoxStreamDataEvent*>(event);
        r.data.assign(static_cast<const char*>(e->m_pData), e->m_uLength);
        r.data_client = e->m_uClientId;
        r.data_type = e->m_eDataType;
        break;
      }
      case kMoxEventCreateRoomSuc:
      case kMoxEventJoinRoomSuc:
      case kMoxEventCreateRoomDetect:
      case kMoxEventCreateStreamChannel:
        r.room = *static_cast<MoxCreatUdpEvent*>(event);
        break;
      case kMoxEventReconnect:
        r.scene = static_cast<MoxReconEvent*>(event)->m_uScene;
        break;
      case kMoxEventOtherStreamMode:
        r.client = static_cast<MoxOtherStreamModeEvent*>(event)->m_uClientId;
        break;
      case kMoxEventOtherJoin:
      case kMoxEventOtherExit:
        r.other = *static_cast<MoxOtherJoinEvent*>(event);
        break;
      case kMoxEventSetQosType:
      case kMoxEventTransferTypeDetect:
        r.qos = *static_cast<MoxQosType*>(event);
        break;
      // A kind without a case of its own is read as a MoxMessageEvent; a new kind with another
      // layout needs a case above.
      default: {
        auto* e = static_cast<MoxMessageEvent*>(event);
        r.type = e->m_eType;
        r.code = e->m_iCode;
        if (event->m_eEvent == kMoxEventConnectSts) {
          // With a missing payload or one of another size, `sts` keeps its default value.
          if (e->m_pData != nullptr && e->m_uLength == sizeof(StsAttribute)) {
            r.sts = *static_cast<const StsAttribute*>(e->m_pData);
          }
        } else if (e->m_pData == nullptr) {
        } else if (event->m_eEvent == kMoxEventAudioAvailable ||
                   event->m_eEvent == kMoxEventStreamMode ||
                   event->m_eEvent == kMoxEventStreamHead) {
          // The empty branch above has already taken the null payloads, so the casts from here on
          // have data to read.
          r.client = static_cast<const VcClientInfo*>(e->m_pData)->m_uClientId;
        } else if (event->m_eEvent == kMoxEventNetQuality) {
          r.client = static_cast<const MoxNetQualityInfo*>(e->m_pData)->m_uClientId;
        } else if (event->m_eEvent == kMoxEventMessage || event->m_eEvent == kMoxEventConnectVtm) {
          r.data.assign(static_cast<const char*>(e->m_pData), e->m_uLength);
        }
        break;
      }
    }
    // Taken only now, so that copying the payload does not hold up readers or other posting
    // threads.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(r));
  }

  // Drops the log lines too, so LogCount also starts again from zero.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Everything but log lines.
  std::vector<RecordedEvent> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, which lets the caller iterate without the lock while further events arrive.
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (e.kind != kMoxEventLogMsg) out.push_back(e);
    }
    return out;
  }
  // Counts over Events(), so it returns 0 for kMoxEventLogMsg; use LogCount for those. It must not
  // lock `mutex_` itself, since Events() does and a std::mutex cannot be locked twice by one
  // thread.
  size_t Count(EnEvent kind) const {
    size_t n = 0;
    for (const auto& e : Events()) n += e.kind == kind ? 1 : 0;
    return n;
  }
  // Messages for the caller (kind 0) as (type, code).
  std::vector<std::pair<int, int>> Messages() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : Events()) {
      if (e.kind == kMoxEventMessage) out.emplace_back(e.type, e.code);
    }
    return out;
  }
  // Counts log events that contain the text, not occurrences: a line with it twice adds one.
  size_t LogCount(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) {
      n += e.kind == kMoxEventLogMsg && e.data.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// A handle that never starts a thread: links report to it, the test reads.
class RecordingOwner : public CMoxHandleBase {
 public:
  // Without a recorder both the callback and its user pointer are null. The recorder is passed as
  // a raw pointer and must outlive whatever posts through this owner.
  explicit RecordingOwner(EventRecorder* recorder = nullptr)
      : CMoxHandleBase(recorder ? &EventRecorder::Sink : nullptr, recorder) {}
  void Init() override {}
  void Fini() override {}
  // Only stores the notification, so a test sees exactly what was sent and in which order.
  void EventNotify(EnNotifyType type, int32_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.emplace_back(type, code);
  }
  std::vector<std::pair<int, int>> Notes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, int>> notes_;
};

// Test certificates (P-256), made once per test program by openssl: a CA, a
// server certificate from it for 127.0.0.1 and localhost (named in the
// subject alternative names only), one from it for another name, and a
// self-signed one for 127.0.0.1.
struct TestCertificates {
  // File paths, not the PEM text itself.
  std::string ca, server_cert, server_key, other_cert, other_key, self_cert, self_key;
  // Check this first: the paths are filled in even when openssl failed.
  bool ok = false;
};

inline const TestCertificates& Certificates() {
  // Never deleted, so the path stays valid until the program ends. It must be set before `certs`,
  // whose initializer reads it.
  static qv_testing::ScratchDir* dir = new qv_testing::ScratchDir();
  static const TestCertificates certs = [] {
    TestCertificates c;
    const std::string d = dir->path();
    // -nodes leaves the keys unencrypted, so a server can load them without a passphrase.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // set -e stops at the first failing command, so the final echo is reached only if every step
    // worked. The CA comes first because both signing steps need its key and certificate.
    const std::string script =
        "set -e; cd '" + d + "';" + "openssl req -x509 " + key +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=qv test CA';" + "openssl req " + key +
        " -keyout srv.key -out srv.csr -subj '/CN=qv talk server';" +
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > srv.ext;" +
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
        "-days 2 -extfile srv.ext;" +
        "openssl req " + key + " -keyout other.key -out other.csr -subj '/CN=other.example';" +
        "printf 'subjectAltName=DNS:other.example\\n' > other.ext;" +
        "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem "
        "-days 2 -extfile other.ext;" +
        "openssl req -x509 " + key +
        " -keyout self.key -out self.pem -days 2 -subj '/CN=127.0.0.1' "
        "-addext 'subjectAltName=IP:127.0.0.1';" +
        "echo done";
    // The parentheses make the redirection cover every command in the script.
    const auto r = qv_testing::RunShell("(" + script + ") 2>/dev/null");
    c.ok = r.status == 0 && r.out.find("done") != std::string::npos;
    c.ca = d + "/ca.pem";
    c.server_cert = d + "/srv.pem";
    c.server_key = d + "/srv.key";
    c.other_cert = d + "/other.pem";
    c.other_key = d + "/other.key";
    c.self_cert = d + "/self.pem";
    c.self_key = d + "/self.key";
    return c;
  }();
  return certs;
}

// `openssl s_server` on 127.0.0.1, an ephemeral port, for one connection.
class SServer {
 public:
  SServer(const std::string& cert, const std::string& key, const std::string& extra = "") {
    out_ = dir_.File("s_server.out");
    // exec lets openssl take the place of the shell, so `pid_` is the server itself and SIGTERM
    // reaches it. `extra` is left unquoted and may hold several options.
    const std::string command = "exec openssl s_server -accept 127.0.0.1:0 -naccept 1 -cert '" +
                                cert + "' -key '" + key + "' " + extra + " > '" + out_ + "' 2>&1";
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    if (posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      // Keeps the destructor from signalling or waiting for a process that was never started.
      pid_ = -1;
      return;
    }
    // The result is not passed on: if no port shows up in time, port() stays 0.
    WaitFor([this] {
      const std::string text = qv_testing::ReadFile(out_);
      const size_t at = text.find("ACCEPT 127.0.0.1:");
      if (at == std::string::npos) return false;
      port_ = static_cast<uint16_t>(atoi(text.c_str() + at + 17));
      return port_ != 0;
    });
  }
  ~SServer() {
    // The check matters because kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, and ends before `dir_` is destroyed, so the server no longer writes
      // there.
      waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }
  std::string Output() const { return qv_testing::ReadFile(out_); }

 private:
  qv_testing::ScratchDir dir_;
  std::string out_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace mox_test

#endif  // LIBMOX_TESTS_MOX_NET_TEST_UTIL_H_
