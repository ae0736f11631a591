/*
 * Pins down the trace output character by character: line layout, group masks, expansion,
 * size-limited files, backups, data blocks and several threads at once. Each fixture test gets a
 * new trace, a sink that collects the debugger output and a temporary directory, so it can compare
 * what reached the debugger with what reached the files. A formatted line comes from expand, which
 * takes the trace's lock, and then write, which gives it back, so the two calls belong together on
 * one thread. write does not look at the masks; the line helper asks kxcmnTraceOn first. The last
 * two tests do without the fixture.
 */
#include "common/KXCmnTrace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/KXCmnObject.h"
#include "common/KXCmnRuntime.h"
#include "platform/win/utf.h"

namespace {

namespace fs = std::filesystem;

std::string utf8(const std::wstring& text) { return kxwin::toUtf8(text); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps the bytes exactly as written, so sizes and \r\n line ends can be compared
  // directly.
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Sets a file's last-write time, seconds after an arbitrary base.
void setWriteTime(const fs::path& path, int seconds) {
  // The times are set explicitly because files written one right after the other could get equal
  // or nearly equal times. Just their order matters to the tests.
  fs::last_write_time(path, fs::file_time_type() + std::chrono::hours(24 * 365 * 50) + std::chrono::seconds(seconds));
}

size_t countLines(const std::string& text) {
  size_t n = 0;
  // Counts line ends, not lines: "a\r\nb" gives 1, since text after the last \r\n is not counted.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++n;
  return n;
}

std::wstring padded(const std::wstring& text, size_t width) {
  // Has the effect of %-60.60s in the line format: cut to the width first, then fill with spaces
  // on the right.
  std::wstring out = text.substr(0, width);
  out.resize(width, L' ');
  return out;
}

std::wstring threadIdText() {
  wchar_t text[8];
  // The thread id column holds the last four digits, with leading zeros: id 70012 gives "0012".
  // Eight characters leave room for these four and the terminator.
  swprintf(text, 8, L"%04u", GetCurrentThreadId() % 10000);
  return text;
}

// A fresh trace for each test, the debugger output captured, and a
// directory of its own for the trace files.
class KXCmnTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kxtrace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    // Installed before the trace is created, so its output is collected from the start. The sink
    // runs on whichever thread writes, hence the lock.
    kxwin::setDebugOutputSink([this](const std::wstring& text) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_debugOutput.push_back(text);
    });
    KXCmnTrace::create();
    trace = getTrace();
  }
  void TearDown() override {
    // The trace ends while the sink is still installed, so lines written by destroy are collected
    // too. The sink refers to this fixture and must be removed before the fixture goes. A test may
    // already have destroyed the trace, so destroy has to accept a second call.
    KXCmnTrace::destroy();
    kxwin::setDebugOutputSink({});
    fs::remove_all(m_dir);
  }

  std::vector<std::wstring> debugOutput() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_debugOutput;
  }
  std::wstring lastDebugLine() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_debugOutput.empty() ? std::wstring() : m_debugOutput.back();
  }
  fs::path path(const char* name) const { return m_dir / name; }
  std::wstring name(const char* file) const { return path(file).wstring(); }

  // The way every caller writes a line.
  void line(WORD level, DWORD group, const wchar_t* traceId, const wchar_t* text) {
    // kxcmnTraceOn gives null when the level's mask leaves the group out. expand is then not
    // called, so no text is formatted and no lock is left held.
    if (KXCmnTrace* t = kxcmnTraceOn(level, group)) t->write(level, group, traceId, t->expand(L"%s", text));
  }

  KXCmnTrace* trace = nullptr;
  fs::path m_dir;

 private:
  std::mutex m_lock;
  std::vector<std::wstring> m_debugOutput;
};

// ---------------------------------------------------------------------------
// The line.

