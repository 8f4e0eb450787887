// The file-mode source proxy: analyses a recorded file with the file
// operation library (FILEOP_*), which builds the key-frame index on a thread
// of its own; reads the file into the stream's cycle buffer and pushes it to
// the splitter; positions by ratio, time or frame number through the index;
// feeds reverse play one key-frame segment at a time; holds the reference
// frame of temporal-layer (Lean) streams for the frames after a seek; and
// exports and imports the index. MP4 and AVI files are read by the
// splitter's demultiplexer: this source hands it the path and frame numbers.
#ifndef QV_PLAYER_FILE_SOURCE_H_
#define QV_PLAYER_FILE_SOURCE_H_

#include <stdint.h>

#include <atomic>

#include "cycle_buf.h"
#include "fileop.h"
#include "source.h"

class CFileSource : public ISource {
 public:
  static constexpr uint32_t kPathSize = 1024;
  static constexpr uint32_t kRecordSize = 48;
  static constexpr uint32_t kRecordSizeEx = 64;
  static constexpr uint32_t kMaxRefFrame = 4194304;

  // One key frame of the index.
  struct IndexEntry {
    uint64_t offset;
    uint32_t time_stamp;
    uint32_t frame_number;
    uint32_t ref_info;    // low byte: a reference frame belongs here; >> 8: its size
    uint32_t ref_offset;  // bytes from the reference frame to the key frame
    uint64_t word;        // passed through to the extended export
  };

  CFileSource(CSource* owner, int stream, int port);
  ~CFileSource() override;

