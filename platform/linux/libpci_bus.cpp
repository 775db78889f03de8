#include "platform/linux/libpci_bus.h"

extern "C" {
#include <pci/pci.h>
}

#include <algorithm>
#include <csetjmp>
#include <tuple>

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

}  // namespace

std::unique_ptr<LibpciBus> LibpciBus::open(unsigned method, const std::string& dump_path,
                                           unsigned domain) {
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
        if (!dump_path.empty()) {
            pci_set_param(access, const_cast<char*>("dump.name"),
                          const_cast<char*>(dump_path.c_str()));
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
    std::sort(bus->entries_.begin(), bus->entries_.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.where.bus, a.where.device, a.where.function) <
               std::tie(b.where.bus, b.where.device, b.where.function);
    });
    return bus;
}

std::unique_ptr<LibpciBus> LibpciBus::open_system(unsigned domain) {
    return open(PCI_ACCESS_AUTO, "", domain);
}

std::unique_ptr<LibpciBus> LibpciBus::open_dump(const std::string& path, unsigned domain) {
    return open(PCI_ACCESS_DUMP, path, domain);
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
    value = 0;
    for (unsigned i = 0; i < len; ++i) {
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    }
    return true;
}
