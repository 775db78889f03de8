// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/shared_library.h"

#include <dlfcn.h>

#include <mutex>

namespace adda {

namespace {

// One mutex for all SharedLibrary objects, made on first use; it guards their tried_, handle_ and
// missing_.
std::mutex& loading() {
    static std::mutex mutex;
    return mutex;
}

// dlerror() forgets its message once read, so this is called once for each failure.
std::string loader_error() {
    const char* why = dlerror();
    return why != nullptr ? why : "no reason given";
}

}  // namespace

// Callers hold loading(). A failed load is not tried again, and its reason stays in missing_.
void SharedLibrary::load() {
    if (tried_) {
        return;
    }
    tried_ = true;
    handle_ = dlopen(file_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        missing_ = std::string(file_) + " could not be loaded (" + loader_error() +
                   "): install the package " + package_;
    }
}

void* SharedLibrary::symbol(const char* name) {
    const std::lock_guard<std::mutex> lock(loading());
    load();
    if (handle_ == nullptr) {
        return nullptr;
    }
    // Clears any earlier message, so that loader_error() below tells of this dlsym alone.
    dlerror();
    void* address = dlsym(handle_, name);
    // Only the first missing symbol is kept.
    if (address == nullptr && missing_.empty()) {
        missing_ = std::string(file_) + " has no " + name + " (" + loader_error() +
                   "): install the package " + package_ + " of this release";
    }
    return address;
}

std::string SharedLibrary::missing() {
    const std::lock_guard<std::mutex> lock(loading());
    load();
    return missing_;
}

}  // namespace adda
