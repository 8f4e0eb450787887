/*
 * Turns interleaved 16-bit sound of one rate and channel count into another. Set fixes the formats
 * and must succeed before Convert accepts samples. Convert first brings the frames to the target's
 * channel count in mixed_; at equal rates they go straight out, otherwise Resample takes whole
 * blocks and leaves the rest waiting for the next call. Flush ends a stream by padding that rest
 * with silence.
 */
#include "fc_pcm_convert.h"

#include <stddef.h>

#include <algorithm>

#include "vudevu_postproc.h"

namespace fc {

PcmConverter::~PcmConverter() {
  if (postproc_ != nullptr) MediaPostProc_Delete(postproc_);
}

bool PcmConverter::Set(uint32_t in_rate, uint32_t in_channels, uint32_t out_rate,
                       uint32_t out_channels) {
  // Cleared first and set again only at the end, so a refused Set leaves the converter not ready.
  set_ = false;
  mixed_.clear();
  frames_out_ = 0;
  if (postproc_ != nullptr) MediaPostProc_Delete(postproc_);
  postproc_ = nullptr;
  // Down to one channel, up from one, or the same count; the resampler
  // takes one or two.
  if (in_channels == 0 || out_channels == 0 || out_channels > 2) return false;
  if (in_channels != out_channels && out_channels != 1 && in_channels != 1) return false;
  if (in_rate == 0 || out_rate == 0) return false;
  in_rate_ = in_rate;
  in_channels_ = in_channels;
  out_rate_ = out_rate;
  out_channels_ = out_channels;
  if (in_rate != out_rate) {
    // 20 ms blocks are whole samples at every rate the resampler takes, on
    // both sides; one block size keeps one resampler and its history.
    if (in_rate % 50 != 0 || out_rate % 50 != 0) return false;
    block_ = in_rate / 50;
    postproc_ = MediaPostProc_New();
    if (postproc_ == nullptr) return false;
    // A block of silence tells whether the module takes these rates; its
    // history is silence anyway.
    mixed_.assign(size_t{block_} * out_channels, 0);
    std::vector<int16_t> probe;
    const bool ok = Resample(&probe);
    mixed_.clear();
    frames_out_ = 0;
    if (!ok) return false;
  }
  set_ = true;
  return true;
}

bool PcmConverter::Convert(const int16_t* pcm, size_t frames, std::vector<int16_t>* out) {
  if (!set_) return false;
  const uint32_t ic = in_channels_, oc = out_channels_;
  const size_t at = mixed_.size();
  mixed_.resize(at + frames * oc);
  int16_t* to = mixed_.data() + at;
  for (size_t i = 0; i < frames; ++i) {
    const int16_t* from = pcm + i * ic;
    if (ic == oc) {
      std::copy(from, from + ic, to + i * oc);
    } else if (oc == 1) {
      int32_t sum = 0;
      for (uint32_t c = 0; c < ic; ++c) sum += from[c];
      // The channel count is cast to signed because an unsigned divisor would turn a negative sum
      // into a huge positive one. The mean is cut toward zero: -3 and 0 give -1.
      to[i] = static_cast<int16_t>(sum / static_cast<int32_t>(ic));
    } else {
      for (uint32_t c = 0; c < oc; ++c) to[i * oc + c] = from[0];
    }
  }
  if (postproc_ == nullptr) {
    out->insert(out->end(), mixed_.begin(), mixed_.end());
    frames_out_ += mixed_.size() / oc;
    mixed_.clear();
    return true;
  }
  return Resample(out);
}

bool PcmConverter::Flush(std::vector<int16_t>* out) {
  if (!set_ || postproc_ == nullptr || mixed_.empty()) return true;
  const size_t have = mixed_.size() / out_channels_;
  // Exactly one block, so Resample consumes it whole and nothing stays waiting.
  mixed_.resize(size_t{block_} * out_channels_, 0);
  std::vector<int16_t> last;
  if (!Resample(&last)) return false;
  // At 48000 to 16000, 100 waiting frames keep 33 output frames; the rest came from the padding.
  const size_t keep = std::min(last.size() / out_channels_,
                               static_cast<size_t>(uint64_t{have} * out_rate_ / in_rate_));
  out->insert(out->end(), last.begin(),
              last.begin() + static_cast<ptrdiff_t>(keep * out_channels_));
  // Resample has already counted the whole block, so its count is swapped for the frames kept.
  frames_out_ = frames_out_ - last.size() / out_channels_ + keep;
  return true;
}

// Every whole block waiting, through the module.
bool PcmConverter::Resample(std::vector<int16_t>* out) {
  const uint32_t oc = out_channels_;
  const size_t block_samples = size_t{block_} * oc;
  // Ten frames of slack above the exact ratio: 960 frames from 48000 to 16000 get room for 330.
  const size_t room = (size_t{block_} * out_rate_ / in_rate_ + 10) * oc;
  block_out_.resize(room);
  size_t used = 0;
  bool ok = true;
  while (mixed_.size() - used >= block_samples) {
    VudevU::_DECODEDDATA_INFO_ in{};
    in.nDataType = VudevU::DD_PCM16;
    in.pData = reinterpret_cast<uint8_t*>(mixed_.data() + used);
    in.nDataLen = static_cast<uint32_t>(block_samples * 2);
    in.nWidth = oc;
    in.nHeight = in_rate_;
    VudevU::_DECODEDDATA_INFO_ to{};
    to.nDataType = VudevU::DD_PCM16;
    to.pData = reinterpret_cast<uint8_t*>(block_out_.data());
    to.nDataLen = static_cast<uint32_t>(room * 2);
    to.nWidth = oc;
    to.nHeight = out_rate_;
    if (MediaPostProc_PCMResample(postproc_, &in, &to) != 0) {
      ok = false;
      break;
    }
    // The length is read back after the call as the bytes produced, so a block's output may differ
    // from the exact ratio.
    const size_t got = to.nDataLen / 2;
    out->insert(out->end(), block_out_.begin(), block_out_.begin() + static_cast<ptrdiff_t>(got));
    frames_out_ += got / oc;
    used += block_samples;
  }
  // Runs after a refusal too: converted blocks leave, the refused one stays at the front.
  mixed_.erase(mixed_.begin(), mixed_.begin() + static_cast<ptrdiff_t>(used));
  return ok;
}

}  // namespace fc
