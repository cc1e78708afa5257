// The masker of secrets in texts on their way into a trace or an event. It lives in the platform's
// text layer, beside Base64, so that the host, which writes events about requests too, masks with
// the same rules as the products do.
#pragma once

#include "platform/text/LogRedact.h"
