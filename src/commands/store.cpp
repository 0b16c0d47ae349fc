/*
 * Answers the statistics of the content store kept under the data root's "store" folder.
 */
#include "commands/bodies.hpp"
#include "download/store.hpp"

namespace launcher_lib::commands {

json::Value store_stats(Call& c) { return json::to_value(store::Store{c.app().root / "store"}.stats()); }

}  // namespace launcher_lib::commands
