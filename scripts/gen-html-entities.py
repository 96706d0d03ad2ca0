#!/usr/bin/env python3
"""Writes src/ovpod_html_entities.cpp, the table of HTML named character
references that feed discovery decodes in link titles.

The names below are the source of truth: every reference of HTML 4 (Latin-1,
symbols and Greek, special characters), the Latin Extended-A letters, and the
common punctuation, space and typographic names of HTML 5, with the code
points browsers give them. LEGACY are the names browsers also take without
the closing ';'.

Usage: python3 scripts/gen-html-entities.py | clang-format --assume-filename=x.cpp \
    > src/ovpod_html_entities.cpp
"""

LATIN1 = """nbsp iexcl cent pound curren yen brvbar sect uml copy ordf laquo not shy reg macr
deg plusmn sup2 sup3 acute micro para middot cedil sup1 ordm raquo frac14 frac12 frac34 iquest
Agrave Aacute Acirc Atilde Auml Aring AElig Ccedil Egrave Eacute Ecirc Euml Igrave Iacute Icirc
Iuml ETH Ntilde Ograve Oacute Ocirc Otilde Ouml times Oslash Ugrave Uacute Ucirc Uuml Yacute THORN
szlig agrave aacute acirc atilde auml aring aelig ccedil egrave eacute ecirc euml igrave iacute
icirc iuml eth ntilde ograve oacute ocirc otilde ouml divide oslash ugrave uacute ucirc uuml yacute
thorn yuml""".split()
assert len(LATIN1) == 96

# U+0100 to U+017E in order; '-' marks a letter without a name.
LATIN_EXT_A = """Amacr amacr Abreve abreve Aogon aogon Cacute cacute Ccirc ccirc Cdot cdot Ccaron
ccaron Dcaron dcaron Dstrok dstrok Emacr emacr - - Edot edot Eogon eogon Ecaron ecaron Gcirc gcirc
Gbreve gbreve Gdot gdot Gcedil - Hcirc hcirc Hstrok hstrok Itilde itilde Imacr imacr - - Iogon
iogon Idot imath IJlig ijlig Jcirc jcirc Kcedil kcedil kgreen Lacute lacute Lcedil lcedil Lcaron
lcaron Lmidot lmidot Lstrok lstrok Nacute nacute Ncedil ncedil Ncaron ncaron napos ENG eng Omacr
omacr - - Odblac odblac OElig oelig Racute racute Rcedil rcedil Rcaron rcaron Sacute sacute Scirc
scirc Scedil scedil Scaron scaron Tcedil tcedil Tcaron tcaron Tstrok tstrok Utilde utilde Umacr
umacr Ubreve ubreve Uring uring Udblac udblac Uogon uogon Wcirc wcirc Ycirc ycirc Yuml Zacute
zacute Zdot zdot Zcaron zcaron""".split()
assert len(LATIN_EXT_A) == 0x17F - 0x100

GREEK_UPPER = "Alpha Beta Gamma Delta Epsilon Zeta Eta Theta Iota Kappa Lambda Mu Nu Xi Omicron Pi Rho - Sigma Tau Upsilon Phi Chi Psi Omega".split()
GREEK_LOWER = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigmaf sigma tau upsilon phi chi psi omega".split()

