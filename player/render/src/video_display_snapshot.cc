// Snapshots of the video display: the picture on the screen as BMP or JPEG into a caller buffer
// or a file, a cropped part of it, or a capture of what the render library drew.
#include <GLES2/gl2.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "mp_api.h"
#include "mp_lock.h"
#include "platform/eagl.h"
#include "player_file_util.h"
#include "playq7_log.h"
#include "snapshot_request.h"
#include "sr_api.h"
#include "video_display.h"

namespace {

// Produces still pictures by two routes. GetPictureData, GetCropPictureData and GetPictureFile
// encode the decoded picture found by SnapshotNode, using one encoder that is kept between calls.
// GetBMPPicData instead has the render library read back what it drew, and GetPictureData turns to
// it for some kinds. Where several locks are needed they are taken in the order render_lock_,
// data_lock_, display_lock_, which keeps the node in place while its data is read.
constexpr int kModule = 3;

// The capture reads back through its own viewport: the view's is put back.
void ViewportToRenderbuffer() {
  GLint w = 0, h = 0;
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &w);
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &h);
  glViewport(0, 0, w, h);
}

// Describes the node without copying it: p.data points into the node's own buffer and is good only
// as long as the caller's locks hold the node.
VekPicture PictureOf(const DATA_NODE* node) {
  VekPicture p;
  p.format = node->stRenderPara.nDataKind;
  p.width = node->stRenderPara.nWidth;
  p.height = node->stRenderPara.nHeight;
  p.data = node->pData;
  p.length = node->nDataLength;
  return p;
}

}  // namespace

// Takes no lock itself; its callers hold render_lock_ and data_lock_ for as long as they use the
// node. They report null as MP_E_ORDER.
DATA_NODE* CVideoDisplay::SnapshotNode() {
  // The cut copy when the picture on the screen was post-processed (its decoder buffer has gone
  // back already), else the held node.
  DATA_NODE* node = CurrentPicture();
  if (node == nullptr || node->pData == nullptr || node->nDataLength == 0) return nullptr;
  return node;
}

// The encoder is made by the first snapshot and reused until ReleaseSnapshot deletes it.
int CVideoDisplay::MakeSnapshotEncoder() {
  if (snapshot_ == nullptr) snapshot_ = new (std::nothrow) CVekImage();
  return snapshot_ != nullptr ? 0 : MP_E_ALLOC;
}

void CVideoDisplay::ReleaseSnapshot() {
  delete snapshot_;
  snapshot_ = nullptr;
  free(crop_buffer_);
  crop_buffer_ = nullptr;
  // The capacity goes back to 0 together with the pointer; a stale value would claim room in a
  // buffer that is gone.
  crop_capacity_ = 0;
}

void CVideoDisplay::DumpSnapshot(const char* suffix, const uint8_t* data, uint32_t length) {
  const std::string dir = PlayerFileUtil::PictureDirectoryPath();
  if (dir.empty() || data == nullptr) return;
  char name[48];
  // The counter moves on only after a whole snapshot, so the dumps of one snapshot share a number
  // and differ in suffix: with counter 3 and suffix "yuv" the name is Picture_3.yuv.
  snprintf(name, sizeof name, "Picture_%d.%s", picture_dump_counter_, suffix);
  const std::string path = dir + "/" + name;
  // Owner-only: the dump holds the decoded picture.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The result of the write is dropped on purpose: a dump that fails must not make the snapshot
  // fail.
  const ssize_t w = write(fd, data, length);
  (void)w;
  close(fd);
}

int CVideoDisplay::GetPictureData(_MP_PICDATA_INFO_* info, int width, int height, int) {
  if (info == nullptr) return MP_E_PARAMETER;
  // Kind 2, and kind 0 under decode engine 1, are captured from the screen. Only this route uses
  // width and height; the other encodes the picture at its own size. It branches off before any
  // lock is taken, as GetBMPPicData does its own locking.
  if (info->nKind == 2 || (info->nKind == 0 && decode_engine_ == 1)) {
    return GetBMPPicData(0, info->pBuffer, info->pSize, width, height);
  }
  if (MakeSnapshotEncoder() != 0) return MP_E_ALLOC;
  CMPLock rl(&render_lock_);
  CMPLock dl(&data_lock_);
  CMPLock sl(&display_lock_);
  DATA_NODE* node = SnapshotNode();
  if (node == nullptr) return MP_E_ORDER;
  const VekPicture pic = PictureOf(node);
  PLAYQ7_LOG::Notify(port_, 2, kModule, 0,
                     "Zozorudiv CVideoDisplay::GetPictureData HangNode YUVBUffer:",
                     static_cast<const void*>(node->pData), " bufLen:", pic.length,
                     " width:", pic.width, " height:", pic.height);
  PLAYQ7_LOG::Notify(port_, 2, kModule, 0,
                     "Zozorudiv CVideoDisplay GetPictureData start copy mainData");
  // Conversion and encoding work on a copy: the decoder's buffer stays as it is shown.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[pic.length]);
  if (copy == nullptr) return MP_E_ALLOC;
  memcpy(copy.get(), pic.data, pic.length);
  PLAYQ7_LOG::Notify(port_, 2, kModule, 0,
                     "Zozorudiv CVideoDisplay GetPictureData copy mainData success");
  VekDump dump;
  if (dump_on_ != 0 && dump_kind_ == 5) {
    dump = [this](const char* suffix, const uint8_t* data, uint32_t length) {
      DumpSnapshot(suffix, data, length);
    };
  }
  const int r = VekSnapshotToBuffer(snapshot_, copy.get(), pic, info, dump);
  // The test is true only if a dump function was set above, so snapshots without dumps do not use
  // up numbers.
  if (dump) ++picture_dump_counter_;
  return r;
}

