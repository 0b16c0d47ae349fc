// The catalogue of Nuvra's partners, open to anybody: read strictly, passed on unchanged (live
// partners keep their place).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace launcher_lib::partners {

// One extra link of a partner; both members must be present, or reading fails.
struct PartnerLink {
    std::string platform;
    std::string url;
    bool operator==(const PartnerLink&) const = default;
    static constexpr std::string_view json_name = "PartnerLink";
    static constexpr auto json_fields() {
        return std::tuple{json::required("platform", &PartnerLink::platform), json::required("url", &PartnerLink::url)};
    }
};

// A partner's live state; all four members are required, with checked_at read from "checkedAt" and
// kept as sent text.
struct PartnerLive {
    std::string platform;
    std::string status;
    std::string url;
    std::string checked_at;
    bool operator==(const PartnerLive&) const = default;
    static constexpr std::string_view json_name = "PartnerLive";
    static constexpr auto json_fields() {
        return std::tuple{json::required("platform", &PartnerLive::platform),
                          json::required("status", &PartnerLive::status), json::required("url", &PartnerLive::url),
                          json::required("checkedAt", &PartnerLive::checked_at)};
    }
};

struct Partner {
    // Defaults to 0 but is required, so a partner that was read always carries the service's id.
    int64_t id = 0;
    std::string slug;
    std::string name;
    std::string kind;
    std::optional<std::string> tagline;
    std::optional<std::string> avatar_url;
    std::optional<std::string> cover_url;
    // Required, unlike the avatar and cover URLs, which may be absent.
    std::string primary_url;
    // Read with defaulted, so a reply without "links" leaves the vector empty instead of failing.
    std::vector<PartnerLink> links;
    std::optional<std::string> accent_color;
    // nullopt when the reply has no "live" member; when it is present, all of its own members are
    // required.
    std::optional<PartnerLive> live;
    bool operator==(const Partner&) const = default;
    static constexpr std::string_view json_name = "Partner";
    static constexpr auto json_fields() {
        // Required members fail the read when absent, optional ones become nullopt, and the wire
        // names are camelCase, e.g. "avatarUrl" for avatar_url.
        return std::tuple{json::required("id", &Partner::id),
                          json::required("slug", &Partner::slug),
                          json::required("name", &Partner::name),
                          json::required("kind", &Partner::kind),
                          json::optional("tagline", &Partner::tagline),
                          json::optional("avatarUrl", &Partner::avatar_url),
                          json::optional("coverUrl", &Partner::cover_url),
                          json::required("primaryUrl", &Partner::primary_url),
                          json::defaulted("links", &Partner::links),
                          json::optional("accentColor", &Partner::accent_color),
                          json::optional("live", &Partner::live)};
    }
};

// The service's reply.
struct PartnerEnvelope {
    // Required, so a reply without "data" fails the whole read under the catalogue's reading
    // context.
    std::vector<Partner> data;
    static constexpr std::string_view json_name = "PartnerEnvelope";
    static constexpr auto json_fields() { return std::tuple{json::required("data", &PartnerEnvelope::data)}; }
};

// Base address of the game-server API, as the game-server client takes it.
std::string gs_url();

// The partners, in the service's order (one GET, no sign-in).
std::vector<Partner> list();

}  // namespace launcher_lib::partners
