// The update check: the decoding rules as a table, then the whole check against the test server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/platform.h"
#include "net_support.h"
#include "test_support.h"
#include "update/release_signature.h"
#include "update/update_check.h"

namespace kestrova {
namespace {

#include "fixtures/signing/vectors.inc"

using namespace std::chrono_literals;

// The values are given by position, so their order must follow the declaration of UpdateResponse;
// the fields after the Java hash keep their defaults. It is the expected result for the JSON in
// the decoding table and for kRecord alike.
UpdateResponse full() {
    return {"2.1.0", "https://cdn.example/core.zip", "abc",
            12,      "https://cdn.example/app.asar", "def",
            34,      "https://cdn.example/jre.zip",  "fed"};
}

TEST(UpdateCheckDecoding, Table) {
    const std::string all =
        R"({"launcherVersion":"2.1.0","launcherUrl":"https://cdn.example/core.zip",)"
        R"("launcherHash":"abc","launcherSize":12,"asarUrl":"https://cdn.example/app.asar",)"
        R"("asarHash":"def","asarSize":34,"javaUrl":"https://cdn.example/jre.zip","javaHash":"fed"})";
    // Each expected record sets just the fields its cases carry. The others keep their defaults,
    // so comparing whole records also shows that nothing else was filled in.
    UpdateResponse onlyVersion;
    onlyVersion.LauncherVersion = "2.1.0";
    UpdateResponse sized;
    sized.LauncherSize = 12;
    UpdateResponse biggest;
    biggest.AsarSize = 9223372036854775807;
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal,
    // and the minus sign would be applied only after the literal was read.
    biggest.LauncherSize = -9223372036854775807 - 1;
    UpdateResponse escaped;
    // The spaces at both ends are part of the expected value: the decoder must hand the address on
    // untrimmed.
    escaped.LauncherURL = "  https://cdn.example/a b\"\\/ü€ ";
    UpdateResponse later;
    later.LauncherVersion = "second";

    struct Case {
        const char* name;
        std::string body;
        // An empty optional stands for rejection, which differs from an empty UpdateResponse: "{}"
        // and "null" are accepted and give the latter.
        std::optional<UpdateResponse> want;  // nullopt: rejected
    };
    // Only the first JSON value counts, so text after it changes nothing. Keys match without
    // regard to case and the last value wins, but null leaves a field as it was: "second" followed
    // by null stays "second". Known fields are strict about kind, so 12 is a size while 12.0 and
    // 1e3 are not. Signatures, the serial and the expiry are lenient and read as absent when their
    // kind is wrong. Under unknown keys odd values pass, but broken grammar still rejects the
    // document.
    const Case cases[] = {
        {"every field", all, full()},
        {"white space first", " \n\t" + all, full()},
        {"text after the value", all + " trailing {not json", full()},
        {"a second value after it", all + R"({"launcherVersion":"x"})", full()},
        {"extra keys of any kind",
         R"({"launcherVersion":"2.1.0","new":{"a":[1,{"b":null}]},"n":1.5,"t":true})", onlyVersion},
        {"missing asar fields", R"({"launcherVersion":"2.1.0"})", onlyVersion},
        {"empty object", "{}", UpdateResponse{}},
        {"null document", "null", UpdateResponse{}},
        {"null document then text", "null xyz", UpdateResponse{}},
        {"null field", R"({"launcherVersion":null,"launcherSize":null})", UpdateResponse{}},
        {"key in other case", R"({"LauncherVersion":"2.1.0"})", onlyVersion},
        {"key in upper case", R"({"LAUNCHERSIZE":12})", sized},
        {"later duplicate wins", R"({"launcherVersion":"first","launcherVersion":"second"})",
         later},
        {"later case-insensitive duplicate wins",
         R"({"launcherVersion":"first","LAUNCHERVERSION":"second"})", later},
        {"null after a value leaves it", R"({"launcherVersion":"second","launcherVersion":null})",
         later},
        {"escapes resolved, not trimmed",
         R"({"launcherUrl":"  https://cdn.example/a b\"\\\/\u00fc\u20ac "})", escaped},
        {"integer size", R"({"launcherSize":12})", sized},
        {"signed 64-bit limits",
         R"({"asarSize":9223372036854775807,"launcherSize":-9223372036854775808})", biggest},
        {"size as text", R"({"launcherSize":"12"})", std::nullopt},
        {"size with a fraction", R"({"launcherSize":12.0})", std::nullopt},
        {"size with an exponent", R"({"launcherSize":1e3})", std::nullopt},
        {"size beyond int64", R"({"asarSize":9223372036854775808})", std::nullopt},
        {"size below int64", R"({"asarSize":-9223372036854775809})", std::nullopt},
        {"size as boolean", R"({"asarSize":true})", std::nullopt},
        {"text as number", R"({"launcherVersion":2})", std::nullopt},
        {"text as object", R"({"launcherUrl":{}})", std::nullopt},
        {"text as array", R"({"asarHash":["a"]})", std::nullopt},
        {"text as boolean", R"({"javaUrl":false})", std::nullopt},
        {"wrong kind after good fields", R"({"launcherVersion":"2.1.0","asarSize":"1"})",
         std::nullopt},
        {"array document", R"([{"launcherVersion":"2.1.0"}])", std::nullopt},
        {"text document", R"("2.1.0")", std::nullopt},
        {"number document", "12", std::nullopt},
        {"empty body", "", std::nullopt},
        {"white space only", "  \n", std::nullopt},
        {"not JSON", "<html>", std::nullopt},
        {"cut off", R"({"launcherVersion":"2.1)", std::nullopt},
        {"cut off after a member", R"({"launcherVersion":"2.1.0",)", std::nullopt},
        // Under keys that match no field, anything the grammar allows, at any depth.
        {"unknown lone surrogates",
         R"({"notes":"\ud800","n2":"\udc00\ud800x","launcherVersion":"2.1.0"})", onlyVersion},
        {"unknown numbers beyond double",
         R"({"a":1e400,"b":-1e-400,"c":123456789012345678901234567890,"launcherVersion":"2.1.0"})",
         onlyVersion},
        {"unknown text in a code page",
         "{\"notes\":\"r\xe9sum\xe9 \xcf\xf0\xe8\",\"launcherVersion\":\"2.1.0\"}", onlyVersion},
        {"unknown values nested",
         "{\"x\":{\"ru\":[\"\xcf\xf0\",{\"y\":1e999,\"z\":\"\\ud800\"}]},\"launcherVersion\":\"2.1."
         "0\"}",
         onlyVersion},
        {"unknown keys that are not Unicode",
         "{\"\\ud800\":1,\"\xff\":2,\"launcherVersion\":\"2.1.0\"}", onlyVersion},
        // Older answers may hold anything there: it reads as no signature.
        {"a signature of another kind",
         R"({"signature":{"v":[1e400]},"SIGNATURE":"\ud800","launcherVersion":"2.1.0"})",
         onlyVersion},
        {"deep nesting under an unknown key",
         R"({"deep":)" + std::string(100'000, '[') + std::string(100'000, ']') +
             R"(,"launcherVersion":"2.1.0"})",
         onlyVersion},
        {"a key spelt with escapes", R"({"launcher\u0056ersion":"2.1.0"})", onlyVersion},
        {"surrogate pair in a field", R"({"launcherUrl":"\ud83d\ude00"})",
         UpdateResponse{.LauncherURL = "\xf0\x9f\x98\x80"}},
        // The known fields stay strict, and the grammar holds everywhere.
        {"lone surrogate in a field", R"({"launcherHash":"\ud800"})", std::nullopt},
        {"code page bytes in a field", "{\"launcherHash\":\"\xe9\"}", std::nullopt},
        {"size beyond double", R"({"asarSize":1e400})", std::nullopt},
        {"doubled comma under an unknown key", R"({"x":[1,,2],"launcherVersion":"2.1.0"})",
         std::nullopt},
        {"bad escape under an unknown key", R"({"x":"a\qb"})", std::nullopt},
        {"leading zero under an unknown key", R"({"x":01})", std::nullopt},
        {"raw line end in a text", "{\"x\":\"a\nb\"}", std::nullopt},
        {"unclosed array under an unknown key", R"({"x":[1,2})", std::nullopt},
        {"bare word under an unknown key", R"({"x":nul})", std::nullopt},
        // A control character in a known text: a NUL cut the address that the retries built.
        {"an escaped NUL in the address", R"({"launcherUrl":"https://cdn.example/a\u0000.zip"})",
         std::nullopt},
        {"an escaped line end in the version", R"({"launcherVersion":"2.1.0\n"})", std::nullopt},
        {"an escaped tab in a hash", R"({"asarHash":"\tabc"})", std::nullopt},
        {"U+001F in the Java address", R"({"javaUrl":"\u001f"})", std::nullopt},
        {"U+007F is not a control character here", R"({"launcherVersion":"\u007f"})",
         UpdateResponse{.LauncherVersion = "\x7f"}},
        {"escaped control characters under an unknown key",
         R"({"notes":"a\u0000b\n","launcherVersion":"2.1.0"})", onlyVersion},
        {"a signature with a control character reads as none",
         R"({"signature":"QUJD\u0000","launcherVersion":"2.1.0"})", onlyVersion},
        // The serial and the expiry: integers are read, anything else reads as missing.
        {"release serial and expiry", R"({"releaseSerial":1796400000,"expires":1796428800})",
         UpdateResponse{.ReleaseSerial = 1796400000, .Expires = 1796428800}},
        {"a serial of another kind",
         R"({"releaseSerial":"7","expires":1.5,"launcherVersion":"2.1.0"})", onlyVersion},
        // The member index: two texts like the others, and a signature read like the other.
        {"the member index",
         R"({"launcherIndexUrl":"https://cdn.example/core.zip.index","LAUNCHERINDEXHASH":"abc",)"
         R"("indexSignature":"c2ln"})",
         UpdateResponse{.LauncherIndexURL = "https://cdn.example/core.zip.index",
                        .LauncherIndexHash = "abc",
                        .IndexSignature = "c2ln"}},
        {"an index address as a number", R"({"launcherIndexUrl":5})", std::nullopt},
        {"an index hash as an array", R"({"launcherIndexHash":["a"]})", std::nullopt},
        {"a control character in the index address", R"({"launcherIndexUrl":"a\u0001"})",
         std::nullopt},
        {"an index signature of another kind reads as none",
         R"({"indexSignature":{"v":1},"launcherIndexUrl":null,"launcherVersion":"2.1.0"})",
         onlyVersion},
        {"an index signature with a control character reads as none",
         R"({"indexSignature":"QUJD\u001f","launcherVersion":"2.1.0"})", onlyVersion},
    };
    for (const Case& c : cases) {
        Result<UpdateResponse> got = decodeUpdateResponse(c.body);
        if (c.want) {
            // Every case is tried, so that a failure lists all the cases that fail.
            EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
            // EXPECT_TRUE does not stop the test, so the result has to be checked again before it
            // is dereferenced.
            if (got) {
                EXPECT_EQ(*got, *c.want) << c.name;
            }
        } else {
            EXPECT_FALSE(got.has_value()) << c.name;
        }
    }
}

// The scanner decides when a download may stop, so it must report the end on the very byte that
// closes the first value: too early would cut the answer, too late would wait for bytes that may
// not come. Finding the end is separate from judging the value: "nulx" is complete after four
// bytes though it is no JSON word, and a document that begins with a digit is complete at that
// digit, since the decoder rejects number documents anyway.
TEST(UpdateCheckDecoding, TheScannerSeesWhereTheFirstValueEnds) {
    struct Case {
        std::string value;  // the first value, after which the scanner must say "complete"
        std::string rest;
    };
    // In the first case the brackets inside the text must not change the depth, and the escaped
    // quote must not end the text. In "a\\" the backslash is itself escaped, so the quote after it
    // does close the text.
    const Case cases[] = {
        {R"( {"a":"}\"{]","b":[{},[]]})", R"({"more":1})"},
        {R"({"launcherVersion":"2.1.0"})", "  trailing"},
        {"{}", "{"},
        {"  null", " {\"a\":1}"},
        {"[1,[2]]", "x"},
        {R"("te\"xt")", "{"},
        {R"("a\\")", "x\""},
        {"nulx", "l"},
        {"1", "234"},
    };
    for (const Case& c : cases) {
        UpdateBodyScanner scanner;
        const std::string all = c.value + c.rest;
        // Holds a count of bytes, not an index, so 0 can mean "not complete yet". A scanner that
        // reports no end leaves it 0 and fails the comparison below.
        size_t completeAt = 0;
        for (size_t i = 0; i < all.size() && !completeAt; ++i) {
            // Feeding one byte at a time makes the scanner carry its state, such as being inside a
            // text or after a backslash, from one call to the next, as network pieces may split a
            // value anywhere.
            if (scanner.add(std::string_view(all).substr(i, 1))) completeAt = i + 1;
        }
        EXPECT_EQ(completeAt, c.value.size()) << c.value;
        // In one piece it ends in the same place; what the decoder makes of it is its own.
        UpdateBodyScanner whole;
        EXPECT_TRUE(whole.add(all)) << c.value;
    }
    // The brace here is the content of a text, and both the array and the object are still open,
    // so the scanner must ask for more.
    UpdateBodyScanner open;
    EXPECT_FALSE(open.add(R"({"launcherVersion":"2.1.0","x":["}")"));
}

// Each test has its own record, reached through a fault prefix on the base address.
class UpdateCheck : public test::NetTest {
  protected:
    // A base address whose check answers `body`: the served file /NAME/api/updater/check.
    std::string serve(const std::string& body, const std::string& faults = "") {
        // The counter gives each call its own directory, so a test can serve several bodies
        // without one replacing another, and an address handed out earlier keeps its answer.
        std::string dir = name_ + std::to_string(counter_++);
        std::filesystem::create_directories(fsPath(net_->file(dir + "/api/updater")));
        test::writeFile(net_->file(dir + "/api/updater/check"), body);
        // The faults go in front of the directory, as in /_f/gzip=1/NAME0. The check appends its
        // own path to this base, so the server meets the fault prefix first and the file path
        // after it.
        return net_->https((faults.empty() ? "" : "/_f/" + faults) + "/" + dir);
    }

