// The conference client's events turned into the host's callbacks, the user list kept up to
// date, statistics taken in for the quality timer, and the error path.
#include <json/json.h>

#include <atomic>

#include "qrtc_business_util.h"
#include "qrtc_qvrtc_impl.h"
#include "sdk/qrtc_log.h"
#include "sdk/qrtc_log_manager.h"
#include "sdk/qrtc_statistic.h"

namespace {

// Shared by all engines in the process and used only to thin out the volume log.
std::atomic<uint64_t> g_volume_messages{0};

// Gives null when the content holds another alternative, a null object or an object of another
// type, so one null check in the caller covers all three.
template <class T>
std::shared_ptr<const T> ObjectOf(const QVContent& content) {
  auto object = std::get_if<std::shared_ptr<const QVObject>>(&content);
  return object ? std::dynamic_pointer_cast<const T>(*object) : nullptr;
}

// Adds or replaces the user when a client id is given, removes the user when it is not. The list
// is copied, changed and written back, which is not one atomic step; the calls come from
// handleMessage, which is queued to the main queue.
void SetReportUser(const std::string& user, std::optional<int32_t> client) {
  auto& lm = QRTCLogManager::sharedInstance();
  auto list = lm.userlist();
  if (client)
    list[user] = *client;
  else
    list.erase(user);
  lm.setUserlist(std::move(list));
}

}  // namespace

bool QRTC_QVRTC_Impl::respondsTo(Op op) const {
  // Stalls end at the conference client.
  return op != Op::kPlayDelay && op != Op::kPlayDelayStatistics;
}

// Passes the code on unchanged. A caller holding a conference client code maps it through
// errorFromQVRTC first, as moxClientDidReceivedError does.
void QRTC_QVRTC_Impl::delegateError(int64_t code) {
  QRTCLogf(0, "Tag", "onError :%ld", static_cast<long>(code));
  deliver(&QRTCDelegate::onError, code);
}

void QRTC_QVRTC_Impl::moxClientDidReceivedError(QVConferenceClient*, int32_t code) {
  const uint64_t mapped = QRTC_Error_QVRTC::errorFromQVRTC(code);
  auto& lm = QRTCLogManager::sharedInstance();
  // The statistic keeps the raw code while the host gets the mapped one. The raw code is
  // sign-extended, so -1 is stored as 18446744073709551615. It is set before reportEnterRoom is
  // called.
  if (auto event = lm.enterRoomEventStatistic())
    event->errorCode = static_cast<uint64_t>(static_cast<int64_t>(code));
  QRTCLogManager::reportEnterRoom();
  delegateError(static_cast<int64_t>(mapped));
}

void QRTC_QVRTC_Impl::moxClientDidReceivedMessage(QVConferenceClient*, int32_t code,
                                                  const QVContent& content) {
  // Locking fails once the engine is being released, and the message is then dropped. Otherwise
  // the job holds the engine until the message is handled, and holds its own copy of the content
  // because the reference need not outlast this call.
  auto self = weak_from_this().lock();
  if (!self) return;
  // All of it on the main queue, where the user list changes.
  platform::MainQueue::Shared()->Async(
      [self, code, content] { self->handleMessage(code, content); });
}

