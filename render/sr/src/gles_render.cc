/*
 * Takes video frames in, uploads their planes as textures and draws them into sub-ports numbered 0
 * to 31. Init fixes the pixel format, AddSubPort creates a drawer, UpdateFrameData uploads a frame
 * and Display draws it. A render-to-target sub-port shows an RGBA picture converted from the
 * planes; that conversion may be put off until Display, which then tries to do everything in one
 * draw. Plane textures, render texture and converter are shared by the sub-ports, as are the
 * fisheye values. The methods that touch GL need a current context.
 */
#include "gles_render.h"

#include <math.h>
#include <string.h>

#include <new>
#include <string>
#include <utility>

#include "platform/pixel_buffer.h"
#include "render_log.h"

namespace {

using VIRAV_LOG::kErrAlloc;
using VIRAV_LOG::kErrGeneral;
using VIRAV_LOG::kErrInput;
using VIRAV_LOG::kErrMissing;

// The cast turns a negative number into a huge one, so one comparison covers both ends: -1 becomes
// 4294967295 and is refused, while 0 to 31 pass.
bool BadSub(int sub) { return static_cast<unsigned>(sub) > 31; }

// Zero stands for a format that cannot be uploaded as a frame. RGBA falls there too, although the
// drawers accept it as the format of the converted picture.
int PlaneCount(int format) {
  switch (format) {
    case SR_PF_YV12:
    case SR_PF_I420:
      return 3;
    case SR_PF_NV12:
    case SR_PF_NV21:
    case SR_PF_HARD:
      return 2;
    default:
      return 0;
  }
}

// `size` starts at 0, so when GL gives no answer the limit falls back to 2048 instead of refusing
// every frame.
int MaxTextureSize() {
  GLint size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
  return size > 0 ? size : 2048;
}

}  // namespace

// Every sub-port starts in render-to-target mode; SetRenderMode can change that only before the
// first AddSubPort.
CGLESRender::CGLESRender() {
  for (bool& on : render_to_target_) on = true;
}

// Calling DeInit earlier does no harm, because a second run only resets pointers that are already
// empty.
CGLESRender::~CGLESRender() { DeInit(); }

// Only notes the format and its plane count; the textures are made with the first frame in
// UpdateFrameData. A refused format leaves the earlier values in place.
int CGLESRender::Init(tagSRPixelFormat format) {
  const int planes = PlaneCount(format);
  if (planes == 0) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral, "OpenGL Init Error. Pixel Format Failed");
    return SR_ERR_SUPPORT;
  }
  plane_count_ = planes;
  m_enPixelFormat = format;
  return SR_OK;
}

// Drops what was built for the current pixel format but keeps the sub-ports and their fisheye
// values, so they live on through a format change. The converter goes together with the plane
// textures because it holds their names.
void CGLESRender::ReleaseFrameObjects() {
  for (auto& t : m_pTexture) t.reset();
  m_pRenderToTex.reset();
  for (auto& rt : m_pRTRGBA) rt.reset();
  m_pRTTex.reset();
  // The sizes have to go with the texture: RenderToTarget allocates storage only when they differ
  // from the wanted size, and a new texture has none.
  render_texture_width_ = render_texture_height_ = 0;
  conversion_pending_ = false;
}

// Goes further than ReleaseFrameObjects: the sub-ports, the aligned frame and the fisheye manager
// are released as well, so sub-ports must be added again before anything can be shown.
int CGLESRender::DeInit() {
  for (auto& t : m_pTexture) t.reset();
  m_pRenderToTex.reset();
  for (int i = 0; i < kSubPortCount; ++i) {
    m_pRTRGBA[i].reset();
    m_pSubRender[i].reset();
  }
  m_pRTTex.reset();
  render_texture_width_ = render_texture_height_ = 0;
  conversion_pending_ = false;
  aligned_ = AlignedFrame();
  m_pFishParamManager.reset();
  return SR_OK;
}

// The common gate of the sub-port methods. The range is tested first because the number is then
// used as an index. SR_ERR_PARAM means a number outside 0 to 31, SR_ERR_ORDER a valid number that
// has no sub-port; `words` names the operation in the log text.
int CGLESRender::CheckSub(int sub, const char* words) {
  if (BadSub(sub)) {
    VIRAV_LOG::LogError(
        m_nWndPort, kErrInput,
        (std::string("OpenGL ") + words + " Failed. nPort is Over the Border.").c_str());
    return SR_ERR_PARAM;
  }
  if (!m_pSubRender[sub]) {
    VIRAV_LOG::LogError(
        m_nWndPort, kErrMissing,
        (std::string("OpenGL ") + words + " Failed. m_pSubRender nPort is NULL.").c_str());
    return SR_ERR_ORDER;
  }
  return SR_OK;
}

