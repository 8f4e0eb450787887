// Joins a conference room through the dispatcher, the signalling session over
// reliable UDP with ECDH and the conference JSON session, reports the room as
// it changes, and leaves with a stop request.
//
//   mox_join --dispatcher HOST:PORT --key B64 --version N --room R --client C
//            [--duration S]
//
// Prints (each line flushed) "joined room=R client=C", then "other-join
// client=X" and "other-exit client=X"; exits 0 after leaving a room it
// joined, 1 when the room could not be joined, 2 for usage errors.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "libmox/src/mox_cmd_bs_udp.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_vc_handle.h"
#include "libmox/src/mox_vtm_handle.h"
#include "tools/common/mox_log_sinks.h"
#include "tools/common/tool_args.h"

namespace {

constexpr auto kStepWait = std::chrono::seconds(20);
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Usage(FILE* out) {
  fputs(
      "usage: mox_join --dispatcher HOST:PORT --key B64 --version N --room R --client C\n"
      "                [--duration S] [--verbose] [--quiet]\n"
      "  --dispatcher HOST:PORT  the dispatcher (reliable UDP and TCP on one port)\n"
      "  --key B64, --version N  the service's public key (base64 DER) and its version\n"
      "  --room R, --client C    the room to join and this client's id\n"
      "  --duration S            stay S seconds (default: until SIGTERM or SIGINT)\n"
      "  --verbose               the session client's log on standard error\n"
      "  --quiet                 no summary line\n"
      "Prints \"joined room=R client=C\", \"other-join client=X\" and \"other-exit client=X\";\n"
      "exits 0 after leaving a joined room, 1 when it was not joined, 2 for usage errors.\n",
      out);
}

// Stands in for the session manager: hands the conference JSON session the
// current signalling session.
class JoinManager : public CMoxSessionState {
 public:
  std::shared_ptr<CMoxCmdBs> GetCopyMoxCmdBs() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
  }
  void Set(std::shared_ptr<CMoxCmdBs> session) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = std::move(session);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<CMoxCmdBs> session_;
};

struct Join {
  std::mutex mutex;
  std::condition_variable changed;
  bool dispatcher_answered = false;
  bool joined = false;
  bool failed = false;
  StsAttribute signalling;

  static void Sink(MoxEvent* event, void* user) {
    auto* self = static_cast<Join*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    switch (event->m_eEvent) {
      case kMoxEventConnectSts: {
        auto* e = static_cast<MoxMessageEvent*>(event);
        if (e->m_pData != nullptr && e->m_uLength == sizeof(StsAttribute)) {
          self->signalling = *static_cast<const StsAttribute*>(e->m_pData);
          self->dispatcher_answered = true;
        }
        break;
      }
      case kMoxEventCreateRoomSuc:
      case kMoxEventJoinRoomSuc: {
        auto* e = static_cast<MoxCreatUdpEvent*>(event);
        printf("joined room=%u client=%u\n", e->m_uRoomId, e->m_uClientId);
        self->joined = true;
        break;
      }
      case kMoxEventOtherJoin:
        printf("other-join client=%u\n", static_cast<MoxOtherJoinEvent*>(event)->m_uClientId);
        break;
      case kMoxEventOtherExit:
        printf("other-exit client=%u\n", static_cast<MoxOtherJoinEvent*>(event)->m_uClientId);
        break;
      case kMoxEventReconnect:
        // Reconnecting is the session manager's: this tool ends instead.
        fprintf(stderr, "mox_join: the session asks to reconnect (scene %u)\n",
                static_cast<MoxReconEvent*>(event)->m_uScene);
        self->failed = true;
        break;
      case kMoxEventMessage: {
        auto* e = static_cast<MoxMessageEvent*>(event);
        if (e->m_eType == MOX_CLIENT_EVENT_ERROR) {
          fprintf(stderr, "mox_join: error %d\n", e->m_iCode);
          self->failed = true;
        }
        break;
      }
      case kMoxEventLogMsg: {
        auto* e = static_cast<MoxLogMsgEvent*>(event);
        MOX_LOGI("%.*s", static_cast<int>(e->m_uLength), e->m_pText);
        break;
      }
      default:
        break;
    }
    fflush(stdout);
    self->changed.notify_all();
  }

