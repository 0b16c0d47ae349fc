/*
 * Turns an installer profile's data table into concrete values, plans each client-side processor
 * into a Java command line and runs it as a child process under a time limit, then checks its
 * declared outputs against their SHA-1s. The plan takes the main class from the processor jar's
 * manifest, builds the classpath from library paths and expands the argument placeholders.
 * resolve_data and add_install_data build the DataMap that expand_arg, plan_processor and
 * processor_files read, so they come first. Library placement hard-links or copies store files
 * into the libraries folder. It shares a KnownHashes cache that checked_hashes loads from a file
 * in that folder and keep_checked_hashes writes back.
 */
#include "install/forge_processors.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "base/zip.hpp"
#include "download/fetch.hpp"
#include "install/java.hpp"
#include "install/layout.hpp"

namespace launcher_lib::forge {

namespace fs = std::filesystem;

namespace {

// True for any string of two or more characters wrapped in square brackets, so "[]" passes and
// gives an empty coordinate.
bool bracketed(std::string_view s) { return s.size() >= 2 && s.front() == '[' && s.back() == ']'; }

std::optional<fs::path> library_path(std::string_view coordinate, const fs::path& libraries) {
    // An unparsable coordinate comes back as nullopt so each caller can word its own error.
    auto rel = launch::maven_path(coordinate);
    if (!rel) return std::nullopt;
    return libraries / *rel;
}

// Only ASCII letters fold; every other byte must match exactly, and strings of different length
// are never equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

}  // namespace

namespace {

// The data table, each value naming an installer member given by `member` (none: the key is left out).
template <class Member>
DataMap resolve_with(const InstallProfile& profile, std::string_view side, const fs::path& libraries, Member&& member) {
    DataMap out;
    for (const auto& [key, values] : profile.data) {
        // Any side other than "client" takes the server value.
        const std::string& v = side == "client" ? values.client : values.server;
        // An empty value leaves the key out entirely, so a later "{key}" naming it fails in
        // expand_arg.
        if (v.empty()) continue;
        // Quoted at both ends: "'abc'" becomes "abc" and "''" becomes an empty string.
        if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
            out[key] = v.substr(1, v.size() - 2);
        } else if (v.front() == '\'') {
            out[key] = v;
        } else if (v.front() == '/') {
            // A value starting with '/' names an installer member; the callback decides its value,
            // and nullopt leaves the key out.
            if (std::optional<std::string> copy = member(v)) out[key] = std::move(*copy);
        } else if (bracketed(v)) {
            // The brackets are stripped and the coordinate becomes its path under libraries; one
            // that won't parse fails the whole table.
            std::string coordinate = v.substr(1, v.size() - 2);
            auto p = library_path(coordinate, libraries);
            if (!p) throw Error(fmt::format("bad coordinate in data.{}: {}", key, coordinate));
            out[key] = path_text(*p);
        } else {
            out[key] = v;
        }
    }
    return out;
}

}  // namespace

DataMap resolve_data(const InstallProfile& profile, std::string_view side, const fs::path& libraries,
                     const fs::path& installer, const fs::path& scratch) {
    // The value stored for a '/' member is the path extract_member returns for it under scratch.
    return resolve_with(profile, side, libraries, [&](std::string_view member) -> std::optional<std::string> {
        return path_text(extract_member(installer, member, scratch));
    });
}

DataMap resolve_data_unpacking_nothing(const InstallProfile& profile, std::string_view side,
                                       const fs::path& libraries) {
    // Every member value gives nullopt, so those keys are missing and templates using them fail to
    // expand; processor_files counts on that to skip them.
    return resolve_with(profile, side, libraries, [](std::string_view) { return std::optional<std::string>(); });
}

void add_install_data(DataMap& data, const fs::path& instance_dir, const fs::path& client_jar,
                      const fs::path& installer) {
    // Plain assignment, so these values override any profile key of the same name.
    data["ROOT"] = instance_dir.string();
    data["SIDE"] = "client";
    data["MINECRAFT_JAR"] = client_jar.string();
    data["INSTALLER"] = installer.string();
}

