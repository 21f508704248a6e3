// SPDX-License-Identifier: MIT
// Unit tests of util: the tally of result records, the statistics line, the
// counters' wrap-around and the version line.
//
// The clock and the system log are replaced by doubles defined in this
// program (see below), so times are chosen by the test and every message is
// seen with its level.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "expected_replies.h"
#include "socket_handler.h"
#include "unit_doubles.h"
#include "util.h"

// ---------------------------------------------------------------------------

namespace {

namespace msg = nbreply::msg;

using counter_values = std::map<std::string, int>;

// Checks how result records are added to the shared counters, how those counters become the
// statistics line, and how the version line and the start-up instant are made. A table pairs
// counter names with members, so tests write states as maps of names and compare whole states at
// once. A tally case sets the counters, applies its records in order, then compares the counters
// and the logged messages. Counters, log and start-up instant are shared by the whole process: the
// fixture zeroes the first and empties the second, but nothing here resets the third, so its test
// has to run first.
struct counter_ref {
  const char *name;
  int stats_counters::*value;
};

// All 28 counters in their order of declaration.
const counter_ref all_counters[] = {
    {"count", &stats_counters::count}, {"avg", &stats_counters::avg},
    {"act", &stats_counters::act},     {"rmx", &stats_counters::rmx},
    {"tct", &stats_counters::tct},     {"tav", &stats_counters::tav},
    {"tmx", &stats_counters::tmx},     {"err", &stats_counters::err},
    {"tmo", &stats_counters::tmo},     {"cls", &stats_counters::cls},
    {"nou", &stats_counters::nou},     {"pth", &stats_counters::pth},
    {"nfe", &stats_counters::nfe},     {"ufe", &stats_counters::ufe},
    {"gif", &stats_counters::gif},     {"bad", &stats_counters::bad},
    {"txt", &stats_counters::txt},     {"jpg", &stats_counters::jpg},
    {"png", &stats_counters::png},     {"swf", &stats_counters::swf},
    {"ico", &stats_counters::ico},     {"ssl", &stats_counters::ssl},
    {"sta", &stats_counters::sta},     {"stt", &stats_counters::stt},
    {"noc", &stats_counters::noc},     {"rdr", &stats_counters::rdr},
    {"pst", &stats_counters::pst},     {"hed", &stats_counters::hed},
};
// This checks the rows of the table, not the members of stats_counters. A counter added there
// needs a row above and a new number here, or the helpers below neither reset it nor notice that
// it changed.
static_assert(std::size(all_counters) == 28);

// Every counter, the ones named in values set to them and the others to 0.
void set_counters(const counter_values &values) {
  for (const counter_ref &c : all_counters) {
    // A name that is not in the table is passed over silently here; expect_counters is the helper
    // that reports one.
    const auto it = values.find(c.name);
    counters->*c.value = it == values.end() ? 0 : it->second;
  }
}

// Every counter, zeros included, so that comparisons name any stray change.
counter_values read_counters() {
  counter_values values;
  // Walking the same table as expect_counters gives both maps the same keys, so a plain comparison
  // of the two maps covers the whole state.
  for (const counter_ref &c : all_counters) values[c.name] = counters->*c.value;
  return values;
}

// The full expected state: zeros but for the values named.
counter_values expect_counters(const counter_values &nonzero) {
  counter_values values;
  // The zeros go in first, so that a counter a test does not name is still compared and must be 0.
  for (const counter_ref &c : all_counters) values[c.name] = 0;
  for (const auto &[name, value] : nonzero) {
    // A misspelt name fails here with its own message. The check is not fatal, as a function that
    // returns a value cannot use ASSERT; the assignment below then adds the stray key, so the
    // comparison with read_counters fails as well.
    EXPECT_TRUE(values.count(name) == 1) << "no counter " << name;
    values[name] = value;
  }
  return values;
}

// Gives a test zeroed counters and an empty log. Tests that call update_stats or compare counters
// belong to it, since the counters outlive each test when several run in one process.
class Counters : public ::testing::Test {
 protected:
  void SetUp() override {
    set_counters({});
    // Taking the log also empties it. Messages left by an earlier test would otherwise be counted
    // against this one.
    take_log();
  }
  void TearDown() override { set_counters({}); }
};

// A NaN compares false with everything, itself included, so code that picks a maximum or checks a
// range by comparison needs a case of its own for it.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Builds the exact text expected in the log, with the status in signed decimal, so that -1 and
// INT32_MIN are checked as printed too.
std::string unknown_status_message(int status) {
  return "Socket handler child process reported unknown response value: " +
         std::to_string(status);
}

// The statistics line less its leading "<uptime> uts, ", after checking
// that the uptime is a whole number.
std::string line_after_uptime(const std::string &line) {
  // The minus sign is allowed because the uptime is negative when the clock reads earlier than the
  // start-up instant, as the -2 and -5000 cases of StartupTime show.
  static const std::regex uptime("^-?[0-9]+ uts, ");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, uptime)) << line;
  // Without a match the whole line is returned, so that the caller's comparison fails too and
  // shows the text.
  return m.empty() ? line : line.substr(static_cast<size_t>(m.length(0)));
}

