// JPGENC_* entry points: tables for a quality, the file header, the MCU loop
// with the watermark, and the Huffman coder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "jpgenc.h"
#include "jpgenc_context.h"
#include "jpgenc_tables.h"

namespace jpgenc {
namespace {

// Turns planar 4:2:0 pictures into baseline JPEG files in the caller's buffer, with all working
// state in one context built inside the caller's memory block. Creating a context picks the
// kernels and then sets the quality, which fills the Huffman tables, quantisers and reciprocals
// that later calls read. Compressing writes the header, then takes each 16x16 macroblock through
// transform, quantisation, optional watermark and entropy coding, and ends with padding and EOI.
// Running out of room sets a sticky overrun flag instead of stopping at once, and the flag becomes
// an error code or a zero length later.
bool g_force_plain = false;

// Aborts instead of returning a code: the checks guard the Huffman specifications built into the
// program, which no caller's input can alter.
[[noreturn]] void Fatal(const char* function, int line, const char* expression) {
  std::fprintf(stderr, "%s: codecs/jpegenc/src/jpgenc_api:%d: assertion failed: %s\n", function,
               line, expression);
  std::abort();
}
#define JPGENC_ASSERT(e)                     \
  do {                                       \
    if (!(e)) Fatal(__func__, __LINE__, #e); \
  } while (0)

Context* FromHandle(void* handle) { return static_cast<Context*>(handle); }

// Annex C: code lengths and codes in order of the counts.
void BuildHuffman(const HuffSpec& spec, bool is_dc, HuffCode* table, int table_size) {
  // Codes of one length are consecutive, and moving to the next length appends a zero bit. If the
  // first code is 00 with length 2, the next code, at length 3, is 01 shifted left, 010.
  int total = 0;
  for (int len = 0; len < 16; ++len) total += spec.counts[len];
  JPGENC_ASSERT(total <= 256 && total == spec.symbol_count);
  // Symbols absent from the specification keep length 0.
  std::memset(table, 0, sizeof(HuffCode) * table_size);
  uint32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < spec.counts[len - 1]; ++i, ++k) {
      // A count list that oversubscribes a length would produce a code wider than its length.
      JPGENC_ASSERT(code < (1u << len));
      const int symbol = spec.symbols[k];
      JPGENC_ASSERT(symbol <= (is_dc ? 15 : 255) && symbol < table_size);
      table[symbol] = {static_cast<uint16_t>(code), static_cast<uint16_t>(len)};
      ++code;
    }
    code <<= 1;
  }
}

// Replaces division by d with adding a rounding term and keeping the high 16 bits of a product.
// For d = 16 the terms are 8 and 4097: 40 becomes 48 * 4097 >> 16 = 3, which is 2.5 rounded up.
// Must run again whenever the quantiser changes, or the coefficients no longer match the table in
// the header.
void Reciprocals(Context* c, int which) {
  for (int i = 0; i < 64; ++i) {
    const uint32_t d = c->quant[which][i];
    // The general formula would give 65537 here, which does not fit 16 bits. With 1 and 65535, (x
    // + 1) * 65535 >> 16 still returns x for x from 0 to 65535.
    if (d == 1) {
      c->round[which][i] = 1;
      c->recip[which][i] = 65535;
    } else {
      c->round[which][i] = static_cast<uint16_t>(d / 2);
      c->recip[which][i] = static_cast<uint16_t>(65536 / d + 1);
    }
  }
}

void ScaleTable(Context* c, int which, const uint16_t* base, int32_t scale) {
  for (int i = 0; i < 64; ++i) {
    // Rounds to nearest: base 16 at scale 50 gives 850 / 100 = 8. Scale 0, from quality 100, gives
    // 0 throughout, so the lower bound turns the table into all ones; the upper bound keeps each
    // entry in the single byte the header gives it.
    int32_t v = (static_cast<int32_t>(base[i]) * scale + 50) / 100;
    if (v < 1) v = 1;
    if (v > 255) v = 255;
    c->quant[which][i] = static_cast<uint16_t>(v);
  }
}

int32_t ClampQuality(int32_t q) { return q < 2 ? 1 : (q > 100 ? 100 : q); }

// --- output -----------------------------------------------------------------

// The output position and pending bits. The entropy coder works on a local
// copy: the bytes it stores could otherwise alias the context's fields and
// force them through memory at every byte.
struct Sink {
  uint8_t* pos;
  uint8_t* end;
  uint64_t bits;  // pending bits, most significant first
  int32_t count;  // valid bits in `bits`
  int32_t overrun;

