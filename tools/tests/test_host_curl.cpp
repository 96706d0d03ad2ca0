// The libcurl transport against a real HTTP server on the loopback address:
// python3's http.server, started here on a port of its own choosing. It
// sends Last-Modified and answers If-Modified-Since with 304, and redirects
// a directory address without its trailing slash.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <strings.h>

#include "curl_io.h"
#include "plugin.h"

extern char **environ;

namespace fs = std::filesystem;
using namespace ovhost;

namespace {

// Run with python3 -c; its arguments are the directory, the certificate and the key. Port 0 lets
// the system choose, and the printed line has the " port N" form that start() looks for, flushed
// because the reader waits on a pipe.
const char kTlsServer[] = R"(
import functools, http.server, ssl, sys
d, cert, key = sys.argv[1:4]
s = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(http.server.SimpleHTTPRequestHandler, directory=d))
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(cert, key)
s.socket = c.wrap_socket(s.socket, server_side=True)
print("Serving HTTPS on 127.0.0.1 port %d" % s.server_address[1], flush=True)
s.serve_forever()
)";

// A feed with one episode. The title goes in unescaped, so it must not hold markup characters.
std::string rss(const std::string &title) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>" +
           title +
           "</title>\n<item><title>One</title><guid>e1</guid>"
           "<pubDate>Tue, 07 May 2024 06:30:00 +0100</pubDate>"
           "<enclosure url=\"http://127.0.0.1/one.mp3\" length=\"1000\" "
           "type=\"audio/mpeg\"/></item>"
           "\n</channel></rss>\n";
}

void write(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A loopback port where nothing listens: bound, so no one else takes it,
// but never listening, so a connection is refused.
struct ClosedPort {
    int fd = -1;
    int port = 0;
    ClosedPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, which asks the system for a free one; getsockname() then
        // tells which it was. A test that wants connections accepted into the backlog calls
        // listen() on `fd` itself.
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~ClosedPort() { close(fd); }
};

// Starts a server that prints "... port N ..." once it listens; its
// other output is dropped.
void start(std::vector<std::string> args, pid_t &pid, int &port, std::string *said = nullptr) {
    // An ASSERT in a helper leaves only the helper, not the test. Clearing the port first lets
    // callers detect every failure with ASSERT_GT(port, 0).
    port = 0;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe, and its standard error, where http.server logs
    // requests, goes to /dev/null.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // posix_spawnp needs the null at the end. The pointers refer to the strings in `args`, which
    // must stay unchanged until the call is over.
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end must go: while it is open, read() would never report end
    // of file if the child died without printing.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        // Stays -1 so that the teardown does not signal or wait for a process that was never
        // started.
        pid = -1;
        FAIL() << "cannot start " << args[0];
    }
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Waits for one whole line, which may arrive in pieces. Polling in steps of 200 ms keeps the
    // 15 second limit in force even when the child prints nothing.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    size_t at = line.find(" port ");
    ASSERT_NE(at, std::string::npos) << "the server did not start: " << line;
    // " port " is six characters long, so the offset lands on the first digit, and atoi stops
    // after the last: "... port 8123 (http" gives 8123.
    port = atoi(line.c_str() + at + 6);
    // The whole text is handed over for a server that announces more than one port.
    if (said) *said = line;
}

class CurlTransportTest : public ::testing::Test {
  protected:
    // Shared by the whole suite: the plug-in is loaded once and both servers run until the last
    // test is done. State inside the plug-in therefore carries over between tests unless SetUp()
    // resets it.
    static inline Plugin plugin;
    static inline fs::path root;
    static inline pid_t server = -1, tls_server = -1;
    static inline std::string base;     // http://127.0.0.1:PORT
    static inline std::string tls_base; // https://127.0.0.1:PORT
    static inline std::string ca_file;

