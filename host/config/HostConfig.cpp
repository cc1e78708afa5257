/*
 * Turns an XML document into a checked HostConfig and answers which rule applies to a request
 * path. Both loaders end in Build, which runs ReadDocument; that hands each element to a reading
 * function for its kind. All of them report through one Reader, whose first fault becomes the
 * error text, and any fault means no configuration at all. The lookups at the end rely on what
 * reading has ensured, such as prefixes without a trailing slash and no two entries with one key.
 * They return pointers into the configuration, which must outlive them.
 */
#include "host/config/HostConfig.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <set>

#include "platform/win32/Errors.h"
#include "platform/xml/XmlDocument.h"

namespace host::config {

namespace fs = std::filesystem;
using platform::xml::Node;

namespace {

// True when `prefix` covers `path` in whole segments.
bool Covers(std::string_view prefix, std::string_view path) {
  // The root needs its own case: for "/owa" the test below would look for a '/' at index 1 and
  // find 'o'.
  if (prefix == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(prefix)) return false;
  // "/owa" covers "/owa" and "/owa/x" but not "/owabc". The comparison is case-sensitive.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Reads one element; the first fault is kept in `error` and every later step is skipped.
class Reader {
 public:
  // `error` must be empty at this point, since any text in it counts as a failure. It is held by
  // reference and must outlive the reader.
  explicit Reader(std::string& error) : error_(error) {}

  bool Failed() const { return !error_.empty(); }

  // The result is false in every case, so a caller can report and leave in one return statement. A
  // null element gives a message without a tag name.
  bool Fail(Node element, const std::string& what) {
    if (error_.empty()) error_ = (element ? "<" + std::string(element.name()) + ">: " : std::string()) + what;
    return false;
  }

  // Every attribute of `element` is one of `known`, and it holds no child element.
  bool Only(Node element, std::initializer_list<std::string_view> known, bool childrenAllowed = false) {
    for (pugi::xml_attribute a : element.attributes()) {
      bool found = false;
      for (std::string_view k : known) found = found || k == a.name();
      if (!found) return Fail(element, "unknown attribute \"" + std::string(a.name()) + "\"");
    }
    if (!childrenAllowed) {
      // Only child elements are refused; text and comments between the tags pass unnoticed.
      for (Node child : element.children()) {
        if (child.type() == pugi::node_element) return Fail(element, "unexpected element <" + std::string(child.name()) + ">");
      }
    }
    return true;
  }

  // An optional attribute that is absent leaves `value` as it was, so defaults set beforehand
  // stand. One that is present but empty is an error even when optional.
  bool Text(Node element, const char* name, std::string& value, bool required) {
    pugi::xml_attribute a = element.attribute(name);
    if (!a) return required ? Fail(element, std::string("missing attribute \"") + name + "\"") : true;
    value = a.value();
    if (value.empty()) return Fail(element, std::string("attribute \"") + name + "\" is empty");
    if (value.find('\0') != std::string::npos) return Fail(element, std::string("attribute \"") + name + "\" holds a NUL");
    return true;
  }

  // An absent attribute keeps the value already in place, and `value` is written only after every
  // test has passed. The limits are inclusive.
  template <typename T>
  bool Number(Node element, const char* name, T& value, T low, T high) {
    pugi::xml_attribute a = element.attribute(name);
    if (!a) return true;
    std::string_view text = a.value();
    T parsed{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text must be the number, so "80 " is refused because `end` stops before the space.
    // For a 16-bit port "65536" does not fit the type, which `ec` reports, and it gets the same
    // message as a value out of range.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) {
      return Fail(element, std::string(name) + " \"" + std::string(text) + "\" is not a number from " +
                               std::to_string(low) + " to " + std::to_string(high));
    }
    value = parsed;
    return true;
  }

  // A path attribute made absolute against `base`.
  bool Path(Node element, const char* name, const fs::path& base, fs::path& value, bool required) {
    std::string text;
    if (!Text(element, name, text, required)) return false;
    // Empty here means an optional attribute that is absent, since Text refuses an empty one;
    // `value` is left alone.
    if (text.empty()) return true;
    fs::path p(text);
    // With the base "/srv/app", "../data/x" becomes "/srv/data/x". The dots are resolved in the
    // text alone: the file need not exist and symbolic links are not followed.
    value = (p.is_absolute() ? p : base / p).lexically_normal();
    return true;
  }

  // A URL path: starts with '/', no "." or ".." segment, no backslash, no control character.
  bool UrlPath(Node element, const char* name, std::string& value, bool allowStar, bool allowQuery = false) {
    // `value` is filled before it is checked, so after a false result it may hold a refused path.
    if (!Text(element, name, value, true)) return false;
    auto bad = [&](const std::string& why) { return Fail(element, std::string(name) + " \"" + value + "\" " + why); };
    if (value.front() != '/') return bad("does not start with '/'");
    // Without allowQuery the whole value is taken as the path, and the loop below then refuses a
    // '?'.
    std::size_t query = allowQuery ? value.find('?') : std::string::npos;
    std::string_view path = std::string_view(value).substr(0, query);
    for (char c : path) {
      // Refusing '%' also means that an escaped form such as "%2e%2e" cannot slip past the segment
      // test below.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == '?' || c == '#' || c == '%') {
        return bad("holds a character a path may not hold here");
      }
    }
    if (query != std::string::npos) {
      for (char c : std::string_view(value).substr(query + 1)) {
        // Stricter than the path on one point, as a space is refused here, and looser on others:
        // '%', '?' and a backslash may stand in a query.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#') return bad("holds a character a query may not hold");
      }
    }
    std::size_t stars = 0;
    for (char c : path) stars += c == '*';
    if (stars > (allowStar ? 1u : 0u)) return bad(allowStar ? "holds more than one '*'" : "holds a '*'");
    // `at` stands on the '/' before a segment. For "/a/b" the first round takes "a" and moves to
    // index 2, the second takes "b" and ends.
    for (std::size_t at = 0; at < path.size();) {
      std::size_t next = path.find('/', at + 1);
      std::string_view segment = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      if (segment == "." || segment == "..") return bad("holds a \".\" or \"..\" segment");
      // The last segment leaves before the test for an empty one, so "/" and a trailing slash as
      // in "/owa/" are allowed.
      if (next == std::string::npos) break;
      // Requests are matched in their normal form, which has no empty segment: a path with one
      // ("//owa") would never match, and a rule meant to protect a folder would guard nothing.
      if (segment.empty()) return bad("holds an empty segment (\"//\")");
      at = next;
    }
    return true;
  }

 private:
  std::string& error_;
};

bool ReadListen(Reader& r, Node e, HostConfig& c) {
  if (!r.Only(e, {"address", "port"})) return false;
  std::string address;
  if (!r.Text(e, "address", address, false)) return false;
  if (!address.empty()) c.listenAddress = address;
  return r.Number<std::uint16_t>(e, "port", c.listenPort, 0, 65535);
}

bool ReadLimits(Reader& r, Node e, Limits& l) {
  if (!r.Only(e, {"maxHeaderBytes", "maxBodyBytes", "headerTimeoutSeconds", "keepAliveSeconds", "workerThreads", "ioThreads",
                  "maxConnections", "maxConnectionsPerAddress", "bodyBudgetBytes", "loginThreads", "loginQueue"})) {
    return false;
  }
  // Number needs plain integers, so the durations are read through these two. They start from the
  // present values, which an absent attribute keeps.
  long long headerSeconds = l.headerTimeout.count(), keepAlive = l.keepAlive.count();
  bool ok = r.Number<std::size_t>(e, "maxHeaderBytes", l.maxHeaderBytes, 1024, 1024 * 1024) &&
            r.Number<std::uint64_t>(e, "maxBodyBytes", l.maxBodyBytes, 0, std::uint64_t{1} << 40) &&
            r.Number<long long>(e, "headerTimeoutSeconds", headerSeconds, 1, 3600) &&
            r.Number<long long>(e, "keepAliveSeconds", keepAlive, 1, 3600) &&
            r.Number<unsigned>(e, "workerThreads", l.workerThreads, 1, 256) &&
            r.Number<unsigned>(e, "ioThreads", l.ioThreads, 1, 64) &&
            r.Number<std::size_t>(e, "maxConnections", l.maxConnections, 1, 1000000) &&
            r.Number<std::size_t>(e, "maxConnectionsPerAddress", l.maxConnectionsPerAddress, 1, 1000000) &&
            r.Number<std::uint64_t>(e, "bodyBudgetBytes", l.bodyBudgetBytes, 0, std::uint64_t{1} << 40) &&
            r.Number<unsigned>(e, "loginThreads", l.loginThreads, 1, 64) &&
            r.Number<unsigned>(e, "loginQueue", l.loginQueue, 1, 100000);
  // One address's share, when given: never more than all the places when they are given too
  // (when not given, the server takes a part of the places at start).
  if (ok && l.maxConnections != 0 && l.maxConnectionsPerAddress > l.maxConnections) {
    ok = r.Fail(e, "maxConnectionsPerAddress " + std::to_string(l.maxConnectionsPerAddress) + " is more than maxConnections " +
                       std::to_string(l.maxConnections));
  }
  // A body the budget cannot hold could never be read.
  if (ok && l.bodyBudgetBytes < l.maxBodyBytes) {
    // The defaults take part in this comparison: raising maxBodyBytes alone above the budget in
    // force is refused as well.
    ok = r.Fail(e, "bodyBudgetBytes " + std::to_string(l.bodyBudgetBytes) + " is less than maxBodyBytes " +
                       std::to_string(l.maxBodyBytes));
  }
  // Written back even after a fault, which does no harm because Build then drops the whole
  // configuration.
  l.headerTimeout = std::chrono::seconds(headerSeconds);
  l.keepAlive = std::chrono::seconds(keepAlive);
  return ok;
}

bool ReadAuthRule(Reader& r, Node e, const fs::path& installRoot, AuthRule& rule) {
  if (!r.Only(e, {"prefix", "scheme", "usersFile", "realm"})) return false;
  std::string scheme;
  if (!r.UrlPath(e, "prefix", rule.prefix, false) || !r.Text(e, "scheme", scheme, true)) return false;
  // Covers expects the '/' after the prefix: with "/owa/" it would look at the 'x' of "/owa/x" and
  // find no match. It also makes "/owa/" and "/owa" the same key for the duplicate test in
  // ReadList.
  if (rule.prefix.size() > 1 && rule.prefix.back() == '/') rule.prefix.pop_back();
  if (scheme == "anonymous") rule.scheme = AuthScheme::Anonymous;
  else if (scheme == "basicUsers") rule.scheme = AuthScheme::BasicUsers;
  else if (scheme == "basicDirectory") rule.scheme = AuthScheme::BasicDirectory;
  else return r.Fail(e, "scheme \"" + scheme + "\" is not anonymous, basicUsers or basicDirectory");
  // The scheme has to be known by now, because it decides whether usersFile is required.
  if (!r.Path(e, "usersFile", installRoot, rule.usersFile, rule.scheme == AuthScheme::BasicUsers)) return false;
  if (rule.scheme != AuthScheme::BasicUsers && !rule.usersFile.empty()) {
    return r.Fail(e, "usersFile belongs to scheme basicUsers only");
  }
  if (!r.Text(e, "realm", rule.realm, false)) return false;
  // A quote would end the quoted realm of a Basic challenge too early.
  if (rule.realm.find('"') != std::string::npos) return r.Fail(e, "realm holds a '\"'");
  if (rule.scheme == AuthScheme::Anonymous && !rule.realm.empty()) return r.Fail(e, "realm belongs to a Basic scheme only");
  return true;
}

// A rewrite rule: the target's path holds no brace; its query names only the two placeholders,
// and "{path}" only when the match has a '*' to fill it.
bool ReadRewrite(Reader& r, Node x, RewriteRule& rule) {
  if (!r.Only(x, {"match", "target"}) || !r.UrlPath(x, "match", rule.match, true) ||
      !r.UrlPath(x, "target", rule.target, false, true)) {
    return false;
  }
  const std::size_t mark = rule.target.find('?');
  const std::string_view path = std::string_view(rule.target).substr(0, mark);
  if (path.find_first_of("{}") != std::string_view::npos) {
    return r.Fail(x, "target \"" + rule.target + "\" holds a brace in its path");
  }
  const std::string_view query = mark == std::string::npos ? std::string_view() : std::string_view(rule.target).substr(mark + 1);
  for (std::size_t at = 0; at < query.size(); ++at) {
    // The '}' of a known placeholder is jumped over together with its name, so one seen here has
    // no opening brace.
    if (query[at] == '}') return r.Fail(x, "target \"" + rule.target + "\" holds a stray '}'");
    if (query[at] != '{') continue;
    const std::string_view rest = query.substr(at);
    if (rest.starts_with("{path}")) {
      if (rule.match.find('*') == std::string::npos) {
        return r.Fail(x, "target \"" + rule.target + "\" names {path} but the match has no '*'");
      }
      // Together with the loop's own step this passes the 6 characters of "{path}"; the branch
      // below passes the 7 of "{query}".
      at += 5;
    } else if (rest.starts_with("{query}")) {
      at += 6;
    } else {
      return r.Fail(x, "target \"" + rule.target + "\" names a placeholder other than {path} and {query}");
    }
  }
  return true;
}

bool ReadStaticFolder(Reader& r, Node x, const fs::path& installRoot, StaticFolder& folder) {
  if (!r.Only(x, {"url", "path"}) || !r.UrlPath(x, "url", folder.folder, false) ||
      !r.Path(x, "path", installRoot, folder.root, true)) {
    return false;
  }
  // Without the trailing slash, as Covers and the duplicate test need it.
  if (folder.folder.size() > 1 && folder.folder.back() == '/') folder.folder.pop_back();
  if (folder.folder == "/") return r.Fail(x, "url \"/\" would take the whole site");
  return true;
}

bool ReadExtension(Reader& r, Node x, const fs::path& installRoot, ExtensionMapping& m) {
  if (!r.Only(x, {"folder", "path", "root"}) || !r.UrlPath(x, "folder", m.folder, false) ||
      !r.Path(x, "path", installRoot, m.library, true) || !r.Path(x, "root", installRoot, m.root, false)) {
    return false;
  }
  // Without a root the library's own folder serves: "/srv/app/bin/x.dll" gives "/srv/app/bin".
  if (m.root.empty()) m.root = m.library.parent_path();
  if (m.folder.size() > 1 && m.folder.back() == '/') m.folder.pop_back();
  if (m.folder == "/") return r.Fail(x, "folder \"/\" would take the whole site");
  return true;
}

// Reads every child of `list` (each must be named `item`) with `read` and appends it to `into`.
// With `key`, two items with the same key text are refused.
template <typename T, typename Read>
bool ReadList(Reader& r, Node list, const char* item, std::vector<T>& into, std::string T::*key, Read read) {
  if (!r.Only(list, {}, true)) return false;
  for (Node child : list.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) != item) return r.Fail(list, "unexpected element <" + std::string(child.name()) + ">");
    // Each item starts from the defaults of its type, so nothing carries over from the one before.
    T value{};
    if (!read(child, value)) return false;
    if (key != nullptr) {
      // The keys are compared after `read` has brought them to their final form, so "/owa/" and
      // "/owa" count as the same. Letter case still makes a difference.
      for (const T& other : into) {
        if (other.*key == value.*key) return r.Fail(child, "\"" + value.*key + "\" is given twice");
      }
    }
    into.push_back(std::move(value));
  }
  return true;
}

