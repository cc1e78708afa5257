// The state of the searches carried from block to block over the big buffer (RawResponse.h's
// ParseTemplateFrom and VerifyCompleteChunk), apart so that the outbound context can hold them
// without the parsers.
#pragma once

#include <cstddef>
#include <string>

namespace tervalis {

// Where one marker's ParseTemplate stands over a buffer that only grows at its end (the raw-data
// step's big buffer from block to block). ParseTemplateFrom gives what ParseTemplate would over
// the same bytes, while each byte is searched about once however many blocks arrive: asked again
// after every block, the whole-buffer search would be quadratic in the response's size.
struct TemplateScan {
  enum class State {
    Marker,   // the marker's first match starts at or after `from`
    Close,    // the marker ends at `markerEnd`; its "-->" starts at or after `from`
    Found,    // `value` is the answer, whatever is appended
    Missing,  // a zero byte, or a "-->" right behind the marker: false, whatever is appended
  };
  State state = State::Marker;
  std::size_t from = 0;
  std::size_t markerEnd = 0;
  std::size_t seen = 0;  // the length of the last call: a shorter one starts the scan over
  long endPos = -1;      // for the trace of Missing
  std::string value;
};

// Where VerifyCompleteChunk stands in a chunked body that only grows at its end (the big buffer
// from block to block): every chunk before `next` was verified whole.
struct ChunkScan {
  std::size_t headerSize = 0;  // the body starts here; another header size starts the scan over
  std::size_t next = 0;        // the next line to read: a chunk size line, or a trailer line
  bool trailer = false;        // the final chunk was read: `next` starts a trailer line
  std::size_t searched = 0;    // in the trailer: the bytes from `next` on known to hold no CR
};

// Where the search for the end of the head ("\r\n\r\n") stands in a big buffer that only grows
// at its end: no end starts before `from`; `zero` once a zero byte came before any end, after
// which none is ever found (the search stops at a zero byte).
struct HeadEndScan {
  std::size_t from = 0;
  bool zero = false;
};

}  // namespace tervalis
