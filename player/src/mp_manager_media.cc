// Media headers the manager builds itself (from a session description, from
// the inspection of collected data), the session-description parser, and
// the handling of a header seen again in the data.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <memory>
#include <new>
#include <string>

#include "media_inspect.h"
#include "mp_manager.h"
#include "playq7_log.h"
#include "sdp_text.h"
#include "source.h"
#include "splitter.h"

namespace {

constexpr size_t kLineMax = 16383;
constexpr uint32_t kConfigMax = 1024;

void Put16(uint8_t* h, int at, uint32_t v) {
  h[at] = static_cast<uint8_t>(v);
  h[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* h, int at, uint32_t v) {
  for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get16(const uint8_t* h, int at) { return h[at] | h[at + 1] << 8; }
uint32_t Get32(const uint8_t* h, int at) {
  return h[at] | h[at + 1] << 8 | h[at + 2] << 16 | static_cast<uint32_t>(h[at + 3]) << 24;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A cursor over one NUL-terminated line (the line buffer bounds every scan).
struct Scan {
  const char* p;
  void SkipSpace() {
    while (Space(*p)) ++p;
  }
  // Characters up to a delimiter of `delims` or NUL; cut at `max` - 1, the
  // cursor still moves over all of it and stops on the delimiter.
  std::string Token(const char* delims, size_t max) {
    SkipSpace();
    std::string t;
    while (*p != 0 && strchr(delims, *p) == nullptr) {
      if (t.size() + 1 < max) t.push_back(*p);
      ++p;
    }
    return t;
  }
  void Skip(char c) {
    if (*p == c) ++p;
  }
};

_RTP_SESSION_MEDIA_* Entry(_RTP_SESSION_IF_* s, int pt) {
  for (uint32_t i = 0; i < s->nCount && i < 3; ++i)
    if (s->media[i].nPayloadType == pt) return &s->media[i];
  return nullptr;
}

void MediaLine(const char* line, _RTP_SESSION_IF_* s) {
  Scan c{line};
  const std::string kind = c.Token(" \t\r\n", 64);
  const int k = kind == "audio" ? 0 : kind == "video" ? 1 : -1;
  if (k < 0 || s->nCount >= 2) return;
  c.Token(" \t\r\n", 64);  // port
  c.Token(" \t\r\n", 64);  // protocol
  const int pt = atoi(c.Token(" \t\r\n", 64).c_str());
  _RTP_SESSION_MEDIA_& e = s->media[s->nCount++];
  e.nMediaKind = k;
  e.nPayloadType = pt;
  static const struct {
    int pt, codec, clock;
  } kStatic[] = {{0, 0x7110, 8000},   {8, 0x7111, 8000}, {11, 0x7001, 16000},
                 {14, 0x2000, 90000}, {26, 4, 90000},    {104, 0x2001, 16000}};
  for (const auto& st : kStatic) {
    if (st.pt == pt) {
      e.nCodec = st.codec;
      e.nClockRate = st.clock;
    }
  }
}

void RtpMap(const char* line, _RTP_SESSION_IF_* s) {
  Scan c{line};
  const int pt = atoi(c.Token(" \t/", 64).c_str());
  _RTP_SESSION_MEDIA_* e = Entry(s, pt);
  if (e == nullptr) return;
  c.SkipSpace();
  c.Skip('/');
  const std::string name = c.Token("/ ", 256);
  if (pt >= 96) {
    static const struct {
      const char* name;
      int codec;
    } kNames[] = {
        {"H264", 0x100},           {"MP4V-ES", 3},      {"H265", 5},      {"mpeg4-generic", 0x2001},
        {"MPEG4-GENERIC", 0x2001}, {"G726-16", 0x7262}, {"G7221", 0x7221}};
    for (const auto& n : kNames)
      if (name == n.name) e->nCodec = n.codec;
  }
  c.Skip('/');
  e->nClockRate = atoi(c.Token("/", 64).c_str());
  // An audio encoding's channel count follows its rate; without it the stream is mono.
  if (e->nMediaKind == 0 && *c.p == '/') {
    c.Skip('/');
    const int channels = atoi(c.Token("/ \t", 64).c_str());
    if (channels >= 1 && channels <= 8) e->nChannels = channels;
  }
}

// The channels of an AAC decoder configuration (its object type, sampling index and channel
// configuration at the front); 0 when it does not say.
int AacConfigChannels(const uint8_t* b, size_t n) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits = bits << 8 | (i < n ? b[i] : 0);
  int at = 0;
  auto take = [&](int count) {
    const uint32_t v = static_cast<uint32_t>(bits >> (64 - at - count)) & ((1u << count) - 1);
    at += count;
    return v;
  };
  if (take(5) == 31) take(6);
  if (take(4) == 15) take(24);
  if (static_cast<size_t>(at + 4) > n * 8) return 0;
  const uint32_t config = take(4);
  return config == 7 ? 8 : static_cast<int>(config);
}

// false: a configuration would not fit its record.
bool Fmtp(const char* line, _RTP_SESSION_IF_* s) {
  Scan c{line};
  const int pt = atoi(c.Token(" \t", 64).c_str());
  _RTP_SESSION_MEDIA_* e = Entry(s, pt);
  if (e == nullptr) return true;
  for (;;) {
    c.SkipSpace();
    c.Skip('/');
    if (*c.p == 0) return true;
    const std::string name = c.Token("=", 256);
    c.Skip('=');
    c.Skip('/');
    const std::string value = c.Token(";", kLineMax + 1);
    c.Skip(';');
    if (e->nCodec == 0x100 && name == "sprop-parameter-sets") {
      size_t at = 0;
      while (at <= value.size()) {
        size_t end = value.find(',', at);
        if (end == std::string::npos) end = value.size();
        const std::string item = value.substr(at, end - at > 1023 ? 1023 : end - at);
        uint8_t bytes[kConfigMax];
        const size_t n = qv::inspect::DecodeBase64(item.c_str(), bytes, sizeof bytes);
        if (e->nConfigLength + n + 4 > kConfigMax) return false;
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        memcpy(e->config + e->nConfigLength, kStart, 4);
        memcpy(e->config + e->nConfigLength + 4, bytes, n);
        e->nConfigLength += static_cast<uint32_t>(n) + 4;
        at = end + 1;
      }
    } else if (e->nCodec == 3 && name == "config") {
      uint8_t bytes[kConfigMax];
      size_t n = 0;
      if (!qv::inspect::DecodeHex(value.c_str(), bytes, sizeof bytes, &n)) return false;
      memcpy(e->config, bytes, n);
      e->nConfigLength = static_cast<uint32_t>(n);
    } else if (e->nCodec == 0x2001 && name == "config") {
      // The stream's own configuration outranks the rtpmap line's count.
      uint8_t bytes[kConfigMax];
      size_t n = 0;
      if (!qv::inspect::DecodeHex(value.c_str(), bytes, sizeof bytes, &n)) return false;
      if (const int channels = AacConfigChannels(bytes, n); channels != 0) e->nChannels = channels;
    }
    if (*c.p == 0) return true;
  }
}

}  // namespace

int CMPManager::ParseSessionText(const char* text, int32_t length, _RTP_SESSION_IF_* s) {
  memset(s, 0, sizeof *s);
  if (text == nullptr || length < 1) return MP_NOERROR;
  int result = MP_NOERROR;
  const size_t n = static_cast<size_t>(length);
  size_t pos = 0;
  std::string line;
  while (pos < n) {
    while (pos < n && Space(text[pos])) ++pos;
    if (pos >= n || text[pos] == 0) break;
    const char type = text[pos++];
    if (pos < n && text[pos] == '=') ++pos;
    line.clear();
    while (pos < n && text[pos] != '\r' && text[pos] != '\n' && text[pos] != 0) {
      if (line.size() < kLineMax) line.push_back(text[pos]);
      ++pos;
    }
    if (type == 'm') {
      MediaLine(line.c_str(), s);
    } else if (type == 'a' && line.compare(0, 7, "rtpmap:") == 0) {
      RtpMap(line.c_str() + 7, s);
    } else if (type == 'a' && line.compare(0, 5, "fmtp:") == 0) {
      if (!Fmtp(line.c_str() + 5, s)) result = MP_E_PARAMETER;
    }
    while (pos < n && text[pos] != '\n' && text[pos] != 0) ++pos;
    if (pos < n && text[pos] == 0) break;
    ++pos;
  }
  return result;
}

int CMPManager::SessionInfoConvert(const _RTP_SESSION_IF_* s, uint8_t* header) {
  memset(header, 0, 40);
  memcpy(header, "IMQZ", 4);
  Put16(header, 8, 4);
  for (uint32_t i = 0; i < s->nCount && i < 3; ++i) {
    const _RTP_SESSION_MEDIA_& e = s->media[i];
    if (e.nMediaKind == 1) {
      Put16(header, 10, static_cast<uint32_t>(e.nCodec));
    } else {
      Put16(header, 12, static_cast<uint32_t>(e.nCodec));
      header[14] = static_cast<uint8_t>(e.nChannels > 0 ? e.nChannels : 1);
      header[15] = 16;
      Put32(header, 16, static_cast<uint32_t>(e.nClockRate));
    }
  }
  return MP_NOERROR;
}

int CMPManager::OpenStreamAdvanced(int kind, _PLAYQ7_SESSION_INFO_* info) {
  if (m_nStatus == MP_STATE_OPENED) Close();
  m_bFileMode = 0;
  if (info == nullptr || info->pText == nullptr || kind != 1 || info->nSessionType != 1) {
    return MP_E_PARAMETER;
  }
  _RTP_SESSION_IF_* session = new (std::nothrow) _RTP_SESSION_IF_;
  if (session == nullptr) return MP_E_ALLOC;
  std::unique_ptr<_RTP_SESSION_IF_> own(session);
  if (ParseSessionText(info->pText, info->nLength, session) != MP_NOERROR) return MP_E_PARAMETER;
  if (session->nCount == 2 && session->media[0].nMediaKind == 1 &&
      session->media[1].nMediaKind == 1) {
    session->media[0] = session->media[1];
    session->media[1] = {};
    session->nCount = 1;
  }
  uint8_t header[40];
  SessionInfoConvert(session, header);
  memset(m_stMediaInfoEx, 0, sizeof m_stMediaInfoEx);
  memcpy(m_stMediaInfoEx, header, 14);
  memcpy(m_stMediaInfoEx + 16, header + 16, 4);
  if (m_pSource == nullptr || m_pRenderer == nullptr || m_pSplitter == nullptr) {
    return MP_E_NO_PROXY;
  }
  _MP_STREAM_DATA_ data{0, 40, header};
  const int r = m_pSource->OpenStream(&data, &m_nStreamNum);
  m_pRenderer->SetStreamMode(static_cast<int>(m_stStreamPara.nStreamMode));
  if (r == MP_NOERROR) {
    if (m_pStreamHeader == nullptr) m_pStreamHeader = new (std::nothrow) uint8_t[40];
    if (m_pStreamHeader != nullptr) memcpy(m_pStreamHeader, header, 40);
    m_nStreamNum = static_cast<int>(m_stStreamPara.nStreamNum);
    m_nStreamMode = static_cast<int>(m_stStreamPara.nStreamMode);
    m_nStatus = MP_STATE_OPENED;
    m_bStreamOpened = 1;
    SetDecodeType(9, 0);
  }
  m_pSplitter->SetRTPSessionInfo(session, 1, m_stMediaInfoEx);
  return r;
}

int CMPManager::MakeMediaInfo(const void* inspect_info, uint8_t* header) {
  const MULTIMEDIA_INFO* info = static_cast<const MULTIMEDIA_INFO*>(inspect_info);
  memset(header, 0, 40);
  memcpy(header, "IMQZ", 4);
  const uint32_t sys = info->system_format;
  if (sys == 1 || sys == 2 || sys == 3 || sys == 5 || sys == 0x8001) Put16(header, 8, sys);
  if (sys == 5) m_nProbeFormat = 5;
  const uint32_t v = info->video_codec;
  if (v == 1 || v == 3 || v == 5 || v == 0x100) Put16(header, 10, v);
  const uint32_t a = info->audio_codec;
  if (a == 0x1011 || a == 0x1012 || a == 0x1013) {
    Put16(header, 12, 0x7221);
  } else if (a == 0x2000 || a == 0x2001 || a == 0x2002 || a == 0x3002 || a == 0x7110 ||
             a == 0x7111 || a == 0x7221 || a == 0x7260) {
    Put16(header, 12, a);
  }
  header[14] = info->audio_channels;
  header[15] = info->bits_per_sample;
  Put32(header, 16, info->sample_rate);
  Put32(header, 20, info->bit_rate);
  return MP_NOERROR;
}

int CMPManager::CheckHeadFromBuf(const uint8_t* bytes, uint32_t length, uint8_t* header) {
  MULTIMEDIA_INFO info{};
  if (bytes == nullptr || Stream_Inspect(bytes, length, &info) != 0) return MP_E_PARAMETER;
  MakeMediaInfo(&info, header);
  m_nProbeDuration = info.video_extra;
  return MP_NOERROR;
}

int CMPManager::CompareAVHead(const uint8_t* header, const _MP_MEDIA_INFO_& info, int* same) {
  bool video =
      info.nVideoCount == 0 || info.pVideo == nullptr || info.pVideo->nCodec == Get16(header, 10);
  bool audio;
  if (info.nAudioCount != 0 && info.pAudio != nullptr) {
    audio = info.pAudio->nCodec == Get16(header, 12) &&
            info.pAudio->nSampleRate == Get32(header, 16) &&
            info.pAudio->nBitRate == Get32(header, 20);
  } else {
    audio = Get16(header, 12) == 0;
  }
  *same = video && audio ? 1 : 0;
  return MP_NOERROR;
}

int CMPManager::CompareMediaHeader(const uint8_t* bytes, uint32_t length, int* handled) {
  if (bytes == nullptr || length != 40 || handled == nullptr) return MP_E_PARAMETER;
  if (m_bNoHeader) {
    *handled = 0;
    return MP_NOERROR;
  }
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  MP_VIDEO_STREAM_RECORD video{};
  MP_AUDIO_STREAM_RECORD audio{};
  _MP_MEDIA_INFO_ info{};
  info.pVideo = &video;
  info.pAudio = &audio;
  const int r = m_pSource->GetMediaInfo(&info);
  if (r != MP_NOERROR) return r;
  const uint32_t format = Get16(bytes, 8);
  *handled = 1;
  std::lock_guard<std::mutex> g(m_csSwitch);
  // While a changed header waits, a header is compared with the newest one waiting, as the
  // source will stand once it has taken that one.
  const _MP_MEDIA_INFO_* now = &info;
  uint32_t now_format = info.nSystemFormat;
  MP_VIDEO_STREAM_RECORD waiting_video{};
  MP_AUDIO_STREAM_RECORD waiting_audio{};
  _MP_MEDIA_INFO_ waiting{};
  if (const SwitchBlock* last = m_bSwitchPending ? NewestSwitchHeader() : nullptr) {
    now_format = static_cast<uint32_t>(last->format);
    if (memcmp(last->bytes.data(), "IMQZ", 4) == 0) {
      waiting.pVideo = &waiting_video;
      waiting.pAudio = &waiting_audio;
      waiting_video.nCodec = Get16(last->bytes.data(), 10);
      waiting.nVideoCount = waiting_video.nCodec != 0 ? 1 : 0;
      waiting_audio.nCodec = Get16(last->bytes.data(), 12);
      waiting_audio.nSampleRate = Get32(last->bytes.data(), 16);
      waiting_audio.nBitRate = Get32(last->bytes.data(), 20);
      waiting.nAudioCount = waiting_audio.nCodec != 0 ? 1 : 0;
      now = &waiting;
    } else if (format == now_format) {
      // A legacy block carries no such fields: only the same bytes are the same header.
      if (memcmp(last->bytes.data(), bytes, 40) == 0) return MP_NOERROR;
      return format == 1 || format == 4 || format == 5 || format == 13
                 ? QueueSwitch(bytes, 0, static_cast<int>(format))
                 : MP_NOERROR;
    }
  }
  if (format != now_format) return QueueSwitch(bytes, 1, static_cast<int>(format));
  int same = 1;
  CompareAVHead(bytes, *now, &same);
  if (!same && (format == 1 || format == 4 || format == 5 || format == 13)) {
    return QueueSwitch(bytes, 0, static_cast<int>(format));
  }
  return MP_NOERROR;
}

// With m_csSwitch held.
const CMPManager::SwitchBlock* CMPManager::NewestSwitchHeader() const {
  const SwitchBlock* last = nullptr;
  for (const SwitchBlock& b : m_vSwitch) {
    if (b.kind == 1) last = &b;
  }
  return last;
}

int CMPManager::QueueSwitch(const uint8_t* header, int reconnect, int format) {
  SwitchBlock b{1, reconnect, format, std::vector<uint8_t>(header, header + 40)};
  m_nSwitchBytes += 40;
  m_vSwitch.push_back(std::move(b));
  if (m_hReadThread[0] == nullptr) {
    // Nothing reads the old stream: it switches now.
    ApplySwitch();
    return MP_NOERROR;
  }
  m_bSwitchPending = 1;
  return MP_NOERROR;
}

// With m_csSwitch held, while a switch is pending: data and the end of input wait behind the
// changed header, in order, as much as the source holds. Real-time data meet their rules as they
// come, by the format of the stream they belong to (the newest header waiting, else the
// source's).
int CMPManager::HoldForSwitch(const _MP_STREAM_DATA_* data, bool bytes) {
  if (bytes && m_nSwitchBytes + data->nLength > m_nSourceBufSize) return MP_E_BUF_FULL;
  if (bytes && m_nStreamMode == 0) {
    uint32_t format = 0;
    if (const SwitchBlock* last = NewestSwitchHeader()) {
      format = static_cast<uint32_t>(last->format);
    } else if (const int r = SourceSystemFormat(&format); r != MP_NOERROR) {
      return r;
    }
    RealTimeRules(data, format);
  }
  SwitchBlock b{bytes ? 0 : 2, 0, 0, {}};
  if (bytes) b.bytes.assign(data->pData, data->pData + data->nLength);
  m_nSwitchBytes += b.bytes.size();
  m_vSwitch.push_back(std::move(b));
  return MP_NOERROR;
}

// Data of a real-time stream (stream mode 0) as they come: a legacy-format stream plays 300 ms
// behind; RTP packets are counted while the statistics are logged.
void CMPManager::RealTimeRules(const _MP_STREAM_DATA_* data, uint32_t format) {
  if (format == 1 && m_nDelay != -1) m_nDelay = 300;
  if (format == 4 && (m_bLogStatus != 0 || PLAYQ7_LOG::LogWrapper::GetInstance()->GetLogFlag(1))) {
    CountRtp(data->pData, data->nLength);
  }
}

// Runs on the read thread under m_csRead once the source has no complete
// frame left: the splitter gives up the old stream's last frame (it waits
// for data that will never come), then the source switches. Data the source
// had no room for go in at the next such step.
int CMPManager::SwitchStep() {
  if (m_pSplitter == nullptr) return MP_E_NO_PROXY;
  {
    std::lock_guard<std::mutex> g(m_csSwitch);
    if (m_nSwitchStage == 2) {
      if (m_vSwitch.empty() || m_vSwitch.front().kind != 1) {
        FeedSwitch(false);
        return MP_NOERROR;
      }
      m_nSwitchStage = 0;  // a further header: the stream before it goes out first
    }
  }
  const int r =
      m_nSwitchStage == 0 ? m_pSplitter->OutPutLastFrame() : m_pSplitter->OutputFrameData();
  if (r == MP_E_LIST_FULL || r == MP_E_LIST_FULL_EX || r == static_cast<int>(0x80000011)) {
    m_nSwitchStage = 1;
    return r;
  }
  m_nSwitchStage = 0;
  std::lock_guard<std::mutex> g(m_csSwitch);
  FeedSwitch(false);
  return MP_NOERROR;
}

// With m_csSwitch held: everything waiting goes to the source at once (a stop clears the source
// afterwards, and without a read thread nothing waits for the old stream).
void CMPManager::ApplySwitch() { FeedSwitch(true); }

// With m_csSwitch held: what waits goes to the source, in order. Unless `all`, the feed stops at
// data the source has no room for (the read thread goes on once it has taken some) and at a
// further header (which waits, as the first did, for the stream before it to go out).
void CMPManager::FeedSwitch(bool all) {
  size_t fed = 0;
  for (; fed < m_vSwitch.size() && m_pSource != nullptr; ++fed) {
    SwitchBlock& b = m_vSwitch[fed];
    if (b.kind == 1) {
      if (!all && fed > 0) break;
      m_pSource->SetVEKHeadChanged(1, b.reconnect, b.format);
      _MP_STREAM_DATA_ d{0, 40, b.bytes.data()};
      m_pSource->InputData(&d, 0);
    } else if (b.kind == 2) {
      m_bInputEnd = 1;
      _MP_STREAM_DATA_ end{0, MP_STREAM_END_LENGTH, nullptr};
      m_pSource->InputData(&end, 0);
    } else {
      _MP_STREAM_DATA_ d{1, static_cast<uint32_t>(b.bytes.size()), b.bytes.data()};
      if (m_pSource->InputData(&d, 0) == MP_E_BUF_FULL && !all) break;
    }
    m_nSwitchBytes -= b.bytes.size();
  }
  if (fed == m_vSwitch.size()) {
    DropSwitch();
    return;
  }
  m_vSwitch.erase(m_vSwitch.begin(), m_vSwitch.begin() + static_cast<std::ptrdiff_t>(fed));
  m_nSwitchStage = m_vSwitch.front().kind == 1 ? 0 : 2;
}

// With m_csSwitch held.
void CMPManager::DropSwitch() {
  m_vSwitch.clear();
  m_nSwitchBytes = 0;
  m_nSwitchStage = 0;
  m_bSwitchPending = 0;
}

int CMPManager::GetHeadBuf(char* out) {
  if (m_pStreamHeader == nullptr) return MP_E_ORDER;
  if (out != nullptr) memcpy(out, m_pStreamHeader, 40);
  return MP_NOERROR;
}

void CMPManager::CountRtp(const uint8_t* d, uint32_t n) {
  if (n <= 12) return;
  const uint32_t stamp = static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
  timeval now;
  gettimeofday(&now, nullptr);
  auto gap = [&](const timeval& last) {
    return (now.tv_sec - last.tv_sec) * 1000.0 + (now.tv_usec - last.tv_usec) / 1000.0;
  };
  if (d[1] == 0x9A || d[1] == 0xA0 || d[1] == 0xE0) {
    const uint32_t t = stamp / 2 / 45;
    m_nVideoTime = t;
    if (m_nVideoRtpCount == 0) {
      m_nFirstVideoTime = m_nLastVideoTime = t;
      m_tvLastVideoRtp = now;
    }
    m_vecFrameTimeInfo.push_back(
        {m_nVideoRtpCount, t, t - m_nFirstVideoTime, 0, now.tv_sec, now.tv_usec});
    const double use = gap(m_tvLastVideoRtp);
    if (m_bLogStatus) {
      printf(
          "ZozoruDIV - Manager RTP Video Inputdata m_nVideoRtpCount=%d, nVidTime=%d, "
          "nFrameTime:%d, timeuse:%f\n",
          m_nVideoRtpCount, t, t - m_nFirstVideoTime, use);
    }
    PLAYQ7_LOG::Notify(
        m_nPort, 1, 6, 0, "Zozorudiv rtp video frame input info,frame count is:", m_nVideoRtpCount,
        ",abs timestamp is:", t, ",Frametims is:", t - m_nFirstVideoTime, ",timeuset is:", use);
    m_tvLastVideoRtp = now;
    m_nLastVideoTime = t;
    ++m_nVideoRtpCount;
    return;
  }
  static const struct {
    int pt;
    const char* name;
    uint32_t clock;
  } kAudio[] = {{0, "G711U", 8000},     {4, "G723", 8000},       {8, "G711A", 8000},
                {11, "PCM16", 8000},    {18, "G729", 8000},      {98, "G722_1", 8000},
                {100, "AAC_LD", 32000}, {102, "G726_16K", 8000}, {103, "G726_32K", 8000},
                {104, "AAC", 32000},    {115, "OPUS", 48000}};
  for (const auto& a : kAudio) {
    if (a.pt != (d[1] & 0x7F)) continue;
    ++m_nAudioRtpCount;
    if (m_nAudioRtpCount >= 2) {
      const uint32_t t = static_cast<uint32_t>(static_cast<uint64_t>(stamp) * 1000 / a.clock);
      const double use = gap(m_tvLastAudioRtp);
      if (m_bLogStatus) {
        printf(
            "ZozoruDIV - Manager RTP Audio Inputdata AudioType:%s, m_nAudioRtpCount=%d, "
            "nAudTime=%d, timeuse:%f\n",
            a.name, m_nAudioRtpCount, t, use);
      }
      PLAYQ7_LOG::Notify(m_nPort, 1, 6, 0,
                         "Zozorudiv rtp audio frame input info,frame count is:", m_nAudioRtpCount,
                         ",audio time is:", t, ",timeuse is:", use, ",len:", n);
    }
    m_tvLastAudioRtp = now;
    return;
  }
}
