// Typed frames of a fuzzed stream through the software decode manager. The
// first byte picks the codec (main H.264, H.265, legacy H.264, Motion JPEG), the
// thread count, concealment, the wait time, whether pictures go back at
// once or are held, and (top bit) the test doubles in place of the codecs:
// the synchronous one, or with an odd first byte the asynchronous one on a
// thread of its own, steered by each frame's first byte (pictures, concealed
// or failed pictures, refused frames, buffer requests, release-only
// reports). Without the doubles, a codec index of 1 takes the next byte to
// pick MPEG-2, MPEG-4 or SVAC. Then each frame is a type byte, a 16-bit
// length and its bytes. I-frames are probed; pictures are drained at the
// end.
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <vector>

#include "swd_api.h"
#include "swd_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int32_t kCodecs[4] = {SWD_CODEC_H264, SWD_CODEC_H265, SWD_CODEC_LEGACY_H264,
                                     SWD_CODEC_MJPEG};
  static const int32_t kTypes[5] = {SWD_FRAME_I, SWD_FRAME_P, SWD_FRAME_B, SWD_FRAME_LEGACY_ONE_B,
                                    SWD_FRAME_LEGACY_TWO_B};
  static const int32_t kMoreCodecs[3] = {SWD_CODEC_MPEG2, SWD_CODEC_MPEG4, SWD_CODEC_SVAC};
  const uint8_t pick = data[0];
  int32_t codec = kCodecs[pick & 3];
  size_t at = 1;
  const uint32_t threads = 1 + ((pick >> 2) & 3);
  const uint32_t conceal = (pick >> 4) & 1;
  const int32_t wait = (pick >> 5) & 1 ? -1 : 0;
  const bool hold = (pick >> 6) & 1;
  const bool fakes = (pick >> 7) & 1;
  namespace ft = qv::swd::testing;
  std::unique_ptr<ft::ScopedFakes> scoped;
  if (fakes) {
    ft::FakeConfig c;
    c.async = (pick & 1) != 0;
    c.may_reorder = (pick & 2) != 0;
    c.holds = 1 + ((pick >> 2) & 3);
    scoped = std::make_unique<ft::ScopedFakes>(c);
  }
  if (!fakes && (pick & 3) == 1) {
    if (size < 2) return 0;
    codec = kMoreCodecs[data[1] % 3];
    at = 2;
  }
  void* h = nullptr;
  if (SWD_CreateHandle(&h, codec, 0) != SWD_OK) return 0;
  bool initialised = false;
  std::deque<uint8_t*> held;
  auto take = [&](const tagVDecodeOutInfor& out) {
    if (out.picture == nullptr) return false;
    held.push_back(out.picture);
    while (held.size() > (hold ? 2u : 0u)) {
      SWD_ReturnYUVBuf(h, held.front());
      held.pop_front();
    }
    return true;
  };
  uint32_t number = 0;
  while (at + 3 <= size) {
    const int32_t type = kTypes[data[at] % 5];
    const size_t n = data[at + 1] | data[at + 2] << 8;
    at += 3;
    if (n == 0 || n > size - at) break;
    std::vector<uint8_t> frame(data + at, data + at + n);
    at += n;
    // The doubles' kinds of frame (0xFF stays: garbage for their probe).
    if (fakes && frame[0] != 0xFF) frame[0] = static_cast<uint8_t>(ft::kFakePicture + frame[0] % 6);
    tagSWDDecodeParam f{};
    f.frame_type = type;
    f.b_decode = 2;
    f.data = frame.data();
    f.length = static_cast<uint32_t>(frame.size());
    f.time_stamp = static_cast<int32_t>(number * 40);
    f.frame_number = number++;
    f.wait_time = wait;
    if (type == SWD_FRAME_I) {
      std::vector<uint8_t> probe = frame;
      tagSWDDecodeParam q = f;
      q.data = probe.data();
      tagSWDVideoInfor info{};
      SWD_CheckSpecData(h, &q, &info);
      if (!initialised) {
        tagSWDInitParam p{};
        p.thread_count = threads;
        p.width = info.width != 0 ? info.width : 64;
        p.height = info.height != 0 ? info.height : 64;
        p.conceal_mode = conceal;
        p.picture_count = 4;
        initialised = SWD_InitDecoder(h, &p, 0) == SWD_OK;
      }
    }
    if (!initialised) continue;
    for (int tries = 0; tries < 4; ++tries) {
      tagVDecodeOutInfor out{};
      const int32_t r = SWD_DecodeFrame(h, &f, &out);
      take(out);
      if (r != SWD_NEED_BUFFER && r != SWD_TAKE_PICTURES) break;
      SWD_OperateDecodeThreads(h);
      tagVDecodeOutInfor drained{};
      SWD_DecodeFrame(h, nullptr, &drained);
      take(drained);
    }
  }
  if (initialised) {
    SWD_OperateDecodeThreads(h);
    for (int i = 0; i < 64; ++i) {
      tagVDecodeOutInfor out{};
      if (SWD_DecodeFrame(h, nullptr, &out) == SWD_OK && take(out)) continue;
      tagVDecodeOutInfor forced{};
      forced.picture_length = -1;
      if (SWD_DecodeFrame(h, nullptr, &forced) != SWD_OK || !take(forced)) break;
    }
  }
  for (uint8_t* p : held) SWD_ReturnYUVBuf(h, p);
  SWD_DestroyHandle(h);
  return 0;
}
