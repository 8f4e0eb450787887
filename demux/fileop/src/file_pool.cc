/*
 * Keeps a stock of file entries in two doubly linked lists, so that queuing files allocates
 * nothing once InitList has filled the spare list. An entry is taken from the spare list, filled
 * in, appended to the data list, later taken from its front, and given back to the spare list.
 * Between taking and giving back it belongs to neither list, and an entry never returned is not
 * freed by ReleaseList. Nothing here locks, so callers must keep threads apart.
 */
#include "file_pool.h"

#include <new>

#include "fileop.h"

namespace qv::fileop {
namespace {

constexpr int kNoList = static_cast<int>(FILEOP_E_NO_FILE);
constexpr int kParam = static_cast<int>(FILEOP_E_PARAM);
constexpr int kMemory = static_cast<int>(FILEOP_E_MEMORY);

}  // namespace

// Returns 1 when added and 0 for null, unlike CVekSample, where 0 means success. The node must not
// be in a list already, since its links are overwritten.
int CList::AddTail(FILE_NODE* node) {
  if (node == nullptr) return 0;
  node->next = nullptr;
  node->prev = last_;
  if (last_ != nullptr) {
    last_->next = node;
  } else {
    first_ = node;
  }
  last_ = node;
  ++count_;
  return 1;
}

int CList::AddHead(FILE_NODE* node) {
  if (node == nullptr) return 0;
  node->prev = nullptr;
  node->next = first_;
  if (first_ != nullptr) {
    first_->prev = node;
  } else {
    last_ = node;
  }
  first_ = node;
  ++count_;
  return 1;
}

FILE_NODE* CList::RemoveHead() {
  FILE_NODE* node = first_;
  if (node == nullptr) return nullptr;
  first_ = node->next;
  if (first_ != nullptr) {
    first_->prev = nullptr;
  } else {
    // Without this, the next AddTail would link its node behind the one just removed.
    last_ = nullptr;
  }
  node->next = node->prev = nullptr;
  --count_;
  return node;
}

FILE_NODE* CList::RemoveTail() {
  FILE_NODE* node = last_;
  if (node == nullptr) return nullptr;
  last_ = node->prev;
  if (last_ != nullptr) {
    last_->next = nullptr;
  } else {
    first_ = nullptr;
  }
  node->next = node->prev = nullptr;
  --count_;
  return node;
}

void CList::RemoveAll() {
  while (FILE_NODE* node = RemoveHead()) delete node;
}

int CVekSample::InitList(uint32_t count) {
  ReleaseList();
  data_ = new (std::nothrow) CList();
  spare_ = new (std::nothrow) CList();
  if (data_ == nullptr || spare_ == nullptr) {
    ReleaseList();
    return kMemory;
  }
  for (uint32_t i = 0; i < count; ++i) {
    auto* node = new (std::nothrow) FILE_NODE{};
    if (node == nullptr) {
      ReleaseList();
      return kMemory;
    }
    spare_->AddTail(node);
  }
  return 0;
}

FILE_NODE* CVekSample::GetSpareNode() { return spare_ != nullptr ? spare_->RemoveHead() : nullptr; }

FILE_NODE* CVekSample::GetDataNode() { return data_ != nullptr ? data_->RemoveHead() : nullptr; }

int CVekSample::AddNodeToDataList(FILE_NODE* node) {
  if (node == nullptr) return kParam;
  if (data_ == nullptr) return kNoList;
  data_->AddTail(node);
  return 0;
}

int CVekSample::AddNodeToSpareList(FILE_NODE* node) {
  if (node == nullptr) return kParam;
  if (spare_ == nullptr) return kNoList;
  spare_->AddTail(node);
  return 0;
}

int CVekSample::ClearList() {
  if (data_ == nullptr || spare_ == nullptr) return kNoList;
  while (FILE_NODE* node = data_->RemoveHead()) spare_->AddTail(node);
  return 0;
}

int CVekSample::GetDataNodeCount(int32_t* count) const {
  if (count == nullptr) return kParam;
  if (data_ == nullptr) return kNoList;
  *count = data_->GetCount();
  return 0;
}

int CVekSample::GetSpareNodeCount(int32_t* count) const {
  if (count == nullptr) return kParam;
  if (spare_ == nullptr) return kNoList;
  *count = spare_->GetCount();
  return 0;
}

void CVekSample::ReleaseList() {
  // Deleting a list frees the entries still in it; clearing the pointers afterwards makes a
  // repeated call harmless.
  delete data_;
  delete spare_;
  data_ = spare_ = nullptr;
}

}  // namespace qv::fileop
