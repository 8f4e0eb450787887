// What a port does with a decoded picture besides handing it out: draws it
// into its views (scale type, rotation, region rectangle), encodes JPEG
// snapshots, and writes the sound it played as WAV.
#ifndef QV_PLAYER_SRC_PLAYQ7_DRAW_H_
#define QV_PLAYER_SRC_PLAYQ7_DRAW_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace playq7 {

// A rectangle of picture pixels; unset shows the whole picture.
struct Region {
  bool set = false;
  int64_t left = 0, top = 0, right = 0, bottom = 0;
};

struct DrawSettings {
  int scale_type = 1;  // 0 stretch, 1 fit inside bars, 11 fill and cut
  int rotation = 0;    // quarter turns clockwise
  Region region[2];
};

inline size_t I420Size(int w, int h) {
  return static_cast<size_t>(w) * h + 2 * (static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2));
}

// Draws an I420 picture into a `view_w` x `view_h` NV12 picture (black bars
// where the picture does not reach). Region rectangles outside the picture
// are clipped to it.
void Compose(const uint8_t* i420, int w, int h, const DrawSettings& s, int region, int view_w,
             int view_h, uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride);

// Draws the picture into every view given (main view and region views are
// platform views; null ones are skipped): region 0 into the main view and
// view 0, region 1 into view 1.
void DrawViews(const uint8_t* i420, int w, int h, void* main_view, void* const* views, int regions,
               const DrawSettings& s);

// Baseline JPEG straight from the I420 planes.
bool EncodeJpeg(const uint8_t* i420, int w, int h, int quality, std::vector<uint8_t>* out);

// A 16-bit mono or stereo WAV file whose sizes are written when it closes.
class WavFile {
 public:
  WavFile(const std::string& path, uint32_t sample_rate, uint16_t channels = 1);
  ~WavFile();
  void Append(const uint8_t* pcm, size_t length);

 private:
  FILE* f_ = nullptr;
  uint32_t rate_;
  uint16_t channels_;
  uint64_t bytes_ = 0;
};

}  // namespace playq7

#endif  // QV_PLAYER_SRC_PLAYQ7_DRAW_H_
