// Box records, the two files, the host tests and the base URL with address probing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "box_store/store.hpp"
#include "box_transport/client.hpp"
#include "box_connect/commands.hpp"
#include "core/text.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvik;
using namespace orvik::box;
using namespace std::string_view_literals;

namespace {

// A file that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed comparison. Binary mode keeps every byte, which the exact-bytes checks depend on.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Goes around the store, so its caches do not learn of the change: a test either resets them first
// or uses a reader that goes to the file. The stream is flushed and closed on return, so the text
// is on disk before the next store call.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A data folder of its own for each test, with the caches emptied.
class DataDir : public ::testing::Test {
protected:
    // The data folder has to be set before the test's first store call. ORVIK_BOX_URL is removed
    // so that neither the developer's environment nor a test that stopped halfway can change what
    // box_base_url gives.
    void SetUp() override {
        root_ = std::make_unique<orvik::testing::PrivateDir>("orvik-box");
        dir_ = root_->path();
        ::setenv("ORVIK_DATA_DIR", dir_.c_str(), 1);
        ::unsetenv("ORVIK_BOX_URL");
        // The store's caches and the resolved host outlive a fixture object, so without these
        // resets a record loaded by one test could answer in the next one, which has a different
        // folder.
        detail::reset_caches_for_tests();
        forget_resolved_host();
    }
    // The caches are emptied before the folder object is released, so no record belonging to this
    // folder is left for whatever runs next.
    void TearDown() override {
        detail::reset_caches_for_tests();
        forget_resolved_host();
        root_.reset();
    }
    fs::path file(const std::string& name) const { return dir_ / name; }
    // Held through a pointer so that the folder is made in SetUp and released in TearDown at a
    // chosen point, after the caches are reset.
    std::unique_ptr<orvik::testing::PrivateDir> root_;
    fs::path dir_;
};

// The scheme is fixed to https, so a test that needs plain http must overwrite it. The name,
// lan_host and public_host stay unset, and so does the pin unless one is passed.
BoxRecord rec(std::string host, std::uint16_t port, std::optional<std::string> pin = std::nullopt) {
    BoxRecord r;
    r.host = std::move(host);
    r.port = port;
    r.scheme = "https";
    r.pinned_cert_sha256 = std::move(pin);
    return r;
}

// A listener on the given loopback address (ephemeral port unless given).
struct Listener {
    // A value of -1 means there is nothing to close. Tests that close the socket early must set it
    // back to -1, or the destructor would close a descriptor number that may already belong to
    // something else.
    int fd = -1;
    std::uint16_t port = 0;
    // Nothing ever calls accept: the kernel completes connections into the backlog, which is
    // enough for a reachability probe. On a failed bind or listen the object still exists, with fd
    // -1 and port 0, so callers check fd.
    explicit Listener(const char* addr, std::uint16_t want = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(want);
        ::inet_pton(AF_INET, addr, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        // With want 0 the kernel picks the port at bind time, so the real number has to be read
        // back from the socket. The length goes in as the buffer size and comes out as the size
        // used.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// ---- the JSON form ----

TEST(BoxRecordJson, WrittenCompactInFieldOrderWithNulls) {
    // The name, pin and public_host are left unset to show that a missing optional is written as
    // null and its key is kept. The quote in the host must come out escaped, while the accented
    // letter stays as plain UTF-8.
    BoxRecord r;
    r.host = "h\u00e9\"x";
    r.port = 443;
    r.scheme = "https";
    r.lan_host = "orvik-a1.local";
    EXPECT_EQ(dump_compact(box_record_to_json(r)),
              "{\"name\":null,\"host\":\"h\u00e9\\\"x\",\"port\":443,\"scheme\":\"https\","
              "\"pinned_cert_sha256\":null,\"lan_host\":\"orvik-a1.local\",\"public_host\":null}");
    EXPECT_EQ(box_records_to_text({}), "[]");
    EXPECT_EQ(box_records_to_text({rec("a", 1), rec("b", 2)}),
              "[{\"name\":null,\"host\":\"a\",\"port\":1,\"scheme\":\"https\",\"pinned_cert_sha256\":null,"
              "\"lan_host\":null,\"public_host\":null},{\"name\":null,\"host\":\"b\",\"port\":2,\"scheme\":"
              "\"https\",\"pinned_cert_sha256\":null,\"lan_host\":null,\"public_host\":null}]");
}

TEST(BoxRecordJson, ReaderCases) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The port must be written as an integer from 0 to 65535. So 65535 passes and 70000 does not,
    // and 443.0 and 4.43e2 are refused although both equal 443. Unknown keys are ignored, but a
    // key repeated inside one of them still spoils the record.
    const Case cases[] = {
        {R"({"host":"h","port":443,"scheme":"https"})", true},                            // optionals missing
        {R"({"scheme":"x","port":0,"host":"","name":null,"extra":[1,{"a":2}]})", true},    // any order, extra key
        {R"(["n","h",443,"https",null,"l",null])", true},                                  // the array form
        {R"( {"host":"h","port":65535,"scheme":"https"} )", true},                         // white space around
        {R"({"host":"h","port":70000,"scheme":"https"})", false},
        {R"({"host":"h","port":"443","scheme":"https"})", false},
        {R"({"host":"h","port":443.0,"scheme":"https"})", false},
        {R"({"host":"h","port":4.43e2,"scheme":"https"})", false},
        {R"({"host":"h","port":-1,"scheme":"https"})", false},
        {R"({"host":"h","host":"h","port":443,"scheme":"https"})", false},                // duplicate key
        {R"({"host":"h","port":443,"scheme":"https","x":{"a":1,"a":2}})", false},        // duplicate deeper
        {R"({"host":"h","port":443})", false},                                           // scheme required
        {R"({"host":"h","port":443,"scheme":"https","name":5})", false},
        {R"(["n","h",443,"https",null,"l"])", false},                                     // six values
        {R"(["n","h",443,"https",null,"l",null,null])", false},                           // eight values
        {R"({"host":"h","port":443,"scheme":"https"} x)", false},                         // trailing text
    };
    for (const auto& c : cases) EXPECT_EQ(parse_box_record(c.text).has_value(), c.ok) << c.text;

    // The array form goes by position: name, host, port, scheme, pin, lan_host, public_host. Here
    // the sixth value lands in lan_host, and the null in fifth place leaves the pin unset.
    auto a = parse_box_record(R"(["n","h",443,"https",null,"l",null])");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "n");
    EXPECT_EQ(a->lan_host, "l");
    EXPECT_FALSE(a->pinned_cert_sha256);

    // A list may mix both record forms. One bad element, such as the port given as a string below,
    // rejects the whole list instead of being skipped, and a bare object is not taken as a list of
    // one.
    EXPECT_EQ(parse_box_recents(R"([{"host":"a","port":1,"scheme":"https"},["n","b",2,"http",null,null,null]])")->size(), 2u);
    EXPECT_FALSE(parse_box_recents(R"([{"host":"a","port":1,"scheme":"https"},{"host":"b","port":"2","scheme":"https"}])"));
    EXPECT_FALSE(parse_box_recents(R"({"host":"a","port":1,"scheme":"https"})"));
}

TEST(BoxRecordJson, SummaryReplacesThePin) {
    // A set pin turns into pinned true at the same place in the field order, and its text never
    // reaches the summary.
    auto r = rec("h", 8443, std::string(""));
    EXPECT_EQ(dump_compact(box_summary_json(r)),
              R"({"name":null,"host":"h","port":8443,"scheme":"https","pinned":true,"lan_host":null,"public_host":null})");
}

// ---- host tests and record building ----

TEST(BoxHosts, PrivateAndLocal) {
    struct Case {
        std::string_view host;
        bool priv;
    };
    const Case cases[] = {{"172.31.0.1", true},  {"172.32.0.1", false}, {"169.254.9.9", true}, {"fd00::5", true},
                          {"fe80::1", true},     {"::1", true},         {"[::1]", false},      {"box.local", false},
                          {" 10.1.2.3 ", true},  {"192.168.1.20", true}, {"8.8.8.8", false},   {"010.0.0.1", false},
                          {"127.0.0.9", true},   {"2001:db8::1", false}, {"10.0.0.1\0x"sv, false}};
    for (const auto& c : cases) EXPECT_EQ(is_private_ip_host(c.host), c.priv) << c.host;
    // Letter case and outer white space do not matter, but the dot does: ".local" alone passes and
    // "local" does not.
    EXPECT_TRUE(ends_with_local(" Box.LOCAL\t"));
    EXPECT_TRUE(ends_with_local(".local"));
    EXPECT_FALSE(ends_with_local("local"));
    EXPECT_TRUE(is_lan_host("orvik-a.local"));
    EXPECT_FALSE(is_lan_host("box.example.net"));
}

TEST(BoxHosts, MdnsNameFromBoxName) {
    // With two orvik- words in a name the last one wins, so orvik-y2 is taken and orvik-x1 is not.
    // The word needs something after its dash, and it is lower-cased. A name that already ends in
    // .local is only trimmed, no-break space included, and keeps its letter case.
    EXPECT_EQ(mdns_name_from_box_name(std::string("Lab (orvik-x1) orvik-y2")), "orvik-y2.local");
    EXPECT_EQ(mdns_name_from_box_name(std::string("orvik-")), std::nullopt);
    EXPECT_EQ(mdns_name_from_box_name(std::string("  Studio.LOCAL \u00a0")), "Studio.LOCAL");
    EXPECT_EQ(mdns_name_from_box_name(std::string("Desk ORVIK-A1B2")), "orvik-a1b2.local");
    EXPECT_EQ(mdns_name_from_box_name(std::string("   ")), std::nullopt);
    EXPECT_EQ(mdns_name_from_box_name(std::nullopt), std::nullopt);
    EXPECT_EQ(text::trim_unicode("\u2003 x \u3000"), "x");
}

TEST(BoxHosts, BuildRecord) {
    // The host is trimmed and is a private address, yet lan_host comes from the word in the box
    // name. The record's own name is kept as given; only the derived host is lower-cased.
    auto a = build_box_record(std::string("Desk orvik-A1B2"), "  192.168.1.20 ", 443, "https", std::nullopt, std::nullopt);
    EXPECT_EQ(a.host, "192.168.1.20");
    EXPECT_EQ(a.lan_host, "orvik-a1b2.local");
    EXPECT_EQ(a.public_host, std::nullopt);
    EXPECT_EQ(a.name, "Desk orvik-A1B2");

    auto b = build_box_record(std::nullopt, "box.example.net", 443, "https", std::nullopt, std::string("10.0.0.2"));
    EXPECT_EQ(b.public_host, "box.example.net");
    EXPECT_EQ(b.lan_host, std::nullopt);

    // With no name to derive from, the private host doubles as lan_host. The public host passed in
    // is then used, after trimming.
    auto c = build_box_record(std::nullopt, "10.0.0.5", 80, "http", std::string("AB"), std::string(" pub.example "));
    EXPECT_EQ(c.lan_host, "10.0.0.5");
    EXPECT_EQ(c.public_host, "pub.example");
    EXPECT_EQ(c.pinned_cert_sha256, "AB");
}

TEST(BoxHosts, SameBoxAndMerge) {
    // Either of two matches is enough: the same host and port, or the same pin, both without
    // regard to letter case. A shared pin therefore joins x:1 and y:2, while a trailing blank in a
    // pin is not trimmed and breaks the match.
    auto a = rec("Box.Local", 443);
    auto b = rec("box.local", 443);
    EXPECT_TRUE(is_same_box(a, b));
    b.port = 444;
    EXPECT_FALSE(is_same_box(a, b));
    EXPECT_TRUE(is_same_box(rec("x", 1, "ABCD"), rec("y", 2, "abcd")));
    EXPECT_FALSE(is_same_box(rec("x", 1, "ab"), rec("y", 1, "ab ")));
    EXPECT_TRUE(is_same_box(rec("x", 1, "aa"), rec("x", 1, "bb")));  // different pins alone do not part them

    // The incoming record decides host and port, and each optional it lacks is filled from the
    // earlier one. That is how the name, pin and public host survive here.
    BoxRecord prev = rec("old", 1, "pin");
    prev.name = "N";
    prev.lan_host = "orvik-a1b2.local";
    prev.public_host = "pub";
    BoxRecord inc = rec("new", 2);
    // For lan_host the incoming value does not simply win: a .local name is preferred to a bare
    // address, whichever side holds it. The second merge below swaps the sides to show this.
    inc.lan_host = "192.168.1.20";
    auto m = merge_box_record(prev, inc);
    EXPECT_EQ(m.host, "new");
    EXPECT_EQ(m.port, 2);
    EXPECT_EQ(m.name, "N");
    EXPECT_EQ(m.pinned_cert_sha256, "pin");
    EXPECT_EQ(m.public_host, "pub");
    EXPECT_EQ(m.lan_host, "orvik-a1b2.local");
    prev.lan_host = "192.168.1.20";
    inc.lan_host = "orvik-c3d4.local";
    EXPECT_EQ(merge_box_record(prev, inc).lan_host, "orvik-c3d4.local");
}

TEST(BoxHosts, CandidateHosts) {
    // The record has no lan_host, so the .local candidate is derived from the box name and is put
    // ahead of the address.
    BoxRecord a = rec("192.168.1.20", 443);
    a.name = "orvik-ab12";
    EXPECT_EQ(candidate_hosts(a), (std::vector<std::string>{"orvik-ab12.local", "192.168.1.20"}));

    // The host and lan_host are the same here and must give one candidate, or the same name would
    // be probed twice.
    BoxRecord b = rec("orvik-ab12.local", 443);
    b.lan_host = "orvik-ab12.local";
    b.public_host = "box.example.net";
    EXPECT_EQ(candidate_hosts(b), (std::vector<std::string>{"orvik-ab12.local", "box.example.net"}));

    // The public name goes ahead of the private address even though that address is also the
    // lan_host. The address still stays in the list as the last resort.
    BoxRecord c = rec("10.1.2.3", 443);
    c.lan_host = "10.1.2.3";
    c.public_host = "pub.example.net";
    EXPECT_EQ(candidate_hosts(c), (std::vector<std::string>{"pub.example.net", "10.1.2.3"}));

    BoxRecord d = rec("", 443);
    EXPECT_TRUE(candidate_hosts(d).empty());

    BoxRecord e = rec("10.0.0.1", 443);
    e.lan_host = "weird";  // neither .local nor a private address: never a candidate
    EXPECT_EQ(candidate_hosts(e), (std::vector<std::string>{"10.0.0.1"}));
}

TEST(BoxHosts, BaseUrlOnlyCarriesValidHosts) {
    // An IPv6 host needs brackets, since otherwise the port could not be told from the address.
    // Underscores are allowed although strict host name rules forbid them.
    EXPECT_EQ(compose_base_url("https", "box.example.net", 443), "https://box.example.net:443");
    EXPECT_EQ(compose_base_url("https", "fd00::5", 8443), "https://[fd00::5]:8443");
    EXPECT_EQ(compose_base_url("https", "desk_pc.local", 443), "https://desk_pc.local:443");  // router and mDNS names
    EXPECT_EQ(host_url("http", "orvik_a1.lan", 80, "/v1/models"), "http://orvik_a1.lan:80/v1/models");
    EXPECT_EQ(compose_base_url("http", "evil.example/x?y=", 80), "http://invalid-host.invalid:80");
    EXPECT_EQ(compose_base_url("http", "user@evil.example", 80), "http://invalid-host.invalid:80");
    EXPECT_EQ(compose_base_url("http", "127.0.0.1\0.evil"sv, 80), "http://invalid-host.invalid:80");
    EXPECT_EQ(host_url("http", "127.0.0.1\0x"sv, 80, "/v1/models"), std::nullopt);
    EXPECT_EQ(host_url("https", "10.0.0.5", 443, "/v1/models"), "https://10.0.0.5:443/v1/models");
    EXPECT_EQ(host_url("https", "a b", 443, "/v1/models"), std::nullopt);
    EXPECT_EQ(host_url("https", " 10.0.0.5", 443, "/v1/models"), std::nullopt);
}

// ---- the client helpers ----

TEST(BoxHelpers, StatusErrors) {
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* code;
        const char* message;
    };
    // Statuses 400, 401, 403 and 404 have codes of their own, and the other ones tried share
    // upstream_error. The body becomes the message unchanged, outer blanks included. HTML is
    // recognised by how the body starts, blanks and line breaks skipped, so "a < b" is still
    // quoted.
    const Case cases[] = {{400, "bad", "bad_request", "bad"},       {401, " no ", "unauthorized", " no "},
                          {402, "pay", "upstream_error", "pay"},     {403, "", "forbidden", "HTTP 403"},
                          {404, "", "not_found", "HTTP 404"},       {500, R"({"error":"x"})", "upstream_error", R"({"error":"x"})"},
                          {409, "", "upstream_error", "HTTP 409"},
                          // a proxy's error page is never quoted
                          {502, "\r\n <!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>", "upstream_error", "HTTP 502"},
                          {404, "<html>gone</html>", "not_found", "HTTP 404"},
                          {400, "a < b", "bad_request", "a < b"},
                          // ill-formed UTF-8: one U+FFFD per maximal invalid run, well-formed text kept
                          {502, "a\xff\xc3(b\xe0\x80 \xc3\xa9\xf0\x9f\x98\x80 \xe2\x82", "upstream_error",
                           "a\uFFFD\uFFFD(b\uFFFD\uFFFD \u00e9\U0001F600 \uFFFD"},
                          {500, "\xed\xa0\x80\xf4\x90\x80\x80", "upstream_error",
                           "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}};
    // In the first ill-formed body ff and c3 give one mark each. The pair e0 80 gives two, because
    // 80 may not follow e0, while e2 82 is a valid start cut short and gives one. In the second, a
    // surrogate (three bytes) and a value above U+10FFFF (four bytes) give seven marks.
    for (const auto& c : cases) {
        auto e = http_status_error(c.status, c.body);
        EXPECT_EQ(e.code, c.code) << c.status;
        EXPECT_EQ(e.message, c.message) << c.status;
    }
}

TEST(BoxHelpers, DataEnvelope) {
    // Other keys beside data are ignored, and an array of exactly one value counts as the envelope
    // too. Two values, a repeated data key or text after the closing brace are refused.
    EXPECT_EQ(*read_data_envelope(R"({"x":1,"data":{"a":1}})"), Json::parse(R"({"a":1})"));
    EXPECT_EQ(*read_data_envelope(R"([{"a":1}])"), Json::parse(R"({"a":1})"));
    EXPECT_FALSE(read_data_envelope(R"({"a":1})"));
    EXPECT_FALSE(read_data_envelope(R"({"data":1,"data":2})"));
    EXPECT_FALSE(read_data_envelope(R"([1,2])"));
    EXPECT_FALSE(read_data_envelope(R"({"data":1} {})"));

    // The status is 200 and the body is valid JSON, yet the missing data key makes it an
    // upstream_error. A good status alone does not make a reply usable.
    http::Response r;
    r.status = 200;
    r.body = R"({"a":1})";
    auto e = read_wrapped_reply(r);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, "upstream_error");
    EXPECT_TRUE(e.error().message.starts_with("Failed to parse response: "));

    // A parse error quoting ill-formed bytes of the reply is still well-formed text.
    for (const char* body : {"\xff\xfe", R"({"data":)" "\xff}", "{\"data\":\"\xe2\x82\"}"}) {
        r.body = body;
        // Both readers have the same signature, which lets one braced list hold them. The last
        // body is cut inside a three-byte character, just before the closing quote.
        for (auto read : {read_wrapped_reply, read_json_reply}) {
            auto bad = read(r);
            ASSERT_FALSE(bad) << body;
            EXPECT_TRUE(text::is_valid_utf8(bad.error().message)) << bad.error().message;
        }
    }
}

TEST(BoxHelpers, VersionRecord) {
    // Only enforcement is required, and it must be a string; the other three fields default to
    // null. The array form has no defaults: three values are refused even though the missing one
    // is enforcement.
    EXPECT_EQ(dump_compact(records::write(*read_box_version(Json::parse(R"({"enforcement":"warn"})")))),
              R"({"backend_version":null,"os_version":null,"min_app_version":null,"enforcement":"warn"})");
    EXPECT_EQ(dump_compact(records::write(*read_box_version(Json::parse(R"(["1","2",null,"block"])")))),
              R"({"backend_version":"1","os_version":"2","min_app_version":null,"enforcement":"block"})");
    EXPECT_FALSE(read_box_version(Json::parse(R"({"min_app_version":"1.0"})")));
    EXPECT_FALSE(read_box_version(Json::parse(R"({"enforcement":null})")));
    EXPECT_FALSE(read_box_version(Json::parse(R"({"enforcement":1})")));
    EXPECT_FALSE(read_box_version(Json::parse(R"(["1","2",null])")));
}

// ---- files and caches ----

TEST_F(DataDir, LoadRecordFromDiskCases) {
    struct Case {
        const char* text;
        bool current;
    };
    const Case cases[] = {
        {R"({"host":"h","port":443,"scheme":"https"})", true},
        {R"({"host":"h","port":70000,"scheme":"https"})", false},
        {R"({"host":"h","port":"443","scheme":"https"})", false},
        {R"({"host":"h","port":443.0,"scheme":"https"})", false},
        {R"({"host":"h","port":443,"port":443,"scheme":"https"})", false},
        {R"(["n","h",443,"https",null,null,null])", true},
    };
    for (const auto& c : cases) {
        // A record that loads is cached, so without this reset the good first case would answer
        // for the broken files after it.
        detail::reset_caches_for_tests();
        spit(file("box.json"), c.text);
        EXPECT_EQ(load_box_record().has_value(), c.current) << c.text;
    }
}

TEST_F(DataDir, MissingFileIsRetriedAndSavesWriteExactBytes) {
    // This load finds no file. The file written next must then be seen without a reset, so "no
    // box" may not be remembered the way a loaded record is.
    EXPECT_FALSE(load_box_record());
    spit(file("box.json"), R"({"host":"h","port":1,"scheme":"http","extra":true})");
    auto r = load_box_record();  // the empty cache did not stick
    ASSERT_TRUE(r);
    // One save writes both files: the record by itself, and the recents as a list holding it. The
    // unknown key "extra" was dropped on reading and so does not come back.
    save_box_files(*r);
    const std::string one =
        R"({"name":null,"host":"h","port":1,"scheme":"http","pinned_cert_sha256":null,"lan_host":null,"public_host":null})";
    EXPECT_EQ(slurp(file("box.json")), one);
    EXPECT_EQ(slurp(file("box-recents.json")), "[" + one + "]");
    struct stat st{};
    // The mask drops the file type bits from st_mode. What is left must be read and write for the
    // owner only. The two .tmp names checked below must not be left behind by a successful save.
    ASSERT_EQ(::stat(file("box.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file("box.tmp")));
    EXPECT_FALSE(fs::exists(file("box-recents.tmp")));
}

TEST_F(DataDir, RecentsKeepFiveAndDropTheSameBox) {
    // Builds entries h0 to h6, two more than the list keeps. Loading returns all seven, so the cut
    // to five happens on saving and not on reading.
    std::string seven = "[";
    for (int i = 0; i < 7; ++i) {
        if (i) seven += ",";
        seven += R"({"host":"h)" + std::to_string(i) + R"(","port":1,"scheme":"https"})";
    }
    seven += "]";
    spit(file("box-recents.json"), seven);
    EXPECT_EQ(load_box_recents().size(), 7u);

    BoxRecord same = rec("H3", 1);  // another letter case: the same box
    save_box_files(same);
    // H3 goes to the front and the old h3 is removed before the cut: H3, h0, h1, h2, h4, with h5
    // and h6 dropped. That is why the fifth entry is h4 and not h3.
    auto list = read_box_recents();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].host, "H3");
    EXPECT_EQ(list[1].host, "h0");
    EXPECT_EQ(list[4].host, "h4");
    // The cached list must equal what was just read from the file, so the save has to update both.
    EXPECT_EQ(load_box_recents(), list);

    // A pin equal in another case removes an entry with another host and port.
    save_box_files(rec("p", 9, "ABC"));
    save_box_files(rec("q", 10, "abc"));
    // Saving q removed p, as their pins differ only in letter case. The entry behind q is
    // therefore H3 again.
    list = read_box_recents();
    EXPECT_EQ(list[0].host, "q");
    EXPECT_NE(list[1].host, "p");

    spit(file("box-recents.json"), R"([{"host":"a","port":1,"scheme":"https"},{"host":"b"}])");
    // The second entry lacks its port and scheme, and that empties the whole result: the valid
    // first entry is not rescued.
    EXPECT_TRUE(read_box_recents().empty());
}

TEST_F(DataDir, SaveCurrentBoxSignsOutOnlyForAnotherBoxAndUnpairingAlways) {
    int sign_outs = 0;
    // The callback looks at the store from inside the save. If the old record were cleared first,
    // the sign-out would run with no box to sign out of, and this check would fail.
    PairingHooks hooks{[&] {
        // Signed out before the new box is written.
        EXPECT_TRUE(load_box_record().has_value());
        ++sign_outs;
    }};
    save_current_box(hooks, rec("a.example", 443));
    EXPECT_EQ(sign_outs, 0);  // no current box before: nothing to sign out of

    // The host differs only in letter case and the port is equal, so this is the same box gaining
    // a pin and a name. No sign-out may happen.
    BoxRecord again = rec("A.EXAMPLE", 443, "pin");
    again.name = "N";
    auto saved = save_current_box(hooks, again);
    EXPECT_EQ(sign_outs, 0);
    EXPECT_EQ(saved.pinned_cert_sha256, "pin");
    EXPECT_EQ(saved.name, "N");

    auto third = save_current_box(hooks, rec("a.example", 443));  // merged: keeps pin and name
    EXPECT_EQ(third.pinned_cert_sha256, "pin");
    EXPECT_EQ(third.name, "N");
    EXPECT_EQ(sign_outs, 0);

    // Another host and no pin on the incoming record to tie the two together: this is a different
    // box, so the hook runs once.
    save_current_box(hooks, rec("b.example", 443));
    EXPECT_EQ(sign_outs, 1);
    EXPECT_EQ(load_box_record()->host, "b.example");

    // Unpairing runs the hook whichever box is current, then removes box.json instead of writing
    // an empty record to it.
    clear_current_box(hooks);
    EXPECT_EQ(sign_outs, 2);
    EXPECT_FALSE(load_box_record());
    EXPECT_FALSE(fs::exists(file("box.json")));
}

TEST_F(DataDir, NoCurrentBoxTakesTheRecentWithTheSamePin) {
    // Only a recents file exists, so there is no current record to merge with. The entry must be
    // found through its pin, since host and port both differ from the box saved next.
    BoxRecord old = rec("10.0.0.9", 443, "abcd");
    old.name = "Old";
    old.public_host = "pub.example";
    old.lan_host = "orvik-q1.local";
    spit(file("box-recents.json"), box_records_to_text({old}));
    // Default hooks are enough because no box is current and so no sign-out is due. The merge
    // takes the name and both alternative hosts from the old entry, while the incoming pin keeps
    // its own spelling. The old entry is replaced, so the list still has one.
    auto saved = save_current_box(PairingHooks{}, rec("10.0.0.10", 8443, "ABCD"));
    EXPECT_EQ(saved.name, "Old");
    EXPECT_EQ(saved.public_host, "pub.example");
    EXPECT_EQ(saved.lan_host, "orvik-q1.local");
    EXPECT_EQ(saved.pinned_cert_sha256, "ABCD");
    EXPECT_EQ(read_box_recents().size(), 1u);
}

TEST_F(DataDir, ForgetRecentKeepsTheCurrentBox) {
    BoxRecord a = rec("a.example", 1);
    a.public_host = "alias.example";
    // The order matters: the box saved last is the current one, so a.example is current when its
    // recents entry is removed.
    save_box_files(rec("b.example", 2));
    save_box_files(a);
    // The entry is found by its public_host, without regard to letter case, and by port 1. Only
    // the recents change; the current record for a.example stays. The port must match too, so
    // b.example with port 3 removes nothing.
    auto left = forget_recent("ALIAS.example", 1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].host, "b.example");
    EXPECT_EQ(load_box_record()->host, "a.example");
    EXPECT_EQ(forget_recent("nothing", 1).size(), 1u);
    EXPECT_TRUE(forget_recent("b.example", 3).size() == 1u);  // another port: not a match
}

TEST_F(DataDir, FailedWritesKeepFilesAndCaches) {
    save_box_files(rec("a.example", 1));
    const std::string box_before = slurp(file("box.json"));
    const std::string recents_before = slurp(file("box-recents.json"));
    // The temporary files cannot be created (even for root): both writes fail.
    fs::create_directory(file("box.tmp"));
    fs::create_directory(file("box-recents.tmp"));
    // The save gives up on the files but not on the run: old file contents stay whole, while the
    // caches already hold the new box. A later start would read a.example again.
    save_box_files(rec("b.example", 2));
    EXPECT_EQ(slurp(file("box.json")), box_before);
    EXPECT_EQ(slurp(file("box-recents.json")), recents_before);
    EXPECT_EQ(load_box_record()->host, "b.example");  // the run goes on with the new box
    EXPECT_EQ(load_box_recents().front().host, "b.example");
    // Called directly, write_box_recents returns the failure to its caller as text that starts
    // with "write: ".
    auto err = write_box_recents({});
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().starts_with("write: ")) << err.error();
}

// ---- base URL ----

TEST_F(DataDir, BaseUrlWithoutBox) {
    // With neither a saved box nor the variable, a fixed loopback URL is used. A set variable is
    // returned exactly as it stands, outer blanks included.
    EXPECT_EQ(box_base_url(), "http://127.0.0.1:3000");
    ::setenv("ORVIK_BOX_URL", "", 1);
    EXPECT_EQ(box_base_url(), "");
    ::setenv("ORVIK_BOX_URL", " http://x ", 1);
    EXPECT_EQ(box_base_url(), " http://x ");
    ::unsetenv("ORVIK_BOX_URL");
}

TEST_F(DataDir, BaseUrlPicksTheFirstAnsweringCandidateAndNeverCachesAPrivateAddress) {
    Listener box("127.0.0.2");
    ASSERT_GE(box.fd, 0);
    BoxRecord r = rec("127.0.0.2", box.port);
    r.scheme = "http";
    r.lan_host = "127.0.0.3";  // tried first, refused
    save_box_files(r);
    ::setenv("ORVIK_BOX_URL", "http://ignored", 1);
    // A saved box takes precedence over ORVIK_BOX_URL. The lan address refuses, so the probe moves
    // on to the host, but an address of this kind is not remembered as the resolved host.
    EXPECT_EQ(box_base_url(), "http://127.0.0.2:" + std::to_string(box.port));
    ::unsetenv("ORVIK_BOX_URL");
    EXPECT_EQ(detail::resolved_host_peek(), std::nullopt);

    // Only the lan address answers now.
    Listener lan("127.0.0.3", box.port);
    ASSERT_GE(lan.fd, 0);
    EXPECT_EQ(box_base_url(), "http://127.0.0.3:" + std::to_string(box.port));
    EXPECT_EQ(detail::resolved_host_peek(), std::nullopt);
}

TEST_F(DataDir, BaseUrlCachesANameEvenWhenNothingAnswers) {
    // Binds once just to learn a free port number, then gives it up, so that connections to it are
    // refused at once.
    Listener probe("127.0.0.1");
    std::uint16_t port = probe.port;
    ::close(probe.fd);  // nothing listens on the port any more
    probe.fd = -1;
    BoxRecord r = rec("127.0.0.4", port);
    // The public name precedes the address among the candidates. As neither answers, the first one
    // is used anyway, and being a name it is cached, unlike the addresses in the test above.
    r.public_host = "localhost";
    save_box_files(r);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(box_base_url(), "https://localhost:" + std::to_string(port));
    EXPECT_EQ(detail::resolved_host_peek(), "localhost");
    auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(box_base_url(), "https://localhost:" + std::to_string(port));  // from the cache
    // The second call must skip probing, hence the tight limit. The first call gets 2 * 1200 + 500
    // = 2900 ms, a ceiling on the whole round of probes.
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(100));
    EXPECT_LT(t1 - t0, std::chrono::milliseconds(2 * 1200 + 500));

    (void)network_error_forget_host("x");
    // The error returned by the call above is discarded on purpose; what counts is that a network
    // error drops the cached host, so the next base URL is probed afresh.
    EXPECT_EQ(detail::resolved_host_peek(), std::nullopt);
}

TEST_F(DataDir, ProbeHostReachable) {
    Listener l("127.0.0.1");
    EXPECT_TRUE(probe_host_reachable("127.0.0.1", l.port));
    EXPECT_TRUE(probe_host_reachable("localhost", l.port));
    EXPECT_FALSE(probe_host_reachable(std::string("127.0.0.1\0x", 11), l.port));
    EXPECT_FALSE(probe_host_reachable("[127.0.0.1]", l.port));  // brackets only around IPv6
    ::close(l.fd);
    l.fd = -1;
    // The same address and port that answered above, now closed: the result follows the listener,
    // with no earlier success remembered.
    EXPECT_FALSE(probe_host_reachable("127.0.0.1", l.port));
}
