// The jitter buffer's log sink. Its texts are written at the failure paths
// that produce them, and discarded here.
#ifndef QV_NETEQ_RTC_BASE_RTC_LOGGER_H_
#define QV_NETEQ_RTC_BASE_RTC_LOGGER_H_

namespace qvrtc_rtc {

class RTCLogger {
 public:
  static RTCLogger& Instance();

  RTCLogger& operator<<(const char*) { return *this; }
  RTCLogger& operator<<(int) { return *this; }
  template <typename T>
  RTCLogger& operator<<(const T&) {
    return *this;
  }

 private:
  RTCLogger() = default;
};

}  // namespace qvrtc_rtc

#endif  // QV_NETEQ_RTC_BASE_RTC_LOGGER_H_
