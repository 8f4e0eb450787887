// The intelligent-video bit reader and its traffic twin, exported.
#include "ivs_bitstream.h"

extern "C" {

// Fills the cache at once, so the reader is ready for GetBits. Width and height stay 0 until the
// divisors are read, and null data get a limit of 0 so that nothing is loaded.
void IVS_SYS_InitBitstream(ZQI_IVS_BITSTREAM* reader, const uint8_t* data, uint32_t length,
                           uint32_t buffer_size) {
  if (reader == nullptr) return;
  reader->width = 0;
  reader->height = 0;
  reader->bits_cached = 0;
  reader->cache = 0;
  reader->next = data;
  reader->first = data;
  reader->taken = 0;
  reader->error = 0;
  // Cameras pad their blocks: the 4 bytes after the data may be read when
  // the buffer really holds them.
  const uint64_t padded = static_cast<uint64_t>(length) + 4;
  if (data == nullptr) {
    reader->limit = 0;
  } else if (buffer_size >= padded) {
    // With 10 data bytes a buffer of 14 gives a limit of 14, and one of 13 gives 10.
    reader->limit = static_cast<uint32_t>(padded);
  } else {
    reader->limit = length;
  }
  qv::ivs::Refill(reader);
}

uint32_t IVS_SYS_GetVLCN(ZQI_IVS_BITSTREAM* reader, uint32_t n) {
  return qv::ivs::GetBits(reader, n);
}

// Returns the code's length in bits: 00101 has two zeros and info 01, so it gives 5 and *info is
// 1.
int32_t IVS_SYS_GetVLCSymbol(ZQI_IVS_BITSTREAM* reader, uint32_t* info) {
  return qv::ivs::Symbol(reader, info);
}

uint32_t IVS_SYS_read_linfo(ZQI_IVS_BITSTREAM* reader) { return qv::ivs::UnsignedGolomb(reader); }

int32_t IVS_SYS_read_linfo_signed(ZQI_IVS_BITSTREAM* reader) {
  return qv::ivs::SignedGolomb(reader);
}

void ITS_SYS_InitBitstream(ZQI_ITS_BITSTREAM* reader, const uint8_t* data, uint32_t length) {
  if (reader == nullptr) return;
  reader->bits_cached = 0;
  reader->cache = 0;
  reader->next = data;
  reader->first = data;
  // Unlike the video reader, this one loads no padding; null data make an empty range.
  reader->end = data == nullptr ? data : data + length;
  qv::ivs::Refill(reader);
}

uint32_t ITS_SYS_GetVLCN(ZQI_ITS_BITSTREAM* reader, uint32_t n) {
  return qv::ivs::GetBits(reader, n);
}

int32_t ITS_SYS_GetVLCSymbol(ZQI_ITS_BITSTREAM* reader, uint32_t* info) {
  return qv::ivs::Symbol(reader, info);
}

uint32_t ITS_SYS_read_linfo(ZQI_ITS_BITSTREAM* reader) { return qv::ivs::UnsignedGolomb(reader); }

int32_t ITS_SYS_read_linfo_signed(ZQI_ITS_BITSTREAM* reader) {
  return qv::ivs::SignedGolomb(reader);
}

}  // extern "C"
