/*
 * Fetches the public-server catalogue: list hands kCatalogue, with its 10-second limit, path and
 * failure contexts, and the game-server base address to online::catalogue_list.
 */
#include "online/public_servers.hpp"

#include "online/online.hpp"

namespace launcher_lib::public_servers {

namespace {
constexpr online::Catalogue kCatalogue{
    std::chrono::seconds(10),    "/launcher/public-servers",       "building the public-server client",
    "asking for public servers", "the public-server API returned", "reading public servers"};
}  // namespace

std::vector<PublicServer> list() { return online::catalogue_list<Envelope>(online::gs_url(), kCatalogue); }

}  // namespace launcher_lib::public_servers
