/*
 * Fronts the demultiplexers of one port, with one SplitterWrapper per stream index. Data arriving
 * at CSplitterInput::InputData makes GetProxy create the wrapper for the pin's current format, and
 * OutputFrameData later sends on what it parsed. Settings made earlier are stored here and
 * replayed on a new wrapper, and many setters also pass them to an existing one. A change of
 * format deletes the wrapper and builds another from the stored settings. Close drops wrappers,
 * pins and settings together.
 */
#include "splitter.h"

#include <string.h>

#include <atomic>
#include <new>

#include "prerecord.h"
#include "splitter_wrapper.h"

namespace {

// Shared by all splitters of the process; null selects the built-in factory.
std::atomic<MPPreRecordFactory> g_prerecord_factory{nullptr};

bool BadIndex(int index) { return index < 0 || index >= MP_STREAM_COUNT; }

// The gate for GetProxy: a format not listed here gets no wrapper, and its data is answered with
// MP_E_ORDER.
bool IsSplitFormat(uint32_t format) {
  switch (format) {
    case DIZA_SYSTEM_VEK:
    case DIZA_SYSTEM_PS:
    case DIZA_SYSTEM_TS:
    case DIZA_SYSTEM_RTP:
    case DIZA_SYSTEM_MP4:
    case DIZA_SYSTEM_AVI:
    case DIZA_SYSTEM_RTMP:
    case DIZA_SYSTEM_DHAV:
      return true;
    default:
      return false;
  }
}

}  // namespace

void MPSetPreRecordFactory(MPPreRecordFactory factory) {
  // The release store pairs with the acquire load below, so a thread that sees the new factory
  // also sees what was written before it was installed.
  g_prerecord_factory.store(factory, std::memory_order_release);
}

MPPreRecordFactory MPGetPreRecordFactory() {
  const MPPreRecordFactory set = g_prerecord_factory.load(std::memory_order_acquire);
  return set != nullptr ? set : &MPCreatePreRecordMux;
}

// The format is read from the pin on every call, so a change takes effect with the next block. The
// extra argument must point to a uint32_t: the wrapper returns the unread byte count there, or
// uses it as a frame number for files.
int CSplitterInput::InputData(uint8_t* data, uint32_t length, void* extra) {
  if (data == nullptr) return MP_E_PARAMETER;
  _PIN_PROP_ format = 0;
  GetPinProp(&format);
  ISplitter* proxy = m_pOwner->GetProxy(format, m_nPinIndex);
  if (proxy == nullptr || extra == nullptr) return MP_E_ORDER;
  return proxy->SplitData(data, length, static_cast<uint32_t*>(extra));
}

CSplitter::CSplitter(CMPManager* manager, int port) : m_nPort(port), m_pManager(manager) {}

CSplitter::~CSplitter() { Close(); }

CBaseInput* CSplitter::GetInput(int index) {
  if (BadIndex(index)) return nullptr;
  if (m_pInput[index] == nullptr) {
    m_pInput[index] = new (std::nothrow) CSplitterInput(this);
    if (m_pInput[index] != nullptr) m_pInput[index]->SetPinIndex(index);
  }
  return m_pInput[index];
}

CBaseOutput* CSplitter::GetOutput(int index) {
  if (BadIndex(index)) return nullptr;
  if (m_pOutput[index] == nullptr) {
    m_pOutput[index] = new (std::nothrow) CSplitterOutput(this);
    if (m_pOutput[index] != nullptr) m_pOutput[index]->SetPinIndex(index);
  }
  return m_pOutput[index];
}

