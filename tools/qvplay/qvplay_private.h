// qvplay's private-data options of the decode road: the overlay switches of the port's view
// (kinds by name or bit), their sub-kinds, the POS box colour, an IVS-draw callback that prints
// each call's frame information and a per-block log of the private-data decoder; the summary
// line "private=N ivs_draw=N".
#ifndef QV_TOOLS_QVPLAY_QVPLAY_PRIVATE_H_
#define QV_TOOLS_QVPLAY_QVPLAY_PRIVATE_H_

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

struct QvplayPrivate {
  uint32_t on = 0, off = 0;                         // --overlay, --overlay-off
  std::vector<std::pair<uint32_t, uint32_t>> subs;  // --overlay-sub KIND:SUB
  bool pos_bg = false;
  uint32_t pos_color = 0;  // opacity (percent) in the low byte, then red, green, blue
  bool ivs_draw = false;
  std::string log_path;
  FILE* log = nullptr;
  std::atomic<uint64_t> blocks{0}, accepted{0}, ivs_calls{0};

  bool wanted() const {
    return on != 0 || off != 0 || !subs.empty() || pos_bg || ivs_draw || !log_path.empty();
  }
};

// getopt_long codes of the private-data options.
enum {
  kQvplayOverlay = 1500,
  kQvplayOverlayOff,
  kQvplayOverlaySub,
  kQvplayPosBg,
  kQvplayIvsDraw,
  kQvplayPrivateLog
};
// The options followed by the private-data options (ending with the zero entry).
std::vector<option> QvplayWithPrivateOptions(const std::vector<option>& own);

extern const char kQvplayPrivateUsage[];

// Kinds by name (ivs, motion, pos, picture, fire, thermal, osd) or number, comma separated;
// false for an unknown one.
bool QvplayOverlayKinds(const char* text, uint32_t* kinds);
// Takes one private-data option: 1 taken, 0 not one of them, -1 a bad value.
int QvplayPrivateOption(int code, const char* arg, QvplayPrivate* p);
// Before the port opens: the log file and the decoder's block log. False with a message when
// the log cannot be written.
bool QvplayPrivateBegin(QvplayPrivate* p, std::string* error);
// After play started (the view's display exists): switches, sub-kinds, colour, callback. The
// number of refused steps.
int QvplayPrivateApply(int32_t port, QvplayPrivate* p);
// After the port closed: closes the log; prints the summary line unless quiet. False when the
// log could not be written.
bool QvplayPrivateFinish(QvplayPrivate* p, bool quiet, FILE* out);

#endif  // QV_TOOLS_QVPLAY_QVPLAY_PRIVATE_H_
