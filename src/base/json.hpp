// Typed JSON reading and ordered writing.
//
// Records declare their fields once (key, member, presence) in a static `json_fields()` table and a
// `json_name`; that table drives both the reader (object or positional array form, duplicate and
// missing field messages) and the writer (keys in field order). Free-form values are `json::Value`.
//
// The reader works over a Cursor: text (with line and column in every message) or an already parsed
// Value (command arguments; the same messages without a position).
#pragma once

#include <algorithm>
#include <array>
#include <limits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/io.hpp"

namespace launcher_lib::json {

using Value = nlohmann::ordered_json;

enum class Peek { Null, Bool, Number, String, Array, Object, Other, Eof };

struct Number {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
};

// How a record describes what it found, for "invalid type: {}, expected {}".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
std::string describe_value(const Value& v);

class Cursor {
public:
    virtual ~Cursor() = default;
    // What the next value is (white space skipped).
    virtual Peek peek() = 0;
    virtual void read_null() = 0;
    virtual bool read_bool() = 0;
    virtual Number read_number() = 0;
    virtual std::string read_string() = 0;
    virtual void begin_array() = 0;
    // True when another element follows (the cursor then stands on it).
    virtual bool next_element() = 0;
    virtual void end_array() = 0;
    virtual void begin_object() = 0;
    // Reads the next key; false at the end of the object. Call colon() before reading its value.
    virtual bool next_key(std::string& key) = 0;
    virtual void colon() = 0;
    virtual void end_object() = 0;
    virtual void skip() = 0;
    virtual Value read_value() = 0;
    // "invalid type: {found}, expected {expected}" for the value at the cursor (or the syntax error there).
    [[noreturn]] virtual void fail_type(std::string_view expected) = 0;
    // A failure at the current place.
    [[noreturn]] virtual void fail(std::string message) = 0;
};

// Reads one JSON text; after the value only white space may follow. The text is either a
// complete buffer or a stream, taken in chunks and never held whole.
class TextCursor final : public Cursor {
public:
    explicit TextCursor(std::string_view text) : s_(text) {}
    // Messages without " at line {} column {}" (a value cut out of a larger text, whose own
    // positions would mislead).
    TextCursor(std::string_view text, bool positions) : s_(text), positions_(positions) {}
    explicit TextCursor(io::ByteReader& in) : in_(&in) {}
    Peek peek() override;
    void read_null() override;
    bool read_bool() override;
    Number read_number() override;
    std::string read_string() override;
    void begin_array() override;
    bool next_element() override;
    void end_array() override;
    void begin_object() override;
    bool next_key(std::string& key) override;
    void colon() override;
    void end_object() override;
    void skip() override;
    Value read_value() override;
    [[noreturn]] void fail_type(std::string_view expected) override;
    [[noreturn]] void fail(std::string message) override;
    // Only white space may be left.
    void finish();
    // Where the cursor stands in a whole-buffer text (after white space when `peek` came last).
    size_t offset() const { return i_; }
    // Reads past the value at the cursor and answers its own text, to be read again in another way
    // (a stream, which keeps no buffer to cut from, answers the value's compact form instead).
    std::string raw_value();

private:
    struct Frame {
        bool first = true;
    };
    int skip_ws();  // next byte or -1
    // Stream input: drops what has been read (keeping bytes from keep_ on) and appends the next
    // chunk. False at the end of the input (always for a buffer).
    bool fill();
    bool more() { return i_ < s_.size() || fill(); }
    [[noreturn]] void fail_at(std::string message, size_t index);
    [[noreturn]] void fail_peek(std::string message) { fail_at(std::move(message), std::min(i_ + 1, s_.size())); }
    void enter();
    void leave() { ++depth_left_; }
    void ident(std::string_view rest);
    void parse_string(std::string* out);
    Number parse_number();
    void any(Value* out);

