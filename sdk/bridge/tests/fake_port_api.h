// Stand-ins of the port and conversion APIs for the player's tests: every
// call is written down with its arguments, and any call can be made to fail.
#ifndef QV_SDK_BRIDGE_TESTS_FAKE_PORT_API_H_
#define QV_SDK_BRIDGE_TESTS_FAKE_PORT_API_H_

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "playq7_api.h"

namespace fake_port {

struct Rect {
  int region;
  bool set;
  int64_t left, top, right, bottom;
};

void Reset();
// The calls so far, each "Name(arg,arg)"; Calls(prefix) keeps those whose
// name starts with it.
std::vector<std::string> Calls(const std::string& prefix = "");
// Makes the named call give its failure value from now on.
void Fail(const std::string& name);
void SetLastError(int error);
// The display callback and user the player registered last.
PLAYQ7_DISPLAY_CB_EX DisplayCallback();
void* DisplayUser();
// Hands a picture of w x h to the registered callback.
void Show(int w, int h);
// The rectangles given to PlayQ7_SetDisplayRegion.
std::vector<Rect> Regions();
int ConverterCount();

}  // namespace fake_port

#endif  // QV_SDK_BRIDGE_TESTS_FAKE_PORT_API_H_
