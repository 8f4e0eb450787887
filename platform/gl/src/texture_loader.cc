/*
 * Turns an RGBA picture, given in memory or read from a PNG file, into a 2D texture on the current
 * context. The input is checked first, rows are reversed if asked, and the upload is judged by the
 * GL error text afterwards. On success the caller owns the texture name in out; on failure out is
 * left untouched.
 */
#include "platform/texture_loader.h"

#include <cstring>
#include <vector>

#include "platform/gl_context.h"

namespace platform {

bool LoadTexture(const RgbaPicture& picture, const TextureLoadOptions& options, TextureInfo* out,
                 std::string* error) {
  if (GlContext::Current() == nullptr) {
    if (error != nullptr) *error = "no current GL context";
    return false;
  }
  // The cast comes before the multiplication so that the product is not computed in int.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height * 4) {
    if (error != nullptr) *error = "empty picture";
    return false;
  }
  const uint8_t* rows = picture.pixels.data();
  std::vector<uint8_t> flipped;
  if (options.origin_bottom_left) {
    const size_t row = static_cast<size_t>(picture.width) * 4;
    flipped.resize(picture.pixels.size());
    for (int j = 0; j < picture.height; ++j) {
      // With 4 rows, output row 0 takes input row 3 and output row 3 takes input row 0.
      std::memcpy(flipped.data() + j * row, rows + (picture.height - 1 - j) * row, row);
    }
    rows = flipped.data();
  }
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  // The default minifying filter needs mipmaps, and only level 0 is uploaded.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // RGBA rows are multiples of 4 bytes, so this adds no padding. It is set here because the
  // alignment is context state that other uploads change.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, picture.width, picture.height, 0, GL_RGBA,
               GL_UNSIGNED_BYTE, rows);
  glBindTexture(GL_TEXTURE_2D, 0);
  const std::string gl_error = GlErrorText();
  if (gl_error != "GL_NO_ERROR") {
    glDeleteTextures(1, &tex);
    if (error != nullptr) *error = "texture upload: " + gl_error;
    return false;
  }
  *out = TextureInfo{tex, picture.width, picture.height};
  return true;
}

bool LoadTextureFromFile(const std::string& path, const TextureLoadOptions& options,
                         TextureInfo* out, std::string* error) {
  RgbaPicture picture;
  if (!ReadPngFile(path, &picture, error)) return false;
  return LoadTexture(picture, options, out, error);
}

}  // namespace platform
