// qvplay's decode engine flags: --engine sw|hw (the platform's hardware
// decoder, NV12 pictures, software where it cannot serve), --hw-reset and
// --hw-max WxH, the port's run-time reports with the hardware decoder (a line each), and the
// summary of which decoder gave the pictures.
#ifndef QV_TOOLS_QVPLAY_QVPLAY_ENGINE_H_
#define QV_TOOLS_QVPLAY_QVPLAY_ENGINE_H_

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

struct QvplayEngine {
  int engine = -1;  // not asked; 0 software, 1 hardware
  bool reset = false;
  int max_w = -1, max_h = -1;
  // Pictures of the decode callback by kind, and the hardware-to-software switches seen there.
  uint64_t nv12 = 0, yv12 = 0, fallbacks = 0;
  int last_kind = 0;
  // Run-time reports of the port (counted on the decode threads, read once playback ended) and
  // where their lines go.
  uint64_t reports = 0;
  FILE* report_out = nullptr;

  bool asked() const { return engine >= 0 || reset || max_w >= 0; }
  // A picture of the decode callback (kind 5 NV12, 3 YV12).
  void Picture(int kind);
};

extern const char kQvplayEngineUsage[];

// Adds --engine, --hw-reset and --hw-max before the terminator of `all`.
void QvplayAddEngineOptions(std::vector<option>* all);
// True when `code` is one of them; *ok is false for a value it does not take.
bool QvplayEngineOption(int code, const char* arg, QvplayEngine* e, bool* ok);
// Sets them on a port before play; the number of steps the port refused (each told on stderr).
// With --engine hw the port's run-time reports go to `out`, one line each, and are counted in *e.
int QvplayEngineApply(int32_t port, QvplayEngine* e, FILE* out);
// "qvplay: engine=hw nv12=N yv12=N fallbacks=N reports=N", when an engine was asked for.
void QvplayEngineSummary(FILE* out, const QvplayEngine& e);

#endif  // QV_TOOLS_QVPLAY_QVPLAY_ENGINE_H_
