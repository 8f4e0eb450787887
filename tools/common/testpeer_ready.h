// The line `mox_testpeer` prints once it listens, read by the conference demo
// and the tests that start the service.
#ifndef QV_TOOLS_COMMON_TESTPEER_READY_H_
#define QV_TOOLS_COMMON_TESTPEER_READY_H_

#include <stdio.h>

#include <string>

namespace qv::tools {

struct TestPeerReady {
  int dispatcher = 0, signalling = 0, relay = 0;
  unsigned version = 0;
  std::string key;  // base64
};

// True once `out` holds the whole ready line.
inline bool ParseTestPeerReady(const std::string& out, TestPeerReady* ready) {
  const size_t at = out.find("mox_testpeer ready ");
  if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
  char key[256] = {};
  if (sscanf(out.c_str() + at,
             "mox_testpeer ready dispatcher=127.0.0.1:%d signalling=127.0.0.1:%d "
             "relay=127.0.0.1:%d key=%255s version=%u",
             &ready->dispatcher, &ready->signalling, &ready->relay, key, &ready->version) != 5) {
    return false;
  }
  ready->key = key;
  return true;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_TESTPEER_READY_H_
