// Request targets against the default tree's rewrite rules: a rule decides the path alone (the
// rewritten path is always the rule's own target, whatever the client sent), and the text the
// client sent reaches the query exactly as sent, never decoded, never cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "host/config/HostConfig.h"

namespace {

const host::config::HostConfig& Rules() {
  static const std::shared_ptr<const host::config::HostConfig> config = [] {
    std::string error;
    auto parsed = host::config::ParseHostConfig(
        "<isapiHost><installRoot path='/i'/><siteRoot path='/w'/><rewrites>"
        "<rule match='/X-Quodeck/cmd/show/file/*' target='/X-Quodeck/Quodeck.srf?cmd=show&amp;cp2lta3={path}'/>"
        "<rule match='/X-Quodeck/zbmo/menu.html' target='/X-Quodeck/Quodeck.srf?cmd=menu'/>"
        "<rule match='/X-Quodeck/zbmo/close.html' target='/X-Quodeck/Quodeck.srf?cmd=close&amp;path={query}'/>"
        "<rule match='/X-Quodeck/zbmo/view.html' target='/X-Quodeck/Quodeck.srf'/>"
        "</rewrites></isapiHost>",
        "/", error);
    if (!parsed) std::abort();
    return parsed;
  }();
  return *config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const host::config::RewriteRule* rule = Rules().RewriteFor(path);
  if (rule == nullptr) return 0;
  const host::config::RewriteRule::Result result = rule->Apply(path, query);
  if (result.path != "/X-Quodeck/Quodeck.srf") std::abort();
  if (!query.empty() && result.query.find(query) == std::string::npos) std::abort();
  if (rule->match.ends_with("*")) {
    const std::string wildcard(path.substr(rule->match.size() - 1));
    if (!result.query.starts_with("cmd=show&cp2lta3=" + wildcard)) std::abort();
  }
  return 0;
}
