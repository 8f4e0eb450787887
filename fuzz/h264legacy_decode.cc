// Whole blocks through H264_*. The first byte picks field mode (bit 0: 32x352
// fields, else 48x32 frames), a save and restore of the reference image
// after every block (bit 1), de-flash (bit 3), watermark collection (bit 4,
// read back after every block), B deblocking (bit 5) and the single-field
// display option (bits 6-7); the second byte the number of B pictures to
// decode (0-3). Then blocks, each a type byte (0-3: 0x1001, 0x1003, 0x1004,
// 0x1005; anything else an unknown type), a 16-bit little-endian length and
// the block; the syntax comes from the blocks' own I pictures. Seeds: the
// test writer's blocks (codecs/h264legacy/tests/legacy_fuzz_seeds.cc).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "h264_legacy_decoder.h"

namespace {

struct Planes {
  std::unique_ptr<uint8_t, decltype(&std::free)> mem{nullptr, &std::free};
  H264_PICTURE picture{};
  Planes(int width, int height) {
    const size_t luma = static_cast<size_t>(width) * height;
    mem.reset(static_cast<uint8_t*>(std::aligned_alloc(64, luma * 3 / 2)));
    std::memset(mem.get(), 0, luma * 3 / 2);
    picture = {mem.get(), mem.get() + luma, mem.get() + luma + luma / 4};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const int field = options & 1;
  const int width = field ? 32 : 48, height = field ? 352 : 32;
  int32_t flag = field;
  H264_DECODER_PARAM param{nullptr, 0, width, height, &flag};
  if (H264_GetDecoderMemSize(&param) != H264_OK) abort();
  std::vector<uint8_t> memory(static_cast<size_t>(param.buffer_size));
  param.buffer = memory.data();
  void* handle = nullptr;
  if (H264_CreateDecoder(&param, &handle) != H264_OK) abort();
  H264_SetDeflash(handle, (options >> 3) & 1);
  H264_SetDetectWatermark(handle, (options >> 4) & 1);
  H264_SetBDeblock(handle, (options >> 5) & 1);
  H264_SetInterlace(handle, options >> 6);
  H264_SetBDecodeNum(handle, data[1] & 3);
  int32_t image_size = 0;
  H264_GetRefImageSize(handle, &image_size);
  std::vector<uint8_t> image(static_cast<size_t>(image_size));
  Planes slots[3] = {{width, height}, {width, height}, {width, height}};
  static const int32_t kTypes[4] = {H264_BLOCK_I, H264_BLOCK_P, H264_BLOCK_ONE_B, H264_BLOCK_TWO_B};
  size_t at = 2;
  while (at + 3 <= size) {
    const uint8_t type = data[at];
    size_t length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
    at += 3;
    if (length > size - at) length = size - at;
    // The block in a heap buffer of its own size: a read past it is seen.
    std::unique_ptr<uint8_t[]> block(new uint8_t[length + 1]);
    std::memcpy(block.get(), data + at, length);
    at += length;
    H264_BLOCK_INFO info{type < 4 ? kTypes[type] : 0x1000 + type, 0, 0};
    H264_DECODE_PARAM p{};
    for (int i = 0; i < 3; ++i) p.pictures[i] = slots[i].picture;
    p.block = block.get();
    p.block_size = static_cast<int32_t>(length);
    p.block_info = &info;
    const int32_t r = H264_Decode(handle, &p);
    if (r != H264_OK && r != H264_E_PICTURE && r != H264_E_BLOCK_TYPE) abort();
    uint8_t* payload = nullptr;
    const int32_t n = H264_GetWatermark(handle, &payload);
    if (n < 0) abort();
    volatile uint8_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum = sum + payload[i];
    if (options & 2) {
      H264_SaveRefImage(handle, image.data());
      H264_UpdateRefImage(handle, image.data());
    }
  }
  return 0;
}
