// A recording stand-in of the session client's Mox* API for the bridge's
// tests: every call is written down with its arguments (the records copied),
// results can be set, and the last entry record's callbacks can be driven.
#ifndef QV_SDK_BRIDGE_TESTS_FAKE_MOX_H_
#define QV_SDK_BRIDGE_TESTS_FAKE_MOX_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "mox_client.h"

namespace fake_mox {

struct Call {
  std::string name;
  int32_t handle = 0;
  std::vector<int64_t> args;  // numbers in argument order
  std::vector<uint8_t> data;  // a buffer argument, copied
  std::string text;           // a text argument
};

void Reset();
std::vector<Call> Calls(const std::string& name = "");
size_t Count(const std::string& name);
// The result of the named call from now on (default 0; MoxCreate gives 7,
// MoxStart 9).
void SetResult(const std::string& name, int32_t result);
// Runs `hook` each time the named call is made, after it is written down and outside the
// record's lock (an empty hook removes it; Reset removes all).
void SetHook(const std::string& name, std::function<void()> hook);
// The records of the last entry and start.
SMoxClientInfo_VC LastEnter();
SMoxClientInfo LastStart();
SMoxInputVideoData LastVideo();
std::vector<uint8_t> LastVideoBytes();
SMoxInputAudioData LastAudio();
uint32_t QualityInterval();
// Drives the callbacks of the last entry (or start) record.
void Message(MOX_CLIENT_EVENT_TYPE type, int32_t code, const void* data, uint32_t length);
void Data(MOX_CLIENT_DATA_TYPE type, const void* data, uint32_t length, uint32_t client);

}  // namespace fake_mox

#endif  // QV_SDK_BRIDGE_TESTS_FAKE_MOX_H_
