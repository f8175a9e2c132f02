// The one kind of failure the tool's units report: a reason, worded for the
// user, that the driver prints after the file's name.
#pragma once

#include <stdexcept>
#include <string>

namespace tool {

struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tool