TEST_F(KXCmnTraceTest, LineByteForByte) {
  // The local time is taken before and after the write, because the day or the hour may change in
  // between; the line may match either one.
  SYSTEMTIME before{};
  GetLocalTime(&before);
  trace->write(KXCMN_TRACE_ERROR, 0x1, L"[SRD|00000001| srv]", trace->expand(L"%s %lu", L"failed", 42u));
  const std::wstring line = lastDebugLine();
  // "%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-60.60s %-1.400s\r\n"
  const std::wstring head = L"E OPC " + threadIdText() + L" ";
  const std::wstring tail = L" " + padded(L"[SRD|00000001| srv]", 60) + L" failed 42\r\n";
  // The head has 11 characters ("E OPC ", four digits, a space), the time 15 (dd-hh:mm:ss.mmm) and
  // the tail 73 (a space, the 60-wide id, a space, "failed 42" and \r\n), 99 in all.
  ASSERT_EQ(line.size(), head.size() + 15 + tail.size());
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.substr(head.size() + 15), tail);
  const std::wstring time = line.substr(head.size(), 15);
  EXPECT_TRUE(std::regex_match(utf8(time), std::regex(R"(\d\d-\d\d:\d\d:\d\d\.\d\d\d)"))) << utf8(time);
  SYSTEMTIME after{};
  GetLocalTime(&after);
  const int day = std::stoi(time.substr(0, 2));
  EXPECT_TRUE(day == before.wDay || day == after.wDay) << "day of the month " << day;
  const int hour = std::stoi(time.substr(3, 2));
  EXPECT_TRUE(hour == before.wHour || hour == after.wHour) << "local hour " << hour;
}

TEST_F(KXCmnTraceTest, LevelLettersAndGroupTags) {
  // Indexed by the level value, 0 to 3. The debug level has a blank as its letter, so its lines
  // begin with two spaces.
  const wchar_t letters[] = {L'E', L'W', L'I', L' '};
  for (WORD level = 0; level < 4; ++level) {
    trace->write(level, 0x200, L"", trace->expand(L"x"));
    EXPECT_EQ(lastDebugLine().substr(0, 6), std::wstring(1, letters[level]) + L" SRV ");
  }
  struct Case {
    DWORD group;
    const wchar_t* tag;
  };
  // A tag belongs to a whole group word, not to its bits: 0x1 and 0x2 have tags but 0x3 is blank,
  // and 0xFF0000 is QXR while 0x00200000, one bit of it, is blank.
  const Case cases[] = {
      {0x1, L"OPC"},        {0x2, L"OPA"},        {0x4, L"OpC"},        {0x8, L"OpA"},      {0x40, L"REF"},
      {0x80, L"OLG"},       {0x200, L"SRV"},      {0x800, L"ENT"},      {0xFF0000, L"QXR"}, {0xFFFF000F, L"ALL"},
      {0x3, L"   "},        {0x10, L"   "},       {0x100, L"   "},      {0x2000, L"   "},   {0x10000000, L"   "},
      {0x01000000, L"   "}, {0x00010000, L"   "}, {0x00200000, L"   "}, {0, L"   "},
  };
  for (const Case& c : cases) {
    trace->write(KXCMN_TRACE_INFO, c.group, L"", trace->expand(L"x"));
    EXPECT_EQ(lastDebugLine().substr(2, 4), std::wstring(c.tag) + L" ") << std::hex << c.group;
  }
}

// Application groups take their tags from the application's handler; other
// words keep the table, and the tag column stays three characters wide.
TEST_F(KXCmnTraceTest, ApplicationGroupTags) {
  trace->setGroupTagHandler([](DWORD group) -> const wchar_t* {
    switch (group) {
      case 0x01000000: return L"APP";
      case 0x02000000: return L"LONGER";
      case 0x04000000: return L"A";
      case 0x10: return L"BAD";  // not an application group: never asked
      default: return nullptr;
    }
  });
  struct Case {
    DWORD group;
    const wchar_t* tag;
  };
  // The handler's answer is cut or filled to three characters, and null gives blanks. 0x10 stays
  // blank although the handler has a text for it, and 0x1 keeps the tag of the table.
  const Case cases[] = {{0x01000000, L"APP"}, {0x02000000, L"LON"}, {0x04000000, L"A  "},
                        {0x08000000, L"   "}, {0x10, L"   "},       {0x01000001, L"   "},
                        {0x1, L"OPC"}};
  for (const Case& c : cases) {
    trace->write(KXCMN_TRACE_INFO, c.group, L"", trace->expand(L"x"));
    EXPECT_EQ(lastDebugLine().substr(2, 4), std::wstring(c.tag) + L" ") << std::hex << c.group;
  }
}

