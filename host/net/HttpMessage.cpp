#include "host/net/HttpMessage.h"

#include <ostream>

#include <boost/beast/http/status.hpp>

namespace host::net {

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    bool same = field.size() == name.size();
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lower(field[i]) == lower(name[i]);
    }
    if (same) return &value;
  }
  return nullptr;
}

HttpResponse PlainResponse(unsigned status, std::string text) {
  HttpResponse response;
  response.status = status;
  if (text.empty()) {
    text = std::to_string(status) + " " + std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
  }
  response.body = std::move(text) + "\n";
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return response;
}

}  // namespace host::net