// ---------------------------------------------------------------------------
// The version line and the start-up instant. Defined first: the start-up
// instant is set once per process, and this case needs it still unset.

TEST(StartupTime, FirstVersionCallSetsItAndUptimeCountsFromIt) {
  char arg0[] = "nilbeacon";
  char *argv[] = {arg0, nullptr};
  {
    // A clock that fails leaves the instant unset, so the next call tries
    // again.
    clock_script clock({fails(EPERM)});
    // The version line must still be returned when the clock fails; only the start-up instant
    // stays unset and one error is logged.
    char *version = get_version(1, argv);
    ASSERT_NE(version, nullptr);
    free(version);
    // No clock read means the instant was set by an earlier call in this process, so the steps
    // below could not hold. The string is freed before this, as GTEST_SKIP returns at once.
    if (clock.calls().empty())
      GTEST_SKIP() << "get_version already ran in this process; this case "
                      "needs a process of its own (ctest runs it so)";
    EXPECT_EQ(clock.calls().size(), 1u);
    EXPECT_EQ(
        take_log(),
        (std::vector<log_record>{
            {LOG_ERR, msg::clock_failure + std::string(strerror(EPERM))}}));
  }
  {
    // This sets the instant for the rest of the process. The seconds, 5000, are the base of each
    // uptime below; the large nanosecond part is there to show that it plays no part.
    clock_script clock({at(5000, 900000000)});
    free(get_version(1, argv));
    EXPECT_EQ(clock.calls().size(), 1u) << "the instant was not retried";
  }
  {
    // The script is empty, so a read would be answered with 9000 s and listed in calls(). A
    // start-up instant moved to 9000 would also make the uptimes below wrong, the first being
    // -4000 instead of 0.
    clock_script clock({}, timespec{9000, 0});
    free(get_version(1, argv));
    EXPECT_TRUE(clock.calls().empty()) << "a later call read the clock again";
  }
  // The uptime is the difference of the seconds; nanoseconds are ignored.
  const struct {
    // From 5000.9 s to 5001.1 s only 0.2 s pass, yet the uptime is 5001 - 5000 = 1. A clock set
    // back to 4998 gives -2, which is neither clamped to 0 nor wrapped.
    struct timespec now;
    const char *uptime;
  } cases[] = {
      {{5000, 900000000}, "0 uts, "}, {{5000, 999999999}, "0 uts, "},
      {{5001, 100000000}, "1 uts, "}, {{5063, 0}, "63 uts, "},
      {{4998, 0}, "-2 uts, "},
  };
  for (const auto &c : cases) {
    clock_script clock({}, c.now);
    const std::string line = get_stats(0, 0).text;
    EXPECT_EQ(line.substr(0, strlen(c.uptime)), c.uptime)
        << line << " at " << c.now.tv_sec << " s " << c.now.tv_nsec << " ns";
  }
  {
    // A clock failure while building the line reads as time zero.
    clock_script clock({fails(EPERM)});
    const std::string line = get_stats(0, 0).text;
    // Time zero less the start-up second gives 0 - 5000 = -5000; the 11 characters compared are
    // that number and its label.
    EXPECT_EQ(line.substr(0, 11), "-5000 uts, ") << line;
    // Exactly one message shows both that the failed read was logged and that the readings in the
    // loop above logged nothing. Taking it leaves the log empty for the last check.
    EXPECT_EQ(take_log().size(), 1u);
  }
  EXPECT_TRUE(take_log().empty());
}

