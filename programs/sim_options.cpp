// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/sim_options.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "formats/parse_number.h"
#include "pc/sim/sample_file.h"
#include "programs/card_list.h"

namespace adda {

namespace {

// The max given is the highest value a caller accepts, as with 5 for a register's number or 255
// for an interrupt line, so the casts to narrower types that follow a success lose nothing.
bool parse_count(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    return parse_number(text, NumberBase::kDecimalOrHex, max, value);
}

// Digits with at most one decimal point, nothing around them: no sign, as for the other
// numbers.
bool parse_percent(const std::string& text, double& value) {
    double v = 0;
    // The empty test comes first because front() needs a character. The signs are tested in the
    // text, not in the number: "-0" would give a zero that passes the range test. Both 0 and 100
    // are accepted.
    if (text.empty() || text.front() == '-' || text.front() == '+' || !parse_decimal(text, v) ||
        v < 0.0 || v > 100.0) {
        return false;
    }
    // Written only on success, so a refused text leaves the caller's number as it was.
    value = v;
    return true;
}

// Builds one table for both the parser and the help, so an option added here reaches both. The
// rows keep references to options and program, and the pointer given when there is one, so all of
// them must outlive the table's parse. The simulator's rows come before the break and the shared
// ones after it.
OptionTable sim_table(SimPcOptions& options, ProgramOptions& program,
                      std::string* given = nullptr) {
    OptionTable table;
    add_sim_options(table, options, given);
    table.add_break();
    add_program_options(table, program);
    return table;
}

// The checks that need the whole command line.
bool check_sim_options(const SimPcOptions& options, std::string& error) {
    // Counts how many of the three sources of the register's value are given; --word with
    // --humidity makes 1 + 1 + 0 = 2 and is refused. The file counts by the words it gave, not by
    // its path.
    if (static_cast<int>(options.word.has_value()) +
            static_cast<int>(options.humidity.has_value()) +
            static_cast<int>(!options.sample_words.empty()) >
        1) {
        // Names one pair even when all three are given: --word and --humidity win. With only one
        // of those two set, the other source can only be the file, since the count is above 1.
        error = std::string(options.word && options.humidity ? "--word and --humidity"
                            : options.word                   ? "--word and --sample-file"
                                                             : "--humidity and --sample-file") +
                " both say what the register reads: give one of them";
        return false;
    }
    // A location must be free on two counts: no other device of the simulated bus has it, and no
    // earlier --card names it. With --card 02:05.0 given twice, the first finds nothing before it
    // and the second finds the first.
    for (std::size_t n = 0; n < options.extra_cards.size(); ++n) {
        const PciLocation& where = options.extra_cards[n];
        // The search stops just before the card itself; over the whole list each card would find
        // itself and be refused.
        const auto before = options.extra_cards.begin() + static_cast<std::ptrdiff_t>(n);
        if (sim_location_taken(options, where) ||
            std::find(options.extra_cards.begin(), before, where) != before) {
            // Each part was cast to 8 bits when --card was taken, so the longest text is
            // "ff:ff.ff", 8 characters and the terminator.
            char text[16];
            std::snprintf(text, sizeof text, "%02x:%02x.%x", where.bus, where.device,
                          where.function);
            error = std::string("--card: ") + text + " is taken by another device";
            return false;
        }
    }
    return true;
}

// The table's rows of the simulated hardware, each noting when the command line gives it.
struct HardwareRows {
    OptionTable& rows;
    // Null when the caller does not ask which hardware options were given; otherwise the string
    // must still exist when the table is parsed, as the rows write to it then.
    std::string* given;
    void add(Option option) {
        if (given != nullptr) {
            // The new function owns the row's old one and copies the pointer and the name. It
            // keeps no reference to this HardwareRows, which is gone once add_sim_options returns,
            // before the table is parsed.
            option.take = [given = given, name = option.name, take = std::move(option.take)](
                              const std::string& value, std::string& error) {
                if (!take(value, error)) {
                    return false;
                }
                // Only the first option taken is kept, for a message that names one: --irq 5
                // --word 1 leaves "--irq". An option whose value was refused is not noted.
                if (given->empty()) {
                    *given = std::string("--") + name;
                }
                return true;
            };
        }
        rows.add(std::move(option));
    }
};

// The rows of the PCI BIOS, the card's configuration registers and its sensor's readings.
void add_bus_and_sensor_rows(HardwareRows& table, SimPcOptions& options) {
    using Value = const std::string&;
    table.add({"no-bios", 0, nullptr, "the PCI BIOS presence check fails",
               [&options](Value, std::string&) {
                   options.bios = false;
                   return true;
               }});
    table.add({"no-card", 0, nullptr, "no device with the card's identifiers on the bus",
               [&options](Value, std::string&) {
                   options.card = false;
                   return true;
               }});
    table.add({"bar", 0, "N=VALUE", "Base Address Register N (0 to 5) holds VALUE (32-bit)",
               [&options](Value value, std::string& error) {
                   const auto sep = value.find('=');
                   std::uint64_t n = 0;
                   std::uint64_t bar = 0;
                   // The missing '=' must be tested first: npos + 1 wraps to 0, so both halves of
                   // "3" would be the whole text and it would pass as register 3 holding 3. The
                   // limit of 5 on N also comes before N is used as an index.
                   if (sep == std::string::npos || !parse_count(value.substr(0, sep), 5, n) ||
                       !parse_count(value.substr(sep + 1), 0xFFFFFFFFu, bar)) {
                       error = "--bar: '" + value +
                               "' is not N=VALUE with N from 0 to 5 and a 32-bit VALUE";
                       return false;
                   }
                   options.bars.at(n) = static_cast<std::uint32_t>(bar);
                   return true;
               }});
    table.add({"irq", 0, "N", "the card's Interrupt Line byte (0 to 255)",
               [&options](Value value, std::string& error) {
                   std::uint64_t line = 0;
                   if (!parse_count(value, 255, line)) {
                       error = "--irq: '" + value + "' is not a number from 0 to 255";
                       return false;
                   }
                   options.interrupt_line = static_cast<std::uint8_t>(line);
                   return true;
               }});
    table.add({"word", 0, "VALUE", "every read of the card's register returns VALUE (16-bit)",
               [&options](Value value, std::string& error) {
                   std::uint64_t word = 0;
                   if (!parse_count(value, 0xFFFF, word)) {
                       error = "--word: '" + value + "' is not a 16-bit number (0 to 0xFFFF)";
                       return false;
                   }
                   // Being set is what counts as given, so --word 0 is a steady reading of 0 and
                   // still conflicts with --humidity.
                   options.word = static_cast<std::uint16_t>(word);
                   return true;
               }});
    table.add({"humidity", 0, "PERCENT", "the sensor reads this steady humidity (0 to 100 %RH)",
               [&options](Value value, std::string& error) {
                   double percent = 0;
                   if (!parse_percent(value, percent)) {
                       error = "--humidity: '" + value + "' is not a humidity from 0 to 100";
                       return false;
                   }
                   options.humidity = percent;
                   return true;
               }});
    table.add({"sample-file", 0, "FILE",
               "reads give the words in FILE, one per line (decimal or 0x hex), then again",
               [&options](Value value, std::string& error) {
                   options.sample_path = value;
                   // The file is read while the command line is parsed, so one that cannot be used
                   // refuses the command line as a bad value does, with the reader's own line in
                   // error.
                   return read_sample_file(value, options.sample_words, error);
               }});
    table.add({"noise", 0, "COUNTS",
               "each sample read moves by up to COUNTS either way (0 to 4095)",
               [&options](Value value, std::string& error) {
                   std::uint64_t counts = 0;
                   if (!parse_count(value, 4095, counts)) {
                       error = "--noise: '" + value + "' is not a number of counts from 0 to 4095";
                       return false;
                   }
                   options.noise = static_cast<unsigned>(counts);
                   return true;
               }});
    table.add({"seed", 0, "N",
               "the seed of the noise and of the drift (32-bit); the same seed and options give "
               "the same readings",
               [&options](Value value, std::string& error) {
                   std::uint64_t seed = 0;
                   if (!parse_count(value, 0xFFFFFFFF, seed)) {
                       error = "--seed: '" + value + "' is not a 32-bit number";
                       return false;
                   }
                   options.seed = static_cast<std::uint32_t>(seed);
                   // Kept apart from the seed itself because any 32-bit number is a valid seed;
                   // without it use_card_sensor could not tell a seed that was asked for from one
                   // it may replace.
                   options.seed_given = true;
                   return true;
               }});
}

}  // namespace

// Every row here goes through HardwareRows, --trace included, so each of them is refused beside
// --from-record. A row added straight to rows would escape that check.
void add_sim_options(OptionTable& rows, SimPcOptions& options, std::string* given) {
    using Value = const std::string&;
    HardwareRows table{rows, given};
    add_bus_and_sensor_rows(table, options);
    table.add({"card", 0, "BUS:DEV.FN[,KEY=VALUE...]",
               "one more card at that slot, its own I/O base and IRQ; its own sensor and "
               "faults: humidity=PERCENT, word=VALUE, noise=COUNTS, gone=READ, hang=READ, busy",
               [&options](Value value, std::string& error) {
                   const std::size_t comma = value.find(',');
                   // Without a comma the position is npos and the whole value is the slot.
                   const std::string slot_text = value.substr(0, comma);
                   PciSlot slot;
                   std::string slot_error;
                   // A negative part is one the text did not give. A card to be placed needs its
                   // bus, device and function, and takes no domain, so a slot that would do for
                   // choosing a card may be refused here.
                   if (!parse_pci_slot(slot_text, slot, slot_error) || slot.domain >= 0 ||
                       slot.bus < 0 || slot.device < 0 || slot.function < 0) {
                       error = "--card: '" + value + "' is not BUS:DEVICE.FUNCTION (hexadecimal)";
                       return false;
                   }
                   const PciLocation where{static_cast<std::uint8_t>(slot.bus),
                                           static_cast<std::uint8_t>(slot.device),
                                           static_cast<std::uint8_t>(slot.function)};
                   options.extra_cards.push_back(where);
                   // A card with no keys has a location but no entry in card_sensors, so
                   // use_card_sensor changes no more than the seed for it.
                   if (comma == std::string::npos) {
                       return true;
                   }
                   SimPcOptions::CardSensor sensor;
                   sensor.where = where;
                   std::string rest = value.substr(comma + 1);
                   // A key given twice says two things of one sensor: neither is taken.
                   std::vector<std::string> keys;
                   // Takes one item a turn: "humidity=40,busy" gives "humidity=40" and leaves
                   // "busy", which then leaves nothing and ends the loop. A comma at the very end
                   // is accepted, but an empty item before another, as in "busy,,noise=3", has an
                   // empty key and is refused.
                   while (!rest.empty()) {
                       const std::size_t next = rest.find(',');
                       const std::string item = rest.substr(0, next);
                       rest = next == std::string::npos ? "" : rest.substr(next + 1);
                       const std::size_t equals = item.find('=');
                       const std::string key = item.substr(0, equals);
                       const std::string text =
                           equals == std::string::npos ? "" : item.substr(equals + 1);
                       std::uint64_t number = 0;
                       double percent = 0;
                       bool good = true;
                       // Each condition also parses the value, so a known key with a bad value
                       // falls through to the same refusal as an unknown key. busy is a bare word:
                       // "busy=1" is refused.
                       if (key == "busy" && equals == std::string::npos) {
                           sensor.busy = true;
                       } else if (key == "humidity" && parse_percent(text, percent)) {
                           sensor.humidity = percent;
                       } else if (key == "word" && parse_count(text, 0xFFFF, number)) {
                           sensor.word = static_cast<std::uint16_t>(number);
                       } else if (key == "noise" && parse_count(text, 4095, number)) {
                           sensor.noise = static_cast<unsigned>(number);
                       } else if (key == "gone" && parse_count(text, 0xFFFFFFFF, number)) {
                           sensor.gone_at = number;
                       } else if (key == "hang" && parse_count(text, 0xFFFFFFFF, number)) {
                           sensor.hang_at = number;
                       } else {
                           good = false;
                       }
                       if (!good) {
                           error = "--card: '" + item +
                                   "' is none of humidity=PERCENT, word=VALUE, noise=COUNTS, "
                                   "gone=READ, hang=READ, busy";
                           return false;
                       }
                       // The second value has already overwritten the first in sensor by now, but
                       // returning here drops sensor before it reaches card_sensors.
                       if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                           error = "--card: " + key;
                           error += " is given twice for " + slot_text;
                           return false;
                       }
                       keys.push_back(key);
                   }
                   // The rule check_sim_options keeps for the default card's options, applied to
                   // this card's own keys. use_card_sensor copies both fields and counts on at
                   // most one being set.
                   if (sensor.word && sensor.humidity) {
                       error =
                           "--card: word and humidity both say what the register reads: give "
                           "one of them";
                       return false;
                   }
                   options.card_sensors.push_back(sensor);
                   return true;
               }});
    table.add({"trace", 0, "FILE", "write one line per register access to FILE",
               [&options](Value value, std::string& error) {
                   if (value.empty()) {
                       error = "--trace: needs a file name";
                       return false;
                   }
                   options.trace_path = value;
                   return true;
               }});
}

