// ZQALDC_* entry points: memory, configuration, the checks of a picture and
// the two correction modes.
#include <cmath>
#include <cstring>

#include "zqaldc.h"
#include "zqaldc_internal.h"

namespace zqaldc {
namespace {

// Serves both as the least magnitude of a distortion coefficient and as the tolerance within which
// SameBuild keeps a table.
constexpr float kTiny = 1.0f / 8388608.0f;  // 2^-23

// Rounds up to a multiple of 128: 128 stays 128 and 129 becomes 256.
uint64_t Align128(uint64_t n) { return (n + 127) & ~uint64_t{127}; }

bool CapabilityValid(const ZQALDC_CAPABILITY* c) {
  return c->width >= 64 && c->width <= 8192 && c->height >= 64 && c->height <= 8192 &&
         (c->mode == ZQALDC_MODE_PER_PIXEL || c->mode == ZQALDC_MODE_TABLE);
}

uint64_t PersistentSize(const ZQALDC_CAPABILITY* c) {
  uint64_t n = kInstanceSize;
  if (c->mode == ZQALDC_MODE_TABLE) {
    const uint64_t px = static_cast<uint64_t>(c->width) * static_cast<uint64_t>(c->height);
    // Each pixel needs two int16 coordinates and two fraction bytes. For 64 x 64 that is 16384 +
    // 8192 bytes, plus 256 spare. ZQALDC_Create lays the tables out with the same formula, so the
    // two must change together.
    n += Align128(4 * px) + Align128(2 * px) + 256;
  }
  return n;
}

// Reads the magic through the pointer, so a non-null handle must at least point to readable
// memory.
Instance* FromHandle(void* h) {
  auto* inst = static_cast<Instance*>(h);
  return inst != nullptr && inst->magic == kMagic ? inst : nullptr;
}

// The order decides which code a picture with several errors gets: an odd width with a short pitch
// reports the pitch. Even sizes matter because PerPixel writes chroma only at odd rows and
// columns.
int32_t CheckPicture(const ZQALDC_PICTURE* p) {
  if (p->format != ZQALDC_FORMAT_YV12) return ZQALDC_ERR_FORMAT;
  if (p->width < 64 || p->width > 8192 || p->height < 64 || p->height > 8192)
    return ZQALDC_ERR_PICTURE_SIZE;
  if (p->pitch_y < p->width || p->pitch_u < p->width / 2 || p->pitch_v < p->width / 2)
    return ZQALDC_ERR_PITCH;
  if (p->width % 2 != 0 || p->height % 2 != 0) return ZQALDC_ERR_PICTURE_SIZE;
  if (p->y == nullptr || p->u == nullptr || p->v == nullptr) return ZQALDC_ERR_PLANE;
  return ZQALDC_OK;
}

// Written so that NaN fails every test.
int32_t CheckCamera(const ZQALDC_CAMERA& c, int32_t w, int32_t h) {
  // ZQALDC_SetConfig stores values unchecked, so they are tested here against the current input's
  // size. A camera that was never set is still all zeros from ZQALDC_Create and ends at this line.
  if (!(c.cx > 0)) return ZQALDC_ERR_CX_ZERO;
  if (!(c.cy > 0)) return ZQALDC_ERR_CY_ZERO;
  if (!(c.fx > 0)) return ZQALDC_ERR_FX_ZERO;
  if (!(c.fy > 0)) return ZQALDC_ERR_FY_ZERO;
  if (!(c.cx < w)) return ZQALDC_ERR_CX_SIZE;
  if (!(c.cy < h)) return ZQALDC_ERR_CY_SIZE;
  if (!(c.fx < w)) return ZQALDC_ERR_FX_SIZE;
  if (!(c.fy < h)) return ZQALDC_ERR_FY_SIZE;
  if (!(std::fabs(c.k1) >= kTiny)) return ZQALDC_ERR_K1;
  if (!(std::fabs(c.k2) >= kTiny)) return ZQALDC_ERR_K2;
  if (!(std::fabs(c.k3) >= kTiny)) return ZQALDC_ERR_K3;
  if (!(std::fabs(c.p1) >= kTiny)) return ZQALDC_ERR_P1;
  if (!(std::fabs(c.p2) >= kTiny)) return ZQALDC_ERR_P2;
  return ZQALDC_OK;
}

// Depends on fx to p2 being the first nine floats of ZQALDC_CAMERA with nothing between them;
// SameBuild indexes them and BuildTable copies them as one array.
const float* Used(const ZQALDC_CAMERA& c) { return &c.fx; }  // the nine values the model reads

// Rebuilds the model on every call and uses no table, so it also runs on an instance created for
// table mode and does not limit the output to the created size. The instance's scratch memory is
// handed to BuildModel, so two calls on one instance must not overlap.
int32_t PerPixel(Instance* inst, const ZQALDC_PICTURE* in, const ZQALDC_PICTURE* out) {
  Model m;
  const int32_t r =
      BuildModel(inst->camera, inst->ratio.ratio, in->width, in->height, inst->scratch, &m);
  if (r != ZQALDC_OK) return r;
  const int32_t w = out->width, h = out->height;
  const ptrdiff_t ip = in->pitch_y;
  for (int32_t i = 0; i < h; ++i) {
    for (int32_t j = 0; j < w; ++j) {
      double sx, sy;
      SourcePosition(m, w, h, j, i, &sx, &sy);
      // Has to come before the casts and reads below: the interpolation touches column n + 1 and
      // row k + 1, so it relies on Inside accepting only positions that have those neighbours.
      const bool inside = Inside(m, sx, sy);
      uint8_t y = 0, u = 128, v = 128;
      if (inside) {
        const int32_t n = static_cast<int32_t>(sx), k = static_cast<int32_t>(sy);
        const double a = sx - n, c = sy - k;
        const uint8_t* p = in->y + k * ip + n;
        // The four weights add up to 1. For a = 0.25 and c = 0.5 they are 0.375, 0.125, 0.375 and
        // 0.125.
        const double value =
            (1 - a) * (1 - c) * p[0] + a * (1 - c) * p[1] + c * (1 - a) * p[ip] + a * c * p[ip + 1];
        // Truncates: 99.9 becomes 99.
        y = static_cast<uint8_t>(value);
        // Takes the nearest chroma sample without interpolation: n = 4 gives 2 and n = 5 gives 3.
        // In a row 64 wide n = 62 gives 31, the last sample, while 63 would already step past it.
        u = in->u[((k + 1) / 2) * in->pitch_u + (n + 1) / 2];
        v = in->v[((k + 1) / 2) * in->pitch_v + (n + 1) / 2];
      }
      out->y[i * out->pitch_y + j] = y;
      // The block's last pixel decides its chroma sample.
      if ((i & 1) && (j & 1)) {
        out->u[(i / 2) * out->pitch_u + j / 2] = u;
        out->v[(i / 2) * out->pitch_v + j / 2] = v;
      }
    }
  }
  return ZQALDC_OK;
}

// Tells whether the stored table still fits this call. Both picture sizes must match, since the
// table is indexed by output width and holds input coordinates.
bool SameBuild(const Instance* inst, const ZQALDC_PICTURE* in, const ZQALDC_PICTURE* out) {
  if (!inst->built || inst->built_out_w != out->width || inst->built_out_h != out->height ||
      inst->built_in_w != in->width || inst->built_in_h != in->height) {
    return false;
  }
  // One sum over the ratio and the nine camera values, so small changes add up. A shift of 5e-8 in
  // k1 alone keeps the table. A NaN ratio makes the comparison false and forces a rebuild.
  float diff = std::fabs(inst->built_ratio - inst->ratio.ratio);
  for (int k = 0; k < 9; ++k) diff += std::fabs(inst->built_camera[k] - Used(inst->camera)[k]);
  return diff <= kTiny;
}

int32_t BuildTable(Instance* inst, const ZQALDC_PICTURE* in, const ZQALDC_PICTURE* out) {
  Model m;
  const int32_t r =
      BuildModel(inst->camera, inst->ratio.ratio, in->width, in->height, inst->scratch, &m);
  if (r != ZQALDC_OK) return r;
  const int32_t w = out->width, h = out->height;
  for (int32_t i = 0; i < h; ++i) {
    for (int32_t j = 0; j < w; ++j) {
      double sx, sy;
      SourcePosition(m, w, h, j, i, &sx, &sy);
      // Entries are packed by the current output width, not by the width the instance was created
      // with.
      const size_t e = static_cast<size_t>(i) * w + j;
      // A position left of or above the input is outside too: truncation
      // would give entry 0 with a negative fraction.
      if (!Inside(m, sx, sy)) {
        inst->map[2 * e] = inst->map[2 * e + 1] = 0;
        inst->frac[2 * e] = inst->frac[2 * e + 1] = 0;
        continue;
      }
      const int32_t u = static_cast<int32_t>(sx), v = static_cast<int32_t>(sy);
      // Coordinates stay below 8192 because CheckPicture limits the input, so int16 is enough.
      inst->map[2 * e] = static_cast<int16_t>(u);
      inst->map[2 * e + 1] = static_cast<int16_t>(v);
      // The fraction in 1/256 steps, truncated: 0.75 is stored as 192, and anything below 1 gives
      // at most 255.
      inst->frac[2 * e] = static_cast<uint8_t>((sx - u) * 256);
      inst->frac[2 * e + 1] = static_cast<uint8_t>((sy - v) * 256);
    }
  }
  // Recorded only once the table is complete. If BuildModel fails, the old table and its old
  // description remain and still match each other. ZQALDC_GetConfig reports these values too.
  std::memcpy(inst->built_camera, Used(inst->camera), sizeof(inst->built_camera));
  inst->built_ratio = inst->ratio.ratio;
  inst->built_out_w = w;
  inst->built_out_h = h;
  inst->built_in_w = in->width;
  inst->built_in_h = in->height;
  inst->built = 1;
  return ZQALDC_OK;
}

// Applies the table, rebuilding it first if needed. It writes to the input picture for a moment,
// so the planes must be writable and no other thread may read them during the call.
int32_t Table(Instance* inst, ZQALDC_PICTURE* in, const ZQALDC_PICTURE* out) {
  // Null when the instance was created for the per-pixel mode.
  if (inst->map == nullptr || inst->frac == nullptr) return ZQALDC_ERR_NULL;
  // The tables hold the capability's pixels, one output line after another.
  if (out->width > inst->width || out->height > inst->height) return ZQALDC_ERR_MEMORY;
  if (out->pitch_y != out->width) return ZQALDC_ERR_PITCH;
  if (!SameBuild(inst, in, out)) {
    const int32_t r = BuildTable(inst, in, out);
    if (r != ZQALDC_OK) return r;
  }
  // Outside pixels read entry (0, 0) with no fraction: black and grey.
  const uint8_t y0 = in->y[0], u0 = in->u[0], v0 = in->v[0];
  in->y[0] = 0;
  in->u[0] = 128;
  in->v[0] = 128;
  // A zero entry gives full weight to the first luma sample, now 0. In RemapAvx2 its chroma index
  // is (0 + 1) >> 1 = 0, which picks the 128 set above.
  SelectRemap()(inst->map, inst->frac, out->width, out->height, in, out);
  in->y[0] = y0;
  in->u[0] = u0;
  in->v[0] = v0;
  return ZQALDC_OK;
}

}  // namespace
}  // namespace zqaldc

