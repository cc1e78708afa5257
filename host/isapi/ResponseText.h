// Reading and writing the response heads an extension or a filter hands the host as text:
// the status text of HSE_REQ_SEND_RESPONSE_HEADER ("302 Object Moved"), its header text (lines
// each ended by CR LF, an empty line after the last; body bytes may follow), and the head of a
// raw answer an extension writes with WriteClient before any header was sent
// ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<body>..."). The text comes from a module
// and reaches the client: a field with a CR, LF or NUL inside, or a name that is not a token, is
// refused, never passed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/isapi/Heads.h"

namespace host::isapi {

// "302 Object Moved" -> 302, "Object Moved"; "404" -> 404 with the standard reason. False when
// the text does not start with a three-digit code from 100 to 999 followed by a space or its end.
bool ParseStatusText(std::string_view text, unsigned& status, std::string& reason);

// Header lines up to the first empty line or the end of `text` (a line ends with CR LF or LF),
// appended to `head.headers`; `bodyOffset` is where the bytes after the empty line start
// (text.size() when none). False for a malformed line.
bool ParseHeaderLines(std::string_view text, ResponseHead& head, std::size_t& bodyOffset);

enum class RawHeadResult {
  NeedMore,   // no empty line yet: the head is not complete
  NotHttp,    // the bytes do not start with "HTTP/": they are no head
  Malformed,  // a bad status line or header line
  Complete,   // `head` filled, the body starts at `bodyOffset`
};
// Reads a raw answer's head from the bytes written so far.
RawHeadResult ParseRawHead(std::string_view bytes, ResponseHead& head, std::size_t& bodyOffset);

// "HTTP/1.1 <status> <reason>\r\n" + each header + "\r\n".
std::string FormatHead(const ResponseHead& head);

// The Content-Length of a head when it holds exactly one plain decimal one; none otherwise (no
// field, two of them, or a value that is not a plain number).
std::optional<std::uint64_t> ContentLengthOf(const ResponseHead& head);
// Whether the head carries a field of that name (any case).
bool HasField(const ResponseHead& head, std::string_view field);

// The body length a client reads after `head` when the answer frames itself (its end can be
// told without a close): none for a 1xx head (no final answer: whatever follows would be read
// as the start of the next one) or a head with a Transfer-Encoding; 0 for 204 and 304, which
// never have a body, whatever their Content-Length says; otherwise the one Content-Length
// (ContentLengthOf). Body bytes sent after a head beyond this length would be read as the start
// of the next answer on the connection.
std::optional<std::uint64_t> FramedBodyLength(const ResponseHead& head);

// A raw answer's bytes so far (a filter's WriteClient before any head), with
// "X-Content-Type-Options: nosniff" put in its head when the head does not name that field:
// false while the head is not whole yet (its empty line has not come) and `bytes` are no longer
// than `limit`, to be called again with more; true once `bytes` may go out as they now stand
// (the field added before the head's empty line; or left as they are when they are no HTTP head,
// a malformed one, or longer than `limit` without its end).
bool AddNoSniffToRawHead(std::string& bytes, std::size_t limit);

}  // namespace host::isapi
