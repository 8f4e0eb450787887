// The camera stand-in's y4m reader: header, then frames until the end or the damage, the
// stream rewound once as the sensor loops it. A frame is never read past what it holds.
#include <stddef.h>
#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/y4m_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in =
      std::make_unique<std::istringstream>(std::string(reinterpret_cast<const char*>(data), size));
  std::string error;
  auto reader = platform::Y4mReader::FromStream(std::move(in), &error);
  if (!reader) return 0;
  std::vector<uint8_t> frame;
  for (int pass = 0; pass < 2; ++pass) {
    for (int n = 0; n < 16; ++n) {
      const auto r = reader->ReadFrame(&frame);
      if (r != platform::Y4mReader::Result::kFrame) break;
      if (frame.size() != reader->frame_bytes()) abort();
    }
    if (!reader->Rewind()) break;
  }
  return 0;
}
