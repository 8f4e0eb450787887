// Positions of the manager: totals of a file, the play position, key-frame
// positions, the MP4 byte offset of a time; seeking (the source moves to
// the key frame at or before the target, and this thread decodes from there
// up to the target, shows it at once and queues what follows), stepping one
// frame backward, and back play.
#include <string.h>

#include <algorithm>

#include "display_calls.h"
#include "mp_lock.h"
#include "mp_manager.h"
#include "mp_manager_static.h"
#include "source.h"
#include "splitter.h"

namespace {

bool Idle(int s) { return s == MP_STATE_OPENED || s == MP_STATE_CLOSED || s == MP_STATE_STOPPED; }

bool IsRunning(int s) {
  return s == MP_STATE_PLAYING || s == MP_STATE_PAUSED || s == MP_STATE_STEP_FORWARD ||
         s == MP_STATE_STEP_BACKWARD || s == MP_STATE_BACK_PLAY;
}

// Words of the file-analysis video record (after the codec).
constexpr int kFirstFrameHigh = 0, kLastFrameHigh = 2, kStartTimeHigh = 4, kEndTimeHigh = 6;

int64_t Join(uint32_t high, uint32_t low) {
  return static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low);
}

}  // namespace

// The difference of two 64-bit words of the video record (later minus
// earlier).
int CMPManager::VideoRecordSpan(int later_high, int earlier_high, int64_t* out) {
  _MP_MEDIA_INFO_ info{};
  const int r = GetMediaInfo(&info);
  if (r != MP_NOERROR) return r;
  if (info.nVideoCount == 0 || info.pVideo == nullptr) return MP_E_NO_PROXY;
  const uint32_t* w = info.pVideo->nWords;
  *out = Join(w[later_high], w[later_high + 1]) - Join(w[earlier_high], w[earlier_high + 1]);
  return MP_NOERROR;
}

int CMPManager::GetTotalFrameNum(uint32_t* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  if (m_bFileMode == 0) {
    _MP_MEDIA_INFO_ info{};
    const int r = GetMediaInfo(&info);
    return r != MP_NOERROR ? r : MP_E_NO_PROXY;
  }
  if (m_nStatus == MP_STATE_CLOSED) return MP_E_ORDER;
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  // The index thread may fill the range in meanwhile: it is read by value.
  int64_t first = 0, last = 0;
  const int r = m_pSource->GetFrameRange(&first, &last);
  if (r != MP_NOERROR) return r;
  const int64_t d = last - first;
  *out = d < 0 ? 1 : static_cast<uint32_t>(d + 1);
  return MP_NOERROR;
}

int CMPManager::GetPlayPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  if (m_pRenderer == nullptr || m_pSource == nullptr) return MP_E_NO_PROXY;
  _MP_FRAME_INFO_ frame{};
  switch (kind) {
    case 2:
    case 1: {
      const int r = GetCurrentFrameInfo(&frame, 0);
      if (r != MP_NOERROR) return r;
      out->nValue = kind == 2 ? frame.nFrameNum : frame.nTimeStamp;
      return MP_NOERROR;
    }
    case 0: {
      if (m_bFileMode == 0) {
        out->fRelative = -1.0f;
        return MP_E_SUPPORT;
      }
      uint32_t total = 0;
      int r = GetTotalFrameNum(&total);
      if (r != MP_NOERROR) return r;
      if (total == 1) return m_pSource->GetPosition(0, out);
      if (m_bPlayEnd.load() != 0) {
        const bool back =
            m_nStatus.load() == MP_STATE_BACK_PLAY || m_nPreStatus.load() == MP_STATE_BACK_PLAY;
        out->fRelative = back ? 0.0f : 1.0f;
        return MP_NOERROR;
      }
      r = GetCurrentFrameInfo(&frame, 0);
      if (r != MP_NOERROR) return r;
      const uint64_t percent = (static_cast<uint64_t>(frame.nFrameNum) * 100 + 100) / total;
      out->fRelative = static_cast<float>(percent) / 100.0f;
      return MP_NOERROR;
    }
    default:
      return MP_E_SUPPORT;
  }
}

namespace {

bool IsMp4OrAvi(uint32_t format) { return format == 5 || format == 7; }

// Frame types as the splitter writes them.
constexpr uint32_t kKeyFrame = 0x1001;
constexpr uint32_t kTwoBFrame = 0x1005;

// A split frame whose parameter record begins with one of these words is
// private data (the word is the private type); video records begin with
// their frame interval.
bool IsPrivateRecord(const void* extra) {
  if (extra == nullptr) return false;
  const uint32_t w = *static_cast<const uint32_t*>(extra);
  return w == 2 || w == 3 || w == 4 || w == 5 || w == 7 || w == 8;
}

// The duration of one picture; a record without a frame rate is given 25.
uint32_t FrameTime(RENDER_PARA* p) {
  if (!(p->fFrameRate >= 0.0001f)) p->fFrameRate = 25.0f;
  const float t = 1000.0f / p->fFrameRate;
  return t >= 1.0f ? static_cast<uint32_t>(t) : 1;
}

// The rules of the decode types that drop pictures end a search on a
// picture other than the target: that picture (the `index`th of the
// output) becomes the aim shown at once, or the output would show nothing.
int ShowAtOnce(const RENDER_PARA* p, _MP_POS_TYPE_ kind, uint32_t index, uint32_t frame_time,
               uint32_t* aim) {
  if (kind == 1) *aim = p->nTimeStamp + index * frame_time;
  if (kind == 2) *aim = p->nFrameNum + index;
  return 1;
}

// Once the input has ended, takes out the next picture the decoder held
// back for reordering (B pictures keep the last ones until then): true
// with a picture in `out`.
bool DrainPicture(CDecoder* decoder, _MP_DATA_* out, RENDER_PARA* para) {
  *out = {nullptr, MP_STREAM_END_LENGTH, para};
  decoder->DecodeOutputData(out, 0);
  return out->pData != nullptr;
}

// After the target, when the input has ended, the pictures the decoder
// still holds are queued behind it: nothing would read them out later.
void QueueHeldPictures(CDecoder* decoder, CRenderer* renderer, ZQ_MUTEX* render_buf) {
  RENDER_PARA para{};
  _MP_DATA_ out{};
  for (int guard = 0; guard < 64 && DrainPicture(decoder, &out, &para); ++guard) {
    int r;
    {
      CMPLock lock(render_buf);
      r = renderer->InputData(out.pData, out.nLength, nullptr, 0, &para, 0);
    }
    if (r != MP_NOERROR) decoder->ReturnSurface(out.pData, false);
  }
}

// Holds the read-data threads off the source, splitter and decoder for one
// positioning: their work flag goes down and the decoder leaves any output
// loop (one blocked on a full renderer queue would keep the read lock),
// then the read and decode locks are taken for the whole operation.
class PositionScope {
 public:
  PositionScope(std::atomic<int>* read_enable, CDecoder* decoder, ZQ_MUTEX* read, ZQ_MUTEX* dec)
      : decoder_(decoder), read_(read), dec_(dec) {
    read_enable->store(0);
    for (int i = 0; i < 3; ++i) decoder_->StopFlag(i, 1);
    ZQ_EnterMutex(read_);
    ZQ_EnterMutex(dec_);
    for (int i = 0; i < 3; ++i) decoder_->StopFlag(i, 0);
  }
  ~PositionScope() {
    ZQ_LeaveMutex(dec_);
    ZQ_LeaveMutex(read_);
  }
  PositionScope(const PositionScope&) = delete;
  PositionScope& operator=(const PositionScope&) = delete;

