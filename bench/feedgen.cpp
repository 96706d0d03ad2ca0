#include "feedgen.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace feedgen {
namespace {

struct rng {
    uint64_t s;
    explicit rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    int range(int lo, int hi) { return lo + static_cast<int>(next() % uint64_t(hi - lo + 1)); }
    bool chance(double p) { return unit() < p; }
    template <size_t N> const char *pick(const char *const (&a)[N]) { return a[next() % N]; }
};

const char *const kWords[] = {
    "the",      "of",         "and",       "a",          "to",        "in",        "is",
    "you",      "that",       "it",        "he",         "was",       "for",       "on",
    "are",      "as",         "with",      "his",        "they",      "at",        "be",
    "this",     "have",       "from",      "or",         "one",       "had",       "by",
    "word",     "but",        "not",       "what",       "all",       "were",      "we",
    "when",     "your",       "can",       "said",       "there",     "use",       "an",
    "each",     "which",      "she",       "do",         "how",       "their",     "if",
    "will",     "up",         "other",     "about",      "out",       "many",      "then",
    "them",     "these",      "so",        "some",       "her",       "would",     "make",
    "like",     "him",        "into",      "time",       "has",       "look",      "two",
    "more",     "write",      "go",        "see",        "number",    "no",        "way",
    "could",    "people",     "my",        "than",       "first",     "water",     "been",
    "call",     "who",        "oil",       "its",        "now",       "find",      "long",
    "down",     "day",        "did",       "get",        "come",      "made",      "may",
    "part",     "episode",    "guest",     "interview",  "research",  "climate",   "history",
    "science",  "music",      "startup",   "economy",    "election",  "software",  "design",
    "language", "archive",    "community", "microphone", "listeners", "season",    "story",
    "question", "conference", "chapter",   "transcript", "sponsor",   "newsletter"};

// Non-ASCII words as they show up in real show notes.
const char *const kIntl[] = {
    "café",     "naïve",    "Zürich",  "São Paulo", "Malmö",   "crème brûlée", "façade", "résumé",
    "jalapeño", "Kraków",   "Ελλάδα",  "Москва",    "東京",    "서울",         "🎧",      "🎙️",
    "—",        "“quoted”", "it’s",    "Ærø",       "Đà Nẵng", "İstanbul",     "Łódź",   "señor",
    "über",     "Ångström", "العربية", "עברית",     "हिन्दी",   "中文"};

const char *const kHosts[] = {"Ada Lindqvist", "Tomás Ferreira", "Priya Raman", "Jonas Weber",
                              "Mei Tanaka",    "Kwame Mensah",   "Zoë Laurent", "Sam O’Neill"};

const char *const kRssZones[] = {"+0000", "GMT",   "-0500", "-0400", "+0100", "+0200", "-0800",
                                 "-0700", "+0530", "+1000", "EST",   "PST",   "UT",    "+0000"};
const int kRssZoneMin[] = {0, 0, -300, -240, 60, 120, -480, -420, 330, 600, -300, -480, 0, 0};

const char *const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
const char *const kMons[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct civil {
    int y, m, d, hh, mm, ss, wday;
};

civil to_civil(int64_t t) {
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    civil c{};
    c.wday = static_cast<int>(((days % 7) + 7) % 7);
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    c.d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.y = static_cast<int>(y + (c.m <= 2));
    c.hh = static_cast<int>(secs / 3600);
    c.mm = static_cast<int>(secs / 60 % 60);
    c.ss = static_cast<int>(secs % 60);
    return c;
}

void appendf(std::string &o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &o, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0)
        o.append(buf,
                 static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

std::string rfc822(int64_t utc, rng &r) {
    int z = r.range(0, static_cast<int>(sizeof kRssZoneMin / sizeof kRssZoneMin[0]) - 1);
    civil c = to_civil(utc + kRssZoneMin[z] * 60);
    std::string s;
    appendf(s, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[c.wday], c.d, kMons[c.m - 1], c.y, c.hh,
            c.mm, c.ss, kRssZones[z]);
    return s;
}

std::string rfc3339(int64_t utc, rng &r) {
    static const int offs[] = {0, 0, 60, 120, -300, -420, 330};
    int off = offs[r.next() % (sizeof offs / sizeof offs[0])];
    civil c = to_civil(utc + off * 60);
    std::string s;
    appendf(s, "%04d-%02d-%02dT%02d:%02d:%02d", c.y, c.m, c.d, c.hh, c.mm, c.ss);
    if (off == 0) {
        s += r.chance(0.5) ? "Z" : "+00:00";
    } else {
        int a = off < 0 ? -off : off;
        appendf(s, "%c%02d:%02d", off < 0 ? '-' : '+', a / 60, a % 60);
    }
    return s;
}

std::string duration(rng &r) {
    int secs = r.range(300, 3 * 3600 + 1200);
    std::string s;
    int form = r.range(0, 99);
    if (form < 40)
        appendf(s, "%d:%02d:%02d", secs / 3600, secs / 60 % 60, secs % 60);
    else if (form < 65)
        appendf(s, "%02d:%02d:%02d", secs / 3600, secs / 60 % 60, secs % 60);
    else if (form < 80)
        appendf(s, "%d:%02d", secs / 60, secs % 60);
    else if (form < 95)
        appendf(s, "%d", secs);
    else if (form < 98)
        appendf(s, "%d.5", secs);
    // else: empty element, as some publishers write it
    return s;
}

std::string uuid(rng &r) {
    uint64_t a = r.next(), b = r.next();
    std::string s;
    appendf(s, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
            static_cast<unsigned>(a >> 16 & 0xffff), static_cast<unsigned>(a & 0xfff),
            static_cast<unsigned>(0x8000 | (b >> 48 & 0x3fff)),
            static_cast<unsigned long long>(b & 0xffffffffffffull));
    return s;
}

// Words for running text, with the odd non-ASCII one.
void words(std::string &o, rng &r, int n, double intl) {
    for (int i = 0; i < n; i++) {
        if (i) o += ' ';
        o += r.chance(intl) ? r.pick(kIntl) : r.pick(kWords);
    }
}

void title_words(std::string &o, rng &r, int n) {
    for (int i = 0; i < n; i++) {
        if (i) o += ' ';
        const char *w = r.chance(0.08) ? r.pick(kIntl) : r.pick(kWords);
        if (static_cast<unsigned char>(w[0]) < 0x80 && w[0] >= 'a' && w[0] <= 'z') {
            o += static_cast<char>(w[0] - 32);
            o += w + 1;
        } else {
            o += w;
        }
    }
}

// Item title as escaped XML text.
std::string title(rng &r, int epno) {
    std::string t;
    int form = r.range(0, 9);
    if (form < 6)
        appendf(t, "Episode %d: ", epno);
    else if (form < 8)
        appendf(t, "#%d – ", epno);
    title_words(t, r, r.range(2, 6));
    int extra = r.range(0, 19);
    if (extra < 3) {
        t += " &amp; ";
        title_words(t, r, r.range(1, 3));
    } else if (extra < 4) {
        t += " (with &quot;";
        title_words(t, r, 2);
        t += "&quot;)";
    } else if (extra < 5) {
        t += " &#8212; Part ";
        appendf(t, "%d", r.range(1, 4));
    } else if (extra < 6) {
        t += " &lt;Live&gt;";
    }
    return t;
}

// One stretch of HTML show notes of about len bytes (raw HTML, not escaped).
void html_notes(std::string &o, rng &r, size_t len) {
    size_t start = o.size();
    while (o.size() - start < len) {
        int b = r.range(0, 99);
        if (b < 55) {
            o += "<p>";
            int sentences = r.range(1, 4);
            for (int s = 0; s < sentences; s++) {
                if (s) o += ' ';
                int n = r.range(6, 22);
                std::string sent;
                words(sent, r, n, 0.04);
                if (!sent.empty() && sent[0] >= 'a' && sent[0] <= 'z') sent[0] = char(sent[0] - 32);
                if (r.chance(0.25)) {
                    o += "<strong>";
                    o += sent;
                    o += "</strong>";
                } else if (r.chance(0.2)) {
                    appendf(o,
                            "<a "
                            "href=\"https://www.example-news.org/%d/%02d/"
                            "story-%llu?utm_source=podcast&amp;utm_medium=notes\">",
                            r.range(2015, 2024), r.range(1, 12),
                            static_cast<unsigned long long>(r.next() % 100000));
                    o += sent;
                    o += "</a>";
                } else {
                    o += sent;
                }
                o += '.';
            }
            o += "</p>\n";
        } else if (b < 70) {
            o += "<ul>\n";
            int n = r.range(2, 7);
            for (int i = 0; i < n; i++) {
                o += "<li>";
                words(o, r, r.range(3, 10), 0.05);
                o += "</li>\n";
            }
            o += "</ul>\n";
        } else if (b < 80) {
            o += "<h3>";
            title_words(o, r, r.range(2, 5));
            o += "</h3>\n";
        } else if (b < 92) {
            o += "<p>";
            int n = r.range(3, 8), t = 0;
            for (int i = 0; i < n; i++) {
                t += r.range(60, 900);
                appendf(o, "(%02d:%02d:%02d) ", t / 3600, t / 60 % 60, t % 60);
                words(o, r, r.range(3, 8), 0.04);
                o += "<br />";
            }
            o += "</p>\n";
        } else {
            appendf(o,
                    "<p>Support the show: <a "
                    "href=\"https://support.example-podcast.net/?ref=%llu&amp;plan=monthly\" "
                    "target=\"_blank\" rel=\"noopener\">support.example-podcast.net</a> &amp; "
                    "<em>thank you</em>!</p>\n",
                    static_cast<unsigned long long>(r.next() % 1000));
        }
    }
}

// XML-escapes HTML the way feed generators do, with numeric references
// for typographic quotes and dashes.
void escape_into(std::string &o, const std::string &s) {
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        switch (c) {
        case '<':
            o += "&lt;";
            break;
        case '>':
            o += "&gt;";
            break;
        case '&':
            o += "&amp;";
            break;
        case '"':
            o += "&quot;";
            break;
        case '\xE2':
            if (i + 2 < s.size() && s[i + 1] == '\x80' && s[i + 2] == '\x99') {
                o += "&#8217;";
                i += 2;
                break;
            }
            if (i + 2 < s.size() && s[i + 1] == '\x80' && s[i + 2] == '\x94') {
                o += "&#x2014;";
                i += 2;
                break;
            }
            o += c;
            break;
        default:
            o += c;
        }
    }
}

// Notes either inside CDATA or escaped.
void notes_element(std::string &o, const char *open, const char *close, rng &r, size_t len,
                   bool cdata) {
    std::string html;
    html.reserve(len + 512);
    html_notes(html, r, len);
    o += open;
    if (cdata) {
        o += "<![CDATA[";
        o += html;
        o += "]]>";
    } else {
        escape_into(o, html);
    }
    o += close;
}

struct lengths {
    rng r;
    notes shape;
    double scale;
    size_t next() {
        double x;
        if (shape == notes::typical) {
            // log-normal, median about 2.6 KB
            double u1 = r.unit() + 1e-12, u2 = r.unit();
            double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
            x = 2600.0 * std::exp(0.55 * g);
        } else {
            // Pareto, alpha 1.3, capped at 1.5 MB
            double u = r.unit();
            x = 900.0 / std::pow(1.0 - u, 1.0 / 1.3);
            if (x > 1.5e6) x = 1.5e6;
        }
        double v = x * scale;
        return v < 40 ? 40 : static_cast<size_t>(v);
    }
};

const char *kShowTitle = "The Example Hour: Science &amp; Society — Café Edition";
const char *kNsItunes = "http://www.example.com/dtds/podcast-1.0.dtd";

void rss_head(std::string &o, rng &r) {
    o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    appendf(o,
            "<rss version=\"2.0\" xmlns:itunes=\"%s\" "
            "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
            "xmlns:atom=\"http://www.w3.org/2005/Atom\" "
            "xmlns:podcast=\"https://example.org/namespace/podcast/1.0\">\n",
            kNsItunes);
    o += "<channel>\n";
    appendf(o, "  <title>%s</title>\n", kShowTitle);
    o += "  <link>https://www.example-podcast.net/</link>\n";
    o += "  <atom:link href=\"https://feeds.example-podcast.net/hour/rss.xml\" rel=\"self\" "
         "type=\"application/rss+xml\"/>\n";
    o += "  <language>en-us</language>\n";
    o += "  <copyright>© 2015–2024 Example Media Ltd.</copyright>\n";
    o += "  <!-- feed generated for syndication; do not edit by hand -->\n";
    notes_element(o, "  <description>", "</description>\n", r, 900, false);
    o += "  <lastBuildDate>Tue, 28 May 2024 14:05:00 +0000</lastBuildDate>\n";
    o += "  <generator>Example Publisher 4.2</generator>\n";
    o += "  <itunes:author>Example Media</itunes:author>\n";
    o += "  <itunes:summary>Conversations about science, culture and the places in "
         "between. Hosted from Zürich &amp; São Paulo.</itunes:summary>\n";
    o += "  <itunes:owner>\n    <itunes:name>Example Media</itunes:name>\n"
         "    <itunes:email>podcasts@example-podcast.net</itunes:email>\n  </itunes:owner>\n";
    o += "  <itunes:explicit>false</itunes:explicit>\n  <itunes:type>episodic</itunes:type>\n";
    o += "  <itunes:image href=\"https://img.example-cdn.net/hour/cover-3000x3000.jpg?v=7\"/>\n";
    o += "  <image>\n    <url>https://img.example-cdn.net/hour/cover-1400.jpg</url>\n"
         "    <title>The Example Hour</title>\n    <link>https://www.example-podcast.net/</link>\n"
         "  </image>\n";
    o += "  <itunes:category text=\"Science\">\n    <itunes:category text=\"Natural Sciences\"/>\n"
         "  </itunes:category>\n  <itunes:category text=\"Society &amp; Culture\"/>\n";
    o += "  <podcast:locked owner=\"podcasts@example-podcast.net\">no</podcast:locked>\n";
    o += "  <podcast:funding url=\"https://support.example-podcast.net/\">Support the "
         "show</podcast:funding>\n";
}

void atom_head(std::string &o, rng &r) {
    o += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    appendf(o, "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:itunes=\"%s\" xml:lang=\"en\">\n",
            kNsItunes);
    appendf(o, "  <title>%s</title>\n", kShowTitle);
    notes_element(o, "  <subtitle type=\"html\">", "</subtitle>\n", r, 600, false);
    o += "  <id>tag:example-podcast.net,2015:hour</id>\n";
    o += "  <updated>2024-05-28T14:05:00Z</updated>\n";
    o += "  <link rel=\"self\" type=\"application/atom+xml\" "
         "href=\"https://feeds.example-podcast.net/hour/atom.xml\"/>\n";
    o += "  <link rel=\"alternate\" type=\"text/html\" "
         "href=\"https://www.example-podcast.net/\"/>\n";
    o += "  <author>\n    <name>Example Media</name>\n    "
         "<uri>https://www.example-podcast.net/</uri>\n"
         "  </author>\n";
    o += "  <icon>https://img.example-cdn.net/hour/favicon-64.png</icon>\n";
    o += "  <logo>https://img.example-cdn.net/hour/cover-1400.jpg</logo>\n";
    o += "  <rights>© 2015–2024 Example Media Ltd.</rights>\n";
    o += "  <generator uri=\"https://publisher.example.com/\" version=\"4.2\">Example "
         "Publisher</generator>\n";
    o += "  <!-- feed generated for syndication; do not edit by hand -->\n";
    o += "  <itunes:image href=\"https://img.example-cdn.net/hour/cover-3000x3000.jpg?v=7\"/>\n";
}

struct episode {
    int no;
    int64_t when;
    std::string slug;
};

std::string media_url(rng &r, const episode &e, const char *ext) {
    std::string u;
    appendf(u,
            "https://dts.example-tracking.net/redirect.%s/cdn.example-media.net/hour/%d/"
            "ep-%04d-%s.%s?dest-id=%d&amp;src=rss",
            ext, to_civil(e.when).y, e.no, e.slug.c_str(), ext, r.range(100000, 999999));
    return u;
}

void rss_item(std::string &o, rng &r, rng &c, const episode &e, size_t notes_len) {
    std::string t = title(r, e.no);
    o += "    <item>\n";
    appendf(o, "      <title>%s</title>\n", t.c_str());
    appendf(o, "      <itunes:title>%s</itunes:title>\n", t.c_str());
    appendf(o, "      <link>https://www.example-podcast.net/episodes/%s</link>\n", e.slug.c_str());
    int g = r.range(0, 99);
    if (g < 70)
        appendf(o, "      <guid isPermaLink=\"false\">%s</guid>\n", uuid(r).c_str());
    else if (g < 90)
        appendf(o, "      <guid>https://www.example-podcast.net/episodes/%s</guid>\n",
                e.slug.c_str());
    else if (g < 95)
        appendf(o, "      <guid isPermaLink=\"false\">hour-%d-%llu</guid>\n", e.no,
                static_cast<unsigned long long>(r.next() % 100000000));
    // else: no guid; the item gets an id made from its enclosure
    appendf(o, "      <pubDate>%s</pubDate>\n", rfc822(e.when, r).c_str());
    size_t summary = notes_len / 6 + 60;
    size_t body = notes_len > summary + 40 ? notes_len - summary : 40;
    bool cdata = r.chance(0.6);
    notes_element(o, "      <description>", "</description>\n", c, summary, cdata);
    if (r.chance(0.75))
        notes_element(o, "      <content:encoded>", "</content:encoded>\n", c, body, r.chance(0.7));
    int ty = r.range(0, 19);
    const char *type = ty < 16 ? "audio/mpeg" : ty < 19 ? "audio/x-m4a" : "video/mp4";
    const char *ext = ty < 16 ? "mp3" : ty < 19 ? "m4a" : "mp4";
    long long length = r.chance(0.03) ? 0 : r.range(8000000, 180000000);
    appendf(o, "      <enclosure url=\"%s\" length=\"%lld\" type=\"%s\"/>\n",
            media_url(r, e, ext).c_str(), length, type);
    std::string d = duration(r);
    appendf(o, "      <itunes:duration>%s</itunes:duration>\n", d.c_str());
    o += r.chance(0.9) ? "      <itunes:explicit>false</itunes:explicit>\n"
                       : "      <itunes:explicit>true</itunes:explicit>\n";
    appendf(o, "      <itunes:episode>%d</itunes:episode>\n", e.no);
    appendf(o, "      <itunes:season>%d</itunes:season>\n", 1 + e.no / 50);
    o += "      <itunes:episodeType>full</itunes:episodeType>\n";
    appendf(o, "      <itunes:author>%s</itunes:author>\n", r.pick(kHosts));
    if (r.chance(0.3))
        appendf(o, "      <itunes:image href=\"https://img.example-cdn.net/hour/ep-%04d.jpg\"/>\n",
                e.no);
    if (r.chance(0.2))
        appendf(o,
                "      <podcast:transcript url=\"https://www.example-podcast.net/t/%d.vtt\" "
                "type=\"text/vtt\" language=\"en\"/>\n",
                e.no);
    o += "    </item>\n";
}

void atom_entry(std::string &o, rng &r, rng &c, const episode &e, size_t notes_len) {
    o += "  <entry>\n";
    appendf(o, "    <title type=\"html\">%s</title>\n", title(r, e.no).c_str());
    if (r.chance(0.9))
        appendf(o, "    <id>urn:uuid:%s</id>\n", uuid(r).c_str());
    else if (r.chance(0.7))
        appendf(o, "    <id>tag:example-podcast.net,2015:hour/%d</id>\n", e.no);
    appendf(o, "    <published>%s</published>\n", rfc3339(e.when, r).c_str());
    appendf(o, "    <updated>%s</updated>\n", rfc3339(e.when + r.range(0, 86400 * 3), r).c_str());
    appendf(o,
            "    <link rel=\"alternate\" type=\"text/html\" "
            "href=\"https://www.example-podcast.net/episodes/%s\"/>\n",
            e.slug.c_str());
    int ty = r.range(0, 19);
    const char *type = ty < 16 ? "audio/mpeg" : ty < 19 ? "audio/x-m4a" : "video/mp4";
    const char *ext = ty < 16 ? "mp3" : ty < 19 ? "m4a" : "mp4";
    appendf(o, "    <link rel=\"enclosure\" type=\"%s\" length=\"%d\" href=\"%s\"/>\n", type,
            r.range(8000000, 180000000), media_url(r, e, ext).c_str());
    appendf(o, "    <author>\n      <name>%s</name>\n    </author>\n", r.pick(kHosts));
    appendf(o, "    <category term=\"science\" label=\"Science\"/>\n");
    size_t summary = notes_len / 6 + 60;
    size_t body = notes_len > summary + 40 ? notes_len - summary : 40;
    notes_element(o, "    <summary type=\"html\">", "</summary>\n", c, summary, false);
    notes_element(o, "    <content type=\"html\">", "</content>\n", c, body, r.chance(0.6));
    std::string d = duration(r);
    appendf(o, "    <itunes:duration>%s</itunes:duration>\n", d.c_str());
    appendf(o, "    <itunes:episode>%d</itunes:episode>\n", e.no);
    o += "  </entry>\n";
}

std::string build(const params &p, double scale) {
    std::string o;
    o.reserve(p.target_bytes + (1u << 20));
    rng head(p.seed * 31 + 7);
    rng r(p.seed * 131 + 3);  // structure: titles, ids, dates, enclosures
    rng c(p.seed * 977 + 11); // show notes text
    lengths len{rng(p.seed * 7919 + 5), p.shape, scale};
    if (p.format == kind::rss)
        rss_head(o, head);
    else
        atom_head(o, head);
    int64_t when = 1716900000; // 2024-05-28
    for (int i = 0; i < p.items; i++) {
        episode e;
        e.no = p.items - i;
        when -= r.range(86400, 86400 * 4) + r.range(-7200, 7200);
        e.when = when;
        std::string slug;
        words(slug, r, r.range(2, 4), 0.0);
        for (char &ch : slug)
            if (ch == ' ') ch = '-';
        appendf(e.slug, "%d-%s", e.no, slug.c_str());
        size_t n = len.next();
        if (p.format == kind::rss)
            rss_item(o, r, c, e, n);
        else
            atom_entry(o, r, c, e, n);
    }
    o += p.format == kind::rss ? "</channel>\n</rss>\n" : "</feed>\n";
    return o;
}

} // namespace

std::string make(const params &p, double *scale_io) {
    if (scale_io && *scale_io > 0) return build(p, *scale_io);
    // Size is close to linear in the note scale: fixed part plus scale * k.
    double fixed = static_cast<double>(build(p, 0.0).size());
    double at1 = static_cast<double>(build(p, 1.0).size());
    double want = static_cast<double>(p.target_bytes) * 0.996;
    double k = at1 - fixed;
    double scale = k > 0 ? (want - fixed) / k : 1.0;
    if (scale < 0) scale = 0;
    std::string out;
    for (int round = 0; round < 8; round++) {
        out = build(p, scale);
        double sz = static_cast<double>(out.size());
        if (out.size() <= p.target_bytes && sz >= static_cast<double>(p.target_bytes) * 0.99) break;
        if (sz <= fixed) break;
        scale *= (want - fixed) / (sz - fixed);
    }
    if (scale_io) *scale_io = scale;
    return out;
}

} // namespace feedgen
