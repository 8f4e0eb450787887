/*
 * The constructor hands the encoder a memory block that the object owns, and each Next()
 * synthesises one frame of samples, encodes it and returns a buffer that the following call
 * overwrites.
 */
#include "tools/mox_conference/aac_tone.h"

#include <stdlib.h>

#include <cmath>

#include "vek_aac.h"

namespace qv::tools {

void AacTone::FreeBlock::operator()(void* p) const { free(p); }

AacTone::AacTone(double hz) : hz_(hz), pcm_(kFrameSamples), frame_(AACENC_MAX_FRAME_BYTES) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = kRate;
  param.num_channels = 1;
  param.bitrate = kBitrate;
  param.bit_ctrl_level = 1;
  _MEM_TAB mem{};
  // Returning early leaves handle_ null, so ok() is false and Next() gives empty frames.
  if (VEK_AACENC_GetMemSize(&param, &mem) != AUDIOCODEC_S_OK || mem.size == 0) return;
  const size_t align = mem.alignment != 0 ? mem.alignment : 16;
  // aligned_alloc wants a multiple of the alignment, so the size rounds up: 1000 at 16 becomes
  // 1008.
  block_.reset(aligned_alloc(align, (mem.size + align - 1) / align * align));
  mem.base = block_.get();
  void* handle = nullptr;
  if (mem.base != nullptr && VEK_AACENC_Create(&param, &mem, &handle) == AUDIOCODEC_S_OK) {
    handle_ = handle;
  }
}

AacTone::~AacTone() = default;

const std::vector<uint8_t>& AacTone::Next() {
  // The last call shrank or emptied the buffer.
  frame_.resize(AACENC_MAX_FRAME_BYTES);
  for (int16_t& s : pcm_) {
    // sample_ runs on across calls, keeping the phase unbroken between frames.
    s = static_cast<int16_t>(8000 *
                             std::sin(2 * M_PI * hz_ * static_cast<double>(sample_++) / kRate));
  }
  _AUDIOENC_PROCESS_PARAM_ proc{};
  proc.in_buf = reinterpret_cast<uint8_t*>(pcm_.data());
  proc.out_buf = frame_.data();
  if (handle_ == nullptr || VEK_AACENC_Encode(handle_, &proc) != AUDIOCODEC_S_OK) {
    frame_.clear();
  } else {
    frame_.resize(proc.out_frame_size);
  }
  return frame_;
}

}  // namespace qv::tools
