#include "hub/src/request_ids.h"

#include "common/random_id.h"

namespace cuevane::hub {

std::string RandomRequestIds::next() { return random_hex_id(16); }

}  // namespace cuevane::hub