// The delegate is fetched once and held for the whole message. Each case releases users_mutex_
// before calling the host, so a callback may use engine methods that take that lock, such as
// userlist().
void QRTC_QVRTC_Impl::handleMessage(int32_t code, const QVContent& content) {
  auto d = delegate();
  switch (code) {
    case QVMOXMessageJoinRoomOK: {
      std::string user;
      int32_t client;
      {
        std::lock_guard<std::mutex> g(users_mutex_);
        user = selfUserID_;
        client = selfClientID_;
        // The local user joins the list as well, so later messages carrying its own client id
        // resolve to a name.
        userlist_[user] = client;
      }
      SetReportUser(user, client);
      QRTCLogManager::reportEnterRoom();
      if (d && d->onEnterRoomSuccess) d->onEnterRoomSuccess(0);
      break;
    }
    case QVMOXMessageForcedQuit: {
      const uint64_t* reason = std::get_if<uint64_t>(&content);
      // A missing reason, or one other than dissolved, counts as removed. This case only tells the
      // host; the timers and the join parameter are cleared in leaveRoom.
      const int64_t r = reason != nullptr && *reason == QVMOXForcedQuitReasonRoomDissolved
                            ? QRTCExitReasonRoomDissolved
                            : QRTCExitReasonRemoved;
      if (d && d->onExitRoom) d->onExitRoom(r);
      break;
    }
    case QVMOXMessagePeerEnteredRoom: {
      auto info = ObjectOf<QVRTCParticipantsInfo>(content);
      // A participant without a custom id never enters the list, so later messages about that
      // client find no user and are dropped.
      if (!info || !info->m_sCustomId || info->m_sCustomId->empty()) break;
      const std::string user = *info->m_sCustomId;
      // Lookups cast the id the same way, so ids above INT32_MAX still match: 4294967295 is stored
      // as -1 and searched for as -1.
      const int32_t client = static_cast<int32_t>(info->m_uClientId);
      {
        std::lock_guard<std::mutex> g(users_mutex_);
        userlist_[user] = client;
      }
      SetReportUser(user, client);
      if (d && d->onRemoteUserEnterRoom) {
        d->onRemoteUserEnterRoom(user);
        QRTCLogf(3, "Tag", "onRemoteUserEnterRoom--userId:%s clientID:%u", user.c_str(),
                 info->m_uClientId);
      }
      break;
    }
    case QVMOXMessagePeerLeaveRoom: {
      auto info = ObjectOf<QVRTCParticipantsInfo>(content);
      if (!info) break;
      // Looked up before the erase below, which removes the entry that gives the name. A repeated
      // leave message finds no user and is not passed on.
      auto user = getUserIdWithClientId(static_cast<int32_t>(info->m_uClientId));
      if (!user) break;
      {
        std::lock_guard<std::mutex> g(users_mutex_);
        // The name in the message and the name listed under the client id may differ, so both are
        // removed; erasing an absent name does nothing.
        if (info->m_sCustomId) userlist_.erase(*info->m_sCustomId);
        userlist_.erase(*user);
      }
      if (info->m_sCustomId) SetReportUser(*info->m_sCustomId, std::nullopt);
      SetReportUser(*user, std::nullopt);
      if (d && d->onRemoteUserLeaveRoomReason) d->onRemoteUserLeaveRoomReason(*user, 0);
      break;
    }
    case QVMOXMessageClientAudioAvailable:
    case QVMOXMessageClientVideoAvailable:
    case QVMOXMessageClientShareAvailable:
    case QVMOXMessageNetworkQuality: {
      auto info = ObjectOf<QVRTCParticipantsInfo>(content);
      if (!info) break;
      auto user = getUserIdWithClientId(static_cast<int32_t>(info->m_uClientId));
      if (!user || user->empty() || !d) break;
      if (code == QVMOXMessageClientAudioAvailable) {
        if (d->onUserAudioAvailableAvailable)
          d->onUserAudioAvailableAvailable(*user, info->audioState > 0);
      } else if (code == QVMOXMessageClientVideoAvailable) {
        const int8_t s = info->videoState;
        // Only states 0, 1 and 5 reach the host: 0 as unavailable, 1 and 5 as available. A state
        // of 3, for example, causes no callback.
        if ((s == 0 || s == 1 || s == 5) && d->onUserVideoAvailableAvailable)
          d->onUserVideoAvailableAvailable(*user, s > 0);
      } else if (code == QVMOXMessageClientShareAvailable) {
        if (d->onUserScreenShareAvailableAvailable)
          d->onUserScreenShareAvailableAvailable(*user, info->shareState > 0);
      } else if (d->onNetworkQualityWithUpDownOfUser) {
        d->onNetworkQualityWithUpDownOfUser(
            QRTC_QVRTC_BusinessUtil::netTypeTransfer(info->upNetState),
            QRTC_QVRTC_BusinessUtil::netTypeTransfer(info->downNetState), *user);
      }
      break;
    }
    case QVMOXMessageVolumeInfo: {
      auto info = ObjectOf<QVRTCParticipantVolumeInfo>(content);
      if (!info || info->clientVolumeList.empty()) break;
      // fetch_add returns the count before the increment, so messages 1, 11, 21 and so on are
      // logged.
      if (g_volume_messages.fetch_add(1) % 10 == 0) {
        QRTCLogf(4, "Tag", "Enter %s Line %d Param1:[%zu] Param2:[%u]", __func__, __LINE__,
                 info->clientVolumeList.size(), static_cast<unsigned>(info->totalVolume));
      }
      // Keyed by user id, so the host gets one entry per user, sorted by id; if a user appears
      // twice, the later volume wins.
      std::map<std::string, QRTCVolumeInfo> volumes;
      for (const auto& v : info->clientVolumeList) {
        if (!v) continue;
        auto user = getUserIdWithClientId(static_cast<int32_t>(v->m_uClientId));
        if (!user || user->empty()) continue;
        volumes[*user] = QRTCVolumeInfo{*user, v->m_sVolume};
      }
      std::vector<QRTCVolumeInfo> list;
      for (auto& [user, v] : volumes) list.push_back(v);
      if (d && d->onUserVoiceVolumeTotalVolume)
        d->onUserVoiceVolumeTotalVolume(list, static_cast<int64_t>(info->totalVolume));
      // The total is passed on as received, not summed from the list, so it does not change when
      // unknown clients are skipped.
      break;
    }
    case QVMOXMessageForcedQuitScreenShare:
      // Sharing is stopped before the host hears of it, and also when there is no delegate.
      engine_->stopScreenShare();
      if (d && d->onForceStopShareScreen) {
        d->onForceStopShareScreen();
        QRTCLogf(3, "Tag", "强制关闭屏幕共享");
      }
      break;
    case QVMOXMessageTransparent: {
      const std::string* text = std::get_if<std::string>(&content);
      if (text != nullptr) handleReportList(*text);
      break;
    }
    default:
      break;
  }
}