TEST(GetVersion, LineNamesProgramVersionBuildTimeAndOptions) {
  const struct {
    std::vector<std::string> args;  // argv[0] first
    // Each argument after argv[0] adds one blank and its own text, without quoting: two empty
    // arguments give two blanks, and "/a b" cannot be told from two arguments.
    const char *options;            // what follows "options:"
  } cases[] = {
      {{"nilbeacon"}, " <none>"},
      {{"nilbeacon", "-f", "-p", "8080"}, " -f -p 8080"},
      {{"/usr/sbin/nilbeacon", "10.0.0.1"}, " 10.0.0.1"},
      {{"nilbeacon", "-s", "/a b"}, " -s /a b"},
      {{"nilbeacon", "", ""}, "  "},  // one blank per argument, none at the end
  };
  // The build time has the form of __DATE__ and __TIME__, where a day below 10 is padded with a
  // blank, hence " [1-9]". The options are group 6, after program, version, month, day and hour;
  // another pair of parentheses before them would shift that number. The dot matches no line
  // break, so a trailing newline fails the match.
  const std::regex shape(
      "^(\\S+) version: (\\S+) compiled: "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "( [1-9]|[12][0-9]|3[01]) [0-9]{4} "
      "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] options:(.*)$");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    // A copy, because argv needs writable char pointers and the table is const. The pointers
    // collected below stay valid only while storage is not resized and its strings are not
    // changed.
    std::vector<std::string> storage = c.args;
    std::vector<char *> argv;
    for (std::string &arg : storage) argv.push_back(arg.data());
    // The null pointer ends argv as it does for main, and is not counted: argc comes from
    // storage.size().
    argv.push_back(nullptr);
    char *version = get_version(static_cast<int>(storage.size()), argv.data());
    ASSERT_NE(version, nullptr);
    // Copied before the free, and kept in a named string because the match results below hold
    // iterators into it.
    const std::string line = version;
    free(version);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[1], c.args[0]);
    EXPECT_EQ(m[6], c.options) << line;

    // The statistics pages' copy, written without the heap: the same bytes
    // where they fit, nothing where they do not.
    const int argc = static_cast<int>(storage.size());
    // One byte more than the text, for the terminating zero. The X fill makes bytes that were
    // never written visible.
    std::vector<char> out(line.size() + 1, 'X');
    // The buffer fits exactly. The value returned is the length of the text without its
    // terminating zero, as in the two calls below.
    EXPECT_EQ(write_version(out.data(), out.size(), argc, argv.data()),
              line.size());
    EXPECT_EQ(std::string(out.data()), line);
    std::fill(out.begin(), out.end(), 'X');
    // One byte short, with room for the text but not for its zero. The call still returns the full
    // length, and the comparison after it requires every X to be untouched: not even a shortened
    // line may be written.
    EXPECT_EQ(write_version(out.data(), line.size(), argc, argv.data()),
              line.size());
    EXPECT_EQ(std::string(out.begin(), out.end()),
              std::string(line.size() + 1, 'X'));
    // With a null buffer of size 0 the call only tells the length, so a caller can ask how much
    // room is needed.
    EXPECT_EQ(write_version(nullptr, 0, argc, argv.data()), line.size());
  }
  EXPECT_TRUE(take_log().empty());
}

// ---------------------------------------------------------------------------
// The tally of result records.

struct tally_case {
  const char *what;
  counter_values before;  // counters not named are 0
  // Applied in this order to the same counters, so each record starts from the rounded values the
  // one before it left.
  std::vector<response_struct> records;
  counter_values after;  // the whole state: counters not named are 0
  // The exact messages expected, with level and text; an empty list demands that nothing was
  // logged.
  std::vector<log_record> log;
};