TEST_F(KXCmnTraceTest, ColumnsAreCut) {
  const std::wstring longId(70, L'i');
  const std::wstring longText(450, L't');
  // The text is passed directly, without expand, so the cut to 400 characters seen here is made by
  // write itself.
  trace->write(KXCMN_TRACE_INFO, 0x1, longId.c_str(), longText.c_str());
  const std::wstring line = lastDebugLine();
  const size_t idStart = 6 + 5 + 16;  // letter, tag, thread id, time
  // The 70 characters of the id are cut to 60 and the 450 of the text to 400. The line end comes
  // after the cut, so it is never lost.
  EXPECT_EQ(line.substr(idStart), longId.substr(0, 60) + L" " + longText.substr(0, 400) + L"\r\n");

  // An empty text still fills the text column's minimum width of one.
  trace->write(KXCMN_TRACE_INFO, 0x1, nullptr, nullptr);
  EXPECT_EQ(lastDebugLine().substr(idStart), std::wstring(60, L' ') + L"  \r\n");
}

TEST_F(KXCmnTraceTest, LineWithoutHeaderIsTheTextAlone) {
  trace->write(KXCMN_TRACE_INFO, 0x1, L"[id]", L"just this", FALSE);
  // With FALSE as the last argument the id is left out as well, and no line end is added. The
  // limit of 400 characters still holds, as the next write shows.
  EXPECT_EQ(lastDebugLine(), L"just this");
  const std::wstring longText(401, L'a');
  trace->write(KXCMN_TRACE_INFO, 0x1, L"[id]", longText.c_str(), FALSE);
  EXPECT_EQ(lastDebugLine(), longText.substr(0, 400));
}

TEST_F(KXCmnTraceTest, ThreadIdOfTheWritingThread) {
  std::wstring expected;
  std::thread writer([&] {
    // Taken inside the new thread, because the column must show the id of the thread that writes
    // and not that of the test.
    expected = threadIdText();
    trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"from a thread"));
  });
  writer.join();
  EXPECT_EQ(lastDebugLine().substr(6, 4), expected);
}

// The default error mask is 0xFFFF000F, so group 0x40 is
// off at every level; group 0x200000 is on at the info level.
TEST_F(KXCmnTraceTest, DefaultMasks) {
  EXPECT_EQ(trace->getLevelMask(KXCMN_TRACE_ERROR), 0xFFFF000Fu);
  EXPECT_EQ(trace->getLevelMask(KXCMN_TRACE_WARNING), 0xFFFF000Fu);
  EXPECT_EQ(trace->getLevelMask(KXCMN_TRACE_INFO), 0x00200000u);
  EXPECT_EQ(trace->getLevelMask(KXCMN_TRACE_DEBUG), 0u);
  // 0xFFFF000F covers bits 0 to 3 and 16 to 31, so 0x40 (bit 6) is off. 0x200000 is bit 21, the
  // one bit set in the info mask. The debug mask is 0, so even a group with all bits set gives no
  // line.
  line(KXCMN_TRACE_ERROR, 0x40, L"", L"error REF");
  line(KXCMN_TRACE_INFO, 0x40, L"", L"info REF");
  line(KXCMN_TRACE_ERROR, 0x1, L"", L"error OPC");
  line(KXCMN_TRACE_INFO, 0x200000, L"", L"info QXR");
  line(KXCMN_TRACE_DEBUG, 0xFFFFFFFF, L"", L"debug");
  const auto output = debugOutput();
  ASSERT_EQ(output.size(), 2u);
  EXPECT_NE(output[0].find(L"error OPC"), std::wstring::npos);
  EXPECT_NE(output[1].find(L"info QXR"), std::wstring::npos);
  trace->setLevels(0x40, 0, 0, 0);
  line(KXCMN_TRACE_ERROR, 0x40, L"", L"error REF");
  EXPECT_EQ(debugOutput().size(), 3u);
}

TEST_F(KXCmnTraceTest, ExpandCutsAndReportsFormatErrors) {
  const std::wstring longText(500, L'x');
  const wchar_t* text = trace->expand(L"%s", longText.c_str());
  EXPECT_EQ(std::wstring(text), longText.substr(0, 400));
  // Each expand in this test is followed by a write, because expand returns with the lock held and
  // only write gives it back.
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", text);
  text = trace->expand(L"%n", nullptr);  // refused by the formatter
  EXPECT_STREQ(text, L"EXCEPTION in KXCmnTrace::expand");
  // expand returns its error text instead of throwing, and the caller passes that to write like
  // any other text.
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", text);
  EXPECT_NE(lastDebugLine().find(L"EXCEPTION in KXCmnTrace::expand"), std::wstring::npos);
}

