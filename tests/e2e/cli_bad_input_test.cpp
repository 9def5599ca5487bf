// The quindaro-disk program under bad input and a hostile environment: odd
// options, a path that comes and goes while the program checks and scans it,
// standard output closed, full, or cut off by a reader that stops early.
// Always a clear message and a documented exit status, never a crash, a leak
// (sanitizer builds exit non-zero on one) or a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "json_check.hpp"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

using qdt::wait_status;

// Runs the program with standard input from /dev/null. `stdout_to` names
// the file standard output goes to; empty closes standard output.
Outcome run(const std::vector<std::string>& args, const std::string& stdout_to = "") {
    qdt::TempDir io;
    std::string out = stdout_to == "-capture" ? io / "out" : stdout_to;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (out.empty()) {
            close(1);
        } else {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            close(o);
        }
        int e = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        close(e);
        std::vector<char*> argv{const_cast<char*>(PROGRAM.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PROGRAM.c_str(), argv.data());
        _exit(127);
    }
    Outcome r;
    r.status = wait_status(pid);
    if (stdout_to == "-capture") r.out = qdt::read_file(io / "out");
    r.err = qdt::read_file(io / "err");
    return r;
}

Outcome run_captured(const std::vector<std::string>& args) { return run(args, "-capture"); }

TEST(CliBadInput, OptionsThatMakeNoSense) {
    qdt::TempDir dir;
    dir.file("a.txt", 5);
    const std::vector<std::vector<std::string>> usage_errors = {
        {"--top", "-2147483649"},
        {"--top", "+5"},
        {"--top", " 5"},
        {"--top", "5 "},
        {"--top", "0x10"},
        {"--top", "1e3"},
        {"--top", ""},
        {"-d", ""},
        {"--max-depth", "-1"},
        {"--max-depth=-0"},
        {"-d", "2147483648"},
        {"--summary=1"},
        {"---json"},
        {"--"},
        {"-"},
        {"--json", "-q"},
        {"--export-ncdu="},
        {"-dL"},
        {"--top=5=5"},
    };
    for (const auto& args : usage_errors) {
        std::string shown;
        for (const auto& a : args) shown += "'" + a + "' ";
        Outcome r = run_captured(args);
        if (shown == "'--' " || shown == "'-' ") {
            // "--" alone scans "."; a lone "-" is a path: both are usable or
            // give the unusable-path status, never a crash.
            EXPECT_TRUE(r.status == 0 || r.status == 2) << shown << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 2) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err.rfind("quindaro-disk: ", 0), 0u) << shown << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << shown << r.err;
    }
}

TEST(CliBadInput, ExtremeButValidCounts) {
    qdt::TempDir dir;
    dir.file("a.txt", 5);
    dir.file("b/c.txt", 6);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--top", "2147483647", dir.path()},
                                                 {"-d", "2147483647", "--json", dir.path()},
                                                 {"--top=0", "--top", "1", dir.path()},
                                                 {"--", dir.path()}}) {
        Outcome r = run_captured(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::stringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            qdt::JsonValue v;
            std::string error;
            EXPECT_TRUE(qdt::parse_json(line, &v, &error)) << error << ": " << line;
        }
    }
}

