// qrtc_platform: calls the platform service through the SDK's platform client and prints one
// JSON object per completion: the mapped model (with the configuration fields it set) or
// {"error":{"domain":...,"code":N}}.
#include <json/json.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/dispatch_queue.h"
#include "platform/http_session.h"
#include "sdk/qrtc_log_manager.h"
#include "sdk/qrtc_statistic.h"
#include "sdk/qrtc_tolmi_config.h"
#include "sdk/qrtc_tolmi_service.h"

namespace {

// Called with stdout for --help, which exits 0, and with stderr for a bad command line, which
// exits 2, so that usage errors stay out of the JSON on stdout.
void Usage(FILE* out) {
  fprintf(out,
          "usage: qrtc_platform --api URL [--app-id ID] [--token T] [--refresh-token R]\n"
          "         [--open-id O] [--line-id L] [--ca FILE] [--count N] COMMAND\n"
          "commands:\n"
          "  info --room R --user U [--report]   room information (--report then uploads the\n"
          "                                      session summary, join_room and quit_room)\n"
          "  speedtest-info [--strategy S]       speed-test server and ticket\n"
          "  datacollect                         data-collection settings\n"
          "  token --room R --user U --rtc-token T   an RTC token\n"
          "  hardware-code                       this install's hardware code\n"
          "Prints one JSON object per completion; --count N starts N requests at once.\n"
          "Exit 0 when every completion succeeded, 1 otherwise, 2 for usage.\n");
}

// Held for each whole line that is printed: completions may arrive on several queues at once, and
// their JSON objects must not interleave.
std::mutex g_print_mutex;
// Counts failed completions as well as successful ones; main waits for it to reach --count. It is
// atomic because completions add to it while main reads it.
std::atomic<int> g_done{0};
std::atomic<int> g_failed{0};

// Writes one object and flushes it while holding the lock, so that a reader on a pipe gets each
// result as it arrives and not at exit.
void Print(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  std::lock_guard<std::mutex> g(g_print_mutex);
  printf("%s\n", Json::writeString(w, v).c_str());
  fflush(stdout);
}

// Each completion callback must end here exactly once, on its error path too, or main's wait runs
// to its time limit.
void Finish(const Json::Value& v, bool ok) {
  Print(v);
  // The failure is counted before the completion: main reads g_failed once g_done reaches the
  // count, so the other order could let a failed last request exit with 0. Printing comes before
  // both, so the output is written by the time main returns.
  if (!ok) ++g_failed;
  ++g_done;
  // Completions run on the service's queues: wake the main queue so it checks again.
  platform::MainQueue::Shared()->Async([] {});
}

Json::Value ErrorJson(const QRTCErrorPtr& e) {
  Json::Value v;
  v["error"]["domain"] = e->domain;
  v["error"]["code"] = Json::Int64(e->code);
  return v;
}

// An unset text leaves its key out of the object, so a reader can tell a field that was not set
// from one that is empty.
void Put(Json::Value& v, const char* name, const QVText& t) {
  if (t) v[name] = *t;
}

// Reads the shared configuration at the moment of the call, so callbacks use it only after their
// request has completed, when the answer's settings are in place.
Json::Value ConfigJson() {
  auto c = QRTC_TOLMI_Config::sharedInstance();
  Json::Value v(Json::objectValue);
  Put(v, "reporUrl", c->reporUrl());
  Put(v, "externalIp", c->externalIp());
  Put(v, "isp", c->isp());
  Put(v, "province", c->province());
  v["statInterval"] = c->statInterval();
  v["lineId"] = c->lineId();
  return v;
}

// As room entry and exit do: the session summary and the join_room and quit_room events.
void ReportSession(const QRTC_TOLMI_Rsp_QVRTCConfInfo& info, const std::string& room,
                   const std::string& user) {
  auto config = QRTC_TOLMI_Config::sharedInstance();
  QRTCStatistic summary(config->appID());
  summary.enterRoom(room, user, 3);
  auto& m = QRTCLogManager::sharedInstance();
  // Read after enterRoom and then used for the log manager and both events, so that the entry and
  // exit events carry the session id of the summary.
  const QVText sid = summary.fields().sid;
  m.setUserId(user);
  m.setRoomId(room);
  m.setSid(sid);
  auto enter = std::make_shared<QRTCEventStatistic>(sid, user, std::string("join_room"));
  enter->roomUuid = info.roomUUID;
  // The report calls take no event argument: each event has to be handed to the manager before its
  // report call.
  m.setEnterRoomEventStatistic(enter);
  QRTCLogManager::reportEnterRoom();
  m.setQuitRoomEventStatistic(std::make_shared<QRTCEventStatistic>(sid, user, "quit_room"));
  // The summary is closed and calculated before it is uploaded; the quit_room event follows it.
  summary.exit();
  summary.calculate();
  QRTC_TOLMI_Report::report(summary);
  QRTCLogManager::reportQuitRoom();
}

}  // namespace