using namespace zqaldc;

extern "C" {

// First step of the setup: fills in sizes and alignment and clears the bases. The caller then
// supplies memory, for instance with ZQA_AllocMemTab, and passes the same capability and table to
// ZQALDC_Create.
int32_t ZQALDC_GetMemSize(const ZQALDC_CAPABILITY* cap, ZQA_MEM_TAB tab[2]) {
  if (cap == nullptr || tab == nullptr) return ZQALDC_ERR_NULL;
  if (!CapabilityValid(cap)) return ZQALDC_ERR_CAPABILITY;
  const uint64_t persistent = Align128(PersistentSize(cap));
  if (persistent > UINT32_MAX) return ZQALDC_ERR_OVERFLOW;
  tab[0] = ZQA_MEM_TAB{static_cast<uint32_t>(persistent), 128, nullptr};
  tab[1] = ZQA_MEM_TAB{kScratchSize, 128, nullptr};
  return ZQALDC_OK;
}

// Allocates nothing: the handle is the start of the first block, so the caller must keep both
// blocks for as long as it uses the handle.
int32_t ZQALDC_Create(const ZQALDC_CAPABILITY* cap, ZQA_MEM_TAB tab[2], void** handle) {
  if (cap == nullptr || tab == nullptr || handle == nullptr) return ZQALDC_ERR_NULL;
  const int32_t r = ZQA_CheckMemTab(tab, 2, 128);
  if (r != ZQALDC_OK) return r;
  if (!CapabilityValid(cap)) return ZQALDC_ERR_CAPABILITY;
  // The base is tested again because ZQA_CheckMemTab passes over entries of size 0.
  if (tab[0].size < kInstanceSize || tab[0].base == nullptr) return ZQALDC_ERR_MEMORY;
  if (tab[0].size < PersistentSize(cap) || tab[1].size < kScratchSize || tab[1].base == nullptr) {
    return ZQALDC_ERR_MEMORY;
  }
  auto* inst = static_cast<Instance*>(tab[0].base);
  // Clears only the instance, not the tables. With built at 0, the first table call fills them
  // before they are read.
  std::memset(inst, 0, kInstanceSize);
  inst->magic = kMagic;
  inst->width = cap->width;
  inst->height = cap->height;
  inst->mode = cap->mode;
  if (cap->mode == ZQALDC_MODE_TABLE) {
    const uint64_t px = static_cast<uint64_t>(cap->width) * static_cast<uint64_t>(cap->height);
    auto* base = static_cast<uint8_t*>(tab[0].base) + kInstanceSize;
    inst->map = reinterpret_cast<int16_t*>(base);
    // For 64 x 64 the fractions start 16384 bytes after the map.
    inst->frac = base + Align128(4 * px);
  }
  inst->scratch = static_cast<double*>(tab[1].base);
  *handle = inst;
  return ZQALDC_OK;
}

// Only copies the record. Nothing needs to be marked as changed, because the next table call
// compares the new values with those of its table.
int32_t ZQALDC_SetConfig(void* handle, int32_t type, const void* record, int32_t size) {
  Instance* inst = FromHandle(handle);
  if (inst == nullptr || record == nullptr) return ZQALDC_ERR_NULL;
  switch (type) {
    case ZQALDC_CFG_CAMERA:
      if (size != static_cast<int32_t>(sizeof(ZQALDC_CAMERA))) return ZQALDC_ERR_CONFIG_SIZE;
      std::memcpy(&inst->camera, record, sizeof(ZQALDC_CAMERA));
      return ZQALDC_OK;
    case ZQALDC_CFG_RATIO:
      if (size != static_cast<int32_t>(sizeof(ZQALDC_RATIO))) return ZQALDC_ERR_CONFIG_SIZE;
      std::memcpy(&inst->ratio, record, sizeof(ZQALDC_RATIO));
      return ZQALDC_OK;
    default:
      return ZQALDC_ERR_CONFIG_TYPE;
  }
}

int32_t ZQALDC_GetConfig(void* handle, int32_t type, void* record, int32_t size) {
  Instance* inst = FromHandle(handle);
  if (inst == nullptr || record == nullptr) return ZQALDC_ERR_NULL;
  switch (type) {
    case ZQALDC_CFG_VERSION: {
      if (size != 4) return ZQALDC_ERR_CONFIG_SIZE;
      const int32_t v = ZQALDC_VERSION;
      std::memcpy(record, &v, 4);
      return ZQALDC_OK;
    }
    case ZQALDC_CFG_CAPABILITY: {
      if (size != static_cast<int32_t>(sizeof(ZQALDC_CAPABILITY))) return ZQALDC_ERR_CONFIG_SIZE;
      const ZQALDC_CAPABILITY c{inst->width, inst->height, inst->mode};
      std::memcpy(record, &c, sizeof(c));
      return ZQALDC_OK;
    }
    case ZQALDC_CFG_CAMERA: {
      if (size != static_cast<int32_t>(sizeof(ZQALDC_CAMERA))) return ZQALDC_ERR_CONFIG_SIZE;
      ZQALDC_CAMERA c{};
      // Returns the camera the current table was built with, not the one last set: zeros before
      // the first table, and unaffected by per-pixel calls. Only the reserved values come from the
      // last ZQALDC_SetConfig.
      std::memcpy(&c.fx, inst->built_camera, sizeof(inst->built_camera));
      std::memcpy(c.reserved, inst->camera.reserved, sizeof(c.reserved));
      std::memcpy(record, &c, sizeof(c));
      return ZQALDC_OK;
    }
    case ZQALDC_CFG_RATIO: {
      if (size != static_cast<int32_t>(sizeof(ZQALDC_RATIO))) return ZQALDC_ERR_CONFIG_SIZE;
      ZQALDC_RATIO r{};
      // Likewise the ratio of the current table; the reserved fields come back as zeros.
      r.ratio = inst->built_ratio;
      std::memcpy(record, &r, sizeof(r));
      return ZQALDC_OK;
    }
    default:
      return ZQALDC_ERR_CONFIG_TYPE;
  }
}

// The mode is chosen per call and is not compared with the created one. An unknown mode is
// reported only after both pictures and the camera have passed their checks.
int32_t ZQALDC_Process(void* handle, int32_t mode, ZQALDC_PICTURE* in, int32_t in_size,
                       ZQALDC_PICTURE* out, int32_t out_size) {
  Instance* inst = FromHandle(handle);
  if (inst == nullptr || in == nullptr || out == nullptr) return ZQALDC_ERR_NULL;
  if (in_size != static_cast<int32_t>(sizeof(ZQALDC_PICTURE)) ||
      out_size != static_cast<int32_t>(sizeof(ZQALDC_PICTURE))) {
    return ZQALDC_ERR_RECORD_SIZE;
  }
  int32_t r = CheckPicture(in);
  if (r == ZQALDC_OK) r = CheckPicture(out);
  if (r == ZQALDC_OK) r = CheckCamera(inst->camera, in->width, in->height);
  if (r != ZQALDC_OK) return r;
  if (mode == ZQALDC_MODE_PER_PIXEL) return PerPixel(inst, in, out);
  if (mode == ZQALDC_MODE_TABLE) return Table(inst, in, out);
  return ZQALDC_ERR_MODE;
}

}  // extern "C"