// expand keeps the lock and write gives it back: another thread can write
// only after the line is out, and a write without expand leaves no hold.
TEST_F(KXCmnTraceTest, ExpandHoldsTheLockUntilWrite) {
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", L"no expand");  // gives nothing back
  const wchar_t* text = trace->expand(L"first");
  std::atomic<bool> written{false};
  std::thread other([&] {
    trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"second"));
    written = true;
  });
  // Gives the other thread time to reach its expand, where it has to wait. written would be true
  // by now if expand had not kept the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written.load());
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", text);
  other.join();
  const auto output = debugOutput();
  ASSERT_EQ(output.size(), 3u);
  EXPECT_NE(output[1].find(L"first"), std::wstring::npos);
  EXPECT_NE(output[2].find(L"second"), std::wstring::npos);
}

TEST_F(KXCmnTraceTest, WriteKeepsTheCallersLastError) {
  SetLastError(1234);
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"x"));
  EXPECT_EQ(GetLastError(), 1234u);
}

// ---------------------------------------------------------------------------
// Files.

TEST_F(KXCmnTraceTest, LinesGoToTheFileInUtf8) {
  ASSERT_TRUE(trace->setFile(name("trace.txt").c_str(), 0, nullptr, 0xFFFFFFFF));
  EXPECT_EQ(std::wstring(trace->getFileName()), name("trace.txt"));
  EXPECT_EQ(std::wstring(trace->getSecondFileName()), L"");
  trace->write(KXCMN_TRACE_WARNING, 0x800, L"[ENT]", trace->expand(L"Gr\u00fc\u00dfe %d", 5));
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", L"raw", FALSE);
  const auto output = debugOutput();
  ASSERT_EQ(output.size(), 2u);
  // The file gets the same text as the debugger, as UTF-8. The raw second entry brings no line end
  // of its own, so the file ends with "raw".
  EXPECT_EQ(readFile(path("trace.txt")), utf8(output[0]) + utf8(output[1]));
  // The literal is split before the e because a hex escape takes in all hex digits that follow;
  // unsplit, \x9Fe would be read as one escape.
  EXPECT_NE(readFile(path("trace.txt")).find("Gr\xC3\xBC\xC3\x9F" "e 5\r\n"), std::string::npos);
}

TEST_F(KXCmnTraceTest, TwoFilesSwitchWhenTheCheckFindsTheCurrentOneLarger) {
  ASSERT_TRUE(trace->setFile(name("a.txt").c_str(), 0, name("b.txt").c_str(), 1000000));
  const std::wstring text(400, L'x');
  // Each line is 490 bytes: the check after line 2048 is the first that
  // finds more than 1,000,000 bytes.
  for (int i = 1; i <= 2048; ++i) trace->write(KXCMN_TRACE_INFO, 0x1, L"", text.c_str());
  EXPECT_EQ(fs::file_size(path("a.txt")), 2048u * 490u);
  EXPECT_EQ(fs::file_size(path("b.txt")), 0u);
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"line 2049"));
  EXPECT_EQ(fs::file_size(path("a.txt")), 2048u * 490u);
  const std::string second = readFile(path("b.txt"));
  EXPECT_EQ(countLines(second), 1u);
  EXPECT_NE(second.find("line 2049"), std::string::npos);
}

TEST_F(KXCmnTraceTest, TheSizeIsCheckedEvery256Lines) {
  // With a maximum of 0 a file with content is too large at each check, so the files change places
  // every 256 lines and the interval becomes visible.
  ASSERT_TRUE(trace->setFile(name("a.txt").c_str(), 0, name("b.txt").c_str(), 0));
  for (int i = 1; i <= 255; ++i) trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"line %d", i));
  EXPECT_EQ(countLines(readFile(path("a.txt"))), 255u);
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"line 256"));  // checked: to b, emptied
  for (int i = 257; i <= 511; ++i) trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"line %d", i));
  EXPECT_EQ(countLines(readFile(path("a.txt"))), 256u);
  EXPECT_EQ(countLines(readFile(path("b.txt"))), 255u);
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"line 512"));  // back to a, which is emptied
  EXPECT_EQ(fs::file_size(path("a.txt")), 0u);
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"line 513"));
  const std::string first = readFile(path("a.txt"));
  EXPECT_EQ(countLines(first), 1u);
  EXPECT_NE(first.find("line 513"), std::string::npos);
  EXPECT_EQ(countLines(readFile(path("b.txt"))), 256u);
}

