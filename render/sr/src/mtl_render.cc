/*
 * Uploads video frames as planes, converts them into one shared RGBA target and draws that target,
 * or the planes themselves, into up to 32 sub-ports, each with a command queue of its own. Init
 * sets the format, AddSubPort fills a slot, UpdateFrameData loads the planes and Display draws one
 * sub-port. An upload may put the conversion off: conversion_pending_ then says that the target is
 * behind the planes, and RenderToTarget runs when a display, a mosaic or a splice needs it. The
 * sub-ports also share fish_, which holds the fisheye circle and the PTZ views and exists only
 * once an effect has asked for it. Calls on a single sub-port look it up through Sub and are
 * handed on.
 */
#include "mtl_render.h"

#include <math.h>
#include <string.h>

#include <new>
#include <string>
#include <utility>

#include "platform/pixel_buffer.h"
#include "render_log.h"

namespace {

using VIRAV_LOG::kErrAlloc;
using VIRAV_LOG::kErrMetalTarget;

// The cast turns a negative number into a very large one, so one comparison covers both ends: -1
// becomes 4294967295 and is refused like 32.
bool BadSub(int sub) { return static_cast<unsigned>(sub) > 31; }

// The planes of a frame format this back end uploads; 0 for one it cannot take.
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

// One string serves every instance in the process, so a step set here keeps failing until
// SetTestFailure is called again.
std::string g_test_failure;  // tests only: the render-target step made to fail
bool Fails(const char* step) { return g_test_failure == step; }

}  // namespace

void CMTLRender::SetTestFailure(const char* step) { g_test_failure = step != nullptr ? step : ""; }

// DeInit keeps the command queues, so they are released here, after the sub-ports, textures and
// target that were used with them.
CMTLRender::~CMTLRender() {
  DeInit();
  for (auto& q : queues_) q.reset();
  queue_.reset();
}

// May be called again: the device and the queue are kept, and sub-ports stay. An unsupported
// format is refused before the stored format or the planes are touched, so the previous format
// goes on working.
int CMTLRender::Init(tagSRPixelFormat format) {
  if (device_ == nullptr) {
    if (int r = MetalDevice(&device_); r != SR_OK) return r;
  }
  if (!queue_) {
    queue_.reset(device_->NewCommandQueue());
    if (!queue_) return SR_ERR_SUPPORT;
  }
  const int planes = PlaneCount(format);
  if (planes == 0) return SR_ERR_SUPPORT;
  plane_count_ = planes;
  // Planes and the conversion pipeline are made for one format.
  if (format != m_enPixelFormat) ReleaseFrameObjects();
  m_enPixelFormat = format;
  return SR_OK;
}

// Drops what depends on the frame format and clears both flags, which describe the planes and
// target now gone. Display answers SR_ERR_ORDER until the next upload. The image adjustments live
// in m_pRenderToTex, so they are lost here too and must be set again.
void CMTLRender::ReleaseFrameObjects() {
  for (auto& p : planes_) p.reset();
  m_pRTRGBA.reset();
  m_pRenderToTex.reset();
  whole_frame_ = false;
  conversion_pending_ = false;
}

// Removes sub-ports, frames and fisheye state but leaves the device, the queues and the format, so
// sub-ports can be added and frames uploaded afterwards without another Init.
int CMTLRender::DeInit() {
  ReleaseFrameObjects();
  for (auto& s : subs_) s.reset();
  aligned_ = AlignedFrame();
  fish_.reset();
  window_sub_ = -1;
  return SR_OK;
}

// Tells a number out of range (SR_ERR_PARAM) from an empty slot (SR_ERR_ORDER). The code is
// written only on failure, which is why callers start it at SR_OK.
CMTLSubRender* CMTLRender::Sub(int sub, int* code) const {
  if (BadSub(sub)) {
    *code = SR_ERR_PARAM;
    return nullptr;
  }
  if (!subs_[sub]) {
    *code = SR_ERR_ORDER;
    return nullptr;
  }
  return subs_[sub].get();
}

