// An encoder made in a block of the test's own for the unit tests.
#ifndef QV_CODECS_H264ENC_TESTS_H264ENC_TEST_UTIL_H_
#define QV_CODECS_H264ENC_TESTS_H264ENC_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "enc_context.h"
#include "h264enc.h"

namespace h264enc {

// Sets up an encoder for a test: TestConfig fills a configuration, and EncoderBlock asks for the
// memory size, allocates that much and creates the encoder in it. The size query has to come
// first, because creation uses the block sized by its answer.
inline _H264ENC_CONFIG_ TestConfig(uint32_t kbps = 512, uint32_t option = 5, uint32_t cabac = 0,
                                   uint32_t gop = 25) {
  _H264ENC_CONFIG_ c{};
  c.quality_floor = 1;
  c.bit_rate = kbps * 1000;
  c.rate_window = 8;
  c.frame_rate = 25.0f;
  c.gop_length = gop;
  c.me_option = option;
  c.cabac = cabac;
  return c;
}

struct EncoderBlock {
  _H264ENC_CONFIG_ cfg;
  _H264ENC_PARAM_ param{};
  std::vector<uint8_t> block;
  void* handle = nullptr;
  int w, h;

  EncoderBlock(int width, int height, const _H264ENC_CONFIG_& config)
      : cfg(config), w(width), h(height) {
    param.width = static_cast<uint32_t>(w);
    param.height = static_cast<uint32_t>(h);
    // The parameter points into this object, at cfg and later at the block's data, so the object
    // must stay where it was built.
    param.config = &cfg;
    EXPECT_EQ(H264ENC_GetMemSize(&param), 1);
    block.resize(param.memory_size);
    param.memory = block.data();
    EXPECT_EQ(H264ENC_Create(&param, &handle), 1);
  }
  Context* ctx() { return static_cast<Context*>(handle); }
};

}  // namespace h264enc

#endif  // QV_CODECS_H264ENC_TESTS_H264ENC_TEST_UTIL_H_