TEST_F(KXCmnTraceTest, OneFileIsEmptiedWhenLarger) {
  // An empty second name means there is no second file, so the one file is emptied in place. 256
  // lines of at least 96 bytes make 24,576 bytes or more, well over the 10,000 allowed.
  ASSERT_TRUE(trace->setFile(name("one.txt").c_str(), 0, L"", 10000));
  for (int i = 1; i <= 256; ++i) trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"line %d", i));
  EXPECT_EQ(fs::file_size(path("one.txt")), 0u);
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"line 257"));
  EXPECT_EQ(countLines(readFile(path("one.txt"))), 1u);
  // Below the maximum nothing is emptied.
  ASSERT_TRUE(trace->setFile(name("one.txt").c_str(), 0, L"", 1000000));
  // 300 lines include at least one size check, wherever the count of 256 begins. At no more than
  // 98 bytes a line they stay under 29,400 bytes, far below the maximum.
  for (int i = 1; i <= 300; ++i) trace->write(KXCMN_TRACE_INFO, 0x1, L"", trace->expand(L"line %d", i));
  EXPECT_EQ(countLines(readFile(path("one.txt"))), 300u);
}

TEST_F(KXCmnTraceTest, BackupsAreLimitedTo50) {
  // A count above the limit is cut down to 50 and not refused: setFile still succeeds.
  EXPECT_TRUE(trace->setFile(name("t.txt").c_str(), 80, nullptr, 0xFFFFFFFF));
  EXPECT_EQ(trace->getBackups(), 50u);
  EXPECT_TRUE(trace->setFile(name("t.txt").c_str(), 50, nullptr, 0xFFFFFFFF));
  EXPECT_EQ(trace->getBackups(), 50u);
}

TEST_F(KXCmnTraceTest, BackupsShiftAndTheOlderFileComesFirst) {
  writeFile(path("trace_currentA.log"), "older lines\r\n");
  writeFile(path("trace_currentB.log"), "newer lines\r\n");
  setWriteTime(path("trace_currentA.log"), 10);
  setWriteTime(path("trace_currentB.log"), 20);
  writeFile(path("trace_backup#1.log"), "backup one");
  writeFile(path("trace_backup#2.log"), "backup two");
  // The limit of 2 drops the old backup 2; backup 1 moves up to its place, and the two current
  // files are joined as the new backup 1. In the names "_currentA.log" becomes "_backup#1.log" and
  // so on. The current files then start empty.
  ASSERT_TRUE(trace->setFile(name("trace_currentA.log").c_str(), 2, name("trace_currentB.log").c_str(), 0xFFFFFFFF));
  EXPECT_EQ(readFile(path("trace_backup#2.log")), "backup one");
  EXPECT_EQ(readFile(path("trace_backup#1.log")), "older lines\r\nnewer lines\r\n");
  EXPECT_FALSE(fs::exists(path("trace_backup#3.log")));
  EXPECT_EQ(fs::file_size(path("trace_currentA.log")), 0u);
  EXPECT_EQ(fs::file_size(path("trace_currentB.log")), 0u);
}

TEST_F(KXCmnTraceTest, ANewerFirstFileIsAppendedToTheSecond) {
  writeFile(path("trace_currentA.log"), "newer lines\r\n");
  writeFile(path("trace_currentB.log"), "older lines\r\n");
  setWriteTime(path("trace_currentA.log"), 20);
  setWriteTime(path("trace_currentB.log"), 10);
  ASSERT_TRUE(trace->setFile(name("trace_currentA.log").c_str(), 1, name("trace_currentB.log").c_str(), 0xFFFFFFFF));
  // The order follows the write times and not the names: B is older here, so its text comes first
  // in the backup.
  EXPECT_EQ(readFile(path("trace_backup#1.log")), "older lines\r\nnewer lines\r\n");
}

TEST_F(KXCmnTraceTest, AnEmptySecondFileIsDropped) {
  writeFile(path("run.txt"), "first\r\n");
  writeFile(path("run2.txt"), "");
  setWriteTime(path("run.txt"), 20);
  setWriteTime(path("run2.txt"), 10);
  ASSERT_TRUE(trace->setFile(name("run.txt").c_str(), 3, name("run2.txt").c_str(), 0xFFFFFFFF));
  // A name without "_currentA.log" gets the backup suffix behind the whole name.
  EXPECT_EQ(readFile(path("run.txt_backup#1.log")), "first\r\n");
}

