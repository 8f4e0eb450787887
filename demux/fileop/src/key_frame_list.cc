/*
 * Holds key-frame entries in a doubly linked list of heap nodes, each owning a separate heap copy
 * of its date. Entries join at the tail and are looked up by a walk from the head, under one
 * mutex. The lookups by frame number and by time stop at the first larger value, so they rely on
 * entries being appended in ascending order. Results are shallow copies: their date and link
 * pointers still lead into the list and hold only until RemoveAll.
 */
#include "key_frame_list.h"

#include <new>

namespace qv::fileop {

int CKeyFrameList::AddToList(const FILEANA_KEYFRAME_NODE* entry, const MEDIA_SYSTEM_TIME& time) {
  if (entry == nullptr) return 0;
  // Both allocations are made before the lock is taken and checked together. If one fails the
  // other is freed, and the list is unchanged.
  auto* node = new (std::nothrow) FILEANA_KEYFRAME_NODE(*entry);
  auto* system_time = new (std::nothrow) MEDIA_SYSTEM_TIME(time);
  if (node == nullptr || system_time == nullptr) {
    delete node;
    delete system_time;
    return 0;
  }
  node->systemTime = system_time;
  node->next = nullptr;
  std::lock_guard<std::mutex> hold(lock_);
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

int32_t CKeyFrameList::GetNodeCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return count_;
}

bool CKeyFrameList::CopyHead(FILEANA_KEYFRAME_NODE* out) {
  std::lock_guard<std::mutex> hold(lock_);
  if (first_ == nullptr) return false;
  if (out != nullptr) *out = *first_;
  return true;
}

void CKeyFrameList::RemoveAll() {
  std::lock_guard<std::mutex> hold(lock_);
  for (FILEANA_KEYFRAME_NODE* node = first_; node != nullptr;) {
    FILEANA_KEYFRAME_NODE* next = node->next;
    delete node->systemTime;
    delete node;
    node = next;
  }
  first_ = last_ = nullptr;
  count_ = 0;
}

namespace {

bool Copy(const FILEANA_KEYFRAME_NODE* found, FILEANA_KEYFRAME_NODE* out) {
  if (found == nullptr) return false;
  if (out != nullptr) *out = *found;
  return true;
}

}  // namespace

bool CKeyFrameList::FindNodeByFrameNum(uint32_t n, FILEANA_KEYFRAME_NODE* out) {
  std::lock_guard<std::mutex> hold(lock_);
  for (FILEANA_KEYFRAME_NODE* node = first_; node != nullptr; node = node->next) {
    if (node->frameNumber == n) return Copy(node, out);
    // With entries 0, 25 and 50, number 30 stops at 50 and gives 25. A number below the first
    // entry or above the last finds nothing.
    if (node->frameNumber > n) return Copy(node->prev, out);
  }
  return false;
}

bool CKeyFrameList::FindNodeByTimeStamp(uint32_t t, FILEANA_KEYFRAME_NODE* out) {
  std::lock_guard<std::mutex> hold(lock_);
  for (FILEANA_KEYFRAME_NODE* node = first_; node != nullptr; node = node->next) {
    if (node->timeStamp == t) return Copy(node, out);
    // Unlike the frame lookup, a time outside the list is clamped to the first or last entry, so
    // only an empty list fails.
    if (node->timeStamp > t) return Copy(node->prev != nullptr ? node->prev : node, out);
  }
  return Copy(last_, out);
}

bool CKeyFrameList::FindNodeBySysTime(const MEDIA_SYSTEM_TIME& t, FILEANA_KEYFRAME_NODE* out) {
  std::lock_guard<std::mutex> hold(lock_);
  for (FILEANA_KEYFRAME_NODE* node = first_; node != nullptr; node = node->next) {
    const MEDIA_SYSTEM_TIME& s = *node->systemTime;
    if (s.year == t.year && s.month == t.month && s.day == t.day && s.hour == t.hour &&
        s.minute == t.minute && s.second == t.second) {
      return Copy(node, out);
    }
  }
  return false;
}

}  // namespace qv::fileop