TEST(CliBadInput, PathThatComesAndGoes) {
    qdt::TempDir dir;
    std::string victim = dir / "victim";
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        std::string file = victim + "/f.txt";
        while (!stop.load()) {
            mkdir(victim.c_str(), 0755);
            int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) close(fd);
            unlink(file.c_str());
            rmdir(victim.c_str());
        }
    });
    int scanned = 0, refused = 0;
    for (int i = 0; i < 40; i++) {
        Outcome r = run_captured({"--summary", "--extensions", victim});
        if (r.status == 2) {
            EXPECT_EQ(r.err, "quindaro-disk: " + victim + ": No such file or directory\n");
            EXPECT_EQ(r.out, "");
            refused++;
            continue;
        }
        // It passed the check; whatever it then found (nothing, if the
        // directory went before the scan), the reports are whole. A directory
        // gone before it could be read is said so, with status 1.
        if (r.status == 1)
            EXPECT_EQ(r.err,
                      "quindaro-disk: 1 directory could not be read: " + victim + ": No such file or directory\n");
        else
            ASSERT_EQ(r.status, 0) << r.err;
        std::stringstream lines(r.out);
        int n = 0;
        for (std::string line; std::getline(lines, line); n++) {
            qdt::JsonValue v;
            EXPECT_TRUE(qdt::parse_json(line, &v)) << line;
        }
        EXPECT_EQ(n, 2);
        scanned++;
    }
    stop.store(true);
    flipper.join();
    printf("%d scanned, %d refused\n", scanned, refused);
}

TEST(CliBadInput, StandardOutputClosedOrFull) {
    qdt::TempDir dir;
    dir.file("a.txt", 5);
    // Closed: descriptor 1 does not exist at all.
    Outcome closed = run({"--json", dir.path()});
    EXPECT_EQ(closed.status, 1) << closed.err;
    EXPECT_EQ(closed.err.rfind("quindaro-disk: standard output: ", 0), 0u) << closed.err;
    // Full: every write fails with ENOSPC.
    // Every report, the exports to "-" and the help alike: the error is told once.
    if (access("/dev/full", W_OK) == 0) {
        const std::vector<std::vector<std::string>> cases = {
            {"--json", "--top", "3", dir.path()},
            {"--export-ncdu", "-", dir.path()},
            {"--html", "-", dir.path()},
            {"--summary", "--export-ncdu=-", "--json", dir.path()},
            {"--help"},
            {"--version"},
        };
        for (const std::vector<std::string>& args : cases) {
            Outcome full = run(args, "/dev/full");
            EXPECT_EQ(full.status, 1) << args[0] << ": " << full.err;
            EXPECT_EQ(full.err, "quindaro-disk: standard output: No space left on device\n") << args[0];
        }
        // An export file on a full device is named, once.
        Outcome file = run({"--export-ncdu", "/dev/full", dir.path()}, "-capture");
        EXPECT_EQ(file.status, 1);
        EXPECT_EQ(file.err, "quindaro-disk: /dev/full: No space left on device\n");
    }
}

// `quindaro-disk --json BIG | head -c 10` through a real shell, bounded by
// timeout(1): the program must end on its own once the reader has gone.
// The tree's document is about a megabyte, far more than a pipe holds.
TEST(CliBadInput, ReaderThatStopsEarly) {
    qdt::TempDir dir;
    for (int i = 0; i < 20000; i++) {
        char rel[48];
        snprintf(rel, sizeof rel, "d%d/a_long_enough_file_name_%d.txt", i % 50, i);
        dir.file(rel, 0);
    }
    for (const char* shell_cmd :
         {"set -o pipefail 2>/dev/null; \"%s\" --json \"%s\" | head -c 10 >/dev/null",
          "\"%s\" --top 20000 --json --extensions \"%s\" 2>/dev/null | head -c 10 >/dev/null"}) {
        char body[8192];
        snprintf(body, sizeof body, shell_cmd, PROGRAM.c_str(), dir.path().c_str());
        std::string full = std::string("timeout 120 bash -c '") + body + "'";
        auto start = std::chrono::steady_clock::now();
        int status = system(full.c_str());
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(WIFEXITED(status));
        // 124 is timeout's status: the program hung.
        EXPECT_NE(WEXITSTATUS(status), 124) << body;
        // pipefail shows the program's status: killed by SIGPIPE (141) or exit 1.
        if (std::string(shell_cmd).find("pipefail") != std::string::npos) {
            EXPECT_TRUE(WEXITSTATUS(status) == 141 || WEXITSTATUS(status) == 1) << WEXITSTATUS(status);
        }
        EXPECT_LT(took, std::chrono::seconds(120));
    }
}

}  // namespace
