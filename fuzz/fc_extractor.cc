// The media extractor over the locked input buffer: the first byte picks the
// head description (none, a media header or a session description taken from
// the front of the input, or a file source) and the second the block size and
// where the end is requested; the rest are the stream bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "vudevu_media_extractor.h"
#include "vudevu_result.h"

namespace {

using namespace VudevU;

void Drain(void* me, bool end) {
  for (int rounds = 0; rounds < 4096; ++rounds) {
    _PACKET_INFO_ packet{};
    if (end) packet.nDataLen = 0xFFFFFFFFu;
    const int result = MediaExtractor_GetOnePacket(me, &packet);
    if (result == 0 && packet.pData) {
      // The frame must be readable whole.
      volatile uint8_t sum = 0;
      for (uint32_t i = 0; i < packet.nDataLen; i += 97) sum = sum + packet.pData[i];
      if (packet.nDataLen) sum = sum + packet.pData[packet.nDataLen - 1];
    }
    if (result == MX_E_NEEDMORE || result == MX_E_NODATA) return;
  }
}

void FromFile(const uint8_t* data, size_t size) {
  const int fd = memfd_create("fc_extractor", 0);
  if (fd < 0) return;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    void* me = MediaExtractor_New(nullptr);
    if (me && MediaExtractor_SetFileSource(me, path, 0) == 0) Drain(me, false);
    MediaExtractor_Delete(me);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] & 3;
  const uint32_t block = 1 + (data[1] & 0x3F) * 97;
  const uint32_t end_every = 1 + (data[1] >> 6);
  data += 2;
  size -= 2;
  if (mode == 3) {
    FromFile(data, size);
    return 0;
  }
  std::vector<uint8_t> head_bytes;
  _HEAD_INFO_ head{};
  if (mode == 1 || mode == 2) {
    // A media header is 40 bytes; a session description runs to its first NUL.
    size_t n = mode == 1 ? 40 : strnlen(reinterpret_cast<const char*>(data), size);
    if (n > size) return 0;
    head_bytes.assign(data, data + n);
    head = {mode == 1 ? ME_HEAD_MEDIAHDR : ME_HEAD_SDP, head_bytes.data(), static_cast<uint32_t>(n),
            0};
    data += n < size ? n + (mode == 2) : n;
    size -= n < size ? n + (mode == 2) : n;
  }
  void* me = MediaExtractor_New(head_bytes.empty() ? nullptr : &head);
  if (!me) return 0;
  CSafeMediaData buffer;
  if (MediaExtractor_SetDataSource(me, &buffer, 0) == 0) {
    size_t offset = 0;
    for (uint32_t round = 1; offset < size; ++round) {
      const size_t n = size - offset < block ? size - offset : block;
      buffer.InputData(data + offset, static_cast<uint32_t>(n));
      offset += n;
      Drain(me, round % end_every == 0);
    }
    Drain(me, true);
    Drain(me, true);
  }
  MediaExtractor_Delete(me);
  return 0;
}