bool ReadDocument(Reader& r, Node root, const fs::path& baseFolder, HostConfig& c) {
  if (!root) return r.Fail(root, "no root element");
  if (std::string_view(root.name()) != "isapiHost") return r.Fail(root, "the root element is not <isapiHost>");
  if (!r.Only(root, {}, true)) return false;
  // The roots first: the other paths are taken from the install root.
  Node install = root.child("installRoot");
  if (!install) return r.Fail(root, "missing element <installRoot>");
  // A pass of its own before anything is read, so a repeated element is an error rather than a
  // silent override by the later one.
  std::set<std::string> seen;
  for (Node e : root.children()) {
    if (e.type() != pugi::node_element) continue;
    std::string name = e.name();
    if (!seen.insert(name).second) return r.Fail(e, "appears twice");
  }
  if (!r.Only(install, {"path"}) || !r.Path(install, "path", baseFolder, c.installRoot, true)) return false;
  Node site = root.child("siteRoot");
  if (!site) return r.Fail(root, "missing element <siteRoot>");
  // Set before the loop, so that a platformConfig element can replace it.
  c.platformConfig = c.installRoot / "platform.xml";

  for (Node e : root.children()) {
    if (e.type() != pugi::node_element) continue;
    std::string_view name = e.name();
    bool ok = true;
    if (name == "installRoot") {
      continue;
    } else if (name == "siteRoot") {
      // Taken from the base folder like installRoot itself, whereas the other paths are relative
      // to the install root.
      ok = r.Only(e, {"path"}) && r.Path(e, "path", baseFolder, c.siteRoot, true);
    } else if (name == "listen") {
      ok = ReadListen(r, e, c);
    } else if (name == "platformConfig") {
      ok = r.Only(e, {"path"}) && r.Path(e, "path", c.installRoot, c.platformConfig, true);
    } else if (name == "appPool") {
      ok = r.Only(e, {"id"}) && r.Text(e, "id", c.appPoolId, true);
    } else if (name == "testing") {
      std::string clock;
      ok = r.Only(e, {"clock"}) && r.Text(e, "clock", clock, true);
      // "manual" is the one value accepted, so a testing element cannot be used to ask for the
      // ordinary clock; leaving the element out does that.
      if (ok && clock != "manual") ok = r.Fail(e, "clock \"" + clock + "\" is not manual");
      c.testing.manualClock = ok;
    } else if (name == "limits") {
      ok = ReadLimits(r, e, c.limits);
    } else if (name == "filters") {
      // No key is given, so the same filter may be listed twice. The list keeps the order of the
      // file.
      ok = ReadList<fs::path>(r, e, "filter", c.filters, nullptr, [&](Node f, fs::path& p) {
        return r.Only(f, {"path"}) && r.Path(f, "path", c.installRoot, p, true);
      });
    } else if (name == "extensions") {
      ok = ReadList<ExtensionMapping>(r, e, "extension", c.extensions, &ExtensionMapping::folder,
                                      [&](Node x, ExtensionMapping& m) { return ReadExtension(r, x, c.installRoot, m); });
    } else if (name == "authentication") {
      ok = ReadList<AuthRule>(r, e, "path", c.authentication, &AuthRule::prefix,
                              [&](Node a, AuthRule& rule) { return ReadAuthRule(r, a, c.installRoot, rule); });
    } else if (name == "staticFolders") {
      ok = ReadList<StaticFolder>(r, e, "folder", c.staticFolders, &StaticFolder::folder,
                                  [&](Node x, StaticFolder& f) { return ReadStaticFolder(r, x, c.installRoot, f); });
    } else if (name == "rewrites") {
      // Two rules may have the same match; RewriteFor then takes the earlier one.
      ok = ReadList<RewriteRule>(r, e, "rule", c.rewrites, nullptr,
                                 [&](Node x, RewriteRule& rule) { return ReadRewrite(r, x, rule); });
    } else {
      // An unknown name is a fault and not skipped, so a misspelt "authentication" cannot leave
      // paths without their rules.
      return r.Fail(root, "unknown element <" + std::string(name) + ">");
    }
    if (!ok) return false;
  }
  return !r.Failed();
}

