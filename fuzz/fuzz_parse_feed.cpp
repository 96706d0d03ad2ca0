// ovpod_parse_feed on arbitrary bytes: it must not crash, leak or hang; a
// success must be valid JSON of the documented shape, and the feed model
// behind it must keep its invariants; the UTF-8 check answers alike on every
// register width, and the same bytes as a JSON string's text escape on every
// path exactly as the byte walk does. The export escapes the parser's texts
// as texts of whole UTF-8 sequences: each is one, and escapes so exactly as
// the walk does.
#include "fuzz_util.h"
#include "ovpod_feed_ext.h"
#include "ovpod_podcast_ns.h"
#include "ovpod_simd.h"

namespace {

// Every text of the model: whole sequences, escaped as the walk does by the
// escaper the export takes for them, on every path.
void check_whole(const char *s) {
    // A null text is a member the feed did not give, so it passes; callers hand in optional fields
    // without testing them first.
    if (!s) return;
    size_t n = strlen(s);
    // The check returns a message for broken UTF-8 and null for good text. It has to hold before
    // the loop, because the escaper tried there takes whole sequences only.
    FUZZ_CHECK(!ovpod_utf8_check(reinterpret_cast<const unsigned char *>(s), n));
    gbuf want;
    gb_init(&want);
    json_put_escaped_ref(&want, s, n);
    // k = -1 stands for the entry that picks its own path, 0 to 2 for the forced ones. The k >= 0
    // test comes first so that paths[-1] is never read.
    for (int k = -1; k < 3; k++) {
        const simd_path paths[] = {simd_path::portable, simd_path::sse2, simd_path::avx2};
        if (k >= 0 && !ovpod_cpu_has(paths[k])) continue;
        for (size_t room : {size_t{0}, 6 * n + 512}) {
            gbuf b;
            gb_init(&b);
            if (room) gb_reserve(&b, room);
            if (k < 0)
                json_put_escaped_whole(&b, s, n);
            else
                json_put_escaped_whole_on(paths[k], &b, s, n);
            FUZZ_CHECK(!b.bad && b.n == want.n);
            // An empty text may leave b.p and want.p null, and memcmp must not get null pointers
            // even for a length of 0.
            FUZZ_CHECK(b.n == 0 || memcmp(b.p, want.p, b.n) == 0);
            gb_free(&b);
        }
    }
    gb_free(&want);
}

// A kept text starts on a byte that is no white space (texts are C strings:
// a NUL byte in the feed's text ends them early, maybe after white space).
void check_text(const char *s) {
    check_whole(s);
    // An empty text has no first byte to judge; one cut short by a NUL at its start arrives here
    // as "".
    if (!s || !*s) return;
    FUZZ_CHECK(s[0] != ' ' && s[0] != '\t' && s[0] != '\n' && s[0] != '\r');
}

// A listing summary of the notes: bounded, squashed, trimmed.
void check_summary(const char *notes) {
    // One byte more than the cap, for the terminator of a summary of full length.
    char out[kSummaryMax + 1];
    size_t n = ovpod_summary(notes, out);
    FUZZ_CHECK(n <= kSummaryMax && strlen(out) == n);
    // With n = 0 the test of out[n - 1] below would read before the buffer.
    if (!n) return;
    FUZZ_CHECK(out[0] != ' ' && out[n - 1] != ' ');
    FUZZ_CHECK(!strstr(out, "  ") && !strchr(out, '\n') && !strchr(out, '\t'));
}

// Shared by the ordinary items and the live ones, so it holds just the rules both must keep;
// check_model tests seq, id_fallback and the numbers of ordinary items itself.
void check_details(const feed_item &it) {
    for (const char *t : {it.title, it.id, it.url, it.enclosure_type, it.link, it.image,
                          it.chapters_url, it.chapters_type})
        check_whole(t);
    check_text(it.description);
    check_summary(it.description);
    FUZZ_CHECK(it.season >= 0 && it.episode >= 0);
    FUZZ_CHECK(it.episode_type >= EP_NONE && it.episode_type <= EP_BONUS);
    FUZZ_CHECK(it.explicit_flag >= TRI_NONE && it.explicit_flag <= TRI_TRUE);
    // A chapters type needs its URL beside it, while a URL without a type is fine.
    FUZZ_CHECK(!it.chapters_type || it.chapters_url);
    // Count and pointer must agree: no chapters means a null psc, and a non-null psc means at
    // least one chapter.
    FUZZ_CHECK(it.npsc >= 0 && it.npsc <= kMaxPscChapters && (it.npsc == 0) == !it.psc);
    for (int i = 0; i < it.npsc; i++) {
        FUZZ_CHECK(it.psc[i].start_ms >= 0);
        check_whole(it.psc[i].title);
        check_whole(it.psc[i].href);
    }
    FUZZ_CHECK(it.ntranscripts >= 0 && it.ntranscripts <= kMaxTranscripts);
    for (int i = 0; i < it.ntranscripts; i++) {
        const transcript &t = it.transcripts[i];
        FUZZ_CHECK(t.url); // "" when a NUL byte starts it
        for (const char *x : {t.url, t.type, t.language, t.rel})
            check_whole(x);
    }
}

// The extension's nodes: known kinds under earlier nodes, whole texts
// (element texts trimmed), and every list within its cap.
void check_ext(const ns_ext *e, bool feed) {
    if (!e) return;
    FUZZ_CHECK(e->bytes >= sizeof(ns_ext) && e->nnodes >= 0);
    // Indexed by node kind, so the range check on n.kind in the loop must run before the
    // increment.
    int count[NK_COUNT] = {};
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node &n = e->nodes[i];
        FUZZ_CHECK(n.kind > NK_NONE && n.kind < NK_COUNT);
        // A parent is stored before its children and -1 marks a top-level node. Node 0 can thus
        // only have -1, and following parents upwards always ends, since the index falls at each
        // step.
        FUZZ_CHECK(n.parent >= -1 && n.parent < i);
        // Just top-level nodes count towards the caps below; a nested node of the same kind is not
        // held against them.
        if (n.parent < 0) count[n.kind]++;
        for (unsigned j = 0; j < n.nattrs; j++) {
            // An attribute's value may be empty but not null; its name must have at least one
            // character.
            FUZZ_CHECK(n.attrs[j].name && n.attrs[j].name[0] && n.attrs[j].value);
            check_whole(n.attrs[j].name);
            check_whole(n.attrs[j].value);
        }
        check_text(n.text);
        if (n.kind == NK_SOUNDBITE) FUZZ_CHECK(n.a >= 0 && n.b > 0);
        // The kept text must be one that read_medium maps to itself. Equal pointers settle it at
        // once, otherwise the characters are compared. strlen runs on n.text, so a node of this
        // kind has to carry a text.
        if (n.kind == NK_MEDIUM) FUZZ_CHECK(podns::read_medium(n.text, strlen(n.text)) == n.text ||
                                            strcmp(podns::read_medium(n.text, strlen(n.text)), n.text) == 0);
        if (n.kind == NK_CATEGORY) FUZZ_CHECK(n.level >= 1 && n.level <= 3);
        if (n.kind == NK_PERSON || n.kind == NK_SUBTITLE || n.kind == NK_KEYWORDS) FUZZ_CHECK(n.text);
    }
    FUZZ_CHECK(count[NK_PERSON] <= kMaxPersons && count[NK_ALTERNATE] <= kMaxAlternates);
    FUZZ_CHECK(count[NK_SOUNDBITE] <= kMaxSoundbites && count[NK_VALUE] <= kMaxValues);
    // Both kinds draw on one cap, so their counts are added before the comparison.
    FUZZ_CHECK(count[NK_IMAGE] + count[NK_IMAGES] <= kMaxImages);
    FUZZ_CHECK(count[NK_LOCATION] <= kMaxLocations && count[NK_TXT] <= kMaxTxt);
    FUZZ_CHECK(count[NK_TRAILER] <= kMaxTrailers && count[NK_CATEGORY] <= kMaxCategoryNodes);
    FUZZ_CHECK(count[NK_REMOTE_ITEM] <= kMaxRemoteItems && count[NK_BLOCK] <= kMaxBlocks);
    // Reads as feed ? (not live) : (no live list). Live items hang from the feed's extension alone
    // and cannot nest, so check_model needs one loop over them and no recursion.
    FUZZ_CHECK(feed ? !e->is_live : !e->live && e->nlive == 0);
    FUZZ_CHECK(e->nlive >= 0 && e->nlive <= kMaxLiveItems && (e->nlive == 0) == !e->live);
    FUZZ_CHECK(e->live_status >= LIVE_NONE && e->live_status <= LIVE_ENDED);
}

