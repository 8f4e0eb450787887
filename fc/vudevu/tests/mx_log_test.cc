// The log: thresholds, line building, the properties text, rolling files and
// the debug-dump switches.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "vudevu_log.h"

namespace {

using VudevU::CMXLog;
using VudevU::MX_LOG_CONFIG_STRU;

// The line callback has no user pointer, so the captured lines have to live in a global. SetUp
// empties it for each LogTest.
std::vector<std::string> g_lines;

void Capture(int, const char* line, unsigned length) { g_lines.emplace_back(line, length); }

// The line without its "[YYYY-MM-DD HH:MM:SS] " stamp, or "bad stamp".
std::string Unstamped(const std::string& line) {
  // Here d stands for any digit and every other character must match itself. The shape is 22
  // characters long, which is why shorter lines are turned away before the loop.
  const char* shape = "[dddd-dd-dd dd:dd:dd] ";
  if (line.size() < 22) return "bad stamp";
  for (int i = 0; i < 22; ++i) {
    bool ok = shape[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) : line[i] == shape[i];
    if (!ok) return "bad stamp";
  }
  return line.substr(22);
}

// Accepts "FCLOG-", 14 digits, an optional dash with more digits, and ".txt". The shortest name
// has 6 + 14 + 4 = 24 characters.
bool IsLogFileName(const std::string& name) {
  if (name.rfind("FCLOG-", 0) != 0 || name.size() < 24 || name.substr(name.size() - 4) != ".txt") {
    return false;
  }
  std::string middle = name.substr(6, name.size() - 10);
  for (size_t i = 0; i < middle.size(); ++i) {
    if (i == 14 ? middle[i] != '-' : !isdigit(static_cast<unsigned char>(middle[i]))) return false;
  }
  // A middle part of 15 would end in a bare dash with no number behind it, so that length is
  // refused.
  return middle.size() == 14 || middle.size() > 15;
}

// A fresh log folder per test, named by QV_FC_LOG_DIR.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/fc_log_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    // Only the name is set here. The folder itself is not made, so the log code has to create both
    // levels.
    folder_ = base_ + "/app/FCLOG";
    setenv("QV_FC_LOG_DIR", folder_.c_str(), 1);
    g_lines.clear();
  }
  void TearDown() override {
    unsetenv("QV_FC_LOG_DIR");
    std::string command = "rm -rf '" + base_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // Console output stays off, so a line reaches only Capture and, if asked for, a file.
  static MX_LOG_CONFIG_STRU Config(int level, bool file, uint32_t limit) {
    MX_LOG_CONFIG_STRU config{};
    config.bFileOutput = file;
    config.bConsole = 0;
    config.nFileSizeLimit = limit;
    config.nLevel = static_cast<uint32_t>(level);
    config.pfnLine = Capture;
    return config;
  }
  // The order of readdir is not defined, so the names are sorted. A folder that cannot be opened
  // gives an empty list.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder_.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string base_, folder_;
};

TEST_F(LogTest, ThresholdDecidesWhatIsWritten) {
  CMXLog log;
  MX_LOG_CONFIG_STRU config = Config(3, false, 0);
  ASSERT_EQ(log.MXLogSetConfig(&config), 0);
  log.MXLogFormat(3, "FC", "[%s] [%d] [%s]", "Func", 12, "hello");
  log.MXLogFormat(2, "FC", "%s", "below");
  ASSERT_EQ(g_lines.size(), 1u);
  // The "FC" argument does not show up in the line, and the log adds the line end itself.
  EXPECT_EQ(Unstamped(g_lines[0]), "[ThreadID] [INFO] [Func] [12] [hello]\r\n");

  // Threshold 7 lies above all the levels tried, so the count stays at the one line from before.
  log.MXLogSetLevel(7);
  for (int level = 0; level < 7; ++level) log.MXLogFormat(level, "FC", "%s", "x");
  EXPECT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(log.MXLogSetConfig(nullptr), 4);
}

