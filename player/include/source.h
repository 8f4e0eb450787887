// The source module: up to three source proxies (a stream source fed by the
// host, or a file source), each with its cycle buffer and output pin, and
// the manager's calls forwarded to them. Settings and callbacks given before
// a proxy exists are remembered and handed to it when it is made.
#ifndef QV_PLAYER_SOURCE_H_
#define QV_PLAYER_SOURCE_H_

#include <stdint.h>

#include "base_module.h"
#include "cycle_buf.h"
#include "mp_manager_link.h"
#include "mp_types.h"

class CSource;

// The interface of the source proxies. Operations a proxy does not offer
// answer 0x80000004 unless its kind says otherwise.
class ISource {
 public:
  virtual ~ISource() = default;
  virtual int OpenFile(const char* path, int* opened) = 0;
  virtual int OpenStream(_MP_STREAM_DATA_* data, int* opened) = 0;
  virtual int Close() = 0;
  virtual int OutputData(int index) = 0;
  virtual int InputData(_MP_STREAM_DATA_* data, int index) = 0;
  virtual int GetMediaInfo(_MP_MEDIA_INFO_* info) = 0;
  virtual int SetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_ value) = 0;
  virtual int GetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_* value) = 0;
  virtual int RegisterFileIndexCB(MP_FILEINDEX_CB callback, void* user) = 0;
  virtual int SetBufferValue(_MP_BUFFER_ kind, uint32_t value) = 0;
  virtual int GetBufferValue(_MP_BUFFER_ kind, uint32_t* value) = 0;
  virtual int ClearBuffer(int flag) = 0;
  virtual int ResetSourceBufFlag() = 0;
  virtual int RegisterSourceBufCB(uint32_t threshold, MP_SOURCEBUF_CB callback, void* user) = 0;
  virtual int ReadData(_MP_DATA_* data, int flag) = 0;
  virtual int SetFirstReadDataFlag(int flag) = 0;
  virtual int GetVideoResolution(uint32_t* width, uint32_t* height) = 0;
  virtual int ResetModual() = 0;
  virtual int BackPlayReadData(int flag) = 0;
  virtual int GetFileIndexInfo(uint32_t kind, uint32_t value, FILEINDEX_INFO* info) = 0;
  virtual int GetKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos) = 0;
  virtual int GetNextKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos) = 0;
  virtual int GetPreviousKeyFrameNum(uint32_t frame, uint32_t* out) = 0;
  virtual int GetLeanH264orH265Flag() = 0;
  virtual int SetBigIPosition(uint32_t kind, uint32_t value) = 0;
  virtual int SendBigIFrame() = 0;
  virtual int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) = 0;
  virtual int RealeaseBigIBufLen() = 0;
  virtual int IsFileSource() { return 0; }
  virtual int HasFileIndex() = 0;
  // The first and last frame numbers of the file, copied under the lock the
  // index thread writes them under.
  virtual int GetFrameRange(int64_t*, int64_t*) { return MP_E_SUPPORT; }
  // The number the index gives the file's first frame: 1 when the index
  // counts the frames itself (streams without frame numbers of their own),
  // whose pictures the player numbers from 0; else 0.
  virtual uint32_t IndexFrameBase() { return 0; }
  // When the next back-play read starts a key-frame segment: the index's
  // number of its key frame.
  virtual bool NextBackSegmentKeyFrame(uint32_t*) { return false; }
  virtual int SetBackPlayStartFrame(uint32_t kind, uint32_t value) = 0;
  virtual int GetRefValue(uint8_t* buffer, uint32_t* size) { return MP_E_SUPPORT; }
  virtual int GetRefValueEx(uint8_t* buffer, uint32_t* size) { return MP_E_SUPPORT; }
  virtual int SetRefValue(uint8_t* buffer, uint32_t size) { return MP_E_SUPPORT; }
  virtual int SwitchToWriteData(int on, int value) { return MP_E_SUPPORT; }
  virtual int SetVEKHeadChanged(int changed, int reconnect, int system_format) {
    return MP_E_SUPPORT;
  }
  virtual int ConfigureLogStatus(int on) { return MP_E_SUPPORT; }
};

class CSourceOutput : public CBaseOutput {
 public:
  explicit CSourceOutput(CSource* owner) : m_pOwner(owner) {}
  int OutputData(uint8_t* data, uint32_t length, void* extra) override {
    return PassOn(data, length, extra);
  }

 private:
  CSource* m_pOwner;
};

