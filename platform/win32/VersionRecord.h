// The version record the build stamps into each deliverable, in place of a Windows version
// resource: an exported object named "QuodeckVersionRecord" (listed in each deliverable's
// version script) holding this layout. The build generates it from cmake/VersionRecord.cpp.in
// with qd_version_record(); platform/win32/VersionInfo.h reads it back from the file.
//
// Layout (1024 bytes, little-endian): magic "QDVERS1\0"; language (0x0409) and code page
// (1200) of the one translation; the record's size; then pairs of zero-terminated texts
// name, value, name, value, ..., ended by an empty name ("FileVersion", "ProductVersion",
// "ProductName", "CompanyName", "OriginalFilename", "FileDescription").
#pragma once

#include <cstddef>
#include <cstdint>

struct QuodeckVersionRecordData {
  char magic[8];
  std::uint16_t language;
  std::uint16_t codePage;
  std::uint32_t size;
  char strings[1008];
};

static_assert(offsetof(QuodeckVersionRecordData, language) == 8);
static_assert(offsetof(QuodeckVersionRecordData, codePage) == 10);
static_assert(offsetof(QuodeckVersionRecordData, size) == 12);
static_assert(offsetof(QuodeckVersionRecordData, strings) == 16);
static_assert(sizeof(QuodeckVersionRecordData) == 1024);

inline constexpr char kQuodeckVersionMagic[8] = {'Q', 'D', 'V', 'E', 'R', 'S', '1', '\0'};
inline constexpr const char* kQuodeckVersionSymbol = "QuodeckVersionRecord";

// The record is found in the file by its symbol, whose size must be the record's: clang's
// AddressSanitizer would put a redzone after an instrumented global and count it in that size,
// so the record is never instrumented.
#if defined(__clang__)
#define QD_VERSION_RECORD_UNINSTRUMENTED __attribute__((no_sanitize("address")))
#else
#define QD_VERSION_RECORD_UNINSTRUMENTED
#endif
