// SPDX-License-Identifier: MIT
// File systems mounted for a test: the commands of the system that make and
// mount them, loop devices, and what this kernel has.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.hpp"

namespace mounts {

// A command of the system, from the PATH or the folders of root's tools;
// "" if there is none.
inline std::string tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (std::size_t start = 0; start < dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
        if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return "";
}

inline testing_support::RunResult command(const std::string& name, const std::vector<std::string>& args) {
    const std::string path = tool(name);
    if (path.empty()) return {"", name + " not found", 127, 0};
    testing_support::RunOptions o;
    o.beforeExec = [] { ::alarm(120); };
    return testing_support::run(path, args, o);
}

// Whether this kernel has the file system (as /proc/filesystems lists it).
inline bool kernelHas(const std::string& type) {
    std::ifstream in("/proc/filesystems");
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.rfind('\t');
        if ((tab == std::string::npos ? line : line.substr(tab + 1)) == type) return true;
    }
    return false;
}

// A sparse file of `megabytes`; "" or what went wrong.
inline std::string makeImage(const std::string& image, int megabytes) {
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot make " + image;
    const bool ok = ::ftruncate(fd, static_cast<off_t>(megabytes) << 20) == 0;
    ::close(fd);
    return ok ? "" : "cannot size " + image;
}

// A loop device over an image, detached when the object goes. The machine
// has few of them, shared with other tests: a busy set is waited for.
class Loop {
public:
    explicit Loop(const std::string& image) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        for (;;) {
            const auto r = command("losetup", {"-f", "--show", image});
            if (r.status == 0) {
                device_ = r.out.substr(0, r.out.find('\n'));
                return;
            }
            error_ = r.err;
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop() {
        if (!device_.empty()) command("losetup", {"-d", device_});
    }
    const std::string& device() const { return device_; }
    const std::string& error() const { return error_; }

private:
    std::string device_, error_;
};

// Unmounts a mount point, waiting for a busy one (a FUSE daemon that has not
// let go yet) a little.
inline void unmount(const std::string& at) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (command("umount", {at}).status == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    command("umount", {"-l", at});
}

}  // namespace mounts
