// A stand-in for the platform layer: an in-memory disk, a record of every
// call in order, and switches that make one call fail or throw.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fake {

// Path -> content.
extern std::map<std::string, std::string> disk;

// One line per platform call: its name and the argument that matters.
extern std::vector<std::string> calls;

// The call named here fails on its `fail_nth` use (1 = the first):
// open_source, seek_from_end and create_beside give file_error, read and
// write give a short count, commit and replace give false.
extern std::string fail_call;
extern int fail_nth;

// The call named here throws instead.
extern std::string throw_call;

// What the confirmation box answers; what it was shown.
extern bool box_answer;
extern std::string box_caption, box_text;

// Files opened and not yet closed.
int open_files();

void reset();

}  // namespace fake
