// A recording delegate of the conference client for the bridge's tests.
#ifndef QV_SDK_BRIDGE_TESTS_CONFERENCE_TEST_UTIL_H_
#define QV_SDK_BRIDGE_TESTS_CONFERENCE_TEST_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "bridge/qv_conference_client.h"

namespace conference_test {

// One recorded event. What a, b and c hold depends on what: for "size" they are width, height and
// client, for "display" a is the client and b the length.
struct Seen {
  Seen() = default;
  // The parameter c is the event code, while the member c is filled from z. So {"size", 1003, {},
  // 640, 480, 5} gives code 1003, a 640, b 480 and c 5.
  Seen(std::string w, int32_t c, QVContent ct = {}, int32_t x = 0, int32_t y = 0, int32_t z = 0)
      : what(std::move(w)), code(c), content(std::move(ct)), a(x), b(y), c(z) {}
  std::string what;  // "error", "message", "size", "custom", "localVideo", ...
  int32_t code = 0;
  QVContent content;
  int32_t a = 0, b = 0, c = 0;
  // Shares ownership of the statistics or custom message, so a test can read it after the callback
  // has returned. Null for the other kinds.
  std::shared_ptr<const QVObject> object;
};

class Recorder : public QVConferenceClientDelegate {
 public:
  // Operations that respondsTo denies. Fill it before events can arrive, because respondsTo reads
  // it without taking mu_.
  std::set<Op> missing;
  bool respondsTo(Op op) const override { return missing.count(op) == 0; }
  void moxClientDidReceivedError(QVConferenceClient*, int32_t code) override {
    Add({"error", code});
  }
  void moxClientDidReceivedMessage(QVConferenceClient*, int32_t code,
                                   const QVContent& content) override {
    Seen s{"message", code};
    s.content = content;
    Add(s);
  }
  void moxClientDidDisplayWidth(QVConferenceClient*, int32_t w, int32_t h,
                                int32_t client) override {
    Add({"size", 1003, {}, w, h, client});
  }
  void moxClientDidReceivedCustomMsg(
      QVConferenceClient*, std::shared_ptr<const QVRTCParticipantCustomMsg> msg) override {
    Seen s{"custom", 29};
    s.object = msg;
    Add(s);
  }
  void moxClientDidDisplayOfClient(QVConferenceClient*, int32_t client, int64_t len) override {
    Add({"display", 0, {}, client, static_cast<int32_t>(len)});
  }
  void onLocalVideoStats(std::shared_ptr<const QVRTCLocalStatistics> s, int32_t w,
                         int32_t h) override {
    // The codes 24 to 27 in the statistics records are set here, not received from the client.
    Seen e{"localVideo", 24, {}, w, h};
    e.object = s;
    Add(e);
  }
  void onLocalAudioStats(std::shared_ptr<const QVRTCLocalStatistics> s) override {
    Seen e{"localAudio", 25};
    e.object = s;
    Add(e);
  }
  void onRemoteVideoStats(std::shared_ptr<const QVRTCRemoteStatistics> s, int32_t w,
                          int32_t h) override {
    Seen e{"remoteVideo", 26, {}, w, h};
    e.object = s;
    Add(e);
  }
  void onRemoteAudioStats(std::shared_ptr<const QVRTCRemoteStatistics> s) override {
    Seen e{"remoteAudio", 27};
    e.object = s;
    Add(e);
  }

  void Add(Seen s) {
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Returns a copy, so the caller can walk it while delivery threads keep adding records.
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    seen_.clear();
  }
  // Waits until a record matching `match` arrived; returns it.
  bool WaitFor(const std::function<bool(const Seen&)>& match, Seen* out = nullptr) {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate scans from the oldest record at the start and after each wakeup, so an event
    // that came before the call also counts. Call Clear first to wait for a fresh one. It gives up
    // with false after 20 seconds, leaving out untouched.
    return cv_.wait_for(l, std::chrono::seconds(20), [&] {
      for (const auto& s : seen_) {
        // match runs with mu_ held, so it must not call back into this recorder.
        if (match(s)) {
          if (out) *out = s;
          return true;
        }
      }
      return false;
    });
  }
  bool WaitMessage(int32_t code, Seen* out = nullptr) {
    return WaitFor([code](const Seen& s) { return s.what == "message" && s.code == code; }, out);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

}  // namespace conference_test

#endif  // QV_SDK_BRIDGE_TESTS_CONFERENCE_TEST_UTIL_H_
