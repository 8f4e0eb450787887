// G.726 ADPCM, computed block by block as the Recommendation defines it
// (EXPAND, SUBTA, LOG, QUAN, RECONST, ADDA/ANTILOG, FMULT, the adaptation
// blocks and, on the decoder side, COMPRESS and SYNC), on mu-law samples.
#include "g726_core.h"

#include <array>

#include "audio_codec_api.h"
#include "g711_law.h"

namespace qv::acodec::g726 {
namespace {

// Per-rate tables of the Recommendation: quantizer decision levels (log
// domain, x128), reconstruction levels, scale-factor multipliers W(I) (x512)
// and speed-control values F(I) (x512), indexed by code word.
struct RateTables {
  int32_t bits;
  int32_t sign;  // the code word's sign bit
  const int16_t* decision;
  int32_t decisions;
  const int16_t* dqln;
  const int32_t* w;
  const int16_t* f;
  int32_t b_leak;  // shift of the zero-predictor leak
};

constexpr int16_t kDecision16[] = {261};
constexpr int16_t kDqln16[] = {116, 365, 365, 116};
constexpr int32_t kW16[] = {-704, 14048, 14048, -704};
constexpr int16_t kF16[] = {0, 0xE00, 0xE00, 0};

constexpr int16_t kDecision24[] = {8, 218, 331};
constexpr int16_t kDqln24[] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int32_t kW24[] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr int16_t kF24[] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

constexpr int16_t kDecision32[] = {-124, 80, 178, 246, 300, 349, 400};
constexpr int16_t kDqln32[] = {-2048, 4,   135, 213, 273, 323, 373, 425,
                               425,   373, 323, 273, 213, 135, 4,   -2048};
constexpr int32_t kW32[] = {-384,  576,   1312, 2048, 3584, 6336, 11360, 35904,
                            35904, 11360, 6336, 3584, 2048, 1312, 576,   -384};
constexpr int16_t kF32[] = {0,     0,     0,     0x200, 0x200, 0x200, 0x600, 0xE00,
                            0xE00, 0x600, 0x200, 0x200, 0x200, 0,     0,     0};

constexpr int16_t kDecision40[] = {-122, -16, 68,  139, 198, 250, 298, 339,
                                   378,  413, 445, 475, 502, 528, 553};
constexpr int16_t kDqln40[] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395,  429,
                               459,   488, 514, 539, 566, 566, 539, 514, 488, 459,  429,
                               395,   358, 318, 274, 224, 169, 104, 28,  -66, -2048};
constexpr int32_t kW40[] = {448,   448,   768,   1248,  1280,  1312,  1856,  3200,
                            4512,  5728,  7008,  8960,  11456, 14080, 16928, 22272,
                            22272, 16928, 14080, 11456, 8960,  7008,  5728,  4512,
                            3200,  1856,  1312,  1280,  1248,  768,   448,   448};
constexpr int16_t kF40[] = {0,     0,     0,     0,     0,     0x200, 0x200, 0x200,
                            0x200, 0x200, 0x400, 0x600, 0x800, 0xA00, 0xC00, 0xC00,
                            0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400, 0x200, 0x200,
                            0x200, 0x200, 0x200, 0,     0,     0,     0,     0};

constexpr RateTables kRates[] = {
    {2, 0x02, kDecision16, 1, kDqln16, kW16, kF16, 8},
    {3, 0x04, kDecision24, 3, kDqln24, kW24, kF24, 8},
    {4, 0x08, kDecision32, 7, kDqln32, kW32, kF32, 8},
    {5, 0x10, kDecision40, 15, kDqln40, kW40, kF40, 9},
};

const RateTables& TablesFor(int32_t bits) { return kRates[bits - 2]; }

// Number of significant bits of a non-negative value below 2^15.
inline int BitLength(int v) { return v <= 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(v)); }

inline int16_t Wrap16(int v) { return static_cast<int16_t>(v); }

// Predictor coefficient (16-bit, two's complement) times an 11-bit floating
// value (sign, 4-bit exponent, 6-bit mantissa), as FMULT does it.
inline int Fmult(int an, int srn) {
  const int anmag = an > 0 ? an : ((-an) & 0x1FFF);
  const int bl = BitLength(anmag);
  // Six-bit mantissa: anmag shifted by (bl - 6) either way, 32 for zero.
  const int anmant = anmag == 0 ? 32 : (anmag << 6) >> bl;
  const int wanexp = bl + ((srn >> 6) & 0xF) - 19;  // from -19 to 9
  const int wanmant = (anmant * (srn & 0x3F) + 0x30) >> 4;
  const int product = ((wanmant << 9) >> (9 - wanexp)) & 0x7FFF;
  return (an ^ srn) < 0 ? -product : product;
}

