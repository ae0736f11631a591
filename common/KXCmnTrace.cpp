/*
 * Composes trace lines and sends each to the debugger output, to an optional sink and, while a
 * file is open, to that file. A line passes from expand through write to writeLine, which fills
 * the shared line buffer, and on to writeToFile, which now and then has checkFileSize switch or
 * restart the file. setFile prepares the files first: it places the names, merges and renumbers
 * what an earlier run left, then creates empty files. The buffers, handles and names are shared
 * state under one recursive lock, which a thread may hold twice between expand and write. The
 * object log has a lock of its own, and the dump takes it before the trace lock.
 */
#include "common/KXCmnTrace.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "common/KXCmnObject.h"

namespace {

std::atomic<KXCmnTrace*> g_trace{nullptr};
// expand takes the trace lock and write gives it back; this counts the holds
// of the calling thread so that a write without expand gives back nothing.
thread_local int t_expandHolds = 0;

constexpr wchar_t kExpandFailed[] = L"EXCEPTION in KXCmnTrace::expand";
constexpr DWORD kDataPieceLength = 398;  // with "\r\n" it fills the 400 of a line
constexpr DWORD kCopyBlock = 4096;
constexpr DWORD kMaxBackups = 50;

struct GroupTag {
  DWORD group;
  const wchar_t* tag;
};

// Matched by equality of the whole word, not bit by bit, so a combination such as 0x00000201 finds
// no entry here.
constexpr GroupTag kGroupTags[] = {
    {0x00000001, L"OPC"}, {0x00000002, L"OPA"}, {0x00000004, L"OpC"}, {0x00000008, L"OpA"},
    {0x00000040, L"REF"}, {0x00000080, L"OLG"}, {0x00000200, L"SRV"}, {0x00000800, L"ENT"},
    {0x00FF0000, L"QXR"}, {0xFFFF000F, L"ALL"},
};

// ---------------------------------------------------------------------------
// Files and names. Both '/' and '\' separate the parts of a name.

size_t lastSeparator(const std::wstring& name) {
  const size_t slash = name.rfind(L'/');
  const size_t backslash = name.rfind(L'\\');
  // npos is the largest size_t, so a missing separator must be sorted out before the two positions
  // are compared.
  if (slash == std::wstring::npos) return backslash;
  if (backslash == std::wstring::npos) return slash;
  return slash > backslash ? slash : backslash;
}

// The part before the last separator; a name without one is its own part.
std::wstring directoryPart(const std::wstring& name) {
  const size_t at = lastSeparator(name);
  return at == std::wstring::npos ? name : name.substr(0, at);
}

std::wstring fileNamePart(const std::wstring& name) {
  const size_t at = lastSeparator(name);
  return at == std::wstring::npos ? name : name.substr(at + 1);
}

// True for a file as well as for a directory. placeNames needs this for a bare name, whose
// directory part is the name itself: a file of that name in the current directory stays where it
// is.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring programDirectory() {
  wchar_t path[4096];
  const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  // A path that does not fit comes back cut, with the buffer size as its length. It is treated
  // like a failure, and placeNames then leaves the names as they were given.
  if (length == 0 || length >= 4096) return {};
  const std::wstring program(path, length);
  const size_t at = lastSeparator(program);
  return at == std::wstring::npos ? std::wstring() : program.substr(0, at);
}

// Names whose directory does not exist go under the program's directory:
// with their relative directory when that exists there, else bare.
void placeNames(std::wstring& first, std::wstring& second) {
  // Only the first name decides, and the second follows it. With the program in C:\app and no
  // "logs" in the current directory, "logs/a.log" becomes "C:\app/logs/a.log" if that directory
  // exists, else "C:\app/a.log".
  const std::wstring directory = directoryPart(first);
  if (exists(directory)) return;
  const std::wstring program = programDirectory();
  if (program.empty()) return;
  const std::wstring prefix = program + L"/";
  if (exists(prefix + directory)) {
    first = prefix + first;
    if (!second.empty()) second = prefix + second;
    return;
  }
  first = prefix + fileNamePart(first);
  if (!second.empty()) second = prefix + fileNamePart(second);
}

