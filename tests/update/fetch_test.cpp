// The feed over the network against a real HTTPS server on 127.0.0.1 with a test authority:
// which documents a fetch takes and why it refuses the others, and a package's download, its
// resumption, its bounds and its final check.
#include "update/fetch.h"

#include "https_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <optional>
#include <thread>

namespace agent::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::scaled;

// The authority is shared by the whole suite because its construction runs the openssl command
// five times. Each test starts its own servers from its certificate files, so those files must
// stay until the last test ends.
class UpdateNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() { authority = new TestAuthority(); }
    static void TearDownTestSuite() {
        delete authority;
        authority = nullptr;
    }

    // Trusts the test authority alone; bounds no test reaches unless it means to.
    static HttpsOptions options() {
        HttpsOptions o;
        // The lambda captures nothing: it reads the static pointer when it is called, so these
        // options work only between SetUpTestSuite and TearDownTestSuite.
        o.trust_roots = [](ssl_ctx_st* ctx) { authority->trust(ctx); };
        o.deadline = scaled(15s);
        o.stall = scaled(10s);
        return o;
    }

    static inline TestAuthority* authority = nullptr;
};

TEST_F(UpdateNetwork, FetchTakesOnlyASmallDocumentFromAVerifiedHttpsServer) {
    HttpsServer good(authority->good_cert, authority->good_key);
    HttpsServer other(authority->other_cert, authority->other_key);
    const std::string manifest = R"({"version": "1.0.1"})";
    // 256 * 1024 + 1 is 262145, one byte over the 262144 named in the refusal, so the case fails
    // if the bound is off by one upwards.
    const std::string big(256 * 1024 + 1, 'x');
    good.answer("/manifest.json", {.body = manifest});
    // Two hops in a row, /moved to /relative to /manifest.json, stay under the limit of 3
    // redirects. The first Location is a full URL and the second only a path, which the client
    // must resolve against the current host and port.
    good.answer("/moved", {.status = 302, .location = good.url("/relative")});
    good.answer("/relative", {.status = 301, .location = "/manifest.json"});
    good.answer("/big.json", {.body = big});
    good.answer("/big-unsized.json", {.body = big, .length = false});
    good.answer("/to-http", {.status = 302, .location = "http://localhost:1/manifest.json"});
    good.answer("/loop", {.status = 307, .location = "/loop"});
    // The manifest has 20 bytes. The server announces all 20 in Content-Length, sends 5 and goes
    // silent, so the client knows that the body is unfinished.
    good.answer("/slow.json", {.body = manifest, .stall_after = 5});
    other.answer("/manifest.json", {.body = manifest});

    HttpsOptions untrusted = options();
    // The system's default authorities do not include the one just made for this run, so the same
    // good server must be refused.
    untrusted.trust_roots = [](ssl_ctx_st* ctx) { SSL_CTX_set_default_verify_paths(ctx); };
    HttpsOptions quick = options();
    // Not scaled, unlike the bounds in options(): the expected text names the figure, "em 1 s".
    // The 500 ms deadline below is fixed for the same reason.
    quick.stall = 1s;
    HttpsOptions deaf = options();
    deaf.deadline = 500ms;
    // Like getaddrinfo with a DNS server that never answers: nothing can cut it short.
    deaf.resolve = [](const std::string&, const std::string&) {
        // The case ends in time only if fetch gives up at its own deadline without waiting for
        // this call; the empty result after the sleep is there for the return type.
        std::this_thread::sleep_for(std::chrono::hours(1));
        return boost::asio::ip::tcp::resolver::results_type{};
    };
    // Case holds a reference to its options, so these objects must live as long as the table. One
    // object serves all rows with ordinary bounds.
    const HttpsOptions base = options();
    struct Case {
        const char* what;
        std::string url;
        const HttpsOptions& options;
        const char* said;  // "" when the document is taken
    };
    // The first two rows must stay first and in this order: the checks after the loop read
    // requests 0 and 1 as the fetch by name and the fetch by address.
    const Case cases[] = {
        {"taken, by name", good.url("/manifest.json"), base, ""},
        {"taken, by address", good.url("/manifest.json", "127.0.0.1"), base, ""},
        {"taken after an absolute and a relative redirect", good.url("/moved"), base, ""},
        {"a certificate for another name", other.url("/manifest.json"), base,
         "o certificado do servidor de atualizações não vale para localhost"},
        {"a certificate for another name, by address", other.url("/manifest.json", "127.0.0.1"),
         base, "o certificado do servidor de atualizações não vale para 127.0.0.1"},
        {"an authority not trusted", good.url("/manifest.json"), untrusted,
         "o certificado do servidor de atualizações não é de uma autoridade confiável"},
        {"http://", "http://localhost/manifest.json", base,
         "o endereço de atualizações não é https: http://localhost/manifest.json"},
        {"a body over the bound, with its length", good.url("/big.json"), base,
         "a resposta do servidor de atualizações passa de 262144 bytes"},
        {"a body over the bound, ended by the connection", good.url("/big-unsized.json"), base,
         "a resposta do servidor de atualizações passa de 262144 bytes"},
        {"a redirect to http://", good.url("/to-http"), base,
         "redirecionou para um endereço que não é https: http://localhost:1/manifest.json"},
        {"redirects without end", good.url("/loop"), base,
         "o servidor de atualizações redirecionou mais de 3 vezes"},
        {"not found", good.url("/none.json"), base,
         "o servidor de atualizações respondeu 404 Not Found"},
        {"a server that stops in the middle", good.url("/slow.json"), quick,
         "o servidor de atualizações parou de responder: nenhum byte em 1 s"},
        {"a resolver that never answers", "https://atualizacoes.invalid/manifest.json", deaf,
         "o servidor de atualizações não respondeu em 500 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Fetched fetched = fetch(c.url, c.options);
        const bool taken = *c.said == '\0';
        EXPECT_EQ(fetched.ok, taken) << fetched.reason;
        if (taken) {
            EXPECT_EQ(fetched.body, manifest);
        } else {
            // A search for a part, not equality: the reason may carry more text around the
            // expected words.
            EXPECT_NE(fetched.reason.find(c.said), std::string::npos) << fetched.reason;
        }
    }
    // The host name went in the handshake (SNI); an address is never sent as a name.
    const auto seen = good.requests();
    // ASSERT rather than EXPECT, because the next lines index the vector and would read past its
    // end if fewer requests had come.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].server_name, "localhost");
    EXPECT_EQ(seen[1].server_name, "");
}

// 200 KB that differ from place to place, so that bytes in the wrong place fail the hash.
std::string package_bytes() {
    std::string bytes(200 * 1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // i * 7 alone repeats every 256 bytes, so a block moved by 256 would go unnoticed. The i /
        // 251 term breaks that: byte 0 is 0, while byte 256 is (1792 + 1) % 256 = 1.
        bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    }
    return bytes;
}

// Each row sets what the server answers and what partial file is already on disk, then checks the
// result, the exact Range of each request, and which of the two files remain.
TEST_F(UpdateNetwork, ADownloadResumesStartsOverOrIsRefusedAsTheServerAnswers) {
    const std::string bytes = package_bytes();
    std::string flipped = bytes;
    // One bit changes and the size does not, so only the hash can tell this package from the right
    // one.
    flipped[1234] = static_cast<char>(flipped[1234] ^ 1);
    const std::string head = bytes.substr(0, 1000);
    struct Case {
        const char* what;
        Answer answer;
        std::optional<std::string> partial;  // the partial file before the call
        const char* said;                    // "" when the package is taken
        std::vector<std::string> ranges;     // the Range of each request, in order
        bool partial_kept = false;           // when refused
    };
    // The 1000 '?' bytes would spoil the hash if a 200 were appended to them, so success proves
    // the restart. A 416 costs a second request, without Range, and a redirect repeats the Range
    // at the new address. "sobra" adds 5 bytes, 200005 against 200000. Among the refusals only the
    // 404 keeps the partial file; a wrong hash or size removes it.
    const Case cases[] = {
        {"a fresh download", {.body = bytes}, std::nullopt, "", {""}},
        {"resumed: 206 appends the rest", {.body = bytes}, head, "", {"bytes=1000-"}},
        {"resumed: 200 starts over",
         {.body = bytes, .ranges = false},
         std::string(1000, '?'),
         "",
         {"bytes=1000-"}},
        {"resumed: 416 starts over",
         {.body = bytes, .refuse_ranges = true},
         head,
         "",
         {"bytes=1000-", ""}},
        {"a partial file larger than the package starts over",
         {.body = bytes},
         bytes + "sobra",
         "",
         {""}},
        {"a partial file complete from a run that was killed is checked without a request",
         {.body = bytes},
         bytes,
         "",
         {}},
        {"resumed through a redirect to a mirror",
         {.status = 302, .location = "/mirror/pacote.msi"},
         head,
         "",
         {"bytes=1000-", "bytes=1000-"}},
        {"a hash that does not match",
         {.body = flipped},
         std::nullopt,
         "o pacote baixado não confere com o manifesto",
         {""}},
        {"more bytes than the package, ended by the connection",
         {.body = bytes + "sobra", .length = false},
         std::nullopt,
         "o pacote passa do tamanho do manifesto (200000 bytes)",
         {""}},
        {"more bytes than the package, with their length",
         {.body = bytes + "sobra"},
         head,
         "o pacote passa do tamanho do manifesto (200000 bytes)",
         {"bytes=1000-"}},
        {"not found: the partial file stays",
         {.status = 404},
         head,
         "o servidor de atualizações respondeu 404 Not Found",
         {"bytes=1000-"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server and folder for each row, so that requests() holds this row's requests alone
        // and no file is left from the row before.
        HttpsServer server(authority->good_cert, authority->good_key);
        server.answer("/pacote.msi", c.answer);
        server.answer("/mirror/pacote.msi", {.body = bytes});
        const test::TempDir dir;
        const fs::path target = dir / "pacote.msi";
        if (c.partial) {
            test::write_file(partial_path(target), *c.partial);
        }
        // Size and hash come from the right bytes whatever the server is told to send, as a
        // manifest would state them.
        const Package package{server.url("/pacote.msi"), bytes.size(), sha256_hex(bytes)};
        const Downloaded result = download(package, target, options());

        const bool taken = *c.said == '\0';
        EXPECT_EQ(result.ok, taken) << result.reason;
        // For a taken package `said` is empty, and find("") returns 0, so this check holds for
        // those rows by itself.
        EXPECT_NE(result.reason.find(c.said), std::string::npos) << result.reason;
        std::vector<std::string> ranges;
        for (const SeenRequest& r : server.requests()) {
            ranges.push_back(r.range);
        }
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(fs::exists(target), taken);
        if (taken) {
            // Comparing inside EXPECT_TRUE keeps a failure from printing 200 KB of binary.
            EXPECT_TRUE(test::read_file(target) == bytes);
        }
        EXPECT_EQ(result.partial_kept, c.partial_kept);
        EXPECT_EQ(fs::exists(partial_path(target)), c.partial_kept);
    }
}

// A server that stops sending: the download ends at the stall bound and keeps what came; the
// next one asks for the rest only and completes the package.
TEST_F(UpdateNetwork, AStalledDownloadKeepsItsBytesAndTheNextOneCompletesIt) {
    const std::string bytes = package_bytes();
    HttpsServer server(authority->good_cert, authority->good_key);
    // Content-Length still says 200000, but only 70000 bytes of the body leave the server.
    server.answer("/pacote.msi", {.body = bytes, .stall_after = 70000});
    const test::TempDir dir;
    const fs::path target = dir / "pacote.msi";
    const Package package{server.url("/pacote.msi"), bytes.size(), sha256_hex(bytes)};
    HttpsOptions quick = options();
    // Long enough for the opening on a loaded machine: the bytes before the stall must come.
    quick.stall = scaled(1s);

    const Downloaded stalled = download(package, target, quick);
    EXPECT_FALSE(stalled.ok);
    // The text stops before the figure because the stall bound is scaled and its number can differ
    // between machines.
    EXPECT_NE(stalled.reason.find("parou de responder: nenhum byte em "), std::string::npos)
        << stalled.reason;
    EXPECT_TRUE(stalled.partial_kept);
    // file_size throws when the file is missing, so the test stops here first.
    ASSERT_TRUE(fs::exists(partial_path(target)));
    EXPECT_EQ(fs::file_size(partial_path(target)), 70000u);
    EXPECT_FALSE(fs::exists(target));

    // Replaces the answer for the same path. The stalled connection is still held open on the
    // server, which takes the new one beside it.
    server.answer("/pacote.msi", {.body = bytes});
    const Downloaded resumed = download(package, target, quick);
    EXPECT_TRUE(resumed.ok) << resumed.reason;
    EXPECT_TRUE(test::read_file(target) == bytes);
    EXPECT_FALSE(fs::exists(partial_path(target)));
    ASSERT_EQ(server.requests().size(), 2u);
    // The 70000 bytes on disk, positions 0 to 69999, make 70000 the first position still needed.
    EXPECT_EQ(server.requests()[1].range, "bytes=70000-");
}

}  // namespace
}  // namespace agent::update