    std::string_view s_;
    size_t i_ = 0;
    int depth_left_ = 128;
    std::vector<Frame> frames_;
    // Stream state: the chunk buffer behind s_, and where the dropped bytes left line and column.
    io::ByteReader* in_ = nullptr;
    std::string buf_;
    size_t keep_ = std::string_view::npos;
    size_t dropped_lines_ = 0;
    size_t dropped_column_ = 0;
    bool eof_ = false;
    bool positions_ = true;
};

// Reads from a parsed value; messages carry no position.
class ValueCursor final : public Cursor {
public:
    explicit ValueCursor(const Value& v) : cur_(&v) {}
    Peek peek() override;
    void read_null() override;
    bool read_bool() override;
    Number read_number() override;
    std::string read_string() override;
    void begin_array() override;
    bool next_element() override;
    void end_array() override;
    void begin_object() override;
    bool next_key(std::string& key) override;
    void colon() override {}
    void end_object() override;
    void skip() override;
    Value read_value() override;
    [[noreturn]] void fail_type(std::string_view expected) override;
    [[noreturn]] void fail(std::string message) override;

private:
    struct Frame {
        const Value* v;
        size_t index = 0;
        Value::const_iterator it;
    };
    const Value& take();
    const Value* cur_;
    std::vector<Frame> stack_;
};

// ---- field tables ----

enum class Presence {
    Required,   // missing: "missing field `{}`"
    Optional,   // std::optional member: missing or null is none
    Defaulted,  // missing keeps the record's default; null is a type error
    Nullable,   // std::optional member like Optional, but the array form must still hold its place (null allowed)
};

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    Presence presence;
    bool skip_if_none = false;  // writing: leave the key out when an optional is none
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*m) {
    return {key, m, Presence::Required};
}
template <class T, class M>
constexpr Field<T, M> optional(std::string_view key, M T::*m) {
    return {key, m, Presence::Optional};
}
template <class T, class M>
constexpr Field<T, M> omitted_if_none(std::string_view key, M T::*m) {
    return {key, m, Presence::Optional, true};
}
template <class T, class M>
constexpr Field<T, M> nullable(std::string_view key, M T::*m) {
    return {key, m, Presence::Nullable};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*m) {
    return {key, m, Presence::Defaulted};
}