class CSource : public CBaseModule {
 public:
  static constexpr uint32_t kDefaultBufferSize = 2097152;
  static constexpr uint32_t kMinBufferSize = 51200;
  static constexpr uint32_t kMaxBufferSize = 102400000;

  CSource(CMPManager* manager, int port);
  ~CSource() override;

  CBaseInput* GetInput(int index) override { return nullptr; }
  CBaseOutput* GetOutput(int index) override;

  // 0x80000008 for null data, 0x80000017 while a file-index callback is
  // registered, 0x80000003 when the proxy cannot be made; else the proxy's.
  int OpenStream(_MP_STREAM_DATA_* data, int* opened);
  // 0x80000008 for a null path; else the file source's (made on first
  // use, with the file-index callback registered before).
  int OpenFile(const char* path, int* opened);
  int Close();

  int OutputData(int index);
  int InputData(_MP_STREAM_DATA_* data, int index);
  int GetVideoResolution(uint32_t* width, uint32_t* height, int index);
  int GetBufferValue(_MP_BUFFER_ kind, uint32_t* value, int index);
  int SetBufferValue(_MP_BUFFER_ kind, uint32_t value, int index);
  int ClearBuffer(int index);
  int ResetSourceBufFlag(int index);
  int ReadData(_MP_DATA_* data, int index);
  int SetFirstReadDataFlag(int flag, int index);
  int ResetModule(int index);

  int GetFileIndexInfo(uint32_t kind, uint32_t value, FILEINDEX_INFO* info, int index);
  int SetBackPlayStartFrame(uint32_t kind, uint32_t value, int index);
  int BackPlayReadData(int index);
  int GetRefValue(uint8_t* buffer, uint32_t* size, int index);
  int GetRefValueEx(uint8_t* buffer, uint32_t* size, int index);
  int SetRefValue(uint8_t* buffer, uint32_t size, int index);
  int GetKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos, int index);
  int GetNextKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos, int index);
  int GetPreviousKeyFrameNum(uint32_t frame, uint32_t* out, int index);
  int GetLeanH264orH265Flag(int index);

  int GetMediaInfo(_MP_MEDIA_INFO_* info);
  int SetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_ value);
  int GetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_* value);
  int SetBigIPosition(uint32_t kind, uint32_t value);
  int SendBigIFrame();
  int RealeaseBigIBufLen();
  int SetVEKHeadChanged(int changed, int reconnect, int system_format);
  int HasFileIndex();
  int GetFrameRange(int64_t* first, int64_t* last);
  uint32_t IndexFrameBase();
  bool NextBackSegmentKeyFrame(uint32_t* frame);

  int RegisterFileIndexCB(MP_FILEINDEX_CB callback, void* user);
  int RegisterSourceBufCB(uint32_t threshold, MP_SOURCEBUF_CB callback, void* user);
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int index);
  int SwitchToWriteData(int on, int value);
  int ConfigureLogStatus(int on);

  // The stream's cycle buffer, made on first use (a file source's size by
  // its system format); null when it cannot be had.
  CCycleBuf* GetCycleBuf(int index);
  void* GetPlayHandle() const { return m_pManager; }
  CMPManager* GetMPManager() const { return m_pManager; }
  int GetPort() const { return m_nPort; }
  ISource* GetProxy(int index) const {
    return index >= 0 && index < MP_STREAM_COUNT ? m_pProxy[index] : nullptr;
  }

 private:
  ISource* Proxy(int index) const { return GetProxy(index); }

  int m_nPort;
  uint32_t m_nBufferSize[MP_STREAM_COUNT];
  ISource* m_pProxy[MP_STREAM_COUNT] = {};
  CSourceOutput* m_pOutput[MP_STREAM_COUNT] = {};
  CCycleBuf* m_pCycleBuf[MP_STREAM_COUNT] = {};
  MP_FILEINDEX_CB m_pFileIndexCB = nullptr;
  void* m_pFileIndexUser = nullptr;
  MP_SOURCEBUF_CB m_pSourceBufCB = nullptr;
  uint32_t m_nSourceBufThreshold = 0;
  void* m_pSourceBufUser = nullptr;
  MP_RUNTIME_INFO_CB m_pRunTimeCB = nullptr;
  void* m_pRunTimeUser = nullptr;
  int m_nWriteData = 0;
  int m_nWriteDataValue = 0;
  int m_bLogStatus = 0;
  CMPManager* m_pManager;
};

#endif  // QV_PLAYER_SOURCE_H_
