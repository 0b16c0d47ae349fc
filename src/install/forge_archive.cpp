#include "install/forge_archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/zip.hpp"

namespace launcher_lib::forge {

namespace fs = std::filesystem;

namespace {

std::string_view without_leading_slashes(std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return name;
}

}  // namespace

zip::Archive open_jar(const fs::path& jar, bool opening_context) {
    // The file must open for reading before the archive reader sees it, so that the two failures
    // read apart.
    if (fsutil::open_file(jar, O_RDONLY, fsutil::Owner::player).get() < 0) {
        Error e = last_os_error();
        if (opening_context) e.context(ctx_opening(jar));
        throw e;
    }
    return zip::Archive::open(jar);
}

void check_member_size(const zip::Archive& archive, std::string_view name, uint64_t max) {
    auto index = archive.find(name);
    if (index && archive.entry(*index).size > max)
        throw Error(fmt::format("{} is larger than the limit of {} bytes", name, max));
}

namespace {

// Whether the archive's profile is the one installers before 1.13 carry: an object with the install
// steps under "install" and the version under "versionInfo". Its size is already checked.
bool old_profile_form(const zip::Archive& archive) {
    try {
        auto reader = archive.open_entry(std::string_view("install_profile.json"));
        std::string text;
        char buf[16384];
        while (size_t n = reader->read(buf, sizeof buf)) text.append(buf, n);
        const json::Value doc = json::parse(text);
        return doc.is_object() && doc.contains("install") && doc.contains("versionInfo");
    } catch (...) {
        return false;
    }
}

InstallProfile profile_of(const zip::Archive& archive, uint64_t max_json) {
    auto profile_reader = with_context("installer has no install_profile.json (pre-1.13 installers do not)",
                                       [&] { return archive.open_entry(std::string_view("install_profile.json")); });
    check_member_size(archive, "install_profile.json", max_json);
    try {
        return json::from_reader<InstallProfile>(*profile_reader);
    } catch (...) {
        Error e = current_error();
        if (old_profile_form(archive)) throw Error(std::string(kOldInstallerForm));
        throw e.context("parsing install_profile.json");
    }
}

}  // namespace

InstallProfile read_install_profile(const fs::path& installer, uint64_t max_json) {
    return profile_of(open_jar(installer, true), max_json);
}

std::pair<InstallProfile, version::Version> read_installer(const fs::path& installer, uint64_t max_json) {
    zip::Archive archive = open_jar(installer, true);
    auto profile = profile_of(archive, max_json);
    std::string name(without_leading_slashes(profile.json));
    auto version_reader = with_context([&] { return fmt::format("installer has no {}", name); },
                                       [&] { return archive.open_entry(std::string_view(name)); });
    check_member_size(archive, name, max_json);
    auto version = with_context("parsing the installer's version JSON",
                                [&] { return version::Version::parse_reader(*version_reader); });
    return {std::move(profile), std::move(version)};
}

fs::path extract_member(const fs::path& installer, std::string_view member, const fs::path& scratch) {
    zip::Archive archive = open_jar(installer, false);
    std::string name(without_leading_slashes(member));
    auto reader = with_context([&] { return fmt::format("installer has no {}", name); },
                               [&] { return archive.open_entry(std::string_view(name)); });
    std::string file = name;
    std::replace(file.begin(), file.end(), '/', '_');
    // The copy lies directly inside the scratch directory and nowhere else.
    if (file.empty() || file == "." || file == ".." || file.find('\0') != std::string::npos)
        throw Error(fmt::format("installer member {} makes no file name", name));
    // The scratch folder and what is in it are the launcher's own: whatever else stands at the
    // folder's name is replaced, and a folder at the copy's name goes.
    const fs::path bare = scratch.has_filename() ? scratch : scratch.parent_path();
    const Fd dir = fsutil::open_own_dirs(bare.has_parent_path() ? bare.parent_path() : fs::path("."), bare.filename());
    fs::path out = scratch / file;
    if (!fsutil::clear_folder_at(dir.get(), file)) throw last_os_error().context(ctx_removing(out));
    with_context([&] { return ctx_writing(out); }, [&] { fsutil::write_stream_atomic(out, *reader, 0666); });
    return out;
}

std::optional<std::vector<std::string>> enclosed_pieces(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    // A drive prefix ("C:") goes with the root that follows it.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
        name.remove_prefix(2);
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view piece = name.substr(start, end - start);
        if (piece == "..") {
            if (pieces.empty()) return std::nullopt;
            pieces.pop_back();
        } else if (!piece.empty() && piece != ".") {
            pieces.emplace_back(piece);
        }
        start = end + 1;
    }
    return pieces;
}

