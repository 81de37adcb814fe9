// Configuration store of the daemon: the ini dictionary behind a mutex, with
// typed getters that take a default, setters that mark the store changed,
// comment blocks, find-and-add for defaults, and open, load, save and close.
// Keys are full names ("Kavex:TcxoPpb"), compared without regard to case.
#pragma once
#include <cstdint>

#include "krn_upcalls.h"   // the getters the engine kernel calls

// Lifecycle: 1 done, 0 nothing to do, -1 refused or failed, -2 wrong state.
int KSF_CfgOpen(int32_t capacity);
int KSF_CfgLoadFile(const char* path);
int KSF_CfgSaveFile(const char* path, int onlyIfChanged);
int KSF_CfgClose(void);
// Why the last KSF_CfgLoadFile failed, naming the path and the cause (see
// ini_load_error); empty after one that succeeded. Read it from the thread
// that loads, before the next load.
const char* KSF_CfgGetLoadError(void);

// Getters (declared with the kernel's calls): KSF_CfgGetString,
// KSF_CfgGetStringCopy, KSF_CfgStringIsEmpty, KSF_CfgGetInt32,
// KSF_CfgGetUnsignedInt32, KSF_CfgGetDouble, KSF_CfgGetBoolean, KSF_CfgFindKey.
// The text KSF_CfgGetString and KSF_CfgGetComment return is never changed
// or freed while the store stays open (a replaced text is kept until the
// store is closed), so another thread may still read it; callers that keep a
// value across a close use the copy getters.
const char* KSF_CfgGetComment(const char* key);
char* KSF_CfgGetCommentCopy(const char* key, char* buf, uint32_t size);

// Setters: 0 done, -1 refused; every call on an open store marks it changed.
// Refused, with nothing changed: a key or value holding a CR or LF, and any
// name or value the file cannot hold so that it reads back the same (a value
// of a section name, a value quoting cannot keep; white space around a value
// is not part of it); a comment block with a CR or a line that is not a
// comment line. A value over the file's line limit is held in memory, but a
// save leaves the file as it was (-1) while such a value is in the store.
int KSF_CfgSetString(const char* key, const char* value);
int KSF_CfgSetComment(const char* key, const char* comment);
int KSF_CfgSetInt32(const char* key, int32_t value);
int KSF_CfgSetUnsignedInt32(const char* key, uint32_t value);
int KSF_CfgSetDouble(const char* key, double value);
int KSF_CfgSetBoolean(const char* key, int32_t value);

// Defaults.
const char* KSF_CfgMakeStringI(const char* fmt, int32_t value);
const char* KSF_CfgMakeStringF(const char* fmt, double value);
int KSF_CfgFindAndAdd(const char* comment, const char* key, const char* value);
void KSF_CfgSetDefaults(void);
// The value text KSF_CfgSetDefaults writes for a key (full name), null for
// a key without a default; valid until the next call.
const char* KSF_CfgDefaultText(const char* key);
void CDK_CfgPreSetDefaults(void);
void CDK_CfgPostSetDefaults(void);

// 1 while the store holds changes not yet saved.
int KSF_CfgIsChanged(void);
// 1 when path names the file that last failed to load in this process
// (the same file, not just its inode number): the store never writes over
// it. The protection ends when that file is removed or replaced.
int KSF_CfgIsProtected(const char* path);
