#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding): the SHA-512 of the self-update manifest,
// the publisher's keys and signatures.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

std::string base64Encode(std::span<const unsigned char> bytes);

// Strictly: no white space, no missing or extra padding, no stray bits. Nothing when the text
// is not such.
std::optional<std::vector<unsigned char>> base64Decode(std::string_view text);

}  // namespace kestrova