TEST_F(KXCmnTraceTest, WithoutBackupsTheOldFilesAreReplaced) {
  writeFile(path("trace_currentA.log"), "old\r\n");
  ASSERT_TRUE(trace->setFile(name("trace_currentA.log").c_str(), 0, nullptr, 0xFFFFFFFF));
  // With 0 backups the old content is simply lost: the current file starts empty and no backup
  // file appears.
  EXPECT_EQ(fs::file_size(path("trace_currentA.log")), 0u);
  EXPECT_FALSE(fs::exists(path("trace_backup#1.log")));
}

TEST_F(KXCmnTraceTest, FileOutputOffWritesToTheDebuggerOnly) {
  ASSERT_TRUE(trace->setFile(name("t.txt").c_str(), 0, nullptr, 0xFFFFFFFF));
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", L"one");
  // Switches off only the file output. The next line still reaches the debugger, while t.txt stays
  // at one line.
  EXPECT_TRUE(trace->enableFile(FALSE));
  EXPECT_FALSE(trace->isFileEnabled());
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", L"two");
  EXPECT_EQ(debugOutput().size(), 2u);
  EXPECT_EQ(countLines(readFile(path("t.txt"))), 1u);

  // While off, setFile only stores; switching on opens the stored files.
  EXPECT_TRUE(trace->setFile(name("later.txt").c_str(), 0, nullptr, 0xFFFFFFFF));
  EXPECT_FALSE(fs::exists(path("later.txt")));
  EXPECT_TRUE(trace->enableFile(TRUE));
  EXPECT_TRUE(trace->enableFile(TRUE));  // already on: no change
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", L"three");
  EXPECT_EQ(countLines(readFile(path("later.txt"))), 1u);
}

TEST_F(KXCmnTraceTest, AFileThatCannotBeCreatedLeavesTheDebuggerOutput) {
  fs::create_directory(path("adir"));
  EXPECT_FALSE(trace->setFile(name("adir").c_str(), 0, nullptr, 0xFFFFFFFF));
  // The directory stands in the way of the second file. The first one can be opened, but the call
  // fails as a whole, so later lines do not go to ok.txt either.
  EXPECT_FALSE(trace->setFile(name("ok.txt").c_str(), 0, name("adir").c_str(), 0xFFFFFFFF));
  trace->write(KXCMN_TRACE_INFO, 0x1, L"", L"still here");
  EXPECT_EQ(debugOutput().size(), 1u);
  EXPECT_EQ(fs::file_size(path("ok.txt")), 0u);  // closed again, nothing written
  // An empty first name is a valid choice and succeeds; it is not treated as a file that cannot be
  // opened.
  EXPECT_TRUE(trace->setFile(L"", 0, nullptr, 0xFFFFFFFF));  // no file at all
}

// A name whose directory does not exist lands in the program's directory.
TEST_F(KXCmnTraceTest, NamesInAMissingDirectoryGoToTheProgramDirectory) {
  wchar_t program[4096];
  const DWORD length = GetModuleFileNameW(nullptr, program, 4096);
  ASSERT_GT(length, 0u);
  const fs::path programDir = fs::path(std::wstring(program, length)).parent_path();
  // The program's directory is shared, unlike m_dir, so the process id keeps test programs running
  // at the same time from using the same file.
  const std::string file = "kxtrace-placed-" + std::to_string(getpid()) + ".txt";
  const std::wstring missing = (m_dir / "missing" / file).wstring();
  ASSERT_TRUE(trace->setFile(missing.c_str(), 0, nullptr, 0xFFFFFFFF));
  EXPECT_EQ(std::wstring(trace->getFileName()), (programDir / file).wstring());
  EXPECT_TRUE(fs::exists(programDir / file));
  // File output is switched off before the file is removed. TearDown deletes only m_dir, so this
  // file has to be cleaned up here.
  trace->enableFile(FALSE);
  fs::remove(programDir / file);
}

// ---------------------------------------------------------------------------
// Data blocks.

TEST_F(KXCmnTraceTest, DataIsWrittenInPiecesWithOneLineEnd) {
  ASSERT_TRUE(trace->setFile(name("data.txt").c_str(), 0, nullptr, 0xFFFFFFFF));
  const std::string bytes(1000, 'a');
  trace->writeData(KXCMN_TRACE_DEBUG, 0x2000, L"[KXC]", reinterpret_cast<const BYTE*>(bytes.data()),
                   static_cast<DWORD>(bytes.size()));
  const auto output = debugOutput();
  ASSERT_EQ(output.size(), 3u);
  // 1000 bytes make pieces of 398, 398 and 204. A full piece and the two characters of a line end
  // come to 400. Neither header nor id is written, and only the last piece gets the line end.
  EXPECT_EQ(output[0], std::wstring(398, L'a'));
  EXPECT_EQ(output[1], std::wstring(398, L'a'));
  EXPECT_EQ(output[2], std::wstring(204, L'a') + L"\r\n");
  EXPECT_EQ(readFile(path("data.txt")), bytes + "\r\n");
}

