// Self-update: minisign keys and signatures made at test time by Debian's minisign tool, release
// manifests and downloads from a loopback HTTPS double, and the replacement of an "installed
// executable" in a private folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "box_double/box_double.hpp"
#include "../support/temp_dir.hpp"
#include "shell/self_update.hpp"

namespace update = orvik::shell::update;
using orvik::Json;
using orvik::testing::BoxDouble;
using orvik::testing::Reply;

namespace {

// Exercises the self-updater from version comparison to replacing a file that stands in for the
// installed executable. The fixture makes a fresh minisign key, serves manifests and artifacts
// over loopback HTTPS, and hands the updater that key and the server's own certificate. The usual
// path is publish, check or parse the manifest, download beside the executable, then install; the
// tests break one link at a time and compare the exact error. After a failure they read the
// executable again and list the leftover download files. File contents pass through the small read
// and write helpers in binary mode, so the comparisons are byte for byte.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and other
// programs can read it at once. Existing contents are replaced.
void spit(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Standard Base64 with padding, written out here so the configured key does not depend on the
// updater's own decoder. Three bytes become four characters; one or two left over are padded, so
// "hi" gives "aGk=".
std::string base64(std::string_view bytes) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size, since size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char keep bytes from 128 up from being sign-extended and setting
        // bits that belong to their neighbours.
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        // One byte left: 8 bits fill two characters with four zero bits to spare. For "A", 0x41,
        // that is index 16 twice, so "QQ==".
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// Answers the exit code, or -1 when the command did not exit normally. Input comes from /dev/null,
// so a tool that asks a question gets end of file and cannot hang the test. A missing program
// shows up as the shell's 127.
int run(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A minisign key pair without a password, made by the minisign tool.
struct Keys {
    std::filesystem::path pub, sec;
    std::string setting;  // the configured form: Base64 of the public-key file

    // The files are named after `name`, so two keys in one folder need different names.
    Keys(const orvik::testing::PrivateDir& dir, const std::string& name) {
        pub = dir.file(name + ".pub");
        sec = dir.file(name + ".key");
        EXPECT_EQ(run("minisign -G -W -p " + pub.string() + " -s " + sec.string()), 0) << "minisign is needed";
        // Encodes the whole public-key file, its comment line included, not just the key line.
        setting = base64(slurp(pub));
    }

    // The signature file of `file` with the trusted comment `comment`; `legacy` signs the whole
    // file, not its BLAKE2b hash.
    std::string sign(const std::filesystem::path& file, const std::string& comment = "orvik release",
                     bool legacy = false) const {
        // The signature sits beside the file under a fixed name, so signing the same file again
        // replaces the earlier one. The text is therefore returned and not the path.
        std::filesystem::path sig = file.string() + ".minisig";
        // The comment is put between single quotes for the shell, so it must not contain one
        // itself. Spaces and tabs pass through unchanged.
        EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec.string() + " -m " +
                      file.string() + " -x " + sig.string() + " -t '" + comment + "'"),
                  0);
        return slurp(sig);
    }
};

// `dir` is declared before `keys` because the key files are written into it. The server is built
// in SetUp, since it needs a certificate made first.
struct UpdateFixture : ::testing::Test {
    orvik::testing::PrivateDir dir{"orvik-update"};
    Keys keys{dir, "release"};
    std::unique_ptr<BoxDouble> server;
    std::filesystem::path ca;

    void SetUp() override {
        BoxDouble::Options o;
        o.https = true;
        // With no default routes, a path that no test registered answers 404, which the
        // missing.json endpoint relies on.
        o.default_routes = false;
        o.certificate = orvik::testing::make_self_signed("updates.test", {.alt_names = {"IP:127.0.0.1"}});
        server = std::make_unique<BoxDouble>(o);
        ca = dir.file("ca.pem");
        // The certificate is self-signed, so the server's own certificate serves as the authority
        // the updater is told to trust.
        spit(ca, o.certificate->cert_pem);
    }

