// Text written into a log line: control characters (zero bytes too, and
// the 8-bit ones 0x80-0x9f) as \xHH and a backslash doubled, so that a
// logged text can neither start a line of its own, nor pass for an escape
// sequence, nor lose what follows a zero byte.
#pragma once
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
