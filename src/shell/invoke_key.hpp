#pragma once
// The per-launch invoke key: 16 random bytes from the OS, written as 20 Z85 characters.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::shell {

// Z85 of a byte string whose length is a multiple of 4.
std::string z85_encode(std::string_view bytes);

// A fresh key; aborts when the OS gives no random bytes.
std::string generate_invoke_key();

// Equal in time independent of where the texts differ.
bool same_key(std::string_view a, std::string_view b);

}  // namespace orvik::shell