    // The endpoints matter to check alone. The download tests pass none, because the address of
    // the artifact comes from the manifest.
    update::Settings settings(std::vector<std::string> endpoints) const {
        return update::Settings{std::move(endpoints), keys.setting, ca.string()};
    }
    std::string url(std::string_view path) const { return server->base_url() + std::string(path); }

    // A release of `artifact` whose manifest says `version`, signed with the trusted comment
    // "orvik {signed_version}" (by default the manifest's version), served at /latest.json and
    // /orvik-next.
    Json publish(const std::string& artifact, const std::string& version = "0.6.0",
                 std::optional<std::string> comment = std::nullopt) {
        // A single file name is reused, so each publish overwrites the previous artifact before
        // signing it.
        auto file = dir.file("artifact");
        spit(file, artifact);
        Json m = {{"version", version},
                  {"notes", "Faster start-up."},
                  {"date", "2025-02-01T10:00:00Z"},
                  {"url", url("/orvik-next")},
                  {"signature", keys.sign(file, comment.value_or("orvik " + version))}};
        // Both routes are replaced by the next publish. A test that needs an older manifest has to
        // keep the returned JSON and serve it under another path.
        server->on("GET", "/latest.json", Reply::json(200, m.dump()));
        server->on("GET", "/orvik-next", Reply::text(200, artifact, "application/octet-stream"));
        return m;
    }
};

// Finds download files by their name prefix, whatever follows it. Directory order is unspecified,
// so callers that compare several names sort them first.
std::vector<std::string> leftovers(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with(".orvik-update-")) out.push_back(e.path().filename());
    return out;
}

}  // namespace

