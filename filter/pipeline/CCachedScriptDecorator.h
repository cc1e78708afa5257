// Decorated script names and folders. The scripts the service workers add to webmail pages are
// requested under versioned URLs, so that browsers fetch new copies after an installation: a
// decorated name or folder carries the five-character hash H followed by the prefix P "zb_"
// ("COOHBzb_x.js", "/owa/COOHBzb_/x.js"), and the filter strips the decoration again when such
// a URL is requested, so the scripts on disk keep their plain names.
//
// Threads: pre-processing reads the hash while the cached-script manager may replace it
// (SetHash); every operation that uses H reads it under the decorator's lock, so no reader
// sees a half-replaced text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/CCritSec.h"

class CCachedScriptDecorator {
 public:
  // The characters of a hash.
  static constexpr std::size_t kHashLength = 5;

  // Starts with a hash made from the local time now (MakeScriptHash).
  CCachedScriptDecorator();
  // Starts with `hash`.
  explicit CCachedScriptDecorator(std::string hash);
  virtual ~CCachedScriptDecorator();
  CCachedScriptDecorator(const CCachedScriptDecorator&) = delete;
  CCachedScriptDecorator& operator=(const CCachedScriptDecorator&) = delete;

  // H.
  virtual std::string GetHash();
  // P, "zb_".
  virtual std::string GetPrefix();
  // H followed by P ("COOHBzb_").
  virtual std::string GetDecoration();
  // The decoration with "/" appended when it does not end with one ("COOHBzb_/").
  virtual std::string GetDecoratedFolder();
  // H, P, then `name`.
  virtual std::string DecorateName(const std::string& name);
  // `name` without its first as many characters as H has, when it is longer than H;
  // otherwise `name` unchanged ("COOHBzb_x.js" gives "zb_x.js").
  virtual std::string StripHash(const std::string& name);
  // True when `name` is longer than H and P stands right after its first five characters,
  // compared case-sensitively. Only the shape counts: a name decorated with an earlier hash is
  // still recognised.
  virtual bool IsDecorated(const std::string& name);
  // True when `url` is longer than the decorated folder and contains it (ignoring case). Only
  // the current hash's folder is recognised.
  virtual bool HasDecoratedFolder(const std::string& url);
  // `url` with every occurrence of the decorated folder (ignoring case) replaced by the
  // replacement of the first folder rule whose folder text `url` contains (ignoring case),
  // else by P. With the one rule ("/zbscripts/", ""): "/owa/zbscripts/COOHBzb_/x.js" gives
  // "/owa/zbscripts/x.js", "/owa/COOHBzb_/x.js" gives "/owa/zb_x.js". A result with a ".."
  // segment in its path is refused: an empty text ("/owa/zbscripts/.COOHBzb_/.COOHBzb_//x.js"
  // would become "/owa/zbscripts/../x.js").
  virtual std::string RemoveDecoratedFolder(const std::string& url);

  // Replaces H.
  void SetHash(const std::string& hash);

 private:
  // Folder rules: (folder text, replacement).
  std::vector<std::pair<std::string, std::string>> m_FolderRules;
  CCritSec m_HashLock;  // guards m_strHash; held only to copy or replace it
  std::string m_strHash;
  const std::string m_strPrefix;
};

// The local time as the hash encodes it.
struct ScriptHashTime {
  int month;   // 1 to 12
  int day;     // 1 to 31
  int hour;    // 0 to 23
  int minute;  // 0 to 59
  int year;
};

// The five-character hash of a local time: one character each for the month (0 for January),
// the day of the month minus 1, the hour, the minute and the year modulo 7, each the character
// of that index in "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwx" (an index out
// of 0 to 59 gives "A"). Null (no local time) gives "AAAAA". 15 March 2010, 14:07 gives "COOHB".
std::string MakeScriptHash(const ScriptHashTime* local);
// The local time now.
ScriptHashTime LocalScriptHashTime();
