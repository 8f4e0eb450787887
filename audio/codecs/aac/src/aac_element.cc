/*
 * Turns the bits of one channel element into spectra ready for the filter bank. For a pair,
 * ParsePairHeader must run first, since DecodeElementChannels relies on the window info and M/S
 * mask it leaves in ElementWork. Both channel streams are parsed before any stereo step, and noise
 * and TNS follow on the result.
 */
#include "aac_element.h"

#include "aac_reconstruct.h"

namespace qv::aac {

int32_t ParsePairHeader(BitReader& br, const BandLayout& layout, ElementWork* w) {
  w->common_window = static_cast<int32_t>(br.Get(1));
  w->ms_mask_present = 0;
  // Without a common window each channel stream brings its own ICS info, and the mask stays 0.
  if (!w->common_window) return br.Overrun() ? kErrNeedData : kOk;
  const int32_t r = ParseIcsInfo(br, layout, &w->ics[0]);
  if (r != kOk) return r;
  w->ics[1] = w->ics[0];
  w->ms_mask_present = static_cast<int32_t>(br.Get(2));
  if (w->ms_mask_present == 1) {
    const int n = w->ics[0].num_window_groups * w->ics[0].max_sfb;
    // One flag per band of each window group, stored group after group.
    for (int i = 0; i < n; ++i) w->ms_used[i] = static_cast<uint8_t>(br.Get(1));
  }
  return br.Overrun() ? kErrNeedData : kOk;
}

int32_t DecodeElementChannels(BitReader& br, const BandLayout& layout, int channels,
                              bool reconstruct, ElementWork* w, uint32_t* noise_seed) {
  const bool common = channels == 2 && w->common_window;
  for (int c = 0; c < channels; ++c) {
    IcsInfo* ics = &w->ics[common ? 0 : c];
    const int32_t r = ParseChannelStream(br, layout, common, ics, &w->ch[c], w->coef[c]);
    if (r != kOk) return r;
    if (reconstruct) Dequantize(layout, *ics, &w->ch[c], w->coef[c]);
  }
  // A parse-only call ends here, with the reader just past the element.
  if (!reconstruct) return kOk;
  if (common) {
    const int32_t r = StereoProcess(layout, w->ics[0], w->ms_mask_present, w->ms_used, &w->ch[0],
                                    w->coef[0], &w->ch[1], w->coef[1]);
    if (r != kOk) return kErrStereo;
  }
  for (int c = 0; c < channels; ++c) {
    // Only the second channel of a common-window pair is given the first one's data and spectrum.
    const bool partner = common && c == 1;
    NoiseSubstitution(layout, w->ics[common ? 0 : c], common ? w->ms_mask_present : 0, w->ms_used,
                      partner ? &w->ch[0] : nullptr, partner ? w->coef[0] : nullptr, &w->ch[c],
                      w->coef[c], noise_seed);
  }
  // TNS runs last, so its filter also covers bands filled by stereo processing and noise.
  for (int c = 0; c < channels; ++c) {
    TnsSynthesis(layout, w->ics[common ? 0 : c], &w->ch[c], w->coef[c]);
  }
  return kOk;
}

}  // namespace qv::aac