TEST_F(KXCmnTraceTest, DataZeroBytesEndPiecesAndTextIsUtf8) {
  const char bytes[] = "ab\0Gr\xC3\xBC\xC3\x9F" "e";
  // The size leaves out the zero that ends the literal but keeps the one after "ab". That zero
  // byte ends the first piece and is not written itself.
  trace->writeData(KXCMN_TRACE_DEBUG, 0x2000, L"", reinterpret_cast<const BYTE*>(bytes), sizeof(bytes) - 1);
  const auto output = debugOutput();
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0], L"ab");
  EXPECT_EQ(output[1], L"Gr\u00fc\u00dfe\r\n");
}

TEST_F(KXCmnTraceTest, DataSecretsReachNeitherDebuggerNorFile) {
  ASSERT_TRUE(trace->setFile(name("data.txt").c_str(), 0, nullptr, 0xFFFFFFFF));
  const std::string request = "GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\nHost: h\r\n\r\n";
  const std::string secret = "dXNlcjpzZWNyZXQ=";
  // Each entry is an offset and a length in bytes. The value starts at 37, after a first line of
  // 16 bytes and 21 bytes of header name and scheme, and is 16 bytes long.
  const KXCmnTraceSecret secrets[] = {{static_cast<DWORD>(request.find(secret)), static_cast<DWORD>(secret.size())},
                                      {5000, 10}};  // outside the block: ignored
  trace->writeData(KXCMN_TRACE_DEBUG, 0x2000, L"", reinterpret_cast<const BYTE*>(request.data()),
                   static_cast<DWORD>(request.size()), secrets, 2);
  // The marker has eight stars whatever the length of the range, so it does not tell how long the
  // value was. The last \r\n is the one writeData adds after the block's own two.
  const std::string expected = "GET / HTTP/1.1\r\nAuthorization: Basic ********\r\nHost: h\r\n\r\n\r\n";
  EXPECT_EQ(readFile(path("data.txt")), expected);
  for (const std::wstring& piece : debugOutput()) EXPECT_EQ(utf8(piece).find(secret), std::string::npos);

  // Overlapping ranges and one running past the end show one marker.
  const std::string credentials("user\0pass", 9);
  // The ranges cover bytes 5 to 6 and 6 to the end of the 9 bytes, together the last four. The
  // zero at offset 4 ends the piece before them, so the last piece is the marker alone.
  const KXCmnTraceSecret overlapping[] = {{5, 2}, {6, 100}};
  trace->writeData(KXCMN_TRACE_DEBUG, 0x2000, L"", reinterpret_cast<const BYTE*>(credentials.data()),
                   static_cast<DWORD>(credentials.size()), overlapping, 2);
  EXPECT_EQ(lastDebugLine(), L"********\r\n");
}

// ---------------------------------------------------------------------------
// Threads and the end of the trace.

TEST_F(KXCmnTraceTest, ConcurrentWritersNeverTearLines) {
  ASSERT_TRUE(trace->setFile(name("mt.txt").c_str(), 0, nullptr, 0xFFFFFFFF));
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i)
        trace->write(KXCMN_TRACE_INFO, 0x1, L"[writer]", trace->expand(L"thread %d line %d %s", t, i, L"padding"));
    });
  for (std::thread& writer : writers) writer.join();
  const std::string text = readFile(path("mt.txt"));
  // "[writer]" has 8 characters and is followed by 52 spaces of padding and the separating space.
  // One digit is enough for the thread number, as there are 8 writers, numbered from 0.
  const std::regex lineForm(R"(I OPC \d{4} \d\d-\d\d:\d\d:\d\d\.\d{3} \[writer\] {52} thread \d line \d+ padding)");
  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string one = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, lineForm)) << one;
    const int thread = one[one.find("thread ") + 7] - '0';
    // stoi stops at the space after the number. next holds the line number expected from each
    // writer: lines of different writers may mix, but those of one writer must come in order
    // without gaps.
    EXPECT_EQ(std::stoi(one.substr(one.find("line ") + 5)), next[thread]++);  // each writer's order kept
    ++count;
    start = end + 2;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

