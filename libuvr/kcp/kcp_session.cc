/*
 * Drives one KCP engine from a repeating timer and from incoming datagrams, with mutex_ guarding
 * the engine. The timer's update sends what is due through output_, while input feeds a datagram
 * in and hands each finished message to recv_.
 */
#include "libuvr/kcp/kcp_session.h"

#include <vector>

#include "libuvr/src/uvr_log.h"

namespace uvr {

KcpSession::KcpSession() { init_kcp(kConversation); }

KcpSession::~KcpSession() {
  // The timer is cancelled before the engine is released, because update uses the engine.
  stop();
  ikcp_release(engine_);
}

void KcpSession::init_kcp(uint32_t conv) {
  engine_ = ikcp_create(conv, this);
  ikcp_wndsize(engine_, 2048, 2048);
  ikcp_setoutput(engine_, &KcpSession::output);
  // Selects no-delay mode 1, fast resend after 5 skips and no congestion window. The engine raises
  // the interval of 5 to its minimum of 10.
  ikcp_nodelay(engine_, 1, 5, 5, 1);
  ikcp_setmtu(engine_, 1500);
  update();
  timer_ = UvrTimerManager::instance()->run_every(10, qvutils::Function(this, &KcpSession::update));
}

void KcpSession::update() {
  std::lock_guard<std::mutex> hold(mutex_);
  const uint32_t now = UvrTimerManager::cur_tick();
  ikcp_update(engine_, now);
  engine_->current = now;
  // Sends pending acks and data on every tick, even when ikcp_update finds its own interval not
  // yet due.
  ikcp_flush(engine_);
}

void KcpSession::input(DataView view) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (view.size() < IKCP_OVERHEAD) {
      UVR_LOG(UvrLog::kError, "data_view.size():%d < 24", static_cast<int>(view.size()));
    } else {
      const int rc = ikcp_input(engine_, reinterpret_cast<const char*>(view.data()),
                                static_cast<long>(view.size()));
      if (rc < 0) {
        UVR_LOG(UvrLog::kError, "kcp input err %d len %lu", rc,
                static_cast<unsigned long>(view.size()));
      }
    }
  }
  std::vector<uint8_t> buffer(kRecvBufferSize);
  while (true) {
    int n;
    {
      // The lock is held only while a message is taken out, so recv_ may call back into the
      // session.
      std::lock_guard<std::mutex> hold(mutex_);
      n = ikcp_recv(engine_, reinterpret_cast<char*>(buffer.data()), kRecvBufferSize);
    }
    if (n <= 0) break;
    if (recv_) recv_(buffer.data(), static_cast<size_t>(n));
  }
}

void KcpSession::stop() { UvrTimerManager::instance()->cancel_timer(timer_); }

// Runs inside ikcp_flush with mutex_ held, so output_ must not call a method that locks it again.
int KcpSession::output(const char* data, int length, IKCPCB* kcp, void* user) {
  KcpSession* self = static_cast<KcpSession*>(user);
  if (self->output_)
    self->output_(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
  return 0;
}

int KcpSession::send_for_testing(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Only queues the message; a later update sends it.
  return ikcp_send(engine_, reinterpret_cast<const char*>(data), static_cast<int>(length));
}

int KcpSession::waitsnd_for_testing() {
  std::lock_guard<std::mutex> hold(mutex_);
  return ikcp_waitsnd(engine_);
}

}  // namespace uvr
