#include "platform/display_layer.h"

#include <algorithm>
#include <atomic>

#include "platform/color_convert.h"
#include "platform/image_codec.h"

namespace platform {

std::string Layer::name() const {
  std::lock_guard<std::mutex> g(mutex_);
  return name_;
}

void Layer::set_name(std::string name) {
  std::lock_guard<std::mutex> g(mutex_);
  name_ = std::move(name);
}

Rect Layer::frame() const {
  std::lock_guard<std::mutex> g(mutex_);
  return frame_;
}

void Layer::set_frame(Rect frame) {
  std::lock_guard<std::mutex> g(mutex_);
  frame_ = frame;
}

Rect Layer::bounds() const {
  std::lock_guard<std::mutex> g(mutex_);
  return Rect{0, 0, frame_.width, frame_.height};
}

AffineTransform Layer::transform() const {
  std::lock_guard<std::mutex> g(mutex_);
  return transform_;
}

void Layer::set_transform(AffineTransform t) {
  std::lock_guard<std::mutex> g(mutex_);
  transform_ = t;
}

std::vector<std::shared_ptr<Layer>> Layer::sublayers() const {
  std::lock_guard<std::mutex> g(mutex_);
  return sublayers_;
}

std::shared_ptr<Layer> Layer::superlayer() const {
  std::lock_guard<std::mutex> g(mutex_);
  return superlayer_.lock();
}

void Layer::InsertSublayer(const std::shared_ptr<Layer>& layer, size_t index) {
  if (!layer || layer.get() == this) return;
  layer->RemoveFromSuperlayer();
  {
    std::lock_guard<std::mutex> g(mutex_);
    index = std::min(index, sublayers_.size());
    sublayers_.insert(sublayers_.begin() + static_cast<ptrdiff_t>(index), layer);
  }
  std::lock_guard<std::mutex> g(layer->mutex_);
  layer->superlayer_ = weak_from_this();
}

void Layer::RemoveFromSuperlayer() {
  std::shared_ptr<Layer> parent;
  {
    std::lock_guard<std::mutex> g(mutex_);
    parent = superlayer_.lock();
    superlayer_.reset();
  }
  if (!parent) return;
  std::lock_guard<std::mutex> g(parent->mutex_);
  std::erase_if(parent->sublayers_, [this](const auto& l) { return l.get() == this; });
}

std::string SampleBufferDisplayLayer::video_gravity() const {
  std::lock_guard<std::mutex> g(mutex_);
  return gravity_;
}

void SampleBufferDisplayLayer::set_video_gravity(std::string g) {
  std::lock_guard<std::mutex> lock(mutex_);
  gravity_ = std::move(g);
}

SampleBufferDisplayLayer::Status SampleBufferDisplayLayer::status() const {
  std::lock_guard<std::mutex> g(mutex_);
  return status_;
}

std::string SampleBufferDisplayLayer::error() const {
  std::lock_guard<std::mutex> g(mutex_);
  return error_;
}

bool SampleBufferDisplayLayer::IsReadyForMoreMediaData() const {
  std::lock_guard<std::mutex> g(mutex_);
  return ready_ && status_ != Status::kFailed;
}

void SampleBufferDisplayLayer::Enqueue(const std::shared_ptr<SampleBuffer>& sample) {
  if (!sample || !sample->image_buffer()) return;
  std::lock_guard<std::mutex> g(mutex_);
  if (status_ == Status::kFailed) return;
  status_ = Status::kRendering;
  last_ = sample->image_buffer();
  ++enqueued_;
}

void SampleBufferDisplayLayer::Flush() {
  std::lock_guard<std::mutex> g(mutex_);
  status_ = Status::kUnknown;
  error_.clear();
}

std::shared_ptr<PixelBuffer> SampleBufferDisplayLayer::last_frame() const {
  std::lock_guard<std::mutex> g(mutex_);
  return last_;
}

uint64_t SampleBufferDisplayLayer::frames_enqueued() const {
  std::lock_guard<std::mutex> g(mutex_);
  return enqueued_;
}

bool SampleBufferDisplayLayer::WritePng(const std::string& path, std::string* error) const {
  std::shared_ptr<PixelBuffer> frame = last_frame();
  if (!frame) {
    if (error != nullptr) *error = "no frame shown yet";
    return false;
  }
  const int w = frame->width(), h = frame->height();
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  frame->Lock(kPixelBufferLockReadOnly);
  if (frame->format() == kPixelFormat420v) {
    Nv12ToRgb(frame->BaseAddress(0), frame->BytesPerRow(0), frame->BaseAddress(1),
              frame->BytesPerRow(1), w, h, rgba.data(), static_cast<size_t>(w) * 4,
              RgbOrder::kRgba);
  } else {
    for (int j = 0; j < h; ++j) {
      const uint8_t* s = frame->BaseAddress(0) + j * frame->BytesPerRow(0);
      uint8_t* d = rgba.data() + static_cast<size_t>(j) * w * 4;
      for (int i = 0; i < w; ++i) {
        d[4 * i] = s[4 * i + 2];
        d[4 * i + 1] = s[4 * i + 1];
        d[4 * i + 2] = s[4 * i];
        d[4 * i + 3] = 255;
      }
    }
  }
  frame->Unlock(kPixelBufferLockReadOnly);
  return WritePngFile(path, rgba.data(), w, h, static_cast<size_t>(w) * 4, false, error);
}

void SampleBufferDisplayLayer::FailRendering(std::string error) {
  std::lock_guard<std::mutex> g(mutex_);
  status_ = Status::kFailed;
  error_ = std::move(error);
}

void SampleBufferDisplayLayer::SetReadyForMoreMediaData(bool ready) {
  std::lock_guard<std::mutex> g(mutex_);
  ready_ = ready;
}

std::shared_ptr<View> View::Create(Rect frame) {
  auto view = std::make_shared<View>();
  view->layer_ = Layer::Create();
  view->layer_->set_frame(frame);
  return view;
}

namespace {
std::atomic<int> g_status_bar_orientation{1};
}  // namespace

int StatusBarOrientation() { return g_status_bar_orientation; }
void SetStatusBarOrientation(int orientation) { g_status_bar_orientation = orientation; }

}  // namespace platform
