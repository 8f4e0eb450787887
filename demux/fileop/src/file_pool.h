// The pool of files (or time ranges of files) that a merge writes one after
// another: a fixed number of entries that move between a list of pooled
// files, in order, and a list of spare entries.
#ifndef QV_DEMUX_FILEOP_SRC_FILE_POOL_H_
#define QV_DEMUX_FILEOP_SRC_FILE_POOL_H_

#include <stdint.h>

namespace qv::fileop {

struct FILE_NODE {
  char path[256];
  uint64_t clip_start;
  uint64_t clip_word2;
  uint64_t clip_end;
  uint64_t clip_word4;
  uint64_t start_offset;  // where the merge starts reading the file
  FILE_NODE* next;
  FILE_NODE* prev;
};

class CList {
 public:
  CList() = default;
  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;
  virtual ~CList() { RemoveAll(); }

  int AddTail(FILE_NODE* node);
  int AddHead(FILE_NODE* node);
  // The removed node with its links cleared, or null when the list is empty.
  FILE_NODE* RemoveHead();
  FILE_NODE* RemoveTail();
  bool IsEmpty() const { return count_ == 0; }
  int32_t GetCount() const { return count_; }
  void RemoveAll();  // frees every node

 private:
  FILE_NODE* first_ = nullptr;
  FILE_NODE* last_ = nullptr;
  int32_t count_ = 0;
};

class CVekSample {
 public:
  CVekSample() = default;
  CVekSample(const CVekSample&) = delete;
  CVekSample& operator=(const CVekSample&) = delete;
  virtual ~CVekSample() { ReleaseList(); }

  // Creates both lists anew with `count` zeroed spare entries; 0, or
  // 0x80000004 when memory runs out (nothing is kept then).
  int InitList(uint32_t count);
  FILE_NODE* GetSpareNode();
  FILE_NODE* GetDataNode();
  int AddNodeToDataList(FILE_NODE* node);
  int AddNodeToSpareList(FILE_NODE* node);
  // Every pooled entry, in order, back to the end of the spare list.
  int ClearList();
  int GetDataNodeCount(int32_t* count) const;
  int GetSpareNodeCount(int32_t* count) const;
  void ReleaseList();

 private:
  CList* data_ = nullptr;
  CList* spare_ = nullptr;
};

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_FILE_POOL_H_