    static void SetUpTestSuite() {
        plugin = load_plugin(OVPOD_SO_PATH);
        char tmpl[] = "/tmp/ovpod-host-http-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        write(root / "feed.xml", rss("Loopback Radio"));
        write(root / "again.xml", rss("Conditional Radio"));
        // http.server redirects /pod to /pod/ and answers that with index.html, so this feed is
        // reached only through a redirect.
        write(root / "pod" / "index.html", rss("Redirected Radio"));

        std::string dir = root.string();
        int port = 0;
        // Port 0 lets the server choose, and -u keeps Python from holding back the line that
        // start() waits for.
        start(
            {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir},
            server, port);
        ASSERT_GT(port, 0);
        base = "http://127.0.0.1:" + std::to_string(port);

        // The same files over TLS, with a certificate made for the test.
        std::string cert = (root / "cert.pem").string(), key = (root / "key.pem").string();
        // The address is an IP number, so the certificate names it as an IP subjectAltName. Being
        // self-signed, it also serves as the CA file that a client needs to accept it.
        std::string mk = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                         "-keyout " +
                         key + " -out " + cert + " >/dev/null 2>&1";
        ASSERT_EQ(system(mk.c_str()), 0) << "openssl could not make a certificate";
        start({"python3", "-u", "-c", kTlsServer, dir, cert, key}, tls_server, port);
        ASSERT_GT(port, 0);
        tls_base = "https://127.0.0.1:" + std::to_string(port);
        ca_file = cert;
    }

