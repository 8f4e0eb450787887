// The pictures a port shows, for every part of qvplay that wants them: the port holds a single
// picture tap, so qvplay's one tap hands each picture to every receiver added here; and a worker
// that acts on the pictures after the display showed them.
#ifndef QV_TOOLS_QVPLAY_QVPLAY_TAP_H_
#define QV_TOOLS_QVPLAY_QVPLAY_TAP_H_

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "playq7_api.h"

// Adds a receiver of every picture the port shows, called on the display thread (its `user` in
// nUser), after the receivers added before it. False for a bad port.
bool QvplayTapAdd(int32_t port, PLAYQ7_DISPLAY_CB_EX receiver, void* user);
// Removes the receiver: once this returns it runs no more. Not from inside a receiver.
void QvplayTapRemove(int32_t port, PLAYQ7_DISPLAY_CB_EX receiver, void* user);

// A thread that acts on shown pictures off the display thread: the port answers about a
// picture (snapshots, settings that need its size) only once the render step that showed it
// has ended. The display side only calls Wake.
class QvplayAfterShown {
 public:
  QvplayAfterShown() = default;
  ~QvplayAfterShown() { Stop(); }
  QvplayAfterShown(const QvplayAfterShown&) = delete;
  QvplayAfterShown& operator=(const QvplayAfterShown&) = delete;

  // Runs `step(n)` on the thread with the n wakes since its last run; the thread ends when it
  // returns true. With `drain`, the wakes still pending at Stop are run before the thread ends;
  // without, Stop ends it at once.
  void Start(std::function<bool(uint64_t)> step, bool drain);
  // Any thread: a picture was shown.
  void Wake();
  // No step runs after this returns.
  void Stop();

 private:
  void Run();

  std::function<bool(uint64_t)> step_;
  bool drain_ = false;
  std::mutex mu_;
  std::condition_variable wake_;
  uint64_t pending_ = 0;
  bool on_ = false;
  std::thread thread_;
};

#endif  // QV_TOOLS_QVPLAY_QVPLAY_TAP_H_
