/*
 * Keeps the preview's layer tree and view tree in memory, along with the display layer that holds
 * the latest picture. Parents own their children and children point back weakly, in both trees;
 * each view has its own layer for its frame, but adding a subview does not link the two layers.
 * Tree changes lock one node at a time, so no lock order between parent and child is needed. A
 * display layer takes samples through Enqueue until a failure, which lasts until Flush, and a
 * registry of live views lets FromHandle check raw pointers.
 */
#include "platform/display_layer.h"

#include <algorithm>
#include <atomic>
#include <set>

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

// Null and the layer itself are ignored. The removal has to come before this layer's lock, because
// the old parent may be this same layer and the mutex is not recursive. It also means `index`
// counts without the moved layer: in [A, B, C], moving A to index 2 gives [B, C, A].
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

// Clears the link to the parent first, then locks the parent to drop the entry there. The local
// `parent` keeps it alive in between.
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

// Both the ready flag set from outside and the absence of a failure are needed; clearing a failure
// with Flush does not turn the flag back on.
bool SampleBufferDisplayLayer::IsReadyForMoreMediaData() const {
  std::lock_guard<std::mutex> g(mutex_);
  return ready_ && status_ != Status::kFailed;
}

// A sample without a picture is ignored, and after a failure samples are dropped uncounted until
// Flush.
void SampleBufferDisplayLayer::Enqueue(const std::shared_ptr<SampleBuffer>& sample) {
  if (!sample || !sample->image_buffer()) return;
  std::lock_guard<std::mutex> g(mutex_);
  if (status_ == Status::kFailed) return;
  status_ = Status::kRendering;
  last_ = sample->image_buffer();
  ++enqueued_;
}

// Resets only the status and the error. The last picture and the frame count stay, so last_frame()
// and WritePng still work afterwards.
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
  // Holds its own reference to the picture, so the layer's mutex is free during conversion and
  // encoding, and a new Enqueue can replace last_ meanwhile.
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
    // Any other format is read as four bytes per pixel in BGRA order: 10, 20, 30 becomes 30, 20,
    // 10 with alpha set to 255. Rows are addressed one by one since the buffer's stride may be
    // larger than 4 x w.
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

namespace {
std::mutex g_views_mutex;
// The caller must hold g_views_mutex. The set is not deleted, so views destroyed during process
// exit can still remove themselves.
std::set<const void*>& LiveViews() {
  static auto* views = new std::set<const void*>();
  return *views;
}
}  // namespace

std::shared_ptr<View> View::Create(Rect frame) {
  auto view = std::make_shared<View>();
  view->layer_->set_frame(frame);
  return view;
}

View::View() : layer_(Layer::Create()) {
  std::lock_guard<std::mutex> g(g_views_mutex);
  // Stores the address as a View*, the type FromHandle casts back to, so a handle has to be made
  // from a View pointer as well.
  LiveViews().insert(this);
}

View::~View() {
  std::lock_guard<std::mutex> g(g_views_mutex);
  LiveViews().erase(this);
}

// Compares addresses only and does not dereference the handle, so a stale or foreign pointer is
// not read. The result does not keep the view alive; the caller has to make sure that it stays.
View* View::FromHandle(const void* handle) {
  std::lock_guard<std::mutex> g(g_views_mutex);
  return LiveViews().count(handle) != 0 ? static_cast<View*>(const_cast<void*>(handle)) : nullptr;
}

size_t View::LiveCount() {
  std::lock_guard<std::mutex> g(g_views_mutex);
  return LiveViews().size();
}