// Takes the lowest free slot, so the number of a deleted sub-port is handed out again. Once the
// slot is filled, each failure goes through DelSubPort, which undoes whatever has been set up so
// far. `out` is written only on success.
int CGLESRender::AddSubPort(int* out, void*, tagSRDisplayEffect effect) {
  if (out == nullptr) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput, "OpenGL Add Sub Port Failed. Port is NULL");
    return SR_ERR_PARAM;
  }
  int sub = -1;
  for (int i = 0; i < kSubPortCount && sub < 0; ++i) {
    if (!m_pSubRender[i]) sub = i;
  }
  if (sub < 0) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral, "Add Sub Port Failed. The Port is -1");
    return SR_ERR_NO_PORT;
  }
  m_pSubRender[sub].reset(new (std::nothrow) CGLESSubRender());
  if (!m_pSubRender[sub]) {
    VIRAV_LOG::LogError(m_nWndPort, kErrAlloc,
                        "Add Sub Port Failed. Alloc OpenGL Sub Render Failed");
    return SR_ERR_ALLOC;
  }
  if (flutter_) m_pSubRender[sub]->SetIOSFlutterFlag();
  // The first existing fisheye record is looked up before this sub-port gets its own, because its
  // circle decides below whether effects 18 and 19 need a default one.
  tagSRFECParam* found = nullptr;
  if (m_pFishParamManager) {
    for (int i = 0; i < kSubPortCount && found == nullptr; ++i) {
      tagSRFECParam* record = nullptr;
      if (m_pFishParamManager->GetRenderParam(i, &record) == SR_OK) found = record;
    }
  }
  // A render-to-target sub-port samples the converted picture and is therefore set up for RGBA;
  // the others read the planes in the frame's own format.
  const int format = render_to_target_[sub] ? SR_PF_RGBA : m_enPixelFormat;
  const int result = m_pSubRender[sub]->Init(format, effect);
  // From here on SetRenderMode is refused, since the drawer has just been initialised for a format
  // that follows from the mode. This holds even when Init failed.
  sub_port_added_ = true;
  if (result != SR_OK) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral, "Add Sub Port Failed. Init ERROR nRtn = %0x.",
                        result);
    DelSubPort(sub);
    return result;
  }
  // Effects 0, 11, 12 and 22 work without a fisheye record. The first sub-port with another effect
  // creates the manager, which the later ones share.
  if (effect != 0 && effect != 11 && effect != 12 && effect != 22) {
    if (!m_pFishParamManager) {
      m_pFishParamManager.reset(new (std::nothrow) CFishParamManager());
      if (!m_pFishParamManager) {
        VIRAV_LOG::LogError(m_nWndPort, kErrAlloc,
                            "OpenGL Add Sub Port Failed. Alloc Fish Param Manager ERROR.");
        DelSubPort(sub);
        return SR_ERR_ALLOC;
      }
      // The mode may have been chosen while there was no manager yet; SetPTZDisplayMode keeps it
      // for this moment.
      m_pFishParamManager->SetPTZDisplayMode(ptz_display_mode_);
    }
    // Effects 1 and 5 to 9 claim the window port, the one on which Display draws the PTZ outlines.
    // Only one sub-port can hold it. When a second one is refused, DelSubPort leaves the holder's
    // claim alone, because it clears `m_nWndPort` only for a matching number.
    if (effect == 1 || (effect >= 5 && effect <= 9)) {
      if (m_nWndPort != -1) {
        VIRAV_LOG::LogError(m_nWndPort, kErrGeneral, "Add Sub Port Failed. m_nWndPort isnt -1.");
        DelSubPort(sub);
        return SR_ERR_SUPPORT;
      }
      m_nWndPort = sub;
    }
    const int added = m_pFishParamManager->AddSubPortFishParam(sub, effect);
    if (added != SR_OK) {
      VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                          "Add Sub Port Failed. Add Sub Port Fish Param is Failed nRtn = %0x.",
                          added);
      DelSubPort(sub);
      return added;
    }
    tagSRFishParam circle{};
    circle.nUpdateType = 1;
    bool set_circle = false;
    // Effect 18 wants a circle that reaches the top and bottom edges of the picture. With no
    // record, or one ending inside, a default from -0.3 to 1.3 is set: a found circle with fRY1 =
    // 0.1 is replaced, one running from -0.2 to 1.1 is kept. Effect 19 applies the same test to
    // the left and right edges.
    if (effect == 18 && (found == nullptr || found->fRY1 > 0 || found->fRY2 < 1)) {
      circle.fRXLeft = 0.05f, circle.fRXRight = 0.95f, circle.fRYTop = -0.3f,
      circle.fRYBottom = 1.3f;
      set_circle = true;
    } else if (effect == 19 && (found == nullptr || found->fRX1 > 0 || found->fRX2 < 1)) {
      circle.fRXLeft = -0.16f, circle.fRXRight = 1.16f, circle.fRYTop = 0.005f,
      circle.fRYBottom = 0.995f;
      set_circle = true;
    }
    if (set_circle) m_pFishParamManager->SetFishParam(sub, &circle);
  }
  // Runs after the circle is settled, so the points are computed from the final values. It also
  // runs for an effect without a record of its own if a manager exists.
  if (m_pFishParamManager) m_pFishParamManager->ComputePTZPoints();
  *out = sub;
  return SR_OK;
}

// The mode has to be set before the first AddSubPort of any sub-port, not just of this one, and
// deleting sub-ports does not lift the lock. The effect argument is not used.
int CGLESRender::SetRenderMode(int sub, tagSRDisplayEffect, bool render_to_target) {
  if (sub_port_added_) return SR_ERR_ORDER;
  if (BadSub(sub)) return SR_ERR_PARAM;
  render_to_target_[sub] = render_to_target;
  return SR_OK;
}

// Frees the slot for reuse and also serves AddSubPort as its undo. Plane textures, render texture
// and converter stay, since other sub-ports draw from them.
int CGLESRender::DelSubPort(int sub) {
  if (BadSub(sub)) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral, "Del Sub Port Failed. nPort is Over the Border.");
    return SR_ERR_PARAM;
  }
  if (!m_pSubRender[sub]) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Del Sub Port Failed. m_pSubRender nPort is NULL.");
    return SR_ERR_ORDER;
  }
  m_pRTRGBA[sub].reset();
  m_pSubRender[sub].reset();
  // The result is ignored on purpose of the undo case: AddSubPort can get here before a fisheye
  // record was added.
  if (m_pFishParamManager) m_pFishParamManager->DelSubPortFishParam(sub);
  if (m_nWndPort == sub) m_nWndPort = -1;
  return SR_OK;
}

// Each sub-port has its own framebuffer object, made on first need, while the texture attached to
// it is shared. Calling it again costs nothing.
int CGLESRender::EnsureTarget(int sub) {
  if (m_pRTRGBA[sub]) return SR_OK;
  m_pRTRGBA[sub].reset(new (std::nothrow) GLESRenderTarget());
  if (!m_pRTRGBA[sub]) {
    VIRAV_LOG::LogError(m_nWndPort, kErrAlloc,
                        "OpenGL Update Frame Data Failed. Alloc GLES Render Target is NULL.");
    return SR_ERR_ALLOC;
  }
  m_pRTRGBA[sub]->CreateFBO();
  return SR_OK;
}

