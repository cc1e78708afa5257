#include "components/engines/text/TextEngine.h"

#include <new>

#include "components/engines/text/TextEngineObject.h"

namespace quodeck::textengine {

namespace {

class TextEngine final : public EngineObject {
 public:
  explicit TextEngine(const EngineLimits& limits) : EngineObject(limits, "Quodeck text engine") {}

 private:
  Outcome ConvertFile(const std::string& source, const std::string& output) override {
    return ConvertDocument(source, output, Options(), Limits());
  }
};

}  // namespace

IConversionEngine* CreateTextEngine(const EngineLimits& limits) {
  return new (std::nothrow) TextEngine(limits);
}

}  // namespace quodeck::textengine
