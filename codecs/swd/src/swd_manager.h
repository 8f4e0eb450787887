// The decode handle behind SWD_*: one video stream, its codec wrapper, its
// picture pool and the re-creation of the decoder after errors.
#ifndef QV_CODECS_SWD_SRC_SWD_MANAGER_H_
#define QV_CODECS_SWD_SRC_SWD_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "decode_node_manage.h"
#include "swd_api.h"
#include "swd_mutex.h"
#include "vdecode_manager.h"

namespace qv::swd {

inline constexpr uint32_t kHandleMagic = 0xABCDEF13u;
inline constexpr int kLentSlots = 8;

class CSWDManager {
 public:
  // Null and `*result` set on failure.
  static CSWDManager* Create(int32_t codec, int32_t port, int32_t* result);
  ~CSWDManager();
  CSWDManager(const CSWDManager&) = delete;
  CSWDManager& operator=(const CSWDManager&) = delete;

  static CSWDManager* From(void* handle) {
    auto* m = static_cast<CSWDManager*>(handle);
    return m != nullptr && m->magic_ == kHandleMagic ? m : nullptr;
  }

  int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info);
  int32_t InitDecoder(tagSWDInitParam* param, int32_t low_memory);
  int32_t DecodeFrame(tagSWDDecodeParam* frame, tagVDecodeOutInfor* out);
  int32_t ReturnYUVBuf(uint8_t* picture);
  int32_t Reset();
  int32_t ReturnAllData();
  int32_t JudgeDecEnd(int32_t* ended);
  int32_t OpenDebugInfor(int32_t flag) {
    debug_ = flag;
    return SWD_OK;
  }
  int32_t ChangeMaxYUVCount(uint32_t count, int32_t threads);
  int32_t OperateDecodeThreads();
  int32_t SetSVCFlag(int32_t flag);
  int32_t SetCheckMultiSliceFlag(int32_t flag);

  // For tests.
  CSWDDecodeNodeManage* pool() const { return pool_; }
  int32_t state() const { return state_; }
  int32_t waiters() const { return waiters_.load(); }
  // Pool changes counted for waiters.
  uint64_t pool_changes() {
    std::lock_guard<std::mutex> g(change_mu_);
    return changes_;
  }

 private:
  CSWDManager() = default;

  static int32_t OutputCallback(int32_t status, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, void* user);
  int32_t Output(int32_t status, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out);
  // The decoder no longer references `buffer`.
  void Unreference(uint8_t* buffer);
  uint8_t* AnswerBufferRequest(_ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out);
  // Lent pictures go back to the pool's reference list, or, with `spare`,
  // straight to the spare list (their decoder is gone).
  void ReclaimLent(bool spare);

  int32_t Recreate(tagSWDDecodeParam* frame);
  int32_t DecodeMulti(tagSWDDecodeParam* frame, SWD_DATA_NODE* node);
  // Decodes on the caller's thread into `node` (and `in`'s other pictures);
  // a failure goes to the error callback and the state.
  int32_t DecodeNow(tagSWDDecodeParam* frame, _ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                    SWD_DATA_NODE* node, int32_t* pictures);
  // At the first B-frame: six more pictures and B reordering, on every path.
  int32_t NoteBFrame(tagSWDDecodeParam* frame);
  // A stream that may reorder: the pool holds its pictures back, as deep as the stream tells.
  void FollowReordering();
  int32_t DecodeDefault(tagSWDDecodeParam* frame, SWD_DATA_NODE* node);
  int32_t DecodeAsync(tagSWDDecodeParam* frame, SWD_DATA_NODE* node);
  void FillOut(const SWD_DATA_NODE* node, tagVDecodeOutInfor* out, bool block_map);
  bool TakePicture(tagVDecodeOutInfor* out);
  void ReportError(int32_t code, uint8_t* data, uint32_t length);
  void GiveBack(SWD_DATA_NODE* node);
  // A picture was decoded, let go by the decoder or handed back: a caller told to take pictures
  // may find one now.
  void NotePoolChange();
  // DecodeFrame under the API lock; `*wait`: the caller is to wait (WaitWhileHeld) once the lock
  // is let go, from the pool changes `*seen`.
  int32_t DecodeFrameLocked(tagSWDDecodeParam* frame, tagVDecodeOutInfor* out, bool* wait,
                            uint64_t* seen);
  // Counts a caller in as a waiter (under the API lock, so that the handle outlives its wait);
  // the pool changes so far.
  uint64_t JoinWaiters();
  // Before SWD_TAKE_PICTURES while every decoded picture is held back for order and others are
  // in decode: waits (bounded) for a picture decoded or handed back since `seen`, so that a
  // caller that takes what it can and asks again does not turn at once; then leaves the waiters.
  void WaitWhileHeld(uint64_t seen);

  std::atomic<int32_t> state_{0};  // also set by decoder threads
  int32_t codec_ = 0;
  CVDecodeManager* decoder_ = nullptr;
  CSWDDecodeNodeManage* pool_ = nullptr;
  tagSWDVideoInfor info_{};
  CSWDMutexHandle* api_lock_ = nullptr;
  CSWDMutexHandle* pool_lock_ = nullptr;
  int32_t b_seen_ = 0;
  int32_t reorder_added_ = 0;  // pictures the pool grew by for the stream's reorder depth
  static constexpr int32_t kReorderUntold = INT32_MIN;
  int32_t reorder_told_ = kReorderUntold;  // the depth the pool reorders by, once switched on
  tagSWDInitParam init_{};
  int32_t used_ = 0;
  SWD_ERROR_CALLBACK error_callback_ = nullptr;
  void* error_user_ = nullptr;
  uint32_t magic_ = kHandleMagic;
  uint8_t* last_data_ = nullptr;
  uint32_t last_length_ = 0;
  std::atomic<int32_t> shutting_down_{0};
  uint8_t* last_unref_ = nullptr;
  uint8_t* last_queued_ = nullptr;
  uint8_t* lent_[kLentSlots] = {};
  int32_t lent_count_ = 0;
  int32_t port_ = 0;
  int32_t debug_ = 0;
  uint32_t handed_out_total_ = 0;
  uint32_t returned_total_ = 0;
  int32_t svc_flag_ = 0;
  std::mutex change_mu_;
  std::condition_variable change_cv_;
  uint64_t changes_ = 0;  // pool changes a waiting caller looks for
  std::atomic<int32_t> waiters_{0};  // changed under change_mu_; read alone to skip the wake-up
  bool closing_ = false;             // under change_mu_
};

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_SWD_MANAGER_H_
