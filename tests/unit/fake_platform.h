// A stand-in for the platform layer: an in-memory disk, a record of every
// call in order, and switches that make one call fail, or change a
// file between two calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

// Path -> content.
extern std::map<std::string, std::string> disk;

// Path -> zero bytes that the file holds before its content in `disk`, as a
// sparse file whose start was never written: its size is the two together.
// A path that is not here has none. Sizes stay below 2^63, as on a real disk.
extern std::map<std::string, std::uint64_t> holes;

// A file's size, hole and content together.
std::uint64_t size_of(const std::string& path);

// Cuts the file at `path` to `size` bytes (at most its size), the hole too
// when `size` lies in it, as another program's truncate would.
void truncate(const std::string& path, std::uint64_t size);

// One line per platform call: its name and the arguments that matter.
extern std::vector<std::string> calls;

// What each read_bytes read: the file, where, and how many bytes it gave.
struct read_range {
    std::string path;
    std::uint64_t position;
    int count;
};
extern std::vector<read_range> reads;

// The call named here fails on its `fail_nth` use (1 = the first):
// open_source and create_beside give no_file, the positionings give
// seek_error, read_bytes and write_bytes give `short_by` bytes less than they
// would have (-1, an error before any byte, where that is less than none),
// commit and replace give false.
extern std::string fail_call;
extern int fail_nth;
extern int short_by;

// The calls that failed because a switch above said so, in order.
extern std::vector<std::string> fired;

// Runs after each call has done its work, with the call's name: a test can
// change the disk between two calls, as another program would.
extern std::function<void(const std::string&)> after_call;

// What the confirmation box answers; what it was shown.
extern bool box_answer;
extern std::string box_caption, box_text;

// The user's language that user_language gives: two letters, or empty for
// none.
extern std::string language;

// What verify_signature answers; the key, message and signature it was
// given last (64, length and 64 bytes).
extern bool signature_answer;
extern std::string verified_key, verified_message, verified_signature;

// Misuse that the stand-in caught: a handle closed twice or never opened,
// a read from a file opened for writing, a temporary file replaced or
// discarded while still open, a second one made while the first is there,
// and the like. Empty when the procedures used the layer as its contract
// says.
extern std::vector<std::string> misuse;

// Files opened and not yet closed.
int open_files();

// The disk's key of the temporary file that create_beside made for
// `target` under `temp_name`.
std::string temp_path(const std::string& target, const std::string& temp_name);

void reset();

}  // namespace fake
