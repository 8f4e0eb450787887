// The camera's GPU filters: skin whitening, skin smoothing and a ruddy tint (the beauty
// filters), the twelve colour-lookup filters, and the source that feeds a cropped camera image
// into them. Built on the image-processing framework; everything draws on its processing queue.
#ifndef MEDIA_INCLUDE_MEDIA_QVVE_IMAGE_FILTERS_H_
#define MEDIA_INCLUDE_MEDIA_QVVE_IMAGE_FILTERS_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/gpu_filter.h"
#include "platform/image.h"
#include "platform/media_time.h"

// Beauty levels; used unchanged (0 to 1 interpolates, beyond extrapolates).
class QVRTCBeautyParam {
 public:
  float whiteness = 0.5f;
  float smoothness = 0.5f;
  float ruddyness = 0.5f;
};

// Where the filters' programs and lookup images live: $QVRTC_MEDIA_RESOURCES alone when set,
// else the installed resource folder, else the source tree's. Empty when the file is in none.
std::string QVVEImageResourcePath(const std::string& name, const std::string& type);

// Feeds images into the chain: each is drawn once into a new texture of its extent's size and
// handed to every target.
class QVVEImageCIImageSource : public platform::gpu::ImageSource {
 public:
  // Synchronously on the processing queue. False when nothing was passed on.
  bool inputCIImage(const platform::Image& image, platform::MediaTime time);
};

// A filter with a lookup image bound to a texture unit of its own before each draw.
class QVVELookupImageFilter : public platform::gpu::Filter {
 public:
  ~QVVELookupImageFilter() override;
  // The lookup image loaded; a filter without one is left out of the chain.
  bool lookupLoaded() const { return lookup_texture_ != 0; }

 protected:
  QVVELookupImageFilter(const std::string& fragment, const std::string& image_path,
                        const char* sampler, int unit);
  void OnInputBound() override;

 private:
  unsigned lookup_texture_ = 0;
  std::string sampler_;
  int unit_;
};

class QVVEImageWhiteningFilter : public QVVELookupImageFilter {
 public:
  QVVEImageWhiteningFilter();
  double whiteness() const { return whiteness_; }
  void setWhiteness(double v);

 private:
  std::atomic<double> whiteness_{0.5};
};

class QVVEImageRuddyFilter : public platform::gpu::Filter {
 public:
  QVVEImageRuddyFilter();
  double ruddyness() const { return ruddyness_; }
  void setRuddyness(double v);

 private:
  std::atomic<double> ruddyness_{0.5};
};

// One box-blur pass of 2N + 1 taps along the axis whose offset is set (N is fixed by the
// program text: 5 or 2).
class QVVEImageGaussPassBlurFilter : public platform::gpu::Filter {
 public:
  QVVEImageGaussPassBlurFilter(const std::string& vertex, const std::string& fragment);
  double texelWidthOffset() const { return width_offset_; }
  double texelHeightOffset() const { return height_offset_; }
  void setTexelWidthOffset(double v) { width_offset_ = v; }
  void setTexelHeightOffset(double v) { height_offset_ = v; }

 protected:
  void SetupFilterForSize(platform::gpu::Size size) override;

 private:
  std::atomic<double> width_offset_{0}, height_offset_{0};
};

// Two blur passes from the same programs: horizontal, then vertical.
class QVVEImageGaussianBlurFilter : public platform::gpu::FilterGroup {
 public:
  QVVEImageGaussianBlurFilter(const std::string& vertex, const std::string& fragment);
  // The programs of the 11-tap (N = 5) and 5-tap (N = 2) passes.
  static const char* const kVertex5;
  static const char* const kFragment5;
  static const char* const kVertex2;
  static const char* const kFragment2;
};

class QVVEImageHighPassFilter : public platform::gpu::TwoInputFilter {
 public:
  QVVEImageHighPassFilter();
};

class QVVEImageCombinationFilter : public platform::gpu::ThreeInputFilter {
 public:
  QVVEImageCombinationFilter();
  double intensity() const { return intensity_; }
  void setIntensity(double v);

 private:
  std::atomic<double> intensity_{0.5};
};

// Skin smoothing: blur, high pass and blurred high pass at half size, combined at full size.
class QVVEImageSmoothnessFilter : public platform::gpu::FilterGroup {
 public:
  QVVEImageSmoothnessFilter();
  double smoothness() const { return combination_->intensity(); }
  void setSmoothness(double v) { combination_->setIntensity(v); }
  void SetInputSize(platform::gpu::Size size, int texture_index) override;

 private:
  std::shared_ptr<QVVEImageGaussianBlurFilter> blur_a_, blur_b_;
  std::shared_ptr<QVVEImageHighPassFilter> high_pass_;
  std::shared_ptr<QVVEImageCombinationFilter> combination_;
};

// A colour-lookup filter of number 1 to 12: its program and image from the resources.
class QVVEImageBasicFilter : public QVVELookupImageFilter {
 public:
  // The instance of the class named "QVVEImageBasicFilter_NN"; null for any other name.
  static std::shared_ptr<QVVEImageBasicFilter> filterWithClassName(const std::string& name);
  explicit QVVEImageBasicFilter(int number);
  int number() const { return number_; }
  double intensity() const { return intensity_; }
  void setIntensity(double v);

  // "qvrtc_media_session_filterNN" / "60000NN_image_1".
  static std::string programResourceName(int number);
  static std::string imageResourceName(int number);

 private:
  int number_;
  std::atomic<double> intensity_{0.5};
};

#endif  // MEDIA_INCLUDE_MEDIA_QVVE_IMAGE_FILTERS_H_
