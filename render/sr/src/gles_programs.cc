/*
 * Builds the GLSL ES source of the colour stage by joining string pieces. A pixel format selects a
 * `Colour()` text that reads the planes; the shared uniforms go before it and the adjustment, blur
 * and main texts after it. SR_POST, defined on the first line of the fragment text, decides
 * whether the adjusting code is compiled in. A format without a `Colour()` text gives an empty
 * string, which passes through to the caller. Nothing is kept between calls.
 */
#include "gles_programs.h"

namespace {

constexpr const char* kVertex = R"(
attribute vec4 position;
attribute vec2 texCoord;
varying highp vec2 pp;
void main() {
  gl_Position = position;
  pp = texCoord;
}
)";

constexpr const char* kHead = R"(
// Half precision (where a GPU gives mediump 16 bits) moves the neighbour samples of the
// sharpen and blur by a fraction of a texel and costs the contrast and hue steps several
// levels; full precision where the fragment stage has it.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying highp vec2 pp;
uniform int nPostProc;
uniform int bDilate;
uniform float fDilate;
uniform float fBrightness;
uniform float fHue;
uniform float fSaturation;
uniform float fContrast;
uniform float fSharpness;
uniform highp float videoWidth;
uniform highp float videoHeight;
)";

// Limited-range BT.601 with the planes' first and alpha channels as the format says.
constexpr const char* kThreePlane = R"(
uniform sampler2D Ytexture;
uniform sampler2D Utexture;
uniform sampler2D Vtexture;
vec3 Colour(highp vec2 at) {
  float y = 1.1643 * (texture2D(Ytexture, at).r - 0.0625);
  float u = texture2D(Utexture, at).r - 0.5;
  float v = texture2D(Vtexture, at).r - 0.5;
  return vec3(y + 1.5958 * v, y - 0.39173 * u - 0.81290 * v, y + 2.017 * u);
}
)";

// The interleaved plane's first channel and its alpha hold U and V, in the order `U` and `V`
// name (".r"/".a" for NV12, ".a"/".r" for NV21).
std::string TwoPlane(const char* u, const char* v) {
  // The channel names are spliced straight after `uv`, so ".r" for `u` yields "float u = uv.r -
  // 0.5;". They must bring their own dot.
  return std::string(R"(
uniform sampler2D Ytexture;
uniform sampler2D UVtexture;
vec3 Colour(highp vec2 at) {
  float y = 1.1643 * (texture2D(Ytexture, at).r - 0.0625);
  vec4 uv = texture2D(UVtexture, at);
  float u = uv)") +
         u + R"( - 0.5;
  float v = uv)" +
         v + R"( - 0.5;
  return vec3(y + 1.5958 * v, y - 0.39173 * u - 0.81290 * v, y + 2.017 * u);
}
)";
}

// `Colour()` drops the alpha, which is why the RGBA main samples the texture itself and can pass
// the alpha on unchanged.
constexpr const char* kRgba = R"(
uniform sampler2D texture;
vec3 Colour(highp vec2 at) { return texture2D(texture, at).rgb; }
)";

// Sharpen on the converted colour, then hue (in turns) and saturation through HSV, then
// brightness and contrast.
constexpr const char* kAdjust = R"(
#if SR_POST
vec3 ToHsv(vec3 c) {
  vec4 k = vec4(0.0, -1.0 / 3.0, 2.0 / 3.0, -1.0);
  vec4 p = c.g < c.b ? vec4(c.b, c.g, k.w, k.z) : vec4(c.g, c.b, k.x, k.y);
  vec4 q = c.r < p.x ? vec4(p.x, p.y, p.w, c.r) : vec4(c.r, p.y, p.z, p.x);
  float d = q.x - min(q.w, q.y);
  return vec3(abs(q.z + (q.w - q.y) / (6.0 * d + 1.0e-10)), d / (q.x + 1.0e-10), q.x);
}
vec3 FromHsv(vec3 c) {
  vec4 k = vec4(1.0, 2.0 / 3.0, 1.0 / 3.0, 3.0);
  vec3 p = abs(fract(c.xxx + k.xyz) * 6.0 - k.www);
  return c.z * mix(k.xxx, clamp(p - k.xxx, 0.0, 1.0), c.y);
}
vec3 Adjust(vec3 rgb) {
  highp float dx = 1.0 / videoWidth;
  highp float dy = 1.0 / videoHeight;
  float s = fSharpness;
  vec3 c = (1.0 + 4.0 * s) * rgb - s * Colour(pp + vec2(dx, 0.0)) - s * Colour(pp - vec2(dx, 0.0))
           - s * Colour(pp + vec2(0.0, dy)) - s * Colour(pp - vec2(0.0, dy));
  vec3 hsv = ToHsv(c);
  hsv.x += fHue;
  hsv.y *= fSaturation + 1.0;
  c = FromHsv(hsv);
  if (fBrightness > 0.0) {
    c = c + (1.0 - c) * fBrightness;
  } else {
    c = c + c * fBrightness;
  }
  float k = fContrast > 0.0 ? fContrast * 10.0 : fContrast;
  return (c - 0.5) * max(k + 1.0, 0.0) + 0.5;
}
#endif
)";