 private:
  CDecoder* decoder_;
  ZQ_MUTEX* read_;
  ZQ_MUTEX* dec_;
};

}  // namespace

int CMPManager::GetTotalFrameTime(uint32_t* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  int64_t d = 0;
  const int r = VideoRecordSpan(kEndTimeHigh, kStartTimeHigh, &d);
  if (r != MP_NOERROR) return r;
  *out = d < 0 || d > 0xFFFFFFFE ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
  return MP_NOERROR;
}

void CMPManager::ResetMembersForPosition() {
  m_stPosFrameInfo = {};
  m_nAimPos = 0;
  m_stReadPara = {};
  m_stReadData = {};
  m_stDecodeData = {};
  m_stPrivData = {};
  m_nPrivLen = 0;
  m_nConsumed = 0;
  m_stPosRenderPara = {};
  m_nFramesPerOutput = 0;
  m_pPosRenderPara = nullptr;
  m_nTotalConsumed = 0;
}

int CMPManager::ClearBuffer() {
  {
    CMPLock lock(&m_csRead);
    for (int i = 0; i < 3; ++i) {
      if (m_pSource != nullptr) m_pSource->ClearBuffer(i);
    }
    if (m_pSplitter != nullptr) {
      for (int i = 0; i < 3; ++i) m_pSplitter->ResetSplit();
    }
    for (int i = 0; i < 3; ++i) {
      if (m_pDecoder != nullptr) m_pDecoder->ResetDecode(i);
    }
  }
  if (m_pRenderer != nullptr) {
    CMPLock lock(&m_csRenderBuf);
    for (int i = 0; i < 3; ++i) {
      m_pRenderer->ClearBuffer(MP_BUFFER_VIDEO_DISPLAY, i);
      m_pRenderer->ClearBuffer(MP_BUFFER_AUDIO_DISPLAY, i);
    }
  }
  return MP_NOERROR;
}

int CMPManager::SetAimFrameTime(uint32_t kind, uint32_t start, uint32_t distance) {
  if (m_pSplitter == nullptr || m_pDecoder == nullptr) return MP_E_NO_PROXY;
  int r;
  {
    CMPLock lock(&m_csRead);
    r = m_pSplitter->SetAimFrameTime(kind, start, distance, 0);
  }
  if (r != MP_NOERROR) return r;
  return m_pDecoder->SetAimFrameTime(kind, start, distance, 0);
}

int CMPManager::NotifyUseBacSample(int flag) {
  if (m_pRenderer == nullptr || m_pDecoder == nullptr) return 0;
  const int accepted = m_pRenderer->NotifyUseBacSample(flag);
  m_pDecoder->NotifyUseBacSample(flag);
  return accepted == 1 ? 1 : 0;
}

// The index of a stream without frame numbers of its own counts its frames
// from its base, the demultiplexer counts on from wherever it was: the key
// frame the source moved to gets the number the player gives it.
void CMPManager::NumberFromTheKeyFrame(uint32_t kind, uint32_t value) {
  const uint32_t base = m_pSource->IndexFrameBase();
  MP_FRAME_POS key{};
  if (base == 0 || m_pSource->GetKeyFramePos(kind, value, &key, 0) != MP_NOERROR) return;
  CMPLock lock(&m_csRead);
  m_pSplitter->SetKeyFrameNum(key.nFrameNum >= base ? key.nFrameNum - base : 0);
}

// Back play reads the file by key-frame segments, the last first, and the
// demultiplexer counts on across them: the key frame of the segment read
// next gets the number the player gives it. Under m_csRead, before the read
// (the demultiplexer may give out the key frame while it takes the data).
void CMPManager::NumberBackPlaySegment() {
  uint32_t key = 0;
  if (!m_pSource->NextBackSegmentKeyFrame(&key)) return;
  const uint32_t base = m_pSource->IndexFrameBase();
  if (base != 0) m_pSplitter->SetKeyFrameNum(key >= base ? key - base : 0);
}

int CMPManager::PrePosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_ value) {
  const int r = m_pSource->SetPosition(kind, value);
  if (r == MP_NOERROR) {
    ResetMembersForPosition();
    m_nAimPos = value.nValue;
    for (int i = 0; i < 3; ++i) m_pDecoder->StopFlag(i, 1);
    m_bNeedDisplay = 0;
    for (int g = 0; g < kSyncGroups; ++g) mpm::g_need_reset[g] = 1;
    m_bReadEnable = 0;
    ClearBuffer();
    for (int i = 0; i < 3; ++i) m_pDecoder->StopFlag(i, 0);
  }
  m_pDecoder->StopFlag(0, 0);
  return r;
}

