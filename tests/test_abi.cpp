// Handler record, result channel, transport choice, fake transport, and the
// small shared utilities.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ovpod_internal.h"
#include "ovpod_json.h"

// Checks the plug-in's handler record, its result channel, the transport switch, the scripted fake
// transport and small helpers such as the growing buffer. The result channel keeps the last answer
// and last error per thread, so tests on one thread see what earlier calls left there. The
// transport choice, the fake's routes and counters, and the allocation failure counter are shared
// too, which is why tests put the default transport back, reset the fake and switch failures off
// again. The last test repeats a few record checks through the built shared library.
extern "C" int c_headers_result_codes(void);
extern "C" const ovrch_handler *c_headers_entry(void);

// Gives result_emit a heap copy of a literal; the tests hand it over and do not free it
// afterwards.
static char *dup(const std::string &s) {
    return xstrdup_u(s.c_str());
}

TEST(Handler, RecordFieldsAndEntry) {
    // The C++ getter, the internal getter and the C caller must all yield the same record address,
    // not just equal contents.
    const ovrch_handler *h = ovrch_get();
    ASSERT_EQ(h, ovpod_handler_get());
    EXPECT_EQ(h, c_headers_entry());
    EXPECT_STREQ(h->runtime_type, "PODCASTS");
    EXPECT_EQ(h->caps, 35u);
    EXPECT_NE(h->validate, nullptr);
    EXPECT_NE(h->list, nullptr);
    EXPECT_NE(h->stream_url, nullptr);
    EXPECT_EQ(h->download, &op_download);
    EXPECT_STREQ(ovpod_version(), "1.0.0");
    EXPECT_STREQ(ovpod_runtime_type(), "PODCASTS");
    EXPECT_EQ(ovpod_caps(), 35u);
    EXPECT_EQ(c_headers_result_codes(), -45);
}

TEST(ResultChannel, AnswerOfCapMinusOneFits) {
    char out[8];
    EXPECT_EQ(result_emit(dup("[1,2,3]"), out, 8), OVRCH_OK); // 7 bytes
    EXPECT_STREQ(out, "[1,2,3]");
    EXPECT_STREQ(ovpod_last_error(), "");
    EXPECT_STREQ(ovpod_result_json(), "[1,2,3]");
}

TEST(ResultChannel, AnswerOfCapBytesIsTooSmall) {
    // Filled beforehand, so the empty string below proves that the call wrote a terminator. The
    // answer has 7 characters and needs 8 bytes with its terminator, one more than the buffer
    // holds.
    char out[7] = "xxxxxx";
    EXPECT_EQ(result_emit(dup("[1,2,3]"), out, 7), OVRCH_E_BUFFER);
    EXPECT_STREQ(out, "");
    EXPECT_STREQ(ovpod_last_error(), "output buffer too small: need 8 bytes");
    // The full answer stays readable here after a short buffer, so a caller can fetch it without
    // repeating the operation.
    EXPECT_STREQ(ovpod_result_json(), "[1,2,3]");
}

TEST(ResultChannel, NullOutKeepsAnswer) {
    EXPECT_EQ(result_emit(dup("{\"a\":1}"), nullptr, 100), OVRCH_E_BUFFER);
    EXPECT_STREQ(ovpod_result_json(), "{\"a\":1}");
    char out[4] = "abc";
    // With a capacity of zero or less even the terminator must not be written, unlike the short
    // buffer case, where out becomes empty.
    EXPECT_EQ(result_emit(dup("[]"), out, 0), OVRCH_E_BUFFER);
    EXPECT_STREQ(out, "abc"); // cap 0: nothing written
    EXPECT_EQ(result_emit(dup("[]"), out, -5), OVRCH_E_BUFFER);
    EXPECT_STREQ(out, "abc");
}

