/*
 * Turns the "URL" text of a JSON settings object into a list of addresses and back, and lists each
 * address through the plug-in separately. Reading splits the text into trimmed lines, then cuts
 * the list where the plug-in would stop. Writing joins a list back into the settings. The parallel
 * listing uses that to give every address its own settings text, then shares the work among
 * threads that fill one answer slot per address.
 */
#include "sources.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace ovhost {

namespace {

constexpr size_t kMaxUrls = 64; // what the plug-in reads; later lines are ignored

} // namespace

std::vector<std::string> url_lines(const std::string &settings) {
    std::vector<std::string> urls;
    rapidjson::Document d;
    d.Parse(settings.c_str(), settings.size());
    // Unparsable settings, or a "URL" that is absent or no string, give an empty list here,
    // whereas settings_with_urls throws on unparsable text.
    if (d.HasParseError() || !d.IsObject()) return urls;
    auto m = d.FindMember("URL");
    if (m == d.MemberEnd() || !m->value.IsString()) return urls;
    const char *s = m->value.GetString();
    const char *end = s + m->value.GetStringLength();
    // Blank characters, line ends included, are skipped before a line is taken, so " a \r\n\n b"
    // gives "a" and "b" and no empty entry for the CR LF pair or the empty line.
    for (const char *p = s; p < end;) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            p++;
            continue;
        }
        const char *e = p;
        while (e < end && *e != '\n' && *e != '\r')
            e++;
        const char *t = e;
        while (t > p && (t[-1] == ' ' || t[-1] == '\t'))
            t--;
        if (t > p) urls.emplace_back(p, t);
        p = e;
    }
    return urls;
}

std::vector<std::string> configured_urls(const std::string &settings) {
    std::vector<std::string> urls = url_lines(settings);
    // The plug-in stops at a NUL too.
    for (size_t i = 0; i < urls.size(); i++) {
        size_t nul = urls[i].find('\0');
        if (nul == std::string::npos) continue;
        urls[i].resize(nul);
        // Whatever follows the NUL is dropped: lines "a", "b\0c", "d" give "a", "b". When the NUL
        // opens its line, that line goes too.
        urls.resize(urls[i].empty() ? i : i + 1);
        break;
    }
    if (urls.size() > kMaxUrls) urls.resize(kMaxUrls);
    return urls;
}

std::string settings_with_urls(const std::string &settings, const std::vector<std::string> &urls) {
    rapidjson::Document d;
    d.Parse(settings.c_str(), settings.size());
    if (d.HasParseError() || !d.IsObject())
        throw std::runtime_error("the settings are not a JSON object");
    std::string lines;
    for (const std::string &u : urls)
        lines += (lines.empty() ? "" : "\n") + u;
    // Passing the allocator copies the text into the document, and assigning or adding a RapidJSON
    // value moves it, so v is spent afterwards.
    rapidjson::Value v(lines.c_str(), static_cast<rapidjson::SizeType>(lines.size()),
                       d.GetAllocator());
    auto m = d.FindMember("URL");
    if (m != d.MemberEnd())
        m->value = v;
    else
        d.AddMember("URL", v, d.GetAllocator());
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    return std::string(sb.GetString(), sb.GetSize());
}

std::vector<Answer> list_each(const Plugin &p, const telvane_io *io, const std::string &settings,
                              const std::vector<std::string> &urls, int jobs,
                              const std::function<void(size_t, const Answer &, size_t)> &done) {
    // Built before any thread starts, so bad settings throw to the caller while there is nothing
    // to join.
    std::vector<std::string> alone;
    for (const std::string &u : urls)
        alone.push_back(settings_with_urls(settings, {u}));
    std::vector<Answer> answers(urls.size());
    std::atomic<size_t> next{0};
    std::mutex mu;
    size_t finished = 0;
    auto work = [&] {
        // The atomic increment hands each index to exactly one thread; a thread ends when it draws
        // one past the list.
        for (size_t i; (i = next++) < urls.size();) {
            Answer a;
            // An exception leaving a thread's function would end the program, so it becomes this
            // address's answer.
            try {
                a = op_list(p, io, alone[i].c_str(), "");
            } catch (...) {
                a.code = OVRCH_E_PROTOCOL;
                a.error = "out of memory";
            }
            // The lock covers the callback too, which keeps its calls one at a time and `finished`
            // rising by one.
            std::lock_guard<std::mutex> lock(mu);
            answers[i] = std::move(a);
            finished++;
            if (done) done(i, answers[i], finished);
        }
    };
    // With 8 jobs and 3 addresses this is 3: two pool threads and the caller. Zero or negative
    // jobs count as 1.
    size_t threads = std::min<size_t>(jobs > 0 ? static_cast<size_t>(jobs) : 1, urls.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; t++) {
        try {
            pool.emplace_back(work);
        } catch (...) {
            break; // fewer threads do the same work
        }
    }
    work(); // this thread is one of them
    for (std::thread &t : pool)
        t.join();
    return answers;
}

} // namespace ovhost
