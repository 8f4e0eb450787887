/*
 * Runs pictures through a chain of GPU filters that can be changed while frames come in. The
 * setters store a setting and queue reorderFilters on the processing context, which links the
 * source to the wanted filters and records the last one as the output. processImage hands the
 * current levels to the filters, feeds one picture to the source and reads the result from that
 * output.
 */
#include "media/qvve_beauty_chain.h"

#include <cstdio>
#include <set>

#include "media/qv_video_talk_log.h"

namespace {

using platform::gpu::ProcessingContext;

// Each missing table is reported once per process, not once per rebuild.
void LogOnce(const std::string& what) {
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> g(mutex);
  if (!said.insert(what).second) return;
  QV_FLOG(2, "-[QVMediaCapture reorderFilters]", "%s", what.c_str());
}

}  // namespace

QVVEBeautyChain::QVVEBeautyChain()
    : beauty_param_(std::make_shared<QVRTCBeautyParam>()),
      receiver_(std::make_shared<QVVEImageCIImageSource>()),
      whitening_(std::make_shared<QVVEImageWhiteningFilter>()),
      smoothness_(std::make_shared<QVVEImageSmoothnessFilter>()),
      ruddy_(std::make_shared<QVVEImageRuddyFilter>()) {}

void QVVEBeautyChain::setEnableBeauty(bool on) {
  // exchange returns the old value, so an unchanged setting costs no rebuild. reorderFilters reads
  // the settings when it runs, so after quick changes the last rebuild uses the latest ones.
  if (enable_beauty_.exchange(on) == on) return;
  ProcessingContext::Shared().RunAsync([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reorderFilters();
  });
}

void QVVEBeautyChain::setBasicFilterType(uint64_t type) {
  if (basic_filter_type_.exchange(type) == type) return;
  ProcessingContext::Shared().RunAsync([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reorderFilters();
  });
}

std::shared_ptr<QVRTCBeautyParam> QVVEBeautyChain::beautyParam() const {
  std::lock_guard<std::mutex> g(mutex_);
  return beauty_param_;
}

void QVVEBeautyChain::setBeautyParam(std::shared_ptr<QVRTCBeautyParam> param) {
  std::lock_guard<std::mutex> g(mutex_);
  // A null argument becomes a default object, so processImage can read the levels without a test.
  beauty_param_ = param ? std::move(param) : std::make_shared<QVRTCBeautyParam>();
}

std::shared_ptr<QVVEImageBasicFilter> QVVEBeautyChain::basicFilter() const {
  std::lock_guard<std::mutex> g(mutex_);
  return basic_;
}

// output_ is a weak pointer; the result is null while a rebuild is under way or when the chain
// holds no filter.
std::shared_ptr<platform::gpu::Operation> QVVEBeautyChain::outputFilter() const {
  std::lock_guard<std::mutex> g(mutex_);
  return output_.lock();
}

// Unlinks everything, then builds the chain anew. With beauty on, type 3 and both tables loaded,
// the order is receiver, whitening, smoothness, ruddy, filter 03; with beauty off it is receiver,
// filter 03. With neither, tail stays null and there is no output.
void QVVEBeautyChain::reorderFilters() {
  std::shared_ptr<QVVEImageBasicFilter> old_basic;
  {
    std::lock_guard<std::mutex> g(mutex_);
    old_basic = std::move(basic_);
    output_.reset();
  }
  receiver_->RemoveAllTargets();
  whitening_->RemoveAllTargets();
  smoothness_->RemoveAllTargets();
  ruddy_->RemoveAllTargets();
  if (old_basic) old_basic->RemoveAllTargets();
  ++rebuilds_;

  std::shared_ptr<platform::gpu::Operation> tail;
  platform::gpu::Output* head = receiver_.get();
  if (enable_beauty_) {
    // A whitening table that did not load would blend towards black: that filter stays out.
    if (whitening_->ok() && whitening_->lookupLoaded()) {
      head->AddTarget(whitening_);
      head = whitening_.get();
    } else {
      LogOnce("whitening lookup image missing: whitening left out");
    }
    head->AddTarget(smoothness_);
    smoothness_->AddTarget(ruddy_);
    head = ruddy_.get();
    tail = ruddy_;
  }
  std::shared_ptr<QVVEImageBasicFilter> basic;
  if (const uint64_t n = basic_filter_type_; n != 0) {
    char name[48];
    // Type 7 gives QVVEImageBasicFilter_07. Even a 20-digit number needs 42 of the 48 bytes, end
    // mark included.
    snprintf(name, sizeof name, "QVVEImageBasicFilter_%02llu", static_cast<unsigned long long>(n));
    basic = QVVEImageBasicFilter::filterWithClassName(name);
    if (!basic) {
      LogOnce(std::string("no lookup filter class ") + name);
    } else if (!basic->ok() || !basic->lookupLoaded()) {
      LogOnce(std::string(name) + " program or lookup image missing: filter left out");
      basic.reset();
    } else {
      head->AddTarget(basic);
      tail = basic;
    }
  }
  std::lock_guard<std::mutex> g(mutex_);
  basic_ = std::move(basic);
  output_ = tail;
}

// The settings alone are not enough: a filter may have been left out, or the queued rebuild may
// not have run yet.
bool QVVEBeautyChain::wantsFrames() const {
  return (enable_beauty_ || basic_filter_type_ != 0) && outputFilter() != nullptr;
}

std::shared_ptr<platform::PixelBuffer> QVVEBeautyChain::processImage(const platform::Image& image,
                                                                     platform::MediaTime time) {
  const std::shared_ptr<QVRTCBeautyParam> levels = beautyParam();
  whitening_->setWhiteness(levels->whiteness);
  ruddy_->setRuddyness(levels->ruddyness);
  smoothness_->setSmoothness(levels->smoothness);
  const std::shared_ptr<QVVEImageBasicFilter> basic = basicFilter();
  if (basic) basic->setIntensity(basic_filter_intensity_);
  const std::shared_ptr<platform::gpu::Operation> out = outputFilter();
  if (!out) return nullptr;
  // Must come before inputCIImage, which draws the very frame this request is for.
  out->UseNextFrameForImageCapture();
  if (!receiver_->inputCIImage(image, time)) return nullptr;
  return out->NewPixelBufferFromCurrentlyProcessedOutput(platform::kPixelFormat420v);
}
