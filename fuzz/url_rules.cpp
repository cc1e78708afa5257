// A request path, its extension and query parameters matched against URL rules, and the path
// redirection over it. Fields: path, extension, then name/value pairs of the query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "filter/settings/CTervalisGeneralSettings.h"
#include "fuzz/support/FuzzInput.h"

namespace {

tervalis::UrlRuleList Rules() {
  tervalis::UrlRule folderOnly;
  folderOnly.FOLDER = "owa";
  folderOnly.FOLDERONLY = true;
  folderOnly.Type = 1;
  folderOnly.CONTENTTYPES = {"text/html"};

  tervalis::UrlRuleInfo params;
  params.Type = 2;
  params.PARAM = {{"ae", "Item"}, {"t", ""}};
  tervalis::UrlRuleInfo subfolder;
  subfolder.Type = 3;
  subfolder.SUBFOLDER = "forms";
  subfolder.EXTENSIONS = {".aspx"};
  tervalis::UrlRuleInfo extensions;
  extensions.Type = 4;
  extensions.EXTENSIONS = {".js", ".css"};
  tervalis::UrlRule withInfos;
  withInfos.FOLDER = "/owa/";
  withInfos.infos = {params, subfolder, extensions};

  tervalis::UrlRule rootRule;  // an empty FOLDER is found at the start of every path
  rootRule.FOLDERONLY = true;
  rootRule.Type = 5;
  return {folderOnly, withInfos, rootRule};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tervalis::UrlRuleList rules = Rules();
  static const tervalis::RedirectionList redirections = {{"/owa/a/", "/owa/b/"}, {"/a/", "/a/a/"}, {"", "/x/"}};
  quodeck::fuzz::Fields fields(data, size);
  const std::string path = fields.Next();
  const std::string extension = fields.Next();
  std::map<ci_string, ci_string> query;
  while (!fields.Rest().empty()) {
    const std::string name = fields.Next();
    query.emplace(ci_string(name.data(), name.size()), ci_string(fields.Next().c_str()));
  }
  const ci_string url(path.data(), path.size());

  tervalis::CSubscriptionMatch match;
  const bool matched = tervalis::MatchURLRules(url, ci_string(extension.data(), extension.size()), match, rules, query);
  if (matched != match.matched) std::abort();

  ci_string result = "untouched";
  if (!tervalis::ApplyRedirection(redirections, url, result)) {
    if (result != "untouched") std::abort();
  } else if (result.size() < url.size()) {
    std::abort();  // every replacement here is at least as long as what it replaces
  }
  return 0;
}