  // One byte; a byte past the end marks the overrun instead.
  inline void Byte(uint8_t b) {
    if (pos < end) {
      *pos++ = b;
    } else {
      overrun = 1;
    }
  }
  // Moves 32 pending bits into the output, each FF followed by 00.
  inline void Flush32() {
    // The oldest 32 bits leave first. Bits already written stay above `count` and are dropped by
    // the narrowing cast, so `bits` never needs masking.
    count -= 32;
    const uint32_t w = static_cast<uint32_t>(bits >> count);
    const uint32_t nw = ~w;
    // Tests all four bytes at once: an FF in w is a zero byte in nw, and the expression is
    // non-zero exactly when such a byte exists. For w = 12FF3456 it yields 00800000.
    const bool has_ff = ((nw - 0x01010101u) & ~nw & 0x80808080u) != 0;
    // With an FF to stuff or fewer than four bytes left, the byte loop takes over, since it checks
    // the bound for every byte.
    if (!has_ff && end - pos >= 4) {
      const uint32_t be = __builtin_bswap32(w);
      std::memcpy(pos, &be, 4);
      pos += 4;
      return;
    }
    for (int s = 24; s >= 0; s -= 8) {
      const uint8_t b = static_cast<uint8_t>(w >> s);
      Byte(b);
      if (b == 0xFF) Byte(0x00);
    }
  }
  // Up to 27 bits at a time (a code of at most 16 bits and its extra bits).
  inline void Put(uint32_t value, int length) {
    // At most 31 bits are pending on entry, so 27 more make 58, which fits the 64-bit store, and a
    // single flush brings the count back below 32.
    bits = (bits << length) | value;
    count += length;
    if (count >= 32) Flush32();
  }
};

Sink LoadSink(const Context* c) {
  return Sink{c->out_pos, c->out_end, c->bits, c->bit_count, c->overrun};
}

// The end pointer is not copied back because the sink never moves it.
void StoreSink(Context* c, const Sink& s) {
  c->out_pos = s.pos;
  c->bits = s.bits;
  c->bit_count = s.count;
  c->overrun = s.overrun;
}

inline void PutByte(Context* c, uint8_t b) {
  Sink s = LoadSink(c);
  s.Byte(b);
  StoreSink(c, s);
}

// Writes all n bytes or none. Callers need not check each call, since the overrun flag stays set
// until the next picture starts.
void PutBytes(Context* c, const uint8_t* p, size_t n) {
  if (static_cast<size_t>(c->out_end - c->out_pos) < n) {
    c->overrun = 1;
    return;
  }
  std::memcpy(c->out_pos, p, n);
  c->out_pos += n;
}

// Zero is handled apart because __builtin_clz(0) is undefined.
inline int BitLength(uint32_t a) { return a == 0 ? 0 : 32 - __builtin_clz(a); }

// Codes one zigzag block: the DC difference, then each AC position whose bit is set in `mask`. The
// mask must describe zz as it stands now, so it has to be taken after any change to the
// coefficients. `last_dc` carries the component's DC value to its next block.
void EncodeBlock(Sink* sink, const int16_t* zz, uint64_t mask, int32_t* last_dc, const HuffCode* dc,
                 const HuffCode* ac) {
  Sink s = *sink;
  int32_t diff = zz[0] - *last_dc;
  *last_dc = zz[0];
  // A DC term lies in -1024..1023, so the difference needs at most 11 bits.
  if (diff > 2047) diff = 2047;
  if (diff < -2047) diff = -2047;
  int nbits = BitLength(static_cast<uint32_t>(diff < 0 ? -diff : diff));
  // Negative values are sent as the low bits of value - 1: -3 needs 2 bits and gives 00, while +3
  // gives 11.
  uint32_t extra = static_cast<uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << nbits) - 1);
  s.Put((static_cast<uint32_t>(dc[nbits].code) << nbits) | extra, dc[nbits].length + nbits);
  // The DC term is already coded; dropping its bit leaves only positions 1 to 63.
  mask &= ~1ull;
  int last = 0;
  while (mask != 0) {
    const int k = __builtin_ctzll(mask);
    mask &= mask - 1;
    int run = k - last - 1;
    last = k;
    // A symbol has four bits for the run, so 0xF0 stands for sixteen zeros. With the first
    // non-zero term at k = 20 the run is 19: one 0xF0, then a run of 3. Trailing zeros never get
    // here; the end-of-block code covers them.
    while (run >= 16) {
      s.Put(ac[0xF0].code, ac[0xF0].length);
      run -= 16;
    }
    int32_t v = zz[k];
    // Baseline AC terms have at most 10 bits; 8-bit samples never need more.
    if (v > 1023) v = 1023;
    if (v < -1023) v = -1023;
    nbits = BitLength(static_cast<uint32_t>(v < 0 ? -v : v));
    extra = static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << nbits) - 1);
    // Run at most 15 and size at most 10 keep the index within the 256 entries. Run 3 with value 5
    // (3 bits) uses symbol 0x33.
    const HuffCode& h = ac[(run << 4) | nbits];
    s.Put((static_cast<uint32_t>(h.code) << nbits) | extra, h.length + nbits);
  }
  // A block whose position 63 is coded is already full, so no end-of-block code follows.
  if (last != 63) s.Put(ac[0].code, ac[0].length);
  *sink = s;
}