// Takes the lowest free number and writes it to out only when everything has worked. Once the slot
// is filled, each failure goes through DelSubPort, so that no half-made sub-port keeps the number,
// a fisheye record or the window role.
int CMTLRender::AddSubPort(int* out, void* layer, tagSRDisplayEffect effect) {
  if (out == nullptr || layer == nullptr) return SR_ERR_PARAM;
  if (device_ == nullptr) return SR_ERR_ORDER;
  // The plain picture, the flat fisheye effects and the meshes have shader functions on this back
  // end; 11 and 12 have no geometry.
  const bool mesh = effect == 10 || (effect >= 13 && effect <= 23);
  if (effect != 0 && !IsFlatFisheye(effect) && !mesh) return SR_ERR_SUPPORT;
  int sub = -1;
  for (int i = 0; i < 32 && sub < 0; ++i) {
    if (!subs_[i]) sub = i;
  }
  if (sub < 0) return SR_ERR_NO_PORT;
  // A queue outlives its sub-port: a number that is used again finds the one made for it before.
  if (!queues_[sub]) {
    queues_[sub].reset(device_->NewCommandQueue());
    if (!queues_[sub]) return SR_ERR_SUPPORT;
  }
  subs_[sub].reset(new (std::nothrow) CMTLSubRender());
  if (!subs_[sub]) return SR_ERR_ALLOC;
  // The new sub-port starts from the first fisheye record that exists, whichever sub-port it
  // belongs to; it stays null when there is none.
  tagSRFECParam* found = nullptr;
  if (fish_) {
    for (int i = 0; i < 32 && found == nullptr; ++i) {
      tagSRFECParam* record = nullptr;
      if (fish_->GetRenderParam(i, &record) == SR_OK) found = record;
    }
  }
  subs_[sub]->SetRenderMode(true);
  const int result =
      subs_[sub]->Init(device_, static_cast<qmtl::Layer*>(layer), SR_PF_RGBA, effect, found);
  if (result != SR_OK) {
    DelSubPort(sub);
    return result;
  }
  // Effects 0, 22 and 23 get no fisheye record. The manager is made by the first effect that needs
  // one.
  if (effect != 0 && effect != 22 && effect != 23) {
    if (!fish_) {
      fish_.reset(new (std::nothrow) CFishParamManager());
      if (!fish_) {
        DelSubPort(sub);
        return SR_ERR_ALLOC;
      }
      // The mode may have been set before there was a manager; it was kept for this moment.
      fish_->SetPTZDisplayMode(ptz_display_mode_);
    }
    // These effects claim the role of window sub-port, on which the PTZ outlines are drawn, and
    // only one may hold it. When a second is refused, DelSubPort leaves the role alone because
    // window_sub_ is not its number.
    if (effect == 1 || (effect >= 5 && effect <= 9)) {
      if (window_sub_ != -1) {
        DelSubPort(sub);
        return SR_ERR_SUPPORT;
      }
      window_sub_ = sub;
    }
    if (int added = fish_->AddSubPortFishParam(sub, effect); added != SR_OK) {
      DelSubPort(sub);
      return added;
    }
    // The arc spheres start from a circle of their own when the picture's does not suit them,
    // as on OpenGL ES.
    const tagSRFECParam* own = nullptr;
    tagSRFishParam circle{};
    circle.nUpdateType = 1;
    // Effect 18 needs a circle that reaches the top and bottom of the picture. A record with fRY1
    // = 0.1 starts inside it, so the range -0.3 to 1.3 is set instead. Effect 19 makes the same
    // test from left to right.
    if (effect == 18 && (found == nullptr || found->fRY1 > 0 || found->fRY2 < 1)) {
      circle.fRXLeft = 0.05f, circle.fRXRight = 0.95f, circle.fRYTop = -0.3f,
      circle.fRYBottom = 1.3f;
      fish_->SetFishParam(sub, &circle);
    } else if (effect == 19 && (found == nullptr || found->fRX1 > 0 || found->fRX2 < 1)) {
      circle.fRXLeft = -0.16f, circle.fRXRight = 1.16f, circle.fRYTop = 0.005f,
      circle.fRYBottom = 0.995f;
      fish_->SetFishParam(sub, &circle);
    }
    // The mesh follows the sub-port's own record, as the first OpenGL ES draw builds it.
    tagSRFECParam* record = nullptr;
    // Only mesh effects build their geometry here. The record is read after the circle may have
    // been replaced, so the mesh gets the new one.
    if (mesh && fish_->GetRenderParam(sub, &record) == SR_OK) own = record;
    if (own != nullptr) {
      subs_[sub]->SetFishParam(own);
      if (int built = subs_[sub]->InitVideoVertex(own); built != SR_OK) {
        DelSubPort(sub);
        return built;
      }
    }
  }
  if (fish_) fish_->ComputePTZPoints();
  *out = sub;
  return SR_OK;
}

// Also the undo step of AddSubPort, so it may run for a sub-port that has no fisheye record yet;
// the manager's answer is therefore not passed on.
int CMTLRender::DelSubPort(int sub) {
  if (BadSub(sub)) return SR_ERR_PARAM;
  if (!subs_[sub]) return SR_ERR_ORDER;
  subs_[sub].reset();  // its command queue stays for the number's next sub-port
  if (fish_) fish_->DelSubPortFishParam(sub);
  if (window_sub_ == sub) window_sub_ = -1;
  return SR_OK;
}

