// Streams with private frames for qvplay's overlay tests: the media header of a program
// stream, private frames as the stream carries them, psmux's private input, the packing by
// psmux and a play into an off-screen view.
#ifndef QV_TOOLS_QVPLAY_PRIVATE_STREAM_H_
#define QV_TOOLS_QVPLAY_PRIVATE_STREAM_H_

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qv_testing/pictures.h"
#include "qv_testing/shell.h"

namespace qvplay_test {

inline std::string Header() {
  std::string h(40, '\0');
  memcpy(&h[0], "IMQZ", 4);
  h[4] = 1, h[5] = 1;
  h[8] = 2;  // PS
  h[10] = 0x00, h[11] = 0x01;
  return h;
}

inline void Put16(std::string* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<char>(v & 0xFF), (*b)[at + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

// A private frame as the stream carries it: the 12-byte private header (type, length in words
// after the first 4 bytes, sub-type), the block padded to whole words.
inline std::string PrivateFrame(uint16_t type, uint16_t sub, std::string block) {
  block.resize((block.size() + 3) / 4 * 4, '\0');
  std::string f(12, '\0');
  const uint32_t words = static_cast<uint32_t>((8 + block.size()) / 4);
  f[0] = static_cast<char>(type >> 8), f[1] = static_cast<char>(type & 0xFF);
  f[2] = static_cast<char>(words >> 8), f[3] = static_cast<char>(words & 0xFF);
  f[4] = static_cast<char>(sub >> 8), f[5] = static_cast<char>(sub & 0xFF);
  return f + block;
}

// psmux's private input: the video frame index, the length, the frame.
inline std::string After(uint32_t index, const std::string& frame) {
  std::string r(8, '\0');
  Put32(&r, 0, index);
  Put32(&r, 4, static_cast<uint32_t>(frame.size()));
  return r + frame;
}

// `frames` pictures of colour bars at 25 frames/s from x264 (no B pictures, one IDR a second)
// as an H.264 elementary stream; true when ffmpeg wrote it.
inline bool StillStream(const std::string& es, int w, int h, int frames) {
  return qv_testing::RunShell(
             "ffmpeg -nostdin -v error -y -f lavfi -i smptebars=size=" + std::to_string(w) + "x" +
             std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) +
             " -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=25 -f "
             "h264 '" +
             es + "'")
             .status == 0;
}

// psmux (at `psmux`) packs the elementary stream `es` with psmux's private input `priv` into a
// program stream; the stream behind a media header, written as `dir`/`name`.mhps.
inline std::string PackWithPrivate(const char* psmux, qv_testing::ScratchDir& dir,
                                   const std::string& name, const std::string& es,
                                   const std::string& priv) {
  const std::string priv_file = dir.File(name + ".priv"), ps = dir.File(name + ".ps");
  EXPECT_TRUE(qv_testing::WriteFile(priv_file, priv));
  EXPECT_EQ(qv_testing::RunShell(std::string(psmux) + " '" + es + "' --private '" + priv_file +
                                 "' --quiet -o '" + ps + "'")
                .status,
            0);
  const std::string in = dir.File(name + ".mhps");
  EXPECT_TRUE(qv_testing::WriteFile(in, Header() + qv_testing::ReadFile(ps)));
  return in;
}

// qvplay (at `qvplay`) plays `in` into a `w` x `h` view with `args`; the view's last picture,
// written to `png`, as RGB24 read by ffmpeg. qvplay's output goes to `out`.
inline std::string PlayIntoView(const char* qvplay, const std::string& in, int w, int h,
                                const std::string& png, const std::string& args, std::string* out) {
  const auto r = qv_testing::RunShell(std::string(qvplay) + " -i '" + in + "' --no-audio --view " +
                                      std::to_string(w) + "x" + std::to_string(h) +
                                      " --view-png '" + png + "' " + args + " 2>&1");
  *out = r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  return qv_testing::PngRgb(png);
}

}  // namespace qvplay_test

#endif  // QV_TOOLS_QVPLAY_PRIVATE_STREAM_H_
