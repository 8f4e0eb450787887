// JPGDEC_* entry points: picture information, memory size, creation in the
// caller's block and the marker loop of one picture.
#include <cstring>

#include "jpgdec.h"
#include "jpgdec_internal.h"
#include "jpgdec_segments.h"

namespace jpgdec {
namespace {

// Walks the marker segments of a JPEG picture and drives the decoder that lives in one block of
// caller memory. The calls build on each other: the picture information supplies layout and size,
// the memory query turns them into a byte count, and creation lays out the block by the same size
// calculation before pictures are decoded. DecodeFrame sends each segment to its parser and each
// scan to the sequential or progressive decoder, with tables, restart state and progress flags
// kept in the Instance. Samples land either in the caller's planes or in internal ones, which are
// then cropped into the caller's.
constexpr uint8_t kSOF0 = 0xC0, kSOF1 = 0xC1, kSOF2 = 0xC2, kDHT = 0xC4, kSOI = 0xD8, kEOI = 0xD9,
                  kSOS = 0xDA, kDQT = 0xDB, kDRI = 0xDD, kAPP0 = 0xE0, kAPP14 = 0xEE, kAPP15 = 0xEF,
                  kCOM = 0xFE;

// Start-of-frame codes for lossless, differential and arithmetic coding, plus the reserved 0xC8.
// 0xC4 and 0xCC are absent from the run because they are DHT and DAC, not frame headers.
bool Unsupported(uint8_t m) {
  switch (m) {
    case 0xC3:
    case 0xC5:
    case 0xC6:
    case 0xC7:
    case 0xC8:
    case 0xC9:
    case 0xCA:
    case 0xCB:
    case 0xCD:
    case 0xCE:
    case 0xCF:
    case 0xF7:
    case 0xF8:  // JPEG-LS
      return true;
    default:
      return false;
  }
}

// Offset of the next 0xFF followed by 0xC0..0xFE from `from`, or n.
size_t FindMarker(const uint8_t* d, size_t n, size_t from) {
  for (size_t i = from; i + 1 < n; ++i) {
    if (d[i] != 0xFF) {
      const void* hit = std::memchr(d + i, 0xFF, n - i);
      if (hit == nullptr) return n;
      i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
      if (i + 1 >= n) return n;
    }
    // A stuffed FF 00 or a fill byte FF fails this test and the search moves on by one, so in FF
    // FF D8 the marker is found at offset 1.
    if (d[i + 1] >= 0xC0 && d[i + 1] <= 0xFE) return i;
  }
  return n;
}

// The magic is read through the pointer, so a non-null handle must point to readable memory. A
// block that JPGDEC_Create has not stamped is turned down here.
Instance* FromHandle(void* handle) {
  auto* inst = static_cast<Instance*>(handle);
  return inst != nullptr && inst->magic == kMagic ? inst : nullptr;
}

// For positive v, rounds up to a multiple of a: 1081 with a = 16 gives 1096 / 16 * 16 = 1088.
int32_t RoundUp(int32_t v, int32_t a) { return (v + a - 1) / a * a; }

// Bytes of the planes kept inside the instance (0 when pictures go straight
// to the caller's planes), and the progressive store, for a layout.
struct Sizes {
  // Zero has a meaning of its own: JPGDEC_Create takes it as the sign to decode straight into the
  // caller's planes.
  uint64_t planes;
  uint64_t store;
  int32_t used_w, used_h;
};

// JPGDEC_GetMemSize and JPGDEC_Create both rely on this result, so a change here moves the
// reported size and the layout together. An unlisted layout yields zeros, which is why both check
// LayoutListed first. Example: 4:2:0 at 1920x1080 is not a multiple of 16 in height, so planes =
// 1920 * 1088 * 3 / 2 = 3133440.
Sizes ComputeSizes(uint32_t layout, int32_t w, int32_t h, bool progressive) {
  Sizes s{};
  const uint64_t w16 = static_cast<uint64_t>(RoundUp(w, 16)),
                 h16 = static_cast<uint64_t>(RoundUp(h, 16));
  const uint64_t w8 = static_cast<uint64_t>(RoundUp(w, 8)),
                 h8 = static_cast<uint64_t>(RoundUp(h, 8));
  // Coefficient bytes per pixel, two for each stored sample: 4:2:0 has 1.5 samples per pixel and
  // so 3, grey 2, 4:4:4 6.
  uint64_t k = 0;
  switch (layout) {
    case JPGDEC_LAYOUT_420:
      // Blocks are written whole, so the caller's packed planes can be the target only when the
      // picture ends exactly on an MCU boundary.
      if (w % 16 == 0 && h % 16 == 0) {
        s.used_w = w;
        s.used_h = h;
      } else {
        s.planes = w16 * h16 * 3 / 2;
        s.used_w = static_cast<int32_t>(w16);
        s.used_h = static_cast<int32_t>(h16);
      }
      k = 3;
      break;
    case JPGDEC_LAYOUT_440:
    case JPGDEC_LAYOUT_422:
    case JPGDEC_LAYOUT_CB12_CR21:
    case JPGDEC_LAYOUT_CB21_CR12:
      s.planes = 2 * w16 * h16;
      s.used_w = static_cast<int32_t>(w16);
      s.used_h = static_cast<int32_t>(h16);
      k = 4;
      break;
    case JPGDEC_LAYOUT_GREY:
      if (w % 8 == 0 && h % 8 == 0) {
        s.used_w = w;
        s.used_h = h;
      } else {
        s.planes = w8 * h8;
        s.used_w = static_cast<int32_t>(w8);
        s.used_h = static_cast<int32_t>(h8);
      }
      k = 2;
      break;
    case JPGDEC_LAYOUT_444:
      s.planes = 3 * w16 * h16;
      s.used_w = static_cast<int32_t>(w16);
      s.used_h = static_cast<int32_t>(h16);
      k = 6;
      break;
    default:
      break;
  }
  if (progressive) {
    const uint64_t t = static_cast<uint64_t>(s.used_w) * static_cast<uint64_t>(s.used_h) * k;
    // Adds one byte per block of 64 two-byte coefficients, rounded up to 64. For 1920x1088 in
    // 4:2:0, t = 6266880 and t / 128 = 48960, already a multiple of 64.
    s.store = t + ((t / 128 + 63) & ~uint64_t{63});
  }
  return s;
}

// Gives a stream without DHT segments the standard tables to decode with. They are installed as
// counts and symbols; the lookup tables are derived later, before a scan.
void InstallDefaults(Instance* inst) {
  InstallTable(&inst->dc[0], kStdDcLumaCounts, kStdDcLumaSymbols);
  InstallTable(&inst->dc[1], kStdDcChromaCounts, kStdDcChromaSymbols);
  InstallTable(&inst->ac[0], kStdAcLumaCounts, kStdAcLumaSymbols);
  InstallTable(&inst->ac[1], kStdAcChromaCounts, kStdAcChromaSymbols);
}

// Copies the decoded picture from the internal planes into the caller's.
void ClipImage(const Instance* inst, const JPGDEC_DECODE_FRAME_PARAM* f) {
  // The target rows are packed at the even output width while the source rows are pitch bytes
  // apart, so the copy must go row by row.
  const int32_t w = f->out_width, h = f->out_height;
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(f->y + static_cast<size_t>(y) * w,
                inst->internal[0] + static_cast<size_t>(y) * inst->pitch[0],
                static_cast<size_t>(w));
  }
  if (inst->layout == JPGDEC_LAYOUT_GREY) return;
  for (int c = 1; c < 3; ++c) {
    uint8_t* dst = c == 1 ? f->cb : f->cr;
    for (int32_t y = 0; y < h / 2; ++y) {
      std::memcpy(dst + static_cast<size_t>(y) * (w / 2),
                  inst->internal[c] + static_cast<size_t>(y) * inst->pitch[c],
                  static_cast<size_t>(w / 2));
    }
  }
}

// Runs until an end marker follows an accepted frame header, an error occurs or no marker is left.
// Each branch either keeps the default position behind the segment or sets its own.
int32_t DecodeFrame(Instance* inst, uint8_t* d, size_t n) {
  size_t pos = 0;
  for (;;) {
    const size_t at = FindMarker(d, n, pos);
    if (at >= n) break;
    const uint8_t m = d[at + 1];
    const size_t seg = at + 2;  // the length field, for segments that have one
    const size_t left = n - seg;
    const size_t len = left >= 2 ? Be16(d + seg) : 0;
    // The length counts its own two bytes, so 2 is the smallest valid value. For a segment that is
    // cut short, pos becomes n and the loop ends unless a branch resets it.
    const bool whole = left >= 2 && len >= 2 && len <= left;
    pos = whole ? seg + len : n;
    if (m == kSOF0 || m == kSOF1 || m == kSOF2) {
      if (!whole) return JPGDEC_ERR_STREAM;
      const int32_t r = ApplyFrameHeader(inst, d + seg + 2, len - 2, m == kSOF2 ? 1 : 0);
      if (r != JPGDEC_OK) return r;
    } else if (Unsupported(m)) {
      return JPGDEC_ERR_UNSUPPORTED;
    } else if (m == kDHT) {
      if (!whole || ParseDht(inst, d + seg + 2, len - 2) != JPGDEC_OK) return JPGDEC_ERR_STREAM;
    } else if (m == kDQT) {
      if (!whole || ParseDqt(inst, d + seg + 2, len - 2) != JPGDEC_OK) return JPGDEC_ERR_STREAM;
    } else if (m == kSOI) {
      inst->restart_interval = 0;
      inst->restart_countdown = 0;
      // SOI has no length field; the two bytes read as one belong to whatever follows, so the
      // search resumes right behind the marker.
      pos = seg;
    } else if (m == kEOI) {
      // An end marker seen before a frame header was accepted does not finish the picture; it is
      // stepped over.
      if (inst->frame_accepted) return JPGDEC_OK;
      pos = seg;
    } else if (m == kSOS) {
      if (!inst->frame_accepted) {
        pos = seg;
        continue;
      }
      ScanHeader scan;
      if (!whole || !ParseScanHeader(inst, d + seg + 2, len - 2, &scan)) return JPGDEC_ERR_STREAM;
      const size_t data = seg + len;
      size_t resume = 0;
      // The entropy data is compacted where it lies, so the caller's stream bytes change.
      // compacted is the length the bit reader sees, while resume is the offset from data at which
      // the marker search goes on.
      const size_t compacted = CompactEntropyData(d + data, n - data, &resume);
      // Derivation waits until the scan starts because DHT and DQT segments may arrive between the
      // scans of one picture.
      if (!DeriveTables(inst)) return JPGDEC_ERR_STREAM;
      const bool ok = inst->frame_progressive
                          ? DecodeProgressiveScan(inst, &scan, d + data, compacted)
                          : DecodeSequentialScan(inst, &scan, d + data, compacted);
      if (!ok) return JPGDEC_ERR_STREAM;
      inst->scan_decoded = 1;
      pos = data + resume;
    } else if (m == kDRI) {
      // A restart segment of another length is ignored rather than refused, and the previous
      // interval stays in force.
      if (whole && len == 4) {
        inst->restart_interval = static_cast<int32_t>(Be16(d + seg + 2));
        inst->restart_countdown = 0;
      }
    } else if (m >= kAPP0 && m <= kAPP15) {
      if (left < 2 || len < 5 || len > left) return JPGDEC_ERR_STREAM;
      // Adobe's segment names the colour transform: only YCbCr (1) is decoded.
      if (m == kAPP14 && len >= 14 && std::memcmp(d + seg + 2, "Adobe", 5) == 0 &&
          d[seg + 2 + 5 + 6] != 1) {
        return JPGDEC_ERR_UNSUPPORTED;
      }
    } else if (m == kCOM) {
      // skipped by its length
    } else {
      pos = seg;  // DAC, RSTn, DNL, DHP, EXP, JPGn: no segment of ours
    }
  }
  // A stream that ends without EOI still counts as decoded if at least one scan went through.
  return inst->scan_decoded ? JPGDEC_OK : JPGDEC_ERR_STREAM;
}

}  // namespace
}  // namespace jpgdec

