#include "tests/e2e/HandlerE2E.h"

#include <cctype>
#include <fstream>
#include <regex>
#include <system_error>


namespace quodeck::test::e2e {

namespace fs = std::filesystem;

namespace {

// `text` with the script escapes "\uXXXX" of ASCII characters undone.
std::string UnescapeScript(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 4, "\\u00") == 0 && i + 6 <= text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 4])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 5]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 4, 2), nullptr, 16));
      i += 5;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool StartProductTree(ViewsTree& tree, ViewsTreeOptions options) {
  options.handler = ViewsTreeOptions::Handler::kProduct;
  options.shareUsers = {"QUODECK\\alice", "QUODECK\\bob"};
  const fs::path temp = tree.Tree().Var() / "Temp";
  std::error_code ec;
  fs::create_directories(temp, ec);
  options.generalItems = "<ITEM ID=\"16\" DESCR=\"downloads\" VALUE=\"" + temp.string() +
                         "\"/><ITEM ID=\"17\" DESCR=\"temporary folder\" VALUE=\"" + temp.string() + "\"/>" +
                         options.generalItems;
  return tree.Start(options);
}

std::string ShareViewPath(const std::string& name) {
  return std::string(kFolder) + "/Quodeck.srf?cmd=viewattachment&tt=unc&fn=" + Base64QueryValue(name) + "&URL=" +
         Base64QueryValue("file:" + std::string(kShare) + "\\" + name);
}

std::vector<std::string> CriterionAnd(const std::vector<std::string>& headers) {
  std::vector<std::string> all = {"ZB_CRITERIA: 1"};
  all.insert(all.end(), headers.begin(), headers.end());
  return all;
}

host::CurlAnswer ViewShareDocument(ViewsTree& tree, const std::string& name, const std::string& user,
                                   const std::vector<std::string>& headers) {
  return tree.Get(ShareViewPath(name), user, CriterionAnd(headers));
}

ShowAddress ShowAddressIn(const std::string& body) {
  static const std::regex kAddress(R"([A-Za-z]+://[^'"\s<>]*/cmd/show/file/[^'"\s<>]*)");
  static const std::regex kParts(R"(^(.*)/cmd/show/file/([^/?]+)/([^/?]+)/([^/?]+)\.htm(\?(.*))?$)");
  ShowAddress show;
  std::smatch found;
  if (!std::regex_search(body, found, kAddress)) return show;
  show.url = UnescapeScript(found.str());
  std::smatch parts;
  if (!std::regex_match(show.url, parts, kParts)) return show;
  show.valid = true;
  show.server = parts[1];
  show.cacheId = parts[2];
  show.folder = parts[3];
  show.page = parts[4];
  static const std::regex kProof(R"((^|&)szSdfhbsd=([^&]*))");
  const std::string query = parts[6];
  std::smatch proof;
  if (std::regex_search(query, proof, kProof)) show.proof = proof[2];
  return show;
}

fs::path PageFile(ViewsTree& tree, const ShowAddress& show) {
  if (!show.valid) return {};
  fs::path found;
  std::error_code ec;
  for (const fs::directory_entry& hash : fs::directory_iterator(tree.Tree().Var() / "Temp", ec)) {
    const fs::path page = hash.path() / show.folder / (show.page + ".htm");
    if (!fs::is_regular_file(page, ec)) continue;
    if (!found.empty()) return {};
    found = page;
  }
  return found;
}

bool LibraryMapped(const fs::path& path) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = path.string();
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
  }
  return false;
}

}  // namespace quodeck::test::e2e
