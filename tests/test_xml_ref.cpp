// The feed parser against its reference (tests/reference): the fixtures at
// every offset across a 64-byte stride, and cut at every byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ovpod_simd.h"
#include "ovpod_xml_ref.h"

#include "test_files.h"

namespace {

std::vector<std::string> fixtures() {
    std::vector<std::string> v;
    for (const char *name : {"atom.xml", "attrs.xml", "bom_entities.xml", "deep.xml", "doctype.xml",
                             "koi8r.xml", "latin1.xml", "nul_in_title.xml", "rdf.xml", "rss2.xml"})
        v.push_back(
            slurp(std::string(OVPOD_TEST_DATA "/../../fuzz/corpus/fuzz_parse_feed/") + name));
    v.push_back(slurp(OVPOD_TEST_DATA "/xml/podcast.xml"));
    return v;
}

TEST(XmlRef, AgreesAtEveryOffset) {
    std::vector<std::string> fx = fixtures();
    for (const std::string &f : fx) {
        ASSERT_FALSE(f.empty());
        for (size_t shift = 0; shift < 70; shift++) {
            std::string b = std::string(shift, shift % 2 ? '\n' : ' ') + f;
            const char *why = ovpod_feed_diff(b.data(), b.size());
            ASSERT_EQ(why, nullptr) << why << " (shift " << shift << ")";
        }
    }
}

TEST(XmlRef, AgreesOnEveryPrefix) {
    for (const std::string &f : fixtures())
        for (size_t n = 1; n <= f.size(); n++) {
            const char *why = ovpod_feed_diff(f.data(), n);
            ASSERT_EQ(why, nullptr) << why << " (first " << n << " bytes)";
        }
}

// Text with a reference at every offset across the 64-byte windows the
// reader takes '&'s from, each text cut at every length, so that references
// straddle a window's end and runs end near the input's end; on each of the
// reader's paths.
TEST(XmlRef, AgreesOnReferencesAtEveryOffset) {
    const simd_path chosen = ovpod_cpu_path();
    const std::string dense = "&lt;p&gt;&amp;amp;&quot;&apos;&lt;/a&gt;&lt;&gt;&quot;&quot;x&amp;";
    for (simd_path on : {simd_path::avx512, simd_path::sse2, simd_path::walk}) {
        if (on > chosen) continue;
        ovpod_cpu_force(on);
        const std::vector<std::string> refs = {"&lt;",        "&gt;",
                                               "&amp;",       "&quot;",
                                               "&apos;",      "&#x263A;",
                                               "&#128512;",   "&AMP;",
                                               "&bogus;",     "&lt",
                                               "&#x110000;",  "&abcdefghijklmnop;",
                                               dense + dense, dense + "&#38;" + dense};
        for (const std::string &ref : refs)
            for (size_t at = 0; at < 150; at++)
                for (size_t len : {at, at + 20, at + 63, at + 64, at + 65, at + 150, at + 300}) {
                    std::string t = std::string(at, 'x') + ref + "&gt;p&lt;/p&gt;";
                    t += std::string(len > at ? len - at : 0, 'y');
                    // A long link first, so that the titles find room in the
                    // buffers of their depth (the path that takes the windows).
                    std::string room = "<link>" + std::string(600, 'z') + "</link>";
                    std::string b = "<rss><channel>" + room + "<title>" + t + "</title><item>" +
                                    room + "<title>" + t + "</title></item></channel></rss>";
                    const char *why = ovpod_feed_diff(b.data(), b.size());
                    ovpod_cpu_force(chosen);
                    ASSERT_EQ(why, nullptr) << why << " (" << ref << " at " << at << ", path "
                                            << static_cast<int>(on) << ")";
                    ovpod_cpu_force(on);
                }
    }
    ovpod_cpu_force(chosen);
}

// Texts that need no decoding are held as spans of the input until more
// follows: every mix of runs, CDATA sections and children, for the kinds
// the mapping keeps as spans and for those it writes into, near the input's
// end and farther from it.
TEST(XmlRef, AgreesOnTextsHeldAsSpans) {
    const char *texts[] = {"plain",
                           " <![CDATA[cd]]> ",
                           "a<![CDATA[b]]>",
                           "<![CDATA[b]]>a",
                           "<![CDATA[x]]><![CDATA[y]]>",
                           "<![CDATA[]]>z",
                           "<![CDATA[c]]>&amp;",
                           "r<b>s</b>t",
                           "<b><![CDATA[in]]></b>u",
                           "<![CDATA[v]]><b>w</b>",
                           "  \n  ",
                           "Wed, 04 Jan 2006 15:04:05 GMT",
                           "<![CDATA[1:02:03]]>"};
    const char *kinds[] = {"title",
                           "guid",
                           "link",
                           "description",
                           "content:encoded",
                           "pubDate",
                           "itunes:duration",
                           "itunes:season",
                           "itunes:explicit"};
    for (const char *k : kinds)
        for (const char *x : texts) {
            std::string el = std::string("<") + k + ">" + x + "</" + k + ">";
            std::string b = "<rss><channel>" + el + "<item>" + el + el +
                            "<enclosure url='https://e/1.mp3'/></item></channel></rss>";
            for (size_t pad : {0, 1, 40, 70}) {
                std::string c = std::string(pad, ' ') + b;
                const char *why = ovpod_feed_diff(c.data(), c.size());
                ASSERT_EQ(why, nullptr) << why << " (" << el << ")";
            }
        }
}

} // namespace
