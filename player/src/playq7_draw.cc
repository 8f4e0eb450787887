/*
 * Draws I420 video frames into platform views, and also saves such frames as JPEG and PCM audio as
 * WAV. For drawing, DrawViews picks the region for each view, a pixel buffer of the view's size is
 * filled by Compose, and the result is queued as a sample on a named layer that later frames
 * reuse. Compose touches no platform types: it works on plain plane pointers and strides. JPEG
 * encoding and WAV writing share no state with the drawing path.
 */
#include "playq7_draw.h"

#include <string.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "platform/display_layer.h"
#include "platform/format_description.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace playq7 {

namespace {

constexpr const char* kLayerName = "playq7.video";

// The source column (or row) of each destination pixel along one axis: the
// destination span [d0, d0 + dn) shows source [s0, s0 + sn), reversed when
// `flip`; -1 outside the span.
void MapAxis(int out_size, double d0, double dn, int64_t s0, int64_t sn, bool flip,
             std::vector<int>* map) {
  map->assign(out_size, -1);
  for (int i = 0; i < out_size; ++i) {
    // Sampling at pixel centres keeps the picture even at both ends: 4 destination pixels over 8
    // source ones give 1, 3, 5, 7, or 6, 4, 2, 0 when flipped.
    const double at = (i + 0.5 - d0) / dn;
    if (at < 0 || at >= 1) continue;
    int64_t k = static_cast<int64_t>(at * sn);
    k = std::min<int64_t>(std::max<int64_t>(k, 0), sn - 1);
    (*map)[i] = static_cast<int>(s0 + (flip ? sn - 1 - k : k));
  }
}

// Finds the video layer by name, or creates it on the first draw at index 0, beneath the view's
// other sublayers. The cast relies on no other kind of layer carrying this name.
std::shared_ptr<platform::SampleBufferDisplayLayer> LayerOf(platform::View* view) {
  for (const auto& l : view->layer()->sublayers()) {
    if (l->name() == kLayerName) {
      return std::static_pointer_cast<platform::SampleBufferDisplayLayer>(l);
    }
  }
  auto layer = platform::SampleBufferDisplayLayer::Create();
  layer->set_name(kLayerName);
  layer->set_frame(view->bounds());
  view->layer()->InsertSublayer(layer, 0);
  return layer;
}

void DrawInto(platform::View* view, const uint8_t* i420, int w, int h, const DrawSettings& s,
              int region) {
  const platform::Rect b = view->bounds();
  // Chroma is stored at half size both ways, so sizes are rounded down to even: 641 becomes 640,
  // and a 1-pixel side becomes 0 and draws nothing.
  const int vw = static_cast<int>(b.width) & ~1, vh = static_cast<int>(b.height) & ~1;
  if (vw <= 0 || vh <= 0) return;
  std::shared_ptr<platform::PixelBuffer> pb;
  if (platform::PixelBuffer::CreateForOverwrite(vw, vh, platform::kPixelFormat420v, &pb) != 0) {
    return;
  }
  // The plane addresses are read while the buffer is locked. Compose writes every pixel of the
  // view area, borders included, so the buffer needs no clearing first.
  pb->Lock(0);
  Compose(i420, w, h, s, region, vw, vh, pb->BaseAddress(0), pb->BytesPerRow(0), pb->BaseAddress(1),
          pb->BytesPerRow(1));
  pb->Unlock(0);
  std::shared_ptr<platform::FormatDescription> fd;
  std::shared_ptr<platform::SampleBuffer> sample;
  if (platform::FormatDescription::CreateVideo(platform::kPixelFormat420v, vw, vh, &fd) != 0 ||
      platform::SampleBuffer::CreateForImage(pb, fd, {}, &sample) != 0) {
    return;
  }
  LayerOf(view)->Enqueue(sample);
}

}  // namespace

