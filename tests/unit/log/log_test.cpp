// Logger: message rule, line format, console colouring, file output and its
// rotation.
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/files.h"

namespace fs = std::filesystem;
using hw::LogArg;
using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using namespace std::chrono_literals;

namespace {

// Builds a time point from local calendar fields, so the expected header texts hold in whatever
// time zone the tests run. struct tm counts years from 1900 and months from 0, hence the two
// subtractions. Milliseconds are added afterwards because struct tm holds whole seconds.
TimePoint Local(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value makes mktime work out for itself whether daylight saving applies; a fixed 0
  // could shift summer dates by an hour.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

using hw::test::ReadAll;

// Counts line ends, not lines: an unterminated tail is not counted. "a\nb" gives 1 here but two
// elements from SplitLines, so tests that must prove the last line is complete use this one.
size_t CountLines(const std::string &s) {
  return std::count(s.begin(), s.end(), '\n');
}

std::vector<std::string> SplitLines(const std::string &s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);)
    out.push_back(l);
  return out;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type. If stat fails,
// the failure is recorded and the zeroed struct makes the result 0.
unsigned Mode(const fs::path &p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets access and modification time alike, splitting the nanosecond count into seconds and
// remainder. The ASSERT leaves only this helper, so a caller goes on after a failure here.
void SetMtime(const fs::path &p, TimePoint t) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The form in which the tests expect a path to appear in a logger report. Nothing inside the path
// is escaped.
std::string Quoted(const fs::path &p) {
  std::string q(1, '"');
  q.append(p.native());
  q.push_back('"');
  return q;
}

// Creates missing parent directories and truncates a file that is already there. The stream is a
// temporary, so it is closed, and its content written out, before the function returns.
void Touch(const fs::path &p, const std::string &content = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

} // namespace

// ------------------------------------------------------------------ message
// rule

TEST(LogFormat, MessageRule) {
  struct Case {
    const char *msg;
    std::vector<LogArg> args;
    const char *want;
  };
  // Without arguments the message is taken as it stands, even "%s". With arguments but no verb to
  // take them, they are appended after a space, which is why "http server " ends up with two. A
  // doubled percent is no verb: it shrinks to one and "now" is still appended. Otherwise verbs are
  // filled in order, and gaps show as MISSING, NOVERB or EXTRA notes in the text.
  const Case cases[] = {
      {"listen address fail",
       {"0.0.0.0:8080"},
       "listen address fail 0.0.0.0:8080"},
      {"http server ",
       {hw::Error{"accept tcp: too many open files", {}}},
       "http server  accept tcp: too many open files"},
      {"dial 100% broken", {}, "dial 100% broken"},
      {"%s", {}, "%s"},
      {"rate 100%%", {"now"}, "rate 100% now"},
      {"sync %d from domain file success",
       {3},
       "sync 3 from domain file success"},
      {"%s is %v, list %v",
       {"flag", true, std::vector<std::string>{"a", "b"}},
       "flag is true, list [a b]"},
      {"two args", {1, -2}, "two args 1 -2"},
      {"empty list", {std::vector<std::string>{}}, "empty list []"},
      {"ratio %v", {1.5}, "ratio 1.5"},
      {"[%-4s] [%5s] [%03d]", {"ab", "cd", 7}, "[ab  ] [   cd] [007]"},
      {"missing %s and %s", {"one"}, "missing one and %!s(MISSING)"},
      {"trailing %", {"x"}, "trailing %!(NOVERB)%!(EXTRA x)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(hw::FormatMessage(c.msg, c.args), c.want);
  }
}

TEST(LogFormat, SafeTextEscapesControlBytesAndCaps) {
  struct Case {
    std::string in;
    size_t cap;
    std::string want;
  };
  // The cap measures the escaped output, while the "bytes more" figure counts input bytes. With
  // "ab\ncd" and cap 3, the two-byte escape no longer fits after "ab", so the line end, c and d
  // remain: 3 bytes more. With cap 4 the escape fits and 2 input bytes remain.
  const Case cases[] = {
      {"plain text \\ \"q\" caf\xc3\xa9", 1024,
       "plain text \\ \"q\" caf\xc3\xa9"},
      {"a\r\nb\tc", 1024, "a\\r\\nb\\tc"},
      {std::string("\0\x1b[31m\x7f", 7), 1024, "\\x00\\x1b[31m\\x7f"},
      {"abcdef", 4, "abcd (2 bytes more)"},
      {"abcd", 4, "abcd"},
      {"ab\ncd", 3, "ab (3 bytes more)"}, // an escape is never cut
      {"ab\ncd", 4, "ab\\n (2 bytes more)"},
      {"a\xc3\xa9"
       "b",
       2, "a (3 bytes more)"}, // nor a UTF-8 sequence
      {"a\xc3\xa9"
       "b",
       3, "a\xc3\xa9 (1 bytes more)"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac (3 bytes more)"},
      {"\xff\xfe\xfd", 2, "\xff\xfe (1 bytes more)"}, // not UTF-8: cut anywhere
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hw::LogSafeText(c.in, c.cap), c.want);
  }
}

TEST(LogFormat, RateLetsAFewThroughAndCountsTheRest) {
  hw::LogRate rate(5);
  // Starts at a value Take does not produce here, so the 0 checked below must have been written by
  // the call.
  long long hidden = -1;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(rate.Take(&hidden)) << i;
    EXPECT_EQ(hidden, 0);
  }
  // The budget of 5 is used up, and a refusal does not free a place for the next call.
  EXPECT_FALSE(rate.Take(&hidden));
  EXPECT_FALSE(rate.Take(&hidden));
}

TEST(LogFormat, TimeHeaderIsFixedWidthWithTruncatedMilliseconds) {
  struct Case {
    TimePoint t;
    const char *want;
  };
  // Digits below the millisecond are cut, never rounded: 42 ms plus 999 us still prints .042, and
  // the last nanosecond of 2024 does not spill over into 2025. The result is 24 bytes with its
  // trailing space, a width that other tests here use as an offset.
  const Case cases[] = {
      {Local(2024, 3, 5, 14, 7, 9, 42) + 999us, "2024/03/05 14:07:09.042 "},
      {Local(2024, 12, 31, 23, 59, 59, 999) + 999999ns,
       "2024/12/31 23:59:59.999 "},
      {Local(2001, 1, 2, 3, 4, 5, 6), "2001/01/02 03:04:05.006 "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(hw::LogTimeHeader(c.t), c.want);
  }
}

TEST(LogFormat, MidnightTaskFiresJustAfterNextLocalMidnight) {
  EXPECT_EQ(hw::LogNextMidnightForTest(Local(2024, 3, 5, 14, 7, 9)),
            Local(2024, 3, 6, 0, 0, 0) + 100ns);
  // An input that is exactly midnight gives the following midnight, not itself, so a task armed at
  // midnight cannot be due for the same instant again. The date also covers a leap day.
  EXPECT_EQ(hw::LogNextMidnightForTest(Local(2024, 2, 29, 0, 0, 0)),
            Local(2024, 3, 1, 0, 0, 0) + 100ns);
  EXPECT_EQ(hw::LogNextMidnightForTest(Local(2024, 12, 31, 23, 59, 59, 999)),
            Local(2025, 1, 1, 0, 0, 0) + 100ns);
}

// ------------------------------------------------------------------ outputs

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The counter keeps the tests of one process apart, and the process id keeps parallel test
    // processes apart.
    static std::atomic<int> seq{0};
    dir_ = fs::temp_directory_path() / ("hwlog-" + std::to_string(::getpid()) +
                                        "-" + std::to_string(seq++));
    // A crashed earlier run with the same process id may have left its directory behind; stale
    // files would upset the name and count checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    report_fd_ = ::open((dir_ / "report.txt").c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    console_fd_ = ::open((dir_ / "console.txt").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(report_fd_, 0);
    ASSERT_GE(console_fd_, 0);
    // The clock starts at a fixed instant before any hook is installed, so file names and headers
    // can be predicted: 2024-03-05, 10:00:00.000.
    SetTime(Local(2024, 3, 5, 10, 0, 0));
    // The hook captures the fixture itself, so the logger must have let go of it before the
    // fixture is destroyed; TearDown replaces the hooks for that reason.
    hooks_.clock = [this] {
      return TimePoint(Clock::duration(now_ns_.load()));
    };
    // With the timers off, a rotation at midnight happens only when a test asks for it, and not in
    // the background under a made-up date.
    hooks_.midnight_timers = false;
    hooks_.console_fd = console_fd_;
    hooks_.report_fd = report_fd_;
    // The logger's state is shared by the whole process, so each test first clears what the
    // previous one left and then installs its own hooks.
    hw::LogResetForTest();
    Apply();
  }
  void TearDown() override {
    // The order matters: queued lines go out while the descriptors are still open, and the default
    // hooks replace the ones naming these descriptors before they are closed.
    hw::LogDrainForTest();
    hw::LogResetForTest();
    hw::LogSetHooksForTest(hw::LogTestHooks{});
    ::close(report_fd_);
    ::close(console_fd_);
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A change to hooks_ is passed on by this call. Some tests use it in mid-run to change limits
  // while the log stays open, without a reset.
  void Apply() { hw::LogSetHooksForTest(hooks_); }
  // The number is a count of the clock's own ticks; Now and the clock hook turn it back with the
  // same duration type, so no unit conversion is involved.
  void SetTime(TimePoint t) { now_ns_ = t.time_since_epoch().count(); }
  TimePoint Now() const { return TimePoint(Clock::duration(now_ns_.load())); }
  // Unlike Console, this does not drain first: a report is expected to be in the file by the time
  // the logging call that caused it returns.
  std::string Reports() { return ReadAll(dir_ / "report.txt"); }
  std::string Console() {
    hw::LogDrainForTest(); // console lines are written by the logger's own
                           // thread
    return ReadAll(dir_ / "console.txt");
  }
  // Names directly in d, sorted, without the test's own capture files.
  std::vector<std::string> Names(const fs::path &d) {
    std::vector<std::string> out;
    // Looks at one level only and lists directories as well as files. The iteration order is
    // unspecified, so the result is sorted before tests compare it.
    for (auto &e : fs::directory_iterator(d)) {
      auto n = e.path().filename().string();
      if (n != "report.txt" && n != "console.txt")
        out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  int report_fd_ = -1, console_fd_ = -1;
  // Atomic because the test thread moves the time while other threads, such as concurrent writers,
  // may be reading it through the clock hook.
  std::atomic<Clock::rep> now_ns_{0};
  hw::LogTestHooks hooks_;
};

TEST_F(LogTest, ConsoleColoursTheTagOnly) {
  SetTime(Local(2024, 3, 5, 14, 7, 9, 42));
  hw::LogError("boom %d", 1);
  hw::LogWarn("careful");
  hw::LogInfo("listen address fail", "0.0.0.0:8080");
  EXPECT_EQ(Console(), "2024/03/05 14:07:09.042 \x1b[1;31m[E]\x1b[0m  boom 1\n"
                       "2024/03/05 14:07:09.042 \x1b[1;33m[W]\x1b[0m  careful\n"
                       "2024/03/05 14:07:09.042 \x1b[1;34m[I]\x1b[0m  listen "
                       "address fail 0.0.0.0:8080\n");
}

TEST_F(LogTest, EmptyFileNameKeepsColouredConsole) {
  hw::LogInit("");
  hw::LogError("x");
  EXPECT_NE(Console().find("\x1b[1;31m[E]\x1b[0m  x\n"), std::string::npos);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{});
}

// A console nobody drains holds no caller: lines that do not fit the queue are
// dropped, and once the output moves again their number follows the lines
// queued before them.
TEST_F(LogTest, StalledConsoleDropsLinesAndCountsThem) {
  // The pipe plays a stalled console: nobody reads it at first. Shrunk to 4096 bytes, it fills
  // after about 80 of these 51-byte lines, and 20000 lines are meant to overflow the logger's
  // queue as well.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  hooks_.console_fd = fds[1];
  Apply();
  hw::LogInit("");
  constexpr int kLines = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i)
      hw::LogInfo("line %05d", i);
    done = true;
  });
  // Deadlines use the steady clock, since the logger's own clock stands still in this test.
  // Waiting on a flag instead of joining turns a blocked logging call into a failure, not a hang.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done.load()) << "a logging call blocked on the stalled console";
  // Now drain the pipe, so that a blocked writer (a fault) could finish too.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  const std::string note_start = "\x1b[1;33m[W]\x1b[0m  log output stalled: ";
  // Appends what is available to out. When the pipe is empty it sleeps a millisecond and returns
  // false, so the polling loops around it neither block nor spin.
  auto read_some = [&] {
    char buf[65536];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
    std::this_thread::sleep_for(1ms);
    return false;
  };
  // Lines and counts of dropped lines, as far as read.
  size_t shown = 0, dropped = 0, notes = 0;
  std::vector<size_t> numbers;
  // Recounts everything read so far from zero, so repeated calls never count a line twice.
  auto tally = [&] {
    shown = dropped = notes = 0;
    numbers.clear();
    // A read can end in the middle of a line, so the text is cut after the last line end. Without
    // one, rfind gives npos, adding 1 wraps to 0, and nothing is counted.
    auto lines = SplitLines(out.substr(0, out.rfind('\n') + 1));
    for (const auto &l : lines) {
      if (l.rfind("2024/03/05 10:00:00.000 " + note_start, 0) == 0) {
        // Skips the 24-byte time header and the fixed start of the note, which leaves for example
        // "137 lines dropped".
        const std::string count = l.substr(24 + note_start.size());
        // The number must agree with its noun: "1 line dropped", but "2 lines dropped".
        EXPECT_EQ(count.substr(count.find(' ')),
                  std::stoul(count) == 1 ? " line dropped" : " lines dropped")
            << l;
        dropped += std::stoul(count);
        ++notes;
      } else if (auto at = l.find("\x1b[1;34m[I]\x1b[0m  line ");
                 at != std::string::npos) {
        // 21 is the length of the text searched for: 7 bytes of colour, 3 of tag, 4 of colour
        // reset, 2 spaces and 5 for "line ".
        numbers.push_back(std::stoul(l.substr(at + 21)));
        ++shown;
      }
    }
    return lines;
  };
  until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (!read_some())
      continue;
    tally();
    // Each line has to turn up exactly once, either printed or within a drop count, so the sum
    // tells when there is nothing more to wait for.
    if (done && shown + dropped == static_cast<size_t>(kLines))
      break;
  }
  // Joined only after the pipe has been read, because a writer stuck on the full pipe could not
  // finish before that.
  writer.join();
  // Logged once the writer is finished, so it serves as an end mark: reading goes on until it
  // shows up or the time is over.
  hw::LogInfo("after");
  until = std::chrono::steady_clock::now() + 10s;
  while (out.find("after\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    read_some();

  auto lines = tally();
  // The least that can be there is one line that got through, one drop note and "after"; the index
  // size() - 2 below also depends on this.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_GE(notes, 1u);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(shown + dropped, static_cast<size_t>(kLines));
  // Once the output moves again the count comes, and then the next line: right
  // before "after" when the writer's last lines were the dropped ones (a
  // console that caught up earlier showed its count earlier).
  EXPECT_NE(lines.back().find("\x1b[1;34m[I]\x1b[0m  after"), std::string::npos)
      << lines.back();
  if (numbers.empty() || numbers.back() != static_cast<size_t>(kLines - 1)) {
    EXPECT_EQ(lines[lines.size() - 2].rfind(
                  "2024/03/05 10:00:00.000 " + note_start, 0),
              0u)
        << lines[lines.size() - 2];
  }
  // The survivors keep their order.
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // Sorted and without equal neighbours means strictly rising, so no line was printed twice.
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
  // The logger still uses the pipe as its console, so its queue is emptied before both ends are
  // closed.
  hw::LogDrainForTest();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(LogTest, FileLinesHaveExactFormatAndConsoleIsDropped) {
  SetTime(Local(2024, 3, 5, 14, 7, 9, 42));
  hw::LogInfo("before");
  hw::LogInit((dir_ / "app.log").string());
  hw::LogInfo("sync %d from domain file success", 3);
  hw::LogWarn("w");
  hw::LogError("e");
  // Read without a flush or a drain: a thread that does not collect its lines has each one in the
  // file when the call returns.
  EXPECT_EQ(ReadAll(dir_ / "app.log"),
            "2024/03/05 14:07:09.042 [I]  sync 3 from domain file success\n"
            "2024/03/05 14:07:09.042 [W]  w\n"
            "2024/03/05 14:07:09.042 [E]  e\n");
  EXPECT_EQ(SplitLines(Console()).size(),
            1u); // only the line logged before set-up
  EXPECT_EQ(Reports(), "");
}

// A page from outside, with line ends and a line of our own shape, stays on one
// line, as an argument and as a message without arguments; long values are cut.
TEST_F(LogTest, OutsideTextStaysOnOneLineAndIsCapped) {
  SetTime(Local(2024, 3, 5, 14, 7, 9, 42));
  hw::LogInit((dir_ / "app.log").string());
  const std::string page =
      "<html>\r\n2099/01/01 00:00:00.000 [E]  forged\n</html>";
  const std::string shown =
      "<html>\\r\\n2099/01/01 00:00:00.000 [E]  forged\\n</html>";
  hw::LogError("can't forward hostname h:443", page);
  hw::LogWarn("transport h failed! " + page);
  // An ordinary argument is cut at 1024 bytes, which leaves 5000 - 1024 = 3976. LogArg::Long
  // carries its own cap, here 4096, and a message without arguments is also cut at 4096, leaving
  // 904 in both cases.
  hw::LogInfo("%s got %s", "u", std::string(5000, 'v'));
  hw::LogInfo("dump %s", LogArg::Long(std::string(5000, 'd'), 4096));
  hw::LogWarn(std::string(5000, 'm'));
  const auto lines = SplitLines(ReadAll(dir_ / "app.log"));
  // Exactly one line per call shows that none of the line ends in the page got through.
  ASSERT_EQ(lines.size(), 5u);
  const std::string head = "2024/03/05 14:07:09.042 ";
  EXPECT_EQ(lines[0], head + "[E]  can't forward hostname h:443 " + shown);
  EXPECT_EQ(lines[1], head + "[W]  transport h failed! " + shown);
  EXPECT_EQ(lines[2], head + "[I]  u got " + std::string(1024, 'v') +
                          " (3976 bytes more)");
  EXPECT_EQ(lines[3],
            head + "[I]  dump " + std::string(4096, 'd') + " (904 bytes more)");
  EXPECT_EQ(lines[4],
            head + "[W]  " + std::string(4096, 'm') + " (904 bytes more)");
}

TEST_F(LogTest, UnopenableFileReportsOnceAndDropsEverything) {
  // A regular file stands where the log's directory would have to be, so the directory cannot be
  // created, nor the log opened.
  Touch(dir_ / "plain", "not a directory");
  hw::LogInit((dir_ / "plain" / "app.log").string());
  hw::LogInfo("lost");
  hw::LogError("lost too");
  auto lines = SplitLines(Reports());
  // The single report comes from the failed set-up; the two lost lines add none of their own.
  ASSERT_EQ(lines.size(), 1u) << Reports();
  EXPECT_EQ(lines[0].rfind("logger: ", 0), 0u);
  EXPECT_NE(lines[0].find(Quoted(dir_ / "plain" / "app.log")),
            std::string::npos)
      << lines[0];
  // A log that could not be opened does not fall back to the console.
  EXPECT_EQ(Console(), "");
  EXPECT_FALSE(fs::exists(dir_ / "plain" / "app.log"));
}

TEST_F(LogTest, FifoIsWrittenButNeverRotatedAndWithoutReaderFailsAtOnce) {
  fs::path fifo = dir_ / "pipe.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  hw::LogInit(fifo.string()); // no reader: must not block
  EXPECT_EQ(SplitLines(Reports()).size(), 1u) << Reports();

  // Forgets the failed opening, so that the second LogInit starts afresh.
  hw::LogResetForTest();
  // With a limit of one line a regular file would rotate at the second line; three lines through
  // the pipe therefore show that it is exempt.
  hooks_.max_lines = 1;
  Apply();
  // The reader must exist before LogInit, since a non-blocking open of a FIFO for writing fails
  // without one. Opening the reading end without blocking succeeds even though there is no writer
  // yet.
  int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rfd, 0);
  hw::LogInit(fifo.string());
  for (int i = 0; i < 3; ++i)
    hw::LogInfo("through the pipe");
  char buf[512];
  ssize_t n = ::read(rfd, buf, sizeof buf);
  ::close(rfd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(CountLines(std::string(buf, static_cast<size_t>(n))), 3u);
  // Still the one report from the first half, so the second half raised none.
  EXPECT_EQ(SplitLines(Reports()).size(), 1u) << Reports();
  // The logger leaves the FIFO's mode alone, whereas a regular log file gets 0660.
  EXPECT_EQ(Mode(fifo), 0600u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"pipe.log"});
}

TEST_F(LogTest, ModesIgnoreUmaskAndMissingDirectoriesAreCreated) {
  // This mask would reduce a requested 0660 to 0600, so the modes below come out right only if the
  // logger sets them apart from creation. The checks before the mask is restored are EXPECTs,
  // which do not leave the test early.
  mode_t old = ::umask(077);
  hooks_.max_lines = 1;
  Apply();
  fs::path log = dir_ / "a" / "b" / "app.log";
  hw::LogInit(log.string());
  hw::LogInfo("one");
  EXPECT_EQ(Mode(log), 0660u);
  hw::LogInfo("two"); // rotates
  ::umask(old);
  // A rotated file loses its write permission, while the new open file has 0660 again.
  EXPECT_EQ(Mode(dir_ / "a" / "b" / "app.2024-03-05.001.log"), 0440u);
  EXPECT_EQ(Mode(log), 0660u);
  EXPECT_EQ(Reports(), "");
}

TEST_F(LogTest, LineLimitRotatesBeforeTheLineAndNumbersCountUp) {
  hooks_.max_lines = 3;
  Apply();
  fs::path log = dir_ / "app.log";
  hw::LogInit(log.string());
  for (int i = 1; i <= 7; ++i)
    hw::LogInfo("line", i);
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"app.2024-03-05.001.log",
                                      "app.2024-03-05.002.log", "app.log"}));
  EXPECT_EQ(CountLines(ReadAll(dir_ / "app.2024-03-05.001.log")), 3u);
  EXPECT_NE(ReadAll(dir_ / "app.2024-03-05.001.log").find("line 1\n"),
            std::string::npos);
  EXPECT_NE(ReadAll(dir_ / "app.2024-03-05.002.log").find("line 4\n"),
            std::string::npos);
  EXPECT_EQ(SplitLines(ReadAll(log)).size(), 1u);
  EXPECT_NE(ReadAll(log).find("line 7\n"), std::string::npos);
  EXPECT_EQ(Reports(), "");
}

