/*
 * Wraps one DIZA demultiplexer handle and turns a stream's bytes or file path into video, audio
 * and private frames for its CSplitter. SplitData feeds the handle and takes one frame,
 * ProcessFrame sorts it and fills the matching parameter block, and OutputFrameData sends it on,
 * so the two public calls alternate. m_csDemux guards that path; callbacks and the pre-record
 * object have mutexes of their own. A video frame the decoder refuses is kept, and byte input
 * waits until it has gone. The record path returns its frame to the caller instead.
 */
#include "splitter_wrapper.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "mp_lock.h"
#include "player_file_util.h"
#include "playq7_log.h"
#include "video_codec_info.h"

namespace {

constexpr uint32_t kLogModule = 1;  // splitter and stream parsing
constexpr uint32_t kMediaHeaderSize = 40;

// Wider than IsFileVideo below: codes 1, 2 and 6 are handled as video by ProcessFrame but do not
// advance the file frame counter.
bool IsSplitVideo(uint32_t codec) { return (codec >= 1 && codec <= 6) || codec == 0x100; }

// Decides what ProcessFrame treats as sound. A code missing from this list and from the video
// range ends there with MP_E_PARAMETER, unless it is the private one, so a new audio codec has to
// be added here.
bool IsSplitAudio(uint32_t codec) {
  switch (codec) {
    case 0x1011:
    case 0x1012:
    case 0x1013:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x3002:
    case 0x7000:
    case 0x7001:
    case 0x7110:
    case 0x7111:
    case 0x7221:
    case 0x7231:
    case 0x7260:
    case 0x7261:
    case 0x7262:
    case 0x7290:
      return true;
    default:
      return false;
  }
}

// The video and audio codes a file demultiplexer hands on one by one.
bool IsFileVideo(uint32_t codec) {
  return codec == 3 || codec == 4 || codec == 5 || codec == 0x100;
}
bool IsFileAudio(uint32_t codec) { return codec == 0x2001 || codec == 0x7110 || codec == 0x7111; }

// Private types reported on a plain match with the registered type. Types 0x101 and 0x1005 are
// absent because ReportAdditionData also tests their data type.
bool IsAdditionType(uint32_t type) {
  switch (type) {
    case 6:
    case 7:
    case 9:
    case 13:
    case 16:
    case 17:
    case 0x102:
    case 0x103:
    case 0x802:
      return true;
    default:
      return false;
  }
}

}  // namespace

SplitterWrapper::SplitterWrapper(CSplitter* owner, int stream, uint32_t system_format, int port)
    : m_pOwner(owner), m_nStream(stream), m_nSystemFormat(system_format), m_nPort(port) {
  // The destructor walks the same list; a mutex added to one has to be added to the other.
  for (ZQ_MUTEX* m : {&m_csCreate, &m_csAddition, &m_csWatermark, &m_csEncrypt, &m_csDemux,
                      &m_csPreRecord, &m_csVideoFrame}) {
    ZQ_InitializeMutex(m);
  }
}

SplitterWrapper::~SplitterWrapper() {
  // Close locks two of these mutexes, so it has to run before they are deleted. The session is
  // freed separately because Close leaves it in place.
  Close();
  delete m_pSession;
  for (ZQ_MUTEX* m : {&m_csCreate, &m_csAddition, &m_csWatermark, &m_csEncrypt, &m_csDemux,
                      &m_csPreRecord, &m_csVideoFrame}) {
    ZQ_DeleteMutex(m);
  }
}

void SplitterWrapper::WipeKey() {
  explicit_bzero(m_szKey, sizeof(m_szKey));
  m_bKeySet = 0;
}

// Releases what the wrapper holds: demultiplexer, reference frame, pre-record object, dump files
// and key. Callbacks, modes and the session stay until ResetMembers clears them.
void SplitterWrapper::Close() {
  {
    // Held so that a frame being split on another thread is finished before its handle disappears.
    CMPLock lock(&m_csDemux);
    if (m_hDemux != nullptr) DIZA_DestoryHandle(m_hDemux);
    m_hDemux = nullptr;
  }
  delete[] m_pReference;
  m_pReference = nullptr;
  m_nReferenceCapacity = 0;
  m_nReferenceLength = 0;
  {
    CMPLock lock(&m_csPreRecord);
    delete m_pPreRecord;
    m_pPreRecord = nullptr;
  }
  WriteFile(m_pVideoDump, nullptr, nullptr, 0, 0);
  WriteFile(m_pAudioDump, nullptr, nullptr, 0, 0);
  WipeKey();
}

void SplitterWrapper::ResetMembers() {
  // Output type 6 survives a reset and other values fall back to 0: a type of 12, which skip kind
  // 5 makes out of 6, becomes 0.
  const uint32_t output_type = m_nDemuxOutputType == 6 ? 6 : 0;
  for (int k = 0; k < 3; ++k) {
    // -1 marks a pin as not connected, so the next frame of that kind goes through ConnectPin
    // again.
    m_nPinIndex[k] = -1;
    m_nPinCodec[k] = 0;
  }
  m_stOutput = {};
  m_stVideoPara = {};
  m_stAudioPara = {};
  m_stIntelPara = {};
  {
    // Each callback is cleared under the mutex its report holds while calling it. A report under
    // way therefore completes with a matching pair of callback and user pointer.
    CMPLock lock(&m_csWatermark);
    m_pWatermarkCB = nullptr;
    m_pWatermarkUser = nullptr;
  }
  {
    CMPLock lock(&m_csEncrypt);
    m_pEncryptCB = nullptr;
    m_pEncryptUser = nullptr;
    m_nEncryptMode = 0;
    m_nLastVideoEncrypt = 0;
    m_nLastAudioEncrypt = 0;
  }
  m_pFrameData = nullptr;
  m_nFrameLength = 0;
  m_nFrameEncrypt = 0;
  // Bit 8 does not hold back a kind of frame: the send functions test bits 1, 2 and 4. It makes
  // SplitData zero the frame length after a failed input.
  m_nSkipFlags = 8;
  {
    CMPLock lock(&m_csAddition);
    m_nAdditionType = 0;
    m_pAdditionCB = nullptr;
    m_pAdditionUser = nullptr;
  }
  m_nAimMode = 0;
  m_bSvc = 0;
  m_stReferencePara = {};
  m_bReferenceSent = 0;
  m_bPreRecordUsed = 0;
  m_nFrameCodec = 0;
  {
    // This mutex belongs to the port and comes from MPRunTimeCBMutex, unlike the others, which are
    // members.
    CMPLock lock(MPRunTimeCBMutex(m_nPort));
    m_pRunTimeCB = nullptr;
    m_pRunTimeUser = nullptr;
  }
  m_nLastKind = kNone;
  m_stFrame = {};
  m_stInput = {};
  m_nWriteData = 0;
  m_nWriteDataValue = 0;
  m_szVideoDump[0] = m_szAudioDump[0] = 0;
  m_nDemuxOutputType = output_type;
  m_nTargetStreamId = 0;
  m_bTargetFilter = 0;
  m_bVideoPending = m_bAudioPending = m_bPrivatePending = 0;
  m_bVideoRefused = 0;
  m_bReferenceWent = 0;
  m_vRefused.clear();
  m_bOutputReady = 0;
  m_bRecordPath = 0;
  m_nKeyType = 0;
  m_nFrameCounter = 0;
  // The record path compares a request with this number plus 1. From -2 that is -1, which no
  // unsigned frame number equals, so the first request sets the position anew.
  m_nLastFrameNumber = -2;
  m_bKeyFrameNumPending = 0;
  m_nKeyFrameNum = m_nFrameNumShift = 0;
  m_nStreamMode = -1;
  m_bAbsTime = 0;
  m_nDemuxParam = 0;
  delete m_pSession;
  m_pSession = nullptr;
  m_nSessionWord = 0;
  m_nSessionCodec = 0;
  m_pSessionConfig = nullptr;
  {
    CMPLock lock(&m_csVideoFrame);
    m_pVideoFrameCB = nullptr;
    m_pVideoFrameUser = nullptr;
  }
}

// Owner, stream, format and port stay, so the same wrapper can take data again. The session and
// the registered callbacks are gone and must be given anew.
int SplitterWrapper::ResetModual() {
  Close();
  ResetMembers();
  return MP_NOERROR;
}

void SplitterWrapper::RunTimeReport(uint32_t code) {
  // Held during the callback as well: another thread that changes the registration waits until the
  // report has returned.
  CMPLock lock(MPRunTimeCBMutex(m_nPort));
  if (m_pRunTimeCB == nullptr) return;
  MP_RUNTIME_INFO info = {};
  info.nModule = MP_RUNTIME_MODULE_SPLITTER;
  info.nKind = MP_RUNTIME_KIND_ABNORMAL;
  info.nCode = code;
  m_pRunTimeCB(m_pOwner ? m_pOwner->GetPlayHandle() : nullptr, &info, m_pRunTimeUser, 0);
}

