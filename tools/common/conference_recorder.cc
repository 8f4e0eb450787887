#include "tools/common/conference_recorder.h"

#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

namespace qv::tools {

namespace {
constexpr uint32_t kHeaderSize = 40;
}  // namespace

ConferenceRecorder::ConferenceRecorder(const std::string& path, const uint8_t* header,
                                       uint32_t mix_rate)
    : path_(path), mix_rate_(mix_rate) {
  if (header == nullptr || mix_rate == 0) {
    error_ = FC_E_PARAMETER;
    return;
  }
  void* h = FC_CreateHandle();
  if (h == nullptr) {
    error_ = FC_E_RESOURCE;
    return;
  }
  // The room delivers its audio mixed: the header's audio becomes mono
  // 16-bit PCM at the mix rate (bytes 12-23 of the header).
  std::vector<uint8_t> own(header, header + kHeaderSize);
  own[12] = 0x01;
  own[13] = 0x70;
  own[14] = 1;
  own[15] = 16;
  for (int i = 0; i < 4; ++i) own[16 + i] = static_cast<uint8_t>(mix_rate >> (8 * i));
  for (int i = 0; i < 4; ++i) own[20 + i] = 0;
  FC_SESSION_INFO_STRU session{FC_SESSION_MEDIAHDR, kHeaderSize, own.data()};
  uint32_t r = FC_SetSourceSessionInfo(h, FC_PROTOCOL_MEDIAHDR, &session);
  FC_MEDIA_INFO_STRU target{};
  target.enSysFormat = 5;
  target.nVideoNum = 1;
  target.nAudioNum = 1;
  target.stVideoInfo[0].enCodec = 0x100;
  target.stAudioInfo[0].enCodec = 0x2001;
  if (r == FC_OK) r = FC_SetTargetMediaInfo(h, &target);
  FC_EXTEND_INFO_STRU extend{};
  extend.nWord[8] = 1;  // the caller's PCM instead of the stream's audio
  if (r == FC_OK) r = FC_SetExtendInfo(h, &extend);
  if (r == FC_OK) r = FC_RegisterMsgCallBack(h, FC_MSG_DEMUX, &OnMessage, this);
  if (r == FC_OK) r = FC_Start(h, nullptr, path.c_str());
  if (r != FC_OK) {
    FC_DestroyHandle(h);
    error_ = r;
    return;
  }
  handle_ = h;
}

ConferenceRecorder::~ConferenceRecorder() {
  Stop();
  if (handle_ != nullptr) FC_DestroyHandle(handle_);
}

void ConferenceRecorder::OnMessage(FC_MSGCB_INFO_STRU* info, void* user) {
  auto* self = static_cast<ConferenceRecorder*>(user);
  if (info->nWord[1] == FC_MSG_DEMUX && info->nWord[5] == 1) self->frames_++;
}

uint32_t ConferenceRecorder::InputVideoRtp(const uint8_t* rtp, uint32_t length) {
  if (rtp == nullptr || length < 12) return FC_E_PARAMETER;
  // A full input buffer is the push thread still working: wait a little, with
  // the recorder free for the PCM in the meantime.
  uint32_t r = FC_E_OVERFLOW;
  for (int tries = 0; tries < 1000; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> g(mutex_);
    if (handle_ == nullptr || stopped_) return FC_E_CALLORDER;
    if (!video_seen_) {
      const uint32_t ts =
          uint32_t{rtp[4]} << 24 | uint32_t{rtp[5]} << 16 | uint32_t{rtp[6]} << 8 | rtp[7];
      video_origin_ms_ = ts / 90;
      video_seen_ = true;
    }
    r = FC_InputSourceData(handle_, 0, rtp, length);
    if (r != FC_E_OVERFLOW) break;
  }
  if (r != FC_OK) refused_++;
  return r;
}

uint32_t ConferenceRecorder::InputPcm(const int16_t* samples, uint32_t count) {
  return InputPcm(reinterpret_cast<const uint8_t*>(samples), count);
}

uint32_t ConferenceRecorder::InputPcm(const uint8_t* samples, uint32_t count) {
  std::lock_guard<std::mutex> g(mutex_);
  if (handle_ == nullptr || stopped_) return FC_E_CALLORDER;
  if (samples == nullptr || count == 0) return FC_E_PARAMETER;
  if (!video_seen_) return FC_E_NEEDMORE;
  FC_DECODED_DATA block{};
  block.pData = const_cast<uint8_t*>(samples);
  block.nDataLen = count * 2;
  block.nFrameNum = blocks_;
  block.nTimeStamp = video_origin_ms_ + static_cast<uint32_t>(samples_ * 1000 / mix_rate_);
  const uint32_t r =
      FC_InputSourceData(handle_, 10, reinterpret_cast<unsigned char*>(&block), sizeof block);
  // Blocks ahead of the first key frame have no place yet; they are not
  // counted, so that the audio starts with the pictures.
  if (r == FC_OK) {
    samples_ += count;
    blocks_++;
  } else if (r != FC_E_NEEDMORE) {
    refused_++;
  }
  return r;
}

uint32_t ConferenceRecorder::Stop() {
  std::lock_guard<std::mutex> g(mutex_);
  if (handle_ == nullptr || stopped_) return FC_OK;
  stopped_ = true;
  return FC_Stop(handle_);
}

}  // namespace qv::tools
