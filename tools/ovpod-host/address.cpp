/*
 * Checks addresses before they are accepted and strips their private parts before they are shown.
 * Both sides start from scheme_len, which recognises a scheme by its characters and the ':' after
 * it. redact_text finds each "://" in a message, walks back to the start of the scheme and hands
 * the address to redact_url, copying the text between addresses unchanged. usable_address applies
 * the stricter test and changes nothing. The functions share no state.
 */
#include "address.h"

#include <cstring>

#include "format.h"

namespace ovhost {

namespace {

bool is_alpha(unsigned char c) {
    // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61).
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

bool is_scheme_char(unsigned char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of the scheme before its ':' at s[0], or 0.
size_t scheme_len(const char *s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    if (!is_alpha(p[0])) return 0;
    size_t i = 1;
    // The terminating NUL is not a scheme character, so it ends this scan.
    while (is_scheme_char(p[i]))
        i++;
    return p[i] == ':' ? i : 0;
}

bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// White space beyond ASCII: NEL, NBSP, OGHAM SPACE MARK, the spaces of
// U+2000-U+200A, the line and paragraph separators, NNBSP, MMSP and the
// ideographic space.
bool is_unicode_space(uint32_t cp) {
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

} // namespace

std::string redact_url(const std::string &url_in) {
    const char *url = url_in.c_str();
    std::string out;
    size_t i = 0;
    size_t k = scheme_len(url);
    if (k && url[k + 1] == '/' && url[k + 2] == '/') {
        i = k + 3;
        out.append(url, i);
        size_t end = i + strcspn(url + i, "/?#");
        for (size_t j = i; j < end; j++)
            if (url[j] == '@') i = j + 1;
        out.append(url + i, end - i);
        i = end;
    }
    size_t end = i + strcspn(url + i, "?#");
    out.append(url + i, end - i);
    if (url[end]) out += "?<redacted>";
    return out;
}

std::string redact_text(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t colon = text.find("://", i);
        if (colon == std::string::npos) break;
        size_t start = colon;
        while (start > i && is_scheme_char(static_cast<unsigned char>(text[start - 1])))
            start--;
        while (start < colon && !is_alpha(static_cast<unsigned char>(text[start])))
            start++;
        // No scheme stands before this "://". Copying it and moving past it keeps the loop
        // advancing.
        if (start == colon) {
            out.append(text, i, colon + 3 - i);
            i = colon + 3;
            continue;
        }
        // A NUL ends the address too, because redact_url reads no further than one and would drop
        // what follows it.
        size_t end = colon;
        while (end < text.size() && !is_blank(static_cast<unsigned char>(text[end])) && text[end])
            end++;
        // A message's own separator after an address (": ", ", ") is not
        // part of it, and must outlive the redaction of a query.
        size_t url_end = end;
        while (url_end > colon + 3 && (text[url_end - 1] == ':' || text[url_end - 1] == ',' ||
                                       text[url_end - 1] == ';'))
            url_end--;
        out.append(text, i, start - i);
        out += redact_url(text.substr(start, url_end - start));
        out.append(text, url_end, end - url_end);
        i = end;
    }
    out.append(text, i, std::string::npos);
    return out;
}

bool usable_address(const std::string &s) {
    size_t k = scheme_len(s.c_str());
    // Comparing k bytes with "https" accepts both schemes: 4 bytes match "http", 5 need the 's' as
    // well.
    if (k != 4 && k != 5) return false;
    if (strncasecmp(s.c_str(), "https", k) != 0) return false;
    if (s.compare(k, 3, "://") != 0) return false;
    size_t host = k + 3;
    if (host >= s.size() || s[host] == '/' || s[host] == '?' || s[host] == '#') return false;
    // next_codepoint moves i on. Going by s.size() also catches a NUL inside the string, where the
    // C string read by scheme_len ends.
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = next_codepoint(s, i);
        if (cp == kBadCodepoint || cp <= 0x20 || (cp >= 0x7F && cp < 0xA0) || is_unicode_space(cp))
            return false;
    }
    return true;
}

} // namespace ovhost
