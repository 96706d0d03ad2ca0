/*
 * Converts between OPML text and subscription lists. For reading, Expat calls on_start, on_end and
 * on_doctype, which share one Reader: opening an outline either adds a folder name to the current
 * path or records a feed under that path, and closing it undoes the folder. Handlers report
 * trouble through flags, which read_opml_outlines turns into an exception once the parser is
 * freed. For writing, write_opml groups the subscriptions by category string and nests each group
 * in outlines for the parts of that string.
 */
#include "opml.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "format.h"

namespace ovhost {

namespace {

// Lives on the stack of read_opml_outlines for one parse and reaches the handlers as Expat's user
// data.
struct Reader {
    XML_Parser parser;
    std::vector<Outline> outlines;
    // Trimmed addresses already recorded; a repeated one is skipped, so the first title and
    // category win.
    std::unordered_set<std::string> seen;
    // Per open outline, whether it is a category (no xmlUrl) and so part of
    // the path of those inside it.
    std::vector<bool> category;
    // Labels of the open folders, outermost first. Holds one entry per true in category, empty
    // labels included, so that on_end can pop without looking at the label.
    std::vector<std::string> path;
    bool doctype = false;
    // An exception must not pass through Expat's C code, so on_start catches it, sets this and
    // stops the parser.
    bool failed = false; // something thrown inside a handler (memory)
};

std::string trim(const char *s) {
    size_t b = 0, e = strlen(s);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (b < e && blank(s[b]))
        b++;
    while (e > b && blank(s[e - 1]))
        e--;
    return std::string(s + b, e - b);
}

void XMLCALL on_start(void *ud, const XML_Char *name, const XML_Char **attrs) {
    auto *r = static_cast<Reader *>(ud);
    if (strcmp(name, "outline") != 0) return;
    try {
        const char *url = nullptr, *title = nullptr, *text = nullptr;
        // Expat passes names and values alternately in one array that ends with a null name.
        for (size_t i = 0; attrs[i]; i += 2) {
            if (strcmp(attrs[i], "xmlUrl") == 0) url = attrs[i + 1];
            if (strcmp(attrs[i], "title") == 0) title = attrs[i + 1];
            if (strcmp(attrs[i], "text") == 0) text = attrs[i + 1];
        }
        std::string label = trim(title && *title ? title : text ? text : "");
        // Pushed before any early return, feeds with an empty or repeated address included,
        // because on_end pops one entry per closed outline.
        r->category.push_back(url == nullptr);
        if (!url) {
            r->path.push_back(label);
            return;
        }
        std::string u = trim(url);
        if (u.empty() || !r->seen.insert(u).second) return;
        std::string cat;
        // Unnamed folders add nothing: the labels "News", "" and "Tech" give "News/Tech".
        for (const std::string &p : r->path)
            if (!p.empty()) cat += (cat.empty() ? "" : "/") + p;
        r->outlines.push_back({u, label, cat});
    } catch (...) {
        r->failed = true;
        XML_StopParser(r->parser, XML_FALSE);
    }
}

void XMLCALL on_end(void *ud, const XML_Char *name) {
    auto *r = static_cast<Reader *>(ud);
    if (strcmp(name, "outline") != 0 || r->category.empty()) return;
    // Closing a feed leaves the path alone, since on_start pushed no label for it.
    if (r->category.back() && !r->path.empty()) r->path.pop_back();
    r->category.pop_back();
}

void XMLCALL on_doctype(void *ud, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    auto *r = static_cast<Reader *>(ud);
    r->doctype = true;
    // XML_FALSE makes the stop final, so parsing ends before entity declarations inside the
    // DOCTYPE can take effect.
    XML_StopParser(r->parser, XML_FALSE);
}

bool xml_char(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Escaped for an attribute value: markup characters, and the line breaks and
// tabs an attribute would otherwise lose to normalisation. A character XML
// 1.0 does not allow (most C0 controls, U+FFFE, U+FFFF, ill-formed UTF-8)
// becomes U+FFFD, so that what is written can be read back.
std::string attr(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        // next_codepoint moves i past the character it reads, so start to i are its original
        // bytes, copied unchanged when the character is allowed.
        size_t start = i;
        uint32_t cp = next_codepoint(s, i);
        switch (cp) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            if (cp != kBadCodepoint && xml_char(cp))
                out.append(s, start, i - start);
            else
                out += "\uFFFD";
        }
    }
    return out;
}

} // namespace

