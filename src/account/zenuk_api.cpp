#include "account/zenuk_api.hpp"

namespace quorvel::zenuk_api {

void start_connection_keepalive() {}

}  // namespace quorvel::zenuk_api
