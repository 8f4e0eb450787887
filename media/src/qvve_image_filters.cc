/*
 * Defines the GPU filters for the picture: colour changes through a lookup table, a red boost, and
 * a smoothing group that blurs flat areas and keeps edges. The table filters load their image once
 * when built and bind it again for drawing. The smoothing group feeds the picture, a blurred copy
 * and a softened edge map into one final blend. Tables and the numbered filters' shaders are found
 * through QVVEImageResourcePath; a filter whose file is missing is still built, so its user has to
 * test it before linking it in.
 */
#include "media/qvve_image_filters.h"

#include <GLES3/gl3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "media/qv_video_talk_log.h"
#include "platform/gpu_framebuffer.h"
#include "platform/texture_loader.h"

namespace {

using platform::gpu::ProcessingContext;
using platform::gpu::Size;

// st is read after stat has succeeded, and a folder of the same name does not count.
bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opening a missing file or an empty path sets the stream's fail state, so the result is then an
// empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

// The table is a 64 x 64 image of 4 x 4 tiles, one tile per blue level, with red across and green
// down each tile. Blue 0.5 gives b = 7.5: level 7 lies in column 3 of row 1, level 8 in column 0
// of row 2, and the two colours mix half and half. The span runs from the centre of a tile's first
// texel to the centre of its last, so linear sampling does not bleed into the next tile. An alpha
// of 0 keeps the picture's own colour.
constexpr const char* kWhiteningFragment = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform sampler2D lookupImageTexture;
uniform lowp float alpha;
void main() {
  highp vec4 c = texture2D(inputImageTexture, textureCoordinate);
  highp float b = c.b * 15.0;
  highp float row1 = floor(floor(b) / 4.0);
  highp float col1 = floor(b) - 4.0 * row1;
  highp float row2 = floor(ceil(b) / 4.0);
  highp float col2 = ceil(b) - 4.0 * row2;
  highp vec2 span = (0.25 - 1.0 / 64.0) * c.rg;
  highp vec2 p1 = vec2(col1, row1) * 0.25 + 0.5 / 64.0 + span;
  highp vec2 p2 = vec2(col2, row2) * 0.25 + 0.5 / 64.0 + span;
  highp vec4 n = mix(texture2D(lookupImageTexture, p1), texture2D(lookupImageTexture, p2),
                     fract(b));
  gl_FragColor = vec4(mix(c.rgb, n.rgb, alpha), 1.0);
}
)";

// At a power of 0.5 red rises by 0.025, about 6 of 255 steps, and is capped at 1.
constexpr const char* kRuddyFragment = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform highp float power;
void main() {
  highp vec4 c = texture2D(inputImageTexture, textureCoordinate);
  gl_FragColor = vec4(min(c.r + power * 0.05, 1.0), c.g, c.b, 1.0);
}
)";

// Squaring the difference drops its sign, so lighter and darker details count alike. A difference
// of 0.1 gives 48 * 0.01 = 0.48, and from about 0.144 on the result is 1.
constexpr const char* kHighPassFragment = R"(
varying highp vec2 textureCoordinate;
varying highp vec2 textureCoordinate2;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
void main() {
  highp vec3 s = texture2D(inputImageTexture, textureCoordinate).rgb;
  highp vec3 b = texture2D(inputImageTexture2, textureCoordinate2).rgb;
  highp vec3 d = s - b;
  gl_FragColor = vec4(clamp(2.0 * d * d * 24.0, 0.0, 1.0), 1.0);
}
)";

// k is the share of the blurred picture. It falls as the edge value m grows: at full intensity and
// in bright areas, m = 0 gives 1 and m = 0.2 gives 0.5. v fades the effect out in dark places,
// from full at a blue of 0.4 to none at 0.2. The inputs must arrive as picture, blurred picture
// and edge map, in that order.
constexpr const char* kCombinationFragment = R"(
varying highp vec2 textureCoordinate;
varying highp vec2 textureCoordinate2;
varying highp vec2 textureCoordinate3;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform sampler2D inputImageTexture3;
uniform highp float intensity;
void main() {
  highp vec4 s = texture2D(inputImageTexture, textureCoordinate);
  highp vec4 b = texture2D(inputImageTexture2, textureCoordinate2);
  highp vec4 p = texture2D(inputImageTexture3, textureCoordinate3);
  highp float v = clamp((min(s.b, b.b) - 0.2) * 5.0, 0.0, 1.0);
  highp float m = max(p.r, max(p.g, p.b));
  highp float k = (1.0 - m / (m + 0.2)) * v * intensity;
  gl_FragColor = vec4(mix(s.rgb, b.rgb, k), 1.0);
}
)";

}  // namespace

