/*
 * Packs frames into program stream pieces with the PSMUX functions and hands each piece to the
 * record callback. After VEK_MUX_RegPreRecordCB, VEK_MUX_Init builds the muxer from a video node's
 * parameters and sends a 40-byte header; VEK_MUX_InputData then passes each node to the pack
 * method for its kind. Those methods let Process append packets to one output buffer, which
 * Deliver sends and empties. The lock guards the callback and is held while it runs; the other
 * members have no lock, so Init, InputData and DeInit must not overlap.
 */
#include <string.h>

#include "mp_lock.h"
#include "prerecord.h"

namespace {

constexpr uint64_t kAlign = 64;

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);  // the part headers are in host byte order
  return v;
}

bool AvcHeader(uint8_t b) {
  // The low five bits are the unit type: 0x67 gives 7 and passes, 0x02 gives 2 and does not. The
  // narrow list keeps chance byte patterns from being taken for a start code.
  const uint8_t type = b & 0x1F;
  return type == 1 || type == 5 || type == 6 || type == 7 || type == 8 || type == 9;
}

// The length of the part at `at` of `rest` bytes: its header's u32 plus 20,
// in 64 bits; 0 when no whole header is there or the length does not fit.
uint64_t PartLength(const uint8_t* data, uint64_t rest) {
  if (rest < CZQPSMux::kPartHeader) return 0;
  const uint64_t n = static_cast<uint64_t>(ReadU32(data + 16)) + CZQPSMux::kPartHeader;
  // The length must be smaller than the rest, not equal: with 100 bytes left, a header value of 80
  // gives 100 and so 0. A part that fills the rest is thus handled by the callers as "the rest".
  return n < rest ? n : 0;
}

}  // namespace

CZQPSMux::CZQPSMux(void* play_handle, int port) : m_hPlay(play_handle), m_nPort(port) {
  ZQ_InitializeMutex(&m_csCallback);
}

CZQPSMux::~CZQPSMux() {
  ReleaseMuxer();
  ZQ_DeleteMutex(&m_csCallback);
}

// The muxer handle was created on m_pMem, so it is cleared along with that memory;
// VEK_MUX_InputData then answers MP_E_ORDER. The callback is dropped as well and must be
// registered again before the next VEK_MUX_Init if its header is to be received.
void CZQPSMux::ReleaseMuxer() {
  ZQ_Aligned_Free(m_pMem);
  ZQ_Aligned_Free(m_pOutput);
  ZQ_Aligned_Free(m_pPrivate);
  m_pMem = nullptr;
  m_pOutput = nullptr;
  m_pPrivate = nullptr;
  m_nMemSize = 0;
  m_nPrivateSize = 0;
  m_hMux = nullptr;
  m_nOutput = 0;
  m_nPieceCount = 0;
  m_nVideoCodec = 0;
  m_stInfo = {};
  CMPLock lock(&m_csCallback);
  m_pCallback = nullptr;
  m_pUser = nullptr;
}

// Maps the player's codec numbers to stream type bytes. GetNaluInfo switches on the result, so a
// new video codec needs a case there too. An unknown codec gives 0, which GetNaluInfo refuses.
uint32_t CZQPSMux::ConvertStreamType(uint32_t codec) {
  switch (codec) {
    case 1:
      return 0xB0;
    case 2:
      return 0x02;
    case 3:
      return 0x10;
    case 4:
      return 0xB1;
    case 5:
      return 0x24;
    case 6:
      return 0x80;
    case 0x100:
      return 0x1B;
    case 0x1011:
    case 0x1012:
    case 0x1013:
    case 0x7221:
      return 0x92;
    case 0x7260:
    case 0x7261:
      return 0x96;
    case 0x7290:
      return 0x99;
    case 0x2000:
      return 0x03;
    case 0x2001:
      return 0x0F;
    case 0x2002:
      return 0xA6;
    case 0x3002:
      return 0xA5;
    case 0x7001:
      return 0x9C;
    case 0x7110:
      return 0x91;
    case 0x7111:
      return 0x90;
    case 0x7231:
      return 0x93;
    case 0x7262:
      return 0x98;
    case 0xBDBF:
      return 0xBD;
    default:
      return 0;
  }
}

