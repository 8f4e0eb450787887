// GLSL ES texts of the colour stage: YUV (three-plane, two-plane U first, two-plane V first)
// to RGB with sharpen, hue, saturation, brightness, contrast or a Gaussian blur, and the RGBA
// program with the same adjustments.
#ifndef RENDER_SR_SRC_GLES_PROGRAMS_H_
#define RENDER_SR_SRC_GLES_PROGRAMS_H_

#include <string>

#include "sr_api.h"

// The plain vertex stage: the position passed through, "texCoord" handed on as `pp`.
const char* PlainVertexProgram();
// The colour program of a pixel format (1, 2, 3, 5, 6, 256); empty for any other format.
// Both variants compute the same with post-processing off; the one without the adjustments
// and the blur is what is drawn then, because a software rasteriser runs a uniform branch's
// masked-off side (the blur's 25 samples a plane) for every pixel.
std::string ColourFragmentProgram(int format, bool post_processing);
// `vec3 Colour(highp vec2 at)`: the picture's colour at `at` from the planes of a pixel format
// (RGBA "texture"; YUV "Ytexture" with "Utexture"/"Vtexture" or "UVtexture"); empty for any
// other format.
std::string PictureColourProgram(int format);
// The dewarping program of a flat-quad fisheye effect (1 to 9, 24), sampling the picture in
// `format` (the RGBA picture, or a YUV frame's planes converted where they are sampled); empty
// for any other effect or format.
std::string FisheyeFragmentProgram(tagSRDisplayEffect effect, int format = SR_PF_RGBA);
// The vertex program of a mesh effect (10, 13 to 19, 22): positions through "matMatrix", the
// cylinder split of 15 and 16, the arc sphere's morph of 18 and 19; null for any other.
const char* MeshVertexProgram(tagSRDisplayEffect effect);
// The vertex program of the morph set of animation type 3 to 8; empty for any other.
std::string MorphVertexProgram(int type);

#endif  // RENDER_SR_SRC_GLES_PROGRAMS_H_