int CMPManager::ReadForPosition(uint32_t operation) {
  m_stReadPara.nOperation = operation;
  m_stReadPara.nConsumed = m_nTotalConsumed;
  m_stReadData.pExtra = &m_stReadPara;
  return m_pSource->ReadData(&m_stReadData, 0);
}

// Whether the picture now in m_stDecodeData ends the search: 1 found, 0 go
// on, or an error.
int CMPManager::ReachedTarget(_MP_POS_TYPE_ kind, bool mp4) {
  RENDER_PARA* p = m_pPosRenderPara;
  const uint64_t bytes = uint64_t{p->nWidth} * p->nHeight * 3;
  if (bytes < 2) return MP_E_DECODE;
  const uint64_t picture = bytes / 2;
  m_nFramesPerOutput = static_cast<uint32_t>(m_stDecodeData.nLength / picture);
  if (m_nFramesPerOutput == 0) m_nFramesPerOutput = 1;
  const uint32_t ft = FrameTime(p);
  const uint32_t target = m_nAimPos;
  const uint32_t ts = p->nTimeStamp, fn = p->nFrameNum;
  if (kind == 0) return 1;
  if (m_nDecodeType == 8 || m_nDecodeType == 7) {
    const uint32_t span = m_nDecodeType == 8 ? 2 : 1;
    if (m_nFramesPerOutput == 1 && p->nFrameType == kTwoBFrame) {
      const bool met = kind == 1 ? target >= ts && target <= ts + span * ft
                                 : target >= fn && target <= fn + span;
      if (met) return ShowAtOnce(p, kind, 0, ft, &m_nAimPos);
    }
    if (mp4 && m_nDecodeType == 7 && m_nFramesPerOutput == 2 && p->nFrameType == kTwoBFrame) {
      if ((kind == 1 && target == ts + 2 * ft) || (kind == 2 && target == fn + 2)) {
        return ShowAtOnce(p, kind, 1, ft, &m_nAimPos);
      }
    }
  }
  if (m_nDecodeType == 6) {
    if (mp4) return ShowAtOnce(p, kind, 0, ft, &m_nAimPos);
    if (m_pSource->GetLeanH264orH265Flag(0) != 0) {
      const bool more = (kind == 2 && target > fn) ||
                        (m_nPreStatus.load() == MP_STATE_BACK_PLAY && p->nFrameType == 1);
      return more ? 0 : ShowAtOnce(p, kind, 0, ft, &m_nAimPos);
    }
    const bool at = kind == 1 ? ts >= target : fn >= target;
    if (p->bKeyFrame != 0 && at) return ShowAtOnce(p, kind, 0, ft, &m_nAimPos);
    return m_nPreStatus.load() == MP_STATE_BACK_PLAY ? 0 : ShowAtOnce(p, kind, 0, ft, &m_nAimPos);
  }
  // A picture covers [stamp, stamp + frame time): a target on a boundary
  // belongs to the later picture.
  if (kind == 1) {
    if (uint64_t{target} >= uint64_t{ts} + uint64_t{m_nFramesPerOutput} * ft) return 0;
    if (target < ts && m_nFramesPerOutput == 1 && ts - target < ft) m_nAimPos = ts;
    return 1;
  }
  return uint64_t{target} <= uint64_t{fn} + m_nFramesPerOutput - 1 ? 1 : 0;
}

// Shows the target picture of the last output at once and queues those
// after it; earlier ones go back to the decoder.
int CMPManager::OutputPosPictures(_MP_POS_TYPE_ kind) {
  if (m_pPosRenderPara == nullptr || m_stDecodeData.pData == nullptr) return MP_NOERROR;
  RENDER_PARA para = *m_pPosRenderPara;
  const uint32_t ft = FrameTime(&para);
  const uint32_t n = m_nFramesPerOutput == 0 ? 1 : m_nFramesPerOutput;
  const uint32_t each = n == 1 ? m_stDecodeData.nLength : m_stDecodeData.nLength / n;
  const uint32_t target = m_nAimPos;
  bool handed = false;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* data = m_stDecodeData.pData + static_cast<size_t>(each) * i;
    int how = 0;  // 1 show at once, 2 queue, 0 drop
    if (kind == 2) {
      how = para.nFrameNum == target ? 1 : para.nFrameNum > target ? 2 : 0;
    } else if (kind == 1) {
      const uint64_t end = uint64_t{para.nTimeStamp} + ft;
      how = para.nTimeStamp <= target && target < end ? 1 : para.nTimeStamp > target ? 2 : 0;
    } else {
      how = i == 0 ? 1 : 2;
    }
    if (how != 0) {
      CMPLock lock(&m_csRenderBuf);
      const int r = how == 1 ? m_pRenderer->DirectPlay(data, each, nullptr, 0, &para, 0)
                             : m_pRenderer->InputData(data, each, nullptr, 0, &para, 0);
      handed = handed || r == MP_NOERROR;
    }
    ++para.nFrameNum;
    ++para.nAbsFrameNum;
    para.nTimeStamp += ft;
  }
  if (!handed) m_pDecoder->ReturnSurface(m_stDecodeData.pData, false);
  m_stDecodeData.pData = nullptr;
  return MP_NOERROR;
}

// Hands the pictures of the last output to the renderer, the held ones
// after them when the input ended, and shows the target, all under the
// render lock: the display, off for the positioning, may have begun a pass
// before, and must not show the target or a picture queued behind it.
int CMPManager::ShowPosPictures(_MP_POS_TYPE_ kind, bool draining) {
  CMPLock lock(&m_csRender);
  const int r = OutputPosPictures(kind);
  if (draining) QueueHeldPictures(m_pDecoder, m_pRenderer, &m_csRenderBuf);
  if (r == MP_NOERROR) m_pRenderer->RenderData(0, 0);
  return r;
}

