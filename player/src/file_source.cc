/*
 * Feeds a media file to a demultiplexer pin, either forwards or backwards by key-frame segments.
 * Opening analyses the file through the file library, prepares a header and connects the pin. The
 * output calls then move bytes through the owner's cycle buffer to the pin, while for MP4 and AVI
 * the pin gets the path instead. Seeking to a frame or time relies on a key-frame index, fetched
 * from the library after its pass or imported by the host. m_csBuffer is taken before m_csFile
 * where both are needed, and one thread re-enters it, so it must be recursive.
 */
#include "file_source.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "mp_lock.h"
#include "playq7_log.h"

namespace {

// Writes the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v));
  PutU32(p + 4, static_cast<uint32_t>(v >> 32));
}
// The top byte is widened before the shift, since p[3] promotes to int and a value of 0x80 or more
// would run into the sign bit.
uint32_t U32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }
void PutU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool KnownMagic(const uint8_t* p) {
  return memcmp(p, "IMQZ", 4) == 0 || memcmp(p, "ZQH4", 4) == 0 || memcmp(p, "ZQM4", 4) == 0 ||
         memcmp(p, "VXM4", 4) == 0 || memcmp(p, "VXM2", 4) == 0;
}

constexpr uint32_t kNoReference = 0;

// The source whose library index thread runs on this thread, if any.
thread_local const CFileSource* t_index_for = nullptr;

}  // namespace

CFileSource::CFileSource(CSource* owner, int stream, int port)
    : m_nPort(port), m_nStream(stream), m_pOwner(owner) {
  ZQ_InitializeMutex(&m_csFile);
  ZQ_InitializeMutex(&m_csBuffer);
  ZQ_InitializeMutex(&m_csInfo);
}

// Close takes all three mutexes, so they are deleted only after it.
CFileSource::~CFileSource() {
  Close();
  ZQ_DeleteMutex(&m_csInfo);
  ZQ_DeleteMutex(&m_csBuffer);
  ZQ_DeleteMutex(&m_csFile);
}

bool CFileSource::IsMp4OrAvi() const {
  return m_nSystemFormat == DIZA_SYSTEM_MP4 || m_nSystemFormat == DIZA_SYSTEM_AVI;
}

// Releases the current handle and a parked one at once. Each release can wait for the index
// thread, so no lock that FileIndexCallBack takes may be held here.
void CFileSource::ReleaseFileOp() {
  if (m_hFileOp != nullptr) FILEOP_Release(m_hFileOp);
  m_hFileOp = nullptr;
  void* dropped = m_hDropFileOp.exchange(nullptr);
  if (dropped != nullptr) FILEOP_Release(dropped);
}

// Releasing the library handle ends (and joins) its index thread, whose
// callback reaches the host and may call back in here: never on that thread,
// never under the buffer lock.
void CFileSource::RetireFileOp() {
  void* handle = m_hFileOp;
  m_hFileOp = nullptr;
  if (handle == nullptr) return;
  void* older = m_hDropFileOp.exchange(handle);
  if (older != nullptr && t_index_for != this) FILEOP_Release(older);
}

// The exchange gives a parked handle to one caller only. On the index thread it is left alone and
// waits for a later call from another thread, or for Close.
void CFileSource::ReapFileOp() {
  if (t_index_for == this) return;
  void* handle = m_hDropFileOp.exchange(nullptr);
  if (handle != nullptr) FILEOP_Release(handle);
}

// The caller holds m_csInfo. Counts are cleared along with the arrays, so a reader under that lock
// sees no count for records that are gone.
void CFileSource::FreeAnalysis() {
  delete[] m_pVideo;
  delete[] m_pAudio;
  delete[] m_pPrivate;
  delete[] m_pRecordTimes;
  m_pVideo = nullptr;
  m_pAudio = nullptr;
  m_pPrivate = nullptr;
  m_pRecordTimes = nullptr;
  m_nAnalysisWord = m_nSystemFormat = 0;
  m_nVideoCount = m_nAudioCount = m_nPrivateCount = 0;
  m_nWidth = m_nHeight = 0;
}

// Returns the source to its unopened state. The registered index callback survives, which lets the
// host register it before OpenFile, itself a caller of Close. The cycle buffer came from the owner
// and is only reset.
int CFileSource::Close() {
  // The index thread calls back into this source: it ends first.
  ReleaseFileOp();
  delete[] m_pIndex;
  m_pIndex = nullptr;
  delete[] m_pTimes;
  m_pTimes = nullptr;
  delete[] m_pPath;
  m_pPath = nullptr;
  {
    CMPLock lock(&m_csInfo);
    FreeAnalysis();
  }
  {
    CMPLock lock(&m_csFile);
    if (m_hFile != nullptr) ZQ_CloseFile(m_hFile);
    m_hFile = nullptr;
  }
  {
    CMPLock lock(&m_csBuffer);
    if (m_pCycleBuf != nullptr) m_pCycleBuf->Reset();
  }
  m_nIndexState = 0;
  m_nIndexFrameBase = 0;
  m_bHeaderSent = 0;
  m_nEntries = 0;
  m_nDataStart = 0;
  m_bEndOfFile = 0;
  m_bLastReadShort = 0;
  m_bLean = 0;
  m_bReadMore = 1;
  memset(m_stHeader, 0, sizeof(m_stHeader));
  free(m_pRefFrame);
  m_pRefFrame = nullptr;
  m_nRefCapacity = 0;
  // -1 means no reference frame has been read, while 0 means a read gave no bytes;
  // BackPlayReadData loads one only for a negative length.
  m_nRefLength = -1;
  m_nFoundFrame = 0;
  m_nFoundEntry = -1;
  m_bFirstRead = 1;
  m_nFileSize = 0;
  return MP_NOERROR;
}

