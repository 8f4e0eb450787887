// The macroblock layer of I-, P- and B-VOPs (ISO/IEC 14496-2 6.2.6, 7.4 to
// 7.6): macroblock headers, coefficients with AC/DC prediction and
// dequantisation, motion-vector decoding and prediction, and the B-VOP
// direct mode. Motion compensation is mp4dec_mc.cc.
#include <cstdlib>
#include <cstring>

#include "mp4dec_internal.h"
#include "mp4dec_vlc.h"

namespace mp4dec {

// Decodes the macroblocks of one VOP from the decoder's bit reader and reconstructs them into the
// current picture. IVop, PVop and BVop each walk the macroblocks in raster order: an optional
// packet header, then the macroblock header, then either Intra or motion compensation followed by
// Residual. Intra prediction draws on two rolling rows of AC/DC entries, and vector prediction on
// the vectors already stored for this VOP, both limited to the current video packet. Errors inside
// a macroblock set a sticky flag that is tested once the macroblock is finished, and the VOP then
// ends with MP4DEC_E_DATA.
const uint8_t MP4DEC_SCAN[3][64] = {
    {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
     41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
     30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63},
    {0,  1,  2,  3,  8,  9,  16, 17, 10, 11, 4,  5,  6,  7,  15, 14, 13, 12, 19, 18, 24, 25,
     32, 33, 26, 27, 20, 21, 22, 23, 28, 29, 30, 31, 34, 35, 40, 41, 48, 49, 42, 43, 36, 37,
     38, 39, 44, 45, 46, 47, 50, 51, 56, 57, 58, 59, 52, 53, 54, 55, 60, 61, 62, 63},
    {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
     4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
     52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63},
};

namespace {

// Indexed by the two-bit quantiser change of I- and P-VOPs; the sum goes through ClipQuant, so 30
// + 2 gives 31. B-VOPs use their own code with steps of 2.
constexpr int32_t MP4DEC_DEQUANT[4] = {-1, -2, 1, 2};

// R[q] = 65536 / q + 1: AC predictions are rescaled to the block's
// quantiser with a multiplication.
struct Reciprocals {
  // Entry 0 stays 0 and is not a usable divisor: quantisers are 1 to 31. The + 1 makes up for the
  // truncated division, so that exact multiples do not come out one too low after the shift by 16.
  int32_t r[32];
  constexpr Reciprocals() : r() {
    for (int q = 1; q < 32; ++q) r[q] = 65536 / q + 1;
  }
};
constexpr Reciprocals kReciprocal;

// The luma DC step grows piecewise with the quantiser: 4 gives 8, 8 gives 16, 24 gives 32 and 31
// gives 46. The chroma version below grows more slowly, reaching 25 at 31.
inline int32_t DcScalerLuma(int32_t q) {
  return q <= 4 ? 8 : (q <= 8 ? 2 * q : (q <= 24 ? q + 8 : 2 * q - 16));
}
inline int32_t DcScalerChroma(int32_t q) { return q <= 4 ? 8 : (q <= 24 ? (q + 13) / 2 : q - 6); }
inline int32_t ClipQuant(int32_t q) { return q < 1 ? 1 : (q > 31 ? 31 : q); }
inline int16_t Clip2048(int32_t v) { return int16_t(v < -2048 ? -2048 : (v > 2047 ? 2047 : v)); }

// Stands in for a neighbour that is outside the packet or not intra: a mid-range DC and zero AC,
// so prediction from it adds nothing to the AC coefficients.
constexpr AcdcEntry kDefaultEntry = {{1024, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

struct Coef {
  int32_t last, run, level;  // level signed; run < 0: no valid code
};

// One TCOEF event, with the three escape modes of 7.4.1.3.
inline Coef ReadCoef(BitReader& br, const TcoefTable& t) {
  br.Refill();
  Tcoef c = t.code[br.Peek(kTcoefBits)];
  // The table marks an unused bit pattern with length 0. Negative run is the error signal both
  // callers test before they touch the position.
  if (c.length == 0) return Coef{1, -1, 0};
  br.Skip(c.length);
  // A valid entry with level 0 is the escape code; ordinary events carry a magnitude here and
  // their sign in the next bit.
  if (c.level != 0) {
    const int32_t sign = int32_t(br.Peek(1));
    br.Skip(1);
    return Coef{c.last, c.run, sign ? -int32_t(c.level) : int32_t(c.level)};
  }
  const uint32_t mode = br.Peek(2);
  if (mode == 3) {  // fixed length: last, run, marker, 12-bit level, marker
    br.Skip(2);
    const uint32_t v = br.Peek(21);
    br.Skip(21);
    // The 21 bits hold last in bit 20, run in bits 19 to 14, and level in bits 12 to 1 as two's
    // complement: 0xFFE is 4094, which becomes -2.
    const int32_t level = int32_t((v >> 1) & 0xFFF);
    return Coef{int32_t(v >> 20), int32_t((v >> 14) & 63), level >= 2048 ? level - 4096 : level};
  }
  // The level-offset mode has a one-bit prefix (0) and the run-offset mode a two-bit one (10), so
  // a peeked value of 0 or 1 must consume a single bit only.
  br.Skip(mode == 2 ? 2 : 1);
  c = t.code[br.Peek(kTcoefBits)];
  if (c.length == 0 || c.level == 0) return Coef{1, -1, 0};
  br.Skip(c.length);
  const int32_t sign = int32_t(br.Peek(1));
  br.Skip(1);
  int32_t run = c.run, level = c.level;
  if (mode == 2) {
    // The escaped event lies beyond what the table can code: its run is counted from just after
    // the longest run the table has for this last and level. The other branch does the same for
    // the level, from the largest one for this last and run.
    run += t.rmax[c.last][level] + 1;  // run offset
  } else {
    level += t.lmax[c.last][run];  // level offset
  }
  return Coef{c.last, run, sign ? -level : level};
}

// Holds the state of one VOP: the packet start, the packet flag and the damage flag begin afresh
// with each object, while the bit reader is the decoder's own, so the bits consumed here stay
// consumed.
class VopDecoder {
 public:
  explicit VopDecoder(Decoder* d) : d_(d), br_(d->br) {}

  int32_t IVop();
  int32_t PVop();
  int32_t BVop();

 private:
  // The packet header before each macroblock: moves the position and takes
  // the packet's quantiser. False for a corrupt header.
  bool Packet(int32_t* index, int32_t* quant) {
    // Negative means corrupt, zero that no header stands here, positive the macroblock number
    // where the new packet starts. Moving first_ cuts off prediction from everything before that
    // macroblock.
    const int32_t n = MP4DEC_get_video_packet_header(d_);
    if (n < 0) return false;
    if (n > 0) {
      *index = n;
      *quant = d_->quant;
      first_ = n;
      new_packet_ = true;
    }
    return true;
  }

  bool Available(int32_t x, int32_t y) const {
    // Only the packet start is tested, not whether the macroblock has been decoded yet, so callers
    // may ask only for neighbours to the left or in the row above. The tests on x keep a neighbour
    // from wrapping into another row.
    return x >= 0 && y >= 0 && x < d_->mb_width && y * d_->mb_width + x >= first_;
  }
  bool IntraAvailable(int32_t x, int32_t y) const {
    if (!Available(x, y)) return false;
    const int32_t mode = d_->mode_cur[y * d_->mb_width + x].mode;
    return mode == kIntra || mode == kIntraQ;
  }

  int32_t DcDifference(bool luma);
  void IntraVld(int16_t* block, const uint8_t* scan, int start);
  template <bool kMpeg>
  void InterVld(int16_t* blocks, int32_t count, int32_t quant);
  void Intra(const MbRecord& rec, int32_t x, int32_t y, int32_t ac_pred);
  void PredictAcdc(int32_t x, int32_t y, int32_t block, int32_t quant, int32_t scaler,
                   int32_t ac_pred, int32_t* dir, int32_t* dc_pred, int32_t* ac);
  void Residual(const MbRecord& rec, int32_t x, int32_t y, int32_t quant);
  void Watermark();

  int32_t MvDifference(int32_t fcode);
  static int16_t Wrap(int32_t v, int32_t fcode) {
    // The valid range is [-high, high), 64 values wide for fcode 1. There 30 + 5 = 35 wraps to
    // -29. The range is added or subtracted at most once.
    const int32_t high = 32 << (fcode - 1);
    if (v < -high) v += 2 * high;
    if (v >= high) v -= 2 * high;
    return int16_t(v);
  }
  Mv DecodeMv(Mv pred, int32_t fcode) {
    // The horizontal difference comes first in the stream, so these two reads must keep their
    // order.
    const int32_t dx = MvDifference(fcode);
    const int32_t dy = MvDifference(fcode);
    return Mv{Wrap(pred.x + dx, fcode), Wrap(pred.y + dy, fcode)};
  }
  // A field vector: the vertical difference goes to half the predictor's
  // vertical component (field units); the result wraps in field units.
  Mv FieldMv(Mv pred, int32_t fcode) {
    const int32_t dx = MvDifference(fcode);
    const int32_t dy = MvDifference(fcode);
    return Mv{Wrap(pred.x + dx, fcode), Wrap(pred.y / 2 + dy, fcode)};
  }
  Mv Candidate(int32_t x, int32_t y, int32_t k, bool average) const;
  Mv PredictMv(int32_t x, int32_t y, int32_t block, const MbVectors& own) const;

  void Report(int32_t x, int32_t y, const MbRecord& rec, int32_t ac_pred, int32_t field,
              const Mv* mv, const Mv* bmv) const {
    if (d_->hook == nullptr) return;
    MacroblockInfo m{};
    m.mb_x = x;
    m.mb_y = y;
    m.vop_type = d_->coding_type;
    m.mode = rec.mode;
    m.cbp = rec.cbp;
    m.quant = rec.quant;
    m.ac_pred = ac_pred;
    m.field_dct = rec.field_dct;
    m.field_pred = field;
    for (int k = 0; k < 4; ++k) {
      if (mv != nullptr) m.mv[k] = mv[k];
      if (bmv != nullptr) m.bmv[k] = bmv[k];
    }
    // BVop writes neither field_pred nor the current mode and vector arrays, so field_pred still
    // describes the co-located macroblock of the reference here.
    if (d_->coding_type == 2) {
      const int32_t i = y * d_->mb_width + x;
      m.colocated = d_->mode_ref[i].mode;
      m.colocated_field = d_->field_pred[i];
    }
    d_->hook(d_->hook_user, m);
  }

  void NextRow() {
    // Swaps the row buffers without clearing them. The new current row holds stale entries until
    // Intra overwrites them, which is harmless because PredictAcdc reads another macroblock's
    // entry only after IntraAvailable has accepted it.
    AcdcEntry* t = d_->acdc_cur;
    d_->acdc_cur = d_->acdc_above;
    d_->acdc_above = t;
  }

  // Whether the macroblock just decoded went wrong: a code that no table
  // has (what the zeros past a unit's end give soon), or bits taken past it.
  bool Damaged() const { return corrupt_ || br_.Overrun(); }
  // CBPY; every 6-bit pattern but 000000 starts a code.
  int32_t Cbpy() {
    br_.Refill();
    const Vlc v = kCbpy[br_.Peek(kCbpyBits)];
    // Decoding goes on with the table's value, and the caller discards the VOP when Damaged is
    // tested at the end of the macroblock.
    if (v.length == 0) corrupt_ = true;
    br_.Skip(v.length);
    return v.value;
  }

  Decoder* d_;
  BitReader& br_;
  int32_t first_ = 0;  // first macroblock of the current video packet
  bool new_packet_ = false;
  bool corrupt_ = false;
};

int32_t VopDecoder::DcDifference(bool luma) {
  br_.Refill();
  const Vlc v = (luma ? kDcSizeLuma : kDcSizeChroma)[br_.Peek(kDcSizeBits)];
  if (v.length == 0) {
    corrupt_ = true;
    return 0;
  }
  br_.Skip(v.length);
  const int32_t size = v.value;
  if (size == 0) return 0;
  const int32_t bits = int32_t(br_.Get(size));
  // A leading 1 means a positive value, a leading 0 a negative one offset by 2^size - 1. With size
  // 3, bits 101 give 5 and bits 010 give 2 - 7 = -5.
  const int32_t diff = (bits >> (size - 1)) ? bits : bits - ((1 << size) - 1);
  if (size > 8) br_.Bit();  // marker
  return diff;
}

// Stores quantised levels, not dequantised ones, since AC prediction is added to them first.
// `start` is 1 when the DC was read separately. Only coded positions are written, so the block
// must be zero on entry.
void VopDecoder::IntraVld(int16_t* block, const uint8_t* scan, int start) {
  int pos = start;
  for (;;) {
    const Coef c = ReadCoef(br_, kTcoefIntra);
    if (c.run < 0) {
      corrupt_ = true;
      return;
    }
    pos += c.run;
    // A run past the last coefficient just ends the block; unlike an invalid code it does not set
    // corrupt_.
    if (pos > 63) return;
    block[scan[pos]] = int16_t(c.level);
    ++pos;
    if (c.last) return;
  }
}

// Decodes `count` coded blocks into consecutive blocks, dequantising as it
// goes; a run past the block's end ends it and the macroblock's others.
template <bool kMpeg>
void VopDecoder::InterVld(int16_t* blocks, int32_t count, int32_t quant) {
  const uint8_t* scan = MP4DEC_SCAN[d_->alternate_scan ? 2 : 0];
  const int16_t* w = d_->inter_matrix;
  // Keeps the H.263-style reconstruction odd: quantiser 5 and level 2 give 20 + 5 = 25, quantiser
  // 4 and level -1 give -(8 + 3) = -11.
  const int32_t add = (quant & 1) ? quant : quant - 1;
  for (int32_t b = 0; b < count; ++b) {
    int16_t* block = blocks + 64 * b;
    int32_t sum = 0;
    int pos = 0;
    bool stop = false;
    for (;;) {
      const Coef c = ReadCoef(br_, kTcoefInter);
      if (c.run < 0) {
        corrupt_ = true;
        stop = true;
        break;
      }
      pos += c.run;
      if (pos > 63) {
        stop = true;
        break;
      }
      const int at = scan[pos];
      const int32_t mag = std::abs(c.level);
      int32_t v;
      if (kMpeg) {
        // With a matrix weight of 16, quantiser 5 and level 2 this is (5 * 5 * 16) >> 4 = 25. The
        // shift is applied to the magnitude, so both signs round towards zero; the clip then gives
        // -2048 to 2047.
        v = ((2 * mag + 1) * quant * w[at]) >> 4;
        v = c.level > 0 ? (v > 2047 ? 2047 : v) : -(v > 2048 ? 2048 : v);
      } else {
        v = Clip2048(c.level > 0 ? 2 * quant * mag + add : -(2 * quant * mag + add));
      }
      block[at] = int16_t(v);
      sum += v;
      ++pos;
      if (c.last) break;
    }
    // An even coefficient sum is made odd by flipping the lowest bit of the last coefficient. The
    // sum is taken over the clipped values, so this has to follow the loop.
    if (kMpeg && (sum & 1) == 0) block[63] ^= 1;  // mismatch control
    if (stop) return;
  }
}

// Picks the prediction direction from the DC gradient and returns the DC prediction in units of
// `scaler`. `ac` is filled only when ac_pred is set. The three neighbours are, in order, left,
// above-left and above.
void VopDecoder::PredictAcdc(int32_t x, int32_t y, int32_t block, int32_t quant, int32_t scaler,
                             int32_t ac_pred, int32_t* dir, int32_t* dc_pred, int32_t* ac) {
  const int32_t mbw = d_->mb_width;
  const AcdcEntry* cur = d_->acdc_cur;
  const AcdcEntry* above = d_->acdc_above;
  // Neighbours: (macroblock dx, dy, block); dx = dy = 0 is this macroblock.
  struct N {
    int dx, dy, b;
  };
  static constexpr N kNeighbours[6][3] = {
      {{-1, 0, 1}, {-1, -1, 3}, {0, -1, 2}}, {{0, 0, 0}, {0, -1, 2}, {0, -1, 3}},
      {{-1, 0, 3}, {-1, 0, 1}, {0, 0, 0}},   {{0, 0, 2}, {0, 0, 0}, {0, 0, 1}},
      {{-1, 0, 4}, {-1, -1, 4}, {0, -1, 4}}, {{-1, 0, 5}, {-1, -1, 5}, {0, -1, 5}},
  };
  const AcdcEntry* e[3];
  int32_t q[3];
  for (int i = 0; i < 3; ++i) {
    const N& n = kNeighbours[block][i];
    // A block of this same macroblock needs no availability test and shares its quantiser. Its
    // entry is already filled because Intra handles the blocks in ascending order.
    if (n.dx == 0 && n.dy == 0) {
      e[i] = &cur[x * 6 + n.b];
      q[i] = quant;
    } else if (IntraAvailable(x + n.dx, y + n.dy)) {
      e[i] = &(n.dy < 0 ? above : cur)[(x + n.dx) * 6 + n.b];
      q[i] = d_->mode_cur[(y + n.dy) * mbw + x + n.dx].quant;
    } else {
      e[i] = &kDefaultEntry;
      q[i] = quant;
    }
  }
  const int32_t a = e[0]->v[0], b = e[1]->v[0], c = e[2]->v[0];
  // A small change from above-left to left suggests the picture varies across the columns, so the
  // block above predicts better. With left 1000, above-left 1008 and above 1200, 8 < 192 selects
  // above. A tie selects left.
  const bool from_above = std::abs(b - a) < std::abs(b - c);
  *dir = from_above ? 1 : 2;
  *dc_pred = ((from_above ? c : a) + scaler / 2) / scaler;
  if (!ac_pred) return;
  // An entry keeps the DC in v[0], the first row in v[1..7] and the first column in v[8..14]:
  // prediction from above takes the row, prediction from the left the column.
  const int16_t* src = from_above ? e[2]->v + 1 : e[0]->v + 8;
  // 64 bits are needed: 31 * 2048 * 65537 does not fit in 32.
  const int64_t qn = from_above ? q[2] : q[0];
  const int64_t r = kReciprocal.r[quant];
  for (int i = 0; i < 7; ++i) {
    const int32_t v = src[i];
    if (v == 0) {
      ac[i] = 0;
    } else {
      // Rounded division by `quant` on the magnitude. A neighbour's level 3 at quantiser 8,
      // predicted at quantiser 5, gives (2 + 24) * 13108 >> 16 = 5.
      const int32_t m = int32_t((((quant >> 1) + qn * std::abs(v)) * r) >> 16);
      ac[i] = v > 0 ? m : -m;
    }
  }
}

// Collects a byte string hidden in the low bits of the two chroma DC levels, two bits per
// macroblock and lowest bit first, so four macroblocks make a byte. It stops once wm_limit bytes
// are stored.
void VopDecoder::Watermark() {
  Decoder* d = d_;
  if (!d->detect_watermark || d->wm_count >= d->wm_limit) return;
  const int32_t cb = d->blocks[4 * 64] & 1, cr = d->blocks[5 * 64] & 1;
  d->wm_byte |= (cb << d->wm_bit) | (cr << (d->wm_bit + 1));
  d->wm_bit += 2;
  if (d->wm_bit < 8) return;
  d->wm_buffer[d->wm_count++] = uint8_t(d->wm_byte);
  d->wm_bit = 0;
  d->wm_byte = 0;
  if (d->wm_count == 6) {
    if (std::memcmp(d->wm_buffer, "ZWMI", 4) == 0) {
      // The first six bytes are a four-byte tag and a little-endian payload length. A length of 10
      // sets the limit to 16 bytes, capped by the capacity; a wrong tag sets it to 0 and ends the
      // collection for this VOP.
      const int32_t l = d->wm_buffer[4] | (d->wm_buffer[5] << 8);
      d->wm_limit = l + 6 < d->wm_capacity ? l + 6 : d->wm_capacity;
    } else {
      d->wm_limit = 0;
    }
  }
}

// Each block is fully predicted and its entry stored before the next one starts, since later
// blocks predict from earlier ones. rec.quant must be set before the call; later macroblocks read
// it from mode_cur to rescale their predictions.
void VopDecoder::Intra(const MbRecord& rec, int32_t x, int32_t y, int32_t ac_pred) {
  Decoder* d = d_;
  const int32_t q = rec.quant;
  const int32_t scaler_luma = DcScalerLuma(q), scaler_chroma = DcScalerChroma(q);
  // Below the threshold the DC has its own size code and the coefficients start at position 1.
  // Otherwise it is the first coefficient of the run-level data, or stays at its initial zero if
  // the block is not coded.
  const bool dc_vlc = q < d->intra_dc_threshold;
  int16_t* blocks = d->blocks;
  for (int32_t b = 0; b < 6; ++b) {
    int16_t* block = blocks + 64 * b;
    const int32_t scaler = b < 4 ? scaler_luma : scaler_chroma;
    int32_t dir = 0, dc_pred = 0, ac[7];
    PredictAcdc(x, y, b, q, scaler, ac_pred, &dir, &dc_pred, ac);
    // Without AC prediction the scan is the zigzag one and `ac`, left unset, must not be read. The
    // DC prediction keeps the direction chosen by the gradient.
    if (!ac_pred) dir = 0;
    int start = 0;
    if (dc_vlc) {
      block[0] = int16_t(DcDifference(b < 4));
      start = 1;
    }
    // Bit 32 of the pattern is block 0 and bit 1 is block 5. Direction 1 (above) uses the mostly
    // horizontal scan, 2 (left) the vertical one, which alternate_scan forces for every block. An
    // uncoded block still receives its prediction below.
    if (rec.cbp & (32 >> b)) {
      IntraVld(block, MP4DEC_SCAN[d->alternate_scan ? 2 : dir], start);
    }
    // MP4DEC_add_acdc
    AcdcEntry& e = d->acdc_cur[x * 6 + b];
    // The stored DC is multiplied by the scaler, so neighbours with different quantisers compare
    // directly, whereas the AC values are stored as levels and need rescaling.
    block[0] = int16_t(block[0] + dc_pred);
    e.v[0] = Clip2048(block[0] * scaler);
    if (dir == 1) {
      for (int i = 1; i < 8; ++i) block[i] = int16_t(block[i] + ac[i - 1]);
    } else if (dir == 2) {
      for (int i = 1; i < 8; ++i) block[8 * i] = int16_t(block[8 * i] + ac[i - 1]);
    }
    // Saved after the prediction is added, so that the next blocks predict from reconstructed
    // levels rather than from the coded differences.
    for (int i = 1; i < 8; ++i) {
      e.v[i] = block[i];
      e.v[7 + i] = block[8 * i];
    }
    e.v[15] = int16_t(dir);
  }
  // Must come before dequantisation, which would change the low bits that are read.
  if (d->coding_type == 0) Watermark();
  if (d->mpeg_quant) {
    MP4DEC_dequant_mpeg_intra_MB(blocks, q, scaler_luma, scaler_chroma, d->intra_matrix);
  } else {
    MP4DEC_dequant_h263_intra_MB(blocks, q, scaler_luma, scaler_chroma);
  }
  const int32_t ew = d->ew, cs = ew / 2;
  uint8_t* y0 = d->cur.y + ptrdiff_t(16 * y) * ew + 16 * x;
  // With field DCT the two upper luma blocks hold the even lines and the two lower ones the odd
  // lines: blocks 2 and 3 start one line down instead of eight, and all four step two lines.
  // Chroma is unaffected.
  const bool field = rec.field_dct != 0;
  uint8_t* dst[6] = {y0,
                     y0 + 8,
                     y0 + (field ? ew : 8 * ew),
                     y0 + (field ? ew : 8 * ew) + 8,
                     d->cur.u + ptrdiff_t(8 * y) * cs + 8 * x,
                     d->cur.v + ptrdiff_t(8 * y) * cs + 8 * x};
  const int32_t ls = field ? 2 * ew : ew;
  const int32_t stride[6] = {ls, ls, ls, ls, cs, cs};
  MP4DEC_idct_intra(blocks, dst, stride, 6);
}

// Runs after motion compensation has written the prediction to the same samples, in P- and B-VOPs
// alike.
void VopDecoder::Residual(const MbRecord& rec, int32_t x, int32_t y, int32_t quant) {
  Decoder* d = d_;
  const int32_t ew = d->ew, cs = ew / 2;
  const bool field = rec.field_dct != 0;
  uint8_t* y0 = d->cur.y + ptrdiff_t(16 * y) * ew + 16 * x;
  uint8_t* const all[6] = {y0,
                           y0 + 8,
                           y0 + (field ? ew : 8 * ew),
                           y0 + (field ? ew : 8 * ew) + 8,
                           d->cur.u + ptrdiff_t(8 * y) * cs + 8 * x,
                           d->cur.v + ptrdiff_t(8 * y) * cs + 8 * x};
  const int32_t ls = field ? 2 * ew : ew;
  uint8_t* dst[6];
  int32_t stride[6];
  int32_t n = 0;
  // Packs the coded blocks together, so coefficient block n goes with dst[n], not with block
  // number n. A pattern of 33 (100001) gives n = 2: block 0, then the second chroma block.
  for (int b = 0; b < 6; ++b) {
    if (rec.cbp & (32 >> b)) {
      dst[n] = all[b];
      stride[n] = b < 4 ? ls : cs;
      ++n;
    }
  }
  if (n == 0) return;
  if (d->mpeg_quant) {
    InterVld<true>(d->blocks, n, quant);
  } else {
    InterVld<false>(d->blocks, n, quant);
  }
  MP4DEC_idct_inter(d->blocks, dst, stride, n);
}

int32_t VopDecoder::MvDifference(int32_t fcode) {
  br_.Refill();
  const Vlc v = kMvd[br_.Peek(kMvdBits)];
  if (v.length == 0) {
    corrupt_ = true;
    return 0;
  }
  br_.Skip(v.length);
  const int32_t m = v.value;
  if (m == 0) return 0;
  const bool negative = br_.Peek(1) != 0;
  br_.Skip(1);
  if (fcode == 1) return negative ? -m : m;
  const int32_t r = int32_t(br_.Get(fcode - 1));
  // The code gives the coarse part and fcode - 1 extra bits the fine part. With fcode 3, code
  // value 2 and extra bits 3, the difference is (1 << 2) + 3 + 1 = 8. A zero code has neither sign
  // nor extra bits.
  const int32_t diff = ((m - 1) << (fcode - 1)) + r + 1;
  return negative ? -diff : diff;
}

// Vector k of macroblock (x, y); a field-predicted one gives the average of
// its field vectors when `average`.
Mv VopDecoder::Candidate(int32_t x, int32_t y, int32_t k, bool average) const {
  const int32_t i = y * d_->mb_width + x;
  const MbVectors& v = d_->mv_cur[i];
  if (!average || !d_->field_pred[i]) return v.v[k];
  const int16_t sx = int16_t(v.v[0].x + v.v[2].x), sy = int16_t(v.v[0].y + v.v[2].y);
  // Halves the sum, with an odd sum going to the odd one of its two neighbours: 5 gives 3, and 3
  // gives 1. Vectors 0 and 2 are those of the two fields, their vertical parts already doubled to
  // frame units.
  return Mv{int16_t((sx >> 1) | (sx & 1)), int16_t((sy >> 1) | (sy & 1))};
}

// The median predictor of 7.6.5; block -1 for a one-vector or field
// macroblock, 0..3 for the blocks of a four-vector one.
Mv VopDecoder::PredictMv(int32_t x, int32_t y, int32_t block, const MbVectors& own) const {
  struct Src {
    int dx, dy, k;  // dx = dy = 0: this macroblock's own vector k
  };
  static constexpr Src kSources[5][3] = {
      {{-1, 0, 1}, {0, -1, 2}, {1, -1, 2}},  // one vector
      {{-1, 0, 1}, {0, -1, 2}, {1, -1, 2}}, {{0, 0, 0}, {0, -1, 3}, {1, -1, 2}},
      {{-1, 0, 3}, {0, 0, 0}, {0, 0, 1}},   {{0, 0, 2}, {0, 0, 0}, {0, 0, 1}},
  };
  // The + 1 maps block -1 to the first row. For blocks 1 to 3 some sources are this macroblock's
  // own earlier vectors, so `own` must already hold them.
  const Src* s = kSources[block + 1];
  const bool average = block < 0;
  Mv c[3];
  int avail = 0, last = 0;
  for (int i = 0; i < 3; ++i) {
    if (s[i].dx == 0 && s[i].dy == 0) {
      c[i] = own.v[s[i].k];
    } else if (Available(x + s[i].dx, y + s[i].dy)) {
      c[i] = Candidate(x + s[i].dx, y + s[i].dy, s[i].k, average);
    } else {
      c[i] = Mv{0, 0};
      continue;
    }
    ++avail;
    last = i;
  }
  // With one candidate it is used as it is; with two, the missing one counts as zero in the
  // median. The candidates 3, 9 and 5 give 5.
  if (avail == 0) return Mv{0, 0};
  if (avail == 1) return c[last];
  auto median = [](int a, int b, int m) {
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    return int16_t(m < lo ? lo : (m > hi ? hi : m));
  };
  return Mv{median(c[0].x, c[1].x, c[2].x), median(c[0].y, c[1].y, c[2].y)};
}

int32_t VopDecoder::IVop() {
  Decoder* d = d_;
  // Intra macroblocks carry no motion. Zero vectors matter because BVop's direct mode reads the
  // reference's vectors without checking whether that macroblock was intra.
  std::memset(d->mv_cur, 0, sizeof(MbVectors) * size_t(d->mb_count));
  std::memset(d->field_pred, 0, size_t(d->mb_count));
  if (d->detect_watermark) {
    d->wm_count = 0;
    d->wm_bit = 0;
    d->wm_byte = 0;
    d->wm_limit = d->wm_capacity;
  }
  int32_t q = d->quant;
  for (int32_t i = 0; i < d->mb_count; ++i) {
    // The index is passed by address: a packet header can move the loop to another macroblock. q
    // carries over between macroblocks and is replaced by the packet's own value.
    if (!Packet(&i, &q)) return MP4DEC_E_DATA;
    if (br_.Overrun()) return MP4DEC_E_DATA;
    const int32_t x = i % d->mb_width, y = i / d->mb_width;
    br_.Refill();
    const Vlc mcbpc = kMcbpcI[br_.Peek(kMcbpcBits)];
    // The value holds the type above its two low bits, which are the chroma pattern. 14 is type 3
    // with only the first chroma block coded; types 0 to 2 are refused here.
    if (mcbpc.length == 0 || mcbpc.value < 12) return MP4DEC_E_DATA;
    br_.Skip(mcbpc.length);
    const int32_t type = mcbpc.value >> 2;
    const int32_t ac_pred = int32_t(br_.Bit());
    const int32_t cbpy = Cbpy();
    MbRecord& rec = d->mode_cur[i];
    rec.mode = type;
    rec.cbp = (cbpy << 2) | (mcbpc.value & 3);
    if (type == kIntraQ) q = ClipQuant(q + MP4DEC_DEQUANT[br_.Get(2)]);
    rec.quant = q;
    rec.field_dct = d->interlaced ? int32_t(br_.Bit()) : 0;
    Intra(rec, x, y, ac_pred);
    if (Damaged()) return MP4DEC_E_DATA;
    Report(x, y, rec, ac_pred, 0, nullptr, nullptr);
    if (x == d->mb_width - 1) NextRow();
  }
  return MP4DEC_OK;
}

int32_t VopDecoder::PVop() {
  Decoder* d = d_;
  // Cleared first because motion compensation and vector prediction both consult this flag, and
  // only field-predicted macroblocks set it below.
  std::memset(d->field_pred, 0, size_t(d->mb_count));
  int32_t q = d->quant;
  for (int32_t i = 0; i < d->mb_count; ++i) {
    if (!Packet(&i, &q)) return MP4DEC_E_DATA;
    if (br_.Overrun()) return MP4DEC_E_DATA;
    const int32_t x = i % d->mb_width, y = i / d->mb_width;
    MbRecord& rec = d->mode_cur[i];
    MbVectors& mv = d->mv_cur[i];
    int32_t ac_pred = 0;
    if (br_.Bit()) {  // not_coded
      rec = MbRecord{kNotCoded, q, 0, 0};
      mv = MbVectors{};
      MP4DEC_inter_mc(d, rec, mv.v, x, y, 0);
    } else {
      br_.Refill();
      const Vlc mcbpc = kMcbpcP[br_.Peek(kMcbpcBits)];
      if (mcbpc.length == 0 || mcbpc.value < 0 || mcbpc.value >= 20) return MP4DEC_E_DATA;
      br_.Skip(mcbpc.length);
      const int32_t type = mcbpc.value >> 2;
      const bool intra = type == kIntra || type == kIntraQ;
      if (intra) ac_pred = int32_t(br_.Bit());
      const int32_t cbpy = Cbpy();
      rec.mode = type;
      // Inter macroblocks code the luma pattern inverted: a value of 15 means all four blocks
      // coded in an intra macroblock and none in an inter one.
      rec.cbp = ((intra ? cbpy : 15 - cbpy) << 2) | (mcbpc.value & 3);
      if (type == kInterQ || type == kIntraQ) q = ClipQuant(q + MP4DEC_DEQUANT[br_.Get(2)]);
      rec.quant = q;
      rec.field_dct = 0;
      bool field = false;
      if (d->interlaced) {
        if (intra || rec.cbp != 0) rec.field_dct = int32_t(br_.Bit());
        if (type == kInter || type == kInterQ) {
          field = br_.Bit() != 0;
          if (field) {
            d->top_field_ref = int32_t(br_.Bit());
            d->bottom_field_ref = int32_t(br_.Bit());
          }
        }
      }
      if (intra) {
        // Vector prediction does not look at a neighbour's mode, so an intra macroblock has to
        // store zeros to count as a zero candidate.
        mv = MbVectors{};
        Intra(rec, x, y, ac_pred);
      } else {
        const int32_t f = d->fcode_forward;
        if (type == kInter4V) {
          // Each vector is stored before the next is predicted, because PredictMv reads the
          // earlier ones back from mv.
          for (int k = 0; k < 4; ++k) mv.v[k] = DecodeMv(PredictMv(x, y, k, mv), f);
        } else if (field) {
          // Both fields use this one predictor, taken before either vector is stored.
          const Mv p = PredictMv(x, y, -1, mv);
          for (int k = 0; k < 2; ++k) {
            const Mv v = FieldMv(p, f);
            // Stored with the vertical part doubled to frame units, so a decoded -3 becomes -6 and
            // neighbours can use it like a frame vector. MP4DEC_inter_mc halves it again.
            mv.v[2 * k] = mv.v[2 * k + 1] = Mv{v.x, int16_t(2 * v.y)};
          }
          // Set before the motion compensation call, which selects field prediction by this flag.
          d->field_pred[i] = 1;
        } else {
          const Mv v = DecodeMv(PredictMv(x, y, -1, mv), f);
          // Filled in for all four blocks, since neighbours may ask for any of them.
          mv.v[0] = mv.v[1] = mv.v[2] = mv.v[3] = v;
        }
        MP4DEC_inter_mc(d, rec, mv.v, x, y, 0);
        Residual(rec, x, y, q);
      }
    }
    // The hook runs before the damage test, so it is also called for a macroblock that then ends
    // the VOP.
    Report(x, y, rec, ac_pred, d->field_pred[i], mv.v, nullptr);
    if (Damaged()) return MP4DEC_E_DATA;
    if (x == d->mb_width - 1) NextRow();
  }
  return MP4DEC_OK;
}

int32_t VopDecoder::BVop() {
  Decoder* d = d_;
  int32_t q = d->quant;
  // Vector predictors [forward, backward][top, bottom field]: a frame
  // vector sets both of its direction.
  Mv pred[2][2] = {};
  const int32_t fcode[2] = {d->fcode_forward, d->fcode_backward};
  // A skipped macroblock: a copy of the older reference's.
  auto skip = [this, d](int32_t i, int32_t q) {
    const int32_t x = i % d->mb_width, y = i / d->mb_width;
    const MbRecord rec{kNotCoded, q, 0, 0};
    Mv zero[4] = {};
    // Reference 1 is the one forward vectors point into; the zero vector makes this a plain copy.
    MP4DEC_inter_mc(d, rec, zero, x, y, 1);
    Report(x, y, MbRecord{-1, q, 0, 0}, 0, 0, zero, zero);
  };
  for (int32_t i = 0; i < d->mb_count; ++i) {
    new_packet_ = false;
    const int32_t at = i;
    if (!Packet(&i, &q)) return MP4DEC_E_DATA;
    // Skipped macroblocks take no bits, so the next packet's header can
    // come before them: they still belong to the packet before it.
    for (int32_t j = at; j < i; ++j) skip(j, q);
    const int32_t x = i % d->mb_width, y = i / d->mb_width;
    // Vector prediction in B-VOPs runs only along a row and within a packet. Direct and skipped
    // macroblocks leave the predictors as they are.
    if (x == 0 || new_packet_) std::memset(pred, 0, sizeof(pred));
    const MbRecord& col = d->mode_ref[i];
    const MbVectors& colv = d->mv_ref[i];
    // A macroblock not coded in the reference takes no bits here either. This must be decided
    // before anything is read, and before the overrun test, since such macroblocks can follow the
    // last bit of the data.
    if (col.mode == kNotCoded) {
      skip(i, q);
      continue;
    }
    if (br_.Overrun()) return MP4DEC_E_DATA;
    // A local record, so the current VOP's mode array is left untouched. It starts as direct mode
    // without delta or residual, which is what a first bit of 1 means.
    MbRecord rec{kDirectNoneMv, q, 0, 0};
    int32_t field = 0;
    int32_t select[2][2] = {};  // [direction][field]
    if (!br_.Bit()) {           // modb 0
      const bool no_cbp = br_.Bit() != 0;
      int32_t mode = 0;
      while (mode < 4 && br_.Bit() == 0) ++mode;
      // The type is the number of zeros before a 1: 1 is direct, 01 interpolate, 001 backward and
      // 0001 forward. Four zeros are no code.
      if (mode == 4) return MP4DEC_E_DATA;
      rec.mode = mode;  // 0 direct, 1 interpolate, 2 backward, 3 forward
      if (!no_cbp) {
        rec.cbp = int32_t(br_.Get(6));
        // One bit 0 keeps the quantiser; 10 lowers it by 2 and 11 raises it by 2. Direct
        // macroblocks have no such field, nor do those without coded blocks.
        if (rec.cbp != 0 && mode != kDirect && br_.Bit()) q = ClipQuant(q + (br_.Bit() ? 2 : -2));
      }
      if (d->interlaced) {
        if (rec.cbp != 0) rec.field_dct = int32_t(br_.Bit());
        if (mode != kDirect) {
          field = int32_t(br_.Bit());
          for (int dir = 0; field && dir < 2; ++dir) {
            // Forward selectors precede backward ones, and a direction the mode does not use has
            // no bits in the stream.
            if (mode == (dir == 0 ? kBackward : kForward)) continue;
            select[dir][0] = int32_t(br_.Bit());
            select[dir][1] = int32_t(br_.Bit());
          }
        }
      }
    }
    rec.quant = q;
    Mv fwd[4] = {}, bwd[4] = {};
    Mv* vectors[2] = {fwd, bwd};
    const bool uses[2] = {rec.mode == kForward || rec.mode == kInterpolate,
                          rec.mode == kBackward || rec.mode == kInterpolate};
    for (int dir = 0; dir < 2; ++dir) {
      if (!uses[dir]) continue;
      Mv* v = vectors[dir];
      if (field) {
        for (int f = 0; f < 2; ++f) {
          v[f] = FieldMv(pred[dir][f], fcode[dir]);
          // The vector is used in field units, but its predictor is kept in frame units; FieldMv
          // halves it when it is next used.
          pred[dir][f] = Mv{v[f].x, int16_t(2 * v[f].y)};
        }
      } else {
        // Both field predictors follow a frame vector, so a later field macroblock starts from it
        // for either field.
        pred[dir][0] = pred[dir][1] = DecodeMv(pred[dir][0], fcode[dir]);
        v[0] = v[1] = v[2] = v[3] = pred[dir][0];
      }
    }
    if (field) {
      // A null pointer tells FieldMc to leave that direction out; with both present the backward
      // prediction is averaged onto the forward one.
      FieldMc(d, x, y, uses[0] ? fwd : nullptr, select[0], uses[1] ? bwd : nullptr, select[1]);
    } else if (rec.mode == kForward) {
      MP4DEC_inter_mc(d, rec, fwd, x, y, 1);
    } else if (rec.mode == kBackward) {
      MP4DEC_inter_mc(d, rec, bwd, x, y, 0);
    } else if (rec.mode == kInterpolate) {
      InterpolateMc(d, fwd[0], bwd[0], x, y);
    } else {  // direct, with or without a delta vector
      const Mv delta = rec.mode == kDirect ? DecodeMv(Mv{0, 0}, 1) : Mv{0, 0};
      // The co-located vector is scaled by bp / pp, so a zero distance between the references
      // would divide by zero.
      if (d->time_pp == 0) return MP4DEC_E_DATA;
      const int64_t pp = d->time_pp, bp = d->time_bp;
      for (int k = 0; k < 4; ++k) {
        const Mv c = colv.v[k];
        const int32_t fx = int32_t(bp * c.x / pp) + delta.x;
        const int32_t fy = int32_t(bp * c.y / pp) + delta.y;
        fwd[k] = Mv{int16_t(fx), int16_t(fy)};
        // Decided per component. With a co-located 5, pp 3 and bp 1, a zero delta gives forward 5
        // / 3 = 1 and backward -10 / 3 = -3; a delta of 1 gives forward 2 and backward 2 - 5 = -3.
        // Divisions truncate towards zero.
        bwd[k] = Mv{int16_t(delta.x ? fx - c.x : int32_t(c.x * (bp - pp) / pp)),
                    int16_t(delta.y ? fy - c.y : int32_t(c.y * (bp - pp) / pp))};
      }
      DirectMc(d, fwd, bwd, x, y);
    }
    if (rec.cbp != 0) Residual(rec, x, y, q);
    if (d->hook != nullptr) {
      const bool direct = rec.mode == kDirect || rec.mode == kDirectNoneMv;
      // Direct modes count as using both directions; for the others an unused direction is passed
      // as null and reported as zero vectors.
      Report(x, y, rec, 0, field, uses[0] || direct ? fwd : nullptr,
             uses[1] || direct ? bwd : nullptr);
    }
    if (Damaged()) return MP4DEC_E_DATA;
  }
  return MP4DEC_OK;
}

}  // namespace

// Like the two entries below, returns MP4DEC_OK or MP4DEC_E_DATA. After an error the macroblocks
// decoded so far remain in the current picture.
int32_t MP4DEC_iframe(Decoder* d) { return VopDecoder(d).IVop(); }
int32_t MP4DEC_pframe(Decoder* d) { return VopDecoder(d).PVop(); }
int32_t MP4DEC_bframe(Decoder* d) { return VopDecoder(d).BVop(); }

}  // namespace mp4dec
