/*
 * Links nodes that belong to the caller into lists without allocating or freeing them. An ordinary
 * list is doubly linked through next and prev, and node->list marks which list holds the node. A
 * registry is singly linked through registry_next and leaves that mark alone, so a node can be in
 * a registry and in one ordinary list at once. InitList must come first, as it allocates the head
 * and picks the mode; without a head the calls do nothing or report failure.
 */
#include "media_node_list.h"

#include <new>

namespace qv::swd {

bool CVekMediaNodeList::InitList(bool registry) {
  // A second call keeps the head and its nodes and changes only the mode.
  if (head_ == nullptr) head_ = new (std::nothrow) Head{nullptr, nullptr, 0};
  registry_ = registry;
  return head_ != nullptr;
}

void CVekMediaNodeList::ResetList() {
  if (head_ == nullptr) return;
  if (registry_) {
    for (SWD_DATA_NODE* n = head_->head; n != nullptr;) {
      // The link is read before it is cleared, or the walk would stop at the first node.
      SWD_DATA_NODE* next = n->registry_next;
      n->registry_next = nullptr;
      n = next;
    }
    *head_ = Head{nullptr, nullptr, 0};
    return;
  }
  for (SWD_DATA_NODE* n = head_->head; n != nullptr;) {
    SWD_DATA_NODE* next = n->next;
    n->next = n->prev = nullptr;
    n->list = nullptr;
    n = next;
  }
  *head_ = Head{nullptr, nullptr, 0};
}

void CVekMediaNodeList::DestroyList() {
  ResetList();
  delete head_;
  head_ = nullptr;
}

SWD_DATA_NODE* CVekMediaNodeList::GetHeadNode() {
  SWD_DATA_NODE* n = PeekHead();
  if (n != nullptr) DeleteNode(n);
  return n;
}

SWD_DATA_NODE* CVekMediaNodeList::GetTailNode() {
  SWD_DATA_NODE* n = head_ != nullptr ? head_->tail : nullptr;
  if (n != nullptr) DeleteNode(n);
  return n;
}

// A null pos means the front. Callers have checked that head_ exists and that the node is in no
// list.
void CVekMediaNodeList::LinkAfter(SWD_DATA_NODE* pos, SWD_DATA_NODE* node) {
  SWD_DATA_NODE* next = pos != nullptr ? pos->next : head_->head;
  node->prev = pos;
  node->next = next;
  if (pos != nullptr) {
    pos->next = node;
  } else {
    head_->head = node;
  }
  if (next != nullptr) {
    next->prev = node;
  } else {
    head_->tail = node;
  }
  node->list = this;
  ++head_->count;
}

bool CVekMediaNodeList::AddNodeToHead(SWD_DATA_NODE* node) {
  if (head_ == nullptr || node == nullptr) return false;
  // A node already in this list counts as added and keeps its place.
  if (node->list == this) return true;
  if (node->list != nullptr) return false;
  LinkAfter(nullptr, node);
  return true;
}

bool CVekMediaNodeList::AddNodeToTail(SWD_DATA_NODE* node) {
  if (head_ == nullptr || node == nullptr) return false;
  if (node->list == this) return true;
  if (node->list != nullptr) return false;
  LinkAfter(head_->tail, node);
  return true;
}

// Expects stamps in ascending order; null means before the head. With 10, 20, 30 a stamp of 25
// gives the node 20, and 30 gives the tail.
SWD_DATA_NODE* CVekMediaNodeList::GetPosByTime(uint32_t stamp) const {
  if (head_ == nullptr || head_->head == nullptr || stamp < head_->head->time_stamp) return nullptr;
  if (stamp >= head_->tail->time_stamp) return head_->tail;
  for (SWD_DATA_NODE* p = head_->head; p->next != nullptr; p = p->next) {
    if (p->time_stamp <= stamp && stamp <= p->next->time_stamp) return p;
  }
  return head_->tail;
}

bool CVekMediaNodeList::InsertNodeByTime(SWD_DATA_NODE* node) {
  if (head_ == nullptr || node == nullptr) return false;
  if (node->list == this) return true;
  if (node->list != nullptr) return false;
  LinkAfter(GetPosByTime(node->time_stamp), node);
  return true;
}

int32_t CVekMediaNodeList::DeleteNode(SWD_DATA_NODE* node) {
  // The mark keeps a node of another list from being unlinked against this head.
  if (head_ == nullptr || node == nullptr || node->list != this) return 0;
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    head_->head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    head_->tail = node->prev;
  }
  node->next = node->prev = nullptr;
  node->list = nullptr;
  --head_->count;
  return 1;
}

// The node must not be in the registry already, as its link is cleared here.
bool CVekMediaNodeList::AddNodeToBase(SWD_DATA_NODE* node) {
  if (head_ == nullptr || !registry_ || node == nullptr) return false;
  node->registry_next = nullptr;
  if (head_->tail != nullptr) {
    head_->tail->registry_next = node;
  } else {
    head_->head = node;
  }
  head_->tail = node;
  ++head_->count;
  return true;
}

bool CVekMediaNodeList::DeleteNodeBase(SWD_DATA_NODE* node) {
  if (head_ == nullptr || !registry_ || node == nullptr) return false;
  SWD_DATA_NODE* before = nullptr;
  // With no back link the walk remembers the node before, which also becomes the tail when the
  // last node goes.
  for (SWD_DATA_NODE* p = head_->head; p != nullptr; before = p, p = p->registry_next) {
    if (p != node) continue;
    if (before != nullptr) {
      before->registry_next = p->registry_next;
    } else {
      head_->head = p->registry_next;
    }
    if (head_->tail == p) head_->tail = before;
    p->registry_next = nullptr;
    --head_->count;
    return true;
  }
  return false;
}

}  // namespace qv::swd
