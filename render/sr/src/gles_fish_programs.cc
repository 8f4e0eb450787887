/*
 * Builds GLSL source text for the fisheye views; nothing here calls GL. FisheyeFragmentProgram
 * joins the shared uniforms, a colour function for the pixel format, the circle helpers and one
 * main per effect, in that order because each piece uses names declared by the pieces before it.
 * MeshVertexProgram and MorphVertexProgram supply vertex texts for views drawn on meshes, and both
 * hand the frame point on in the varying pp that the fragment texts read. An effect, format or
 * morph type without a program yields an empty string or a null pointer rather than an error code.
 */
#include "gles_programs.h"

namespace {

// The circle's box in picture units where the picture is 1 wide: the circle is round whatever
// the picture's aspect. Anything that lands outside the picture is black.
constexpr const char* kFishHead = R"(
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying highp vec2 pp;
uniform float fRX1;
uniform float fRX2;
uniform float fRY1;
uniform float fRY2;
float w = 1.0;
float h;
vec2 centre;
float radius;
)";

// Circle() fills the globals h, centre and radius, so each main calls it before using them. Since
// the box encloses a round circle, its proportions give the picture's height in widths: a box of x
// 0.25 to 0.75 and y 0 to 1 gives h = 0.5, centre (0.5, 0.25) and radius 0.25. The box must have a
// height other than zero.
constexpr const char* kFishCircle = R"(
void Circle() {
  h = (fRX2 - fRX1) / (fRY2 - fRY1);
  centre = vec2((fRX1 + fRX2) * 0.5 * w, (fRY1 + fRY2) * 0.5 * h);
  radius = (fRX2 - fRX1) * 0.5 * w;
}
vec4 Sample(vec2 at) {
  if (at.x < 0.0 || at.x > 1.0 || at.y < 0.0 || at.y > 1.0) return vec4(0.0, 0.0, 0.0, 1.0);
  return vec4(Colour(at), 1.0);
}
)";

// With bCut the output is stretched over the part of the box that lies inside the picture: fRX1 =
// 0.1 and fRX2 = 0.9 make pp.x = 0 read column 0.1. The circle test runs in width units, where h
// corrects y, otherwise the black border would be an ellipse on pictures that are not square.
constexpr const char* kOriginal = R"(
uniform int bBlack;
uniform int bCut;
void main() {
  Circle();
  float left = 0.0, right = 1.0, top = 0.0, bottom = 1.0;
  if (bCut == 1) {
    if (fRX1 > 0.0) left = fRX1;
    if (fRX2 < 1.0) right = fRX2;
    if (fRY1 > 0.0) top = fRY1;
    if (fRY2 < 1.0) bottom = fRY2;
  }
  vec2 origin = vec2(pp.x * (right - left) + left, pp.y * (bottom - top) + top);
  vec2 d = vec2(origin.x * w, origin.y * h) - centre;
  if (bBlack == 1 && dot(d, d) > radius * radius) {
    gl_FragColor = vec4(0.0, 0.0, 0.0, 1.0);
  } else {
    gl_FragColor = vec4(Colour(origin), 1.0);
  }
}
)";

// The equidistant lens: the angle from the axis is proportional to the distance from the
// centre, a quarter turn at the rim.
constexpr const char* kPtzHead = R"(
uniform float fHAngleCos;
uniform float fHAngleSin;
uniform float fVAngleCos;
uniform float fVAngleSin;
uniform float fZoom;
vec2 Lens(vec2 o, float z) {
  float n = sqrt(dot(o, o));
  float d = sqrt(dot(o, o) + z * z);
  float k = asin(n / d) / 1.5707963 * 0.5;
  return n > 0.0 ? vec2(k * o.x / n, k * o.y / n) : vec2(0.0);
}
)";

