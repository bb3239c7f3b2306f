/*
 * Asks the server for the current release and turns its JSON answer into an UpdateResponse. The
 * fetch reads the body piece by piece while UpdateBodyScanner looks for the end of the first JSON
 * value, then AnswerReader decodes the text and judges its grammar. The answer's signature is
 * checked next, and the member index's signature last. A failure up to the first signature check
 * returns an empty record with an error, while a refused index merely loses its two fields. Inside
 * AnswerReader the methods share one position and one error text, and a false return means that
 * the error is already set.
 */
#include "update/update_check.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "base/strfmt.h"
#include "base/text.h"
#include "base/utf.h"
#include "buildinfo.h"
#include "net/http_client.h"
#include "update/release_signature.h"

namespace kestrova {

namespace {

enum class FieldKind { Text, Size };

// One row of the key table. A Text row must set `text` and a Size row `size`, because readField
// goes through the pointer that `kind` selects without testing it for null.
struct Field {
    const char* key;
    FieldKind kind;
    std::string UpdateResponse::*text = nullptr;
    std::int64_t UpdateResponse::*size = nullptr;
    // A value of another kind is skipped as under an unknown key: a build without release keys
    // must read such answers exactly as before the field existed.
    bool lenient = false;
};

// A new optional field is one more row.
const Field kFields[] = {
    {"launcherVersion", FieldKind::Text, &UpdateResponse::LauncherVersion},
    {"launcherUrl", FieldKind::Text, &UpdateResponse::LauncherURL},
    {"launcherHash", FieldKind::Text, &UpdateResponse::LauncherHash},
    {"launcherSize", FieldKind::Size, nullptr, &UpdateResponse::LauncherSize},
    {"asarUrl", FieldKind::Text, &UpdateResponse::AsarURL},
    {"asarHash", FieldKind::Text, &UpdateResponse::AsarHash},
    {"asarSize", FieldKind::Size, nullptr, &UpdateResponse::AsarSize},
    {"javaUrl", FieldKind::Text, &UpdateResponse::JavaURL},
    {"javaHash", FieldKind::Text, &UpdateResponse::JavaHash},
    {"signature", FieldKind::Text, &UpdateResponse::Signature, nullptr, true},
    {"releaseSerial", FieldKind::Size, nullptr, &UpdateResponse::ReleaseSerial, true},
    {"expires", FieldKind::Size, nullptr, &UpdateResponse::Expires, true},
    {"launcherIndexUrl", FieldKind::Text, &UpdateResponse::LauncherIndexURL},
    {"launcherIndexHash", FieldKind::Text, &UpdateResponse::LauncherIndexHash},
    {"indexSignature", FieldKind::Text, &UpdateResponse::IndexSignature, nullptr, true},
};

// The exact key first, else the first key equal without regard to letter case.
const Field* findField(std::string_view key) {
    // The folded pass lets "LauncherURL" reach the launcherUrl row. An answer that holds both
    // spellings therefore writes the same field twice, and the later value stays.
    for (const Field& f : kFields) {
        if (key == f.key) return &f;
    }
    for (const Field& f : kFields) {
        if (equalFoldAscii(key, f.key)) return &f;
    }
    return nullptr;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// The first character below U+0020 in a decoded text.
std::optional<unsigned char> firstControl(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative, so without the cast every
        // non-ASCII character would count as a control.
        if (static_cast<unsigned char>(c) < 0x20) return static_cast<unsigned char>(c);
    }
    return std::nullopt;
}

// A reader of the answer's one fixed shape. The grammar is RFC 8259's everywhere; the known
// fields' values are checked strictly, while a value under any other key is only walked over:
// its texts may hold any bytes and any \u escape, its numbers any magnitude.
class AnswerReader {
  public:
    // The reader keeps a view, so the text must outlive it.
    explicit AnswerReader(std::string_view text) : s_(text) {}

