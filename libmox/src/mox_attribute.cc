/*
 * Appends tag, length and value triples to a string and walks such bytes back in place.
 * WriteIntAttribute encodes an integer and passes the bytes to WriteAttribute; on the reading
 * side, AttributeReader::Next yields raw values, which ParseInteger can decode by their length.
 * PatchUint16 overwrites a length already reserved in the string.
 */
#include "libmox/src/mox_attribute.h"

#include "libmox/src/mox_log.h"
#include "libqvrtc/src/common/byte_io.h"

namespace mox {

using qvrtc::ByteReader;
using qvrtc::ByteWriter;

bool WriteAttribute(std::string& out, uint8_t tag, const void* value, size_t length) {
  if (value == nullptr || length == 0) return true;
  if (length > kMaxAttributeValue) {
    MOX_LOGE("attribute %u of %zu bytes does not fit its length field", tag, length);
    return false;
  }
  uint8_t head[kAttributeHeadSize] = {tag};
  ByteWriter<uint16_t>::WriteBigEndian(head + 1, static_cast<uint16_t>(length));
  out.append(reinterpret_cast<const char*>(head), sizeof(head));
  out.append(static_cast<const char*>(value), length);
  return true;
}

// A width other than 1 or 2 becomes 4. High bits that do not fit are cut off: 0x01020304 at width
// 2 goes out as 03 04.
void WriteIntAttribute(std::string& out, uint8_t tag, uint32_t value, int width) {
  uint8_t bytes[4];
  switch (width) {
    case 1:
      bytes[0] = static_cast<uint8_t>(value);
      break;
    case 2:
      ByteWriter<uint16_t>::WriteBigEndian(bytes, static_cast<uint16_t>(value));
      break;
    default:
      width = 4;
      ByteWriter<uint32_t>::WriteBigEndian(bytes, value);
      break;
  }
  WriteAttribute(out, tag, bytes, static_cast<size_t>(width));
}

int32_t ParseInteger(const uint8_t* value, int size) {
  switch (size) {
    case 1:
      return static_cast<int8_t>(value[0]);
    case 2:
      return ByteReader<uint16_t>::ReadBigEndian(value);
    case 4:
      return static_cast<int32_t>(ByteReader<uint32_t>::ReadBigEndian(value));
    default:
      MOX_LOGE("Not Support KX_INT32eger value. value: %.*s, size=%d", size > 0 ? size : 0,
               reinterpret_cast<const char*>(value), size);
      return 0;
  }
}

void PatchUint16(std::string& out, size_t offset, uint16_t value) {
  if (offset + 2 > out.size()) return;
  ByteWriter<uint16_t>::WriteBigEndian(reinterpret_cast<uint8_t*>(&out[offset]), value);
}

// offset_ stays at or below length_, so the subtractions cannot wrap. For 07 00 02 AA BB the first
// call moves offset_ to 5 and the second returns false. A failed call leaves offset_ alone, which
// complete() relies on. The value points into the caller's buffer.
bool AttributeReader::Next(Attribute* attribute) {
  if (length_ - offset_ < kAttributeHeadSize) return false;
  const uint8_t* p = data_ + offset_;
  const uint16_t length = ByteReader<uint16_t>::ReadBigEndian(p + 1);
  if (length_ - offset_ - kAttributeHeadSize < length) return false;
  attribute->tag = p[0];
  attribute->length = length;
  attribute->value = p + kAttributeHeadSize;
  offset_ += kAttributeHeadSize + length;
  ++count_;
  return true;
}

}  // namespace mox