std::string expand_arg(std::string_view tmpl, const DataMap& data, const fs::path& libraries) {
    // A template bracketed as a whole is a coordinate and is never scanned for placeholders.
    if (bracketed(tmpl)) {
        std::string_view coordinate = tmpl.substr(1, tmpl.size() - 2);
        auto p = library_path(coordinate, libraries);
        if (!p) throw Error(fmt::format("bad inline coordinate {}", coordinate));
        return path_text(*p);
    }
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t open = tmpl.find('{', pos);
        // A '{' with no '}' after it ends the scan; the rest, brace included, is copied as
        // written.
        if (open == std::string_view::npos) break;
        size_t close = tmpl.find('}', open + 1);
        if (close == std::string_view::npos) break;
        out.append(tmpl.substr(pos, open - pos));
        // The key is everything between the braces, so "{}" looks up the empty key. Example:
        // "--in={A}.jar" with A="/x" gives "--in=/x.jar".
        std::string key(tmpl.substr(open + 1, close - open - 1));
        auto it = data.find(key);
        if (it == data.end())
            throw Error(fmt::format("unresolved placeholder {{{}}} in processor argument {}", key, utf8::quoted(tmpl)));
        out += it->second;
        // pos moves past the closing brace, so braces inside a substituted value are never
        // expanded.
        pos = close + 1;
    }
    out.append(tmpl.substr(pos));
    return out;
}

std::string main_class_of(const fs::path& jar, uint64_t max_manifest) {
    constexpr std::string_view kManifest = "META-INF/MANIFEST.MF";
    zip::Archive archive = open_jar(jar, true);
    // A jar without a manifest entry fails as "... has no manifest".
    auto reader = with_context([&] { return fmt::format("{} has no manifest", path_text(jar)); },
                               [&] { return archive.open_entry(kManifest); });
    // The entry's declared size is checked against max_manifest before the read loop takes any
    // bytes.
    with_context([&] { return ctx_reading(jar); }, [&] { check_member_size(archive, kManifest, max_manifest); });
    std::string raw;
    char buf[16384];
    while (size_t n = reader->read(buf, sizeof buf)) raw.append(buf, n);
    if (!utf8::valid(raw)) throw Error("stream did not contain valid UTF-8");
    // One pass: CR LF made LF, then a LF and the one space after it dropped (a continuation line).
    std::string joined;
    joined.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // A CR is dropped only before an LF, so "\r\n " still joins as a continuation: the CR goes
        // here, then the LF and space below.
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        if (raw[i] == '\n' && i + 1 < raw.size() && raw[i + 1] == ' ') {
            ++i;
            continue;
        }
        joined += raw[i];
    }
    std::string_view rest = joined;
    while (true) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A lone CR left at a line end is trimmed.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The header name is matched case-sensitively and the first Main-Class line wins; its
        // value is trimmed.
        if (line.size() >= 11 && line.substr(0, 11) == "Main-Class:") return std::string(utf8::trim(line.substr(11)));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    throw Error(fmt::format("{} declares no Main-Class", path_text(jar)));
}

Invocation plan_processor(const Processor& processor, const DataMap& data, const fs::path& libraries) {
    Invocation inv;
    // The processor jar leads the classpath and supplies the main class; any classpath or argument
    // entry that fails to resolve fails the whole plan.
    auto jar = library_path(processor.jar, libraries);
    if (!jar) throw Error(fmt::format("bad processor jar {}", processor.jar));
    inv.main_class = main_class_of(*jar);
    inv.classpath.push_back(*jar);
    for (const auto& c : processor.classpath) {
        auto p = library_path(c, libraries);
        if (!p) throw Error(fmt::format("bad classpath coordinate {}", c));
        inv.classpath.push_back(std::move(*p));
    }
    for (const auto& a : processor.args) inv.args.push_back(expand_arg(a, data, libraries));
    // Both the output path and its expected hash are templates; two outputs expanding to one path
    // keep the later hash.
    for (const auto& [k, v] : processor.outputs) {
        std::string key = expand_arg(k, data, libraries);
        inv.outputs[key] = expand_arg(v, data, libraries);
    }
    return inv;
}

std::vector<Processor> client_processors(const InstallProfile& profile) {
    std::vector<Processor> out;
    for (const auto& p : profile.processors)
        if (!p.sides || std::find(p.sides->begin(), p.sides->end(), "client") != p.sides->end()) out.push_back(p);
    return out;
}

