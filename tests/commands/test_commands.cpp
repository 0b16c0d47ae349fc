/*
 * Tests the command dispatcher against small hand-written command tables and the built-in one. The
 * areas covered are name lookup, argument decoding from both JSON text and parsed values, missing
 * state, error chains, and the threads Main and Task rows run on. Settings round trips, the close
 * handler, event payloads and the choice of data root are tested too. call passes the parsed
 * arguments together with their source text, as the shell does, while call_raw lets a test pass
 * either one alone or neither. Each test builds its own Dispatcher whose main thread is NoMain, so
 * Main rows answer before dispatch returns.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <thread>

#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "core/settings.hpp"
#include "core/spec.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace launcher_lib::commands;

namespace {

class NoMain : public MainThread {
public:
    void post(std::function<void()> fn) override { fn(); }
    bool is_current() const override { return true; }
};

// Waits for one answer.
struct Reply {
    // One-shot: the callback from fn must be called only once, because a second set_value on the
    // same promise throws.
    std::promise<Answer> p;
    std::future<Answer> f = p.get_future();
    std::function<void(Answer)> fn() {
        // Captures this, so the Reply must outlive the answer; call_raw keeps it on its stack
        // until get returns.
        return [this](Answer a) { p.set_value(std::move(a)); };
    }
    Answer get() { return f.get(); }
};

Answer call_raw(Dispatcher& d, const std::string& name, std::optional<json::Value> args,
                std::optional<std::string> args_text = std::nullopt) {
    Reply r;
    // When dispatch refuses the name, the answer is built here from not_found_text instead of
    // waiting on a callback that will not come.
    if (!d.dispatch({name, std::move(args), r.fn(), std::move(args_text)})) return Answer::error(not_found_text(name));
    return r.get();
}

// As the shell invokes: the parsed arguments with the text they came from.
Answer call(Dispatcher& d, const std::string& name, const std::string& args_json) {
    // Both forms are given, so checks that need the raw text, such as duplicate keys inside a
    // record, can see it.
    return call_raw(d, name, std::optional<json::Value>(json::parse(args_json)), args_json);
}

// A row whose body echoes what it decoded.
json::Value echo(Call& c) {
    json::Value out = json::Value::object();
    if (auto v = c.opt<int64_t>("id")) out["id"] = *v;
    if (auto v = c.opt<uint32_t>("count")) out["count"] = *v;
    if (auto v = c.opt<std::string>("text")) out["text"] = *v;
    if (auto v = c.opt<std::string>("maybe")) out["maybe"] = *v;
    if (auto v = c.opt<bool>("flag")) out["flag"] = *v;
    if (auto v = c.opt<std::vector<std::string>>("texts")) out["texts"] = *v;
    return out;
}

// Five test-only rows: one per argument kind, a Launcher-state row, a spec argument, a Task row
// needing Pending state, and a body that throws a chained Error.
const std::vector<Command>& probe_rows() {
    static const std::vector<Command> rows = {
        {"probe_args", Runs::Main, {},
         {{"id", Kind::Integer}, {"count", Kind::Count}, {"text", Kind::Text}, {"maybe", Kind::Text, true},
          {"flag", Kind::Flag}, {"texts", Kind::Texts}},
         echo},
        {"probe_state", Runs::Main, {State::Launcher}, {}, [](Call&) { return json::Value(); }},
        {"probe_spec", Runs::Main, {}, {{"spec", Kind::Spec}},
         [](Call& c) { return json::Value(c.get<launcher_lib::Spec>("spec").game); }},
        {"probe_pending", Runs::Task, {State::Pending}, {}, [](Call&) { return json::Value(); }},
        {"probe_failing", Runs::Main, {}, {},
         [](Call&) -> json::Value { throw Error("innermost").context("middle").context("outermost"); }},
    };
    return rows;
}

}  // namespace

TEST(Dispatch, NamesMatchOnlyWhole) {
    Dispatcher d({nullptr, nullptr, std::make_shared<NoMain>()});
    // With no rows given the dispatcher uses its built-in table.
    EXPECT_EQ(call(d, "app_version", "{}").text, "\"0.4.4\"");
    // A prefix, a trailing blank, other letter cases and unknown names all miss; lookup is exact
    // and case-sensitive.
    for (const char* name : {"app_versio", "app_version ", "App_version", "APP_VERSION", "apps_", "a_very_long_command_name_27"}) {
        Answer a = call(d, name, "{}");
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.text, fmt::format("Command {} not found", name));
    }
    // The 13-byte name keeps its embedded NUL, so it is not cut to app_version; the error prints
    // the NUL as \0.
    EXPECT_EQ(call(d, std::string("app_version\0x", 13), "{}").text, "Command app_version\\0x not found");
}

TEST(Dispatch, ArgumentTextsByteForByte) {
    Dispatcher d({nullptr, nullptr, std::make_shared<NoMain>()}, &probe_rows());
    const std::string good = R"("id":-4,"count":7,"text":"t","flag":true,"texts":["a","b"])";
    struct Case {
        std::string args;
        std::string answer;
        bool ok;
    };
    // The echo follows the row's key order. Unknown keys such as extra are ignored, and null for
    // maybe is the same as leaving it out.
    const Case cases[] = {
        {"{" + good + "}", R"({"id":-4,"count":7,"text":"t","flag":true,"texts":["a","b"]})", true},
        {"{" + good + R"(,"maybe":null,"extra":{"x":1})" + "}", R"({"id":-4,"count":7,"text":"t","flag":true,"texts":["a","b"]})", true},
        {"{" + good + R"(,"maybe":"m")" + "}", R"({"id":-4,"count":7,"text":"t","maybe":"m","flag":true,"texts":["a","b"]})", true},
        {R"({"count":7})", "invalid args `id` for command `probe_args`: command probe_args missing required key id", false},
        {R"({"id":"42"})", "invalid args `id` for command `probe_args`: invalid type: string \"42\", expected i64", false},
        {R"({"id":1.5})", "invalid args `id` for command `probe_args`: invalid type: floating point `1.5`, expected i64", false},
        {R"({"id":1,"count":-1})", "invalid args `count` for command `probe_args`: invalid value: integer `-1`, expected u32", false},
        {R"({"id":1,"count":4294967296})", "invalid args `count` for command `probe_args`: invalid value: integer `4294967296`, expected u32", false},
        {R"({"id":1,"count":1,"text":null})", "invalid args `text` for command `probe_args`: invalid type: null, expected a string", false},
        {R"({"id":1,"count":1,"text":"t","maybe":3})", "invalid args `maybe` for command `probe_args`: invalid type: integer `3`, expected a string", false},
        {R"({"id":1,"count":1,"text":"t","flag":"yes"})", "invalid args `flag` for command `probe_args`: invalid type: string \"yes\", expected a boolean", false},
        {R"({"id":1,"count":1,"text":"t","flag":false,"texts":["a",2]})", "invalid args `texts` for command `probe_args`: invalid type: integer `2`, expected a string", false},
    };
    for (const auto& c : cases) {
        Answer a = call(d, "probe_args", c.args);
        EXPECT_EQ(a.ok, c.ok) << c.args;
        EXPECT_EQ(a.text, c.answer) << c.args;
        // Read from the parsed value alone, the answer is the same.
        Answer v = call_raw(d, "probe_args", json::parse(c.args));
        EXPECT_EQ(v.text, c.answer) << c.args;
    }
    // Duplicate keys inside a spec record are refused; the parsed value alone could not show this,
    // so the text is used.
    EXPECT_EQ(call(d, "probe_spec", R"({"spec":{"game":"1.20.1","name":"a","game":"1.21"}})").text,
              "invalid args `spec` for command `probe_spec`: duplicate field `game`");
    // At the top level the later spec counts, and a spec may also come positionally as an array
    // whose first entry is game.
    EXPECT_EQ(call(d, "probe_spec", R"({"spec":{"game":"1.20.1"},"spec":["1.21",null,null]})").text, "\"1.21\"");
    // No argument value at all is reported as a bytes payload, naming the first key of the row.
    Answer bytes = call_raw(d, "probe_args", std::nullopt);
    EXPECT_EQ(bytes.text,
              "invalid args `id` for command `probe_args`: command probe_args expected a value for key id but the IPC "
              "call used a bytes payload");
}

TEST(Dispatch, StateAndErrorChains) {
    Dispatcher d({nullptr, nullptr, std::make_shared<NoMain>()}, &probe_rows());
    // A Launcher-state row names the field state, and a Pending-state row names pending.
    EXPECT_EQ(call(d, "probe_state", "{}").text,
              "state not managed for field `state` on command `probe_state`. You must call `.manage()` before using "
              "this command");
    EXPECT_EQ(call(d, "probe_pending", "{}").text,
              "state not managed for field `pending` on command `probe_pending`. You must call `.manage()` before "
              "using this command");
    // Pending state is managed separately; once given, the Task row runs and answers null.
    d.manage(new_pending_sign_in());
    EXPECT_EQ(call(d, "probe_pending", "{}").text, "null");
    Answer failing = call(d, "probe_failing", "{}");
    EXPECT_FALSE(failing.ok);
    // Context added last is printed first, joined by ": ", down to the innermost text.
    EXPECT_EQ(failing.text, "outermost: middle: innermost");
}

TEST(Dispatch, MainRowsRunOnTheCallingThreadAndTasksAnswerInAnyOrder) {
    std::thread::id main_id = std::this_thread::get_id();
    std::promise<void> second_done;
    auto second_done_f = second_done.get_future().share();
    // first_task blocks until second_task's answer has been recorded. If tasks ran one after
    // another on a single worker, this test would hang instead of answering in the expected order.
    std::vector<Command> rows = {
        {"on_main_thread", Runs::Main, {}, {},
         [&](Call&) { return json::Value(std::this_thread::get_id() == main_id); }},
        {"first_task", Runs::Task, {}, {},
         [&](Call&) {
             second_done_f.wait();  // the first command only ends after the second has answered
             return json::Value("first");
         }},
        {"second_task", Runs::Task, {}, {}, [&](Call&) { return json::Value("second"); }},
    };
    Dispatcher d({nullptr, nullptr, std::make_shared<NoMain>()}, &rows);
    EXPECT_EQ(call(d, "on_main_thread", "{}").text, "true");

    std::mutex mu;
    std::vector<std::string> order;
    // Counts down once per answer, so the main thread waits for both tasks.
    std::latch both(2);
    auto record = [&](Answer a) {
        {
            std::lock_guard lk(mu);
            order.push_back(a.text);
        }
        // Releases first_task only after the second answer is in order, which fixes the recorded
        // sequence.
        if (a.text == "\"second\"") second_done.set_value();
        both.count_down();
    };
    ASSERT_TRUE(d.dispatch({"first_task", json::Value::object(), record}));
    ASSERT_TRUE(d.dispatch({"second_task", json::Value::object(), record}));
    both.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"\"second\"", "\"first\""}));
}

TEST(Dispatch, SettingsCommandsRoundTrip) {
    testutil::TempDir tmp;
    Dispatcher d({nullptr, nullptr, std::make_shared<NoMain>()});
    auto launcher = std::make_shared<Launcher>();
    launcher->app = App::create(tmp.path(), {});
    d.manage(launcher);

    // With no settings file, get_settings answers the defaults.
    EXPECT_EQ(call(d, "get_settings", "{}").text,
              R"({"fullscreen":false,"width":854,"height":480,"memoryMb":2048,"javaArgs":"","envVars":"","javaPaths":{},"analytics":true,"closeGameOnExit":false})");
    // Positional form: the nine values in field order.
    Answer saved = call(d, "save_settings", R"({"settings":[true,1,2,3,"-Xss1M","A=1",{"8":"/j8","21":"/j21"},false,true]})");
    EXPECT_EQ(saved.text, "null");
    EXPECT_EQ(call(d, "get_settings", "{}").text,
              R"({"fullscreen":true,"width":1,"height":2,"memoryMb":3,"javaArgs":"-Xss1M","envVars":"A=1","javaPaths":{"21":"/j21","8":"/j8"},"analytics":false,"closeGameOnExit":true})");
    Answer bad = call(d, "save_settings", R"({"settings":5})");
    EXPECT_EQ(bad.text,
              "invalid args `settings` for command `save_settings`: invalid type: integer `5`, expected struct Settings");
    EXPECT_EQ(call(d, "save_settings", "{}").text,
              "invalid args `settings` for command `save_settings`: command save_settings missing required key settings");

    // Keys given twice: inside the record refused as in a file (nothing saved); inside "javaPaths" and
    // among the arguments themselves the later one counts.
    const std::string before = call(d, "get_settings", "{}").text;
    EXPECT_EQ(call(d, "save_settings", R"({"settings":{"width":100,"width":200}})").text,
              "invalid args `settings` for command `save_settings`: duplicate field `width`");
    EXPECT_EQ(call(d, "save_settings", R"({"settings":{"height":7,"javaPaths":{"8":"/a"},"analytics":true,"analytics":false}})").text,
              "invalid args `settings` for command `save_settings`: duplicate field `analytics`");
    EXPECT_EQ(call(d, "get_settings", "{}").text, before);
    // Of two settings arguments the later one counts whole. Fields it leaves out take their
    // defaults rather than the earlier saved values, and the second "8" path wins.
    EXPECT_EQ(call(d, "save_settings", R"({"settings":{"width":1},"settings":{"width":9,"javaPaths":{"8":"/a","8":"/b"}}})").text, "null");
    EXPECT_EQ(call(d, "get_settings", "{}").text,
              R"({"fullscreen":false,"width":9,"height":480,"memoryMb":2048,"javaArgs":"","envVars":"","javaPaths":{"8":"/b"},"analytics":true,"closeGameOnExit":false})");
    Answer mem = call(d, "system_memory_mb", "{}");
    EXPECT_TRUE(mem.ok);
    // Memory is read from the host, so only a positive number is checked.
    EXPECT_GT(std::stoll(mem.text), 0);
}

TEST(CloseHandler, KillsTheGameOnlyWhenAsked) {
    testutil::TempDir tmp;
    auto launcher = std::make_shared<Launcher>();
    launcher->app = App::create(tmp.path(), {});

    // Off (the default): the game is left running.
    launcher->game->child = runtime::ChildProcess::spawn({.argv = {"sleep", "30"}, .cwd = {}, .env = {}});
    // The handler reads close_game_on_exit when called; with no settings file it is false and the
    // sleep keeps running.
    on_close_requested(launcher.get());
    EXPECT_FALSE(launcher->game->child->try_wait());

    // On: killed and reaped before the handler returns; the slot keeps the exited child.
    settings::Settings s;
    s.close_game_on_exit = true;
    // Saving the file under the data directory is enough for the next call to see the setting.
    settings::Settings::save(s, tmp.path() / "settings.json");
    on_close_requested(launcher.get());
    ASSERT_TRUE(launcher->game->child);
    // The child was killed and reaped synchronously, so reaped is already true here.
    EXPECT_TRUE(launcher->game->child->reaped());

    // A game that already ended: the failed kill is ignored.
    on_close_requested(launcher.get());
    // An empty child slot and a null launcher are both accepted without effect.
    launcher->game->child.reset();
    on_close_requested(launcher.get());
    on_close_requested(nullptr);
}

TEST(Records, InstallPayloadsKeepTheirKeysAndOrder) {
    // Empty records still write every key in declaration order, with zeros and an empty list.
    EXPECT_EQ(json::to_text(InstallDone{}), R"({"cached":0,"fetched":0,"bytes":0,"failures":[]})");
    InstallDone done{3, 2, 1024, {"https://x/a.jar: HTTP 404 Not Found"}};
    EXPECT_EQ(json::to_text(done), R"({"cached":3,"fetched":2,"bytes":1024,"failures":["https://x/a.jar: HTTP 404 Not Found"]})");
    EXPECT_EQ(json::to_text(InstallProgress{}),
              R"({"done":0,"total":0,"bytes":0,"total_bytes":0,"failed":0,"current":""})");

    // Records each event as its name, a blank, then the JSON payload.
    struct Sink : EventSink {
        std::vector<std::string> got;
        void emit(std::string_view name, std::string payload) override { got.push_back(std::string(name) + " " + payload); }
    } sink;
    emit(&sink, "install:progress", InstallProgress{1, 4, 10, 40, 0, "https://x/b"});
    emit(static_cast<EventSink*>(nullptr), "install:done", done);  // no sink: dropped
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0],
              R"(install:progress {"done":1,"total":4,"bytes":10,"total_bytes":40,"failed":0,"current":"https://x/b"})");
}

TEST(DataRoot, FromTheEnvironmentWhenSetAndValid) {
    struct Case {
        const char* env;  // nullptr: unset
        std::optional<std::filesystem::path> app_dir;
        std::filesystem::path want;
    };
    const Case cases[] = {
        {"/data/nuvra", "/home/u/.local/share/app", "/data/nuvra"},
        {"", "/home/u/.local/share/app", ""},          // empty is used as given
        {"rel/dir", std::nullopt, "rel/dir"},          // relative, not canonicalised
        {"bad\xff", "/home/u/.local/share/app", "/home/u/.local/share/app"},  // not UTF-8: unset
        {nullptr, "/home/u/.local/share/app", "/home/u/.local/share/app"},
        {nullptr, std::nullopt, "."},
    };
    // The variable's prior value is kept so later tests in the same process see it unchanged.
    const char* old = std::getenv("NUVRA_ROOT");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    for (const auto& c : cases) {
        // The third argument 1 overwrites any value left by the previous case.
        if (c.env) setenv("NUVRA_ROOT", c.env, 1); else unsetenv("NUVRA_ROOT");
        EXPECT_EQ(data_root(c.app_dir), c.want) << (c.env ? c.env : "(unset)");
    }
    if (saved) setenv("NUVRA_ROOT", saved->c_str(), 1); else unsetenv("NUVRA_ROOT");
}
