// Handles: the active pieces of a session (dispatcher query, signalling
// session, media streams), each one worker thread that initialises itself,
// runs one pass of its work until told to stop, then cleans up; and the event
// records every handle reports to its session manager through one sink.
#ifndef LIBMOX_SRC_MOX_HANDLE_BASE_H_
#define LIBMOX_SRC_MOX_HANDLE_BASE_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "mox_client.h"

class CMoxNetBase;

// What a session event asks of the manager.
enum EnEvent : uint32_t {
  kMoxEventMessage = 0,  // a message for the caller
  kMoxEventSendDataToUser = 1,
  kMoxEventConnectVtm = 2,
  kMoxEventConnectSts = 3,
  kMoxEventSetLocalTransferType = 4,
  kMoxEventSetQosType = 5,
  kMoxEventUpdateStatus = 6,
  kMoxEventCreateRoomSuc = 7,
  kMoxEventJoinRoomSuc = 8,
  kMoxEventLogMsg = 9,
  kMoxEventStatusNotify = 10,
  kMoxEventOtherJoin = 11,
  kMoxEventOtherExit = 12,
  kMoxEventOtherStat = 14,
  // Conference state, posted by the conference JSON session.
  kMoxEventStreamMode = 15,
  kMoxEventStreamHead = 16,
  kMoxEventAudioAvailable = 17,
  kMoxEventAllMuting = 19,
  kMoxEventRoomStateChange = 20,
  kMoxEventCloudRecording = 21,
  kMoxEventScreenShareResult = 22,
  kMoxEventMoveOutRsp = 23,
  kMoxEventMuteAllRsp = 24,
  kMoxEventInviteDev = 25,
  kMoxEventOpenMicResult = 26,
  kMoxEventOtherClientMove = 27,  // moved out: this client joined again elsewhere
  kMoxEventScreenShareEnd = 28,
  kMoxEventQuality = 29,  // a binding's quality report; the manager ignores it
  kMoxEventNetQuality = 30,
  kMoxEventReconnect = 33,
  kMoxEventCreateRoomDetect = 35,
  kMoxEventTransferTypeDetect = 36,
  kMoxEventVoiceVolume = 37,     // time to report the volumes
  kMoxEventNetworkQuality = 38,  // time to report the network quality
  kMoxEventCreateStreamChannel = 39,
  kMoxEventOtherStreamMode = 40,
  kMoxEventRoomInfoList = 41,
};

enum EnNotifyType : uint32_t {
  kNotifyTimedWork = 0,  // one pass of the loop
  kNotifyNetError = 1,   // the link failed (code 7 from the readiness watcher)
};

// Every record starts with its kind; the manager reads the rest by kind.
// Records and what they point at are valid only during the sink's call.
struct MoxEvent {
  explicit MoxEvent(EnEvent kind) : m_eEvent(kind) {}
  EnEvent m_eEvent;
};

struct MoxMessageEvent : MoxEvent {
  MoxMessageEvent(EnEvent kind, const void* data, uint32_t length, MOX_CLIENT_EVENT_TYPE type,
                  int32_t code)
      : MoxEvent(kind), m_pData(data), m_uLength(length), m_eType(type), m_iCode(code) {}
  const void* m_pData;
  uint32_t m_uLength;
  MOX_CLIENT_EVENT_TYPE m_eType;
  int32_t m_iCode;
};

struct MoxStreamDataEvent : MoxEvent {
  MoxStreamDataEvent() : MoxEvent(kMoxEventSendDataToUser) {}
  const void* m_pData = nullptr;
  uint32_t m_uLength = 0;
  uint32_t m_uClientId = 0;
  MOX_CLIENT_DATA_TYPE m_eDataType = MOX_CLIENT_DATA_STREAM_HEADER;
  uint32_t m_uRoomId = 0;  // the session's room, for the manager's log
};

struct MoxLogMsgEvent : MoxEvent {
  MoxLogMsgEvent(const char* text, uint32_t length)
      : MoxEvent(kMoxEventLogMsg), m_pText(text), m_uLength(length) {}
  const char* m_pText;
  uint32_t m_uLength;
};

struct MoxQosType : MoxEvent {
  explicit MoxQosType(EnEvent kind) : MoxEvent(kind) {}
  uint32_t m_uTransferType = 0;
  std::string m_strAudioInfo;  // the 146-byte wire form
  uint8_t m_bAudioInfoValid = 0;
};

struct MoxCreatUdpEvent : MoxEvent {
  explicit MoxCreatUdpEvent(EnEvent kind) : MoxEvent(kind) {}
  uint16_t m_sStreamPort = 0;
  uint16_t m_sCmdPort = 0;
  uint32_t m_uRoomId = 0;
  uint32_t m_uClientId = 0;
  uint32_t m_uUdpTimeOut = 150000;
  std::string m_strStreamAddr;
  std::string m_strCmdAddr;
  std::string m_strStreamSecret;
  std::string m_strAdaptStrategy;
  uint8_t m_cFlag = 0;
};

