// The state of the menu command (cmd=menu, command 6): answers the viewer's menu page on the
// web server's thread (MenuPage.h); no conversion is involved, and the driver returns false
// once ProcessRequest has run. The other steps are the base ones: the criterion picks the
// settings set, no cache id, no pre-processing.
#pragma once

#include "extension/commands/CQDCMDState.h"

namespace quodeck::extension {

class CQDCMDStateMenu : public CQDCMDState {
 public:
  // The base check, then AB3t54Ne, Eng (its number becomes the context's engine id), bld, thm
  // and prexp, stopping at the first one missing (each logged); bld and thm must hold no
  // control character. When AB3t54Ne and Eng are there, a two-character 313 becomes the
  // request's language: the supported language it names (else "en") and, when the resource
  // library knows that code, the code and its LANGID; a 313 of another length is ignored. Any
  // failure answers 32 in the language so chosen and gives false.
  bool ValidateRequest(CommonInfo& info) override;
  // Builds and sends the page (BuildMenu); a failure is logged with the system's last error
  // ("BuildMenu failed error %d") and gives false. Never throws.
  bool ProcessRequest(CommonInfo& info) override;
};

}  // namespace quodeck::extension
