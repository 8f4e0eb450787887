#include "fc_push_thread.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "fc_adts.h"
#include "fc_ffproc.h"
#include "vudevu_aencode.h"
#include "vudevu_log.h"
#include "vudevu_media_extractor.h"
#include "vudevu_postproc.h"
#include "vudevu_result.h"

using VudevU::_PACKET_INFO_;

namespace {

constexpr uint32_t kEndLength = 0xFFFFFFFFu;

using fc::IsAudioCodec;
using fc::IsVideoCodec;
uint32_t VudevuCodec(uint32_t c) { return IsVideoCodec(c) || IsAudioCodec(c) ? c : 0; }

// Whether the own audio encoder the pull side makes for this target takes
// it (AAC, for one, has at most two channels); FFmpeg's encoders say so
// themselves when they are opened.
bool OwnEncoderTakes(const FC_AUDIO_INFO_STRU& t) {
  if (!IsAudioCodec(t.enCodec)) return true;
  VudevU::_AENCODE_INITPARAM_ init{t.enCodec, t.nChannels, t.nSampleRate, t.nBitRate};
  void* encoder = MediaAEncode_New(&init);
  if (encoder == nullptr) return false;
  MediaAEncode_Delete(encoder);
  return true;
}
uint32_t RoundUp16(uint32_t v) { return (v + 15) & ~15u; }

uint32_t FrameTypeCode(uint32_t t) {
  switch (t) {
    case 0x1001:
      return 1;
    case 0x1003:
      return 2;
    case 0x1004:
      return 4;
    case 0x1005:
      return 5;
    case 0x1008:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

namespace fc::push_test {
std::atomic<void (*)(void*)> idle_hook{nullptr};
std::atomic<void*> idle_user{nullptr};
std::atomic<int> idle_wait_ms{0};
}  // namespace fc::push_test

CFCPushThread::~CFCPushThread() { Stop(); }

// Every FC_* call on a handle holds its slot, so the ring set by Start is
// seen here.
void CFCPushThread::Wake() {
  if (p_.ring != nullptr) p_.ring->Ring();
}

void CFCPushThread::WaitInput(uint64_t seen, int ms) {
  if (auto hook = fc::push_test::idle_hook.load()) hook(fc::push_test::idle_user.load());
  const int test_ms = fc::push_test::idle_wait_ms.load();
  p_.ring->WaitTick(seen, test_ms != 0 ? test_ms : ms);
}

uint32_t CFCPushThread::SetExtendInfo(const FC_EXTEND_INFO_STRU* info) {
  if (info == nullptr || running_.load()) return FC_E_PARAMETER;
  const uint32_t* w = info->nWord;
  if (w[2] > 2 || w[9] > 8) return FC_E_PARAMETER;
  if (w[10] >= 2) {
    VU_LOG(5, "Demux Mode Only Support 0 or 1!\n");
    return FC_E_PARAMETER;
  }
  if (w[0] != 0) key_interval_ = w[0];
  if (w[8] == 1) drop_audio_ = 1;
  demux_mode_ = w[10] == 1 ? 5 : 4;
  never_transcode_ = w[2] == 1;
  force_transcode_ = w[2] == 2;
  keep_private_ = w[13] & 1;
  return FC_OK;
}

uint32_t CFCPushThread::SetCoverRegion(uint32_t columns, uint32_t rows, const uint32_t* cells) {
  constexpr uint32_t kColumns = 40, kRows = 30;
  if (columns != kColumns || rows != kRows || cells == nullptr) return FC_E_PARAMETER;
  for (uint32_t i = 0; i < kColumns * kRows; ++i) {
    if (cells[i] > 1) return FC_E_PARAMETER;
  }
  std::lock_guard<std::mutex> g(write_mutex_);
  cover_.assign(cells, cells + kColumns * kRows);
  cover_on_ = true;
  return FC_OK;
}

uint32_t CFCPushThread::SetDecodeERC(uint32_t level) {
  erc_level_ = level;  // the manager checked its range
  return FC_OK;
}

uint32_t CFCPushThread::RegisterHWImpCallBack(FC_HWInitCallBack init, FC_HWFeedCallBack feed,
                                              FC_HWDestroyCallBack destroy, void* user) {
  if (init == nullptr || feed == nullptr || destroy == nullptr) return FC_E_PARAMETER;
  hw_init_ = init;
  hw_feed_ = feed;
  hw_destroy_ = destroy;
  hw_user_ = user;
  return FC_OK;
}

// Post-processing of any kind needs the decoded pictures.
void CFCPushThread::SetForceTransCode() {
  VU_LOG(2, "Set Force TransCode!");
  force_transcode_ = 1;
}

uint32_t CFCPushThread::InitDemux() {
  const FC_MEDIA_INFO_STRU& s = *p_.source;
  uint8_t header[40];
  fc::WriteMediaHeader(s, header);
  VudevU::_HEAD_INFO_ head{VudevU::ME_HEAD_MEDIAHDR, header, 40, 0};
  extractor_ = MediaExtractor_New(&head);
  if (extractor_ == nullptr) return FC_E_SUPPORT;
  int r;
  if (!stream_) {
    r = MediaExtractor_SetFileSource(extractor_, path_.c_str(), run_demux_mode_);
  } else {
    const uint32_t f = s.enSysFormat;
    p_.input->SetFormatType((f >= 1 && f <= 7) || f == 0x104 ? f : f == 10 ? 8 : 0);
    if (f == 1 || f == 4 || f == 0x104) {
      p_.input->ClearBuf();
      p_.input->InputData(header, 40);
    }
    r = MediaExtractor_SetDataSource(extractor_, p_.input, run_demux_mode_);
  }
  if (r == 0 && p_.key != nullptr) r = MediaExtractor_SetDecryptKey(extractor_, p_.key);
  if (r != 0) {
    MediaExtractor_Delete(extractor_);
    extractor_ = nullptr;
  }
  return fc::MediaError(r);
}

uint32_t CFCPushThread::Begin(const _FC_PUSH_PARAM_* param) {
  if (param == nullptr || param->source == nullptr || param->target == nullptr ||
      param->ring == nullptr) {
    return FC_E_PARAMETER;
  }
  if (running_.load()) return FC_E_CALLORDER;
  p_ = *param;
  stream_ = p_.source_path == nullptr;
  if (stream_ && p_.input == nullptr) return FC_E_CALLORDER;
  path_ = stream_ ? "" : p_.source_path;
  p_.source_path = nullptr;
  if (p_.input_ended != nullptr) p_.input_ended->store(0);
  adapted_ = rate_raised_ = false;
  last_width_ = last_height_ = 0;
  draining_ = drain_done_ = false;
  file_ended_ = false;
  finished_ = true;
  position_ = 0;
  // A PS stream without a stream map (as other muxers write it) spreads a
  // picture over packets that the probing mode hands out one by one as
  // frames: its mode is settled from its first bytes, before any is read.
  run_demux_mode_ = demux_mode_;
  untranscoded_ = 0;
  engine_ = p_.decode_cap == 2 ? 2 : p_.decode_cap == 4 && hw_init_ != nullptr ? 4 : 1;
  host_reserved_ = 0;
  hw_outputs_ = 0;
  map_pending_ = stream_ && p_.source->enSysFormat == 2 && run_demux_mode_ == 4;
  map_scanned_ = 0;
  ff_mode_ = !stream_ && !sink_ && fc::FfmpegAvailable() && fc::FfmpegInput(*p_.source);
  ff_percent_ = 0;
  audio_lost_ = false;
  // Made here, before any input can reach the buffer that a stream's
  // extractor resets. A raw source of the synchronous run may come only as
  // single frames: without an extractor, its stream bytes are refused.
  const uint32_t r = ff_mode_ ? FC_OK : InitDemux();
  if (r != FC_OK && !(sink_ && p_.source->enSysFormat == 0)) return r;
  running_ = true;
  paused_ = false;
  return FC_OK;
}

uint32_t CFCPushThread::Start(const _FC_PUSH_PARAM_* param) {
  sink_ = nullptr;
  const uint32_t r = Begin(param);
  if (r != FC_OK) return r;
  worker_ = std::thread([this] { Loop(); });
  return FC_OK;
}

uint32_t CFCPushThread::StartSync(const _FC_PUSH_PARAM_* param, FrameSink sink) {
  if (!sink || param == nullptr || param->source_path != nullptr) return FC_E_PARAMETER;
  if (running_.load()) return FC_E_CALLORDER;
  sink_ = std::move(sink);
  const uint32_t r = Begin(param);
  if (r != FC_OK) sink_ = nullptr;
  return r;
}

// Until the buffer holds no further complete packet. An extractor that keeps
// failing otherwise would keep the caller here: 50 failures in a row end the
// call.
uint32_t CFCPushThread::DemuxAvailable(bool at_end) {
  if (!sink_ || !running_.load()) return FC_E_CALLORDER;
  if (extractor_ == nullptr) return FC_E_SUPPORT;
  if (!SettleDemuxMode(at_end)) return FC_OK;
  if (extractor_ == nullptr) return FC_E_SUPPORT;
  int failures = 0;
  while (failures < 50) {
    _PACKET_INFO_ packet{};
    const int r = MediaExtractor_GetOnePacket(extractor_, &packet);
    if (r == 0 && packet.pData != nullptr && packet.nDataLen != 0) {
      finished_ = false;
      DemuxMessage(packet);
      DecodeOnePacket(&packet);
      failures = 0;
      continue;
    }
    if (r == VudevU::MX_E_NEEDMORE) return FC_OK;
    ++failures;
  }
  VU_LOG(5, "OnePacketProc failed %d times in a row", failures);
  return FC_OK;
}

uint32_t CFCPushThread::InputRawFrame(uint32_t type, const unsigned char* record, uint32_t length) {
  if (record == nullptr || FC_CheckRawFrameLength(length) != FC_OK) return FC_E_PARAMETER;
  if (type != 7 && type != 8) return FC_E_SUPPORT;
  if (!running_.load(std::memory_order_acquire)) return FC_E_CALLORDER;
  FC_RAWFRAME_DATA in;
  memcpy(&in, record, sizeof in);
  if (in.pData == nullptr || in.nDataLen == 0) return FC_E_PARAMETER;
  const FC_MEDIA_INFO_STRU& s = *p_.source;
  _PACKET_INFO_ packet{};
  packet.pData = in.pData;
  packet.nDataLen = in.nDataLen;
  if (type == 7) {
    const uint32_t codec = s.stVideoInfo[0].enCodec;
    packet.nCodec = VudevuCodec(codec);
    VudevU::_VPACKET_INFO_& v = packet.stVideo;
    // A raw MJPEG frame is a picture of its own.
    v.nFrameType = codec == 4 ? 0x1001 : in.nInfo[2];
    v.nFrameNum = v.nFrameNumExt = in.nFrameNum;
    v.nTimeStamp = in.nTimeStamp;
    v.nWidth = static_cast<uint16_t>(in.nInfo[0] != 0 ? in.nInfo[0] : s.stVideoInfo[0].nWidth);
    v.nHeight = static_cast<uint16_t>(in.nInfo[1] != 0 ? in.nInfo[1] : s.stVideoInfo[0].nHeight);
    // The record carries no rate: the source's, else 25, also for the
    // target that the first key frame completes.
    v.fFrameRate = s.stVideoInfo[0].fFrameRate != 0 ? s.stVideoInfo[0].fFrameRate : 25;
  } else {
    packet.nCodec = VudevuCodec(s.stAudioInfo[0].enCodec);
    VudevU::_APACKET_INFO_& a = packet.stAudio;
    a.nAudioWord0 = in.nFrameNum;
    a.nTimeStamp = in.nTimeStamp;
    a.nChannels = static_cast<uint16_t>(in.nInfo[0]);
    a.nSampleRate = in.nInfo[1];
    a.nBitsPerSample = static_cast<uint16_t>(in.nInfo[2]);
  }
  if (packet.nCodec == 0) return FC_E_SUPPORT;
  return DecodeOnePacket(&packet);
}

uint32_t CFCPushThread::Pause(uint32_t pause) {
  paused_ = pause != 0;
  Wake();
  return FC_OK;
}

uint32_t CFCPushThread::GetProgress(float* percent) {
  if (percent == nullptr) return FC_E_PARAMETER;
  if (stream_) return FC_E_SUPPORT;
  if (ff_mode_) {
    *percent = ff_percent_.load();
    return FC_OK;
  }
  const uint32_t d = p_.duration;
  const uint32_t pos = position_.load();
  float p;
  if (d != 0) {
    p = pos < p_.start_time ? 0 : static_cast<float>(pos - p_.start_time) / d * 100;
    if (p >= 100 || file_ended_.load()) p = finished_.load() ? 100 : 99;
  } else {
    p = file_ended_.load() ? (finished_.load() ? 100 : 99) : 0;
  }
  *percent = p;
  return FC_OK;
}

void CFCPushThread::Loop() {
  int idle = 0;
  CFCBufCtrl* ring = p_.ring;
  while (running_.load(std::memory_order_acquire)) {
    // Taken before anything is looked at: input, a pause's end or a stop
    // that arrives after this moves the tick, so the wait below ends at once.
    const uint64_t seen = ring->Tick();
    if (paused_.load()) {
      ring->WaitTick(seen, 10);
      continue;
    }
    if (ff_mode_) {
      FfmpegRound(seen);
      continue;
    }
    if (!SettleDemuxMode(draining_.load())) {
      WaitInput(seen, 5);
      continue;
    }
    _PACKET_INFO_ packet{};
    const int r = MediaExtractor_GetOnePacket(extractor_, &packet);
    if (r == 0 && packet.pData != nullptr && packet.nDataLen != 0) {
      if (p_.input_ended != nullptr) p_.input_ended->store(0);
      finished_ = false;
      DemuxMessage(packet);
      DecodeOnePacket(&packet);
      idle = 0;
      continue;
    }
    const bool at_end = stream_ ? r == VudevU::MX_E_NEEDMORE : r == VudevU::MX_E_NODATA;
    if (!at_end) {
      WaitInput(seen, 1);
      idle += 1;
      continue;
    }
    if (stream_ && draining_.load() && !drain_done_.load()) {
      // The stop asked for what the extractor and the decoder still hold.
      DrainExtractor();
      FlushDecoder();
      FinishHost();
      finished_ = true;
      drain_done_ = true;
      ring->Ring();  // Stop waits for this
      continue;
    }
    WaitInput(seen, 5);
    if (stream_ && p_.input_ended != nullptr) p_.input_ended->store(1);
    idle += 5;
    if (idle < 50) continue;
    if (!stream_) {
      FlushDecoder();  // the file's last pictures, before its end is told
      FinishHost();
    }
    finished_ = true;
    if (!stream_) {
      EndOfFile();
    } else {
      p_.ring->PostOneSem(1);
    }
  }
}

void CFCPushThread::EndOfFile() {
  finished_ = true;
  file_ended_ = true;
  p_.ring->SetWriteEnd();
  if (p_.input_ended != nullptr) p_.input_ended->store(1);
}

void CFCPushThread::FfmpegRound(uint64_t seen) {
  if (file_ended_.load()) {
    WaitInput(seen, 5);
    return;
  }
  if (!ff_) {
    ff_ = std::make_unique<CFFProc>();
    const _FC_FFDMXDEC_PARAM_ param{path_.c_str(), nullptr};
    const uint32_t r = ff_->SetDmxDecParam(&param);
    if (r != FC_OK) {
      // Nothing of the file can be read: the run ends rather than try again
      // at every round.
      VU_LOG(5, "FFmpeg SetDmxDecParam failed [%x]", r);
      ff_.reset();
      ff_percent_ = 100;
      EndOfFile();
      return;
    }
    ff_packets_ = ff_->CanPassPackets();
    ff_damage_ = 0;
    audio_lost_ = false;
    ff_audio_decoded_ = false;
    // The source's sound cannot be read at all: the recording is made
    // without it, and the caller is told so.
    if (ff_->AudioOutsideTable() && p_.target->nAudioNum != 0) AudioLeftOut();
    own_audio_encoder_ = -1;
    pcm_convert_.Set(0, 0, 0, 0);
  }
  finished_ = false;
  uint32_t r;
  if (ff_packets_) {
    _PACKET_INFO_ packet{};
    r = ff_->DmxProc(&packet);
    if (r == FC_OK) {
      DemuxMessage(packet);
      if (IsAudioCodec(packet.nCodec) && adapted_ && drop_audio_ == 0 &&
          p_.target->nAudioNum != 0 && !TargetTakesAudio(packet)) {
        FfmpegAudioPacket(false);
      } else {
        DecodeOnePacket(&packet);
      }
    }
  } else {
    _FC_FRAME_INFO_ frame{};
    r = ff_->DmxDecProc(&frame);
    if (r == FC_OK) FfmpegDecoded(frame);
  }
  float percent = 0;
  ff_->GetDmxDecPercent(&percent);
  ff_percent_ = percent;
  // Damage is told as the own demultiplexers tell a stream error.
  if (ff_->damage() != ff_damage_) {
    ff_damage_ = ff_->damage();
    if (p_.messages.Wants(FC_MSG_ERROR)) {
      FC_MSGCB_INFO_STRU info{};
      info.nWord[1] = FC_MSG_ERROR;
      info.nWord[13] = 3;
      p_.messages.Send(&info);
    }
  }
  if (r == FC_E_NODATA) {
    if (ff_audio_decoded_) FfmpegAudioPacket(true);
    FlushConvertedPcm();
    FlushDecoder();  // the file's last pictures, before its end is told
    FinishHost();
    EndOfFile();
  }
}

void CFCPushThread::FfmpegAudioPacket(bool end) {
  ff_audio_decoded_ = true;
  const uint32_t r = ff_->SendAudioPacket(end);
  if (r != FC_OK) {
    // A packet the decoder refused is damage (told as such); no decoder at
    // all leaves the sound out.
    if (r != FC_E_SUPPORT) AudioLeftOut();
    return;
  }
  for (int guard = 0; guard < 1024; ++guard) {
    _FC_FRAME_INFO_ frame{};
    if (ff_->ReceiveAudio(&frame) != FC_OK) return;
    FfmpegDecoded(frame);
  }
}

void CFCPushThread::AudioLeftOut() {
  if (!audio_lost_ && p_.messages.Wants(FC_MSG_ERROR)) {
    FC_MSGCB_INFO_STRU info{};
    info.nWord[1] = FC_MSG_ERROR;
    info.nWord[5] = 2;
    info.nWord[13] = 4;  // audio left out, beside the details 1 to 3
    p_.messages.Send(&info);
  }
  audio_lost_ = true;
}

bool CFCPushThread::WriteConvertedPcm(const _FC_FRAME_INFO_& frame, const int16_t* samples,
                                      uint32_t frames, uint32_t channels) {
  const FC_AUDIO_INFO_STRU& ta = p_.target->stAudioInfo[0];
  const uint32_t rate = frame.stDecoded.nHeight;
  if (!pcm_convert_.Matches(rate, channels, ta.nSampleRate, ta.nChannels)) {
    FlushConvertedPcm();
    if (!pcm_convert_.Set(rate, channels, ta.nSampleRate, ta.nChannels)) return false;
    converted_base_ts_ = frame.stDecoded.nTimeStamp;
  }
  converted_frame_ = frame;
  const uint64_t before = pcm_convert_.frames_out();
  converted_.clear();
  if (!pcm_convert_.Convert(samples, frames, &converted_)) return false;
  WriteConverted(before);
  return true;
}

// The last part-block of converted sound, at the end of the input or
// before the source's sound changes.
void CFCPushThread::FlushConvertedPcm() {
  if (!pcm_convert_.ready()) return;
  const uint64_t before = pcm_convert_.frames_out();
  converted_.clear();
  if (pcm_convert_.Flush(&converted_)) WriteConverted(before);
}

void CFCPushThread::WriteConverted(uint64_t before) {
  const FC_AUDIO_INFO_STRU& ta = p_.target->stAudioInfo[0];
  const size_t channels = ta.nChannels;
  // Raising the rate multiplies a frame's size: pieces of at most 2048
  // samples a channel stay within what the encoders take at once.
  constexpr size_t kPiece = 2048;
  const size_t frames = converted_.size() / channels;
  for (size_t at = 0; at < frames; at += kPiece) {
    const size_t n = std::min(kPiece, frames - at);
    // Stamped by the samples given before them: a block is no frame of the
    // source's and has no time of its own.
    const uint32_t ts =
        converted_base_ts_ + static_cast<uint32_t>((before + at) * 1000 / ta.nSampleRate);
    _FC_FRAME_INFO_ pcm = converted_frame_;
    pcm.stPacket.nSysWord2 = 1;  // raw data
    pcm.stPacket.nCodec = 0x7001;
    pcm.stPacket.stAudio.nChannels = static_cast<uint16_t>(ta.nChannels);
    pcm.stPacket.stAudio.nSampleRate = ta.nSampleRate;
    pcm.stPacket.stAudio.nBitsPerSample = 16;
    pcm.stPacket.stAudio.nTimeStamp = ts;
    pcm.stDecoded.nDataType = VudevU::DD_PCM16;
    pcm.stDecoded.pData = reinterpret_cast<uint8_t*>(converted_.data() + at * channels);
    pcm.stDecoded.nDataLen = static_cast<uint32_t>(n * channels * 2);
    pcm.stDecoded.nWidth = ta.nChannels;
    pcm.stDecoded.nHeight = ta.nSampleRate;
    pcm.stDecoded.nTimeStamp = ts;
    WriteFrame(pcm);
  }
}

// Pictures go the way of the own decoder's; PCM (every channel, as 16-bit
// samples) goes to the encoder when the target's rate and channels are the
// source's.
void CFCPushThread::FfmpegDecoded(const _FC_FRAME_INFO_& frame) {
  const VudevU::_DECODEDDATA_INFO_& d = frame.stDecoded;
  if (d.nDataType == VudevU::DD_YV12) {
    const VudevU::_VPACKET_INFO_& v = frame.stPacket.stVideo;
    if (!adapted_ && v.nFrameType == 0x1001) {
      AdaptTarget(v);
      const FC_VIDEO_INFO_STRU& t = p_.target->stVideoInfo[0];
      adapted_ = t.nWidth != 0 && t.nHeight != 0;
    }
    if (!adapted_) return;
    position_ = v.nRelTimeStamp;
    decoding_ = frame.stPacket;
    OnPicture(d);
    return;
  }
  const FC_MEDIA_INFO_STRU& t = *p_.target;
  if (!adapted_ || drop_audio_ != 0 || t.nAudioNum == 0) return;
  const uint8_t* samples = nullptr;
  uint32_t channels = 0;
  const uint32_t length = ff_->InterleavedPcm(&samples, &channels);
  if (length == 0 || channels == 0 || !OwnAudioEncoderTakes(t.stAudioInfo[0])) {
    AudioLeftOut();
    return;
  }
  if (channels != t.stAudioInfo[0].nChannels || d.nHeight != t.stAudioInfo[0].nSampleRate) {
    // Another rate or channel count is converted; what cannot be is left
    // out of the recording, which says so once.
    const auto* pcm16 = reinterpret_cast<const int16_t*>(samples);
    if (!WriteConvertedPcm(frame, pcm16, length / 2 / channels, channels)) AudioLeftOut();
    return;
  }
  _FC_FRAME_INFO_ pcm = frame;
  pcm.stPacket.nSysWord2 = 1;  // raw data
  pcm.stPacket.nCodec = 0x7001;
  pcm.stPacket.stAudio.nChannels = static_cast<uint16_t>(channels);
  pcm.stPacket.stAudio.nBitsPerSample = 16;
  pcm.stDecoded.nDataType = VudevU::DD_PCM16;
  pcm.stDecoded.pData = const_cast<uint8_t*>(samples);
  pcm.stDecoded.nDataLen = length;
  pcm.stDecoded.nWidth = channels;
  WriteFrame(pcm);
}

namespace {

// Whether a PS stream carries a stream map: 1 when one comes before the
// first elementary packet, 0 when a packet comes first, -1 when the bytes
// hold neither yet. Pack and system headers cannot hold a start code.
int PsMapState(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i + 4 <= n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t id = p[i + 3];
    if (id == 0xBC) return 1;
    if (id == 0xBD || (id >= 0xC0 && id <= 0xEF)) return 0;
  }
  return -1;
}

constexpr uint32_t kMapScan = 64 * 1024;

}  // namespace

bool CFCPushThread::SettleDemuxMode(bool at_end) {
  if (!map_pending_) return true;
  // The same bytes give the same answer: look again only when more came.
  const uint32_t unread = p_.input->GetDataLen();
  if (!at_end && unread == map_scanned_) return false;
  map_scanned_ = unread;
  std::vector<uint8_t> head(kMapScan);
  head.resize(p_.input->CopyUnread(head.data(), kMapScan));
  const int state = PsMapState(head.data(), static_cast<uint32_t>(head.size()));
  if (state < 0 && !at_end && head.size() < kMapScan) return false;
  map_pending_ = false;
  if (state != 0) return true;
  // Nothing was read yet: the extractor is made again over the same bytes,
  // cutting pictures out of the elementary streams.
  VU_LOG(3, "PS stream without a stream map: pictures are cut from the elementary streams");
  MediaExtractor_Delete(extractor_);
  extractor_ = nullptr;
  run_demux_mode_ = 5;
  const uint32_t r = InitDemux();
  if (r != FC_OK) VU_LOG(5, "InitDemux for a PS stream without a map failed [%x]", r);
  return true;
}

namespace {

// Each picture cell of a 40 x 30 grid that is 1 takes, pixel by pixel, the
// value of the top-left pixel of its block: blocks of a 160th of the
// target's width or a 120th of its height (8 for an open target), aligned to
// the picture's origin, in both planes.
void CoverCells(const VudevU::_DECODEDDATA_INFO_& picture, const std::vector<uint8_t>& cells,
                uint32_t target_width, uint32_t target_height) {
  constexpr uint32_t kColumns = 40, kRows = 30;
  const uint32_t w = picture.nWidth, h = picture.nHeight;
  if (w < kColumns || h < kRows || cells.size() != kColumns * kRows) return;
  const uint32_t cw = w / kColumns, ch = h / kRows;
  const uint32_t b =
      target_width == 0 || target_height == 0 ? 8 : std::min(target_width / 80, target_height / 60);
  uint8_t* y_plane = picture.pData;
  uint8_t* planes[2] = {y_plane + size_t{w} * h, y_plane + size_t{w} * h * 5 / 4};
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t row = std::min(y / ch, kRows - 1);
    const uint32_t y0 = b == 0 ? 0 : y / b * b;
    for (uint32_t x = 0; x < w; ++x) {
      if (cells[row * kColumns + std::min(x / cw, kColumns - 1)] != 1) continue;
      const uint32_t x0 = b == 0 ? 0 : x - x % b;
      y_plane[size_t{y} * w + x] = y_plane[size_t{y0} * w + x0];
      // Chroma rows are half as many and half as wide: row y / 2, not y * w / 4 (an odd
      // block row would start half a chroma row off).
      const size_t to = size_t{y / 2} * (w / 2) + x / 2;
      const size_t from = size_t{y0 / 2} * (w / 2) + x0 / 2;
      for (uint8_t* c : planes) c[to] = c[from];
    }
  }
}

}  // namespace

class CFCPushThread::PictureListener final : public VudevU::CVDecodeListener {
 public:
  explicit PictureListener(CFCPushThread* owner) : owner_(owner) {}
  void OnDecErrorDetect(int) override {}
  void OnDecEndDetct() override {}
  void OnDecodedDataOutput(VudevU::_VDECODE_OUTPUT_INFO_* output, _PACKET_INFO_*) override {
    const uint32_t n = output->nCount < 3 ? output->nCount : 3;
    for (uint32_t i = 0; i < n; ++i) {
      const VudevU::_DECODEDDATA_INFO_& d = output->stData[i];
      if (d.nDataType == VudevU::DD_YV12 && d.pData != nullptr && d.nDataLen != 0) {
        owner_->OnPicture(d);
      }
    }
  }

