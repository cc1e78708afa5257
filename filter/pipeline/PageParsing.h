// Parsing a buffered webmail response once into its landmarks (CCommonPointers, declared in
// abi/ServiceWorker.h because workers read it), and the two case-insensitive searches the
// parser and the raw-data step use.
//
// Every search here stays inside the bytes it is given: the zero byte the big buffer keeps
// past its last byte is a guard for workers that read it as text, never what stops a read.
#pragma once

#include <string_view>

#include "abi/ServiceWorker.h"

namespace tervalis {

// The first position p, start <= p <= limit, at which `text` occurs, comparing the letters a-z
// as A-Z and other bytes as they are; null when none, or for a null start or text. A zero byte
// ends the scan: no match starts at or runs over one. A match may run past `limit` as long as no
// zero byte interrupts it, so the bytes from `start` must end with a zero byte somewhere at or
// after `limit` (the big buffer's guard). An empty text matches at start.
char* FindInBuffer(const char* start, const char* text, const char* limit) noexcept;

// The same comparison, restricted to matches lying entirely within the `length` bytes at
// `start`, and nothing at or after the first zero byte among them. Null when `length` is
// smaller than the text, or for a null start or text. Reads nothing outside those bytes.
char* FindInBufferN(const char* start, const char* text, unsigned length) noexcept;

// The first header line in [begin, end) named `name`: a line that starts at `begin` or right
// after a CR LF and opens with `name` (any case) and then ":". A name inside another line's value
// ("Set-Cookie: a=Content-Length: 5") or ending a longer name ("X-Content-Length:") is no such
// line. Null when there is none. Reads only [begin, end).
char* FindHeaderLine(char* begin, const char* end, std::string_view name) noexcept;

// Fills `pointers` from the `length` bytes at `buffer` (a response: status line, headers, blank
// line, body), every field zero first. True when the headers end inside the buffer and either
// nothing follows them or an "<HTML" tag follows them; the header and Content-Length fields are
// set whenever they are found, whatever the result; the Content-Length line is a whole header
// line (FindHeaderLine). A null buffer or length 0: false, nothing
// set. Landmarks are plain case-insensitive substrings ("<HEAD" also matches "<HEADER"); every
// pointer set lies in [buffer, buffer + length]. Reads only those bytes; no exception leaves.
// The meta-tag fields end up cleared for every page with an "<HTML" tag: workers must not rely
// on them.
bool GetCommonPointers(CCommonPointers& pointers, char* buffer, unsigned length) noexcept;

}  // namespace tervalis
