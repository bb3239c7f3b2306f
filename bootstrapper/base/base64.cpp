/*
 * Converts bytes to padded Base64 text and back. The encoder packs three bytes into a 24-bit group
 * and cuts it into four 6-bit digits; the decoder rebuilds the group and refuses text that the
 * encoder would not have produced. Neither keeps state between calls.
 */
#include "base/base64.h"

namespace kestrova {

namespace {

// '=' is no digit here and gives -1 too, which is how padding in a wrong place fails the decoder.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(std::span<const unsigned char> bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left and the missing ones count as zero: the single byte 0x4D gives
        // 0x4D0000, hence "TQ==".
        const unsigned v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<unsigned char>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is looked for in the last group only; an earlier '=' reaches base64Value and is
        // refused.
        const size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (pad == 1 && text[i + 2] == '=') return std::nullopt;  // "x=y=" and the like
        unsigned v = 0;
        for (size_t j = 0; j < 4; ++j) {
            const int d = j < 4 - pad ? base64Value(text[i + j]) : 0;
            if (d < 0) return std::nullopt;
            v = (v << 6) | unsigned(d);
        }
        // Bits below the last whole byte must be zero, so each value has one text only.
        if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return std::nullopt;
        // A padded group drops its zero low bytes: "TQ==" gives v = 0x4D0000 and the one byte
        // 0x4D.
        out.push_back((unsigned char)(v >> 16));
        if (pad < 2) out.push_back((unsigned char)(v >> 8));
        if (pad < 1) out.push_back((unsigned char)v);
    }
    return out;
}

}  // namespace kestrova
