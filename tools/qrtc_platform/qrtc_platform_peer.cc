// qrtc_platform_peer: the loopback platform service of the tests and the demo. It answers the
// platform API's five paths and collects the statistics uploads at /statistics.do, writing one
// JSON object per request to its log.
#include <httplib.h>
#include <json/json.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

void Usage(FILE* out) {
  fprintf(out,
          "usage: qrtc_platform_peer [--port P] [--dispatcher HOST:PORT --key B64 --version N]\n"
          "         [--log FILE] [--expire-token N] [--result PATH:CODE] [--delay PATH:MS]\n"
          "         [--cert PEM --key-file PEM]\n"
          "Answers the platform API on 127.0.0.1 and collects /statistics.do uploads.\n"
          "  --port P            listen port (0, the default: any free one)\n"
          "  --dispatcher H:P    the dispatcher the room information names (127.0.0.1:7000)\n"
          "  --key B64 --version N  the server key the room information names\n"
          "  --log FILE          one JSON object per request (method, path, headers, fields)\n"
          "  --expire-token N    the first N API requests without a refreshed token get 10002\n"
          "  --result PATH:CODE  PATH answers with that result code\n"
          "  --delay PATH:MS     PATH answers after MS milliseconds\n"
          "  --cert, --key-file  serve HTTPS with this certificate and key\n");
}

// The empty indentation puts the whole value on one line, which the log needs for its one object
// per line. Line breaks inside strings come out escaped, so they cannot split an entry.
std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// The defaults make a run without arguments valid: any free port, plain HTTP, no log, no expired
// tokens. An empty string stands for "not given" in log, cert and key_file.
struct Options {
  int port = 0;
  std::string dispatcher_host = "127.0.0.1";
  int dispatcher_port = 7000;
  std::string key;
  int version = 1;
  std::string log;
  int expire = 0;
  // Both maps are keyed by the path with its leading slash, the form in which the handler looks
  // requests up.
  std::map<std::string, long> results;
  std::map<std::string, long> delays;
  std::string cert, key_file;
};

