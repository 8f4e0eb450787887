// Datagrams from the stream server into a media stream's receive path: the
// first byte picks SRTP on or off (bit 0) and the stream (bits 1-2: send,
// conference receive, probe receive, probe send); then each datagram is a
// 2-byte length and its bytes. Commands
// 0 to 7, probes, SRTP and the routing to recording bindings all run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_streams.h"
#include "libmox/tests/mox_stream_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  if (size < 1) return 0;
  static mox_test::ServerSocket server;
  mox_test::TestClock clock;
  mox_test::FakeStreamManager manager;
  mox_test::QosLog qos;
  std::string secret = "WbTBosdVUZqEb6Htqhn+m3z7wUh4RJVR8nE15GbN";
  manager.srtp.Init(secret);
  CMoxGoldInfo::Instance().m_szSrtp = data[0] & 1;
  std::unique_ptr<CMoxStreamBase> stream;
  const SMoxUdpInfo info = manager.Info(server.port());
  switch ((data[0] >> 1) & 3) {
    case 0:
      stream = std::make_unique<CMoxSdStream>(info, nullptr);
      break;
    case 1: {
      auto s = std::make_unique<CMoxCfeRvStream>(info, nullptr);
      s->SetQosFactory(qos.Factory());
      s->ReSetQos(MOX_QOS_TYPE_QVRTC);
      s->AddRecvQos(9, MOX_SUB_STREAM_MAIN_VIDEO);
      s->AddRecvQos(9, MOX_SUB_STREAM_AUDIO);
      s->AddRecvQos(0, MOX_SUB_STREAM_SCREEN_SHARE);
      stream = std::move(s);
      break;
    }
    case 2: {
      auto s = std::make_unique<CMoxDetectRvStream>(info, nullptr);
      s->ReSetQos(MOX_QOS_TYPE_QVRTC);
      stream = std::move(s);
      break;
    }
    default:
      stream = std::make_unique<CMoxDetectSdStream>(info, nullptr);
      break;
  }
  stream->SetClock(clock.Us());
  stream->SetQosFactory(qos.Factory());
  stream->Init();
  size_t i = 1;
  while (i + 2 <= size) {
    const size_t length = std::min<size_t>((data[i] << 8) | data[i + 1], size - i - 2);
    i += 2;
    std::string datagram(reinterpret_cast<const char*>(data + i), length);
    CMoxStreamBase::MsgHandle(datagram.data(), static_cast<int32_t>(datagram.size()), stream.get());
    i += length;
    clock.AdvanceMs(3);
    stream->EventNotify(kNotifyTimedWork, 0);
  }
  server.Drain();
  CMoxGoldInfo::Instance().m_szSrtp = 1;
  return 0;
}
