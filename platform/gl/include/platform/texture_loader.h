// Stands in for GLKTextureLoader: a PNG file or an RGBA picture as a 2D RGBA texture of the
// current context, with the bottom-left-origin option (false keeps the first stored row as
// texture row 0).
#ifndef PLATFORM_GL_INCLUDE_PLATFORM_TEXTURE_LOADER_H_
#define PLATFORM_GL_INCLUDE_PLATFORM_TEXTURE_LOADER_H_

#include <GLES3/gl3.h>

#include <string>

#include "platform/image_codec.h"

namespace platform {

struct TextureInfo {
  GLuint name = 0;
  int width = 0, height = 0;
};

struct TextureLoadOptions {
  bool origin_bottom_left = false;  // flip rows, so the last stored row becomes row 0
};

// Linear filtering, clamped to the edges. False (texture 0) with the reason in `error`.
bool LoadTexture(const RgbaPicture& picture, const TextureLoadOptions& options, TextureInfo* out,
                 std::string* error);
bool LoadTextureFromFile(const std::string& path, const TextureLoadOptions& options,
                         TextureInfo* out, std::string* error);

}  // namespace platform

#endif  // PLATFORM_GL_INCLUDE_PLATFORM_TEXTURE_LOADER_H_
