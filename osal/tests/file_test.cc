/*
 * Exercises the ZQ_ file functions on real files: open modes, seeking, size, refusal of bad
 * arguments, offsets past 4 GiB and the second attempt that reads a path as GB2312. The fixture
 * gives each test a fresh folder under /tmp and deletes it with its contents afterwards, so tests
 * share no files. Files are prepared through the API itself or with a plain stream, and Convert
 * supplies the GB2312 names.
 */
#include <iconv.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "zq_osal.h"

namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/osal_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void WriteFile(const std::string& path, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before a test opens the file.
    std::ofstream(path, std::ios::binary) << content;
  }

  std::string dir_;
};

std::string Convert(const std::string& text, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(text.size() * 4 + 4, '\0');
  char* in_p = const_cast<char*>(text.data());
  char* out_p = out.data();
  size_t in_left = text.size(), out_left = out.size();
  EXPECT_NE(iconv(cd, &in_p, &in_left, &out_p, &out_left), static_cast<size_t>(-1));
  iconv_close(cd);
  // iconv lowers out_left as it writes, so the difference is the output length: 12 bytes of UTF-8
  // get a 52-byte buffer, 8 bytes of GB2312 leave 44, and the string shrinks to 8.
  out.resize(out.size() - out_left);
  return out;
}

TEST_F(FileTest, ModesMapToStreamModes) {
  const std::string path = Path("modes.bin");
  EXPECT_EQ(ZQ_OpenFile(path.c_str(), ZQ_IO_READ), nullptr) << "rb needs an existing file";

  void* f = ZQ_OpenFile(path.c_str(), ZQ_IO_WRITE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ZQ_WriteFile(f, 5, "hello"), 5u);
  EXPECT_EQ(ZQ_CloseFile(f), 0);

  f = ZQ_OpenFile(path.c_str(), ZQ_IO_APPEND);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ZQ_WriteFile(f, 6, " world"), 6u);
  EXPECT_EQ(ZQ_CloseFile(f), 0);

  f = ZQ_OpenFile(path.c_str(), ZQ_IO_READ_WRITE);
  ASSERT_NE(f, nullptr);
  char buf[32] = {};
  // Asks for 32 bytes and gets the 5 + 6 the file holds; the zeroed buffer supplies the terminator
  // EXPECT_STREQ needs.
  EXPECT_EQ(ZQ_ReadFile(f, sizeof(buf), buf), 11u);
  EXPECT_STREQ(buf, "hello world");
  EXPECT_EQ(ZQ_CloseFile(f), 0);

  f = ZQ_OpenFile(path.c_str(), ZQ_IO_CREATE_READ_WRITE);  // truncates
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ZQ_GetFileSize(f), 0);
  ZQ_CloseFile(f);

  for (int mode : {0, 7, -1}) {
    EXPECT_EQ(ZQ_OpenFile(path.c_str(), static_cast<ZQ_IO_OPEN_MODE>(mode)), nullptr) << mode;
  }
  EXPECT_EQ(ZQ_OpenFile(nullptr, ZQ_IO_READ), nullptr);
}

