/*
 * Finds secrets in a text even when they are wrapped in percent or Base64 encoding. DecodedForms()
 * collects the text and its decodings round by round, each round working on what the previous one
 * added. SecretsIn() then looks for each secret as a plain substring of those forms, and
 * HoldsSecret() asks it about a single one.
 */
#include "tests/support/logging/SecretSearch.h"

#include <algorithm>

#include "platform/text/Base64.h"
#include "platform/win32/Hex.h"

namespace quodeck::test {

namespace {

// Takes the signs of both Base64 alphabets. "=" is left out, so padding ends a run.
bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

// "%XX" as the byte XX ("+" as `plus`); a "%" without two hex digits stays.
std::string PercentDecoded(std::string_view text, char plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = platform::win32::HexDigitValue(text[i + 1]);
      const int low = platform::win32::HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, "A". Decoded bytes are not read again, so "%2541" becomes
        // "%41" here and "A" only in the next layer.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i] == '+' ? plus : text[i];
  }
  return out;
}

std::string Decoded(std::string_view run) {
  std::string bytes;
  platform::text::DecodeBase64(run, bytes, platform::text::Base64Others::Skip, platform::text::Base64Alphabet::Either);
  return bytes;
}

// The Base64 decodings of every run of `text`, joined by line breaks; empty when there is no
// run of two letters or more.
std::string RunsDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!IsLetter(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && IsLetter(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    // One letter carries 6 bits, too few for a byte; two carry 12.
    if (run.size() >= 2) {
      out += Decoded(run);
      out += '\n';
      // A "+" may be a Base64 digit or a stray sign inside the run, so both readings are kept:
      // "QU+JD" without it is "QUJD", which decodes to "ABC".
      if (run.find('+') != std::string_view::npos) {
        std::string withoutPlus(run);
        withoutPlus.erase(std::remove(withoutPlus.begin(), withoutPlus.end(), '+'), withoutPlus.end());
        out += Decoded(withoutPlus);
        out += '\n';
      }
    }
    // Text after padding starts a new run: "QQ==Qg==" gives "A" and "B" on separate lines.
    i = end;
    while (i < text.size() && text[i] == '=') ++i;
  }
  return out;
}

}  // namespace

std::vector<std::string> DecodedForms(std::string_view text, int layers) {
  std::vector<std::string> forms{std::string(text)};
  std::size_t layerBegin = 0;
  for (int layer = 0; layer < layers; ++layer) {
    // Fixed before the loop, so forms added now wait for the next layer. "%51UJD" gives "QUJD" in
    // the first layer and "ABC" in the second; with 0 layers only the text itself is returned.
    const std::size_t layerEnd = forms.size();
    for (std::size_t i = layerBegin; i < layerEnd; ++i) {
      const std::string form = forms[i];  // a copy: the vector grows
      if (form.find('%') != std::string::npos) {
        forms.push_back(PercentDecoded(form, '+'));
        if (form.find('+') != std::string::npos) forms.push_back(PercentDecoded(form, ' '));
      }
      std::string runs = RunsDecoded(form);
      if (!runs.empty()) forms.push_back(std::move(runs));
    }
    layerBegin = layerEnd;
  }
  return forms;
}

bool HoldsSecret(std::string_view text, std::string_view secret, int layers) {
  return !SecretsIn(text, {std::string(secret)}, layers).empty();
}

std::vector<std::string> SecretsIn(std::string_view text, const std::vector<std::string>& secrets, int layers) {
  const std::vector<std::string> forms = DecodedForms(text, layers);
  std::vector<std::string> found;
  // The result follows the order of `secrets`, each entry at most once however many forms hold it.
  // An empty secret counts as found.
  for (const std::string& secret : secrets) {
    for (const std::string& form : forms) {
      if (form.find(secret) != std::string::npos) {
        found.push_back(secret);
        break;
      }
    }
  }
  return found;
}

}  // namespace quodeck::test
