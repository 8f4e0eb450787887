// Asks the dispatcher for the signalling server of a room over reliable UDP
// and TCP at once, then runs the TLS signalling session of a talk with the
// answered server and stops it normally. Prints the dispatcher's answer, the
// room answer and every message; exits 0 once the room answer arrived.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "libmox/src/mox_cmd_bs.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_vtm_handle.h"
#include "tools/common/mox_log_sinks.h"
#include "tools/common/tool_args.h"

namespace {

// Bounds a single Wait call. main waits at most twice, once for the dispatcher and once for the
// room, so the waiting alone stays under about 40 seconds.
constexpr auto kStepWait = std::chrono::seconds(20);

void Usage(FILE* out) {
  fputs(
      "usage: mox_signal_probe --dispatcher HOST:PORT --room R --client C [--role N] [--ca FILE]\n"
      "  --dispatcher HOST:PORT  the dispatcher (reliable UDP and TCP on one port)\n"
      "  --room R, --client C    the room and client ids of the request\n"
      "  --role N                signalling role: 0 create (default), 1 join, 2 stop, 3, 4, 5\n"
      "  --ca FILE               CA certificates (PEM) the signalling server must chain to\n"
      "                          (default: the system bundle)\n"
      "  --verbose               the session client's log on standard error\n"
      "  --quiet                 no summary line\n"
      "Prints \"dispatcher cmd=ADDR:PORT\", \"room room=R client=C\" and \"message type=T "
      "code=C\"\n"
      "lines; exits 0 once the room answer arrived, 1 otherwise, 2 for usage errors.\n",
      out);
}

// What the handles post, for the main thread.
struct Probe {
  // Sink holds this while it writes the fields below, and Wait holds it while its predicate reads
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  bool dispatcher_answered = false;
  bool room_answered = false;
  // Set by an error message and never cleared, so a Wait need not run to its full timeout after an
  // error.
  bool failed = false;
  // Holds an answer only once dispatcher_answered is true; until then it is default-constructed.
  StsAttribute signalling;

  // Static so that it can be passed as a plain function pointer; user is the Probe given to each
  // handle's constructor. One sink serves both the dispatcher query and the signalling session.
  // The lock covers the whole call, so the printed lines and the flags change together.
  static void Sink(MoxEvent* event, void* user) {
    auto* self = static_cast<Probe*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    switch (event->m_eEvent) {
      case kMoxEventConnectSts: {
        auto* e = static_cast<MoxMessageEvent*>(event);
        // The payload is an untyped pointer with a length, so the cast below is made only for an
        // exact size match. Any other payload leaves dispatcher_answered false and the wait goes
        // on.
        if (e->m_pData != nullptr && e->m_uLength == sizeof(StsAttribute)) {
          self->signalling = *static_cast<const StsAttribute*>(e->m_pData);
          self->dispatcher_answered = true;
          printf("dispatcher cmd=%s:%u\n", self->signalling.m_strCmdAddr.c_str(),
                 self->signalling.m_sCmdPort);
        }
        break;
      }
      // All three events count as the room answer, so main can wait on one flag whether the room
      // was created, joined or detected.
      case kMoxEventCreateRoomSuc:
      case kMoxEventJoinRoomSuc:
      case kMoxEventCreateRoomDetect: {
        auto* e = static_cast<MoxCreatUdpEvent*>(event);
        printf("room room=%u client=%u\n", e->m_uRoomId, e->m_uClientId);
        self->room_answered = true;
        break;
      }
      case kMoxEventMessage: {
        auto* e = static_cast<MoxMessageEvent*>(event);
        printf("message type=%d code=%d\n", e->m_eType, e->m_iCode);
        if (e->m_eType == MOX_CLIENT_EVENT_ERROR) self->failed = true;
        break;
      }
      case kMoxEventLogMsg: {
        auto* e = static_cast<MoxLogMsgEvent*>(event);
        // The precision limits the read to m_uLength bytes, so the text needs no terminating zero.
        MOX_LOGI("%.*s", static_cast<int>(e->m_uLength), e->m_pText);
        break;
      }
      default:
        break;
    }
    // A piped stdout is fully buffered; flushing here lets a reader see each line as it happens.
    fflush(stdout);
    // Wakes the waiter even for events that changed no flag; the predicate in Wait sorts those
    // out.
    self->changed.notify_all();
  }

