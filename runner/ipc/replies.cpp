/*
 * Builds the ok and error replies as JSON objects, both finished by add_request_id, which alone
 * decides whether an id goes in.
 */
#include "runner/ipc/replies.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace lk::ipc {

nlohmann::json add_request_id(nlohmann::json value, const RequestId& id) {
  // Replaces any "id" the value already has.
  if (id) value["id"] = *id;
  return value;
}

nlohmann::json ok_reply(const RequestId& id) { return add_request_id(nlohmann::json{{"t", "ok"}}, id); }

nlohmann::json error_reply(const RequestId& id, std::string_view code, std::string_view message) {
  nlohmann::json v = nlohmann::json::object();
  v["t"] = "error";
  v["error"] = std::string(code);
  v["message"] = std::string(message);
  return add_request_id(std::move(v), id);
}

}  // namespace lk::ipc
