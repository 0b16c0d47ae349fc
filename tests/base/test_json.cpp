/*
 * Exercises the json module. It reads structs described by `json_name` and `json_fields` from
 * text, with errors that carry line and column, and from parsed `Value`s, whose errors carry no
 * position. It also covers the positional array form, string escapes, the nesting limit, named
 * enum variants read through `json_read`/`json_write`, and writer output order. `text_error` and
 * `value_error` turn a thrown `Error` into its text, or "(no error)" when reading succeeds.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"

using namespace launcher_lib;
namespace js = launcher_lib::json;

namespace {

// Inner has two fields, so its positional form is described as needing 2 elements.
struct Inner {
    std::string id;
    std::optional<uint64_t> size;
    static constexpr std::string_view json_name = "Inner";
    // The tuple order fixes the order the writer emits fields in and the order positional arrays
    // fill them in.
    static constexpr auto json_fields() {
        return std::tuple{js::required("id", &Inner::id), js::optional("size", &Inner::size)};
    }
};

// Doc has 8 fields, the count the positional error reports. Optional fields accept null as empty.
// Defaulted fields may be absent but are refused when null, as the `tags` case shows.
struct Doc {
    std::string id;
    std::optional<std::string> name;
    std::vector<std::string> tags;
    std::optional<Inner> inner;
    std::optional<uint32_t> small;
    std::optional<int64_t> signed_;
    std::optional<js::Value> raw;
    std::map<std::string, std::string> paths;
    static constexpr std::string_view json_name = "Doc";
    static constexpr auto json_fields() {
        return std::tuple{js::required("id", &Doc::id),         js::optional("name", &Doc::name),
                          js::defaulted("tags", &Doc::tags),     js::optional("inner", &Doc::inner),
                          js::optional("small", &Doc::small),    js::optional("signed", &Doc::signed_),
                          js::optional("raw", &Doc::raw),        js::defaulted("paths", &Doc::paths)};
    }
};

// `from_text` reads straight from the text, so its errors end with " at line L column C".
std::string text_error(std::string_view text) {
    try {
        js::from_text<Doc>(text);
    } catch (const Error& e) {
        return e.text();
    }
    return "(no error)";
}

// The text is parsed to a `Value` first, so `from_value` errors carry no position.
std::string value_error(std::string_view text) {
    try {
        js::from_value<Doc>(js::parse(text));
    } catch (const Error& e) {
        return e.text();
    }
    return "(no error)";
}

}  // namespace

TEST(JsonReader, MessagesWithPositions) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{\"id\":\"x\"}", "expected value at line 1 column 1"},
        {"{}", "missing field `id` at line 1 column 2"},
        {"{\n  \"name\": \"a\"\n}", "missing field `id` at line 3 column 1"},
        {"{\"id\":\"a\",\"id\":\"a\"}", "duplicate field `id` at line 1 column 14"},
        {"{\"id\":5}", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {"{\"id\":null}", "invalid type: null, expected a string at line 1 column 10"},
        {"{\"id\":true}", "invalid type: boolean `true`, expected a string at line 1 column 10"},
        {"{\"id\":[1]}", "invalid type: sequence, expected a string at line 1 column 6"},
        {"{\"id\":{}}", "invalid type: map, expected a string at line 1 column 6"},
        {"{\"id\":\"x\",\"tags\":null}", "invalid type: null, expected a sequence at line 1 column 21"},
        {"{\"id\":\"x\",\"tags\":\"a\"}", "invalid type: string \"a\", expected a sequence at line 1 column 20"},
        {"{\"id\":\"x\",\"inner\":5}", "invalid type: integer `5`, expected struct Inner at line 1 column 19"},
        {"{\"id\":\"x\",\"inner\":{\"id\":\"y\",\"size\":-1}}",
         "invalid value: integer `-1`, expected u64 at line 1 column 37"},
        {"{\"id\":\"x\",\"inner\":{\"id\":\"y\",\"size\":1.0}}",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 38"},
        {"{\"id\":\"x\",\"inner\":{\"id\":\"y\",\"size\":1e3}}",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 38"},
        {"{\"id\":\"x\",\"small\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {"{\"id\":\"x\",\"signed\":9223372036854775808}",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 38"},
        {"{\"id\":\"x\",\"small\":-0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 20"},
        {"{\"id\":\"x\"} x", "trailing characters at line 1 column 12"},
        {"{\"id\":\"x\",}", "trailing comma at line 1 column 11"},
        {"{\"id\":\"x\",\"tags\":[\"a\",]}", "trailing comma at line 1 column 23"},
        {"{5:1}", "key must be a string at line 1 column 2"},
        {"{\"id\" \"x\"}", "expected `:` at line 1 column 7"},
        {"{\"id\":\"x\" \"a\":1}", "expected `,` or `}` at line 1 column 11"},
        {"{\"id\":\"x\"", "EOF while parsing an object at line 1 column 9"},
        {"{\"id\":\"x", "EOF while parsing a string at line 1 column 8"},
        {"{\"id\":\"x\",\"zz\":[1,]}", "trailing comma at line 1 column 19"},
        {"{\"id\":\"x\",\"zz\":[1,}", "expected value at line 1 column 19"},
        {"{\"id\":\"x\",\"zz\":nul}", "expected ident at line 1 column 19"},
        {"{\"id\":\"x\",\"zz\":01}", "invalid number at line 1 column 17"},
        {"{\"id\":\"x\",\"zz\":1e999}", "number out of range at line 1 column 20"},
        {"\"str\"", "invalid type: string \"str\", expected struct Doc at line 1 column 5"},
        {"{\"id\":\"x\",\"inner\":[]}", "invalid length 0, expected struct Inner with 2 elements at line 1 column 20"},
    };
    // The input text is streamed alongside a failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;
}

// The wording matches the text errors without the position suffix. A 9-element array gets a length
// error here, whereas `from_text` stops earlier with trailing characters.
TEST(JsonReader, SameMessagesWithoutPositionFromValues) {
    EXPECT_EQ(value_error("{}"), "missing field `id`");
    EXPECT_EQ(value_error("{\"id\":5}"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(value_error("{\"id\":\"x\",\"small\":-3}"), "invalid value: integer `-3`, expected u32");
    EXPECT_EQ(value_error("{\"id\":\"x\",\"small\":2.5}"), "invalid type: floating point `2.5`, expected u32");
    EXPECT_EQ(value_error("[\"x\",null,[],null,null,null,null,{},5]"),
              "invalid length 9, expected fewer elements in array");
    EXPECT_EQ(value_error("7"), "invalid type: integer `7`, expected struct Doc");
}

// Unknown keys are skipped, including `ID`, which differs from `id` only by case, and a repeated
// unknown key. A null `name` reads as empty, and the largest u64 is accepted.
TEST(JsonReader, ReadsRecordsAndPositionalForm) {
    auto d = js::from_text<Doc>(
        " {\"id\":\"a\",\"ID\":1,\"unknown\":{\"x\":[1,2,{\"y\":null}]},\"unknown\":2,\"name\":null,"
        "\"tags\":[\"t1\",\"t2\"],\"inner\":{\"id\":\"i\",\"size\":18446744073709551615},"
        "\"paths\":{\"8\":\"a\",\"17\":\"b\",\"8\":\"c\"},\"raw\":{\"b\":1,\"a\":[true]}}\n\t ");
    EXPECT_EQ(d.id, "a");
    EXPECT_FALSE(d.name);
    EXPECT_EQ(d.tags, (std::vector<std::string>{"t1", "t2"}));
    ASSERT_TRUE(d.inner);
    EXPECT_EQ(d.inner->size, UINT64_MAX);
    EXPECT_EQ(d.paths.at("8"), "c");  // a repeated map key keeps its later value
    // A raw `Value` is dumped with its object keys sorted, not in input order.
    EXPECT_EQ(js::dump(*d.raw), "{\"a\":[true],\"b\":1}");

    // Array elements fill fields in declaration order. Four elements are accepted for Doc's eight
    // fields, leaving the rest unset, while an empty array is refused with the full count.
    auto p = js::from_text<Doc>("[\"x\", \"n\", [\"t\"], [\"i\"]]");
    EXPECT_EQ(p.id, "x");
    EXPECT_EQ(p.name, "n");
    ASSERT_TRUE(p.inner);
    EXPECT_EQ(p.inner->id, "i");
    EXPECT_FALSE(p.inner->size);
    EXPECT_EQ(text_error("[\"x\",null,[],null,null,null,null,{},5]"), "trailing characters at line 1 column 37");
    EXPECT_EQ(text_error("[]"), "invalid length 0, expected struct Doc with 8 elements at line 1 column 2");
}

TEST(JsonReader, StringsAndEscapes) {
    auto d = js::from_text<Doc>("{\"id\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"}");
    EXPECT_EQ(d.id, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    // A bad escape, a raw control byte and an invalid UTF-8 byte are each reported at column 9.
    EXPECT_EQ(text_error("{\"id\":\"\\x\"}"), "invalid escape at line 1 column 9");
    EXPECT_EQ(text_error("{\"id\":\"a\x01\"}"), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9");
    EXPECT_EQ(text_error("{\"id\":\"\xff\"}"), "invalid unicode code point at line 1 column 9");
}

// `nested(n)` puts n arrays inside the object, giving n+1 levels. 126 arrays make 127 levels and
// pass, while 127 make 128 and fail. A bare `parse` shows the same limit: 127 levels pass and 128
// throw.
TEST(JsonReader, NestingLimitCountsTheDocument) {
    auto nested = [](int arrays) {
        return "{\"id\":\"x\",\"raw\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    EXPECT_NO_THROW(js::from_text<Doc>(nested(126)));
    // Only the start of the message is compared.
    EXPECT_EQ(text_error(nested(127)).substr(0, 25), "recursion limit exceeded ");
    EXPECT_NO_THROW(js::parse(std::string(127, '[') + std::string(127, ']')));
    EXPECT_THROW(js::parse(std::string(128, '[') + std::string(128, ']')), Error);
}

namespace shape {
enum class Shape { Directory, File, Link };
// `read_variant` returns the index of the matching name, which is cast to `Shape`, so the name
// order must match the enumerator order.
void json_read(js::Cursor& c, Shape& out) { out = Shape(js::read_variant(c, {"directory", "file", "link"})); }
js::Value json_write(Shape s) { return js::Value(s == Shape::Directory ? "directory" : s == Shape::File ? "file" : "link"); }
struct Entry {
    Shape type{};
    static constexpr std::string_view json_name = "Entry";
    static constexpr auto json_fields() { return std::tuple{js::required("type", &Entry::type)}; }
};
}  // namespace shape

// Matching is case-sensitive, so "File" is refused with the full list of names. The phrasing of
// `unknown_variant` depends on how many names there are: none, one, two or more.
TEST(JsonReader, VariantsByName) {
    EXPECT_EQ(js::from_text<shape::Entry>("{\"type\":\"link\"}").type, shape::Shape::Link);
    EXPECT_EQ(js::to_text(shape::Entry{shape::Shape::File}), "{\"type\":\"file\"}");
    try {
        js::from_text<shape::Entry>("{\"type\":\"File\"}");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "unknown variant `File`, expected one of `directory`, `file`, `link` at line 1 column 14");
    }
    EXPECT_EQ(js::unknown_variant("x", {}), "unknown variant `x`, expected there are no variants");
    EXPECT_EQ(js::unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
    EXPECT_EQ(js::unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
}

// Fields are written in `json_fields` order, with empty optionals as null and an empty defaulted
// vector as []. Map keys are sorted as strings, so "17" < "21" < "8". An invalid byte inside a
// string is replaced rather than written raw.
TEST(JsonWriter, KeepsFieldOrderAndSortsMaps) {
    Doc d;
    d.id = "z";
    d.paths = {{"8", "/j8"}, {"21", "/j21"}, {"17", "/j17"}};
    d.small = 3;
    EXPECT_EQ(js::to_text(d),
              "{\"id\":\"z\",\"name\":null,\"tags\":[],\"inner\":null,\"small\":3,\"signed\":null,\"raw\":null,"
              "\"paths\":{\"17\":\"/j17\",\"21\":\"/j21\",\"8\":\"/j8\"}}");
    EXPECT_EQ(js::dump_pretty(js::Value::object()), "{}");
    EXPECT_EQ(js::dump(js::Value(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
}