// The lengths stored with an item's texts (which the export writes by):
// never short of the C string, and exactly it when the body holds no NUL
// byte (one ends a text early).
void check_lengths(const feed_item &it, bool nul) {
    // Takes each text by its pointer, because ovpod_item_text_len finds the stored length from the
    // item and that pointer.
    auto one = [&](const char *s) {
        if (!s) return;
        size_t k = ovpod_item_text_len(&it, s);
        // For a text stored as "ab", NUL, "cd", a stored length of 5 against a strlen of 2 passes
        // when the body holds a NUL; without one the two must be equal.
        FUZZ_CHECK(nul ? k >= strlen(s) : k == strlen(s));
    };
    for (const char *s : {it.title, it.id, it.url, it.enclosure_type, it.description, it.link,
                          it.image, it.chapters_url, it.chapters_type})
        one(s);
    for (int i = 0; i < it.npsc; i++) {
        one(it.psc[i].title);
        one(it.psc[i].href);
    }
    for (int i = 0; i < it.ntranscripts; i++) {
        const transcript &t = it.transcripts[i];
        for (const char *s : {t.url, t.type, t.language, t.rel})
            one(s);
    }
}

void check_model(const feed_t &f, int rc, bool nul) {
    if (rc != 0) {
        // A failed parse must leave an empty model, since the entry point calls ovpod_feed_free on
        // it whatever the result was.
        FUZZ_CHECK(!f.title && !f.image && !f.items && f.format == 0 && f.nitems == 0);
        FUZZ_CHECK(!f.author && !f.description && !f.funding && f.nfunding == 0);
        return;
    }
    check_text(f.description);
    check_text(f.author);
    for (const char *t :
         {f.title, f.image, f.link, f.language, f.new_feed_url, f.podcast_guid, f.next_page})
        check_whole(t);
    check_summary(f.description);
    FUZZ_CHECK(f.locked >= TRI_NONE && f.locked <= TRI_TRUE);
    FUZZ_CHECK(f.itunes_type >= 0 && f.itunes_type <= 2);
    FUZZ_CHECK(f.nfunding >= 0 && f.nfunding <= kMaxFunding);
    for (int i = 0; i < f.nfunding; i++) {
        FUZZ_CHECK(f.funding[i].url);
        check_whole(f.funding[i].url);
        check_whole(f.funding[i].text);
    }
    // Format 0 belongs to the failed parse above, so a success has to name one of 1 to 3.
    FUZZ_CHECK(f.format >= 1 && f.format <= 3);
    FUZZ_CHECK(f.nitems >= 0 && f.nitems <= kFeedMaxItems);
    for (int i = 0; i < f.nitems; i++) {
        const feed_item &it = f.items[i];
        FUZZ_CHECK(it.seq == i);
        // A fallback id is "enc:" and 16 more characters, 4 + 16 = 20 in all.
        FUZZ_CHECK(!it.id_fallback ||
                   (it.id && strncmp(it.id, "enc:", 4) == 0 && strlen(it.id) == 20));
        // -1 is the unknown size or duration. A time may lie up to two days (172800000 ms) before
        // the epoch, so a date at the very start of 1970 can come out negative.
        FUZZ_CHECK(it.size >= -1 && it.mtime >= -86400000LL * 2 && it.dur >= -1);
        check_details(it);
        check_lengths(it, nul);
        check_ext(it.ext, false);
        // check_ext does not test is_live when feed is false, because live items pass through the
        // same call below; the rule for ordinary items is therefore stated here.
        FUZZ_CHECK(!it.ext || !it.ext->is_live);
    }
    check_ext(f.ext, true);
    // A feed without an extension has no live items; f.ext is tested on each round before nlive is
    // read.
    for (int i = 0; f.ext && i < f.ext->nlive; i++) {
        const feed_item &it = f.ext->live[i];
        check_details(it);
        check_lengths(it, nul);
        check_ext(it.ext, false);
    }
}

