/*
 * Draws a full-frame quad through a fragment shader, from one to three input textures into a
 * framebuffer from the cache, and passes the result on. A frame comes in as a size, a framebuffer
 * and then NewFrameReady, which renders once the inputs have all reported and then informs the
 * targets, so a chain runs as nested calls on the processing queue. Uniforms and the capture slot
 * have their own mutexes because other threads use them. A group does no drawing: it forwards
 * frames to its initial filters, and targets and captures to its terminal one.
 */
#include "platform/gpu_filter.h"

#include <GLES3/gl3.h>

#include "platform/color_convert.h"
#include "platform/host_clock.h"

namespace platform::gpu {

const char* const Filter::kVertexShader = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
varying vec2 textureCoordinate;
void main() {
  gl_Position = position;
  textureCoordinate = inputTextureCoordinate.xy;
}
)";

const char* const Filter::kTwoInputVertexShader = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
attribute vec4 inputTextureCoordinate2;
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
void main() {
  gl_Position = position;
  textureCoordinate = inputTextureCoordinate.xy;
  textureCoordinate2 = inputTextureCoordinate2.xy;
}
)";

const char* const Filter::kThreeInputVertexShader = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
attribute vec4 inputTextureCoordinate2;
attribute vec4 inputTextureCoordinate3;
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
varying vec2 textureCoordinate3;
void main() {
  gl_Position = position;
  textureCoordinate = inputTextureCoordinate.xy;
  textureCoordinate2 = inputTextureCoordinate2.xy;
  textureCoordinate3 = inputTextureCoordinate3.xy;
}
)";

const char* const Filter::kPassthroughFragmentShader = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
void main() {
  gl_FragColor = texture2D(inputImageTexture, textureCoordinate);
}
)";

namespace {

constexpr const char* kSamplers[3] = {"inputImageTexture", "inputImageTexture2",
                                      "inputImageTexture3"};
// Strip order is lower left, lower right, upper left, upper right. Clip corner (-1, -1) pairs with
// texture coordinate (0, 0) below, so texture row 0 lands in framebuffer row 0 and nothing is
// flipped.
constexpr GLfloat kQuad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
constexpr GLfloat kCoordinates[8] = {0, 0, 1, 0, 0, 1, 1, 1};

}  // namespace

Filter::Filter(const std::string& fragment) : Filter(kVertexShader, fragment, 1) {}

Filter::Filter(const std::string& vertex, const std::string& fragment, int inputs)
    : inputs_(std::clamp(inputs, 1, 3)) {
  ProcessingContext& ctx = ProcessingContext::Shared();
  // Waits for the build, so the program or its error text is there when the constructor returns.
  ctx.RunSync([&] { program_ = ctx.Program(vertex, fragment, &error_); });
}

Filter::~Filter() = default;

void Filter::SetFloat(const std::string& uniform, float value) {
  std::lock_guard<std::mutex> g(uniform_mutex_);
  // Only stored here; Render writes it to the program at the next draw, so this needs no GL
  // context.
  floats_[uniform] = value;
}

void Filter::SetInteger(const std::string& uniform, int value) {
  std::lock_guard<std::mutex> g(uniform_mutex_);
  integers_[uniform] = value;
}

Size Filter::SizeOfFBO() const {
  const Size forced = forced_size();
  // With an 8 by 6 input and a forced 4 by 3 the output is 4 by 3; once the forced size is empty
  // it is 8 by 6 again.
  return forced.empty() ? input_size_ : forced;
}

void Filter::ForceProcessingAtSize(Size size) { Output::ForceProcessingAtSize(size); }

void Filter::SetInputSize(Size size, int texture_index) {
  // Only the first input decides the output size; the others are stretched over the same quad.
  if (texture_index == 0) input_size_ = size;
}

void Filter::SetInputFramebuffer(std::shared_ptr<Framebuffer> framebuffer, int texture_index) {
  if (texture_index >= 0 && texture_index < inputs_) {
    input_framebuffers_[static_cast<size_t>(texture_index)] = std::move(framebuffer);
  }
}

int Filter::NextAvailableTextureIndex() const {
  // Goes by the frames held now, not by the sources attached: a two-input filter holding a frame
  // at 0 gives 1, and one holding none gives 0. When full it gives the last index.
  for (int i = 0; i < inputs_; ++i) {
    if (!input_framebuffers_[static_cast<size_t>(i)]) return i;
  }
  return inputs_ - 1;
}