// The size after alignment can differ from the arguments, so callers must use `frame_width_` and
// `frame_height_` for plane sizes and offsets. On failure both keep the values of the previous
// frame and `frame` is not written.
int CGLESRender::ResizeFrameData(uint8_t* data, int width, int height, tagSRCropInfo* crop,
                                 const uint8_t** frame) {
  const int r = AlignFrameData(m_enPixelFormat, data, width, height, crop, &aligned_);
  last_upload_copied_ = aligned_.copied;
  if (r == SR_ERR_ALLOC) {
    VIRAV_LOG::LogError(m_nWndPort, kErrAlloc,
                        "OpenGL Resize Frame Data Failed. m_pImageData is NULL.");
    return r;
  }
  if (r != SR_OK) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput,
                        "OpenGL Resize Frame Data Failed. Input Param Error.");
    return r;
  }
  frame_width_ = aligned_.width;
  frame_height_ = aligned_.height;
  *frame = aligned_.frame;
  return SR_OK;
}

// Checks the input, makes missing textures, uploads the planes, then either converts for a
// render-to-target sub-port or prepares a direct draw. `sub_ref` points to an int with the
// sub-port number. For SR_PF_HARD `data` is not pixel bytes but a platform::PixelBuffer.
int CGLESRender::UpdateFrameData(uint8_t* data, int width, int height, tagSRCropInfo* crop,
                                 tagSRSpliceParam* splice, void* sub_ref) {
  // The null test of `sub_ref` has to stay ahead of the read below. A plane count of 0 means no
  // usable format has been set.
  if (width < 1 || height < 1 || sub_ref == nullptr || data == nullptr ||
      width > MaxTextureSize() || height > MaxTextureSize() || plane_count_ == 0) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput,
                        "OpenGL Update Frame Data Failed. Input param Error");
    return SR_ERR_PARAM;
  }
  const int sub = *static_cast<int*>(sub_ref);
  if (BadSub(sub)) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput,
                        "OpenGL Update Frame Data Failed. nPort is Over the Border.");
    return SR_ERR_PARAM;
  }
  // Tested before any texture is made, so a crop that does not fit the frame changes nothing. The
  // crop is dereferenced only when CropEmpty says there is one.
  if (!CropEmpty(crop) && !CropFits(*crop, width, height)) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                        "Update Frame Data Failed. Resize Frame Data Error nRtn = %0x.",
                        SR_ERR_PARAM);
    return SR_ERR_PARAM;
  }
  // The textures are made with the first frame and reused for later ones; the data of each frame
  // replaces that of the one before.
  for (int i = 0; i < plane_count_; ++i) {
    if (m_pTexture[i]) continue;
    m_pTexture[i].reset(new (std::nothrow) GLESTexture());
    if (!m_pTexture[i]) {
      VIRAV_LOG::LogError(m_nWndPort, kErrAlloc,
                          "OpenGL Update Frame Data Failed. Alloc GLES Texture is NULL.");
      return SR_ERR_ALLOC;
    }
    if (m_enPixelFormat == SR_PF_HARD) m_pTexture[i]->SetIOSSurface(true);
    m_pTexture[i]->Create();
  }
  if (render_to_target_[sub]) {
    // Whether the texture has mipmaps is fixed when it is created, so a change through
    // SetAntialias takes effect here by making a new one. The zeroed size makes RenderToTarget
    // allocate its storage.
    if (m_pRTTex && render_texture_mipmap_ != m_bMipmapOpen) {
      m_pRTTex.reset();
      render_texture_width_ = render_texture_height_ = 0;
    }
    if (!m_pRTTex) {
      m_pRTTex.reset(new (std::nothrow) GLESTexture());
      if (!m_pRTTex) {
        VIRAV_LOG::LogError(m_nWndPort, kErrAlloc,
                            m_bMipmapOpen
                                ? "OpenGL m_bMipmapOpen is true. Update Frame Data Failed. "
                                  "Alloc GLES Texture is NULL."
                                : "OpenGL m_bMipmapOpen is False. Update Frame Data "
                                  "Failed. Alloc GLES Texture is NULL.");
        return SR_ERR_ALLOC;
      }
      m_pRTTex->Create(m_bMipmapOpen);
      render_texture_mipmap_ = m_bMipmapOpen;
    }
    // Needed even if the conversion is put off, since RenderToTarget returns SR_ERR_ORDER for a
    // sub-port without a target.
    if (int r = EnsureTarget(sub); r != SR_OK) return r;
  }
  int result = SR_OK;
  if (m_enPixelFormat == SR_PF_HARD) {
    auto* buffer = reinterpret_cast<platform::PixelBuffer*>(data);
    // The picture may be smaller than the buffer but not larger.
    if (width > buffer->width() || height > buffer->height()) {
      VIRAV_LOG::LogError(m_nWndPort, kErrInput,
                          "OpenGL Update Frame Data Failed. Input param Error");
      return SR_ERR_PARAM;
    }
    // These frames skip ResizeFrameData, so the size is recorded here, without alignment.
    frame_width_ = width;
    frame_height_ = height;
    result = m_pTexture[0]->SetData(width, height, kTexPlatformLuma, buffer);
    if (result == SR_OK) result = m_pTexture[1]->SetData(width, height, kTexPlatformChroma, buffer);
    if (result != SR_OK) return result;
  } else {
    const uint8_t* frame = nullptr;
    result = ResizeFrameData(data, width, height, crop, &frame);
    if (result != SR_OK) {
      VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                          "Update Frame Data Failed. Resize Frame Data Error nRtn = %0x.", result);
      return result;
    }
    const int w = frame_width_, h = frame_height_;
    // Planes lie one after the other. For 640x480 luma takes 307200 bytes and each quarter-size
    // chroma plane 76800, so the second chroma plane starts at 307200 * 5 / 4 = 384000. The cast
    // makes the product a size_t before it is multiplied.
    const size_t luma = static_cast<size_t>(w) * h;
    m_pTexture[0]->SetData(w, h, kTexLuminance, frame);
    switch (m_enPixelFormat) {
      case SR_PF_YV12:
        // YV12 stores V ahead of U, so the planes are swapped here: texture 1 gets U and texture 2
        // gets V, as for I420, and the shader need not know the difference.
        m_pTexture[1]->SetData(w / 2, h / 2, kTexLuminance, frame + luma * 5 / 4);
        m_pTexture[2]->SetData(w / 2, h / 2, kTexLuminance, frame + luma);
        break;
      case SR_PF_I420:
        m_pTexture[1]->SetData(w / 2, h / 2, kTexLuminance, frame + luma);
        m_pTexture[2]->SetData(w / 2, h / 2, kTexLuminance, frame + luma * 5 / 4);
        break;
      default:
        // NV12 and NV21 upload alike, with the first byte of a pair in the colour channels and the
        // second in alpha. Which one is U is settled by the shader text.
        m_pTexture[1]->SetData(w / 2, h / 2, kTexLuminanceAlpha, frame + luma);
        break;
    }
  }
  // Success here can also mean that the conversion was only marked as pending; Display or
  // DrawMosaic then does the work.
  if (render_to_target_[sub]) {
    result = RenderToTarget(crop, splice, sub, true);
    if (result != SR_OK) {
      VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                          "Update Frame Data Failed. Render To Target Error nRtn = %0x.", result);
    }
    return result;
  }
  // From here on the sub-port draws the planes itself. They are already uploaded at this point,
  // even when the sub-port does not exist.
  if (!m_pSubRender[sub]) return SR_ERR_ORDER;
  // A hardware buffer is bound whole, so its crop is applied as a source rectangle. For the other
  // formats the crop went into the alignment step.
  if (m_enPixelFormat == SR_PF_HARD && !CropEmpty(crop)) {
    tagSRRectF rect = CropSource(*crop);
    m_pSubRender[sub]->SetDisplayRect(&rect, SR_RT_SOURCE);
  }
  result = m_pSubRender[sub]->SetRenderState(SR_RST_VERTICAL_FLIP, 1.0f);
  if (result != SR_OK) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                        "Update Frame Data Failed. Set Render State nRtn = %0x.", result);
  }
  return result;
}