// Never creates a file, and shares reading, writing and deleting, so that a file somebody else has
// open does not fail for lack of sharing on this side.
HANDLE openExisting(const std::wstring& name, DWORD access) {
  return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool lastWriteTime(const std::wstring& name, FILETIME& time) {
  HANDLE file = openExisting(name, GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) return false;
  const BOOL done = GetFileTime(file, nullptr, nullptr, &time);
  CloseHandle(file);
  return done;
}

bool isEmptyFile(const std::wstring& name) {
  HANDLE file = openExisting(name, GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  const BOOL done = GetFileSizeEx(file, &size);
  CloseHandle(file);
  return done && size.QuadPart == 0;
}

void appendFile(const std::wstring& from, const std::wstring& to) {
  HANDLE source = openExisting(from, GENERIC_READ);
  if (source == INVALID_HANDLE_VALUE) return;
  HANDLE target = openExisting(to, GENERIC_WRITE);
  // The target is opened without truncation, so the pointer must go to its end first or the copy
  // would overwrite the older lines.
  if (target != INVALID_HANDLE_VALUE && SetFilePointer(target, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER) {
    char block[kCopyBlock];
    DWORD read = 0;
    while (ReadFile(source, block, kCopyBlock, &read, nullptr) && read > 0) {
      DWORD written = 0;
      if (!WriteFile(target, block, read, &written, nullptr) || written != read) break;
    }
  }
  if (target != INVALID_HANDLE_VALUE) CloseHandle(target);
  CloseHandle(source);
}

// "x_currentA.log" gives the base "x" and so "x_backup#1.log". Any other name is kept whole:
// "x.log" leads to "x.log_backup#1.log". The ending is compared without regard to case.
std::wstring backupBase(const std::wstring& first) {
  constexpr wchar_t kCurrent[] = L"_currentA.log";
  constexpr size_t kCurrentLength = sizeof(kCurrent) / sizeof(kCurrent[0]) - 1;
  if (first.size() >= kCurrentLength &&
      _wcsicmp(first.c_str() + first.size() - kCurrentLength, kCurrent) == 0)
    return first.substr(0, first.size() - kCurrentLength);
  return first;
}

std::wstring backupName(const std::wstring& base, DWORD number) {
  return base + L"_backup#" + std::to_wstring(number) + L".log";
}

// The previous run's files: both merged under the first name, older lines
// first, then moved into the numbered backups. Failures of single moves and
// copies are ignored; the new files are created in any case.
void keepPreviousFiles(const std::wstring& first, const std::wstring& second, DWORD backups) {
  // With no backups nothing is merged or moved, and createTraceFile then empties the old files.
  // The return also keeps backups - 1 below from wrapping round.
  if (backups == 0) return;
  FILETIME firstTime{};
  FILETIME secondTime{};
  if (!second.empty() && lastWriteTime(first, firstTime) && lastWriteTime(second, secondTime)) {
    // The file written last holds the newer lines. If that is the second one, it is appended to
    // the first.
    if (CompareFileTime(&firstTime, &secondTime) < 0) {
      appendFile(second, first);
      DeleteFileW(second.c_str());
    } else if (isEmptyFile(second)) {
      DeleteFileW(second.c_str());
    } else {
      // Here the second file holds the older lines, so the first is appended to it and the result
      // takes over the first name. The first file must be deleted before that, because MoveFileW
      // does not replace an existing file.
      appendFile(first, second);
      DeleteFileW(first.c_str());
      MoveFileW(second.c_str(), first.c_str());
    }
  }
  const std::wstring base = backupBase(first);
  // The highest number is dropped first and the rest move up from the top, so each target name is
  // free when its turn comes. With 3 backups: #3 is deleted, #2 becomes #3, #1 becomes #2, and the
  // first file becomes #1.
  DeleteFileW(backupName(base, backups).c_str());
  for (DWORD number = backups - 1; number >= 1; --number)
    MoveFileW(backupName(base, number).c_str(), backupName(base, number + 1).c_str());
  MoveFileW(first.c_str(), backupName(base, 1).c_str());
}

HANDLE createTraceFile(const std::wstring& name) {
  // CREATE_ALWAYS empties a file that is still there. Others may read the file while it is open,
  // but not write, rename or delete it.
  return CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// The block with each run of secret bytes replaced by one fixed marker, so
// that neither the secret nor its length shows.
std::string hideSecrets(const BYTE* bytes, DWORD count, const KXCmnTraceSecret* secrets, DWORD secretCount) {
  // One flag per byte, so overlapping or touching ranges merge into a single marker. For
  // "user:abcd!" with offset 5 and length 4 the result is "user:********!".
  std::vector<bool> hidden(count, false);
  for (DWORD i = 0; secrets && i < secretCount; ++i) {
    const DWORD offset = secrets[i].offset;
    if (offset >= count) continue;
    // Clamped by subtraction, since offset + length could overflow. With count 10, offset 6 and
    // length 0xFFFFFFFF, 4 bytes are hidden.
    const DWORD length = secrets[i].length < count - offset ? secrets[i].length : count - offset;
    for (DWORD at = offset; at < offset + length; ++at) hidden[at] = true;
  }
  std::string out;
  out.reserve(count);
  for (DWORD at = 0; at < count; ++at) {
    if (!hidden[at]) {
      out += static_cast<char>(bytes[at]);
    } else if (at == 0 || !hidden[at - 1]) {
      for (const wchar_t* c = KXCMN_TRACE_SECRET_TEXT; *c; ++c) out += static_cast<char>(*c);
    }
  }
  return out;
}

std::wstring fromAnsi(const std::string& bytes) {
  // MultiByteToWideChar reports a size of 0 as an error, so empty input is answered here. The
  // first call below only measures, the second converts.
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int length = MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring text(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), size, text.data(), length);
  return text;
}

// Keeps the caller's last error across a trace line, so that tracing a
// failure never changes what GetLastError then reports.
class LastErrorKeeper {
 public:
  LastErrorKeeper() : m_error(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(m_error); }

 private:
  DWORD m_error;
};

}  // namespace

KXCmnTrace* getTrace() { return g_trace.load(); }

BOOL KXCmnTrace::create() {
  if (g_trace.load()) return TRUE;
  auto* trace = new KXCmnTrace;
  KXCmnTrace* expected = nullptr;
  // When two threads create at once, one exchange wins and the loser deletes its own object.
  // Either way an instance exists afterwards.
  if (!g_trace.compare_exchange_strong(expected, trace)) delete trace;
  return TRUE;
}

void KXCmnTrace::destroy() {
  // The exchange lets just one caller end a given instance, and new callers of getTrace see null
  // from here on.
  KXCmnTrace* trace = g_trace.exchange(nullptr);
  if (!trace) return;
  trace->end();
  // A thread that took the trace just before (a socket's select thread, a
  // thread let go after a failed stop) may still be writing through it, so
  // the ended object is kept instead of being freed under that thread.
  static std::mutex retiredLock;
  // Allocated and never deleted, so that the destruction of statics at process exit does not take
  // the list away either.
  static auto* retired = new std::vector<KXCmnTrace*>;
  std::lock_guard<std::mutex> guard(retiredLock);
  retired->push_back(trace);
}

KXCmnTrace::KXCmnTrace() { m_objectLog.create(0x4111); }

KXCmnTrace::~KXCmnTrace() { end(); }

void KXCmnTrace::end() {
  // Dumped while the files are still open, so that the lines can reach them. The trace lock is
  // taken only afterwards, which keeps the order object log lock, then trace lock.
  dumpObjectLog();
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  closeFiles();
}

void KXCmnTrace::setLevels(DWORD error, DWORD warning, DWORD info, DWORD debug) {
  // Four separate stores: a thread that tests the masks meanwhile may see some new and some old
  // ones.
  m_levelMask[KXCMN_TRACE_ERROR] = error;
  m_levelMask[KXCMN_TRACE_WARNING] = warning;
  m_levelMask[KXCMN_TRACE_INFO] = info;
  m_levelMask[KXCMN_TRACE_DEBUG] = debug;
}

void KXCmnTrace::setSink(Sink sink) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_sink = std::move(sink);
}

void KXCmnTrace::setGroupTagHandler(GroupTagHandler handler) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_groupTagHandler = std::move(handler);
}