TEST_F(LogTest, ByteLimitIsExceededByLessThanTheLastLine) {
  hooks_.max_bytes = 100;
  Apply();
  fs::path log = dir_ / "app.log";
  hw::LogInit(log.string());
  const std::string msg(30, 'x'); // 24 + 3 + 2 + 30 + 1 = 60 bytes a line
  for (int i = 0; i < 3; ++i)
    hw::LogInfo(msg);
  auto rotated = ReadAll(dir_ / "app.2024-03-05.001.log");
  // One line makes 60 bytes, under the limit, so the second is still accepted and brings the file
  // to 120. Only the third finds at least 100 bytes and rotates.
  EXPECT_EQ(rotated.size(), 120u);
  EXPECT_EQ(ReadAll(log).size(), 60u);
}

TEST_F(LogTest, ExistingNumberIsSkipped) {
  hooks_.max_lines = 1;
  Apply();
  // Number 001 is taken before the log starts, so the rotation caused by "b" must move on to 002
  // and leave this content alone.
  Touch(dir_ / "app.2024-03-05.001.log", "earlier run\n");
  hw::LogInit((dir_ / "app.log").string());
  hw::LogInfo("a");
  hw::LogInfo("b");
  EXPECT_EQ(ReadAll(dir_ / "app.2024-03-05.001.log"), "earlier run\n");
  EXPECT_NE(ReadAll(dir_ / "app.2024-03-05.002.log").find("[I]  a\n"),
            std::string::npos);
}

