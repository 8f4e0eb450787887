// The transport's input: byte 0 picks the data type (every type, and values
// outside them), the rest is the buffer. It goes through qvrtc_input_data to
// one channel of each kind, wired as in a call (source to send, receive to
// play), and to an id nobody holds; the loop then works it all off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libqvrtc/src/qvrtc_thread.h"
#include "qvrtc.h"
#include "qvutils/callback.h"

namespace {

int sink(QvDataType type, const char* data, int length, void* user) {
  (void)type;
  (void)data;
  (void)user;
  return length;
}

void discard(const char* line) { (void)line; }

struct Channels {
  Channels() {
    qvrtc_set_log_callback1(0, &discard);
    source = qvrtc_create_source_channel();
    send = qvrtc_create_send_channel(&sink, nullptr);
    recv = qvrtc_create_recv_channel(&sink, nullptr);
    play = qvrtc_create_play_channel(&sink, nullptr);
    relay = qvrtc_create_send_channel(&sink, nullptr);
    qvrtc_attach(source, send);
    qvrtc_attach(recv, play);
    qvrtc_attach(recv, relay);
  }
  int source, send, recv, play, relay;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Channels channels;
  if (size < 1) return 0;
  // -2 to 12: the eleven types and two values on either side.
  const int type = static_cast<int>(data[0] % 15) - 2;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const int length = static_cast<int>(size - 1);
  const bool known = type >= 0 && type <= 10;
  const bool rtp = type == QV_DATA_VIDEO_RTP || type == QV_DATA_VIDEO_RTX ||
                   type == QV_DATA_AUDIO_RTP || type == QV_DATA_VIDEO_FLEXFEC ||
                   type == QV_DATA_AUDIO_FLEXFEC;
  for (int id : {channels.source, channels.send, channels.recv, channels.play, 0x7fffffff}) {
    const int result = qvrtc_input_data(id, static_cast<QvDataType>(type), bytes, length);
    // Unknown types are refused, RTCP and side data always taken, RTP taken
    // when it parses.
    if (!known && result != -2) abort();
    if (known && !rtp && result != 0) abort();
    if (rtp && result != 0 && result != -2) abort();
  }
  qvrtc::main_loop()->wait(qvutils::Function([] {}));
  return 0;
}
