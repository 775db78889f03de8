// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/libpci_bus.h"

extern "C" {
#include <pci/pci.h>
}

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>

namespace adda {

namespace {

// libpci's own error handler prints and ends the process. Ours jumps back to the call that
// failed, which then reads as a failed BIOS request; warnings and debug output are dropped.
std::jmp_buf* failure_target = nullptr;

__attribute__((noreturn, format(printf, 1, 2))) void on_error(char* /*msg*/, ...) {
    if (failure_target != nullptr) {
        std::longjmp(*failure_target, 1);
    }
    std::abort();
}

__attribute__((format(printf, 1, 2))) void on_silence(char* /*msg*/, ...) {}

// Runs f() with libpci failures caught; false when libpci reported an error. f must hold
// nothing that needs destroying, since a failure leaves its frame by longjmp.
template <typename F>
bool guarded(F f) {
    std::jmp_buf target;
    std::jmp_buf* outer = failure_target;
    if (setjmp(target) != 0) {
        failure_target = outer;
        return false;
    }
    failure_target = &target;
    const bool ok = f();
    failure_target = outer;
    return ok;
}

// libpci's sysfs scan ends in its error handler on an entry it cannot take (a name that is
// not DDDD:BB:DD.F, a device without its resource, irq, vendor, device or class file), and
// that path loses what the scan had allocated. Such a tree is looked at first and, like any
// tree libpci cannot scan, reads as no bus. True when every entry would be taken, or there is
// no folder to scan.
bool sysfs_tree_scans(const std::string& devices) {
    DIR* dir = opendir(devices.c_str());
    if (dir == nullptr) {
        return true;  // not there: libpci tries its other methods
    }
    bool ok = true;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        unsigned domain = 0;
        unsigned bus = 0;
        unsigned device = 0;
        unsigned function = 0;
        char extra = 0;
        if (std::sscanf(entry->d_name, "%x:%x:%x.%x%c", &domain, &bus, &device, &function,
                        &extra) != 4) {
            ok = false;
            break;
        }
        const std::string base = devices + "/" + entry->d_name + "/";
        for (const char* file : {"resource", "irq", "vendor", "device", "class"}) {
            if (access((base + file).c_str(), R_OK) != 0) {
                ok = false;
            }
        }
        if (!ok) {
            break;
        }
    }
    closedir(dir);
    return ok;
}

}  // namespace

std::unique_ptr<LibpciBus> LibpciBus::open(unsigned method, const std::string& param,
                                           const std::string& value, unsigned domain) {
    if (method != PCI_ACCESS_DUMP) {
        const std::string bus_pci = method == PCI_ACCESS_SYS_BUS_PCI ? value : "/sys/bus/pci";
        if (!sysfs_tree_scans(bus_pci + "/devices")) {
            return nullptr;
        }
    }
    pci_access* access = pci_alloc();
    if (access == nullptr) {
        return nullptr;
    }
    access->error = on_error;
    access->warning = on_silence;
    access->debug = on_silence;
    access->numeric_ids = 1;
    access->method = method;
    const bool ok = guarded([&] {
        if (!param.empty()) {
            pci_set_param(access, const_cast<char*>(param.c_str()),
                          const_cast<char*>(value.c_str()));
        }
        pci_init(access);
        pci_scan_bus(access);
        return true;
    });
    if (!ok) {
        // pci_cleanup copes with an access whose method failed to start: it releases what
        // pci_alloc and the parameters took and asks the method to close only what it opened.
        guarded([&] {
            pci_cleanup(access);
            return true;
        });
        return nullptr;
    }
    std::unique_ptr<LibpciBus> bus(new LibpciBus(access));
    for (pci_dev* dev = access->devices; dev != nullptr; dev = dev->next) {
        if (static_cast<unsigned>(dev->domain) != domain) {
            continue;
        }
        bus->entries_.push_back(Entry{PciLocation{dev->bus, dev->dev, dev->func}, dev});
    }
    std::sort(bus->entries_.begin(), bus->entries_.end(),
              [](const Entry& a, const Entry& b) { return a.where < b.where; });
    return bus;
}

std::unique_ptr<LibpciBus> LibpciBus::open_system(unsigned domain) {
    return open(PCI_ACCESS_AUTO, "", "", domain);
}

std::unique_ptr<LibpciBus> LibpciBus::open_sysfs(const std::string& bus_pci, unsigned domain) {
    return open(PCI_ACCESS_SYS_BUS_PCI, "sysfs.path", bus_pci, domain);
}

std::unique_ptr<LibpciBus> LibpciBus::open_dump(const std::string& path, unsigned domain) {
    return open(PCI_ACCESS_DUMP, "dump.name", path, domain);
}

LibpciBus::~LibpciBus() {
    guarded([&] {
        pci_cleanup(access_);
        return true;
    });
}

std::vector<PciLocation> LibpciBus::functions() {
    std::vector<PciLocation> all;
    all.reserve(entries_.size());
    for (const Entry& e : entries_) {
        all.push_back(e.where);
    }
    return all;
}

bool LibpciBus::read_config(const PciLocation& where, unsigned offset, unsigned len,
                            std::uint32_t& value) {
    pci_dev* dev = nullptr;
    for (const Entry& e : entries_) {
        if (e.where == where) {
            dev = e.dev;
        }
    }
    if (dev == nullptr || len > 4 || offset + len > 256) {
        return false;
    }
    u8 bytes[4] = {};
    const bool ok = guarded([&] {
        return pci_read_block(dev, static_cast<int>(offset), bytes, static_cast<int>(len)) != 0;
    });
    if (!ok) {
        return false;
    }
    value = little_endian(bytes, len);
    return true;
}

}  // namespace adda
