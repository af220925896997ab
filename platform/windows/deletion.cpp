// The files of a tree deleted by several threads on Windows: every thread lists one directory
// at a time, deletes what is no directory and hands on the directories it finds; a directory
// that is a reparse point (a junction or a directory link) is not entered. A directory that its
// last user leaves empty is removed there and then; one that is not empty stays for the caller.
#include "win32.h"

#include <atomic>
#include <new>

#include "platform/text.h"
#include "platform/work.h"

namespace pal {
namespace {

// One deletion at a time (the console handler and the main thread may both clean up); a second
// caller goes on with its own deletion of the tree.
std::atomic<bool> deleting{false};

// `directory` + "\" + `name` in a heap copy; null when there is no memory.
char16_t* joined(const char16_t* directory, const wchar_t* name) {
    std::size_t a = text_length(directory), b = wcslen(name);
    auto* out = static_cast<char16_t*>(HeapAlloc(GetProcessHeap(), 0, (a + b + 2) * sizeof(char16_t)));
    if (out == nullptr) return nullptr;
    for (std::size_t i = 0; i < a; ++i) out[i] = directory[i];
    out[a] = u'\\';
    for (std::size_t i = 0; i < b; ++i) out[a + 1 + i] = static_cast<char16_t>(name[i]);
    out[a + 1 + b] = 0;
    return out;
}

// A directory of the tree with the users that keep it: its own listing and each directory below
// it not yet removed. The top has no parent; the caller's removal takes it.
struct directory {
    directory* parent;
    std::atomic<int> users;
    char16_t* path;   // a heap copy
};

directory* new_directory(directory* parent, char16_t* path) {
    void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(directory));
    if (block == nullptr) {
        HeapFree(GetProcessHeap(), 0, path);
        return nullptr;
    }
    return new (block) directory{parent, {1}, path};
}

// One user less; the last one removes the directory (it fails if anything is left in it, which
// the caller's removal then takes) and leaves the parent in turn.
void leave(directory* d) {
    while (d != nullptr && d->users.fetch_sub(1) == 1) {
        directory* parent = d->parent;
        if (parent != nullptr) RemoveDirectoryW(os::w(d->path));
        HeapFree(GetProcessHeap(), 0, d->path);
        d->~directory();
        HeapFree(GetProcessHeap(), 0, d);
        d = parent;
    }
}

// Deletes every entry of the directory that is no directory and hands on the directories.
void empty_directory(void* item) {
    auto* d = static_cast<directory*>(item);
    char16_t* pattern = joined(d->path, L"*");
    WIN32_FIND_DATAW found;
    HANDLE listing = pattern != nullptr ? FindFirstFileExW(os::w(pattern), FindExInfoBasic, &found,
                                                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH)
                                        : INVALID_HANDLE_VALUE;
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            const wchar_t* name = found.cFileName;
            if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
            char16_t* path = joined(d->path, name);
            if (path == nullptr) continue;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                DeleteFileW(os::w(path));   // a file link is deleted itself
                HeapFree(GetProcessHeap(), 0, path);
            } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                HeapFree(GetProcessHeap(), 0, path);   // left to the caller, never entered
            } else if (directory* below = new_directory(d, path)) {
                d->users.fetch_add(1);
                hand_on_work(below);
            }
        } while (FindNextFileW(listing, &found));
        FindClose(listing);
    }
    if (pattern != nullptr) HeapFree(GetProcessHeap(), 0, pattern);
    leave(d);
}

}  // namespace

void delete_files_below(const char16_t* path, int threads) {
    if (deleting.exchange(true)) return;
    DWORD attributes = GetFileAttributesW(os::w(path));
    std::size_t n = text_length(path);
    auto* root = static_cast<char16_t*>(HeapAlloc(GetProcessHeap(), 0, (n + 1) * sizeof(char16_t)));
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || root == nullptr) {
        if (root != nullptr) HeapFree(GetProcessHeap(), 0, root);
        deleting = false;
        return;
    }
    for (std::size_t i = 0; i <= n; ++i) root[i] = path[i];
    if (directory* top = new_directory(nullptr, root)) run_work(top, threads, empty_directory);
    deleting = false;
}

}  // namespace pal
