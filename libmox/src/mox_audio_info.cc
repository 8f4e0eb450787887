/*
 * Packs an Audio_Info into its fixed-size wire string and unpacks it again. Both functions spell
 * out the same offsets, 0, 2, 6, 10 and 18, so a layout change has to be made in both.
 */
#include "libmox/src/mox_audio_info.h"

#include <string.h>

#include "libqvrtc/src/common/byte_io.h"

namespace mox {

using qvrtc::ByteReader;
using qvrtc::ByteWriter;

std::string AudioInfoToWire(const Audio_Info& info) {
  std::string out(MOX_AUDIO_INFO_WIRE_LEN, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  ByteWriter<uint16_t>::WriteBigEndian(p, info.sAudioFormat);
  ByteWriter<uint32_t>::WriteBigEndian(p + 2, info.uAudioSamplesrate);
  ByteWriter<uint32_t>::WriteBigEndian(p + 6, info.uAFrameInterval);
  ByteWriter<uint64_t>::WriteBigEndian(p + 10, info.lTimeStamp);
  memcpy(p + 18, info.szUuid, MOX_UUID_LEN);
  return out;
}

bool AudioInfoFromWire(const uint8_t* data, size_t length, Audio_Info* info) {
  // The exact length covers the reads below, the last of which ends at 18 + 128 = 146. The check
  // comes before the first write to info.
  if (data == nullptr || length != MOX_AUDIO_INFO_WIRE_LEN) return false;
  info->sAudioFormat = ByteReader<uint16_t>::ReadBigEndian(data);
  info->uAudioSamplesrate = ByteReader<uint32_t>::ReadBigEndian(data + 2);
  info->uAFrameInterval = ByteReader<uint32_t>::ReadBigEndian(data + 6);
  info->lTimeStamp = ByteReader<uint64_t>::ReadBigEndian(data + 10);
  memcpy(info->szUuid, data + 18, MOX_UUID_LEN);
  // Readers of the record take the text as a C string.
  info->szUuid[MOX_UUID_LEN - 1] = '\0';
  return true;
}

}  // namespace mox
