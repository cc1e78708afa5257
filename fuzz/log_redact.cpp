// Header blocks, query strings and addresses on their way into a trace: whatever the client
// sent, a Cookie, Authorization or X-OWA-Canary value and a password or canary parameter's
// value (a referrer's too) never come out in the clear.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/LogRedact.h"

namespace {

// A secret planted behind each masked name must not survive the masking (inputs that hold
// the secret themselves are passed over: their own copy may rightly pass through).
const std::string kSecret("s3cr\0et", 7);

void MustNotLeak(const std::string& out) {
  if (out.find(kSecret) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  RedactSecretHeaders(input);
  RedactSecretParameters(input);
  if (input.find(kSecret) != std::string::npos) return 0;
  // The input's own lines followed by a Cookie header (folded too) that holds the secret.
  MustNotLeak(RedactSecretHeaders(input + "\r\nCookie: " + kSecret + "\r\n\t" + kSecret + "\r\n"));
  MustNotLeak(RedactSecretHeaders(input + "\nauthorization: Basic " + kSecret));
  MustNotLeak(RedactSecretHeaders(input + "\r\nProxy-Authorization: Basic\t" + kSecret + "\r\n"));
  // The webmail's anti-forgery token: its header as ALL_RAW and ALL_HTTP spell it.
  MustNotLeak(RedactSecretHeaders(input + "\r\nX-OWA-Canary: " + kSecret + "\r\n"));
  MustNotLeak(RedactSecretHeaders(input + "\nHTTP_X_OWA_CANARY:" + kSecret + "\n"));
  // A referrer's query, and an address traced on its own.
  MustNotLeak(RedactSecretHeaders(input + "\r\nReferer: http://h/a=b/x?szSdfhbsd=" + kSecret + "\r\n"));
  MustNotLeak(RedactSecretUrl("/x?" + input + "&szSdfhbsd=" + kSecret));
  MustNotLeak(RedactSecretUrl("/x?" + input + "&UrlCanary=" + kSecret));
  MustNotLeak(RedactSecretHeaders(input + "\r\nReferer: /owa/?ae=Item&UrlCanary=" + kSecret + "\r\n"));
  // The input's parameters followed by password parameters, plain and percent-encoded.
  MustNotLeak(RedactSecretParameters(input + "&txtPwd=" + kSecret));
  MustNotLeak(RedactSecretParameters(input + "&sz%53dfhbsd=" + kSecret));
  MustNotLeak(RedactSecretParameters(input + "&X-OWA-CANARY=" + kSecret));
  // The secret nested in a value: an address whose query holds it, plain, percent-encoded,
  // escaped twice and two levels deep, and the input's own text nested in front of it.
  MustNotLeak(RedactSecretParameters(input + "&url=/x.htm?a=1&szSdfhbsd=" + kSecret));
  MustNotLeak(RedactSecretParameters(input + "&url=/x.htm?szSdfhbsd=" + kSecret + "&b=2"));
  MustNotLeak(RedactSecretParameters(input + "&url=%2Fx.htm%3FszSdfhbsd%3D" + kSecret + "%26b%3D2"));
  MustNotLeak(RedactSecretParameters(input + "&url=%2Fx%3Fsz%2553dfhbsd%3D" + kSecret));
  MustNotLeak(RedactSecretParameters(input + "&n=%2Fa%3Fu%3D%252Fx%253FUrlCanary%253D" + kSecret));
  MustNotLeak(RedactSecretParameters(input + "%26txtPwd%3D" + kSecret + "&b=2"));
  MustNotLeak(RedactSecretParameters(input + "%2526szSdfhbsd%253D" + kSecret));
  MustNotLeak(RedactSecretUrl("/x?u=/y?" + input + "%3BtxtPwd%3D" + kSecret));
  MustNotLeak(RedactSecretHeaders(input + "\r\nReferer: /a?u=%2Fx%3FszSdfhbsd%3D" + kSecret + "\r\n"));
  return 0;
}
