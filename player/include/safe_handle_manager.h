// The live-handle registry of safe player handles: every safe handle's
// manager and mutex sit in a node of the live list from creation to
// destruction; a destroyed handle's node waits in the pending list (its
// manager closed but still allocated) until the next safe creation destroys
// it and recycles the node through the free list. No lock of its own: the
// handle API calls it under its process-wide mutex.
#ifndef QV_PLAYER_SAFE_HANDLE_MANAGER_H_
#define QV_PLAYER_SAFE_HANDLE_MANAGER_H_

#include "mp_manager.h"

struct HANDLE_NODE {
  CMPManager* pManager;
  CHandleMutex* pMutex;
  HANDLE_NODE* pPrev;
  HANDLE_NODE* pNext;
};

class CHandleNodeList {
 public:
  CHandleNodeList() = default;
  ~CHandleNodeList() { RemoveAll(); }
  CHandleNodeList(const CHandleNodeList&) = delete;
  CHandleNodeList& operator=(const CHandleNodeList&) = delete;

  // Destroys every node's manager and mutex and frees the nodes.
  void RemoveAll();
  void MakeHead(HANDLE_NODE* node);
  void MakeTail(HANDLE_NODE* node);
  void AddTail(HANDLE_NODE* node);
  HANDLE_NODE* RemoveHead();
  // Unlinks the node (not checked for membership); null is ignored.
  void RemoveNode(HANDLE_NODE* node);
  HANDLE_NODE* GetHead() const { return head_; }
  HANDLE_NODE* GetTail() const { return tail_; }
  int GetEleCount() const { return count_; }

 private:
  HANDLE_NODE* head_ = nullptr;
  HANDLE_NODE* tail_ = nullptr;
  int count_ = 0;
};

class CSafeHandleManager {
 public:
  static CSafeHandleManager* GetInstance();
  // 1, or 0 when no node can be had.
  int CreateHandle(HANDLE_NODE* node);
  void PrepareDestroyHandle(void* manager);
  void DoDestroyHandle();
  // Removes the live node of a manager without destroying anything: the
  // caller owns (and has destroyed) what it held. 1 when found.
  int ForgetHandle(void* manager);

  CHandleNodeList* free_list() const { return free_; }
  CHandleNodeList* live_list() const { return live_; }
  CHandleNodeList* pending_list() const { return pending_; }

  ~CSafeHandleManager();

 private:
  CSafeHandleManager();
  HANDLE_NODE* Find(CHandleNodeList* list, void* manager) const;

  static CSafeHandleManager* m_pcSHManager;
  CHandleNodeList* free_ = nullptr;
  CHandleNodeList* live_ = nullptr;
  CHandleNodeList* pending_ = nullptr;
};

// A handle's mutex: made, deleted and entered the way every ZQ_* mutex is.
CHandleMutex* MPNewHandleMutex();
void MPDeleteHandleMutex(CHandleMutex* mutex);

#endif  // QV_PLAYER_SAFE_HANDLE_MANAGER_H_