TEST(ResultChannel, EmptyBeforeFirstAnswerAndKeptAfterFailure) {
    // Runs on a new thread because the main thread's channel may already hold an answer from an
    // earlier test.
    std::thread([] { EXPECT_STREQ(ovpod_result_json(), ""); }).join(); // a fresh channel
    char out[64];
    EXPECT_EQ(result_emit(dup("[\"kept\"]"), out, 64), 0);
    // A failure replaces the caller's buffer and the last error, but leaves the last good answer
    // in place.
    EXPECT_EQ(result_fail(OVRCH_E_CONFIG, out, 64, "bad"), OVRCH_E_CONFIG);
    EXPECT_STREQ(out, "{\"error\":\"bad\"}");
    EXPECT_STREQ(ovpod_last_error(), "bad");
    EXPECT_STREQ(ovpod_result_json(), "[\"kept\"]");
}

TEST(ResultChannel, ErrorAnswerThatDoesNotFitKeepsCode) {
    char out[10] = "zzz";
    // The error answer takes 27 bytes plus a terminator and cannot fit in 10. The caller still
    // gets the original code rather than OVRCH_E_BUFFER, and the text remains in the last error.
    EXPECT_EQ(result_fail(OVRCH_E_NOTFOUND, out, 10, "%s", "longer than ten"), OVRCH_E_NOTFOUND);
    EXPECT_STREQ(out, "");
    EXPECT_STREQ(ovpod_last_error(), "longer than ten");
    // {"error":"ab"} is 14 bytes: 15 fits exactly, 14 does not.
    char o2[15];
    EXPECT_EQ(result_fail(-5, o2, 15, "ab"), -5);
    EXPECT_STREQ(o2, "{\"error\":\"ab\"}");
    EXPECT_EQ(result_fail(-5, o2, 14, "ab"), -5);
    EXPECT_STREQ(o2, "");
}

TEST(ResultChannel, ErrorTextIsSanitisedAndEscaped) {
    // Each byte that is not part of valid UTF-8 becomes one question mark: the cut sequence E2 82
    // gives two, the surrogate ED A0 80 three, while in C3 41 only the first byte is replaced and
    // the A survives. Tab and newline stay in the last error but are dropped from the JSON answer.
    struct Case {
        std::string msg, last_error, answer;
    } cases[] = {
        {"say \"hi\"", "say \"hi\"", R"({"error":"say \"hi\""})"},
        {"back\\slash", "back\\slash", R"({"error":"back\\slash"})"},
        {"a\xFF"
         "b",
         "a?b", R"({"error":"a?b"})"},
        {"tab\there\nnl", "tab\there\nnl", R"({"error":"tabherenl"})"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "{\"error\":\"caf\xC3\xA9\"}"},
        {"cut \xE2\x82", "cut ??", R"({"error":"cut ??"})"},
        {"bad \xC3\x41", "bad ?A", R"({"error":"bad ?A"})"},
        {"overlong \xC0\xAF", "overlong ??", R"({"error":"overlong ??"})"},
        {"surrogate \xED\xA0\x80", "surrogate ???", R"({"error":"surrogate ???"})"},
    };
    for (const auto &c : cases) {
        char out[256];
        result_fail(-8, out, sizeof out, "%s", c.msg.c_str());
        EXPECT_EQ(ovpod_last_error(), c.last_error) << c.msg;
        EXPECT_EQ(out, c.answer) << c.msg;
        jdoc *d = nullptr;
        // Parsing the answer back shows that escaping left valid JSON, beyond matching the
        // expected text.
        EXPECT_EQ(jdoc_parse(out, strlen(out), &d), JSON_OK) << out;
        jdoc_free(d);
    }
}

TEST(ResultChannel, LongMessageCutAt511BytesInsideCharacter) {
    // 510 letters plus C3 reach the 511-byte limit, so the cut drops A9. The lone lead byte must
    // then turn into a question mark, which shows that sanitising covers the cut text.
    std::string msg(510, 'x');
    msg += "\xC3\xA9\xC3\xA9"; // byte 511 is the lead of a two-byte character
    char out[1024];
    result_fail(-5, out, sizeof out, "%s", msg.c_str());
    std::string le = ovpod_last_error();
    ASSERT_EQ(le.size(), 511u);
    EXPECT_EQ(le.back(), '?');
    jdoc *d = nullptr;
    EXPECT_EQ(jdoc_parse(out, strlen(out), &d), JSON_OK);
    EXPECT_STREQ(jv_str(jv_get(jdoc_root(d), "error")), le.c_str());
    jdoc_free(d);
}

