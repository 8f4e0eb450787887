// The conference client's remote side: subscriptions, views and their
// display, remote sound, snapshots and recordings, messages, invitation and
// end-of-call statistics.
#include <math.h>
#include <string.h>

#include "bridge/qv_conference_client.h"
#include "media/qv_video_talk_log.h"
#include "qv_talk/video_talk.h"

#define CLOG(level, text, ...) QV_FLOG((level), __func__, text, ##__VA_ARGS__)

namespace {

// The largest side of a picture the decoder takes.
constexpr int64_t kMaxPictureSide = 8192;

// Converts a double to 32 bits by clamping, because casting a value out of range is undefined in
// C++. 12.9 gives 12, -3.7 gives -3 and 3e9 gives INT32_MAX. The comparisons are negated so that
// NaN, which fails every comparison, leaves at the first test as INT32_MIN.
int32_t Cut(double v) {
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (!(v < 2147483647.0)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

}  // namespace

// Declares a local talk in the calling method and returns fail when there is none. The shared
// pointer keeps the talk alive until the method ends, even if the client lets go of it meanwhile.
// As it declares a variable, use it once per scope, and not as the body of an unbraced if.
#define NEED_TALK(name, fail)                                                            \
  auto talk = videoTalk();                                                               \
  if (!talk) {                                                                           \
    CLOG(2, "Talk:[%p], Leave:[%s], RetError:[%d]", static_cast<void*>(this), name, -1); \
    return fail;                                                                         \
  }

int32_t QVConferenceClient::subscribe(bool on, int32_t client, int64_t streams) {
  CLOG(1, "Talk:[%p], subscribe:%d, client:%d stream:%d", static_cast<void*>(this), on ? 1 : 0,
       client, static_cast<int>(streams));
  NEED_TALK("subscribe:to:withStream:", -1);
  const int r = talk->subscribe(client, static_cast<int>(streams), on);
  CLOG(1, "Talk:[%p], Leave:[%s], Ret:[%d]", static_cast<void*>(this),
       "subscribe:to:withStream:", r);
  return r;
}

// Joins subscription and display in one call: a view subscribes to the streams and is then
// attached to region 0, while a null view unsubscribes.
int32_t QVConferenceClient::setRemoteView(void* view, int32_t client, int64_t streams) {
  CLOG(1, "Talk:[%p], setWindow:%p, client:%d stream:%d", static_cast<void*>(this), view, client,
       static_cast<int>(streams));
  const int32_t r = subscribe(view != nullptr, client, streams);
  // If subscribing fails the view is not attached and the caller gets the subscription's code.
  // After an unsubscribe there is no view to attach.
  if (r != 0 || view == nullptr) return r;
  return setRemoteViewForSubscribedClient(view, client, 0);
}

int32_t QVConferenceClient::setRemoteViewForSubscribedClient(void* view, int32_t client,
                                                             int64_t region) {
  CLOG(1, "Talk:[%p], setRemoteView:%p, client:%d regionID:%d", static_cast<void*>(this), view,
       client, static_cast<int>(region));
  // Regions run from 0 to 3. The test comes before the talk is looked up, so a bad region gets its
  // own code even when no call is running.
  if (region < 0 || region > 3) return kQVRegionOutOfRange;
  NEED_TALK("setRemoteView:forSubscribedClient:withRegionID:", -1);
  return talk->setDisplayEx(view, client, static_cast<int>(region));
}

int32_t QVConferenceClient::setDisplayRegionOfClient(int32_t client, int64_t region, double minX,
                                                     double minY, double maxX, double maxY) {
  CLOG(1, "Talk:[%p], client:%d regionID:%d atInserts:{%g,%g,%g,%g}", static_cast<void*>(this),
       client, static_cast<int>(region), minX, minY, maxX, maxY);
  NEED_TALK("setDisplayRegionOfClient:withRegionID:atRect:", -1);
  // The corners become whole numbers by dropping the fraction, so 10.9 becomes 10. The client and
  // region follow the rectangle here, unlike in the other display calls.
  return talk->setDisplayRegion(Cut(minX), Cut(minY), Cut(maxX), Cut(maxY), client,
                                static_cast<int>(region));
}

int32_t QVConferenceClient::setScaleType(int32_t type, int32_t client) {
  CLOG(1, "Talk:[%p], setScaleType:%d, client:%d", static_cast<void*>(this), type, client);
  NEED_TALK("setScaleType:ofClient:", -1);
  // The talk takes the client first and the type second, the reverse of this method. Both are
  // ints, so the compiler would not notice a swap.
  return talk->setScaleType(client, type);
}

double QVConferenceClient::viewScaleOfClient(int32_t client, int64_t region) {
  auto talk = videoTalk();
  // -1 stands for no talk; unlike the methods using NEED_TALK, this one logs nothing, as do the
  // zoom calls below.
  if (!talk) return -1;
  return talk->getLastScale(client, static_cast<int>(region));
}

void QVConferenceClient::zoomMoveView(double width, double height, int32_t client, int64_t region,
                                      double dx, double dy) {
  if (auto talk = videoTalk()) {
    // The view size is clamped to whole numbers through Cut, while the movement stays a float so
    // that small drags are not lost.
    talk->zoomMove(client, static_cast<int>(region), static_cast<float>(dx), static_cast<float>(dy),
                   Cut(width), Cut(height));
  }
}

void QVConferenceClient::zoomScaleView(double width, double height, int32_t client, int64_t region,
                                       double scale, double cx, double cy) {
  if (auto talk = videoTalk()) {
    // The scale and its centre stay floats; just the view size is cut to whole numbers.
    talk->zoomScale(client, static_cast<int>(region), static_cast<float>(scale),
                    static_cast<float>(cx), static_cast<float>(cy), Cut(width), Cut(height));
  }
}

void QVConferenceClient::refreshWindowOfClient(int32_t client) {
  if (auto talk = videoTalk()) talk->refreshWindow(client);
}

int32_t QVConferenceClient::getDecodeEngineOfClient(int32_t client) {
  NEED_TALK("getDecodeEngineOfClient:", -1);
  const int r = talk->getDecodeEngine(client);
  CLOG(1, "getDecodeEngineOfClient:%d  Ret:%d", client, r);
  return r;
}

int32_t QVConferenceClient::soundCtrl(bool on, int32_t client) {
  NEED_TALK("soundCtrl:forClient:", -1);
  const int r = on ? talk->playSound(client) : talk->stopSound(client);
  CLOG(1, "soundCtrl:%d forclient:%d Ret:%d", on ? 1 : 0, client, r);
  // The talk's own result is logged and not returned, so callers learn of a missing talk (-1) but
  // not of a failed play or stop.
  return 0;
}

// Takes a snapshot in steps: ask for the picture size, check it, allocate a generous buffer, let
// the talk write the JPEG at quality 100, then shrink the buffer to the bytes written. Every
// failure gives nullopt, so a caller cannot tell the causes apart except from the log.
std::optional<std::vector<uint8_t>> QVConferenceClient::getJPEGOfClient(int32_t client) {
  NEED_TALK("getJPEGOfClient:", std::nullopt);
  int w = 0, h = 0;
  // Zero means failure here, while getJPEG below reports failure with -1.
  if (talk->getPictureSize(client, &w, &h) == 0) {
    CLOG(1, "getJPEGOfClient---getPictureSize == 0 clientID:%d", client);
    return std::nullopt;
  }
  // Ten bytes a pixel, in 64 bits, for no larger a picture than the decoder
  // takes.
  if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide) {
    CLOG(2, "getJPEGOfClient---picture %dx%d refused clientID:%d", w, h, client);
    return std::nullopt;
  }
  // 1920 by 1080 gives 20,736,000 bytes. The largest picture let through, 8192 by 8192, gives
  // 671,088,640, which still fits the unsigned ints used below; raising the side limit means
  // checking those casts again.
  const uint64_t size = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 10;
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(size, 0);
  } catch (const std::bad_alloc&) {
    // Running out of memory for a big picture costs the snapshot, not the process.
    CLOG(2, "getJPEGOfClient---pBuff == NULL");
    return std::nullopt;
  }
  unsigned out = static_cast<unsigned>(size);
  if (talk->getJPEG(client, 100, buffer.data(), static_cast<unsigned>(size), &out) == -1) {
    CLOG(2, "getJPEGOfClient---getJPEG == -1");
    return std::nullopt;
  }
  // Without this cap a reported length above the buffer size would make resize grow the vector and
  // append zero bytes to the JPEG.
  if (out > size) out = static_cast<unsigned>(size);
  buffer.resize(out);
  return buffer;
}