int CMPManager::ProcessSetPosition(_MP_POS_TYPE_ kind) {
  uint32_t format = 0;
  if (SourceSystemFormat(&format) == MP_NOERROR && IsMp4OrAvi(format)) {
    return ProcessMPEG4SetPosition(kind);
  }
  m_nNeedDisplayCount = 0;
  m_pSource->SetFirstReadDataFlag(1, 0);
  int read = ReadForPosition(0);
  if (read != MP_NOERROR && read != MP_E_FILE_END) return read;
  m_pSource->SetFirstReadDataFlag(0, 0);
  m_nConsumed = 0;
  m_nTotalConsumed = 0;
  _MP_DATA_ frame{};
  m_stDecodeData.pExtra = &m_stPosRenderPara;
  int decoded = MP_NOERROR;
  int stalled = 0;  // passes that neither consumed bytes nor read any
  bool draining = false;
  for (;;) {
    if (m_stDecodeData.pData != nullptr) {
      m_pDecoder->ReturnSurface(m_stDecodeData.pData, false);
      m_stDecodeData.pData = nullptr;
    }
    int r;
    if (draining) {
      if (!DrainPicture(m_pDecoder, &m_stDecodeData, &m_stPosRenderPara)) return MP_E_FILE_END;
    } else if (decoded == MP_E_MORE_OUTPUT) {
      m_stDecodeData.pExtra = &m_stPosRenderPara;
      decoded = m_pDecoder->DecodeOutputData(&m_stDecodeData, 0);
      if (decoded != MP_E_MORE_OUTPUT || m_stDecodeData.pData == nullptr) continue;
    } else {
      uint32_t used = 0;
      const bool flush = read == MP_E_FILE_END && m_nTotalConsumed >= m_stReadData.nLength;
      _MP_DATA_ in{};
      if (flush) {
        in = {nullptr, MP_STREAM_END_LENGTH, &used};
      } else {
        in = {m_stReadData.pData + m_nTotalConsumed, m_stReadData.nLength - m_nTotalConsumed,
              &used};
      }
      frame = {};
      r = m_pSplitter->SplitData(&in, &frame, 0);
      m_nConsumed = flush ? 0 : used;
      m_nTotalConsumed += m_nConsumed;
      if (r != MP_NOERROR && r != MP_E_MORE_OUTPUT) {
        if (flush) {
          draining = true;
          continue;
        }
        // The rest of the block cannot give a frame: release what was
        // split and read on.
        const uint32_t before = m_stReadData.nLength;
        const int again = ReadForPosition(0);
        const bool moved = m_nTotalConsumed != 0 || m_stReadData.nLength != before;
        m_nTotalConsumed = 0;
        if (again != MP_NOERROR && again != MP_E_FILE_END) return again;
        if (again == MP_E_FILE_END && read == MP_E_FILE_END && !moved) return MP_E_FILE_END;
        read = again;
        stalled = moved ? 0 : stalled + 1;
        if (stalled > 2) return r == MP_E_NEED_DATA ? MP_E_FILE_END : r;
        continue;
      }
      stalled = 0;
      if (frame.pData == nullptr) continue;  // audio
      if (IsPrivateRecord(frame.pExtra)) {
        m_nPrivLen = 0xFFFFFFFF;
        m_pDecoder->DecodeInputData(&frame, 2);
        continue;
      }
      if (m_nPrivLen == 0xFFFFFFFF) {
        m_stPrivData = {m_byPrivInfo, sizeof m_byPrivInfo, nullptr};
        if (m_pDecoder->DecodeOutputData(&m_stPrivData, 2) != MP_NOERROR) m_stPrivData = {};
        m_nPrivLen = 0;
      }
      for (int i = 0; i < 3; ++i) m_pDecoder->StopFlag(i, 1);
      m_stDecodeData = {nullptr, 0, &m_stPosRenderPara};
      decoded = m_pDecoder->DecodeData(&frame, &m_stDecodeData, 0);
      for (int i = 0; i < 3; ++i) m_pDecoder->StopFlag(i, 0);
      if (decoded != MP_NOERROR && decoded != MP_E_MORE_OUTPUT) continue;
      if (m_stDecodeData.pData == nullptr) continue;
    }
    m_pPosRenderPara = static_cast<RENDER_PARA*>(m_stDecodeData.pExtra);
    if (m_pPosRenderPara == nullptr) break;
    const int reached = ReachedTarget(kind, false);
    if (reached < 0) {
      m_pDecoder->ReturnSurface(m_stDecodeData.pData, false);
      m_stDecodeData.pData = nullptr;
      return reached;
    }
    if (reached == 1) break;
  }
  return ShowPosPictures(kind, draining);
}

