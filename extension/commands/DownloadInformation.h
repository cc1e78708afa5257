// What a retrieve engine needs to fetch one document: the download description a view request
// makes at intake and hands, shared, to its retrieve job and engine. The engine chooses its
// kind by downloadType and reads the derived record of that kind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quodeck::extension {

enum DownloadType : std::int32_t {
  kDownloadExchange = 0,  // Exchange Web Services attachment ("att")
  kDownloadShare = 1,     // file share ("unc")
  kDownloadWeb = 2,       // HTTP server ("wss")
  kDownloadNone = 3,      // no type yet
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
  std::string sWSSPath;       // the document's URL (decoded)
  std::string authorization;  // the request's Authorization header; never logged
  std::string cookie;         // the request's Cookie header; never logged
  // Extra request headers of the download, by name ("ZB_ID", "ZB_A", "ZB_PID", "ZBHTTP", ...).
  // "ZB_A" and "ZB_PID" go only to this server's own addresses (the download client's rule).
  std::map<std::string, std::string> extraHeaders;
  std::u16string guid;  // braced GUID text ("{...}"), the value of "ZB_ID"
};

// The description a request holds; the last holder destroys the whole derived record.
using DownloadInfoHandle = std::shared_ptr<DownloadInformation>;

}  // namespace quodeck::extension
