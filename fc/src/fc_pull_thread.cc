#include "fc_pull_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "fc_ffproc.h"
#include "fc_global_time.h"
#include "vudevu_aencode.h"
#include "vudevu_log.h"
#include "vudevu_postproc.h"
#include "vudevu_result.h"

using VudevU::_MUX_OUTPUT_INFO_;
using VudevU::_PACKET_INFO_;

namespace {

constexpr uint32_t kCopyBlock = 0x200000;
constexpr size_t kSideBuffer = 0x100000;
constexpr size_t kMaxPath = 4095;

using fc::IsAudioCodec;
using fc::IsVideoCodec;
uint32_t MapCodec(uint32_t c) { return IsVideoCodec(c) || IsAudioCodec(c) ? c : 0; }

// The targets of the muxer front; the FFmpeg muxers are not part of this
// build.
bool MuxedHere(uint32_t format) {
  return (format >= 1 && format <= 5) || format == 7 || format == 10;
}

bool SideFileFormat(uint32_t format, uint32_t index_first) {
  return format == 10 || (format == 5 && index_first != 0);
}

// The path up to the last dot of its final component, and the extension
// from that dot; false without such a dot.
bool SplitExtension(const std::string& path, std::string* stem, std::string* ext) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  *stem = path.substr(0, dot);
  *ext = path.substr(dot);
  return true;
}

// Targets are only ever written (and sought); the side file is read back
// into the target at the end.
FILE* OpenNew(const std::string& path, bool exclusive, bool readable) {
  const int flags = (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC |
                    (exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  const int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, readable ? "w+b" : "wb");
  if (f == nullptr) close(fd);
  return f;
}

// Copies `length` bytes of `from` (from its start) to `to` at `at`: in the
// kernel where the file system lets it (no pass through user memory, or a
// shared extent), else in large blocks. FC_OK, FC_E_NODATA when `from` ends
// early, FC_E_RESOURCE without a block, FC_E_FLUSH on a failed write.
uint32_t CopySideFile(int from, int to, off_t at, off_t length) {
  off_t in = 0, out = at;
  bool kernel = !fc::pull_test::copy_in_blocks;
  while (kernel && in < length) {
    const size_t want = static_cast<size_t>(std::min<off_t>(length - in, off_t{1} << 30));
    const ssize_t n = copy_file_range(from, &in, to, &out, want, 0);
    if (n > 0) continue;
    if (n == 0) return FC_E_NODATA;
    if (errno == EINTR) continue;
    // Refused before anything was copied (another file system, an old
    // kernel): the blocks below; a failure part-way is a failed write.
    if (in != 0 || (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP &&
                    errno != EPERM)) {
      return FC_E_FLUSH;
    }
    kernel = false;
  }
  if (in >= length) return FC_OK;
  std::vector<uint8_t> block;
  try {
    block.resize(kCopyBlock);
  } catch (const std::bad_alloc&) {
    return FC_E_RESOURCE;
  }
  while (in < length) {
    const ssize_t n = pread(from, block.data(), std::min<off_t>(length - in, kCopyBlock), in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return FC_E_NODATA;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = pwrite(to, block.data() + done, n - done, out);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return FC_E_FLUSH;
      done += w;
      out += w;
    }
    in += n;
  }
  return FC_OK;
}

// A side file of a name nobody else holds, so that an earlier recording's
// leftover is never overwritten.
FILE* OpenSideFile(const std::string& stem, std::string* path) {
  for (int n = 0; n < 1000; ++n) {
    *path = n == 0 ? stem + ".fctmp" : stem + "." + std::to_string(n) + ".fctmp";
    FILE* f = OpenNew(*path, true, true);
    if (f != nullptr) return f;
    if (errno != EEXIST) break;
  }
  path->clear();
  return nullptr;
}

}  // namespace

CFCPullThread::CFCPullThread() = default;

CFCPullThread::~CFCPullThread() { Stop(); }

uint32_t CFCPullThread::Start(const _FC_PULL_PARAM_* param) {
  if (param == nullptr || param->target == nullptr || param->ring == nullptr) {
    return FC_E_PARAMETER;
  }
  if (running_.load()) return FC_E_CALLORDER;
  p_ = *param;
  target_ = *param->target;
  ff_mux_ = ff_failed_ = false;
  // The own encoders make H.264 and the codecs of the VudevU records;
  // FFmpeg's, where built, the others it knows.
  const uint32_t tv = target_.nVideoNum != 0 ? target_.stVideoInfo[0].enCodec : 0;
  const uint32_t ta = target_.nAudioNum != 0 ? target_.stAudioInfo[0].enCodec : 0;
  ff_video_ = fc::FfmpegEncodesVideo(tv);
  ff_audio_ = ta != 0 && !IsAudioCodec(ta) && fc::FfmpegAvailable() && fc::AvCodecOf(ta) != 0;
  if (!MuxedHere(target_.enSysFormat)) {
    if (!fc::FfmpegAvailable() || p_.target_path == nullptr) {
      VU_LOG(5, "Type unsupported, FFMPEG only supports file output");
      return FC_E_SUPPORT;
    }
    ff_mux_ = true;
  }
  if (p_.target_path != nullptr) {
    mode_ = 2;
    p_.data_cb = nullptr;
    p_.detailed_cb = nullptr;
    path_ = p_.target_path;
    // FFmpeg's muxer opens the file itself: made here, writable by its
    // owner only, and known to be writable before the run starts.
    FILE* made = ff_mux_ && path_.size() <= kMaxPath ? OpenNew(path_, false, false) : nullptr;
    if (made != nullptr) fclose(made);
    const uint32_t r = ff_mux_ ? (made != nullptr ? FC_OK : FC_E_NODATA) : OpenOutput();
    if (r != FC_OK) return r;
  } else {
    mode_ = 1;
    path_.clear();
  }
  p_.target_path = nullptr;  // the caller's string is not ours to keep
  sync_ = false;
  unencoded_ = 0;
  encoded_ = 0;
  paused_ = false;
  drained_ = false;
  end_noticed_ = false;
  running_ = true;
  worker_ = std::thread([this] { Loop(); });
  return FC_OK;
}

uint32_t CFCPullThread::StartSync(const _FC_PULL_PARAM_* param) {
  if (param == nullptr || param->target == nullptr || param->target_path != nullptr) {
    return FC_E_PARAMETER;
  }
  if (running_.load()) return FC_E_CALLORDER;
  p_ = *param;
  target_ = *param->target;
  if (!MuxedHere(target_.enSysFormat)) return FC_E_SUPPORT;
  mode_ = 1;
  path_.clear();
  sync_ = true;
  unencoded_ = 0;
  encoded_ = 0;
  paused_ = false;
  drained_ = true;  // nothing waits between the two halves
  end_noticed_ = false;
  running_ = true;
  return FC_OK;
}

uint32_t CFCPullThread::OpenOutput() {
  if (path_.empty() || path_.size() > kMaxPath) return FC_E_PARAMETER;
  const bool side = SideFileFormat(target_.enSysFormat, index_first_) &&
                    (target_.enSysFormat == 10 || packet_size_ == 0);
  std::string stem, ext;
  if (side && !SplitExtension(path_, &stem, &ext)) return FC_E_NODATA;
  target_file_ = OpenNew(path_, false, false);
  if (target_file_ == nullptr) return FC_E_NODATA;
  if (side) {
    side_file_ = OpenSideFile(stem, &side_path_);
    if (side_file_ == nullptr) {
      fclose(target_file_);
      target_file_ = nullptr;
      unlink(path_.c_str());
      return FC_E_NODATA;
    }
    BufferSideFile();
  }
  written_ = side_written_ = 0;
  index_done_ = finish_failed_ = false;
  return FC_OK;
}

