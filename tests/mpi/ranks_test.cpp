// quindaro-disk-mpi under mpirun: on any number of ranks, and however the
// work moves between them, the same documents as one process of
// quindaro-disk, and the disk usage du reports.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

const std::string MPIRUN = QD_MPIRUN;
const std::string DRIVER = std::string(QD_BUILD_DIR) + "/quindaro-disk-mpi";
const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

bool have_mpirun() { return !MPIRUN.empty() && access(MPIRUN.c_str(), X_OK) == 0; }

qdt::ProgramRun run_ranks(int n, std::vector<std::string> args) {
    // OpenMPI refuses to start as root unless told twice.
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    // The ranks of a test share one machine: shared memory only. (The TCP
    // transport also takes its locks in an order the thread checker warns
    // about, inside the MPI library.)
    setenv("OMPI_MCA_btl", "self,vader", 1);
    // The MPI library keeps what it allocates until the process ends, in
    // components it has unloaded by then: under a leak checker only the
    // driver's own modules are checked, by their tests in one process.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options = asan ? asan : "";
    if (options.find("detect_leaks=0") == std::string::npos)
        setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    std::vector<std::string> all = {"--oversubscribe", "-n", std::to_string(n), DRIVER};
    all.insert(all.end(), args.begin(), args.end());
    return qdt::run_program(MPIRUN, all);
}

// Cuts out a member whose value differs between any two runs.
void erase_member(std::string* text, const std::string& member) {
    for (size_t at = text->find(member); at != std::string::npos; at = text->find(member, at)) {
        size_t end = at + member.size();
        while (end < text->size() && (isdigit(static_cast<unsigned char>((*text)[end])) || (*text)[end] == '.')) end++;
        text->erase(at, end - at);
    }
}

// Every document a run gives: what it prints and the two files it writes.
struct documents {
    int status;
    std::string out, err, ncdu, html;
};

documents reports(const std::string& path, const std::vector<std::string>& scan_options, int ranks) {
    qdt::TempDir files;
    std::vector<std::string> args = scan_options;
    for (const char* a : {"--summary", "--json", "--top", "25", "--extensions"}) args.push_back(a);
    args.push_back("--export-ncdu=" + (files / "scan.json"));
    args.push_back("--html=" + (files / "scan.html"));
    args.push_back(path);
    qdt::ProgramRun run = ranks > 0 ? run_ranks(ranks, args) : qdt::run_program(PROGRAM, args);
    documents d{run.status, run.out, run.err, qdt::read_file(files / "scan.json"), qdt::read_file(files / "scan.html")};
    erase_member(&d.out, "\"scan_time_ms\":");
    erase_member(&d.ncdu, "\"timestamp\":");
    return d;
}

void expect_same(const documents& one, const documents& many) {
    EXPECT_EQ(many.status, one.status) << many.err;
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.ncdu, one.ncdu);
    EXPECT_EQ(many.html, one.html);
    EXPECT_FALSE(many.out.empty());
}

// The "disk_usage" member of the summary, the first line.
std::string summary_usage(const std::string& out) {
    size_t at = out.find("\"disk_usage\":");
    if (at == std::string::npos) return "";
    at += 13;
    return out.substr(at, out.find_first_not_of("0123456789", at) - at);
}

std::string du_bytes(const std::string& path) {
    qdt::ProgramRun du = qdt::run_program("/usr/bin/du", {"-s", "-B1", path});
    return du.out.substr(0, du.out.find_first_of(" \t"));
}

// A tree with most of what a walk meets: many directories at many depths,
// names of one file in distant directories, links, empty directories,
// names with any bytes, a cache directory and files to exclude.
void make_tree(const qdt::TempDir& dir) {
    for (int a = 0; a < 5; a++)
        for (int b = 0; b < 4; b++)
            for (int c = 0; c < 3; c++) {
                std::string d = "t" + std::to_string(a) + "/m" + std::to_string(b) + "/l" + std::to_string(c);
                dir.mkdir(d + "/empty");
                for (int f = 0; f < 4; f++)
                    dir.file(d + "/f" + std::to_string(f) + (f % 2 ? ".log" : ".dat"), 1000 * a + 100 * b + 10 * c + f);
            }
    std::string deep = "deep";
    for (int i = 0; i < 40; i++) deep += "/level" + std::to_string(i);
    dir.file(deep + "/bottom.txt", 5000);
    dir.file("big.img", 50 << 20, true);
    dir.file("shared.bin", 12000);
    ASSERT_EQ(link((dir / "shared.bin").c_str(), (dir / "t1/m0/l2/again.bin").c_str()), 0);
    ASSERT_EQ(link((dir / "shared.bin").c_str(), (dir / "t4/m3/l0/third.bin").c_str()), 0);
    dir.file("odd/new\nline/\xff\xfe.bin", 321);
    dir.file("odd/quote\"back\\slash", 12);
    dir.symlink("t0", "link-to-t0");
    dir.symlink("nowhere", "dangling");
    dir.file("cache/CACHEDIR.TAG", 0);
    {
        FILE* tag = fopen((dir / "cache/CACHEDIR.TAG").c_str(), "w");
        ASSERT_NE(tag, nullptr);
        fputs("Signature: 8a477f597d28d172789f06886806bc55\n", tag);
        fclose(tag);
    }
    dir.file("cache/stuff/blob", 7777);
}

