// Whole commands through the headless driver, against a real database in a temporary data root.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

#include "base/json.hpp"
#include "core/db.hpp"
#include "testutil.hpp"

using namespace launcher_lib;

namespace {

// Each call runs the headless driver as a separate process on the same temporary data root. State
// carried from one call to the next therefore passes only through what is stored under root.
struct Invoke {
    testutil::TempDir root;
    // Arguments default to an empty JSON object. The command name and its JSON go as separate argv
    // entries after the root option.
    testutil::RunResult operator()(const std::string& cmd, const std::string& args = "{}") {
        return testutil::run({NUVRA_INVOKE, "--root", root.path().string(), cmd, args});
    }
};

}  // namespace

TEST(Invoke, AnswersAndErrorsWithExitCodes) {
    Invoke invoke;
    // The first command on an empty root creates launcher.db. Answers arrive on stdout as JSON
    // followed by a newline.
    auto v = invoke("app_version");
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "\"0.4.4\"\n");
    EXPECT_TRUE(std::filesystem::exists(invoke.root / "launcher.db"));

    // A trailing space, different case, a plain unknown word and a long name all fail the same
    // way. Each gives exit code 1, the name echoed verbatim on stderr and nothing on stdout, so
    // lookup is by exact name.
    for (const char* name : {"launch ", "Launch", "abcde", "abcdefghijklmnopqrstuvwxyz_"}) {
        auto r = invoke(name);
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_EQ(r.err, fmt::format("Command {} not found\n", name));
        EXPECT_EQ(r.out, "");
    }
    // A JSON array where an object is expected counts as a bytes payload and is refused before any
    // key is read.
    auto bytes = invoke("delete_instance", "[1]");
    EXPECT_EQ(bytes.err,
              "invalid args `id` for command `delete_instance`: command delete_instance expected a value for key id "
              "but the IPC call used a bytes payload\n");
    // A null data value is accepted. A command without a result prints null.
    EXPECT_EQ(invoke("track_event", R"({"name":"opened","data":null})").out, "null\n");
    EXPECT_EQ(invoke("track_event", R"({"data":{}})").err,
              "invalid args `name` for command `track_event`: command track_event missing required key name\n");
    auto stats = invoke("store_stats");
    // On a fresh root the store is empty and its root is the store folder under the data root. The
    // doubled braces are literal braces for fmt.
    EXPECT_EQ(stats.out, fmt::format("{{\"files\":0,\"bytes\":0,\"root\":\"{}\"}}\n", (invoke.root / "store").string()));
}

TEST(Invoke, RecordArgumentsRefuseRepeatedKeys) {
    Invoke invoke;
    // The settings object repeats width. The whole call fails instead of letting one of the two
    // values win, and settings.json is never written.
    auto dup = invoke("save_settings", R"({"settings":{"width":100,"width":200}})");
    EXPECT_EQ(dup.exit_code, 1);
    EXPECT_EQ(dup.err, "invalid args `settings` for command `save_settings`: duplicate field `width`\n");
    EXPECT_FALSE(std::filesystem::exists(invoke.root / "settings.json"));
}

