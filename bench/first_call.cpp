// The first ovpod_parse_feed after dlopen against the next ones, each sample
// in a fresh process (posix_spawn of this program), the way a host meets the
// plug-in. The child reads the feeds from files, loads the library and
// times each call; the parent takes medians over the samples.
//
// Ways of loading, run in turn within each sample round so load from
// elsewhere hits them alike:
//   lazy   dlopen(RTLD_LAZY), the 100 KB feed three times
//   now    dlopen(RTLD_NOW): every symbol bound in dlopen, not in the call
//   tiny   lazy, a 1-item feed twice first: what the first call pays once
//          per process, apart from what it pays per byte of the first feed
//   heap   lazy, in a process whose heap was grown and touched beforehand
//          (and kept): the share of the first call that is fresh pages
//   host   lazy, the body read as a download arrives: 16 KB pieces into a
//          buffer that doubles, so the heap holds freed pages as a host's does
//   warm   heap and now, and every page of the library's mappings read
//          after dlopen: what is left is caches and predictors gone cold
//
// Usage: ovpod_first_call [--samples=N] [--lib=PATH]
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "feedgen.h"

extern char **environ;

namespace {

using parse_fn = int (*)(const char *, int64_t, char **, char *, int);

double now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

long minor_faults() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// The whole file in a malloc'd block, read at once or, grown, in 16 KB
// pieces into a buffer that doubles from 16 KB.
char *slurp(const char *path, size_t *n, bool grown) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    off_t sz = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    size_t cap = grown ? 16384 : static_cast<size_t>(sz) + 1;
    char *p = static_cast<char *>(malloc(cap));
    size_t got = 0;
    while (p && got < static_cast<size_t>(sz)) {
        if (cap - got < 16384 + 1 && grown) {
            char *q = static_cast<char *>(realloc(p, cap * 2));
            if (!q) break;
            p = q;
            cap *= 2;
        }
        size_t want = grown ? 16384 : static_cast<size_t>(sz) - got;
        ssize_t r = read(fd, p + got, want);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (!p || got != static_cast<size_t>(sz)) {
        free(p);
        return nullptr;
    }
    p[got] = 0;
    *n = got;
    return p;
}

// Reads a byte of every page the library's loadable segments map.
int touch_pages(dl_phdr_info *info, size_t, void *lib) {
    if (!info->dlpi_name || !strstr(info->dlpi_name, static_cast<const char *>(lib))) return 0;
    volatile unsigned char sink = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t a = (info->dlpi_addr + ph.p_vaddr) & ~uintptr_t(4095);
        for (uintptr_t e = info->dlpi_addr + ph.p_vaddr + ph.p_memsz; a < e; a += 4096)
            sink = sink + *reinterpret_cast<const unsigned char *>(a);
    }
    return 1;
}

// Prints: dlopen µs and faults, then µs and faults of each call.
int child(const char *mode, const char *feed, const char *tiny, const char *lib) {
    size_t nf = 0, nt = 0;
    char *small = slurp(tiny, &nt, false);
    char *body = slurp(feed, &nf, strcmp(mode, "host") == 0);
    if (!body || !small) return 2;
    bool tiny_first = strcmp(mode, "tiny") == 0, warm = strcmp(mode, "warm") == 0;
    if (strcmp(mode, "heap") == 0 || warm) {
        // Keep whatever is freed in the heap, and give it pages now.
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
        size_t sz = 8u << 20;
        char *warm = static_cast<char *>(malloc(sz));
        if (!warm) return 2;
        memset(warm, 1, sz);
        asm volatile("" : : "r"(warm) : "memory");
        free(warm);
    }
    long f0 = minor_faults();
    double t0 = now_us();
    void *h = dlopen(lib, strcmp(mode, "now") == 0 || warm ? RTLD_NOW : RTLD_LAZY);
    double t1 = now_us();
    long f1 = minor_faults();
    if (!h) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    if (warm) {
        const char *base = strrchr(lib, '/');
        dl_iterate_phdr(touch_pages, const_cast<char *>(base ? base + 1 : lib));
    }
    auto parse = reinterpret_cast<parse_fn>(dlsym(h, "ovpod_parse_feed"));
    if (!parse) return 2;
    printf("%.2f %ld", t1 - t0, f1 - f0);
    int calls = tiny_first ? 4 : 3;
    for (int i = 0; i < calls; i++) {
        bool t = tiny_first && i < 2;
        char *out = nullptr;
        char err[160];
        long fa = minor_faults();
        double a = now_us();
        int rc = parse(t ? small : body, static_cast<int64_t>(t ? nt : nf), &out, err, sizeof err);
        double b = now_us();
        long fb = minor_faults();
        free(out);
        if (rc) {
            fprintf(stderr, "parse failed: %s\n", err);
            return 2;
        }
        printf(" %.2f %ld", b - a, fb - fa);
    }
    printf("\n");
    return 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool write_file(const std::string &path, const std::string &s) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(s.data(), 1, s.size(), f) == s.size();
    return fclose(f) == 0 && ok;
}

