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

// The same, each with the person's title of it (its title attribute, else
// its text) and its category path: the texts of the outlines it is nested
// in, joined by "/".
struct Outline {
    std::string url, title, category;
};
std::vector<Outline> read_opml_outlines(const std::string &xml);

struct Subscription {
    std::string title, url;
    std::string category; // folder names joined by "/"; empty: at the top
};

// An OPML 2.0 document with one outline (type "rss") per subscription,
// nested in outlines of its category path (subscriptions of one category
// together, in the order the categories first appear).
std::string write_opml(const std::vector<Subscription> &subs);

} // namespace ovhost
