// Stands in for the keychain's generic-password items: one file per item under the home's
// keychain/ folder (folder 0700, file 0600, replaced atomically).
#ifndef PLATFORM_KEYCHAIN_INCLUDE_PLATFORM_KEYCHAIN_H_
#define PLATFORM_KEYCHAIN_INCLUDE_PLATFORM_KEYCHAIN_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Items are keyed by service; the account must equal it (the only kind of item the SDK keeps).
// The largest item data accepted or read back; a bigger file counts as no item.
constexpr size_t kKeychainMaxItem = 64 * 1024;

// Adds the item, replacing one of the same service; false when it cannot be written.
bool KeychainAdd(const std::string& service, const std::vector<uint8_t>& data);
// The item's data, or nothing when there is none or it cannot be read.
std::optional<std::vector<uint8_t>> KeychainCopy(const std::string& service);
// Deletes the item; true when one was there.
bool KeychainDelete(const std::string& service);
// The file that holds the item of `service` (its name escapes everything but [A-Za-z0-9_-]).
std::string KeychainItemPath(const std::string& service);

}  // namespace platform

#endif  // PLATFORM_KEYCHAIN_INCLUDE_PLATFORM_KEYCHAIN_H_