const wchar_t* KXCmnTrace::getGroupTag(DWORD group) const {
  for (const GroupTag& entry : kGroupTags)
    if (entry.group == group) return entry.tag;
  // The handler is asked only for words made up of application bits: 0x01000000 reaches it,
  // 0x01000200 does not and gets the blanks.
  if (group != 0 && (group & ~KXCMN_TRACE_GROUP_APPLICATION) == 0 && m_groupTagHandler) {
    const wchar_t* tag = m_groupTagHandler(group);
    if (tag && *tag) return tag;
  }
  return L"   ";
}

const wchar_t* KXCmnTrace::expand(const wchar_t* format, ...) {
  // Deliberately no scoped guard: the lock stays held on return. Each expand must therefore be
  // followed by a write on the same thread, or other threads stay locked out of the trace.
  m_lock.lock();
  ++t_expandHolds;
  try {
    va_list args;
    va_start(args, format);
    // A negative result also means that the text was longer than 400 characters, which is
    // acceptable. Only errno tells a bad format from a cut text, so it must be cleared first.
    errno = 0;
    const int length = _vsnwprintf(m_expansion, 400, format, args);
    va_end(args);
    m_expansion[400] = 0;  // a cut text has no terminator of its own
    if (length < 0 && errno == EINVAL) wcscpy(m_expansion, kExpandFailed);
  } catch (...) {
    wcscpy(m_expansion, kExpandFailed);
  }
  return m_expansion;
}

