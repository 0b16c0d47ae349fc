/*
 * Maps an upstream URL to its relative path in the store and mirrors by matching its host and path
 * prefix against kRoutes, then builds its ordered candidates from that path. A URL with no route
 * gets only itself as a candidate. placeholder_base decides whether the build's mirror base yields
 * a mirror at all.
 */
#include "download/mirror.hpp"

#include <fmt/format.h>

namespace launcher_lib::mirror {

std::optional<std::string> mirror_path(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }
    std::string_view host = rest;
    std::string_view path;
    // With no slash the path stays empty, so only a route whose `when` is empty can match, and the
    // result is its prefix alone.
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
        host = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    }
    for (const Route& r : kRoutes) {
        if (r.host != host || !path.starts_with(r.when)) continue;
        std::string out(r.prefix);
        out.append(r.strip ? path.substr(r.when.size()) : path);
        return out;
    }
    return std::nullopt;
}

namespace {
std::string join_base(std::string_view base, std::string_view rel) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}/{}", base, rel);
}
// Text concatenation, so a mirror path starting with "/" stays under the root.
std::filesystem::path local_path(const std::filesystem::path& root, std::string_view rel) {
    // An empty root becomes ".", so the local candidate is relative to the working directory.
    std::string p = root.empty() ? std::string(".") : root.native();
    if (!p.ends_with('/')) p.push_back('/');
    p.append(rel);
    return p;
}
}  // namespace

std::vector<Source> Resolver::candidates(std::string_view url) const {
    std::vector<Source> out;
    if (auto rel = mirror_path(url)) {
        out.reserve(2 + extra_bases.size() + mirror_bases.size());
        out.push_back(Source::local(local_path(store_root, *rel)));
        for (const auto& base : extra_bases) out.push_back(Source::remote(join_base(base, *rel)));
        for (const auto& base : mirror_bases) out.push_back(Source::remote(join_base(base, *rel)));
    }
    out.push_back(Source::remote(std::string(url)));
    return out;
}

bool placeholder_base(std::string_view base) {
    std::string_view host = base;
    if (size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // A bracketed IPv6 host is never a placeholder, so it is not cut at its colons.
    if (host.starts_with('[')) return false;  // an IPv6 address
    host = host.substr(0, host.find(':'));
    while (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty()) return true;
    std::string lower;
    for (char c : host) lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    return lower == "invalid" || std::string_view(lower).ends_with(".invalid");
}

std::vector<std::string> builtin_bases() {
    if (placeholder_base(kBuiltinMirrorBase)) return {};
    return {std::string(kBuiltinMirrorBase)};
}

Resolver builtin_resolver(std::filesystem::path store_root) {
    Resolver r;
    r.store_root = std::move(store_root);
    r.mirror_bases = builtin_bases();
    return r;
}

}  // namespace launcher_lib::mirror
