// The per-user properties text the filter keeps in the cache and reads back: finding, reading,
// removing and rebuilding the elements of declared properties in any text, with a property
// name and a value taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/TextHelpers.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "filter/settings/CustomProperties.h"
#include "fuzz/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CTervalisGeneralSettings settings;
  quodeck::fuzz::Fields fields(data, size);
  const std::string name = fields.Next();
  const std::string value = fields.Next();
  std::string text(fields.Rest());

  // Escaping is undone exactly.
  if (tervalis::UnescapeXMLText(EscapeXMLText(value)) != value) std::abort();

  tervalis::CustomPropertyList list{{1, 31, 1, value, "g", name, true}, {2, 3, 2, "7", "g", "Count", false}};
  tervalis::FindPropertyInXML(text, list, 1);
  tervalis::FindPropertyInXML(text, list, 9);
  tervalis::ParseXMLProperties(text, list);
  std::string dump;
  tervalis::DumpCustomProperties(list, dump);

  list[0].Value = value;
  std::string removed = text;
  settings.RemovePropertyFromXML(removed, list, 1);
  if (removed.size() > text.size()) std::abort();
  settings.BuildXMLProperties(text, list);

  // A text built from nothing gives back the value it was built with.
  std::string built;
  settings.BuildXMLProperties(built, list);
  tervalis::CustomPropertyList read = list;
  tervalis::ParseXMLProperties(built, read);
  if (!name.empty() && name.find_first_of("<>/") == std::string::npos && name != "Count" && name != "SETTINGS" && read[0].Value != value)
    std::abort();
  return 0;
}
