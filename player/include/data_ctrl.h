// Frame queues: decoded pictures, decoded audio and pre-record data wait
// between their producer and their consumer in a ring of fixed nodes with one
// extra node, the hang node, that keeps the frame last shown so that it can
// be shown again. CDataList is the ring and its index logic (no locking);
// CDataCtrl owns one list, wraps every operation in its mutex, copies frames
// into spare nodes and searches the queued frames by time stamp. Reverse-play
// lists (mode 1) can reverse a block of nodes and drop every second node.
//
// The writer fills the node at the write index (GetSpareNode) and publishes
// it (CommitWrite); the reader uses the node at the read index (GetDataNode)
// and releases it (CommitRead), which keeps that frame intact until the next
// commit. Nodes are used outside the lock; the ring's full test keeps the
// writer's node apart from the two the reader holds.
#ifndef QV_PLAYER_DATA_CTRL_H_
#define QV_PLAYER_DATA_CTRL_H_

#include <stdint.h>

#include "mp_types.h"
#include "zq_osal.h"

// Node modes.
#define DATA_NODE_REFERENCE 0  // the data pointer is the producer's
#define DATA_NODE_NO_DATA 1    // a picture held only by its hardware reference
#define DATA_NODE_COPY 2       // the frame was copied into the node's own buffer

// List types of the owners.
#define DATA_LIST_VIDEO 0
#define DATA_LIST_SIDE_1 1
#define DATA_LIST_BACK_PLAY 2
#define DATA_LIST_EMPTY 3
#define DATA_LIST_SIDE_4 4
#define DATA_LIST_AUDIO 6
#define DATA_LIST_PRE_RECORD 7

// Pictures a back-play list holds, by the size of one picture: 25 from 1080p (1,843,200 bytes)
// up, 400 for pictures of CIF and below, 100 between.
inline int BackPlayListCount(uint32_t picture_length) {
  return picture_length >= 1843200 ? 25 : picture_length < 152065 ? 400 : 100;
}

typedef struct _DATA_NODE_ {
  uint8_t* pData;      // main buffer: the list's (64-byte aligned) or the producer's
  uint8_t* pExtra;     // extra buffer, always the list's
  void* pHardwareRef;  // hardware picture object (VIDEO_DIS 21, 22)
  uint32_t nDataCapacity;
  uint32_t nDataLength;  // the node holds a frame exactly when this is non-zero
  uint32_t nExtraCapacity;
  uint32_t nExtraLength;
  uint32_t nHardwareWord;  // VIDEO_DIS 23, stored with the reference
  uint32_t nHardwareWordCopy;
  uint32_t nNodeMode;        // DATA_NODE_*
  RENDER_PARA stRenderPara;  // word 5: the time stamp in ms the searches compare
} DATA_NODE;

// Swaps the two whole node records when both exist and `a` has a data
// pointer: 1, else 0.
int DoExchangeNode(DATA_NODE* a, DATA_NODE* b);

class CDataList {
 public:
  static constexpr int kDefaultSlots = 10;
  static constexpr int kMaxCount = 400;

  CDataList(int mode, uint32_t external, int type);
  ~CDataList();
  CDataList(const CDataList&) = delete;
  CDataList& operator=(const CDataList&) = delete;

  // count 1..400 gives count + 1 slots (count usable); another count keeps
  // the current slot number. 0, 0x80000008 for length 0, 0x80000003 when
  // memory is short (nothing kept).
  int InitDataList(int count, uint32_t length, uint32_t extra_length);
  void ReleaseDataList();

  bool IsCanWrite() const;
  DATA_NODE* GetSpareNode();
  DATA_NODE* GetNextSpareNode(int k);
  int CommitWrite();
  bool IsCanRead(bool ignore_split) const;
  DATA_NODE* GetNodeData();
  int CommitRead();
  DATA_NODE* GetHangDataNode();
  DATA_NODE* GetHeadDataNode();
  DATA_NODE* GetNextDataNode();
  DATA_NODE* GetTailDataNode();
  uint32_t GetEleCount() const;
  uint32_t GetSpareNodeCount() const;
  uint32_t GetDataNodeCount() const;
  int ClearBufferList();
  int ClearHandNode();
  int SwitchHT();
  int ThrowHalfData(uint8_t** out);
  int NodeDataCopy(DATA_NODE* dst, DATA_NODE* src);