// Copies records and times, because info reaches them through library pointers while the handle
// may be released long before the copies are done with. After a failed allocation the arrays
// already taken stay in the members for Close to free.
int CFileSource::CopyAnalysis(const FILEANA_INFO& info) {
  m_nAnalysisWord = info.analysed;
  m_nSystemFormat = info.systemFormat;
  m_nVideoCount = info.videoCount > 8 ? 8 : info.videoCount;
  m_nAudioCount = info.audioCount > 4 ? 4 : info.audioCount;
  m_nPrivateCount = info.privateCount > 4 ? 4 : info.privateCount;
  m_nWidth = info.width;
  m_nHeight = info.height;
  m_pVideo = new (std::nothrow) MP_VIDEO_STREAM_RECORD[8]();
  m_pAudio = new (std::nothrow) MP_AUDIO_STREAM_RECORD[4]();
  m_pPrivate = new (std::nothrow) MP_PRIVATE_STREAM_RECORD[4]();
  // Room for a start and an end time for each of 8 video, 4 audio and 4 private streams. Audio
  // stream 1 is slot 9 and uses entries 18 and 19.
  m_pRecordTimes = new (std::nothrow) _ZQ_SYSTEMTIME[32]();
  if (m_pVideo == nullptr || m_pAudio == nullptr || m_pPrivate == nullptr ||
      m_pRecordTimes == nullptr) {
    return MP_E_ALLOC;
  }
  // The records keep their layout; their time pointers point at our copies.
  auto copy_times = [this](int slot, const MEDIA_SYSTEM_TIME* start, const MEDIA_SYSTEM_TIME* end,
                           uint8_t* record, size_t at) {
    MEDIA_SYSTEM_TIME* pair[2] = {nullptr, nullptr};
    if (start != nullptr) {
      memcpy(&m_pRecordTimes[slot * 2], start, sizeof(*start));
      pair[0] = reinterpret_cast<MEDIA_SYSTEM_TIME*>(&m_pRecordTimes[slot * 2]);
    }
    if (end != nullptr) {
      memcpy(&m_pRecordTimes[slot * 2 + 1], end, sizeof(*end));
      pair[1] = reinterpret_cast<MEDIA_SYSTEM_TIME*>(&m_pRecordTimes[slot * 2 + 1]);
    }
    // Overwrites the start and end pointers together, so the two must lie side by side in the
    // record. A missing time becomes null.
    memcpy(record + at, pair, sizeof(pair));
  };
  static_assert(sizeof(FILEANA_VIDEO_INFO) == sizeof(MP_VIDEO_STREAM_RECORD), "video record");
  static_assert(sizeof(FILEANA_AUDIO_INFO) == sizeof(MP_AUDIO_STREAM_RECORD), "audio record");
  static_assert(sizeof(FILEANA_PRIVATE_INFO) == sizeof(MP_PRIVATE_STREAM_RECORD), "private record");
  for (uint32_t i = 0; i < m_nVideoCount; ++i) {
    if (info.video[i] == nullptr) continue;
    memcpy(&m_pVideo[i], info.video[i], sizeof(FILEANA_VIDEO_INFO));
    copy_times(static_cast<int>(i), info.video[i]->startSystemTime, info.video[i]->endSystemTime,
               reinterpret_cast<uint8_t*>(&m_pVideo[i]),
               offsetof(FILEANA_VIDEO_INFO, startSystemTime));
  }
  for (uint32_t i = 0; i < m_nAudioCount; ++i) {
    if (info.audio[i] == nullptr) continue;
    memcpy(&m_pAudio[i], info.audio[i], sizeof(FILEANA_AUDIO_INFO));
    copy_times(static_cast<int>(8 + i), info.audio[i]->startSystemTime,
               info.audio[i]->endSystemTime, reinterpret_cast<uint8_t*>(&m_pAudio[i]),
               offsetof(FILEANA_AUDIO_INFO, startSystemTime));
  }
  for (uint32_t i = 0; i < m_nPrivateCount; ++i) {
    if (info.privateData[i] == nullptr) continue;
    memcpy(&m_pPrivate[i], info.privateData[i], sizeof(FILEANA_PRIVATE_INFO));
    copy_times(static_cast<int>(12 + i), info.privateData[i]->startSystemTime,
               info.privateData[i]->endSystemTime, reinterpret_cast<uint8_t*>(&m_pPrivate[i]),
               offsetof(FILEANA_PRIVATE_INFO, startSystemTime));
  }
  return MP_NOERROR;
}

int CFileSource::Analyse(const char* path) {
  if (m_hFileOp == nullptr && FILEOP_Create(&m_hFileOp) != FILEOP_OK) {
    m_hFileOp = nullptr;
    return MP_E_SUPPORT;
  }
  FILEANA_INFO info = {};
  if (FILEOP_AnalzyeFile(m_hFileOp, path, &info) != FILEOP_OK) return MP_E_SUPPORT;
  if (info.systemFormat == DIZA_SYSTEM_AVI) {
    // A missing stream yields codec 0, which passes as audio but not as video: an AVI may be
    // silent, yet it needs a first video stream with one of the listed codecs.
    const uint32_t v = info.videoCount > 0 && info.video[0] ? info.video[0]->codec : 0;
    const uint32_t a = info.audioCount > 0 && info.audio[0] ? info.audio[0]->codec : 0;
    const bool video_ok = v == 3 || v == 4 || v == 5 || v == 0x100;
    const bool audio_ok = a == 0 || a == 0x2001 || a == 0x7110 || a == 0x7111;
    if (!video_ok || !audio_ok) return MP_E_SUPPORT;
  }
  {
    CMPLock lock(&m_csInfo);
    const int r = CopyAnalysis(info);
    if (r != MP_NOERROR) return r;
  }
  // A file without a known tag gets a header built from the analysis, which OutputData sends ahead
  // of the data. Bytes 12 and 13 stay zero when there is no audio, and GetMediaInfo tests them.
  if (!KnownMagic(m_stHeader)) {
    memset(m_stHeader, 0, sizeof(m_stHeader));
    memcpy(m_stHeader, "IMQZ", 4);
    PutU16(m_stHeader + 8, m_nSystemFormat);
    if (m_nVideoCount > 0) PutU16(m_stHeader + 10, m_pVideo[0].nCodec);
    if (m_nAudioCount > 0) {
      PutU16(m_stHeader + 12, m_pAudio[0].nCodec);
      m_stHeader[14] = static_cast<uint8_t>(m_pAudio[0].nChannels);
      m_stHeader[15] = static_cast<uint8_t>(m_pAudio[0].nBitsPerSample);
      PutU32(m_stHeader + 16, m_pAudio[0].nSampleRate);
      PutU32(m_stHeader + 20, m_pAudio[0].nBitRate);
    }
  }
  // The tables of a transport stream (PAT, PMT) come before the packets of its first key frame,
  // and the demultiplexer cannot find the streams without them: such a file is read from its
  // start (the first group of pictures was lost otherwise).
  m_nDataStart = m_nSystemFormat == DIZA_SYSTEM_TS ? 0 : info.firstKeyFrameOffset;
  // The first video record alone decides. When set, seeks by frame and backward play also load a
  // reference frame through SetBigIPosition.
  m_bLean = m_nVideoCount > 0 && (m_pVideo[0].nWords[8] & 4) != 0 ? 1 : 0;
  // The index pass is requested only if a callback is already registered and no entries exist.
  // Otherwise the handle is released now, and an index can then come only from SetRefValue.
  if (m_nEntries == 0 && m_pFileIndexCB != nullptr) {
    // MP4 and AVI carry their own index: usable at once. The library's pass
    // still lays it out as entries, and its end is reported once.
    if (IsMp4OrAvi()) m_nIndexState = 1;
    if (FILEOP_RegisterCallBack(m_hFileOp, FILEOP_CALLBACK_INDEX, &FileIndexCallBack, this) !=
        FILEOP_OK) {
      return MP_E_SUPPORT;
    }
  } else {
    ReleaseFileOp();
  }
  return MP_NOERROR;
}