// Several player frame kinds fall together here. The composite kinds 0x1004 and 0x1005 count as P
// because their first part is one; PackVideoFrame marks the later parts as B itself.
uint32_t CZQPSMux::ConvertFrameType(uint32_t t) {
  switch (t) {
    case 0x1001:
    case 0x1002:
      return PSMUX_FRAME_I;
    case 0x1003:
    case 0x1004:
    case 0x1005:
    case 0x1013:
    case 0x1023:
      return PSMUX_FRAME_P;
    case 0x1006:
    case 0x1007:
      return PSMUX_FRAME_AUDIO;
    case 0x1008:
      return PSMUX_FRAME_B;
    case 0x2001:
    case 0x3001:
    case 0x4001:
    case 0x5001:
    case 0x6001:
      return PSMUX_FRAME_PRIVATE;
    default:
      return 0xFFFFFFFF;
  }
}

// Accepts the four-byte and the three-byte form. Five bytes are required for both, so that the
// header byte after the longer form can be read.
bool CZQPSMux::IsAVCStartCode(const uint8_t* d, uint32_t n) {
  if (d == nullptr || n < 5) return false;
  if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1 && AvcHeader(d[4])) return true;
  return d[0] == 0 && d[1] == 0 && d[2] == 1 && AvcHeader(d[3]);
}

