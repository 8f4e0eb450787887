/*
 * Carries the engine flags from the command line to a port and tells afterwards which decoder gave
 * the pictures. One QvplayEngine holds it all: the options are parsed into it, QvplayEngineApply()
 * sets them on the port before play, and Picture() and OnReport() count into it during playback
 * for the closing summary. With the hardware engine its address is handed to the port as callback
 * data, so it must stay in place for as long as reports can come.
 */
#include "tools/qvplay/qvplay_engine.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "mp_api.h"
#include "playq7_api.h"
#include "tools/qvplay/qvplay_options.h"

namespace {

// Values above any character code, so that they cannot clash with short options in getopt_long's
// result.
enum { kEngine = 1700, kHwReset, kHwMax };

constexpr int kKindYv12 = 3;
constexpr int kKindNv12 = 5;

// A run-time report of the port (e.g. a frame the platform decoder dropped), on the thread that
// met it.
void OnReport(void*, MP_RUNTIME_INFO* info, void* user, int stream) {
  auto* e = static_cast<QvplayEngine*>(user);
  if (info == nullptr || e == nullptr) return;
  // Atomic because reports come in on the port's threads; counted before the output check, so a
  // report without an output still shows in the total.
  std::atomic_ref<uint64_t>(e->reports).fetch_add(1);
  if (e->report_out == nullptr) return;
  fprintf(e->report_out,
          "qvplay: report module=%u kind=%u code=%u frame=%u stamp=%u byte=%u stream=%d\n",
          info->nModule, info->nKind, info->nCode, info->nFrameNum, info->nTimeStamp,
          info->nByte & 0xFF, stream);
}

}  // namespace

const char kQvplayEngineUsage[] =
    "  --engine sw|hw      decode H.264 and H.265 in software (default) or with the platform's\n"
    "                      hardware decoder (NV12 pictures; software takes over where it cannot\n"
    "                      serve, e.g. at the first B frame)\n"
    "  --hw-reset          with --engine hw: a hardware decode error re-initialises the decoder\n"
    "                      instead of switching to software\n"
    "  --hw-max WxH        the largest picture size handed to the hardware decoder\n"
    "With --engine hw each run-time report of the port (a frame the hardware decoder dropped\n"
    "or could not hand over, a decode error) is a line qvplay: report module=M kind=K code=C\n"
    "frame=N stamp=MS byte=B stream=S. With --engine the summary adds\n"
    "qvplay: engine=sw|hw nv12=N yv12=N fallbacks=N reports=N.\n";

// Counts a fallback only where YV12 directly follows NV12: kinds 5, 5, 3, 3 give nv12=2 yv12=2
// fallbacks=1, while a stream that is YV12 from its start gives none, last_kind being 0 then.
void QvplayEngine::Picture(int kind) {
  if (kind == kKindNv12) ++nv12;
  if (kind == kKindYv12) {
    ++yv12;
    if (last_kind == kKindNv12) ++fallbacks;
  }
  // Other kinds leave last_kind alone, so one in between does not hide a switch.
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
      // Catches trailing text: "640x480" fills two fields and passes, "640x480p" fills three and
      // "640" one, and both are refused.
      char tail = 0;
      *ok =
          sscanf(arg, "%dx%d%c", &w, &h, &tail) == 2 && w > 0 && h > 0 && w <= 16384 && h <= 16384;
      // A refused value leaves max_w at -1, which means not asked.
      if (*ok) e->max_w = w, e->max_h = h;
      return true;
    }
    default:
      return false;
  }
}

int QvplayEngineApply(int32_t port, QvplayEngine* ep, FILE* out) {
  const QvplayEngine& e = *ep;
  int refused = 0;
  // A refusal does not stop the later steps, so one call reports them all.
  auto step = [&](bool ok, const char* what) { refused += QvplayRefused(stderr, port, ok, what); };
  if (e.engine == 1) {
    // The platform's decoder on this machine is the stand-in with libavcodec behind, unless
    // the environment names another.
    setenv("QV_HW_VIDEO_DECODER", "libavcodec", 0);
    // Set before the callback is registered, so that the first report already finds its output.
    ep->report_out = out;
    step(PlayQ7WithHandle(
             port, -1, [ep](void* h) { return MP_RegisterRunTimeInfoCB(h, OnReport, ep, 0); }) == 0,
         "the run-time report callback");
  }
  // Without --engine the port keeps its own default.
  if (e.engine >= 0) {
    step(PlayQ7_SetDecodeEngine(port, static_cast<uint32_t>(e.engine)) == 1, "--engine");
  }
  if (e.reset) step(PlayQ7_SetResetHardDecodeFlag(port, 1) == 1, "--hw-reset");
  if (e.max_w >= 0) step(PlayQ7_SetMaxHDSize(port, e.max_w, e.max_h) == 1, "--hw-max");
  return refused;
}

void QvplayEngineSummary(FILE* out, const QvplayEngine& e) {
  if (!e.asked()) return;
  fprintf(out, "qvplay: engine=%s nv12=%llu yv12=%llu fallbacks=%llu reports=%llu\n",
          e.engine == 1 ? "hw" : "sw", static_cast<unsigned long long>(e.nv12),
          static_cast<unsigned long long>(e.yv12), static_cast<unsigned long long>(e.fallbacks),
          static_cast<unsigned long long>(std::atomic_ref<const uint64_t>(e.reports).load()));
}
