// The Forge and NeoForge installer jar: its install profile, the version JSON it carries, single
// members copied out for the processors, and the Maven tree under "maven/". Plain blocking file work;
// every call opens the archive anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/zip.hpp"
#include "version/version.hpp"

namespace launcher_lib::forge {

// One data key's value per side.
struct SideValue {
    std::string client;
    std::string server;  // empty when absent

    static constexpr std::string_view json_name = "SideValue";
    static constexpr auto json_fields() {
        return std::tuple{json::required("client", &SideValue::client), json::defaulted("server", &SideValue::server)};
    }
};

// One installer step: a Java program named by a Maven coordinate.
struct Processor {
    std::string jar;
    std::vector<std::string> classpath;
    std::vector<std::string> args;
    std::map<std::string, std::string> outputs;     // output path → expected SHA-1, both still templates
    std::optional<std::vector<std::string>> sides;  // none is not the same as an empty list

    static constexpr std::string_view json_name = "Processor";
    static constexpr auto json_fields() {
        return std::tuple{json::required("jar", &Processor::jar), json::defaulted("classpath", &Processor::classpath),
                          json::defaulted("args", &Processor::args), json::defaulted("outputs", &Processor::outputs),
                          json::optional("sides", &Processor::sides)};
    }
};

// "install_profile.json" at the installer's root.
struct InstallProfile {
    std::string version;
    std::string minecraft;
    std::string json;  // archive path of the embedded version JSON; leading "/" allowed
    std::optional<std::string> path;
    std::map<std::string, SideValue> data;
    std::vector<Processor> processors;
    std::vector<version::Library> libraries;

    static constexpr std::string_view json_name = "InstallProfile";
    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &InstallProfile::version),
                          json::required("minecraft", &InstallProfile::minecraft),
                          json::required("json", &InstallProfile::json),
                          json::optional("path", &InstallProfile::path),
                          json::defaulted("data", &InstallProfile::data),
                          json::defaulted("processors", &InstallProfile::processors),
                          json::defaulted("libraries", &InstallProfile::libraries)};
    }
};

// The refusal of an installer whose profile is the pre-1.13 form ("install" and "versionInfo").
inline constexpr std::string_view kOldInstallerForm =
    "this installer form is not supported: its install_profile.json has the pre-1.13 \"install\" and "
    "\"versionInfo\" shape";

// An installer's JSON members are read whole; one that inflates to more than this is refused.
inline constexpr uint64_t kMaxInstallerJson = uint64_t(16) << 20;

// The profile and the embedded version record. Fails with "opening {}", the archive reader's error,
// "installer has no install_profile.json (pre-1.13 installers do not)", kOldInstallerForm for a profile
// of the old form, "parsing install_profile.json",
// "installer has no {}", "parsing the installer's version JSON", or "{} is larger than the limit of {}
// bytes" for a member above `max_json`.
std::pair<InstallProfile, version::Version> read_installer(const std::filesystem::path& installer,
                                                           uint64_t max_json = kMaxInstallerJson);

// Copies the member (leading "/" dropped) to `scratch`, flat, every "/" of its name made "_":
// "/data/client.lzma" becomes scratch/data_client.lzma. Answers the copy's path. The copy replaces
// any earlier one by rename, never writing through a link. A missing member ("installer has no {}")
// creates nothing; a name that makes no plain file name is refused.
std::filesystem::path extract_member(const std::filesystem::path& installer, std::string_view member,
                                     const std::filesystem::path& scratch);

// The profile alone, with the same failures as read_installer.
InstallProfile read_install_profile(const std::filesystem::path& installer, uint64_t max_json = kMaxInstallerJson);

// Copies every file under "maven/" (names normalised: "/" and "\" separate, a leading root or drive
// goes, "." goes, ".." takes the piece before it; a name that climbs out is skipped) into `libraries`,
// keeping the path below "maven". Files there are replaced by rename, so a hard link into the
// content store is never written through. What those files and the folders they need would take,
// by their declared sizes, is checked first against `limits` and the free space of the libraries'
// file system: over any, nothing is written and the call fails with "ZIP is too large to unpack: ...".
void extract_embedded_maven(const std::filesystem::path& installer, const std::filesystem::path& libraries,
                            const zip::UnpackLimits& limits = {});

// The same, holding the copies of `listed` libraries to the SHA-1 their listing publishes (the
// artifact's, else the one beside the name): a file already at the place with those bytes (a
// verified download) stays, and other bytes fail the call with "the installer's copy of {} does not
// match its listed SHA-1: expected {}, got {}" (coordinate, both hashes) and are never put in place.
// A copy whose listing publishes no hash is taken as it is.
void extract_embedded_maven(const std::filesystem::path& installer, const std::filesystem::path& libraries,
                            const std::vector<version::Library>& listed, const zip::UnpackLimits& limits = {});

// The same for the listed libraries alone, with the same hash rule: each one the "maven/" tree
// carries at its Maven path is copied there (a library the tree lacks is left to the downloads).
// Answers how many were copied.
size_t extract_listed_maven(const std::filesystem::path& installer, const std::filesystem::path& libraries,
                            const std::vector<version::Library>& listed, const zip::UnpackLimits& limits = {});

// Opens a jar as a ZIP archive. The file's own open failure is the system error, under "opening {}"
// when `opening_context` is set; the archive reader's errors stay as they are.
zip::Archive open_jar(const std::filesystem::path& jar, bool opening_context);

// Refuses the member `name` when its recorded size is above `max`: "{} is larger than the limit of {}
// bytes". The entry's reader holds it to that size, so this bounds what reading it costs.
void check_member_size(const zip::Archive& archive, std::string_view name, uint64_t max);

// The enclosed form of an archive entry name by the rule above; none for a NUL or a climbing "..".
std::optional<std::vector<std::string>> enclosed_pieces(std::string_view name);

}  // namespace launcher_lib::forge
