// SPDX-License-Identifier: GPL-2.0-or-later
// A command line parsed as GNU tools parse theirs (getopt_long): a table of options, each with
// its handler, from which both the parse and the --help text come.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace adda {

// Takes an option's value ("" for an option without one). False, with a one-line message that
// names the option and the value in error, when the value is refused.
using OptionHandler = std::function<bool(const std::string& value, std::string& error)>;

struct Option {
    const char* name;        // the long name without "--", or nullptr for a letter alone
    char letter;             // the short option (-s), or 0
    const char* value_name;  // the value's name in --help ("FILE"), or nullptr: takes no value
    const char* help;        // one sentence for --help; wrapped to fit 80 columns
    OptionHandler take;
};

// Adding an option is one add() with its handler. parse() follows getopt_long: "--name=value"
// and "--name value", "-sVALUE" and "-s VALUE", unique prefixes of long names, "--" ends the
// options. Operands are refused: neither program takes any.
class OptionTable {
  public:
    void add(Option option);
    // A blank line in --help between groups of options.
    void add_break();

    // What parse() does after a bad option: stop there, or still call the handlers of the
    // options after it (their errors not kept), so that a command line that is refused still
    // tells which files it names.
    enum class AfterBad { Stop, TakeTheRest };

    // Calls each option's handler in the order given. False, with one line in error naming the
    // option or argument, at the first bad one; handlers after it are not called unless after
    // says so. Callable any number of times (getopt's state is reset first); argv is not changed.
    bool parse(int argc, const char* const* argv, std::string& error,
               AfterBad after = AfterBad::Stop) const;

    // The options' lines for --help, each within 80 columns.
    std::string usage() const;

  private:
    struct Row {
        bool is_break = false;
        Option option;
    };
    std::vector<Row> rows_;
};

}  // namespace adda
