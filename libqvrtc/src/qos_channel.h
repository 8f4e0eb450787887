// Base of the four channel kinds (source, send, receive, play). It holds what
// the C API addresses through a channel id: the id, the caller's output and
// event callbacks with their user pointers, the destroyed and ended flags, the
// subscription flags, the media-information record and the channel's tracker.
//
// The caller's callbacks are made on the runtime loop thread, each inside a
// Delivery, and only while the channel has not ended. end() runs on the
// caller's thread and waits for a running delivery, so once it returns no
// callback of the channel runs again. The channel mutex is not held while the
// caller runs: a callback that feeds another channel (through the API or a
// back-to-back wire) takes that channel's mutex with none held, so channel
// mutexes never nest in opposite orders. Lock order: registry mutex, channel
// mutex, tracker mutex.
#ifndef LIBQVRTC_SRC_QOS_CHANNEL_H_
#define LIBQVRTC_SRC_QOS_CHANNEL_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>

#include "qvrtc.h"
#include "qvutils/mutex.h"

namespace qvrtc {

class ChannelTracker;

class QosChannel {
 public:
  QosChannel(const QosChannel&) = delete;
  QosChannel& operator=(const QosChannel&) = delete;
  virtual ~QosChannel();

  // Loop thread. The kinds stop their timers and owned objects on the first
  // call; the base only sets the flag.
  virtual void destroy();
  // The callback setters keep the caller's function and user pointer; a null
  // function switches the callback off.
  virtual void set_output_callback(QvrtcOutputCallback callback, void* user);
  // Goes to the tracker; ignored by a channel without one.
  virtual void set_qulity_callback(QvrtcQulityCallback callback, void* user);
  virtual void set_event_callback(QvrtcEventCallback callback, void* user);
  // 0 nothing, 1 video, 2 audio, 3 both; other values change nothing.
  virtual void subscribe(QvrtcSUBS mode);

  // Stored before the registry publishes the channel.
  void set_channel_id(int id) { channel_id_ = id; }
  int get_channel_id() const { return channel_id_; }
  bool destroyed() const { return destroyed_.load(std::memory_order_acquire); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  bool video_subscribed() const { return video_subscribed_; }
  bool audio_subscribed() const { return audio_subscribed_; }

  void media_info(const QvMediaInfo& info) { media_info_ = info; }
  const QvMediaInfo& get_media_info() const { return media_info_; }

  // Caller's thread: sets the ended flag, clears the three callbacks and ends
  // the tracker, all under the channel mutex, then waits for a delivery in
  // progress on another thread. Always true.
  bool end();

 protected:
  QosChannel();

  // Loop thread: one call of the caller's callbacks. Under the channel mutex
  // it checks the flags and copies the callbacks with their user pointers;
  // the caller then runs without the mutex, and end() waits until the
  // delivery is over. Nothing may be called when open() is false. A call
  // after the channel ended (from an earlier callback of the same delivery)
  // is skipped.
  class Delivery {
   public:
    Delivery(QosChannel* channel, bool stop_when_destroyed);
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    bool open() const { return open_; }
    void output(QvDataType type, const void* data, int len) const;
    // False when no event callback is set.
    bool has_event() const { return event_ != nullptr; }
    void event(QvrtcChannelEvent event, void* value) const;

   private:
    QosChannel* channel_;
    bool open_ = false;
    QvrtcOutputCallback output_ = nullptr;
    void* output_user_ = nullptr;
    QvrtcEventCallback event_ = nullptr;  // whether one is set; event() reads it afresh
  };

  // Loop thread: the caller's output callback in a delivery, unless the
  // channel has ended or (with stop_when_destroyed) is destroyed.
  void output_to_caller(QvDataType type, const void* data, int len, bool stop_when_destroyed);
  // The same for the event callback.
  void event_to_caller(QvrtcChannelEvent event, void* value, bool stop_when_destroyed);
  // Under mutex_ (or on the loop thread as a hint): whether a callback may
  // still be made.
  bool closed(bool stop_when_destroyed) const {
    return ended() || (stop_when_destroyed && destroyed());
  }
  void set_destroyed() { destroyed_.store(true, std::memory_order_release); }

  int channel_id_ = 0;
  // Guarded by mutex_.
  QvrtcOutputCallback output_callback_ = nullptr;
  void* output_user_ = nullptr;
  QvrtcEventCallback event_callback_ = nullptr;
  void* event_user_ = nullptr;
  // The kind's own tracker, a member of the derived object.
  ChannelTracker* tracker_ = nullptr;
  qvutils::mutex mutex_;
  // Under mutex_: deliveries running, on the loop thread, and the signal that
  // the last one is over.
  int deliveries_ = 0;
  pthread_t delivering_thread_{};
  std::condition_variable_any delivered_;
  // Under mutex_: end() calls waiting for a delivery, which a test can see.
  int ends_waiting_ = 0;
  bool video_subscribed_ = true;
  bool audio_subscribed_ = true;

 private:
  std::atomic<bool> destroyed_{false};
  // Written under mutex_; read without it as a hint only.
  std::atomic<bool> ended_{false};
  QvMediaInfo media_info_{};
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_QOS_CHANNEL_H_