TEST_F(Counters, TallyOfRecords) {
  // The mean and the maximum are rounded by adding 0.5 and cutting toward zero: 12.7 + 0.5 = 13.2
  // gives 13 for both tav and tmx. This state also serves as the starting point of the time-out
  // row.
  const counter_values after_first_gif = {
      {"gif", 1}, {"act", 1},  {"avg", 300}, {"rmx", 300},
      {"tct", 1}, {"tav", 13}, {"tmx", 13}};
  // The expected means follow (old mean * old count + sample) / new count, plus 0.5, cut toward
  // zero. The second record gives (300 + 301) / 2 + 0.5 = 301 for avg and (13 + 3.2) / 2 + 0.5 =
  // 8.6, so 8, for tav. Sizes enter avg, rmx and act only when rx_total is above 0, while tct and
  // tav take in every record: the time-out leaves avg at 300 but moves tav to (13 + 10001) / 2 =
  // 5007. A negative mean is treated alike: -3.0 + 0.5 = -2.5 becomes -2.
  const tally_case cases[] = {
      {"first record", {}, {{SEND_GIF, 300, 12.7}}, after_first_gif, {}},
      {"second record: means move, tmx 3.7 is not greater than 13",
       {},
       {{SEND_GIF, 300, 12.7}, {SEND_PNG, 301, 3.2}},
       {{"gif", 1},
        {"png", 1},
        {"act", 2},
        {"avg", 301},
        {"rmx", 301},
        {"tct", 2},
        {"tav", 8},
        {"tmx", 13}},
       {}},
      {"rx 2",
       {},
       {{SEND_TXT, 2, 0.0}},
       {{"txt", 1}, {"act", 1}, {"avg", 2}, {"rmx", 2}, {"tct", 1}},
       {}},
      {"rx 2, 1",
       {},
       {{SEND_TXT, 2, 0.0}, {SEND_TXT, 1, 0.0}},
       {{"txt", 2}, {"act", 2}, {"avg", 2}, {"rmx", 2}, {"tct", 2}},
       {}},
      {"rx 2, 1, 1: each step starts from the rounded mean (exact 1.33)",
       {},
       {{SEND_TXT, 2, 0.0}, {SEND_TXT, 1, 0.0}, {SEND_TXT, 1, 0.0}},
       {{"txt", 3}, {"act", 3}, {"avg", 2}, {"rmx", 2}, {"tct", 3}},
       {}},
      {"smaller sample lowers the mean, not the maximum",
       {{"act", 1}, {"avg", 500}, {"rmx", 500}},
       {{SEND_TXT, 100, 0.0}},
       {{"txt", 1}, {"act", 2}, {"avg", 300}, {"rmx", 500}, {"tct", 1}},
       {}},
      {"time-out with nothing received: sizes unchanged, times updated",
       after_first_gif,
       {{FAIL_TIMEOUT, 0, 10001.0}},
       {{"gif", 1},
        {"tmo", 1},
        {"act", 1},
        {"avg", 300},
        {"rmx", 300},
        {"tct", 2},
        {"tav", 5007},
        {"tmx", 10001}},
       {}},
      {"negative rx_total counts as nothing received",
       {},
       {{FAIL_GENERAL, -7, 2.0}},
       {{"err", 1}, {"tct", 1}, {"tav", 2}, {"tmx", 2}},
       {}},
      {"run_time -1.0 with no samples: tav -0.5 truncates to 0",
       {},
       {{FAIL_CLOSED, 0, -1.0}},
       {{"cls", 1}, {"tct", 1}},
       {}},
      {"negative mean truncates toward zero, not down",
       {},
       {{SEND_GIF, 0, -3.0}},
       {{"gif", 1}, {"tct", 1}, {"tav", -2}},
       {}},
      {"tmx 13, run_time 12.5: 13.0 is not greater",
       {{"tmx", 13}},
       {{SEND_TXT, 0, 12.5}},
       {{"txt", 1}, {"tct", 1}, {"tav", 13}, {"tmx", 13}},
       {}},
      {"tmx 13, run_time 12.6: set again to 13",
       {{"tmx", 13}},
       {{SEND_TXT, 0, 12.6}},
       {{"txt", 1}, {"tct", 1}, {"tav", 13}, {"tmx", 13}},
       {}},
      {"tmx rounds halves up",
       {{"tmx", 13}},
       {{SEND_TXT, 0, 13.5}},
       {{"txt", 1}, {"tct", 1}, {"tav", 14}, {"tmx", 14}},
       {}},
      {"tmx is a maximum",
       {{"tct", 4}, {"tav", 10}, {"tmx", 13}},
       {{SEND_TXT, 0, 3.0}},
       {{"txt", 1}, {"tct", 5}, {"tav", 9}, {"tmx", 13}},
       {}},
      {"unknown status 21: no outcome counter, means still updated",
       {},
       {{21, 100, 5.0}},
       {{"act", 1},
        {"avg", 100},
        {"rmx", 100},
        {"tct", 1},
        {"tav", 5},
        {"tmx", 5}},
       {{LOG_ERR, unknown_status_message(21)}}},
      {"unknown status -1",
       {},
       {{-1, 100, 5.0}},
       {{"act", 1},
        {"avg", 100},
        {"rmx", 100},
        {"tct", 1},
        {"tav", 5},
        {"tmx", 5}},
       {{LOG_ERR, unknown_status_message(-1)}}},
      {"unknown status INT32_MIN",
       {},
       {{INT32_MIN, 0, 0.0}},
       {{"tct", 1}},
       {{LOG_ERR, unknown_status_message(INT32_MIN)}}},
      // Past the largest value: wrap-around and saturation, never undefined
      // behaviour.
      {"an outcome counter wraps from INT_MAX to INT_MIN",
       {{"gif", INT_MAX}},
       {{SEND_GIF, 0, 0.0}},
       {{"gif", INT_MIN}, {"tct", 1}},
       {}},
      {"act wraps; the mean stays defined",
       {{"act", INT_MAX}, {"avg", 10}, {"rmx", 10}},
       {{SEND_TXT, 20, 0.0}},
       {{"txt", 1}, {"act", INT_MIN}, {"avg", 10}, {"rmx", 20}, {"tct", 1}},
       {}},
      {"tct wraps; the mean stays defined",
       {{"tct", INT_MAX}, {"tav", 5}},
       {{SEND_TXT, 0, 5.0}},
       {{"txt", 1}, {"tct", INT_MIN}, {"tav", 5}, {"tmx", 5}},
       {}},
      {"largest rx_total",
       {},
       {{SEND_TXT, INT32_MAX, 0.0}, {SEND_TXT, INT32_MAX, 0.0}},
       {{"txt", 2}, {"act", 2}, {"avg", INT_MAX}, {"rmx", INT_MAX}, {"tct", 2}},
       {}},
      {"huge run_time saturates tav and tmx",
       {},
       {{SEND_TXT, 0, 1e300}, {SEND_TXT, 0, 1e300}},
       {{"txt", 2}, {"tct", 2}, {"tav", INT_MAX}, {"tmx", INT_MAX}},
       {}},
      {"hugely negative run_time saturates tav, leaves tmx",
       {},
       {{SEND_TXT, 0, -1e300}},
       {{"txt", 1}, {"tct", 1}, {"tav", INT_MIN}},
       {}},
      {"NaN run_time: tav 0, tmx unchanged",
       {{"tct", 1}, {"tav", 7}, {"tmx", 9}},
       {{SEND_TXT, 0, nan_value}},
       {{"txt", 1}, {"tct", 2}, {"tmx", 9}},
       {}},
  };
  for (const tally_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Sets all counters, not just those the row names, so no row depends on the one before it.
    set_counters(c.before);
    for (const response_struct &record : c.records) update_stats(&record);
    EXPECT_EQ(read_counters(), expect_counters(c.after));
    // Reading the log also clears it for the next row. Rows with known statuses thus prove that
    // they log nothing.
    EXPECT_EQ(take_log(), c.log);
  }
}

