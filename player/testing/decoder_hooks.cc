// Test hooks over the real decoder module: the stored settings the player's
// tests read back by operation name.
#include <atomic>

#include "decoder_module_impl.h"
#include "module_doubles.h"

namespace {
std::atomic<bool> g_pass_through{false};
}  // namespace

// Pictures are always decoded now; the switch is kept for the benchmarks
// that set it and is read by nothing.
void MPDoubleSetPassThrough(bool on) { g_pass_through.store(on); }

std::vector<double> MPDoubleSetting(CDecoder* decoder, const std::string& name) {
  if (decoder == nullptr) return {};
  const CDecoder::Impl* d = decoder->impl();
  if (name == "SetDecodeERC") return {double(d->erc)};
  if (name == "SetDecodeThreadNumber") return {double(d->thread_count)};
  if (name == "SwitchToWriteData") return {double(d->dump_flag), double(d->dump_kind)};
  if (name == "SetAVCExtendSPSFlag") return {double(d->ext_sps)};
  if (name == "SetResetHardDecodeFlag") return {double(d->reset_hard)};
  if (name == "SetCheckMultiSliceFlag") return {double(d->multi_slice)};
  if (name == "SetMaxHDSize") return {double(d->max_hd_width), double(d->max_hd_height)};
  return {};
}
