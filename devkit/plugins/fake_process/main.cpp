// Stand-in plugin process.
//
//   PlovinCore.exe [--report=FILE] [--exit=CODE] [--children=N] [anything...]
//
// --children=N forks N children that run until killed; their ids are
// reported as child=<pid>.
// --report=FILE writes, relative to the working folder, one line per fact:
//   pid=<pid>, cwd=<folder>, arg=<argv[i]> for each argument, fd=<n> for
//   each open descriptor above 2, session_leader=<0|1>, stdin=<target of fd 0>.
// The file appears complete (written beside it, then renamed). With --exit
// the process ends with CODE at once; otherwise it runs until killed.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string link_target(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::vector<int> open_fds() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
        fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
}

void write_report(const std::string& file, int argc, char** argv, const std::vector<pid_t>& children) {
    const std::string tmp = file + ".part";
    const std::vector<int> fds = open_fds();  // before the report's own descriptor
    {
        std::ofstream out(tmp, std::ios::trunc);
        char cwd[4096];
        out << "pid=" << ::getpid() << "\n";
        out << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
        for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
        for (int fd : fds) out << "fd=" << fd << "\n";
        out << "session_leader=" << (::getsid(0) == ::getpid() ? 1 : 0) << "\n";
        out << "stdin=" << link_target("/proc/self/fd/0") << "\n";
        for (pid_t child : children) out << "child=" << child << "\n";
    }
    std::rename(tmp.c_str(), file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string report;
    int exit_code = -1;
    int children = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with("--children=")) children = std::atoi(a.c_str() + 11);
        if (a.starts_with("--report=")) report = a.substr(9);
        if (a.starts_with("--exit=")) exit_code = std::atoi(a.c_str() + 7);
    }
    std::vector<pid_t> forked;
    for (int i = 0; i < children; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (;;) ::pause();
        }
        if (pid > 0) forked.push_back(pid);
    }
    if (!report.empty()) write_report(report, argc, argv, forked);
    if (exit_code >= 0) return exit_code;
    for (;;) ::pause();
}
