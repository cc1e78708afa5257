// The module-interface records as a separately built module sees them: as bytes at fixed
// offsets. Each case writes a value at a documented offset of a byte image and reads it back
// through the record's field (and the other way round).
#include "abi/HttpExtension.h"
#include "abi/HttpFilter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// A field of a record: its name, its offset and the address of the field in a given record.
template <class Record>
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
  void* (*at)(Record&);
};

#define QD_FIELD(Record, member, offset) \
  Field<Record> { #member, offset, sizeof(Record::member), [](Record& r) -> void* { return &r.member; } }

// Writes a distinct byte pattern at each documented offset of a zeroed image and expects the
// record's field to hold exactly those bytes.
template <class Record, std::size_t N>
void ExpectFieldsAt(const std::array<Field<Record>, N>& fields, std::size_t documentedSize) {
  ASSERT_EQ(sizeof(Record), documentedSize);
  for (std::size_t i = 0; i < N; ++i) {
    const Field<Record>& f = fields[i];
    SCOPED_TRACE(f.name);
    unsigned char image[sizeof(Record)] = {};
    ASSERT_LE(f.offset + f.size, sizeof(Record));
    for (std::size_t b = 0; b < f.size; ++b) image[f.offset + b] = static_cast<unsigned char>(0xA0 + i + b);
    Record record;
    std::memcpy(&record, image, sizeof(Record));
    EXPECT_EQ(std::memcmp(f.at(record), image + f.offset, f.size), 0);
  }
}

TEST(AbiLayout, ExtensionRecordsHoldTheirFieldsAtTheDocumentedOffsets) {
  using V = HSE_VERSION_INFO;
  ExpectFieldsAt(std::array<Field<V>, 2>{QD_FIELD(V, dwExtensionVersion, 0), QD_FIELD(V, lpszExtensionDesc, 4)}, 260);

  using E = EXTENSION_CONTROL_BLOCK;
  ExpectFieldsAt(std::array<Field<E>, 17>{
                     QD_FIELD(E, cbSize, 0),           QD_FIELD(E, dwVersion, 4),
                     QD_FIELD(E, ConnID, 8),           QD_FIELD(E, dwHttpStatusCode, 16),
                     QD_FIELD(E, lpszLogData, 20),     QD_FIELD(E, lpszMethod, 104),
                     QD_FIELD(E, lpszQueryString, 112), QD_FIELD(E, lpszPathInfo, 120),
                     QD_FIELD(E, lpszPathTranslated, 128), QD_FIELD(E, cbTotalBytes, 136),
                     QD_FIELD(E, cbAvailable, 140),    QD_FIELD(E, lpbData, 144),
                     QD_FIELD(E, lpszContentType, 152), QD_FIELD(E, GetServerVariable, 160),
                     QD_FIELD(E, WriteClient, 168),    QD_FIELD(E, ReadClient, 176),
                     QD_FIELD(E, ServerSupportFunction, 184)},
                 192);
}

TEST(AbiLayout, FilterRecordsHoldTheirFieldsAtTheDocumentedOffsets) {
  using C = HTTP_FILTER_CONTEXT;
  ExpectFieldsAt(std::array<Field<C>, 11>{QD_FIELD(C, cbSize, 0), QD_FIELD(C, Revision, 4),
                                          QD_FIELD(C, ServerContext, 8), QD_FIELD(C, ulReserved, 16),
                                          QD_FIELD(C, fIsSecurePort, 20), QD_FIELD(C, pFilterContext, 24),
                                          QD_FIELD(C, GetServerVariable, 32), QD_FIELD(C, AddResponseHeaders, 40),
                                          QD_FIELD(C, WriteClient, 48), QD_FIELD(C, AllocMem, 56),
                                          QD_FIELD(C, ServerSupportFunction, 64)},
                 72);
  using H = HTTP_FILTER_PREPROC_HEADERS;
  ExpectFieldsAt(std::array<Field<H>, 5>{QD_FIELD(H, GetHeader, 0), QD_FIELD(H, SetHeader, 8),
                                         QD_FIELD(H, AddHeader, 16), QD_FIELD(H, HttpStatus, 24),
                                         QD_FIELD(H, dwReserved, 28)},
                 32);
  using A = HTTP_FILTER_AUTH_COMPLETE_INFO;
  ExpectFieldsAt(std::array<Field<A>, 7>{QD_FIELD(A, GetHeader, 0), QD_FIELD(A, SetHeader, 8),
                                         QD_FIELD(A, AddHeader, 16), QD_FIELD(A, GetUserToken, 24),
                                         QD_FIELD(A, HttpStatus, 32), QD_FIELD(A, fResetAuth, 36),
                                         QD_FIELD(A, dwReserved, 40)},
                 48);
  using R = HTTP_FILTER_RAW_DATA;
  ExpectFieldsAt(std::array<Field<R>, 4>{QD_FIELD(R, pvInData, 0), QD_FIELD(R, cbInData, 8),
                                         QD_FIELD(R, cbInBuffer, 12), QD_FIELD(R, dwReserved, 16)},
                 24);
}

// A worker's GetFilterVersion as a separately built module writes it: a description that fills
// the buffer, and its flags.
BOOL WorkerGetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFilterVersion = 0x00010002;
  std::memset(version->lpszFilterDesc, 'w', SF_MAX_FILTER_DESC_LEN - 1);
  version->lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
  version->dwFlags = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_ORDER_HIGH;
  return TRUE;
}

TEST(AbiLayout, AFilterVersionIs272BytesAndAFullDescriptionLeavesTheFlagsWhole) {
  // The filter hands each worker a fresh, zero-filled record of exactly 272 bytes.
  alignas(HTTP_FILTER_VERSION) unsigned char image[272] = {};
  ASSERT_EQ(sizeof(HTTP_FILTER_VERSION), sizeof(image));
  PFN_GETFILTERVERSION entry = &WorkerGetFilterVersion;
  HTTP_FILTER_VERSION version;
  std::memcpy(&version, image, sizeof(image));
  ASSERT_TRUE(entry(&version));
  std::memcpy(image, &version, sizeof(image));

  DWORD flags = 0;
  std::memcpy(&flags, image + 268, sizeof(flags));
  EXPECT_EQ(flags, SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_ORDER_HIGH);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image + 8)), std::string(256, 'w'));
  EXPECT_EQ(image[8 + 256], 0);
  // The three padding bytes between the description and the flags stay as given.
  EXPECT_EQ(image[265] | image[266] | image[267], 0);
}

}  // namespace
