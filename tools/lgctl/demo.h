// The guided tour: lgsim on a pseudo-terminal, then every command of lgctl that talks to the
// device against it (and a code looked up), each shown with the command line a person would type
// and its result.
#pragma once

#include <ostream>
#include <string>

namespace lg::ctl {

struct DemoOptions {
    std::string lgsim;  // lgsim's path; empty: look beside lgctl, in the build tree, on PATH
    bool keep_open = false;
};

// 0 when every step ended as the tour expects (one of them is a refusal on purpose); otherwise
// the exit code of the first step that did not, or 2 when lgsim could not be started.
int run_demo(std::ostream& out, std::ostream& err, const DemoOptions& options);

// Where the demo looks for lgsim, in order, when no path is given.
std::string find_lgsim();

}  // namespace lg::ctl
