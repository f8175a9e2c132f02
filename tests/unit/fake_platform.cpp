#include "fake_platform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/platform.h"

namespace fake {

std::map<std::string, std::string> disk;
std::vector<std::string> calls;
std::string fail_call;
int fail_nth = 1;
std::string throw_call;
std::function<void(const std::string&)> after_call;
bool box_answer = false;
std::string box_caption, box_text;
std::vector<std::string> misuse;

namespace {

struct Open {
    std::string path;
    std::int64_t position = 0;
    bool writing = false;
};
std::map<platform::file, Open> handles;
std::map<std::string, int> uses;
platform::file next_handle = 3;

// Logs the call and tells whether it is the one that is to fail.
bool record(const std::string& name) {
    calls.push_back(name);
    if (name == throw_call) throw std::runtime_error("thrown by the fake " + name);
    return name == fail_call && ++uses[name] == fail_nth;
}

bool record(const std::string& name, const std::string& arguments) {
    calls.push_back(name + " " + arguments);
    if (name == throw_call) throw std::runtime_error("thrown by the fake " + name);
    return name == fail_call && ++uses[name] == fail_nth;
}

void done(const std::string& name) {
    if (after_call) after_call(name);
}

// The open file behind `f`, or null (and a note of the misuse) when `f` is
// not a handle the stand-in gave out or it is not open the way `writing` says.
Open* find(platform::file f, const char* call, bool writing) {
    auto it = handles.find(f);
    if (it == handles.end()) {
        misuse.push_back(std::string(call) + " on a handle that is not open");
        return nullptr;
    }
    if (it->second.writing != writing) {
        misuse.push_back(std::string(call) + (writing ? " on a file opened for reading" : " on a file being written"));
        return nullptr;
    }
    return &it->second;
}

}  // namespace

int open_files() { return int(handles.size()); }

std::string temp_path(const std::string& target, const std::string& temp_name) {
    return target.substr(0, target.rfind('/') + 1) + temp_name;
}

void reset() {
    disk.clear();
    calls.clear();
    fail_call.clear();
    fail_nth = 1;
    throw_call.clear();
    after_call = nullptr;
    box_answer = false;
    box_caption.clear();
    box_text.clear();
    misuse.clear();
    handles.clear();
    uses.clear();
}

}  // namespace fake

namespace platform {

using fake::disk;
using fake::handles;

file open_source(const char* path) {
    bool fails = fake::record("open_source", path);
    if (fails || disk.count(path) == 0) return no_file;
    file f = fake::next_handle++;
    handles[f] = fake::Open{path};
    fake::done("open_source");
    return f;
}

std::int64_t seek_from_end(file f, std::int64_t offset) {
    bool fails = fake::record("seek_from_end", std::to_string(offset));
    fake::Open* open = fake::find(f, "seek_from_end", false);
    if (open == nullptr) return seek_error;
    std::int64_t position = std::int64_t(disk[open->path].size()) + offset;
    if (fails || position < 0) return seek_error;
    open->position = position;
    fake::done("seek_from_end");
    return position;
}

std::int64_t seek_from_start(file f, std::int64_t position) {
    bool fails = fake::record("seek_from_start", std::to_string(position));
    fake::Open* open = fake::find(f, "seek_from_start", false);
    if (open == nullptr) return seek_error;
    if (fails || position < 0) return seek_error;
    open->position = position;
    fake::done("seek_from_start");
    return position;
}

int read_bytes(file f, void* buffer, int count) {
    bool fails = fake::record("read_bytes", std::to_string(count));
    fake::Open* open = fake::find(f, "read_bytes", false);
    if (open == nullptr) return -1;
    const std::string& bytes = disk[open->path];
    std::size_t at = std::min(std::size_t(open->position), bytes.size());
    std::size_t n = std::min(std::size_t(count), bytes.size() - at);
    if (fails && n > 0) --n;
    std::memcpy(buffer, bytes.data() + at, n);
    open->position += std::int64_t(n);
    fake::done("read_bytes");
    return int(n);
}

void close_file(file f) {
    fake::record("close_file");
    if (handles.erase(f) == 0) fake::misuse.push_back("close_file on a handle that is not open");
    fake::done("close_file");
}

file create_beside(const char* target, char (&temp_name)[temp_name_size]) {
    bool fails = fake::record("create_beside", target);
    std::string name = std::string(target).substr(std::string(target).rfind('/') + 1);
    if (fails || name.empty()) return no_file;
    std::strcpy(temp_name, "tmp");
    std::string temp = fake::temp_path(target, temp_name);
    if (disk.count(temp) != 0) {
        fake::misuse.push_back("create_beside over an existing file");
        return no_file;
    }
    disk[temp].clear();
    file f = fake::next_handle++;
    handles[f] = fake::Open{temp, 0, true};
    fake::done("create_beside");
    return f;
}

int write_bytes(file f, const void* buffer, int count) {
    bool fails = fake::record("write_bytes", std::to_string(count));
    fake::Open* open = fake::find(f, "write_bytes", true);
    if (open == nullptr) return -1;
    int n = fails ? count - 1 : count;
    disk[open->path].append(static_cast<const char*>(buffer), std::size_t(n));
    fake::done("write_bytes");
    return n;
}

bool commit(file f) {
    bool fails = fake::record("commit");
    if (fake::find(f, "commit", true) == nullptr) return false;
    handles.erase(f);
    fake::done("commit");
    return !fails;
}

bool replace(const char* target, const char* temp_name) {
    bool fails = fake::record("replace", std::string(target) + " " + temp_name);
    std::string temp = fake::temp_path(target, temp_name);
    if (disk.count(temp) == 0) {
        fake::misuse.push_back("replace with no temporary file");
        return false;
    }
    if (fails) return false;
    disk[target] = disk[temp];
    disk.erase(temp);
    fake::done("replace");
    return true;
}

void discard(const char* target, const char* temp_name) {
    fake::record("discard", std::string(target) + " " + temp_name);
    if (disk.erase(fake::temp_path(target, temp_name)) == 0) fake::misuse.push_back("discard of no temporary file");
    fake::done("discard");
}

bool confirm(const char* caption, const char* text) {
    fake::record("confirm");
    fake::box_caption = caption;
    fake::box_text = text;
    fake::done("confirm");
    return fake::box_answer;
}

void open_url(const char* url) {
    fake::record("open_url", url);
    fake::done("open_url");
}

}  // namespace platform