// Turns the library's message into m_nIndexState: 1 when the index is ready, 2 when FetchIndex is
// to give it up, 0 otherwise. For MP4 and AVI the message is not examined and the state stays as
// Analyse set it.
void CFileSource::FileIndexCallBack(void* handle, void* message, void* user) {
  auto* self = static_cast<CFileSource*>(user);
  const char* text = static_cast<const char*>(message);
  int code = MP_E_FILE_END;
  if (self->IsMp4OrAvi()) {
    code = MP_NOERROR;
  } else if (text != nullptr && strcmp(text, FILEOP_MESSAGE_INDEX_DONE) == 0) {
    self->m_nIndexState = 1;
    code = MP_NOERROR;
    // The lock ends with this branch, before the host callback runs, so m_csInfo is not held while
    // host code executes.
    CMPLock lock(&self->m_csInfo);
    if (self->m_nVideoCount > 0 && self->m_pVideo != nullptr) {
      FILEANA_VIDEO_INFO* v = reinterpret_cast<FILEANA_VIDEO_INFO*>(&self->m_pVideo[0]);
      // Both numbers at 0xFFFFFFFF mark a frame range the analysis left unknown; it is filled in
      // now that the index is done.
      if (v->firstFrame == 0xFFFFFFFF && v->lastFrame == 0xFFFFFFFF) {
        FILEOP_GetFrameNum(handle, &v->firstFrame, &v->firstFrameHigh, &v->lastFrame,
                           &v->lastFrameHigh);
        if (v->firstFrame != 0xFFFFFFFF) self->m_nIndexFrameBase = v->firstFrame;
      }
    }
  } else if (text != nullptr && strcmp(text, FILEOP_MESSAGE_INDEX_REVISE) == 0) {
    self->m_nIndexState = 2;
  } else {
    self->m_nIndexState = 0;
  }
  if (self->m_pFileIndexCB != nullptr) {
    // Marks the thread, so that calls the host makes from its callback do not release the handle
    // and wait for the very thread they run on. The former value is put back in case this callback
    // is nested in another source's.
    const CFileSource* outer = t_index_for;
    t_index_for = self;
    self->m_pFileIndexCB(self->m_pOwner ? self->m_pOwner->GetPlayHandle() : nullptr, code,
                         self->m_pFileIndexUser);
    t_index_for = outer;
  }
}

// A null path leaves the current file open, while later failures find it already closed. An error
// in the header read or the analysis closes the new file too and is reported as MP_E_SUPPORT,
// except for MP_E_ALLOC.
int CFileSource::OpenFile(const char* path, int* opened) {
  if (path == nullptr) return MP_E_PARAMETER;
  Close();
  // The path copy is 1024 bytes with its terminator; a longer path would be
  // cut to another file's name.
  if (strnlen(path, kPathSize) >= kPathSize) return MP_E_PARAMETER;
  {
    CMPLock lock(&m_csFile);
    m_hFile = ZQ_OpenFile(path, ZQ_IO_READ);
    if (m_hFile == nullptr) return MP_E_FILE_END;
    m_nFileSize = ZQ_GetFileSize(m_hFile);
    if (m_nFileSize < 0) m_nFileSize = 0;
    m_pPath = new (std::nothrow) char[kPathSize]();
    if (m_pPath == nullptr) {
      ZQ_CloseFile(m_hFile);
      m_hFile = nullptr;
      return MP_E_ALLOC;
    }
    strncpy(m_pPath, path, kPathSize - 1);
  }
  size_t got;
  {
    CMPLock lock(&m_csFile);
    got = ZQ_ReadFile(m_hFile, sizeof(m_stHeader), m_stHeader);
  }
  int r = got < sizeof(m_stHeader) ? MP_E_SUPPORT : Analyse(path);
  if (r != MP_NOERROR) {
    Close();
    PLAYQ7_LOG::Notify(m_nPort, 4, 0, 1, "Zozorudiv the file is not supported by FileMode");
    return r == MP_E_ALLOC ? r : MP_E_SUPPORT;
  }
  // Set before the pin is connected, so the caller can tell that the file is open even if the
  // connection then fails.
  if (opened != nullptr) *opened = 1;
  if (m_pOwner == nullptr) return MP_E_ORDER;
  _PIN_PROP_ prop = m_nSystemFormat;
  return m_pOwner->ConnectPin(m_nStream, &prop);
}

int CFileSource::GetFrameRange(int64_t* first, int64_t* last) {
  CMPLock lock(&m_csInfo);
  if (m_nVideoCount == 0 || m_pVideo == nullptr) return MP_E_NO_PROXY;
  // Words of the file-analysis video record: first frame high, low, last
  // frame high, low.
  const uint32_t* w = m_pVideo[0].nWords;
  *first = static_cast<int64_t>(static_cast<uint64_t>(w[0]) << 32 | w[1]);
  *last = static_cast<int64_t>(static_cast<uint64_t>(w[2]) << 32 | w[3]);
  return MP_NOERROR;
}

// Hands out pointers into the source's own arrays, which Close frees, so they must not be used
// past it. A header tagged IMQZ with a zero audio codec hides any audio streams the analysis
// counted.
int CFileSource::GetMediaInfo(_MP_MEDIA_INFO_* info) {
  if (info == nullptr) return MP_E_PARAMETER;
  CMPLock lock(&m_csInfo);
  info->nAnalysisWord = m_nAnalysisWord;
  info->nSystemFormat = m_nSystemFormat;
  info->nVideoCount = m_nVideoCount;
  info->pVideo = m_pVideo;
  const bool no_audio =
      memcmp(m_stHeader, "IMQZ", 4) == 0 && m_stHeader[12] == 0 && m_stHeader[13] == 0;
  info->nAudioCount = no_audio ? 0 : m_nAudioCount;
  info->pAudio = no_audio ? nullptr : m_pAudio;
  info->nPrivateCount = m_nPrivateCount;
  info->pPrivate = m_pPrivate;
  return MP_NOERROR;
}

int CFileSource::GetVideoResolution(uint32_t* width, uint32_t* height) {
  if (width == nullptr || height == nullptr) return MP_E_PARAMETER;
  *width = m_nWidth;
  *height = m_nHeight;
  return MP_NOERROR;
}

// Takes effect for files opened afterwards, since Analyse decides during OpenFile whether to run
// the index pass. A second callback is refused.
int CFileSource::RegisterFileIndexCB(MP_FILEINDEX_CB callback, void* user) {
  if (m_pFileIndexCB != nullptr) return MP_E_ORDER;
  m_pFileIndexCB = callback;
  m_pFileIndexUser = user;
  return MP_NOERROR;
}