// Refuses in three steps, each reached only if the one before passed, so error holds the line of
// the first that failed: the options one by one, then those that conflict with each other, then
// hardware options beside --from-record.
bool parse_sim_options(int argc, const char* const* argv, SimPcOptions& options,
                       ProgramOptions& program, std::string& error) {
    // Past a bad option too: the reports it names are not left to stand for this run.
    std::string hardware;
    if (!sim_table(options, program, &hardware)
             .parse(argc, argv, error, OptionTable::AfterBad::TakeTheRest) ||
        !check_sim_options(options, error)) {
        return false;
    }
    // For example --from-record run.csv --irq 5 is refused with a line that names --irq. This
    // waits for the whole command line, as the two may come in either order.
    if (program.run.from_record() && !hardware.empty()) {
        error = "--from-record reads no card, so it takes no " + hardware;
        return false;
    }
    return true;
}

// The options here are only something for the rows to refer to: nothing is parsed into them, and
// the text is complete before they go.
std::string sim_help() {
    SimPcOptions options;
    ProgramOptions program;
    return help_text(
        "adda_test_sim",
        "Runs the PCI-12 bit AD/DA card test program on a simulated PC that carries the\n"
        "card. The first options describe the simulated hardware, the others are the\n"
        "program's own.\n",
        sim_table(options, program),
        "Numbers are decimal or 0x hexadecimal. The default card sits at bus 1, device 4,\n"
        "function 0, with BAR0 a memory BAR, BAR2 = 0x0000E001 (I/O base E000), the other\n"
        "BARs 0 and Interrupt Line 11; its sensor drifts around 45 %RH. --bar and --irq\n"
        "describe that card; each placed with --card has an I/O base and IRQ of its own.\n");
}