 private:
  CFCPushThread* owner_;
};

CFCPushThread::CFCPushThread() = default;

namespace {

// The module's codec numbers: 1 H.264, 2 H.265, 3 MJPEG; 0 none.
uint32_t HwCodec(uint32_t c) { return c == 0x100 ? 1 : c == 5 ? 2 : c == 4 ? 3 : 0; }

}  // namespace

uint32_t CFCPushThread::InitHwTranscode(const _PACKET_INFO_& packet) {
  using CreateFn = int (*)(void**);
  using InitFn = int (*)(void*, uint32_t*);
  if (hw_module_ == nullptr) {
    if (VudevU::ZQ_LoadLibrary(&hw_module_, "HWTranscode.so", "FormatConversion.so") != 1) {
      hw_module_ = nullptr;
      return FC_E_RESOURCE;
    }
  }
  auto create = reinterpret_cast<CreateFn>(dlsym(hw_module_, "HWT_CreateHandle"));
  auto init = reinterpret_cast<InitFn>(dlsym(hw_module_, "HWT_Init"));
  hw_destroy_handle_ = reinterpret_cast<int (*)(void*)>(dlsym(hw_module_, "HWT_DestroyHandle"));
  hw_transcode_ =
      reinterpret_cast<int (*)(void*, uint8_t*)>(dlsym(hw_module_, "HWT_TranscodeOneFrame"));
  if (create == nullptr || init == nullptr || hw_destroy_handle_ == nullptr ||
      hw_transcode_ == nullptr) {
    return FC_E_RESOURCE;
  }
  const FC_VIDEO_INFO_STRU& t = p_.target->stVideoInfo[0];
  const uint32_t rate =
      static_cast<uint32_t>(t.fFrameRate) != 0 ? static_cast<uint32_t>(t.fFrameRate) : 1;
  uint32_t record[18] = {HwCodec(packet.nCodec),
                         HwCodec(t.enCodec),
                         packet.stVideo.nWidth,
                         packet.stVideo.nHeight,
                         t.nWidth,
                         t.nHeight,
                         rate,
                         t.nBitRate,
                         key_interval_ != 0 ? key_interval_ : rate,
                         0,
                         80};
  hw_interval_ = record[8];
  void* handle = nullptr;
  if (create(&handle) != 0 || handle == nullptr) return FC_E_RESOURCE;
  if (init(handle, record) != 0) {
    hw_destroy_handle_(handle);
    return FC_E_RESOURCE;
  }
  hw_handle_ = handle;
  if (hw_output_.empty()) {
    const uint64_t n = uint64_t{t.nWidth} * t.nHeight, r = t.nBitRate;
    uint64_t size = r * 128;
    if (t.enCodec == 4) {
      size = n * 3 / 2;
    } else if (n < 4000000 && r <= 4096) {
      size = 512 * 1024;
    } else if (n >= 4000000 && n < 8000000 && r <= 8192) {
      size = 1024 * 1024;
    } else if (n >= 8000000 && r <= 16384) {
      size = 2048 * 1024;
    }
    hw_output_.assign(size, 0);
  }
  hw_width_ = packet.stVideo.nWidth;
  hw_height_ = packet.stVideo.nHeight;
  VU_LOG(3, "Init GPU Decode Success! Using GPU Decode!");
  return FC_OK;
}

uint32_t CFCPushThread::HwTranscode(_PACKET_INFO_* packet) {
  const VudevU::_VPACKET_INFO_& v = packet->stVideo;
  if (hw_handle_ != nullptr && v.nFrameType == 0x1001 &&
      (v.nWidth != hw_width_ || v.nHeight != hw_height_)) {
    hw_destroy_handle_(hw_handle_);
    hw_handle_ = nullptr;
  }
  if (hw_handle_ == nullptr) {
    const uint32_t r = InitHwTranscode(*packet);
    if (r != FC_OK) {
      VU_LOG(5, "Init GPU Decode Failed! nRet is %x", r);
      return r;
    }
  }
  // The frame record: input length and pointer, output length (the
  // module's), capacity and pointer.
  uint8_t frame_record[96] = {};
  const uint32_t capacity = static_cast<uint32_t>(hw_output_.size());
  const unsigned char* in = packet->pData;
  uint8_t* out = hw_output_.data();
  memcpy(frame_record, &packet->nDataLen, 4);
  memcpy(frame_record + 8, &in, 8);
  memcpy(frame_record + 20, &capacity, 4);
  memcpy(frame_record + 24, &out, 8);
  if (hw_transcode_(hw_handle_, frame_record) != 0) {
    if (packet->nCodec == 4) ReleaseHwTranscode();
    VU_LOG(5, "HW Transcode One Video Frame Failed");
    return FC_E_PARAMETER;
  }
  uint32_t length;
  memcpy(&length, frame_record + 16, 4);
  if (length == 0 || length > capacity) return FC_E_PARAMETER;
  const FC_VIDEO_INFO_STRU& t = p_.target->stVideoInfo[0];
  _FC_FRAME_INFO_ frame{};
  frame.stPacket = *packet;
  _PACKET_INFO_& p = frame.stPacket;
  p.pData = out;
  p.nDataLen = length;
  p.nCodec = VudevuCodec(t.enCodec);
  VudevU::_VPACKET_INFO_& fv = p.stVideo;
  fv.nFrameType = hw_outputs_ % (hw_interval_ != 0 ? hw_interval_ : 1) == 0 ? 0x1001 : 0x1003;
  if (rate_raised_) fv.nRelTimeStamp = 0;
  fv.nWidth = t.nWidth;
  fv.nHeight = t.nHeight;
  fv.fFrameRate = t.fFrameRate;
  fv.nVideoFlags = 0;
  fv.nVideoMark = 0;
  ++hw_outputs_;
  return WriteFrame(frame);
}

void CFCPushThread::ReleaseHwTranscode() {
  if (hw_handle_ != nullptr && hw_destroy_handle_ != nullptr) hw_destroy_handle_(hw_handle_);
  hw_handle_ = nullptr;
}

namespace {

// The host's frame-type codes: those of the messages, else 0xFFFFFFFF.
uint32_t HostFrameType(uint32_t t) {
  const uint32_t code = FrameTypeCode(t);
  return code != 0 ? code : 0xFFFFFFFFu;
}

}  // namespace

uint32_t CFCPushThread::HostTranscode(_PACKET_INFO_* packet) {
  const VudevU::_VPACKET_INFO_& v = packet->stVideo;
  void* old_handle = nullptr;
  // A new size or codec at a key frame: a new transcoder (the old one is
  // destroyed without the lock its thread may wait for).
  {
    std::lock_guard<std::mutex> g(host_mutex_);
    if (host_handle_ != nullptr && v.nFrameType == 0x1001 &&
        (v.nWidth != host_width_ || v.nHeight != host_height_ || packet->nCodec != host_codec_)) {
      VU_LOG(3, "Codec Change Reset ExternHWTranscode!");
      old_handle = host_handle_;
      host_handle_ = nullptr;
    }
  }
  if (old_handle != nullptr) hw_destroy_(old_handle);
  void* handle;
  {
    std::lock_guard<std::mutex> g(host_mutex_);
    if (host_handle_ == nullptr) {
      const FC_VIDEO_INFO_STRU& t = p_.target->stVideoInfo[0];
      FC_MOBILE_TRANS_PARAM_INIT_STRU init{};
      init.nSrcCodec = packet->nCodec;
      init.nSrcWidth = v.nWidth;
      init.nSrcHeight = v.nHeight;
      init.nTgtCodec = t.enCodec;
      init.nTgtWidth = t.nWidth;
      init.nTgtHeight = t.nHeight;
      init.nFrameRate = static_cast<uint32_t>(t.fFrameRate != 0 ? t.fFrameRate : v.fFrameRate);
      init.nBitRate = t.nBitRate;
      init.pContext = this;
      init.pfnOutput = &CFCPushThread::HostOutput;
      host_finished_ = false;
      host_handle_ = hw_init_(&init, nullptr);
      host_width_ = v.nWidth;
      host_height_ = v.nHeight;
      host_codec_ = packet->nCodec;
      if (host_handle_ == nullptr) {
        VU_LOG(5, "Init GPU Decode Extern Failed! switching to CPUVDecode!");
        engine_ = 1;
        return FC_E_RESOURCE;
      }
    }
    host_template_ = *packet;
    handle = host_handle_;
  }
  // Counted before the feed: the host may give the frame back at once.
  host_reserved_.fetch_add(1);
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (hw_feed_(handle, packet->pData, packet->nDataLen, v.nTimeStamp, HostFrameType(v.nFrameType),
                 nullptr) == 0) {
      return FC_OK;
    }
  }
  host_reserved_.fetch_sub(1);
  VU_LOG(5, "Transcode Extern one frame failed!");
  return FC_E_PARAMETER;
}