// Draws the planes through the shared converter into the render texture, using the framebuffer of
// `sub`. With `may_defer` it may return SR_OK having only set `conversion_pending_`; Display and
// DrawMosaic pass false to force the draw.
int CGLESRender::RenderToTarget(tagSRCropInfo* crop, tagSRSpliceParam* splice, int sub,
                                bool may_defer) {
  if (!m_pRTRGBA[sub]) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Render To Target Failed. m_pRTRGBA is NULL.");
    return SR_ERR_ORDER;
  }
  int w = frame_width_, h = frame_height_;
  // With a splice the texture has the size of the joined picture, and this frame fills only its
  // own rectangle of it.
  if (splice != nullptr) {
    w = splice->nWidth;
    h = splice->nHeight;
    if (w < 1 || h < 1 || w > MaxTextureSize() || h > MaxTextureSize()) return SR_ERR_PARAM;
  }
  // One converter serves all render-to-target sub-ports. It comes into being with the first frame,
  // and until then SetImagePostProcess has nothing to act on.
  if (!m_pRenderToTex) {
    m_pRenderToTex.reset(new (std::nothrow) CGLESSubRender());
    if (!m_pRenderToTex) {
      VIRAV_LOG::LogError(m_nWndPort, kErrAlloc,
                          "OpenGL Render To Target Failed. Alloc GLES Sub Render is NULL.");
      return SR_ERR_ALLOC;
    }
    if (flutter_) m_pRenderToTex->SetIOSFlutterFlag();
    const int result = m_pRenderToTex->Init(m_enPixelFormat, 0);
    if (result != SR_OK) {
      VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                          "Render To Target Failed. Init Error nRtn = %0x.", result);
      m_pRenderToTex.reset();
      return result;
    }
    // For uploaded planes the names are set once. That is enough because these texture objects
    // last until ReleaseFrameObjects or DeInit, and both drop the converter too.
    GLuint names[3] = {0, 0, 0};
    for (int i = 0; i < plane_count_; ++i) {
      if (!m_pTexture[i]) {
        VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                            "Render To Target Failed. m_pTexture is NULL.");
        return SR_ERR_ORDER;
      }
      names[i] = m_pTexture[i]->GetTexture();
    }
    m_pRenderToTex->SetTextures(names, plane_count_);
  }
  // The converter's window is the render texture, so its resolution is the size of the picture,
  // not that of a view.
  m_pRenderToTex->SetWndResolution(w, h);
  if (m_enPixelFormat == SR_PF_HARD) {
    if (!CropEmpty(crop)) {
      tagSRRectF rect = CropSource(*crop);
      m_pRenderToTex->SetDisplayRect(&rect, SR_RT_SOURCE);
    }
    // The texture cache hands out new names for every frame.
    GLuint names[2] = {m_pTexture[0]->GetTexture(), m_pTexture[1]->GetTexture()};
    m_pRenderToTex->SetTextures(names, 2);
  }
  if (splice != nullptr) {
    tagSRRectF rect = splice->stDisplayRect;
    m_pRenderToTex->SetDisplayRect(&rect, SR_RT_DESTINATION);
  }
  // A spliced frame draws into part of the texture, over the others: it cannot wait.
  const tagSRRectF& from = m_pRenderToTex->source_rect();
  const tagSRRectF& to = m_pRenderToTex->destination_rect();
  // Waiting is possible only when the whole frame fills the whole texture, so the rectangles must
  // be set before this test. With `may_defer` false the flag is cleared, and other sub-ports
  // showing the same frame do not convert it again.
  conversion_pending_ = may_defer && splice == nullptr && from.fTop == 0 && from.fBottom == 1 &&
                        from.fLeft == 0 && from.fRight == 1 && to.fTop == 0 && to.fBottom == 1 &&
                        to.fLeft == 0 && to.fRight == 1;
  if (conversion_pending_) return SR_OK;
  // Null pixels only reserve storage. Keeping it while the size is unchanged also preserves the
  // parts that earlier spliced frames have drawn.
  if (w != render_texture_width_ || h != render_texture_height_) {
    m_pRTTex->SetData(w, h, kTexRgba, nullptr);
    render_texture_width_ = w;
    render_texture_height_ = h;
  }
  // Attached for each conversion, because UpdateFrameData may have replaced the texture after a
  // mipmap change.
  m_pRTRGBA[sub]->AttachTexture(m_pRTTex->GetTexture());
  GLint previous = 0;
  // The binding is saved rather than assumed to be 0: on iOS, for instance, a view draws into a
  // framebuffer of its own. It is restored before the result is looked at, so a failed draw puts
  // it back as well.
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_FRAMEBUFFER, m_pRTRGBA[sub]->GetFBO());
  const int result = m_pRenderToTex->Render(splice == nullptr);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  return result == SR_OK ? SR_OK : result;
}

