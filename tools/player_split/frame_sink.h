// The last module of a pipeline built by a tool or a test: whatever reaches
// its three input pins (0 video, 1 audio, 2 private data) is handed to a
// function with the pin's codec, and that function's status goes back up
// the chain as a decoder's would.
#ifndef QV_TOOLS_PLAYER_SPLIT_FRAME_SINK_H_
#define QV_TOOLS_PLAYER_SPLIT_FRAME_SINK_H_

#include <stdint.h>

#include <functional>
#include <memory>

#include "base_module.h"

class CFrameSink : public CBaseModule {
 public:
  using Handler =
      std::function<int(int pin, uint32_t codec, uint8_t* data, uint32_t length, void* extra)>;

  // `pins`: how many input pins the sink offers (a request beyond them is
  // refused as a decoder refuses an unknown stream).
  explicit CFrameSink(Handler handler, int pins = MP_STREAM_COUNT)
      : handler_(std::move(handler)), pins_(pins) {}

  CBaseInput* GetInput(int index) override {
    if (index < 0 || index >= pins_ || index >= MP_STREAM_COUNT) return nullptr;
    if (!inputs_[index]) {
      inputs_[index] = std::make_unique<Input>(this);
      inputs_[index]->SetPinIndex(index);
    }
    return inputs_[index].get();
  }
  CBaseOutput* GetOutput(int index) override { return nullptr; }

 private:
  class Input : public CBaseInput {
   public:
    explicit Input(CFrameSink* owner) : owner_(owner) {}
    int InputData(uint8_t* data, uint32_t length, void* extra) override {
      _PIN_PROP_ codec = 0;
      GetPinProp(&codec);
      return owner_->handler_ ? owner_->handler_(m_nPinIndex, codec, data, length, extra)
                              : MP_NOERROR;
    }

   private:
    CFrameSink* owner_;
  };

  Handler handler_;
  int pins_;
  std::unique_ptr<Input> inputs_[MP_STREAM_COUNT];
};

#endif  // QV_TOOLS_PLAYER_SPLIT_FRAME_SINK_H_
