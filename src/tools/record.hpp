// Record toolkit: a record declares its fields once and gets its JSON
// reader, writer and debug form.
//
//   struct ClientVersion {
//       std::uint64_t major = 0, minor = 0, patch = 0;
//       static constexpr std::string_view record_name = "ClientVersion";
//       static constexpr auto record_fields() {
//           return std::tuple{field("major", &ClientVersion::major), ...};
//       }
//   };
//
// Reading rules: the JSON form is an object with the fields under their keys
// (exact, case-sensitive) or an array of the field values in declaration
// order. Every field is required and null is refused, except fields of type
// std::optional (missing or null = absent; in the array form the element
// must be present but may be null) and fields of type Json (any value, null
// included). Keys that are not fields are skipped. Nothing is coerced:
// integers must be JSON integers in the field's range, text a JSON string,
// booleans true/false. From text, a field key repeated in the record's
// object is an error and only whitespace may follow the document.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace plovin::tools {

using Json = nlohmann::ordered_json;

template <class R, class M>
struct FieldDef {
    std::string_view key;
    M R::*member;
};

template <class R, class M>
constexpr FieldDef<R, M> field(std::string_view key, M R::*member) {
    return {key, member};
}

template <class R>
concept RecordType = requires {
    { R::record_name } -> std::convertible_to<std::string_view>;
    R::record_fields();
};

namespace record_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// How a JSON value is named in type errors.
inline std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return fmt::format("string {}", v.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

inline std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

template <class T>
std::expected<T, std::string> read_value(const Json& v);

template <class R>
std::expected<R, std::string> read_record_value(const Json& v);

template <class T>
std::expected<T, std::string> read_integer(const Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, int_name<T>()));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, int_name<T>()));
            if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, int_name<T>()));
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, int_name<T>()));
        }
        return static_cast<T>(i);
    }
    return std::unexpected(invalid_type(v, int_name<T>()));
}

template <class T>
std::expected<T, std::string> read_value(const Json& v) {
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        return read_integer<T>(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
        return v.get<std::string>();
    } else if constexpr (is_vector<T>::value) {
        using E = typename T::value_type;
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        T out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = read_value<E>(e);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    } else if constexpr (RecordType<T>) {
        return read_record_value<T>(v);
    } else {
        static_assert(sizeof(T) == 0, "unsupported record field type");
    }
}

template <class T>
Json write_value(const T& v);

template <class T>
void debug_value(std::string& out, const T& v);

}  // namespace record_detail

template <RecordType R>
constexpr std::size_t record_size() {
    return std::tuple_size_v<decltype(R::record_fields())>;
}

// Reads a record from a JSON value.
template <RecordType R>
std::expected<R, std::string> read_record(const Json& v) {
    using namespace record_detail;
    constexpr auto fields = R::record_fields();
    constexpr std::size_t n = record_size<R>();
    R out{};
    std::string error;

    if (v.is_object()) {
        auto read_field = [&](const auto& f) {
            if (!error.empty()) return;
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            auto it = v.find(std::string(f.key));
            if constexpr (is_optional<M>::value) {
                if (it == v.end() || it->is_null()) {
                    out.*(f.member) = std::nullopt;
                    return;
                }
                auto r = read_value<typename M::value_type>(*it);
                if (!r) error = r.error();
                else out.*(f.member) = std::move(*r);
            } else {
                if (it == v.end()) {
                    error = fmt::format("missing field `{}`", f.key);
                    return;
                }
                auto r = read_value<M>(*it);
                if (!r) error = r.error();
                else out.*(f.member) = std::move(*r);
            }
        };
        std::apply([&](const auto&... f) { (read_field(f), ...); }, fields);
    } else if (v.is_array()) {
        if (v.size() != n)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), R::record_name, n));
        std::size_t index = 0;
        auto read_element = [&](const auto& f) {
            const Json& e = v[index++];
            if (!error.empty()) return;
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            if constexpr (is_optional<M>::value) {
                if (e.is_null()) {
                    out.*(f.member) = std::nullopt;
                    return;
                }
                auto r = read_value<typename M::value_type>(e);
                if (!r) error = r.error();
                else out.*(f.member) = std::move(*r);
            } else {
                auto r = read_value<M>(e);
                if (!r) error = r.error();
                else out.*(f.member) = std::move(*r);
            }
        };
        std::apply([&](const auto&... f) { (read_element(f), ...); }, fields);
    } else {
        return std::unexpected(invalid_type(v, std::string("struct ") + std::string(R::record_name)));
    }
    if (!error.empty()) return std::unexpected(std::move(error));
    return out;
}

namespace record_detail {
template <class R>
std::expected<R, std::string> read_record_value(const Json& v) {
    return read_record<R>(v);
}
}  // namespace record_detail

// Parses JSON text (nesting bounded as parse_json bounds it; `source` names
// the text in the refusal's log line). A key of one of `field_keys` repeated
// in the top-level object is reported as a duplicate field; other errors are
// the parser's.
std::expected<Json, std::string> parse_record_text(std::string_view text, const std::set<std::string, std::less<>>& field_keys,
                                                   std::string_view source = "record text");

// Reads a record from JSON text (whitespace around it, nothing else).
template <RecordType R>
std::expected<R, std::string> read_record_text(std::string_view text) {
    std::set<std::string, std::less<>> keys;
    std::apply([&](const auto&... f) { (keys.emplace(f.key), ...); }, R::record_fields());
    auto parsed = parse_record_text(text, keys, R::record_name);
    if (!parsed) return std::unexpected(parsed.error());
    return read_record<R>(*parsed);
}

// The record's JSON object, keys in declaration order. Absent optional
// fields are left out.
template <RecordType R>
Json write_record(const R& r) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
            auto put = [&](const auto& fd) {
                const auto& value = r.*(fd.member);
                using M = std::remove_cvref_t<decltype(value)>;
                if constexpr (record_detail::is_optional<M>::value) {
                    if (value) out[std::string(fd.key)] = record_detail::write_value(*value);
                } else {
                    out[std::string(fd.key)] = record_detail::write_value(value);
                }
            };
            (put(f), ...);
        },
        R::record_fields());
    return out;
}

// The record's debug form: `Name { a: "text", b: 1, c: ["x", "y"] }`.
template <RecordType R>
std::string debug_form(const R& r) {
    std::string out(R::record_name);
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            auto put = [&](const auto& fd) {
                if (!first) out += ", ";
                first = false;
                out += fd.key;
                out += ": ";
                record_detail::debug_value(out, r.*(fd.member));
            };
            (put(f), ...);
        },
        R::record_fields());
    out += " }";
    return out;
}

namespace record_detail {

template <class T>
Json write_value(const T& v) {
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (is_vector<T>::value) {
        Json a = Json::array();
        for (const auto& e : v) a.push_back(write_value(e));
        return a;
    } else if constexpr (RecordType<T>) {
        return write_record(v);
    } else {
        return Json(v);
    }
}

void debug_text(std::string& out, std::string_view text);

template <class T>
void debug_value(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        debug_text(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (is_optional<T>::value) {
        if (v) {
            out += "Some(";
            debug_value(out, *v);
            out += ")";
        } else {
            out += "None";
        }
    } else if constexpr (is_vector<T>::value) {
        out += "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            debug_value(out, v[i]);
        }
        out += "]";
    } else if constexpr (RecordType<T>) {
        out += debug_form(v);
    } else {
        out += Json(v).dump();
    }
}

}  // namespace record_detail

}  // namespace plovin::tools