    // Decodes the first value and does not look at what follows it. A top-level null gives a
    // record with its defaults, an object fills one, and other kinds are errors.
    Result<UpdateResponse> read() {
        skipSpace();
        if (atEnd()) return failSyntax("expected a value");
        UpdateResponse record;
        switch (s_[pos_]) {
            case '{':
                if (!readObject(record)) return fail();
                return record;
            case 'n':
                if (!literal("null")) return fail();
                return record;
            case '[':
                return failText("cannot decode an array into the update record");
            case '"':
                // Walking the value first means that an unterminated text is reported as a syntax
                // error and not as a value of the wrong kind.
                if (!skipValue()) return fail();
                return failText("cannot decode a text into the update record");
            case 't':
            case 'f':
                if (!skipValue()) return fail();
                return failText("cannot decode a boolean into the update record");
            default:
                // Any other byte lands here too. For a stray one, skipValue ends in readNumber,
                // which reports an invalid number.
                if (!skipValue()) return fail();
                return failText("cannot decode a number into the update record");
        }
    }

  private:
    std::string_view s_;
    // The next unread byte. It never passes s_.size(), which the substr calls rely on, since
    // substr throws for a start beyond the end.
    size_t pos_ = 0;
    std::string error_;

    bool atEnd() const { return pos_ >= s_.size(); }
    void skipSpace() {
        while (!atEnd() && isSpace(s_[pos_])) ++pos_;
    }

    // Returns false so that callers can write `return syntax(...)`. The first message is kept. The
    // byte in it counts from 1, so a fault at pos_ 0 is reported as byte 1, and callers leave pos_
    // on the offending byte for that reason.
    bool syntax(const char* what) {
        if (error_.empty()) {
            error_ = atEnd() ? strfmt("unexpected end of input; %s", what)
                             : strfmt("syntax error at byte %lld: %s",
                                      static_cast<long long>(pos_) + 1, what);
        }
        return false;
    }
    std::unexpected<Error> fail() const {
        return std::unexpected(makeError(error_, ErrorKind::Invalid));
    }
    std::unexpected<Error> failSyntax(const char* what) {
        syntax(what);
        return fail();
    }
    std::unexpected<Error> failText(std::string text) {
        error_ = std::move(text);
        return fail();
    }
    bool wrongKind(const Field& field, const char* what) {
        error_ = strfmt("cannot decode %s into field \"%s\" (%s)", what, field.key,
                        field.kind == FieldKind::Text ? "text" : "size");
        return false;
    }

    // Skips white space before the character but not after it. On a mismatch pos_ stays on the
    // byte that was found.
    bool expect(char c, const char* what) {
        skipSpace();
        if (atEnd() || s_[pos_] != c) return syntax(what);
        ++pos_;
        return true;
    }

    // Near the end substr returns a shorter piece, which fails the comparison without reading past
    // the text. The byte after the word is left to the caller: in {"asarUrl":nullx} the x fails
    // where a comma or brace is expected.
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return syntax("invalid literal");
        pos_ += word.size();
        return true;
    }