TEST(Invoke, InstancesEndToEnd) {
    Invoke invoke;
    auto missing = invoke("create_instance", R"({"name":"A","game":"1.20.1"})");
    EXPECT_EQ(missing.err,
              "invalid args `loader` for command `create_instance`: command create_instance missing required key "
              "loader\n");

    // The name's surrounding spaces are trimmed, and a null loaderVersion comes back as a null
    // loader_version.
    auto a = invoke("create_instance", R"({"name":"  Alpha  ","game":"1.20.1","loader":"fabric","loaderVersion":null})");
    ASSERT_EQ(a.exit_code, 0) << a.err;
    auto created = json::parse(a.out);
    EXPECT_EQ(created["name"], "Alpha");
    EXPECT_EQ(created["loader"], "fabric");
    EXPECT_TRUE(created["loader_version"].is_null());

    // The duplicate check matches the trimmed name Alpha even though the loader differs.
    auto dup = invoke("create_instance", R"({"name":"Alpha","game":"1.20.1","loader":"vanilla"})");
    EXPECT_EQ(dup.err, "an instance called Alpha already exists\n");

    auto list = invoke("list_instances");
    ASSERT_EQ(list.exit_code, 0);
    auto rows = json::parse(list.out);
    ASSERT_EQ(rows.size(), 1u);
    // The id is read from the listing and used by every later command in this test.
    int64_t id = rows[0]["id"].get<int64_t>();

    // The instance's files: write one and read it back through the browser commands.
    auto dir = invoke.root / "instances" / rows[0]["dir"].get<std::string>();
    testutil::write_file(dir / "logs" / "latest.log", "line one\nline two\n");
    auto files = invoke("instance_files", fmt::format(R"({{"id":{},"path":""}})", id));
    ASSERT_EQ(files.exit_code, 0) << files.err;
    EXPECT_EQ(json::parse(files.out)[0]["name"], "logs");
    auto tail = invoke("instance_file_tail", fmt::format(R"({{"id":{},"path":"logs/latest.log"}})", id));
    EXPECT_EQ(tail.out, "\"line one\\nline two\\n\"\n");
    // A path that climbs out of the instance folder fails.
    auto outside = invoke("instance_files", fmt::format(R"({{"id":{},"path":"../.."}})", id));
    EXPECT_EQ(outside.exit_code, 1);

    auto opened = invoke("open_instance_path", fmt::format(R"({{"id":{},"path":"logs"}})", id));
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    // The driver reports the target it would open on stderr yet exits 0. The test searches for
    // that text instead of comparing the whole stream.
    EXPECT_NE(opened.err.find("open " + (dir / "logs").string()), std::string::npos) << opened.err;
    auto url = invoke("open_url", R"({"url":"file:///etc/passwd"})");
    EXPECT_EQ(url.exit_code, 1);
    EXPECT_EQ(url.err, "refusing to open a file link\n");

    // The id given as text is not converted; only a JSON integer is accepted for i64.
    auto as_text = invoke("delete_instance", R"({"id":"42"})");
    EXPECT_EQ(as_text.err,
              "invalid args `id` for command `delete_instance`: invalid type: string \"42\", expected i64\n");
    auto del = invoke("delete_instance", fmt::format(R"({{"id":{}}})", id));
    EXPECT_EQ(del.out, "null\n");
    // Deleting removes the instance's folder on disk as well as its row.
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(invoke("list_instances").out, "[]\n");
}

TEST(Invoke, OfflineAccountsEndToEnd) {
    Invoke invoke;
    EXPECT_EQ(invoke("list_accounts").out, "[]\n");
    auto added = invoke("add_offline_account", R"({"playerName":"Steve"})");
    ASSERT_EQ(added.exit_code, 0) << added.err;
    // Fields of a stored offline account, in the order they are serialized.
    const std::string steve =
        R"({"username":"Steve","uuid":"5627dd98-e6be-3c21-b8a8-e92344183641","origin":"offline","server":null,"expires_at":null})";
    EXPECT_EQ(added.out, steve + "\n");
    // Another process sees what the first stored.
    EXPECT_EQ(invoke("list_accounts").out, "[" + steve + "]\n");
    // A one-letter new name breaks the length rule, and the rule's own sentence is the error.
    EXPECT_EQ(invoke("rename_offline_account", R"({"oldName":"Steve","newName":"x"})").err,
              "A name is 3 to 16 characters.\n");
    // Forgetting STEVE removes the account stored as Steve, so this name match ignores case.
    EXPECT_EQ(invoke("forget_account", R"({"username":"STEVE"})").out, "null\n");
    EXPECT_EQ(invoke("list_accounts").out, "[]\n");
}

// Launcher processes starting at once on a data root that does not exist yet: each finds the schema
// made (or waits while another makes it), and every one's work is kept.
TEST(Invoke, ProcessesStartingAtOnceOnANewRootAllSucceed) {
    testutil::TempDir tmp;
    const std::filesystem::path root = tmp / "new-root";
    // Ten processes start together on a root that does not exist yet, so several of them may try
    // to create the schema at once.
    const int processes = 10;
    std::vector<std::future<testutil::RunResult>> runs;
    for (int i = 0; i < processes; ++i) {
        runs.push_back(std::async(std::launch::async, [&root, i] {
            // Each process gets its own name, P0 to P9, so the duplicate-name check cannot refuse
            // any of them. Any failure here comes from the shared new root.
            return testutil::run({NUVRA_INVOKE, "--root", root.string(), "create_instance",
                                  fmt::format(R"({{"name":"P{}","game":"1.20.1","loader":"vanilla"}})", i)});
        }));
    }
    for (auto& run : runs) {
        auto r = run.get();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // stderr must also be empty: a warning printed during a contended start fails the test
        // too.
        EXPECT_EQ(r.err, "");
    }
    auto list = testutil::run({NUVRA_INVOKE, "--root", root.string(), "list_instances", "{}"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    std::set<std::string> names;
    for (const auto& row : json::parse(list.out)) names.insert(row["name"].get<std::string>());
    // Ten distinct names show that no process's instance was lost.
    EXPECT_EQ(names.size(), size_t(processes));

    auto conn = db::open(root / "launcher.db");
    // The schema version stored in the database equals the one the code expects.
    EXPECT_EQ(db::user_version(conn), db::kSchemaVersion);
    // The LIKE filter leaves out SQLite's internal objects, so only the schema's own tables and
    // indexes are counted. A second copy of any of them would change the count.
    auto st = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 9 + 4);  // tables and indexes, each once
}
