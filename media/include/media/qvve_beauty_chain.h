// The camera's filter chain: receiver, whitening, smoothing and ruddy filters made once, an
// optional colour-lookup filter, and the connections between them rebuilt on the processing
// queue whenever beauty or the lookup filter is switched.
#ifndef MEDIA_INCLUDE_MEDIA_QVVE_BEAUTY_CHAIN_H_
#define MEDIA_INCLUDE_MEDIA_QVVE_BEAUTY_CHAIN_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "media/qvve_image_filters.h"
#include "platform/pixel_buffer.h"

class QVVEBeautyChain : public std::enable_shared_from_this<QVVEBeautyChain> {
 public:
  // Filters at strength 0.5; no chain until a switch is set. Held by a shared pointer (the
  // queued rebuilds hold it weakly).
  QVVEBeautyChain();

  bool enableBeauty() const { return enable_beauty_; }
  // Nothing when unchanged; else stored and the chain rebuilt asynchronously.
  void setEnableBeauty(bool on);
  uint64_t basicFilterType() const { return basic_filter_type_; }
  // 0 = none, 1 to 12 = the lookup filters; above 12 builds none (logged). Nothing when
  // unchanged; else stored and the chain rebuilt asynchronously.
  void setBasicFilterType(uint64_t type);
  float basicFilterIntensity() const { return basic_filter_intensity_; }
  void setBasicFilterIntensity(float v) { basic_filter_intensity_ = v; }
  std::shared_ptr<QVRTCBeautyParam> beautyParam() const;
  void setBeautyParam(std::shared_ptr<QVRTCBeautyParam> param);

  // The rebuild; on the processing queue.
  void reorderFilters();
  // Whether a frame goes through the chain: a switch is on and the chain has an end.
  bool wantsFrames() const;
  // On the processing queue: the levels written, the image fed in and the chain's output read
  // back as a new 420v buffer (null when it gives none within the framework's wait).
  std::shared_ptr<platform::PixelBuffer> processImage(const platform::Image& image,
                                                      platform::MediaTime time);

  const std::shared_ptr<QVVEImageCIImageSource>& frameReceiver() const { return receiver_; }
  const std::shared_ptr<QVVEImageWhiteningFilter>& whitenessFilter() const { return whitening_; }
  const std::shared_ptr<QVVEImageSmoothnessFilter>& smoothnessFilter() const { return smoothness_; }
  const std::shared_ptr<QVVEImageRuddyFilter>& ruddyFilter() const { return ruddy_; }
  std::shared_ptr<QVVEImageBasicFilter> basicFilter() const;
  std::shared_ptr<platform::gpu::Operation> outputFilter() const;
  uint64_t rebuilds() const { return rebuilds_; }

 private:
  std::atomic<bool> enable_beauty_{false};
  std::atomic<uint64_t> basic_filter_type_{0};
  std::atomic<float> basic_filter_intensity_{0.5f};
  mutable std::mutex mutex_;
  std::shared_ptr<QVRTCBeautyParam> beauty_param_;
  std::shared_ptr<QVVEImageCIImageSource> receiver_;
  std::shared_ptr<QVVEImageWhiteningFilter> whitening_;
  std::shared_ptr<QVVEImageSmoothnessFilter> smoothness_;
  std::shared_ptr<QVVEImageRuddyFilter> ruddy_;
  std::shared_ptr<QVVEImageBasicFilter> basic_;
  std::weak_ptr<platform::gpu::Operation> output_;
  std::atomic<uint64_t> rebuilds_{0};
};

#endif  // MEDIA_INCLUDE_MEDIA_QVVE_BEAUTY_CHAIN_H_
