// Stands in for the small system services of the SDK surface: CommonCrypto's MD5, random UUIDs,
// the device's hardware model (uname's machine) and the HTTP `Date` text of a date formatter.
#ifndef PLATFORM_DEVICE_INFO_INCLUDE_PLATFORM_DEVICE_INFO_H_
#define PLATFORM_DEVICE_INFO_INCLUDE_PLATFORM_DEVICE_INFO_H_

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <array>
#include <string>

namespace platform {

// The MD5 digest (RFC 1321) of the bytes.
std::array<uint8_t, 16> Md5(const void* data, size_t size);
// A new random (version 4) UUID in its canonical 36-character text, upper-case digits.
std::string RandomUuidText();
// The machine field of the kernel's system identification ("x86_64", "aarch64", ...).
std::string MachineModel();
// The kernel's release ("6.1.0-18-amd64").
std::string KernelRelease();
// `t` as "EEE, dd MMM yyyy HH:mm:ss Z" in the C locale and the local time zone
// ("Thu, 17 Dec 2026 03:25:54 +0100").
std::string DateHeaderText(time_t t);

}  // namespace platform

#endif  // PLATFORM_DEVICE_INFO_INCLUDE_PLATFORM_DEVICE_INFO_H_
