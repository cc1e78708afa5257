// The record kept with each entry of the extension's download cache (the entry's file is a
// downloaded document). The handler library fills one when it hands over a downloaded file it
// could not delete; the extension fills one for each download it keeps. The cache keeps its own
// copy; removing the entry deletes the file when `deleteFile` is non-zero. The extension's
// download-cache peer names it CDownloadFileCachePeer::PeerInfo.
//
// Both modules are built from this one definition with the same compiler and C++ library: keep
// the fields, their types and their order.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "platform/win32/Types.h"

struct DownloadPeerInfo {
  std::string filePath;  // the downloaded file
  DWORD deleteFile = 1;  // non-zero: the file goes with the entry
};

static_assert(sizeof(void*) == 8 && sizeof(std::string) == 32, "the record's layout is the 64-bit one");
static_assert(std::is_standard_layout_v<DownloadPeerInfo>);
static_assert(offsetof(DownloadPeerInfo, filePath) == 0);
static_assert(offsetof(DownloadPeerInfo, deleteFile) == 32);
static_assert(sizeof(DownloadPeerInfo) == 40);
