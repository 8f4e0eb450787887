// The decoder module's state: three stream slots (0 video, 1 audio, 2
// private data), each with an input pin, an output pin and a decoder proxy
// chosen by the stream's codec code, plus the settings every proxy made
// later receives.
#ifndef QV_PLAYER_DECODE_DECODER_MODULE_IMPL_H_
#define QV_PLAYER_DECODE_DECODER_MODULE_IMPL_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "idecoder.h"
#include "mp_modules.h"

class CDecoderInput : public CBaseInput {
 public:
  CDecoderInput(CDecoder* owner, int stream);
  ~CDecoderInput() override;
  int InputData(uint8_t* data, uint32_t length, void* para) override;

  int frame_counter() const { return frame_counter_; }
  size_t kept_frames() const { return kept_.size(); }

 private:
  // A frame the hardware proxy was given, kept until its group ends: its bytes lie in
  // `kept_bytes_` from `offset` on.
  struct Kept {
    size_t offset;
    uint32_t length;
    VIDEO_DEC_PARA para;
  };
  void Keep(const uint8_t* data, uint32_t length, const void* para);
  void Refeed(IDecoder* proxy);
  void DropKept(bool release);

  CDecoder* owner_;
  int frame_counter_ = 0;
  int last_type_ = 0;
  uint32_t last_serial_ = 0;
  // The frames of the current group (from its key frame on) while the video proxy decodes in
  // hardware: a software proxy that takes over is given them all again. `kept_whole_` is false
  // when the group's start is not among them. The bytes of the whole group lie back to back in
  // one buffer that keeps its room from group to group, so that keeping a frame is one copy
  // and no allocation.
  std::vector<Kept> kept_;
  std::vector<uint8_t> kept_bytes_;
  bool kept_whole_ = false;
};

class CDecoderOutput : public CBaseOutput {
 public:
  CDecoderOutput(CDecoder* owner, int stream) : owner_(owner) { SetPinIndex(stream); }
  int OutputData(uint8_t* data, uint32_t length, void* para) override;

 private:
  CDecoder* owner_;
};

struct CDecoder::Impl {
  Impl(CMPManager* m, int p) : manager(m), port(p) { Reset(); }
  // The member initialisation (every setting back to its first value).
  void Reset();

  CMPManager* manager;
  int port;
  uint32_t codec[3];
  uint32_t flags[3];
  CDecoderInput* input[3];
  CDecoderOutput* output[3];
  // Made and set up on the read thread, then published: the port's threads forward to it.
  std::atomic<IDecoder*> proxy[3];
  // Calls forwarded into each slot's proxy now (under proxy_mu): a proxy taken out of its
  // slot is deleted only once none is left inside it.
  std::mutex proxy_mu;
  std::condition_variable proxy_idle;
  int proxy_users[3] = {};
  // Moves (under proxy_mu) with every callback stored: a proxy being made publishes itself only
  // when no callback was stored since it was given them.
  uint32_t callbacks_version = 0;
  MP_DECODE_CB decode_cb[3];
  void* decode_user[3];
  MP_RUNTIME_INFO_CB runtime_cb;
  void* runtime_user;
  uint32_t engine;
  void* window;
  uint32_t key_interval[3];
  int stream_mode;
  uint32_t buffer_value;
  int reverse_pending;
  int erc;
  MP_VIDEO_DIMENSION_CB dimension_cb[3];
  void* dimension_user[3];
  int thread_count;
  int dump_flag, dump_kind;
  bool reset_hard;
  bool multi_slice;
  int max_hd_width, max_hd_height;
  int engine_switch_pending;
  int ext_sps;
  int reverse_requested;
  // Counts the video proxies made, so that the input pin tells a new proxy from the old one.
  uint32_t video_serial;
  // Pictures of the current group that the hardware proxy handed on, and how many pictures a
  // software proxy given that group again still leaves out (those were shown already).
  uint32_t hw_delivered;
  uint32_t skip_pictures;
};

// The proxy of a slot for a frame: made or replaced as the codec and the
// engine ask (null: no proxy for that code).
IDecoder* DecoderGetProxy(CDecoder* module, uint32_t codec, int stream, void* para);
// Whether the platform may decode this codec in hardware for this frame.
bool DecoderCanHardDec(uint32_t codec, const void* para);
// Stores the engine and marks the video proxy for replacement.
int DecoderSwitchEngine(CDecoder* module, uint32_t engine);
// The play handle (the manager), null without one.
void* DecoderPlayHandle(CDecoder* module);
// A run-time report to the module's callback (under the port's mutex).
void DecoderReport(CDecoder* module, int stream, uint32_t code, uint32_t stamp, uint32_t frame_num,
                   uint32_t byte);
// The proxy now in a slot (null when none).
IDecoder* DecoderProxy(CDecoder* module, int stream);

// A forwarded call's hold on a slot's proxy for its lifetime: the proxy is not deleted
// meanwhile (the read thread replaces proxies while the port's threads forward to them).
class ProxyUse {
 public:
  ProxyUse(CDecoder::Impl* d, int stream);
  ~ProxyUse();
  ProxyUse(const ProxyUse&) = delete;
  ProxyUse& operator=(const ProxyUse&) = delete;
  IDecoder* get() const { return proxy_; }

 private:
  CDecoder::Impl* d_;
  int stream_;
  IDecoder* proxy_ = nullptr;
};

// Takes a slot's proxy out and deletes it once no forwarded call is inside it. Never called
// on a thread that holds a ProxyUse of that slot.
void DecoderRetireProxy(CDecoder::Impl* d, int stream);
// The hardware proxy's count of the current group's pictures it handed on.
void DecoderNoteHardwareDelivered(CDecoder* module, uint32_t count);
// True (and counted) for a picture of a group given again that was shown already: the software
// proxy gives it back instead of handing it on.
bool DecoderSkipRefedPicture(CDecoder* module, int stream);

#endif  // QV_PLAYER_DECODE_DECODER_MODULE_IMPL_H_

// Module operations the manager's interface does not carry.
int DecoderDoBackPlay(CDecoder* module, int stream, int value);
int DecoderSetAimFrameTime(CDecoder* module, int kind, uint32_t time, int offset, int stream);
int DecoderReturnSurface(CDecoder* module, void* buffer, int flag);
int DecoderGetDecoderType(CDecoder* module, int stream);
