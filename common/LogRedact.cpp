#include "common/LogRedact.h"

#include "abi/SecretNames.h"

std::string RedactSecretHeaders(std::string_view rawHeaders) {
  return platform::text::MaskHeaders(SecretMaskRules(), rawHeaders);
}

std::string RedactSecretParameters(std::string_view query) {
  return platform::text::MaskParameters(SecretMaskRules(), query);
}

std::string RedactSecretUrl(std::string_view url) { return platform::text::MaskAddress(SecretMaskRules(), url); }

std::string RedactSecretBase64(std::string_view value) {
  return platform::text::MaskBase64(SecretMaskRules(), value);
}

std::string RedactSecretText(std::string_view text) { return platform::text::MaskText(SecretMaskRules(), text); }

std::uint64_t RedactSecretBytesLookedAt() noexcept { return platform::text::MaskBytesLookedAt(); }
