/*
 * Reads attributes straight from the object's in-memory column values and sends writes and
 * relationship work through the owning context. The typed getters and setters convert between C++
 * types and the stored representation, and the setters meet in set_column, which hands the value
 * to the context. set_primitive instead stores the value itself and reports the object as dirty.
 * Both write routes pass through owner(), which throws once the context is gone, while attribute
 * reads need no context.
 */
#include "platform/entity/object.h"

#include "platform/entity/context.h"

namespace platform::entity {

// A key the table does not know, or one past the end of the bits, counts as unchanged rather than
// as an error.
bool key_set::contains(std::string_view key) const {
    int k = table_->key(key);
    return k >= 0 && static_cast<std::size_t>(k) < bits_->size() && (*bits_)[k];
}

bool key_set::empty() const {
    for (bool b : *bits_) {
        if (b) return false;
    }
    return true;
}

// Names come out in the table's key order, not in the order of the changes. The bits index the
// table's keys directly, so there must be no more bits than keys.
std::vector<std::string> key_set::names() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < bits_->size(); ++i) {
        if ((*bits_)[i]) out.push_back(table_->keys[i].name);
    }
    return out;
}

// The result points at this object's own bits: it shows later changes too and must not outlive the
// object.
key_set object::changed_keys() const {
    return key_set(*entity_->table, changed_keys_);
}

context& object::owner() const {
    if (!context_) {
        throw object_state_error("object of " + entity_->name() + " used after its context ended");
    }
    return *context_;
}

// at() throws for a column outside the values, whereas the typed getters index unchecked and rely
// on a valid column.
const value& object::raw(std::string_view attribute) const {
    return values_.at(entity_->attribute_column(attribute));
}

void object::set_raw(std::string_view attribute, value v) {
    set_column(entity_->attribute_column(attribute), std::move(v));
}

std::shared_ptr<object> object::to_one(std::string_view name) const {
    return get_relation(entity_->relationship(name));
}
void object::set_to_one(std::string_view name, const std::shared_ptr<object>& target) {
    set_relation(entity_->relationship(name), target);
}
std::vector<std::shared_ptr<object>> object::to_many(std::string_view name) const {
    return get_relations(entity_->relationship(name));
}
void object::add_to_many(std::string_view name, const std::shared_ptr<object>& target) {
    add_relation(entity_->relationship(name), target);
}
void object::remove_to_many(std::string_view name, const std::shared_ptr<object>& target) {
    remove_relation(entity_->relationship(name), target);
}

// A value of another kind reads as 0, so a missing number looks like a stored 0; column_value
// tells them apart.
std::int64_t object::get_int(int column) const {
    auto* v = std::get_if<std::int64_t>(&values_[column]);
    return v ? *v : 0;
}

// An integer in the column is widened, so a stored 3 reads as 3.0.
double object::get_real(int column) const {
    if (auto* d = std::get_if<double>(&values_[column])) return *d;
    if (auto* i = std::get_if<std::int64_t>(&values_[column])) return static_cast<double>(*i);
    return 0;
}

std::optional<std::string> object::get_string(int column) const {
    auto* v = std::get_if<std::string>(&values_[column]);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<date> object::get_date(int column) const {
    auto* v = std::get_if<std::int64_t>(&values_[column]);
    return v ? std::optional<date>(decode_date(*v)) : std::nullopt;
}

std::optional<blob> object::get_data(int column) const {
    auto* v = std::get_if<blob>(&values_[column]);
    return v ? std::optional<blob>(*v) : std::nullopt;
}

std::optional<std::uint64_t> object::get_u64(int column) const {
    auto* v = std::get_if<std::int64_t>(&values_[column]);
    return v ? std::optional<std::uint64_t>(decode_u64(*v)) : std::nullopt;
}

void object::set_int(int column, std::int64_t v) {
    set_column(column, v);
}
void object::set_real(int column, double v) {
    set_column(column, v);
}
void object::set_string(int column, const std::optional<std::string>& v) {
    set_column(column, v ? value(*v) : value());
}
void object::set_date(int column, const std::optional<date>& v) {
    set_column(column, v ? value(encode_date(*v)) : value());
}
void object::set_data(int column, const std::optional<blob>& v) {
    set_column(column, v ? value(*v) : value());
}
void object::set_u64(int column, const std::optional<std::uint64_t>& v) {
    set_column(column, v ? value(encode_u64(*v)) : value());
}

void object::set_column(int column, value v) {
    owner().write_column(*this, column, std::move(v));
}

// Marks the column for writing but leaves changed_keys_ alone. The writable check precedes the
// equality test, so writing an equal value still goes through it, though it then marks nothing
// dirty.
void object::set_primitive(int column, value v) {
    auto& ctx = owner();
    ctx.require_writable();
    if (values_[column] == v) return;
    values_[column] = std::move(v);
    dirty_columns_[column] = true;
    ctx.note_dirty(*this);
}

// The context takes a mutable object even for a read, hence the cast.
std::shared_ptr<object> object::get_relation(const relationship_info& r) const {
    return owner().get_relation(const_cast<object&>(*this), r);
}
void object::set_relation(const relationship_info& r, const std::shared_ptr<object>& target) {
    owner().set_relation(*this, r, target);
}
std::vector<std::shared_ptr<object>> object::get_relations(const relationship_info& r) const {
    return owner().get_relations(const_cast<object&>(*this), r);
}
void object::add_relation(const relationship_info& r, const std::shared_ptr<object>& target) {
    owner().add_relation(*this, r, target);
}
void object::remove_relation(const relationship_info& r, const std::shared_ptr<object>& target) {
    owner().remove_relation(*this, r, target);
}

}  // namespace platform::entity