void WriteHuffmanSegment(Context* c, const HuffSpec& spec, uint8_t class_id) {
  uint8_t head[5 + 16];
  // The length field counts itself (2), the class byte (1) and the 16 counts, but not the two
  // marker bytes.
  const int length = 19 + spec.symbol_count;
  head[0] = 0xFF;
  head[1] = 0xC4;
  head[2] = static_cast<uint8_t>(length >> 8);
  head[3] = static_cast<uint8_t>(length);
  head[4] = class_id;
  std::memcpy(head + 5, spec.counts, 16);
  PutBytes(c, head, sizeof(head));
  PutBytes(c, spec.symbols, spec.symbol_count);
}

void WriteHeader(Context* c) {
  const uint8_t soi[2] = {0xFF, 0xD8};
  PutBytes(c, soi, 2);
  for (int t = 0; t < 2; ++t) {
    uint8_t dqt[69] = {0xFF, 0xDB, 0x00, 0x43, static_cast<uint8_t>(t)};
    // The context keeps quantisers in natural order, while the file stores them in zigzag order.
    for (int k = 0; k < 64; ++k) dqt[5 + k] = static_cast<uint8_t>(c->quant[t][kZigZag[k]]);
    PutBytes(c, dqt, sizeof(dqt));
  }
  // Carries the picture's true size, height first, not the size rounded up to 16, so a decoder
  // crops the padding.
  const uint8_t sof[19] = {0xFF,
                           0xC0,
                           0x00,
                           0x11,
                           0x08,
                           static_cast<uint8_t>(c->height >> 8),
                           static_cast<uint8_t>(c->height),
                           static_cast<uint8_t>(c->width >> 8),
                           static_cast<uint8_t>(c->width),
                           0x03,
                           0x00,
                           0x22,
                           0x00,
                           0x01,
                           0x11,
                           0x01,
                           0x02,
                           0x11,
                           0x01};
  PutBytes(c, sof, sizeof(sof));
  WriteHuffmanSegment(c, kDcLuma, 0x00);
  WriteHuffmanSegment(c, kAcLuma, 0x10);
  WriteHuffmanSegment(c, kDcChroma, 0x01);
  WriteHuffmanSegment(c, kAcChroma, 0x11);
  const uint8_t sos[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00,
                           0x01, 0x11, 0x02, 0x11, 0x00, 0x3F, 0x00};
  PutBytes(c, sos, sizeof(sos));
}