template <class T>
concept Record = requires {
    T::json_fields();
    { T::json_name } -> std::convertible_to<std::string_view>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

[[noreturn]] void fail_int_range(Cursor& c, const Number& n, std::string_view expected);
std::string struct_expected(std::string_view name);

template <class T>
void read(Cursor& c, T& out);

namespace detail {

template <class I>
void read_integer(Cursor& c, I& out, std::string_view expected) {
    Peek p = c.peek();
    if (p != Peek::Number) c.fail_type(expected);
    Number n = c.read_number();
    if (n.kind == Number::Float) {
        c.fail(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
    }
    if (n.kind == Number::Unsigned) {
        if (n.u > static_cast<uint64_t>(std::numeric_limits<I>::max())) fail_int_range(c, n, expected);
        out = static_cast<I>(n.u);
    } else {
        if constexpr (std::is_unsigned_v<I>) {
            fail_int_range(c, n, expected);
        } else {
            if (n.i < static_cast<int64_t>(std::numeric_limits<I>::min())) fail_int_range(c, n, expected);
            out = static_cast<I>(n.i);
        }
    }
}

template <class T, class F>
void read_field(Cursor& c, T& rec, const F& f) {
    auto& m = rec.*(f.member);
    using M = std::remove_reference_t<decltype(m)>;
    if constexpr (is_optional<M>::value) {
        if (c.peek() == Peek::Null) {
            c.read_null();
            m.reset();
        } else {
            typename M::value_type v{};
            read(c, v);
            m = std::move(v);
        }
    } else {
        read(c, m);
    }
}

template <class T>
void read_record(Cursor& c, T& out) {
    constexpr auto fields = T::json_fields();
    constexpr size_t N = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
    T rec{};
    Peek p = c.peek();
    if (p == Peek::Object) {
        std::array<bool, N> seen{};
        c.begin_object();
        std::string key;
        while (c.next_key(key)) {
            bool matched = false;
            [&]<size_t... I>(std::index_sequence<I...>) {
                (([&] {
                     const auto& f = std::get<I>(fields);
                     if (matched || f.key != key) return;
                     matched = true;
                     if (seen[I]) c.fail(fmt::format("duplicate field `{}`", f.key));
                     seen[I] = true;
                     c.colon();
                     read_field(c, rec, f);
                 }()),
                 ...);
            }(std::make_index_sequence<N>{});
            if (!matched) {
                c.colon();
                c.skip();
            }
        }
        c.end_object();
        [&]<size_t... I>(std::index_sequence<I...>) {
            (([&] {
                 const auto& f = std::get<I>(fields);
                 if (!seen[I] && f.presence == Presence::Required) c.fail(fmt::format("missing field `{}`", f.key));
             }()),
             ...);
        }(std::make_index_sequence<N>{});
    } else if (p == Peek::Array) {
        c.begin_array();
        size_t count = 0;
        bool ended = false;
        std::string short_by;  // reported once the array has been closed
        [&]<size_t... I>(std::index_sequence<I...>) {
            (([&] {
                 const auto& f = std::get<I>(fields);
                 if (!ended && c.next_element()) {
                     read_field(c, rec, f);
                     ++count;
                     return;
                 }
                 ended = true;
                 bool placed = f.presence == Presence::Required || f.presence == Presence::Nullable;
                 if (placed && short_by.empty()) {
                     short_by = fmt::format("invalid length {}, expected {} with {} elements", count,
                                            struct_expected(T::json_name), N);
                 }
             }()),
             ...);
        }(std::make_index_sequence<N>{});
        c.end_array();
        if (!short_by.empty()) c.fail(std::move(short_by));
    } else {
        c.fail_type(struct_expected(T::json_name));
    }
    out = std::move(rec);
}

}  // namespace detail

// "unknown variant `{found}`, expected {…}" for a string that names none of the variants; the
// expected part reads "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> variants);

// Reads a string at the cursor and answers the index of the variant it names; any other string
// fails at the cursor with unknown_variant.
size_t read_variant(Cursor& c, std::initializer_list<std::string_view> variants);

// Reads one value of type T at the cursor.
template <class T>
void read(Cursor& c, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (c.peek() != Peek::String) c.fail_type("a string");
        out = c.read_string();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (c.peek() != Peek::Bool) c.fail_type("a boolean");
        out = c.read_bool();
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        detail::read_integer(c, out, "u64");
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        detail::read_integer(c, out, "u32");
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        detail::read_integer(c, out, "u16");
    } else if constexpr (std::is_same_v<T, int64_t>) {
        detail::read_integer(c, out, "i64");
    } else if constexpr (std::is_same_v<T, int32_t>) {
        detail::read_integer(c, out, "i32");
    } else if constexpr (std::is_same_v<T, double>) {
        if (c.peek() != Peek::Number) c.fail_type("f64");
        Number n = c.read_number();
        out = n.kind == Number::Float ? n.f : n.kind == Number::Unsigned ? double(n.u) : double(n.i);
    } else if constexpr (std::is_same_v<T, Value>) {
        out = c.read_value();
    } else if constexpr (is_optional<T>::value) {
        if (c.peek() == Peek::Null) {
            c.read_null();
            out.reset();
        } else {
            typename T::value_type v{};
            read(c, v);
            out = std::move(v);
        }
    } else if constexpr (is_vector<T>::value) {
        if (c.peek() != Peek::Array) c.fail_type("a sequence");
        T items;
        c.begin_array();
        while (c.next_element()) {
            typename T::value_type v{};
            read(c, v);
            items.push_back(std::move(v));
        }
        c.end_array();
        out = std::move(items);
    } else if constexpr (is_string_map<T>::value) {
        // A repeated key keeps its later value.
        if (c.peek() != Peek::Object) c.fail_type("a map");
        T items;
        c.begin_object();
        std::string key;
        while (c.next_key(key)) {
            c.colon();
            typename T::mapped_type v{};
            read(c, v);
            items.insert_or_assign(key, std::move(v));
        }
        c.end_object();
        out = std::move(items);
    } else if constexpr (Record<T>) {
        detail::read_record(c, out);
    } else if constexpr (requires { json_read(c, out); }) {
        // A type of its own (an enum read with read_variant, say): found by argument-dependent lookup.
        json_read(c, out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
}

// The whole text is one T; a failure's message ends with " at line {} column {}".
template <class T>
T from_text(std::string_view text) {
    TextCursor c(text);
    T out{};
    read(c, out);
    c.finish();
    return out;
}

// The whole stream is one T, with the same messages as from_text; a failure of the stream itself
// leaves with the stream's error unchanged.
template <class T>
T from_reader(io::ByteReader& in) {
    TextCursor c(in);
    T out{};
    read(c, out);
    c.finish();
    return out;
}

// Reads a T from a value's own text cut out of a larger document (no positions in messages), so a
// key given twice is seen, which a parsed value has already lost.
template <class T>
T from_member_text(std::string_view text) {
    TextCursor c(text, false);
    T out{};
    read(c, out);
    c.finish();
    return out;
}

// The members of the JSON object `text` as key and raw value text, in order, a repeated key each
// time it comes. Fails as `parse` would on text that is not one object.
std::vector<std::pair<std::string, std::string_view>> members(std::string_view text);

// Reads a T from a parsed value (no positions in messages).
template <class T>
T from_value(const Value& v) {
    ValueCursor c(v);
    T out{};
    read(c, out);
    return out;
}

// A free-form value from text, by the same syntax rules and messages.
Value parse(std::string_view text);

// Appends the member `key` to the object, which must not hold that key yet: in constant time, where
// `object[key]` searches every member first.
void add_new_member(Value& object, std::string key, Value value);

// ---- writing ----

template <class T>
Value to_value(const T& v);

namespace detail {
template <class T>
Value record_to_value(const T& rec) {
    Value obj = Value::object();
    constexpr auto fields = T::json_fields();
    std::apply(
        [&](const auto&... f) {
            (([&] {
                 const auto& m = rec.*(f.member);
                 using M = std::remove_cvref_t<decltype(m)>;
                 if constexpr (is_optional<M>::value) {
                     if (!m) {
                         if (!f.skip_if_none) obj[std::string(f.key)] = nullptr;
                         return;
                     }
                 }
                 obj[std::string(f.key)] = to_value(m);
             }()),
             ...);
        },
        fields);
    return obj;
}
}  // namespace detail

template <class T>
Value to_value(const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
        return Value(v);
    } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>) {
        return Value(nullptr);
    } else if constexpr (is_optional<T>::value) {
        return v ? to_value(*v) : Value(nullptr);
    } else if constexpr (is_vector<T>::value) {
        Value arr = Value::array();
        for (const auto& item : v) arr.push_back(to_value(item));
        return arr;
    } else if constexpr (is_string_map<T>::value) {
        // std::map iterates in ascending byte order of the keys.
        Value obj = Value::object();
        for (const auto& [k, item] : v) add_new_member(obj, k, to_value(item));
        return obj;
    } else if constexpr (Record<T>) {
        return detail::record_to_value(v);
    } else if constexpr (requires { json_write(v); }) {
        return json_write(v);
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this type");
    }
}

// Compact text (the answer form); invalid UTF-8 in texts becomes U+FFFD.
std::string dump(const Value& v);
// Pretty text with two spaces of indentation and no final line break.
std::string dump_pretty(const Value& v);
template <class T>
std::string to_text(const T& v) {
    return dump(to_value(v));
}

}  // namespace launcher_lib::json
