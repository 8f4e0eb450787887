// The player object behind one handle: the module graph source -> splitter
// -> decoder -> renderer, the play state, the read-data threads that move
// data through the graph, the display thread (or timer) that shows each
// frame when its time stamp falls due, sync groups, and the settings that
// reach the modules. Every public operation runs under the handle lock of
// the handle API; the worker threads poll the state fields, which are
// atomic words (each value is seen eventually, no ordering between them).
#ifndef QV_PLAYER_MP_MANAGER_H_
#define QV_PLAYER_MP_MANAGER_H_

#include <stdint.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "mp_modules.h"
#include "mp_types.h"
#include "zq_osal.h"

class CSource;
class CSplitter;

// The handle lock of a safe handle: a recursive mutex.
struct CHandleMutex {
  ZQ_MUTEX mutex;
};

// Play states.
enum MP_STATUS {
  MP_STATE_OPENED = 0,
  MP_STATE_CLOSED = 1,
  MP_STATE_PLAYING = 2,
  MP_STATE_PAUSED = 3,
  MP_STATE_STOPPED = 4,
  MP_STATE_STEP_FORWARD = 5,
  MP_STATE_STEP_BACKWARD = 6,
  MP_STATE_BACK_PLAY = 7,
};

typedef struct _MP_STREAM_PARA_ {
  uint32_t nStreamNum;
  uint32_t nStreamMode;  // 0 real-time, 1 file-like
} _MP_STREAM_PARA_;

typedef struct _PLAYQ7_SESSION_INFO_ {
  uint32_t nSessionType;  // 1: an SDP text
  int32_t nLength;
  const char* pText;
} _PLAYQ7_SESSION_INFO_;

typedef struct _VEC_FRAME_TIME_INFO_ {
  uint32_t nCount;
  uint32_t nRtpTime;
  uint32_t nRelativeTime;
  uint32_t nReserved;
  int64_t tvSec;
  int64_t tvUsec;
} _VEC_FRAME_TIME_INFO_;

typedef void (*MP_PLAYEND_CB)(void* handle, void* user, int reserved);

class CMPManager {
 public:
  static constexpr uint32_t kProbeSize = 2097152;
  static constexpr int kSyncGroups = 4;
  static constexpr int kSyncMembers = 16;

  CMPManager(CHandleMutex* mutex, int port);
  ~CMPManager();
  CMPManager(const CMPManager&) = delete;
  CMPManager& operator=(const CMPManager&) = delete;

  uint8_t Valid() const { return m_byValid; }
  CHandleMutex* GetMutex() const { return m_pHandleMutex; }
  void* GetPlayHandle() { return this; }
  int GetCurrentStatus() const { return m_nStatus.load(); }
  void SetCurrentStatus(int state) { m_nStatus.store(state); }
  int Check_Status() const;

  // Graph, opening and closing.
  int Init();
  void Release();
  int SetStreamMode(_MP_STREAM_PARA_ para);
  int GetStreamMode(_MP_STREAM_PARA_* out);
  int OpenFile(const char* path);
  int OpenStream(_MP_STREAM_DATA_* data);
  int OpenStreamAdvanced(int kind, _PLAYQ7_SESSION_INFO_* info);
  int Close();
  int GetMediaInfo(_MP_MEDIA_INFO_* out);
  int ResetModule();
  int ResetSplitterModule();
  int CloseAllProxy();

  // Input and the read-data threads.
  int InputData(_MP_STREAM_DATA_* data, int stream);
  int ActivePushDataThread();
  int ExitReadDataThread();
  int RegisterPlayEndCB(MP_PLAYEND_CB callback, void* user);
  int RegisterSourceBufCB(uint32_t threshold, MP_SOURCEBUF_CB callback, void* user);
  int ResetSourceBufFlag(int stream);
  int RegisterFileIndexCB(MP_FILEINDEX_CB callback, void* user);
  int SourceVEKDataInterval(int a, int b);
  int IsPlayEnd(int code);
  int JudgePlayEnd(int code);