    // A text at pos_ (on its opening quote). With `out`, its value is resolved into it, and
    // `valid` tells whether that value is well-formed Unicode (no lone surrogate, only UTF-8).
    bool readString(std::string* out, bool* valid) {
        ++pos_;  // the opening quote
        if (valid) *valid = true;
        auto invalid = [&] {
            if (valid) *valid = false;
        };
        for (;;) {
            if (atEnd()) return syntax("unterminated text");
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (std::uint8_t(c) < 0x20) return syntax("control character in a text");
            if (c != '\\') {
                // A length of 0 marks the text as malformed. Stepping over one byte then keeps the
                // loop moving, and the raw byte is still appended to `out`.
                size_t n = utf8SequenceLength(s_, pos_);
                if (n == 0) {
                    invalid();
                    n = 1;
                }
                if (out) out->append(s_.substr(pos_, n));
                pos_ += n;
                continue;
            }
            if (pos_ + 1 >= s_.size()) {
                // Moving to the end makes syntax() report an unexpected end of input instead of
                // pointing at the backslash.
                pos_ = s_.size();
                return syntax("unterminated text");
            }
            const char e = s_[pos_ + 1];
            pos_ += 2;
            char plain = 0;
            switch (e) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u':
                    break;
                default:
                    // pos_ is already past the escape letter, so one step back makes the error
                    // name that letter.
                    pos_ -= 1;
                    return syntax("invalid escape in a text");
            }
            if (plain) {
                if (out) *out += plain;
                continue;
            }
            std::uint32_t unit = 0;
            if (!hex4(unit)) return false;
            if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
                size_t back = pos_;
                pos_ += 2;
                std::uint32_t low = 0;
                if (!hex4(low)) return false;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    if (out) appendUtf8(*out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
                pos_ = back;  // the second escape stands on its own
            }
            // A lone surrogate adds nothing to `out`; only `valid` records that it was there.
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                invalid();
                continue;
            }
            if (out) appendUtf8(*out, unit);
        }
    }
    // Reads exactly four digits: 00e9 runs through 0, 0, 14 and 14 * 16 + 9 = 233. On a bad digit
    // pos_ stays on it for the error message.
    bool hex4(std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i, ++pos_) {
            int h = atEnd() ? -1 : hexDigitValue(s_[pos_]);
            if (h < 0) return syntax("invalid \\u escape in a text");
            v = v * 16 + std::uint32_t(h);
        }
        return true;
    }

    // A number at pos_, checked against the grammar. `integer` tells whether it has neither
    // fraction nor exponent.
    bool readNumber(std::string_view& text, bool& integer) {
        const size_t start = pos_;
        integer = true;
        if (!atEnd() && s_[pos_] == '-') ++pos_;
        if (atEnd() || !isDigit(s_[pos_])) return syntax("invalid number");
        // A leading 0 ends the integer part. For 01 the number read is 0, and the 1 then fails in
        // the caller, which wants a comma or a closing bracket.
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (!atEnd() && isDigit(s_[pos_])) ++pos_;
        }
        if (!atEnd() && s_[pos_] == '.') {
            integer = false;
            ++pos_;
            if (atEnd() || !isDigit(s_[pos_])) return syntax("invalid number");
            while (!atEnd() && isDigit(s_[pos_])) ++pos_;
        }
        if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            integer = false;
            ++pos_;
            if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (atEnd() || !isDigit(s_[pos_])) return syntax("invalid number");
            while (!atEnd() && isDigit(s_[pos_])) ++pos_;
        }
        // The view points into s_ and covers sign, fraction and exponent, but no conversion
        // happens here, so a number of any length passes.
        text = s_.substr(start, pos_ - start);
        return true;
    }

    // Any value, walked over without recursion: deep nesting costs no stack.
    bool skipValue() {
        // The brackets still to be closed, innermost last. In [{"a":1}] the stack grows to ']' and
        // '}', the 1 is read, both are popped, and the empty stack ends the walk.
        std::vector<char> closers;
        for (;;) {
            // A value.
            skipSpace();
            if (atEnd()) return syntax("expected a value");
            const char c = s_[pos_];
            // Set when a non-empty container was entered, whose first value must be read next. An
            // empty {} or [] leaves it false and counts as a finished value.
            bool opened = false;
            if (c == '{' || c == '[') {
                ++pos_;
                skipSpace();
                const char close = c == '{' ? '}' : ']';
                if (!atEnd() && s_[pos_] == close) {
                    ++pos_;
                } else {
                    closers.push_back(close);
                    // The name and colon are consumed here and after each comma in an object, so
                    // the outer loop finds itself at a value in objects and arrays alike.
                    if (close == '}' && !memberName()) return false;
                    opened = true;
                }
            } else if (c == '"') {
                if (!readString(nullptr, nullptr)) return false;
            } else if (c == 't') {
                if (!literal("true")) return false;
            } else if (c == 'f') {
                if (!literal("false")) return false;
            } else if (c == 'n') {
                if (!literal("null")) return false;
            } else {
                std::string_view text;
                bool integer = false;
                if (!readNumber(text, integer)) return false;
            }
            if (opened) continue;
            // After a value: close what ends here, or go on to the next member or element.
            for (;;) {
                // Tested before white space is skipped, so pos_ ends right behind the value and
                // nothing is demanded after it.
                if (closers.empty()) return true;
                skipSpace();
                if (atEnd()) return syntax("expected ',' or the end of an object or array");
                if (s_[pos_] == closers.back()) {
                    ++pos_;
                    closers.pop_back();
                    // The container just closed is itself a finished value, so the same question
                    // is asked again one level up.
                    continue;
                }
                if (s_[pos_] != ',') return syntax("expected ',' or the end of an object or array");
                ++pos_;
                if (closers.back() == '}' && !memberName()) return false;
                // Back to the outer loop, which insists on a value. A trailing comma as in [1,]
                // therefore fails at the bracket.
                break;
            }
        }
    }
    // A member's name and its colon, skipped.
    bool memberName() {
        skipSpace();
        if (atEnd() || s_[pos_] != '"') return syntax("expected a member name");
        if (!readString(nullptr, nullptr)) return false;
        return expect(':', "expected ':'");
    }

    // Fills the record member by member. If a key occurs twice, a later usable value replaces the
    // earlier one. On failure the record may be half filled, and read() returns the error in its
    // place.
    bool readObject(UpdateResponse& record) {
        ++pos_;  // '{'
        skipSpace();
        if (!atEnd() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            // This also runs after a comma, so {"asarSize":1,} is refused at the closing brace.
            if (atEnd() || s_[pos_] != '"') return syntax("expected a member name");
            std::string key;
            bool keyValid = true;
            if (!readString(&key, &keyValid)) return false;
            if (!expect(':', "expected ':'")) return false;
            // A key with malformed Unicode is treated as unknown: its value is walked over instead
            // of failing the answer.
            const Field* field = keyValid ? findField(key) : nullptr;
            if (field) {
                if (!readField(*field, record)) return false;
            } else if (!skipValue()) {
                return false;
            }
            skipSpace();
            if (atEnd()) return syntax("expected ',' or '}'");
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (s_[pos_] != ',') return syntax("expected ',' or '}'");
            ++pos_;
        }
    }

    bool readField(const Field& field, UpdateResponse& record) {
        skipSpace();
        if (atEnd()) return syntax("expected a value");
        const char c = s_[pos_];
        // In a lenient field broken grammar still fails the whole answer, but a value that is
        // well-formed JSON and unusable leaves the field as it was. For releaseSerial that covers
        // "7" in quotes, 1.5 and numbers beyond 64 bits.
        if (field.lenient) {
            if (field.kind == FieldKind::Text) {
                if (c != '"') return skipValue();
                std::string text;
                bool valid = true;
                if (!readString(&text, &valid)) return false;
                // Malformed Unicode or a control character drops the value silently here, where a
                // strict field would report it.
                if (valid && !firstControl(text)) record.*(field.text) = std::move(text);
                return true;
            }
            if (c != '-' && !isDigit(c)) return skipValue();
            std::string_view number;
            bool integer = false;
            if (!readNumber(number, integer)) return false;
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
            // from_chars stops at the first character it cannot use, so 1.5 would pass as 1
            // without the other two tests.
            if (integer && ec == std::errc() && end == number.data() + number.size()) {
                record.*(field.size) = v;
            }
            return true;
        }
        if (c == 'n') return literal("null");  // null leaves the field as it is
        if (c == 't' || c == 'f') {
            // Reading the word first makes a misspelt tru a syntax error instead of a boolean of
            // the wrong kind.
            if (!skipValue()) return false;
            return wrongKind(field, "a boolean");
        }
        // Objects and arrays are refused at their opening bracket without being walked, so a
        // syntax error inside them is not reported.
        if (c == '{') return wrongKind(field, "an object");
        if (c == '[') return wrongKind(field, "an array");
        if (c == '"') {
            std::string text;
            bool valid = true;
            if (!readString(&text, &valid)) return false;
            if (field.kind != FieldKind::Text) return wrongKind(field, "a text");
            if (!valid) return wrongKind(field, "a text that is not valid Unicode");
            // readString has already refused raw control bytes, so what is found here came from an
            // escape: "a\nb" reports U+000A. A line feed must not get through, because
            // canonicalSignedText joins values with it.
            if (const auto control = firstControl(text)) {
                error_ = strfmt("field \"%s\" holds the control character U+%04X", field.key,
                                unsigned(*control));
                return false;
            }
            record.*(field.text) = std::move(text);
            return true;
        }
        // Whatever starts no other kind of value is tried as a number, so a stray byte is reported
        // as an invalid number.
        std::string_view number;
        bool integer = false;
        if (!readNumber(number, integer)) return false;
        if (field.kind != FieldKind::Size) return wrongKind(field, "a number");
        if (!integer) return wrongKind(field, "a number that is not an integer");
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
        // The grammar was checked above, so a failure here means overflow: 9223372036854775807
        // still fits, one more does not. Negative numbers are accepted at this stage.
        if (ec != std::errc() || end != number.data() + number.size()) {
            return wrongKind(field, "a number beyond the signed 64-bit range");
        }
        record.*(field.size) = v;
        return true;
    }
};

}  // namespace