class Living : public KXCmnObject {
 public:
  Living() : KXCmnObject(0x08000000) {}
};

TEST_F(KXCmnTraceTest, LivingObjectsAreDumpedIntoTheFileAtTheEnd) {
  // Only the debug level's OLG group is on, the one under which living objects are listed when the
  // trace ends.
  trace->setLevels(0, 0, 0, KXCMN_TRACE_GROUP_OLG);
  ASSERT_TRUE(trace->setFile(name("end.txt").c_str(), 0, nullptr, 0xFFFFFFFF));
  auto* alive = new Living;
  alive->setObjTraceId(L"[OTH|alive|]");
  // A new object starts with one reference, so this makes the two that the dump reports. The
  // object named gone is released to zero and must not appear.
  alive->addRef();
  auto* gone = new Living;
  gone->release();
  // Ends the trace early, before TearDown, because the dump is written during destroy and the file
  // is read afterwards.
  KXCmnTrace::destroy();
  const std::string text = readFile(path("end.txt"));
  EXPECT_EQ(countLines(text), 1u);
  const std::string expected = "  OLG " + utf8(threadIdText()) + " ";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(text.substr(expected.size() + 15), " " + utf8(padded(L"[OTH|alive|]", 60)) + " refCount 2\r\n");
  EXPECT_EQ(getTrace(), nullptr);
  // Both references are given back after the trace has ended, so release has to work while
  // getTrace returns null.
  alive->release();
  alive->release();
}

// Threads that run on past the runtime's stop (a select thread, a thread let
// go after a failed stop) may have taken the trace just before it ended; their
// lines must not write into freed memory.
TEST(KXCmnTraceRuntimeTest, WritersRacingTheEndOfTheTraceAreSafe) {
  // Checks that an earlier test left no trace behind, so the loop below begins from none.
  EXPECT_EQ(getTrace(), nullptr);
  std::atomic<bool> done{false};
  std::atomic<long> lines{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&] {
      while (!done) {
        // The trace can be destroyed between this call and the end of write, and the pointer may
        // then belong to a trace that has already ended. expand and write have to cope with that.
        if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_ERROR, KXCMN_TRACE_GROUP_OPC)) {
          trace->write(KXCMN_TRACE_ERROR, KXCMN_TRACE_GROUP_OPC, L"[late]", trace->expand(L"line %ld", 1L));
          ++lines;
        }
      }
    });
  for (int round = 0; round < 200; ++round) {
    KXCmnTrace::create();
    // Gives the writers a chance to pick up the trace during its short life, so that destroy meets
    // them at work.
    std::this_thread::yield();
    KXCmnTrace::destroy();
  }
  done = true;
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(getTrace(), nullptr);
}

// The runtime's stop ends the trace: a living object's line reaches the file
// before it is closed, and the trace is gone afterwards.
TEST(KXCmnTraceRuntimeTest, RuntimeStopDumpsLivingObjects) {
  char pattern[] = "/tmp/kxtrace-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  EXPECT_EQ(getTrace(), nullptr);
  initCommonRuntime();
  ASSERT_NE(getTrace(), nullptr);
  // The info mask is 0 and the debug mask holds just the object group, so the file is expected to
  // contain the dump line and nothing else.
  getTrace()->setLevels(0xFFFF000F, 0xFFFF000F, 0, KXCMN_TRACE_GROUP_OLG);
  ASSERT_TRUE(getTrace()->setFile((dir / "KXClient.txt").wstring().c_str(), 0, nullptr, 0xFFFFFFFF));
  auto* alive = new Living;
  alive->setObjTraceId(L"[still here]");
  // Ends the trace as part of the runtime's stop; the test does not call KXCmnTrace::destroy
  // itself. The file is read after this, when the dump has been written.
  exitCommonRuntime();
  EXPECT_EQ(getTrace(), nullptr);
  const std::string text = readFile(dir / "KXClient.txt");
  EXPECT_EQ(countLines(text), 1u);
  EXPECT_NE(text.find(utf8(padded(L"[still here]", 60)) + " refCount 1\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(0, 6), "  OLG ");
  // The object outlives the runtime and is released only now, because it had to be alive at the
  // stop to be listed.
  alive->release();
  fs::remove_all(dir);
}

}  // namespace