OTHER = {
    # markup and ASCII punctuation
    "quot": 0x22, "QUOT": 0x22, "amp": 0x26, "AMP": 0x26, "lt": 0x3C, "LT": 0x3C,
    "gt": 0x3E, "GT": 0x3E, "apos": 0x27, "Tab": 0x09, "NewLine": 0x0A, "excl": 0x21,
    "num": 0x23, "dollar": 0x24, "percnt": 0x25, "lpar": 0x28, "rpar": 0x29, "ast": 0x2A,
    "plus": 0x2B, "comma": 0x2C, "period": 0x2E, "sol": 0x2F, "colon": 0x3A, "semi": 0x3B,
    "equals": 0x3D, "quest": 0x3F, "commat": 0x40, "lsqb": 0x5B, "lbrack": 0x5B, "bsol": 0x5C,
    "rsqb": 0x5D, "rbrack": 0x5D, "Hat": 0x5E, "lowbar": 0x5F, "grave": 0x60, "lcub": 0x7B,
    "lbrace": 0x7B, "verbar": 0x7C, "vert": 0x7C, "VerticalLine": 0x7C, "rcub": 0x7D,
    "rbrace": 0x7D,
    # Latin-1 aliases
    "COPY": 0xA9, "REG": 0xAE, "NonBreakingSpace": 0xA0, "half": 0xBD, "centerdot": 0xB7,
    "div": 0xF7, "angst": 0xC5,
    # special characters of HTML 4
    "fnof": 0x192, "circ": 0x2C6, "tilde": 0x2DC, "ensp": 0x2002, "emsp": 0x2003,
    "thinsp": 0x2009, "zwnj": 0x200C, "zwj": 0x200D, "lrm": 0x200E, "rlm": 0x200F,
    "ndash": 0x2013, "mdash": 0x2014, "lsquo": 0x2018, "rsquo": 0x2019, "sbquo": 0x201A,
    "ldquo": 0x201C, "rdquo": 0x201D, "bdquo": 0x201E, "dagger": 0x2020, "Dagger": 0x2021,
    "permil": 0x2030, "lsaquo": 0x2039, "rsaquo": 0x203A, "euro": 0x20AC,
    # symbols of HTML 4 (lang and rang as HTML 5 has them)
    "thetasym": 0x3D1, "upsih": 0x3D2, "piv": 0x3D6, "bull": 0x2022, "hellip": 0x2026,
    "prime": 0x2032, "Prime": 0x2033, "oline": 0x203E, "frasl": 0x2044, "weierp": 0x2118,
    "image": 0x2111, "real": 0x211C, "trade": 0x2122, "alefsym": 0x2135, "larr": 0x2190,
    "uarr": 0x2191, "rarr": 0x2192, "darr": 0x2193, "harr": 0x2194, "crarr": 0x21B5,
    "lArr": 0x21D0, "uArr": 0x21D1, "rArr": 0x21D2, "dArr": 0x21D3, "hArr": 0x21D4,
    "forall": 0x2200, "part": 0x2202, "exist": 0x2203, "empty": 0x2205, "nabla": 0x2207,
    "isin": 0x2208, "notin": 0x2209, "ni": 0x220B, "prod": 0x220F, "sum": 0x2211,
    "minus": 0x2212, "lowast": 0x2217, "radic": 0x221A, "prop": 0x221D, "infin": 0x221E,
    "ang": 0x2220, "and": 0x2227, "or": 0x2228, "cap": 0x2229, "cup": 0x222A, "int": 0x222B,
    "there4": 0x2234, "sim": 0x223C, "cong": 0x2245, "asymp": 0x2248, "ne": 0x2260,
    "equiv": 0x2261, "le": 0x2264, "ge": 0x2265, "sub": 0x2282, "sup": 0x2283, "nsub": 0x2284,
    "sube": 0x2286, "supe": 0x2287, "oplus": 0x2295, "otimes": 0x2297, "perp": 0x22A5,
    "sdot": 0x22C5, "lceil": 0x2308, "rceil": 0x2309, "lfloor": 0x230A, "rfloor": 0x230B,
    "lang": 0x27E8, "rang": 0x27E9, "loz": 0x25CA, "spades": 0x2660, "clubs": 0x2663,
    "hearts": 0x2665, "diams": 0x2666,
    # typographic names of HTML 5
    "emsp13": 0x2004, "emsp14": 0x2005, "numsp": 0x2007, "puncsp": 0x2008, "hairsp": 0x200A,
    "ZeroWidthSpace": 0x200B, "hyphen": 0x2010, "dash": 0x2010, "horbar": 0x2015,
    "Vert": 0x2016, "Verbar": 0x2016, "OpenCurlyQuote": 0x2018, "CloseCurlyQuote": 0x2019,
    "rsquor": 0x2019, "lsquor": 0x201A, "OpenCurlyDoubleQuote": 0x201C,
    "CloseCurlyDoubleQuote": 0x201D, "rdquor": 0x201D, "ldquor": 0x201E, "ddagger": 0x2021,
    "bullet": 0x2022, "nldr": 0x2025, "mldr": 0x2026, "TRADE": 0x2122, "numero": 0x2116,
    "copysr": 0x2117, "frac13": 0x2153, "frac23": 0x2154, "frac15": 0x2155, "frac25": 0x2156,
    "frac35": 0x2157, "frac45": 0x2158, "frac16": 0x2159, "frac56": 0x215A, "frac18": 0x215B,
    "frac38": 0x215C, "frac58": 0x215D, "frac78": 0x215E, "check": 0x2713,
    "checkmark": 0x2713, "cross": 0x2717, "starf": 0x2605, "bigstar": 0x2605, "star": 0x2606,
}

