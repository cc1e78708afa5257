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
// Where the search for a head's end stopped in bytes that grow by appending: the start of the
// line not ended yet and how far the search for its end went. Handed to each call over the same
// growing bytes, it makes a head that arrives in many blocks searched once, not once per block.
// The contract: the bytes searched before are unchanged in front (a caller that starts over with
// other bytes starts over with a fresh HeadSearch). Breaking it gives a wrong answer, never a read
// outside the bytes.
struct HeadSearch {
  std::size_t lineStart = 0;
  std::size_t searched = 0;
};

// Reads a raw answer's head from the bytes written so far. With `search`, the search for the
// head's end goes on from where the last call over the same growing bytes stopped.
RawHeadResult ParseRawHead(std::string_view bytes, ResponseHead& head, std::size_t& bodyOffset,
                           HeadSearch* search = nullptr);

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

// How many body bytes a client reads after `head` before it reads what follows as the next
// answer: none after a 1xx head (the host performs no protocol switch, so nothing after an
// interim head is part of this answer), a 204 or a 304 (with or without a Content-Length or a
// Transfer-Encoding); the one Content-Length (ContentLengthOf) otherwise. No bound (the body runs
// to the close) for a head with a Transfer-Encoding or without exactly one plain length. Bytes
// past the bound never go out: a client that pipelines, or a proxy, would take them for an answer
// of their own.
std::optional<std::uint64_t> BodyBound(const ResponseHead& head);

// A raw answer's bytes so far (a filter's WriteClient before any head), with
// "X-Content-Type-Options: nosniff" put in its head when the head does not name that field:
// false while the head is not whole yet (its empty line has not come) and `bytes` are no longer
// than `limit`, to be called again with more; true once `bytes` may go out as they now stand
// (the field added before the head's empty line; or left as they are when they are no HTTP head,
// a malformed one, or longer than `limit` without its end).
// With `search`, the search for the head's end goes on from where the last call stopped (the
// bytes only grow between calls, and the field is added once, when the head is whole).
bool AddNoSniffToRawHead(std::string& bytes, std::size_t limit, HeadSearch* search = nullptr);

}  // namespace host::isapi
