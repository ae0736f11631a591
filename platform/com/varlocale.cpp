/*
 * Resolves a locale id to one of two fixed rows of separators, date order and boolean names,
 * handed out by reference to static storage.
 */
#include "platform/com/varlocale.h"

#include "platform/win/system.h"

namespace kxcom {
namespace {

constexpr LCID kEnglishUs = 1033;
constexpr LCID kGerman = 1031;

// The functions below pick rows by position, so English must stay first and German second.
const VarLocale kLocales[] = {
    {kEnglishUs, L'.', L',', DateOrder::MonthDayYear, L'/', false, true, L"True", L"False"},
    {kGerman, L',', L'.', DateOrder::DayMonthYear, L'.', true, false, L"Wahr", L"Falsch"},
};

}  // namespace

const VarLocale& englishLocale() { return kLocales[0]; }

const VarLocale& varLocale(LCID lcid) {
  if (PRIMARYLANGID(LANGIDFROMLCID(lcid)) == LANG_NEUTRAL)
    lcid = lcid == LOCALE_SYSTEM_DEFAULT ? GetSystemDefaultLCID() : GetUserDefaultLCID();
  if (PRIMARYLANGID(LANGIDFROMLCID(lcid)) == LANG_GERMAN) return kLocales[1];
  return kLocales[0];
}

}  // namespace kxcom