// Ties each status value to the one counter it raises. Statuses outside 0 to 20 are covered by the
// unknown-status rows of TallyOfRecords.
TEST_F(Counters, EachStatusSelectsItsCounter) {
  const struct {
    int32_t status;
    const char *counter;
  } cases[] = {
      {FAIL_GENERAL, "err"},   {FAIL_TIMEOUT, "tmo"}, {FAIL_CLOSED, "cls"},
      {SEND_GIF, "gif"},       {SEND_TXT, "txt"},     {SEND_JPG, "jpg"},
      {SEND_PNG, "png"},       {SEND_SWF, "swf"},     {SEND_ICO, "ico"},
      {SEND_BAD, "bad"},       {SEND_SSL, "ssl"},     {SEND_STATS, "sta"},
      {SEND_STATSTEXT, "stt"}, {SEND_204, "noc"},     {SEND_REDIRECT, "rdr"},
      {SEND_NO_EXT, "nfe"},    {SEND_UNK_EXT, "ufe"}, {SEND_NO_URL, "nou"},
      {SEND_BAD_PATH, "pth"},  {SEND_POST, "pst"},    {SEND_HEAD, "hed"},
  };
  // Together with the loop below this pins the numbering: row 0 must have status 0 and row 20
  // status 20, so the values have no gap and no duplicate. A new status needs a row here, at the
  // index equal to its value.
  static_assert(std::size(cases) == 21);
  for (int32_t status = 0; status < 21; ++status) {
    EXPECT_EQ(cases[status].status, status) << "table out of order";
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.counter);
    set_counters({});
    // With size and time both 0 the means and maxima stay 0, so only the chosen counter and tct
    // may differ from zero.
    const response_struct record{c.status, 0, 0.0};
    update_stats(&record);
    EXPECT_EQ(read_counters(), expect_counters({{c.counter, 1}, {"tct", 1}}));
    // A second record tells adding one apart from setting the counter to 1.
    update_stats(&record);
    EXPECT_EQ(read_counters(), expect_counters({{c.counter, 2}, {"tct", 2}}));
  }
  EXPECT_TRUE(take_log().empty());
}

