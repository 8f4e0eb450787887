/*
 * Turns the private-data options into masks, lists and flags in one QvplayPrivate, then carries
 * them out on a playing port. Option parsing only fills the struct; QvplayPrivateBegin,
 * QvplayPrivateApply and QvplayPrivateFinish act on it, in that order around the port's life. The
 * two callbacks receive the same struct as their user pointer and add to its counters, which the
 * summary line prints. It must therefore stay at one address while they are registered.
 */
#include "tools/qvplay/qvplay_private.h"

#include <stdlib.h>
#include <string.h>

#include "playq7_api.h"
#include "tools/qvplay/qvplay_options.h"
#include "vek_intel_dec.h"

namespace {

struct Kind {
  const char* name;
  uint32_t bit;
};
// Parsing and QvplayPrivateApply both walk this table, and each bit goes unchanged to
// PlayQ7_RenderPrivateData as the kind, so a row added here is accepted by the options and
// switched on the port.
constexpr Kind kKinds[] = {{"ivs", 0x01},  {"motion", 0x02},  {"pos", 0x04}, {"picture", 0x08},
                           {"fire", 0x10}, {"thermal", 0x20}, {"osd", 0x40}};

bool OneKind(const std::string& t, uint32_t* bit) {
  for (const Kind& k : kKinds) {
    if (t == k.name) {
      *bit = k.bit;
      return true;
    }
  }
  char* end = nullptr;
  // Base 0 takes decimal, hex and octal alike: "16", "0x10" and "020" all give the fire bit.
  const unsigned long v = strtoul(t.c_str(), &end, 0);
  if (t.empty() || *end != '\0') return false;
  for (const Kind& k : kKinds) {
    // The number must equal one single bit of the table; a sum such as 3 is refused, and "1,2" is
    // the way to ask for both.
    if (v == k.bit) {
      *bit = k.bit;
      return true;
    }
  }
  return false;
}

// The decoder's per-block log: counts, and a line per block when a file is open.
void OnBlock(void* user, uint32_t type, uint32_t sub, uint32_t stamp, int result) {
  auto* p = static_cast<QvplayPrivate*>(user);
  // Every logged block counts here, but the summary line prints only `accepted`, the blocks whose
  // result was 0.
  ++p->blocks;
  if (result == 0) ++p->accepted;
  if (p->log != nullptr) {
    fprintf(p->log, "type=%u sub=%u stamp=%u result=0x%X\n", type, sub, stamp,
            static_cast<unsigned>(result));
  }
}

// Counts the calls and prints what each was given: the shown picture's frame information and
// its private record's kind and length (0 and no record when the picture has none).
void OnIvsDraw(int32_t, void*, FRAME_INFO* f, SYNCDATA_INFO* sync, void* user, int) {
  // Counted before the null check, so a call without a picture is part of the ivs_draw total too.
  ++static_cast<QvplayPrivate*>(user)->ivs_calls;
  if (f == nullptr) {
    printf("qvplay: ivs_draw none\n");
    return;
  }
  const unsigned kind = sync != nullptr ? sync->nWord0 : 0;
  const unsigned length = sync != nullptr ? sync->nWord1 : 0;
  const bool record = sync != nullptr && sync->pPrivate != nullptr;
  printf("qvplay: ivs_draw stamp=%d frame=%d size=%dx%d type=%d rate=%d private=%u:%u%s\n",
         f->nStamp, f->nFrameNum, f->nWidth, f->nHeight, f->nType, f->nFrameRate, kind, length,
         record ? "" : " no-record");
  // Gets the line out at once even when stdout is a pipe or file, where it would otherwise sit in
  // the buffer.
  fflush(stdout);
}

}  // namespace

const char kQvplayPrivateUsage[] =
    "Private data (with --view):\n"
    "  --overlay KINDS         draw these overlay kinds: ivs, motion, pos, picture, fire,\n"
    "                          thermal, osd, or their bits, comma separated\n"
    "  --overlay-off KINDS     ... do not draw these (ivs, motion and fire are on at first)\n"
    "  --overlay-sub KIND:SUB  sub-kinds of fire (16) or thermal (32) on, e.g. 32:7\n"
    "  --pos-bg RRGGBB:OPACITY the POS box colour, opacity in percent (default FF0000:60)\n"
    "  --ivs-draw-callback     register a drawing callback that takes over intelligent-video\n"
    "                          drawing; a line per call: qvplay: ivs_draw stamp=MS frame=N\n"
    "                          size=WxH type=T rate=FPS private=KIND:LENGTH [no-record]\n"
    "  --private-log FILE      a line per private block the decoder took: type, sub-type,\n"
    "                          time stamp, result\n"
    "  Prints qvplay: private=N (blocks accepted) ivs_draw=N.\n";