bool QVConferenceClient::startRemoteVideoRecordWithPath(const std::string& path, int32_t client) {
  // An empty path is refused before the talk is looked up, so it leaves no log line.
  if (path.empty()) return false;
  NEED_TALK("startRemoteVideoRecordWithPath:forClient:", false);
  // The recording calls report success as nonzero, the opposite of the message calls, so the
  // result is turned into a bool here.
  return talk->startRecordingRemote(path, client) != 0;
}

bool QVConferenceClient::stopRemoteVideoRecordForClient(int32_t client) {
  NEED_TALK("stopRemoteVideoRecordForClient:", false);
  return talk->stopRecordingRemote(client) != 0;
}

int32_t QVConferenceClient::sendCustomMsg(const std::vector<uint8_t>& bytes) {
  NEED_TALK("sendCustomMsg:", -1);
  const int r = talk->sendCustomMsg(bytes.data(), static_cast<unsigned>(bytes.size()));
  CLOG(1, "sendCustomMsg Ret:%d", r);
  // Zero stays zero for success; other results are moved by kSessionErrorOffset, which sets the
  // talk's send errors apart from the -1 returned when there is no talk.
  return r == 0 ? 0 : r + qv_talk::VideoTalk::kSessionErrorOffset;
}

int32_t QVConferenceClient::sendTransferMsg(const std::string& text) {
  NEED_TALK("sendTransferMsg:", -1);
  // The terminating zero travels with the text.
  const int r = talk->sendTransferData(text.c_str(), static_cast<unsigned>(text.size() + 1));
  CLOG(1, "sendTransferMsg Ret:%d", r);
  return r == 0 ? 0 : r + qv_talk::VideoTalk::kSessionErrorOffset;
}

