/*
 * Buffers one stream's pushed bytes and hands them to the stream's output pin, which reports how
 * much it left untaken. OpenStream checks and keeps a 40-byte media header, gets the cycle buffer
 * from the owner and connects the pin; InputData then fills the buffer and OutputData drains it,
 * sending the kept header ahead of the data once. SetVEKHeadChanged only notes a new format, and
 * the next InputData empties the buffer and resets or reconnects what follows. m_csSource guards
 * the buffer and the open state, while the run-time callback has a mutex per port. Close empties
 * the buffer but keeps its pointer, so a later OpenStream reuses it.
 */
#include "stream_source.h"

#include <string.h>

#include "mp_lock.h"
#include "playq7_log.h"

namespace {

// Covers both header layouts: the furthest field read is the legacy audio codec, four bytes at
// offset 32.
constexpr uint32_t kHeaderSize = 40;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
  // The top byte is cast before the shift because a value of 0x80 or more would otherwise run into
  // the sign bit of int.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// Big-endian, as the packet lengths of a program stream are: bytes 01 02 give 258.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool IsMediaMagic(const uint8_t* p) { return memcmp(p, "IMQZ", 4) == 0; }

// The legacy magics as they stand in a stream, with the video codec each
// stands for.
int LegacyVideoCodec(const uint8_t* p) {
  if (memcmp(p, "4HQZ", 4) == 0) return 1;
  if (memcmp(p, "4MQZ", 4) == 0 || memcmp(p, "4MXV", 4) == 0) return 3;
  if (memcmp(p, "2MXV", 4) == 0) return 2;
  // Zero doubles as "not a legacy header", which CheckDataHead and GetMediaInfo both rely on.
  return 0;
}

// Codec 0 counts as known so that a header without audio passes. The list is narrower than
// AudioFormatText: 0x2002 and 0x3002 have a text but fail here.
bool KnownAudioCodec(uint32_t codec) {
  switch (codec) {
    case 0:
    case 0x1000:
    case 0x1011:
    case 0x1012:
    case 0x1013:
    case 0x2000:
    case 0x2001:
    case 0x3000:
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

const char* SystemFormatText(uint32_t f) {
  switch (f) {
    case 1:
      return "system_format:VEK;";
    case 2:
      return "system_format:PS;";
    case 3:
      return "system_format:TS;";
    case 4:
      return "system_format:RTP;";
    case 0x8001:
      return "system_format:DAH;";
    default:
      return "system_format:NULL;";
  }
}

const char* VideoFormatText(uint32_t c) {
  switch (c) {
    case 1:
      return " video_format:H264; ";
    case 2:
      return " video_format:MPEG2; ";
    case 3:
      return " video_format:MPEG4; ";
    case 4:
      return " video_format:MJPEG; ";
    case 5:
      return " video_format:Lean265; ";
    case 6:
      return " video_format:SVAC; ";
    case 0x100:
      return " video_format:Lean264; ";
    default:
      return " video_format:NULL; ";
  }
}

const char* AudioFormatText(uint32_t c) {
  switch (c) {
    case 0x1000:
      return " audio_format:ADPCM; ";
    case 0x1011:
    case 0x1012:
    case 0x1013:
    case 0x7221:
      return " audio_format:G722; ";
    case 0x2000:
      return " audio_format:MPEG; ";
    case 0x2001:
      return " audio_format:AAC; ";
    case 0x2002:
      return " audio_format:AACLD; ";
    case 0x3000:
      return " audio_format:AMR_NB; ";
    case 0x3002:
      return " audio_format:OPUS; ";
    case 0x7000:
    case 0x7001:
      return " audio_format:PCM; ";
    case 0x7110:
      return " audio_format:G711U; ";
    case 0x7111:
      return " audio_format:G711A; ";
    case 0x7231:
      return " audio_format:G723; ";
    case 0x7260:
    case 0x7261:
    case 0x7262:
      return " audio_format:G726; ";
    case 0x7290:
      return " audio_format:G729; ";
    default:
      return " audio_format:NULL; ";
  }
}

bool IsLegacyGroupType(uint32_t t) {
  return (t >= 0x1001 && t <= 0x1008) || t == 0x1013 || t == 0x1023 || t == 0x2001 || t == 0x3001 ||
         t == 0x4001 || t == 0x5001 || t == 0x6001;
}

// Blocks whose header gives a payload size that CheckRemainBuf can step over. This is not the
// group list: 0x1006 may name a group but is no sized block.
bool IsSizedBlockType(uint32_t t) {
  return (t >= 0x1001 && t <= 0x1005) || t == 0x2001 || t == 0x2002 || (t >= 0x3001 && t <= 0x3005);
}

}  // namespace

// The cycle buffer is not fetched here; OpenStream asks the owner for it on first use.
CStreamSource::CStreamSource(CSource* owner, int stream, int port)
    : m_nPort(port), m_nStream(static_cast<uint32_t>(stream)), m_pOwner(owner) {
  ZQ_InitializeMutex(&m_csSource);
}

CStreamSource::~CStreamSource() {
  // Close locks m_csSource, so the mutex may be deleted only afterwards.
  Close();
  ZQ_DeleteMutex(&m_csSource);
}

// Reads the current layout only, and the caller must supply the whole header. Video is required
// while audio is not: format 2, video 1, audio 0 passes, but video 0 fails.
bool CStreamSource::IsValidHeader(const uint8_t* h) {
  const uint32_t format = U16(h + 8);
  const uint32_t video = U16(h + 10);
  const uint32_t audio = U16(h + 12);
  const bool format_ok = (format >= 1 && format <= 4) || format == 0x8001;
  const bool video_ok = (video >= 1 && video <= 6) || video == 0x100;
  return format_ok && video_ok && KnownAudioCodec(audio);
}

std::string CStreamSource::LogHead(const uint8_t* h) {
  std::string s = "vek head is: ";
  s += SystemFormatText(U16(h + 8));
  s += VideoFormatText(U16(h + 10));
  s += AudioFormatText(U16(h + 12));
  char part[64];
  // The longest part is the sample rate: 12 characters of label, up to 11 of number and 2 of
  // ending, well within 64.
  snprintf(part, sizeof(part), "%s%d%s", " samplerate:", static_cast<int>(U32(h + 16)), "; ");
  s += part;
  snprintf(part, sizeof(part), "%s%d%s", " channel:", static_cast<int>(h[14]), "; ");
  s += part;
  snprintf(part, sizeof(part), "%s%d%s", " bitrate:", static_cast<int>(U32(h + 20)), "; ");
  s += part;
  return s;
}

// The callback runs with the port's mutex held, the same one RegisterRunTimeInfoCB takes, so
// function and user pointer cannot change between the test and the call.
void CStreamSource::ReportHeader() {
  CMPLock lock(MPRunTimeCBMutex(m_nPort));
  if (m_pRunTimeCB == nullptr) return;
  MP_RUNTIME_INFO info = {};
  info.nModule = MP_RUNTIME_MODULE_SOURCE;
  info.nKind = MP_RUNTIME_KIND_ABNORMAL;
  info.nCode = MP_RUNTIME_HEADER_INVALID;
  m_pRunTimeCB(m_pOwner ? m_pOwner->GetPlayHandle() : nullptr, &info, m_pRunTimeUser,
               static_cast<int>(m_nStream));
}

// Only an unknown magic refuses the data. A current header with unsupported fields is reported
// through the callback and still accepted, so success does not mean that the codecs are known.
int CStreamSource::CheckDataHead(const uint8_t* header, uint32_t length) {
  if (header == nullptr || length < kHeaderSize) return MP_E_PARAMETER;
  const bool current = IsMediaMagic(header);
  if (current) {
    m_bLegacyHead = 0;
    m_nSystemFormat = U16(header + 8);
  } else if (LegacyVideoCodec(header) != 0) {
    m_bLegacyHead = 1;
    // No format field is read from a legacy header; it is always taken as format 1.
    m_nSystemFormat = 1;
  } else {
    ReportHeader();
    return MP_E_SUPPORT;
  }
  memcpy(m_stHeader, header, kHeaderSize);
  // The field test reads the current header's layout; a legacy header lays
  // out other fields at those bytes.
  if (current && !IsValidHeader(header)) ReportHeader();
  if (PLAYQ7_LOG::LogWrapper::GetInstance()->GetLogFlag(2)) {
    PLAYQ7_LOG::Notify(m_nPort, 2, 1, 0, "Zozorudiv ", LogHead(m_stHeader));
  }
  return MP_NOERROR;
}

// Only RTP turns the length prefix on, in step with the four length bytes OutputData puts before
// an RTP header. The buffer must exist already.
void CStreamSource::PrepareBuffer(uint32_t system_format) {
  m_pCycleBuf->NeedAddDataLen(system_format == DIZA_SYSTEM_RTP);
}

// The opened flag is set as soon as the header is accepted, so it can be 1 although a later step
// returns an error. The header check runs before m_csSource is taken.
int CStreamSource::OpenStream(_MP_STREAM_DATA_* data, int* opened) {
  if (data == nullptr || data->pData == nullptr || opened == nullptr || data->nKind != 0) {
    return MP_E_PARAMETER;
  }
  int r = CheckDataHead(data->pData, data->nLength);
  if (r != MP_NOERROR) return r;
  *opened = 1;
  CMPLock lock(&m_csSource);
  if (m_pCycleBuf != nullptr) {
    m_pCycleBuf->Reset();
  } else {
    if (m_pOwner == nullptr) return MP_E_ORDER;
    m_pCycleBuf = m_pOwner->GetCycleBuf(static_cast<int>(m_nStream));
    if (m_pCycleBuf == nullptr) return MP_E_ALLOC;
  }
  // The length mode has to be set before the first bytes go in, since they are stored under it.
  PrepareBuffer(static_cast<uint32_t>(m_nSystemFormat));
  // Both settings may have been made before there was a buffer, so the kept values are applied
  // here.
  m_pCycleBuf->SwitchToWriteData(m_nWriteData, m_nWriteDataValue);
  m_pCycleBuf->ConfigureLogStatus(m_bLogStatus);
  r = m_pCycleBuf->InputData(data->pData, data->nLength);
  if (r != MP_NOERROR) return r;
  m_bOpened = 1;
  _PIN_PROP_ prop = static_cast<uint32_t>(m_nSystemFormat);
  return m_pOwner->ConnectPin(static_cast<int>(m_nStream), &prop);
}

int CStreamSource::Close() {
  CMPLock lock(&m_csSource);
  if (m_pCycleBuf != nullptr) m_pCycleBuf->Reset();
  m_bOpened = 0;
  m_bLegacyHead = 0;
  // Makes the next OutputData after a reopening send the header again.
  m_bHeaderSent = 0;
  m_nSystemFormat = 0;
  memset(m_stHeader, 0, sizeof(m_stHeader));
  m_stAudio = {};
  m_stVideo = {};
  m_nWriteData = 0;
  m_nWriteDataValue = 0;
  m_pSourceBufCB = nullptr;
  m_pSourceBufUser = nullptr;
  m_nSourceBufThreshold = 0;
  return MP_NOERROR;
}

int CStreamSource::InputData(_MP_STREAM_DATA_* data, int index) {
  CMPLock lock(&m_csSource);
  if (data == nullptr) return MP_E_PARAMETER;
  // A null pointer with this special length marks the end of the stream. It must be tested before
  // the general null check below, which would refuse it. Bytes already buffered still drain
  // through OutputData.
  if (data->nLength == MP_STREAM_END_LENGTH && data->pData == nullptr) {
    m_bEndOfStream = 1;
    return MP_NOERROR;
  }
  if (m_pOwner == nullptr) return MP_E_ORDER;
  if (data->pData == nullptr || data->nLength == 0) return MP_E_PARAMETER;
  if (m_pCycleBuf == nullptr || !m_bOpened) return MP_E_ORDER;
  if (m_bHeaderChanged) {
    // Bytes of the former format are dropped before the buffer switches mode, so the two formats
    // never mix in it.
    m_pCycleBuf->Reset();
    PrepareBuffer(static_cast<uint32_t>(m_nSystemFormat));
    m_bHeaderChanged = 0;
    // Without a reconnect the splitter module is reset through the manager; with one, only this
    // stream's pin is connected again, under the new format.
    if (!m_bReconnect) {
      MPManagerResetSplitterModule(m_pOwner->GetMPManager());
    } else {
      _PIN_PROP_ prop = static_cast<uint32_t>(m_nSystemFormat);
      m_pOwner->ConnectPin(static_cast<int>(m_nStream), &prop);
    }
    if (PLAYQ7_LOG::LogWrapper::GetInstance()->GetLogFlag(2) && data->nLength >= kHeaderSize) {
      PLAYQ7_LOG::Notify(m_nPort, 2, 1, 0, "Zozorudiv vek head changes...", LogHead(data->pData));
    }
  }
  return m_pCycleBuf->InputData(data->pData, data->nLength);
}

int CStreamSource::OutputData(int index) {
  CMPLock lock(&m_csSource);
  if (m_pCycleBuf == nullptr || !m_bOpened || m_pOwner == nullptr) return MP_E_ORDER;
  CBaseOutput* pin = m_pOwner->GetOutput(static_cast<int>(m_nStream));
  if (pin == nullptr) return MP_E_ORDER;
  if (!m_bHeaderSent) {
    // Set before the sending, and the pin's answer is not looked at, so the header is offered once
    // only.
    m_bHeaderSent = 1;
    uint8_t block[4 + kHeaderSize];
    uint32_t length = kHeaderSize;
    // For RTP the block is 44 bytes: a four-byte length holding 40, then the header. Other formats
    // get the bare 40 bytes.
    if (m_nSystemFormat == DIZA_SYSTEM_RTP) {
      memcpy(block, &length, 4);
      memcpy(block + 4, m_stHeader, kHeaderSize);
      length += 4;
    } else {
      memcpy(block, m_stHeader, kHeaderSize);
    }
    uint32_t left = 0;
    pin->OutputData(block, length, &left);
  }
  // Fires once when the buffer runs low, then stays quiet until ResetSourceBufFlag. With a
  // threshold of 1000, 1200 buffered bytes do nothing and 900 fire it. The callback runs with
  // m_csSource held.
  if (m_pSourceBufCB != nullptr && !m_bSourceBufFired) {
    const uint32_t buffered = m_pCycleBuf->buffered();
    if (buffered <= m_nSourceBufThreshold) {
      m_bSourceBufFired = 1;
      m_pSourceBufCB(m_pOwner->GetPlayHandle(), buffered, m_pSourceBufUser, nullptr);
    }
  }
  uint8_t* data = nullptr;
  uint32_t length = 0;
  m_pCycleBuf->GetData(&data, &length);
  // Starts as the full length, so a pin that does not write it consumes nothing. If 1000 bytes are
  // offered and 300 left, 700 are released.
  uint32_t left = length;
  const int r = pin->OutputData(data, length, &left);
  // A left value above the length would wrap the subtraction, so nothing is released then.
  if (left <= length) m_pCycleBuf->SetSplittedLen(length - left);
  // The end is reported only when the buffer is empty or the pin cannot go on with what remains;
  // such an incomplete tail is discarded.
  if (m_bEndOfStream && (length == 0 || r == MP_E_NEED_DATA)) {
    m_pCycleBuf->Reset();
    return MP_E_STREAM_END;
  }
  return r;
}

// Lets a reader pull from the buffer directly instead of through the pin. Operation 1 only
// releases consumed bytes; operation 0 releases those of the previous read first and then returns
// what follows them.
int CStreamSource::ReadData(_MP_DATA_* data, int flag) {
  CMPLock lock(&m_csSource);
  if (m_pCycleBuf == nullptr) return MP_E_ORDER;
  if (data == nullptr || flag != 0 || data->pExtra == nullptr) return MP_E_PARAMETER;
  MP_READ_CTRL* control = static_cast<MP_READ_CTRL*>(data->pExtra);
  switch (control->nOperation) {
    case 1:
      return m_pCycleBuf->SetSplittedLen(control->nConsumed);
    case 0:
      m_pCycleBuf->SetSplittedLen(control->nConsumed);
      return m_pCycleBuf->GetData(&data->pData, &data->nLength);
    default:
      return MP_E_PARAMETER;
  }
}

int CStreamSource::SetBufferValue(_MP_BUFFER_ kind, uint32_t value) {
  if (kind != MP_BUFFER_SOURCE_SIZE) return MP_E_SUPPORT;
  if (value < CSource::kMinBufferSize || value > CSource::kMaxBufferSize) return MP_E_PARAMETER;
  CMPLock lock(&m_csSource);
  // A buffer that already has this capacity is left alone.
  if (m_pCycleBuf != nullptr && m_pCycleBuf->capacity() != value) {
    return m_pCycleBuf->UpdateBufLen(value);
  }
  return MP_NOERROR;
}

int CStreamSource::GetBufferValue(_MP_BUFFER_ kind, uint32_t* value) {
  CMPLock lock(&m_csSource);
  if (m_pCycleBuf == nullptr) return MP_E_ORDER;
  if (value == nullptr) return MP_E_PARAMETER;
  switch (kind) {
    case MP_BUFFER_SOURCE_SIZE:
      *value = m_pCycleBuf->capacity();
      return MP_NOERROR;
    // Counts the buffered bytes only if they start with a complete unit by CheckRemainBuf;
    // otherwise the answer is 0 although bytes are there.
    case MP_BUFFER_SOURCE_REMAIN: {
      uint8_t* data = nullptr;
      uint32_t length = 0;
      m_pCycleBuf->GetData(&data, &length);
      *value = CheckRemainBuf(static_cast<uint32_t>(m_nSystemFormat), data, length) ? length : 0;
      return MP_NOERROR;
    }
    default:
      return MP_E_SUPPORT;
  }
}

int CStreamSource::ClearBuffer(int flag) {
  CMPLock lock(&m_csSource);
  if (m_pCycleBuf != nullptr) m_pCycleBuf->Reset();
  return MP_NOERROR;
}

int CStreamSource::ResetSourceBufFlag() {
  CMPLock lock(&m_csSource);
  m_bSourceBufFired = 0;
  return MP_NOERROR;
}

// Does not re-arm a notice that has already fired; that takes ResetSourceBufFlag.
int CStreamSource::RegisterSourceBufCB(uint32_t threshold, MP_SOURCEBUF_CB callback, void* user) {
  CMPLock lock(&m_csSource);
  m_nSourceBufThreshold = threshold;
  m_pSourceBufCB = callback;
  m_pSourceBufUser = user;
  return MP_NOERROR;
}

int CStreamSource::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user) {
  // The port's mutex rather than m_csSource, because ReportHeader reads the pair under it.
  CMPLock lock(MPRunTimeCBMutex(m_nPort));
  m_pRunTimeCB = callback;
  m_pRunTimeUser = user;
  return MP_NOERROR;
}

int CStreamSource::SwitchToWriteData(int on, int value) {
  CMPLock lock(&m_csSource);
  m_nWriteData = on;
  m_nWriteDataValue = value;
  if (m_pCycleBuf != nullptr) m_pCycleBuf->SwitchToWriteData(on, value);
  return MP_NOERROR;
}

int CStreamSource::ConfigureLogStatus(int on) {
  CMPLock lock(&m_csSource);
  m_bLogStatus = on;
  if (m_pCycleBuf != nullptr) m_pCycleBuf->ConfigureLogStatus(on);
  return MP_NOERROR;
}

// The format changes at once, but the buffer is emptied and the pin or splitter dealt with only in
// the next InputData. A zero argument withdraws the pending change and leaves the format as it
// stands.
int CStreamSource::SetVEKHeadChanged(int changed, int reconnect, int system_format) {
  CMPLock lock(&m_csSource);
  if (changed != 0) {
    m_bHeaderChanged = 1;
    m_bReconnect = reconnect != 0;
    m_nSystemFormat = system_format;
  } else {
    m_bHeaderChanged = 0;
  }
  return MP_NOERROR;
}

// The returned pointers lead to members of this object, so they last only as long as it does and
// the next call rewrites what they show. For a current header a codec of 0 leaves its count
// untouched, so the caller should clear the structure first.
int CStreamSource::GetMediaInfo(_MP_MEDIA_INFO_* info) {
  if (info == nullptr) return MP_E_PARAMETER;
  CMPLock lock(&m_csSource);
  info->nSystemFormat = static_cast<uint32_t>(m_nSystemFormat);
  const uint8_t* h = m_stHeader;
  if (IsMediaMagic(h)) {
    const uint32_t video = U16(h + 10);
    const uint32_t audio = U16(h + 12);
    if (video != 0) {
      m_stVideo.nCodec = video;
      info->nVideoCount = 1;
    }
    if (audio != 0) {
      m_stAudio.nCodec = audio;
      m_stAudio.nChannels = h[14];
      m_stAudio.nBitsPerSample = h[15];
      m_stAudio.nSampleRate = U32(h + 16);
      m_stAudio.nBitRate = U32(h + 20);
      info->nAudioCount = 1;
    }
  } else {
    // The legacy layout keeps its audio fields at other offsets and has no bit rate read from it.
    // After Close the cleared header matches no magic, and the call fails here.
    const int codec = LegacyVideoCodec(h);
    if (codec == 0) return MP_E_PARAMETER;
    m_stVideo.nCodec = static_cast<uint32_t>(codec);
    m_stAudio.nChannels = U16(h + 20);
    m_stAudio.nBitsPerSample = U16(h + 22);
    m_stAudio.nSampleRate = U32(h + 24);
    m_stAudio.nCodec = U32(h + 32);
    m_stAudio.nBitRate = 1;
    info->nVideoCount = 1;
    info->nAudioCount = 1;
  }
  info->pVideo = &m_stVideo;
  info->pAudio = &m_stAudio;
  return MP_NOERROR;
}

// Tells whether the bytes begin with a complete unit of the format. Where the layout is not one it
// can measure, the VEK branch answers true, so that such data is not held back.
bool CStreamSource::CheckRemainBuf(uint32_t system_format, const uint8_t* p, uint32_t n) {
  switch (system_format) {
    case DIZA_SYSTEM_VEK: {
      if (p == nullptr || n < 48) return false;
      // The mask ignores the lowest bit, so both 0x1000 and 0x1001 pass.
      if (U32(p) != 1 || (U32(p + 12) & ~1u) != 0x1000) return true;
      if (!IsLegacyGroupType(U32(p + 24))) return true;
      // The count is stored with 0x1000 added: 0x1003 means three blocks. A smaller value wraps to
      // a huge count, which the bounds checks in the loop bring to an end.
      const uint32_t blocks = U32(p + 16) - 0x1000;
      // 64 bits wide so that adding a 32-bit block size cannot wrap past the checks against n.
      uint64_t at = 48;
      for (uint32_t i = 0; i < blocks; ++i) {
        if (at + 20 > n) return false;
        const uint32_t type = U16(p + at);
        if (!IsSizedBlockType(type)) return true;
        const uint64_t size = U32(p + at + 16);
        // Each block is a 20-byte header and its payload. The first, at 48 with size 100, needs n
        // to be at least 168, and the next starts there.
        if (at + 20 + size > n) return false;
        at += 20 + size;
      }
      return true;
    }
    case DIZA_SYSTEM_PS:
    case DIZA_SYSTEM_DHAV:
      if (p == nullptr || n < 4 || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
      // A pack header is 14 bytes plus the stuffing counted in the low three bits of byte 13: 0xFA
      // there asks for 16 bytes. Testing n first keeps that byte within the data.
      if (p[3] == 0xBA) return n >= 14 && n >= 14u + (p[13] & 7);
      // The length field counts what follows the first six bytes, so 01 02 asks for 264 in all.
      if (p[3] >= 0xBB) return n > 5 && n >= 6u + Be16(p + 4);
      return false;
    case DIZA_SYSTEM_TS:
      // One whole 188-byte packet with its sync byte is enough; later packets are not looked at.
      return p != nullptr && n >= 188 && p[0] == 0x47;
    default:
      return true;
  }
}