TEST_F(LogTest, RotatedNamesTakeTheExtensionOfTheLastElement) {
  struct Case {
    const char *name;
    const char *rotated;
  };
  // Only the last dot of the last path element counts. "d.dir/proxylog" has a dot in its directory
  // alone, so the date goes at the end; "app.txt.gz" is split before ".gz", not before ".txt".
  const Case cases[] = {
      {"app.log", "app.2024-03-05.001.log"},
      {"proxylog", "proxylog.2024-03-05.001.log"},
      {"d.dir/proxylog", "d.dir/proxylog.2024-03-05.001.log"},
      {"app.txt.gz", "app.txt.2024-03-05.001.gz"},
  };
  hooks_.max_lines = 1;
  Apply();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own log from a clean state. The limit set above stays in force, because
    // a reset does not undo the hooks.
    hw::LogResetForTest();
    hw::LogInit((dir_ / c.name).string());
    hw::LogInfo("a");
    hw::LogInfo("b");
    EXPECT_TRUE(fs::exists(dir_ / c.rotated));
    EXPECT_EQ(CountLines(ReadAll(dir_ / c.name)), 1u);
  }
}

TEST_F(LogTest, FirstLineOfANewDayRotatesAndMidnightThenFindsNothing) {
  SetTime(Local(2024, 3, 5, 23, 59, 59, 900));
  fs::path log = dir_ / "app.log";
  hw::LogInit(log.string());
  hw::LogInfo("late");
  SetTime(Local(2024, 3, 6, 0, 0, 0, 50));
  hw::LogInfo("early");
  // The rotated name carries the day of the rotation, not that of the lines inside: a line of the
  // 5th ends up in a file named for the 6th.
  EXPECT_EQ(ReadAll(dir_ / "app.2024-03-06.001.log"),
            "2024/03/05 23:59:59.900 [I]  late\n");
  EXPECT_EQ(ReadAll(log), "2024/03/06 00:00:00.050 [I]  early\n");
  // The line already opened a file on the new day, so the check sees the current day and must not
  // rotate a second time.
  hw::LogMidnightCheckForTest();
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"app.2024-03-06.001.log", "app.log"}));
}

