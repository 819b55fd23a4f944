// Field writers shared by the status record writers (private to this folder: it pulls in the
// full JSON header, so only the writer .cpp files include it).
//
// An optional field follows one of two rules, chosen by the record writer: `put_or_null`
// always writes the key (null when absent), `put_if` leaves it out when absent. 32-bit floats
// are widened to double; dump_compact writes NaN and infinities as null.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lk::status::fields {

using nlohmann::json;

inline json value_of(const std::string& v) { return json(v); }
inline json value_of(bool v) { return json(v); }
inline json value_of(std::uint32_t v) { return json(v); }
inline json value_of(std::uint64_t v) { return json(v); }
inline json value_of(std::int64_t v) { return json(v); }
inline json value_of(float v) { return json(static_cast<double>(v)); }
inline json value_of(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <class T>
void put_or_null(json& o, const char* key, const std::optional<T>& v) {
  o[key] = v ? value_of(*v) : json(nullptr);
}

template <class T>
void put_if(json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = value_of(*v);
}

// Lists that are left out when empty.
template <class T>
void put_if_any(json& o, const char* key, const std::vector<T>& v) {
  if (!v.empty()) o[key] = value_of(v);
}

// A list of records, each by its writer.
template <class T, class F>
json list_of(const std::vector<T>& v, F&& write) {
  json a = json::array();
  for (const auto& item : v) a.push_back(write(item));
  return a;
}

}  // namespace lk::status::fields
