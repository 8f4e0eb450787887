// Configurations and frame-type sequences at small sizes through
// H264ENC_GetMemSize, Create, SetParam and Encode: a refused configuration
// writes nothing, and no output buffer (from 0 bytes up) is written past its
// end; an overflow returns 0.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "h264enc.h"

// Turns the input into an encoder configuration, a working memory that may be too small, three
// pictures and up to twelve operations. Each operation either changes the configuration or encodes
// one frame into a buffer of varying size. Canary bytes behind the working memory are checked
// after creation, those behind the output after each encode, so a write into them aborts the run.
// The input is read in sequence, so later steps get only what earlier ones left.
#define CHECK(cond)                                                                   \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "h264enc_encode: %s failed (line %d)\n", #cond, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace {

constexpr uint8_t kCanary = 0xA5;

struct Reader {
  const uint8_t* p;
  size_t n;
  // Past the end it yields zeros, so a short input still gives a full configuration.
  uint32_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint32_t Word() { return Byte() | Byte() << 8 | Byte() << 16 | Byte() << 24; }
};

// Uses 15 input bytes; reordering the reads changes what an existing input means.
_H264ENC_CONFIG_ ReadConfig(Reader& r) {
  _H264ENC_CONFIG_ c{};
  c.rc_mode = r.Byte() % 3;
  c.quality_floor = r.Byte() % 53;
  c.bit_rate = r.Word() % 20000000;
  c.rate_window = r.Byte() % 70;
  c.frame_rate = static_cast<float>(r.Byte()) / 4.0f;
  c.gop_length = r.Byte() % 40;
  c.skip_count = r.Byte() % 4;
  c.field_coding = r.Byte() % 2;
  c.stream_format = r.Byte() % 3;
  c.me_option = r.Byte() % 8;
  c.extraction_mode = r.Byte() % 2;
  c.cabac = r.Byte() % 2;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  _H264ENC_CONFIG_ cfg = ReadConfig(r);
  _H264ENC_PARAM_ param{};
  param.width = 1 + r.Byte() % 80;
  param.height = 1 + r.Byte() % 80;
  param.config = &cfg;
  if (H264ENC_GetMemSize(&param) != H264ENC_OK) {
    CHECK(param.memory_size == 0);
    return 0;
  }
  const uint32_t need = param.memory_size;
  // An even byte can offer too little memory: with a next byte of 3, a quarter of the need. A next
  // byte divisible by 64 still gives all of it.
  const uint32_t given = (r.Byte() & 1) ? need : need / (1 + r.Byte() % 64);
  std::vector<uint8_t> block(given + 64, kCanary);
  param.memory = block.data();
  param.memory_size = given;
  void* enc = nullptr;
  const int32_t created = H264ENC_Create(&param, &enc);
  // Checked before the result, since a refused creation must not write past the block either.
  for (size_t i = given; i < block.size(); ++i) CHECK(block[i] == kCanary);
  if (created != H264ENC_OK) {
    CHECK(created == H264ENC_ERR_PARAM || created == H264ENC_ERR_MEMORY);
    return 0;
  }
  // Planes are sized in whole 16-pixel blocks, so a width of 17 needs 32.
  const int pw = (param.width + 15) & ~15u, ph = (param.height + 15) & ~15u;
  std::vector<uint8_t> pictures(3 * pw * ph * 3 / 2);
  // The smallest pictures, 16x16, take 1152 input bytes here, and the loop below runs only if more
  // follow. Past the end, the index term still gives a pattern.
  for (size_t i = 0; i < pictures.size(); ++i)
    pictures[i] = static_cast<uint8_t>(r.Byte() ^ (i * 7));
  static const uint32_t kTypes[] = {0x1001, 0x1003, 0x1004, 0x1005, 0x1002, 0x1000, 0x1003, 0x1003};
  for (int call = 0; call < 12 && r.n > 0; ++call) {
    const uint32_t op = r.Byte();
    if (op == 0xFF) {
      _H264ENC_CONFIG_ next = ReadConfig(r);
      _H264ENC_PARAM_ p2 = param;
      p2.config = &next;
      const int32_t s = H264ENC_SetParam(enc, &p2);
      CHECK(s == H264ENC_OK || s == H264ENC_ERR_PARAM);
      continue;
    }
    _H264ENC_PICTURE_ pics[3];
    for (int i = 0; i < 3; ++i) {
      uint8_t* base = pictures.data() + i * pw * ph * 3 / 2;
      pics[i] = {base, base + pw * ph, base + pw * ph + pw * ph / 4};
    }
    // Bit 7 allows up to 19999 bytes; without it the limit is 255, which makes overflows likely.
    const uint32_t out_size = (op & 0x80) ? r.Word() % 20000 : r.Byte();
    std::vector<uint8_t> out(out_size + 64, kCanary);
    _H264ENC_FRAME_INFO_ info{};
    info.frame_type = kTypes[op & 7];
    _H264ENC_PROCESS_PARAM_ proc{pics, out_size ? out.data() : nullptr, out_size, 0, &info};
    const int32_t res = H264ENC_Encode(enc, &proc);
    CHECK(res == H264ENC_OK || res == H264ENC_OVERFLOW || res == H264ENC_ERR_PARAM);
    for (size_t i = out_size; i < out.size(); ++i) CHECK(out[i] == kCanary);
    if (res == H264ENC_OK) {
      CHECK(proc.output_length <= out_size);
      CHECK(info.total_bytes == proc.output_length);
    }
  }
  return 0;
}
