// Settings XML through the generic element reader of CBasicSettings: a file of two levels of
// elements whose attributes are read into item lists, turned into (id, name, value) records and
// written back into a new document.
#include <cstddef>
#include <cstdint>

#include "common/CBasicSettings.h"
#include "fuzz/support/FuzzInput.h"

namespace {

void Quiet(const char*) {}

// Sets and items share one callback, so elements of both levels take the same path from attributes
// to record to written element.
class FuzzSettings : public CBasicSettings {
 public:
  HRESULT Load(const std::string& path) override {
    SetFilePath(path);
    // A CComError becomes its HRESULT, an ordinary outcome for bad input; any other exception
    // leaves Load and ends the fuzz run.
    try {
      platform::xml::Document document;
      HRESULT hr = LoadXMLFile(document, path);
      if (FAILED(hr)) return hr;
      _functTrans<FuzzSettings> onSet(this, &FuzzSettings::OnItem);
      _functTrans<FuzzSettings> onItem(this, &FuzzSettings::OnItem);
      const ItemList setTemplate{TAGITEM("ID"), TAGITEM("DESCR"), TAGITEM("VALUE")};
      const ItemList itemTemplate{TAGITEM("ID"), TAGITEM("DESCR"), TAGITEM("VALUE", platform::com::Variant::I4(7))};
      hr = ReadNodeTree(document, document.Root(), "SETTINGS/*", setTemplate, onSet, "ITEM", itemTemplate, onItem);
      if (FAILED(hr)) return hr;
      // This second pass matches at any depth, so an ITEM with an ID inside a set can reach OnItem
      // twice and be written twice.
      return ReadNodes(document, document.Root(), "//ITEM[@ID]", itemTemplate, onItem);
    } catch (const CComError& error) {
      return error.Error();
    }
  }

  bool OnItem(ItemList& items, void*) {
    ITEM item;
    if (!GetItemInt(items, item)) return false;
    std::string text;
    VariantToString(item.value, text);
    int number = 0;
    VariantToInt(number, item.value, item.value.vt());
    SAVEITEM save;
    save.id = item.id;
    save.name = text;
    // Every type but VT_BSTR is saved as VT_I4; text and number are both filled, so either choice
    // has its value.
    save.vt = item.value.vt() == VT_BSTR ? VT_BSTR : VT_I4;
    save.intValue = number;
    save.textValue = text;
    platform::xml::Node root;
    // The first item to get here creates ITEMS; later ones find it and skip the append.
    if (!out_.DocumentElement() && FAILED(platform::xml::AppendElement(out_.Root(), "ITEMS", root))) return false;
    DipatchSaveItem(out_, out_.DocumentElement(), {"ID", "DESCR", "VALUE"}, &save, "ITEM", 1);
    return true;
  }

 private:
  platform::xml::Document out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static's initialiser runs once per process, so later inputs don't set the stream again.
  static const bool quiet = (SetXMLDiagnosticStream(&Quiet), true);
  (void)quiet;
  const std::string path =
      quodeck::fuzz::WriteInput("settings.xml", std::string_view(reinterpret_cast<const char*>(data), size));
  // A fresh object for each input keeps out_ from carrying elements over.
  FuzzSettings settings;
  settings.Load(path);
  return 0;
}