  int OpenFile(const char* path, int* opened) override;
  int OpenStream(_MP_STREAM_DATA_* data, int* opened) override { return MP_E_SUPPORT; }
  int Close() override;
  int OutputData(int index) override;
  int InputData(_MP_STREAM_DATA_* data, int index) override { return MP_E_SUPPORT; }
  int GetMediaInfo(_MP_MEDIA_INFO_* info) override;
  int SetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_ value) override;
  int GetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_* value) override;
  int RegisterFileIndexCB(MP_FILEINDEX_CB callback, void* user) override;
  int SetBufferValue(_MP_BUFFER_ kind, uint32_t value) override;
  int GetBufferValue(_MP_BUFFER_ kind, uint32_t* value) override;
  int ClearBuffer(int flag) override;
  int ResetSourceBufFlag() override { return MP_E_SUPPORT; }
  int RegisterSourceBufCB(uint32_t, MP_SOURCEBUF_CB, void*) override { return MP_E_SUPPORT; }
  int ReadData(_MP_DATA_* data, int flag) override;
  int SetFirstReadDataFlag(int flag) override;
  int GetVideoResolution(uint32_t* width, uint32_t* height) override;
  int ResetModual() override { return Close(); }
  int BackPlayReadData(int flag) override;
  int GetFileIndexInfo(uint32_t kind, uint32_t value, FILEINDEX_INFO* info) override;
  int GetKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos) override;
  int GetNextKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos) override;
  int GetPreviousKeyFrameNum(uint32_t frame, uint32_t* out) override;
  uint32_t IndexFrameBase() override { return m_nIndexFrameBase.load(); }
  bool NextBackSegmentKeyFrame(uint32_t* frame) override;
  int GetLeanH264orH265Flag() override { return m_bLean; }
  int SetBigIPosition(uint32_t kind, uint32_t value) override;
  int SendBigIFrame() override;
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB, void*) override { return MP_NOERROR; }
  int RealeaseBigIBufLen() override;
  int IsFileSource() override { return 1; }
  int HasFileIndex() override;
  int GetFrameRange(int64_t* first, int64_t* last) override;
  int SetBackPlayStartFrame(uint32_t kind, uint32_t value) override;
  int GetRefValue(uint8_t* buffer, uint32_t* size) override;
  int GetRefValueEx(uint8_t* buffer, uint32_t* size) override;
  int SetRefValue(uint8_t* buffer, uint32_t size) override;

  // Seen by tests: 0 none, 1 complete, 2 revised.
  int index_state() const { return m_nIndexState.load(); }
  uint32_t entry_count() const { return m_nEntries; }
  int64_t segment_left() const { return m_nSegmentLeft; }
  int64_t back_play_target() const { return m_nTarget; }
  int64_t ref_frame_length() const { return m_nRefLength; }

 protected:
  // The Lean flag and the held reference frame (malloc'd).
  int m_bLean = 0;
  uint8_t* m_pRefFrame = nullptr;
  uint32_t m_nRefCapacity = 0;
  int64_t m_nRefLength = -1;

 private:
  static void FileIndexCallBack(void* handle, void* message, void* user);

  int Analyse(const char* path);
  int FetchIndex();
  // The entry at or before `target` by time (kind 1) or frame number
  // (kind 2); -1 without entries.
  int Lookup(uint32_t kind, uint32_t target) const;
  uint32_t EntryValue(int i, uint32_t kind) const;
  // Lookup plus the segment bytes up to the next entry; the entry's offset.
  uint64_t Locate(uint32_t kind, uint32_t* target, int* found);
  int SeekFile(int64_t offset);
  int FillFromFile(uint32_t* read);
  int TakeCycleBuf();
  int PushBuffered(uint32_t* consumed);
  int MPEG4BackPlayReadData();
  bool IsMp4OrAvi() const;
  void ReleaseFileOp();
  void RetireFileOp();
  void ReapFileOp();
  // Declared before a call's locks: releases a retired handle after them.
  struct ReapOnExit {
    CFileSource* self;
    ~ReapOnExit() { self->ReapFileOp(); }
  };
  void FreeAnalysis();
  int CopyAnalysis(const FILEANA_INFO& info);
  int WriteRecords(uint8_t* buffer, uint32_t* size, uint32_t record);

  int m_nPort;
  int64_t m_nTarget = -1;  // reverse play: the next segment starts at or before it
  uint32_t m_nEntries = 0;
  int64_t m_nDataStart = 0;
  int m_bReadMore = 1;
  int m_bEndOfFile = 0;
  int m_bHeaderSent = 0;
  int m_bSegmentDone = 1;
  int m_bLastReadShort = 0;
  uint32_t m_nPosKind = 1;
  std::atomic<int> m_nIndexState{0};
  std::atomic<uint32_t> m_nIndexFrameBase{0};
  int m_nStream;
  CSource* m_pOwner;
  void* m_hFile = nullptr;
  void* m_hFileOp = nullptr;
  // A library handle taken out under the buffer lock or on the library's own
  // index thread; released later from another thread with no lock held.
  std::atomic<void*> m_hDropFileOp{nullptr};
  CCycleBuf* m_pCycleBuf = nullptr;
  IndexEntry* m_pIndex = nullptr;
  _ZQ_SYSTEMTIME* m_pTimes = nullptr;
  MP_FILEINDEX_CB m_pFileIndexCB = nullptr;
  void* m_pFileIndexUser = nullptr;
  int64_t m_nSegmentLeft = 0;
  int64_t m_nFileSize = 0;
  ZQ_MUTEX m_csFile;
  uint8_t m_stHeader[40] = {};
  uint32_t m_nAnalysisWord = 0;
  uint32_t m_nSystemFormat = 0;
  uint32_t m_nVideoCount = 0, m_nAudioCount = 0, m_nPrivateCount = 0;
  uint32_t m_nWidth = 0, m_nHeight = 0;
  MP_VIDEO_STREAM_RECORD* m_pVideo = nullptr;  // up to 8
  MP_AUDIO_STREAM_RECORD* m_pAudio = nullptr;  // up to 4
  MP_PRIVATE_STREAM_RECORD* m_pPrivate = nullptr;
  _ZQ_SYSTEMTIME* m_pRecordTimes = nullptr;  // the records' start and end times
  ZQ_MUTEX m_csBuffer;
  ZQ_MUTEX m_csInfo;        // the frame counts the index thread fills in
  char* m_pPath = nullptr;  // kPathSize bytes while open
  uint32_t m_nFoundFrame = 0;
  int m_nFoundEntry = -1;
  int m_nMp4Entry = -1;
  int m_bMp4Started = 0;
  uint32_t m_nMp4Frame = 0;
  uint32_t m_nMp4EndFrame = 0;
  int m_bFirstRead = 1;
};

#endif  // QV_PLAYER_FILE_SOURCE_H_