// Hands the sub-port its fisheye values and textures, draws the picture, then the PTZ outlines,
// and runs the callback last, so the callback follows a successful draw. CaptureScreen uses the
// same path with another resolution.
int CGLESRender::Display(int sub) {
  if (BadSub(sub)) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput, "OpenGL Display Failed. nPort is Over the Border.");
    return SR_ERR_PARAM;
  }
  CGLESSubRender* render = m_pSubRender[sub].get();
  if (render == nullptr) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Display Failed. m_pSubRender nPort is NULL.");
    return SR_ERR_ORDER;
  }
  // The dewarping values first: the one-pass draw below uses them.
  if (m_pFishParamManager) {
    tagSRFECParam* record = nullptr;
    if (m_pFishParamManager->GetRenderParam(sub, &record) == SR_OK) render->SetFishParam(record);
  }
  // The flag depends on the other sub-ports, which come and go, so it is worked out anew for each
  // draw: it is set while any sub-port has effect 2, 3, 4 or 24.
  if (render->GetDisplayEffect() == 1) {
    bool cut = false;
    for (const auto& other : m_pSubRender) {
      if (!other) continue;
      const int e = other->GetDisplayEffect();
      cut = cut || e == 2 || e == 3 || e == 4 || e == 24;
    }
    render->SetCutFlag(cut);
  }
  bool drawn = false;
  int result = SR_OK;
  if (render_to_target_[sub]) {
    // Both objects come from UpdateFrameData, so a Display before the first frame ends here with
    // SR_ERR_ORDER.
    if (!m_pRTTex || !m_pRenderToTex) {
      VIRAV_LOG::LogError(m_nWndPort, kErrMissing, "OpenGL Display Failed. m_pRTTex is NULL.");
      return SR_ERR_ORDER;
    }
    // The one-pass draw leaves `conversion_pending_` set, since the render texture still lacks
    // this frame. Another sub-port can then make its own choice for the same frame.
    if (conversion_pending_ && OneDrawShows(*render)) {
      GLuint names[3] = {0, 0, 0};
      for (int i = 0; i < plane_count_; ++i) {
        if (!m_pTexture[i]) {
          VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                              "OpenGL Display Failed. m_pTexture i is NULL.");
          return SR_ERR_ORDER;
        }
        names[i] = m_pTexture[i]->GetTexture();
      }
      result = render->RenderFrame(true, m_enPixelFormat, names, *m_pRenderToTex, frame_width_,
                                   frame_height_);
      drawn = true;
    } else if (conversion_pending_) {
      // The frame may have been uploaded on behalf of another sub-port, in which case this one has
      // no target yet. Null crop and splice are right here because only an unspliced whole frame
      // can be pending.
      result = EnsureTarget(sub);
      if (result == SR_OK) result = RenderToTarget(nullptr, nullptr, sub, false);
      if (result != SR_OK) {
        VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                            "Display Failed. Render To Target Error nRtn = %0x.", result);
        return result;
      }
    }
    const GLuint name = m_pRTTex->GetTexture();
    render->SetTextures(&name, 1);
  } else {
    GLuint names[3] = {0, 0, 0};
    for (int i = 0; i < plane_count_; ++i) {
      if (!m_pTexture[i]) {
        VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                            "OpenGL Display Failed. m_pTexture i is NULL.");
        return SR_ERR_ORDER;
      }
      names[i] = m_pTexture[i]->GetTexture();
    }
    // Set for each draw, because the names of hardware frames change from frame to frame.
    render->SetTextures(names, plane_count_);
  }
  if (!drawn) result = render->Render(true);
  if (result != SR_OK) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral, "Display Failed. Render Error nRtn = %0x.",
                        result);
    return result;
  }
  // The outlines belong to the window port alone and are left out of captured pictures.
  if (!render->IsCapturing() && sub == m_nWndPort) DrawPTZLines();
  if (frame_width_ > 0 && frame_height_ > 0)
    render->SetVideoResolution(frame_width_, frame_height_);
  render->DoCallBack(sub);
  return SR_OK;
}

// Tells whether drawing straight from the planes gives the same picture as converting first and
// sampling the result. Display asks only while a conversion is pending, so the frame is known to
// be whole and the converter to exist.
bool CGLESRender::OneDrawShows(const CGLESSubRender& render) const {
  // Mipmaps, the flipped flutter texture, a callback given the render texture and the mesh
  // effects need the converted picture itself.
  const int effect = render.GetDisplayEffect();
  const bool dewarp = IsFlatFisheye(effect);
  if (m_bMipmapOpen || render.antialias() || flutter_ || render.hands_out_texture() ||
      (effect != 0 && !dewarp) || render.post_processing_on()) {
    return false;
  }
  // A dewarping takes one sample of the picture a pixel: the planes converted there give it
  // without the picture's own pass, unless that pass adjusts or blurs.
  if (dewarp) return !m_pRenderToTex->post_processing_on();
  // Conversion and blur are linear in the samples, so sampling the planes where the converted
  // picture would be sampled gives the same colour; the other adjustments are not, so they are
  // drawn in one pass only where every window pixel falls on a texel centre of the frame.
  if (!m_pRenderToTex->post_processing_on() || m_pRenderToTex->blur_on()) return true;
  const tagSRRectF& d = render.destination_rect();
  if (d.fTop != 0 || d.fBottom != 1 || d.fLeft != 0 || d.fRight != 1) return false;
  // The source rectangle in texels must start and end on whole ones and match the window size. In
  // a 1920x1080 frame, left 0.25 and right 0.75 give 480 and 1440, so with the full height only a
  // 960x1080 window passes.
  const tagSRRectF& s = render.source_rect();
  const float left = s.fLeft * frame_width_, right = s.fRight * frame_width_;
  const float top = s.fTop * frame_height_, bottom = s.fBottom * frame_height_;
  // Products of float fractions are rarely exact, so a thousandth of a texel is allowed as
  // rounding error.
  auto whole = [](float v) { return fabsf(v - roundf(v)) < 1e-3f; };
  if (!whole(left) || !whole(right) || !whole(top) || !whole(bottom)) return false;
  int ww = 0, wh = 0;
  render.GetWndResolution(&ww, &wh);
  // These two rotations exchange width and height: a 1080x1920 window then shows a 1920x1080 frame
  // texel for texel.
  if (render.rotation() == 2 || render.rotation() == 4) std::swap(ww, wh);
  return ww == static_cast<int>(roundf(right - left)) &&
         wh == static_cast<int>(roundf(bottom - top));
}

