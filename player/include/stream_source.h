// The stream-mode source proxy: checks the 40-byte media header that opens
// a stream ("IMQZ", or a legacy magic), keeps it and sends it downstream
// before the first data, buffers what the host feeds in the cycle buffer
// (each block behind its length for RTP), offers the whole buffered range to
// the splitter on each push and releases what it consumed, reports the
// buffered bytes falling to a threshold once, marks the end of the stream
// and lets a changed media header reconnect or reset the splitter.
#ifndef QV_PLAYER_STREAM_SOURCE_H_
#define QV_PLAYER_STREAM_SOURCE_H_

#include <stdint.h>

#include <string>

#include "cycle_buf.h"
#include "source.h"

class CStreamSource : public ISource {
 public:
  CStreamSource(CSource* owner, int stream, int port);
  ~CStreamSource() override;

  int OpenFile(const char* path, int* opened) override { return MP_E_SUPPORT; }
  int OpenStream(_MP_STREAM_DATA_* data, int* opened) override;
  int Close() override;
  int OutputData(int index) override;
  int InputData(_MP_STREAM_DATA_* data, int index) override;
  int GetMediaInfo(_MP_MEDIA_INFO_* info) override;
  int SetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_ value) override { return MP_NOERROR; }
  int GetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_* value) override { return MP_E_SUPPORT; }
  int RegisterFileIndexCB(MP_FILEINDEX_CB callback, void* user) override { return MP_E_SUPPORT; }
  int SetBufferValue(_MP_BUFFER_ kind, uint32_t value) override;
  int GetBufferValue(_MP_BUFFER_ kind, uint32_t* value) override;
  int ClearBuffer(int flag) override;
  int ResetSourceBufFlag() override;
  int RegisterSourceBufCB(uint32_t threshold, MP_SOURCEBUF_CB callback, void* user) override;
  int ReadData(_MP_DATA_* data, int flag) override;
  int SetFirstReadDataFlag(int flag) override { return MP_NOERROR; }
  int GetVideoResolution(uint32_t* width, uint32_t* height) override { return MP_E_SUPPORT; }
  int ResetModual() override { return Close(); }
  int BackPlayReadData(int flag) override { return MP_E_SUPPORT; }
  int GetFileIndexInfo(uint32_t kind, uint32_t value, FILEINDEX_INFO* info) override {
    return MP_NOERROR;
  }
  int GetKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos) override {
    return MP_E_SUPPORT;
  }
  int GetNextKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos) override {
    return MP_E_SUPPORT;
  }
  int GetPreviousKeyFrameNum(uint32_t frame, uint32_t* out) override { return MP_E_SUPPORT; }
  int GetLeanH264orH265Flag() override { return MP_E_SUPPORT; }
  int SetBigIPosition(uint32_t kind, uint32_t value) override { return MP_E_SUPPORT; }
  int SendBigIFrame() override { return MP_E_SUPPORT; }
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) override;
  int RealeaseBigIBufLen() override { return MP_E_SUPPORT; }
  int HasFileIndex() override { return 0; }
  int SetBackPlayStartFrame(uint32_t kind, uint32_t value) override { return MP_E_SUPPORT; }
  int SwitchToWriteData(int on, int value) override;
  int SetVEKHeadChanged(int changed, int reconnect, int system_format) override;
  int ConfigureLogStatus(int on) override;

  // Whether the buffered bytes end on a unit boundary of the system format.
  static bool CheckRemainBuf(uint32_t system_format, const uint8_t* data, uint32_t length);
  // "vek head is: " and the header's six parts.
  static std::string LogHead(const uint8_t* header);
  // The validity test of a media header (system format, video and audio
  // codec among the known ones).
  static bool IsValidHeader(const uint8_t* header);

  int system_format() const { return m_nSystemFormat; }
  bool end_of_stream() const { return m_bEndOfStream != 0; }

 private:
  int CheckDataHead(const uint8_t* header, uint32_t length);
  void ReportHeader();
  void PrepareBuffer(uint32_t system_format);

  int m_bOpened = 0;
  int m_bLegacyHead = 0;
  int m_bHeaderSent = 0;
  int m_nSystemFormat = 0;
  int m_nPort;
  uint32_t m_nStream;
  CSource* m_pOwner;
  CCycleBuf* m_pCycleBuf = nullptr;
  MP_AUDIO_STREAM_RECORD m_stAudio = {};
  MP_VIDEO_STREAM_RECORD m_stVideo = {};
  uint8_t m_stHeader[40] = {};
  ZQ_MUTEX m_csSource;
  int m_bEndOfStream = 0;
  int m_bSourceBufFired = 0;
  MP_SOURCEBUF_CB m_pSourceBufCB = nullptr;
  void* m_pSourceBufUser = nullptr;
  uint32_t m_nSourceBufThreshold = 0;
  MP_RUNTIME_INFO_CB m_pRunTimeCB = nullptr;
  void* m_pRunTimeUser = nullptr;
  int m_bHeaderChanged = 0;
  int m_bReconnect = 0;
  int m_nWriteData = 0;
  int m_nWriteDataValue = 0;
  int m_bLogStatus = 0;
};

#endif  // QV_PLAYER_STREAM_SOURCE_H_
