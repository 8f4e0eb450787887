// The engine's two readers of outside text: a room-information answer of the platform service
// made into the conference client's join parameters (over the recording session client), and
// a code-33 report list of the session client.
//
// Input: byte 0 picks the reader (even: the room answer, odd: the report list); the rest is
// the JSON text.
#include <json/json.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/dispatch_queue.h"
#include "platform/http_session.h"
#include "qrtc/qrtc_engine.h"
#include "qrtc_qvrtc_impl.h"
#include "sdk/qrtc_tolmi_service.h"

namespace {

struct World {
  std::shared_ptr<QRTC_QVRTC_Impl> engine;
  std::shared_ptr<QRTCDelegate> delegate = std::make_shared<QRTCDelegate>();
  World() {
    platform::MainQueue::Shared()->StartThread();
    engine = QRTC_QVRTC_Impl::initWithConfig(QRTCEngineConfig{});
    delegate->remoteUserRejoinRoom = [](const std::optional<std::string>&) {};
    delegate->onError = [](int64_t) {};
    engine->setDelegate(delegate);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 1) {
    world->engine->handleReportList(text);
    return 0;
  }
  // The answer is read as the platform service reads it, so the engine sees only what it could.
  Json::Value answer;
  if (!platform::HttpSessionManager::ParseJson(text, &answer)) return 0;
  const Json::Value empty;
  const Json::Value& d = answer.isObject() ? answer["data"] : empty;
  const Json::Value& infos = d.isObject() ? d["conferenceInfos"] : empty;
  const Json::Value& client = d.isObject() ? d["clientId"] : empty;
  world->engine->awaitAnswerForTesting({"u", "r", "t"}, "s");
  world->engine->handleEnterInfo(QRTC_TOLMI_Rsp_QVRTCConfInfo::fromJSON(infos),
                                 client.isInt64() ? client.asInt64() : 0, std::string("s"), 0);
  world->engine->exitRoom();
  // The conference client leaves on its queue: that ends within this input, so no exit job is
  // left running into the next input or past the process's end. An exit that never ends is a
  // finding of its own, reported rather than left hanging.
  if (!QRTC_QVRTC_Impl::awaitQueue(world->engine->engine()->operationQueue(),
                                   std::chrono::seconds(60))) {
    fprintf(stderr, "qrtc_engine_answers: the conference client's exit did not end in 60 s\n");
    abort();
  }
  return 0;
}
