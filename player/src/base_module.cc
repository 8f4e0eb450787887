/*
 * Links the pins of neighbouring modules and passes data along those links. ConnectPin stores a
 * property on an output, then RenderOutput binds that output to an input of the next module and
 * copies the property across. This must happen before PassOn, which returns MP_E_ORDER while no
 * input is connected.
 */
#include "base_module.h"

int CBasePin::SetPinProp(const _PIN_PROP_* prop) {
  if (prop == nullptr) return MP_E_PARAMETER;
  m_stPinProp = *prop;
  return MP_NOERROR;
}

int CBasePin::GetPinProp(_PIN_PROP_* prop) {
  if (prop == nullptr) return MP_E_PARAMETER;
  *prop = m_stPinProp;
  return MP_NOERROR;
}

int CBaseOutput::PassOn(uint8_t* data, uint32_t length, void* extra) {
  if (data == nullptr) return MP_E_PARAMETER;
  if (m_pConnectedInput == nullptr) return MP_E_ORDER;
  return m_pConnectedInput->InputData(data, length, extra);
}

int CBaseModule::RenderOutput(CBaseOutput* output) {
  // The cast yields null both when no next module is set and when it is not a CBaseModule.
  CBaseModule* next = dynamic_cast<CBaseModule*>(m_pNextModule);
  if (next == nullptr || output == nullptr) return MP_E_ORDER;
  CBaseInput* input = next->GetInput(output->GetOutputIndex());
  if (input == nullptr) return MP_E_ALLOC;
  output->SetConnectedInput(input);
  _PIN_PROP_ prop = 0;
  output->GetPinProp(&prop);
  input->SetPinProp(&prop);
  return MP_NOERROR;
}

int CBaseModule::ConnectPin(int index, _PIN_PROP_* prop) {
  CBaseOutput* output = GetOutput(index);
  if (output == nullptr) return MP_E_ORDER;
  output->SetPinProp(prop);
  return RenderOutput(output);
}

int CBaseModule::DoOutput(int index, uint8_t* data, uint32_t length, void* extra) {
  CBaseOutput* output = GetOutput(index);
  if (output == nullptr) return MP_E_ORDER;
  return output->OutputData(data, length, extra);
}
