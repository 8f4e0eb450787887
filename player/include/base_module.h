// The player's module framework: a module (source, splitter, decoder,
// renderer) owns output pins; a module about to send a new kind of data
// connects its output pin to the next module's input pin of the same index
// (ConnectPin), and frames then travel pin to pin as a data pointer, a
// length and a pointer to the frame's parameter record. The status of the
// last module in the chain comes back unchanged to the caller.
#ifndef QV_PLAYER_BASE_MODULE_H_
#define QV_PLAYER_BASE_MODULE_H_

#include <stdint.h>

#include "mp_types.h"

class IModule {
 public:
  virtual ~IModule() = default;
};

class CBasePin {
 public:
  CBasePin() = default;
  virtual ~CBasePin() { m_stPinProp = 0; }
  CBasePin(const CBasePin&) = delete;
  CBasePin& operator=(const CBasePin&) = delete;

  virtual int SetPinProp(const _PIN_PROP_* prop);
  virtual int GetPinProp(_PIN_PROP_* prop);
  virtual int GetOutputIndex() { return m_nPinIndex; }
  void SetPinIndex(int index) { m_nPinIndex = index; }

 protected:
  int m_nPinIndex = -1;
  _PIN_PROP_ m_stPinProp = 0;
};

class CBaseInput : public CBasePin {
 public:
  // A frame (or a block) with its parameter record.
  virtual int InputData(uint8_t* data, uint32_t length, void* extra) = 0;
};

class CBaseOutput : public CBasePin {
 public:
  ~CBaseOutput() override { m_pConnectedInput = nullptr; }
  virtual int SetConnectedInput(CBaseInput* input) {
    m_pConnectedInput = input;
    return MP_NOERROR;
  }
  virtual int OutputData(uint8_t* data, uint32_t length, void* extra) = 0;
  CBaseInput* GetConnectedInput() const { return m_pConnectedInput; }

 protected:
  // Null data 0x80000008 first; then the connected input's status, or
  // 0x80000005 when none is connected.
  int PassOn(uint8_t* data, uint32_t length, void* extra);

  CBaseInput* m_pConnectedInput = nullptr;
};

class CBaseModule : public IModule {
 public:
  ~CBaseModule() override = default;

  // The pins, made on first request; null for an index above 2 or when one
  // cannot be made.
  virtual CBaseInput* GetInput(int index) = 0;
  virtual CBaseOutput* GetOutput(int index) = 0;
  // Connects the output to the next module's input of the same index and
  // copies the pin property to it: 0, 0x80000005 without a next module or
  // pin, 0x80000003 when the next module has no such input.
  virtual int RenderOutput(CBaseOutput* output);
  // The output pin `index` takes the property, then RenderOutput; 0x80000005
  // without that pin.
  virtual int ConnectPin(int index, _PIN_PROP_* prop);
  // 0x80000005 without the output pin.
  virtual int DoOutput(int index, uint8_t* data, uint32_t length, void* extra);
  virtual int SetNextModule(IModule* module) {
    m_pNextModule = module;
    return MP_NOERROR;
  }
  IModule* GetNextModule() const { return m_pNextModule; }

 protected:
  IModule* m_pNextModule = nullptr;
};

#endif  // QV_PLAYER_BASE_MODULE_H_