void KXCmnTrace::releaseExpandHold() {
  // Gives back one hold at most. With none, as after a write of a literal text, unlocking would
  // release a lock that this thread does not own.
  if (t_expandHolds > 0) {
    --t_expandHolds;
    m_lock.unlock();
  }
}

void KXCmnTrace::write(WORD level, DWORD group, const wchar_t* traceId, const wchar_t* text, BOOL withHeader) {
  // After an expand this is the second hold of the same thread. The text usually lies in the
  // expansion buffer, so the first hold may go only once the line is out. Exceptions are swallowed
  // so that both holds are given back and no caller fails because of its tracing.
  m_lock.lock();
  try {
    writeLine(level, group, traceId, text, withHeader);
  } catch (...) {
  }
  m_lock.unlock();
  releaseExpandHold();
}

void KXCmnTrace::writeData(WORD level, DWORD group, const wchar_t* traceId, const BYTE* bytes, DWORD count,
                           const KXCmnTraceSecret* secrets, DWORD secretCount) {
  if (!bytes || count == 0) return;
  // Hiding comes before splitting and conversion, while the offsets still fit the block.
  const std::string visible = hideSecrets(bytes, count, secrets, secretCount);
  std::vector<std::wstring> pieces;
  for (size_t start = 0; start < visible.size();) {
    size_t end = visible.find('\0', start);
    if (end == std::string::npos) end = visible.size();
    const std::wstring text = fromAnsi(visible.substr(start, end - start));
    // Cut after conversion, so that no multi-byte character is split. A text of 1000 characters
    // gives pieces of 398, 398 and 204; consecutive zero bytes give no empty pieces.
    for (size_t at = 0; at < text.size(); at += kDataPieceLength) pieces.push_back(text.substr(at, kDataPieceLength));
    start = end + 1;
  }
  if (pieces.empty()) return;
  pieces.back() += L"\r\n";
  // One lock for the whole block keeps other threads' lines out of it.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (const std::wstring& piece : pieces) {
    // Caught for each piece, so that one failure does not lose the rest of the block.
    try {
      writeLine(level, group, traceId, piece.c_str(), FALSE);
    } catch (...) {
    }
  }
}