TEST_F(LogTest, MidnightCheckRotatesAnIdleFileOnce) {
  fs::path log = dir_ / "app.log";
  hw::LogInit(log.string());
  hw::LogMidnightCheckForTest(); // same day: nothing to do
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"app.log"});
  // Moves the clock to the very instant a timer would be armed for, 100 ns past midnight, which
  // already counts as the new day.
  SetTime(hw::LogNextMidnightForTest(Now()));
  hw::LogMidnightCheckForTest();
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"app.2024-03-06.001.log", "app.log"}));
  // Midnight rotates even a file that never received a line.
  EXPECT_EQ(ReadAll(dir_ / "app.2024-03-06.001.log"), "");
  hw::LogMidnightCheckForTest(); // a later task of the same night
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"app.2024-03-06.001.log", "app.log"}));
  // A line stamped just before the reopening stays in the new file.
  SetTime(Now() - 1ms);
  hw::LogInfo("stale");
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"app.2024-03-06.001.log", "app.log"}));
  // The clock is 100 ns past midnight less 1 ms, so the stamp is 23:59:59.999 of the 5th. Its day
  // differs from the day of opening but is earlier, and only a later day causes a rotation.
  EXPECT_EQ(ReadAll(dir_ / "app.log"), "2024/03/05 23:59:59.999 [I]  stale\n");
  EXPECT_EQ(Reports(), "");
}

