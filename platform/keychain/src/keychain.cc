/*
 * Keeps each item as one file named after its escaped service, and adds, reads back and deletes
 * such files. The three operations take one process-wide mutex, then ask for the item's path,
 * which also creates the folder. New data goes to a temporary file that is renamed over the
 * target, so a reader finds the old bytes or the new ones.
 */
#include "platform/keychain.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/app_home.h"

namespace platform {

namespace {

// Items of one process are written one at a time; other processes see whole files only.
std::mutex& KeychainMutex() {
  static std::mutex m;
  return m;
}

std::string Folder() {
  const std::string folder = AppHome() + "/keychain";
  MakeFolders(folder);
  // Runs on each path lookup, so the mode goes back to 0700 even when the folder already exists.
  chmod(folder.c_str(), 0700);
  return folder;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) return false;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string KeychainItemPath(const std::string& service) {
  static const char kHex[] = "0123456789ABCDEF";
  // The service names a file: nothing in it may reach another folder.
  std::string name;
  for (unsigned char c : service) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      name += static_cast<char>(c);
    } else {
      // '%' is itself escaped, so two services cannot share a name: "a/b" becomes "a%2Fb" and
      // "a%2Fb" becomes "a%252Fb".
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  if (name.empty()) name.push_back('%');  // an empty service still names a file
  return Folder() + "/" + name + ".item";
}

bool KeychainAdd(const std::string& service, const std::vector<uint8_t>& data) {
  if (data.size() > kKeychainMaxItem) return false;
  std::lock_guard<std::mutex> g(KeychainMutex());
  const std::string path = KeychainItemPath(service);
  // mkstemp fills in the X's in place. The file sits beside its target because rename is atomic
  // only within one filesystem.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  fchmod(fd, 0600);
  bool ok = WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

std::optional<std::vector<uint8_t>> KeychainCopy(const std::string& service) {
  std::lock_guard<std::mutex> g(KeychainMutex());
  const std::string path = KeychainItemPath(service);
  // With O_NOFOLLOW a symbolic link at this path fails to open and counts as no item.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::vector<uint8_t>> out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) <= kKeychainMaxItem) {
    std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t r = read(fd, data.data() + got, data.size() - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    // A read that ended early leaves got short, and the caller gets nothing instead of part of an
    // item.
    if (got == data.size()) out = std::move(data);
  }
  close(fd);
  return out;
}

bool KeychainDelete(const std::string& service) {
  std::lock_guard<std::mutex> g(KeychainMutex());
  return unlink(KeychainItemPath(service).c_str()) == 0;
}

}  // namespace platform
