// A thread that plays the GUI thread: it owns a dispatch window whose posted
// messages it handles in its own loop, calling dispatchCallbacks for
// "DISPATCHCALLBACKS" as the application's frame does, and runs jobs that a
// test hands it. With automatic dispatch off it only counts the messages, so
// a test can drain the queue itself at a chosen moment.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "client/KXCltCallback.h"
#include "platform/win.h"
#include "platform/win/message.h"

class TestGuiThread {
 public:
  explicit TestGuiThread(bool autoDispatch = true) : m_autoDispatch(autoDispatch) {
    m_thread = std::thread([this] { loop(); });
    run([this] {
      m_window = kxwin::registerWindow([this](UINT message, WPARAM, LPARAM) {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(message);
        m_wake.notify_all();
      });
      m_threadId = GetCurrentThreadId();
      setCallbackWindow(m_window);
    });
  }

  ~TestGuiThread() {
    run([this] { setCallbackWindow(nullptr); });
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
      m_wake.notify_all();
    }
    m_thread.join();
    kxwin::unregisterWindow(m_window);
  }

  TestGuiThread(const TestGuiThread&) = delete;
  TestGuiThread& operator=(const TestGuiThread&) = delete;

  // Runs the job on the GUI thread and returns when it has run.
  void run(std::function<void()> job) {
    std::unique_lock lock(m_mutex);
    const unsigned long long ticket = ++m_jobsQueued;
    m_jobs.push_back(std::move(job));
    m_wake.notify_all();
    m_done.wait(lock, [&] { return m_jobsDone >= ticket; });
  }

  // Waits (generously) until at least count messages arrived and were handled.
  bool waitForMessages(size_t count, int timeoutMs = 10000) {
    std::unique_lock lock(m_mutex);
    return m_done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_handled >= count; });
  }

  size_t messageCount() {
    std::lock_guard lock(m_mutex);
    return m_handled;
  }

  HWND window() const { return m_window; }
  DWORD threadId() const { return m_threadId; }

 private:
  void loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty() || !m_messages.empty(); });
      if (!m_jobs.empty()) {
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
        ++m_jobsDone;
        m_done.notify_all();
        continue;
      }
      if (!m_messages.empty()) {
        const UINT message = m_messages.front();
        m_messages.pop_front();
        lock.unlock();
        if (m_autoDispatch && message == getDispatchCallbacksMessage()) dispatchCallbacks();
        lock.lock();
        ++m_handled;
        m_done.notify_all();
        continue;
      }
      if (m_stop) return;
    }
  }

  const bool m_autoDispatch;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::deque<std::function<void()>> m_jobs;
  std::deque<UINT> m_messages;
  unsigned long long m_jobsQueued = 0;
  unsigned long long m_jobsDone = 0;
  size_t m_handled = 0;
  bool m_stop = false;
  HWND m_window = nullptr;
  DWORD m_threadId = 0;
  std::thread m_thread;
};