std::vector<Outline> read_opml_outlines(const std::string &xml) {
    // XML_Parse takes the length as an int; a larger size would not survive the cast below.
    if (xml.size() > static_cast<size_t>(INT_MAX)) throw std::runtime_error("file too large");
    Reader r;
    r.parser = XML_ParserCreate(nullptr); // the document's own declaration, else UTF-8
    if (!r.parser) throw std::bad_alloc();
    XML_SetUserData(r.parser, &r);
    XML_SetElementHandler(r.parser, on_start, on_end);
    XML_SetStartDoctypeDeclHandler(r.parser, on_doctype);
    XML_Status st = XML_Parse(r.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    std::string why;
    // The handlers' flags come before the status, because a parser they stopped also reports an
    // error and the message would then blame the XML.
    if (r.doctype)
        why = "a document with a DOCTYPE is refused";
    else if (r.failed)
        why = "out of memory";
    else if (st != XML_STATUS_OK)
        why = std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(r.parser)) +
              " at line " + std::to_string(XML_GetCurrentLineNumber(r.parser));
    // Freed after the error text and line number have been taken from it and before anything is
    // thrown.
    XML_ParserFree(r.parser);
    if (!why.empty()) throw std::runtime_error(why);
    // A member is not moved implicitly on return; without std::move the whole list would be
    // copied.
    return std::move(r.outlines);
}

std::vector<std::string> read_opml(const std::string &xml) {
    std::vector<std::string> urls;
    for (Outline &o : read_opml_outlines(xml))
        urls.push_back(std::move(o.url));
    return urls;
}

std::string write_opml(const std::vector<Subscription> &subs) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<opml version=\"2.0\">\n"
                      "  <head>\n"
                      "    <title>ovpod-host subscriptions</title>\n"
                      "  </head>\n"
                      "  <body>\n";
    // Categories in the order they first appear, each with its members.
    std::vector<std::string> order;
    // Runs parallel to order: members[k] belongs to order[k]. The pointers refer into subs, which
    // outlives them here.
    std::vector<std::vector<const Subscription *>> members;
    for (const Subscription &s : subs) {
        size_t k = 0;
        // A linear search keeps the order of first appearance. Categories match as whole strings,
        // so "A" and "A/B" form separate groups, each with its own "A" outline.
        while (k < order.size() && order[k] != s.category)
            k++;
        if (k == order.size()) {
            order.push_back(s.category);
            members.emplace_back();
        }
        members[k].push_back(&s);
    }
    for (size_t k = 0; k < order.size(); k++) {
        std::vector<std::string> path;
        // Empty parts are skipped: "News//Tech" gives "News" and "Tech", and an empty category
        // gives no folders at all.
        for (size_t a = 0; a < order[k].size();) {
            size_t b = order[k].find('/', a);
            if (b == std::string::npos) b = order[k].size();
            if (b > a) path.push_back(order[k].substr(a, b - a));
            a = b + 1;
        }
        std::string indent = "    ";
        for (const std::string &p : path) {
            out += indent + "<outline text=\"" + attr(p) + "\">\n";
            indent += "  ";
        }
        for (const Subscription *s : members[k]) {
            std::string t = attr(s->title);
            out += indent + "<outline type=\"rss\" text=\"" + t + "\" title=\"" + t +
                   "\" xmlUrl=\"" + attr(s->url) + "\"/>\n";
        }
        // Closes as many folders as were opened, innermost first, taking back two spaces before
        // each closing tag so that it lines up with its opening one.
        for (size_t d = path.size(); d-- > 0;) {
            indent.resize(indent.size() - 2);
            out += indent + "</outline>\n";
        }
    }
    out += "  </body>\n</opml>\n";
    return out;
}

} // namespace ovhost