// Hamming (15, 11) matrix embedding of a nibble into the low bits of
// positions 1..8 of `a` and 1..7 of `b` (together positions 1..15).
void EmbedNibble(int16_t* a, int16_t* b, int nibble) {
  // The syndrome is the XOR of the positions holding odd values, and flipping the one at position
  // r changes it by r. With odd values at 3 and 5 it is 6; to embed 9, r = 15, so b[7] flips and
  // the syndrome becomes 9. At most one coefficient changes, by 1, and the DC terms are never
  // touched.
  int syndrome = 0;
  for (int p = 1; p <= 15; ++p) {
    const int16_t v = p <= 8 ? a[p] : b[p - 8];
    if (v & 1) syndrome ^= p;
  }
  const int r = syndrome ^ nibble;
  if (r == 0) return;
  int16_t* v = r <= 8 ? &a[r] : &b[r - 8];
  *v = static_cast<int16_t>(*v ^ 1);
}

int32_t CheckEncodeRecord(JPGENC_ENCODE_PARAM* p) {
  if (p == nullptr || p->picture == nullptr || p->output == nullptr || p->planes == nullptr ||
      p->planes[0] == nullptr || p->planes[1] == nullptr || p->planes[2] == nullptr) {
    return JPGENC_E_ARGUMENT;
  }
  // The frame header holds 16-bit sizes.
  if (p->picture->width == 0 || p->picture->height == 0 || p->picture->width > 65535 ||
      p->picture->height > 65535) {
    return JPGENC_E_SIZE;
  }
  if (p->output_size < JPGENC_MIN_OUTPUT) return JPGENC_E_BUFFER;
  return JPGENC_OK;
}

}  // namespace

void SetCoefficientHook(void* context, CoefficientHook hook, void* user) {
  Context* c = FromHandle(context);
  c->hook = hook;
  c->hook_user = user;
}

// Read only when kernels are installed, so contexts that already exist keep the ones they have.
void ForcePlainKernels(bool plain) { g_force_plain = plain; }

}  // namespace jpgenc

using jpgenc::Context;

