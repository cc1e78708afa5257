// A posted form on its way to the password check: the body reader over a server context that
// announces any length and hands the bytes out in parts of any size, then the form-field reader.
// The reader never holds more than its limit nor more than was announced, and a field value
// never runs past its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/RequestBody.h"
#include "fuzz/support/FuzzInput.h"
#include "tests/support/servercontext/FakeServerContext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const std::uint8_t preRead = fields.Byte();
  const std::uint8_t part = fields.Byte();
  const std::uint8_t shape = fields.Byte();
  const std::string name = fields.Next();
  const std::string body(fields.Rest());

  quodeck::test::FakeServerContext context(body, preRead * 16u, part + 1u);
  // Some inputs claim another length than they carry: shorter, longer, or none at all.
  if (shape % 4 == 1) context.announced = static_cast<DWORD>(body.size() / 2);
  if (shape % 4 == 2) context.announced = static_cast<DWORD>(body.size() + shape);
  if (shape % 4 == 3) context.announced = 0xFFFFFFFFu;
  std::string read;
  const BodyRead result = ReadRequestBody(&context, read, 256);
  const DWORD announced = context.GetTotalBytes();
  if (read.size() > 256 || read.size() > announced) std::abort();
  if (result == BodyRead::kComplete && read != body.substr(0, announced)) std::abort();
  if ((result == BodyRead::kTooLarge || result == BodyRead::kUnknownLength) && !read.empty()) std::abort();

  for (const std::string& field : {name, std::string("txtPwd")}) {
    const std::string value = FormFieldValue(body, field);
    // A decoded value is never longer than the body it came from.
    if (value.size() > body.size()) std::abort();
  }
  PasswordFieldValue(read);
  return 0;
}