// Must run under the trace lock, since it fills the shared line buffer.
void KXCmnTrace::writeLine(WORD level, DWORD group, const wchar_t* traceId, const wchar_t* text, BOOL withHeader) {
  LastErrorKeeper keepLastError;
  const wchar_t* id = traceId ? traceId : L"";
  const wchar_t* body = text ? text : L"";
  constexpr size_t kRoom = sizeof(m_line) / sizeof(m_line[0]) - 1;
  int length;
  if (withHeader) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    wchar_t tag[4] = {L' ', L' ', L' ', 0};
    const wchar_t* groupTag = getGroupTag(group);
    // At most three letters are copied over blanks, so a handler's shorter or longer tag does not
    // shift the columns.
    for (int i = 0; i < 3 && groupTag[i]; ++i) tag[i] = groupTag[i];
    const wchar_t letter = level < 4 ? m_levelLetters[level] : L'?';
    // The parts before the text take 88 characters; with 400 of text and the line break that makes
    // 490, within the 511 available. The thread id is cut to its last four digits: 123456 shows as
    // 3456.
    length = _snwprintf(m_line, kRoom, L"%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-60.60s %-1.400s\r\n", letter, tag,
                        static_cast<int>(GetCurrentThreadId() % 10000), now.wDay, now.wHour, now.wMinute, now.wSecond,
                        now.wMilliseconds, id, body);
  } else {
    // No line break is added here; the caller's text must bring it. The text is passed as an
    // argument, so percent signs in it are not interpreted.
    length = _snwprintf(m_line, kRoom, L"%-1.400s", body);
  }
  m_line[kRoom] = 0;
  if (length < 0) length = static_cast<int>(wcslen(m_line));
  m_lineLength = length;

  OutputDebugStringW(m_line);
  // The sink gets the bare text without header, and runs under the trace lock.
  if (m_sink) m_sink(level, group, id, body);
  if (m_currentFile != INVALID_HANDLE_VALUE) writeToFile(m_line, m_lineLength);
}

void KXCmnTrace::writeToFile(const wchar_t* line, int length) {
  // Four bytes for each wide character are enough for UTF-8, which needs at most three per UTF-16
  // unit.
  char bytes[sizeof(m_line) / sizeof(m_line[0]) * 4];
  const int size = WideCharToMultiByte(CP_THREAD_ACP, 0, line, length, bytes, sizeof(bytes), nullptr, nullptr);
  if (size <= 0) return;
  DWORD written = 0;
  WriteFile(m_currentFile, bytes, static_cast<DWORD>(size), &written, nullptr);
  ++m_lineCounter;
  // The size is looked up only at every 256th line, so a file can outgrow the maximum by the lines
  // written in between.
  if ((m_lineCounter & 0xFF) == 0) checkFileSize();
}

void KXCmnTrace::checkFileSize() {
  DWORD high = 0;
  const DWORD size = GetFileSize(m_currentFile, &high);
  // 0xFFFFFFFF can also be a real low half of the size, so the last error decides whether the call
  // failed.
  if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return;
  if (high == 0 && size <= m_maxFileSize) return;
  // With two files the full one is kept and the other is emptied, so the latest history survives
  // the switch. With a single file that same file is emptied and starts again.
  if (m_secondFile != INVALID_HANDLE_VALUE) m_currentFile = m_currentFile == m_firstFile ? m_secondFile : m_firstFile;
  // SetEndOfFile cuts at the file pointer, so the pointer must be moved to the start first.
  SetFilePointer(m_currentFile, 0, nullptr, FILE_BEGIN);
  SetEndOfFile(m_currentFile);
}

