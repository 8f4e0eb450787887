/*
 * Runs one network probe at a time on a talk object of its own and turns the probe's raw record,
 * or its failure code, into a single result form for the host. Start copies the caller's
 * parameters into a fixed-size record and launches the probe; events come back through static
 * callbacks that recover the object from an integer. Delivery then moves to the global queue,
 * where the stored block is looked up and called. A test stays set up after its result, so a stop
 * must come before the next start.
 */
#include "qv_speed_test_model.h"

#include <string.h>

#include <algorithm>

#include "bridge/qv_conference_client.h"
#include "media/qv_video_talk_log.h"
#include "mox_client.h"
#include "platform/dispatch_queue.h"
#include "qv_talk/video_talk.h"

// The constructor is private, which rules out make_shared, hence the plain new. Shared ownership
// is required because event handling calls weak_from_this().
std::shared_ptr<QVRTCSpeedTestModel> QVRTCSpeedTestModel::create() {
  return std::shared_ptr<QVRTCSpeedTestModel>(new QVRTCSpeedTestModel());
}

QVRTCSpeedTestModel::~QVRTCSpeedTestModel() {
  // The probe thread may not outlive the object its callback names.
  stopSpeedTest();
}

// Hands out a copy, so the caller can run the block with the mutex released; a block that calls
// stopSpeedTest() then does not lock against itself.
QVRTCSpeedTestModel::ResultBlock QVRTCSpeedTestModel::resultblock() const {
  std::lock_guard<std::mutex> g(mutex_);
  return resultblock_;
}

void QVRTCSpeedTestModel::setResultblock(ResultBlock block) {
  std::lock_guard<std::mutex> g(mutex_);
  resultblock_ = std::move(block);
}

int32_t QVRTCSpeedTestModel::startSpeedTestWithResultBlock(const QVRTCSpeedTestParams& params,
                                                           ResultBlock block) {
  std::unique_lock<std::mutex> g(mutex_);
  // A stored block alone also counts as a test in place, so calling setResultblock() with a block
  // before the start makes the start return -1.
  if (videoTalk_ || resultblock_) {
    QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->startSpeedTest repeat", __func__);
    return -1;
  }
  videoTalk_ = std::make_unique<qv_talk::VideoTalk>();
  videoTalk_->setCallback(&QVRTCSpeedTestModel::TalkMsgCallback,
                          &QVRTCSpeedTestModel::TalkLogCallback, reinterpret_cast<long long>(this));
  resultblock_ = std::move(block);
  qv_talk::QVSpeedTestParams record;
  // Zeroing first means a key shorter than its field is followed by zero bytes.
  memset(&record, 0, sizeof record);
  // Only the low 16 bits survive: 65537 would become port 1, so the range has to be checked before
  // this call.
  record.stsPort = static_cast<uint16_t>(params.m_iStsPort);
  qv_talk::CopyText(record.stsAddr, sizeof record.stsAddr,
                    params.m_szStsAddr ? params.m_szStsAddr->c_str() : "");
  qv_talk::CopyText(record.password, sizeof record.password,
                    params.m_szPassword ? params.m_szPassword->c_str() : "");
  if (params.m_szPublicKey) {
    // The key is copied as raw bytes and cut at the field's size if longer.
    memcpy(record.publicKey, params.m_szPublicKey->data(),
           std::min(params.m_szPublicKey->size(), sizeof record.publicKey));
  }
  record.publicKeyVersion = static_cast<uint32_t>(params.m_iPublicKeyVersion);
  record.expectedUpBandwidth = static_cast<uint32_t>(params.m_expectedUpBandwidth);
  record.expectedDownBandwidth = static_cast<uint32_t>(params.m_expectedDownBandwidth);
  record.testInterval = static_cast<uint32_t>(params.testInterval);
  qv_talk::CopyText(record.extensionParas, sizeof record.extensionParas,
                    params.m_szExtensionParas ? params.m_szExtensionParas->c_str() : "");
  qv_talk::VideoTalk* talk = videoTalk_.get();
  // A result may come on the probe thread before the start returns; it takes the lock.
  g.unlock();
  const int r = talk->startSpeedTest(&record);
  QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->startSpeedTest ret %d", __func__, r);
  return r;
}

