#include "server/message_json.h"

#include <vector>

#include "app/jsonfmt.h"

namespace kestrel::server {

namespace {

using Json = nlohmann::ordered_json;

// Builds the value as nlohmann's own DOM parser does, moving strings instead of copying them.
class MovingBuilder {
  public:
    explicit MovingBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  private:
    // Where the next value goes: the root, the open array's end, or the open object's current key.
    Json* place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    // Nesting beyond the bound fails the parse: every later walk of the value (writing it, echoing
    // request_id, destroying it) recurses once per level.
    bool open(Json container) {
        if (stack_.size() >= app::MAX_JSON_DEPTH) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> stack_;
    Json::string_t key_;
};

}  // namespace

Json parse_message(std::string_view text) {
    Json value;
    MovingBuilder builder(value);
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true))
        return Json(Json::value_t::discarded);
    return value;
}

}  // namespace kestrel::server