// Signal estimate: the zero predictor (halved) and the full estimate.
struct Estimate {
  int sez;
  int se;
};

// ACCUM sums in 16 bits, wrapping as the Recommendation's adders do.
inline Estimate Predict(const G726State& s) {
  int sezi = 0;
  for (int i = 0; i < 6; ++i) sezi += Fmult(s.b[i] >> 2, s.dq[i]);
  sezi = Wrap16(sezi);
  const int sei = Wrap16(sezi + Fmult(s.a[0] >> 2, s.sr[0]) + Fmult(s.a[1] >> 2, s.sr[1]));
  return {sezi >> 1, sei >> 1};
}

// Quantizer scale factor: a mix of the fast and slow factors by speed control.
inline int ScaleFactor(const G726State& s) {
  if (s.ap >= 256) return s.yu;
  int y = s.yl >> 6;
  const int dif = s.yu - y;
  const int al = s.ap >> 2;
  if (dif > 0) {
    y += (dif * al) >> 6;
  } else if (dif < 0) {
    y += (dif * al + 0x3F) >> 6;
  }
  return y;
}

// LOG, SUBTB and QUAN: the code word for the difference d.
int g726_quan(int d, int y, const RateTables& t) {
  const int dqm = d < 0 ? -d : d;
  const int exp = BitLength(dqm >> 1);
  const int mant = ((dqm << 7) >> exp) & 0x7F;
  const int dln = (exp << 7) + mant - (y >> 2);
  int i = 0;
  while (i < t.decisions && dln >= t.decision[i]) ++i;
  const int largest = 2 * t.decisions + 1;
  if (d < 0) return largest - i;
  // The odd-sized quantizers have no code for +0: it goes to the -0 code.
  if (i == 0 && t.bits != 2) return largest;
  return i;
}

// ADDA and ANTILOG: the quantized difference in sign-magnitude form.
inline int Reconstruct(bool negative, int dqln, int y) {
  const int dql = dqln + (y >> 2);
  if (dql < 0) return negative ? -0x8000 : 0;
  const int dex = (dql >> 7) & 15;
  const int dqt = 128 + (dql & 127);
  const int dq = (dqt << 7) >> (14 - dex);
  return negative ? dq - 0x8000 : dq;
}

// Sign-magnitude to two's complement.
inline int ToTwos(int dq) { return dq < 0 ? -(dq & 0x7FFF) : dq; }

// 11-bit floating form of a magnitude with a sign (FLOATA, FLOATB).
inline int16_t ToFloat(int magnitude, bool negative) {
  int f = 0x20;
  if (magnitude != 0) {
    const int exp = BitLength(magnitude);
    f = (exp << 6) + ((magnitude << 6) >> exp);
  }
  return static_cast<int16_t>(negative ? f - 0x400 : f);
}

// UPA2: the next second pole coefficient.
int g726_upa2(const G726State& s, int pk0, bool sigpk) {
  int a2p = s.a[1] - (s.a[1] >> 7);
  if (sigpk) return a2p;
  const int pks1 = pk0 ^ s.pk[0];
  const int fa1 = pks1 ? s.a[0] : -s.a[0];
  if (fa1 < -8191) {
    a2p -= 0x100;
  } else if (fa1 > 8191) {
    a2p += 0xFF;
  } else {
    a2p += fa1 >> 5;
  }
  if (pk0 ^ s.pk[1]) {
    if (a2p <= -12160) return -12288;
    if (a2p >= 12416) return 12288;
    return a2p - 0x80;
  }
  if (a2p <= -12416) return -12288;
  if (a2p >= 12160) return 12288;
  return a2p + 0x80;
}

