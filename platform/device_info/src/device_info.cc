/*
 * Wraps small system and library calls as independent functions that keep no state between calls.
 * The uname and date functions return an empty string when the call beneath them fails.
 */
#include "platform/device_info.h"

#include <mbedtls/md5.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <uuid/uuid.h>

namespace platform {

std::array<uint8_t, 16> Md5(const void* data, size_t size) {
  std::array<uint8_t, 16> out{};
  mbedtls_md5_ret(static_cast<const unsigned char*>(data), size, out.data());
  return out;
}

std::string RandomUuidText() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating null.
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

std::string MachineModel() {
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  return u.machine;
}

std::string KernelRelease() {
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  return u.release;
}

std::string DateHeaderText(time_t t) {
  // Names spelled out: the C locale's, whatever the process's locale is.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return std::string();
  // The offset is in seconds east of UTC. The sign is taken off before the split so that hours and
  // minutes both print as positive: -12600 gives -210 minutes, then '-', 03 and 30, printed as
  // -0330.
  long off = tm.tm_gmtoff / 60;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday % 7],
           tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
           sign, off / 60, off % 60);
  return buf;
}

}  // namespace platform
