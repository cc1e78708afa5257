// The response side of the filter end to end: an answer the test extension writes in chosen
// blocks ("do=blocks", tests/support/isapi/TestExtension.cpp) and every byte the client gets
// for it, with the helpers that spell the expected bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tests/e2e/FilterTree.h"

namespace quodeck::test::e2e {

// Every byte the client gets for the test extension's answer made of `parts` (the first may be
// "SRH <status>\n<header text>", sent with SEND_RESPONSE_HEADER; every other one is one
// WriteClient), for alice's GET of kProbeFolder with `query` added (the probe workers' orders)
// and `requestHeaders` (whole lines, each ended by CR LF), with a browser's User-Agent (as the
// other tests of the tree send it: without it the workers are not called at authentication).
// The request asks for the connection to be closed, so the answer ends with it. A text in parentheses when the exchange failed.
std::string ExchangeBlocks(FilterTree& tree, const std::vector<std::string>& parts, const std::string& query,
                           const std::string& requestHeaders = "");

// A plain page of `size` bytes (at least 60) whose head holds "</head>" (the script insertion point).
std::string PageOf(std::size_t size);

// The head as the host formats it for the answer to a "Connection: close" request: the status
// line, `fields` (whole lines) and the host's own fields.
std::string HostHead(const std::string& statusLine, const std::string& fields);

// The probe workers' calls at send raw data: "raw<worker ID>" each, and
// "submitted<worker ID>=<result>" for the instructions one handed the filter there.
std::string RawCalls(const std::vector<std::string>& lines);

// `text` as a query value: every byte but letters and digits percent-encoded.
std::string QueryValue(const std::string& text);

}  // namespace quodeck::test::e2e
