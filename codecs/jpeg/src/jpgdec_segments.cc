/*
 * Turns the marker segments of a picture into decoder state held in the Instance, and prepares the
 * entropy-coded bytes for the scan decoders. A frame header is accepted only if it fits the
 * buffers the instance already has, and it must come before a scan header, whose component ids are
 * looked up among those it stored. Huffman tables are installed as they are read and derived later
 * in one step, which has to precede the scan because the scan decoders test the valid flags.
 * Compaction also comes before decoding, since the reader's restart handling expects markers of
 * two bytes in unstuffed data.
 */
#include "jpgdec_segments.h"

#include <cstring>

namespace jpgdec {

// Each component gives two nibbles from the top down, horizontal then vertical: 2x2 1x1 1x1 packs
// to 0x22111100.
uint32_t PackLayout(const int32_t* h, const int32_t* v, int count) {
  uint32_t word = 0;
  for (int c = 0; c < count && c < 3; ++c) {
    word |= static_cast<uint32_t>(h[c] & 15) << (28 - 8 * c);
    word |= static_cast<uint32_t>(v[c] & 15) << (24 - 8 * c);
  }
  // All horizontal (then all vertical) factors 2 or absent: halve them, so
  // 2x2 2x2 2x2 counts as 4:4:4.
  if ((word & 0xD0D0D000u) == 0) word -= (word >> 1) & 0x78787878u;
  // 2x2 2x2 2x2 goes from 0x22222200 to 0x12121200 in the step above and to 0x11111100 here. One
  // factor other than 0 or 2 leaves its direction as coded.
  if ((word & 0x0D0D0D0Du) == 0) word -= (word >> 1) & 0x07878787u;
  return word;
}

bool LayoutListed(uint32_t code) {
  switch (code) {
    case JPGDEC_LAYOUT_GREY:
    case JPGDEC_LAYOUT_444:
    case JPGDEC_LAYOUT_440:
    case JPGDEC_LAYOUT_422:
    case JPGDEC_LAYOUT_420:
    case JPGDEC_LAYOUT_CB12_CR21:
    case JPGDEC_LAYOUT_CB21_CR12:
      return true;
    default:
      return false;
  }
}

void LayoutMcu(uint32_t code, int32_t* mcu_w, int32_t* mcu_h) {
  *mcu_w = 8 * static_cast<int32_t>(code >> 28);
  *mcu_h = 8 * static_cast<int32_t>((code >> 24) & 15);
}

int32_t ReadFrameHeader(const uint8_t* p, size_t n, FrameHeader* f) {
  if (n < 6) return JPGDEC_ERR_STREAM;
  f->precision = p[0];
  f->height = static_cast<int32_t>(Be16(p + 1));
  f->width = static_cast<int32_t>(Be16(p + 3));
  f->count = p[5];
  if (f->precision != 8) return JPGDEC_ERR_UNSUPPORTED;
  // The length is tested before the limit of three, so four components in 18 bytes are
  // unsupported, while a wrong length is a stream error.
  if (f->count < 1 || n != 3 * static_cast<size_t>(f->count) + 6) return JPGDEC_ERR_STREAM;
  if (f->count > 3) return JPGDEC_ERR_UNSUPPORTED;
  for (int c = 0; c < f->count; ++c) {
    const uint8_t* q = p + 6 + 3 * c;
    f->id[c] = q[0];
    f->h[c] = q[1] >> 4;
    f->v[c] = q[1] & 15;
    f->tq[c] = q[2];
  }
  f->layout = PackLayout(f->h, f->v, f->count);
  return JPGDEC_OK;
}

int32_t ParseDqt(Instance* inst, const uint8_t* p, size_t n) {
  size_t off = 0;
  // A table takes 65 bytes: precision and slot, then 64 values in zigzag order. A shorter tail is
  // left unread.
  while (n - off > 64) {
    const int pq = p[off] >> 4, tq = p[off] & 15;
    if (pq != 0 || tq > 3) return JPGDEC_ERR_STREAM;
    for (int k = 0; k < 64; ++k) inst->quant[tq][kZigzag[k]] = p[off + 1 + k];
    off += 65;
  }
  return JPGDEC_OK;
}

int32_t ParseDht(Instance* inst, const uint8_t* p, size_t n) {
  size_t off = 0;
  while (off < n) {
    if (n - off < 17) return JPGDEC_ERR_STREAM;
    const int tc = p[off] >> 4, th = p[off] & 15;
    if (tc > 1 || th > 3) return JPGDEC_ERR_STREAM;
    uint8_t counts[17] = {0};
    size_t total = 0;
    for (int l = 1; l <= 16; ++l) {
      counts[l] = p[off + l];
      total += counts[l];
    }
    // The symbols must fit both the table's 256 places and the bytes left; the 17-byte check above
    // keeps the subtraction from wrapping.
    if (total > 256 || total > n - off - 17) return JPGDEC_ERR_STREAM;
    InstallTable(tc == 0 ? &inst->dc[th] : &inst->ac[th], counts, p + off + 17);
    off += 17 + total;
  }
  return JPGDEC_OK;
}

// The checks all come before the first write, so a refused header leaves the instance as it was.
int32_t ApplyFrameHeader(Instance* inst, const uint8_t* p, size_t n, int32_t progressive) {
  FrameHeader f;
  const int32_t r = ReadFrameHeader(p, n, &f);
  if (r != JPGDEC_OK) return r;
  for (int c = 0; c < f.count; ++c) {
    if (f.tq[c] > 3) return JPGDEC_ERR_STREAM;
  }
  for (int c = 0; c < f.count; ++c) {
    if (f.h[c] < 1 || f.h[c] > 4 || f.v[c] < 1 || f.v[c] > 4) return JPGDEC_ERR_UNSUPPORTED;
  }
  if (!LayoutListed(f.layout) || (f.count == 1) != (f.layout == JPGDEC_LAYOUT_GREY)) {
    return JPGDEC_ERR_UNSUPPORTED;
  }
  // The instance's buffers were laid out for one layout and mode: a picture
  // of another would be decoded into planes and stores that do not exist.
  if (f.layout != inst->layout || progressive != inst->progressive) return JPGDEC_ERR_SIZE;
  int32_t mcu_w, mcu_h;
  LayoutMcu(f.layout, &mcu_w, &mcu_h);
  // Only the rounded size has to match: with MCUs 16 wide, widths 993 to 1008 all give 1008.
  const int32_t aw = (f.width + mcu_w - 1) / mcu_w * mcu_w;
  const int32_t ah = (f.height + mcu_h - 1) / mcu_h * mcu_h;
  if (f.width < 1 || f.height < 1 || aw != inst->aligned_w || ah != inst->aligned_h) {
    return JPGDEC_ERR_SIZE;
  }

  inst->width = f.width;
  inst->height = f.height;
  inst->ncomp = f.count;
  inst->frame_progressive = progressive;
  int32_t hmax = 1, vmax = 1;
  for (int c = 0; c < f.count; ++c) {
    hmax = f.h[c] > hmax ? f.h[c] : hmax;
    vmax = f.v[c] > vmax ? f.v[c] : vmax;
  }
  inst->hmax = hmax;
  inst->vmax = vmax;
  // Counted with the coded factors, not the halved ones. For 2x2 2x2 2x2 and width 100 the aligned
  // width is 104, but 7 MCUs of 16 cover 112, so a scan can bring blocks past the plane; grid_w
  // and grid_h mark where it ends.
  inst->mcus_x = (f.width + 8 * hmax - 1) / (8 * hmax);
  inst->mcus_y = (f.height + 8 * vmax - 1) / (8 * vmax);
  const uint32_t lay = f.layout;
  const int32_t hn_max = static_cast<int32_t>(lay >> 28),
                vn_max = static_cast<int32_t>((lay >> 24) & 15);
  for (int c = 0; c < f.count; ++c) {
    Component& k = inst->comp[c];
    k.id = f.id[c];
    k.h = f.h[c];
    k.v = f.v[c];
    k.tq = f.tq[c];
    const int32_t hn = static_cast<int32_t>((lay >> (28 - 8 * c)) & 15);
    const int32_t vn = static_cast<int32_t>((lay >> (24 - 8 * c)) & 15);
    // Chroma at the luma's resolution in a direction is averaged in pairs.
    k.hshift = c > 0 && hn == hn_max ? 1 : 0;
    k.vshift = c > 0 && vn == vn_max ? 1 : 0;
    const int32_t cw = (f.width * k.h + hmax - 1) / hmax;
    const int32_t ch = (f.height * k.v + vmax - 1) / vmax;
    k.blocks_w = (cw + 7) / 8;
    k.blocks_h = (ch + 7) / 8;
    // Chroma planes are half the luma's size both ways in every layout. For 4:4:4 at aligned width
    // 104 that is 52 samples, or 13 cells of 4.
    const int32_t pw = c == 0 ? inst->aligned_w : inst->aligned_w / 2;
    const int32_t ph = c == 0 ? inst->aligned_h : inst->aligned_h / 2;
    k.grid_w = pw / (8 >> k.hshift);
    k.grid_h = ph / (8 >> k.vshift);
  }
  if (f.layout == JPGDEC_LAYOUT_GREY && !inst->internal_planes) {
    const size_t quarter = static_cast<size_t>(f.width) * static_cast<size_t>(f.height) / 4;
    // No scan writes chroma for a one-component picture, so it is set to the neutral value 128.
    std::memset(inst->plane[1], 128, quarter);
    std::memset(inst->plane[2], 128, quarter);
  }
  inst->frame_accepted = 1;
  return JPGDEC_OK;
}

bool ParseScanHeader(const Instance* inst, const uint8_t* p, size_t n, ScanHeader* scan) {
  if (n < 1) return false;
  const int ns = p[0];
  if (ns < 1 || ns > 3 || n != 2 * static_cast<size_t>(ns) + 4) return false;
  scan->ns = ns;
  for (int i = 0; i < ns; ++i) {
    const int cs = p[1 + 2 * i], t = p[2 + 2 * i];
    int found = -1;
    for (int c = 0; c < inst->ncomp; ++c) {
      if (inst->comp[c].id == cs) {
        found = c;
        break;
      }
    }
    if (found < 0 || (t >> 4) > 3 || (t & 15) > 3) return false;
    scan->sc[i].comp = found;
    scan->sc[i].td = t >> 4;
    scan->sc[i].ta = t & 15;
    // The predictor starts at the level shift in DC units, 8 x 128, so samples need no separate
    // offset.
    scan->sc[i].pred = 1024;
  }
  const uint8_t* q = p + 1 + 2 * ns;
  scan->ss = q[0];
  scan->se = q[1];
  scan->ah = q[2] >> 4;
  scan->al = q[2] & 15;
  return true;
}

bool DeriveTables(Instance* inst) {
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    HuffTable* dc = &inst->dc[i];
    // A failure does not end the loop, so the remaining tables are still derived. Only AC tables
    // have a value look-up to fill, hence the null for DC.
    if (dc->defined && dc->dirty) DeriveTable(dc, true, nullptr);
    if (dc->defined && !dc->valid) ok = false;
    HuffTable* ac = &inst->ac[i];
    if (ac->defined && ac->dirty) DeriveTable(ac, false, inst->fast_ac[i]);
    if (ac->defined && !ac->valid) ok = false;
  }
  return ok;
}

