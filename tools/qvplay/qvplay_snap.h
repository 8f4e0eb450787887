// qvplay's snapshot options of the decode road: after every Nth shown picture the port's
// snapshot calls write it as DIR/<ms>.bmp or DIR/<ms>.jpg (ms: that picture's time stamp),
// whole or cropped; and the lens correction of the shown pictures (--ldc).
#ifndef QV_TOOLS_QVPLAY_QVPLAY_SNAP_H_
#define QV_TOOLS_QVPLAY_QVPLAY_SNAP_H_

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/qvplay/qvplay_tap.h"

struct QvplaySnap {
  std::string bmp_dir, jpeg_dir;
  int quality = -1;
  int every = 1;
  bool crop = false;
  int64_t crop_rect[4] = {};
  // The display corrects the pictures it shows with the camera parameters the stream sends as
  // private data (snapshots keep the picture as decoded).
  bool ldc = false;
  // While the port runs: the display thread counts the shown pictures and wakes the worker for
  // every Nth; the worker takes the snapshots once the render step that showed it has ended.
  int32_t port = -1;
  std::function<void()> on_shown;
  uint64_t shown = 0, written = 0, failed = 0;
  int first_error = 0;  // the port's error of the first snapshot it refused
  // Last: its destructor stops the worker, which may still count into the members above.
  QvplayAfterShown worker;

  bool wanted() const { return !bmp_dir.empty() || !jpeg_dir.empty(); }
};

// getopt_long codes of the snapshot options (beside the sound options' codes).
enum { kQvplayBmp = 1200, kQvplayJpeg, kQvplayQuality, kQvplayCrop, kQvplaySnapEvery };
enum { kQvplayLdc = 2750 };
// The options followed by the snapshot options (ending with the zero entry).
std::vector<option> QvplayWithSnapOptions(const std::vector<option>& own);

extern const char kQvplaySnapUsage[];

// Takes one snapshot option: 1 taken, 0 not a snapshot option, -1 a bad value.
int QvplaySnapOption(int code, const char* arg, QvplaySnap* s);
// After the port is open and before play: the lens correction is switched on when asked; with
// a decode callback that leaves the pictures to the display (the Ex one) every Nth shown
// picture is snapped, and `on_shown` runs for every shown picture. The number of refused steps.
int QvplaySnapApply(int32_t port, QvplaySnap* s, std::function<void()> on_shown);
// Before the port stops: no snapshot is taken from now on, none is still running. Prints the
// summary line on `out` unless quiet; the number of failed snapshots.
uint64_t QvplaySnapFinish(QvplaySnap* s, bool quiet, FILE* out = stderr);

#endif  // QV_TOOLS_QVPLAY_QVPLAY_SNAP_H_