// Turns the options of the whole simulated PC into those of the card at slot, by laying that
// card's own keys over the general ones.
void use_card_sensor(SimPcOptions& options, const PciSlot& slot) {
    // Without --seed, the seed comes from the card's location. A slot that leaves a part out names
    // no single location, so the seed then stays as it is.
    if (!options.seed_given && slot.bus >= 0 && slot.device >= 0 && slot.function >= 0) {
        options.seed = sim_slot_seed(PciLocation{static_cast<std::uint8_t>(slot.bus),
                                                 static_cast<std::uint8_t>(slot.device),
                                                 static_cast<std::uint8_t>(slot.function)});
    }
    for (const SimPcOptions::CardSensor& sensor : options.card_sensors) {
        if (!slot.matches(0, sensor.where)) {
            continue;
        }
        // Both fields are copied, the empty one too, so the card's source replaces whichever the
        // command line gave: after --word 16, a card with humidity=40 ends with no word, 40 %RH
        // and no file words. With neither key the general source stays.
        if (sensor.word || sensor.humidity) {
            options.word = sensor.word;
            options.humidity = sensor.humidity;
            options.sample_words.clear();
        }
        if (sensor.noise) {
            options.noise = *sensor.noise;
        }
        // Unlike the noise, these three are copied whether or not the card's keys gave them, so
        // they describe this card alone.
        options.gone_at = sensor.gone_at;
        options.hang_at = sensor.hang_at;
        options.busy = sensor.busy;
    }
}

// Finds the default card's I/O base by building the simulated bus and decoding the card's
// registers, so --bar is taken into account. Gives 0 when there is no card at the default
// location.
std::uint16_t sim_card_port(const SimPcOptions& options) {
    // Works on a copy, since the caller's extra cards must stay in its options.
    SimPcOptions alone = options;
    alone.extra_cards.clear();
    SimBus bus = make_sim_bus(alone);
    const SimFunction* card = bus.find(kSimCardLocation);
    if (card == nullptr) {
        return 0;
    }
    // The first 64 bytes of a function's configuration space are its standard header, which holds
    // the Base Address Registers. card points into bus, so bus must live until they are copied.
    std::array<std::uint8_t, 64> header{};
    std::copy_n(card->config.begin(), header.size(), header.begin());
    return menu_resources(header).io_base;
}

}  // namespace adda