TEST_F(LogTest, ArmedMidnightTaskRotatesOnItsOwn) {
  // The opening sees 23:59:59; every later reading is past midnight. The armed
  // instant lies in the real past, so the background task fires at once.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const TimePoint before = Local(2024, 3, 5, 23, 59, 59),
                  after = Local(2024, 3, 6, 0, 0, 1);
  // The first reading gives the old day and all later ones the new day. The counter is shared so
  // that copies of the hook count together, and atomic because the background task reads the clock
  // too.
  hooks_.clock = [calls, before, after] {
    return (*calls)++ == 0 ? before : after;
  };
  hooks_.midnight_timers = true;
  Apply();
  hw::LogInit((dir_ / "app.log").string());
  const fs::path rotated = dir_ / "app.2024-03-06.001.log";
  // Polls for up to 5 seconds, 500 times 10 ms, and stops as soon as the rotated file appears.
  for (int i = 0; i < 500 && !fs::exists(rotated); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(rotated));
  hw::LogDrainForTest();
  EXPECT_FALSE(fs::exists(dir_ / "app.2024-03-06.002.log"));
  EXPECT_EQ(Reports(), "");
}

TEST_F(LogTest, CountsCarryOnFromAnExistingFile) {
  // Ten million lines less one: the first line reaches the limit, the second
  // rotates.
  fs::path log = dir_ / "big.log";
  {
    // A chunk of nothing but line ends makes every byte a line, so 9999999 lines cost just under
    // 10 MB. No limit is set through the hooks here: the test runs against the logger's default
    // limits.
    std::string chunk(1 << 20, '\n');
    std::ofstream f(log, std::ios::binary);
    size_t left = 9999999;
    while (left) {
      size_t n = std::min(left, chunk.size());
      f.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  hw::LogInit(log.string());
  hw::LogInfo("ten millionth");
  // The file now holds exactly ten million lines and is full, but stays in place until another
  // line arrives.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"big.log"});
  hw::LogInfo("next");
  // The added line has 43 bytes: 24 for the time, 3 for the tag, 2 spaces, 13 for the text and the
  // line end.
  EXPECT_EQ(fs::file_size(dir_ / "big.2024-03-05.001.log"), 9999999u + 43u);
  EXPECT_EQ(CountLines(ReadAll(log)), 1u);

  // Bytes: a file just under the limit takes one more line, then rotates.
  hw::LogResetForTest();
  fs::path sized = dir_ / "sized.log";
  {
    int fd = ::open(sized.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extending by ftruncate gives the file its size without writing data, 10 bytes short of the
    // byte limit. Its zero bytes contain no line ends, so the line limit plays no part.
    ASSERT_EQ(::ftruncate(fd, 268435456 - 10), 0);
    ::close(fd);
  }
  hw::LogInit(sized.string());
  hw::LogInfo("over");
  EXPECT_FALSE(fs::exists(dir_ / "sized.2024-03-05.001.log"));
  hw::LogInfo("rotates");
  // "over" makes a line of 24 + 3 + 2 + 4 + 1 = 34 bytes. It may cross the limit, since the file
  // was still below it when the line came.
  EXPECT_EQ(fs::file_size(dir_ / "sized.2024-03-05.001.log"),
            268435456u - 10u + 34u);
  EXPECT_EQ(CountLines(ReadAll(sized)), 1u);
  EXPECT_EQ(Reports(), "");
}

TEST_F(LogTest, DeletedFileIsReplacedAtTheNextRotation) {
  hooks_.max_lines = 3;
  Apply();
  fs::path log = dir_ / "app.log";
  hw::LogInit(log.string());
  hw::LogInfo("one");
  fs::remove(log);
  // The logger still holds the deleted file open, so "two" and "three" go into it without an error
  // and are gone with it, though they count towards the limit of 3.
  hw::LogInfo("two");
  hw::LogInfo("three");
  EXPECT_EQ(Reports(), ""); // nothing at once
  EXPECT_FALSE(fs::exists(log));
  hw::LogInfo("four"); // limit reached: rotation finds the file gone
  auto reports = SplitLines(Reports());
  ASSERT_EQ(reports.size(), 1u) << Reports();
  EXPECT_EQ(reports[0].rfind("logger: ", 0), 0u);
  EXPECT_NE(reports[0].find(Quoted(log)), std::string::npos);
  // There was nothing left to rename, so no numbered file appears, just a fresh log.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"app.log"});
  EXPECT_NE(ReadAll(log).find("[I]  four\n"), std::string::npos);
  EXPECT_EQ(CountLines(ReadAll(log)), 1u);
}

TEST_F(LogTest, FailedRenameReopensUnderItsName) {
  hooks_.max_lines = 2;
  // Behaves like a failing rename call, errno included, because the report is expected to carry
  // the system's text for that error.
  hooks_.rename = [](const std::string &, const std::string &) {
    errno = EACCES;
    return -1;
  };
  Apply();
  fs::path log = dir_ / "app.log";
  hw::LogInit(log.string());
  for (int i = 1; i <= 4; ++i)
    hw::LogInfo("line", i);
  // Lines 3 and 4 each find the limit reached and try again.
  auto reports = SplitLines(Reports());
  ASSERT_EQ(reports.size(), 2u) << Reports();
  EXPECT_NE(reports[0].find(Quoted(log)), std::string::npos);
  EXPECT_NE(reports[0].find(std::strerror(EACCES)), std::string::npos);
  // A failed rename costs no line: the same file is opened again and written on, past its limit.
  EXPECT_EQ(CountLines(ReadAll(log)), 4u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"app.log"});

  // A day change: after the failed rename today is the open day, so it is tried
  // once.
  hooks_.max_lines = 1000;
  Apply();
  SetTime(Local(2024, 3, 6, 8, 0, 0));
  hw::LogInfo("new day");
  hw::LogInfo("same day");
  // One report more than before: "new day" tries to rotate and fails, "same day" does not try
  // again.
  EXPECT_EQ(SplitLines(Reports()).size(), 3u) << Reports();
  EXPECT_EQ(CountLines(ReadAll(log)), 6u);
}

TEST_F(LogTest, FailedReopenLosesLinesUntilTheFileCanBeOpened) {
  fs::path log = dir_ / "app.log";
  hooks_.max_lines = 1;
  // Does the real rename first and then puts a directory in the log's place, so that the rotation
  // succeeds but the reopening cannot.
  hooks_.rename = [log](const std::string &from, const std::string &to) {
    int r = ::rename(from.c_str(), to.c_str());
    fs::create_directory(log); // the log name now names a directory
    return r;
  };
  Apply();
  hw::LogInit(log.string());
  hw::LogInfo("kept");
  hw::LogInfo("lost 1"); // rotates, reopen fails, line fails
  hw::LogInfo("lost 2"); // tries to reopen again
  auto after_failures = SplitLines(Reports());
  EXPECT_EQ(after_failures.size(), 4u) << Reports(); // reopen + write, twice
  for (const auto &l : after_failures) {
    EXPECT_EQ(l.rfind("logger: ", 0), 0u);
    EXPECT_NE(l.find(Quoted(log)), std::string::npos) << l;
  }
  // Clears the obstacle. The next line then finds the log closed, opens it again and is written,
  // with no further report.
  fs::remove(log);
  hooks_.max_lines = 1000;
  hooks_.rename = nullptr;
  Apply();
  hw::LogInfo("back");
  EXPECT_EQ(SplitLines(Reports()).size(), 4u) << Reports();
  EXPECT_EQ(SplitLines(ReadAll(log)).size(), 1u);
  EXPECT_NE(ReadAll(log).find("[I]  back\n"), std::string::npos);
  // This line was renamed away with its file before the reopening failed, so it is not among the
  // losses.
  EXPECT_NE(ReadAll(dir_ / "app.2024-03-05.001.log").find("kept"),
            std::string::npos);
  EXPECT_EQ(Mode(log), 0660u);
}

TEST_F(LogTest, AllNumbersTakenKeepsWritingAndReportsEachTime) {
  hooks_.max_lines = 1;
  Apply();
  // Takes every number the three digits allow, so a rotation on this day finds no free name.
  for (int n = 1; n <= 999; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "app.2024-03-05.%03d.log", n);
    Touch(dir_ / name);
  }
  fs::path log = dir_ / "app.log";
  hw::LogInit(log.string());
  hw::LogInfo("a");
  hw::LogInfo("b");
  hw::LogInfo("c");
  auto reports = SplitLines(Reports());
  // "a" fills the file; "b" and "c" each try to rotate, fail and report. Both are still written,
  // so the log holds 3 lines.
  ASSERT_EQ(reports.size(), 2u) << Reports();
  EXPECT_NE(reports[0].find(Quoted(log)), std::string::npos);
  EXPECT_EQ(CountLines(ReadAll(log)), 3u);
  EXPECT_FALSE(fs::exists(dir_ / "app.2024-03-05.1000.log"));
  // The files that held the numbers are still empty, so none was overwritten to make room.
  EXPECT_EQ(fs::file_size(dir_ / "app.2024-03-05.001.log"), 0u);
}

TEST_F(LogTest, RotationRemovesOnlyOldFilesOfThisLog) {
  fs::path logs = dir_ / "logs";
  const TimePoint now = Now();
  // A minute on either side of seven days, which pins down the age at which files are removed.
  const TimePoint old = now - 7 * 24h - 1min;
  const TimePoint recent = now - 7 * 24h + 1min;
  struct File {
    fs::path path;
    TimePoint mtime;
    bool removed;
  };
  // A file goes when its name starts with "app", ends in ".log", lies in or below the log's
  // directory and was last modified over seven days ago. The date in the name does not matter:
  // app.2024-02-26 is named for a day 8 days back but stays, because its modification time is
  // recent.
  const std::vector<File> files = {
      {logs / "app.2024-02-01.001.log", old, true},
      {logs / "sub" / "deep" / "app-old.log", old, true},
      {logs / "app.2024-02-26.001.log", recent, false},
      {logs / "app.2024-02-01.001.txt", old, false},
      {logs / "other.2024-02-01.001.log", old, false},
      {logs / "sub" / "xapp.log", old, false},
      {dir_ / "app.2024-02-01.001.log", old,
       false}, // outside the log's directory
  };
  for (const auto &f : files) {
    // The content comes first, since writing it would set the modification time back to the
    // present.
    Touch(f.path, "x");
    SetMtime(f.path, f.mtime);
  }
  fs::create_directories(logs / "app.dir.log"); // directories stay
  // Name and age of this directory would both qualify, so only its being a directory keeps it.
  SetMtime(logs / "app.dir.log", old);

  hooks_.max_lines = 1;
  Apply();
  hw::LogInit((logs / "app.log").string());
  hw::LogInfo("a");
  hw::LogInfo("b");
  // The second line rotated and with that started the removal; the drain lets the logger's
  // background work end before the checks.
  hw::LogDrainForTest();
  for (const auto &f : files) {
    SCOPED_TRACE(f.path.string());
    EXPECT_EQ(fs::exists(f.path), !f.removed);
  }
  EXPECT_TRUE(fs::is_directory(logs / "app.dir.log"));
  EXPECT_TRUE(fs::exists(logs / "app.2024-03-05.001.log"));
  EXPECT_TRUE(fs::exists(logs / "app.log"));
}

// With a bound on all files together, a file rotates at half of it and the
// oldest rotated files of this log go first, also those left by an earlier run;
// nothing else is touched.
TEST_F(LogTest, TotalSizeBoundRemovesTheOldestRotatedFiles) {
  const TimePoint now = Now();
  struct File {
    std::string name;
    size_t size;
    TimePoint mtime;
    bool kept;
  };
  // The budget of rotated files is 1000 - 500: the newest that fit stay.
  const std::vector<File> before = {
      {"app.2024-03-01.001.log", 300, now - 4h, false},
      {"app.2024-03-02.001.log", 300, now - 3h, false},
      {"app.2024-03-03.001.log", 200, now - 2h, true},
      {"app.2024-03-04.001.log", 200, now - 1h, true},
      {"app.2024-03-01.001.txt", 900, now - 5h, true}, // not this log's
      {"other.2024-03-01.001.log", 900, now - 5h, true},
      {"app-notes.log", 900, now - 5h, true},
  };
  for (const auto &f : before) {
    // All ages are within hours, so the seven-day rule removes nothing here. Counted from the
    // newest, 200 + 200 = 400 fits into 500, the next 300 would make 700, so that file and the
    // older one go.
    Touch(dir_ / f.name, std::string(f.size, 'x'));
    SetMtime(dir_ / f.name, f.mtime);
  }
  fs::path log = dir_ / "app.log";
  // The bound is applied at set-up already, before any line is logged or any rotation takes place.
  hw::LogInit(log.string(), 1000);
  hw::LogDrainForTest();
  for (const auto &f : before) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fs::exists(dir_ / f.name), f.kept);
  }

  // 60 bytes a line: the file rotates once it holds 500 bytes (9 lines, 540
  // bytes).
  const std::string msg(30, 'x');
  for (int i = 0; i < 9; ++i)
    hw::LogInfo(msg);
  // After 8 lines the file has 480 bytes, below 500, so the ninth is still accepted. The tenth,
  // logged next, rotates.
  EXPECT_EQ(fs::file_size(log), 540u);
  hw::LogInfo(msg);
  hw::LogDrainForTest();
  EXPECT_EQ(fs::file_size(log), 60u);
  // The newest rotated file stays although its 540 bytes alone exceed the budget of 500; the two
  // 200-byte files that had fitted before now have to go.
  EXPECT_EQ(fs::file_size(dir_ / "app.2024-03-05.001.log"), 540u);
  // 540 of 500 allowed: only the new file is left, never the open one.
  EXPECT_FALSE(fs::exists(dir_ / "app.2024-03-03.001.log"));
  EXPECT_FALSE(fs::exists(dir_ / "app.2024-03-04.001.log"));
  // Sharing the start of the name and the extension is not enough for this rule: app-notes.log
  // lacks the date and number of a rotated file and stays, large and old as it is.
  for (const char *other :
       {"app.2024-03-01.001.txt", "other.2024-03-01.001.log", "app-notes.log"})
    EXPECT_TRUE(fs::exists(dir_ / other)) << other;
  EXPECT_EQ(Reports(), "");
}

