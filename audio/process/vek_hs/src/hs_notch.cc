/*
 * Turns the frequencies the detector left in HsState into second-order notch filters and applies
 * them to a block of samples. VEK_HS_IIR_Compute updates the notch list: it refreshes or adds
 * notches, ages them out, trims the list and computes coefficients from a depth table and a
 * fixed-point cosine. VEK_HS_IIR_Run then passes the block through the notches in series, using
 * the coefficients of the last Compute. Both share the release list: in progressive mode Compute
 * moves dropped notches there, and Run weakens them block by block until they are gone.
 */
#include <algorithm>
#include <cstdlib>

#include "hs_state.h"

namespace vek_hs {

namespace {

// sin(pi / 2 * i / 256), Q30.
constexpr int32_t kQuarterSine[257] = {
    0,          6588356,    13176464,   19764076,   26350943,   32936819,   39521455,   46104602,
    52686014,   59265442,   65842639,   72417357,   78989349,   85558366,   92124163,   98686491,
    105245103,  111799753,  118350194,  124896179,  131437462,  137973796,  144504935,  151030634,
    157550647,  164064728,  170572633,  177074115,  183568930,  190056834,  196537583,  203010932,
    209476638,  215934457,  222384147,  228825464,  235258165,  241682010,  248096755,  254502159,
    260897982,  267283981,  273659918,  280025552,  286380643,  292724951,  299058239,  305380268,
    311690799,  317989595,  324276419,  330551034,  336813204,  343062693,  349299266,  355522689,
    361732726,  367929144,  374111709,  380280190,  386434353,  392573967,  398698801,  404808624,
    410903207,  416982319,  423045732,  429093217,  435124548,  441139496,  447137835,  453119340,
    459083786,  465030947,  470960600,  476872522,  482766489,  488642281,  494499676,  500338453,
    506158392,  511959275,  517740883,  523502998,  529245404,  534967884,  540670223,  546352205,
    552013618,  557654248,  563273883,  568872310,  574449320,  580004702,  585538248,  591049748,
    596538995,  602005783,  607449906,  612871159,  618269338,  623644239,  628995660,  634323400,
    639627258,  644907034,  650162530,  655393548,  660599890,  665781362,  670937767,  676068911,
    681174602,  686254647,  691308855,  696337036,  701339000,  706314559,  711263525,  716185713,
    721080937,  725949013,  730789757,  735602987,  740388522,  745146182,  749875788,  754577161,
    759250125,  763894504,  768510122,  773096806,  777654384,  782182683,  786681534,  791150767,
    795590213,  799999706,  804379079,  808728167,  813046808,  817334838,  821592095,  825818421,
    830013654,  834177638,  838310216,  842411232,  846480531,  850517961,  854523370,  858496606,
    862437520,  866345964,  870221790,  874064853,  877875009,  881652112,  885396022,  889106597,
    892783698,  896427186,  900036924,  903612776,  907154608,  910662286,  914135678,  917574653,
    920979082,  924348837,  927683790,  930983817,  934248793,  937478595,  940673101,  943832191,
    946955747,  950043650,  953095785,  956112036,  959092290,  962036435,  964944360,  967815955,
    970651112,  973449725,  976211688,  978936898,  981625251,  984276646,  986890984,  989468165,
    992008094,  994510675,  996975812,  999403415,  1001793390, 1004145648, 1006460100, 1008736660,
    1010975242, 1013175761, 1015338134, 1017462281, 1019548121, 1021595575, 1023604567, 1025575020,
    1027506862, 1029400018, 1031254418, 1033069992, 1034846671, 1036584389, 1038283080, 1039942680,
    1041563127, 1043144360, 1044686319, 1046188946, 1047652185, 1049075980, 1050460278, 1051805027,
    1053110176, 1054375676, 1055601479, 1056787540, 1057933813, 1059040255, 1060106826, 1061133483,
    1062120190, 1063066909, 1063973603, 1064840240, 1065666786, 1066453210, 1067199483, 1067905576,
    1068571464, 1069197120, 1069782521, 1070327646, 1070832474, 1071296985, 1071721163, 1072104991,
    1072448455, 1072751542, 1073014240, 1073236540, 1073418433, 1073559913, 1073660973, 1073721611,
    1073741824};

// cos(2 pi p) for p in cycles, Q24 (taken modulo one cycle), in Q30.
int32_t CosQ30(uint32_t phase_q24) {
  // The mask wraps the phase to one cycle; the top two bits then select the quadrant. Example:
  // 1000 Hz at 16 kHz is phase 2^20, which becomes 5242880 here, so quadrant 1, mirrored fraction
  // 3145728, index 192 and 992008094, or 0.9239 = cos(22.5 degrees).
  const uint32_t p = (phase_q24 + (1u << 22)) & 0xFFFFFF;  // cos(x) = sin(x + quarter)
  const uint32_t quadrant = p >> 22;
  uint32_t frac = p & 0x3FFFFF;
  // Odd quadrants read the table backwards. A fraction of 0 becomes 2^22 and gives index 256,
  // which is why the table has 257 entries and the upper neighbour is capped below.
  if (quadrant & 1) frac = (1u << 22) - frac;
  const uint32_t idx = frac >> 14, rem = frac & 0x3FFF;
  const int64_t lo = kQuarterSine[idx];
  const int64_t hi = kQuarterSine[idx < 256 ? idx + 1 : 256];
  const int32_t v = static_cast<int32_t>(lo + (((hi - lo) * rem) >> 14));
  return quadrant >= 2 ? -v : v;
}

// Notch tables by depth row 0..6: zero radius cb, pole radius ca, gain g.
struct NotchTable {
  // Each column is one depth. A zero closer to the unit circle cuts deeper, a pole further from it
  // widens the notch, and g offsets the gain this adds elsewhere.
  float cb[7], ca[7], g[7];
};
constexpr NotchTable kFft512At8k = {
    {0.9930221f, 0.995005f, 0.9980002f, 0.9992f, 0.9999f, 0.999996f, 1.0f},
    {0.8759147f, 0.8420443f, 0.80002f, 0.7470203f, 0.6837723f, 0.6f, 0.3675445f},
    {0.8912509f, 0.8609937f, 0.8269895f, 0.7807285f, 0.7370552f, 0.6823387f, 0.5888436f}};
constexpr NotchTable kFft512At16k = {
    {0.9930221f, 0.995005f, 0.9980002f, 0.9992f, 0.9999f, 0.999996f, 1.0f},
    {0.8759147f, 0.8420443f, 0.80002f, 0.7470203f, 0.6837723f, 0.6f, 0.3675445f},
    {0.888178f, 0.8540828f, 0.8147043f, 0.7673615f, 0.7136742f, 0.6471426f, 0.4847301f}};
// Twice the FFT length at the same rate halves the pole's distance from the circle, so the notch
// narrows along with the bins.
constexpr NotchTable kFft1024At16k = {
    {0.9965111f, 0.9975025f, 0.9990001f, 0.9996f, 0.99995f, 0.999998f, 1.0f},
    {0.9379573f, 0.9210222f, 0.90001f, 0.8735102f, 0.8418861f, 0.8f, 0.6837722f},
    {0.9440609f, 0.9278975f, 0.906776f, 0.8912509f, 0.8609937f, 0.8222427f, 0.724436f}};
constexpr NotchTable kFft1024At32k = {
    {0.9965111f, 0.9975025f, 0.9990001f, 0.9996f, 0.99995f, 0.999998f, 1.0f},
    {0.9379573f, 0.9210222f, 0.90001f, 0.8735102f, 0.8418861f, 0.8f, 0.6837722f},
    {0.9440609f, 0.9250176f, 0.9046904f, 0.8790225f, 0.8491805f, 0.8109611f, 0.7103952f}};
constexpr NotchTable kFft2048At32k = {
    {0.9982556f, 0.9987512f, 0.9995f, 0.9998f, 0.999975f, 0.999999f, 1.0f},
    {0.9689787f, 0.9605111f, 0.950005f, 0.9367551f, 0.9209431f, 0.9f, 0.8418861f},
    {0.971628f, 0.96272f, 0.9516999f, 0.938642f, 0.9225714f, 0.9026097f, 0.8491805f}};
constexpr NotchTable k48k = {
    {0.9983374f, 0.9986679f, 0.9993334f, 0.9998095f, 0.9999667f, 0.9999987f, 1.0f},
    {0.9666072f, 0.9558864f, 0.939996f, 0.9231569f, 0.9006348f, 0.8734413f, 0.8340634f},
    {0.968774f, 0.9581348f, 0.9424242f, 0.9262857f, 0.9056017f, 0.881451f, 0.8478309f}};

const NotchTable& TableFor(const HsSetup& s) {
  if (s.rate == 48000) return k48k;
  if (s.rate == 32000) return s.fft == 2048 ? kFft2048At32k : kFft1024At32k;
  if (s.rate == 16000) return s.fft == 1024 ? kFft1024At16k : kFft512At16k;
  // Any rate not matched above also ends up with this table.
  return kFft512At8k;
}

// Progressive rows: stage 0 lets everything through, stage s is depth row s - 1.
void Design(const HsSetup& setup, bool progressive, int32_t row, Notch* n) {
  if (progressive && row <= 0) {
    n->b1 = n->a1 = n->b2 = n->a2 = 0;
    n->g = 1;
    return;
  }
  const NotchTable& t = TableFor(setup);
  // Stage 1 maps to row 0 and stage 3 to row 2; the clamp keeps larger values inside the seven
  // columns.
  const int r = std::clamp(progressive ? row - 1 : row, 0, 6);
  // The shift needs 64 bits, since from 256 Hz up the product no longer fits in 32.
  const uint32_t phase = static_cast<uint32_t>((static_cast<uint64_t>(n->freq) << 24) / setup.rate);
  const float c = static_cast<float>(CosQ30(phase)) / static_cast<float>(1 << 30);
  // Zeros and poles share the angle of the notch frequency and differ only in radius, so the
  // response dips there and recovers on both sides.
  n->b1 = -2 * c * t.cb[r];
  n->b2 = t.cb[r] * t.cb[r];
  n->a1 = -2 * c * t.ca[r];
  n->a2 = t.ca[r] * t.ca[r];
  n->g = t.g[r];
}

// Moves a notch that leaves the active list to the release list, where
// progressive notches fade out stage by stage.
void Release(HsState* s, const Notch& n) {
  // Outside progressive mode a dropped notch simply stops, with no fade.
  if (!s->progressive || n.stage <= 0) return;
  for (int i = 0; i < s->n_released; ++i) {
    // A notch already fading at this frequency keeps its own stage, so the same frequency is not
    // faded twice.
    if (s->released[i].freq == n.freq) return;
  }
  if (s->n_released < kMaxNotches) s->released[s->n_released++] = n;
}

}  // namespace

// The order of steps matters: matching and ageing come before expiry, expiry before trimming, and
// coefficients last, so that they reflect the final frequency and stage of the survivors.
void VEK_HS_IIR_Compute(HsState* s) {
  const int before = s->n_notches;
  const int32_t tol = s->setup.notch_match_hz;
  bool added = false;
  for (int i = 0; i < s->n_confirmed; ++i) {
    const int32_t f = s->confirmed[i];
    Notch* match = nullptr;
    for (int j = 0; j < s->n_notches && match == nullptr; ++j) {
      const int32_t d = std::abs(s->notch[j].freq - f);
      if (s->progressive ? d == 0 : d <= tol) match = &s->notch[j];
    }
    if (match != nullptr) {
      // The notch follows the howl to its latest frequency, and its life starts over.
      match->freq = f;
      match->age = 0;
      // With saved_depth 2 the stage stops at 3, which is depth row 2.
      match->stage = std::min(match->stage + 1, s->saved_depth + 1);
    } else if (s->n_notches < 2 * kMaxNotches) {
      s->notch[s->n_notches++] = Notch{f, 1, 0, 0, 0, 0, 0, 1};
      added = true;
    }
  }
  // A new howl shortens the life of the notches that were there before it.
  if (added) {
    // With hold_time 500, an age of 120 becomes 400, so an undetected notch expires 100 calls
    // later. This also covers notches refreshed just above. A hold_time below 100 gives a negative
    // bound and changes nothing.
    for (int j = 0; j < before; ++j)
      s->notch[j].age = std::max(s->notch[j].age, s->hold_time - 100);
  }
  if (s->hold) {
    // Runs after the shortening above and so cancels it while hold is set.
    for (int j = 0; j < s->n_notches; ++j) s->notch[j].age = 0;
    if (s->clear) {
      // Clearing bypasses Release, so these notches end without a fade; the request is then reset
      // and acts once.
      s->n_notches = 0;
      s->clear = 0;
    }
  }
  int kept = 0;
  for (int j = 0; j < s->n_notches; ++j) {
    // With hold_time 0 every notch leaves here, even under hold.
    if (s->notch[j].age >= s->hold_time) {
      Release(s, s->notch[j]);
    } else {
      s->notch[kept++] = s->notch[j];
    }
  }
  s->n_notches = kept;
  // At most K notches: the newest ones.
  std::stable_sort(s->notch, s->notch + s->n_notches,
                   [](const Notch& a, const Notch& b) { return a.age < b.age; });
  // Under hold all ages are 0, so the stable sort keeps list order and the earlier notches win
  // over new ones. The surplus must be released before the count is cut.
  for (int j = s->peaks; j < s->n_notches; ++j) Release(s, s->notch[j]);
  s->n_notches = std::min(s->n_notches, s->peaks);
  for (int j = 0; j < s->n_notches; ++j) {
    Notch& n = s->notch[j];
    ++n.age;
    Design(s->setup, s->progressive, s->progressive ? n.stage : s->depth, &n);
  }
}

void VEK_HS_IIR_Run(HsState* s, const int16_t* in, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = in[i];
  auto run = [&](const Notch& c) {
    // The delays start at zero for each notch and each call, so no filter memory passes from one
    // block to the next.
    float x1 = 0, x2 = 0, w1 = 0, w2 = 0;
    for (int i = 0; i < n; ++i) {
      // Filtering is in place, so the input sample is saved before out[i] is overwritten.
      const float x = out[i];
      // The feedback uses w before the gain; feeding back the scaled output would move the poles.
      const float w = x + c.b1 * x1 + c.b2 * x2 - c.a1 * w1 - c.a2 * w2;
      x2 = x1;
      x1 = x;
      w2 = w1;
      w1 = w;
      out[i] = c.g * w;
    }
  };
  for (int j = 0; j < s->n_notches; ++j) run(s->notch[j]);
  // Released notches fade: one stage less at every block.
  int kept = 0;
  for (int j = 0; j < s->n_released; ++j) {
    Notch& r = s->released[j];
    // The stage drops before filtering: a notch released at stage 3 runs at 2, then at 1, and is
    // removed on the third call.
    if (--r.stage <= 0) continue;
    Design(s->setup, true, r.stage, &r);
    run(r);
    // Survivors are packed to the front; kept never passes j, so no unread entry is overwritten.
    s->released[kept++] = r;
  }
  s->n_released = kept;
}

}  // namespace vek_hs
