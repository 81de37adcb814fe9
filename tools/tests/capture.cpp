/*
 * Both functions hand the work to the vrtest helpers and keep only the exit status and the
 * standard output of what those return.
 */
#include "capture.h"

#include "vr_test.h"

captured capture_run(const std::function<int()>& fn, const std::string& input) {
    vrtest::ChildRun r = vrtest::run_in_child(fn, input);
    return {r.status, r.out};
}

captured capture_main(int (*entry)(int, char**), const std::initializer_list<std::string>& args,
                      const std::string& input) {
    vrtest::ChildRun r = vrtest::run_main(entry, std::vector<std::string>(args), input);
    return {r.status, r.out};
}
