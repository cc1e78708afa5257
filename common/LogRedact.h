// Masks secrets in texts that are about to be traced (ALL_RAW header blocks, query strings
// and form bodies), so that no password, cookie, Authorization value or session id reaches a
// log or an event.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char* kRedactedText = "*****";

// Every header line ("Name: value", lines ended by LF or CR LF) whose name is Cookie,
// Set-Cookie, Authorization or Proxy-Authorization (any case) keeps its name and gets
// kRedactedText as its value. Other lines pass unchanged.
std::string RedactSecretHeaders(std::string_view rawHeaders);

// In "a=1&b=2" texts, the value of every parameter whose name contains "pwd", "password",
// "passwd", "session" or "cookie" (any case) becomes kRedactedText.
std::string RedactSecretParameters(std::string_view query);
