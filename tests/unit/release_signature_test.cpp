// Release signatures: Base64, the canonical texts and verification with the platform's crypto,
// against vectors signed by the publishing tool and by the openssl command line
// (tests/fixtures/signing/make_vectors.py).
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "base/base64.h"
#include "base/text.h"
#include "files/sha.h"
#include "install/self_update.h"
#include "update/release_signature.h"
#include "update/update_check.h"
#include "test_support.h"

namespace kestrova {
namespace {

#include "fixtures/signing/vectors.inc"

ReleaseKeys keys(std::string_view setting) {
    return parseReleaseKeys(setting);
}

UpdateResponse signedAnswer(const char* signature = kUpdateSignedByKey1) {
    UpdateResponse r;
    r.LauncherVersion = "2.1.0-\xc3\x9f";
    r.LauncherURL = "http://127.0.0.1:47180/dist/launcher/kestrova-core.zip";
    r.LauncherHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    r.LauncherSize = kUpdateLauncherSize;
    r.AsarURL = "http://127.0.0.1:47180/dist/launcher/app.asar";
    r.AsarHash = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
    r.AsarSize = 0;
    r.ReleaseSerial = kUpdateReleaseSerial;
    r.Signature = signature;
    return r;
}

// The same answer naming a member index, with both signatures.
UpdateResponse indexedAnswer(const char* indexSignature = kUpdateIndexSignedByKey1) {
    UpdateResponse r = signedAnswer();
    r.LauncherIndexURL = kUpdateIndexUrl;
    r.LauncherIndexHash = kUpdateIndexHash;
    r.IndexSignature = indexSignature;
    return r;
}

SelfUpdateManifest signedManifest(const char* signature = kManifestSignedByKey1) {
    SelfUpdateManifest m;
    m.version = "4.8.0";
    m.path = "kestrova.exe";
    m.sha512 =
        "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==";
    m.size = 1234567;
    m.signature = signature;
    return m;
}

TEST(ReleaseSignatureTest, Base64Decoding) {
    struct Row {
        const char* text;
        std::optional<std::string> want;
    };
    const Row rows[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"Zm9vYg==", std::string("foob")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg", std::nullopt},        // padding missing
        {"Zg=", std::nullopt},       // length not a multiple of 4
        {"Zh==", std::nullopt},      // stray bits under the padding
        {"Zm9=", std::nullopt},      // the same with one padding character
        {"Z===", std::nullopt},      // too much padding
        {"Zg==Zm8=", std::nullopt},  // padding inside
        {"Zm=v", std::nullopt},      // padding before a character
        {"Zm9v\n", std::nullopt},    // white space
        {"Zm-_", std::nullopt},      // the URL alphabet
    };
    for (const Row& r : rows) {
        const auto got = base64Decode(r.text);
        if (!r.want) {
            EXPECT_FALSE(got) << r.text;
        } else {
            ASSERT_TRUE(got) << r.text;
            EXPECT_EQ(std::string(got->begin(), got->end()), *r.want) << r.text;
        }
    }
}

TEST(ReleaseSignatureTest, KeySetting) {
    const std::string k1 = kTestKey1, k2 = kTestKey2;
    struct Row {
        const char* what;
        std::string setting;
        bool required;
        size_t usable;
    };
    const Row rows[] = {
        {"empty", "", false, 0},
        {"separators only", " ,; ", false, 0},
        {"one key", k1, true, 1},
        {"two keys, comma", k1 + "," + k2, true, 2},
        {"two keys, semicolon and blanks", " " + k1 + " ; " + k2 + " ", true, 2},
        {"a malformed key still requires signatures", "not-a-key", true, 0},
        {"a compressed point is not a key", "A" + k1.substr(1), true, 0},
        {"a short key", k1.substr(0, 84) + "====", true, 0},
    };
    for (const Row& r : rows) {
        const ReleaseKeys got = keys(r.setting);
        EXPECT_EQ(got.required, r.required) << r.what;
        EXPECT_EQ(got.keys.size(), r.usable) << r.what;
    }
}

TEST(ReleaseSignatureTest, CanonicalTexts) {
    EXPECT_EQ(updateSignedText(signedAnswer(), kTargetOs, kTargetArch), std::string(kUpdateText));
    EXPECT_EQ(manifestSignedText(signedManifest()), std::string(kManifestText));
    UpdateResponse empty;
    EXPECT_EQ(updateSignedText(empty, "windows", "386"),
              std::string("kestrova-update-signature-v2\nwindows\n386\n\n\n\n0\n\n\n0\n0\n0"));
    // A line end inside a value would let two records share a text.
    UpdateResponse shifted = signedAnswer();
    shifted.LauncherVersion += "\nx";
    EXPECT_FALSE(updateSignedText(shifted, "windows", "386"));
    // CR is an ordinary character: only LF separates.
    shifted.LauncherVersion = "2.1.0\r";
    EXPECT_TRUE(updateSignedText(shifted, "windows", "386"));

    // Version 3 adds the index to version 2's values, which stay as they were.
    EXPECT_EQ(updateIndexSignedText(indexedAnswer(), kTargetOs, kTargetArch),
              std::string(kUpdateIndexText));
    EXPECT_EQ(updateSignedText(indexedAnswer(), kTargetOs, kTargetArch), std::string(kUpdateText));
    EXPECT_EQ(updateIndexSignedText(empty, "windows", "386"),
              std::string("kestrova-update-signature-v3\nwindows\n386\n\n\n\n0\n\n\n0\n0\n0\n\n"));
    UpdateResponse indexShifted = indexedAnswer();
    indexShifted.LauncherIndexURL += "\n" + indexShifted.LauncherIndexHash;
    EXPECT_FALSE(updateIndexSignedText(indexShifted, "windows", "386"));
}

// An accepted answer keeps its member index only under a valid index signature; each case
// changes one thing of a correctly signed answer with an index. None of them touches what the
// answer's own signature covers unless it says so, so the answer stays accepted.
TEST(ReleaseSignatureTest, IndexSignatureTable) {
    const std::string k1 = kTestKey1, k2 = kTestKey2;
    struct Row {
        const char* what;
        std::function<void(UpdateResponse&)> change;
        std::string setting;
        bool holds;
        bool answerHolds = true;
    };
    const auto sig = [](std::string s) { return [s](UpdateResponse& r) { r.IndexSignature = s; }; };
    const Row rows[] = {
        {"signed by the tool", [](UpdateResponse&) {}, k1, true},
        {"signed by the openssl command line", sig(kUpdateIndexSignedByOpenssl), k1, true},
        {"the second key of two", sig(kUpdateIndexSignedByKey2), k1 + "," + k2, true},
        {"no keys: nothing is checked", sig(""), "", true},
        {"no keys: an index without a hash stays",
         [](UpdateResponse& r) {
             r.LauncherIndexHash.clear();
             r.IndexSignature.clear();
         },
         "", true},
        {"wrong key", [](UpdateResponse&) {}, k2, false, false},
        {"signed by the other key", sig(kUpdateIndexSignedByKey2), k1, false},
        {"no index signature", sig(""), k1, false},
        {"the answer's signature in its place", sig(kUpdateSignedByKey1), k1, false},
        {"launcherIndexUrl", [](UpdateResponse& r) { r.LauncherIndexURL += "?"; }, k1, false},
        {"launcherIndexHash", [](UpdateResponse& r) { r.LauncherIndexHash[0] = '0'; }, k1, false},
        {"launcherIndexHash in upper case",
         [](UpdateResponse& r) {
             for (char& c : r.LauncherIndexHash) c = char(std::toupper((unsigned char)c));
         },
         k1, false},
        {"launcherIndexHash one digit short",
         [](UpdateResponse& r) { r.LauncherIndexHash.pop_back(); }, k1, false},
        {"no index at all",
         [](UpdateResponse& r) {
             r.LauncherIndexURL.clear();
             r.LauncherIndexHash.clear();
         },
         k1, false},
        {"a line end in the index address", [](UpdateResponse& r) { r.LauncherIndexURL += "\n"; },
         k1, false},
        // Version 3 covers the answer's values too: an index signed for another release does
        // not carry over.
        {"releaseSerial", [](UpdateResponse& r) { r.ReleaseSerial += 1; }, k1, false, false},
        {"malformed Base64", sig("*"), k1, false},
    };
    for (const Row& r : rows) {
        UpdateResponse answer = indexedAnswer();
        r.change(answer);
        const Status got = checkIndexSignature(answer, keys(r.setting));
        EXPECT_EQ(got.has_value(), r.holds) << r.what << (got ? "" : ": " + got.error().message);
        EXPECT_EQ(indexSignatureHolds(answer, keys(r.setting)), r.holds) << r.what;
        EXPECT_EQ(checkUpdateSignature(answer, keys(r.setting)).has_value(), r.answerHolds)
            << r.what;
    }
}

// Each case changes one thing of a correctly signed answer; only the first ones stay usable.
TEST(ReleaseSignatureTest, UpdateAnswerTable) {
    const std::string k1 = kTestKey1, k2 = kTestKey2;
    const std::string good = kUpdateSignedByKey1;
    struct Row {
        const char* what;
        std::function<void(UpdateResponse&)> change;
        std::string setting;
        bool usable;
    };
    const auto sig = [](std::string s) { return [s](UpdateResponse& r) { r.Signature = s; }; };
    const std::vector<unsigned char> raw = *base64Decode(good);
    std::vector<unsigned char> longer = raw;
    longer.push_back(0);
    std::vector<unsigned char> swapped(raw.begin() + 32, raw.end());
    swapped.insert(swapped.end(), raw.begin(), raw.begin() + 32);
    const Row rows[] = {
        {"signed by the tool", [](UpdateResponse&) {}, k1, true},
        {"signed by the openssl command line", sig(kUpdateSignedByOpenssl), k1, true},
        {"the second key of two", sig(kUpdateSignedByKey2), k1 + "," + k2, true},
        {"the first key of two", [](UpdateResponse&) {}, k1 + "," + k2, true},
        {"the Java fields are not signed", [](UpdateResponse& r) { r.JavaURL = "x"; }, k1, true},
        {"no keys: nothing is checked", sig(""), "", true},
        {"no keys: empty hashes pass",
         [](UpdateResponse& r) {
             r.LauncherHash.clear();
             r.AsarHash.clear();
         },
         "", true},
        {"wrong key", [](UpdateResponse&) {}, k2, false},
        {"a malformed key in the setting", [](UpdateResponse&) {}, "not-a-key", false},
        {"no signature", sig(""), k1, false},
        {"launcherVersion", [](UpdateResponse& r) { r.LauncherVersion = "2.1.1"; }, k1, false},
        {"launcherUrl", [](UpdateResponse& r) { r.LauncherURL += "?"; }, k1, false},
        {"launcherHash", [](UpdateResponse& r) { r.LauncherHash[0] = '0'; }, k1, false},
        {"launcherHash in upper case", [](UpdateResponse& r) { r.LauncherHash[1] = 'F'; }, k1,
         false},
        {"launcherSize", [](UpdateResponse& r) { r.LauncherSize += 1; }, k1, false},
        {"asarUrl", [](UpdateResponse& r) { r.AsarURL = ""; }, k1, false},
        {"asarHash", [](UpdateResponse& r) { r.AsarHash.back() = '3'; }, k1, false},
        {"asarSize", [](UpdateResponse& r) { r.AsarSize = -1; }, k1, false},
        {"releaseSerial", [](UpdateResponse& r) { r.ReleaseSerial += 1; }, k1, false},
        {"expires", [](UpdateResponse& r) { r.Expires = kUpdateExpires; }, k1, false},
        // An answer signed before the serial and expiry were signed must not be replayable.
        {"signed in the first version of the text", sig(kUpdateV1SignedByKey1), k1, false},
        // Signed so, yet " " would switch the digest check off.
        {"a blank launcherHash, signed so",
         [](UpdateResponse& r) {
             r.LauncherHash = " ";
             r.Signature = kUpdateBlankHashSignedByKey1;
         },
         k1, false},
        {"a launcherHash one digit short", [](UpdateResponse& r) { r.LauncherHash.pop_back(); }, k1,
         false},
        {"an asarHash that is not hexadecimal", [](UpdateResponse& r) { r.AsarHash[7] = 'g'; }, k1,
         false},
        {"empty launcherHash", [](UpdateResponse& r) { r.LauncherHash.clear(); }, k1, false},
        {"empty asarHash", [](UpdateResponse& r) { r.AsarHash.clear(); }, k1, false},
        // Signed as it is, yet it vouches for no download.
        {"empty hashes, signed so",
         [](UpdateResponse& r) {
             r.LauncherHash.clear();
             r.AsarHash.clear();
             r.Signature = kUpdateWithoutHashesSignedByKey1;
         },
         k1, false},
        {"a line end in a value", [](UpdateResponse& r) { r.AsarURL += "\n"; }, k1, false},
        {"malformed Base64", sig(good.substr(0, 87) + "*"), k1, false},
        {"Base64 with a line end", sig(good.substr(0, 44) + "\n" + good.substr(44)), k1, false},
        {"63 bytes", sig(base64Encode(std::span(raw).first(63))), k1, false},
        {"65 bytes", sig(base64Encode(longer)), k1, false},
        {"r and s swapped", sig(base64Encode(swapped)), k1, false},
        {"all zero", sig(std::string(86, 'A') + "=="), k1, false},
        {"the manifest's signature", sig(kManifestSignedByKey1), k1, false},
    };
    for (const Row& r : rows) {
        UpdateResponse answer = signedAnswer();
        r.change(answer);
        const Status got = checkUpdateSignature(answer, keys(r.setting));
        EXPECT_EQ(got.has_value(), r.usable) << r.what << (got ? "" : ": " + got.error().message);
    }
}

// An answer signed to expire is usable up to that second and refused from it on, with the time
// in the reason; one without an expiry never expires.
TEST(ReleaseSignatureTest, ExpiringAnswers) {
    const ReleaseKeys k1 = keys(kTestKey1);
    UpdateResponse expiring = signedAnswer(kUpdateExpiringSignedByKey1);
    expiring.Expires = kUpdateExpires;
    EXPECT_TRUE(checkUpdateSignature(expiring, k1, kUpdateExpires - 1));
    const Status expired = checkUpdateSignature(expiring, k1, kUpdateExpires);
    ASSERT_FALSE(expired);
    EXPECT_NE(expired.error().message.find("2026-12-05 00:00 UTC"), std::string::npos)
        << expired.error().message;
    EXPECT_TRUE(checkUpdateSignature(signedAnswer(), k1, 4'000'000'000));
    // A forged expiry in the past is a bad signature, not an expiry.
    UpdateResponse forged = signedAnswer();
    forged.Expires = 1;
    const Status refused = checkUpdateSignature(forged, k1, kUpdateExpires);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.find("истёк"), std::string::npos);
    // Without keys nothing expires.
    EXPECT_TRUE(checkUpdateSignature(expiring, keys(""), kUpdateExpires + 1));
}

TEST(ReleaseSignatureTest, UtcTimes) {
    EXPECT_EQ(formatUtcMinute(0), "1970-01-01 00:00 UTC");
    EXPECT_EQ(formatUtcMinute(951782400), "2000-02-29 00:00 UTC");
    EXPECT_EQ(formatUtcMinute(1796428800 + 3600 * 23 + 59 * 60 + 59), "2026-12-05 23:59 UTC");
    EXPECT_EQ(formatUtcMinute(-60), "1969-12-31 23:59 UTC");
}

TEST(ReleaseSignatureTest, ManifestTable) {
    const std::string k1 = kTestKey1, k2 = kTestKey2;
    struct Row {
        const char* what;
        std::function<void(SelfUpdateManifest&)> change;
        std::string setting;
        bool usable;
    };
    const Row rows[] = {
        {"signed by the tool", [](SelfUpdateManifest&) {}, k1, true},
        {"signed by the openssl command line with the second key",
         [](SelfUpdateManifest& m) { m.signature = kManifestSignedByOpenssl; }, k1 + ";" + k2,
         true},
        {"no keys", [](SelfUpdateManifest& m) { m.signature.clear(); }, "", true},
        {"wrong key", [](SelfUpdateManifest&) {}, k2, false},
        {"no signature", [](SelfUpdateManifest& m) { m.signature.clear(); }, k1, false},
        {"version", [](SelfUpdateManifest& m) { m.version = "4.8.1"; }, k1, false},
        {"path", [](SelfUpdateManifest& m) { m.path = "other.exe"; }, k1, false},
        {"sha512", [](SelfUpdateManifest& m) { m.sha512[5] = 'A'; }, k1, false},
        {"size", [](SelfUpdateManifest& m) { m.size = 1234568; }, k1, false},
        {"the answer's signature", [](SelfUpdateManifest& m) { m.signature = kUpdateSignedByKey1; },
         k1, false},
    };
    for (const Row& r : rows) {
        SelfUpdateManifest m = signedManifest();
        r.change(m);
        const Status got = checkManifestSignature(m, keys(r.setting));
        EXPECT_EQ(got.has_value(), r.usable) << r.what << (got ? "" : ": " + got.error().message);
    }
}

// The cases that publish.py check must decide exactly as a keyed bootstrapper does: the table
// is shared with tests/tools/publish_test.py (made by make_vectors.py).
TEST(ReleaseSignatureTest, SharedDecisionTable) {
    const ReleaseKeys k1 = keys(kTestKey1);
    const auto rows = test::tableRows(
        test::readFile(KESTROVA_TEST_SOURCE_DIR "/tests/fixtures/release/decisions.txt"));
    ASSERT_GT(rows.size(), 1u);
    ASSERT_TRUE(rows[0].starts_with("now|"));
    const std::int64_t now = std::stoll(rows[0].substr(4));
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::string& line = rows[i];
        const size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
        ASSERT_NE(c, std::string::npos) << line;
        const std::string kind = line.substr(0, a), verdict = line.substr(a + 1, b - a - 1);
        const std::string what = kind + ", " + line.substr(c + 1);
        const auto raw = base64Decode(line.substr(b + 1, c - b - 1));
        ASSERT_TRUE(raw) << what;
        const std::string body(raw->begin(), raw->end());
        std::string got = "refuse";
        std::string why;
        if (kind == "answer") {
            const auto decoded = decodeUpdateResponse(body);
            const Status st = decoded ? checkUpdateSignature(*decoded, k1, now) : Status{};
            why = !decoded ? decoded.error().message : st ? "" : st.error().message;
            if (decoded && st) {
                // accept-index: taken with its member index; accept: taken without it.
                const Status index = checkIndexSignature(*decoded, k1);
                got = index ? "accept-index" : "accept";
                why = index ? "" : index.error().message;
            }
        } else {
            // What the self-update asks of a manifest before it downloads.
            const SelfUpdateManifest m = parseSelfUpdateManifest(body);
            const Status st = checkManifestSignature(m, k1);
            const bool usable = m.size > 0 && isSha512Base64(m.sha512) && st &&
                                compareVersions(m.version, m.version).has_value();
            got = usable ? "accept" : "refuse";
            why = st ? "" : st.error().message;
        }
        EXPECT_EQ(got, verdict) << what << ": " << why;
    }
}

TEST(ReleaseSignatureTest, ManifestLinesRead) {
    const SelfUpdateManifest m = parseSelfUpdateManifest(
        "version: 4.8.0\r\nfiles:\r\n  - url: kestrova.exe\r\n    sha512: abc\r\n    size: 12\r\n"
        "path: kestrova.exe\r\nsha512: abc\r\nsignature: c2ln\r\nsignature: second\r\n");
    EXPECT_EQ(m.version, "4.8.0");
    EXPECT_EQ(m.path, "kestrova.exe");
    EXPECT_EQ(m.signature, "c2ln");
}

}  // namespace
}  // namespace kestrova