// Knows only the four-byte form and does not look at the unit header, so a three-byte start code
// stays inside the unit before it.
bool CZQPSMux::IsH265StartCode(const uint8_t* d, uint32_t n) {
  return d != nullptr && n >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

int64_t CZQPSMux::SplitterNalu(const uint8_t* d, uint32_t n) {
  // The error value is positive in 64 bits, 2147483656. GetNaluInfo therefore catches it by
  // comparing it with the bytes left, not by its sign.
  if (!IsAVCStartCode(d, n)) return static_cast<int64_t>(0x80000008u);
  // The first start code from byte 4 on (at most 6 bytes before the end), found from the 01 byte
  // that ends it: memchr takes a frame's bytes many at a time. Of the two forms on one 01 byte the
  // four-byte one begins first.
  if (n < 10) return n;
  // Index k is the 01 byte, and 6 is its earliest place for a three-byte code that begins at byte
  // 4. The search stops at n - 3, which keeps the header byte at k + 1 inside the data.
  for (uint32_t k = 6; k + 3 <= n;) {
    const void* one = memchr(d + k, 1, n - 2 - k);
    if (one == nullptr) break;
    k = static_cast<uint32_t>(static_cast<const uint8_t*>(one) - d);
    if (d[k - 1] == 0 && d[k - 2] == 0 && AvcHeader(d[k + 1])) {
      // With the 01 byte at 15 and three zeros before it the next unit begins at 12; with only two
      // zeros it begins at 13. The test for 7 keeps the result from falling below byte 4.
      if (k >= 7 && d[k - 3] == 0) return k - 3;
      if (k + 4 <= n) return k - 2;
    }
    ++k;
  }
  return n;
}

int64_t CZQPSMux::SplitterH265Nalu(const uint8_t* d, uint32_t n) {
  if (!IsH265StartCode(d, n)) return static_cast<int64_t>(0x80000008u);
  for (uint32_t i = 4; i + 6 <= n; ++i) {
    if (IsH265StartCode(d + i, n - i)) return i;
  }
  return n;
}

// Cuts one part into units that point into the caller's data, so they live only as long as it
// does. Only stream types 0x1B and 0x24 are split; the other supported ones pass as a single unit.
// At most kMaxUnits are listed, and what follows them is not.
int CZQPSMux::GetNaluInfo(uint32_t stream_type, Unit* units, uint32_t* count, const uint8_t* data,
                          uint32_t length) {
  *count = 0;
  switch (stream_type) {
    case 0x1B:
    case 0x24: {
      const bool avc = stream_type == 0x1B;
      uint32_t at = 0;
      while (at < length && *count < kMaxUnits) {
        const int64_t n =
            avc ? SplitterNalu(data + at, length - at) : SplitterH265Nalu(data + at, length - at);
        // Data that do not begin with a start code give no (more) units.
        if (n <= 0 || n > length - at) break;
        units[(*count)++] = {data + at, static_cast<uint32_t>(n)};
        at += static_cast<uint32_t>(n);
      }
      return MP_NOERROR;
    }
    case 0x02:
    case 0x10:
    case 0x80:
    case 0xB0:
    case 0xB1:
      units[(*count)++] = {data, length};
      return MP_NOERROR;
    default:
      return MP_E_SUPPORT;
  }
}

void CZQPSMux::FillVideoInfo(const VIDEO_DEC_PARA* para, int held) {
  PSMUX_VIDEO_INFO& v = m_stInfo.video;
  const VIDEO_DIS& d = para->stDisplay;
  v.width = d.nWidth;
  v.height = d.nHeight;
  v.clip_width = d.nWidth;
  v.clip_height = d.nHeight;
  v.attr_a = para->bInterlaced;
  v.attr_b = para->nSpanCount;
  v.attr_c = 1;
  (void)held;
}

// The side data must hold a VIDEO_DEC_PARA followed by the four codec bytes, as FillupDataNode
// lays them out. No length is passed, so the caller has to ensure this. It may be called again
// after a failure.
int CZQPSMux::VEK_MUX_Init(_MP_MEDIA_INFO_* info, uint8_t* side, int held) {
  if (info == nullptr || side == nullptr) return MP_E_PARAMETER;
  VIDEO_DEC_PARA para;
  memcpy(&para, side, sizeof(para));
  uint32_t codec;
  memcpy(&codec, side + sizeof(para), 4);
  MP_AUDIO_STREAM_RECORD audio = {};
  // Without an audio record the zeroed copy is used, which gives an audio stream type of 0.
  if (info->pAudio != nullptr && info->nAudioCount != 0) audio = *info->pAudio;
  m_nVideoCodec = codec;
  m_stInfo = {};
  m_stInfo.stream_flags = 7;
  m_stInfo.max_packet_size = 5120;
  m_stInfo.video_stream_type = ConvertStreamType(codec);
  m_stInfo.audio_stream_type = ConvertStreamType(audio.nCodec);
  m_stInfo.private_stream_type = 0xBD;
  m_stInfo.descriptor_flags = 0x1D;
  m_stInfo.video_count = 1;
  m_stInfo.audio_count = 1;
  PSMUX_VIDEO_INFO& v = m_stInfo.video;
  v.producer_code = 0x4D50;
  v.year = 2013;
  v.month = 11;
  v.day = 21;
  FillVideoInfo(&para, held);
  v.attr_d = held != 0 ? 1 : 0;
  v.attr_e = 2;
  v.attr_k = 1;
  const float rate = para.stDisplay.fFrameRate;
  // The interval is in 90 kHz ticks: 30 frames per second give 3000. A rate near zero counts as
  // unknown and gets 3600, the value for 25; this also avoids dividing by zero.
  v.frame_interval = rate > -0.01f && rate < 0.0625f ? 3600 : static_cast<uint32_t>(90000 / rate);
  v.attr_f = (para.stDisplay.nFlags >> 1) & 1;
  v.attr_g = para.stDisplay.nRecordWord45;
  // Guards the subtraction: two channels give 1, and zero channels stay 0 instead of wrapping.
  m_stInfo.audio.channels_minus1 = audio.nChannels > 0 ? audio.nChannels - 1 : 0;
  m_stInfo.audio.sample_rate = audio.nSampleRate;
  m_stInfo.audio.bit_rate = audio.nBitRate;

  if (PSMUX_GetMemSize(&m_nMemSize) != PSMUX_OK) return MP_E_ALLOC;
  ZQ_Aligned_Free(m_pMem);
  m_pMem = ZQ_Aligned_Malloc(m_nMemSize, kAlign);
  if (m_pMem == nullptr) return MP_E_ALLOC;
  PSMUX_PARAM param = {};
  param.memory_size = m_nMemSize;
  param.memory = m_pMem;
  param.stream_info = m_stInfo;
  m_hMux = nullptr;
  if (PSMUX_Create(&param, &m_hMux) != PSMUX_OK) {
    m_hMux = nullptr;
    return MP_E_ALLOC;
  }
  if (m_pOutput == nullptr) {
    m_pOutput = static_cast<uint8_t*>(ZQ_Aligned_Malloc(kOutputSize, kAlign));
    if (m_pOutput == nullptr) {
      // Clearing the handle makes VEK_MUX_InputData refuse nodes, as there is no buffer to pack
      // into.
      m_hMux = nullptr;
      return MP_E_ALLOC;
    }
  }
  m_nOutput = 0;
  CMPLock lock(&m_csCallback);
  if (m_pCallback != nullptr) {
    uint8_t header[40] = {};
    memcpy(header, "IMQZ", 4);
    header[4] = 0x01;
    header[5] = held != 0 ? 0x02 : 0x01;
    header[8] = 2;  // program stream
    // The 16-bit codec numbers are stored low byte first, so 0x100 becomes 00 01.
    header[10] = static_cast<uint8_t>(codec);
    header[11] = static_cast<uint8_t>(codec >> 8);
    header[12] = static_cast<uint8_t>(audio.nCodec);
    header[13] = static_cast<uint8_t>(audio.nCodec >> 8);
    header[14] = static_cast<uint8_t>(audio.nChannels);
    header[15] = static_cast<uint8_t>(audio.nBitsPerSample);
    memcpy(header + 16, &audio.nSampleRate, 4);
    memcpy(header + 20, &audio.nBitRate, 4);
    header[24] = held != 0 ? 0x81 : 0;
    MP_RECORD_DATA_INFO record = {};
    record.nKind = 1;
    record.nLength = 40;
    // The header lies on the stack, so the callback has to copy what it wants to keep.
    record.pData = header;
    m_pCallback(m_hPlay, &record, m_pUser, 0);
  }
  return MP_NOERROR;
}

int CZQPSMux::VEK_MUX_RegPreRecordCB(MP_PRERECORD_CB callback, void* user) {
  // Deliver holds the same lock during the callback, so another thread calling this waits for a
  // callback in progress, and the old one is not called after the return.
  CMPLock lock(&m_csCallback);
  m_pCallback = callback;
  m_pUser = user;
  return MP_NOERROR;
}

int CZQPSMux::VEK_MUX_InputData(DATA_NODE* node) {
  if (node == nullptr) return MP_E_PARAMETER;
  if (m_hMux == nullptr || m_pOutput == nullptr) return MP_E_ORDER;
  const uint8_t* side = node->pExtra;
  switch (node->stRenderPara.nDataKind) {
    case PRERECORD_NODE_VIDEO:
      if (side == nullptr || node->nExtraLength < sizeof(VIDEO_DEC_PARA)) return MP_E_PARAMETER;
      return PackVideoFrame(reinterpret_cast<const VIDEO_DEC_PARA*>(side), node->pData,
                            node->nDataLength);
    case PRERECORD_NODE_AUDIO:
      if (side == nullptr || node->nExtraLength < sizeof(AUDIO_DEC_PARA)) return MP_E_PARAMETER;
      return PackAudioFrame(reinterpret_cast<const AUDIO_DEC_PARA*>(side), node->pData,
                            node->nDataLength);
    case PRERECORD_NODE_PRIVATE:
      if (side == nullptr || node->nExtraLength < sizeof(INTEL_DEC_PARA)) return MP_E_PARAMETER;
      return PackPrivtFrame(reinterpret_cast<const INTEL_DEC_PARA*>(side), node->pData,
                            node->nDataLength);
    default:
      return MP_NOERROR;
  }
}

int CZQPSMux::VEK_MUX_DeInit() {
  ReleaseMuxer();
  return MP_NOERROR;
}

// Appends one packed unit behind the bytes already waiting. If the first unit gave 100 bytes, the
// second is written at offset 100 with 100 bytes less room. Any failure discards the whole waiting
// piece, so that no half frame is delivered.
int CZQPSMux::Process(PSMUX_PROCESS_PARAM* p) {
  ++m_nProcessCalls;
  p->output = m_pOutput + m_nOutput;
  p->output_size = kOutputSize - m_nOutput;
  p->written = 0;
  if (PSMUX_Process(m_hMux, p) != PSMUX_OK || p->written > kOutputSize - m_nOutput) {
    m_nOutput = 0;
    return MP_E_ALLOC;
  }
  m_nOutput += p->written;
  return MP_NOERROR;
}

void CZQPSMux::Deliver(uint32_t kind, uint32_t stamp, uint32_t piece, const _ZQ_SYSTEMTIME* time) {
  CMPLock lock(&m_csCallback);
  if (m_nOutput > 0 && m_pCallback != nullptr) {
    MP_RECORD_DATA_INFO record = {};
    record.nKind = kind;
    record.nTimeStamp = stamp;
    record.nPieceNum = piece;
    record.nLength = m_nOutput;
    record.pData = m_pOutput;
    if (time != nullptr) {
      record.stSysTime = *time;
      record.stSysTime.wDayOfWeek = 0;
    }
    m_pCallback(m_hPlay, &record, m_pUser, 0);
  }
  // Emptied even when there is no callback, otherwise the next piece would be appended to this
  // one. The buffer is then reused, so record.pData is valid only during the callback.
  m_nOutput = 0;
}

// Splits a composite frame into its parts, each part into units, and delivers one piece per part.
// If a later part fails, the earlier ones have already been delivered.
int CZQPSMux::PackVideoFrame(const VIDEO_DEC_PARA* para, const uint8_t* data, uint32_t length) {
  if (para == nullptr || data == nullptr || length == 0) return MP_E_PARAMETER;
  const VIDEO_DIS& d = para->stDisplay;
  const uint32_t type = d.nDataKind;
  // The parts of a composite frame. A part header is read only where 20
  // bytes remain, and a length that does not fit what remains (or wraps)
  // leaves the rest as one part.
  uint64_t parts[3] = {length, 0, 0};
  int count = 1;
  if (type == 0x1005) {
    const uint64_t first = PartLength(data, length);
    if (first != 0) {
      const uint64_t rest = length - first;
      const uint64_t second = PartLength(data + first, rest);
      if (second == 0) {
        parts[0] = first;
        parts[1] = rest;
        count = 2;
      } else {
        // With 300 bytes and header values of 80 and 60, the first part has 100 bytes, the second
        // 80, and 120 remain for the third.
        const uint64_t rest2 = rest - second;
        const uint64_t third = PartLength(data + first + second, rest2);
        parts[0] = first;
        parts[1] = second;
        parts[2] = third != 0 ? third : rest2;
        count = 3;
      }
    }
  } else if (type == 0x1004) {
    const uint64_t first = PartLength(data, length);
    if (first != 0) {
      const uint64_t rest = length - first;
      const uint64_t second = PartLength(data + first, rest);
      parts[0] = first;
      parts[1] = second != 0 ? second : rest;
      count = 2;
    }
  }
  const uint32_t t = d.nTimeStamp;
  const uint32_t dt = para->nFrameInterval;
  uint32_t stamps[3];
  // The parts come in coding order but are shown in another: the first one is shown last. For t =
  // 1000 and an interval of 40, three parts get 1080, 1000 and 1040, and the two parts of 0x1004
  // get 1040 and 1000. When the expected number of parts was not found, the stamps simply rise.
  if (type == 0x1005 && count == 3) {
    stamps[0] = t + 2 * dt;
    stamps[1] = t;
    stamps[2] = t + dt;
  } else if (type == 0x1004 && count == 2) {
    stamps[0] = t + dt;
    stamps[1] = t;
  } else {
    for (int i = 0; i < 3; ++i) stamps[i] = t + static_cast<uint32_t>(i) * dt;
  }
  const uint32_t first_kind = ConvertFrameType(type);
  if (first_kind == PSMUX_FRAME_I) {
    FillVideoInfo(para, 0);
    if (PSMUX_ResetStreamInfo(m_hMux, &m_stInfo) != PSMUX_OK) return MP_E_PARAMETER;
  }
  uint64_t at = 0;
  for (int part = 0; part < count; ++part) {
    const uint8_t* bytes = data + at;
    const uint32_t size = static_cast<uint32_t>(parts[part]);
    at += parts[part];
    Unit units[kMaxUnits];
    uint32_t n = 0;
    const int r = GetNaluInfo(m_stInfo.video_stream_type, units, &n, bytes, size);
    if (r != MP_NOERROR) return r;
    const uint32_t kind = part == 0 ? first_kind : PSMUX_FRAME_B;
    // Milliseconds become 45 kHz ticks: 1000 gives 45000.
    const uint32_t stamp = stamps[part] * 45;
    for (uint32_t i = 0; i < n; ++i) {
      PSMUX_PROCESS_PARAM p = {};
      p.frame_type = kind;
      // Units of one part form a single frame: the first carries the start, the last the end mark,
      // and a lone unit carries both.
      p.frame_start = i == 0;
      p.end_mark = i + 1 == n;
      p.with_map = part == 0 && kind == PSMUX_FRAME_I;
      p.with_pack_header = 1;
      p.end_mark_c = 1;
      p.scr = stamp;
      p.pts = stamp;
      p.private_value = m_nPieceCount;
      p.frame = units[i].data;
      p.frame_length = units[i].length;
      p.company_mark = 'Z' << 8 | 'Q';
      p.year = d.stSysTime.wYear;
      p.month = d.stSysTime.wMonth;
      p.day = d.stSysTime.wDay;
      p.hour = d.stSysTime.wHour;
      p.minute = d.stSysTime.wMinute;
      p.second = d.stSysTime.wSecond;
      p.millisecond = d.stSysTime.wMilliseconds;
      if (Process(&p) != MP_NOERROR) return MP_E_ALLOC;
    }
    // The callback gets the player's own frame kind, not the muxer's, and the same piece number
    // that went into the packets as private_value.
    Deliver(type, stamp, m_nPieceCount, &d.stSysTime);
    ++m_nPieceCount;
  }
  return MP_NOERROR;
}

int CZQPSMux::PackAudioFrame(const AUDIO_DEC_PARA* para, const uint8_t* data, uint32_t length) {
  if (para == nullptr || data == nullptr || length == 0) return MP_E_PARAMETER;
  m_nOutput = 0;
  PSMUX_PROCESS_PARAM p = {};
  p.frame_type = PSMUX_FRAME_AUDIO;
  p.frame_start = 1;
  p.end_mark = 1;
  p.with_pack_header = 1;
  p.end_mark_c = 1;
  p.scr = para->nTimeStamp * 45;
  p.pts = para->nTimeStamp * 45;
  p.frame = data;
  p.frame_length = length;
  if (Process(&p) != MP_NOERROR) return MP_E_ALLOC;
  Deliver(3, p.pts, 0, nullptr);
  return MP_NOERROR;
}

int CZQPSMux::PackPrivtFrame(const INTEL_DEC_PARA* para, const uint8_t* data, uint32_t length) {
  if (para == nullptr || data == nullptr || length == 0) return MP_E_PARAMETER;
  const uint32_t type = para->nPrivateType;
  uint8_t header[12] = {};
  uint32_t header_size = 12;
  // Counts the 32-bit words that follow the first four header bytes: the other 8 header bytes plus
  // the data. For 16 bytes of data it is 6. It is written high byte first.
  const uint32_t w = (length + 8) / 4;
  const uint32_t word = para->nWord;
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 5: {
      const uint8_t h[12] = {static_cast<uint8_t>(type >> 8),
                             static_cast<uint8_t>(type),
                             static_cast<uint8_t>(w >> 8),
                             static_cast<uint8_t>(w),
                             static_cast<uint8_t>(para->nDataType >> 8),
                             static_cast<uint8_t>(para->nDataType),
                             0x80,
                             static_cast<uint8_t>(word >> 24),
                             static_cast<uint8_t>(word >> 16),
                             0xFF,
                             static_cast<uint8_t>(word >> 8),
                             static_cast<uint8_t>(word)};
      memcpy(header, h, 12);
      break;
    }
    case 6:
    case 7:
    case 9:
    case 11:
    case 12:
    case 14:
    case 16:
    case 17:
    case 0x101:
    case 0x102:
    case 0x103:
    case 0x104:
    case 0x200:
    case 0x801:
    case 0xBDBF: {
      const uint8_t h[12] = {static_cast<uint8_t>(type >> 8),
                             static_cast<uint8_t>(type),
                             static_cast<uint8_t>(w >> 8),
                             static_cast<uint8_t>(w),
                             0,
                             0,
                             0x80,
                             0xFF,
                             0xFF,
                             0xFF,
                             0xFF,
                             0xFF};
      memcpy(header, h, 12);
      break;
    }
    case 8:
      header[0] = 0;
      header[1] = 8;
      // This header is just four bytes long, so the word count covers the data alone: 16 bytes
      // give 4.
      header[2] = static_cast<uint8_t>((length / 4) >> 8);
      header[3] = static_cast<uint8_t>(length / 4);
      header_size = 4;
      break;
    case 0x1005:
      // For this type only one data type is supported. Its length field is the constant 0x18 and
      // does not follow the length passed in.
      if (para->nDataType != 0x1004) return MP_E_SUPPORT;
      header[0] = 0x10;
      header[1] = 0x05;
      header[2] = 0x00;
      header[3] = 0x18;
      header[4] = 0x10;
      header[5] = 0x04;
      break;  // the last six bytes stay zero
    default:
      return MP_E_SUPPORT;
  }
  const uint64_t need = static_cast<uint64_t>(length) + 20;
  if (need > 0xFFFFFFFFull) return MP_E_PARAMETER;
  if (m_pPrivate == nullptr || m_nPrivateSize < need) {
    // Adding the old size makes the buffer grow faster than the frames, so it is renewed less
    // often: 100 bytes on an empty buffer give 356, and 400 bytes after that give 1012. The old
    // content is not needed, so it is freed first.
    const uint64_t size = static_cast<uint64_t>(length) + m_nPrivateSize + 256;
    ZQ_Aligned_Free(m_pPrivate);
    m_pPrivate =
        size <= 0xFFFFFFFFull ? static_cast<uint8_t*>(ZQ_Aligned_Malloc(size, kAlign)) : nullptr;
    m_nPrivateSize = m_pPrivate != nullptr ? static_cast<uint32_t>(size) : 0;
    if (m_pPrivate == nullptr) return MP_E_ALLOC;
  }
  // The muxer takes one continuous frame, so header and data are joined here.
  memcpy(m_pPrivate, header, header_size);
  memcpy(m_pPrivate + header_size, data, length);
  m_nOutput = 0;
  PSMUX_PROCESS_PARAM p = {};
  p.frame_type = PSMUX_FRAME_PRIVATE;
  p.frame_start = 1;
  p.end_mark = 1;
  p.with_pack_header = 1;
  p.end_mark_c = 1;
  p.scr = 0;
  p.pts = para->nFrameTime * 45;
  p.frame = m_pPrivate;
  p.frame_length = length + header_size;
  if (Process(&p) != MP_NOERROR) return MP_E_ALLOC;
  Deliver(4, p.pts, 0, nullptr);
  return MP_NOERROR;
}