// Writers racing each other still fill every rotated file exactly as one writer
// would: by line count, and by byte count with exactly one line crossing the
// limit.
TEST_F(LogTest, ConcurrentLinesStayWholeAcrossRotations) {
  constexpr int kThreads = 8, kLines = 500;
  // "2024/03/05 10:00:00.000 [I]  thread 1 line 0042\n"
  const size_t kLineLen =
      24 + 3 + 2 + std::string("thread 1 line 0042").size() + 1;
  // Each case tests one limit and sets the other too high to matter. A line has 48 bytes, so the
  // byte limit is 481: ten lines make 480, still below it, and the eleventh crosses it. Every
  // rotated file must then hold 11 lines.
  struct Case {
    int64_t max_lines, max_bytes;
    size_t per_file;
  } cases[] = {{100, 268435456, 100},
               {10000000, static_cast<int64_t>(10 * kLineLen + 1), 11}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.per_file);
    fs::path d = dir_ / std::to_string(c.per_file);
    hw::LogResetForTest();
    hooks_.max_lines = c.max_lines;
    hooks_.max_bytes = c.max_bytes;
    Apply();
    hw::LogInit((d / "app.log").string());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          hw::LogInfo("thread %d line %04d", t, i);
      });
    }
    for (auto &th : threads)
      th.join();
    size_t total = 0;
    for (const auto &n : Names(d)) {
      auto lines = SplitLines(ReadAll(d / n));
      if (n == "app.log") {
        // The open file may be partly filled; the rotated ones must be exactly full.
        EXPECT_LE(lines.size(), c.per_file);
      } else {
        EXPECT_EQ(lines.size(), c.per_file) << n;
      }
      for (const auto &l : lines) {
        // A fixed start and a fixed length for every line show that no two writers' lines were
        // mixed or torn.
        ASSERT_EQ(l.rfind("2024/03/05 10:00:00.000 [I]  thread ", 0), 0u) << l;
        ASSERT_EQ(l.size() + 1, kLineLen) << l;
      }
      total += lines.size();
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
    // Rounds the division up: 4000 lines give 40 files of 100, or 364 files of 11, the last of
    // which holds 7.
    EXPECT_EQ(Names(d).size(),
              (kThreads * kLines + c.per_file - 1) / c.per_file);
  }
  EXPECT_EQ(Reports(), "");
}