struct MoxOtherJoinEvent : MoxEvent {
  explicit MoxOtherJoinEvent(EnEvent kind) : MoxEvent(kind) {}
  uint32_t m_uRoomId = 0;
  uint32_t m_uClientId = 0;
  int16_t m_sStreamType = 0;
  uint32_t m_uShareClientId = 0;
  std::string m_strUserName;
  std::string m_strStreamHeader;
  std::string m_strCustomId;
  uint8_t m_cCltType = 0;
  uint8_t m_cRole = 0;
  uint8_t m_cZeroClient = 0;  // a listed client whose id is 0
};

// A reconnect request of the signalling session: why it asks.
struct MoxReconEvent : MoxEvent {
  explicit MoxReconEvent(uint32_t scene) : MoxEvent(kMoxEventReconnect), m_uScene(scene) {}
  uint32_t m_uScene;  // 1 network changed, 2 keep-alive time-out, 3 link error, 5 transport ended
};

using MoxEventCallback = void (*)(MoxEvent* event, void* user);

class CMoxHandleBase {
 public:
  CMoxHandleBase(MoxEventCallback sink, void* user);
  // Stops and joins a thread still running; derived handles do so first in
  // their own destructors, while their part of the object still exists.
  virtual ~CMoxHandleBase();
  CMoxHandleBase(const CMoxHandleBase&) = delete;
  CMoxHandleBase& operator=(const CMoxHandleBase&) = delete;

  // Starts the worker thread; false when it could not be created. A handle
  // is started at most once.
  bool AsyncInit();
  // Asks the loop to end after its current pass (a readiness wait in progress
  // ends at once); returns at once.
  void AsyncFini();
  // The owner's join after AsyncFini (never on the worker thread).
  void Join();
  void StopAndJoin() {
    AsyncFini();
    Join();
  }
  bool Running() const { return m_bRunning.load(std::memory_order_acquire) != 0; }
  bool StopRequested() const { return m_bStop.load(std::memory_order_acquire) != 0; }

  virtual void Init() = 0;
  virtual void Fini() = 0;
  virtual void EventNotify(EnNotifyType type, int32_t code) = 0;
  // One pass: the link's readiness check (at most 2 ms, or until the timed
  // work next has something to do), then the timed work.
  virtual void EventHandle();
  // Milliseconds until the timed work next has something to do; 0 or less
  // while something is due on every pass (the 2 ms pace). A handle that
  // does not know its work's times keeps that pace.
  virtual int64_t TimedWorkDueInMs() { return 0; }
  // The readiness check's wait: the 2 ms pace while work is due, else until
  // it is due. A setting that another thread changes and that can bring the
  // work forward wakes the handles (WakeAll, or the handle's own link);
  // kTimedWorkWaitCapMs only bounds what a missed wake-up could delay.
  int TimedWorkWaitMs() {
    const int64_t due = TimedWorkDueInMs();
    if (due <= 0) return kTimedWorkPaceMs;
    return due < kTimedWorkWaitCapMs ? static_cast<int>(due) : kTimedWorkWaitCapMs;
  }
  static constexpr int kTimedWorkPaceMs = 2;
  static constexpr int kTimedWorkWaitCapMs = 1000;
  // Ends the readiness wait of every running handle, so that each computes
  // its next due time again (after a process-wide interval changed).
  static void WakeAll();

  void MessageEvent(EnEvent kind, const void* data, uint32_t length, MOX_CLIENT_EVENT_TYPE type,
                    int32_t code);
  void LogMsgEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Any other record, straight to the sink.
  void PostEvent(MoxEvent* event);

  MoxEventCallback EventSink() const { return m_fMoxEventCB.load(std::memory_order_acquire); }
  void* User() const { return m_pUser; }
  std::shared_ptr<CMoxNetBase> Net() const { return m_pCMoxNet; }

 protected:
  // Removes the sink: nothing more is posted or logged through it.
  void DropEventSink() { m_fMoxEventCB.store(nullptr, std::memory_order_release); }

  std::shared_ptr<CMoxNetBase> m_pCMoxNet;

 private:
  int CreateThread();
  static void* ThreadBody(void* self);

  std::atomic<uint8_t> m_bRunning{0};
  pthread_t m_thread{};
  bool m_bThread = false;
  std::mutex m_startMutex;
  std::condition_variable m_startCond;
  bool m_bStarted = false;
  std::atomic<MoxEventCallback> m_fMoxEventCB;
  void* m_pUser;
  std::atomic<uint8_t> m_bStop{0};
};

// The conference JSON session's base: no thread and no link.
class CMoxHandleBaseNoNet {
 public:
  CMoxHandleBaseNoNet(MoxEventCallback sink, void* user) : m_fMoxEventCB(sink), m_pUser(user) {}
  virtual ~CMoxHandleBaseNoNet() = default;

  void MessageEvent(EnEvent kind, const void* data, uint32_t length, MOX_CLIENT_EVENT_TYPE type,
                    int32_t code);
  void LogMsgEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void PostEvent(MoxEvent* event);

 protected:
  MoxEventCallback m_fMoxEventCB;
  void* m_pUser;
};

#endif  // LIBMOX_SRC_MOX_HANDLE_BASE_H_