int CFileSource::HasFileIndex() { return m_nEntries > 0 || m_nIndexState == 1 ? 1 : 0; }

// Copies the library's linked key-frame list into arrays and then retires the handle. The old
// arrays are replaced only when the copy is complete; if the list is still shorter than its count,
// the handle is kept and a later call can try again.
int CFileSource::FetchIndex() {
  CMPLock lock(&m_csBuffer);
  if (m_hFileOp == nullptr) return MP_E_ORDER;
  if (m_nIndexState == 2) {
    RetireFileOp();
    return MP_E_ORDER;
  }
  if (m_nIndexState != 1) return MP_E_ORDER;
  FILEANA_KEYFRAME_NODE first = {};
  uint32_t count = 0;
  if (FILEOP_GetFileIndex(m_hFileOp, &first, &count) != FILEOP_OK || count == 0) {
    m_nEntries = 0;
    return MP_E_FILE_END;
  }
  IndexEntry* index = new (std::nothrow) IndexEntry[count];
  _ZQ_SYSTEMTIME* times = new (std::nothrow) _ZQ_SYSTEMTIME[count]();
  if (index == nullptr || times == nullptr) {
    delete[] index;
    delete[] times;
    return MP_E_ALLOC;
  }
  const FILEANA_KEYFRAME_NODE* node = &first;
  uint32_t n = 0;
  for (; node != nullptr && n < count; node = node->next, ++n) {
    // The file position is joined from two halves: high 1 and low 0x10 give 0x100000010.
    index[n] = {static_cast<uint64_t>(node->filePosHigh) << 32 | node->filePos,
                node->timeStamp,
                node->frameNumber,
                node->refInfo,
                node->refOffset,
                node->reserved};
    if (node->systemTime != nullptr) memcpy(&times[n], node->systemTime, sizeof(times[n]));
  }
  if (n < count) {
    // The library's pass has not laid the whole index out yet.
    delete[] index;
    delete[] times;
    return MP_E_ORDER;
  }
  delete[] m_pIndex;
  delete[] m_pTimes;
  m_pIndex = index;
  m_pTimes = times;
  m_nEntries = n;
  RetireFileOp();
  return n > 0 ? MP_NOERROR : MP_E_FILE_END;
}

// Kind 2 selects the frame number, any other kind the time stamp. The caller makes sure that i is
// a valid entry.
uint32_t CFileSource::EntryValue(int i, uint32_t kind) const {
  return kind == 2 ? m_pIndex[i].frame_number : m_pIndex[i].time_stamp;
}

// Finds the last entry not beyond the target, clamped to both ends, or -1 without an index.
// Entries must ascend in the chosen value. One test at the middle halves the range and a linear
// walk does the rest: for 0, 25, 50, 75 and target 60 it starts at 50, stops at 75 and returns 2.
int CFileSource::Lookup(uint32_t kind, uint32_t target) const {
  const int n = static_cast<int>(m_nEntries);
  if (n == 0 || m_pIndex == nullptr) return -1;
  if (target <= EntryValue(0, kind)) return 0;
  if (target >= EntryValue(n - 1, kind)) return n - 1;
  const int mid = n / 2;
  if (EntryValue(mid, kind) == target) return mid;
  const int start = target < EntryValue(mid, kind) ? 0 : mid;
  const int end = target < EntryValue(mid, kind) ? mid : n - 1;
  int found = start;
  for (int i = start; i <= end && EntryValue(i, kind) <= target; ++i) found = i;
  return found;
}

// Snaps the target to the entry found and notes the segment's length, up to the next entry or the
// end of the file. Offsets 1000 and 5000 in a 9000-byte file give 4000 for either entry.
// BackPlayReadData counts this down.
uint64_t CFileSource::Locate(uint32_t kind, uint32_t* target, int* found) {
  const int i = Lookup(kind, *target);
  *found = i;
  if (i < 0) return 0;
  *target = EntryValue(i, kind);
  const uint64_t end = i + 1 < static_cast<int>(m_nEntries) ? m_pIndex[i + 1].offset
                                                            : static_cast<uint64_t>(m_nFileSize);
  // Imported records need not be sorted: a segment never counts backwards.
  m_nSegmentLeft = end > m_pIndex[i].offset ? static_cast<int64_t>(end - m_pIndex[i].offset) : 0;
  return m_pIndex[i].offset;
}

// Returns 1 or 0 rather than an MP_ code. The distance has no sign, because a value before the
// first entry is answered with that entry.
int CFileSource::GetFileIndexInfo(uint32_t kind, uint32_t value, FILEINDEX_INFO* info) {
  if (info == nullptr || m_nIndexState != 1 || (kind != 1 && kind != 2)) return 0;
  // Declared before the lock and therefore destroyed after it, so a handle parked by FetchIndex is
  // released once m_csBuffer is free. Keep this order in the other methods that use the guard.
  ReapOnExit reap{this};
  CMPLock lock(&m_csBuffer);
  if (m_nEntries == 0 && FetchIndex() != MP_NOERROR) return 0;
  const int i = Lookup(kind, value);
  if (i < 0) return 0;
  const uint32_t found = EntryValue(i, kind);
  info->nKind = kind;
  info->nValue = found;
  info->nDistance = found > value ? found - value : value - found;
  return 1;
}

int CFileSource::GetKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos) {
  if (pos == nullptr || m_hFile == nullptr) return MP_E_PARAMETER;
  ReapOnExit reap{this};
  CMPLock lock(&m_csBuffer);
  if (m_nEntries == 0 && FetchIndex() != MP_NOERROR) return MP_E_SUPPORT;
  if (kind != 1 && kind != 2) return MP_E_PARAMETER;
  const int i = Lookup(kind, value);
  if (i < 0) return MP_E_SUPPORT;
  // The field is 32-bit: a key frame past 4 GiB cannot be reported in it.
  if (m_pIndex[i].offset > 0xFFFFFFFFull) return MP_E_SUPPORT;
  pos->nFileOffset = static_cast<uint32_t>(m_pIndex[i].offset);
  pos->nFrameNum = m_pIndex[i].frame_number;
  pos->nTimeStamp = m_pIndex[i].time_stamp;
  return MP_NOERROR;
}

