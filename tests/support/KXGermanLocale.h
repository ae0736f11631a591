// A German locale ("de_DE.UTF-8", decimal comma) for tests that check numbers
// ignore the process locale: the installed one, or one built with localedef
// into a temporary folder (LOCPATH) and removed at the end.
#pragma once

#include <locale.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// glibc does not free its copy of LOCPATH when it opens a locale from there;
// that allocation is the C library's, not ours.
class KXLibcLocaleAllocations {
 public:
#if defined(__SANITIZE_ADDRESS__)
  KXLibcLocaleAllocations() { __lsan_disable(); }
  ~KXLibcLocaleAllocations() { __lsan_enable(); }
#else
  KXLibcLocaleAllocations() {}
  ~KXLibcLocaleAllocations() {}
#endif
  KXLibcLocaleAllocations(const KXLibcLocaleAllocations&) = delete;
  KXLibcLocaleAllocations& operator=(const KXLibcLocaleAllocations&) = delete;
};

class KXGermanLocale {
 public:
  static constexpr const char* kName = "de_DE.UTF-8";

  KXGermanLocale() {
    m_locale = open();
    if (m_locale) return;
    std::string dir = (std::filesystem::temp_directory_path() / "kxlocaleXXXXXX").string();
    if (!mkdtemp(dir.data())) return;
    m_dir = dir;
    std::string command = "localedef -i de_DE -f UTF-8 '" + m_dir + "/" + kName + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    setenv("LOCPATH", m_dir.c_str(), 1);
    m_locale = open();
  }
  ~KXGermanLocale() {
    if (m_locale) freelocale(m_locale);
    if (!m_dir.empty()) {
      unsetenv("LOCPATH");
      std::error_code ignored;
      std::filesystem::remove_all(m_dir, ignored);
    }
  }
  KXGermanLocale(const KXGermanLocale&) = delete;
  KXGermanLocale& operator=(const KXGermanLocale&) = delete;

  // The locale for uselocale; null when none could be had.
  locale_t get() const { return m_locale; }

 private:
  static locale_t open() {
    KXLibcLocaleAllocations libc;
    return newlocale(LC_ALL_MASK, kName, static_cast<locale_t>(nullptr));
  }

  locale_t m_locale = nullptr;
  std::string m_dir;
};