    // Starts at 0 in each test, because gtest builds a new fixture object for every one; name_
    // keeps the directories of different tests apart.
    int counter_ = 0;
};

// Must decode to full() and begin with the opening brace: one test below replaces that brace to
// put other keys in front, and another uses the record's length as the point where the body
// stalls.
const std::string kRecord =
    R"({"launcherVersion":"2.1.0","launcherUrl":"https://cdn.example/core.zip",)"
    R"("launcherHash":"abc","launcherSize":12,"asarUrl":"https://cdn.example/app.asar",)"
    R"("asarHash":"def","asarSize":34,"javaUrl":"https://cdn.example/jre.zip","javaHash":"fed"})";

TEST_F(UpdateCheck, DecodesTheAnswerAndSendsTheFixedRequest) {
    // The same answer is fetched plain and compressed, and must give the same record both times.
    for (const char* faults : {"", "gzip=1"}) {
        std::string base = serve(kRecord, faults);
        UpdateCheckResult r = fetchUpdateInfoFrom(base, 20s);
        ASSERT_FALSE(r.error) << r.error->message;
        EXPECT_EQ(r.response, full());
    }
    auto seen = test::serverRequests(*net_, name_);
    // One request for each of the two fetches, so a good answer is neither fetched again nor
    // preceded by a probe.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.method, "GET");
        // Only the end of the path is compared, since the directory and the fault prefix in front
        // differ between the two requests.
        EXPECT_TRUE(s.path.ends_with("/api/updater/check?os=windows&arch=386")) << s.path;
        EXPECT_EQ(s.header("User-Agent"), "Kestrova-Bootstrapper/2.0 (windows; 386)");
        // The client must offer gzip itself. The value is searched and not compared, so other
        // encodings may stand beside it.
        EXPECT_NE(s.header("Accept-Encoding").find("gzip"), std::string::npos);
    }
}

TEST_F(UpdateCheck, AStatusOtherThan200IsAnError) {
    // 204 is a success code in HTTP and still an error here: only 200 counts as an answer. The
    // file served is a good record, so the empty response shows that the status is judged first.
    for (int code : {204, 304, 500}) {
        UpdateCheckResult r =
            fetchUpdateInfoFrom(serve(kRecord, "status=" + std::to_string(code)), 20s);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message, "API вернул статус " + std::to_string(code));
        EXPECT_EQ(r.response, UpdateResponse{});
    }
}