// Each child grows or shrinks by the parent's change in size, per axis and only where its mask has
// the bit; its origin stays. From 100x200 to 150x180 a 40x30 child with both bits becomes 90x10,
// and with the width bit alone 90x30. Children are resized recursively before LayoutSubviews,
// which therefore sees their new frames and runs even when the size is unchanged.
void View::SetFrame(Rect frame) {
  const Rect old = layer_->frame();
  layer_->set_frame(frame);
  std::vector<std::shared_ptr<View>> children;
  bool follow;
  {
    std::lock_guard<std::mutex> g(tree_mutex_);
    // Copied so that the lock is free during the recursion and the layout call; an override of
    // LayoutSubviews can then call subviews() without deadlock.
    children = subviews_;
    follow = autoresizes_subviews_;
  }
  if (follow) {
    const double dw = frame.width - old.width, dh = frame.height - old.height;
    for (const auto& c : children) {
      const uint32_t mask = c->autoresizing_mask();
      if ((mask & (kFlexibleWidth | kFlexibleHeight)) == 0 || (dw == 0 && dh == 0)) continue;
      Rect f = c->frame();
      if (mask & kFlexibleWidth) f.width = std::max(0.0, f.width + dw);
      if (mask & kFlexibleHeight) f.height = std::max(0.0, f.height + dh);
      c->SetFrame(f);
    }
  }
  LayoutSubviews();
}

std::vector<std::shared_ptr<View>> View::subviews() const {
  std::lock_guard<std::mutex> g(tree_mutex_);
  return subviews_;
}

std::shared_ptr<View> View::superview() const {
  std::lock_guard<std::mutex> g(tree_mutex_);
  return superview_.lock();
}

// The end of the list is the top, so adding a view again brings it to the front. As with layers,
// removal comes before taking this view's lock.
void View::AddSubview(const std::shared_ptr<View>& view) {
  if (view == nullptr || view.get() == this) return;
  view->RemoveFromSuperview();
  {
    std::lock_guard<std::mutex> g(tree_mutex_);
    subviews_.push_back(view);
  }
  std::lock_guard<std::mutex> g(view->tree_mutex_);
  view->superview_ = weak_from_this();
}

void View::RemoveFromSuperview() {
  std::shared_ptr<View> parent;
  {
    std::lock_guard<std::mutex> g(tree_mutex_);
    parent = superview_.lock();
    superview_.reset();
  }
  if (parent == nullptr) return;
  // Must be declared before the lock guard: locals are destroyed in reverse order, so the mutex is
  // released first. This may be the last reference, in which case the view is destroyed as the
  // method returns, and nothing after the erase may touch its members.
  std::shared_ptr<View> keep;  // released outside the parent's lock
  std::lock_guard<std::mutex> g(parent->tree_mutex_);
  auto& list = parent->subviews_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() == this) {
      keep = *it;
      list.erase(it);
      break;
    }
  }
}

bool View::hidden() const {
  std::lock_guard<std::mutex> g(tree_mutex_);
  return hidden_;
}
void View::SetHidden(bool hidden) {
  std::lock_guard<std::mutex> g(tree_mutex_);
  hidden_ = hidden;
}
uint32_t View::autoresizing_mask() const {
  std::lock_guard<std::mutex> g(tree_mutex_);
  return autoresizing_mask_;
}
void View::SetAutoresizingMask(uint32_t mask) {
  std::lock_guard<std::mutex> g(tree_mutex_);
  autoresizing_mask_ = mask;
}
bool View::autoresizes_subviews() const {
  std::lock_guard<std::mutex> g(tree_mutex_);
  return autoresizes_subviews_;
}
void View::SetAutoresizesSubviews(bool on) {
  std::lock_guard<std::mutex> g(tree_mutex_);
  autoresizes_subviews_ = on;
}
double View::content_scale_factor() const {
  std::lock_guard<std::mutex> g(tree_mutex_);
  return content_scale_factor_;
}
void View::SetContentScaleFactor(double scale) {
  std::lock_guard<std::mutex> g(tree_mutex_);
  content_scale_factor_ = scale;
}

namespace {
// Starts as portrait. Atomic, so it can be set on one thread and read on another; the value is
// stored as given, with no range check.
std::atomic<int> g_status_bar_orientation{1};
}  // namespace

int StatusBarOrientation() { return g_status_bar_orientation; }
void SetStatusBarOrientation(int orientation) { g_status_bar_orientation = orientation; }

}  // namespace platform