// Returns from the calling method on a bad or absent sub-port, so the lines after it may use
// `m_pSubRender[sub]` without a null test. The do-while makes it behave as one statement.
#define SR_SUB_OR_RETURN(sub, words)                        \
  do {                                                      \
    if (int r = CheckSub(sub, words); r != SR_OK) return r; \
  } while (0)

int CGLESRender::SetDisplayRect(int sub, tagSRRectF* rect, tagSRSetRectType type) {
  SR_SUB_OR_RETURN(sub, "Set Display Rect");
  return m_pSubRender[sub]->SetDisplayRect(rect, type);
}

int CGLESRender::SetCallBack(int sub, SRDrawCallBack callback, void* user, tagSRCallBackType type) {
  SR_SUB_OR_RETURN(sub, "Set Call Back");
  return m_pSubRender[sub]->SetCallBack(callback, user, type);
}

int CGLESRender::DrawLines(int sub, tagSRPointF* points, int count, bool closed, tagSRColorF* color,
                           int width, bool fill) {
  SR_SUB_OR_RETURN(sub, "Draw Lines");
  return m_pSubRender[sub]->DrawLines(points, count, closed, color, width, fill);
}

// Does its own checks instead of using the macro, so that bad line arguments are reported as
// SR_ERR_PARAM even when the sub-port does not exist.
int CGLESRender::DrawLinesEx(int sub, tagSRLineParam* lines, int count, int points, bool fill) {
  if (BadSub(sub)) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput,
                        "OpenGL Draw Lines Ex Failed. nPort is Over the Border.");
    return SR_ERR_PARAM;
  }
  if (lines == nullptr || count < 1) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput,
                        "OpenGL Draw Lines Ex Failed. Input Param is Error.");
    return SR_ERR_PARAM;
  }
  if (!m_pSubRender[sub]) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Draw Lines Ex Failed. m_pSubRender nPort is NULL.");
    return SR_ERR_ORDER;
  }
  return m_pSubRender[sub]->DrawLinesEx(lines, count, points, fill);
}

int CGLESRender::SetFontPath(int sub, const char* path) {
  SR_SUB_OR_RETURN(sub, "Set Font Path");
  return m_pSubRender[sub]->SetFontPath(path);
}

int CGLESRender::DrawFont(int sub, wchar_t* text, tagSRPointF* position, tagSRColorF* color,
                          int glyph_width, int glyph_height, bool background,
                          tagSRColorF* background_color, float value) {
  SR_SUB_OR_RETURN(sub, "Draw Font");
  return m_pSubRender[sub]->DrawFont(text, position, color, glyph_width, glyph_height, background,
                                     background_color, value);
}

int CGLESRender::DrawFontEx(int sub, tagSRFontParam* fonts, int count) {
  SR_SUB_OR_RETURN(sub, "Draw Font Ex");
  return m_pSubRender[sub]->DrawFontEx(fonts, count);
}

int CGLESRender::DrawImage(int sub, uint8_t* pixels, int width, int height, tagSRRectF* target,
                           tagSRPixelFormat format, float alpha) {
  SR_SUB_OR_RETURN(sub, "Draw Image");
  return m_pSubRender[sub]->DrawImage(pixels, width, height, target, format, alpha);
}

// Works only for render-to-target sub-ports, because the mosaic takes its colours from the
// converted picture; the others get SR_ERR_SUPPORT.
int CGLESRender::DrawMosaic(int sub, tagSRRectF* rects, int block) {
  SR_SUB_OR_RETURN(sub, "Draw Mosaic");
  if (!render_to_target_[sub]) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral, "Draw Mosaic Failed. Render To Tex is Supported.");
    return SR_ERR_SUPPORT;
  }
  // A frame the sub-port drew from its planes in one pass is not in the render texture yet;
  // the mosaic samples it there.
  if (conversion_pending_) {
    // The target may be missing if the frame came in through another sub-port. Once converted, the
    // flag is clear and further mosaics on this frame skip this step.
    int result = EnsureTarget(sub);
    if (result == SR_OK) result = RenderToTarget(nullptr, nullptr, sub, false);
    if (result != SR_OK) return result;
  }
  return m_pSubRender[sub]->DrawMosaic(rects, block);
}

// Called by Display for the window port after its picture is drawn. Only modes 1 and 2 have
// outlines; for any other mode drawing nothing counts as success.
int CGLESRender::DrawPTZLines() {
  if (!m_pFishParamManager) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Draw PTZ Lines Failed. m_pFishParamManager is NULL");
    return SR_ERR_ORDER;
  }
  const int mode = m_pFishParamManager->GetPTZDisplayMode();
  if (mode != 1 && mode != 2) return SR_OK;
  const int window = m_nWndPort;
  if (window < 0 || window >= kSubPortCount || !m_pSubRender[window]) return SR_ERR_ORDER;
  const bool window_shows_picture = m_pSubRender[window]->GetDisplayEffect() == 1;
  // Drawn with every frame: the outline buffer is made once.
  if (!ptz_points_) {
    ptz_points_.reset(new (std::nothrow) tagSRPointF[CFishParamManager::kOutlinePoints]);
    if (!ptz_points_) return SR_ERR_ALLOC;
  }
  // The manager computes the outlines and this class supplies the rest: the first function tells
  // which sub-ports exist, the second draws a finished outline on the window port.
  m_pFishParamManager->WalkPTZOutlines(
      window, window_shows_picture, [this](int sub) { return m_pSubRender[sub] != nullptr; },
      ptz_points_.get(),
      [this, window](tagSRPointF* points, int count, bool closed, tagSRColorF* colour, int width) {
        DrawLines(window, points, count, closed, colour, width, false);
      });
  return SR_OK;
}