// Loads one frame and converts it, or leaves the conversion for later. With a splice, the frame
// fills only a part of a larger picture that is put together over several calls.
int CMTLRender::UpdateFrameData(uint8_t* data, int width, int height, tagSRCropInfo* crop,
                                tagSRSpliceParam* splice, void*) {
  if (data == nullptr || width < 1 || height < 1) return SR_ERR_PARAM;
  if (plane_count_ == 0) return SR_ERR_SUPPORT;
  if (m_enPixelFormat == SR_PF_HARD) {
    // For hardware frames the data pointer is a pixel buffer object, not the first byte of a
    // picture.
    return UploadPixelBuffer(reinterpret_cast<platform::PixelBuffer*>(data), width, height, crop,
                             splice);
  }
  // AlignFrameData is given the crop here, so the source is the whole aligned frame; the hardware
  // path narrows this rectangle instead.
  source_ = tagSRRectF{0, 1, 0, 1};
  const int aligned = AlignFrameData(m_enPixelFormat, data, width, height, crop, &aligned_);
  if (aligned == SR_ERR_ALLOC) {
    // A frame copy that cannot be made releases the whole back end; sub-ports must be added
    // again.
    DeInit();
    return SR_ERR_ALLOC;
  }
  if (aligned != SR_OK) return aligned;
  // A splice draws over the last whole frame: that frame is converted before its planes go.
  if (splice != nullptr && conversion_pending_) {
    if (int r = RenderToTarget(nullptr, false); r != SR_OK) return r;
  }
  const int w = aligned_.width, h = aligned_.height;
  // These are set only after the pending conversion above, which still reads the size of the frame
  // before.
  frame_width_ = w;
  frame_height_ = h;
  if (int r = EnsurePlanes(w, h); r != SR_OK) return r;
  const uint8_t* frame = aligned_.frame;
  // Chroma planes hold a quarter of the luma bytes each. A frame of 8 by 4 has 32 luma bytes, so
  // its chroma starts at 32 and at 32 * 5 / 4 = 40.
  const size_t luma = static_cast<size_t>(w) * h;
  planes_[0]->SetData(frame);
  switch (m_enPixelFormat) {
    case SR_PF_YV12:
      // YV12 stores V before U and I420 the other way round. Swapping the offsets puts U in plane
      // 1 and V in plane 2 for both.
      planes_[1]->SetData(frame + luma * 5 / 4);
      planes_[2]->SetData(frame + luma);
      break;
    case SR_PF_I420:
      planes_[1]->SetData(frame + luma);
      planes_[2]->SetData(frame + luma * 5 / 4);
      break;
    default:
      planes_[1]->SetData(frame + luma);
      break;
  }
  whole_frame_ = false;
  conversion_pending_ = false;
  // The flags are cleared first because RenderToTarget sets conversion_pending_ itself when it
  // defers. With mipmaps on it cannot defer.
  const int r = RenderToTarget(splice, !m_bMipmapOpen);
  // Only a whole frame loaded without error may later be drawn straight from its planes;
  // OneDrawShows relies on this.
  whole_frame_ = r == SR_OK && splice == nullptr;
  return r;
}

// Makes missing planes and fits existing ones to the frame. A luma plane of 1920 by 1080 goes with
// chroma of 960 by 540, one texture with two channels for the NV and hardware formats and two
// textures with one channel for the others. A plane that cannot be created is dropped, so the next
// frame tries again.
int CMTLRender::EnsurePlanes(int w, int h) {
  const int two = m_enPixelFormat == SR_PF_NV12 || m_enPixelFormat == SR_PF_NV21 ||
                  m_enPixelFormat == SR_PF_HARD;
  for (int i = 0; i < plane_count_; ++i) {
    const int pw = i == 0 ? w : w / 2, ph = i == 0 ? h : h / 2;
    const int kind = i == 0 ? MTL_PF_R8 : two ? MTL_PF_RG8 : MTL_PF_R8;
    if (!planes_[i]) {
      planes_[i].reset(new (std::nothrow) MTLTexture());
      if (!planes_[i]) return SR_ERR_ALLOC;
      if (int r = planes_[i]->Create(pw, ph, kind, false, false, device_); r != SR_OK) {
        planes_[i].reset();
        return r;
      }
    }
    if (int r = planes_[i]->Resize(pw, ph, false); r != SR_OK) return r;
  }
  return SR_OK;
}

// The platform's picture: its two planes are read in place (rows as far apart as the buffer
// keeps them) under a read-only lock; a crop picks the source rectangle, as on OpenGL ES.
int CMTLRender::UploadPixelBuffer(platform::PixelBuffer* buffer, int width, int height,
                                  const tagSRCropInfo* crop, tagSRSpliceParam* splice) {
  // The picture may be smaller than its buffer but not larger. Both sides must be at least 2, as
  // half of 1 would make an empty chroma plane.
  if (width > buffer->width() || height > buffer->height() || buffer->plane_count() < 2 ||
      width < 2 || height < 2) {
    return SR_ERR_PARAM;
  }
  tagSRRectF source{0, 1, 0, 1};
  if (!CropEmpty(crop)) {
    if (!CropFits(*crop, width, height)) return SR_ERR_PARAM;
    source = CropSource(*crop);
  }
  // This runs before the planes are resized and overwritten, while they still hold the frame that
  // the splice is to be drawn over.
  if (splice != nullptr && conversion_pending_) {
    if (int r = RenderToTarget(nullptr, false); r != SR_OK) return r;
  }
  if (int r = EnsurePlanes(width, height); r != SR_OK) return r;
  if (buffer->Lock(platform::kPixelBufferLockReadOnly) != 0) return SR_ERR_PARAM;
  int r = planes_[0]->SetData(buffer->BaseAddress(0), buffer->BytesPerRow(0));
  if (r == SR_OK) r = planes_[1]->SetData(buffer->BaseAddress(1), buffer->BytesPerRow(1));
  // Unlocked before the result is looked at, so a failed upload does not leave the buffer locked.
  buffer->Unlock(platform::kPixelBufferLockReadOnly);
  if (r != SR_OK) return r;
  frame_width_ = width;
  frame_height_ = height;
  source_ = source;
  whole_frame_ = false;
  conversion_pending_ = false;
  const bool whole = CropEmpty(crop);
  // A cropped frame is converted at once and does not count as whole, so no sub-port draws it from
  // the planes.
  r = RenderToTarget(splice, whole && !m_bMipmapOpen);
  whole_frame_ = r == SR_OK && splice == nullptr && whole;
  return r;
}

