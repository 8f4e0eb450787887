// The player log: the level mask, the callback, the mapped file in both save
// modes, the line prefix, message composition, and lines that do not fit.
#include "playq7_log.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <qv_testing/pattern.h>
#include <qv_testing/shell.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using PLAYQ7_LOG::LogWrapper;

struct Line {
  int port, level, module, error;
  std::string text;
};
std::vector<Line>* g_lines = nullptr;

void Collect(int port, int level, int module, const char* text, int error) {
  if (g_lines != nullptr) g_lines->push_back({port, level, module, error, text});
}

class PlayerLog : public ::testing::Test {
 protected:
  void SetUp() override {
    LogWrapper::DestroyInstance();
    log_ = LogWrapper::GetInstance();
    g_lines = &lines_;
  }
  void TearDown() override {
    g_lines = nullptr;
    LogWrapper::DestroyInstance();
  }
  // The log files written so far, oldest name first.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.path().c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& name) const { return qv_testing::ReadFile(dir_.File(name)); }
  std::string Prefix() const { return dir_.File("plog"); }

  LogWrapper* log_ = nullptr;
  std::vector<Line> lines_;
  qv_testing::ScratchDir dir_;
};

const char* const kLine =
    R"(\[[0-9]{4}-([1-9]|1[0-2])-([1-9]|[12][0-9]|3[01]) ([0-9]|1[0-9]|2[0-3]):([0-9]|[1-5][0-9]):([0-9]|[1-5][0-9])\.([0-9]|[1-9][0-9]{1,2})\]\[Port:(0|[1-9][0-9]*)\]\[Level:[0-9]\]\[Error:[0-9]\],.*)";

TEST_F(PlayerLog, SilentUntilAMaskIsSet) {
  log_->SetCallback(Collect, nullptr);
  ASSERT_EQ(log_->SetFileOutParam(0, true, Prefix().c_str(), 512000), 0);
  for (int level = 0; level < 5; ++level) {
    EXPECT_FALSE(log_->GetLogFlag(level));
    log_->NotifyLog(0, level, 1, 0, "nothing");
  }
  EXPECT_TRUE(lines_.empty());
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Read(files[0]), std::string(512000, ' '));
}

TEST_F(PlayerLog, LevelSwitchTable) {
  struct Case {
    int level;
    uint32_t mask;
  } cases[] = {{4, 0x10}, {3, 0x18}, {2, 0x1C}, {1, 0x1E}, {0, 0x1F}, {7, 0x1F}, {-1, 0x1F}};
  log_->SetCallback(Collect, nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(log_->SetLevelSwitch(c.level), 0);
    EXPECT_EQ(log_->GetLevelMask(), c.mask) << c.level;
    lines_.clear();
    for (int level = 0; level < 5; ++level) log_->NotifyLog(0, level, 0, 0, "x");
    EXPECT_EQ(lines_.size(), static_cast<size_t>(__builtin_popcount(c.mask))) << c.level;
  }
}

TEST_F(PlayerLog, CallbackGetsTheComposedMessage) {
  log_->SetLevelSwitch(0);
  log_->SetCallback(Collect, nullptr);
  const int* pointer = reinterpret_cast<const int*>(0x1234);
  log_->NotifyLog(7, 2, 5, 3, "Zozorudiv PlayQ7_Stop ret = ", 0, ",u:", 42u, ",f:", 2.5f,
                  ",b:", true, ",n:", -17L, ",p:", pointer, ",s:", std::string("text"));
  ASSERT_EQ(lines_.size(), 1u);
  const Line& l = lines_[0];
  EXPECT_EQ(l.port, 7);
  EXPECT_EQ(l.level, 2);
  EXPECT_EQ(l.module, 5);
  EXPECT_EQ(l.error, 3);
  EXPECT_EQ(l.text, "Zozorudiv PlayQ7_Stop ret = 0,u:42,f:2.500000,b:1,n:-17,p:0x1234,s:text");
  // A null callback switches the output off; the file output is off too.
  log_->SetCallback(nullptr, this);
  EXPECT_FALSE(log_->GetLogFlag(2));
  log_->NotifyLog(7, 2, 5, 3, "gone");
  EXPECT_EQ(lines_.size(), 1u);
}

void Nested(int port, int level, int module, const char* text, int error) {
  Collect(port, level, module, text, error);
  if (port == 1) LogWrapper::GetInstance()->NotifyLog(2, level, module, error, "inner");
}

TEST_F(PlayerLog, ACallbackMayWriteALineItself) {
  log_->SetLevelSwitch(1);
  log_->SetCallback(Nested, nullptr);
  ASSERT_EQ(log_->SetFileOutParam(0, true, Prefix().c_str(), 512000), 0);
  log_->NotifyLog(1, 2, 0, 0, "outer");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].text, "outer");
  EXPECT_EQ(lines_[1].text, "inner");
  const std::string file = Read(Files()[0]);
  const size_t inner = file.find(",inner\n");
  const size_t outer = file.find(",outer\n");
  ASSERT_NE(inner, std::string::npos);
  ASSERT_NE(outer, std::string::npos);
  EXPECT_LT(inner, outer);  // the inner line was written while the outer one waited
}