// The write offset never passes the read offset, which is what allows working in place. 12 FF 00
// 34 FF D9 becomes 12 FF 34: length 3, *resume 4.
size_t CompactEntropyData(uint8_t* data, size_t n, size_t* resume) {
  size_t r = 0, w = 0;
  while (r < n) {
    const void* hit = std::memchr(data + r, 0xFF, n - r);
    const size_t ff =
        hit != nullptr ? static_cast<size_t>(static_cast<uint8_t*>(const_cast<void*>(hit)) - data)
                       : n;
    if (w != r) std::memmove(data + w, data + r, ff - r);
    w += ff - r;
    r = ff;
    if (r >= n) break;
    if (r + 1 >= n) {  // a 0xFF with nothing behind it ends the data
      *resume = r;
      return w;
    }
    const uint8_t next = data[r + 1];
    if (next == 0) {
      data[w++] = 0xFF;
      r += 2;
    } else if (next >= 0xD0 && next <= 0xD7) {
      // Both bytes stay because Restart skips 16 bits. An unstuffed FF followed by D0 looks the
      // same, but WalkScan finds restarts by counting MCUs, not by value.
      data[w++] = 0xFF;
      data[w++] = next;
      r += 2;
    } else {
      *resume = r;
      return w;
    }
  }
  *resume = n;
  return w;
}

}  // namespace jpgdec