// An `nUpdateType` of 1 changes the fisheye circle, which concerns all sub-ports; other updates go
// to the manager for `sub` alone.
int CGLESRender::SetFishParam(int sub, tagSRFishParam* param) {
  if (BadSub(sub)) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput,
                        "OpenGL Set Fish Param Failed. nPort is Over the Border.");
    return SR_ERR_PARAM;
  }
  if (!m_pFishParamManager) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Set Fish Param Failed. m_pFishParamManager is NULL.");
    return SR_ERR_ORDER;
  }
  if (param == nullptr) return SR_ERR_PARAM;
  const bool circle = param->nUpdateType == 1;
  // Sending the same circle again stops here, which spares every sub-port the notification below.
  if (circle && m_pFishParamManager->SameCircle(*param)) return SR_OK;
  const int result = m_pFishParamManager->SetFishParam(sub, param);
  if (result != SR_OK) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                        "Set Fish Param Failed. Set Fish Param Error nRtn = %0x.", result);
    return result;
  }
  if (circle) {
    // The circle is common to the sub-ports, so all of them are told, not just the one named in
    // the call.
    for (auto& render : m_pSubRender) {
      if (render) render->NotifyCenterChanged();
    }
  }
  return SR_OK;
}

int CGLESRender::GetFishParam(int sub, tagSRFishParam* param) {
  if (BadSub(sub)) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput,
                        "OpenGL Get Fish Param Failed. nPort is Over the Border.");
    return SR_ERR_PARAM;
  }
  if (!m_pFishParamManager) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Get Fish Param Failed. m_pFishParamManager is NULL.");
    return SR_ERR_ORDER;
  }
  return m_pFishParamManager->GetFishParam(sub, param);
}

int CGLESRender::SetPTZPort(int sub) {
  if (!m_pFishParamManager) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Set PTZ Port Failed. m_pFishParamManager is NULL.");
    return SR_ERR_ORDER;
  }
  return m_pFishParamManager->SetPTZPort(sub);
}

// Asks the manager which sub-port belongs to a point; without a fisheye sub-port there is no
// manager and the call ends with SR_ERR_ORDER.
int CGLESRender::GetPTZPort(float x, float y, int* sub) {
  if (!m_pFishParamManager) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Get PTZ Port Failed. m_pFishParamManager is NULL.");
    return SR_ERR_ORDER;
  }
  return m_pFishParamManager->GetPTZPort(x, y, sub);
}

int CGLESRender::SetPTZColor(int sub, tagSRColorF* color) {
  if (!m_pFishParamManager) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Set PTZ Color Failed. m_pFishParamManager is NULL.");
    return SR_ERR_ORDER;
  }
  return m_pFishParamManager->SetPTZColor(sub, color);
}

int CGLESRender::GetPTZColor(int sub, tagSRColorF* color) {
  if (!m_pFishParamManager) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Get PTZ Port Failed. m_pFishParamManager is NULL.");
    return SR_ERR_ORDER;
  }
  return m_pFishParamManager->GetPTZColor(sub, color);
}

// The mode is remembered even without a manager, and AddSubPort passes it on when it creates one.
// It can therefore be set at any time.
int CGLESRender::SetPTZDisplayMode(tagSRPTZDisplayMode mode) {
  ptz_display_mode_ = mode;
  if (m_pFishParamManager) return m_pFishParamManager->SetPTZDisplayMode(mode);
  return SR_OK;
}

int CGLESRender::SetViewParam(int sub, tagSRViewType view, float value) {
  SR_SUB_OR_RETURN(sub, "Set View Param");
  return m_pSubRender[sub]->SetViewParam(view, value);
}

int CGLESRender::GetViewParam(int sub, tagSRViewType view, float* value) {
  SR_SUB_OR_RETURN(sub, "Get View Param");
  return m_pSubRender[sub]->GetViewParam(view, value);
}

int CGLESRender::GetSpecialViewParam(int sub, tagSRSpecialViewType special, tagSRViewType view,
                                     float* value) {
  SR_SUB_OR_RETURN(sub, "Get Special View Param");
  return m_pSubRender[sub]->GetSpecialViewParam(special, view, value);
}

// For a render-to-target sub-port the value goes to the shared converter and so affects all
// sub-ports of that kind. It needs a first frame, shows from the next conversion on, and is lost
// when a format change drops the converter.
int CGLESRender::SetImagePostProcess(int sub, tagSRPostProcType type, float value) {
  if (BadSub(sub)) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput,
                        "OpenGL Set Image Post Process Failed. nPort is Over the Border.");
    return SR_ERR_PARAM;
  }
  if (render_to_target_[sub]) {
    if (!m_pRenderToTex) {
      VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                          "OpenGL Set Image Post Process Failed. m_pRenderToTex is NULL.");
      return SR_ERR_ORDER;
    }
    return m_pRenderToTex->SetImagePostProcess(type, value);
  }
  if (!m_pSubRender[sub]) return SR_ERR_ORDER;
  return m_pSubRender[sub]->SetImagePostProcess(type, value);
}

int CGLESRender::GetImagePostProcess(int sub, tagSRPostProcType type, float* value) {
  if (BadSub(sub)) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput,
                        "OpenGL Get Image Post Process Failed. nPort is Over the Border.");
    return SR_ERR_PARAM;
  }
  // Reads from the same object that SetImagePostProcess writes to.
  CGLESSubRender* render = render_to_target_[sub] ? m_pRenderToTex.get() : m_pSubRender[sub].get();
  if (render == nullptr) {
    if (render_to_target_[sub]) {
      VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                          "OpenGL Get Image Post Process Failed. m_pRenderToTex is NULL.");
    }
    return SR_ERR_ORDER;
  }
  return render->GetImagePostProcess(type, value);
}

int CGLESRender::GetCaptureSize(int sub, int* width, int* height, int* bytes) {
  SR_SUB_OR_RETURN(sub, "Get Capture Size");
  GLint max_size = 0;  // what GL can draw into
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_size);
  return m_pSubRender[sub]->GetCaptureSize(width, height, bytes, max_size);
}

