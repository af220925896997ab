// Test support shared by both systems' process runners.
#include "process.h"

namespace test {

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options) {
    return wait_program(start_program(program, args, options));
}

}  // namespace test
