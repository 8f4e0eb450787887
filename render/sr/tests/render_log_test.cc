/*
 * Drives the render log through its switch-on calls and the LogWrapper singleton, then checks what
 * came out. Each test opens a callback or a file, sends lines with NotifyLog and reads them back
 * from g_seen or from disk. A log file has its full size from the moment it is opened, so the
 * tests look at content and write position to see what was logged. The fixture gives every test
 * its own directory, and afterwards switches both outputs off and destroys the singleton so that
 * no state carries over.
 */
#include "render_log.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sr_api.h"

namespace {

using VIRAV_LOG::LogWrapper;

// True when `path` is prefix + middle + twelve digits + ".txt".
bool NamedAs(const std::string& path, const std::string& start) {
  // The 16 is twelve digits plus the four characters of ".txt". Checking the length first keeps
  // the loop below inside the string.
  if (path.size() != start.size() + 16 || path.compare(0, start.size(), start) != 0) return false;
  for (size_t i = start.size(); i < start.size() + 12; ++i) {
    if (!isdigit(static_cast<unsigned char>(path[i]))) return false;
  }
  return path.substr(start.size() + 12) == ".txt";
}

// Splits "[Y-M-D h:m:s.ms][Port:p][Level:l][Error:e],text" into p, l, e and text; false when
// the line has another shape.
bool ParseLine(const std::string& line, int* port, int* level, int* error, std::string* text) {
  int y, mo, d, h, mi, s, ms, consumed = 0;
  // %n is not counted among the ten conversions and is only stored once the closing "]," has
  // matched. A line broken off after the error number still returns 10 but leaves consumed at 0,
  // hence both checks.
  if (sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d][Port:%d][Level:%d][Error:%d],%n", &y, &mo, &d,
             &h, &mi, &s, &ms, port, level, error, &consumed) != 10 ||
      consumed == 0) {
    return false;
  }
  *text = line.substr(static_cast<size_t>(consumed));
  return y > 2000 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && ms >= 0 && ms < 1000;
}

// Binary mode keeps the padding and any NUL bytes, so the string's size equals the file's size.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RenderLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/render77_logXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    prefix_ = dir_ + "/srlog";
  }
  // Order matters: both outputs are closed before the singleton goes, and the directory is removed
  // last, when no log is writing into it.
  void TearDown() override {
    SR_OpenDebugLogByFile(0, false, 0, prefix_.c_str(), 512000);
    SR_OpenDebugLogByCB(0, nullptr, nullptr);
    LogWrapper::DestroyInstance();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir_, prefix_;
};

struct Seen {
  int port, level, module, error;
  std::string text;
};
// The callback has no parameter for user data, so what it receives goes into a global that a test
// must clear first. Its text is copied into a string and so outlives the call.
std::vector<Seen> g_seen;
void Collect(int port, int level, int module, const char* text, int error) {
  g_seen.push_back({port, level, module, error, text});
}

TEST_F(RenderLog, LevelsCallbackAndCodes) {
  g_seen.clear();
  LogWrapper* log = LogWrapper::GetInstance();
  log->NotifyLog(0, 4, 1, 1, "before switching on");
  EXPECT_TRUE(g_seen.empty());
  ASSERT_EQ(SR_OpenDebugLogByCB(3, Collect, nullptr), 1);
  // Switched on with 3, level 2 is filtered out and level 4 passes, so only the second of the two
  // lines below arrives.
  EXPECT_FALSE(log->GetLogFlag(2));
  EXPECT_TRUE(log->GetLogFlag(4));
  log->NotifyLog(3, 2, 1, 1, "level two");
  log->NotifyLog(3, 4, 1, 1, "Display Failed. Render Error nRtn = %0x.", SR_ERR_ORDER);
  ASSERT_EQ(g_seen.size(), 1u);
  // The text is not used as a format: "%0x" stays as written and the code is appended in signed
  // decimal. -2147483643 is 0x80000005 read as a 32-bit integer.
  EXPECT_EQ(g_seen[0].text, "Display Failed. Render Error nRtn = %0x.-2147483643");
  EXPECT_EQ(g_seen[0].port, 3);
  EXPECT_EQ(g_seen[0].level, 4);
  EXPECT_EQ(g_seen[0].module, 1);
  EXPECT_EQ(g_seen[0].error, 1);
}