std::shared_ptr<const HostConfig> Build(platform::xml::Document& doc, HRESULT loaded, const fs::path& baseFolder,
                                        const std::string& where, std::string& error) {
  // Reader takes any text in `error` as a failure, so a message left by an earlier call would make
  // this load fail.
  error.clear();
  if (loaded != S_OK) {
    const platform::xml::ParseError& pe = doc.GetParseError();
    if (pe.line > 0) {
      error = where + ": not well-formed XML (line " + std::to_string(pe.line) + ", column " +
              std::to_string(pe.linePos) + "): " + pe.reason;
    } else {
      error = where + ": " + (pe.reason.empty() ? std::string("cannot be read") : pe.reason);
    }
    return nullptr;
  }
  auto config = std::make_shared<HostConfig>();
  Reader reader(error);
  if (!ReadDocument(reader, doc.DocumentElement(), baseFolder, *config)) {
    // Puts the source in front, which gives for example: configuration: <listen>: port "70000" is
    // not a number from 0 to 65535.
    error = where + ": " + error;
    return nullptr;
  }
  return config;
}

}  // namespace

bool RewriteRule::Matches(std::string_view rawPath) const {
  std::size_t star = match.find('*');
  if (star == std::string::npos) return rawPath == match;
  std::string_view head = std::string_view(match).substr(0, star);
  std::string_view tail = std::string_view(match).substr(star + 1);
  // The length test keeps head and tail from sharing characters: "/a*a" must not match "/a",
  // though that both starts with "/a" and ends with "a". The '*' may stand for nothing, and for
  // text with slashes in it.
  return rawPath.size() >= head.size() + tail.size() && rawPath.starts_with(head) && rawPath.ends_with(tail);
}