// Says whether drawing the planes directly gives this sub-port the same picture as going through
// the target. In doubt the answer has to be false, which costs only a conversion.
bool CMTLRender::OneDrawShows(const CMTLSubRender& render) const {
  // The OpenGL ES back end's rule: mipmaps, a callback given the target and the mesh effects
  // need the converted picture itself; a dewarping converts the planes where it samples them
  // unless the conversion adjusts the picture.
  const int effect = render.GetDisplayEffect();
  const bool dewarp = IsFlatFisheye(effect);
  if (!whole_frame_ || !m_pRenderToTex || m_bMipmapOpen || render.antialias() ||
      render.hands_out_texture() || (effect != 0 && !dewarp) || render.post_processing_on()) {
    return false;
  }
  if (dewarp) return !m_pRenderToTex->post_processing_on();
  // Conversion is linear in the samples; the adjustments are not, so with them one pass only
  // where every window pixel falls on a texel centre of the frame.
  if (!m_pRenderToTex->post_processing_on()) return true;
  const tagSRRectF& d = render.view().destination_rect();
  if (d.fTop != 0 || d.fBottom != 1 || d.fLeft != 0 || d.fRight != 1) return false;
  const tagSRRectF& s = render.view().source_rect();
  // A source from 0.25 to 0.75 of a frame 1920 wide runs from 480 to 1440. Both are whole texels,
  // so a window 960 wide shows them one to one.
  const float left = s.fLeft * frame_width_, right = s.fRight * frame_width_;
  const float top = s.fTop * frame_height_, bottom = s.fBottom * frame_height_;
  // The tolerance takes up float rounding, as with 0.1f * 1920, which is not exactly 192.
  auto whole = [](float v) { return fabsf(v - roundf(v)) < 1e-3f; };
  if (!whole(left) || !whole(right) || !whole(top) || !whole(bottom)) return false;
  int ww = 0, wh = 0;
  render.GetWndResolution(&ww, &wh);
  const int rotation = render.view().rotation();
  // For these two rotations the picture lies on its side, so the window's width is compared with
  // the height of the source.
  if (rotation == 2 || rotation == 4) std::swap(ww, wh);
  return ww == static_cast<int>(roundf(right - left)) &&
         wh == static_cast<int>(roundf(bottom - top));
}