// Ceiling (sign -1 on t) and floor (+1) mounts: tilt, lens, then pan about the centre.
std::string CeilingOrFloor(bool floor) {
  // Lens returns at most 0.5, so 2.0 * radius scales its result to the rim: o = (0.5, 0) with z =
  // 0.5 is 45 degrees off the axis and lands at half the radius. Panning can follow the lens
  // because a turn about the mount's own axis is a plain rotation in the picture. The ceiling text
  // negates y on the way in and again on the way out.
  return std::string(kPtzHead) + "void main() {\n  Circle();\n" +
         (floor ? "  vec2 o = vec2(pp.x - 0.5, pp.y - 0.5);\n"
                : "  vec2 o = vec2(pp.x - 0.5, 0.5 - pp.y);\n") +
         R"(  float z1 = fZoom;
  vec2 o2 = vec2(o.x, o.y * fVAngleCos + z1 * fVAngleSin);
  float z2 = z1 * fVAngleCos - o.y * fVAngleSin;
  o2 = Lens(o2, z2);
  vec2 result;
  result.x = ((o2.x * fHAngleCos - o2.y * fHAngleSin) * 2.0 * radius + centre.x) / w;
)" +
         (floor ? "  result.y = ((o2.x * fHAngleSin + o2.y * fHAngleCos) * 2.0 * radius + "
                  "centre.y) / h;\n"
                : "  result.y = (-(o2.x * fHAngleSin + o2.y * fHAngleCos) * 2.0 * radius + "
                  "centre.y) / "
                  "h;\n") +
         "  gl_FragColor = Sample(result);\n}\n";
}

// A wall mount pans across the lens axis, so both the tilt and the pan turn the ray before Lens
// projects it. A larger fZoom puts the view plane further away and narrows the view. The text uses
// the angle uniforms and Lens, so kPtzHead has to come before it.
constexpr const char* kWall = R"(
void main() {
  Circle();
  vec2 o = vec2(pp.x - 0.5, pp.y - 0.5);
  float z1 = fZoom;
  vec2 o2 = vec2(o.x, o.y * fVAngleCos + z1 * fVAngleSin);
  float z2 = z1 * fVAngleCos - o.y * fVAngleSin;
  vec2 o3 = vec2(o2.x * fHAngleCos + z2 * fHAngleSin, o2.y);
  float z3 = z2 * fHAngleCos - o2.x * fHAngleSin;
  vec2 k = Lens(o3, z3);
  gl_FragColor = Sample(vec2((k.x * 2.0 * radius + centre.x) / w, (k.y * 2.0 * radius + centre.y) / h));
}
)";

// Panoramas of ceiling and floor mounts: columns walk round the circle from the rim (less
// what overhangs the picture) in to 0.2 of the radius.
std::string Panorama(int effect) {
  // Each case writes only the step from the output point pp to q; the text after it is shared. q.x
  // runs once round the circle and q.y runs from the outer ring inwards.
  std::string q;
  switch (effect) {
    case 5:
      q = "  vec2 q = pp;\n";
      break;
    case 6:
      // Two rows of half a turn each: the upper one shows q.x from 0.5 to 1, the lower one 0 to
      // 0.5. For example pp = (0.5, 0.25) becomes q = (0.75, 0.5).
      q = "  vec2 q = pp.y <= 0.5 ? vec2(pp.x / 2.0 + 0.5, pp.y * 2.0)"
          " : vec2(pp.x / 2.0, (pp.y - 0.5) * 2.0);\n";
      break;
    case 7:
      // Turned by half a turn against case 5, so the inner ring is at pp.y = 0.
      q = "  vec2 q = vec2(1.0 - pp.x, 1.0 - pp.y);\n";
      break;
    default:
      // Split into two rows first, then turned as a whole: pp = (0.5, 0.25) gives r = (0.25, 0.5)
      // and q = (0.75, 0.5), while pp = (0, 0) gives q = (1, 1).
      q = "  vec2 r = pp.y <= 0.5 ? vec2(pp.x / 2.0, pp.y * 2.0)"
          " : vec2(pp.x / 2.0 + 0.5, (pp.y - 0.5) * 2.0);\n"
          "  vec2 q = vec2(1.0 - r.x, 1.0 - r.y);\n";
      break;
  }
  // The largest overhang of the four sides is cut from the whole ring, so that no column runs off
  // the picture. A radius of 0.5 with 0.1 overhanging gives topCut = 0.2, and d then runs from 0.8
  // to 0.2 of the radius. fAngle shifts the column at which the turn starts.
  return R"(
uniform float fAngle;
void main() {
  Circle();
  float over = 0.0;
  if (fRX1 < 0.0) over = max(over, -fRX1 * w);
  if (fRX2 > 1.0) over = max(over, (fRX2 - 1.0) * w);
  if (fRY1 < 0.0) over = max(over, -fRY1 * h);
  if (fRY2 > 1.0) over = max(over, (fRY2 - 1.0) * h);
  float topCut = over / radius;
  float bottomCut = 0.8;
)" + q + R"(  float t = (bottomCut - topCut) * q.y + topCut;
  float theta = 6.2831853 * q.x + fAngle;
  float d = radius * (1.0 - t);
  gl_FragColor = Sample(vec2((centre.x - d * sin(theta)) / w, (centre.y + d * cos(theta)) / h));
}
)";
}

