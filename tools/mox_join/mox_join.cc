// Joins a conference room through the session client's public Mox* API
// (dispatcher, signalling over reliable UDP with ECDH, conference JSON
// session, media streams), reports the room as it changes, and leaves.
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "mox_client.h"
#include "tools/common/mox_log_sinks.h"
#include "tools/common/tool_args.h"

namespace {

// The main thread parses the options, starts a session and then sleeps on Join's condition
// variable, while the session reports events to Join::Msg, which prints them, sets the joined and
// failed flags under the mutex and wakes the main thread. The wait for the join lasts at most 20
// seconds. The stay that follows ends on a signal, on the duration or on an error event. The
// session is released before the failed flag is read for the exit code, and before the Join object
// it points to goes out of scope.
constexpr auto kStepWait = std::chrono::seconds(20);
volatile sig_atomic_t g_stop = 0;

// Only stores a flag, because locking a mutex or notifying a condition variable is not allowed in
// a signal handler. The stay loop in main therefore has to poll g_stop.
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

// What the session hands up, as the tool's lines.
struct Join {
  // Guards joined and failed, which are both latches: once set they stay set. client is written
  // before the session starts and only read afterwards.
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t client = 0;
  bool joined = false;
  bool failed = false;

  // Static so that it fits a plain function pointer; the Join comes back through user. The lock
  // covers the whole call, so flags and output lines change together.
  static void Msg(MOX_CLIENT_EVENT_TYPE type, int32_t code, uint8_t* data, uint32_t length,
                  void* user) {
    auto* self = static_cast<Join*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    // An error counts at any stage: before the join it ends the wait at once, afterwards it ends
    // the stay and turns the exit code into 1.
    if (type == MOX_CLIENT_EVENT_ERROR) {
      fprintf(stderr, "mox_join: error %d\n", code);
      self->failed = true;
    } else if ((code == MOX_MSG_ROOM_JOINED || code == MOX_MSG_ROOM_CREATED) &&
               length == sizeof(SMoxRoomServerInfo) && !self->joined) {
      // Copied out rather than cast, since a byte pointer promises no alignment. The length was
      // compared with the struct's size first.
      SMoxRoomServerInfo room;
      memcpy(&room, data, sizeof(room));
      printf("joined room=%u client=%u\n", room.m_uRoomId, self->client);
      self->joined = true;
    } else if ((code == MOX_MSG_CLIENT_JOINED || code == MOX_MSG_CLIENT_LEFT) &&
               length == sizeof(SMoxClientJoinInfo)) {
      SMoxClientJoinInfo other;
      memcpy(&other, data, sizeof(other));
      printf("%s client=%u\n", code == MOX_MSG_CLIENT_JOINED ? "other-join" : "other-exit",
             other.m_uClientId);
    }
    // Output to a pipe or file is block buffered, so without the flush a program reading the lines
    // would see them late.
    fflush(stdout);
    self->changed.notify_all();
  }
  static void Data(MOX_CLIENT_DATA_TYPE, uint8_t*, uint32_t, uint32_t, void*) {}
};

}  // namespace

int main(int argc, char** argv) {
  std::string dispatcher, key;
  unsigned long room = 0, client = 0, version = 0, port = 0, duration = 0;
  // Separate flags are needed because room 0 is a valid value and cannot also mean "not given".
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
        // The version must be 1 to 255: a 0 parses but leaves both ok and have_version false.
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
  // Splits at the last colon: "host:5000" gives colon 4, the host from the first four characters
  // and the port text from index 5.
  const size_t colon = dispatcher.rfind(':');
  if (optind != argc || colon == std::string::npos || colon == 0 || !have_room || !have_client ||
      !have_version || key.empty() ||
      !qv::tools::ParseUint(dispatcher.c_str() + colon + 1, 65535, &port) || port == 0) {
    Usage(stderr);
    return 2;
  }
  MoxSetLogCallBack(verbose ? &qv::tools::MoxLogToStderr : &qv::tools::MoxLogQuiet);
  // A signal that comes during the join is acted on once that wait is over, as the wait's
  // condition does not look at g_stop.
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  Join join;
  join.client = static_cast<uint32_t>(client);
  SMoxClientInfo_VC info;
  memset(&info, 0, sizeof(info));
  info.m_iRoomId = static_cast<uint32_t>(room);
  info.m_uClientId = join.client;
  snprintf(info.m_szCustomId, sizeof(info.m_szCustomId), "mox_join-%lu", client);
  info.m_iAuthType = 100;
  info.m_iStsPort = static_cast<uint16_t>(port);
  snprintf(info.m_szStsAddr, sizeof(info.m_szStsAddr), "%s", dispatcher.substr(0, colon).c_str());
  info.m_cAudioType = 2;
  snprintf(info.m_szPublicKey, sizeof(info.m_szPublicKey), "%s", key.c_str());
  info.m_iPublicKeyVersion = static_cast<uint32_t>(version);
  info.m_pUser = &join;
  info.m_pMsgCb = &Join::Msg;
  info.m_pDataCb = &Join::Data;
  const int32_t handle = MoxCreate();
  MoxEnterRoom(handle, &info);
  bool joined = false;
  {
    std::unique_lock<std::mutex> lock(join.mutex);
    // The wait also succeeds on failure, hence the second test: an error after 3 seconds ends it
    // with joined still false.
    joined = join.changed.wait_for(lock, kStepWait, [&] { return join.joined || join.failed; }) &&
             join.joined;
    const auto start = std::chrono::steady_clock::now();
    while (joined && !g_stop && !join.failed &&
           (duration == 0 ||
            std::chrono::steady_clock::now() - start < std::chrono::seconds(duration))) {
      // The wait gives up the mutex so that Msg can run. Its 50 ms limit bounds how long a signal
      // goes unnoticed.
      join.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  // Leaving: the stop request, then every thread of the session ended.
  MoxExitRoom(handle, 0);
  // The mutex is free here; holding it while waiting for threads that may be inside Msg would
  // deadlock.
  MoxRelease(handle);
  bool failed;
  {
    // Read only after the release, so an error reported while leaving still counts.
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