    static void TearDownTestSuite() {
        // The check for p > 0 matters: kill() with -1 would signal every process this user may
        // signal. waitpid() then reaps the child.
        for (pid_t p : {server, tls_server})
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        // The error_code form does not throw, so a failed removal does not turn into a test
        // failure.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The cache and its maximum age live in the loaded library, not in a transport. Some tests set
    // the age to 0, so both are put back before each test. The counters are not reset, which is
    // why stat() values are compared as differences.
    void SetUp() override {
        plugin.cache_clear();
        plugin.cache_set_max_age(21600);
    }

    // Limits short enough that a stuck request fails its test within seconds.
    static CurlOptions quick() {
        CurlOptions o;
        o.connect_timeout_ms = 5000;
        o.timeout_ms = 10000;
        return o;
    }

    // The address is placed in the JSON unescaped, so it must hold no quote or backslash.
    static std::string settings(const std::string &url) { return "{\"URL\":\"" + url + "\"}"; }

    // Reads one counter from the plug-in's statistics. The group and name must exist, since
    // rapidjson's lookup asserts on a missing member.
    static uint64_t stat(const char *group, const char *name) {
        rapidjson::Document d;
        d.Parse(plugin.stats_json());
        return d[group][name].GetUint64();
    }
};

TEST_F(CurlTransportTest, OkAnswerReachesTheListing) {
    CurlTransport t(quick());
    char *body = nullptr, *err = nullptr;
    long code = 0;
    const telvane_io *io = t.io();
    // Calls the transport directly, without the plug-in. The return value tells whether an HTTP
    // answer arrived at all; the status comes separately in `code`, and `err` stays null on
    // success.
    ASSERT_EQ(io->http_get(io->ctx, (base + "/feed.xml").c_str(), &body, &code, &err), 0);
    EXPECT_EQ(code, 200);
    ASSERT_NE(body, nullptr);
    EXPECT_NE(std::string(body).find("<title>Loopback Radio</title>"), std::string::npos);
    EXPECT_EQ(err, nullptr);
    io->free_buf(io->ctx, body);

    // A transport of its own: the first one now holds validators for a body
    // that the library never stored, and would earn a 304 it cannot serve.
    CurlTransport fresh(quick());
    Answer a = op_list(plugin, fresh.io(), settings(base + "/feed.xml").c_str(), "");
    ASSERT_EQ(a.code, OVRCH_OK) << a.error;
    EXPECT_NE(a.json.find("\"name\":\"Loopback Radio\""), std::string::npos) << a.json;
}

TEST_F(CurlTransportTest, NotFoundKeepsItsCode) {
    CurlTransport t(quick());
    // A 404 is a completed exchange for the transport. The plug-in turns it into its own result
    // code and keeps the HTTP status in the error text.
    Answer a = op_list(plugin, t.io(), settings(base + "/missing.xml").c_str(), "");
    EXPECT_EQ(a.code, OVRCH_E_NOTFOUND);
    EXPECT_EQ(code_name(a.code), "OVRCH_E_NOTFOUND");
    EXPECT_NE(a.error.find("HTTP 404"), std::string::npos) << a.error;
}

TEST_F(CurlTransportTest, RedirectIsFollowedWithinItsBound) {
    CurlTransport t(quick());
    // No trailing slash, so the server first answers with a redirect to /pod/.
    Answer a = op_list(plugin, t.io(), settings(base + "/pod").c_str(), "");
    ASSERT_EQ(a.code, OVRCH_OK) << a.error;
    EXPECT_NE(a.json.find("Redirected Radio"), std::string::npos) << a.json;

    CurlOptions none = quick();
    // With no redirects allowed, the first one already exceeds the bound and the request counts as
    // a transport failure, not as an HTTP answer.
    none.max_redirects = 0;
    CurlTransport strict(none);
    // Without this the feed just fetched would still be within the maximum age, and the strict
    // transport would not be asked.
    plugin.cache_clear();
    a = op_list(plugin, strict.io(), settings(base + "/pod").c_str(), "");
    EXPECT_EQ(a.code, OVRCH_E_NETWORK);
    EXPECT_NE(a.error.find("transport failure"), std::string::npos) << a.error;
}

TEST_F(CurlTransportTest, NotModifiedIsServedFromTheLibraryCache) {
    plugin.cache_set_max_age(0); // every listing asks the server again
    CurlTransport t(quick());
    const std::string s = settings(base + "/again.xml");
    Answer first = op_list(plugin, t.io(), s.c_str(), "");
    ASSERT_EQ(first.code, OVRCH_OK) << first.error;
    // Counters run on across tests, so only the step from this value is meaningful.
    uint64_t before = stat("http", "304");
    Answer second = op_list(plugin, t.io(), s.c_str(), "");
    ASSERT_EQ(second.code, OVRCH_OK) << second.error;
    // Both listings reached the server. The second was answered with 304, and the equal JSON below
    // shows that the cached body was used for it.
    EXPECT_EQ(t.requests(), 2u);
    EXPECT_EQ(stat("http", "304"), before + 1);
    EXPECT_EQ(second.json, first.json);
}

TEST_F(CurlTransportTest, A304TheCacheCannotServeIsAskedAgainWithoutValidators) {
    plugin.cache_set_max_age(0);
    CurlTransport t(quick());
    // The hook goes on a copy, so the shared plug-in record stays without one for the last part of
    // this test and for the other tests. It holds `t` by reference, and `t` has to outlive its
    // use.
    Plugin p = plugin;
    p.forget_validators = [&t] { t.forget_validators(); };
    const std::string s = settings(base + "/again.xml");
    Answer first = op_list(p, t.io(), s.c_str(), "");
    ASSERT_EQ(first.code, OVRCH_OK) << first.error;
    // The cache drops the body; the transport still holds its validators.
    plugin.cache_clear();
    // The transport still sends its validators and gets a 304, but the body is gone. The hook then
    // makes it forget them, and the repeated request brings a full answer: requests one, two and
    // three.
    Answer second = op_list(p, t.io(), s.c_str(), "");
    ASSERT_EQ(second.code, OVRCH_OK) << second.error;
    EXPECT_EQ(second.json, first.json);
    EXPECT_EQ(t.requests(), 3u); // the 304, then the body again

    // Without the hook the 304 is the answer.
    plugin.cache_clear();
    // The third request gave the transport validators again, so this one earns a 304 too. The
    // shared record has no hook, so nothing is retried and the error comes through.
    Answer bare = op_list(plugin, t.io(), s.c_str(), "");
    EXPECT_NE(bare.error.find("304 without a cached body"), std::string::npos) << bare.error;
}

TEST_F(CurlTransportTest, RefusedConnectionIsATransportFailure) {
    ClosedPort closed;
    CurlTransport t(quick());
    const std::string url = "http://127.0.0.1:" + std::to_string(closed.port) + "/feed.xml";
    char *body = nullptr, *err = nullptr;
    long code = 0;
    const telvane_io *io = t.io();
    // No HTTP answer exists here, so the call itself reports failure: no body, and an error text
    // that the caller has to free.
    EXPECT_NE(io->http_get(io->ctx, url.c_str(), &body, &code, &err), 0);
    EXPECT_EQ(body, nullptr);
    ASSERT_NE(err, nullptr);
    // The first letter is left out so that "Connect" and "connect" both match.
    EXPECT_NE(std::string(err).find("onnect"), std::string::npos) << err;
    io->free_buf(io->ctx, err);

    // The same failure seen through the plug-in: it becomes a network error whose text names the
    // address.
    Answer a = op_list(plugin, io, settings(url).c_str(), "");
    EXPECT_EQ(a.code, OVRCH_E_NETWORK);
    EXPECT_NE(a.error.find("transport failure for http://127.0.0.1:"), std::string::npos)
        << a.error;
}

TEST_F(CurlTransportTest, SilentServerTimesOut) {
    // Listening but never answering: the connection is made, the answer
    // never comes.
    ClosedPort silent;
    // Once it listens, the kernel completes connections into the backlog although nothing accepts
    // them. That leaves the total time limit, not the connect limit, to end the request.
    ASSERT_EQ(listen(silent.fd, 4), 0);
    CurlOptions o = quick();
    o.timeout_ms = 300;
    CurlTransport t(o);
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
    char *body = nullptr, *err = nullptr;
    long code = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(t.io()->http_get(t.io()->ctx, url.c_str(), &body, &code, &err), 0);
    // The limit is 300 ms; five seconds leaves room for a slow machine and is still below the ten
    // seconds of quick(), so the shorter setting must have worked.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("imeout"), std::string::npos) << err;
    free(err);
}

TEST_F(CurlTransportTest, CertificateIsVerified) {
    const std::string url = tls_base + "/feed.xml";
    // The system's authorities do not know the certificate made for this run, so the request must
    // fail before any feed is read.
    CurlTransport untrusted(quick());
    Answer a = op_list(plugin, untrusted.io(), settings(url).c_str(), "");
    EXPECT_EQ(a.code, OVRCH_E_NETWORK);
    EXPECT_NE(a.error.find("certificate"), std::string::npos) << a.error;

    CurlOptions o = quick();
    // The only change is the CA file, so the success below comes from the certificate being
    // accepted, not from checking being turned off.
    o.ca_file = ca_file;
    CurlTransport trusted(o);
    a = op_list(plugin, trusted.io(), settings(url).c_str(), "");
    ASSERT_EQ(a.code, OVRCH_OK) << a.error;
    EXPECT_NE(a.json.find("Loopback Radio"), std::string::npos) << a.json;
}

TEST_F(CurlTransportTest, BodyIsCappedNotRefused) {
    CurlOptions o = quick();
    // The feed is longer than 64 bytes. The transfer still counts as a success with status 200,
    // and the body is the first 64 bytes with a terminator, which strlen() relies on.
    o.body_cap = 64;
    CurlTransport t(o);
    char *body = nullptr, *err = nullptr;
    long code = 0;
    ASSERT_EQ(t.io()->http_get(t.io()->ctx, (base + "/feed.xml").c_str(), &body, &code, &err), 0);
    EXPECT_EQ(code, 200);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(strlen(body), 64u);
    free(body);
}

TEST(Validators, OnlySoundValuesAreKept) {
    // The length limit is inclusive: 1024 bytes pass, 1025 do not. A carriage return or line feed
    // would start a new header line if the value were sent back; tab, NUL, DEL and ESC are refused
    // as well. The NUL case gives its length, 4, because a plain literal would end at the NUL and
    // test a different value.
    struct Case {
        std::string value;
        bool ok;
    } cases[] = {
        {"\"v1\"", true},
        {"W/\"abc\"", true},
        {"Tue, 07 May 2024 06:30:00 GMT", true},
        {std::string(1024, 'a'), true},
        {std::string(1025, 'a'), false},
        {"\"v1\"\rX-Injected: yes", false},
        {"\"v1\"\nX-Injected: yes", false},
        {"\"v\t1\"", false},
        {std::string("\"v\0\"", 4), false},
        {"\"v\x7f\"", false},
        {"\"v\x1b[2J\"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(usable_validator(c.value), c.ok) << c.value;
}

// Two servers, on 127.0.0.1 and 127.0.0.2, that log every request they get:
// what each server receives is what the tests check.
class ValidatorTest : public ::testing::Test {
  protected:
    static inline pid_t server = -1;
    static inline std::string a, b; // http://127.0.0.1:P and http://127.0.0.2:Q
    static inline std::string log;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/ovpod-host-validators-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        log = std::string(tmpl) + "/requests.log";
        int port = 0;
        std::string said;
        start({"python3", "-u", OVPOD_LOOPBACK_SERVER, log}, server, port, &said);
        ASSERT_GT(port, 0);
        // The second port stands right after the first, so the offset skips " port " and the
        // digits of the first number. From "port 8001 8002" atoi gets " 8002" and skips the space.
        // The check on `port` above must come first, as it also proves that " port " was found.
        int second = atoi(said.c_str() + said.find(" port ") + 6 + std::to_string(port).size());
        a = "http://127.0.0.1:" + std::to_string(port);
        b = "http://127.0.0.2:" + std::to_string(second);
    }
    static void TearDownTestSuite() {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(fs::path(log).parent_path(), ec);
    }

    // A header that was not sent leaves its field empty. `all` is the raw log line, for searching
    // through everything the server received.
    struct Seen {
        std::string host, path, if_none_match, if_modified_since, all;
    };
    // The requests logged since the last call.
    static std::vector<Seen> requests() {
        // Lives as long as the process, so it counts across tests. The log is read from its start
        // each time and the first `done` lines are skipped: after three lines have been returned,
        // the next call begins with the fourth. Tests call this once at the start to discard what
        // earlier tests caused.
        static size_t done = 0;
        std::ifstream f(log);
        std::vector<Seen> out;
        std::string line;
        for (size_t n = 0; std::getline(f, line); n++) {
            if (n < done) continue;
            done = n + 1;
            rapidjson::Document d;
            d.Parse(line.c_str());
            Seen s;
            s.host = d["host"].GetString();
            s.path = d["path"].GetString();
            s.all = line;
            for (auto &m : d["headers"].GetObject()) {
                std::string k = m.name.GetString();
                // HTTP header names are case-insensitive, and the log is searched without assuming
                // a spelling.
                if (strcasecmp(k.c_str(), "If-None-Match") == 0)
                    s.if_none_match = m.value.GetString();
                if (strcasecmp(k.c_str(), "If-Modified-Since") == 0)
                    s.if_modified_since = m.value.GetString();
            }
            out.push_back(s);
        }
        return out;
    }

    // One fetch that must complete; the result is the HTTP status after redirects. The body is
    // dropped, since these tests look at what the servers received.
    static long get(CurlTransport &t, const std::string &url) {
        char *body = nullptr, *err = nullptr;
        long code = 0;
        EXPECT_EQ(t.io()->http_get(t.io()->ctx, url.c_str(), &body, &code, &err), 0)
            << (err ? err : "");
        free(body);
        free(err);
        return code;
    }
};

TEST_F(ValidatorTest, HostileValidatorsAreNeverSentBack) {
    CurlTransport t;
    requests();
    EXPECT_EQ(get(t, a + "/hostile.xml"), 200);
    // The second request to the same address is the one that shows what was remembered. It must
    // carry neither conditional header, so the server answers 200 again instead of 304.
    EXPECT_EQ(get(t, a + "/hostile.xml"), 200);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].if_none_match, "");
    EXPECT_EQ(seen[1].if_modified_since, "");
    for (const Seen &s : seen)
        EXPECT_EQ(s.all.find("Injected"), std::string::npos) << s.all;
}