// Opens the handle from the current settings. Callers hold m_csDemux. A null path means that bytes
// will be pushed in; otherwise the demultiplexer reads the file itself.
int SplitterWrapper::CreateDemux(const char* path) {
  DIZA_PARAM param = {};
  param.output_type = m_nDemuxOutputType;
  uint32_t format = m_nSystemFormat;
  if (m_pOwner != nullptr) {
    CBaseInput* input = m_pOwner->GetInput(m_nStream);
    // The format given at construction is only the starting value; what the input pin holds now
    // takes its place.
    if (input != nullptr) input->GetPinProp(&format);
  }
  param.system_format = format;
  // The count field has two uses: the RTMP parameter here, and the number of media below, which
  // replaces it when there is a session.
  if (format == DIZA_SYSTEM_RTMP) param.count = m_nDemuxParam;
  if (m_pSession != nullptr) {
    // At most three media are passed on. session_data becomes the first configuration that is not
    // empty, cut to the size of its field, and points into m_pSession, which must therefore stay
    // alive during the create call.
    const uint32_t n = std::min<uint32_t>(m_pSession->nCount, 3);
    param.count = n;
    for (uint32_t i = 0; i < n; ++i) {
      const _RTP_SESSION_MEDIA_& m = m_pSession->media[i];
      param.streams[i].codec = static_cast<uint32_t>(m.nCodec);
      param.streams[i].payload_type = static_cast<uint32_t>(m.nPayloadType);
      if (param.session_data == nullptr && m.nConfigLength != 0) {
        param.session_data = m.config;
        param.session_data_length = std::min<uint32_t>(m.nConfigLength, sizeof(m.config));
      }
    }
  }
  if (path != nullptr) param.file_path = path;
  void* handle = nullptr;
  int r;
  {
    // SetSkipType and SetRTPSessionInfo take this mutex too, after m_csDemux. Taking the two in
    // the opposite order could deadlock.
    CMPLock lock(&m_csCreate);
    r = DIZA_CreateHandle(&param, &handle);
  }
  if (r != DIZA_OK) {
    m_hDemux = nullptr;
    PLAYQ7_LOG::Notify(m_nPort, 4, kLogModule, 1, "Zozorudiv split create handle fail,ret = ", r);
    return MP_E_DEMUX;
  }
  // A success code without a handle is treated as a failed allocation.
  if (handle == nullptr) return MP_E_ALLOC;
  m_hDemux = handle;
  // A new handle has seen neither header nor bytes, so the check for a repeated header starts
  // over.
  m_bStreamHeaderGiven = m_bStreamBytesGiven = false;
  // The key belongs to the wrapper and not to the handle: each handle made here receives it again,
  // for instance after SetRTPSessionInfo closed the previous one.
  if (m_bKeySet) {
    if (m_nKeyType == DIZA_KEY_AES256) {
      DIZA_SetDecrptKey(m_hDemux, m_szKey, 256, DIZA_KEY_AES256);
    } else {
      DIZA_SetDecrptKey(m_hDemux, m_szKey, 128, DIZA_KEY_AES128);
    }
  }
  return MP_NOERROR;
}

// Takes one block and at most one frame from it. MP_NOERROR means that a frame waits for
// OutputFrameData, and *left tells how many bytes at the end of the block were not read and must
// be offered again.
int SplitterWrapper::SplitData(uint8_t* data, uint32_t length, uint32_t* left) {
  {
    // The frame the decoder refused goes before anything new is taken: nothing is consumed.
    CMPLock lock(&m_csDemux);
    if (m_bVideoRefused) {
      // The whole block counts as unread. The result is still MP_NOERROR because a frame is
      // waiting: the kept one.
      if (left != nullptr) *left = length;
      return MP_NOERROR;
    }
  }
  if (data == nullptr) return MP_E_PARAMETER;
  // CreateDemux passes this value to the handle for RTMP, so SetDemuxParam has to come before the
  // first data.
  if (m_nSystemFormat == DIZA_SYSTEM_RTMP && m_nDemuxParam < 1) return MP_E_PARAMETER;
  // An empty block serves as a poll while nothing arrives; it can free a frame that RTP holds
  // back.
  if (length == 0) {
    if (left != nullptr) *left = 0;
    return FlushAfterStall();
  }
  if (IsFileFormat()) return SplitDataForMP4OrAVI(data, length, left);
  // Taken only at this point because FlushAfterStall and SplitDataForMP4OrAVI lock the same mutex
  // themselves.
  CMPLock lock(&m_csDemux);
  // Restarts the half-second clock of FlushAfterStall and allows it to flush again.
  m_tLastInput = std::chrono::steady_clock::now();
  m_bStallFlushed = false;
  if (m_hDemux == nullptr) {
    const int r = CreateDemux(nullptr);
    if (r != MP_NOERROR) return r;
  }
  m_stFrame = {};
  m_stInput = {};
  m_stInput.data = data;
  m_stInput.length = length;
  const int32_t r = DIZA_InputData(m_hDemux, &m_stInput);
  int status;
  switch (r) {
    case DIZA_OK: {
      const int32_t out = DIZA_OutputData(m_hDemux, &m_stFrame);
      if (out == DIZA_OK) {
        status = ProcessFrame(&m_stFrame);
      } else if (out == DIZA_E_NO_FRAME) {
        PLAYQ7_LOG::Notify(m_nPort, 1, kLogModule, 1, "Zozorudiv split need more data");
        status = MP_E_NEED_DATA;
      } else {
        PLAYQ7_LOG::Notify(m_nPort, 4, kLogModule, 1,
                           "Zozorudiv split DIZA output fail,ret = ", out);
        status = ProcessFrame(&m_stFrame);
      }
      break;
    }
    case DIZA_E_NEED_DATA:
      PLAYQ7_LOG::Notify(m_nPort, 1, kLogModule, 1, "Zozorudiv split need more data");
      status = MP_E_NEED_DATA;
      break;
    case DIZA_E_NO_KEY: {
      PLAYQ7_LOG::Notify(m_nPort, 4, kLogModule, 1,
                         "Zozorudiv split data fail,secret key might be wrong");
      RunTimeReport(MP_RUNTIME_DECRYPT_FAILED);
      // The output call is made even though the key failed, to learn the kind of encryption: the
      // encryption callback can then tell the application which kind it met.
      if (DIZA_OutputData(m_hDemux, &m_stFrame) == DIZA_OK && m_stFrame.encryption_kind != 0) {
        m_nFrameEncrypt = m_stFrame.encryption_kind;
        EncryptTypeCBImpl(IsSplitVideo(m_stFrame.media_type), m_stFrame.encryption_kind);
      }
      status = MP_E_DEMUX;
      break;
    }
    default:
      if (r == DIZA_E_DATA || r == DIZA_E_GROUP) {
        PLAYQ7_LOG::Notify(m_nPort, 4, kLogModule, 1, "Zozorudiv split data fail,ret = ", r);
        RunTimeReport(MP_RUNTIME_DEMUX_FAILED);
      }
      PLAYQ7_LOG::Notify(m_nPort, 4, kLogModule, 1, "Zozorudiv split output fail,ret = ", 0);
      RunTimeReport(MP_RUNTIME_DEMUX_FAILED);
      // With bit 8 set, the frame before the failure is not offered again at its old length.
      if (m_nSkipFlags & 8) m_nFrameLength = 0;
      status = MP_E_DEMUX;
      break;
  }
  // A remainder larger than the block cannot be right and counts as 0. With 1000 bytes given, a
  // remainder of 200 is passed on as it is, while 5000 becomes 0.
  if (left != nullptr) *left = m_stInput.remain <= length ? m_stInput.remain : 0;
  return status;
}

// RTP ends an audio frame only with the next packet, so a live stream that stops would keep its
// last sound in the demultiplexer. Once nothing came for half a second (a live stream's jitter
// is shorter), what it holds goes out, a frame per call; each audio packet is whole, so a
// stream that comes back loses nothing.
int SplitterWrapper::FlushAfterStall() {
  constexpr auto kStall = std::chrono::milliseconds(500);
  // Only a live RTP stream holds a frame back for its next packet: other formats never lock.
  if (m_nSystemFormat != DIZA_SYSTEM_RTP) return MP_E_NEED_DATA;
  CMPLock lock(&m_csDemux);
  // Nothing happens before the first data, within half a second of the last block, or after a
  // flush that came back empty.
  if (m_bStallFlushed || m_hDemux == nullptr ||
      std::chrono::steady_clock::now() - m_tLastInput < kStall) {
    return MP_E_NEED_DATA;
  }
  _DIZA_INPUT_DATA_ flush = {nullptr, DIZA_FLUSH_LENGTH, 0};
  m_stFrame = {};
  if (DIZA_InputData(m_hDemux, &flush) != DIZA_OK ||
      DIZA_OutputData(m_hDemux, &m_stFrame) != DIZA_OK || m_stFrame.length == 0) {
    // Nothing is held any more, so later polls return early until SplitData gets new bytes. After
    // a flush that did give a frame the flag stays false, and the next poll fetches the one behind
    // it.
    m_bStallFlushed = true;
    return MP_E_NEED_DATA;
  }
  return ProcessFrame(&m_stFrame);
}

