// Makes the process-wide trace for one test and collects the lines it gets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/KXCmnTrace.h"

// Holds copies of both strings, so a line stays readable after the sink call that delivered it has
// returned.
struct TraceLine {
  WORD level;
  DWORD group;
  std::wstring traceId;
  std::wstring text;
};

// The sink keeps the address of this object, so it has to stay where it was built until the
// destructor takes the trace down.
class TraceCapture {
 public:
  TraceCapture(DWORD error, DWORD warning, DWORD info, DWORD debug) {
    KXCmnTrace::create();
    getTrace()->setLevels(error, warning, info, debug);
    getTrace()->setSink([this](WORD level, DWORD group, const wchar_t* traceId, const wchar_t* text) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_lines.push_back({level, group, traceId, text});
    });
  }
  ~TraceCapture() { KXCmnTrace::destroy(); }

  // Returns a copy made under the lock, so a caller can walk it while other threads go on tracing.
  std::vector<TraceLine> lines() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
  }
  // Lines with this text and trace id.
  size_t count(const std::wstring& text, const std::wstring& traceId) {
    size_t n = 0;
    for (const TraceLine& line : lines()) n += line.text == text && line.traceId == traceId;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<TraceLine> m_lines;
};