// The shape of the extension's members (a member named k, value v).
bool is_string_list(const jval *v, size_t cap) {
    // A list that is present must have an element: an empty one is left out of the answer, never
    // written as [].
    if (!jv_is_array(v) || jv_count(v) < 1 || jv_count(v) > cap) return false;
    for (size_t i = 0; i < jv_count(v); i++)
        if (!jv_is_string(jv_at(v, i))) return false;
    return true;
}

// An object of texts (whole numbers and flags where the namespace defines
// them), and of the lists and objects of those the namespace's data nests.
bool is_data(const jval *v, int depth = 0) {
    // The outermost object is depth 0, so objects may nest four deep, and one at depth 4 is
    // refused. This also bounds the recursion.
    if (!jv_is_object(v) || depth > 3) return false;
    for (size_t i = 0; i < jv_count(v); i++) {
        const jval *m = jv_member(v, i);
        // null is neither a string nor a scalar, so it falls through to the array test and is
        // refused there.
        if (jv_is_string(m) || is_scalar(m)) continue;
        // A nested object that fails is_data goes on to the array test, which it fails as well, so
        // the result is still false.
        if (jv_is_object(m) && is_data(m, depth + 1)) continue;
        if (!jv_is_array(m) || jv_count(m) < 1) return false;
        for (size_t j = 0; j < jv_count(m); j++)
            if (!is_data(jv_at(m, j), depth + 1)) return false;
    }
    return true;
}

