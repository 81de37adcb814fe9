// Text for JSON string values: backslash, double quote and control
// characters are escaped; bytes that are not valid UTF-8 are written as
// \u00XX so any input gives a valid document.
#pragma once
#include <stddef.h>

// Escaped form of text in out (always terminated when size > 0). Escapes
// are never split: a text that does not fit is cut before the escape that
// would overflow. Returns the length the whole escaped text needs.
size_t json_escape(const char* text, char* out, size_t size);
// 1 when text needs no escaping.
int json_plain(const char* text);