uint32_t CFCPullThread::Pause(uint32_t pause) {
  paused_ = pause != 0;
  if (p_.ring != nullptr) p_.ring->PostOneSem(1);
  return FC_OK;
}

uint32_t CFCPullThread::GetProgress(float* percent) {
  if (percent == nullptr) return FC_E_PARAMETER;
  float p = 0;
  if (p_.total_frames != 0) {
    p = static_cast<float>(video_count_.load()) * 100.0f / static_cast<float>(p_.total_frames);
    if (p > 99) p = 99;
  }
  if (drained_.load()) p = 100;
  *percent = p;
  return FC_OK;
}

uint32_t CFCPullThread::SetExtendInfo(const FC_EXTEND_INFO_STRU* info) {
  if (running_.load()) return FC_E_CALLORDER;
  if (info == nullptr) return FC_E_PARAMETER;
  const uint32_t* w = info->nWord;
  if (w[2] > 2 || w[3] > 1 || w[5] > 1 || (w[11] & 0xF) > 1) return FC_E_PARAMETER;
  key_interval_ = w[0];
  packet_size_ = w[1];
  keep_source_time_ = w[3];
  end_notice_ = w[5];
  jump_threshold_ = w[7];
  index_first_ = (w[11] & 0xF) == 0 ? 1 : 0;
  mp4_private_ = w[11] & 16;
  mark_last_ = w[12];
  return FC_OK;
}

void CFCPullThread::Loop() {
  CFCBufCtrl* ring = p_.ring;
  int idle = 0;
  while (running_.load(std::memory_order_acquire)) {
    const uint64_t seen = ring->Tick();
    if (paused_.load(std::memory_order_acquire)) {
      ring->WaitTick(seen, 10);
      continue;
    }
    _FC_DATA_NODE_* node = ring->GetDataNode();
    if (node == nullptr) {
      const bool ended = p_.input_ended != nullptr && p_.input_ended->load() != 0;
      // The end is told once, not at every idle turn.
      if (mode_ == 1 && ended && p_.data_cb != nullptr && end_notice_ != 0 && !end_noticed_) {
        end_noticed_ = true;
        fc::CallbackScope scope(p_.messages.handle);
        p_.data_cb(0, 8, nullptr, 0, p_.data_user);
      }
      // Once the push side has marked the write end nothing more can come:
      // drained at once, not after the idle time that otherwise stands in
      // for that knowledge.
      if (ended && ring->IsWriteEnd() != 0) MarkDrained();
      ring->WaitTick(seen, 10);
      idle += 10;
      if (idle >= 50 && ended) MarkDrained();
      continue;
    }
    drained_.store(false, std::memory_order_release);
    const _FC_FRAME_INFO_* frame = reinterpret_cast<const _FC_FRAME_INFO_*>(node->pAuxBuf);
    if (frame != nullptr) TakeFrame(*frame, node->pMainBuf, node->nMainLen);
    ring->CommitRead();
    idle = 0;
  }
}

void CFCPullThread::MarkDrained() {
  if (drained_.load(std::memory_order_relaxed)) return;
  drained_.store(true, std::memory_order_release);
  p_.ring->Ring();  // a stop may be waiting for it
}

void CFCPullThread::TakeFrame(const _FC_FRAME_INFO_& frame, unsigned char* data, uint32_t length) {
  if (data == nullptr || length == 0) return;
  if (frame.stPacket.nCodec == 0xBDBF && frame.stPacket.stPrivt.nPrivtType == 7) {
    TakeStreamText(data, length);
  }
  if (frame.stDecoded.nDataType == fc::kStreamTextFrame) return;  // read, not muxed
  if (frame.stDecoded.nDataType == 0) {
    // A compressed frame: it goes to the muxer as it is.
    // The push side completed the target's open video fields before it
    // wrote its first frame; the ring's hand-over orders that before this.
    if (muxer_ == nullptr) target_ = *p_.target;
    template_ = frame.stPacket;
    _PACKET_INFO_ packet = template_;
    packet.pData = data;
    packet.nDataLen = length;
    MuxProc(&packet);
  } else if (frame.stDecoded.nDataType == 101) {
    if (muxer_ == nullptr) target_ = *p_.target;
    AudioEncode(frame, data, length);
  } else if (frame.stDecoded.nDataType == VudevU::DD_YV12 ||
             frame.stDecoded.nDataType == VudevU::DD_I420) {
    if (muxer_ == nullptr) target_ = *p_.target;
    const uint32_t r = VideoEncode(frame, data, length);
    if (r != FC_OK && r != FC_E_NEEDMORE) unencoded_.fetch_add(1);
  }
}

