// SPDX-License-Identifier: GPL-2.0-or-later
#include "services/console.h"

#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/fixed_decimals.h"
#include "services/pc.h"

namespace {
// The backend is looked up on each call and not kept, so the functions below write to whichever
// console pc() holds at that moment.
adda::Console& console() {
    return adda::required(adda::pc().console, "console");
}

// The conversions of the program's own screen lines ("%2d :  %7.5fV  %7d %%RH ", "%04X"),
// written here as printf writes them, without its parsing and its long-number arithmetic: a
// pass draws its value line five times a second, and vsnprintf is most of a pass's own work.
// Any other format goes to vsnprintf.
class PlainText {
  public:
    PlainText(char* out, std::size_t room) : at_(out), end_(out + room) {}
    // Strictly greater, so one byte stays free for the ending zero: with 256 bytes of room, 255
    // characters fit and 256 do not. put() and fill() check nothing themselves, so a caller asks
    // here first.
    bool fits(std::size_t n) const { return static_cast<std::size_t>(end_ - at_) > n; }
    void put(const char* text, std::size_t n) {
        std::memcpy(at_, text, n);
        at_ += n;
    }
    void fill(char c, std::size_t n) {
        std::memset(at_, c, n);
        at_ += n;
    }
    char* at() const { return at_; }

  private:
    char* at_;
    char* end_;
};

// One parsed conversion. A precision of -1 is kept apart from 0 because they print differently:
// "%f" takes six decimals, "%.0f" none.
struct Conversion {
    bool left = false;   // '-'
    bool zeros = false;  // '0'
    std::size_t width = 0;
    int precision = -1;  // none given
};

// sign, then digits, padded to the conversion's width: zeros between the two where asked.
bool put_padded(PlainText& text, const Conversion& c, const char* sign, const char* digits,
                std::size_t length, bool zeros) {
    const std::size_t sign_length = std::strlen(sign);
    const std::size_t body = sign_length + length;
    // Compared before subtracting, since both are unsigned and a body wider than the width would
    // wrap; such a body is written whole, never cut.
    const std::size_t pad = c.width > body ? c.width - body : 0;
    if (!text.fits(body + pad)) {
        return false;
    }
    // For -42, "%5d" pads before the sign ("  -42"), "%05d" between sign and digits ("-0042") and
    // "%-5d" after the digits ("-42  ").
    if (!c.left && !zeros) {
        text.fill(' ', pad);
    }
    text.put(sign, sign_length);
    if (!c.left && zeros) {
        text.fill('0', pad);
    }
    text.put(digits, length);
    if (c.left) {
        text.fill(' ', pad);
    }
    return true;
}

// An integer's digits with the precision's least count of them (none for 0 at precision 0).
bool put_integer(PlainText& text, const Conversion& c, bool negative, unsigned value, int base,
                 bool upper) {
    char digits[32];
    std::size_t length = 0;
    if (!(value == 0 && c.precision == 0)) {
        char raw[16];
        char* end = std::to_chars(raw, raw + sizeof raw, value, base).ptr;
        const auto count = static_cast<std::size_t>(end - raw);
        // The count is cast to int, not the precision to unsigned: a precision of -1 would
        // otherwise become a huge least count.
        const std::size_t least =
            c.precision > static_cast<int>(count) ? static_cast<std::size_t>(c.precision) : count;
        if (least > sizeof digits) {
            return false;
        }
        // "%.4X" of 0x2F: to_chars gives "2f", two zeros go in front, and the capitals below make
        // it "002F".
        std::memset(digits, '0', least - count);
        std::memcpy(digits + least - count, raw, count);
        length = least;
        if (upper) {
            for (std::size_t i = 0; i < length; ++i) {
                if (digits[i] >= 'a' && digits[i] <= 'f') {
                    digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
                }
            }
        }
    }
    // As in printf, a precision turns the '0' flag off for integers: "%06.3d" of 5 is three spaces
    // and "005".
    return put_padded(text, c, negative ? "-" : "", digits, length, c.zeros && c.precision < 0);
}

// format with args, as vsnprintf writes it into out (room bytes, the last for the ending
// zero); -1 when the format holds a conversion other than these, or the text does not fit:
// the flags '-' and '0', a width and a precision in digits, and d, i, u, x, X, c, s, f, F
// and %%, of a finite double below 2^53 with at most nine decimals.
int plain_format(char* out, std::size_t room, const char* format, va_list args) {
    PlainText text(out, room);
    for (const char* f = format; *f != '\0';) {
        if (*f != '%') {
            const char* next = std::strchr(f, '%');
            const std::size_t n =
                next == nullptr ? std::strlen(f) : static_cast<std::size_t>(next - f);
            if (!text.fits(n)) {
                return -1;
            }
            text.put(f, n);
            f += n;
            continue;
        }
        ++f;
        if (*f == '%') {
            if (!text.fits(1)) {
                return -1;
            }
            text.put("%", 1);
            ++f;
            continue;
        }
        Conversion c;
        for (;; ++f) {
            if (*f == '-') {
                c.left = true;
            } else if (*f == '0') {
                // Only zeros ahead of the width get here; in "%10d" the 1 ends the flags, and its
                // 0 is read as part of the width.
                c.zeros = true;
            } else {
                break;
            }
        }
        for (; *f >= '0' && *f <= '9'; ++f) {
            c.width = c.width * 10 + static_cast<std::size_t>(*f - '0');
            // The cap keeps the width from overflowing on a long run of digits; anything above 200
            // is left to vsnprintf.
            if (c.width > 200) {
                return -1;
            }
        }
        if (*f == '.') {
            // A point with no digits after it means precision 0, not "none given".
            c.precision = 0;
            for (++f; *f >= '0' && *f <= '9'; ++f) {
                c.precision = c.precision * 10 + (*f - '0');
                if (c.precision > 200) {
                    return -1;
                }
            }
        }
        c.zeros = c.zeros && !c.left;
        bool done = false;
        switch (*f) {
            case 'd':
            case 'i': {
                const int value = va_arg(args, int);
                // Negated as unsigned, because the lowest int has no positive counterpart:
                // -2147483648 gives 2147483648 without signed overflow.
                const unsigned magnitude =
                    value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
                done = put_integer(text, c, value < 0, magnitude, 10, false);
                break;
            }
            case 'u': done = put_integer(text, c, false, va_arg(args, unsigned), 10, false); break;
            case 'x':
            case 'X':
                done = put_integer(text, c, false, va_arg(args, unsigned), 16, *f == 'X');
                break;
            case 'c': {
                const char one = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
                done = !c.zeros && c.precision < 0 && put_padded(text, c, "", &one, 1, false);
                break;
            }
            case 's': {
                const char* s = va_arg(args, const char*);
                if (s != nullptr && !c.zeros) {
                    // With a precision, no more than that many bytes are looked at, so the string
                    // needs no ending zero within them.
                    const std::size_t n = c.precision < 0
                                              ? std::strlen(s)
                                              : strnlen(s, static_cast<std::size_t>(c.precision));
                    done = put_padded(text, c, "", s, n, false);
                }
                break;
            }
            case 'f':
            case 'F': {
                char digits[48];
                std::size_t length = 0;
                bool negative = false;
                // The && matters: digits, length and sign are set by fixed_decimals() before
                // put_padded() reads them. NaN, infinities and ten or more decimals return false
                // here.
                done = adda::fixed_decimals(va_arg(args, double), c.precision < 0 ? 6 : c.precision,
                                            digits, length, negative) &&
                       put_padded(text, c, negative ? "-" : "", digits, length, c.zeros);
                break;
            }
            // Length modifiers, '*', other flags and a format ending in a lone '%' land here; done
            // stays false, so the function returns before f could step past the ending zero.
            default: break;
        }
        if (!done) {
            return -1;
        }
        ++f;
    }
    *text.at() = '\0';
    // The count leaves out the ending zero, as vsnprintf's does.
    return static_cast<int>(text.at() - out);
}

}  // namespace