TEST_F(UpdateCheck, TheBodyIsReadUpToOneMebibyte) {
    // {"launcherVersion":"2.1.0","pad":"xxx..."} of exactly 1,048,576 bytes.
    std::string head = R"({"launcherVersion":"2.1.0","pad":")";
    // The head is 34 bytes and the closing quote and brace are 2, so 1,048,540 letters fill the
    // body to exactly 1,048,576 bytes. At that size the closing brace is the last byte still read.
    std::string exact = head + std::string(kUpdateCheckMaxBody - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), kUpdateCheckMaxBody);
    UpdateCheckResult ok = fetchUpdateInfoFrom(serve(exact, "gzip=1"), 20s);
    ASSERT_FALSE(ok.error) << ok.error->message;
    EXPECT_EQ(ok.response.LauncherVersion, "2.1.0");

    // One letter more than above makes 1,048,577 bytes. Reading stops at the limit, the closing
    // brace is lost, and the unfinished object gives a decoding error, not one of its own about
    // size.
    std::string over = head + std::string(kUpdateCheckMaxBody - head.size() - 1, 'x') + "\"}";
    UpdateCheckResult cut = fetchUpdateInfoFrom(serve(over), 20s);
    ASSERT_TRUE(cut.error);
    EXPECT_TRUE(cut.error->message.starts_with("ошибка разбора JSON ответа API: "))
        << cut.error->message;
    EXPECT_EQ(cut.response, UpdateResponse{});
}

