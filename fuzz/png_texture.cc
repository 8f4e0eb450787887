// The PNG texture loader: any PNG decoded to RGBA and, when it decodes, uploaded as a texture
// of an OpenGL ES context on the surfaceless display (when there is one).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "platform/gl_context.h"
#include "platform/image_codec.h"
#include "platform/texture_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::RgbaPicture picture;
  std::string error;
  if (!platform::DecodePng(data, size, &picture, &error)) return 0;
  if (picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height * 4) abort();
  static std::unique_ptr<platform::GlContext> context =
      platform::GlContext::Create(platform::GlContext::Api::kGles3);
  if (!context || !context->MakeCurrent()) return 0;
  platform::TextureInfo info;
  if (platform::LoadTexture(picture, platform::TextureLoadOptions{false}, &info, &error)) {
    glDeleteTextures(1, &info.name);
  }
  return 0;
}
