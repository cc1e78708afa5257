// What a retrieve engine needs to fetch one document: the download description a view request
// makes at intake and keeps in its retrieve job (the view's entry), where the engine reads it.
// The engine chooses its kind by downloadType and reads the derived record of that kind.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quodeck::extension {

enum DownloadType : std::int32_t {
  kDownloadExchange = 0,  // Exchange Web Services attachment ("att")
  kDownloadShare = 1,     // file share ("unc")
  kDownloadWeb = 2,       // HTTP server ("wss")
  kDownloadNone = 3,      // no type yet
};

// Request headers by name in the order they were first set (the order they are sent in);
// setting a name again replaces its value in place. Names compare exactly.
class HeaderList {
 public:
  using Entry = std::pair<std::string, std::string>;

  std::string& operator[](const std::string& name) {
    for (Entry& e : entries_) {
      if (e.first == name) return e.second;
    }
    return entries_.emplace_back(name, std::string()).second;
  }
  // The value of `name`; std::out_of_range when it is not set.
  const std::string& at(const std::string& name) const {
    for (const Entry& e : entries_) {
      if (e.first == name) return e.second;
    }
    throw std::out_of_range("no header " + name);
  }
  std::size_t count(const std::string& name) const {
    for (const Entry& e : entries_) {
      if (e.first == name) return 1;
    }
    return 0;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

struct DownloadInformation {
  virtual ~DownloadInformation() = default;
  std::string fileExtension;  // the request's file extension, copied in once made
  std::string user;           // Exchange downloads: the user to fetch as
  std::int32_t downloadType = kDownloadNone;
};

struct UNCDownloadInfo : DownloadInformation {
  std::string sUNCPath;  // the share path of the document (decoded)
};

struct EWSDownloadInformation : DownloadInformation {
  std::string itemId;        // parameter mid
  std::string attachmentId;  // parameter aid
  std::string cookie;        // the request's Cookie header; never logged
  std::string mailbox;       // the mailbox that holds the item
  std::string ewsUrl;
  std::int32_t ewsVersion = 2;  // setting 37; 2 (Exchange 2010) when missing
};

struct WSSDownloadInfo : DownloadInformation {
  std::string sWSSPath;       // the document's URL as given (Base64-decoded only: its escapes stay)
  std::string authorization;  // the request's Authorization header; never logged
  std::string cookie;         // the request's Cookie header; never logged
  // Extra request headers of the download, in the order they were added ("ZB_ID", "ZB_A",
  // "Accept", ...). "ZB_A" and "ZB_PID" go only to this server's own addresses (the download
  // component's rule).
  HeaderList extraHeaders;
  std::u16string guid;  // braced GUID text ("{...}"), the value of "ZB_ID"
};

// The description a request holds; the last holder destroys the whole derived record.
using DownloadInfoHandle = std::shared_ptr<DownloadInformation>;

}  // namespace quodeck::extension
