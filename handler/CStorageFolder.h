// The conversion's output folder: one new folder per conversion below the message's folder of
// the extension's temp folder, and, when the conversion is closed, the secure id taken off the
// user's list in the extension's security cache.
#pragma once

#include <string>

struct RequestInfo;

namespace quodeck::handler {

class CStorage {
 public:
  virtual ~CStorage() = default;
  // Takes the request's secure id (its cache id) off the user's list in the extension's
  // security cache; true, whatever the cache answers.
  virtual bool ReleaseFolder(const std::string& userHash, const std::string& logonUser, RequestInfo* request) = 0;
  // Makes a new output folder below `base`; see CStorageFolder.
  virtual bool CreateSubFolder(std::string& base, const std::string& name, std::string& folder) = 0;
};

class CStorageFolder : public CStorage {
 public:
  // Without an extension on the request, or when the extension offers no security cache, it
  // does nothing.
  bool ReleaseFolder(const std::string& userHash, const std::string& logonUser, RequestInfo* request) override;

  // `base`: an absolute folder path (a "/" is added when it does not end in one), made when
  // missing. `name`: the wanted folder name; empty, ".", "..", or holding "/" or a control
  // byte is refused. The folder is `name`, cut to half the room that 255 characters leave
  // after `base` (at a character boundary; fewer than 3 characters of room fail). When an
  // entry of that name exists (a folder, a file, a link), the decimal text of the process's
  // sub-folder counter replaces the end of the name (the whole name when it is shorter) and
  // the next number is tried. The folder is made by this call, never found: of any number of
  // threads asking for one name at once, each gets a folder of its own.
  // On success `folder` is the name used and `base` becomes base + folder + "/"; on failure
  // `folder` is empty, `base` is unchanged and the reason is logged.
  bool CreateSubFolder(std::string& base, const std::string& name, std::string& folder) override;
};

}  // namespace quodeck::handler
