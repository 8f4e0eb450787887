// The KCP engine of one transport session: takes the KCP datagrams carried in
// type-10 segments, acknowledges them on a 10 ms update timer and hands whole
// messages to the session.
#ifndef LIBUVR_KCP_KCP_SESSION_H_
#define LIBUVR_KCP_KCP_SESSION_H_

#include <stdint.h>

#include <functional>
#include <mutex>

#include "libuvr/kcp/ikcp.h"
#include "libuvr/src/data_view.h"
#include "libuvr/src/uvr_timer.h"

namespace uvr {

class KcpSession {
 public:
  static constexpr uint32_t kConversation = 35;
  static constexpr int kRecvBufferSize = 2000;
  using Callback = std::function<void(const uint8_t* data, size_t length)>;

  KcpSession();
  ~KcpSession();
  KcpSession(const KcpSession&) = delete;
  KcpSession& operator=(const KcpSession&) = delete;

  void set_recv_callback(Callback cb) { recv_ = std::move(cb); }
  void set_output_callback(Callback cb) { output_ = std::move(cb); }

  void input(DataView view);
  void update();
  // Ends the updates: nothing leaves the engine afterwards.
  void stop();

  // Test hooks: queue a message in the engine; its waiting-segment count.
  int send_for_testing(const uint8_t* data, size_t length);
  int waitsnd_for_testing();

 private:
  void init_kcp(uint32_t conv);
  static int output(const char* data, int length, IKCPCB* kcp, void* user);

  IKCPCB* engine_ = nullptr;
  Callback output_;
  Callback recv_;
  UvrTimerPtr timer_;
  std::mutex mutex_;
};

}  // namespace uvr

#endif  // LIBUVR_KCP_KCP_SESSION_H_
