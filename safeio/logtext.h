// Text written into a log line: control characters (zero bytes too, and
// the 8-bit ones 0x80-0x9f) as \xHH and a backslash doubled, so that a
// logged text can neither start a line of its own, nor pass for an escape
// sequence, nor lose what follows a zero byte.
#pragma once
#include <stdarg.h>
#include <stddef.h>

// s (len bytes) escaped into out (cap bytes; ends with a zero byte when cap
// is not 0; cut before an escape that does not fit whole). Returns the
// length of the whole escaped text, without the zero byte
// (SIZE_MAX when that does not fit a size_t, and nothing is written then
// beyond what fitted).
size_t log_escape(const char* s, size_t len, char* out, size_t cap);

// The whole escaped text in a new buffer (free it), or null without memory.
char* log_escape_dup(const char* s, size_t len);

// text (len bytes) made whole lines in out (cap bytes): its control
// characters escaped as log_escape does, but a backslash kept as it is (so
// a text escaped before passes unchanged), and the line feeds at its start
// and end kept as they are (they only make empty lines); no line end added.
// A cut text ends before an escape that does not fit whole and keeps those
// line feeds. Returns the length of the whole text (SIZE_MAX as log_escape).
size_t log_line(const char* text, size_t len, char* out, size_t cap);

// The marker a line cut at a bound ends with, before its line end.
#define LOG_CUT_MARK "... (cut)"

// text made whole lines as log_line does, into out (cap bytes, at least
// room for the marker and a line feed): one that does not fit whole is cut
// shorter and ends with LOG_CUT_MARK before the line feeds at its end.
// Returns 1 when it was cut, else 0.
int log_line_cut(const char* text, size_t len, char* out, size_t cap);

// A formatted text in buf (cap bytes), vsnprintf's: one longer than buf
// ends with LOG_CUT_MARK, and a line feed after it when the whole text ends
// with one. Returns vsnprintf's result.
int log_format_cut(char* buf, size_t cap, const char* fmt, va_list ap);

// Room log_shown needs beyond the show bytes of escaped text: quotes, the
// cut marker with the text's length, a zero byte.
#define LOG_SHOWN_EXTRA 48

// s (len bytes) escaped as log_escape does, between two quote characters
// (none when quote is 0), into out (show + LOG_SHOWN_EXTRA bytes): whole
// when its escape is at most show bytes long; else its first whole escapes
// within show bytes, then "... (cut, N bytes)" after the closing quote, N
// being len. Returns out.
const char* log_shown(const char* s, size_t len, char quote, size_t show, char* out);