RewriteRule::Result RewriteRule::Apply(std::string_view rawPath, std::string_view rawQuery) const {
  Result result;
  const std::size_t mark = target.find('?');
  result.path = TargetPath();
  const std::string_view query = mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
  std::string_view wildcard;
  if (const std::size_t star = match.find('*'); star != std::string::npos && Matches(rawPath)) {
    wildcard = rawPath.substr(star, rawPath.size() - (match.size() - 1));
  }
  bool namesQuery = false;
  result.query.reserve(query.size() + wildcard.size() + rawQuery.size() + 1);
  // The text between the placeholders goes in whole runs.
  for (std::size_t at = 0; at < query.size();) {
    // The search runs over the target's query and not over the result, so a "{query}" that arrives
    // inside the request's own text is copied as it is and never expanded.
    const std::size_t brace = query.find('{', at);
    const std::string_view rest = brace == std::string_view::npos ? std::string_view() : query.substr(brace);
    if (rest.starts_with("{path}")) {
      result.query.append(query.substr(at, brace - at)).append(wildcard);
      at = brace + 6;
    } else if (rest.starts_with("{query}")) {
      result.query.append(query.substr(at, brace - at)).append(rawQuery);
      namesQuery = true;
      at = brace + 7;
    } else {
      // A brace that opens no known placeholder is copied as text. Going one past it keeps the
      // loop moving.
      const std::size_t end = brace == std::string_view::npos ? query.size() : brace + 1;
      result.query.append(query.substr(at, end - at));
      at = end;
    }
  }
  // A request's query is not lost when the target does not name it: the target "/app?x=1" with the
  // query "a=2" gives "x=1&a=2". When "{query}" was named it is already in place and is not added
  // again.
  if (!namesQuery && !rawQuery.empty()) {
    if (!result.query.empty()) result.query += '&';
    result.query += rawQuery;
  }
  return result;
}

