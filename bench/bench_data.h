// Where benchmarks keep the inputs they make once (streams, captures): a
// data/ folder next to the program, or the temporary folder.
#ifndef BENCH_BENCH_DATA_H_
#define BENCH_BENCH_DATA_H_

#include <filesystem>
#include <string>

namespace bench {

inline std::string DataDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path dir =
      ec ? std::filesystem::temp_directory_path() : exe.parent_path() / "data";
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

}  // namespace bench

#endif  // BENCH_BENCH_DATA_H_