// Handles each element of the list on its own: one that is malformed or of an unknown type is
// skipped and the rest still count.
void QRTC_QVRTC_Impl::handleReportList(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  bool parsed = false;
  try {
    parsed =
        reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isArray();
  } catch (const Json::Exception&) {
    parsed = false;  // nesting beyond the reader's limit: refused like any other bad list
  }
  if (!parsed) {
    // Not the list of objects the session client sends: nothing to act on.
    QRTCLogf(3, "Tag", "断线重连上报信息 ignored:%s", text.c_str());
    return;
  }
  auto d = delegate();
  for (const auto& element : root) {
    if (!element.isObject()) continue;
    // On a const value a missing key gives a null value instead of being inserted, and null fails
    // the integer test, so an element without a type is skipped.
    const Json::Value& type = element["type"];
    if (!type.isInt64()) continue;
    const Json::Value& payload = element["payload"];
    if (type.asLargestInt() == 1) {
      // A fresh event is put in place before reportReconnectSTS is called. The payload is not
      // checked here and may be null.
      QRTCLogManager::sharedInstance().setReconnectSTSEventStatistic(
          std::make_shared<QRTCEventStatistic>(std::string("reconnect_sts")));
      QRTCLogManager::reportReconnectSTS(payload);
    } else if (type.asLargestInt() == 2 && payload.isObject()) {
      const Json::Value& client = payload["clientId"];
      const Json::Value& mode = payload["streamMode"];
      // Only a streamMode of 0 is passed on to the host.
      if (!client.isInt64() || !mode.isInt64() || mode.asLargestInt() != 0) continue;
      const int64_t id = client.asLargestInt();
      std::optional<std::string> user;
      // The range is checked before narrowing, since 4294967297 would otherwise become 1 and name
      // another user. An id out of range leaves the user empty.
      if (id >= INT32_MIN && id <= INT32_MAX)
        user = getUserIdWithClientId(static_cast<int32_t>(id));
      // Called even when no user was found; the host then gets an empty optional.
      if (d && d->remoteUserRejoinRoom) d->remoteUserRejoinRoom(user);
    }
  }
  QRTCLogf(3, "Tag", "断线重连上报信息:%s", text.c_str());
}

