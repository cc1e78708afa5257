/*
 * Checks the table that turns a character set name into a Windows code page: filled by Init,
 * looked up in any letter case, and leaving the caller's value alone when a name is not found.
 */
#include "common/CPageCharSet.h"

#include <gtest/gtest.h>

namespace {

TEST(CPageCharSetTest, KnownNamesInAnyCaseGiveTheirCodePages) {
  CPageCharSet table;
  table.Init();
  struct Case {
    const char* name;
    UINT codePage;
  };
  // There are 24 rows but 23 distinct names, since utf-8 appears in two spellings; that is the
  // size checked at the end. A new name in the table needs a new count in both tests.
  const Case cases[] = {
      {"utf-8", 65001},          {"UTF-8", 65001},       {"us-ascii", 20127},       {"ISO-8859-1", 28591},
      {"iso-8859-2", 28592},     {"iso-8859-5", 28595},  {"iso-8859-7", 28597},     {"iso-8859-8", 28598},
      {"iso-8859-9", 28599},     {"iso-8859-15", 28605}, {"windows-1250", 1250},    {"Windows-1251", 1251},
      {"windows-1252", 1252},    {"windows-1253", 1253}, {"windows-1254", 1254},    {"windows-1255", 1255},
      {"windows-1256", 1256},    {"windows-1257", 1257}, {"Shift_JIS", 932},        {"EUC-JP", 51932},
      {"gb2312", 936},           {"Big5", 950},          {"ks_c_5601-1987", 949},   {"KOI8-R", 20866},
  };
  for (const Case& c : cases) {
    UINT codePage = 0;
    EXPECT_TRUE(table.CodePageOf(c.name, codePage)) << c.name;
    EXPECT_EQ(codePage, c.codePage) << c.name;
  }
  EXPECT_EQ(table.Size(), 23u);
}

TEST(CPageCharSetTest, UnknownOrUntrimmedNamesLeaveTheCodePage) {
  CPageCharSet table;
  // No known name maps to 7, so finding it unchanged at the end proves that no failed lookup wrote
  // to it.
  UINT codePage = 7;
  EXPECT_FALSE(table.CodePageOf("utf-8", codePage));  // before Init the table is empty
  table.Init();
  table.Init();  // a second fill changes nothing
  // Names must match exactly apart from case: a blank on either side or a missing hyphen is enough
  // to miss.
  for (const char* name : {"", "utf8", " utf-8", "utf-8 ", "iso-8859-3", "windows-1258", "x-unknown"}) {
    EXPECT_FALSE(table.CodePageOf(name, codePage)) << "'" << name << "'";
  }
  EXPECT_EQ(codePage, 7u);
  EXPECT_EQ(table.Size(), 23u);
}

}  // namespace
