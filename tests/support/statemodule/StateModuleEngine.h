// The state module's engine: IConversionEngine, IPDFEngine and ISupportErrorInfo implemented in
// a separately built module, so that a test calls every slot across the module boundary and
// reads the error object the module leaves. Each method answers from its arguments and the
// options sent before, so a call that lands in the wrong slot shows:
// - SetOption keeps VT_I4 and VT_BSTR values by id (another type: DISP_E_TYPEMISMATCH);
// - SetBunchOptions keeps the settings-set id; without an array it fails with E_INVALIDARG and
//   the error object "no option rows";
// - Convert fails with EngineErrorHresult(7) and the error object
//   "cannot convert <source> to <output> in <option 190>";
// - Print answers body "set <settings-set id>" and head <option 213>;
// - ScanDocument answers "scanned <file>" and VARIANT_TRUE.
#pragma once

#include "platform/win32/Types.h"

class IConversionEngine;

namespace quodeck::test {

HRESULT CreateStateModuleEngine(IConversionEngine** engine);

}  // namespace quodeck::test
