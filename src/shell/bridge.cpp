#include "shell/bridge.hpp"

namespace orvik::shell {

std::string envelope_text(const Reply& reply) {
    try {
        return std::string(reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") +
               dump_compact(reply.value) + "}";
    } catch (...) {
        return R"({"ok":false,"error":"reply is not valid JSON"})";
    }
}

}  // namespace orvik::shell
