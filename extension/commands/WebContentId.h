// The cache id of a web document's conversion. Whatever a web server answers is the answer to
// the user who asked (it may answer each user differently), so a web conversion is keyed by
// the address's cache id and the bytes its user downloaded: "<address id>W<SHA-256 in hex>".
// A user whose own download gave the same bytes finds the conversion under the same id; any
// other download is converted under an id of its own. The hash is over the file as stored
// (enciphered when setting 62 says so: the cipher's stream starts afresh with every file, so
// the same bytes under the same key store alike).
//
// A content id is a non-empty address id, "W" and exactly 64 lower-case hex digits; the map of
// commands holds a document under its address id (CommandKeyOf), so that one address is
// converted once at a time whoever downloaded it. Ids compare ignoring case there, so "w"
// marks one as well.
#pragma once

#include <string>
#include <string_view>

#include "abi/RequestInfo.h"

namespace quodeck::extension {

// The content id of the document downloaded to `path` under `addressId`. False, `contentId`
// empty, when the file cannot be read or `addressId` is empty or has the form of a content id.
bool WebContentCacheId(const std::string& addressId, const std::string& path, std::string& contentId);

// A web download is its user's: the request's cache id (its address id) becomes the content id
// of the file at `path`, so that he is sent only to a conversion of the same bytes and his own
// is registered under an id of its own. Call it while the request is the caller's alone. False,
// the id unchanged, when the content id cannot be made.
bool TakeWebContentId(RequestInfo& request, const std::string& path);

// The address id of a content id; any other id as it stands.
std::string_view CommandKeyOf(std::string_view cacheId);

}  // namespace quodeck::extension