// Sets up the target and the conversion pass, then either marks the conversion as pending or runs
// it and waits. The target has the frame's size, or the size of the assembled picture for a
// splice. The set-up is done even when deferring, because Display needs the target and RenderFrame
// takes the conversion object.
int CMTLRender::RenderToTarget(tagSRSpliceParam* splice, bool defer) {
  using VIRAV_LOG::LogError;
  int w = frame_width_, h = frame_height_;
  if (splice != nullptr) {
    w = splice->nWidth;
    h = splice->nHeight;
  }
  if (w < 0 || h < 0 || Fails("negative")) {
    LogError(window_sub_, kErrMetalTarget, "VIRAV The Render Target Width Or Height is Negative");
  }
  for (auto& s : subs_) {
    if (s && w >= 1 && h >= 1) s->SetVideoResolution(w, h);
  }
  // A target is made with or without mipmaps, so a change of that setting means a new one; a
  // change of size alone is left to Resize.
  if (!m_pRTRGBA || target_mipmaps_ != m_bMipmapOpen) {
    m_pRTRGBA.reset(Fails("target alloc") ? nullptr : new (std::nothrow) MTLRenderTarget());
    if (!m_pRTRGBA) {
      LogError(window_sub_, kErrAlloc,
               m_bMipmapOpen ? "VIRAV m_bMipmapOpen true. Alloc Memory m_pRTRGBA is Failed"
                             : "VIRAV m_bMipmapOpen false. Alloc Memory m_pRTRGBA is Failed");
      return SR_ERR_ALLOC;
    }
    const int r =
        Fails("target create") ? SR_ERR_ALLOC : m_pRTRGBA->Create(w, h, m_bMipmapOpen, device_);
    if (r != SR_OK) {
      LogError(window_sub_, kErrMetalTarget,
               m_bMipmapOpen
                   ? "VIRAV m_bMipmapOpen true. Create Render Target is Failed. nRtn = %0x"
                   : "VIRAV m_bMipmapOpen false. Create Render Target is Failed. nRtn = %0x",
               r);
      // Dropping the failed target makes the next call create it again instead of resizing it.
      m_pRTRGBA.reset();
      return r;
    }
    target_mipmaps_ = m_bMipmapOpen;
  }
  if (int r = Fails("target resize") ? SR_ERR_PARAM : m_pRTRGBA->Resize(w, h, m_bMipmapOpen);
      r != SR_OK) {
    LogError(window_sub_, kErrMetalTarget,
             "VIRAV The Size has Changed, Update Render Target. nRtn = %0x", r);
    return r;
  }
  if (!m_pRenderToTex) {
    m_pRenderToTex.reset(new (std::nothrow) CMTLSubRender());
    if (!m_pRenderToTex) {
      LogError(window_sub_, kErrAlloc, "VIRAV Alloc Memory m_pRenderToTex is Failed");
      return SR_ERR_ALLOC;
    }
    // The conversion is itself a sub-render, with no layer and effect 0. It is made for the
    // current format and lasts until ReleaseFrameObjects.
    if (int r = m_pRenderToTex->Init(device_, nullptr, m_enPixelFormat, 0, nullptr); r != SR_OK) {
      LogError(window_sub_, kErrMetalTarget, "VIRAV m_pRenderToTex Init Failed");
      m_pRenderToTex.reset();
      return r;
    }
  }
  MTLTexture* planes[3] = {planes_[0].get(), planes_[1].get(), planes_[2].get()};
  if (int r = m_pRenderToTex->SetTextures(planes, plane_count_); r != SR_OK) {
    LogError(window_sub_, kErrMetalTarget, "VIRAV m_pRenderToTex Set Textures Failed");
    return r;
  }
  // For the conversion the target plays the part of the window.
  if (int r = m_pRenderToTex->SetWndResolution(w, h); r != SR_OK) {
    LogError(window_sub_, kErrMetalTarget, "VIRAV m_pRenderToTex Set Wnd Resolution Failed");
    return r;
  }
  tagSRRectF whole{0, 1, 0, 1};
  // A splice names the part of the target its frame fills: in a target 3840 wide, a rectangle from
  // 0.5 to 1 covers columns 1920 to 3840.
  tagSRRectF rect = splice != nullptr ? splice->stDisplayRect : whole;
  if (int r = m_pRenderToTex->SetDisplayRect(&rect, SR_RT_DESTINATION); r != SR_OK) {
    LogError(window_sub_, kErrMetalTarget,
             splice != nullptr ? "VIRAV pstSpliceParam isnt NULL, m_pRenderToTex Set Display Rect "
                                 "Failed"
                               : "VIRAV m_pRenderToTex Set Display Rect Failed");
    return r;
  }
  if (int r = m_pRenderToTex->SetDisplayRect(&source_, SR_RT_SOURCE); r != SR_OK) return r;
  // A sub-port that draws the planes in one pass never needs the converted picture; the others
  // convert it when they display (mipmaps are made here, at upload).
  if (defer && splice == nullptr) {
    // By now the target and the pass exist, so failures in making them have been reported at
    // upload and not at a later display.
    conversion_pending_ = true;
    return SR_OK;
  }
  MtlRef<qmtl::CommandBuffer> commands(queue_->NewCommandBuffer());
  qmtl::RenderPassDescriptor* pass = m_pRTRGBA->GetFBO();
  if (pass == nullptr || !commands) {
    LogError(window_sub_, kErrMetalTarget,
             splice != nullptr ? "VIRAV pstSpliceParam is not NULL. Get FBO Failed"
                               : "VIRAV pstSpliceParam is NULL. Get FBO Failed");
    return SR_ERR_PARAM;
  }
  // Spliced frames add up in the target; a whole frame replaces it.
  pass->color.load = splice != nullptr ? qmtl::LoadAction::kLoad : qmtl::LoadAction::kClear;
  pass->color.clear[0] = pass->color.clear[1] = pass->color.clear[2] = 0;
  pass->color.clear[3] = 0;
  MtlRef<qmtl::RenderCommandEncoder> encoder(commands->NewRenderCommandEncoder(*pass));
  if (!encoder) return SR_ERR_ALLOC;
  const int drawn = m_pRenderToTex->Render(encoder.get());
  // Metal requires an encoder to be ended before it is released, so this comes before the error
  // return. A failed draw is then not committed.
  encoder->EndEncoding();
  if (drawn != SR_OK) return drawn;
  if (m_bMipmapOpen) {
    MTLTexture* colour = m_pRTRGBA->GetTexture();
    if (colour == nullptr) {
      LogError(window_sub_, kErrMetalTarget, "VIRAV Get Texture1 Failed");
      return SR_ERR_PARAM;
    }
    if (colour->GetTexture() == nullptr) {
      LogError(window_sub_, kErrMetalTarget, "VIRAV Get Texture2 Failed");
      return SR_ERR_PARAM;
    }
    // Blits need an encoder of their own, opened after the render encoder has ended. Being in the
    // same command buffer, the mipmaps are made from the finished picture.
    MtlRef<qmtl::BlitCommandEncoder> blit(commands->NewBlitCommandEncoder());
    if (blit) {
      blit->GenerateMipmaps(colour->GetTexture());
      blit->EndEncoding();
    }
  }
  commands->Commit();
  // Sub-ports draw on queues of their own, and Metal sets no order between queues. Waiting makes
  // sure that the target is complete before one of them samples it.
  commands->WaitUntilCompleted();
  // A pass the GPU refused leaves the target as it was (a whole frame is tried again).
  if (commands->status() != 1) return SR_ERR_METAL;
  conversion_pending_ = false;
  return SR_OK;
}

