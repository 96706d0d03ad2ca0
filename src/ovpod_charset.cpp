// Declared single-byte encodings, turned into UTF-8 before the feed parser.
//
// Policy on input: the encoding is taken only from the encoding
// pseudo-attribute of an XML declaration that opens the body (after white
// space), and only when there is no byte order mark; nothing is guessed.
// Labels and decoding follow the WHATWG Encoding Standard, as browsers do:
// every byte of a single-byte encoding maps to exactly one code point (bytes
// the code page leaves undefined map to the C1 control of the same number),
// so the conversion cannot fail and its output is always valid UTF-8. A label
// the library lacks is refused, unless the body is plain ASCII, which every
// ASCII-compatible encoding reads alike.
//
// Speed: UTF-8 bodies pay for reading the declaration only. A conversion is
// two passes (count, then write) over runs of ASCII taken eight bytes at a
// time, and one allocation of the exact size.
#include "ovpod_charset.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ovpod_internal.h"

struct ov_charset {
    const char *name;
    uint16_t hi[128]; // code points of the bytes 0x80-0xFF
};

namespace {

// ---------------------------------------------------------------------------
// Code pages (the high halves; the low halves are ASCII)

constexpr ov_charset kWindows1252 = {
    "windows-1252",
    {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039,
     0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3,
     0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
     0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB,
     0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
     0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3,
     0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
     0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
     0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
     0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF}};

constexpr ov_charset kIso8859_15 = {
    "iso-8859-15",
    {0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087, 0x0088, 0x0089, 0x008A, 0x008B,
     0x008C, 0x008D, 0x008E, 0x008F, 0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097,
     0x0098, 0x0099, 0x009A, 0x009B, 0x009C, 0x009D, 0x009E, 0x009F, 0x00A0, 0x00A1, 0x00A2, 0x00A3,
     0x20AC, 0x00A5, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
     0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x017D, 0x00B5, 0x00B6, 0x00B7, 0x017E, 0x00B9, 0x00BA, 0x00BB,
     0x0152, 0x0153, 0x0178, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
     0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3,
     0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
     0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
     0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
     0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF}};

constexpr ov_charset kWindows1251 = {
    "windows-1251",
    {0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
     0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
     0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
     0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
     0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
     0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
     0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
     0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
     0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
     0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
     0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F}};

constexpr ov_charset kKoi8R = {
    "koi8-r",
    {0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524, 0x252C, 0x2534, 0x253C, 0x2580,
     0x2584, 0x2588, 0x258C, 0x2590, 0x2591, 0x2592, 0x2593, 0x2320, 0x25A0, 0x2219, 0x221A, 0x2248,
     0x2264, 0x2265, 0x00A0, 0x2321, 0x00B0, 0x00B2, 0x00B7, 0x00F7, 0x2550, 0x2551, 0x2552, 0x0451,
     0x2553, 0x2554, 0x2555, 0x2556, 0x2557, 0x2558, 0x2559, 0x255A, 0x255B, 0x255C, 0x255D, 0x255E,
     0x255F, 0x2560, 0x2561, 0x0401, 0x2562, 0x2563, 0x2564, 0x2565, 0x2566, 0x2567, 0x2568, 0x2569,
     0x256A, 0x256B, 0x256C, 0x00A9, 0x044E, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,
     0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x044F, 0x0440, 0x0441,
     0x0442, 0x0443, 0x0436, 0x0432, 0x044C, 0x044B, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044A,
     0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413, 0x0425, 0x0418, 0x0419, 0x041A,
     0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,
     0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A}};

// ---------------------------------------------------------------------------
// Labels (lower case). The standard's labels of each supported encoding,
// and "latin9", which feeds use for ISO-8859-15.

struct label_entry {
    const char *label;
    ov_label kind;
    const ov_charset *cs;
};

constexpr label_entry kLabels[] = {
    {"utf-8", ov_label::utf8, nullptr},
    {"utf8", ov_label::utf8, nullptr},
    {"unicode-1-1-utf-8", ov_label::utf8, nullptr},
    {"unicode11utf8", ov_label::utf8, nullptr},
    {"unicode20utf8", ov_label::utf8, nullptr},
    {"x-unicode20utf8", ov_label::utf8, nullptr},
    {"iso-8859-1", ov_label::single, &kWindows1252},
    {"windows-1252", ov_label::single, &kWindows1252},
    {"ansi_x3.4-1968", ov_label::single, &kWindows1252},
    {"ascii", ov_label::single, &kWindows1252},
    {"cp1252", ov_label::single, &kWindows1252},
    {"cp819", ov_label::single, &kWindows1252},
    {"csisolatin1", ov_label::single, &kWindows1252},
    {"ibm819", ov_label::single, &kWindows1252},
    {"iso-ir-100", ov_label::single, &kWindows1252},
    {"iso8859-1", ov_label::single, &kWindows1252},
    {"iso88591", ov_label::single, &kWindows1252},
    {"iso_8859-1", ov_label::single, &kWindows1252},
    {"iso_8859-1:1987", ov_label::single, &kWindows1252},
    {"l1", ov_label::single, &kWindows1252},
    {"latin1", ov_label::single, &kWindows1252},
    {"us-ascii", ov_label::single, &kWindows1252},
    {"x-cp1252", ov_label::single, &kWindows1252},
    {"iso-8859-15", ov_label::single, &kIso8859_15},
    {"csisolatin9", ov_label::single, &kIso8859_15},
    {"iso8859-15", ov_label::single, &kIso8859_15},
    {"iso885915", ov_label::single, &kIso8859_15},
    {"iso_8859-15", ov_label::single, &kIso8859_15},
    {"l9", ov_label::single, &kIso8859_15},
    {"latin9", ov_label::single, &kIso8859_15},
    {"windows-1251", ov_label::single, &kWindows1251},
    {"cp1251", ov_label::single, &kWindows1251},
    {"x-cp1251", ov_label::single, &kWindows1251},
    {"koi8-r", ov_label::single, &kKoi8R},
    {"cskoi8r", ov_label::single, &kKoi8R},
    {"koi", ov_label::single, &kKoi8R},
    {"koi8", ov_label::single, &kKoi8R},
    {"koi8_r", ov_label::single, &kKoi8R},
};

constexpr size_t kLongestLabel = 17; // "unicode-1-1-utf-8"
constexpr size_t kShownLabel = 40;   // bytes of a label a message shows

// White space of XML, around and inside the declaration.
inline bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ASCII white space of the Encoding Standard, around a label.
inline bool is_label_ws(char c) {
    return is_ws(c) || c == '\f';
}

inline unsigned char lower(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u | 0x20 : u;
}

bool ci_is(const char *a, size_t n, const char *lit) {
    size_t i = 0;
    for (; i < n && lit[i]; i++)
        if (lower(a[i]) != static_cast<unsigned char>(lit[i])) return false;
    return i == n && !lit[i];
}

// The value of the encoding pseudo-attribute of an XML declaration that
// opens s (after white space), as a span into s. false when the body has no
// such declaration or the declaration cannot be read (the parser then
// refuses it on its own). The declaration ends at its first '?', as the
// parser reads it.
bool declared_label(const char *s, size_t n, const char **lab, size_t *ln) {
    size_t i = 0;
    while (i < n && is_ws(s[i]))
        i++;
    if (n - i < 6 || s[i] != '<' || s[i + 1] != '?' || !ci_is(s + i + 2, 3, "xml") ||
        !is_ws(s[i + 5]))
        return false;
    const char *p = s + i + 5;
    const char *e = static_cast<const char *>(memchr(p, '?', n - i - 5));
    if (!e) return false;
    for (;;) {
        while (p < e && is_ws(*p))
            p++;
        if (p >= e) return false;
        const char *name = p;
        while (p < e && !is_ws(*p) && *p != '=')
            p++;
        size_t nl = static_cast<size_t>(p - name);
        while (p < e && is_ws(*p))
            p++;
        if (p >= e || *p != '=') return false;
        p++;
        while (p < e && is_ws(*p))
            p++;
        if (p >= e || (*p != '"' && *p != '\'')) return false;
        const char *v = p + 1;
        const char *q = static_cast<const char *>(memchr(v, *p, static_cast<size_t>(e - v)));
        if (!q) return false;
        if (ci_is(name, nl, "encoding")) {
            *lab = v;
            *ln = static_cast<size_t>(q - v);
            return true;
        }
        p = q + 1;
    }
}

void trim(const char **s, size_t *n) {
    while (*n && is_label_ws(**s)) {
        (*s)++;
        (*n)--;
    }
    while (*n && is_label_ws((*s)[*n - 1]))
        (*n)--;
}

constexpr uint64_t kHigh = 0x8080808080808080ull;

inline uint64_t load8(const unsigned char *p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

// Plain ASCII without ESC, the one byte that 7-bit encodings (ISO-2022)
// give a meaning of their own.
bool plain_ascii(const unsigned char *s, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kEsc = 0x1B1B1B1B1B1B1B1Bull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = load8(s + i);
        uint64_t x = w ^ kEsc; // a zero byte where w held ESC
        if ((w | ((x - kOnes) & ~x)) & kHigh) break;
    }
    for (; i < n; i++)
        if (s[i] >= 0x80 || s[i] == 0x1B) return false;
    return true;
}

// UTF-8 of each high byte, packed low byte first, with its length.
struct utf8_table {
    uint32_t bytes[128];
    unsigned char len[128];
};

void make_table(const ov_charset *cs, utf8_table *t) {
    for (int i = 0; i < 128; i++) {
        uint32_t cp = cs->hi[i];
        if (cp < 0x800) {
            t->bytes[i] = (0xC0 | (cp >> 6)) | (0x80 | (cp & 0x3F)) << 8;
            t->len[i] = 2;
        } else {
            t->bytes[i] =
                (0xE0 | (cp >> 12)) | (0x80 | ((cp >> 6) & 0x3F)) << 8 | (0x80 | (cp & 0x3F)) << 16;
            t->len[i] = 3;
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Entry points

ov_label ovpod_charset_find(const char *label, size_t n, const ov_charset **cs) {
    *cs = nullptr;
    trim(&label, &n);
    if (n == 0 || n > kLongestLabel) return ov_label::unknown;
    for (const label_entry &e : kLabels) {
        if (ci_is(label, n, e.label)) {
            *cs = e.cs;
            return e.kind;
        }
    }
    return ov_label::unknown;
}

const char *ovpod_charset_name(const ov_charset *cs) {
    return cs ? cs->name : "utf-8";
}

char *ovpod_charset_decode(const ov_charset *cs, const char *src, size_t n, size_t *outlen) {
    *outlen = 0;
    utf8_table t;
    make_table(cs, &t);
    const unsigned char *s = reinterpret_cast<const unsigned char *>(src);

    // Pass 1: the exact size. n is at most 16 MB, so 3 n cannot overflow.
    size_t size = n, i = 0;
    while (i < n) {
        while (i + 8 <= n && !(load8(s + i) & kHigh))
            i += 8;
        for (size_t stop = i + 8 < n ? i + 8 : n; i < stop; i++)
            if (s[i] >= 0x80) size += t.len[s[i] - 0x80] - 1u;
    }

    // Pass 2: each high byte is written as four bytes and the position
    // advanced by its length, hence the three bytes of slack.
    char *out = static_cast<char *>(ov_malloc(size + 4));
    if (!out) return nullptr;
    unsigned char *o = reinterpret_cast<unsigned char *>(out);
    i = 0;
    while (i < n) {
        while (i + 8 <= n) {
            uint64_t w = load8(s + i);
            if (w & kHigh) break;
            memcpy(o, &w, 8);
            o += 8;
            i += 8;
        }
        for (size_t stop = i + 8 < n ? i + 8 : n; i < stop; i++) {
            unsigned char c = s[i];
            if (c < 0x80) {
                *o++ = c;
            } else {
                memcpy(o, &t.bytes[c - 0x80], 4);
                o += t.len[c - 0x80];
            }
        }
    }
    out[size] = 0;
    *outlen = size;
    return out;
}

int ovpod_charset_prepare(const char *s, size_t n, char **conv, size_t *convlen, char *msg,
                          size_t msgn) {
    *conv = nullptr;
    *convlen = 0;
    if (msg && msgn) msg[0] = 0;
    const char *lab;
    size_t ln;
    if (!declared_label(s, n, &lab, &ln)) return 0;
    const ov_charset *cs;
    switch (ovpod_charset_find(lab, ln, &cs)) {
    case ov_label::utf8:
        return 0;
    case ov_label::single:
        *conv = ovpod_charset_decode(cs, s, n, convlen);
        if (!*conv) {
            if (msg && msgn) snprintf(msg, msgn, "%s", "out of memory");
            return -1;
        }
        return 0;
    case ov_label::unknown:
        break;
    }
    if (plain_ascii(reinterpret_cast<const unsigned char *>(s), n)) return 0;
    // The label is shown cut and with every byte that is not printable
    // ASCII replaced, so that the message stays one line of valid UTF-8.
    trim(&lab, &ln);
    char shown[kShownLabel + 1];
    size_t k = ln < kShownLabel ? ln : kShownLabel;
    for (size_t j = 0; j < k; j++) {
        unsigned char c = static_cast<unsigned char>(lab[j]);
        shown[j] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    shown[k] = 0;
    if (msg && msgn) snprintf(msg, msgn, "unsupported encoding: %s", shown);
    return -1;
}