// Each element starts again at depth 0, so the list itself uses up none of the nesting allowed.
bool is_data_list(const jval *v, size_t cap) {
    if (!jv_is_array(v) || jv_count(v) < 1 || jv_count(v) > cap) return false;
    for (size_t i = 0; i < jv_count(v); i++)
        if (!is_data(jv_at(v, i))) return false;
    return true;
}

// A list of objects whose first member is the text first.
bool is_list_of(const jval *v, size_t cap, const char *first) {
    if (!jv_is_array(v) || jv_count(v) < 1 || jv_count(v) > cap) return false;
    for (size_t i = 0; i < jv_count(v); i++) {
        const jval *o = jv_at(v, i);
        // The count is tested before jv_key reads member 0. The first member is fixed by position,
        // not merely by presence.
        if (!jv_is_object(o) || jv_count(o) < 1 || strcmp(jv_key(o, 0), first) != 0) return false;
        for (size_t j = 0; j < jv_count(o); j++)
            if (!jv_is_string(jv_member(o, j)) && !is_scalar(jv_member(o, j)) &&
                !jv_is_array(jv_member(o, j)) && !jv_is_object(jv_member(o, j)))
                return false;
    }
    return true;
}

// Members the item and the feed share.
int check_shared_ext(const char *k, const jval *v) {
    // The result has three values: 1 for a known name of the right shape, 0 for a known name of
    // the wrong shape, -1 for a name not handled here. Callers must test for -1 before reading it
    // as true or false.
    if (!strcmp(k, "persons")) return is_list_of(v, kMaxPersons, "name");
    if (!strcmp(k, "subtitle")) return jv_is_string(v);
    if (!strcmp(k, "keywords")) {
        if (!is_string_list(v, kMaxKeywords)) return false;
        for (size_t i = 0; i < jv_count(v); i++) {
            const char *w = jv_str(jv_at(v, i));
            size_t n = strlen(w);
            // A keyword holds no comma and no space at either end: "a b" passes, " a" and "a,b"
            // fail. The !n test comes first so that w[n - 1] stays within the text.
            if (!n || strchr(w, ',') || w[0] == ' ' || w[n - 1] == ' ') return false;
        }
        return true;
    }
    if (!strcmp(k, "value")) return is_data_list(v, kMaxValues);
    if (!strcmp(k, "images")) return is_data_list(v, kMaxImages);
    if (!strcmp(k, "locations")) return is_data_list(v, kMaxLocations);
    if (!strcmp(k, "license")) return is_data(v);
    if (!strcmp(k, "chat")) return is_data_list(v, kMaxChats);
    if (!strcmp(k, "txt")) return is_data_list(v, kMaxTxt);
    return -1; // none of the extension's
}