TEST(ResultChannel, PerThread) {
    char out[64];
    // This success also clears the main thread's error, so the empty error checked at the end
    // cannot be a leftover and shows that the other thread's failure did not reach this one.
    result_emit(dup("[\"main\"]"), out, 64);
    std::thread t([] {
        EXPECT_STREQ(ovpod_result_json(), "");
        char o[64];
        result_fail(-2, o, 64, "other thread");
        result_emit(dup("[\"other\"]"), o, 64);
    });
    t.join();
    EXPECT_STREQ(ovpod_result_json(), "[\"main\"]");
    EXPECT_STREQ(ovpod_last_error(), "");
}

TEST(Download, RefusedThroughRecordAndWrapper) {
    const char *msg = "{\"error\":\"PODCASTS is read-only (C# DownloadAsync returns null)\"}";
    char out[128];
    result_emit(dup("[\"before\"]"), out, 128);
    // The refusal comes regardless of the arguments: null pointers, and further down even a null
    // buffer with capacity 0, give the same code.
    EXPECT_EQ(ovrch_get()->download(nullptr, nullptr, nullptr, out, sizeof out),
              OVRCH_E_NOTSUPPORTED);
    EXPECT_STREQ(out, msg);
    EXPECT_EQ(ovpod_download("{}", "{}", out, sizeof out), OVRCH_E_NOTSUPPORTED);
    EXPECT_STREQ(out, msg);
    EXPECT_EQ(ovpod_download(nullptr, nullptr, nullptr, 0), OVRCH_E_NOTSUPPORTED);
    EXPECT_STREQ(ovpod_last_error(), "PODCASTS is read-only (C# DownloadAsync returns null)");
    EXPECT_STREQ(ovpod_result_json(), "[\"before\"]");
}