// Answers with the entry after the one Lookup finds: for key frames 0, 25 and 50, value 30 gives
// 50, while 50 or more gives MP_E_NO_KEY_FRAME.
int CFileSource::GetNextKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos) {
  if (pos == nullptr || m_hFile == nullptr) return MP_E_PARAMETER;
  ReapOnExit reap{this};
  CMPLock lock(&m_csBuffer);
  if (m_nEntries == 0 && FetchIndex() != MP_NOERROR) return MP_E_SUPPORT;
  if (kind != 1 && kind != 2) return MP_E_PARAMETER;
  const int i = Lookup(kind, value);
  if (i < 0) return MP_E_SUPPORT;
  if (i + 1 >= static_cast<int>(m_nEntries)) return MP_E_NO_KEY_FRAME;
  if (m_pIndex[i + 1].offset > 0xFFFFFFFFull) return MP_E_SUPPORT;
  pos->nFileOffset = static_cast<uint32_t>(m_pIndex[i + 1].offset);
  pos->nFrameNum = m_pIndex[i + 1].frame_number;
  pos->nTimeStamp = m_pIndex[i + 1].time_stamp;
  return MP_NOERROR;
}

// A frame that is itself a key frame comes back unchanged: with key frames 0, 25 and 50, both 25
// and 49 give 25. Frame 0 is refused.
int CFileSource::GetPreviousKeyFrameNum(uint32_t frame, uint32_t* out) {
  if (frame < 1 || out == nullptr || m_hFile == nullptr) return MP_E_PARAMETER;
  ReapOnExit reap{this};
  CMPLock lock(&m_csBuffer);
  if (m_nEntries == 0 && FetchIndex() != MP_NOERROR) return MP_E_SUPPORT;
  const int i = Lookup(2, frame);
  if (i < 0) return MP_E_SUPPORT;
  *out = m_pIndex[i].frame_number;
  return MP_NOERROR;
}

// Sets where backward play starts. The MP4 and AVI path uses the value as an exclusive end frame,
// the other path as the target of its next segment.
int CFileSource::SetBackPlayStartFrame(uint32_t kind, uint32_t value) {
  CMPLock lock(&m_csBuffer);
  m_nPosKind = kind;
  m_nMp4EndFrame = value;
  m_nTarget = value;
  m_bMp4Started = 0;
  return MP_NOERROR;
}

int CFileSource::SetFirstReadDataFlag(int flag) {
  m_bFirstRead = flag;
  return MP_NOERROR;
}

// Frees no memory; the length of -1 only makes the next backward segment read its reference frame
// anew.
int CFileSource::RealeaseBigIBufLen() {
  m_nRefLength = -1;
  return MP_NOERROR;
}

// Offers the relative position only. It follows the file pointer, so bytes still waiting in the
// cycle buffer count as already passed.
int CFileSource::GetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_* value) {
  if (m_hFile == nullptr) return MP_E_ORDER;
  if (kind == 1 || kind == 2) return MP_E_SUPPORT;
  if (kind != 0 || value == nullptr) return MP_E_PARAMETER;
  CMPLock lock(&m_csFile);
  const int64_t at = ZQ_Seek(m_hFile, 0, ZQ_SEEK_CURRENT);
  value->fRelative =
      m_nFileSize > 0 && at >= 0 ? static_cast<float>(static_cast<double>(at) / m_nFileSize) : 0.0f;
  return MP_NOERROR;
}

int CFileSource::SeekFile(int64_t offset) {
  CMPLock lock(&m_csFile);
  return ZQ_Seek(m_hFile, offset, ZQ_SEEK_BEGIN) == offset ? MP_NOERROR : MP_E_FILE_END;
}

// Seeks by ratio (kind 0), time stamp (1) or frame number (2). The last two land on the entry
// Lookup picks; without an index they accept only value 0, as a rewind to the start of the data.
int CFileSource::SetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_ value) {
  if (m_hFile == nullptr) return MP_E_PARAMETER;
  ReapOnExit reap{this};
  // Held to the end: the index and the buffer reset below.
  CMPLock index_lock(&m_csBuffer);
  if (!HasFileIndex()) {
    if ((kind == 1 || kind == 2) && value.nValue == 0) {
      const int r = SeekFile(m_nDataStart);
      if (r != MP_NOERROR) return r;
      if (m_pCycleBuf != nullptr) m_pCycleBuf->Reset();
      m_bEndOfFile = 0;
      return MP_NOERROR;
    }
    if (kind == 1 || kind == 2) return MP_E_ORDER;
  }
  if (m_nEntries == 0 && HasFileIndex()) {
    const int r = FetchIndex();
    // A ratio seek needs no entries, so it goes on even when the index cannot be fetched.
    if (r != MP_NOERROR && kind != 0) return r;
  }
  int64_t offset;
  if (kind == 2 || kind == 1) {
    if (m_nEntries == 0) return MP_E_ORDER;
    uint32_t target = value.nValue;
    int found = -1;
    offset = static_cast<int64_t>(Locate(kind, &target, &found));
    if (kind == 2) {
      m_nFoundFrame = target;
      m_nFoundEntry = found;
      SetBackPlayStartFrame(2, target);
      if (m_bLean) SetBigIPosition(2, target);
    } else {
      SetBackPlayStartFrame(1, target);
    }
  } else if (kind == 0) {
    const double ratio = value.fRelative;
    // The negated range test also refuses a NaN, which fails both comparisons.
    if (!(ratio >= 0.0 && ratio <= 1.0)) return MP_E_PARAMETER;
    offset = static_cast<int64_t>(static_cast<double>(m_nFileSize) * ratio);
    if (offset < m_nDataStart) offset = m_nDataStart;
  } else {
    return MP_E_PARAMETER;
  }
  if (IsMp4OrAvi()) return MP_NOERROR;  // the demultiplexer reads the file
  const int r = SeekFile(offset);
  if (r != MP_NOERROR) return r;
  // Bytes from the old position would otherwise reach the pin ahead of those from the new one.
  if (m_pCycleBuf != nullptr) m_pCycleBuf->Reset();
  m_bEndOfFile = 0;
  return MP_NOERROR;
}

int CFileSource::TakeCycleBuf() {
  if (m_pCycleBuf != nullptr) return MP_NOERROR;
  if (m_pOwner == nullptr) return MP_E_ALLOC;
  m_pCycleBuf = m_pOwner->GetCycleBuf(m_nStream);
  return m_pCycleBuf != nullptr ? MP_NOERROR : MP_E_ALLOC;
}

// Reads straight into the buffer's free stretch. A full buffer returns MP_NOERROR with nothing
// read, which keeps it apart from MP_E_FILE_END. The caller holds m_csBuffer and has already
// obtained the buffer.
int CFileSource::FillFromFile(uint32_t* read) {
  *read = 0;
  uint8_t* at = nullptr;
  uint32_t free_bytes = 0;
  m_pCycleBuf->GetWriteBufandSize(&at, &free_bytes);
  if (at == nullptr || free_bytes == 0) return MP_NOERROR;
  CMPLock lock(&m_csFile);
  const size_t got = ZQ_ReadFile(m_hFile, free_bytes, at);
  *read = static_cast<uint32_t>(got);
  if (got > 0) m_pCycleBuf->SetWritedSize(*read);
  return got == 0 ? MP_E_FILE_END : MP_NOERROR;
}