// A wall mount's panorama: every row of the circle stretched to the full width.
constexpr const char* kWallPanorama = R"(
void main() {
  Circle();
  float left = 0.0, right = 1.0, top = 0.1, bottom = 0.9;
  float span = 2.0 * radius;
  if (fRX1 < 0.0) left = -fRX1 * w / span;
  if (fRX2 > 1.0) right = 1.0 - (fRX2 - 1.0) * w / span;
  if (fRY1 < 0.0) top = max(-fRY1 * h / span, 0.1);
  if (fRY2 > 1.0 && (fRY2 - 1.0) * h / span > 0.1) bottom = 1.0 - (fRY2 - 1.0) * h / span;
  vec2 origin = vec2(pp.x * (right - left) + left, pp.y * (bottom - top) + top);
  float x = origin.x * span + centre.x - radius;
  float y = origin.y * span + centre.y - radius;
  float chord = sqrt(max(radius * radius - (y - centre.y) * (y - centre.y), 0.0));
  gl_FragColor = Sample(vec2(((x - centre.x) * chord / radius + centre.x) / w, y / h));
}
)";

}  // namespace

// Returns an empty string when the format has no colour function or the effect has no flat fisheye
// program; callers have to test for it before compiling.
std::string FisheyeFragmentProgram(tagSRDisplayEffect effect, int format) {
  const std::string colour = PictureColourProgram(format);
  if (colour.empty()) return std::string();
  const std::string head = kFishHead + colour + kFishCircle;
  switch (effect) {
    case 1:
      return head + kOriginal;
    case 2:
    // Both effects get the same ceiling text, so a change to it shows in both.
    case 24:
      return head + CeilingOrFloor(false);
    case 3:
      return head + CeilingOrFloor(true);
    case 4:
      return head + kPtzHead + kWall;
    case 5:
    case 6:
    case 7:
    case 8:
      return head + Panorama(effect);
    case 9:
      // Rows are sampled along the circle's chord at their height: 0.6 of the radius from the
      // centre the chord is 0.8 of the radius. The rows stop at 0.1 and 0.9 of the span, where the
      // chord is still 0.6 of the radius, since it shrinks to nothing at the poles.
      return head + kWallPanorama;
    default:
      return std::string();
  }
}

namespace {

// The matrix alone places the mesh and the texture coordinates pass through unchanged, so a yaw
// has to come from the matrix here.
constexpr const char* kVertex3D = R"(
attribute vec4 position;
attribute vec2 texCoord;
uniform mat4 matMatrix;
varying highp vec2 pp;
void main() {
  gl_Position = matMatrix * position;
  pp = texCoord;
}
)";

// The cylinder unrolls towards the plane x = L, z = P.z + P.y by `rate`, and the picture turns
// about the circle's centre by the yaw.
constexpr const char* kCylinderSplit = R"(
attribute vec4 position;
attribute vec2 texCoord;
uniform mat4 matMatrix;
uniform vec4 vecCylinderParam;
uniform float fTextureOffset;
uniform float fRX1;
uniform float fRX2;
uniform float fRY1;
uniform float fRY2;
varying highp vec2 pp;
void main() {
  vec4 P = vecCylinderParam;
  float dx = position.x - P.x;
  float dz = position.z - (P.z + P.y);
  float theta = atan(abs(dx / dz));
  float L = (3.1415926 - 2.0 * theta) * 1.0;
  if (dx <= 0.0) L = -L;
  float rate = (3.1415926 / 2.0 + P.w) / 3.1415926 * 2.0;
  vec4 moved = position;
  moved.x = position.x + rate * (L - position.x);
  moved.z = position.z + rate * (P.z + P.y - position.z);
  gl_Position = matMatrix * moved;
  float w = 1.0;
  float h = (fRX2 - fRX1) / (fRY2 - fRY1);
  float cx = (fRX1 + fRX2) * 0.5 * w;
  float cy = (fRY1 + fRY2) * 0.5 * h;
  float s = texCoord.x * w - cx;
  float t = cy - texCoord.y * h;
  float a = fTextureOffset;
  pp = vec2((s * cos(a) - t * sin(a) + cx) / w, (cy - (s * sin(a) + t * cos(a))) / h);
}
)";

