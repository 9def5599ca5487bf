// A terminal for browser tests: a tmux server of its own with one pane of a
// known size running a plain shell, and reading what that pane shows.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

// GCC 12 reports std::regex's state as maybe uninitialised under the
// sanitizers (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace qdt {

inline bool have_tool(const char* tool) {
    return system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

class Tmux {
   public:
    Tmux(int cols, int rows) : socket_("qd-tmux-" + std::to_string(getpid()) + "-" + std::to_string(counter_++)) {
        ok_ = tmux("-f /dev/null new-session -d -s t -x " + std::to_string(cols) + " -y " + std::to_string(rows) +
                   " 'env -i PATH=/usr/bin:/bin TERM=xterm-256color PS1=\"$ \" bash --norc --noprofile'") == 0;
        // The window follows resize-window, not the size of a client.
        tmux("set-option -g window-size manual");
    }
    ~Tmux() { tmux("kill-server"); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;
    bool ok() const { return ok_; }

    void type(const std::string& text) { tmux("send-keys -t t -l " + quote(text)); }
    void keys(const std::string& names) { tmux("send-keys -t t " + names); }
    void resize(int cols, int rows) {
        tmux("resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows));
    }
    // Types `command` and Enter.
    void run(const std::string& command) {
        type(command);
        keys("Enter");
    }
    // The process the pane's shell runs in the foreground (its first child); -1 when none.
    pid_t shell_child() { return shell_descendant(1); }
    // The first child of the pane's shell, or of that child for `depth` 2, and so on; -1 when none.
    pid_t shell_descendant(int depth) {
        std::string cmd = "tmux -L " + socket_ + " display -p -t t '#{pane_pid}' 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        int pid = -1;
        if (fscanf(p, "%d", &pid) != 1) pid = -1;
        pclose(p);
        for (int i = 0; i < depth && pid > 0; i++) {
            std::string children =
                read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
            pid = children.empty() ? -1 : std::stoi(children);
        }
        return pid;
    }
    std::string screen(bool escapes = false) {
        std::string cmd = "tmux -L " + socket_ + " capture-pane -t t -p" + (escapes ? " -e" : "") + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return "";
        std::string text;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        pclose(p);
        return text;
    }
    // The pane's lines, `rows` of them.
    std::vector<std::string> lines(size_t rows, bool escapes = false) {
        std::vector<std::string> out;
        std::stringstream ss(screen(escapes));
        for (std::string line; std::getline(ss, line);) out.push_back(line);
        out.resize(rows);
        return out;
    }
    // Waits for one of `texts` on the screen; the screen it last saw.
    std::string wait_for_any(const std::vector<std::string>& texts, bool escapes = false, int pause_ms = 25) {
        std::string s;
        for (int i = 0; i < 10000 / pause_ms; i++) {
            s = screen(escapes);
            for (const std::string& text : texts)
                if (s.find(text) != std::string::npos) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        ADD_FAILURE() << "timed out waiting for \"" << texts[0] << "\" on:\n" << s;
        return s;
    }
    std::string wait_for(const std::string& text, bool escapes = false) { return wait_for_any({text}, escapes); }
    // Waits until `text` is gone from the screen.
    void wait_gone(const std::string& text) {
        for (int i = 0; i < 400 && screen().find(text) != std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The row that shows `name` highlighted (reverse video among the
    // attributes the line starts with), or -1.
    int highlighted_row(const std::string& name) {
        static const std::regex leading("^(\x1b\\[[0-9;]*m)+");
        static const std::regex reverse("[\\[;]7[;m]");
        std::stringstream ss(screen(true));
        int i = 0;
        for (std::string line; std::getline(ss, line); i++) {
            std::smatch m;
            if (!std::regex_search(line, m, leading)) continue;
            if (std::regex_search(m.str(), reverse) && line.find(name) != std::string::npos) return i;
        }
        return -1;
    }
    // Waits until `name` is the highlighted row; that row, or -1.
    int wait_highlight(const std::string& name) {
        int row = -1;
        for (int i = 0; i < 400 && row < 0; i++) {
            row = highlighted_row(name);
            if (row < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return row;
    }
    static std::string quote(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

   private:
    int tmux(const std::string& args) {
        return system(("tmux -L " + socket_ + " " + args + " >/dev/null 2>&1 </dev/null").c_str());
    }
    static inline int counter_ = 0;
    std::string socket_;
    bool ok_ = false;
};

}  // namespace qdt

#pragma GCC diagnostic pop