// Overflow of a signed int is undefined behaviour in C++, so the step from INT_MAX to INT_MIN has
// to be made by some other way than a plain increment.
TEST(CounterInc, WrapsAroundWithoutOverflow) {
  const struct {
    int before, after;
  } cases[] = {
      {0, 1}, {-1, 0}, {41, 42}, {INT_MAX, INT_MIN}, {INT_MIN, INT_MIN + 1}};
  for (const auto &c : cases) {
    // A local variable, passed by reference, so the shared counters are not touched and the
    // fixture is not needed.
    int counter = c.before;
    counter_inc(counter);
    EXPECT_EQ(counter, c.after) << "from " << c.before;
  }
}

// Converting a double whose whole part does not fit an int is undefined in C++, so the rows sit
// close to both limits. 2147483647.9 still fits once its fraction is cut, while 2147483648.0 is
// the first whole number too large and must saturate. On the other side -2147483648.9 cuts to
// INT_MIN and -2147483649.0 saturates to the same value. NaN has no nearest int and gives 0.
TEST(ClampToInt, TruncatesTowardZeroAndSaturates) {
  const struct {
    double value;
    int expected;
  } cases[] = {
      {0.0, 0},
      {12.9, 12},
      {-12.9, -12},
      {-0.5, 0},
      {2147483646.9, 2147483646},
      {2147483647.0, INT_MAX},
      {2147483647.9, INT_MAX},
      {2147483648.0, INT_MAX},
      {1e300, INT_MAX},
      {std::numeric_limits<double>::infinity(), INT_MAX},
      {-2147483648.0, INT_MIN},
      {-2147483648.9, INT_MIN},
      {-2147483649.0, INT_MIN},
      {-1e300, INT_MIN},
      {-std::numeric_limits<double>::infinity(), INT_MIN},
      {nan_value, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(clamp_to_int(c.value), c.expected) << c.value;
  }
}

// ---------------------------------------------------------------------------
// The statistics line.

TEST_F(Counters, StatisticsLineShowsEveryCounterInOrder) {
  // Distinct values in declaration order; act (3) and tct (5) are not shown.
  counter_values distinct;
  // Numbering from 1 makes each value the counter's position in the table, so two counters swapped
  // in the line, or one shown under another's label, change the text.
  int value = 1;
  for (const counter_ref &c : all_counters) distinct[c.name] = value++;
  const struct {
    // Added to the shown sta and stt only: offsets 5 and 7 turn 23 and 24 into 28 and 31. The sum
    // wraps as the counters do, so INT_MAX with an offset of 1 shows as -2147483648.
    int sta_offset, stt_offset;
    counter_values changes;  // over the distinct values
    const char *line;        // after the uptime
  } cases[] = {
      {0,
       0,
       {},
       "1 req, 2 avg, 4 rmx, 6 tav, 7 tmx, 8 err, 9 tmo, 10 cls, 11 nou, "
       "12 pth, 13 nfe, 14 ufe, 15 gif, 16 bad, 17 txt, 18 jpg, 19 png, "
       "20 swf, 21 ico, 22 ssl, 23 sta, 24 stt, 25 204, 26 rdr, 27 pst, "
       "28 hed"},
      {1,
       0,
       {},
       "1 req, 2 avg, 4 rmx, 6 tav, 7 tmx, 8 err, 9 tmo, 10 cls, 11 nou, "
       "12 pth, 13 nfe, 14 ufe, 15 gif, 16 bad, 17 txt, 18 jpg, 19 png, "
       "20 swf, 21 ico, 22 ssl, 24 sta, 24 stt, 25 204, 26 rdr, 27 pst, "
       "28 hed"},
      {0,
       1,
       {},
       "1 req, 2 avg, 4 rmx, 6 tav, 7 tmx, 8 err, 9 tmo, 10 cls, 11 nou, "
       "12 pth, 13 nfe, 14 ufe, 15 gif, 16 bad, 17 txt, 18 jpg, 19 png, "
       "20 swf, 21 ico, 22 ssl, 23 sta, 25 stt, 25 204, 26 rdr, 27 pst, "
       "28 hed"},
      {5,
       7,
       {},
       "1 req, 2 avg, 4 rmx, 6 tav, 7 tmx, 8 err, 9 tmo, 10 cls, 11 nou, "
       "12 pth, 13 nfe, 14 ufe, 15 gif, 16 bad, 17 txt, 18 jpg, 19 png, "
       "20 swf, 21 ico, 22 ssl, 28 sta, 31 stt, 25 204, 26 rdr, 27 pst, "
       "28 hed"},
      {0,
       0,
       {{"count", INT_MIN}, {"err", -5}, {"hed", INT_MAX}},
       "-2147483648 req, 2 avg, 4 rmx, 6 tav, 7 tmx, -5 err, 9 tmo, 10 cls, "
       "11 nou, 12 pth, 13 nfe, 14 ufe, 15 gif, 16 bad, 17 txt, 18 jpg, "
       "19 png, 20 swf, 21 ico, 22 ssl, 23 sta, 24 stt, 25 204, 26 rdr, "
       "27 pst, 2147483647 hed"},
      {1,
       1,
       {{"sta", INT_MAX}, {"stt", INT_MAX}},
       "1 req, 2 avg, 4 rmx, 6 tav, 7 tmx, 8 err, 9 tmo, 10 cls, 11 nou, "
       "12 pth, 13 nfe, 14 ufe, 15 gif, 16 bad, 17 txt, 18 jpg, 19 png, "
       "20 swf, 21 ico, 22 ssl, -2147483648 sta, -2147483648 stt, 25 204, "
       "26 rdr, 27 pst, 28 hed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh copy for each row, so that the changes of one row do not reach the next.
    counter_values values = distinct;
    for (const auto &[name, v] : c.changes) values[name] = v;
    set_counters(values);
    const stats_line line = get_stats(c.sta_offset, c.stt_offset);
    const std::string text = line.text;
    // The length must equal the text up to its terminating zero, so the two cannot drift apart.
    EXPECT_EQ(line.length, text.size());
    EXPECT_EQ(line_after_uptime(text), c.line);
    // The offsets belong to this one line. Were they stored, each later line would count them
    // again.
    EXPECT_EQ(read_counters(), values) << "the offsets changed a counter";
  }
  EXPECT_TRUE(take_log().empty());
}

// Relies on the fixture having zeroed the counters. A zero is printed like any other value and no
// field is left out; the uptime is cut off first because it depends on the clock and not on the
// counters.
TEST_F(Counters, StatisticsLineRightAfterStartIsAllZero) {
  EXPECT_EQ(line_after_uptime(get_stats(0, 0).text),
            "0 req, 0 avg, 0 rmx, 0 tav, 0 tmx, 0 err, 0 tmo, 0 cls, 0 nou, "
            "0 pth, 0 nfe, 0 ufe, 0 gif, 0 bad, 0 txt, 0 jpg, 0 png, 0 swf, "
            "0 ico, 0 ssl, 0 sta, 0 stt, 0 204, 0 rdr, 0 pst, 0 hed");
}

}  // namespace
