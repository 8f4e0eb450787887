// Type-length-value attributes of the signalling wire: a one-byte tag, a
// 16-bit big-endian length and that many value bytes, run one after another
// without padding. Integers are big-endian, 1, 2 or 4 bytes wide. The binary
// signalling messages, the UDP signalling messages and the relay messages all
// write and read their attributes here.
#ifndef LIBMOX_SRC_MOX_ATTRIBUTE_H_
#define LIBMOX_SRC_MOX_ATTRIBUTE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace mox {

inline constexpr size_t kAttributeHeadSize = 3;
inline constexpr size_t kMaxAttributeValue = 65535;

// Appends one attribute; nothing for a null or empty value. A value over
// 65535 bytes does not fit its length field: nothing is appended and the
// result is false.
bool WriteAttribute(std::string& out, uint8_t tag, const void* value, size_t length);
inline bool WriteAttribute(std::string& out, uint8_t tag, const std::string& value) {
  return WriteAttribute(out, tag, value.data(), value.size());
}
// An integer attribute, always written, `width` 1, 2 or 4 bytes.
void WriteIntAttribute(std::string& out, uint8_t tag, uint32_t value, int width);

// Width 1 gives the signed byte (0xFF reads as -1, all ones in a wider
// field), 2 the unsigned 16-bit value, 4 the 32-bit value; any other width
// is logged at error level and gives 0.
int32_t ParseInteger(const uint8_t* value, int size);

// Writes a 16-bit big-endian value at `offset` of `out` (a head's length
// field once the attributes behind it are written).
void PatchUint16(std::string& out, size_t offset, uint16_t value);

struct Attribute {
  uint8_t tag = 0;
  uint16_t length = 0;
  const uint8_t* value = nullptr;
};

// Walks a run of attributes; never reads past its end.
//
//   AttributeReader reader(body, length);
//   Attribute a;
//   while (reader.Next(&a)) Store(a);
//   if (!reader.complete()) LogFault();
class AttributeReader {
 public:
  AttributeReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

  // The next attribute; false at the end of the run, or at an attribute whose
  // value overruns the run, or before one or two stray bytes.
  bool Next(Attribute* attribute);
  // Once Next returned false: whether the run ended exactly at its end.
  bool complete() const { return offset_ == length_; }
  size_t count() const { return count_; }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t offset_ = 0;
  size_t count_ = 0;
};

}  // namespace mox

#endif  // LIBMOX_SRC_MOX_ATTRIBUTE_H_
