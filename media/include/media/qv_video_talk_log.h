// The log sink of the media-session classes: one line per call, prefixed with the calling
// thread, handed to the host's block; with the host's switches for stream dumps.
#ifndef MEDIA_INCLUDE_MEDIA_QV_VIDEO_TALK_LOG_H_
#define MEDIA_INCLUDE_MEDIA_QV_VIDEO_TALK_LOG_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QVVideoTalkLog {
 public:
  using LogBlock = std::function<void(const std::string& line)>;

  // Run at image load: creates the shared instance.
  static void load();
  static void initTolmiLog();
  static void releaseTolmiLog();
  // The shared instance, created once per process; null after destoryInstance().
  static std::shared_ptr<QVVideoTalkLog> sharedInstance();
  static void destoryInstance();

  // Formats the message and hands "T:[0x<thread>],<message> \r\n" to the block while
  // isShowLog is on. The level filters nothing.
  static void tolmiWriteLog(long level, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  // Now, as "yyyy-MM-dd HH:mm:ss.SSS".
  static std::string getNowDateString();

  bool isShowLog() const { return is_show_log_; }
  void setIsShowLog(bool on) { is_show_log_ = on; }
  bool openVideoLog() const { return open_video_log_; }
  void setOpenVideoLog(bool on) { open_video_log_ = on; }
  bool openAudioLog() const { return open_audio_log_; }
  void setOpenAudioLog(bool on) { open_audio_log_ = on; }
  LogBlock logCallbackBlock() const;
  void setLogCallbackBlock(LogBlock block);

  QVVideoTalkLog() = default;

 private:
  std::atomic<bool> is_show_log_{false};
  std::atomic<bool> open_video_log_{false};
  std::atomic<bool> open_audio_log_{false};
  mutable std::mutex block_mutex_;
  LogBlock block_;
};

// The audio debug switch, read by the capture classes: false once the log is gone.
bool QVAudioDebugOn();

// "F:<method>,->" followed by the text, the convention of every media-session line.
#define QV_FLOG(level, method, text, ...) \
  QVVideoTalkLog::tolmiWriteLog((level), "F:%s,->" text, (method), ##__VA_ARGS__)

#endif  // MEDIA_INCLUDE_MEDIA_QV_VIDEO_TALK_LOG_H_