extern "C" {

int32_t JPGENC_GetMemSize(JPGENC_PARAM* param) {
  if (param == nullptr) return JPGENC_E_ARGUMENT;
  param->size = JPGENC_MEM_SIZE;
  return JPGENC_OK;
}

int32_t JPGENC_Create(JPGENC_PARAM* param, void** context) {
  static_assert(sizeof(Context) + 16 <= JPGENC_MIN_MEM_SIZE,
                "the context must fit the least block");
  if (param == nullptr || context == nullptr || param->buffer == nullptr ||
      param->quality == nullptr) {
    return JPGENC_E_ARGUMENT;
  }
  if (param->size < JPGENC_MIN_MEM_SIZE) return JPGENC_E_BUFFER;
  // Rounds down and then adds 16, so the context is 16-byte aligned and starts 1 to 16 bytes into
  // the block: 0x1008 gives 0x1010, and 0x1010 gives 0x1020. The size check above allows for the
  // full 16. The handle therefore never equals the buffer's own address.
  const uintptr_t at = (reinterpret_cast<uintptr_t>(param->buffer) & ~uintptr_t{15}) + 16;
  Context* c = new (reinterpret_cast<void*>(at)) Context();
  c->width = param->width;
  c->height = param->height;
  JPEGENC_Init_SimdFunc(c);
  *context = c;
  return JPGENC_SetQuality(c, *param->quality);
}

int32_t JPEGENC_Init_SimdFunc(void* context) {
  if (context == nullptr) return JPGENC_E_ARGUMENT;
  Context* c = jpgenc::FromHandle(context);
  // The plain kernels go in first, so a slot the vector installer leaves alone still holds a
  // working function.
  jpgenc::InstallPlainKernels(&c->kernels);
#if defined(QV_JPGENC_X86)
  if (!jpgenc::g_force_plain) jpgenc::InstallX86Kernels(&c->kernels);
#endif
  return JPGENC_OK;
}

int32_t JPGENC_quality_scaling(int32_t quality) {
  const int32_t q = jpgenc::ClampQuality(quality);
  // The branches meet at 50, where both give 100. Quality 25 gives 200, 75 gives 50 and 100 gives
  // 0. The clamp also rules out division by zero.
  return q < 50 ? 5000 / q : 200 - 2 * q;
}

int32_t JPGENC_add_quant_table(void* context, int32_t which, const uint16_t* base, int32_t scale) {
  if (context == nullptr || base == nullptr) return JPGENC_E_ARGUMENT;
  if (which < 0 || which > 1) return JPGENC_E_SIZE;
  Context* c = jpgenc::FromHandle(context);
  jpgenc::ScaleTable(c, which, base, scale);
  jpgenc::Reciprocals(c, which);
  return JPGENC_OK;
}

int32_t JPGENC_start_pass_fdctmgr(void* context) {
  if (context == nullptr) return JPGENC_E_ARGUMENT;
  Context* c = jpgenc::FromHandle(context);
  jpgenc::Reciprocals(c, 0);
  jpgenc::Reciprocals(c, 1);
  return JPGENC_OK;
}

// Also builds the Huffman tables, which do not depend on quality; JPGENC_Create relies on this
// call for them. Call it between pictures, because the header already written holds the old
// quantisers.
int32_t JPGENC_SetQuality(void* context, int32_t quality) {
  if (context == nullptr) return JPGENC_E_ARGUMENT;
  Context* c = jpgenc::FromHandle(context);
  jpgenc::BuildHuffman(jpgenc::kDcLuma, true, c->dc[0], 16);
  jpgenc::BuildHuffman(jpgenc::kDcChroma, true, c->dc[1], 16);
  jpgenc::BuildHuffman(jpgenc::kAcLuma, false, c->ac[0], 256);
  jpgenc::BuildHuffman(jpgenc::kAcChroma, false, c->ac[1], 256);
  const int32_t scale = JPGENC_quality_scaling(quality);
  jpgenc::ScaleTable(c, 0, jpgenc::kLumaQuant, scale);
  jpgenc::ScaleTable(c, 1, jpgenc::kChromaQuant, scale);
  return JPGENC_start_pass_fdctmgr(c);
}

int32_t JPGENC_write_marker(void* context, uint8_t marker, const uint8_t* data, uint32_t length) {
  if (context == nullptr || (data == nullptr && length != 0) || length > 65533) return 0;
  Context* c = jpgenc::FromHandle(context);
  // Checks room for the whole segment first, so a refusal writes nothing and leaves the overrun
  // flag alone.
  if (c->out_pos == nullptr || static_cast<size_t>(c->out_end - c->out_pos) < length + 4u) return 0;
  const uint8_t head[4] = {0xFF, marker, static_cast<uint8_t>((length + 2) >> 8),
                           static_cast<uint8_t>(length + 2)};
  jpgenc::PutBytes(c, head, 4);
  if (length != 0) jpgenc::PutBytes(c, data, length);
  return 1;
}

int32_t JPGENC_start_compress(void* context, JPGENC_ENCODE_PARAM* param) {
  if (context == nullptr) return JPGENC_E_ARGUMENT;
  // Cleared before validation, so a failed call reports a length of 0.
  if (param != nullptr) param->output_length = 0;
  if (const int32_t r = jpgenc::CheckEncodeRecord(param); r != JPGENC_OK) return r;
  Context* c = jpgenc::FromHandle(context);
  c->width = param->picture->width;
  c->height = param->picture->height;
  c->out_start = param->output;
  c->out_pos = param->output;
  c->out_end = param->output + param->output_size;
  c->bits = 0;
  c->bit_count = 0;
  c->overrun = 0;
  // A header that does not fit only sets the overrun flag; this call still returns success, and
  // the failure surfaces after the first macroblock or in JPGENC_finish_compress.
  jpgenc::WriteHeader(c);
  return JPGENC_OK;
}

uint32_t JPGENC_finish_compress(void* context) {
  if (context == nullptr) return 0;
  Context* c = jpgenc::FromHandle(context);
  if (c->out_pos == nullptr) return 0;
  // Pad with 1-bits to a byte boundary and write what is pending.
  const int pad = (8 - (c->bit_count & 7)) & 7;
  // With 3 bits left over, pad is 5 and 11111 is appended; on a byte boundary pad is 0 and nothing
  // changes.
  c->bits = (c->bits << pad) | ((1u << pad) - 1);
  c->bit_count += pad;
  while (c->bit_count >= 8) {
    c->bit_count -= 8;
    const uint8_t b = static_cast<uint8_t>(c->bits >> c->bit_count);
    jpgenc::PutByte(c, b);
    // Padding can itself complete an FF byte, so stuffing applies here too. The EOI marker below
    // must go out unstuffed.
    if (b == 0xFF) jpgenc::PutByte(c, 0x00);
  }
  const uint8_t eoi[2] = {0xFF, 0xD9};
  jpgenc::PutBytes(c, eoi, 2);
  if (c->overrun) return 0;
  return static_cast<uint32_t>(c->out_pos - c->out_start);
}

int32_t JPGENC_Compress(void* context, JPGENC_ENCODE_PARAM* param) {
  if (const int32_t r = JPGENC_start_compress(context, param); r != JPGENC_OK) return r;
  Context* c = jpgenc::FromHandle(context);
  const jpgenc::Kernels& k = c->kernels;
  const uint32_t aligned_w = (c->width + 15) & ~15u;
  const uint32_t aligned_h = (c->height + 15) & ~15u;
  const ptrdiff_t ys = aligned_w, cs = aligned_w / 2;
  const uint8_t* const py = param->planes[0];
  const uint8_t* const pcb = param->planes[1];
  const uint8_t* const pcr = param->planes[2];
  const uint8_t* wm = param->picture->watermark;
  // A watermark shorter than the macroblock count leaves the remaining macroblocks unmarked;
  // surplus bytes are ignored.
  uint32_t wm_left = wm != nullptr ? param->picture->watermark_length : 0;
  // One DC predictor per component: blocks 0 to 3 share the first, Cb and Cr have their own.
  int32_t last_dc[3] = {0, 0, 0};
  jpgenc::Sink sink = jpgenc::LoadSink(c);
  alignas(32) int16_t coef[64];
  // All six blocks are quantised before any is coded, because each watermark nibble spans two luma
  // blocks.
  alignas(32) int16_t zz[6][64];
  for (uint32_t my = 0; my < aligned_h / 16; ++my) {
    for (uint32_t mx = 0; mx < aligned_w / 16; ++mx) {
      const uint8_t* y0 = py + my * 16 * ys + mx * 16;
      const uint8_t* src[6] = {y0,
                               y0 + 8,
                               y0 + 8 * ys,
                               y0 + 8 * ys + 8,
                               pcb + my * 8 * cs + mx * 8,
                               pcr + my * 8 * cs + mx * 8};
      k.prefetch(y0 + 16 * ys);
      for (int b = 0; b < 6; ++b) {
        const int t = b < 4 ? 0 : 1;
        k.fdct(src[b], b < 4 ? ys : cs, coef);
        k.quantize(coef, c->round[t], c->recip[t], zz[b]);
      }
      if (wm_left != 0) {
        jpgenc::EmbedNibble(zz[0], zz[1], *wm & 0x0F);
        jpgenc::EmbedNibble(zz[2], zz[3], *wm >> 4);
        ++wm;
        --wm_left;
      }
      for (int b = 0; b < 6; ++b) {
        if (c->hook != nullptr) c->hook(c->hook_user, mx, my, b, zz[b]);
        const int t = b < 4 ? 0 : 1;
        // The mask is computed here, after embedding, since a flipped low bit can turn 0 into 1 or
        // 1 into 0.
        jpgenc::EncodeBlock(&sink, zz[b], k.nonzero(zz[b]), &last_dc[b < 4 ? 0 : b - 3], c->dc[t],
                            c->ac[t]);
      }
      // One check per macroblock is enough, as the sink never writes past the end.
      if (sink.overrun) {
        jpgenc::StoreSink(c, sink);
        return JPGENC_E_BUFFER;
      }
    }
  }
  // JPGENC_finish_compress works on the context, so the local position and pending bits must be
  // stored first.
  jpgenc::StoreSink(c, sink);
  const uint32_t n = JPGENC_finish_compress(c);
  if (n == 0) return JPGENC_E_BUFFER;
  param->output_length = n;
  return JPGENC_OK;
}

uint32_t JPGENC_GetVersion(void) { return JPGENC_VERSION; }

}  // extern "C"
