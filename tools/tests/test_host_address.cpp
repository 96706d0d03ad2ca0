// The address check of every source, and the redaction of what is shown.
#include <gtest/gtest.h>

#include <string>

#include "address.h"

using namespace ovhost;

namespace {

TEST(Redact, AsTheLibraryShowsAddresses) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"http://user:secret@127.0.0.1:8766/500?key=abc", "http://127.0.0.1:8766/500?<redacted>"},
        {"https://a@b@c.example/p#frag", "https://c.example/p?<redacted>"},
        {"https://c.example/p/x@y", "https://c.example/p/x@y"}, // '@' in the path stays
        {"https://c.example", "https://c.example"},
        {"HTTPS://u:p@c.example?", "HTTPS://c.example?<redacted>"},
        {"feed://u:p@c.example/a", "feed://c.example/a"},
        {"/relative?q=1", "/relative?<redacted>"},
        {std::string("https://c.example/a\0?x", 22), "https://c.example/a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(Redact, EveryAddressOfAMessage) {
    std::string m = "source http://user:secret@127.0.0.1:8766/500?key=abc failed: OVRCH_E_IO (-4): "
                    "HTTP 500 from http://127.0.0.1:8766/500?<redacted>";
    std::string want = "source http://127.0.0.1:8766/500?<redacted> failed: OVRCH_E_IO (-4): "
                       "HTTP 500 from http://127.0.0.1:8766/500?<redacted>";
    EXPECT_EQ(redact_text(m), want);
    EXPECT_EQ(redact_text(want), want);
    EXPECT_EQ(redact_text("fetching 2 of 9: https://k:v@h.example/f.rss?t=1\nnext"),
              "fetching 2 of 9: https://h.example/f.rss?<redacted>\nnext");
    EXPECT_EQ(redact_text("no address :// here, 1://x"), "no address :// here, 1://x");
    // The message's separator after a redacted query stays.
    EXPECT_EQ(redact_text("transport failure for http://h.example/f?<redacted>: refused"),
              "transport failure for http://h.example/f?<redacted>: refused");
    EXPECT_EQ(redact_text("for http://u:p@h.example/f?k=1, then"),
              "for http://h.example/f?<redacted>, then");
}

TEST(UsableAddress, OneAbsoluteHttpAddress) {
    struct Case {
        std::string in;
        bool ok;
    } cases[] = {
        {"https://b.example/g.rss", true},
        {"HTTP://b.example", true},
        {"http://u:p@127.0.0.1:8080/a?b=c#d", true},
        {"https://b.example/caf\xC3\xA9", true},
        {"https://b.example/g.rss\nhttps://evil.example/x.rss", false},
        {"https://b.example/g.rss\rhttps://evil.example/x.rss", false},
        {"https://b.example/g.rss\njavascript:alert(1)", false},
        {"https://b.example/a\tb", false},
        {"https://b.example/a b", false},
        {std::string("https://b.example/a\0b", 21), false},
        {"https://b.example/a\x7F", false},
        {"https://b.example/a\xC2\x85", false},     // NEL
        {"https://b.example/a\xC2\xA0", false},     // no-break space
        {"https://b.example/a\xE3\x80\x80", false}, // ideographic space
        {"https://b.example/\xFF", false},          // ill-formed
        {"feed://b.example/rss", false},
        {"javascript:alert(1)", false},
        {"httpx://b.example/", false},
        {"https:/b.example/", false},
        {"https:///path", false},
        {"https://", false},
        {"//b.example/g.rss", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(usable_address(c.in), c.ok) << c.in;
}

} // namespace