// Returns the first regular file found, with the installed folder ahead of the source folder, or
// an empty path when there is none. An environment variable that is set but empty counts as unset.
std::string QVVEImageResourcePath(const std::string& name, const std::string& type) {
  const std::string file = name + "." + type;
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("QVRTC_MEDIA_RESOURCES"); env != nullptr && *env != '\0') {
    dirs.emplace_back(env);  // a deployment's own folder stands alone
  } else {
    dirs.emplace_back(QV_MEDIA_INSTALLED_RESOURCES);
    dirs.emplace_back(QV_MEDIA_SOURCE_RESOURCES);
  }
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + file;
    if (IsFile(path)) return path;
  }
  return {};
}

// Draws the image into a texture and passes it to the linked filters. It returns true after
// delivery alone; each early return leaves delivered false, and processImage then gives no
// picture. Capturing by reference works because RunSync finishes before the locals go away.
bool QVVEImageCIImageSource::inputCIImage(const platform::Image& image, platform::MediaTime time) {
  ProcessingContext& ctx = ProcessingContext::Shared();
  bool delivered = false;
  ctx.RunSync([&] {
    if (!ctx.UseProcessingContext()) return;
    // Fractions of a pixel are cut off, so 719.6 becomes 719, and an extent under one pixel yields
    // no frame. The whole extent is still drawn into that size.
    const platform::Rect extent = image.extent();
    const Size size{static_cast<double>(static_cast<int>(extent.width)),
                    static_cast<double>(static_cast<int>(extent.height))};
    if (size.empty()) return;
    // A texture of the image's size from the framework's cache (the same texture, framebuffer
    // object and parameters as a new one, without an allocation per frame).
    std::shared_ptr<platform::gpu::Framebuffer> fb = ctx.framebuffer_cache().Fetch(size);
    if (!fb || !fb->Activate()) return;
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      fprintf(stderr, "Failed to make complete framebuffer object %x\n", status);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      return;
    }
    const bool drawn =
        ctx.image_context().DrawImage(image, platform::Rect{0, 0, size.width, size.height}, extent);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!drawn) return;
    DeliverFramebuffer(std::move(fb), time);
    // Drops the source's own hold on the framebuffer once it has been handed on, so that it does
    // not keep the buffer from being reused.
    output_framebuffer_.reset();
    delivered = true;
  });
  return delivered;
}

QVVELookupImageFilter::QVVELookupImageFilter(const std::string& fragment,
                                             const std::string& image_path, const char* sampler,
                                             int unit)
    : platform::gpu::Filter(fragment), sampler_(sampler), unit_(unit) {
  // The texture has to be created with the processing context current. If the path is empty or
  // loading fails, lookup_texture_ is not set here.
  ProcessingContext& ctx = ProcessingContext::Shared();
  ctx.RunSync([&] {
    if (!ctx.UseProcessingContext() || image_path.empty()) return;
    platform::TextureInfo info;
    std::string error;
    if (platform::LoadTextureFromFile(image_path, platform::TextureLoadOptions{false}, &info,
                                      &error)) {
      lookup_texture_ = info.name;
    }
  });
}

// A texture name belongs to its GL context, so it is deleted there, and RunSync makes that happen
// before the object is gone.
QVVELookupImageFilter::~QVVELookupImageFilter() {
  const GLuint texture = lookup_texture_;
  if (texture == 0) return;
  ProcessingContext& ctx = ProcessingContext::Shared();
  ctx.RunSync([&] {
    if (ctx.UseProcessingContext()) glDeleteTextures(1, &texture);
  });
}

// Texture units are shared by all drawing in the context, so the table is bound again here rather
// than once at load time. A negative location means that the shader has no such sampler, and the
// uniform is then left alone.
void QVVELookupImageFilter::OnInputBound() {
  glActiveTexture(GL_TEXTURE0 + unit_);
  glBindTexture(GL_TEXTURE_2D, lookup_texture_);
  const GLint at = program()->Uniform(sampler_);
  if (at >= 0) glUniform1i(at, unit_);
}

QVVEImageWhiteningFilter::QVVEImageWhiteningFilter()
    : QVVELookupImageFilter(kWhiteningFragment,
                            QVVEImageResourcePath("qvrtc_media_session_skin_lookup", "png"),
                            "lookupImageTexture", 4) {
  // Goes through the setter so that the field and the shader's alpha start with the same value.
  setWhiteness(0.5);
}

void QVVEImageWhiteningFilter::setWhiteness(double v) {
  whiteness_ = v;
  SetFloat("alpha", static_cast<float>(v));
}