void Filter::NewFrameReady(MediaTime time, int texture_index) {
  if (texture_index < 0 || texture_index >= inputs_) return;
  if (texture_index == 0) first_input_time_ = time;
  received_[static_cast<size_t>(texture_index)] = true;
  // Inputs may report in either order. A second frame on one input before the others arrive
  // replaces the first, and the output takes the time of input 0.
  for (int i = 0; i < inputs_; ++i) {
    if (!received_[static_cast<size_t>(i)]) return;
  }
  // Cleared before drawing, so the next round needs a fresh frame on each input even when this
  // render fails.
  received_.fill(false);
  Render(first_input_time_);
  InformTargets(first_input_time_);
}

void Filter::Render(MediaTime time) {
  ProcessingContext& ctx = ProcessingContext::Shared();
  const Size size = SizeOfFBO();
  if (!ok() || size.empty() || !ctx.UseProcessingContext() || !input_framebuffers_[0]) {
    // With no output left, InformTargets stops and the targets hear nothing of this frame.
    output_framebuffer_.reset();
    return;
  }
  if (!(size == setup_size_)) {
    setup_size_ = size;
    // Called only when the size changes, and before uniform_mutex_ is taken, so a hook may call
    // SetFloat and have the value used in this same draw.
    SetupFilterForSize(size);
  }
  output_framebuffer_ = ctx.framebuffer_cache().Fetch(size);
  if (!output_framebuffer_ || !output_framebuffer_->Activate()) {
    output_framebuffer_.reset();
    return;
  }
  program_->Use();
  {
    // Filters with the same shader pair share one cached program, and uniform values live in the
    // program, so this filter's values are written again for each draw. Names the program does not
    // have are skipped.
    std::lock_guard<std::mutex> g(uniform_mutex_);
    for (const auto& [name, v] : floats_) {
      const GLint at = program_->Uniform(name);
      if (at >= 0) glUniform1f(at, v);
    }
    for (const auto& [name, v] : integers_) {
      const GLint at = program_->Uniform(name);
      if (at >= 0) glUniform1i(at, v);
    }
  }
  // A framebuffer from the cache still holds its last user's pixels.
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  for (int i = 0; i < inputs_; ++i) {
    const auto& in = input_framebuffers_[static_cast<size_t>(i)];
    // Inputs use texture units 2 to 4, and each sampler is given its unit number: input 1 is bound
    // to unit 3 and inputImageTexture2 is set to 3.
    glActiveTexture(GL_TEXTURE2 + i);
    glBindTexture(GL_TEXTURE_2D, in ? in->texture() : 0);
    const GLint at = program_->Uniform(kSamplers[i]);
    if (at >= 0) glUniform1i(at, 2 + i);
  }
  glActiveTexture(GL_TEXTURE2);
  // The hook runs with the program in use, the output bound and unit 2 active, after the stored
  // uniforms, so what it sets itself wins.
  OnInputBound();
  // These are client-memory pointers, so no buffer may be bound to GL_ARRAY_BUFFER here; GL would
  // read the address as an offset into it.
  glVertexAttribPointer(kPositionAttribute, 2, GL_FLOAT, GL_FALSE, 0, kQuad);
  glEnableVertexAttribArray(kPositionAttribute);
  for (int i = 0; i < inputs_; ++i) {
    glVertexAttribPointer(kTextureCoordinateAttribute + i, 2, GL_FLOAT, GL_FALSE, 0, kCoordinates);
    glEnableVertexAttribArray(kTextureCoordinateAttribute + i);
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  for (int i = 0; i < inputs_; ++i) glDisableVertexAttribArray(kTextureCoordinateAttribute + i);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // The inputs go back to the cache once every user has drawn.
  for (auto& in : input_framebuffers_) in.reset();
  ++frames_;
  std::lock_guard<std::mutex> g(capture_mutex_);
  if (capture_next_) {
    capture_next_ = false;
    // The extra reference keeps this framebuffer out of the cache, so later frames cannot
    // overwrite it before it is read.
    captured_ = output_framebuffer_;
    capture_cv_.notify_all();
  }
}

void Filter::InformTargets(MediaTime time) {
  std::shared_ptr<Framebuffer> out = output_framebuffer_;
  if (!out) return;
  const std::vector<Target> targets = Targets();
  // Every target holds the frame before any of them draws (a target may feed another).
  for (const Target& t : targets) {
    t.first->SetInputSize(out->size(), t.second);
    t.first->SetInputFramebuffer(out, t.second);
  }
  // The local `out` keeps the frame alive through the calls below, while FramebufferForOutput
  // already gives null.
  output_framebuffer_.reset();
  for (const Target& t : targets) t.first->NewFrameReady(time, t.second);
}

void Filter::UseNextFrameForImageCapture() {
  std::lock_guard<std::mutex> g(capture_mutex_);
  capture_next_ = true;
  // Drops an earlier capture nobody read, so the reader gets a frame rendered after this call.
  captured_.reset();
}

std::shared_ptr<PixelBuffer> Filter::NewPixelBufferFromCurrentlyProcessedOutput(uint32_t format) {
  std::shared_ptr<Framebuffer> frame;
  {
    std::unique_lock<std::mutex> lock(capture_mutex_);
    // Frames are rendered on the processing queue, so waiting there for one not yet captured would
    // block it until the deadline.
    WaitUntilHostTime(capture_cv_, lock, HostTimeNs() + kCaptureWaitNs,
                      [&] { return captured_ != nullptr; });
    // Takes the frame out of the slot: each capture can be read once.
    frame.swap(captured_);
  }
  if (!frame) return nullptr;
  std::shared_ptr<PixelBuffer> out;
  ProcessingContext& ctx = ProcessingContext::Shared();
  ctx.RunSync([&] {
    std::vector<uint8_t> rgba;
    if (!ctx.UseProcessingContext() || !frame->ReadRgba(&rgba)) return;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const int w = frame->size().pixel_width(), h = frame->size().pixel_height();
    std::shared_ptr<PixelBuffer> pb;
    if (PixelBuffer::Create(w, h, format, &pb) != 0) return;
    pb->Lock(0);
    if (format == kPixelFormat420v) {
      RgbToNv12(rgba.data(), static_cast<size_t>(w) * 4, w, h, RgbOrder::kRgba, pb->BaseAddress(0),
                pb->BytesPerRow(0), pb->BaseAddress(1), pb->BytesPerRow(1));
    } else {
      for (int j = 0; j < h; ++j) {
        const uint8_t* s = rgba.data() + static_cast<size_t>(j) * w * 4;
        uint8_t* d = pb->BaseAddress(0) + j * pb->BytesPerRow(0);
        for (int i = 0; i < w; ++i) {
          d[4 * i] = s[4 * i + 2];
          d[4 * i + 1] = s[4 * i + 1];
          d[4 * i + 2] = s[4 * i];
          d[4 * i + 3] = s[4 * i + 3];
        }
      }
    }
    pb->Unlock(0);
    // Set only after the conversion, so an early return above leaves null.
    out = std::move(pb);
  });
  // Let go on the queue, where the framebuffer's GL objects can be deleted at once if the cache
  // does not take it back.
  ctx.RunSync([&] { frame.reset(); });
  return out;
}

void FilterGroup::AddFilter(std::shared_ptr<Operation> filter) {
  // Puts the filter within reach of ForceProcessingAtSize; it connects nothing. Links inside the
  // group are made with AddTarget on the filters themselves.
  if (filter) filters_.push_back(std::move(filter));
}

void FilterGroup::SetInitialFilters(std::vector<std::shared_ptr<Operation>> filters) {
  initial_ = std::move(filters);
}

void FilterGroup::SetTerminalFilter(std::shared_ptr<Operation> filter) {
  terminal_ = std::move(filter);
}

void FilterGroup::AddTarget(std::shared_ptr<Input> target, int texture_index) {
  // Targets live in the terminal filter, so set that first: without one the target is dropped, and
  // replacing it later does not move its targets.
  if (terminal_) terminal_->AddTarget(std::move(target), texture_index);
}

void FilterGroup::RemoveTarget(const std::shared_ptr<Input>& target) {
  if (terminal_) terminal_->RemoveTarget(target);
}

void FilterGroup::RemoveAllTargets() {
  if (terminal_) terminal_->RemoveAllTargets();
}

std::vector<Output::Target> FilterGroup::Targets() const {
  return terminal_ ? terminal_->Targets() : std::vector<Target>{};
}

void FilterGroup::ForceProcessingAtSize(Size size) {
  Output::ForceProcessingAtSize(size);
  for (const auto& f : filters_) f->ForceProcessingAtSize(size);
}

void FilterGroup::UseNextFrameForImageCapture() {
  if (terminal_) terminal_->UseNextFrameForImageCapture();
}

std::shared_ptr<PixelBuffer> FilterGroup::NewPixelBufferFromCurrentlyProcessedOutput(
    uint32_t format) {
  return terminal_ ? terminal_->NewPixelBufferFromCurrentlyProcessedOutput(format) : nullptr;
}

void FilterGroup::SetInputSize(Size size, int texture_index) {
  for (const auto& f : initial_) f->SetInputSize(size, texture_index);
}

void FilterGroup::SetInputFramebuffer(std::shared_ptr<Framebuffer> framebuffer, int texture_index) {
  // Passed on as a copy, since several initial filters may share the frame.
  for (const auto& f : initial_) f->SetInputFramebuffer(framebuffer, texture_index);
}

void FilterGroup::NewFrameReady(MediaTime time, int texture_index) {
  for (const auto& f : initial_) f->NewFrameReady(time, texture_index);
}

int FilterGroup::NextAvailableTextureIndex() const { return 0; }

}  // namespace platform::gpu