namespace {

// A listed library's place below "maven" (as enclosed pieces), with its coordinate and the SHA-1 its
// listing publishes.
struct Listed {
    std::string coordinate;
    std::string sha1;
};
using ListedPlaces = std::map<std::vector<std::string>, std::optional<Listed>>;

// The places of the listed libraries; the first listing of a place that publishes a hash gives it.
ListedPlaces places_of(const std::vector<version::Library>& listed) {
    ListedPlaces places;
    for (const auto& library : listed) {
        auto rel = version::maven_path(library.name);
        if (!rel) continue;
        auto pieces = enclosed_pieces("maven/" + *rel);
        if (!pieces || pieces->size() < 2) continue;
        const auto& artifact = library.downloads.artifact;
        const std::optional<std::string>& sha1 = artifact ? artifact->sha1 : library.sha1;
        auto& place = places[std::move(*pieces)];
        if (!place && sha1 && !sha1->empty()) place = Listed{library.name, *sha1};
    }
    return places;
}

// Hands an archive member on while hashing it; at its end, bytes that differ from the listed hash
// fail the stream, so the copy never takes the place of its destination.
class CheckedMember final : public io::ByteReader {
  public:
    CheckedMember(io::ByteReader& in, const Listed& listed) : in_(in), listed_(listed) {}
    size_t read(char* buf, size_t n) override {
        size_t got = in_.read(buf, n);
        if (got) {
            hasher_.update(buf, got);
            return got;
        }
        std::string actual = hasher_.hex();
        if (!digest::same_hex(actual, listed_.sha1)) {
            mismatch_ = fmt::format("the installer's copy of {} does not match its listed SHA-1: expected {}, got {}",
                                    listed_.coordinate, digest::lower_hex(listed_.sha1), actual);
            throw Error(*mismatch_);
        }
        return 0;
    }
    const std::optional<std::string>& mismatch() const { return mismatch_; }

  private:
    io::ByteReader& in_;
    const Listed& listed_;
    digest::Hasher hasher_;
    std::optional<std::string> mismatch_;
};

// A file of its own at `dest` (no link) whose bytes are the listed ones: a verified download placed
// there, which an installer's copy never replaces.
bool holds_listed_bytes(const fs::path& dest, const Listed& listed) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(dest, ec))) return false;
    try {
        return digest::same_hex(digest::file_hex(dest), listed.sha1);
    } catch (...) {
        return false;
    }
}

// Copies the files under "maven/" that `wanted` (given the pieces below "maven") admits; answers how
// many. The cost of all of them is checked before the first is written. A member at a listed
// library's place whose listing publishes a SHA-1 is copied only with those bytes, and not at all
// where a file with those bytes is already in place.
size_t extract_maven_members(const fs::path& installer, const fs::path& libraries, const zip::UnpackLimits& limits,
                             const ListedPlaces& places, bool listed_only) {
    zip::Archive archive = open_jar(installer, true);
    // The members to write, each with its path below "maven"; folder entries create nothing.
    std::vector<std::pair<size_t, std::vector<std::string>>> members;
    zip::UnpackCost cost;
    for (size_t i = 0; i < archive.size(); ++i) {
        const zip::Entry& entry = archive.entry(i);
        if (entry.is_dir()) continue;
        auto pieces = enclosed_pieces(entry.name);
        if (!pieces || pieces->size() < 2 || pieces->front() != "maven") continue;
        if (listed_only && !places.count(*pieces)) continue;
        cost.add(entry, limits.block);
        // Past the cap the installer is refused anyway: its folders and names need no more keeping.
        if (cost.members > limits.max_members) continue;
        cost.add_folders_of(*pieces, 1, limits.block);
        members.emplace_back(i, std::move(*pieces));
    }
    zip::check_unpack(cost, installer, libraries, limits);
    size_t copied = 0;
    for (const auto& [i, pieces] : members) {
        fs::path dest = libraries;
        for (size_t p = 1; p < pieces.size(); ++p) dest /= pieces[p];
        auto place = places.find(pieces);
        const Listed* listed = place != places.end() && place->second ? &*place->second : nullptr;
        if (listed && holds_listed_bytes(dest, *listed)) continue;
        auto reader = archive.open_entry(i);
        // The folders on the way are the launcher's own: whatever else stands at one is replaced.
        fs::path folders;
        for (size_t p = 1; p + 1 < pieces.size(); ++p) folders /= pieces[p];
        fsutil::open_own_dirs(libraries, folders);
        if (!listed) {
            with_context([&] { return ctx_writing(dest); }, [&] { fsutil::write_stream_atomic(dest, *reader, 0666); });
        } else {
            CheckedMember checked(*reader, *listed);
            try {
                fsutil::write_stream_atomic(dest, checked, 0666);
            } catch (...) {
                if (checked.mismatch()) throw Error(*checked.mismatch());
                throw current_error().context(ctx_writing(dest));
            }
        }
        ++copied;
    }
    return copied;
}

}  // namespace

void extract_embedded_maven(const fs::path& installer, const fs::path& libraries, const zip::UnpackLimits& limits) {
    extract_maven_members(installer, libraries, limits, {}, false);
}

void extract_embedded_maven(const fs::path& installer, const fs::path& libraries,
                            const std::vector<version::Library>& listed, const zip::UnpackLimits& limits) {
    extract_maven_members(installer, libraries, limits, places_of(listed), false);
}

size_t extract_listed_maven(const fs::path& installer, const fs::path& libraries,
                            const std::vector<version::Library>& listed, const zip::UnpackLimits& limits) {
    ListedPlaces places = places_of(listed);
    if (places.empty()) return 0;
    return extract_maven_members(installer, libraries, limits, places, true);
}

}  // namespace launcher_lib::forge
