#include "update/update_check.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/strfmt.h"
#include "buildinfo.h"
#include "update/http_client.h"
#include "update/release_signature.h"

namespace kestrova {

namespace {

enum class FieldKind { Text, Size };

struct Field {
    const char* key;
    FieldKind kind;
    std::string UpdateResponse::*text = nullptr;
    std::int64_t UpdateResponse::*size = nullptr;
};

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
    {"signature", FieldKind::Text, &UpdateResponse::Signature},
};

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The exact key first, else the first key equal without regard to letter case.
const Field* findField(std::string_view key) {
    for (const Field& f : kFields) {
        if (key == f.key) return &f;
    }
    for (const Field& f : kFields) {
        if (equalsAsciiNoCase(key, f.key)) return &f;
    }
    return nullptr;
}

// Fills the record straight from the parser's events: only the top-level object's members
// matter; values under keys that match no field are skipped whatever their shape.
struct Decoder : nlohmann::json_sax<nlohmann::json> {
    UpdateResponse record;
    std::optional<std::string> error;
    int depth = 0;  // open objects and arrays
    bool topIsObject = false;
    const Field* field = nullptr;  // the member being read, at depth 1

    bool fail(std::string text) {
        if (!error) error = std::move(text);
        return false;
    }
    // A scalar value: the whole document, or a member, or something nested.
    bool topLevelScalar(const char* what) {
        return fail(strfmt("cannot decode %s into the update record", what));
    }
    bool wrongKind(const char* what) {
        return fail(strfmt("cannot decode %s into field \"%s\" (%s)", what, field->key,
                           field->kind == FieldKind::Text ? "text" : "size"));
    }
    bool member() const { return depth == 1 && topIsObject && field; }

    bool null() override {
        // Null leaves the field as it is; null for the whole document is the empty record.
        field = depth == 1 ? nullptr : field;
        return true;
    }
    bool boolean(bool) override {
        if (depth == 0) return topLevelScalar("a boolean");
        if (member()) return wrongKind("a boolean");
        return true;
    }
    bool number_integer(number_integer_t v) override { return integer(v, true); }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > number_unsigned_t(std::numeric_limits<std::int64_t>::max())) {
            return integer(0, false);
        }
        return integer(std::int64_t(v), true);
    }
    bool integer(std::int64_t v, bool inRange) {
        if (depth == 0) return topLevelScalar("a number");
        if (member()) {
            if (field->kind != FieldKind::Size) return wrongKind("a number");
            if (!inRange) return wrongKind("a number beyond the signed 64-bit range");
            record.*(field->size) = v;
            field = nullptr;
        }
        return true;
    }
    bool number_float(number_float_t, const string_t&) override {
        if (depth == 0) return topLevelScalar("a number");
        if (member()) {
            return wrongKind(field->kind == FieldKind::Size ? "a number that is not an integer"
                                                            : "a number");
        }
        return true;
    }
    bool string(string_t& v) override {
        if (depth == 0) return topLevelScalar("a text");
        if (member()) {
            if (field->kind != FieldKind::Text) return wrongKind("a text");
            record.*(field->text) = std::move(v);
            field = nullptr;
        }
        return true;
    }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }
    bool start_object(std::size_t) override {
        if (depth == 0) topIsObject = true;
        if (member()) return wrongKind("an object");
        ++depth;
        return true;
    }
    bool key(string_t& k) override {
        if (depth == 1) field = findField(k);
        return true;
    }
    bool end_object() override {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth == 0) return topLevelScalar("an array");
        if (member()) return wrongKind("an array");
        ++depth;
        return true;
    }
    bool end_array() override {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }
};

}  // namespace

Result<UpdateResponse> decodeUpdateResponse(std::string_view body) {
    Decoder d;
    // Not strict: parsing ends with the first value, whatever follows it.
    bool ok = nlohmann::json::sax_parse(body, &d, nlohmann::json::input_format_t::json, false);
    if (!ok || d.error) {
        return std::unexpected(makeError(d.error.value_or("invalid JSON"), ErrorKind::Invalid));
    }
    return d.record;
}

UpdateCheckResult fetchUpdateInfoFrom(std::string_view baseUrl, std::chrono::milliseconds limit) {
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
    // At most the limit is read; the decoder sees it as the whole body.
    std::string body;
    std::optional<Error> readError;
    char buf[16384];
    while (body.size() < kUpdateCheckMaxBody) {
        size_t want = std::min(sizeof buf, kUpdateCheckMaxBody - body.size());
        Result<size_t> n = response->read(std::span<char>(buf, want));
        if (!n) {
            readError = n.error();
            break;
        }
        if (*n == 0) break;
        body.append(buf, *n);
    }
    Result<UpdateResponse> decoded = decodeUpdateResponse(body);
    if (!decoded) {
        // A body cut off by a failed read fails for that reason.
        const Error& cause = readError ? *readError : decoded.error();
        return {UpdateResponse{}, wrapError(cause, "ошибка разбора JSON ответа API: %w")};
    }
    // An answer that a build with release keys cannot trust counts as no answer.
    if (Status trusted = checkUpdateSignature(*decoded, buildReleaseKeys()); !trusted) {
        return {UpdateResponse{}, wrapError(trusted.error(), "подпись ответа API не принята: %w")};
    }
    return {*decoded, std::nullopt};
}

UpdateCheckResult fetchUpdateInfo() {
    return fetchUpdateInfoFrom(kBaseUrl, kUpdateCheckDeadline);
}

}  // namespace kestrova
