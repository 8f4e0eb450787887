// Input of a stream (with the collection and inspection of a stream opened
// without a usable header), the read-data threads that move data from the
// source through the splitter into the decoder, and end-of-play detection.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "mp_lock.h"
#include "mp_manager.h"
#include "playq7_log.h"
#include "source.h"
#include "splitter.h"

namespace {

constexpr int kLogModule = 2;

}  // namespace

// Splits the time because nanosleep wants less than one second in its nanosecond part: 1500 ms
// becomes 1 s and 500000000 ns. A signal can end the wait early, so callers use it as a pause
// inside a loop, not as an exact delay.
void CMPManager::Sleep(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Outside file mode, blocks given before the stream is open are collected until a header is
// recognised. Once it is open, a block is held for a pending switch, passed to the source, or
// taken as the end of input. A null pointer or zero length is thus an error before the opening and
// an end mark after it.
int CMPManager::InputData(_MP_STREAM_DATA_* data, int stream) {
  if (data == nullptr) return MP_E_PARAMETER;
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  if (m_bFileMode == 0 && m_bStreamOpened == 0) {
    if (m_pProbeBuf == nullptr) return MP_E_NO_PROXY;
    if (data->pData == nullptr || data->nLength < 1 || data->nLength == MP_STREAM_END_LENGTH) {
      return MP_E_PARAMETER;
    }
    // Takes no more than the room left, so m_nProbeLen cannot pass kProbeSize. The tail of the
    // block beyond this count is still in the caller's memory.
    const uint32_t take =
        data->nLength < kProbeSize - m_nProbeLen ? data->nLength : kProbeSize - m_nProbeLen;
    memcpy(m_pProbeBuf + m_nProbeLen, data->pData, take);
    m_nProbeLen += take;
    uint8_t header[40] = {};
    if (CheckHeadFromBuf(m_pProbeBuf, m_nProbeLen, header) != MP_NOERROR) {
      // A full collection without a usable header starts again from empty; otherwise no later
      // block could add a byte. Success is returned so that the caller keeps feeding.
      if (m_nProbeLen >= kProbeSize) m_nProbeLen = 0;
      return MP_NOERROR;
    }
    uint16_t format;
    memcpy(&format, header + 8, 2);
    if (format == 0) {
      m_nProbeLen = 0;  // a format the header cannot carry (RTP among them)
      return MP_NOERROR;
    }
    _MP_STREAM_DATA_ open{0, 40, header};
    // While the buffer has room, a failed opening keeps the collection, and the next block tries
    // again with more bytes.
    if (OpenStream(&open) != MP_NOERROR || m_bStreamOpened == 0) {
      if (m_nProbeLen >= kProbeSize) m_nProbeLen = 0;
      return MP_NOERROR;
    }
    // Comes before the feeding below, whose retries count on a reader that is already emptying the
    // source.
    Play();
    // The buffer now belongs to this call, and both ways out below delete it. With the member
    // null, a later call cannot append to it.
    uint8_t* collected = m_pProbeBuf;
    const uint32_t collected_len = m_nProbeLen;
    m_pProbeBuf = nullptr;
    m_nProbeLen = 0;
    if (format == 5 || format == 0x8001) {
      // The collection, then the rest of this block past it, each in pieces the smallest source
      // buffer holds; a piece is retried for 2 s at most while the read thread drains the buffer.
      // What is left is an error: it would break the offsets the MP4's index gives.
      const auto feed = [this](uint8_t* bytes, uint32_t len) {
        // Only an accepted piece moves the offset on and restarts the count of tries. 70000 bytes
        // go in as 32768, 32768 and 4464.
        for (uint32_t at = 0, tries = 0; at < len;) {
          _MP_STREAM_DATA_ piece{0, std::min<uint32_t>(len - at, 32768), bytes + at};
          const int r = m_pSource->InputData(&piece, 0);
          if (r == MP_NOERROR) {
            at += piece.nLength;
            tries = 0;
          } else if (r != MP_E_BUF_FULL || ++tries >= 1000) {
            return r;
          } else {
            Sleep(2);
          }
        }
        return MP_NOERROR;
      };
      int r = feed(collected, collected_len);
      delete[] collected;
      // The first bytes of this block are already in the collection, so only those after them
      // follow; sending the whole block would repeat data.
      if (r == MP_NOERROR) r = feed(data->pData + take, data->nLength - take);
      return r;
    }
    // For other formats the collection is dropped and the current block goes on whole by the
    // normal way below.
    delete[] collected;
  }
  const bool bytes =
      data->pData != nullptr && data->nLength > 0 && data->nLength != MP_STREAM_END_LENGTH;
  {
    // After a changed header that waits for the old stream's end, the new
    // stream's data wait with it, in order, as much as the source holds.
    std::lock_guard<std::mutex> g(m_csSwitch);
    if (m_bSwitchPending) return HoldForSwitch(data, bytes);
  }
  if (bytes) {
    if (m_nStreamMode == 0) {
      uint32_t format = 0;
      // The format is asked for first because the real-time rules need it; if that fails, the
      // block is not passed on.
      const int r = SourceSystemFormat(&format);
      if (r != MP_NOERROR) return r;
      RealTimeRules(data, format);
    }
    return m_pSource->InputData(data, stream);
  }
  // The source's answer to the end mark is not looked at: the caller gets success.
  m_bInputEnd = 1;
  _MP_STREAM_DATA_ end{0, MP_STREAM_END_LENGTH, nullptr};
  m_pSource->InputData(&end, stream);
  return MP_NOERROR;
}

// The local records give GetMediaInfo somewhere to write, and only the system format is kept. The
// output is written even when the source reports an error, but not when there is no source.
int CMPManager::SourceSystemFormat(uint32_t* format) {
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  MP_VIDEO_STREAM_RECORD video{};
  MP_AUDIO_STREAM_RECORD audio{};
  _MP_MEDIA_INFO_ info{};
  info.pVideo = &video;
  info.pAudio = &audio;
  const int r = m_pSource->GetMediaInfo(&info);
  *format = info.nSystemFormat;
  return r;
}

void* CMPManager::MPushThread(void* manager) {
  static_cast<CMPManager*>(manager)->MReadDataThread();
  return nullptr;
}

// Fills only empty slots, so a repeated call starts no second thread in a used one. A failed start
// is reported, but the remaining slots are still tried. Reading is enabled first so that a new
// thread does not idle.
int CMPManager::ActivePushDataThread() {
  int result = MP_NOERROR;
  const int n = m_nStreamNum < 3 ? m_nStreamNum : 3;
  m_bReadEnable = 1;
  for (int i = 0; i < n; ++i) {
    if (m_hReadThread[i] != nullptr) continue;
    m_hReadThread[i] = ZQ_CreateThread(nullptr, MPushThread, this);
    if (m_hReadThread[i] == nullptr) result = MP_E_ALLOC;
  }
  return result;
}

// The read loop leaves on MP_STATE_STOPPED or a missing component, so the state must be stopped
// before this call or the wait may not end.
int CMPManager::ExitReadDataThread() {
  for (int i = 0; i < 3; ++i) {
    if (m_hReadThread[i] == nullptr) continue;
    if (m_pDecoder != nullptr) {
      m_pDecoder->StopFlag(i, 1);
      m_pDecoder->ResetDecode(0);
    }
    ZQ_WaitForThreadEnd(m_hReadThread[i]);
    ZQ_DestroyThread(m_hReadThread[i]);
    m_hReadThread[i] = nullptr;
  }
  return MP_NOERROR;
}

// The callback runs on the thread that finds the end, here a read thread; waiting in it for the
// read threads to exit would be waiting for itself.
int CMPManager::RegisterPlayEndCB(MP_PLAYEND_CB callback, void* user) {
  m_pfnPlayEnd = callback;
  m_pPlayEndUser = user;
  return MP_NOERROR;
}

int CMPManager::RegisterSourceBufCB(uint32_t threshold, MP_SOURCEBUF_CB callback, void* user) {
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  return m_pSource->RegisterSourceBufCB(threshold, callback, user);
}

int CMPManager::ResetSourceBufFlag(int stream) {
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  return m_pSource->ResetSourceBufFlag(stream);
}

int CMPManager::RegisterFileIndexCB(MP_FILEINDEX_CB callback, void* user) {
  if (m_nStatus != MP_STATE_CLOSED) return MP_E_ORDER;
  if (m_pSource == nullptr) return MP_E_NO_PROXY;
  return m_pSource->RegisterFileIndexCB(callback, user);
}

// Both arguments are ignored. A delay of -1 is kept; any other value becomes 300.
int CMPManager::SourceVEKDataInterval(int, int) {
  if (m_nDelay != -1) m_nDelay = 300;
  return MP_NOERROR;
}

// Gives 1 only when an end code comes with no video waiting, no audio waiting and a decoder that
// reports it is done.
int CMPManager::IsPlayEnd(int code) {
  if (code != MP_E_FILE_END && code != MP_E_STREAM_END) return 0;
  if (m_pRenderer == nullptr || m_pDecoder == nullptr) return MP_E_NO_PROXY;
  uint32_t audio = 0, video = 0;
  if (SoundSkipped()) {
    // The audio count stays 0 here, so skipped sound cannot hold up the end.
    m_pRenderer->ClearBuffer(MP_BUFFER_AUDIO_DISPLAY, 1);
  } else {
    // Nothing waits in the renderer's list: what the audio output still holds is the file's
    // last sound and plays out (clearing here cut up to a ring of it at every file end).
    m_pRenderer->GetBufferValue(MP_BUFFER_AUDIO_WAITING, &audio, 1);
  }
  m_pRenderer->GetBufferValue(MP_BUFFER_VIDEO_WAITING, &video, 0);
  int done = 0;
  m_pDecoder->GetDataInDecode(&done, 0);
  return video == 0 && audio == 0 && done != 0 ? 1 : 0;
}

int CMPManager::JudgePlayEnd(int code) {
  const int r = IsPlayEnd(code);
  if (r != 0) {
    // The exchange lets only the thread that turns the flag from 0 to 1 call back, even with three
    // threads running. A result of 0 arms it again.
    if (m_bPlayEnd.exchange(1) == 0 && m_pfnPlayEnd != nullptr) {
      m_pfnPlayEnd(this, m_pPlayEndUser, 0);
    }
  } else {
    m_bPlayEnd = 0;
  }
  return r;
}

// Each pass acts on the result the last one left in m_nReadResult: a full list is pushed again, an
// end is drained, and the default case reads on. For example, MP_E_LIST_FULL leads to PushDecoder,
// and its success leads back to reading.
int CMPManager::MReadDataThread() {
  for (;;) {
    const int state = m_nStatus.load();
    if (state == MP_STATE_PAUSED) {
      Sleep(1);
      continue;
    }
    if (state == MP_STATE_STEP_BACKWARD && m_nPreStatus.load() != MP_STATE_BACK_PLAY) {
      // A backward step reads its own data; the thread reads only once the
      // step stands at the last frame.
      _MP_FRAME_INFO_ now{};
      uint32_t total = 0;
      // Frame numbers count from 0: with 100 frames, frame 98 waits (99 < 100) and frame 99 goes
      // on.
      if (GetCurrentFrameInfo(&now, 0) != MP_NOERROR || GetTotalFrameNum(&total) != MP_NOERROR ||
          now.nFrameNum + 1 < total) {
        Sleep(1);
        m_nReadResult = 0;
        continue;
      }
    }
    if (state == MP_STATE_STOPPED) return MP_NOERROR;
    if (m_bReadEnable == 0) {
      Sleep(1);
      continue;
    }
    int result = m_nReadResult.load();
    switch (result) {
      case MP_E_LIST_FULL: {
        ++m_nVidReadOver;
        if (m_bLogStatus)
          printf("ZozoruDIV - Manager Video List is full m_nVidReadOver=%d\n", m_nVidReadOver);
        Sleep(10);
        // Leaves only the switch; the check at the top of the loop then ends the thread.
        if (m_nStatus == MP_STATE_STOPPED) break;
        if (m_pDecoder == nullptr) return MP_E_NO_PROXY;
        CMPLock lock(&m_csDecode);
        result = m_pDecoder->PushDecoder(0);
        if (result == MP_NOERROR) m_pDecoder->SendOut(2);
        m_nReadResult = result;
        break;
      }
      case MP_E_LIST_FULL_EX:
        ++m_nAudReadOver;
        if (m_bLogStatus)
          printf("ZozoruDIV - Manager Audio List is full m_nAudReadOver=%d\n", m_nAudReadOver);
        // Only normal-speed play waits for room in the audio list. Otherwise the result is
        // cleared, so full audio does not hold up the reading.
        if (m_nPlaySpeed == 1 && m_nStatus == MP_STATE_PLAYING) {
          Sleep(10);
          if (m_nStatus == MP_STATE_STOPPED) break;
          if (m_pDecoder == nullptr) return MP_E_NO_PROXY;
          CMPLock lock(&m_csDecode);
          m_nReadResult = m_pDecoder->PushDecoder(1);
        } else {
          m_nReadResult = 0;
        }
        break;
      case static_cast<int>(0x80000011):
        break;
      case MP_E_SIZE_CHANGED: {
        if (m_pRenderer == nullptr || m_pSplitter == nullptr) return MP_E_NO_PROXY;
        uint32_t queued = 0;
        m_pRenderer->GetNodeCount(&queued, nullptr, 0);
        // The flush can itself add nodes, hence the second count. Output resumes only once the
        // queue is empty; until then the result stays and this case runs again.
        if (queued == 0) {
          m_pRenderer->PushRemainData(0);
          m_pRenderer->GetNodeCount(&queued, nullptr, 0);
        }
        if (queued == 0) {
          CMPLock lock(&m_csRead);
          ApplyPendingSkips();
          m_nReadResult = m_pSplitter->OutputFrameData();
        } else {
          Sleep(5);
        }
        break;
      }
      case MP_E_FILE_END:
      case MP_E_STREAM_END: {
        if (m_pDecoder == nullptr || m_pRenderer == nullptr) return MP_E_NO_PROXY;
        const int s = m_nStatus.load();
        // A step out of back play goes on as back play (state 6, saved 7):
        // the pictures the decoder holds at the file's start come out too.
        const bool back_on = s == MP_STATE_STEP_BACKWARD && m_nPreStatus.load() == 7;
        if (s == 2 || s == 5 || s == 7 || back_on) {
          int r;
          {
            CMPLock lock(&m_csDecode);
            r = m_pDecoder->PushRemainData(0);
          }
          // The decoder must be drained before the renderer is. Whatever it reports instead of
          // success is handled by the next pass, without judging the end.
          if (r != MP_NOERROR) {
            m_nReadResult = r;
            continue;
          }
        } else if (s == MP_STATE_STOPPED) {
          break;
        }
        // The end has already been reported, so the thread tries the source again after 10 ms and
        // goes on if there is more to read.
        if (m_bPlayEnd != 0) {
          m_nReadResult = 0;
          Sleep(10);
          continue;
        }
        Sleep(1);
        const int pre = m_nPreStatus.load(), now = m_nStatus.load();
        const bool backward = (pre == 7 && m_bFileMode && now != 2) ||
                              (now == 7 && (m_bFileMode || FileLike())) ||
                              (pre == 7 && now == 5 && FileLike());
        // The renderer's answer replaces the end code, and the check at the bottom of the loop
        // judges that answer.
        m_nReadResult = m_pRenderer->PushRemainData(backward ? 0 : 1);
        break;
      }
      default: {
        if (m_pSource == nullptr || m_pSplitter == nullptr) return MP_E_NO_PROXY;
        // Held to the end of the case, so the threads read and split one at a time. The state may
        // change during the wait for it and is therefore checked again.
        CMPLock lock(&m_csRead);
        ApplyPendingSkips();
        if (m_nStatus == MP_STATE_STOPPED) break;
        if (m_nStatus == MP_STATE_PAUSED) continue;  // paused after the check above
        const int pre = m_nPreStatus.load(), now = m_nStatus.load();
        const bool backward = m_bFileMode != 0 && ((pre == MP_STATE_BACK_PLAY && now != 2) ||
                                                   now == MP_STATE_BACK_PLAY);
        int r;
        if (backward) {
          NumberBackPlaySegment();
          r = m_pSource->BackPlayReadData(0);
        } else {
          PLAYQ7_LOG::Notify(m_nPort, 1, kLogModule, 1,
                             "Zozorudiv read data thread source output in");
          r = m_pSource->OutputData(0);
          PLAYQ7_LOG::Notify(m_nPort, 1, kLogModule, 1,
                             "Zozorudiv read data thread source output out.ret = ", r);
        }
        if ((m_nStreamMode == 0 || m_nStreamMode == 1) && r == MP_NOERROR) {
          m_pSplitter->InputDataToList();
        }
        if (r == MP_NOERROR || r == MP_E_DECODE || r == static_cast<int>(0x8000000c)) {
          r = m_pSplitter->OutputFrameData();
        }
        // Needing data during a pending switch means the old stream has run dry, so the switch can
        // move on.
        if (r == MP_E_NEED_DATA && m_bSwitchPending) r = SwitchStep();
        if (r == MP_E_FILE_END || r == MP_E_STREAM_END) {
          const int last = m_pSplitter->OutPutLastFrame();
          if (last == MP_E_LIST_FULL || last == MP_E_LIST_FULL_EX ||
              last == static_cast<int>(0x80000011)) {
            // A full list replaces the end code so that the push is repeated first; the end is met
            // again on a later read.
            r = last;
          } else if (last == MP_NOERROR) {
            // The last frame has just gone out, so the end code is kept for the next pass to
            // drain, and the end is not judged yet.
            m_nReadResult = r;
            continue;
          }
        }
        m_nReadResult = r;
        result = r;
        break;
      }
    }
    // At speed 8 and above the wait is 1 ms instead of 5, so that fast play gets new data sooner.
    if (m_nReadResult == MP_E_NEED_DATA) Sleep(m_nPlaySpeed >= 8 ? 1 : 5);
    // The locks taken in the cases are released by now, so the play-end callback does not run
    // under them.
    JudgePlayEnd(m_nReadResult);
  }
}
