/*
 * Keeps the list of targets and the forced size under a mutex, and pushes a source's framebuffer
 * down the graph. Delivery works on a copy of the list, so no lock is held while targets draw and
 * they may change the list meanwhile.
 */
#include "platform/gpu_output.h"

#include <algorithm>

namespace platform::gpu {

void Output::AddTarget(std::shared_ptr<Input> target) {
  if (!target) return;
  const int index = target->NextAvailableTextureIndex();
  AddTarget(std::move(target), index);
}

void Output::AddTarget(std::shared_ptr<Input> target, int texture_index) {
  if (!target) return;
  std::lock_guard<std::mutex> g(mutex_);
  for (const Target& t : targets_) {
    // The same target may be added at two indices, feeding both inputs of a filter, but a repeated
    // pair is ignored. RemoveTarget drops them all.
    if (t.first == target && t.second == texture_index) return;
  }
  targets_.emplace_back(std::move(target), texture_index);
}

void Output::RemoveTarget(const std::shared_ptr<Input>& target) {
  std::lock_guard<std::mutex> g(mutex_);
  targets_.erase(std::remove_if(targets_.begin(), targets_.end(),
                                [&](const Target& t) { return t.first == target; }),
                 targets_.end());
}

void Output::RemoveAllTargets() {
  // Outlives the lock, so targets destroyed here may call back into this output.
  std::vector<Target> gone;
  std::lock_guard<std::mutex> g(mutex_);
  gone.swap(targets_);
}

std::vector<Output::Target> Output::Targets() const {
  std::lock_guard<std::mutex> g(mutex_);
  return targets_;
}

void Output::ForceProcessingAtSize(Size size) {
  std::lock_guard<std::mutex> g(mutex_);
  forced_size_ = size;
}

Size Output::forced_size() const {
  std::lock_guard<std::mutex> g(mutex_);
  return forced_size_;
}

void ImageSource::DeliverFramebuffer(std::shared_ptr<Framebuffer> framebuffer, MediaTime time) {
  output_framebuffer_ = std::move(framebuffer);
  // A null framebuffer clears the output and signals nobody.
  if (!output_framebuffer_) return;
  for (const Target& t : Targets()) {
    t.first->SetInputSize(output_framebuffer_->size(), t.second);
    t.first->SetInputFramebuffer(output_framebuffer_, t.second);
    t.first->NewFrameReady(time, t.second);
  }
}

}  // namespace platform::gpu