QVVEImageRuddyFilter::QVVEImageRuddyFilter() : platform::gpu::Filter(kRuddyFragment) {
  setRuddyness(0.5);
}

void QVVEImageRuddyFilter::setRuddyness(double v) {
  ruddyness_ = v;
  SetFloat("power", static_cast<float>(v));
}

QVVEImageGaussPassBlurFilter::QVVEImageGaussPassBlurFilter(const std::string& vertex,
                                                           const std::string& fragment)
    : platform::gpu::Filter(vertex, fragment, 1) {
  SetFloat("texelWidthOffset", 0);
  SetFloat("texelHeightOffset", 0);
}

// Turns an offset in texels into texture coordinates: 1 texel at a width of 360 is 1/360. A pass
// blurs in one direction, so one offset should be set; with both, the height wins because it is
// written last. With neither, the constructor's zeros stay, all taps read the same point and
// nothing is blurred.
void QVVEImageGaussPassBlurFilter::SetupFilterForSize(Size size) {
  const double w = width_offset_, h = height_offset_;
  if (w > 0) {
    SetFloat("texelWidthOffset", static_cast<float>(w / size.width));
    SetFloat("texelHeightOffset", 0);
  }
  if (h > 0) {
    SetFloat("texelWidthOffset", 0);
    SetFloat("texelHeightOffset", static_cast<float>(h / size.height));
  }
}

// N must be the index of the middle tap, (TAPS - 1) / 2, or the picture shifts. With 11 and 5 the
// taps run from -5 to +5 steps around the pixel.
#define QV_BLUR_VERTEX(TAPS, N)                                        \
  "attribute vec4 position;\n"                                         \
  "attribute vec4 inputTextureCoordinate;\n"                           \
  "uniform highp float texelWidthOffset;\n"                            \
  "uniform highp float texelHeightOffset;\n"                           \
  "varying highp vec2 blurCoordinates[" #TAPS                          \
  "];\n"                                                               \
  "void main() {\n"                                                    \
  "  gl_Position = position;\n"                                        \
  "  highp vec2 step = vec2(texelWidthOffset, texelHeightOffset);\n"   \
  "  for (int i = 0; i < " #TAPS                                       \
  "; ++i) {\n"                                                         \
  "    blurCoordinates[i] = inputTextureCoordinate.xy + float(i - " #N \
  ") * step;\n"                                                        \
  "  }\n"                                                              \
  "}\n"

// The plain average of the taps, with the centre's alpha.
#define QV_BLUR_FRAGMENT(TAPS, N)                                          \
  "uniform sampler2D inputImageTexture;\n"                                 \
  "varying highp vec2 blurCoordinates[" #TAPS                              \
  "];\n"                                                                   \
  "void main() {\n"                                                        \
  "  highp vec4 centre = texture2D(inputImageTexture, blurCoordinates[" #N \
  "]);\n"                                                                  \
  "  highp vec3 sum = vec3(0.0);\n"                                        \
  "  for (int i = 0; i < " #TAPS                                           \
  "; ++i) {\n"                                                             \
  "    sum += texture2D(inputImageTexture, blurCoordinates[i]).rgb;\n"     \
  "  }\n"                                                                  \
  "  gl_FragColor = vec4(sum / " #TAPS                                     \
  ".0, centre.a);\n"                                                       \
  "}\n"

// The vertex and fragment texts are used as a pair: both declare the blurCoordinates array, and
// its size must agree for the program to link.
const char* const QVVEImageGaussianBlurFilter::kVertex5 = QV_BLUR_VERTEX(11, 5);
const char* const QVVEImageGaussianBlurFilter::kFragment5 = QV_BLUR_FRAGMENT(11, 5);
const char* const QVVEImageGaussianBlurFilter::kVertex2 = QV_BLUR_VERTEX(5, 2);
const char* const QVVEImageGaussianBlurFilter::kFragment2 = QV_BLUR_FRAGMENT(5, 2);

// Blurs across first and then down. Two passes of 11 taps average an 11 x 11 square with 22 reads
// per pixel instead of 121.
QVVEImageGaussianBlurFilter::QVVEImageGaussianBlurFilter(const std::string& vertex,
                                                         const std::string& fragment) {
  auto first = std::make_shared<QVVEImageGaussPassBlurFilter>(vertex, fragment);
  first->setTexelWidthOffset(1.0);
  auto second = std::make_shared<QVVEImageGaussPassBlurFilter>(vertex, fragment);
  second->setTexelHeightOffset(1.0);
  AddFilter(first);
  AddFilter(second);
  first->AddTarget(second);
  SetInitialFilters({first});
  SetTerminalFilter(second);
}