bool QvplayOverlayKinds(const char* text, uint32_t* kinds) {
  *kinds = 0;
  std::string all = text != nullptr ? text : "";
  size_t at = 0;
  // `<=` lets an empty last item be seen: for "ivs," `at` becomes 4, the size, the item is "" and
  // the whole list is refused. An empty or null text fails the same way.
  while (at <= all.size()) {
    const size_t comma = all.find(',', at);
    const std::string one =
        all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    uint32_t bit = 0;
    if (!OneKind(one, &bit)) return false;
    *kinds |= bit;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return *kinds != 0;
}

std::vector<option> QvplayWithPrivateOptions(const std::vector<option>& own) {
  std::vector<option> all;
  for (const option& o : own) {
    // Drops the caller's zero entry; getopt_long stops at the first one and would not see the
    // options appended below.
    if (o.name != nullptr) all.push_back(o);
  }
  all.push_back({"overlay", required_argument, nullptr, kQvplayOverlay});
  all.push_back({"overlay-off", required_argument, nullptr, kQvplayOverlayOff});
  all.push_back({"overlay-sub", required_argument, nullptr, kQvplayOverlaySub});
  all.push_back({"pos-bg", required_argument, nullptr, kQvplayPosBg});
  all.push_back({"ivs-draw-callback", no_argument, nullptr, kQvplayIvsDraw});
  all.push_back({"private-log", required_argument, nullptr, kQvplayPrivateLog});
  all.push_back({nullptr, 0, nullptr, 0});
  return all;
}

int QvplayPrivateOption(int code, const char* arg, QvplayPrivate* p) {
  switch (code) {
    case kQvplayOverlay:
    case kQvplayOverlayOff: {
      uint32_t kinds = 0;
      if (!QvplayOverlayKinds(arg, &kinds)) return -1;
      if (code == kQvplayOverlay) {
        // The later option wins, so no bit is ever in both masks: --overlay fire then
        // --overlay-off fire leaves 0x10 in `off` only.
        p->on |= kinds, p->off &= ~kinds;
      } else {
        p->off |= kinds, p->on &= ~kinds;
      }
      return 1;
    }
    case kQvplayOverlaySub: {
      unsigned kind = 0, sub = 0;
      char tail = 0;
      // `tail` catches anything after the sub-kind: "32:7x" converts three items and is refused,
      // "32:7" exactly two. The kind is decimal here, without names or hex.
      if (sscanf(arg, "%u:%u%c", &kind, &sub, &tail) != 2 || (kind != 0x10 && kind != 0x20) ||
          sub == 0 || sub > 15) {
        return -1;
      }
      p->subs.emplace_back(kind, sub);
      return 1;
    }
    case kQvplayPosBg: {
      // Only RRGGBB:OPACITY: six hex digits, then one to three decimal ones (no sign, prefix or
      // space, which the scanf conversions would let through).
      const size_t n = strlen(arg);
      // The length test comes first so that arg[6] and arg + 7 lie within the string.
      if (n < 8 || n > 10 || arg[6] != ':' || strspn(arg, "0123456789abcdefABCDEF") != 6 ||
          strspn(arg + 7, "0123456789") != n - 7) {
        return -1;
      }
      const unsigned rgb = static_cast<unsigned>(strtoul(std::string(arg, 6).c_str(), nullptr, 16));
      const unsigned opacity = static_cast<unsigned>(strtoul(arg + 7, nullptr, 10));
      // Three digits can reach 999, so the percentage still needs its own limit.
      if (opacity > 100) return -1;
      const uint32_t r = rgb >> 16, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
      p->pos_bg = true;
      // FF0000:60 gives 0x3C | 0xFF << 8 = 0x0000FF3C.
      p->pos_color = opacity | r << 8 | g << 16 | b << 24;
      return 1;
    }
    case kQvplayIvsDraw:
      p->ivs_draw = true;
      return 1;
    case kQvplayPrivateLog:
      p->log_path = arg;
      return 1;
    default:
      return 0;
  }
}

bool QvplayPrivateBegin(QvplayPrivate* p, std::string* error) {
  // Without a path `log` stays null and blocks are only counted. A failed open returns before the
  // callback is registered, leaving nothing to undo.
  if (!p->log_path.empty() && (p->log = fopen(p->log_path.c_str(), "w")) == nullptr) {
    *error = "cannot write " + p->log_path;
    return false;
  }
  CVekIntelDec::SetDefaultBlockLog(OnBlock, p);
  return true;
}

int QvplayPrivateApply(int32_t port, QvplayPrivate* p) {
  int refused = 0;
  // Adds up refusals without stopping, so one refused setting does not keep the later ones from
  // being tried.
  auto step = [&](bool ok, const char* what) { refused += QvplayRefused(stderr, port, ok, what); };
  // A kind named in neither mask gets no call and keeps the port's own setting.
  for (const Kind& k : kKinds) {
    if (p->on & k.bit)
      step(PlayQ7_RenderPrivateData(port, static_cast<int>(k.bit), 1) == 1, "--overlay");
    if (p->off & k.bit)
      step(PlayQ7_RenderPrivateData(port, static_cast<int>(k.bit), 0) == 1, "--overlay-off");
  }
  for (const auto& [kind, sub] : p->subs) {
    step(PlayQ7_RenderPrivateDataEx(port, static_cast<int>(kind), static_cast<int>(sub), 1) == 1,
         "--overlay-sub");
  }
  if (p->pos_bg) step(PlayQ7_SetPosBGRectColor(port, p->pos_color) == 1, "--pos-bg");
  if (p->ivs_draw) {
    step(PlayQ7_RegisterIVSDrawFunCB(port, OnIvsDraw, p) == 1, "--ivs-draw-callback");
  }
  return refused;
}

bool QvplayPrivateFinish(QvplayPrivate* p, bool quiet, FILE* out) {
  // Unhooked before the file is closed, so that OnBlock is not left registered with a closed log.
  CVekIntelDec::SetDefaultBlockLog(nullptr, nullptr);
  bool ok = true;
  if (p->log != nullptr) {
    // fclose writes out what is still buffered, so a full disk may show up only here.
    ok = fclose(p->log) == 0;
    p->log = nullptr;
  }
  if (!quiet) {
    fprintf(out, "qvplay: private=%llu ivs_draw=%llu\n",
            static_cast<unsigned long long>(p->accepted.load()),
            static_cast<unsigned long long>(p->ivs_calls.load()));
  }
  return ok;
}