int32_t QVRTCSpeedTestModel::stopSpeedTest() {
  QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->stopSpeedTest", __func__);
  // Ownership moves out under the lock, but the blocking stop runs after it is released, so a
  // delivery job reading the block is not held up. A second stop meanwhile finds no talk object
  // and returns -1.
  std::unique_ptr<qv_talk::VideoTalk> talk;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!videoTalk_) return -1;
    resultblock_ = nullptr;
    talk = std::move(videoTalk_);
  }
  // Waits for the probe thread: no event reaches this object afterwards.
  const int r = talk->stopSpeedTest();
  talk->setCallback(nullptr, nullptr, 0);
  return r;
}

void QVRTCSpeedTestModel::handleTalkEvent(int32_t type, int32_t code, int32_t, const void* data,
                                          int32_t length) {
  QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->Talk:[%p], Event Type:%d Event code = %d", __func__,
                                static_cast<void*>(this), type, code);
  QVRTCSpeedTestResult result;
  if (type == 1) {
    // The probe's session ended with an error (its dispatcher or signalling link failed): it
    // measures nothing more, so the host gets a failed result that carries the code instead of
    // waiting for one that never comes.
    QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->speed test failed, code %d", __func__, code);
    result.stsConnect = code;
  } else {
    // Other events of the talk layer end here, for example type 0 with code 27.
    if (type != 0 || code != QVMOXMessageSpeedTestResult) return;
    QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->网络测试回调", __func__);
    // A short record is not read past its end.
    if (data == nullptr || length < static_cast<int32_t>(sizeof(SMoxProbeResult))) return;
    SMoxProbeResult r;
    memcpy(&r, data, sizeof r);
    result.success = static_cast<uint8_t>(r.m_uValid) != 0;
    result.quality = static_cast<int8_t>(r.m_uGrade);
    result.upLostRate = static_cast<int32_t>(r.m_uUpLossRate);
    result.downLostRate = static_cast<int32_t>(r.m_uDownLossRate);
    result.rtt = static_cast<int32_t>(r.m_uRtt);
    result.availableUpBandwidth = static_cast<int32_t>(r.m_uUpBandwidth);
    result.availableDownBandwidth = static_cast<int32_t>(r.m_uDownBandwidth);
    // On this path the field holds a value from the record; on the failure path above it holds the
    // event's error code.
    result.stsConnect = static_cast<int32_t>(r.m_uValid2);
  }
  // A weak reference keeps a queued result from prolonging the object's life. If an event arrives
  // while the destructor is waiting in the stop, the reference is already expired and the job does
  // nothing.
  std::weak_ptr<QVRTCSpeedTestModel> weak = weak_from_this();
  platform::DispatchQueue::Global()->Async([weak, result] {
    auto self = weak.lock();
    if (!self) return;
    // The block is read at delivery, not when the event came, so a result still queued when the
    // test is stopped is dropped.
    if (auto block = self->resultblock()) block(result);
  });
}

int QVRTCSpeedTestModel::TalkMsgCallback(int type, int code, void* data, int length, long long user,
                                         int client) {
  auto* self = reinterpret_cast<QVRTCSpeedTestModel*>(user);
  if (self != nullptr) self->handleTalkEvent(type, code, client, data, length);
  return 0;
}

int QVRTCSpeedTestModel::TalkLogCallback(char* text, unsigned length, long long) {
  if (text == nullptr || length == 0) return 0;
  // The text may lack a terminator within its length; the bounded copy supplies the one that %s
  // needs.
  const std::string line(text, strnlen(text, length));
  QVVideoTalkLog::tolmiWriteLog(1, "F:%s,->%s", "speedTest", line.c_str());
  return 0;
}
