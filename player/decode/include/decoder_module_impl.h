// The decoder module's state: three stream slots (0 video, 1 audio, 2
// private data), each with an input pin, an output pin and a decoder proxy
// chosen by the stream's codec code, plus the settings every proxy made
// later receives.
#ifndef QV_PLAYER_DECODE_DECODER_MODULE_IMPL_H_
#define QV_PLAYER_DECODE_DECODER_MODULE_IMPL_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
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
  // The frames of the current group whose bytes are kept.
  size_t kept_frames() const;

  // The hardware proxy's word on a frame it was given (any thread).
  void NoteHardwareFrame(uint32_t group, uint32_t index, bool decoded);
  // Whether the software proxy leaves out its next picture of a re-fed run (any thread).
  bool SkipRefedPicture();
  // At the end of the stream (read thread): the software proxy that took over from the hardware
  // one and was given what it had not shown, or null when the hardware path is through.
  IDecoder* TakeOverAtEnd();

 private:
  // A frame the hardware proxy was given: its bytes lie in its group's buffer from `offset` on.
  struct Kept {
    size_t offset;
    uint32_t length;
    VIDEO_DEC_PARA para;
    uint8_t state;  // waiting, decoded or passed over
  };
  // The frames given to the hardware proxy from one key frame on. `number` counts the key frames
  // that proxy was given, as the proxy counts them. Past the bounds a group's bytes go and only
  // what became of its frames is known (`has_bytes` false).
  struct Group {
    uint32_t number = 0;
    std::vector<Kept> frames;
    std::vector<uint8_t> bytes;
    bool has_bytes = true;
    size_t waiting = 0;  // frames the hardware has neither decoded nor passed over yet
  };
  void Keep(const uint8_t* data, uint32_t length, const void* para);
  // True when every frame from the oldest key frame the hardware had not decoded through went in
  // again (none was let go, and there was one).
  bool Refeed(IDecoder* proxy);
  void DropKept(bool release);
  // Whether a frame the hardware proxy was given has no word yet.
  bool Unsettled() const;
  // Under kept_mu_.
  void ReleaseSettled();
  void StripBytes(Group* g);
  void Forget();
  Group* FindGroup(uint32_t number);

  CDecoder* owner_;
  int frame_counter_ = 0;
  int last_type_ = 0;
  uint32_t last_serial_ = 0;
  // While the video proxy decodes in hardware: every group it has not yet fully decoded (oldest
  // first, the current one last), so that a software proxy that takes over is given again every
  // frame from the oldest key frame whose group is not through, even when the hardware reports a
  // lost frame only after the next key frame went in.
  mutable std::mutex kept_mu_;
  std::deque<Group> groups_;
  Group spare_;              // a released group's room, used again by the next one
  uint32_t key_frames_ = 0;  // key frames given to the current hardware proxy
  size_t kept_frame_count_ = 0, kept_byte_count_ = 0, tracked_frames_ = 0;
  // Frames of groups forgotten past the bounds that the hardware had not decoded then: the
  // first of them and how many.
  size_t forgotten_ = 0;
  VIDEO_DEC_PARA forgotten_first_ = {};
  // For the pictures of a re-fed run in order: whether the hardware path gave it already.
  std::vector<uint8_t> refed_skip_;
  size_t refed_at_ = 0;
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
// Whether the port's display holds its pictures (paused, stopped or stepping): it hands none back
// and takes none at the frame rate.
bool DecoderDisplayHolds(CDecoder* module);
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

// Called on a hardware proxy that software replaces, before it goes: the display is to give
// back the pictures it queued but has not shown, as their memory goes with the proxy.
typedef void (*HardwareHandBack)(IDecoder* proxy);
void SetHardwareHandBack(HardwareHandBack wait);
// Takes a slot's proxy out and deletes it once no forwarded call is inside it. Never called
// on a thread that holds a ProxyUse of that slot.
void DecoderRetireProxy(CDecoder::Impl* d, int stream);
// The hardware proxy's word on the frame `index` (from 0) of its group `group` (the key frames
// it was given, that frame's own included): decoded (its picture shown or left out on purpose),
// or passed over without decoding. A frame with no word yet is given to a software proxy that
// takes over.
void DecoderNoteHardwareFrame(CDecoder* module, uint32_t group, uint32_t index, bool decoded);
// True for a picture of a run given again that the hardware path gave already: the software
// proxy gives it back instead of handing it on.
bool DecoderSkipRefedPicture(CDecoder* module, int stream);

#endif  // QV_PLAYER_DECODE_DECODER_MODULE_IMPL_H_

// Module operations the manager's interface does not carry.
int DecoderDoBackPlay(CDecoder* module, int stream, int value);
int DecoderSetAimFrameTime(CDecoder* module, int kind, uint32_t time, int offset, int stream);
int DecoderReturnSurface(CDecoder* module, void* buffer, int flag);
int DecoderGetDecoderType(CDecoder* module, int stream);
