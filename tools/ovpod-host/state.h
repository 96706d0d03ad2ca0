// What ovpod-host keeps between runs, in two SQLite databases: the data
// (subscriptions, which folder came from which source, the episodes seen)
// and the HTTP cache. Writes are transactions in WAL mode with a busy
// time-out, so two hosts at once, or a host killed half-way, lose nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace ovhost {

// $XDG_DATA_HOME/ovpod-host (else ~/.local/share/ovpod-host) and
// $XDG_CACHE_HOME/ovpod-host (else ~/.cache/ovpod-host).
std::string default_data_dir();
std::string default_cache_dir();

// One SQLite database, opened (and created, and brought to the newest
// schema) at `path`. Usable from several threads: every call takes a lock.
class Db {
  public:
    // `migrations[i]` brings the schema from version i to i + 1. Throws
    // std::runtime_error naming the file.
    Db(const std::string &path, const std::vector<const char *> &migrations);
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    sqlite3 *raw() const { return db_; }
    const std::string &path() const { return path_; }
    std::mutex &mu() { return mu_; }
    // Runs SQL without results; throws with SQLite's message.
    void exec(const char *sql);
    [[noreturn]] void fail(const std::string &what) const;

  private:
    sqlite3 *db_ = nullptr;
    std::string path_;
    std::mutex mu_;
};

struct StoredSub {
    std::string url, title, category; // category: folder names joined by "/"
    int64_t added = 0;                // seconds since 1970
};

struct CachedBody {
    long status = 0;
    std::string etag, last_modified, body;
    int64_t fetched_ms = 0;
    std::string from; // where a redirect chain ended, when it did not at the address
};

// A root listing entry remembered with the source that gave it.
struct FolderRow {
    std::string id, name, source;
};

class State {
  public:
    // Creates the directories (0700) when missing.
    State(const std::string &data_dir, const std::string &cache_dir);

    std::vector<StoredSub> subscriptions();
    // Adds the addresses not stored yet, in order, in one transaction;
    // returns how many were new.
    size_t subscribe(const std::vector<StoredSub> &subs);
    // Removes one stored address; false when it was not stored.
    bool unsubscribe(const std::string &url);

    // The folders of each source's own root listing, replacing what was
    // known of those sources, and the root listing of a set of sources
    // (named by `key`) in order.
    void remember_folders(const std::string &source, const std::vector<FolderRow> &rows);
    void remember_root(const std::string &key, const std::vector<FolderRow> &rows);
    // The source a folder came from, or "".
    std::string source_of(const std::string &folder);
    // The name a source's listing gave the folder, or "".
    std::string folder_name(const std::string &folder);
    bool root(const std::string &key, std::vector<FolderRow> &rows);

    // One refresh: a new number for it, then per folder the episode ids
    // listed; returns how many of them had not been seen in the folder
    // before (0 the first time a folder is seen: nothing is new then).
    int64_t begin_refresh();
    size_t record_episodes(const std::string &folder, const std::vector<std::string> &ids,
                           int64_t refresh);
    // The episodes first seen by the last refresh that found any new in
    // that folder.
    std::set<std::string> new_episodes(const std::string &folder);

    bool cached(const std::string &url, CachedBody &out);
    void store(const std::string &url, const CachedBody &c);
    void touch(const std::string &url, int64_t fetched_ms);

    Db &data() { return data_; }
    Db &cache() { return cache_; }

  private:
    Db data_, cache_;
};

} // namespace ovhost