int main(int argc, char** argv) {
  std::string api, command, room, user, rtc_token, ca;
  // These stay unset when their option is absent, and are passed on that way. The plain strings
  // above use empty to mean not given.
  QVText app, token, refresh, open_id, line, strategy;
  int count = 1;
  bool report = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, whatever it looks like: "--room --user" makes
    // the room "--user". At the end of the line it returns null, the option's branch fails, and
    // the argument falls through to the usage error.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--api" && (v = value())) {
      api = v;
    } else if (a == "--app-id" && (v = value())) {
      app = std::string(v);
    } else if (a == "--token" && (v = value())) {
      token = std::string(v);
    } else if (a == "--refresh-token" && (v = value())) {
      refresh = std::string(v);
    } else if (a == "--open-id" && (v = value())) {
      open_id = std::string(v);
    } else if (a == "--line-id" && (v = value())) {
      line = std::string(v);
    } else if (a == "--ca" && (v = value())) {
      ca = v;
    } else if (a == "--count" && (v = value())) {
      // Text that is not a number gives 0, which the range check below rejects.
      count = atoi(v);
    } else if (a == "--room" && (v = value())) {
      room = v;
    } else if (a == "--user" && (v = value())) {
      user = v;
    } else if (a == "--rtc-token" && (v = value())) {
      rtc_token = v;
    } else if (a == "--strategy" && (v = value())) {
      strategy = std::string(v);
    } else if (a == "--report") {
      report = true;
    } else if (command.empty() && a[0] != '-') {
      // Only the first bare word is the command; a second one ends in the usage error.
      command = a;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  const bool needs_room = command == "info" || command == "token";
  // An unknown command is not caught here when --api is given; the request loop's last branch
  // rejects it.
  if (command.empty() || count < 1 || count > 1000 || (command != "hardware-code" && api.empty()) ||
      (needs_room && (room.empty() || user.empty())) || (command == "token" && rtc_token.empty())) {
    Usage(stderr);
    return 2;
  }

  auto config = QRTC_TOLMI_Config::sharedInstance();
  // Answered from the local configuration without a request, so it needs no --api and returns
  // before the wait.
  if (command == "hardware-code") {
    Json::Value v;
    v["hardwareCode"] = config->hardwareCode();
    Print(v);
    return 0;
  }
  // The request calls below take neither URL nor credentials, so the shared configuration must be
  // filled before the first of them.
  config->setApiUrl(api);
  config->setAppID(app);
  config->setToken(token);
  config->setRefreshToken(refresh);
  config->setOpenId(open_id);
  config->setGroupLineId(line);
  if (!ca.empty()) platform::HttpSessionManager::SetDefaultCaFile(ca);

  std::atomic<int> reports_started{0};
  for (int n = 0; n < count; ++n) {
    if (command == "info") {
      // Each request gets its own session name: --count 3 sends session-0, session-1 and
      // session-2.
      QRTC_TOLMI_Service::getEnterInfoWithRoomID(
          room, user, std::string("session-") + std::to_string(n),
          [&, room, user](std::shared_ptr<QRTC_TOLMI_Rsp_QVRTCConfInfo> info, int64_t client,
                          QVText session, QRTCErrorPtr err) {
            // The error is checked first; info is dereferenced only when there is none.
            if (err) return Finish(ErrorJson(err), false);
            Json::Value v;
            Json::Value& c = v["conferenceInfo"];
            Put(c, "strRoomId", info->strRoomId);
            c["internalRoomId"] = Json::Int64(info->internalRoomId);
            Put(c, "appId", info->appId);
            Put(c, "vtmIp", info->vtmIp);
            c["vtmPort"] = Json::Int64(info->vtmPort);
            Put(c, "controlServerIp", info->controlServerIp);
            c["controlServerPort"] = Json::Int64(info->controlServerPort);
            // Without a key in the answer the publicKey member is left out altogether.
            if (info->publicKey) {
              Put(c["publicKey"], "key", info->publicKey->key);
              c["publicKey"]["version"] = info->publicKey->version;
            }
            Put(c, "roomUUID", info->roomUUID);
            v["clientId"] = Json::Int64(client);
            Put(v, "sessionId", session);
            v["config"] = ConfigJson();
            // The reports start before Finish counts this completion; the other way round, main
            // could see all requests done and no upload pending, and exit before they began.
            if (report) {
              ReportSession(*info, room, user);
              ++reports_started;
            }
            Finish(v, true);
          });
    } else if (command == "speedtest-info") {
      QRTC_TOLMI_Service::getSpeedTestInfo(
          strategy, [](std::shared_ptr<QRTC_TOLMI_Rsp_SpeedTestInfo> info, QRTCErrorPtr err) {
            if (err) return Finish(ErrorJson(err), false);
            Json::Value v;
            Put(v["speedTestInfo"], "vtmIp", info->vtmIp);
            Put(v["speedTestInfo"], "ticket", info->ticket);
            v["speedTestInfo"]["vtmPort"] = Json::Int64(info->vtmPort);
            v["speedTestInfo"]["ticketExpire"] = Json::Int64(info->ticketExpire);
            v["config"] = ConfigJson();
            Finish(v, true);
          });
    } else if (command == "datacollect") {
      // Prints the answer's own fields, without the configuration the info and speedtest-info
      // results add.
      QRTC_TOLMI_Service::getNetInformation(
          [](std::shared_ptr<QRTC_TOLMI_Rsp_ContextInfo> info, QRTCErrorPtr err) {
            if (err) return Finish(ErrorJson(err), false);
            Json::Value v;
            Json::Value& c = v["contextInfo"];
            Put(c, "ip", info->ip);
            Put(c, "isp", info->isp);
            Put(c, "province", info->province);
            Put(c, "dclogAddress", info->dclogAddress);
            c["enable"] = info->enable;
            c["statInterval"] = info->statInterval;
            Finish(v, true);
          });
    } else if (command == "token") {
      // The user comes before the room here, the reverse of getEnterInfoWithRoomID; both are
      // strings, so a swap would still compile.
      QRTC_TOLMI_Service::getTokenWithUserId(
          user, room, rtc_token, [](std::shared_ptr<QRTC_Rsp_Token> t, QRTCErrorPtr err) {
            if (err) return Finish(ErrorJson(err), false);
            Json::Value v;
            // The token is the answer the caller asked for; it is printed, never logged.
            Put(v["token"], "token", t->token);
            v["token"]["expire"] = Json::Int64(t->expire);
            Finish(v, true);
          });
    } else {
      // Reached in the first pass if at all, since the command does not change, so no request is
      // under way when main returns.
      Usage(stderr);
      return 2;
    }
  }
  // Completions run on the service's queues, upload answers on the main queue.
  auto main_queue = platform::MainQueue::Shared();
  // Both conditions are needed: with info --report, uploads can still be pending after the last
  // completion was counted.
  const bool all = main_queue->RunUntil(
      [&] { return g_done.load() >= count && QRTC_TOLMI_Report::pendingUploads() == 0; },
      300'000'000'000LL);
  if (!all) {
    fprintf(stderr, "qrtc_platform: gave up waiting for %d completion(s)\n", count - g_done.load());
    return 1;
  }
  // Reflects the requests only: with --count 3 and one error, g_done is 3, g_failed is 1 and the
  // exit status is 1. The result of an upload does not enter into it.
  return g_failed.load() == 0 ? 0 : 1;
}