int check_item_ext(const char *k, const jval *v) {
    if (!strcmp(k, "season_name") || !strcmp(k, "episode_display") || !strcmp(k, "itunes_title") ||
        !strcmp(k, "status"))
        return jv_is_string(v);
    if (!strcmp(k, "start_ms") || !strcmp(k, "end_ms")) return is_scalar(v);
    if (!strcmp(k, "soundbites")) return is_list_of(v, kMaxSoundbites, "start_ms");
    if (!strcmp(k, "social_interact")) return is_data_list(v, kMaxSocial);
    if (!strcmp(k, "alternates")) {
        if (!is_list_of(v, kMaxAlternates, "type")) return false;
        for (size_t i = 0; i < jv_count(v); i++) {
            const jval *a = jv_at(v, i);
            // is_list_of has shown that "type" is the first member but would accept a number or a
            // list as its value; here it must be a string.
            if (!jv_is_string(jv_get(a, "type"))) return false;
            const jval *src = jv_get(a, "sources");
            if (src && !is_list_of(src, kMaxSources, "uri")) return false;
            const jval *in = jv_get(a, "integrity");
            if (in && !is_data(in)) return false;
        }
        return true;
    }
    return check_shared_ext(k, v);
}

int check_feed_ext(const char *k, const jval *v) {
    if (!strcmp(k, "categories")) {
        if (!jv_is_array(v) || jv_count(v) < 1 || jv_count(v) > kMaxCategoryPaths) return false;
        for (size_t i = 0; i < jv_count(v); i++)
            if (!is_string_list(jv_at(v, i), 3)) return false;
        return true;
    }
    // is_data accepts an empty object, so the count is needed to refuse {}.
    if (!strcmp(k, "owner") || !strcmp(k, "update_frequency") || !strcmp(k, "publisher") ||
        !strcmp(k, "block"))
        return is_data(v) && jv_count(v) >= 1;
    if (!strcmp(k, "complete")) return is_scalar(v);
    if (!strcmp(k, "medium")) {
        const char *m = jv_str(v);
        return m && podns::read_medium(m, strlen(m)) && !strcmp(podns::read_medium(m, strlen(m)), m);
    }
    if (!strcmp(k, "trailers")) return is_list_of(v, kMaxTrailers, "url");
    if (!strcmp(k, "podroll") || !strcmp(k, "remote_items"))
        return is_data_list(v, kMaxRemoteItems);
    // Checks the list and its cap alone; the entry point runs check_item_json on the elements.
    if (!strcmp(k, "live_items"))
        return jv_is_array(v) && jv_count(v) >= 1 && jv_count(v) <= kMaxLiveItems;
    return check_shared_ext(k, v);
}

