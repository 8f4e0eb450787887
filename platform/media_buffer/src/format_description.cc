/*
 * Validates and stores what describes a media stream: an audio layout, or a video codec and size
 * with optional parameter sets. The H.264 and HEVC factories check their parameter sets first,
 * then rely on the plain video factory to check the size and output pointer before adding the sets
 * to the new object. The output is assigned only after the checks pass.
 */
#include "platform/format_description.h"

#include "platform/block_buffer.h"

namespace platform {

int32_t FormatDescription::CreateAudio(const AudioStreamBasicDescription& asbd,
                                       std::shared_ptr<FormatDescription>* out) {
  // Written as a negated comparison so that a NaN sample rate is refused too.
  if (out == nullptr || !(asbd.sample_rate > 0) || asbd.channels_per_frame == 0) {
    return kMediaBufferErrParam;
  }
  // PCM must be tightly packed with one frame per packet: 16-bit stereo needs 4 bytes per frame,
  // as 16 x 2 = 4 x 8. Samples of 24 bits padded to 32 are therefore refused.
  if (asbd.format_id == kAudioFormatLinearPCM &&
      (asbd.bytes_per_frame == 0 || asbd.frames_per_packet != 1 ||
       asbd.bytes_per_packet != asbd.bytes_per_frame ||
       asbd.bits_per_channel * asbd.channels_per_frame != asbd.bytes_per_frame * 8)) {
    return kMediaBufferErrBadFormat;
  }
  std::shared_ptr<FormatDescription> d(new FormatDescription());
  d->kind_ = Kind::kAudio;
  d->asbd_ = asbd;
  d->codec_ = asbd.format_id;
  *out = std::move(d);
  return kMediaBufferNoErr;
}

int32_t FormatDescription::CreateVideo(uint32_t codec, int32_t width, int32_t height,
                                       std::shared_ptr<FormatDescription>* out) {
  if (out == nullptr || width <= 0 || height <= 0) return kMediaBufferErrParam;
  std::shared_ptr<FormatDescription> d(new FormatDescription());
  d->kind_ = Kind::kVideo;
  d->codec_ = codec;
  d->width_ = width;
  d->height_ = height;
  *out = std::move(d);
  return kMediaBufferNoErr;
}

int32_t FormatDescription::CreateH264(const std::vector<std::vector<uint8_t>>& parameter_sets,
                                      int nal_length_size, int32_t width, int32_t height,
                                      std::shared_ptr<FormatDescription>* out) {
  if (nal_length_size != 1 && nal_length_size != 2 && nal_length_size != 4) {
    return kMediaBufferErrParam;
  }
  bool sps = false, pps = false;
  for (const auto& set : parameter_sets) {
    if (set.empty()) return kMediaBufferErrParam;
    // The NAL unit type is the low five bits of the first byte: 0x67 gives 7, a sequence parameter
    // set, and 0x68 gives 8, a picture parameter set.
    const int type = set[0] & 0x1F;
    sps |= type == 7;
    pps |= type == 8;
    if (type != 7 && type != 8) return kMediaBufferErrParam;
  }
  if (!sps || !pps) return kMediaBufferErrParam;
  const int32_t rc = CreateVideo(kVideoCodecH264, width, height, out);
  if (rc != kMediaBufferNoErr) return rc;
  (*out)->parameter_sets_ = parameter_sets;
  (*out)->nal_length_size_ = nal_length_size;
  return kMediaBufferNoErr;
}

int32_t FormatDescription::CreateHEVC(const std::vector<std::vector<uint8_t>>& parameter_sets,
                                      int nal_length_size, int32_t width, int32_t height,
                                      std::shared_ptr<FormatDescription>* out) {
  if (nal_length_size != 1 && nal_length_size != 2 && nal_length_size != 4) {
    return kMediaBufferErrParam;
  }
  bool seen[3] = {false, false, false};
  for (const auto& set : parameter_sets) {
    if (set.size() < 2) return kMediaBufferErrParam;
    // HEVC keeps the type in the six bits above the lowest one: 0x40, 0x42 and 0x44 give 32, 33
    // and 34, for the video, sequence and picture sets.
    const int type = (set[0] >> 1) & 0x3F;
    if (type < 32 || type > 34) return kMediaBufferErrParam;
    seen[type - 32] = true;
  }
  if (!seen[0] || !seen[1] || !seen[2]) return kMediaBufferErrParam;
  const int32_t rc = CreateVideo(kVideoCodecHEVC, width, height, out);
  if (rc != kMediaBufferNoErr) return rc;
  (*out)->parameter_sets_ = parameter_sets;
  (*out)->nal_length_size_ = nal_length_size;
  return kMediaBufferNoErr;
}

int32_t FormatDescription::GetH264ParameterSet(size_t index, const uint8_t** data, size_t* size,
                                               size_t* count, int* nal_length_size) const {
  if ((codec_ != kVideoCodecH264 && codec_ != kVideoCodecHEVC) || parameter_sets_.empty()) {
    return kMediaBufferErrParam;
  }
  if (count != nullptr) *count = parameter_sets_.size();
  if (nal_length_size != nullptr) *nal_length_size = nal_length_size_;
  // A caller that wants only the count or the length size passes null for both, and the index is
  // then not checked.
  if (data == nullptr && size == nullptr) return kMediaBufferNoErr;
  if (index >= parameter_sets_.size()) return kMediaBufferErrParam;
  // The pointer refers to bytes held by this description and must not outlive it.
  if (data != nullptr) *data = parameter_sets_[index].data();
  if (size != nullptr) *size = parameter_sets_[index].size();
  return kMediaBufferNoErr;
}

}  // namespace platform