std::vector<LibraryFile> processor_files(const InstallProfile& profile, const DataMap& data,
                                         const fs::path& libraries) {
    // Compared component by component, so a folder "/l" is never taken as a prefix of "/lib".
    const std::vector<std::string> folder = fsutil::components(libraries);
    std::vector<LibraryFile> out;
    // A declared output wherever it lies in the folder; a file an argument names there, when it names
    // it by coordinate (a coordinate names a file, a folder of the tree is named otherwise).
    auto take = [&](const std::string& tmpl, bool declared) {
        std::string expanded;
        try {
            expanded = expand_arg(tmpl, data, libraries);
        } catch (const Error&) {
            return;  // names a member of the installer, never a file of the folder
        }
        // An embedded NUL cannot be in a filesystem path, so nothing is named.
        if (expanded.find('\0') != std::string::npos) return;
        const std::vector<std::string> parts = fsutil::components(expanded);
        // The expansion must lie strictly below the folder: the folder itself or anything outside
        // it names nothing.
        if (parts.size() <= folder.size() || !std::equal(folder.begin(), folder.end(), parts.begin())) return;
        // A ".." below the folder could climb out of it, so such a path is skipped.
        if (std::find(parts.begin() + long(folder.size()), parts.end(), "..") != parts.end()) return;
        std::string_view coordinate;
        if (bracketed(tmpl)) {
            coordinate = std::string_view(tmpl).substr(1, tmpl.size() - 2);
        } else if (tmpl.size() > 2 && tmpl.front() == '{' && tmpl.back() == '}') {
            auto it = profile.data.find(tmpl.substr(1, tmpl.size() - 2));
            if (it != profile.data.end() && bracketed(it->second.client))
                coordinate = std::string_view(it->second.client).substr(1, it->second.client.size() - 2);
        }
        // Arguments count only when a coordinate names them; declared outputs count in any case.
        if (!declared && coordinate.empty()) return;
        fs::path path = libraries;
        std::string name;  // by its coordinate, else its path in the folder
        // Example: folder "/l" and expansion "/l/a/b.jar" give path "/l/a/b.jar" and name
        // "a/b.jar".
        for (size_t i = folder.size(); i < parts.size(); ++i) {
            path /= parts[i];
            name += (name.empty() ? "" : "/") + parts[i];
        }
        // The first template seen for a path decides its entry; later ones for the same path are
        // dropped, so each file appears once.
        if (std::any_of(out.begin(), out.end(), [&](const LibraryFile& f) { return f.path == path; })) return;
        if (!coordinate.empty()) name = std::string(coordinate);
        out.push_back({std::move(name), std::move(path)});
    };
    for (const auto& processor : client_processors(profile)) {
        // Outputs before arguments within each processor, processors in profile order, which sets
        // which template names a shared path first.
        for (const auto& [output, hash] : processor.outputs) take(output, true);
        for (const auto& arg : processor.args) take(arg, false);
    }
    return out;
}

std::string output_tail(std::string_view bytes) {
    // Invalid UTF-8 is replaced before splitting, so the result is always valid text.
    std::string text = utf8::lossy(bytes);
    // Lines as text tools see them: "\n" ends a line (a "\r" before it goes), no empty last line.
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Once rest is empty the loop stops, so a trailing "\n" adds no empty line, while "a\n\nb"
        // gives "a", "" and "b".
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    std::string out;
    // Newest first: "a\nb\nc" gives "c | b | a"; with more than six lines only the last six
    // appear.
    for (size_t n = 0; n < 6 && n < lines.size(); ++n) {
        if (n) out += " | ";
        out += lines[lines.size() - 1 - n];
    }
    return out;
}

