// qvplay's settings of the video display in the view (--view WxH): a region of the picture,
// a quarter turn, a mirror, and the still image of the last picture left in the view after
// the port closes (--keep-last FILE, written as PNG).
#ifndef QV_TOOLS_QVPLAY_QVPLAY_WINDOW_H_
#define QV_TOOLS_QVPLAY_QVPLAY_WINDOW_H_

#include <getopt.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/qvplay/qvplay_tap.h"

namespace platform {
class View;
}

struct QvplayWindowFlags {
  std::string keep_last;  // PNG of the still image
  int rotate = -1;        // degrees: 0, 90, 180, 270
  int flip = -1;          // 0 upside down, 1 mirrored left to right
  bool region = false;
  int64_t region_rect[4] = {};  // left, top, right, bottom in picture pixels

  // While the port plays: the display takes a region only once it knows the picture's size,
  // and a turn or a mirror only once its view is made, so a worker gives them again after
  // every shown picture until each is taken.
  int32_t port = -1;
  QvplayAfterShown worker;
  bool taken[3] = {};  // region, turn, mirror

  bool wanted() const { return !keep_last.empty() || rotate >= 0 || flip >= 0 || region; }
};

enum { kQvplayKeepLast = 1400, kQvplayRegion, kQvplayRotate, kQvplayFlip };
void QvplayAddWindowOptions(std::vector<option>* all);
extern const char kQvplayWindowUsage[];
// Takes one option: true when it is one of these (`ok` false for a bad value).
bool QvplayWindowOption(int code, const char* arg, QvplayWindowFlags* f, bool* ok);
// After play: the settings go to the port's display. The number refused.
int QvplayWindowApply(int32_t port, QvplayWindowFlags* f);
// A picture was shown (any thread; takes no lock of the port).
void QvplayWindowShown(QvplayWindowFlags* f);
// Before the port stops: the worker ends; the number of settings the display never took.
int QvplayWindowStop(QvplayWindowFlags* f);
// After the port is freed and the main queue has run what it posted: writes what was asked of
// the view `host`; false with the reason.
bool QvplayWindowFinish(const QvplayWindowFlags& f, const platform::View& host, std::string* error);

#endif  // QV_TOOLS_QVPLAY_QVPLAY_WINDOW_H_
