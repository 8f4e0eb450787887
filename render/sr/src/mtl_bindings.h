// The binding indices of the Metal back end's pipeline inputs: the sub-renderer sets them and
// metallib_gen writes the shader library's functions to read them, so both take them from here.
#ifndef RENDER_SR_SRC_MTL_BINDINGS_H_
#define RENDER_SR_SRC_MTL_BINDINGS_H_

namespace mtl_bindings {

inline constexpr int kPositionBuffer = 0;
inline constexpr int kTexCoordBuffer = 8;
inline constexpr int kWindowWidthBytes = 1;
inline constexpr int kWindowHeightBytes = 2;
inline constexpr int kCircleBytes = 5;  // fRX1, fRX2, fRY1, fRY2: 5 to 8
inline constexpr int kBlackBytes = 9;
inline constexpr int kCutBytes = 10;
// fHAngleCos, fHAngleSin, fVAngleCos, fVAngleSin, fZoom: 11 to 15
inline constexpr int kPtzBytes = 11;
inline constexpr int kAngleBytes = 16;
inline constexpr int kRotationBytes = 12;  // vertex: the 4 x 4 rotation of the overlays
// brightness, hue, saturation, contrast, sharpness: 17 to 21
inline constexpr int kAdjustBytes = 17;
inline constexpr int kPostOnBytes = 22;
inline constexpr int kAlphaBytes = 23;
inline constexpr int kSwapBytes = 25;
// Overlays: the lines' vertex colours; the mosaic's video size (kWindowWidthBytes and
// kWindowHeightBytes), block size and rectangle; the text's colour and text count.
inline constexpr int kColourBuffer = 22;
inline constexpr int kMosaicSizeBytes = 3;
inline constexpr int kMosaicRectBytes = 4;
inline constexpr int kTextColourBytes = 0;
inline constexpr int kTextCountBytes = 24;
// The 3D effects' vertex stage: the arc sphere's flat layout, the view-projection matrix (64
// bytes), the animation frame and frame count, the cylinder's parameters and texture offset,
// the circle, the arc morph switch.
inline constexpr int kMorphBuffer = 1;  // the second to fourth layouts: 1 to 3
inline constexpr int kVelocityBuffer = 10;
inline constexpr int kTimingBuffer = 11;
inline constexpr int kMorphAngleBytes = 21;
inline constexpr int kMatrixBytes = 12;
inline constexpr int kFrameBytes = 13;       // frame, frame count: 13, 14
inline constexpr int kCylinderBytes = 15;    // vecCylinderParam, fTextureOffset: 15, 16
inline constexpr int kMeshCircleBytes = 17;  // fRX1, fRX2, fRY1, fRY2: 17 to 20
inline constexpr int kArcSwitchBytes = 23;

// The vertex function of the morph set of animation type 3 to 8; null for another type.
inline const char* MorphVertexFunction(int type) {
  static const char* const kNames[] = {
      "SemisphereToPano180VertexShader", "Pano180ToCylinderVertexShader",
      "CylinderInsideVertexShader",      "CylinderToSemisphereVertexShader",
      "SemisphereReversalVertexShader",  "SemisphereToCylinderVertexShader"};
  return type >= 3 && type <= 8 ? kNames[type - 3] : nullptr;
}

}  // namespace mtl_bindings

#endif  // RENDER_SR_SRC_MTL_BINDINGS_H_