std::string exit_words(int status, bool timed_out, std::chrono::milliseconds limit) {
    auto signal_words = [](int sig) {
        // sigabbrev_np gives the name without its "SIG" prefix, or null for a number it doesn't
        // know.
        const char* abbrev = sigabbrev_np(sig);
        return fmt::format("signal: {} (SIG{})", sig, abbrev ? abbrev : "UNKNOWN");
    };
    // A timeout ignores the status and always reads as SIGKILL with the limit in whole seconds:
    // 600000 ms reads "after the 600 s time limit".
    if (timed_out)
        return fmt::format("{} after the {} s time limit", signal_words(SIGKILL),
                           std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return signal_words(WTERMSIG(status));
    // Neither exited nor signalled: the raw wait status number is shown.
    return fmt::format("wait status: {}", status);
}

void run_processor(const fs::path& java, const Invocation& inv, const fs::path& workdir,
                   std::chrono::milliseconds limit) {
    std::string cp;
    for (const auto& p : inv.classpath) {
        // Entries are joined with ':', the Unix classpath separator.
        if (!cp.empty()) cp += ':';
        cp += path_text(p);
    }
    // What a processor writes is the launcher's own: anything at an output's name that is not a
    // file of its own (a folder, a FIFO it would wait on for good, a link it would write through)
    // is a leftover and goes before it runs.
    for (const auto& [output, sha1] : inv.outputs) {
        struct stat st {};
        // lstat does not follow links, so a symlink at an output counts as not regular and is
        // removed; a missing name or a regular file is left alone.
        if (::lstat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !fsutil::remove_tree(output))
            throw last_os_error().context(ctx_removing(output));
    }
    runtime::ChildProcess::Options opts;
    // argv is java, "-cp", the classpath and the main class, then the expanded arguments in order.
    opts.argv = {java.string(), "-cp", cp, inv.main_class};
    opts.argv.insert(opts.argv.end(), inv.args.begin(), inv.args.end());
    opts.cwd = workdir.string();
    runtime::Captured run = with_context([&] { return fmt::format("spawning {}", inv.main_class); },
                                         [&] { return runtime::run_captured(opts, limit); });
    // Only exit code 0 within the limit succeeds; a timed-out run fails whatever its status holds.
    if (!run.timed_out && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) return;
    throw Error(fmt::format("{} exited {}\n  stdout: {}\n  stderr: {}", inv.main_class,
                            exit_words(run.status, run.timed_out, limit), output_tail(run.out), output_tail(run.err)));
}

size_t verify_outputs(const Invocation& inv) {
    size_t compared = 0;
    for (const auto& [path, expected_raw] : inv.outputs) {
        // A missing output, or one that is not a regular file, fails the whole check at once.
        if (!fsutil::regular_file_at(path)) throw Error(fmt::format("processor did not produce {}", path));
        std::string_view expected = expected_raw;
        while (!expected.empty() && expected.front() == '\'') expected.remove_prefix(1);
        while (!expected.empty() && expected.back() == '\'') expected.remove_suffix(1);
        // An expected value not 40 characters long, an empty one included, is neither compared nor
        // counted; only the file's presence is checked.
        if (expected.size() != 40) continue;
        std::string got = store::hash_file(path);
        if (!equal_ignoring_ascii_case(got, expected))
            throw Error(fmt::format("{}: expected {}, got {}", path, expected, got));
        ++compared;
    }
    return compared;
}

namespace {

// Whether the file at `target` (status `st`, links followed) holds the library's listed bytes: the
// store's own file (verified against them when it was fetched), else a file of the listed size whose
// SHA-1, recorded in `known` or read, is the listed one.
bool holds_listed(const fs::path& target, const struct stat& st, const fs::path& from, const launch::DownloadRef& ref,
                  java::KnownHashes& known) {
    struct stat stored {};
    // The same device and inode as the store's file means it is that file, a hard link, accepted
    // without hashing.
    if (::stat(from.c_str(), &stored) == 0 && st.st_dev == stored.st_dev && st.st_ino == stored.st_ino) return true;
    // With no listed size only the type is checked; with one, a size mismatch rejects the file
    // before any hashing.
    const auto size = fetch::declared_size(ref.size);
    if (!S_ISREG(st.st_mode) || (size && uint64_t(st.st_size) != *size)) return false;
    // The parent folder is opened as an O_PATH descriptor so sha1_of reads the file relative to
    // it; if it cannot be opened the file is rejected.
    const Fd holder(::open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (holder.get() < 0) return false;
    auto have = java::sha1_of(holder.get(), target.filename().string(), st, known);
    // ref.sha1 is dereferenced here; the only caller reaches this after checking it is set and
    // non-empty.
    return have && digest::same_hex(*have, *ref.sha1);
}

}  // namespace

std::pair<size_t, size_t> materialise_libraries(const std::vector<version::Library>& libraries,
                                                const store::Store& store, const fs::path& dir) {
    // A fresh empty cache, so every hash needed is read from disk.
    java::KnownHashes known;
    return materialise_libraries(libraries, store, dir, known);
}

std::pair<size_t, size_t> materialise_libraries(const std::vector<version::Library>& libraries,
                                                const store::Store& store, const fs::path& dir,
                                                java::KnownHashes& known) {
    size_t placed = 0, missing = 0;
    for (const auto& lib : libraries) {
        // A library with no artifact URL, no store path or no parsable name is skipped and counted
        // neither placed nor missing.
        auto ref = launch::library_artifact_url(lib);
        if (!ref) continue;
        auto from = store.path_for(ref->url);
        if (!from) continue;
        auto rel = launch::maven_path(lib.name);
        if (!rel) continue;
        fs::path target = dir / *rel;
        struct stat st;
        // stat follows links, so st describes a link's target.
        const bool there = ::stat(target.c_str(), &st) == 0;
        // An existing file is kept when no SHA-1 is listed, the listed one is empty, or it holds
        // the listed bytes.
        if (there && (!ref->sha1 || ref->sha1->empty() || holds_listed(target, st, *from, *ref, known))) {
            ++placed;
            continue;
        }
        // The store gives a path but has no regular file there: counted missing and nothing is
        // written.
        if (!fsutil::regular_file_at(*from)) {
            ++missing;
            continue;
        }
        // The folders on the way are the launcher's own: whatever else stands at one of their names
        // is replaced, and nothing is written through a link to somewhere else.
        const Fd holder = fsutil::open_own_dirs(dir, fs::path(*rel).parent_path());
        const std::string name = target.filename().string();
        if (!there) {
            // A hard link first; if linking fails, the store file is copied atomically under the
            // name.
            if (::linkat(AT_FDCWD, from->c_str(), holder.get(), name.c_str(), 0) != 0)
                fsutil::copy_file_atomic_at(*from, holder.get(), name, 0666);
        } else {
            // Other bytes than the listed ones: replaced by the store's file, never written through.
            spdlog::warn("replacing {}: its bytes are not those listed for {}", path_text(target), lib.name);
            // The name is cleared first, then replaced by a link, falling back to an atomic copy.
            if (!fsutil::clear_folder_at(holder.get(), name)) throw last_os_error().context(ctx_removing(target));
            if (!launch::link_replacing(*from, holder.get(), name))
                fsutil::copy_file_atomic_at(*from, holder.get(), name, 0666);
        }
        // Counts both newly written libraries and those kept as they were.
        ++placed;
    }
    return {placed, missing};
}

std::pair<size_t, size_t> materialise_jvm_named_libraries(const version::Version& version,
                                                          const version::Platform& platform, const store::Store& store,
                                                          const fs::path& dir, java::KnownHashes& known) {
    const auto named = launch::library_directory_files(version, platform, {});
    std::vector<version::Library> wanted;
    for (const auto& lib : version.libraries) {
        auto rel = launch::maven_path(lib.name);
        // Only libraries whose Maven path appears among the files the JVM arguments name are
        // placed; the paths are compared exactly.
        if (rel && std::find(named.begin(), named.end(), *rel) != named.end()) wanted.push_back(lib);
    }
    return materialise_libraries(wanted, store, dir, known);
}

java::KnownHashes checked_hashes(const fs::path& libraries) {
    const fs::path path = libraries / std::string(kCheckedHashes);
    // O_NOFOLLOW refuses a symlink and O_NONBLOCK keeps a FIFO from blocking the open; any failure
    // or a non-regular file gives an empty cache.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // At most kCheckedHashesLimit bytes are read in a single pread; a short read keeps what
    // arrived, and a failed one keeps nothing.
    std::string text(size_t(std::min<off_t>(st.st_size, off_t(kCheckedHashesLimit))), '\0');
    ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? size_t(n) : 0);
    return java::KnownHashes::parse(text);
}

void keep_checked_hashes(const fs::path& libraries, const java::KnownHashes& known) {
    try {
        // A failed write only warns, so it never fails the install.
        fsutil::write_file_atomic(libraries / std::string(kCheckedHashes), known.text(), 0666, fsutil::Owner::launcher);
    } catch (const Error& e) {
        spdlog::warn("could not keep the hashes checked in {}: {}", path_text(libraries), e.text());
    }
}

std::vector<fs::path> classpath_additions(const DataMap& data) {
    std::vector<fs::path> out;
    // Only MC_EXTRA is considered, and only when its value names an existing regular file.
    for (std::string_view key : {"MC_EXTRA"}) {
        auto it = data.find(std::string(key));
        if (it != data.end() && fsutil::regular_file_at(it->second)) out.emplace_back(it->second);
    }
    return out;
}

}  // namespace launcher_lib::forge
