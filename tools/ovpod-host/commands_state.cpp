// The commands of what lasts between runs: subscriptions and refresh.
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "format.h"
#include "host.h"
#include "opml.h"

namespace ovhost {

namespace {

// The day is in UTC, so it does not depend on the machine's time zone: 0 gives "1970-01-01".
std::string fmt_day(int64_t s) {
    time_t t = static_cast<time_t>(s);
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return "?";
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

} // namespace

// Gathers addresses from the arguments, the URL options and the OPML files, then stores them in
// one call. With print false the files are still read and checked, but the state is left alone.
int cmd_subscribe(Host &h, bool print) {
    std::vector<StoredSub> subs;
    // args[0] is the command word itself, so the addresses start at index 1.
    std::vector<std::string> urls(h.opt.args.begin() + 1, h.opt.args.end());
    urls.insert(urls.end(), h.opt.urls.begin(), h.opt.urls.end());
    for (std::string &u : usable_only("subscribe", urls))
        subs.push_back({u, "", "", 0});
    // Counted before filtering, so that giving no address at all (a usage error below) stays
    // distinct from giving addresses that were all refused (exit code 1).
    size_t given = urls.size();
    for (const std::string &f : h.opt.opml_files) {
        std::vector<Outline> outlines;
        try {
            // bad_alloc is itself a std::exception, so its handler has to come first; otherwise
            // running out of memory would be reported as a fault of the file f.
            outlines = read_opml_outlines(read_file(f, kBodyCap));
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            throw std::runtime_error(f + ": " + e.what());
        }
        if (outlines.empty())
            throw std::runtime_error(f + ": no subscription (outline with an xmlUrl)");
        given += outlines.size();
        for (Outline &o : outlines) {
            if (usable_only(f, {o.url}).empty()) continue;
            subs.push_back({o.url, o.title, o.category, 0});
        }
    }
    if (!given) throw UsageError("subscribe takes addresses (URL...) or --opml FILE");
    if (!print) return 0;
    // Read before subscribe changes the list, since the total printed below is this size plus the
    // number added.
    size_t before = h.state->subscriptions().size();
    size_t added = h.state->subscribe(subs);
    printf("%s added, %s in all\n", plural(added, "subscription", "subscriptions").c_str(),
           std::to_string(before + added).c_str());
    return subs.empty() ? 1 : 0;
}

// Takes a row number or an address. A row is looked up in the order subscriptions() returns, the
// same order cmd_subscriptions numbers from 1, so row 1 is subs[0]. With print false a row that is
// too high is still refused, but whether an address is subscribed is not tested.
int cmd_unsubscribe(Host &h, bool print) {
    if (h.opt.args.size() != 2) throw UsageError("unsubscribe takes one ROW or URL");
    const std::string &arg = h.opt.args[1];
    std::string url = arg;
    if (is_row_number(arg)) {
        std::vector<StoredSub> subs = h.state->subscriptions();
        size_t n = std::stoul(arg);
        if (n > subs.size())
            throw std::runtime_error("there is no row " + arg + " in the subscriptions (" +
                                     plural(subs.size(), "subscription", "subscriptions") + ")");
        url = subs[n - 1].url;
    }
    if (!print) return 0;
    if (!h.state->unsubscribe(url))
        throw std::runtime_error("not subscribed: " + url +
                                 " (ovpod-host subscriptions lists them)");
    printf("unsubscribed %s\n", visible(url).c_str());
    return 0;
}

int cmd_subscriptions(Host &h, bool print) {
    if (h.opt.args.size() != 1) throw UsageError("subscriptions takes no arguments");
    if (!print) return 0;
    std::vector<StoredSub> subs = h.state->subscriptions();
    if (h.opt.json) {
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        w.StartArray();
        // The JSON carries the stored values as they are, with added as a number and empty titles
        // left empty; the table below formats the day and shows "-" instead. Passing the sizes
        // keeps a string whole even if it holds a NUL.
        for (const StoredSub &s : subs) {
            w.StartObject();
            w.Key("url");
            w.String(s.url.c_str(), static_cast<rapidjson::SizeType>(s.url.size()));
            w.Key("title");
            w.String(s.title.c_str(), static_cast<rapidjson::SizeType>(s.title.size()));
            w.Key("category");
            w.String(s.category.c_str(), static_cast<rapidjson::SizeType>(s.category.size()));
            w.Key("added");
            w.Int64(s.added);
            w.EndObject();
        }
        w.EndArray();
        printf("%s\n", sb.GetString());
        return 0;
    }
    Table t({">#", "ADDED", "~TITLE", "~CATEGORY", "~ADDRESS"});
    t.drop_order({"ADDED", "CATEGORY"});
    // Numbers the rows from 1, as cmd_unsubscribe expects, and ends up as the count for the
    // heading.
    size_t n = 0;
    for (const StoredSub &s : subs)
        t.add({std::to_string(++n), fmt_day(s.added), s.title.empty() ? "-" : s.title,
               s.category.empty() ? "-" : s.category, s.url});
    printf("%s\n%s", plural(n, "subscription", "subscriptions").c_str(),
           t.render(output_width()).c_str());
    return 0;
}

// Fetches the sources, then lists each feed folder found in them and records its episodes under
// one round number. Here print decides only about the output and the exit code: the round is begun
// and the episodes are recorded either way.
int cmd_refresh(Host &h, bool print) {
    h.need_settings("refresh");
    if (h.opt.args.size() != 1) throw UsageError("refresh takes no arguments");
    int64_t round = h.state->begin_refresh();
    // The setting is on just for the prefetch; the listings further down run with it off again.
    // stored may be null, hence the tests.
    if (h.stored) h.stored->always_ask(true);
    prefetch(h);
    if (h.stored) h.stored->always_ask(false);
    root_listing(h); // remembered for row numbers
    struct Row {
        std::string name, folder;
        size_t episodes, fresh;
    };
    std::vector<Row> rows;
    // Folder ids already handled. Two sources can name the same folder, and a second
    // record_episodes in the same round would give it a second row.
    std::set<std::string> done;
    for (size_t i = 0; i < h.urls.size(); i++) {
        // each[i] is the answer for urls[i]. A failed source is passed over here and left to
        // report_sources, so the others are still refreshed.
        if (h.each[i].code != OVRCH_OK) continue;
        rapidjson::Document d;
        d.Parse(h.each[i].json.c_str(), h.each[i].json.size());
        if (d.HasParseError() || !d.IsArray()) continue;
        // Settings with this one address, so the folder is listed from the source that named it.
        std::string settings = settings_for(h, {h.urls[i]});
        for (auto &e : d.GetArray()) {
            std::string folder = str(e, "id");
            if (!done.insert(folder).second) continue;
            Answer a = op_list(h.plugin, h.io, settings.c_str(), folder.c_str());
            if (a.code != OVRCH_OK) {
                report_failure(h, "list " + folder, a);
                continue;
            }
            rapidjson::Document l;
            l.Parse(a.json.c_str(), a.json.size());
            // Stays empty when the listing is not a JSON array; the folder then still gets a row,
            // with 0 episodes.
            std::vector<std::string> ids;
            if (!l.HasParseError() && l.IsArray())
                for (auto &ep : l.GetArray())
                    ids.push_back(str(ep, "id"));
            size_t fresh = h.state->record_episodes(folder, ids, round);
            rows.push_back({str(e, "name"), folder, ids.size(), fresh});
        }
    }
    h.progress.done();
    size_t failed = report_sources(h);
    if (!print) return 0;
    // No feed could be listed, which is a failure even without strict. When some could, failed
    // sources affect the exit code only under strict.
    if (rows.empty()) return 1;
    if (h.opt.json) {
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        w.StartArray();
        for (const Row &r : rows) {
            w.StartObject();
            w.Key("folder");
            w.String(r.folder.c_str(), static_cast<rapidjson::SizeType>(r.folder.size()));
            w.Key("name");
            w.String(r.name.c_str(), static_cast<rapidjson::SizeType>(r.name.size()));
            w.Key("episodes");
            w.Uint64(r.episodes);
            w.Key("new");
            w.Uint64(r.fresh);
            w.EndObject();
        }
        w.EndArray();
        printf("%s\n", sb.GetString());
    } else {
        Table t({">#", "~FEED", ">EPISODES", ">NEW"});
        size_t n = 0, fresh = 0;
        for (const Row &r : rows) {
            t.add({std::to_string(++n), r.name, std::to_string(r.episodes),
                   r.fresh ? std::to_string(r.fresh) : "-"});
            fresh += r.fresh;
        }
        printf("%s, %s new\n%s", plural(rows.size(), "feed", "feeds").c_str(),
               plural(fresh, "episode", "episodes").c_str(), t.render(output_width()).c_str());
    }
    return failed && h.opt.strict ? 1 : 0;
}

} // namespace ovhost
