// Runs the bwe_sim program and judges the estimate it prints.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One finished run. `status` is the raw wait status from pclose, or -1 when the program could not
// be started. The helpers find values by column name, so the tests do not depend on column order.
struct SimRun {
  int status = -1;
  std::string out;
  std::vector<std::string> columns;
  std::vector<std::vector<double>> rows;

  // `name` has to be one of the header's columns and `row` an existing row; neither is checked.
  double at(size_t row, const std::string& name) const {
    const size_t c = std::find(columns.begin(), columns.end(), name) - columns.begin();
    return rows[row][c];
  }
  // Rows whose time lies in [from_s, to_s].
  std::vector<size_t> window(double from_s, double to_s) const {
    // Both ends count: with a row every 100 ms, 20 to 30 s gives 101 rows.
    std::vector<size_t> out;
    for (size_t i = 0; i < rows.size(); ++i) {
      const double t = at(i, "t_ms") / 1000;
      if (t >= from_s && t <= to_s) out.push_back(i);
    }
    return out;
  }
  // A window without rows gives 0, which fails the tests' lower bounds.
  double mean(const std::string& name, double from_s, double to_s) const {
    const std::vector<size_t> w = window(from_s, to_s);
    double sum = 0;
    for (size_t i : w) sum += at(i, name);
    return w.empty() ? 0 : sum / static_cast<double>(w.size());
  }
  // Share of the window's rows for which pred holds.
  template <class P>
  double share(double from_s, double to_s, P pred) const {
    const std::vector<size_t> w = window(from_s, to_s);
    size_t n = 0;
    // `pred` receives the row's index and looks values up through `at`.
    for (size_t i : w) n += pred(i) ? 1 : 0;
    return w.empty() ? 0 : static_cast<double>(n) / static_cast<double>(w.size());
  }
  // First time at or after from_s at which pred holds; -1 when never.
  template <class P>
  double first(double from_s, P pred) const {
    // 1e9 seconds stands for an open end, far beyond the runs used here.
    for (size_t i : window(from_s, 1e9)) {
      if (pred(i)) return at(i, "t_ms") / 1000;
    }
    return -1;
  }
};

// Runs the program through the shell, which splits `args` into words. Standard error is thrown
// away, leaving only the CSV to parse.
SimRun run_sim(const std::string& args) {
  SimRun run;
  const std::string command = std::string(BWE_SIM_PATH) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  // Waits for the program to end. 0 means a normal exit with code 0; other values need the wait
  // macros to be read.
  run.status = pclose(pipe);
  std::istringstream lines(run.out);
  std::string line;
  bool header = true;
  // The first line fills `columns` and later lines become numeric rows. A refused run prints no
  // line, so both stay empty.
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    std::vector<double> row;
    while (std::getline(fields, field, ',')) {
      if (header) {
        run.columns.push_back(field);
      } else {
        row.push_back(std::stod(field));
      }
    }
    if (!header) run.rows.push_back(row);
    header = false;
  }
  return run;
}

TEST(BweSim, RampsUpAndSettlesWithinFifteenPercentBelowCapacity) {
  for (double capacity : {1000.0, 2000.0, 5000.0}) {
    const SimRun run = run_sim("--capacity " + std::to_string(static_cast<int>(capacity)) +
                               " --duration 90 --start-kbps 300");
    ASSERT_EQ(run.status, 0);
    // 90 s at one row per 100 ms is 900 steps, plus the row at time 0.
    ASSERT_EQ(run.rows.size(), 901u);
    // From 300 kbit/s up at about 1.2 times a second.
    const double reached =
        run.first(0, [&](size_t i) { return run.at(i, "target_kbps") >= 0.85 * capacity; });
    EXPECT_GT(reached, 0) << capacity;
    // At 1.2 times a second, 85 % of 5000 kbit/s is reached after about 15 s from 300, the slowest
    // of the three cases, so 25 s leaves room.
    EXPECT_LT(reached, 25) << capacity;
    // Settled: on average within 15 % below capacity (and not far above it),
    // and rarely below that band.
    const double mean = run.mean("target_kbps", 45, 90);
    EXPECT_GE(mean, 0.85 * capacity) << capacity;
    EXPECT_LE(mean, 1.05 * capacity) << capacity;
    // The mean could hide deep dips, so the share of rows under the band is limited to a fifth.
    EXPECT_LT(
        run.share(45, 90, [&](size_t i) { return run.at(i, "target_kbps") < 0.85 * capacity; }),
        0.2)
        << capacity;
  }
}