TEST(TransportChoice, DefaultsToFakeAndFollowsOverride) {
    EXPECT_EQ(ovpod_io_current(), ovpod_io_fake());
    EXPECT_EQ(ovpod_io_curl(), nullptr);
    EXPECT_EQ(ovpod_use_curl(), OVRCH_E_NOTSUPPORTED);
    EXPECT_EQ(ovpod_io_current(), ovpod_io_fake());

    // Only the address of this record matters; its function pointers are null, so no request may
    // run while it is selected. It lives on the stack, so the choice must return to the fake
    // before the test ends.
    telvane_io host = {nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(ovpod_set_io(&host), 0);
    EXPECT_EQ(ovpod_io_current(), &host);
    EXPECT_EQ(ovpod_use_curl(), OVRCH_E_NOTSUPPORTED);
    EXPECT_EQ(ovpod_io_current(), &host); // left as it was
    EXPECT_EQ(ovpod_use_fake(), 0);
    EXPECT_EQ(ovpod_io_current(), ovpod_io_fake());
    EXPECT_EQ(ovpod_set_io(nullptr), 0);
    EXPECT_EQ(ovpod_io_current(), ovpod_io_fake());
}

struct FakeGet {
    int rc;
    long code;
    std::string body, err;
    // Tells a null body from an empty one, which look the same once copied into a string.
    bool has_body;
};

static FakeGet fake_get(const char *url, bool post = false) {
    const telvane_io *io = ovpod_io_fake();
    char *body = nullptr, *err = nullptr;
    // Starts at -1, so a code of 0 after a miss proves that the transport set it.
    long code = -1;
    int rc = post ? io->http_post(io->ctx, url, "x", "text/plain", &body, &code, &err)
                  : io->http_get(io->ctx, url, &body, &code, &err);
    FakeGet r{rc, code, body ? body : "", err ? err : "", body != nullptr};
    // Both buffers go back through the transport that allocated them, after their text was copied;
    // either may be null.
    io->free_buf(io->ctx, body);
    io->free_buf(io->ctx, err);
    return r;
}

TEST(FakeTransport, RoutesAndCounts) {
    ovpod_fake_reset();
    auto miss = fake_get("https://a.example/none");
    EXPECT_EQ(miss.rc, -1);
    EXPECT_EQ(miss.code, 0);
    EXPECT_EQ(miss.err, "fake: no route for this URL");
    // A null URL asks for the total. A miss counts there, but not under its own address, since it
    // has no route.
    EXPECT_EQ(ovpod_fake_calls(nullptr), 1);
    EXPECT_EQ(ovpod_fake_calls("https://a.example/none"), 0);

    EXPECT_EQ(ovpod_fake_set("https://a.example/f", 200, ""), 0);
    auto empty = fake_get("https://a.example/f");
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(empty.code, 200);
    EXPECT_TRUE(empty.has_body);
    EXPECT_EQ(empty.body, "");

    EXPECT_EQ(ovpod_fake_set("https://a.example/f", 404, "gone"), 0); // same route, new answer
    auto gone = fake_get("https://a.example/f", /*post=*/true);
    EXPECT_EQ(gone.rc, 0);
    EXPECT_EQ(gone.code, 404);
    EXPECT_EQ(gone.body, "gone");
    // One GET and one POST: both use the same route, and giving it a new answer keeps its count.
    EXPECT_EQ(ovpod_fake_calls("https://a.example/f"), 2);

    EXPECT_EQ(ovpod_fake_fail("https://a.example/f", nullptr), 0);
    auto f1 = fake_get("https://a.example/f");
    EXPECT_EQ(f1.rc, -1);
    EXPECT_EQ(f1.err, "fake: transport failure");
    EXPECT_FALSE(f1.has_body);
    EXPECT_EQ(ovpod_fake_fail("https://a.example/f", "boom"), 0);
    EXPECT_EQ(fake_get("https://a.example/f").err, "boom");
    EXPECT_EQ(ovpod_fake_calls("https://a.example/f"), 4);

    // Case and query make different routes.
    EXPECT_EQ(fake_get("https://A.example/f").rc, -1);
    EXPECT_EQ(fake_get("https://a.example/f?x").rc, -1);
    // Four calls reached the route and three missed: the first address, the upper-case host and
    // the added query.
    EXPECT_EQ(ovpod_fake_calls(nullptr), 7);

    EXPECT_EQ(ovpod_fake_set(nullptr, 200, "x"), OVRCH_E_CONFIG);
    EXPECT_EQ(ovpod_fake_set("u", 200, nullptr), OVRCH_E_CONFIG);
    EXPECT_EQ(ovpod_fake_fail(nullptr, "x"), OVRCH_E_CONFIG);
    EXPECT_EQ(fake_get(nullptr).err, "fake: no route for this URL");

    ovpod_fake_reset();
    EXPECT_EQ(ovpod_fake_calls(nullptr), 0);
    EXPECT_EQ(ovpod_fake_calls("https://a.example/f"), 0);
}

TEST(FakeTransport, ManyRoutesGrowTheTable) {
    ovpod_fake_reset();
    for (int i = 0; i < 100; i++) {
        std::string u = "https://h.example/" + std::to_string(i);
        ASSERT_EQ(ovpod_fake_set(u.c_str(), 200, u.c_str()), 0);
    }
    // Each route answers with its own URL, so an entry mixed up while the table grew would show.
    EXPECT_EQ(fake_get("https://h.example/57").body, "https://h.example/57");
    ovpod_fake_reset();
}

TEST(FakeTransport, AllocationFailureWhileScripting) {
    ovpod_fake_reset();
    ov_alloc_fail_at(2); // route table grows, URL copy fails
    EXPECT_EQ(ovpod_fake_set("https://x.example/", 200, "b"), OVRCH_E_PROTOCOL);
    ov_alloc_fail_at(0);
    EXPECT_EQ(ovpod_fake_calls("https://x.example/"), 0);
    // The failed attempt must leave the table usable, so that the same URL can be added now.
    ASSERT_EQ(ovpod_fake_set("https://x.example/", 301, "old"), 0);
    ov_alloc_fail_at(1); // body copy fails: the route keeps its code, has no body
    EXPECT_EQ(ovpod_fake_set("https://x.example/", 200, "new"), OVRCH_E_PROTOCOL);
    ov_alloc_fail_at(0);
    auto r = fake_get("https://x.example/");
    // Without a body the route acts as a transport failure, so neither the old answer nor a
    // half-updated one is served.
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "fake: transport failure");
    ovpod_fake_reset();
}

