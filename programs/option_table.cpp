// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/option_table.h"

#include <getopt.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

namespace adda {

namespace {

// getopt_long's value for the option in row i: above every letter, so that a row without a
// letter is still told apart.
constexpr int kRowValue = 256;

constexpr std::size_t kHelpColumn = 22;
constexpr std::size_t kWidth = 80;

std::string shown_name(const Option& option) {
    return option.name != nullptr ? std::string("--") + option.name
                                  : std::string("-") + option.letter;
}

// The long names that start with typed (an ambiguous prefix), for the message.
std::string names_starting_with(const std::vector<std::string>& names, std::string_view typed) {
    std::string list;
    for (const std::string& name : names) {
        if (name.rfind(typed, 0) == 0) {
            list += (list.empty() ? "--" : ", --") + name;
        }
    }
    return list;
}

// The edit distance between a and b: letters put in, left out, changed, or two neighbours
// swapped ("--lsit"), one step each.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t columns = b.size() + 1;
    std::vector<std::size_t> d((a.size() + 1) * columns);
    const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& {
        return d[i * columns + j];
    };
    for (std::size_t i = 0; i <= a.size(); ++i) {
        at(i, 0) = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        at(0, j) = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            std::size_t best =
                std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                best = std::min(best, at(i - 2, j - 2) + 1);
            }
            at(i, j) = best;
        }
    }
    return at(a.size(), b.size());
}

// The one long name nearest to typed, when it is near enough to be a slip of the keyboard (one
// step for a short name, two for a longer one); empty when none is, or two are as near.
// Whether every letter of typed stands in name, in order: a name the user dropped letters of.
bool letters_in_order(std::string_view typed, std::string_view name) {
    std::size_t at = 0;
    for (const char c : name) {
        if (at < typed.size() && typed[at] == c) {
            ++at;
        }
    }
    return at == typed.size();
}

// The one name near enough to typed to be what was meant: of the nearest, the only one, or the
// only one that holds the typed letters in order ("--lst" is "--list", not "--lot").
std::string nearest_name(const std::vector<std::string>& names, std::string_view typed) {
    const std::size_t near_enough = typed.size() <= 4 ? 1 : 2;
    std::size_t best = near_enough + 1;
    std::vector<std::string> nearest;
    for (const std::string& name : names) {
        const std::size_t distance = edit_distance(typed, name);
        if (distance < best) {
            best = distance;
            nearest.clear();
        }
        if (distance == best) {
            nearest.push_back(name);
        }
    }
    if (nearest.size() == 1) {
        return nearest.front();
    }
    std::string only;
    for (const std::string& name : nearest) {
        if (letters_in_order(typed, name)) {
            if (!only.empty()) {
                return {};
            }
            only = name;
        }
    }
    return only;
}

}  // namespace

void OptionTable::add(Option option) {
    rows_.push_back({false, std::move(option)});
}

void OptionTable::add_break() {
    rows_.push_back({true, {nullptr, 0, nullptr, nullptr, {}}});
}

