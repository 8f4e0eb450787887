/*
 * Fronts the data sources of one port and forwards calls to an ISource proxy, after checking the
 * stream index where one is given. OpenStream and OpenFile create that proxy in slot 0, as a
 * CStreamSource or a CFileSource. Callbacks and write settings may be registered earlier: they are
 * remembered here and handed over when a proxy is made. Calls that need a proxy answer with an
 * error or a neutral value until there is one. Close deletes proxies, buffers and pins and returns
 * the settings to their defaults.
 */
#include "source.h"

#include <new>

#include "file_source.h"
#include "stream_source.h"

namespace {

bool BadIndex(int index) { return index < 0 || index >= MP_STREAM_COUNT; }

}  // namespace

CSource::CSource(CMPManager* manager, int port) : m_nPort(port), m_pManager(manager) {
  // Gives GetCycleBuf a usable size for streams on which SetBufferValue was not called.
  for (uint32_t& size : m_nBufferSize) size = kDefaultBufferSize;
}

CSource::~CSource() { Close(); }

CBaseOutput* CSource::GetOutput(int index) {
  if (BadIndex(index)) return nullptr;
  // The pin is made on the first request and belongs to this object. Later calls get the same
  // pointer until Close deletes it, so it must not be kept beyond that.
  if (m_pOutput[index] == nullptr) {
    m_pOutput[index] = new (std::nothrow) CSourceOutput(this);
    if (m_pOutput[index] != nullptr) m_pOutput[index]->SetPinIndex(index);
  }
  return m_pOutput[index];
}

int CSource::OpenStream(_MP_STREAM_DATA_* data, int* opened) {
  if (data == nullptr) return MP_E_PARAMETER;
  // A registered file index callback marks this module as meant for files, and a stream is refused
  // until Close or a null registration clears it.
  if (m_pFileIndexCB != nullptr) return MP_E_INDEX_CB;
  if (m_pProxy[0] == nullptr) {
    ISource* proxy = new (std::nothrow) CStreamSource(this, 0, m_nPort);
    if (proxy == nullptr) return MP_E_ALLOC;
    // Settings registered before the proxy existed are replayed on it. Registrations made from now
    // on reach it directly through the Register functions.
    if (m_pSourceBufCB != nullptr) {
      proxy->RegisterSourceBufCB(m_nSourceBufThreshold, m_pSourceBufCB, m_pSourceBufUser);
    }
    if (m_pRunTimeCB != nullptr) proxy->RegisterRunTimeInfoCB(m_pRunTimeCB, m_pRunTimeUser);
    proxy->SwitchToWriteData(m_nWriteData, m_nWriteDataValue);
    proxy->ConfigureLogStatus(m_bLogStatus);
    m_pProxy[0] = proxy;
  }
  // The proxy stays in slot 0 even when this open fails, so a second attempt reuses it; OpenFile
  // deletes its proxy on failure instead.
  return m_pProxy[0]->OpenStream(data, opened);
}

int CSource::OpenFile(const char* path, int* opened) {
  if (path == nullptr) return MP_E_PARAMETER;
  // A stream proxy cannot be turned into a file proxy, so it is closed and replaced. A file proxy
  // already in the slot is used again for the new path.
  if (m_pProxy[0] != nullptr && !m_pProxy[0]->IsFileSource()) {
    m_pProxy[0]->Close();
    delete m_pProxy[0];
    m_pProxy[0] = nullptr;
  }
  if (m_pProxy[0] == nullptr) {
    ISource* proxy = new (std::nothrow) CFileSource(this, 0, m_nPort);
    if (proxy == nullptr) return MP_E_ALLOC;
    if (m_pFileIndexCB != nullptr) proxy->RegisterFileIndexCB(m_pFileIndexCB, m_pFileIndexUser);
    m_pProxy[0] = proxy;
  }
  const int r = m_pProxy[0]->OpenFile(path, opened);
  if (r != MP_NOERROR) {
    // A refused file leaves the module as it was before.
    delete m_pProxy[0];
    m_pProxy[0] = nullptr;
  }
  return r;
}

int CSource::Close() {
  for (int i = 0; i < MP_STREAM_COUNT; ++i) {
    // The proxy goes first: it was built with a pointer to this object, whose buffer and pins
    // should still exist while it shuts down. Deleting a null pointer does nothing, so Close may
    // run twice, as it does when the destructor follows an explicit call.
    if (m_pProxy[i] != nullptr) m_pProxy[i]->Close();
    delete m_pProxy[i];
    m_pProxy[i] = nullptr;
    delete m_pCycleBuf[i];
    m_pCycleBuf[i] = nullptr;
    delete m_pOutput[i];
    m_pOutput[i] = nullptr;
    m_nBufferSize[i] = kDefaultBufferSize;
  }
  // Without this the next source would inherit the old callbacks, and a leftover index callback
  // would make OpenStream answer MP_E_INDEX_CB.
  m_pFileIndexCB = nullptr;
  m_pFileIndexUser = nullptr;
  m_pSourceBufCB = nullptr;
  m_nSourceBufThreshold = 0;
  m_pSourceBufUser = nullptr;
  m_pRunTimeCB = nullptr;
  m_pRunTimeUser = nullptr;
  m_nWriteData = 0;
  m_nWriteDataValue = 0;
  m_bLogStatus = 0;
  return MP_NOERROR;
}

