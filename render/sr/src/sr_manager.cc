/*
 * Creates the back end of a render handle and guards the order of calls to it. Init picks Metal or
 * OpenGL ES once, and until then the other operations answer SR_ERR_ORDER. UpdateFrameData records
 * whether the upload worked, and Display consults that record before it lets the back end draw.
 * The class has no lock of its own and depends on its callers for one.
 */
#include "sr_manager.h"

#include <new>

#include "gles_render.h"
#include "mtl_render.h"

int CSRManager::Init(tagSRPixelFormat format, tagSRRenderEngine engine) {
  // A handle keeps its first engine for life; a back end whose Init failed is retried.
  if (render_) return render_->Init(format);
  if (engine == SR_RE_METAL) {
    render_.reset(new (std::nothrow) CMTLRender());
  } else if (engine == SR_RE_OPENGLES) {
    render_.reset(new (std::nothrow) CGLESRender());
  } else {
    return SR_ERR_SUPPORT;
  }
  // The nothrow allocation leaves the pointer empty on failure, so a later Init may choose an
  // engine afresh.
  if (!render_) return SR_ERR_ALLOC;
  return render_->Init(format);
}

int CSRManager::DeInit() {
  render_.reset();
  return SR_OK;
}

int CSRManager::UpdateFrameData(uint8_t* data, int width, int height, tagSRCropInfo* crop,
                                tagSRSpliceParam* splice, void* sub_ref) {
  if (!render_) return SR_ERR_ORDER;
  const int result = render_->UpdateFrameData(data, width, height, crop, splice, sub_ref);
  // The flag starts false and follows the latest upload, so one good frame lifts the block on
  // Display.
  last_upload_failed_ = result != SR_OK;
  return result;
}

int CSRManager::Display(int sub) {
  if (!render_ || last_upload_failed_) return SR_ERR_ORDER;
  return render_->Display(sub);
}

int CSRManager::DrawLinesEx(int sub, tagSRLineParam* lines, int count, int points, bool fill) {
  // The unsigned cast refuses negatives too, which leaves 0 to 31. This happens before the back
  // end check, so a bad sub-port gives the range error even without a back end.
  if (static_cast<unsigned>(sub) > 31) return SR_ERR_PARAM_RANGE;
  return Forward(&CSRRender::DrawLinesEx, sub, lines, count, points, fill);
}