// The record owns its strings, so `body` may be discarded afterwards. Bytes behind the first value
// are ignored, which suits a body whose last piece brought more than that value.
Result<UpdateResponse> decodeUpdateResponse(std::string_view body) {
    return AnswerReader(body).read();
}

// Returns true once the first value has ended. The state lives in members, so a piece may break
// off within a text or between a backslash and its escaped character, and the next one carries on
// from there. Brackets are counted without matching their kinds: [} counts as complete, and the
// decoder refuses it.
bool UpdateBodyScanner::add(std::string_view piece) {
    for (size_t i = 0; i < piece.size() && !complete_; ++i) {
        const char c = piece[i];
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
                // At depth 0 the text is the whole document; deeper down it is a key or value, and
                // the brackets decide.
                if (depth_ == 0) complete_ = true;
            }
            continue;
        }
        if (!word_.empty()) {
            // "null" (or a refused "true"/"false") at the top: done once the word is whole or
            // can no longer become one.
            word_ += c;
            // True while some word is longer than what has been collected and begins with it.
            // "nul" can still become null and goes on; "null" is whole and "nux" fits no word, so
            // both finish.
            bool more = false;
            for (std::string_view w : {"null", "true", "false"}) {
                more = more || (w.size() > word_.size() && w.starts_with(word_));
            }
            complete_ = !more;
            continue;
        }
        if (!started_) {
            if (isSpace(c)) continue;
            // An opening bracket or quote falls through to the code below, which counts it as it
            // does later ones.
            started_ = true;
            if (c == 'n' || c == 't' || c == 'f') {
                word_ = c;
                continue;
            }
            if (c != '{' && c != '[' && c != '"') {
                // A number or a stray byte: the document is refused whatever follows.
                complete_ = true;
                continue;
            }
        }
        if (c == '"') {
            inString_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            // Only brackets outside texts get here, so a brace within a URL or version does not
            // disturb the count.
            if (--depth_ <= 0) complete_ = true;
        }
    }
    return complete_;
}

