/*
 * Fetches the partner catalogue: list hands kCatalogue and the game-server base address to
 * online::catalogue_list, which parses the reply as a PartnerEnvelope.
 */
#include "online/partners.hpp"

#include "online/online.hpp"
#include "online/servers.hpp"

namespace launcher_lib::partners {

namespace {
// An 8-second limit, the path, then the building, asking, refused and reading contexts, in that
// order.
constexpr online::Catalogue kCatalogue{std::chrono::seconds(8),       "/launcher/partners",
                                       "building the partner client", "asking the game-server API for partners",
                                       "the partner API returned",    "reading the partner list"};
}  // namespace

// The same base as servers::gs_url.
std::string gs_url() { return servers::gs_url(); }

std::vector<Partner> list() { return online::catalogue_list<PartnerEnvelope>(gs_url(), kCatalogue); }

}  // namespace launcher_lib::partners