int CSource::OutputData(int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->OutputData(index) : MP_E_ORDER;
}

int CSource::InputData(_MP_STREAM_DATA_* data, int index) {
  if (BadIndex(index) || data == nullptr) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->InputData(data, index) : MP_E_ORDER;
}

int CSource::GetVideoResolution(uint32_t* width, uint32_t* height, int index) {
  if (BadIndex(index) || width == nullptr || height == nullptr) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->GetVideoResolution(width, height) : MP_E_ORDER;
}

int CSource::GetBufferValue(_MP_BUFFER_ kind, uint32_t* value, int index) {
  if (BadIndex(index) || value == nullptr) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->GetBufferValue(kind, value) : MP_E_ORDER;
}

// With a proxy, the proxy changes the buffer and the remembered size is then read back from
// capacity(), so it matches what the buffer really has. Without one, only the source size can be
// set, within kMinBufferSize to kMaxBufferSize with both ends allowed, and GetCycleBuf uses it
// later.
int CSource::SetBufferValue(_MP_BUFFER_ kind, uint32_t value, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  if (Proxy(index) != nullptr) {
    const int r = Proxy(index)->SetBufferValue(kind, value);
    if (r != MP_NOERROR) return r;
    if (m_pCycleBuf[index] == nullptr) return MP_E_PARAMETER;
    m_nBufferSize[index] = m_pCycleBuf[index]->capacity();
    return MP_NOERROR;
  }
  if (kind != MP_BUFFER_SOURCE_SIZE) return MP_E_ORDER;
  if (value < kMinBufferSize || value > kMaxBufferSize) return MP_E_PARAMETER;
  m_nBufferSize[index] = value;
  return MP_NOERROR;
}

int CSource::ClearBuffer(int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->ClearBuffer(0) : MP_E_ORDER;
}

int CSource::ResetSourceBufFlag(int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->ResetSourceBufFlag() : MP_E_ORDER;
}

int CSource::ReadData(_MP_DATA_* data, int index) {
  if (BadIndex(index) || data == nullptr) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->ReadData(data, index) : MP_E_ORDER;
}

int CSource::SetFirstReadDataFlag(int flag, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->SetFirstReadDataFlag(flag) : MP_E_ORDER;
}

int CSource::ResetModule(int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->ResetModual() : MP_E_ORDER;
}

// From here to GetPreviousKeyFrameNum a missing proxy is reported as MP_E_NO_PROXY, while the
// calls above use MP_E_ORDER. Callers that compare codes depend on the difference.
int CSource::GetFileIndexInfo(uint32_t kind, uint32_t value, FILEINDEX_INFO* info, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->GetFileIndexInfo(kind, value, info) : MP_E_NO_PROXY;
}

int CSource::SetBackPlayStartFrame(uint32_t kind, uint32_t value, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->SetBackPlayStartFrame(kind, value) : MP_E_NO_PROXY;
}

int CSource::BackPlayReadData(int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->BackPlayReadData(index) : MP_E_NO_PROXY;
}

int CSource::GetRefValue(uint8_t* buffer, uint32_t* size, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->GetRefValue(buffer, size) : MP_E_NO_PROXY;
}

int CSource::GetRefValueEx(uint8_t* buffer, uint32_t* size, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->GetRefValueEx(buffer, size) : MP_E_NO_PROXY;
}

// A null buffer is turned away here; the two getters above leave buffer and size to the proxy, so
// a caller's null reaches it.
int CSource::SetRefValue(uint8_t* buffer, uint32_t size, int index) {
  if (BadIndex(index) || buffer == nullptr) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->SetRefValue(buffer, size) : MP_E_NO_PROXY;
}

int CSource::GetKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->GetKeyFramePos(kind, value, pos) : MP_E_NO_PROXY;
}

int CSource::GetNextKeyFramePos(uint32_t kind, uint32_t value, MP_FRAME_POS* pos, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->GetNextKeyFramePos(kind, value, pos) : MP_E_NO_PROXY;
}

int CSource::GetPreviousKeyFrameNum(uint32_t frame, uint32_t* out, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  return Proxy(index) ? Proxy(index)->GetPreviousKeyFrameNum(frame, out) : MP_E_NO_PROXY;
}

// The answer is a flag and not an error code: 0 also stands for a bad index or a missing proxy.
int CSource::GetLeanH264orH265Flag(int index) {
  if (BadIndex(index) || Proxy(index) == nullptr) return 0;
  return Proxy(index)->GetLeanH264orH265Flag();
}

// The calls below that take no index work on stream 0, the slot that OpenStream and OpenFile fill.
int CSource::GetMediaInfo(_MP_MEDIA_INFO_* info) {
  if (info == nullptr) return MP_E_PARAMETER;
  return Proxy(0) ? Proxy(0)->GetMediaInfo(info) : MP_E_ORDER;
}

