/*
 * Keeps the host's lasting state in two SQLite files: one for subscriptions, folders, root
 * listings and episodes, one for cached HTTP answers. Opening a file makes its directory, then
 * brings its schema up to date inside one transaction. After that each State method locks the
 * mutex of the one database it uses, prepares its statements and, where several writes or a read
 * must agree, wraps them in a transaction. Errors surface as exceptions, which undo an open
 * transaction on the way out. No method here calls another while holding a lock.
 */
#include "state.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ovhost {

namespace {

// Each entry takes the schema one version further; never edit a released
// one, add the next.
const std::vector<const char *> kDataMigrations = {
    "CREATE TABLE subscriptions(id INTEGER PRIMARY KEY, url TEXT NOT NULL UNIQUE,"
    " title TEXT NOT NULL DEFAULT '', category TEXT NOT NULL DEFAULT '',"
    " added INTEGER NOT NULL);"
    "CREATE TABLE folders(folder TEXT PRIMARY KEY, source TEXT NOT NULL,"
    " name TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE roots(key TEXT PRIMARY KEY, pos INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE root_rows(key TEXT NOT NULL, pos INTEGER NOT NULL, folder TEXT NOT NULL,"
    " name TEXT NOT NULL, source TEXT NOT NULL, PRIMARY KEY(key, pos));"
    "CREATE TABLE episodes(folder TEXT NOT NULL, id TEXT NOT NULL, first_seen INTEGER NOT NULL,"
    " PRIMARY KEY(folder, id));"
    "CREATE TABLE feeds(folder TEXT PRIMARY KEY, first_refresh INTEGER NOT NULL,"
    " new_refresh INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);",
};

// An entry's position is its version: a cache file at version 1 runs only the second entry, which
// gives its existing rows an empty from_url.
const std::vector<const char *> kCacheMigrations = {
    "CREATE TABLE http(url TEXT PRIMARY KEY, status INTEGER NOT NULL, etag TEXT NOT NULL,"
    " last_modified TEXT NOT NULL, body BLOB NOT NULL, fetched_ms INTEGER NOT NULL);",
    // Validators of a redirected feed belong to the end of its chain.
    "ALTER TABLE http ADD COLUMN from_url TEXT NOT NULL DEFAULT '';",
};

std::string home_dir(const char *xdg, const char *fallback) {
    const char *x = getenv(xdg);
    // A relative or empty value counts as unset, and the path under $HOME is used, such as
    // /home/u/.cache/ovpod-host for a home of /home/u.
    if (x && x[0] == '/') return std::string(x) + "/ovpod-host";
    const char *home = getenv("HOME");
    if (!home || !*home)
        throw std::runtime_error(std::string("neither $") + xdg +
                                 " nor $HOME is set; give --state DIR");
    return std::string(home) + "/" + fallback + "/ovpod-host";
}

// mkdir -p, the last levels private.
std::string prepared(const std::string &dir) {
    // Starting at 1 steps over a leading slash, and i == size() takes the whole path: "/a/b" makes
    // "/a", then "/a/b". Levels that exist already keep their mode, since mkdir fails on them with
    // EEXIST.
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make the directory " + part + ": " + strerror(errno));
    }
    return dir;
}

