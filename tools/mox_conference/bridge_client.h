// One client of mox_conference --bridge: a conference client of the bridge
// whose media session captures the camera stand-in and a tone, in one or more
// rounds in the same room.
#ifndef TOOLS_MOX_CONFERENCE_BRIDGE_CLIENT_H_
#define TOOLS_MOX_CONFERENCE_BRIDGE_CLIENT_H_

#include <signal.h>
#include <stdint.h>

#include <string>

namespace qv::tools {

struct BridgeClientOptions {
  std::string name;  // "A" or "B"
  uint32_t id = 0;
  uint32_t room = 0;
  std::string host;   // the dispatcher's address
  uint16_t port = 0;  // and port
  std::string key;    // the service's public key, base64
  unsigned long version = 0;
  unsigned long duration = 20;  // seconds of each round from when the other is seen
  unsigned long rounds = 1;
  std::string camera;  // y4m the camera shows; empty: the generated picture
  std::string save;    // each client's home below it, both dump switches on
  bool aac = false;
  bool verbose = false;
};

// Prints a line a second and "result NAME video=N audio=N reconnects=0
// errors=N cpu=.. wakeups=.."; returns 0, or 1 when the client could not run.
int RunBridgeClient(const BridgeClientOptions& o, volatile sig_atomic_t* stop);

}  // namespace qv::tools

#endif  // TOOLS_MOX_CONFERENCE_BRIDGE_CLIENT_H_