TEST_F(UpdateCheck, WrongShapeGivesTheDecodingErrorAndAnEmptyRecord) {
    // The version in front of the bad size is valid, yet it must not show in the result: an answer
    // is taken whole or not at all.
    UpdateCheckResult r =
        fetchUpdateInfoFrom(serve(R"({"launcherVersion":"2.1.0","launcherSize":12.0})"), 20s);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->message.starts_with("ошибка разбора JSON ответа API: "))
        << r.error->message;
    // The check puts its own text in front and keeps the decoder's error as the cause, so callers
    // can still reach the detail.
    ASSERT_TRUE(r.error->cause);
    EXPECT_EQ(r.response, UpdateResponse{});
}

TEST_F(UpdateCheck, TheDeadlineEndsAHeadOrABodyThatDoesNotCome) {
    auto start = std::chrono::steady_clock::now();
    UpdateCheckResult head = fetchUpdateInfoFrom(serve(kRecord, "delayhead=60"), 1s);
    ASSERT_TRUE(head.error);
    // With no head there is nothing to decode, so the client's timeout comes through with its kind
    // intact.
    EXPECT_TRUE(hasKind(*head.error, ErrorKind::Timeout)) << head.error->message;
    EXPECT_FALSE(head.error->message.starts_with("ошибка разбора")) << head.error->message;

    // The body stops after 20 bytes, which is {"launcherVersion":" and so ends just as the text
    // opens. The deadline then ends the reading, and what arrived is still decoded, so this
    // timeout shows up as a decoding error.
    UpdateCheckResult body = fetchUpdateInfoFrom(serve(kRecord, "stall=20"), 2s);
    ASSERT_TRUE(body.error);
    EXPECT_TRUE(body.error->message.starts_with("ошибка разбора JSON ответа API: "))
        << body.error->message;
    EXPECT_EQ(body.response, UpdateResponse{});
    // Covers both fetches. Their deadlines add up to 3 seconds, which leaves room for a slow
    // machine but is well below the 60 seconds asked for the delayed head.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(UpdateCheck, UnusualValuesUnderUnknownKeysAreSkipped) {
    // Dropping the first character of kRecord removes its opening brace, so its members continue
    // the object begun here. The body as a whole is not valid UTF-8 because of the lone 0xE9
    // bytes, and 1e400 is beyond a double; neither may harm the known fields that follow.
    const std::string body =
        "{\"notes\":\"r\xe9sum\xe9\",\"x\":[1e400,\"\\ud800\"]," + kRecord.substr(1);
    UpdateCheckResult r = fetchUpdateInfoFrom(serve(body, "gzip=1"), 20s);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(r.response, full());
}

