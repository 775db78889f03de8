// adda_test_sim: the card test program on a simulated PC that carries the card.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "adda_test/adda_test.h"
#include "platform/bios.h"
#include "platform/delay.h"
#include "platform/linux/monotonic_clock.h"
#include "platform/linux/terminal.h"
#include "platform/pci_bios.h"
#include "platform/port.h"
#include "platform/sim/card_register.h"
#include "platform/sim/sim_pc.h"

int main(int argc, char** argv) {
    MonotonicClock clock;
    const std::uint64_t start_us = clock.now_us();

    SimPcOptions options;
    std::string error;
    if (!parse_sim_options(argc, argv, options, error)) {
        std::fprintf(stderr, "adda_test_sim: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(sim_usage(), stdout);
        return 0;
    }

    std::FILE* trace = nullptr;
    if (!options.trace_path.empty()) {
        const int fd =
            open(options.trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || (trace = fdopen(fd, "w")) == nullptr) {
            std::fprintf(stderr, "adda_test_sim: --trace: cannot open '%s': %s\n",
                         options.trace_path.c_str(), std::strerror(errno));
            return 2;
        }
    }

    SimBus bus = make_sim_bus(options);
    PciBios bios(bus);
    if (options.bios) {
        install_bios_service(&bios);
    }
    install_clock(&clock);
    CardRegister card(sim_card_port(options), clock);
    card.keep_log(false);
    if (options.word) {
        card.answer_word(*options.word);
    } else if (options.humidity) {
        card.answer_humidity(*options.humidity);
    }
    if (trace != nullptr) {
        card.trace_to(trace, start_us);
    }
    install_port_io(&card);

    run_on_terminal(mainmenu);
    if (trace != nullptr) {
        std::fclose(trace);
    }
    return 0;
}