// The arc sphere, and once a morph has been asked for, its blend towards a flat layout.
constexpr const char* kArcSphere = R"(
attribute vec4 position;
attribute vec4 position2;
attribute vec2 texCoord;
uniform mat4 matMatrix;
uniform int curFrame;
uniform int totalFrame;
uniform int animationType;
varying highp vec2 pp;
void main() {
  vec4 p = matMatrix * position;
  if (animationType == 1) p = p + (float(curFrame) / float(totalFrame)) * (position2 - p);
  gl_Position = p;
  pp = texCoord;
}
)";

}  // namespace

// The result points to constant text that callers must not free; null means the effect has no mesh
// vertex program.
const char* MeshVertexProgram(tagSRDisplayEffect effect) {
  switch (effect) {
    case 10:
    case 13:
    case 14:
    case 17:
    case 22:
    case 23:  // the Metal back end's sphere in panorama mode
      return kVertex3D;
    case 15:
    case 16:
      // vecCylinderParam.w drives the unrolling: minus half pi gives rate 0, the closed cylinder,
      // and 0 gives rate 1, the flat sheet. L changes sign where dx does, so the sheet splits
      // along that line and its two edges move to about minus pi and plus pi.
      return kCylinderSplit;
    case 18:
    case 19:
      // position2 is blended after the matrix has been applied to position, so the flat layout has
      // to be in clip space already. Frame 0 shows the sphere and curFrame equal to totalFrame the
      // flat layout; totalFrame must not be 0 while animationType is 1.
      return kArcSphere;
    default:
      return nullptr;
  }
}

namespace {

// Shared by the six morph programs: blends (x, y, z, and the fourth component of `a`, or all
// four), the phase boundaries and the texture turned by the yaw about the circle's centre.
constexpr const char* kMorphHead = R"(
attribute vec4 position;
attribute vec4 position2;
attribute vec4 position3;
attribute vec4 position4;
attribute vec2 texCoord;
attribute float velocity;
attribute vec2 setime;
uniform mat4 matMatrix;
uniform int curFrame;
uniform int totalFrame;
uniform float fAngle;
uniform float fRX1;
uniform float fRX2;
uniform float fRY1;
uniform float fRY2;
varying highp vec2 pp;
vec4 Blend(vec4 a, vec4 b, float w) { return vec4(b.xyz + w * (a.xyz - b.xyz), a.w); }
vec4 Blend4(vec4 a, vec4 b, float w) { return b + w * (a - b); }
float Weight(float w) { return max(w, 0.0); }
void Turn() {
  float w = 1.0;
  float h = (fRX2 - fRX1) / (fRY2 - fRY1);
  float cx = (fRX1 + fRX2) * 0.5 * w;
  float cy = (fRY1 + fRY2) * 0.5 * h;
  float s = texCoord.x * w - cx;
  float t = cy - texCoord.y * h;
  float a = fAngle;
  pp = vec2((s * cos(a) - t * sin(a) + cx) / w, (cy - (s * sin(a) + t * cos(a))) / h);
}
)";

// The boundaries are whole steps: 10 x 0.7 is step 7, which single precision puts just below.
std::string Phases(const char* f1, const char* f2) {
  // Opens main and leaves it open, so the text appended by the caller has to close the brace. It
  // declares step, total, i1 and i2 for that text; a total of 10 with 0.4 and 0.7 gives i1 = 4 and
  // i2 = 7.
  return std::string(
             "void main() {\n  Turn();\n  float step = float(curFrame);\n"
             "  float total = float(totalFrame);\n"
             "  float i1 = floor(total * ") +
         f1 + " + 0.001);\n  float i2 = floor(total * " + f2 + " + 0.001);\n";
}

}  // namespace

