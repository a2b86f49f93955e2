#pragma once
// The command bridge between the page and native code, apart from any window toolkit.
#include <string>

#include "core/call.hpp"

namespace orvik::shell {

// The answer as the page's bridge client reads it: {"ok":true,"value":…} or
// {"ok":false,"error":…}, as JSON text so members keep the order they were written in.
// A value that cannot be written as JSON (ill-formed UTF-8) answers the rejection
// "reply is not valid JSON".
std::string envelope_text(const Reply& reply);

}  // namespace orvik::shell