namespace {

// A worker's loop in small: tasks run in order on one thread, which collects
// its log lines and writes them from a task of its own, as a worker's
// io_context does.
class Loop {
public:
  Loop() : thread_([this] { run(); }) {}
  // The empty function is the stop signal. It goes behind everything already queued, so those
  // tasks still run before the join returns.
  ~Loop() {
    post({});
    thread_.join();
  }
  void post(std::function<void()> f) {
    // Also called from tasks on the loop's own thread, which works because run releases the mutex
    // before it calls a task.
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(f));
    cv_.notify_one();
  }

private:
  void run() {
    // The logger calls this function when it has lines waiting. It queues the write behind the
    // tasks already posted, so the current task finishes first and its lines go out in one write.
    hw::LogCollectOnThisThread(
        [this] { post([] { hw::LogWriteCollected(); }); });
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !tasks_.empty(); });
        f = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Tasks queued behind the stop signal are not run, a scheduled write among them.
      if (!f)
        break;
      f();
    }
    hw::LogStopCollecting();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  // Declared last so that the mutex, the condition variable and the queue exist before the thread
  // starts to use them.
  std::thread thread_;
};

} // namespace

TEST_F(LogTest, CollectingThreadWritesItsLinesTogetherAndInTime) {
  // What a collecting thread's lines look like to a reader while the task that
  // made them still runs (0: not written yet), and what the file holds once the
  // loop has turned.
  struct Case {
    const char *name;
    int64_t max_lines;
    std::function<void(const fs::path &log)>
        during; // on the main thread, the task waiting
    size_t lines_during;
    std::vector<std::string> files_after;
  };
  // The five worker lines are held back while their task is blocked, so a reader sees 0. A flush
  // from the main thread brings out all 5. In the last case they count towards the limit of 6
  // though unwritten: "main 1" is the sixth line, and "main 2" rotates, which makes 5 + 2 = 7
  // lines in two files.
  std::vector<Case> cases = {
      {"one turn, one write", 10000000, nullptr, 0, {"app.log"}},
      {"a flush writes other threads' lines",
       10000000,
       [](const fs::path &) { hw::LogFlush(); },
       5,
       {"app.log"}},
      {"a rotation writes them first, into the file they were counted in",
       6,
       [](const fs::path &) {
         hw::LogInfo("main 1"); // the 6th line: fills the file
         hw::LogInfo("main 2"); // rotates
       },
       7,
       {"app.2024-03-05.001.log", "app.log"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = dir_ / std::to_string(&c - cases.data());
    fs::path log = d / "app.log";
    hw::LogResetForTest();
    hooks_.max_lines = c.max_lines;
    Apply();
    hw::LogInit(log.string());
    // logged tells the main thread that the five lines are made; go lets the worker task end. They
    // are declared outside the block below, so they outlive the loop whose tasks refer to them.
    std::promise<void> go, logged;
    std::promise<size_t> seen_after;
    {
      Loop loop;
      loop.post([&] {
        for (int i = 1; i <= 5; ++i)
          hw::LogInfo("worker", i);
        // Runs after the write the first line scheduled.
        loop.post(
            [&] { seen_after.set_value(SplitLines(ReadAll(log)).size()); });
        logged.set_value();
        // Holding the task here keeps the loop from turning, so the scheduled write cannot run
        // while the main thread looks at the files.
        go.get_future().wait();
      });
      logged.get_future().wait();
      if (c.during)
        c.during(log);
      size_t lines = 0;
      for (const auto &n : Names(d))
        lines += SplitLines(ReadAll(d / n)).size();
      EXPECT_EQ(lines, c.lines_during);
      go.set_value();
      auto f = seen_after.get_future();
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      // Without a rotation the log must hold all five worker lines by now. After one they are in
      // the rotated file, and the log itself has only "main 2".
      EXPECT_GE(f.get(), c.files_after.size() == 1 ? 5u : 1u);
    }
    EXPECT_EQ(Names(d), c.files_after);
    std::string all;
    // The rotated name sorts before "app.log", so joining the files in this order gives the lines
    // in the order they were written.
    for (const auto &n : c.files_after)
      all += ReadAll(d / n);
    std::vector<std::string> worker;
    for (const auto &l : SplitLines(all)) {
      // The worker lines are cut after the 24-byte time and the 5 bytes of tag and spaces, which
      // leaves the bare message.
      if (l.find("worker") != std::string::npos)
        worker.push_back(l.substr(24 + 5));
    }
    EXPECT_EQ(worker,
              (std::vector<std::string>{"worker 1", "worker 2", "worker 3",
                                        "worker 4", "worker 5"}));
    if (c.files_after.size() == 2) {
      auto old = SplitLines(ReadAll(d / c.files_after[0]));
      EXPECT_EQ(old.size(), 6u);
      EXPECT_EQ(SplitLines(ReadAll(log)).size(), 1u);
      EXPECT_NE(ReadAll(log).find("main 2\n"), std::string::npos);
    }
  }
  EXPECT_EQ(Reports(), "");
}

TEST_F(LogTest, CollectedLinesOlderThanFiftyMillisecondsGoAtTheNextLine) {
  fs::path log = dir_ / "app.log";
  hw::LogInit(log.string());
  std::promise<std::pair<size_t, size_t>> seen;
  {
    Loop loop;
    loop.post([&] {
      hw::LogInfo("first");
      // Still inside the task that logged the line, so the scheduled write has had no chance to
      // run and the file is empty.
      size_t before = SplitLines(ReadAll(log)).size();
      // Really sleeps past the 50 ms. The fixture's clock stands still meanwhile, so the age of
      // held lines cannot be taken from the clock hook.
      std::this_thread::sleep_for(60ms);
      hw::LogInfo("second");
      // The second line found the first one overdue and took it along, so both are in the file
      // before the task ends.
      seen.set_value({before, SplitLines(ReadAll(log)).size()});
    });
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::pair<size_t, size_t>{0, 2}));
  }
  EXPECT_EQ(SplitLines(ReadAll(log)).size(), 2u);
}

