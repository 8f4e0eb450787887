// The framework's filters: one, two or three input images drawn through a program built from
// text into a framebuffer of the processing size (the forced size, else the first input's),
// with uniforms set by name (kept and written at each draw, so they may be set from any
// thread). Inputs are bound to texture units 2, 3 and 4 as "inputImageTexture",
// "inputImageTexture2" and "inputImageTexture3"; a filter with more than one input draws once
// every input has brought a frame.
#ifndef PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_FILTER_H_
#define PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_FILTER_H_

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/gpu_output.h"

namespace platform::gpu {

class Filter : public Operation {
 public:
  // Vertex programs passing "inputTextureCoordinate" (and "...2", "...3") on as
  // "textureCoordinate" (and "...2", "...3"), and a fragment program that copies its input.
  static const char* const kVertexShader;
  static const char* const kTwoInputVertexShader;
  static const char* const kThreeInputVertexShader;
  static const char* const kPassthroughFragmentShader;

  // Built on the processing queue (synchronously); a program that does not build leaves the
  // filter drawing nothing, with the log in error().
  explicit Filter(const std::string& fragment);
  Filter(const std::string& vertex, const std::string& fragment, int inputs = 1);
  ~Filter() override;

  bool ok() const { return program_ != nullptr; }
  const std::string& error() const { return error_; }
  int inputs() const { return inputs_; }

  void SetFloat(const std::string& uniform, float value);
  void SetInteger(const std::string& uniform, int value);

  void SetInputSize(Size size, int texture_index) override;
  void SetInputFramebuffer(std::shared_ptr<Framebuffer> framebuffer, int texture_index) override;
  void NewFrameReady(MediaTime time, int texture_index) override;
  int NextAvailableTextureIndex() const override;

  // The forced size, else the first input's.
  Size SizeOfFBO() const;
  void UseNextFrameForImageCapture() override;
  std::shared_ptr<PixelBuffer> NewPixelBufferFromCurrentlyProcessedOutput(uint32_t format) override;
  void ForceProcessingAtSize(Size size) override;
  // Frames drawn so far.
  uint64_t frames() const { return frames_; }

 protected:
  // The processing size is known (or changed): before the next draw.
  virtual void SetupFilterForSize(Size size) {}
  // After the first input is bound to unit 2 and the program is in use, before drawing.
  virtual void OnInputBound() {}
  GlProgram* program() const { return program_.get(); }

 private:
  void Render(MediaTime time);
  void InformTargets(MediaTime time);

  const int inputs_;
  std::shared_ptr<GlProgram> program_;
  std::string error_;
  std::array<std::shared_ptr<Framebuffer>, 3> input_framebuffers_;
  std::array<bool, 3> received_{};
  MediaTime first_input_time_;
  Size input_size_;
  Size setup_size_;
  uint64_t frames_ = 0;

  std::mutex uniform_mutex_;
  std::map<std::string, float> floats_;
  std::map<std::string, int> integers_;

  std::mutex capture_mutex_;
  std::condition_variable capture_cv_;
  bool capture_next_ = false;
  std::shared_ptr<Framebuffer> captured_;
};

class TwoInputFilter : public Filter {
 public:
  explicit TwoInputFilter(const std::string& fragment)
      : Filter(kTwoInputVertexShader, fragment, 2) {}
};

class ThreeInputFilter : public Filter {
 public:
  explicit ThreeInputFilter(const std::string& fragment)
      : Filter(kThreeInputVertexShader, fragment, 3) {}
};

// Filters joined inside: frames go to the initial filters (at the index the group was given),
// targets and captures to the terminal filter, a forced size to every filter.
class FilterGroup : public Operation {
 public:
  void AddFilter(std::shared_ptr<Operation> filter);
  void SetInitialFilters(std::vector<std::shared_ptr<Operation>> filters);
  void SetTerminalFilter(std::shared_ptr<Operation> filter);
  const std::vector<std::shared_ptr<Operation>>& filters() const { return filters_; }

  using Output::AddTarget;
  void AddTarget(std::shared_ptr<Input> target, int texture_index) override;
  void RemoveTarget(const std::shared_ptr<Input>& target) override;
  void RemoveAllTargets() override;
  std::vector<Target> Targets() const override;
  void ForceProcessingAtSize(Size size) override;
  void UseNextFrameForImageCapture() override;
  std::shared_ptr<PixelBuffer> NewPixelBufferFromCurrentlyProcessedOutput(uint32_t format) override;

  void SetInputSize(Size size, int texture_index) override;
  void SetInputFramebuffer(std::shared_ptr<Framebuffer> framebuffer, int texture_index) override;
  void NewFrameReady(MediaTime time, int texture_index) override;
  int NextAvailableTextureIndex() const override;

 private:
  std::vector<std::shared_ptr<Operation>> filters_;
  std::vector<std::shared_ptr<Operation>> initial_;
  std::shared_ptr<Operation> terminal_;
};

}  // namespace platform::gpu

#endif  // PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_FILTER_H_