TEST_F(FileTest, SeekSizeAndReadGuards) {
  const std::string path = Path("seek.bin");
  WriteFile(path, std::string(1000, 'x'));
  void* f = ZQ_OpenFile(path.c_str(), ZQ_IO_READ);
  ASSERT_NE(f, nullptr);

  EXPECT_EQ(ZQ_Seek(f, 0, ZQ_SEEK_END), 1000);
  EXPECT_EQ(ZQ_Seek(f, 100, ZQ_SEEK_BEGIN), 100);
  EXPECT_EQ(ZQ_Seek(f, 50, ZQ_SEEK_CURRENT), 150);
  EXPECT_EQ(ZQ_Seek(f, 0, static_cast<ZQ_IO_SEEK_MODE>(3)), -1);
  EXPECT_EQ(ZQ_Seek(f, -5, ZQ_SEEK_BEGIN), -1);
  EXPECT_EQ(ZQ_Seek(nullptr, 0, ZQ_SEEK_BEGIN), -1);

  // The size query leaves the read position where it was.
  char buf[10];
  ASSERT_EQ(ZQ_Seek(f, 300, ZQ_SEEK_BEGIN), 300);
  EXPECT_EQ(ZQ_GetFileSize(f), 1000);
  EXPECT_EQ(ZQ_Seek(f, 0, ZQ_SEEK_CURRENT), 300);

  EXPECT_EQ(ZQ_ReadFile(f, 0, buf), 0u);
  EXPECT_EQ(ZQ_ReadFile(f, sizeof(buf), nullptr), 0u);
  EXPECT_EQ(ZQ_ReadFile(nullptr, sizeof(buf), buf), 0u);
  EXPECT_EQ(ZQ_Seek(f, 0, ZQ_SEEK_CURRENT), 300) << "guards must not touch the stream";
  EXPECT_EQ(ZQ_WriteFile(nullptr, 1, "x"), 0u);
  EXPECT_EQ(ZQ_CloseFile(f), 0);
}

TEST_F(FileTest, LargeOffsetsAre64Bit) {
  const std::string path = Path("sparse.bin");
  void* f = ZQ_OpenFile(path.c_str(), ZQ_IO_CREATE_READ_WRITE);
  ASSERT_NE(f, nullptr);
  // 5 GiB is above 2^32, so an offset cut to 32 bits would land at 1 GiB and fail the checks.
  const int64_t five_gib = int64_t{5} << 30;
  ASSERT_EQ(ZQ_Seek(f, five_gib, ZQ_SEEK_BEGIN), five_gib);
  EXPECT_EQ(ZQ_WriteFile(f, 1, "z"), 1u);
  EXPECT_EQ(ZQ_GetFileSize(f), five_gib + 1);
  ZQ_CloseFile(f);
}

TEST_F(FileTest, Gb2312PathOpensItsUtf8Name) {
  const std::string utf8_name = "\xe4\xb8\xad\xe6\x96\x87\xe6\xb5\x8b\xe8\xaf\x95.txt";  // 中文测试
  WriteFile(Path(utf8_name), "payload");
  const std::string gb_name = Convert(utf8_name, "gb2312", "utf-8");
  ASSERT_NE(gb_name, utf8_name);
  // With no file under the raw GB2312 bytes, a successful open below can only come from the
  // converted name.
  ASSERT_FALSE(fs::exists(Path(gb_name)));

  void* f = ZQ_OpenFile(Path(gb_name).c_str(), ZQ_IO_READ);
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  EXPECT_EQ(ZQ_ReadFile(f, sizeof(buf), buf), 7u);
  EXPECT_STREQ(buf, "payload");
  ZQ_CloseFile(f);
}

TEST_F(FileTest, Gb2312RetryRefusals) {
  // Not valid GB2312: the retry fails.
  EXPECT_EQ(ZQ_OpenFile(Path("\xff\xfe\xff.txt").c_str(), ZQ_IO_READ), nullptr);

  // A path longer than the retry's 255 bytes is refused, not overflowed or cut.
  const std::string long_path = Path(std::string(300, 'a'));
  EXPECT_EQ(ZQ_OpenFile(long_path.c_str(), ZQ_IO_READ), nullptr);

  // GB2312 that fits but whose UTF-8 form doesn't fit the 256-byte buffer.
  std::string utf8_name;
  for (int i = 0; i < 80; ++i) utf8_name += "\xe4\xb8\xad";  // 240 bytes as UTF-8
  const std::string gb_path = Path(Convert(utf8_name, "gb2312", "utf-8"));
  // The folder and slash take 22 bytes, so the 80 characters make 22 + 160 = 182 bytes in GB2312,
  // within the input limit, but 22 + 240 = 262 in UTF-8, over the buffer.
  ASSERT_LT(gb_path.size(), 255u);
  EXPECT_EQ(ZQ_OpenFile(gb_path.c_str(), ZQ_IO_READ), nullptr);
}

}  // namespace