TEST(Gbuf, GrowthRule) {
    gbuf b;
    gb_init(&b);
    EXPECT_EQ(b.p, nullptr);
    gb_putchr(&b, '[');
    EXPECT_EQ(b.cap, 256u);
    EXPECT_EQ(b.n, 1u);
    EXPECT_STREQ(b.p, "[");
    gb_free(&b);

    gb_init(&b);
    std::string s(255, 'a');
    gb_put(&b, s.data(), s.size());
    // The terminator counts towards capacity: 255 letters plus one byte fill 256 exactly, and the
    // next letter needs 257, which doubles it.
    EXPECT_EQ(b.cap, 256u);
    gb_putchr(&b, 'b');
    EXPECT_EQ(b.cap, 512u);
    EXPECT_EQ(b.n, 256u);
    EXPECT_EQ(b.p[256], 0);
    gb_put(&b, std::string(1000, 'c').data(), 1000);
    // 256 + 1000 + 1 is 1257 bytes; doubling 512 once gives 1024, still too small, so it doubles
    // again.
    EXPECT_EQ(b.cap, 2048u);
    gb_free(&b);
}

TEST(Gbuf, FailureIsSticky) {
    gbuf b;
    gb_init(&b);
    gb_put(&b, "abc", 3);
    ov_alloc_fail_at(1);
    // 3 + 300 + 1 bytes exceed the first 256, which forces the allocation set to fail.
    gb_put(&b, std::string(300, 'x').data(), 300);
    ov_alloc_fail_at(0);
    EXPECT_EQ(b.bad, 1);
    EXPECT_STREQ(b.p, "abc"); // old storage intact
    gb_put(&b, "d", 1);       // would fit, still ignored
    EXPECT_STREQ(b.p, "abc");
    EXPECT_EQ(b.n, 3u);
    EXPECT_EQ(gb_reserve(&b, 0), 0);
    gb_free(&b);
}

TEST(Util, Fnv1aPublishedValues) {
    EXPECT_EQ(ovpod_fnv1a("", 0, kFnvOffset), 0xcbf29ce484222325ull);
    EXPECT_EQ(ovpod_fnv1a("a", 1, kFnvOffset), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(ovpod_fnv1a("foobar", 6, kFnvOffset), 0x85944171f73967e8ull);
    // With length 0 the seed comes back unchanged.
    EXPECT_EQ(ovpod_fnv1a("abc", 0, 42), 42u);
}

TEST(Util, CopiesAndClock) {
    EXPECT_EQ(xstrdup_u(nullptr), nullptr);
    char *e = xstrdup_u("");
    // An empty string yields a real allocation, so null in means null out and the two stay
    // distinct.
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    free(e);
    uint64_t a = ovpod_now_ms(), b = ovpod_now_ms();
    EXPECT_LE(a, b);
}

// The built plug-in loads the way a host loads it.
TEST(SharedLibrary, LoadsWithVersionedSymbols) {
    // RTLD_NOW resolves function references during loading, so an unresolved one fails here with a
    // message instead of at a later call.
    void *h = dlopen(OVPOD_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    using get_fn = const ovrch_handler *(*)();
    auto get = reinterpret_cast<get_fn>(dlvsym(h, "ovrch_get", "OVPOD_1.0"));
    ASSERT_NE(get, nullptr);
    const ovrch_handler *rec = get();
    EXPECT_STREQ(rec->runtime_type, "PODCASTS");
    char out[128];
    EXPECT_EQ(rec->download(nullptr, nullptr, nullptr, out, sizeof out), OVRCH_E_NOTSUPPORTED);
    using ver_fn = const char *(*)();
    auto ver = reinterpret_cast<ver_fn>(dlvsym(h, "ovpod_version", "OVPOD_1.0"));
    ASSERT_NE(ver, nullptr);
    EXPECT_STREQ(ver(), "1.0.0");
    // Internal functions must not be visible to a host, although this test program can call them
    // directly elsewhere.
    EXPECT_EQ(dlsym(h, "ovpod_handler_get"), nullptr);
    EXPECT_EQ(dlsym(h, "ovpod_feed_parse"), nullptr);
    // The record and both function pointers point into the library, so nothing may use them after
    // this.
    dlclose(h);
}