LEGACY = set(LATIN1) | {"amp", "AMP", "lt", "LT", "gt", "GT", "quot", "QUOT", "COPY", "REG"}


def table():
    t = {}
    def add(name, cp):
        assert name not in t or t[name] == cp, name
        t[name] = cp
    for i, n in enumerate(LATIN1):
        add(n, 0xA0 + i)
    for i, n in enumerate(LATIN_EXT_A):
        if n != "-":
            add(n, 0x100 + i)
    add("inodot", 0x131)
    for i, n in enumerate(GREEK_UPPER):
        if n != "-":
            add(n, 0x391 + i)
    for i, n in enumerate(GREEK_LOWER):
        add(n, 0x3B1 + i)
    for n, cp in OTHER.items():
        add(n, cp)
    assert all(cp < 0x10000 for cp in t.values())
    return t


def main():
    t = table()
    names = sorted(t, key=lambda s: s.encode())
    pool, offs = [], []
    off = 0
    for n in names:
        offs.append(off)
        pool.append(n)
        off += len(n)
    assert off < 0x10000
    w = print
    w("// HTML named character references: a name pool and a table sorted by")
    w("// name (bytewise) for binary search. Made by scripts/gen-html-entities.py;")
    w("// change the names there and write this file again.")
    w('#include "ovpod_html_entities.h"')
    w("")
    w("#include <cstring>")
    w("")
    w("namespace {")
    w("")
    w("// Every name, one after another without separators.")
    w("constexpr char kPool[] =")
    line = '    "'
    for n in names:
        if len(line) + len(n) > 96:
            w(line + '"')
            line = '    "'
        line += n
    w(line + '";')
    w("")
    w("struct entity {")
    w("    uint16_t off; // first byte of the name in kPool")
    w("    uint8_t len;")
    w("    uint8_t legacy; // also taken without ';'")
    w("    uint16_t cp;")
    w("};")
    w("")
    w("constexpr entity kEntities[] = {")
    row = []
    for n, o in zip(names, offs):
        row.append("{%d, %d, %d, 0x%04X}" % (o, len(n), 1 if n in LEGACY else 0, t[n]))
    line = "   "
    for r in row:
        if len(line) + len(r) + 2 > 99:
            w(line)
            line = "   "
        line += " " + r + ","
    w(line)
    w("};")
    w("")
    w("constexpr int cmp(const char *a, size_t an, const char *b, size_t bn) {")
    w("    for (size_t i = 0; i < an && i < bn; i++)")
    w("        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;")
    w("    return an < bn ? -1 : an > bn ? 1 : 0;")
    w("}")
    w("")
    w("constexpr bool sorted() {")
    w("    for (size_t i = 1; i < sizeof kEntities / sizeof kEntities[0]; i++)")
    w("        if (cmp(kPool + kEntities[i - 1].off, kEntities[i - 1].len, kPool + kEntities[i].off,")
    w("                kEntities[i].len) >= 0)")
    w("            return false;")
    w("    return true;")
    w("}")
    w('static_assert(sorted(), "the binary search needs the names in order");')
    w("")
    w("} // namespace")
    w("")
    w("uint32_t ovpod_html_entity(const char *name, size_t n, bool *legacy) {")
    w("    size_t lo = 0, hi = sizeof kEntities / sizeof kEntities[0];")
    w("    while (lo < hi) {")
    w("        size_t mid = lo + (hi - lo) / 2;")
    w("        const entity &e = kEntities[mid];")
    w("        int c = cmp(name, n, kPool + e.off, e.len);")
    w("        if (c == 0) {")
    w("            *legacy = e.legacy != 0;")
    w("            return e.cp;")
    w("        }")
    w("        if (c < 0)")
    w("            hi = mid;")
    w("        else")
    w("            lo = mid + 1;")
    w("    }")
    w("    *legacy = false;")
    w("    return 0;")
    w("}")
    import sys
    print("%d names" % len(names), file=sys.stderr)


main()