TEST_F(ValidatorTest, SoundValidatorEarnsA304) {
    CurlTransport t;
    requests();
    EXPECT_EQ(get(t, a + "/good.xml"), 200);
    // The validator from the first answer is sent with the second request, and the server confirms
    // it with 304.
    EXPECT_EQ(get(t, a + "/good.xml"), 304);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].if_none_match, "");
    EXPECT_EQ(seen[1].if_none_match, "\"g1\"");
}

TEST_F(ValidatorTest, RedirectTargetGetsOnlyItsOwnValidators) {
    CurlTransport t;
    requests();
    // A redirects to B: B's validator goes to B, never to A.
    EXPECT_EQ(get(t, a + "/jump.xml"), 200);
    EXPECT_EQ(get(t, a + "/jump.xml"), 304);
    auto seen = requests();
    // Each fetch takes two requests, A and then B. Entries 0 and 1 belong to the first fetch, 2
    // and 3 to the second, where only B has a validator to receive.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].host, "127.0.0.1");
    EXPECT_EQ(seen[2].if_none_match, "");
    EXPECT_EQ(seen[3].host, "127.0.0.2");
    EXPECT_EQ(seen[3].if_none_match, "\"b1\"");

    // A's validator goes to A; when A now redirects, B does not get it.
    CurlTransport fresh;
    EXPECT_EQ(get(fresh, a + "/moving.xml"), 200);
    EXPECT_EQ(get(fresh, a + "/moving.xml"), 200);
    seen = requests();
    // The first fetch is answered by A itself, one request. The second goes to A with its
    // validator and is redirected to B, two more.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].host, "127.0.0.1");
    EXPECT_EQ(seen[1].if_none_match, "\"a1\"");
    EXPECT_EQ(seen[2].host, "127.0.0.2");
    EXPECT_EQ(seen[2].path, "/target.xml");
    EXPECT_EQ(seen[2].if_none_match, "");
}

} // namespace
