/*
 * Reads JSON either from text held in memory or from a ByteReader stream refilled 64 KiB at a time
 * (TextCursor), or from an already parsed Value (ValueCursor); both answer the same calls. A
 * caller peeks at the next value and then reads a scalar, or walks a container with
 * begin_array/next_element/end_array or begin_object/next_key/colon/end_object. For text it calls
 * finish() last, so nothing but whitespace may follow. Every error throws Error, worded as
 * "invalid type: {found}, expected {wanted}" and similar, with line and column added when the text
 * cursor tracks positions; format_float and the describe helpers build the "found" part.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <locale.h>
#include <stdlib.h>

#include "base/utf8.hpp"

namespace launcher_lib::json {

namespace {

// Only these four bytes count as whitespace between tokens; form feed or vertical tab is an
// unexpected byte.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The shortest round-trip form of a double, laid out as 1.0, 1e20, 0.0001, 1.5e-7.
std::string format_float(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string out;
    size_t pos = 0;
    if (sci[0] == '-') {
        out = "-";
        pos = 1;
    }
    size_t e = sci.find('e');
    std::string digits;
    for (size_t i = pos; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    // The exponent text keeps its sign (such as "+20" or "-07"), which stoi accepts.
    int exp10 = std::stoi(sci.substr(e + 1));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int length = static_cast<int>(digits.size());
    // Traces: 123.5 is "1.235e+02", so digits "1235", kk 3, k -1, giving "123.5"; 1e20 has kk 21,
    // past 16, so it gives "1e20"; 0.0001 has kk -3 and gives "0.0001"; 1.5e-7 has kk -6 and gives
    // "1.5e-7".
    int kk = exp10 + 1;      // position of the decimal point
    int k = kk - length;     // value = digits * 10^k
    // Negative zero comes from to_chars as "-0e+00", so out already holds "-" and the result is
    // "-0.0".
    if (digits == "0") return out + "0.0";
    // A whole number of at most 16 integer digits is padded with zeros and given ".0", so 1e15
    // prints in full while 1e16 has kk 17 and takes the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(k, '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, kk) + "." + digits.substr(kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(-kk, '0') + digits;
    } else if (length == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

// A Float breaks out of the switch and is formatted after it, using the same layout as
// describe_value.
std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Unsigned:
            return fmt::format("integer `{}`", n.u);
        case Number::Signed:
            return fmt::format("integer `{}`", n.i);
        case Number::Float:
            break;
    }
    return fmt::format("floating point `{}`", format_float(n.f));
}

std::string describe_string(std::string_view s) { return "string " + utf8::quoted(s); }

std::string describe_value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
        case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        // Any other value type, one that is not a JSON type, is named "bytes".
        default: return "bytes";
    }
}

std::string struct_expected(std::string_view name) { return fmt::format("struct {}", name); }

// Builds messages such as "invalid value: integer `300`, expected u8".
void fail_int_range(Cursor& c, const Number& n, std::string_view expected) {
    c.fail(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
    __builtin_unreachable();  // fail() never returns; the compiler cannot see that through the virtual call
}

// ---- TextCursor ----

int TextCursor::skip_ws() {
    for (;;) {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
        if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
        if (!fill()) return -1;
    }
}

// Drops the consumed bytes before i_, but never those from keep_ on, which holds the start of a
// number being read. It then appends up to one chunk and points s_ at the new buffer, so every
// index held by a caller shifts by `drop`. Text given in memory has no in_ and is never refilled.
bool TextCursor::fill() {
    if (!in_ || eof_) return false;
    constexpr size_t chunk = 64 * 1024;
    size_t drop = std::min(i_, keep_);
    // The dropped bytes are counted first so that fail_at can still report absolute positions
    // after they are gone.
    for (size_t k = 0; k < drop; ++k) {
        if (buf_[k] == '\n') {
            ++dropped_lines_;
            // The column restarts after each newline, so dropped_column_ is the number of bytes
            // since the last dropped newline.
            dropped_column_ = 0;
        } else {
            ++dropped_column_;
        }
    }
    buf_.erase(0, drop);
    i_ -= drop;
    if (keep_ != std::string_view::npos) keep_ -= drop;
    size_t have = buf_.size();
    buf_.resize(have + chunk);
    size_t got = in_->read(buf_.data() + have, chunk);
    buf_.resize(have + got);
    s_ = buf_;
    // eof_ stops any later fill() from reading again once the stream has answered 0.
    if (got == 0) eof_ = true;
    return got != 0;
}

void TextCursor::fail_at(std::string message, size_t index) {
    // Stream input counts the bytes it has already dropped as well.
    size_t line = 1 + dropped_lines_;
    size_t column = dropped_column_ + index;
    for (size_t k = 0; k < index; ++k) {
        if (s_[k] == '\n') {
            ++line;
            column = index - (k + 1);
        }
    }
    // Without position tracking the message is thrown as it is.
    if (!positions_) throw Error(std::move(message));
    throw Error(fmt::format("{} at line {} column {}", message, line, column));
}

void TextCursor::fail(std::string message) { fail_at(std::move(message), i_); }

// Classifies by the first byte alone: 'n' is Null even for "nope", and the later read reports the
// mismatch.
Peek TextCursor::peek() {
    int b = skip_ws();
    switch (b) {
        case -1: return Peek::Eof;
        case 'n': return Peek::Null;
        case 't':
        case 'f': return Peek::Bool;
        case '"': return Peek::String;
        case '[': return Peek::Array;
        case '{': return Peek::Object;
        default: return (b == '-' || is_digit(b)) ? Peek::Number : Peek::Other;
    }
}

// Matches the remaining letters of a literal; a wrong byte is reported just past itself, and a
// missing one at the end.
void TextCursor::ident(std::string_view rest) {
    for (char want : rest) {
        if (!more()) fail_at("EOF while parsing a value", i_);
        char got = s_[i_++];
        if (got != want) fail_at("expected ident", i_);
    }
}

void TextCursor::read_null() {
    skip_ws();
    // The first letter was already seen by peek(), so the caller must have peeked Null.
    ++i_;
    ident("ull");
}

bool TextCursor::read_bool() {
    int b = skip_ws();
    // Anything but 't' takes the "alse" path, so the caller must have peeked Bool.
    ++i_;
    if (b == 't') {
        ident("rue");
        return true;
    }
    ident("alse");
    return false;
}

Number TextCursor::read_number() {
    skip_ws();
    return parse_number();
}

Number TextCursor::parse_number() {
    // Setting keep_ makes fill() keep the number's text from here on, since the text is needed
    // again for strtod_l.
    keep_ = i_;  // a stream refill keeps the number's text from here
    bool neg = false;
    if (s_[i_] == '-') {
        neg = true;
        ++i_;
    }
    if (!more()) fail_at("EOF while parsing a value", i_);
    uint64_t mag = 0;
    bool overflow = false;
    char c = s_[i_];
    if (c == '0') {
        ++i_;
        // A leading zero followed by a digit, as in "01", is refused.
        if (more() && is_digit(s_[i_])) fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (more() && is_digit(s_[i_])) {
            unsigned d = s_[i_] - '0';
            // Stops accumulating before the value passes u64. Trace: mag 1844674407370955161 with
            // d 6 against (UINT64_MAX - 6) / 10 = 1844674407370955160 sets overflow, and the
            // remaining digits are still consumed.
            if (mag > (UINT64_MAX - d) / 10) overflow = true;
            if (!overflow) mag = mag * 10 + d;
            ++i_;
        }
    } else {
        // A minus sign not followed by a digit, as in "-x", is refused just past that byte.
        ++i_;
        fail_at("invalid number", i_);
    }
    bool is_float = overflow;
    auto require_digit = [&] {
        if (!more()) fail_at("EOF while parsing a value", i_);
        if (!is_digit(s_[i_])) {
            ++i_;
            fail_at("invalid number", i_);
        }
        while (more() && is_digit(s_[i_])) ++i_;
    };
    if (more() && s_[i_] == '.') {
        is_float = true;
        ++i_;
        require_digit();
    }
    if (more() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        is_float = true;
        ++i_;
        if (more() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        require_digit();
    }
    // keep_ was moved along by every refill, so it still marks the number's start, minus sign
    // included.
    size_t start = keep_;
    keep_ = std::string_view::npos;
    Number n;
    if (!is_float) {
        if (!neg) {
            n.kind = Number::Unsigned;
            n.u = mag;
            return n;
        }
        // Magnitudes up to 2^63 fit an i64. Exactly 2^63 is mapped to INT64_MIN directly, because
        // negating int64_t(2^63) would overflow.
        if (mag != 0 && mag <= uint64_t(INT64_MAX) + 1) {
            n.kind = Number::Signed;
            n.i = mag == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(mag);
            return n;
        }
        // "-0" and integers below i64 are floating point, as in the reference reader.
    }
    n.kind = Number::Float;
    // strtod rounds underflow to zero and overflow to infinity; only the latter is an error.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    double d = strtod_l(std::string(s_.substr(start, i_ - start)).c_str(), nullptr, c_locale);
    if (std::isinf(d)) fail_at("number out of range", i_);
    n.f = d;
    return n;
}

// Plain bytes are copied in runs from `run` up to i_, once per escape or end, rather than byte by
// byte. With out null the string is checked and skipped.
void TextCursor::parse_string(std::string* out) {
    // The cursor stands after the opening quote.
    size_t run = i_;
    auto flush = [&] {
        if (out) out->append(s_.data() + run, i_ - run);
    };
    for (;;) {
        if (i_ >= s_.size()) {
            // Stream input: keep what was read so far before the chunk is dropped.
            flush();
            bool got = fill();
            run = i_;
            if (!got) fail_at("EOF while parsing a string", i_);
        }
        unsigned char c = s_[i_];
        if (c == '"') {
            flush();
            ++i_;
            break;
        }
        // Raw bytes below 0x20 must be escaped inside a string.
        if (c < 0x20) {
            ++i_;
            fail_at("control character (\\u0000-\\u001F) found while parsing a string", i_);
        }
        if (c != '\\') {
            ++i_;
            continue;
        }
        flush();
        ++i_;
        if (!more()) fail_at("EOF while parsing a string", i_);
        char e = s_[i_++];
        auto put = [&](char ch) {
            if (out) *out += ch;
        };
        auto hex4 = [&]() -> uint32_t {
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
                if (!more()) fail_at("EOF while parsing a string", i_);
                char h = s_[i_++];
                int d = (h >= '0' && h <= '9')   ? h - '0'
                        : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                        : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                 : -1;
                if (d < 0) fail_at("invalid escape", i_);
                v = v * 16 + d;
            }
            return v;
        };
        switch (e) {
            case '"': put('"'); break;
            case '\\': put('\\'); break;
            case '/': put('/'); break;
            case 'b': put('\b'); break;
            case 'f': put('\f'); break;
            case 'n': put('\n'); break;
            case 'r': put('\r'); break;
            case 't': put('\t'); break;
            case 'u': {
                uint32_t cp = hex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at("lone leading surrogate in hex escape", i_);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    while (i_ + 1 >= s_.size() && fill()) {
                    }
                    if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                        fail_at("unexpected end of hex escape", std::min(i_ + 1, s_.size()));
                    }
                    i_ += 2;
                    uint32_t lo = hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF) fail_at("lone leading surrogate in hex escape", i_);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                if (out) utf8::append(*out, cp);
                break;
            }
            default: fail_at("invalid escape", i_);
        }
        run = i_;
    }
    // UTF-8 is checked once, over the whole collected string, and only when the string is kept.
    if (out && !utf8::valid(*out)) fail_at("invalid unicode code point", i_);
}

std::string TextCursor::read_string() {
    skip_ws();
    ++i_;
    std::string s;
    parse_string(&s);
    return s;
}

void TextCursor::enter() {
    // depth_left_ counts down on each opened container; reaching zero fails before the bracket is
    // consumed.
    if (--depth_left_ == 0) fail_peek("recursion limit exceeded");
}

void TextCursor::begin_array() {
    skip_ws();
    enter();
    ++i_;
    frames_.push_back({});
}

// The first call in a frame takes an element without a comma and later calls require one. Traces:
// "[]" ends at once, and "[1,]" fails with "trailing comma".
bool TextCursor::next_element() {
    Frame& f = frames_.back();
    int b = skip_ws();
    if (b < 0) fail_peek("EOF while parsing a list");
    if (b == ']') return false;
    if (f.first) {
        f.first = false;
        return true;
    }
    if (b != ',') fail_peek("expected `,` or `]`");
    ++i_;
    b = skip_ws();
    if (b == ']') fail_peek("trailing comma");
    if (b < 0) fail_peek("EOF while parsing a value");
    return true;
}

// Normally called after next_element() answered false; any other byte means the caller stopped
// before the array ended.
void TextCursor::end_array() {
    int b = skip_ws();
    if (b == ']') {
        ++i_;
        frames_.pop_back();
        leave();
        return;
    }
    if (b == ',') {
        ++i_;
        if (skip_ws() == ']') fail_peek("trailing comma");
        fail_peek("trailing characters");
    }
    if (b < 0) fail_peek("EOF while parsing a list");
    fail_peek("trailing characters");
}

void TextCursor::begin_object() {
    skip_ws();
    enter();
    ++i_;
    frames_.push_back({});
}

// Leaves the cursor after the key; the caller must call colon() before reading the value.
bool TextCursor::next_key(std::string& key) {
    Frame& f = frames_.back();
    int b = skip_ws();
    if (b < 0) fail_peek("EOF while parsing an object");
    if (b == '}') return false;
    if (f.first) {
        f.first = false;
        if (b != '"') fail_peek("key must be a string");
    } else {
        if (b != ',') fail_peek("expected `,` or `}`");
        ++i_;
        b = skip_ws();
        if (b == '}') fail_peek("trailing comma");
        if (b < 0) fail_peek("EOF while parsing a value");
        if (b != '"') fail_peek("key must be a string");
    }
    ++i_;
    key.clear();
    parse_string(&key);
    return true;
}

void TextCursor::colon() {
    int b = skip_ws();
    if (b == ':') {
        ++i_;
        return;
    }
    if (b < 0) fail_peek("EOF while parsing an object");
    fail_peek("expected `:`");
}

void TextCursor::end_object() {
    int b = skip_ws();
    if (b == '}') {
        ++i_;
        frames_.pop_back();
        leave();
        return;
    }
    if (b == ',') fail_peek("trailing comma");
    if (b < 0) fail_peek("EOF while parsing an object");
    fail_peek("trailing characters");
}

// Reads any value recursively, building it into out, or only checking it when out is null.
void TextCursor::any(Value* out) {
    switch (peek()) {
        case Peek::Eof: fail_peek("EOF while parsing a value");
        case Peek::Other: fail_peek("expected value");
        case Peek::Null:
            read_null();
            if (out) *out = nullptr;
            return;
        case Peek::Bool: {
            bool b = read_bool();
            if (out) *out = b;
            return;
        }
        case Peek::Number: {
            Number n = read_number();
            if (out) {
                if (n.kind == Number::Unsigned) *out = n.u;
                else if (n.kind == Number::Signed) *out = n.i;
                else *out = n.f;
            }
            return;
        }
        case Peek::String: {
            skip_ws();
            ++i_;
            if (out) {
                std::string s;
                parse_string(&s);
                *out = std::move(s);
            } else {
                parse_string(nullptr);
            }
            return;
        }
        case Peek::Array: {
            begin_array();
            if (out) *out = Value::array();
            while (next_element()) {
                if (out) {
                    Value item;
                    any(&item);
                    out->push_back(std::move(item));
                } else {
                    any(nullptr);
                }
            }
            end_array();
            return;
        }
        case Peek::Object: {
            // Free-form objects are held in key order; a repeated key keeps its last value.
            begin_object();
            std::map<std::string, Value> items;
            std::string key;
            while (next_key(key)) {
                colon();
                if (out) {
                    Value item;
                    any(&item);
                    items.insert_or_assign(key, std::move(item));
                } else {
                    any(nullptr);
                }
            }
            end_object();
            if (out) {
                *out = Value::object();
                for (auto& [k, v] : items) add_new_member(*out, k, std::move(v));
            }
            return;
        }
    }
}

void TextCursor::skip() { any(nullptr); }

Value TextCursor::read_value() {
    Value v;
    any(&v);
    return v;
}

// Reads a scalar only to describe it, then fails just past it; an array or map is named without
// being read.
void TextCursor::fail_type(std::string_view expected) {
    int b = skip_ws();
    std::string found;
    switch (b) {
        case -1: fail_peek("EOF while parsing a value");
        case 'n':
            ++i_;
            ident("ull");
            found = "null";
            break;
        case 't':
        case 'f':
            found = fmt::format("boolean `{}`", read_bool());
            break;
        case '"': {
            ++i_;
            std::string s;
            parse_string(&s);
            found = describe_string(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (b == '-' || is_digit(b)) {
                found = describe_number(parse_number());
                break;
            }
            fail_peek("expected value");
    }
    fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

void TextCursor::finish() {
    // Only whitespace may follow the value.
    if (skip_ws() >= 0) fail_peek("trailing characters");
}

// ---- ValueCursor ----

const Value& ValueCursor::take() {
    // Clearing cur_ makes peek() answer Eof until next_element() or next_key() moves to another
    // value.
    const Value* v = cur_;
    cur_ = nullptr;
    return *v;
}

Peek ValueCursor::peek() {
    if (!cur_) return Peek::Eof;
    switch (cur_->type()) {
        case Value::value_t::null: return Peek::Null;
        case Value::value_t::boolean: return Peek::Bool;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: return Peek::Number;
        case Value::value_t::string: return Peek::String;
        case Value::value_t::array: return Peek::Array;
        case Value::value_t::object: return Peek::Object;
        default: return Peek::Other;
    }
}

void ValueCursor::read_null() { take(); }
bool ValueCursor::read_bool() { return take().get<bool>(); }

Number ValueCursor::read_number() {
    const Value& v = take();
    Number n;
    if (v.is_number_unsigned()) {
        n.u = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        // A non-negative signed value is put in u, as if it were unsigned, the way text without a
        // minus sign is read.
        if (i >= 0) {
            n.u = uint64_t(i);
        } else {
            n.kind = Number::Signed;
            n.i = i;
        }
    } else {
        n.kind = Number::Float;
        n.f = v.get<double>();
    }
    return n;
}

std::string ValueCursor::read_string() { return take().get<std::string>(); }

void ValueCursor::begin_array() {
    // The frame holds the array and the next index to hand out; nothing is current until
    // next_element().
    stack_.push_back({cur_, 0, {}});
    cur_ = nullptr;
}

bool ValueCursor::next_element() {
    Frame& f = stack_.back();
    if (f.index >= f.v->size()) return false;
    cur_ = &(*f.v)[f.index++];
    return true;
}

void ValueCursor::end_array() {
    Frame f = stack_.back();
    stack_.pop_back();
    // Elements the caller did not read fail the array with its length, whereas end_object()
    // ignores unread members.
    if (f.index < f.v->size()) fail(fmt::format("invalid length {}, expected fewer elements in array", f.v->size()));
}

void ValueCursor::begin_object() {
    stack_.push_back({cur_, 0, cur_->begin()});
    cur_ = nullptr;
}

bool ValueCursor::next_key(std::string& key) {
    Frame& f = stack_.back();
    if (f.it == f.v->end()) return false;
    key = f.it.key();
    cur_ = &f.it.value();
    ++f.it;
    return true;
}

void ValueCursor::end_object() { stack_.pop_back(); }
void ValueCursor::skip() { take(); }
// Returns a copy of the current value.
Value ValueCursor::read_value() { return take(); }

void ValueCursor::fail_type(std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", cur_ ? describe_value(*cur_) : "nothing", expected));
}

void ValueCursor::fail(std::string message) { throw Error(std::move(message)); }

// ---- free functions ----

Value parse(std::string_view text) {
    TextCursor c(text);
    Value v = c.read_value();
    c.finish();
    return v;
}

std::string TextCursor::raw_value() {
    // A stream may already have dropped the value's first bytes, so its value is rebuilt and
    // dumped compactly; text in memory answers the exact source slice.
    if (in_) return dump(read_value());
    // peek() skips whitespace, so `start` is the value's first byte.
    peek();
    size_t start = i_;
    skip();
    return std::string(s_.substr(start, i_ - start));
}

// Answers each top-level member in text order, duplicates included, with its value's raw text as a
// view into `text`, which must outlive the result.
std::vector<std::pair<std::string, std::string_view>> members(std::string_view text) {
    TextCursor c(text);
    if (c.peek() != Peek::Object) c.fail_type("a map");
    std::vector<std::pair<std::string, std::string_view>> out;
    c.begin_object();
    std::string key;
    while (c.next_key(key)) {
        c.colon();
        c.peek();
        size_t start = c.offset();
        c.skip();
        out.emplace_back(key, text.substr(start, c.offset() - start));
    }
    c.end_object();
    c.finish();
    return out;
}

// Appends without checking for the key, so the caller must know it is new; a repeated key would be
// stored twice.
void add_new_member(Value& object, std::string key, Value value) {
    // The ordered map's own insert looks for the key first, one comparison per member: filling an
    // object of n keys that way costs n * n / 2 of them.
    auto& members = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
    members.emplace_back(std::move(key), std::move(value));
}

// Invalid UTF-8 in strings is replaced instead of throwing, and non-ASCII is written as it is.
std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string dump_pretty(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }

// Traces: no variants gives "there are no variants", two give "`a` or `b`", and three give "one of
// `a`, `b`, `c`".
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> variants) {
    std::string expected;
    if (variants.size() == 0) {
        expected = "there are no variants";
    } else if (variants.size() == 1) {
        expected = fmt::format("`{}`", *variants.begin());
    } else if (variants.size() == 2) {
        expected = fmt::format("`{}` or `{}`", *variants.begin(), *(variants.begin() + 1));
    } else {
        expected = "one of ";
        bool first = true;
        for (auto v : variants) {
            if (!first) expected += ", ";
            first = false;
            expected += fmt::format("`{}`", v);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

// Answers the position of the exactly matching name (letter case counts) in the list's order; any
// other string fails with unknown_variant's message.
size_t read_variant(Cursor& c, std::initializer_list<std::string_view> variants) {
    if (c.peek() != Peek::String) c.fail_type("a string");
    std::string text = c.read_string();
    size_t i = 0;
    for (auto v : variants) {
        if (v == text) return i;
        ++i;
    }
    c.fail(unknown_variant(text, variants));
    __builtin_unreachable();
}

}  // namespace launcher_lib::json
