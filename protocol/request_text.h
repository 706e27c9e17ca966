// The texts of the requests that forget: what a client writes to make the daemon
// delete objects or forget a whole cache, in the form protocol/request.h decodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace metacached::protocol {

// The delete of `ids` (1 to maxObjectIds of them) of `type` ("u" or "p"): one ID as
// "i", several as "ids", in the order given. A site other than 1 is named in "s" (for
// posts; users are the same on every site). The daemon answers statusDeleted.
std::string deleteRequest(std::string_view type, std::span<const int64_t> ids, int64_t site = 1);

// The forget of the whole cache of `type`; for posts, of every site's without `site`,
// of that site's only with it.
std::string forgetRequest(std::string_view type, std::optional<int64_t> site = std::nullopt);

}  // namespace metacached::protocol
