// SPDX-License-Identifier: MIT
// The spelling under which a folder that ignores case lists a file, on a
// folder of the tests' own file system played as one that ignores case: a
// name that no entry spells as given reaches the one entry that differs
// from it in ASCII case alone.
#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tool/fs.hpp"
#include "tool/spelling.hpp"

namespace cf = cipherfile;
using testing_support::TempDir;
using testing_support::writeBytes;

namespace {

// Looks up a name as FAT or exFAT do: as spelled, else under the first
// entry of the same length that differs in ASCII case alone.
class IgnoringCase final : public cf::fs::FileSystem {
public:
    int fstatAt(int dir, const char* name, struct stat* st, int flags) noexcept override {
        if (cf::fs::FileSystem::fstatAt(dir, name, st, flags) == 0) return 0;
        if (errno != ENOENT) return -1;
        const std::string found = entryFor(dir, name);
        if (found.empty()) {
            errno = ENOENT;
            return -1;
        }
        return cf::fs::FileSystem::fstatAt(dir, found.c_str(), st, flags);
    }

private:
    static bool sameLetters(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (cf::asciiLower(a[i]) != cf::asciiLower(b[i])) return false;
        return true;
    }
    static std::string entryFor(int dir, const std::string& name) {
        const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* entries = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!entries) {
            if (fd >= 0) ::close(fd);
            return "";
        }
        std::string found;
        while (const dirent* e = ::readdir(entries))
            if (sameLetters(e->d_name, name)) {
                found = e->d_name;
                break;
            }
        ::closedir(entries);
        return found;
    }
};

struct Installed {
    explicit Installed(cf::fs::FileSystem& f) : previous(cf::fs::install(&f)) {}
    ~Installed() { cf::fs::install(previous); }
    cf::fs::FileSystem* previous;
};

TEST(Spelling, TheFolderListsTheNameOnlyUnderAWholeSpellingOfIt) {
    // Look-alikes beside the listed spelling: entries that begin with the
    // name, or with which the name begins, are other files.
    const struct {
        const char* what;
        std::vector<std::string> entries;
        std::string listed;
    } cases[] = {
        {"listed in other case", {"Report.key"}, "Report.key"},
        {"listed as spelled", {"report.key"}, "report.key"},
        {"an entry that the name begins", {"Report.key", "report.key.old"}, "Report.key"},
        {"an entry that the name begins, in its case", {"REPORT.KEY.OLD", "Report.key"}, "Report.key"},
        {"an entry that begins the name", {"Report.key", "REPORT.KE"}, "Report.key"},
        {"an entry of one letter", {"r", "Report.key"}, "Report.key"},
        {"an entry that begins the name and one that the name begins", {"REPORT.K", "Report.key", "report.keys"},
         "Report.key"},
        {"two spellings: which one is the folder's cannot be told", {"Report.key", "REPORT.KEY"}, "report.key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& entry : c.entries) writeBytes(dir / entry, entry);
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        IgnoringCase ignoringCase;
        std::string listed;
        {
            const Installed installed(ignoringCase);
            struct stat seen {};
            ASSERT_EQ(cf::fs::fstatAt(folder, "report.key", &seen, AT_SYMLINK_NOFOLLOW), 0);
            listed = cf::spellingInFolder(folder, "report.key", seen);
        }
        ::close(folder);
        EXPECT_EQ(listed, c.listed);
    }
}

}  // namespace