// Everything after the code word is known: scale factors, predictor
// coefficients, histories, tone detection and speed control.
void Update(G726State& s, const RateTables& t, int code, int y, int dq, int sr, int sez) {
  const int mag = dq & 0x7FFF;
  const int dqsez = Wrap16(ToTwos(dq) + sez);
  const int pk0 = dqsez < 0 ? 1 : 0;
  const bool sigpk = dqsez == 0;

  // TRANS: a tone with a large difference is taken for a modem transition.
  const int ylint = s.yl >> 15;
  const int ylfrac = (s.yl >> 10) & 0x1F;
  const int thr1 = (32 + ylfrac) << ylint;
  const int thr2 = ylint > 9 ? 31 << 10 : thr1;
  const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
  const bool tr = s.td != 0 && mag > dqthr;

  // FUNCTW, FILTD, LIMB, FILTE.
  int yu = y + ((t.w[code] - y) >> 5);
  if (yu < 544) yu = 544;
  if (yu > 5120) yu = 5120;
  s.yu = static_cast<int16_t>(yu);
  s.yl += yu + ((-s.yl) >> 6);

  int a2p = 0;
  if (tr) {
    s.a[0] = s.a[1] = 0;
    for (auto& b : s.b) b = 0;
  } else {
    a2p = g726_upa2(s, pk0, sigpk);
    // UPA1 and LIMD.
    int a1 = s.a[0] - (s.a[0] >> 8);
    if (!sigpk) a1 += (pk0 ^ s.pk[0]) ? -192 : 192;
    const int a1ul = 15360 - a2p;
    if (a1 < -a1ul) a1 = -a1ul;
    if (a1 > a1ul) a1 = a1ul;
    s.a[1] = static_cast<int16_t>(a2p);
    s.a[0] = static_cast<int16_t>(a1);
    // UPB.
    for (int i = 0; i < 6; ++i) {
      int b = s.b[i] - (s.b[i] >> t.b_leak);
      if (mag != 0) b += ((dq ^ s.dq[i]) >= 0) ? 128 : -128;
      s.b[i] = static_cast<int16_t>(b);
    }
  }

  for (int i = 5; i > 0; --i) s.dq[i] = s.dq[i - 1];
  s.dq[0] = ToFloat(mag, dq < 0);
  s.sr[1] = s.sr[0];
  s.sr[0] = sr == -32768 ? static_cast<int16_t>(0x20 - 0x400) : ToFloat(sr < 0 ? -sr : sr, sr < 0);
  s.pk[1] = s.pk[0];
  s.pk[0] = static_cast<int16_t>(pk0);

  // TONE: a second pole coefficient this negative marks a tone.
  s.td = static_cast<int16_t>(!tr && a2p < -11776);

  // FILTA, FILTB, SUBTC: speed control.
  const int fi = t.f[code];
  s.dms = static_cast<int16_t>(s.dms + ((fi - s.dms) >> 5));
  s.dml = static_cast<int16_t>(s.dml + (((fi << 2) - s.dml) >> 7));
  int ap = s.ap;
  if (tr) {
    ap = 256;
  } else {
    const int diff = (s.dms << 2) - s.dml;
    const bool fast = y < 1536 || s.td != 0 || (diff < 0 ? -diff : diff) >= (s.dml >> 3);
    ap += fast ? ((0x200 - ap) >> 4) : ((-ap) >> 4);
  }
  s.ap = static_cast<int16_t>(ap);
}

// SYNC: nudge the decoder's PCM output by one step when an encoder fed with
// it would not choose the same code word, so that tandem codings don't drift.
uint8_t g726_sync(int sr, int se, int y, int code, const RateTables& t) {
  const uint8_t sp = g726_compress(sr);
  const int dx = (g711::UlawToLinear(sp) >> 2) - se;
  const int id = g726_quan(dx, y, t);
  if (id == code) return sp;
  const int im = code ^ t.sign;
  const int imx = id ^ t.sign;
  if (imx > im) {  // one step lower
    if (sp & 0x80) return sp == 0xFF ? 0x7E : static_cast<uint8_t>(sp + 1);
    return sp == 0 ? 0 : static_cast<uint8_t>(sp - 1);
  }
  // one step higher
  if (sp & 0x80) return sp == 0x80 ? 0x80 : static_cast<uint8_t>(sp - 1);
  return sp == 0x7F ? 0xFE : static_cast<uint8_t>(sp + 1);
}

// Code words packed from the most significant bit of each byte.
class g726_bit_write {
 public:
  explicit g726_bit_write(uint8_t* out) : out_(out) {}
  void Put(int code, int bits) {
    acc_ = (acc_ << bits) | static_cast<uint32_t>(code);
    pending_ += bits;
    if (pending_ >= 8) {
      pending_ -= 8;
      *out_++ = static_cast<uint8_t>(acc_ >> pending_);
    }
  }
  // Pads the last byte's free low bits with zeros.
  void Flush() {
    if (pending_ > 0) *out_++ = static_cast<uint8_t>(acc_ << (8 - pending_));
    pending_ = 0;
  }

 private:
  uint8_t* out_;
  uint32_t acc_ = 0;
  int pending_ = 0;
};

