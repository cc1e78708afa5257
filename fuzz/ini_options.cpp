// The engines' INI option files: read through ProfileFile by CLoadInitINI and packed into the
// option array the engines take, after rows carried over from an existing array.
#include <cstddef>
#include <cstdint>

#include "extension/settings/LoadInit.h"
#include "extension/settings/ProfileFile.h"
#include "fuzz/support/FuzzInput.h"

using platform::com::SafeArray;
using platform::com::Variant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = quodeck::fuzz::WriteInput("Engine/ini/options.ini", text);

  // What the profile reader itself answers for names taken from the text.
  ProfileFile profile;
  profile.Parse(text);
  quodeck::fuzz::Fields fields(data, size);
  const std::string section = fields.Next();
  const std::string key = fields.Next();
  profile.GetString(section, key, " ", 16);
  profile.HasKey(section, key);

  CLoadInitINI reader;
  reader.SetPath(path);
  platform::com::SafeArrayPtr array = SafeArray::Create2D(VT_VARIANT, 2, 2);
  array->PutElement({0, 0}, Variant::I4(300));
  array->PutElement({0, 1}, Variant::StrUtf8("carried"));
  array->PutElement({1, 0}, Variant::StrUtf8("not an id"));
  reader.Load(array, {{301, Variant::I4(-1)}});
  return 0;
}