// A prepared statement, finalised when it goes.
class Stmt {
  public:
    // The statement keeps a reference to the Db, which must outlive it. Should preparing fail, the
    // throw leaves no statement to finalise.
    Stmt(Db &db, const char *sql) : db_(db) {
        if (sqlite3_prepare_v2(db.raw(), sql, -1, &s_, nullptr) != SQLITE_OK) db.fail("prepare");
    }
    ~Stmt() { sqlite3_finalize(s_); }
    // Parameters count from 1. The explicit length keeps a NUL inside the text, and
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go before step().
    Stmt &bind(int i, const std::string &v) {
        if (sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK)
            db_.fail("bind");
        return *this;
    }
    // An empty string still has a non-null data pointer, so it is stored as a zero-length blob and
    // not as NULL, which the body column refuses.
    Stmt &blob(int i, const std::string &v) {
        if (sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT) != SQLITE_OK)
            db_.fail("bind");
        return *this;
    }
    Stmt &bind(int i, int64_t v) {
        if (sqlite3_bind_int64(s_, i, v) != SQLITE_OK) db_.fail("bind");
        return *this;
    }
    // True while there is a row.
    bool step() {
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) db_.fail("step");
        return false;
    }
    // Needed between runs of one statement: SQLite refuses to bind to a statement that has been
    // stepped and not reset.
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    std::string text(int c) const {
        // Reading the raw bytes serves both TEXT and BLOB columns and keeps inner NULs. The length
        // is asked for after the pointer, as SQLite advises; NULL and zero-length blobs give a
        // null pointer and so "".
        const void *p = sqlite3_column_blob(s_, c);
        int n = sqlite3_column_bytes(s_, c);
        return p ? std::string(static_cast<const char *>(p), static_cast<size_t>(n)) : "";
    }
    int64_t num(int c) const { return sqlite3_column_int64(s_, c); }
    // Counts the connection's latest finished write, so read it before another statement writes
    // and while holding the database's mutex. A row skipped by INSERT OR IGNORE counts 0.
    int changes() const { return sqlite3_changes(db_.raw()); }

  private:
    Db &db_;
    sqlite3_stmt *s_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception. A