void CFCPushThread::HostOutput(unsigned type, unsigned result, unsigned char* data, unsigned length,
                               unsigned time_stamp, void* context) {
  auto* self = static_cast<CFCPushThread*>(context);
  if (self == nullptr) return;
  std::lock_guard<std::mutex> g(self->host_mutex_);
  if (result != 0) {
    VU_LOG(5, "Transcode Extern one frame failed nRet is %u", result);
    self->untranscoded_.fetch_add(1);
    self->host_reserved_.fetch_sub(1);
    if (self->p_.ring != nullptr) self->p_.ring->Ring();
    if (type != 0) return;
  }
  if (type == 0) {
    self->host_finished_ = true;
    if (self->p_.ring != nullptr) self->p_.ring->Ring();
    return;
  }
  if (data == nullptr || length == 0) {
    // The host answered for a packet with nothing to write (a frame it let
    // go): it no longer holds that packet, so the end does not wait for it.
    self->host_reserved_.fetch_sub(1);
    if (self->p_.ring != nullptr) self->p_.ring->Ring();
    return;
  }
  const FC_VIDEO_INFO_STRU& t = self->p_.target->stVideoInfo[0];
  _FC_FRAME_INFO_ frame{};
  frame.stPacket = self->host_template_;
  _PACKET_INFO_& p = frame.stPacket;
  if (type == 7) {
    // Without its leading start code.
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    self->host_frame_.assign(kStart, kStart + 4);
    self->host_frame_.insert(self->host_frame_.end(), data, data + length);
    p.pData = self->host_frame_.data();
    p.nDataLen = static_cast<uint32_t>(self->host_frame_.size());
  } else {
    p.pData = data;
    p.nDataLen = length;
  }
  VudevU::_VPACKET_INFO_& v = p.stVideo;
  if (type == 1) v.nFrameType = 0x1001;
  if (type == 2 || type == 7) v.nFrameType = 0x1003;
  v.nTimeStamp = time_stamp;
  v.nWidth = t.nWidth;
  v.nHeight = t.nHeight;
  v.fFrameRate = t.fFrameRate;
  v.nVideoFlags = 0;
  v.nVideoMark = 0;
  p.nCodec = VudevuCodec(t.enCodec);
  if (self->WriteFrame(frame) != FC_OK) self->untranscoded_.fetch_add(1);
  self->host_reserved_.fetch_sub(1);
  if (self->p_.ring != nullptr) self->p_.ring->Ring();
}