// Copies the device's fields into the flat record the talk expects. A null dev is not refused: an
// all-zero record is sent instead.
int32_t QVConferenceClient::inviteDev(const std::shared_ptr<const QVMOXDevInfo>& dev) {
  NEED_TALK("inviteDev:", -1);
  qv_talk::QVMoxDevInfo record;
  memset(&record, 0, sizeof record);
  if (dev) {
    // The texts are optional, and an unset one is copied as an empty string.
    qv_talk::CopyText(record.serial, dev->serial ? dev->serial->c_str() : "");
    record.channel = dev->m_iChannel;
    record.devStreamType = static_cast<uint16_t>(dev->m_iDevStreamType);
    qv_talk::CopyText(record.authToken, dev->m_szAuthToken ? dev->m_szAuthToken->c_str() : "");
  }
  return talk->inviteDev(&record);
}

// Fetches the end-of-call figures as JSON text and wraps them parsed into a dictionary. Null means
// either no talk or no figures yet, so the talk must still be held when this is called.
std::shared_ptr<QVRTCStatistic> QVConferenceClient::getStatistic() {
  NEED_TALK("getStatistic", nullptr);
  const std::string text = talk->getCallEndStatistics();
  if (text.empty()) return nullptr;
  auto stat = std::make_shared<QVRTCStatistic>();
  stat->type = 1;
  stat->statisticInfo = QVMOXUtility::dictionaryWithJsonString(text);
  return stat;
}