bool OptionTable::parse(int argc, const char* const* argv, std::string& error,
                        AfterBad after) const {
    // ':' first: a missing value is reported as ':' rather than '?'.
    std::string letters = ":";
    std::vector<struct option> longs;
    std::vector<std::string> names;
    std::vector<const Option*> by_value;
    for (const Row& row : rows_) {
        if (row.is_break) {
            continue;
        }
        const Option& o = row.option;
        const int value = kRowValue + static_cast<int>(by_value.size());
        by_value.push_back(&o);
        const int has_arg = o.value_name != nullptr ? required_argument : no_argument;
        if (o.letter != 0) {
            letters += o.letter;
            if (o.value_name != nullptr) {
                letters += ':';
            }
        }
        if (o.name != nullptr) {
            longs.push_back({o.name, has_arg, nullptr, value});
            names.emplace_back(o.name);
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    const auto row_of = [&](int value) -> const Option* {
        if (value >= kRowValue && value - kRowValue < static_cast<int>(by_value.size())) {
            return by_value[static_cast<std::size_t>(value - kRowValue)];
        }
        for (const Option* o : by_value) {
            if (value != 0 && o->letter == value) {
                return o;
            }
        }
        return nullptr;
    };

    // getopt_long permutes its argv: it works on a copy.
    std::vector<std::string> copies(argv, argv + argc);
    std::vector<char*> args;
    args.reserve(copies.size() + 1);
    for (std::string& copy : copies) {
        args.push_back(copy.data());
    }
    args.push_back(nullptr);

    // optind = 0 makes glibc start afresh, as on the first call; opterr = 0 keeps its own
    // messages away: this one writes the one line.
    optind = 0;
    opterr = 0;
    int c = 0;
    bool refused = false;
    const auto refuse = [&refused, &error](std::string line) {
        if (!refused) {
            error = std::move(line);
        }
        refused = true;
    };
    while ((!refused || after == AfterBad::TakeTheRest) &&
           (c = getopt_long(argc, args.data(), letters.c_str(), longs.data(), nullptr)) != -1) {
        const std::string typed = args[static_cast<std::size_t>(optind - 1)];
        if (c == ':') {
            const Option* o = row_of(optopt);
            refuse("option '" + (o != nullptr ? shown_name(*o) : typed) + "' needs a value");
            continue;
        }
        if (c == '?') {
            if (optopt >= kRowValue) {
                refuse("option '" + shown_name(*row_of(optopt)) + "' takes no value");
            } else if (optopt != 0) {
                refuse(std::string("unknown option '-") + static_cast<char>(optopt) +
                       "' (try --help)");
            } else {
                const std::string name = typed.substr(0, typed.find('='));
                const std::string matching = names_starting_with(names, name.substr(2));
                if (!matching.empty()) {
                    std::string line = "option '" + name + "' is ambiguous (";
                    line += matching + ")";
                    refuse(std::move(line));
                } else if (const std::string near = nearest_name(names, name.substr(2));
                           !near.empty()) {
                    std::string line = "unknown option '" + name + "'; did you mean '--";
                    line += near + "'?";
                    refuse(std::move(line));
                } else {
                    refuse("unknown option '" + name + "' (try --help)");
                }
            }
            continue;
        }
        const Option* o = row_of(c);
        if (o == nullptr) {
            refuse("unknown option '" + typed + "' (try --help)");
            continue;
        }
        if (std::string line; !o->take(optarg != nullptr ? optarg : "", line)) {
            refuse(std::move(line));
        }
    }
    if (!refused && optind < argc) {
        refuse("unexpected argument '" + std::string(args[static_cast<std::size_t>(optind)]) +
               "' (try --help)");
    }
    return !refused;
}

std::string OptionTable::usage() const {
    std::string text;
    for (const Row& row : rows_) {
        if (row.is_break) {
            text += '\n';
            continue;
        }
        const Option& o = row.option;
        std::string left = "  ";
        if (o.letter != 0) {
            left += std::string("-") + o.letter;
            if (o.name != nullptr) {
                left += ", ";
            }
        } else {
            left += "    ";
        }
        if (o.name != nullptr) {
            left += std::string("--") + o.name;
        }
        if (o.value_name != nullptr) {
            left += std::string(" ") + o.value_name;
        }
        // The help column, words wrapped at the width; a long left part has a line of its own.
        std::string line = left;
        if (line.size() + 2 > kHelpColumn) {
            text += line + '\n';
            line.clear();
        }
        line.resize(kHelpColumn, ' ');
        bool first = true;
        std::string_view help = o.help;
        while (!help.empty()) {
            const std::size_t space = help.find(' ');
            const std::string_view word = help.substr(0, space);
            help = space == std::string_view::npos ? std::string_view() : help.substr(space + 1);
            if (!first && line.size() + 1 + word.size() > kWidth) {
                text += line + '\n';
                line.assign(kHelpColumn, ' ');
                first = true;
            }
            if (!first) {
                line += ' ';
            }
            line += word;
            first = false;
        }
        text += line + '\n';
    }
    return text;
}

}  // namespace adda
