// The catalogue of Nuvra's public game servers, open to anybody: read strictly, passed on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace launcher_lib::public_servers {

struct PublicServerPlayers {
    uint32_t online = 0;
    uint32_t max = 0;
    // Read with defaulted, so a reply without player names leaves the list empty.
    std::vector<std::string> list;
    bool operator==(const PublicServerPlayers&) const = default;
    static constexpr std::string_view json_name = "PublicServerPlayers";
    // online and max must both be present, while list may be missing.
    static constexpr auto json_fields() {
        return std::tuple{json::required("online", &PublicServerPlayers::online),
                          json::required("max", &PublicServerPlayers::max),
                          json::defaulted("list", &PublicServerPlayers::list)};
    }
};

struct PublicServerStatus {
    bool online = false;
    // Required and nested, so any missing player count fails the whole status, and with it the
    // server.
    PublicServerPlayers players;
    std::string version;
    std::string motd;
    // Read from "checkedAt" and kept as the service sent it, not parsed.
    std::string checked_at;
    bool operator==(const PublicServerStatus&) const = default;
    static constexpr std::string_view json_name = "PublicServerStatus";
    static constexpr auto json_fields() {
        // Every member of the status is required.
        return std::tuple{json::required("online", &PublicServerStatus::online),
                          json::required("players", &PublicServerStatus::players),
                          json::required("version", &PublicServerStatus::version),
                          json::required("motd", &PublicServerStatus::motd),
                          json::required("checkedAt", &PublicServerStatus::checked_at)};
    }
};

struct PublicServer {
    int64_t id = 0;
    std::string slug;
    std::string name;
    std::optional<std::string> short_description;
    std::optional<std::string> description;
    std::optional<std::string> icon_url;
    std::optional<std::string> banner_url;
    // Required, like game_version and loader; only the descriptions, images and accent color may
    // be absent.
    std::string address;
    std::string game_version;
    std::string loader;
    std::optional<std::string> accent_color;
    // Required, so a server without a status object fails the read of the whole list.
    PublicServerStatus status;
    bool operator==(const PublicServer&) const = default;
    static constexpr std::string_view json_name = "PublicServer";
    static constexpr auto json_fields() {
        // The wire names are camelCase, e.g. "shortDescription" and "gameVersion"; required
        // members fail the read when absent, and optional ones become nullopt.
        return std::tuple{json::required("id", &PublicServer::id),
                          json::required("slug", &PublicServer::slug),
                          json::required("name", &PublicServer::name),
                          json::optional("shortDescription", &PublicServer::short_description),
                          json::optional("description", &PublicServer::description),
                          json::optional("iconUrl", &PublicServer::icon_url),
                          json::optional("bannerUrl", &PublicServer::banner_url),
                          json::required("address", &PublicServer::address),
                          json::required("gameVersion", &PublicServer::game_version),
                          json::required("loader", &PublicServer::loader),
                          json::optional("accentColor", &PublicServer::accent_color),
                          json::required("status", &PublicServer::status)};
    }
};

// The service's reply.
struct Envelope {
    // Required, so a reply without "data" fails under the reading context "reading public
    // servers".
    std::vector<PublicServer> data;
    static constexpr std::string_view json_name = "Envelope";
    static constexpr auto json_fields() { return std::tuple{json::required("data", &Envelope::data)}; }
};

// The public servers, in the service's order (one GET, no sign-in).
std::vector<PublicServer> list();

}  // namespace launcher_lib::public_servers