class g726_bit_read {
 public:
  explicit g726_bit_read(const uint8_t* in) : in_(in) {}
  int Get(int bits) {
    if (available_ < bits) {
      acc_ = (acc_ << 8) | *in_++;
      available_ += 8;
    }
    available_ -= bits;
    return static_cast<int>((acc_ >> available_) & ((1u << bits) - 1));
  }

 private:
  const uint8_t* in_;
  uint32_t acc_ = 0;
  int available_ = 0;
};

void g726_enc(G726Call& call, G726State& s, const RateTables& t) {
  g726_bit_write writer(call.codes);
  for (int32_t n = 0; n < call.samples; ++n) {
    const int sl = g711::UlawToLinear(call.ulaw[n]) >> 2;
    const Estimate e = Predict(s);
    const int y = ScaleFactor(s);
    const int code = g726_quan(sl - e.se, y, t);
    const int dq = Reconstruct(code & t.sign, t.dqln[code], y);
    const int sr = Wrap16(e.se + ToTwos(dq));
    Update(s, t, code, y, dq, sr, e.sez);
    writer.Put(code, t.bits);
  }
  writer.Flush();
}

void g726_dec(G726Call& call, G726State& s, const RateTables& t) {
  g726_bit_read reader(call.codes);
  for (int32_t n = 0; n < call.samples; ++n) {
    const int code = reader.Get(t.bits);
    const Estimate e = Predict(s);
    const int y = ScaleFactor(s);
    const int dq = Reconstruct(code & t.sign, t.dqln[code], y);
    const int sr = Wrap16(e.se + ToTwos(dq));
    Update(s, t, code, y, dq, sr, e.sez);
    call.ulaw[n] = g726_sync(sr, e.se, y, code, t);
  }
}

int32_t CheckCall(const G726Call* call, const G726State* state) {
  if (call == nullptr || state == nullptr || call->codes == nullptr || call->ulaw == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  if (call->bits < 2 || call->bits > 5) return AUDIOCODEC_E_BITRATE;
  if (call->samples < 1) return AUDIOCODEC_E_LENGTH;
  return AUDIOCODEC_S_OK;
}

}  // namespace

// COMPRESS takes the magnitude of a negative value as two's complement, where
// the G.711 conversion takes the one's complement: one step apart, so the
// shared table serves both.
uint8_t g726_compress(int sr) {
  int index = sr < 0 ? sr - 1 : sr;
  if (index < -8192) index = -8192;
  if (index > 8191) index = 8191;
  return g711::kUlawFromLinear14[index + 8192];
}

void g726_reset(G726State* state) {
  *state = G726State{};
  state->yl = 34816;
  state->yu = 544;
  for (auto& dq : state->dq) dq = 32;
  for (auto& sr : state->sr) sr = 32;
}

int32_t BitsForRate(uint32_t bitrate) {
  switch (bitrate) {
    case 16000:
      return 2;
    case 24000:
      return 3;
    case 32000:
      return 4;
    case 40000:
      return 5;
    default:
      return 0;
  }
}

}  // namespace qv::acodec::g726

using qv::acodec::g726::G726Call;
using qv::acodec::g726::G726State;

extern "C" int32_t G726_Encode(G726Call* call, G726State* state) {
  const int32_t check = qv::acodec::g726::CheckCall(call, state);
  if (check != AUDIOCODEC_S_OK) return check;
  if (call->reset) {
    qv::acodec::g726::g726_reset(state);
    call->reset = 0;
  }
  qv::acodec::g726::g726_enc(*call, *state, qv::acodec::g726::TablesFor(call->bits));
  call->frame_bytes = qv::acodec::g726::FrameBytes(call->samples, call->bits);
  call->produced = call->frame_bytes;
  return AUDIOCODEC_S_OK;
}

extern "C" int32_t G726_Decode(G726Call* call, G726State* state) {
  const int32_t check = qv::acodec::g726::CheckCall(call, state);
  if (check != AUDIOCODEC_S_OK) return check;
  if (call->frame_bytes != qv::acodec::g726::FrameBytes(call->samples, call->bits)) {
    return AUDIOCODEC_E_LENGTH;
  }
  if (call->reset) {
    qv::acodec::g726::g726_reset(state);
    call->reset = 0;
  }
  qv::acodec::g726::g726_dec(*call, *state, qv::acodec::g726::TablesFor(call->bits));
  call->produced = call->samples;
  return AUDIOCODEC_S_OK;
}