TEST_F(UpdateCheck, ReadingStopsOnceTheAnswerIsComplete) {
    // The whole answer arrives and the body stays open: the check must not wait for its end.
    // Read to its end, the body would hold the check until the deadline and then still decode:
    // so what shows the fault is the time spent, measured against a long deadline.
    const std::string body = kRecord + std::string(4096, ' ');
    // The stall begins right after the closing brace, so the 4096 spaces are what a check that
    // reads on would wait for. Half of this limit, 15 seconds, then separates stopping at once
    // from waiting for the deadline.
    const auto limit = 30s;
    auto start = std::chrono::steady_clock::now();
    UpdateCheckResult r =
        fetchUpdateInfoFrom(serve(body, "stall=" + std::to_string(kRecord.size())), limit);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(r.response, full());
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit / 2);
}

// The signed answer of the test vectors with a member index, served as JSON.
std::string indexedAnswer(const std::string& indexSignature) {
    // The two bytes C3 9F are UTF-8 for U+00DF and stand in an ordinary literal because a raw one
    // would keep the backslashes as text. The values belong with kUpdateSignedByKey1, so a signed
    // field cannot be changed here alone. The launcher size is above 32 bits, and the expiry of 0
    // must not count as a date long past.
    return std::string(R"({"launcherVersion":"2.1.0-)") + "\xc3\x9f" +
           R"(","launcherUrl":"http://127.0.0.1:47180/dist/launcher/kestrova-core.zip",)"
           R"("launcherHash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
           R"("launcherSize":5000000123,"asarUrl":"http://127.0.0.1:47180/dist/launcher/app.asar",)"
           R"("asarHash":"60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752",)"
           R"("asarSize":0,"releaseSerial":1796400000,"expires":0,"signature":")" +
           kUpdateSignedByKey1 + R"(","launcherIndexUrl":")" + kUpdateIndexUrl +
           R"(","launcherIndexHash":")" + kUpdateIndexHash + R"(","indexSignature":")" +
           indexSignature + R"("})";
}

