// The picture node of the decode manager's pool and the intrusive list that
// moves it between the pool's states. A node is in at most one working list
// at a time (it knows which) and always in the pool's registry, a singly
// linked list of every node made.
#ifndef QV_CODECS_SWD_SRC_MEDIA_NODE_LIST_H_
#define QV_CODECS_SWD_SRC_MEDIA_NODE_LIST_H_

#include <stdint.h>

namespace qv::swd {

class CVekMediaNodeList;

struct SWD_DATA_NODE {
  uint8_t* picture;  // 128-byte aligned
  uint32_t picture_length;
  uint32_t picture_capacity;
  uint8_t* watermark;
  uint32_t watermark_length;
  uint32_t watermark_capacity;
  uint8_t* bitstream;  // an entry of the pool's ring, not owned
  uint32_t bitstream_length;
  uint8_t* frame_info;
  uint32_t frame_info_capacity;
  uint32_t frame_info_length;
  SWD_DATA_NODE* next;
  SWD_DATA_NODE* prev;
  SWD_DATA_NODE* registry_next;
  uint32_t ref;  // 1 while the decoder may still read the picture as a reference
  uint32_t frame_number;
  uint32_t time_stamp;  // compared unsigned
  int32_t frame_type;
  uint8_t* block_map;
  uint32_t block_map_length;  // also its capacity
  int32_t damaged_blocks;
  CVekMediaNodeList* list;  // the working list holding the node, or null
};

class CVekMediaNodeList {
 public:
  CVekMediaNodeList() = default;
  ~CVekMediaNodeList() { DestroyList(); }
  CVekMediaNodeList(const CVekMediaNodeList&) = delete;
  CVekMediaNodeList& operator=(const CVekMediaNodeList&) = delete;

  // Creates the head record; false when memory is refused. A registry links
  // its nodes through registry_next and is used only with the *Base calls.
  bool InitList(bool registry = false);
  // Forgets every node (they stay allocated: the list never owns them).
  void ResetList();
  void DestroyList();
  // Empties the list without touching its nodes (they are already freed).
  void Forget() {
    if (head_ != nullptr) *head_ = Head{nullptr, nullptr, 0};
  }

  // Pop the first or last node; null when empty.
  SWD_DATA_NODE* GetHeadNode();
  SWD_DATA_NODE* GetTailNode();
  SWD_DATA_NODE* PeekHead() const { return head_ != nullptr ? head_->head : nullptr; }
  // -1 before InitList.
  int32_t GetSize() const { return head_ != nullptr ? head_->count : -1; }
  bool initialised() const { return head_ != nullptr; }

  // Both succeed without change when the node is already here; false when
  // the list is not initialised or the node is in another list.
  bool AddNodeToHead(SWD_DATA_NODE* node);
  bool AddNodeToTail(SWD_DATA_NODE* node);
  // By time stamp, unsigned: before the first when below it, after the last
  // when at least its stamp, else right after the first p with
  // p.stamp <= stamp <= next(p).stamp.
  bool InsertNodeByTime(SWD_DATA_NODE* node);
  // The node after which a stamp goes (null: at the front).
  SWD_DATA_NODE* GetPosByTime(uint32_t stamp) const;
  bool NodeInList(const SWD_DATA_NODE* node) const { return node != nullptr && node->list == this; }
  // 1 when found and removed, else 0.
  int32_t DeleteNode(SWD_DATA_NODE* node);

  // The registry (linked through registry_next, counted in the head record).
  bool AddNodeToBase(SWD_DATA_NODE* node);
  bool DeleteNodeBase(SWD_DATA_NODE* node);
  SWD_DATA_NODE* GetBaseHeadNode() const { return head_ != nullptr ? head_->head : nullptr; }

 private:
  struct Head {
    SWD_DATA_NODE* head;
    SWD_DATA_NODE* tail;
    int32_t count;
  };
  void LinkAfter(SWD_DATA_NODE* pos, SWD_DATA_NODE* node);
  Head* head_ = nullptr;
  bool registry_ = false;
};

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_MEDIA_NODE_LIST_H_