  // Returns true only if done() holds, even when failed is set too; an error or a timeout without
  // it gives false. The predicate is tested before sleeping, so an event posted before the call is
  // not missed. done() runs with the mutex held and must not lock it again.
  template <class Done>
  bool Wait(Done done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kStepWait, [&] { return done() || failed; }) && done();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dispatcher, ca;
  unsigned long room = 0, client = 0, role = 0, port = 0;
  bool have_room = false, have_client = false, verbose = false, quiet = false;
  static const option kOptions[] = {{"dispatcher", required_argument, nullptr, 'd'},
                                    {"room", required_argument, nullptr, 'r'},
                                    {"client", required_argument, nullptr, 'c'},
                                    {"role", required_argument, nullptr, 'o'},
                                    {"ca", required_argument, nullptr, 'a'},
                                    {"verbose", no_argument, nullptr, 'v'},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  // The short option string is empty, so the letters in the table are only switch keys; typing -q
  // lands in the default case.
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'd':
        dispatcher = optarg;
        break;
      case 'r':
        // The bound is the largest 32-bit value, so the later cast to uint32_t loses nothing.
        // have_room records that the option was given, which a room value of 0 could not show.
        have_room = qv::tools::ParseUint(optarg, 0xFFFFFFFFul, &room);
        if (!have_room) {
          fprintf(stderr, "mox_signal_probe: bad --room %s\n", optarg);
          return 2;
        }
        break;
      case 'c':
        have_client = qv::tools::ParseUint(optarg, 0xFFFFFFFFul, &client);
        if (!have_client) {
          fprintf(stderr, "mox_signal_probe: bad --client %s\n", optarg);
          return 2;
        }
        break;
      case 'o':
        // Limited to 255 because the role is also stored in a uint8_t field of the query.
        if (!qv::tools::ParseUint(optarg, 255, &role)) {
          fprintf(stderr, "mox_signal_probe: bad --role %s\n", optarg);
          return 2;
        }
        break;
      case 'a':
        ca = optarg;
        break;
      case 'v':
        verbose = true;
        break;
      case 'q':
        quiet = true;
        break;
      case 'h':
        Usage(stdout);
        return 0;
      default:
        Usage(stderr);
        return 2;
    }
  }
  const size_t colon = dispatcher.rfind(':');
  // The npos test must come before the pointer arithmetic on colon. An empty host and port 0 are
  // refused as well.
  if (optind != argc || colon == std::string::npos || colon == 0 || !have_room || !have_client ||
      !qv::tools::ParseUint(dispatcher.c_str() + colon + 1, 65535, &port) || port == 0) {
    Usage(stderr);
    return 2;
  }
  // Opened only to find an unreadable path before any network traffic; the path, not the handle,
  // is passed on.
  if (!ca.empty()) {
    FILE* f = fopen(ca.c_str(), "r");
    if (f == nullptr) {
      fprintf(stderr, "mox_signal_probe: cannot read %s\n", ca.c_str());
      return 2;
    }
    fclose(f);
  }
  MoxSetLogCallBack(verbose ? &qv::tools::MoxLogToStderr : &qv::tools::MoxLogQuiet);

  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  if (!ca.empty()) gold.SetTlsCaFile(ca);
  StsAttribute query;
  query.m_strCmdAddr = dispatcher.substr(0, colon);
  query.m_sCmdPort = static_cast<uint16_t>(port);
  query.m_uRoomId = static_cast<uint32_t>(room);
  query.m_uClientId = static_cast<uint32_t>(client);
  query.m_uRole = static_cast<uint32_t>(role);
  query.m_uBusinessMode = 1;
  query.m_cRole = static_cast<uint8_t>(role);

  Probe probe;
  bool room_answered = false;
  {
    // The handle lives in its own block and is gone before the signalling session starts. probe is
    // declared outside because both handles keep a pointer to it.
    CMoxVtmHandle vtm(&Probe::Sink, query, &probe);
    if (!vtm.AsyncInit()) return 1;
    // The result is ignored: the outcome is read from dispatcher_answered after the stop.
    probe.Wait([&] { return probe.dispatcher_answered; });
    vtm.StopAndJoin();
  }
  StsAttribute signalling;
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    signalling = probe.signalling;
  }
  if (probe.dispatcher_answered) {
    // The dispatcher's answer supplies the server address; these fields are set again from the
    // command line so that the session asks for the requested room, whatever the answer held in
    // them.
    signalling.m_uRole = static_cast<uint32_t>(role);
    signalling.m_uBusinessMode = 1;
    signalling.m_uRoomId = static_cast<uint32_t>(room);
    signalling.m_uClientId = static_cast<uint32_t>(client);
    auto state = std::make_shared<CMoxSessionState>();
    CMoxCmdBs session(&Probe::Sink, signalling, &probe, state);
    if (session.AsyncInit()) {
      probe.Wait([&] { return probe.room_answered; });
      // A normal end: the stop request goes out from Fini.
      session.StopAndJoin();
    }
    // Read after the stop instead of from Wait's result, so an answer that arrives during shutdown
    // still counts.
    std::lock_guard<std::mutex> lock(probe.mutex);
    room_answered = probe.room_answered;
  }
  if (!quiet) {
    fprintf(stderr, "mox_signal_probe: dispatcher %s, room answer %s\n",
            probe.dispatcher_answered ? "answered" : "silent",
            room_answered ? "arrived" : "missing");
  }
  // Only the room answer decides the exit code; an error message posted after it does not change
  // the result.
  return room_answered ? 0 : 1;
}