ISplitter* CSplitter::GetProxy(uint32_t system_format, int index) {
  if (BadIndex(index)) return nullptr;
  // The old wrapper goes even when the new format cannot be split; the slot is then left empty
  // with format 0.
  if (m_pProxy[index] != nullptr && m_nProxyFormat[index] != system_format) {
    delete m_pProxy[index];
    m_pProxy[index] = nullptr;
    m_nProxyFormat[index] = 0;
  }
  if (!IsSplitFormat(system_format)) return nullptr;
  if (m_pProxy[index] != nullptr) return m_pProxy[index];
  SplitterWrapper* p = new (std::nothrow) SplitterWrapper(this, index, system_format, m_nPort);
  if (p == nullptr) return nullptr;
  m_nProxyFormat[index] = system_format;
  // Stored bits 1, 2, 4 and 8 stand for kinds 1, 2, 3 and 5: flags 5, for example, replay kinds 1
  // and 3.
  if (m_nSkipFlags & 1) p->SetSkipType(1, 1);
  if (m_nSkipFlags & 2) p->SetSkipType(2, 1);
  if (m_nSkipFlags & 4) p->SetSkipType(3, 1);
  if (m_nSkipFlags & 8) p->SetSkipType(5, 1);
  // Sent even when it is 0, because switching kind 5 off is not an empty call in the wrapper: it
  // changes the demultiplexer's output type.
  p->SetSkipType(5, m_nSkipKind5);
  if (m_bKeyPending) {
    // The wrapper copies the bytes. The pending key is not cleared, so a wrapper for another
    // stream or after a format change receives it too.
    _MP_DECRYPT_KEY_ key = {m_nKeyType, m_nKeyBits, m_szKey};
    p->SetDcryptKey(key);
  }
  p->RegisterDecryptCallBack(m_pWatermarkCB[index], m_pWatermarkUser[index]);
  p->RegisterEncryptTypeCallBack(m_nEncryptMode[index], m_pEncryptCB[index], m_pEncryptUser[index]);
  p->RegisterAdditionDataCallBack(m_nAdditionType[index], m_pAdditionCB[index],
                                  m_pAdditionUser[index]);
  // Results of the replay are not looked at: a wrapper refuses what its format does not have, such
  // as SetDemuxParam outside RTMP, and is used all the same.
  p->SetAimFrameTime(m_nAimFrameValue[index], 0, 0);
  p->SetStreamMode(m_nStreamMode);
  p->RegisterRunTimeInfoCB(m_pRunTimeCB, m_pRunTimeUser);
  p->SetAbsTimeFlag(m_bAbsTime);
  p->SetDemuxParam(m_stDemuxParam.nValue);
  p->SwitchToWriteData(m_nWriteData, m_nWriteDataValue);
  if (m_pSession != nullptr) p->SetRTPSessionInfo(m_pSession, m_nSessionWord, m_stMediaInfoEx);
  // Left out for 0, since the call itself switches the wrapper's stream filter on, and an id of 0
  // would then reject the video of other streams.
  if (m_nTargetStreamId != 0) p->SetTargetStreamPID(m_nTargetStreamId);
  p->RegisterVideoFrameCB(m_pVideoFrameCB, m_pVideoFrameUser);
  m_pProxy[index] = p;
  return p;
}

void CSplitter::ForgetPendingKey() {
  // Unlike a plain memset, explicit_bzero is not removed by the optimiser, so the key bytes really
  // leave memory.
  explicit_bzero(m_szKey, sizeof(m_szKey));
  m_bKeyPending = 0;
  m_nKeyType = 0;
  m_nKeyBits = 0;
}

int CSplitter::Close() {
  for (int i = 0; i < MP_STREAM_COUNT; ++i) {
    // The wrapper points back to this object and uses its pins, so it is deleted before them.
    delete m_pProxy[i];
    m_pProxy[i] = nullptr;
    m_nProxyFormat[i] = 0;
    delete m_pInput[i];
    m_pInput[i] = nullptr;
    delete m_pOutput[i];
    m_pOutput[i] = nullptr;
    m_pWatermarkCB[i] = nullptr;
    m_pWatermarkUser[i] = nullptr;
    m_pEncryptCB[i] = nullptr;
    m_pEncryptUser[i] = nullptr;
    m_nEncryptMode[i] = 0;
    m_pAdditionCB[i] = nullptr;
    m_pAdditionUser[i] = nullptr;
    m_nAdditionType[i] = 0;
    m_nAimFrameValue[i] = 0;
  }
  m_nSkipFlags = 0;
  m_nSkipKind5 = 0;
  ForgetPendingKey();
  // With -1 a file format is opened by its path; other values mean that its bytes are pushed in.
  m_nStreamMode = -1;
  m_pRunTimeCB = nullptr;
  m_pRunTimeUser = nullptr;
  m_bAbsTime = 0;
  m_stDemuxParam = {};
  m_nWriteData = 0;
  m_nWriteDataValue = 0;
  delete m_pSession;
  m_pSession = nullptr;
  m_nSessionWord = 0;
  memset(m_stMediaInfoEx, 0, sizeof(m_stMediaInfoEx));
  m_nTargetStreamId = 0;
  m_pVideoFrameCB = nullptr;
  m_pVideoFrameUser = nullptr;
  return MP_NOERROR;
}

int CSplitter::RegisterDecryptCallBack(MP_WATERMARK_CB callback, void* user, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  m_pWatermarkCB[index] = callback;
  m_pWatermarkUser[index] = user;
  return m_pProxy[index] ? m_pProxy[index]->RegisterDecryptCallBack(callback, user) : MP_NOERROR;
}