bool SplitPathValue(const std::string& arg, std::map<std::string, long>* out) {
  // The last colon divides path from number, so "/api/v3/qrtc/info:500" gives that path and 500. A
  // colon at the very start would leave no path and is refused.
  const size_t colon = arg.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char* end = nullptr;
  const long v = strtol(arg.c_str() + colon + 1, &end, 10);
  // Anything left behind the number, as in "/x:5ms", fails the whole argument rather than being
  // cut off.
  if (end == nullptr || *end != 0) return false;
  std::string path = arg.substr(0, colon);
  // The slash may be left out on the command line: "statistics.do:500" is stored under
  // "/statistics.do". A path given twice keeps its last value.
  if (path[0] != '/') path = "/" + path;
  (*out)[path] = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it. With none left it gives null, the option's
    // condition fails, and the chain falls through to the usage text and exit code 2.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--port" && (v = value())) {
      o.port = atoi(v);
    } else if (a == "--dispatcher" && (v = value())) {
      const std::string d = v;
      const size_t colon = d.rfind(':');
      if (colon == std::string::npos) {
        Usage(stderr);
        return 2;
      }
      o.dispatcher_host = d.substr(0, colon);
      o.dispatcher_port = atoi(d.c_str() + colon + 1);
    } else if (a == "--key" && (v = value())) {
      o.key = v;
    } else if (a == "--version" && (v = value())) {
      o.version = atoi(v);
    } else if (a == "--log" && (v = value())) {
      o.log = v;
    } else if (a == "--expire-token" && (v = value())) {
      o.expire = atoi(v);
    } else if (a == "--result" && (v = value())) {
      if (!SplitPathValue(v, &o.results)) {
        Usage(stderr);
        return 2;
      }
    } else if (a == "--delay" && (v = value())) {
      if (!SplitPathValue(v, &o.delays)) {
        Usage(stderr);
        return 2;
      }
    } else if (a == "--cert" && (v = value())) {
      o.cert = v;
    } else if (a == "--key-file" && (v = value())) {
      o.key_file = v;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  // Certificate and key come as a pair: one without the other is a usage error, while neither
  // means plain HTTP.
  if (o.cert.empty() != o.key_file.empty()) {
    Usage(stderr);
    return 2;
  }

  std::unique_ptr<httplib::Server> server;
  if (!o.cert.empty())
    server = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key_file.c_str());
  else
    server = std::make_unique<httplib::Server>();
  // Checked before binding: an SSLServer that could not load its certificate or key reports itself
  // invalid here.
  if (!server->is_valid()) {
    fprintf(stderr, "qrtc_platform_peer: cannot use the certificate or key\n");
    return 2;
  }
  FILE* log = nullptr;
  // Opened for appending, so several runs can share one log and earlier entries stay.
  if (!o.log.empty() && (log = fopen(o.log.c_str(), "a")) == nullptr) {
    fprintf(stderr, "qrtc_platform_peer: cannot write %s\n", o.log.c_str());
    return 2;
  }
  const std::string scheme = o.cert.empty() ? "http" : "https";
  int port = o.port;
  // Both ways of binding end in one value: the port really bound, or something not above 0 on
  // failure. The real number is needed for the base address, which the answers hand out.
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    fprintf(stderr, "qrtc_platform_peer: cannot listen\n");
    return 2;
  }
  const std::string base = scheme + "://127.0.0.1:" + std::to_string(port);

  // httplib runs handlers on several threads. This mutex guards the log file and the issued set;
  // the counters are atomic and need no lock.
  std::mutex mutex;
  std::atomic<int> expire_left{o.expire};
  std::atomic<int> next_client{1000};
  std::atomic<int> next_token{1};
  std::set<std::string> issued;  // access tokens handed out by refreshes

  // Each request is logged first, then delayed, then answered, so a client that gives up during a
  // delay still leaves its entry. The locals are captured by reference and stay alive because main
  // remains in listen_after_bind while requests are served.
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    Json::Value entry(Json::objectValue);
    entry["method"] = req.method;
    entry["path"] = req.path;
    entry["headers"] = Json::Value(Json::objectValue);
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      // Header names are case-insensitive, so they are stored in lower case for log readers to
      // find them under one spelling. The unsigned char parameter matters: tolower is undefined
      // for negative values.
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(tolower(c)); });
      // httplib can put these connection details among the headers itself; they are left out since
      // the client did not send them.
      if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
          lower == "local_port")
        continue;
      entry["headers"][lower] = value;
    }
    entry["fields"] = Json::Value(Json::objectValue);
    // Holds query parameters as well as the fields of a URL-encoded form body. A name sent twice
    // keeps the later value.
    for (const auto& [name, value] : req.params) entry["fields"][name] = value;
    if (log != nullptr) {
      std::lock_guard<std::mutex> g(mutex);
      // Written and flushed under the lock, so entries of parallel requests do not mix and a test
      // can read them while the service runs.
      fprintf(log, "%s\n", Compact(entry).c_str());
      fflush(log);
    }
    // The sleep holds no lock, so requests on other threads go on meanwhile.
    const auto delay = o.delays.find(req.path);
    if (delay != o.delays.end())
      std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
    Json::Value answer(Json::objectValue);
    const auto forced = o.results.find(req.path);
    const std::string token = req.get_header_value("accessToken");
    bool known_token;
    {
      std::lock_guard<std::mutex> g(mutex);
      known_token = issued.count(token) > 0;
    }
    // A forced result goes before everything else, even the token refresh, and uses up none of the
    // expired answers. The HTTP status stays 200; just the body carries the code.
    if (forced != o.results.end()) {
      answer["resultCode"] = static_cast<Json::Int64>(forced->second);
    } else if (req.path == "/statistics.do" || req.path == "/log/statistics.do") {
      // Placed before the token check: an upload needs no token and does not lower the count of
      // expired answers.
      answer["code"] = 200;
    } else if (req.path == "/oauth/token/refreshToken") {
      // The counter is shared with the room tokens below, so no number is given out twice.
      const std::string fresh = "peer-token-" + std::to_string(next_token++);
      {
        std::lock_guard<std::mutex> g(mutex);
        issued.insert(fresh);
      }
      answer["code"] = 200;
      answer["data"]["access_token"] = fresh;
      answer["data"]["expires_in"] = 7200;
    } else if (!known_token && expire_left.fetch_sub(1) > 0) {
      // With --expire-token 2, two requests without a refreshed token read 2 and 1 and land here;
      // the next reads 0 and goes on. A known token skips the countdown. The refresh branch stands
      // above, so a client can get a new token while this still fires.
      answer["meta"]["code"] = 10002;
      answer["meta"]["message"] = "access token expired";
    } else if (req.path == "/api/v3/qrtc/info") {
      answer["resultCode"] = 200;
      Json::Value& data = answer["data"];
      // Starts at 1000 and also numbers the speed test tickets, so both kinds of request move it
      // on.
      data["clientId"] = next_client++;
      data["lineId"] = 1;
      Json::Value& c = data["conferenceInfos"];
      c["strRoomId"] = req.get_param_value("strRoomId");
      c["internalRoomId"] = 4242;
      c["appId"] = req.get_param_value("appId");
      c["vtmIp"] = o.dispatcher_host;
      c["vtmPort"] = o.dispatcher_port;
      c["controlServerIp"] = o.dispatcher_host;
      c["controlServerPort"] = o.dispatcher_port;
      c["publicKey"]["key"] = o.key;
      c["publicKey"]["version"] = o.version;
      c["roomUUID"] = "room-uuid-" + req.get_param_value("strRoomId");
      Json::Value& d = data["dclogConfig"];
      // Points back at this service with the scheme and port in use, so the client's uploads land
      // in the same log.
      d["address"] = base + "/log/statistics.do";
      d["enable"] = true;
      d["interval"] = 60;
      d["ip"] = "127.0.0.1";
      d["isp"] = "loopback";
      d["province"] = "local";
    } else if (req.path == "/api/v3/conference/speedTest/info") {
      answer["code"] = 200;
      answer["lineId"] = 1;
      answer["speedTestInfo"]["vtmIp"] = o.dispatcher_host;
      answer["speedTestInfo"]["vtmPort"] = o.dispatcher_port;
      answer["speedTestInfo"]["ticket"] = "ticket-" + std::to_string(next_client++);
      answer["speedTestInfo"]["ticketExpire"] = 300;
    } else if (req.path == "/api/v3/rtc/datacollect") {
      answer["code"] = 200;
      answer["data"]["ip"] = "127.0.0.1";
      answer["data"]["isp"] = "loopback";
      answer["data"]["province"] = "local";
      answer["data"]["dclogAddress"] = base + "/log/statistics.do";
      answer["data"]["enable"] = 1;
      answer["data"]["statInterval"] = 60;
    } else if (req.path == "/qrtc/vc/rtc/token") {
      answer["code"] = 200;
      answer["data"]["token"] = "rtc-" + std::to_string(next_token++);
      answer["data"]["expire"] = 3600;
    } else {
      // Unknown paths get here after the token check, so while expired answers remain they receive
      // 10002 instead of 404.
      res.status = 404;
      answer["code"] = 404;
    }
    res.set_content(Compact(answer), "application/json");
  };
  // One pattern matches every path and the handler itself tells them apart, so unknown paths are
  // logged too.
  server->Get(".*", handler);
  server->Post(".*", handler);
  // Printed and flushed after binding, so a script waiting for this line learns the real port even
  // with --port 0.
  printf("qrtc_platform_peer ready api=%s/\n", base.c_str());
  fflush(stdout);
  // Blocks until the server stops; the log must stay open until then because the handler writes to
  // it.
  server->listen_after_bind();
  if (log != nullptr) fclose(log);
  return 0;
}