// Draws one sub-port into its window, or into the capture target while CaptureScreen is running.
// The picture goes first, then the PTZ outlines, then the caller's callback, all in one pass.
int CMTLRender::Display(int sub) {
  int code = SR_OK;
  CMTLSubRender* render = Sub(sub, &code);
  if (render == nullptr) return code;
  // There is no target until a frame has been uploaded.
  if (!m_pRTRGBA) return SR_ERR_ORDER;
  // Once the target holds the frame every sub-port samples it, as on OpenGL ES: drawn from the
  // planes, colours the conversion clips would be filtered before the clipping instead of after.
  const bool one_pass = conversion_pending_ && OneDrawShows(*render);
  // The first sub-port that cannot use the planes pays for the conversion; those displayed after
  // it find the target ready.
  if (conversion_pending_ && !one_pass) {
    if (int r = RenderToTarget(nullptr, false); r != SR_OK) return r;
  }
  MTLTexture* target = m_pRTRGBA->GetTexture();
  render->SetTextures(&target, 1);
  if (fish_) {
    // The record is fetched at each display, so PTZ moves made since the last one take effect
    // here.
    tagSRFECParam* record = nullptr;
    if (fish_->GetRenderParam(sub, &record) == SR_OK) render->SetFishParam(record);
  }
  // The picture as captured is cut where a PTZ view of it is shown beside it.
  if (render->GetDisplayEffect() == 1) {
    bool cut = false;
    for (const auto& other : subs_) {
      if (!other || other.get() == render) continue;
      const int e = other->GetDisplayEffect();
      cut = cut || e == 2 || e == 3 || e == 4 || e == 24;
    }
    render->SetCutFlag(cut);
  }
  MtlRef<qmtl::CommandBuffer> commands(queues_[sub]->NewCommandBuffer());
  if (!commands) return SR_ERR_ALLOC;
  const bool capturing = render->IsCapturing();
  MtlRef<qmtl::Drawable> drawable;
  qmtl::RenderPassDescriptor pass;
  if (capturing) {
    if (capture_target_ == nullptr || capture_target_->GetFBO() == nullptr) return SR_ERR_ORDER;
    // The descriptor is copied, so the load action set here does not change the capture target's
    // own.
    pass = *capture_target_->GetFBO();
    pass.color.load = qmtl::LoadAction::kClear;
  } else {
    if (int r = render->UpdateWindow(); r != SR_OK) return r;
    drawable.reset(render->GetDrawable());
    if (!drawable) return SR_ERR_ALLOC;
    pass.color.texture = drawable->texture();
    pass.color.load = qmtl::LoadAction::kClear;
    MTLTexture* depth = render->GetDepthTexture();
    pass.depth.texture = depth != nullptr ? depth->GetTexture() : nullptr;
  }
  pass.color.clear[0] = pass.color.clear[1] = pass.color.clear[2] = pass.color.clear[3] = 0;
  MtlRef<qmtl::RenderCommandEncoder> encoder(commands->NewRenderCommandEncoder(pass));
  if (!encoder) return SR_ERR_ALLOC;
  MTLTexture* planes[3] = {planes_[0].get(), planes_[1].get(), planes_[2].get()};
  const int drawn = one_pass ? render->RenderFrame(encoder.get(), m_enPixelFormat, planes,
                                                   *m_pRenderToTex, frame_width_, frame_height_)
                             : render->Render(encoder.get());
  if (int r = drawn; r != SR_OK) {
    render->EndPass();
    encoder->EndEncoding();
    return r;  // nothing is committed
  }
  // Overlays can only be encoded while the pass is open, so the outlines and the callback come
  // before EndPass. What the callback draws lies over the outlines, and captures leave the
  // outlines out.
  if (!capturing && sub == window_sub_) DrawPTZLines();
  render->DoCallBack(sub);
  render->EndPass();
  encoder->EndEncoding();
  // Metal wants the drawable scheduled before the command buffer is committed.
  if (!capturing) commands->PresentDrawable(drawable.get());
  commands->Commit();
  // A capture is read back by the CPU right after this, so the GPU must have finished; a window
  // need not wait.
  if (capturing) commands->WaitUntilCompleted();
  // A refused pass presents nothing (or leaves the capture target undefined).
  return commands->status() == 2 ? SR_ERR_METAL : SR_OK;
}

// The PTZ outlines on the window sub-port, inside its pass, as the OpenGL ES back end draws them.
void CMTLRender::DrawPTZLines() {
  if (!fish_) return;
  const int mode = fish_->GetPTZDisplayMode();
  if (mode != 1 && mode != 2) return;
  const int window = window_sub_;
  if (window < 0 || window >= CFishParamManager::kPorts || !subs_[window]) return;
  // The point array is made once and reused. If it cannot be made, the outlines are missing but
  // the picture is still shown.
  if (!ptz_points_) {
    ptz_points_.reset(new (std::nothrow) tagSRPointF[CFishParamManager::kOutlinePoints]);
    if (!ptz_points_) return;
  }
  CMTLSubRender* const target = subs_[window].get();
  // The manager works out the outlines and calls back twice over: to ask which numbers hold a
  // sub-port and to draw each outline. The result of DrawLines is not used, so one that fails does
  // not stop the frame.
  fish_->WalkPTZOutlines(
      window, target->GetDisplayEffect() == 1, [this](int sub) { return subs_[sub] != nullptr; },
      ptz_points_.get(),
      [target](tagSRPointF* points, int count, bool closed, tagSRColorF* colour, int width) {
        target->DrawLines(points, count, closed, colour, width, false);
      });
}