UpdateCheckResult fetchUpdateInfoFrom(std::string_view baseUrl, std::chrono::milliseconds limit) {
    return fetchUpdateInfoFrom(baseUrl, limit, buildReleaseKeys());
}

// Takes the keys as a parameter, so a caller can check answers against keys other than the build's
// own.
UpdateCheckResult fetchUpdateInfoFrom(std::string_view baseUrl, std::chrono::milliseconds limit,
                                      const ReleaseKeys& keys) {
    // baseUrl is a view that need not end in a zero byte, hence the explicit length. The path is
    // appended without a separator. By release_signature.h the signed text also names a system and
    // a processor, so these two query values matter beyond choosing the download.
    const std::string url = strfmt("%.*s%s?os=%s&arch=%s", int(baseUrl.size()), baseUrl.data(),
                                   kUpdateCheckPath, kTargetOs, kTargetArch);
    Deadline deadline(limit);
    HttpRequest request{.method = "GET", .url = url, .headers = {{"User-Agent", kUserAgent}}};
    Result<HttpResponse> response = httpSend(request, deadline);
    if (!response) return {UpdateResponse{}, response.error()};
    // The body closes with `response` on every way out.
    if (response->statusCode != 200) {
        return {UpdateResponse{}, makeError(strfmt("API вернул статус %d", response->statusCode))};
    }
    // At most the limit is read; the decoder sees it as the whole body. Reading stops once
    // the first value is complete: a server may keep the body open after it.
    std::string body;
    UpdateBodyScanner scanner;
    std::optional<Error> readError;
    char buf[16384];
    while (body.size() < kUpdateCheckMaxBody) {
        // Capping the read at the room left keeps the body from exceeding kUpdateCheckMaxBody:
        // with 100 bytes to go, at most 100 are requested.
        size_t want = std::min(sizeof buf, kUpdateCheckMaxBody - body.size());
        Result<size_t> n = response->read(std::span<char>(buf, want));
        if (!n) {
            // A failed read does not return at once. What has arrived is still decoded, and this
            // error is used only if the decoding fails.
            readError = n.error();
            break;
        }
        // Zero bytes means the end of the body.
        if (*n == 0) break;
        body.append(buf, *n);
        // The scanner remembers what it has seen, so it gets just the new bytes; passing the whole
        // body again would count brackets twice.
        if (scanner.add(std::string_view(buf, *n))) break;
    }
    Result<UpdateResponse> decoded = decodeUpdateResponse(body);
    if (!decoded) {
        // A body cut off by a failed read fails for that reason.
        const Error& cause = readError ? *readError : decoded.error();
        return {UpdateResponse{}, wrapError(cause, "ошибка разбора JSON ответа API: %w")};
    }
    // An answer that a build with release keys cannot trust counts as no answer.
    if (Status trusted = checkUpdateSignature(*decoded, keys); !trusted) {
        // The decoded values are dropped, so the caller gets an empty record along with the error.
        return {UpdateResponse{}, wrapError(trusted.error(), "подпись ответа API не принята: %w")};
    }
    // The answer stands without its member index: nothing after this sees one that the
    // publisher did not sign, and the update takes the whole archive.
    std::optional<Error> indexDropped;
    // This follows the answer's own check because checkIndexSignature is meant for an answer that
    // has passed it. When no key is required it succeeds, and the index fields stay as decoded.
    if (Status index = checkIndexSignature(*decoded, keys); !index) {
        // With keys required, an answer that names no index fails this check as well. That is an
        // ordinary answer, so a reason is recorded only if at least one of the fields was filled.
        if (!decoded->LauncherIndexURL.empty() || !decoded->LauncherIndexHash.empty()) {
            indexDropped = wrapError(index.error(), "индекс архива не принят: %w");
        }
        // Both fields go together, so an address without its hash, or the reverse, does not
        // remain.
        decoded->LauncherIndexURL.clear();
        decoded->LauncherIndexHash.clear();
    }
    // The update itself succeeded, so its error is empty even when indexDropped holds a reason.
    return {*decoded, std::nullopt, std::move(indexDropped)};
}

UpdateCheckResult fetchUpdateInfo() {
    return fetchUpdateInfoFrom(kBaseUrl, kUpdateCheckDeadline);
}

}  // namespace kestrova