int CFileSource::PushBuffered(uint32_t* consumed) {
  *consumed = 0;
  CBaseOutput* pin = m_pOwner != nullptr ? m_pOwner->GetOutput(m_nStream) : nullptr;
  if (pin == nullptr) return MP_E_ORDER;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  m_pCycleBuf->GetData(&data, &length);
  if (data == nullptr) {
    static uint8_t none = 0;
    data = &none;
  }
  // Starts as if nothing was taken. A pin that reports more left than it was given is likewise
  // counted as having consumed nothing.
  uint32_t left = length;
  const int r = pin->OutputData(data, length, &left);
  if (left <= length) *consumed = length - left;
  m_pCycleBuf->SetSplittedLen(*consumed);
  return r;
}

// Does one step of forward play: the header once, a read if the pin asked for more, then a push.
// For MP4 and AVI it passes the path and sends no file bytes.
int CFileSource::OutputData(int index) {
  CMPLock lock(&m_csBuffer);
  if (m_hFile == nullptr) return MP_E_PARAMETER;
  int mp4 = MP_NOERROR;
  if (IsMp4OrAvi()) {
    if (m_pPath == nullptr) return MP_E_PARAMETER;
    CBaseOutput* pin = m_pOwner != nullptr ? m_pOwner->GetOutput(m_nStream) : nullptr;
    if (pin == nullptr) return MP_E_ORDER;
    uint32_t extra = 0;
    mp4 = pin->OutputData(reinterpret_cast<uint8_t*>(m_pPath),
                          static_cast<uint32_t>(strlen(m_pPath)), &extra);
  }
  if (TakeCycleBuf() != MP_NOERROR) return MP_E_ALLOC;
  if (IsMp4OrAvi()) return mp4;
  if (!m_bHeaderSent) {
    const int r = m_pCycleBuf->InputData(m_stHeader, sizeof(m_stHeader));
    if (r != MP_NOERROR) return r;
    m_bHeaderSent = 1;
    // OpenFile moved the file pointer when it read the header, so it is set to the start of the
    // data before the first fill.
    SeekFile(m_nDataStart);
  }
  if (m_bReadMore && !m_bEndOfFile) {
    uint32_t read = 0;
    if (FillFromFile(&read) == MP_E_FILE_END) m_bEndOfFile = 1;
  }
  uint32_t consumed = 0;
  const int r = PushBuffered(&consumed);
  // The file is read again only after the pin asks for data. MP_E_FILE_END waits for that request
  // too, so bytes buffered at the end are still offered first.
  m_bReadMore = r == MP_E_NEED_DATA;
  if (m_bReadMore) return m_bEndOfFile ? MP_E_FILE_END : MP_E_NEED_DATA;
  return r;
}

// Lets the host pull data itself. Operation 0 drops what was consumed, refills and returns the
// readable window; operation 1 only drops. At MP_E_FILE_END the window may still hold buffered
// bytes.
int CFileSource::ReadData(_MP_DATA_* data, int flag) {
  CMPLock lock(&m_csBuffer);
  if (IsMp4OrAvi()) {
    if (data != nullptr && HasFileIndex()) {
      data->pData = reinterpret_cast<uint8_t*>(&m_nFoundFrame);
      data->nLength = 4;
    }
    return MP_NOERROR;
  }
  if (m_pCycleBuf == nullptr && TakeCycleBuf() != MP_NOERROR) return MP_E_ORDER;
  if (data == nullptr || flag != 0 || data->pExtra == nullptr) return MP_E_PARAMETER;
  MP_READ_CTRL* control = static_cast<MP_READ_CTRL*>(data->pExtra);
  switch (control->nOperation) {
    case 1:
      return m_pCycleBuf->SetSplittedLen(control->nConsumed);
    case 0: {
      // For such files the reference frame is handed out instead of file data, on each call until
      // SetFirstReadDataFlag clears the flag.
      if (m_bFirstRead && m_bLean) {
        data->pData = m_nRefLength > 0 ? m_pRefFrame : nullptr;
        data->nLength = m_nRefLength > 0 ? static_cast<uint32_t>(m_nRefLength) : 0;
        return MP_NOERROR;
      }
      m_pCycleBuf->SetSplittedLen(control->nConsumed);
      uint32_t read = 0;
      const int r = FillFromFile(&read);
      m_pCycleBuf->GetData(&data->pData, &data->nLength);
      return r;
    }
    default:
      return MP_E_PARAMETER;
  }
}

int CFileSource::SetBufferValue(_MP_BUFFER_ kind, uint32_t value) {
  if (kind != 0) return MP_E_SUPPORT;
  CMPLock lock(&m_csBuffer);
  if (m_pCycleBuf == nullptr) return MP_NOERROR;
  const uint32_t size =
      value >= CSource::kMinBufferSize && value <= CSource::kMaxBufferSize ? value : 2097152;
  if (size != m_pCycleBuf->capacity()) return m_pCycleBuf->UpdateBufLen(size);
  return MP_NOERROR;
}

int CFileSource::GetBufferValue(_MP_BUFFER_ kind, uint32_t* value) {
  if (kind != 0) return MP_E_SUPPORT;
  CMPLock lock(&m_csBuffer);
  if (m_pCycleBuf == nullptr) return MP_E_ORDER;
  if (value == nullptr) return MP_E_PARAMETER;
  *value = m_pCycleBuf->capacity();
  return MP_NOERROR;
}

// Discards the buffered bytes. Marking the segment done makes BackPlayReadData seek afresh, since
// the rest of the current segment can no longer be delivered whole.
int CFileSource::ClearBuffer(int flag) {
  if (flag != 0) return MP_NOERROR;
  CMPLock lock(&m_csBuffer);
  if (m_pCycleBuf != nullptr) m_pCycleBuf->Reset();
  m_bReadMore = 1;
  m_bSegmentDone = 1;
  m_nSegmentLeft = 0;
  return MP_NOERROR;
}

