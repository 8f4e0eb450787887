// The object behind a render handle: chooses the back end at the first SR_Init and forwards
// every call to it, refusing calls before it exists and displays after a failed upload.
#ifndef RENDER_SR_SRC_SR_MANAGER_H_
#define RENDER_SR_SRC_SR_MANAGER_H_

#include <memory>

#include "sr_render.h"

class CSRManager {
 public:
  explicit CSRManager(int port) : port_(port) {}
  CSRManager(const CSRManager&) = delete;
  CSRManager& operator=(const CSRManager&) = delete;

  int port() const { return port_; }
  int Init(tagSRPixelFormat format, tagSRRenderEngine engine);
  int DeInit();
  int UpdateFrameData(uint8_t* data, int width, int height, tagSRCropInfo* crop,
                      tagSRSpliceParam* splice, void* sub_ref);
  int Display(int sub);
  int DrawLinesEx(int sub, tagSRLineParam* lines, int count, int points, bool fill);

  // Every other operation: 0x80000005 without a back end, else the back end's result.
  template <typename Method, typename... Args>
  int Forward(Method method, Args&&... args) {
    if (!render_) return SR_ERR_ORDER;
    return ((*render_).*method)(static_cast<Args&&>(args)...);
  }

 private:
  int port_;
  std::unique_ptr<CSRRender> render_;
  bool last_upload_failed_ = false;
};

#endif  // RENDER_SR_SRC_SR_MANAGER_H_
