// qvplay's fisheye correction in a view (with --view): one sub-port of the display's fisheye
// correction, for a camera placement and a correction type, shown in a window of its own, and
// that window's last presented frame written as PNG. The circle of the lens comes from the
// stream's circle blocks.
#ifndef QV_TOOLS_QVPLAY_QVPLAY_FISHEYE_H_
#define QV_TOOLS_QVPLAY_QVPLAY_FISHEYE_H_

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

struct QvplayFisheyeWindow;

struct QvplayFisheye {
  int place = -1;    // --fisheye PLACE,CORRECTION,WxH: 1 wall, 2 floor, 3 ceiling
  int correct = 0;   // 0x100 PTZ view, 0x200/0x300 panoramas, ... (as the port takes them)
  int w = 0, h = 0;  // the sub-port's window
  std::string png;   // --fisheye-png FILE
  std::shared_ptr<QvplayFisheyeWindow> window;  // while the port runs

  bool wanted() const { return place >= 0; }
};

enum { kQvplayFisheye = 2870, kQvplayFisheyePng };
void QvplayAddFisheyeOptions(std::vector<option>* all);
extern const char kQvplayFisheyeUsage[];
// Takes one option: true when it is one of these (`ok` false for a bad value).
bool QvplayFisheyeOption(int code, const char* arg, QvplayFisheye* f, bool* ok);
// On the main queue, once play has given the display its view: the correction is switched on,
// the sub-port taken and shown in its window. The number of refused steps, said on `err`.
int QvplayFisheyeApply(int32_t port, QvplayFisheye* f, FILE* err);
// Before the port stops: no frame is taken from now on.
void QvplayFisheyeStop(QvplayFisheye* f);
// Writes --fisheye-png; false with the reason.
bool QvplayFisheyeFinish(const QvplayFisheye& f, std::string* error);

#endif  // QV_TOOLS_QVPLAY_QVPLAY_FISHEYE_H_