// Loads the reference frame of an entry into m_pRefFrame and leaves the file pointer at the entry
// itself, so normal reading continues with the key frame.
int CFileSource::SetBigIPosition(uint32_t kind, uint32_t value) {
  if (m_hFile == nullptr) return MP_E_PARAMETER;
  ReapOnExit reap{this};
  CMPLock lock(&m_csBuffer);
  if (!HasFileIndex()) return MP_E_ORDER;
  if (m_nEntries == 0) {
    const int r = FetchIndex();
    if (r != MP_NOERROR && kind != 0) return r;
  }
  int found = -1;
  if (kind == 1 || kind == 2) {
    uint32_t target = value;
    Locate(kind, &target, &found);
    if (kind == 2) SetBackPlayStartFrame(2, target);
  } else if (kind == 0) {
    _MP_POS_INFO_ v;
    // For kind 0 the value carries the bits of a float, read back through fRelative: 0x3F000000 is
    // 0.5.
    v.nValue = value;
    if (!(v.fRelative >= 0.0f && v.fRelative <= 1.0f)) return MP_E_PARAMETER;
    const int64_t at = static_cast<int64_t>(static_cast<double>(m_nFileSize) * v.fRelative);
    // Offsets of imported entries may be out of order, so the whole index is scanned. The last
    // entry at or before the position wins, or entry 0 if there is none.
    for (uint32_t i = 0; i < m_nEntries; ++i) {
      if (static_cast<int64_t>(m_pIndex[i].offset) <= at) found = static_cast<int>(i);
    }
    if (found < 0 && m_nEntries > 0) found = 0;
  } else {
    return MP_E_PARAMETER;
  }
  if (found < 0) return MP_E_ORDER;
  const IndexEntry& e = m_pIndex[found];
  int64_t start = static_cast<int64_t>(e.offset);
  // A nonzero low byte means that the reference lies ref_offset bytes before the entry; with zero,
  // reading starts at the entry itself.
  if ((e.ref_info & 0xFF) != kNoReference) {
    start -= e.ref_offset;
    if (start < 0) start = 0;
  }
  // The upper 24 bits hold the length: 0x00019001 gives 0x190, which is 400 bytes. From 0x40000000
  // on, the fixed maximum is used instead.
  const uint32_t length = e.ref_info >= 0x40000000 ? kMaxRefFrame : e.ref_info >> 8;
  if (length > m_nRefCapacity) {
    uint8_t* grown = static_cast<uint8_t*>(realloc(m_pRefFrame, length));
    if (grown == nullptr) return MP_E_ALLOC;
    m_pRefFrame = grown;
    m_nRefCapacity = length;
  }
  int r = SeekFile(start);
  if (r != MP_NOERROR) return r;
  size_t got = 0;
  {
    CMPLock lock(&m_csFile);
    got = length > 0 ? ZQ_ReadFile(m_hFile, length, m_pRefFrame) : 0;
  }
  m_nRefLength = static_cast<int64_t>(got);
  return SeekFile(static_cast<int64_t>(e.offset));
}

// Pushes the reference frame in as many pieces as the pin needs: if 400 of 1000 bytes are left
// after one call, the next offers those 400. Progress is judged by the bytes taken, not by the
// pin's result code.
int CFileSource::SendBigIFrame() {
  if (m_pRefFrame == nullptr) return MP_E_PARAMETER;
  CBaseOutput* pin = m_pOwner != nullptr ? m_pOwner->GetOutput(m_nStream) : nullptr;
  if (pin == nullptr) return MP_E_ORDER;
  uint32_t at = 0;
  const uint32_t length = m_nRefLength > 0 ? static_cast<uint32_t>(m_nRefLength) : 0;
  while (at < length) {
    uint32_t left = length - at;
    pin->OutputData(m_pRefFrame + at, length - at, &left);
    const uint32_t used = left <= length - at ? length - at - left : 0;
    // A splitter that takes nothing would be offered the same bytes forever.
    if (used == 0) return MP_E_DEMUX;
    at += used;
  }
  return MP_NOERROR;
}

// Plays key-frame segments from back to front, each read forwards. With key frames 0, 25 and 50
// and target 60, the segments start at 50, 25 and 0. The target then is -1, below the first entry,
// and MP_E_FILE_END follows.
int CFileSource::BackPlayReadData(int flag) {
  ReapOnExit reap{this};
  CMPLock lock(&m_csBuffer);
  if (m_nEntries == 0 && HasFileIndex()) FetchIndex();
  if (m_nEntries == 0) return MP_E_ORDER;
  if (IsMp4OrAvi()) return MPEG4BackPlayReadData();
  if (TakeCycleBuf() != MP_NOERROR) return MP_E_ALLOC;
  bool fresh = false;
  if (m_bSegmentDone) {
    if (static_cast<int64_t>(EntryValue(0, m_nPosKind)) >= m_nTarget) return MP_E_FILE_END;
    const uint32_t target = static_cast<uint32_t>(m_nTarget);
    if (m_bLean && m_nRefLength < 0) {
      int r = SetBigIPosition(m_nPosKind, target);
      if (r == MP_NOERROR) r = SendBigIFrame();
      if (r != MP_NOERROR) return r;
    }
    _MP_POS_INFO_ v;
    v.nValue = target;
    const uint32_t kind = m_nPosKind;
    const int r = SetPosition(kind, v);
    if (r != MP_NOERROR) return r;
    // SetPosition made the target the key frame's value.
    m_bReadMore = 1;
    // One below the key frame's value makes the next lookup fall on an earlier entry: 50 becomes
    // 49, which finds 25.
    m_nTarget = m_nTarget - 1;
    m_nPosKind = kind;
    m_bSegmentDone = 0;
    m_bLastReadShort = 0;
    m_nRefLength = -1;
    fresh = true;
  }
  if (fresh || m_bReadMore) {
    uint8_t* at = nullptr;
    uint32_t free_bytes = 0;
    m_pCycleBuf->GetWriteBufandSize(&at, &free_bytes);
    uint32_t read = 0;
    if (FillFromFile(&read) == MP_E_FILE_END && free_bytes > 0) return MP_E_FILE_END;
    // The file gave fewer bytes than the segment still claims. The mark lets the segment end below
    // when the pin asks for more.
    if (read < free_bytes && m_nSegmentLeft >= static_cast<int64_t>(free_bytes)) {
      m_bLastReadShort = 1;
    }
  }
  uint32_t consumed = 0;
  const int r = PushBuffered(&consumed);
  // A fill ignores the segment's end, so progress is measured by the bytes consumed. Surplus bytes
  // are dropped by the buffer reset when SetPosition starts the next segment.
  m_nSegmentLeft -= consumed;
  if (m_nSegmentLeft < 0) m_nSegmentLeft = 0;
  m_bReadMore = r == MP_E_NEED_DATA;
  if (m_nSegmentLeft == 0) {
    m_bSegmentDone = 1;
  } else if (m_bReadMore) {
    if (m_bLastReadShort) m_bSegmentDone = 1;
    return MP_E_NEED_DATA;
  }
  return r;
}

// The segment BackPlayReadData starts next, as it finds it.
bool CFileSource::NextBackSegmentKeyFrame(uint32_t* frame) {
  // Looks ahead without changing any state, using the same end test and lookup as
  // BackPlayReadData. It gives false while a segment is still running.
  CMPLock lock(&m_csBuffer);
  if (frame == nullptr || m_nEntries == 0 || m_bSegmentDone == 0 || IsMp4OrAvi()) return false;
  if (static_cast<int64_t>(EntryValue(0, m_nPosKind)) >= m_nTarget) return false;
  const int i = Lookup(m_nPosKind, static_cast<uint32_t>(m_nTarget));
  if (i < 0) return false;
  *frame = m_pIndex[i].frame_number;
  return true;
}