TEST_F(RenderLog, FileSizeLimitsAndLineFormat) {
  // One byte below the smallest size and one above the largest, 52428800 or 50 * 1024 * 1024, are
  // refused with 0, as is a 241-character prefix. Success is 1.
  EXPECT_EQ(SR_OpenDebugLogByFile(0, true, 0, prefix_.c_str(), 511999), 0);
  EXPECT_EQ(SR_OpenDebugLogByFile(0, true, 0, prefix_.c_str(), 52428801), 0);
  EXPECT_EQ(SR_OpenDebugLogByFile(0, true, 0, std::string(241, 'a').c_str(), 512000), 0);
  ASSERT_EQ(SR_OpenDebugLogByFile(0, true, 0, prefix_.c_str(), 512000), 1);
  const std::string path = LogWrapper::GetInstance()->CurrentFilePath();
  EXPECT_TRUE(NamedAs(path, prefix_ + "_")) << path;
  std::string content = Slurp(path);
  ASSERT_EQ(content.size(), 512000u);
  // A fresh file is filled with spaces to its full size, and lines later overwrite them in place.
  EXPECT_EQ(content.find_first_not_of(' '), std::string::npos);
  LogWrapper::GetInstance()->NotifyLog(7, 4, 1, 6, "OpenGL Display Failed. m_pRTTex is NULL.");
  LogWrapper::GetInstance()->NotifyLog(-1, 4, 1, 1, "second");
  content = Slurp(path);
  ASSERT_EQ(content.size(), 512000u);
  std::istringstream lines(content);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  int port = 0, level = 0, error = 0;
  std::string text;
  ASSERT_TRUE(ParseLine(first, &port, &level, &error, &text)) << first;
  EXPECT_EQ(port, 7);
  EXPECT_EQ(level, 4);
  EXPECT_EQ(error, 6);
  EXPECT_EQ(text, "OpenGL Display Failed. m_pRTTex is NULL.");
  // Cuts at the first NUL if there is one; otherwise find gives npos and substr keeps the whole
  // line.
  ASSERT_TRUE(ParseLine(second.substr(0, second.find('\0')), &port, &level, &error, &text))
      << second;
  EXPECT_EQ(port, -1);
  EXPECT_EQ(text, "second");
}

TEST_F(RenderLog, ModeZeroWrapsInPlaceAndALongLineNeverRunsPastTheEnd) {
  ASSERT_EQ(SR_OpenDebugLogByFile(0, true, 4, prefix_.c_str(), 512000), 1);
  LogWrapper* log = LogWrapper::GetInstance();
  const std::string path = log->CurrentFilePath();
  const std::string filler(80, 'f');
  size_t before = 0, after = 0;
  // Fills the file until at most 600 bytes are left. The two positions around the last write give
  // the length of one complete line.
  while (512000 - log->WritePosition() > 600) {
    before = log->WritePosition();
    log->NotifyLog(0, 4, 1, 1, filler.c_str());
    after = log->WritePosition();
  }
  // Leave about 300 bytes: room by the old 256-byte rule, not for the 300-character line.
  const size_t head = after - before - filler.size() - 1;
  const size_t left = 512000 - after;
  // Sized so that header, text and newline together use left - 300 bytes. With left 580 and a
  // header of 60, 219 characters make a line of 280 and leave 300.
  log->NotifyLog(0, 4, 1, 1, std::string(left - 300 - head - 1, 'g').c_str());
  const size_t position = log->WritePosition();
  ASSERT_GT(512000 - position, 256u);
  ASSERT_LT(512000 - position, 300u + head + 2);
  const std::string long_line(300, 'L');
  log->NotifyLog(0, 4, 1, 1, long_line.c_str());
  const std::string content = Slurp(path);
  ASSERT_EQ(content.size(), 512000u);
  // Wrapped: the file was blanked and the long line is the first one.
  const size_t newline = content.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The text sits directly before the newline, so stepping back 300 from it skips the header,
  // whatever its length.
  EXPECT_EQ(content.substr(newline - 300, 300), long_line);
  EXPECT_EQ(content.find(filler), std::string::npos);
  // A line longer than the whole file is cut to fit.
  log->NotifyLog(0, 4, 1, 1, std::string(600000, 'x').c_str());
  EXPECT_EQ(Slurp(path).size(), 512000u);
}

TEST_F(RenderLog, ModeOneStartsNumberedFiles) {
  ASSERT_EQ(SR_OpenDebugLogByFile(1, true, 0, prefix_.c_str(), 512000), 1);
  LogWrapper* log = LogWrapper::GetInstance();
  const std::string first = log->CurrentFilePath();
  // Mode 1 puts a running number between the prefix and the digits, starting at 0.
  EXPECT_TRUE(NamedAs(first, prefix_ + "_0_")) << first;
  const std::string text(200, 't');
  // At 200 characters or more per line, 512000 bytes hold fewer than 2560 lines, so 3000 is enough
  // to force a new file and still ends the loop if none is started.
  for (int i = 0; i < 3000 && log->CurrentFilePath() == first; ++i) {
    log->NotifyLog(0, 4, 1, 1, text.c_str());
  }
  const std::string second = log->CurrentFilePath();
  EXPECT_TRUE(NamedAs(second, prefix_ + "_1_")) << second;
  struct stat st;
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  // The finished file keeps its full size after the switch, and the new one has a line's opening
  // bracket at its very first byte.
  EXPECT_EQ(st.st_size, 512000);
  EXPECT_EQ(Slurp(second).substr(0, 1), "[");
}

}  // namespace