  bool HasNodes() const { return nodes_ != nullptr; }
  // The main buffer of a node is the list's: copied in, or a list type whose
  // buffers it manages.
  bool OwnsMain(const DATA_NODE& node) const;
  int write_index() const { return write_; }
  int read_index() const { return read_; }
  int split_index() const { return split_; }
  int slots() const { return slots_; }
  DATA_NODE* node(int i) {
    return nodes_ != nullptr && i >= 0 && i <= slots_ ? &nodes_[i] : nullptr;
  }

 private:
  int Next(int i) const;
  int Prev(int i) const;
  bool ManagesBuffers() const { return external_ == 0; }
  bool TypeOwnsBuffers() const;
  void EmptyNode(DATA_NODE& node);

  int write_ = 0;
  int read_ = 0;
  int slots_ = kDefaultSlots;
  int iterator_ = 0;
  int split_ = -1;
  int exchange_allowed_ = 1;
  int mode_ = 0;
  uint32_t external_ = 0;
  DATA_NODE* nodes_ = nullptr;  // slots_ + 1 records; the last is the hang node
  int type_ = 0;
};

class CDataCtrl {
 public:
  // Extra-buffer size of every node of an Init list.
  static constexpr uint32_t kExtraLength = 274448;

  CDataCtrl(int count, uint32_t length, int mode, uint32_t external, int type);
  ~CDataCtrl();
  CDataCtrl(const CDataCtrl&) = delete;
  CDataCtrl& operator=(const CDataCtrl&) = delete;

  int Init();
  int InitRecordList(uint32_t extra_length);
  // Fills the next spare node and publishes it: mode 2 copies `data` into the
  // node's own buffer (and 8 words of the parameters), any other mode keeps
  // the producer's pointer (and all 48 words; `para` required). 0,
  // 0x80000008 for length 0, 0x80000007 when no node is spare, 0x80000003
  // when memory is short.
  int InputMainData(const uint8_t* data, uint32_t length, const uint8_t* extra,
                    uint32_t extra_length, uint32_t node_mode, const RENDER_PARA* para);

  DATA_NODE* GetSpareNode();
  DATA_NODE* GetDataNode();
  DATA_NODE* GetHangDataNode();
  int CommitRead();
  int CommitWrite();
  DATA_NODE* GetHeadDataNode();
  DATA_NODE* GetTailDataNode();
  DATA_NODE* GetNextDataNode();
  DATA_NODE* GetNexSpareNode(int k);
  int ClearBufferList();
  int ClearHandNode();
  int SwitchHT();
  int ThrowHalfData(uint8_t** out);
  uint32_t GetEleCount();
  uint32_t GetSpareNodeCount();
  uint32_t GetDataNodeCount();
  int ExchangeNode(DATA_NODE* a, DATA_NODE* b) { return DoExchangeNode(a, b); }

  // 0 with the node in `out`; 0x8000000d without a list, 0x80000012 when
  // nothing is found.
  int FindDataNodeBySameTime(uint32_t t, DATA_NODE** out);
  int FindDataNodeByTime(uint32_t t, DATA_NODE** out, uint32_t tolerance);
  int FindDataNodeByTime_EX(uint32_t t, DATA_NODE** out, uint32_t tolerance);
  int Release();

  // For tests and owners that walk the ring directly (under their own care).
  CDataList* list() { return list_; }

 private:
  int MakeList(uint32_t extra_length);

  CDataList* list_ = nullptr;
  ZQ_MUTEX mutex_;
  int count_;
  uint32_t length_;
  int mode_;
  uint32_t external_;
  int type_;
};

#endif  // QV_PLAYER_DATA_CTRL_H_