// Works in two ways. With m_nStreamMode at -1 the block is a file path and *frame_number asks for
// a position; otherwise the block is a piece of the file and *frame_number returns the bytes not
// read. The path matters only while there is no handle.
int SplitterWrapper::SplitDataForMP4OrAVI(uint8_t* path, uint32_t length, uint32_t* frame_number) {
  if (path == nullptr) return MP_E_PARAMETER;
  if (length == 0) {
    if (frame_number != nullptr) *frame_number = 0;
    return MP_E_NEED_DATA;
  }
  CMPLock lock(&m_csDemux);
  if (m_hDemux == nullptr) {
    // The path as a string of its own: the block need not end with a zero.
    const std::string file(reinterpret_cast<const char*>(path),
                           strnlen(reinterpret_cast<const char*>(path), length));
    const int r = CreateDemux(m_nStreamMode == -1 ? file.c_str() : nullptr);
    if (r != MP_NOERROR) return r;
  }
  // From here on only a frame found by this call may be sent. The send functions test these flags
  // for file formats, so an older frame cannot go out twice.
  m_bVideoPending = m_bAudioPending = m_bPrivatePending = 0;
  if (m_nStreamMode == -1) {
    // The number counts from 1: 1 seeks to frame 0 and 25 to frame 24. With 0 there is no seek,
    // and the next frame in the file follows.
    if (frame_number != nullptr && *frame_number != 0) {
      m_nFrameCounter = *frame_number - 1;
      _DIZA_SEEK_INFO_ seek = {};
      seek.mode = 1;
      seek.frame_number = m_nFrameCounter;
      if (DIZA_Seek(m_hDemux, &seek) != DIZA_OK) return MP_E_DEMUX;
    }
    return TakeFileFrame(frame_number);
  }
  // The source sends its media header alone and then again at the head of the bytes it holds.
  // The demultiplexer takes one header and counts every later byte as the MP4's, which would put
  // each sample the index places 40 bytes off: the copy goes no further.
  uint32_t skipped = 0, header = 0;
  // Example: a first block of 40 bytes is the header alone and is passed on. If a second block of
  // 1040 bytes starts with the same mark, its first 40 bytes are skipped and 1000 are fed.
  if (!m_bStreamBytesGiven && length >= kMediaHeaderSize && memcmp(path, "IMQZ", 4) == 0) {
    if (m_bStreamHeaderGiven) {
      skipped = kMediaHeaderSize;
    } else {
      header = kMediaHeaderSize;
    }
    m_bStreamHeaderGiven = true;
  }
  // The block was nothing but the repeated header. It counts as read, so the caller does not offer
  // it again.
  if (skipped == length) {
    if (frame_number != nullptr) *frame_number = 0;
    return MP_E_NEED_DATA;
  }
  m_stInput = {};
  m_stInput.data = path + skipped;
  m_stInput.length = length - skipped;
  const int32_t r = DIZA_InputData(m_hDemux, &m_stInput);
  // The header alone does not count as stream bytes: with 40 given and 40 of them header the flag
  // stays false, so a copy at the head of the next block is still recognised.
  if (m_stInput.length > header) m_bStreamBytesGiven = true;
  // What the demultiplexer took is gone whatever it answered (it keeps a partial sample
  // itself): offered again, it would be read twice.
  const uint32_t remain = m_stInput.remain <= m_stInput.length ? m_stInput.remain : 0;
  if (frame_number != nullptr) *frame_number = remain;
  if (r == DIZA_E_NEED_DATA) return MP_E_NEED_DATA;
  if (r != DIZA_OK) return MP_E_DEMUX;
  m_stFrame = {};
  const int32_t out = DIZA_OutputData(m_hDemux, &m_stFrame);
  if (out == DIZA_E_NO_FRAME) return MP_E_NEED_DATA;
  if (out != DIZA_OK) return MP_E_DEMUX;
  ProcessFrame(&m_stFrame);
  if (IsFileVideo(m_stFrame.media_type)) ++m_nFrameCounter;
  return MP_NOERROR;
}

int SplitterWrapper::TakeFileFrame(uint32_t* frame_number) {
  m_stFrame = {};
  const int32_t r = DIZA_OutputData(m_hDemux, &m_stFrame);
  // The end-of-file mark is tested before the result code, so the end is reported as such whatever
  // code came with it.
  if (m_stFrame.end_of_file) return MP_E_FILE_END;
  if (r != DIZA_OK) return MP_E_NEED_DATA;
  ProcessFrame(&m_stFrame);
  const uint32_t codec = m_stFrame.media_type;
  if (IsFileVideo(codec)) ++m_nFrameCounter;
  if (IsFileVideo(codec) || IsFileAudio(codec)) return MP_NOERROR;
  // A private or unknown frame sets the number to 0. Passed in again, that means no seek, and
  // reading simply goes on.
  if (frame_number != nullptr) *frame_number = 0;
  return MP_NOERROR;
}

// The record path: one request in, and the frame is handed back in *out instead of going to the
// pins. For file formats *in holds a frame number, for the others a block of bytes. RTP and RTMP
// are not supported.
int SplitterWrapper::SplitData(_MP_DATA_* in, _MP_DATA_* out) {
  if (m_nSystemFormat == DIZA_SYSTEM_RTP || m_nSystemFormat == DIZA_SYSTEM_RTMP) {
    return MP_E_SUPPORT;
  }
  CMPLock lock(&m_csDemux);
  if (IsFileFormat()) {
    if (in == nullptr || out == nullptr || in->pData == nullptr || in->nLength < 4) {
      return MP_E_PARAMETER;
    }
    if (m_hDemux == nullptr) return MP_E_ORDER;
    uint32_t number;
    memcpy(&number, in->pData, 4);
    // A request that follows the last one keeps the counter. After frame 7, asking for 8 changes
    // nothing, while asking for 20 sets the counter to 19, the position the seek below uses.
    if (static_cast<int64_t>(number) != m_nLastFrameNumber + 1) {
      m_nFrameCounter = number - 1;
      m_nLastFrameNumber = static_cast<int64_t>(number) - 1;
    }
    // On entry the length of *out is not a size but the seek mode: 1 goes by frame number and 2 by
    // time. The same counter fills both fields and the mode decides which one counts; other
    // lengths read on without a seek.
    if (out->nLength == 1 || out->nLength == 2) {
      _DIZA_SEEK_INFO_ seek = {};
      seek.mode = out->nLength;
      seek.frame_number = m_nFrameCounter;
      seek.time_ms = m_nFrameCounter;
      if (DIZA_Seek(m_hDemux, &seek) != DIZA_OK) return MP_E_DEMUX;
    }
    m_stFrame = {};
    const int32_t r = DIZA_OutputData(m_hDemux, &m_stFrame);
    if (m_stFrame.end_of_file) return MP_E_FILE_END;
    if (r != DIZA_OK) return MP_E_DEMUX;
    // While this is set, ProcessFrame does not fire the watermark and addition callbacks, so data
    // fetched by request is not reported as if it were played.
    m_bRecordPath = 1;
    ProcessFrame(&m_stFrame);
    m_bRecordPath = 0;
    const uint32_t codec = m_stFrame.media_type;
    if (IsFileVideo(codec)) {
      ++m_nFrameCounter;
      *out = {m_stFrame.data, m_stFrame.length, &m_stVideoPara};
    } else if (IsFileAudio(codec)) {
      *out = {m_stFrame.data, m_stFrame.length, &m_stAudioPara};
    }
    m_nLastFrameNumber = number;
    return MP_NOERROR;
  }
  if (in == nullptr || out == nullptr) return MP_E_PARAMETER;
  // Null data is accepted only with MP_STREAM_END_LENGTH, the request to flush.
  if (in->pData == nullptr && in->nLength != MP_STREAM_END_LENGTH) return MP_E_PARAMETER;
  if (in->pData != nullptr && in->pExtra == nullptr) return MP_E_PARAMETER;
  if (m_hDemux == nullptr) {
    // No key here: the record path repositions a stream the byte path began.
    const int keyed = m_bKeySet;
    m_bKeySet = 0;
    const int r = CreateDemux(nullptr);
    m_bKeySet = keyed;
    if (r != MP_NOERROR) return r;
  }
  m_bRecordPath = 1;
  m_stOutput = {};
  m_stInput = {};
  m_stInput.data = in->pData;
  m_stInput.length = in->nLength;
  const int32_t r = DIZA_InputData(m_hDemux, &m_stInput);
  int status;
  if (r == DIZA_E_NEED_DATA) {
    status = MP_E_NEED_DATA;
  } else if (r != DIZA_OK) {
    status = MP_E_DEMUX;
  } else {
    m_stFrame = {};
    const int32_t taken = DIZA_OutputData(m_hDemux, &m_stFrame);
    if (taken == DIZA_E_NO_FRAME) {
      status = MP_E_NEED_DATA;
    } else if (taken != DIZA_OK || m_stFrame.length == 0) {
      status = MP_E_DEMUX;
    } else {
      ProcessFrame(&m_stFrame);
      status = MP_NOERROR;
    }
  }
  m_bRecordPath = 0;
  // On MP_E_NEED_DATA this hands back the empty output cleared above, so the caller does not find
  // an old frame. After other input errors *out is left alone.
  if (r == DIZA_OK || r == DIZA_E_NEED_DATA) *out = m_stOutput;
  if (in->pExtra != nullptr) {
    // Here the caller learns the bytes read, not the bytes left as in the other SplitData: 1000
    // given with 300 remaining returns 700. A flush returns 0.
    const bool flush = in->pData == nullptr;
    *static_cast<uint32_t*>(in->pExtra) =
        flush ? 0 : in->nLength - std::min(m_stInput.remain, in->nLength);
  }
  return status;
}

