// The reader's text paths held to the plain byte walk: a reference at every
// offset of a 64-byte window, every usual and unusual reference, strict and
// lenient, cut runs, runs that end the input, budgets that run out, and
// buffers empty, with room and already holding text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ovpod_xml_text.h"

namespace {

// budget is what put_on left of the amount it was given, so two equal successes also spent the
// same. msg stays empty unless rc is negative.
struct outcome {
    int rc;
    std::string msg, text;
    int64_t budget;
    bool operator==(const outcome &o) const {
        // After an error the reader drops the text and the budget.
        return rc == o.rc && msg == o.msg && (rc < 0 || (text == o.text && budget == o.budget));
    }
};

// gtest prints both sides of a failed ASSERT_EQ through this operator.
std::ostream &operator<<(std::ostream &os, const outcome &o) {
    return os << "rc " << o.rc << " msg '" << o.msg << "' budget " << o.budget << " text '"
              << o.text << "'";
}

// State of the output buffer before the run: nothing in it, 1000 bytes reserved, or "ab" already
// in it. With held, a path that wrote at the buffer's start instead of its end would lose the "ab"
// and differ from the walk.
enum class buf { empty, room, held };

// The run [0, n) of an input of exactly its bytes (a sanitizer sees any
// read past it): text, then tail, which starts with '<' when not empty.
outcome run_on(simd_path p, const std::string &text, const std::string &tail, int64_t budget,
               bool lenient, buf kind) {
    const size_t n = text.size() + tail.size();
    std::unique_ptr<char[]> in(new char[n ? n : 1]);
    memcpy(in.get(), text.data(), text.size());
    memcpy(in.get() + text.size(), tail.data(), tail.size());
    gbuf b;
    gb_init(&b);
    if (kind == buf::room) gb_reserve(&b, 1000);
    if (kind == buf::held) gb_put(&b, "ab", 2);
    const char *msg = "";
    const char *c = in.get();
    // The pointers are the run's start, the run's end and the input's end. With an empty tail the
    // last two are equal, and reading a whole window ahead would leave the allocation.
    int rc = xtext::put_on(p, &b, xtext::run{c, c + text.size(), c + n}, budget, lenient, &msg);
    // The text is copied out before gb_free. The null test matters because a std::string must not
    // be built from a null pointer.
    outcome o{rc, rc < 0 ? msg : "", b.p ? std::string(b.p, b.n) : std::string(), budget};
    gb_free(&b);
    return o;
}

const simd_path kWide[] = {simd_path::sse2, simd_path::avx2, simd_path::avx512};

TEST(XmlText, EveryPathDecodesAsTheWalk) {
    // 66 bytes with 12 references, so they crowd a 64-byte window, and 20 bytes once decoded.
    // "&amp;amp;" must come out as "&amp;": a decoded '&' does not start another reference.
    const std::string dense = "&lt;p&gt;&amp;amp;&quot;&apos;&lt;/a&gt;&lt;&gt;&quot;&quot;x&amp;";
    const std::string refs[] = {"&lt;",
                                "&gt;",
                                "&amp;",
                                "&quot;",
                                "&apos;", // the usual five
                                "&LT;",
                                "&Amp;",
                                "&#60;",
                                "&#x3C;",
                                "&#X263a;",
                                "&#128512;", // decoded the long way
                                "&nbsp;",
                                "&eacute;",
                                "&hellip;", // HTML names
                                "&bogus;",
                                "&lt",
                                "&amp",
                                "&",
                                "&;",
                                "&#;",
                                "&#x;",
                                "&#0;", // refused or kept
                                "&#x110000;",
                                "&#99999999999;",
                                "&abcdefghijklmno;", // at the limits
                                "&abcdefghijklmnop;",
                                "&abcdefghijklmnopqrstuvwxyz;",
                                "& lt;",
                                "&l t;",
                                dense,
                                dense + dense,
                                dense + "&#38;" + dense,
                                dense + "&bogus;" + dense};
    // The input ends with the run, one byte after it, or 204 bytes after it, which is more than
    // three 64-byte windows.
    const std::string tails[] = {"", "<", "</t>" + std::string(200, ' ')};
    size_t checked = 0;
    for (const std::string &ref : refs)
        for (size_t at = 0; at < 72; at++)
            for (size_t after : {0, 70}) {
                const std::string full = std::string(at, 'x') + ref + std::string(after, 'y');
                // The whole run, and the run cut within the reference.
                for (size_t cut = at + 1; cut <= full.size();
                     cut = cut < at + ref.size() ? cut + 1 : full.size() + (cut == full.size())) {
                    // With at 3, "&lt;" and 70 bytes after it, full has 77 bytes and the cuts are
                    // 4, 5, 6, 7 and 77; the next value, 78, ends the loop. With nothing after the
                    // reference, 7 is already the full size and the loop stops there.
                    const std::string text = full.substr(0, cut);
                    for (const std::string &tail : tails)
                        for (bool lenient : {false, true}) {
                            const outcome all =
                                run_on(simd_path::walk, text, tail, 1 << 20, lenient, buf::empty);
                            // What the walk spent under a budget too large to run out. As limits,
                            // used is just enough and used - 1 is one byte short. After an error
                            // it is 0, so a zero budget is tried and the -1 is skipped.
                            const int64_t used = all.rc < 0 ? 0 : (1 << 20) - all.budget;
                            struct limit {
                                int64_t budget;
                                buf kind;
                            } limits[] = {{1 << 20, buf::empty}, {1 << 20, buf::room},
                                          {1 << 20, buf::held},  {used, buf::room},
                                          {used - 1, buf::room}, {144, buf::room}};
                            for (const limit &l : limits) {
                                if (l.budget < 0) continue;
                                const outcome want =
                                    run_on(simd_path::walk, text, tail, l.budget, lenient, l.kind);
                                for (simd_path p : kWide) {
                                    if (!ovpod_cpu_has(p)) continue;
                                    ASSERT_EQ(run_on(p, text, tail, l.budget, lenient, l.kind),
                                              want)
                                        << "path " << static_cast<int>(p) << " text '" << text
                                        << "' tail " << tail.size() << " budget " << l.budget
                                        << (lenient ? " lenient" : " strict") << " buffer "
                                        << static_cast<int>(l.kind);
                                    checked++;
                                }
                            }
                        }
                }
            }
    // If the processor had none of the wide paths, each comparison would be skipped and the test
    // would pass without checking anything; the count makes that a failure.
    EXPECT_GT(checked, 0u);
}

// The walk's own answers, which the paths above are held to.
TEST(XmlText, TheWalkAnswers) {
    // The budget counts decoded bytes, not input bytes: "ab&lt;" is six bytes long but passes with
    // 3 and fails with 2. Lenient keeps an unknown, cut or overlong reference as it was written,
    // but does not excuse an exceeded budget. out is compared only when the run succeeds.
    struct row {
        const char *text;
        bool lenient;
        int64_t budget;
        const char *msg; // "" when it decodes
        const char *out;
    } rows[] = {
        {"a&lt;b&gt;&amp;&quot;&apos;", false, 100, "", "a<b>&\"'"},
        {"&#x263A;&#65;&AMP;", false, 100, "",
         "\xE2\x98\xBA"
         "A&"},
        {"&nbsp;", false, 100, "undeclared entity reference (forbidden, SPEC D10)", ""},
        {"&nbsp;&bogus;&lt", true, 100, "", "\xC2\xA0&bogus;&lt"},
        {"x&lt", false, 100, "unterminated entity reference", ""},
        {"&abcdefghijklmnop;", false, 100, "entity reference too long", ""},
        {"&abcdefghijklmnop;", true, 100, "", "&abcdefghijklmnop;"},
        {"abc", false, 2, "decoded text budget exceeded (SPEC D10)", ""},
        {"ab&lt;", true, 2, "decoded text budget exceeded (SPEC D10)", ""},
        {"ab&lt;", false, 3, "", "ab<"},
    };
    for (const row &r : rows) {
        outcome o = run_on(simd_path::walk, r.text, "", r.budget, r.lenient, buf::empty);
        EXPECT_EQ(o.msg, r.msg) << r.text;
        if (o.rc == 0) {
            EXPECT_EQ(o.text, r.out) << r.text;
        }
    }
    EXPECT_STREQ(xtext::kMsgBudget, "decoded text budget exceeded (SPEC D10)");
}

} // namespace
