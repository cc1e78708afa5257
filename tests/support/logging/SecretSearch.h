// Looks for secrets in what a log or an event holds, as a reader of the log could find them:
// written plainly, or under layers of the encodings a request puts on an address.
//
// DecodedForms(text, layers) is the text itself and, `layers` times over, for each form so far:
//   - its percent-decoding ("%XX" as the byte; "+" kept, and a second form with "+" as a blank
//     when the form holds one);
//   - the Base64 decoding of every run of Base64 letters in it (a run: letters of either
//     alphabet, "A-Z a-z 0-9 + / - _", then any "=" padding; each run decoded on its own and
//     the results joined by line breaks; a run with "+" also with its "+" passed over, as a
//     reader does that takes an inserted "+" for a blank).
// So "secret" is found in "c2VjcmV0", "c2VjcmV0%3D%3D", "YzJWamNtVjA" (two layers) and
// "WXpKV2FtTnRWakE" (three). Forms that add nothing new (no "%", no run) are not repeated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quodeck::test {

inline constexpr int kSecretSearchLayers = 3;

std::vector<std::string> DecodedForms(std::string_view text, int layers = kSecretSearchLayers);

// True when `secret` is in some decoded form of `text`.
bool HoldsSecret(std::string_view text, std::string_view secret, int layers = kSecretSearchLayers);

// The `secrets` that some decoded form of `text` holds, in their order.
std::vector<std::string> SecretsIn(std::string_view text, const std::vector<std::string>& secrets,
                                   int layers = kSecretSearchLayers);

}  // namespace quodeck::test