TEST_F(LogTest, OverlongMessageIsDroppedButTheFrameStays) {
  CMXLog log;
  MX_LOG_CONFIG_STRU config = Config(0, false, 0);
  log.MXLogSetConfig(&config);
  // 600 characters are too many for this call: the whole message goes, not just its tail, while
  // stamp, level and line end are still written.
  log.MXlogOutputDefaultFormat(std::string(600, 'x').c_str(), 5);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(Unstamped(g_lines[0]), "[ThreadID] [ERROR] \r\n");
}

TEST_F(LogTest, GlobalEntryPointCutsAt511AndNeedsTheObject) {
  VudevU::ZQ_MXLogInfo(5, "FC", "%s", "nobody");  // no log object yet: nothing
  ASSERT_EQ(VudevU::ZQ_InitDefend(), 1);
  MX_LOG_CONFIG_STRU config = Config(0, false, 0);
  EXPECT_EQ(VudevU::ZQ_MXLogSetConfig(&config), 0);
  // Null is not an error here, unlike the member function, which returns 4. The earlier settings
  // stay in force, as the next line still reaches Capture.
  EXPECT_EQ(VudevU::ZQ_MXLogSetConfig(nullptr), 0);
  // The macro adds the function name and line number. gtest puts each test in a method called
  // TestBody, and the number is left unchecked because it moves with every edit.
  VU_LOG(VudevU::MXLOG_WARN, "value %d", 7);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("[WARN] [TestBody] ["), std::string::npos) << g_lines[0];
  EXPECT_NE(g_lines[0].find("] [value 7]\r\n"), std::string::npos) << g_lines[0];
  VudevU::ZQ_ReleaseDefend();
  EXPECT_EQ(VudevU::g_pstMXLog, nullptr);
}

TEST(LogParse, PropertiesText) {
  struct Case {
    const char* text;
    int level;
  };
  const Case levels[] = {
      {"log4j.rootLogger=INFO, FC", 3},
      {"log4j.rootLogger=INFO", 7},  // no comma: the text is empty
      {"log4j.rootLogger=ALL, FC", 7},
      {"log4j.rootLogger = DEBUG,FC\r\nother", 2},
      {"log4j.rootLogger=WARN ERROR, FC", 4},
  };
  for (const Case& c : levels) {
    CMXLog log;
    // Starts from 0 so that an expected 7 must come from the parsed text and not from a value
    // already there.
    log.MXLogSetLevel(0);
    log.MXLogParseLogStr(c.text);
    EXPECT_EQ(log.level(), c.level) << c.text;
  }

  CMXLog log;
  log.MXLogParseLogStr(
      "\n\nlog4j.additivity.FC=false\r\n"
      "log4j.appender.FC = org.apache.log4j.RollingFileAppender\n"
      "log4j.appender.FC.MaxFileSize = 512KB\n");
  EXPECT_FALSE(log.console());
  EXPECT_TRUE(log.file_output());
  EXPECT_EQ(log.file_limit(), 524288u);
  // "Append" is found inside "RollingFileAppender", whose rest holds no "true".
  EXPECT_FALSE(log.append());
  log.MXLogParseLogStr("log4j.appender.FC.Append=true");
  EXPECT_TRUE(log.append());
}

