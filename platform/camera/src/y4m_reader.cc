/*
 * Reads a YUV4MPEG2 stream frame by frame and rearranges its planar pictures into NV12. Open and
 * FromStream return a reader only once ParseHeader has accepted the size and colour space.
 * ReadFrame then takes a FRAME line and its picture bytes from the current stream position, so
 * calls walk the stream in order until Rewind goes back to the first frame. A clean end of stream
 * is reported apart from damage.
 */
#include "platform/y4m_reader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

// A header line: at most this many bytes before its newline.
constexpr size_t kMaxLine = 1024;

// Returns true only when a newline was found; it is consumed but not stored. On failure the line
// keeps what was read, so an empty line with eof set tells ReadFrame that the stream ended exactly
// between frames.
bool ReadLine(std::istream& in, std::string* line) {
  line->clear();
  char c;
  while (in.get(c)) {
    if (c == '\n') return true;
    if (line->size() >= kMaxLine) return false;
    line->push_back(c);
  }
  return false;
}

bool ParseInt(const std::string& text, int* out) {
  // Nine digits at most, so the largest value, 999999999, fits an int without overflow. Signs are
  // refused, since only digits pass.
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::unique_ptr<Y4mReader> Y4mReader::Open(const std::string& path, std::string* error) {
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) {
    if (error != nullptr) *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return FromStream(std::move(in), error);
}

std::unique_ptr<Y4mReader> Y4mReader::FromStream(std::unique_ptr<std::istream> in,
                                                 std::string* error) {
  std::unique_ptr<Y4mReader> r(new Y4mReader());
  r->in_ = std::move(in);
  std::string why;
  if (!r->ParseHeader(&why)) {
    if (error != nullptr) *error = why;
    return nullptr;
  }
  return r;
}

bool Y4mReader::ParseHeader(std::string* error) {
  std::string line;
  if (!ReadLine(*in_, &line) || line.rfind("YUV4MPEG2", 0) != 0) {
    *error = "not a YUV4MPEG2 stream";
    return false;
  }
  std::istringstream fields(line.substr(9));
  std::string f;
  std::string colour = "420jpeg";
  while (fields >> f) {
    const std::string value = f.substr(1);
    switch (f[0]) {
      case 'W':
        // A malformed number becomes -1, which the range check after the loop rejects. A bad frame
        // rate, by contrast, leaves rate_ as it was and the header is still accepted.
        if (!ParseInt(value, &width_)) width_ = -1;
        break;
      case 'H':
        if (!ParseInt(value, &height_)) height_ = -1;
        break;
      case 'C':
        colour = value;
        break;
      case 'F': {
        const size_t colon = value.find(':');
        int num = 0, den = 0;
        if (colon != std::string::npos && ParseInt(value.substr(0, colon), &num) &&
            ParseInt(value.substr(colon + 1), &den) && den > 0) {
          rate_ = static_cast<double>(num) / den;
        }
        break;
      }
      default:
        break;
    }
  }
  if (colour.rfind("420", 0) != 0) {
    *error = "colour space C" + colour + " is not 4:2:0";
    return false;
  }
  if (width_ <= 0 || height_ <= 0 || width_ > kY4mMaxSide || height_ > kY4mMaxSide) {
    *error = "frame size " + std::to_string(width_) + "x" + std::to_string(height_) +
             " outside 2 to 8192";
    return false;
  }
  if (width_ % 2 != 0 || height_ % 2 != 0) {
    *error = "odd frame size " + std::to_string(width_) + "x" + std::to_string(height_);
    return false;
  }
  // ReadLine has just consumed the header's newline, so this is the offset of the first FRAME
  // line, where Rewind returns.
  first_frame_ = in_->tellg();
  return true;
}

Y4mReader::Result Y4mReader::ReadFrame(std::vector<uint8_t>* i420) {
  std::string line;
  if (!ReadLine(*in_, &line)) {
    if (line.empty() && in_->eof()) return Result::kEnd;
    error_ = "frame header cut short";
    return Result::kDamaged;
  }
  // Only the prefix is compared, so parameters after FRAME are accepted and ignored.
  if (line.rfind("FRAME", 0) != 0) {
    error_ = "not a frame header";
    return Result::kDamaged;
  }
  // Grown as the bytes arrive, so a header promising a huge frame over a short stream
  // allocates no more than the stream holds.
  const size_t need = frame_bytes();
  constexpr size_t kChunk = size_t{1} << 20;
  i420->clear();
  while (i420->size() < need) {
    const size_t at = i420->size();
    const size_t chunk = std::min(kChunk, need - at);
    i420->resize(at + chunk);
    in_->read(reinterpret_cast<char*>(i420->data() + at), static_cast<std::streamsize>(chunk));
    if (static_cast<size_t>(in_->gcount()) != chunk) {
      error_ = "frame cut short after " + std::to_string(at + in_->gcount()) + " of " +
               std::to_string(need) + " bytes";
      // Drops the unfilled tail of the chunk, leaving just the bytes that arrived.
      i420->resize(at + in_->gcount());
      return Result::kDamaged;
    }
  }
  return Result::kFrame;
}

bool Y4mReader::Rewind() {
  // Reading to the end leaves fail bits set, and seekg does nothing while they are, so they are
  // cleared first.
  in_->clear();
  in_->seekg(first_frame_);
  return static_cast<bool>(*in_);
}

void I420ToNv12(const uint8_t* i420, int width, int height, uint8_t* y, size_t y_stride,
                uint8_t* uv, size_t uv_stride) {
  for (int j = 0; j < height; ++j) {
    std::memcpy(y + j * y_stride, i420 + static_cast<size_t>(j) * width, width);
  }
  const int cw = width / 2, ch = height / 2;
  // The U plane follows the luma and the V plane follows U, both without padding. For a 4x2
  // picture luma takes bytes 0 to 7, U 8 and 9, V 10 and 11, and the output row is bytes 8, 10, 9,
  // 11.
  const uint8_t* u = i420 + static_cast<size_t>(width) * height;
  const uint8_t* v = u + static_cast<size_t>(cw) * ch;
  for (int j = 0; j < ch; ++j) {
    uint8_t* d = uv + j * uv_stride;
    for (int i = 0; i < cw; ++i) {
      d[2 * i] = u[j * cw + i];
      d[2 * i + 1] = v[j * cw + i];
    }
  }
}

}  // namespace platform
