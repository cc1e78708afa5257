// The record kept with each entry of the extension's folder cache of converted folders (the
// entry's key is the conversion's secure id, its path the converted folder). The handler library
// fills one after a successful conversion and hands it to the folder cache, which keeps its own
// copy until the entry goes; the extension's cache table ("CacheTable.txt") and its show and view
// commands read it. The extension's folder-cache peer names it CAttachFileCachePeer::PeerInfo.
//
// Both modules are built from this one definition with the same compiler and C++ library, so the
// texts are std::string; keep the fields, their types and their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/win32/FileTime.h"
#include "platform/win32/Types.h"

struct PeerInfo {
  std::string fileNameHash;
  std::string messageIdHash;
  std::string secureId;  // the cache id the entry is keyed by
  DWORD folderSizeKB = 0;
  std::string folderPath;  // the converted folder
  // The page URL's text after "/cmd/show/file/"; empty when the URL had none.
  std::string pagePath;
  std::string host;    // HTTP_HOST of the converting request, default port removed
  std::string scheme;  // "HTTPS" or "http"
  std::string language;
  LONG partialAmount = -1;  // partial-conversion amount; -1 none
  DWORD passwordFlag = 0;   // 1: a document password belongs to the folder
  // The keyed proof of the document password (an HMAC under the install's secret), never a
  // plain hash of it; empty without a password.
  std::string passwordHash;
  std::string password;  // the document password; empty without one. Never logged.
  FILETIME created{};     // UTC; the creator sets both to the current time
  FILETIME lastAccess{};
};

static_assert(sizeof(void*) == 8 && sizeof(std::string) == 32, "the record's layout is the 64-bit one");
static_assert(std::is_standard_layout_v<PeerInfo>);
static_assert(offsetof(PeerInfo, fileNameHash) == 0);
static_assert(offsetof(PeerInfo, messageIdHash) == 32);
static_assert(offsetof(PeerInfo, secureId) == 64);
static_assert(offsetof(PeerInfo, folderSizeKB) == 96);
static_assert(offsetof(PeerInfo, folderPath) == 104);
static_assert(offsetof(PeerInfo, pagePath) == 136);
static_assert(offsetof(PeerInfo, host) == 168);
static_assert(offsetof(PeerInfo, scheme) == 200);
static_assert(offsetof(PeerInfo, language) == 232);
static_assert(offsetof(PeerInfo, partialAmount) == 264);
static_assert(offsetof(PeerInfo, passwordFlag) == 268);
static_assert(offsetof(PeerInfo, passwordHash) == 272);
static_assert(offsetof(PeerInfo, password) == 304);
static_assert(offsetof(PeerInfo, created) == 336);
static_assert(offsetof(PeerInfo, lastAccess) == 344);
static_assert(sizeof(PeerInfo) == 352);
