// Configuration store of the daemon: the ini dictionary behind a mutex, with
// typed getters that take a default, setters that mark the store changed,
// comment blocks, find-and-add for defaults, and open, load, save and close.
// Keys are full names ("Kavex:TcxoPpb"), compared without regard to case.
#pragma once
#include <cstddef>
#include <cstdint>

#include "krn_upcalls.h"   // the getters the engine kernel calls

// Lifecycle: 1 done, 0 nothing to do, -1 refused or failed, -2 wrong state.
int KSF_CfgOpen(int32_t capacity);
int KSF_CfgLoadFile(const char* path);
// A save writes a temporary file beside the file and renames it into place
// (through a link at path, over the file the link names). It replaces only
// a regular file, or makes one where nothing is; -1 with the file left as
// it was when KSF_CfgIsProtected(path), when something else is there or at
// the temporary file (left alone), or when writing fails (a full file
// system). An application-log line says each failure with the path and the
// reason, a repeated one once (then only the trace), and the next save of
// that path that works says so once.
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
// The numeric getters take a value only when its whole text, blanks around
// it aside, is a number of the getter's kind (ini_read_int32, _uint32,
// _double) that the key takes (KSF_CfgKeyTakes); a value that is not is
// refused: the getter answers the key's default in the file (else its own
// default) and the application log says so (KSF_CfgLogRefused, naming the
// key's range or list when it has one, else KSF_CFG_TAKES_INTEGER or
// KSF_CFG_TAKES_DECIMAL).
//
// For callers that check a value themselves: 1 taken (*out set), 0 absent,
// without a value or the store closed, -1 refused (no number of the kind
// as written); *out is left alone unless taken. They log nothing.
int KSF_CfgReadInt32(const char* key, int32_t* out);
int KSF_CfgReadUnsignedInt32(const char* key, uint32_t* out);
int KSF_CfgReadDouble(const char* key, double* out);
// An on/off value (ini_read_onoff: 0, 1, no, yes, false, true ...), the one
// reading of every on/off key; KSF_CfgGetBoolean refuses what it does not
// take as the numeric getters do.
int KSF_CfgReadBoolean(const char* key, int16_t* out);
// A word key (KSF_CFG_KIND_WORD): *out the value of its word, as
// KSF_CfgReadInt32 reads a number (-1 refused: none of its words); logs
// nothing.
int KSF_CfgReadWord(const char* key, int32_t* out);
// The same as a getter: an absent key gives def, a refused word the key's
// default in the file (else def), said in one line (KSF_CfgLogRefused).
int32_t KSF_CfgGetWord(const char* key, int32_t def);
// The one line for a refused value, to the application log (and the
// trace): "WARNING: <key>=<value as written> refused (<takes>): <used>
// used"; key and value through the log escaping (log_escape), a value of
// more than 120 characters shown cut, with "...".
void KSF_CfgLogRefused(const char* key, const char* takes, const char* used);
// The same for a value given by the caller (one that was not stored).
void KSF_CfgLogRefusedValue(const char* key, const char* value, const char* takes, const char* used);
#define KSF_CFG_TAKES_INTEGER "a whole number"
#define KSF_CFG_TAKES_DECIMAL "a decimal number"
#define KSF_CFG_TAKES_ONOFF "0 or 1 (no or yes, false or true)"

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
// The same copied into buf (for any thread): 1 when the key has a default
// and it fits.
int KSF_CfgDefaultCopy(const char* key, char* buf, size_t size);
// The key table (one row per key, with or without a written default) says
// what each key takes: its kind as its readers read it and, for a number, a
// range or a list of values. The store's getters, the engine's start
// reader and a run-time change all read a key through it.
#define KSF_CFG_KIND_TEXT 0       // any text
#define KSF_CFG_KIND_INTEGER 1    // ini_read_int32
#define KSF_CFG_KIND_UNSIGNED 2   // ini_read_uint32
#define KSF_CFG_KIND_DECIMAL 3    // ini_read_double
#define KSF_CFG_KIND_ONOFF 4      // ini_read_onoff
#define KSF_CFG_KIND_RATES 5      // KSF_CfgReadRates
#define KSF_CFG_KIND_WORD 6       // one of the key's words, blanks around it aside, without regard to case
// The frequency plans the words of "Kavex:KavexMode" name.
#define KSF_CFG_PLAN_AUTO 0
#define KSF_CFG_PLAN_QLIM1 1
#define KSF_CFG_PLAN_GSM26 2
#define KSF_CFG_TAKES_RATES "four intervals a,b,c,d, each 0 to 4294967295"
#define KSF_CFG_TAKES_PIN_TIMEOUT "1 to 65535 while a pinning threshold is set"
// A key's kind; KSF_CFG_KIND_TEXT for a key the table does not hold.
int KSF_CfgKeyKind(const char* key);
// Whether a key whose meaning has a range or a list of values takes value:
// 1 when it does or the key has none; 0 when it does not, *takes (when not
// null) then saying what it takes ("0 to 2", "2700 or 2710").
int KSF_CfgKeyTakes(const char* key, double value, const char** takes);
// What a refusal of the key says it takes: its range or list, else its
// kind (KSF_CFG_TAKES_*); null for a text key or one the table lacks.
const char* KSF_CfgKeyTakesText(const char* key);
// 1 with the key's range when it has one (not a list).
int KSF_CfgKeyRange(const char* key, double* lo, double* hi);
// A value as a refusal line shows it used ("0x1D" for a mask, "50.0" for
// a pinning threshold, "0.95", "500").
void KSF_CfgShowValue(const char* key, double value, char* buf, size_t size);
// "a,b,c,d", blanks around the whole text aside, an empty field between
// two commas 0: 1 with the four intervals (32 bits each), else 0.
int KSF_CfgReadRates(const char* text, uint32_t out[4]);
// A value text checked as the key's readers read it at start: 1 taken
// (*value the number, or the on/off value), 0 refused (*takes says what
// the key takes), -1 a text key or a key the table lacks (not checked).
int KSF_CfgCheckValue(const char* key, const char* text, double* value, const char** takes);
// The value the key's readers use now: the stored value when it is taken,
// else the key's default; 0 when neither is.
int KSF_CfgReadUsed(const char* key, double* value);
// The same as a refusal line shows it; 0 (buf empty) for a text key.
int KSF_CfgUsedText(const char* key, char* buf, size_t size);
void CDK_CfgPreSetDefaults(void);
void CDK_CfgPostSetDefaults(void);

// 1 while the store holds changes not yet saved.
int KSF_CfgIsChanged(void);
// 1 when a save to path is refused because a load failed: path names a
// regular file that failed to load in this process (by any of its names:
// the same device and inode, held open so that no later file can have
// them), edited since or not; or a path that failed to load (as given, or
// the file a link there named) now names something the store has not
// loaded since: what failed (a named pipe, a device or a folder is never
// opened, known at that path only), or one put in its place, whatever
// folder the path leads to now. A load of path that succeeds ends it; with nothing at such a path
// a save may make it anew, which ends it too. Every path that failed to
// load is protected, each on its own.
int KSF_CfgIsProtected(const char* path);
