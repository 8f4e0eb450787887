// The still image of the last picture: while keep-last-frame is on, the picture on the screen
// is copied before the display lets it go; when the display is released, the copy becomes an
// image view in region 0's window, so the window keeps showing the last picture.
#include <string.h>

#include <new>

#include "mp_lock.h"
#include "platform/dispatch_queue.h"
#include "platform/main_screen.h"
#include "still_image.h"
#include "video_display.h"

std::shared_ptr<platform::StillImage> ConvertBitmapRGBA8ToUIImage(const uint8_t* pixels, int width,
                                                                  int height) {
  return platform::StillImage::WithRgba8(pixels, width, height, platform::MainScreen().scale);
}

void CVideoDisplay::KeepStill() {
  CMPLock dl(&data_lock_);
  CMPLock sl(&display_lock_);  // region 0's window
  if (settings_.keep_last == 0 || still_taken_) return;
  const DATA_NODE* node = CurrentPicture();
  if (node == nullptr || node->pData == nullptr) return;
  const VIDEO_DIS& rec = node->stRenderPara;
  const uint64_t bytes = uint64_t{rec.nWidth} * rec.nHeight * 3 / 2;
  // Only planar pictures (YV12, NV12) become still images; a node shorter than its picture
  // is not read.
  if ((rec.nDataKind != 3 && rec.nDataKind != 5) || rec.nWidth < 2 || rec.nHeight < 2 ||
      bytes > node->nDataLength) {
    return;
  }
  still_.assign(node->pData, node->pData + bytes);
  still_width_ = rec.nWidth, still_height_ = rec.nHeight, still_format_ = rec.nDataKind;
  // Closing a port forgets the windows before it releases the display: the still image goes to
  // the window that showed the picture.
  if (regions_[0].window != nullptr) still_window_ = regions_[0].window;
  still_taken_ = true;
}

void CVideoDisplay::ShowStill() {
  // The copy is taken over under the locks its writers hold; converting it needs no lock.
  std::vector<uint8_t> picture;
  bool keep;
  void* window;
  int w, h;
  uint32_t format;
  {
    CMPLock dl(&data_lock_);
    CMPLock sl(&display_lock_);
    picture.swap(still_);
    keep = settings_.keep_last != 0 && !picture.empty();
    window = regions_[0].window != nullptr ? regions_[0].window : still_window_;
    still_window_ = nullptr;
    still_taken_ = false;
    w = static_cast<int>(still_width_), h = static_cast<int>(still_height_);
    format = still_format_;
  }
  if (!keep || window == nullptr) return;
  if (format == 5) {
    std::vector<uint8_t> yv12(picture.size());
    vek_pbkctl_NV12ToYV12(picture.data(), yv12.data(), w, h);
    picture.swap(yv12);
  }
  std::vector<uint8_t> rgba(size_t{4} * static_cast<size_t>(w) * h);
  vek_pbkctl_YUVToRGB32(picture.data(), rgba.data(), w, h);
  auto image = ConvertBitmapRGBA8ToUIImage(rgba.data(), w, h);
  if (image == nullptr) return;
  // Views change on the main queue; the window is looked up there, as it may be gone by then.
  auto add = [window, image] {
    platform::View* host = platform::View::FromHandle(window);
    if (host == nullptr) return;
    host->AddSubview(platform::ImageView::Create(host->frame(), image));
  };
  const auto& main = platform::MainQueue::Shared();
  if (main->IsCurrent()) {
    add();
  } else {
    main->Async(add);
  }
}
