// The offline transport's address mapping, and the formats of the human
// output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "format.h"
#include "offline_io.h"

using namespace ovhost;

TEST(OfflineMapping, AddressesNameFilesUnderTheDirectory) {
    struct Case {
        const char *url, *file;
    } cases[] = {
        {"http://a.example/feed.rss", "D/a.example/feed.rss"},
        {"HTTPS://A.Example:8443/x/y.xml?q=1#top", "D/a.example/x/y.xml"},
        {"https://user:pw@a.example/f", "D/a.example/f"},
        {"https://a.example", "D/a.example/index.html"},
        {"https://a.example/shows/", "D/a.example/shows/index.html"},
        {"https://a.example/my%20show.xml", "D/a.example/my show.xml"},
        {"https://a.example/./x//y", "D/a.example/x/y"},
        // Nothing may climb out of the directory.
        {"https://a.example/../etc/passwd", ""},
        {"https://a.example/x/%2e%2e/%2E%2E/etc", ""},
        {"https://a.example/a%2Fb", ""},
        {"https://../x", ""},
        {"ftp://a.example/f", ""},
        {"a.example/f", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OfflineTransport::map_url("D", c.url), c.file) << c.url;
}

TEST(OfflineTransport, MissingFileIsA404WithoutBody) {
    OfflineTransport t("/nonexistent-ovpod-dir");
    char *body = nullptr, *err = nullptr;
    long code = 0;
    EXPECT_EQ(t.io()->http_get(t.io()->ctx, "https://a.example/f.xml", &body, &code, &err), 0);
    EXPECT_EQ(code, 404);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_NE(t.io()->http_get(t.io()->ctx, "ftp://a.example/f", &body, &code, &err), 0);
    ASSERT_NE(err, nullptr);
    t.io()->free_buf(t.io()->ctx, err);
}

TEST(HumanFormat, DatesDurationsSizes) {
    EXPECT_EQ(fmt_date(1136214245000), "2006-01-02 15:04");
    EXPECT_EQ(fmt_date(-1), "-");
    EXPECT_EQ(fmt_date(-1500), "1969-12-31 23:59");
    EXPECT_EQ(fmt_duration(3723), "1:02:03");
    EXPECT_EQ(fmt_duration(59), "0:00:59");
    EXPECT_EQ(fmt_duration(3599999), "999:59:59");
    EXPECT_EQ(fmt_duration(-1), "-");
    EXPECT_EQ(fmt_size(59573456), "59.6 MB");
    EXPECT_EQ(fmt_size(0), "0.0 MB");
    EXPECT_EQ(fmt_size(-1), "-");
}

TEST(HumanFormat, WidthsCountColumnsNotBytes) {
    EXPECT_EQ(display_width("Café"), 4u);
    EXPECT_EQ(display_width("灯台の夜"), 8u);
    EXPECT_EQ(display_width("Storm 🌊"), 8u);
    EXPECT_EQ(display_width("e\xCC\x81"), 1u); // e + combining acute
    EXPECT_EQ(fit("灯台の夜", 5), "灯台\u2026");
    EXPECT_EQ(fit("short", 10), "short");
    Table t({">#", "NAME", "ID"});
    t.add({"1", "灯台", "a"});
    t.add({"10", "Café au lait", "b"});
    EXPECT_EQ(t.render(), " #  NAME          ID\n"
                          " 1  灯台          a\n"
                          "10  Café au lait  b\n");
}
