// The manager behind an HWD_* handle: a pool of picture slots in three
// containers (free, decoded, handed out), the platform decoder the
// compressed frames go to, and the callbacks through which its results come
// back on the decoder's own thread.
#ifndef QV_PLAYER_HWDECODE_HWD_MANAGER_H_
#define QV_PLAYER_HWDECODE_HWD_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "hwd_api.h"
#include "hwd_types.h"

namespace qv::hwd {

using HWDNodePtr = std::shared_ptr<HWDDataNode>;

// A strided NV12 picture (luma rows, then h / 2 interleaved chroma rows of
// w bytes) into a packed buffer of w x h x 3 / 2 bytes.
void CopyNv12Planes(const uint8_t* y, size_t y_stride, const uint8_t* uv, size_t uv_stride,
                    uint32_t w, uint32_t h, uint8_t* dst);

// Nodes enter at the front and leave from the back: first in, first out.
class HWDDataContainer {
 public:
  uint32_t InitContainer(uint32_t capacity);
  uint32_t AddNode(const HWDNodePtr& node);
  uint32_t AddNodeSelf(const HWDNodePtr& node) { return AddNode(node); }
  uint32_t RemoveNodeFormTail(const HWDNodePtr& node);
  // The oldest node not in the decoder, now marked as in it; it stays here.
  HWDNodePtr FetchNextUnUsedNode();
  // The newest such node (the one added last), marked the same way.
  HWDNodePtr FetchLatestUnUsedNode();
  // The in-decoder node with that picture buffer, taken out.
  HWDNodePtr FetchAndPopNextUsedNode(const void* buffer);
  HWDNodePtr PopYuvUsedNode(const void* buffer);
  void ResetNode();
  uint32_t GetCapcitysize() const;
  uint32_t SetCapcitysize(uint32_t capacity);
  uint32_t RemoveNode(const HWDNodePtr& node);
  HWDNodePtr GetNextNode();
  bool IsEmpty() const;
  bool IsFull() const;
  size_t Count() const;
  template <typename F>
  void ForEach(F f) const {
    std::lock_guard<std::recursive_mutex> l(mutex_);
    for (const HWDNodePtr& n : nodes_) f(*n);
  }

 private:
  mutable std::recursive_mutex mutex_;
  std::deque<HWDNodePtr> nodes_;
  uint32_t capacity_ = 0;
};

class HWDManager : public VideoDecoderCallbackProtocol {
 public:
  explicit HWDManager(int32_t port);
  ~HWDManager() override;

  uint32_t RegisterErrorCallback(HWDDecodeErrorCallback callback, void* user);
  uint32_t InitDecoder(const HWDVideoDecodeSettings* settings);
  uint32_t ResetDecoder();
  uint32_t ReturnAllFrame();
  uint32_t DecodeFrame(const HWDEncodedVideoFrame* frame);
  uint32_t FetchDecodedFrame(std::shared_ptr<HWDDecodedVideoFrame>* picture);
  uint32_t ReturnYUVDecodedFrame(const void* buffer, const char* missing_log);
  uint32_t JudgeWhetherCacheIsEmpty(uint8_t* empty);

  void DidReceiveDecodedFrame(const std::shared_ptr<RawVideoFrame>& frame) override;
  void DidReceiveDecodedFrame(const std::shared_ptr<RawVideoFrame>& frame,
                              platform::PixelBuffer* pixel_buffer) override;
  void DidDropVideoFrame(const std::shared_ptr<RawVideoFrame>& frame) override;

  // Tests.
  size_t SlotCount();
  void Counts(int* in_flight, int* decoded, int* handed);
  std::vector<const uint8_t*> SlotBuffers();
  bool has_factory() const { return factory_ != nullptr; }
  VideoDecoderProtocol* platform_decoder() const { return decoder_; }
  // The error callback registered and its user pointer (a test puts itself in front of it).
  void ErrorCallback(HWDDecodeErrorCallback* callback, void** user);

 private:
  VideoDecodeSettings DecoderSettings() const;
  // Under the container mutex: every decoded and handed-out slot back to
  // the free container, cleared.
  void TakeBackSlots();
  void DestroyPlatformDecoder();
  void Report(uint32_t code, uint64_t tag, void* user);
  static void ClearSlot(HWDDataNode* slot);
  bool CopyPicture(platform::PixelBuffer* pixel_buffer, HWDDataNode* slot);
  bool CopyInput(const HWDEncodedVideoFrame* frame, HWDDataNode* slot);

  const int32_t port_;
  std::unique_ptr<VideoDecoderFactoryProtocol> factory_;
  std::atomic<VideoDecoderProtocol*> decoder_{nullptr};
  HWDVideoDecodeSettings settings_{};
  std::unique_ptr<HWDDataContainer> decoded_;
  int in_flight_ = 0;
  int decoded_count_ = 0;
  int handed_count_ = 0;
  std::unique_ptr<HWDDataContainer> free_;
  std::unique_ptr<HWDDataContainer> handed_;
  HWDDecodeErrorCallback error_callback_ = nullptr;
  void* error_user_ = nullptr;
  std::recursive_mutex decoder_mutex_;
  std::recursive_mutex container_mutex_;
};

}  // namespace qv::hwd

#endif  // QV_PLAYER_HWDECODE_HWD_MANAGER_H_
