// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/libpci_bus.h"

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

// libpci's base_addr[] carries the BAR's flag bits in its low bits; the kernel's flags say
// what the range is where libpci read them (sysfs), the BAR's I/O-space bit elsewhere.
KernelBar kernel_bar(const pci_dev* dev, int n, bool flags_known) {
    const pciaddr_t base = dev->base_addr[n];
    const pciaddr_t size = dev->size[n];
    std::uint64_t flags = 0;
    if (flags_known) {
        flags = dev->flags[n];
    } else if ((base & PCI_BASE_ADDRESS_SPACE_IO) != 0) {
        flags = kIoResourceIo;
    } else if (base != 0 || size != 0) {
        flags = kIoResourceMem;
    }
    const bool io = (flags & kIoResourceIo) != 0;
    const std::uint64_t start = base & (io ? PCI_ADDR_IO_MASK : PCI_ADDR_MEM_MASK);
    return KernelBar{start, size != 0 ? start + size - 1 : start, flags};
}

}  // namespace

// libpci's own sysfs scan ends in its error handler on the first entry it cannot take (a name
// that is not a function's, a function without its irq or resource file), and that path loses
// what the scan had allocated; one odd entry would hide the whole bus. So the folder is read
// here: every entry named as a function, with a configuration space that can be read, is taken
// through pci_get_dev, and anything else is passed over.
bool LibpciBus::take_sysfs_devices(const std::string& devices) {
    DIR* dir = opendir(devices.c_str());
    if (dir == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(dir)) {
        PciAddress slot;
        if (!parse_slot_name(entry->d_name, slot)) {
            continue;
        }
        if (access((devices + "/" + entry->d_name + "/config").c_str(), R_OK) != 0) {
            passed_over_.push_back(PassedOver{slot, errno});
            continue;
        }
        pci_dev* dev = nullptr;
        guarded([&] {
            dev = pci_get_dev(access_, static_cast<int>(slot.domain), slot.where.bus,
                              slot.where.device, slot.where.function);
            return dev != nullptr;
        });
        if (dev != nullptr) {
            entries_.push_back(Entry{slot, dev, true});
        }
    }
    closedir(dir);
    return true;
}

std::unique_ptr<LibpciBus> LibpciBus::open(unsigned method, const std::string& param,
                                           const std::string& value, std::uint32_t domain) {
    pci_access* access = pci_alloc();
    if (access == nullptr) {
        return nullptr;
    }
    access->error = on_error;
    access->warning = on_silence;
    access->debug = on_silence;
    access->numeric_ids = 1;
    access->method = method;
    std::unique_ptr<LibpciBus> bus(new LibpciBus(access));
    bus->domain_ = domain;
    bool ok = guarded([&] {
        if (!param.empty()) {
            pci_set_param(access, const_cast<char*>(param.c_str()),
                          const_cast<char*>(value.c_str()));
        }
        pci_init(access);
        return true;
    });
    if (ok && method == PCI_ACCESS_SYS_BUS_PCI) {
        ok = bus->take_sysfs_devices(
            std::string(pci_get_param(access, const_cast<char*>("sysfs.path"))) + "/devices");
    } else if (ok) {
        ok = guarded([&] {
            pci_scan_bus(access);
            return true;
        });
        for (pci_dev* dev = access->devices; ok && dev != nullptr; dev = dev->next) {
            bus->entries_.push_back(Entry{PciAddress{static_cast<std::uint32_t>(dev->domain),
                                                     PciLocation{dev->bus, dev->dev, dev->func}},
                                          dev, false});
        }
    }
    if (!ok) {
        // The destructor copes with an access whose method failed to start: pci_cleanup
        // releases what pci_alloc and the parameters took and asks the method to close only
        // what it opened.
        return nullptr;
    }
    std::sort(bus->entries_.begin(), bus->entries_.end(), [](const Entry& a, const Entry& b) {
        return a.slot.domain != b.slot.domain ? a.slot.domain < b.slot.domain
                                              : a.slot.where < b.slot.where;
    });
    return bus;
}

std::unique_ptr<LibpciBus> LibpciBus::open_system(std::uint32_t domain) {
    if (auto bus = open(PCI_ACCESS_SYS_BUS_PCI, "sysfs.path", "/sys/bus/pci", domain)) {
        return bus;
    }
    return open(PCI_ACCESS_PROC_BUS_PCI, "proc.path", "/proc/bus/pci", domain);
}

std::unique_ptr<LibpciBus> LibpciBus::open_sysfs(const std::string& bus_pci, std::uint32_t domain) {
    return open(PCI_ACCESS_SYS_BUS_PCI, "sysfs.path", bus_pci, domain);
}

std::unique_ptr<LibpciBus> LibpciBus::open_dump(const std::string& path, std::uint32_t domain) {
    return open(PCI_ACCESS_DUMP, "dump.name", path, domain);
}

LibpciBus::~LibpciBus() {
    for (const Entry& e : entries_) {
        if (e.own) {
            guarded([&] {
                pci_free_dev(e.dev);
                return true;
            });
        }
    }
    guarded([&] {
        pci_cleanup(access_);
        return true;
    });
}

std::vector<std::uint32_t> LibpciBus::domains() const {
    std::vector<std::uint32_t> all;
    for (const Entry& e : entries_) {
        if (all.empty() || all.back() != e.slot.domain) {
            all.push_back(e.slot.domain);
        }
    }
    return all;
}

std::vector<PciLocation> LibpciBus::functions() {
    std::vector<PciLocation> all;
    for (const Entry& e : entries_) {
        if (e.slot.domain == domain_) {
            all.push_back(e.slot.where);
        }
    }
    return all;
}

pci_dev* LibpciBus::find(const PciAddress& slot) const {
    for (const Entry& e : entries_) {
        if (e.slot == slot) {
            return e.dev;
        }
    }
    return nullptr;
}

bool LibpciBus::read_config(const PciLocation& where, unsigned offset, unsigned len,
                            std::uint32_t& value) {
    const PciAddress slot{domain_, where};
    pci_dev* dev = find(slot);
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

std::optional<KernelBars> LibpciBus::kernel_bars(const PciAddress& slot) {
    pci_dev* dev = find(slot);
    if (dev == nullptr) {
        return std::nullopt;
    }
    int known = 0;
    const bool ok = guarded([&] {
        known = pci_fill_info(dev, PCI_FILL_BASES | PCI_FILL_SIZES | PCI_FILL_IO_FLAGS);
        return true;
    });
    if (!ok || (known & PCI_FILL_BASES) == 0) {
        return std::nullopt;
    }
    KernelBars bars;
    for (unsigned n = 0; n < kCardBarCount; ++n) {
        bars[n] = kernel_bar(dev, static_cast<int>(n), (known & PCI_FILL_IO_FLAGS) != 0);
    }
    return bars;
}

}  // namespace adda
