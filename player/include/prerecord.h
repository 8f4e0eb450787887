// Pre-recording of a live stream: while the player plays, the splitter hands
// each demultiplexed frame to a keeper (CZQMuxDataManage) that holds the
// frames since the last key frame; when recording is switched on, a thread
// of the keeper feeds them, and every frame after them, to a program-stream
// muxer (CZQPSMux over PSMUX_*), which hands each piece to the host's record
// callback: first a 40-byte media header, then one piece per video frame
// part, audio frame and private frame.
#ifndef QV_PLAYER_PRERECORD_H_
#define QV_PLAYER_PRERECORD_H_

#include <stdint.h>

#include <atomic>

#include "data_ctrl.h"
#include "mp_types.h"
#include "psmux.h"
#include "splitter.h"
#include "zq_osal.h"

// What the record callback is given with each piece.
typedef struct _MP_RECORD_DATA_INFO_ {
  uint32_t nKind;       // 1 media header, 2 whole-stream data, 3 audio, 4 private, else the
                        // video frame type (0x1001 key frame ...)
  uint32_t nTimeStamp;  // ms x 45; 0 for a media header
  uint32_t nPieceNum;   // the video piece counter, 0 for other kinds
  uint32_t nLength;
  uint8_t* pData;  // valid during the callback only
  _ZQ_SYSTEMTIME stSysTime;
} MP_RECORD_DATA_INFO;

// Queue node kinds (kept in the node's stRenderPara.nDataKind).
#define PRERECORD_NODE_VIDEO 0
#define PRERECORD_NODE_AUDIO 2
#define PRERECORD_NODE_PRIVATE 3

class IVEKMux {
 public:
  virtual ~IVEKMux() = default;
  virtual int VEK_MUX_Init(_MP_MEDIA_INFO_* info, uint8_t* side, int held) = 0;
  virtual int VEK_MUX_RegPreRecordCB(MP_PRERECORD_CB callback, void* user) = 0;
  virtual int VEK_MUX_InputData(DATA_NODE* node) = 0;
  virtual int VEK_MUX_DeInit() = 0;
};

class CZQPSMux : public IVEKMux {
 public:
  static constexpr uint32_t kOutputSize = 0x100000;
  static constexpr uint32_t kMaxUnits = 16;
  static constexpr uint32_t kPartHeader = 20;

  CZQPSMux(void* play_handle, int port);
  ~CZQPSMux() override;
  CZQPSMux(const CZQPSMux&) = delete;
  CZQPSMux& operator=(const CZQPSMux&) = delete;

  int VEK_MUX_Init(_MP_MEDIA_INFO_* info, uint8_t* side, int held) override;
  int VEK_MUX_RegPreRecordCB(MP_PRERECORD_CB callback, void* user) override;
  int VEK_MUX_InputData(DATA_NODE* node) override;
  int VEK_MUX_DeInit() override;

  static uint32_t ConvertStreamType(uint32_t codec);
  static uint32_t ConvertFrameType(uint32_t frame_type);
  static bool IsAVCStartCode(const uint8_t* data, uint32_t length);
  static bool IsH265StartCode(const uint8_t* data, uint32_t length);
  // The length of the first unit (the whole length when no other start
  // code follows); 0x80000008 when the data do not begin with a start code.
  static int64_t SplitterNalu(const uint8_t* data, uint32_t length);
  static int64_t SplitterH265Nalu(const uint8_t* data, uint32_t length);
  struct Unit {
    const uint8_t* data;
    uint32_t length;
  };
  // At most 16 units; 0x80000004 for a stream type that is not cut.
  static int GetNaluInfo(uint32_t stream_type, Unit* units, uint32_t* count, const uint8_t* data,
                         uint32_t length);

  int PackVideoFrame(const VIDEO_DEC_PARA* para, const uint8_t* data, uint32_t length);
  int PackAudioFrame(const AUDIO_DEC_PARA* para, const uint8_t* data, uint32_t length);
  int PackPrivtFrame(const INTEL_DEC_PARA* para, const uint8_t* data, uint32_t length);

  uint32_t piece_counter() const { return m_nPieceCount; }
  // The number of PSMUX_Process calls so far (for tests).
  uint32_t process_calls() const { return m_nProcessCalls; }

 private:
  void ReleaseMuxer();
  void FillVideoInfo(const VIDEO_DEC_PARA* para, int held);
  int Process(PSMUX_PROCESS_PARAM* p);
  void Deliver(uint32_t kind, uint32_t stamp, uint32_t piece, const _ZQ_SYSTEMTIME* time);

  void* m_hPlay;
  int m_nPort;
  MP_PRERECORD_CB m_pCallback = nullptr;
  void* m_pUser = nullptr;
  uint32_t m_nMemSize = 0;
  void* m_pMem = nullptr;
  PSMUX_STREAM_INFO m_stInfo = {};
  void* m_hMux = nullptr;
  uint8_t* m_pOutput = nullptr;
  uint32_t m_nOutput = 0;
  uint32_t m_nPieceCount = 0;
  uint8_t* m_pPrivate = nullptr;
  uint32_t m_nPrivateSize = 0;
  uint32_t m_nVideoCodec = 0;
  uint32_t m_nProcessCalls = 0;
  ZQ_MUTEX m_csCallback;
};

