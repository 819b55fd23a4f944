// The pipe's reply records and request ids.
//
// Every reply is a JSON object whose keys are written in ascending byte order. "id" is present
// only when the request carried a non-null id, which comes back unchanged.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lk::ipc {

using RequestId = std::optional<nlohmann::json>;

// {"t":"ok"} plus the id.
nlohmann::json ok_reply(const RequestId& id);
// {"error":code,"message":message,"t":"error"} plus the id.
nlohmann::json error_reply(const RequestId& id, std::string_view code, std::string_view message);
// The value with "id" added when there is one.
nlohmann::json add_request_id(nlohmann::json value, const RequestId& id);

}  // namespace lk::ipc