TEST_F(PlayerLog, FileLineIsPrefixMessageAndLineFeed) {
  log_->SetLevelSwitch(2);
  ASSERT_EQ(log_->SetFileOutParam(0, true, Prefix().c_str(), 512000), 0);
  log_->NotifyLog(3, 2, 1, 4, "Zozorudiv hello ", 12);
  log_->NotifyLog(3, 1, 1, 4, "filtered");
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(qv_testing::FullMatch(files[0], R"(plog_[0-9]{12}\.txt)")) << files[0];
  const std::string file = Read(files[0]);
  ASSERT_EQ(file.size(), 512000u);
  const size_t end = file.find('\n');
  ASSERT_NE(end, std::string::npos);
  const std::string line = file.substr(0, end);
  EXPECT_TRUE(qv_testing::FullMatch(line, kLine)) << line;
  EXPECT_NE(line.find("][Port:3][Level:2][Error:4],Zozorudiv hello 12"), std::string::npos);
  EXPECT_EQ(line.find("filtered"), std::string::npos);
  // The zero behind the line feed, then blanks.
  EXPECT_EQ(file[end + 1], '\0');
  EXPECT_EQ(file.find_first_not_of(' ', end + 2), std::string::npos);
}

TEST_F(PlayerLog, FileParameters) {
  EXPECT_EQ(log_->SetFileOutParam(1, true, Prefix().c_str(), 511999), (int)0x80000003);
  EXPECT_EQ(log_->SetFileOutParam(1, true, Prefix().c_str(), 52428801), (int)0x80000003);
  EXPECT_EQ(log_->SetFileOutParam(1, true, nullptr, 512000), (int)0x80000003);
  EXPECT_TRUE(Files().empty());
  ASSERT_EQ(log_->SetFileOutParam(1, true, Prefix().c_str(), 512000), 0);
  ASSERT_EQ(Files().size(), 1u);
  EXPECT_TRUE(qv_testing::FullMatch(Files()[0], R"(plog_0_[0-9]{12}\.txt)")) << Files()[0];
  EXPECT_EQ(Read(Files()[0]), std::string(512000, ' '));
  // Switching off needs valid parameters too: the file stays mapped.
  log_->SetLevelSwitch(0);
  EXPECT_EQ(log_->SetFileOutParam(1, false, nullptr, 512000), (int)0x80000003);
  log_->NotifyLog(0, 2, 0, 0, "still written");
  EXPECT_NE(Read(Files()[0]).find("still written"), std::string::npos);
  EXPECT_EQ(log_->SetFileOutParam(1, false, Prefix().c_str(), 512000), 0);
  EXPECT_FALSE(log_->GetLogFlag(2));
}

TEST_F(PlayerLog, OverlongPrefixLeavesTheOutputOnWithoutAFile) {
  log_->SetLevelSwitch(0);
  const std::string prefix = dir_.path() + "/" + std::string(241 - dir_.path().size() - 1, 'p');
  ASSERT_EQ(prefix.size(), 241u);
  EXPECT_EQ(log_->SetFileOutParam(0, true, prefix.c_str(), 512000), (int)0x80000003);
  EXPECT_TRUE(log_->GetLogFlag(2));
  log_->NotifyLog(0, 2, 0, 0, "nowhere");
  EXPECT_TRUE(Files().empty());
  // 240 characters are accepted.
  const std::string fits = prefix.substr(0, 240);
  EXPECT_EQ(log_->SetFileOutParam(0, true, fits.c_str(), 512000), 0);
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(PlayerLog, ACreateFailureMapsNothing) {
  log_->SetLevelSwitch(0);
  const std::string missing = dir_.File("no/such/folder/plog");
  EXPECT_EQ(log_->SetFileOutParam(0, true, missing.c_str(), 512000), (int)0x80000002);
  log_->NotifyLog(0, 2, 0, 0, "nowhere");  // no mapping to write into
  EXPECT_TRUE(Files().empty());
}

// Where the next line goes: behind the last line feed (the file is blank
// beyond it).
size_t Used(const std::string& file) {
  const size_t n = file.find_last_of('\n');
  return n == std::string::npos ? 0 : n + 1;
}

// Writes 200-character lines until at most `most` bytes are left in the
// file (and more than `most` - 260).
void WriteUntil(LogWrapper* log, const std::string& path, size_t most) {
  for (;;) {
    const size_t left = 512000 - Used(qv_testing::ReadFile(path));
    if (left <= most) return;
    // Each line takes less than 260 bytes.
    for (size_t k = std::max<size_t>(1, (left - most) / 300); k > 0; --k) {
      log->NotifyLog(0, 2, 0, 0, std::string(200, 'a'));
    }
  }
}

TEST_F(PlayerLog, ModeZeroWritesTheFileRound) {
  log_->SetLevelSwitch(0);
  ASSERT_EQ(log_->SetFileOutParam(0, true, Prefix().c_str(), 512000), 0);
  const std::string path = dir_.File(Files()[0]);
  WriteUntil(log_, path, 600);
  // Short lines go on while 256 bytes are left; the next blanks the file and
  // starts at its beginning.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 20);
    const std::string before = qv_testing::ReadFile(path);
    const size_t left = 512000 - Used(before);
    log_->NotifyLog(0, 2, 0, 0, "short ", i);
    const std::string after = qv_testing::ReadFile(path);
    if (left >= 256) {
      EXPECT_EQ(after.compare(0, Used(before), before, 0, Used(before)), 0);
      EXPECT_NE(after.find(",short " + std::to_string(i) + "\n", Used(before)), std::string::npos);
      continue;
    }
    ASSERT_EQ(Files().size(), 1u);
    const std::string line = after.substr(0, after.find('\n'));
    EXPECT_TRUE(qv_testing::FullMatch(line, kLine)) << line;
    EXPECT_NE(line.find(",short " + std::to_string(i)), std::string::npos);
    EXPECT_EQ(after.find("aaaa"), std::string::npos);  // the earlier lines are blanked
    break;
  }
}