// Captures a region as a 24-bit BMP in the caller's buffer. For region 0 a null buffer asks for
// the size needed; other regions refuse that with MP_E_PARAMETER.
int CVideoDisplay::GetBMPPicData(uint32_t region, uint8_t* buffer, uint32_t* size, int width,
                                 int height) {
  if (size == nullptr) return MP_E_PARAMETER;
  if (region >= static_cast<uint32_t>(kRegions) || regions_[region].back_end == nullptr) {
    return MP_E_ORDER;
  }
  CMPLock sl(&display_lock_);
  Region& g = regions_[region];
  if (g.back_end == nullptr) return MP_E_ORDER;
  void* handle = region == 0 ? render_handle_ : g.fish.pRender;
  // Region 0's render handle is fetched once and then kept in render_handle_ for later captures.
  if (region == 0 && handle == nullptr) {
    handle = g.back_end->GetRenderHandle();
    render_handle_ = handle;
  }
  const bool metal = engine_ == VIDEO_ENGINE_METAL;
  platform::EaglContext* previous = platform::EaglContext::Current();
  if (!metal) {
    auto* ctx = static_cast<platform::EaglContext*>(g.back_end->GetConText());
    if (ctx == nullptr) return MP_E_ORDER;
    platform::EaglContext::SetCurrent(ctx);
  }
  // Puts the caller's GL context back on every return below, including the error paths. With Metal
  // no context was switched, so it does nothing.
  struct Restore {
    bool on;
    platform::EaglContext* previous;
    ~Restore() {
      if (on) platform::EaglContext::SetCurrent(previous);
    }
  } restore{!metal, previous};
  if (handle == nullptr) return MP_E_ORDER;
  const int sub = region == 0 ? 0 : g.fish.nValidSubPort;
  int w = width, h = height, bytes = 0;
  int r = SR_GetCaptureSize(handle, sub, &w, &h, &bytes);
  if (r != SR_OK) return static_cast<int>(CommonSwitchSRCode(static_cast<uint32_t>(r)));
  if (bytes <= 0) return MP_E_ORDER;
  // The sum is formed in 64 bits so that it cannot wrap before it is compared with the caller's
  // size.
  const uint64_t need = uint64_t(bytes) + kBmpHeaderBytes;
  if (buffer == nullptr) {
    if (region != 0) return MP_E_PARAMETER;
    *size = static_cast<uint32_t>(need);
    return 0;
  }
  // The raw capture is written straight into the caller's buffer and turned into the BMP there, so
  // the buffer must hold the capture plus the header, whatever the final file size.
  if (*size < need) return MP_E_BUF_SMALL;
  r = SR_CaptureScreen(handle, sub, buffer);
  // Done before the capture result is checked, so the view gets its viewport back after a failed
  // capture too.
  if (!metal) ViewportToRenderbuffer();
  if (r != SR_OK) return static_cast<int>(CommonSwitchSRCode(static_cast<uint32_t>(r)));
  const uint32_t n = VekCaptureToBmp24(buffer, static_cast<uint32_t>(bytes), w, h, metal);
  if (n == 0) return MP_E_BUF_FULL;
  *size = n;
  return 0;
}

// The crop buffer and its capacity are passed by address, so the encoder side can replace the
// buffer and later crops can reuse it; ReleaseSnapshot frees it. With no picture the answer is
// MP_E_ORDER, even if crop is null as well.
int CVideoDisplay::GetCropPictureData(int kind, int quality, void* crop) {
  if (display_list_ == nullptr) return MP_E_ORDER;
  if (MakeSnapshotEncoder() != 0) return MP_E_ALLOC;
  CMPLock rl(&render_lock_);
  CMPLock dl(&data_lock_);
  DATA_NODE* node = SnapshotNode();
  if (node == nullptr) return MP_E_ORDER;
  if (crop == nullptr) return MP_E_PARAMETER;
  return VekSnapshotCrop(snapshot_, PictureOf(node), kind, quality,
                         static_cast<MP_CROP_PIC_INFO*>(crop), &crop_buffer_, &crop_capacity_);
}

// A missing info or path is reported as MP_E_ORDER, the same code as having no picture, so callers
// cannot tell the two apart.
int CVideoDisplay::GetPictureFile(_MP_PICFILE_INFO_* info, int) {
  if (display_list_ == nullptr || info == nullptr || info->pPath == nullptr) return MP_E_ORDER;
  if (MakeSnapshotEncoder() != 0) return MP_E_ALLOC;
  CMPLock rl(&render_lock_);
  CMPLock dl(&data_lock_);
  CMPLock sl(&display_lock_);
  DATA_NODE* node = SnapshotNode();
  if (node == nullptr) return MP_E_ORDER;
  return VekSnapshotFile(snapshot_, PictureOf(node), info);
}

// The back end of region 0 does all the work, and its result is returned unchanged.
int CVideoDisplay::GetHDJPEG(uint8_t* buffer, uint32_t size, int a, int b, int c, uint32_t* out) {
  IDisplay* d = regions_[0].back_end;
  if (d == nullptr) return MP_E_ORDER;
  return d->GetHDJPEG(buffer, size, a, b, c, out);
}