// Draws the sub-port once more at the capture size and reads the pixels back. The window
// resolution is swapped only for that draw. A failed Display gives its own error code instead of
// the one from BeginCapture.
int CGLESRender::CaptureScreen(int sub, uint8_t* buffer) {
  SR_SUB_OR_RETURN(sub, "Capture Screen");
  if (buffer == nullptr) return SR_ERR_PARAM;
  CGLESSubRender* render = m_pSubRender[sub].get();
  // Fetched before the capture starts, because it has to be put back afterwards.
  int window_width = 0, window_height = 0;
  render->GetWndResolution(&window_width, &window_height);
  int w = 0, h = 0;
  const int begun = render->BeginCapture(&w, &h);
  if (begun != SR_OK) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                        "Capture Screen Failed. Begin Capture Error nRtn = %0x.", begun);
    return begun;
  }
  render->SetWndResolution(w, h);
  const int shown = Display(sub);
  // Put back even when the draw failed. A size of 0 means none was ever set, so there is nothing
  // to restore.
  if (window_width > 0 && window_height > 0) render->SetWndResolution(window_width, window_height);
  // A draw that failed leaves the target's pixels undefined: hand back none of them.
  render->EndCapture(shown == SR_OK ? buffer : nullptr);
  return shown == SR_OK ? begun : shown;
}

int CGLESRender::SetRenderState(int sub, tagSRRenderStateType state, float value) {
  SR_SUB_OR_RETURN(sub, "Set Render State");
  return m_pSubRender[sub]->SetRenderState(state, value);
}

int CGLESRender::Set3DModelParam(int sub, tagSR3DModelParam param, float value) {
  SR_SUB_OR_RETURN(sub, "Set 3D Model Param");
  if (!m_pFishParamManager) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                        "Set 3D Model Param Failed. m_pFishParamManager is NULL.");
    return SR_ERR_ORDER;
  }
  const int result = m_pSubRender[sub]->Set3DModelParam(param, value);
  if (result != SR_OK) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                        "Set 3D Model Param Failed. Set 3D Model Param Error nRtn = %0x.", result);
    return result;
  }
  // Takes the circle from the first record found, whichever sub-port it belongs to, and rebuilds
  // the geometry of `sub` with it. With no record at all the new value is stored and the call
  // still succeeds.
  for (int i = 0; i < kSubPortCount; ++i) {
    tagSRFECParam* record = nullptr;
    if (m_pFishParamManager->GetRenderParam(i, &record) != SR_OK) continue;
    return m_pSubRender[sub]->ReInitGeometry(record->fRX1, record->fRX2, record->fRY1,
                                             record->fRY2);
  }
  return SR_OK;
}

int CGLESRender::SetAnimation(int sub, tagSRAnimationType type, int step, int steps) {
  SR_SUB_OR_RETURN(sub, "Set Animation");
  return m_pSubRender[sub]->SetAnimation(type, step, steps);
}

// The mipmap switch is shared, so the latest call decides for every render-to-target sub-port. The
// render texture itself is remade with the next frame.
int CGLESRender::SetAntialias(int sub, bool on) {
  if (BadSub(sub)) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput,
                        "OpenGL Set Antialias Param Failed. nPort is Over the Border.");
    return SR_ERR_PARAM;
  }
  if (!m_pSubRender[sub]) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Set Antialias Failed. m_pSubRender nPort is NULL");
    return SR_ERR_ORDER;
  }
  m_bMipmapOpen = on;
  return m_pSubRender[sub]->SetAntialias(on);
}

// Sub-ports that show the converted picture were set up for RGBA and carry on with the next frame.
// An unsupported format leaves the plane count at 0, and UpdateFrameData then refuses frames until
// a usable one is set. Setting the current format again keeps everything.
int CGLESRender::SetPixelFormatTranslation(tagSRPixelFormat format) {
  if (format == m_enPixelFormat) return SR_OK;
  ReleaseFrameObjects();
  m_enPixelFormat = format;
  plane_count_ = PlaneCount(format);
  return plane_count_ == 0 ? SR_ERR_SUPPORT : SR_OK;
}

// Replaces the first plane texture with a new one and returns its name. This object goes on owning
// it: the name is good until the next call, a format change or DeInit.
int CGLESRender::GetHWDTexture(unsigned* texture) {
  if (texture == nullptr) {
    VIRAV_LOG::LogError(m_nWndPort, kErrInput, "OpenGL Get HWD Texture Failed. Input Param Error.");
    return SR_ERR_PARAM;
  }
  if (m_enPixelFormat != SR_PF_HARD) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                        "Get HWD Texture Failed. m_enPixelFormat Type is Error.");
    return SR_ERR_SUPPORT;
  }
  m_pTexture[0].reset(new (std::nothrow) GLESTexture());
  if (!m_pTexture[0]) {
    VIRAV_LOG::LogError(m_nWndPort, kErrAlloc,
                        "OpenGL Get HWD Texture Failed. Alloc OpenGL Texture Failed.");
    return SR_ERR_ALLOC;
  }
  m_pTexture[0]->Create();
  *texture = m_pTexture[0]->GetTexture();
  return SR_OK;
}

// Sizes below 1 are refused, so CaptureScreen can read a stored 0 as "not set".
int CGLESRender::SetWndResolution(int sub, int width, int height) {
  if (BadSub(sub) || width < 1 || height < 1) {
    VIRAV_LOG::LogError(m_nWndPort, kErrGeneral,
                        "OpenGL Set Wnd Resolution Failed. Input Param Error.");
    return SR_ERR_PARAM;
  }
  if (!m_pSubRender[sub]) {
    VIRAV_LOG::LogError(m_nWndPort, kErrMissing,
                        "OpenGL Set Wnd Resolution Failed. m_pSubRender nPort is NULL.");
    return SR_ERR_ORDER;
  }
  return m_pSubRender[sub]->SetWndResolution(width, height);
}

// Must precede the first sub-port, because AddSubPort hands the flag to a drawer only when
// creating it. It cannot be switched off, and a second call returns SR_ERR_ORDER.
int CGLESRender::SetIOSFlutterFlag() {
  if (flutter_) return SR_ERR_ORDER;
  for (const auto& s : m_pSubRender) {
    if (s) return SR_ERR_ORDER;
  }
  flutter_ = true;
  return SR_OK;
}