  // Positions (totals, play position, key frames, MP4 offsets) and the
  // checks of seeking, stepping backward and back play.
  int GetTotalFrameNum(uint32_t* out);
  int GetPlayPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_* out);
  int SetPlayPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_ value);
  int FrameBackward();
  int BackPlay();
  int GetKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* out, int stream);
  int GetNextKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* out, int stream);
  int GetMpOffset(uint32_t ms, int* offset);
  int GetNotSupportReversPlay(int* out);
  int GetTotalFrameTime(uint32_t* out);
  // Back play from the current picture (start 1 also switches the state),
  // its end, the aim handed to the splitter and the decoder, and the
  // emptying of the whole pipeline that positioning does.
  int DoBackPlay(int start);
  int BackPlayToPlay();
  int SetAimFrameTime(uint32_t kind, uint32_t start, uint32_t distance);
  int NotifyUseBacSample(int flag);
  int ClearBuffer();
  // Display timing.
  int CreateTimer();
  int DestroyTimer();
  int SetDisplayMode(int mode);
  int SetTimerType(int type);
  int GetTimerType(int* out);
  int SetTimePerFrame(uint32_t ms);
  int ChangeTimerInterval(uint32_t ms);
  int DisplayOneFrame(_MP_FRAME_INFO_* info, int flag, int stream);
  int DisplayVideoFrame() { return DisplayOneFrame(nullptr, 0, 0); }
  // Shows the next video frame that the display clock meant to show `due_ms` after its restart at
  // `speed` (noted for Intended()).
  int DisplayOnClock(int64_t due_ms, float speed);
  int SyncToAudio(int flag);
  int RegisterInnerFrameRateCB(int n);
  int DisableInnerFrameRateCB();
  int SetNeedDisplay(int flag);
  int IsNeedDisplay() const { return m_bNeedDisplay.load(); }
  int GetVideoTime(uint32_t& stamp, float& speed);

  // Playback control.
  int PlayControl(int control);
  int Play();
  int Pause();
  int Resume();
  int Stop();
  int SetPlaySpeed(int code);
  int GetPlaySpeed(int* out);
  int SetTimerPlaySpeed(int code);
  int FrameForward();
  int SetSkipType(int type, int flag, int save);
  int SetSoundMute(int flag);
  int Refresh(int flag);
  int LogPlayInfo(char* buffer, size_t size);

  // Sync groups and time.
  int SetSyncGroup(int group);
  int QuitSyncGroup();
  int UpDateSyncInfo(int port);
  int IsInSyncGroup(int port);
  static int ClearGrpInfoByIndex(int group, int slot);
  int CheckeSyncGroupState(int group);
  int SetSyncStartTime(_MP_SYSTEM_TIME_* time);
  int CompareSystemTime(const _MP_SYSTEM_TIME_* start, uint32_t elapsed,
                        const _MP_SYSTEM_TIME_* frame);
  int UnifySyncTime(_MP_SYSTEM_TIME_* time);
  int CalculateFiletimeByGolbeTime(const _MP_SYSTEM_TIME_* start, const _MP_SYSTEM_TIME_* end);
  int SetSupplementaryTimeZone(int seconds);
  int GetSupplementaryTimeZone() const;
  int GetUsingTimeZone() const { return m_bTimeZone ? m_nTimeZone : 0; }
  static int IsLeap(int year);
  static int DayInYear(int year, int month, int day);
  static int64_t MSInHour(int h, int m, int s, int ms);

  // Buffers, decoding, settings.
  int SetBufferValue(_MP_BUFFER_ kind, uint32_t value, int stream);
  int GetBufferValue(_MP_BUFFER_ kind, uint32_t* out, int stream);
  int ResetBuffer(_MP_BUFFER_ kind, int stream);
  int SetLatcyTime(int value);
  int GetPreBufSize(uint32_t* out);
  int SetDecodeType(uint32_t type, int stream);
  int SetDecodeEngine(uint32_t engine, int reserved);
  int GetDecodeEngine(uint32_t* out);
  int SwitchDecodeEngine(uint32_t engine);
  // The engine the decoder module's new video proxy decodes with (a fall-back to software moves it
  // to 0): recorded only. Called on the decode thread, so the display and its queued pictures,
  // which the host thread and the render thread own, are left alone.
  int NoteDecodeEngine(uint32_t engine);
  int SetPlayIntervalTime(int ms);
  int GetMaxFrameIntervalTime(int* out);
  int ConfigureLogStatus(int on, int kind);
  int GetVecFrameTimeInfo(std::vector<_VEC_FRAME_TIME_INFO_>& out);
  int SetDecryptKey(_MP_DECRYPT_KEY_ key, int stream);
  int GetDecryptKey(_MP_DECRYPT_KEY_* out);
  int SetVolume(uint16_t volume);
  int GetVolume(uint16_t* out);
  int RegisterDecodeCB(MP_DECODE_CB callback, void* user, int stream);
  int RegisterDisplayCB(MP_DISPLAY_CB callback, void* user, int kind, int stream);
  int RegisterAudioDataCallBack(MP_AUDIO_DATA_CB callback, void* user);
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int stream);
  int SetVideoEffect(int effect, int value, int region, int stream);
  int GetVideoEffect(int effect, int* out, int region, int stream);
  int SetFlipEffect(int effect, bool on);
  int SetRotateEffect(int effect);
  int GetCurrentFrameInfo(_MP_FRAME_INFO_* info, int stream);
  int ClearRenderBuffer();

  // Windows and display regions.
  int SetVideoWindow(void* window, int slot, int stream);
  int SearchRegionIdInWindowIndex(int id, int* out);
  int SetVideoDisplayRegion(const _MP_RECT_* rect, int id, int stream);
  int SetVideoDisplayRegionDST(const _MP_RECT_* rect, int id, int stream);
  int SetDisplayType(int type);
  int GetDisplayType(int* out);
  int SurfaceChanged(void* window, int slot);

  // Module settings: checked here, carried out by the module.
  int SetVideoEngine(int engine);
  int GetVideoEngine(int* out);
  int SetAudioEngine(int engine);
  int GetAudioEngine(int* out);
  int SetInitAudiounitMode(int mode);
  int SetInitAudioSession(int mode);
  int SetAudioSessionCategory(int category);
  int AdjustWaveAudio(int32_t value);
  int GetStreamAdditionalInfo(int kind, uint8_t* buffer, uint32_t* length, int stream);
  int SetRotateAngle(uint32_t region, uint32_t type);
  int GetPictureData(_MP_PICDATA_INFO_* info, int a, int b, int c, int d);
  int GetPictureFile(_MP_PICFILE_INFO_* info, int a, int b);
  int GetCropPictureData(int kind, int value, void* crop);
  int RegisterDisplayInnerCB(MP_DISPLAY_CB callback, void* user, int stream);
  int RegisterDrawCB(MP_DRAW_CB callback, void* user, int region, int stream);
  int RegisterIVSDrawCB(MP_IVS_DRAW_CB callback, void* user, int stream);
  int RegisterVideoDimensionCB(MP_VIDEO_DIMENSION_CB callback, void* user, int stream);
  int RegisterFECDisplayCB(uint32_t sub_port, MP_FEC_DISPLAY_CB callback, void* user);
  int RegisterRealTimeRenderFrameRateCB(MP_RENDER_RATE_CB callback, void* user);
  int RegisterWatermarkCB(MP_WATERMARK_CB callback, void* user, int stream);
  int RegisterEncryptTypeCB(int kind, MP_ENCRYPT_TYPE_CB callback, void* user, int stream);
  int RegisterAdditionDataCB(uint32_t type, MP_ADDITION_DATA_CB callback, void* user, int stream);
  int RegisterVideoFrameCB(MP_VIDEO_FRAME_CB callback, void* user, int stream);
  int RegisterPreRecordCB(MP_PRERECORD_CB callback, void* user, int stream);
  int RegisterRunTimeInfoCBEx(int module, MP_RUNTIME_INFO_CB callback, void* user, int stream);
  int SetPreRecordFlag(int on);
  int SetAbsTimeFlag(int flag);
  int SetDemuxParam(DemuxParam* param);
  int SetTargetStreamPID(uint32_t pid);
  int SetDecodeThreadNumber(int n);
  int SetResetHardDecodeFlag(int flag);
  int SetCheckMultiSliceFlag(int flag);
  int SetAVCExtendSPSFlag(int flag);
  int SetDecodeERC(int level);
  int SetMaxHDSize(int width, int height);
  int SetIFrameDecInterval(uint32_t n, int stream);
  int SwitchToHardDecode();
  int SwitchToSoftDecode();
  int SwitchToWriteData(int on, int module);
  int RenderPrivateData(uint32_t type, int on);
  int RenderPrivateDataEx(uint32_t type, uint32_t sub, int on);
  int SetOverlayPriInfoFlag(uint32_t type, int flag, const char* text);
  int FEC_Enable();
  int FEC_Disable();
  int FEC_SetAnimation(uint32_t sub_port, int type, int a, int b);
  int FEC_GetPort(int placement, int correction, uint32_t* sub_port);
  int FEC_DelPort(uint32_t sub_port);
  int FEC_SetWnd(uint32_t sub_port, void* window);
  int FEC_SetCallBack(uint32_t sub_port, MP_FEC_CB callback, void* user);
  int FEC_Scan(uint32_t sub_port, float step, float* x, float* y, int placement);
  int FEC_GetCurrentPTZPort(int flag, float x, float y, uint32_t* sub_port);
  int FEC_SetCurrentPTZPort(uint32_t sub_port);
  int FEC_SetPTZOutLineShowMode(int mode);
  int FEC_3DRotate(uint32_t sub_port, void* param);
  int FEC_3DRotateAbs(uint32_t sub_port, void* param);
  int FEC_3DRotateSpecialView(uint32_t sub_port, int view, void* param);
  int FEC_Get3DRotate(uint32_t sub_port, void* param);
  int FEC_GetCapPicSize(uint32_t sub_port, uint32_t* out, int width, int height);
  int GetFECCaptureData(uint32_t sub_port, int kind, uint8_t* buffer, uint32_t* size, int width,
                        int height, int a, int b);
  int SetFECDisplayEffect(uint32_t sub_port, int effect, int stream);
  int SetFECDisplayParam(uint32_t sub_port, void* param, int stream);
  int GetFECDisplayParam(uint32_t sub_port, void* param, int stream);
  int KeepLastFrame(int keep);
  int SetImageCorrection(int on);
  int GetCurrentRegionRect(int region, _MP_RECT_* out);
  int SetVerticalFlip(int flag);
  int SetExpectedFrameRate(float rate, int on);
  int SetHSParam(int a, int b, int c);
  int SetImagePostProcessParameter(int type, float value);
  int SetAntialiasFlag(int on);
  int ClearGLRenderResource();
  int GetFishEyeNotSupportHDec(int* out);
  int SetAudioTrackParam(int a, int b);
  int SetAGCParam(int on, int level);
  int SetANRParam(int on, int level);
  int SetLDCFlag(int flag);
  int SetScaleType(int type);
  int ConfigureVistrelEffect(int region, int a, int b);
  int SetPosBGRectColor(uint32_t color, int stream);
  int SetPrivateFatio(float ratio);
  int VIE_SetModuConfig(int module, int on);
  int VIE_SetRegion(int module, int region, _MP_RECT_* rect);
  int VIE_GetModuConfig(int* out);
  int VIE_SetParaConfig(void* param);
  int VIE_GetParaConfig(void* param);
  int ReleaseWindowFlag(int flag);
  int SetWindowTransparent(int on);
  int SetHDecSurface(void* surface);
  int GetNotSupportHDec(int* out);
  int GetHDJPEG(int* out);
  int GetSyncNotSupportHDec(int* out);
  int GetSupportSwitchSoftDecode(int* out);

  // Frame doubling.
  int AdjustFrameRate(int type);
  int EnableDoubleFrame();
  int DisableDoubleFrame();
  int DoubleFrameDirectlyInput(void* queue, const uint8_t* bytes, uint32_t length,
                               const RENDER_PARA* para);

  // Media headers and session descriptions.
  int SessionInfoConvert(const _RTP_SESSION_IF_* session, uint8_t* header);
  int MakeMediaInfo(const void* inspect_info, uint8_t* header);
  int CheckHeadFromBuf(const uint8_t* bytes, uint32_t length, uint8_t* header);
  int CompareMediaHeader(const uint8_t* bytes, uint32_t length, int* handled);
  static int CompareAVHead(const uint8_t* header, const _MP_MEDIA_INFO_& info, int* same);
  int GetHeadBuf(char* out);
  // Parses an SDP text of `length` bytes into `session` (zeroed first).
  // 0, or 0x80000008 when a codec configuration does not fit its record.
  static int ParseSessionText(const char* text, int32_t length, _RTP_SESSION_IF_* session);

  // For tests: the modules and a few fields.
  CSource* source() const { return m_pSource; }
  CSplitter* splitter() const { return m_pSplitter; }
  CDecoder* decoder() const { return m_pDecoder; }
  CRenderer* renderer() const { return m_pRenderer; }
  struct Snapshot {
    int status, pre_status, no_header, stream_opened, stream_mode, delay, play_speed, play_end;
    int input_end, sync_group, sync_index, need_display, reset_clock, stream_num, render_limit;
    float speed;
    uint32_t probe_len, timer_interval, time_per_frame;
    bool probe_buffer, display_thread, double_frame;
    char key_text[17];  // the first 16 characters of the kept key text
  };
  Snapshot Peek() const;
  // The 4 x 16 sync-group slots and group flags (for tests).
  static int SyncSlotUsed(int group, int slot);
  static int SyncSlotState(int group, int slot);
  static int SyncNeedReset(int group);
  static void* SyncTimer(int group);
  static int RefCount();

  static void SetSyncNeedReset(int group, int value);

  // One display pass of a video frame at `distance` ms from the clock's
  // base stamp when `w` ms have passed: what it did (exposed so that tests
  // drive the clock decisions with a chosen elapsed time).
  enum VideoPlayAction { kShown = 0, kDropped = 1, kNoWait = 2, kWait10 = 3, kWait100 = 4 };
  int VideoPlay(uint32_t distance, uint32_t v, uint32_t w, float recorded);

  // For tests and benchmarks, read while a video frame is being shown: when the display clock
  // meant it to appear (monotonic clock, us; 0 when it is shown outside the clock: delay -1, a
  // step, a positioning, a call without the display thread) and the clock's speed factor.
  struct IntendedShow {
    int64_t due_us;
    float speed;
  };
  IntendedShow Intended() const { return {m_nIntendedUs.load(), m_fIntendedSpeed.load()}; }

 private:
  friend struct MPManagerThreads;
  void ResetMember();
  static void InitStaticMember();
  void WipeKey();
  // The open source's system format (its media information).
  int SourceSystemFormat(uint32_t* format);
  // A stream switch (a changed media header while the read thread runs):
  // the old stream's data finish through the splitter before the source
  // takes the new header and the data fed after it.
  int QueueSwitch(const uint8_t* header, int reconnect, int format);
  int HoldForSwitch(const _MP_STREAM_DATA_* data, bool bytes);
  int SwitchStep();
  void ApplySwitch();
  void FeedSwitch(bool all);
  void DropSwitch();
  void RealTimeRules(const _MP_STREAM_DATA_* data, uint32_t format);
  // Splitter skip settings met while a read step held m_csRead: applied by
  // the read thread (under m_csRead) before its next step.
  void ApplyPendingSkips();
  void CountRtp(const uint8_t* data, uint32_t length);
  int MReadDataThread();
  int MDisplayByTimeThread();
  int SyncDisplayBySysTime();
  void AudioPlay(uint32_t a, uint32_t w);
  // Plays the next audio frame: true when it left the renderer's queue. `head` and `queued`: the
  // queue's head stamp and length, as last read and as the step left them.
  bool PlayAudioFrame(uint32_t* head, uint32_t* queued);
  void PlayAudioBeforeVideo(int audio_result, uint32_t a, uint32_t v);
  // At 1x every sound block plays, late or not, so a stall leaves the sound heard behind the
  // clock for good: the pictures then wait for the sound heard (m_nSoundLagMs). `w`: the
  // stopwatch now. True when that wait changed.
  bool FollowSound(uint32_t w);
  bool SoundSkipped() const { return m_nSkipType.load() == 2 && m_nSkipFlag.load() == 1; }
  bool SoundOn() const { return m_nSkipType.load() == 2 && m_nSkipFlag.load() == 0; }
  bool RealTime() const { return m_bFileMode == 0 && m_nStreamMode.load() == 0; }
  bool FileLike() const { return m_bFileMode == 0 && m_nStreamMode.load() == 1; }
  static void Sleep(int ms);
  static void DisplayTimerTick(void* user);
  static void* MPushThread(void* manager);
  static void* DisplayThread(void* manager);
  static void* DoubleFrameThread(void* manager);
  int DoubleFrameLoop();
  bool Running() const;
  // Positioning: the source moved, the graph emptied, then decoding on
  // this thread from the key frame up to the target.
  int VideoRecordSpan(int later_high, int earlier_high, int64_t* out);
  void ResetMembersForPosition();
  int PrePosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_ value);
  void NumberFromTheKeyFrame(uint32_t kind, uint32_t value);
  void NumberBackPlaySegment();
  int ProcessSetPosition(_MP_POS_TYPE_ kind);
  int ProcessMPEG4SetPosition(_MP_POS_TYPE_ kind);
  int ReachedTarget(_MP_POS_TYPE_ kind, bool mp4);
  int OutputPosPictures(_MP_POS_TYPE_ kind);
  int ShowPosPictures(_MP_POS_TYPE_ kind, bool draining);
  int ReadForPosition(uint32_t operation);
  int PostPosition();
  void ResumeAfterFailedStep(int state);
  int PreFrameBack(int state);
  int PostFrameBack();

  uint8_t m_byValid;
  CHandleMutex* m_pHandleMutex;
  int m_nPort;
  CSource* m_pSource = nullptr;
  CSplitter* m_pSplitter = nullptr;
  CDecoder* m_pDecoder = nullptr;
  CRenderer* m_pRenderer = nullptr;
  std::atomic<int> m_nStatus{MP_STATE_CLOSED};
  void* m_hReadThread[3] = {};
  _MP_STREAM_PARA_ m_stStreamPara{};
  int m_nStreamNum = 0;
  std::atomic<int> m_bReadEnable{0};
  void* m_pPlayEndUser = nullptr;
  std::atomic<int> m_bPlayEnd{0};
  uint8_t* m_pProbeBuf = nullptr;
  uint32_t m_nProbeLen = 0;
  int m_bStreamOpened = 0;
  void* m_pDisplayTimer = nullptr;
  int m_nTimerPrecision = 0;
  int m_nDisplayMode = 1;
  int m_nTimerType = 1;
  std::atomic<int> m_nPlaySpeed{1};
  std::atomic<uint32_t> m_nTimerInterval{40};
  std::atomic<uint32_t> m_nTimePerFrame{40};
  std::atomic<int> m_nStreamMode{-1};
  std::atomic<int> m_nPreStatus{MP_STATE_CLOSED};
  std::atomic<int> m_bNeedDisplay{1};
  int m_bFileMode = 1;
  int m_nDecodeType = 0;
  std::atomic<int> m_nReadResult{0};
  std::atomic<int> m_nSkipType{2};
  std::atomic<int> m_nSkipFlag{1};
  ZQ_MUTEX m_csRead;
  MP_PLAYEND_CB m_pfnPlayEnd = nullptr;
  void* m_hDisplayThread = nullptr;
  std::atomic<int> m_bResetClock{1};
  std::atomic<uint32_t> m_nBaseStamp{0};
  std::atomic<uint32_t> m_nLastStamp{0};
  std::atomic<int> m_nDelay{50};
  std::atomic<float> m_fSpeed{1.0f};
  // When the display thread's stopwatch last restarted (monotonic, us), and what Intended() gives.
  std::atomic<int64_t> m_nClockOriginUs{0};
  // What the audio output had played when FollowSound last looked, and when that last grew
  // (monotonic, us): an output that plays nothing is not followed.
  uint64_t m_nSoundPlayedMs = 0;
  int64_t m_nSoundGrewUs = 0;
  // How far the sound heard is behind the clock (ms): the pictures are shown that much later.
  std::atomic<int32_t> m_nSoundLagMs{0};
  std::atomic<int64_t> m_nIntendedUs{0};
  std::atomic<float> m_fIntendedSpeed{1.0f};
  std::atomic<int> m_bStopDisplay{0};
  std::atomic<int> m_nSyncIndex{-1};
  std::atomic<int> m_nSyncGroup{-1};
  std::atomic<int> m_bSyncReset{1};
  std::atomic<int> m_nNeedDisplayCount{0};
  int m_nDisplayType = 1;
  std::atomic<int> m_bInputEnd{0};
  // What arrived since a changed header that waits for the old stream's end
  // (kind 0 data, 1 header, 2 end of input), in order; m_csSwitch guards
  // them and is taken after m_csRead, before the source's lock.
  struct SwitchBlock {
    int kind;
    int reconnect;
    int format;
    std::vector<uint8_t> bytes;
  };
  const SwitchBlock* NewestSwitchHeader() const;
  std::mutex m_csSwitch;
  std::vector<SwitchBlock> m_vSwitch;
  size_t m_nSwitchBytes = 0;
  std::atomic<int> m_bSwitchPending{0};
  // 1: the old stream's last frame waits for room in the decoder; 2: the new header went in and
  // data wait for room in the source.
  int m_nSwitchStage = 0;
  std::mutex m_csSkip;
  std::vector<std::pair<int, int>> m_vSkipPending;  // (type, flag) in the order asked
  std::atomic<int> m_bSkipPending{0};
  uint32_t m_nSourceBufSize = 3698688;
  std::atomic<int> m_nDecodeEngine{0};
  std::atomic<int> m_bDisplayThreadRun{0};
  std::atomic<int> m_bSyncToAudio{1};
  std::atomic<int> m_bAudioPreroll{0};
  int m_nKeyType = 0;
  int m_nKeyLen = 0;
  char* m_pKey = nullptr;
  ZQ_MUTEX m_csDecode;
  ZQ_MUTEX m_csRenderBuf;
  std::atomic<int> m_nRenderQueueLimit{6};
  uint8_t* m_pStreamHeader = nullptr;
  int m_bNoHeader = 0;
  int m_nProbeDuration = 0;
  int m_nProbeFormat = -1;
  ZQ_MUTEX m_csRender;
  // Held by a display step while the callbacks of the pictures it rendered run (outside the
  // render locks): a pause waits for it.
  ZQ_MUTEX m_csShowCalls = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  int m_bSyncNoHardDecode = 0;
  char m_szKey[256] = {};
  int m_nTimeZone = 0;
  int m_bTimeZone = 0;
  std::atomic<int> m_nMaxFrameInterval{17000};
  int m_bLogStatus = 0;
  uint32_t m_nVideoRtpCount = 0;
  uint32_t m_nAudioRtpCount = 0;
  timeval m_tvLastVideoRtp{}, m_tvLastAudioRtp{};
  uint32_t m_nVidReadOver = 0, m_nAudReadOver = 0;
  uint32_t m_nLastVideoTime = 0, m_nVideoTime = 0, m_nFirstVideoTime = 0;
  std::vector<_VEC_FRAME_TIME_INFO_> m_vecFrameTimeInfo;
  uint8_t m_stMediaInfoEx[40] = {};
  _MP_FRAME_INFO_ m_stPosFrameInfo{};
  void* m_hWnd[2] = {};
  int m_nRegionId[2] = {-1, -1};
  std::atomic<int> m_bDoubleFrame{0};
  void* m_hDoubleFrameThread = nullptr;
  ZQ_MUTEX m_csDoubleFrame;
  // Positioning's work records (valid during one seek or step).
  _MP_DATA_ m_stReadData{};
  MP_READ_CTRL m_stReadPara{};
  _MP_DATA_ m_stDecodeData{};
  RENDER_PARA m_stPosRenderPara{};
  RENDER_PARA* m_pPosRenderPara = nullptr;
  uint32_t m_nAimPos = 0;
  uint32_t m_nConsumed = 0;
  uint32_t m_nTotalConsumed = 0;
  uint32_t m_nFramesPerOutput = 0;
  uint32_t m_nPrivLen = 0;
  _MP_DATA_ m_stPrivData{};
  uint8_t m_byPrivInfo[256] = {};
};

// Test hook: the next `count` calls of Init fail as an allocation would.
void MPFailInitForTest(int count);
// Test hook: how many pauses gave up waiting for the display callbacks under way (the bound).
int MPPauseCallbackWaitsCutShortForTest();

// Installs the manager's call-backs for the modules (done by the first
// manager's construction).
void MPInstallManagerCalls();

#endif  // QV_PLAYER_MP_MANAGER_H_
