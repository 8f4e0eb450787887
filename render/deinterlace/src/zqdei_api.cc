// ZQDEI_* entry points: the instance in the caller's memory and the two
// frame methods built from the line routines.
#include <atomic>
#include <cstring>

#include "zqdei.h"
#include "zqdei_lines.h"

namespace zqdei {
namespace {

constexpr uint32_t kMagic = 0x5A514445;  // "ZQDE"
constexpr int32_t kOverhead = 1096;      // the instance and its 64-byte alignment

// Read once per ZQDEI_Create; instances that exist already keep the routines they were given.
std::atomic<bool> g_plain{false};

// Lives at the first 64-byte boundary of the caller's memory with the history right behind it. The
// history pointer refers to that same memory, so the block can be neither moved nor released while
// the handle is in use.
struct Instance {
  uint32_t magic;
  int32_t last_method, last_level, last_force;
  int32_t width, height, chroma_width;
  int32_t changed;
  uint8_t* history;  // the previous frame's field 1 luma, height / 2 lines of width
  FiveTapFn five_tap;
  MotionFn motion;
};
static_assert(sizeof(Instance) + 63 <= kOverhead, "instance outgrows its counted size");

// Gives null for a null handle or one without the magic number. The handle is dereferenced for
// that test, so it must point at readable memory.
Instance* FromHandle(void* h) {
  auto* inst = static_cast<Instance*>(h);
  return inst != nullptr && inst->magic == kMagic ? inst : nullptr;
}

// Uses memcpy, so source and destination lines must not overlap.
void CopyLine(uint8_t* dst, const uint8_t* src, int n) {
  std::memcpy(dst, src, static_cast<size_t>(n));
}

void FiveTapLuma(const Instance* inst, const ZQDEI_FRAME_PARAM* f) {
  const ptrdiff_t sp = f->src_luma_pitch, dp = f->dst_luma_pitch;
  const int w = inst->width, h = inst->height;
  auto f0 = [&](int k) { return f->src_y0 + k * sp; };
  auto f1 = [&](int k) { return f->src_y1 + k * sp; };
  auto dst = [&](int line) { return f->dst_y + line * dp; };
  CopyLine(dst(0), f0(0), w);
  CopyLine(dst(1), f1(0), w);
  int k = 1;
  for (; 2 * k < h - 2; ++k) {
    CopyLine(dst(2 * k), f0(k), w);
    inst->five_tap(f1(k), f0(k), f0(k + 1), f1(k - 1), f1(k + 1), dst(2 * k + 1), w);
  }
  CopyLine(dst(2 * k), f0(k), w);
  CopyLine(dst(2 * k + 1), f1(k), w);
}

// Needs a history filled by an earlier frame; ZQDEI_DeInterlaceProcess comes here only when
// changed and force are both 0.
void MotionLuma(const Instance* inst, const ZQDEI_FRAME_PARAM* f, int shift) {
  const ptrdiff_t sp = f->src_luma_pitch, dp = f->dst_luma_pitch;
  const int w = inst->width, half = inst->height / 2;
  auto f0 = [&](int k) { return f->src_y0 + k * sp; };
  auto f1 = [&](int k) { return f->src_y1 + k * sp; };
  auto prev = [&](int k) { return inst->history + static_cast<ptrdiff_t>(k) * w; };
  auto dst = [&](int line) { return f->dst_y + line * dp; };
  for (int k = 0; k < half; ++k) CopyLine(dst(2 * k), f0(k), w);
  CopyLine(dst(1), f1(0), w);
  CopyLine(dst(2 * half - 1), f1(half - 1), w);
  for (int k = 1; k <= half - 2; ++k) {
    inst->motion(f1(k - 1), f1(k), f1(k + 1), prev(k - 1), prev(k), prev(k + 1), f0(k), f0(k + 1),
                 dst(2 * k + 1), w, shift);
  }
}

// Both destination chroma lines of a pair from field 0, or field 0 then 1.
void Chroma(const Instance* inst, const ZQDEI_FRAME_PARAM* f, bool weave) {
  const ptrdiff_t sp = f->src_chroma_pitch, dp = f->dst_chroma_pitch;
  const int cw = inst->chroma_width;
  for (int i = 0; i < inst->height / 4; ++i) {
    CopyLine(f->dst_u + 2 * i * dp, f->src_u0 + i * sp, cw);
    CopyLine(f->dst_u + (2 * i + 1) * dp, (weave ? f->src_u1 : f->src_u0) + i * sp, cw);
    CopyLine(f->dst_v + 2 * i * dp, f->src_v0 + i * sp, cw);
    CopyLine(f->dst_v + (2 * i + 1) * dp, (weave ? f->src_v1 : f->src_v0) + i * sp, cw);
  }
}

// Must run after the luma is built, since MotionLuma reads the older field from the same buffer.
void KeepHistory(Instance* inst, const ZQDEI_FRAME_PARAM* f) {
  const int w = inst->width, half = inst->height / 2;
  // A packed field goes over in one copy; a woven source has the other field's lines in between
  // and is taken line by line.
  if (f->src_luma_pitch == w) {
    std::memcpy(inst->history, f->src_y1, static_cast<size_t>(w) * half);
    return;
  }
  for (int k = 0; k < half; ++k) {
    CopyLine(inst->history + static_cast<ptrdiff_t>(k) * w,
             f->src_y1 + static_cast<ptrdiff_t>(k) * f->src_luma_pitch, w);
  }
}

}  // namespace

void ForcePlainLines(bool on) { g_plain.store(on); }

}  // namespace zqdei