  template <class Done>
  bool Wait(Done done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kStepWait, [&] { return done() || failed; }) && done();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dispatcher, key;
  unsigned long room = 0, client = 0, version = 0, port = 0, duration = 0;
  bool have_room = false, have_client = false, have_version = false;
  bool verbose = false, quiet = false;
  static const option kOptions[] = {{"dispatcher", required_argument, nullptr, 'd'},
                                    {"key", required_argument, nullptr, 'k'},
                                    {"version", required_argument, nullptr, 'v'},
                                    {"room", required_argument, nullptr, 'r'},
                                    {"client", required_argument, nullptr, 'c'},
                                    {"duration", required_argument, nullptr, 't'},
                                    {"verbose", no_argument, nullptr, 'V'},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    bool ok = true;
    switch (c) {
      case 'd':
        dispatcher = optarg;
        break;
      case 'k':
        key = optarg;
        break;
      case 'v':
        ok = have_version = qv::tools::ParseUint(optarg, 255, &version) && version != 0;
        break;
      case 'r':
        ok = have_room = qv::tools::ParseUint(optarg, 0xFFFFFFFFul, &room);
        break;
      case 'c':
        ok = have_client = qv::tools::ParseUint(optarg, 0xFFFFFFFFul, &client) && client != 0;
        break;
      case 't':
        ok = qv::tools::ParseUint(optarg, 86400ul * 365, &duration);
        break;
      case 'V':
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
    if (!ok) {
      fprintf(stderr, "mox_join: bad value %s\n", optarg);
      return 2;
    }
  }
  const size_t colon = dispatcher.rfind(':');
  if (optind != argc || colon == std::string::npos || colon == 0 || !have_room || !have_client ||
      !have_version || key.empty() || !qv::tools::ParseUint(dispatcher.c_str() + colon + 1, 65535, &port) ||
      port == 0) {
    Usage(stderr);
    return 2;
  }
  MoxSetLogCallBack(verbose ? &qv::tools::MoxLogToStderr : &qv::tools::MoxLogQuiet);
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  CMoxGoldInfo::Instance();
  StsAttribute query;
  query.m_strCmdAddr = dispatcher.substr(0, colon);
  query.m_sCmdPort = static_cast<uint16_t>(port);
  query.m_uRoomId = static_cast<uint32_t>(room);
  query.m_uClientId = static_cast<uint32_t>(client);
  query.m_uRole = 1;
  query.m_cRole = 1;
  query.m_uBusinessMode = 2;

  Join join;
  {
    CMoxVtmHandle vtm(&Join::Sink, query, &join);
    if (!vtm.AsyncInit()) return 1;
    join.Wait([&] { return join.dispatcher_answered; });
    vtm.StopAndJoin();
  }
  StsAttribute signalling;
  {
    std::lock_guard<std::mutex> lock(join.mutex);
    if (!join.dispatcher_answered) {
      fprintf(stderr, "mox_join: the dispatcher did not answer\n");
      return 1;
    }
    signalling = join.signalling;
  }
  signalling.m_uRole = 1;
  signalling.m_uBusinessMode = 2;
  signalling.m_uRoomId = static_cast<uint32_t>(room);
  signalling.m_uClientId = static_cast<uint32_t>(client);
  signalling.m_strUserId = "mox_join-" + std::to_string(client);
  signalling.m_cDispatcherAnswered = 1;

  auto manager = std::make_shared<JoinManager>();
  VcAttribute own;
  own.m_uClientId = static_cast<uint32_t>(client);
  own.m_oOwnClient.m_uClientId = own.m_uClientId;
  own.m_uRoomId = static_cast<uint32_t>(room);
  own.m_strStsAddr = signalling.m_strCmdAddr;
  own.m_sStsPort = signalling.m_sCmdPort;
  own.m_strCustomId = signalling.m_strUserId;
  auto vc = std::make_shared<CMoxVcHandle>(&Join::Sink, own, &join, manager);
  auto session = std::make_shared<CMoxCmdBsUdp>(&Join::Sink, signalling, &join, manager, vc, key,
                                                static_cast<uint32_t>(version));
  manager->Set(session);
  bool joined = false;
  if (session->AsyncInit() && join.Wait([&] { return join.joined; })) {
    joined = true;
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(join.mutex);
    while (!g_stop && !join.failed &&
           (duration == 0 ||
            std::chrono::steady_clock::now() - start < std::chrono::seconds(duration))) {
      join.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  // Leaving: the stop request, then the link closed.
  session->SyncStopReq();
  session->StopAndJoin();
  manager->Set(nullptr);
  bool failed;
  {
    std::lock_guard<std::mutex> lock(join.mutex);
    failed = join.failed;
  }
  if (!quiet) {
    fprintf(stderr, "mox_join: room %lu %s\n", room,
            !joined  ? "not joined"
            : failed ? "joined, then failed"
                     : "joined and left");
  }
  return joined && !failed ? 0 : 1;
}