// Declared ahead because the entry point calls it; the second unnamed namespace below is the same
// one, so the definition there matches.
void check_item_json(const jval *it);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *xml = reinterpret_cast<const char *>(data);
    // The bytes as one text: the escaping behind every answer's strings.
    check_escaping(xml, size);

    const char *walk = ovpod_utf8_check_on(simd_path::walk, data, size);
    for (simd_path p : {simd_path::portable, simd_path::sse2, simd_path::avx2}) {
        const char *m = ovpod_utf8_check_on(p, data, size);
        // Equal pointers cover the case where both accept the input (null); otherwise both must
        // refuse it with the same words.
        FUZZ_CHECK(m == walk || (m && walk && strcmp(m, walk) == 0));
    }

    feed_t f;
    char perr[160];
    int rc = ovpod_feed_parse(xml, size, &f, perr, sizeof perr);
    check_msg(perr, sizeof perr);
    // The size test keeps memchr away from data when the input is empty, where the pointer may be
    // null.
    check_model(f, rc, size && memchr(data, 0, size));
    // Saved before the model is freed, to be compared with the number of items in the JSON.
    int nitems = f.nitems;
    ovpod_feed_free(&f);

    char *out = nullptr;
    char err[160];
    int r = ovpod_parse_feed(xml, static_cast<int64_t>(size), &out, err, sizeof err);
    check_msg(err, sizeof err);
    // The exported call parses the same bytes again and must end with the same code as the
    // internal parser.
    FUZZ_CHECK(r == rc);
    if (r != 0) {
        // A failure hands out no text, so the early return leaves nothing to free.
        FUZZ_CHECK(out == nullptr && err[0] != 0);
        return 0;
    }
    FUZZ_CHECK(err[0] == 0);
    jdoc *d = must_parse_json(out);
    const jval *root = jdoc_root(d);
    // "title", "image", "format" and "items" are always written, so "items" sits at index 3 and
    // the optional members start at 4.
    FUZZ_CHECK(jv_is_object(root) && jv_count(root) >= 4);
    FUZZ_CHECK(strcmp(jv_key(root, 3), "items") == 0);
    // The order matters: check_optional only moves forward through this table, so "link" written
    // before "author" fails. A new member belongs at the place where the export writes it, before
    // the closing nullptr.
    static const char *const kFeedFacts[] = {
        "author", "description", "link", "language", "new_feed_url", "podcast_guid", "locked",
        "itunes_type", "next_page", "funding",
        // the extension's
        "persons", "categories", "subtitle", "owner", "keywords", "complete", "medium", "trailers",
        "update_frequency", "podroll", "publisher", "remote_items", "value", "images", "locations",
        "license", "chat", "txt", "block", "live_items", nullptr};
    check_optional(root, 4, kFeedFacts, [](const char *k, const jval *v) {
        // Tested ahead of the general branch, which would accept the list by its count and leave
        // its items unchecked.
        if (strcmp(k, "live_items") == 0) {
            FUZZ_CHECK(check_feed_ext(k, v));
            for (size_t i = 0; i < jv_count(v); i++)
                check_item_json(jv_at(v, i));
        } else if (int x = check_feed_ext(k, v); x >= 0) {
            FUZZ_CHECK(x == 1);
        } else if (strcmp(k, "locked") == 0) {
            FUZZ_CHECK(is_scalar(v));
        } else if (strcmp(k, "funding") == 0) {
            FUZZ_CHECK(jv_is_array(v) && jv_count(v) >= 1);
            for (size_t i = 0; i < jv_count(v); i++)
                FUZZ_CHECK(jv_is_string(jv_get(jv_at(v, i), "url")));
        } else {
            FUZZ_CHECK(jv_is_string(v));
        }
    });
    const jval *items = jv_get(root, "items");
    // The export must neither drop nor add an item against the model parsed above.
    FUZZ_CHECK(jv_is_array(items) && jv_count(items) == static_cast<size_t>(nitems));
    for (size_t i = 0; i < jv_count(items); i++)
        check_item_json(jv_at(items, i));
    jdoc_free(d);
    free(out);
    return 0;
}

namespace {

// Used for the entries of "items" and of "live_items" alike, so both have the same eight leading
// members.
void check_item_json(const jval *it) {
    static const char *const kDetails[] = {
        "description", "link", "image", "season", "episode", "episode_type", "explicit",
        "chapters", "psc_chapters", "transcripts",
        // the extension's
        "season_name", "episode_display", "persons", "alternates", "soundbites", "subtitle",
        "keywords", "itunes_title", "value", "images", "locations", "license", "social_interact",
        "chat", "txt", "status", "start_ms", "end_ms", nullptr};
    {
        FUZZ_CHECK(jv_is_object(it) && jv_count(it) >= 8);
        // Index 7 is the last of the members always present; the optional ones start at 8, in the
        // order of kDetails.
        FUZZ_CHECK(strcmp(jv_key(it, 7), "enclosure_type") == 0);
        FUZZ_CHECK(jv_is_string(jv_get(it, "id")) && jv_is_string(jv_get(it, "url")));
        check_optional(it, 8, kDetails, [](const char *k, const jval *v) {
            // -1 means the name is none of the extension's, and the branches below then judge it.
            if (int x = check_item_ext(k, v); x >= 0) {
                FUZZ_CHECK(x == 1);
            } else if (!strcmp(k, "season") || !strcmp(k, "episode") || !strcmp(k, "explicit")) {
                FUZZ_CHECK(is_scalar(v));
            } else if (!strcmp(k, "chapters")) {
                FUZZ_CHECK(jv_is_string(jv_get(v, "url")));
            } else if (!strcmp(k, "psc_chapters") || !strcmp(k, "transcripts")) {
                FUZZ_CHECK(jv_is_array(v) && jv_count(v) >= 1);
                // Only "psc_chapters" and "transcripts" reach this point, so the first letter
                // tells them apart.
                const char *first = k[0] == 'p' ? "start_ms" : "url";
                for (size_t j = 0; j < jv_count(v); j++)
                    FUZZ_CHECK(jv_is_object(jv_at(v, j)) && jv_get(jv_at(v, j), first));
            } else {
                FUZZ_CHECK(jv_is_string(v));
            }
        });
    }
}

} // namespace
