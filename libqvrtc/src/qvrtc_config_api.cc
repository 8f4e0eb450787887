// Version, logging and configuration functions of the C API.
#include <new>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "qvrtc.h"

using qvrtc::QvLog;
using qvrtc::QvrtcConfig;

extern "C" {

void qvrtc_version(char** version) {
  // The caller gets a pointer to the library's own constant, not a copy, and must neither write to
  // it nor free it.
  if (version != nullptr) *version = const_cast<char*>(qvrtc::kQvrtcVersion);
}

void qvrtc_set_log_callback1(int level, QvrtcLogCallback callback) {
  try {
    QvLog* log = qvutils::singleton<QvLog>::instance();
    // Filtered by the level in force before this call: with level 1 set, this line is dropped.
    QVRTC_LOG(2, "qvrtc set log level %d", level);
    // A level outside 0 to 5 keeps the current one, but the callback is still replaced.
    if (level >= 0 && level <= 5) log->set_log_level(level);
    log->set_log_callback(callback);
  } catch (...) {
  }
}

void qvrtc_set_log_callback(QvrtcLogCallback callback) {
  try {
    QvLog* log = qvutils::singleton<QvLog>::instance();
    // Puts the level back to 4, undoing one chosen earlier through qvrtc_set_log_callback1.
    log->set_log_level(QvLog::kDefaultLevel);
    log->set_log_callback(callback);
  } catch (...) {
  }
}

void qvrtc_get_default_config(QvConfiguration* config) {
  // Filled from a fresh QvConfig, so settings stored by qvrtc_set_config do not show here.
  if (config != nullptr) qvrtc::QvConfig().to_record(config);
}

void qvrtc_set_config(const QvConfiguration* config) {
  if (config == nullptr) return;
  try {
    qvutils::singleton<QvrtcConfig>::instance()->set_config(*config);
  } catch (...) {
  }
}

void qvrtc_open_pacer(int on) {
  try {
    // Only the lowest bit counts: 1 and 3 switch on, 2 switches off, unlike the record's switches,
    // where any non-zero number is on.
    qvutils::singleton<QvrtcConfig>::instance()->set_pacer_on((on & 1) != 0);
  } catch (...) {
  }
}

void qvrtc_open_jitter_buffer(int on) {
  try {
    qvutils::singleton<QvrtcConfig>::instance()->set_jitter_buffer_on((on & 1) != 0);
  } catch (...) {
  }
}

void qvrtc_set_input_queue_limit(int packets, int bytes) {
  try {
    // Shows the numbers as requested, including those below 1 that leave a limit unchanged.
    QVRTC_LOG(2, "qvrtc set input queue limit %d packets %d bytes", packets, bytes);
    qvutils::singleton<QvrtcConfig>::instance()->set_input_queue_limit(packets, bytes);
  } catch (...) {
  }
}

void qvrtc_config_gop_buffer_size(int ms) {
  try {
    qvutils::singleton<QvrtcConfig>::instance()->set_gop_buffer_ms(ms);
  } catch (...) {
  }
}

void qvrtc_enable_rtp_writer(const char* folder) {
  try {
    qvutils::singleton<QvrtcConfig>::instance()->set_rtp_dump_folder(folder != nullptr ? folder
                                                                                       : "");
  } catch (...) {
  }
}

}  // extern "C"
