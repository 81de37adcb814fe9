#include "capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "vr_test.h"

captured capture_run(const std::function<int()>& fn, const std::string& input) {
    vrtest::TempDir dir;
    std::string in_path = dir.file("stdin");
    std::string out_path = dir.file("stdout");
    vrtest::write_file(in_path, input);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(in_path.c_str(), "r", stdin) || !freopen(out_path.c_str(), "w", stdout))
            _exit(120);
        int rc = fn();
        fflush(nullptr);
        _exit(rc & 0xFF);
    }
    captured c{-1, ""};
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        c.status = WEXITSTATUS(st);
    c.out = vrtest::read_file(out_path);
    return c;
}

captured capture_main(int (*entry)(int, char**), const std::initializer_list<std::string>& args,
                      const std::string& input) {
    std::vector<std::string> copy(args);
    return capture_run(
        [&]() {
            std::vector<char*> argv;
            for (auto& a : copy)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            return entry((int)copy.size(), argv.data());
        },
        input);
}