int CMPManager::ProcessMPEG4SetPosition(_MP_POS_TYPE_ kind) {
  m_nNeedDisplayCount = 0;
  m_pSource->SetFirstReadDataFlag(1, 0);
  const int read = ReadForPosition(0);
  if (read != MP_NOERROR) return read;
  m_pSource->SetFirstReadDataFlag(0, 0);
  m_nTotalConsumed = 0;
  if (m_stReadData.pData == nullptr || m_stReadData.nLength < 4) return MP_E_ORDER;
  uint32_t number = 0;
  memcpy(&number, m_stReadData.pData, 4);
  // The splitter counts frames from 1; an AVI index counts them from 0.
  uint32_t format = 0;
  if (SourceSystemFormat(&format) == MP_NOERROR && format == 7) ++number;
  m_stDecodeData.pExtra = &m_stPosRenderPara;
  bool first = true;
  bool draining = false;
  int result = MP_NOERROR;
  for (;;) {
    if (m_stDecodeData.pData != nullptr) {
      m_pDecoder->ReturnSurface(m_stDecodeData.pData, false);
      m_stDecodeData.pData = nullptr;
    }
    if (draining) {
      if (!DrainPicture(m_pDecoder, &m_stDecodeData, &m_stPosRenderPara)) {
        result = MP_E_FILE_END;
        break;
      }
    } else {
      _MP_DATA_ in{reinterpret_cast<uint8_t*>(&number), 4, nullptr};
      _MP_DATA_ frame{};
      // The first split seeks the demultiplexer to the key frame (type 2).
      frame.nLength = first ? 1 : 0;
      const int r = m_pSplitter->SplitData(&in, &frame, 0);
      first = false;
      if (r == MP_E_FILE_END) {
        draining = true;
        continue;
      }
      if (r != MP_NOERROR) {
        result = r;
        break;
      }
      ++number;
      if (frame.pData == nullptr || frame.pExtra == nullptr) continue;
      if (frame.pExtra != nullptr && IsPrivateRecord(frame.pExtra)) continue;
      for (int i = 0; i < 3; ++i) m_pDecoder->StopFlag(i, 1);
      m_stDecodeData = {nullptr, 0, &m_stPosRenderPara};
      const int d = m_pDecoder->DecodeData(&frame, &m_stDecodeData, 0);
      for (int i = 0; i < 3; ++i) m_pDecoder->StopFlag(i, 0);
      if ((d != MP_NOERROR && d != MP_E_MORE_OUTPUT) || m_stDecodeData.pData == nullptr) continue;
    }
    m_pPosRenderPara = static_cast<RENDER_PARA*>(m_stDecodeData.pExtra);
    if (m_pPosRenderPara == nullptr) break;
    const int reached = ReachedTarget(kind, true);
    if (reached < 0) {
      result = reached;
      break;
    }
    if (reached == 1) break;
  }
  m_pSplitter->ResetSPFirstIFrameNum();
  if (result != MP_NOERROR) {
    if (m_stDecodeData.pData != nullptr) m_pDecoder->ReturnSurface(m_stDecodeData.pData, false);
    m_stDecodeData.pData = nullptr;
    return result;
  }
  return ShowPosPictures(kind, draining);
}

int CMPManager::PostPosition() {
  const int r = ReadForPosition(1);
  if (r != MP_NOERROR) {
    m_bReadEnable = 1;
    return r;
  }
  const int s = m_nStatus.load(), pre = m_nPreStatus.load();
  int result = MP_NOERROR;
  if (s == MP_STATE_BACK_PLAY) {
    DoBackPlay(1);
  } else if ((s == MP_STATE_PAUSED || s == MP_STATE_STEP_FORWARD || s == MP_STATE_STEP_BACKWARD) &&
             pre == MP_STATE_BACK_PLAY) {
    DoBackPlay(0);
  } else if (s != MP_STATE_PAUSED && s != MP_STATE_STEP_FORWARD && s != MP_STATE_STEP_BACKWARD) {
    result = CreateTimer();
    if (result == MP_NOERROR) m_bNeedDisplay = 1;
  }
  m_bReadEnable = 1;
  (void)result;
  return MP_NOERROR;
}

int CMPManager::SetPlayPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_ value) {
  if (Idle(m_nStatus.load())) return MP_E_ORDER;
  if (m_nDecodeType == 1) return MP_E_SUPPORT;
  if (m_pSource == nullptr || m_pSplitter == nullptr || m_pDecoder == nullptr ||
      m_pRenderer == nullptr) {
    return MP_E_NO_PROXY;
  }
  if (m_bFileMode == 0) return MP_E_SUPPORT;
  uint32_t total = 0;
  int r = GetTotalFrameNum(&total);
  if (r != MP_NOERROR) return r;
  uint32_t format = 0;
  r = SourceSystemFormat(&format);
  if (r != MP_NOERROR) return r;
  const bool mp4 = IsMp4OrAvi(format);
  // MP4 and AVI are read by frame number through the demultiplexer, whose
  // seek does not land on the frame asked for yet: refused rather than
  // showing another picture.
  _MP_POS_TYPE_ seek = 2;
  _MP_POS_INFO_ at{};
  if (m_pSource->HasFileIndex()) {
    switch (kind) {
      case 2:
        if (value.nValue >= total) return MP_E_PARAMETER;
        at.nValue = value.nValue;
        break;
      case 1: {
        uint32_t time = 0;
        r = GetTotalFrameTime(&time);
        if (r != MP_NOERROR) return r;
        if (value.nValue > time) return MP_E_PARAMETER;
        if (mp4) {
          // The file's duration counts whole seconds only: the frame rate of
          // the pictures places a time on its frame; the duration serves
          // before any picture was shown.
          _MP_FRAME_INFO_ now{};
          double frame;
          if (GetCurrentFrameInfo(&now, 0) == MP_NOERROR && now.fFrameRate >= 0.0001f &&
              now.fFrameRate <= 1000.0f) {
            frame = (value.nValue + 0.5) * now.fFrameRate / 1000.0;
          } else {
            frame = time == 0 ? 0.0 : static_cast<double>(value.nValue) / time * (total - 1);
          }
          at.nValue = frame >= total - 1 ? total - 1 : static_cast<uint32_t>(frame);
        } else {
          seek = 1;
          at.nValue = value.nValue;
        }
        break;
      }
      case 0:
        if (!(value.fRelative >= 0.0f && value.fRelative <= 1.0f)) return MP_E_PARAMETER;
        at.nValue = static_cast<uint32_t>(static_cast<double>(value.fRelative) * (total - 1));
        break;
      default:
        return MP_E_PARAMETER;
    }
  } else {
    if (mp4) return MP_E_SUPPORT;
    const int s = m_nStatus.load();
    if (s == MP_STATE_BACK_PLAY || m_nPreStatus.load() == MP_STATE_BACK_PLAY) {
      if (kind != 1) return MP_E_SUPPORT;
      {
        CMPLock lock(&m_csRead);
        m_pSplitter->ResetBaseTimeNum();
      }
      m_bNeedDisplay = 0;
      m_bReadEnable = 0;
      if (SetAimFrameTime(4, 0, value.nValue) != MP_NOERROR) {
        m_bNeedDisplay = 1;
        m_bReadEnable = 1;
        return MP_E_NO_PROXY;
      }
      ClearBuffer();
      m_bNeedDisplay = 1;
      m_bReadEnable = 1;
      return MP_NOERROR;
    }
    float ratio;
    if (kind == 1) {
      uint32_t time = 0;
      r = GetTotalFrameTime(&time);
      if (r != MP_NOERROR) return r;
      ratio = time == 0 ? 0.0f : static_cast<float>(static_cast<double>(value.nValue) / time);
    } else if (kind == 2) {
      if (value.nValue >= total) return MP_E_PARAMETER;
      ratio = static_cast<float>(static_cast<double>(value.nValue) / (total == 1 ? 1 : total - 1));
    } else if (kind == 0) {
      ratio = value.fRelative;
    } else {
      return MP_E_PARAMETER;
    }
    if (!(ratio >= 0.0f && ratio <= 1.0f)) return MP_E_PARAMETER;
    seek = 0;
    at.fRelative = ratio;
  }
  // A seek keeps a pause or a step as it was: shown or held.
  const int display = m_bNeedDisplay.load();
  // The target's display callbacks run once the seek has let go of its locks and reads again.
  DisplayCallScope calls;
  PositionScope scope(&m_bReadEnable, m_pDecoder, &m_csRead, &m_csDecode);
  r = PrePosition(seek, at);
  if (r != MP_NOERROR) {
    m_bReadEnable = 1;
    return r;
  }
  if (seek != 0 && !mp4) NumberFromTheKeyFrame(seek, at.nValue);
  if (seek != 0 && m_pSource->GetLeanH264orH265Flag(0) != 0) {
    r = m_pSource->SetBigIPosition(seek, at.nValue);
    if (r == MP_NOERROR) r = m_pSource->SendBigIFrame();
    if (r == MP_NOERROR) r = m_pSource->RealeaseBigIBufLen();
    if (r != MP_NOERROR) {
      m_bReadEnable = 1;
      return r;
    }
  }
  r = ProcessSetPosition(seek);
  const int post = PostPosition();
  const int after = m_nStatus.load();
  if (after == MP_STATE_PAUSED || after == MP_STATE_STEP_FORWARD ||
      after == MP_STATE_STEP_BACKWARD) {
    m_bNeedDisplay = display;
  }
  if (r != MP_NOERROR) return r;
  m_bPlayEnd = 0;
  m_bResetClock = 1;
  return post;
}