// Numbers compare as numbers, 2 before 10 and 0.10.0 above 0.9.9. A pre-release comes before its
// release, and a numeric part before a word. A leading v and the build text after + do not count.
TEST(UpdateVersions, PrecedenceAsTheVersionGateOrdersThem) {
    struct Case {
        const char* a;
        const char* b;
        // Empty when either side is no version: "1.2" lacks a part, and twenty nines do not fit in
        // 64 bits.
        std::optional<int> want;
    } cases[] = {
        {"1.2.3", "1.2.4", -1},          {"1.2.3", "1.2.3-beta", 1},        {"1.2.3-alpha.1", "1.2.3-alpha.beta", -1},
        {"1.2.3-2", "1.2.3-10", -1},     {"v1.2.3+build.7", "1.2.3", 0},    {"0.10.0", "0.9.9", 1},
        {"1.2", "1.2.3", std::nullopt},  {"99999999999999999999.0.0", "1.0.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(update::compare_versions(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST_F(UpdateFixture, ASignedFileVerifiesAndAnyChangeIsRefused) {
    auto file = dir.file("payload");
    // 100003 bytes, so the byte changed below lies well inside the file, and the change leaves the
    // length as it was.
    spit(file, std::string(100000, 'x') + "end");
    auto key = update::parse_public_key(keys.setting);
    ASSERT_TRUE(key) << key.error();
    std::string sig_text = keys.sign(file);
    auto sig = update::parse_signature(sig_text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->trusted_comment, "orvik release");
    EXPECT_TRUE(update::verify_file(*key, *sig, file));

    // One flipped byte.
    std::string bytes = slurp(file);
    // Flips the lowest bit, turning an x into a y.
    bytes[5000] ^= 1;
    spit(dir.file("flipped"), bytes);
    EXPECT_EQ(update::verify_file(*key, *sig, dir.file("flipped")).error(),
              "the update's signature does not match the download");

    // Another key.
    Keys other(dir, "other");
    auto other_key = update::parse_public_key(other.setting);
    ASSERT_TRUE(other_key);
    // A foreign key gets its own message, different from that of a changed file, so the two causes
    // can be told apart.
    EXPECT_EQ(update::verify_file(*other_key, *sig, file).error(), "the update is signed with another key");

    // A changed trusted comment.
    auto tampered = *sig;
    // The file and its signature are untouched. What fails is the second signature, which covers
    // the trusted comment.
    tampered.trusted_comment = "orvik release 9.9.9";
    EXPECT_EQ(update::verify_file(*key, tampered, file).error(),
              "the update's trusted comment does not match its signature");

    // The legacy form (the whole file signed, no BLAKE2b) is not taken.
    EXPECT_EQ(update::parse_signature(keys.sign(file, "orvik release", true)).error(),
              "the update's signature is not of the prehashed (BLAKE2b) kind");

    // Malformed keys and signatures.
    EXPECT_FALSE(update::parse_public_key("not base64!"));
    // Well-formed Base64 outside, but the key line within holds just two bytes, too few for a key.
    EXPECT_FALSE(update::parse_public_key(base64("untrusted comment: x\nRWQ=\n")));
    // A comment line with no signature after it.
    EXPECT_FALSE(update::parse_signature("untrusted comment: x\n"));
    // Cutting ten characters damages the last line, the signature over the trusted comment, while
    // the lines before it stay whole.
    EXPECT_FALSE(update::parse_signature(sig_text.substr(0, sig_text.size() - 10)));
    // Base64 read strictly, as everywhere: no stray bits in the last group of the global
    // signature (64 bytes: "X==" ends it, X holding four unused bits, so X + 1 sets one).
    std::string stray = sig_text;
    // Searching from the end finds the padding of the last line and not that of an earlier one.
    std::size_t pad = stray.rfind("==");
    ASSERT_NE(pad, std::string::npos);
    // The character before the padding has its low four bits clear, so it is A, Q, g or w, and the
    // next one is B, R, h or x. A lenient decoder would read the same 64 bytes from both, so this
    // shows that the reader refuses the spelling and not the value.
    ++stray[pad - 1];
    auto strayed = update::parse_signature(stray);
    ASSERT_FALSE(strayed);
    EXPECT_EQ(strayed.error(), "the update's signature is not a minisign signature");
}

TEST_F(UpdateFixture, EndpointsAreAskedInOrderUntilOneServesAValidManifest) {
    Json m = publish("new build");
    // Served with status 200 but without a signature, so it fails as a manifest and not as a
    // request.
    server->on("GET", "/broken.json", Reply::json(200, R"({"version":"0.6.0","url":"https://x/y"})"));
    Json raw;
    // Three endpoints: the first answers 404, the second is invalid, the third is good. `raw`
    // receives the manifest that was chosen.
    auto found = update::check(settings({url("/missing.json"), url("/broken.json"), url("/latest.json")}), "0.5.0", &raw);
    ASSERT_TRUE(found) << found.error();
    // Two levels: the outer one says whether a valid manifest was found, the inner one whether it
    // offers something newer.
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.6.0");
    EXPECT_EQ(raw, m);
    EXPECT_EQ(server->requests_to("GET", "/missing.json").size(), 1u);
    EXPECT_EQ(server->requests_to("GET", "/broken.json").size(), 1u);
    Json meta = update::update_metadata(**found, raw, "0.5.0");
    EXPECT_EQ(meta.dump(), Json({{"version", "0.6.0"},
                                 {"currentVersion", "0.5.0"},
                                 {"date", "2025-02-01T10:00:00Z"},
                                 {"body", "Faster start-up."},
                                 {"rawJson", m}})
                               .dump());

    // The same or an older release is no update; the first valid manifest decides.
    auto same = update::check(settings({url("/latest.json"), url("/missing.json")}), "0.6.0");
    // A valid manifest with nothing newer is a success with an empty result, not an error.
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);

    // Nothing valid anywhere: the last failure is named. Plain HTTP is never asked.
    auto none = update::check(settings({"http://127.0.0.1:9/latest.json", url("/missing.json")}), "0.5.0");
    ASSERT_FALSE(none);
    // Two endpoints failed for different reasons, and the message names the second, the last one
    // tried.
    EXPECT_EQ(none.error(), "Could not fetch a valid release manifest: " + url("/missing.json") + ": HTTP 404");
    auto plain = update::check(settings({"http://127.0.0.1:9/latest.json"}), "0.5.0");
    EXPECT_EQ(plain.error(), "Could not fetch a valid release manifest: http://127.0.0.1:9/latest.json: not an HTTPS address");

    // A server whose certificate is not trusted answers nothing.
    auto untrusted = settings({url("/latest.json")});
    // Without the extra authority the self-signed certificate has nothing to vouch for it, so the
    // connection must fail although the manifest is valid.
    untrusted.ca_file.reset();
    EXPECT_FALSE(update::check(untrusted, "0.5.0"));
}

TEST_F(UpdateFixture, AValidReleaseReplacesTheExecutableWithProgress) {
    // Large enough that it may arrive in many pieces, which is why the callback merges them. The
    // ending sets it apart from a plain run of one letter.
    std::string artifact(300000, 'n');
    artifact += "new build";
    Json m = publish(artifact);
    auto release = update::parse_manifest(m.dump());
    ASSERT_TRUE(release) << release.error();

    auto folder = dir.file("install");
    std::filesystem::create_directory(folder);
    auto exe = folder / "orvik";
    spit(exe, "old build");
    ::chmod(exe.c_str(), 0751);

    std::vector<std::string> events;
    std::uint64_t total = 0, chunks = 0;
    auto got = update::download(settings({}), *release, "0.5.0", exe, [&](std::string_view e, std::optional<std::uint64_t> v) {
        // How many pieces arrive depends on the transfer, so consecutive Progress events are
        // recorded once and their sizes are added up.
        if (e == "Progress") {
            chunks += *v;
            if (events.empty() || events.back() != "Progress") events.push_back("Progress");
            return;
        }
        events.push_back(std::string(e));
        // Started may carry the expected size. The check below demands that it does and that it
        // equals the artifact's length.
        if (e == "Started") total = v.value_or(0);
    });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(total, artifact.size());
    // Progress reports the size of each piece, not a running total, so the sum has to come to the
    // full length.
    EXPECT_EQ(chunks, artifact.size());
    EXPECT_EQ(slurp(exe), "old build");  // nothing installed yet
    // Downloading and installing are separate steps: up to here the new build exists only beside
    // the executable.
    ASSERT_TRUE(update::install(*got, exe));
    EXPECT_EQ(slurp(exe), artifact);
    struct stat st{};
    ::stat(exe.c_str(), &st);
    // The mask drops the file-type bits and keeps the permissions. 0751 is unusual enough that a
    // default mode would not match it by chance.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_TRUE(leftovers(folder).empty());
}

TEST_F(UpdateFixture, AnyFailureLeavesTheExecutableByteIdentical) {
    std::string artifact(200000, 'n');
    // The manifest and signature are made once and stay valid. Each attempt then changes nothing
    // but the reply for the artifact.
    Json m = publish(artifact);
    auto folder = dir.file("install");
    std::filesystem::create_directory(folder);
    auto exe = folder / "orvik";
    spit(exe, "old build");

    // One failing download: it swaps in the reply, then checks that the executable is unchanged
    // and that no partial file remains. An unexpected success returns a text that matches no
    // error.
    auto attempt = [&](Reply artifact_reply) {
        server->on("GET", "/orvik-next", std::move(artifact_reply));
        auto release = update::parse_manifest(m.dump());
        auto got = update::download(settings({}), *release, "0.5.0", exe, nullptr);
        EXPECT_EQ(slurp(exe), "old build");
        EXPECT_TRUE(leftovers(folder).empty());
        return got ? std::string("installed?") : got.error();
    };
    std::string flipped = artifact;
    // Turns one n into N at the same length, so a size check alone would not notice.
    flipped[1234] ^= 0x20;
    EXPECT_EQ(attempt(Reply::text(200, flipped, "application/octet-stream")),
              "the update's signature does not match the download");
    // A complete reply that is too short ends as a signature mismatch, while the connection cut
    // halfway further down counts as a failed download.
    EXPECT_EQ(attempt(Reply::text(200, artifact.substr(0, 1000), "application/octet-stream")),
              "the update's signature does not match the download");
    EXPECT_EQ(attempt(Reply::empty(404)), "download failed: HTTP 404");
    // The reason after the prefix depends on the transfer, so only the start of the message is
    // compared.
    EXPECT_EQ(attempt(Reply::cut_mid_body(200, artifact, 5000)).rfind("download failed: ", 0), 0u);
    // One byte over the limit, the smallest size that must be refused.
    EXPECT_EQ(attempt(Reply::huge(200, update::kMaxArtifactBytes + 1)), "download failed: the download is larger than 512 MiB");

    // A folder the update cannot be written into.
    ::chmod(folder.c_str(), 0500);
    if (::access(folder.c_str(), W_OK) != 0) {  // (root writes anyway)
        // Puts the good artifact back, as the last attempt left the oversized reply on this path.
        // The folder is then the one thing that can fail.
        server->on("GET", "/orvik-next", Reply::text(200, artifact, "application/octet-stream"));
        auto got = update::download(settings({}), *update::parse_manifest(m.dump()), "0.5.0", exe, nullptr);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().rfind("cannot write the update beside " + exe.string(), 0), 0u);
    }
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(slurp(exe), "old build");
}

// The manifest is not signed: a hostile service could pair an old, validly signed release with
// a manifest saying "99.0.0". The version is bound by the trusted comment.
TEST_F(UpdateFixture, TheVersionIsTheSignedOneAndMustBeNewer) {
    auto folder = dir.file("install");
    std::filesystem::create_directory(folder);
    auto exe = folder / "orvik";
    spit(exe, "running build");
    // Parsing has to succeed, since it does not compare the manifest's version with the signed
    // one. The refusal must come from the download, before the artifact is requested.
    auto try_download = [&](const Json& manifest) {
        auto release = update::parse_manifest(manifest.dump());
        EXPECT_TRUE(release) << manifest;
        // Drops the requests of earlier rows, so the check below sees this download alone.
        server->clear_requests();
        auto got = update::download(settings({}), *release, "0.5.0", exe, nullptr);
        EXPECT_TRUE(server->requests_to("GET", "/orvik-next").empty()) << "fetched before the version was checked";
        EXPECT_EQ(slurp(exe), "running build");
        return got ? std::string("downloaded") : got.error();
    };
    // Each row is tried twice, through check and straight through download, because download has
    // to enforce the version rule by itself and not rely on an earlier check.
    struct Case {
        const char* what;
        const char* manifest_version;
        // When empty, publish signs "orvik " followed by the manifest's version, so the two agree.
        std::optional<std::string> comment;
        std::string check_error;  // empty: the manifest is valid and offers nothing
        std::string download_error;
    } cases[] = {
        {"an old release under a manifest saying 99.0.0", "99.0.0", "orvik 0.4.0",
         "the manifest's version 99.0.0 is not the signed version 0.4.0",
         "the manifest's version 99.0.0 is not the signed version 0.4.0"},
        {"the running release again", "0.5.0", std::nullopt, "", "the release 0.5.0 is not newer than the running 0.5.0"},
        {"an older release, honestly named", "0.4.0", std::nullopt, "", "the release 0.4.0 is not newer than the running 0.5.0"},
        {"a comment naming no version", "0.6.0", "orvik release",
         R"(the update's trusted comment names no version (it must read "orvik <version>"))",
         R"(the update's trusted comment names no version (it must read "orvik <version>"))"},
        {"minisign's default comment", "0.6.0", "timestamp:1700000000\tfile:orvik\thashed",
         R"(the update's trusted comment names no version (it must read "orvik <version>"))",
         R"(the update's trusted comment names no version (it must read "orvik <version>"))"},
        {"a version written differently", "v0.6.0", "orvik 0.6.0",
         "the manifest's version v0.6.0 is not the signed version 0.6.0",
         "the manifest's version v0.6.0 is not the signed version 0.6.0"},
    };
    for (const auto& c : cases) {
        // Adds the row's label to failures inside the loop, the ones in the lambda included.
        SCOPED_TRACE(c.what);
        Json m = publish("old build", c.manifest_version, c.comment);
        auto found = update::check(settings({url("/latest.json")}), "0.5.0");
        if (c.check_error.empty()) {
            ASSERT_TRUE(found) << found.error();
            EXPECT_FALSE(*found);
        } else {
            ASSERT_FALSE(found);
            // check puts the endpoint in front of the reason, while download reports the reason
            // alone.
            EXPECT_EQ(found.error(), "Could not fetch a valid release manifest: " + url("/latest.json") + ": " + c.check_error);
        }
        EXPECT_EQ(try_download(m), c.download_error);
    }

    // A mismatched manifest is no valid manifest: the next endpoint is asked.
    Json bad = publish("old build", "99.0.0", "orvik 0.4.0");
    // Served under its own path, because the publish on the next line replaces latest.json.
    server->on("GET", "/bad.json", Reply::json(200, bad.dump()));
    // The version is the word after "orvik ", and further text may follow it.
    Json good = publish("new build", "0.6.0", "orvik 0.6.0 stable channel");
    auto found = update::check(settings({url("/bad.json"), url("/latest.json")}), "0.5.0");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.6.0");
    // By now the artifact route serves the good build, so this download goes all the way through.
    auto got = update::download(settings({}), **found, "0.5.0", exe, nullptr);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(update::install(*got, exe));
    EXPECT_EQ(slurp(exe), "new build");

    // The comment's text is what its signature covers: a comment edited to name a newer version
    // fails that signature.
    auto release = update::parse_manifest(bad.dump());
    auto sig = update::parse_signature(release->signature);
    auto key = update::parse_public_key(keys.setting);
    ASSERT_TRUE(sig && key);
    // The signed version is read from the comment once its signature holds, so this release is
    // 0.4.0 whatever its manifest claims.
    EXPECT_EQ(update::signed_version(*key, *sig).value_or(""), "0.4.0");
    // Changes the parsed copy alone. Its signature bytes still belong to the old comment.
    sig->trusted_comment = "orvik 99.0.0";
    EXPECT_EQ(update::signed_version(*key, *sig).error(), "the update's trusted comment does not match its signature");
}

// Downloads a killed run left behind go at the next start and after a failed download; nothing
// else in the folder is touched: other names, links, folders, and a download still running.
TEST_F(UpdateFixture, StaleDownloadsAreRemovedAndNothingElse) {
    auto folder = dir.file("install");
    std::filesystem::create_directory(folder);
    auto exe = folder / "orvik";
    spit(exe, "running build");
    auto outside = dir.file("outside");
    spit(outside, "not ours to remove");
    // Lays out near misses around the pattern, a dot, the prefix and then six letters or digits.
    // The first two match and are stale. The others have five or seven characters, a hyphen, no
    // leading dot, or a matching name that is a link or a folder.
    auto lay_out = [&] {
        spit(folder / ".orvik-update-a1B2c3", "half a download");
        spit(folder / ".orvik-update-Zz9900", "");
        spit(folder / ".orvik-update-short", "x");
        spit(folder / ".orvik-update-abc1234", "x");
        spit(folder / ".orvik-update-ab-123", "x");
        spit(folder / "orvik-update-abc123", "x");
        // The layout is used twice, and creating a link fails if one is already there. The files
        // are simply overwritten, and an existing folder is accepted.
        std::filesystem::remove(folder / ".orvik-update-link12");
        std::filesystem::create_symlink(outside, folder / ".orvik-update-link12");
        std::filesystem::create_directories(folder / ".orvik-update-dir123");
    };
    lay_out();
    // A download in progress holds its file.
    auto running = folder / ".orvik-update-run123";
    spit(running, "in progress");
    // Closed on exec, so that no child process inherits the descriptor and with it the lock.
    int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The lock belongs to this open file and not to the process, so the sweep conflicts with it
    // even though it runs in the same process.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // Listed in byte order, the order the sort below produces: the hyphen comes before the
    // letters.
    const std::vector<std::string> kept = {".orvik-update-ab-123", ".orvik-update-abc1234", ".orvik-update-dir123",
                                           ".orvik-update-link12", ".orvik-update-run123", ".orvik-update-short"};
    // Two go, a1B2c3 and the empty Zz9900. run123 matches the pattern as well, but its lock keeps
    // it.
    EXPECT_EQ(update::remove_stale_downloads(folder), 2u);
    auto left = leftovers(folder);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, kept);
    // Neither the link nor the file it points to may be touched.
    EXPECT_EQ(slurp(outside), "not ours to remove");
    EXPECT_EQ(slurp(exe), "running build");
    EXPECT_TRUE(std::filesystem::exists(folder / "orvik-update-abc123"));

    // A failed download sweeps too; once its holder is gone, the one that was running is stale.
    ::close(held);
    // Puts the two stale files back, so the failed download has something to sweep.
    lay_out();
    Json m = publish("new build");
    // Registered after publish, which would otherwise put the working artifact back on this path.
    server->on("GET", "/orvik-next", Reply::empty(404));
    auto got = update::download(settings({}), *update::parse_manifest(m.dump()), "0.5.0", exe, nullptr);
    EXPECT_EQ(got.error(), "download failed: HTTP 404");
    left = leftovers(folder);
    std::sort(left.begin(), left.end());
    // The same list as before without run123, whose lock went when its descriptor was closed.
    EXPECT_EQ(left, (std::vector<std::string>{".orvik-update-ab-123", ".orvik-update-abc1234", ".orvik-update-dir123",
                                              ".orvik-update-link12", ".orvik-update-short"}));
    EXPECT_EQ(slurp(outside), "not ours to remove");
}

TEST(UpdateManifest, RequiredFieldsHttpsAndAVersion) {
    const std::string sig =
        "untrusted comment: signature\nRUQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
        "trusted comment: x\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n";
    // parse_manifest is given no key, so it can judge the signature's form but not whether it is
    // genuine. The trusted comment here names no version either, which is left to the later steps.
    Json ok = {{"version", "1.0.0"}, {"url", "https://u/x"}, {"signature", sig}};
    EXPECT_TRUE(update::parse_manifest(ok.dump())) << update::parse_manifest(ok.dump()).error();
    // Changes one field of the valid manifest at a time, so an error can be put down to that
    // field. A null value removes the field altogether.
    auto with = [&](const char* key, Json value) {
        Json j = ok;
        if (value.is_null()) j.erase(key);
        else j[key] = value;
        return update::parse_manifest(j.dump());
    };
    EXPECT_EQ(with("url", nullptr).error(), "invalid release manifest: missing field `url`");
    // Plain HTTP is refused while the manifest is read, before any request for the artifact.
    EXPECT_EQ(with("url", "http://u/x").error(), "invalid release manifest: the url is not HTTPS");
    EXPECT_EQ(with("version", "latest").error(), "invalid release manifest: version \"latest\" is not a version");
    EXPECT_FALSE(with("signature", "nope"));
    EXPECT_FALSE(update::parse_manifest(R"({"version":"1.0.0","version":"2.0.0"})"));
}