// Translates the video section of a frame into the decoder's parameter block. The block is built
// in a local copy and stored at the end, so fields this frame does not set are zero and not left
// over from the last one.
void SplitterWrapper::FillVideoPara(const _DIZA_FRMAE_INFO& frame) {
  const DIZA_VIDEO_SECTION& v = frame.video;
  VIDEO_DEC_PARA p = {};
  p.nFrameInterval = v.frame_time;
  p.nSpanCount = v.sub_kind;
  p.bInterlaced = (v.flags >> 5) & 1;
  p.nFrameType = v.frame_type;
  p.bRegion = v.crop_present;
  for (int i = 0; i < 4; ++i) p.nRegion[i] = v.crop[i];
  VIDEO_DIS& d = p.stDisplay;
  d.nDataKind = v.frame_type;
  d.nFrameType = v.frame_type;
  d.nWidth = v.width;
  d.nHeight = v.height;
  // For MJPEG the picture size is read from the image data itself; if that cannot be parsed, the
  // size from the demultiplexer stays.
  if (frame.media_type == DIZA_CODEC_MJPEG && frame.data != nullptr) {
    _RAW_DATA_DEMUX_NAMESPACE_::VIDEO_CODEC_INFO info = {};
    if (_RAW_DATA_DEMUX_NAMESPACE_::GetVideoCodecInfo(DIZA_CODEC_MJPEG, frame.data, frame.length,
                                                      &info) == 0) {
      d.nWidth = info.width;
      d.nHeight = info.height;
    }
  }
  d.nTimeStamp = m_bAbsTime ? v.time_stamp : v.relative_time_stamp;
  d.nAbsTimeStamp = v.time_stamp;
  d.nRawTimeStamp = frame.container_time;
  d.nContinuousTime = static_cast<uint32_t>(v.interpolated_time_stamp);
  d.nFlags = v.flags;
  d.nFrameNum = v.relative_frame_number;
  d.nRecordWord11 = v.packaging_type;
  d.fFrameRate = v.frame_rate;
  // Copies the size of the target, so absolute_time must be at least as large and laid out in the
  // same way.
  memcpy(&d.stSysTime, &frame.absolute_time, sizeof(d.stSysTime));
  d.nAbsFrameNum = v.frame_number;
  // A legacy H.264 frame of an anchor and its B pictures carries the number
  // of its last block but the time of its first, and the decoder numbers the
  // pictures on from it: the frame is numbered from its first picture, as
  // it is stamped.
  if (frame.media_type == DIZA_CODEC_LEGACY_H264 &&
      (v.frame_type == DIZA_FRAME_P_SUB1 || v.frame_type == DIZA_FRAME_P_SUB2)) {
    // Example: a DIZA_FRAME_P_SUB2 frame numbered 12 becomes 10. A number smaller than the step is
    // left alone, since the subtraction would wrap around.
    const uint32_t bs = v.frame_type == DIZA_FRAME_P_SUB1 ? 1 : 2;
    if (d.nFrameNum >= bs) d.nFrameNum -= bs;
    if (d.nAbsFrameNum >= bs) d.nAbsFrameNum -= bs;
  }
  if (m_bKeyFrameNumPending != 0 && v.frame_type == DIZA_FRAME_I) {
    m_nFrameNumShift = m_nKeyFrameNum - d.nFrameNum;
    m_bKeyFrameNumPending = 0;
  }
  d.nFrameNum += m_nFrameNumShift;
  d.nSpanCount = p.nSpanCount;
  // Bit 4 marks a layered stream. Frame types 0x1001, 0x1023 and 0x1013 become classes 1, 2 and 3.
  // Only the display part takes the class as its frame type; p.nFrameType keeps the raw value,
  // which SendVideo compares with 0x1001.
  if (v.flags & 4) {
    m_bSvc = 1;
    d.nSvcClass = v.frame_type == 0x1001   ? 1
                  : v.frame_type == 0x1023 ? 2
                  : v.frame_type == 0x1013 ? 3
                                           : 0;
    d.nFrameType = d.nSvcClass;
  } else {
    m_bSvc = 0;
  }
  d.nRecordWord45 = v.second_flags;
  d.nParamSetLength = v.first_slice_offset;
  d.nFlags40 = v.flags & 0x40;
  d.nFlags80 = v.flags & 0x80;
  m_stVideoPara = p;
}

void SplitterWrapper::FillAudioPara(const _DIZA_FRMAE_INFO& frame) {
  const DIZA_AUDIO_SECTION& a = frame.audio;
  m_stAudioPara.nChannels = a.channels;
  m_stAudioPara.nBitsPerSample = a.bits_per_sample;
  m_stAudioPara.nSampleRate = a.sample_rate;
  m_stAudioPara.nBitRate = a.bit_rate;
  // The demultiplexer gives both stamps in milliseconds.
  m_stAudioPara.nTimeStamp = m_bAbsTime ? a.time_stamp : a.relative_time_stamp;
  m_stAudioPara.nFrameDuration = a.frame_time;
}

void SplitterWrapper::EncryptTypeCBImpl(bool video, uint32_t type) {
  CMPLock lock(&m_csEncrypt);
  uint32_t& last = video ? m_nLastVideoEncrypt : m_nLastAudioEncrypt;
  // Mode 0 reports every change, other modes only the first step away from 0. For the types 0, 1,
  // 1, 2, 0 mode 0 reports 1, 2 and 0, and another mode reports just the 1.
  const bool report = m_nEncryptMode == 0 ? type != last : (last == 0 && type != 0);
  if (!report) return;
  // Remembered even with no callback set, so one registered later hears of the next change and not
  // of the present state.
  last = type;
  if (m_pEncryptCB == nullptr) return;
  _MP_ENCRYPT_INFO_ info = {m_nLastVideoEncrypt, m_nLastAudioEncrypt,
                            static_cast<uint32_t>(m_bKeySet != 0)};
  m_pEncryptCB(m_pOwner ? m_pOwner->GetPlayHandle() : nullptr, &info, m_pEncryptUser, 0);
}

void SplitterWrapper::ReportWatermark() {
  // Private type 2 carries the watermark. The callback gets a pointer to the frame's own bytes,
  // not a copy.
  if (m_stIntelPara.nPrivateType != 2) return;
  CMPLock lock(&m_csWatermark);
  if (m_pWatermarkCB == nullptr) return;
  _MP_FRAME_INFO_ info = {};
  info.nFrameNum = 0;
  info.nWatermarkLength = static_cast<int32_t>(m_nFrameLength);
  info.pWatermarkData = m_pFrameData;
  m_pWatermarkCB(m_pOwner ? m_pOwner->GetPlayHandle() : nullptr, &info, m_pWatermarkUser, 0);
}

void SplitterWrapper::ReportAdditionData() {
  CMPLock lock(&m_csAddition);
  if (m_pAdditionCB == nullptr) return;
  const uint32_t t = m_nAdditionType;
  const uint32_t p = m_stIntelPara.nPrivateType;
  const uint32_t d = m_stIntelPara.nDataType;
  // The private type must equal the registered one. Type 0x101 also needs data type 1, and type
  // 0x1005 is left out for data types 0x1004 and 0x1040, which SendPrivate passes to the private
  // pin instead.
  const bool report = (IsAdditionType(p) && t == p) || (p == 0x101 && t == 0x101 && d == 1) ||
                      (p == 0x1005 && t == 0x1005 && d != 0x1004 && d != 0x1040);
  if (!report) return;
  MP_ADDITION_DATA data = {d, 0, m_stIntelPara.nFrameTime, m_nFrameLength, m_pFrameData};
  m_pAdditionCB(m_pOwner ? m_pOwner->GetPlayHandle() : nullptr, &data, m_pAdditionUser, 0);
}