// A step that fails leaves play and back play going on as before it.
void CMPManager::ResumeAfterFailedStep(int state) {
  m_bReadEnable = 1;
  if (state == MP_STATE_PLAYING || state == MP_STATE_BACK_PLAY) {
    m_bNeedDisplay = 1;
    if (state == MP_STATE_PLAYING && SoundOn()) m_pRenderer->SetSoundMute(0);
  }
}

int CMPManager::PreFrameBack(int state) {
  if (state == MP_STATE_PLAYING && SoundOn()) m_pRenderer->SetSoundMute(1);
  ResetMembersForPosition();
  m_bNeedDisplay = 0;
  m_bReadEnable = 0;
  auto fail = [&](int r) {
    ResumeAfterFailedStep(state);
    return r;
  };
  int r = GetCurrentFrameInfo(&m_stPosFrameInfo, 0);
  if (r != MP_NOERROR) return fail(r);
  const uint32_t fn = m_stPosFrameInfo.nFrameNum;
  const bool lean_keys = m_pSource->GetLeanH264orH265Flag(0) != 0 && m_nDecodeType == 6;
  uint32_t target;
  if (m_nPreStatus.load() == MP_STATE_BACK_PLAY) {
    // Out of back play a step goes forward in time.
    uint32_t total = 0;
    r = GetTotalFrameNum(&total);
    if (r != MP_NOERROR) return fail(r);
    bool last = fn + 1 >= total;
    if (m_nDecodeType == 6 && total > 0) {
      MP_FRAME_POS key{};
      last = last || (m_pSource->GetKeyFramePos(2, total - 1, &key, 0) == MP_NOERROR &&
                      key.nFrameNum == fn);
    }
    if (last) return fail(MP_E_NO_PROXY);
    const bool two_b = m_stPosFrameInfo.nSpanCount == 2;
    if (m_nDecodeType == 7 && two_b) {
      target = fn + (m_stPosFrameInfo.bKeyFrame != 0 ? 1 : 2);
    } else if (m_nDecodeType == 8 && two_b) {
      target = fn + (m_stPosFrameInfo.bKeyFrame != 0 ? 1 : 3);
    } else {
      target = fn + 1;
      if (lean_keys) {
        MP_FRAME_POS next{};
        r = m_pSource->GetNextKeyFramePos(2, target, &next, 0);
        if (r != MP_NOERROR) return fail(r);
        target = next.nFrameNum;
      }
    }
    if (target >= total) target = total - 1;
  } else {
    if (fn == 0) return fail(MP_E_NO_PROXY);
    target = fn - 1;
    if (lean_keys) {
      r = m_pSource->GetPreviousKeyFrameNum(target, &target, 0);
      if (r != MP_NOERROR) return fail(r);
    }
  }
  _MP_POS_INFO_ at{};
  at.nValue = target;
  r = m_pSource->SetPosition(2, at);
  if (r != MP_NOERROR) return fail(r);
  NumberFromTheKeyFrame(2, target);
  m_nAimPos = target;
  m_pDecoder->ResetDecode(0);
  ClearBuffer();
  return MP_NOERROR;
}

