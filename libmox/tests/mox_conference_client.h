// One conference client of the session tests against the loopback peer:
// its recording sink and manager, conference JSON session and signalling
// session over reliable UDP.
#ifndef LIBMOX_TESTS_MOX_CONFERENCE_CLIENT_H_
#define LIBMOX_TESTS_MOX_CONFERENCE_CLIENT_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "libmox/src/mox_cmd_bs_udp.h"
#include "libmox/src/mox_vc_handle.h"
#include "libmox/tests/mox_net_test_util.h"
#include "libmox/tests/mox_session_fakes.h"
#include "tests/mox_peer/conference_peer.h"

namespace mox_test {

// Wires up one full client so that a test can drive it and then ask what it reported. The
// conference object is built before the session, which takes it, and the session goes to the
// manager last. Start launches the session, InRoom waits for the join, and the remaining queries
// filter the recorder's events. On destruction the manager drops the session before the session is
// stopped and joined.
struct ConferenceClient {
  // With `clock`, the signalling session's clock reads it.
  ConferenceClient(mox_peer::ConferencePeer& peer, uint32_t room, uint32_t client_id,
                   std::atomic<uint64_t>* clock = nullptr) {
    VcAttribute own;
    own.m_uClientId = client_id;
    own.m_oOwnClient.m_uClientId = client_id;
    own.m_uRoomId = room;
    vc = std::make_shared<CMoxVcHandle>(&EventRecorder::Sink, own, &recorder, manager);
    StsAttribute a;
    a.m_strCmdAddr = "127.0.0.1";
    a.m_sCmdPort = peer.signalling_port();
    a.m_uRole = 1;
    a.m_uBusinessMode = 2;
    a.m_uRoomId = room;
    a.m_uClientId = client_id;
    a.m_strUserId = "user" + std::to_string(client_id);
    session = std::make_shared<CMoxCmdBsUdp>(&EventRecorder::Sink, a, &recorder, manager, vc,
                                             peer.public_key_base64(), peer.key_version());
    // The lambda copies the pointer, so the atomic has to outlive the session; each reading loads
    // its current value.
    if (clock != nullptr) session->SetClock([clock] { return clock->load(); });
    manager->SetSession(session);
  }
  ~ConferenceClient() {
    manager->SetSession(nullptr);
    session->StopAndJoin();
  }
  bool Start() { return session->AsyncInit(); }
  bool InRoom() {
    // Tests for exactly one join: once a second one is recorded the condition no longer holds.
    return WaitFor([&] { return recorder.Count(kMoxEventJoinRoomSuc) == 1; }, 20);
  }
  // The texts of the transfer messages (code 6) it reported.
  std::vector<std::string> Transfers() const {
    std::vector<std::string> out;
    for (const auto& e : recorder.Events()) {
      if (e.kind == kMoxEventMessage && e.code == 6) out.push_back(e.data);
    }
    return out;
  }
  std::vector<uint32_t> Others(EnEvent kind) const {
    std::vector<uint32_t> out;
    for (const auto& e : recorder.Events()) {
      if (e.kind == kind) out.push_back(e.other.m_uClientId);
    }
    return out;
  }

  // Declared first and so destroyed last: the conference object and the session are both given its
  // address for their events.
  EventRecorder recorder;
  std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
  std::shared_ptr<CMoxVcHandle> vc;
  std::shared_ptr<CMoxCmdBsUdp> session;
};

}  // namespace mox_test

#endif  // LIBMOX_TESTS_MOX_CONFERENCE_CLIENT_H_
