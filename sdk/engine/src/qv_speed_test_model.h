// One network speed test against the conference service outside any room, on a talk object
// of its own; the result reaches a completion callback on the global concurrent queue.
#ifndef QV_SDK_ENGINE_SRC_QV_SPEED_TEST_MODEL_H_
#define QV_SDK_ENGINE_SRC_QV_SPEED_TEST_MODEL_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>

#include "bridge/qv_bridge_models.h"

namespace qv_talk {
class VideoTalk;
}

class QVRTCSpeedTestModel : public std::enable_shared_from_this<QVRTCSpeedTestModel> {
 public:
  using ResultBlock = std::function<void(QVRTCSpeedTestResult)>;
  static std::shared_ptr<QVRTCSpeedTestModel> create();
  ~QVRTCSpeedTestModel();

  // 0 when started, -1 while an earlier test is set up, else the talk layer's code (the test
  // then stays set up until stopSpeedTest).
  int32_t startSpeedTestWithResultBlock(const QVRTCSpeedTestParams& params, ResultBlock block);
  // The stop's result; -1 without a test.
  int32_t stopSpeedTest();
  ResultBlock resultblock() const;
  void setResultblock(ResultBlock block);

  // Talk events (what the talk object's message callback hands up).
  void handleTalkEvent(int32_t type, int32_t code, int32_t client, const void* data,
                       int32_t length);

 private:
  QVRTCSpeedTestModel() = default;
  static int TalkMsgCallback(int type, int code, void* data, int length, long long user,
                             int client);
  static int TalkLogCallback(char* text, unsigned length, long long user);

  mutable std::mutex mutex_;
  std::unique_ptr<qv_talk::VideoTalk> videoTalk_;
  ResultBlock resultblock_;
};

#endif  // QV_SDK_ENGINE_SRC_QV_SPEED_TEST_MODEL_H_