int CSplitter::RegisterEncryptTypeCB(int mode, MP_ENCRYPT_TYPE_CB callback, void* user, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  m_nEncryptMode[index] = mode;
  m_pEncryptCB[index] = callback;
  m_pEncryptUser[index] = user;
  return m_pProxy[index] ? m_pProxy[index]->RegisterEncryptTypeCallBack(mode, callback, user)
                         : MP_NOERROR;
}

int CSplitter::RegisterAdditionDataCB(uint32_t type, MP_ADDITION_DATA_CB callback, void* user,
                                      int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  m_nAdditionType[index] = type;
  m_pAdditionCB[index] = callback;
  m_pAdditionUser[index] = user;
  return m_pProxy[index] ? m_pProxy[index]->RegisterAdditionDataCallBack(type, callback, user)
                         : MP_NOERROR;
}

int CSplitter::SetAimFrameTime(uint32_t value, uint32_t b, uint32_t c, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  // Only the first value is remembered; a wrapper made later gets 0 for b and c.
  m_nAimFrameValue[index] = value;
  return m_pProxy[index] ? m_pProxy[index]->SetAimFrameTime(value, b, c) : MP_E_PARAMETER;
}

// Callback and user pointer are shared by all streams, unlike the watermark, encryption and
// addition callbacks above, which are kept per index.
int CSplitter::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  m_pRunTimeCB = callback;
  m_pRunTimeUser = user;
  return m_pProxy[index] ? m_pProxy[index]->RegisterRunTimeInfoCB(callback, user) : MP_NOERROR;
}

int CSplitter::RegisterVideoFrameCB(MP_VIDEO_FRAME_CB callback, void* user, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  m_pVideoFrameCB = callback;
  m_pVideoFrameUser = user;
  return m_pProxy[index] ? m_pProxy[index]->RegisterVideoFrameCB(callback, user) : MP_NOERROR;
}

int CSplitter::SetStreamMode(int mode) {
  // The value is kept here only while slot 0 is empty; afterwards it goes straight to the wrapper.
  // SetAbsTimeFlag works the same way.
  if (m_pProxy[0] != nullptr) return m_pProxy[0]->SetStreamMode(mode);
  m_nStreamMode = mode;
  return MP_NOERROR;
}

int CSplitter::SetAbsTimeFlag(int on) {
  if (m_pProxy[0] != nullptr) return m_pProxy[0]->SetAbsTimeFlag(on);
  m_bAbsTime = on;
  return MP_NOERROR;
}

int CSplitter::SetDemuxParam(DemuxParam* param) {
  if (param == nullptr) return MP_E_PARAMETER;
  m_stDemuxParam = *param;
  return m_pProxy[0] ? m_pProxy[0]->SetDemuxParam(param->nValue) : MP_NOERROR;
}

int CSplitter::SwitchToWriteData(int on, int value) {
  m_nWriteData = on;
  m_nWriteDataValue = value;
  return m_pProxy[0] ? m_pProxy[0]->SwitchToWriteData(on, value) : MP_NOERROR;
}

int CSplitter::SetTargetStreamPID(uint32_t id) {
  m_nTargetStreamId = id;
  return m_pProxy[0] ? m_pProxy[0]->SetTargetStreamPID(id) : MP_NOERROR;
}

int CSplitter::SetRTPSessionInfo(const _RTP_SESSION_IF_* session, int word,
                                 const uint8_t* media_info_ex) {
  if (session == nullptr || media_info_ex == nullptr) return MP_E_PARAMETER;
  // The copy lives in one allocation that later calls overwrite, so the caller may release its
  // session afterwards. media_info_ex must hold at least sizeof(m_stMediaInfoEx) bytes.
  if (m_pSession == nullptr) {
    m_pSession = new (std::nothrow) _RTP_SESSION_IF_;
    if (m_pSession == nullptr) return MP_E_ALLOC;
  }
  *m_pSession = *session;
  m_nSessionWord = word;
  memcpy(m_stMediaInfoEx, media_info_ex, sizeof(m_stMediaInfoEx));
  // An existing wrapper closes its demultiplexer on this call and opens a new one with the next
  // data.
  return m_pProxy[0] ? m_pProxy[0]->SetRTPSessionInfo(session, word, media_info_ex) : MP_NOERROR;
}

int CSplitter::InputDataToList() {
  return m_pProxy[0] ? m_pProxy[0]->InputDataToList() : MP_E_ORDER;
}

int CSplitter::SetPreRecordFlag(int on, _MP_MEDIA_INFO_* info) {
  return m_pProxy[0] ? m_pProxy[0]->SetPreRecordFlag(on, info) : MP_E_ORDER;
}

// The number is handed on unchanged, and the wrapper takes it as a time in milliseconds.
int CSplitter::GetMpOffset(uint32_t frame, uint64_t* offset) {
  return m_pProxy[0] ? m_pProxy[0]->GetMpOffset(frame, offset) : MP_E_ORDER;
}