// The weights of a level add up to about 1, which keeps the brightness: level 1 gives 0.3377 + 4 *
// 0.1217 + 4 * 0.0438 = 0.9997. `fDilate` is rounded to a level, so 2.6 selects level 3. The loops
// run over a fixed -2 to 2 because GLSL ES 1.00 wants constant bounds; `reach` skips the outer
// ring for levels 1 and 2.
constexpr const char* kBlur = R"(
#if SR_POST
// One weight of the symmetric kernel of `level` at offsets (ax, ay) from the centre.
float Weight(int level, int ax, int ay) {
  vec3 row = vec3(0.0);
  if (level == 1) {
    row = ay == 0 ? vec3(0.3377, 0.1217, 0.0) : ay == 1 ? vec3(0.1217, 0.0438, 0.0) : vec3(0.0);
  } else if (level == 2) {
    row = ay == 0 ? vec3(0.2042, 0.1238, 0.0) : ay == 1 ? vec3(0.1238, 0.0751, 0.0) : vec3(0.0);
  } else if (level == 3) {
    row = ay == 0 ? vec3(0.3248, 0.1171, 0.0055)
        : ay == 1 ? vec3(0.1171, 0.0422, 0.0020) : vec3(0.0055, 0.0020, 0.0001);
  } else if (level == 4) {
    row = ay == 0 ? vec3(0.1621, 0.0983, 0.0219)
        : ay == 1 ? vec3(0.0983, 0.0596, 0.0133) : vec3(0.0219, 0.0133, 0.0030);
  }
  return ax == 0 ? row.x : ax == 1 ? row.y : row.z;
}
vec3 Blur() {
  int level = int(fDilate + 0.5);
  int reach = level <= 2 ? 1 : 2;
  highp float dx = 1.0 / videoWidth;
  highp float dy = 1.0 / videoHeight;
  vec3 sum = vec3(0.0);
  for (int y = -2; y <= 2; ++y) {
    for (int x = -2; x <= 2; ++x) {
      int ax = x < 0 ? -x : x;
      int ay = y < 0 ? -y : y;
      if (ax <= reach && ay <= reach) {
        sum += Colour(pp + vec2(float(x) * dx, float(y) * dy)) * Weight(level, ax, ay);
      }
    }
  }
  return sum;
}
#endif
)";

// Blur and adjustments exclude each other here: `bDilate` 1 selects the blur, any other value the
// adjustments. The RGBA main reads the same uniform as the switch for its adjustments.
constexpr const char* kYuvMain = R"(
void main() {
  vec3 rgb = Colour(pp);
#if SR_POST
  if (nPostProc != 1) {
    gl_FragColor = vec4(rgb, 1.0);
  } else if (bDilate == 1) {
    gl_FragColor = vec4(Blur(), 1.0);
  } else {
    gl_FragColor = vec4(Adjust(rgb), 1.0);
  }
#else
  gl_FragColor = vec4(rgb, 1.0);
#endif
}
)";

// With post-processing on and the adjustments off the plain sample is shown, as when off.
constexpr const char* kRgbaMain = R"(
void main() {
  vec4 picture = texture2D(texture, pp);
#if SR_POST
  if (nPostProc == 1 && bDilate == 1) {
    gl_FragColor = vec4(Adjust(picture.rgb), 1.0);
  } else {
    gl_FragColor = picture;
  }
#else
  gl_FragColor = picture;
#endif
}
)";

}  // namespace

const char* PlainVertexProgram() { return kVertex; }

// YV12 and I420 can share one text because the upload puts U in the second texture and V in the
// third for both.
std::string PictureColourProgram(int format) {
  switch (format) {
    case SR_PF_YV12:
    case SR_PF_I420:
      return kThreePlane;
    case SR_PF_NV12:
    case SR_PF_HARD:
      return TwoPlane(".r", ".a");
    case SR_PF_NV21:
      return TwoPlane(".a", ".r");
    case SR_PF_RGBA:
      return kRgba;
    default:
      return std::string();
  }
}

std::string ColourFragmentProgram(int format, bool post_processing) {
  const std::string colour = PictureColourProgram(format);
  if (colour.empty()) return std::string();
  // SR_POST is defined as 0 rather than left out, since the later pieces evaluate it with #if.
  const std::string head =
      std::string(post_processing ? "#define SR_POST 1\n" : "#define SR_POST 0\n") + kHead + colour;
  // GLSL wants a function declared before its call: `Adjust` and `Blur` call `Colour`, and main
  // calls them, so this order is fixed. The RGBA main has no blur branch and goes without that
  // piece.
  return format == SR_PF_RGBA ? head + kAdjust + kRgbaMain : head + kAdjust + kBlur + kYuvMain;
}
