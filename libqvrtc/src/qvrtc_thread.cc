#include "libqvrtc/src/qvrtc_thread.h"

#include "libqvrtc/src/qv_log.h"

namespace qvrtc {

QvrtcThread::QvrtcThread() : thread_(new EventLoopThread()) {
  loop_ = thread_->start_loop();
  QVRTC_LOG(2, "start qvrtc thread loop!\n");
}

QvrtcThread::~QvrtcThread() { QVRTC_LOG(2, "destroy qvrtc thread loop!\n"); }

EventLoop* main_loop() { return qvutils::singleton<QvrtcThread>::instance()->loop(); }

QvrtcDbg* QvrtcDbg::instance() {
  // Never destroyed: packets may still be released on the loop thread at exit.
  static QvrtcDbg* dbg = new QvrtcDbg();
  return dbg;
}

}  // namespace qvrtc
