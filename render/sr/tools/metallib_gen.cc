// Writes the Metal back end's shader library: each named function is the OpenGL ES program that
// computes the same picture, carried to GLSL ES 3.00 with its inputs read from the binding
// indices the Metal sub-renderer sets, so the two back ends draw alike.
#include <stdio.h>
#include <string.h>

#include <string>

#include "gles_programs.h"
#include "mtl_bindings.h"
#include "sr_api.h"

namespace {

using namespace mtl_bindings;

// The uniform array that bytes index `index` fills, and the binding line that names it. The
// vertex stage's arrays have their own names: its indices overlap the fragment stage's.
std::string Array(int index, bool vertex = false) {
  return (vertex ? "qv_vbytes" : "qv_bytes") + std::to_string(index);
}
std::string BytesLine(int index, bool integer, bool vertex = false) {
  return "@bytes " + std::to_string(index) + " " + Array(index, vertex) + (integer ? " int" : "") +
         "\n";
}

bool g_missing = false;  // a required declaration was not found: the library is not written

// An input or a swap the generator expects but cannot find would leave a program that still
// compiles and draws a wrong picture: the library is then not written.
void Require(const std::string& s, const std::string& text, const std::string& what) {
  if (s.find(text) != std::string::npos) return;
  const std::string shown = text.substr(0, text.find_last_not_of('\n') + 1);
  fprintf(stderr, "metallib_gen: no \"%s\" in the program for %s\n", shown.c_str(), what.c_str());
  g_missing = true;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A uniform of the OpenGL ES text becomes a bytes index: `uniform float fX;` turns into an
// array the encoder's bytes fill and a name for its first value (turned to a float when
// `to_float`).
std::string Bytes(std::string s, const std::string& declaration, const std::string& name, int index,
                  bool integer, bool to_float = false, bool vertex = false) {
  Require(s, declaration + "\n", name);  // left as a plain uniform, it would read 0
  const std::string array = Array(index, vertex);
  const std::string value = to_float ? "float(" + array + "[0].x)" : array + "[0].x";
  const std::string replacement = std::string("uniform ") + (integer ? "ivec4 " : "vec4 ") + array +
                                  "[1];\n#define " + name + " " + value + "\n";
  return Replace(std::move(s), declaration + "\n", replacement);
}

// The interleaved chroma plane is two-channel here (RG8), not luminance and alpha.
std::string TwoChannelChroma(std::string s, int format) {
  if (format == SR_PF_NV12 || format == SR_PF_NV21) Require(s, "uv.a", "the chroma plane");
  return Replace(std::move(s), "uv.a", "uv.g");
}

std::string ToEs3Fragment(std::string s) {
  s = Replace(std::move(s), "varying highp vec2 pp;", "in highp vec2 pp;\nout vec4 fragColor;");
  s = Replace(std::move(s), "gl_FragColor", "fragColor");
  s = Replace(std::move(s), "uniform sampler2D texture;", "uniform sampler2D rgbaTexture;");
  s = Replace(std::move(s), "texture2D(texture,", "texture(rgbaTexture,");
  s = Replace(std::move(s), "texture2D(", "texture(");
  return s;
}

// The colour functions: the window size, the five adjustments and their switch; there is no
// blur on this back end.
// `post` false gives the twin without them, for pictures shown as they are.
std::string ColourFunction(int format, bool post = true) {
  std::string s = ColourFragmentProgram(format, post);
  s = Bytes(std::move(s), "uniform int nPostProc;", "nPostProc", kPostOnBytes, true);
  s = Replace(std::move(s), "uniform int bDilate;\n", "#define bDilate 0\n");
  s = Replace(std::move(s), "uniform float fDilate;\n", "#define fDilate 0.0\n");
  const char* adjustments[] = {"fBrightness", "fHue", "fSaturation", "fContrast", "fSharpness"};
  for (int i = 0; i < 5; ++i) {
    s = Bytes(std::move(s), std::string("uniform float ") + adjustments[i] + ";", adjustments[i],
              kAdjustBytes + i, false);
  }
  s = Bytes(std::move(s), "uniform highp float videoWidth;", "videoWidth", kWindowWidthBytes, true,
            true);
  s = Bytes(std::move(s), "uniform highp float videoHeight;", "videoHeight", kWindowHeightBytes,
            true, true);
  s = TwoChannelChroma(std::move(s), format);
  return ToEs3Fragment(std::move(s));
}

// The planes a YUV layout's functions read, by texture index.
std::string PlaneBindings(int format) {
  return format == SR_PF_YV12 ? "@texture 0 Ytexture\n@texture 1 Utexture\n@texture 2 Vtexture\n"
                              : "@texture 0 Ytexture\n@texture 1 UVtexture\n";
}

// The flat fisheye functions sample the RGBA target, or a frame's planes (`format` YV12, NV12
// or NV21): the circle, the black and cut flags (a byte each), the PTZ view and the wide-scan
// angle.
std::string FisheyeFunction(tagSRDisplayEffect effect, int format, std::string* bindings) {
  std::string s = FisheyeFragmentProgram(effect, format);
  const struct {
    const char* declaration;
    const char* name;
    int index;
    bool integer;
  } inputs[] = {{"uniform float fRX1;", "fRX1", kCircleBytes, false},
                {"uniform float fRX2;", "fRX2", kCircleBytes + 1, false},
                {"uniform float fRY1;", "fRY1", kCircleBytes + 2, false},
                {"uniform float fRY2;", "fRY2", kCircleBytes + 3, false},
                {"uniform int bBlack;", "bBlack", kBlackBytes, true},
                {"uniform int bCut;", "bCut", kCutBytes, true},
                {"uniform float fHAngleCos;", "fHAngleCos", kPtzBytes, false},
                {"uniform float fHAngleSin;", "fHAngleSin", kPtzBytes + 1, false},
                {"uniform float fVAngleCos;", "fVAngleCos", kPtzBytes + 2, false},
                {"uniform float fVAngleSin;", "fVAngleSin", kPtzBytes + 3, false},
                {"uniform float fZoom;", "fZoom", kPtzBytes + 4, false},
                {"uniform float fAngle;", "fAngle", kAngleBytes, false}};
  *bindings = format == SR_PF_RGBA ? "@texture 0 rgbaTexture\n" : PlaneBindings(format);
  s = TwoChannelChroma(std::move(s), format);
  for (const auto& in : inputs) {
    if (s.find(std::string(in.declaration) + "\n") == std::string::npos) continue;
    s = Bytes(std::move(s), in.declaration, in.name, in.index, in.integer);
    *bindings += BytesLine(in.index, in.integer);
  }
  return ToEs3Fragment(std::move(s));
}

// The vertex stages of the 3D effects and their morphs: the layouts come as three floats a
// vertex (the fourth is 1, as OpenGL ES fills it), the view-projection matrix as four columns
// of bytes, and the cylinder, circle and animation inputs as bytes of their own. Only what the
// program declares is carried; it must declare the positions, the texture coordinates and the
// matrix.
std::string VertexStage(std::string s, const std::string& what, std::string* bindings) {
  *bindings = "@buffer " + std::to_string(kTexCoordBuffer) + " texCoord\n";
  const struct {
    const char* name;
    int index;
  } layouts[] = {{"position", kPositionBuffer},
                 {"position2", kMorphBuffer},
                 {"position3", kMorphBuffer + 1},
                 {"position4", kMorphBuffer + 2}};
  for (const auto& l : layouts) {
    const std::string declaration = std::string("attribute vec4 ") + l.name + ";\n";
    if (l.index == kPositionBuffer) Require(s, declaration, what + ": the positions");
    if (s.find(declaration) == std::string::npos) continue;
    const std::string in = std::string("mesh_") + l.name;
    s = Replace(std::move(s), declaration,
                "in vec3 " + in + ";\n#define " + l.name + " vec4(" + in + ", 1.0)\n");
    *bindings += "@buffer " + std::to_string(l.index) + " " + in + "\n";
  }
  const struct {
    const char* declaration;
    const char* name;
    int index;
  } extras[] = {{"attribute float velocity;", "velocity", kVelocityBuffer},
                {"attribute vec2 setime;", "setime", kTimingBuffer}};
  for (const auto& e : extras) {
    if (s.find(std::string(e.declaration) + "\n") == std::string::npos) continue;
    s = Replace(std::move(s), e.declaration, std::string(e.declaration).replace(0, 9, "in"));
    *bindings += "@buffer " + std::to_string(e.index) + " " + e.name + "\n";
  }
  Require(s, "attribute vec2 texCoord;\n", what + ": the texture coordinates");
  s = Replace(std::move(s), "attribute vec2 texCoord;", "in vec2 texCoord;");
  Require(s, "varying highp vec2 pp;", what + ": the texture coordinates");
  s = Replace(std::move(s), "varying highp vec2 pp;", "out highp vec2 pp;");
  const std::string matrix = Array(kMatrixBytes, true);
  Require(s, "uniform mat4 matMatrix;\n", what + ": the view-projection matrix");
  s = Replace(std::move(s), "uniform mat4 matMatrix;\n",
              "uniform vec4 " + matrix + "[4];\n#define matMatrix mat4(" + matrix + "[0], " +
                  matrix + "[1], " + matrix + "[2], " + matrix + "[3])\n");
  *bindings += BytesLine(kMatrixBytes, false, true);
  const struct {
    const char* declaration;
    const char* name;
    int index;
    bool integer;
  } inputs[] = {{"uniform int curFrame;", "curFrame", kFrameBytes, true},
                {"uniform int totalFrame;", "totalFrame", kFrameBytes + 1, true},
                {"uniform int animationType;", "animationType", kArcSwitchBytes, true},
                {"uniform vec4 vecCylinderParam;", "vecCylinderParam", kCylinderBytes, false},
                {"uniform float fTextureOffset;", "fTextureOffset", kCylinderBytes + 1, false},
                {"uniform float fRX1;", "fRX1", kMeshCircleBytes, false},
                {"uniform float fRX2;", "fRX2", kMeshCircleBytes + 1, false},
                {"uniform float fRY1;", "fRY1", kMeshCircleBytes + 2, false},
                {"uniform float fRY2;", "fRY2", kMeshCircleBytes + 3, false},
                {"uniform float fAngle;", "fAngle", kMorphAngleBytes, false}};
  for (const auto& in : inputs) {
    if (s.find(std::string(in.declaration) + "\n") == std::string::npos) continue;
    s = Bytes(std::move(s), in.declaration, in.name, in.index, in.integer, false, true);
    *bindings += BytesLine(in.index, in.integer, true);
  }
  // A vector input is the whole first element, not its first value.
  s = Replace(std::move(s), "#define vecCylinderParam " + Array(kCylinderBytes, true) + "[0].x",
              "#define vecCylinderParam " + Array(kCylinderBytes, true) + "[0]");
  return s;
}

void Function(FILE* out, const char* name, bool vertex, const std::string& bindings,
              const std::string& body) {
  fprintf(out, "@function %s %s\n%s%s\n", name, vertex ? "vertex" : "fragment", bindings.c_str(),
          body.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: metallib_gen OUT\n");
    return 2;
  }
  FILE* out = fopen(argv[1], "w");
  if (out == nullptr) {
    perror(argv[1]);
    return 1;
  }
  fprintf(out, "# The render library's shader functions (generated by metallib_gen).\n");
  const std::string vertex_buffers = "@buffer " + std::to_string(kPositionBuffer) +
                                     " position\n@buffer " + std::to_string(kTexCoordBuffer) +
                                     " texCoord\n";
  Function(out, "BasicVertexShader", true, vertex_buffers,
           "in vec2 position;\nin vec2 texCoord;\nout highp vec2 pp;\n"
           "void main() {\n  gl_Position = vec4(position, 0.0, 1.0);\n  pp = texCoord;\n}\n");
  std::string yuv_bindings =
      BytesLine(kWindowWidthBytes, true) + BytesLine(kWindowHeightBytes, true);
  for (int i = 0; i < 5; ++i) yuv_bindings += BytesLine(kAdjustBytes + i, false);
  yuv_bindings += BytesLine(kPostOnBytes, true);
  Function(out, "YV12FragmentShader", false, PlaneBindings(SR_PF_YV12) + yuv_bindings,
           ColourFunction(SR_PF_YV12));
  Function(out, "NV12FragmentShader", false, PlaneBindings(SR_PF_NV12) + yuv_bindings,
           ColourFunction(SR_PF_NV12));
  Function(out, "NV21FragmentShader", false, PlaneBindings(SR_PF_NV21) + yuv_bindings,
           ColourFunction(SR_PF_NV21));
  // Their twins without the adjustments (same bindings, which they leave unread).
  Function(out, "YV12PlainFragmentShader", false, PlaneBindings(SR_PF_YV12) + yuv_bindings,
           ColourFunction(SR_PF_YV12, false));
  Function(out, "NV12PlainFragmentShader", false, PlaneBindings(SR_PF_NV12) + yuv_bindings,
           ColourFunction(SR_PF_NV12, false));
  Function(out, "NV21PlainFragmentShader", false, PlaneBindings(SR_PF_NV21) + yuv_bindings,
           ColourFunction(SR_PF_NV21, false));
  // The RGBA functions: the post-processing one adjusts only with the blur switch, which this
  // back end never sets, so both show the sample.
  const std::string rgba = ColourFunction(SR_PF_RGBA);
  Function(out, "RGBAFragmentShader", false, "@texture 0 rgbaTexture\n" + yuv_bindings, rgba);
  Function(out, "RGBAPostProcessingFragmentShader", false,
           "@texture 0 rgbaTexture\n" + yuv_bindings, rgba);
  // Images: the rotation matrix of the vertices, the opacity; the RGBA function takes pixels
  // converted from RGB565 (blue, green, red, alpha) with the swap set.
  const std::string rotation = "@bytes " + std::to_string(kRotationBytes) + " rotation\n";
  const std::string opacity = "@bytes " + std::to_string(kAlphaBytes) + " opacity\n";
  const std::string swap = "@bytes " + std::to_string(kSwapBytes) + " swapRB int\n";
  Function(out, "ImageRGBAVertexShader", true, vertex_buffers + rotation,
           "in vec2 position;\nin vec2 texCoord;\nuniform vec4 rotation[4];\n"
           "out highp vec2 pp;\nvoid main() {\n"
           "  mat4 matRotate = mat4(rotation[0], rotation[1], rotation[2], rotation[3]);\n"
           "  gl_Position = vec4(position.x, position.y, 0.0, 1.0) * matRotate;\n"
           "  pp = texCoord;\n}\n");
  Function(out, "ImageRGBAFragmentShader", false, "@texture 0 rgbaTexture\n" + opacity + swap,
           "precision mediump float;\nin highp vec2 pp;\nout vec4 fragColor;\n"
           "uniform sampler2D rgbaTexture;\nuniform vec4 opacity[1];\n"
           "uniform ivec4 swapRB[1];\nvoid main() {\n"
           "  vec4 c = texture(rgbaTexture, pp);\n"
           "  if (swapRB[0].x == 1) c = c.bgra;\n"
           "  fragColor = vec4(c.rgb, c.a * opacity[0].x);\n}\n");
  Function(out, "ImageYV12FragmentShader", false,
           "@texture 0 Ytexture\n@texture 1 Utexture\n@texture 2 Vtexture\n" + opacity,
           "precision mediump float;\nin highp vec2 pp;\nout vec4 fragColor;\n"
           "uniform sampler2D Ytexture;\nuniform sampler2D Utexture;\n"
           "uniform sampler2D Vtexture;\nuniform vec4 opacity[1];\nvoid main() {\n"
           "  float y = 1.1643 * (texture(Ytexture, pp).r - 0.0625);\n"
           "  float u = texture(Utexture, pp).r - 0.5;\n"
           "  float v = texture(Vtexture, pp).r - 0.5;\n"
           "  fragColor = vec4(y + 1.5958 * v, y - 0.39173 * u - 0.81290 * v, y + 2.017 * u,\n"
           "                   opacity[0].x);\n}\n");
  // Lines and blocks: the edge value rides in the position's third component; the central fifth
  // of a line is solid and the outer 40% on each side fades to nothing.
  const std::string colours = "@buffer " + std::to_string(kColourBuffer) + " color\n";
  Function(out, "LineVertexShader", true,
           "@buffer " + std::to_string(kPositionBuffer) + " position\n" + colours + rotation,
           "in vec3 position;\nin vec4 color;\nuniform vec4 rotation[4];\n"
           "out float edge;\nout vec4 tint;\nvoid main() {\n"
           "  mat4 matRotate = mat4(rotation[0], rotation[1], rotation[2], rotation[3]);\n"
           "  gl_Position = vec4(position.x, position.y, 0.0, 1.0) * matRotate;\n"
           "  edge = position.z;\n  tint = color;\n}\n");
  Function(out, "LineFragmentShader", false, "",
           "precision mediump float;\nin float edge;\nin vec4 tint;\nout vec4 fragColor;\n"
           "void main() {\n  vec4 c = tint;\n  float s = abs(edge);\n"
           "  if (s > 0.2) c.a = c.a * (1.25 - 1.25 * s);\n  fragColor = c;\n}\n");
  // The mosaic: each block of the rectangle shows the video at the block's top-left corner; the
  // rectangle's record is top, bottom, left, right.
  Function(out, "MosaicFragmentShader", false,
           "@texture 0 rgbaTexture\n" + BytesLine(kWindowWidthBytes, true) +
               BytesLine(kWindowHeightBytes, true) + BytesLine(kMosaicSizeBytes, true) + "@bytes " +
               std::to_string(kMosaicRectBytes) + " mosaicRect\n",
           "precision highp float;\nin highp vec2 pp;\nout vec4 fragColor;\n"
           "uniform sampler2D rgbaTexture;\nuniform ivec4 " +
               Array(kWindowWidthBytes) + "[1];\nuniform ivec4 " + Array(kWindowHeightBytes) +
               "[1];\nuniform ivec4 " + Array(kMosaicSizeBytes) +
               "[1];\nuniform vec4 mosaicRect[1];\nvoid main() {\n"
               "  float videoWidth = float(" +
               Array(kWindowWidthBytes) +
               "[0].x);\n"
               "  float videoHeight = float(" +
               Array(kWindowHeightBytes) +
               "[0].x);\n"
               "  float mosaicSize = float(" +
               Array(kMosaicSizeBytes) +
               "[0].x);\n"
               "  vec4 r = mosaicRect[0];\n"
               "  vec2 uv = vec2(floor(pp.x * videoWidth / mosaicSize) * mosaicSize / videoWidth,\n"
               "                 floor(pp.y * videoHeight / mosaicSize) * mosaicSize / "
               "videoHeight);\n"
               "  vec4 c = texture(rgbaTexture, uv);\n"
               "  float inside = pp.x >= r.z && pp.x <= r.w && pp.y >= r.x && pp.y <= r.y ? 1.0 "
               ": 0.0;\n"
               "  fragColor = vec4(c.rgb, inside);\n}\n");
  // Text: the canvas over the sub-port's quad turned by the text matrix (a column vector here).
  // One text's canvas is coverage (one channel) drawn in the text's colour; several texts' is
  // their own colours.
  Function(out, "FontVertexShader", true, vertex_buffers + rotation,
           "in vec2 position;\nin vec2 texCoord;\nuniform vec4 rotation[4];\n"
           "out highp vec2 pp;\nvoid main() {\n"
           "  mat4 matMatrix = mat4(rotation[0], rotation[1], rotation[2], rotation[3]);\n"
           "  gl_Position = matMatrix * vec4(position.x, position.y, 0.1, 1.0);\n"
           "  pp = texCoord;\n}\n");
  Function(out, "FontFragmentShader", false,
           "@texture 0 fontTexture\n@bytes " + std::to_string(kTextColourBytes) + " fontColour\n" +
               BytesLine(kTextCountBytes, true),
           "precision mediump float;\nin highp vec2 pp;\nout vec4 fragColor;\n"
           "uniform sampler2D fontTexture;\nuniform vec4 fontColour[1];\nuniform ivec4 " +
               Array(kTextCountBytes) +
               "[1];\nvoid main() {\n"
               "  vec4 c = texture(fontTexture, pp);\n"
               "  if (" +
               Array(kTextCountBytes) +
               "[0].x == 1) {\n"
               "    fragColor = vec4(fontColour[0].rgb, c.r * fontColour[0].a);\n"
               "  } else {\n    fragColor = c;\n  }\n}\n");
  // The 3D effects' vertex stages; their fragment stage is the RGBA colour function.
  const struct {
    const char* name;
    tagSRDisplayEffect effect;
  } meshes[] = {{"Basic3DVertexShader", 10},
                {"CylinderSplitVertexShader", 15},
                {"ArcSphereVertexShader", 18}};
  for (const auto& m : meshes) {
    std::string bindings;
    const std::string body = VertexStage(MeshVertexProgram(m.effect), m.name, &bindings);
    Function(out, m.name, true, bindings, body);
  }
  // The morph sets of effects 20 and 21, by animation type 3 to 8.
  for (int type = 3; type <= 8; ++type) {
    std::string bindings;
    const char* name = MorphVertexFunction(type);
    const std::string body = VertexStage(MorphVertexProgram(type), name, &bindings);
    Function(out, name, true, bindings, body);
  }
  const struct {
    const char* name;
    tagSRDisplayEffect effect;
  } fisheye[] = {{"OriginalFragmentShader", 1},       {"PTZCeilingFragmentShader", 2},
                 {"PTZFloorFragmentShader", 3},       {"PTZWallFragmentShader", 4},
                 {"Pano360CeilingFragmentShader", 5}, {"Pano180CeilingFragmentShader", 6},
                 {"Pano360FloorFragmentShader", 7},   {"Pano180FloorFragmentShader", 8},
                 {"Pano360WallFragmentShader", 9}};
  // Each also from a frame's planes, named with the layout after the effect's name ("Original"
  // + "YV12" + "FragmentShader").
  const struct {
    int format;
    const char* name;
  } layouts[] = {
      {SR_PF_RGBA, ""}, {SR_PF_YV12, "YV12"}, {SR_PF_NV12, "NV12"}, {SR_PF_NV21, "NV21"}};
  for (const auto& f : fisheye) {
    for (const auto& layout : layouts) {
      std::string bindings;
      const std::string body = FisheyeFunction(f.effect, layout.format, &bindings);
      std::string name = f.name;
      name.insert(name.size() - strlen("FragmentShader"), layout.name);
      Function(out, name.c_str(), false, bindings, body);
    }
  }
  if (fclose(out) != 0 || g_missing) {
    remove(argv[1]);
    return 1;
  }
  return 0;
}