TEST(LogParse, SizesAndHelpers) {
  struct Case {
    const char* text;
    uint32_t size;
  };
  // The unit counts only in all capitals or all small letters, so "10Mb" and "4096 kB" keep the
  // bare number. An empty text gives 10 MB. 5000 MB is 5242880000 bytes, less 4294967296 after the
  // 32-bit wrap, which leaves 947912704.
  const Case sizes[] = {{"512KB", 524288}, {"10 MB", 10485760},  {"10Mb", 10}, {"  7kb", 7168},
                        {"3mb", 3145728},  {"", 0xA00000},       {"KB", 0},    {"99", 99},
                        {"4096 kB", 4096}, {"5000MB", 947912704}};  // 32-bit arithmetic
  for (const Case& c : sizes) {
    EXPECT_EQ(CMXLog::MXLogGetLogFileSizeFromStr(c.text), c.size) << c.text;
  }

  std::string piece;
  // The result is the position to pass to the next call. From 0 the two commas are skipped, "a" is
  // read and 4 is the index of "b"; the next call ends at 7, the length of the text, and from
  // there -1 ends the walk.
  EXPECT_EQ(VudevU::ZQ_ReadSeq(",,a,b,,", ",", &piece, 0), 4);
  EXPECT_EQ(piece, "a");
  EXPECT_EQ(VudevU::ZQ_ReadSeq(",,a,b,,", ",", &piece, 4), 7);
  EXPECT_EQ(piece, "b");
  EXPECT_EQ(VudevU::ZQ_ReadSeq(",,a,b,,", ",", &piece, 7), -1);
  EXPECT_EQ(VudevU::ZQ_ReadSeq("abc", ",", &piece, -1), -1);
  EXPECT_EQ(VudevU::ZQ_ReadSeq(",,,", ",", &piece, 0), -1);
  EXPECT_EQ(VudevU::ZQ_ReadStr("key=value;", "key=", ";"), "value");
  // A missing end mark gives nothing, while a null end mark means up to the end of the text.
  EXPECT_EQ(VudevU::ZQ_ReadStr("key=value", "key=", ";"), "");
  EXPECT_EQ(VudevU::ZQ_ReadStr("ke", "key=", nullptr), "");
  EXPECT_EQ(VudevU::ZQ_ReadStr("a key=rest", "key=", nullptr), "rest");
}

TEST_F(LogTest, RollsPastTheLimitIntoDistinctPrivateFiles) {
  CMXLog log;
  MX_LOG_CONFIG_STRU config = Config(0, true, 1000);
  ASSERT_EQ(log.MXLogSetConfig(&config), 0);
  ASSERT_TRUE(log.file_open());
  std::string first = log.file_name();
  struct stat st;
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Lines of a known length until the count passes 1000.
  size_t total = 0;
  int lines = 0;
  // Each line is stamp 22 + "[ThreadID] [INFO] " 18 + text 9 + line end 2 = 51 bytes. Nineteen
  // lines make 969, and the twentieth would reach 1020, so it breaks the loop uncounted, with
  // lines at 19.
  while (true) {
    g_lines.clear();
    log.MXLogFormat(3, "FC", "line %04d", lines);
    size_t length = g_lines.at(0).size();
    if (total + length > 1000) break;
    total += length;
    ++lines;
  }
  ASSERT_NE(log.file_name(), first);  // the roll happened on that line
  for (int i = 0; i < 3; ++i) log.MXLogFormat(3, "FC", "after %d", i);
  // The log is closed before its files are read back, yet file_name() still gives the last name.
  log.MXLogDeInit();

  std::ifstream old_file(first, std::ios::binary);
  std::string old_text((std::istreambuf_iterator<char>(old_file)), {});
  EXPECT_EQ(old_text.size(), total);
  EXPECT_EQ(old_text.find(std::string("line ") + std::to_string(lines)), std::string::npos);
  std::ifstream new_file(log.file_name(), std::ios::binary);
  std::string new_text((std::istreambuf_iterator<char>(new_file)), {});
  char expected[32];
  snprintf(expected, sizeof(expected), "line %04d\r\n", lines);
  // The line that caused the roll must be the first in the new file: it stands right behind the
  // first "[INFO] ", which is 7 characters long.
  EXPECT_EQ(new_text.find(expected), new_text.find("[INFO] ") + 7) << new_text;

  // Rolls in quick succession never reuse a name.
  CMXLog quick;
  MX_LOG_CONFIG_STRU tiny = Config(0, true, 1);
  quick.MXLogSetConfig(&tiny);
  for (int i = 0; i < 5; ++i) quick.MXLogFormat(3, "FC", "roll %d", i);
  quick.MXLogDeInit();
  std::vector<std::string> files = Files();
  // Two files come from the first log. The second opens one when configured, and with a limit of 1
  // each of its five lines opens another.
  EXPECT_EQ(files.size(), 2u + 6u);
  for (const std::string& name : files) {
    EXPECT_TRUE(IsLogFileName(name)) << name;
  }
}

