// The world list of an instance: each world folder of "saves" summarised from its level file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace launcher_lib::worlds {

struct WorldSummary {
    std::string id;  // the folder name, invalid UTF-8 replaced
    std::string name;
    std::string game;
    std::optional<std::string> icon_data_url;
    std::optional<int64_t> modified_at;  // Unix seconds
    uint64_t datapack_count = 0;
    bool supports_datapacks = false;

    static constexpr std::string_view json_name = "WorldSummary";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &WorldSummary::id),
                          json::required("name", &WorldSummary::name),
                          json::required("game", &WorldSummary::game),
                          json::nullable("icon_data_url", &WorldSummary::icon_data_url),
                          json::nullable("modified_at", &WorldSummary::modified_at),
                          json::required("datapack_count", &WorldSummary::datapack_count),
                          json::required("supports_datapacks", &WorldSummary::supports_datapacks)};
    }
};

// The largest icon shown; a bigger "icon.png" gives no icon.
inline constexpr size_t kMaxIcon = 1 << 20;

// The worlds of the instance, most recently played first, then by name byte by byte. Never fails:
// what cannot be read is left out or replaced by its fallback.
std::vector<WorldSummary> list(const std::filesystem::path& instance_dir, std::string_view game);

}  // namespace launcher_lib::worlds
