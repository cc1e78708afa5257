// The two URL operations the pipeline asks of the filter's settings: the URL-rule match of
// the workers' subscriptions and exclusions, and the configured path redirection.
#include "common/TextHelpers.h"
#include "filter/settings/CTervalisGeneralSettings.h"

namespace tervalis {
namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }
bool EndsSegment(char c) { return IsSlash(c) || c == '?'; }

// `part` found at `pos` of `url` stands as a path segment of its own: a separator before it
// (or nothing, when `startAllowed` and it starts the URL), and after it the end, a single
// last character (whatever it is), or a separator or "?".
bool StandsAlone(const ci_string& url, std::size_t pos, std::size_t length, bool startAllowed) {
  if (pos == 0 ? !startAllowed : !IsSlash(url[pos - 1])) return false;
  const std::size_t end = pos + length;
  return url.size() - end < 2 || EndsSegment(url[end]);
}

bool InfoMatches(const UrlRuleInfo& info, const ci_string& url, std::size_t folderEnd, const ci_string& extension,
                 const std::map<ci_string, ci_string>& query) {
  bool met = false;
  bool failed = false;
  if (!info.PARAM.empty()) {
    for (const auto& [name, value] : info.PARAM) {
      auto it = query.find(name);
      if (it == query.end() || it->second.empty() || (!value.empty() && it->second != value)) {
        failed = true;
        break;
      }
    }
    met = !failed;
  }
  if (!info.SUBFOLDER.empty() && !failed) {
    const std::size_t pos = url.find(info.SUBFOLDER, folderEnd);
    met = pos != ci_string::npos && StandsAlone(url, pos, info.SUBFOLDER.size(), false);
    failed = !met;
  }
  if (!info.EXTENSIONS.empty() && !extension.empty() && !failed) {
    for (const ci_string& candidate : info.EXTENSIONS) {
      if (candidate == extension) return true;
    }
    return false;
  }
  return met;
}

bool RuleMatches(const UrlRule& rule, const ci_string& url, const ci_string& extension, CSubscriptionMatch& match,
                 const std::map<ci_string, ci_string>& query) {
  const std::size_t pos = url.find(rule.FOLDER);
  if (pos == ci_string::npos || !StandsAlone(url, pos, rule.FOLDER.size(), true)) return false;
  if (rule.infos.empty()) {
    if (!rule.FOLDERONLY) return false;
    match.Type = rule.Type;
    match.matched = true;
    return true;
  }
  const std::size_t folderEnd = pos + rule.FOLDER.size();
  const UrlRuleInfo* hit = nullptr;
  for (const UrlRuleInfo& info : rule.infos) {
    if (InfoMatches(info, url, folderEnd, extension, query)) {
      hit = &info;
      break;
    }
  }
  if (hit != nullptr) {
    match.Type = hit->Type;
    match.PAGE = hit->PAGE;
    match.SUBPAGE = hit->SUBPAGE;
  } else if (rule.FOLDERONLY) {
    match.Type = rule.Type;
    match.PAGE = rule.PAGE;
    match.SUBPAGE = rule.SUBPAGE;
  } else {
    return false;
  }
  if (!rule.CONTENTTYPES.empty()) match.CONTENTTYPES = rule.CONTENTTYPES;
  match.matched = true;
  return true;
}

}  // namespace

bool MatchURLRules(const ci_string& url, const ci_string& extension, CSubscriptionMatch& match,
                   const UrlRuleList& rules, const std::map<ci_string, ci_string>& query) {
  bool any = false;
  for (const UrlRule& rule : rules) {
    if (RuleMatches(rule, url, extension, match, query)) any = true;
  }
  return any;
}

bool ApplyRedirection(const RedirectionList& redirections, const ci_string& url, ci_string& result) {
  for (const auto& [from, to] : redirections) {
    // An empty FROM would be "found" in every URL and replace nothing: it redirects nothing.
    if (from.empty() || url.find(ci_string(from.data(), from.size())) == ci_string::npos) continue;
    ci_string redirected = url;
    ReplaceAll(redirected, ci_string(from.data(), from.size()), ci_string(to.data(), to.size()));
    result = std::move(redirected);
    return true;
  }
  return false;
}

}  // namespace tervalis
