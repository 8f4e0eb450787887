// The host side of the session tests: message and data callbacks that record
// what a session hands up, and a conference entry record for the loopback
// peer.
#ifndef LIBMOX_TESTS_MOX_SESSION_TEST_UTIL_H_
#define LIBMOX_TESTS_MOX_SESSION_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "libmox/tests/mox_net_test_util.h"
#include "mox_client.h"
#include "tests/mox_peer/conference_peer.h"

namespace mox_test {

// A process-wide setting changed for one test and put back at its end.
template <class T>
class ScopedSetting {
 public:
  // T is deduced from the atomic alone, because type_identity_t keeps value out of deduction, so a
  // plain literal such as 3 converts to the setting's own type. exchange stores the new value and
  // returns the old one in a single step: a setting at 5 changed to 3 leaves 5 in saved_.
  ScopedSetting(std::atomic<T>& setting, std::type_identity_t<T> value)
      : setting_(setting), saved_(setting.exchange(value)) {}
  ~ScopedSetting() { setting_ = saved_; }
  // A copy would write the saved value back a second time, possibly over a later change.
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  std::atomic<T>& setting_;
  const T saved_;
};

// jq -c over a JSON text: its output without the last newline.
inline std::string Jq(const std::string& filter, const std::string& text) {
  // The filter stands between single quotes in the shell command, so it must not contain one
  // itself. The text is passed apart from the command and needs no quoting.
  const auto r = qv_testing::RunShell("jq -c '" + filter + "'", text);
  EXPECT_EQ(0, r.status) << text;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct HostMessage {
  int type = 0;
  int code = 0;
  std::string data;
  pthread_t thread{};
};

struct HostData {
  int type = 0;
  uint32_t client = 0;
  std::string data;
};

// Collects what a session reports. The session's callbacks append under mutex_ while the test
// thread reads copies, so a result stays valid when more messages arrive. The session holds a
// plain pointer to this object, which must therefore outlive it.
class Host {
 public:
  // Static to fit a plain function pointer; user carries the Host that EntryFor stored in m_pUser.
  static void Msg(MOX_CLIENT_EVENT_TYPE type, int32_t code, uint8_t* data, uint32_t length,
                  void* user) {
    auto* self = static_cast<Host*>(user);
    HostMessage m;
    m.type = type;
    m.code = code;
    m.thread = pthread_self();
    if (data != nullptr) {
      // Text messages carry a pointer and a length: the text is kept.
      if (type == MOX_CLIENT_EVENT_NOTIFY && (code == 33 || code == 35) &&
          length == sizeof(SMoxTextMessage)) {
        const auto* t = reinterpret_cast<const SMoxTextMessage*>(data);
        m.data.assign(t->m_pText, t->m_uLength);
      } else {
        m.data.assign(reinterpret_cast<const char*>(data), length);
      }
    }
    {
      // The lock ends before on_message runs, so the hook may itself call Messages, Count or
      // Clear; with the non-recursive mutex still held that would deadlock.
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->messages_.push_back(m);
    }
    if (self->on_message) self->on_message(m);
  }
  static void Data(MOX_CLIENT_DATA_TYPE type, uint8_t* data, uint32_t length, uint32_t client,
                   void* user) {
    auto* self = static_cast<Host*>(user);
    HostData d;
    d.type = type;
    d.client = client;
    if (data != nullptr) d.data.assign(reinterpret_cast<const char*>(data), length);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The cap bounds memory over a long run. It counts records of all types together, so once 4096
    // are kept later ones are dropped until Clear.
    if (self->data_.size() < 4096) self->data_.push_back(std::move(d));
  }

  std::vector<HostMessage> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<HostMessage> Of(int type, int code) const {
    std::vector<HostMessage> out;
    // Messages takes the lock and returns a copy, so the filtering runs unlocked. Taking mutex_
    // here as well would deadlock.
    for (const auto& m : Messages()) {
      if (m.type == type && m.code == code) out.push_back(m);
    }
    return out;
  }
  size_t Count(int type, int code) const { return Of(type, code).size(); }
  bool WaitFor(int type, int code, size_t n = 1, double seconds = 20) const {
    // Counts everything since the last Clear, so a message that came before this call satisfies it
    // at once. The qualified name is needed because this member hides the free function.
    return mox_test::WaitFor([&] { return Count(type, code) >= n; }, seconds);
  }
  std::vector<HostData> DataOf(int type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HostData> out;
    for (const auto& d : data_) {
      if (d.type == type) out.push_back(d);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
    data_.clear();
  }

  // Msg calls this on the session's callback thread and reads it without mutex_, so set it before
  // the session starts.
  std::function<void(const HostMessage&)> on_message;

 private:
  mutable std::mutex mutex_;
  std::vector<HostMessage> messages_;
  std::vector<HostData> data_;
};

// A conference entry toward the loopback peer.
inline SMoxClientInfo_VC EntryFor(const mox_peer::ConferencePeer& peer, Host& host, uint32_t room,
                                  uint32_t client) {
  SMoxClientInfo_VC info;
  // Fields not set below stay zero or null.
  memset(&info, 0, sizeof(info));
  snprintf(info.m_szAppId, sizeof(info.m_szAppId), "app");
  snprintf(info.m_szCustomId, sizeof(info.m_szCustomId), "user-%u", client);
  snprintf(info.m_szPassword, sizeof(info.m_szPassword), "secret-password");
  info.m_iRoomId = room;
  info.m_uClientId = client;
  info.m_iAuthType = 100;
  info.m_iCltType = 203;
  info.m_iStsPort = peer.dispatcher_port();
  snprintf(info.m_szStsAddr, sizeof(info.m_szStsAddr), "127.0.0.1");
  info.m_cAudioType = 2;
  snprintf(info.m_szPublicKey, sizeof(info.m_szPublicKey), "%s", peer.public_key_base64().c_str());
  info.m_iPublicKeyVersion = peer.key_version();
  // Only the address is kept here: host must stay alive until the session is released.
  info.m_pUser = &host;
  info.m_pMsgCb = &Host::Msg;
  info.m_pDataCb = &Host::Data;
  snprintf(info.m_szExtensionParas, sizeof(info.m_szExtensionParas), "{\"lineId\":1}");
  return info;
}

}  // namespace mox_test

#endif  // LIBMOX_TESTS_MOX_SESSION_TEST_UTIL_H_
