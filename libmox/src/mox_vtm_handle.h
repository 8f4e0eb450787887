// The dispatcher query: asks the dispatcher which signalling server serves
// the room, over a reliable-UDP link and a plain TCP link to the same address
// at once; the first answer wins and goes to the session manager. Later the
// same handle re-checks, one link after the other and on the caller's
// thread, whether the signalling or NAT address changed.
#ifndef LIBMOX_SRC_MOX_VTM_HANDLE_H_
#define LIBMOX_SRC_MOX_VTM_HANDLE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libmox/src/mox_handle_base.h"
#include "libmox/src/sts_attribute.h"

class CMoxTcpNet;

class CMoxVtmHandle : public CMoxHandleBase {
 public:
  // `attribute` names the dispatcher in its command address and port.
  CMoxVtmHandle(MoxEventCallback sink, const StsAttribute& attribute, void* manager);
  ~CMoxVtmHandle() override;

  void Init() override;
  void Fini() override;
  void EventNotify(EnNotifyType type, int32_t code) override;
  // The UDP link's readiness and timed work, then the TCP link's.
  void EventHandle() override;

  // One request over both links.
  void SendMoxGetStsInfoReq();
  // One answer from either link: the bytes consumed (0: ignored).
  static int32_t RecvCallback(const char* data, int32_t length, CMoxHandleBase* owner);

  // The silent re-check on the caller's thread, after the handle thread has
  // ended: true when the dispatcher answered. `ispChange` is never written.
  bool CheckNetworkConnection(bool& stsAddrChange, bool& ispChange, bool& natAddrChange);
  bool CheckUdpConnection();
  bool CheckTcpConnection();

  StsAttribute GetStsAttribute() const;

  // Milliseconds of the clock behind every time-out (the monotonic clock
  // unless a test drives it); set before AsyncInit.
  void SetClock(std::function<uint64_t()> clock) { m_clock = std::move(clock); }

 private:
  int32_t OnAnswer(const char* data, int32_t length);
  std::string BuildRequest();
  // One request over one link, waited for on the calling thread.
  bool AskOnce(bool tcp, uint32_t timeout_ms);
  uint64_t Now() const { return m_clock(); }
  // Ends the query once: posts the error message and stops the thread.
  void Fail(int32_t code);

  const uint32_t m_uBusinessMode;
  std::atomic<uint64_t> m_lStartTime{0};
  mutable std::mutex m_attrMutex;
  StsAttribute m_attr;
  std::shared_ptr<CMoxTcpNet> m_pTcpCMoxNet;
  uint64_t m_connectStart = 0;
  std::atomic<bool> m_bEnded{false};
  std::function<uint64_t()> m_clock;
};

#endif  // LIBMOX_SRC_MOX_VTM_HANDLE_H_
