// The broadcast extension's side of the loopback link: frames from the host appended to its
// ring and taken whole, target-size commands read from their text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "media/qvrtc_sample_handle_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<QVRTCSampleHandleManager> m = [] {
    setenv("QV_NOTIFY_SCOPE", ("fuzz-" + std::to_string(getpid())).c_str(), 1);
    setenv("QV_SCREEN_SHARE_PORT", "0", 1);
    auto made = QVRTCSampleHandleManager::sharedManager();
    made->setup();
    return made;
  }();
  QVSize size_out;
  QVRTCSampleHandleManager::targetSizeForCommand(
      std::string(reinterpret_cast<const char*>(data), size), &size_out);
  m->receive(data, size);
  return 0;
}