void Compose(const uint8_t* i420, int w, int h, const DrawSettings& s, int region, int view_w,
             int view_h, uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride) {
  // The part of the picture shown, clipped to the picture.
  int64_t l = 0, t = 0, r = w, btm = h;
  const Region& rg = s.region[region];
  if (rg.set) {
    // Left and top are clamped first so that at least one pixel remains for right and bottom. With
    // w = 640, a region from 700 to 900 becomes 639 to 640.
    l = std::clamp<int64_t>(rg.left, 0, w - 1);
    t = std::clamp<int64_t>(rg.top, 0, h - 1);
    r = std::clamp<int64_t>(rg.right, l + 1, w);
    btm = std::clamp<int64_t>(rg.bottom, t + 1, h);
  }
  const int64_t cw = r - l, ch = btm - t;
  const int rot = s.rotation & 3;
  const bool quarter = (rot & 1) != 0;
  const double rw = static_cast<double>(quarter ? ch : cw);
  const double rh = static_cast<double>(quarter ? cw : ch);
  double dw = view_w, dh = view_h;
  // Type 1 fits the whole picture with borders, 11 fills the view and crops, and other values
  // stretch. For 640x480 in a 320x320 view, type 1 gives 320x240 with y0 = 40; type 11 gives about
  // 427x320 with x0 near -53.
  if (s.scale_type == 1 || s.scale_type == 11) {
    const double k =
        s.scale_type == 1 ? std::min(view_w / rw, view_h / rh) : std::max(view_w / rw, view_h / rh);
    dw = rw * k;
    dh = rh * k;
  }
  const double x0 = (view_w - dw) / 2, y0 = (view_h - dh) / 2;
  // Turned clockwise by quarter turns, a view column runs along a picture
  // row (1 and 3 turns) or a column (0 and 2), forward or back.
  std::vector<int> across, down;
  if (!quarter) {
    MapAxis(view_w, x0, dw, l, cw, rot == 2, &across);
    MapAxis(view_h, y0, dh, t, ch, rot == 2, &down);
  } else {
    MapAxis(view_w, x0, dw, t, ch, rot == 1, &across);
    MapAxis(view_h, y0, dh, l, cw, rot == 3, &down);
  }
  const uint8_t* py = i420;
  // Chroma sizes round up for odd pictures: 5x3 has 15 luma bytes, then 3x2 U and 3x2 V planes.
  const int cw2 = (w + 1) / 2;
  const uint8_t* pu = i420 + static_cast<size_t>(w) * h;
  const uint8_t* pv = pu + static_cast<size_t>(cw2) * ((h + 1) / 2);
  auto at = [&](int vx, int vy, int* sx, int* sy) {
    const int a = across[vx], d = down[vy];
    if (a < 0 || d < 0) return false;
    *sx = quarter ? d : a;
    *sy = quarter ? a : d;
    return true;
  };
  for (int vy = 0; vy < view_h; ++vy) {
    uint8_t* row = y + static_cast<size_t>(vy) * y_stride;
    for (int vx = 0; vx < view_w; ++vx) {
      int sx, sy;
      // Borders use luma 16 with chroma 128, which is black in video range.
      row[vx] = at(vx, vy, &sx, &sy) ? py[static_cast<size_t>(sy) * w + sx] : 16;
    }
  }
  for (int vy = 0; vy < view_h / 2; ++vy) {
    uint8_t* row = uv + static_cast<size_t>(vy) * uv_stride;
    for (int vx = 0; vx < view_w / 2; ++vx) {
      int sx, sy;
      // Each chroma pair takes the source pixel under the top-left of its 2x2 view block, through
      // the same maps as luma, so colour follows rotation and cropping.
      if (at(2 * vx, 2 * vy, &sx, &sy)) {
        const size_t k = static_cast<size_t>(sy / 2) * cw2 + sx / 2;
        row[2 * vx] = pu[k];
        row[2 * vx + 1] = pv[k];
      } else {
        row[2 * vx] = row[2 * vx + 1] = 128;
      }
    }
  }
}

void DrawViews(const uint8_t* i420, int w, int h, void* main_view, void* const* views, int regions,
               const DrawSettings& s) {
  if (main_view != nullptr) DrawInto(static_cast<platform::View*>(main_view), i420, w, h, s, 0);
  for (int r = 0; r < regions; ++r) {
    // The main view already shows region 0; skipping it here keeps another region from being drawn
    // over it.
    if (views[r] != nullptr && views[r] != main_view) {
      DrawInto(static_cast<platform::View*>(views[r]), i420, w, h, s, r);
    }
  }
}

bool EncodeJpeg(const uint8_t* i420, int w, int h, int quality, std::vector<uint8_t>* out) {
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return false;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Padding 1 means rows are tightly packed, the same layout Compose reads. The library allocates
  // the output, so it is released with tjFree, and `out` changes only on success.
  const int ok = tjCompressFromYUV(tj, i420, w, 1, h, TJSAMP_420, &jpeg, &size,
                                   std::clamp(quality, 1, 100), TJFLAG_ACCURATEDCT);
  if (ok == 0) out->assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return ok == 0;
}

namespace {
// Writes low byte first whatever the host order, as WAV requires: 44100 (0xAC44) becomes 44 AC 00
// 00.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF, p[1] = v >> 8; }
}  // namespace

WavFile::WavFile(const std::string& path, uint32_t sample_rate, uint16_t channels)
    : f_(fopen(path.c_str(), "wb")), rate_(sample_rate), channels_(channels) {
  // Zeros hold the header's place so that samples start at byte 44; the sizes are known only when
  // the destructor fills it in.
  uint8_t head[44] = {};
  if (f_ != nullptr) fwrite(head, 1, sizeof head, f_);
}

WavFile::~WavFile() {
  if (f_ == nullptr) return;
  uint8_t head[44];
  memcpy(head, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data: 1000 bytes of
  // samples give 1036.
  Put32(head + 4, static_cast<uint32_t>(36 + bytes_));
  memcpy(head + 8, "WAVEfmt ", 8);
  Put32(head + 16, 16);
  Put16(head + 20, 1);
  Put16(head + 22, channels_);
  Put32(head + 24, rate_);
  // Two bytes per sample: 48000 Hz stereo gives 192000 bytes per second and 4-byte frames.
  Put32(head + 28, rate_ * channels_ * 2);
  Put16(head + 32, static_cast<uint16_t>(channels_ * 2));
  Put16(head + 34, 16);
  memcpy(head + 36, "data", 4);
  Put32(head + 40, static_cast<uint32_t>(bytes_));
  fseek(f_, 0, SEEK_SET);
  fwrite(head, 1, sizeof head, f_);
  fclose(f_);
}

void WavFile::Append(const uint8_t* pcm, size_t length) {
  if (f_ == nullptr || pcm == nullptr) return;
  // Counts what fwrite really stored, so the header matches the file after a short write. Samples
  // must be 16-bit, as the header declares.
  bytes_ += fwrite(pcm, 1, length, f_);
}

}  // namespace playq7
