// Global and local memory blocks (the heap handles that clipboard formats,
// storage media and some system calls hand over) and the process's table of
// registered clipboard formats.
#pragma once

#include "platform/win/errors.h"
#include "platform/win/types.h"

using HLOCAL = HANDLE;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_NOCOMPACT = 0x0010;
constexpr UINT GMEM_NODISCARD = 0x0020;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_MODIFY = 0x0080;
constexpr UINT GMEM_DISCARDABLE = 0x0100;
constexpr UINT GMEM_NOT_BANKED = 0x1000;
constexpr UINT GMEM_SHARE = 0x2000;
constexpr UINT GMEM_DDESHARE = 0x2000;
constexpr UINT GMEM_NOTIFY = 0x4000;
constexpr UINT GMEM_LOWER = GMEM_NOT_BANKED;
constexpr UINT GMEM_INVALID_HANDLE = 0x8000;
constexpr UINT GMEM_LOCKCOUNT = 0x00FF;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_MOVEABLE = 0x0002;
constexpr UINT LMEM_NOCOMPACT = 0x0010;
constexpr UINT LMEM_NODISCARD = 0x0020;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LMEM_MODIFY = 0x0080;
constexpr UINT LMEM_DISCARDABLE = 0x0F00;
constexpr UINT LHND = LMEM_MOVEABLE | LMEM_ZEROINIT;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

constexpr DWORD ERROR_DISCARDED = 157;
constexpr DWORD ERROR_NOT_LOCKED = 158;

// A GMEM_FIXED block's handle is its address, as on Windows, so it may be used
// as a pointer directly; a GMEM_MOVEABLE block has an opaque handle that
// GlobalLock turns into its address. Every handle is checked against the
// table of live blocks: a freed or foreign handle fails with
// ERROR_INVALID_HANDLE instead of being followed. Moveable handles are never
// reused, so a second GlobalFree of one is always refused.
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// Returns null when the block was freed, the handle itself on failure.
HGLOBAL GlobalFree(HGLOBAL hMem);
// Null for an invalid handle and for a moveable block of size 0 (a discarded
// block, as Windows calls it). Each lock of a moveable block counts, up to
// GMEM_LOCKCOUNT.
LPVOID GlobalLock(HGLOBAL hMem);
// TRUE while the block stays locked; FALSE with NO_ERROR when it is unlocked
// now (and always for a fixed block); FALSE with ERROR_NOT_LOCKED or
// ERROR_INVALID_HANDLE on failure.
BOOL GlobalUnlock(HGLOBAL hMem);
// The size asked for at allocation; 0 with ERROR_INVALID_HANDLE for a bad
// handle.
SIZE_T GlobalSize(HGLOBAL hMem);

// The local heap is the global heap, as on 32-bit and later Windows.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL LocalFree(HLOCAL hMem);

// Formats from 0xC000 up, one table per process. Names compare without case
// (ASCII letters), so "Name" and "NAME" give the same value. 0 on failure
// (null or empty name, ERROR_INVALID_PARAMETER; table full,
// ERROR_NOT_ENOUGH_MEMORY).
UINT RegisterClipboardFormatW(LPCWSTR lpszFormat);
