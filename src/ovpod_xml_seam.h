// The seam between the XML reader (ovpod_xml_reader.h) and whatever builds
// from what it reads (the feed mapping, ovpod_feed_map.h). The reader knows
// nothing else of its builder: it is a template over a hooks type H, which
// supplies
//   kind H::classify(name, length, avail)   once per open tag
//   int  h.root(format, attrs, count)        the root's attributes (1 rss2,
//                                            2 rdf, 3 atom); 0, or -1: out of memory
//   int  h.open(kind, where, attrs, count)   every open tag inside the root,
//                                            before it is pushed: how its text
//                                            is gathered (kGather*), or -1:
//                                            out of memory
//   void h.close(kind, where, gbuf *text)    every element pushed, after it is
//                                            popped, with its gathered text
//                                            (the builder may exchange the
//                                            buffer for one of its own)
//   void h.end()                             the root has closed
// Names, values and texts are spans of the input, valid during the call.
#ifndef OVPOD_XML_SEAM_H
#define OVPOD_XML_SEAM_H

#include <cstddef>

namespace fmap {

// What an element is to the builder; the reader only keeps it per open
// element and hands it back. 0 is an element the builder does not know.
enum kind : unsigned char;
constexpr kind kUnknownKind = static_cast<kind>(0);

// An attribute pair: name and raw value as spans of the input; amp tells that
// the value holds references (already validated) and must be decoded.
struct attr {
    const char *n;
    size_t nl;
    const char *v;
    size_t vl;
    int amp;
};

// Where an element stands: top is the index of its parent among the open
// elements (0: the root; -1: it is the root), parent and grand the kinds of
// its parent and grandparent (kUnknownKind where there is none).
struct where {
    int top;
    kind parent;
    kind grand;
};

// How an element's text is gathered. The fields an episode needs to be
// listed gather strictly: a reference that does not decode fails the parse.
// Texts only details read (show notes, the feed's facts, dc:date) gather
// leniently: a reference is decoded as far as it can be and otherwise kept
// as written, so an optional detail never costs a feed.
enum : unsigned char { kGatherNone = 0, kGatherStrict = 1, kGatherLenient = 2 };

} // namespace fmap

#endif
