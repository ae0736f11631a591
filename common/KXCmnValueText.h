// Display and trace texts of OPC values and codes: VARTYPE names, quality and
// access-right texts in English or German, VARIANT values as plain and typed
// text, and the registered names of COM interfaces. Each writes into the
// caller's string and returns its text. (The time of day of a FILETIME is
// fileTimeToTimeText in KXCmnDateTime.h.)
#pragma once

#include "common/KXCmnString.h"
#include "platform/win.h"

const wchar_t* vartypeToText(KXCmnString& out, VARTYPE type);
// English for LCID 0, 1024, 1033 and 2048, German for 1031; for any other
// LCID the "0x%4.4X" text of the quality word.
const wchar_t* qualityToText(KXCmnString& out, WORD quality, LCID lcid);
// Languages as qualityToText; any other LCID gives the empty text.
const wchar_t* accessRightsToText(KXCmnString& out, DWORD accessRights, LCID lcid);
const wchar_t* variantToText(KXCmnString& out, const VARIANT& value, LCID lcid, BOOL withBrackets);
const wchar_t* variantToTypedText(KXCmnString& out, const VARIANT& value, LCID lcid);
// The name under HKEY_CLASSES_ROOT\Interface, else the IID in braces.
const wchar_t* iidToText(KXCmnString& out, REFIID iid);