void clrscr() {
    console().clear();
}
void gotoxy(int column, int row) {
    console().move_to(column, row);
}

// Returns the last character written, as 0 to 255 so that a high character is not negative, or 0
// for an empty text.
int cputs(const char* text) {
    const std::string_view view(text);
    console().write(view);
    return view.empty() ? 0 : static_cast<unsigned char>(view.back());
}

int cprintf(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    // plain_format() uses up args even when it gives up halfway, so vsnprintf needs a copy that
    // still stands at the first argument.
    va_list again;
    va_copy(again, args);
    int length = plain_format(small, sizeof small, format, args);
    va_end(args);
    if (length >= 0) {
        va_end(again);
        console().write(std::string_view(small, static_cast<std::size_t>(length)));
        return length;
    }
    // A second copy for the same reason: the first vsnprintf uses up again, and a long text is
    // formatted twice.
    va_list last;
    va_copy(last, again);
    length = std::vsnprintf(small, sizeof small, format, again);
    va_end(again);
    if (length < 0) {
        va_end(last);
        return length;
    }
    // vsnprintf returns the full length even when it cut the text: 255 is complete in small, 256
    // has lost its last character.
    if (static_cast<std::size_t>(length) < sizeof small) {
        console().write(std::string_view(small, static_cast<std::size_t>(length)));
    } else {
        // One byte more than the text for the zero vsnprintf writes; pop_back() then drops it so
        // that it is not sent to the console.
        std::string large(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(large.data(), large.size(), format, last);
        large.pop_back();
        console().write(large);
    }
    va_end(last);
    return length;
}

// Leaves the key waiting for getch(), which blocks when there is none.
int kbhit() {
    return console().key_waiting() ? 1 : 0;
}
int getch() {
    return console().read_key();
}
