// Writes Opus packets as an Ogg Opus file (RFC 7845): the identification and comment headers,
// then one page per packet with the granule position of its end.
#ifndef QV_TOOLS_MEDIA_AUDIO_OGG_OPUS_WRITER_H_
#define QV_TOOLS_MEDIA_AUDIO_OGG_OPUS_WRITER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

namespace qv_tools {

class OggOpusWriter {
 public:
  // `pre_skip`: 48 kHz samples the decoder drops at the start (the encoder's look-ahead).
  bool Open(const char* path, int channels, uint32_t input_rate, uint16_t pre_skip);
  // A packet whose last sample is `end_granule` 48 kHz samples after the stream's start.
  bool WritePacket(const uint8_t* data, size_t size, uint64_t end_granule);
  // Marks the last page as the end of the stream and closes the file.
  bool Close();
  ~OggOpusWriter();

 private:
  bool WritePage(const std::vector<uint8_t>& packet, uint64_t granule, uint8_t flags);
  bool FlushHeld(uint8_t extra_flags);
  FILE* file_ = nullptr;
  uint32_t serial_ = 0x51564D41;
  uint32_t sequence_ = 0;
  // The last packet waits, so that the end-of-stream flag can go on its page.
  std::vector<uint8_t> held_;
  uint64_t held_granule_ = 0;
  bool have_held_ = false;
  bool ok_ = true;
};

}  // namespace qv_tools

#endif  // QV_TOOLS_MEDIA_AUDIO_OGG_OPUS_WRITER_H_
