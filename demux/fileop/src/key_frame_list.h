// The key-frame index of an open file: entries in file order, appended by
// the index thread and looked up by the caller's thread, so every access
// holds the list's lock.
#ifndef QV_DEMUX_FILEOP_SRC_KEY_FRAME_LIST_H_
#define QV_DEMUX_FILEOP_SRC_KEY_FRAME_LIST_H_

#include <stdint.h>

#include <mutex>

#include "fileop.h"

namespace qv::fileop {

class CKeyFrameList {
 public:
  CKeyFrameList() = default;
  CKeyFrameList(const CKeyFrameList&) = delete;
  CKeyFrameList& operator=(const CKeyFrameList&) = delete;
  virtual ~CKeyFrameList() { RemoveAll(); }

  // Appends a copy of `entry` (links ignored) with a copy of `time`; 1, or 0
  // for a null entry or a failed allocation.
  int AddToList(const FILEANA_KEYFRAME_NODE* entry, const MEDIA_SYSTEM_TIME& time);
  int32_t GetNodeCount();
  // Copies the first entry; false when the list is empty.
  bool CopyHead(FILEANA_KEYFRAME_NODE* out);
  void RemoveAll();

  // Each copies the entry found into `out` (when given) and answers whether
  // there was one; the rules are those of the lookups of the API.
  bool FindNodeByFrameNum(uint32_t frame_number, FILEANA_KEYFRAME_NODE* out);
  bool FindNodeByTimeStamp(uint32_t time_stamp, FILEANA_KEYFRAME_NODE* out);
  bool FindNodeBySysTime(const MEDIA_SYSTEM_TIME& time, FILEANA_KEYFRAME_NODE* out);

 private:
  std::mutex lock_;
  FILEANA_KEYFRAME_NODE* first_ = nullptr;
  FILEANA_KEYFRAME_NODE* last_ = nullptr;
  int32_t count_ = 0;
};

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_KEY_FRAME_LIST_H_
