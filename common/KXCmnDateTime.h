// Timestamps: a FILETIME value with its HTTP, XML-Schema and display texts and
// its local-time DATE conversion, the DATE and SYSTEMTIME helpers, and the
// tick span of the timers.
#pragma once

#include "common/KXCmnString.h"
#include "platform/win.h"

class KXCmnDateTime {
 public:
  KXCmnDateTime() = default;
  explicit KXCmnDateTime(const FILETIME& value) { setFileTime(value); }
  KXCmnDateTime(const KXCmnDateTime&) = default;
  KXCmnDateTime& operator=(const KXCmnDateTime&) = default;
  KXCmnDateTime& operator=(const FILETIME& value) {
    setFileTime(value);
    return *this;
  }

  // 0 means "not set".
  BOOL isSet() const { return m_value != 0 ? TRUE : FALSE; }

  // 100-nanosecond units since 1 January 1601, UTC.
  ULONGLONG getValue() const { return m_value; }
  void setValue(ULONGLONG value) { m_value = value; }
  FILETIME getFileTime() const { return kxwin::fileTimeFromUInt64(m_value); }
  void setFileTime(const FILETIME& value) { m_value = kxwin::fileTimeToUInt64(value); }

  LONGLONG getMicroseconds() const { return static_cast<LONGLONG>(m_value / 10); }
  void setMicroseconds(LONGLONG microseconds) { m_value = static_cast<ULONGLONG>(microseconds) * 10; }
  void addMicroseconds(LONGLONG microseconds) { m_value += static_cast<ULONGLONG>(microseconds) * 10; }

  // RFC 1123 date of the value taken as UTC ("Fri, 1 Jan 2010 00:00:00 GMT").
  BOOL toHTTPDate(KXCmnString& text) const;
  // The local time, with or without milliseconds, optionally behind the date.
  BOOL toDisplayText(KXCmnString& text, BOOL withDate, BOOL withMilliseconds, BOOL dayFirst,
                     const wchar_t* separator) const;
  // xsd:dateTime of the local time with its zone offset.
  BOOL toXMLDateTime(KXCmnString& text) const;
  // FALSE on a bad form; the value is then unchanged.
  BOOL fromXMLDateTime(const wchar_t* text);
  // The local time as an OLE DATE, milliseconds included.
  BOOL toDATE(DATE* date) const;
  // An OLE DATE taken as local time; one at or before 1 January 1601 gives 0
  // and FALSE.
  BOOL fromDATE(const DATE* date);

 private:
  ULONGLONG m_value = 0;
};

// SystemTimeToVariantTime with the milliseconds, which it drops.
BOOL systemTimeToDATE(const SYSTEMTIME* time, DATE* date);
// VariantTimeToSystemTime to the nearest millisecond (it rounds to the second).
BOOL dateToSystemTime(DATE date, SYSTEMTIME* time);
// "%2.2d:%2.2d:%2.2d.%3.3d" of the value as it is, without local conversion.
BOOL fileTimeToTimeText(const FILETIME* time, KXCmnString& text);

// Milliseconds from the start tick to the later one, across the wrap of the
// tick counter; a later tick up to 67,295 ms before the start counts as 0.
DWORD getTimeSpan(DWORD startTick, DWORD laterTick);