// Sends frames forwards within a key-frame segment, then jumps to the one before. With key frames
// 0, 25 and 50 and start value 60, it sends 50 to 59, 25 to 49 and 0 to 24, then returns
// MP_E_FILE_END.
int CFileSource::MPEG4BackPlayReadData() {
  CBaseOutput* pin = m_pOwner != nullptr ? m_pOwner->GetOutput(m_nStream) : nullptr;
  if (pin == nullptr) return MP_E_ORDER;
  if (m_pPath == nullptr) return MP_E_PARAMETER;
  if (!m_bMp4Started) {
    if (m_nTarget < 0) return MP_E_FILE_END;
    const int i = Lookup(2, static_cast<uint32_t>(m_nTarget));
    if (i < 0) return MP_E_FILE_END;
    m_nMp4Entry = i;
    m_nMp4Frame = m_pIndex[i].frame_number;
    m_bMp4Started = 1;
    m_bSegmentDone = 0;
  } else if (m_nMp4Frame >= m_nMp4EndFrame) {
    if (m_nMp4Entry <= 0) return MP_E_FILE_END;
    m_nMp4EndFrame = m_pIndex[m_nMp4Entry].frame_number;
    --m_nMp4Entry;
    m_nMp4Frame = m_pIndex[m_nMp4Entry].frame_number;
    m_bSegmentDone = 0;
  }
  // The frame number travels in the argument that otherwise reports the bytes left. For AVI it is
  // sent one higher, so frame 24 goes out as 25.
  uint32_t extra = m_nMp4Frame + (m_nSystemFormat == DIZA_SYSTEM_AVI ? 1 : 0);
  pin->OutputData(reinterpret_cast<uint8_t*>(m_pPath), kPathSize, &extra);
  ++m_nMp4Frame;
  if (m_nMp4Frame >= m_nMp4EndFrame) m_bSegmentDone = 1;
  return MP_NOERROR;
}

// Serialises the index into fixed-size little-endian records. Once the total is known to fit 32
// bits, it is stored in the size argument before the buffer is checked, so a call with a null
// buffer fails but still tells the size needed.
int CFileSource::WriteRecords(uint8_t* buffer, uint32_t* size, uint32_t record) {
  if (size == nullptr) return MP_E_PARAMETER;
  ReapOnExit reap{this};
  CMPLock lock(&m_csBuffer);
  if (m_nEntries == 0) {
    const int r = FetchIndex();
    if (r != MP_NOERROR) return r;
  }
  const uint64_t need = static_cast<uint64_t>(m_nEntries) * record;
  if (need > 0xFFFFFFFFull) return MP_E_PARAMETER;
  const uint32_t given = *size;
  *size = static_cast<uint32_t>(need);
  if (buffer == nullptr || given < need) return MP_E_PARAMETER;
  for (uint32_t i = 0; i < m_nEntries; ++i) {
    uint8_t* p = buffer + static_cast<size_t>(i) * record;
    const IndexEntry& e = m_pIndex[i];
    const _ZQ_SYSTEMTIME& t = m_pTimes[i];
    memset(p, 0, record);
    PutU64(p, e.offset);
    PutU32(p + 8, e.time_stamp);
    PutU32(p + 12, e.frame_number);
    const uint32_t fields[7] = {t.wYear,   t.wMonth,  t.wDay,         t.wHour,
                                t.wMinute, t.wSecond, t.wMilliseconds};
    for (int f = 0; f < 7; ++f) PutU32(p + 16 + f * 4, fields[f]);
    if (record == kRecordSizeEx) {
      PutU64(p + 48, e.word);
      p[56] = static_cast<uint8_t>(e.ref_info);
      p[57] = 1;
    }
  }
  return MP_NOERROR;
}

int CFileSource::GetRefValue(uint8_t* buffer, uint32_t* size) {
  return WriteRecords(buffer, size, kRecordSize);
}

int CFileSource::GetRefValueEx(uint8_t* buffer, uint32_t* size) {
  return WriteRecords(buffer, size, kRecordSizeEx);
}

// Imports records in the GetRefValue layout, not the extended one, and only while no index exists.
// An incomplete record at the end is ignored. The file must be open, since after Close its size is
// 0 and no offset passes the check below.
int CFileSource::SetRefValue(uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr || size < kRecordSize) return MP_E_PARAMETER;
  ReapOnExit reap{this};
  CMPLock lock(&m_csBuffer);
  if (m_nIndexState == 1 || m_nEntries > 0) return MP_E_ORDER;
  const uint32_t count = size / kRecordSize;
  IndexEntry* index = new (std::nothrow) IndexEntry[count];
  _ZQ_SYSTEMTIME* times = new (std::nothrow) _ZQ_SYSTEMTIME[count]();
  if (index == nullptr || times == nullptr) {
    delete[] index;
    delete[] times;
    return MP_E_ALLOC;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = buffer + static_cast<size_t>(i) * kRecordSize;
    // The plain record carries no reference data. The zeros make SetBigIPosition read a length of
    // 0 for these entries.
    index[i] = {U64(p), U32(p + 8), U32(p + 12), 0, 0, 0};
    times[i].wYear = static_cast<uint16_t>(U32(p + 16));
    times[i].wMonth = static_cast<uint16_t>(U32(p + 20));
    times[i].wDay = static_cast<uint16_t>(U32(p + 24));
    times[i].wHour = static_cast<uint16_t>(U32(p + 28));
    times[i].wMinute = static_cast<uint16_t>(U32(p + 32));
    times[i].wSecond = static_cast<uint16_t>(U32(p + 36));
    times[i].wMilliseconds = static_cast<uint16_t>(U32(p + 40));
  }
  // Lookups split the records as sorted by frame, and each points into this
  // file: records that are not would answer seeks with the wrong entries.
  for (uint32_t i = 0; i < count; ++i) {
    if (index[i].offset >= static_cast<uint64_t>(m_nFileSize) ||
        (i > 0 && index[i].frame_number < index[i - 1].frame_number)) {
      delete[] index;
      delete[] times;
      return MP_E_PARAMETER;
    }
  }
  // Members change only after every record has passed, so a refused import leaves the source as it
  // was.
  delete[] m_pIndex;
  delete[] m_pTimes;
  m_pIndex = index;
  m_pTimes = times;
  m_nEntries = count;
  m_nIndexState = 1;
  // The library's own index is no longer needed.
  RetireFileOp();
  return MP_NOERROR;
}
