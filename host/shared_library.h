// SPDX-License-Identifier: GPL-2.0-or-later
// A shared library that only some commands need, loaded when one of them first calls it, not
// at every start: the menu and a run that keeps nothing map none of it. A library that is not
// installed fails only the command that needed it, with one line naming the package to
// install.
#pragma once

#include <string>

namespace adda {

class SharedLibrary {
  public:
    // file: the library's soname (libpq.so.5), as dlopen finds it; package: the Debian package
    // that installs it (libpq5).
    SharedLibrary(const char* file, const char* package) : file_(file), package_(package) {}
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The address of the library's symbol name, the library loaded on the first call (its own
    // symbols kept to itself: RTLD_LOCAL); null when it cannot be loaded or lacks the symbol,
    // which missing() then says. Safe from several threads.
    void* symbol(const char* name);
    // Empty when the library is loaded (it is loaded if it was not yet); else one line: the
    // library, why the loader refused it, and the package to install.
    std::string missing();

  private:
    void load();

    const char* file_;
    const char* package_;
    void* handle_ = nullptr;
    bool tried_ = false;
    std::string missing_;
};

}  // namespace adda