TEST_F(PlayerLog, ModeOneStartsNumberedFiles) {
  log_->SetLevelSwitch(0);
  ASSERT_EQ(log_->SetFileOutParam(1, true, Prefix().c_str(), 512000), 0);
  const std::string first = Files()[0];
  WriteUntil(log_, dir_.File(first), 600);
  for (int i = 0; Files().size() == 1; ++i) {
    ASSERT_LT(i, 20);
    log_->NotifyLog(0, 2, 0, 0, "short ", i);
  }
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], first);
  EXPECT_TRUE(qv_testing::FullMatch(files[1], R"(plog_1_[0-9]{12}\.txt)")) << files[1];
  // The full file is left behind complete: fewer than 256 bytes were left.
  EXPECT_LT(512000 - Used(Read(first)), 256u);
  const std::string next = Read(files[1]);
  EXPECT_NE(next.substr(0, next.find('\n')).find(",short "), std::string::npos);
}

// A line longer than the room left (more than the 256 spare bytes) starts
// the next file, or the file again, before it is written; one longer than a
// whole file is cut at the file's end. Nothing is written past the mapping.
TEST_F(PlayerLog, LinesNeverRunPastTheMapping) {
  for (int mode = 0; mode <= 1; ++mode) {
    SCOPED_TRACE(mode);
    LogWrapper::DestroyInstance();
    log_ = LogWrapper::GetInstance();
    qv_testing::RunShell("rm -f '" + dir_.path() + "'/*");
    log_->SetLevelSwitch(0);
    ASSERT_EQ(log_->SetFileOutParam(mode, true, Prefix().c_str(), 512000), 0);
    WriteUntil(log_, dir_.File(Files()[0]), 1100);  // 840 to 1100 bytes left
    const std::string long_line(1200, 'L');
    log_->NotifyLog(0, 2, 0, 0, long_line);
    ASSERT_EQ(Files().size(), mode == 0 ? 1u : 2u);
    const std::string file = Read(Files().back());
    ASSERT_EQ(file.size(), 512000u);
    EXPECT_NE(file.substr(0, file.find('\n')).find("," + long_line), std::string::npos);
    // Longer than a whole file: cut to fit, ending with the line feed and the zero.
    log_->NotifyLog(0, 2, 0, 0, std::string(600000, 'H'));
    const std::string cut = Read(Files().back());
    ASSERT_EQ(cut.size(), 512000u);
    EXPECT_EQ(cut[511997], 'H');
    EXPECT_EQ(cut[511998], '\n');
    EXPECT_EQ(cut[511999], '\0');
    EXPECT_TRUE(qv_testing::FullMatch(cut.substr(0, 200), R"(\[.*\],HHHH.*)"));
  }
}

// Switching the file output off and on while another thread writes lines:
// no line is written into a mapping that is going away (the thread
// sanitizer build checks the hand-over; here a line into an unmapped file
// would fault).
TEST_F(PlayerLog, SwitchingTheFileWhileAnotherThreadWrites) {
  log_->SetLevelSwitch(0);
  ASSERT_EQ(log_->SetFileOutParam(1, true, Prefix().c_str(), 512000), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop.load()) {
      log_->NotifyLog(1, 2, 0, 0, "from the writer ", written.fetch_add(1));
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Each switch waits for some lines, so that they overlap.
    for (const int target = written.load() + 20; written.load() < target;) {
      std::this_thread::yield();
    }
    ASSERT_EQ(log_->SetFileOutParam(1, i % 2 != 0, Prefix().c_str(), 512000), 0);
  }
  stop = true;
  writer.join();
  ASSERT_EQ(log_->SetFileOutParam(1, false, Prefix().c_str(), 512000), 0);
  const std::string file = Read(Files().back());
  const std::string line = file.substr(0, file.find('\n'));
  EXPECT_TRUE(qv_testing::FullMatch(line, std::string(kLine))) << line;
}

}  // namespace
