// The process-wide trace: four level masks of group bits, tested by the
// caller before a line is formatted; lines go to the debugger output and,
// while file output is on, to one of one or two trace files (UTF-8, the ANSI
// code page here), which alternate when the current one grows past the
// maximum size. Also keeps the object log of living objects, dumped when the
// trace ends.
//
// A caller writes a line so:
//   if (KXCmnTrace* trace = kxcmnTraceOn(level, group))
//     trace->write(level, group, traceId, trace->expand(format, ...));
// expand takes the trace lock and write gives it back, so the shared
// expansion buffer and the line stay under one lock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "common/KXCmnList.h"
#include "common/KXCmnString.h"
#include "platform/win.h"

class KXCmnObject;

constexpr WORD KXCMN_TRACE_ERROR = 0;
constexpr WORD KXCMN_TRACE_WARNING = 1;
constexpr WORD KXCMN_TRACE_INFO = 2;
constexpr WORD KXCMN_TRACE_DEBUG = 3;

constexpr DWORD KXCMN_TRACE_GROUP_OPC = 0x00000001;
constexpr DWORD KXCMN_TRACE_GROUP_OPA = 0x00000002;
constexpr DWORD KXCMN_TRACE_GROUP_OPC_CALL = 0x00000004;
constexpr DWORD KXCMN_TRACE_GROUP_OPA_CALLBACK = 0x00000008;
constexpr DWORD KXCMN_TRACE_GROUP_REF = 0x00000040;
constexpr DWORD KXCMN_TRACE_GROUP_OLG = 0x00000080;
constexpr DWORD KXCMN_TRACE_GROUP_SRV = 0x00000200;
constexpr DWORD KXCMN_TRACE_GROUP_ENT = 0x00000800;
constexpr DWORD KXCMN_TRACE_GROUP_SOCKET_DATA = 0x00002000;
constexpr DWORD KXCMN_TRACE_GROUP_QXR = 0x00FF0000;
constexpr DWORD KXCMN_TRACE_GROUP_ALL = 0xFFFF000F;
// Bits of the application's own groups.
constexpr DWORD KXCMN_TRACE_GROUP_APPLICATION = 0xFF000000;

// Bytes of a data block that must not reach the trace (passwords, HTTP
// Authorization values, tunnel credentials): offset and length in the block.
struct KXCmnTraceSecret {
  DWORD offset;
  DWORD length;
};

// What a hidden range of bytes shows instead, whatever its length.
inline constexpr wchar_t KXCMN_TRACE_SECRET_TEXT[] = L"********";

class KXCmnTrace {
 public:
  // Receives the parts of every line written (for tests).
  using Sink = std::function<void(WORD level, DWORD group, const wchar_t* traceId, const wchar_t* text)>;
  // Supplies the tag of an application group word (bits 0xFF000000 only);
  // null or an empty text leaves the three blanks.
  using GroupTagHandler = std::function<const wchar_t*(DWORD group)>;

  // The process-wide instance, made and ended by the runtime's start and stop.
  // An ended instance is kept rather than freed, since a thread that took it
  // just before may still be writing a line through it.
  static BOOL create();
  static void destroy();

  // Read by every caller without the lock, so the masks are atomic.
  DWORD getLevelMask(WORD level) const {
    return level < 4 ? m_levelMask[level].load(std::memory_order_relaxed) : 0;
  }
  void setLevels(DWORD error, DWORD warning, DWORD info, DWORD debug);

  // Formats into the expansion buffer (at most 400 characters) and keeps the
  // trace lock until write.
  const wchar_t* expand(const wchar_t* format, ...);
  // Writes one line and releases the lock that expand took.
  void write(WORD level, DWORD group, const wchar_t* traceId, const wchar_t* text, BOOL withHeader = TRUE);
  // Writes a block of narrow bytes (socket data) as header-less pieces of at
  // most 398 characters, "\r\n" after the last; a zero byte ends a piece.
  // The secret ranges are replaced by KXCMN_TRACE_SECRET_TEXT before
  // anything is formatted, so they reach neither debugger nor file.
  void writeData(WORD level, DWORD group, const wchar_t* traceId, const BYTE* bytes, DWORD count,
                 const KXCmnTraceSecret* secrets = nullptr, DWORD secretCount = 0);

  BOOL setFile(const wchar_t* firstName, DWORD backups, const wchar_t* secondName, DWORD maxSize);
  BOOL enableFile(BOOL on);

  // The placed names of the open files (empty when none), the stored limits.
  const wchar_t* getFileName() const { return m_firstName; }
  const wchar_t* getSecondFileName() const { return m_secondName; }
  DWORD getBackups() const { return m_backups; }
  DWORD getMaxFileSize() const { return m_maxFileSize; }
  BOOL isFileEnabled() const { return m_fileOutputOn; }

  // The tag of a group word: the table's three letters, the handler's text
  // for an application group, else three blanks.
  const wchar_t* getGroupTag(DWORD group) const;
  void setGroupTagHandler(GroupTagHandler handler);

  void addToObjectLog(KXCmnObject* object);
  void removeFromObjectLog(KXCmnObject* object);

  void setSink(Sink sink);

 private:
  KXCmnTrace();
  ~KXCmnTrace();
  // Dumps the living objects, empties the object log and closes the files.
  void end();
  void dumpObjectLog();
  void writeLine(WORD level, DWORD group, const wchar_t* traceId, const wchar_t* text, BOOL withHeader);
  void writeToFile(const wchar_t* line, int length);
  void checkFileSize();
  void closeFiles();
  void releaseExpandHold();

  std::atomic<DWORD> m_levelMask[4] = {0xFFFF000F, 0xFFFF000F, 0x00200000, 0};
  std::recursive_mutex m_lock;
  KXCmnList m_objectLog;
  HANDLE m_firstFile = INVALID_HANDLE_VALUE;
  HANDLE m_secondFile = INVALID_HANDLE_VALUE;
  HANDLE m_currentFile = INVALID_HANDLE_VALUE;
  wchar_t m_levelLetters[4] = {L'E', L'W', L'I', L' '};
  wchar_t m_line[512] = {};
  int m_lineLength = 0;
  wchar_t m_expansion[401] = {};
  DWORD m_lineCounter = 0;
  KXCmnString m_firstName;
  KXCmnString m_secondName;
  DWORD m_maxFileSize = 0xFFFFFFFF;
  DWORD m_backups = 5;
  BOOL m_fileOutputOn = TRUE;
  Sink m_sink;
  GroupTagHandler m_groupTagHandler;
};

KXCmnTrace* getTrace();

// The trace when the mask of `level` has the group bit, else null.
inline KXCmnTrace* kxcmnTraceOn(WORD level, DWORD group) {
  KXCmnTrace* trace = getTrace();
  return trace && (trace->getLevelMask(level) & group) ? trace : nullptr;
}
