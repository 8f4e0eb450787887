// Pictures that tests compare with an outside program's: PSNR of two byte
// images, the PNG files a tool wrote into a folder, and a PNG read by ffmpeg
// as RGB24.
#ifndef QV_TESTING_PICTURES_H_
#define QV_TESTING_PICTURES_H_

#include <dirent.h>
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "qv_testing/shell.h"

namespace qv_testing {

// PSNR in dB of two images of the same bytes (8 bits a sample); 99 when
// equal, 0 when the sizes differ or they are empty.
inline double Psnr(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i]);
    se += d * d;
  }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

// The names of the .png files in `dir`, sorted; none when it is missing.
inline std::vector<std::string> PngFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A PNG as ffmpeg reads it, RGB24 rows; empty when ffmpeg cannot read it.
inline std::string PngRgb(const std::string& png) {
  const CommandResult r =
      RunShell("ffmpeg -nostdin -v error -i '" + png + "' -pix_fmt rgb24 -f rawvideo -");
  return r.status == 0 ? r.out : std::string();
}

}  // namespace qv_testing

#endif  // QV_TESTING_PICTURES_H_
