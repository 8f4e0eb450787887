/*
 * Keeps records that pair a manager object with a mutex and moves them between three doubly linked
 * lists: live, pending and free. CreateHandle puts a record on the live list, PrepareDestroyHandle
 * moves it to pending, and DoDestroyHandle deletes the object and its mutex and parks the emptied
 * record for the next CreateHandle. ForgetHandle goes straight from live to free and deletes
 * nothing. The list functions take no lock, so calls that touch the same lists must not overlap.
 */
#include "safe_handle_manager.h"

#include <new>

CSafeHandleManager* CSafeHandleManager::m_pcSHManager = nullptr;

CHandleMutex* MPNewHandleMutex() {
  CHandleMutex* m = new (std::nothrow) CHandleMutex;
  if (m != nullptr) ZQ_InitializeMutex(&m->mutex);
  return m;
}

void MPDeleteHandleMutex(CHandleMutex* m) {
  if (m == nullptr) return;
  ZQ_DeleteMutex(&m->mutex);
  delete m;
}

void CHandleNodeList::RemoveAll() {
  HANDLE_NODE* n = head_;
  // Both the count and the null link end the walk. The next pointer is read first because the node
  // is gone after delete.
  for (int i = 0; i < count_ && n != nullptr; ++i) {
    HANDLE_NODE* next = n->pNext;
    delete n->pManager;
    MPDeleteHandleMutex(n->pMutex);
    delete n;
    n = next;
  }
  head_ = tail_ = nullptr;
  count_ = 0;
}

void CHandleNodeList::MakeHead(HANDLE_NODE* node) {
  if (node != nullptr) node->pPrev = nullptr;
  head_ = node;
}

void CHandleNodeList::MakeTail(HANDLE_NODE* node) {
  if (node != nullptr) node->pNext = nullptr;
  tail_ = node;
}

void CHandleNodeList::AddTail(HANDLE_NODE* node) {
  if (node == nullptr) return;
  node->pNext = nullptr;
  if (tail_ != nullptr) {
    tail_->pNext = node;
    node->pPrev = tail_;
    tail_ = node;
  } else {
    node->pPrev = nullptr;
    head_ = tail_ = node;
  }
  ++count_;
}

HANDLE_NODE* CHandleNodeList::RemoveHead() {
  HANDLE_NODE* n = head_;
  if (n == nullptr) return nullptr;
  head_ = n->pNext;
  if (head_ != nullptr) {
    head_->pPrev = nullptr;
  } else {
    tail_ = nullptr;
  }
  n->pNext = n->pPrev = nullptr;
  --count_;
  return n;
}

// The node must belong to this list: membership is not checked, and the count drops by one
// whatever is passed.
void CHandleNodeList::RemoveNode(HANDLE_NODE* n) {
  if (n == nullptr) return;
  if (n->pPrev != nullptr) n->pPrev->pNext = n->pNext;
  if (n->pNext != nullptr) n->pNext->pPrev = n->pPrev;
  if (head_ == n) head_ = n->pNext;
  if (tail_ == n) tail_ = n->pPrev;
  n->pNext = n->pPrev = nullptr;
  --count_;
}

CSafeHandleManager::CSafeHandleManager() {
  free_ = new (std::nothrow) CHandleNodeList;
  live_ = new (std::nothrow) CHandleNodeList;
  pending_ = new (std::nothrow) CHandleNodeList;
  // A destructor does not run for an object whose constructor throws, so the lists that did get
  // allocated are freed here.
  if (free_ == nullptr || live_ == nullptr || pending_ == nullptr) {
    delete free_;
    delete live_;
    delete pending_;
    free_ = live_ = pending_ = nullptr;
    throw std::bad_alloc();
  }
}

CSafeHandleManager::~CSafeHandleManager() {
  for (CHandleNodeList* l : {free_, live_, pending_}) delete l;
}

CSafeHandleManager* CSafeHandleManager::GetInstance() {
  // A failed creation leaves the pointer null, so the next call tries again.
  if (m_pcSHManager == nullptr) {
    try {
      m_pcSHManager = new CSafeHandleManager;
    } catch (...) {
      m_pcSHManager = nullptr;
    }
  }
  return m_pcSHManager;
}

int CSafeHandleManager::CreateHandle(HANDLE_NODE* record) {
  if (free_ == nullptr || live_ == nullptr || record == nullptr) return 0;
  HANDLE_NODE* n = free_->RemoveHead();
  // A parked record is reused before a new one is allocated. The two pointers are copied out of
  // the caller's record, which itself is not kept.
  if (n == nullptr) n = new (std::nothrow) HANDLE_NODE{};
  if (n == nullptr) return 0;
  n->pManager = record->pManager;
  n->pMutex = record->pMutex;
  live_->AddTail(n);
  return 1;
}

HANDLE_NODE* CSafeHandleManager::Find(CHandleNodeList* list, void* manager) const {
  HANDLE_NODE* n = list->GetHead();
  for (int i = 0; i < list->GetEleCount() && n != nullptr; ++i, n = n->pNext)
    if (n->pManager == manager) return n;
  return nullptr;
}

void CSafeHandleManager::PrepareDestroyHandle(void* manager) {
  if (live_ == nullptr || pending_ == nullptr || live_->GetEleCount() == 0) return;
  HANDLE_NODE* n = Find(live_, manager);
  if (n == nullptr) return;
  live_->RemoveNode(n);
  pending_->AddTail(n);
}

void CSafeHandleManager::DoDestroyHandle() {
  if (pending_ == nullptr || free_ == nullptr) return;
  const int count = pending_->GetEleCount();
  for (int i = 0; i < count; ++i) {
    HANDLE_NODE* n = pending_->RemoveHead();
    if (n == nullptr) break;
    MPDeleteHandleMutex(n->pMutex);
    // Cleared so that RemoveAll, which deletes what a node still points to, finds nothing left in
    // a parked record.
    n->pMutex = nullptr;
    delete n->pManager;
    n->pManager = nullptr;
    free_->AddTail(n);
  }
}

// Ends the tracking of a manager but leaves it and its mutex alive, so whoever calls this has to
// release both.
int CSafeHandleManager::ForgetHandle(void* manager) {
  if (live_ == nullptr || free_ == nullptr) return 0;
  HANDLE_NODE* n = Find(live_, manager);
  if (n == nullptr) return 0;
  live_->RemoveNode(n);
  n->pManager = nullptr;
  n->pMutex = nullptr;
  free_->AddTail(n);
  return 1;
}
