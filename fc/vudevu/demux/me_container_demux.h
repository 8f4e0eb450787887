// The demultiplexer front of the extractor and its two demux-library
// wrappers: the stream demultiplexer for every streaming container, and the
// MP4/AVI demultiplexer whose engines read the file themselves.
#ifndef QV_FC_VUDEVU_ME_CONTAINER_DEMUX_H_
#define QV_FC_VUDEVU_ME_CONTAINER_DEMUX_H_

#include <stdint.h>

#include <memory>

#include "me_demux.h"

struct _DIZA_FRMAE_INFO;
struct _DIZA_ANA_ERROR_INFO_;

namespace VudevU {

// The demux library's output-type flags for an output mode at creation
// (-1: refused).
int64_t ME_CreateOutputType(uint32_t mode);

// The library's frame record into the packet; `file` selects the MP4/AVI
// wrapper's time words. 0, or -10002 for a codec a packet cannot carry.
int ME_TranslateFrame(const _DIZA_FRMAE_INFO& frame, _PACKET_INFO_* packet, uint16_t stream_mark,
                      bool file);

// 2 when the H.264/H.265 frame opens with a non-reference slice kind, 3 with
// a reference kind, 0 when no start code decides.
uint32_t CheckLeanFrameType(const unsigned char* data, uint32_t length);

class CMEStreamDemux : public IMEDemux {
 public:
  ~CMEStreamDemux() override { Destroy(); }
  int Create(const _ME_DEMUXPARA_* parameters) override;
  int Destroy() override;
  int InputData(int control, const unsigned char* data, uint32_t length, uint32_t* used) override;
  int OutputData(_PACKET_INFO_* packet) override;
  int SetDecryptKey(const _SECRET_KEY_* key) override;
  int SetOutputMode(uint32_t mode) override;
  int GetRemainData(unsigned char* buffer, uint32_t* length) override;
  int ClearBuff() override;
  int SetErrorInfoCB(ME_ErrorCallback callback, void* user) override;

 private:
  static void OnLibraryError(_DIZA_ANA_ERROR_INFO_* info, void* user);

  void* handle_ = nullptr;
  uint16_t stream_mark_ = 0;
  ME_ErrorCallback callback_ = nullptr;
  void* user_ = nullptr;
};

class CCommonFileDemux : public IMEDemux {
 public:
  ~CCommonFileDemux() override { Destroy(); }
  int Create(const _ME_DEMUXPARA_* parameters) override;
  int Destroy() override;
  int InputData(int control, const unsigned char* data, uint32_t length, uint32_t* used) override;
  int OutputData(_PACKET_INFO_* packet) override;
  int SetDecryptKey(const _SECRET_KEY_*) override { return 0; }
  int SetOutputMode(uint32_t) override { return 0; }
  int GetRemainData(unsigned char*, uint32_t*) override;
  int ClearBuff() override;
  int SetErrorInfoCB(ME_ErrorCallback, void*) override { return 0; }

 private:
  void* handle_ = nullptr;
  uint32_t stream_source_ = 0;
  uint32_t control_word_ = 0;
};

class CMEDemux {
 public:
  ~CMEDemux() { Release(); }
  int CreateDemux(const _ME_DEMUXPARA_* parameters);
  int DestroyDemux();
  void Release();
  bool HasDemux() const { return demux_ != nullptr; }
  int InputData(int control, const unsigned char* data, uint32_t length, uint32_t* used);
  int OutputData(_PACKET_INFO_* packet);
  int SetDecryptKey(const _SECRET_KEY_* key);
  int SetOutputMode(uint32_t mode);
  int GetRemainData(unsigned char* buffer, uint32_t* length);
  int ClearBuff();
  int SetErrorInfoCB(ME_ErrorCallback callback, void* user);

 private:
  std::unique_ptr<IMEDemux> demux_;
};

}  // namespace VudevU

#endif  // QV_FC_VUDEVU_ME_CONTAINER_DEMUX_H_
