// The installer's processors: the data table turned into values, each processor planned into a Java
// command line, run on its own under a time limit, and its declared outputs checked. Also places the
// installer's libraries from the content store and picks the extra classpath entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/store.hpp"
#include "install/forge_archive.hpp"
#include "install/java.hpp"
#include "version/version.hpp"

namespace launcher_lib::forge {

// Data key → value, as the processors' arguments see it.
using DataMap = std::map<std::string, std::string>;

// One planned processor run.
struct Invocation {
    std::string main_class;
    std::vector<std::filesystem::path> classpath;  // the processor's own jar first
    std::vector<std::string> args;
    std::map<std::string, std::string> outputs;  // output path → expected SHA-1
};

// How long one processor may run before it is killed.
inline constexpr std::chrono::milliseconds kProcessorTimeLimit = std::chrono::minutes(10);

// The profile's data for `side` ("client" or anything else for the server values): '…' literals
// unquoted, "/member" values unpacked into `scratch`, "[coordinate]" values made library paths, empty
// values left out, the rest as written.
DataMap resolve_data(const InstallProfile& profile, std::string_view side, const std::filesystem::path& libraries,
                     const std::filesystem::path& installer, const std::filesystem::path& scratch);
// The same table without unpacking anything: a value naming an installer member is left out.
DataMap resolve_data_unpacking_nothing(const InstallProfile& profile, std::string_view side,
                                       const std::filesystem::path& libraries);

// The entries an install adds over the profile's, each replacing one of the same key: "ROOT" (the
// instance directory), "SIDE" ("client"), "MINECRAFT_JAR" (the client jar in the store) and
// "INSTALLER" (the installer in the store).
void add_install_data(DataMap& data, const std::filesystem::path& instance_dir, const std::filesystem::path& client_jar,
                      const std::filesystem::path& installer);

// A whole "[coordinate]" template is that library's path; otherwise every "{key}" is replaced by its
// value (not scanned again), an unknown key failing the expansion.
std::string expand_arg(std::string_view tmpl, const DataMap& data, const std::filesystem::path& libraries);

// A jar's manifest is a few kB; one that inflates to more than this is refused.
inline constexpr uint64_t kMaxManifest = uint64_t(1) << 20;

// The "Main-Class" of the jar's manifest (continuation lines joined). A manifest above `max_manifest`
// fails with "{} is larger than the limit of {} bytes" under "reading {jar}".
std::string main_class_of(const std::filesystem::path& jar, uint64_t max_manifest = kMaxManifest);

// The processor made concrete; its jar must already be in `libraries`.
Invocation plan_processor(const Processor& processor, const DataMap& data, const std::filesystem::path& libraries);

// The processors that run on the client: no "sides" at all, or a list naming "client". Profile order.
std::vector<Processor> client_processors(const InstallProfile& profile);

// A file of the libraries folder, with the name that tells it (a coordinate, or its path below the folder).
struct LibraryFile {
    std::string name;
    std::filesystem::path path;
    bool operator==(const LibraryFile&) const = default;
};

// The files below `libraries` that the client-side processors declare as their outputs or name by
// coordinate in their arguments, each once: what they write there (the patched jar, the game's jars
// split and renamed), which the loader opens there by coordinate, and what one of them reads of
// another's. Named by the coordinate the template or its data value gives ("[…]"), else by the path
// below the folder. A template that does not expand with `data` (a value naming an installer member
// left out) names none.
std::vector<LibraryFile> processor_files(const InstallProfile& profile, const DataMap& data,
                                         const std::filesystem::path& libraries);

// Runs the planned processor with `java` in `workdir` and waits for it; a run past `limit` is killed
// with what it started. Anything but exit code 0 fails with "{main} exited {status}" and the last six
// lines of each output stream.
void run_processor(const std::filesystem::path& java, const Invocation& invocation,
                   const std::filesystem::path& workdir, std::chrono::milliseconds limit = kProcessorTimeLimit);

// Checks that every output exists and, where a 40-character hash is expected, has it (ASCII case
// ignored). Answers how many hashes were compared.
size_t verify_outputs(const Invocation& invocation);

// Places each library found in the store at its Maven path below `libraries` (hard link, else a
// copy). What is already there stays, unless the library lists a SHA-1 and it is neither the store's
// own file nor a file of the listed size and SHA-1: then it is replaced like a missing one (by
// rename, never written through). The hashes read are looked up in and added to `known`, so a copy
// unchanged since an earlier install is not read again. Answers (placed, missing).
std::pair<size_t, size_t> materialise_libraries(const std::vector<version::Library>& libraries,
                                                const store::Store& store, const std::filesystem::path& dir,
                                                java::KnownHashes& known);
// The same with nothing known.
std::pair<size_t, size_t> materialise_libraries(const std::vector<version::Library>& libraries,
                                                const store::Store& store, const std::filesystem::path& dir);

// The same for the libraries of `version` that its JVM arguments name below the libraries directory
// (a module path): the game opens those there, so a store copy alone does not serve.
std::pair<size_t, size_t> materialise_jvm_named_libraries(const version::Version& version,
                                                          const version::Platform& platform, const store::Store& store,
                                                          const std::filesystem::path& dir, java::KnownHashes& known);

// The file of a libraries folder that keeps the hashes an install checked there, by each file's
// identity (java::FileId), for the next install; at most kCheckedHashesLimit of it is read. Only a
// help: missing, of another kind or unreadable, it holds none; one that cannot be written costs the
// next install some reading.
inline constexpr std::string_view kCheckedHashes = ".nuvra-checked";
inline constexpr size_t kCheckedHashesLimit = size_t(1) << 20;
java::KnownHashes checked_hashes(const std::filesystem::path& libraries);
void keep_checked_hashes(const std::filesystem::path& libraries, const java::KnownHashes& known);

// The extra classpath entry the data names ("MC_EXTRA"), when it is an existing file.
std::vector<std::filesystem::path> classpath_additions(const DataMap& data);

// The last six lines of a captured stream, the last first, joined with " | " (invalid UTF-8 replaced).
std::string output_tail(std::string_view bytes);
// How a process ended, in the words of its failure message.
std::string exit_words(int wait_status, bool timed_out, std::chrono::milliseconds limit);

}  // namespace launcher_lib::forge
