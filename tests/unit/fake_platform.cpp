#include "fake_platform.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/launcher_os.h"

namespace fake {

std::map<std::string, std::string> disk;
std::map<std::string, std::uint64_t> holes;
std::vector<std::string> calls;
std::vector<read_range> reads;
std::string fail_call;
int fail_nth = 1;
int short_by = 1;
std::vector<std::string> fired;
std::function<void(const std::string&)> after_call;
bool box_answer = false;
std::string box_caption, box_text;
std::string language;
bool signature_answer = false;
std::string verified_key, verified_message, verified_signature;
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

// The temporary files that create_beside made and neither replace nor
// discard has taken away yet.
std::set<std::string> temps;

// Logs the call and tells whether it is the one that is to fail.
bool record_line(const std::string& name, const std::string& line) {
    calls.push_back(line);
    bool fails = name == fail_call && ++uses[name] == fail_nth;
    if (fails) fired.push_back(name);
    return fails;
}

bool record(const std::string& name) { return record_line(name, name); }

bool record(const std::string& name, const std::string& arguments) { return record_line(name, name + " " + arguments); }

// Whether a file is open for writing under `path`.
bool open_for_writing(const std::string& path) {
    for (const auto& entry : handles) {
        if (entry.second.writing && entry.second.path == path) return true;
    }
    return false;
}

// What a read or write that is to fail gives instead of `count`.
int shortened(int count) { return count - short_by >= 0 ? count - short_by : -1; }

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

std::uint64_t size_of(const std::string& path) {
    auto hole = holes.find(path);
    return (hole == holes.end() ? 0 : hole->second) + disk[path].size();
}

void truncate(const std::string& path, std::uint64_t size) {
    std::uint64_t& hole = holes[path];
    std::string& bytes = disk[path];
    if (size <= hole) {
        hole = size;
        bytes.clear();
    } else if (size - hole < bytes.size()) {
        bytes.resize(std::size_t(size - hole));
    }
}

std::string temp_path(const std::string& target, const std::string& temp_name) {
    return target.substr(0, target.rfind('/') + 1) + temp_name;
}

void reset() {
    disk.clear();
    holes.clear();
    calls.clear();
    reads.clear();
    fail_call.clear();
    fail_nth = 1;
    short_by = 1;
    fired.clear();
    after_call = nullptr;
    box_answer = false;
    box_caption.clear();
    language.clear();
    signature_answer = false;
    verified_key.clear();
    verified_message.clear();
    verified_signature.clear();
    box_text.clear();
    misuse.clear();
    handles.clear();
    uses.clear();
    temps.clear();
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
    if (offset > 0) fake::misuse.push_back("seek_from_end past the end");
    std::int64_t size = std::int64_t(fake::size_of(open->path));
    if (fails || offset > 0 || offset < -size) return seek_error;
    open->position = size + offset;
    fake::done("seek_from_end");
    return open->position;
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
    if (count < 0) {
        fake::misuse.push_back("read_bytes of a negative count");
        return -1;
    }
    // The bytes from the position on: zeros in the hole, then the content.
    std::uint64_t at = std::uint64_t(open->position), size = fake::size_of(open->path);
    std::uint64_t hole = size - disk[open->path].size();
    int n = at < size ? int(std::min<std::uint64_t>(std::uint64_t(count), size - at)) : 0;
    if (fails) n = fake::shortened(n);
    if (n < 0) return -1;
    const std::string& content = disk[open->path];
    char* out = static_cast<char*>(buffer);
    for (int i = 0; i < n; ++i) {
        std::uint64_t offset = at + std::uint64_t(i);
        out[i] = offset < hole ? '\0' : content[std::size_t(offset - hole)];
    }
    open->position += n;
    fake::reads.push_back({open->path, at, n});
    fake::done("read_bytes");
    return n;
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
    if (!fake::temps.empty()) {
        fake::misuse.push_back("create_beside while an earlier temporary file is still there");
    }
    // "tmp", or the first of "tmp2", "tmp3", ... that names no file and is
    // not the target's own name, as a real backend's fresh name would.
    std::string temp_name_text = "tmp";
    for (int n = 2; disk.count(fake::temp_path(target, temp_name_text)) != 0 || temp_name_text == name; ++n) {
        temp_name_text = "tmp" + std::to_string(n);
    }
    std::strcpy(temp_name, temp_name_text.c_str());
    std::string temp = fake::temp_path(target, temp_name);
    disk[temp].clear();
    fake::temps.insert(temp);
    file f = fake::next_handle++;
    handles[f] = fake::Open{temp, 0, true};
    fake::done("create_beside");
    return f;
}

int write_bytes(file f, const void* buffer, int count) {
    bool fails = fake::record("write_bytes", std::to_string(count));
    fake::Open* open = fake::find(f, "write_bytes", true);
    if (open == nullptr) return -1;
    int n = fails ? fake::shortened(count) : count;
    if (n < 0) return -1;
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
    if (fake::temps.count(temp) == 0 || disk.count(temp) == 0) {
        fake::misuse.push_back("replace with no temporary file");
        return false;
    }
    // Windows moves no file that is open.
    if (fake::open_for_writing(temp)) fake::misuse.push_back("replace of a file still open");
    if (fails) return false;
    disk[target] = disk[temp];
    fake::holes.erase(target);
    disk.erase(temp);
    fake::temps.erase(temp);
    fake::done("replace");
    return true;
}

void discard(const char* target, const char* temp_name) {
    fake::record("discard", std::string(target) + " " + temp_name);
    std::string temp = fake::temp_path(target, temp_name);
    if (fake::open_for_writing(temp)) fake::misuse.push_back("discard of a file still open");
    if (fake::temps.erase(temp) == 0 || disk.erase(temp) == 0) fake::misuse.push_back("discard of no temporary file");
    fake::done("discard");
}

bool confirm(const char* caption, const char* text, bool right_to_left) {
    fake::record("confirm", right_to_left ? "right_to_left" : "left_to_right");
    fake::box_caption = caption;
    fake::box_text = text;
    fake::done("confirm");
    return fake::box_answer;
}

bool user_language(char (&code)[2]) {
    fake::record("user_language", fake::language.empty() ? "none" : fake::language);
    fake::done("user_language");
    if (fake::language.size() != 2) return false;
    code[0] = fake::language[0];
    code[1] = fake::language[1];
    return true;
}

bool verify_signature(const unsigned char* public_key, const unsigned char* message, std::size_t length,
                      const unsigned char* signature) {
    fake::record("verify_signature", std::to_string(length));
    fake::verified_key.assign(reinterpret_cast<const char*>(public_key), 64);
    fake::verified_message.assign(reinterpret_cast<const char*>(message), length);
    fake::verified_signature.assign(reinterpret_cast<const char*>(signature), 64);
    fake::done("verify_signature");
    return fake::signature_answer;
}

void open_url(const char* url) {
    fake::record("open_url", url);
    fake::done("open_url");
}

}  // namespace platform