// Where the answer is accepted, a keyed build drops an index that is not signed and keeps the
// answer; a build without keys keeps what it received.
TEST_F(UpdateCheck, AKeyedCheckKeepsOnlyASignedIndex) {
    struct Row {
        const char* what;
        std::string indexSignature;
        // Passed to parseReleaseKeys as the key list; an empty text gives a check without keys.
        std::string setting;
        bool kept;
    };
    // The third row uses a signature made by the right key but for the answer, so it shows that a
    // signature holds only for the kind of content it was made for. The last row has no signature
    // either, yet keeps its index because there is no key to judge it by.
    const Row rows[] = {
        {"signed", kUpdateIndexSignedByKey1, kTestKey1, true},
        {"signed by another key", kUpdateIndexSignedByKey2, kTestKey1, false},
        {"the answer's signature in its place", kUpdateSignedByKey1, kTestKey1, false},
        {"no index signature", "", kTestKey1, false},
        {"no keys", "", "", true},
    };
    for (const Row& r : rows) {
        const UpdateCheckResult got = fetchUpdateInfoFrom(serve(indexedAnswer(r.indexSignature)),
                                                          20s, parseReleaseKeys(r.setting));
        // A refused index is not an error of the check: the answer must still arrive, with its
        // launcher hash intact, so that the update can go on without an index.
        ASSERT_FALSE(got.error) << r.what << ": " << got.error->message;
        EXPECT_EQ(got.response.LauncherHash,
                  "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08")
            << r.what;
        // Address and hash are kept or cleared together, so a caller does not meet an address
        // without the hash to check it against.
        EXPECT_EQ(got.response.LauncherIndexURL, r.kept ? kUpdateIndexUrl : "") << r.what;
        EXPECT_EQ(got.response.LauncherIndexHash, r.kept ? kUpdateIndexHash : "") << r.what;
        // The reason for dropping is reported apart from error, and only when an index was
        // refused; the row without keys must leave it empty.
        EXPECT_EQ(got.indexDropped.has_value(), !r.kept) << r.what;
        if (got.indexDropped) {
            EXPECT_TRUE(got.indexDropped->message.starts_with("индекс архива не принят: "))
                << got.indexDropped->message;
        }
    }
}

TEST_F(UpdateCheck, NoServerGivesTheClientsError) {
    // A port with no listener: the client's own error, unchanged.
    UpdateCheckResult r = fetchUpdateInfoFrom("https://127.0.0.1:1", 10s);
    ASSERT_TRUE(r.error);
    // The decoding prefix belongs to failures after a 200 answer, so it must not appear when no
    // connection was made.
    EXPECT_FALSE(r.error->message.starts_with("ошибка разбора")) << r.error->message;
    EXPECT_EQ(r.response, UpdateResponse{});

    UpdateCheckResult bad = fetchUpdateInfoFrom("http://dist.kestrova.example", 10s);
    ASSERT_TRUE(bad.error);
    // Plain http to a host that is not the local machine is refused for the address itself. The
    // kind tells this apart from a failed lookup, which the reserved .example name would otherwise
    // give.
    EXPECT_EQ(bad.error->kind, ErrorKind::Invalid);
}

}  // namespace
}  // namespace kestrova