class CZQMuxDataManage : public IPreRecordMux {
 public:
  static constexpr uint32_t kSideSize = 236;
  struct Run;  // one recording's muxing thread and what it uses
  static void JoinRun(Run* run);

  CZQMuxDataManage(void* play_handle, int port);
  ~CZQMuxDataManage() override;
  CZQMuxDataManage(const CZQMuxDataManage&) = delete;
  CZQMuxDataManage& operator=(const CZQMuxDataManage&) = delete;

  int InputDataToList(uint32_t codec, uint8_t* data, uint32_t length, void* para,
                      int flag) override;
  // 0x80000008 for null information; 0x80000005 when called from the record
  // callback to switch off (the muxing thread stops once the callback
  // returns, and the rest of the switch follows on the next call).
  int SetPreRecordFlag(int kind, int mode, int on, _MP_MEDIA_INFO_* info) override;
  int RegPreRecordCB(MP_PRERECORD_CB callback, void* user) override;
  int SetPreRecordType(int type) override;

  // Seen by tests.
  uint32_t queued() const;
  bool waiting() const { return m_bWaiting != 0; }
  bool recording() const { return m_bRunning.load() != 0; }
  // The largest frame gap before time stamps are repaired, when no player
  // manager is behind the handle.
  void set_max_gap(uint32_t ms) { m_nGapForTest = ms; }
  // Tests make the queue's buffer allocation fail with this (null: the
  // usual allocator).
  static void SetAllocatorForTest(void* (*alloc)(uint64_t size, uint64_t alignment));

 private:
  int InputLeanIFrame(const uint8_t* data, uint32_t length, const VIDEO_DEC_PARA* para);
  static void* MMuxerThreadThread(void* arg);
  static void MPreRecordThread(Run* run);
  // Stops the muxing thread and takes it, with what it uses, out of the
  // keeper (under m_csQueue); JoinRun waits for it with no lock held.
  Run* TakeRun();
  void Reset();
  void ReleaseMuxer();
  void InitMember();
  void FinishSelfStop();
  // Runs taken out whose threads have not been waited for: the ended ones
  // (all of them with `all`) leave the list and are returned.
  Run* TakeEnded(bool all);
  int StartRun(_MP_MEDIA_INFO_* info);
  int CreateDataList();
  int FillupDataNode(uint32_t codec, DATA_NODE* node, const void* para, const uint8_t* data,
                     uint32_t length, uint32_t kind);
  uint32_t MaxGap();
  bool On() const { return m_bRunning.load() != 0 && m_pCallback != nullptr; }

  ZQ_MUTEX m_csQueue;
  ZQ_MUTEX m_csKey;
  void* m_hPlay;
  int m_nPort;
  CDataCtrl* m_pQueue = nullptr;
  Run* m_pRun = nullptr;
  Run* m_pEnded = nullptr;  // switched off from the callback, not waited for yet
  std::atomic<int> m_bRunning{0};
  std::atomic<int> m_bSelfStop{0};
  std::atomic<MP_PRERECORD_CB> m_pCallback{nullptr};
  std::atomic<void*> m_pUser{nullptr};
  uint32_t m_nType = 0;
  int m_bWaiting = 1;
  uint8_t* m_pHeld = nullptr;  // the thread's copy
  uint32_t m_nHeldLength = 0;
  uint32_t m_nHeldSize = 0;
  uint8_t* m_pHeldBackup = nullptr;
  uint32_t m_nHeldBackupLength = 0;
  int m_bHeld = 0;
  VIDEO_DEC_PARA m_stHeldPara = {};
  uint32_t m_nSpanCount = 0;
  std::atomic<CZQPSMux*> m_pMuxer{nullptr};
  _MP_MEDIA_INFO_ m_stInfo = {};
  MP_VIDEO_STREAM_RECORD m_stVideo = {};
  MP_AUDIO_STREAM_RECORD m_stAudio = {};
  uint32_t m_nLastVideo = 0;
  uint32_t m_nLastRaw = 0;
  uint32_t m_nLastAudio = 0;
  uint32_t m_nGapForTest = 0;
};

// The keeper the splitter makes with its first frame.
IPreRecordMux* MPCreatePreRecordMux(void* play_handle, int port);

// While one lives on a thread, a switch-off of pre-recording made on that
// thread does not wait for the muxing thread under the locks of the call: the
// outermost scope waits for it when it ends, after the locks declared inside
// it are released (the record callback may call back into the player).
class CPreRecordJoinScope {
 public:
  CPreRecordJoinScope();
  ~CPreRecordJoinScope();
  CPreRecordJoinScope(const CPreRecordJoinScope&) = delete;
  CPreRecordJoinScope& operator=(const CPreRecordJoinScope&) = delete;
};

#endif  // QV_PLAYER_PRERECORD_H_