void KXCmnTrace::closeFiles() {
  if (m_firstFile != INVALID_HANDLE_VALUE) CloseHandle(m_firstFile);
  if (m_secondFile != INVALID_HANDLE_VALUE) CloseHandle(m_secondFile);
  // The current handle is a copy of one of the other two and is not closed by itself. Resetting
  // all three makes a repeated call harmless and stops writeLine from using a closed handle.
  m_firstFile = m_secondFile = m_currentFile = INVALID_HANDLE_VALUE;
}

BOOL KXCmnTrace::setFile(const wchar_t* firstName, DWORD backups, const wchar_t* secondName, DWORD maxSize) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_backups = backups > kMaxBackups ? kMaxBackups : backups;
  m_firstName = firstName ? firstName : L"";
  m_secondName = secondName ? secondName : L"";
  m_maxFileSize = maxSize;
  // With file output off the settings are only stored, and enableFile opens the files later.
  if (!m_fileOutputOn) return TRUE;

  // The old files must be closed before keepPreviousFiles, because they are open without delete
  // sharing and could not be renamed.
  closeFiles();
  std::wstring first = static_cast<const wchar_t*>(m_firstName);
  std::wstring second = static_cast<const wchar_t*>(m_secondName);
  if (first.empty()) return TRUE;
  placeNames(first, second);
  keepPreviousFiles(first, second, m_backups);

  HANDLE firstFile = createTraceFile(first);
  if (firstFile == INVALID_HANDLE_VALUE) return FALSE;
  HANDLE secondFile = INVALID_HANDLE_VALUE;
  if (!second.empty()) {
    secondFile = createTraceFile(second);
    if (secondFile == INVALID_HANDLE_VALUE) {
      // Both files open or neither does: the members are set only after this point, so a failure
      // leaves no file in use.
      CloseHandle(firstFile);
      return FALSE;
    }
  }
  m_firstFile = m_currentFile = firstFile;
  m_secondFile = secondFile;
  // The placed names replace the requested ones, so that the getters report where the files really
  // are.
  m_firstName = first.c_str();
  m_secondName = secondFile != INVALID_HANDLE_VALUE ? second.c_str() : L"";
  return TRUE;
}

BOOL KXCmnTrace::enableFile(BOOL on) {
  if (on) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_fileOutputOn) return TRUE;
    // Must be set before setFile, which otherwise only stores its arguments. It stays set even
    // when setFile fails.
    m_fileOutputOn = TRUE;
    // Copies, because setFile assigns to the members while it still reads its arguments.
    const KXCmnString first = m_firstName;
    const KXCmnString second = m_secondName;
    return setFile(first, m_backups, second, m_maxFileSize);
  }
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The names stay stored, so switching on again reopens the same files and first moves their
  // contents into the backups, if backups are kept.
  closeFiles();
  m_fileOutputOn = FALSE;
  return TRUE;
}

void KXCmnTrace::addToObjectLog(KXCmnObject* object) {
  m_objectLog.lock();
  m_objectLog.add(object);
  m_objectLog.unlock();
}

void KXCmnTrace::removeFromObjectLog(KXCmnObject* object) {
  m_objectLog.lock();
  m_objectLog.remove(object);
  m_objectLog.unlock();
}

void KXCmnTrace::dumpObjectLog() {
  // Held for the whole dump, so that removeFromObjectLog on another thread waits and cannot change
  // the list during the walk.
  m_objectLog.lock();
  if (getLevelMask(KXCMN_TRACE_DEBUG) & KXCMN_TRACE_GROUP_OLG) {
    try {
      for (KXCmnListPosition at = m_objectLog.getStartPosition(); at;) {
        auto* object = static_cast<KXCmnObject*>(m_objectLog.getNext(at));
        write(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_OLG, object->getObjTraceIdText(),
              expand(L"refCount %lu", static_cast<DWORD>(object->getRefCount())));
      }
    } catch (...) {
      write(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_OLG, L"", expand(L"EXCEPTION in KX object log"));
    }
  }
  // Emptied even when the debug mask lacks the group bit and nothing was dumped.
  m_objectLog.removeAll();
  m_objectLog.unlock();
}