int CMPManager::PostFrameBack() {
  int result = ReadForPosition(1);
  if (result == MP_NOERROR && m_nPreStatus.load() == MP_STATE_BACK_PLAY) {
    // Back play goes on from the picture the step showed.
    _MP_FRAME_INFO_ now{};
    result = GetCurrentFrameInfo(&now, 0);
    if (result == MP_NOERROR && now.nFrameNum != 0 && now.nTimeStamp != 0) {
      const uint32_t before = now.nTimeStamp - 1;
      FILEINDEX_INFO key{};
      uint32_t start = 0, distance = 0;
      if (m_pSource->GetFileIndexInfo(1, before, &key, 0) != 1) {
        result = MP_E_NO_PROXY;
      } else {
        start = key.nValue;
        distance = before >= start ? before - start : 0;
        m_bNeedDisplay = 0;
        m_bReadEnable = 0;
        m_pRenderer->ClearLastFrame(0, 0);
        ClearBuffer();
        m_pRenderer->ClearLastFrame(1, 0);
        if (NotifyUseBacSample(1) == 0 || SetAimFrameTime(4, start, distance) != MP_NOERROR) {
          result = MP_E_NO_PROXY;
        } else {
          result = m_pSource->SetBackPlayStartFrame(1, before, 0);
          // Back play goes on by itself from the picture before.
          if (result == MP_NOERROR) m_bNeedDisplay = 1;
        }
      }
    }
  }
  m_bReadEnable = 1;
  m_nStatus = MP_STATE_STEP_BACKWARD;
  m_bResetClock = 1;
  m_bPlayEnd = 0;
  return result;
}

int CMPManager::FrameBackward() {
  if (m_nDecodeType == 1 || m_bFileMode == 0) return MP_E_SUPPORT;
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  if (!m_pSource->HasFileIndex()) return MP_E_ORDER;
  const int s = m_nStatus.load();
  if (s == MP_STATE_PLAYING || s == MP_STATE_BACK_PLAY) {
    m_nPreStatus = s;
  } else if (s != MP_STATE_PAUSED && s != MP_STATE_STEP_FORWARD && s != MP_STATE_STEP_BACKWARD) {
    return MP_E_ORDER;
  }
  if (m_pSplitter == nullptr || m_pDecoder == nullptr || m_pRenderer == nullptr) {
    return MP_E_NO_PROXY;
  }
  // As for a seek: the step's display callbacks run after its locks are let go.
  DisplayCallScope calls;
  PositionScope scope(&m_bReadEnable, m_pDecoder, &m_csRead, &m_csDecode);
  int r = PreFrameBack(s);
  if (r != MP_NOERROR) return r;
  if (SoundOn()) SetSkipType(2, 1, 0);
  r = ProcessSetPosition(2);
  if (r != MP_NOERROR) {
    ReadForPosition(1);
    ResumeAfterFailedStep(s);
    return r;
  }
  return PostFrameBack();
}

int CMPManager::BackPlay() {
  if (RealTime()) return MP_E_SUPPORT;
  // Back play reads a file backward by its index; a file-like stream has
  // none here (and pre-recording, which refuses back play, is for streams).
  if (m_bFileMode == 0) return MP_E_SUPPORT;
  const int s = m_nStatus.load(), pre = m_nPreStatus.load();
  if (s == MP_STATE_PAUSED && pre == MP_STATE_BACK_PLAY) {
    const int r = Resume();
    SetPlaySpeed(1);
    return r;
  }
  if (s == MP_STATE_PLAYING || s == MP_STATE_PAUSED || s == MP_STATE_STEP_BACKWARD) {
    return DoBackPlay(1);
  }
  if (s == MP_STATE_STEP_FORWARD) {
    if (pre == MP_STATE_BACK_PLAY) {
      SetPlaySpeed(1);
      m_nStatus = MP_STATE_BACK_PLAY;
      return MP_NOERROR;
    }
    return DoBackPlay(1);
  }
  if (s == MP_STATE_BACK_PLAY) return SetPlaySpeed(1);
  return MP_E_ORDER;
}