using namespace jpgdec;

extern "C" {

// Reads up to the first supported frame header and leaves the data unchanged. The fields of info
// are filled together after the header has been parsed, so a failure leaves them as they were.
int32_t JPGDEC_GetImageInfo(const uint8_t* data, int32_t length, JPGDEC_IMAGE_INFO* info) {
  if (info == nullptr || info->format == nullptr || length < 1) return JPGDEC_ERR_PARAM;
  if (data == nullptr) return JPGDEC_ERR_NULL;
  const size_t n = static_cast<size_t>(length);
  size_t pos = 0;
  for (;;) {
    const size_t at = FindMarker(data, n, pos);
    if (at >= n) return JPGDEC_ERR_STREAM;
    const uint8_t m = data[at + 1];
    const size_t seg = at + 2;
    // These markers stand alone without a length field, so the search continues directly behind
    // them.
    if (m == kSOI || m == kEOI || (m >= 0xD0 && m <= 0xD7)) {
      pos = seg;
      continue;
    }
    if (m == 0xC3) return JPGDEC_ERR_UNSUPPORTED;
    if (n - seg < 2) return JPGDEC_ERR_STREAM;
    const size_t len = Be16(data + seg);
    if (m == kSOF0 || m == kSOF1 || m == kSOF2) {
      FrameHeader f;
      if (len < 2 || len > n - seg || ReadFrameHeader(data + seg + 2, len - 2, &f) != JPGDEC_OK) {
        return JPGDEC_ERR_STREAM;
      }
      info->width = f.width;
      info->height = f.height;
      info->format->components = f.count;
      info->format->progressive = m == kSOF2 ? 1 : 0;
      info->format->layout = f.layout;
      return JPGDEC_OK;
    }
    // A length below 2 would put pos on the length field itself; stepping over two bytes avoids
    // that. pos may pass n, and FindMarker then returns n.
    pos = seg + (len < 2 ? 2 : len);
  }
}

int32_t JPGDEC_GetMemSize(JPGDEC_DECODER_PARAM* param) {
  if (param == nullptr || param->format == nullptr) return JPGDEC_ERR_PARAM;
  const uint32_t layout = param->format->layout;
  if (!LayoutListed(layout)) return JPGDEC_ERR_SIZE;
  if (param->width < 1 || param->height < 1 || param->width > kMaxDimension ||
      param->height > kMaxDimension) {
    return JPGDEC_ERR_UNSUPPORTED;
  }
  const Sizes s =
      ComputeSizes(layout, param->width, param->height, param->format->progressive != 0);
  if (s.used_w > kMaxDimension || s.used_h > kMaxDimension) return JPGDEC_ERR_UNSUPPORTED;
  // JPGDEC_Create moves the start of the block up by as much as 63 bytes to align it, which the
  // extra 1024 bytes cover. The sum is 64-bit so that the range check below sees it before it is
  // narrowed.
  const uint64_t total = kFixedSize + s.planes + s.store + kWatermarkSize + 1024;
  if (total > UINT32_MAX) return JPGDEC_ERR_UNSUPPORTED;
  param->size = static_cast<uint32_t>(total);
  return JPGDEC_OK;
}

// The output handle is cleared before the other arguments are checked, so a failed call leaves
// null there. The buffer must have the size JPGDEC_GetMemSize gave for the same width, height and
// format, since nothing here can measure it.
int32_t JPGDEC_Create(JPGDEC_DECODER_PARAM* param, void** instance) {
  if (instance == nullptr) return JPGDEC_ERR_PARAM;
  *instance = nullptr;
  if (param == nullptr || param->format == nullptr) return JPGDEC_ERR_PARAM;
  if (param->buffer == nullptr) return JPGDEC_ERR_NULL;
  const JPGDEC_FORMAT_INFO fmt = *param->format;
  if (!LayoutListed(fmt.layout)) return JPGDEC_ERR_UNSUPPORTED;
  if (param->width < 1 || param->height < 1 || param->width > kMaxDimension ||
      param->height > kMaxDimension) {
    return JPGDEC_ERR_UNSUPPORTED;
  }
  const bool progressive = fmt.progressive != 0;
  const Sizes s = ComputeSizes(fmt.layout, param->width, param->height, progressive);
  if (s.used_w > kMaxDimension || s.used_h > kMaxDimension) return JPGDEC_ERR_UNSUPPORTED;

  const uintptr_t base = reinterpret_cast<uintptr_t>(param->buffer);
  // Rounds up to a 64-byte boundary; an address ending in 0x10 moves up by 48. The handle is this
  // aligned address, so the caller must keep the original pointer to free the block.
  uint8_t* mem = reinterpret_cast<uint8_t*>((base + 63) & ~uintptr_t{63});
  auto* inst = reinterpret_cast<Instance*>(mem);
  // Clears the fixed part alone; planes, coefficient store and watermark area keep whatever the
  // caller's memory held.
  std::memset(mem, 0, kFixedSize);
  inst->magic = kMagic;
  inst->width = param->width;
  inst->height = param->height;
  inst->layout = fmt.layout;
  inst->components = fmt.layout == JPGDEC_LAYOUT_GREY ? 1 : 3;
  inst->progressive = progressive ? 1 : 0;
  int32_t mcu_w, mcu_h;
  LayoutMcu(fmt.layout, &mcu_w, &mcu_h);
  inst->aligned_w = RoundUp(param->width, mcu_w);
  inst->aligned_h = RoundUp(param->height, mcu_h);
  const int32_t aw = inst->aligned_w, ah = inst->aligned_h;
  uint8_t* p = mem + kFixedSize;
  inst->internal_planes = s.planes != 0;
  if (inst->internal_planes) {
    const size_t luma = static_cast<size_t>(aw) * static_cast<size_t>(ah);
    inst->internal[0] = p;
    if (fmt.layout == JPGDEC_LAYOUT_GREY) {
      inst->internal[1] = inst->internal[2] = p;
    } else {
      inst->internal[1] = p + luma;
      // Chroma is kept as 4:2:0 for each colour layout, so a chroma plane takes a quarter of the
      // luma bytes.
      inst->internal[2] = p + luma + luma / 4;
    }
    p += s.planes;
  }
  inst->pitch[0] = aw;
  inst->pitch[1] = inst->pitch[2] = aw / 2;
  if (progressive) {
    // Each component's blocks as its plane holds them (see the frame header's
    // grid), coefficients first, then a byte per block.
    uint8_t* q = p;
    const uint32_t lay = fmt.layout;
    const int32_t hn_max = static_cast<int32_t>(lay >> 28),
                  vn_max = static_cast<int32_t>((lay >> 24) & 15);
    for (int c = 0; c < inst->components; ++c) {
      const int32_t hn = static_cast<int32_t>((lay >> (28 - 8 * c)) & 15);
      const int32_t vn = static_cast<int32_t>((lay >> (24 - 8 * c)) & 15);
      // Set when a chroma component is sampled as densely as luma in that direction. Its blocks
      // then cover 4 plane samples instead of 8: with aw = 16, 4:4:4 gives 8 / 4 = 2 blocks across
      // and 4:2:0 gives 8 / 8 = 1.
      const int32_t hs = c > 0 && hn == hn_max ? 1 : 0, vs = c > 0 && vn == vn_max ? 1 : 0;
      CoefStore& st = inst->store[c];
      st.blocks_w = (c == 0 ? aw : aw / 2) / (8 >> hs);
      st.blocks_h = (c == 0 ? ah : ah / 2) / (8 >> vs);
      st.coef = reinterpret_cast<int16_t*>(q);
      // 64 coefficients of two bytes each make 128 bytes per block.
      q += static_cast<size_t>(st.blocks_w) * st.blocks_h * 128;
    }
    for (int c = 0; c < inst->components; ++c) {
      CoefStore& st = inst->store[c];
      st.last = q;
      q += static_cast<size_t>(st.blocks_w) * st.blocks_h;
    }
    // Advances by the reserved size, not to q, so the watermark area starts where ComputeSizes
    // places it.
    p += s.store;
  }
  inst->watermark = p;
  InstallDefaults(inst);
  SelectIdct(inst, PlainKernelsForced());
  *instance = inst;
  return JPGDEC_OK;
}

int32_t JPGDEC_DecodeOneFrame(void* instance, JPGDEC_DECODE_FRAME_PARAM* frame) {
  Instance* inst = FromHandle(instance);
  if (inst == nullptr) return JPGDEC_ERR_PARAM;
  if (frame == nullptr || frame->stream == nullptr || frame->y == nullptr || frame->cb == nullptr ||
      frame->cr == nullptr) {
    return JPGDEC_ERR_NULL;
  }
  if (frame->stream_length < 1) return JPGDEC_ERR_PARAM;
  if (inst->progressive) {
    for (int c = 0; c < inst->components; ++c) {
      CoefStore& st = inst->store[c];
      const size_t blocks = static_cast<size_t>(st.blocks_w) * st.blocks_h;
      // Resets the byte kept for each block; the much larger coefficient area is not wiped here.
      std::memset(st.last, 0, blocks);
      st.mask = 0;
      st.cleared = 0;
    }
  }
  // Chosen anew for each picture because the caller may pass different planes every time.
  if (inst->internal_planes) {
    for (int c = 0; c < 3; ++c) inst->plane[c] = inst->internal[c];
  } else {
    inst->plane[0] = frame->y;
    inst->plane[1] = frame->cb;
    inst->plane[2] = frame->cr;
  }
  inst->frame_accepted = 0;
  inst->scan_decoded = 0;
  inst->watermark_overflow = 0;
  inst->watermark_count = 0;
  const int32_t r = DecodeFrame(inst, frame->stream, static_cast<size_t>(frame->stream_length));
  // Must come before ClipImage, which copies by the even output size: a width of 1921 is delivered
  // as 1920. The size is written to the frame even when decoding failed.
  inst->width &= ~1;
  inst->height &= ~1;
  frame->out_width = inst->width;
  frame->out_height = inst->height;
  if (r == JPGDEC_OK && inst->internal_planes) ClipImage(inst, frame);
  if (r == JPGDEC_OK && inst->layout == JPGDEC_LAYOUT_GREY && inst->internal_planes) {
    const size_t quarter =
        static_cast<size_t>(inst->width / 2) * static_cast<size_t>(inst->height / 2);
    // 128 is the neutral chroma value, so a grey picture comes out colourless in the 4:2:0 planes.
    std::memset(frame->cb, 128, quarter);
    std::memset(frame->cr, 128, quarter);
  }
  return r;
}

int32_t JPGDEC_SetDecWatermark(void* instance, int32_t flag) {
  Instance* inst = FromHandle(instance);
  if (inst == nullptr) return JPGDEC_ERR_PARAM;
  // The setting holds for later pictures until it is changed; it starts as off because
  // JPGDEC_Create zeroes the instance.
  inst->watermark_on = flag != 0;
  return JPGDEC_OK;
}

// The block handed out lies inside the instance, so the caller must copy it before decoding the
// next picture. The 6 added to the payload length stands for the magic and the length field: a
// payload of 10 bytes returns 16.
int32_t JPGDEC_GetDecoderWatermark(void* instance, uint8_t** block) {
  Instance* inst = FromHandle(instance);
  if (inst == nullptr || block == nullptr) return JPGDEC_ERR_PARAM;
  if (!inst->watermark_on || inst->watermark_overflow || inst->watermark_count == 0) return 0;
  *block = inst->watermark;
  const int32_t length = static_cast<int32_t>(inst->watermark[4] | (inst->watermark[5] << 8)) + 6;
  const int32_t rows = inst->aligned_h / 16;
  // The block must also lie within this picture's bytes: the square of the
  // MCU rows exceeds rows x columns for portrait pictures.
  if (length > rows * rows || length > inst->watermark_count) return 0;
  return length;
}

int32_t JPGDEC_GetVersion(void) { return JPGDEC_VERSION; }

}  // extern "C"
