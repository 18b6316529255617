// The encoder of configuration records: a record's fields in file order,
// those marked kOmit or kSecret left out when empty.
// Part of config/record_json.h, which is the header to include.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "config/record_json_facts.h"

namespace tolvex::config::record {

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsList<T>::value || IsMap<T>::value) {
    return v.empty();
  } else {
    return false;  // a record is never empty
  }
}

template <class T>
OrderedJson Encode(const T& v);

struct Encoder {
  OrderedJson* out;
  template <class T>
  void operator()(const char* key, const T& v, FieldMark mark = {}) {
    if ((mark.omit || mark.secret) && IsEmptyValue(v)) return;
    (*out)[key] = Encode(v);
  }
};

template <class T>
OrderedJson Encode(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                std::is_same_v<T, double>) {
    return OrderedJson(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return OrderedJson(nullptr);
    return Encode(*v);
  } else if constexpr (IsList<T>::value) {
    if constexpr (IsNullableList<T>::value) {
      if (v.is_null()) return OrderedJson(nullptr);
    }
    OrderedJson arr = OrderedJson::array();
    for (const auto& e : v) arr.push_back(Encode(e));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    OrderedJson obj = OrderedJson::object();
    for (const auto& [k, e] : v) obj[k] = Encode(e);  // std::map: ascending keys
    return obj;
  } else {
    static_assert(IsRecord<T>::value, "no field table for this type");
    OrderedJson obj = OrderedJson::object();
    Encoder enc{&obj};
    VisitFields(enc, v);
    return obj;
  }
}

}  // namespace tolvex::config::record
