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
bool box_answer = false;
std::string box_caption, box_text;

namespace {

struct Open {
    std::string path;
    std::size_t position = 0;
    bool writing = false;
};
std::map<platform::file, Open> handles;
std::map<std::string, int> uses;
platform::file next_handle = 3;

// Logs the call and tells whether it is the one that is to fail.
bool record(const std::string& name, const char* argument = nullptr) {
    calls.push_back(argument == nullptr ? name : name + " " + argument);
    if (name == throw_call) throw std::runtime_error("thrown by the fake " + name);
    return name == fail_call && ++uses[name] == fail_nth;
}

}  // namespace

int open_files() { return int(handles.size()); }

void reset() {
    disk.clear();
    calls.clear();
    fail_call.clear();
    fail_nth = 1;
    throw_call.clear();
    box_answer = false;
    box_caption.clear();
    box_text.clear();
    handles.clear();
    uses.clear();
}

}  // namespace fake

namespace platform {

using fake::disk;
using fake::handles;

file open_source(const char* path) {
    if (fake::record("open_source", path) || disk.count(path) == 0) return file_error;
    file f = fake::next_handle++;
    handles[f] = fake::Open{path};
    return f;
}

std::int64_t seek_from_end(file f, std::int64_t offset) {
    bool fails = fake::record("seek_from_end", std::to_string(offset).c_str());
    std::int64_t position = std::int64_t(disk[handles.at(f).path].size()) + offset;
    if (fails || position < 0) return file_error;
    handles.at(f).position = std::size_t(position);
    return position;
}

int read(file f, void* buffer, int count) {
    bool fails = fake::record("read", std::to_string(count).c_str());
    fake::Open& open = handles.at(f);
    const std::string& bytes = disk[open.path];
    std::size_t n = std::min(std::size_t(count), bytes.size() - std::min(open.position, bytes.size()));
    if (fails && n > 0) --n;
    std::memcpy(buffer, bytes.data() + open.position, n);
    open.position += n;
    return int(n);
}

void close(file f) {
    fake::record("close");
    handles.erase(handles.find(f));
}

file create_beside(const char* target, char* temp_path) {
    if (fake::record("create_beside", target) || *target == '\0') return file_error;
    std::string temp = std::string(target) + ".tmp";
    std::strcpy(temp_path, temp.c_str());
    disk[temp].clear();
    file f = fake::next_handle++;
    handles[f] = fake::Open{temp, 0, true};
    return f;
}

int write(file f, const void* buffer, int count) {
    bool fails = fake::record("write", std::to_string(count).c_str());
    int n = fails ? count - 1 : count;
    disk[handles.at(f).path].append(static_cast<const char*>(buffer), std::size_t(n));
    return n;
}

bool commit(file f) {
    bool fails = fake::record("commit");
    handles.erase(handles.find(f));
    return !fails;
}

bool replace(const char* temp_path, const char* target) {
    if (fake::record("replace", (std::string(temp_path) + " " + target).c_str())) return false;
    disk[target] = disk[temp_path];
    disk.erase(temp_path);
    return true;
}

void remove(const char* path) {
    fake::record("remove", path);
    disk.erase(path);
}

bool confirm(const char* caption, const char* text) {
    fake::record("confirm");
    fake::box_caption = caption;
    fake::box_text = text;
    return fake::box_answer;
}

void open_url(const char* url) { fake::record("open_url", url); }

}  // namespace platform