const AuthRule* HostConfig::AuthFor(std::string_view path) const {
  const AuthRule* best = nullptr;
  for (const AuthRule& rule : authentication) {
    // The longest prefix wins whatever the order in the file: with "/" and "/owa", the path
    // "/owa/x" gets "/owa" and "/owabc" gets "/". Equal prefixes were refused on reading, so no
    // tie is left to settle.
    if (Covers(rule.prefix, path) && (best == nullptr || rule.prefix.size() > best->prefix.size())) best = &rule;
  }
  return best;
}

// Unlike the other lookups this takes the first match in file order, so a narrow rule has to stand
// before a wide one.
const RewriteRule* HostConfig::RewriteFor(std::string_view path) const {
  for (const RewriteRule& rule : rewrites) {
    if (rule.Matches(path)) return &rule;
  }
  return nullptr;
}

namespace {

// The entry of `list` whose folder covers `path` most closely; nullptr when none does.
template <typename T>
const T* Closest(const std::vector<T>& list, std::string_view path) {
  const T* best = nullptr;
  for (const T& entry : list) {
    if (Covers(entry.folder, path) && (best == nullptr || entry.folder.size() > best->folder.size())) best = &entry;
  }
  return best;
}

}  // namespace

const ExtensionMapping* HostConfig::ExtensionFor(std::string_view path) const {
  const ExtensionMapping* extension = Closest(extensions, path);
  const StaticFolder* folder = Closest(staticFolders, path);
  // The closer of the two kinds wins: with the extension "/owa" and the static folder
  // "/owa/themes", "/owa/themes/a.css" belongs to the folder and gets no extension.
  if (extension != nullptr && folder != nullptr && folder->folder.size() > extension->folder.size()) return nullptr;
  return extension;
}