// Expands to a whole method body, declaring code and render and returning, so it must stand alone
// and no parameter may have those names. Commas in the forwarded call are protected by its own
// parentheses.
#define MTL_FORWARD(call)                  \
  int code = SR_OK;                        \
  CMTLSubRender* render = Sub(sub, &code); \
  if (render == nullptr) return code;      \
  return render->call

int CMTLRender::SetDisplayRect(int sub, tagSRRectF* rect, tagSRSetRectType type) {
  MTL_FORWARD(SetDisplayRect(rect, type));
}
int CMTLRender::SetCallBack(int sub, SRDrawCallBack callback, void* user, tagSRCallBackType type) {
  MTL_FORWARD(SetCallBack(callback, user, type));
}
int CMTLRender::SetViewParam(int sub, tagSRViewType view, float value) {
  MTL_FORWARD(SetViewParam(view, value));
}
int CMTLRender::GetViewParam(int sub, tagSRViewType view, float* value) {
  MTL_FORWARD(GetViewParam(view, value));
}
int CMTLRender::GetSpecialViewParam(int sub, tagSRSpecialViewType special, tagSRViewType view,
                                    float* value) {
  MTL_FORWARD(GetSpecialViewParam(special, view, value));
}
int CMTLRender::GetCaptureSize(int sub, int* width, int* height, int* bytes) {
  MTL_FORWARD(GetCaptureSize(width, height, bytes));
}
int CMTLRender::SetRenderState(int sub, tagSRRenderStateType state, float value) {
  MTL_FORWARD(SetRenderState(state, value));
}
int CMTLRender::SetAnimation(int sub, tagSRAnimationType type, int step, int steps) {
  MTL_FORWARD(SetAnimation(type, step, steps));
}

int CMTLRender::SetAntialias(int sub, bool on) {
  int code = SR_OK;
  CMTLSubRender* render = Sub(sub, &code);
  if (render == nullptr) return code;
  // Mipmaps belong to the shared target, so this is one setting for the back end, whichever
  // sub-port it comes through. The target is rebuilt at the next RenderToTarget.
  m_bMipmapOpen = on;
  return render->SetAntialias(on);
}

int CMTLRender::DrawLines(int sub, tagSRPointF* points, int count, bool closed, tagSRColorF* color,
                          int width, bool fill) {
  MTL_FORWARD(DrawLines(points, count, closed, color, width, fill));
}
int CMTLRender::DrawLinesEx(int sub, tagSRLineParam* lines, int count, int points, bool fill) {
  // Tested before the lookup, so null lines give SR_ERR_PARAM even when the slot is empty.
  if (lines == nullptr) return SR_ERR_PARAM;
  MTL_FORWARD(DrawLinesEx(lines, count, points, fill));
}
int CMTLRender::SetFontPath(int sub, const char* path) { MTL_FORWARD(SetFontPath(path)); }
int CMTLRender::DrawFont(int sub, wchar_t* text, tagSRPointF* position, tagSRColorF* color,
                         int glyph_width, int glyph_height, bool background,
                         tagSRColorF* background_color, float angle) {
  MTL_FORWARD(DrawFont(text, position, color, glyph_width, glyph_height, background,
                       background_color, angle));
}
int CMTLRender::DrawFontEx(int sub, tagSRFontParam* fonts, int count) {
  MTL_FORWARD(DrawFontEx(fonts, count));
}
#undef MTL_FORWARD

int CMTLRender::DrawImage(int sub, uint8_t* pixels, int width, int height, tagSRRectF* target,
                          tagSRPixelFormat format, float alpha) {
  if (!queue_) return SR_ERR_SUPPORT;
  int code = SR_OK;
  CMTLSubRender* render = Sub(sub, &code);
  if (render == nullptr) return code;
  return render->DrawImage(pixels, width, height, target, format, alpha, queue_.get());
}
// Bad arguments do not set off a conversion; they go on to the sub-port's DrawMosaic, which
// refuses them.
int CMTLRender::DrawMosaic(int sub, tagSRRectF* rects, int block) {
  int code = SR_OK;
  CMTLSubRender* render = Sub(sub, &code);
  if (render == nullptr) return code;
  // A frame the sub-port drew from its planes in one pass is not in the target yet; the mosaic
  // samples it there. The conversion runs on the back end's queue and is complete before the
  // sub-port's pass is committed.
  if (conversion_pending_ && rects != nullptr && block >= 1) {
    if (int r = RenderToTarget(nullptr, false); r != SR_OK) return r;
    MTLTexture* target = m_pRTRGBA ? m_pRTRGBA->GetTexture() : nullptr;
    if (target == nullptr) return SR_ERR_ORDER;
    render->SetTextures(&target, 1);
  }
  return render->DrawMosaic(rects, block);
}