namespace {

// Whether an H.264 access unit holds an IDR slice.
bool HasIdr(const unsigned char* p, uint32_t n) {
  for (uint32_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

// The encoder's parts as one access unit: muxed where they are when each
// follows the last in one buffer, else joined in `joined` (an encoder may
// hand its parts in buffers of their own). Parts without data are passed
// over. False when nothing is left (the encoder skipped the picture) or the
// whole is longer than a packet can say.
bool JoinParts(const VudevU::_VENC_BUFF_& out, std::vector<uint8_t>* joined, unsigned char** data,
               uint32_t* length) {
  const uint32_t count = out.nCount < 10 ? out.nCount : 10;
  unsigned char* first = nullptr;
  const unsigned char* next = nullptr;
  uint64_t total = 0;
  bool contiguous = true;
  for (uint32_t i = 0; i < count; ++i) {
    if (out.pBuf[i] == nullptr || out.nLen[i] == 0) continue;
    if (first == nullptr) {
      first = out.pBuf[i];
    } else if (out.pBuf[i] != next) {
      contiguous = false;
    }
    next = out.pBuf[i] + out.nLen[i];
    total += out.nLen[i];
  }
  if (first == nullptr || total > UINT32_MAX) return false;
  if (!contiguous) {
    joined->clear();
    for (uint32_t i = 0; i < count; ++i) {
      if (out.pBuf[i] != nullptr) {
        joined->insert(joined->end(), out.pBuf[i], out.pBuf[i] + out.nLen[i]);
      }
    }
    first = joined->data();
  }
  *data = first;
  *length = static_cast<uint32_t>(total);
  return true;
}

}  // namespace

namespace fc::pull_test {
std::atomic<VudevU::VideoEncoderBase* (*)(VudevU::VideoEncoderBase*)> wrap_encoder{nullptr};
std::atomic<bool> refuse_drained{false};
std::atomic<bool> copy_in_blocks{false};
}  // namespace fc::pull_test

namespace {

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The drawn size of the stream's text for the font size its frame gives.
uint32_t StreamTextSize(uint32_t font_size) {
  for (uint32_t bound = 24, size = 16; bound <= 64; bound += 8, size += 8) {
    if (font_size <= bound) return size;
  }
  return 64;
}

}  // namespace

uint32_t fc::ParseStreamText(const unsigned char* data, uint32_t length, const std::string& font,
                             std::vector<VudevU::_MPP_TEXT_LINE_>* lines) {
  constexpr uint32_t kHeader = 48, kRecord = 32;
  if (data == nullptr || lines == nullptr) return FC_E_PARAMETER;
  if (length < kHeader || memcmp(data, "TEXT", 4) != 0) return FC_E_INPUT;
  const uint32_t count = Le16(data + 12), font_size = Le16(data + 30);
  if (count > VudevU::kMppMaxLines || Le32(data + 40) < kHeader) return FC_E_INPUT;
  // The check word: the header's fields, its 14 single bytes and "TEXT".
  uint32_t sum = count + Le16(data + 28) + font_size + Le16(data + 8) + Le16(data + 10) +
                 Le32(data + 32) + Le32(data + 36) + Le32(data + 40) + Le16(data + 4) +
                 Le16(data + 6) + 0x54584554u;
  for (int i = 14; i < 28; ++i) sum += data[i];
  if (sum != Le32(data + 44)) return FC_E_INPUT;
  std::vector<VudevU::_MPP_TEXT_LINE_> read;
  uint32_t at = kHeader;
  while (read.size() < count && length - at >= kRecord) {
    const uint32_t record = Le16(data + at + 8);
    if (record < kRecord) break;
    if (record > length - at) return FC_E_INPUT;
    const unsigned char* text = data + at + kRecord;
    const size_t text_length = record - kRecord;
    if (memchr(text, 0, text_length) == nullptr) return FC_E_INPUT;
    VudevU::_MPP_TEXT_LINE_ line{};
    // The text in the process's locale, as far as it converts; the line
    // ends inside its 128 characters.
    mbstate_t state{};
    size_t n = 0, used = 0;
    while (n < 127 && text[used] != 0) {
      wchar_t c;
      const size_t step =
          mbrtowc(&c, reinterpret_cast<const char*>(text + used), text_length - used, &state);
      if (step == 0 || step == static_cast<size_t>(-1) || step == static_cast<size_t>(-2)) break;
      line.szText[n++] = static_cast<uint32_t>(c);
      used += step;
    }
    if (n != 0) {
      line.nX = Le32(data + at);
      line.nY = Le32(data + at + 4);
      line.nRed = line.nGreen = line.nBlue = 255;
      line.fAlpha = 0.8f;
      line.nTextSize = StreamTextSize(font_size);
      snprintf(line.szFontPath, sizeof line.szFontPath, "%s", font.c_str());
    }
    read.push_back(line);
    at += record;
  }
  lines->swap(read);
  return FC_OK;
}

void CFCPullThread::TakeStreamText(const unsigned char* data, uint32_t length) {
  if ((post_.flags() & CFCPostSettings::kStreamText) == 0) return;
  // A frame that is not text leaves the last lines on the pictures.
  const uint32_t r = fc::ParseStreamText(data, length, post_.font_path(), &stream_lines_);
  if (r != FC_OK) {
    VU_LOG(5, "ParsePOSFrame Failed! nRet is %x!", r);
    return;
  }
  // A line table exists now: the caller's text lines wait for the stop.
  post_.HoldLines();
}

void CFCPullThread::PostProc(VudevU::_DECODEDDATA_INFO_* picture) {
  const CFCPostSettings& settings = sync_ ? sync_post_ : post_;
  const uint32_t flags = settings.flags();
  const bool stream_text = (flags & CFCPostSettings::kStreamText) != 0 && !stream_lines_.empty();
  if ((flags & (CFCPostSettings::kText | CFCPostSettings::kRect)) == 0 && !stream_text) return;
  if (postproc_ == nullptr && (postproc_ = MediaPostProc_New()) == nullptr) return;
  CFCPostSettings::Overlay o = settings.overlay();
  if ((flags & CFCPostSettings::kRect) != 0) {
    // Thousandths of the picture, rounded down to even.
    const uint64_t w = picture->nWidth, h = picture->nHeight;
    auto at = [](uint64_t v, uint64_t size) {
      return static_cast<uint32_t>(v * size / 1000) & ~1u;
    };
    VudevU::_MPP_OVERLAYRECT_INFO_ r = o.rect;
    r.nLeft = at(o.rect.nLeft, w);
    r.nTop = at(o.rect.nTop, h);
    r.nRight = static_cast<int32_t>(at(static_cast<uint32_t>(o.rect.nRight), w));
    r.nBottom = static_cast<int32_t>(at(static_cast<uint32_t>(o.rect.nBottom), h));
    MediaPostProc_OverlayRect(postproc_, picture, &r);
  }
  if ((flags & CFCPostSettings::kText) != 0 && !o.lines.empty()) {
    VudevU::_MPP_POS_INFO_ text{o.lines.data(), static_cast<uint32_t>(o.lines.size()), o.permille};
    const int r = MediaPostProc_OverlayText(postproc_, picture, &text);
    if (r != 0) VU_LOG(5, "PostProc OverLayText Failed[%d]", r);
  }
  if (stream_text) {
    VudevU::_MPP_POS_INFO_ text{stream_lines_.data(), static_cast<uint32_t>(stream_lines_.size()),
                                1};
    const int r = MediaPostProc_OverlayText(postproc_, picture, &text);
    if (r != 0) VU_LOG(5, "PostProc OverLayText Failed[%d]", r);
  }
}

uint32_t CFCPullThread::VideoEncode(const _FC_FRAME_INFO_& frame, unsigned char* picture,
                                    uint32_t length) {
  const FC_VIDEO_INFO_STRU& t = target_.stVideoInfo[0];
  if (ff_video_) return FfmpegEncode(frame, picture, length);
  if (video_encoder_ == nullptr) {
    int capability = static_cast<int>(p_.encode_cap);
    const CFCPostSettings& settings = sync_ ? sync_post_ : post_;
    const uint32_t r = VudevU::FC_CreateVideoEncoder(
        &capability, {t.enCodec, t.nWidth, t.nHeight, t.fFrameRate, t.nBitRate},
        frame.stDecoded.nDataType, settings.video_enc_param(), key_interval_, &video_encoder_);
    if (r != 0) {
      VU_LOG(5, "InitVEncode Failed! nRet is %x!", r);
      return r;
    }
    if (auto wrap = fc::pull_test::wrap_encoder.load()) video_encoder_ = wrap(video_encoder_);
  }
  VudevU::_DECODEDDATA_INFO_ in = frame.stDecoded;
  in.pData = picture;
  in.nDataLen = length;
  // A synchronous run hands over the caller's own picture: overlays are
  // drawn into a copy.
  const CFCPostSettings& drawn = sync_ ? sync_post_ : post_;
  if (sync_ && (drawn.flags() & (CFCPostSettings::kText | CFCPostSettings::kRect)) != 0) {
    drawing_.assign(picture, picture + length);
    in.pData = drawing_.data();
  }
  PostProc(&in);
  VudevU::_VENC_BUFF_ out{};
  CFCPostSettings& settings = sync_ ? sync_post_ : post_;
  const bool key = settings.TakeKeyRequest();
  const uint32_t r = video_encoder_->EncodeFrame(&in, &out, nullptr, key ? 1 : 0);
  if (r != 0) {
    VU_LOG(5, "MediaVEncode_EncodeOneKeyFrame Failed! nRet is %x!", r);
    return r;
  }
  unsigned char* data = nullptr;
  uint32_t total = 0;
  if (!JoinParts(out, &joined_, &data, &total)) return FC_E_NEEDMORE;
  _PACKET_INFO_ packet = frame.stPacket;
  packet.pData = data;
  packet.nDataLen = total;
  packet.nRawMark = 1;
  packet.nSysWord2 = 1;
  packet.nEncrypt = packet.nEncryptRound = 0;
  packet.nCodec = MapCodec(t.enCodec);
  VudevU::_VPACKET_INFO_& v = packet.stVideo;
  v.nFrameType = HasIdr(packet.pData, packet.nDataLen) ? 0x1001 : 0x1003;
  v.fFrameRate = t.fFrameRate;
  v.nWidth = t.nWidth;
  v.nHeight = t.nHeight;
  v.nVideoMark = t.enCodec == 2 ? 1 : 0;
  template_ = packet;
  EncodedPicture(packet);
  MuxProc(&packet);
  return FC_OK;
}

void CFCPullThread::EncodedPicture(const _PACKET_INFO_& packet) {
  encoded_.fetch_add(1);
  if (!p_.messages.Wants(FC_MSG_ENCODE)) return;
  const VudevU::_VPACKET_INFO_& v = packet.stVideo;
  FC_MSGCB_INFO_STRU info{};
  info.nWord[1] = FC_MSG_ENCODE;
  info.nWord[4] = packet.nDataLen;
  info.nWord[5] = 1;
  info.nWord[7] = v.nTimeStamp;
  info.nWord[9] = v.nWidth;
  info.nWord[10] = v.nHeight;
  info.nWord[12] = v.nFrameType == 0x1001 ? 1 : 2;
  p_.messages.Send(&info);
}

// PCM to the target's audio codec; each frame the encoder gives is muxed.
uint32_t CFCPullThread::AudioEncode(const _FC_FRAME_INFO_& frame, unsigned char* pcm,
                                    uint32_t length) {
  if (target_.nAudioNum == 0) return FC_E_NEEDMORE;
  const FC_AUDIO_INFO_STRU& t = target_.stAudioInfo[0];
  if (ff_audio_) return FfmpegEncode(frame, pcm, length);
  if (audio_encoder_ == nullptr) {
    VudevU::_AENCODE_INITPARAM_ init{MapCodec(t.enCodec), t.nChannels, t.nSampleRate, t.nBitRate};
    audio_encoder_ = MediaAEncode_New(&init);
    if (audio_encoder_ == nullptr) {
      VU_LOG(5, "Init CPUAEncode failed! nRet is [%d]", -10007);
      return FC_E_PARAMETER;
    }
  }
  VudevU::_DECODEDDATA_INFO_ in = frame.stDecoded;
  in.pData = pcm;
  in.nDataLen = length;
  VudevU::_AENCODE_OUTPUT_INFO_ out{};
  const int r = MediaAEncode_EncodeFrame(audio_encoder_, &in, &out);
  if (r != 0) {
    if (r != VudevU::MX_E_NEEDMORE) VU_LOG(5, "Encode Audio Frame Failed! nRet is [%d]", r);
    return fc::MediaError(r);
  }
  template_ = frame.stPacket;
  template_.nRawMark = 1;
  template_.nSysWord2 = 1;
  template_.nEncrypt = template_.nEncryptRound = 0;
  template_.nCodec = MapCodec(t.enCodec);
  template_.stAudio.nChannels = t.nChannels;
  template_.stAudio.nSampleRate = t.nSampleRate;
  template_.stAudio.nBitRate = t.nBitRate;
  template_.stAudio.nBitsPerSample = 16;
  const uint32_t count = out.nFrameCount < VudevU::kAEncodeMaxFrames
                             ? out.nFrameCount
                             : static_cast<uint32_t>(VudevU::kAEncodeMaxFrames);
  for (uint32_t i = 0; i < count; ++i) {
    if (out.pFrame[i] == nullptr || out.nFrameLen[i] == 0) continue;
    _PACKET_INFO_ packet = template_;
    packet.pData = out.pFrame[i];
    packet.nDataLen = out.nFrameLen[i];
    MuxProc(&packet);
  }
  return FC_OK;
}

uint32_t CFCPullThread::ResetVideoEncParam(const FC_VENC_RESET_PARAM_STRU* param) {
  if (param == nullptr) return FC_E_PARAMETER;
  if (video_encoder_ == nullptr) return FC_E_CALLORDER;
  FC_VENC_RESET_PARAM_STRU copy = *param;
  return video_encoder_->ResetParam(&copy);
}

float CFCPullThread::AudioDuration() const {
  const uint32_t rate = target_.stAudioInfo[0].nSampleRate;
  if (rate == 0) return 40;
  switch (target_.stAudioInfo[0].enCodec) {
    case 0x2000:
      return 1152000.0f / rate;
    case 0x2001:
      return 1024000.0f / rate;
    case 0x2002:
      return 480000.0f / rate;
    case 0x800A:
      return 2048000.0f / rate;
    default:
      return 40;
  }
}

uint32_t CFCPullThread::CheckPacketInfo(_PACKET_INFO_* p) {
  const float fps = target_.stVideoInfo[0].fFrameRate > 0 ? target_.stVideoInfo[0].fFrameRate : 25;
  const uint32_t c = p->nCodec;
  if (TargetVideo(c)) {
    VudevU::_VPACKET_INFO_& v = p->stVideo;
    const uint32_t count = video_count_.load(std::memory_order_relaxed);
    uint32_t ts = v.nTimeStamp;
    if (p_.regenerate != 0) {
      ts = static_cast<uint32_t>(static_cast<float>(count) * 1000.0f / fps);
    } else if (jump_threshold_ != 0) {
      if (!jump_started_) {
        jump_started_ = true;
        last_raw_ = last_emitted_ = ts;
        interval_ = v.fFrameRate > 0 ? static_cast<uint32_t>(1000.0f / v.fFrameRate) : 40;
      } else {
        const uint32_t d = ts - last_raw_;
        if (d > jump_threshold_) {
          last_emitted_ += interval_;
          last_raw_ = ts;
          ts = last_emitted_;
        } else if (ts - last_emitted_ > jump_threshold_) {
          interval_ = d;
          last_raw_ = ts;
          last_emitted_ += d;
          ts = last_emitted_;
        } else {
          interval_ = d;
          last_raw_ = last_emitted_ = ts;
        }
      }
    }
    v.nTimeStamp = ts;
    if (v.nFrameType == 0x1001 && keep_source_time_ == 0) StampGlobalTime(p, ts);
    v.nFrameNum = count;
    if (keep_source_time_ == 0) v.nFrameNumExt = count;
    if (first_video_ts_ < 0) first_video_ts_ = ts;
    const uint32_t since = ts - static_cast<uint32_t>(first_video_ts_);
    if (mode_ == 2 && jump_threshold_ == 0 &&
        (since > p_.switch_time || written_ + p->nDataLen > p_.switch_size) &&
        (count > 3 || ts < 48000)) {
      first_video_ts_ = ts;
      switch_pending_ = true;
    }
    p->reserved1[0] = 0;
    video_count_.store(count + 1, std::memory_order_relaxed);
    return FC_OK;
  }
  if (TargetAudio(c)) {
    if (target_.nAudioNum == 0) return FC_OK;
    const uint32_t count = audio_count_.load(std::memory_order_relaxed);
    const double duration = AudioDuration();
    // Demultiplexers that do not parse the audio frames leave its
    // parameters to the stream's description, which the target now holds.
    VudevU::_APACKET_INFO_& a = p->stAudio;
    const FC_AUDIO_INFO_STRU& t = target_.stAudioInfo[0];
    if (a.nChannels == 0) a.nChannels = t.nChannels;
    if (a.nSampleRate == 0) a.nSampleRate = t.nSampleRate;
    if (a.nBitsPerSample == 0) a.nBitsPerSample = t.nBitsPerSample;
    if (a.nBitRate == 0) a.nBitRate = t.nBitRate;
    uint32_t& ts = a.nTimeStamp;
    // Streams whose audio runs on a clock of its own (RTP's, from another
    // origin) are put on the video's, from where both began.
    if (first_audio_ts_ < 0 && ts != 0 && first_video_ts_ >= 0) {
      const int32_t apart = static_cast<int32_t>(static_cast<uint32_t>(first_video_ts_) - ts);
      audio_shift_ = apart > 10000 || apart < -10000 ? static_cast<uint32_t>(apart) : 0;
    }
    if (ts != 0) ts += audio_shift_;
    if (ts == 0 || p_.regenerate != 0) {
      ts = static_cast<uint32_t>(count * duration);
    } else if (first_audio_ts_ < 0) {
      first_audio_ts_ = ts;
      audio_clock_ = ts;
    } else if (keep_source_time_ == 0) {
      const double d = static_cast<double>(ts) - audio_clock_;
      if (d > 1000 && d < jump_threshold_) {
        audio_clock_ = ts;
      } else {
        // AAC and the other framed codecs run on their own clock; source
        // jitter does not reach the file.
        audio_clock_ += duration;
        ts = static_cast<uint32_t>(audio_clock_);
      }
    }
    // MP4 times its tracks from the first video frame: audio from before it
    // has no place in the file.
    if (target_.enSysFormat == 5 && first_video_ts_ >= 0 &&
        static_cast<int32_t>(ts - static_cast<uint32_t>(first_video_ts_)) < 0) {
      return FC_E_NEEDMORE;
    }
    p->reserved1[0] = 0;
    audio_count_.store(count + 1, std::memory_order_relaxed);
    return FC_OK;
  }
  if (c == 0xBDBF) {
    if (p_.regenerate != 0) return FC_E_SUPPORT;
    p->reserved1[0] = 2;
    return FC_OK;
  }
  return FC_E_SUPPORT;
}

// MP4 keeps frames in decoding order with a decode time each and the
// presentation time as an offset from it. Streams with B frames arrive in
// decoding order with presentation times out of order: stamping those as
// decode times lost and misplaced pictures. Until the first frame out of
// order the decode time follows the time stamps as the muxer's own stamping
// did (a repeated or earlier stamp adds the last step). From there it runs
// a frame interval per frame, never past the latest presentation time nor
// more than the deepest reordering (16 frames) behind it. The muxer takes it
// as a count of 1 ms frames from the file's first frame.
void CFCPullThread::SetDecodeTime(_PACKET_INFO_* packet) {
  VudevU::_VPACKET_INFO_& v = packet->stVideo;
  if (!decode_started_) {
    decode_started_ = true;
    reordered_ = false;
    decode_origin_ = v.nTimeStamp;
    decode_ms_ = 0;
    decode_step_ = 40;
    latest_pts_ = 0;
  } else {
    const float fps =
        target_.stVideoInfo[0].fFrameRate > 0 ? target_.stVideoInfo[0].fFrameRate : 25;
    const double step = 1000.0 / fps;
    const double window = 16 * step;
    const int64_t pts = static_cast<int32_t>(v.nTimeStamp - decode_origin_);
    if (!reordered_ && pts > latest_pts_) {
      decode_step_ = static_cast<double>(pts - latest_pts_);
      decode_ms_ += decode_step_;
      v.nTimeStamp = decode_origin_ + static_cast<uint32_t>(decode_ms_);
    } else if ((!reordered_ && pts == latest_pts_) || pts < latest_pts_ - window || pts < 0) {
      // A repeated stamp or a jump back, not a reordering: the frame shows
      // at its decode time, as a file cannot go back in time.
      decode_ms_ += reordered_ ? step : decode_step_;
      v.nTimeStamp = decode_origin_ + static_cast<uint32_t>(decode_ms_);
    } else {
      reordered_ = true;
      double d = decode_ms_ + step;
      const double latest = static_cast<double>(pts > latest_pts_ ? pts : latest_pts_);
      if (d > latest) d = latest;
      if (d < latest - window) d = latest - window;
      if (d < decode_ms_ + 1) d = decode_ms_ + 1;
      decode_ms_ = d;
    }
    if (pts > latest_pts_) latest_pts_ = pts;
  }
  v.nVideoWord3 = 1;  // the muxer's reorder mode: decode time = frame count x interval
  v.nVideoWord1 = 1;
  v.nFrameNumExt = static_cast<uint32_t>(decode_ms_);
}

// Key frames carry the wall-clock time: the first takes the configured time
// (when the packet has none, or the configuration is forced), else its own,
// else the machine's; later ones advance it by their time stamps.
void CFCPullThread::StampGlobalTime(_PACKET_INFO_* p, uint32_t ts) {
  uint16_t carried[8];
  memcpy(carried, p->stAbsTime, sizeof carried);
  if (global_started_) {
    fc::AddMilliseconds(&global_, static_cast<int32_t>(ts - last_global_ts_));
  } else {
    const FC_GLOBAL_TIME_STRU* set = p_.global_time;
    if (set != nullptr && set->nYear != 0 && (carried[0] == 0 || p_.force_global_time != 0)) {
      global_ = *set;
    } else if (carried[0] != 0) {
      global_ = FC_GLOBAL_TIME_STRU{carried[0], carried[1], carried[2], carried[3],
                                    carried[4], carried[5], carried[6], carried[7]};
    } else {
      const time_t now = time(nullptr);
      struct tm t {};
      localtime_r(&now, &t);
      global_ = FC_GLOBAL_TIME_STRU{
          static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
          static_cast<uint16_t>(t.tm_wday),        static_cast<uint16_t>(t.tm_mday),
          static_cast<uint16_t>(t.tm_hour),        static_cast<uint16_t>(t.tm_min),
          static_cast<uint16_t>(t.tm_sec),         0};
    }
    global_started_ = true;
  }
  last_global_ts_ = ts;
  const uint16_t stamp[8] = {global_.nYear, global_.nMonth,  carried[2],      global_.nDay,
                             global_.nHour, global_.nMinute, global_.nSecond, global_.nMilliSecond};
  memcpy(p->stAbsTime, stamp, sizeof stamp);
  const uint16_t shown[8] = {global_.nYear, global_.nMonth,  global_.nDay,    global_.nDay,
                             global_.nHour, global_.nMinute, global_.nSecond, global_.nMilliSecond};
  memcpy(detailed_.nAbsTime, shown, sizeof shown);
}

uint32_t CFCPullThread::InitMux() {
  VudevU::_MEDIA_INFO_ media{};
  const uint32_t f = target_.enSysFormat;
  media.enSysFormat = (f >= 1 && f <= 7) || f == 0x104 ? f : f == 10 ? 8 : 0;
  media.nVideoNum = 1;
  media.stVideoInfo[0].enCodec = MapCodec(target_.stVideoInfo[0].enCodec);
  media.stVideoInfo[0].nWidth = target_.stVideoInfo[0].nWidth;
  media.stVideoInfo[0].nHeight = target_.stVideoInfo[0].nHeight;
  media.stVideoInfo[0].fFrameRate = target_.stVideoInfo[0].fFrameRate;
  media.nAudioNum = target_.nAudioNum != 0 ? 1 : 0;
  if (media.nAudioNum != 0) {
    const FC_AUDIO_INFO_STRU& a = target_.stAudioInfo[0];
    media.stAudioInfo[0].enCodec = MapCodec(a.enCodec);
    media.stAudioInfo[0].nChannels = a.nChannels;
    media.stAudioInfo[0].nBitsPerSample = a.nBitsPerSample;
    media.stAudioInfo[0].nSampleRate = a.nSampleRate;
    media.stAudioInfo[0].nBitRate = a.nBitRate;
  }
  VudevU::_MUX_SPECIFIC_PARAM_ spec{};
  switch (f) {
    case 1:
    case 7:
    case 10:
      spec.nWord[1] = 1;
      break;
    case 2:
    case 3:
      spec.nWord[0] = packet_size_ != 0 ? packet_size_ : 5120;
      spec.nWord[1] = spec.nWord[2] = 1;
      break;
    case 4:
      spec.nWord[0] = packet_size_ != 0 ? packet_size_ : 5120;
      break;
    case 5:
      spec.nWord[0] = packet_size_;
      spec.nWord[1] = 1;
      spec.nWord[2] = index_first_;
      spec.nWord[3] = mp4_private_;
      break;
    default:
      return FC_E_SUPPORT;
  }
  muxer_ = MediaMuxer_New(&media);
  if (muxer_ == nullptr) return FC_E_RESOURCE;
  decode_started_ = reordered_ = false;
  if (MediaMuxer_SetSpecificParam(muxer_, &spec) != 0 ||
      (p_.key != nullptr && MediaMuxer_SetEncryptKey(muxer_, p_.key) != 0)) {
    MediaMuxer_Delete(muxer_);
    muxer_ = nullptr;
    return FC_E_PARAMETER;
  }
  return FC_OK;
}

uint32_t CFCPullThread::MuxProc(_PACKET_INFO_* packet) {
  if (packet == nullptr) return FC_E_PARAMETER;
  uint32_t r = CheckPacketInfo(packet);

  if (r != FC_OK) {
    VU_LOG(5, "CheckPacketInfo Failed! nRet is %x!", r);
    return r;
  }
  if (ff_mux_) return FfmpegMux(packet);
  // A new file starts with a key frame, so that every part plays from its
  // first picture.
  if (switch_pending_ && IsVideoCodec(packet->nCodec) && packet->stVideo.nFrameType == 0x1001) {
    OutputRemainData();
    switch_pending_ = false;
    r = RecreateTargetFile();
    if (r != FC_OK) return r;
  }
  if (muxer_ == nullptr) {
    r = InitMux();
    if (r != FC_OK) {
      VU_LOG(5, "InitMux Failed! nRet is %x!", r);
      return r;
    }
  }
  if (target_.enSysFormat == 5 && IsVideoCodec(packet->nCodec)) SetDecodeTime(packet);
  const int m = MediaMuxer_InputOnePacket(muxer_, packet);
  if (m != 0) {
    VU_LOG(5, "MediaMuxer_InputOnePacket Failed! nRet is %d!", m);
    return FC_E_PARAMETER;
  }
  Drain();
  return FC_OK;
}

// Codecs the VudevU records know, and those only FFmpeg's encoders make
// for this target.
bool CFCPullThread::TargetVideo(uint32_t c) const {
  return IsVideoCodec(c) || (ff_video_ && c == target_.stVideoInfo[0].enCodec);
}

bool CFCPullThread::TargetAudio(uint32_t c) const {
  return IsAudioCodec(c) || (ff_audio_ && c == target_.stAudioInfo[0].enCodec);
}

uint32_t CFCPullThread::InitFfmpeg() {
  if (ff_failed_) return FC_E_RESOURCE;
  if (ff_) return FC_OK;
  ff_ = std::make_unique<CFFProc>();
  const _FC_FFENCMUX_PARAM_ param{ff_mux_ ? path_.c_str() : nullptr, &target_};
  const uint32_t r = ff_->SetEncMuxParam(&param, ff_video_, ff_audio_, ff_mux_);
  if (r != FC_OK) {
    VU_LOG(5, "FFmpeg SetEncMuxParam failed [%x]", r);
    ff_.reset();
    ff_failed_ = true;  // once: not again for every frame
    ErrorMessage(2);
  }
  return r;
}

// A picture or PCM through FFmpeg's encoder; what it gives is muxed as the
// own encoders' output is.
uint32_t CFCPullThread::FfmpegEncode(const _FC_FRAME_INFO_& frame, unsigned char* data,
                                     uint32_t length) {
  uint32_t r = InitFfmpeg();
  if (r != FC_OK) return r;
  VudevU::_DECODEDDATA_INFO_ in = frame.stDecoded;
  in.pData = data;
  in.nDataLen = length;
  const bool video = in.nDataType != VudevU::DD_PCM16;
  if (video) PostProc(&in);
  unsigned char* out = nullptr;
  uint32_t out_length = 0, count = 0, key = 0;
  r = ff_->EncodeFrame(&in, &out, &out_length, &count, &key);
  if (r != FC_OK) return r;
  const bool held = count == 0 || out_length == 0;
  _PACKET_INFO_ packet = frame.stPacket;
  packet.pData = held ? nullptr : out;
  packet.nDataLen = held ? 0 : out_length;
  packet.nSysWord2 = 0;
  packet.nEncrypt = packet.nEncryptRound = 0;
  if (video) {
    const FC_VIDEO_INFO_STRU& t = target_.stVideoInfo[0];
    packet.nCodec = t.enCodec;
    packet.stVideo.nFrameType = key != 0 ? 0x1001 : 0x1003;
    packet.stVideo.fFrameRate = t.fFrameRate;
    packet.stVideo.nWidth = t.nWidth;
    packet.stVideo.nHeight = t.nHeight;
  } else {
    const FC_AUDIO_INFO_STRU& t = target_.stAudioInfo[0];
    packet.nCodec = t.enCodec;
    packet.stAudio.nChannels = t.nChannels;
    packet.stAudio.nSampleRate = t.nSampleRate;
    packet.stAudio.nBitRate = t.nBitRate;
  }
  _PACKET_INFO_& last = ff_last_[video ? 0 : 1];
  if (held) {
    // Held by the encoder. Before anything of this kind was muxed, the
    // first frame held describes (and stamps) what the drain gives at the end.
    if (last.nCodec == 0) last = packet;
    return FC_E_NEEDMORE;
  }
  if (video) EncodedPicture(packet);
  template_ = packet;
  last = packet;
  return MuxProc(&packet);
}

// What FFmpeg's encoders still hold at the end, into the own muxer after
// the last packet of each: a picture an encoder keeps back would be lost.
// False when some of it could not be muxed.
bool CFCPullThread::DrainFfmpegEncoders() {
  // Each drained packet is stamped from the last one muxed before the end,
  // not from the one drained before it.
  const _PACKET_INFO_ base[2] = {ff_last_[0], ff_last_[1]};
  const uint32_t r = ff_->EndEncode(
      [this, &base](int kind, const uint8_t* data, uint32_t length, bool key, int64_t after_ms) {
        if (base[kind].nCodec == 0) return true;  // nothing of this kind came in
        _PACKET_INFO_ packet = base[kind];
        packet.pData = const_cast<uint8_t*>(data);
        packet.nDataLen = length;
        const uint32_t after = static_cast<uint32_t>(std::clamp<int64_t>(after_ms, 0, INT32_MAX));
        if (kind == 0) {
          VudevU::_VPACKET_INFO_& v = packet.stVideo;
          v.nTimeStamp += after;
          v.nRelTimeStamp += after;
          v.nFrameType = key ? 0x1001 : 0x1003;
          EncodedPicture(packet);
        } else {
          packet.stAudio.nTimeStamp += after;
        }
        const uint32_t m = fc::pull_test::refuse_drained.load() ? FC_E_PARAMETER : MuxProc(&packet);
        return m == FC_OK || m == FC_E_NEEDMORE;
      });
  if (r != FC_OK) VU_LOG(5, "FFmpeg encoders' last packets not all muxed [%x]", r);
  return r == FC_OK;
}

uint32_t CFCPullThread::FfmpegMux(_PACKET_INFO_* packet) {
  const uint32_t r = InitFfmpeg();
  if (r != FC_OK) return r;
  // The first word names the stream: 0 video, 1 audio.
  if (TargetVideo(packet->nCodec)) {
    packet->reserved1[0] = 0;
  } else if (TargetAudio(packet->nCodec)) {
    packet->reserved1[0] = 1;
  } else {
    return FC_E_SUPPORT;
  }
  const uint32_t m = ff_->MuxFrame(packet);
  if (m == FC_OK) {
    written_ += packet->nDataLen;
  } else if (m != FC_E_NEEDMORE) {
    VU_LOG(5, "FFmpeg MuxFrame failed [%x]", m);
  }
  return m;
}

void CFCPullThread::Drain() {
  for (int guard = 0; guard < 1 << 20; ++guard) {
    _MUX_OUTPUT_INFO_ out{};
    if (MediaMuxer_OutputData(muxer_, &out) != 0) return;
    if (out.pData == nullptr || out.nDataLen == 0) continue;
    if (mode_ == 1) {
      ResponseTgtDataCB(out);
    } else {
      DumpFile(out);
    }
  }
}

uint32_t CFCPullThread::OutputRemainData() {
  if (muxer_ == nullptr) return FC_E_CALLORDER;
  const uint32_t f = target_.enSysFormat;
  if (f != 5 && f != 7 && f != 10) return FC_OK;
  _PACKET_INFO_ end{};
  end.nDataLen = 0xFFFFFFFFu;
  if (MediaMuxer_InputOnePacket(muxer_, &end) != 0) {
    VU_LOG(5, "Pull Set Mux End err [%x]", 0u);
    return FC_E_FLUSH;
  }
  Drain();
  return FC_E_FLUSH;
}

void CFCPullThread::BufferSideFile() {
  if (!side_buffer_) side_buffer_.reset(new (std::nothrow) char[kSideBuffer]);
  // Without it the stdio default buffer serves.
  if (side_buffer_) setvbuf(side_file_, side_buffer_.get(), _IOFBF, kSideBuffer);
}

bool CFCPullThread::Write(FILE* f, const void* data, size_t length) {
  return f != nullptr && fwrite(data, 1, length, f) == length;
}

void CFCPullThread::ErrorMessage(uint32_t detail) {
  if (!p_.messages.Wants(FC_MSG_ERROR)) return;
  FC_MSGCB_INFO_STRU info{};
  info.nWord[1] = FC_MSG_ERROR;
  info.nWord[13] = detail;
  p_.messages.Send(&info);
}

uint32_t CFCPullThread::DumpFile(const _MUX_OUTPUT_INFO_& out) {
  if (target_file_ == nullptr) return FC_E_CALLORDER;
  const uint32_t f = target_.enSysFormat;
  bool ok = true;
  if (SideFileFormat(f, index_first_)) {
    if (side_file_ == nullptr && packet_size_ == 0) return FC_E_CALLORDER;
    if (out.nOutputType != VudevU::MUX_OUT_INDEX) {
      const bool to_side = f == 10 || packet_size_ == 0;
      ok = Write(to_side ? side_file_ : target_file_, out.pData, out.nDataLen);
      written_ += out.nDataLen;
      if (to_side) side_written_ += out.nDataLen;
    } else if (f == 5 && packet_size_ != 0) {
      ok = fseeko(target_file_, 0, SEEK_SET) == 0 && Write(target_file_, out.pData, out.nDataLen) &&
           fseeko(target_file_, 0, SEEK_END) == 0;
    } else {
      const uint32_t r = FinishSideFile(out);
      if (r != FC_OK) return r;
      ok = !finish_failed_;
    }
  } else if (f == 7 && out.nOutputType == VudevU::MUX_OUT_HEADER) {
    ok = fseeko(target_file_, 0, SEEK_SET) == 0 && Write(target_file_, out.pData, out.nDataLen) &&
         fseeko(target_file_, 0, SEEK_END) == 0;
  } else if (f == 4 && out.nOutputType != VudevU::MUX_OUT_HEADER) {
    const uint32_t length = out.nDataLen;
    ok = Write(target_file_, &length, 4) && Write(target_file_, out.pData, out.nDataLen);
    written_ += 4 + uint64_t{out.nDataLen};
  } else {
    ok = Write(target_file_, out.pData, out.nDataLen);
    written_ += out.nDataLen;
  }
  if (!ok) ErrorMessage(2);
  return FC_OK;
}

// The index at offset 0, then the side file behind it; the copy is checked
// on disk before the side file may go, since until then it is the
// recording's only complete copy.
uint32_t CFCPullThread::FinishSideFile(const _MUX_OUTPUT_INFO_& out) {
  finish_failed_ = true;
  if (side_file_ == nullptr) return FC_E_CALLORDER;
  const uint8_t* head = out.pData;
  uint32_t head_length = out.nDataLen;
  if (target_.enSysFormat == 10 && head_length >= 8) {
    // The FLV index ends the tag stream with its first 4 bytes.
    if (!Write(side_file_, head, 4)) return FC_OK;
    side_written_ += 4;
    head += 4;
    head_length -= 4;
  }
  if (fflush(side_file_) != 0 || fseeko(target_file_, 0, SEEK_SET) != 0 ||
      !Write(target_file_, head, head_length) || fflush(target_file_) != 0) {
    return FC_OK;
  }
  struct stat side {};
  if (fstat(fileno(side_file_), &side) != 0) return FC_OK;
  const off_t side_size = side.st_size;
  const uint32_t copied =
      CopySideFile(fileno(side_file_), fileno(target_file_), head_length, side_size);
  if (copied != FC_OK) return copied == FC_E_RESOURCE || copied == FC_E_NODATA ? copied : FC_OK;
  if (fseeko(target_file_, 0, SEEK_END) != 0) return FC_OK;
  // Every write above was checked; what remains is that the buffered bytes
  // were taken and that the target is exactly the index and the side file.
  // Reading the whole target back would double the end of a long recording
  // for no more certainty.
  struct stat st {};
  if (fflush(target_file_) != 0 || fstat(fileno(target_file_), &st) != 0 ||
      st.st_size != static_cast<off_t>(head_length) + side_size) {
    return FC_OK;
  }
  index_done_ = true;
  finish_failed_ = false;
  return FC_OK;
}

uint32_t CFCPullThread::ResponseTgtDataCB(const _MUX_OUTPUT_INFO_& out) {
  detailed_.nTargetFormat = target_.enSysFormat;
  if (p_.data_cb == nullptr && p_.detailed_cb == nullptr) return FC_OK;
  const uint32_t f = target_.enSysFormat;
  uint32_t kind = 0, type = 0;
  switch (out.nOutputType) {
    case 1:
      type = f == 5 || f == 7 || f == 10 ? 5 : 4;
      detailed_.nStreamKind = 0;
      break;
    case 2:
      type = mark_last_ != 0 && out.bLastPiece != 0 ? 9 : 1;
      detailed_.nCodec = target_.stVideoInfo[0].enCodec;
      detailed_.fFrameRate = target_.stVideoInfo[0].fFrameRate;
      detailed_.nFrameCount = video_count_.load();
      detailed_.nWidthOrChannels = target_.stVideoInfo[0].nWidth;
      detailed_.nHeightOrSampleRate = target_.stVideoInfo[0].nHeight;
      detailed_.nFurther = template_.nSysWord;
      break;
    case 3:
      kind = 1;
      type = mark_last_ != 0 && out.bLastPiece != 0 ? 10 : 2;
      detailed_.nCodec = target_.stAudioInfo[0].enCodec;
      detailed_.nAudioBitRate = target_.stAudioInfo[0].nBitRate;
      detailed_.nFrameDetail = target_.stAudioInfo[0].nBitsPerSample;
      detailed_.nHeightOrSampleRate = target_.stAudioInfo[0].nSampleRate;
      detailed_.nFrameCount = audio_count_.load();
      break;
    case 4:
      kind = 2;
      type = 3;
      detailed_.nCodec = 0;
      detailed_.nFrameDetail = template_.stPrivt.nPrivtType;
      break;
    case 5:
      type = 6;
      break;
    case 6:
      type = 7;
      break;
    case 7:
      type = 11;
      break;
    default:
      return FC_E_PARAMETER;
  }
  fc::CallbackScope scope(p_.messages.handle);
  if (p_.detailed_cb != nullptr) {
    detailed_.nDataType = type;
    detailed_.bFirstPiece = out.bFirstPiece != 0;
    detailed_.bLastPiece = out.bLastPiece != 0;
    detailed_.nStreamKind = kind;
    detailed_.pData = out.pData;
    detailed_.nDataLen = out.nDataLen;
    p_.detailed_cb(&detailed_, p_.detailed_user);
  } else {
    p_.data_cb(kind, type, out.pData, out.nDataLen, p_.data_user);
  }
  return FC_OK;
}

uint32_t CFCPullThread::RecreateTargetFile() {
  if (muxer_ != nullptr) MediaMuxer_Delete(muxer_);
  muxer_ = nullptr;
  if (mode_ != 2) return InitMux();
  const uint32_t r = InitMux();
  if (r != FC_OK) return r;
  std::string stem, ext;
  if (!SplitExtension(path_, &stem, &ext)) return FC_E_NODATA;
  if (side_file_ != nullptr) {
    fclose(side_file_);
    side_file_ = nullptr;
    // A side file whose copy did not complete stays where it is.
    if (index_done_ || side_written_ == 0) unlink(side_path_.c_str());
    side_file_ = OpenSideFile(stem, &side_path_);
    if (side_file_ == nullptr) {
      fclose(target_file_);
      target_file_ = nullptr;
      return FC_E_NODATA;
    }
    BufferSideFile();
  }
  if (target_file_ != nullptr) fclose(target_file_);
  target_file_ = nullptr;
  switch_counter_ = switch_counter_ >= 99 ? 0 : switch_counter_ + 1;
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char stamp[40];
  snprintf(stamp, sizeof stamp, "_%04d%02d%02d%02d%02d%02d%02u", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, switch_counter_);
  const std::string next = stem + stamp + ext;
  target_file_ = OpenNew(next, true, false);
  if (target_file_ == nullptr) return FC_E_NODATA;
  written_ = side_written_ = 0;
  index_done_ = finish_failed_ = false;
  if (p_.messages.Wants(FC_MSG_NEWFILE)) {
    FC_MSGCB_INFO_STRU info{};
    info.nWord[1] = FC_MSG_NEWFILE;
    p_.messages.Send(&info, false);
  }
  return FC_OK;
}

void CFCPullThread::CloseFiles() {
  if (target_file_ != nullptr) fclose(target_file_);
  target_file_ = nullptr;
  if (side_file_ != nullptr) fclose(side_file_);
  side_file_ = nullptr;
}

uint32_t CFCPullThread::Stop() {
  post_.Clear();
  if (!running_.load() && !worker_.joinable()) return FC_OK;
  CFCBufCtrl* ring = p_.ring;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!drained_.load() && !paused_.load() && std::chrono::steady_clock::now() < deadline) {
    const uint64_t seen = ring->Tick();
    ring->PostOneSem(1);
    ring->WaitTick(seen + 1, 5);
  }

  // The worker ends before the muxer is flushed here, so the two never mux
  // at the same time.
  running_.store(false, std::memory_order_release);
  ring->PostOneSem(1);
  if (worker_.joinable()) worker_.join();
  post_.Clear();  // and what the drain read from the stream
  // Frames still in the ring are lost: the stop says so.
  cut_short_ = ring->GetDataNode() != nullptr;
  uint32_t result = FC_OK;
  if (ff_) {
    if (!ff_mux_ && !DrainFfmpegEncoders()) result = FC_E_NODATA;
    if (ff_->EndMux() != FC_OK) result = FC_E_NODATA;
    ff_.reset();
  } else if (ff_mux_) {
    result = FC_E_NODATA;  // the muxer was never made: nothing was recorded
  }
  ff_mux_ = ff_failed_ = ff_video_ = ff_audio_ = false;
  ff_last_[0] = ff_last_[1] = _PACKET_INFO_{};
  if (muxer_ != nullptr) OutputRemainData();
  if (muxer_ != nullptr) MediaMuxer_Delete(muxer_);
  muxer_ = nullptr;
  if (audio_encoder_ != nullptr) MediaAEncode_Delete(audio_encoder_);
  audio_encoder_ = nullptr;
  delete video_encoder_;
  video_encoder_ = nullptr;
  if (postproc_ != nullptr) MediaPostProc_Delete(postproc_);
  postproc_ = nullptr;
  stream_lines_.clear();
  const bool had_side = side_file_ != nullptr;
  CloseFiles();
  if (had_side) {
    if (index_done_ || side_written_ == 0) {
      if (unlink(side_path_.c_str()) != 0) VU_LOG(3, "remove err!! path[%s]", side_path_.c_str());
      if (!index_done_) result = FC_E_NODATA;  // nothing was recorded
    } else {
      ErrorMessage(2);
      result = FC_E_NODATA;
    }
  }
  side_path_.clear();
  switch_pending_ = false;
  switch_counter_ = 0;
  first_video_ts_ = first_audio_ts_ = -1;
  video_count_ = audio_count_ = 0;
  audio_clock_ = 0;
  audio_shift_ = 0;
  jump_started_ = false;
  global_started_ = false;
  written_ = side_written_ = 0;
  index_done_ = finish_failed_ = false;
  drained_ = true;
  paused_ = false;
  mode_ = 0;
  return result;
}