TEST_F(LogTest, DumpSwitchesFromTheApplicationFolderOnly) {
  auto write = [](const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // code under test reads it. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
  };
  // Must come before the first write, since an ofstream does not create the missing folders.
  ASSERT_FALSE(VudevU::ZQ_LogFolder(true).empty());
  std::string properties = folder_ + "/log4cxx.properties";

  VudevU::_SAVE_DATA_INFO_ record{};
  EXPECT_EQ(VudevU::ZQ_ConfigSaveDataInfo(&record), 1);  // missing

  write(properties,
        "FC.SaveInput=true\nFC.SaveDemux=true\r\nFC.SaveInput=false\nFC.SaveOutput\n"
        "FC.SaveInMux = true\n");
  // Set to 1 beforehand, so that a kept value can be told from one reset to 0.
  record.nSaveOutput = 1;
  EXPECT_EQ(VudevU::ZQ_ConfigSaveDataInfo(&record), 0);
  EXPECT_EQ(record.nSaveInput, 0u);  // the last line wins
  EXPECT_EQ(record.nSaveDemux, 1u);
  EXPECT_EQ(record.nSaveOutput, 1u);  // empty value: kept
  EXPECT_EQ(record.nSaveInMux, 1u);
  EXPECT_EQ(record.nSaveDecodeVideo, 0u);

  // 10,240 bytes and more are not read; one byte less is.
  VudevU::_SAVE_DATA_INFO_ fresh{};
  std::string body = "FC.SaveDecodeAudio=true\n";
  // The switch fills the first 24 bytes and 10216 filler characters bring the file to 10240. Since
  // the switch stands in front, a partial read would have found it.
  write(properties, body + std::string(10240 - body.size(), '#'));
  EXPECT_EQ(VudevU::ZQ_ConfigSaveDataInfo(&fresh), 1);
  EXPECT_EQ(fresh.nSaveDecodeAudio, 0u);
  write(properties, body + std::string(10239 - body.size(), '#'));
  EXPECT_EQ(VudevU::ZQ_ConfigSaveDataInfo(&fresh), 0);
  EXPECT_EQ(fresh.nSaveDecodeAudio, 1u);

  // A file in the current folder is nobody's switch.
  unlink(properties.c_str());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(base_.c_str()), 0);
  write("log4cxx.properties", "FC.SaveInput=true\n");
  VudevU::_SAVE_DATA_INFO_ none{};
  EXPECT_EQ(VudevU::ZQ_ConfigSaveDataInfo(&none), 1);
  EXPECT_EQ(none.nSaveInput, 0u);
  // The current folder belongs to the whole process, and TearDown deletes base_, so it is put back
  // for later tests.
  ASSERT_EQ(chdir(cwd), 0);

  // Dumps are private files that gain one stamped line per call.
  std::string dump = folder_ + "/dump.txt";
  EXPECT_EQ(VudevU::ZQ_DumpLog(dump.c_str(), "frame %d;", 1), 0);
  EXPECT_EQ(VudevU::ZQ_DumpLog(dump.c_str(), "frame %d;", 2), 0);
  struct stat st;
  ASSERT_EQ(stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dump);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // No line end separates the records: the bracket of the second stamp directly follows the first
  // record's semicolon.
  size_t first = text.find("] frame 1;[");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text[0], '[');
  EXPECT_EQ(text.substr(text.size() - 10), "] frame 2;") << text;
}

}  // namespace
