/*
 * Runs one raw HTTP exchange for the filter tests and builds the strings its result is compared
 * with. The answer's blocks travel through a file whose path the request names, and the reply is
 * read off the socket until the server closes, so tests can compare framing as well as content.
 * The other helpers are pure string functions sharing no state.
 */
#include "tests/e2e/FilterExchange.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "host/auth/BasicCredentials.h"
#include "host/isapi/ServerVariables.h"
#include "tests/support/host/HttpProbe.h"

namespace quodeck::test::e2e {

std::string ExchangeBlocks(FilterTree& tree, const std::vector<std::string>& parts, const std::string& query,
                           const std::string& requestHeaders) {
  // Numbers the block files, so a later exchange in this process never reuses an earlier one's
  // name.
  static int count = 0;
  const std::filesystem::path file = tree.Views().Tree().Var() / ("blocks-" + std::to_string(++count));
  {
    // The inner scope closes the stream, so the blocks are flushed to disk before the request
    // names the file.
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < parts.size(); ++i) out << (i == 0 ? "" : "\n--block--\n") << parts[i];
  }
  host::RawConnection connection(tree.Views().Port(), tree.Views().ServerAddress());
  if (!connection.Connected()) return "(no connection)";
  const std::string credentials =
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0\r\nAuthorization: Basic " + ::host::auth::EncodeBase64(std::string("alice:") + kAlicePassword) + "\r\n";
  const std::string target =
      std::string(kProbeFolder) + "/echo?do=blocks&file=" + file.string() + (query.empty() ? "" : "&" + query);
  if (!connection.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + requestHeaders +
                       credentials + "\r\n")) {
    return "(not sent)";
  }
  std::string all;
  if (!connection.ClosedByServer(&all)) return "(not closed) " + all;
  return all;
}

std::string PageOf(std::size_t size) {
  const std::string top = "<html><head><title>t</title></head><body>";
  const std::string bottom = "</body></html>";
  // The fixed markup takes 55 bytes, so PageOf(1000) holds 945 fillers; a smaller size than 55
  // would wrap the unsigned subtraction.
  return top + std::string(size - top.size() - bottom.size(), 'x') + bottom;
}

std::string HostHead(const std::string& statusLine, const std::string& fields) {
  return "HTTP/1.1 " + statusLine + "\r\n" + fields + "Connection: close\r\nServer: " + ::host::isapi::kServerSoftware +
         "\r\nX-Content-Type-Options: nosniff\r\n\r\n";
}

std::string RawCalls(const std::vector<std::string>& lines) {
  std::string calls;
  for (const std::string& line : lines) {
    const std::size_t blank = line.find(' ');
    const std::string id = line.substr(0, blank);
    std::string word;
    if (line.compare(blank + 1, 4, "raw ") == 0) word = "raw" + id;
    if (line.compare(blank + 1, 10, "submitted ") == 0) {
      // The result is what follows the last '=', so worker 3's line ending in "=0" yields
      // "submitted3=0".
      word = "submitted" + id + "=" + line.substr(line.rfind('=') + 1);
    }
    if (word.empty()) continue;
    if (!calls.empty()) calls += ' ';
    calls += word;
  }
  return calls;
}

std::string QueryValue(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be undefined for isalnum and index outside hex; '<'
  // (0x3C) becomes "%3C".
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace quodeck::test::e2e