void QRTC_QVRTC_Impl::moxClientDidDisplayWidth(QVConferenceClient*, int32_t width, int32_t height,
                                               int32_t client) {
  // Client 0 is treated as the screen share stream. There is no return here, so a user listed
  // under id 0 would get the second callback too.
  if (client == 0) {
    auto d = delegate();
    if (d && d->onFirstScreenShareStreamHeight) d->onFirstScreenShareStreamHeight(width, height);
  }
  auto user = getUserIdWithClientId(client);
  if (!user || user->empty()) return;
  QRTCLogf(4, "Tag", "{\"uid\":\"%s\",\"size\":\"{%d, %d}\",\"elapsed\":0}", user->c_str(), width,
           height);
  deliver(&QRTCDelegate::onFirstRemoteVideoFrameWidthHeight, *user, width, height);
}

void QRTC_QVRTC_Impl::moxClientDidReceivedCustomMsg(
    QVConferenceClient*, std::shared_ptr<const QVRTCParticipantCustomMsg> msg) {
  if (!msg) return;
  auto user = getUserIdWithClientId(static_cast<int32_t>(msg->m_uClientId));
  if (!user || user->empty()) return;
  // A message without data still reaches the host, with an empty vector.
  const std::vector<uint8_t> data = msg->data.value_or(std::vector<uint8_t>());
  QRTCLogf(4, "Tag", "{\"uid\":\"%s\",\"msg size\":%zu}", user->c_str(), data.size());
  deliver(&QRTCDelegate::onUserCustomMsgMsg, *user, data);
}

void QRTC_QVRTC_Impl::moxClientDidDisplayOfClient(QVConferenceClient*, int32_t client,
                                                  int64_t length) {
  auto user = getUserIdWithClientId(client);
  if (!user || user->empty()) return;
  deliver(&QRTCDelegate::onDisplayDataLength, *user, length);
}

void QRTC_QVRTC_Impl::onLocalAudioStats(std::shared_ptr<const QVRTCLocalStatistics> s) {
  if (!s) return;
  // Clamped before the cast, because -1 would otherwise turn into 18446744073709551615 and swamp
  // the accumulated total.
  mainStatistic_->accuAudioByte(static_cast<uint64_t>(std::max(0, s->audioSentBitrate)));
  QRTCLogManager::onLocalAudioStats(*s);
}

void QRTC_QVRTC_Impl::onLocalVideoStats(std::shared_ptr<const QVRTCLocalStatistics> s,
                                        int32_t width, int32_t height) {
  if (!s) return;
  // Clamped at zero for the same reason as the audio figure.
  mainStatistic_->accuVideoByte(static_cast<uint64_t>(std::max(0, s->videoSentBitrate)));
  QRTCLogManager::onLocalVideoStats(*s, width, height);
}

// Unlike the local figures, remote audio does not go into mainStatistic_.
void QRTC_QVRTC_Impl::onRemoteAudioStats(std::shared_ptr<const QVRTCRemoteStatistics> s) {
  if (s) QRTCLogManager::onRemoteAudioStats(*s);
}

void QRTC_QVRTC_Impl::onRemoteVideoStats(std::shared_ptr<const QVRTCRemoteStatistics> s,
                                         int32_t width, int32_t height) {
  if (!s) return;
  // tick() reads and clears this flag, and when it was set adds remote video time without a size.
  // Several reports between two ticks therefore lead to a single such call.
  isVideoResigtered_ = true;
  mainStatistic_->accuRemoteVideoTime(width, height);
  QRTCLogManager::onRemoteVideoStats(*s, width, height);
}