// write transaction taken at once waits out another writer (the busy
// time-out) instead of failing when it later upgrades.
class Transaction {
  public:
    explicit Transaction(Db &db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        // Calls SQLite directly because Db::exec can throw, which a destructor must not do.
        if (!done_) sqlite3_exec(db_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        db_.exec("COMMIT");
        // Set only once COMMIT has succeeded; if it throws, the destructor still rolls back.
        done_ = true;
    }

  private:
    Db &db_;
    bool done_ = false;
};

int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::string default_data_dir() {
    return home_dir("XDG_DATA_HOME", ".local/share");
}

std::string default_cache_dir() {
    return home_dir("XDG_CACHE_HOME", ".cache");
}

Db::Db(const std::string &path, const std::vector<const char *> &migrations) : path_(path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails; it holds the message and
        // must be closed. It is null only when memory ran out.
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error(path + ": " + why);
    }
    try {
        sqlite3_busy_timeout(db_, 10000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA foreign_keys=ON");
        // The version is read under the write lock, so two processes opening the same file cannot
        // both run a migration; the second sees the version the first committed.
        Transaction t(*this);
        int64_t version = 0;
        {
            // The inner scope finalises this read before the migrations change the schema.
            Stmt s(*this, "PRAGMA user_version");
            if (s.step()) version = s.num(0);
        }
        if (version > static_cast<int64_t>(migrations.size()))
            throw std::runtime_error(path + ": written by a newer ovpod-host (schema version " +
                                     std::to_string(version) + ")");
        for (size_t v = static_cast<size_t>(version); v < migrations.size(); v++)
            exec(migrations[v]);
        if (version < static_cast<int64_t>(migrations.size()))
            exec(("PRAGMA user_version=" + std::to_string(migrations.size())).c_str());
        t.commit();
    } catch (...) {
        // Unwinding has already destroyed the Transaction, so its rollback ran on an open handle.
        // The close is needed here because ~Db does not run when the constructor throws.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Db::~Db() {
    if (db_) sqlite3_close(db_);
}

// Runs every statement in the text, as migrations with several need, and discards result rows.
// Running out of memory becomes std::bad_alloc, other errors a runtime_error with the path.
void Db::exec(const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string why = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        if (sqlite3_errcode(db_) == SQLITE_NOMEM) throw std::bad_alloc();
        throw std::runtime_error(path_ + ": " + why);
    }
}

// Call it straight after the failing SQLite call, since the error code and message belong to the
// connection's latest call.
void Db::fail(const std::string &what) const {
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) throw std::bad_alloc();
    throw std::runtime_error(path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

State::State(const std::string &data_dir, const std::string &cache_dir)
    : data_(prepared(data_dir) + "/data.db", kDataMigrations),
      cache_(prepared(cache_dir) + "/cache.db", kCacheMigrations) {}

std::vector<StoredSub> State::subscriptions() {
    std::lock_guard<std::mutex> lock(data_.mu());
    std::vector<StoredSub> out;
    Stmt s(data_, "SELECT url, title, category, added FROM subscriptions ORDER BY id");
    while (s.step())
        out.push_back({s.text(0), s.text(1), s.text(2), s.num(3)});
    return out;
}

// Returns how many addresses were new: a, a, b with b already stored gives 1. Known ones keep
// their title, category and time, and the `added` field passed in is ignored in favour of the
// current time.
size_t State::subscribe(const std::vector<StoredSub> &subs) {
    std::lock_guard<std::mutex> lock(data_.mu());
    Transaction t(data_);
    Stmt s(data_, "INSERT OR IGNORE INTO subscriptions(url, title, category, added)"
                  " VALUES(?, ?, ?, ?)");
    size_t added = 0;
    int64_t now = now_s();
    for (const StoredSub &sub : subs) {
        s.bind(1, sub.url).bind(2, sub.title).bind(3, sub.category).bind(4, now);
        s.step();
        added += static_cast<size_t>(s.changes());
        s.reset();
    }
    t.commit();
    return added;
}

// Matches the address exactly and removes only the subscription row; folders, root listings and
// recorded episodes stay. False means there was no such row.
bool State::unsubscribe(const std::string &url) {
    std::lock_guard<std::mutex> lock(data_.mu());
    Transaction t(data_);
    Stmt s(data_, "DELETE FROM subscriptions WHERE url = ?");
    s.bind(1, url).step();
    bool gone = s.changes() > 0;
    t.commit();
    return gone;
}

void State::remember_folders(const std::string &source, const std::vector<FolderRow> &rows) {
    std::lock_guard<std::mutex> lock(data_.mu());
    Transaction t(data_);
    // Clearing the source's old rows first drops folders it no longer lists. A folder recorded
    // under another source is untouched.
    Stmt del(data_, "DELETE FROM folders WHERE source = ?");
    del.bind(1, source).step();
    // A folder found through two sources keeps the first that told of it.
    Stmt s(data_, "INSERT OR IGNORE INTO folders(folder, source, name) VALUES(?, ?, ?)");
    for (const FolderRow &r : rows) {
        s.bind(1, r.id).bind(2, source).bind(3, r.name);
        s.step();
        s.reset();
    }
    t.commit();
}

void State::remember_root(const std::string &key, const std::vector<FolderRow> &rows) {
    std::lock_guard<std::mutex> lock(data_.mu());
    Transaction t(data_);
    Stmt del(data_, "DELETE FROM root_rows WHERE key = ?");
    del.bind(1, key).step();
    Stmt s(data_, "INSERT INTO root_rows(key, pos, folder, name, source) VALUES(?, ?, ?, ?, ?)");
    int64_t pos = 0;
    for (const FolderRow &r : rows) {
        s.bind(1, key).bind(2, ++pos).bind(3, r.id).bind(4, r.name).bind(5, r.source);
        s.step();
        s.reset();
    }
    // Written even for an empty listing, which is how root() tells a known empty listing from one
    // never stored. Three rows take positions 1 to 3, and pos here ends as 3.
    Stmt k(data_, "INSERT OR REPLACE INTO roots(key, pos) VALUES(?, ?)");
    k.bind(1, key).bind(2, pos).step();
    t.commit();
}

std::string State::source_of(const std::string &folder) {
    std::lock_guard<std::mutex> lock(data_.mu());
    Stmt s(data_, "SELECT source FROM folders WHERE folder = ?");
    s.bind(1, folder);
    // An unknown folder gives "", the same as a stored empty text.
    return s.step() ? s.text(0) : "";
}

std::string State::folder_name(const std::string &folder) {
    std::lock_guard<std::mutex> lock(data_.mu());
    Stmt s(data_, "SELECT name FROM folders WHERE folder = ?");
    s.bind(1, folder);
    return s.step() ? s.text(0) : "";
}

bool State::root(const std::string &key, std::vector<FolderRow> &rows) {
    std::lock_guard<std::mutex> lock(data_.mu());
    // Cleared before the lookup, so the caller's old rows are gone even when this returns false.
    rows.clear();
    Stmt k(data_, "SELECT pos FROM roots WHERE key = ?");
    if (!k.bind(1, key).step()) return false;
    Stmt s(data_, "SELECT folder, name, source FROM root_rows WHERE key = ? ORDER BY pos");
    s.bind(1, key);
    while (s.step())
        rows.push_back({s.text(0), s.text(1), s.text(2)});
    return true;
}

int64_t State::begin_refresh() {
    std::lock_guard<std::mutex> lock(data_.mu());
    Transaction t(data_);
    // The first call stores 1 and each later one adds 1. Raising and reading it in one transaction
    // gives two processes different numbers.
    data_.exec("INSERT INTO meta(key, value) VALUES('refresh', 1)"
               " ON CONFLICT(key) DO UPDATE SET value = value + 1");
    Stmt s(data_, "SELECT value FROM meta WHERE key = 'refresh'");
    int64_t n = s.step() ? s.num(0) : 1;
    t.commit();
    return n;
}

// The first recording of a folder is its baseline: refresh 4 with a, b returns 0 and marks nothing
// new. Refresh 5 with b, c adds only c, sets new_refresh to 5 and returns 1. Refresh 6 with
// nothing unseen leaves new_refresh at 5, so c stays new.
size_t State::record_episodes(const std::string &folder, const std::vector<std::string> &ids,
                              int64_t refresh) {
    std::lock_guard<std::mutex> lock(data_.mu());
    Transaction t(data_);
    Stmt f(data_, "INSERT OR IGNORE INTO feeds(folder, first_refresh) VALUES(?, ?)");
    f.bind(1, folder).bind(2, refresh).step();
    // Must be read before the episode inserts, which replace the connection's change count.
    bool first = f.changes() > 0;
    Stmt s(data_, "INSERT OR IGNORE INTO episodes(folder, id, first_seen) VALUES(?, ?, ?)");
    size_t added = 0;
    for (const std::string &id : ids) {
        s.bind(1, folder).bind(2, id).bind(3, refresh);
        s.step();
        added += static_cast<size_t>(s.changes());
        s.reset();
    }
    if (!first && added) {
        Stmt u(data_, "UPDATE feeds SET new_refresh = ? WHERE folder = ?");
        u.bind(1, refresh).bind(2, folder).step();
    }
    t.commit();
    return first ? 0 : added;
}

std::set<std::string> State::new_episodes(const std::string &folder) {
    std::lock_guard<std::mutex> lock(data_.mu());
    std::set<std::string> out;
    // Only episodes first seen in the folder's latest refresh that found something count as new,
    // so once a later refresh adds d, c drops out. A new_refresh of 0 means none since the
    // baseline.
    Stmt s(data_, "SELECT e.id FROM episodes e JOIN feeds f ON f.folder = e.folder"
                  " WHERE e.folder = ? AND f.new_refresh > 0 AND e.first_seen = f.new_refresh");
    s.bind(1, folder);
    while (s.step())
        out.insert(s.text(0));
    return out;
}

// On a miss `out` is left as it was. The column numbers below follow the order of the SELECT list.
bool State::cached(const std::string &url, CachedBody &out) {
    std::lock_guard<std::mutex> lock(cache_.mu());
    Stmt s(cache_, "SELECT status, etag, last_modified, body, fetched_ms, from_url FROM http"
                   " WHERE url = ?");
    s.bind(1, url);
    if (!s.step()) return false;
    out.status = static_cast<long>(s.num(0));
    out.etag = s.text(1);
    out.last_modified = s.text(2);
    out.body = s.text(3);
    out.fetched_ms = s.num(4);
    out.from = s.text(5);
    return true;
}

void State::store(const std::string &url, const CachedBody &c) {
    std::lock_guard<std::mutex> lock(cache_.mu());
    // Replaces the whole row for the address, so every field of `c` must be filled in, not just
    // the changed ones.
    Stmt s(cache_, "INSERT OR REPLACE INTO http(url, status, etag, last_modified, body,"
                   " fetched_ms, from_url) VALUES(?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, url).bind(2, static_cast<int64_t>(c.status)).bind(3, c.etag);
    s.bind(4, c.last_modified).blob(5, c.body).bind(6, c.fetched_ms).bind(7, c.from).step();
}

// Renews only the time and keeps body and validators. An address that is not stored changes
// nothing and raises no error.
void State::touch(const std::string &url, int64_t fetched_ms) {
    std::lock_guard<std::mutex> lock(cache_.mu());
    Stmt s(cache_, "UPDATE http SET fetched_ms = ? WHERE url = ?");
    s.bind(1, fetched_ms).bind(2, url).step();
}

} // namespace ovhost
