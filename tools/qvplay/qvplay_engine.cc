#include "tools/qvplay/qvplay_engine.h"

#include <stdlib.h>
#include <string.h>

#include "playq7_api.h"
#include "tools/qvplay/qvplay_options.h"

namespace {

enum { kEngine = 1700, kHwReset, kHwMax };

constexpr int kKindYv12 = 3;
constexpr int kKindNv12 = 5;

}  // namespace

const char kQvplayEngineUsage[] =
    "  --engine sw|hw      decode H.264 and H.265 in software (default) or with the platform's\n"
    "                      hardware decoder (NV12 pictures; software takes over where it cannot\n"
    "                      serve, e.g. at the first B frame)\n"
    "  --hw-reset          with --engine hw: a hardware decode error re-initialises the decoder\n"
    "                      instead of switching to software\n"
    "  --hw-max WxH        the largest picture size handed to the hardware decoder\n"
    "With --engine the summary adds qvplay: engine=sw|hw nv12=N yv12=N fallbacks=N.\n";

void QvplayEngine::Picture(int kind) {
  if (kind == kKindNv12) ++nv12;
  if (kind == kKindYv12) {
    ++yv12;
    if (last_kind == kKindNv12) ++fallbacks;
  }
  if (kind == kKindNv12 || kind == kKindYv12) last_kind = kind;
}

void QvplayAddEngineOptions(std::vector<option>* all) {
  const option mine[] = {{"engine", required_argument, nullptr, kEngine},
                         {"hw-reset", no_argument, nullptr, kHwReset},
                         {"hw-max", required_argument, nullptr, kHwMax}};
  QvplayAppendOptions(all, mine);
}

bool QvplayEngineOption(int code, const char* arg, QvplayEngine* e, bool* ok) {
  *ok = true;
  switch (code) {
    case kEngine:
      if (strcmp(arg, "sw") == 0) {
        e->engine = 0;
      } else if (strcmp(arg, "hw") == 0) {
        e->engine = 1;
      } else {
        *ok = false;
      }
      return true;
    case kHwReset:
      e->reset = true;
      return true;
    case kHwMax: {
      int w = 0, h = 0;
      char tail = 0;
      *ok =
          sscanf(arg, "%dx%d%c", &w, &h, &tail) == 2 && w > 0 && h > 0 && w <= 16384 && h <= 16384;
      if (*ok) e->max_w = w, e->max_h = h;
      return true;
    }
    default:
      return false;
  }
}

int QvplayEngineApply(int32_t port, const QvplayEngine& e) {
  int refused = 0;
  auto step = [&](bool ok, const char* what) { refused += QvplayRefused(stderr, port, ok, what); };
  if (e.engine == 1) {
    // The platform's decoder on this machine is the stand-in with libavcodec behind, unless
    // the environment names another.
    setenv("QV_HW_VIDEO_DECODER", "libavcodec", 0);
  }
  if (e.engine >= 0) {
    step(PlayQ7_SetDecodeEngine(port, static_cast<uint32_t>(e.engine)) == 1, "--engine");
  }
  if (e.reset) step(PlayQ7_SetResetHardDecodeFlag(port, 1) == 1, "--hw-reset");
  if (e.max_w >= 0) step(PlayQ7_SetMaxHDSize(port, e.max_w, e.max_h) == 1, "--hw-max");
  return refused;
}

void QvplayEngineSummary(FILE* out, const QvplayEngine& e) {
  if (!e.asked()) return;
  fprintf(out, "qvplay: engine=%s nv12=%llu yv12=%llu fallbacks=%llu\n",
          e.engine == 1 ? "hw" : "sw", static_cast<unsigned long long>(e.nv12),
          static_cast<unsigned long long>(e.yv12), static_cast<unsigned long long>(e.fallbacks));
}
