// The offline transport's address mapping, and the formats of the human
// output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "format.h"
#include "offline_io.h"

using namespace ovhost;
namespace fs = std::filesystem;

namespace {

// The host is lower-cased, and port, user, query and fragment are dropped; a path that ends in a
// slash or is empty gets index.html. An empty result means the address is refused. Percent escapes
// are decoded before the check, so %2e%2e counts as ".." and %2F as a slash inside a name, and
// both are refused.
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

// A mirror in a temporary directory, removed at the end.
struct Mirror {
    fs::path root;
    Mirror() {
        char tmpl[] = "/tmp/ovpod-host-mirror-XXXXXX";
        // mkdtemp() writes the chosen name into the buffer, which therefore has to be a writable
        // array and not a literal.
        root = mkdtemp(tmpl);
    }
    ~Mirror() {
        std::error_code ec;
        // remove_all() deletes a symlink itself and does not follow it, so links from one mirror
        // into another are harmless at cleanup.
        fs::remove_all(root, ec);
    }
    void file(const std::string &rel, const std::string &text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
};

// `has_body` keeps a null body apart from an empty one, which `body` alone cannot show.
struct Got {
    int rc = -1;
    long code = 0;
    std::string body, err;
    bool has_body = false;
};

Got get(OfflineTransport &t, const std::string &url) {
    char *body = nullptr, *err = nullptr;
    Got g;
    g.rc = t.io()->http_get(t.io()->ctx, url.c_str(), &body, &g.code, &err);
    g.has_body = body != nullptr;
    // The texts are copied before the buffers are released. At least one of the two is usually
    // null, so free_buf() has to accept null.
    if (body) g.body = body;
    if (err) g.err = err;
    t.io()->free_buf(t.io()->ctx, body);
    t.io()->free_buf(t.io()->ctx, err);
    return g;
}

TEST(OfflineTransport, MissingFileIsA404WithoutBody) {
    Mirror m;
    OfflineTransport t(m.root.string());
    Got g = get(t, "https://a.example/f.xml");
    // A missing file is still an HTTP answer: the call succeeds, with status 404 and no error
    // text.
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.code, 404);
    EXPECT_FALSE(g.has_body);
    EXPECT_EQ(g.err, "");
    g = get(t, "ftp://a.example/f");
    // An address that maps to no file fails as a transport error with a text, unlike the 404
    // above.
    EXPECT_NE(g.rc, 0);
    EXPECT_NE(g.err, "");
    EXPECT_THROW(OfflineTransport("/nonexistent-ovpod-dir"), std::runtime_error);
}

// Only regular files inside the mirror's real path are served; nothing
// blocks (a FIFO would block a plain open for ever).
TEST(OfflineTransport, ServesOnlyRegularFilesInsideTheMirror) {
    Mirror outside;
    outside.file("secret.txt", "outside the mirror");
    Mirror m;
    m.file("a.example/feed.xml", "<rss/>");
    // Large enough that its full length, checked below, would reveal a body cut short.
    m.file("a.example/big.xml", std::string(300000, 'x'));
    m.file("a.example/shows/index.html", "<html/>");
    fs::create_symlink(m.root / "a.example/feed.xml", m.root / "a.example/inside-link.xml");
    fs::create_symlink("feed.xml", m.root / "a.example/relative-link.xml");
    fs::create_symlink(outside.root / "secret.txt", m.root / "a.example/out.xml");
    // Relative to a.example, the first ".." is the mirror and the second is /tmp, where the other
    // mirror lies. The link leaves the mirror without an absolute path.
    fs::create_symlink("../../" + outside.root.filename().string() + "/secret.txt",
                       m.root / "a.example/up.xml");
    // Here the directory for a whole host is the link, so the file itself is regular and only its
    // real path lies outside.
    fs::create_symlink(outside.root, m.root / "b.example");
    fs::create_symlink("/dev/zero", m.root / "a.example/zero.xml");
    fs::create_symlink(m.root / "a.example/nowhere", m.root / "a.example/dangling.xml");
    ASSERT_EQ(mkfifo((m.root / "a.example/fifo.xml").c_str(), 0600), 0);
    // A directory with a file's name: the address with a slash asks for dir.xml/index.html, which
    // does not exist.
    fs::create_directories(m.root / "a.example/dir.xml");

    // The mirror named through a symlink of its own still works.
    fs::create_symlink(m.root, outside.root / "mirror-link");
    // Both names lead to the same directory. The second one fails if the root is compared as given
    // while the files are compared by their real path.
    for (const fs::path &dir : {m.root, outside.root / "mirror-link"}) {
        OfflineTransport t(dir.string());
        struct Case {
            const char *url;
            long code;
            const char *body;
        } cases[] = {
            {"https://a.example/feed.xml", 200, "<rss/>"},
            {"https://a.example/shows/", 200, "<html/>"},
            {"https://a.example/inside-link.xml", 200, "<rss/>"},
            {"https://a.example/relative-link.xml", 200, "<rss/>"},
            {"https://a.example/out.xml", 404, nullptr},
            {"https://a.example/up.xml", 404, nullptr},
            {"https://b.example/secret.txt", 404, nullptr},
            {"https://a.example/zero.xml", 404, nullptr},
            {"https://a.example/dangling.xml", 404, nullptr},
            {"https://a.example/fifo.xml", 404, nullptr},
            {"https://a.example/dir.xml/", 404, nullptr},
        };
        for (const Case &c : cases) {
            Got g = get(t, c.url);
            // Every refusal has to look like a missing file, status 404 with the call itself
            // succeeding, and not like a transport failure.
            EXPECT_EQ(g.rc, 0) << c.url << ": " << g.err;
            EXPECT_EQ(g.code, c.code) << c.url;
            EXPECT_EQ(g.has_body, c.body != nullptr) << c.url;
            if (c.body) {
                EXPECT_EQ(g.body, c.body) << c.url;
            }
        }
        Got big = get(t, "https://a.example/big.xml");
        EXPECT_EQ(big.code, 200);
        EXPECT_EQ(big.body.size(), 300000u);
    }
}

TEST(HumanFormat, DatesDurationsSizes) {
    // Milliseconds since 1970, shown in UTC. -1 stands for no date, while other negative values
    // are real: -1500 is one and a half seconds before 1970 and falls in the minute 23:59.
    EXPECT_EQ(fmt_date(1136214245000), "2006-01-02 15:04");
    EXPECT_EQ(fmt_date(-1), "-");
    EXPECT_EQ(fmt_date(-1500), "1969-12-31 23:59");
    EXPECT_EQ(fmt_duration(3723), "1:02:03");
    EXPECT_EQ(fmt_duration(59), "0:00:59");
    // 999 * 3600 + 59 * 60 + 59 = 3599999; hours are not folded into days.
    EXPECT_EQ(fmt_duration(3599999), "999:59:59");
    EXPECT_EQ(fmt_duration(-1), "-");
    // A megabyte is 1,000,000 bytes here: 59573456 gives 59.57, rounded to 59.6.
    EXPECT_EQ(fmt_size(59573456), "59.6 MB");
    EXPECT_EQ(fmt_size(0), "0.0 MB");
    EXPECT_EQ(fmt_size(-1), "-");
}

TEST(HumanFormat, WidthsCountColumnsNotBytes) {
    // "Café" is five bytes but four columns, the East Asian characters and the emoji take two
    // columns each, and a combining mark takes none.
    EXPECT_EQ(display_width("Café"), 4u);
    EXPECT_EQ(display_width("灯台の夜"), 8u);
    EXPECT_EQ(display_width("Storm 🌊"), 8u);
    EXPECT_EQ(display_width("e\xCC\x81"), 1u); // e + combining acute
    // Two wide characters and the ellipsis make 2 + 2 + 1 = 5 columns.
    EXPECT_EQ(fit("灯台の夜", 5), "灯台\u2026");
    EXPECT_EQ(fit("short", 10), "short");
    // A leading ">" aligns the column to the right and is not printed. Columns are two blanks
    // apart, and the last one gets no trailing blanks.
    Table t({">#", "NAME", "ID"});
    t.add({"1", "灯台", "a"});
    t.add({"10", "Café au lait", "b"});
    EXPECT_EQ(t.render(), " #  NAME          ID\n"
                          " 1  灯台          a\n"
                          "10  Café au lait  b\n");
}

TEST(HumanFormat, ControlCharactersBecomeReplacementCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain Café 灯台", "plain Café 灯台"},
        {"\x1b[2Jclear", "\uFFFD[2Jclear"},                // ESC
        {"bell\x07 tab\t nl\n nul" + std::string(1, '\0'), // other C0
         "bell\uFFFD tab\uFFFD nl\uFFFD nul\uFFFD"},
        {"del\x7f", "del\uFFFD"},
        {"csi\xC2\x9B"
         "31m nel\xC2\x85",
         "csi\uFFFD31m nel\uFFFD"},         // C1 as UTF-8
        {"raw\x9B byte", "raw\uFFFD byte"}, // ill-formed
        {"cut\xE7\x81", "cut\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}, // a surrogate
        // Bidirectional controls: embeddings, overrides, isolates, marks.
        {"a\u202Ab\u202Bc\u202Cd\u202De\u202Ef", "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf"},
        {"\u2066i\u2067j\u2068k\u2069", "\uFFFDi\uFFFDj\uFFFDk\uFFFD"},
        {"lrm\u200E rlm\u200F alm\u061C", "lrm\uFFFD rlm\uFFFD alm\uFFFD"},
        {"zwj\u200D stays, \u2065 too", "zwj\u200D stays, \u2065 too"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(visible(c.in), c.out) << c.in;
}

// A table cut to 40, 80 and 200 columns: the cuttable columns are narrowed,
// widest first, by display width; nothing is cut when there is room.
TEST(HumanFormat, TablesFitTheWidth) {
    const std::string title = "灯台の夜 · 港の灯りと霧笛の物語、毎週お届けするポッドキャスト";
    const std::string id = "https://wide.example/podcasts/lighthouse-nights/feed.rss";
    // "~" marks a column that may be narrowed; the number column has no such mark and keeps its
    // width.
    Table t({">#", "~NAME", "~FOLDER ID"});
    t.add({"1", title, id});
    t.add({"2", "e\xCC\x81t\xC3\xA9 \xF0\x9F\x8C\x8A", "https://a.example/f"});
    // The widest line in columns. It counts only lines that end in a line feed, so text after the
    // last one would be missed.
    auto widest = [](const std::string &text) {
        size_t w = 0, start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            w = std::max(w, display_width(text.substr(start, nl - start)));
        return w;
    };
    std::string wide = t.render(200);
    EXPECT_EQ(wide.find("\u2026"), std::string::npos) << wide;
    // Title and id are separated by just the two blanks between columns, so the title fills its
    // column and neither was cut.
    EXPECT_NE(wide.find(title + "  " + id), std::string::npos) << wide;
    for (size_t cols : {40u, 80u}) {
        std::string r = t.render(cols);
        EXPECT_LE(widest(r), cols) << r;
        EXPECT_NE(r.find("\u2026"), std::string::npos) << r;
    }
    // The name column gets 37 columns, the id 38; a wide character that
    // would straddle the edge leaves its column blank.
    EXPECT_EQ(t.render(80),
              "#  NAME                                   FOLDER ID\n"
              "1  灯台の夜 · 港の灯りと霧笛の物語、毎\u2026   "
              "https://wide.example/podcasts/lightho\u2026\n"
              "2  e\xCC\x81t\xC3\xA9 \xF0\x9F\x8C\x8A                                 "
              "https://a.example/f\n");
    // Too narrow for even the shortest cut: columns keep their floor.
    EXPECT_NE(t.render(10).find("NAME"), std::string::npos);
}

// Columns go in the drop order before a title is cut below 20 columns; an
// id column is shown whole or not at all.
TEST(HumanFormat, ColumnsDroppedBeforeTitlesAreCut) {
    Table t({">#", "DATE", ">SIZE", "~TITLE", "=ID"});
    t.drop_order({"SIZE", "DATE"});
    t.add({"1", "2024-05-07", "59.6 MB", "A title of thirty columns, yes", "tag:x,2024:1"});
    struct Case {
        size_t width;
        std::string first_row;
    } cases[] = {
        {200, "1  2024-05-07  59.6 MB  A title of thirty columns, yes  tag:x,2024:1"},
        {66, "1  2024-05-07  59.6 MB  A title of thirty columns, yes"}, // the id goes whole
        {45, "1  2024-05-07  59.6 MB  A title of thirty co\u2026"},
        {40, "1  2024-05-07  A title of thirty column\u2026"}, // size before the title
        {25, "1  A title of thirty col\u2026"},                // then the date
        {12, "1  A title \u2026"},                             // then below 20
    };
    for (const Case &c : cases) {
        std::string r = t.render(c.width);
        std::string row = r.substr(r.find('\n') + 1);
        EXPECT_EQ(row, c.first_row + "\n") << c.width << "\n" << r;
    }
}

} // namespace