QVVEImageHighPassFilter::QVVEImageHighPassFilter()
    : platform::gpu::TwoInputFilter(kHighPassFragment) {}

QVVEImageCombinationFilter::QVVEImageCombinationFilter()
    : platform::gpu::ThreeInputFilter(kCombinationFragment) {
  setIntensity(0.5);
}

void QVVEImageCombinationFilter::setIntensity(double v) {
  intensity_ = v;
  SetFloat("intensity", static_cast<float>(v));
}

// The picture goes to blur_a_, high_pass_ and combination_. high_pass_ compares it with the
// blurred copy in input 1, blur_b_ softens the edges found, and combination_ takes the blurred
// copy in input 1 and the soft edge map in input 2. These numbers must match the texture order in
// the shaders; swapping 1 and 2 at the end would blend the edge map into the picture.
QVVEImageSmoothnessFilter::QVVEImageSmoothnessFilter()
    : blur_a_(std::make_shared<QVVEImageGaussianBlurFilter>(
          QVVEImageGaussianBlurFilter::kVertex5, QVVEImageGaussianBlurFilter::kFragment5)),
      blur_b_(std::make_shared<QVVEImageGaussianBlurFilter>(
          QVVEImageGaussianBlurFilter::kVertex2, QVVEImageGaussianBlurFilter::kFragment2)),
      high_pass_(std::make_shared<QVVEImageHighPassFilter>()),
      combination_(std::make_shared<QVVEImageCombinationFilter>()) {
  AddFilter(blur_a_);
  AddFilter(high_pass_);
  AddFilter(blur_b_);
  AddFilter(combination_);
  blur_a_->AddTarget(high_pass_, 1);
  blur_a_->AddTarget(combination_, 1);
  high_pass_->AddTarget(blur_b_, 0);
  blur_b_->AddTarget(combination_, 2);
  SetInitialFilters({blur_a_, high_pass_, combination_});
  SetTerminalFilter(combination_);
}

// The blurs and the edge search run at half size, so a 720 x 1280 picture costs 360 x 640 there, a
// quarter of the pixels, and a blur of 5 texels reaches 10 picture pixels. combination_ is not
// forced, so the final blend keeps its detail. The sizes are set before the base class passes the
// input size on.
void QVVEImageSmoothnessFilter::SetInputSize(Size size, int texture_index) {
  const Size half{size.width / 2, size.height / 2};
  blur_a_->ForceProcessingAtSize(half);
  high_pass_->ForceProcessingAtSize(half);
  blur_b_->ForceProcessingAtSize(half);
  FilterGroup::SetInputSize(size, texture_index);
}

namespace {

std::string TwoDigits(int number) {
  char text[16];
  snprintf(text, sizeof text, "%02d", number);
  return text;
}

}  // namespace

// Number 7 gives qvrtc_media_session_filter07, and its table below is 6000007_image_1.
std::string QVVEImageBasicFilter::programResourceName(int number) {
  return "qvrtc_media_session_filter" + TwoDigits(number);
}

std::string QVVEImageBasicFilter::imageResourceName(int number) {
  return "60000" + TwoDigits(number) + "_image_1";
}

// The name must match exactly, so QVVEImageBasicFilter_7 without the zero gives null, as does 13.
// A filter beyond 12 needs this limit raised as well as its own shader and table files.
std::shared_ptr<QVVEImageBasicFilter> QVVEImageBasicFilter::filterWithClassName(
    const std::string& name) {
  for (int n = 1; n <= 12; ++n) {
    if (name == "QVVEImageBasicFilter_" + TwoDigits(n)) {
      return std::make_shared<QVVEImageBasicFilter>(n);
    }
  }
  return nullptr;
}

// The shader comes from a file that must declare inputImageTexture_1 for the table and alpha for
// the intensity, since those are the names set here. If either file is missing the object still
// exists; reorderFilters tests ok() and lookupLoaded() before using it.
QVVEImageBasicFilter::QVVEImageBasicFilter(int number)
    : QVVELookupImageFilter(ReadText(QVVEImageResourcePath(programResourceName(number), "fsh")),
                            QVVEImageResourcePath(imageResourceName(number), "png"),
                            "inputImageTexture_1", 3),
      number_(number) {
  setIntensity(0.5);
}

// processImage calls this for each frame, so it replaces the 0.5 from the constructor before the
// first picture is drawn.
void QVVEImageBasicFilter::setIntensity(double v) {
  intensity_ = v;
  SetFloat("alpha", static_cast<float>(v));
}