int CSplitter::SetKeyFrameNum(uint32_t number) {
  return m_pProxy[0] ? m_pProxy[0]->SetKeyFrameNum(number) : MP_E_ORDER;
}

int CSplitter::ResetSPFirstIFrameNum() {
  return m_pProxy[0] ? m_pProxy[0]->ResetSPFirstIFrameNum() : MP_NOERROR;
}

int CSplitter::RegisterPreRecordCB(MP_PRERECORD_CB callback, void* user, int index, int type) {
  if (BadIndex(index) || m_pProxy[index] == nullptr) return MP_E_ORDER;
  return m_pProxy[index]->RegisterPreRecordCallBack(callback, user, type);
}

int CSplitter::SetPrRecordType(int type, int index) {
  if (type < 0 || type > 1 || BadIndex(index)) return MP_E_PARAMETER;
  return m_pProxy[index] ? m_pProxy[index]->SetPreRecordType(type) : MP_NOERROR;
}

int CSplitter::SetDecryptKey(_MP_DECRYPT_KEY_ key, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  // An existing wrapper judges the key itself. The length check below applies to a key that has to
  // wait for one.
  if (m_pProxy[index] != nullptr) return m_pProxy[index]->SetDcryptKey(key);
  if (key.nKeyBits < 8 || key.nKeyBits > 256 || key.pKey == nullptr) return MP_E_PARAMETER;
  // Kept by its declared length (at most 32 bytes), never past it: the key
  // is bytes, not a text that ends with a zero.
  ForgetPendingKey();
  // Bits are rounded up to whole bytes: 128 gives 16, 256 gives 32 and 9 gives 2. The caller's
  // pointer must cover that many.
  memcpy(m_szKey, key.pKey, (key.nKeyBits + 7) / 8);
  m_nKeyType = key.nKeyType;
  m_nKeyBits = key.nKeyBits;
  m_bKeyPending = 1;
  return MP_NOERROR;
}

// Kinds 1, 2 and 3 become bits 1, 2 and 4, so kind 3 is 1 << 2. Kind 5 takes bit 8 and its own
// field, which GetProxy replays. Kind 0 clears the bits when on and does nothing when off; other
// kinds are refused before a wrapper hears of them.
int CSplitter::SetSkipType(int kind, int on) {
  switch (kind) {
    case 0:
      if (on) m_nSkipFlags = 0;
      break;
    case 1:
    case 2:
    case 3: {
      const int bit = 1 << (kind - 1);
      m_nSkipFlags = on ? (m_nSkipFlags | bit) : (m_nSkipFlags & ~bit);
      break;
    }
    case 5:
      m_nSkipFlags = on ? (m_nSkipFlags | 8) : (m_nSkipFlags & ~8);
      m_nSkipKind5 = on ? 1 : 0;
      break;
    default:
      return MP_E_SUPPORT;
  }
  for (ISplitter* p : m_pProxy) {
    if (p != nullptr) p->SetSkipType(kind, on);
  }
  return MP_NOERROR;
}

int CSplitter::ResetSplit() {
  for (ISplitter* p : m_pProxy) {
    if (p != nullptr) p->ResetSplit();
  }
  return MP_NOERROR;
}

int CSplitter::SplitData(_MP_DATA_* in, _MP_DATA_* out, int index) {
  if (in == nullptr || BadIndex(index)) return MP_E_PARAMETER;
  return m_pProxy[index] ? m_pProxy[index]->SplitData(in, out) : MP_E_ORDER;
}

int CSplitter::ResetModule(int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  m_nSkipFlags = 0;
  return m_pProxy[index] ? m_pProxy[index]->ResetModual() : MP_E_ORDER;
}

// Acts on the first wrapper found and returns its result; wrappers at higher indexes are not
// reached. OutPutLastFrame below does the same.
int CSplitter::ResetBaseTimeNum() {
  for (ISplitter* p : m_pProxy) {
    if (p != nullptr) return p->ResetBaseTimeNum();
  }
  return MP_E_ORDER;
}

int CSplitter::OutPutLastFrame() {
  for (ISplitter* p : m_pProxy) {
    if (p != nullptr) return p->OutPutLastFrame();
  }
  return MP_E_ORDER;
}

int CSplitter::OutputFrameData() {
  int r = MP_E_ORDER;
  for (ISplitter* p : m_pProxy) {
    if (p == nullptr) continue;
    r = p->OutputFrameData();
    // The first wrapper that fails ends the round, so a full list is reported at once and the
    // later streams wait for the next call. Without a wrapper the answer is MP_E_ORDER.
    if (r != MP_NOERROR) return r;
  }
  return r;
}