const StaticFolder* HostConfig::StaticFolderFor(std::string_view path) const {
  const StaticFolder* folder = Closest(staticFolders, path);
  const ExtensionMapping* extension = Closest(extensions, path);
  // The counterpart of the test in ExtensionFor, with >= where that has >. An extension and a
  // static folder may name the same URL, since duplicates are looked for within one list only; the
  // extension then wins, and a path never gets both. Change the two comparisons together.
  if (folder != nullptr && extension != nullptr && extension->folder.size() >= folder->folder.size()) return nullptr;
  return folder;
}

std::shared_ptr<const HostConfig> LoadHostConfig(const fs::path& path, std::string& error) {
  platform::xml::Document doc;
  HRESULT hr = doc.Load(path.string());
  // Made absolute before the parent is taken, because the parent of a bare file name is empty and
  // relative paths would have no base. Messages still show the path as the caller gave it.
  return Build(doc, hr, fs::absolute(path).parent_path(), path.string(), error);
}

std::shared_ptr<const HostConfig> ParseHostConfig(std::string_view xml, const fs::path& baseFolder, std::string& error) {
  platform::xml::Document doc;
  HRESULT hr = doc.LoadXml(xml);
  // There is no file to name, so messages begin with "configuration", and the caller's folder
  // takes the place of the file's own.
  return Build(doc, hr, fs::absolute(baseFolder), "configuration", error);
}

}  // namespace host::config