TEST_F(LogTest, AQuietThreadWritesItsLoneLinesAtOnceAndCollectsAgainWhenBusy) {
  // After a turn that made one line, the next line is written while its task
  // still runs (a scheduled write would cost the idle thread a poll of its
  // own); lines that then come close together are collected again.
  fs::path log = dir_ / "app.log";
  hw::LogInit(log.string());
  auto lines = [&] { return SplitLines(ReadAll(log)).size(); };
  std::promise<std::vector<size_t>> seen;
  {
    Loop loop;
    loop.post([&] {
      hw::LogInfo("lone 1");
      // Posted after "lone 1" has scheduled its write, so this task runs behind that write and
      // finds one line in the file.
      loop.post([&] { // after the write the line scheduled
        std::vector<size_t> v;
        v.push_back(lines()); // the first turn's line, written by its own task
        std::this_thread::sleep_for(5ms);
        hw::LogInfo("lone 2");
        v.push_back(lines()); // written at once
        for (int i = 1; i <= 3; ++i)
          hw::LogInfo("busy", i);
        v.push_back(lines()); // the burst: the first of it at once at most
        seen.set_value(v);
      });
    });
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto v = f.get();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[1], 2u);
    // Two lines were there before the burst, and at most its first line may be written at once;
    // the other two must be held back.
    EXPECT_LE(v[2], 3u);
  }
  auto all = SplitLines(ReadAll(log));
  // The loop has been joined by now, so the lines held back in the burst must also be in the file:
  // 2 lone and 3 busy ones.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_NE(all.back().find("busy 3"), std::string::npos);
}