int CMPManager::DoBackPlay(int start) {
  if (m_pRenderer == nullptr || m_pSource == nullptr || m_pDecoder == nullptr ||
      m_pSplitter == nullptr) {
    return MP_E_NO_PROXY;
  }
  uint32_t format = 0;
  int r = SourceSystemFormat(&format);
  if (r != MP_NOERROR) return r;
  if (format == 7) return MP_E_SUPPORT;
  m_pRenderer->SetMotionFlowType(0);
  m_bDoubleFrame = 0;
  // Back play turns at the last picture shown: the display stops before that picture is read
  // (under the render lock, so a pass under way shows its picture first), else it shows on while
  // the turn waits for the read lock and back play comes back from a picture before those. The
  // read and decode threads are then held off at once: they may wait, holding the read lock, for
  // the display to take a picture.
  const int display = m_bNeedDisplay.load();
  if (start == 1) {
    CMPLock lock(&m_csRender);
    m_bNeedDisplay = 0;
  }
  PositionScope scope(&m_bReadEnable, m_pDecoder, &m_csRead, &m_csDecode);
  auto refuse = [&](int code) {
    m_bReadEnable = 1;
    if (start == 1) m_bNeedDisplay = display;
    return code;
  };
  _MP_FRAME_INFO_ now{};
  r = GetCurrentFrameInfo(&now, 0);
  if (r != MP_NOERROR) return refuse(r);
  uint32_t aim_start = 0, distance = 0;
  const bool mp4 = format == 5;
  // The MP4 source reads its key-frame segments by sample numbers (from 1), in decoding order,
  // up to, not including, the number given. With B pictures a picture is stored after the later
  // one it refers to, so the first segment is the current picture's whole group (the source
  // first hands out the key frame that ends it, which the aim drops, then the group); the last
  // group runs to the end of the file.
  uint32_t mp4_end = now.nFrameNum + 2;
  if (mp4) {
    MP_FRAME_POS next{};
    uint32_t total = 0;
    if (m_pSource->GetNextKeyFramePos(2, now.nFrameNum + 1, &next, 0) == MP_NOERROR) {
      mp4_end = std::max(mp4_end, next.nFrameNum);
    } else if (GetTotalFrameNum(&total) == MP_NOERROR) {
      mp4_end = std::max(mp4_end, total + 1);
    }
  }
  if (mp4) {
    FILEINDEX_INFO key{};
    if (m_pSource->GetFileIndexInfo(2, now.nFrameNum, &key, 0) != 1) return refuse(MP_E_NO_PROXY);
    uint32_t number = key.nValue;
    _MP_DATA_ in{reinterpret_cast<uint8_t*>(&number), 4, nullptr};
    _MP_DATA_ out{};
    out.nLength = 1;  // positioned on the key frame, whose stamp is the start
    {
      CMPLock lock(&m_csRead);
      const int split = m_pSplitter->SplitData(&in, &out, 0);
      m_pSplitter->ResetSPFirstIFrameNum();
      if (split != MP_NOERROR) return refuse(MP_E_NO_PROXY);
    }
    if (out.pExtra != nullptr) {
      aim_start = static_cast<const VIDEO_DEC_PARA*>(out.pExtra)->stDisplay.nTimeStamp;
    }
    distance = now.nTimeStamp >= aim_start ? now.nTimeStamp - aim_start : 0;
  } else {
    FILEINDEX_INFO key{};
    if (m_pSource->GetFileIndexInfo(1, now.nTimeStamp, &key, 0) != 1) return refuse(MP_E_NO_PROXY);
    aim_start = key.nValue;
    distance = now.nTimeStamp >= aim_start ? now.nTimeStamp - aim_start : 0;
  }
  if (start == 1) {
    if (NotifyUseBacSample(1) == 0) {
      m_bReadEnable = 1;
      m_bNeedDisplay = 1;
      return MP_E_NO_PROXY;
    }
  }
  m_pDecoder->StopFlag(0, 1);
  m_pDecoder->ResetDecode(0);
  m_pDecoder->DoBackPlay(0, 1);
  m_pRenderer->ClearLastFrame(0, 0);
  ClearBuffer();
  m_pRenderer->ClearLastFrame(1, 0);
  // Back play shows the current picture again first: the aim keeps every
  // picture up to it.
  if (SetAimFrameTime(4, aim_start, distance) != MP_NOERROR) {
    m_pDecoder->StopFlag(0, 0);
    m_bReadEnable = 1;
    m_bNeedDisplay = 1;
    return MP_E_NO_PROXY;
  }
  // What is read past the current picture the aim drops.
  m_pSource->SetBackPlayStartFrame(mp4 ? 2 : 1, mp4 ? mp4_end : now.nTimeStamp, 0);
  if (start == 1) {
    m_bReadEnable = 1;
    m_bNeedDisplay = 1;
    if (m_nStatus.load() != MP_STATE_BACK_PLAY) SetPlaySpeed(1);
    m_nStatus = MP_STATE_BACK_PLAY;
    m_bPlayEnd = 0;
    m_bResetClock = 1;
    if (SoundOn()) m_pRenderer->SetSoundMute(1);
  }
  m_pDecoder->StopFlag(0, 0);
  return MP_NOERROR;
}

int CMPManager::BackPlayToPlay() {
  if (m_pRenderer == nullptr || m_pSource == nullptr || m_pDecoder == nullptr ||
      m_pSplitter == nullptr) {
    return MP_E_NO_PROXY;
  }
  // The read thread may wait, holding the read lock, for the display to
  // take a reversed picture: it leaves that wait first.
  m_bReadEnable = 0;
  m_bNeedDisplay = 0;
  m_pDecoder->StopFlag(0, 1);
  if (SoundOn()) m_pRenderer->SetSoundMute(0);
  SetPlaySpeed(1);
  SetSkipType(m_nSkipType, m_nSkipFlag, 1);
  _MP_FRAME_INFO_ now{};
  int r = GetCurrentFrameInfo(&now, 0);
  if (r != MP_NOERROR) {
    m_pDecoder->StopFlag(0, 0);
    m_bReadEnable = 1;
    m_bNeedDisplay = 1;
    return r;
  }
  FILEINDEX_INFO key{};
  if (m_pSource->GetFileIndexInfo(1, now.nTimeStamp, &key, 0) != 1) {
    m_pDecoder->StopFlag(0, 0);
    m_bReadEnable = 1;
    m_bNeedDisplay = 1;
    return MP_E_NO_PROXY;
  }
  NotifyUseBacSample(0);
  m_nStatus = MP_STATE_PLAYING;
  m_nPreStatus = MP_STATE_PLAYING;
  _MP_POS_INFO_ at{};
  at.nValue = now.nTimeStamp;
  r = SetPlayPosition(1, at);
  if (r != MP_NOERROR) {
    // Play goes on from wherever reading stands rather than held still.
    m_bReadEnable = 1;
    m_bNeedDisplay = 1;
  }
  return r;
}

int CMPManager::GetKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* out, int stream) {
  if (m_pSource == nullptr || !m_pSource->HasFileIndex()) return MP_E_ORDER;
  return m_pSource->GetKeyFramePos(kind, value, out, stream);
}

int CMPManager::GetNextKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* out, int stream) {
  if (m_pSource == nullptr || !m_pSource->HasFileIndex()) return MP_E_ORDER;
  return m_pSource->GetNextKeyFramePos(kind, value, out, stream);
}

int CMPManager::GetMpOffset(uint32_t ms, int* offset) {
  if (m_pSplitter == nullptr) return MP_E_NO_PROXY;
  if (!IsRunning(m_nStatus.load())) return MP_E_ORDER;
  if (m_bFileMode != 0) return MP_E_SUPPORT;
  if (offset == nullptr ||
      static_cast<uint64_t>(ms) > static_cast<uint64_t>(m_nProbeDuration) * 1000) {
    return MP_E_PARAMETER;
  }
  ResetBuffer(0, 0);
  uint64_t at = 0;
  const int r = m_pSplitter->GetMpOffset(ms, &at);
  if (r == MP_NOERROR) *offset = static_cast<int>(at);
  return r;
}

int CMPManager::GetNotSupportReversPlay(int* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  *out = m_nStatus.load() == MP_STATE_BACK_PLAY ? 1 : 0;
  return MP_NOERROR;
}
