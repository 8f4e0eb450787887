// The player of one remote client: plays the client's stream through one
// port of the player API, reports its picture size and every shown picture
// through two callbacks, and on request records the same stream to MP4
// through the conversion API. The owner (the talk bridge) starts it with the
// client's 40-byte stream header, feeds it every media buffer, and deletes it
// right after stop().
#ifndef QV_SDK_BRIDGE_QV_TALK_PLAYER_H_
#define QV_SDK_BRIDGE_QV_TALK_PLAYER_H_

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

struct DISPLAY_INFO_;

namespace qv_talk {

// Bridge log lines (at most 1023 characters) go to this sink when one is set.
using LogSink = void (*)(const char* line, void* user);
void SetBridgeLogSink(LogSink sink, void* user);

class Player {
 public:
  struct tagQVPlayerViewRect {
    float left, top, right, bottom;
  };
  using MsgCallback = int (*)(int eventType, int code, void* data, int length, long long user,
                              int clientId);
  using DisplayCallback = int (*)(int clientId, unsigned dataLength, long long user);
  using PcmCallback = int (*)(char* data, int length);

  // Message code of a new picture size; its data are {width, height}.
  static constexpr int kPictureSizeCode = 1003;
  static constexpr int kErrorOffset = 60000;
  static constexpr int kRegions = 4;

  Player();
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  int start(const uint8_t* header, unsigned length);
  void inputData(const uint8_t* data, unsigned length);
  void stop();

  int setDisplay(void* view);
  int setDisplayEx(void* view, int region);
  void* getDisplay();
  void refreshWindow();
  int playSound();
  int stopSound();
  void setMute(bool mute) { mute_ = mute; }
  bool isMute() const { return mute_; }
  int setScaleType(int type);
  int setRotation(int degrees);
  int setDisplayRegion(int left, int top, int right, int bottom, int region);
  int zoomMove(int region, float dx, float dy, int viewWidth, int viewHeight);
  int zoomScale(int region, float scale, float x, float y, int viewWidth, int viewHeight);
  float getLastScale(int region);
  int screenshot(int quality, uint8_t* buf, unsigned size, unsigned* outLen);
  int getPictureSize(int* w, int* h);
  int getDecodeEngine();
  void skipErrorData(int flag);
  bool startRecording(const std::string& mp4Path);
  bool stopRecording();
  bool isVideoRecording() const { return recording_; }

  void setClientId(int id) { client_id_ = id; }
  void setMsgCallback(MsgCallback cb, long long user);
  void setDisplayCallback(DisplayCallback cb, long long user);
  void setPCMCallback(PcmCallback cb) { pcm_cb_ = cb; }
  void setDebugWrite(bool on) { debug_write_ = on; }
  int port() const { return port_; }
  // The subscribed stream type (-1 none yet) and the stamp of the latest
  // subscription, both kept for the talk bridge.
  int streamType() const { return stream_type_; }
  void setStreamType(int type) { stream_type_ = type; }
  int64_t stamp() const { return stamp_; }
  void setStamp(int64_t stamp) { stamp_ = stamp; }
  // The zoom rectangle of a region (picture pixels).
  tagQVPlayerViewRect zoomRect(int region) const;

  static void setHardDecode(bool on);

 private:
  int openPlayer(const uint8_t* header, unsigned length);
  int getErrorCodeOffset();
  void adjustRotation();
  void resetScaleInfo(bool apply);
  void judgeRect(tagQVPlayerViewRect* rect) const;
  void resetRects();
  bool isPlaying();
  int setRegionRect(int region, const tagQVPlayerViewRect& rect);
  void* regionTarget(int region);
  bool startConvertToMp4(const std::string& path);
  void freeConverter();
  static void sDisplayCBFun(::DISPLAY_INFO_* info);
  void onPicture(int width, int height, int length);

  bool debug_write_ = false;
  int stream_type_ = -1;
  int64_t stamp_ = 0;
  int port_ = -1;
  std::mutex view_lock_;
  void* main_view_ = nullptr;
  void* views_[kRegions] = {};
  std::recursive_mutex player_lock_;
  // What the display thread reads and writes: the picture size, the zoom
  // rectangles, the playing flag and the two callbacks. Taken after the
  // player lock, never before it.
  mutable std::mutex picture_lock_;
  int width_ = 0, height_ = 0;
  MsgCallback msg_cb_ = nullptr;
  long long msg_user_ = 0;
  DisplayCallback display_cb_ = nullptr;
  long long display_user_ = 0;
  PcmCallback pcm_cb_ = nullptr;
  bool recording_ = false;
  bool playing_ = false;
  std::vector<uint8_t> header_;
  void* converter_ = nullptr;
  int rotation_ = 0;
  tagQVPlayerViewRect rects_[kRegions] = {};
  float last_scale_[kRegions] = {1.0f, 1.0f, 1.0f, 1.0f};
  int client_id_ = -1;
  bool mute_ = false;
  int scale_type_ = 1;
};

}  // namespace qv_talk

#endif  // QV_SDK_BRIDGE_QV_TALK_PLAYER_H_