// The end of the input: the host is told, and its last frames are waited
// for (3 s at most; what it still holds then is left out).
void CFCPushThread::FinishHost() {
  void* handle;
  {
    std::lock_guard<std::mutex> g(host_mutex_);
    handle = host_handle_;
  }
  if (handle == nullptr) return;
  hw_feed_(handle, nullptr, 0, 0, 0xFFFFFFFFu, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  p_.ring->WaitUntil(deadline, [this] { return host_finished_.load() || host_reserved_ <= 0; });
  if (host_reserved_ > 0) untranscoded_.fetch_add(static_cast<uint64_t>(host_reserved_.load()));
  host_reserved_ = 0;
  ReleaseHost();
}

// The host's transcoder ends with the conversion. Its destroy may wait for
// its own thread, which may be waiting for host_mutex_: called without it.
void CFCPushThread::ReleaseHost() {
  void* handle;
  {
    std::lock_guard<std::mutex> g(host_mutex_);
    handle = host_handle_;
    host_handle_ = nullptr;
  }
  if (handle != nullptr) hw_destroy_(handle);
}

// Only H.264 comes out of the own encoder in this build.
uint32_t CFCPushThread::VideoDecode(_PACKET_INFO_* packet) {
  if (engine_ == 4) {
    const uint32_t r = HostTranscode(packet);
    if (engine_ == 4) return r;  // else the host could not be set up: the CPU from now on
  }
  if (engine_ == 2) {
    if (HwCodec(packet->nCodec) != 0 && HwCodec(p_.target->stVideoInfo[0].enCodec) != 0) {
      return HwTranscode(packet);
    }
    VU_LOG(5, "DEC ENGINE CHANGE TO CPU!");
    engine_ = 1;
  }
  // Decoded pictures are encoded again by the own H.264 encoder or by
  // FFmpeg's, where built, for the codecs it knows.
  const uint32_t tc = p_.target->stVideoInfo[0].enCodec;
  if (tc != 0x100 && !fc::FfmpegEncodesVideo(tc)) return FC_E_SUPPORT;
  if (decoder_ == nullptr) {
    if (!picture_listener_) picture_listener_ = std::make_unique<PictureListener>(this);
    decoder_ = MediaVDecode_New();
    if (decoder_ == nullptr) return FC_E_RESOURCE;
    VudevU::_VDECODE_CONFIGPARA_ config{};
    config.nCoreBind = p_.core_bind;
    config.nErrorConceal = erc_level_;
    config.nCropOutput = 1;
    config.pListener = picture_listener_.get();
    const int r = MediaVDecode_SetConfig(decoder_, &config);
    if (r != 0) {
      ReleaseDecoder();
      return fc::MediaError(r);
    }
  }
  decoding_ = *packet;
  flushed_ = false;
  ++frames_decoded_;
  VudevU::_VDECODE_OUTPUT_INFO_ out{};
  const int r = MediaVDecode_DecodeFrame(decoder_, packet, &out);
  return r == 0 || r == VudevU::MX_E_NEEDMORE ? FC_OK : fc::MediaError(r);
}

// A picture in display order, stamped with the time of its own packet.
void CFCPushThread::OnPicture(const VudevU::_DECODEDDATA_INFO_& picture) {
  const FC_VIDEO_INFO_STRU& t = p_.target->stVideoInfo[0];
  // A lower target rate keeps the first picture and then each one that
  // reaches the next of the target's ticks.
  const double sr = decoding_.stVideo.fFrameRate, tr = t.fFrameRate;
  const uint64_t n = ++pictures_in_;
  if (tr > 0 && sr > tr && n > 1 &&
      std::floor(static_cast<double>(n) * tr / sr) ==
          std::floor(static_cast<double>(n - 1) * tr / sr)) {
    return;
  }
  VudevU::_DECODEDDATA_INFO_ pic = picture;
  const bool covers = cover_on_.load();
  if (covers || pic.nWidth != t.nWidth || pic.nHeight != t.nHeight) {
    if (postproc_ == nullptr && (postproc_ = MediaPostProc_New()) == nullptr) {
      untranscoded_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const uint32_t size = uint32_t{t.nWidth} * t.nHeight * 3 / 2;
    resized_.resize(size);
    VudevU::_DECODEDDATA_INFO_ out = pic;
    out.pData = resized_.data();
    out.nDataLen = size;
    out.nWidth = t.nWidth;
    out.nHeight = t.nHeight;
    // Covers alone need only a copy: the decoder's picture is its reference.
    if (pic.nWidth == t.nWidth && pic.nHeight == t.nHeight && pic.nDataLen >= size) {
      memcpy(out.pData, pic.pData, size);
    } else if (MediaPostProc_YUVResample(postproc_, &pic, &out) != 0) {
      untranscoded_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    pic = out;
    if (covers) {
      std::vector<uint8_t> cells;
      {
        std::lock_guard<std::mutex> g(write_mutex_);
        cells = cover_;
      }
      CoverCells(pic, cells, t.nWidth, t.nHeight);
    }
  }
  _FC_FRAME_INFO_ frame{};
  frame.stPacket = decoding_;
  frame.stPacket.pData = nullptr;
  frame.stPacket.nDataLen = 0;
  VudevU::_VPACKET_INFO_& v = frame.stPacket.stVideo;
  v.nTimeStamp = v.nRelTimeStamp = picture.nTimeStamp;
  v.nFrameNum = v.nFrameNumExt = picture.nFrameNum;
  v.nWidth = static_cast<uint16_t>(pic.nWidth);
  v.nHeight = static_cast<uint16_t>(pic.nHeight);
  frame.stDecoded = pic;
  // A picture that could not be written is counted as left out, so the stop says so.
  if (WriteFrame(frame) != FC_OK) untranscoded_.fetch_add(1, std::memory_order_relaxed);
}

// A picture of a raw source (YV12 for 0x801, I420 for 0x802, of the
// source's size): thinned, resized and covered like a decoded one, then
// encoded on the pull side. The caller's bytes are only read. The
// synchronous run only: its caller's thread is the one that decodes.
uint32_t CFCPushThread::InputPicture(const unsigned char* record) {
  if (!sink_) return FC_E_SUPPORT;
  if (!running_.load(std::memory_order_acquire)) return FC_E_CALLORDER;
  FC_DECODED_DATA in;
  memcpy(&in, record, sizeof in);
  const FC_MEDIA_INFO_STRU& s = *p_.source;
  const uint32_t codec = s.stVideoInfo[0].enCodec;
  const uint32_t w = s.stVideoInfo[0].nWidth, h = s.stVideoInfo[0].nHeight;
  if (in.pData == nullptr || w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0 ||
      in.nDataLen < uint64_t{w} * h * 3 / 2) {
    return FC_E_PARAMETER;
  }
  if (p_.target->stVideoInfo[0].enCodec != 0x100) return FC_E_SUPPORT;
  _PACKET_INFO_ packet{};
  packet.nCodec = 0x100;
  VudevU::_VPACKET_INFO_& v = packet.stVideo;
  v.nWidth = static_cast<uint16_t>(w);
  v.nHeight = static_cast<uint16_t>(h);
  v.nFrameType = 0x1001;
  v.fFrameRate = s.stVideoInfo[0].fFrameRate != 0 ? s.stVideoInfo[0].fFrameRate : 25;
  if (!adapted_.load()) {
    AdaptTarget(v);
    adapted_ = p_.target->stVideoInfo[0].nWidth != 0 && p_.target->stVideoInfo[0].nHeight != 0;
  }
  decoding_ = packet;
  VudevU::_DECODEDDATA_INFO_ picture{};
  picture.nDataType = codec == 0x802 ? VudevU::DD_I420 : VudevU::DD_YV12;
  picture.pData = in.pData;
  picture.nDataLen = in.nDataLen;
  picture.nWidth = w;
  picture.nHeight = h;
  picture.nTimeStamp = in.nTimeStamp;
  picture.nFrameNum = in.nFrameNum;
  const uint64_t left_out = untranscoded_.load();
  OnPicture(picture);
  return untranscoded_.load() == left_out ? FC_OK : FC_E_SUPPORT;
}

void CFCPushThread::FlushDecoder() {
  if (decoder_ == nullptr || flushed_) return;
  flushed_ = true;
  _PACKET_INFO_ end = decoding_;
  end.pData = nullptr;
  end.nDataLen = 0;
  VudevU::_VDECODE_OUTPUT_INFO_ out{};
  MediaVDecode_DecodeFrame(decoder_, &end, &out);
  // Frames the decoder gave no picture for (a stream it cannot read, or
  // damage) are missing from the recording.
  if (frames_decoded_ > pictures_in_) {
    untranscoded_.fetch_add(frames_decoded_ - pictures_in_, std::memory_order_relaxed);
  }
  frames_decoded_ = pictures_in_ = 0;
}

void CFCPushThread::ReleaseDecoder() {
  if (decoder_ != nullptr) MediaVDecode_Delete(decoder_);
  decoder_ = nullptr;
  if (postproc_ != nullptr) MediaPostProc_Delete(postproc_);
  postproc_ = nullptr;
  pictures_in_ = frames_decoded_ = 0;
}

void CFCPushThread::DrainExtractor() {
  for (int guard = 0; guard < 1000; ++guard) {
    _PACKET_INFO_ last{};
    last.nDataLen = kEndLength;
    if (MediaExtractor_GetOnePacket(extractor_, &last) != 0) break;
    if (last.pData != nullptr && last.nDataLen != 0 && last.nDataLen != kEndLength) {
      DemuxMessage(last);
      DecodeOnePacket(&last);
    }
  }
}

void CFCPushThread::DemuxMessage(const _PACKET_INFO_& packet) {
  const fc::MessageSink& m = p_.messages;
  if (m.Wants(FC_MSG_ERROR)) {
    FC_MSGCB_INFO_STRU info{};
    info.nWord[0] = packet.reserved1[0];
    info.nWord[1] = FC_MSG_ERROR;
    if (packet.nEncrypt == 1 && p_.key == nullptr) {
      info.nWord[13] = 1;
      m.Send(&info);
    }
    if (packet.nSysWord3 != 0) {
      info.nWord[13] = 3;
      m.Send(&info);
    }
  }
  if (!m.Wants(FC_MSG_DEMUX)) return;
  FC_MSGCB_INFO_STRU info{};
  info.nWord[0] = packet.reserved1[0];
  info.nWord[1] = FC_MSG_DEMUX;
  const uint64_t at = reinterpret_cast<uintptr_t>(packet.pData);
  info.nWord[2] = static_cast<uint32_t>(at);
  info.nWord[3] = static_cast<uint32_t>(at >> 32);
  info.nWord[4] = packet.nDataLen;
  const uint32_t c = packet.nCodec;
  if (IsVideoCodec(c)) {
    const VudevU::_VPACKET_INFO_& v = packet.stVideo;
    info.nWord[5] = 1;
    info.nWord[6] = v.nFrameNum;
    info.nWord[7] = v.nRelTimeStamp;
    info.nWord[8] = v.nVideoWord1;
    info.nWord[9] = v.nWidth;
    info.nWord[10] = v.nHeight;
    info.nWord[11] = static_cast<uint32_t>(v.fFrameRate);
    info.nWord[12] = FrameTypeCode(v.nFrameType);
  } else if (c == 0x1000 || c == 0x2000 || c == 0x2001 || c == 0x7001 || c == 0x7110 ||
             c == 0x7111 || c == 0x7221 || c == 0x7262) {
    const VudevU::_APACKET_INFO_& a = packet.stAudio;
    info.nWord[5] = 2;
    info.nWord[6] = a.nAudioWord0;
    info.nWord[7] = a.nTimeStamp;
    info.nWord[8] = a.nAudioWord;
    info.nWord[9] = a.nChannels;
    info.nWord[10] = a.nSampleRate;
    info.nWord[11] = a.nBitRate;
    info.nWord[12] = a.nBitsPerSample;
  } else if (c == 0xBDBF) {
    info.nWord[5] = 3;
    info.nWord[7] = packet.stPrivt.nTimeStamp;
    info.nWord[12] = packet.stPrivt.nPrivtType;
  } else {
    return;
  }
  m.Send(&info);
}

void CFCPushThread::AdaptTarget(const VudevU::_VPACKET_INFO_& v, uint32_t codec) {
  FC_VIDEO_INFO_STRU& t = p_.target->stVideoInfo[0];
  uint32_t w = v.nWidth, h = v.nHeight;
  const uint8_t* area = v.stVideoArea;
  const uint32_t aw = area[4] | area[5] << 8, ah = area[6] | area[7] << 8;
  if (aw != 0 && ah != 0 && (area[0] | area[1] | area[2] | area[3]) == 0) {
    w = aw;
    h = ah;
  } else {
    // The coded size would stretch every picture by the padding rows.
    fc::DecodedSize(v, codec, &w, &h);
  }
  auto fit = [](uint32_t x) {
    x &= ~3u;
    return x < 96 ? 96u : x > 8192 ? 8192u : x;
  };
  if (t.nWidth == 0) t.nWidth = static_cast<uint16_t>(fit(w));
  if (t.nHeight == 0) t.nHeight = static_cast<uint16_t>(fit(h));
  const float rate = v.fFrameRate;
  if (rate != 0 &&
      (t.fFrameRate == 0 || t.fFrameRate > rate || (p_.rate_open && t.fFrameRate != rate))) {
    float r = rate;
    if (t.enCodec == 2) {
      r = rate < 24 ? 25 : rate < 25 ? 24 : rate < 30 ? 25 : rate < 50 ? 30 : rate < 60 ? 50 : 60;
    } else if (t.enCodec == 4 || t.enCodec == 5 || t.enCodec == 0x100) {
      r = rate < 0.0625f ? 0.0625f : rate > 120 ? 120 : rate;
    } else {
      r = rate < 1 ? 1 : rate > 60 ? 60 : rate;
    }
    t.fFrameRate = r;
    rate_raised_ = r > rate;
  }
  if (t.nBitRate == 0) t.nBitRate = fc::BitRateClass(uint32_t{t.nWidth} * t.nHeight);
  FC_VIDEO_INFO_STRU& s = p_.source->stVideoInfo[0];
  s.nWidth = t.nWidth;
  s.nHeight = t.nHeight;
  s.fFrameRate = t.fFrameRate;
  VU_LOG(4, "FC_SetTargetInfo enSys[%02x] VCodec%x w*h[%d]*[%d] frameRate [%f]",
         p_.target->enSysFormat, t.enCodec, t.nWidth, t.nHeight, t.fFrameRate);
}

bool CFCPushThread::PassThrough(const _PACKET_INFO_& packet) const {
  if (cover_on_.load()) return false;  // covered in the decoded pictures
  const VudevU::_VPACKET_INFO_& v = packet.stVideo;
  const FC_VIDEO_INFO_STRU& t = p_.target->stVideoInfo[0];
  const float pr = v.fFrameRate, tr = t.fFrameRate;
  const bool thinned = (pr > tr && pr > 5 && pr - tr > 1) || (pr <= 5 && pr > 0 && tr / pr < 0.8f);
  const bool same_codec = packet.nCodec == VudevuCodec(t.enCodec);
  if (v.nWidth != 0 && v.nHeight != 0 && RoundUp16(v.nWidth) == RoundUp16(t.nWidth) &&
      RoundUp16(v.nHeight) == RoundUp16(t.nHeight) && !thinned && same_codec &&
      t.nBitRate == fc::BitRateClass(uint32_t{t.nWidth} * t.nHeight) && force_transcode_ == 0) {
    return true;
  }
  if (never_transcode_ != 0) return true;
  const bool hd =
      v.nWidth == 1920 && t.nWidth == 1920 &&
      ((v.nHeight == 1080 && t.nHeight == 1088) || (v.nHeight == 1088 && t.nHeight == 1080));
  return hd && same_codec && force_transcode_ != 1;
}

uint32_t CFCPushThread::DecodeOnePacket(_PACKET_INFO_* packet) {
  if (packet == nullptr || packet->pData == nullptr || packet->nDataLen == 0) {
    return FC_E_PARAMETER;
  }
  _FC_FRAME_INFO_ frame{};
  const uint32_t c = packet->nCodec;
  if (IsVideoCodec(c)) {
    VudevU::_VPACKET_INFO_& v = packet->stVideo;
    // Pictures whose unit carries no parameter sets keep the stream's size.
    if (v.nWidth == 0 || v.nHeight == 0) {
      v.nWidth = static_cast<uint16_t>(last_width_);
      v.nHeight = static_cast<uint16_t>(last_height_);
    } else {
      last_width_ = v.nWidth;
      last_height_ = v.nHeight;
    }
    if (!adapted_ && v.nFrameType == 0x1001) {
      AdaptTarget(v, c);
      FC_VIDEO_INFO_STRU& t = p_.target->stVideoInfo[0];
      if (c == 6 && t.nWidth == 1920 && t.nHeight == 1088) t.nHeight = 1080;
      adapted_ = t.nWidth != 0 && t.nHeight != 0;
    }
    if (!adapted_) return FC_E_NEEDMORE;  // nothing before the first key frame
    position_ = v.nRelTimeStamp;
    if (v.fFrameRate == 0) {
      v.fFrameRate =
          p_.source->stVideoInfo[0].fFrameRate != 0 ? p_.source->stVideoInfo[0].fFrameRate : 25;
    }
    if (key_interval_ != 0 &&
        key_interval_ != static_cast<uint32_t>(p_.target->stVideoInfo[0].fFrameRate)) {
      force_transcode_ = 1;
    }
    if (!PassThrough(*packet)) {
      // Decoded and encoded again; a frame that cannot be is left out, and
      // the stop says that the recording lacks it.
      const uint32_t r = VideoDecode(packet);
      if (r != FC_OK) untranscoded_.fetch_add(1, std::memory_order_relaxed);
      return r;
    }
  } else if (IsAudioCodec(c)) {
    if (!adapted_ || drop_audio_ != 0) return FC_E_NEEDMORE;
    if (p_.target->nAudioNum == 0) return FC_E_NEEDMORE;
    // A frame the target cannot take as it is would need the audio decoder,
    // which this road lacks: the sound is left out, and the caller told.
    if (!TargetTakesAudio(*packet)) {
      AudioLeftOut();
      return FC_E_SUPPORT;
    }
  } else if (c == 0xBDBF) {
    const FC_MEDIA_INFO_STRU& t = *p_.target;
    const uint32_t f = t.enSysFormat;
    const FC_VIDEO_INFO_STRU& sv = p_.source->stVideoInfo[0];
    const FC_VIDEO_INFO_STRU& tv = t.stVideoInfo[0];
    const bool muxed =
        ((f >= 1 && f <= 5) || f == 7) && adapted_ && t.nPrivtNum == 1 &&
        ((sv.nWidth == tv.nWidth && sv.nHeight == tv.nHeight && sv.fFrameRate == tv.fFrameRate) ||
         keep_private_ != 0);
    if (!muxed) {
      // Text for the overlay goes on to be read, whether muxed or not.
      if (!p_.stream_text || packet->stPrivt.nPrivtType != 7) return FC_E_NEEDMORE;
      frame.stDecoded.nDataType = fc::kStreamTextFrame;
      frame.stDecoded.pData = packet->pData;
      frame.stDecoded.nDataLen = packet->nDataLen;
    }
  } else {
    return FC_E_SUPPORT;
  }
  frame.stPacket = *packet;
  if (c == 0x2001) return WriteAdtsFrames(frame);
  return WriteFrame(frame);
}

bool CFCPushThread::TargetTakesAudio(const _PACKET_INFO_& packet) const {
  const FC_AUDIO_INFO_STRU& t = p_.target->stAudioInfo[0];
  const VudevU::_APACKET_INFO_& a = packet.stAudio;
  return packet.nCodec == VudevuCodec(t.enCodec) &&
         (a.nSampleRate == 0 || a.nSampleRate == t.nSampleRate) &&
         (a.nChannels == 0 || a.nChannels == t.nChannels);
}

// Containers carry several ADTS frames in one unit (a PES packet); the
// target takes them one by one, each with its own time.
uint32_t CFCPushThread::WriteAdtsFrames(_FC_FRAME_INFO_& frame) {
  _PACKET_INFO_& p = frame.stPacket;
  const unsigned char* data = p.pData;
  uint32_t left = p.nDataLen;
  const uint32_t first_ts = p.stAudio.nTimeStamp;
  for (uint32_t i = 0; left > 0; ++i) {
    uint32_t length = left;
    uint32_t rate = 0;
    fc::AdtsHeader h;
    if (fc::ReadAdtsHeader(data, left, &h)) {
      rate = h.rate;
      // A damaged length keeps the rest together rather than cutting it.
      if (h.length >= 7 && h.length <= left) length = h.length;
    }
    p.pData = const_cast<unsigned char*>(data);
    p.nDataLen = length;
    if (i > 0 && rate != 0) {
      p.stAudio.nTimeStamp =
          first_ts + static_cast<uint32_t>(static_cast<uint64_t>(i) * 1024000 / rate);
    }
    const uint32_t r = WriteFrame(frame);
    if (r != FC_OK) return r;
    data += length;
    left -= length;
  }
  return FC_OK;
}

uint32_t CFCPushThread::InputDecodedData(uint32_t type, const unsigned char* record,
                                         uint32_t length) {
  if (record == nullptr || FC_CheckDecodedLength(length) != FC_OK) {
    VU_LOG(5, "Failed Null Input Pointer!");
    return FC_E_PARAMETER;
  }
  if (type == 9) return InputPicture(record);
  if (type != 10) return FC_E_PARAMETER;
  if (!running_.load(std::memory_order_acquire)) return FC_E_CALLORDER;
  FC_DECODED_DATA in;
  memcpy(&in, record, sizeof in);
  if (in.pData == nullptr || in.nDataLen == 0) return FC_E_PARAMETER;
  const FC_MEDIA_INFO_STRU& s = *p_.source;
  const FC_MEDIA_INFO_STRU& t = *p_.target;
  if (t.nAudioNum == 0) return FC_E_NEEDMORE;
  // The target's open video fields are taken from the first key frame; the
  // muxer is not to be made before that.
  if (t.nVideoNum != 0 && s.nVideoNum != 0 && !adapted_.load(std::memory_order_acquire)) {
    return FC_E_NEEDMORE;
  }
  const FC_AUDIO_INFO_STRU& sa = s.stAudioInfo[0];
  const FC_AUDIO_INFO_STRU& ta = t.stAudioInfo[0];
  // Whole 16-bit samples of every channel only.
  const uint32_t channels = sa.nChannels != 0 ? sa.nChannels : 1;
  if (in.nDataLen % (2 * channels) != 0 || in.nDataLen > CFCBufList::kMaxBuffer - 4) {
    return FC_E_PARAMETER;
  }
  // Resampling is not part of this build: PCM goes to the encoder as it is.
  if (sa.nSampleRate != ta.nSampleRate || channels != ta.nChannels) return FC_E_SUPPORT;
  _FC_FRAME_INFO_ frame{};
  _PACKET_INFO_& p = frame.stPacket;
  p.nSysWord2 = 1;  // raw data
  p.nSysWord = in.nTimeStamp;
  p.nCodec = 0x7001;
  p.stAudio.nAudioWord0 = in.nFrameNum;
  p.stAudio.nTimeStamp = in.nTimeStamp;
  p.stAudio.nChannels = static_cast<uint16_t>(channels);
  p.stAudio.nBitsPerSample = 16;
  p.stAudio.nSampleRate = sa.nSampleRate;
  frame.stDecoded.nDataType = 101;
  frame.stDecoded.pData = in.pData;
  frame.stDecoded.nDataLen = in.nDataLen;
  frame.stDecoded.nWidth = channels;
  frame.stDecoded.nHeight = sa.nSampleRate;
  frame.stDecoded.nTimeStamp = in.nTimeStamp;
  frame.stDecoded.nFrameNum = in.nFrameNum;
  return WriteFrame(frame);
}

uint32_t CFCPushThread::WriteFrame(const _FC_FRAME_INFO_& frame) {
  // Compressed frames carry their bytes in the packet, decoded ones in the
  // decoded part.
  const bool decoded = frame.stDecoded.nDataType != 0;
  const unsigned char* bytes = decoded ? frame.stDecoded.pData : frame.stPacket.pData;
  const uint32_t length = decoded ? frame.stDecoded.nDataLen : frame.stPacket.nDataLen;
  // The node gets 4 bytes of slack: a length near the top would wrap it.
  if (length > CFCBufList::kMaxBuffer - 4) return FC_E_PARAMETER;
  if (sink_) {
    sink_(frame, const_cast<unsigned char*>(bytes), length);
    frames_written_.fetch_add(1, std::memory_order_relaxed);
    return FC_OK;
  }
  std::lock_guard<std::mutex> writer(write_mutex_);
  CFCBufCtrl* ring = p_.ring;
  while (running_.load(std::memory_order_acquire)) {
    const uint64_t seen = ring->Tick();
    _FC_DATA_NODE_* node = ring->GetSpareNode(length);
    if (node == nullptr) {
      // A full ring: wait for the reader's next commit.
      ring->WaitTick(seen, 10);
      continue;
    }
    if (node->nMainCap < length) {
      const uint32_t r = ring->RellocNodeMainBuf(node, length + 4);
      if (r != FC_OK) return r;
    }
    memcpy(node->pMainBuf, bytes, length);
    node->nMainLen = length;
    memcpy(node->pAuxBuf, &frame, sizeof frame);
    node->nAuxLen = sizeof frame;
    ring->CommitWrite();
    frames_written_.fetch_add(1, std::memory_order_relaxed);
    return FC_OK;
  }
  return FC_E_RESOURCE;
}

uint32_t CFCPushThread::Stop() {
  if (!running_.load() && !worker_.joinable()) return FC_OK;
  cut_short_ = false;
  if (sink_) {
    // The synchronous run: what the caller appended is demultiplexed now.
    if (stream_ && running_.load() && extractor_ != nullptr) {
      DemuxAvailable(true);
      if (extractor_ != nullptr) DrainExtractor();
      FlushDecoder();
      FinishHost();
    }
    sink_ = nullptr;
  } else if (stream_ && running_.load()) {
    draining_ = true;
    Wake();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    const bool done =
        p_.ring->WaitUntil(deadline, [this] { return drain_done_.load() || paused_.load(); });
    // What was handed over and not converted by then is lost: the stop says
    // so (a pause keeps the worker from draining: then only unread input).
    cut_short_ = !drain_done_.load() &&
                 (!(done && paused_.load()) || (p_.input != nullptr && p_.input->GetDataLen() > 0));
  }
  running_ = false;
  if (p_.input_ended != nullptr) p_.input_ended->store(1);
  Wake();
  if (worker_.joinable()) worker_.join();
  if (extractor_ != nullptr) MediaExtractor_Delete(extractor_);
  extractor_ = nullptr;
  ReleaseDecoder();
  ReleaseHwTranscode();
  ReleaseHost();
  ff_.reset();
  ff_mode_ = ff_packets_ = false;
  if (hw_module_ != nullptr) VudevU::ZQ_FreeLibrary(hw_module_);
  hw_module_ = nullptr;
  hw_output_.clear();
  hw_outputs_ = 0;
  if (p_.ring != nullptr && p_.ring->IsInitialized()) p_.ring->SetWriteEnd();
  adapted_ = rate_raised_ = false;
  last_width_ = last_height_ = 0;
  finished_ = true;
  file_ended_ = false;
  paused_ = false;
  draining_ = drain_done_ = false;
  return FC_OK;
}

bool CFCPushThread::OwnAudioEncoderTakes(const FC_AUDIO_INFO_STRU& t) {
  if (own_audio_encoder_ < 0) own_audio_encoder_ = OwnEncoderTakes(t) ? 1 : 0;
  return own_audio_encoder_ == 1;
}
