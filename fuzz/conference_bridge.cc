// The conference client's event handling and the talk bridge's message and
// data paths, fed random types, codes and records over a recording session
// client and recording player APIs.
//
// Input: byte 0 picks the path (0 the conference client's events, 1 the
// conference talk's messages, 2 its data, 3 a one-to-one talk's data and
// messages), byte 1 the event or data type, byte 2 a code from the table
// below (or, past it, two raw bytes), byte 3 the client id; the rest is the
// record, copied to a buffer of its own size.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "bridge/qv_conference_client.h"
#include "fake_mox.h"
#include "platform/dispatch_queue.h"
#include "qv_talk/video_talk.h"

namespace {

constexpr int32_t kCodes[] = {1,  2,  3,  4,  5,  6,  10, 11, 12, 13,   17,   19,   21,  22,
                              23, 24, 25, 26, 27, 29, 30, 31, 33, 1001, 1003, 1004, 1005};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

struct World {
  std::shared_ptr<QVConferenceClient> client;
  std::unique_ptr<qv_talk::VideoTalk> one_to_one;
  World() {
    platform::MainQueue::Shared()->StartThread();
    client = QVConferenceClient::create();
    auto join = std::make_shared<QVRTCJoinParam>();
    join->m_iRoomId = 2026;
    join->m_uClientId = 5;
    client->enterRoom(join);
    client->subscribe(true, 12, 1);
    qv_talk::QV_TALK_PARAM p{};
    one_to_one = std::make_unique<qv_talk::VideoTalk>(p);
    one_to_one->start();
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  World& w = TheWorld();
  const uint8_t path = data[0] % 4;
  const int32_t type = static_cast<int8_t>(data[1]);
  size_t at = 3;
  int32_t code;
  if (data[2] < kCodeCount) {
    code = kCodes[data[2]];
  } else {
    if (size < 5) return 0;
    code = static_cast<int16_t>(data[3] | (data[4] << 8));
    at = 5;
  }
  if (size <= at) return 0;
  const int32_t client = static_cast<int8_t>(data[at]);
  ++at;
  // The record in a buffer of exactly its size.
  std::vector<uint8_t> record(data + at, data + size);
  // A text message's record carries a pointer the session client owns: point
  // it into the input instead of at whatever address the bytes spell.
  std::vector<uint8_t> text;
  SMoxTextMessage message{};
  if (code == 33) {
    text.swap(record);
    message.m_uLength = text.size();
    message.m_pText = reinterpret_cast<const char*>(text.data());
    const auto* m = reinterpret_cast<const uint8_t*>(&message);
    record.assign(m, m + sizeof message);
  }
  uint8_t* bytes = record.empty() ? nullptr : record.data();
  const int32_t length = static_cast<int32_t>(record.size());
  auto talk = w.client->videoTalk();
  switch (path) {
    case 0:
      w.client->handleTalkEvent(type, code, client, bytes, length);
      break;
    case 1:
      if (talk) talk->onMessage(type, code, bytes, length, client);
      break;
    case 2:
      if (talk) talk->processData(type, bytes, record.size(), client);
      break;
    default:
      w.one_to_one->processData(type, bytes, record.size(), client);
      w.one_to_one->onMessage(type, code, bytes, length, client);
      break;
  }
  return 0;
}