int CSource::SetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_ value) {
  return Proxy(0) ? Proxy(0)->SetPosition(kind, value) : MP_E_ORDER;
}

int CSource::GetPosition(_MP_POS_TYPE_ kind, _MP_POS_INFO_* value) {
  return Proxy(0) ? Proxy(0)->GetPosition(kind, value) : MP_E_ORDER;
}

int CSource::SetBigIPosition(uint32_t kind, uint32_t value) {
  return Proxy(0) ? Proxy(0)->SetBigIPosition(kind, value) : MP_E_ORDER;
}

int CSource::SendBigIFrame() { return Proxy(0) ? Proxy(0)->SendBigIFrame() : MP_E_ORDER; }

int CSource::RealeaseBigIBufLen() { return Proxy(0) ? Proxy(0)->RealeaseBigIBufLen() : MP_E_ORDER; }

int CSource::SetVEKHeadChanged(int changed, int reconnect, int system_format) {
  return Proxy(0) ? Proxy(0)->SetVEKHeadChanged(changed, reconnect, system_format) : MP_E_ORDER;
}

int CSource::HasFileIndex() { return Proxy(0) ? Proxy(0)->HasFileIndex() : 0; }

uint32_t CSource::IndexFrameBase() { return Proxy(0) ? Proxy(0)->IndexFrameBase() : 0; }

// Without a proxy the answer is false and *frame keeps its old value.
bool CSource::NextBackSegmentKeyFrame(uint32_t* frame) {
  return Proxy(0) != nullptr && Proxy(0)->NextBackSegmentKeyFrame(frame);
}

int CSource::GetFrameRange(int64_t* first, int64_t* last) {
  return Proxy(0) ? Proxy(0)->GetFrameRange(first, last) : MP_E_ORDER;
}

// Kept even when a proxy takes it at once, because OpenStream tests the stored pointer and
// OpenFile replays it on a new file proxy.
int CSource::RegisterFileIndexCB(MP_FILEINDEX_CB callback, void* user) {
  m_pFileIndexCB = callback;
  m_pFileIndexUser = user;
  return Proxy(0) ? Proxy(0)->RegisterFileIndexCB(callback, user) : MP_NOERROR;
}

int CSource::RegisterSourceBufCB(uint32_t threshold, MP_SOURCEBUF_CB callback, void* user) {
  m_nSourceBufThreshold = threshold;
  m_pSourceBufCB = callback;
  m_pSourceBufUser = user;
  if (threshold > kMaxBufferSize) return MP_E_PARAMETER;
  return Proxy(0) ? Proxy(0)->RegisterSourceBufCB(threshold, callback, user) : MP_NOERROR;
}

// One callback serves the whole module; the index only chooses which existing proxy hears of it
// now.
int CSource::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int index) {
  if (BadIndex(index)) return MP_E_PARAMETER;
  m_pRunTimeCB = callback;
  m_pRunTimeUser = user;
  return Proxy(index) ? Proxy(index)->RegisterRunTimeInfoCB(callback, user) : MP_NOERROR;
}

int CSource::SwitchToWriteData(int on, int value) {
  m_nWriteData = on;
  m_nWriteDataValue = value;
  return Proxy(0) ? Proxy(0)->SwitchToWriteData(on, value) : MP_NOERROR;
}

int CSource::ConfigureLogStatus(int on) {
  m_bLogStatus = on;
  return Proxy(0) ? Proxy(0)->ConfigureLogStatus(on) : MP_NOERROR;
}

// Creates the ring buffer of a stream on first use, so the size has to be settled before that:
// later calls return the existing buffer whatever m_nBufferSize says.
CCycleBuf* CSource::GetCycleBuf(int index) {
  if (BadIndex(index)) return nullptr;
  if (m_pCycleBuf[index] != nullptr) return m_pCycleBuf[index];
  uint32_t size = m_nBufferSize[index];
  ISource* proxy = Proxy(index);
  if (proxy != nullptr && proxy->IsFileSource()) {
    _MP_MEDIA_INFO_ info = {};
    // For a file the container decides: 144384 bytes (141 * 1024) for PS and TS, 1048576 (1024 *
    // 1024) for VEK and DHAV, in place of a size set earlier. Other formats, or a failed
    // GetMediaInfo, keep the configured size.
    if (proxy->GetMediaInfo(&info) == MP_NOERROR) {
      if (info.nSystemFormat == DIZA_SYSTEM_PS || info.nSystemFormat == DIZA_SYSTEM_TS) {
        size = 144384;
      } else if (info.nSystemFormat == DIZA_SYSTEM_VEK || info.nSystemFormat == DIZA_SYSTEM_DHAV) {
        size = 1048576;
      }
    }
  }
  try {
    m_pCycleBuf[index] = new CCycleBuf(size, static_cast<uint32_t>(m_nPort));
  } catch (const std::bad_alloc&) {
    // The slot stays null after a failed allocation, so the caller gets null and a later call can
    // try again.
    m_pCycleBuf[index] = nullptr;
  }
  return m_pCycleBuf[index];
}