// Most types move to a middle shape until i1, hold until i2 and then move on until total. The
// weight belongs to the first shape of a blend, 1 at its start and 0 at its end. A velocity above
// 1 brings a vertex home early, and Weight then holds it there.
std::string MorphVertexProgram(int type) {
  std::string body;
  switch (type) {
    case 3:
      // Only position goes through the matrix; position2 and position3 are used as clip
      // coordinates, which is why all four components are blended.
      body = Phases("0.4", "0.7") + R"(  if (step <= i1) {
    gl_Position = Blend4(matMatrix * position, position2, Weight(1.0 - step * velocity / i1));
  } else if (step <= i2) {
    gl_Position = position2;
  } else {
    float w = Weight(1.0 - (step - i2) * velocity / (total - i2));
    gl_Position = Blend4(position2, position3, w);
  }
}
)";
      break;
    case 4:
      // The reverse arrangement: position is in clip space, and the shapes after it are multiplied
      // by the matrix.
      body = Phases("0.4", "0.7") + R"(  if (step <= i1) {
    gl_Position = Blend4(position, matMatrix * position2, Weight(1.0 - step * velocity / i1));
  } else if (step <= i2) {
    gl_Position = matMatrix * position2;
  } else {
    gl_Position = matMatrix * Blend(position2, position3, Weight(1.0 - (step - i2) / (total - i2)));
  }
}
)";
      break;
    case 5:
      // Step 0 shows position, but later steps of the first phase leave from position3. The cubed
      // ratio starts slowly: halfway through the phase an eighth of the way is done.
      body = Phases("0.4", "0.7") + R"(  if (step <= i1) {
    vec4 start = curFrame == 0 ? position : position3;
    float r = step / i1;
    gl_Position = matMatrix * Blend(start, position2, Weight(1.0 - r * r * r));
  } else if (step <= i2) {
    gl_Position = matMatrix * position2;
  } else {
    gl_Position = matMatrix * Blend(position2, position3, Weight(1.0 - (step - i2) / (total - i2)));
  }
}
)";
      break;
    case 6:
      // The first phase ends at position2 while the hold and the last phase start from position3,
      // so a difference between the two shows as a jump. The sixth power keeps the vertices nearly
      // still at first: halfway in time covers 1/64 of the way.
      body = Phases("0.5", "0.7") + R"(  if (step <= i1) {
    gl_Position = matMatrix * Blend(position, position2, Weight(1.0 - pow(step * velocity / i1, 6.0)));
  } else if (step <= i2) {
    gl_Position = matMatrix * position3;
  } else {
    float w = Weight(1.0 - pow((step - i2) / (total - i2), 6.0));
    gl_Position = matMatrix * Blend(position3, position4, w);
  }
}
)";
      break;
    // Each vertex has its own time span in setime, as fractions of the total, so this text opens
    // main itself instead of using Phases. With 20 frames and a span of 0.25 to 0.75 the vertex
    // moves from step 5 to step 15 and is halfway at step 10.
    case 7:
      // A vertex whose start and end fall on one step jumps there.
      body = R"(void main() {
  Turn();
  float step = float(curFrame);
  float total = float(totalFrame);
  float start = floor(total * setime.x + 0.001);
  float end = floor(total * setime.y + 0.001);
  float w = step < start ? 1.0 : step > end ? 0.0
          : end > start ? 1.0 - (step - start) / (end - start) : 0.0;
  gl_Position = matMatrix * Blend(position, position2, w);
}
)";
      break;
    case 8:
      // The velocity acts in the first phase only; the last phase moves all vertices evenly.
      body = Phases("0.5", "0.7") + R"(  if (step <= i1) {
    gl_Position = matMatrix * Blend(position, position2, Weight(1.0 - step * velocity / i1));
  } else if (step <= i2) {
    gl_Position = matMatrix * position2;
  } else {
    gl_Position = matMatrix * Blend(position2, position3, Weight(1.0 - (step - i2) / (total - i2)));
  }
}
)";
      break;
    default:
      return std::string();
  }
  return kMorphHead + body;
}