class Ranks : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        s_tree = new qdt::TempDir;
        make_tree(*s_tree);
        s_corpus = new qdt::TempDir;
        std::string corpus = *s_corpus / "synthetic";
        qdt::ProgramRun gen = qdt::run_program(std::string(QD_BUILD_DIR) + "/bench/qd_gen_corpus",
                                               {"synthetic", corpus, "--entries", "200000", "--seed", "7"});
        ASSERT_EQ(gen.status, 0) << gen.err;
    }
    static void TearDownTestSuite() {
        delete s_tree;
        delete s_corpus;
    }
    void SetUp() override {
        if (!have_mpirun()) GTEST_SKIP() << "mpirun is missing";
    }
    static qdt::TempDir* s_tree;
    static qdt::TempDir* s_corpus;
};
qdt::TempDir* Ranks::s_tree;
qdt::TempDir* Ranks::s_corpus;

TEST_F(Ranks, EveryRankCountGivesTheDocumentsOfOneProcess) {
    for (const std::string& path : {s_tree->path(), *s_corpus / "synthetic"}) {
        SCOPED_TRACE(path);
        documents one = reports(path, {}, 0);
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(summary_usage(one.out), du_bytes(path));
        for (int n : {1, 2, 3, 4, 7}) {
            SCOPED_TRACE(std::to_string(n) + " ranks");
            documents many = reports(path, {}, n);
            expect_same(one, many);
            EXPECT_EQ(summary_usage(many.out), du_bytes(path));
        }
    }
}

TEST_F(Ranks, ScanOptionsActAsInOneProcess) {
    const std::vector<std::vector<std::string>> cases = {
        {"-d", "2"},
        {"--read-depth", "2"},
        {"--read-depth", "5", "-d", "3"},
        {"--exclude", "*.log", "--exclude", "empty", "--exclude-caches"},
        {"--exclude", "t1/m2", "--exclude", "deep/level0/level1/*"},
        {"-x"},
        {"--apparent-size"},
    };
    for (const auto& options : cases) {
        SCOPED_TRACE(options[0]);
        documents one = reports(s_tree->path(), options, 0);
        ASSERT_EQ(one.status, 0) << one.err;
        expect_same(one, reports(s_tree->path(), options, 3));
    }
}

// Tiny batches (every directory a unit, one unit a request), a rank that is
// slow on every unit, and units held back on their way: the work moves
// differently each time, the result does not.
TEST_F(Ranks, StealingStragglersAndLateDeliveryChangeNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--test-batch", "1"},
        {"--test-slow-rank", "1"},
        {"--test-slow-rank", "0", "--test-batch", "1"},
        {"--test-delay-work", "40", "--test-batch", "2"},
    };
    std::string path = *s_corpus / "synthetic";
    documents one = reports(path, {}, 0);
    ASSERT_EQ(one.status, 0) << one.err;
    for (const auto& options : cases) {
        SCOPED_TRACE(options[0] + " " + options[1]);
        expect_same(one, reports(path, options, 4));
    }
}

TEST_F(Ranks, AFailingRankFailsTheRunAndSaysWhich) {
    qdt::ProgramRun run = run_ranks(3, {"--summary", "--test-fail-rank", "2", s_tree->path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("quindaro-disk-mpi: rank 2: failing as the test asked\n"), std::string::npos) << run.err;
}

TEST_F(Ranks, APathNoRankCanScanIsAUsageError) {
    qdt::ProgramRun run = run_ranks(2, {"--summary", *s_tree / "missing"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("quindaro-disk-mpi: rank 0: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
}

TEST_F(Ranks, OptionsTheDriverCannotHonourAreRefused) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-L"}, {"--test-batch", "0"}, {"--bogus"}}) {
        qdt::ProgramRun run = run_ranks(2, {args.begin(), args.end()});
        EXPECT_EQ(run.status, 2) << args[0];
        EXPECT_NE(run.err.find("quindaro-disk-mpi: "), std::string::npos) << run.err;
    }
}

}  // namespace