using namespace zqdei;

extern "C" {

int32_t ZQDEI_GetMemSize(ZQDEI_CREATE_PARAM* param) {
  if (param == nullptr) return ZQDEI_ERR_NULL;
  // Computed in 64 bits, so a large size is refused instead of wrapping. For 720 x 576 it is 720 *
  // 288 * 2 + 1096 = 415816.
  const int64_t size = static_cast<int64_t>(param->width) * (param->height / 2) * 2 + kOverhead;
  if (param->width < 0 || param->height < 0 || size > INT32_MAX) return ZQDEI_ERR_SIZE;
  param->size = static_cast<int32_t>(size);
  return ZQDEI_OK;
}

int32_t ZQDEI_Create(ZQDEI_CREATE_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr) return ZQDEI_ERR_NULL;
  // Odd heights would take the last line pair from past the fields.
  if (param->height < 480 || param->width < 704 || param->width % 16 != 0 ||
      param->height % 2 != 0 ||
      static_cast<int64_t>(param->width) * param->height > INT32_MAX / 2) {
    return ZQDEI_ERR_SIZE;
  }
  const uintptr_t base = reinterpret_cast<uintptr_t>(param->memory);
  // Rounds up to a multiple of 64, skipping at most 63 bytes: 0x1008 becomes 0x1040. The handle
  // can therefore differ from param->memory.
  auto* inst = reinterpret_cast<Instance*>((base + 63) & ~uintptr_t{63});
  std::memset(inst, 0, sizeof(*inst));
  inst->magic = kMagic;
  inst->last_method = ZQDEI_METHOD_5TAP;
  inst->last_force = 0;
  inst->width = param->width;
  inst->height = param->height;
  inst->chroma_width = param->width / 2;
  // Sends the first motion-adaptive frame through the 5-tap luma, as there is no history yet.
  inst->changed = 1;
  inst->history = reinterpret_cast<uint8_t*>(inst + 1);
  inst->five_tap = FiveTapPlain;
  inst->motion = MotionPlain;
#if defined(QV_ZQDEI_X86)
  __builtin_cpu_init();
  if (!g_plain.load() && __builtin_cpu_supports("avx2")) {
    inst->five_tap = FiveTapAvx2;
    inst->motion = MotionAvx2;
  }
#endif
  *handle = inst;
  return ZQDEI_OK;
}

int32_t ZQDEI_DeInterlaceProcess(void* handle, ZQDEI_FRAME_PARAM* f) {
  Instance* inst = FromHandle(handle);
  if (inst == nullptr || f == nullptr || f->src_y0 == nullptr || f->src_u0 == nullptr ||
      f->src_v0 == nullptr || f->src_y1 == nullptr || f->src_u1 == nullptr ||
      f->src_v1 == nullptr || f->dst_y == nullptr || f->dst_u == nullptr || f->dst_v == nullptr) {
    return ZQDEI_ERR_NULL;
  }
  // The limit is the pitch of a woven frame, where a field's next line is two picture lines on:
  // 1440 for width 720.
  if (f->src_luma_pitch > 2 * inst->width) return ZQDEI_ERR_PARAM;
  // The 5-tap method and forced frames keep no history, so after a switch the stored field may be
  // stale. The flag is cleared only at the successful end, so a refused call does not lose it.
  if (f->method != inst->last_method || f->force != inst->last_force) inst->changed = 1;
  inst->last_method = f->method;
  inst->last_level = f->level;
  inst->last_force = f->force;
  if (f->method == ZQDEI_METHOD_5TAP) {
    FiveTapLuma(inst, f);
    Chroma(inst, f, true);
  } else if (f->method == ZQDEI_METHOD_MOTION) {
    if (f->level < 2 || f->level > 6) return ZQDEI_ERR_PARAM;
    Chroma(inst, f, false);
    if (inst->changed || f->force != 0) {
      FiveTapLuma(inst, f);
    } else {
      MotionLuma(inst, f, f->level - 2);
    }
    // Also runs after the 5-tap fallback, which is what lets the next frame use motion.
    if (f->force == 0) KeepHistory(inst, f);
  } else {
    return ZQDEI_ERR_METHOD;
  }
  inst->changed = 0;
  return ZQDEI_OK;
}

int32_t ZQDEI_GetVersion(void) { return ZQDEI_VERSION; }

}  // extern "C"