// An update of type 1 moves the circle that all sub-ports share, so each of them rebuilds its
// geometry. The same circle again returns early and saves that work. Other types change only the
// manager's record, which Display picks up.
int CMTLRender::SetFishParam(int sub, tagSRFishParam* param) {
  if (BadSub(sub)) return SR_ERR_PARAM;
  if (!fish_) return SR_ERR_ORDER;
  if (param == nullptr) return SR_ERR_PARAM;
  const bool circle = param->nUpdateType == 1;
  if (circle && fish_->SameCircle(*param)) return SR_OK;
  const int result = fish_->SetFishParam(sub, param);
  if (result == SR_OK && circle) {
    for (auto& render : subs_) {
      if (render) {
        render->ReInitGeometry(param->fRXLeft, param->fRXRight, param->fRYTop, param->fRYBottom);
      }
    }
  }
  return result;
}
int CMTLRender::GetFishParam(int sub, tagSRFishParam* param) {
  if (BadSub(sub)) return SR_ERR_PARAM;
  if (!fish_) return SR_ERR_ORDER;
  return fish_->GetFishParam(sub, param);
}
int CMTLRender::SetPTZPort(int sub) { return fish_ ? fish_->SetPTZPort(sub) : SR_ERR_ORDER; }
int CMTLRender::GetPTZPort(float x, float y, int* sub) {
  return fish_ ? fish_->GetPTZPort(x, y, sub) : SR_ERR_ORDER;
}
int CMTLRender::SetPTZColor(int sub, tagSRColorF* color) {
  return fish_ ? fish_->SetPTZColor(sub, color) : SR_ERR_ORDER;
}
int CMTLRender::GetPTZColor(int sub, tagSRColorF* color) {
  return fish_ ? fish_->GetPTZColor(sub, color) : SR_ERR_ORDER;
}
int CMTLRender::SetPTZDisplayMode(tagSRPTZDisplayMode mode) {
  ptz_display_mode_ = mode;
  // Before there is a manager the mode is only remembered and the call succeeds, unlike the PTZ
  // calls above, which answer SR_ERR_ORDER.
  return fish_ ? fish_->SetPTZDisplayMode(mode) : SR_OK;
}

// The sub-port number is only checked for range, as the values are shared. They can be set once
// the first frame has made the conversion pass. A frame already in the target is not converted
// again, so a new value shows from the next upload.
int CMTLRender::SetImagePostProcess(int sub, tagSRPostProcType type, float value) {
  if (BadSub(sub)) return SR_ERR_PARAM;
  // The conversion pass carries it, so it acts on every sub-port.
  if (!m_pRenderToTex) return SR_ERR_ORDER;
  return m_pRenderToTex->SetImagePostProcess(type, value);
}

int CMTLRender::GetImagePostProcess(int sub, tagSRPostProcType type, float* value) {
  int code = SR_OK;
  if (Sub(sub, &code) == nullptr) return code;
  if (!m_pRenderToTex) return SR_ERR_ORDER;
  return m_pRenderToTex->GetImagePostProcess(type, value);
}

// Reuses Display: BeginCapture lends a target and the capture size, the sub-port takes that size
// as its window for one draw, and EndCapture hands over the pixels.
int CMTLRender::CaptureScreen(int sub, uint8_t* buffer) {
  int code = SR_OK;
  CMTLSubRender* render = Sub(sub, &code);
  if (render == nullptr) return code;
  if (buffer == nullptr) return SR_ERR_PARAM;
  int saved_w = 0, saved_h = 0;
  render->GetWndResolution(&saved_w, &saved_h);
  int w = 0, h = 0;
  const int begun = render->BeginCapture(&w, &h, &capture_target_);
  if (begun != SR_OK) return begun;
  render->SetWndResolution(w, h);
  const int shown = Display(sub);
  // The size is put back whether or not the draw worked; a saved size below 1 is not a usable one
  // and is left out.
  if (saved_w >= 1 && saved_h >= 1) render->SetWndResolution(saved_w, saved_h);
  // A draw that failed leaves the target's pixels undefined: hand back none of them.
  const int read = render->EndCapture(shown == SR_OK ? buffer : nullptr);
  capture_target_ = nullptr;
  // The first failure is the one reported: the draw's before the read's.
  return shown != SR_OK ? shown : read != SR_OK ? read : begun;
}

int CMTLRender::Set3DModelParam(int sub, tagSR3DModelParam param, float value) {
  int code = SR_OK;
  CMTLSubRender* render = Sub(sub, &code);
  // A bad number, an empty slot and a back end without fisheye state all give the same code here,
  // so the code from Sub is not used.
  if (render == nullptr || !fish_) return SR_ERR_ORDER;
  if (int r = render->Set3DModelParam(param, value); r != SR_OK) return r;
  // The mesh is built with the new size at once, around the sub-port's own circle.
  tagSRFECParam* record = nullptr;
  if (fish_->GetRenderParam(sub, &record) != SR_OK || record == nullptr) return SR_ERR_PARAM;
  return render->ReInitGeometry(record->fRX1, record->fRX2, record->fRY1, record->fRY2);
}

// Switches the format without touching sub-ports. The old planes and target go even if the new
// format is not supported, and uploads then fail with SR_ERR_SUPPORT because plane_count_ is 0.
int CMTLRender::SetPixelFormatTranslation(tagSRPixelFormat format) {
  if (format == m_enPixelFormat) return SR_OK;
  ReleaseFrameObjects();
  m_enPixelFormat = format;
  // Hardware frames are taken only from Init; anything else leaves no valid format until
  // another translation or Init.
  plane_count_ = format == SR_PF_HARD ? 0 : PlaneCount(format);
  return plane_count_ != 0 ? SR_OK : SR_ERR_SUPPORT;
}