// Capacity goes 2000, 1000, 2000 kbit/s, with the changes at 30 and 60 s.
TEST(BweSim, BacksOffWithinTwoSecondsWhenCapacityHalvesAndRecovers) {
  const SimRun run = run_sim("--capacity 0:2000,30:1000,60:2000 --duration 100");
  ASSERT_EQ(run.status, 0);
  // The target has to be near 2000 before the drop, or the fall to 1000 would prove nothing.
  EXPECT_GE(run.mean("target_kbps", 20, 30), 0.85 * 2000);
  const double backed_off =
      run.first(30, [&](size_t i) { return run.at(i, "target_kbps") <= 1000; });
  // Also catches the -1 that `first` returns when the target never came down.
  EXPECT_GE(backed_off, 30);
  EXPECT_LE(backed_off, 32);
  const double mean_low = run.mean("target_kbps", 32, 60);
  // While capacity is 1000 the mean has to lie between 850 and 1100 kbit/s.
  EXPECT_GE(mean_low, 0.85 * 1000);
  EXPECT_LE(mean_low, 1.1 * 1000);
  const double recovered =
      run.first(60, [&](size_t i) { return run.at(i, "target_kbps") >= 0.85 * 2000; });
  EXPECT_GE(recovered, 60);
  EXPECT_LE(recovered, 70);
  EXPECT_GE(run.mean("target_kbps", 70, 100), 0.85 * 2000);
}

TEST(BweSim, GivenTheSentBitrateAsAcknowledgedTheDropGoesUnanswered) {
  // What happens when the delay-based estimator is fed the bits sent instead
  // of the acknowledged bitrate: every increase snaps back to the old sending
  // rate while the bottleneck queue stands full.
  const SimRun run = run_sim("--capacity 0:2000,30:1000 --duration 40 --incoming sent");
  // Two seconds around 32 s are judged, the time by which the run with the acknowledged bitrate
  // has to have backed off to 1000.
  ASSERT_EQ(run.status, 0);
  EXPECT_GT(run.mean("target_kbps", 31, 33), 1.5 * 1000);
}

// The first 30 s run without loss and serve as the baseline for the loss that follows.
TEST(BweSim, LossBasedEstimateTakesOverAtTenPercentRandomLoss) {
  const SimRun run = run_sim("--capacity 2000 --loss 0:0,30:0.1 --duration 90");
  ASSERT_EQ(run.status, 0);
  // Without loss the target follows the delay-based estimate (at the next
  // heartbeat).
  EXPECT_EQ(run.mean("fraction_lost", 15, 30), 0);
  // The tolerance of 10 % and the share of 80 % allow for the target trailing the delay-based
  // estimate between heartbeats.
  EXPECT_GT(run.share(15, 30,
                      [&](size_t i) {
                        const double delay_based = run.at(i, "delay_based_kbps");
                        return std::abs(run.at(i, "target_kbps") - delay_based) <=
                               0.1 * delay_based;
                      }),
            0.8);
  // With 10 % loss the loss reports (about 26/256) hold the target below the
  // delay-based estimate and walk it down.
  EXPECT_NEAR(run.mean("fraction_lost", 40, 90), 25.6, 4);
  EXPECT_GT(run.share(40, 90,
                      [&](size_t i) {
                        return run.at(i, "target_kbps") == run.at(i, "loss_based_kbps") &&
                               run.at(i, "loss_based_kbps") < run.at(i, "delay_based_kbps");
                      }),
            0.95);
  // The first row of this window is the one at 29.9 s, the last before loss sets in.
  const size_t before = run.window(29.9, 30).front();
  const size_t last = run.rows.size() - 1;
  EXPECT_LT(run.at(last, "target_kbps"), 0.7 * run.at(before, "target_kbps"));
}

// Equal seeds must give byte-identical output. The third run differs only in its seed, which shows
// that the seed reaches the result; the 5 % loss gives it something to act on.
TEST(BweSim, SameSettingsSameCsv) {
  const SimRun a = run_sim("--capacity 0:800,5:400 --loss 0.05 --duration 10 --seed 7");
  const SimRun b = run_sim("--capacity 0:800,5:400 --loss 0.05 --duration 10 --seed 7");
  const SimRun c = run_sim("--capacity 0:800,5:400 --loss 0.05 --duration 10 --seed 8");
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out, c.out);
  EXPECT_EQ(a.columns.front(), "t_ms");
  EXPECT_EQ(a.columns.size(), 12u);
}

// Each argument string breaks one rule: times that fall, values that are not numbers or out of
// range, a missing value, a start below the minimum, an unknown word or option.
TEST(BweSim, RefusesBadArguments) {
  for (const char* args : {"--capacity 10:100,5:200", "--capacity 0:abc", "--loss 1.5",
                           "--duration", "--packet-bytes 20", "--start-kbps 20 --min-kbps 50",
                           "--incoming maybe", "--frobnicate 1"}) {
    const SimRun run = run_sim(args);
    // The exit code can be read only after a normal exit, so this has to hold before the next
    // check.
    ASSERT_TRUE(WIFEXITED(run.status)) << args;
    EXPECT_EQ(WEXITSTATUS(run.status), 2) << args;
    // Arguments are checked before the header is printed, so nothing may reach standard output.
    EXPECT_TRUE(run.rows.empty()) << args;
  }
}

}  // namespace
