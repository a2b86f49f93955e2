#pragma once
// A valid argument object for a command of the table: one plausible value per declared key.
#include <string_view>

#include "lib/dispatch.hpp"

namespace orvik::testing {

inline Json sample_value(const ArgSpec& a) {
    switch (a.type) {
        case ArgType::Text: case ArgType::OptText: return "x";
        case ArgType::Port: case ArgType::OptPort: return 443u;
        case ArgType::OptU32: case ArgType::OptU64: return 1u;
        case ArgType::I64: case ArgType::OptI64: return -1;
        case ArgType::Bool: case ArgType::OptBool: return true;
        case ArgType::TextList: case ArgType::OptTextList: return Json::array({"x"});
        case ArgType::TextMap: case ArgType::OptTextMap: return Json{{"k", "v"}};
        case ArgType::Bytes: return Json::array({0u, 255u});
        case ArgType::Records: {
            Json rec = Json::object();
            for (auto f : a.fields) rec[std::string(f)] = "x";
            return Json::array({rec});
        }
        case ArgType::Json: return Json::object();
        case ArgType::Channel: return nullptr;  // passed beside the arguments, not in them
    }
    return nullptr;
}

inline const CommandInfo* find_command(std::string_view name) {
    for (const auto& c : command_infos())
        if (c.name == name) return &c;
    return nullptr;
}

// Every declared key with a value (channels apart); empty for a name outside the table.
inline Json sample_args(std::string_view name) {
    Json out = Json::object();
    if (const CommandInfo* c = find_command(name))
        for (const auto& a : c->args)
            if (a.type != ArgType::Channel) out[std::string(a.key)] = sample_value(a);
    return out;
}

inline bool takes_channel(std::string_view name) {
    if (const CommandInfo* c = find_command(name))
        for (const auto& a : c->args)
            if (a.type == ArgType::Channel) return true;
    return false;
}

}  // namespace orvik::testing
