// Subscription lists in OPML, the format podcast applications import and
// export.
#pragma once

#include <string>
#include <vector>

namespace ovhost {

// The xmlUrl of every outline element, nested ones included, in document
// order, each address once, blanks around it trimmed. Read with a real XML
// parser; a document with a DOCTYPE (and so with entity declarations) is
// refused. Throws std::runtime_error with the reason.
std::vector<std::string> read_opml(const std::string &xml);

struct Subscription {
    std::string title, url;
};

// An OPML 2.0 document with one outline (type "rss") per subscription.
std::string write_opml(const std::vector<Subscription> &subs);

} // namespace ovhost