namespace {

// Tells slices from other units. In H.264 the type is the low five bits of the first byte: 0x65
// gives 5, a slice. In H.265 it is the six bits above the lowest one, and types below 32 are
// slices: 0x26 gives 19.
bool IsVclNal(uint32_t codec, const uint8_t* nal) {
  if (codec == DIZA_CODEC_H264) {
    const uint32_t t = nal[0] & 0x1F;
    return (t >= 1 && t <= 5) || t == 20 || t == 21;
  }
  return ((nal[0] >> 1) & 0x3F) < 32;
}

// For H.264 0x67 gives type 7; for H.265 0x42 gives 33.
bool IsSpsNal(uint32_t codec, const uint8_t* nal) {
  return codec == DIZA_CODEC_H264 ? (nal[0] & 0x1F) == 7 : ((nal[0] >> 1) & 0x3F) == 33;
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The length of the start code a run begins with (zeros, then 1), 0 for none.
uint32_t LeadingStartCode(const uint8_t* p, uint32_t n) {
  uint32_t z = 0;
  while (z < n && p[z] == 0) ++z;
  // At least two zeros must come before the 1: 00 00 01 gives 3 and 00 00 00 01 gives 4. Zeros
  // that run to the end of the data give 0.
  return z >= 2 && z < n && p[z] == 1 ? z + 1 : 0;
}

// Whether the frame is a run of NAL units each behind its length in four big-endian bytes.
bool IsLengthPrefixed(const uint8_t* p, uint32_t n) {
  uint32_t at = 0;
  while (n - at >= 4) {
    // The length is compared with what remains and not added first, so a huge value cannot
    // overflow the position. The bytes 00 00 00 02 followed by two more end exactly at 6 and pass;
    // one spare byte at the end fails the test.
    const uint32_t len = Be32(p + at);
    if (len == 0 || len > n - at - 4) return false;
    at += 4 + len;
  }
  return n != 0 && at == n;
}

// Whether a frame carries a sequence parameter set in front of its first slice (one behind it
// comes too late for that slice); the walk ends at the first slice.
bool HasSequenceParameters(uint32_t codec, const uint8_t* p, uint32_t n, bool prefixed) {
  // The size of a unit header, one byte for H.264 and two for H.265; shorter units are not
  // examined.
  const uint32_t header = codec == DIZA_CODEC_H264 ? 1 : 2;
  if (prefixed) {
    for (uint32_t at = 0; n - at >= 4;) {
      const uint32_t len = Be32(p + at);
      if (len < header || len > n - at - 4) return false;
      const uint8_t* nal = p + at + 4;
      if (IsVclNal(codec, nal)) return false;
      if (IsSpsNal(codec, nal)) return true;
      at += 4 + len;
    }
    return false;
  }
  // The bound keeps the whole unit header inside the frame when a start code stands near its end.
  for (uint32_t i = 0; i + 2 + header < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t* nal = p + i + 3;
    if (IsVclNal(codec, nal)) return false;
    if (IsSpsNal(codec, nal)) return true;
    i += 2;
  }
  return false;
}

}  // namespace

// Reads the session's video configuration for `codec` once: usable when it is a run of start
// codes holding that codec's parameter sets only (an SPS among them); then the picture size
// they give.
void SplitterWrapper::ReadSessionParameterSets(uint32_t codec) {
  // Stored before anything can fail, so an unusable configuration is examined once and not again
  // with each frame. SetRTPSessionInfo sets it to 0 to have a new session read.
  m_nSessionCodec = codec;
  m_vSessionNals.clear();
  m_pSessionConfig = nullptr;
  m_nSessionWidth = m_nSessionHeight = 0;
  const _RTP_SESSION_MEDIA_* video = nullptr;
  for (uint32_t i = 0; i < std::min<uint32_t>(m_pSession->nCount, 3) && video == nullptr; ++i) {
    const _RTP_SESSION_MEDIA_& m = m_pSession->media[i];
    if (m.nMediaKind == 1 && static_cast<uint32_t>(m.nCodec) == codec && m.nConfigLength > 0 &&
        m.nConfigLength <= sizeof(m.config)) {
      video = &m;
    }
  }
  if (video == nullptr) return;
  const uint8_t* c = video->config;
  const uint32_t n = video->nConfigLength;
  const uint32_t header = codec == DIZA_CODEC_H264 ? 1 : 2;
  if (LeadingStartCode(c, n) == 0) return;
  // Returns the position of the next 00 00 01, or n when there is none.
  auto next_start = [c, n](uint32_t from) {
    for (uint32_t j = from; j + 3 <= n; ++j) {
      if (c[j] == 0 && c[j + 1] == 0 && c[j + 2] == 1) return j;
    }
    return n;
  };
  std::vector<std::pair<uint32_t, uint32_t>> nals;
  bool sps = false;
  // Example: in 00 00 00 01 67 AA 00 00 00 01 68 BB the first code is found at 1, so the unit
  // begins at 4. The next code is at 7, and the zero at 6 is cut off. The units are (4, 2) and
  // (10, 2).
  for (uint32_t at = next_start(0); at < n;) {
    const uint32_t begin = at + 3;
    const uint32_t following = next_start(begin);
    uint32_t end = following;
    while (end > begin && c[end - 1] == 0) --end;  // zeros before a start code are not the unit's
    // One unit that is too short, has its top bit set or is a slice makes the whole configuration
    // unusable; the members are still empty at this point.
    if (end - begin < header || (c[begin] & 0x80) != 0 || IsVclNal(codec, c + begin)) return;
    sps = sps || IsSpsNal(codec, c + begin);
    nals.emplace_back(begin, end - begin);
    at = following;
  }
  if (!sps) return;
  m_vSessionNals = std::move(nals);
  // This points into m_pSession and is not a copy, so code that replaces or frees the session has
  // to clear it, as SetRTPSessionInfo and ResetMembers do.
  m_pSessionConfig = c;
  _RAW_DATA_DEMUX_NAMESPACE_::VIDEO_CODEC_INFO info = {};
  _RAW_DATA_DEMUX_NAMESPACE_::GetVideoCodecInfo(codec, c, n, &info);
  m_nSessionWidth = info.width, m_nSessionHeight = info.height;
}

// RTP opened with a session description may carry its parameter sets only there (ffmpeg's RTP
// of an MP4 file does, in sprop-parameter-sets): they go in front of every key frame of their
// codec that comes without its own, in the frame's own form, and give the picture size that
// such frames cannot tell.
void SplitterWrapper::UseSessionParameterSets(uint32_t codec) {
  if (m_pSession == nullptr || (codec != DIZA_CODEC_H264 && codec != DIZA_CODEC_H265)) return;
  if (codec != m_nSessionCodec) ReadSessionParameterSets(codec);
  if (m_pSessionConfig == nullptr) return;
  VIDEO_DIS& d = m_stVideoPara.stDisplay;
  // Done before the key frame test, so that other frames without a size get one as well.
  if (d.nWidth == 0 || d.nHeight == 0) d.nWidth = m_nSessionWidth, d.nHeight = m_nSessionHeight;
  if (m_stVideoPara.nFrameType != 0x1001 || m_pFrameData == nullptr) return;
  const uint8_t* f = m_pFrameData;
  const uint32_t n = m_nFrameLength;
  const uint32_t start = LeadingStartCode(f, n);
  const bool prefixed = start == 0 && IsLengthPrefixed(f, n);
  // A frame that is neither behind a start code nor cleanly length-prefixed is left as it came,
  // since the form for the added units would be unknown.
  if ((start == 0 && !prefixed) || HasSequenceParameters(codec, f, n, prefixed)) return;
  m_vSessionFrame.clear();
  for (const auto& [at, len] : m_vSessionNals) {
    if (prefixed) {
      // The length goes in big-endian order: 23 is written as 00 00 00 17.
      const uint8_t be[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
      m_vSessionFrame.insert(m_vSessionFrame.end(), be, be + 4);
    } else {
      m_vSessionFrame.insert(m_vSessionFrame.end(), f, f + start);  // the frame's own start code
    }
    m_vSessionFrame.insert(m_vSessionFrame.end(), m_pSessionConfig + at,
                           m_pSessionConfig + at + len);
  }
  // Taken before the frame is appended, so it covers the added sets only. Units of 23 and 4 bytes
  // behind four-byte prefixes give 35.
  d.nParamSetLength = static_cast<uint32_t>(m_vSessionFrame.size());
  m_vSessionFrame.insert(m_vSessionFrame.end(), f, f + n);
  // The frame now lives in m_vSessionFrame and stays valid until the next key frame is put
  // together there.
  m_pFrameData = m_vSessionFrame.data();
  m_nFrameLength = static_cast<uint32_t>(m_vSessionFrame.size());
}

// Sorts a frame by its codec and records it as the one OutputFrameData will send; nothing goes to
// the pins here. The bytes are not copied at this stage, so the pointer follows the
// demultiplexer's buffer unless parameter sets were added.
int SplitterWrapper::ProcessFrame(_DIZA_FRMAE_INFO* frame) {
  const uint32_t codec = frame->media_type;
  // Applies only to TS video once SetTargetStreamPID was called. The test comes before any member
  // changes, so a frame of another stream leaves the current one as it is.
  if (m_bTargetFilter && m_nSystemFormat == DIZA_SYSTEM_TS && IsSplitVideo(codec) &&
      frame->video.stream_id != m_nTargetStreamId) {
    return MP_E_DEMUX;
  }
  m_nFrameCodec = codec;
  m_pFrameData = frame->data;
  m_nFrameLength = frame->length;
  if (IsSplitVideo(codec)) {
    m_nFrameEncrypt = frame->encryption_kind;
    EncryptTypeCBImpl(true, frame->encryption_kind);
    if (codec == DIZA_CODEC_H264 || codec == DIZA_CODEC_H265) {
      // The callback gets the frame as the demultiplexer gave it, before parameter sets are added
      // or numbers corrected.
      CMPLock lock(&m_csVideoFrame);
      if (m_pVideoFrameCB != nullptr) {
        m_pVideoFrameCB(m_pOwner ? m_pOwner->GetPlayHandle() : nullptr, frame, m_pVideoFrameUser,
                        0);
      }
    }
    // The order matters: UseSessionParameterSets reads and corrects the block filled here, and the
    // record output below must pick up the pointer and length it may have replaced.
    FillVideoPara(*frame);
    UseSessionParameterSets(codec);
    if (m_bRecordPath) m_stOutput = {m_pFrameData, m_nFrameLength, &m_stVideoPara};
    m_nLastKind = kVideo;
    m_bVideoPending = 1;
    return MP_NOERROR;
  }
  if (IsSplitAudio(codec)) {
    m_nFrameEncrypt = frame->encryption_kind;
    EncryptTypeCBImpl(false, frame->encryption_kind);
    FillAudioPara(*frame);
    // The byte record path hands back no sound, so the caller sees an empty block.
    if (m_bRecordPath) m_stOutput = {};
    m_nLastKind = kAudio;
    m_bAudioPending = 1;
    return MP_NOERROR;
  }
  if (codec == DIZA_CODEC_PRIVATE) {
    const DIZA_PRIVATE_SECTION& s = frame->priv;
    m_stIntelPara = {s.private_type, s.sub_type, s.info, s.relative_time_stamp};
    if (!m_bRecordPath) {
      ReportWatermark();
      ReportAdditionData();
    } else {
      m_stOutput = {frame->data, frame->length, &m_stIntelPara};
    }
    m_nLastKind = kPrivate;
    m_bPrivatePending = 1;
    PLAYQ7_LOG::Notify(
        m_nPort, 1, 4, 0, "Zozorudiv private info:private type:", m_stIntelPara.nPrivateType,
        ",data type:", m_stIntelPara.nDataType, ",frame time:", m_stIntelPara.nFrameTime);
    return MP_NOERROR;
  }
  return MP_E_PARAMETER;
}

// Connects a pin for the first frame of a kind and again when its codec changes, for example from
// H.264 to H.265. A failed attempt is not remembered, so the next frame tries again.
int SplitterWrapper::ConnectKind(int kind, uint32_t codec) {
  if (m_nPinIndex[kind] != -1 && m_nPinCodec[kind] == codec) return MP_NOERROR;
  if (m_pOwner == nullptr) return MP_E_ORDER;
  _PIN_PROP_ prop = codec;
  const int r = m_pOwner->ConnectPin(kind, &prop);
  if (r != MP_NOERROR) return r;
  m_nPinIndex[kind] = kind;
  m_nPinCodec[kind] = codec;
  return MP_NOERROR;
}

int SplitterWrapper::SendVideo() {
  if ((IsFileFormat() && !m_bVideoPending) || (m_nSkipFlags & 1)) {
    // A kept frame is given up when video is switched off; otherwise SplitData would go on
    // refusing input for a frame that will not be sent.
    m_bVideoRefused = 0;
    m_bReferenceWent = 0;
    return MP_NOERROR;
  }
  int r = ConnectKind(MP_STREAM_VIDEO, m_nFrameCodec);
  if (r != MP_NOERROR) return r;
  // A frame refused after its reference went is offered again alone: the reference is not sent
  // twice.
  if (m_bSvc && m_nAimMode == 2 && m_bPreRecordUsed && !m_bReferenceWent) {
    // A layered stream positioned backwards: its reference I frame goes
    // first, and again before every virtual I frame.
    const bool key = m_stVideoPara.nFrameType == 0x1001;
    // Each key frame of usable size becomes the new reference. A larger one, or one for which no
    // memory is found, leaves the earlier reference in place, which is why the old buffer is freed
    // only after the new one exists.
    if (key && m_nFrameLength <= kMaxReferenceFrame) {
      if (m_nReferenceCapacity < m_nFrameLength) {
        uint8_t* buffer = new (std::nothrow) uint8_t[m_nFrameLength];
        if (buffer != nullptr) {
          delete[] m_pReference;
          m_pReference = buffer;
          m_nReferenceCapacity = m_nFrameLength;
        }
      }
      if (m_nReferenceCapacity >= m_nFrameLength) {
        memcpy(m_pReference, m_pFrameData, m_nFrameLength);
        m_nReferenceLength = m_nFrameLength;
        m_stReferencePara = m_stVideoPara;
      }
    }
    if (!m_bReferenceSent && m_nReferenceLength > 0) {
      const int sent =
          m_pOwner->DoOutput(MP_STREAM_VIDEO, m_pReference, m_nReferenceLength, &m_stReferencePara);
      // Refused, the reference did not go: it goes first when the frame is offered again.
      if (sent == MP_E_BUF_FULL) return KeepRefusedVideo();
      m_bReferenceSent = 1;
      // When the frame is itself the key frame, the reference just sent stands for it, so it is
      // marked as done and not sent a second time.
      if (key) {
        m_pOwner->DoOutput(MP_STREAM_PRIVATE, m_pFrameData, 0, nullptr);
        m_bVideoPending = 0;
        m_bVideoRefused = 0;
        return sent;
      }
    } else if (m_bReferenceSent && m_nReferenceLength > 0 &&
               m_stVideoPara.stDisplay.nSvcClass == 3) {
      if (m_pOwner->DoOutput(MP_STREAM_VIDEO, m_pReference, m_nReferenceLength,
                             &m_stReferencePara) == MP_E_BUF_FULL) {
        return KeepRefusedVideo();
      }
    }
    // The reference part is finished for this frame. If the frame itself is refused below, the
    // next attempt skips this block.
    m_bReferenceWent = 1;
  }
  if (m_nWriteData) {
    // A frame offered again was already written to the dump the first time.
    if (!m_bVideoRefused) {
      WriteFile(m_pVideoDump, m_szVideoDump, m_pFrameData, static_cast<int>(m_nFrameLength), 1);
    }
  } else if (m_pVideoDump != nullptr) {
    WriteFile(m_pVideoDump, nullptr, nullptr, 0, 0);
  }
  r = m_pOwner->DoOutput(MP_STREAM_VIDEO, m_pFrameData, m_nFrameLength, &m_stVideoPara);
  if (r == MP_E_BUF_FULL) return KeepRefusedVideo();
  // Only MP_E_BUF_FULL leads to another attempt. After other failures the frame is dropped with a
  // log entry and the next one can come in.
  m_bVideoRefused = 0;
  m_bReferenceWent = 0;
  if (r != MP_NOERROR) {
    PLAYQ7_LOG::Notify(m_nPort, 4, kLogModule, 1,
                       "Zozorudiv split output video frame data fail,ret = ", r);
  }
  // An empty block after every video frame makes the private-data decoder
  // send out what it holds.
  m_pOwner->DoOutput(MP_STREAM_PRIVATE, m_pFrameData, 0, nullptr);
  m_bVideoPending = 0;
  return r;
}

// The frame the decoder refused goes again after the read thread pushed the decoder (it does so
// on a full list); until then no new frame is taken. Its bytes may live in the demultiplexer's
// buffer or the source's, which change meanwhile: they are kept.
int SplitterWrapper::KeepRefusedVideo() {
  // On a second refusal the bytes are already in m_vRefused and m_pFrameData points there;
  // assigning a vector from its own range is not allowed.
  if (!m_bVideoRefused) {
    m_vRefused.assign(m_pFrameData, m_pFrameData + m_nFrameLength);
    m_pFrameData = m_vRefused.data();
    m_bVideoRefused = 1;
  }
  return MP_E_LIST_FULL;
}

int SplitterWrapper::SendAudio() {
  if ((IsFileFormat() && !m_bAudioPending) || (m_nSkipFlags & 2) ||
      (m_stVideoPara.stDisplay.nFlags & 2)) {
    // A frame skipped is done with: left pending, the end of an MP4 stream (whose sound is
    // off) would offer it again and again and never be reached.
    m_bAudioPending = 0;
    return MP_NOERROR;
  }
  // Unlike video, sound is not kept when the decoder refuses it: the failure is logged, the frame
  // is done with and the result goes back to the caller.
  int r = ConnectKind(MP_STREAM_AUDIO, m_nFrameCodec);
  if (r != MP_NOERROR) return r;
  if (m_nWriteData) {
    WriteFile(m_pAudioDump, m_szAudioDump, m_pFrameData, static_cast<int>(m_nFrameLength), 1);
  } else if (m_pAudioDump != nullptr) {
    WriteFile(m_pAudioDump, nullptr, nullptr, 0, 0);
  }
  r = m_pOwner->DoOutput(MP_STREAM_AUDIO, m_pFrameData, m_nFrameLength, &m_stAudioPara);
  if (r != MP_NOERROR) {
    PLAYQ7_LOG::Notify(m_nPort, 1, kLogModule, 1,
                       "Zozorudiv split output audio frame data fail,ret = ", r);
  }
  m_bAudioPending = 0;
  return r;
}

int SplitterWrapper::SendPrivate() {
  if (!m_bPrivatePending || (m_nSkipFlags & 4)) return MP_NOERROR;
  int r = ConnectKind(MP_STREAM_PRIVATE, DIZA_CODEC_PRIVATE);
  if (r != MP_NOERROR) return r;
  bool reported;
  {
    CMPLock lock(&m_csAddition);
    const uint32_t d = m_stIntelPara.nDataType;
    // Data the addition callback has already received is not sent to the private pin as well. Data
    // types 0x1040 and 0x1004 are the exception. The lock ends before DoOutput, so registering a
    // callback does not wait for the output.
    reported = m_stIntelPara.nPrivateType == m_nAdditionType && m_pAdditionCB != nullptr &&
               d != 0x1040 && d != 0x1004;
  }
  m_bPrivatePending = 0;
  if (reported) return MP_NOERROR;
  return m_pOwner->DoOutput(MP_STREAM_PRIVATE, m_pFrameData, m_nFrameLength, &m_stIntelPara);
}

// Sends the frame that ProcessFrame recorded last. Before the first frame there is nothing to do,
// and that counts as success.
int SplitterWrapper::OutputFrameData() {
  CMPLock lock(&m_csDemux);
  if (m_pOwner == nullptr) return MP_E_ORDER;
  switch (m_nLastKind) {
    case kVideo:
      return SendVideo();
    case kAudio:
      return SendAudio();
    case kPrivate:
      return SendPrivate();
    default:
      return MP_NOERROR;
  }
}

int SplitterWrapper::OutPutLastFrame() {
  CMPLock lock(&m_csDemux);
  if (m_hDemux == nullptr) return MP_E_ALLOC;
  // OutputFrameData locks m_csDemux again on the same thread, here and below, so that mutex has to
  // allow nested locking.
  if (m_bVideoRefused) return OutputFrameData();
  if (IsFileFormat()) {
    // Only a frame not yet sent is offered: the last frame, already sent,
    // would make the end of the file look like more data forever.
    const bool pending = m_bVideoPending || m_bAudioPending || m_bPrivatePending;
    // MP_E_DEMUX also tells the caller that nothing is left, which ends its loop at the end of a
    // file.
    return m_nFrameLength != 0 && pending ? OutputFrameData() : MP_E_DEMUX;
  }
  // Null data with this length asks the demultiplexer for what it still holds. One frame is
  // fetched and sent per call, so the call is repeated until it fails.
  _DIZA_INPUT_DATA_ flush = {nullptr, DIZA_FLUSH_LENGTH, 0};
  if (DIZA_InputData(m_hDemux, &flush) != DIZA_OK) return MP_E_DEMUX;
  m_stFrame = {};
  if (DIZA_OutputData(m_hDemux, &m_stFrame) != DIZA_OK) return MP_E_DEMUX;
  const int r = ProcessFrame(&m_stFrame);
  if (r != MP_NOERROR) return r;
  return OutputFrameData();
}

int SplitterWrapper::SetSkipType(int kind, int on) {
  switch (kind) {
    case 0:
      if (on) m_nSkipFlags = 0;
      return MP_NOERROR;
    case 1:
    case 2:
    case 3: {
      const int bit = 1 << (kind - 1);
      m_nSkipFlags = on ? (m_nSkipFlags | bit) : (m_nSkipFlags & ~bit);
      return MP_NOERROR;
    }
    case 5: {
      // Lock order: the demultiplexer's mutex, then the creation mutex.
      CMPLock demux(&m_csDemux);
      CMPLock lock(&m_csCreate);
      if (on) {
        // Kind 5 changes the output type of the demultiplexer and not a skip bit. On turns 6 into
        // 12, as 6 | 8 is 14 and 14 without 2 is 12; off turns 12 back into 6. Without a handle
        // the value waits for CreateDemux.
        m_nDemuxOutputType = (m_nDemuxOutputType | 8u) & ~2u;
      } else {
        m_nDemuxOutputType = (m_nDemuxOutputType & ~8u) | 6u;
      }
      if (m_hDemux != nullptr) {
        const int32_t r = DIZA_SetOutputType(m_hDemux, m_nDemuxOutputType);
        if (r != DIZA_OK) return r;
      }
      return MP_NOERROR;
    }
    default:
      return MP_E_SUPPORT;
  }
}

int SplitterWrapper::ResetSplit() {
  CMPLock lock(&m_csDemux);
  // The current frame and a refused one are both dropped, so SplitData accepts input again at
  // once.
  m_nFrameLength = 0;
  m_bVideoRefused = 0;
  m_bReferenceWent = 0;
  if (m_hDemux != nullptr) DIZA_Reset(m_hDemux, 0);
  return MP_NOERROR;
}

// Resets the handle with 1 where ResetSplit uses 0, and leaves the current frame and a refused one
// alone.
int SplitterWrapper::ResetBaseTimeNum() {
  CMPLock lock(&m_csDemux);
  if (m_hDemux != nullptr) DIZA_Reset(m_hDemux, 1);
  return MP_NOERROR;
}

int SplitterWrapper::SetDcryptKey(_MP_DECRYPT_KEY_ key) {
  CMPLock lock(&m_csDemux);
  switch (key.nKeyType) {
    case 0:
      WipeKey();
      if (m_hDemux != nullptr) DIZA_SetDecrptKey(m_hDemux, m_szKey, 0, DIZA_KEY_NONE);
      break;
    case 1:
      if (key.pKey == nullptr) return MP_E_PARAMETER;
      // Whole bytes only, and at most 128 bits.
      if (key.nKeyBits > 128 || key.nKeyBits % 8 != 0) return MP_E_SUPPORT;
      // Wiped first, so that nothing of a longer earlier key stays behind a shorter one. A 64-bit
      // key fills 8 bytes, the rest stays zero, and the demultiplexer is given 128 bits.
      explicit_bzero(m_szKey, sizeof(m_szKey));
      memcpy(m_szKey, key.pKey, key.nKeyBits / 8);
      m_bKeySet = 1;
      if (m_hDemux != nullptr &&
          DIZA_SetDecrptKey(m_hDemux, m_szKey, 128, DIZA_KEY_AES128) != DIZA_OK) {
        return MP_E_PARAMETER;
      }
      break;
    default:
      return MP_E_SUPPORT;
  }
  m_nKeyType = key.nKeyType;
  // The key itself never reaches the log: its kind and length only.
  PLAYQ7_LOG::Notify(m_nPort, 2, kLogModule, 0,
                     "Zozorudiv secret key is set;key len is:", key.nKeyBits,
                     ";key type is:", key.nKeyType);
  return MP_NOERROR;
}

// This and the following Register functions take the mutex that the matching report holds, so
// callback and user pointer change together and not during a report. They must be called again
// after ResetModual.
int SplitterWrapper::RegisterDecryptCallBack(MP_WATERMARK_CB callback, void* user) {
  CMPLock lock(&m_csWatermark);
  m_pWatermarkCB = callback;
  m_pWatermarkUser = user;
  return MP_NOERROR;
}

int SplitterWrapper::RegisterEncryptTypeCallBack(int mode, MP_ENCRYPT_TYPE_CB callback,
                                                 void* user) {
  CMPLock lock(&m_csEncrypt);
  m_nEncryptMode = mode;
  m_pEncryptCB = callback;
  m_pEncryptUser = user;
  return MP_NOERROR;
}

int SplitterWrapper::RegisterAdditionDataCallBack(uint32_t type, MP_ADDITION_DATA_CB callback,
                                                  void* user) {
  CMPLock lock(&m_csAddition);
  // One type is watched at a time; a new registration replaces the one before it.
  m_nAdditionType = type;
  m_pAdditionCB = callback;
  m_pAdditionUser = user;
  return MP_NOERROR;
}

int SplitterWrapper::RegisterVideoFrameCB(MP_VIDEO_FRAME_CB callback, void* user) {
  CMPLock lock(&m_csVideoFrame);
  m_pVideoFrameCB = callback;
  m_pVideoFrameUser = user;
  return MP_NOERROR;
}

int SplitterWrapper::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) {
  CMPLock lock(MPRunTimeCBMutex(m_nPort));
  m_pRunTimeCB = callback;
  m_pRunTimeUser = user;
  return MP_NOERROR;
}

int SplitterWrapper::InputDataToList() {
  CMPLock lock(&m_csPreRecord);
  // Also switches on the reference handling in SendVideo, which stays off for streams that do not
  // use the pre-record list.
  m_bPreRecordUsed = 1;
  // A refused frame offered again was recorded when it first came.
  if (m_nLastKind == kNone || m_bVideoRefused) return MP_NOERROR;
  if (m_pPreRecord == nullptr) {
    // The object is made with the first recorded frame. Until then SetPreRecordFlag and the two
    // functions after it answer MP_E_ORDER.
    const MPPreRecordFactory make = MPGetPreRecordFactory();
    if (make == nullptr) return MP_E_SUPPORT;
    m_pPreRecord = make(m_pOwner ? m_pOwner->GetPlayHandle() : nullptr, m_nPort);
    if (m_pPreRecord == nullptr) return MP_E_ALLOC;
  }
  // The parameter block has to match the kind of the current frame, since it is passed on as an
  // untyped pointer.
  void* para = m_nLastKind == kVideo   ? static_cast<void*>(&m_stVideoPara)
               : m_nLastKind == kAudio ? static_cast<void*>(&m_stAudioPara)
                                       : static_cast<void*>(&m_stIntelPara);
  return m_pPreRecord->InputDataToList(m_nFrameCodec, m_pFrameData, m_nFrameLength, para, 0);
}

int SplitterWrapper::SetPreRecordFlag(int on, _MP_MEDIA_INFO_* info) {
  CMPLock lock(&m_csPreRecord);
  if (m_pPreRecord == nullptr) return MP_E_ORDER;
  return m_pPreRecord->SetPreRecordFlag(2, 2, on, info);
}

int SplitterWrapper::RegisterPreRecordCallBack(MP_PRERECORD_CB callback, void* user, int type) {
  CMPLock lock(&m_csPreRecord);
  if (m_pPreRecord == nullptr) return MP_E_ORDER;
  return m_pPreRecord->RegPreRecordCB(callback, user);
}

int SplitterWrapper::SetPreRecordType(int type) {
  CMPLock lock(&m_csPreRecord);
  if (m_pPreRecord == nullptr) return MP_E_ORDER;
  return m_pPreRecord->SetPreRecordType(type);
}

int SplitterWrapper::SetAimFrameTime(uint32_t value, uint32_t b, uint32_t c) {
  if (IsFileFormat()) return MP_NOERROR;
  // 4 selects mode 2, in which SendVideo puts the reference frame first, and 2 selects mode 1.
  // Other values change nothing, among them the 0 that GetProxy replays when no value was set. The
  // arguments b and c are not used.
  if (value == 4) {
    m_nAimMode = 2;
  } else if (value == 2) {
    m_nAimMode = 1;
  } else {
    return MP_E_SUPPORT;
  }
  // Makes the stored reference go out again before the next frame after a new position.
  m_bReferenceSent = 0;
  return MP_NOERROR;
}

int SplitterWrapper::ResetSPFirstIFrameNum() {
  // Makes the next record request count as a jump, even if its number follows the last one.
  m_nLastFrameNumber = -2;
  return MP_NOERROR;
}

int SplitterWrapper::SetKeyFrameNum(uint32_t number) {
  m_nKeyFrameNum = number;
  m_bKeyFrameNumPending = 1;
  return MP_NOERROR;
}

int SplitterWrapper::SetStreamMode(int mode) {
  m_nStreamMode = mode;
  return MP_NOERROR;
}

int SplitterWrapper::SetAbsTimeFlag(int on) {
  if (m_nSystemFormat != DIZA_SYSTEM_RTP && m_nSystemFormat != DIZA_SYSTEM_RTMP) {
    return MP_E_SUPPORT;
  }
  m_bAbsTime = on;
  return MP_NOERROR;
}

int SplitterWrapper::SetDemuxParam(uint32_t value) {
  if (m_nSystemFormat != DIZA_SYSTEM_RTMP) return MP_E_SUPPORT;
  // Read as a signed number, so 0 and values above 0x7FFFFFFF are refused.
  if (static_cast<int32_t>(value) <= 0) return MP_E_PARAMETER;
  m_nDemuxParam = value;
  return MP_NOERROR;
}

int SplitterWrapper::SwitchToWriteData(int on, int value) {
  CMPLock lock(&m_csDemux);
  if (on) {
    // The two dump paths must fit their fields whole: a cut path would
    // write somewhere else.
    const std::string dir = PlayerFileUtil::SpliteDirectoryPath();
    // The buffers are larger than the fields, and snprintf returns the full length without the
    // closing zero. A result equal to kDumpPathSize is therefore already one too long, and
    // kDumpPathSize - 1 just fits.
    char video[kDumpPathSize + 64];
    char audio[kDumpPathSize + 64];
    const int v = snprintf(video, sizeof(video), "%s/ZozoruDIV_MPEG2Splitter_Video_Channel%02d.ps",
                           dir.c_str(), m_nPort);
    const int a = snprintf(audio, sizeof(audio), "%s/ZozoruDIV_MPEG2Splitter_Audio_Channel%02d.ps",
                           dir.c_str(), m_nPort);
    if (v < 0 || a < 0 || dir.size() >= kDumpPathSize || static_cast<size_t>(v) >= kDumpPathSize ||
        static_cast<size_t>(a) >= kDumpPathSize) {
      PLAYQ7_LOG::Notify(m_nPort, 4, kLogModule, 1, "Zozorudiv split dump path too long");
      return MP_E_PARAMETER;
    }
    memcpy(m_szVideoDump, video, static_cast<size_t>(v) + 1);
    memcpy(m_szAudioDump, audio, static_cast<size_t>(a) + 1);
  }
  // Reached only with usable paths, so a refused call leaves the old setting. Writing begins with
  // the next frame that SendVideo or SendAudio handles.
  m_nWriteData = on;
  m_nWriteDataValue = value;
  return MP_NOERROR;
}

int SplitterWrapper::SetRTPSessionInfo(const _RTP_SESSION_IF_* session, int word,
                                       const uint8_t* media_info_ex) {
  if (session == nullptr) return MP_E_PARAMETER;
  CMPLock demux(&m_csDemux);
  CMPLock lock(&m_csCreate);
  if (m_pSession == nullptr) {
    m_pSession = new (std::nothrow) _RTP_SESSION_IF_;
    if (m_pSession == nullptr) return MP_E_ALLOC;
  }
  *m_pSession = *session;
  m_nSessionWord = word;
  m_nSessionCodec = 0;  // read again with the next video frame
  m_pSessionConfig = nullptr;
  // The session is read only when a handle is created, so the open one is closed and the next
  // SplitData makes another with the new media. What the old handle still held is lost.
  if (m_hDemux != nullptr) DIZA_DestoryHandle(m_hDemux);
  m_hDemux = nullptr;
  return MP_NOERROR;
}

int SplitterWrapper::SetTargetStreamPID(uint32_t id) {
  // Once switched on, the filter stays on for this wrapper until ResetModual; a later call only
  // changes the id.
  m_nTargetStreamId = id;
  m_bTargetFilter = 1;
  return MP_NOERROR;
}

// The handle must already exist, so some data has to come first. The seek moves the same handle
// that SplitData reads from, so asking for an offset also changes where reading continues.
int SplitterWrapper::GetMpOffset(uint32_t ms, uint64_t* offset) {
  if (m_nSystemFormat != DIZA_SYSTEM_MP4) return MP_E_SUPPORT;
  CMPLock lock(&m_csDemux);
  if (m_hDemux == nullptr) return MP_E_ORDER;
  // Seek type 2 of the demux handle positions an MP4 stream on a time and
  // gives the byte offset of the frame there.
  _DIZA_SEEK_INFO_ seek = {};
  seek.mode = 2;
  seek.time_ms = ms;
  if (DIZA_Seek(m_hDemux, &seek) != DIZA_OK) {
    if (offset != nullptr) *offset = 0;
    return MP_E_DEMUX;
  }
  if (offset != nullptr) *offset = seek.position;
  return MP_NOERROR;
}