// One child's line of figures, or empty on failure.
std::vector<double> run_child(const char *self, const char *mode, const std::string &feed,
                              const std::string &tiny, const char *lib) {
    int fd[2];
    if (pipe(fd)) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
    posix_spawn_file_actions_addclose(&fa, fd[0]);
    std::string m = mode;
    const char *argv[] = {self, "--child", m.c_str(), feed.c_str(), tiny.c_str(), lib, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, self, &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fd[1]);
    std::string line;
    char buf[512];
    ssize_t r;
    while ((r = read(fd[0], buf, sizeof buf)) > 0)
        line.append(buf, static_cast<size_t>(r));
    close(fd[0]);
    int st = 0;
    if (rc || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st)) return {};
    std::vector<double> v;
    const char *p = line.c_str();
    char *end;
    for (double x = strtod(p, &end); end != p; x = strtod(p, &end)) {
        v.push_back(x);
        p = end;
    }
    return v;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 6 && strcmp(argv[1], "--child") == 0)
        return child(argv[2], argv[3], argv[4], argv[5]);
    int samples = 15;
    const char *lib = OVPOD_SO_PATH;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--samples=", 10) == 0)
            samples = std::max(1, atoi(argv[i] + 10));
        else if (strncmp(argv[i], "--lib=", 6) == 0)
            lib = argv[i] + 6;
        else {
            fprintf(stderr, "usage: %s [--samples=N] [--lib=PATH]\n", argv[0]);
            return 1;
        }
    }
    char dir[] = "/tmp/ovpod-first-call-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    // The same 100 KB feed as the main benchmark's rss_100KB, and one item.
    std::string feed = std::string(dir) + "/feed.xml", tiny = std::string(dir) + "/tiny.xml";
    bool ok = write_file(feed, feedgen::make({feedgen::kind::rss, 50, feedgen::notes::typical, 5,
                                              100000})) &&
              write_file(tiny, feedgen::make({feedgen::kind::rss, 1, feedgen::notes::typical, 6,
                                              3000}));
    const char *modes[] = {"lazy", "now", "tiny", "heap", "host", "warm"};
    const int nmodes = 6;
    std::vector<std::vector<double>> got[nmodes];
    char self[4096];
    ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sl <= 0) ok = false;
    else
        self[sl] = 0;
    for (int s = 0; ok && s < samples; s++)
        for (int k = 0; k < nmodes; k++) {
            int m = (k + s) % nmodes;
            std::vector<double> v = run_child(self, modes[m], feed, tiny, lib);
            size_t want = m == 2 ? 10 : 8;
            if (v.size() != want) {
                fprintf(stderr, "sample of '%s' failed (%s)\n", modes[m], lib);
                ok = false;
                break;
            }
            got[m].push_back(v);
        }
    unlink(feed.c_str());
    unlink(tiny.c_str());
    rmdir(dir);
    if (!ok) return 1;

    auto col = [&](int m, size_t i) {
        std::vector<double> c;
        for (const auto &v : got[m])
            c.push_back(v[i]);
        return median(c);
    };
    // Median over the samples of each process's own first / second.
    auto ratio = [&](int m, size_t a, size_t b) {
        std::vector<double> c;
        for (const auto &v : got[m])
            c.push_back(v[a] / v[b]);
        return median(c);
    };
    printf("\nFirst ovpod_parse_feed after dlopen, 100 KB feed (%d fresh processes per way, "
           "medians; µs, minor page faults)\n",
           samples);
    printf("%-6s | %9s %6s | %9s %6s | %9s %6s | %9s %6s | %-17s\n", "way", "dlopen", "flt",
           "1st", "flt", "2nd", "flt", "3rd", "flt", "1st/2nd <= 1.5");
    for (int m = 0; m < nmodes; m++) {
        size_t o = m == 2 ? 6 : 2; // the first call on the 100 KB feed
        double r = ratio(m, o, o + 2);
        char third[32] = "        -      -";
        if (m != 2) snprintf(third, sizeof third, "%9.1f %6.0f", col(m, 6), col(m, 7));
        printf("%-6s | %9.1f %6.0f | %9.1f %6.0f | %9.1f %6.0f | %s | %6.2fx %s\n", modes[m],
               col(m, 0), col(m, 1), col(m, o), col(m, o + 1), col(m, o + 2), col(m, o + 3),
               third, r, r <= 1.5 ? "ok" : "MISSED");
    }
    printf("tiny: the 1-item feed (%s) first %.1f µs (%.0f faults), second %.1f µs (%.0f faults); "
           "the 100 KB columns are the calls after them\n",
           "3 KB", col(2, 2), col(2, 3), col(2, 4), col(2, 5));
    return 0;
}
